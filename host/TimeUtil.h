#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "host/HostApi.h"

namespace qvt {

// A point in time, whole seconds since 1970. The machine's local time is UTC.
class QVTUTIL_API CTimeUtil {
 public:
  CTimeUtil() : m_tTime(0) {}
  explicit CTimeUtil(int64_t seconds) : m_tTime(seconds) {}

  // The clock's current time.
  static CTimeUtil GetCurrentDataTime();
  // strftime-style text of this time.
  std::string ToString(const std::string& format) const;
  int64_t ToTime_t() const { return m_tTime; }
  // "%Y-%m-%d %H:%M:%S" text of a time.
  static std::string QuickToString(time_t t);

 private:
  int64_t m_tTime;
};

}  // namespace qvt
