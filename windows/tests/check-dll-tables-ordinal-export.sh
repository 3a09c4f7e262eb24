#!/usr/bin/env bash
# check-dll-tables.sh must refuse an orvelSelfGuard.dll that exports a function by ordinal only
# (NONAME in a .def file): such an export has an entry in the Export Address Table and none in
# the name table, and any caller reaches it with GetProcAddress(dll, MAKEINTRESOURCE(n)). This
# feeds the check the real DLL's tables with one such entry added, as the linker writes it (the
# address table one longer than the name table), and fails when the check accepts it.
#   check-dll-tables-ordinal-export.sh <check-dll-tables.sh> <orvelSelfGuard.dll>
set -uo pipefail
check="$1"
dll="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
i686-w64-mingw32-objdump -p "$dll" >"$work/tables" || exit 2

# The address table's size in the export directory summary, and its last entry.
count_hex="$(awk '$1 == "Export" && $2 == "Address" && $3 == "Table" && NF == 4 { print $4; exit }' "$work/tables")"
[ -n "$count_hex" ] || { echo "FAIL: no export address table size in the tables"; exit 1; }
count=$((16#$count_hex))
base="$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' "$work/tables")"
[ -n "$base" ] || { echo "FAIL: no export address table in the tables"; exit 1; }
extra="$(printf '\t[%4d] +base[%4d] c712 Export RVA' "$count" $((base + count)))"
awk -v old="$count_hex" -v new="$(printf '%08x' $((count + 1)))" -v extra="$extra" '
  $1 == "Export" && $2 == "Address" && $3 == "Table" && NF == 4 && !bumped { sub(old, new); bumped = 1 }
  /^Export Address Table -- / { inTable = 1 }
  inTable && /^$/ { print extra; inTable = 0 }
  { print }' "$work/tables" >"$work/tables.ordinal"

mkdir -p "$work/bin"
printf '#!/bin/sh\ncat "%s"\n' "$work/tables.ordinal" >"$work/bin/i686-w64-mingw32-objdump"
chmod +x "$work/bin/i686-w64-mingw32-objdump"
if PATH="$work/bin:$PATH" bash "$check" module "$dll" >"$work/out" 2>&1; then
  echo "FAIL: the check accepts an export by ordinal only (ordinal $((base + count)), no name)"
  exit 1
fi
echo "ok: an export by ordinal only is refused"
