#!/usr/bin/env bash
# Checks the export and import tables of the Windows DLLs, read with objdump -p:
#   check-dll-tables.sh module  <orvelSelfGuard.dll>
#       exports: only CModuleSelfGuard and CSingleton<CModuleSelfGuard>, with everything the
#       agent's service calls; imports: the six host DLLs and Windows' own DLLs, nothing else
#       (no mingw runtime DLL, which a Windows machine does not have).
#   check-dll-tables.sh host <dll> <class>
#       the host DLL exports CSingleton<class>'s three functions and its instance pointer, which
#       GCC leaves out when they are defined in the class body.
# Prints every mismatch; exits 1 when there is one.
set -uo pipefail

objdump=i686-w64-mingw32-objdump
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

exports() {  # demangled names of the export table
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | c++filt
}
imports() {  # DLL names of the import table, lower case
  "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'
}
expect_export() {  # list, name
  grep -qxF -- "$2" <<<"$1" || fail "missing export: $2"
}

case "${1:-}" in
  module)
    dll="$2"
    list="$(exports "$dll")"
    [ -n "$list" ] || fail "no export table in $dll"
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
