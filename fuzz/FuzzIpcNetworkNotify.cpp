// "T_MSG_IPC_NETWORK_NOTIFY" from the local IPC bus, through the module's IPC client.
#include "fuzz/FuzzIpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::DeliverIpc("T_MSG_IPC_NETWORK_NOTIFY", data, size, 4);
  return 0;
}
