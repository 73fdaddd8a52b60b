# The rig of the end-to-end scripts, sourced by them: a Mosquitto broker of its own on a
# free loopback port and ravonel-machine as the PLC (Modbus TCP on a free port) and as the
# data server's other side. The sourcing script sets `work` (its folder), `mosquitto`,
# `machine` and `tags`, and `broker_pid` and `machine_pid` empty, and stops both in its
# cleanup; the rig sets `port` (the broker's) and `modbus_port`.

stop() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

fail() {
    echo "FAIL: $*"
    failed=1
}

# waits_for FILE TEXT PID [TENTHS]: polls FILE for a line holding TEXT while process PID
# runs, for up to TENTHS tenths of a second (100 unless given); succeeds once it is there.
waits_for() {
    n=0
    while [ "$n" -lt "${4:-100}" ]; do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || { grep -qF -- "$2" "$1" 2>/dev/null; return; }
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

# start_broker: the broker on a free loopback port, a random one, another when it is taken.
start_broker() {
    cat >"$work/mosquitto.head" <<CONF
allow_anonymous true
persistence false
CONF
    if [ "$(id -u)" -eq 0 ]; then
        echo "user root" >>"$work/mosquitto.head"
    fi
    tries=0
    while :; do
        tries=$((tries + 1))
        port=$(($(od -An -N2 -tu2 /dev/urandom) % 30000 + 20000))
        { echo "listener $port 127.0.0.1"; cat "$work/mosquitto.head"; } >"$work/mosquitto.conf"
        "$mosquitto" -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
        broker_pid=$!
        waits_for "$work/broker.log" "running" "$broker_pid" && kill -0 "$broker_pid" 2>/dev/null &&
            return 0
        stop "$broker_pid"
        broker_pid=
        if [ "$tries" -ge 10 ] || ! grep -q "Address already in use" "$work/broker.log"; then
            echo "FAIL: the broker does not start:"
            cat "$work/broker.log"
            exit 1
        fi
    done
}

# start_machine SECONDS: the machine for SECONDS at most, a new server record every second
# and a new PLC record every two, each record acknowledged at once.
start_machine() {
    "$machine" --tag-file "$tags" --modbus-port 0 --broker-port "$port" --prefix plant/line1 \
        --publish-every 1 --offer-every 2 --ack-after 0 --seconds "$1" >"$work/machine.out" 2>&1 &
    machine_pid=$!
    if ! waits_for "$work/machine.out" "modbus 127.0.0.1:" "$machine_pid" ||
        ! waits_for "$work/machine.out" "server status 1" "$machine_pid"; then
        echo "FAIL: ravonel-machine does not come up:"
        cat "$work/machine.out"
        exit 1
    fi
    modbus_port=$(sed -n 's/^modbus 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/machine.out" | head -n 1)
}
