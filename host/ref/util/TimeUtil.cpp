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
  // What ToString("%Y-%m-%d %H:%M:%S") gives, into a buffer that always holds it: every driver
  // event carries one.
  struct tm tmv {};
  if (!qvtref::UtcTime(t, &tmv)) return std::string();
  char buf[64];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  return std::string(buf, n);
}

uint64_t CGetTickClock::GetOsClock() { return qvtref::OsUptimeMs(); }

}  // namespace qvt
