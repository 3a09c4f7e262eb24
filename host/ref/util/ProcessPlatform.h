// What the process utility (util/ProcessUtil.cpp: its host calls, name look-ups and error texts)
// asks of its platform layer: simwin's process table (host/ref/simwin/ProcessUtil.cpp) or
// Windows' processes (host/ref/win32/ProcessUtil.cpp). Internal to the reference host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtref {

// The command line Windows builds: the quoted program path, then the arguments, each quoted when
// it is empty or holds blanks. Both layers use it.
std::string CommandLine(const std::string& path, const std::vector<std::string>& args);

int64_t CurrentProcessPid();
// The agent's service process; 0 or less when none.
int64_t ServiceProcessPid();

// A process as the look-ups by name see it.
struct ProcessEntry {
  int64_t pid = 0;
  int64_t parentPid = 0;
  std::string image;  // what its name is taken from: the image path on simwin, the file name on Windows
};
// Every process of the machine; false when they cannot be listed.
bool ListProcesses(std::vector<ProcessEntry>& entries);
// Whether two file names are the same without regard to case, as this platform compares them.
bool SameFileName(const std::string& a, const std::string& b);
// The full image path, "/"-separated; false, `path` untouched, when it cannot be had.
bool ProcessImagePath(int64_t pid, std::string& path);
// Empty when the process does not exist or cannot be asked.
std::string ProcessCommandLine(int64_t pid);
// Ends the process; false with `error` set when it does not end.
bool EndProcess(int64_t pid, uint32_t& error);

// How a program started and waited for came out.
struct ProgramWait {
  enum Outcome { kEnded, kNotStarted, kTimedOut, kWaitFailed };
  Outcome outcome = kEnded;
  uint32_t error = 0;  // why it did not start, or why the wait failed
  std::string output;  // what it printed, once it started
};
// Starts the program and waits up to `timeoutMs` (INFINITE: no time-out) for its end; one that
// outlasts the wait goes on running. `hostValues` are StartProcessAndWait's fixed values nA..nF.
ProgramWait RunProgram(const std::string& path, const std::vector<std::string>& args, uint32_t timeoutMs,
                       const std::string& controlGroup, const std::vector<int>& hostValues);

}  // namespace qvtref
