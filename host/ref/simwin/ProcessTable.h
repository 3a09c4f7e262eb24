// Programs started on the simulated machine: shared by CToolUtil::StartProcess and the process
// utility. Internal to the reference host.
//
// A program behaves as simwin's program table says (platform/simwin/SimPrograms.h). Every start
// is recorded there. A program that starts is in simwin's process table, with its command line,
// while it runs: for its runFor on the host clock, after which it does its action ("stopdriver":
// the KyrSecGuard service is stopped and deleted) and leaves the table. A starter that waits
// sleeps through the run; a run that outlasts the starter's time-out, and the run of a program
// nobody waits for, is ended by a host timer at its own time. A program killed before its end
// does not do its action.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/ref/util/HostPlatform.h"
#include "platform/simwin/SimPrograms.h"

namespace qvtref {

// StartProgram (HostPlatform.h), the start of CToolUtil::StartProcess, records the start and,
// unless it fails (0 with `error` set: ERROR_FILE_NOT_FOUND for a path that names no file of
// the machine, or a "fail" behaviour's startError), adds the program to simwin's process table
// as a child of the current process and lets it run to its end on the host clock.

struct ProgramLaunch {
  uint32_t error = 0;  // 0: started
  int64_t pid = 0;
  simwin::ProgramBehaviour behaviour;
  std::string image;        // the process's image path, to tell it from a later one
  uint64_t generation = 0;  // simwin::ProgramsGeneration() at the start
};

// Starts a program as `start` describes (path, args, workDir, controlGroup, timeoutMs,
// hostValues): records the start and, unless it fails, adds its process. The run is the
// caller's to finish (EndProgram or EndProgramLater).
ProgramLaunch LaunchProgram(simwin::ProgramStart start);

// The program's run is over: unless it was killed meanwhile, it does its action and leaves the
// process table. False when it was killed.
bool EndProgram(const ProgramLaunch& launch);

// Ends the program `delayMs` of host-clock time from now, on the host timer thread (at once
// when delayMs is 0).
void EndProgramLater(const ProgramLaunch& launch, uint64_t delayMs);

}  // namespace qvtref
