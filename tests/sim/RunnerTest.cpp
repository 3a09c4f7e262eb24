// The runner end to end on small scenarios: what it prints, how it fails, and that a run repeats.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <filesystem>
#include <sstream>

#include "SimSupport.h"
#include "sim/JsonText.h"

namespace {

std::vector<Json::Value> JsonLines(const std::string& text) {
  std::vector<Json::Value> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    EXPECT_TRUE(sgsim::ParseJsonValue(line, &v)) << line;
    lines.push_back(v);
  }
  return lines;
}

std::vector<Json::Value> OfKind(const std::vector<Json::Value>& lines, const std::string& kind) {
  std::vector<Json::Value> out;
  for (const Json::Value& v : lines) {
    if (v["kind"].asString() == kind) out.push_back(v);
  }
  return out;
}

// An install through the check handler, a reboot of each kind, messages and log lines: enough
// moving parts for a run that would differ if anything depended on real time or thread timing.
const char kLife[] = R"({"name": "life", "steps": [
  {"start": {}},
  {"server": {"type": "T_MSG_PUSH_CLIENT_CONF", "content": {"client_conf": {"self_guard_mode": "0"}}}},
  {"server": {"type": "T_MSG_CHECK", "content": {"check": "rtap", "cmd_idx": "1", "view_type": "--kyrsecguard-config",
     "view_object": "t", "view_param": {"$base64": {"check_info": {"--kyrsecguard-config": {"cmdType": "install", "kernelGray": true}}}}}}},
  {"expect": {"sent": "T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD", "within": "10s"}},
  {"driverEvent": {"type": 7, "pid": 600, "file": "\\Device\\HarddiskVolume3\\x"}},
  {"wait": "6m"},
  {"reboot": "clean"},
  {"start": {}},
  {"wait": "3s"},
  {"reboot": {"kind": "crash", "bootTime": "45s"}},
  {"start": {}},
  {"wait": "2s"}
]})";

TEST(SimRunnerTest, TheSameScenarioAndSeedGiveTheSameTranscript) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--json", "--log-level", "5"}}) {
    SimRun first = RunSim(kLife, options);
    ASSERT_EQ(first.exit, 0) << first.out << first.err;
    for (int i = 0; i < 3; ++i) {
      SimRun again = RunSim(kLife, options);
      EXPECT_EQ(again.out, first.out);
    }
  }
}

TEST(SimRunnerTest, TheTranscriptIsOneStreamAcrossBoots) {
  SimRun run = RunSim(kLife, {"--json", "--seed", "42"});
  ASSERT_EQ(run.exit, 0) << run.out << run.err;
  std::vector<Json::Value> lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  // The seed and the knobs come first.
  EXPECT_EQ(lines.front()["kind"].asString(), "run");
  EXPECT_EQ(lines.front()["seed"].asUInt64(), 42u);
  EXPECT_EQ(lines.front()["logLevel"].asInt(), 4);
  EXPECT_EQ(lines.front()["mtInterval"].asInt(), 300000);
  EXPECT_EQ(lines.back()["kind"].asString(), "summary");
  // Time never goes back, the boot counter only goes up, and every line has both.
  int64_t t = 0;
  int boot = 1;
  for (const Json::Value& v : lines) {
    ASSERT_TRUE(v.isMember("t") && v.isMember("boot") && v.isMember("kind")) << sgsim::CompactJson(v);
    EXPECT_GE(v["t"].asInt64(), t);
    EXPECT_GE(v["boot"].asInt(), boot);
    t = v["t"].asInt64();
    boot = v["boot"].asInt();
  }
  EXPECT_EQ(boot, 3);
  std::vector<Json::Value> reboots = OfKind(lines, "reboot");
  ASSERT_EQ(reboots.size(), 2u);
  std::vector<Json::Value> boots = OfKind(lines, "boot");
  ASSERT_EQ(boots.size(), 3u);
  // A boot begins its boot time after the reboot that ended the one before.
  EXPECT_EQ(boots[1]["t"].asInt64() - reboots[0]["t"].asInt64(), 30000);
  EXPECT_EQ(boots[2]["t"].asInt64() - reboots[1]["t"].asInt64(), 45000);
  EXPECT_EQ(boots[2]["uptime"].asInt64(), 45000);

  // After each reboot the System log is listed: nothing new after the clean one; after the crash
  // the records of that boot, stamped with its time, with their ids, sources and strings.
  std::vector<Json::Value> logs = OfKind(lines, "systemLog");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["boot"].asInt(), 2);
  EXPECT_EQ(logs[0]["records"].asInt(), 0);
  EXPECT_EQ(logs[1]["records"].asInt(), 3);
  std::vector<Json::Value> records = OfKind(lines, "eventRecord");
  ASSERT_EQ(records.size(), 3u);
  const struct {
    int id;
    uint32_t eventId;
    const char* source;
  } expected[] = {{41, 41u, "Microsoft-Windows-Kernel-Power"}, {6008, 0x80001778u, "EventLog"}, {1001, 0x400003E9u, "BugCheck"}};
  const std::string bootSecond = boots[2]["time"].asString().substr(0, 19);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i]["boot"].asInt(), 3);
    EXPECT_EQ(records[i]["record"].asUInt(), i + 1);
    EXPECT_EQ(records[i]["id"].asInt(), expected[i].id);
    EXPECT_EQ(records[i]["eventId"].asUInt(), expected[i].eventId);
    EXPECT_EQ(records[i]["source"].asString(), expected[i].source);
    EXPECT_EQ(records[i]["time"].asString(), bootSecond + "Z") << "the boot's time, not the crash's";
    EXPECT_TRUE(records[i]["strings"].isArray());
  }
  EXPECT_EQ(records[0]["strings"][0].asString(), "209") << "the bug-check code";

  // Messages carry their type, trace and parsed content; log lines their level, file and line;
  // collections their values.
  std::vector<Json::Value> sent = OfKind(lines, "sent");
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0]["type"].asString(), "T_MSG_CHECK_RSP");
  EXPECT_EQ(sent[0]["trace"].asString(), "");
  EXPECT_EQ(sent[0]["content"]["check_result"].asString(), "Add Rtap Ok");
  bool event = false;
  for (const Json::Value& s : sent) event = event || s["type"].asString() == "T_MSG_KYRSECGUARD_EVENT";
  EXPECT_TRUE(event);
  Json::Value log = OfKind(lines, "log").at(0);
  EXPECT_TRUE(log["level"].isInt() && log["file"].isString() && log["line"].isInt() && log["text"].isString());
  std::vector<Json::Value> collections = OfKind(lines, "mtInfo");
  ASSERT_EQ(collections.size(), 1u);
  EXPECT_EQ(collections[0]["t"].asInt64(), 300000);
  EXPECT_EQ(collections[0]["values"]["self_guard_state"].asString(), "0");
  EXPECT_FALSE(OfKind(lines, "mt").empty());
  EXPECT_EQ(OfKind(lines, "result").at(0)["value"].asBool(), true);
}

TEST(SimRunnerTest, LogLinesAboveTheLevelAreNotShown) {
  SimRun quiet = RunSim(R"({"steps": [{"start": {}}, {"server": {"type": "T_MSG_CHECK", "content": ""}}]})", {"--json", "--log-level", "3"});
  ASSERT_EQ(quiet.exit, 0);
  for (const Json::Value& v : OfKind(JsonLines(quiet.out), "log")) EXPECT_LE(v["level"].asInt(), 3);
  EXPECT_NE(quiet.out.find("CRtapMsgHandler Msg Null"), std::string::npos);
  EXPECT_EQ(quiet.out.find("CSelfGuardMainThread::run Enter"), std::string::npos);
}

TEST(SimRunnerTest, AFailedExpectationIsPrintedWithStepLabelExpectedAndSeen) {
  SimRun run = RunSim(R"({"steps": [
    {"start": {}},
    {"label": "installed", "expect": {"state": 0, "within": "1s"}},
    {"expect": {"state": 2}}
  ]})");
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.out.find("00:00:01.000 [1]   FAIL step 2 \"installed\": expected {\"state\":0,\"within\":\"1s\"}; seen state 2\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("selfguard-sim: 2 expectations, 1 failed\n  FAIL step 2 \"installed\""), std::string::npos) << run.out;

  SimRun json = RunSim(R"({"steps": [{"start": {}}, {"label": "installed", "expect": {"state": 0}}]})", {"--json"});
  Json::Value failed = OfKind(JsonLines(json.out), "expect").at(0);
  EXPECT_FALSE(failed["ok"].asBool());
  EXPECT_EQ(failed["step"].asInt(), 2);
  EXPECT_EQ(failed["label"].asString(), "installed");
  EXPECT_EQ(failed["expected"]["state"].asInt(), 0);
  EXPECT_EQ(failed["seen"].asInt(), 2);
}

TEST(SimRunnerTest, EachSentExpectationTakesAMessageOfItsOwn) {
  SimRun run = RunSim(R"({"steps": [
    {"start": {}},
    {"server": {"type": "T_MSG_CHECK", "content": {"check": "rtap", "cmd_idx": "1", "view_type": "--kyrsecguard-config", "view_object": "a", "view_param": ""}}},
    {"server": {"type": "T_MSG_CHECK", "content": {"check": "rtap", "cmd_idx": "2", "view_type": "--kyrsecguard-config", "view_object": "b", "view_param": ""}}},
    {"expect": {"sent": "T_MSG_CHECK_RSP", "match": {"cmd_idx": "2"}}},
    {"expect": {"sent": "T_MSG_CHECK_RSP"}},
    {"expect": {"notSent": "T_MSG_CHECK_RSP"}},
    {"label": "none left", "expect": {"sent": "T_MSG_CHECK_RSP"}}
  ]})");
  EXPECT_EQ(run.exit, 1);
  // The second takes the one the first left: the oldest, cmd_idx 1.
  EXPECT_NE(run.out.find("step 5: expect {\"sent\":\"T_MSG_CHECK_RSP\"}\n00:00:00.000 [1]   ok"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("FAIL step 7 \"none left\": expected {\"sent\":\"T_MSG_CHECK_RSP\"}; seen no T_MSG_CHECK_RSP waiting to be taken"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("4 expectations, 1 failed"), std::string::npos);
}

TEST(SimRunnerTest, WithinLetsVirtualTimePassUntilItHolds) {
  SimRun run = RunSim(R"({"steps": [
    {"start": {}},
    {"server": {"type": "T_MSG_PUSH_CLIENT_CONF", "content": {"client_conf": {}}}},
    {"expect": {"log": "end to wait self guard config", "within": "12h"}},
    {"expect": {"notSent": "T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD", "within": "3d"}}
  ]})", {"--json"});
  ASSERT_EQ(run.exit, 0) << run.out;
  std::vector<Json::Value> expects = OfKind(JsonLines(run.out), "expect");
  ASSERT_EQ(expects.size(), 2u);
  // The main thread looks for the configuration once a second.
  EXPECT_EQ(expects[0]["t"].asInt64(), 1000);
  // A negative expectation watches the whole time.
  EXPECT_EQ(expects[1]["t"].asInt64(), 1000 + 3 * 86400000LL);
}

TEST(SimRunnerTest, StepsThatCannotDoTheirWorkFail) {
  SimRun run = RunSim(R"({"steps": [
    {"label": "no driver", "driverEvent": {"type": 7}},
    {"stop": {}}
  ]})");
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.out.find("FAIL step 1 \"no driver\": the driver is not loaded; the record was not queued"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("FAIL step 2: the module is not loaded"), std::string::npos) << run.out;
}

// A signal handled without SA_RESTART (a suite's interrupt handler, a profiler's timer) makes the
// runner's reads of a boot's report fail with EINTR; taken for the report's end, they closed the
// pipe under the boot, which died of SIGPIPE and failed a scenario that passes.
TEST(SimRunnerTest, SignalsWhileABootRunsDoNotCutItsReportShort) {
  struct sigaction onAlarm {};
  onAlarm.sa_handler = [](int) {};
  struct sigaction oldAlarm {};
  ASSERT_EQ(sigaction(SIGALRM, &onAlarm, &oldAlarm), 0);
  // Every millisecond: the runner waits for the boots' lines far longer than that.
  const itimerval every = {{0, 1000}, {0, 1000}};
  const itimerval off = {};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  SimRun run = RunSim(kLife);
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &oldAlarm, nullptr);
  EXPECT_EQ(run.exit, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("the host process of boot"), std::string::npos) << run.out;
}

TEST(SimRunnerTest, AMachineFolderIsKeptAndOnlyAnEarlierRunsIsCleared) {
  char tmpl[] = "/tmp/sg-machine-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/machine";
  const char scenario[] = R"({"steps": [{"file": {"path": "C:/kept.txt", "text": "here"}}]})";
  SimRun first = RunSim(scenario, {"--machine-dir", dir});
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_TRUE(std::filesystem::exists(dir + "/C/kept.txt"));
  EXPECT_NE(first.out.find("machine in " + dir), std::string::npos);
  std::ofstream(dir + "/C/stale.txt") << "left from before";
  SimRun second = RunSim(R"({"steps": []})", {"--machine-dir", dir});
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/C/stale.txt"));

  const std::string foreign = std::string(tmpl) + "/foreign";
  std::filesystem::create_directories(foreign);
  std::ofstream(foreign + "/mine.txt") << "not a machine";
  SimRun refused = RunSim(scenario, {"--machine-dir", foreign});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_NE(refused.err.find("is not empty and holds no machine of an earlier run"), std::string::npos) << refused.err;
  EXPECT_TRUE(std::filesystem::exists(foreign + "/mine.txt"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
