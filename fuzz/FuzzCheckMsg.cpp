// "T_MSG_CHECK" from the server, through its handler: the outer message, its Base64 parameter
// and the task it queues. The queued task is run too, with the worker as the main loop runs it,
// so that whatever the message leaves on the queue is a task the worker can carry out, on a
// machine whose driver runs and protects.
#include "fuzz/FuzzMachine.h"
#include "handlers/SelfGuardCheckMsgHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::LoadDriver();
  SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
  sgfuzz::WorkerScope worker;
  CSelfGuardCheckMsgHandler handler;
  handler.OnProtocolMessage(sgfuzz::AsString(data, size));
  worker.Get()->DoTasks();
  return 0;
}
