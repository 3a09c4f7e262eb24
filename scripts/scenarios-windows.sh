#!/usr/bin/env bash
# Every example and scenario on both builds: selfguard-sim on simwin (Linux) and
# selfguard-sim.exe under Wine, each Windows run in a prefix of its own copied from a fresh one.
# A scenario the Windows runner refuses with status 2, for a step only the simulated machine can
# do or for another Windows than the prefix's, does not qualify; for every other, the exit
# status and the verdict of each expectation (in order, as the transcripts print them) must be
# the same on both builds, and the Windows run must print every line of the scenario's .expect
# file. A difference that is known and understood is listed below with its reason and reported,
# not failed.
#   scripts/scenarios-windows.sh LINUX_SIM WINDOWS_SIM TEMPLATE_PREFIX
# Exits non-zero when an outcome differs.
set -uo pipefail
cd "$(dirname "$0")/.."

linux_sim="$1"
windows_sim="$2"
template="$3"

# name -> why the builds differ.
declare -A KNOWN=(
)

work="$(mktemp -d /tmp/sg-scenarios-XXXXXX)"
trap 'rm -rf "$work"' EXIT

run_one() {
  local file="$1" name out
  name="$(basename "$file" .json)"
  out="$work/$name"
  "$linux_sim" run "$file" >"$out.linux" 2>&1
  echo $? >"$out.linux.rc"
  # A copy of the fresh prefix: each scenario finds the machine as a fresh one is. Hard links
  # share what Wine only reads; the registry files, which Wine rewrites, are copied.
  local prefix="$work/prefix-$name"
  cp -al "$template" "$prefix"
  for reg in "$prefix"/*.reg; do cp --remove-destination "$template/$(basename "$reg")" "$reg"; done
  WINEPREFIX="$prefix" timeout 60 wine "$windows_sim" run "$file" >"$out.windows" 2>&1
  echo $? >"$out.windows.rc"
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
  rm -rf "$prefix"
}
export -f run_one
export work linux_sim windows_sim template

# The verdicts of a text transcript, one line per expectation in the order they were reached:
# "step N ok" or "step N FAIL", and "set-up FAIL" for a machine the runner could not set up.
verdicts() {
  awk '
    /^[0-9:.]+ \[[0-9]+\] step [0-9]+.*: expect / {
      step = $0
      sub(/^[0-9:.]+ \[[0-9]+\] step /, "", step)
      sub(/[^0-9].*$/, "", step)
      next
    }
    /^[0-9:.]+ \[[0-9]+\]   ok/ { print "step " step " ok"; next }
    /^[0-9:.]+ \[[0-9]+\]   FAIL step [0-9]+/ {
      failed = $0
      sub(/^[0-9:.]+ \[[0-9]+\]   FAIL step /, "", failed)
      sub(/[^0-9].*$/, "", failed)
      print "step " failed " FAIL"
      next
    }
    /^[0-9:.]+ \[[0-9]+\] FAIL / { print "set-up FAIL" }' "$1"
}

files=(examples/*.json tests/scenarios/*.json)
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {}

same=0 refused=0 known=0 differs=0
for file in "${files[@]}"; do
  name="$(basename "$file" .json)"
  out="$work/$name"
  lrc="$(cat "$out.linux.rc")"
  wrc="$(cat "$out.windows.rc")"
  if [ "$wrc" = 2 ] && grep -qE "only the simulated machine can|this machine is not the scenario's Windows" "$out.windows"; then
    refused=$((refused + 1))
    echo "not qualifying  $name: $(sed -n 's/^selfguard-sim: [^:]*: //p' "$out.windows" | head -1)"
    continue
  fi
  problem=""
  verdicts "$out.linux" >"$out.linux.verdicts"
  verdicts "$out.windows" >"$out.windows.verdicts"
  if [ "$lrc" != "$wrc" ]; then
    problem="exit status $lrc on Linux, $wrc on Windows"
  elif ! cmp -s "$out.linux.verdicts" "$out.windows.verdicts"; then
    # The first expectation whose verdict differs, or that only one run reached.
    problem="$(paste -d '|' "$out.linux.verdicts" "$out.windows.verdicts" | awk -F '|' '
      $1 != $2 { print "expectations differ: " ($1 == "" ? "nothing" : $1) " on Linux, " ($2 == "" ? "nothing" : $2) " on Windows"; exit }')"
  elif [ -f "tests/scenarios/$name.expect" ]; then
    while IFS= read -r line; do
      if ! grep -qF -- "$line" "$out.windows"; then
        problem="missing from the Windows run: $line"
        break
      fi
    done <"tests/scenarios/$name.expect"
  fi
  if [ -z "$problem" ]; then
    same=$((same + 1))
    echo "same            $name (exit status $wrc, $(grep -c ' ok$' "$out.windows.verdicts") of $(wc -l <"$out.windows.verdicts") expectations held)"
  elif [ -n "${KNOWN[$name]:-}" ]; then
    known=$((known + 1))
    echo "known to differ $name: $problem; ${KNOWN[$name]}"
  else
    differs=$((differs + 1))
    echo "DIFFERS         $name: $problem"
    echo "--- Linux:";   tail -20 "$out.linux"
    echo "--- Windows:"; tail -20 "$out.windows"
  fi
done
echo "scenarios: ${#files[@]}; qualifying $((same + known + differs)) (same outcome $same, known to differ $known, differing $differs); not qualifying $refused"
[ "$differs" -eq 0 ]
