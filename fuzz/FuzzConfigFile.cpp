// The module's configuration file "/conf/self_guard_config", read as the worker reads it.
#include "fuzz/FuzzMachine.h"
#include "host/ToolUtil.h"
#include "runtime/SelfGuardConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::WriteMachineFile(std::string(sgfuzz::kAppDir) + "/conf/self_guard_config",
                           sgfuzz::AsString(data, size));
  CSelfGuardConfig config;
  config.Load(qvt::CToolUtil::GetApplicationDirPath() + "/conf/self_guard_config");
  config.GetWorkMode();
  config.IsSupportDesktopWindows();
  config.GetDriverVersion();
  return 0;
}
