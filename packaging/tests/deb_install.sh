#!/bin/sh
# The Debian packages as an administrator and an integrator meet them, installed on this
# machine with dpkg -i (as root) and purged again at the end:
#   - the packages' contents and dependencies; lintian has nothing at error or warning level
#   - the user ravonel-bridge exists, the unit passes systemd-analyze verify and is neither
#     enabled nor started; the bridge refuses the shipped configuration until machines
#     are named (status 2); every man page is found
#   - every program answers --version; the panel runs headless, the scenario runner runs
#   - a fresh CMake project links every component target (Core, Widget, Mqtt, Modbus,
#     Sim), builds and runs; a program against pkg-config ravonel builds and runs
#   - apt-get purge leaves none of the packages' files behind
#   deb_install.sh [PACKAGES_DIR]   (default build/packages, as scripts/package.sh makes it)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="${1:-$root/build/packages}"
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime="$dir/ravonel_${version}_$arch.deb"
dev="$dir/ravonel-dev_${version}_$arch.deb"
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}
check() {  # check WHAT COMMAND...: one check, passed when COMMAND succeeds
    what="$1"
    shift
    if "$@"; then pass; else fail "$what"; fi
}

[ "$(id -u)" -eq 0 ] || { echo "deb_install: needs root (it installs the packages)"; exit 1; }
[ -f "$runtime" ] && [ -f "$dev" ] ||
    { echo "deb_install: no packages in $dir; run scripts/package.sh"; exit 1; }
if dpkg-query -W -f='${Status}' ravonel ravonel-dev 2>/dev/null | grep -q installed; then
    # On CI a run that was cut short may have left them; elsewhere they are someone's.
    if [ "${CI:-}" != true ]; then
        echo "deb_install: ravonel is installed already; purge it first"
        exit 1
    fi
    apt-get purge -y -qq ravonel-dev ravonel >/dev/null 2>&1
fi
work=$(mktemp -d) || exit 1
chmod 755 "$work"
cleanup() {
    apt-get purge -y -qq ravonel-dev ravonel >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# The version of debian/changelog is the project's.
check "debian/changelog and CMakeLists.txt name different versions" \
    grep -q "project(Ravonel VERSION $version " "$root/CMakeLists.txt"

# What each package holds and needs, before installing.
dpkg-deb -c "$runtime" | awk '{print $6}' >"$work/runtime.list"
dpkg-deb -c "$dev" | awk '{print $6}' >"$work/dev.list"
for f in ./usr/bin/ravonel-panel ./usr/bin/ravonel-sim ./usr/bin/ravonel-machine \
    ./usr/bin/ravonel-bridge "./usr/lib/$multiarch/ravonel/Ravonel.so" \
    ./usr/share/ravonel/ravonel.texts ./usr/share/applications/ravonel-panel.desktop \
    ./usr/lib/systemd/system/ravonel-bridge.service ./usr/lib/sysusers.d/ravonel-bridge.conf \
    ./etc/ravonel-bridge/bridge.ini ./etc/ravonel-bridge/M1/Ravonel.ini \
    ./usr/share/doc/ravonel/copyright ./usr/share/man/man8/ravonel-bridge.8.gz \
    ./usr/share/man/man5/ravonel-bridge.conf.5.gz ./usr/share/ravonel/monitoring/alerts.yml \
    ./usr/share/ravonel/monitoring/dashboard.json; do
    check "ravonel has no $f" grep -qx "$f" "$work/runtime.list"
done
for f in ./usr/include/ravonel/control/Ravonel.h "./usr/lib/$multiarch/cmake/Ravonel/RavonelConfig.cmake" \
    "./usr/lib/$multiarch/pkgconfig/ravonel.pc" "./usr/lib/$multiarch/libravonel_mqtt.a"; do
    check "ravonel-dev has no $f" grep -qx "$f" "$work/dev.list"
done
check "ravonel holds development files" sh -c "! grep -q '\\.h\$\\|\\.a\$\\|cmake' '$work/runtime.list'"
check "static libraries outside the multiarch folder" sh -c "! grep -q '^./usr/lib/[^/]*\\.a\$' '$work/dev.list'"
depends=$(dpkg-deb -f "$runtime" Depends)
for lib in libc6 libstdc++6 libqt6widgets6 libmosquitto1 libmodbus5 libssl3; do
    check "ravonel does not depend on $lib: $depends" sh -c "echo '$depends' | grep -q '$lib'"
done
devdepends=$(dpkg-deb -f "$dev" Depends)
for pkg in "ravonel (= $version)" libssl-dev nlohmann-json3-dev libmosquitto-dev libmodbus-dev \
    qt6-base-dev pkg-config; do
    check "ravonel-dev does not depend on $pkg" sh -c "echo '$devdepends' | grep -qF '$pkg'"
done
if command -v lintian >/dev/null 2>&1; then
    check "lintian reports errors or warnings" lintian --allow-root --fail-on error,warning "$runtime" "$dev"
fi

# Installed: the user, the unit, the configuration, the man pages.
dpkg -i "$runtime" "$dev" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; echo "deb_install: dpkg -i failed"; exit 1; }
pass
dpkg -L ravonel ravonel-dev >"$work/owned.list"
check "the user ravonel-bridge does not exist" sh -c "getent passwd ravonel-bridge >/dev/null"
check "the group ravonel-bridge does not exist" sh -c "getent group ravonel-bridge >/dev/null"
unit=/usr/lib/systemd/system/ravonel-bridge.service
if command -v systemd-analyze >/dev/null 2>&1; then
    check "systemd-analyze verify fails on the installed unit" \
        sh -c "systemd-analyze verify '$unit' >'$work/verify.log' 2>&1 || { cat '$work/verify.log'; false; }"
fi
check "the unit's Documentation is not the bridge's man page" \
    grep -qx "Documentation=man:ravonel-bridge(8)" "$unit"
check "the unit is enabled on installation" \
    sh -c "! ls /etc/systemd/system/*.wants/ravonel-bridge.service >/dev/null 2>&1"
conffiles=$(dpkg-query -W -f='${Conffiles}' ravonel)
for f in /etc/ravonel-bridge/bridge.ini /etc/ravonel-bridge/M1/Ravonel.ini /etc/ravonel-bridge/M1/M1.tags; do
    check "$f is not a conffile" sh -c "echo '$conffiles' | grep -qF ' $f '"
done
for page in ravonel-panel.1 ravonel-sim.1 ravonel-machine.1 ravonel-bridge.8 ravonel-bridge.conf.5; do
    name=${page%.*}
    section=${page##*.}
    check "man does not find $name($section)" sh -c "man -w '$section' '$name' >/dev/null 2>&1"
done

# The programs.
for p in ravonel-panel ravonel-sim ravonel-machine ravonel-bridge; do
    out=$(QT_QPA_PLATFORM=offscreen "/usr/bin/$p" --version 2>&1)
    check "$p --version says \"$out\"" [ "$out" = "$p $version" ]
done
/usr/bin/ravonel-bridge --config /etc/ravonel-bridge/bridge.ini >"$work/bridge.out" 2>&1
status=$?
check "the bridge on the shipped configuration ended with $status, not 2: $(cat "$work/bridge.out")" \
    [ "$status" -eq 2 ]
check "the bridge does not say that Machines is missing: $(cat "$work/bridge.out")" \
    grep -q "Machines" "$work/bridge.out"
HOME="$work/home" XDG_STATE_HOME="" QT_QPA_PLATFORM=offscreen \
    ravonel-panel --headless --ticks 5 --tick-ms 100 >"$work/panel.out" 2>"$work/panel.err"
check "ravonel-panel --headless --ticks 5 ended with status $?" [ $? -eq 0 ]
for line in "dir $work/home/.local/state/ravonel-panel" "texts /usr/share/ravonel/ravonel.texts" \
    "comm      Data exchange"; do
    check "the panel printed no line with: $line" grep -qF -- "$line" "$work/panel.out"
done
printf 'init 1 1 M1\ntick 3\nshow state\n' | ravonel-sim --dir "$work" - >"$work/sim.out" 2>&1
check "ravonel-sim ended with status $?" [ $? -eq 0 ]
check "ravonel-sim printed no state" grep -q "^state Schritt=" "$work/sim.out"

# A fresh project against the installed package links every component target.
if cmake -S "$root/packaging/tests/fresh" -B "$work/fresh" >"$work/fresh.log" 2>&1 &&
    cmake --build "$work/fresh" -j 2 >>"$work/fresh.log" 2>&1; then
    out=$(QT_QPA_PLATFORM=offscreen "$work/fresh/fresh" 2>"$work/fresh.err")
    check "the fresh project printed \"$out\"" [ "$out" = "shown 2 1883 1 4" ]
else
    cat "$work/fresh.log"
    fail "a fresh project linking every component does not build"
fi

# pkg-config: a program against the core.
printf '#include <outside/Variant.h>\nint main() { return ravonel::Variant::I2(3).toI4() - 3; }\n' \
    >"$work/core.cpp"
# shellcheck disable=SC2046
check "a program against pkg-config ravonel does not build or run" sh -c \
    "c++ -std=c++20 -o '$work/core' '$work/core.cpp' \$(pkg-config --cflags --libs ravonel) && '$work/core'"

# Purged: none of the packages' files is left (folders others share may stay).
apt-get purge -y -qq ravonel-dev ravonel >"$work/purge.log" 2>&1 || cat "$work/purge.log"
left=""
while read -r f; do
    if [ -e "$f" ] && [ ! -d "$f" ]; then left="$left $f"; fi
done <"$work/owned.list"
for d in /etc/ravonel-bridge /usr/share/ravonel /usr/include/ravonel "/usr/lib/$multiarch/ravonel" \
    "/usr/lib/$multiarch/cmake/Ravonel" /usr/share/doc/ravonel /usr/share/doc/ravonel-dev; do
    [ -e "$d" ] && left="$left $d"
done
check "after apt-get purge these are left:$left" [ -z "$left" ]
check "dpkg still knows the packages after the purge" \
    sh -c "! dpkg-query -W -f='\${Status}' ravonel ravonel-dev 2>/dev/null | grep -q installed"

if [ "$failed" -ne 0 ]; then
    echo "--- panel:"; cat "$work/panel.out" "$work/panel.err"
    echo "--- sim:"; cat "$work/sim.out"
fi
echo "deb_install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
