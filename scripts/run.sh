#!/usr/bin/env bash
# Sets up, builds (optimised) and starts the application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target kelvanto
exec build/release/kelvanto "$@"
