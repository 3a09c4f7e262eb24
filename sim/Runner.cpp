#include "sim/Runner.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>  // isatty; mingw-w64 has it too

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sim/Boot.h"
#include "sim/BootProcess.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/MachineLayer.h"
#include "sim/Schema.h"
#include "sim/Suite.h"
#include "sim/Timeline.h"
#include "sim/Transcript.h"

namespace sgsim {

namespace {

// Left in a machine folder so that a later run may clear it, and nothing else.
constexpr char kMachineMarker[] = ".selfguard-sim-machine";

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  try {
    const unsigned long long v = std::stoull(text);
    if (v > max) return false;
    *out = v;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The machine folder of the run: the one named on the command line (created when missing,
// cleared when an earlier run left it), else a fresh temporary one.
std::string PrepareMachineDir(const CommandLine& cmd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!cmd.hasMachineDir) {
    std::string tmp;
    try {
      tmp = MakeTemporaryFolder();
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
    std::ofstream(tmp + "/" + kMachineMarker) << "selfguard-sim\n";
    return tmp;
  }
  const fs::path dir = fs::absolute(cmd.machineDir, ec);
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) throw UsageError("--machine-dir " + cmd.machineDir + " is not a folder");
    bool empty = fs::is_empty(dir, ec);
    if (!empty) {
      if (!fs::exists(dir / kMachineMarker, ec)) {
        throw UsageError("--machine-dir " + cmd.machineDir +
                         " is not empty and holds no machine of an earlier run; name an empty or new folder");
      }
      for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
      if (ec) throw UsageError("cannot clear --machine-dir " + cmd.machineDir + ": " + ec.message());
    }
  } else {
    fs::create_directories(dir, ec);
    if (ec) throw UsageError("cannot create --machine-dir " + cmd.machineDir + ": " + ec.message());
  }
  std::ofstream(dir / kMachineMarker) << "selfguard-sim\n";
  return dir.string();
}

}  // namespace

std::string UsageText() {
  return "usage: selfguard-sim run FILE|DIR... [--json] [--log-level N] [--seed N] [--machine-dir DIR] [--html FILE]\n"
         "                        [-j N] [--junit FILE] [--out DIR] [--verbose] [--no-progress]\n"
         "       selfguard-sim check FILE|DIR...\n"
         "       selfguard-sim schema\n"
         "       selfguard-sim --help\n"
         "\n"
         "Runs the self-guard module inside the reference host on a simulated Windows machine, on\n"
         "virtual time, through the steps of a scenario file, and prints what happened. Given more\n"
         "than one scenario, or a folder (its *.json files, recursively), it runs them as a suite:\n"
         "in parallel, each on a machine of its own, printing the transcripts of those that fail and\n"
         "a closing line \"N passed, N failed\".\n"
         "\n"
         "  --json            the transcript as JSON Lines instead of text (a suite: one line per\n"
         "                    scenario and one for the suite)\n"
         "  --log-level N     show host log lines of level N or lower (0 none .. 5 all; default 4)\n"
         "  --machine-dir DIR keep the simulated machine's drives and state in DIR (created when\n"
         "                    missing; an earlier run's machine there is cleared); by default a\n"
         "                    temporary folder, removed at the end; one scenario only\n"
         "  --seed N          the run's seed (default: the scenario's \"seed\", else 1)\n"
         "  --html FILE       write the run's timeline page to FILE; one scenario only\n"
         "  -j N, --jobs N    a suite runs N scenarios at a time (default: one per core)\n"
         "  --junit FILE      a suite writes a JUnit XML report to FILE\n"
         "  --out DIR         a suite keeps the transcript and the timeline page of each failing\n"
         "                    scenario in DIR instead of printing the transcript\n"
         "  --verbose         a suite names the scenarios that pass too\n"
         "  --no-progress     no progress line, even on a terminal\n"
         "\n"
         "check reads and checks scenario files without running them. schema prints the JSON\n"
         "Schema of the scenario format.\n"
         "\n"
         "Exit status: 0 every expectation held, 1 at least one failed, 2 a scenario or the\n"
         "command line is invalid.\n";
}

bool IsSuite(const CommandLine& cmd) {
  if (cmd.paths.size() != 1 || cmd.hasJobs || !cmd.junitPath.empty() || !cmd.outDir.empty()) return true;
  std::error_code ec;
  return std::filesystem::is_directory(cmd.paths[0], ec);
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  if (args.empty()) throw UsageError("no command (expected \"run FILE|DIR...\", \"check\", \"schema\" or --help)");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    if (args.size() > 1) throw UsageError("--help takes nothing after it");
    cmd.help = true;
    return cmd;
  }
  if (args[0] == "schema") {
    if (args.size() > 1) throw UsageError("schema takes nothing after it");
    cmd.command = Command::kSchema;
    return cmd;
  }
  if (args[0] == "check") {
    cmd.command = Command::kCheck;
  } else if (args[0] != "run") {
    throw UsageError("unknown command \"" + args[0] + "\" (expected \"run\", \"check\", \"schema\" or --help)");
  }
  const bool check = cmd.command == Command::kCheck;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const std::string& option) -> std::string {
      if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
      return args[++i];
    };
    auto runOnly = [&]() {
      if (check) throw UsageError(a + " goes with run, not check");
    };
    if (a == "--json") {
      runOnly();
      cmd.json = true;
    } else if (a == "--log-level") {
      runOnly();
      const std::string v = value(a);
      uint64_t level = 0;
      if (!ParseUnsigned(v, 5, &level)) throw UsageError("--log-level takes a number from 0 to 5, got \"" + v + "\"");
      cmd.logLevel = static_cast<int>(level);
    } else if (a == "--machine-dir") {
      runOnly();
      cmd.machineDir = value(a);
      if (cmd.machineDir.empty()) throw UsageError("--machine-dir takes a folder");
      cmd.hasMachineDir = true;
    } else if (a == "--seed") {
      runOnly();
      const std::string v = value(a);
      if (!ParseUnsigned(v, UINT64_MAX, &cmd.seed)) throw UsageError("--seed takes a whole number from 0, got \"" + v + "\"");
      cmd.hasSeed = true;
    } else if (a == "-j" || a == "--jobs" || (a.size() > 2 && a.compare(0, 2, "-j") == 0 && a[2] != '-')) {
      runOnly();
      const std::string v = a.size() > 2 && a[1] == 'j' ? a.substr(2) : value(a);
      uint64_t jobs = 0;
      if (!ParseUnsigned(v, 1024, &jobs) || jobs == 0) throw UsageError("-j takes a number from 1 to 1024, got \"" + v + "\"");
      cmd.jobs = static_cast<int>(jobs);
      cmd.hasJobs = true;
    } else if (a == "--junit") {
      runOnly();
      cmd.junitPath = value(a);
      if (cmd.junitPath.empty()) throw UsageError("--junit takes a file");
    } else if (a == "--out") {
      runOnly();
      cmd.outDir = value(a);
      if (cmd.outDir.empty()) throw UsageError("--out takes a folder");
    } else if (a == "--html") {
      runOnly();
      cmd.htmlPath = value(a);
      if (cmd.htmlPath.empty()) throw UsageError("--html takes a file");
    } else if (a == "--verbose" || a == "-v") {
      runOnly();
      cmd.verbose = true;
    } else if (a == "--no-progress") {
      runOnly();
      cmd.progress = false;
    } else if (a == "--help") {
      cmd.help = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else {
      cmd.paths.push_back(a);
    }
  }
  if (cmd.help) return cmd;
  if (cmd.paths.empty()) throw UsageError(std::string(check ? "check" : "run") + " needs a scenario file or folder");
  cmd.scenarioPath = cmd.paths[0];
  if (!check && IsSuite(cmd)) {
    if (cmd.hasMachineDir) throw UsageError("--machine-dir takes one scenario; a suite gives each its own machine");
    if (!cmd.htmlPath.empty()) {
      throw UsageError("--html draws one scenario; a suite keeps the pages of its failing scenarios with --out DIR");
    }
  }
  return cmd;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot be read: " + strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  Scenario scenario;
  try {
    scenario = ParseScenario(ss.str());
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + (e.Line() > 0 ? ":" + std::to_string(e.Line()) + ":" + std::to_string(e.Column()) : "") +
                        ": " + e.what());
  }
  // A step this machine cannot do is refused before anything runs.
  const std::string refusal = MachineRefusal(scenario);
  if (!refusal.empty()) throw ScenarioError(path + ": " + refusal);
  return scenario;
}

std::string TemporaryRoot() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string TemporaryFolderTemplate(const std::string& prefix) { return TemporaryRoot() + "/" + prefix + "XXXXXX"; }

std::string MakeTemporaryMachineDir() {
  CommandLine none;
  return PrepareMachineDir(none);
}

ScenarioOutcome RunScenario(const Scenario& scenario, const RunOptions& options, const std::string& shownMachineDir,
                            FILE* out) {
  const MachineSpec& machine = scenario.machine;
  CTranscript transcript(out, options.json, machine.nowMs);
  transcript.SetRecord(options.record);
  {
    Fields fields = {{"scenario", scenario.name},
                     {"seed", Json::Value(static_cast<Json::UInt64>(options.seed))},
                     {"logLevel", options.logLevel},
                     {"now", FormatInstant(machine.nowMs)},
                     {"mtInterval", Json::Value(static_cast<Json::UInt64>(machine.mtIntervalMs))},
                     {"pollMs", 100},
                     {"steps", static_cast<int>(scenario.steps.size())}};
    std::string human = "selfguard-sim: scenario " + QuoteJson(scenario.name) + ", seed " + std::to_string(options.seed) +
                        ", log level " + std::to_string(options.logLevel) + ", machine time " +
                        FormatInstant(machine.nowMs) + ", mtInterval " + FormatDuration(machine.mtIntervalMs) + ", " +
                        std::to_string(scenario.steps.size()) + " steps";
    if (!shownMachineDir.empty()) {
      fields.emplace_back("machineDir", shownMachineDir);
      human += ", machine in " + shownMachineDir;
    }
    transcript.Write(machine.nowMs, "run", fields, human);
  }

  Tally tally;
  tally.lastWallMs = machine.nowMs;
  BootStart start;
  start.wallMs = machine.nowMs;
  start.uptimeMs = machine.uptimeMs;
  std::string death;
  for (;;) {
    BootReport report = RunBootProcess(scenario, options, start, out, &tally, &death);
    if (report.end != BootEnd::kRebooted) break;
    start.boot += 1;
    start.firstStep = report.nextStep;
    start.afterReboot = true;
    start.previous = report.kind;
    start.wallMs = report.rebootWallMs + static_cast<int64_t>(report.bootTimeMs);
    start.uptimeMs = report.bootTimeMs;
  }
  ClearProgress();
  transcript.SetBoot(start.boot);
  if (!death.empty()) {
    ++tally.expectations;
    ++tally.failed;
    tally.failures.push_back(death);
    transcript.Write(tally.lastWallMs, "error", {{"text", death}}, "FAIL " + death);
  }

  ScenarioOutcome outcome;
  outcome.status = tally.failed > 0 ? kExitFailed : kExitPassed;
  outcome.expectations = tally.expectations;
  outcome.failed = tally.failed;
  outcome.failures = tally.failures;
  outcome.virtualMs = tally.lastWallMs - machine.nowMs;
  outcome.boots = start.boot;
  {
    Json::Value failures(Json::arrayValue);
    for (const std::string& f : tally.failures) failures.append(f);
    std::string human = "selfguard-sim: " + std::to_string(tally.expectations) + " expectations, " +
                        std::to_string(tally.failed) + " failed";
    for (const std::string& f : tally.failures) human += "\n  FAIL " + f;
    transcript.Write(tally.lastWallMs, "summary",
                     {{"expectations", tally.expectations},
                      {"failed", tally.failed},
                      {"failures", failures},
                      {"exit", outcome.status}},
                     human);
  }
  return outcome;
}

namespace {

int CheckFiles(const CommandLine& cmd, FILE* out, FILE* err) {
  std::vector<std::string> files;
  std::string problem;
  if (!ListScenarioFiles(cmd.paths, &files, &problem)) {
    std::fprintf(err, "selfguard-sim: %s\n", problem.c_str());
    return kExitInvalid;
  }
  int bad = 0;
  for (const std::string& file : files) {
    try {
      LoadScenarioFile(file);
    } catch (const ScenarioError& e) {
      ++bad;
      std::fprintf(err, "%s\n", e.what());
    }
  }
  std::fprintf(out, "selfguard-sim: %zu %s checked, %d invalid\n", files.size(), files.size() == 1 ? "scenario" : "scenarios",
               bad);
  return bad > 0 ? kExitInvalid : kExitPassed;
}

}  // namespace

int SimMain(const std::vector<std::string>& args, FILE* out, FILE* err) {
  CommandLine cmd;
  Scenario scenario;
  try {
    cmd = ParseCommandLine(args);
    if (cmd.help) {
      std::fputs(UsageText().c_str(), out);
      return kExitPassed;
    }
    if (cmd.command == Command::kSchema) {
      std::fputs(ScenarioSchemaText(), out);
      return kExitPassed;
    }
    if (cmd.command == Command::kCheck) return CheckFiles(cmd, out, err);
    if (IsSuite(cmd)) return RunSuite(cmd, out, err);
    scenario = LoadScenarioFile(cmd.scenarioPath);
  } catch (const UsageError& e) {
    std::fprintf(err, "selfguard-sim: %s\n(selfguard-sim --help tells how to call it)\n", e.what());
    return kExitInvalid;
  } catch (const ScenarioError& e) {
    std::fprintf(err, "selfguard-sim: %s\n", e.what());
    return kExitInvalid;
  }

  RunOptions options;
  options.json = cmd.json;
  options.logLevel = cmd.logLevel;
  options.seed = cmd.hasSeed ? cmd.seed : scenario.hasSeed ? scenario.seed : 1;
  options.machineDirGiven = cmd.hasMachineDir;
  options.stepCount = scenario.steps.size();
  if (cmd.progress && !cmd.json && isatty(fileno(err))) options.progress = err;
  try {
    options.machineDir = PrepareMachineDir(cmd);
  } catch (const UsageError& e) {
    std::fprintf(err, "selfguard-sim: %s\n", e.what());
    return kExitInvalid;
  }
  FILE* record = nullptr;
  if (!cmd.htmlPath.empty()) {
    record = std::tmpfile();
    if (record == nullptr) {
      std::fprintf(err, "selfguard-sim: cannot make a temporary file for the timeline: %s\n", strerror(errno));
      return kExitInvalid;
    }
    options.record = record;
  }

  const ScenarioOutcome outcome = RunScenario(scenario, options, cmd.hasMachineDir ? cmd.machineDir : "", out);

  int status = outcome.status;
  if (record != nullptr) {
    std::string error;
    if (!WriteTimelinePage(cmd.htmlPath, cmd.scenarioPath, scenario, ReadRecord(record), &error)) {
      std::fprintf(err, "selfguard-sim: %s\n", error.c_str());
      status = kExitInvalid;
    }
    std::fclose(record);
  }
  if (!cmd.hasMachineDir) {
    std::error_code ec;
    std::filesystem::remove_all(options.machineDir, ec);
  }
  return status;
}

}  // namespace sgsim
