// What the Windows tests need to know of Wine: whether they run under it, and where it lacks
// what Windows has. A test that meets such a difference says so with its reason.
#pragma once

#include "platform/win32.h"

namespace wintest {

inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

// Whether this 32-bit process can read a 64-bit process's command line here: Windows answers
// ProcessCommandLineInformation from 8.1 on, and before it has NtWow64QueryInformationProcess64
// for the 64-bit PEB. Wine 8.0 has neither, and gives a 32-bit caller no PEB of a 64-bit
// process.
inline bool Reads64BitCommandLines() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == NULL) return false;
  if (GetProcAddress(ntdll, "NtWow64QueryInformationProcess64") != NULL) return true;
  typedef LONG(NTAPI * QueryFn)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  QueryFn query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return false;
  constexpr ULONG kProcessCommandLineInformation = 60;
  constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
  ULONG needed = 0;
  return query(GetCurrentProcess(), kProcessCommandLineInformation, NULL, 0, &needed) != kStatusInvalidInfoClass;
}

// Why a 64-bit process's command line reads empty under Wine.
constexpr const char* kNo64BitCommandLines =
    "Wine differs: a 32-bit process reads a 64-bit one's command line on Windows (ProcessCommandLineInformation, "
    "or the 64-bit PEB through NtWow64QueryInformationProcess64); Wine answers neither and gives a 32-bit "
    "caller no PEB of a 64-bit process, so the line reads empty";

}  // namespace wintest
