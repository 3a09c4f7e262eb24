// The lookup keeps folder listings between calls: whoever changes a folder, and however, the next
// lookup must see the names as they are now.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/simwin/FolderListings.h"
#include "platform/simwin/SimFileTimes.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinFolderListings = SimwinTest;

// Runs `body` in a forked child and returns its exit status (0 when body returned true).
int InChild(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SimwinFolderListings, ChangesMadeOnDiskBehindSimwinsBackAreSeen) {
  std::filesystem::create_directories(Dir() + "/C/Program Files/Orvel/client");
  EXPECT_EQ(Dir() + "/C/Program Files/Orvel/client/sp", simwin::HostPath("c:\\PROGRAM FILES\\orvel\\CLIENT\\sp"));

  // A file appears: found with the case it was made with, and CreateFileA opens it.
  WriteHostFile("C/Program Files/Orvel/client/SP", "1");
  EXPECT_EQ(Dir() + "/C/Program Files/Orvel/client/SP", simwin::HostPath("c:\\PROGRAM FILES\\orvel\\CLIENT\\sp"));
  HANDLE h = CreateFileA("C:\\program files\\orvel\\client\\sp", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);

  // A folder up the path is renamed to another case; then a name that sorts first joins it,
  // and goes again.
  std::filesystem::rename(Dir() + "/C/Program Files/Orvel", Dir() + "/C/Program Files/orvel");
  EXPECT_EQ(Dir() + "/C/Program Files/orvel/client/SP", simwin::HostPath("C:/program files/ORVEL/client/sp"));
  std::filesystem::create_directories(Dir() + "/C/Program Files/ORVEL");
  EXPECT_EQ(Dir() + "/C/Program Files/ORVEL/client/sp", simwin::HostPath("C:/program files/orvel/client/sp"))
      << "the first in byte order wins";
  std::filesystem::remove(Dir() + "/C/Program Files/ORVEL");
  EXPECT_EQ(Dir() + "/C/Program Files/orvel/client/SP", simwin::HostPath("C:/program files/orvel/client/sp"));

  // The file goes, and a folder comes back in its place with another case.
  std::filesystem::remove(Dir() + "/C/Program Files/orvel/client/SP");
  std::filesystem::create_directories(Dir() + "/C/Program Files/orvel/client/Sp");
  EXPECT_EQ(Dir() + "/C/Program Files/orvel/client/Sp/x", simwin::HostPath("C:/program files/ORVEL/client/sp/x"));

  // The whole drive folder is removed and made again.
  std::filesystem::remove_all(Dir() + "/C");
  std::filesystem::create_directories(Dir() + "/C/PROGRAM FILES");
  EXPECT_EQ(Dir() + "/C/PROGRAM FILES/Orvel", simwin::HostPath("C:/program files/Orvel"));
}

TEST_F(SimwinFolderListings, ChangesMadeThroughSimwinAreSeen) {
  std::filesystem::create_directories(Dir() + "/C/Data");
  HANDLE h = CreateFileA("C:\\data\\Report.TXT", GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(Dir() + "/C/Data/Report.TXT", simwin::HostPath("C:\\DATA\\report.txt"));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\data\\REPORT.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  CloseHandle(h);  // deletes it

  // Made again with another case: the new name is the one found.
  h = CreateFileA("C:\\data\\REPORT.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_EQ(Dir() + "/C/Data/REPORT.txt", simwin::HostPath("C:\\data\\report.TXT"));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/C/Data/Report.TXT"));
}

TEST_F(SimwinFolderListings, AFileInThePlaceOfAFolderIsStillRefused) {
  std::filesystem::create_directories(Dir() + "/C/Logs");
  HANDLE h = CreateFileA("C:\\logs\\today.log", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  // The folder the lookup has listed becomes a file.
  std::filesystem::remove_all(Dir() + "/C/Logs");
  WriteHostFile("C/LOGS", "");
  SetLastError(0xdeadbeef);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\logs\\today.log", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  // And the drive's folder itself goes.
  std::filesystem::remove_all(Dir() + "/C");
  SetLastError(0xdeadbeef);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\new.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

TEST_F(SimwinFolderListings, ChangesOfAnotherProcessAreSeenInBothDirections) {
  std::filesystem::create_directories(Dir() + "/C/Shared");
  EXPECT_EQ(Dir() + "/C/Shared/state", simwin::HostPath("C:\\shared\\state"));
  // A child (a later boot of the simulator) makes a file; the parent sees it.
  EXPECT_EQ(0, InChild([&] {
              if (simwin::HostPath("C:\\shared\\state") != Dir() + "/C/Shared/state") return false;
              WriteHostFile("C/Shared/STATE", "child");
              return simwin::HostPath("C:\\shared\\state") == Dir() + "/C/Shared/STATE";
            }));
  EXPECT_EQ(Dir() + "/C/Shared/STATE", simwin::HostPath("C:\\shared\\state"));
  // The parent changes it again; a second child sees that, and the parent still sees what the
  // child does after it (the child must not have taken the parent's notices).
  std::filesystem::rename(Dir() + "/C/Shared/STATE", Dir() + "/C/Shared/State");
  EXPECT_EQ(0, InChild([&] {
              if (simwin::HostPath("C:\\shared\\state") != Dir() + "/C/Shared/State") return false;
              std::filesystem::rename(Dir() + "/C/Shared", Dir() + "/C/SHARED");
              return simwin::HostPath("C:\\shared\\state") == Dir() + "/C/SHARED/State";
            }));
  EXPECT_EQ(Dir() + "/C/SHARED/State", simwin::HostPath("C:\\shared\\state"));
}

TEST_F(SimwinFolderListings, AnUnchangedFolderIsListedOnce) {
  std::filesystem::create_directories(Dir() + "/C/Program Files/Orvel/client");
  simwin::HostPath("C:\\program files\\orvel\\client\\sp");
  const size_t before = simwin::detail::FolderListingCount();
  for (int i = 0; i < 100; ++i) simwin::HostPath("C:\\program files\\orvel\\client\\sp");
  EXPECT_EQ(before, simwin::detail::FolderListingCount());
  // Nor when the folders' times are set, as writers set them.
  ASSERT_TRUE(simwin::SetFileLastWriteTime("C:\\Program Files", 1796112000));
  ASSERT_TRUE(simwin::SetFileLastWriteTime("C:\\Program Files\\Orvel\\client", 1796112000));
  simwin::HostPath("C:\\program files\\orvel\\client\\sp");
  EXPECT_EQ(before, simwin::detail::FolderListingCount());
}

// A name that comes or goes is taken into the kept listing as the change is seen: the lookup
// finds the names as they are (the first in byte order of those that fold alike) without
// listing any folder again.
TEST_F(SimwinFolderListings, NamesThatComeAndGoAreTakenIntoTheListing) {
  const std::string client = Dir() + "/C/Program Files/Orvel/client";
  std::filesystem::create_directories(client);
  auto look = [] {
    simwin::HostPathFacts facts;
    const std::string host = simwin::HostPath("C:\\program files\\orvel\\client\\sp", &facts);
    return facts.absent ? std::string("absent") : host.substr(host.rfind('/') + 1);
  };
  EXPECT_EQ("absent", look());
  const size_t listed = simwin::detail::FolderListingCount();
  const struct {
    std::function<void()> change;
    const char* found;
  } steps[] = {
      {[&] { WriteHostFile("C/Program Files/Orvel/client/sp", "1"); }, "sp"},
      {[&] { WriteHostFile("C/Program Files/Orvel/client/sp", "22"); }, "sp"},
      {[&] { WriteHostFile("C/Program Files/Orvel/client/Sp", "1"); }, "Sp"},
      {[&] { WriteHostFile("C/Program Files/Orvel/client/SP", "1"); }, "SP"},
      {[&] { std::filesystem::remove(client + "/SP"); }, "Sp"},
      {[&] { std::filesystem::rename(client + "/Sp", client + "/sP"); }, "sP"},
      {[&] { std::filesystem::rename(client + "/sP", client + "/other"); }, "sp"},
      {[&] { std::filesystem::remove(client + "/sp"); }, "absent"},
      {[&] { std::filesystem::create_directory(client + "/SP"); }, "SP"},
      {[&] { std::filesystem::remove(client + "/SP"); }, "absent"},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(step.found, look());
  }
  EXPECT_EQ(listed, simwin::detail::FolderListingCount());
}

// A link to a folder is a name like a file's to the folder that holds it: when it goes, or
// comes back leading elsewhere, what was listed through it is not used again.
TEST_F(SimwinFolderListings, AFolderLinkThatChangesItsTargetIsFollowedAnew) {
  std::filesystem::create_directories(Dir() + "/C/One/Inner");
  std::filesystem::create_directories(Dir() + "/C/Two/INNER");
  std::filesystem::create_directory_symlink(Dir() + "/C/One", Dir() + "/C/Link");
  EXPECT_EQ(Dir() + "/C/Link/Inner/f", simwin::HostPath("C:\\link\\inner\\f"));
  std::filesystem::remove(Dir() + "/C/Link");
  std::filesystem::create_directory_symlink(Dir() + "/C/Two", Dir() + "/C/Link");
  EXPECT_EQ(Dir() + "/C/Link/INNER/f", simwin::HostPath("C:\\link\\inner\\f"));
  // The folder holding the link is listed again first (a file came), and looked at through
  // another path, before the link changes: what lay through the link still goes with it.
  WriteHostFile("C/file", "1");
  EXPECT_EQ(Dir() + "/C/file", simwin::HostPath("C:\\FILE"));
  std::filesystem::remove(Dir() + "/C/Link");
  std::filesystem::create_directory_symlink(Dir() + "/C/One", Dir() + "/C/Link");
  EXPECT_EQ(Dir() + "/C/Link/Inner/f", simwin::HostPath("C:\\link\\inner\\f"));
  WriteHostFile("C/file2", "1");
  std::filesystem::remove(Dir() + "/C/Link");
  std::filesystem::create_directory_symlink(Dir() + "/C/Two", Dir() + "/C/Link");
  EXPECT_EQ(Dir() + "/C/Link/INNER/f", simwin::HostPath("C:\\link\\inner\\f"));
  // Renamed over by a link to the first folder, deeper down.
  std::filesystem::create_directory_symlink(Dir() + "/C/One", Dir() + "/C/Two/Next");
  EXPECT_EQ(Dir() + "/C/Link/Next/Inner/f", simwin::HostPath("C:\\link\\next\\inner\\f"));
  std::filesystem::create_directory_symlink(Dir() + "/C/Two", Dir() + "/C/Other");
  std::filesystem::rename(Dir() + "/C/Other", Dir() + "/C/Two/Next");
  EXPECT_EQ(Dir() + "/C/Link/Next/INNER/f", simwin::HostPath("C:\\link\\next\\inner\\f"));
}

// A new machine on the same folder forgets the listings but keeps the watches: what changes
// after it, behind simwin's back, is still seen, and many machines on many folders do not run
// the watches out.
TEST_F(SimwinFolderListings, ChangesAfterANewMachineOnTheSameFolderAreSeen) {
  std::filesystem::create_directories(Dir() + "/C/Data");
  WriteHostFile("C/Data/Old", "1");
  EXPECT_EQ(Dir() + "/C/Data/Old", simwin::HostPath("C:\\data\\old"));
  for (int i = 0; i < 3; ++i) {
    simwin::ResetMachine(Dir());
    EXPECT_EQ(Dir() + "/C/Data/Old", simwin::HostPath("C:\\data\\old"));
  }
  std::filesystem::rename(Dir() + "/C/Data/Old", Dir() + "/C/Data/OLD");
  EXPECT_EQ(Dir() + "/C/Data/OLD", simwin::HostPath("C:\\data\\old"));
  std::filesystem::rename(Dir() + "/C/Data", Dir() + "/C/DATA");
  EXPECT_EQ(Dir() + "/C/DATA/OLD", simwin::HostPath("C:\\data\\old"));

  // More folders than the kept watches, looked up under machines of their own and left on
  // disk: every lookup still sees the names as they are.
  for (int i = 0; i < 1500; ++i) {
    const std::string folder = "C/Many/F" + std::to_string(i);
    std::filesystem::create_directories(Dir() + "/" + folder);
    if (i % 100 == 0) simwin::ResetMachine(Dir());
    ASSERT_EQ(Dir() + "/" + folder + "/x", simwin::HostPath("C:/many/f" + std::to_string(i) + "/x"));
  }
  std::filesystem::rename(Dir() + "/C/Many/F7", Dir() + "/C/Many/f7");
  EXPECT_EQ(Dir() + "/C/Many/f7/x", simwin::HostPath("C:/MANY/F7/x"));
}

TEST_F(SimwinFolderListings, LookupsRacingWithChangesAlwaysSeeOneOfTheNames) {
  std::filesystem::create_directories(Dir() + "/C/Data/Inner");
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    for (int i = 0; i < 300; ++i) {
      std::filesystem::rename(Dir() + "/C/Data/Inner", Dir() + "/C/Data/INNER");
      std::filesystem::rename(Dir() + "/C/Data/INNER", Dir() + "/C/Data/Inner");
    }
    done = true;
  });
  std::vector<std::thread> lookers;
  std::atomic<int> odd{0};
  for (int t = 0; t < 3; ++t) {
    lookers.emplace_back([&] {
      while (!done) {
        const std::string host = simwin::HostPath("C:\\data\\inner\\f");
        // Between the two renames the folder may be missing for a moment under either name.
        if (host != Dir() + "/C/Data/Inner/f" && host != Dir() + "/C/Data/INNER/f" && host != Dir() + "/C/Data/inner/f") {
          ++odd;
        }
      }
    });
  }
  renamer.join();
  for (auto& t : lookers) t.join();
  EXPECT_EQ(0, odd.load());
  EXPECT_EQ(Dir() + "/C/Data/Inner/f", simwin::HostPath("C:\\data\\inner\\f"));
}

// The change that matters may come after more changes than the watch queue holds: the kernel
// then drops it and queues an overflow notice instead, which must count as a change too.
TEST_F(SimwinFolderListings, AChangeLostToAFullWatchQueueIsStillSeen) {
  std::filesystem::create_directories(Dir() + "/C/Busy/Inner");
  EXPECT_EQ(Dir() + "/C/Busy/Inner/f", simwin::HostPath("C:\\busy\\inner\\f"));
  int most = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> most;
  if (most > 200000) GTEST_SKIP() << "a watch queue of " << most << " events takes too long to fill";
  // A name made and removed again: two events each, none merged with the one before.
  const std::string churn = Dir() + "/C/Busy/churn";
  for (int i = 0; i < most / 2 + 16; ++i) {
    const int fd = open(churn.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(churn.c_str());
  }
  std::filesystem::rename(Dir() + "/C/Busy/Inner", Dir() + "/C/Busy/INNER");
  EXPECT_EQ(Dir() + "/C/Busy/INNER/f", simwin::HostPath("C:\\busy\\inner\\f"));
}

// The drive's folder is both kept and on the way to itself: a name that comes or goes in it is
// taken into its listing like anywhere else, and names changing in the folders above it, which
// are watched only for moving or going, list nothing again.
TEST_F(SimwinFolderListings, NamesInTheDrivesFolderAndAboveItListNothingAgain) {
  std::filesystem::create_directories(Dir() + "/C/Data");
  EXPECT_EQ(Dir() + "/C/Data/f", simwin::HostPath("C:\\data\\f"));
  const size_t listed = simwin::detail::FolderListingCount();
  WriteHostFile("C/New", "1");
  EXPECT_EQ(Dir() + "/C/New", simwin::HostPath("C:\\NEW"));
  WriteHostFile("beside", "1");
  std::filesystem::remove(Dir() + "/beside");
  EXPECT_EQ(Dir() + "/C/Data/f", simwin::HostPath("C:\\data\\f"));
  std::filesystem::remove(Dir() + "/C/New");
  simwin::HostPathFacts facts;
  EXPECT_EQ(Dir() + "/C/new", simwin::HostPath("C:\\new", &facts));
  EXPECT_TRUE(facts.absent);
  EXPECT_EQ(listed, simwin::detail::FolderListingCount());
  // The drive's folder itself moved aside and another laid out in its place.
  std::filesystem::rename(Dir() + "/C", Dir() + "/C.aside");
  WriteHostFile("C/DATA/F", "1");
  EXPECT_EQ(Dir() + "/C/DATA/F", simwin::HostPath("C:\\data\\f", &facts));
  EXPECT_FALSE(facts.absent) << "the file is there";
}

// The folders above the drive's folder are not watched, yet they can move: the machine's folder
// is moved aside and another laid out in its place, with other names (a saved copy put back, a
// tool swapping machines). The lookup must find the names of the folder now there, and must
// not take a file that is there for absent.
TEST_F(SimwinFolderListings, AMachineFolderMovedAsideAndReplacedIsListedAgain) {
  std::filesystem::create_directories(Dir() + "/C/Data/Inner");
  simwin::HostPathFacts facts;
  EXPECT_EQ(Dir() + "/C/Data/Inner/flag", simwin::HostPath("C:\\data\\inner\\flag", &facts));
  EXPECT_TRUE(facts.absent);
  const std::string aside = Dir() + ".aside";
  std::filesystem::rename(Dir(), aside);
  WriteHostFile("C/DATA/INNER/FLAG", "new");
  const std::string found = simwin::HostPath("C:\\data\\inner\\flag", &facts);
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);
  EXPECT_EQ(Dir() + "/C/DATA/INNER/FLAG", found);
  EXPECT_FALSE(facts.absent) << "the file is there";
}

// The same from further away: the folders the machine's folder is reached through, and the
// links on the way, change while every kept folder stays as it was.
TEST_F(SimwinFolderListings, AMachineFolderReachedAnotherWayIsListedAgain) {
  // Lays out a machine folder at `dir` whose drive holds `name`.
  auto layOut = [](const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(dir + "/C/Data");
    std::ofstream(dir + "/C/Data/" + name) << name;
  };
  auto found = [](const std::string& windowsPath, bool* absent) {
    simwin::HostPathFacts facts;
    const std::string host = simwin::HostPath(windowsPath, &facts);
    *absent = facts.absent;
    return host;
  };
  bool absent = false;

  // A folder two steps above the drive's folder is moved aside and another laid out there.
  layOut(Dir() + "/outer/m", "one");
  simwin::ResetMachine(Dir() + "/outer/m");
  EXPECT_EQ(Dir() + "/outer/m/C/Data/one", found("C:/data/ONE", &absent));
  EXPECT_EQ(Dir() + "/outer/m/C/Data/TWO", found("C:/data/TWO", &absent));
  EXPECT_TRUE(absent);
  std::filesystem::rename(Dir() + "/outer", Dir() + "/outer.aside");
  layOut(Dir() + "/outer/m", "two");
  std::filesystem::rename(Dir() + "/outer/m/C/Data", Dir() + "/outer/m/C/DATA");
  EXPECT_EQ(Dir() + "/outer/m/C/DATA/two", found("C:/data/TWO", &absent));
  EXPECT_FALSE(absent) << "the file is there";

  // The machine's folder is a link, pointed elsewhere: by a rename over it (as `ln -sfn` does)
  // and by removing it and making it again.
  layOut(Dir() + "/store/a", "in-a");
  layOut(Dir() + "/store/b", "in-b");
  std::filesystem::create_directory_symlink(Dir() + "/store/a", Dir() + "/machine");
  simwin::ResetMachine(Dir() + "/machine");
  EXPECT_EQ(Dir() + "/machine/C/Data/in-b", found("C:/data/in-b", &absent));
  EXPECT_TRUE(absent);
  std::filesystem::create_directory_symlink("store/b", Dir() + "/machine.new");
  std::filesystem::rename(Dir() + "/machine.new", Dir() + "/machine");
  EXPECT_EQ(Dir() + "/machine/C/Data/in-b", found("C:/data/in-b", &absent));
  EXPECT_FALSE(absent) << "a rename over the link";
  EXPECT_EQ(Dir() + "/machine/C/Data/in-a", found("C:/data/in-a", &absent));
  EXPECT_TRUE(absent);
  std::filesystem::remove(Dir() + "/machine");
  std::filesystem::create_directory_symlink(Dir() + "/store/a", Dir() + "/machine");
  EXPECT_EQ(Dir() + "/machine/C/Data/in-a", found("C:/data/in-a", &absent));
  EXPECT_FALSE(absent) << "the link removed and made again";

  // The folder holding the link's target is moved aside and another laid out there.
  std::filesystem::rename(Dir() + "/store", Dir() + "/store.aside");
  layOut(Dir() + "/store/a", "later");
  EXPECT_EQ(Dir() + "/machine/C/Data/later", found("C:/data/LATER", &absent));
  EXPECT_FALSE(absent);
  EXPECT_EQ(Dir() + "/machine/C/Data/in-a", found("C:/data/in-a", &absent));
  EXPECT_TRUE(absent);
}

// A folder inside the drive moved aside, by hand, and another made at its old path: the moved
// folder is still the same inode under the same watch, and what changes in it later must not
// be taken into the listing of the folder now at the old path.
TEST_F(SimwinFolderListings, AFolderMovedAsideKeepsItsChangesToItself) {
  simwin::HostPathFacts facts;
  WriteHostFile("C/Data/Keep", "old");
  EXPECT_EQ(Dir() + "/C/Data/Keep", simwin::HostPath("C:\\data\\keep", &facts));
  std::filesystem::rename(Dir() + "/C/Data", Dir() + "/C/Moved");
  WriteHostFile("C/Data/Keep", "new");
  EXPECT_EQ(Dir() + "/C/Data/Keep", simwin::HostPath("C:\\data\\keep", &facts));
  EXPECT_FALSE(facts.absent);

  // The same name goes from the folder moved aside, and another comes to it.
  std::filesystem::remove(Dir() + "/C/Moved/Keep");
  WriteHostFile("C/Moved/Ghost", "1");
  EXPECT_EQ(Dir() + "/C/Data/Keep", simwin::HostPath("C:\\data\\keep", &facts));
  EXPECT_FALSE(facts.absent) << "C:\\Data\\Keep is there";
  EXPECT_EQ(Dir() + "/C/Data/ghost", simwin::HostPath("C:\\data\\ghost", &facts));
  EXPECT_TRUE(facts.absent) << "Ghost is only in the folder moved aside";
  std::string host;
  EXPECT_TRUE(simwin::HostPathOfExisting("C:\\data\\keep", host));
}

// A link inside the drive leads outside it; the folder its target lies in is moved aside and
// another laid out in its place. Nothing changes in the link's folder or in the folder the
// link reached, yet the link now leads to other names.
TEST_F(SimwinFolderListings, ALinkInTheDriveWhoseTargetsFolderIsReplacedIsListedAgain) {
  std::filesystem::create_directories(Dir() + "/store/shared");
  std::ofstream(Dir() + "/store/shared/Old") << "1";
  std::filesystem::create_directories(Dir() + "/C");
  std::filesystem::create_directory_symlink(Dir() + "/store/shared", Dir() + "/C/Shared");
  simwin::HostPathFacts facts;
  EXPECT_EQ(Dir() + "/C/Shared/Old", simwin::HostPath("C:\\shared\\old", &facts));
  EXPECT_EQ(Dir() + "/C/Shared/new", simwin::HostPath("C:\\shared\\new", &facts));
  EXPECT_TRUE(facts.absent);

  std::filesystem::rename(Dir() + "/store", Dir() + "/store.aside");
  std::filesystem::create_directories(Dir() + "/store/shared");
  std::ofstream(Dir() + "/store/shared/New") << "1";
  EXPECT_EQ(Dir() + "/C/Shared/New", simwin::HostPath("C:\\shared\\new", &facts));
  EXPECT_FALSE(facts.absent) << "the file is there";
  EXPECT_EQ(Dir() + "/C/Shared/old", simwin::HostPath("C:\\shared\\old", &facts));
  EXPECT_TRUE(facts.absent) << "Old went with the folder moved aside";
}

// The step after a folder moves inside the drive: moved again, moved back over a folder made at
// its path, and a folder below it, whose own watch hears nothing of the move. Each change is
// followed by a lookup that must find the names as they are on disk.
TEST_F(SimwinFolderListings, AFolderMovedAboutIsFollowedWherever) {
  WriteHostFile("C/Data/Inner/Keep", "old");
  auto look = [](const std::string& windowsPath) {
    simwin::HostPathFacts facts;
    const std::string host = simwin::HostPath(windowsPath, &facts);
    return facts.absent ? std::string("absent") : host.substr(host.rfind("/C/") + 3);
  };
  const std::string c = Dir() + "/C";
  EXPECT_EQ("Data/Inner/Keep", look("C:\\data\\inner\\keep"));
  const struct {
    std::function<void()> change;
    const char* windowsPath;
    const char* found;
  } steps[] = {
      // Moved aside with the folder inside it, and the same path laid out again.
      {[&] { std::filesystem::rename(c + "/Data", c + "/Moved"); }, "C:\\moved\\inner\\keep", "Moved/Inner/Keep"},
      {[&] { WriteHostFile("C/Data/Inner/Keep", "new"); }, "C:\\data\\inner\\keep", "Data/Inner/Keep"},
      {[&] { std::filesystem::remove(c + "/Moved/Inner/Keep"); }, "C:\\data\\inner\\keep", "Data/Inner/Keep"},
      {[&] { WriteHostFile("C/Moved/Inner/Ghost", "1"); }, "C:\\data\\inner\\ghost", "absent"},
      {[] {}, "C:\\moved\\inner\\ghost", "Moved/Inner/Ghost"},
      // Moved a second time: what changes in it is seen at its newest path only.
      {[&] { std::filesystem::rename(c + "/Moved", c + "/Twice"); }, "C:\\twice\\inner\\ghost", "Twice/Inner/Ghost"},
      {[&] { WriteHostFile("C/Twice/Inner/Later", "1"); }, "C:\\twice\\inner\\later", "Twice/Inner/Later"},
      {[] {}, "C:\\data\\inner\\later", "absent"},
      {[] {}, "C:\\moved\\inner\\later", "moved/inner/later"},  // no such folder: as given
      // Moved back over the folder made at its path: its changes reach that path again.
      {[&] {
         std::filesystem::remove_all(c + "/Data");
         std::filesystem::rename(c + "/Twice", c + "/Data");
       },
       "C:\\data\\inner\\keep", "absent"},
      {[&] { WriteHostFile("C/Data/Inner/KEEP", "back"); }, "C:\\data\\inner\\keep", "Data/Inner/KEEP"},
      {[&] { std::filesystem::remove(c + "/Data/Inner/Ghost"); }, "C:\\data\\inner\\ghost", "absent"},
      {[] {}, "C:\\twice\\inner\\later", "twice/inner/later"},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(step.found, look(step.windowsPath)) << step.windowsPath;
  }
}

// A link inside the drive, whose target is reached some other way than the reviewer's case: a
// relative target, a target reached through another link that is pointed elsewhere, a target
// inside the drive. Its target's folder is replaced while nothing changes in the link's folder
// or in the folder the link reached.
TEST_F(SimwinFolderListings, ALinkInTheDriveFollowsItsTargetsWay) {
  const std::string d = Dir();
  std::filesystem::create_directories(d + "/C");
  // Lays out `folder` (below Dir()) holding one file, `name`.
  auto layOut = [&](const std::string& folder, const char* name) {
    std::filesystem::create_directories(d + "/" + folder);
    std::ofstream(d + "/" + folder + "/" + name) << name;
  };
  const struct {
    const char* link;    // below C
    const char* target;  // as the link holds it
    std::function<void()> before, replace;
  } cases[] = {
      {"Rel", "../rel/shared", [&] { layOut("rel/shared", "Old"); },
       [&] {
         std::filesystem::rename(d + "/rel", d + "/rel.aside");
         layOut("rel/shared", "New");
       }},
      {"Via", "../alias/shared",
       [&] {
         layOut("one/shared", "Old");
         layOut("two/shared", "New");
         std::filesystem::create_directory_symlink("one", d + "/alias");
       },
       [&] {
         std::filesystem::create_directory_symlink("two", d + "/alias.new");
         std::filesystem::rename(d + "/alias.new", d + "/alias");
       }},
      {"In", "Real/shared", [&] { layOut("C/Real/shared", "Old"); },
       [&] {
         std::filesystem::rename(d + "/C/Real", d + "/C/Real.aside");
         layOut("C/Real/shared", "New");
       }},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.link);
    one.before();
    std::filesystem::create_directory_symlink(one.target, d + "/C/" + one.link);
    const std::string windows = std::string("C:\\") + one.link + "\\";
    const std::string host = d + "/C/" + one.link + "/";
    simwin::HostPathFacts facts;
    EXPECT_EQ(host + "Old", simwin::HostPath(windows + "old", &facts));
    EXPECT_EQ(host + "new", simwin::HostPath(windows + "new", &facts));
    EXPECT_TRUE(facts.absent);
    one.replace();
    EXPECT_EQ(host + "New", simwin::HostPath(windows + "new", &facts));
    EXPECT_FALSE(facts.absent) << "the file is there";
    EXPECT_EQ(host + "old", simwin::HostPath(windows + "old", &facts));
    EXPECT_TRUE(facts.absent) << "Old went with the folder moved aside";
  }
}

}  // namespace
}  // namespace simwintest
