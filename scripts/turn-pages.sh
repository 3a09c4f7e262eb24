#!/usr/bin/env bash
# Counts the memory one turn of the installed idle module touches after its sleep: runs
# `selfguard-bench --only idle_cpu --quick` under valgrind's lackey (which traces every load,
# store and instruction fetch) and cuts the trace into turns at each entry to the clock's wait.
# Prints every turn, then the steady one (the counts most turns share):
#   turn N: code L lines in P pages, data L lines in P pages | code pages per object
# Takes about three minutes. Installs valgrind when it is missing (root for apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2
if ! command -v valgrind > /dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "turn-pages: installing valgrind" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends valgrind
fi
cmake --preset release >&2
cmake --build --preset release -j "${BENCH_JOBS:-8}" --target selfguard-sim selfguard-bench turn-pages >&2

lib=build/release/host/libqvtClock.so
offset=$(nm "$lib" | awk '$3 ~ /^_ZN3qvt12_GLOBAL__N_15Block/ {print $1; exit}')
if [ -z "$offset" ]; then
  echo "turn-pages: the clock's Block is not in $lib" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/trace"
build/release/bench/turn-pages "$tmp/pid" libqvtClock.so "$offset" < "$tmp/trace" > "$tmp/turns" &
counter=$!
# The shell writes its pid and becomes valgrind, which runs the bench as that same process.
bash -c "echo \$\$ > '$tmp/pid'; exec valgrind --tool=lackey --trace-mem=yes --log-fd=3 \
  build/release/bench/selfguard-bench --sim build/release/sim/selfguard-sim --only idle_cpu --quick \
  3> '$tmp/trace'" > "$tmp/bench.out" 2>&1 || true
wait "$counter"
cat "$tmp/turns"
echo "steady turn:"
sed 's/^turn [0-9]*: //' "$tmp/turns" | sort | uniq -c | sort -rn | head -1
