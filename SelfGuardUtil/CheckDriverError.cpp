#include "SelfGuardUtil/CheckDriverError.h"

#include <string>

#include "install/ErrorReport.h"
#include "module/ModuleLog.h"
#include "platform/win32.h"

namespace {

const char* const kSgLogFile = "SelfGuardUtil\\CheckDriverError.cpp";
const char kDriverLogKey[] = "SYSTEM\\CurrentControlSet\\services\\KyrSecGuardlog";

// Reads the 32-bit value and deletes it; false when the key cannot be opened.
bool ReadAndClear(const char* name, DWORD& value) {
  value = 0;
  HKEY key = NULL;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverLogKey, 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) {
    SG_LOG(4, "RegOpenKeyEx return code : %d", static_cast<int>(status));
    return false;
  }
  DWORD size = sizeof(value);
  status = RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<LPBYTE>(&value), &size);
  if (status != ERROR_SUCCESS) {
    SG_LOG(4, "RegQueryValueExA return code : %d", static_cast<int>(status));
    value = 0;
  } else if (RegDeleteValueA(key, name) != ERROR_SUCCESS) {
    SG_LOG(3, "delete value for %s fail", name);
  }
  RegCloseKey(key);
  return true;
}

void Check(const char* name, const char* text) {
  DWORD value = 0;
  if (ReadAndClear(name, value) && value != 0) {
    ReportDriverError(text + std::to_string(value));
  }
}

}  // namespace

void CheckDriverEntryError() { Check("driver_entry_error", "driver entry error:"); }

void CheckDriverMemoryLeak() { Check("driver_memory_leak_cout", "driver memory leak count:"); }
