// What the platform-neutral part of the reference host asks of its platform layer: simwin's
// (host/ref/simwin/, Linux) or Win32's (host/ref/win32/, Windows). Each layer also implements
// the file and folder utilities, the file digest, and the processes under the process utility
// (ProcessPlatform.h). Internal to the reference host.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/HostApi.h"

namespace qvtref {

// The arguments a host operation is recorded with, e.g. {"path", "C:\\x"}.
typedef std::vector<std::pair<std::string, std::string>> CallArgs;

// What writes a host operation's arguments out: a callable returning CallArgs, referred to for
// the length of the call, not copied. The platform layer calls it only when it records or
// matches arguments (simwin with its call record on, or a fault that filters on them; Win32's
// never), so an operation made on every turn of the module's loop costs no text.
class CallArgsSource {
 public:
  template <class Make, class = std::enable_if_t<std::is_invocable_r_v<CallArgs, const Make&>>>
  CallArgsSource(const Make& make)  // NOLINT: converts from the lambda at every call site
      : make_(&make),
        call_([](const void* m) -> CallArgs { return (*static_cast<const Make*>(m))(); }) {}
  CallArgs operator()() const { return call_(make_); }

 private:
  const void* make_;
  CallArgs (*call_)(const void*);
};

// Fault injection: simwin records every host operation and may make it fail (the error code is
// returned); on Windows nothing is recorded and nothing fails by design.
QVTUTIL_API std::optional<uint32_t> EnterHostCall(const std::string& api, CallArgsSource args);
QVTUTIL_API void FinishHostCall(const std::string& api, uint32_t code);

// Milliseconds since the operating system started.
uint64_t OsUptimeMs();
// Free bytes of the disk the agent lives on, and whether that disk is full; false, with the
// Windows error code in `error`, when the disk cannot be asked.
bool DiskFreeBytes(uint64_t& freeBytes, uint32_t& error);
bool DiskFull(bool& full, uint32_t& error);
// The broken-down UTC time of `t`; false when it has none.
bool UtcTime(time_t t, struct tm* out);
// Names the calling thread (for debuggers and crash dumps).
void NameThread(const std::string& name);
// Full path of the host program, "/"-separated; empty when the set-up names it instead.
std::string ProgramFilePath();

// The host program is a process of the machine: on simwin it becomes pid 1000, the current and the
// service process, unless a process with that pid exists already; on Windows it is one already.
QVTUTIL_API void AdoptHostProcess(const std::string& programPath);

// The start of CToolUtil::StartProcess, which does not wait: the pid, or 0 with `error` set.
int64_t StartProgram(const std::string& path, const std::string& workDir,
                     const std::vector<std::string>& args, const std::string& controlGroup,
                     uint32_t& error);

}  // namespace qvtref
