#!/bin/sh
# Installs what is missing, builds Ravonel and starts a machine over real protocols: an
# MQTT broker on loopback and ravonel-machine (the PLC as a Modbus TCP server, the data
# server's side over the broker). It writes a program folder for the panel whose INI
# chooses these components; start the panel on it with
#     scripts/panel.sh --dir build/machine-demo
# It also serves the machines M2 and M3 (Modbus ports one and two above M1's) and copies
# the example bridge (bridge/example) to build/bridge-demo, whose three machines run
# against these components:
#     build/bin/ravonel-bridge --config build/bridge-demo/bridge.ini
# Stop with Ctrl-C.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
demo="$build/machine-demo"
broker_port=${RAVONEL_BROKER_PORT:-18830}
modbus_port=${RAVONEL_MODBUS_PORT:-15020}

"$root/scripts/setup.sh"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -DRAVONEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target ravonel-machine ravonel-panel
cmake --build "$build" -j "$jobs" --target ravonel-bridge 2>/dev/null ||
    echo "machine: ravonel-bridge is not built (run scripts/setup.sh for its packages)"

mkdir -p "$demo"
cat > "$demo/Ravonel.ini" <<INI
[General]
LogfileLevel=1
TimerNewConnection=10
TimerTestConnection=10
TimerTimeOut=3
[DataServer]
Kind=mqtt
Host=127.0.0.1
Port=$broker_port
ClientId=ravonel-panel
TopicPrefix=plant
[Plc]
Kind=modbus
[Channel Ch1]
Host=127.0.0.1
Port=$modbus_port
TagFile=$root/adapters/machine/example.tags
INI

cat > "$demo/mosquitto.conf" <<CONF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence false
CONF
if [ "$(id -u)" -eq 0 ]; then
    echo "user root" >> "$demo/mosquitto.conf"
fi

# The example bridge's copy, its ports those of this run.
rm -rf "$build/bridge-demo"
cp -R "$root/bridge/example" "$build/bridge-demo"
for n in 1 2 3; do
    sed -i -e "s/^Port=18830$/Port=$broker_port/" \
        -e "s/^Port=$((15019 + n))$/Port=$((modbus_port + n - 1))/" "$build/bridge-demo/m$n/Ravonel.ini"
done

mosquitto -c "$demo/mosquitto.conf" &
broker=$!
others=""
trap 'kill $others "$broker" 2>/dev/null || true' EXIT INT TERM
sleep 1

for n in 2 3; do
    "$build/bin/ravonel-machine" --tag-file "$root/bridge/example/M$n.tags" --designation "M$n" \
        --client-id "ravonel-machine-m$n" --modbus-port "$((modbus_port + n - 1))" \
        --broker-port "$broker_port" >"$build/bridge-demo/machine-M$n.out" 2>&1 &
    others="$others $!"
done
echo "machine: the bridge's machines M2 and M3 on 127.0.0.1:$((modbus_port + 1)) and :$((modbus_port + 2))," \
    "their lines in $build/bridge-demo/machine-M2.out and machine-M3.out"
echo "machine: start the bridge with: $build/bin/ravonel-bridge --config $build/bridge-demo/bridge.ini"

echo "machine: broker on 127.0.0.1:$broker_port, PLC on 127.0.0.1:$modbus_port"
echo "machine: start the panel with: scripts/panel.sh --dir $demo"
"$build/bin/ravonel-machine" --tag-file "$root/adapters/machine/example.tags" \
    --modbus-port "$modbus_port" --broker-port "$broker_port"
