// Text helpers: number parsing, case rules, code page conversion.
#include "host/StringUtil.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using qvt::CStringUtil;

struct ToIntCase {
  const char* text;
  int base;
  bool ok;
  int64_t value;
};

void PrintTo(const ToIntCase& c, std::ostream* os) {
  *os << '"' << c.text << "\" base " << c.base;
}

class HostStringToIntTest : public ::testing::TestWithParam<ToIntCase> {};

TEST_P(HostStringToIntTest, WholeTextMustBeANumberThatFits) {
  const ToIntCase& c = GetParam();
  bool ok = !c.ok;
  EXPECT_EQ(CStringUtil::StringToInt(c.text, &ok, c.base), c.value);
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(CStringUtil::StringToInt(c.text, nullptr, c.base), c.value);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Cases, HostStringToIntTest,
    ::testing::Values(ToIntCase{"0", 10, true, 0}, ToIntCase{"123", 10, true, 123},
                      ToIntCase{"-123", 10, true, -123}, ToIntCase{"+7", 10, true, 7},
                      ToIntCase{"007", 10, true, 7}, ToIntCase{"ff", 16, true, 255},
                      ToIntCase{"FF", 16, true, 255}, ToIntCase{"-1f", 16, true, -31},
                      ToIntCase{"777", 8, true, 511}, ToIntCase{"101", 2, true, 5},
                      ToIntCase{"z", 36, true, 35},
                      ToIntCase{"9223372036854775807", 10, true, kMax},
                      ToIntCase{"-9223372036854775808", 10, true, kMin},
                      ToIntCase{"7fffffffffffffff", 16, true, kMax},
                      // Not numbers, or numbers that do not fit: 0 and ok false.
                      ToIntCase{"9223372036854775808", 10, false, 0},
                      ToIntCase{"-9223372036854775809", 10, false, 0},
                      ToIntCase{"99999999999999999999999", 10, false, 0},
                      ToIntCase{"", 10, false, 0}, ToIntCase{"-", 10, false, 0},
                      ToIntCase{"+-1", 10, false, 0}, ToIntCase{" 12", 10, false, 0},
                      ToIntCase{"12 ", 10, false, 0}, ToIntCase{"1 2", 10, false, 0},
                      ToIntCase{"12a", 10, false, 0}, ToIntCase{"0x1f", 16, false, 0},
                      ToIntCase{"8", 8, false, 0}, ToIntCase{"2", 2, false, 0},
                      ToIntCase{"1.5", 10, false, 0}, ToIntCase{"1", 1, false, 0},
                      ToIntCase{"1", 37, false, 0}));

TEST(HostIntToStringTest, SignedAndUnsignedInEveryBase) {
  bool ok = false;
  EXPECT_EQ(CStringUtil::IntToString(kMin, &ok, 10), "-9223372036854775808");
  EXPECT_TRUE(ok);
  EXPECT_EQ(CStringUtil::IntToString(-255, &ok, 16), "-ff");
  EXPECT_EQ(CStringUtil::IntToString(0, &ok, 2), "0");
  EXPECT_EQ(CStringUtil::UIntToString(std::numeric_limits<uint64_t>::max(), &ok, 16),
            "ffffffffffffffff");
  EXPECT_EQ(CStringUtil::IntToString(5, &ok, 1), "");
  EXPECT_FALSE(ok);
  // What IntToString writes StringToInt reads back.
  for (int64_t v : {kMin, kMax, int64_t{-1}, int64_t{42}}) {
    for (int base : {2, 8, 10, 16, 36}) {
      EXPECT_EQ(CStringUtil::StringToInt(CStringUtil::IntToString(v, nullptr, base), &ok, base), v);
      EXPECT_TRUE(ok);
    }
  }
}

TEST(HostStringCompareTest, CaseFlagDecides) {
  struct Case {
    const char* s;
    const char* other;
    bool ignoreCase;
    bool startsWith;
    bool equal;
  } cases[] = {
      {"C:/Program Files/Orvel", "c:/program files", true, true, false},
      {"C:/Program Files/Orvel", "c:/program files", false, false, false},
      {"SelfGuard", "SELFGUARD", true, true, true},
      {"SelfGuard", "SELFGUARD", false, false, false},
      {"SelfGuard", "SelfGuard", false, true, true},
      {"Self", "SelfGuard", true, false, false},  // a longer prefix never matches
      {"abc", "", false, true, false},
      {"", "", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.other + (c.ignoreCase ? " (any case)" : ""));
    EXPECT_EQ(CStringUtil::stringStartWith(c.s, c.other, c.ignoreCase), c.startsWith);
    EXPECT_EQ(CStringUtil::stringEqual(c.s, c.other, c.ignoreCase), c.equal);
  }
}

TEST(HostStringEditTest, ReplaceSplitTrimLower) {
  std::string s = "aaa";
  EXPECT_EQ(CStringUtil::stringReplace(s, "a", "aa"), 3);  // replacement text is not rescanned
  EXPECT_EQ(s, "aaaaaa");
  s = "x";
  EXPECT_EQ(CStringUtil::stringReplace(s, "", "y"), 0);
  EXPECT_EQ(s, "x");

  EXPECT_EQ(CStringUtil::stringSplit("a,,b,", ",", false),
            (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(CStringUtil::stringSplit("a,,b,", ",", true), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(CStringUtil::stringSplit("a::b", "::", false), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(CStringUtil::stringSplit("", ",", true).empty());

  EXPECT_EQ(CStringUtil::stringTrimmed(" \t\r\n v 1 \n"), "v 1");
  EXPECT_EQ(CStringUtil::stringTrimmed(" \t "), "");

  std::string lower = "SelfGuard.EXE";
  EXPECT_TRUE(CStringUtil::stringToLower(lower));
  EXPECT_EQ(lower, "selfguard.exe");
  std::string empty;
  EXPECT_FALSE(CStringUtil::stringToLower(empty));
}

TEST(HostCodePageTest, WideToWindows1252) {
  // é (U+00E9) and € (U+20AC, 0x80 in 1252) exist in the code page; 中 does not.
  const qvt::WString wide = u"caf\u00e9 \u20ac \u4e2d";
  EXPECT_EQ(CStringUtil::ws2s(wide), "caf\xe9 \x80 ?");
  EXPECT_EQ(CStringUtil::ws2s(qvt::WString()), "");
}

TEST(HostCodePageTest, Windows1252ToUtf8) {
  EXPECT_EQ(CStringUtil::s2s_utf8("caf\xe9 \x80 \x9f"),
            "caf\xc3\xa9 \xe2\x82\xac \xc5\xb8");  // é, €, Ÿ
  EXPECT_EQ(CStringUtil::s2s_utf8("plain"), "plain");
  EXPECT_EQ(CStringUtil::s2s_utf8(""), "");
}

}  // namespace
