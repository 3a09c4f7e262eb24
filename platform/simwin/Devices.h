// Devices: what CreateFileA opens for "\\\\.\\Name" paths.
#pragma once

#include <cstdint>
#include <string>

#include "platform/simwin/Machine.h"

namespace simwin::detail {

// Opens the device `path` names, with the machine locked. Returns the new handle value, or 0
// with *error set (ERROR_FILE_NOT_FOUND when there is no such device). `flags` are CreateFileA's.
uintptr_t OpenDevice(Machine& m, const std::string& path, DWORD access, DWORD share, DWORD flags, DWORD* error);

}  // namespace simwin::detail
