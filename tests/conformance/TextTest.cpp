// MultiByteToWideChar and WideCharToMultiByte with Windows-1252 and UTF-8. Code page 1252 is
// named explicitly, so the tests do not depend on the ANSI code page of the machine running them.
#include <algorithm>
#include <functional>
#include <iterator>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

constexpr UINT k1252 = 1252;
constexpr WCHAR kWideCanary = 0xCCCC;

// Wide text of the platform's WCHAR (char16_t here, wchar_t on Windows).
using WString = std::basic_string<WCHAR>;

WString ToWide(UINT codePage, DWORD flags, const std::string& bytes) {
  const int n = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), NULL, 0);
  WString out(static_cast<size_t>(n > 0 ? n : 0), WCHAR(0));
  if (n > 0) MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), &out[0], n);
  return out;
}

struct ByteCase {
  unsigned char byte;
  WCHAR unit;
};

// Every byte has a character; the five 1252 leaves undefined come out as the C1 controls of the
// same value.
TEST(ConformanceText, Windows1252ToUtf16) {
  const ByteCase cases[] = {{0x41, 0x0041},     {0x7F, 0x007F},   {0x80, 0x20AC}, {0x81, 0x0081}, {0x82, 0x201A},
                            {0x8A, 0x0160},   {0x8D, 0x008D},   {0x8E, 0x017D}, {0x8F, 0x008F}, {0x90, 0x0090},
                            {0x91, 0x2018},   {0x99, 0x2122},   {0x9D, 0x009D}, {0x9F, 0x0178}, {0xA0, 0x00A0},
                            {0xE9, 0x00E9},   {0xFF, 0x00FF}};
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    const std::string in(1, static_cast<char>(c.byte));
    EXPECT_EQ(WString(1, c.unit), ToWide(k1252, 0, in));
    // With MB_ERR_INVALID_CHARS too: 1252 has no invalid byte.
    EXPECT_EQ(WString(1, c.unit), ToWide(k1252, MB_ERR_INVALID_CHARS, in));
  }
}

TEST(ConformanceText, SizesAndNulTermination) {
  SetLastError(kUntouched);
  EXPECT_EQ(4, MultiByteToWideChar(k1252, 0, "abc", -1, NULL, 0)) << "-1 counts the NUL";
  EXPECT_EQ(3, MultiByteToWideChar(k1252, 0, "abc", 3, NULL, 0));
  EXPECT_EQ(4, MultiByteToWideChar(k1252, 0, "abc", -7, NULL, 0)) << "any negative length means NUL-terminated";
  EXPECT_EQ(5, MultiByteToWideChar(k1252, 0, "a\0bc", 5, NULL, 0)) << "an explicit length passes NULs";
  EXPECT_LAST_ERROR(kUntouched) << "success leaves the last error alone";

  WCHAR out[8];
  std::fill(std::begin(out), std::end(out), kWideCanary);
  ASSERT_EQ(4, MultiByteToWideChar(k1252, 0, "abc", -1, out, 4));
  EXPECT_EQ(WString(SG_WIDE("abc"), 4), WString(out, 4));
  EXPECT_EQ(kWideCanary, out[4]);

  std::fill(std::begin(out), std::end(out), kWideCanary);
  ASSERT_EQ(3, MultiByteToWideChar(k1252, 0, "abc", 3, out, 8));
  EXPECT_EQ(kWideCanary, out[3]) << "no NUL is added to an explicit length";
}

TEST(ConformanceText, TooSmallBuffer) {
  WCHAR out[8];
  std::fill(std::begin(out), std::end(out), kWideCanary);
  SetLastError(kUntouched);
  EXPECT_EQ(0, MultiByteToWideChar(k1252, 0, "abcdef", -1, out, 3));
  EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(kWideCanary, out[i]) << "written past the stated size at " << i;

  char narrow[8];
  std::fill(std::begin(narrow), std::end(narrow), static_cast<char>(kCanary));
  SetLastError(kUntouched);
  EXPECT_EQ(0, WideCharToMultiByte(k1252, 0, SG_WIDE("abcdef"), -1, narrow, 3, NULL, NULL));
  EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(static_cast<char>(kCanary), narrow[i]) << "at " << i;
}

TEST(ConformanceText, InvalidArguments) {
  WCHAR out[4];
  char narrow[4];
  struct Case {
    const char* label;
    std::function<int()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"NullSource", [&] { return MultiByteToWideChar(k1252, 0, NULL, 3, out, 4); }, ERROR_INVALID_PARAMETER},
      {"ZeroLength", [&] { return MultiByteToWideChar(k1252, 0, "abc", 0, out, 4); }, ERROR_INVALID_PARAMETER},
      {"NegativeOutputSize", [&] { return MultiByteToWideChar(k1252, 0, "abc", 3, out, -1); }, ERROR_INVALID_PARAMETER},
      {"NullOutputWithASize", [&] { return MultiByteToWideChar(k1252, 0, "abc", 3, NULL, 4); }, ERROR_INVALID_PARAMETER},
      {"UnknownCodePage", [&] { return MultiByteToWideChar(12345, 0, "abc", 3, out, 4); }, ERROR_INVALID_PARAMETER},
      {"WideNullSource", [&] { return WideCharToMultiByte(k1252, 0, NULL, 3, narrow, 4, NULL, NULL); },
       ERROR_INVALID_PARAMETER},
      {"WideZeroLength", [&] { return WideCharToMultiByte(k1252, 0, SG_WIDE("abc"), 0, narrow, 4, NULL, NULL); },
       ERROR_INVALID_PARAMETER},
      {"WideNegativeOutputSize", [&] { return WideCharToMultiByte(k1252, 0, SG_WIDE("abc"), 3, narrow, -1, NULL, NULL); },
       ERROR_INVALID_PARAMETER},
      {"WideNullOutputWithASize", [&] { return WideCharToMultiByte(k1252, 0, SG_WIDE("abc"), 3, NULL, 4, NULL, NULL); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(kUntouched);
    EXPECT_EQ(0, c.call());
    EXPECT_LAST_ERROR(c.error);
  }
}

TEST(ConformanceText, Utf8TakesNoDefaultCharacter) {
  WINE_DIFFERS(
      "Windows refuses a default character or a used-default flag for CP_UTF8 with ERROR_INVALID_PARAMETER, "
      "while Wine ignores both and converts the text");
  char narrow[4];
  BOOL used = FALSE;
  SetLastError(kUntouched);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, SG_WIDE("abc"), 3, narrow, 4, "#", NULL));
  EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
  SetLastError(kUntouched);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, SG_WIDE("abc"), 3, narrow, 4, NULL, &used));
  EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
}

TEST(ConformanceText, Utf8ToUtf16) {
  EXPECT_EQ(SG_WIDE("\u00e9"), ToWide(CP_UTF8, 0, "\xC3\xA9"));
  EXPECT_EQ(SG_WIDE("\u20ac"), ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, "\xE2\x82\xAC"));
  EXPECT_EQ(WString(SG_WIDE("\xD83D\xDE00")), ToWide(CP_UTF8, 0, "\xF0\x9F\x98\x80")) << "a surrogate pair";
  // Without MB_ERR_INVALID_CHARS a byte that starts nothing becomes U+FFFD.
  EXPECT_EQ(SG_WIDE("a\uFFFDb"), ToWide(CP_UTF8, 0, "a\xFF" "b"));
}

TEST(ConformanceText, InvalidUtf8WithErrInvalidChars) {
  for (const char* bad : {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    WCHAR out[8];
    SetLastError(kUntouched);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, out, 8));
    EXPECT_LAST_ERROR(ERROR_NO_UNICODE_TRANSLATION);
    SetLastError(kUntouched);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, NULL, 0)) << "size query too";
    EXPECT_LAST_ERROR(ERROR_NO_UNICODE_TRANSLATION);
  }
}

TEST(ConformanceText, Utf16To1252UsesTheDefaultCharacter) {
  char out[8];
  BOOL used = TRUE;
  ASSERT_EQ(4, WideCharToMultiByte(k1252, 0, SG_WIDE("\u20ac\u00e9\u0178"), -1, out, sizeof(out), NULL, &used));
  EXPECT_EQ(std::string("\x80\xE9\x9F", 4), std::string(out, 4));
  EXPECT_FALSE(used);

  // U+0440 (Cyrillic) has no 1252 byte.
  SetLastError(kUntouched);
  ASSERT_EQ(5, WideCharToMultiByte(k1252, 0, SG_WIDE("Th\u0440i"), -1, out, sizeof(out), NULL, &used));
  EXPECT_STREQ("Th?i", out);
  EXPECT_TRUE(used);
  EXPECT_LAST_ERROR(kUntouched);

  used = FALSE;
  ASSERT_EQ(2, WideCharToMultiByte(k1252, 0, SG_WIDE("\u0440"), -1, out, sizeof(out), "#", &used));
  EXPECT_STREQ("#", out);
  EXPECT_TRUE(used);

  used = FALSE;
  EXPECT_EQ(3, WideCharToMultiByte(k1252, 0, SG_WIDE("\u0440x"), -1, NULL, 0, NULL, &used)) << "size query";
  EXPECT_TRUE(used) << "reported by a size query too";
}

TEST(ConformanceText, Utf16ToUtf8) {
  char out[16];
  ASSERT_EQ(10, WideCharToMultiByte(CP_UTF8, 0, SG_WIDE("\u00e9\u20ac\xD83D\xDE00"), -1, out, sizeof(out), NULL, NULL));
  EXPECT_EQ(std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10), std::string(out, 10));
  EXPECT_EQ(9, WideCharToMultiByte(CP_UTF8, 0, SG_WIDE("\u00e9\u20ac\xD83D\xDE00"), 4, NULL, 0, NULL, NULL));
}

// Texts longer than a few units, with one other character at every place among ASCII: what
// comes before, at and after it converts as each character alone does, in both directions; and
// a buffer too small by one is filled to its size and no further, the default character
// reported when the unit that needs it came before the end of the buffer.
TEST(ConformanceText, OneCharacterAnywhereInALongText) {
  struct Other {
    const char* label;
    WString units;
    const char* in1252;  // NULL: not checked in 1252 (a surrogate pair); "" for no 1252 byte
    std::string inUtf8;
  };
  const Other others[] = {
      {"e-acute", WString(1, WCHAR(0x00E9)), "\xE9", "\xC3\xA9"},
      {"euro", WString(1, WCHAR(0x20AC)), "\x80", "\xE2\x82\xAC"},
      {"cyrillic", WString(1, WCHAR(0x0440)), "", "\xD1\x80"},
      {"pair", WString(SG_WIDE("\xD83D\xDE00")), NULL, "\xF0\x9F\x98\x80"},
  };
  const std::string ascii = "abcdefghijklmnopqrstu";  // more than two blocks of eight
  for (const Other& o : others) {
    for (size_t at = 0; at <= ascii.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << o.label << " at " << at);
      const std::string head = ascii.substr(0, at);
      const std::string tail = ascii.substr(at);
      WString wide(head.begin(), head.end());
      wide += o.units;
      wide.append(tail.begin(), tail.end());
      const int units = static_cast<int>(wide.size());
      char narrow[64];
      WCHAR out[64];

      const std::string utf8 = head + o.inUtf8 + tail;
      ASSERT_EQ(static_cast<int>(utf8.size()),
                WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, narrow, sizeof(narrow), NULL, NULL));
      EXPECT_EQ(utf8, std::string(narrow, utf8.size()));
      EXPECT_EQ(wide, ToWide(CP_UTF8, 0, utf8));
      std::fill(std::begin(narrow), std::end(narrow), static_cast<char>(kCanary));
      SetLastError(kUntouched);
      const int utf8Short = static_cast<int>(utf8.size()) - 1;
      EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, narrow, utf8Short, NULL, NULL));
      EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(static_cast<char>(kCanary), narrow[utf8Short]);
      // A surrogate pair that comes last and finds room for one unit only: Wine 8.0 fills the
      // buffer and answers its size, Windows fails the call, as for any other text that does
      // not fit.
      const bool pairCutShort = o.units.size() == 2 && at == ascii.size();
      if (!(pairCutShort && UnderWine())) {
        std::fill(std::begin(out), std::end(out), kWideCanary);
        SetLastError(kUntouched);
        EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out, units - 1));
        EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(kWideCanary, out[units - 1]);
      }

      if (o.in1252 == NULL) continue;
      const bool none = o.in1252[0] == 0;
      const std::string ansi = head + (none ? "?" : o.in1252) + tail;
      BOOL used = !none;
      ASSERT_EQ(units, WideCharToMultiByte(k1252, 0, wide.data(), units, narrow, sizeof(narrow), NULL, &used));
      EXPECT_EQ(ansi, std::string(narrow, ansi.size()));
      EXPECT_EQ(none, used != FALSE);
      if (!none) {
        EXPECT_EQ(wide, ToWide(k1252, 0, ansi));
      }
      std::fill(std::begin(narrow), std::end(narrow), static_cast<char>(kCanary));
      used = !none;
      SetLastError(kUntouched);
      EXPECT_EQ(0, WideCharToMultiByte(k1252, 0, wide.data(), units, narrow, units - 1, NULL, &used));
      EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
      // Whether the default character is reported for a unit past the buffer is not pinned:
      // Wine leaves the flag as it was.
      if (at < ascii.size()) {
        EXPECT_EQ(none, used != FALSE);
      }
      EXPECT_EQ(ansi.substr(0, ansi.size() - 1), std::string(narrow, ansi.size() - 1));
      EXPECT_EQ(static_cast<char>(kCanary), narrow[units - 1]);
    }
  }
}

}  // namespace
}  // namespace conformance
