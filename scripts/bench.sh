#!/usr/bin/env bash
# Builds the release preset and prints the performance figures, one JSON object per line on
# standard output (build output goes to standard error):
#   {"name": ..., "value": ..., "unit": ..., "floor": ..., "ratio": ...}
# Each floor is measured in the same run; compare ratios, not values, across runs and machines.
#
#   scripts/bench.sh                 the usual figures (a few minutes)
#   scripts/bench.sh --quick         shorter runs, for CI (under a minute); or BENCH_QUICK=1
#   scripts/bench.sh --long          adds the figures that take a minute of real time each
#   scripts/bench.sh --only PREFIX   only the figures whose names start with PREFIX
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
if [ "${BENCH_QUICK:-0}" != "0" ]; then args+=(--quick); fi
args+=("$@")

scripts/setup.sh >&2
cmake --preset release >&2
cmake --build --preset release --target selfguard-sim selfguard-bench >&2
exec build/release/bench/selfguard-bench --sim build/release/sim/selfguard-sim "${args[@]}"
