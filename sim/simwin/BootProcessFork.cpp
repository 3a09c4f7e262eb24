// Each boot in a forked process of its own, so that the module's process-wide values start fresh
// as in a new host process; its report comes over a pipe.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "sim/BootProcess.h"
#include "sim/Runner.h"

namespace sgsim {

// One boot in a child process; its report lines are read as they come.
BootReport RunBootProcess(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* out,
                          Tally* tally, std::string* death) {
  BootReport report;
  int fds[2];
  if (pipe(fds) != 0) {
    *death = std::string("cannot make a pipe: ") + strerror(errno);
    return report;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *death = std::string("cannot start the host process: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return report;
  }
  if (child == 0) {
    close(fds[0]);
    FILE* pipeOut = fdopen(fds[1], "w");
    bool finished = false;
    try {
      finished = RunBoot(scenario, options, start, out, pipeOut);
    } catch (const std::exception& e) {
      // The machine could not do what a step asked (a host I/O error, say): the run cannot go on.
      std::string why = e.what();
      std::replace(why.begin(), why.end(), '\n', ' ');
      std::fprintf(pipeOut, "expect 0\nfail the host process of boot %d stopped: %s\n", start.boot, why.c_str());
      std::fflush(nullptr);
      _exit(1);
    }
    std::fflush(nullptr);
    // After a reboot the host process ends where it stands, its threads with it.
    if (!finished) _exit(0);
    std::fclose(pipeOut);
    std::exit(0);
  }
  close(fds[1]);
  // Read to the end whatever signals this process takes meanwhile: a read they interrupt is
  // tried again. Taken for the end of the report, it closed the pipe under the boot, which then
  // died of SIGPIPE at its next line and was reported as a crash in the step it was on.
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      ReadReportLine(pending.substr(start, end - start), tally, &report);
    }
    pending.erase(0, start);
  }
  // A last line without its end, from a boot that died while writing it.
  if (!pending.empty()) ReadReportLine(pending, tally, &report);
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (report.end == BootEnd::kDied || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFSIGNALED(status)) {
      *death = "the host process of boot " + std::to_string(start.boot) + " died of signal " +
               std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ") in step " +
               std::to_string(tally->lastStep);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      *death = "the host process of boot " + std::to_string(start.boot) + " ended with status " +
               std::to_string(WEXITSTATUS(status)) + " in step " + std::to_string(tally->lastStep);
    } else if (report.end == BootEnd::kDied) {
      *death = "the host process of boot " + std::to_string(start.boot) + " ended without finishing step " +
               std::to_string(tally->lastStep);
    }
    if (!death->empty()) report.end = BootEnd::kDied;
  }
  return report;
}


std::string MakeTemporaryFolder() {
  std::string tmpl = TemporaryFolderTemplate("selfguard-sim-");
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary machine folder in " + TemporaryRoot() + ": " + strerror(errno));
  }
  return tmpl;
}

int TerminalColumns(FILE* stream) {
  struct winsize size {};
  return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace sgsim
