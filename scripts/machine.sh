#!/bin/sh
# Installs what is missing, builds Ravonel and starts a machine over real protocols: an
# MQTT broker on loopback and ravonel-machine (the PLC as a Modbus TCP server, the data
# server's side over the broker). It writes a program folder for the panel whose INI
# chooses these components; start the panel on it with
#     scripts/panel.sh --dir build/machine-demo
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

mosquitto -c "$demo/mosquitto.conf" &
broker=$!
trap 'kill "$broker" 2>/dev/null || true' EXIT INT TERM
sleep 1

echo "machine: broker on 127.0.0.1:$broker_port, PLC on 127.0.0.1:$modbus_port"
echo "machine: start the panel with: scripts/panel.sh --dir $demo"
"$build/bin/ravonel-machine" --tag-file "$root/adapters/machine/example.tags" \
    --modbus-port "$modbus_port" --broker-port "$broker_port"
