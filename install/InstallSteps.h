// Steps of the driver installation that need no worker state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 7 for a driver refused for its signature (577), 6 for access denied (5), 8 otherwise.
int MapDriverInstallError(int windowsError);
// More than thresholdMb free on the agent's disk (true when that cannot be told).
bool HasEnoughDiskSpace(uint64_t thresholdMb);
// The driver file shipped with the host program for the running Windows version.
std::string GetDriverSourcePath();
// Whether the installed driver file differs from the shipped one. Returns 0 or an error code.
int CompareDriverBinary(bool& needUpdate, std::string& errText);
// Copies the shipped driver over an outdated installed one and records the owner.
int PrepareDriverBinary(std::string& errText);
// The registry keys the driver protects, in the order they are sent.
const char* const* ProtectedRegistryKeys(size_t& count);
