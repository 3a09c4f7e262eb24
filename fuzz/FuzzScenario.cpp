// A scenario file, through the runner: read and checked, and when accepted, run. A file is either
// refused with a ScenarioError (the runner's exit status 2) or run to a verdict (0 or 1);
// anything else that escapes would end the runner, and ends the fuzzer as a finding, as does a
// boot whose host process died (a crash or a sanitizer report in the module or the runner's
// boot, or a hang, which the runner's stall watch ends) rather than stopping on a step the
// machine could not do.
//
// Each boot runs in a forked process of its own, as the runner has it, on virtual time; this
// process starts no thread. So that no input runs for long, a run is bounded before it starts:
// at most kMaxSteps steps and kMaxBoots boots, at most kMaxVirtualMs of waiting in all (the
// waits and the expectations' "within" times, each cut to what is left), and the host's
// exception-information collection at most once a virtual second.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/Boot.h"
#include "sim/MachineLayer.h"
#include "sim/Runner.h"
#include "sim/Scenario.h"

namespace {

constexpr size_t kMaxSteps = 48;
constexpr int kMaxBoots = 3;
constexpr uint64_t kMaxVirtualMs = 3600 * 1000;
constexpr uint64_t kMinMtIntervalMs = 1000;

void Bound(sgsim::Scenario& scenario) {
  if (scenario.steps.size() > kMaxSteps) scenario.steps.resize(kMaxSteps);
  int boots = 1;
  uint64_t left = kMaxVirtualMs;
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    sgsim::Step& step = scenario.steps[i];
    if (step.kind == sgsim::StepKind::kReboot && ++boots > kMaxBoots) {
      scenario.steps.resize(i);
      break;
    }
    uint64_t* wait = step.kind == sgsim::StepKind::kWait     ? &step.durationMs
                     : step.kind == sgsim::StepKind::kExpect ? &step.expect.withinMs
                                                             : nullptr;
    if (wait != nullptr) {
      *wait = std::min(*wait, left);
      left -= *wait;
    }
  }
  uint64_t& mt = scenario.machine.mtIntervalMs;
  if (mt != 0 && mt < kMinMtIntervalMs) mt = kMinMtIntervalMs;
}

// The machine folder of this process, emptied before each run.
const std::string& MachineDir() {
  // Never destroyed: the exit handler that removes the folder needs its name.
  static const std::string* const dir = [] {
    std::string tmpl = "/dev/shm/sg-fuzz-scenario-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      tmpl = "/tmp/sg-fuzz-scenario-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    }
    return new std::string(tmpl);
  }();
  // Removed by this process at its exit, not by a boot's, which is a fork of it.
  static const bool removedAtExit = [] {
    static const pid_t owner = getpid();
    std::atexit([] {
      if (getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(MachineDir(), ec);
    });
    return true;
  }();
  (void)removedAtExit;
  return *dir;
}

void EmptyMachineDir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(MachineDir(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// With SG_FUZZ_TRACE=<file>, each input's verdict is appended to the file, for
// scripts/fuzz.sh --replay-check.
void Trace(const std::string& text) {
  static const char* const path = std::getenv("SG_FUZZ_TRACE");
  if (path == nullptr) return;
  FILE* out = std::fopen(path, "a");
  if (out == nullptr) std::abort();
  std::fprintf(out, "=== input\n%s", text.c_str());
  std::fclose(out);
}

}  // namespace

namespace {

// True when every thread of this process but the calling one sleeps (libFuzzer's memory
// watcher, between its looks).
bool OthersAsleep() {
  const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == self) continue;
    char text[32] = {};
    const int fd = open((task.path() / "syscall").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const long number = n > 0 ? std::strtol(text, nullptr, 10) : -1;
    if (number != SYS_clock_nanosleep && number != SYS_nanosleep) return false;
  }
  return true;
}

}  // namespace

// A boot's process is a fork of this one. Two things of this process must not reach it:
//  - a lock another thread holds at the fork stays held in the child for ever; libFuzzer's
//    memory watcher takes the sanitizer allocator's locks as it starts, just before the first
//    input runs. So a fork waits (once, at the first, in practice) until the other threads
//    sleep, at most a second.
//  - libFuzzer's exit handler: a boot that ends with exit() would run it, and it takes any exit
//    from inside an input for a finding. The boot keeps its own clean-up (what it set up after
//    the fork goes first) and ends with its status.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pthread_atfork(
      [] {
        for (int i = 0; i < 1000 && !OthersAsleep(); ++i) usleep(1000);
      },
      nullptr, [] { on_exit([](int status, void*) { _exit(status); }, nullptr); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgsim::Scenario scenario;
  try {
    scenario = sgsim::ParseScenario(std::string(reinterpret_cast<const char*>(data), size));
    const std::string refusal = sgsim::MachineRefusal(scenario);
    if (!refusal.empty()) throw sgsim::ScenarioError(refusal);
  } catch (const sgsim::ScenarioError& e) {
    Trace(std::string("refused ") + e.what() + "\n");
    return 0;
  }
  Bound(scenario);

  EmptyMachineDir();
  sgsim::RunOptions options;
  options.seed = scenario.hasSeed ? scenario.seed : 1;
  options.machineDir = MachineDir();
  options.stepCount = scenario.steps.size();
  // The transcript goes nowhere: the verdict is what counts.
  static FILE* const sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  const sgsim::ScenarioOutcome outcome = sgsim::RunScenario(scenario, options, "", sink);

  std::string verdict = "status " + std::to_string(outcome.status) + ", " + std::to_string(outcome.boots) +
                        " boots, " + std::to_string(outcome.virtualMs) + " ms, " +
                        std::to_string(outcome.expectations) + " expectations, " + std::to_string(outcome.failed) +
                        " failed\n";
  bool stopped = false;
  bool died = false;
  for (const std::string& failure : outcome.failures) {
    verdict += "  " + failure + "\n";
    if (failure.find("the host process of boot") == std::string::npos) continue;
    if (failure.find(" stopped: ") != std::string::npos) {
      stopped = true;
    } else if (failure.find(" died of signal ") != std::string::npos || failure.find(" ended with status ") != std::string::npos ||
               failure.find(" ended without finishing ") != std::string::npos) {
      died = true;
    }
  }
  Trace(verdict);
  if (outcome.status != sgsim::kExitPassed && outcome.status != sgsim::kExitFailed) __builtin_trap();
  if (died && !stopped) {
    std::fprintf(stderr, "fuzz: a boot's host process died:\n%s", verdict.c_str());
    __builtin_trap();
  }
  return 0;
}
