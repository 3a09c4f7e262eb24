// The worker's task queue, its result message and the protection switch.
#include "runtime/SelfGuardWorker.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <thread>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kResultType[] = "T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD";

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, root)) << text;
  return root;
}

class SelfGuardWorkerTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    m_pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
  }
  void TearDown() override {
    CSingleton<CSelfGuardWorker>::RemoveInstance();
    ModuleFixture::TearDown();
  }

  std::vector<Json::Value> Results() {
    std::vector<Json::Value> out;
    for (const auto& m : hostref::SentMessagesOf(kResultType)) {
      EXPECT_EQ(m.traceId, "");
      EXPECT_EQ(m.nPriority, 2);
      EXPECT_EQ(m.nFlags, 0);
      Json::Value v = ParseJson(m.content);
      EXPECT_EQ(m.content, v.toStyledString());  // jsoncpp's styled text
      out.push_back(v);
    }
    return out;
  }

  static SelfGuardTask Task(const std::string& id, const std::string& type) {
    SelfGuardTask t;
    t.strTaskId = "task-" + id;
    t.strCmdIdx = id;
    t.strCmdType = type;
    return t;
  }

  CSelfGuardWorker* m_pWorker = nullptr;
};

// The whole result message, member by member, for one answered task.
TEST_F(SelfGuardWorkerTest, ResultMessageHasEveryMemberOfItsLayout) {
  CSelfGuardWorker::SendTaskResult("task-7", "7", "install", 122, "x.sys is not exists");
  auto results = Results();
  ASSERT_EQ(results.size(), 1u);
  Json::Value expected(Json::objectValue);
  expected["execresult"] = 1;
  expected["cmd_idx"] = "7";
  expected["task_id"] = "task-7";
  expected["etm"] = "2026-12-01 08:00:00";
  expected["stm"] = "2026-12-01 08:00:00";
  expected["version"] = "3.0.0.1000";
  expected["os_version"] = "win";
  expected["pro_version"] = 1;
  expected["status"] = "success";
  Json::Value check(Json::objectValue);
  check["module_id"] = "kyrsecguard-config";
  check["execresult"] = 1;
  check["module_type"] = 1;
  check["action"] = "scan";
  check["errmsg"] = "x.sys is not exists";
  check["exectime"] = 0;
  Json::Value info(Json::objectValue);
  info["cmdType"] = "install";
  info["errCode"] = -122;
  info["errMsg"] = "x.sys is not exists";
  check["execinfo"].append(info);
  expected["check_msg"].append(check);
  EXPECT_EQ(results[0], expected) << results[0].toStyledString();
  EXPECT_TRUE(results[0]["execinfo"].isNull());
  EXPECT_TRUE(results[0]["check_msg"][0]["execinfo"][0]["errCode"].isInt());
}

// An uninstall program's output is in the local code page (Windows-1252 here) and reaches the
// server as UTF-8; the task's id, sent by the server, is UTF-8 already and comes back unchanged.
TEST_F(SelfGuardWorkerTest, LocalTextsReachTheServerAsUtf8AndServerTextsUnchanged) {
  const std::string serverId = "t\xC3\xA2" "che-1";  // "tâche-1"
  CSelfGuardWorker::SendTaskResult(serverId, "1", "uninstall", 117, "\xE9" "chec de l'op\xE9" "ration");
  auto results = Results();
  ASSERT_EQ(results.size(), 1u);
  const std::string expected = "\xC3\xA9" "chec de l'op" "\xC3\xA9" "ration";
  EXPECT_EQ(results[0]["check_msg"][0]["errmsg"].asString(), expected);
  EXPECT_EQ(results[0]["check_msg"][0]["execinfo"][0]["errMsg"].asString(), expected);
  EXPECT_EQ(results[0]["task_id"].asString(), serverId);
}

TEST_F(SelfGuardWorkerTest, TheTenthWaitingTaskIsAnsweredAtOnceAsFull) {
  for (int i = 1; i <= 10; ++i) m_pWorker->AddTask(Task(std::to_string(i), "enable"));
  auto results = Results();
  ASSERT_EQ(results.size(), 1u);
  const Json::Value& info = results[0]["check_msg"][0]["execinfo"][0];
  EXPECT_EQ(results[0]["cmd_idx"], "10");
  EXPECT_EQ(info["errCode"], -130);
  EXPECT_EQ(info["errMsg"], "task is full");
  EXPECT_EQ(info["cmdType"], "enable");
  EXPECT_FALSE(hostref::HasLog("task is full"));

  m_pWorker->DoTasks();
  results = Results();
  ASSERT_EQ(results.size(), 10u);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(results[i]["cmd_idx"], std::to_string(i));  // in order
  EXPECT_EQ(hostref::ConfigValues().hasDriverState, true);
}

TEST_F(SelfGuardWorkerTest, ConcurrentProducersNeverQueueMoreThanNine) {
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) m_pWorker->AddTask(Task(std::to_string(t * 10 + i), "enable"));
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(Results().size(), 11u);  // rejected at once
  hostref::ClearSentMessages();
  m_pWorker->DoTasks();
  EXPECT_EQ(Results().size(), 9u);
}

TEST_F(SelfGuardWorkerTest, UnknownCommandsAreAnsweredUnsupportedWithTheLastErrorSuffix) {
  for (const char* command : {"Install", "enable", "INSTALL", "uninstall "}) {
    SCOPED_TRACE(command);
    hostref::ClearSentMessages();
    m_pWorker->AddTask(Task("3", command));
    SetLastError(1234);
    m_pWorker->DoTasks();
    auto results = Results();
    ASSERT_EQ(results.size(), 1u);
    const Json::Value& info = results[0]["check_msg"][0]["execinfo"][0];
    EXPECT_EQ(info["errCode"], -101);
    EXPECT_EQ(info["errMsg"], "unsupported cmd type,last error is 1234");
    EXPECT_EQ(results[0]["check_msg"][0]["errmsg"], "unsupported cmd type,last error is 1234");
    EXPECT_EQ(results[0]["status"], "success");
    EXPECT_TRUE(hostref::HasLog(std::string("begin to ") + command + " self guard", 4));
    EXPECT_TRUE(hostref::HasLog(std::string(command) +
                                " self guard error code is 101, error is unsupported cmd type,last error is 1234", 4));
  }
}

TEST_F(SelfGuardWorkerTest, DriverStateIsRecordedAfterEveryTask) {
  SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
  m_pWorker->AddTask(Task("1", "noop"));
  m_pWorker->DoTasks();
  EXPECT_TRUE(hostref::ConfigValues().driverState);
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  m_pWorker->AddTask(Task("2", "noop"));
  m_pWorker->DoTasks();
  EXPECT_FALSE(hostref::ConfigValues().driverState);
}

// Enable and disable without a driver request: the states where nothing is sent or the
// request is refused before it.
struct SwitchCase {
  const char* name;
  int state;
  bool switchOn;
  bool enable;  // EnableSelfGuard, else DisableSelfGuard
  bool result;
  int stateAfter;
  const char* log;  // expected line, or ""
  bool configPending = false;  // an install loaded the driver and did not configure it
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

const SwitchCase kSwitchCases[] = {
    {"EnableWhenOn", 0, true, true, true, 0, ""},
    {"EnableRemoved", 3, true, true, false, 3, "state is not disable, current state is 3"},
    {"EnableInitial", 2, true, true, false, 2, "state is not disable, current state is 2"},
    {"EnableRemoving", 5, true, true, false, 5, "state is not disable, current state is 5"},
    {"EnableWithSwitchOff", 4, false, true, false, 4, "self guard switch is turn off"},
    {"EnableWithoutDevice", 4, true, true, false, 4, "enalbe self guard fail"},
    {"EnableUnconfigured", 4, true, true, false, 4, "self guard driver is not configured, do not enable it", true},
    {"DisableWhenOff", 4, true, false, true, 4, ""},
    {"DisableUnconfiguredNotRunning", 4, true, false, true, 4, "", true},
    {"DisableInitial", 2, true, false, false, 2, "state is not normal, current state is 2"},
    {"DisableOldStopped", 1, true, false, false, 1, "state is not normal, current state is 1"},
    {"DisableWithoutDevice", 0, true, false, false, 0, "disalbe self guard fail"},
};

class ProtectionSwitchTest : public SelfGuardWorkerTest,
                             public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ProtectionSwitchTest, StateChangesOnlyWhenTheDriverAccepts) {
  const SwitchCase& c = GetParam();
  SetSelfGuardState(c.state);
  SetSelfGuardSwitch(c.switchOn);
  SetDriverConfigPendingFlag(c.configPending);
  bool result = c.enable ? m_pWorker->EnableSelfGuard() : m_pWorker->DisableSelfGuard();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(GetSelfGuardState(), c.stateAfter);
  if (c.log[0] != '\0') {
    EXPECT_TRUE(hostref::HasLog(c.log));
  } else {
    EXPECT_TRUE(hostref::LogLines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(States, ProtectionSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });

}  // namespace
