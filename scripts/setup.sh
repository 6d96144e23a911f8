#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: quick when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git ripgrep golang-go
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libboost1.81-dev libssl-dev openssl
  libsqlite3-dev libre2-dev libutf8proc-dev uuid-dev
  libzip-dev libpugixml-dev libpoppler-cpp-dev libhnswlib-dev libsimdjson-dev
  libcairo2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus gnome-keyring imagemagick xdg-utils fonts-wqy-microhei fonts-noto-color-emoji
  chromium chromium-driver
  git-lfs git-secrets pre-commit
  nodejs npm
)

# `setup.sh fuzz`: also Debian 12's clang-16 with its libFuzzer and sanitizer runtimes, which
# the fuzz preset needs (clang-16 alone does not bring the runtimes).
if [[ "${1:-}" == fuzz ]]; then
  PACKAGES+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from outside Debian's packages (a newer node with its own npm); accept it.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p")
  done
  missing=("${tmp[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The UI's dependencies, when the front end exists.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -f "$root/frontend/package-lock.json" && ! -d "$root/frontend/node_modules" ]]; then
  (cd "$root/frontend" && npm ci --no-audit --no-fund)
fi

# The MCP reference test server that the MCP tests and benchmarks run, pinned by its lock file.
if [[ -f "$root/tests/mcp-server/package-lock.json" && ! -d "$root/tests/mcp-server/node_modules" ]]; then
  (cd "$root/tests/mcp-server" && npm ci --no-audit --no-fund)
fi
