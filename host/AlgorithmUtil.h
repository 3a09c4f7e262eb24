#pragma once

#include <cstdint>
#include <string>

#include "host/HostApi.h"

namespace qvt {

class QVTUTIL_API CAlgorithmUtil {
 public:
  // MD5 of the whole file, read in slices of `sliceSize` bytes (retrying a failed read up to
  // `retries` times); the 16 digest bytes, or empty when the file cannot be read.
  static std::string GetFileMD5BySlice_s(const std::string& path, uint32_t sliceSize, int retries);
  // Lower-case hex text of bytes.
  static std::string toHex(const std::string& bytes);
  // Decoded bytes; empty for text that is not valid Base64.
  static std::string fromBase64(const std::string& text);
};

}  // namespace qvt
