#include "sim/Runner.h"

#include <stdlib.h>
#include <string.h>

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
  return "usage: selfguard-sim run SCENARIO.json [--json] [--log-level N] [--machine-dir DIR] [--seed N]\n"
         "       selfguard-sim --help\n"
         "\n"
         "Runs the self-guard module inside the reference host on a simulated Windows machine, on\n"
         "virtual time, through the steps of a scenario file, and prints what happened.\n"
         "\n"
         "  --json            the transcript as JSON Lines instead of text\n"
         "  --log-level N     show host log lines of level N or lower (0 none .. 5 all; default 4)\n"
         "  --machine-dir DIR keep the simulated machine's drives and state in DIR (created when\n"
         "                    missing; an earlier run's machine there is cleared); by default a\n"
         "                    temporary folder, removed at the end\n"
         "  --seed N          the run's seed (default: the scenario's \"seed\", else 1)\n"
         "\n"
         "Exit status: 0 every expectation held, 1 at least one failed, 2 the scenario or the\n"
         "command line is invalid.\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  if (args.empty()) throw UsageError("no command (expected \"run SCENARIO.json\" or --help)");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    if (args.size() > 1) throw UsageError("--help takes nothing after it");
    cmd.help = true;
    return cmd;
  }
  if (args[0] != "run") throw UsageError("unknown command \"" + args[0] + "\" (expected \"run\" or --help)");
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const std::string& option) -> std::string {
      if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
      return args[++i];
    };
    if (a == "--json") {
      cmd.json = true;
    } else if (a == "--log-level") {
      const std::string v = value(a);
      uint64_t level = 0;
      if (!ParseUnsigned(v, 5, &level)) throw UsageError("--log-level takes a number from 0 to 5, got \"" + v + "\"");
      cmd.logLevel = static_cast<int>(level);
    } else if (a == "--machine-dir") {
      cmd.machineDir = value(a);
      if (cmd.machineDir.empty()) throw UsageError("--machine-dir takes a folder");
      cmd.hasMachineDir = true;
    } else if (a == "--seed") {
      const std::string v = value(a);
      if (!ParseUnsigned(v, UINT64_MAX, &cmd.seed)) throw UsageError("--seed takes a whole number from 0, got \"" + v + "\"");
      cmd.hasSeed = true;
    } else if (a == "--help") {
      cmd.help = true;
    } else if (a.compare(0, 2, "--") == 0) {
      throw UsageError("unknown option " + a);
    } else if (cmd.scenarioPath.empty()) {
      cmd.scenarioPath = a;
    } else {
      throw UsageError("one scenario per run (got \"" + cmd.scenarioPath + "\" and \"" + a + "\")");
    }
  }
  if (!cmd.help && cmd.scenarioPath.empty()) throw UsageError("run needs a scenario file");
  return cmd;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot be read: " + strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    return ParseScenario(ss.str());
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
}

int SimMain(const std::vector<std::string>& args, FILE* out, FILE* err) {
  CommandLine cmd;
  Scenario scenario;
  try {
    cmd = ParseCommandLine(args);
    if (cmd.help) {
      std::fputs(UsageText().c_str(), out);
      return kExitPassed;
    }
    scenario = LoadScenarioFile(cmd.scenarioPath);
    const std::string refusal = MachineRefusal(scenario);
    if (!refusal.empty()) throw ScenarioError(cmd.scenarioPath + ": " + refusal);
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
  try {
    options.machineDir = PrepareMachineDir(cmd);
  } catch (const UsageError& e) {
    std::fprintf(err, "selfguard-sim: %s\n", e.what());
    return kExitInvalid;
  }

  const MachineSpec& machine = scenario.machine;
  CTranscript transcript(out, options.json, machine.nowMs);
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
    if (options.machineDirGiven) {
      fields.emplace_back("machineDir", cmd.machineDir);
      human += ", machine in " + cmd.machineDir;
    }
    transcript.Write(machine.nowMs, "run", fields, human);
  }

  Tally tally;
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
  transcript.SetBoot(start.boot);
  if (!death.empty()) {
    ++tally.expectations;
    ++tally.failed;
    tally.failures.push_back(death);
    transcript.Write(tally.lastWallMs, "error", {{"text", death}}, "FAIL " + death);
  }

  const int status = tally.failed > 0 ? kExitFailed : kExitPassed;
  {
    Json::Value failures(Json::arrayValue);
    for (const std::string& f : tally.failures) failures.append(f);
    std::string human = "selfguard-sim: " + std::to_string(tally.expectations) + " expectations, " +
                        std::to_string(tally.failed) + " failed";
    for (const std::string& f : tally.failures) human += "\n  FAIL " + f;
    transcript.Write(tally.lastWallMs, "summary",
                     {{"expectations", tally.expectations}, {"failed", tally.failed}, {"failures", failures}, {"exit", status}},
                     human);
  }

  if (!cmd.hasMachineDir) {
    std::error_code ec;
    std::filesystem::remove_all(options.machineDir, ec);
  }
  return status;
}

}  // namespace sgsim
