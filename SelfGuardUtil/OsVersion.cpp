#include "SelfGuardUtil/OsVersion.h"

#include <atomic>
#include <cstring>

#include "module/ModuleLog.h"
#include "platform/win32.h"

namespace {

const char* const kSgLogFile = "SelfGuardUtil\\SelfGuardUtil.cpp";

typedef NTSTATUS(WINAPI* RtlGetVersionFn)(PRTL_OSVERSIONINFOW);

// Two threads resolving at once get the same pointer, so no lock is needed.
RtlGetVersionFn Resolve() {
  HMODULE ntdll = GetModuleHandleW(SG_WIDE("ntdll.dll"));
  if (ntdll == NULL) {
    return nullptr;
  }
  // Through the generic function pointer type, as GetProcAddress results are meant to be cast.
  FARPROC proc = GetProcAddress(ntdll, "RtlGetVersion");
  return reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)(void)>(proc));
}

bool QueryVersion(RtlGetVersionFn fn, RTL_OSVERSIONINFOEXW& info) {
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  if (fn == nullptr || fn(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != STATUS_SUCCESS) {
    SG_LOG(4, "!RtlGetVerson");
    return false;
  }
  SG_LOG(4, "os version:%d--%d--%d", static_cast<int>(info.dwMajorVersion),
         static_cast<int>(info.dwMinorVersion), static_cast<int>(info.wServicePackMajor));
  return true;
}

// Looked up once per caller and kept for the life of the process once found. A lookup that
// failed is not kept: it is tried again at the next query, so that one failed call does not
// leave the Windows version unknown (no install, the wrong driver file) until the agent restarts.
RtlGetVersionFn Cached(std::atomic<RtlGetVersionFn>& slot) {
  RtlGetVersionFn fn = slot.load();
  if (fn == nullptr) {
    fn = Resolve();
    if (fn != nullptr) slot.store(fn);
  }
  return fn;
}

}  // namespace

bool IsNative64BitSystem() {
  SYSTEM_INFO info;
  std::memset(&info, 0, sizeof(info));
  GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

bool IsOsVersionOrGreater(unsigned short major, unsigned short minor,
                          unsigned short servicePackMajor) {
  static std::atomic<RtlGetVersionFn> s_fn{nullptr};
  RTL_OSVERSIONINFOEXW info;
  if (!QueryVersion(Cached(s_fn), info)) {
    return false;
  }
  if (info.dwMajorVersion != major) return info.dwMajorVersion > major;
  if (info.dwMinorVersion != minor) return info.dwMinorVersion > minor;
  return info.wServicePackMajor >= servicePackMajor;
}

bool GetOsVersion(int& major, int& minor) {
  static std::atomic<RtlGetVersionFn> s_fn{nullptr};
  RTL_OSVERSIONINFOEXW info;
  if (!QueryVersion(Cached(s_fn), info)) {
    return false;
  }
  major = static_cast<int>(info.dwMajorVersion);
  minor = static_cast<int>(info.dwMinorVersion);
  return true;
}

bool IsWindowsServerSystem() {
  OSVERSIONINFOEXW info;
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  info.wProductType = VER_NT_SERVER;
  ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  return VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, mask) != FALSE;
}
