// The launch bookkeeping files: scrambling, counters and their limits, the total count's day,
// the launch switch, storing and reading the plug-in list, and the run-time data. Every file is
// outside input: what does not read as described reads as absent, and nothing crashes.
#include "reboot/LaunchPluginAfterRebootConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/Clock.h"
#include "host/FileUtil.h"
#include "platform/simwin/SimFileTimes.h"
#include "reboot/BookkeepingScramble.h"
#include "tests/support/ModuleFixture.h"

namespace {

typedef CLaunchPluginAfterRebootConfig Config;

const std::string kClient = "C:/Program Files/Orvel/client";
const std::string kTotal = kClient + "/total_plugin_launch_count";
const std::string kSwitch = kClient + "/plugin_launch_switch";
const std::string kList = kClient + "/plugin_launch_config";
const std::string kRuntime = kClient + "/plugin_runtime.data";
constexpr uint32_t kErrorDiskFull = 112;

class LaunchBookkeeping : public ModuleFixture {
 protected:
  // The agent's client directory is there, as it is on an installed machine.
  void SetUp() override {
    ModuleFixture::SetUp();
    std::filesystem::create_directories(simwin::HostPath(kClient));
  }

  static void WriteScrambled(const std::string& path, const std::string& text) {
    WriteMachineFile(path, ScrambleBookkeeping(text));
  }
  static std::string ReadUnscrambled(const std::string& path) { return ScrambleBookkeeping(ReadMachineFile(path)); }
  // A file of that size without writing its bytes.
  static void WriteSparse(const std::string& path, off_t size) {
    WriteMachineFile(path, "");
    ASSERT_EQ(0, truncate(simwin::HostPath(path).c_str(), size));
  }
  static size_t WritesAndRemovals() {
    return simwin::CallsOf("WriteNewFile").size() + simwin::CallsOf("RemoveFile").size();
  }
  static std::vector<std::string> Names(const std::vector<PluginLaunchEntry>& entries) {
    std::vector<std::string> out;
    for (const PluginLaunchEntry& e : entries) out.push_back(e.strPluginName);
    return out;
  }
};

TEST(BookkeepingScramble, OneRoutineBothWays) {
  const std::string text = std::string("{\"plugins\":[]}\0\xff 7", 18);
  const std::string scrambled = ScrambleBookkeeping(text);
  ASSERT_EQ(text.size(), scrambled.size());
  EXPECT_EQ(text, ScrambleBookkeeping(scrambled));
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_NE(text[i], scrambled[i]) << i;
    // Every key byte has its top bit: ASCII never stays ASCII.
    EXPECT_EQ(0x80, (static_cast<unsigned char>(text[i]) ^ static_cast<unsigned char>(scrambled[i])) & 0x80) << i;
  }
  // The key repeats every 8 bytes.
  const std::string zeros(16, '\0');
  const std::string key = ScrambleBookkeeping(zeros);
  EXPECT_EQ(key.substr(0, 8), key.substr(8, 8));
}

// ---------------------------------------------------------------------------------------------
// Counters
// ---------------------------------------------------------------------------------------------

TEST_F(LaunchBookkeeping, CounterReadings) {
  struct Case {
    const char* label;
    std::string content;  // as stored
    bool present;
    int count;
  } cases[] = {
      {"ScrambledSeven", ScrambleBookkeeping("7"), true, 7},
      {"PlainSeven", "7", true, 0},
      {"Absent", "", false, 0},
      {"Empty", "", true, 0},
      {"NotANumber", ScrambleBookkeeping("seven"), true, 0},
      {"TrailingNewline", ScrambleBookkeeping("7\n"), true, 0},
      {"Negative", ScrambleBookkeeping("-3"), true, 0},
      {"BeyondAnInt", ScrambleBookkeeping("99999999999"), true, INT_MAX},
      {"BeyondSixtyFourBits", ScrambleBookkeeping(std::string(20, '9')), true, INT_MAX},
      {"BeyondSixtyFourBitsAtTheLimit", ScrambleBookkeeping(std::string(32, '9')), true, INT_MAX},
      {"NegativeBeyondSixtyFourBits", ScrambleBookkeeping("-" + std::string(20, '9')), true, 0},
      {"PlusBeyondSixtyFourBits", ScrambleBookkeeping("+" + std::string(20, '9')), true, INT_MAX},
      {"DigitsAndTextBeyondSixtyFourBits", ScrambleBookkeeping(std::string(20, '9') + "x"), true, 0},
      {"AtTheLimit", ScrambleBookkeeping(std::string(31, '0') + "7"), true, 7},
      // Too long to read: only a count grown huge or a damaged file gets there.
      {"OverTheLimit", ScrambleBookkeeping(std::string(32, '0') + "7"), true, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.present) {
      WriteMachineFile(kClient + "/kyrhips", c.content);
      WriteMachineFile(kTotal, c.content);
    } else {
      ASSERT_TRUE(qvt::CFileUtil::RemoveFile(kClient + "/kyrhips") || !MachineFileExists(kClient + "/kyrhips"));
    }
    EXPECT_EQ(c.count, Config::ReadPluginCount("kyrhips"));
    if (c.present) {
      EXPECT_EQ(c.count, Config::ReadTotalCount());
    }
  }
}

// A counter or switch that may be there but cannot be read allows no launch: read as 0, a count
// would let a launch beyond its limit through and the next write would reset it, and a switch
// would let launches run that the server switched off. Only a file known to be absent reads as
// 0, and the day's total is not written over.
TEST_F(LaunchBookkeeping, CountersThatCannotBeRead) {
  struct Case {
    const char* label;
    bool present;
    const char* api;  // fails once for the file's path
    uint32_t error;
  } cases[] = {
      {"HeldByAnotherProgram", true, "ReadFullFile", ERROR_SHARING_VIOLATION},
      {"Refused", true, "ReadFullFile", ERROR_ACCESS_DENIED},
      {"ItsEntryUnknown", false, "FindFirstFileA", ERROR_ACCESS_DENIED},
  };
  const std::string count = kClient + "/kyrhips";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& path : {count, kTotal, kSwitch}) {
      std::remove(simwin::HostPath(path).c_str());
      if (c.present) WriteScrambled(path, "7");
    }
    auto failOnce = [&c](const std::string& path) { simwin::AddFault({c.api, {{"path", path}}, c.error, 1}); };
    hostref::ClearLog();
    failOnce(count);
    EXPECT_EQ(INT_MAX, Config::ReadPluginCount("kyrhips"));
    EXPECT_TRUE(hostref::HasLog("read fail for " + count, 3));
    failOnce(kTotal);
    EXPECT_EQ(INT_MAX, Config::ReadTotalCount());
    failOnce(kSwitch);
    EXPECT_FALSE(Config::IsLaunchAllowed());
    failOnce(kTotal);
    EXPECT_FALSE(Config::AddTotalCount());
    EXPECT_EQ(c.present, MachineFileExists(kTotal));
    EXPECT_EQ(c.present ? 7 : 0, Config::ReadTotalCount()) << "not written over";
    EXPECT_EQ(c.present ? 7 : 0, Config::ReadPluginCount("kyrhips")) << "read again";
    EXPECT_TRUE(Config::IsLaunchAllowed());
  }
}

TEST_F(LaunchBookkeeping, WritingAPluginCountCountsTheDayOnce) {
  WriteScrambled(kTotal, "4");
  EXPECT_TRUE(Config::WritePluginCount("kyrsecguard", 1));
  EXPECT_EQ("1", ReadUnscrambled(kClient + "/kyrsecguard"));
  EXPECT_EQ("5", ReadUnscrambled(kTotal));
  EXPECT_TRUE(Config::WritePluginCount("kyrhips", 3));
  EXPECT_TRUE(Config::WritePluginCount("kyrsecguard", 2));
  EXPECT_EQ(3, Config::ReadPluginCount("kyrhips"));
  EXPECT_EQ(2, Config::ReadPluginCount("kyrsecguard"));
  EXPECT_EQ(5, Config::ReadTotalCount()) << "only the first launch of the process counts";
  // The flag back at its load-time value, as in the next process: its first launch counts.
  EXPECT_TRUE(GetTotalLaunchCountedFlag());
  SetTotalLaunchCountedFlag(false);
  EXPECT_TRUE(Config::WritePluginCount("kyrhips", 4));
  EXPECT_EQ(6, Config::ReadTotalCount());
}

TEST_F(LaunchBookkeeping, WritingAPluginCountFails) {
  // The counter cannot be written: nothing else is.
  simwin::AddFault({"WriteNewFile", {{"path", kClient + "/kyrhips"}}, ERROR_ACCESS_DENIED, 1});
  EXPECT_FALSE(Config::WritePluginCount("kyrhips", 1));
  EXPECT_FALSE(MachineFileExists(kTotal));
  // The day's total cannot be written: reported, though the counter is.
  simwin::AddFault({"WriteNewFile", {{"path", kTotal}}, ERROR_ACCESS_DENIED, 1});
  EXPECT_FALSE(Config::WritePluginCount("kyrhips", 1));
  EXPECT_EQ(1, Config::ReadPluginCount("kyrhips"));
  EXPECT_TRUE(hostref::HasLog("write launch count for a day fail", 3));
  // The next launch of the same process adds the day's count the failed one could not.
  EXPECT_TRUE(Config::WritePluginCount("kyrhips", 2));
  EXPECT_EQ(1, Config::ReadTotalCount());
  EXPECT_TRUE(Config::WritePluginCount("kyrhips", 3));
  EXPECT_EQ(1, Config::ReadTotalCount()) << "counted once, by the launch whose count was added";
}

TEST_F(LaunchBookkeeping, UnsafePluginNamesNeverNameAFile) {
  const std::vector<std::string> names = {"",     "../../Windows/win.ini", "a/b",   "a\\b",  "..",   ".hidden",
                                          "x.",   "sp",                    "SHUTDOWN", "plugin_launch_switch",
                                          "total_plugin_launch_count", "plugin_launch_config", "con", "NUL.txt",
                                          "com1", "lpt9", "a b", "name:stream", std::string(65, 'a')};
  simwin::ClearCalls();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Config::IsSafePluginName(name));
    EXPECT_FALSE(Config::WritePluginCount(name, 1));
    EXPECT_EQ(0, Config::ReadPluginCount(name));
  }
  EXPECT_EQ(0u, WritesAndRemovals());
  for (const char* name : {"kyrhips", "kyrsecguard", "Plugin-2.x_64", "com10", "console"}) {
    EXPECT_TRUE(Config::IsSafePluginName(name)) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// The total count's day
// ---------------------------------------------------------------------------------------------

TEST_F(LaunchBookkeeping, DayRollover) {
  struct Case {
    uint64_t agedMs;
    bool removed;
  } cases[] = {{86400 * 1000ull + 1000, true}, {86400 * 1000ull, false}, {3600 * 1000ull, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agedMs);
    hostref::ClearLog();
    ASSERT_TRUE(Config::AddTotalCount());
    const int64_t written = qvt::CClock::WallMs() / 1000;
    qvt::CClock::Advance(c.agedMs);
    EXPECT_EQ(c.removed, Config::RollOverTotalCount());
    EXPECT_EQ(!c.removed, MachineFileExists(kTotal));
    const std::string logged = "current time is " + std::to_string(qvt::CClock::WallMs() / 1000) +
                               ", last modify time is " + std::to_string(written);
    EXPECT_EQ(c.removed, hostref::HasLog(logged, 4));
    ASSERT_TRUE(Config::ClearTotalCount());
  }
  EXPECT_FALSE(Config::RollOverTotalCount()) << "absent: nothing removed";
  // Aged by the simulator rather than by time passing.
  WriteScrambled(kTotal, "11");
  ASSERT_TRUE(simwin::SetFileLastWriteTime(kTotal, qvt::CClock::WallMs() / 1000 - 2 * 86400));
  simwin::AddFault({"RemoveFile", {{"path", kTotal}}, ERROR_ACCESS_DENIED, 1});
  EXPECT_FALSE(Config::RollOverTotalCount()) << "not removed";
  EXPECT_EQ(11, Config::ReadTotalCount());
  EXPECT_TRUE(Config::RollOverTotalCount());
  EXPECT_EQ(0, Config::ReadTotalCount());
}

TEST_F(LaunchBookkeeping, ClearTotalCount) {
  EXPECT_TRUE(Config::ClearTotalCount()) << "absent";
  WriteScrambled(kTotal, "3");
  simwin::AddFault({"RemoveFile", {{"path", kTotal}}, ERROR_ACCESS_DENIED, 1});
  EXPECT_FALSE(Config::ClearTotalCount());
  EXPECT_TRUE(MachineFileExists(kTotal));
  EXPECT_TRUE(Config::ClearTotalCount());
  EXPECT_FALSE(MachineFileExists(kTotal));
}

// ---------------------------------------------------------------------------------------------
// The launch switch
// ---------------------------------------------------------------------------------------------

TEST_F(LaunchBookkeeping, LaunchSwitch) {
  EXPECT_TRUE(Config::IsLaunchAllowed());
  EXPECT_TRUE(Config::SetLaunchSwitch());
  EXPECT_EQ(ScrambleBookkeeping("1"), ReadMachineFile(kSwitch));
  EXPECT_FALSE(Config::IsLaunchAllowed());
  EXPECT_TRUE(Config::ClearLaunchSwitch());
  EXPECT_FALSE(MachineFileExists(kSwitch));
  EXPECT_TRUE(Config::IsLaunchAllowed());
  simwin::ClearCalls();
  EXPECT_TRUE(Config::ClearLaunchSwitch()) << "nothing to remove";
  EXPECT_TRUE(simwin::CallsOf("RemoveFile").empty());

  for (const std::string& content : {std::string("1"), ScrambleBookkeeping("2"), ScrambleBookkeeping("01x")}) {
    WriteMachineFile(kSwitch, content);
    EXPECT_TRUE(Config::IsLaunchAllowed()) << "only a scrambled 1 switches launching off";
  }
}

TEST_F(LaunchBookkeeping, LaunchSwitchFailures) {
  simwin::AddFault({"WriteNewFile", {{"path", kSwitch}}, ERROR_ACCESS_DENIED, 1});
  EXPECT_FALSE(Config::SetLaunchSwitch());
  EXPECT_TRUE(hostref::HasLog("write fail for " + kSwitch, 3));
  ASSERT_TRUE(Config::SetLaunchSwitch());
  simwin::AddFault({"RemoveFile", {{"path", kSwitch}}, ERROR_ACCESS_DENIED, 1});
  EXPECT_FALSE(Config::ClearLaunchSwitch());
  EXPECT_TRUE(hostref::HasLog("remove fail for " + kSwitch, 3));
  EXPECT_FALSE(Config::IsLaunchAllowed());
}

// ---------------------------------------------------------------------------------------------
// The plug-in list
// ---------------------------------------------------------------------------------------------

const char kTwoPlugins[] =
    R"({"plugins":[{"pluginName":"kyrsecguard","path":"KyrSecGuard/KyrSecGuard.exe","count":3},)"
    R"({"pluginName":"kyrhips","path":"hips\\hips.exe","count":2}]})";

TEST_F(LaunchBookkeeping, StoringAListResetsTheListedCounts) {
  WriteScrambled(kClient + "/kyrsecguard", "3");
  WriteScrambled(kClient + "/kyrhips", "2");
  WriteScrambled(kClient + "/other", "5");
  Config::StorePluginList(kTwoPlugins);
  EXPECT_EQ(kTwoPlugins, ReadUnscrambled(kList)) << "the text as received, scrambled";
  EXPECT_FALSE(MachineFileExists(kClient + "/kyrsecguard"));
  EXPECT_FALSE(MachineFileExists(kClient + "/kyrhips"));
  EXPECT_EQ(5, Config::ReadPluginCount("other"));

  const std::vector<PluginLaunchEntry> entries = Config::ReadPluginList();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("kyrsecguard", entries[0].strPluginName);
  EXPECT_EQ("KyrSecGuard/KyrSecGuard.exe", entries[0].strPath);
  EXPECT_EQ(3, entries[0].nCount);
  EXPECT_EQ("kyrhips", entries[1].strPluginName);
  EXPECT_EQ("hips\\hips.exe", entries[1].strPath);
  EXPECT_EQ(2, entries[1].nCount);
}

// No entry, or no list at all: not a file is touched.
TEST_F(LaunchBookkeeping, StoringNothingChangesNothing) {
  Config::StorePluginList(kTwoPlugins);
  WriteScrambled(kClient + "/kyrhips", "2");
  const std::string before = ReadMachineFile(kList);
  const char* texts[] = {R"({"plugins":[]})", R"({"plugins":[{"pluginName":"kyrhips","path":"x.exe"}]})",
                         R"({"other":1})", "not json", "", "[1,2]"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    hostref::ClearLog();
    simwin::ClearCalls();
    Config::StorePluginList(text);
    EXPECT_EQ(0u, WritesAndRemovals());
    EXPECT_EQ(before, ReadMachineFile(kList));
    EXPECT_EQ(2, Config::ReadPluginCount("kyrhips"));
  }
  hostref::ClearLog();
  Config::StorePluginList("not json");
  EXPECT_TRUE(hostref::HasLog("pase launch plugin config fail", 3));
}

TEST_F(LaunchBookkeeping, StoringFails) {
  WriteScrambled(kClient + "/kyrsecguard", "3");
  WriteScrambled(kClient + "/kyrhips", "2");
  simwin::AddFault({"WriteNewFile", {{"path", kList}}, kErrorDiskFull, 1});
  Config::StorePluginList(kTwoPlugins);
  EXPECT_TRUE(hostref::HasLog("write plugin launch config fail", 3));
  EXPECT_EQ(3, Config::ReadPluginCount("kyrsecguard")) << "counts stay with the old list";

  // One counter that cannot go does not keep the others.
  simwin::AddFault({"RemoveFile", {{"path", kClient + "/kyrsecguard"}}, ERROR_ACCESS_DENIED, 1});
  Config::StorePluginList(kTwoPlugins);
  EXPECT_TRUE(hostref::HasLog("remove fail for " + kClient + "/kyrsecguard", 3));
  EXPECT_EQ(3, Config::ReadPluginCount("kyrsecguard"));
  EXPECT_FALSE(MachineFileExists(kClient + "/kyrhips"));
}

TEST_F(LaunchBookkeeping, EntriesOfTheWrongShapeAreSkipped) {
  const std::string list = R"({"plugins":[)"
                           R"({"pluginName":"a1","path":"a.exe","count":1},)"
                           R"({"path":"b.exe","count":1},)"
                           R"({"pluginName":"c","count":1},)"
                           R"({"pluginName":"d","path":"d.exe"},)"
                           R"({"pluginName":5,"path":"e.exe","count":1},)"
                           R"({"pluginName":"f","path":["f.exe"],"count":1},)"
                           R"({"pluginName":"g","path":"g.exe","count":"1"},)"
                           R"({"pluginName":"h","path":"h.exe","count":1.5},)"
                           R"({"pluginName":"i","path":"i.exe","count":2.0},)"
                           R"({"pluginName":"j","path":"j.exe","count":true},)"
                           R"({"pluginName":"k","path":"k.exe","count":9999999999},)"
                           R"("l",)"
                           R"(null,)"
                           R"({"pluginName":"../m","path":"m.exe","count":1},)"
                           R"({"pluginName":"n","path":"../../Windows/n.exe","count":1},)"
                           R"({"pluginName":"o","path":"C:/Windows/o.exe","count":1},)"
                           R"({"pluginName":"p","path":"\\p.exe","count":1},)"
                           R"({"pluginName":"q","path":"","count":1},)"
                           R"({"pluginName":"r2","path":"dir/r.exe","count":-1}]})";
  EXPECT_EQ((std::vector<std::string>{"a1", "r2"}), Names(Config::ParsePluginList(list)));
  WriteScrambled(kList, list);
  EXPECT_EQ((std::vector<std::string>{"a1", "r2"}), Names(Config::ReadPluginList()));
}

TEST_F(LaunchBookkeeping, ListFilesThatAreNotTheList) {
  struct Case {
    const char* label;
    std::function<void()> write;
  } cases[] = {
      {"Absent", [] {}},
      {"Empty", [] { WriteMachineFile(kList, ""); }},
      {"Plain", [] { WriteMachineFile(kList, kTwoPlugins); }},
      {"ScrambledGarbage", [] { WriteScrambled(kList, "{\"plugins\":[{\"pluginName\""); }},
      {"ScrambledArray", [] { WriteScrambled(kList, "[{\"pluginName\":\"a\",\"path\":\"a\",\"count\":1}]"); }},
      {"TooDeep", [] { WriteScrambled(kList, std::string(20000, '[') + std::string(20000, ']')); }},
      {"TooDeepInside", [] { WriteScrambled(kList, "{\"plugins\":" + std::string(5000, '[') + std::string(5000, ']') + "}"); }},
      {"OverTheLimit", [] { WriteSparse(kList, static_cast<off_t>(Config::kPluginListLimit) + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.write();
    EXPECT_TRUE(Config::ReadPluginList().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Run-time data
// ---------------------------------------------------------------------------------------------

TEST_F(LaunchBookkeeping, RuntimeData) {
  WriteMachineFile(kRuntime, R"({"kyrhips":{"version":"2.1","runtime":800},)"
                             R"("kyrsecguard":{"version":"00_10","runtime":0},)"
                             R"("big":{"version":"1","runtime":99999999999},)"
                             R"("neg":{"version":"1","runtime":-5},)"
                             R"("frac":{"version":"1","runtime":720.5},)"
                             R"("text":{"version":"1","runtime":"800"},)"
                             R"("nover":{"runtime":800},)"
                             R"("numver":{"version":2,"runtime":800},)"
                             R"("flat":800})");
  const std::map<std::string, PluginRuntimeInfo> data = Config::ReadPluginRuntimeData();
  ASSERT_EQ(3u, data.size());
  EXPECT_EQ("2.1", data.at("kyrhips").strVersion);
  EXPECT_EQ(800u, data.at("kyrhips").nRunTime);
  EXPECT_EQ(0u, data.at("kyrsecguard").nRunTime);
  EXPECT_EQ(UINT32_MAX, data.at("big").nRunTime);
}

TEST_F(LaunchBookkeeping, RuntimeFilesThatAreNotTheData) {
  const std::string valid = R"({"kyrhips":{"version":"2.1","runtime":800}})";
  struct Case {
    const char* label;
    std::function<void()> write;
  } cases[] = {
      {"Absent", [] {}},
      {"NotJson", [] { WriteMachineFile(kRuntime, "kyrhips=800"); }},
      {"Array", [] { WriteMachineFile(kRuntime, "[1]"); }},
      {"Scrambled", [&] { WriteScrambled(kRuntime, valid); }},
      {"TooDeep", [] { WriteMachineFile(kRuntime, "{\"a\":" + std::string(3000, '[') + std::string(3000, ']') + "}"); }},
      {"OverTheLimit", [&] { WriteMachineFile(kRuntime, valid + std::string(10240, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.write();
    EXPECT_TRUE(Config::ReadPluginRuntimeData().empty());
  }
  WriteMachineFile(kRuntime, valid + std::string(10240 - valid.size(), ' '));
  EXPECT_EQ(1u, Config::ReadPluginRuntimeData().size()) << "at the limit";
}

}  // namespace
