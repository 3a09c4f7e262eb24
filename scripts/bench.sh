#!/usr/bin/env bash
# Builds the release preset and prints the performance figures, one JSON object per line on
# standard output (build output goes to standard error):
#   {"name": ..., "value": ..., "unit": ..., "floor": ..., "ratio": ...}
# (the figures that are a median or a percentile of timings add "samples": how many). Each
# floor is measured in the same run; compare ratios, not values, across runs and machines.
#
#   scripts/bench.sh                 every figure: about 100 s on a 15-core machine once built,
#                                    60 s of it idle_cpu_installed, which runs on the real clock
#   scripts/bench.sh --quick         shorter runs, for CI (about 30 s there); or BENCH_QUICK=1.
#                                    Still every figure: idle_cpu_installed over 10 s, not 60
#   scripts/bench.sh --only PREFIX   only the figures whose names start with PREFIX
# (--long, which used to add idle_cpu_installed, is still taken and changes nothing.)
# The build runs at most min(nproc, 8) jobs at a time; BENCH_JOBS=N sets another number.
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
if [ "${BENCH_QUICK:-0}" != "0" ]; then args+=(--quick); fi
args+=("$@")

jobs="${BENCH_JOBS:-$(nproc)}"
if [ -z "${BENCH_JOBS:-}" ] && [ "$jobs" -gt 8 ]; then jobs=8; fi

scripts/setup.sh >&2
cmake --preset release >&2
cmake --build --preset release -j "$jobs" --target selfguard-sim selfguard-bench >&2
exec build/release/bench/selfguard-bench --sim build/release/sim/selfguard-sim "${args[@]}"
