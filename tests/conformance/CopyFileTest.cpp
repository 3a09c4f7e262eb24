// CopyFileA and SetFileTime: what a copy takes from its source (the bytes and the last write
// time), what it does to an existing target, the errors for missing names and handles in the
// way, and the access SetFileTime needs.
#include <cstring>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

using ConformanceCopyFile = ConformanceTest;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 2020-01-01 12:00:00 UTC in 100 ns since 1601: a time no file written during the test has.
constexpr ULONGLONG kLongAgo = 132223536000000000ull;

FILETIME AsFileTime(ULONGLONG ticks) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

ULONGLONG Ticks(const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Writes `text` as the whole file, and when `written` is given sets its last write time.
void WriteText(const char* file, int line, const std::string& path, const std::string& text,
               const ULONGLONG* written = nullptr) {
  ::testing::ScopedTrace trace(file, line, path);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, NULL));
  if (written != nullptr) {
    const FILETIME t = AsFileTime(*written);
    EXPECT_TRUE(SetFileTime(h, NULL, NULL, &t)) << GetLastError();
  }
  EXPECT_TRUE(CloseHandle(h));
}
#define WRITE_TEXT(...) WriteText(__FILE__, __LINE__, __VA_ARGS__)

// The whole file, or "<none>" when it cannot be opened.
std::string ReadText(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return "<none>";
  std::string text;
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &n, NULL) && n > 0) text.append(buffer, n);
  CloseHandle(h);
  return text;
}

// The last write time FindFirstFileA reports; 0 when the file is not found.
ULONGLONG LastWrite(const std::string& path) {
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(path.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return Ticks(data.ftLastWriteTime);
}

TEST_F(ConformanceCopyFile, TheCopyKeepsTheSourcesBytesAndLastWriteTime) {
  const std::string source = PathOf("source.bin");
  const std::string copy = PathOf("copy.bin");
  const std::string bytes("one\0two\r\n", 9);
  WRITE_TEXT(source, bytes, &kLongAgo);
  ASSERT_EQ(kLongAgo, LastWrite(source)) << "SetFileTime";

  SetLastError(kUntouched);
  ASSERT_TRUE(CopyFileA(source.c_str(), copy.c_str(), TRUE)) << GetLastError();
  EXPECT_EQ(bytes, ReadText(copy));
  EXPECT_EQ(kLongAgo, LastWrite(copy)) << "the source's last write time, not the time of the copy";
  EXPECT_EQ(kLongAgo, LastWrite(source)) << "the source is only read";

  // Over an existing file the same: the target's own bytes and time are gone.
  WRITE_TEXT(copy, "an older and longer text");
  ASSERT_NE(kLongAgo, LastWrite(copy));
  ASSERT_TRUE(CopyFileA(source.c_str(), copy.c_str(), FALSE)) << GetLastError();
  EXPECT_EQ(bytes, ReadText(copy));
  EXPECT_EQ(kLongAgo, LastWrite(copy));
}

TEST_F(ConformanceCopyFile, FailuresLeaveTheTargetAsItWas) {
  const std::string source = PathOf("source.txt");
  const std::string target = PathOf("target.txt");
  WRITE_TEXT(source, "new");
  WRITE_TEXT(target, "old");
  MakeFolder("folder");
  struct Case {
    const char* label;
    std::string from;
    std::string to;
    BOOL failIfExists;
    DWORD error;
  };
  const Case cases[] = {
      {"the target exists and must not", source, target, TRUE, ERROR_FILE_EXISTS},
      {"no source", PathOf("missing.txt"), target, FALSE, ERROR_FILE_NOT_FOUND},
      {"no folder for the source", PathOf("none\\source.txt"), target, FALSE, ERROR_PATH_NOT_FOUND},
      {"no folder for the target", source, PathOf("none\\target.txt"), FALSE, ERROR_PATH_NOT_FOUND},
      {"the source is a folder", PathOf("folder"), target, FALSE, ERROR_ACCESS_DENIED},
      {"the target is a folder", source, PathOf("folder"), FALSE, ERROR_ACCESS_DENIED},
      {"onto itself", source, PathOf("SOURCE.TXT"), FALSE, ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(kUntouched);
    EXPECT_FALSE(CopyFileA(c.from.c_str(), c.to.c_str(), c.failIfExists));
    EXPECT_LAST_ERROR(c.error);
    EXPECT_EQ("old", ReadText(target));
    EXPECT_EQ("new", ReadText(source));
  }

  // A handle on the target that shares no writing keeps the copy out, as it keeps out an open
  // for writing; once it is closed the copy goes through.
  HANDLE held = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  SetLastError(kUntouched);
  EXPECT_FALSE(CopyFileA(source.c_str(), target.c_str(), FALSE));
  EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(CloseHandle(held));
  EXPECT_EQ("old", ReadText(target));
  EXPECT_TRUE(CopyFileA(source.c_str(), target.c_str(), FALSE)) << GetLastError();
  EXPECT_EQ("new", ReadText(target));
}

TEST_F(ConformanceCopyFile, SetFileTimeSetsWhatItIsGiven) {
  const std::string path = PathOf("file.txt");
  WRITE_TEXT(path, "x");
  const ULONGLONG before = LastWrite(path);
  const FILETIME t = AsFileTime(kLongAgo);
  HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  EXPECT_TRUE(SetFileTime(writer, NULL, NULL, NULL)) << "times not given stay as they are";
  EXPECT_EQ(before, LastWrite(path));
  EXPECT_TRUE(SetFileTime(writer, NULL, NULL, &t)) << GetLastError();
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_EQ(kLongAgo, LastWrite(path));

  SetLastError(kUntouched);
  EXPECT_FALSE(SetFileTime(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4321)), NULL, NULL, &t));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

TEST_F(ConformanceCopyFile, SetFileTimeNeedsTheRightToWriteAttributes) {
  WINE_DIFFERS("Windows refuses SetFileTime on a handle without FILE_WRITE_ATTRIBUTES (ERROR_ACCESS_DENIED); "
               "Wine sets the times through a handle opened for reading only");
  const std::string path = PathOf("file.txt");
  WRITE_TEXT(path, "x");
  const ULONGLONG before = LastWrite(path);
  const FILETIME t = AsFileTime(kLongAgo);
  HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  SetLastError(kUntouched);
  EXPECT_FALSE(SetFileTime(reader, NULL, NULL, &t));
  EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_EQ(before, LastWrite(path));
}

}  // namespace
}  // namespace conformance
