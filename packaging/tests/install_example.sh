#!/bin/sh
# The installed package as an integrator meets it: the build is installed into an empty
# prefix, which is then moved elsewhere, so nothing may point back into the build folder
# or the old prefix. Against the moved prefix: find_package(Ravonel) with its version rule
# and components, a fresh project linking every component target, the pkg-config file of
# the core, every public header on its own, and the embedding example, built and run
# offscreen until its control exchanges data.
#   install_example.sh CMAKE BUILD_DIR SOURCE_DIR VERSION
set -u
cmake="$1"
build="$2"
source="$3"
version="$4"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

"$cmake" --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"

# The layout, and no trace of the build folder, the source folder or the first prefix in
# the package's files.
for f in bin/ravonel-panel bin/ravonel-sim lib/ravonel/Ravonel.so share/ravonel/ravonel.texts \
    lib/cmake/Ravonel/RavonelConfig.cmake lib/cmake/Ravonel/RavonelConfigVersion.cmake \
    lib/pkgconfig/ravonel.pc include/ravonel/control/Ravonel.h include/ravonel/RavonelWidget.h; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
if grep -rlF -e "$build" -e "$source" -e "$work/staged" "$prefix/lib/cmake" "$prefix/lib/pkgconfig" \
    "$prefix/include"; then
    fail "the files above name the build folder, the source folder or the first prefix"
fi
for p in "$prefix"/bin/*; do
    runpath=$(readelf -d "$p" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ "$runpath" = '$ORIGIN/../lib/ravonel' ] || fail "$p has the RUNPATH \"$runpath\""
done
out=$("$prefix/bin/ravonel-sim" --version) || fail "ravonel-sim --version from the prefix"
[ "$out" = "ravonel-sim $version" ] || fail "ravonel-sim --version says \"$out\""

# find_package: the version rule (same major version), the components and their targets.
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(probe LANGUAGES CXX)
find_package(Ravonel 2 QUIET)
if(Ravonel_FOUND)
    message(FATAL_ERROR "version 2 was accepted")
endif()
find_package(Ravonel 1 REQUIRED COMPONENTS Core Mqtt)
if(NOT TARGET Ravonel::Core OR NOT TARGET Ravonel::Mqtt OR TARGET Ravonel::Widget)
    message(FATAL_ERROR "COMPONENTS Core Mqtt loaded the wrong targets")
endif()
find_package(Ravonel 1 QUIET COMPONENTS Teleporter)
if(Ravonel_FOUND)
    message(FATAL_ERROR "an unknown component was accepted")
endif()
find_package(Ravonel 1 REQUIRED)
foreach(t Core Widget Sim Mqtt Modbus)
    if(NOT TARGET Ravonel::${t})
        message(FATAL_ERROR "no Ravonel::${t}")
    endif()
endforeach()
if(NOT EXISTS "${Ravonel_DATA_DIR}/ravonel.texts" OR NOT EXISTS "${Ravonel_CORE_DIR}/Ravonel.so")
    message(FATAL_ERROR "Ravonel_DATA_DIR or Ravonel_CORE_DIR is wrong")
endif()
get_target_property(core Ravonel::Core LOCATION)
message(STATUS "core ${core}")
EOF
"$cmake" -S "$work/probe" -B "$work/probe/build" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/probe.log" 2>&1 || { cat "$work/probe.log"; fail "the find_package probe"; }
grep -qF "core $prefix/lib/ravonel/Ravonel.so" "$work/probe.log" ||
    { cat "$work/probe.log"; fail "Ravonel::Core is not the installed Ravonel.so"; }

# A fresh project links every component target and runs.
"$cmake" -S "$source/packaging/tests/fresh" -B "$work/fresh" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/fresh.log" 2>&1 && "$cmake" --build "$work/fresh" -j 2 >>"$work/fresh.log" 2>&1 ||
    { cat "$work/fresh.log"; fail "a fresh project linking every component does not build"; }
if [ -x "$work/fresh/fresh" ]; then
    out=$(QT_QPA_PLATFORM=offscreen "$work/fresh/fresh" 2>/dev/null)
    [ "$out" = "shown 2 1883 1 4" ] || fail "the fresh project printed \"$out\""
fi

# pkg-config: a program against the core alone, run.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion ravonel)" = "$version" ] || fail "pkg-config --modversion ravonel"
cat >"$work/core.cpp" <<'EOF'
#include <control/Ravonel.h>
#include <outside/Variant.h>
#include <cstdio>
int main() {
    const ravonel::Variant v = ravonel::Variant::I2(7);
    std::printf("%s %d\n", ravonel::identity::kClass, static_cast<int>(v.toI4()));
}
EOF
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/core" "$work/core.cpp" $(pkg-config --cflags --libs ravonel) ||
    fail "a program against pkg-config ravonel does not build"
[ "$("$work/core" 2>&1)" = "Ravonel 7" ] || fail "the pkg-config program does not run"

# Every public header compiles on its own with the package's include folder.
qt=$(pkg-config --cflags Qt6Widgets 2>/dev/null)
for h in $(cd "$prefix/include/ravonel" && find . -name '*.h' | sort); do
    # shellcheck disable=SC2086
    echo "#include \"$h\"" | c++ -std=c++20 -fPIC -fsyntax-only -x c++ - \
        -I"$prefix/include/ravonel" $qt 2>"$work/header.err" ||
        { cat "$work/header.err"; fail "the public header $h does not compile on its own"; }
done

# The embedding example, built against the moved prefix only, runs until data exchange.
"$cmake" -S "$source/examples/embed-widget" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/example.log" 2>&1 &&
    "$cmake" --build "$work/example" -j 2 >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; echo "FAIL: the example does not build"; exit 1; }
QT_QPA_PLATFORM=offscreen "$work/example/embed-widget" --dir "$work/state" --ticks 8 \
    --tick-ms 50 >"$work/run.out" 2>"$work/run.err"
status=$?
[ "$status" -eq 0 ] || fail "the example ended with status $status"
for line in "texts $prefix/share/ravonel/ravonel.texts" "comm Data exchange" "indicator green"; do
    grep -qF -- "$line" "$work/run.out" || fail "the example printed no line with: $line"
done
[ -f "$work/state/Ravonel-M1_1.log" ] || fail "the example's control kept no log in its folder"
if [ "$failed" -ne 0 ]; then
    echo "--- example output:"; cat "$work/run.out" "$work/run.err"
fi
exit "$failed"
