// The module's configuration file, read once when the worker is built.
#include "runtime/SelfGuardConfig.h"

#include <gtest/gtest.h>

#include "runtime/SelfGuardWorker.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kConfigPath[] = "C:/Program Files/Orvel/bin/conf/self_guard_config";

struct ConfigCase {
  const char* name;
  const char* content;  // nullptr: no file
  bool loaded;
  int workMode;
  bool desktop;
  const char* version;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

const ConfigCase kCases[] = {
    {"NoFile", nullptr, false, 1, true, "00_13"},
    {"AllKeys", "work_mode=3\nsupport_desktop_windows=1\ndriver_version=00_20\n", true, 3, true, "00_20"},
    {"DesktopTwoIsNotAccepted", "support_desktop_windows=2\n", true, 1, false, "00_13"},
    {"DesktopZero", "support_desktop_windows=0\n", true, 1, false, "00_13"},
    {"UnderANamedSection", "[self_guard]\nwork_mode=3\nsupport_desktop_windows=0\n", true, 1, true, "00_13"},
    {"BeforeASection", "work_mode=2\n[other]\nwork_mode=5\n", true, 2, true, "00_13"},
    {"NotANumber", "work_mode=fast\n", true, 1, true, "00_13"},
    {"Empty", "", true, 1, true, "00_13"},
};

class SelfGuardConfigTest : public ModuleFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(SelfGuardConfigTest, ReadsTheUnnamedSection) {
  const ConfigCase& c = GetParam();
  if (c.content != nullptr) WriteMachineFile(kConfigPath, c.content);
  CSelfGuardConfig config;
  EXPECT_EQ(config.Load(kConfigPath), c.loaded);
  EXPECT_EQ(config.GetWorkMode(), c.workMode);
  EXPECT_EQ(config.IsSupportDesktopWindows(), c.desktop);
  EXPECT_EQ(config.GetDriverVersion(), c.version);
  EXPECT_FALSE(hostref::HasLog("read config self_guard_config fail"));
}

INSTANTIATE_TEST_SUITE_P(Files, SelfGuardConfigTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

class SelfGuardConfigFileTest : public ModuleFixture {};

TEST_F(SelfGuardConfigFileTest, AnUnreadableFileIsLoggedAndKeepsTheDefaults) {
  WriteMachineFile(kConfigPath, "work_mode=3\n");
  simwin::AddFault({"ReadFullFile", {{"path", kConfigPath}}, ERROR_ACCESS_DENIED, 1});
  CSelfGuardConfig config;
  EXPECT_FALSE(config.Load(kConfigPath));
  EXPECT_TRUE(hostref::HasLog("read config self_guard_config fail", 2));
  EXPECT_EQ(config.GetWorkMode(), 1);

  // Far larger than any configuration file: not read as one.
  WriteMachineFile(kConfigPath, "work_mode=3\n" + std::string(2 * 1024 * 1024, '#'));
  CSelfGuardConfig big;
  EXPECT_FALSE(big.Load(kConfigPath));
  EXPECT_EQ(big.GetWorkMode(), 1);
}

TEST_F(SelfGuardConfigFileTest, TheWorkerReadsTheFileOnlyWhenItIsBuilt) {
  WriteMachineFile(kConfigPath, "work_mode=4\nsupport_desktop_windows=0\n");
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
  WriteMachineFile(kConfigPath, "work_mode=7\n");
  EXPECT_EQ(pWorker->GetConfig().GetWorkMode(), 4);
  EXPECT_FALSE(pWorker->GetConfig().IsSupportDesktopWindows());
  CSingleton<CSelfGuardWorker>::RemoveInstance();
}

}  // namespace
