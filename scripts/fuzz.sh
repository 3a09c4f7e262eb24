#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan + UBSan) and runs them.
#   scripts/fuzz.sh [SECONDS]              every target for SECONDS (default 60), all at once
#   scripts/fuzz.sh --runs N [TARGET...]   every target (or those named) for N executions each,
#                                          FUZZ_JOBS at once (default: as many as cores);
#                                          prints each one's wall time; FUZZ_MAX_SECONDS stops
#                                          a target that has not got there in that long
#   scripts/fuzz.sh --replay-check [TARGET...]
#                                          runs each target's corpus in one process and each of
#                                          its inputs alone, and fails unless every input does
#                                          the same both ways (nothing an input leaves behind
#                                          changes the next, so a finding replays alone)
# FUZZ_JOBS=N runs N targets at a time (FUZZ_JOBS=1 measures each alone). Each target starts
# from its seed corpus (fuzz/corpus/<target>) and the inputs earlier runs found
# (build/fuzz/corpus/<target>). A run prints the executions each target did and fails on any
# finding: a crash, a sanitizer report, a leak, an input slower than FUZZ_TIMEOUT seconds
# (default 10) or running out of memory. The last run's findings are kept under
# build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

usage() {
  echo "usage: scripts/fuzz.sh [SECONDS] | --runs N [TARGET...] | --replay-check [TARGET...]" >&2
  exit 2
}

MODE=time
SECONDS_EACH=60
RUNS=0
SELECTED=()
case "${1:-}" in
  --runs)
    MODE=runs
    RUNS="${2:-}"
    if ! [[ "$RUNS" =~ ^[0-9]+$ ]] || [ "$RUNS" -lt 1 ]; then usage; fi
    shift 2
    SELECTED=("$@")
    ;;
  --replay-check)
    MODE=replay
    shift
    SELECTED=("$@")
    ;;
  "") ;;
  *)
    SECONDS_EACH="$1"
    if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || [ "$SECONDS_EACH" -lt 1 ] || [ $# -gt 1 ]; then usage; fi
    ;;
esac
MAX_SECONDS="${FUZZ_MAX_SECONDS:-0}"
if ! [[ "$MAX_SECONDS" =~ ^[0-9]+$ ]]; then usage; fi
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
mapfile -t ALL_TARGETS < "$BIN/targets.txt"
TARGETS=()
if [ ${#SELECTED[@]} -eq 0 ]; then
  TARGETS=("${ALL_TARGETS[@]}")
else
  for t in "${SELECTED[@]}"; do
    if ! printf '%s\n' "${ALL_TARGETS[@]}" | grep -qx -- "$t"; then
      echo "fuzz: no target $t (targets: ${ALL_TARGETS[*]})" >&2
      exit 2
    fi
    TARGETS+=("$t")
  done
fi
if [ "$MODE" = time ]; then
  # All at once, so that the run takes SECONDS however few the cores.
  JOBS="${FUZZ_JOBS:-${#TARGETS[@]}}"
else
  JOBS="${FUZZ_JOBS:-$(nproc)}"
fi

# Leaks are findings; UBSan stops at its first report (the suppressions name third-party code
# only). ASan keeps two frames of each allocation's and release's stack: past the caller of the
# allocation its frame-pointer unwinder reads garbage through Debian's jsoncpp and libstdc++
# (built without frame pointers), and its stack store then takes a new entry for nearly every
# allocation, which slows every later one and grows by half a gigabyte in a million inputs.
# Replay a finding with ASAN_OPTIONS=malloc_context_size=30:fast_unwind_on_malloc=0 for whole
# stacks.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=0:malloc_context_size=2:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$ROOT/fuzz/ubsan.supp:${UBSAN_OPTIONS:-}"

dict_for() {
  case "$1" in
    scenario) echo "$ROOT/fuzz/dict/scenario.dict" ;;
    config_file) echo "$ROOT/fuzz/dict/ini.dict" ;;
    owner_file) echo "$ROOT/fuzz/dict/owner.dict" ;;
    driver_event|event_log|sp_flag_file|counter_files) echo "" ;;
    *) echo "$ROOT/fuzz/dict/json.dict" ;;
  esac
}

run_one() {
  local t="$1"
  local corpus="$ROOT/build/fuzz/corpus/$t" findings="$ROOT/build/fuzz/findings/$t"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  local args=(-timeout="$TIMEOUT" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/")
  if [ "$MODE" = runs ]; then
    args+=(-runs="$RUNS")
    if [ "$MAX_SECONDS" != 0 ]; then args+=(-max_total_time="$MAX_SECONDS"); fi
  else
    args+=(-max_total_time="$SECONDS_EACH")
  fi
  local dict
  dict="$(dict_for "$t")"
  if [ -n "$dict" ]; then args+=(-dict="$dict"); fi
  local rc=0 start
  start=$(date +%s)
  (cd "$findings" && "$BIN/fuzz_$t" "${args[@]}" "$corpus" "$ROOT/fuzz/corpus/$t") \
    > "$OUT/$t.log" 2>&1 || rc=$?
  echo $(( $(date +%s) - start )) > "$OUT/$t.wall"
  echo "$rc" > "$OUT/$t.rc"
}

# Every input of the target's corpora, once in one process and once each alone, with the trace
# of what each did (fuzz/FuzzMachine.h); the two traces must be the same. Leak detection is
# off: libFuzzer runs an input a second time when it holds more memory than it freed, and at
# exit LSan may take the thread libFuzzer is still starting in a process that ran one short
# input for a leak (leaks are the fuzzing runs' business).
replay_one() {
  local t="$1"
  local dir="$OUT/replay/$t"
  local ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
  export ASAN_OPTIONS
  mkdir -p "$dir"
  local inputs=()
  mapfile -t inputs < <(find "$ROOT/fuzz/corpus/$t" "$ROOT/build/fuzz/corpus/$t" -type f 2>/dev/null | sort)
  local rc=0
  if [ ${#inputs[@]} -ne 0 ]; then
    SG_FUZZ_TRACE="$dir/together.trace" "$BIN/fuzz_$t" -detect_leaks=0 "${inputs[@]}" \
      > "$dir/together.log" 2>&1 || rc=$?
    local f
    for f in "${inputs[@]}"; do
      SG_FUZZ_TRACE="$dir/alone.trace" "$BIN/fuzz_$t" -detect_leaks=0 "$f" >> "$dir/alone.log" 2>&1 || rc=$?
    done
  fi
  touch "$dir/together.trace" "$dir/alone.trace"
  if [ "$rc" = 0 ] && ! cmp -s "$dir/together.trace" "$dir/alone.trace"; then rc=3; fi
  echo "${#inputs[@]}" > "$dir/inputs"
  echo "$rc" > "$dir/rc"
}
export -f run_one replay_one dict_for
export ROOT BIN OUT MODE SECONDS_EACH RUNS MAX_SECONDS TIMEOUT

if [ "$MODE" = replay ]; then
  echo "=== replaying the corpora of ${#TARGETS[@]} targets, $JOBS at once" >&2
  printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'replay_one "$@"' _ {}
  failed=0
  printf '%-22s %8s  %s\n' target inputs result
  for t in "${TARGETS[@]}"; do
    dir="$OUT/replay/$t"
    rc="$(cat "$dir/rc" 2>/dev/null || echo 99)"
    blocks="$(grep -c '^=== input' "$dir/together.trace" || true)"
    result="ok"
    if [ "$blocks" = 0 ]; then result="ok (no machine: nothing to compare)"; fi
    if [ "$rc" = 3 ]; then
      result="DIFFERS (diff $dir/together.trace $dir/alone.trace)"
      failed=1
    elif [ "$rc" != 0 ]; then
      result="FAILED (exit $rc; logs in $dir/)"
      failed=1
    fi
    printf '%-22s %8s  %s\n' "$t" "$(cat "$dir/inputs")" "$result"
  done
  exit "$failed"
fi

if [ "$MODE" = runs ]; then
  echo "=== fuzzing ${#TARGETS[@]} targets for $RUNS executions each, $JOBS at once on $(nproc) cores" >&2
else
  echo "=== fuzzing ${#TARGETS[@]} targets for ${SECONDS_EACH}s each, $JOBS at once" >&2
fi
start=$(date +%s)
printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}
wall=$(( $(date +%s) - start ))

failed=0
printf '%-22s %12s %10s %8s  %s\n' target executions exec/s wall result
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
  elif [ "$MODE" = runs ] && [ "${execs:-0}" -lt "$RUNS" ]; then
    result="stopped after ${FUZZ_MAX_SECONDS}s, short of $RUNS"
    failed=1
  fi
  printf '%-22s %12s %10s %7ss  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$(cat "$OUT/$t.wall" 2>/dev/null || echo '?')" "$result"
done
echo "fuzz: wall time ${wall}s"
if [ "$failed" != 0 ]; then
  echo "fuzz: findings; see the logs named above" >&2
  exit 1
fi
