#!/usr/bin/env bash
# Set-up, then build and run every test in the Debug (default), ASan+UBSan (asan) and
# ThreadSanitizer (tsan) builds.
# Exits non-zero when anything fails. SG_WERROR=ON makes warnings errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

export SG_WERROR="${SG_WERROR:-OFF}"
jobs="$(nproc)"

for preset in default asan tsan; do
  echo "=== $preset: configure"
  cmake --preset "$preset" >/dev/null
  echo "=== $preset: build"
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
echo "=== all tests passed"
