// Shared pieces of the reference host's simwin layer: the simulated machine and Windows error
// codes for host (POSIX) failures. Internal to the reference host.
#pragma once

#include <cstdint>
#include <string>

#include "host/ref/util/HostCall.h"
#include "platform/simwin/SimWin.h"

namespace qvtref {

// The Windows code for a failed POSIX file operation on `hostPath`. A missing name is
// ERROR_FILE_NOT_FOUND when its folder exists, ERROR_PATH_NOT_FOUND otherwise, as on Windows.
uint32_t WinErrorFromErrno(int err, const std::string& hostPath);

}  // namespace qvtref
