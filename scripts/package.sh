#!/bin/sh
# Builds the Debian packages ravonel, ravonel-dev and their debugging symbols
# (ravonel-dbgsym, ravonel-dev-dbgsym) from debian/ into build/packages/, and checks them
# with lintian at the error and warning level.
#   scripts/package.sh             build and check
#   scripts/package.sh --no-lint   build only
# The source is copied into build/packages/src/ first, so that dpkg-buildpackage's output
# (which it writes beside the source folder) and its work files stay inside build/.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/packages"
lint=yes
case "${1:-}" in
    --no-lint) lint=no ;;
    "") ;;
    *) echo "usage: scripts/package.sh [--no-lint]" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh" --package

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src="$out/src/ravonel-$version"
rm -rf "$out"
mkdir -p "$src"
(cd "$root" && tar -c --exclude=./.git --exclude='./build*' --exclude=./.cache \
    --exclude='./obj-*' --exclude=./compile_commands.json .) | tar -x -C "$src"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1) ||
    { tail -n 60 "$out/build.log"; echo "package: dpkg-buildpackage failed (see $out/build.log)" >&2; exit 1; }
mv "$out/src"/*.deb "$out/src"/*.changes "$out/src"/*.buildinfo "$out/"
rm -rf "$out/src"
ls -1 "$out"/*.deb

if [ "$lint" = yes ]; then
    lintian --allow-root --fail-on error,warning --info "$out"/ravonel_*.changes
fi
