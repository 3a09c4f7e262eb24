// The module in a test host under Wine, as the agent's service runs it: the host DLLs, the
// module DLL and the test-double driver, with Wine's service control manager, registry and file
// system. The test is the agent's service and its server: it starts the module, sends the
// server's and the agent's messages and reads what the module sent back, what the driver was
// told (the double's recorded configuration) and what Wine holds afterwards.
//
// It runs on the host's virtual clock, as selfguard-sim.exe does: the module's own waits (its
// loop's sleeps, the minutes of an outage) take no real time, while every Win32 call (Wine's
// service manager loading the driver, the device's answers) takes what it takes, the clock
// standing still meanwhile.
//
// The Windows version decides which shipped driver file is installed. SG_EXPECT_WINDOWS
// ("10.0", "6.1") makes the test insist on the version it was meant to run on, so that a run
// in a prefix set to Windows 7 cannot pass on Windows 10 unnoticed.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "host/ref/win32/Win32Control.h"
#include "module/ModuleSelfGuard.h"
#include "platform/win32.h"
#include "windows/driver/TestDriverControl.h"
#include "windows/tests/WineDifferences.h"

namespace {

using namespace secguard;
using secguard_test::DriverConfig;

constexpr int64_t kStartWallMs = 1796112000000;  // 2026-12-01 08:00:00 UTC
constexpr uint64_t kUptimeMs = 10 * 60 * 1000;
constexpr uint64_t kMinuteMs = 60 * 1000;

// The agent's folders in the prefix. The test program stands for the agent's service program
// installed in kAppDir (the host answers that path as the application's).
constexpr char kRootDir[] = "C:\\Program Files\\Orvel";
constexpr char kAppDir[] = "C:\\Program Files\\Orvel\\bin";
constexpr char kSelfGuardDir[] = "C:\\Program Files\\Orvel\\KyrSecGuard";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard";

// The module's configuration file beside the service program: a work mode other than the
// default (1), so that the driver's value shows it came from the file.
constexpr int kWorkMode = 3;

// The registry keys the driver is told to protect, in the order they are sent.
const char* const kProtectedKeys[] = {
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Morvane Security Orvel Detect Service",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\Morvane Security Orvel Detect Service",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Services\\Morvane Security Orvel Detect Service",
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\KyrSecGuard",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Services\\KyrSecGuard",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Brevant.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
    "Options\\Brevant.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\BrevantUpdate.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\BrevantMonitor.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\KyrHips.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\KyrNetFilter.exe",
};

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The server's check command for the driver, as it sends it.
std::string CheckCommand(const std::string& cmdType, const std::string& cmdIdx) {
  const std::string param = "{\"check_info\":{\"--kyrsecguard-config\":{\"cmdType\":\"" + cmdType +
                            "\",\"version\":\"00_10\",\"kernelGray\":false}}}";
  return "{\"check\":\"rtap\",\"cmd_idx\":\"" + cmdIdx +
         "\",\"view_type\":\"--kyrsecguard-config\",\"view_object\":\"task-" + cmdIdx +
         "\",\"traceId\":\"trace-" + cmdIdx + "\",\"view_param\":\"" + Base64(param) + "\"}";
}

std::vector<hostref::SentMessage> Sent(const std::string& type) { return hostref::SentMessagesOf(type); }

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
  return value;
}

std::string LogText() {
  std::string text;
  for (const hostref::LogLine& line : hostref::LogLines()) {
    text += std::to_string(line.level) + " " + line.file + ":" + std::to_string(line.line) + " " + line.text + "\n";
  }
  return text;
}

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The Windows version as the system reports it, whatever the program's manifest says.
OSVERSIONINFOW RunningWindows() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  RtlGetVersionFn get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
  if (get == nullptr || get(&info) != 0) info.dwMajorVersion = info.dwMinorVersion = 0;
  return info;
}

DWORD DriverServiceState() {
  SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  if (scm == NULL) return 0;
  SC_HANDLE service = OpenServiceA(scm, kServiceName, SERVICE_QUERY_STATUS);
  DWORD state = 0;  // 0: no such service
  if (service != NULL) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  return state;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A string value of a key under HKLM, unexpanded; false when it cannot be read.
bool ReadText(const std::string& key, const char* value, std::string* out) {
  char buffer[1024] = {};
  DWORD size = sizeof(buffer);
  const LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                                  RRF_NOEXPAND, NULL, buffer, &size);
  if (rc != ERROR_SUCCESS) return false;
  *out = buffer;
  return true;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
  CloseHandle(h);
  return ok && written == text.size();
}

bool MakeFolders(const std::string& path) {
  for (size_t pos = path.find('\\', 3);; pos = path.find('\\', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!CreateDirectoryA(part.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (pos == std::string::npos) return true;
  }
}

std::string ProgramDir() {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(NULL, exe, MAX_PATH);
  const std::string path(exe, n);
  return path.substr(0, path.find_last_of('\\'));
}

// ---------------------------------------------------------------------------------------------
// The test host
// ---------------------------------------------------------------------------------------------

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, DriverServiceState()) << "a KyrSecGuard service is installed already: run in a fresh prefix";
    ASSERT_NO_FATAL_FAILURE(CheckWindowsVersion());

    qvt::CClock::UseVirtual(kStartWallMs);
    qvtref::SetVirtualUptime(kUptimeMs);
    ASSERT_NO_FATAL_FAILURE(LayOutTheAgent());

    hostref::HostSetup setup;
    setup.appDir = kAppDir;
    qvtref::SetHostProgramPath(std::string(kAppDir) + "\\" + setup.hostProgram);
    hostref::Init(setup);
    module_ = CSingleton<CModuleSelfGuard>::NewInstance();
    ASSERT_TRUE(module_->StartWork()) << LogText();
  }

  void TearDown() override {
    if (module_ != nullptr) {
      if (module_->IsWork()) module_->StopWork();
      CSingleton<CModuleSelfGuard>::RemoveInstance();
    }
    hostref::Shutdown();
    qvtref::SetHostProgramPath("");
  }

  // The Windows 10 driver file from 10.0 on, the one for earlier Windows before.
  void CheckWindowsVersion() {
    const OSVERSIONINFOW os = RunningWindows();
    const std::string running = std::to_string(os.dwMajorVersion) + "." + std::to_string(os.dwMinorVersion);
    const char* expected = getenv("SG_EXPECT_WINDOWS");
    if (expected != nullptr && *expected != '\0') {
      ASSERT_EQ(std::string(expected), running) << "the prefix is not set to the Windows this run is for";
    }
    ASSERT_TRUE(os.dwMajorVersion >= 6) << running;
    driverFile_ = os.dwMajorVersion >= 10 ? "KyrSecGuard64_10.sys" : "KyrSecGuard64.sys";
    otherDriverFile_ = os.dwMajorVersion >= 10 ? "KyrSecGuard64.sys" : "KyrSecGuard64_10.sys";
  }

  // The service program's folder with the shipped driver files (the test double under both
  // names) and the module's configuration file; the agent's other folders.
  void LayOutTheAgent() {
    for (const std::string& dir : {std::string(kAppDir) + "\\conf", std::string(kRootDir) + "\\client",
                                   std::string("C:\\ProgramData\\Orvel")}) {
      ASSERT_TRUE(MakeFolders(dir)) << dir << ": " << GetLastError();
    }
    for (const char* name : {"KyrSecGuard64_10.sys", "KyrSecGuard64.sys"}) {
      const std::string from = ProgramDir() + "\\" + name;
      const std::string to = std::string(kAppDir) + "\\" + name;
      ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << ": " << GetLastError();
    }
    ASSERT_TRUE(WriteTextFile(std::string(kAppDir) + "\\conf\\self_guard_config",
                          "work_mode=" + std::to_string(kWorkMode) + "\nsupport_desktop_windows=1\n"));
  }

  // --- time -----------------------------------------------------------------------------------

  // Lets virtual time pass in small steps until `done` or until `limitMs` of it have passed.
  static bool RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
    const uint64_t end = qvt::CClock::MonoMs() + limitMs;
    for (;;) {
      hostref::Settle();
      if (done()) return true;
      if (qvt::CClock::MonoMs() >= end) return false;
      qvt::CClock::Advance(100);
    }
  }

  static void Pass(uint64_t ms) {
    qvt::CClock::Advance(ms);
    hostref::Settle();
  }

  // --- the server and the agent ---------------------------------------------------------------

  void SendClientConfig() {
    hostref::DeliverServerMessage("T_MSG_PUSH_CLIENT_CONF", "{\"client_conf\":{\"self_guard_mode\":\"0\"}}");
    ASSERT_TRUE(RunUntil([] { return hostref::HasLog("end to wait self guard config"); }, 10 * 1000)) << LogText();
  }

  // Sends a check command and returns its result as the server reads it:
  // check_msg[0].execinfo[0] of the next T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD.
  Json::Value RunCommand(const std::string& cmdType, const std::string& cmdIdx) {
    const size_t before = Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD").size();
    hostref::DeliverServerMessage("T_MSG_CHECK", CheckCommand(cmdType, cmdIdx));
    const bool answered =
        RunUntil([before] { return Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD").size() > before; }, 60 * 1000);
    EXPECT_TRUE(answered) << cmdType << "\n" << LogText();
    if (!answered) return Json::Value();
    const Json::Value info = Parse(Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD")[before].content)["check_msg"][0]["execinfo"][0];
    EXPECT_EQ(cmdType, info["cmdType"].asString()) << info;
    return info;
  }

  static void Ipc(const std::string& type, const std::string& content) {
    hostref::DeliverIpcMessage(type, content);
    hostref::Settle();
  }

  // The self-guard state as the module reports it to the exception-information service.
  static std::string State() { return hostref::CollectMtInfo()["self_guard_state"]; }

  // --- the driver -----------------------------------------------------------------------------

  static HANDLE OpenDevice() {
    return CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       NULL);
  }

  static bool ReadConfig(DriverConfig* config) {
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, secguard_test::IOCTL_TEST_GET_CONFIG, NULL, 0, config, sizeof(*config),
                                    &returned, NULL);
    CloseHandle(device);
    return ok && returned == sizeof(*config);
  }

  // Every path of one kind the driver received, in order.
  static std::vector<std::u16string> ReadPaths(uint32_t kind, uint32_t count) {
    std::vector<std::u16string> paths;
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) return paths;
    for (uint32_t i = 0; i < count && i < secguard_test::kKeptPaths; ++i) {
      secguard_test::PathQuery query = {kind, i};
      std::vector<char16_t> path(kPathUnits + 1, 0);
      DWORD returned = 0;
      if (!DeviceIoControl(device, secguard_test::IOCTL_TEST_GET_PATH, &query, sizeof(query), path.data(),
                           static_cast<DWORD>(path.size() * 2), &returned, NULL)) {
        break;
      }
      paths.emplace_back(path.data());
    }
    CloseHandle(device);
    return paths;
  }

  static bool QueueEvent(const EventRecord& event) {
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, secguard_test::IOCTL_TEST_QUEUE_EVENT, const_cast<EventRecord*>(&event),
                                    sizeof(event), NULL, 0, &returned, NULL);
    CloseHandle(device);
    return ok != FALSE;
  }

  // --- what each stage leaves behind ----------------------------------------------------------

  // The shipped file for this Windows copied into the self-guard folder, and a service for it
  // registered as a minifilter with its instance.
  void ExpectDriverInstalled() {
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), DriverServiceState());
    const std::string installed = std::string(kSelfGuardDir) + "\\" + driverFile_;
    EXPECT_TRUE(Exists(installed)) << installed;
    EXPECT_FALSE(Exists(std::string(kSelfGuardDir) + "\\" + otherDriverFile_)) << "only this Windows' file is copied";

    // A file-system driver started on demand, in the minifilters' load order group, after the
    // filter manager.
    {
      SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
      ASSERT_NE(nullptr, scm) << GetLastError();
      SC_HANDLE service = OpenServiceA(scm, kServiceName, SERVICE_QUERY_CONFIG);
      ASSERT_NE(nullptr, service) << GetLastError();
      std::vector<BYTE> buffer(8192);
      DWORD needed = 0;
      const BOOL ok = QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()),
                                          static_cast<DWORD>(buffer.size()), &needed);
      const DWORD error = GetLastError();
      CloseServiceHandle(service);
      CloseServiceHandle(scm);
      ASSERT_TRUE(ok) << error;
      const QUERY_SERVICE_CONFIGA* config = reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(buffer.data());
      EXPECT_EQ(static_cast<DWORD>(SERVICE_FILE_SYSTEM_DRIVER), config->dwServiceType);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config->dwStartType);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config->dwErrorControl);
      EXPECT_STREQ("FSFilter Activity Monitor", config->lpLoadOrderGroup ? config->lpLoadOrderGroup : "");
      // Wine's QueryServiceConfig leaves the dependencies out; the service key has them.
      std::vector<char> depends(1024, 0);
      DWORD dependsSize = static_cast<DWORD>(depends.size() - 2);
      EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, kServiceKey, "DependOnService", RRF_RT_REG_MULTI_SZ,
                                            NULL, depends.data(), &dependsSize));
      EXPECT_STREQ("FltMgr", depends.data()) << "the first dependency";
      EXPECT_STREQ(kServiceName, config->lpDisplayName ? config->lpDisplayName : "");
    }

    std::string image;
    ASSERT_TRUE(ReadText(kServiceKey, "ImagePath", &image));
    // Windows stores a driver's DOS path in its NT form ("\??\C:\..."); Wine keeps it as given.
    EXPECT_TRUE(image == installed || image == "\\??\\" + installed) << image;

    std::string instance;
    std::string altitude;
    ASSERT_TRUE(ReadText(std::string(kServiceKey) + "\\Instances", "DefaultInstance", &instance));
    EXPECT_EQ("KyrSecGuard Instance", instance);
    ASSERT_TRUE(ReadText(std::string(kServiceKey) + "\\Instances\\" + instance, "Altitude", &altitude));
    EXPECT_EQ("341226", altitude);
  }

  // The work mode from the configuration file, the twelve protected keys, service protection,
  // the agent's root as a safe path in both forms, protection on, and this process as the
  // agent's service.
  void ExpectDriverConfigured() {
    DriverConfig config{};
    ASSERT_TRUE(ReadConfig(&config)) << GetLastError();
    EXPECT_EQ(kWorkMode, config.workMode);
    EXPECT_EQ(1u, config.serviceProtect);
    EXPECT_EQ(1u, config.protect);
    EXPECT_EQ(static_cast<int64_t>(GetCurrentProcessId()), config.servicePid) << "the service is this process";

    ASSERT_EQ(12u, config.registryPaths);
    const std::vector<std::u16string> keys = ReadPaths(secguard_test::kRegistryPath, config.registryPaths);
    ASSERT_EQ(12u, keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(kProtectedKeys[i], Narrow(keys[i])) << "key " << i;

    // The root folder with a final backslash: first under its volume's device, then in the NT
    // form of its DOS path.
    WCHAR device[MAX_PATH] = {};
    ASSERT_NE(0u, QueryDosDeviceW(L"C:", device, MAX_PATH)) << GetLastError();
    const std::u16string tail = Utf16(std::string(kRootDir).substr(2) + "\\");
    ASSERT_EQ(2u, config.safePaths);
    const std::vector<std::u16string> safe = ReadPaths(secguard_test::kSafePath, config.safePaths);
    ASSERT_EQ(2u, safe.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(device)) + tail, safe[0]) << Narrow(safe[0]);
    EXPECT_EQ(u"\\??\\C:" + tail, safe[1]) << Narrow(safe[1]);
    EXPECT_EQ(0u, config.otherPaths);
  }

  // A record queued in the driver reaches the server with its paths in the agent's form (the
  // driver names them under their volume's device, as Windows does) and the command lines read
  // from the processes themselves: the acting one (this program) and its parent, here a 64-bit
  // program as most of them are on a 64-bit Windows.
  void ExpectEventReported() {
    WCHAR device[MAX_PATH] = {};
    ASSERT_NE(0u, QueryDosDeviceW(L"C:", device, MAX_PATH)) << GetLastError();
    const std::u16string volume(reinterpret_cast<const char16_t*>(device));

    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(NULL, exe, MAX_PATH);
    const std::string self(exe, n);  // "Z:\...\end_to_end_tests.exe" under Wine
    std::string selfSlashed = self;
    for (char& c : selfSlashed) c = c == '\\' ? '/' : c;
    std::string selfLine = GetCommandLineA();
    for (char& c : selfLine) c = c == '\\' ? '/' : c;

    // The parent: a 64-bit program that waits on a pipe this test holds.
    char windows[MAX_PATH];
    ASSERT_NE(0u, GetWindowsDirectoryA(windows, MAX_PATH));
    const std::string parentProgram = std::string(windows) + "\\Sysnative\\cmd.exe";
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HANDLE readEnd = NULL;
    HANDLE writeEnd = NULL;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    const std::string parentLine = "\"" + parentProgram + "\" /q /c \"set /p sg_wait=\" parent-of-the-attempt";
    std::vector<char> mutableLine(parentLine.begin(), parentLine.end());
    mutableLine.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = readEnd;
    si.hStdOutput = NULL;  // its prompt is of no interest
    si.hStdError = NULL;
    PROCESS_INFORMATION parent{};
    const BOOL started = CreateProcessA(parentProgram.c_str(), mutableLine.data(), NULL, NULL, TRUE, CREATE_NO_WINDOW,
                                        NULL, NULL, &si, &parent);
    CloseHandle(readEnd);
    if (!started) CloseHandle(writeEnd);
    ASSERT_TRUE(started) << parentProgram << ": " << GetLastError();
    Sleep(500);  // the parent has its process parameters by now

    EventRecord event{};
    event.type = EVENT_UNLINK;
    event.pid = GetCurrentProcessId();
    event.parentPid = parent.dwProcessId;
    const std::u16string target = volume + u"\\Program Files\\Orvel\\bin\\Brevant.exe";
    std::memcpy(event.file.path, target.c_str(), (target.size() + 1) * 2);
    const std::u16string selfPath = Utf16(self);
    std::memcpy(event.path, selfPath.c_str(), (selfPath.size() + 1) * 2);
    // The driver names the parent's image as the kernel sees it, under System32: Sysnative is
    // only how a 32-bit process reaches that folder.
    const std::string parentImage = std::string(windows) + "\\System32\\cmd.exe";
    const std::u16string parentPath = volume + Utf16(parentImage.substr(2));
    std::memcpy(event.parentPath, parentPath.c_str(), (parentPath.size() + 1) * 2);
    const bool queued = QueueEvent(event);
    const bool reported = queued && RunUntil([] { return !Sent("T_MSG_KYRSECGUARD_EVENT").empty(); }, 20 * 1000);
    CloseHandle(writeEnd);  // the parent's read ends, and with it the parent
    WaitForSingleObject(parent.hProcess, 10000);
    CloseHandle(parent.hThread);
    CloseHandle(parent.hProcess);
    ASSERT_TRUE(queued) << GetLastError();
    ASSERT_TRUE(reported) << LogText();

    const Json::Value report = Parse(Sent("T_MSG_KYRSECGUARD_EVENT")[0].content);
    EXPECT_EQ("unlink", report["type"].asString()) << report;
    EXPECT_EQ(static_cast<int64_t>(GetCurrentProcessId()), report["srcPid"].asInt64()) << report;
    EXPECT_EQ("C:/Program Files/Orvel/bin/Brevant.exe", report["dstPath"].asString()) << report;
    EXPECT_EQ(selfSlashed, report["srcProcessPath"].asString()) << report;
    EXPECT_EQ(selfLine, report["srcCmd"].asString()) << report;
    EXPECT_EQ(static_cast<int64_t>(parent.dwProcessId), report["srcParentPid"].asInt64()) << report;
    std::string parentSlashed = parentImage;
    for (char& c : parentSlashed) c = c == '\\' ? '/' : c;
    EXPECT_EQ(parentSlashed, report["srcParentPath"].asString()) << report;
    std::string parentLineSlashed = parentLine;
    for (char& c : parentLineSlashed) c = c == '\\' ? '/' : c;
    if (wintest::UnderWine() && !wintest::Reads64BitCommandLines()) {
      std::printf("%s\n", wintest::kNo64BitCommandLines);
      EXPECT_EQ("", report["srcParentCmd"].asString()) << "nothing else stands for it\n" << report;
    } else {
      EXPECT_EQ(parentLineSlashed, report["srcParentCmd"].asString()) << "a 64-bit parent's command line\n" << report;
    }
  }

  // Cut off from its server, the agent tells the module once a minute. Four notices are borne;
  // the fifth switches protection off, leaving the driver loaded; a login switches it on again.
  void ExpectOutageFailSafe() {
    const std::string down = "{\"network_connect\":0}";
    DriverConfig config{};
    for (int notice = 1; notice <= 4; ++notice) {
      Ipc("T_MSG_IPC_NETWORK_NOTIFY", down);
      Pass(kMinuteMs);
    }
    EXPECT_EQ("0", State());
    ASSERT_TRUE(ReadConfig(&config));
    EXPECT_EQ(1u, config.protect) << "four outages are borne";

    Ipc("T_MSG_IPC_NETWORK_NOTIFY", down);
    EXPECT_TRUE(hostref::HasLog("network disconnect count is 5", 3)) << LogText();
    EXPECT_EQ("4", State());
    ASSERT_TRUE(ReadConfig(&config)) << "the driver stays loaded";
    EXPECT_EQ(0u, config.protect) << "the fifth switches protection off";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), DriverServiceState());

    Ipc("T_MSG_LOGIN_RSP", "{}");
    EXPECT_EQ("0", State());
    ASSERT_TRUE(ReadConfig(&config));
    EXPECT_EQ(1u, config.protect) << "a login switches protection on again";
  }

  // The uninstall command stops the driver, deletes its service and removes its folder.
  void ExpectUninstalled() {
    const Json::Value removed = RunCommand("uninstall", "8");
    EXPECT_EQ(0, removed["errCode"].asInt()) << removed << "\n" << LogText();
    EXPECT_TRUE(RunUntil([] { return DriverServiceState() == 0; }, 10 * 1000)) << DriverServiceState();
    HKEY key = NULL;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key));
    if (key != NULL) RegCloseKey(key);
    EXPECT_FALSE(Exists(kSelfGuardDir)) << "the driver's folder is removed";
    HANDLE device = OpenDevice();
    EXPECT_EQ(INVALID_HANDLE_VALUE, device) << "the driver is unloaded";
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    EXPECT_EQ("3", State());
  }

  CModuleSelfGuard* module_ = nullptr;
  std::string driverFile_;       // the shipped file this Windows takes
  std::string otherDriverFile_;  // the one it leaves
};

TEST_F(EndToEndTest, InstallReportAnOutageUninstallAndStop) {
  ASSERT_NO_FATAL_FAILURE(SendClientConfig());

  // Install: the module copies the shipped driver, creates and starts its service through
  // Wine's service manager, opens the device and configures the driver.
  const Json::Value installed = RunCommand("install", "7");
  ASSERT_EQ(0, installed["errCode"].asInt()) << installed << "\n" << LogText();
  EXPECT_EQ("0", State());
  {
    SCOPED_TRACE("installed");
    ExpectDriverInstalled();
  }
  {
    SCOPED_TRACE("configured");
    ExpectDriverConfigured();
  }
  {
    SCOPED_TRACE("event");
    ExpectEventReported();
  }
  {
    SCOPED_TRACE("outage");
    ExpectOutageFailSafe();
  }
  {
    SCOPED_TRACE("uninstall");
    ExpectUninstalled();
  }

  EXPECT_TRUE(module_->StopWork());
  EXPECT_FALSE(module_->IsWork());
}

}  // namespace
