// The real machine under a boot (the Windows build, run under Wine or on Windows): files and
// registry through Win32, services through the service control manager, and the test-double
// KyrSecGuard driver through its own control codes (windows/driver/TestDriverControl.h), which
// queue event records and read back what the module sent it. What only the simulated machine can
// do (reboots, faults, program behaviours, the process table, event-log records and disk space)
// is refused before anything runs, and so is a scenario for another Windows than this one.
#include <algorithm>
#include <cstring>
#include <vector>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/ref/win32/Win32Control.h"
#include "platform/SecGuardDriverInterface.h"
#include "platform/win32.h"
#include "reboot/BookkeepingScramble.h"
#include "sim/BootRunner.h"
#include "sim/DriverEvent.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/MachineLayer.h"
#include "windows/driver/TestDriverControl.h"

namespace sgsim {

namespace {

// The test double stands for the shipped driver files; the runner finds it beside itself.
const char kDriverDouble[] = "KyrSecGuard.sys";
// What every refusal says, so that a caller can tell it from an invalid scenario.
const char kOnlySimulated[] = "only the simulated machine can ";
// What a refusal for the Windows the machine runs says: the scenario needs another machine.
const char kOtherWindows[] = "this machine is not the scenario's Windows: ";

constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull;  // 1601-01-01 to 1970-01-01

class Handle {
 public:
  explicit Handle(HANDLE h) : m_h(h) {}
  ~Handle() {
    if (valid()) CloseHandle(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return m_h != NULL && m_h != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return m_h; }

 private:
  HANDLE m_h;
};

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : m_h(h) {}
  ~ServiceHandle() {
    if (m_h != NULL) CloseServiceHandle(m_h);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return m_h; }

 private:
  SC_HANDLE m_h;
};

class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (m_h != NULL) RegCloseKey(m_h);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HKEY* out() { return &m_h; }
  HKEY get() const { return m_h; }

 private:
  HKEY m_h = NULL;
};

std::string SlashPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string ErrorText(DWORD error) { return "error " + std::to_string(error); }

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Creates the folder and those above it.
bool MakeFolders(const std::string& path) {
  std::string dir = SlashPath(path);
  while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
  if (dir.size() <= 3) return true;
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && !MakeFolders(dir.substr(0, slash))) return false;
  return CreateDirectoryA(dir.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::string FolderOf(const std::string& path) {
  const std::string slashed = SlashPath(path);
  const size_t slash = slashed.find_last_of('/');
  return slash == std::string::npos ? std::string() : slashed.substr(0, slash);
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  Handle h(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
  if (!h.valid()) return false;
  bytes->clear();
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(h.get(), buffer, sizeof(buffer), &n, NULL) && n > 0) bytes->append(buffer, n);
  return true;
}

// "HKLM\\SYSTEM\\..." into its root and the rest; false for a root this runner does not know.
bool SplitKey(const std::string& key, HKEY* root, std::string* subKey) {
  const size_t slash = key.find('\\');
  std::string rootName = key.substr(0, slash);
  std::transform(rootName.begin(), rootName.end(), rootName.begin(), [](unsigned char c) { return std::toupper(c); });
  *subKey = slash == std::string::npos ? std::string() : key.substr(slash + 1);
  if (rootName == "HKLM" || rootName == "HKEY_LOCAL_MACHINE") *root = HKEY_LOCAL_MACHINE;
  else if (rootName == "HKCU" || rootName == "HKEY_CURRENT_USER") *root = HKEY_CURRENT_USER;
  else if (rootName == "HKCR" || rootName == "HKEY_CLASSES_ROOT") *root = HKEY_CLASSES_ROOT;
  else if (rootName == "HKU" || rootName == "HKEY_USERS") *root = HKEY_USERS;
  else return false;
  return true;
}

// The registry value as a scenario gives it: REG_DWORD or REG_SZ.
DWORD SetValue(const RegistrySpec& reg) {
  HKEY root;
  std::string subKey;
  if (!SplitKey(reg.key, &root, &subKey)) return ERROR_INVALID_PARAMETER;
  KeyHandle key;
  DWORD error = RegCreateKeyExA(root, subKey.c_str(), 0, NULL, reg.isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, NULL, key.out(), NULL);
  if (error != ERROR_SUCCESS) return error;
  if (reg.isDword) {
    const DWORD value = reg.dword;
    return RegSetValueExA(key.get(), reg.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  }
  return RegSetValueExA(key.get(), reg.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(reg.sz.c_str()),
                        static_cast<DWORD>(reg.sz.size() + 1));
}

// --- the test-double driver ---------------------------------------------------------------------

HANDLE OpenDriver() {
  return CreateFileA(secguard::kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

bool DriverConfigOf(HANDLE device, secguard_test::DriverConfig* config) {
  DWORD returned = 0;
  return DeviceIoControl(device, secguard_test::IOCTL_TEST_GET_CONFIG, NULL, 0, config, sizeof(*config), &returned,
                         NULL) &&
         returned == sizeof(*config);
}

std::vector<std::string> DriverPaths(HANDLE device, uint32_t kind, uint32_t count) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count && i < secguard_test::kKeptPaths; ++i) {
    const secguard_test::PathQuery query = {kind, i};
    std::vector<char16_t> path(secguard::kPathUnits + 1, 0);
    DWORD returned = 0;
    if (!DeviceIoControl(device, secguard_test::IOCTL_TEST_GET_PATH, const_cast<secguard_test::PathQuery*>(&query),
                         sizeof(query), path.data(), static_cast<DWORD>(path.size() * 2), &returned, NULL)) {
      break;
    }
    out.push_back(Utf16ToUtf8(std::u16string(path.data())));
  }
  return out;
}

// What the real machine calls the scenario's drive targets: a record names its paths as the
// driver sees them, under the device of their volume.
std::u16string RealDeviceOf(const std::string& drive) {
  char target[1024] = {0};
  if (QueryDosDeviceA(drive.c_str(), target, sizeof(target)) == 0) return std::u16string();
  std::u16string out;
  Utf8ToUtf16(target, &out);
  return out;
}

void RewriteDevicePath(std::vector<uint8_t>* record, size_t offset, size_t bytes,
                       const std::vector<std::pair<std::u16string, std::u16string>>& devices) {
  std::u16string path;
  for (size_t i = offset; i + 1 < offset + bytes; i += 2) {
    const char16_t unit = static_cast<char16_t>((*record)[i] | (*record)[i + 1] << 8);
    if (unit == 0) break;
    path += unit;
  }
  for (const auto& [from, to] : devices) {
    if (from.empty() || to.empty() || from == to) continue;
    if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == u'\\') {
      const std::u16string rewritten = to + path.substr(from.size());
      if ((rewritten.size() + 1) * 2 > bytes) return;
      std::fill(record->begin() + offset, record->begin() + offset + bytes, 0);
      for (size_t k = 0; k < rewritten.size(); ++k) {
        (*record)[offset + 2 * k] = static_cast<uint8_t>(rewritten[k] & 0xFF);
        (*record)[offset + 2 * k + 1] = static_cast<uint8_t>(rewritten[k] >> 8);
      }
      return;
    }
  }
}

void RewritePid(std::vector<uint8_t>* record, size_t offset, int64_t from, int64_t to) {
  int64_t pid = 0;
  std::memcpy(&pid, record->data() + offset, sizeof(pid));
  if (pid == from) std::memcpy(record->data() + offset, &to, sizeof(to));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The Windows this machine runs, and what only the simulated machine can do
// ---------------------------------------------------------------------------------------------

// What the module reads of this machine's Windows: RtlGetVersion (version, build, service pack,
// product type) and GetNativeSystemInfo (the processor architecture).
simwin::OsSettings RunningWindows() {
  simwin::OsSettings os;
  typedef LONG(WINAPI * RtlGetVersionFn)(PRTL_OSVERSIONINFOW);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  RtlGetVersionFn fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                   reinterpret_cast<void (*)(void)>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  RTL_OSVERSIONINFOEXW info;
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  if (fn == nullptr || fn(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != 0) {
    os.rtlGetVersionMissing = true;
    return os;
  }
  os.major = info.dwMajorVersion;
  os.minor = info.dwMinorVersion;
  os.build = info.dwBuildNumber;
  os.servicePackMajor = info.wServicePackMajor;
  os.productType = info.wProductType;
  SYSTEM_INFO system;
  std::memset(&system, 0, sizeof(system));
  GetNativeSystemInfo(&system);
  os.architecture = system.wProcessorArchitecture;
  return os;
}

// "10.0 workstation amd64", with the build when it counts: the words of the scenario format.
std::string DescribeWindows(const simwin::OsSettings& os, bool withBuild) {
  std::string text = std::to_string(os.major) + "." + std::to_string(os.minor);
  if (withBuild) text += "." + std::to_string(os.build);
  if (os.servicePackMajor != 0) text += " service pack " + std::to_string(os.servicePackMajor);
  text += os.productType == 1 ? " workstation" : os.productType == 2 ? " domain controller" : " server";
  switch (os.architecture) {
    case 9: text += " amd64"; break;
    case 6: text += " ia64"; break;
    case 0: text += " x86"; break;
    default: text += " architecture " + std::to_string(os.architecture); break;
  }
  return text;
}

// The scenario's Windows must be the one this machine runs: the runner cannot make it another.
// Compared is what the module asks: version, service pack, product type and architecture, and
// the build when the scenario names one.
std::string OsMismatch(const Scenario& scenario, const Json::Value& machine) {
  const simwin::OsSettings& wanted = scenario.machine.os;
  const bool withBuild = machine.isObject() && machine["os"].isObject() && machine["os"].isMember("build");
  const simwin::OsSettings running = RunningWindows();
  if (running.rtlGetVersionMissing) return "machine.os: this machine does not say which Windows it runs (RtlGetVersion)";
  const bool same = running.major == wanted.major && running.minor == wanted.minor &&
                    running.servicePackMajor == wanted.servicePackMajor && running.productType == wanted.productType &&
                    running.architecture == wanted.architecture && (!withBuild || running.build == wanted.build);
  if (same) return std::string();
  return std::string("machine.os: ") + kOtherWindows + "the scenario's is " + DescribeWindows(wanted, withBuild) +
         ", this machine runs " + DescribeWindows(running, withBuild);
}

std::string MachineRefusal(const Scenario& scenario) {
  Json::Value root;
  if (!ParseJsonValue(scenario.text, &root) || !root.isObject()) return std::string();
  const Json::Value& machine = root["machine"];
  const std::string mismatch = OsMismatch(scenario, machine);
  if (!mismatch.empty()) return mismatch;
  if (machine.isObject()) {
    for (const char* member : {"freeMb", "diskFull"}) {
      if (machine.isMember(member)) return std::string("machine.") + member + ": " + kOnlySimulated + "set its disk space";
    }
    struct Listed {
      const char* member;
      const char* what;
    };
    const Listed listed[] = {
        {"processes", "run simulated processes"},
        {"services", "have services set up before it starts"},
        {"eventLog", "be given System log records"},
        {"programs", "give programs a behaviour"},
    };
    for (const Listed& l : listed) {
      const Json::Value& v = machine[l.member];
      if ((v.isArray() || v.isObject()) && !v.empty()) return std::string("machine.") + l.member + ": " + kOnlySimulated + l.what;
    }
    if (scenario.machine.callRecord != 0) return std::string("machine.callRecord: ") + kOnlySimulated + "record its Win32 calls";
    if (machine.isMember("crashControl") && !machine["crashControl"].isNull()) {
      return std::string("machine.crashControl: ") + kOnlySimulated + "crash and write a dump";
    }
  }
  for (const Step& step : scenario.steps) {
    const char* why = nullptr;
    switch (step.kind) {
      case StepKind::kReboot: why = "reboot"; break;
      case StepKind::kFault: why = "make a Win32 call or host operation fail"; break;
      case StepKind::kProgram: why = "give programs a behaviour"; break;
      case StepKind::kDisk: why = "fill and empty its disk"; break;
      case StepKind::kProcessStart:
      case StepKind::kProcessKill: why = "start and end simulated processes"; break;
      default: break;
    }
    if (why == nullptr) continue;
    std::string where = "step " + std::to_string(step.number);
    if (!step.label.empty()) where += " " + QuoteJson(step.label);
    return where + ": " + step.actionName + ": " + kOnlySimulated + why;
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------

void CBootRunner::MachineUp() {
  qvtref::SetVirtualUptime(m_start.uptimeMs);
  // The runner is the agent's service program, installed where the scenario says.
  qvtref::SetHostProgramPath(AppFolder(m_machine) + "/" + m_machine.host.hostProgram);
  SetUpIdentity();
  if (!m_start.afterReboot) SetUpFirstBoot();
}

// The machine's identity is its own: the scenario's Windows was compared with it before the run
// (MachineRefusal), and its drives are what QueryDosDevice answers (RealDeviceOf).
void CBootRunner::SetUpIdentity() {}

void CBootRunner::SetUpFirstBoot() {
  for (const RegistrySpec& reg : m_machine.registry) {
    const DWORD error = SetValue(reg);
    if (error != ERROR_SUCCESS) SetUpError("machine.registry: " + reg.key + " cannot be written: " + ErrorText(error));
  }
  WriteFirstBootFiles({});
}

void CBootRunner::RecordUncleanShutdown() {}

void CBootRunner::ShowSystemLog() {}

bool CBootRunner::SaveMachine(std::string* error) {
  *error = std::string(kOnlySimulated) + "reboot";
  return false;
}

// ---------------------------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------------------------

void CBootRunner::DoDriverEvent(const Step& step) {
  Handle device(OpenDriver());
  if (!device.valid()) {
    StepError(step, "the driver is not loaded; the record was not queued");
    return;
  }
  // The record as the driver on this machine would write it: the host program is this process,
  // and paths lie under this machine's volume devices.
  std::vector<uint8_t> record = step.record;
  const int64_t self = static_cast<int64_t>(GetCurrentProcessId());
  RewritePid(&record, secguard::kOffPid, kHostPid, self);
  RewritePid(&record, secguard::kOffParentPid, kHostPid, self);
  std::vector<std::pair<std::u16string, std::u16string>> devices;
  for (const auto& [drive, target] : m_machine.drives) {
    std::u16string from;
    Utf8ToUtf16(target, &from);
    devices.emplace_back(from, RealDeviceOf(drive));
  }
  RewriteDevicePath(&record, secguard::kOffPath, secguard::kPathBytes, devices);
  RewriteDevicePath(&record, secguard::kOffParentPath, secguard::kPathBytes, devices);
  RewriteDevicePath(&record, secguard::kOffArea, secguard::kPathBytes, devices);
  RewriteDevicePath(&record, secguard::kOffSecond, secguard::kPathBytes, devices);
  DWORD returned = 0;
  if (!DeviceIoControl(device.get(), secguard_test::IOCTL_TEST_QUEUE_EVENT, record.data(),
                       static_cast<DWORD>(record.size()), NULL, 0, &returned, NULL)) {
    StepError(step, "the driver refused the record: " + ErrorText(GetLastError()));
    return;
  }
  secguard_test::DriverConfig config{};
  const uint32_t queued = DriverConfigOf(device.get(), &config) ? config.queued : 0;
  Note("the driver queues the record (" + std::to_string(queued) + " waiting)");
}

void CBootRunner::DoProcessStart(const Step& step) {
  StepError(step, std::string(kOnlySimulated) + "start simulated processes");
}

void CBootRunner::DoProcessKill(const Step& step) {
  StepError(step, std::string(kOnlySimulated) + "end simulated processes");
}

void CBootRunner::DoProgram(const Step& step) { StepError(step, std::string(kOnlySimulated) + "give programs a behaviour"); }

void CBootRunner::DoDisk(const Step& step) { StepError(step, std::string(kOnlySimulated) + "fill and empty its disk"); }

void CBootRunner::DoFault(const Step& step) {
  StepError(step, std::string(kOnlySimulated) + "make a Win32 call or host operation fail");
}

bool CBootRunner::WriteFile(const FileSpec& file, std::string* error) {
  if (file.path.size() < 3 || file.path[1] != ':') {
    *error = file.path + " is not a path on a drive";
    return false;
  }
  MakeFolders(FolderOf(file.path));
  const std::string bytes = file.content.scrambled ? ScrambleBookkeeping(file.content.bytes) : file.content.bytes;
  {
    Handle h(CreateFileA(file.path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!h.valid()) {
      *error = "cannot write " + file.path + ": " + ErrorText(GetLastError());
      return false;
    }
    DWORD written = 0;
    if (!bytes.empty() &&
        (!::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL) || written != bytes.size())) {
      *error = "cannot write " + file.path + ": " + ErrorText(GetLastError());
      return false;
    }
  }
  return SetFileAge(file.path, file.hasAge ? file.ageMs : 0, error);
}

// Files the runner writes carry times of the virtual clock, as on the simulated machine.
bool CBootRunner::SetFileAge(const std::string& path, uint64_t ageMs, std::string* error) {
  Handle h(CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
  if (!h.valid()) {
    *error = path + " does not exist";
    return false;
  }
  const int64_t when = (Wall() - static_cast<int64_t>(ageMs)) / 1000;
  const uint64_t ticks = static_cast<uint64_t>(when) * 10000000ull + kUnixEpochIn100ns;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!SetFileTime(h.get(), NULL, NULL, &time)) {
    *error = path + ": its time cannot be set: " + ErrorText(GetLastError());
    return false;
  }
  return true;
}

void CBootRunner::DoRegistry(const Step& step) {
  const RegistrySpec& reg = step.reg;
  if (!reg.remove) {
    const DWORD error = SetValue(reg);
    if (error != ERROR_SUCCESS) StepError(step, reg.key + " cannot be written: " + ErrorText(error));
    return;
  }
  HKEY root;
  std::string subKey;
  if (!SplitKey(reg.key, &root, &subKey)) {
    StepError(step, reg.key + " is not under a root key this runner knows");
    return;
  }
  DWORD error;
  if (reg.hasName) {
    KeyHandle key;
    error = RegOpenKeyExA(root, subKey.c_str(), 0, KEY_SET_VALUE, key.out());
    if (error == ERROR_SUCCESS) error = RegDeleteValueA(key.get(), reg.name.c_str());
  } else {
    error = RegDeleteTreeA(root, subKey.c_str());
    if (error == ERROR_SUCCESS) error = RegDeleteKeyA(root, subKey.c_str());
  }
  if (error != ERROR_SUCCESS) {
    Note(reg.key + (reg.hasName ? " has no value " + QuoteJson(reg.name) : std::string(" does not exist")));
  }
}

// ---------------------------------------------------------------------------------------------
// What the file steps and the first boot's files ask
// ---------------------------------------------------------------------------------------------

void MakeMachineFolders(const std::string& path) { MakeFolders(path); }

FileRemoval RemoveMachineFile(const std::string& path, std::string* error) {
  if (!IsFile(path)) return FileRemoval::kAbsent;
  if (DeleteFileA(path.c_str())) return FileRemoval::kRemoved;
  *error = ErrorText(GetLastError());
  return FileRemoval::kFailed;
}

// The shipped files are the test double under the shipped names: Wine's service manager loads
// what the module installs from them.
bool ShippedDriverImages(std::string* forWindows10, std::string* forOthers, std::string* error) {
  char self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(NULL, self, sizeof(self));
  if (n == 0 || n >= sizeof(self) || !ReadWholeFile(FolderOf(std::string(self, n)) + "/" + kDriverDouble, forOthers)) {
    *error = std::string(kDriverDouble) + " is not beside the runner";
    return false;
  }
  *forWindows10 = *forOthers;
  return true;
}

// ---------------------------------------------------------------------------------------------
// What the expectations and the record read
// ---------------------------------------------------------------------------------------------

void CBootRunner::ObserveMachine(int* state, bool* loaded, bool* protect) {
  *state = GetSelfGuardState();
  Handle device(OpenDriver());
  secguard_test::DriverConfig c{};
  *loaded = device.valid() && DriverConfigOf(device.get(), &c);
  *protect = *loaded && c.protect != 0;
}

bool ReadMachineFile(const std::string& path, std::string* bytes) {
  return IsFile(path) && ReadWholeFile(path, bytes);
}

bool MachineKeyExists(const std::string& key) {
  HKEY root;
  std::string subKey;
  KeyHandle handle;
  return SplitKey(key, &root, &subKey) &&
         RegOpenKeyExA(root, subKey.c_str(), 0, KEY_QUERY_VALUE, handle.out()) == ERROR_SUCCESS;
}

bool ReadMachineValue(const std::string& key, const std::string& name, uint32_t* type, std::vector<uint8_t>* data) {
  HKEY root;
  std::string subKey;
  KeyHandle handle;
  if (!SplitKey(key, &root, &subKey) ||
      RegOpenKeyExA(root, subKey.c_str(), 0, KEY_QUERY_VALUE, handle.out()) != ERROR_SUCCESS) {
    return false;
  }
  DWORD valueType = 0;
  DWORD size = 0;
  if (RegQueryValueExA(handle.get(), name.c_str(), NULL, &valueType, NULL, &size) != ERROR_SUCCESS) return false;
  std::vector<BYTE> bytes(size + 2, 0);
  if (RegQueryValueExA(handle.get(), name.c_str(), NULL, &valueType, bytes.data(), &size) != ERROR_SUCCESS) return false;
  bytes.resize(size);
  *type = valueType;
  data->assign(bytes.begin(), bytes.end());
  return true;
}

uint32_t MachineServiceState(const std::string& name) {
  ServiceHandle scm(OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT));
  if (scm.get() == NULL) return 0;
  ServiceHandle service(OpenServiceA(scm.get(), name.c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (service.get() == NULL || !QueryServiceStatus(service.get(), &status)) return 0;
  return status.dwCurrentState;
}

std::vector<std::vector<std::pair<std::string, std::string>>> MachineCalls(const std::string&) { return {}; }

MachineDriver ReadMachineDriver() {
  MachineDriver out;
  Handle device(OpenDriver());
  secguard_test::DriverConfig c{};
  if (!device.valid() || !DriverConfigOf(device.get(), &c)) return out;
  out.loaded = true;
  out.protect = c.protect != 0;
  out.serviceProtect = c.serviceProtect != 0;
  out.workMode = c.workMode;
  // The host program is pid 1000 in a scenario; here it is this process.
  out.servicePid = c.servicePid == static_cast<int64_t>(GetCurrentProcessId()) ? kHostPid : c.servicePid;
  out.registryPaths = DriverPaths(device.get(), secguard_test::kRegistryPath, c.registryPaths);
  out.safePaths = DriverPaths(device.get(), secguard_test::kSafePath, c.safePaths);
  out.otherPaths = DriverPaths(device.get(), secguard_test::kOtherPath, c.otherPaths);
  out.queued = c.queued;
  return out;
}

}  // namespace sgsim
