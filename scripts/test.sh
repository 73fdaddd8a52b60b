#!/bin/sh
# Installs what is missing, builds Ravonel and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   address and undefined-behaviour sanitizer build in build-asan/
#   scripts/test.sh --clang      build with clang++ in build-clang/
#   scripts/test.sh --tsan [RE]  thread sanitizer build in build-tsan/; runs the tests whose
#                                names match RE (default: the panel's, the bridge's with its
#                                control loops, the module state per thread and the MQTT
#                                adapter's broker connection on its loop)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
sanitize=OFF
tsan=OFF
compiler=""
tests=""
case "${1:-}" in
    --sanitize) build="$root/build-asan"; sanitize=ON ;;
    --clang) build="$root/build-clang"; compiler="-DCMAKE_CXX_COMPILER=clang++" ;;
    --tsan) build="$root/build-tsan"; tsan=ON
        tests="${2:-^panel|^Bridge|^Faults/Signals|^Placement|^SnapshotBox|^ModuleState|^bridge_|^(ConnectionPool|Failover|HostLoop|ItemPersistence|ItemPersistenceOverACut|LinkReports|MqttBroker|MqttLogin|Payloads|Reconnect|Tls|BrokerDescriptors|PollLoop)\.}" ;;
    "") ;;
    *) echo "usage: scripts/test.sh [--sanitize | --clang | --tsan [RE]]" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh"

jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DRAVONEL_SANITIZE=$sanitize -DRAVONEL_TSAN=$tsan \
    -DRAVONEL_BENCH=OFF $compiler
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
if [ "$sanitize" = ON ]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
fi
if [ "$tsan" = ON ]; then
    # A report fails the test; reports in Qt's and the system's own libraries are theirs.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -R "$tests"
    exit
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
