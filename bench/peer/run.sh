#!/bin/sh
# The side-by-side run: Ravonel's headless panel (and ravonel-bridge, the headless service,
# where this build has it) and Node-RED 5 with node-red-contrib-modbus in turn, against one
# Mosquitto broker and one Modbus TCP PLC on loopback. Installs what is missing (Debian
# packages through scripts/setup.sh; Node.js 22, Node-RED and the Modbus nodes from npm
# into the build folder), builds Ravonel's programs and the driver in Release, and prints a
# table of the bridges' figures, headed by the machine it ran on. Takes a few minutes a run;
# not part of CI.
#   bench/peer/run.sh [--build DIR] [driver options, see ravonel_peer_driver --help]
#   bench/peer/run.sh --queue-off --runs 3    # each figure's median [least–greatest]
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-peer"
if [ "${1:-}" = "--build" ]; then
    [ $# -ge 2 ] || { echo "run.sh: --build needs a folder" >&2; exit 2; }
    build=$2
    shift 2
fi

"$root/scripts/setup.sh"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAVONEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target ravonel-panel ravonel_peer_driver >&2
# ravonel-bridge, the headless service, runs too when this build has it.
bridge=
if cmake --build "$build" -j "$jobs" --target ravonel-bridge >&2 2>/dev/null &&
    [ -x "$build/bin/ravonel-bridge" ]; then
    bridge="$build/bin/ravonel-bridge"
fi
for program in ravonel-panel ravonel_peer_driver; do
    if [ ! -x "$build/bin/$program" ]; then
        echo "run.sh: $program was not built (Qt 6 Widgets, Google Benchmark, libmosquitto and libmodbus are needed)" >&2
        exit 1
    fi
done

# Node-RED 5 needs Node.js 22.9 or later: the npm package "node" brings it into the folder.
# node-red-contrib-modbus names a fork of modbus-serial by a tarball address outside the
# registry; package.json maps it to modbus-serial 8 from the registry.
peer="$build/peer"
mkdir -p "$peer"
cp "$root/bench/peer/package.json" "$peer/package.json"
(cd "$peer" && npm install --no-audit --no-fund --omit=optional --loglevel=error >&2)
node="$peer/node_modules/node/bin/node"
if [ ! -x "$node" ]; then
    echo "run.sh: npm brought no node program into $peer/node_modules/node/bin" >&2
    exit 1
fi
red="$peer/node_modules/node-red/red.js"
[ -f "$red" ] || { echo "run.sh: Node-RED is missing from $peer/node_modules" >&2; exit 1; }
echo "peer: node $("$node" --version), node-red $("$node" -p "require('$peer/node_modules/node-red/package.json').version"), node-red-contrib-modbus $("$node" -p "require('$peer/node_modules/node-red-contrib-modbus/package.json').version")"

exec "$build/bin/ravonel_peer_driver" --panel "$build/bin/ravonel-panel" ${bridge:+--bridge "$bridge"} --node "$node" \
    --node-red "$red" --flow "$root/bench/peer/flow.json" --settings "$root/bench/peer/settings.js" \
    --work "$build/peer-run" "$@"
