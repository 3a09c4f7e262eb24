// The reference host's platform layer on Windows: nothing is failed on purpose, uptime and disk
// space come from the system, the host program is the running one.
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "host/Clock.h"
#include "host/ref/util/HostPlatform.h"
#include "host/ref/win32/Win32Control.h"
#include "host/ref/win32/Win32Host.h"

namespace qvtref {

namespace {

// Below this much free space the agent's disk counts as full: writes of the agent's own files
// would fail soon after.
constexpr uint64_t kFullBelowBytes = 1024 * 1024;

// The root of the drive the host program lives on ("C:\"), or null for the current drive.
std::string ProgramDriveRoot() {
  const std::string program = ProgramFilePath();
  if (program.size() >= 2 && program[1] == ':') return program.substr(0, 2) + "\\";
  return std::string();
}

// The uptime at virtual time 0, when a runner set one; else the system's tick count answers.
std::atomic<bool> g_hasVirtualUptime{false};
std::atomic<uint64_t> g_uptimeAtClockStart{0};

// The path a runner set for the host program; empty: the running program's.
std::mutex g_programLock;
std::string g_programPath;

}  // namespace

void SetHostProgramPath(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_programLock);
  g_programPath = SlashPath(path);
}

void SetVirtualUptime(uint64_t uptimeMs) {
  const uint64_t mono = qvt::CClock::MonoMs();
  g_uptimeAtClockStart = uptimeMs > mono ? uptimeMs - mono : 0;
  g_hasVirtualUptime = true;
}

std::optional<uint32_t> EnterHostCall(const std::string& /*api*/, CallArgsSource /*args*/) {
  return std::nullopt;
}

void FinishHostCall(const std::string& /*api*/, uint32_t /*code*/) {}

uint64_t OsUptimeMs() {
  if (g_hasVirtualUptime && qvt::CClock::IsVirtual()) return g_uptimeAtClockStart + qvt::CClock::MonoMs();
  return GetTickCount64();
}

bool DiskFreeBytes(uint64_t& freeBytes, uint32_t& error) {
  const std::string root = ProgramDriveRoot();
  ULARGE_INTEGER freeToCaller{};
  if (!GetDiskFreeSpaceExA(root.empty() ? NULL : root.c_str(), &freeToCaller, NULL, NULL)) {
    error = GetLastError();
    return false;
  }
  freeBytes = freeToCaller.QuadPart;
  return true;
}

bool DiskFull(bool& full, uint32_t& error) {
  uint64_t freeBytes = 0;
  if (!DiskFreeBytes(freeBytes, error)) return false;
  full = freeBytes < kFullBelowBytes;
  return true;
}

bool UtcTime(time_t t, struct tm* out) { return gmtime_s(out, &t) == 0; }

void NameThread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems keep the thread unnamed.
  typedef HRESULT(WINAPI * SetThreadDescriptionFn)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  SetThreadDescriptionFn fn =
      kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                   reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
             : nullptr;
  if (fn == nullptr) return;
  std::wstring wide(name.begin(), name.end());
  fn(GetCurrentThread(), wide.c_str());
}

void AdoptHostProcess(const std::string& /*programPath*/) {}

std::string ProgramFilePath() {
  {
    std::lock_guard<std::mutex> lk(g_programLock);
    if (!g_programPath.empty()) return g_programPath;
  }
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(NULL, path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return std::string();
  return SlashPath(std::string(path, n));
}

}  // namespace qvtref
