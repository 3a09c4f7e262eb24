#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostApi.h"

namespace qvt {

class QVTUTIL_API CToolUtil {
 public:
  // Directory and full path of the host executable, "/"-separated.
  static std::string GetApplicationDirPath();
  static std::string GetApplicationFilePath();
  // Directory part (without the final separator) and file-name part of a path.
  static std::string GetFileDirPath(const std::string& path);
  static std::string GetPathName(const std::string& path);

  // Free bytes of the disk the agent lives on; total is filled when not null.
  static bool GetSelfDiskFreeSpace(uint64_t& freeBytes, uint64_t* totalBytes);
  // Whether that disk is full.
  static bool IsDiskFull(bool& bFull);

  // The operating system's last error code of the calling thread.
  static unsigned GetLastErrorCode();

  // Blocking waits on the host clock.
  static void sleep(unsigned seconds);
  static void msleep(unsigned milliseconds);

  // Starts a program with an argument list in `workDir`, inside the resource control group
  // `controlGroup` when it is not empty. Does not wait for it.
  static bool StartProcess(const std::string& path, const std::string& workDir,
                           const std::vector<std::string>& args, int64_t& outPid,
                           const std::string& controlGroup);
};

}  // namespace qvt
