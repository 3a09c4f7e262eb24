// Time of day and the machine's tick count on virtual time.
#include "host/GetTickClock.h"
#include "host/TimeUtil.h"
#include "HostFixture.h"
#include "host/ToolUtil.h"

#include <cstdlib>
#include <ctime>
#include <random>

namespace hosttest {
namespace {

using qvt::CTimeUtil;

class HostTimeTest : public HostTest {};

TEST_F(HostTimeTest, CurrentTimeAndItsText) {
  qvt::CClock::Advance(90 * 60 * 1000 + 999);  // whole seconds only
  CTimeUtil now = CTimeUtil::GetCurrentDataTime();
  EXPECT_EQ(now.ToTime_t(), kStartSecs + 90 * 60);
  EXPECT_EQ(now.ToString("%Y-%m-%d %H:%M:%S"), "2025-12-01 09:30:00");
  EXPECT_EQ(now.ToString("%Y%m%d"), "20251201");
  EXPECT_EQ(CTimeUtil::QuickToString(0), "1970-01-01 00:00:00");
  EXPECT_EQ(CTimeUtil(kStartSecs).ToString(""), "");
  // A text longer than any first guess of the buffer.
  std::string longFormat(300, '-');
  EXPECT_EQ(CTimeUtil(0).ToString(longFormat + "%Y"), longFormat + "1970");
}

// The quick text is the full format's, at the edges of every field and of a four-digit year
// (where the platform's UTC conversion reaches).
TEST_F(HostTimeTest, QuickTextIsTheFullFormatsText) {
  const time_t times[] = {
      0,             // 1970-01-01 00:00:00
      951782399,     // 2000-02-28 23:59:59
      951868800,     // 2000-03-01 00:00:00, after a leap day
      1796112000,    // 2026-12-01 08:00:00
      -30610224000,  // 1000-01-01 00:00:00
      -30610224001,  // 0999-12-31 23:59:59: a three-digit year
      253402300799,  // 9999-12-31 23:59:59
      253402300800,  // 10000-01-01 00:00:00: a five-digit year
  };
  for (time_t t : times) {
    SCOPED_TRACE(t);
    EXPECT_EQ(CTimeUtil::QuickToString(t),
              CTimeUtil(static_cast<int64_t>(t)).ToString("%Y-%m-%d %H:%M:%S"));
  }
  EXPECT_EQ(CTimeUtil::QuickToString(951868800), "2000-03-01 00:00:00");
}

// Between those edges, any second reads as the full format reads it, and both are the machine's
// UTC whatever the host's own time zone (one with summer time and a half-hour offset here).
TEST_F(HostTimeTest, QuickTextIsTheFullFormatsTextForAnySecondInAnyTimeZone) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  for (const char* zone : {"UTC0", "America/St_Johns", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(CTimeUtil::QuickToString(1796112000), "2026-12-01 08:00:00");
    EXPECT_EQ(CTimeUtil::QuickToString(1785920400), "2026-08-05 09:00:00");  // summer in the north
    std::mt19937_64 random(1970);
    const int64_t first = -30610224000, last = 253402300799;
    for (int i = 0; i < 20000; ++i) {
      const time_t t = static_cast<time_t>(first + static_cast<int64_t>(random() % static_cast<uint64_t>(last - first + 1)));
      const std::string quick = CTimeUtil::QuickToString(t);
      ASSERT_EQ(quick, CTimeUtil(static_cast<int64_t>(t)).ToString("%Y-%m-%d %H:%M:%S")) << t;
    }
  }
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(HostTimeTest, WaitsAndTickCountFollowTheClock) {
  simwin::SetUptime(5000);
  uint64_t mono = qvt::CClock::MonoMs();
  qvt::CToolUtil::sleep(2);
  qvt::CToolUtil::msleep(250);
  EXPECT_EQ(qvt::CClock::MonoMs() - mono, 2250u);
  EXPECT_EQ(qvt::CGetTickClock::GetOsClock(), 7250u);
}

}  // namespace
}  // namespace hosttest
