#include "runtime/SelfGuardConfig.h"

#include <SimpleIni.h>

#include "host/FileUtil.h"
#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "SelfGuardConfig.cpp";

const int kDefaultWorkMode = 1;
const int kDefaultSupportDesktopWindows = 1;
const char kDefaultDriverVersion[] = "00_13";
// The file is a few lines; anything far larger is not this file.
const uint64_t kConfigFileLimit = 1024 * 1024;
}  // namespace

CSelfGuardConfig::CSelfGuardConfig()
    : m_nWorkMode(kDefaultWorkMode),
      m_nSupportDesktopWindows(kDefaultSupportDesktopWindows),
      m_strDriverVersion(kDefaultDriverVersion) {}

bool CSelfGuardConfig::Load(const std::string& path) {
  if (path.empty() || !qvt::CFileUtil::IsFile(path)) {
    return false;
  }
  // Read through the host's file utility (the path is a Windows path) and parse the text, as
  // LoadFile would parse the file.
  std::string content;
  CSimpleIniA ini(true, false, false);
  if (!qvt::CFileUtil::ReadFullFile(path, content, kConfigFileLimit) ||
      ini.LoadData(content.data(), content.size()) < 0) {
    SG_LOG(2, "read config self_guard_config fail");
    return false;
  }
  m_strDriverVersion = ini.GetValue("", "driver_version", kDefaultDriverVersion);
  m_nWorkMode = static_cast<int>(ini.GetLongValue("", "work_mode", kDefaultWorkMode));
  m_nSupportDesktopWindows = static_cast<int>(
      ini.GetLongValue("", "support_desktop_windows", kDefaultSupportDesktopWindows));
  return true;
}
