// How the runner starts the host process of each boot and reads what it reports. On Linux each
// boot is a forked process (sim/simwin/BootProcessFork.cpp); on Windows a scenario has one boot,
// run in the runner's own process (sim/win32/BootProcessInline.cpp). Internal to the runner.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/Scenario.h"

namespace sgsim {

// What the boots reported, for the closing summary.
struct Tally {
  int expectations = 0;
  int failed = 0;
  std::vector<std::string> failures;
  int64_t lastWallMs = 0;
  int lastStep = 0;
};

enum class BootEnd { kDone, kRebooted, kDied };

struct BootReport {
  BootEnd end = BootEnd::kDied;
  size_t nextStep = 0;
  RebootKind kind = RebootKind::kClean;
  int64_t rebootWallMs = 0;
  uint64_t bootTimeMs = 0;
};

// Takes in one line of a boot's report (sim/Boot.h), without its line end.
void ReadReportLine(const std::string& line, Tally* tally, BootReport* report);

// Runs one boot and reads its report; `death` tells why a boot ended without finishing.
BootReport RunBootProcess(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* out,
                          Tally* tally, std::string* death);

// A fresh temporary folder for the machine; throws std::runtime_error.
std::string MakeTemporaryFolder();

// The width of the terminal a stream writes to; 0 when it is none or its width is unknown.
int TerminalColumns(FILE* stream);

}  // namespace sgsim
