// The reference host's platform layer on the simulated machine: fault injection, uptime, disk,
// time and thread names.
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "host/ref/simwin/SimwinHost.h"
#include "host/ref/util/HostPlatform.h"
#include "platform/Turn.h"

namespace qvtref {

SG_TURN std::optional<uint32_t> EnterHostCall(const std::string& api, CallArgsSource args) {
  return simwin::EnterCall(api, [&] { return args(); });
}

SG_TURN void FinishHostCall(const std::string& api, uint32_t code) { simwin::FinishCall(api, code); }

uint64_t OsUptimeMs() { return simwin::UptimeMs(); }

// The simulated disk always answers; a failed query is a fault on the host operation.
bool DiskFreeBytes(uint64_t& freeBytes, uint32_t& /*error*/) {
  freeBytes = simwin::DiskFreeBytes();
  return true;
}

bool DiskFull(bool& full, uint32_t& /*error*/) {
  full = simwin::DiskFull();
  return true;
}

bool UtcTime(time_t t, struct tm* out) { return gmtime_r(&t, out) != nullptr; }

void NameThread(const std::string& name) {
  // Linux allows 15 characters and the terminating NUL.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void AdoptHostProcess(const std::string& programPath) {
  constexpr int64_t kHostPid = 1000;
  if (!simwin::FindProcess(kHostPid)) {
    simwin::Process host;
    host.pid = kHostPid;
    host.path = programPath;
    host.cmdline = "\"" + host.path + "\"";
    simwin::AddProcess(host);
  }
  simwin::SetCurrentProcessId(kHostPid);
  simwin::SetServiceProcessId(kHostPid);
}

// The simulated machine's host program is the one the set-up names.
std::string ProgramFilePath() { return std::string(); }

uint32_t WinErrorFromErrno(int err, const std::string& hostPath) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      size_t slash = hostPath.find_last_of('/');
      if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
      struct stat st {};
      std::string dir = hostPath.substr(0, slash);
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
      return ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENOSPC:
      return kErrorDiskFull;
    case EFBIG:
      return kErrorFileTooLarge;
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace qvtref
