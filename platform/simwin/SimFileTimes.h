// simwin control side of file times: the last write time FindFirstFileA and the host's
// GetFileLastModifiedTime report is the host file's modification time. Files the reference host
// writes take it from the host clock (virtual time in tests); these let a test or the simulator
// age a file without moving the clock. Module code never includes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace simwin {

// Sets the last write (and last access) time of the file or folder at a Windows path, in
// seconds since 1970. False when there is none.
bool SetFileLastWriteTime(const std::string& windowsPath, int64_t unixSeconds);
std::optional<int64_t> FileLastWriteTime(const std::string& windowsPath);

}  // namespace simwin
