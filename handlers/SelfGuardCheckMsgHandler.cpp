#include "handlers/SelfGuardCheckMsgHandler.h"

#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "SelfGuardCheckMsgHandler.cpp";
}  // namespace

// The handling of this message is not built yet; it is only noted.
void CSelfGuardCheckMsgHandler::OnProtocolMessage(const std::string&) {
  SG_LOG(4, "T_MSG_CHECK is not handled in this build");
}
