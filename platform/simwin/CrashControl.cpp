// Crash-dump settings (plain registry values) and what the boot after an unclean shutdown
// finds: its System log records and the crash dump.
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

namespace {

std::string Hex64(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

struct tm Utc(uint32_t t) {
  const time_t when = static_cast<time_t>(t);
  struct tm utc;
  gmtime_r(&when, &utc);
  return utc;
}

// The dump a bug check leaves, as the boot after it writes it out; "" when the settings ask for
// none. `reportId` gets the id WER reports it under.
std::string WriteCrashDump(uint32_t bootTime, std::string* reportId) {
  const struct tm utc = Utc(bootTime);
  char day[40];
  std::snprintf(day, sizeof(day), "%02d%02d%02d", utc.tm_mon + 1, utc.tm_mday, utc.tm_year % 100);
  *reportId = std::string(day) + "-00001-01";
  const CrashControlSettings settings = CrashControl();
  const uint32_t kind = settings.crashDumpEnabled.value_or(0);
  if ((kind == 1 || kind == 2 || kind == 7) && settings.dumpFile) {
    const std::string path = detail::ExpandMachineEnvironment(*settings.dumpFile);
    return WriteDump(path, "PAGEDU64", bootTime) ? path : "";
  }
  if (kind == 3 && settings.minidumpDir) {
    std::string dir = detail::ExpandMachineEnvironment(*settings.minidumpDir);
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += "\\";
    // Windows names a minidump after the day and a running number.
    for (unsigned n = 1; n < 100000; ++n) {
      char name[64];
      std::snprintf(name, sizeof(name), "%s-%05u-01", day, n);
      const std::string path = dir + name + ".dmp";
      struct stat st;
      const std::string host = HostPath(path);
      if (host.empty()) return "";
      if (::stat(host.c_str(), &st) == 0) continue;
      *reportId = name;
      return WriteDump(path, "MDMP", bootTime) ? path : "";
    }
  }
  return "";
}

}  // namespace

std::string RecordBootAfterUncleanShutdown(const UncleanShutdown& shutdown) {
  const bool stop = shutdown.stopError;
  EventLogEntry power;
  power.eventId = 41;
  power.timeGenerated = shutdown.bootTime;
  power.eventCategory = 63;
  power.strings = {std::to_string(stop ? shutdown.bugCheckCode : 0u)};
  for (uint64_t p : shutdown.bugCheckParameters) power.strings.push_back(Hex64(stop ? p : 0));
  power.strings.push_back("false");  // SleepInProgress
  power.strings.push_back("0");      // PowerButtonTimestamp
  AddEventLogRecord(power);

  // en-US: "8:03:12 AM" and "12/1/2026".
  const struct tm down = Utc(shutdown.shutdownTime);
  char time[32], date[32];
  const int hour12 = down.tm_hour % 12 == 0 ? 12 : down.tm_hour % 12;
  std::snprintf(time, sizeof(time), "%d:%02d:%02d %s", hour12, down.tm_min, down.tm_sec, down.tm_hour < 12 ? "AM" : "PM");
  std::snprintf(date, sizeof(date), "%d/%d/%d", down.tm_mon + 1, down.tm_mday, down.tm_year + 1900);
  EventLogEntry unexpected;
  unexpected.eventId = 0x80001778;
  unexpected.source = "EventLog";
  unexpected.timeGenerated = shutdown.bootTime;
  unexpected.strings = {time, date};
  AddEventLogRecord(unexpected);

  if (!stop) return "";
  std::string reportId;
  const std::string dump = WriteCrashDump(shutdown.bootTime, &reportId);
  char code[12];
  std::snprintf(code, sizeof(code), "0x%08x", shutdown.bugCheckCode);
  std::string check = std::string(code) + " (";
  for (size_t i = 0; i < 4; ++i) {
    char p[24];
    std::snprintf(p, sizeof(p), "0x%016llx", static_cast<unsigned long long>(shutdown.bugCheckParameters[i]));
    check += (i ? ", " : "") + std::string(p);
  }
  check += ")";
  EventLogEntry bugCheck;
  bugCheck.eventId = 0x400003E9;
  bugCheck.source = "BugCheck";
  bugCheck.timeGenerated = shutdown.bootTime;
  bugCheck.strings = {check, dump, reportId};
  AddEventLogRecord(bugCheck);
  return dump;
}

}  // namespace simwin
