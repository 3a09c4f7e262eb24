// The suite runner: each scenario in a process of its own, several at once, on a POSIX host.
#include "sim/Suite.h"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/Runner.h"
#include "sim/Timeline.h"
#include "sim/Transcript.h"

namespace sgsim {

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The transcript lines just before and at each failed expectation or failing step.
std::vector<std::string> FailureContext(const std::vector<Json::Value>& record) {
  constexpr size_t kBefore = 4;
  std::vector<size_t> shown;  // indexes of lines the transcript has (with text)
  for (size_t i = 0; i < record.size(); ++i) {
    if (record[i].isMember("text")) shown.push_back(i);
  }
  auto human = [&record](size_t i) {
    const Json::Value& v = record[i];
    return FormatClock(v["t"].asInt64()) + " [" + std::to_string(v["boot"].asInt()) + "] " + v["text"].asString();
  };
  std::vector<std::string> out;
  for (size_t k = 0; k < shown.size(); ++k) {
    const Json::Value& v = record[shown[k]];
    const std::string kind = v["kind"].asString();
    const bool failure = (kind == "expect" && !v["ok"].asBool()) || kind == "error";
    if (!failure) continue;
    std::string text;
    for (size_t j = k >= kBefore ? k - kBefore : 0; j <= k; ++j) text += human(shown[j]) + "\n";
    out.push_back(text);
  }
  return out;
}

std::string FlatName(const std::string& path) {
  std::string flat = fs::path(path).lexically_normal().replace_extension().string();
  std::string out;
  for (char c : flat) out += (c == '/') ? '_' : c;
  while (!out.empty() && (out[0] == '.' || out[0] == '_')) out.erase(0, 1);
  return out.empty() ? "scenario" : out;
}

// Kept names for the files of a suite, one each and no two alike: a second file whose flat name
// is taken ("a/b.json" and "a_b.json") gets "-2", "-3", ... after it.
std::vector<std::string> KeptNames(const std::vector<std::string>& files) {
  std::set<std::string> used;
  std::vector<std::string> names;
  for (const std::string& f : files) {
    const std::string flat = FlatName(f);
    std::string name = flat;
    for (int n = 2; !used.insert(name).second; ++n) name = flat + "-" + std::to_string(n);
    names.push_back(name);
  }
  return names;
}

// Whether a file can be made in the folder: a probe file is created and removed.
bool CanWriteIn(const std::string& dir, std::string* why) {
  std::string probe = dir + "/.selfguard-sim-probe-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

// Whether the report file can be written, without leaving one behind that was not there.
bool CanWriteFile(const std::string& path, std::string* why) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
    return true;
  }
  if (errno == EEXIST) fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

struct Running {
  size_t index = 0;
  std::chrono::steady_clock::time_point started;
  int progressFd = -1;   // the read end of the scenario's progress line, on a terminal
  std::string progress;  // the last it showed
  std::string machineDir;
};

// Reads what a scenario's process wrote of its progress line; keeps the last line it showed.
void ReadProgress(Running* r) {
  char buf[1024];
  ssize_t n;
  std::string text;
  while ((n = read(r->progressFd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  const size_t start = text.rfind('\r');
  if (start == std::string::npos) return;
  std::string line = text.substr(start + 1);
  const size_t erase = line.find("\x1b[K");
  if (erase != std::string::npos) line.erase(erase);
  const std::string prefix = "selfguard-sim: ";
  if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
  if (!line.empty()) r->progress = line;
}

}  // namespace

int RunSuite(const CommandLine& cmd, FILE* out, FILE* err) {
  std::vector<std::string> files;
  std::string problem;
  if (!ListScenarioFiles(cmd.paths, &files, &problem)) {
    std::fprintf(err, "selfguard-sim: %s\n", problem.c_str());
    return kExitInvalid;
  }
  if (!cmd.outDir.empty()) {
    std::error_code ec;
    fs::create_directories(cmd.outDir, ec);
    if (ec) {
      std::fprintf(err, "selfguard-sim: cannot create --out %s: %s\n", cmd.outDir.c_str(), ec.message().c_str());
      return kExitInvalid;
    }
    std::string why;
    if (!CanWriteIn(cmd.outDir, &why)) {
      std::fprintf(err, "selfguard-sim: cannot write in --out %s: %s\n", cmd.outDir.c_str(), why.c_str());
      return kExitInvalid;
    }
  }
  if (!cmd.junitPath.empty()) {
    std::string why;
    if (!CanWriteFile(cmd.junitPath, &why)) {
      std::fprintf(err, "selfguard-sim: cannot write --junit %s: %s\n", cmd.junitPath.c_str(), why.c_str());
      return kExitInvalid;
    }
  }
  std::string work = TemporaryFolderTemplate("selfguard-sim-suite-");
  if (mkdtemp(work.data()) == nullptr) {
    std::fprintf(err, "selfguard-sim: cannot create a temporary folder in %s: %s\n", TemporaryRoot().c_str(),
                 strerror(errno));
    return kExitInvalid;
  }
  const std::string workDir = work;
  const std::vector<std::string> keptNames = KeptNames(files);
  std::vector<std::string> keepProblem(files.size());  // why a failing scenario's files were not kept

  const auto suiteStart = std::chrono::steady_clock::now();
  char timestamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", std::gmtime(&now));

  std::vector<SuiteCase> cases(files.size());
  std::vector<Scenario> scenarios(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    cases[i].path = files[i];
    try {
      scenarios[i] = LoadScenarioFile(files[i]);
      cases[i].name = scenarios[i].name;
    } catch (const ScenarioError& e) {
      cases[i].invalid = true;
      cases[i].status = kExitInvalid;
      cases[i].error = e.what();
    }
  }

  int jobs = cmd.jobs;
  if (jobs <= 0) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    jobs = cores > 0 ? static_cast<int>(cores) : 1;
  }
  FILE* progress = cmd.progress && !cmd.json && isatty(fileno(err)) ? err : nullptr;
  auto transcriptPath = [&workDir](size_t i) { return workDir + "/" + std::to_string(i) + ".txt"; };
  auto recordPath = [&workDir](size_t i) { return workDir + "/" + std::to_string(i) + ".jsonl"; };

  std::map<pid_t, Running> running;
  size_t next = 0;
  size_t done = 0;
  size_t toRun = 0;
  int failedSoFar = 0;
  for (const SuiteCase& c : cases) toRun += c.invalid ? 0 : 1;
  auto showProgress = [&]() {
    if (progress == nullptr) return;
    std::string names;
    for (const auto& [pid, r] : running) {
      if (names.size() > 100) {
        names += ", ...";
        break;
      }
      names += (names.empty() ? "" : ", ") + fs::path(cases[r.index].path).filename().string();
      if (!r.progress.empty()) names += " " + r.progress;
    }
    ShowProgress(progress, "selfguard-sim: " + std::to_string(done) + " of " + std::to_string(toRun) + " run, " +
                               std::to_string(failedSoFar) + " failed" + (names.empty() ? "" : "; running " + names));
  };

  // An interrupt (^C, or a CI job's timeout) stops the suite: the scenarios running are ended and
  // the suite's temporary folder goes.
  g_interrupted = 0;
  struct sigaction onInterrupt {};
  onInterrupt.sa_handler = OnInterrupt;
  sigemptyset(&onInterrupt.sa_mask);
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  sigaction(SIGINT, &onInterrupt, &oldInt);
  sigaction(SIGTERM, &onInterrupt, &oldTerm);

  std::fflush(nullptr);
  while ((next < cases.size() || !running.empty()) && !g_interrupted) {
    while (next < cases.size() && static_cast<int>(running.size()) < jobs) {
      const size_t i = next++;
      if (cases[i].invalid) continue;
      // The machine folder is the suite's to remove, however the scenario's process ends.
      std::string machineDir;
      try {
        machineDir = MakeTemporaryMachineDir();
      } catch (const std::exception& e) {
        cases[i].status = kExitFailed;
        cases[i].failures.push_back(e.what());
        continue;
      }
      int progressPipe[2] = {-1, -1};
      if (progress != nullptr && pipe(progressPipe) != 0) progressPipe[0] = progressPipe[1] = -1;
      const pid_t child = fork();
      if (child < 0) {
        cases[i].status = kExitFailed;
        cases[i].failures.push_back(std::string("cannot start the scenario's process: ") + strerror(errno));
        if (progressPipe[0] >= 0) close(progressPipe[0]), close(progressPipe[1]);
        continue;
      }
      if (child == 0) {
        // A process group of its own with its boots, so that the suite can end them together.
        setpgid(0, 0);
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        for (const auto& [pid, r] : running) {
          if (r.progressFd >= 0) close(r.progressFd);
        }
        FILE* transcript = std::fopen(transcriptPath(i).c_str(), "w");
        FILE* record = std::fopen(recordPath(i).c_str(), "w");
        if (transcript == nullptr || record == nullptr) _exit(kExitInvalid);
        RunOptions options;
        options.json = false;
        options.logLevel = cmd.logLevel;
        options.seed = cmd.hasSeed ? cmd.seed : scenarios[i].hasSeed ? scenarios[i].seed : 1;
        options.record = record;
        options.stepCount = scenarios[i].steps.size();
        if (progressPipe[0] >= 0) {
          close(progressPipe[0]);
          options.progress = fdopen(progressPipe[1], "w");
        }
        int status = kExitFailed;
        try {
          options.machineDir = machineDir;
          status = RunScenario(scenarios[i], options, "", transcript).status;
        } catch (const std::exception& e) {
          std::fprintf(transcript, "FAIL %s\n", e.what());
        }
        std::error_code ec;
        if (!options.machineDir.empty()) fs::remove_all(options.machineDir, ec);
        std::fflush(nullptr);
        _exit(status);
      }
      setpgid(child, child);
      Running r;
      r.index = i;
      r.machineDir = machineDir;
      r.started = std::chrono::steady_clock::now();
      if (progressPipe[0] >= 0) {
        close(progressPipe[1]);
        fcntl(progressPipe[0], F_SETFL, O_NONBLOCK);
        r.progressFd = progressPipe[0];
      }
      running[child] = r;
    }
    showProgress();
    if (running.empty()) continue;
    int status = 0;
    pid_t child = 0;
    if (progress != nullptr) {
      // On a terminal: the running scenarios' progress a few times a second, until one ends.
      std::vector<pollfd> fds;
      for (const auto& [pid, r] : running) {
        if (r.progressFd >= 0) fds.push_back(pollfd{r.progressFd, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 250);
      for (auto& [pid, r] : running) {
        if (r.progressFd >= 0) ReadProgress(&r);
      }
      child = waitpid(-1, &status, WNOHANG);
      if (child == 0) continue;
    } else {
      child = waitpid(-1, &status, 0);
    }
    if (child < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto it = running.find(child);
    if (it == running.end()) continue;
    if (it->second.progressFd >= 0) close(it->second.progressFd);
    {
      std::error_code ec;
      fs::remove_all(it->second.machineDir, ec);
    }
    SuiteCase& c = cases[it->second.index];
    const size_t i = it->second.index;
    c.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.started).count();
    running.erase(it);
    ++done;

    const std::vector<Json::Value> record = ReadRecordFile(recordPath(i));
    bool summarised = false;
    if (!record.empty() && record.back()["kind"].asString() == "summary") {
      const Json::Value& s = record.back();
      c.expectations = s["expectations"].asInt();
      c.failed = s["failed"].asInt();
      c.virtualMs = s["t"].asInt64();
      for (const Json::Value& f : s["failures"]) c.failures.push_back(f.asString());
      summarised = true;
    }
    if (WIFEXITED(status) && summarised) {
      c.status = WEXITSTATUS(status) == kExitPassed ? kExitPassed : kExitFailed;
    } else {
      c.status = kExitFailed;
      c.failures.push_back(WIFSIGNALED(status) ? std::string("the scenario's process died of signal ") +
                                                     std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")"
                                               : std::string("the scenario's run ended without its summary"));
    }
    if (c.status != kExitPassed) {
      ++failedSoFar;
      c.transcript = ReadText(transcriptPath(i));
      c.failureContext = FailureContext(record);
      if (!cmd.outDir.empty()) {
        const std::string base = cmd.outDir + "/" + keptNames[i];
        std::ofstream transcript(base + ".txt", std::ios::binary | std::ios::trunc);
        transcript << c.transcript;
        transcript.close();
        std::string error;
        if (!transcript) keepProblem[i] = "cannot write " + base + ".txt";
        else if (!WriteTimelinePage(base + ".html", c.path, scenarios[i], record, &error))
          keepProblem[i] = "cannot write " + base + ".html" + (error.empty() ? "" : ": " + error);
      }
    }
    std::remove(transcriptPath(i).c_str());
    std::remove(recordPath(i).c_str());
  }
  ClearProgress();
  const bool interrupted = g_interrupted != 0;
  for (auto& [pid, r] : running) {
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (r.progressFd >= 0) close(r.progressFd);
    std::error_code ec;
    fs::remove_all(r.machineDir, ec);
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  std::error_code ec;
  fs::remove_all(workDir, ec);
  if (interrupted) {
    std::fprintf(err, "selfguard-sim: interrupted after %zu of %zu scenarios (%zu stopped while running)\n", done, toRun,
                 running.size());
    return kExitInterrupted;
  }
  const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - suiteStart).count();

  int passed = 0;
  int failed = 0;
  int invalid = 0;
  for (const SuiteCase& c : cases) {
    const std::string times = SuiteSeconds(c.wallSeconds) + " s, virtual " + FormatClock(c.virtualMs);
    if (c.invalid) {
      ++invalid;
      if (cmd.json) {
        std::fprintf(out, "{\"kind\":\"scenario\",\"file\":%s,\"status\":2,\"error\":%s}\n", QuoteJson(c.path).c_str(),
                     QuoteJson(c.error).c_str());
      } else {
        std::fprintf(out, "INVALID %s\n", c.error.c_str());
      }
      continue;
    }
    if (c.status == kExitPassed) ++passed;
    else ++failed;
    if (cmd.json) {
      Json::Value failures(Json::arrayValue);
      for (const std::string& f : c.failures) failures.append(f);
      std::fprintf(out,
                   "{\"kind\":\"scenario\",\"file\":%s,\"status\":%d,\"expectations\":%d,\"failed\":%d,\"failures\":%s,"
                   "\"wallSeconds\":%s,\"virtualMs\":%lld}\n",
                   QuoteJson(c.path).c_str(), c.status, c.expectations, c.failed, CompactJson(failures).c_str(),
                   SuiteSeconds(c.wallSeconds).c_str(), static_cast<long long>(c.virtualMs));
    } else if (c.status == kExitPassed) {
      if (cmd.verbose) std::fprintf(out, "ok   %s (%d expectations; %s)\n", c.path.c_str(), c.expectations, times.c_str());
    } else {
      std::fprintf(out, "FAIL %s (%d of %d expectations failed; %s)\n", c.path.c_str(), c.failed, c.expectations,
                   times.c_str());
      for (const std::string& f : c.failures) std::fprintf(out, "       %s\n", f.c_str());
      if (!cmd.outDir.empty()) {
        const std::string base = cmd.outDir + "/" + keptNames[&c - cases.data()];
        const std::string& problem = keepProblem[&c - cases.data()];
        if (problem.empty()) std::fprintf(out, "       transcript %s.txt, timeline %s.html\n", base.c_str(), base.c_str());
        else std::fprintf(out, "       not kept: %s\n", problem.c_str());
      } else {
        std::fputs(c.transcript.c_str(), out);
      }
    }
  }
  int status = invalid > 0 ? kExitInvalid : failed > 0 ? kExitFailed : kExitPassed;
  if (!cmd.junitPath.empty()) {
    std::ofstream report(cmd.junitPath, std::ios::binary | std::ios::trunc);
    report << JunitReport(cases, wallSeconds, timestamp);
    report.close();
    if (!report) {
      // Found writable before the run; the summary below still tells how the run went.
      std::fprintf(err, "selfguard-sim: cannot write --junit %s\n", cmd.junitPath.c_str());
      status = kExitInvalid;
    }
  }
  if (cmd.json) {
    std::fprintf(out, "{\"kind\":\"suite\",\"scenarios\":%zu,\"passed\":%d,\"failed\":%d,\"invalid\":%d,\"wallSeconds\":%s,\"exit\":%d}\n",
                 cases.size(), passed, failed + invalid, invalid, SuiteSeconds(wallSeconds).c_str(), status);
  } else {
    std::fprintf(out, "selfguard-sim: %zu scenarios, %d passed, %d failed%s in %s s\n", cases.size(), passed,
                 failed + invalid, invalid > 0 ? (" (" + std::to_string(invalid) + " invalid)").c_str() : "",
                 SuiteSeconds(wallSeconds).c_str());
  }
  return status;
}

}  // namespace sgsim
