#!/usr/bin/env bash
# Runs one fuzz harness of fuzz/ for real (libFuzzer, address and undefined-behaviour
# sanitizers): bash scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# TARGET is a harness name (json, config, sse, ...); SECONDS defaults to 60. New inputs go to
# build/fuzz/corpus/TARGET, findings to build/fuzz/findings/TARGET/; the seed corpus in
# fuzz/corpus/TARGET is only read. A finding worth keeping is copied into fuzz/corpus/TARGET,
# so that the test build replays it from then on.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

target="${1:-}"
if [[ -z "$target" || ! -f "fuzz/$target.cpp" ]]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]" >&2
  echo "targets: $(cd fuzz/corpus && echo *)" >&2
  exit 2
fi
seconds="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))

bash scripts/setup.sh
# Debian 12's clang-16 with its libFuzzer and sanitizer runtimes.
missing=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "fuzz: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
cmake --preset fuzz
cmake --build --preset fuzz --target "fuzz_$target"

work="build/fuzz/corpus/$target"
findings="build/fuzz/findings/$target"
mkdir -p "$work" "$findings"
args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/")
[[ -f "fuzz/dict/$target.dict" ]] && args+=(-dict="fuzz/dict/$target.dict")
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "build/fuzz/fuzz/fuzz_$target" "${args[@]}" "$@" "$work" "fuzz/corpus/$target"
