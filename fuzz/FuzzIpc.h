// One IPC message of the given type through the module's IPC client, as the bus's thread hands
// it over. With `outagesBefore`, the client has seen that many outages on a protecting machine
// already, so that a network notice that counts can be the one that switches protection off.
// The driver runs, so that what a message asks of it (protection, service protection) is done;
// without earlier outages the message comes once while the driver protects and once while
// protection is off.
#pragma once

#include "fuzz/FuzzMachine.h"
#include "runtime/SelfGuardIpc.h"

namespace sgfuzz {

inline void DeliverIpc(const char* type, const uint8_t* data, size_t size, int outagesBefore = 0) {
  FreshMachine();
  LoadDriver();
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
  if (outagesBefore > 0) {
    ipc.OnIpcMessage(msg);
  } else {
    for (int state : {SELF_GUARD_STATE_NORMAL, SELF_GUARD_STATE_DISABLED}) {
      SetSelfGuardState(state);
      ipc.OnIpcMessage(msg);
    }
  }
  ipc.UnInit();
}

}  // namespace sgfuzz
