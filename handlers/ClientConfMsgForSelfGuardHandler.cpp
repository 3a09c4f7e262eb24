#include "handlers/ClientConfMsgForSelfGuardHandler.h"

#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "ClientConfMsgForSelfGuardHandler.cpp";
}  // namespace

// The handling of this message is not built yet; it is only noted.
void CClientConfMsgForSelfGuardHandler::OnProtocolMessage(const std::string&) {
  SG_LOG(4, "T_MSG_PUSH_CLIENT_CONF is not handled in this build");
}
