#!/bin/sh
# Builds the fuzz targets with clang, libFuzzer and the address and undefined-behaviour
# sanitizers, and runs each for a bounded time, starting from its seed corpus.
#   scripts/fuzz.sh [SECONDS]    each target runs SECONDS (default 60)
# The build goes to build-fuzz/ (FUZZ_BUILD overrides it); inputs that crash a target are
# written to build-fuzz/crashes/, new interesting inputs to build-fuzz/corpus/<target>/.
# Exits 1 when a target crashed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case "$seconds" in
    ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD:-$root/build-fuzz}
targets="profile scenario run variant logreduce"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ not found; scripts/setup.sh installs it" >&2
    exit 2
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DRAVONEL_FUZZ=ON -DRAVONEL_SANITIZE=ON \
    -DRAVONEL_TESTS=OFF -DRAVONEL_PANEL=OFF -DRAVONEL_BENCH=OFF >/dev/null
for t in $targets; do
    cmake --build "$build" -j2 --target "fuzz_$t"
done

crashes="$build/crashes"
mkdir -p "$crashes"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=""
for t in $targets; do
    work="$build/corpus/$t"
    mkdir -p "$work"
    dict=""
    case "$t" in scenario|run) dict="-dict=$root/fuzz/scenario.dict" ;; esac
    echo "fuzz: $t for ${seconds}s"
    # shellcheck disable=SC2086
    if ! "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 $dict \
            -artifact_prefix="$crashes/$t-" "$work" "$root/fuzz/corpus/$t" \
            >"$build/$t.log" 2>&1; then
        failed="$failed $t"
    fi
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$t.log" |
        sed "s/^/fuzz: $t /" || true
done

if [ -n "$failed" ]; then
    echo "fuzz: crashes in:$failed (inputs in $crashes, logs in $build/<target>.log)" >&2
    exit 1
fi
echo "fuzz: no crashes; crash folder $crashes"
