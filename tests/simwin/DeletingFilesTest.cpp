// Where DeleteFileA, and the host's file removal that follows it, must refuse or complete a
// deletion as DeleteFile does: a read-only file, the image a running driver was loaded from,
// and a file whose deletion waits for handles that go away when their process ends.
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "platform/simwin/SimPersist.h"
#include "platform/simwin/SimServices.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinDeletingFiles = SimwinTest;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// "If the file is a read-only file, the function fails with ERROR_ACCESS_DENIED." simwin itself
// reports a host file without write permission as FILE_ATTRIBUTE_READONLY.
TEST_F(SimwinDeletingFiles, AReadOnlyFileIsNotDeleted) {
  WriteHostFile("C/Data/ro.txt", "x");
  std::filesystem::permissions(Dir() + "/C/Data/ro.txt", std::filesystem::perms::owner_read);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA("C:\\Data\\ro.txt", &found);
  ASSERT_NE(INVALID_HANDLE_VALUE, search);
  FindClose(search);
  ASSERT_TRUE(found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) << "simwin reports the file read-only";

  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileA("C:\\Data\\ro.txt"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), simwin::DeleteMachineFile("C:\\Data\\ro.txt"));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/C/Data/ro.txt"));
}

// The memory manager maps the file the driver was loaded from; a later change of the service's
// ImagePath (as an update rewriting the service's configuration makes) neither unmaps it nor
// maps the file now named.
TEST_F(SimwinDeletingFiles, TheImageARunningDriverWasLoadedFromStays) {
  WriteHostFile("C/Drivers/loaded.sys", "image");
  WriteHostFile("C/Drivers/next.sys", "image");
  simwin::ServiceInfo info;
  info.name = "OtherDriver";
  info.imagePath = "C:\\Drivers\\loaded.sys";
  info.state = SERVICE_RUNNING;
  simwin::AddService(info);
  simwin::RegSetSz("HKLM\\SYSTEM\\CurrentControlSet\\Services\\OtherDriver", "ImagePath", "C:\\Drivers\\next.sys");

  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileA("C:\\Drivers\\loaded.sys")) << "the running driver's image";
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/C/Drivers/loaded.sys"));
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(DeleteFileA("C:\\Drivers\\next.sys")) << "no driver runs from it; error " << GetLastError();
}

// A file marked for deletion goes when its last handle closes, and a process's handles close
// when the process ends, however it ends: the file must not outlive the process that held it.
enum class Marked { kDeleteFile, kDeleteOnClose };
enum class Ends { kChildProcessExits, kMachineReboots };

class SimwinPendingDeletion : public SimwinTest, public ::testing::WithParamInterface<std::tuple<Marked, Ends>> {
 protected:
  // Leaves C:\Data\pending.txt marked for deletion with one handle, which is not closed.
  // True when that worked.
  static bool MarkWithoutClosing(Marked how) {
    if (how == Marked::kDeleteOnClose) {
      return CreateFileA("C:\\Data\\pending.txt", GENERIC_WRITE, kShareAll, NULL, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE, NULL) != INVALID_HANDLE_VALUE;
    }
    return CreateFileA("C:\\Data\\pending.txt", GENERIC_READ, kShareAll, NULL, OPEN_EXISTING, 0, NULL) !=
               INVALID_HANDLE_VALUE &&
           DeleteFileA("C:\\Data\\pending.txt");
  }
};

TEST_P(SimwinPendingDeletion, GoesWithTheProcessThatHeldIt) {
  const Marked how = std::get<0>(GetParam());
  WriteHostFile("C/Data/pending.txt", "x");
  if (std::get<1>(GetParam()) == Ends::kChildProcessExits) {
    // Another process on the machine marks it and ends without closing its handle.
    const pid_t child = fork();
    if (child == 0) {
      simwin::ResetMachine(Dir());
      _exit(MarkWithoutClosing(how) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child marked the file";
  } else {
    // This process marks it; then the machine shuts down, its processes ending first, and
    // boots again.
    ASSERT_TRUE(MarkWithoutClosing(how));
    std::string error;
    ASSERT_TRUE(simwin::SaveMachineState(&error)) << error;
    simwin::ResetMachine(Dir());
    ASSERT_TRUE(simwin::BootSavedMachine(&error)) << error;
  }
  SetLastError(0xdeadbeef);
  HANDLE h = CreateFileA("C:\\Data\\pending.txt", GENERIC_READ, kShareAll, NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h) << "the file is still there";
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// The next boot starts on a machine folder where the file is gone already: the host utilities,
// which look at the host file itself, must not find it before any file is opened.
TEST_P(SimwinPendingDeletion, IsGoneFromTheDiskWhenTheNextBootStarts) {
  const Marked how = std::get<0>(GetParam());
  WriteHostFile("C/Data/pending.txt", "x");
  if (std::get<1>(GetParam()) == Ends::kChildProcessExits) {
    // The boot's process marks it and ends where it stands, as the simulator's boot processes do.
    const pid_t child = fork();
    if (child == 0) {
      simwin::ResetMachine(Dir());
      std::string error;
      _exit(MarkWithoutClosing(how) && simwin::SaveMachineState(&error) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child marked the file";
  } else {
    ASSERT_TRUE(MarkWithoutClosing(how));
    std::string error;
    ASSERT_TRUE(simwin::SaveMachineState(&error)) << error;
  }
  simwin::ResetMachine(Dir());
  std::string error;
  ASSERT_TRUE(simwin::BootSavedMachine(&error)) << error;
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/C/Data/pending.txt"));
}

INSTANTIATE_TEST_SUITE_P(Ways, SimwinPendingDeletion,
                         ::testing::Combine(::testing::Values(Marked::kDeleteFile, Marked::kDeleteOnClose),
                                            ::testing::Values(Ends::kChildProcessExits, Ends::kMachineReboots)),
                         [](const ::testing::TestParamInfo<std::tuple<Marked, Ends>>& info) {
                           return std::string(std::get<0>(info.param) == Marked::kDeleteFile ? "DeleteFile"
                                                                                              : "DeleteOnClose") +
                                  (std::get<1>(info.param) == Ends::kChildProcessExits ? "ChildProcessExits"
                                                                                       : "MachineReboots");
                         });

}  // namespace
}  // namespace simwintest
