// Devices. The machine has none yet: a device kind derives a HandleObject, and is looked up
// and opened here by its name.
#include "platform/simwin/Devices.h"

namespace simwin::detail {

uintptr_t OpenDevice(Machine& m, const std::string& path, DWORD access, DWORD share, DWORD* error) {
  (void)m;
  (void)path;
  (void)access;
  (void)share;
  *error = ERROR_FILE_NOT_FOUND;
  return 0;
}

}  // namespace simwin::detail
