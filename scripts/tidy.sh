#!/bin/sh
# Runs clang-tidy with the project's checks (.clang-tidy) on every source file of ours that
# the build compiles (not the tests), and fails on any finding.
#   scripts/tidy.sh [BUILD]     BUILD: a configured build folder, build/ when not given
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build}"
if [ ! -f "$build/compile_commands.json" ]; then
    echo "tidy: $build/compile_commands.json not found; configure the build first" >&2
    exit 2
fi
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [ -z "$tidy" ]; then
    echo "tidy: run-clang-tidy not found (Debian package clang-tidy)" >&2
    exit 2
fi
jobs=$(nproc 2>/dev/null || echo 2)
# Our folders, without their tests and without generated files.
files="$root/(src|sim|lang|panel|bridge|adapters|tools|examples)/(?!.*tests/).*\\.cpp\$"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$tidy" -quiet -p "$build" -j "$jobs" "$files" >"$log" 2>&1; then
    sed "s/\x1b\[[0-9;]*m//g" "$log" | grep -E "(warning|error):" | sort -u >&2 || cat "$log" >&2
    echo "tidy: findings above" >&2
    exit 1
fi
echo "tidy: no findings"
