// What a valid scenario turns into: message contents exactly as written, driver records byte for
// byte, and the defaults of the machine.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/SecGuardDriverInterface.h"
#include "sim/Base64.h"
#include "sim/JsonText.h"
#include "sim/Scenario.h"

namespace {

sgsim::Step OnlyStep(const std::string& stepText) {
  sgsim::Scenario s = sgsim::ParseScenario("{\"steps\": [" + stepText + "]}");
  EXPECT_EQ(s.steps.size(), 1u);
  return s.steps.at(0);
}

TEST(SimMessageContentTest, AnObjectIsPassedCompactWithItsMembersAsWritten) {
  sgsim::Step step = OnlyStep(R"({"server": {"type": "T_MSG_CHECK", "content": {"zeta": 1.50, "alpha": "a  b", "n": [1, {"y": null}], "e": "\u00e9\n"}}})");
  EXPECT_EQ(step.name, "T_MSG_CHECK");
  // Order, number spelling and escapes stay; only the white space between tokens goes.
  EXPECT_EQ(step.content, R"({"zeta":1.50,"alpha":"a  b","n":[1,{"y":null}],"e":"\u00e9\n"})");
}

TEST(SimMessageContentTest, AStringIsPassedAsItStands) {
  EXPECT_EQ(OnlyStep(R"({"ipc": {"type": "T_MSG_LOGIN_RSP", "content": "{not json, \"x\""}})").content, "{not json, \"x\"");
  EXPECT_EQ(OnlyStep(R"({"server": {"type": "T", "content": ""}})").content, "");
}

TEST(SimMessageContentTest, ABase64HelperStandsForTheBase64OfWhatItHolds) {
  sgsim::Step step = OnlyStep(
      R"({"server": {"type": "T", "content": {"a": 1, "p": {"$base64": {"k": [1, 2], "j": "x"}}, "q": {"$base64": "raw text"}, "z": 2}}})");
  EXPECT_EQ(step.content, "{\"a\":1,\"p\":\"" + sgsim::EncodeBase64(R"({"k":[1,2],"j":"x"})") + "\",\"q\":\"" +
                              sgsim::EncodeBase64("raw text") + "\",\"z\":2}");
}

TEST(SimMessageContentTest, IpcStepsTakeASenderAndDefaultToTheTestClient) {
  EXPECT_EQ(OnlyStep(R"({"ipc": {"type": "T", "content": {}}})").from, "orvel_test");
  EXPECT_EQ(OnlyStep(R"({"ipc": {"type": "T", "content": {}, "from": "orvel_tray"}})").from, "orvel_tray");
}

template <class T>
T At(const std::vector<uint8_t>& record, size_t offset) {
  T value;
  std::memcpy(&value, &record[offset], sizeof value);
  return value;
}

std::u16string PathAt(const std::vector<uint8_t>& record, size_t offset) {
  std::u16string out;
  for (size_t i = offset; record[i] != 0 || record[i + 1] != 0; i += 2) out += static_cast<char16_t>(record[i] | record[i + 1] << 8);
  return out;
}

TEST(SimDriverRecordTest, PutsEveryFieldAtItsOffset) {
  sgsim::Step step = OnlyStep(R"({"driverEvent": {"type": 6, "pid": 4321, "path": "\\Device\\HarddiskVolume3\\T\\x.exe",
      "parentPid": -2, "parentPath": "C:\\p.exe", "file": "C:\\a\u00e9.txt", "file2": "C:\\b.txt"}})");
  const std::vector<uint8_t>& r = step.record;
  ASSERT_EQ(r.size(), secguard::kEventRecordSize);
  EXPECT_EQ(At<int32_t>(r, 4), 6);
  EXPECT_EQ(At<int64_t>(r, 16), 4321);
  EXPECT_EQ(PathAt(r, 40), u"\\Device\\HarddiskVolume3\\T\\x.exe");
  EXPECT_EQ(At<int64_t>(r, 560), -2);
  EXPECT_EQ(PathAt(r, 584), u"C:\\p.exe");
  EXPECT_EQ(PathAt(r, 1104), u"C:\\a\u00e9.txt");
  EXPECT_EQ(PathAt(r, 1624), u"C:\\b.txt");
  // Nothing else is filled.
  EXPECT_EQ(At<uint32_t>(r, 0), 0u);
  EXPECT_EQ(At<uint64_t>(r, 8), 0u);
}

TEST(SimDriverRecordTest, ProcessAndRegistryAreas) {
  sgsim::Step process = OnlyStep(R"({"driverEvent": {"type": 10, "pid": 600, "targetPid": 700, "targetName": "lsass.exe", "desiredAccess": 4294967295}})");
  EXPECT_EQ(At<int64_t>(process.record, 1104), 700);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&process.record[1112]), 9), "lsass.exe");
  EXPECT_EQ(process.record[1121], 0);
  EXPECT_EQ(At<uint32_t>(process.record, 1128), 0xFFFFFFFFu);

  sgsim::Step registry = OnlyStep(R"({"driverEvent": {"type": 13, "regOp": 1, "keyPath": "\\REGISTRY\\MACHINE\\X"}})");
  EXPECT_EQ(At<uint32_t>(registry.record, 1104), 1u);
  EXPECT_EQ(PathAt(registry.record, 1108), u"\\REGISTRY\\MACHINE\\X");

  sgsim::Step open = OnlyStep(R"({"driverEvent": {"type": 3, "file": "C:\\x", "flags": 7}})");
  EXPECT_EQ(At<uint32_t>(open.record, 1624), 7u);
}

TEST(SimDriverRecordTest, RawGivesTheWholeRecord) {
  std::string bytes(secguard::kEventRecordSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  sgsim::Step step = OnlyStep("{\"driverEvent\": {\"raw\": \"" + sgsim::EncodeBase64(bytes) + "\"}}");
  EXPECT_EQ(std::string(step.record.begin(), step.record.end()), bytes);
}

TEST(SimMachineDefaultsTest, AreThoseAScenarioWithoutAMachineGets) {
  sgsim::Scenario s = sgsim::ParseScenario(R"({"steps": []})");
  const sgsim::MachineSpec& m = s.machine;
  EXPECT_EQ(m.os.major, 10u);
  EXPECT_EQ(m.os.minor, 0u);
  EXPECT_EQ(m.os.productType, 1);
  EXPECT_EQ(m.os.architecture, 9);
  EXPECT_EQ(m.host.rootPath, "C:/Program Files/Orvel");
  EXPECT_EQ(m.host.clientPath, "C:/Program Files/Orvel/client");
  EXPECT_EQ(m.host.globalCfgPath, "C:/ProgramData/Orvel");
  EXPECT_EQ(m.host.appDir, "C:/Program Files/Orvel/bin");
  EXPECT_EQ(m.host.hostProgram, "Brevant.exe");
  EXPECT_EQ(m.host.clientVersion, "3.0.0.1000");
  EXPECT_EQ(m.freeMb, 10240u);
  EXPECT_FALSE(m.diskFull);
  EXPECT_EQ(m.nowMs, 1796112000000);
  EXPECT_EQ(m.uptimeMs, 3600000u);
  EXPECT_EQ(m.drives, (std::map<std::string, std::string>{{"C:", "\\Device\\HarddiskVolume3"}, {"D:", "\\Device\\HarddiskVolume4"}}));
  EXPECT_TRUE(m.shippedDriver);
  EXPECT_EQ(m.mtIntervalMs, 300000u);
  EXPECT_TRUE(m.files.empty() && m.processes.empty() && m.services.empty() && m.registry.empty() && m.eventLog.empty() &&
              m.crashControl.empty() && m.programs.empty());
  EXPECT_EQ(s.seed, 1u);
  EXPECT_FALSE(s.hasSeed);
}

TEST(SimMachineSetUpTest, ReadsEveryMember) {
  sgsim::Scenario s = sgsim::ParseScenario(R"({"seed": 9, "machine": {
      "os": {"major": 6, "minor": 3, "servicePack": 1, "server": "domainController", "arch": "x86"},
      "uptime": "40s", "freeMb": 32, "diskFull": true, "drives": {"c:": "\\Device\\HarddiskVolume2"},
      "files": {"C:/a.txt": "x", "C:/b.bin": {"base64": "AAE=", "age": "2d"}, "C:/c": {"scrambled": "7"}},
      "processes": [{"path": "C:\\Tools\\t.exe", "pid": 77}], "services": [{"name": "S", "image": "C:\\s.sys", "state": "paused"}],
      "registry": [{"key": "HKLM\\SOFTWARE\\X", "name": "v", "dword": 4294967295, "volatile": true}, {"key": "HKCU\\Y", "name": "", "sz": "t"}],
      "eventLog": [{"id": 41, "ago": "2h"}, {"id": 7, "source": "Disk", "strings": ["a", ""], "data": "AAE="}], "crashControl": {"CrashDumpEnabled": 7, "DumpFile": "%SystemRoot%\\MEMORY.DMP"},
      "programs": {"C:/u.exe": {"action": "fail", "startError": 5}}, "mtInterval": 0}, "steps": []})");
  const sgsim::MachineSpec& m = s.machine;
  EXPECT_EQ(s.seed, 9u);
  EXPECT_EQ(m.os.productType, 2);
  EXPECT_EQ(m.os.architecture, 0);
  EXPECT_EQ(m.os.servicePackMajor, 1);
  EXPECT_EQ(m.uptimeMs, 40000u);
  EXPECT_EQ(m.drives, (std::map<std::string, std::string>{{"C:", "\\Device\\HarddiskVolume2"}}));
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[1].content.bytes, std::string("\0\1", 2));
  EXPECT_EQ(m.files[1].ageMs, 172800000u);
  EXPECT_TRUE(m.files[2].content.scrambled);
  EXPECT_EQ(m.processes.at(0).path, "C:/Tools/t.exe");
  EXPECT_EQ(m.processes.at(0).cmdline, "\"C:/Tools/t.exe\"");
  EXPECT_EQ(m.services.at(0).state, 7u);
  EXPECT_EQ(m.registry.at(0).dword, 0xFFFFFFFFu);
  EXPECT_TRUE(m.registry.at(0).isVolatile);
  EXPECT_EQ(m.eventLog.at(0).agoMs, 7200000u);
  EXPECT_EQ(m.eventLog.at(0).source, "");
  EXPECT_EQ(m.eventLog.at(1).source, "Disk");
  EXPECT_EQ(m.eventLog.at(1).strings, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(m.eventLog.at(1).data, (std::vector<uint8_t>{0, 1}));
  ASSERT_EQ(m.crashControl.size(), 2u);
  EXPECT_EQ(m.programs.at(0).behaviour.action, "fail");
  EXPECT_EQ(m.programs.at(0).behaviour.startError, 5u);
  EXPECT_EQ(m.mtIntervalMs, 0u);
}

TEST(SimJsonTextTest, QuotesEveryByteSafely) {
  EXPECT_EQ(sgsim::QuoteJson("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(sgsim::QuoteJson("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(sgsim::QuoteJson("\xe9t\xe9"), "\"\\u00e9t\\u00e9\"");  // Windows-1252, not UTF-8
  EXPECT_EQ(sgsim::QuoteJson(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(SimJsonTextTest, NamesTheMemberAtAnOffset) {
  const std::string text = R"({"a": [1, {"b": "x,y", "c": [true, 2]}]})";
  EXPECT_EQ(sgsim::JsonPathAt(text, text.find("true")), "a[1].c[0]");
  EXPECT_EQ(sgsim::JsonPathAt(text, text.find("2]")), "a[1].c[1]");
  EXPECT_EQ(sgsim::JsonPathAt(text, text.find("x,y")), "a[1].b");
}

}  // namespace
