#!/bin/sh
# ravonel-machine's options: help, bad options and bad tag files end with a clear message
# and exit status 2; a good start serves Modbus on the port it names and ends by itself.
set -u
machine="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

cat >"$dir/good.tags" <<'TAGS'
Ch1.M1_T_ravonel<.mM1_rv_datazs>      0    i2  40
Ch1.M1_T_ravonel<.mM1_rv_datazsauf>   40   i2
Ch1.M1_T_ravonel<.mM1_rv_datavs>      100  i2  40
Ch1.M1_T_ravonel<.mM1_rv_datavsauf>   140  i2
TAGS
printf 'Ch1.M1_T_ravonel<.mM1_rv_datazs> 0 i2 39\n' >"$dir/short.tags"
printf 'Ch1.x 0 i7\n' >"$dir/bad.tags"

# expect STATUS TEXT ARGS...: the run ends with STATUS and its standard error holds TEXT.
expect() {
    want=$1; text=$2; shift 2
    "$machine" "$@" >"$dir/out" 2>"$dir/err" </dev/null
    got=$?
    if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" "$dir/err" "$dir/out"; then
        echo "FAIL: $* -> $got (want $want, \"$text\")"; cat "$dir/err"; fail=1
    fi
}

expect 0 "usage: ravonel-machine" --help
expect 2 "--tag-file is required"
expect 2 "unknown option \"--colour\"" --tag-file "$dir/good.tags" --colour red
expect 2 "--modbus-port needs a whole number from 0 to 65535, not \"70000\"" --tag-file "$dir/good.tags" --modbus-port 70000
expect 2 "--word-order needs high-first or low-first" --tag-file "$dir/good.tags" --word-order middle
expect 2 "--prefix \"a/#\" is not a topic" --tag-file "$dir/good.tags" --prefix "a/#"
expect 2 "--number needs a value" --tag-file "$dir/good.tags" --number
expect 2 "--brokers: \"b:0\" in \"a:1883,b:0\" has a port that is not" --tag-file "$dir/good.tags" --brokers a:1883,b:0
expect 2 "none.tags: the tag file is missing" --tag-file "$dir/none.tags"
expect 2 "line 1: the type \"i7\"" --tag-file "$dir/bad.tags"
expect 2 "must be an array of at least 40 elements" --tag-file "$dir/short.tags"
expect 2 "has no variable \"Ch1.M2_T_ravonel<.mM2_rv_datazs>\"" --tag-file "$dir/good.tags" --designation M2
expect 0 "modbus 127.0.0.1:" --tag-file "$dir/good.tags" --modbus-port 0 --broker-port 0 --seconds 1
expect 1 "cannot listen on nowhere:1502: not an IPv4 address" --tag-file "$dir/good.tags" --listen nowhere --broker-port 0 --seconds 1

if [ "$fail" -eq 0 ]; then echo "machine options: all passed"; fi
exit "$fail"
