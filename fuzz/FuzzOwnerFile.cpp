// The driver's owner file in the self-guard folder: read, then rewritten when it names another
// program, then removed, as installation and removal do.
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "fuzz/FuzzMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::WriteMachineFile(GetSelfGuardDir() + "/driver_owner.txt", sgfuzz::AsString(data, size));
  GetDriverOwner();
  WriteDriverOwner();
  RemoveDriverOwnerFile();
  return 0;
}
