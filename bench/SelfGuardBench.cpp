// selfguard-bench: the project's performance figures, one JSON object per line:
//   {"name": ..., "value": ..., "unit": ..., "floor": ..., "ratio": ...}
// Each floor is measured in the same run as its figure, on the same machine, so that the ratio
// means something on a machine shared with other work. ratio is how many times the floor's cost
// the figure is: value / floor for times and sizes, floor / value for rates.
//
//   selfguard-bench --sim PATH [--quick] [--only PREFIX]
//
// --sim names the selfguard-sim to measure; --quick shortens every run (for CI), the minute of
// idle CPU to 10 s among them. --long is still taken and changes nothing: every figure is in the
// default run.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <cstring>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/Clock.h"
#include "kernel/DriverEventHandler.h"
#include "kernel/DriverSecGuard.h"
#include "platform/SecGuardDriverInterface.h"
#include "host/ref/HostControl.h"
#include "module/ModuleSelfGuard.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimWin.h"
#include "runtime/SelfGuardMain.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string sim;
  bool quick = false;
  std::string only;
};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6g", v);
  return buf;
}

// --only PREFIX: the figures whose names start with it.
std::string g_only;

bool Wanted(const std::string& name) { return name.compare(0, g_only.size(), g_only) == 0; }

// Whether any figure whose name starts with `group` is wanted: a group's measurement runs for
// "--only stop_" as for "--only stop_after".
bool Covers(const std::string& group) {
  const size_t n = std::min(group.size(), g_only.size());
  return group.compare(0, n, g_only, 0, n) == 0;
}

// Prints a wanted figure; the others a shared measurement gives are left out.
int g_printed = 0;

// `samples`, when given, is how many timings a median or percentile was taken over.
void Print(const std::string& name, double value, const std::string& unit, double floor, bool rate, int samples = -1) {
  if (!Wanted(name)) return;
  ++g_printed;
  const double ratio = rate ? (value > 0 ? floor / value : 0) : (floor > 0 ? value / floor : 0);
  const std::string count = samples >= 0 ? ", \"samples\": " + std::to_string(samples) : "";
  std::printf("{\"name\": \"%s\", \"value\": %s, \"unit\": \"%s\", \"floor\": %s, \"ratio\": %s%s}\n", name.c_str(),
              Number(value).c_str(), unit.c_str(), Number(floor).c_str(), Number(ratio).c_str(), count.c_str());
  std::fflush(stdout);
}


// ---------------------------------------------------------------------------------------------
// Scenarios run by selfguard-sim
// ---------------------------------------------------------------------------------------------

const char kInstall[] =
    R"({"server": {"type": "T_MSG_CHECK", "content": {"check": "rtap", "cmd_idx": "1", "view_type": "--kyrsecguard-config", "view_object": "i", "view_param": {"$base64": {"check_info": {"--kyrsecguard-config": {"cmdType": "install", "kernelGray": true}}}}}}},
    {"expect": {"state": 0, "within": "10s"}},
)";

// The module started, configured and (when `install`) with the driver installed, then `body`.
std::string Scenario(bool install, const std::string& body) {
  std::string s = R"({"name": "bench", "machine": {"mtInterval": "6h"}, "steps": [
    {"start": {}},
    {"server": {"type": "T_MSG_PUSH_CLIENT_CONF", "content": {"client_conf": {"self_guard_mode": "0"}}}},
    {"expect": {"log": "uninstall old KyrSecGuard success", "level": 4, "within": "10s"}},
)";
  if (install) s += kInstall;
  s += body;
  s += R"(    {"stop": {}}, {"expect": {"result": true}}]})";
  return s;
}

std::string IdleDays(bool install, double days) {
  return Scenario(install, "    {\"wait\": \"" + Number(days * 24) + "h\"},\n");
}

// Installed, and every hour a blocked attempt that the module reports to the server.
std::string SoakDays(double days) {
  std::string body;
  const int hours = static_cast<int>(std::lround(days * 24));
  for (int h = 0; h < hours; ++h) {
    body += R"(    {"driverEvent": {"type": 7, "pid": 4321, "path": "\\Device\\HarddiskVolume3\\Tools\\x.exe", "file": "\\Device\\HarddiskVolume3\\Program Files\\Orvel\\bin\\Brevant.exe"}},
    {"wait": "1h"},
)";
  }
  return Scenario(true, body);
}

struct SimRun {
  double seconds = 0;
  double maxRssMiB = 0;
  bool ok = false;
};

// The peak resident memory (VmHWM) of a process that has not exited yet, in KiB; 0 when unknown.
double PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

// Waits for a selfguard-sim started with PTRACE_TRACEME (stopped at its exec) and for every
// process it forks (each boot runs in one), and takes the peak resident memory of each as it
// exits, while its memory is still there to read. The rusage of the child would not do: its
// peak includes this process's, which the child was a copy of until it ran exec. The largest
// peak, in KiB, or 0 when the child could not be traced; *status is the child's exit status.
double WaitTracing(pid_t pid, int* status) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFSTOPPED(st)) {  // not traced: it has ended already
    *status = st;
    return 0;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  double peak = 0;
  for (;;) {
    const pid_t who = waitpid(-1, &st, __WALL);
    if (who < 0) {
      if (errno == EINTR) continue;
      break;  // none left
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (who == pid) *status = st;
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    const int event = st >> 16;
    const int signal = WSTOPSIG(st);
    int pass = 0;
    if (event == PTRACE_EVENT_EXIT) {
      peak = std::max(peak, PeakKiB(who));
    } else if (event == 0 && signal != SIGSTOP && signal != SIGTRAP) {
      pass = signal;  // a signal of its own, delivered as it would be (a new child starts stopped)
    }
    ptrace(PTRACE_CONT, who, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(pass)));
  }
  return peak;
}

// Runs selfguard-sim on `scenario`; with `peakMemory` also takes its peak resident memory.
SimRun RunSim(const Options& o, const std::string& scenario, bool peakMemory = false) {
  char dir[] = "/tmp/selfguard-bench-XXXXXX";
  SimRun r;
  if (!mkdtemp(dir)) return r;
  const std::string file = std::string(dir) + "/scenario.json";
  std::ofstream(file) << scenario;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (peakMemory) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execl(o.sim.c_str(), o.sim.c_str(), "run", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  double peakKiB = 0;
  if (peakMemory) {
    peakKiB = WaitTracing(pid, &status);
  } else {
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  r.seconds = Seconds(start, Clock::now());
  if (peakMemory && peakKiB == 0) {
    std::fprintf(stderr, "selfguard-bench: cannot trace selfguard-sim for its peak memory\n");
  }
  r.maxRssMiB = peakKiB / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!r.ok) std::fprintf(stderr, "selfguard-bench: selfguard-sim failed (status %d) on a bench scenario\n", status);
  return r;
}

// Days per second of real time, from two runs that differ only in length, so that start-up and
// the end of the run cancel out.
double SimDaysPerSecond(const Options& o, const std::function<std::string(double)>& make, double shortDays,
                        double longDays) {
  const SimRun a = RunSim(o, make(shortDays));
  const SimRun b = RunSim(o, make(longDays));
  const double dt = b.seconds - a.seconds;
  return dt > 0 ? (longDays - shortDays) / dt : 0;
}

// ---------------------------------------------------------------------------------------------
// Floors on the virtual clock
// ---------------------------------------------------------------------------------------------

// What an idle day strictly costs: a loop thread that sleeps two seconds a turn, 43200 turns a
// day, on the clock's hand-offs; the driver lets the time pass, as the runner does. With
// `queueCheck` the turn also makes the one system call the flag file's check strictly needs:
// its absence is known from folder listings kept under a watch, and whether they still hold is
// one question to the watch queue (FIONREAD), here on a queue watching the flag file's folder
// and the folders above it, as the lookup's does. Days per second of real time.
// The clock becomes virtual for good in the process that asks for it: such a measurement runs
// in a child of its own, which hands back one number.
double InChild(const std::function<double()>& measure) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double v = measure();
    if (write(fds[1], &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double v = 0;
  if (read(fds[0], &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) v = 0;
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return v;
}

double FloorDaysPerSecond(bool queueCheck, double days) {
  return InChild([=] {
    char dir[] = "/tmp/selfguard-bench-XXXXXX";
    if (!mkdtemp(dir)) return 0.0;
    const std::filesystem::path folder = std::string(dir) + "/C/Program Files/Orvel/client";
    std::filesystem::create_directories(folder);
    const int queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (queue < 0) return 0.0;
    inotify_add_watch(queue, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    for (std::filesystem::path p = folder; p != p.root_path(); p = p.parent_path()) {
      inotify_add_watch(queue, p.parent_path().c_str(), IN_MOVE_SELF | IN_DELETE_SELF);
    }
    const uint64_t turns = static_cast<uint64_t>(days * 43200);
    qvt::CClock::UseVirtual(0);
    qvt::CClockEvent finished;
    const Clock::time_point start = Clock::now();
    std::thread loop = qvt::CClock::SpawnThread(
        [&] {
          for (uint64_t i = 0; i < turns; ++i) {
            int queued = 0;
            if (queueCheck) ioctl(queue, FIONREAD, &queued);
            qvt::CClock::SleepMs(2000);
          }
        },
        &finished);
    qvt::CClock::Advance(turns * 2000 + 1000);
    qvt::CClock::Join(loop, finished);
    const double result = days / Seconds(start, Clock::now());
    close(queue);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
  });
}

// ---------------------------------------------------------------------------------------------
// StopWork latency, on the real clock
// ---------------------------------------------------------------------------------------------

struct Percentiles {
  double median = 0;
  double p99 = 0;
  int samples = 0;
};

// The nearest-rank percentile of sorted values: the smallest value that at least `percent` of
// them do not exceed, v[ceil(percent / 100 * n) - 1]; the p99 of 100 values is the 99th, of
// 1000 the 990th.
double NearestRank(const std::vector<double>& sorted, size_t percent) {
  const size_t rank = (percent * sorted.size() + 99) / 100;
  return sorted[std::max<size_t>(rank, 1) - 1];
}

Percentiles Of(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.samples = static_cast<int>(v.size());
  p.median = NearestRank(v, 50);
  p.p99 = NearestRank(v, 99);
  return p;
}

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Waits (real time) until every thread the host started waits on the clock: the thread to be
// stopped has gone into its wait. False after 10 s.
bool AllWaiting() {
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  while (qvt::CClock::WaitingCount() < qvt::CClock::ParticipantCount()) {
    if (Clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// How long a thread to be stopped has waited before the stop is timed, for the figures and
// their floor alike. A thread woken a few microseconds after it went to sleep wakes on a CPU
// that has not gone idle yet, and costs less than half of what one that has slept a while
// does (measured here: 30 µs against 60 to 120 µs after 0.1 to 0.5 ms of sleep).
constexpr auto kAsleepBeforeStop = std::chrono::milliseconds(1);

// Wake and join an idle thread: what any stop of a waiting thread costs at least.
Percentiles WakeAndJoin(int cycles) {
  std::vector<double> us;
  for (int i = 0; i < cycles; ++i) {
    qvt::CClockEvent stop, finished;
    std::atomic<bool> waiting{false};
    std::thread t = qvt::CClock::SpawnThread(
        [&] {
          waiting = true;
          stop.Wait(60000);
        },
        &finished);
    while (!waiting) std::this_thread::yield();
    AllWaiting();
    std::this_thread::sleep_for(kAsleepBeforeStop);
    const Clock::time_point a = Clock::now();
    stop.Set();
    qvt::CClock::Join(t, finished);
    us.push_back(Micros(a, Clock::now()));
  }
  return Of(us);
}

// Counts the log lines that mark where the main thread has got to.
class LogMarks {
 public:
  LogMarks() {
    hostref::SetLogSink([this](const hostref::LogLine& line) {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& [text, count] : counts_) {
        if (line.text.find(text) != std::string::npos) ++count;
      }
    });
  }
  ~LogMarks() { hostref::SetLogSink(nullptr); }
  void Watch(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    counts_[text];
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    return counts_[text];
  }
  // Waits (real time) until `text` has been written more than `seen` times.
  bool WaitPast(const std::string& text, int seen) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (Count(text) <= seen) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }

 private:
  std::mutex m_;
  std::map<std::string, int> counts_;
};

void WriteMachineFile(const std::string& windowsPath, const std::string& content) {
  const std::string host = simwin::HostPath(windowsPath);
  std::filesystem::create_directories(host.substr(0, host.rfind('/')));
  std::ofstream(host, std::ios::binary) << content;
}

// What the agent's installation leaves on the machine, as the scenario runner lays it out.
void LayOutInstallation(const hostref::HostSetup& setup) {
  WriteMachineFile("C:/Windows/System32/drivers/fltmgr.sys", "fltmgr.sys: test image of the filter manager\n");
  WriteMachineFile(setup.appDir + "/" + setup.hostProgram, setup.hostProgram + ": test image of the agent's service program\n");
  WriteMachineFile(setup.appDir + "/KyrSecGuard64_10.sys", "KyrSecGuard64_10.sys: test image of the KyrSecGuard driver for Windows 10\n");
  WriteMachineFile(setup.appDir + "/KyrSecGuard64.sys", "KyrSecGuard64.sys: test image of the KyrSecGuard driver\n");
}

const char kInstallCheck[] =
    R"({"check":"rtap","cmd_idx":"1","view_type":"--kyrsecguard-config","view_object":"i","view_param":"eyJjaGVja19pbmZvIjp7Ii0ta3lyc2VjZ3VhcmQtY29uZmlnIjp7ImNtZFR5cGUiOiJpbnN0YWxsIiwia2VybmVsR3JheSI6dHJ1ZX19fQ=="})";
const char kUninstallCheck[] =
    R"({"check":"rtap","cmd_idx":"2","view_type":"--kyrsecguard-config","view_object":"u","view_param":"eyJjaGVja19pbmZvIjp7Ii0ta3lyc2VjZ3VhcmQtY29uZmlnIjp7ImNtZFR5cGUiOiJ1bmluc3RhbGwiLCJrZXJuZWxHcmF5Ijp0cnVlfX19"})";
const char kTaskResult[] = "T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD";

// StopWork while the main thread runs an installation task, in one of its waits (the driver's
// 50 ms pause after its device opens): StopWork returns once the task has ended and the thread
// with it. The figure is how long after the task's last act, its result to the server, StopWork
// returns: the stop's own cost beyond the task's remaining time. A module restarted in the same
// process keeps the driver it installed, and an install then answers at once that it is
// installed; so each cycle has the loop remove it first (an uninstall task queued just before
// the install, both run in the same turn), and the install runs afresh. A cycle whose install
// result still came before the stop is not counted, and another is run in its place, up to
// twice as many as asked for; the figure gives how many were counted.
void StopAfterTaskFigure(const Options& o, const hostref::HostSetup& setup, LogMarks& marks,
                         const Percentiles& floor) {
  LayOutInstallation(setup);
  std::mutex m;
  Clock::time_point resultAt{};
  int results = 0;
  hostref::SetMessageSink([&](const hostref::SentMessage& msg) {
    const Clock::time_point at = Clock::now();
    if (msg.type != kTaskResult) return;
    Json::Value result;
    Json::Reader().parse(msg.content, result);
    if (result["check_msg"][0]["execinfo"][0]["cmdType"] != "install") return;
    std::lock_guard<std::mutex> lk(m);
    resultAt = at;
    ++results;
  });
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();
  const std::string started = "uninstall old KyrSecGuard success";
  const std::string begun = "begin to install self guard";
  marks.Watch(started);
  marks.Watch(begun);
  std::vector<double> us;
  const int wanted = o.quick ? 5 : 10;
  for (int cycle = 0; cycle < 2 * wanted && static_cast<int>(us.size()) < wanted; ++cycle) {
    const int seenStart = marks.Count(started);
    const int seenBegun = marks.Count(begun);
    int seenResults = 0;
    {
      std::lock_guard<std::mutex> lk(m);
      seenResults = results;
    }
    if (!module->StartWork() || !marks.WaitPast(started, seenStart)) {
      std::fprintf(stderr, "selfguard-bench: the module does not start\n");
      module->StopWork();
      break;
    }
    hostref::DeliverServerMessage("T_MSG_CHECK", kUninstallCheck);
    hostref::DeliverServerMessage("T_MSG_CHECK", kInstallCheck);
    // The tasks are picked up at the loop's next turn, within two seconds.
    if (!marks.WaitPast(begun, seenBegun) || !AllWaiting()) {
      std::fprintf(stderr, "selfguard-bench: the installation task never starts\n");
      module->StopWork();
      break;
    }
    const Clock::time_point called = Clock::now();
    module->StopWork();
    const Clock::time_point returned = Clock::now();
    std::lock_guard<std::mutex> lk(m);
    // One result, sent while StopWork waited: the task was still running when it was called.
    if (results != seenResults + 1 || resultAt < called) {
      std::fprintf(stderr, "selfguard-bench: the install task was not running at the stop; one more cycle\n");
      continue;
    }
    us.push_back(Micros(resultAt, returned));
  }
  CSingleton<CModuleSelfGuard>::RemoveInstance();
  hostref::SetMessageSink(nullptr);
  if (!us.empty()) Print("stop_after_task_overhead", Of(us).median, "us", floor.median, false, static_cast<int>(us.size()));
}

// StartWork, wait until the main thread has logged `mark` and gone into the wait that follows
// it, then time StopWork; `cycles` times.
Percentiles StopLatency(CModuleSelfGuard* module, LogMarks& marks, const std::string& mark, int cycles) {
  marks.Watch(mark);
  std::vector<double> us;
  for (int i = 0; i < cycles; ++i) {
    const int seen = marks.Count(mark);
    if (!module->StartWork()) {
      std::fprintf(stderr, "selfguard-bench: StartWork failed\n");
      break;
    }
    if (!marks.WaitPast(mark, seen)) {
      std::fprintf(stderr, "selfguard-bench: the main thread never wrote \"%s\"\n", mark.c_str());
      module->StopWork();
      break;
    }
    if (!AllWaiting()) std::fprintf(stderr, "selfguard-bench: a host thread never waits\n");
    std::this_thread::sleep_for(kAsleepBeforeStop);
    const Clock::time_point a = Clock::now();
    module->StopWork();
    us.push_back(Micros(a, Clock::now()));
  }
  return Of(us);
}

// Each stage runs when one of its figures is wanted. The stages after the first need the
// configuration to have come, so the flag is set whether or not the first ran.
void StopFigures(const Options& o, const hostref::HostSetup& setup) {
  const int cycles = o.quick ? 100 : 1000;
  LogMarks marks;

  const Percentiles floor = WakeAndJoin(cycles);
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();

  // Waiting for the server's configuration: one-second sleeps.
  if (Covers("stop_median_config_wait") || Covers("stop_p99_config_wait")) {
    const Percentiles config = StopLatency(module, marks, "CSelfGuardMainThread::run Enter", cycles);
    Print("stop_median_config_wait", config.median, "us", floor.median, false, config.samples);
    Print("stop_p99_config_wait", config.p99, "us", floor.p99, false, config.samples);
  }

  // The loop's sleeps, once the configuration has come and the old installation is gone.
  SetConfigReceivedFlag(true);
  if (Covers("stop_median_loop_sleep") || Covers("stop_p99_loop_sleep")) {
    const Percentiles loop = StopLatency(module, marks, "uninstall old KyrSecGuard success", cycles);
    Print("stop_median_loop_sleep", loop.median, "us", floor.median, false, loop.samples);
    Print("stop_p99_loop_sleep", loop.p99, "us", floor.p99, false, loop.samples);
  }

  // The 12-hour pause after a failed removal: the installation lock cannot be had.
  if (Covers("stop_median_retry_pause") || Covers("stop_p99_retry_pause")) {
    simwin::FaultSpec lockHeld;
    lockHeld.api = "CreateFileA";
    lockHeld.match = {{"path", setup.globalCfgPath + "/secguard.lock"}};
    lockHeld.error = 32;  // ERROR_SHARING_VIOLATION
    lockHeld.times = 0;
    simwin::AddFault(lockHeld);
    const Percentiles retry = StopLatency(module, marks, "uninstall old KyrSecGuard fail", cycles);
    Print("stop_median_retry_pause", retry.median, "us", floor.median, false, retry.samples);
    Print("stop_p99_retry_pause", retry.p99, "us", floor.p99, false, retry.samples);
    simwin::ClearFaults();
  }

  CSingleton<CModuleSelfGuard>::RemoveInstance();

  if (Covers("stop_after_task_overhead")) StopAfterTaskFigure(o, setup, marks, floor);
}

// ---------------------------------------------------------------------------------------------
// Driver event record to server message
// ---------------------------------------------------------------------------------------------

struct Record {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(secguard::kEventRecordSize, 0);
  template <class T>
  Record& Put(size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
    return *this;
  }
  Record& Text(size_t offset, const std::string& ascii) {
    for (size_t i = 0; i < ascii.size(); ++i) bytes[offset + i * 2] = static_cast<unsigned char>(ascii[i]);
    return *this;
  }
};

// Each kind of record with its fields filled as the driver fills them.
std::vector<std::pair<std::string, Record>> EventKinds() {
  using namespace secguard;
  auto actor = [](int32_t type) {
    Record r;
    r.Put(kOffType, type).Put(kOffPid, int64_t{4321}).Text(kOffPath, "\\Device\\HarddiskVolume3\\Tools\\x.exe");
    r.Put(kOffParentPid, int64_t{1200}).Text(kOffParentPath, "\\Device\\HarddiskVolume3\\Windows\\explorer.exe");
    return r;
  };
  const std::string target = "\\Device\\HarddiskVolume3\\Program Files\\Orvel\\bin\\Brevant.exe";
  std::vector<std::pair<std::string, Record>> kinds;
  kinds.push_back({"open", actor(EVENT_OPEN).Text(kOffArea, target).Put(kOffSecond, uint32_t{2})});
  kinds.push_back({"rename", actor(EVENT_RENAME).Text(kOffArea, target).Text(kOffSecond, "C:\\Temp\\y.exe")});
  kinds.push_back({"unlink", actor(EVENT_UNLINK).Text(kOffArea, target)});
  kinds.push_back({"link", actor(EVENT_LINK).Text(kOffArea, target).Text(kOffSecond, "C:\\Temp\\l.exe")});
  kinds.push_back({"openprocess", actor(EVENT_OPEN_PROCESS).Put(kOffArea, int64_t{700}).Put(kOffDesiredAccess, uint32_t{0x1fffff})});
  std::memcpy(&kinds.back().second.bytes[kOffTargetName], "lsass.exe", 9);
  kinds.push_back({"registry", actor(EVENT_REGISTRY).Put(kOffArea, uint32_t{1}).Text(kOffKeyPath, "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard")});
  kinds.push_back({"openthread", actor(EVENT_OPEN_THREAD).Put(kOffArea, int64_t{700}).Put(kOffDesiredAccess, uint32_t{0x1fffff})});
  std::memcpy(&kinds.back().second.bytes[kOffTargetName], "lsass.exe", 9);
  kinds.push_back({"modifysecurity", actor(EVENT_MODIFY_SECURITY).Text(kOffArea, target).Put(kOffSecond, uint32_t{4})});
  return kinds;
}

// Median microseconds of `work`, over `rounds` runs; `prepare`, before each, is not timed.
double MedianMicros(int rounds, const std::function<void()>& prepare, const std::function<void()>& work) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    const Clock::time_point a = Clock::now();
    work();
    us.push_back(Micros(a, Clock::now()));
  }
  return Of(us).median;
}

// The driver as an installation leaves it: its service running, so that the driver model is
// loaded and queues records, and the module's channel open on its device.
bool OpenDriver() {
  if (!simwin::Driver().loaded) {
    simwin::ServiceInfo service;
    service.name = "KyrSecGuard";
    service.displayName = "KyrSecGuard";
    service.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
    service.group = "FSFilter Activity Monitor";
    service.state = 4;  // SERVICE_RUNNING
    simwin::AddService(service);
  }
  std::string errText;
  int errCode = 0;
  GetDriverSecGuard()->OpenDriver("KyrSecGuard", "", errText, errCode);
  return IsDriverDeviceOpen();
}

// Per kind of record, two figures, each against the same floor (the message object written
// with jsoncpp's styled writer alone, the handler's own last step):
//   event_us_<kind>          the whole way from a record the driver holds to the server
//                            message: the main loop's pump, which reads it through the driver
//                            channel (DeviceIoControl on the device), filters it
//                            (ShouldReportEvent) and hands it to the event handler;
//   event_handler_us_<kind>  the event handler alone, from the record in memory to the message.
// Before each timed run, and not timed: the record is queued in the driver (for the pump), the
// filter's budgets are filled again, and the messages and log lines kept so far are dropped.
void EventFigures(const Options& o) {
  const int rounds = o.quick ? 300 : 3000;
  CDriverEventHandler handler;
  CSelfGuardMain* pump = CSingleton<CSelfGuardMain>::NewInstance();
  const bool driverOpen = OpenDriver();
  if (!driverOpen) std::fprintf(stderr, "selfguard-bench: the driver channel does not open; no pump figures\n");
  for (const auto& [kind, record] : EventKinds()) {
    const bool wantPump = Wanted("event_us_" + kind) && driverOpen;
    const bool wantHandler = Wanted("event_handler_us_" + kind);
    if (!wantPump && !wantHandler) continue;
    const std::vector<uint8_t> queued(record.bytes.begin(), record.bytes.end());
    auto prepare = [&] {
      hostref::ClearSentMessages();
      hostref::ClearLog();
      pump->ResetEventBudget();
    };
    prepare();
    if (!handler.HandleEvent(record.bytes.data()) || hostref::SentMessages().empty()) {
      std::fprintf(stderr, "selfguard-bench: the %s record sends nothing\n", kind.c_str());
      continue;
    }
    Json::Value message;
    Json::Reader().parse(hostref::SentMessages().back().content, message);
    const double floor = MedianMicros(rounds, [] {}, [&] { (void)message.toStyledString(); });
    if (wantPump) {
      prepare();
      if (!simwin::QueueDriverEvent(queued) || !pump->PumpDriverEvent() || hostref::SentMessages().size() != 1) {
        std::fprintf(stderr, "selfguard-bench: the %s record pumped sends no message\n", kind.c_str());
      } else {
        const double value = MedianMicros(rounds, [&] { prepare(); simwin::QueueDriverEvent(queued); },
                                          [&] { pump->PumpDriverEvent(); });
        Print("event_us_" + kind, value, "us", floor, false, rounds);
      }
    }
    if (wantHandler) {
      const double value = MedianMicros(rounds, prepare, [&] { handler.HandleEvent(record.bytes.data()); });
      Print("event_handler_us_" + kind, value, "us", floor, false, rounds);
    }
  }
  ReleaseDriverSecGuard();
  CSingleton<CSelfGuardMain>::RemoveInstance();
  hostref::ClearSentMessages();
  hostref::ClearLog();
}

// ---------------------------------------------------------------------------------------------
// Idle CPU, installed, on the real clock
// ---------------------------------------------------------------------------------------------

double CpuSeconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The floor's process: `turns` waits of two seconds each on a condition variable that nobody
// signals, as the module's main thread waits on its stop event a turn; prints the CPU time the
// waits took, in microseconds. Started by StartIdleFloor as a program of its own.
const char kIdleFloorOption[] = "--idle-floor-child";

int IdleFloorChild(int turns) {
  std::mutex m;
  std::condition_variable stop;
  std::unique_lock<std::mutex> lk(m);
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < turns; ++i) stop.wait_for(lk, std::chrono::seconds(2));
  getrusage(RUSAGE_SELF, &after);
  std::printf("%.0f\n", 1e6 * (CpuSeconds(after) - CpuSeconds(before)));
  return 0;
}

// Starts the floor's process and returns a pipe that its figure comes back on (-1 when it does
// not start). posix_spawn shares the address space until the exec, so the measured process's
// pages are not made copy-on-write: a fork would have the module's thread copy every page it
// writes in its next turns, and charge the floor with the copy's teardown.
int StartIdleFloor(pid_t& pid, int turns) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string count = std::to_string(turns);
  char* const argv[] = {const_cast<char*>("selfguard-bench"), const_cast<char*>(kIdleFloorOption),
                        const_cast<char*>(count.c_str()), nullptr};
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

// The floor's CPU time, in microseconds, once its process has ended.
double FinishIdleFloor(pid_t pid, int fd) {
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text.empty() ? 0 : std::atof(text.c_str());
}

// Percent of one core the process uses over `seconds` of real time with the module installed
// and nothing happening. The floor is a process that keeps the rhythm the module's main thread
// must keep, a wait of two seconds a turn that a stop could cut short, counted over its waits
// alone, at the same time.
void IdleCpuFigure(const hostref::HostSetup& setup, LogMarks& marks, int seconds) {
  LayOutInstallation(setup);

  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();
  SetConfigReceivedFlag(true);
  const std::string done = "uninstall old KyrSecGuard success";
  marks.Watch(done);
  const int seen = marks.Count(done);
  hostref::ClearSentMessages();
  if (!module->StartWork() || !marks.WaitPast(done, seen)) {
    std::fprintf(stderr, "selfguard-bench: the module does not start\n");
    CSingleton<CModuleSelfGuard>::RemoveInstance();
    return;
  }
  hostref::DeliverServerMessage("T_MSG_CHECK", kInstallCheck);
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
  while (hostref::SentMessagesOf(kTaskResult).empty() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto answers = hostref::SentMessagesOf(kTaskResult);
  Json::Value answer;
  if (!answers.empty()) Json::Reader().parse(answers.back().content, answer);
  if (answer["check_msg"][0]["execinfo"][0]["errCode"] != Json::Value(0)) {
    std::fprintf(stderr, "selfguard-bench: the installation fails: %s\n",
                 answers.empty() ? "no answer" : answers.back().content.c_str());
  }

  std::fflush(stdout);
  pid_t sleeper = 0;
  const int floorPipe = StartIdleFloor(sleeper, seconds / 2);
  // The process's time less this thread's: its own wake-up at the end of the sleep and the
  // readings are the bench's, not the module's.
  struct rusage before {}, after {}, ownBefore {}, ownAfter {};
  getrusage(RUSAGE_SELF, &before);
  getrusage(RUSAGE_THREAD, &ownBefore);
  const Clock::time_point a = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  getrusage(RUSAGE_THREAD, &ownAfter);
  getrusage(RUSAGE_SELF, &after);
  const double wall = Seconds(a, Clock::now());
  const double own = CpuSeconds(ownAfter) - CpuSeconds(ownBefore);
  const double floorMicros = floorPipe < 0 ? 0 : FinishIdleFloor(sleeper, floorPipe);
  if (floorPipe < 0 || floorMicros <= 0) std::fprintf(stderr, "selfguard-bench: the idle floor's process gives no figure\n");
  const double value = 100.0 * (CpuSeconds(after) - CpuSeconds(before) - own) / wall;
  const double floor = 100.0 * floorMicros / 1e6 / wall;
  Print("idle_cpu_installed", value, "percent", floor, false);
  module->StopWork();
  CSingleton<CModuleSelfGuard>::RemoveInstance();
}

// The module and the host on a machine of their own, on the real clock.
void RealClockFigures(const Options& o) {
  char dir[] = "/tmp/selfguard-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  simwin::ResetMachine(dir);
  simwin::SetCallRecordLimit(0);
  hostref::HostSetup setup;
  hostref::Init(setup);
  std::filesystem::create_directories(simwin::HostPath(setup.clientPath));
  std::filesystem::create_directories(simwin::HostPath(setup.globalCfgPath));
  std::filesystem::create_directories(simwin::HostPath(setup.appDir));
  if (Covers("stop_")) StopFigures(o, setup);
  if (Covers("event_")) EventFigures(o);
  if (Covers("idle_cpu_installed")) {
    LogMarks marks;
    IdleCpuFigure(setup, marks, o.quick ? 10 : 60);
  }
  hostref::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------

int Usage() {
  std::fprintf(stderr, "usage: selfguard-bench --sim PATH [--quick] [--only PREFIX]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kIdleFloorOption) == 0) return IdleFloorChild(std::atoi(argv[2]));
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sim" && i + 1 < argc) o.sim = argv[++i];
    else if (a == "--quick") o.quick = true;
    else if (a == "--long") continue;  // every figure is in the default run now
    else if (a == "--only" && i + 1 < argc) o.only = argv[++i];
    else return Usage();
  }
  if (o.sim.empty()) return Usage();
  g_only = o.only;

  const double shortDays = 1, longDays = o.quick ? 3 : 11;
  const double floorDays = o.quick ? 2 : 10;

  if (Covers("sim_days_per_s_idle_installed")) {
    const double floor = FloorDaysPerSecond(true, floorDays);
    const double v = SimDaysPerSecond(o, [](double d) { return IdleDays(true, d); }, shortDays, longDays);
    Print("sim_days_per_s_idle_installed", v, "days/s", floor, true);
  }
  if (Covers("sim_days_per_s_idle_not_installed")) {
    const double floor = FloorDaysPerSecond(false, floorDays * 4);
    const double v = SimDaysPerSecond(o, [](double d) { return IdleDays(false, d); }, shortDays * 4, longDays * 4);
    Print("sim_days_per_s_idle_not_installed", v, "days/s", floor, true);
  }
  if (Covers("sim_days_per_s_soak")) {
    const double floor = FloorDaysPerSecond(true, floorDays);
    const double v = SimDaysPerSecond(o, SoakDays, shortDays, longDays);
    Print("sim_days_per_s_soak", v, "days/s", floor, true);
  }
  if (Covers("rss_mib_")) {
    // The floor: the runner with the module started and stopped at once.
    const SimRun floor = RunSim(o, Scenario(true, ""), true);
    if (Covers("rss_mib_1d")) {
      const SimRun one = RunSim(o, IdleDays(true, 1), true);
      Print("rss_mib_1d", one.maxRssMiB, "MiB", floor.maxRssMiB, false);
    }
    if (Covers("rss_mib_30d")) {
      const SimRun thirty = RunSim(o, IdleDays(true, 30), true);
      Print("rss_mib_30d", thirty.maxRssMiB, "MiB", floor.maxRssMiB, false);
    }
  }
  if (Covers("stop_") || Covers("event_") || Covers("idle_cpu_installed")) RealClockFigures(o);
  if (g_printed == 0 && !g_only.empty()) {
    // A prefix nothing starts with, or a measurement that failed.
    std::fprintf(stderr, "selfguard-bench: no figure printed for --only %s\n", g_only.c_str());
    return 1;
  }
  return 0;
}
