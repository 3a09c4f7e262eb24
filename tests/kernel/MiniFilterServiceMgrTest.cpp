// The minifilter service manager against simwin's service control manager.
#include "kernel/MiniFilterServiceMgr.h"

#include <gtest/gtest.h>

#include "platform/simwin/SimServices.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kImage[] = "C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
const char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard";

std::string Text(const simwin::RegValue& v) { return std::string(v.data.begin(), v.data.end()); }

class MiniFilterServiceMgrTest : public ModuleFixture {
 protected:
  void AddDriverService(uint32_t state) {
    simwin::ServiceInfo s;
    s.name = "KyrSecGuard";
    s.imagePath = kImage;
    s.state = state;
    simwin::AddService(s);
    simwin::RegisterMinifilterInstance(s.name);  // as RegMiniFilterService leaves it
  }
  // A filter other than KyrSecGuard: no driver model, so it stops on request.
  void AddOtherService(uint32_t state) {
    simwin::ServiceInfo s;
    s.name = "TestFilter";
    s.imagePath = "C:\\Windows\\System32\\drivers\\testfilter.sys";
    s.state = state;
    simwin::AddService(s);
  }
  void WriteImage() {
    // The image file must exist for a start.
    std::string host = simwin::HostPath(kImage);
    std::string dir = host.substr(0, host.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && printf driver > '" + host + "'").c_str()), 0);
  }
};

TEST_F(MiniFilterServiceMgrTest, InstallCreatesTheServiceAndTheVolatileInstanceKeys) {
  std::string errText;
  int errCode = -1;
  ASSERT_TRUE(CMiniFilterServiceMgr::InstallService("KyrSecGuard", std::string("  ") + kImage + " ",
                                                    "341226", errText, errCode));
  auto service = simwin::GetService("KyrSecGuard");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->displayName, "KyrSecGuard");
  EXPECT_EQ(service->type, 2u);          // file system driver
  EXPECT_EQ(service->start, 3u);         // demand start
  EXPECT_EQ(service->errorControl, 1u);  // normal
  // Trimmed; the SCM keeps a driver's DOS path in its NT form.
  EXPECT_EQ(service->imagePath, std::string("\\??\\") + kImage);
  EXPECT_EQ(service->group, "FSFilter Activity Monitor");
  EXPECT_EQ(service->dependencies, std::vector<std::string>{"FltMgr"});
  EXPECT_EQ(service->state, 1u);

  // Both keys volatile. The texts are written without their NUL; the ANSI call then stores the
  // NUL that follows them in memory, as Windows does, so each reads back as the text and one NUL.
  const std::string instances = std::string(kServiceKey) + "\\Instances";
  const std::string instance = instances + "\\KyrSecGuard Instance";
  EXPECT_TRUE(simwin::RegKeyIsVolatile(instances));
  EXPECT_TRUE(simwin::RegKeyIsVolatile(instance));
  auto def = simwin::RegGet(instances, "DefaultInstance");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->type, 1u);
  EXPECT_EQ(Text(*def), std::string("KyrSecGuard Instance", 21));
  auto altitude = simwin::RegGet(instance, "Altitude");
  ASSERT_TRUE(altitude.has_value());
  EXPECT_EQ(Text(*altitude), std::string("341226", 7));
  auto flags = simwin::RegGet(instance, "Flags");
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(flags->type, 4u);
  EXPECT_EQ(flags->data, (std::vector<uint8_t>{0, 0, 0, 0}));

  // The exact arguments a real SCM would see.
  auto creates = simwin::CallsOf("CreateServiceA");
  ASSERT_EQ(creates.size(), 1u);
  std::map<std::string, std::string> args(creates[0].args.begin(), creates[0].args.end());
  EXPECT_EQ(args["access"], "983551");  // SERVICE_ALL_ACCESS 0xF01FF
  auto managers = simwin::CallsOf("OpenSCManagerW");
  ASSERT_FALSE(managers.empty());
  std::map<std::string, std::string> margs(managers[0].args.begin(), managers[0].args.end());
  EXPECT_EQ(margs["access"], "983103");  // SC_MANAGER_ALL_ACCESS 0xF003F
  auto regs = simwin::CallsOf("RegCreateKeyExA");
  ASSERT_EQ(regs.size(), 2u);
  for (const auto& call : regs) {
    std::map<std::string, std::string> a(call.args.begin(), call.args.end());
    EXPECT_EQ(a["options"], "1");         // REG_OPTION_VOLATILE
    EXPECT_EQ(a["access"], "983103");     // KEY_ALL_ACCESS
  }
  auto sets = simwin::CallsOf("RegSetValueExA");
  ASSERT_EQ(sets.size(), 3u);
  std::map<std::string, std::string> s0(sets[0].args.begin(), sets[0].args.end());
  EXPECT_EQ(s0["size"], "20");  // strlen("KyrSecGuard Instance"): no NUL counted
  std::map<std::string, std::string> s1(sets[1].args.begin(), sets[1].args.end());
  EXPECT_EQ(s1["size"], "6");
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

TEST_F(MiniFilterServiceMgrTest, InstallFailures) {
  std::string errText;
  int errCode = 0;
  EXPECT_FALSE(CMiniFilterServiceMgr::InstallService("", kImage, "341226", errText, errCode));
  EXPECT_TRUE(hostref::HasLog("CMiniFilterServiceMgr::InstallService empty", 3));
  EXPECT_FALSE(CMiniFilterServiceMgr::InstallService("KyrSecGuard", " \t ", "341226", errText, errCode));
  EXPECT_TRUE(hostref::HasLog("Install service error. image path is empty", 3));

  AddDriverService(1);
  EXPECT_FALSE(CMiniFilterServiceMgr::InstallService("KyrSecGuard", kImage, "341226", errText, errCode));
  EXPECT_EQ(errCode, 1073);
  EXPECT_EQ(errText, "CreateServiceA fail, error code is 1073");
  EXPECT_TRUE(hostref::HasLog("CreateServiceA fail, error code is 1073", 3));

  simwin::AddFault({"OpenSCManagerW", {}, 5, 1});
  EXPECT_FALSE(CMiniFilterServiceMgr::InstallService("Other", kImage, "341226", errText, errCode));
  EXPECT_EQ(errCode, 5);
  EXPECT_EQ(errText, "OpenSCManager fail, error code is 5");
}

TEST_F(MiniFilterServiceMgrTest, StartQueryAndStop) {
  AddDriverService(1);
  WriteImage();
  EXPECT_TRUE(CMiniFilterServiceMgr::IsService("KyrSecGuard"));
  EXPECT_FALSE(CMiniFilterServiceMgr::IsServiceRunning("KyrSecGuard"));
  std::string errText;
  int errCode = 0;
  ASSERT_TRUE(CMiniFilterServiceMgr::StartService("KyrSecGuard", errText, errCode));
  EXPECT_TRUE(CMiniFilterServiceMgr::IsServiceRunning("KyrSecGuard"));
  EXPECT_TRUE(simwin::Driver().loaded);
  EXPECT_FALSE(CMiniFilterServiceMgr::StartService("KyrSecGuard", errText, errCode));
  EXPECT_EQ(errCode, 1056);
  EXPECT_EQ(errText, "StartService fail, error code is 1056");
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

TEST_F(MiniFilterServiceMgrTest, StartWithoutImageFails) {
  AddDriverService(1);
  WriteMachineFile("C:/Program Files/Orvel/KyrSecGuard/other.txt", "");  // the folder, not the file
  std::string errText;
  int errCode = 0;
  EXPECT_FALSE(CMiniFilterServiceMgr::StartService("KyrSecGuard", errText, errCode));
  EXPECT_EQ(errCode, 2);
  EXPECT_EQ(errText, "StartService fail, error code is 2");
}

TEST_F(MiniFilterServiceMgrTest, QueriesOfAMissingServiceSayNoQuietly) {
  EXPECT_FALSE(CMiniFilterServiceMgr::IsService("KyrSecGuard"));
  EXPECT_FALSE(CMiniFilterServiceMgr::IsServiceRunning("KyrSecGuard"));
  EXPECT_TRUE(hostref::LogLines().empty());
  std::string errText;
  EXPECT_TRUE(CMiniFilterServiceMgr::UnInstallService("KyrSecGuard", errText));
  EXPECT_TRUE(errText.empty());
  EXPECT_FALSE(CMiniFilterServiceMgr::IsService(""));
  EXPECT_TRUE(hostref::HasLog("CMiniFilterServiceMgr::IsService strServiceName empty", 3));
}

struct PendingCase {
  uint32_t state;
};

class StopPendingTest : public MiniFilterServiceMgrTest,
                        public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StopPendingTest, PendingStatesAreNotStopped) {
  AddOtherService(GetParam());
  uint64_t before = qvt::CClock::MonoMs();
  EXPECT_FALSE(CMiniFilterServiceMgr::StopService("TestFilter"));
  EXPECT_TRUE(hostref::HasLog("CMiniFilterServiceMgr::StopService ServiceState : " +
                              std::to_string(GetParam()), 3));
  EXPECT_EQ(qvt::CClock::MonoMs(), before);  // at once
  EXPECT_TRUE(simwin::CallsOf("ControlService").empty());
}

INSTANTIATE_TEST_SUITE_P(States, StopPendingTest, ::testing::Values(2u, 3u));

TEST_F(MiniFilterServiceMgrTest, StopPollsOneHundredTimesEveryHundredMilliseconds) {
  AddOtherService(4);
  simwin::ServiceBehaviour slow;
  slow.stopPendingPolls = 99;  // stopped at the hundredth poll
  simwin::SetServiceBehaviour("TestFilter", slow);
  uint64_t before = qvt::CClock::MonoMs();
  EXPECT_TRUE(CMiniFilterServiceMgr::StopService("TestFilter"));
  EXPECT_EQ(qvt::CClock::MonoMs() - before, 9900u);

  AddOtherService(4);
  slow.stopPendingPolls = 100;  // not within 100 polls
  simwin::SetServiceBehaviour("TestFilter", slow);
  before = qvt::CClock::MonoMs();
  EXPECT_FALSE(CMiniFilterServiceMgr::StopService("TestFilter"));
  EXPECT_EQ(qvt::CClock::MonoMs() - before, 10000u);
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

TEST_F(MiniFilterServiceMgrTest, UninstallDeletesOnlyAStoppedService) {
  AddDriverService(4);
  std::string errText;
  EXPECT_FALSE(CMiniFilterServiceMgr::UnInstallService("KyrSecGuard", errText));
  EXPECT_TRUE(errText.empty());
  EXPECT_TRUE(simwin::GetService("KyrSecGuard").has_value());

  simwin::SetServiceState("KyrSecGuard", 1);
  EXPECT_TRUE(CMiniFilterServiceMgr::UnInstallService("KyrSecGuard", errText));
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_FALSE(simwin::RegKeyExists(kServiceKey));
}

TEST_F(MiniFilterServiceMgrTest, UninstallErrorTexts) {
  AddDriverService(1);
  std::string errText;
  simwin::AddFault({"DeleteService", {}, 5, 1});
  EXPECT_FALSE(CMiniFilterServiceMgr::UnInstallService("KyrSecGuard", errText));
  EXPECT_EQ(errText, "DeleteService fail, error code is 5");
  simwin::AddFault({"OpenServiceA", {}, 5, 1});
  EXPECT_FALSE(CMiniFilterServiceMgr::UnInstallService("KyrSecGuard", errText));
  EXPECT_EQ(errText, "OpenServiceA fail, error code is 5");
  EXPECT_TRUE(hostref::HasLog("OpenServiceA fail, error code is 5", 3));
}

}  // namespace
