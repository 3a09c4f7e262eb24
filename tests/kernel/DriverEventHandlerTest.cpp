// Driver event records turned into "T_MSG_KYRSECGUARD_EVENT" messages.
#include "kernel/DriverEventHandler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <random>

#include "host/StringUtil.h"
#include "platform/simwin/SimServices.h"
#include "tests/kernel/EventRecordBuilder.h"
#include "tests/support/ModuleFixture.h"

namespace {

Json::Value Parse(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

class DriverEventHandlerTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    simwin::Process actor;
    actor.pid = 4321;
    actor.path = "C:/Tools/x.exe";
    actor.cmdline = "C:\\Tools\\x.exe -a \\??\\C:\\y";
    simwin::AddProcess(actor);
    simwin::Process parent;
    parent.pid = 1200;
    parent.path = "C:/Windows/explorer.exe";
    parent.cmdline = "C:\\Windows\\explorer.exe";
    simwin::AddProcess(parent);
    simwin::Process lsass;
    lsass.pid = 700;
    lsass.path = "C:/Windows/System32/lsass.exe";
    simwin::AddProcess(lsass);
  }

  // Handles one record; returns the message content sent (empty object when none).
  Json::Value Handle(const EventRecordBuilder& record, bool expectSent = true) {
    hostref::ClearSentMessages();
    std::vector<uint8_t> bytes = record.Exact();
    bool ok = m_handler.HandleEvent(bytes.data());
    auto sent = hostref::SentMessagesOf("T_MSG_KYRSECGUARD_EVENT");
    EXPECT_EQ(ok, expectSent);
    if (!expectSent) {
      EXPECT_TRUE(sent.empty());
      return Json::Value(Json::objectValue);
    }
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return Json::Value(Json::objectValue);
    EXPECT_EQ(sent[0].traceId, "");
    EXPECT_EQ(sent[0].nPriority, 2);
    EXPECT_EQ(sent[0].nFlags, 0);
    Json::Value root = Parse(sent[0].content);
    EXPECT_EQ(sent[0].content, root.toStyledString());  // jsoncpp's styled text, keys sorted
    return root;
  }

  static EventRecordBuilder Actor(int32_t type) {
    EventRecordBuilder b;
    b.Type(type).Pid(4321).Path(u"\\Device\\HarddiskVolume3\\Tools\\x.exe").ParentPid(1200)
        .ParentPath(u"\\??\\C:\\Windows\\explorer.exe");
    return b;
  }

  CDriverEventHandler m_handler;
};

struct KindCase {
  const char* name;
  EventRecordBuilder record;
  std::map<std::string, Json::Value> expected;  // kind-specific members, exactly
};

std::vector<KindCase> KindCases() {
  auto actor = [](int32_t type) {
    EventRecordBuilder b;
    b.Type(type).Pid(4321).Path(u"\\Device\\HarddiskVolume3\\Tools\\x.exe").ParentPid(1200)
        .ParentPath(u"\\??\\C:\\Windows\\explorer.exe");
    return b;
  };
  std::vector<KindCase> cases;
  cases.push_back({"Open", actor(3).File(u"\\Device\\HarddiskVolume3\\Program Files\\Orvel\\a.dll").Flags(0x1234),
                   {{"type", "open"}, {"flags", 0x1234u}, {"dstPath", "C:/Program Files/Orvel/a.dll"}}});
  cases.push_back({"ModifySecurity", actor(15).File(u"\\Device\\HarddiskVolume4\\Data\\b").Flags(7),
                   {{"type", "modifysecurity"}, {"flags", 7u}, {"dstPath", "D:/Data/b"}}});
  cases.push_back({"Rename", actor(6).File(u"\\Device\\HarddiskVolume3\\a.txt").File2(u"\\Device\\HarddiskVolume3\\b.txt"),
                   {{"type", "rename"}, {"srcPath", "C:/a.txt"}, {"dstPath", "/Device/HarddiskVolume3/b.txt"}}});
  cases.push_back({"Link", actor(8).File(u"\\??\\C:\\x").File2(u"\\??\\C:\\y"),
                   {{"type", "link"}, {"srcPath", "C:/x"}, {"dstPath", "C:/y"}}});
  cases.push_back({"Unlink", actor(7).File(u"\\Device\\HarddiskVolume3\\Program Files\\Orvel\\bin\\Brevant.exe"),
                   {{"type", "unlink"}, {"dstPath", "C:/Program Files/Orvel/bin/Brevant.exe"}}});
  cases.push_back({"OpenProcess", actor(10).TargetPid(700).TargetName("lsass.exe").DesiredAccess(0x1410),
                   {{"type", "openprocess"}, {"desiredAccess", 0x1410u}, {"dstPath", "C:/Windows/System32/lsass.exe"}}});
  cases.push_back({"OpenThreadOfExitedProcess", actor(14).TargetPid(9999).TargetName("gone.exe").DesiredAccess(1),
                   {{"type", "openthread"}, {"desiredAccess", 1u}, {"dstPath", "gone.exe"}}});
  cases.push_back({"OpenProcessPathWithoutTheName", actor(10).TargetPid(700).TargetName("other.exe"),
                   {{"type", "openprocess"}, {"desiredAccess", 0u}, {"dstPath", "other.exe"}}});
  cases.push_back({"RegistrySetValue", actor(13).RegOp(1).KeyPath(u"\\REGISTRY\\MACHINE\\SOFTWARE\\X"),
                   {{"type", "registry"}, {"operate_type", "set_value_key"}, {"dstPath", "/REGISTRY/MACHINE/SOFTWARE/X"}}});
  cases.push_back({"RegistryDeleteKey", actor(13).RegOp(0).KeyPath(u"\\R"),
                   {{"type", "registry"}, {"operate_type", "delete_key"}, {"dstPath", "/R"}}});
  cases.push_back({"RegistryDeleteValue", actor(13).RegOp(2).KeyPath(u"\\R"),
                   {{"type", "registry"}, {"operate_type", "delete_value_key"}, {"dstPath", "/R"}}});
  cases.push_back({"RegistryCodeThree", actor(13).RegOp(3).KeyPath(u"\\R"),
                   {{"type", "registry"}, {"operate_type", ""}, {"dstPath", "/R"}}});
  cases.push_back({"RegistryRename", actor(13).RegOp(4).KeyPath(u"\\R"),
                   {{"type", "registry"}, {"operate_type", "rename_key"}, {"dstPath", "/R"}}});
  cases.push_back({"RegistryUnknownCode", actor(13).RegOp(99).KeyPath(u"\\R"),
                   {{"type", "registry"}, {"operate_type", ""}, {"dstPath", "/R"}}});
  return cases;
}

TEST_F(DriverEventHandlerTest, EveryKindBecomesItsMessage) {
  const std::vector<std::string> common = {"app_version", "curTime", "desc", "srcCmd",
                                           "srcParentCmd", "srcParentPath", "srcParentPid",
                                           "srcPid", "srcProcessPath", "type", "version"};
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    Json::Value m = Handle(c.record);
    EXPECT_EQ(m["version"], "00_10");
    EXPECT_EQ(m["curTime"], "2026-12-01 08:00:00");
    EXPECT_EQ(m["app_version"], "3.0.0.1000");
    EXPECT_EQ(m["desc"], "");
    EXPECT_TRUE(m["srcPid"].isInt64());
    EXPECT_EQ(m["srcPid"].asInt64(), 4321);
    EXPECT_EQ(m["srcParentPid"].asInt64(), 1200);
    // Only a leading "\\?" "?\\" goes; inside a command line it stays, with "/" separators.
    EXPECT_EQ(m["srcCmd"], "C:/Tools/x.exe -a /?" "?/C:/y");
    EXPECT_EQ(m["srcParentCmd"], "C:/Windows/explorer.exe");
    EXPECT_EQ(m["srcProcessPath"], "C:/Tools/x.exe");
    EXPECT_EQ(m["srcParentPath"], "C:/Windows/explorer.exe");
    // Exactly the common members and the kind's own.
    EXPECT_EQ(m.size(), common.size() + c.expected.size() - 1);
    for (const auto& kv : c.expected) {
      if (kv.second.isNumeric()) {
        EXPECT_EQ(m[kv.first].asUInt64(), kv.second.asUInt64()) << kv.first;
      } else {
        EXPECT_EQ(m[kv.first], kv.second) << kv.first;
      }
    }
    for (const char* n : {"flags", "desiredAccess"}) {
      if (m.isMember(n)) {
        EXPECT_TRUE(m[n].isUInt()) << n;
      }
    }
  }
}

TEST_F(DriverEventHandlerTest, UnknownTypesAreLoggedAndNotSent) {
  for (int32_t type : {0, 4, 5, 9, 11, 12, 16, -1}) {
    SCOPED_TRACE(type);
    Handle(Actor(type), false);
    EXPECT_TRUE(hostref::HasLog("unknown driver event type " + std::to_string(type), 3));
  }
}

TEST_F(DriverEventHandlerTest, ProcessIdZeroGivesEmptyCommandAndPathAlthoughTheRecordHasOne) {
  EventRecordBuilder b = Actor(7);
  b.Pid(0).ParentPid(-5).File(u"\\??\\C:\\x");
  Json::Value m = Handle(b);
  EXPECT_EQ(m["srcCmd"], "");
  EXPECT_EQ(m["srcProcessPath"], "");
  EXPECT_EQ(m["srcParentCmd"], "");
  EXPECT_EQ(m["srcParentPath"], "");
  EXPECT_EQ(m["dstPath"], "C:/x");
}

TEST_F(DriverEventHandlerTest, DeviceTargetIsReplacedOnlyAsAWholeName) {
  simwin::SetDosDevice("E:", "\\Device\\HarddiskVolume1");
  simwin::SetDosDevice("F:", "\\Device\\HarddiskVolume10");
  Json::Value m = Handle(Actor(7).File(u"\\Device\\HarddiskVolume10\\x"));
  EXPECT_EQ(m["dstPath"], "F:/x");
  m = Handle(Actor(7).File(u"\\Device\\HarddiskVolume1\\x"));
  EXPECT_EQ(m["dstPath"], "E:/x");
  m = Handle(Actor(7).File(u"\\Device\\HarddiskVolume1"));
  EXPECT_EQ(m["dstPath"], "E:");
}

TEST_F(DriverEventHandlerTest, FieldsFilledToTheirLastByteAreReadWithinTheirWidth) {
  EventRecordBuilder b = Actor(6);
  b.Fill(secguard::kOffPath, secguard::kPathBytes, u'A')
      .Fill(secguard::kOffParentPath, secguard::kPathBytes, u'B')
      .Fill(secguard::kOffArea, secguard::kPathBytes, u'C')
      .Fill(secguard::kOffSecond, secguard::kPathBytes, u'D');
  Json::Value m = Handle(b);
  EXPECT_EQ(m["srcProcessPath"], std::string(260, 'A'));
  EXPECT_EQ(m["srcParentPath"], std::string(260, 'B'));
  EXPECT_EQ(m["srcPath"], std::string(260, 'C'));
  EXPECT_EQ(m["dstPath"], std::string(260, 'D'));

  EventRecordBuilder r = Actor(13);
  r.RegOp(1).Fill(secguard::kOffKeyPath, secguard::kKeyPathBytes, u'K');
  m = Handle(r);
  EXPECT_EQ(m["dstPath"], std::string(secguard::kKeyPathBytes / 2, 'K'));

  EventRecordBuilder p = Actor(10);
  p.TargetPid(9999).TargetName("0123456789abcdefXYZ");  // 16 bytes, no NUL
  m = Handle(p);
  EXPECT_EQ(m["dstPath"], "0123456789abcdef");
}

TEST_F(DriverEventHandlerTest, TextsAreSentAsUtf8) {
  Json::Value m = Handle(Actor(7).File(u"\\??\\C:\\Caf\u00e9\\\u20ac"));
  EXPECT_EQ(m["dstPath"], "C:/Caf\xc3\xa9/\xe2\x82\xac");
}

// The handler keeps the texts its members refer to: the time text is made again once the second
// changes, and a text holding a NUL (a command line may) is sent whole, not cut at the NUL.
TEST_F(DriverEventHandlerTest, KeptTextsFollowTheClockAndKeepTheirNul) {
  const struct {
    uint64_t advanceMs;
    const char* curTime;
  } steps[] = {{0, "2026-12-01 08:00:00"}, {999, "2026-12-01 08:00:00"}, {1, "2026-12-01 08:00:01"},
               {3600 * 1000, "2026-12-01 09:00:01"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.curTime);
    qvt::CClock::Advance(step.advanceMs);
    EXPECT_EQ(Handle(Actor(7).File(u"\\??\\C:\\x"))["curTime"], step.curTime);
  }

  simwin::Process withNul;
  withNul.pid = 5000;
  withNul.path = "C:/N/n.exe";
  withNul.cmdline = std::string("C:\\N\\n.exe \0-x", 14);
  simwin::AddProcess(withNul);
  Json::Value m = Handle(Actor(7).Pid(5000).File(u"\\??\\C:\\x"));
  EXPECT_EQ(m["srcCmd"].asString(), std::string("C:/N/n.exe \0-x", 14));
  m = Handle(Actor(7).File(u"\\??\\C:\\x"));  // and the member refers to its text again
  EXPECT_EQ(m["srcCmd"], "C:/Tools/x.exe -a /?" "?/C:/y");
}

// The handler keeps its message from one event to the next. Whatever came before, an event must
// read exactly as it does from a handler that has seen nothing: no member, text or number of
// an earlier event (of another kind, with longer texts, with a process id that had paths) may
// stay behind, and none may go missing.
TEST_F(DriverEventHandlerTest, AnEventReadsTheSameWhateverCameBefore) {
  std::mt19937 random(14);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  // Units that stay ASCII, turn into two or three UTF-8 bytes, have no Windows-1252 byte ("?")
  // or are a lone surrogate.
  const char16_t units[] = {u'a', u'Z', u'\\', u'/', u'.', u' ', u'?', 0x00e9, 0x20ac, 0x4e2d, 0xd800};
  const std::u16string heads[] = {u"", u"\\Device\\HarddiskVolume3", u"\\Device\\HarddiskVolume4\\",
                                  u"\\??\\C:\\", u"\\REGISTRY\\MACHINE\\"};
  auto text = [&](size_t most) {
    std::u16string t = heads[pick(5)];
    const size_t length = pick(4) == 0 ? most : pick(40);
    while (t.size() < length) t.push_back(units[pick(sizeof(units) / sizeof(units[0]))]);
    return t.substr(0, most);
  };
  const int32_t types[] = {3, 6, 7, 8, 10, 13, 14, 15, 0, 9, 99};
  const int64_t pids[] = {4321, 1200, 700, 0, -3, 9999};
  const size_t units16 = secguard::kPathBytes / 2;

  // The sent text (empty when nothing was sent) and the answer.
  auto send = [](CDriverEventHandler& handler, const std::vector<uint8_t>& bytes) {
    hostref::ClearSentMessages();
    const bool ok = handler.HandleEvent(bytes.data());
    const auto sent = hostref::SentMessagesOf("T_MSG_KYRSECGUARD_EVENT");
    return std::make_pair(ok, sent.empty() ? std::string() : sent.back().content);
  };
  for (int i = 0; i < 400; ++i) {
    EventRecordBuilder b;
    b.Type(types[pick(11)]).Pid(pids[pick(6)]).ParentPid(pids[pick(6)]);
    b.Path(text(units16)).ParentPath(text(units16));
    switch (pick(4)) {
      case 0: b.File(text(units16)).File2(text(units16)); break;
      case 1: b.File(text(units16)).Flags(static_cast<uint32_t>(random())); break;
      case 2:
        b.TargetPid(pids[pick(6)]).TargetName(pick(2) ? "lsass.exe" : "0123456789abcdefXYZ")
            .DesiredAccess(static_cast<uint32_t>(random()));
        break;
      default: b.RegOp(static_cast<uint32_t>(pick(6))).KeyPath(text(secguard::kKeyPathBytes / 2)); break;
    }
    if (pick(8) == 0) b.Fill(secguard::kOffArea, secguard::kPathBytes, units[pick(11)]);
    const std::vector<uint8_t> bytes = b.Exact();
    CDriverEventHandler fresh;
    const auto expected = send(fresh, bytes);
    const auto kept = send(m_handler, bytes);
    ASSERT_EQ(expected.first, kept.first) << "event " << i;
    ASSERT_EQ(expected.second, kept.second) << "event " << i;
  }
}

// Short texts are converted on the stack, longer ones through the host's conversion: at every
// length, and for every byte of the local code page, the result is the host conversion's.
TEST_F(DriverEventHandlerTest, NormalizedTextIsTheHostConversionAtEveryLength) {
  std::mt19937 random(1024);
  auto reference = [](const std::string& text) {
    std::string utf8 = qvt::CStringUtil::s2s_utf8(text);
    if (utf8.compare(0, 4, "\\??\\") == 0) utf8.erase(0, 4);
    for (char& c : utf8) c = c == '\\' ? '/' : c;
    return utf8;
  };
  for (size_t length : {0, 1, 4, 5, 1020, 1023, 1024, 1025, 1029, 3000}) {
    for (int round = 0; round < 4; ++round) {
      std::string text(length, '\0');
      for (char& c : text) c = static_cast<char>(1 + random() % 255);
      if (round % 2 == 0 && length >= 4) text.replace(0, 4, "\\??\\");
      SCOPED_TRACE(testing::Message() << length << " bytes, round " << round);
      EXPECT_EQ(reference(text), CDriverEventHandler::Normalize(text));
    }
  }
}

class NoTransmitEventTest : public DriverEventHandlerTest {
  void ConfigureHost(hostref::HostSetup& setup) override {
    setup.hasMsgTransmit = false;
    setup.hasConfig = false;
  }
};

TEST_F(NoTransmitEventTest, WithoutTheServiceNothingIsSentButTheEventCounts) {
  std::vector<uint8_t> bytes = Actor(7).File(u"\\??\\C:\\x").Exact();
  EXPECT_TRUE(m_handler.HandleEvent(bytes.data()));
  EXPECT_TRUE(hostref::HasLog("driver event : ", 5));
  EXPECT_TRUE(hostref::HasLog("\"app_version\" : \"\"", 5));
}

}  // namespace
