#!/usr/bin/env bash
# Fuzzes the harnesses of fuzz/ for real (libFuzzer, address and undefined-behaviour
# sanitizers, preset `fuzz`):
#   bash scripts/fuzz.sh [-t SECONDS] [-j RUNNING] [NAME...] [-- libFuzzer options...]
# Every harness, or those named, runs for SECONDS each (default 60), RUNNING at once (default
# half the cores). The preset is built once, for the harnesses asked for. The seed corpus in
# fuzz/corpus/NAME is only read: new inputs go to build/fuzz/corpus/NAME, findings (the input
# that broke a check or set off a sanitizer) to build/fuzz/findings/NAME/, libFuzzer's output
# to build/fuzz/logs/NAME.log. A finding worth keeping, once mended, is copied into
# fuzz/corpus/NAME, so that the test build replays it from then on. Exits 1 when any harness
# found something.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

usage() {
  echo "usage: scripts/fuzz.sh [-t SECONDS] [-j RUNNING] [NAME...] [-- libFuzzer options...]" >&2
  echo "harnesses: ${all[*]}" >&2
  exit 2
}

# The harnesses the fuzz build knows, in the order fuzz/CMakeLists.txt lists them.
mapfile -t all < <(sed -n 's/^kv_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)

seconds=60
running=$(( $(nproc) / 2 ))
((running >= 1)) || running=1
names=()
extra=()
while (($#)); do
  case "$1" in
    -t) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ ]] || usage; seconds="$2"; shift 2 ;;
    -j) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; running="$2"; shift 2 ;;
    -h|--help) usage ;;
    --) shift; extra=("$@"); break ;;
    -*) usage ;;
    *)
      found=0
      for n in "${all[@]}"; do [[ "$n" == "$1" ]] && found=1; done
      ((found)) || { echo "fuzz: no harness named $1" >&2; usage; }
      names+=("$1"); shift ;;
  esac
done
((${#names[@]})) || names=("${all[@]}")

bash scripts/setup.sh fuzz

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
cmake --preset fuzz
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
cmake --build --preset fuzz --target "${targets[@]}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p build/fuzz/logs

# One harness, its output to its log; the exit status is libFuzzer's (0: nothing found).
fuzz_one() {
  local n="$1"
  local work="build/fuzz/corpus/$n" findings="build/fuzz/findings/$n"
  mkdir -p "$work" "$findings"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/")
  [[ -f "fuzz/dict/$n.dict" ]] && args+=(-dict="fuzz/dict/$n.dict")
  local start=$SECONDS rc=0
  "build/fuzz/fuzz/fuzz_$n" "${args[@]}" "${extra[@]}" "$work" "fuzz/corpus/$n" >"build/fuzz/logs/$n.log" 2>&1 || rc=$?
  echo "fuzz.sh: ran $((SECONDS - start)) s" >>"build/fuzz/logs/$n.log"
  return "$rc"
}

# What a finished harness's log says: executions, seconds, and what it found.
summary() {
  local n="$1" rc="$2" log="build/fuzz/logs/$n.log"
  local execs secs what
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^fuzz.sh: ran \([0-9]*\) s$/\1/p' "$log" | tail -1)
  if ((rc == 0)); then
    what="nothing found"
  else
    what="FOUND ($(grep -m1 -E 'ERROR: |property does not hold|SUMMARY: ' "$log" || echo "exit $rc")); $(ls "build/fuzz/findings/$n" | head -3 | tr '\n' ' ')"
  fi
  printf '%-22s %12s execs %6s s  %s\n' "$n" "${execs:-?}" "${secs:-?}" "$what"
}

echo "fuzz: ${#names[@]} harnesses, ${seconds} s each, ${running} at once"
declare -A pid_of=()
failed=0
reap() {
  local pid rc n
  rc=0
  wait -n -p pid || rc=$?
  n="${pid_of[$pid]}"
  unset "pid_of[$pid]"
  ((rc == 0)) || failed=1
  summary "$n" "$rc"
}
for n in "${names[@]}"; do
  while ((${#pid_of[@]} >= running)); do reap; done
  fuzz_one "$n" &
  pid_of[$!]="$n"
done
while ((${#pid_of[@]})); do reap; done
exit "$failed"
