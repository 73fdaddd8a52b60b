#!/bin/sh
# A stop signal to the headless panel over the real protocols: a Mosquitto broker of its
# own on a free loopback port and ravonel-machine as the PLC (Modbus TCP on a free port).
# Once the PLC holds the state code 3 (connected, status good), SIGTERM must end the
# panel with status 0 after its control wrote the state code 0, as the Modbus server
# sees it. On the way the panel shows the records its control wrote.
#   panel_stop_e2e.sh PANEL MACHINE MOSQUITTO TAG-FILE
set -u
panel="$1"
machine="$2"
mosquitto="$3"
tags="$4"
case "$tags" in /*) ;; *) tags="$(pwd)/$tags" ;; esac
work=$(mktemp -d) || exit 1
broker_pid=
machine_pid=
panel_pid=
failed=0

. "$(dirname "$0")/../../adapters/machine/tests/rig.sh"

cleanup() {
    [ -n "$panel_pid" ] && kill -KILL "$panel_pid" 2>/dev/null
    stop "$machine_pid"
    stop "$broker_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

start_broker
start_machine 90

mkdir -p "$work/run"
cat >"$work/run/Ravonel.ini" <<INI
[General]
LogfileLevel=1
TimerNewConnection=2
TimerTestConnection=2
TimerTimeOut=2
[DataServer]
Kind=mqtt
Host=127.0.0.1
Port=$port
ClientId=ravonel-panel-stop
TopicPrefix=plant/line1
[Plc]
Kind=modbus
[Channel Ch1]
Host=127.0.0.1
Port=$modbus_port
ResponseTimeout=500
TagFile=$tags
INI

QT_QPA_PLATFORM=offscreen "$panel" --dir "$work/run" --headless --tick-ms 200 \
    >"$work/panel.out" 2>"$work/panel.err" &
panel_pid=$!
if waits_for "$work/machine.out" "plc state 3" "$panel_pid" 300; then
    # A record written and acknowledged, as the panel's machine view shows it.
    waits_for "$work/panel.out" "PLC acknowledged #1" "$panel_pid" 100 ||
        fail "the panel shows no acknowledged record"
    before=$(grep -c "^plc state 0$" "$work/machine.out")
    kill -TERM "$panel_pid"
    n=0
    while kill -0 "$panel_pid" 2>/dev/null && [ "$n" -lt 150 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    kill -0 "$panel_pid" 2>/dev/null && fail "the panel is still running 15 s after SIGTERM"
    kill -KILL "$panel_pid" 2>/dev/null
    wait "$panel_pid"
    status=$?
    panel_pid=
    [ "$status" -eq 0 ] || fail "SIGTERM ended the panel with status $status"
    grep -qF "signal SIGTERM: stopping" "$work/panel.out" || fail "the panel did not see SIGTERM"
    # The machine view with real components: the records the control wrote, the PLC's counter.
    grep -qE "^ *[0-9]+ records +M1_Ravonel_1: Server → PLC: record #[1-9][0-9]* written at [0-9:]+; PLC acknowledged #" \
        "$work/panel.out" || fail "the panel shows no record it wrote to the PLC"
    after=$(grep -c "^plc state 0$" "$work/machine.out")
    [ "$after" -gt "$before" ] || fail "the PLC got no state code 0 after SIGTERM"
    last=$(grep "^plc state " "$work/machine.out" | tail -n 1)
    [ "$last" = "plc state 0" ] || fail "the PLC's last state code is \"$last\", not 0"
else
    fail "the PLC never got the state code 3"
fi

if [ "$failed" -ne 0 ]; then
    echo "--- panel:"; cat "$work/panel.out" "$work/panel.err"
    echo "--- machine:"; cat "$work/machine.out"
fi
exit "$failed"
