#!/bin/sh
# The Debian packages from the build: both are made, their control data names what they
# need, and the runtime package, unpacked into an empty root (dpkg-deb -x), runs: the
# panel headless for a few ticks with the texts from share/ravonel, the scenario runner on
# a small scenario, and every program answers --version; a program builds against the
# unpacked development package.
#   deb_package.sh CPACK BUILD_DIR VERSION
set -u
cpack="$1"
build="$2"
version="$3"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
runtime=$(ls "$work/packages"/ravonel_"$version"_*.deb 2>/dev/null)
dev=$(ls "$work/packages"/ravonel-dev_"$version"_*.deb 2>/dev/null)
[ -f "$runtime" ] && [ -f "$dev" ] || { ls -l "$work/packages"; echo "FAIL: no packages"; exit 1; }

# What each package holds and needs.
dpkg-deb -c "$runtime" >"$work/runtime.list"
dpkg-deb -c "$dev" >"$work/dev.list"
for f in ./usr/bin/ravonel-panel ./usr/bin/ravonel-sim ./usr/lib/ravonel/Ravonel.so \
    ./usr/share/ravonel/ravonel.texts ./usr/share/applications/ravonel-panel.desktop; do
    grep -q " $f\$" "$work/runtime.list" || fail "ravonel has no $f"
done
for f in ./usr/include/ravonel/control/Ravonel.h ./usr/lib/cmake/Ravonel/RavonelConfig.cmake \
    ./usr/lib/pkgconfig/ravonel.pc; do
    grep -q " $f\$" "$work/dev.list" || fail "ravonel-dev has no $f"
done
if grep -q "\.h\$\|\.a\$\|cmake" "$work/runtime.list"; then fail "ravonel holds development files"; fi
depends=$(dpkg-deb -f "$runtime" Depends)
for lib in libc6 libstdc++6 libqt6widgets6; do
    echo "$depends" | grep -q "$lib" || fail "ravonel does not depend on $lib: $depends"
done
dpkg-deb -f "$dev" Depends | grep -qF "ravonel (= $version)" ||
    fail "ravonel-dev does not depend on ravonel (= $version)"

# The runtime package, unpacked, runs from its own root.
dpkg-deb -x "$runtime" "$work/root"
bin="$work/root/usr/bin"
for p in ravonel-panel ravonel-sim ravonel-machine; do
    out=$(QT_QPA_PLATFORM=offscreen "$bin/$p" --version 2>&1)
    [ "$out" = "$p $version" ] || fail "$p --version says \"$out\""
done
HOME="$work/home" XDG_STATE_HOME="" QT_QPA_PLATFORM=offscreen \
    "$bin/ravonel-panel" --headless --ticks 5 --tick-ms 100 >"$work/panel.out" 2>"$work/panel.err"
status=$?
[ "$status" -eq 0 ] || fail "ravonel-panel --headless --ticks 5 ended with status $status"
for line in "dir $work/home/.local/state/ravonel-panel" \
    "texts $work/root/usr/share/ravonel/ravonel.texts" "comm      Data exchange"; do
    grep -qF -- "$line" "$work/panel.out" || fail "the panel printed no line with: $line"
done
printf 'init 1 1 M1\ntick 3\nshow state\n' | "$bin/ravonel-sim" --dir "$work" - \
    >"$work/sim.out" 2>"$work/sim.err"
status=$?
[ "$status" -eq 0 ] || fail "ravonel-sim ended with status $status"
grep -q "^state Schritt=" "$work/sim.out" || fail "ravonel-sim printed no state"
# The development package, unpacked beside it, builds a program against the core.
dpkg-deb -x "$dev" "$work/root"
printf '#include <outside/Variant.h>\nint main() { return ravonel::Variant::I2(3).toI4() - 3; }\n' \
    >"$work/core.cpp"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/core" "$work/core.cpp" \
    $(PKG_CONFIG_PATH="$work/root/usr/lib/pkgconfig" pkg-config --cflags --libs ravonel) &&
    "$work/core" || fail "a program against the unpacked ravonel-dev does not build or run"

if [ "$failed" -ne 0 ]; then
    echo "--- panel:"; cat "$work/panel.out" "$work/panel.err"
    echo "--- sim:"; cat "$work/sim.out" "$work/sim.err"
fi
exit "$failed"
