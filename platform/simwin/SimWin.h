// simwin: the simulated Windows machine behind platform/win32.h on non-Windows builds.
//
// One machine per process. The Win32 functions declared in platform/win32.h act on it; this
// header is the control side used by the reference host, the tests and the simulator: set the
// machine up, look inside it, inject faults, read the call record. Module code never includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace simwin {

// ---------------------------------------------------------------------------------------------
// Machine lifetime and files
// ---------------------------------------------------------------------------------------------

// Creates a fresh, empty machine whose drives live under `dir` (created when missing): drive C
// maps to dir + "/C", and so on. Registry, handles, processes, faults and the call record start
// empty. Until this is called, the machine uses a private temporary folder.
void ResetMachine(const std::string& dir);

// Folder that holds the machine's drives.
std::string MachineDir();

// Maps a Windows path ("C:\\x\\y" or "C:/x/y", drive letter in either case) to the host path of
// the file it names. Windows compares names without regard to case: each existing component is
// found case-insensitively (the first match in byte order wins); a component that does not exist
// keeps the case it was given. Returns the empty string for a path that is not on a drive letter
// ("\\\\server\\share", "relative\\path", "\\\\.\\Device").
std::string HostPath(const std::string& windowsPath);

// What mapping a path found out on the way, true as of the call (for the host utilities, which
// then need not ask the host again).
struct HostPathFacts {
  // The folder holding the last component exists, may be searched, and has no entry of that
  // name: opening the host path fails with ENOENT, with the parent a folder.
  bool absent = false;
};
std::string HostPath(const std::string& windowsPath, HostPathFacts* facts);
// For an open of a file that must exist: false, with `host` left empty, when the mapping proves
// the file absent (what HostPathFacts::absent says); otherwise true with the host path in `host`
// (empty for a path not on a drive letter). An absent file's host path is not copied out: the
// module looks for its flag file on every turn, and it is nearly always absent.
bool HostPathOfExisting(const std::string& windowsPath, std::string& host);

// Deletes a file as DeleteFileA does (share modes, pending deletion, running driver images), for
// the host's file removal; returns 0 or the Windows error code. Neither recorded nor faulted.
uint32_t DeleteMachineFile(const std::string& windowsPath);
// Copies a file as CopyFileA does (share modes; the copy keeps the source's attributes and last
// write time), for the host's file copy; returns 0 or the Windows error code. Neither recorded
// nor faulted.
uint32_t CopyMachineFile(const std::string& from, const std::string& to, bool failIfExists);

// ---------------------------------------------------------------------------------------------
// Fault injection and the call record
// ---------------------------------------------------------------------------------------------

// Named arguments of a call, as recorded and as matched by a fault filter.
typedef std::vector<std::pair<std::string, std::string>> CallArgs;

struct CallRecord {
  uint64_t seq;        // 1, 2, 3, ... in call order
  std::string api;     // "RegOpenKeyExA", "CreateFileA", or a host operation such as "WriteNewFile"
  CallArgs args;       // e.g. {"path", "C:\\x"}, {"name", "Altitude"}
  uint32_t result;     // error code the call ended with (0 on success)
};

struct FaultSpec {
  std::string api;                          // function or host operation name, exact
  std::map<std::string, std::string> match; // every entry must equal the call's argument (for
                                            // "path", "name" and "key": without regard to case)
  uint32_t error = 0;                       // error code the call fails with
  int times = 1;                            // how many matching calls fail; 0 = every one
  int skip = 0;                             // matching calls let through before the first that
                                            // fails (the Nth call of a site fails with N - 1)
};

void AddFault(const FaultSpec& fault);
void ClearFaults();

// Called at the top of every emulated function and every host operation that can fail: records
// the call and tells whether an injected fault makes it fail, and with which code. Each call to
// it consumes one count of the first matching fault.
std::optional<uint32_t> EnterCall(std::string_view api, const CallArgs& args);

// What writes a call's arguments out, for the EnterCall below: a callable returning CallArgs,
// referred to for the length of the call, not copied.
class CallArgsSource {
 public:
  template <class Make, class = std::enable_if_t<std::is_invocable_r_v<CallArgs, const Make&>>>
  CallArgsSource(const Make& make)  // NOLINT: converts from the lambda at every call site
      : make_(&make), call_([](const void* m) -> CallArgs { return (*static_cast<const Make*>(m))(); }) {}
  CallArgs operator()() const { return call_(make_); }

 private:
  const void* make_;
  CallArgs (*call_)(const void*);
};

// The same, with the arguments written out only when something reads them: the record keeps
// calls, or a fault armed for `api` filters on them. A run with the record off makes several
// calls on every turn of the module's loop, and their text is most of what they cost.
std::optional<uint32_t> EnterCall(std::string_view api, CallArgsSource args);

// Sets the result of the most recent record of `api` made by this thread (0 = success).
void FinishCall(std::string_view api, uint32_t result);

std::vector<CallRecord> Calls();
std::vector<CallRecord> CallsOf(const std::string& api);
void ClearCalls();

// The record keeps the most recent `maxRecords` calls and drops older ones (their numbers stay
// taken); 0 records nothing. Faults apply either way. A long run on the virtual clock makes
// millions of calls, so the record is bounded; the default holds far more than a test makes.
// Belongs to the process: a new machine keeps it.
constexpr size_t kDefaultCallRecordLimit = 100000;
void SetCallRecordLimit(size_t maxRecords);
size_t CallRecordLimit();

// ---------------------------------------------------------------------------------------------
// Registry inspection and set-up (paths like "HKLM\\SYSTEM\\CurrentControlSet\\Services\\X")
// ---------------------------------------------------------------------------------------------

struct RegValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;  // the exact bytes stored
};

bool RegKeyExists(const std::string& keyPath);
bool RegKeyIsVolatile(const std::string& keyPath);
std::optional<RegValue> RegGet(const std::string& keyPath, const std::string& valueName);
// Creates the key (and its parents) when missing; volatile applies to keys it creates.
void RegSet(const std::string& keyPath, const std::string& valueName, const RegValue& value,
            bool isVolatile = false);
void RegSetDword(const std::string& keyPath, const std::string& valueName, uint32_t value);
// REG_SZ stored with its terminating NUL, as RegSetValueExA writes a text when given strlen + 1.
void RegSetSz(const std::string& keyPath, const std::string& valueName, const std::string& text);
bool RegDelete(const std::string& keyPath, const std::string& valueName);
bool RegDeleteKeyTree(const std::string& keyPath);
// What a reboot does to the registry: every volatile key vanishes with its subtree.
void RegDropVolatileKeys();

// ---------------------------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------------------------

struct Process {
  int64_t pid = 0;
  std::string path;     // image path with "/" separators, as the process utility reports it
  std::string cmdline;  // full command line
  int64_t parent = 0;
  bool refusesKill = false;  // a kill request fails with ERROR_ACCESS_DENIED and leaves it running
};

// The machine starts with System (4), C:/Windows/System32/csrss.exe (600) and no current process.
std::vector<Process> Processes();           // ordered by pid
std::optional<Process> FindProcess(int64_t pid);
// Adds a process; pid 0 picks the next free id (from 2000 up). Returns the pid.
int64_t AddProcess(const Process& process);
// Ends a process. False with *error set (ERROR_INVALID_PARAMETER when absent, ERROR_ACCESS_DENIED
// when it refuses) otherwise.
bool KillProcess(int64_t pid, uint32_t* error);
void SetCurrentProcessId(int64_t pid);  // the process the module runs in (the host program)
int64_t CurrentProcessId();
void SetServiceProcessId(int64_t pid);  // the agent's service process; 0 = none
int64_t ServiceProcessId();

// ---------------------------------------------------------------------------------------------
// Disk and uptime
// ---------------------------------------------------------------------------------------------

// Free space of the disk the agent lives on, and whether the system calls it full.
void SetDiskSpace(uint64_t freeBytes, bool full);
uint64_t DiskFreeBytes();
bool DiskFull();

// Milliseconds since the machine booted: `atBoot` when this is called, then growing with the
// host clock (qvt::CClock::MonoMs).
void SetUptime(uint64_t atBootMs);
uint64_t UptimeMs();

// ---------------------------------------------------------------------------------------------
// Open handles (for leak checks)
// ---------------------------------------------------------------------------------------------

// Number of handles of every kind (files, keys, ...) that are open now.
size_t OpenHandleCount();

}  // namespace simwin
