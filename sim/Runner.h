// selfguard-sim's command line and the run of a scenario across its boots.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/Scenario.h"

namespace sgsim {

// Exit codes.
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitInvalid = 2;
constexpr int kExitInterrupted = 130;  // a suite stopped by SIGINT or SIGTERM

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Command { kRun, kCheck, kSchema };

struct CommandLine {
  bool help = false;
  Command command = Command::kRun;
  std::vector<std::string> paths;  // files and folders, as given
  std::string scenarioPath;        // the first of them
  bool json = false;
  int logLevel = 4;
  bool hasMachineDir = false;
  std::string machineDir;
  bool hasSeed = false;
  uint64_t seed = 0;
  int jobs = 0;  // 0: one per core
  bool hasJobs = false;
  std::string outDir;     // a suite keeps what its failing scenarios printed here
  std::string junitPath;  // a suite's JUnit report
  std::string htmlPath;   // the timeline page of one scenario
  bool verbose = false;   // a suite names the scenarios that pass too
  bool progress = true;   // the progress line, on a terminal
};

// True when the command line runs a suite: more than one scenario, a folder, or a suite's
// options.
bool IsSuite(const CommandLine& cmd);

// What a scenario's run came to.
struct ScenarioOutcome {
  int status = kExitPassed;
  int expectations = 0;
  int failed = 0;
  std::vector<std::string> failures;
  int64_t virtualMs = 0;  // virtual time from the scenario's start to its end
  int boots = 1;
};

// Runs a scenario that has been read, on the machine folder options.machineDir; the transcript
// on `out` (and options.record). `shownMachineDir`, when not empty, is named in the first line.
ScenarioOutcome RunScenario(const Scenario& scenario, const RunOptions& options, const std::string& shownMachineDir,
                            FILE* out);

// A fresh temporary machine folder, marked as one.
std::string MakeTemporaryMachineDir();

// Where temporary folders go: $TMPDIR when set, else /tmp; and a mkdtemp template there.
std::string TemporaryRoot();
std::string TemporaryFolderTemplate(const std::string& prefix);

// Throws UsageError naming what is wrong.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

// Reads and checks a scenario file; throws ScenarioError with the file's name, line and
// column in front ("a.json:7:58: step 3: expect.within: ...").
Scenario LoadScenarioFile(const std::string& path);

// A suite: every scenario of cmd.paths, in parallel, with the summary and the reports.
int RunSuite(const CommandLine& cmd, FILE* out, FILE* err);

// The whole program: the exit status, with the transcript on `out` and problems on `err`.
int SimMain(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace sgsim
