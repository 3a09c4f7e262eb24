#include "tests/faults/FaultSweep.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "host/Clock.h"
#include "host/ref/HostControl.h"

namespace faultsweep {

namespace {

FILE* g_report = nullptr;
std::string g_faultedApi;
bool g_answerLost = false;

constexpr char kAnswerType[] = "T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD";

// Arguments that name an object of this run rather than a place in the code.
bool IsStableArgument(const std::string& name) { return name.find("handle") == std::string::npos; }

std::string Clean(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == '\x1f') c = ' ';
  }
  return text;
}

// Codes Windows gives for each failing call, as its documentation and a real machine show them.
const std::map<std::string, std::vector<uint32_t>>& ErrorTable() {
  static const std::map<std::string, std::vector<uint32_t>> table = {
      // Service control manager.
      {"OpenSCManagerW", {5}},
      // 1060 (no such service) only where the service is missing, which the machine answers
      // itself: failing an open of a service that exists with it would make the machine lie.
      {"OpenServiceA", {5}},
      {"CreateServiceA", {1073, 1072, 5}},
      {"StartServiceW", {1058, 577, 2, 1275, 1056}},
      {"ControlService", {1052, 1061, 1062}},
      {"QueryServiceStatus", {6, 5}},
      {"DeleteService", {1072, 5}},
      // Fails only for a handle that is not open, which the module never passes: recorded,
      // never failed.
      {"CloseServiceHandle", {}},
      // Registry.
      {"RegCreateKeyExA", {5, 1450}},
      {"RegOpenKeyExA", {2, 5}},
      {"RegSetValueExA", {5, 1450}},
      {"RegQueryValueExA", {2, 234}},
      {"RegGetValueA", {2, 5}},
      {"RegDeleteValueA", {2, 5}},
      {"RegFlushKey", {5}},
      // As CloseServiceHandle: 6 only for a key that is not open.
      {"RegCloseKey", {}},
      // Files and devices.
      {"CreateFileA", {5, 2, 32}},
      {"CreateFileW", {5, 2, 32}},
      {"DeleteFileA", {5, 32}},
      {"CloseHandle", {}},  // as CloseServiceHandle
      {"DeviceIoControl", {1, 31, 995}},
      {"GetOverlappedResult", {31, 995}},
      {"CreateEventA", {1450}},
      {"WaitForSingleObject", {6}},
      {"QueryDosDeviceW", {2, 122}},
      {"QueryDosDeviceA", {2, 122}},
      {"FindFirstFileW", {2, 5}},
      {"FindFirstFileA", {2, 5}},
      // Text, system and event log.
      {"MultiByteToWideChar", {1113, 122}},
      {"WideCharToMultiByte", {1113, 122}},
      {"ExpandEnvironmentStringsW", {203}},
      {"GetModuleHandleW", {126}},
      {"GetProcAddress", {127}},
      {"RtlGetVersion", {31}},
      {"VerifyVersionInfoW", {1150}},
      {"OpenEventLogA", {5, 1722}},
      {"ReadEventLogW", {1500, 87}},
      {"CloseEventLog", {}},  // as RegCloseKey
      // Without a result: recorded, never failed.
      {"GetNativeSystemInfo", {}},
      // Host operations.
      {"WriteNewFile", {5, 112, 32}},
      {"WriteNewFileData", {112}},
      {"CopyFileW", {5, 112, 32}},
      {"RemoveFile", {5, 32}},
      {"ReadFullFile", {5, 32}},
      {"MakeDirPath", {5, 112}},
      {"RemoveDir", {5, 32, 145}},
      {"SetExecPremission", {5}},
      {"StartProcessAndWait", {2, 5, 193}},
      {"StartProcess", {2, 5}},
      {"KillProcess", {5}},
      {"GetCgroupPath", {2}},
      {"GetSelfDiskFreeSpace", {5}},
      {"IsDiskFull", {5}},
      {"AddProtocolHandler", {5}},
      {"RegClientMsg", {5}},
      {"RegVirtualClient", {5}},
      {"startThread", {8}},
      {"startTimer", {8}},
      // The message transmit and exception-information proxies: the agent's service does not
      // take the message or the registration (its pipe is gone).
      {"SendMsg", {233}},
      {"RegMtInfoCallback", {233}},
      // Process look-ups: no snapshot of the processes (8); a process that is protected (5)
      // or has just ended (87); its command line unreadable across the WoW64 boundary (299);
      // the service's status unreadable (5) or the service not active (1062).
      {"EnumProcess", {8}},
      {"IsProcessRunning", {8}},
      {"GetPidsByName", {8}},
      {"GetProcessPath", {5, 87}},
      {"GetProcessCmdLine", {5, 87, 299}},
      {"GetServicePid", {5, 1062}},
  };
  return table;
}

struct ChildResult {
  std::vector<std::string> failures;
  std::vector<Site> calls;
  bool fired = false;
  bool finished = false;
  int status = 0;
};

bool SameArgs(const simwin::CallArgs& recorded, const std::map<std::string, std::string>& args) {
  size_t stable = 0;
  for (const auto& [name, value] : recorded) {
    if (!IsStableArgument(name)) continue;
    ++stable;
    auto it = args.find(name);
    if (it == args.end() || Clean(it->second) != Clean(value)) return false;
  }
  return stable == args.size();
}

void WriteCalls(FILE* out) {
  for (const simwin::CallRecord& call : simwin::Calls()) {
    std::string line = "call\t" + Clean(call.api);
    for (const auto& [name, value] : call.args) {
      if (IsStableArgument(name)) line += "\t" + Clean(name) + "\x1f" + Clean(value);
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
}

// Whether the fault fired: the (occurrence + 1)th call of the site ended with the code.
bool Fired(const Site& site, uint32_t error) {
  int seen = 0;
  for (const simwin::CallRecord& call : simwin::CallsOf(site.api)) {
    if (!SameArgs(call.args, site.args)) continue;
    if (seen++ == site.occurrence) return call.result == error;
  }
  return false;
}

// Runs the flow in a child: arrange, record from there on, fail `site` (when given) with
// `error`, then the checks and the next step.
ChildResult RunChild(const Flow& flow, const Site* site, uint32_t error) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.failures.push_back(std::string("pipe: ") + std::strerror(errno));
    return result;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    result.failures.push_back(std::string("fork: ") + std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (child == 0) {
    close(fds[0]);
    g_report = fdopen(fds[1], "w");
    char tmpl[] = "/tmp/sg-faults-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) _exit(3);
    const std::string dir = tmpl;
    simwin::ResetMachine(dir);
    qvt::CClock::UseVirtual(1796112000000);  // 2026-12-01T08:00:00Z
    hostref::Init(hostref::HostSetup());
    flow.arrange();
    simwin::ClearCalls();
    if (site != nullptr) {
      g_faultedApi = site->api;
      simwin::FaultSpec fault;
      fault.api = site->api;
      fault.match = site->args;
      fault.error = error;
      fault.times = 1;
      fault.skip = site->occurrence;
      simwin::AddFault(fault);
    }
    flow.run();
    simwin::ClearFaults();
    if (site == nullptr) {
      WriteCalls(g_report);
    } else if (Fired(*site, error)) {
      std::fprintf(g_report, "fired\n");
      // The host did not take the task's answer: the module sent it once, the server saw none.
      auto type = site->args.find("type");
      g_answerLost = site->api == "SendMsg" && type != site->args.end() && type->second == kAnswerType;
    }
    flow.check();
    flow.next();
    if (std::getenv("FAULT_SWEEP_LOG") != nullptr) {
      for (const hostref::LogLine& l : hostref::LogLines()) {
        std::fprintf(stderr, "  log %d %s:%d: %s\n", l.level, l.file.c_str(), l.line, l.text.c_str());
      }
    }
    std::fprintf(g_report, "done\n");
    std::fflush(g_report);
    hostref::Shutdown();
    const std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) _exit(4);
    std::fclose(g_report);
    // exit, not _exit: the sanitizers' end-of-process reports (leaks, races) must run.
    std::exit(0);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  std::map<std::pair<std::string, std::map<std::string, std::string>>, int> seen;
  while ((n = getline(&line, &cap, in)) > 0) {
    std::string text(line, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("fail\t", 0) == 0) {
      result.failures.push_back(text.substr(5));
    } else if (text == "fired") {
      result.fired = true;
    } else if (text == "done") {
      result.finished = true;
    } else if (text.rfind("call\t", 0) == 0) {
      std::istringstream fields(text.substr(5));
      Site s;
      std::string field;
      std::getline(fields, s.api, '\t');
      while (std::getline(fields, field, '\t')) {
        const size_t sep = field.find('\x1f');
        if (sep != std::string::npos) s.args[field.substr(0, sep)] = field.substr(sep + 1);
      }
      s.occurrence = seen[{s.api, s.args}]++;
      result.calls.push_back(s);
    }
  }
  free(line);
  std::fclose(in);
  while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

const KnownException* Known(const Flow& flow, const Site& site, uint32_t error, const std::string& problem) {
  for (const KnownException& k : flow.known) {
    if ((k.api.empty() || k.api == site.api) && (k.error == 0 || k.error == error) &&
        problem.find(k.problem) != std::string::npos) {
      return &k;
    }
  }
  return nullptr;
}

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("died of signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "ended with status " + std::to_string(WEXITSTATUS(status));
  }
  return "";
}

}  // namespace

std::string Site::Describe() const {
  std::string text = api + "(";
  bool first = true;
  for (const auto& [name, value] : args) {
    text += (first ? "" : ", ") + name + "=" + value;
    first = false;
  }
  return text + ") #" + std::to_string(occurrence + 1);
}

void Fail(const std::string& what) {
  if (g_report != nullptr) {
    std::fprintf(g_report, "fail\t%s\n", Clean(what).c_str());
    std::fflush(g_report);
  }
}

const std::string& FaultedApi() { return g_faultedApi; }

bool AnswerLost() { return g_answerLost; }

const std::vector<uint32_t>& ErrorsFor(const std::string& api) {
  static const std::vector<uint32_t> kDefault = {5};
  auto it = ErrorTable().find(api);
  return it != ErrorTable().end() ? it->second : kDefault;
}

SweepResult Sweep(const Flow& flow, size_t shard, size_t shards) {
  SweepResult sweep;
  ChildResult recording = RunChild(flow, nullptr, 0);
  EXPECT_EQ(StatusText(recording.status), "") << flow.name << ": the fault-free run";
  EXPECT_TRUE(recording.finished) << flow.name << ": the fault-free run did not finish";
  for (const std::string& f : recording.failures) {
    if (Known(flow, Site(), 0, f) != nullptr) {
      ++sweep.known;
      std::printf("known exception, %s, no fault: %s\n", flow.name, f.c_str());
      continue;
    }
    ADD_FAILURE() << flow.name << ", no fault: " << f;
  }
  sweep.sites = recording.calls.size();
  // FAULT_SWEEP_SITE=TEXT runs only the sites whose description contains TEXT.
  const char* only = std::getenv("FAULT_SWEEP_SITE");
  for (size_t index = 0; index < recording.calls.size(); ++index) {
    const Site& site = recording.calls[index];
    if (index % shards != shard) continue;
    if (only != nullptr && site.Describe().find(only) == std::string::npos) continue;
    for (uint32_t error : ErrorsFor(site.api)) {
      ++sweep.runs;
      ChildResult r = RunChild(flow, &site, error);
      std::vector<std::string> problems = r.failures;
      // A crash, a sanitizer report, an unfinished run or a fault that did not fire is never a
      // known exception.
      const size_t checked = problems.size();
      const std::string status = StatusText(r.status);
      if (!status.empty()) problems.push_back(status);
      if (status.empty() && !r.finished) problems.push_back("the run did not finish");
      if (r.finished && !r.fired) problems.push_back("the fault did not fire (the flow took another way)");
      for (size_t i = 0; i < problems.size(); ++i) {
        const std::string& p = problems[i];
        if (i < checked && Known(flow, site, error, p) != nullptr) {
          ++sweep.known;
          std::printf("known exception, %s: %s fails with %u: %s\n", flow.name, site.Describe().c_str(), error,
                      p.c_str());
          continue;
        }
        ADD_FAILURE() << flow.name << ": " << site.Describe() << " fails with " << error << ": " << p;
      }
    }
  }
  std::printf("%s (part %zu of %zu): %zu call sites, %zu faulted runs, %zu known exceptions\n", flow.name,
              shard + 1, shards, sweep.sites, sweep.runs, sweep.known);
  return sweep;
}

}  // namespace faultsweep
