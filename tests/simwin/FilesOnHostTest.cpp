// What CreateFileA and CloseHandle do to the host files behind the machine's drives.
#include "platform/simwin/SimServices.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinFilesOnHost = SimwinTest;

HANDLE Open(const char* path, DWORD disposition, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            DWORD flags = 0) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, NULL, disposition, flags, NULL);
}

TEST_F(SimwinFilesOnHost, OverwritingDispositionsEmptyTheFile) {
  struct Case {
    DWORD disposition;
    uintmax_t sizeAfter;
  };
  for (const Case& c : {Case{CREATE_ALWAYS, 0}, Case{TRUNCATE_EXISTING, 0}, Case{OPEN_ALWAYS, 5},
                        Case{OPEN_EXISTING, 5}}) {
    SCOPED_TRACE(c.disposition);
    WriteHostFile("C/Data/f.txt", "hello");
    HANDLE h = Open("C:\\data\\F.TXT", c.disposition);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(c.sizeAfter, std::filesystem::file_size(Dir() + "/C/Data/f.txt"));
    CloseHandle(h);
  }
}

TEST_F(SimwinFilesOnHost, RefusedOpensChangeNothing) {
  WriteHostFile("C/held.txt", "hello");
  HANDLE reader = CreateFileA("C:\\held.txt", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("C:\\held.txt", CREATE_ALWAYS));
  EXPECT_EQ(5u, std::filesystem::file_size(Dir() + "/C/held.txt")) << "not truncated behind the reader's back";
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("C:\\held.txt", CREATE_NEW));
  EXPECT_EQ(5u, std::filesystem::file_size(Dir() + "/C/held.txt"));
  CloseHandle(reader);
}

TEST_F(SimwinFilesOnHost, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
  HANDLE first = Open("C:\\temp.bin", CREATE_NEW, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(INVALID_HANDLE_VALUE, first);
  HANDLE second = Open("C:\\temp.bin", OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, second);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("C:\\temp.bin", OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE))
      << "an open that does not share delete is refused";

  CloseHandle(first);
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/C/temp.bin")) << "another handle still holds it";
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("C:\\temp.bin", OPEN_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << "deletion is pending";

  CloseHandle(second);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/C/temp.bin"));
  HANDLE again = Open("C:\\temp.bin", CREATE_NEW);
  EXPECT_NE(INVALID_HANDLE_VALUE, again);
  CloseHandle(again);
}

// What the host's file removal uses: DeleteFileA's rules, with neither a call record nor faults.
TEST_F(SimwinFilesOnHost, HostRemovalDeletesAsDeleteFileDoes) {
  WriteHostFile("C/Data/held.txt", "x");
  HANDLE held = CreateFileA("C:\\Data\\held.txt", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  simwin::FaultSpec fault;
  fault.api = "DeleteFileA";
  fault.error = ERROR_ACCESS_DENIED;
  fault.times = 0;
  simwin::AddFault(fault);
  const size_t calls = simwin::Calls().size();
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), simwin::DeleteMachineFile("C:\\Data\\held.txt"));
  CloseHandle(held);
  EXPECT_EQ(0u, simwin::DeleteMachineFile("c:/data/HELD.TXT"));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/C/Data/held.txt"));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_FILE_NOT_FOUND), simwin::DeleteMachineFile("C:\\Data\\held.txt"));
  EXPECT_EQ(calls + 1, simwin::Calls().size()) << "only the CloseHandle is recorded";
}

// A loaded driver's image stays while the driver is in any state but stopped, whichever way its
// ImagePath names it; stopped, it can go.
TEST_F(SimwinFilesOnHost, ALoadedDriversImageCannotBeDeleted) {
  struct Case {
    const char* imagePath;
    const char* deleted;
  } cases[] = {{"C:\\Drivers\\KyrSecGuard64_10.sys", "C:\\Drivers\\KyrSecGuard64_10.sys"},
               {"\\??\\C:\\Drivers\\KyrSecGuard64_10.sys", "c:/drivers/kyrsecguard64_10.SYS"},
               {"system32\\drivers\\kyr.sys", "C:\\Windows\\System32\\drivers\\kyr.sys"},
               {"\\SystemRoot\\System32\\drivers\\kyr.sys", "C:\\Windows\\System32\\drivers\\kyr.sys"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imagePath);
    simwin::ResetMachine(Dir());
    WriteHostFile("C/Drivers/KyrSecGuard64_10.sys", "image");
    WriteHostFile("C/Windows/System32/drivers/kyr.sys", "image");
    simwin::ServiceInfo info;
    info.name = "KyrSecGuard";
    info.imagePath = c.imagePath;
    info.state = SERVICE_RUNNING;
    simwin::AddService(info);
    for (uint32_t state : {static_cast<uint32_t>(SERVICE_RUNNING), static_cast<uint32_t>(SERVICE_STOP_PENDING)}) {
      simwin::SetServiceState("KyrSecGuard", state);
      SetLastError(0xdeadbeef);
      EXPECT_FALSE(DeleteFileA(c.deleted)) << state;
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
      EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), simwin::DeleteMachineFile(c.deleted));
    }
    simwin::SetServiceState("KyrSecGuard", SERVICE_STOPPED);
    EXPECT_TRUE(DeleteFileA(c.deleted)) << GetLastError();
  }
}

TEST_F(SimwinFilesOnHost, ReadOnlyHostFilesStillOpenForReading) {
  WriteHostFile("C/ro.txt", "x");
  std::filesystem::permissions(Dir() + "/C/ro.txt", std::filesystem::perms::owner_read);
  HANDLE h = CreateFileA("C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
}

}  // namespace
}  // namespace simwintest
