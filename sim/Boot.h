// One boot of the simulated machine: the host process from its start to the reboot that ends it
// or to the end of the scenario. Each boot runs in an OS process of its own, so the module's
// process-wide values start at their initial values, as in a new host process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/Scenario.h"
#include "sim/Transcript.h"

namespace sgsim {

struct RunOptions {
  bool json = false;
  int logLevel = 4;
  uint64_t seed = 1;
  std::string machineDir;       // the folder of the simulated machine
  bool machineDirGiven = false;  // named on the command line (and so shown in the header)
  FILE* record = nullptr;        // the run's record for reports (CTranscript::SetRecord), or none
  FILE* progress = nullptr;      // a terminal to show the progress line on, or none
  size_t stepCount = 0;          // for the progress line
};

struct BootStart {
  int boot = 1;               // 1 for the first
  size_t firstStep = 0;       // index into Scenario::steps
  int64_t wallMs = 0;         // wall time when the host process starts
  bool afterReboot = false;
  RebootKind previous = RebootKind::kClean;  // how the boot before ended
  uint64_t uptimeMs = 0;      // uptime when the host process starts
};

// What a boot tells the runner, one line each, on `report` (a pipe the runner reads):
//   step <number> <wallMs>        a step begins
//   expect <1|0>                  an expectation held or failed
//   fail <text>                   a failure, for the summary
//   reboot <next step index> <clean|unexpected|crash> <wallMs> <bootTimeMs>
//   done <wallMs>                 the scenario's last step has run
// A boot that ends without "reboot" or "done" died. Returns true when the scenario has run to
// its end (the host has been shut down); false after a reboot, when the process is to end where
// it stands.
bool RunBoot(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* transcript,
             FILE* report);

}  // namespace sgsim
