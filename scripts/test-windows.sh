#!/usr/bin/env bash
# The Windows build: set-up (scripts/setup-windows.sh), the mingw-w64 cross build (preset
# mingw), then every Windows test under Wine through ctest, in a fresh 64-bit Wine prefix in a
# temporary folder (the 32-bit programs run under WoW64, as on a real 64-bit Windows).
# Exits non-zero when anything fails. SG_WERROR=ON makes warnings errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-windows.sh

export SG_WERROR="${SG_WERROR:-OFF}"
echo "=== mingw: configure"
cmake --preset mingw >/dev/null
echo "=== mingw: build"
cmake --build --preset mingw -j "$(nproc)"

prefix="$(mktemp -d /tmp/sg-wine-XXXXXX)"
export WINEPREFIX="$prefix/prefix" WINEARCH=win64 WINEDEBUG=-all
# Console programs need no display; keep Wine from looking for one.
unset DISPLAY WAYLAND_DISPLAY
win7="$prefix/win7"
cleanup() {
  for p in "$WINEPREFIX" "$win7"; do
    [ -d "$p" ] || continue
    WINEPREFIX="$p" wineserver -k 2>/dev/null || true
    WINEPREFIX="$p" wineserver -w 2>/dev/null || true
  done
  rm -rf "$prefix"
}
trap cleanup EXIT

echo "=== wine: new prefix"
wineboot -i >/dev/null 2>&1
# Debian's fresh prefix reports Windows 7; the module's targets are Windows 10 machines (a
# Windows 7 copy of the prefix runs the end-to-end test once more, below).
wine winecfg /v win10 >/dev/null 2>&1
wineserver -w
# The scenario runs each start from a copy of the fresh prefix.
cp -a "$WINEPREFIX" "$prefix/fresh"

echo "=== mingw: test (under Wine)"
# A case that fails is run once more: under load Wine now and then answers a first call late
# while one of its own services (the event log, the service manager) is still starting. A case
# that fails twice fails the run.
SG_EXPECT_WINDOWS=10.0 ctest --preset mingw -j "$(nproc)" --repeat until-pass:2
wineserver -k 2>/dev/null || true

echo "=== wine: Windows 7 (6.1), the end-to-end run"
# On Windows before 10 the module installs the driver file for earlier Windows
# (KyrSecGuard64.sys). A copy of the fresh prefix set to Windows 7 runs the end-to-end test
# again, which then insists on that version and that file.
cp -a "$prefix/fresh" "$win7"
WINEPREFIX="$win7" wine winecfg /v win7 >/dev/null 2>&1
WINEPREFIX="$win7" wineserver -w
WINEPREFIX="$win7" SG_EXPECT_WINDOWS=6.1 ctest --preset mingw -R '^EndToEndTest\.' --repeat until-pass:2
# The scenario runner takes the machine's Windows as it is: a scenario for Windows 10 (any
# without machine.os) is refused there with status 2, naming both.
echo "=== wine: Windows 7 (6.1), the runner refuses a Windows 10 scenario"
set +e
refusal="$(WINEPREFIX="$win7" timeout 60 wine build/mingw/windows/selfguard-sim.exe run tests/scenarios/driver-events-on-either-machine.json 2>&1)"
status=$?
set -e
if [ "$status" != 2 ] || ! grep -qF "the scenario's is 10.0 workstation amd64, this machine runs 6.1" <<<"$refusal"; then
  echo "FAIL: the runner in the Windows 7 prefix gave status $status: $refusal"
  exit 1
fi
echo "ok: ${refusal#selfguard-sim: }"
WINEPREFIX="$win7" wineserver -k 2>/dev/null || true

echo "=== scenarios on both builds (simwin and Wine)"
cmake --preset default >/dev/null
cmake --build --preset default --target selfguard-sim
bash scripts/scenarios-windows.sh build/default/sim/selfguard-sim build/mingw/windows/selfguard-sim.exe "$prefix/fresh"
echo "=== all Windows tests passed"
