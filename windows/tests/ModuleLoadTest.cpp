// The module and the host as the agent's service process sees them on Windows: the program
// imports orvelSelfGuard.dll and the host DLLs, so Windows (here Wine) resolves every import at
// load, and the singletons are the ones the DLLs own.
#include <gtest/gtest.h>

#include <string>

#include "host/Config.h"
#include "host/OrvelPathInfo.h"
#include "module/ModuleSelfGuard.h"

namespace {

TEST(ModuleLoadTest, TheModuleObjectIsOneCountedInstanceOwnedByTheDll) {
  ASSERT_EQ(nullptr, CSingleton<CModuleSelfGuard>::GetInstance());
  CModuleSelfGuard* module = CSingleton<CModuleSelfGuard>::NewInstance();
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(module, CSingleton<CModuleSelfGuard>::NewInstance()) << "a second reference, same object";
  EXPECT_EQ(module, CSingleton<CModuleSelfGuard>::GetInstance());
  EXPECT_FALSE(module->IsWork()) << "nothing runs before StartWork";

  CSingleton<CModuleSelfGuard>::RemoveInstance();
  EXPECT_EQ(module, CSingleton<CModuleSelfGuard>::GetInstance()) << "one reference is left";
  CSingleton<CModuleSelfGuard>::RemoveInstance();
  EXPECT_EQ(nullptr, CSingleton<CModuleSelfGuard>::GetInstance());
}

// A host singleton created here is the one its DLL answers with: the instance pointer is the
// DLL's exported one, not a copy of this program's.
TEST(ModuleLoadTest, HostSingletonsLiveInTheirDlls) {
  CConfig* config = CSingleton<CConfig>::NewInstance();
  ASSERT_NE(nullptr, config);
  EXPECT_EQ(config, CSingleton<CConfig>::GetInstance());
  std::string version;
  EXPECT_TRUE(config->GetClientVersion(version));
  EXPECT_EQ("3.0.0.1000", version) << "the reference host's default set-up";
  CSingleton<CConfig>::RemoveInstance();
  EXPECT_EQ(nullptr, CSingleton<CConfig>::GetInstance());

  qvt::COrvelPathInfo* paths = CSingleton<qvt::COrvelPathInfo>::NewInstance();
  ASSERT_NE(nullptr, paths);
  EXPECT_EQ("C:/Program Files/Orvel", paths->GetOrvelRootPath());
  CSingleton<qvt::COrvelPathInfo>::RemoveInstance();
}

}  // namespace
