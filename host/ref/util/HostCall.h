// Shared pieces of the reference host's operations: fault injection through the platform layer
// (simwin's fails calls on request; Win32's never does). Internal to the reference host.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "host/HostApi.h"
#include "host/ref/util/HostPlatform.h"
#include "platform/win32.h"

namespace qvtref {

// Codes the Win32 subset in win32.h does not name.
constexpr uint32_t kErrorGenFailure = 31;      // ERROR_GEN_FAILURE
constexpr uint32_t kErrorHandleDiskFull = 39;  // ERROR_HANDLE_DISK_FULL
constexpr uint32_t kErrorDiskFull = 112;       // ERROR_DISK_FULL
constexpr uint32_t kErrorDirNotEmpty = 145;    // ERROR_DIR_NOT_EMPTY
constexpr uint32_t kErrorFileTooLarge = 223;   // ERROR_FILE_TOO_LARGE
constexpr uint32_t kErrorDirectory = 267;      // ERROR_DIRECTORY: not a directory name

// One host operation that can fail by fault injection. The constructor records the call in the
// platform layer; when an injected fault fires, Faulted() is true and the last error is already
// set. Otherwise finish with Ok() or Fail(code); a call left open is recorded as a success.
class HostCall {
 public:
  // `args` makes the arguments, e.g. [&] { return CallArgs{{"path", path}}; }: written out only
  // when the platform layer records or matches them.
  HostCall(const char* api, CallArgsSource args) : m_api(api) { Enter(args); }
  HostCall(const char* api, const CallArgs& args) : m_api(api) {
    Enter([&] { return args; });
  }
  ~HostCall() {
    if (!m_finished) FinishHostCall(m_api, 0);
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  bool Faulted() const { return m_faulted; }
  bool Ok() {
    if (!m_finished) {
      m_finished = true;
      FinishHostCall(m_api, 0);
    }
    return true;
  }
  bool Fail(uint32_t code) {
    Finish(code);
    return false;
  }

 private:
  void Enter(CallArgsSource args) {
    std::optional<uint32_t> fault = EnterHostCall(m_api, args);
    if (fault) {
      m_faulted = true;
      Finish(*fault);
    }
  }
  void Finish(uint32_t code) {
    SetLastError(code);
    if (!m_finished) {
      m_finished = true;
      FinishHostCall(m_api, code);
    }
  }

  std::string m_api;
  bool m_faulted = false;
  bool m_finished = false;
};

// "\" to "/".
inline std::string SlashPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace qvtref
