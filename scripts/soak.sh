#!/bin/sh
# Randomized lives: scripts/soak.sh [SEEDS] [FIRST] runs SEEDS seeds (default 100) from FIRST
# (default 1), a week of virtual life each, in parallel over the cores, with a progress line.
# Failing seeds print their shortest failing prefix and a replay command; their scenarios are
# kept under $SOAK_FAILURES (default build/<preset>/soak-failures). SOAK_PRESET picks the build
# (default "default"), SOAK_DAYS the days per seed, SOAK_JOBS the parallel runs.
set -eu
cd "$(dirname "$0")/.."
SEEDS=${1:-100}
FIRST=${2:-1}
PRESET=${SOAK_PRESET:-default}
DAYS=${SOAK_DAYS:-7}
JOBS=${SOAK_JOBS:-$(nproc)}
BUILD=build/$PRESET
if [ ! -f "$BUILD/build.ninja" ]; then cmake --preset "$PRESET" >/dev/null; fi
cmake --build --preset "$PRESET" --target selfguard-soak selfguard-sim >/dev/null
FAILURES=${SOAK_FAILURES:-$BUILD/soak-failures}
mkdir -p "$FAILURES"
LOG=$(mktemp -d)
trap 'rm -rf "$LOG"' EXIT
LAST=$((FIRST + SEEDS - 1))
START=$(date +%s.%N)
seq "$FIRST" "$LAST" | xargs -P "$JOBS" -I{} sh -c \
  "'$BUILD/tests/soak/selfguard-soak' --seed {} --days $DAYS --failures '$FAILURES' > '$LOG/{}.txt' 2>&1; echo \$? > '$LOG/{}.rc'" &
RUNNER=$!
# On a terminal the progress line is rewritten every second; in a log, a line every 30 seconds.
if [ -t 2 ]; then CR='\r' NL='' EVERY=1; else CR='' NL='\n' EVERY=30; fi
ticks=0
while kill -0 $RUNNER 2>/dev/null; do
  if [ $((ticks % EVERY)) = 0 ]; then
    done_=$(ls "$LOG" | grep -c '\.rc$' || true)
    failed=$(cat "$LOG"/*.rc 2>/dev/null | grep -vc '^0$' || true)
    printf "${CR}soak: %d/%d seeds done, %d failed${NL}" "$done_" "$SEEDS" "$failed" >&2
  fi
  ticks=$((ticks + 1))
  sleep 1
done
wait $RUNNER || true
END=$(date +%s.%N)
failed=0
days=0
for s in $(seq "$FIRST" "$LAST"); do
  if [ "$(cat "$LOG/$s.rc" 2>/dev/null)" != 0 ]; then failed=$((failed + 1)); cat "$LOG/$s.txt"; fi
done
days=$(cat "$LOG"/*.txt | sed -n 's/.*: ok, \([0-9.]*\) virtual days.*/\1/p' | awk '{s+=$1} END {printf "%.0f", s}')
printf "${CR}soak: %d seeds, %d failed, %s virtual days of passing seeds in %.1f s over %d jobs: %.1f virtual days/s\n" \
  "$SEEDS" "$failed" "$days" "$(echo "$END - $START" | bc)" "$JOBS" "$(echo "$days / ($END - $START)" | bc -l)" >&2
[ "$failed" = 0 ]
