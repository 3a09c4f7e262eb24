#!/usr/bin/env bash
# Checks the export and import tables of the Windows DLLs, read with objdump -p:
#   check-dll-tables.sh module  <orvelSelfGuard.dll>
#       exports: only CModuleSelfGuard and CSingleton<CModuleSelfGuard>, with everything the
#       agent's service calls, and nothing by ordinal only; imports, plain and delay-loaded: the six host DLLs and Windows'
#       own DLLs, nothing else (no mingw runtime DLL, which a Windows machine does not have).
#   check-dll-tables.sh host <dll> <class>
#       the host DLL exports CSingleton<class>'s three functions and its instance pointer, which
#       GCC leaves out when they are defined in the class body; it imports no mingw runtime DLL,
#       plain or delay-loaded.
#
# objdump -p interprets the import table but of the delay import table prints only where it is
# (the "Delay Import Directory" entry of the data directory); its descriptors and the DLL names
# they point to are read from the image's contents (objdump -s). A delay import that a linker
# does not record there is not seen: Debian 12's GNU ld (binutils 2.40) leaves that entry empty
# for the delay import libraries dlltool makes, so no delay import of the present build can
# be there; the check guards against a linker that does record them (lld, later binutils).
# Prints every mismatch; exits 1 when there is one.
set -uo pipefail

objdump=i686-w64-mingw32-objdump
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

exports() {  # demangled names of the export table
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | c++filt
}
# Entries of the Export Address Table that no name leads to: "ordinal RVA" lines. objdump lists
# the table's used entries as "[index] +base[ordinal] RVA ..." (an unused slot, a gap in the
# ordinals, has RVA 0 and is not listed) and the name table as "[index] name", where index is
# the Export Address Table entry the name stands for. An entry without a name is exported by
# ordinal only (NONAME in a .def file): GetProcAddress(dll, MAKEINTRESOURCE(n)) reaches it,
# whatever the name table says. "!unreadable" when the listing does not hold the table the
# export directory announces.
unnamed_exports() {
  "$objdump" -p "$1" | awk '
    function hex(s,   i, v) { v = 0; s = tolower(s); for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
    $1 == "Export" && $2 == "Address" && $3 == "Table" && NF == 4 { announced = $4 }
    /^Export Address Table -- / { section = "address"; next }
    /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
    /^$/ { section = "" }
    section == "address" && match($0, /^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]*\+base\[[[:space:]]*[0-9]+\][[:space:]]*[0-9a-f]+/) {
      line = substr($0, RSTART, RLENGTH)
      gsub(/[][+]|base/, " ", line)
      split(line, f, " ")
      listed++
      if (f[3] != "0") used[f[1] + 0] = f[2] " " f[3]
    }
    section == "names" && match($0, /^[[:space:]]*\[[[:space:]]*[0-9]+\]/) {
      line = substr($0, RSTART, RLENGTH)
      gsub(/[][]/, " ", line)
      named[line + 0] = 1
    }
    END {
      # Gaps are not listed, so fewer entries may be listed than announced, but never none.
      if (announced == "" || hex(announced) > 0 && listed == 0) { print "!unreadable"; exit }
      for (i in used) if (!(i in named)) print used[i]
    }'
}
imports() {  # DLL names of the import table, lower case
  "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'
}

# `count` bytes of the image from virtual address `va`, as hex pairs without spaces. objdump -s
# prints 16 bytes a line: the address, 36 columns of hex (four groups and their spaces), the
# text; a line may begin before `va` (the hex is keyed by address, not by position).
image_bytes() {  # dll, va, count
  "$objdump" -s --start-address="$(printf '0x%x' "$2")" --stop-address="$(printf '0x%x' $(($2 + $3)))" "$1" |
    awk -v from="$2" -v count="$3" '
      function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
      /^ [0-9a-f]+ / {
        at = hex($1)
        data = substr($0, length($1) + 3, 36)
        gsub(/ /, "", data)
        for (i = 0; i < length(data) / 2; i++) {
          a = at + i
          if (a >= from && a < from + count) byte[a - from] = substr(data, 2 * i + 1, 2)
        }
      }
      END { for (i = 0; i < count; i++) printf "%s", (i in byte) ? byte[i] : "" ; print "" }'
}
dword() {  # hex pairs, byte offset: the little-endian 32-bit value there
  local h="${1:$(($2 * 2)):8}"
  echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2}))
}
# DLL names of the delay import table, lower case; "!unreadable" when the table is there but
# cannot be read.
delay_imports() {
  local dll="$1" tables base rva size va desc attrs name_ref name_va name
  tables="$("$objdump" -p "$dll")"
  base=$((16#$(awk '$1 == "ImageBase" { print $2 }' <<<"$tables")))
  read -r rva size < <(awk '$1 == "Entry" && $2 == "d" { print $3, $4 }' <<<"$tables")
  [ -n "${rva:-}" ] || { echo "!unreadable"; return; }
  rva=$((16#$rva))
  size=$((16#$size))
  [ "$rva" -eq 0 ] && return
  # 32-byte descriptors (attributes, name, module handle, IAT, INT, bound IAT, unload IAT,
  # time stamp), ended by one that is all zero.
  for ((va = base + rva; va + 32 <= base + rva + size; va += 32)); do
    desc="$(image_bytes "$dll" "$va" 32)"
    [ "${#desc}" -eq 64 ] || { echo "!unreadable"; return; }
    [ "$desc" = "$(printf '0%.0s' {1..64})" ] && return
    attrs=$(dword "$desc" 0)
    name_ref=$(dword "$desc" 4)
    # Attribute bit 0: the references are RVAs; without it (the old layout) addresses.
    if ((attrs & 1)); then name_va=$((base + name_ref)); else name_va=$name_ref; fi
    name="$(image_bytes "$dll" "$name_va" 256 | awk '
      function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
      { for (i = 1; i < length($0); i += 2) { c = hex(substr($0, i, 2)); if (c == 0) break; printf "%c", c } }')"
    [ -n "$name" ] || { echo "!unreadable"; return; }
    tr 'A-Z' 'a-z' <<<"$name"
  done
}
expect_export() {  # list, name
  grep -qxF -- "$2" <<<"$1" || fail "missing export: $2"
}

case "${1:-}" in
  module)
    dll="$2"
    list="$(exports "$dll")"
    [ -n "$list" ] || fail "no export table in $dll"
    while read -r ordinal rva; do
      [ -z "$ordinal" ] && continue
      if [ "$ordinal" = "!unreadable" ]; then
        fail "the export address table cannot be read"
      else
        fail "export by ordinal only: ordinal $ordinal (RVA 0x$rva), which no name leads to"
      fi
    done <<<"$(unnamed_exports "$dll")"
    while IFS= read -r name; do
      [ -z "$name" ] && continue
      case "$name" in
        # Members of the module class and of its singleton base, and what the compiler emits
        # for the two classes themselves; a name that only mentions them is not theirs.
        "CModuleSelfGuard::"* | "CSingleton<CModuleSelfGuard>::"*) ;;
        "non-virtual thunk to CModuleSelfGuard::"* | "virtual thunk to CModuleSelfGuard::"*) ;;
        "typeinfo for CModuleSelfGuard" | "typeinfo for CSingleton<CModuleSelfGuard>") ;;
        "typeinfo name for CModuleSelfGuard" | "typeinfo name for CSingleton<CModuleSelfGuard>") ;;
        "vtable for CModuleSelfGuard" | "vtable for CSingleton<CModuleSelfGuard>") ;;
        *) fail "unexpected export: $name" ;;
      esac
    done <<<"$list"
    for name in \
      "CModuleSelfGuard::IsWork()" "CModuleSelfGuard::StartWork()" "CModuleSelfGuard::StopWork()" \
      "CModuleSelfGuard::StartSelfGuardModuleForUninstall()" \
      "CModuleSelfGuard::UninstallSelfGuardForUninstall()" \
      "CModuleSelfGuard::DisableServiceProtectFroUpdate()" \
      "CSingleton<CModuleSelfGuard>::NewInstance()" "CSingleton<CModuleSelfGuard>::GetInstance()" \
      "CSingleton<CModuleSelfGuard>::RemoveInstance()" "CSingleton<CModuleSelfGuard>::m_pInstance" \
      "CSingleton<CModuleSelfGuard>::m_nRef" "vtable for CModuleSelfGuard"; do
      expect_export "$list" "$name"
    done

    host="qvtutil.dll orvelconfig.dll orvelcommon.dll orvelmsgtransmitproxy.dll orvelipc.dll orvelmt.dll"
    # Windows' own DLLs the module may use; msvcrt is the C runtime mingw builds against.
    system="kernel32.dll advapi32.dll shlwapi.dll msvcrt.dll ntdll.dll user32.dll ws2_32.dll"
    got="$(imports "$dll")"
    for d in $host; do
      grep -qxF "$d" <<<"$got" || fail "does not import $d"
    done
    for d in $got; do
      case " $host $system " in
        *" $d "*) ;;
        *) fail "unexpected import: $d" ;;
      esac
    done
    for d in $(delay_imports "$dll"); do
      if [ "$d" = "!unreadable" ]; then
        fail "the delay import table cannot be read"
        continue
      fi
      case " $host $system " in
        *" $d "*) ;;
        *) fail "unexpected delay import: $d" ;;
      esac
    done
    ;;
  host)
    dll="$2"
    cls="$3"
    list="$(exports "$dll")"
    for member in "NewInstance()" "GetInstance()" "RemoveInstance()" "m_pInstance"; do
      expect_export "$list" "CSingleton<$cls>::$member"
    done
    for d in $(imports "$dll"); do
      case "$d" in
        lib*) fail "imports the mingw runtime DLL $d" ;;
      esac
    done
    for d in $(delay_imports "$dll"); do
      case "$d" in
        "!unreadable") fail "the delay import table cannot be read" ;;
        lib*) fail "delay-imports the mingw runtime DLL $d" ;;
      esac
    done
    ;;
  *)
    echo "usage: $0 module <dll> | host <dll> <class>" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures mismatch(es) in $dll"
  exit 1
fi
echo "ok: $dll"
