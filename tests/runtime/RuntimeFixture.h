// The worker and the main thread on a fresh machine, with a way to bring the driver in.
#pragma once

#include <string>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "platform/simwin/SimServices.h"
#include "runtime/SelfGuardMain.h"
#include "runtime/SelfGuardWorker.h"
#include "tests/support/ModuleFixture.h"

class RuntimeFixture : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    WriteMachineFile("C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys", "driver-v1");
    WriteMachineFile("C:/ProgramData/Orvel/placeholder", "");
    m_pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
    m_pMain = CSingleton<CSelfGuardMain>::NewInstance();
  }
  void TearDown() override {
    m_pMain->Stop();
    CSingleton<CSelfGuardWorker>::RemoveInstance();
    ModuleFixture::TearDown();
  }

  // Starts the thread and lets it through its start-up: configuration received, no earlier
  // installation, so the loop runs with the self-guard state 1.
  void StartThroughStartUp() {
    ASSERT_TRUE(m_pMain->Start());
    Settle();  // in the configuration wait
    SetConfigReceivedFlag(true);
    qvt::CClock::Advance(1000);
    Settle();
    ASSERT_TRUE(hostref::HasLog("uninstall old KyrSecGuard success", 4));
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OLD_STOPPED);
  }

  // An install command run by the loop: afterwards the driver protects (state 0).
  void InstallThroughTheLoop() {
    SelfGuardTask task;
    task.strTaskId = "install-task";
    task.strCmdIdx = "1";
    task.strCmdType = "install";
    m_pWorker->AddTask(task);
    // The next turn runs it; the installation itself takes a little clock time.
    for (int i = 0; i < 100 && hostref::SentMessagesOf("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD").empty(); ++i) {
      qvt::CClock::Advance(100);
    }
    Settle();
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
    ASSERT_TRUE(simwin::Driver().loaded);
    hostref::ClearSentMessages();
  }

  CSelfGuardWorker* m_pWorker = nullptr;
  CSelfGuardMain* m_pMain = nullptr;
};
