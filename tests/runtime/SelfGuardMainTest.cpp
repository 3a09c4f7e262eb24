// The main thread on the virtual clock: start-up waits, the loop over tasks and driver
// events, event budgets, read failures, the exception-information callback, and stops that
// return at once from every wait.
#include "runtime/SelfGuardMain.h"

#include <gtest/gtest.h>

#include "platform/SecGuardDriverInterface.h"
#include "tests/runtime/RuntimeFixture.h"
#include "tests/support/DriverRecord.h"

namespace {

int CountLog(const std::string& part) {
  int n = 0;
  for (const auto& line : hostref::LogLines())
    if (line.text.find(part) != std::string::npos) ++n;
  return n;
}

int CountInfoCalls(const std::string& name) {
  int n = 0;
  for (const auto& call : hostref::ExceptionInfoCalls())
    if (call.first == name) ++n;
  return n;
}

size_t Sent(const char* type) { return hostref::SentMessagesOf(type).size(); }

SelfGuardTask Task(const std::string& id, const std::string& type) {
  SelfGuardTask t;
  t.strTaskId = "task-" + id;
  t.strCmdIdx = id;
  t.strCmdType = type;
  return t;
}

class SelfGuardMainTest : public RuntimeFixture {};

TEST_F(SelfGuardMainTest, WaitsForTheConfigurationAndWhileBitZeroHoldsItBack) {
  ASSERT_TRUE(m_pMain->Start());
  Settle();
  qvt::CClock::Advance(3600 * 1000);
  EXPECT_FALSE(hostref::HasLog("end to wait self guard config"));

  SetSelfGuardMode(3);  // bit 0 set
  SetConfigReceivedFlag(true);
  qvt::CClock::Advance(3600 * 1000);
  EXPECT_FALSE(hostref::HasLog("end to wait self guard config"));

  SetSelfGuardMode(2);
  qvt::CClock::Advance(60 * 1000);
  Settle();
  EXPECT_TRUE(hostref::HasLog("end to wait self guard config", 4));
  EXPECT_TRUE(hostref::HasLog("uninstall old KyrSecGuard success", 4));
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OLD_STOPPED);
  EXPECT_TRUE(GetOldSelfGuardRemovedFlag());
}

TEST_F(SelfGuardMainTest, ModeOneHoldsTasksButEventsAreStillPulled) {
  StartThroughStartUp();
  InstallThroughTheLoop();
  SetSelfGuardMode(1);
  m_pWorker->AddTask(Task("5", "enable"));
  simwin::Process actor;
  actor.pid = 4321;
  actor.path = "C:/Tools/x.exe";
  simwin::AddProcess(actor);
  ASSERT_TRUE(simwin::QueueDriverEvent(MakeDriverRecord(secguard::EVENT_UNLINK, 4321)));
  qvt::CClock::Advance(10 * 1000);
  EXPECT_EQ(Sent("T_MSG_KYRSECGUARD_EVENT"), 1u);
  EXPECT_EQ(Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD"), 0u);

  SetSelfGuardMode(3);  // bit 0 and bit 1: not exactly 1, so tasks run
  qvt::CClock::Advance(2000);
  Settle();
  EXPECT_EQ(Sent("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD"), 1u);
}

TEST_F(SelfGuardMainTest, OneEventPerTurnOneSecondAfterAnEventTwoSecondsOtherwise) {
  StartThroughStartUp();
  InstallThroughTheLoop();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(simwin::QueueDriverEvent(MakeDriverRecord(secguard::EVENT_UNLINK, 0)));
  }
  qvt::CClock::Advance(10 * 1000);
  Settle();
  auto events = hostref::SentMessagesOf("T_MSG_KYRSECGUARD_EVENT");
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].wallMs - events[i - 1].wallMs, 1000);
  // Nothing queued any more: a turn every two seconds.
  uint64_t index = m_pMain->GetLoopIndex();
  qvt::CClock::Advance(20 * 1000);
  EXPECT_EQ(m_pMain->GetLoopIndex() - index, 10u);
}

TEST_F(SelfGuardMainTest, BudgetsLimitTypesFourTenAndFourteenButNotOthers) {
  StartThroughStartUp();
  InstallThroughTheLoop();
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(simwin::QueueDriverEvent(MakeDriverRecord(secguard::EVENT_OPEN_PROCESS, 4321, 700, "lsass.exe")));
  }
  for (int i = 0; i < 35; ++i) {
    ASSERT_TRUE(simwin::QueueDriverEvent(MakeDriverRecord(5, 4321)));
  }
  qvt::CClock::Advance(70 * 1000);
  Settle();
  EXPECT_EQ(Sent("T_MSG_KYRSECGUARD_EVENT"), 30u);
  // Type 5 is never held back; the handler does not know it and says so each time.
  EXPECT_EQ(CountLog("unknown driver event type 5"), 35);
  EXPECT_EQ(CountInfoCalls("handle_driver_event_error"), 35);
  EXPECT_EQ(hostref::ExceptionInfo()["handle_driver_event_error"], 5u);
}

TEST_F(SelfGuardMainTest, CsrssOpeningThreadsIsLoggedNeitherReportedNorCounted) {
  StartThroughStartUp();
  InstallThroughTheLoop();
  ASSERT_TRUE(simwin::QueueDriverEvent(MakeDriverRecord(secguard::EVENT_OPEN_THREAD, 600, 700, "lsass.exe")));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(simwin::QueueDriverEvent(MakeDriverRecord(secguard::EVENT_OPEN_THREAD, 4321, 700, "lsass.exe")));
  }
  qvt::CClock::Advance(40 * 1000);
  Settle();
  EXPECT_TRUE(hostref::HasLog("csrss.exe open thread 700 lsass.exe", 4));
  EXPECT_EQ(Sent("T_MSG_KYRSECGUARD_EVENT"), 30u);
}

TEST_F(SelfGuardMainTest, ReadFailuresAreReportedTenTimesThenOnlyRecorded) {
  StartThroughStartUp();
  InstallThroughTheLoop();
  simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_GET_EVENT)}}, 31, 11});
  qvt::CClock::Advance(30 * 1000);
  Settle();
  auto reports = hostref::SentMessagesOf("T_MSG_KYRSECGUARD_APPERROR");
  EXPECT_EQ(reports.size(), 10u);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].content.find("get driver event fail, last error code is 31"), std::string::npos);
  EXPECT_EQ(CountInfoCalls("get_driver_event_error"), 11);
  EXPECT_EQ(hostref::ExceptionInfo()["get_driver_event_error"], 31u);
}

TEST_F(SelfGuardMainTest, ExceptionInformationReportsStateThenHangsAndServiceProtection) {
  ASSERT_TRUE(m_pMain->Start());
  Settle();
  std::map<std::string, std::string> info = hostref::CollectMtInfo();
  EXPECT_EQ(info, (std::map<std::string, std::string>{{"self_guard_state", "2"}}));

  SetConfigReceivedFlag(true);
  qvt::CClock::Advance(1000);
  Settle();
  info = hostref::CollectMtInfo();  // the loop has started: no hang yet
  EXPECT_EQ(info.count("self_guard_thread_hang"), 0u);
  EXPECT_EQ(info["self_guard_state"], "1");
  // A second collection before the loop moved: the index stands still.
  info = hostref::CollectMtInfo();
  EXPECT_EQ(info["self_guard_thread_hang"], "1");
  EXPECT_TRUE(hostref::HasLog("self guard thread hang, index is " + std::to_string(m_pMain->GetLoopIndex()), 3));
  qvt::CClock::Advance(2000);
  info = hostref::CollectMtInfo();
  EXPECT_EQ(info.count("self_guard_thread_hang"), 0u);
  EXPECT_EQ(info.count("disable_sp"), 0u);

  WriteMachineFile("C:/Program Files/Orvel/client/sp", "1");
  info = hostref::CollectMtInfo();
  EXPECT_EQ(info["disable_sp"], "1");
  EXPECT_EQ(hostref::MtCallbackCount(), 1);
}

TEST_F(SelfGuardMainTest, TheSpFlagSwitchesServiceProtectionOffOnceWhileProtecting) {
  StartThroughStartUp();
  InstallThroughTheLoop();
  ASSERT_TRUE(simwin::Driver().serviceProtect);
  WriteMachineFile("C:/Program Files/Orvel/client/sp", "1");
  qvt::CClock::Advance(6000);
  Settle();
  EXPECT_FALSE(simwin::Driver().serviceProtect);
  EXPECT_EQ(CountLog("disable sp success"), 1);
  EXPECT_GE(CountInfoCalls("disable_sp"), 2);  // recorded on every turn
}

TEST_F(SelfGuardMainTest, ARemovalThatFailsIsRetriedEveryTwelveHours) {
  // Another holder of the lock file makes the removal of the earlier installation fail.
  simwin::AddFault({"CreateFileA", {{"path", "C:/ProgramData/Orvel/secguard.lock"}}, 32, 2});
  ASSERT_TRUE(m_pMain->Start());
  Settle();  // in the configuration wait
  SetConfigReceivedFlag(true);
  qvt::CClock::Advance(1000);
  Settle();
  EXPECT_TRUE(hostref::HasLog("uninstall old KyrSecGuard fail, error code is 3, error is lock fail, error is 32", 3));
  EXPECT_EQ(hostref::ExceptionInfo()["uninstall_old_self_guard_fail"], 3u);
  qvt::CClock::Advance(43200ull * 1000 - 1);
  EXPECT_FALSE(hostref::HasLog("uninstall old KyrSecGuard success"));
  EXPECT_EQ(CountLog("uninstall old KyrSecGuard fail"), 1);
  qvt::CClock::Advance(1);
  Settle();
  EXPECT_EQ(CountLog("uninstall old KyrSecGuard fail"), 2);
  qvt::CClock::Advance(43200ull * 1000);
  Settle();
  EXPECT_TRUE(hostref::HasLog("uninstall old KyrSecGuard success", 4));
}

TEST_F(SelfGuardMainTest, AForceUninstallRequestReplacesTheRemovalOfAnEarlierInstallation) {
  SetForceUninstallFlag(true);
  ASSERT_TRUE(m_pMain->Start());
  Settle();  // in the configuration wait
  SetConfigReceivedFlag(true);
  qvt::CClock::Advance(2000);
  Settle();
  EXPECT_TRUE(hostref::HasLog("begin to force uninstall self gaurd", 4));
  EXPECT_TRUE(hostref::HasLog("uninstall old KyrSecGuard success", 4));
  EXPECT_FALSE(hostref::HasLog("there is no KyrSecGuard") && hostref::HasLog("driver owner is not KyrSecGuard"));
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
}

// The start-up removal honours a force request until one forced attempt succeeds, and then
// never again in this process: a Stop and Start must not remove the driver a second time.
TEST_F(SelfGuardMainTest, AForcedStartUpRemovalIsRetriedUntilItSucceedsThenNotRepeated) {
  simwin::AddFault({"CreateFileA", {{"path", "C:/ProgramData/Orvel/secguard.lock"}}, 32, 1});
  SetForceUninstallFlag(true);
  ASSERT_TRUE(m_pMain->Start());
  Settle();
  SetConfigReceivedFlag(true);
  qvt::CClock::Advance(1000);
  Settle();
  EXPECT_TRUE(hostref::HasLog("uninstall old KyrSecGuard fail, error code is 3", 3));
  qvt::CClock::Advance(43200ull * 1000 + 1000);
  Settle();
  EXPECT_EQ(CountLog("begin to force uninstall self gaurd"), 2);
  EXPECT_EQ(CountLog("uninstall old KyrSecGuard success"), 1);
  EXPECT_FALSE(GetForceUninstallFlag());

  ASSERT_TRUE(m_pMain->Stop());
  ASSERT_TRUE(m_pMain->Start());
  qvt::CClock::Advance(2000);
  Settle();
  EXPECT_EQ(CountLog("uninstall old KyrSecGuard success"), 2);
  EXPECT_EQ(CountLog("begin to force uninstall self gaurd"), 2);
  EXPECT_TRUE(hostref::HasLog("there is no KyrSecGuard", 4));  // the removal of an earlier program
}

// Stop returns without any time passing, whichever wait the thread is in.
TEST_F(SelfGuardMainTest, StopReturnsAtOnceFromEveryWait) {
  struct Phase {
    const char* name;
    void (*arrange)(RuntimeFixture&);
  } phases[] = {
      {"configuration wait", [](RuntimeFixture&) {}},
      {"mode hold", [](RuntimeFixture&) {
         SetSelfGuardMode(1);
         SetConfigReceivedFlag(true);
       }},
      {"twelve-hour retry", [](RuntimeFixture&) {
         simwin::AddFault({"CreateFileA", {{"path", "C:/ProgramData/Orvel/secguard.lock"}}, 32, 1});
         SetConfigReceivedFlag(true);
       }},
      {"loop", [](RuntimeFixture&) { SetConfigReceivedFlag(true); }},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    SetSelfGuardMode(0);
    SetConfigReceivedFlag(false);
    ASSERT_TRUE(m_pMain->Start());
    Settle();
    p.arrange(*this);
    qvt::CClock::Advance(5000);
    Settle();
    uint64_t before = qvt::CClock::MonoMs();
    EXPECT_TRUE(m_pMain->Stop());
    EXPECT_EQ(qvt::CClock::MonoMs(), before);
    EXPECT_FALSE(m_pMain->IsThreadRunning());
  }
  EXPECT_EQ(CountLog("CSelfGuardMainThread exit"), 4);
}

TEST_F(SelfGuardMainTest, CsrssIsFoundByItsSystemPathWhenSeveralRun) {
  EXPECT_EQ(m_pMain->FindCsrssPid(), 600u);
  simwin::Process other;
  other.pid = 640;
  other.path = "C:/Temp/csrss.exe";
  simwin::AddProcess(other);
  EXPECT_EQ(m_pMain->FindCsrssPid(), 600u);
}

}  // namespace
