#!/bin/sh
# Installs on a Debian machine the packages Ravonel needs to build, test and run,
# only those that are missing. Runs apt-get as root, or through sudo when not root.
set -eu

PACKAGES="cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev libgl-dev clang clang-tidy libclang-rt-14-dev mosquitto mosquitto-clients libmosquitto-dev libssl-dev openssl libmodbus-dev dpkg-dev file nlohmann-json3-dev"
# The bridge: HTTP (with TLS and crypt(3) hashes) and systemd, and its tests' HTTP client
# and metrics parser.
PACKAGES="$PACKAGES libmicrohttpd-dev libgnutls28-dev libcrypt-dev libsystemd-dev curl python3-prometheus-client"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# Node.js with npm (for an independent protocol peer in the tests): a machine may carry
# its own Node.js build that brings npm along; only without npm are Debian's taken.
if ! command -v npm >/dev/null 2>&1; then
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
