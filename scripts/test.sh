#!/bin/sh
# Installs what is missing, builds Ravonel and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   address and undefined-behaviour sanitizer build in build-asan/
#   scripts/test.sh --clang      build with clang++ in build-clang/
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
sanitize=OFF
compiler=""
case "${1:-}" in
    --sanitize) build="$root/build-asan"; sanitize=ON ;;
    --clang) build="$root/build-clang"; compiler="-DCMAKE_CXX_COMPILER=clang++" ;;
    "") ;;
    *) echo "usage: scripts/test.sh [--sanitize | --clang]" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh"

jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DRAVONEL_SANITIZE=$sanitize -DRAVONEL_BENCH=OFF $compiler
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
if [ "$sanitize" = ON ]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
