// One boot of the simulated machine: its set-up, its steps, the reboot that ends it, and the
// records the module's threads write, put out at quiet moments so that a run repeats exactly.
#include "sim/BootRunner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "module/ModuleSelfGuard.h"
#include "sim/Base64.h"
#include "sim/DriverEvent.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/MachineLayer.h"
#include "sim/SubsetMatch.h"

namespace sgsim {

Json::Value ContentValue(const std::string& content) {
  Json::Value parsed;
  if (ParseJsonValue(content, &parsed)) return parsed;
  return Json::Value(content);
}

std::string ContentText(const std::string& content) {
  Json::Value parsed;
  if (ParseJsonValue(content, &parsed)) return CompactJson(parsed);
  return QuoteJson(content);
}

namespace {

// How often an expectation on the machine's state is looked at again while "within" runs.
// Expectations on messages and log lines are looked at whenever one is written.
constexpr uint64_t kPollMs = 100;
// Real seconds a host may spend with every thread waiting and no deadline before it counts as
// hung.
constexpr int kStallSeconds = 3;
constexpr int kExitStalled = 3;

// What the agent writes to its shutdown marker at a clean shutdown.
const char kShutdownMarkerText[] = "shutdown";

const char* RebootName(RebootKind kind) {
  switch (kind) {
    case RebootKind::kClean: return "clean";
    case RebootKind::kUnexpected: return "unexpected";
    case RebootKind::kCrash: return "crash";
  }
  return "clean";
}

std::string SlashPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The module's exported operations, by the names scenarios call them.
bool CallModule(CModuleSelfGuard* module, const std::string& name) {
  if (name == "IsWork") return module->IsWork();
  if (name == "StartWork") return module->StartWork();
  if (name == "StopWork") return module->StopWork();
  if (name == "DisableServiceProtectFroUpdate") return module->DisableServiceProtectFroUpdate();
  if (name == "StartSelfGuardModuleForUninstall") return module->StartSelfGuardModuleForUninstall();
  return module->UninstallSelfGuardForUninstall();
}

}  // namespace

std::string AppFolder(const MachineSpec& machine) {
  std::string dir = SlashPath(machine.host.appDir);
  while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
  return dir;
}

// ---------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------

void CBootRunner::BringUp() {
  qvt::CClock::UseVirtual(m_start.wallMs);
  MachineUp();

  hostref::HostSetup setup = m_machine.host;
  hostref::Init(setup);
  m_wake = new qvt::CClockEvent(false, false);
  InstallSinks();
  if (m_machine.mtIntervalMs > 0) m_nextCollection = Mono() + m_machine.mtIntervalMs;

  Fields fields = {{"uptime", Json::Value(static_cast<Json::UInt64>(m_start.uptimeMs))},
                   {"time", FormatInstant(m_start.wallMs)}};
  std::string human = "boot " + std::to_string(m_start.boot) + ": machine time " + FormatInstant(m_start.wallMs) +
                      ", uptime " + FormatDuration(m_start.uptimeMs);
  if (m_start.afterReboot) {
    fields.emplace_back("after", RebootName(m_start.previous));
    human += std::string(m_start.previous == RebootKind::kUnexpected ? ", after an " : ", after a ") +
             RebootName(m_start.previous) + " reboot";
    if (m_start.previous != RebootKind::kClean) RecordUncleanShutdown();
  }
  m_out.Write(Wall(), "boot", fields, human);
  if (m_start.afterReboot) ShowSystemLog();
}

void CBootRunner::WriteFirstBootFiles(std::vector<FileSpec> files) {
  // The agent is installed: the folders its path service names are there.
  for (const std::string& folder : {m_machine.host.rootPath, m_machine.host.clientPath, m_machine.host.globalCfgPath,
                                    m_machine.host.appDir}) {
    MakeMachineFolders(folder);
  }
  auto add = [&files](const std::string& path, const std::string& bytes) {
    FileSpec f;
    f.path = path;
    f.hasContent = true;
    f.content.bytes = bytes;
    files.push_back(f);
  };
  const std::string dir = AppFolder(m_machine);
  // The host program that runs as pid 1000 is a file of the machine like any other.
  add(dir + "/" + m_machine.host.hostProgram, m_machine.host.hostProgram + ": test image of the agent's service program\n");
  if (m_machine.shippedDriver) {
    std::string forWindows10;
    std::string forOthers;
    std::string error;
    if (ShippedDriverImages(&forWindows10, &forOthers, &error)) {
      add(dir + "/KyrSecGuard64_10.sys", forWindows10);
      add(dir + "/KyrSecGuard64.sys", forOthers);
    } else {
      SetUpError("machine.shippedDriver: " + error);
    }
  }
  files.insert(files.end(), m_machine.files.begin(), m_machine.files.end());
  for (const FileSpec& file : files) {
    std::string error;
    if (!WriteFile(file, &error)) SetUpError("machine.files: " + error);
  }
}

void CBootRunner::SetUpError(const std::string& text) {
  m_out.Write(Wall(), "error", {{"text", text}}, "FAIL " + text);
  Report("expect 0");
  Report("fail " + text);
}

void CBootRunner::InstallSinks() {
  hostref::SetLogSink([this](const hostref::LogLine& line) {
    PendingLine p;
    p.wallMs = line.wallMs;
    p.kind = line.level <= m_options.logLevel ? "log" : "";
    p.fields = {{"level", line.level}, {"file", line.file}, {"line", line.line}, {"text", line.text}};
    p.human = "  log " + std::to_string(line.level) + " " +
              (line.file.empty() ? std::string() : line.file + ":" + std::to_string(line.line) + ": ") + OneLine(line.text);
    {
      std::lock_guard<std::mutex> lk(m_lock);
      m_logs.push_back(line);
    }
    AddPending(std::move(p));
  });
  hostref::SetMessageSink([this](const hostref::SentMessage& msg) {
    PendingLine p;
    p.wallMs = msg.wallMs;
    p.kind = "sent";
    p.fields = {{"type", msg.type}, {"trace", msg.traceId}, {"content", ContentValue(msg.content)}};
    p.human = "  sent " + msg.type + (msg.traceId.empty() ? "" : " trace " + QuoteJson(msg.traceId)) + " " +
              ContentText(msg.content);
    {
      std::lock_guard<std::mutex> lk(m_lock);
      m_sent.push_back(msg);
      m_sentTaken.push_back(false);
    }
    AddPending(std::move(p));
  });
  hostref::SetIpcSink([this](const hostref::IpcSent& msg) {
    PendingLine p;
    p.wallMs = msg.wallMs;
    p.kind = "ipcSent";
    p.fields = {{"client", msg.client}, {"type", msg.type}, {"content", ContentValue(msg.content)}};
    p.human = "  ipcSent " + msg.type + " from " + msg.client + " " + ContentText(msg.content);
    {
      std::lock_guard<std::mutex> lk(m_lock);
      m_ipc.push_back(msg);
      m_ipcTaken.push_back(false);
    }
    AddPending(std::move(p));
  });
  hostref::SetExceptionInfoSink([this](const std::string& name, uint64_t value) {
    PendingLine p;
    p.wallMs = qvt::CClock::WallMs();
    p.kind = "mt";
    p.fields = {{"name", name}, {"value", Json::Value(static_cast<Json::UInt64>(value))}};
    p.human = "  mt " + name + " = " + std::to_string(value);
    AddPending(std::move(p));
  });
}

// A stalled clock (every thread of the host waits and none has a deadline) never moves again:
// the host process is hung. Seen from outside the clock, in real time.
void CBootRunner::StartWatchdog() {
  m_watchdog = std::thread([this] {
    int stalled = 0;
    uint64_t lastMono = 0;
    std::unique_lock<std::mutex> lk(m_watchLock);
    while (!m_watchStop) {
      m_watchCv.wait_for(lk, std::chrono::seconds(1));
      if (m_watchStop) break;
      const int participants = qvt::CClock::ParticipantCount();
      const bool allWait = participants > 0 && qvt::CClock::WaitingCount() == participants;
      const uint64_t mono = qvt::CClock::MonoMs();
      stalled = (allWait && mono == lastMono) ? stalled + 1 : 0;
      lastMono = mono;
      if (stalled >= kStallSeconds) {
        const std::string text = "the host hangs in step " + std::to_string(m_currentStep.load()) +
                                 ": every thread waits and none has a deadline";
        m_out.Write(qvt::CClock::WallMs(), "error", {{"step", m_currentStep.load()}, {"text", text}}, "FAIL " + text);
        Report("expect 0");
        Report("fail " + text);
        std::fflush(nullptr);
        std::_Exit(kExitStalled);
      }
    }
  });
}

void CBootRunner::StopWatchdog() {
  {
    std::lock_guard<std::mutex> lk(m_watchLock);
    m_watchStop = true;
  }
  m_watchCv.notify_all();
  if (m_watchdog.joinable()) m_watchdog.join();
}

// ---------------------------------------------------------------------------------------------
// Records and quiet moments
// ---------------------------------------------------------------------------------------------

void CBootRunner::AddPending(PendingLine line) {
  qvt::CClockEvent* wake = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (!line.kind.empty() && !m_mute) m_pending.push_back(std::move(line));
    wake = m_wake;
  }
  if (wake != nullptr) wake->Set();
}

// Puts out what the module's threads wrote; called when they all wait, so that the order is
// the same on every run.
void CBootRunner::Flush() {
  std::vector<PendingLine> lines;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    lines.swap(m_pending);
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const PendingLine& a, const PendingLine& b) { return a.wallMs < b.wallMs; });
  for (const PendingLine& line : lines) m_out.Write(line.wallMs, line.kind, line.fields, line.human);
}

void CBootRunner::Settle() {
  hostref::Settle();
  Flush();
  NoteUndelivered();
  Observe();
}

void CBootRunner::Observe() {
  if (m_options.record == nullptr) return;
  int state = 0;
  bool loaded = false;
  bool protect = false;
  ObserveMachine(&state, &loaded, &protect);
  if (state != m_seenState) {
    m_seenState = state;
    m_out.Record(Wall(), "moduleState", {{"state", state}});
  }
  const int driver = (loaded ? 1 : 0) + (protect ? 2 : 0);
  if (driver != m_seenDriver) {
    m_seenDriver = driver;
    m_out.Record(Wall(), "driverState", {{"loaded", loaded}, {"protect", protect}});
  }
}

// At most a few times a second of real time, so that a terminal keeps up.
void CBootRunner::Progress() {
  if (m_options.progress == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastProgress < std::chrono::milliseconds(200)) return;
  m_lastProgress = now;
  ShowProgress(m_options.progress, "selfguard-sim: " + FormatClock(Wall() - m_machine.nowMs) + " boot " +
                                       std::to_string(m_start.boot) + ", step " + std::to_string(m_currentStep.load()) +
                                       " of " + std::to_string(m_options.stepCount));
}

void CBootRunner::NoteUndelivered() {
  const std::vector<std::string> undelivered = hostref::UndeliveredTypes();
  for (; m_undeliveredSeen < undelivered.size(); ++m_undeliveredSeen) {
    const std::string& type = undelivered[m_undeliveredSeen];
    m_out.Write(Wall(), "undelivered", {{"type", type}}, "  undelivered " + type + ": no handler is registered for it");
  }
}

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

void CBootRunner::CollectIfDue() {
  while (m_nextCollection != kNever && Mono() >= m_nextCollection) {
    m_nextCollection += m_machine.mtIntervalMs;
    if (hostref::MtCallbackCount() == 0) continue;
    const std::map<std::string, std::string> info = hostref::CollectMtInfo();
    Flush();
    Json::Value values(Json::objectValue);
    std::string human;
    for (const auto& [name, value] : info) {
      values[name] = value;
      human += " " + name + "=" + value;
    }
    m_lastCollection = values;
    m_hasCollection = true;
    m_out.Write(Wall(), "mtInfo", {{"values", values}}, "  mtInfo" + (human.empty() ? std::string(" (empty)") : human));
  }
}

void CBootRunner::Pass(uint64_t ms) {
  const uint64_t end = Mono() + ms;
  for (;;) {
    const uint64_t now = Mono();
    const uint64_t next = std::min(end, m_nextCollection);
    if (next > now) qvt::CClock::Advance(next - now);
    Settle();
    CollectIfDue();
    Progress();
    if (Mono() >= end) return;
  }
}

void CBootRunner::WaitUntil(uint64_t monoDeadline, bool wakeOnRecords) {
  const uint64_t now = Mono();
  uint64_t next = std::min(monoDeadline, m_nextCollection);
  if (!wakeOnRecords) next = std::min(next, now + kPollMs);
  if (next > now) m_wake->Wait(static_cast<int64_t>(next - now));
  Settle();
  CollectIfDue();
  Progress();
}

// ---------------------------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------------------------

void CBootRunner::Report(const std::string& line) {
  std::string out = line;
  std::replace(out.begin(), out.end(), '\n', ' ');
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), m_report);
  std::fflush(m_report);
}

void CBootRunner::StepLine(const Step& step) {
  Fields fields = {{"step", step.number}};
  if (!step.label.empty()) fields.emplace_back("label", step.label);
  fields.emplace_back("action", step.actionName);
  fields.emplace_back("do", step.actionJson);
  std::string human = "step " + std::to_string(step.number);
  if (!step.label.empty()) human += " " + QuoteJson(step.label);
  human += ": " + step.actionName;
  switch (step.kind) {
    case StepKind::kStart:
    case StepKind::kStop:
      break;
    case StepKind::kCall: human += " " + step.name; break;
    case StepKind::kServer:
    case StepKind::kIpc: human += " " + step.name + " " + ContentText(step.content); break;
    case StepKind::kWait: human += " " + FormatDuration(step.durationMs); break;
    case StepKind::kReboot:
      human += std::string(" ") + RebootName(step.reboot) + ", boot time " + FormatDuration(step.bootTimeMs);
      break;
    case StepKind::kExpect: human += " " + step.actionText; break;
    default: human += " " + step.actionText; break;
  }
  m_out.Write(Wall(), "step", fields, human);
}

void CBootRunner::Result(const std::string& operation, bool value) {
  m_hasResult = true;
  m_lastResult = value;
  m_out.Write(Wall(), "result", {{"operation", operation}, {"value", value}},
              "  result " + operation + " " + (value ? "true" : "false"));
}

void CBootRunner::Note(const std::string& text) { m_out.Write(Wall(), "note", {{"text", text}}, "  note: " + text); }

void CBootRunner::StepError(const Step& step, const std::string& text) {
  std::string where = "step " + std::to_string(step.number);
  if (!step.label.empty()) where += " " + QuoteJson(step.label);
  m_out.Write(Wall(), "error", {{"step", step.number}, {"text", text}}, "  FAIL " + where + ": " + text);
  Report("expect 0");
  Report("fail " + where + ": " + step.actionName + ": " + text);
}

bool CBootRunner::Run() {
  BringUp();
  StartWatchdog();
  for (size_t i = m_start.firstStep; i < m_scenario.steps.size(); ++i) {
    if (!RunStep(i)) {
      StopWatchdog();
      return false;
    }
  }
  Report("done " + std::to_string(Wall()));
  Teardown();
  StopWatchdog();
  return true;
}

bool CBootRunner::RunStep(size_t index) {
  const Step& step = m_scenario.steps[index];
  m_currentStep = step.number;
  Report("step " + std::to_string(step.number) + " " + std::to_string(Wall()));
  Progress();
  StepLine(step);
  switch (step.kind) {
    case StepKind::kStart: DoStart(step); break;
    case StepKind::kStop: DoStop(step); break;
    case StepKind::kCall: DoCall(step); break;
    case StepKind::kServer: hostref::DeliverServerMessage(step.name, step.content); break;
    case StepKind::kIpc: hostref::DeliverIpcMessage(step.name, step.content, step.from); break;
    case StepKind::kDriverEvent: DoDriverEvent(step); break;
    case StepKind::kWait: Pass(step.durationMs); break;
    case StepKind::kReboot: Reboot(step, index); return false;
    case StepKind::kProcessStart: DoProcessStart(step); break;
    case StepKind::kProcessKill: DoProcessKill(step); break;
    case StepKind::kFile: DoFile(step); break;
    case StepKind::kRegistry: DoRegistry(step); break;
    case StepKind::kProgram: DoProgram(step); break;
    case StepKind::kDisk: DoDisk(step); break;
    case StepKind::kFault: DoFault(step); break;
    case StepKind::kExpect: Expect(step); break;
  }
  Settle();
  return true;
}

void CBootRunner::DoStart(const Step&) {
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();
  ++m_moduleRefs;
  const bool result = module->StartWork();
  Settle();
  Result("StartWork", result);
}

void CBootRunner::DoStop(const Step& step) {
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::GetInstance();
  if (module == nullptr || m_moduleRefs == 0) {
    m_hasResult = false;
    StepError(step, "the module is not loaded (no start step before in this boot)");
    return;
  }
  const bool result = module->StopWork();
  Settle();
  CSingleton<CModuleSelfGuard>::RemoveInstance();
  --m_moduleRefs;
  Settle();
  Result("StopWork", result);
}

void CBootRunner::DoCall(const Step& step) {
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::GetInstance();
  const bool lifecycle = step.name == "IsWork" || step.name == "StartWork" || step.name == "StopWork";
  if (module == nullptr && lifecycle) {
    m_hasResult = false;
    StepError(step, "the module is not loaded (no start step before in this boot)");
    return;
  }
  // An uninstaller or updater loads the library for the one call when the module is not loaded.
  const bool temporary = module == nullptr;
  if (temporary) {
    Note("the host loads the module for this call");
    module = CSingleton<CModuleSelfGuard>::NewInstance();
  }
  const bool result = CallModule(module, step.name);
  Settle();
  if (temporary) {
    CSingleton<CModuleSelfGuard>::RemoveInstance();
    Settle();
  }
  Result(step.name, result);
}

void CBootRunner::DoFile(const Step& step) {
  const FileSpec& file = step.file;
  std::string error;
  if (file.remove) {
    switch (RemoveMachineFile(file.path, &error)) {
      case FileRemoval::kRemoved: break;
      case FileRemoval::kAbsent: Note(file.path + " was not there"); break;
      case FileRemoval::kFailed: StepError(step, "cannot delete " + file.path + ": " + error); break;
    }
    return;
  }
  if (file.hasContent) {
    if (!WriteFile(file, &error)) StepError(step, error);
    return;
  }
  if (!SetFileAge(file.path, file.ageMs, &error)) StepError(step, error);
}

// ---------------------------------------------------------------------------------------------
// Reboot and the end
// ---------------------------------------------------------------------------------------------

void CBootRunner::Reboot(const Step& step, size_t index) {
  m_out.Write(Wall(), "reboot", {{"how", RebootName(step.reboot)}, {"bootTime", Json::Value(static_cast<Json::UInt64>(step.bootTimeMs))}},
              std::string("  reboot: ") + RebootName(step.reboot));
  if (step.reboot == RebootKind::kClean) {
    // The host shuts down: the module is stopped and unloaded, then the agent leaves its marker.
    if (CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::GetInstance()) {
      const bool result = module->StopWork();
      Settle();
      while (CSingleton<CModuleSelfGuard>::GetInstance() != nullptr) CSingleton<CModuleSelfGuard>::RemoveInstance();
      m_moduleRefs = 0;
      Settle();
      Note(std::string("shutdown: StopWork ") + (result ? "true" : "false") + ", the module is unloaded");
    }
    FileSpec marker;
    marker.path = SlashPath(m_machine.host.clientPath) + "/shutdown";
    marker.hasContent = true;
    marker.content.bytes = kShutdownMarkerText;
    std::string error;
    if (WriteFile(marker, &error)) Note("shutdown: the agent writes " + marker.path);
    else StepError(step, "the shutdown marker cannot be written: " + error);
  } else if (step.reboot == RebootKind::kCrash) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", step.bugCheckCode);
    Note(std::string("the machine stops with bug check ") + code + "; the host process ends where it stands");
  } else {
    Note("the host process ends where it stands");
  }
  Flush();
  // A reboot deletes the services marked for deletion; the next boot restores the rest.
  std::string error;
  if (!SaveMachine(&error)) {
    StepError(step, "the machine's state cannot be saved: " + error);
    Report("done " + std::to_string(Wall()));
    return;
  }
  Report("reboot " + std::to_string(index + 1) + " " + RebootName(step.reboot) + " " + std::to_string(Wall()) + " " +
         std::to_string(step.bootTimeMs));
}

// The end of the scenario: the host shuts down without a word in the transcript.
void CBootRunner::Teardown() {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    m_mute = true;
    m_pending.clear();
  }
  if (CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::GetInstance()) {
    module->StopWork();
    while (CSingleton<CModuleSelfGuard>::GetInstance() != nullptr) CSingleton<CModuleSelfGuard>::RemoveInstance();
  }
  hostref::Settle();
  hostref::Shutdown();
  qvt::CClockEvent* wake = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    wake = m_wake;
    m_wake = nullptr;
  }
  delete wake;
}

bool RunBoot(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* transcript,
             FILE* report) {
  CBootRunner boot(scenario, options, start, transcript, report);
  return boot.Run();
}

}  // namespace sgsim
