// The launch decision after a reboot, the reset of the counts, the client configuration's
// launch switch, and the main thread's relaunch of the driver.
#include "reboot/LaunchPluginAfterReboot.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "handlers/LaunchPluginAfterRebootMsgHandler.h"
#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimPrograms.h"
#include "platform/simwin/SimServices.h"
#include "reboot/BookkeepingScramble.h"
#include "runtime/SelfGuardMain.h"
#include "runtime/SelfGuardWorker.h"
#include "tests/support/ModuleFixture.h"

namespace {

// Folder of the bookkeeping files these tests plant and inspect: the shutdown marker, the plug-in
// list, the launch counts, the proven run times and the launch switch.
const char kClient[] = "C:/Program Files/Orvel/client";
// SetUp writes this path into driver_owner.txt, so the ownership test passes by default. A test
// that wants a foreign owner overwrites that file with another path.
const char kApp[] = "C:/Program Files/Orvel/bin/Brevant.exe";
const char kSelfGuardDir[] = "C:/Program Files/Orvel/KyrSecGuard";
// The count of 3 is the launch limit for this plug-in: three boots launch it and the fourth is
// refused. The path is relative to C:/Program Files/Orvel, where SetUp places the program. The
// file on disk holds this text scrambled, while the reset message carries it plain.
const char kPluginList[] =
    R"({"plugins":[{"pluginName":"kyrsecguard","path":"KyrSecGuard/KyrSecGuard.exe","count":3}]})";

std::string ClientFile(const std::string& name) { return std::string(kClient) + "/" + name; }

// Collects the info text of the error reports sent so far. A report without that field shows up as
// an empty string, so it still counts in the comparisons. Reports pile up until ClearSentMessages,
// which is why tests with several rounds clear them before they compare the whole list.
std::vector<std::string> LaunchReports() {
  std::vector<std::string> out;
  for (const auto& m : hostref::SentMessagesOf("T_MSG_KYRSECGUARD_APPERROR")) {
    Json::Value v;
    Json::Reader().parse(m.content, v);
    out.push_back(v["info"].asString());
  }
  return out;
}

// Simulates one boot at a time. A test arranges the marker, the counts, the event log or the
// faults, lets Decide run the real launcher, and then looks at the result, the log, the reports
// and the files left behind. SetUp writes no shutdown marker, so a test that does not call
// CleanShutdown starts from an unexpected shutdown.
class LaunchTest : public ModuleFixture {
 protected:
  // The base fixture is set up before any file is written. An uptime of 30 seconds is short enough
  // to count as a reboot; the tests that need the opposite set one hour.
  void SetUp() override {
    ModuleFixture::SetUp();
    // A machine that has just booted, with this program owning the installed driver.
    simwin::SetUptime(30 * 1000);
    WriteMachineFile(std::string(kSelfGuardDir) + "/driver_owner.txt", kApp);
    WriteMachineFile(std::string(kSelfGuardDir) + "/KyrSecGuard.exe", "program");
    WriteMachineFile(ClientFile("plugin_launch_config"), ScrambleBookkeeping(kPluginList));
  }
  // DecideLaunch takes the marker away, so a test that simulates several clean boots has to call
  // this again before each of them.
  void CleanShutdown() { WriteMachineFile(ClientFile("shutdown"), "clean"); }
  // The launcher of a new host process, as after a reboot.
  void NextBoot() { m_launcher.reset(new CLaunchPluginAfterReboot); }
  // Runs one decision with the current launcher. The reboot flag starts as false and is handed out
  // only when the caller passes a pointer, so tests that care about the result alone can leave it
  // out.
  bool Decide(bool* rebooted = nullptr) {
    bool r = false;
    bool result = m_launcher->DecideLaunch(r);
    if (rebooted) *rebooted = r;
    return result;
  }
  // Scrambling is its own inverse: the function that wrote the file also turns its content back
  // into plain digits. A count stored as ScrambleBookkeeping("2") therefore comes back here as
  // "2".
  std::string Counter(const std::string& name) {
    return ScrambleBookkeeping(ReadMachineFile(ClientFile(name)));
  }

  // Built together with the fixture object, so its constructor runs before SetUp has written the
  // files. The launcher remembers its verdict on the shutdown, so a new boot needs a new object
  // from NextBoot.
  std::unique_ptr<CLaunchPluginAfterReboot> m_launcher{new CLaunchPluginAfterReboot};
};

TEST_F(LaunchTest, AfterACleanShutdownTheSelfGuardIsLaunchedAndCounted) {
  CleanShutdown();
  bool rebooted = false;
  EXPECT_TRUE(Decide(&rebooted));
  EXPECT_TRUE(rebooted);
  EXPECT_TRUE(hostref::HasLog("os reboot: 1", 4));
  EXPECT_FALSE(MachineFileExists(ClientFile("shutdown")));  // read and deleted
  // Neither count file existed before, so a missing file is taken as 0 and the first launch writes
  // 1 to both the plug-in's own count and the day's total.
  EXPECT_EQ(Counter("kyrsecguard"), "1");
  EXPECT_EQ(Counter("total_plugin_launch_count"), "1");
}

// There is no marker, and the log holds a crash record. With no proven run time for the driver,
// the launch is refused and no count is written, so a refused launch does not use up one of the
// three.
TEST_F(LaunchTest, AfterACrashAnUnprovenDriverIsNotLaunched) {
  simwin::EventLogEntry crash;
  crash.eventId = 41;
  // The clock gives milliseconds and the record holds seconds. With 30 seconds of uptime, a record
  // 120 seconds old lies 90 seconds before the boot, as a crash that caused the reboot would.
  crash.timeGenerated = static_cast<uint32_t>(qvt::CClock::WallMs() / 1000 - 120);
  simwin::AddEventLogRecord(crash);
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("unexpected shutdown", 4));
  EXPECT_EQ(hostref::ExceptionInfo()["unexpected_shutdown"], 1u);
  EXPECT_TRUE(hostref::HasLog("os panic time is", 3));
  EXPECT_FALSE(MachineFileExists(ClientFile("kyrsecguard")));
}

TEST_F(LaunchTest, AfterAnUnexpectedShutdownOnlyAStableVersionIsLaunched) {
  // No crash: only the driver's proven run time decides.
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("can not find plugin kyrsecguard", 3));
  EXPECT_TRUE(hostref::HasLog("kyrsecguard is not stable, version is 3.0.0.1000", 3));
  // An assertion that ends the test on failure, since the next line reads element 0 and must not
  // do so on an empty list.
  ASSERT_EQ(LaunchReports().size(), 1u);
  EXPECT_EQ(LaunchReports()[0], "launch kyrsecguard error code is 16");

  // The version equals the installed one named in the log above, and a run time of 720 is enough
  // to call it stable. The marker is still missing, so this file alone turns the refusal into a
  // launch.
  WriteMachineFile(ClientFile("plugin_runtime.data"), R"({"kyrsecguard":{"version":"3.0.0.1000","runtime":720}})");
  // The fixture's launcher has already judged this boot; a new object makes the decision from the
  // beginning.
  CLaunchPluginAfterReboot fresh;
  bool rebooted = false;
  EXPECT_TRUE(fresh.DecideLaunch(rebooted));
  EXPECT_TRUE(hostref::HasLog("kyrsecguard run time is 720", 3));
}

// Three rounds, each with its own code: an empty marker gives 11, a marker that cannot be deleted
// gives 12, and a missing marker together with a full disk gives 14. The reports name "all"
// instead of a plug-in, because the whole launch stops before the list matters.
TEST_F(LaunchTest, ShutdownMarkerProblemsStopEveryLaunch) {
  WriteMachineFile(ClientFile("shutdown"), "");
  EXPECT_FALSE(Decide());
  ASSERT_EQ(LaunchReports().size(), 1u);
  EXPECT_EQ(LaunchReports()[0], "launch all error code is 11");

  CleanShutdown();
  // A fault names the call, the arguments it must match, the error to return and how many times to
  // fail. Here the deletion of the marker fails once with error 5, access denied.
  simwin::AddFault({"RemoveFile", {{"path", ClientFile("shutdown")}}, 5, 1});
  hostref::ClearSentMessages();
  NextBoot();
  EXPECT_FALSE(Decide());
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch all error code is 12"});

  simwin::ClearFaults();
  // The failed deletion left the marker on disk. It is removed directly through the host path, so
  // the third round starts with no marker and reaches the disk check.
  std::remove(simwin::HostPath(ClientFile("shutdown")).c_str());
  simwin::SetDiskSpace(100ull << 20, true);
  hostref::ClearSentMessages();
  NextBoot();
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("check disk fail or disk is full", 3));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch all error code is 14"});
}

// Any text in the marker means a clean shutdown, however long it is; only a marker known to be
// empty stops the launch.
struct MarkerCase {
  // Used twice: as the last part of the test's name, and by PrintTo in failure messages.
  const char* label;
  std::string content;
  const char* failingApi;  // fails once for the marker's path; null: none
  // The expected verdict, which settles four checks at once: the result of Decide, the report with
  // code 11, the absence of that report, and whether a launch count is written.
  bool clean;
};

// GoogleTest finds this overload through the type's namespace and prints the label. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.label; }

class ShutdownMarkerTest : public LaunchTest, public testing::WithParamInterface<MarkerCase> {};

TEST_P(ShutdownMarkerTest, TheMarkerIsTakenAndItsTextDecides) {
  const MarkerCase& c = GetParam();
  WriteMachineFile(ClientFile("shutdown"), c.content);
  if (c.failingApi != nullptr) {
    simwin::AddFault({c.failingApi, {{"path", ClientFile("shutdown")}}, ERROR_ACCESS_DENIED, 1});
  }
  EXPECT_EQ(c.clean, Decide());
  // The marker is gone in the refused cases too; left behind, it would be read again at the next
  // boot as the word of that later shutdown.
  EXPECT_FALSE(MachineFileExists(ClientFile("shutdown")));
  // An empty marker is a failure of its own with code 11. It must not be mixed up with a missing
  // marker, which is logged as an unexpected shutdown.
  EXPECT_FALSE(hostref::HasLog("unexpected shutdown"));
  EXPECT_EQ(LaunchReports(), c.clean ? std::vector<std::string>() : std::vector<std::string>{"launch all error code is 11"});
  EXPECT_EQ(c.clean, MachineFileExists(ClientFile("kyrsecguard")));
}

// The lengths 32 and 33 sit on both sides of the read limit. A text of 33 characters does not fit
// the read, but a size above 0 still proves there is text, so the launch goes on. In the last case
// the size lookup fails as well; nothing then shows that there is text, and the marker is treated
// like an empty one.
INSTANTIATE_TEST_SUITE_P(
    Contents, ShutdownMarkerTest,
    testing::Values(MarkerCase{"Short", "shutdown", nullptr, true},
                    MarkerCase{"AtTheReadLimit", std::string(32, 'x'), nullptr, true},
                    MarkerCase{"OneOverTheReadLimit", std::string(33, 'x'), nullptr, true},
                    MarkerCase{"Large", std::string(1 << 20, 'x'), nullptr, true},
                    MarkerCase{"UnreadableButNotEmpty", "shutdown", "ReadFullFile", true},
                    MarkerCase{"UnreadableAndEmpty", "", "ReadFullFile", false},
                    MarkerCase{"TooLongAndItsSizeUnknown", std::string(33, 'x'), "FindFirstFileA", false}),
    [](const testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.label); });

// A boot whose module never took the marker leaves it for a later one: an unclean shutdown that
// the System log records after the marker was written means the marker speaks for an earlier
// shutdown. A log that cannot be read leaves the marker its word.
struct DatingCase {
  // Names the test and is what PrintTo shows on failure.
  const char* label;
  uint32_t eventId;
  int64_t afterMarker;     // seconds the record was written after the marker (negative: before)
  const char* failingApi;  // fails once; null: none
  bool clean;
};

void PrintTo(const DatingCase& c, std::ostream* os) { *os << c.label; }

class MarkerDatingTest : public LaunchTest, public testing::WithParamInterface<DatingCase> {};

// The marker is written first, then two hours pass and the machine boots. A record at +3600
// seconds falls halfway between the marker and the present, so the shutdown it tells of is later
// than the one the marker vouches for. A record at -3600 is older than the marker and changes
// nothing.
TEST_P(MarkerDatingTest, AnUncleanShutdownAfterTheMarkerOutdatesIt) {
  const DatingCase& c = GetParam();
  CleanShutdown();
  // Taken before the clock moves, because the expected log lines name the marker's time to the
  // second.
  const int64_t written = qvt::CClock::WallMs() / 1000;
  qvt::CClock::Advance(2 * 3600 * 1000);
  // Set again after the clock has moved by two hours, so that the decision still sees a machine
  // that has just booted.
  simwin::SetUptime(30 * 1000);
  simwin::EventLogEntry e;
  e.eventId = c.eventId;
  e.timeGenerated = static_cast<uint32_t>(written + c.afterMarker);
  simwin::AddEventLogRecord(e);
  // The empty argument list matches any call of that name, so the first attempt to open or read
  // the log fails.
  if (c.failingApi != nullptr) simwin::AddFault({c.failingApi, {}, ERROR_ACCESS_DENIED, 1});
  EXPECT_EQ(c.clean, Decide());
  // An outdated marker is taken as well, so it cannot speak for yet another shutdown.
  EXPECT_FALSE(MachineFileExists(ClientFile("shutdown")));
  EXPECT_EQ(!c.clean, hostref::HasLog("unexpected shutdown", 4));
  EXPECT_EQ(!c.clean, hostref::HasLog("shutdown marker of " + std::to_string(written) +
                                           " is older than the unexpected shutdown at " +
                                           std::to_string(written + c.afterMarker),
                                       3));
  EXPECT_EQ(c.failingApi != nullptr,
            hostref::HasLog("can not date shutdown marker of " + std::to_string(written) + " against the system log", 3));
  EXPECT_EQ(c.clean, MachineFileExists(ClientFile("kyrsecguard")));
}

// The first three cases cover the three event ids that mean an unclean shutdown. 7036 is an
// ordinary service message and must not outdate the marker. The last two cases carry the same
// crash record as the first, yet end clean because the log fails to open or to be read.
INSTANTIATE_TEST_SUITE_P(
    SystemLog, MarkerDatingTest,
    testing::Values(DatingCase{"CrashAfter", 41, 3600, nullptr, false},
                    DatingCase{"BugCheckAfter", 1001, 3600, nullptr, false},
                    DatingCase{"PowerLossAfter", 6008, 3600, nullptr, false},
                    DatingCase{"CrashBefore", 41, -3600, nullptr, true},
                    DatingCase{"OtherEventAfter", 7036, 3600, nullptr, true},
                    DatingCase{"LogNotOpened", 41, 3600, "OpenEventLogA", true},
                    DatingCase{"LogNotRead", 41, 3600, "ReadEventLogW", true}),
    [](const testing::TestParamInfo<DatingCase>& info) { return std::string(info.param.label); });

// An agent started long after the boot still takes the marker, or the next crash would find it.
TEST_F(LaunchTest, ALateStartTakesTheMarkerWithoutJudgingIt) {
  // One hour of uptime is too long to count as a reboot, so the decision takes the path for a
  // running system. No driver service exists there, which gives code 17.
  simwin::SetUptime(3600 * 1000);
  CleanShutdown();
  bool rebooted = true;
  EXPECT_FALSE(Decide(&rebooted));
  EXPECT_FALSE(rebooted);
  EXPECT_FALSE(MachineFileExists(ClientFile("shutdown")));
  EXPECT_FALSE(hostref::HasLog("unexpected shutdown"));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrsecguard error code is 17"});
}

// The module stopped and started again in the same boot: the marker is gone, the shutdown was
// clean all the same.
TEST_F(LaunchTest, ASecondDecisionInTheSameBootKeepsTheVerdict) {
  // One marker serves both decisions. The first takes it, so the second finds no file and must
  // rely on what the same launcher remembers. Had it forgotten, the missing marker would read as
  // an unexpected shutdown and the unproven driver would be refused as not stable.
  CleanShutdown();
  EXPECT_TRUE(Decide());
  qvt::CClock::Advance(60 * 1000);
  bool rebooted = false;
  EXPECT_TRUE(Decide(&rebooted));
  EXPECT_TRUE(rebooted);
  EXPECT_FALSE(hostref::HasLog("unexpected shutdown"));
  EXPECT_FALSE(hostref::HasLog("is not stable"));
  EXPECT_TRUE(LaunchReports().empty());
}

TEST_F(LaunchTest, TheListedCountLimitsLaunches) {
  // Every pass is a new boot with its own marker and launcher, while the count files stay on disk
  // and go from 0 to 3.
  for (int i = 0; i < 3; ++i) {
    CleanShutdown();
    NextBoot();
    EXPECT_TRUE(Decide()) << i;
  }
  CleanShutdown();
  hostref::ClearSentMessages();
  NextBoot();
  // The stored count is now 3 and the list allows 3, so the fourth launch is refused with code 6.
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("kyrsecguard launch count is 3", 3));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrsecguard error code is 6"});

  // A reset message with a list clears the counts.
  CLaunchPluginAfterRebootMsgHandler reset;
  reset.OnProtocolMessage(kPluginList);
  EXPECT_FALSE(MachineFileExists(ClientFile("kyrsecguard")));
  CleanShutdown();
  NextBoot();
  EXPECT_TRUE(Decide());
}

// A counter grown past what a number holds is a used-up count, never a fresh one.
TEST_F(LaunchTest, ACountBeyondSixtyFourBitsRefusesTheLaunchAndStays) {
  // Twenty nines are more than 18446744073709551615, the largest unsigned 64-bit number. The count
  // is expected to be held at 2147483647, which is far above the listed 3 and so refuses the
  // launch.
  const std::string huge(20, '9');
  WriteMachineFile(ClientFile("kyrsecguard"), ScrambleBookkeeping(huge));
  CleanShutdown();
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("kyrsecguard launch count is 2147483647", 3));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrsecguard error code is 6"});
  // The stored digits stay as they were. Writing back the capped number, or starting again at 1,
  // would lose the proof that the count is used up.
  EXPECT_EQ(Counter("kyrsecguard"), huge);
  EXPECT_FALSE(MachineFileExists(ClientFile("total_plugin_launch_count")));
}

// A counter too long for its 32-byte read is a count that has grown huge, and one that another
// program holds at boot may be at its limit: neither is a count of 0, which would allow a
// relaunch and have the next write reset it to 1.
TEST_F(LaunchTest, ACountThatCannotBeReadRefusesTheLaunchAndStays) {
  struct Case {
    const char* file;
    std::string content;
    bool held;  // the read fails with a sharing violation
  };
  // The long counts do not fit the read. The short ones, 2 of 3 for the plug-in and 4 of 10 for
  // the day, would both allow a launch if they could be read, so their refusal comes from the
  // failed read and not from the value.
  const Case cases[] = {
      {"kyrsecguard", std::string(40, '9'), false},
      {"total_plugin_launch_count", std::string(40, '9'), false},
      {"kyrsecguard", "2", true},
      {"total_plugin_launch_count", "4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.content);
    NextBoot();
    // Both counts are removed first, so that in each pass just the one under test can refuse the
    // launch.
    std::remove(simwin::HostPath(ClientFile("kyrsecguard")).c_str());
    std::remove(simwin::HostPath(ClientFile("total_plugin_launch_count")).c_str());
    WriteMachineFile(ClientFile(c.file), ScrambleBookkeeping(c.content));
    CleanShutdown();
    if (c.held) simwin::AddFault({"ReadFullFile", {{"path", ClientFile(c.file)}}, ERROR_SHARING_VIOLATION, 1});
    EXPECT_FALSE(Decide());
    EXPECT_EQ(Counter(c.file), c.content);
  }
}

// A day's total of 11 is over the limit of ten and gives code 5, although the plug-in's own count
// is still unused. One second more than a day later the same stored total no longer stands in the
// way.
TEST_F(LaunchTest, MoreThanTenLaunchesADayAreRefusedUntilTheDayIsOver) {
  WriteMachineFile(ClientFile("total_plugin_launch_count"), ScrambleBookkeeping("11"));
  CleanShutdown();
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("launch count is 11 for a day", 3));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrsecguard error code is 5"});

  qvt::CClock::Advance(86401ull * 1000);
  // The clock has moved by a day, so the uptime is set back for the second boot; with a long
  // uptime the launcher would take the path without a reboot.
  simwin::SetUptime(30 * 1000);
  CleanShutdown();
  CLaunchPluginAfterReboot fresh;
  bool rebooted = false;
  EXPECT_TRUE(fresh.DecideLaunch(rebooted));
}

// Two reasons to launch nothing that have to do with settings instead of the shutdown. A launch
// switched off on purpose is no failure, so no report is sent for it.
TEST_F(LaunchTest, ASwitchedOffLaunchOrAForeignOwnerLaunchesNothing) {
  CleanShutdown();
  ASSERT_TRUE(CClientConfMsgForSelfGuardHandler::SetPluginLaunchSwitch(false));
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("plugin launch is disable", 3));
  EXPECT_FALSE(MachineFileExists(ClientFile("shutdown")));  // taken all the same
  EXPECT_FALSE(hostref::HasLog("unexpected shutdown"));
  EXPECT_TRUE(LaunchReports().empty());

  // The launcher is the same one and the marker is gone, so the remembered clean shutdown applies.
  // The foreign owner is then what stops the launch.
  ASSERT_TRUE(CClientConfMsgForSelfGuardHandler::SetPluginLaunchSwitch(true));
  WriteMachineFile(std::string(kSelfGuardDir) + "/driver_owner.txt", "C:/Old/KyrSecGuard.exe");
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("driver owner C:/Old/KyrSecGuard.exe is not self", 3));
}

// With an hour of uptime, the launch depends on the driver service. No service gives code 17; a
// running service with the state NORMAL means protection is already on, so there is nothing to do;
// a running service with the state INIT is launched.
TEST_F(LaunchTest, WithoutARebootTheDriverServiceMustRunAndTheStateNotBeProtecting) {
  simwin::SetUptime(3600 * 1000);
  bool rebooted = true;
  EXPECT_FALSE(Decide(&rebooted));
  EXPECT_FALSE(rebooted);
  EXPECT_TRUE(hostref::HasLog("kyrsecguard is not running", 4));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrsecguard error code is 17"});

  simwin::ServiceInfo s;
  s.name = "KyrSecGuard";
  // 4 is SERVICE_RUNNING in the Windows service API.
  s.state = 4;
  simwin::AddService(s);
  SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
  EXPECT_FALSE(Decide());
  EXPECT_TRUE(hostref::HasLog("self guad state is running", 4));
  SetSelfGuardState(SELF_GUARD_STATE_INIT);
  EXPECT_TRUE(Decide());
}

TEST_F(LaunchTest, TheDailyTimerClearsTheDaysCount) {
  WriteMachineFile(ClientFile("total_plugin_launch_count"), ScrambleBookkeeping("4"));
  ASSERT_TRUE(m_launcher->StartDailyTimer());
  // The module started again: the running timer is kept, not started twice.
  ASSERT_TRUE(m_launcher->StartDailyTimer());
  EXPECT_FALSE(hostref::HasLog("set ClearLaunchCount timer fail"));
  // Stops one millisecond short of a day, at 86399999, where the count must still be there; the
  // next single millisecond completes the day and clears it. A timer that is too early fails the
  // first check, one that is too late the last.
  qvt::CClock::Advance(86400ull * 1000 - 1);
  EXPECT_TRUE(MachineFileExists(ClientFile("total_plugin_launch_count")));
  qvt::CClock::Advance(1);
  Settle();
  EXPECT_FALSE(MachineFileExists(ClientFile("total_plugin_launch_count")));
}

// A plug-in program other than the self guard is started in the control group for children;
// without one it still starts, and the log says so.
class PluginStartTest : public LaunchTest, public testing::WithParamInterface<bool> {};

TEST_P(PluginStartTest, TheProgramStartsInTheControlGroupOrWithoutOne) {
  const bool groupFails = GetParam();
  WriteMachineFile("C:/Program Files/Orvel/hips/hips.exe", "hips program");
  // Replaces the list from SetUp, so kyrhips is the one plug-in in it and the self guard does not
  // appear.
  WriteMachineFile(ClientFile("plugin_launch_config"),
                   ScrambleBookkeeping(R"({"plugins":[{"pluginName":"kyrhips","path":"hips/hips.exe","count":3}]})"));
  CleanShutdown();
  if (groupFails) simwin::AddFault({"GetCgroupPath", {}, 5, 1});
  // The result speaks for the self guard alone. It is false here although kyrhips does start, as
  // the recorded program start and the report with code 0 show.
  EXPECT_FALSE(Decide());
  EXPECT_EQ(groupFails, hostref::HasLog("get cgroup path fail when launch kyrhips, start it without cgroup", 3));
  const std::vector<simwin::ProgramStart> starts = simwin::ProgramStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, "C:/Program Files/Orvel/hips/hips.exe");
  EXPECT_EQ(starts[0].controlGroup, groupFails ? "" : hostref::Setup().cgroupPath);
  EXPECT_TRUE(hostref::HasLog("start success for kyrhips", 4));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrhips error code is 0"});
}

INSTANTIATE_TEST_SUITE_P(ControlGroup, PluginStartTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Fails" : "Given");
                         });

// The client configuration: the self-guard mode, the launch switch file, the received flag.
class ClientConfTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    WriteMachineFile(ClientFile("placeholder"), "");  // the client folder exists
  }
  // Hands the text straight to the handler, as if the message had just arrived. The effects are
  // read back through the global mode and flag and through the switch file.
  void Push(const std::string& content) { m_handler.OnProtocolMessage(content); }
  CClientConfMsgForSelfGuardHandler m_handler;
};

TEST_F(ClientConfTest, ModeTwoSwitchesLaunchOffAndZeroOnAgain) {
  Push(R"({"client_conf":{"self_guard_mode":"2"}})");
  EXPECT_EQ(GetSelfGuardMode(), 2);
  EXPECT_TRUE(GetConfigReceivedFlag());
  EXPECT_TRUE(hostref::HasLog("self_guard_mode config is 2", 4));
  EXPECT_TRUE(hostref::HasLog("disable plugin launch", 4));
  // The switch file marks the launch as off: it holds a scrambled "1" while off and is deleted,
  // not rewritten, when mode 0 allows launches again.
  EXPECT_EQ(ReadMachineFile(ClientFile("plugin_launch_switch")), ScrambleBookkeeping("1"));

  Push(R"({"client_conf":{"self_guard_mode":"0"}})");
  EXPECT_EQ(GetSelfGuardMode(), 0);
  EXPECT_FALSE(MachineFileExists(ClientFile("plugin_launch_switch")));
}

TEST_F(ClientConfTest, AModeThatIsNoNumberKeepsTheOldOneAndStillSetsTheFlag) {
  Push(R"({"client_conf":{"self_guard_mode":"3"}})");
  // The first message has already set the flag. It is cleared so that the check below proves the
  // second message sets it in spite of its unusable mode.
  SetConfigReceivedFlag(false);
  Push(R"({"client_conf":{"self_guard_mode":"abc"}})");
  EXPECT_TRUE(hostref::HasLog("parse self_guard_mode config abc to int fail", 3));
  EXPECT_EQ(GetSelfGuardMode(), 3);
  EXPECT_TRUE(GetConfigReceivedFlag());
  EXPECT_TRUE(MachineFileExists(ClientFile("plugin_launch_switch")));  // from the kept mode
}

TEST_F(ClientConfTest, MessagesWithoutClientConfChangeNothing) {
  // In order: an object without the key, a key whose value is no object, an array, text that is
  // not JSON, and no text. None may touch the mode, the flag or the switch file.
  for (const char* content : {R"({"other":1})", R"({"client_conf":"x"})", "[]", "not json", ""}) {
    SCOPED_TRACE(content);
    Push(content);
    EXPECT_FALSE(GetConfigReceivedFlag());
    EXPECT_EQ(GetSelfGuardMode(), 0);
    EXPECT_FALSE(MachineFileExists(ClientFile("plugin_launch_switch")));
  }
  EXPECT_TRUE(hostref::HasLog("parse T_MSG_PUSH_CLIENT_CONF message fail", 3));
  // An empty or missing mode leaves the mode and still marks the configuration received.
  Push(R"({"client_conf":{"self_guard_mode":""}})");
  EXPECT_TRUE(GetConfigReceivedFlag());
}

// The main thread relaunches the driver after a clean reboot. The main-thread object takes the
// marker when it is created.
class RelaunchTest : public LaunchTest {
 protected:
  // The order matters: the marker has to be on disk before the main-thread object is created,
  // since that object takes it on creation. The driver file must also be there for the
  // reinstallation to find.
  void SetUp() override {
    LaunchTest::SetUp();
    WriteMachineFile("C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys", "driver-v1");
    WriteMachineFile("C:/ProgramData/Orvel/placeholder", "");
    CleanShutdown();
    m_pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
    m_pMain = CSingleton<CSelfGuardMain>::NewInstance();
  }
  // The main thread is stopped before the worker is removed, and the simulated machine goes last.
  void TearDown() override {
    m_pMain->Stop();
    CSingleton<CSelfGuardWorker>::RemoveInstance();
    LaunchTest::TearDown();
  }
  CSelfGuardWorker* m_pWorker = nullptr;
  CSelfGuardMain* m_pMain = nullptr;
};

TEST_F(RelaunchTest, TheDriverIsReinstalledWithoutWaitingForTheConfiguration) {
  ASSERT_TRUE(m_pMain->Start());
  // Moves the simulated clock by at most 20 steps of 100 milliseconds, two seconds in all, and
  // stops as soon as the success is logged.
  for (int i = 0; i < 20 && !hostref::HasLog("launch self guard success after restart"); ++i) {
    qvt::CClock::Advance(100);
  }
  Settle();
  EXPECT_TRUE(hostref::HasLog("begin to launch sp", 4));
  EXPECT_TRUE(hostref::HasLog("launch self guard success after restart", 4));
  EXPECT_EQ(hostref::ExceptionInfo()["launch_after_reboot"], 1u);
  EXPECT_TRUE(hostref::ConfigValues().driverState);
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrsecguard success after restart"});
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_TRUE(simwin::Driver().protect);
  // The configuration flag is not set in this test, so the absent line shows that the driver came
  // back without that wait having ended.
  EXPECT_FALSE(hostref::HasLog("end to wait self guard config"));
}

TEST_F(RelaunchTest, AFailedRelaunchIsReportedAndTheThreadWaitsForTheConfiguration) {
  // Without the driver file the reinstallation cannot succeed. The same failure then appears under
  // two numbers: 122 in the log, and 2 in the report and the exception information.
  std::remove(simwin::HostPath("C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys").c_str());
  ASSERT_TRUE(m_pMain->Start());
  for (int i = 0; i < 20; ++i) qvt::CClock::Advance(100);
  Settle();
  EXPECT_TRUE(hostref::HasLog("launch self guard fail after reboot, error code is 122", 3));
  EXPECT_EQ(LaunchReports(), std::vector<std::string>{"launch kyrsecguard error code is 2"});
  EXPECT_EQ(hostref::ExceptionInfo()["self_guard_error"], 2u);
  EXPECT_FALSE(hostref::HasLog("end to wait self guard config"));
  // Setting the flag and letting one more second pass ends the wait, which shows that the thread
  // survived the failed relaunch and was still waiting.
  SetConfigReceivedFlag(true);
  qvt::CClock::Advance(1000);
  Settle();
  EXPECT_TRUE(hostref::HasLog("end to wait self guard config", 4));
}

}  // namespace
