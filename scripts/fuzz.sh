#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan + UBSan) and runs each for SECONDS
# (default 60), all at once; FUZZ_JOBS=N runs N at a time (FUZZ_JOBS=1 measures each alone).
# Each starts from its seed corpus (fuzz/corpus/<target>) and the inputs earlier runs found
# (build/fuzz/corpus/<target>). Prints the executions each target did and fails on any
# finding: a crash, a sanitizer report, a leak, an input slower than FUZZ_TIMEOUT seconds
# (default 10) or running out of memory. The last run's findings are kept under
# build/fuzz/findings/<target>/.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

SECONDS_EACH="${1:-60}"
if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || [ "$SECONDS_EACH" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
TIMEOUT="${FUZZ_TIMEOUT:-10}"

# The build's own packages, then clang and its libFuzzer runtime.
bash scripts/setup.sh >&2
missing=()
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "fuzz: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export SG_WERROR="${SG_WERROR:-OFF}"
echo "=== configure (fuzz)" >&2
cmake --preset fuzz >&2
echo "=== build (fuzz)" >&2
cmake --build --preset fuzz -j "$(nproc)" >&2

BIN="$ROOT/build/fuzz/fuzz"
OUT="$ROOT/build/fuzz/run"
rm -rf "$OUT"
mkdir -p "$OUT"
mapfile -t TARGETS < "$BIN/targets.txt"
# All at once by default, so that the run takes SECONDS however few the cores.
JOBS="${FUZZ_JOBS:-${#TARGETS[@]}}"

# Leaks are findings; UBSan stops at its first report (the suppressions name third-party code
# only).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$ROOT/fuzz/ubsan.supp:${UBSAN_OPTIONS:-}"

dict_for() {
  case "$1" in
    scenario) echo "$ROOT/fuzz/dict/scenario.dict" ;;
    config_file) echo "$ROOT/fuzz/dict/ini.dict" ;;
    driver_event|event_log|owner_file|sp_flag_file|counter_files) echo "" ;;
    *) echo "$ROOT/fuzz/dict/json.dict" ;;
  esac
}

run_one() {
  local t="$1"
  local corpus="$ROOT/build/fuzz/corpus/$t" findings="$ROOT/build/fuzz/findings/$t"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  local args=(-max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$findings/")
  local dict
  dict="$(dict_for "$t")"
  if [ -n "$dict" ]; then args+=(-dict="$dict"); fi
  local rc=0
  (cd "$findings" && "$BIN/fuzz_$t" "${args[@]}" "$corpus" "$ROOT/fuzz/corpus/$t") \
    > "$OUT/$t.log" 2>&1 || rc=$?
  echo "$rc" > "$OUT/$t.rc"
}
export -f run_one dict_for
export ROOT BIN OUT SECONDS_EACH TIMEOUT

echo "=== fuzzing ${#TARGETS[@]} targets for ${SECONDS_EACH}s each, $JOBS at once" >&2
start=$(date +%s)
printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}
wall=$(( $(date +%s) - start ))

failed=0
printf '%-22s %12s %10s  %s\n' target executions exec/s result
for t in "${TARGETS[@]}"; do
  rc="$(cat "$OUT/$t.rc" 2>/dev/null || echo 99)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/$t.log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$OUT/$t.log" | tail -1)"
  artifacts="$(find "$ROOT/build/fuzz/findings/$t" -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  result="ok"
  if [ "$rc" != 0 ] || [ "$artifacts" != 0 ]; then
    result="FINDING (exit $rc; log $OUT/$t.log; inputs in build/fuzz/findings/$t/)"
    failed=1
  fi
  printf '%-22s %12s %10s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$result"
done
echo "fuzz: wall time ${wall}s"
if [ "$failed" != 0 ]; then
  echo "fuzz: findings; see the logs named above" >&2
  exit 1
fi
