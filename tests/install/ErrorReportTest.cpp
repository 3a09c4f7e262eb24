// Error reports to the server and the driver's own error values in the registry.
#include "install/ErrorReport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "SelfGuardUtil/CheckDriverError.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kLogKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\services\\KyrSecGuardlog";

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, root)) << text;
  return root;
}

class ErrorReportTest : public ModuleFixture {
 protected:
  std::vector<Json::Value> Reports() {
    std::vector<Json::Value> out;
    for (const auto& m : hostref::SentMessagesOf("T_MSG_KYRSECGUARD_APPERROR")) {
      EXPECT_EQ(m.traceId, "");
      EXPECT_EQ(m.nPriority, 2);
      EXPECT_EQ(m.nFlags, 0);
      Json::Value v = ParseJson(m.content);
      EXPECT_EQ(m.content, v.toStyledString());
      out.push_back(v);
    }
    return out;
  }
};

TEST_F(ErrorReportTest, LaunchFailureIsAnApplicationErrorAndExceptionInformation) {
  ReportLaunchFailure("kyrsecguard", 2);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["info"], "launch kyrsecguard error code is 2");
  EXPECT_EQ(reports[0]["level"], "error");
  EXPECT_EQ(reports[0]["subType"], "KyrSecGuardAppError");
  EXPECT_EQ(reports[0].size(), 3u);
  EXPECT_EQ(hostref::ExceptionInfo()["self_guard_error"], 2u);
  EXPECT_TRUE(hostref::HasLog("launch kyrsecguard error code is 2", 3));
}

// Texts are in the local code page (Windows-1252 here); the report carries them as UTF-8,
// while the log keeps the text as it was given.
TEST_F(ErrorReportTest, LocalCodePageTextIsReportedAsUtf8) {
  ReportAppError("launch \xE9" "chec");
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["info"].asString(), "launch \xC3\xA9" "chec");
  EXPECT_TRUE(hostref::HasLog("launch \xE9" "chec", 3));
}

TEST_F(ErrorReportTest, NoDriverLogKeyMeansOneInformationLineAndNoReport) {
  CheckDriverEntryError();
  CheckDriverMemoryLeak();
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(hostref::HasLog("RegOpenKeyEx return code : 2", 4));
}

TEST_F(ErrorReportTest, ZeroIsDeletedWithoutAReport) {
  simwin::RegSetDword(kLogKey, "driver_entry_error", 0);
  CheckDriverEntryError();
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(simwin::RegGet(kLogKey, "driver_entry_error").has_value());
}

TEST_F(ErrorReportTest, ValuesAreReportedOnceAndDeleted) {
  struct Case {
    const char* value;
    void (*check)();
    const char* info;
  } cases[] = {
      {"driver_memory_leak_cout", &CheckDriverMemoryLeak, "driver memory leak count:3"},
      {"driver_entry_error", &CheckDriverEntryError, "driver entry error:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    hostref::ClearSentMessages();
    simwin::RegSetDword(kLogKey, c.value, 3);
    c.check();
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["info"], c.info);
    EXPECT_EQ(reports[0]["subType"], "KyrSecGuardDriverError");
    EXPECT_FALSE(simwin::RegGet(kLogKey, c.value).has_value());
    c.check();  // gone: nothing more to report
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(hostref::HasLog("RegQueryValueExA return code : 2", 4));
  }
}

TEST_F(ErrorReportTest, AValueThatCannotBeDeletedIsStillReported) {
  simwin::RegSetDword(kLogKey, "driver_entry_error", 87);
  simwin::AddFault({"RegDeleteValueA", {}, ERROR_ACCESS_DENIED, 1});
  CheckDriverEntryError();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(hostref::HasLog("delete value for driver_entry_error fail", 3));
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

class NoTransmitReportTest : public ErrorReportTest {
  void ConfigureHost(hostref::HostSetup& setup) override { setup.hasMsgTransmit = false; }
};

TEST_F(NoTransmitReportTest, OnlyTheLogLineRemains) {
  ReportAppError("get driver event fail, last error code is 31");
  EXPECT_TRUE(hostref::SentMessages().empty());
  EXPECT_TRUE(hostref::HasLog("get driver event fail, last error code is 31", 3));
}

}  // namespace
