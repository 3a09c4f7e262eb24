// One IPC message of the given type through the module's IPC client, as the bus's thread hands
// it over. With `outagesBefore`, the client has seen that many outages on a protecting machine
// already, so that a network notice that counts can be the one that switches protection off.
#pragma once

#include "fuzz/FuzzMachine.h"
#include "runtime/SelfGuardIpc.h"

namespace sgfuzz {

inline void DeliverIpc(const char* type, const uint8_t* data, size_t size, int outagesBefore = 0) {
  FreshMachine();
  WorkerScope worker;
  CSelfGuardIpc ipc;
  ipc.Init();
  IpcMsg msg;
  msg.strSrcClient = "orvel_test";
  if (outagesBefore > 0) {
    SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
    msg.strMsgType = "T_MSG_IPC_NETWORK_NOTIFY";
    msg.strContent = "{\"network_connect\":0}";
    for (int i = 0; i < outagesBefore; ++i) ipc.OnIpcMessage(msg);
  }
  msg.strMsgType = type;
  msg.strContent = AsString(data, size);
  ipc.OnIpcMessage(msg);
  ipc.UnInit();
}

}  // namespace sgfuzz
