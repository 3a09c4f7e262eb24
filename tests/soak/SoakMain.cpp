// selfguard-soak: randomized lives of one machine. From a seed it writes a scenario of weeks of
// virtual life, runs it through selfguard-sim and checks the transcript against the invariants;
// a failing seed is shrunk to its shortest failing prefix of episodes, which replays exactly.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/soak/Checker.h"
#include "tests/soak/Generator.h"

namespace {

struct Options {
  std::string sim = SG_SIM_PATH;
  uint64_t firstSeed = 1;
  uint64_t lastSeed = 1;
  unsigned days = 7;
  long prefix = -1;  // episodes; -1 all
  bool shrink = true;
  std::string write;        // write the (prefix) scenario here
  std::string failuresDir;  // where failing scenarios go
  unsigned timeoutS = 600;  // real-time guard against a hang of the whole run
  bool verbose = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: selfguard-soak [--seed N | --seeds A-B] [--days D] [--prefix K] [--no-shrink]\n"
               "                      [--write FILE] [--failures DIR] [--sim PATH] [--timeout S] [--verbose]\n"
               "Generates a machine's life from each seed (D days, default 7), runs it through selfguard-sim\n"
               "and checks the invariants. --prefix K runs only the first K episodes (a replay of a shrunk\n"
               "failure). Exit status 0 when every seed holds, 1 otherwise, 2 on a usage error.\n");
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

std::string TempDir() {
  const char* t = getenv("TMPDIR");
  return t != nullptr && *t ? t : "/tmp";
}

struct RunResult {
  sgsoak::Verdict verdict;
  double wallS = 0;
};

// Runs one scenario through selfguard-sim. The alarm is a guard for a wedged run only; the
// simulation itself never waits in real time.
RunResult RunScenario(const Options& o, const Json::Value& scenario, const std::string& keepAs) {
  char dir[4096];
  std::snprintf(dir, sizeof dir, "%s/selfguard-soak-XXXXXX", TempDir().c_str());
  RunResult r;
  if (mkdtemp(dir) == nullptr) {
    r.verdict.violations.push_back(std::string("cannot make a temporary folder: ") + strerror(errno));
    return r;
  }
  const std::string file = keepAs.empty() ? std::string(dir) + "/life.json" : keepAs;
  const std::string out = std::string(dir) + "/out.jsonl";
  const std::string err = std::string(dir) + "/err.txt";
  {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::ofstream f(file, std::ios::binary);
    f << Json::writeString(w, scenario) << "\n";
  }
  const auto begin = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fo, 1);
    dup2(fe, 2);
    setpgid(0, 0);
    alarm(o.timeoutS);
    execl(o.sim.c_str(), o.sim.c_str(), "run", file.c_str(), "--json", "--log-level", "4", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  kill(-child, SIGKILL);  // the boot processes of a run killed by its alarm
  r.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::string transcript, errText;
  ReadFile(out, &transcript);
  ReadFile(err, &errText);
  r.verdict = sgsoak::CheckTranscript(transcript, errText, exitStatus);
  if (exitStatus == 2 || exitStatus == 127) r.verdict.violations.push_back("selfguard-sim refused the scenario: " + errText);
  std::remove(out.c_str());
  std::remove(err.c_str());
  if (keepAs.empty()) std::remove(file.c_str());
  rmdir(dir);
  return r;
}

bool ParseSeeds(const std::string& v, Options* o) {
  const size_t dash = v.find('-');
  try {
    if (dash == std::string::npos) {
      o->firstSeed = o->lastSeed = std::stoull(v);
    } else {
      o->firstSeed = std::stoull(v.substr(0, dash));
      o->lastSeed = std::stoull(v.substr(dash + 1));
    }
  } catch (const std::exception&) {
    return false;
  }
  return o->firstSeed <= o->lastSeed;
}

// What a violation says, without where and when it happened nor the numbers in it (task ids,
// counts, times): two runs that break the same invariant give the same text.
std::string InvariantOf(const std::string& violation) {
  std::string text = violation;
  const size_t where = text.find("): ");
  if (text.rfind("step ", 0) == 0 && where != std::string::npos) text = text.substr(where + 3);
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += c;
    }
  }
  return out;
}

// The invariant a failing run broke first.
std::string Invariant(const std::vector<std::string>& violations) {
  return violations.empty() ? std::string() : InvariantOf(violations.front());
}

bool SameInvariant(const std::vector<std::string>& violations, const std::string& target) {
  for (const std::string& v : violations) {
    if (InvariantOf(v) == target) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "\n    " + x;
  return s;
}

// One seed: its life, or the given prefix of it; on failure the shortest failing prefix.
bool RunSeed(const Options& o, uint64_t seed) {
  const sgsoak::Life life = sgsoak::GenerateLife(seed, o.days);
  const size_t all = life.episodes.size();
  const size_t episodes = o.prefix >= 0 ? std::min<size_t>(static_cast<size_t>(o.prefix), all) : all;
  if (o.verbose || o.prefix >= 0) {
    std::printf("seed %llu: sub-seeds %s\n", static_cast<unsigned long long>(seed),
                sgsoak::DescribeSubSeeds(life.subSeeds).c_str());
  }
  RunResult r = RunScenario(o, sgsoak::ScenarioOf(life, episodes), o.write);
  const double days = static_cast<double>(r.verdict.virtualMs) / 86400000.0;
  if (r.verdict.violations.empty()) {
    std::printf("seed %llu: ok, %.1f virtual days in %.2f s (%zu episodes, %zu steps, %d boots, %d tasks accepted, "
                "%d answered, %d refused as full, %d StopWork in a flow, %d relaunches, %d events checked)\n",
                static_cast<unsigned long long>(seed), days, r.wallS, episodes, sgsoak::StepCount(life, episodes),
                r.verdict.boots, r.verdict.tasksAccepted, r.verdict.tasksAnswered, r.verdict.tasksRefusedFull,
                r.verdict.stopsInFlow, r.verdict.launches,
                r.verdict.eventsChecked);
    std::fflush(stdout);
    return true;
  }
  std::printf("seed %llu FAILED (sub-seeds %s) after %.1f virtual days:%s\n", static_cast<unsigned long long>(seed),
              sgsoak::DescribeSubSeeds(life.subSeeds).c_str(), days, Join(r.verdict.violations).c_str());
  std::fflush(stdout);
  if (!o.shrink || o.prefix >= 0) return false;
  // The shortest failing prefix that breaks the same invariant. A prefix may pass where a
  // shorter one fails (a cut life ends differently), so the halving only narrows the range: it
  // keeps as `hi` a prefix that fails the same way, and a linear walk below it takes over.
  const std::string target = Invariant(r.verdict.violations);
  std::vector<std::string> hiViolations = r.verdict.violations;
  size_t runs = 0;
  auto failsTheSameWay = [&](size_t k) {
    ++runs;
    RunResult m = RunScenario(o, sgsoak::ScenarioOf(life, k), "");
    const bool same = SameInvariant(m.verdict.violations, target);
    if (o.verbose) {
      std::printf("  prefix %zu: %s\n", k, m.verdict.violations.empty() ? "passes" : same ? "fails the same way" : "fails otherwise");
    }
    if (same) hiViolations = m.verdict.violations;
    return same;
  };
  size_t lo = 0, hi = episodes;  // no prefix up to lo was seen failing the same way; hi does
  if (failsTheSameWay(0)) {
    hi = 0;
  } else {
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (failsTheSameWay(mid)) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    // The walk: the prefixes just below hi, one at a time, restarting below each that fails.
    constexpr size_t kWalk = 6;
    for (size_t k = hi; k > 0 && hi - k < kWalk;) {
      --k;
      if (k > 0 && failsTheSameWay(k)) hi = k;
    }
  }
  std::string kept;
  if (!o.failuresDir.empty()) {
    kept = o.failuresDir + "/seed-" + std::to_string(seed) + "-prefix-" + std::to_string(hi) + ".json";
    RunScenario(o, sgsoak::ScenarioOf(life, hi), kept);
  }
  std::printf("seed %llu: shortest failing prefix %zu of %zu episodes (%zu steps, %zu runs to find it), breaking \"%s\":%s\n"
              "  replay: selfguard-soak --seed %llu --days %u --prefix %zu%s%s\n",
              static_cast<unsigned long long>(seed), hi, episodes, sgsoak::StepCount(life, hi), runs, target.c_str(),
              Join(hiViolations).c_str(),
              static_cast<unsigned long long>(seed), o.days, hi, kept.empty() ? "" : "\n  scenario: ", kept.c_str());
  std::fflush(stdout);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--seed" || a == "--seeds") {
        if (!ParseSeeds(value(), &o)) {
          Usage();
          return 2;
        }
      } else if (a == "--days") {
        o.days = static_cast<unsigned>(std::stoul(value()));
      } else if (a == "--prefix") {
        o.prefix = std::stol(value());
      } else if (a == "--no-shrink") {
        o.shrink = false;
      } else if (a == "--write") {
        o.write = value();
      } else if (a == "--failures") {
        o.failuresDir = value();
      } else if (a == "--sim") {
        o.sim = value();
      } else if (a == "--timeout") {
        o.timeoutS = static_cast<unsigned>(std::stoul(value()));
      } else if (a == "--verbose") {
        o.verbose = true;
      } else {
        Usage();
        return 2;
      }
    } catch (const std::exception&) {
      Usage();
      return 2;
    }
  }
  if (o.days == 0) o.days = 1;
  bool ok = true;
  for (uint64_t seed = o.firstSeed;; ++seed) {
    ok = RunSeed(o, seed) && ok;
    if (seed == o.lastSeed) break;
  }
  return ok ? 0 : 1;
}
