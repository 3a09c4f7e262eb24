// Time of day and tick count from the host clock and the platform layer.
#include "host/TimeUtil.h"

#include <vector>

#include "host/Clock.h"
#include "host/GetTickClock.h"
#include "host/ref/util/HostPlatform.h"

namespace qvt {

CTimeUtil CTimeUtil::GetCurrentDataTime() {
  int64_t ms = CClock::WallMs();
  int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  return CTimeUtil(secs);
}

std::string CTimeUtil::ToString(const std::string& format) const {
  if (format.empty()) return std::string();
  time_t t = static_cast<time_t>(m_tTime);
  struct tm tmv {};
  if (!qvtref::UtcTime(t, &tmv)) return std::string();
  // strftime gives 0 both for "too small" and for an empty result; grow a few times, then stop.
  std::vector<char> buf(format.size() * 4 + 64);
  for (int attempt = 0; attempt < 6; ++attempt) {
    size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &tmv);
    if (n > 0) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return std::string();
}

std::string CTimeUtil::QuickToString(time_t t) {
  // What ToString("%Y-%m-%d %H:%M:%S") gives, written out by hand for a four-digit year: every
  // driver event carries one, and strftime costs more than the rest of the text.
  struct tm tmv {};
  if (!qvtref::UtcTime(t, &tmv)) return std::string();
  const int year = tmv.tm_year + 1900;
  if (year < 1000 || year > 9999)
    return CTimeUtil(static_cast<int64_t>(t)).ToString("%Y-%m-%d %H:%M:%S");
  char text[] = "0000-00-00 00:00:00";
  auto put = [&text](size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, tmv.tm_mon + 1, 2);
  put(8, tmv.tm_mday, 2);
  put(11, tmv.tm_hour, 2);
  put(14, tmv.tm_min, 2);
  put(17, tmv.tm_sec, 2);
  return std::string(text, sizeof(text) - 1);
}

uint64_t CGetTickClock::GetOsClock() { return qvtref::OsUptimeMs(); }

}  // namespace qvt
