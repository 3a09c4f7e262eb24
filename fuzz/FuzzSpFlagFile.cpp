// The client's service-protection flag file "/sp".
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "fuzz/FuzzMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::WriteMachineFile(std::string(sgfuzz::kClientDir) + "/sp", sgfuzz::AsString(data, size));
  IsSpFlagFileSet();
  IsServiceProtectDisabled();
  return 0;
}
