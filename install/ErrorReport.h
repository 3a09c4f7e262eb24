// Error reports to the server ("T_MSG_KYRSECGUARD_APPERROR").
#pragma once

#include <string>

// An application error of the module ("KyrSecGuardAppError").
void ReportAppError(const std::string& text);
// An error the driver left behind ("KyrSecGuardDriverError").
void ReportDriverError(const std::string& text);
// "launch <name> error code is <code>", then exception information "self_guard_error".
void ReportLaunchFailure(const std::string& pluginName, int code);
