// CreateFileA: creation dispositions with their results and last errors, path errors, share
// modes between open handles, and CloseHandle.
#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

using ConformanceFiles = ConformanceTest;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(path.c_str(), access, share, NULL, disposition, flags, NULL);
}

// Creates an empty file that no handle holds open.
void MakeFile(const char* file, int line, const std::string& path) {
  ::testing::ScopedTrace trace(file, line, path);
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ASSERT_TRUE(CloseHandle(h));
}
#define MAKE_FILE(path) MakeFile(__FILE__, __LINE__, path)

struct DispositionCase {
  const char* label;
  DWORD disposition;
  bool fileExists;
  bool succeeds;
  DWORD lastError;  // after success too
};

class ConformanceDispositions : public ConformanceTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(ConformanceDispositions, ResultAndLastError) {
  const DispositionCase& c = GetParam();
  const std::string path = PathOf("file.txt");
  if (c.fileExists) MAKE_FILE(path);

  SetLastError(kUntouched);
  HANDLE h = Open(path, kReadWrite, 0, c.disposition);
  EXPECT_LAST_ERROR(c.lastError);
  if (!c.succeeds) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  } else {
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_NE(nullptr, h);
    EXPECT_TRUE(CloseHandle(h));
  }
  // The file is there afterwards exactly when it was before or the call created it.
  HANDLE probe = Open(path, 0, kShareAll, OPEN_EXISTING);
  EXPECT_EQ(c.fileExists || c.succeeds, probe != INVALID_HANDLE_VALUE);
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
}

INSTANTIATE_TEST_SUITE_P(
    AllFive, ConformanceDispositions,
    ::testing::Values(DispositionCase{"CreateNewAbsent", CREATE_NEW, false, true, 0},
                      DispositionCase{"CreateNewPresent", CREATE_NEW, true, false, ERROR_FILE_EXISTS},
                      DispositionCase{"CreateAlwaysAbsent", CREATE_ALWAYS, false, true, 0},
                      DispositionCase{"CreateAlwaysPresent", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
                      DispositionCase{"OpenExistingAbsent", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
                      DispositionCase{"OpenExistingPresent", OPEN_EXISTING, true, true, 0},
                      DispositionCase{"OpenAlwaysAbsent", OPEN_ALWAYS, false, true, 0},
                      DispositionCase{"OpenAlwaysPresent", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
                      DispositionCase{"TruncateExistingAbsent", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
                      DispositionCase{"TruncateExistingPresent", TRUNCATE_EXISTING, true, true, 0}),
    [](const ::testing::TestParamInfo<DispositionCase>& info) { return std::string(info.param.label); });

struct PathErrorCase {
  const char* label;
  const char* name;  // inside the test folder, which holds "dir\\" and "file.txt"; "" for none
  DWORD disposition;
  DWORD error;
  const char* wineDiffers = nullptr;  // what Wine does instead
};

class ConformancePathErrors : public ConformanceTest, public ::testing::WithParamInterface<PathErrorCase> {};

TEST_P(ConformancePathErrors, FailWithTheirLastError) {
  const PathErrorCase& c = GetParam();
  if (c.wineDiffers) WINE_DIFFERS(c.wineDiffers);
  MakeFolder("dir");
  MAKE_FILE(PathOf("file.txt"));
  const std::string path = *c.name ? PathOf(c.name) : std::string();
  SetLastError(kUntouched);
  HANDLE h = Open(path, GENERIC_READ, kShareAll, c.disposition);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  EXPECT_LAST_ERROR(c.error);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConformancePathErrors,
    ::testing::Values(PathErrorCase{"MissingFolder", "missing\\file.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
                      PathErrorCase{"CreateInMissingFolder", "missing\\file.txt", CREATE_NEW, ERROR_PATH_NOT_FOUND},
                      PathErrorCase{"ThroughAFile", "file.txt\\inner.txt", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
                      PathErrorCase{"FolderAsFile", "dir", OPEN_EXISTING, ERROR_ACCESS_DENIED},
                      PathErrorCase{"FolderAsFileOpenAlways", "dir", OPEN_ALWAYS, ERROR_ACCESS_DENIED},
                      PathErrorCase{"FolderWithSeparator", "dir\\", OPEN_EXISTING, ERROR_PATH_NOT_FOUND,
                                    "Windows refuses a file name ending in a separator with ERROR_PATH_NOT_FOUND, "
                                    "while Wine takes the name for the folder and refuses it as it refuses a folder opened as a file, "
                                    "with ERROR_ACCESS_DENIED"},
                      PathErrorCase{"Wildcard", "*.txt", OPEN_EXISTING, ERROR_INVALID_NAME},
                      PathErrorCase{"Empty", "", CREATE_NEW, ERROR_PATH_NOT_FOUND},
                      PathErrorCase{"DispositionZero", "file.txt", 0, ERROR_INVALID_PARAMETER},
                      PathErrorCase{"DispositionSix", "file.txt", 6, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<PathErrorCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceFiles, UnknownDeviceIsNotFound) {
  SetLastError(kUntouched);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("\\\\.\\SgConformanceNoSuchDevice", GENERIC_READ, kShareAll, OPEN_EXISTING));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

TEST_F(ConformanceFiles, NamesIgnoreCase) {
  MAKE_FILE(PathOf("Mixed.Txt"));
  SetLastError(kUntouched);
  HANDLE h = Open(PathOf("MIXED.TXT"), GENERIC_READ, kShareAll, OPEN_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS) << "the same file, not a second one";
  SetLastError(kUntouched);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(PathOf("mixed.txt"), GENERIC_READ, kShareAll, CREATE_NEW));
  EXPECT_LAST_ERROR(ERROR_FILE_EXISTS);
  CloseHandle(h);
}

struct ShareCase {
  const char* label;
  DWORD firstAccess, firstShare;
  DWORD secondAccess, secondShare;
  bool compatible;
};

class ConformanceShareModes : public ConformanceTest, public ::testing::WithParamInterface<ShareCase> {};

// The second open must be allowed by the first one's share mode, and must share what the first
// one does.
TEST_P(ConformanceShareModes, SecondOpen) {
  const ShareCase& c = GetParam();
  const std::string path = PathOf("shared.txt");
  MAKE_FILE(path);
  HANDLE first = Open(path, c.firstAccess, c.firstShare, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, first);
  SetLastError(kUntouched);
  HANDLE second = Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING);
  if (c.compatible) {
    EXPECT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_LAST_ERROR(0);
  } else {
    EXPECT_EQ(INVALID_HANDLE_VALUE, second);
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
  }
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  CloseHandle(first);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ConformanceShareModes,
    ::testing::Values(
        ShareCase{"ReadersSharingRead", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        ShareCase{"WriterAfterReaderNotSharingWrite", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
        ShareCase{"ReaderAfterWriterSharingRead", GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, kShareRW, true},
        ShareCase{"ReaderNotSharingTheFirstOnesWrite", GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
                  false},
        ShareCase{"ReaderAfterExclusiveReader", GENERIC_READ, 0, GENERIC_READ, kShareAll, false},
        ShareCase{"WriterNotSharingTheFirstOnesRead", GENERIC_READ, kShareAll, GENERIC_WRITE, FILE_SHARE_WRITE, false},
        ShareCase{"ReadWriteSharingBoth", kReadWrite, kShareRW, kReadWrite, kShareRW, true},
        ShareCase{"AttributesOnlyFirst", 0, 0, kReadWrite, 0, true},
        ShareCase{"AttributesOnlySecond", kReadWrite, 0, 0, 0, true},
        ShareCase{"DeleteAfterReaderNotSharingDelete", GENERIC_READ, kShareRW, DELETE, kShareAll, false},
        ShareCase{"DeleteAfterReaderSharingDelete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE,
                  kShareAll, true},
        ShareCase{"ReaderNotSharingTheFirstOnesDelete", DELETE, kShareAll, GENERIC_READ, kShareRW, false}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.label); });

// A lock file: held for writing while others may only read it.
TEST_F(ConformanceFiles, LockFileCanBeHeldOnlyOnce) {
  const std::string path = PathOf("app.lock");
  HANDLE first = Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, first);

  SetLastError(kUntouched);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS));
  EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);

  // Reading it while it is held is allowed when the reader shares writing.
  HANDLE reader = Open(path, GENERIC_READ, kShareRW, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, reader);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

  ASSERT_TRUE(CloseHandle(first));
  SetLastError(kUntouched);
  HANDLE second = Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
  EXPECT_NE(INVALID_HANDLE_VALUE, second);
  EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

TEST_F(ConformanceFiles, NewOpenMustSuitEveryExistingOpen) {
  const std::string path = PathOf("many.txt");
  MAKE_FILE(path);
  HANDLE narrow = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  HANDLE wide = Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, narrow);
  ASSERT_NE(INVALID_HANDLE_VALUE, wide);

  SetLastError(kUntouched);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING))
      << "one existing open that refuses writers is enough";
  EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);

  CloseHandle(narrow);
  HANDLE writer = Open(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, writer);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  CloseHandle(wide);
}

TEST_F(ConformanceFiles, OverwritingAFileCountsAsWritingIt) {
  WINE_DIFFERS("it overwrites a file whose open does not share writing");
  const std::string path = PathOf("held.txt");
  MAKE_FILE(path);
  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  for (DWORD disposition : {static_cast<DWORD>(CREATE_ALWAYS), static_cast<DWORD>(TRUNCATE_EXISTING)}) {
    SCOPED_TRACE(disposition);
    SetLastError(kUntouched);
    HANDLE h = Open(path, GENERIC_READ, kShareAll, disposition);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  CloseHandle(reader);
}

TEST_F(ConformanceFiles, CloseHandle) {
  HANDLE h = Open(PathOf("c.txt"), GENERIC_READ, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  SetLastError(kUntouched);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_LAST_ERROR(kUntouched) << "success leaves the last error alone";

  for (HANDLE bad : {static_cast<HANDLE>(NULL), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4321))}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
    SetLastError(kUntouched);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
  }
  // INVALID_HANDLE_VALUE is also the current process's pseudo handle: closing it is harmless.
  EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));

  // A closed handle no longer holds the file.
  HANDLE again = Open(PathOf("c.txt"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, again);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

TEST_F(ConformanceFiles, CloseHandleRefusesAHandleClosedBefore) {
  WINE_DIFFERS("its own threads take a freed handle value at once, so the second close may hit one of theirs");
  HANDLE h = Open(PathOf("c.txt"), GENERIC_READ, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ASSERT_TRUE(CloseHandle(h));
  SetLastError(kUntouched);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

TEST_F(ConformanceFiles, CloseHandleClosesRegistryKeysToo) {
  HKEY h = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), NULL, 0, KEY_READ, &h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));
}

}  // namespace
}  // namespace conformance
