#!/bin/sh
# The ravonel-panel program from outside: bad options end with a message and status 2;
# a short headless run shows the start countdown, the connection and records moving in
# both directions, and saves its screenshot; SIGINT and SIGTERM end a run with status 0.
panel="$1"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

# until_shown FILE TEXT PID: waits up to 10 s for a line holding TEXT while PID runs.
until_shown() {
    n=0
    until grep -q -- "$2" "$1" 2>/dev/null; do
        n=$((n + 1))
        if [ "$n" -ge 200 ] || ! kill -0 "$3" 2>/dev/null; then return; fi
        sleep 0.05
    done
}
# until_gone PID: waits up to 10 s for PID to end, then kills it, and answers its status.
until_gone() {
    n=0
    while kill -0 "$1" 2>/dev/null && [ "$n" -lt 200 ]; do
        n=$((n + 1))
        sleep 0.05
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1"
}

# option words | what the message must name
while IFS='|' read -r args expect; do
    [ -z "$args" ] && continue
    # shellcheck disable=SC2086
    QT_QPA_PLATFORM=offscreen "$panel" --dir "$work/bad" $args >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" -ne 2 ] || ! grep -q -- "$expect" "$work/err"; then
        echo "FAIL: '$args' gave status $status:"; cat "$work/err"; failed=1
    fi
done <<'CASES'
--bogus|unknown option "--bogus"
--ticks|--ticks needs a value
--ticks 0|--ticks needs a whole number
--ticks 5x|--ticks needs a whole number
--number 40000|--number needs a whole number from -32768 to 32767
--tick-ms -1|--tick-ms needs a whole number
--screenshot x.png|--screenshot needs --ticks
--texts /nonexistent/ravonel.texts|/nonexistent/ravonel.texts
--language 1040|--language 1040 is not a language of the panel (1031 Deutsch, 1033 English)
--language klingon|--language needs 1031, 1033, de, en, german or english, not "klingon"
--language 99999999999|--language needs 1031, 1033, de, en, german or english
CASES

QT_QPA_PLATFORM=offscreen "$panel" --headless --ticks 3 --tick-ms 20 --dir "$work/de" \
    --language de >"$work/de.out" 2>"$work/de.err" || { echo "FAIL: --language de"; cat "$work/de.err"; failed=1; }
grep -q "Auftragsdaten Maschine 1" "$work/de.out" || { echo "FAIL: --language de is not German"; failed=1; }

QT_QPA_PLATFORM=offscreen "$panel" --headless --ticks 30 --tick-ms 20 --dir "$work/run" \
    --screenshot "$work/shot.png" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 0 ] || { echo "FAIL: headless run gave status $status"; cat "$work/err"; failed=1; }
for line in "dir $work/run" \
    "heading   M1_Ravonel_1 - Order data, machine 1" \
    "comm      Starting communication : 00:01" \
    "comm      Data exchange" \
    "indicator 0x008000 green" \
    "DataQVRtoPLC read M1_Ravonel_1\\\\Data_ToPlc" \
    "DataPLCtoQVR Data" \
    "reached the server #1"; do
    grep -q -- "$line" "$work/out" || { echo "FAIL: no line with: $line"; failed=1; }
done
[ -s "$work/shot.png" ] || { echo "FAIL: no screenshot"; failed=1; }
[ -f "$work/run/Ravonel.ini" ] || { echo "FAIL: no Ravonel.ini in the program folder"; failed=1; }
ls "$work/run"/Ravonel-M1_1.log >/dev/null 2>&1 || { echo "FAIL: no log file"; failed=1; }
[ "$failed" -eq 0 ] || { echo "--- output:"; cat "$work/out"; }

# A stop signal to a run without an end of its own: the panel stops and exits with 0.
for sig in INT TERM; do
    QT_QPA_PLATFORM=offscreen "$panel" --headless --tick-ms 20 --dir "$work/stop-$sig" \
        >"$work/stop.out" 2>"$work/stop.err" &
    pid=$!
    until_shown "$work/stop.out" "comm      Data exchange" "$pid"
    kill -"$sig" "$pid"
    until_gone "$pid"
    status=$?
    if [ "$status" -ne 0 ] || ! grep -q "signal SIG$sig: stopping" "$work/stop.out"; then
        echo "FAIL: SIG$sig gave status $status:"; cat "$work/stop.out" "$work/stop.err"; failed=1
    fi
done

# A second signal while the first is handled ends the panel at once, with 128 and its number.
QT_QPA_PLATFORM=offscreen "$panel" --headless --tick-ms 20 --dir "$work/stop-twice" \
    >"$work/stop.out" 2>"$work/stop.err" &
pid=$!
until_shown "$work/stop.out" "comm      " "$pid"
kill -TERM "$pid"
kill -INT "$pid"
until_gone "$pid"
status=$?
case "$status" in
    130 | 143) ;;
    *) echo "FAIL: two signals gave status $status"; cat "$work/stop.out" "$work/stop.err"; failed=1 ;;
esac
exit "$failed"
