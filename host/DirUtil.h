#pragma once

#include <string>

#include "host/HostApi.h"

namespace qvt {

class QVTUTIL_API CDirUtil {
 public:
  static bool IsDir(const std::string& path);
  // Creates the directory with its parents; true when it exists afterwards.
  static bool MakeDirPath(const std::string& path);
  // Removes the directory with its contents; true when it is gone afterwards.
  static bool RemoveDir(const std::string& path);
};

}  // namespace qvt
