#!/bin/sh
# Builds the Debian packages ravonel and ravonel-dev into build/packages/.
#   scripts/package.sh
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/setup.sh"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -DRAVONEL_SANITIZE=OFF
cmake --build "$build" -j "$jobs"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages"
rm -rf "$build/packages/_CPack_Packages"
ls -1 "$build/packages"/*.deb
