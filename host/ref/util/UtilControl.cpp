// The set-up the utility library answers from, and the shared error mapping.
#include "host/ref/util/UtilControl.h"

#include <sys/stat.h>

#include <mutex>

#include "host/ref/util/HostCall.h"

namespace qvtref {

void LogOpenFile(const std::string& hostPath);  // LogMessage.cpp

namespace {

struct SetupState {
  std::mutex m;
  hostref::HostSetup setup;
};

SetupState& S() {
  static SetupState* s = new SetupState;
  return *s;
}

}  // namespace

void ConfigureUtil(const hostref::HostSetup& setup) {
  {
    std::lock_guard<std::mutex> lk(S().m);
    S().setup = setup;
  }
  LogOpenFile(setup.logFile);
}

hostref::HostSetup UtilSetup() {
  std::lock_guard<std::mutex> lk(S().m);
  return S().setup;
}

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
