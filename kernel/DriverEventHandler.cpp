#include "kernel/DriverEventHandler.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "host/Config.h"
#include "host/MsgTransmit.h"
#include "host/ProcessUtil.h"
#include "host/StringUtil.h"
#include "host/TimeUtil.h"
#include "module/ModuleLog.h"
#include "platform/SecGuardDriverInterface.h"
#include "platform/win32.h"

namespace {

const char* const kSgLogFile = "DriverEventHandler.cpp";

using secguard::kEventRecordSize;
// Member names and fixed texts are literals: the message refers to them instead of copying each
// into an allocation of its own.
using Json::StaticString;

// Device target ("\Device\HarddiskVolume3") -> drive name ("C:"), built once per process.
std::map<std::string, std::string>& DriveTable() {
  static std::map<std::string, std::string> table;
  static std::once_flag built;
  std::call_once(built, [] {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      char drive[3] = {letter, ':', 0};
      char target[MAX_PATH] = {};
      if (QueryDosDeviceA(drive, target, MAX_PATH) != 0) {
        target[MAX_PATH - 1] = 0;
        if (target[0] != 0) table[target] = drive;
      }
    }
  });
  return table;
}

template <class T>
T ReadValue(const unsigned char* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

// A UTF-16 field read within its own width, whether or not the driver ended it with a NUL, in
// the local code page as ws2s gives it: one conversion from the field's units into a buffer
// that holds the most they can make, both on the stack.
std::string ReadText16(const unsigned char* record, size_t offset, size_t bytes) {
  WCHAR wide[kEventRecordSize / 2];
  int units = 0;
  for (size_t i = 0; i + 1 < bytes && offset + i + 1 < kEventRecordSize; i += 2) {
    WCHAR unit = static_cast<WCHAR>(record[offset + i] | (record[offset + i + 1] << 8));
    if (unit == 0) break;
    wide[units++] = unit;
  }
  if (units == 0) return std::string();
  char local[sizeof(wide) * 2];  // four bytes a unit at the most, in any code page
  const int n = WideCharToMultiByte(CP_ACP, 0, wide, units, local, static_cast<int>(sizeof(local)),
                                    NULL, NULL);
  return n > 0 ? std::string(local, static_cast<size_t>(n)) : std::string();
}

// Texts up to this many bytes are converted on the stack (the paths of a record are at most 260
// characters); longer ones through the host's conversion.
constexpr size_t kTextOnStack = 1024;

// The 16-byte short image name, at most 16 characters.
std::string ReadShortName(const unsigned char* record) {
  const char* name = reinterpret_cast<const char*>(record + secguard::kOffTargetName);
  size_t n = 0;
  while (n < 16 && name[n] != 0) ++n;
  return std::string(name, n);
}

// Replaces `from` by `to` wherever it stands as a whole leading part of a path: followed by a
// "\" or at the end, so that "\Device\HarddiskVolume1" leaves "\Device\HarddiskVolume10\x".
void ReplaceDevice(std::string& path, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = path.find(from, pos)) != std::string::npos) {
    size_t end = pos + from.size();
    if (end == path.size() || path[end] == '\\') {
      path.replace(pos, from.size(), to);
      pos += to.size();
    } else {
      pos = end;
    }
  }
}

bool IsDeviceOf(const std::string& path, const std::string& target) {
  return path.compare(0, target.size(), target) == 0 &&
         (path.size() == target.size() || path[target.size()] == '\\');
}

// The members only some kinds have.
const char* const kFlags = "flags";
const char* const kSrcPath = "srcPath";
const char* const kDesiredAccess = "desiredAccess";
const char* const kOperateType = "operate_type";

const char* RegistryOperation(uint32_t code) {
  switch (code) {
    case 0: return "delete_key";
    case 1: return "set_value_key";
    case 2: return "delete_value_key";
    case 4: return "rename_key";
    default: return "";
  }
}

std::string CommandLine(int64_t pid) {
  if (pid <= 0) return std::string();
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  if (pProcess == nullptr) return std::string();
  return CDriverEventHandler::Normalize(pProcess->GetProcessCmdLine(pid));
}

}  // namespace

std::string CDriverEventHandler::ConvertPath(std::string localPath) {
  // Every device is matched against the path as it came, then put in, in place.
  const std::pair<const std::string, std::string>* matched[26];  // a target per drive at most
  size_t count = 0;
  for (const auto& entry : DriveTable()) {
    if (count < 26 && IsDeviceOf(localPath, entry.first)) matched[count++] = &entry;
  }
  for (size_t i = 0; i < count; ++i)
    ReplaceDevice(localPath, matched[i]->first, matched[i]->second);
  return Normalize(std::move(localPath));
}

std::string CDriverEventHandler::Normalize(std::string text) {
  if (text.size() > kTextOnStack) {
    text = qvt::CStringUtil::s2s_utf8(text);
  } else if (!text.empty()) {
    // What s2s_utf8 does, with the same two conversions, through buffers on the stack: a
    // record's texts are short. The result takes the text's own room, which holds it unless it
    // grew.
    WCHAR wide[kTextOnStack];
    const int bytes = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, wide, bytes);
    char buffer[kTextOnStack * 4];
    const int n =
        units > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, units, buffer, units * 4, NULL, NULL) : 0;
    text.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (text.compare(0, 4, "\\??\\") == 0) text.erase(0, 4);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool CDriverEventHandler::HandleEvent(const unsigned char* record) {
  using namespace secguard;
  const int32_t type = ReadValue<int32_t>(record, kOffType);
  const int64_t pid = ReadValue<int64_t>(record, kOffPid);
  const int64_t parentPid = ReadValue<int64_t>(record, kOffParentPid);

  Json::Value& root = m_message;
  Members& m = m_members;
  if (m.pCurTime == nullptr) {
    // The members whose text never changes are set with the first event, the places of the
    // others found.
    root[StaticString("version")] = StaticString("00_10");
    root[StaticString("desc")] = StaticString("");
    m.pCurTime = &root[StaticString("curTime")];
    m.pAppVersion = &root[StaticString("app_version")];
    m.pSrcPid = &root[StaticString("srcPid")];
    m.pSrcParentPid = &root[StaticString("srcParentPid")];
    m.pSrcCmd = &root[StaticString("srcCmd")];
    m.pSrcParentCmd = &root[StaticString("srcParentCmd")];
    m.pSrcProcessPath = &root[StaticString("srcProcessPath")];
    m.pSrcParentPath = &root[StaticString("srcParentPath")];
    m.pType = &root[StaticString("type")];
    m.pDstPath = &root[StaticString("dstPath")];
  }
  const char* kindMember = nullptr;  // the member of its own this kind has, if any
  *m.pCurTime = qvt::CTimeUtil::QuickToString(
      static_cast<time_t>(qvt::CTimeUtil::GetCurrentDataTime().ToTime_t()));
  std::string appVersion;
  if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) pConfig->GetClientVersion(appVersion);
  *m.pAppVersion = appVersion;
  *m.pSrcPid = static_cast<Json::Int64>(pid);
  *m.pSrcParentPid = static_cast<Json::Int64>(parentPid);
  *m.pSrcCmd = CommandLine(pid);
  *m.pSrcParentCmd = CommandLine(parentPid);
  *m.pSrcProcessPath = pid > 0 ? ConvertPath(ReadText16(record, kOffPath, kPathBytes)) : "";
  *m.pSrcParentPath =
      parentPid > 0 ? ConvertPath(ReadText16(record, kOffParentPath, kPathBytes)) : "";

  switch (type) {
    case EVENT_OPEN:
    case EVENT_MODIFY_SECURITY:
      *m.pType = StaticString(type == EVENT_OPEN ? "open" : "modifysecurity");
      kindMember = kFlags;
      root[StaticString(kFlags)] = static_cast<Json::UInt>(ReadValue<uint32_t>(record, kOffSecond));
      *m.pDstPath = ConvertPath(ReadText16(record, kOffArea, kPathBytes));
      break;
    case EVENT_RENAME:
    case EVENT_LINK:
      *m.pType = StaticString(type == EVENT_RENAME ? "rename" : "link");
      kindMember = kSrcPath;
      root[StaticString(kSrcPath)] = ConvertPath(ReadText16(record, kOffArea, kPathBytes));
      *m.pDstPath = Normalize(ReadText16(record, kOffSecond, kPathBytes));
      break;
    case EVENT_UNLINK:
      *m.pType = StaticString("unlink");
      *m.pDstPath = ConvertPath(ReadText16(record, kOffArea, kPathBytes));
      break;
    case EVENT_OPEN_PROCESS:
    case EVENT_OPEN_THREAD: {
      *m.pType = StaticString(type == EVENT_OPEN_PROCESS ? "openprocess" : "openthread");
      kindMember = kDesiredAccess;
      root[StaticString(kDesiredAccess)] =
          static_cast<Json::UInt>(ReadValue<uint32_t>(record, kOffDesiredAccess));
      const std::string shortName = ReadShortName(record);
      std::string target;
      if (qvt::IProcessUtil* pProcess = qvt::GetProcessUtil()) {
        pProcess->GetProcessPath(target, ReadValue<int64_t>(record, kOffArea), 1, 0);
      }
      if (target.empty() || !qvt::CStringUtil::stringContains(target, shortName)) target = shortName;
      *m.pDstPath = Normalize(std::move(target));
      break;
    }
    case EVENT_REGISTRY:
      *m.pType = StaticString("registry");
      kindMember = kOperateType;
      root[StaticString(kOperateType)] =
          StaticString(RegistryOperation(ReadValue<uint32_t>(record, kOffArea)));
      *m.pDstPath = Normalize(ReadText16(record, kOffKeyPath, kKeyPathBytes));
      break;
    default:
      SG_LOG(3, "unknown driver event type %d", type);
      return false;
  }
  if (m_pKindMember != kindMember) {
    if (m_pKindMember != nullptr) root.removeMember(m_pKindMember);
    m_pKindMember = kindMember;
  }

  const std::string text = root.toStyledString();
  SG_LOG(5, "driver event : %s", text.c_str());
  IMsgTransmitInterface* pTransmit = GetMsgTransmitInstance();
  if (pTransmit == nullptr) {
    return true;
  }
  static const std::string kType = "T_MSG_KYRSECGUARD_EVENT";
  static const std::string kNoTrace;
  return pTransmit->SendMsg(kType, text, kNoTrace, 2, 0);
}
