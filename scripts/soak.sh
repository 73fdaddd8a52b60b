#!/bin/sh
# Long seeded soaks of the control on the simulated machine: 10^6 virtual seconds per seed
# (CI runs 10^5 of seed 1). Prints each life's figures; fails when any life found a
# violation, which it names with its seed and second.
#   scripts/soak.sh [--build DIR] [--seconds N] [SEED ...]     (default: seed 1)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
seconds=1000000
while [ $# -gt 0 ]; do
    case "$1" in
        --build) [ $# -ge 2 ] || { echo "soak: --build needs a folder" >&2; exit 2; }
                 build="$2"; shift 2 ;;
        --seconds) [ $# -ge 2 ] || { echo "soak: --seconds needs a number" >&2; exit 2; }
                   seconds="$2"; shift 2 ;;
        --*) echo "soak: unknown option: $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || set -- 1

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DRAVONEL_BENCH=OFF
fi
cmake --build "$build" --target ravonel-soak -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

status=0
for seed in "$@"; do
    "$build/bin/ravonel-soak" --seed "$seed" --seconds "$seconds" || status=1
done
exit $status
