// Share modes between two OS processes on the same machine folder: a forked child driven over
// pipes opens, probes and lets go of the lock file while the test process does the same.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

constexpr char kLockFile[] = "C:\\ProgramData\\Agent\\agent.lock";
constexpr uint32_t kNoAnswer = 0xFFFFFFFF;

// The lock-file pattern: held for writing, others may only read.
HANDLE OpenLock(DWORD access = GENERIC_WRITE, DWORD share = FILE_SHARE_READ) {
  return CreateFileA(kLockFile, access, share, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

uint32_t ResultOf(HANDLE h) { return h == INVALID_HANDLE_VALUE ? GetLastError() : 0; }

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

enum class Op : uint32_t {
  kHold,       // open the lock file and keep the handle; answers the error (0: opened)
  kTry,        // open it and close again at once
  kClose,      // close the held handle
  kReset,      // start a fresh machine on the folder, dropping the held handle unclosed
  kExit,       // answer, then exit without closing anything
  kDelete,     // DeleteFileA on the lock file; answers the error (0: deleted)
};

struct Command {
  Op op = Op::kTry;
  DWORD access = GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ;
};

// A second process on the machine folder. With `ownMachine` it starts a machine of its own
// there, as a second simulator run does; without, it goes on with the copy fork gave it, parent's
// handles included.
class Peer {
 public:
  Peer(const std::string& dir, bool ownMachine) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      // No gtest, no static destructors in the child.
      _exit(Serve(dir, ownMachine, down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << errno;
      close(down[1]);
      close(up[0]);
      return;
    }
    toChild_ = down[1];
    fromChild_ = up[0];
  }

  ~Peer() {
    if (toChild_ >= 0) close(toChild_);  // the child's read ends, and with it the child
    if (fromChild_ >= 0) close(fromChild_);
    Reap();
  }

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint32_t Ask(Command c) {
    uint32_t answer = kNoAnswer;
    if (toChild_ < 0 || !WriteAll(toChild_, &c, sizeof(c)) || !ReadAll(fromChild_, &answer, sizeof(answer))) {
      return kNoAnswer;
    }
    return answer;
  }
  uint32_t Ask(Op op) {
    Command c;
    c.op = op;
    return Ask(c);
  }

  // Waits until the child has ended but leaves it a zombie, as a holder looks that has died
  // while its parent has not yet noticed.
  void WaitUntilGone() {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  void Kill() {
    kill(pid_, SIGKILL);
    WaitUntilGone();
  }
  void Reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

 private:
  static int Serve(const std::string& dir, bool ownMachine, int in, int out) {
    if (ownMachine) simwin::ResetMachine(dir);
    HANDLE held = INVALID_HANDLE_VALUE;
    Command c;
    while (ReadAll(in, &c, sizeof(c))) {
      uint32_t answer = 0;
      switch (c.op) {
        case Op::kHold:
          held = OpenLock(c.access, c.share);
          answer = ResultOf(held);
          break;
        case Op::kTry: {
          HANDLE h = OpenLock(c.access, c.share);
          answer = ResultOf(h);
          if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
          break;
        }
        case Op::kClose:
          answer = CloseHandle(held) ? 0 : GetLastError();
          held = INVALID_HANDLE_VALUE;
          break;
        case Op::kReset:
          simwin::ResetMachine(dir);
          held = INVALID_HANDLE_VALUE;
          break;
        case Op::kExit:
          WriteAll(out, &answer, sizeof(answer));
          return 0;
        case Op::kDelete:
          answer = DeleteFileA(kLockFile) ? 0 : GetLastError();
          break;
      }
      if (!WriteAll(out, &answer, sizeof(answer))) return 1;
    }
    return 0;
  }

  pid_t pid_ = 0;
  int toChild_ = -1;
  int fromChild_ = -1;
};

class SimwinCrossProcessShare : public SimwinTest {
 protected:
  void SetUp() override {
    SimwinTest::SetUp();
    std::filesystem::create_directories(Dir() + "/C/ProgramData/Agent");
  }
};

// What another process may do while this one holds the lock file, and that closing it lets
// the other one in: the same rule as between handles of one process.
struct ProbeCase {
  const char* label;
  DWORD access;
  DWORD share;
  uint32_t whileHeld;
};

class SimwinCrossProcessProbe : public SimwinCrossProcessShare,
                                public ::testing::WithParamInterface<std::tuple<ProbeCase, bool>> {};

TEST_P(SimwinCrossProcessProbe, AgainstTheParentsLock) {
  const ProbeCase& c = std::get<0>(GetParam());
  const bool ownMachine = std::get<1>(GetParam());
  HANDLE lock = OpenLock();
  ASSERT_NE(INVALID_HANDLE_VALUE, lock) << "the open that creates the file lists it too";
  Peer peer(Dir(), ownMachine);
  Command probe;
  probe.access = c.access;
  probe.share = c.share;
  EXPECT_EQ(c.whileHeld, peer.Ask(probe));

  ASSERT_TRUE(CloseHandle(lock));
  EXPECT_EQ(0u, peer.Ask(Command{})) << "the lock pattern gets in once the parent has closed";
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SimwinCrossProcessProbe,
    ::testing::Combine(
        ::testing::Values(ProbeCase{"LockPattern", GENERIC_WRITE, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
                          ProbeCase{"WriterSharingAll", GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ERROR_SHARING_VIOLATION},
                          ProbeCase{"ReaderSharingWrite", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0},
                          ProbeCase{"ReaderNotSharingWrite", GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
                          ProbeCase{"AttributesOnly", 0, 0, 0}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ProbeCase, bool>>& info) {
      return std::string(std::get<0>(info.param).label) + (std::get<1>(info.param) ? "OwnMachine" : "ForkedMachine");
    });

// Deleting goes through the same table: another process's open that does not share delete
// keeps the file, and once it is closed the file can go.
TEST_F(SimwinCrossProcessShare, DeleteRespectsTheOtherProcesssOpen) {
  HANDLE lock = OpenLock();
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  for (bool ownMachine : {true, false}) {
    SCOPED_TRACE(ownMachine);
    Peer peer(Dir(), ownMachine);
    EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), peer.Ask(Op::kDelete));
  }
  ASSERT_TRUE(CloseHandle(lock));
  Peer peer(Dir(), true);
  EXPECT_EQ(0u, peer.Ask(Op::kDelete));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/C/ProgramData/Agent/agent.lock"));
}

// A file another process deletes while this one holds it sharing delete is only marked: no
// process can open it again, and it goes when this process closes its handle.
TEST_F(SimwinCrossProcessShare, DeleteWhileTheOtherProcessHoldsItOnlyMarksIt) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (bool ownMachine : {true, false}) {
    SCOPED_TRACE(ownMachine);
    HANDLE held = OpenLock(GENERIC_READ, kShareAll);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    Peer peer(Dir(), ownMachine);
    EXPECT_EQ(0u, peer.Ask(Op::kDelete));
    Command reopen;
    reopen.access = GENERIC_READ;
    reopen.share = kShareAll;
    EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), peer.Ask(reopen));
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenLock(GENERIC_READ, kShareAll));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/C/ProgramData/Agent/agent.lock")) << "the name stays while held";
    ASSERT_TRUE(CloseHandle(held));
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/C/ProgramData/Agent/agent.lock"));
  }
}

// Every way a holder can let go frees the lock for the other process, dying included.
enum class LetGo { kClose, kResetMachine, kExitWithoutClosing, kKilled, kExitedAndReaped };

class SimwinCrossProcessRelease : public SimwinCrossProcessShare,
                                  public ::testing::WithParamInterface<LetGo> {};

TEST_P(SimwinCrossProcessRelease, ChildsLockIsFreedWhenItLetsGo) {
  Peer peer(Dir(), true);
  Command hold;
  hold.op = Op::kHold;
  ASSERT_EQ(0u, peer.Ask(hold));

  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenLock());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());

  switch (GetParam()) {
    case LetGo::kClose: ASSERT_EQ(0u, peer.Ask(Op::kClose)); break;
    case LetGo::kResetMachine: ASSERT_EQ(0u, peer.Ask(Op::kReset)); break;
    case LetGo::kExitWithoutClosing:
      ASSERT_EQ(0u, peer.Ask(Op::kExit));
      peer.WaitUntilGone();
      break;
    case LetGo::kKilled: peer.Kill(); break;
    case LetGo::kExitedAndReaped:
      ASSERT_EQ(0u, peer.Ask(Op::kExit));
      peer.Reap();
      break;
  }

  SetLastError(0);
  HANDLE lock = OpenLock();
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  // And the new holder keeps others out in turn: this process's second open, and the child's
  // when it is still there.
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenLock());
  const LetGo how = GetParam();
  if (how == LetGo::kClose || how == LetGo::kResetMachine) {
    EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), peer.Ask(Command{}));
  }
  CloseHandle(lock);
}

std::string LetGoName(const ::testing::TestParamInfo<LetGo>& info) {
  const char* names[] = {"Close", "ResetMachine", "ExitWithoutClosing", "Killed", "ExitedAndReaped"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, SimwinCrossProcessRelease,
                         ::testing::Values(LetGo::kClose, LetGo::kResetMachine, LetGo::kExitWithoutClosing,
                                           LetGo::kKilled, LetGo::kExitedAndReaped),
                         LetGoName);

// A holder that died while writing the table leaves a damaged one behind; it must not stop
// opens, nor keep the rule from holding afterwards.
TEST_F(SimwinCrossProcessShare, DamagedShareTableIsTolerated) {
  WriteHostFile(".simwin/opens", "garbage\n1 2 3\n\n999999999 1 2 3 4 5 6 7 8\x01\x02");
  HANDLE lock = OpenLock();
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  Peer peer(Dir(), true);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), peer.Ask(Command{}));
  CloseHandle(lock);
  EXPECT_EQ(0u, peer.Ask(Command{}));
}

}  // namespace
}  // namespace simwintest
