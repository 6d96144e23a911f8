#!/usr/bin/env bash
# Sets up, builds (optimised) and starts the application window.
# Without a display (no DISPLAY or WAYLAND_DISPLAY) the window runs on a virtual X server
# (xvfb-run); without a D-Bus session bus it gets a private one (dbus-run-session), which
# the single-instance lock and the tray need.
#
#   bash scripts/run.sh            set up, build and open the window
#   bash scripts/run.sh --smoke    the same, then wait for "app started", quit through the
#                                  normal shutdown and exit 0 (CI proves the command this way);
#                                  the data folders are a throw-away folder, never the user's
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

smoke=0
if [[ "${1:-}" == "--smoke" ]]; then
  smoke=1
  shift
fi

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target kelvanto

cmd=("$root/build/release/kelvanto" "$@")
if [[ $smoke -eq 1 || (-z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}") ]]; then
  [[ $smoke -eq 1 ]] || echo "run.sh: no display found; starting the window on a virtual X server (xvfb-run)" >&2
  cmd=(xvfb-run -a -s "-screen 0 1400x1000x24" "${cmd[@]}")
fi
if [[ $smoke -eq 1 || (-z "${DBUS_SESSION_BUS_ADDRESS:-}" && ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus") ]]; then
  cmd=(dbus-run-session -- "${cmd[@]}")
fi

if [[ $smoke -eq 0 ]]; then
  exec "${cmd[@]}"
fi

# ---- smoke run ----
# The smoke run reaches no outside host: the web-search MCP server and the messaging platform
# point at a closed port.
export KELVANTO_WEBSEARCH_MCP_URL="${KELVANTO_WEBSEARCH_MCP_URL:-http://127.0.0.1:9/mcp}"
export KELVANTO_DINGTALK_API_URL="${KELVANTO_DINGTALK_API_URL:-http://127.0.0.1:9}"
work="$(mktemp -d)"
log="$work/smoke.log"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
export APPDATA="$work/appdata"
mkdir -p "$APPDATA"
unset DBUS_SESSION_BUS_ADDRESS

"${cmd[@]}" >"$log" 2>&1 &
wrapper=$!

fail() {
  echo "run.sh --smoke: $1" >&2
  echo "---- last lines of the log ----" >&2
  tail -n 40 "$log" >&2 || true
  kill -- "$wrapper" 2>/dev/null || true
  exit 1
}

# The program's own pid (the wrappers are dbus-run-session and xvfb-run).
app_pid=""
for _ in $(seq 1 600); do
  if grep -q '"app started"\|app started' "$log" 2>/dev/null; then
    # The program itself, not kelvanto-host or the kelvanto-reaper its commands run under.
    app_pid="$(pgrep -n -f "^$root/build/release/kelvanto( |\$)" || true)"
    [[ -n "$app_pid" ]] && break
  fi
  kill -0 "$wrapper" 2>/dev/null || fail "the application ended before \"app started\""
  sleep 0.1
done
[[ -n "$app_pid" ]] || fail "no \"app started\" within 60 s"

# SIGTERM is the end of a desktop session: the application quits as its menu's Quit does.
kill -TERM "$app_pid"
for _ in $(seq 1 300); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the application did not quit within 30 s"
set +e
wait "$wrapper"
rc=$?
set -e
[[ $rc -eq 0 ]] || fail "exit status $rc"
grep -q 'app shutdown complete' "$log" || fail "no \"app shutdown complete\" record"
echo "run.sh --smoke: app started, quit cleanly"
