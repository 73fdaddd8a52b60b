#!/bin/sh
# The panel over the real protocols, headless: a Mosquitto broker of its own on a free
# loopback port, ravonel-machine as the PLC (Modbus TCP on a free port) and as the data
# server's other side, and the panel's INI choosing these components. A record must reach
# the PLC and one the server, and the panel must end normally. A panel that hangs is
# stopped well within the test's time-out, so that the broker and the machine are always
# stopped here (the machine also ends by itself after a minute). Settings the panel cannot
# use end it at once with status 2 and a message naming the file, the section and the key.
#   panel_e2e.sh PANEL MACHINE MOSQUITTO TAG-FILE
set -u
panel="$1"
machine="$2"
mosquitto="$3"
tags="$4"
case "$tags" in /*) ;; *) tags="$(pwd)/$tags" ;; esac
work=$(mktemp -d) || exit 1
broker_pid=
machine_pid=
failed=0

. "$(dirname "$0")/rig.sh"

cleanup() {
    stop "$machine_pid"
    stop "$broker_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# write_ini FOLDER SERVER-KIND BROKER-PORT PLC-KIND MODBUS-PORT
write_ini() {
    mkdir -p "$1"
    cat >"$1/Ravonel.ini" <<INI
[General]
LogfileLevel=1
TimerNewConnection=2
TimerTestConnection=2
TimerTimeOut=2
[DataServer]
Kind=$2
Host=127.0.0.1
Port=$3
ClientId=ravonel-panel-e2e
TopicPrefix=plant/line1
[Plc]
Kind=$4
[Channel Ch1]
Host=127.0.0.1
Port=$5
ResponseTimeout=500
TagFile=$tags
INI
}

# Settings the panel cannot use: server kind | broker port | PLC kind | Modbus port | what
# the message must name. No broker or machine is needed: the panel ends before it starts.
while IFS='|' read -r server bport plc mport expect; do
    [ -z "$server" ] && continue
    dir="$work/bad-$server-$bport-$plc-$mport"
    write_ini "$dir" "$server" "$bport" "$plc" "$mport"
    QT_QPA_PLATFORM=offscreen timeout -k 2 5 "$panel" --dir "$dir" --headless --ticks 5 --tick-ms 10 \
        >"$work/bad.out" 2>"$work/bad.err"
    status=$?
    if [ "$status" -ne 2 ] || ! grep -qF -- "$dir/Ravonel.ini, $expect" "$work/bad.err"; then
        fail "[DataServer] $server:$bport, [Plc] $plc:$mport gave status $status:"
        cat "$work/bad.err"
    fi
done <<'CASES'
mqtt|abc|modbus|1502|section [DataServer], key Port
mqtt|1883|modbus|70000|section [Channel Ch1], key Port
mqtt|1883|opc|1502|section [Plc], key Kind
CASES

start_broker
# The machine: a new server record every second, a new PLC record every two.
start_machine 60

write_ini "$work/run" mqtt "$port" modbus "$modbus_port"
QT_QPA_PLATFORM=offscreen timeout -k 5 30 "$panel" --dir "$work/run" --headless --ticks 40 --tick-ms 200 \
    >"$work/panel.out" 2>"$work/panel.err"
status=$?
[ "$status" -eq 0 ] || fail "the panel's run gave status $status"
for line in "server mqtt, plc modbus" \
    "comm      Data exchange" \
    "DataQVRtoPLC read M1_Ravonel_1\\Data_ToPlc" \
    "DataPLCtoQVR Data"; do
    grep -qF -- "$line" "$work/panel.out" || fail "the panel shows no line with: $line"
done
grep -q "report " "$work/panel.err" && fail "the control reported errors"
grep -qE '^plc received [1-9][0-9]*$' "$work/machine.out" || fail "no record reached the PLC"
grep -qE '^server received [1-9][0-9]*$' "$work/machine.out" || fail "no record reached the server"

if [ "$failed" -ne 0 ]; then
    echo "--- panel:"; cat "$work/panel.out" "$work/panel.err"
    echo "--- machine:"; cat "$work/machine.out"
fi
exit "$failed"
