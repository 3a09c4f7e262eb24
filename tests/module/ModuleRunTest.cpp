// The started module on the virtual clock: StopWork returns at once whichever wait the main
// thread is in.
#include "module/ModuleSelfGuard.h"

#include <gtest/gtest.h>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "runtime/SelfGuardMain.h"
#include "tests/support/ModuleFixture.h"

namespace {

class ModuleRunTest : public ModuleFixture {};

TEST_F(ModuleRunTest, StopWorkReturnsAtOnceFromEveryWait) {
  struct Phase {
    const char* name;
    void (*arrange)();
    const char* reached;  // a log line that shows the thread got there
  } phases[] = {
      {"configuration wait", [] {}, "CSelfGuardMainThread::run Enter"},
      {"mode hold", [] {
         SetSelfGuardMode(1);
         SetConfigReceivedFlag(true);
       }, "CSelfGuardMainThread::run Enter"},
      {"twelve-hour retry", [] {
         simwin::AddFault({"CreateFileA", {{"path", "C:/ProgramData/Orvel/secguard.lock"}}, 32, 1});
         SetConfigReceivedFlag(true);
       }, "uninstall old KyrSecGuard fail"},
      {"loop", [] { SetConfigReceivedFlag(true); }, "uninstall old KyrSecGuard success"},
  };
  WriteMachineFile("C:/ProgramData/Orvel/placeholder", "");
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    hostref::ClearLog();
    SetSelfGuardMode(0);
    SetConfigReceivedFlag(false);
    CModuleSelfGuard* pModule = CSingleton<CModuleSelfGuard>::NewInstance();
    ASSERT_TRUE(pModule->StartWork());
    Settle();
    p.arrange();
    qvt::CClock::Advance(60 * 1000);
    Settle();
    EXPECT_TRUE(hostref::HasLog(p.reached));
    uint64_t before = qvt::CClock::MonoMs();
    EXPECT_TRUE(pModule->StopWork());
    EXPECT_EQ(qvt::CClock::MonoMs(), before);
    EXPECT_TRUE(hostref::HasLog("CSelfGuardMainThread exit", 4));
    CSingleton<CModuleSelfGuard>::RemoveInstance();
  }
}

}  // namespace
