#include <gtest/gtest.h>

#include "sim/JsonText.h"
#include "sim/SubsetMatch.h"

namespace {

Json::Value J(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(sgsim::ParseJsonValue(text, &v)) << text;
  return v;
}

struct MatchCase {
  const char* expected;
  const char* actual;  // nullptr: missing
  bool ok;
  const char* where;  // path of the mismatch
};

class SimSubsetMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SimSubsetMatchTest, MatchesMembersOperatorsAndNumbers) {
  const MatchCase& c = GetParam();
  Json::Value actual;
  if (c.actual != nullptr) actual = J(c.actual);
  sgsim::MatchResult r = sgsim::SubsetMatch(J(c.expected), c.actual != nullptr ? &actual : nullptr);
  EXPECT_EQ(r.ok, c.ok) << c.expected << " vs " << (c.actual ? c.actual : "nothing") << ": " << r.why;
  if (!c.ok) {
    EXPECT_EQ(r.where, c.where) << r.why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimSubsetMatchTest,
    ::testing::Values(
        // Members the expectation does not name do not matter; those it names must match.
        MatchCase{R"({"a":1})", R"({"a":1,"b":2})", true, ""},
        MatchCase{R"({"a":1,"c":3})", R"({"a":1,"b":2})", false, "c"},
        MatchCase{R"({"a":{"x":"y"}})", R"({"a":{"x":"y","z":0}})", true, ""},
        MatchCase{R"({"a":{"x":"y"}})", R"({"a":{"x":"Y"}})", false, "a.x"},
        MatchCase{R"({"a":{"x":"y"}})", R"({"a":"x"})", false, "a"},
        // Arrays match element by element, at the same length.
        MatchCase{R"([{"k":1},2])", R"([{"k":1,"j":0},2])", true, ""},
        MatchCase{R"([1,2])", R"([1,2,3])", false, ""},
        MatchCase{R"({"l":[1,{"m":true}]})", R"({"l":[1,{"m":false}]})", false, "l[1].m"},
        // Numbers as numbers; texts, booleans and null exactly.
        MatchCase{"1", "1.0", true, ""}, MatchCase{"-3", "-3", true, ""}, MatchCase{"18446744073709551615", "18446744073709551615", true, ""},
        MatchCase{"-1", "18446744073709551615", false, ""}, MatchCase{"1", "\"1\"", false, ""}, MatchCase{"1", "true", false, ""},
        MatchCase{"\"a\"", "\"a \"", false, ""}, MatchCase{"true", "1", false, ""}, MatchCase{"null", "null", true, ""},
        MatchCase{"null", "0", false, ""}, MatchCase{"\"1\"", "1", false, ""},
        // Operators.
        MatchCase{R"({"s":{"$prefix":"ab"}})", R"({"s":"abc"})", true, ""},
        MatchCase{R"({"s":{"$prefix":"bc"}})", R"({"s":"abc"})", false, "s"},
        MatchCase{R"({"s":{"$prefix":"1"}})", R"({"s":12})", false, "s"},
        MatchCase{R"({"s":{"$contains":"b"}})", R"({"s":"abc"})", true, ""},
        MatchCase{R"({"s":{"$contains":"x"}})", R"({"s":"abc"})", false, "s"},
        MatchCase{R"({"s":{"$absent":true}})", R"({"t":1})", true, ""},
        MatchCase{R"({"s":{"$absent":true}})", R"({"s":null})", false, "s"},
        MatchCase{R"({"s":{"$any":true}})", R"({"s":null})", true, ""},
        MatchCase{R"({"s":{"$any":true}})", R"({"t":1})", false, "s"},
        MatchCase{R"([{"$any":true},{"$contains":"z"}])", R"([[],"xyz"])", true, ""},
        // At the top: nothing there.
        MatchCase{R"({"$absent":true})", nullptr, true, ""}, MatchCase{R"({"$any":true})", nullptr, false, ""},
        MatchCase{"{}", nullptr, false, ""}));

TEST(SimSubsetMatchOptionsTest, NumbersMatchTheirDecimalTextWhenAsked) {
  sgsim::MatchOptions options;
  options.numbersMatchDecimalText = true;
  Json::Value two("2");
  EXPECT_TRUE(sgsim::SubsetMatch(Json::Value(2), &two, options).ok);
  Json::Value padded("02");
  EXPECT_FALSE(sgsim::SubsetMatch(Json::Value(2), &padded, options).ok);
  Json::Value negative("-7");
  EXPECT_TRUE(sgsim::SubsetMatch(Json::Value(-7), &negative, options).ok);
  EXPECT_FALSE(sgsim::SubsetMatch(Json::Value(2), &two).ok);
}

TEST(SimSubsetMatchReportTest, SaysWhatWasExpectedAndSeen) {
  Json::Value actual = J(R"({"execinfo":[{"errCode":-7}]})");
  sgsim::MatchResult r = sgsim::SubsetMatch(J(R"({"execinfo":[{"errCode":0}]})"), &actual);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.where, "execinfo[0].errCode");
  EXPECT_EQ(r.why, "expected 0, seen -7");
}

struct PatternCase {
  const char* pattern;
  const char* problem;  // "" when well formed
};

class SimPatternCheckTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(SimPatternCheckTest, RefusesUnknownOrMalformedOperators) {
  const std::string problem = sgsim::CheckPattern(J(GetParam().pattern));
  if (std::string(GetParam().problem).empty()) {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimPatternCheckTest,
    ::testing::Values(PatternCase{R"({"a":{"$prefix":"x"},"b":[{"$any":true}]})", ""},
                      PatternCase{R"({"a":{"$prefx":"x"}})", "unknown operator $prefx at a"},
                      PatternCase{R"({"a":[1,{"$absent":false}]})", "$absent takes true at a[1]"},
                      PatternCase{R"({"a":{"$any":1}})", "$any takes true"},
                      PatternCase{R"({"a":{"$contains":3}})", "$contains takes a text"},
                      PatternCase{R"({"a":{"$prefix":"x","$contains":"y"}})", "holds one member"},
                      PatternCase{R"({"a":{"$prefix":"x","other":1}})", "holds one member"}));

}  // namespace
