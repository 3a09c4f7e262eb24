// The check message handler: the acknowledgement, the task it queues, and everything a
// malformed message must not do.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "handlers/SelfGuardCheckMsgHandler.h"
#include "host/MsgTransmit.h"
#include "tests/handlers/HandlerFixture.h"

namespace {

using handlertest::Base64;
using handlertest::Compact;
using handlertest::Lazy;
using handlertest::NestedArrays;
using handlertest::TaskResult;

const char kCheckRsp[] = "T_MSG_CHECK_RSP";
const char kAck7[] =
    R"({"cmd_idx":"7","check":"rtap","check_ret":true,"check_result":"Add Rtap Ok"})";
const char kNotice7[] = "4 get --kyrsecguard-config message, cmd index is 7";

Json::Value Command(const std::string& cmdType) {
  Json::Value config(Json::objectValue);
  config["cmdType"] = cmdType;
  if (cmdType == "install") {
    config["version"] = "00_10";
    config["kernelGray"] = true;
  }
  Json::Value param(Json::objectValue);
  param["check_info"]["--kyrsecguard-config"] = config;
  return param;
}

std::string Param(const Json::Value& param) { return Base64(Compact(param)); }

// The inner command as the server words it, with a change made to its command object.
std::string ParamWith(const std::string& cmdType, const std::function<void(Json::Value&)>& change) {
  Json::Value param = Command(cmdType);
  change(param["check_info"]["--kyrsecguard-config"]);
  return Param(param);
}

Json::Value Outer(const std::string& viewParam) {
  Json::Value v(Json::objectValue);
  v["check"] = "rtap";
  v["cmd_idx"] = "7";
  v["view_type"] = "--kyrsecguard-config";
  v["view_object"] = "task-7";
  v["view_param"] = viewParam;
  v["traceId"] = "trace-7";
  return v;
}

std::string OuterText(const std::string& viewParam) { return Compact(Outer(viewParam)); }

std::string OuterWith(const std::function<void(Json::Value&)>& change) {
  Json::Value v = Outer(Param(Command("uninstall")));
  change(v);
  return Compact(v);
}

// A message whose member `key` is the raw JSON text `raw`.
std::string OuterWithRaw(const std::string& key, const std::string& raw,
                         const std::string& check = "rtap") {
  Json::Value v = Outer(Param(Command("uninstall")));
  v["check"] = check;
  v[key] = "@raw@";
  std::string text = Compact(v);
  return text.replace(text.find("\"@raw@\""), 7, raw);
}

class CheckMsgHandlerTest : public handlertest::HandlerFixture {
 protected:
  void Handle(const std::string& content) { m_handler.OnProtocolMessage(content); }
  static std::vector<hostref::SentMessage> Acks() { return hostref::SentMessagesOf(kCheckRsp); }

  CSelfGuardCheckMsgHandler m_handler;
};

// ---------------------------------------------------------------------------------------------
// The acknowledgement
// ---------------------------------------------------------------------------------------------

TEST_F(CheckMsgHandlerTest, AcknowledgesWithTheCompactReplyAndQueuesTheTask) {
  Handle(OuterText(Param(Command("enable"))));
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].content, kAck7);
  EXPECT_EQ(acks[0].traceId, "trace-7");
  EXPECT_EQ(acks[0].nPriority, 2);
  EXPECT_EQ(acks[0].nFlags, 0);
  EXPECT_EQ(hostref::SentMessages().size(), 1u);  // the handler answers nothing else itself
  EXPECT_EQ(Logs(), std::vector<std::string>{kNotice7});

  auto results = RunQueuedTasks();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].taskId, "task-7");
  EXPECT_EQ(results[0].cmdIdx, "7");
  EXPECT_EQ(results[0].cmdType, "enable");
  EXPECT_EQ(results[0].errCode, -101);
}

// The command index is echoed as the server sent it, escaped as JSON wants it.
TEST_F(CheckMsgHandlerTest, EchoesTheCommandIndexExactly) {
  struct Case {
    std::string cmdIdx;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {std::string("x\0y", 3), R"("x\u0000y")"},
      {"line\nfeed\t", R"("line\nfeed\t")"},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    hostref::ClearSentMessages();
    Json::Value outer = Outer(Param(Command("uninstall")));
    outer["cmd_idx"] = c.cmdIdx;
    Handle(Compact(outer));
    auto acks = Acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].content,
              "{\"cmd_idx\":" + c.written +
                  R"(,"check":"rtap","check_ret":true,"check_result":"Add Rtap Ok"})");
    auto results = RunQueuedTasks();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].cmdIdx, c.cmdIdx);
  }
}

TEST_F(CheckMsgHandlerTest, TraceIdIsPassedOnOnlyWhenItIsAString) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string traceId;
  } cases[] = {
      {"string", [](Json::Value& v) { v["traceId"] = "abc-123"; }, "abc-123"},
      {"empty", [](Json::Value& v) { v["traceId"] = ""; }, ""},
      {"missing", [](Json::Value& v) { v.removeMember("traceId"); }, ""},
      {"number", [](Json::Value& v) { v["traceId"] = 42; }, ""},
      {"null", [](Json::Value& v) { v["traceId"] = Json::Value(); }, ""},
      {"object", [](Json::Value& v) { v["traceId"] = Json::Value(Json::objectValue); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostref::ClearSentMessages();
    Handle(OuterWith(c.change));
    auto acks = Acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].traceId, c.traceId);
    EXPECT_EQ(acks[0].content, kAck7);
  }
}

// ---------------------------------------------------------------------------------------------
// Commands that are queued
// ---------------------------------------------------------------------------------------------

struct QueuedCase {
  const char* name;
  std::string viewParam;
  std::string cmdType;
  std::vector<std::string> logs;  // after the notice
  bool forceFlag;
};

void PrintTo(const QueuedCase& c, std::ostream* os) { *os << c.name; }

std::vector<QueuedCase> QueuedCases() {
  return {
      {"InstallWithKernelGray", Param(Command("install")), "install", {}, false},
      {"InstallWithKernelGrayFalse",
       ParamWith("install", [](Json::Value& c) { c["kernelGray"] = false; }),
       "install",
       {},
       false},
      {"InstallWithoutVersion",
       ParamWith("install", [](Json::Value& c) { c.removeMember("version"); }),
       "install",
       {"3 can not find string for key version"},
       false},
      {"InstallWithNumericVersion",
       ParamWith("install", [](Json::Value& c) { c["version"] = 10; }),
       "install",
       {"3 can not find string for key version"},
       false},
      {"Uninstall", Param(Command("uninstall")), "uninstall", {}, false},
      {"ForceUninstall", Param(Command("force_uninstall")), "force_uninstall", {}, true},
      {"UninstallIgnoresAKernelGrayText",
       ParamWith("uninstall", [](Json::Value& c) { c["kernelGray"] = "yes"; }),
       "uninstall",
       {},
       false},
      // Only the exact "install" needs kernelGray; the worker answers the rest.
      {"OtherCommand", Param(Command("enable")), "enable", {}, false},
      {"CapitalisedInstall", Param(Command("Install")), "Install", {}, false},
      {"ExtraMembersIgnored",
       [] {
         Json::Value p = Command("uninstall");
         p["other"] = Json::Value(Json::arrayValue);
         p["check_info"]["--other-config"]["cmdType"] = 5;
         return Param(p);
       }(),
       "uninstall",
       {},
       false},
      {"ParamWithComments",
       Base64("// from the console\n{\"check_info\":{\"--kyrsecguard-config\":"
              "{\"cmdType\":\"uninstall\" /* why */}}}"),
       "uninstall",
       {},
       false},
  };
}

class CheckMsgQueuedTest : public CheckMsgHandlerTest,
                           public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(CheckMsgQueuedTest, QueuesTheTaskOfTheMessage) {
  const QueuedCase& c = GetParam();
  Handle(OuterText(c.viewParam));
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].content, kAck7);
  std::vector<std::string> logs = {kNotice7};
  logs.insert(logs.end(), c.logs.begin(), c.logs.end());
  EXPECT_EQ(Logs(), logs);
  EXPECT_EQ(GetForceUninstallFlag(), c.forceFlag);

  auto results = RunQueuedTasks();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].taskId, "task-7");
  EXPECT_EQ(results[0].cmdIdx, "7");
  EXPECT_EQ(results[0].cmdType, c.cmdType);
  EXPECT_TRUE(hostref::HasLog("begin to " + c.cmdType + " self guard", 4));
}

INSTANTIATE_TEST_SUITE_P(Commands, CheckMsgQueuedTest, ::testing::ValuesIn(QueuedCases()),
                         [](const ::testing::TestParamInfo<QueuedCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(CheckMsgHandlerTest, ForceUninstallSetsTheFlagEvenWhenTheQueueIsFull) {
  SelfGuardTask waiting;
  waiting.strCmdType = "enable";
  for (int i = 0; i < 9; ++i) {
    waiting.strCmdIdx = std::to_string(100 + i);
    m_pWorker->AddTask(waiting);
  }
  ASSERT_TRUE(hostref::SentMessages().empty());

  Handle(OuterText(Param(Command("force_uninstall"))));
  EXPECT_TRUE(GetForceUninstallFlag());
  ASSERT_EQ(Acks().size(), 1u);
  auto rejected = ResultsSent();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].taskId, "task-7");
  EXPECT_EQ(rejected[0].cmdIdx, "7");
  EXPECT_EQ(rejected[0].cmdType, "force_uninstall");
  EXPECT_EQ(rejected[0].errCode, -130);
  EXPECT_EQ(rejected[0].errMsg, "task is full");

  auto results = RunQueuedTasks();
  ASSERT_EQ(results.size(), 9u);
  for (const TaskResult& r : results) EXPECT_EQ(r.cmdType, "enable");
}

TEST_F(CheckMsgHandlerTest, WithoutTheWorkerTheCommandIsDroppedQuietly) {
  RemoveWorker();
  Handle(OuterText(Param(Command("force_uninstall"))));
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].content, kAck7);
  EXPECT_EQ(Logs(), std::vector<std::string>{kNotice7});
  // The flag is the request's record; it is set before the worker is looked for.
  EXPECT_TRUE(GetForceUninstallFlag());
}

class CheckMsgWithoutTransmitTest : public CheckMsgHandlerTest {
  void ConfigureHost(hostref::HostSetup& setup) override { setup.hasMsgTransmit = false; }
};

TEST_F(CheckMsgWithoutTransmitTest, CommandIsStillQueuedWhenNoReplyCanGo) {
  Handle(OuterText(Param(Command("enable"))));
  EXPECT_EQ(Logs(), std::vector<std::string>{kNotice7});
  m_pWorker->DoTasks();
  EXPECT_TRUE(hostref::HasLog("begin to enable self guard", 4));
}

// ---------------------------------------------------------------------------------------------
// Malformed messages
// ---------------------------------------------------------------------------------------------

struct MalformedCase {
  const char* name;
  handlertest::Content content;
  bool acknowledged;
  std::vector<std::string> logs;  // every line, in order
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

const char kNull[] = "3 CRtapMsgHandler Msg Null";
const char kInvalidJson[] = "3 invalid json in RTAP msg";
const char kParamError[] = "3 rtap message param error";
const char kInvalidParam[] = "3 invaild RTAP param json.";
const char kNoCheckInfo[] = "3 there is no check_info";
const char kNoKernelGray[] = "3 can not find kernelGray";

const size_t kMegabyte = 1024 * 1024;

std::vector<MalformedCase> MalformedCases() {
  const std::string valid = OuterText(Param(Command("uninstall")));
  auto paramText = [](const std::string& text) { return OuterText(Base64(text)); };
  auto withConfig = [](const std::function<void(Json::Value&)>& change) {
    Json::Value p = Command("install");
    change(p["check_info"]["--kyrsecguard-config"]);
    return OuterText(Param(p));
  };
  std::vector<MalformedCase> cases = {
      // The outer message: no reply.
      {"Empty", "", false, {kNull}},
      {"NotJson", "check=rtap", false, {kInvalidJson}},
      {"Truncated", valid.substr(0, valid.size() - 1), false, {kInvalidJson}},
      {"TrailingText", valid + " x", false, {kInvalidJson}},
      {"SecondObject", valid + valid, false, {kInvalidJson}},
      {"NulAfterTheObject", valid + std::string("\0{", 2), false, {kInvalidJson}},
      {"ArrayRoot", "[" + valid + "]", false, {kInvalidJson}},
      {"StringRoot", "\"rtap\"", false, {kInvalidJson}},
      {"NullRoot", "null", false, {kInvalidJson}},
      {"HugeGarbage", Lazy([] { return std::string(5 * kMegabyte, 'x'); }), false, {kInvalidJson}},
      {"DeepOpenArrays",
       Lazy([] { return NestedArrays(4 * kMegabyte, false); }),
       false,
       {kInvalidJson}},
      {"DeepClosedArrays",
       Lazy([] { return NestedArrays(2 * kMegabyte, true); }),
       false,
       {kInvalidJson}},
      {"DeepObjectRoot",
       Lazy([] {
         std::string s;
         for (int i = 0; i < 500000; ++i) s += "{\"a\":";
         s += "1";
         s.append(500000, '}');
         return s;
       }),
       false,
       {kParamError}},
      {"DeepCheck",
       Lazy([] { return OuterWithRaw("check", NestedArrays(kMegabyte, true)); }),
       false,
       {kParamError}},
      {"DeepMemberOfAForeignMessage",
       Lazy([] { return OuterWithRaw("view_class", NestedArrays(2 * kMegabyte, true), "scan"); }),
       false,
       {}},
      {"MissingCheck",
       OuterWith([](Json::Value& v) { v.removeMember("check"); }),
       false,
       {kParamError}},
      {"MissingCmdIdx",
       OuterWith([](Json::Value& v) { v.removeMember("cmd_idx"); }),
       false,
       {kParamError}},
      {"MissingViewType",
       OuterWith([](Json::Value& v) { v.removeMember("view_type"); }),
       false,
       {kParamError}},
      {"MissingViewObject",
       OuterWith([](Json::Value& v) { v.removeMember("view_object"); }),
       false,
       {kParamError}},
      {"MissingViewParam",
       OuterWith([](Json::Value& v) { v.removeMember("view_param"); }),
       false,
       {kParamError}},
      {"CmdIdxNumber", OuterWith([](Json::Value& v) { v["cmd_idx"] = 7; }), false, {kParamError}},
      {"CheckBoolean", OuterWith([](Json::Value& v) { v["check"] = true; }), false, {kParamError}},
      {"ViewTypeNull",
       OuterWith([](Json::Value& v) { v["view_type"] = Json::Value(); }),
       false,
       {kParamError}},
      {"ViewObjectObject",
       OuterWith([](Json::Value& v) { v["view_object"] = Json::Value(Json::objectValue); }),
       false,
       {kParamError}},
      {"ViewParamArray",
       OuterWith([](Json::Value& v) { v["view_param"] = Json::Value(Json::arrayValue); }),
       false,
       {kParamError}},
      // Field types are checked before the check value: a foreign message with a bad field logs.
      {"ForeignCheckWithoutCmdIdx",
       OuterWith([](Json::Value& v) {
         v["check"] = "scan";
         v.removeMember("cmd_idx");
       }),
       false,
       {kParamError}},
      // Not for this handler: no reply, no log.
      {"CheckOther", OuterWith([](Json::Value& v) { v["check"] = "scan"; }), false, {}},
      {"CheckUpperCase", OuterWith([](Json::Value& v) { v["check"] = "RTAP"; }), false, {}},
      {"CheckWithSpace", OuterWith([](Json::Value& v) { v["check"] = "rtap "; }), false, {}},
      {"CheckWithNul",
       OuterWith([](Json::Value& v) { v["check"] = std::string("rtap\0", 5); }),
       false,
       {}},
      {"CheckEmpty", OuterWith([](Json::Value& v) { v["check"] = ""; }), false, {}},
      {"CheckHuge",
       Lazy([] {
         return OuterWith([](Json::Value& v) { v["check"] = std::string(4 * kMegabyte, 'r'); });
       }),
       false,
       {}},
      {"ViewTypeOther",
       OuterWith([](Json::Value& v) { v["view_type"] = "--kyrhips-config"; }),
       false,
       {}},
      {"ViewTypeUpperCase",
       OuterWith([](Json::Value& v) { v["view_type"] = "--KYRSECGUARD-CONFIG"; }),
       false,
       {}},
      {"ViewTypeWithNul",
       OuterWith(
           [](Json::Value& v) { v["view_type"] = std::string("--kyrsecguard-config\0", 21); }),
       false,
       {}},
      // The parameter: acknowledged, nothing queued.
      {"ParamEmpty", OuterText(""), true, {kNotice7}},
      {"ParamNotBase64", OuterText("not base64!"), true, {kNotice7}},
      {"ParamBadLength", OuterText(Param(Command("uninstall")) + "A"), true, {kNotice7}},
      {"ParamPlainJson", OuterText(Compact(Command("uninstall"))), true, {kNotice7}},
      {"ParamHugeNotBase64",
       Lazy([] { return OuterText(std::string(6 * kMegabyte, '*')); }),
       true,
       {kNotice7}},
      {"ParamNotJson", paramText("cmdType=install"), true, {kNotice7, kInvalidParam}},
      {"ParamArray",
       paramText("[" + Compact(Command("uninstall")) + "]"),
       true,
       {kNotice7, kInvalidParam}},
      {"ParamString", paramText("\"uninstall\""), true, {kNotice7, kInvalidParam}},
      {"ParamTruncated",
       paramText(Compact(Command("uninstall")).substr(0, 30)),
       true,
       {kNotice7, kInvalidParam}},
      {"ParamBinary", paramText(std::string("\0\x01\xff\xfe", 4)), true, {kNotice7, kInvalidParam}},
      {"ParamHugeGarbage",
       Lazy([=] { return paramText(std::string(3 * kMegabyte, '{')); }),
       true,
       {kNotice7, kInvalidParam}},
      {"ParamDeepArrays",
       Lazy([=] { return paramText(NestedArrays(200000, true)); }),
       true,
       {kNotice7, kInvalidParam}},
      {"ParamDeepCheckInfo",
       Lazy([=] { return paramText("{\"check_info\":" + NestedArrays(200000, true) + "}"); }),
       true,
       {kNotice7, kInvalidParam}},
      {"ParamEmptyObject", paramText("{}"), true, {kNotice7, kNoCheckInfo}},
      {"CheckInfoString", paramText(R"({"check_info":"install"})"), true, {kNotice7, kNoCheckInfo}},
      {"CheckInfoArray",
       paramText(R"({"check_info":[{"--kyrsecguard-config":{"cmdType":"uninstall"}}]})"),
       true,
       {kNotice7, kNoCheckInfo}},
      {"ConfigMissing", paramText(R"({"check_info":{}})"), true, {kNotice7}},
      {"ConfigOtherCase",
       paramText(R"({"check_info":{"--KyrSecGuard-config":{"cmdType":"uninstall"}}})"),
       true,
       {kNotice7}},
      {"ConfigString",
       paramText(R"({"check_info":{"--kyrsecguard-config":"uninstall"}})"),
       true,
       {kNotice7}},
      {"CmdTypeMissing",
       paramText(R"({"check_info":{"--kyrsecguard-config":{}}})"),
       true,
       {kNotice7, "3 can not find string for key cmdType"}},
      {"CmdTypeNumber",
       paramText(R"({"check_info":{"--kyrsecguard-config":{"cmdType":1}}})"),
       true,
       {kNotice7, "3 can not find string for key cmdType"}},
      {"CmdTypeEmpty",
       paramText(R"({"check_info":{"--kyrsecguard-config":{"cmdType":""}}})"),
       true,
       {kNotice7}},
      {"InstallWithoutKernelGray",
       withConfig([](Json::Value& c) { c.removeMember("kernelGray"); }),
       true,
       {kNotice7, kNoKernelGray}},
      {"InstallKernelGrayString",
       withConfig([](Json::Value& c) { c["kernelGray"] = "true"; }),
       true,
       {kNotice7, kNoKernelGray}},
      {"InstallKernelGrayNumber",
       withConfig([](Json::Value& c) { c["kernelGray"] = 1; }),
       true,
       {kNotice7, kNoKernelGray}},
      {"InstallKernelGrayNull",
       withConfig([](Json::Value& c) { c["kernelGray"] = Json::Value(); }),
       true,
       {kNotice7, kNoKernelGray}},
      {"InstallWithNeither",
       withConfig([](Json::Value& c) {
         c.removeMember("kernelGray");
         c.removeMember("version");
       }),
       true,
       {kNotice7, "3 can not find string for key version", kNoKernelGray}},
  };
  return cases;
}

class CheckMsgMalformedTest : public CheckMsgHandlerTest,
                              public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(CheckMsgMalformedTest, LogsWhatTheHandlingNamesAndLeavesNothingBehind) {
  const MalformedCase& c = GetParam();
  const int stateBefore = GetSelfGuardState();
  Handle(c.content.make());

  EXPECT_EQ(Logs(), c.logs);
  auto acks = Acks();
  if (c.acknowledged) {
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].content, kAck7);
    EXPECT_EQ(acks[0].traceId, "trace-7");
  }
  EXPECT_EQ(hostref::SentMessages().size(), c.acknowledged ? 1u : 0u);
  EXPECT_FALSE(GetForceUninstallFlag());
  EXPECT_EQ(GetSelfGuardState(), stateBefore);
  EXPECT_FALSE(hostref::ConfigValues().hasSelfGuardConfig);
  EXPECT_TRUE(RunQueuedTasks().empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, CheckMsgMalformedTest, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& i) {
                           return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Through the message transmit service
// ---------------------------------------------------------------------------------------------

class CheckMsgDeliveryTest : public CheckMsgHandlerTest {
 protected:
  void SetUp() override {
    CheckMsgHandlerTest::SetUp();
    ASSERT_TRUE(GetMsgTransmitInstance()->AddProtocolHandler("T_MSG_CHECK", &m_handler));
  }
  void TearDown() override {
    GetMsgTransmitInstance()->RemoveProtocolHandler("T_MSG_CHECK", &m_handler);
    CheckMsgHandlerTest::TearDown();
  }
};

TEST_F(CheckMsgDeliveryTest, DeliveredCommandsAreAcknowledgedAndRunInOrder) {
  hostref::DeliverServerMessage("T_MSG_CHECK", NestedArrays(4 * kMegabyte, true));
  hostref::DeliverServerMessage("T_MSG_CHECK", OuterText(Param(Command("force_uninstall"))));
  Json::Value second = Outer(Param(Command("enable")));
  second["cmd_idx"] = "8";
  second["view_object"] = "task-8";
  second.removeMember("traceId");
  hostref::DeliverServerMessage("T_MSG_CHECK", Compact(second));
  Settle();

  auto acks = Acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].content, kAck7);
  EXPECT_EQ(acks[0].traceId, "trace-7");
  EXPECT_EQ(acks[1].content,
            R"({"cmd_idx":"8","check":"rtap","check_ret":true,"check_result":"Add Rtap Ok"})");
  EXPECT_EQ(acks[1].traceId, "");
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{kInvalidJson, kNotice7,
                                      "4 get --kyrsecguard-config message, cmd index is 8"}));
  EXPECT_TRUE(GetForceUninstallFlag());

  auto results = RunQueuedTasks();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].taskId, "task-7");
  EXPECT_EQ(results[0].cmdType, "force_uninstall");
  EXPECT_EQ(results[1].taskId, "task-8");
  EXPECT_EQ(results[1].cmdIdx, "8");
  EXPECT_EQ(results[1].cmdType, "enable");
  EXPECT_EQ(results[1].errCode, -101);
}

}  // namespace
