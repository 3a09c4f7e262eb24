// The module in a test host under Wine, as the agent's service runs it: the host DLLs, the
// module DLL and the test-double driver, with Wine's service control manager and file system.
// The test is the agent's service and its server: it starts the module, sends the server's
// messages and reads what the module sent back.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/DirUtil.h"
#include "host/ref/HostControl.h"
#include "module/ModuleSelfGuard.h"
#include "platform/win32.h"
#include "windows/driver/TestDriverControl.h"

namespace {

using namespace secguard;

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

// Waits up to `seconds` of real time for `done`.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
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

// The command's result as the server reads it: check_msg[0].execinfo[0].
Json::Value ExecInfo(const std::string& content) {
  return Parse(content)["check_msg"][0]["execinfo"][0];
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

std::string LogText() {
  std::string text;
  for (const hostref::LogLine& line : hostref::LogLines()) {
    text += std::to_string(line.level) + " " + line.file + ":" + std::to_string(line.line) + " " + line.text + "\n";
  }
  return text;
}

TEST(EndToEndTest, InstallReportAnEventUninstallAndStop) {
  hostref::HostSetup setup;
  for (const std::string& dir : {setup.rootPath, setup.clientPath, setup.globalCfgPath}) {
    ASSERT_TRUE(qvt::CDirUtil::MakeDirPath(dir)) << dir;
  }
  hostref::Init(setup);
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();
  ASSERT_TRUE(module->StartWork()) << LogText();

  hostref::DeliverServerMessage("T_MSG_PUSH_CLIENT_CONF", "{\"client_conf\":{\"self_guard_mode\":\"0\"}}");
  ASSERT_TRUE(WaitFor([] { return hostref::HasLog("end to wait self guard config"); }, 10)) << LogText();

  // Install: the module copies the shipped driver, creates and starts its service, configures it.
  hostref::DeliverServerMessage("T_MSG_CHECK", CheckCommand("install", "7"));
  ASSERT_TRUE(WaitFor([] { return !Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD").empty(); }, 60)) << LogText();
  const Json::Value installed = ExecInfo(Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD")[0].content);
  EXPECT_EQ("install", installed["cmdType"].asString());
  EXPECT_EQ(0, installed["errCode"].asInt()) << installed << "\n" << LogText();
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), DriverServiceState());

  HANDLE device = CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, device) << GetLastError();
  secguard_test::DriverConfig config{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(device, secguard_test::IOCTL_TEST_GET_CONFIG, NULL, 0, &config,
                              sizeof(config), &returned, NULL));
  EXPECT_EQ(1u, config.protect);
  EXPECT_EQ(1u, config.serviceProtect);
  EXPECT_EQ(static_cast<int64_t>(GetCurrentProcessId()), config.servicePid) << "the service is this process";

  // A blocked attempt reaches the server.
  EventRecord event{};
  event.type = EVENT_UNLINK;
  event.pid = GetCurrentProcessId();
  const char16_t target[] = u"C:\\Program Files\\Orvel\\bin\\Brevant.exe";
  std::memcpy(event.file.path, target, sizeof(target));
  ASSERT_TRUE(DeviceIoControl(device, secguard_test::IOCTL_TEST_QUEUE_EVENT, &event, sizeof(event),
                              NULL, 0, &returned, NULL));
  CloseHandle(device);
  ASSERT_TRUE(WaitFor([] { return !Sent("T_MSG_KYRSECGUARD_EVENT").empty(); }, 20)) << LogText();
  const Json::Value report = Parse(Sent("T_MSG_KYRSECGUARD_EVENT")[0].content);
  EXPECT_EQ("unlink", report["type"].asString()) << report;
  EXPECT_EQ(static_cast<int64_t>(GetCurrentProcessId()), report["srcPid"].asInt64()) << report;
  EXPECT_EQ("C:/Program Files/Orvel/bin/Brevant.exe", report["dstPath"].asString()) << report;
  // The source's command line is read from the process itself (Toolhelp and its parameters).
  EXPECT_NE(std::string::npos, report["srcCmd"].asString().find("end_to_end_tests.exe")) << report;

  // Uninstall: the driver is stopped and its service deleted.
  hostref::DeliverServerMessage("T_MSG_CHECK", CheckCommand("uninstall", "8"));
  ASSERT_TRUE(WaitFor([] { return Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD").size() >= 2; }, 60)) << LogText();
  const Json::Value removed = ExecInfo(Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD")[1].content);
  EXPECT_EQ("uninstall", removed["cmdType"].asString());
  EXPECT_EQ(0, removed["errCode"].asInt()) << removed << "\n" << LogText();
  EXPECT_TRUE(WaitFor([] { return DriverServiceState() == 0; }, 10)) << DriverServiceState();

  EXPECT_TRUE(module->StopWork());
  EXPECT_FALSE(module->IsWork());
  CSingleton<CModuleSelfGuard>::RemoveInstance();
  hostref::Shutdown();
}

}  // namespace
