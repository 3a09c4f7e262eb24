#!/usr/bin/env bash
# check-dll-tables.sh must read the delay import table of orvelSelfGuard.dll and refuse a DLL
# there that the module may not import. This feeds it the real DLL's tables with a delay import
# table added (the data directory's entry pointing at it, and its bytes where objdump -s reads
# them): a Windows DLL in the new layout (RVAs) is accepted; a DLL outside the allowed set, in
# either layout (RVAs, or addresses as the old one has them), is refused by name.
#   check-dll-tables-delay-import.sh <check-dll-tables.sh> <orvelSelfGuard.dll>
set -uo pipefail
check="$1"
dll="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
i686-w64-mingw32-objdump -p "$dll" >"$work/tables" || exit 2
base=$((16#$(awk '$1 == "ImageBase" { print $2 }' "$work/tables")))
table_rva=$((0x1000))

le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

# The table's bytes as objdump -s prints them: one descriptor, the all-zero one that ends the
# table, then the DLL's name.
dump() {  # name, attributes
  local name="$1" attrs="$2" name_rva=$((table_rva + 64)) ref hex i line
  if ((attrs & 1)); then ref=$name_rva; else ref=$((base + name_rva)); fi
  hex="$(le32 "$attrs")$(le32 "$ref")$(printf '0%.0s' {1..48})$(printf '0%.0s' {1..64})"
  hex+="$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')00"
  while [ $((${#hex} % 32)) -ne 0 ]; do hex+="00"; done
  echo "Contents of section .rdata:"
  for ((i = 0; i < ${#hex}; i += 32)); do
    line="${hex:i:32}"
    printf ' %08x %s %s %s %s  ................\n' $((base + table_rva + i / 2)) \
      "${line:0:8}" "${line:8:8}" "${line:16:8}" "${line:24:8}"
  done
}

failures=0
# name, attributes, whether the check must accept it
while read -r name attrs accept; do
  mkdir -p "$work/bin"
  sed "s/^Entry d 00000000 00000000 /Entry d $(printf '%08x' $table_rva) 00000040 /" "$work/tables" >"$work/tables.delay"
  dump "$name" "$attrs" >"$work/contents"
  cat >"$work/bin/i686-w64-mingw32-objdump" <<FAKE
#!/bin/sh
case "\$1" in
  -p) cat "$work/tables.delay" ;;
  -s) cat "$work/contents" ;;
  *) exit 2 ;;
esac
FAKE
  chmod +x "$work/bin/i686-w64-mingw32-objdump"
  PATH="$work/bin:$PATH" bash "$check" module "$dll" >"$work/out" 2>&1
  rc=$?
  lower="$(tr 'A-Z' 'a-z' <<<"$name")"
  if [ "$accept" = yes ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: the check refuses the delay import of $name:"
    cat "$work/out"
    failures=$((failures + 1))
  elif [ "$accept" = no ] && ! grep -qF "unexpected delay import: $lower" "$work/out"; then
    echo "FAIL: the check does not refuse the delay import of $name (attributes $attrs):"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done <<'CASES'
KERNEL32.dll 1 yes
version.dll 1 no
VERSION.dll 0 no
CASES
[ "$failures" -eq 0 ] && echo "ok: delay imports are read and checked"
[ "$failures" -eq 0 ]
