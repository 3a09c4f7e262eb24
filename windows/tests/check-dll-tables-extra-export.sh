#!/usr/bin/env bash
# check-dll-tables.sh must refuse an orvelSelfGuard.dll that exports anything besides
# CModuleSelfGuard and CSingleton<CModuleSelfGuard>. This feeds it the real DLL's tables with one
# more export at a time (a class whose name begins with the module's, a free function that takes
# the module class) and fails when the check accepts one.
#   check-dll-tables-extra-export.sh <check-dll-tables.sh> <orvelSelfGuard.dll>
set -uo pipefail
check="$1"
dll="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
i686-w64-mingw32-objdump -p "$dll" >"$work/tables" || exit 2

failures=0
for extra in _ZN24CModuleSelfGuardBackdoor17DisableProtectionEv _Z16StopProtectionOfP16CModuleSelfGuard; do
  mkdir -p "$work/bin"
  # The export table with the extra name added as its first entry.
  awk -v extra="$extra" '{ print } /\[Ordinal\/Name Pointer\] Table/ { printf "\t[  99] %s\n", extra }' \
    "$work/tables" >"$work/tables.extra"
  printf '#!/bin/sh\ncat "%s"\n' "$work/tables.extra" >"$work/bin/i686-w64-mingw32-objdump"
  chmod +x "$work/bin/i686-w64-mingw32-objdump"
  if PATH="$work/bin:$PATH" bash "$check" module "$dll" >"$work/out" 2>&1; then
    echo "FAIL: the check accepts the extra export $(c++filt "$extra")"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "ok: every extra export is refused"
[ "$failures" -eq 0 ]
