#include "reboot/LaunchPluginAfterRebootConfig.h"

#include <json/json.h>

#include <climits>
#include <exception>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/FileUtil.h"
#include "host/OrvelPathInfo.h"
#include "host/StringUtil.h"
#include "host/TimeUtil.h"
#include "module/JsonParse.h"
#include "module/ModuleLog.h"
#include "platform/win32.h"
#include "reboot/BookkeepingScramble.h"

namespace {

const char* const kSgLogFile = "LaunchPluginAfterRebootConfig.cpp";

const char kPluginListFile[] = "/plugin_launch_config";
const char kTotalCountFile[] = "/total_plugin_launch_count";
const char kLaunchSwitchFile[] = "/plugin_launch_switch";
const char kRuntimeDataFile[] = "/plugin_runtime.data";

const int64_t kDaySeconds = 86400;
const size_t kLongestPluginName = 64;

// Files of the client directory a plug-in's counter must never stand for.
const char* const kReservedNames[] = {"plugin_launch_config", "total_plugin_launch_count", "plugin_launch_switch",
                                      "plugin_runtime.data",  "shutdown",                  "sp",
                                      "cur_version"};
// Names Windows takes for devices, with any extension.
const char* const kDeviceNames[] = {"con", "prn", "aux", "nul"};

std::string ClientPath() {
  qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  return pPaths != nullptr ? pPaths->GetOrvelClientPath() : std::string();
}

std::string Lower(std::string s) {
  qvt::CStringUtil::stringToLower(s);
  return s;
}

// A path below the agent's root: relative, without a drive, a ".." or control characters.
bool IsSafeRelativePath(const std::string& strPath) {
  if (strPath.empty() || strPath[0] == '/' || strPath[0] == '\\' || strPath.find(':') != std::string::npos) {
    return false;
  }
  for (char c : strPath) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  std::string strParts = strPath;
  qvt::CStringUtil::stringReplace(strParts, "\\", "/");
  for (const std::string& strPart : qvt::CStringUtil::stringSplit(strParts, "/", true)) {
    if (strPart == "..") {
      return false;
    }
  }
  return true;
}

// Digits only, after an optional "+": a count that StringToInt would take were it smaller.
bool IsPositiveNumber(const std::string& s) {
  size_t i = !s.empty() && s[0] == '+' ? 1 : 0;
  if (i == s.size()) {
    return false;
  }
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

// Whether nothing is at the path: the directory entry is missing, not just unreadable.
bool IsAbsent(const std::string& strPath) {
  WIN32_FIND_DATAA data;
  HANDLE hFind = FindFirstFileA(strPath.c_str(), &data);
  if (hFind != INVALID_HANDLE_VALUE) {
    FindClose(hFind);
    return false;
  }
  const DWORD dwError = GetLastError();
  return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

// A counter file's content: the scrambled decimal text. Absent, empty or not a count reads as
// 0; a count beyond an int as the largest one, also when it is beyond 64 bits: reading a huge
// count as 0 would allow launches and let the next write reset the count. False (and the
// largest count) when the file is there but cannot be read: too large for its limit (a count
// grown huge, or a damaged file), held by another program, refused.
bool ReadCounter(const std::string& strPath, int& nCount) {
  nCount = 0;
  std::string strContent;
  if (!qvt::CFileUtil::ReadFullFile(strPath, strContent, CLaunchPluginAfterRebootConfig::kCounterLimit)) {
    if (IsAbsent(strPath)) {
      return true;
    }
    SG_LOG(3, "read fail for %s", strPath.c_str());
    nCount = INT_MAX;
    return false;
  }
  if (strContent.empty()) {
    return true;
  }
  const std::string strText = ScrambleBookkeeping(strContent);
  bool bOk = false;
  int64_t nValue = qvt::CStringUtil::StringToInt(strText, &bOk, 10);
  if (!bOk) {
    // StringToInt refuses a number it cannot hold; such a number is still a count.
    nCount = IsPositiveNumber(strText) ? INT_MAX : 0;
    return true;
  }
  if (nValue > 0) {
    nCount = nValue > INT_MAX ? INT_MAX : static_cast<int>(nValue);
  }
  return true;
}

int ReadCount(const std::string& strPath) {
  int nCount = 0;
  ReadCounter(strPath, nCount);
  return nCount;
}

bool WriteCounter(const std::string& strPath, int64_t nValue) {
  return qvt::CFileUtil::WriteNewFile(strPath, ScrambleBookkeeping(qvt::CStringUtil::IntToString(nValue, nullptr, 10)),
                                      false);
}

}  // namespace

bool CLaunchPluginAfterRebootConfig::GetFileSize(const std::string& strPath, uint64_t& nSize) {
  WIN32_FIND_DATAA data;
  HANDLE hFind = FindFirstFileA(strPath.c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) {
    return false;
  }
  FindClose(hFind);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  nSize = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool CLaunchPluginAfterRebootConfig::IsSafePluginName(const std::string& strPluginName) {
  if (strPluginName.empty() || strPluginName.size() > kLongestPluginName) {
    return false;
  }
  for (char c : strPluginName) {
    bool bAllowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!bAllowed) {
      return false;
    }
  }
  // No ".", "..", hidden or dot-ended names (Windows drops a trailing dot).
  if (strPluginName[0] == '.' || strPluginName[strPluginName.size() - 1] == '.') {
    return false;
  }
  std::string strLower = Lower(strPluginName);
  for (const char* pszReserved : kReservedNames) {
    if (strLower == pszReserved) {
      return false;
    }
  }
  std::string strBase = strLower.substr(0, strLower.find('.'));
  for (const char* pszDevice : kDeviceNames) {
    if (strBase == pszDevice) {
      return false;
    }
  }
  if (strBase.size() == 4 && (strBase.compare(0, 3, "com") == 0 || strBase.compare(0, 3, "lpt") == 0) &&
      strBase[3] >= '0' && strBase[3] <= '9') {
    return false;
  }
  return true;
}

std::string CLaunchPluginAfterRebootConfig::PluginCountPath(const std::string& strPluginName) {
  return ClientPath() + "/" + strPluginName;
}

std::vector<PluginLaunchEntry> CLaunchPluginAfterRebootConfig::ParsePluginList(const std::string& strJson) {
  std::vector<PluginLaunchEntry> entries;
  Json::Value root;
  if (!ParseJsonText(strJson, root) || !root.isObject()) {
    SG_LOG(3, "pase launch plugin config fail");
    return entries;
  }
  const Json::Value& plugins = root["plugins"];
  if (!plugins.isArray()) {
    return entries;
  }
  for (Json::ArrayIndex i = 0; i < plugins.size(); ++i) {
    const Json::Value& item = plugins[i];
    if (!item.isObject()) {
      continue;
    }
    const Json::Value& name = item["pluginName"];
    const Json::Value& path = item["path"];
    const Json::Value& count = item["count"];
    // An integer written as such; 3.0 or "3" is not one.
    bool bCountIsInt = (count.type() == Json::intValue || count.type() == Json::uintValue) && count.isInt();
    if (!name.isString() || !path.isString() || !bCountIsInt) {
      continue;
    }
    PluginLaunchEntry entry;
    entry.strPluginName = name.asString();
    entry.strPath = path.asString();
    entry.nCount = count.asInt();
    if (!IsSafePluginName(entry.strPluginName) || !IsSafeRelativePath(entry.strPath)) {
      continue;
    }
    entries.push_back(entry);
  }
  return entries;
}

std::vector<PluginLaunchEntry> CLaunchPluginAfterRebootConfig::ReadPluginList() {
  std::string strContent;
  if (!qvt::CFileUtil::ReadFullFile(ClientPath() + kPluginListFile, strContent, kPluginListLimit) ||
      strContent.empty()) {
    return std::vector<PluginLaunchEntry>();
  }
  return ParsePluginList(ScrambleBookkeeping(strContent));
}

int CLaunchPluginAfterRebootConfig::ReadPluginCount(const std::string& strPluginName) {
  if (!IsSafePluginName(strPluginName)) {
    return 0;
  }
  return ReadCount(PluginCountPath(strPluginName));
}

bool CLaunchPluginAfterRebootConfig::WritePluginCount(const std::string& strPluginName, int nCount) {
  if (!IsSafePluginName(strPluginName) || !WriteCounter(PluginCountPath(strPluginName), nCount)) {
    return false;
  }
  // The total is counted once per process, by the first launch written; a launch whose count
  // could not be added leaves it to the next one, so that no launch of the day goes uncounted.
  if (!SetTotalLaunchCountedFlag(true) && !AddTotalCount()) {
    SetTotalLaunchCountedFlag(false);
    SG_LOG(3, "write launch count for a day fail");
    return false;
  }
  return true;
}

int CLaunchPluginAfterRebootConfig::ReadTotalCount() { return ReadCount(ClientPath() + kTotalCountFile); }

bool CLaunchPluginAfterRebootConfig::AddTotalCount() {
  // A total that cannot be read is not written over: the day's count would be lost.
  const std::string strPath = ClientPath() + kTotalCountFile;
  int nTotal = 0;
  return ReadCounter(strPath, nTotal) && WriteCounter(strPath, static_cast<int64_t>(nTotal) + 1);
}

bool CLaunchPluginAfterRebootConfig::RollOverTotalCount() {
  std::string strPath = ClientPath() + kTotalCountFile;
  if (!qvt::CFileUtil::IsFile(strPath)) {
    return false;
  }
  int64_t tNow = qvt::CTimeUtil::GetCurrentDataTime().ToTime_t();
  int64_t tModified = qvt::CFileUtil::GetFileLastModifiedTime(strPath).ToTime_t();
  if (tNow - tModified <= kDaySeconds) {
    return false;
  }
  SG_LOG(4, "current time is %u, last modify time is %u", static_cast<unsigned>(tNow),
         static_cast<unsigned>(tModified));
  return qvt::CFileUtil::RemoveFile(strPath);
}

bool CLaunchPluginAfterRebootConfig::ClearTotalCount() {
  std::string strPath = ClientPath() + kTotalCountFile;
  if (!qvt::CFileUtil::IsFile(strPath)) {
    return true;
  }
  return qvt::CFileUtil::RemoveFile(strPath);
}

bool CLaunchPluginAfterRebootConfig::IsLaunchAllowed() {
  // A switch file that is there but cannot be read may well say "off".
  int nSwitch = 0;
  return ReadCounter(ClientPath() + kLaunchSwitchFile, nSwitch) && nSwitch != 1;
}

bool CLaunchPluginAfterRebootConfig::SetLaunchSwitch() {
  std::string strPath = ClientPath() + kLaunchSwitchFile;
  if (!WriteCounter(strPath, 1)) {
    SG_LOG(3, "write fail for %s", strPath.c_str());
    return false;
  }
  return true;
}

bool CLaunchPluginAfterRebootConfig::ClearLaunchSwitch() {
  std::string strPath = ClientPath() + kLaunchSwitchFile;
  if (qvt::CFileUtil::IsFile(strPath) && !qvt::CFileUtil::RemoveFile(strPath)) {
    SG_LOG(3, "remove fail for %s", strPath.c_str());
    return false;
  }
  return true;
}

void CLaunchPluginAfterRebootConfig::StorePluginList(const std::string& strJson) {
  std::vector<PluginLaunchEntry> entries = ParsePluginList(strJson);
  if (entries.empty()) {
    return;
  }
  // A list too large to be read back would leave the launcher without one while the counts
  // are gone: it is not stored at all.
  if (strJson.size() > kPluginListLimit ||
      !qvt::CFileUtil::WriteNewFile(ClientPath() + kPluginListFile, ScrambleBookkeeping(strJson), false)) {
    SG_LOG(3, "write plugin launch config fail");
    return;
  }
  for (const PluginLaunchEntry& entry : entries) {
    std::string strPath = PluginCountPath(entry.strPluginName);
    if (qvt::CFileUtil::IsFile(strPath) && !qvt::CFileUtil::RemoveFile(strPath)) {
      SG_LOG(3, "remove fail for %s", strPath.c_str());
    }
  }
}

std::map<std::string, PluginRuntimeInfo> CLaunchPluginAfterRebootConfig::ReadPluginRuntimeData() {
  std::map<std::string, PluginRuntimeInfo> data;
  std::string strContent;
  Json::Value root;
  if (!qvt::CFileUtil::ReadFullFile(ClientPath() + kRuntimeDataFile, strContent, kRuntimeDataLimit) ||
      !ParseJsonText(strContent, root) || !root.isObject()) {
    return data;
  }
  for (const std::string& strName : root.getMemberNames()) {
    const Json::Value& item = root[strName];
    if (!item.isObject()) {
      continue;
    }
    const Json::Value& version = item["version"];
    const Json::Value& runtime = item["runtime"];
    bool bRunTimeIsCount = (runtime.type() == Json::intValue || runtime.type() == Json::uintValue) &&
                           runtime.isUInt64();
    if (!version.isString() || !bRunTimeIsCount) {
      continue;
    }
    PluginRuntimeInfo info;
    info.strVersion = version.asString();
    uint64_t nRunTime = runtime.asUInt64();
    info.nRunTime = nRunTime > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(nRunTime);
    data[strName] = info;
  }
  return data;
}
