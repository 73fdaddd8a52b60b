#!/bin/sh
# Installs what is missing, builds Ravonel and starts the panel on the simulated machine.
# Without a display the panel runs on Qt's offscreen platform and prints the control's
# lines. Arguments go to ravonel-panel (see ravonel-panel --help).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/setup.sh" --run

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -DRAVONEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target ravonel-panel

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec "$build/bin/ravonel-panel" --headless "$@"
fi
exec "$build/bin/ravonel-panel" "$@"
