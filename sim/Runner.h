// selfguard-sim's command line and the run of a scenario across its boots.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Scenario.h"

namespace sgsim {

// Exit codes.
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitInvalid = 2;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  bool help = false;
  std::string scenarioPath;
  bool json = false;
  int logLevel = 4;
  bool hasMachineDir = false;
  std::string machineDir;
  bool hasSeed = false;
  uint64_t seed = 0;
};

// Throws UsageError naming what is wrong.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

// Reads and checks a scenario file; throws ScenarioError with the file's name, line and
// column in front ("a.json:7:58: step 3: expect.within: ...").
Scenario LoadScenarioFile(const std::string& path);

// The whole program: the exit status, with the transcript on `out` and problems on `err`.
int SimMain(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace sgsim
