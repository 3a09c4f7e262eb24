// selfguard-bench: the project's performance figures, one JSON object per line:
//   {"name": ..., "value": ..., "unit": ..., "floor": ..., "ratio": ...}
// Each floor is measured in the same run as its figure, on the same machine, so that the ratio
// means something on a machine shared with other work. ratio is how many times the floor's cost
// the figure is: value / floor for times and sizes, floor / value for rates.
//
//   selfguard-bench --sim PATH [--quick] [--long] [--only PREFIX]
//
// --sim names the selfguard-sim to measure; --quick shortens every run (for CI); --long adds
// the figures that take a minute of real time each.
#include <fcntl.h>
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
#include "platform/SecGuardDriverInterface.h"
#include "host/ref/HostControl.h"
#include "module/ModuleSelfGuard.h"
#include "platform/simwin/SimWin.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string sim;
  bool quick = false;
  bool longRuns = false;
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

void Print(const std::string& name, double value, const std::string& unit, double floor, bool rate) {
  if (!Wanted(name)) return;
  ++g_printed;
  const double ratio = rate ? (value > 0 ? floor / value : 0) : (floor > 0 ? value / floor : 0);
  std::printf("{\"name\": \"%s\", \"value\": %s, \"unit\": \"%s\", \"floor\": %s, \"ratio\": %s}\n", name.c_str(),
              Number(value).c_str(), unit.c_str(), Number(floor).c_str(), Number(ratio).c_str());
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

SimRun RunSim(const Options& o, const std::string& scenario) {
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
    execl(o.sim.c_str(), o.sim.c_str(), "run", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.seconds = Seconds(start, Clock::now());
  r.maxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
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
// day, and (with `fileCheck`) looks once a turn for a flag file that is not there, as deep in
// the machine folder as the agent's; the driver lets the time pass, as the runner does. Days per
// second of real time.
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

double FloorDaysPerSecond(bool fileCheck, double days) {
  return InChild([=] {
    char dir[] = "/tmp/selfguard-bench-XXXXXX";
    if (!mkdtemp(dir)) return 0.0;
    const std::string folder = std::string(dir) + "/C/Program Files/Orvel/client";
    std::filesystem::create_directories(folder);
    const std::string flag = folder + "/sp";
    const uint64_t turns = static_cast<uint64_t>(days * 43200);
    qvt::CClock::UseVirtual(0);
    qvt::CClockEvent finished;
    const Clock::time_point start = Clock::now();
    std::thread loop = qvt::CClock::SpawnThread(
        [&] {
          for (uint64_t i = 0; i < turns; ++i) {
            if (fileCheck) {
              const int fd = open(flag.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd >= 0) close(fd);
            }
            qvt::CClock::SleepMs(2000);
          }
        },
        &finished);
    qvt::CClock::Advance(turns * 2000 + 1000);
    qvt::CClock::Join(loop, finished);
    const double result = days / Seconds(start, Clock::now());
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
};

Percentiles Of(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.median = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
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
const char kTaskResult[] = "T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD";

// StopWork while the main thread runs an installation task, in one of its waits (the driver's
// 50 ms pause after its device opens): StopWork returns once the task has ended and the thread
// with it. The figure is how long after the task's last act, its result to the server, StopWork
// returns: the stop's own cost beyond the task's remaining time. Each start removes what the
// one before installed, so every cycle installs afresh.
void StopAfterTaskFigure(const Options& o, const hostref::HostSetup& setup, LogMarks& marks,
                         const Percentiles& floor) {
  LayOutInstallation(setup);
  std::mutex m;
  Clock::time_point resultAt{};
  int results = 0;
  hostref::SetMessageSink([&](const hostref::SentMessage& msg) {
    if (msg.type != kTaskResult) return;
    std::lock_guard<std::mutex> lk(m);
    resultAt = Clock::now();
    ++results;
  });
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();
  const std::string started = "uninstall old KyrSecGuard success";
  const std::string begun = "begin to install self guard";
  marks.Watch(started);
  marks.Watch(begun);
  std::vector<double> us;
  const int cycles = o.quick ? 3 : 10;
  for (int i = 0; i < cycles; ++i) {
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
    hostref::DeliverServerMessage("T_MSG_CHECK", kInstallCheck);
    // The task is picked up at the loop's next turn, within two seconds.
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
      std::fprintf(stderr, "selfguard-bench: the task was not running at the stop\n");
      continue;
    }
    us.push_back(Micros(resultAt, returned));
  }
  CSingleton<CModuleSelfGuard>::RemoveInstance();
  hostref::SetMessageSink(nullptr);
  if (!us.empty()) Print("stop_after_task_overhead", Of(us).median, "us", floor.median, false);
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
    Print("stop_median_config_wait", config.median, "us", floor.median, false);
    Print("stop_p99_config_wait", config.p99, "us", floor.p99, false);
  }

  // The loop's sleeps, once the configuration has come and the old installation is gone.
  SetConfigReceivedFlag(true);
  if (Covers("stop_median_loop_sleep") || Covers("stop_p99_loop_sleep")) {
    const Percentiles loop = StopLatency(module, marks, "uninstall old KyrSecGuard success", cycles);
    Print("stop_median_loop_sleep", loop.median, "us", floor.median, false);
    Print("stop_p99_loop_sleep", loop.p99, "us", floor.p99, false);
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
    Print("stop_median_retry_pause", retry.median, "us", floor.median, false);
    Print("stop_p99_retry_pause", retry.p99, "us", floor.p99, false);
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

// Median microseconds of `work`, over `rounds` runs.
double MedianMicros(int rounds, const std::function<void()>& work) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point a = Clock::now();
    work();
    us.push_back(Micros(a, Clock::now()));
  }
  return Of(us).median;
}

void EventFigures(const Options& o) {
  const int rounds = o.quick ? 300 : 3000;
  CDriverEventHandler handler;
  for (const auto& [kind, record] : EventKinds()) {
    if (!Wanted("event_us_" + kind)) continue;
    hostref::ClearSentMessages();
    if (!handler.HandleEvent(record.bytes.data()) || hostref::SentMessages().empty()) {
      std::fprintf(stderr, "selfguard-bench: the %s record sends nothing\n", kind.c_str());
      continue;
    }
    Json::Value message;
    Json::Reader().parse(hostref::SentMessages().back().content, message);
    const double floor = MedianMicros(rounds, [&] { (void)message.toStyledString(); });
    const double value = MedianMicros(rounds, [&] {
      handler.HandleEvent(record.bytes.data());
      hostref::ClearSentMessages();
    });
    Print("event_us_" + kind, value, "us", floor, false);
  }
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
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  const Clock::time_point a = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  getrusage(RUSAGE_SELF, &after);
  const double wall = Seconds(a, Clock::now());
  const double floorMicros = floorPipe < 0 ? 0 : FinishIdleFloor(sleeper, floorPipe);
  if (floorPipe < 0 || floorMicros <= 0) std::fprintf(stderr, "selfguard-bench: the idle floor's process gives no figure\n");
  const double value = 100.0 * (CpuSeconds(after) - CpuSeconds(before)) / wall;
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
  if (Covers("event_us_")) EventFigures(o);
  if (o.longRuns && Covers("idle_cpu_installed")) {
    LogMarks marks;
    IdleCpuFigure(setup, marks, o.quick ? 10 : 60);
  }
  hostref::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------

int Usage() {
  std::fprintf(stderr, "usage: selfguard-bench --sim PATH [--quick] [--long] [--only PREFIX]\n");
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
    else if (a == "--long") o.longRuns = true;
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
    const SimRun floor = RunSim(o, Scenario(true, ""));
    if (Covers("rss_mib_1d")) {
      const SimRun one = RunSim(o, IdleDays(true, 1));
      Print("rss_mib_1d", one.maxRssMiB, "MiB", floor.maxRssMiB, false);
    }
    if (Covers("rss_mib_30d")) {
      const SimRun thirty = RunSim(o, IdleDays(true, 30));
      Print("rss_mib_30d", thirty.maxRssMiB, "MiB", floor.maxRssMiB, false);
    }
  }
  if (Covers("stop_") || Covers("event_us_") || (o.longRuns && Covers("idle_cpu_installed"))) RealClockFigures(o);
  if (g_printed == 0 && !g_only.empty()) {
    // A prefix nothing starts with, a figure that needs --long, or a measurement that failed.
    std::fprintf(stderr, "selfguard-bench: no figure printed for --only %s%s\n", g_only.c_str(),
                 !o.longRuns && Covers("idle_cpu_installed") ? " (idle_cpu_installed needs --long)" : "");
    return 1;
  }
  return 0;
}
