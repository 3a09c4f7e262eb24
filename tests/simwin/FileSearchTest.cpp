// File search, PathFileExistsA, ExpandEnvironmentStringsA and the crash-dump control side over
// the machine's drive folders: what the host files give (times, sizes, attributes), the
// Win32 wildcard rules, case, the environment a 32-bit service sees, and what a crash leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimFileTimes.h"
#include "platform/simwin/SimSystem.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

uint64_t Ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

class SimwinFileSearch : public SimwinTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(0u, simwin::OpenHandleCount());
    SimwinTest::TearDown();
  }

  static std::vector<WIN32_FIND_DATAA> Find(const std::string& pattern, DWORD* error = nullptr) {
    std::vector<WIN32_FIND_DATAA> out;
    WIN32_FIND_DATAA data;
    SetLastError(0xdeadbeef);
    HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return out;
    }
    do out.push_back(data);
    while (FindNextFileA(h, &data));
    if (error) *error = GetLastError();
    FindClose(h);
    return out;
  }

  static std::vector<std::string> Names(const std::string& pattern) {
    std::vector<std::string> out;
    for (const WIN32_FIND_DATAA& d : Find(pattern)) out.push_back(d.cFileName);
    return out;
  }
};

TEST_F(SimwinFileSearch, EntriesComeFromTheHostFiles) {
  WriteHostFile("C/Windows/Minidump/a.dmp", "hello");
  WriteHostFile("C/Windows/Minidump/ro.dmp", "");
  ASSERT_EQ(0, chmod((Dir() + "/C/Windows/Minidump/ro.dmp").c_str(), 0444));
  ASSERT_EQ(0, truncate((Dir() + "/C/Windows/Minidump/a.dmp").c_str(), (5ll << 32) + 7));  // sparse, > 4 GiB
  ASSERT_TRUE(simwin::SetFileLastWriteTime("C:\\Windows\\Minidump\\a.dmp", 1796104800));
  EXPECT_EQ(1796104800, simwin::FileLastWriteTime("c:/windows/minidump/A.DMP"));
  std::filesystem::create_directories(Dir() + "/C/Windows/Minidump/sub.dmp");

  DWORD error = 0;
  const std::vector<WIN32_FIND_DATAA> found = Find("C:\\WINDOWS\\minidump\\*.DMP", &error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), error);
  ASSERT_EQ(3u, found.size());
  const WIN32_FIND_DATAA& a = found[0];
  EXPECT_STREQ("a.dmp", a.cFileName);
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), a.dwFileAttributes);
  EXPECT_EQ(5u, a.nFileSizeHigh);
  EXPECT_EQ(7u, a.nFileSizeLow);
  EXPECT_EQ(kUnixEpochAsFileTime + 1796104800ull * 10000000, Ticks(a.ftLastWriteTime));
  EXPECT_EQ(Ticks(a.ftLastWriteTime), Ticks(a.ftCreationTime));
  EXPECT_EQ(Ticks(a.ftLastWriteTime), Ticks(a.ftLastAccessTime));
  EXPECT_STREQ("", a.cAlternateFileName);
  EXPECT_STREQ("ro.dmp", found[1].cFileName);
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY), found[1].dwFileAttributes);
  EXPECT_STREQ("sub.dmp", found[2].cFileName);
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), found[2].dwFileAttributes);
  EXPECT_EQ(0u, found[2].nFileSizeLow);
}

TEST_F(SimwinFileSearch, OrderDotsAndTheDriveRoot) {
  for (const char* name : {"b.txt", "C.txt", "a.txt", "_x.txt"}) WriteHostFile(std::string("C/D/") + name, "");
  // NTFS order: by upper-cased name, so "_" (0x5F) comes after the letters.
  EXPECT_EQ((std::vector<std::string>{".", "..", "a.txt", "b.txt", "C.txt", "_x.txt"}), Names("C:\\D\\*"));
  const std::vector<std::string> root = Names("C:\\*");
  EXPECT_EQ((std::vector<std::string>{"D"}), root) << "a drive's root has no . and ..";
  EXPECT_EQ((std::vector<std::string>{"D"}), Names("C:/*")) << "forward slashes too";
}

// Win32 wildcards: "?" may match nothing at a dot or the end, "*" before a dot stops at the
// last one, ".*" also matches no extension, trailing dots and spaces go; no short names, so
// three letters match three.
TEST_F(SimwinFileSearch, Wildcards) {
  const char* files[] = {"a.dmp", "abc.dmp", "abcd.dmp", "x.dmpx", "x.y.dmp", "foo", "foo.bar", "dmp"};
  for (const char* name : files) WriteHostFile(std::string("C/W/") + name, "");
  struct Case {
    const char* pattern;
    std::set<std::string> names;
  } cases[] = {
      {"*.dmp", {"a.dmp", "abc.dmp", "abcd.dmp", "x.y.dmp"}},
      {"???.dmp", {"a.dmp", "abc.dmp"}},
      {"?.dmp", {"a.dmp"}},
      {"foo.*", {"foo", "foo.bar"}},
      {"*. ", {".", "..", "a.dmp", "abc.dmp", "abcd.dmp", "x.dmpx", "x.y.dmp", "foo", "foo.bar", "dmp"}},
      {"*dmp*", {"a.dmp", "abc.dmp", "abcd.dmp", "x.dmpx", "x.y.dmp", "dmp"}},
      {"ABC.DMP", {"abc.dmp"}},
      {"x.*.dmp", {"x.y.dmp"}},
      {"*.*", {".", "..", "a.dmp", "abc.dmp", "abcd.dmp", "x.dmpx", "x.y.dmp", "foo", "foo.bar", "dmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::vector<std::string> names = Names(std::string("C:\\W\\") + c.pattern);
    EXPECT_EQ(c.names, std::set<std::string>(names.begin(), names.end()));
  }
}

TEST_F(SimwinFileSearch, Errors) {
  WriteHostFile("C/W/file.txt", "");
  struct Case {
    const char* path;
    DWORD error;
  } cases[] = {
      {"C:\\W\\*.dmp", ERROR_FILE_NOT_FOUND},
      {"C:\\", ERROR_FILE_NOT_FOUND},
      {"C:\\W\\", ERROR_FILE_NOT_FOUND},
      {"C:\\Missing\\", ERROR_PATH_NOT_FOUND},
      {"C:\\Missing\\*", ERROR_PATH_NOT_FOUND},
      {"E:\\*", ERROR_PATH_NOT_FOUND},  // a drive the machine does not have
      {"C:\\W\\file.txt\\*", ERROR_DIRECTORY},
      {"C:\\W*\\*", ERROR_INVALID_NAME},
      {"C:\\W\\a|b", ERROR_INVALID_NAME},
      {"W\\*", ERROR_PATH_NOT_FOUND},  // relative: no current folder on this machine
      {"file.txt", ERROR_FILE_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\*", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DWORD error = 0;
    EXPECT_TRUE(Find(c.path, &error).empty());
    EXPECT_EQ(c.error, error);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA(NULL, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SimwinFileSearch, DotsInThePathAreApplied) {
  WriteHostFile("C/W/sub/x.dmp", "");
  EXPECT_EQ((std::vector<std::string>{"x.dmp"}), Names("C:\\W\\other\\..\\sub\\.\\*.dmp"));
  EXPECT_EQ((std::vector<std::string>{"sub"}), Names("C:\\W\\sub\\."));
}

TEST_F(SimwinFileSearch, FaultsAndHandles) {
  WriteHostFile("C/W/x.dmp", "");
  simwin::ClearCalls();
  simwin::AddFault({"FindFirstFileA", {{"path", "c:\\w\\*.dmp"}}, ERROR_ACCESS_DENIED, 1});
  DWORD error = 0;
  EXPECT_TRUE(Find("C:\\W\\*.dmp", &error).empty());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
  EXPECT_EQ(1u, Find("C:\\W\\*.dmp").size()) << "once only";
  const std::vector<simwin::CallRecord> calls = simwin::CallsOf("FindFirstFileA");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), calls[0].result);
  EXPECT_EQ(0u, calls[1].result);

  // A search handle is not an event-log handle, and FindClose closes nothing else.
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA("C:\\W\\*", &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, search);
  EXPECT_FALSE(CloseEventLog(search));
  HANDLE log = OpenEventLogA(NULL, "System");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(FindClose(log));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(FindNextFileA(log, &data));
  EXPECT_TRUE(CloseEventLog(log));
  EXPECT_TRUE(FindClose(search));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(FindClose(search));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(SimwinFileSearch, PathFileExists) {
  WriteHostFile("C/Windows/MEMORY.DMP", "x");
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {
      {"C:\\Windows\\MEMORY.DMP", true},
      {"c:\\windows\\memory.dmp", true},
      {"C:/Windows/MEMORY.DMP", true},
      {"C:\\Windows", true},
      {"C:\\Windows\\", true},
      {"C:\\", true},
      {"C:\\Windows\\MEMORY.DMP\\", false},
      {"C:\\Windows\\Other.dmp", false},
      {"C:\\Nowhere\\MEMORY.DMP", false},
      {"C:\\Windows\\*.DMP", false},
      {"Windows\\MEMORY.DMP", false},
      {"%SystemRoot%\\MEMORY.DMP", false},  // expanding is the caller's part
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.exists, PathFileExistsA(c.path) != FALSE);
  }
  EXPECT_FALSE(PathFileExistsA(NULL));
  simwin::AddFault({"PathFileExistsA", {}, ERROR_ACCESS_DENIED, 1});
  EXPECT_FALSE(PathFileExistsA("C:\\Windows\\MEMORY.DMP"));
  EXPECT_TRUE(PathFileExistsA("C:\\Windows\\MEMORY.DMP"));
}

// A 32-bit process on 64-bit Windows sees the 32-bit program folders; on 32-bit Windows there
// is only the one and the WoW64 names are unknown.
TEST_F(SimwinFileSearch, EnvironmentFollowsTheArchitecture) {
  struct Case {
    uint16_t architecture;
    const char* programFiles;
    const char* programW6432;
  } cases[] = {{PROCESSOR_ARCHITECTURE_AMD64, "C:\\Program Files (x86)", "C:\\Program Files"},
               {PROCESSOR_ARCHITECTURE_INTEL, "C:\\Program Files", "%ProgramW6432%"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.architecture);
    simwin::OsSettings os;
    os.architecture = c.architecture;
    simwin::SetOs(os);
    char out[256];
    ASSERT_GT(ExpandEnvironmentStringsA("%ProgramFiles%", out, sizeof(out)), 0u);
    EXPECT_STREQ(c.programFiles, out);
    ASSERT_GT(ExpandEnvironmentStringsA("%ProgramW6432%", out, sizeof(out)), 0u);
    EXPECT_STREQ(c.programW6432, out);
    ASSERT_GT(ExpandEnvironmentStringsA("%SystemRoot%\\Minidump;%TEMP%", out, sizeof(out)), 0u);
    EXPECT_STREQ("C:\\Windows\\Minidump;C:\\Windows\\TEMP", out);
  }
}

TEST_F(SimwinFileSearch, ExpandFaultsAndSmallBuffers) {
  char out[8];
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(11u, ExpandEnvironmentStringsA("%windir%", out, sizeof(out)));
  EXPECT_EQ('x', out[0]) << "a buffer too small is left as it was";
  simwin::AddFault({"ExpandEnvironmentStringsA", {}, ERROR_NOT_ENOUGH_MEMORY, 1});
  SetLastError(0);
  EXPECT_EQ(0u, ExpandEnvironmentStringsA("%windir%", NULL, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
  const std::vector<simwin::CallRecord> calls = simwin::CallsOf("ExpandEnvironmentStringsA");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ((simwin::CallArgs{{"text", "%windir%"}, {"size", "0"}}), calls[1].args);
}

TEST_F(SimwinFileSearch, CrashControlValuesAreRegistryValues) {
  simwin::CrashControlSettings settings;
  settings.crashDumpEnabled = 7;
  settings.dumpFile = "%SystemRoot%\\MEMORY.DMP";
  simwin::SetCrashControl(settings);
  DWORD enabled = 0, size = sizeof(enabled);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CrashControl",
                                        "CrashDumpEnabled", RRF_RT_REG_DWORD, NULL, &enabled, &size));
  EXPECT_EQ(7u, enabled);
  char text[64];
  DWORD type = 0;
  size = sizeof(text);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CrashControl",
                                        "DumpFile", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text,
                                        &size));
  EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
  EXPECT_STREQ("%SystemRoot%\\MEMORY.DMP", text);
  EXPECT_FALSE(simwin::CrashControl().minidumpDir.has_value());

  settings.dumpFile.reset();
  simwin::SetCrashControl(settings);
  EXPECT_FALSE(simwin::RegGet(simwin::kCrashControlKey, "DumpFile").has_value()) << "unset values are removed";
}

// The dump of a Stop error is written out at the next boot: it carries that boot's time, and
// the BugCheck record names it.
TEST_F(SimwinFileSearch, TheBootAfterAStopErrorWritesTheDumpAsked) {
  struct Case {
    const char* label;
    std::optional<uint32_t> enabled;
    std::vector<std::string> dumps;  // two crashes, a day apart
  } cases[] = {
      {"Automatic", 7, {"C:\\Windows\\MEMORY.DMP", "C:\\Windows\\MEMORY.DMP"}},
      {"Small", 3, {"C:\\Windows\\Minidump\\120126-00001-01.dmp", "C:\\Windows\\Minidump\\120226-00001-01.dmp"}},
      {"None", 0, {"", ""}},
      {"Unset", std::nullopt, {"", ""}},
  };
  const uint32_t crash = 1796112000;  // 2026-12-01T08:00:00Z
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    simwin::ResetMachine(Dir());
    simwin::CrashControlSettings settings;
    settings.crashDumpEnabled = c.enabled;
    settings.dumpFile = "%SystemRoot%\\MEMORY.DMP";
    settings.minidumpDir = "%SystemRoot%\\Minidump";
    simwin::SetCrashControl(settings);
    for (int i = 0; i < 2; ++i) {
      simwin::UncleanShutdown shutdown;
      shutdown.stopError = true;
      shutdown.shutdownTime = crash + 86400u * static_cast<uint32_t>(i);
      shutdown.bootTime = shutdown.shutdownTime + 45;
      const std::string dump = simwin::RecordBootAfterUncleanShutdown(shutdown);
      EXPECT_EQ(c.dumps[static_cast<size_t>(i)], dump);
      if (!dump.empty()) {
        EXPECT_TRUE(PathFileExistsA(dump.c_str()));
        EXPECT_EQ(static_cast<int64_t>(shutdown.bootTime), simwin::FileLastWriteTime(dump)) << "written at boot";
      }
      const simwin::EventLogEntry bugCheck = simwin::EventLogRecords().back();
      EXPECT_EQ(0x400003E9u, bugCheck.eventId);
      ASSERT_EQ(3u, bugCheck.strings.size());
      EXPECT_EQ(dump, bugCheck.strings[1]);
    }
    std::error_code ec;
    std::filesystem::remove_all(Dir() + "/C/Windows", ec);
  }
  // Two small dumps on one day get running numbers, and the report ids follow them.
  simwin::ResetMachine(Dir());
  simwin::CrashControlSettings small;
  small.crashDumpEnabled = 3;
  small.minidumpDir = "C:\\Dumps";
  simwin::SetCrashControl(small);
  simwin::UncleanShutdown shutdown;
  shutdown.stopError = true;
  shutdown.shutdownTime = crash;
  shutdown.bootTime = crash + 30;
  EXPECT_EQ("C:\\Dumps\\120126-00001-01.dmp", simwin::RecordBootAfterUncleanShutdown(shutdown));
  shutdown.bootTime += 60;
  EXPECT_EQ("C:\\Dumps\\120126-00002-01.dmp", simwin::RecordBootAfterUncleanShutdown(shutdown));
  EXPECT_EQ("120126-00002-01", simwin::EventLogRecords().back().strings[2]);
}

}  // namespace
}  // namespace simwintest
