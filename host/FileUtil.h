#pragma once

#include <cstdint>
#include <string>

#include "host/HostApi.h"
#include "host/TimeUtil.h"

namespace qvt {

// Paths are narrow strings in the local code page, "\" or "/" separated.
class QVTUTIL_API CFileUtil {
 public:
  static bool IsFile(const std::string& path);
  // Whole content; empty when the file is missing, unreadable or larger than maxBytes.
  static std::string ReadFullFile(const std::string& path, uint64_t maxBytes);
  // False when the file is missing, unreadable or larger than maxBytes (out is then empty).
  static bool ReadFullFile(const std::string& path, std::string& out, uint64_t maxBytes);
  // Creates or replaces the file with exactly `content` (bAppend: add to its end instead).
  static bool WriteNewFile(const std::string& path, const std::string& content, bool bAppend);
  static bool RemoveFile(const std::string& path);
  // Copies, replacing an existing target.
  static bool CopyFileW(const std::string& from, const std::string& to);
  static bool SetExecPremission(const std::string& path);
  // Last write time; time 0 when the file is missing.
  static CTimeUtil GetFileLastModifiedTime(const std::string& path);
};

}  // namespace qvt
