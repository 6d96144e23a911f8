#!/usr/bin/env bash
# Sets up, builds (optimised) and starts the application window.
# Without a display (no DISPLAY or WAYLAND_DISPLAY) the window runs on a virtual X server
# (xvfb-run); without a D-Bus session bus it gets a private one (dbus-run-session), which
# the single-instance lock and the tray need.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target kelvanto

cmd=("$root/build/release/kelvanto" "$@")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display found; starting the window on a virtual X server (xvfb-run)" >&2
  cmd=(xvfb-run -a -s "-screen 0 1400x1000x24" "${cmd[@]}")
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" && ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]]; then
  cmd=(dbus-run-session -- "${cmd[@]}")
fi
exec "${cmd[@]}"
