// FindFirstFileA, FindNextFileA and FindClose on the test's own folder: what a pattern matches,
// what each entry says, and the errors for nothing found, the end and missing folders.
#include <algorithm>
#include <set>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

class ConformanceFindFile : public ConformanceTest {
 protected:
  void MakeFile(const std::string& name) {
    HANDLE h = CreateFileA(PathOf(name).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << name;
    CloseHandle(h);
  }

  // The names a search finds, in the order found; the entries in *entries when given.
  std::vector<std::string> Find(const std::string& pattern, std::vector<WIN32_FIND_DATAA>* entries = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    SetLastError(kUntouched);
    HANDLE h = FindFirstFileA(PathOf(pattern).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND) << pattern;
      return names;
    }
    do {
      names.push_back(data.cFileName);
      if (entries) entries->push_back(data);
      SetLastError(kUntouched);
    } while (FindNextFileA(h, &data) && names.size() < 100);
    EXPECT_LAST_ERROR(ERROR_NO_MORE_FILES) << pattern;
    // The end stays the end.
    SetLastError(kUntouched);
    EXPECT_FALSE(FindNextFileA(h, &data));
    EXPECT_LAST_ERROR(ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  }

  void MakeSample() {
    MakeFile("a.dmp");
    MakeFile("B.DMP");
    MakeFile("c.txt");
    MakeFile("d.dmp.txt");
    MakeFile("noext");
    MakeFolder("e.dmp");
  }
};

std::set<std::string> AsSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

TEST_F(ConformanceFindFile, Layout) {
  EXPECT_EQ(44u, offsetof(WIN32_FIND_DATAA, cFileName));
  EXPECT_EQ(44u + MAX_PATH, offsetof(WIN32_FIND_DATAA, cAlternateFileName));
  EXPECT_EQ(320u, sizeof(WIN32_FIND_DATAA));
  EXPECT_EQ(8u, sizeof(FILETIME));
}

TEST_F(ConformanceFindFile, EmptyFolderHoldsDotAndDotDot) {
  const std::vector<std::string> names = Find("*");
  EXPECT_EQ((std::vector<std::string>{".", ".."}), names);
}

TEST_F(ConformanceFindFile, PatternsMatchWithoutRegardToCase) {
  MakeSample();
  struct Case {
    const char* pattern;
    std::set<std::string> names;
  } cases[] = {
      {"*.dmp", {"a.dmp", "B.DMP", "e.dmp"}},
      {"*.DMP", {"a.dmp", "B.DMP", "e.dmp"}},
      {"?.dmp", {"a.dmp", "B.DMP", "e.dmp"}},
      {"a.dmp", {"a.dmp"}},
      {"A.DMP", {"a.dmp"}},
      {"*.txt", {"c.txt", "d.dmp.txt"}},
      {"*.*", {".", "..", "a.dmp", "B.DMP", "c.txt", "d.dmp.txt", "noext", "e.dmp"}},
      {"*", {".", "..", "a.dmp", "B.DMP", "c.txt", "d.dmp.txt", "noext", "e.dmp"}},
      {"d*", {"d.dmp.txt"}},
      {"no?xt", {"noext"}},
      {"*.", {".", "..", "a.dmp", "B.DMP", "c.txt", "d.dmp.txt", "noext", "e.dmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.names, AsSet(Find(c.pattern)));
  }
}

// "?" matches one character, or none in front of a dot or at the end.
TEST_F(ConformanceFindFile, QuestionMarksBeforeADot) {
  WINE_DIFFERS("'?' matches exactly one character");
  MakeSample();
  EXPECT_EQ((std::set<std::string>{"a.dmp", "B.DMP", "e.dmp"}), AsSet(Find("???.dmp")));
  EXPECT_EQ((std::set<std::string>{"noext"}), AsSet(Find("noext??")));
}

TEST_F(ConformanceFindFile, NothingMatches) {
  MakeSample();
  for (const char* pattern : {"*.none", "z*", "a.dmpx"}) {
    SCOPED_TRACE(pattern);
    WIN32_FIND_DATAA data;
    SetLastError(kUntouched);
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA(PathOf(pattern).c_str(), &data));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(ConformanceFindFile, EntriesDescribeFilesAndFolders) {
  MakeSample();
  std::vector<WIN32_FIND_DATAA> entries;
  Find("*.dmp", &entries);
  ASSERT_EQ(3u, entries.size());
  for (const WIN32_FIND_DATAA& e : entries) {
    const std::string name = e.cFileName;
    SCOPED_TRACE(name);
    const ULONGLONG written = (ULONGLONG(e.ftLastWriteTime.dwHighDateTime) << 32) | e.ftLastWriteTime.dwLowDateTime;
    const ULONGLONG created = (ULONGLONG(e.ftCreationTime.dwHighDateTime) << 32) | e.ftCreationTime.dwLowDateTime;
    // After 2020-01-01 (132223104000000000 in 100 ns since 1601), and not before its creation.
    EXPECT_GT(written, 132223104000000000ull);
    EXPECT_GE(written, created);
    if (name == "e.dmp") {
      EXPECT_TRUE(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    } else {
      EXPECT_FALSE(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
      EXPECT_TRUE(e.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE);
      EXPECT_EQ(0u, e.nFileSizeHigh);
      EXPECT_EQ(0u, e.nFileSizeLow);
    }
  }
}

struct PathCase {
  const char* label;
  const char* path;  // inside the test folder, which holds "dir\\" and "file.txt"
  DWORD error;
  const char* wineDiffers = nullptr;
};

class ConformanceFindFilePaths : public ConformanceFindFile, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ConformanceFindFilePaths, FailWithTheirLastError) {
  const PathCase& c = GetParam();
  if (c.wineDiffers) WINE_DIFFERS(c.wineDiffers);
  MakeFolder("dir");
  MakeFile("file.txt");
  WIN32_FIND_DATAA data;
  SetLastError(kUntouched);
  HANDLE h = FindFirstFileA(PathOf(c.path).c_str(), &data);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  EXPECT_LAST_ERROR(c.error);
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConformanceFindFilePaths,
    ::testing::Values(PathCase{"MissingFolder", "missing\\*.dmp", ERROR_PATH_NOT_FOUND},
                      PathCase{"MissingFolderExactName", "missing\\x.dmp", ERROR_PATH_NOT_FOUND},
                      PathCase{"FolderWithSeparator", "dir\\", ERROR_FILE_NOT_FOUND},
                      PathCase{"MissingFolderWithSeparator", "missing\\", ERROR_PATH_NOT_FOUND,
                               "Windows reports a missing folder named with a final separator as "
                               "ERROR_PATH_NOT_FOUND, while Wine reports ERROR_FILE_NOT_FOUND, as for a missing file"},
                      PathCase{"NothingInFolder", "dir\\*.dmp", ERROR_FILE_NOT_FOUND},
                      PathCase{"FileAsFolder", "file.txt\\*", ERROR_DIRECTORY,
                               "Windows refuses a search inside a file with ERROR_DIRECTORY (the name is not a "
                               "folder), while Wine refuses it with ERROR_INVALID_NAME"},
                      PathCase{"WildcardInFolder", "di*\\*", ERROR_INVALID_NAME}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceFindFile, BadHandles) {
  WIN32_FIND_DATAA data;
  SetLastError(kUntouched);
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
  SetLastError(kUntouched);
  EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace conformance
