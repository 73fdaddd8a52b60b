#!/bin/sh
# A line of machines over real protocols on loopback: an MQTT broker and three stand-in
# machines ravonel-machine (each one's PLC a Modbus TCP server, its data server's side over
# the broker), each a job of its own.
#   scripts/machine.sh              build, write the program folders, start every job and
#                                   stay until Ctrl-C or SIGTERM, which end them all
#   scripts/machine.sh stop JOB     end one job (broker, M1, M2 or M3); the others go on
#   scripts/machine.sh start JOB    start it again, as it was
#   scripts/machine.sh status       which jobs run
# M1 serves the panel's program folder build/machine-demo:
#     scripts/panel.sh --dir build/machine-demo
# M1, M2 and M3 (Modbus ports one and two above M1's) serve the example bridge
# (bridge/example), copied to build/bridge-demo with the ports of this run:
#     build/bin/ravonel-bridge --config build/bridge-demo/bridge.ini
# Each job's process id is in build/machine-demo/run/JOB.pid (so "kill $(cat ...)" stops
# it too), its output in build/machine-demo/run/JOB.out.
# Environment: RAVONEL_BROKER_PORT (18830), RAVONEL_MODBUS_PORT (M1's, 15020),
# RAVONEL_DEMO_ROOT (the folder of machine-demo and bridge-demo, build/), RAVONEL_BIN (the
# programs, build/bin) and RAVONEL_NO_BUILD=1 (use the programs as they are).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
demo_root=${RAVONEL_DEMO_ROOT:-$build}
bin=${RAVONEL_BIN:-$build/bin}
demo="$demo_root/machine-demo"
bridge_demo="$demo_root/bridge-demo"
run="$demo/run"
jobs_all="broker M1 M2 M3"

usage() {
    echo "usage: scripts/machine.sh [stop JOB | start JOB | status]   (JOB: $jobs_all)" >&2
    exit 2
}

pid_of() {  # the process id of a running job, or nothing
    [ -f "$run/$1.pid" ] || return 0
    pid=$(cat "$run/$1.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo "$pid"; fi
}

start_job() {  # starts one job in the background and notes its process id
    name="$1"
    [ -z "$(pid_of "$name")" ] || { echo "machine: $name runs already" >&2; return 1; }
    # shellcheck disable=SC1091
    . "$run/ports"
    case "$name" in
        broker)
            mosquitto -c "$demo/mosquitto.conf" </dev/null >"$run/broker.out" 2>&1 &
            ;;
        M1)
            "$bin/ravonel-machine" --tag-file "$root/adapters/machine/example.tags" \
                --modbus-port "$modbus_port" --broker-port "$broker_port" \
                </dev/null >"$run/M1.out" 2>&1 &
            ;;
        M2 | M3)
            n=${name#M}
            "$bin/ravonel-machine" --tag-file "$root/bridge/example/M$n.tags" --designation "M$n" \
                --client-id "ravonel-machine-m$n" --modbus-port "$((modbus_port + n - 1))" \
                --broker-port "$broker_port" </dev/null >"$run/$name.out" 2>&1 &
            ;;
        *) usage ;;
    esac
    echo "$!" >"$run/$name.pid"
}

stop_job() {  # ends one job: SIGTERM, after a second SIGKILL
    pid=$(pid_of "$1")
    rm -f "$run/$1.pid"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
}

case "${1:-}" in
    stop | start)
        [ $# -eq 2 ] || usage
        case " $jobs_all " in *" $2 "*) ;; *) usage ;; esac
        [ -f "$run/ports" ] || { echo "machine: not running (no $run/ports)" >&2; exit 1; }
        if [ "$1" = stop ]; then stop_job "$2"; else start_job "$2"; fi
        exit 0
        ;;
    status)
        for name in $jobs_all; do
            pid=$(pid_of "$name")
            echo "$name ${pid:+runs as $pid}${pid:-is stopped}"
        done
        exit 0
        ;;
    "") ;;
    *) usage ;;
esac

broker_port=${RAVONEL_BROKER_PORT:-18830}
modbus_port=${RAVONEL_MODBUS_PORT:-15020}

if [ "${RAVONEL_NO_BUILD:-}" != 1 ]; then
    "$root/scripts/setup.sh"
    jobs=$(nproc 2>/dev/null || echo 2)
    cmake -S "$root" -B "$build" -DRAVONEL_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target ravonel-machine ravonel-panel
    cmake --build "$build" -j "$jobs" --target ravonel-bridge 2>/dev/null ||
        echo "machine: ravonel-bridge is not built (run scripts/setup.sh for its packages)"
fi

for name in $jobs_all; do
    if [ -n "$(pid_of "$name")" ]; then
        echo "machine: $name of an earlier run still runs; end it with scripts/machine.sh stop $name" >&2
        exit 1
    fi
done

mkdir -p "$demo" "$run"
printf 'broker_port=%s\nmodbus_port=%s\n' "$broker_port" "$modbus_port" >"$run/ports"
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
rm -rf "$bridge_demo"
cp -R "$root/bridge/example" "$bridge_demo"
for n in 1 2 3; do
    sed -i -e "s/^Port=18830$/Port=$broker_port/" \
        -e "s/^Port=$((15019 + n))$/Port=$((modbus_port + n - 1))/" "$bridge_demo/m$n/Ravonel.ini"
done

# Ctrl-C or SIGTERM ends every job, those started again with "start" too. The wait below
# returns at once when a signal comes, so the jobs end within a second or two.
stop_all() {
    trap - EXIT INT TERM
    pids=""
    for name in $jobs_all; do
        pid=$(pid_of "$name")
        rm -f "$run/$name.pid"
        [ -z "$pid" ] || pids="$pids $pid"
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
        alive=""
        for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive="$alive $pid"; done
        pids="$alive"
        [ -n "$pids" ] || break
        sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
    echo "machine: stopped"
}
trap 'stop_all' EXIT
trap 'exit 0' INT TERM

start_job broker
sleep 0.5
for name in M1 M2 M3; do start_job "$name"; done

echo "machine: broker on 127.0.0.1:$broker_port; M1's PLC on 127.0.0.1:$modbus_port," \
    "M2's on :$((modbus_port + 1)), M3's on :$((modbus_port + 2))"
echo "machine: their output in $run/*.out; stop one with: scripts/machine.sh stop M1" \
    "(start M1 brings it back)"
echo "machine: start the panel with: scripts/panel.sh --dir $demo"
echo "machine: start the bridge with: $bin/ravonel-bridge --config $bridge_demo/bridge.ini"
echo "machine: Ctrl-C ends them all"
while :; do
    sleep 1 &
    wait $! || true
done
