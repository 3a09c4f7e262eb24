#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostApi.h"
#include "platform/win32.h"

namespace qvt {

typedef std::basic_string<WCHAR> WString;

class QVTUTIL_API CStringUtil {
 public:
  // Replaces every occurrence of `from` in place; returns how many were replaced.
  static int stringReplace(std::string& s, const std::string& from, const std::string& to);
  static bool stringContains(const std::string& s, const std::string& part);
  static bool stringStartWith(const std::string& s, const std::string& prefix, bool bIgnoreCase);
  static bool stringEqual(const std::string& a, const std::string& b, bool bIgnoreCase);
  // Lower-cases ASCII letters in place; false for an empty text.
  static bool stringToLower(std::string& s);
  // Copy without leading and trailing white space.
  static std::string stringTrimmed(const std::string& s);
  // Parts between separators; empty parts are dropped when bSkipEmpty.
  static std::vector<std::string> stringSplit(const std::string& s, const std::string& sep,
                                              bool bSkipEmpty);

  static std::string IntToString(int64_t v, bool* ok, int base);
  static std::string UIntToString(uint64_t v, bool* ok, int base);
  // *ok (when not null) tells whether the whole text was a number in that base.
  static int64_t StringToInt(const std::string& s, bool* ok, int base);

  // Wide text to the local code page (CP_ACP); characters it lacks become "?".
  static std::string ws2s(const WString& wide);
  // Local code page to UTF-8.
  static std::string s2s_utf8(const std::string& s);
};

}  // namespace qvt
