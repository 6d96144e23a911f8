#!/usr/bin/env bash
# Sets up, configures, builds and runs every test (labels unit, integration and gui).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
jobs="$(nproc)"

cmake --preset dev
cmake --build --preset dev -j "$jobs"
cd build/dev
ctest --output-on-failure -j "$jobs" "$@"
