// "T_MSG_PUSH_CLIENT_CONF" from the server, through its handler: the mode it sets decides the
// launch switch file it writes or removes.
#include "fuzz/FuzzMachine.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  CClientConfMsgForSelfGuardHandler handler;
  handler.OnProtocolMessage(sgfuzz::AsString(data, size));
  return 0;
}
