// Shared helpers of installation, removal, the worker, the main thread and the module entry:
// where the driver and its files live, who owns it, the service-protection switch, conflicts.
#pragma once

#include <string>

extern const char kSelfGuardServiceName[];  // "KyrSecGuard"
extern const char kSelfGuardVersion[];      // "00_10"

// Root path + "/KyrSecGuard".
std::string GetSelfGuardDir();
// The owner file, or "" when the self-guard folder is not a directory.
std::string GetDriverOwnerFilePath();
// The program recorded as the driver's owner; "" when the folder is missing or the file empty;
// the default owner program when the file cannot be read.
std::string GetDriverOwner();
// Records this host program as the owner unless it is already.
bool WriteDriverOwner();
bool RemoveDriverOwnerFile();
// The driver file for the running Windows version, with "\" separators.
std::string GetDriverFilePath();
// The self-guard version is "00_10" in the configuration store when the driver service runs.
void RefreshSelfGuardVersion();

// The client's "/sp" file holds exactly "1".
bool IsSpFlagFileSet();
bool IsServiceProtectDisabled();
// Switches the driver's service protection off, once per process (for an updater).
bool DisableServiceProtect();

// The lower-cased file name of a running conflicting remote-control program, or "".
std::string FindBlackProcess();
// The name of a running conflicting driver, or "".
std::string FindConflictDriver();
