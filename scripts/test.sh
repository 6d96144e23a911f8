#!/usr/bin/env bash
# Sets up, configures, builds and runs every test (labels unit, integration, gui and browser).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
jobs="$(nproc)"

# The optimised preset the run command builds too: its libraries are compiled once for both
# commands (CI runs one after the other). `dev` is the debug build for working on the code.
cmake --preset release
cmake --build --preset release -j "$jobs"
cd build/release
# No test reaches an outside host (ctest sets this per test too; the browser tests start the
# host program themselves).
export KELVANTO_WEBSEARCH_MCP_URL="${KELVANTO_WEBSEARCH_MCP_URL:-http://127.0.0.1:9/mcp}"
export KELVANTO_DINGTALK_API_URL="${KELVANTO_DINGTALK_API_URL:-http://127.0.0.1:9}"
# All labels run inside one private D-Bus session (dbus-run-session) with a throw-away,
# unlocked gnome-keyring as the Secret Service; see scripts/with-keyring.sh.
"$root/scripts/with-keyring.sh" ctest --output-on-failure -j "$jobs" "$@"
