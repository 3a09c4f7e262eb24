// What the simulated machine keeps across a reboot into a new process (platform/simwin/SimPersist.h):
// saved, then brought up on a fresh machine over the same folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimPersist.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"

namespace {

class SimPersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sg-persist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    simwin::ResetMachine(m_dir);
  }
  void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

  // Saves, and comes up again on a fresh machine as after a reboot.
  void Reboot() {
    std::string error;
    ASSERT_TRUE(simwin::SaveMachineState(&error)) << error;
    simwin::ResetMachine(m_dir);
    ASSERT_TRUE(simwin::HasSavedMachineState());
    ASSERT_TRUE(simwin::BootSavedMachine(&error)) << error;
  }

  static simwin::RegValue Value(uint32_t type, const std::string& bytes) {
    simwin::RegValue v;
    v.type = type;
    v.data.assign(bytes.begin(), bytes.end());
    return v;
  }

  std::string ReadState() const {
    std::ifstream in(m_dir + "/.simwin/state", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::string Hex(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "x";
    for (unsigned char c : text) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }

  std::string m_dir;
};

TEST_F(SimPersistTest, RegistryValuesKeepTheirTypesBytesAndNames) {
  const std::string binary("\0\xff\x01 \n", 5);
  simwin::RegSet("HKLM\\SOFTWARE\\Orvel\\MixedCase", "Bin", Value(REG_BINARY, binary));
  simwin::RegSet("HKLM\\SOFTWARE\\Orvel\\MixedCase", "NoNul", Value(REG_SZ, "text"));
  simwin::RegSet("HKLM\\SOFTWARE\\Orvel\\MixedCase", "", Value(REG_MULTI_SZ, std::string("a\0b\0\0", 5)));
  simwin::RegSetDword("HKCU\\Software\\X", "Count", 7);
  simwin::RegSetSz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl", "DumpFile", "%SystemRoot%\\MEMORY.DMP");
  Reboot();
  EXPECT_EQ(simwin::RegGet("HKLM\\SOFTWARE\\Orvel\\MixedCase", "Bin")->data, std::vector<uint8_t>(binary.begin(), binary.end()));
  EXPECT_EQ(simwin::RegGet("HKLM\\SOFTWARE\\Orvel\\MixedCase", "Bin")->type, static_cast<uint32_t>(REG_BINARY));
  EXPECT_EQ(simwin::RegGet("hklm\\software\\orvel\\mixedcase", "NoNul")->data, std::vector<uint8_t>({'t', 'e', 'x', 't'}));
  EXPECT_EQ(simwin::RegGet("HKLM\\SOFTWARE\\Orvel\\MixedCase", "")->type, static_cast<uint32_t>(REG_MULTI_SZ));
  EXPECT_EQ(simwin::RegGet("HKCU\\Software\\X", "Count")->data, std::vector<uint8_t>({7, 0, 0, 0}));
  EXPECT_TRUE(simwin::RegGet("HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl", "DumpFile").has_value());

}

TEST_F(SimPersistTest, VolatileKeysVanish) {
  simwin::RegSet("HKLM\\SOFTWARE\\Stays", "v", Value(REG_SZ, std::string("x\0", 2)));
  simwin::RegSet("HKLM\\SOFTWARE\\Stays\\Session", "v", Value(REG_SZ, std::string("y\0", 2)), true);
  simwin::RegSet("HKLM\\SOFTWARE\\Stays\\Session\\Below", "v", Value(REG_SZ, std::string("z\0", 2)));
  ASSERT_TRUE(simwin::RegKeyIsVolatile("HKLM\\SOFTWARE\\Stays\\Session\\Below"));
  Reboot();
  EXPECT_TRUE(simwin::RegGet("HKLM\\SOFTWARE\\Stays", "v").has_value());
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SOFTWARE\\Stays\\Session"));
}

TEST_F(SimPersistTest, ServicesComeBackStoppedAndMarkedOnesAreGone) {
  simwin::ServiceInfo driver;
  driver.name = "KyrSecGuard";
  driver.imagePath = "C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
  driver.dependencies = {"FltMgr"};
  driver.state = SERVICE_RUNNING;
  simwin::AddService(driver);
  ASSERT_TRUE(simwin::Driver().loaded);
  simwin::ServiceInfo doomed;
  doomed.name = "Doomed";
  doomed.state = SERVICE_RUNNING;
  doomed.markedForDelete = true;
  simwin::AddService(doomed);

  Reboot();
  std::optional<simwin::ServiceInfo> back = simwin::GetService("KyrSecGuard");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->state, static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_EQ(back->imagePath, driver.imagePath);
  EXPECT_EQ(back->dependencies, driver.dependencies);
  EXPECT_FALSE(simwin::Driver().loaded);
  EXPECT_FALSE(simwin::GetService("Doomed").has_value());
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Doomed"));
  EXPECT_EQ(simwin::GetService("FltMgr")->state, static_cast<uint32_t>(SERVICE_STOPPED));
}

TEST_F(SimPersistTest, EventLogsKeepTheirRecordsInOrder) {
  simwin::EventLogEntry a;
  a.eventId = 41;
  a.timeGenerated = 1000;
  simwin::AddEventLogRecord(a);
  simwin::EventLogEntry b;
  b.eventId = 0x80001001u;
  b.timeGenerated = 2000;
  b.source = "custom source";
  b.strings = {"8:03:12 AM", "", "a b\nc"};
  b.data = {0, 1, 0xFF};
  b.eventCategory = 63;
  simwin::AddEventLogRecord(b);
  simwin::EventLogEntry c;
  c.eventId = 7;
  c.timeGenerated = 3000;
  simwin::AddEventLogRecord(c, "Application");
  Reboot();
  std::vector<simwin::EventLogEntry> system = simwin::EventLogRecords("System");
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[0].eventId, 41u);
  EXPECT_EQ(system[0].recordNumber, 1u);
  EXPECT_EQ(system[1].eventId, 0x80001001u);
  EXPECT_EQ(system[1].timeGenerated, 2000u);
  EXPECT_EQ(system[1].source, "custom source");
  EXPECT_EQ(system[1].strings, b.strings);
  EXPECT_EQ(system[1].data, b.data);
  EXPECT_EQ(system[1].eventCategory, 63u);
  ASSERT_EQ(simwin::EventLogRecords("Application").size(), 1u);
}

TEST_F(SimPersistTest, AMissingOrMalformedStateFileIsRefused) {
  std::string error;
  EXPECT_FALSE(simwin::HasSavedMachineState());
  EXPECT_FALSE(simwin::BootSavedMachine(&error));
  EXPECT_NE(error.find("no saved machine state"), std::string::npos) << error;
  ASSERT_TRUE(simwin::SaveMachineState(&error)) << error;
  std::ofstream(m_dir + "/.simwin/state", std::ios::app) << "K 0 not-hex\n";
  simwin::ResetMachine(m_dir);
  EXPECT_FALSE(simwin::BootSavedMachine(&error));
  EXPECT_NE(error.find("malformed line"), std::string::npos) << error;
}

}  // namespace
