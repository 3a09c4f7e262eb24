// On Windows a scenario has one boot (the real machine does not reboot under the runner; such a
// scenario is refused before it runs), so the boot runs in the runner's own process: the host
// process is this one, and its report goes through a temporary file read back at its end.
#include <cstdio>
#include <stdexcept>

#include "platform/win32.h"
#include "sim/BootProcess.h"

#include <io.h>

namespace sgsim {

BootReport RunBootProcess(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* out,
                          Tally* tally, std::string* death) {
  BootReport report;
  FILE* pipe = std::tmpfile();
  if (pipe == nullptr) {
    *death = "cannot make the boot's report file";
    return report;
  }
  try {
    RunBoot(scenario, options, start, out, pipe);
  } catch (const std::exception& e) {
    std::string why = e.what();
    for (char& c : why) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(pipe, "expect 0\nfail the host process of boot %d stopped: %s\n", start.boot, why.c_str());
  }
  std::fflush(pipe);
  std::rewind(pipe);
  char line[8192];
  std::string text;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    text += line;
    if (text.empty() || text.back() != '\n') continue;
    text.pop_back();
    ReadReportLine(text, tally, &report);
    text.clear();
  }
  std::fclose(pipe);
  if (report.end == BootEnd::kDied) {
    *death = "the host process of boot " + std::to_string(start.boot) + " ended without finishing step " +
             std::to_string(tally->lastStep);
  }
  return report;
}

std::string MakeTemporaryFolder() {
  char base[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof(base), base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("cannot find the temporary folder");
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    const std::string dir = std::string(base) + "selfguard-sim-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(attempt);
    if (CreateDirectoryA(dir.c_str(), NULL)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary machine folder: error " + std::to_string(GetLastError()));
}

int TerminalColumns(FILE* stream) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace sgsim
