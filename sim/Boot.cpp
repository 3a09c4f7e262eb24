#include "sim/Boot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "module/ModuleSelfGuard.h"
#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimFileTimes.h"
#include "platform/simwin/SimPersist.h"
#include "platform/simwin/SimPrograms.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimSystem.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"
#include "reboot/BookkeepingScramble.h"
#include "sim/Base64.h"
#include "sim/DriverEvent.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/SubsetMatch.h"

namespace sgsim {

namespace {

// How often an expectation on the machine's state is looked at again while "within" runs.
// Expectations on messages and log lines are looked at whenever one is written.
constexpr uint64_t kPollMs = 100;
// Real seconds a host may spend with every thread waiting and no deadline before it counts as
// hung.
constexpr int kStallSeconds = 3;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr int kExitStalled = 3;

const char* const kServiceStateNames[] = {"", "stopped", "start_pending", "stop_pending", "running",
                                          "continue_pending", "pause_pending", "paused"};

const char kShippedDriverContent10[] = "KyrSecGuard64_10.sys: test image of the KyrSecGuard driver for Windows 10\n";
const char kShippedDriverContent[] = "KyrSecGuard64.sys: test image of the KyrSecGuard driver\n";
const char kFltMgrImage[] = "C:/Windows/System32/drivers/fltmgr.sys";
const char kFltMgrContent[] = "fltmgr.sys: test image of the filter manager\n";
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

// A message content as the transcript and matching see it: parsed when it is JSON, else the
// text itself.
Json::Value ContentValue(const std::string& content) {
  Json::Value parsed;
  if (ParseJsonValue(content, &parsed)) return parsed;
  return Json::Value(content);
}

// Content for the human transcript: compact JSON when it is JSON, else the text on one line.
std::string ContentText(const std::string& content) {
  Json::Value parsed;
  if (ParseJsonValue(content, &parsed)) return CompactJson(parsed);
  return QuoteJson(content);
}

bool IsPrintableText(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) return false;
  }
  return IsValidUtf8(bytes);
}

// File bytes for "seen": the text when it reads as text, else Base64.
Json::Value BytesValue(const std::string& bytes) {
  if (IsPrintableText(bytes)) return Json::Value(bytes);
  Json::Value v(Json::objectValue);
  v["base64"] = EncodeBase64(bytes);
  return v;
}

std::string SlashPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Json::Value Utf16List(const std::vector<std::u16string>& items) {
  Json::Value out(Json::arrayValue);
  for (const std::u16string& item : items) out.append(Utf16ToUtf8(item));
  return out;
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

// What an expectation found.
struct Verdict {
  bool holds = false;
  Json::Value seen;      // for the JSON transcript
  std::string seenText;  // for the human one
  long take = -1;        // the message a positive message expectation takes
  std::string okText;    // what the human transcript says when it holds
};

// A line written by a module thread, waiting to be put out at the next quiet moment.
struct PendingLine {
  int64_t wallMs = 0;
  std::string kind;
  Fields fields;
  std::string human;
};

class CBoot {
 public:
  CBoot(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* transcript, FILE* report)
      : m_scenario(scenario),
        m_machine(scenario.machine),
        m_options(options),
        m_start(start),
        m_out(transcript, options.json, scenario.machine.nowMs),
        m_report(report) {
    m_out.SetBoot(start.boot);
  }

  bool Run();

 private:
  // --- set-up -------------------------------------------------------------------------------
  void BringUp();
  void SetUpFirstBoot();
  void SetUpIdentity();
  void StartWatchdog();
  void StopWatchdog();
  void InstallSinks();

  // --- records written by the module's threads -----------------------------------------------
  void AddPending(PendingLine line);
  void Flush();
  void Settle();
  void NoteUndelivered();

  // --- time ---------------------------------------------------------------------------------
  uint64_t Mono() const { return qvt::CClock::MonoMs(); }
  int64_t Wall() const { return qvt::CClock::WallMs(); }
  void Pass(uint64_t ms);
  void WaitUntil(uint64_t monoDeadline, bool wakeOnRecords);
  void CollectIfDue();

  // --- steps --------------------------------------------------------------------------------
  // Returns false when the boot ends here (a reboot).
  bool RunStep(size_t index);
  void StepLine(const Step& step);
  void Result(const std::string& operation, bool value);
  void Note(const std::string& text);
  void StepError(const Step& step, const std::string& text);
  void Report(const std::string& line);
  void Reboot(const Step& step, size_t index);
  void Teardown();

  void DoStart(const Step& step);
  void DoStop(const Step& step);
  void DoCall(const Step& step);
  void DoDriverEvent(const Step& step);
  void DoProcessStart(const Step& step);
  void DoProcessKill(const Step& step);
  void DoFile(const Step& step);
  void DoRegistry(const Step& step);
  bool WriteFile(const FileSpec& file, std::string* error);
  bool SetFileAge(const std::string& path, uint64_t ageMs, std::string* error);

  // --- expectations -------------------------------------------------------------------------
  void Expect(const Step& step);
  Verdict Evaluate(const Expectation& e);
  Verdict EvaluateMessages(const Expectation& e);
  Verdict EvaluateLog(const Expectation& e);
  Verdict EvaluateMachine(const Expectation& e);
  void Take(const Expectation& e, long index);

  const Scenario& m_scenario;
  const MachineSpec& m_machine;
  const RunOptions& m_options;
  BootStart m_start;
  CTranscript m_out;
  FILE* m_report;

  // Written by the sinks on the module's threads.
  std::mutex m_lock;
  std::vector<hostref::SentMessage> m_sent;
  std::vector<bool> m_sentTaken;
  std::vector<hostref::IpcSent> m_ipc;
  std::vector<bool> m_ipcTaken;
  std::vector<hostref::LogLine> m_logs;
  std::vector<PendingLine> m_pending;
  bool m_mute = false;
  qvt::CClockEvent* m_wake = nullptr;  // set whenever a line is written

  size_t m_undeliveredSeen = 0;
  uint64_t m_nextCollection = kNever;
  bool m_hasCollection = false;
  Json::Value m_lastCollection;

  int m_moduleRefs = 0;  // references the host holds (start steps)
  bool m_hasResult = false;
  Json::Value m_lastResult;

  // Watchdog (real time, outside the clock).
  std::thread m_watchdog;
  std::mutex m_watchLock;
  std::condition_variable m_watchCv;
  bool m_watchStop = false;
  std::atomic<int> m_currentStep{0};
};

// ---------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------

void CBoot::BringUp() {
  qvt::CClock::UseVirtual(m_start.wallMs);
  simwin::ResetMachine(m_options.machineDir);
  std::string error;
  if (m_start.afterReboot) {
    if (!simwin::BootSavedMachine(&error)) {
      m_out.Write(Wall(), "error", {{"text", "the machine cannot boot: " + error}}, "error: the machine cannot boot: " + error);
      Report("expect 0");
      Report("fail boot " + std::to_string(m_start.boot) + ": the machine cannot boot: " + error);
    }
  }
  SetUpIdentity();
  if (!m_start.afterReboot) SetUpFirstBoot();
  simwin::SetUptime(m_start.uptimeMs);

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
    if (m_start.previous == RebootKind::kUnexpected) {
      simwin::EventLogEntry entry;
      entry.eventId = 6008;
      entry.timeGenerated = static_cast<uint32_t>(m_start.wallMs / 1000);
      simwin::AddEventLogRecord(entry);
      human += "; System log record 6008";
    }
  }
  m_out.Write(Wall(), "boot", fields, human);
}

void CBoot::SetUpIdentity() {
  simwin::SetOs(m_machine.os);
  simwin::SetDiskSpace(m_machine.freeMb * 1024 * 1024, m_machine.diskFull);
  for (const auto& [drive, target] : simwin::DosDevices()) {
    if (!m_machine.drives.count(drive)) simwin::SetDosDevice(drive, "");
  }
  for (const auto& [drive, target] : m_machine.drives) simwin::SetDosDevice(drive, target);
  // Program behaviours belong to the machine: those set up, then those that steps of the boots
  // before set.
  for (const ProgramSpec& program : m_machine.programs) simwin::SetProgram(program.path, program.behaviour);
  for (size_t i = 0; i < m_start.firstStep && i < m_scenario.steps.size(); ++i) {
    const Step& step = m_scenario.steps[i];
    if (step.kind == StepKind::kProgram) simwin::SetProgram(step.program.path, step.program.behaviour);
  }
}

void CBoot::SetUpFirstBoot() {
  for (const RegistrySpec& reg : m_machine.registry) {
    simwin::RegValue value;
    if (reg.isDword) {
      value.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(reg.dword >> (8 * i)));
    } else {
      value.type = REG_SZ;
      value.data.assign(reg.sz.begin(), reg.sz.end());
      value.data.push_back(0);
    }
    simwin::RegSet(reg.key, reg.name, value, reg.isVolatile);
  }
  for (const auto& [name, v] : m_machine.crashControl) {
    simwin::RegValue value;
    if (v.isString()) {
      const std::string text = v.asString();
      value.type = REG_EXPAND_SZ;
      value.data.assign(text.begin(), text.end());
      value.data.push_back(0);
    } else {
      value.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(v.asUInt() >> (8 * i)));
    }
    simwin::RegSet(simwin::kCrashControlKey, name, value);
  }
  for (const simwin::ServiceInfo& service : m_machine.services) simwin::AddService(service);

  // The agent is installed: the folders its path service names are there.
  for (const std::string& folder : {m_machine.host.rootPath, m_machine.host.clientPath, m_machine.host.globalCfgPath,
                                    m_machine.host.appDir}) {
    const std::string host = simwin::HostPath(folder);
    std::error_code ec;
    if (!host.empty()) std::filesystem::create_directories(host, ec);
  }

  std::vector<FileSpec> files;
  auto add = [&files](const std::string& path, const std::string& bytes) {
    FileSpec f;
    f.path = path;
    f.hasContent = true;
    f.content.bytes = bytes;
    files.push_back(f);
  };
  add(kFltMgrImage, kFltMgrContent);
  std::string dir = SlashPath(m_machine.host.appDir);
  while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
  // The host program that runs as pid 1000 is a file of the machine like any other.
  add(dir + "/" + m_machine.host.hostProgram, m_machine.host.hostProgram + ": test image of the agent's service program\n");
  if (m_machine.shippedDriver) {
    add(dir + "/KyrSecGuard64_10.sys", kShippedDriverContent10);
    add(dir + "/KyrSecGuard64.sys", kShippedDriverContent);
  }
  files.insert(files.end(), m_machine.files.begin(), m_machine.files.end());
  for (const FileSpec& file : files) {
    std::string error;
    if (!WriteFile(file, &error)) {
      m_out.Write(Wall(), "error", {{"text", "machine.files: " + error}}, "FAIL machine.files: " + error);
      Report("expect 0");
      Report("fail machine.files: " + error);
    }
  }

  for (const EventSpec& event : m_machine.eventLog) {
    simwin::EventLogEntry entry;
    entry.eventId = event.id;
    entry.timeGenerated = static_cast<uint32_t>((m_machine.nowMs - static_cast<int64_t>(event.agoMs)) / 1000);
    simwin::AddEventLogRecord(entry);
  }
  for (const simwin::Process& process : m_machine.processes) simwin::AddProcess(process);
}

void CBoot::InstallSinks() {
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
void CBoot::StartWatchdog() {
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
        _exit(kExitStalled);
      }
    }
  });
}

void CBoot::StopWatchdog() {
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

void CBoot::AddPending(PendingLine line) {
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
void CBoot::Flush() {
  std::vector<PendingLine> lines;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    lines.swap(m_pending);
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const PendingLine& a, const PendingLine& b) { return a.wallMs < b.wallMs; });
  for (const PendingLine& line : lines) m_out.Write(line.wallMs, line.kind, line.fields, line.human);
}

void CBoot::Settle() {
  hostref::Settle();
  Flush();
  NoteUndelivered();
}

void CBoot::NoteUndelivered() {
  const std::vector<std::string> undelivered = hostref::UndeliveredTypes();
  for (; m_undeliveredSeen < undelivered.size(); ++m_undeliveredSeen) {
    const std::string& type = undelivered[m_undeliveredSeen];
    m_out.Write(Wall(), "undelivered", {{"type", type}}, "  undelivered " + type + ": no handler is registered for it");
  }
}

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

void CBoot::CollectIfDue() {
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

void CBoot::Pass(uint64_t ms) {
  const uint64_t end = Mono() + ms;
  for (;;) {
    const uint64_t now = Mono();
    const uint64_t next = std::min(end, m_nextCollection);
    if (next > now) qvt::CClock::Advance(next - now);
    Settle();
    CollectIfDue();
    if (Mono() >= end) return;
  }
}

void CBoot::WaitUntil(uint64_t monoDeadline, bool wakeOnRecords) {
  const uint64_t now = Mono();
  uint64_t next = std::min(monoDeadline, m_nextCollection);
  if (!wakeOnRecords) next = std::min(next, now + kPollMs);
  if (next > now) m_wake->Wait(static_cast<int64_t>(next - now));
  Settle();
  CollectIfDue();
}

// ---------------------------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------------------------

void CBoot::Report(const std::string& line) {
  std::string out = line;
  std::replace(out.begin(), out.end(), '\n', ' ');
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), m_report);
  std::fflush(m_report);
}

void CBoot::StepLine(const Step& step) {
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

void CBoot::Result(const std::string& operation, bool value) {
  m_hasResult = true;
  m_lastResult = value;
  m_out.Write(Wall(), "result", {{"operation", operation}, {"value", value}},
              "  result " + operation + " " + (value ? "true" : "false"));
}

void CBoot::Note(const std::string& text) { m_out.Write(Wall(), "note", {{"text", text}}, "  note: " + text); }

void CBoot::StepError(const Step& step, const std::string& text) {
  std::string where = "step " + std::to_string(step.number);
  if (!step.label.empty()) where += " " + QuoteJson(step.label);
  m_out.Write(Wall(), "error", {{"step", step.number}, {"text", text}}, "  FAIL " + where + ": " + text);
  Report("expect 0");
  Report("fail " + where + ": " + step.actionName + ": " + text);
}

bool CBoot::Run() {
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

bool CBoot::RunStep(size_t index) {
  const Step& step = m_scenario.steps[index];
  m_currentStep = step.number;
  Report("step " + std::to_string(step.number) + " " + std::to_string(Wall()));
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
    case StepKind::kProgram: simwin::SetProgram(step.program.path, step.program.behaviour); break;
    case StepKind::kFault: simwin::AddFault(step.fault); break;
    case StepKind::kExpect: Expect(step); break;
  }
  Settle();
  return true;
}

void CBoot::DoStart(const Step&) {
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();
  ++m_moduleRefs;
  const bool result = module->StartWork();
  Settle();
  Result("StartWork", result);
}

void CBoot::DoStop(const Step& step) {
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

void CBoot::DoCall(const Step& step) {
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

void CBoot::DoDriverEvent(const Step& step) {
  if (!simwin::QueueDriverEvent(step.record)) {
    StepError(step, "the driver is not loaded; the record was not queued");
    return;
  }
  Note("the driver queues the record (" + std::to_string(simwin::Driver().queued) + " waiting)");
}

void CBoot::DoProcessStart(const Step& step) {
  if (step.process.pid != 0 && simwin::FindProcess(step.process.pid)) {
    StepError(step, "pid " + std::to_string(step.process.pid) + " is running already");
    return;
  }
  const int64_t pid = simwin::AddProcess(step.process);
  Note("process " + std::to_string(pid) + " " + step.process.path + " runs");
}

void CBoot::DoProcessKill(const Step& step) {
  std::vector<int64_t> pids;
  if (step.killByPid) {
    pids.push_back(step.killPid);
  } else {
    for (const simwin::Process& p : simwin::Processes()) {
      if (SameNameNoCase(FileNameOf(p.path), FileNameOf(step.killName))) pids.push_back(p.pid);
    }
    if (pids.empty()) Note("no process named " + step.killName + " runs");
  }
  for (int64_t pid : pids) {
    if (pid == kHostPid) {
      Note("the host program (pid 1000) is not ended by a kill; a reboot ends it");
      continue;
    }
    uint32_t error = 0;
    if (simwin::KillProcess(pid, &error)) {
      Note("process " + std::to_string(pid) + " ended");
    } else {
      Note("process " + std::to_string(pid) + (error == ERROR_ACCESS_DENIED ? " refuses to end" : " does not run"));
    }
  }
}

bool CBoot::WriteFile(const FileSpec& file, std::string* error) {
  const std::string host = simwin::HostPath(file.path);
  if (host.empty()) {
    *error = file.path + " is not a path on a drive";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
  const std::string bytes = file.content.scrambled ? ScrambleBookkeeping(file.content.bytes) : file.content.bytes;
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.flush();
    if (!out) {
      *error = "cannot write " + file.path;
      return false;
    }
  }
  return SetFileAge(file.path, file.hasAge ? file.ageMs : 0, error);
}

// Files the simulator writes carry times of the virtual clock, as those the host writes do.
bool CBoot::SetFileAge(const std::string& path, uint64_t ageMs, std::string* error) {
  const int64_t when = (Wall() - static_cast<int64_t>(ageMs)) / 1000;
  if (!simwin::SetFileLastWriteTime(path, when)) {
    *error = path + " does not exist";
    return false;
  }
  return true;
}

void CBoot::DoFile(const Step& step) {
  const FileSpec& file = step.file;
  std::string error;
  if (file.remove) {
    const std::string host = simwin::HostPath(file.path);
    std::error_code ec;
    if (!host.empty() && std::filesystem::is_regular_file(host, ec)) {
      std::filesystem::remove(host, ec);
      if (ec) StepError(step, "cannot delete " + file.path + ": " + ec.message());
    } else {
      Note(file.path + " was not there");
    }
    return;
  }
  if (file.hasContent) {
    if (!WriteFile(file, &error)) StepError(step, error);
    return;
  }
  if (!SetFileAge(file.path, file.ageMs, &error)) StepError(step, error);
}

void CBoot::DoRegistry(const Step& step) {
  const RegistrySpec& reg = step.reg;
  if (reg.remove) {
    const bool done = reg.hasName ? simwin::RegDelete(reg.key, reg.name) : simwin::RegDeleteKeyTree(reg.key);
    if (!done) Note(reg.key + (reg.hasName ? " has no value " + QuoteJson(reg.name) : std::string(" does not exist")));
    return;
  }
  if (reg.isDword) {
    simwin::RegValue value;
    value.type = REG_DWORD;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(reg.dword >> (8 * i)));
    simwin::RegSet(reg.key, reg.name, value, reg.isVolatile);
  } else {
    simwin::RegValue value;
    value.type = REG_SZ;
    value.data.assign(reg.sz.begin(), reg.sz.end());
    value.data.push_back(0);
    simwin::RegSet(reg.key, reg.name, value, reg.isVolatile);
  }
}

// ---------------------------------------------------------------------------------------------
// Reboot and the end
// ---------------------------------------------------------------------------------------------

void CBoot::Reboot(const Step& step, size_t index) {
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
    const std::string dump = simwin::RecordCrash(static_cast<uint32_t>(Wall() / 1000));
    Note("crash: System log records 41 and 1001" + (dump.empty() ? std::string(", no dump file") : ", dump " + dump));
  } else {
    Note("the host process ends where it stands");
  }
  Flush();
  // A reboot deletes the services marked for deletion; the next boot restores the rest.
  std::string error;
  if (!simwin::SaveMachineState(&error)) {
    StepError(step, "the machine's state cannot be saved: " + error);
    Report("done " + std::to_string(Wall()));
    return;
  }
  Report("reboot " + std::to_string(index + 1) + " " + RebootName(step.reboot) + " " + std::to_string(Wall()) + " " +
         std::to_string(step.bootTimeMs));
}

// The end of the scenario: the host shuts down without a word in the transcript.
void CBoot::Teardown() {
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

// ---------------------------------------------------------------------------------------------
// Expectations
// ---------------------------------------------------------------------------------------------

void CBoot::Expect(const Step& step) {
  const Expectation& e = step.expect;
  const bool negative = e.kind == ExpectKind::kNotSent || e.kind == ExpectKind::kNoLog;
  const bool onRecords = e.kind == ExpectKind::kSent || e.kind == ExpectKind::kIpcSent || e.kind == ExpectKind::kLog;
  Settle();
  Verdict verdict;
  if (negative) {
    Pass(e.withinMs);
    verdict = Evaluate(e);
  } else {
    const uint64_t deadline = Mono() + e.withinMs;
    for (;;) {
      verdict = Evaluate(e);
      if (verdict.holds || Mono() >= deadline) break;
      WaitUntil(deadline, onRecords);
    }
  }
  if (verdict.holds && verdict.take >= 0) Take(e, verdict.take);

  std::string where = "step " + std::to_string(step.number);
  if (!step.label.empty()) where += " " + QuoteJson(step.label);
  Fields fields = {{"step", step.number}};
  if (!step.label.empty()) fields.emplace_back("label", step.label);
  fields.emplace_back("ok", verdict.holds);
  if (verdict.holds) {
    m_out.Write(Wall(), "expect", fields, "  ok" + (verdict.okText.empty() ? "" : ": " + verdict.okText));
    Report("expect 1");
    return;
  }
  fields.emplace_back("expected", step.actionJson);
  fields.emplace_back("seen", verdict.seen);
  const std::string expected = step.actionText;
  m_out.Write(Wall(), "expect", fields, "  FAIL " + where + ": expected " + expected + "; seen " + verdict.seenText);
  Report("expect 0");
  Report("fail " + where + ": expected " + expected + "; seen " + verdict.seenText);
}

Verdict CBoot::Evaluate(const Expectation& e) {
  switch (e.kind) {
    case ExpectKind::kSent:
    case ExpectKind::kNotSent:
    case ExpectKind::kIpcSent: return EvaluateMessages(e);
    case ExpectKind::kLog:
    case ExpectKind::kNoLog: return EvaluateLog(e);
    default: return EvaluateMachine(e);
  }
}

Verdict CBoot::EvaluateMessages(const Expectation& e) {
  struct Candidate {
    long index;
    std::string content;
    std::string trace;
    std::string client;
    int64_t wallMs;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (e.kind == ExpectKind::kIpcSent) {
      for (size_t i = 0; i < m_ipc.size(); ++i) {
        if (m_ipc[i].type == e.type && !m_ipcTaken[i]) candidates.push_back({static_cast<long>(i), m_ipc[i].content, "", m_ipc[i].client, m_ipc[i].wallMs});
      }
    } else {
      for (size_t i = 0; i < m_sent.size(); ++i) {
        if (m_sent[i].type == e.type && !m_sentTaken[i]) candidates.push_back({static_cast<long>(i), m_sent[i].content, m_sent[i].traceId, "", m_sent[i].wallMs});
      }
    }
  }
  Verdict v;
  v.seen = Json::Value(Json::arrayValue);
  std::string firstWhy;
  for (const Candidate& c : candidates) {
    const Json::Value content = ContentValue(c.content);
    std::string why;
    if (e.hasRaw && c.content != e.raw) why = "raw content differs";
    if (why.empty() && e.hasTrace && c.trace != e.trace) why = "trace " + QuoteJson(c.trace);
    if (why.empty() && e.hasClient && c.client != e.client) why = "client " + QuoteJson(c.client);
    if (why.empty() && e.hasMatch) {
      MatchResult r = SubsetMatch(e.match, &content);
      if (!r.ok) why = (r.where.empty() ? "" : r.where + ": ") + r.why;
    }
    Json::Value seen(Json::objectValue);
    if (e.kind == ExpectKind::kIpcSent) seen["client"] = c.client;
    else seen["trace"] = c.trace;
    seen["content"] = content;
    if (why.empty()) {
      v.holds = e.kind != ExpectKind::kNotSent;
      v.take = e.kind == ExpectKind::kNotSent ? -1 : c.index;
      v.seen = seen;
      v.seenText = ContentText(c.content);
      if (e.kind == ExpectKind::kNotSent) v.seenText = "sent " + e.type + " " + ContentText(c.content);
      v.okText = "takes the " + e.type + " sent at " + FormatClock(c.wallMs - m_machine.nowMs);
      return v;
    }
    v.seen.append(seen);
    if (firstWhy.empty()) firstWhy = why;
  }
  if (e.kind == ExpectKind::kNotSent) {
    v.holds = true;
    v.seen = Json::Value();
    v.seenText = "";
    return v;
  }
  if (candidates.empty()) {
    v.seenText = "no " + e.type + " waiting to be taken";
  } else {
    v.seenText = std::to_string(candidates.size()) + " " + e.type + " waiting, none matches (the oldest: " + firstWhy + ")";
  }
  return v;
}

Verdict CBoot::EvaluateLog(const Expectation& e) {
  Verdict v;
  std::lock_guard<std::mutex> lk(m_lock);
  for (const hostref::LogLine& line : m_logs) {
    if ((e.level < 0 || line.level == e.level) && line.text.find(e.text) != std::string::npos) {
      Json::Value seen(Json::objectValue);
      seen["level"] = line.level;
      seen["file"] = line.file;
      seen["line"] = line.line;
      seen["text"] = line.text;
      v.seen = seen;
      v.seenText = "log " + std::to_string(line.level) + " " + line.file + ":" + std::to_string(line.line) + ": " + OneLine(line.text);
      v.okText = "log line at " + FormatClock(line.wallMs - m_machine.nowMs);
      v.holds = e.kind == ExpectKind::kLog;
      return v;
    }
  }
  v.holds = e.kind == ExpectKind::kNoLog;
  if (!v.holds) v.seenText = "no log line with that text" + (e.level >= 0 ? " at level " + std::to_string(e.level) : std::string()) +
                             " among " + std::to_string(m_logs.size()) + " of this boot";
  return v;
}

Verdict CBoot::EvaluateMachine(const Expectation& e) {
  Verdict v;
  auto match = [&v](const Json::Value& pattern, const Json::Value* actual, const MatchOptions& options = {}) {
    MatchResult r = SubsetMatch(pattern, actual, options);
    v.holds = r.ok;
    v.seen = actual != nullptr ? *actual : Json::Value();
    v.seenText = actual != nullptr ? CompactJson(*actual) : "nothing";
    if (!r.ok) v.seenText += " (" + (r.where.empty() ? "" : r.where + ": ") + r.why + ")";
  };
  switch (e.kind) {
    case ExpectKind::kResult:
      if (!m_hasResult) {
        v.seen = Json::Value();
        v.seenText = "no result recorded in this boot";
        return v;
      }
      match(e.match, &m_lastResult);
      return v;
    case ExpectKind::kState: {
      const int state = GetSelfGuardState();
      v.holds = state == e.state;
      v.seen = state;
      v.seenText = "state " + std::to_string(state);
      return v;
    }
    case ExpectKind::kMt: {
      const std::map<std::string, uint64_t> info = hostref::ExceptionInfo();
      auto it = info.find(e.name);
      Json::Value actual;
      if (it != info.end()) actual = Json::Value(static_cast<Json::UInt64>(it->second));
      const Json::Value pattern = e.hasMatch ? e.match : Json::Value(Json::objectValue);
      if (!e.hasMatch) {
        v.holds = it != info.end();
        v.seen = actual;
        v.seenText = it != info.end() ? e.name + " = " + std::to_string(it->second) : "nothing recorded as " + e.name;
        return v;
      }
      match(pattern, it != info.end() ? &actual : nullptr);
      v.seenText = e.name + " = " + v.seenText;
      return v;
    }
    case ExpectKind::kMtInfo:
      if (!m_hasCollection) {
        v.seenText = "no collection yet in this boot";
        return v;
      }
      {
        MatchOptions options;
        options.numbersMatchDecimalText = true;
        match(e.match, &m_lastCollection, options);
      }
      return v;
    case ExpectKind::kService: {
      std::optional<simwin::ServiceInfo> service = simwin::GetService(e.name);
      std::string state = "absent";
      if (service && service->state >= 1 && service->state <= 7) state = kServiceStateNames[service->state];
      v.holds = state == e.serviceState;
      v.seen = state;
      v.seenText = e.name + " " + state;
      return v;
    }
    case ExpectKind::kDriver: {
      const simwin::DriverState d = simwin::Driver();
      Json::Value actual(Json::objectValue);
      actual["loaded"] = d.loaded;
      actual["protect"] = d.protect;
      actual["serviceProtect"] = d.serviceProtect;
      actual["workMode"] = d.workMode;
      actual["servicePid"] = static_cast<Json::Int64>(d.servicePid);
      actual["registryPaths"] = Utf16List(d.registryPaths);
      actual["safePaths"] = Utf16List(d.safePaths);
      actual["otherPaths"] = Utf16List(d.otherPaths);
      actual["queued"] = static_cast<Json::UInt64>(d.queued);
      match(e.match, &actual);
      return v;
    }
    case ExpectKind::kConfig: {
      const hostref::ConfigRecord c = hostref::ConfigValues();
      Json::Value actual(Json::objectValue);
      if (c.hasSelfGuardVersion) actual["selfGuardVersion"] = c.selfGuardVersion;
      if (c.hasDriverState) actual["driverState"] = c.driverState;
      if (c.hasSelfGuardConfig) {
        actual["selfGuardConfig"] = c.selfGuardConfig;
        actual["selfGuardConfigMd5"] = c.selfGuardConfigMd5;
      }
      match(e.match, &actual);
      return v;
    }
    case ExpectKind::kFile: {
      const std::string host = simwin::HostPath(e.file.path);
      std::error_code ec;
      const bool exists = !host.empty() && std::filesystem::is_regular_file(host, ec);
      std::string bytes;
      if (exists) {
        std::ifstream in(host, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
      }
      if (!exists) {
        v.holds = !e.exists;
        v.seen = Json::Value(Json::objectValue);
        v.seen["exists"] = false;
        v.seenText = e.file.path + " does not exist";
        return v;
      }
      v.seen = Json::Value(Json::objectValue);
      v.seen["exists"] = true;
      if (e.file.content.scrambled) {
        const std::string plain = ScrambleBookkeeping(bytes);
        v.seen["scrambled"] = BytesValue(plain);
        v.seenText = e.file.path + " holds scrambled " + CompactJson(BytesValue(plain));
        v.holds = e.exists && plain == e.file.content.bytes;
      } else {
        v.seen["text"] = BytesValue(bytes);
        v.seenText = e.file.path + " holds " + CompactJson(BytesValue(bytes));
        v.holds = e.exists && (!e.file.hasContent || bytes == e.file.content.bytes);
      }
      if (!e.exists) v.seenText = e.file.path + " exists";
      return v;
    }
    case ExpectKind::kRegistry: {
      v.seen = Json::Value(Json::objectValue);
      if (!e.reg.hasName) {
        const bool exists = simwin::RegKeyExists(e.reg.key);
        v.holds = exists == e.exists;
        v.seen["exists"] = exists;
        v.seenText = e.reg.key + (exists ? " exists" : " does not exist");
        return v;
      }
      std::optional<simwin::RegValue> value = simwin::RegGet(e.reg.key, e.reg.name);
      v.seen["exists"] = value.has_value();
      if (!value) {
        v.holds = !e.exists;
        v.seenText = "no value " + QuoteJson(e.reg.name) + " under " + e.reg.key;
        return v;
      }
      std::string shown;
      bool same = !e.regHasValue;
      if (value->type == REG_DWORD && value->data.size() == 4) {
        const uint32_t d = static_cast<uint32_t>(value->data[0]) | static_cast<uint32_t>(value->data[1]) << 8 |
                           static_cast<uint32_t>(value->data[2]) << 16 | static_cast<uint32_t>(value->data[3]) << 24;
        v.seen["dword"] = d;
        shown = "dword " + std::to_string(d);
        if (e.regHasValue && e.reg.isDword) same = d == e.reg.dword;
      } else if (value->type == REG_SZ || value->type == REG_EXPAND_SZ) {
        std::string text(value->data.begin(), value->data.end());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        v.seen["sz"] = text;
        shown = (value->type == REG_SZ ? "sz " : "expand_sz ") + QuoteJson(text);
        if (e.regHasValue && !e.reg.isDword) same = text == e.reg.sz;
      } else {
        v.seen["type"] = value->type;
        v.seen["base64"] = EncodeBase64(std::string(value->data.begin(), value->data.end()));
        shown = "type " + std::to_string(value->type);
      }
      v.holds = e.exists && same;
      v.seenText = QuoteJson(e.reg.name) + " = " + shown;
      return v;
    }
    default:
      return v;
  }
}

void CBoot::Take(const Expectation& e, long index) {
  std::lock_guard<std::mutex> lk(m_lock);
  if (e.kind == ExpectKind::kIpcSent) m_ipcTaken[static_cast<size_t>(index)] = true;
  else m_sentTaken[static_cast<size_t>(index)] = true;
}

}  // namespace

bool RunBoot(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* transcript,
             FILE* report) {
  CBoot boot(scenario, options, start, transcript, report);
  return boot.Run();
}

}  // namespace sgsim
