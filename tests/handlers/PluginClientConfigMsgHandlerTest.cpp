// The plugin client config handler: which messages it takes, what it stores, and how the
// protection switch follows "sec_guard_enabled".
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "handlers/PluginClientConfigMsgHandler.h"
#include "host/MsgTransmit.h"
#include "platform/simwin/SimServices.h"
#include "tests/handlers/HandlerFixture.h"

namespace {

using handlertest::Compact;
using handlertest::Lazy;
using handlertest::NestedArrays;

const char kParseFail[] = "3 pase T_MSG_PLUGIN_CLIENT_CONFIG message fail";
const char kNoString[] = "3 T_MSG_PLUGIN_CLIENT_CONFIG has no string item sec_guard_enabled";
const char kEnableFail[] =
    "3 enable self guard driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message";
const char kDisableFail[] = "3 disable driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message";

Json::Value Message(const Json::Value& enabled) {
  Json::Value v(Json::objectValue);
  v["pluginName"] = "kyrsecguard";
  v["config"]["sec_guard_enabled"] = enabled;
  v["config"]["self_guard_mode"] = "0";
  return v;
}

std::string MessageText(const std::string& enabled) { return Compact(Message(enabled)); }

class PluginClientConfigTest : public handlertest::HandlerFixture {
 protected:
  void Handle(const std::string& content) { m_handler.OnProtocolMessage(content); }

  // Nothing stored, nothing switched, nothing logged or sent.
  void ExpectUntouched(int state) {
    EXPECT_TRUE(Logs().empty()) << ::testing::PrintToString(Logs());
    EXPECT_FALSE(hostref::ConfigValues().hasSelfGuardConfig);
    EXPECT_TRUE(GetSelfGuardSwitch());
    EXPECT_EQ(GetSelfGuardState(), state);
    EXPECT_TRUE(hostref::SentMessages().empty());
  }

  CPluginClientConfigMsgHandler m_handler;
};

// Messages that are not for this module, or carry no configuration: the switch would go off
// if any of them were taken.
TEST_F(PluginClientConfigTest, MessagesForOthersChangeNothing) {
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
  } cases[] = {
      {"OtherPlugin", [](Json::Value& v) { v["pluginName"] = "kyrhips"; }},
      {"UpperCaseName", [](Json::Value& v) { v["pluginName"] = "KyrSecGuard"; }},
      {"NameWithSpace", [](Json::Value& v) { v["pluginName"] = "kyrsecguard "; }},
      {"NameWithNul", [](Json::Value& v) { v["pluginName"] = std::string("kyrsecguard\0", 12); }},
      {"NameMissing", [](Json::Value& v) { v.removeMember("pluginName"); }},
      {"NameNumber", [](Json::Value& v) { v["pluginName"] = 1; }},
      {"NameArray",
       [](Json::Value& v) {
         v["pluginName"] = Json::Value(Json::arrayValue);
         v["pluginName"].append("kyrsecguard");
       }},
      {"ConfigMissing", [](Json::Value& v) { v.removeMember("config"); }},
      {"ConfigString", [](Json::Value& v) { v["config"] = R"({"sec_guard_enabled":"0"})"; }},
      {"ConfigArray",
       [](Json::Value& v) {
         v["config"] = Json::Value(Json::arrayValue);
         v["config"].append(Message("0")["config"]);
       }},
      {"ConfigNull", [](Json::Value& v) { v["config"] = Json::Value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value message = Message("0");
    c.change(message);
    Handle(Compact(message));
    ExpectUntouched(SELF_GUARD_STATE_DISABLED);
  }
}

TEST_F(PluginClientConfigTest, WithoutTheWorkerNothingHappens) {
  RemoveWorker();
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  for (const char* content :
       {"not json", "", R"({"pluginName":"kyrsecguard","config":{"sec_guard_enabled":"0"}})"}) {
    SCOPED_TRACE(content);
    Handle(content);
    ExpectUntouched(SELF_GUARD_STATE_DISABLED);
  }
}

// What the store receives: the digest alone when there is one, else the compact text.
TEST_F(PluginClientConfigTest, StoresTheDigestOrTheCompactConfiguration) {
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  struct Case {
    const char* name;
    std::string content;
    std::string config;
    std::string md5;
  } cases[] = {
      // Neighbouring cases differ, so that a message that stores nothing shows.
      {"Digest",
       R"({"pluginName":"kyrsecguard","configMd5":"9e107d9d372bb6826bd81d3542a419d6",)"
       R"("config":{"sec_guard_enabled":"0"}})",
       "", "9e107d9d372bb6826bd81d3542a419d6"},
      {"NumericDigest",
       R"({"pluginName":"kyrsecguard","configMd5":12,"config":{"sec_guard_enabled":"0"}})",
       R"({"sec_guard_enabled":"0"})", ""},
      {"EmptyDigest",
       R"({"pluginName":"kyrsecguard","configMd5":"","config":{"sec_guard_enabled":"0"}})", "", ""},
      {"NullDigest",
       R"({"pluginName":"kyrsecguard","configMd5":null,"config":{"sec_guard_enabled":"0"}})",
       R"({"sec_guard_enabled":"0"})", ""},
      {"NoDigest",
       "{ \"pluginName\" : \"kyrsecguard\",\n  \"config\" : { \"sec_guard_enabled\" : \"0\",\n"
       "    \"paths\" : [ \"C:\\\\a\", 2 ], \"mode\": {\"x\": null} } }",
       R"({"mode":{"x":null},"paths":["C:\\a",2],"sec_guard_enabled":"0"})", ""},
      // Comments are read and dropped; the stored text is plain JSON.
      {"Comments",
       "// pushed by the console\n{\"pluginName\":\"kyrsecguard\",\"config\":"
       "{\"sec_guard_enabled\":\"0\" /* off */}}",
       R"({"sec_guard_enabled":"0"})", ""},
      {"EmptyConfig", R"({"pluginName":"kyrsecguard","config":{}})", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle(c.content);
    hostref::ConfigRecord record = hostref::ConfigValues();
    EXPECT_TRUE(record.hasSelfGuardConfig);
    EXPECT_EQ(record.selfGuardConfig, c.config);
    EXPECT_EQ(record.selfGuardConfigMd5, c.md5);
  }
}

TEST_F(PluginClientConfigTest, StoresALargeConfigurationWhole) {
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  Json::Value message = Message("0");
  message["config"]["rules"] = std::string(4 * 1024 * 1024, 'r');
  Handle(Compact(message));
  EXPECT_EQ(hostref::ConfigValues().selfGuardConfig, Compact(message["config"]));
  EXPECT_FALSE(GetSelfGuardSwitch());
  EXPECT_TRUE(Logs().empty());
}

TEST_F(PluginClientConfigTest, ANonStringSwitchIsLoggedAfterTheConfigurationIsStored) {
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  SetSelfGuardSwitch(false);
  struct Case {
    const char* name;
    Json::Value value;
  } cases[] = {
      {"Number", Json::Value(1)},
      {"Boolean", Json::Value(true)},
      {"Null", Json::Value()},
      {"Object", Json::Value(Json::objectValue)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostref::ClearLog();
    Json::Value message = Message(c.value);
    Handle(Compact(message));
    EXPECT_EQ(Logs(), std::vector<std::string>{kNoString});
    EXPECT_EQ(hostref::ConfigValues().selfGuardConfig, Compact(message["config"]));
    EXPECT_FALSE(GetSelfGuardSwitch());  // as it was
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
  }
  hostref::ClearLog();
  Handle(R"({"pluginName":"kyrsecguard","configMd5":"d41d8","config":{"self_guard_mode":"1"}})");
  EXPECT_EQ(Logs(), std::vector<std::string>{kNoString});
  EXPECT_EQ(hostref::ConfigValues().selfGuardConfigMd5, "d41d8");
  EXPECT_FALSE(GetSelfGuardSwitch());
}

// The switch follows the value, and the worker is asked accordingly. Without an open driver the
// only requests that succeed are the ones the worker finds done already.
struct SwitchCase {
  const char* name;
  const char* value;
  int state;  // before
  bool switchBefore;
  bool switchAfter;
  std::vector<std::string> logs;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

std::vector<SwitchCase> SwitchCases() {
  return {
      {"OffWhileOff", "0", 4, true, false, {}},
      {"OnWhileOn", "1", 0, false, true, {}},
      {"NegativeIsOn", "-1", 0, false, true, {}},
      {"SignedIsOn", "+7", 0, false, true, {}},
      {"BeyondThirtyTwoBitsIsOn", "4294967296", 0, false, true, {}},
      {"LargestIsOn", "9223372036854775807", 0, false, true, {}},
      {"LeadingZerosAreOff", "000", 4, true, false, {}},
      {"EmptyIsOff", "", 4, true, false, {}},
      {"WordIsOff", "true", 4, true, false, {}},
      {"TrailingTextIsOff", "1abc", 4, true, false, {}},
      {"SpaceIsOff", " 1", 4, true, false, {}},
      {"HexIsOff", "0x1", 4, true, false, {}},
      {"OverflowIsOff", "9223372036854775808", 4, true, false, {}},
      {"EnableWithoutDriver", "1", 4, true, true, {"3 enalbe self guard fail", kEnableFail}},
      // The switch is set before the worker is asked, so the worker does not refuse on it.
      {"EnableAfterSwitchOff", "1", 4, false, true, {"3 enalbe self guard fail", kEnableFail}},
      {"EnableWhenRemoved",
       "1",
       3,
       true,
       true,
       {"4 state is not disable, current state is 3", kEnableFail}},
      {"DisableWithoutDriver", "0", 0, true, false, {"3 disalbe self guard fail", kDisableFail}},
      {"DisableInitial",
       "0",
       2,
       true,
       false,
       {"4 state is not normal, current state is 2", kDisableFail}},
      {"TextDisableInitial",
       "off",
       2,
       true,
       false,
       {"4 state is not normal, current state is 2", kDisableFail}},
  };
}

class PluginClientConfigSwitchTest : public PluginClientConfigTest,
                                     public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(PluginClientConfigSwitchTest, SwitchFollowsTheValue) {
  const SwitchCase& c = GetParam();
  SetSelfGuardState(c.state);
  SetSelfGuardSwitch(c.switchBefore);
  simwin::ClearCalls();
  Handle(MessageText(c.value));
  EXPECT_EQ(GetSelfGuardSwitch(), c.switchAfter);
  EXPECT_EQ(GetSelfGuardState(), c.state);  // no driver accepted a change
  EXPECT_EQ(Logs(), c.logs);
  EXPECT_TRUE(simwin::CallsOf("DeviceIoControl").empty());
  EXPECT_EQ(hostref::ConfigValues().selfGuardConfig, Compact(Message(c.value)["config"]));
  EXPECT_TRUE(hostref::SentMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, PluginClientConfigSwitchTest, ::testing::ValuesIn(SwitchCases()),
                         [](const ::testing::TestParamInfo<SwitchCase>& i) {
                           return std::string(i.param.name);
                         });

class PluginClientConfigWithoutStoreTest : public PluginClientConfigTest {
  void ConfigureHost(hostref::HostSetup& setup) override { setup.hasConfig = false; }
};

TEST_F(PluginClientConfigWithoutStoreTest, SwitchStillFollowsWithoutTheStore) {
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  Handle(MessageText("0"));
  EXPECT_FALSE(GetSelfGuardSwitch());
  EXPECT_TRUE(Logs().empty());
}

// ---------------------------------------------------------------------------------------------
// Malformed messages
// ---------------------------------------------------------------------------------------------

struct MalformedCase {
  const char* name;
  handlertest::Content content;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

const size_t kMegabytes5 = 5 * 1024 * 1024;

std::vector<MalformedCase> MalformedCases() {
  const std::string valid = MessageText("0");
  return {
      {"Empty", ""},
      {"NotJson", "pluginName=kyrsecguard"},
      {"Truncated", valid.substr(0, valid.size() - 1)},
      {"ArrayRoot", "[" + valid + "]"},
      {"StringRoot", "\"kyrsecguard\""},
      {"NumberRoot", "0"},
      {"NullRoot", "null"},
      {"HugeGarbage", Lazy([] { return std::string(kMegabytes5, '#'); })},
      {"HugeOpenString", Lazy([] { return "{\"pluginName\":\"" + std::string(kMegabytes5, 'k'); })},
      {"DeepArrays", Lazy([] { return NestedArrays(kMegabytes5, true); })},
      {"DeepOpenArrays", Lazy([] { return NestedArrays(kMegabytes5, false); })},
      // Nesting beyond the reader's limit inside a message that is otherwise ours.
      {"DeepInsideTheConfig",
       R"({"pluginName":"kyrsecguard","config":{"sec_guard_enabled":"0","x":)" +
           NestedArrays(5000, true) + "}}"},
  };
}

class PluginClientConfigMalformedTest : public PluginClientConfigTest,
                                        public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(PluginClientConfigMalformedTest, IsLoggedAndChangesNothing) {
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  Handle(GetParam().content.make());
  EXPECT_EQ(Logs(), std::vector<std::string>{kParseFail});
  EXPECT_FALSE(hostref::ConfigValues().hasSelfGuardConfig);
  EXPECT_TRUE(GetSelfGuardSwitch());
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PluginClientConfigMalformedTest,
                         ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& i) {
                           return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Through the message transmit service, with the driver installed
// ---------------------------------------------------------------------------------------------

class PluginClientConfigDeliveryTest : public PluginClientConfigTest {
 protected:
  void SetUp() override {
    PluginClientConfigTest::SetUp();
    ASSERT_TRUE(
        GetMsgTransmitInstance()->AddProtocolHandler("T_MSG_PLUGIN_CLIENT_CONFIG", &m_handler));
  }
  void TearDown() override {
    GetMsgTransmitInstance()->RemoveProtocolHandler("T_MSG_PLUGIN_CLIENT_CONFIG", &m_handler);
    PluginClientConfigTest::TearDown();
  }

  void Deliver(const std::string& content) {
    hostref::DeliverServerMessage("T_MSG_PLUGIN_CLIENT_CONFIG", content);
    Settle();
  }

  // A clean installation: the driver loaded and protecting, state 0.
  void Install() {
    WriteMachineFile("C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys", "driver-v1");
    WriteMachineFile("C:/ProgramData/Orvel/placeholder", "");
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    std::string errText;
    ASSERT_EQ(m_pWorker->InstallSelfGuard(errText, false), 0) << errText;
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
    ASSERT_TRUE(simwin::Driver().protect);
    hostref::ClearLog();
  }
};

TEST_F(PluginClientConfigDeliveryTest, ServerSwitchesProtectionOffAndOnAgain) {
  Install();

  Deliver(R"({"pluginName":"kyrsecguard","config":{"sec_guard_enabled":"0"}})");
  EXPECT_FALSE(GetSelfGuardSwitch());
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
  EXPECT_FALSE(simwin::Driver().protect);
  EXPECT_EQ(hostref::ConfigValues().selfGuardConfig, R"({"sec_guard_enabled":"0"})");

  // Ignored, malformed and non-string messages leave protection off.
  Deliver(R"({"pluginName":"kyrhips","config":{"sec_guard_enabled":"1"}})");
  Deliver(NestedArrays(1024 * 1024, true));
  Deliver(R"({"pluginName":"kyrsecguard","configMd5":"abc","config":{"sec_guard_enabled":1}})");
  EXPECT_EQ(Logs(), (std::vector<std::string>{kParseFail, kNoString}));
  EXPECT_FALSE(simwin::Driver().protect);
  EXPECT_EQ(hostref::ConfigValues().selfGuardConfigMd5, "abc");

  Deliver(R"({"pluginName":"kyrsecguard","config":{"sec_guard_enabled":"1"}})");
  EXPECT_TRUE(GetSelfGuardSwitch());
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_TRUE(simwin::Driver().protect);
  EXPECT_EQ(Logs(), (std::vector<std::string>{kParseFail, kNoString}));
  EXPECT_TRUE(hostref::SentMessages().empty());
}

}  // namespace
