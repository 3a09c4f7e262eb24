#include <gtest/gtest.h>

#include "sim/Duration.h"

namespace {

struct DurationCase {
  Json::Value value;
  int64_t ms;  // -1: refused
  const char* error;  // part of the message when refused
};

class SimDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(SimDurationTest, ReadsMillisecondsOrANumberWithAUnit) {
  const DurationCase& c = GetParam();
  std::string error;
  std::optional<uint64_t> ms = sgsim::ParseDuration(c.value, &error);
  if (c.ms < 0) {
    EXPECT_FALSE(ms.has_value()) << *ms;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  } else {
    ASSERT_TRUE(ms.has_value()) << error;
    EXPECT_EQ(*ms, static_cast<uint64_t>(c.ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimDurationTest,
    ::testing::Values(DurationCase{Json::Value(0), 0, ""}, DurationCase{Json::Value(1500), 1500, ""},
                      DurationCase{Json::Value("250ms"), 250, ""}, DurationCase{Json::Value("2s"), 2000, ""},
                      DurationCase{Json::Value("5m"), 300000, ""}, DurationCase{Json::Value("12h"), 43200000, ""},
                      DurationCase{Json::Value("3d"), 259200000, ""}, DurationCase{Json::Value("1.5s"), 1500, ""},
                      DurationCase{Json::Value("0.25h"), 900000, ""}, DurationCase{Json::Value("0s"), 0, ""},
                      // A unit is required in a text, and only these units, in lower case.
                      DurationCase{Json::Value("250"), -1, "malformed duration \"250\""},
                      DurationCase{Json::Value("2 s"), -1, "malformed duration"},
                      DurationCase{Json::Value("2S"), -1, "malformed duration"},
                      DurationCase{Json::Value("2sec"), -1, "malformed duration"},
                      DurationCase{Json::Value("-1s"), -1, "malformed duration"},
                      DurationCase{Json::Value(".5s"), -1, "malformed duration"},
                      DurationCase{Json::Value("1.s"), -1, "malformed duration"},
                      DurationCase{Json::Value(""), -1, "malformed duration"},
                      DurationCase{Json::Value("0.5ms"), -1, "not a whole number of milliseconds"},
                      DurationCase{Json::Value("99999999999999999999d"), -1, "malformed duration"},
                      DurationCase{Json::Value("9999999999999d"), -1, "too long"},
                      DurationCase{Json::Value(-5), -1, "whole, non-negative"},
                      DurationCase{Json::Value(1.5), -1, "whole, non-negative"},
                      DurationCase{Json::Value(true), -1, "expected a duration"}));

TEST(SimDurationFormatTest, UsesTheLargestUnitThatIsExact) {
  EXPECT_EQ(sgsim::FormatDuration(0), "0s");
  EXPECT_EQ(sgsim::FormatDuration(1500), "1500ms");
  EXPECT_EQ(sgsim::FormatDuration(300000), "5m");
  EXPECT_EQ(sgsim::FormatDuration(90000), "90s");
  EXPECT_EQ(sgsim::FormatDuration(86400000), "1d");
}

TEST(SimInstantTest, ReadsUtcTimesAndRefusesOthers) {
  std::string error;
  EXPECT_EQ(sgsim::ParseInstant("2026-12-01T08:00:00Z", &error), std::optional<int64_t>(1796112000000));
  EXPECT_EQ(sgsim::ParseInstant("2026-12-01T08:00:00.250Z", &error), std::optional<int64_t>(1796112000250));
  EXPECT_EQ(sgsim::ParseInstant("2024-02-29T00:00:00Z", &error), std::optional<int64_t>(1709164800000));
  for (const char* bad : {"2026-12-01 08:00:00Z", "2026-12-01T08:00:00", "2026-12-01T08:00:00+01:00", "2025-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-12-01T24:00:00Z", "1969-12-31T23:59:59Z"}) {
    EXPECT_FALSE(sgsim::ParseInstant(bad, &error).has_value()) << bad;
  }
  EXPECT_EQ(sgsim::FormatInstant(1796112000250), "2026-12-01T08:00:00.250Z");
}

TEST(SimClockTextTest, ShowsDaysFromADayOn) {
  EXPECT_EQ(sgsim::FormatClock(0), "00:00:00.000");
  EXPECT_EQ(sgsim::FormatClock(3723004), "01:02:03.004");
  EXPECT_EQ(sgsim::FormatClock(86400000 + 1000), "1d 00:00:01.000");
}

}  // namespace
