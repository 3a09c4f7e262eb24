// The simulated machine under a boot (simwin): its set-up at the first boot and after a reboot,
// the steps that change it, and the expectations that look at it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimFileTimes.h"
#include "platform/simwin/SimPersist.h"
#include "platform/simwin/SimPrograms.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimSystem.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"
#include "reboot/BookkeepingScramble.h"
#include "sim/BootRunner.h"
#include "sim/DriverEvent.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/MachineLayer.h"

namespace sgsim {

namespace {

const char kShippedDriverContent10[] = "KyrSecGuard64_10.sys: test image of the KyrSecGuard driver for Windows 10\n";
const char kShippedDriverContent[] = "KyrSecGuard64.sys: test image of the KyrSecGuard driver\n";
const char kFltMgrImage[] = "C:/Windows/System32/drivers/fltmgr.sys";
const char kFltMgrContent[] = "fltmgr.sys: test image of the filter manager\n";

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

std::vector<std::string> Utf8List(const std::vector<std::u16string>& items) {
  std::vector<std::string> out;
  for (const std::u16string& item : items) out.push_back(Utf16ToUtf8(item));
  return out;
}

}  // namespace

// The simulated machine does everything a scenario can ask.
std::string MachineRefusal(const Scenario&) { return std::string(); }

void CBootRunner::ObserveMachine(int* state, bool* loaded, bool* protect) {
  *state = GetSelfGuardState();
  const simwin::DriverState d = simwin::Driver();
  *loaded = d.loaded;
  *protect = d.protect;
}

void CBootRunner::MachineUp() {
  // Off unless the scenario asks for it (for its "called" expectations): kept, it would grow
  // with every emulated call.
  simwin::SetCallRecordLimit(m_machine.callRecord);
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
}

void CBootRunner::RecordUncleanShutdown() {
  const Step& reboot = m_scenario.steps[m_start.firstStep - 1];
  simwin::UncleanShutdown shutdown;
  shutdown.bootTime = static_cast<uint32_t>(m_start.wallMs / 1000);
  shutdown.shutdownTime = static_cast<uint32_t>((m_start.wallMs - static_cast<int64_t>(reboot.bootTimeMs)) / 1000);
  shutdown.stopError = m_start.previous == RebootKind::kCrash;
  shutdown.bugCheckCode = reboot.bugCheckCode;
  m_crashDump = simwin::RecordBootAfterUncleanShutdown(shutdown);
}

// The newest records of the System log, oldest of them first, so that a transcript shows what
// the module is about to read.
void CBootRunner::ShowSystemLog() {
  constexpr size_t kShown = 8;
  const std::vector<simwin::EventLogEntry> records = simwin::EventLogRecords("System");
  const size_t first = records.size() > kShown ? records.size() - kShown : 0;
  std::string human = "  System log: " + std::to_string(records.size()) + (records.size() == 1 ? " record" : " records");
  if (first > 0) human += ", the newest " + std::to_string(kShown) + " follow";
  if (!m_crashDump.empty()) human += "; crash dump " + m_crashDump + " written at boot";
  Fields summary = {{"records", Json::Value(static_cast<Json::UInt64>(records.size()))}};
  if (!m_crashDump.empty()) summary.emplace_back("dump", m_crashDump);
  m_out.Write(Wall(), "systemLog", summary, human);
  for (size_t i = first; i < records.size(); ++i) {
    const simwin::EventLogEntry& e = records[i];
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08X", e.eventId);
    Json::Value strings(Json::arrayValue);
    std::string text;
    for (const std::string& s : e.strings) {
      strings.append(s);
      text += (text.empty() ? "" : ", ") + QuoteJson(s);
    }
    const std::string at = FormatInstant(static_cast<int64_t>(e.timeGenerated) * 1000);
    m_out.Write(Wall(), "eventRecord",
                {{"record", Json::Value(e.recordNumber)},
                 {"id", Json::Value(e.eventId & 0xFFFF)},
                 {"eventId", Json::Value(e.eventId)},
                 {"source", e.source},
                 {"time", at},
                 {"strings", strings}},
                "    record " + std::to_string(e.recordNumber) + ": " + std::to_string(e.eventId & 0xFFFF) + " (" + id +
                    ") " + e.source + " at " + at + (text.empty() ? "" : ", strings " + text));
  }
}

void CBootRunner::SetUpIdentity() {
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
    if (step.kind == StepKind::kDisk) {
      simwin::SetDiskSpace(step.hasFreeMb ? step.freeMb * 1024 * 1024 : simwin::DiskFreeBytes(),
                           step.hasDiskFull ? step.diskFull : simwin::DiskFull());
    }
  }
}

void CBootRunner::SetUpFirstBoot() {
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

  FileSpec fltMgr;
  fltMgr.path = kFltMgrImage;
  fltMgr.hasContent = true;
  fltMgr.content.bytes = kFltMgrContent;
  WriteFirstBootFiles({fltMgr});

  for (const EventSpec& event : m_machine.eventLog) {
    simwin::EventLogEntry entry;
    entry.eventId = event.id;
    entry.timeGenerated = static_cast<uint32_t>((m_machine.nowMs - static_cast<int64_t>(event.agoMs)) / 1000);
    entry.source = event.source;
    entry.strings = event.strings;
    entry.data = event.data;
    simwin::AddEventLogRecord(entry);
  }
  for (const simwin::Process& process : m_machine.processes) simwin::AddProcess(process);
}

void CBootRunner::DoDriverEvent(const Step& step) {
  if (!simwin::QueueDriverEvent(step.record)) {
    StepError(step, "the driver is not loaded; the record was not queued");
    return;
  }
  Note("the driver queues the record (" + std::to_string(simwin::Driver().queued) + " waiting)");
}

void CBootRunner::DoProcessStart(const Step& step) {
  if (step.process.pid != 0 && simwin::FindProcess(step.process.pid)) {
    StepError(step, "pid " + std::to_string(step.process.pid) + " is running already");
    return;
  }
  const int64_t pid = simwin::AddProcess(step.process);
  Note("process " + std::to_string(pid) + " " + step.process.path + " runs");
}

void CBootRunner::DoProcessKill(const Step& step) {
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

bool CBootRunner::WriteFile(const FileSpec& file, std::string* error) {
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
bool CBootRunner::SetFileAge(const std::string& path, uint64_t ageMs, std::string* error) {
  const int64_t when = (Wall() - static_cast<int64_t>(ageMs)) / 1000;
  if (!simwin::SetFileLastWriteTime(path, when)) {
    *error = path + " does not exist";
    return false;
  }
  return true;
}

void CBootRunner::DoRegistry(const Step& step) {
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

void CBootRunner::DoProgram(const Step& step) { simwin::SetProgram(step.program.path, step.program.behaviour); }

// The disk fills and empties while the machine runs; what a step changes outlasts the boot.
void CBootRunner::DoDisk(const Step& step) {
  const uint64_t freeBytes = step.hasFreeMb ? step.freeMb * 1024 * 1024 : simwin::DiskFreeBytes();
  const bool full = step.hasDiskFull ? step.diskFull : simwin::DiskFull();
  simwin::SetDiskSpace(freeBytes, full);
  Note("the disk has " + std::to_string(freeBytes / (1024 * 1024)) + " MB free" + (full ? ", full" : ""));
}

void CBootRunner::DoFault(const Step& step) { simwin::AddFault(step.fault); }

bool CBootRunner::SaveMachine(std::string* error) { return simwin::SaveMachineState(error); }

// ---------------------------------------------------------------------------------------------
// What the file steps and the first boot's files ask
// ---------------------------------------------------------------------------------------------

void MakeMachineFolders(const std::string& path) {
  const std::string host = simwin::HostPath(path);
  std::error_code ec;
  if (!host.empty()) std::filesystem::create_directories(host, ec);
}

FileRemoval RemoveMachineFile(const std::string& path, std::string* error) {
  const std::string host = simwin::HostPath(path);
  std::error_code ec;
  if (host.empty() || !std::filesystem::is_regular_file(host, ec)) return FileRemoval::kAbsent;
  std::filesystem::remove(host, ec);
  if (!ec) return FileRemoval::kRemoved;
  *error = ec.message();
  return FileRemoval::kFailed;
}

bool ShippedDriverImages(std::string* forWindows10, std::string* forOthers, std::string*) {
  *forWindows10 = kShippedDriverContent10;
  *forOthers = kShippedDriverContent;
  return true;
}

// ---------------------------------------------------------------------------------------------
// What the expectations read
// ---------------------------------------------------------------------------------------------

bool ReadMachineFile(const std::string& path, std::string* bytes) {
  const std::string host = simwin::HostPath(path);
  std::error_code ec;
  if (host.empty() || !std::filesystem::is_regular_file(host, ec)) return false;
  std::ifstream in(host, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  *bytes = ss.str();
  return true;
}

bool MachineKeyExists(const std::string& key) { return simwin::RegKeyExists(key); }

bool ReadMachineValue(const std::string& key, const std::string& name, uint32_t* type, std::vector<uint8_t>* data) {
  std::optional<simwin::RegValue> value = simwin::RegGet(key, name);
  if (!value) return false;
  *type = value->type;
  *data = value->data;
  return true;
}

uint32_t MachineServiceState(const std::string& name) {
  std::optional<simwin::ServiceInfo> service = simwin::GetService(name);
  return service ? service->state : 0;
}

std::vector<std::vector<std::pair<std::string, std::string>>> MachineCalls(const std::string& api) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const simwin::CallRecord& call : simwin::CallsOf(api)) out.push_back(call.args);
  return out;
}

MachineDriver ReadMachineDriver() {
  const simwin::DriverState d = simwin::Driver();
  MachineDriver out;
  out.loaded = d.loaded;
  out.protect = d.protect;
  out.serviceProtect = d.serviceProtect;
  out.workMode = d.workMode;
  out.servicePid = d.servicePid;
  out.registryPaths = Utf8List(d.registryPaths);
  out.safePaths = Utf8List(d.safePaths);
  out.otherPaths = Utf8List(d.otherPaths);
  out.queued = d.queued;
  return out;
}

}  // namespace sgsim
