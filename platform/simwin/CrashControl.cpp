// Crash-dump settings (plain registry values) and what a bug check leaves behind.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/simwin/Environment.h"
#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimFileTimes.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"

namespace simwin {

const char kCrashControlKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl";

namespace {

void SetExpandSz(const std::string& name, const std::string& text) {
  RegValue value;
  value.type = REG_EXPAND_SZ;
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  RegSet(kCrashControlKey, name, value);
}

std::optional<std::string> Text(const std::string& name) {
  std::optional<RegValue> value = RegGet(kCrashControlKey, name);
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
  std::string text(value->data.begin(), value->data.end());
  return text.substr(0, text.find('\0'));
}

// A dump file's content only has to look like one: the signature a reader checks first.
bool WriteDump(const std::string& windowsPath, const char* signature, uint32_t crashTime) {
  const std::string host = HostPath(windowsPath);
  if (host.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << signature << std::string(4096 - std::string(signature).size(), '\0');
    if (!out) return false;
  }
  return SetFileLastWriteTime(windowsPath, crashTime);
}

}  // namespace

void SetCrashControl(const CrashControlSettings& settings) {
  if (settings.crashDumpEnabled) RegSetDword(kCrashControlKey, "CrashDumpEnabled", *settings.crashDumpEnabled);
  else RegDelete(kCrashControlKey, "CrashDumpEnabled");
  if (settings.dumpFile) SetExpandSz("DumpFile", *settings.dumpFile);
  else RegDelete(kCrashControlKey, "DumpFile");
  if (settings.minidumpDir) SetExpandSz("MinidumpDir", *settings.minidumpDir);
  else RegDelete(kCrashControlKey, "MinidumpDir");
}

CrashControlSettings CrashControl() {
  CrashControlSettings out;
  std::optional<RegValue> enabled = RegGet(kCrashControlKey, "CrashDumpEnabled");
  if (enabled && enabled->type == REG_DWORD && enabled->data.size() == 4) {
    out.crashDumpEnabled = static_cast<uint32_t>(enabled->data[0]) | static_cast<uint32_t>(enabled->data[1]) << 8 |
                           static_cast<uint32_t>(enabled->data[2]) << 16 |
                           static_cast<uint32_t>(enabled->data[3]) << 24;
  }
  out.dumpFile = Text("DumpFile");
  out.minidumpDir = Text("MinidumpDir");
  return out;
}

std::string RecordCrash(uint32_t crashTime) {
  for (uint32_t id : {41u, 1001u}) {
    EventLogEntry entry;
    entry.eventId = id;
    entry.timeGenerated = crashTime;
    AddEventLogRecord(entry);
  }
  const CrashControlSettings settings = CrashControl();
  const uint32_t kind = settings.crashDumpEnabled.value_or(0);
  if ((kind == 1 || kind == 2 || kind == 7) && settings.dumpFile) {
    const std::string path = detail::ExpandMachineEnvironment(*settings.dumpFile);
    return WriteDump(path, "PAGEDU64", crashTime) ? path : "";
  }
  if (kind == 3 && settings.minidumpDir) {
    std::string dir = detail::ExpandMachineEnvironment(*settings.minidumpDir);
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += "\\";
    const time_t t = static_cast<time_t>(crashTime);
    struct tm utc;
    gmtime_r(&t, &utc);
    // Windows names a minidump after the day of the crash and a running number.
    for (unsigned n = 1; n < 100000; ++n) {
      char name[32];
      std::snprintf(name, sizeof(name), "%02d%02d%02d-%05u-01.dmp", utc.tm_mon + 1, utc.tm_mday, utc.tm_year % 100, n);
      const std::string path = dir + name;
      struct stat st;
      const std::string host = HostPath(path);
      if (host.empty()) return "";
      if (::stat(host.c_str(), &st) == 0) continue;
      return WriteDump(path, "MDMP", crashTime) ? path : "";
    }
  }
  return "";
}

}  // namespace simwin
