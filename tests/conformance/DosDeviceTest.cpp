// QueryDosDeviceA/W: a drive's target as a multi-string, the count it returns, a buffer that
// is too small, an unknown name, and the list of every name.
#include <string>
#include <vector>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

using ConformanceDosDevices = ConformanceTest;

typedef std::basic_string<WCHAR> WideText;

constexpr WCHAR kWideCanary = 0xCCCC;

// The strings of a multi-string of `count` characters (both final NULs included); empty when
// it is not one.
template <class Char>
std::vector<std::basic_string<Char>> SplitMulti(const Char* text, DWORD count) {
  std::vector<std::basic_string<Char>> items;
  if (count < 2 || text[count - 1] != 0 || text[count - 2] != 0) return items;
  std::basic_string<Char> current;
  for (DWORD i = 0; i + 1 < count; ++i) {
    if (text[i]) {
      current += text[i];
    } else {
      items.push_back(current);
      current.clear();
    }
  }
  return items;
}

TEST_F(ConformanceDosDevices, DriveTargetIsOneStringAndTwoNuls) {
  std::vector<WCHAR> buffer(MAX_PATH + 16, kWideCanary);
  SetLastError(kUntouched);
  const DWORD count = QueryDosDeviceW(SG_WIDE("C:"), buffer.data(), MAX_PATH);
  ASSERT_GT(count, 2u) << GetLastError();
  const auto items = SplitMulti(buffer.data(), count);
  ASSERT_EQ(1u, items.size()) << "one target, then a NUL, then the final NUL";
  EXPECT_EQ(WideText(SG_WIDE("\\Device\\")), items[0].substr(0, 8));
  EXPECT_EQ(items[0].size() + 2, count);
  for (size_t i = count; i < buffer.size(); ++i) ASSERT_EQ(kWideCanary, buffer[i]) << "written past the count at " << i;

  // The A form gives the same text, and names compare without regard to case.
  CanaryBuffer narrow(MAX_PATH);
  SetLastError(kUntouched);
  const DWORD narrowCount = QueryDosDeviceA("c:", reinterpret_cast<LPSTR>(narrow.data()), narrow.size());
  ASSERT_EQ(count, narrowCount);
  for (DWORD i = 0; i < count; ++i) EXPECT_EQ(buffer[i], static_cast<WCHAR>(narrow[i])) << "at " << i;
  EXPECT_TRUE(narrow.UntouchedFrom(count));
}

TEST_F(ConformanceDosDevices, BufferThatIsTooSmallFails) {
  std::vector<WCHAR> buffer(MAX_PATH, kWideCanary);
  const DWORD count = QueryDosDeviceW(SG_WIDE("C:"), buffer.data(), MAX_PATH);
  ASSERT_GT(count, 2u);
  for (DWORD size : {count - 1, DWORD{1}}) {
    SCOPED_TRACE(size);
    SetLastError(kUntouched);
    EXPECT_EQ(0u, QueryDosDeviceW(SG_WIDE("C:"), buffer.data(), size));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
  }
  SetLastError(kUntouched);
  EXPECT_EQ(0u, QueryDosDeviceA("C:", NULL, 0));
  EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(ConformanceDosDevices, UnknownNameIsNotFound) {
  CanaryBuffer buffer(MAX_PATH);
  SetLastError(kUntouched);
  EXPECT_EQ(0u, QueryDosDeviceA("SgConfNoSuchDevice", reinterpret_cast<LPSTR>(buffer.data()), buffer.size()));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
  std::vector<WCHAR> wide(MAX_PATH, kWideCanary);
  SetLastError(kUntouched);
  EXPECT_EQ(0u, QueryDosDeviceW(SG_WIDE("SgConfNoSuchDevice"), wide.data(), MAX_PATH));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

TEST_F(ConformanceDosDevices, NoNameListsEveryName) {
  // A real machine has a few hundred names.
  std::vector<WCHAR> buffer(1 << 16, kWideCanary);
  SetLastError(kUntouched);
  const DWORD count = QueryDosDeviceW(NULL, buffer.data(), static_cast<DWORD>(buffer.size()));
  ASSERT_GT(count, 2u) << GetLastError();
  const auto names = SplitMulti(buffer.data(), count);
  ASSERT_FALSE(names.empty()) << "a multi-string";
  bool drive = false;
  for (const WideText& name : names) {
    EXPECT_FALSE(name.empty());
    drive = drive || name == WideText(SG_WIDE("C:"));
  }
  EXPECT_TRUE(drive) << "C: is among them";
  EXPECT_EQ(kWideCanary, buffer[count]);

  SetLastError(kUntouched);
  EXPECT_EQ(0u, QueryDosDeviceW(NULL, buffer.data(), 2));
  EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace conformance
