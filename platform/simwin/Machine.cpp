// The one simulated machine: its lifetime, lock, handle table, last error, processes, disk and
// uptime.
#include "platform/simwin/Machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "host/Clock.h"
#include "platform/simwin/Overlapped.h"
#include "platform/simwin/SimPrograms.h"

namespace simwin {
namespace detail {
namespace {

FutexLock g_mutex;
// Never freed: emulated functions may still be called while static objects are destroyed.
Machine* g_machine = nullptr;
// Handle values are never reused, not even across ResetMachine, so a stale handle always
// fails instead of reaching a newer object. Multiples of 4 from 0x100, as Windows hands out.
uintptr_t g_nextHandle = 0x100;

thread_local DWORD t_lastError = 0;

// An uptime that looks like a machine booted a while ago (a few of the module's checks treat
// the first minutes after boot specially).
constexpr uint64_t kDefaultUptimeAtResetMs = 10 * 60 * 1000;
constexpr uint64_t kDefaultDiskFreeBytes = 100ull * 1024 * 1024 * 1024;

// The private folder used until ResetMachine is called; removed at exit by the process that
// made it (a forked child exiting must not take it away).
struct PrivateDir {
  std::string path;
  pid_t owner = 0;
  ~PrivateDir() {
    if (!path.empty() && owner == getpid()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};
PrivateDir g_privateDir;

std::unique_ptr<Machine> NewMachine(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/C", ec);
  if (ec) throw std::runtime_error("simwin: cannot create machine folder " + dir + ": " + ec.message());
  auto m = std::make_unique<Machine>(dir);
  m->uptimeBaseMonoMs = qvt::CClock::MonoMs();
  return m;
}

// Called without the lock.
std::unique_ptr<Machine> NewPrivateMachine(std::string* madeDir) {
  char tmpl[] = "/tmp/simwin-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("simwin: cannot create a temporary machine folder");
  *madeDir = tmpl;
  return NewMachine(tmpl);
}

}  // namespace

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string FoldCase(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = FoldAscii(c);
  return out;
}

std::string Num(uint64_t value) { return std::to_string(value); }

std::string HandleText(const void* handle) {
  return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

SG_TURN BOOL CloseHandleOfKind(const char* api, HANDLE handle, bool (*accepts)(const HandleObject*)) {
  std::unique_ptr<HandleObject> closed;
  {
    Locked m;
    auto it = m->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it != m->handles.end() && (accepts == nullptr || accepts(it->second.get()))) {
      closed = std::move(it->second);
      m->handles.erase(it);
      closed->OnClose(*m);
    }
  }
  if (!closed) {
    simwin::FinishCall(api, ERROR_INVALID_HANDLE);
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KeepSpareEvent(closed);
  simwin::FinishCall(api, 0);
  return TRUE;
}

Machine::Machine(std::string machineDir) : dir(std::move(machineDir)) {
  InitRegistry(*this);
  InitServices(*this);
  InitEventLog(*this);
  Process system;
  system.pid = 4;
  system.path = "System";
  system.refusesKill = true;
  processes[system.pid] = system;
  Process csrss;
  csrss.pid = 600;
  csrss.path = "C:/Windows/System32/csrss.exe";
  csrss.cmdline = "C:\\Windows\\system32\\csrss.exe ObjectDirectory=\\Windows SharedSection=1024,20480,768 "
                  "Windows=On SubSystemType=Windows";
  csrss.refusesKill = true;
  processes[csrss.pid] = csrss;
  diskFreeBytes = kDefaultDiskFreeBytes;
  uptimeAtBootMs = kDefaultUptimeAtResetMs;
}

SG_TURN Locked::Locked() : lock_(g_mutex) {
  if (!g_machine) {
    // Making the machine reads the host clock: not under the lock.
    lock_.unlock();
    std::string made;
    std::unique_ptr<Machine> fresh = NewPrivateMachine(&made);
    lock_.lock();
    if (!g_machine) {
      g_machine = fresh.release();
      ++g_machineSerial;
      g_privateDir.path = made;
      g_privateDir.owner = getpid();
    } else {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    }
  }
  machine_ = g_machine;
}

std::atomic<uint64_t> g_nextCallSeq{1};
std::atomic<size_t> g_armedFaults{0};
std::atomic<uint64_t> g_machineSerial{0};

void ReplaceMachine(std::unique_ptr<Machine> fresh) {
  Machine* old = nullptr;
  {
    std::lock_guard<FutexLock> lock(g_mutex);
    old = g_machine;
    g_machine = fresh.release();
    ++g_machineSerial;
    g_nextCallSeq = 1;
    g_armedFaults = g_machine->faults.size();
  }
  delete old;  // closes the old machine's host descriptors
}

SG_TURN uintptr_t AddHandle(Machine& m, std::unique_ptr<HandleObject> object) {
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  m.handles.Add(value, std::move(object));
  return value;
}

void SetError(DWORD code) { t_lastError = code; }

}  // namespace detail

using detail::Locked;

// ---------------------------------------------------------------------------------------------
// Machine lifetime
// ---------------------------------------------------------------------------------------------

void ResetMachine(const std::string& dir) {
  detail::ReplaceMachine(detail::NewMachine(dir));
  // What the processes that ended on the folder left marked for deletion goes before anything
  // looks at it (the old machine's own handles took their marks along as they went).
  detail::SettleDeletions(dir);
  // The folder listings stay, whether or not the new machine reuses the folder of an old one:
  // they follow the host folders, whoever changes them.
  ClearPrograms();  // programs and their runs belong to the machine
}

std::string MachineDir() {
  Locked m;
  return m->dir;
}

// ---------------------------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------------------------

std::vector<Process> Processes() {
  Locked m;
  std::vector<Process> out;
  out.reserve(m->processes.size());
  for (const auto& [pid, process] : m->processes) out.push_back(process);
  return out;
}

std::optional<Process> FindProcess(int64_t pid) {
  Locked m;
  auto it = m->processes.find(pid);
  if (it == m->processes.end()) return std::nullopt;
  return it->second;
}

int64_t AddProcess(const Process& process) {
  Locked m;
  Process p = process;
  if (p.pid == 0) {
    int64_t pid = m->nextAutoPid;
    while (m->processes.count(pid)) ++pid;
    m->nextAutoPid = pid + 1;
    p.pid = pid;
  }
  m->processes[p.pid] = p;
  return p.pid;
}

bool KillProcess(int64_t pid, uint32_t* error) {
  Locked m;
  uint32_t code = ERROR_SUCCESS;
  auto it = m->processes.find(pid);
  if (it == m->processes.end()) {
    code = ERROR_INVALID_PARAMETER;
  } else if (it->second.refusesKill) {
    code = ERROR_ACCESS_DENIED;
  } else {
    m->processes.erase(it);
  }
  if (error) *error = code;
  return code == ERROR_SUCCESS;
}

void SetCurrentProcessId(int64_t pid) {
  Locked m;
  m->currentPid = pid;
}

int64_t CurrentProcessId() {
  Locked m;
  return m->currentPid;
}

void SetServiceProcessId(int64_t pid) {
  Locked m;
  m->servicePid = pid;
}

int64_t ServiceProcessId() {
  Locked m;
  return m->servicePid;
}

// ---------------------------------------------------------------------------------------------
// Disk and uptime
// ---------------------------------------------------------------------------------------------

void SetDiskSpace(uint64_t freeBytes, bool full) {
  Locked m;
  m->diskFreeBytes = freeBytes;
  m->diskFull = full;
}

uint64_t DiskFreeBytes() {
  Locked m;
  return m->diskFreeBytes;
}

bool DiskFull() {
  Locked m;
  return m->diskFull;
}

void SetUptime(uint64_t atBootMs) {
  const uint64_t now = qvt::CClock::MonoMs();
  Locked m;
  m->uptimeAtBootMs = atBootMs;
  m->uptimeBaseMonoMs = now;
}

uint64_t UptimeMs() {
  const uint64_t now = qvt::CClock::MonoMs();
  Locked m;
  // A base taken by another thread after `now` was read must not make the uptime go back.
  const uint64_t elapsed = now > m->uptimeBaseMonoMs ? now - m->uptimeBaseMonoMs : 0;
  return m->uptimeAtBootMs + elapsed;
}

size_t OpenHandleCount() {
  Locked m;
  return m->handles.size();
}

}  // namespace simwin

// ---------------------------------------------------------------------------------------------
// Win32: last error, process id, tick count
// ---------------------------------------------------------------------------------------------

// These cannot fail and the module calls them in loops: they are neither recorded nor open to
// fault injection.
SIMWIN_API SG_TURN DWORD WINAPI GetLastError(void) { return simwin::detail::t_lastError; }

SIMWIN_API SG_TURN void WINAPI SetLastError(DWORD dwErrCode) { simwin::detail::t_lastError = dwErrCode; }

SIMWIN_API DWORD WINAPI GetCurrentProcessId(void) {
  return static_cast<DWORD>(simwin::CurrentProcessId());
}

SIMWIN_API ULONGLONG WINAPI GetTickCount64(void) { return simwin::UptimeMs(); }
