#!/bin/sh
# Installs on a Debian 12 (bookworm) machine the packages Ravonel needs, only those that
# are missing. Runs apt-get as root, or through sudo when not root.
#   scripts/setup.sh            everything: build, tests, benchmarks, the Debian packages
#   scripts/setup.sh --run      only what building and running the panel and the bridge need
#   scripts/setup.sh --package  what scripts/package.sh needs to build and check the packages
# The build's own packages are the Build-Depends of debian/control, read from there.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
mode="${1:-}"
case "$mode" in
    --run | --package | "") ;;
    *) echo "usage: scripts/setup.sh [--run | --package]" >&2; exit 2 ;;
esac

# The Build-Depends field of debian/control, one package a line: the first of each set of
# alternatives, without versions, architectures, build profiles or ":any".
build_depends() {
    sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/p' "$root/debian/control" |
        sed '1s/^Build-Depends://; /^[A-Z][A-Za-z-]*:/d' | tr ',' '\n' |
        sed 's/|.*//; s/([^)]*)//g; s/\[[^]]*\]//g; s/<[^>]*>//g; s/:any//g; s/[[:space:]]//g' |
        grep -v '^$'
}
# The compiler and make (build-essential, which Build-Depends never names).
BUILD="g++ make"
for p in $(build_depends); do
    case "$p" in
        debhelper-compat) PACKAGING="debhelper" ;;
        *) BUILD="$BUILD $p" ;;
    esac
done
# Building and checking the Debian packages.
PACKAGING="${PACKAGING:-debhelper} dpkg-dev lintian"

# The tests and benchmarks: the test frameworks, the second compiler with its sanitizer
# runtime and clang-tidy, the broker and its clients, the man page reader, promtool.
PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev clang clang-tidy libclang-rt-14-dev mosquitto mosquitto-clients openssl file man-db prometheus"
# The bridge's tests: HTTP client, metrics parser and the unit checker.
PACKAGES="$PACKAGES curl python3-prometheus-client systemd"

case "$mode" in
    --run) wanted="$BUILD" ;;
    --package) wanted="$BUILD $PACKAGING" ;;
    *) wanted="$BUILD $PACKAGING $PACKAGES" ;;
esac

missing=""
for p in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# Node.js with npm (for an independent protocol peer in the tests): a machine may carry
# its own Node.js build that brings npm along; only without npm are Debian's taken.
if [ -z "$mode" ] && ! command -v npm >/dev/null 2>&1; then
    missing="$missing nodejs npm"
fi

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "setup: missing packages:$missing; run this script as root to install them" >&2
    exit 1
fi

echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -qq
# shellcheck disable=SC2086
$as_root apt-get install -y -qq --no-install-recommends $missing
