// The operating system's identity: the loader's view of ntdll and kernel32, RtlGetVersion,
// VerSetConditionMask, VerifyVersionInfoW and GetNativeSystemInfo, all answering from the
// machine's OsSettings.
//
// VerifyVersionInfoW compares against the machine's true version, as it does for a program
// whose manifest names Windows 10; the lie it tells unmanifested programs (6.2) is not modelled.
#include <cstring>
#include <string>

#include "platform/simwin/Machine.h"
#include "platform/simwin/SimSystem.h"

namespace simwin {
namespace detail {
namespace {

constexpr NTSTATUS kStatusAccessViolation = static_cast<NTSTATUS>(0xC0000005);

// Module handles are image base addresses on Windows. These look like ones, stay the same for
// the life of the process and are never dereferenced.
constexpr uintptr_t kExeBase = 0x140000000;
constexpr uintptr_t kNtdllBase = 0x7FFC9A500000;
constexpr uintptr_t kKernel32Base = 0x7FFC98D00000;

// dwProcessorType values.
constexpr DWORD kProcessorIntelPentium = 586;
constexpr DWORD kProcessorIntelIa64 = 2200;
constexpr DWORD kProcessorAmdX8664 = 8664;

constexpr DWORD kProcessorCount = 4;

HMODULE ModuleOf(uintptr_t base) { return reinterpret_cast<HMODULE>(base); }

// For the call record: module names arrive as UTF-16.
std::string Utf8(const WCHAR* text) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; text[i]; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The loaded module a bare name ("ntdll.dll", "NTDLL", any case) names, or 0. As the loader
// does, a name without an extension gets ".dll", and a trailing dot means "no extension".
uintptr_t FindModule(const std::string& name) {
  std::string folded = FoldCase(name);
  if (folded.find('.') == std::string::npos) folded += ".dll";
  else if (!folded.empty() && folded.back() == '.') folded.pop_back();
  if (folded == "ntdll.dll") return kNtdllBase;
  if (folded == "kernel32.dll") return kKernel32Base;
  return 0;
}

std::string ModuleName(HMODULE module) {
  switch (reinterpret_cast<uintptr_t>(module)) {
    case kNtdllBase: return "ntdll.dll";
    case kKernel32Base: return "kernel32.dll";
    case kExeBase: return "exe";
    default: return HandleText(module);
  }
}

OsSettings CurrentOs() {
  Locked m;
  return m->os;
}

// What RtlGetVersion reports besides the numbers: Windows 10 and later have no service packs;
// a client reports the single-user terminal services suite, a server (domain controller or
// not) also the terminal services one.
uint16_t SuiteMaskOf(const OsSettings& os) {
  return os.productType == VER_NT_WORKSTATION ? VER_SUITE_SINGLEUSERTS : VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
}

void FillServicePackText(const OsSettings& os, WCHAR* out) {
  std::string text;
  if (os.servicePackMajor > 0) text = "Service Pack " + std::to_string(os.servicePackMajor);
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<WCHAR>(text[i]);
  out[text.size()] = 0;
}

NTSTATUS WINAPI RtlGetVersionEntry(PRTL_OSVERSIONINFOW info) {
  static const char kApi[] = "RtlGetVersion";
  // For this entry point an injected fault is the NTSTATUS it returns.
  if (auto fault = EnterCall(kApi, [&] {
        return simwin::CallArgs{{"size", Num(info ? info->dwOSVersionInfoSize : 0)}};
      })) {
    FinishCall(kApi, *fault);
    return static_cast<NTSTATUS>(*fault);
  }
  const OsSettings os = CurrentOs();
  NTSTATUS status = STATUS_SUCCESS;
  if (os.rtlGetVersionStatus != 0) {
    status = os.rtlGetVersionStatus;
  } else if (!info) {
    status = kStatusAccessViolation;
  } else if (info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW) &&
             info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOEXW)) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    info->dwMajorVersion = os.major;
    info->dwMinorVersion = os.minor;
    info->dwBuildNumber = os.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    FillServicePackText(os, info->szCSDVersion);
    // Only the extended record has room for the rest; wReserved is left as it was.
    if (info->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW)) {
      auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(info);
      ex->wServicePackMajor = os.servicePackMajor;
      ex->wServicePackMinor = os.servicePackMinor;
      ex->wSuiteMask = SuiteMaskOf(os);
      ex->wProductType = os.productType;
    }
  }
  FinishCall(kApi, static_cast<uint32_t>(status));
  return status;
}

// ---------------------------------------------------------------------------------------------
// VerifyVersionInfoW
// ---------------------------------------------------------------------------------------------

// Each type bit owns three bits of the condition mask, in the order of the bits.
BYTE ConditionOf(ULONGLONG conditionMask, DWORD typeBit) {
  const int index = __builtin_ctz(typeBit);
  return static_cast<BYTE>((conditionMask >> (3 * index)) & 0x7);
}

bool IsRelational(BYTE condition) { return condition >= VER_EQUAL && condition <= VER_LESS_EQUAL; }

bool Holds(uint32_t have, uint32_t want, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return have == want;
    case VER_GREATER: return have > want;
    case VER_GREATER_EQUAL: return have >= want;
    case VER_LESS: return have < want;
    case VER_LESS_EQUAL: return have <= want;
    default: return false;
  }
}

// Major, minor, service pack major and minor compare as one number, most significant first. A
// field's own condition applies until a field with a relational condition other than VER_EQUAL
// is met; that condition then governs every field below it (so "major >= 6" with "minor >= 1"
// holds on 10.0). The first unequal field decides; a field reached without a condition fails.
bool VersionHolds(const OSVERSIONINFOEXW& want, const OsSettings& os, DWORD typeMask, ULONGLONG conditionMask) {
  struct Field {
    DWORD bit;
    uint32_t have;
    uint32_t want;
  };
  const Field fields[] = {{VER_MAJORVERSION, os.major, want.dwMajorVersion},
                          {VER_MINORVERSION, os.minor, want.dwMinorVersion},
                          {VER_SERVICEPACKMAJOR, os.servicePackMajor, want.wServicePackMajor},
                          {VER_SERVICEPACKMINOR, os.servicePackMinor, want.wServicePackMinor}};
  BYTE governing = 0;
  BYTE last = 0;
  for (const Field& f : fields) {
    if (!(typeMask & f.bit)) continue;
    const BYTE condition = governing ? governing : ConditionOf(conditionMask, f.bit);
    if (!IsRelational(condition)) return false;
    if (condition != VER_EQUAL) governing = condition;
    last = condition;
    if (f.have != f.want) return Holds(f.have, f.want, condition);
  }
  return last == 0 || last == VER_EQUAL || last == VER_GREATER_EQUAL || last == VER_LESS_EQUAL;
}

// ERROR_SUCCESS when the machine meets the request, otherwise the error VerifyVersionInfoW
// leaves. The suite mask takes only VER_AND and VER_OR, anything else there is a bad argument;
// the other fields take only the relational conditions and fail the test with any other.
DWORD Verify(const OSVERSIONINFOEXW& want, const OsSettings& os, DWORD typeMask, ULONGLONG conditionMask) {
  if (typeMask == 0 || conditionMask == 0) return ERROR_BAD_ARGUMENTS;
  const BYTE suiteCondition = ConditionOf(conditionMask, VER_SUITENAME);
  if ((typeMask & VER_SUITENAME) && suiteCondition != VER_AND && suiteCondition != VER_OR) return ERROR_BAD_ARGUMENTS;

  bool holds = true;
  if (typeMask & (VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR)) {
    holds = holds && VersionHolds(want, os, typeMask, conditionMask);
  }
  if (typeMask & VER_BUILDNUMBER) {
    holds = holds && Holds(os.build, want.dwBuildNumber, ConditionOf(conditionMask, VER_BUILDNUMBER));
  }
  if (typeMask & VER_PLATFORMID) {
    holds = holds && Holds(VER_PLATFORM_WIN32_NT, want.dwPlatformId, ConditionOf(conditionMask, VER_PLATFORMID));
  }
  if (typeMask & VER_PRODUCT_TYPE) {
    holds = holds && Holds(os.productType, want.wProductType, ConditionOf(conditionMask, VER_PRODUCT_TYPE));
  }
  if (typeMask & VER_SUITENAME) {
    const uint16_t have = SuiteMaskOf(os);
    const uint16_t wanted = want.wSuiteMask;
    holds = holds && (suiteCondition == VER_AND ? (have & wanted) == wanted : wanted == 0 || (have & wanted) != 0);
  }
  return holds ? ERROR_SUCCESS : ERROR_OLD_WIN_VERSION;
}

void FillSystemInfo(const OsSettings& os, SYSTEM_INFO* info) {
  std::memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = os.architecture;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFF);
  info->dwProcessorType = kProcessorAmdX8664;
  switch (os.architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      // A 32-bit Windows: a 2 GB user address space.
      info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFF);
      info->dwProcessorType = kProcessorIntelPentium;
      break;
    case PROCESSOR_ARCHITECTURE_IA64:
      // Itanium Windows used 8 KB pages.
      info->dwPageSize = 8192;
      info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x6FBFFFEFFFF);
      info->dwProcessorType = kProcessorIntelIa64;
      break;
    case PROCESSOR_ARCHITECTURE_AMD64:
      break;
    default:
      info->dwProcessorType = 0;
      break;
  }
  info->dwActiveProcessorMask = (DWORD_PTR{1} << kProcessorCount) - 1;
  info->dwNumberOfProcessors = kProcessorCount;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
  info->wProcessorRevision = 0x9E0A;
}

}  // namespace
}  // namespace detail

void SetOs(const OsSettings& settings) {
  detail::Locked m;
  m->os = settings;
}

OsSettings Os() { return detail::CurrentOs(); }

}  // namespace simwin

SIMWIN_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  using namespace simwin::detail;
  static const char kApi[] = "GetModuleHandleW";
  const std::string name = Utf8(lpModuleName);
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"module", lpModuleName ? name : std::string("(null)")}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return NULL;
  }
  // NULL names the program itself.
  const uintptr_t base = lpModuleName ? FindModule(name) : kExeBase;
  if (!base) {
    simwin::FinishCall(kApi, ERROR_MOD_NOT_FOUND);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return NULL;
  }
  simwin::FinishCall(kApi, 0);
  return ModuleOf(base);
}

SIMWIN_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  using namespace simwin::detail;
  static const char kApi[] = "GetProcAddress";
  // A "name" below 0x10000 is an ordinal; no module here exports by ordinal.
  const uintptr_t raw = reinterpret_cast<uintptr_t>(lpProcName);
  const bool byOrdinal = raw < 0x10000;
  const std::string proc = byOrdinal ? "#" + Num(raw) : std::string(lpProcName);
  const uintptr_t base = hModule ? reinterpret_cast<uintptr_t>(hModule) : kExeBase;
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"module", ModuleName(ModuleOf(base))}, {"proc", proc}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return NULL;
  }
  DWORD error = ERROR_PROC_NOT_FOUND;
  FARPROC found = NULL;
  if (base != kExeBase && base != kNtdllBase && base != kKernel32Base) {
    error = ERROR_MOD_NOT_FOUND;
  } else if (base == kNtdllBase && !byOrdinal && proc == "RtlGetVersion" && !CurrentOs().rtlGetVersionMissing) {
    // Through void(*)(void), the one function pointer type every other converts to without
    // complaint.
    found = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(&RtlGetVersionEntry));
    error = ERROR_SUCCESS;
  }
  simwin::FinishCall(kApi, error);
  if (!found) SetLastError(error);
  return found;
}

// A pure computation the module calls while building a request: neither recorded nor open to
// faults. With several type bits only the highest one takes the condition, and the condition
// is ORed into what the mask already holds for it.
SIMWIN_API ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  const ULONGLONG condition = Condition & 0x7;
  if (condition == 0) return ConditionMask;
  for (int index = 7; index >= 0; --index) {
    if (TypeMask & (1u << index)) return ConditionMask | (condition << (3 * index));
  }
  return ConditionMask;
}

SIMWIN_API BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                          ULONGLONG dwlConditionMask) {
  using namespace simwin::detail;
  static const char kApi[] = "VerifyVersionInfoW";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"typeMask", Num(dwTypeMask)}, {"conditionMask", Num(dwlConditionMask)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  const DWORD error =
      lpVersionInformation ? Verify(*lpVersionInformation, CurrentOs(), dwTypeMask, dwlConditionMask) : ERROR_NOACCESS;
  simwin::FinishCall(kApi, error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

SIMWIN_API void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  using namespace simwin::detail;
  static const char kApi[] = "GetNativeSystemInfo";
  // Recorded, but a function without a result has no way to report a fault: any is ignored.
  simwin::EnterCall(kApi, {});
  simwin::FinishCall(kApi, 0);
  if (lpSystemInfo) FillSystemInfo(CurrentOs(), lpSystemInfo);
}
