#include "kernel/DriverEventHandler.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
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

// Room for a record's text in the local code page: four bytes a unit at the most, in any code
// page.
constexpr size_t kLocalRoom = kEventRecordSize * 2;

// A UTF-16 field read within its own width, whether or not the driver ended it with a NUL, in
// the local code page as ws2s gives it, into `local`. The driver writes its units in this
// machine's order: they are counted up to their NUL four at a time (a word with no zero unit
// is skipped whole), copied once and converted at once.
std::string_view ReadText16(const unsigned char* record, size_t offset, size_t bytes, char* local) {
  const unsigned char* field = record + offset;
  const size_t most = std::min(bytes, kEventRecordSize - offset) / 2;
  size_t units = 0;
  for (uint64_t four; units + 4 <= most; units += 4) {
    std::memcpy(&four, field + units * 2, sizeof(four));
    if (((four - 0x0001000100010001ull) & ~four & 0x8000800080008000ull) != 0) break;
  }
  for (uint16_t unit; units < most; ++units) {
    std::memcpy(&unit, field + units * 2, sizeof(unit));
    if (unit == 0) break;
  }
  if (units == 0) return std::string_view();
  WCHAR wide[kEventRecordSize / 2];
  std::memcpy(wide, field, units * 2);
  const int n = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(units), local,
                                    static_cast<int>(kLocalRoom), NULL, NULL);
  return n > 0 ? std::string_view(local, static_cast<size_t>(n)) : std::string_view();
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

// `path` with `from` replaced by `to` wherever it stands as a whole leading part of a path:
// followed by a "\" or at the end, so that "\Device\HarddiskVolume1" leaves
// "\Device\HarddiskVolume10\x". Written into `out`, which must not hold `path`.
void ReplaceDevice(std::string_view path, const std::string& from, const std::string& to,
                   std::string& out) {
  out.clear();
  size_t done = 0;
  size_t pos = 0;
  while ((pos = path.find(from, pos)) != std::string_view::npos) {
    const size_t end = pos + from.size();
    if (end == path.size() || path[end] == '\\') {
      out.append(path.data() + done, pos - done).append(to);
      done = end;
    }
    pos = end;
  }
  out.append(path.data() + done, path.size() - done);
}

bool IsDeviceOf(std::string_view path, const std::string& target) {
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

void CommandLine(int64_t pid, std::string& out) {
  out.clear();
  if (pid <= 0) return;
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  if (pProcess == nullptr) return;
  CDriverEventHandler::Normalize(pProcess->GetProcessCmdLine(pid), out);
}

}  // namespace

void CDriverEventHandler::ConvertPath(std::string_view localPath, std::string& out) {
  // Every device is matched against the path as it came, then put in, in place.
  const std::pair<const std::string, std::string>* matched[26];  // a target per drive at most
  size_t count = 0;
  for (const auto& entry : DriveTable()) {
    if (count < 26 && IsDeviceOf(localPath, entry.first)) matched[count++] = &entry;
  }
  if (count == 0) {
    Normalize(localPath, out);
    return;
  }
  ReplaceDevice(localPath, matched[0]->first, matched[0]->second, out);
  for (size_t i = 1; i < count; ++i) {
    std::string next;  // more than one target matching is rare
    ReplaceDevice(out, matched[i]->first, matched[i]->second, next);
    out.swap(next);
  }
  Normalize(out, out);
}

void CDriverEventHandler::Normalize(std::string_view text, std::string& out) {
  if (text.size() > kTextOnStack) {
    std::string utf8 = qvt::CStringUtil::s2s_utf8(std::string(text));
    if (utf8.compare(0, 4, "\\??\\") == 0) utf8.erase(0, 4);
    std::replace(utf8.begin(), utf8.end(), '\\', '/');
    out = std::move(utf8);
    return;
  }
  if (text.empty()) {
    out.clear();
    return;
  }
  // What s2s_utf8 does, with the same two conversions, through buffers on the stack: a record's
  // texts are short. The leading "\??\" and the separators are ASCII, which stands for itself in
  // UTF-16 and UTF-8 alike (no other unit or byte sequence holds its code), so they are dealt
  // with in the units, before the UTF-8 is written.
  WCHAR wide[kTextOnStack];
  const int bytes = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, wide, bytes);
  int from = 0;
  if (units >= 4 && wide[0] == '\\' && wide[1] == '?' && wide[2] == '?' && wide[3] == '\\') from = 4;
  // Without a branch, so that the compiler does it a vector at a time.
  for (int i = from; i < units; ++i) wide[i] = wide[i] == '\\' ? WCHAR('/') : wide[i];
  char buffer[kTextOnStack * 3];  // three bytes a unit at the most
  const int n = units > from ? WideCharToMultiByte(CP_UTF8, 0, wide + from, units - from, buffer,
                                                   (units - from) * 3, NULL, NULL)
                             : 0;
  out.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

void CDriverEventHandler::Bind(TextMember& member) {
  const std::string& text = member.text;
  if (text.find('\0') != std::string::npos) {
    *member.pValue = text;
    member.pBound = nullptr;
  } else if (member.pBound != text.c_str()) {
    *member.pValue = StaticString(text.c_str());
    member.pBound = text.c_str();
  }
}

void CDriverEventHandler::BindTexts() {
  Members& m = m_members;
  for (TextMember* pMember : {&m.curTime, &m.appVersion, &m.srcCmd, &m.srcParentCmd,
                              &m.srcProcessPath, &m.srcParentPath, &m.dstPath}) {
    Bind(*pMember);
  }
}

Json::Value* CDriverEventHandler::KindMember(const char* name) {
  if (name != m_pKindMember) {
    if (m_pKindMember != nullptr) m_message.removeMember(m_pKindMember);
    m_pKindMember = name;
    m_pKindValue = name != nullptr ? &m_message[StaticString(name)] : nullptr;
    // A new member holds no text yet, even where it takes the place of an old one.
    m_members.srcPath.pValue = name == kSrcPath ? m_pKindValue : nullptr;
    m_members.srcPath.pBound = nullptr;
  }
  return m_pKindValue;
}

bool CDriverEventHandler::HandleEvent(const unsigned char* record) {
  using namespace secguard;
  const int32_t type = ReadValue<int32_t>(record, kOffType);
  const int64_t pid = ReadValue<int64_t>(record, kOffPid);
  const int64_t parentPid = ReadValue<int64_t>(record, kOffParentPid);

  Json::Value& root = m_message;
  Members& m = m_members;
  if (m.pSrcPid == nullptr) {
    // The members whose text never changes are set with the first event, the places of the
    // others found.
    root[StaticString("version")] = StaticString("00_10");
    root[StaticString("desc")] = StaticString("");
    m.curTime.pValue = &root[StaticString("curTime")];
    m.appVersion.pValue = &root[StaticString("app_version")];
    m.pSrcPid = &root[StaticString("srcPid")];
    m.pSrcParentPid = &root[StaticString("srcParentPid")];
    m.srcCmd.pValue = &root[StaticString("srcCmd")];
    m.srcParentCmd.pValue = &root[StaticString("srcParentCmd")];
    m.srcProcessPath.pValue = &root[StaticString("srcProcessPath")];
    m.srcParentPath.pValue = &root[StaticString("srcParentPath")];
    m.pType = &root[StaticString("type")];
    m.dstPath.pValue = &root[StaticString("dstPath")];
  }
  char local[kLocalRoom];  // each text of the record in the local code page, in turn
  // The local time is UTC, so a second's text is the same for every event within it.
  const time_t now = static_cast<time_t>(qvt::CTimeUtil::GetCurrentDataTime().ToTime_t());
  if (now != m_curTimeOf || m.curTime.text.empty()) {
    m.curTime.text = qvt::CTimeUtil::QuickToString(now);
    m_curTimeOf = now;
  }
  CConfig* pConfig = CSingleton<CConfig>::GetInstance();
  if (pConfig == nullptr || !pConfig->GetClientVersion(m.appVersion.text)) m.appVersion.text.clear();
  *m.pSrcPid = static_cast<Json::Int64>(pid);
  *m.pSrcParentPid = static_cast<Json::Int64>(parentPid);
  CommandLine(pid, m.srcCmd.text);
  CommandLine(parentPid, m.srcParentCmd.text);
  if (pid > 0) {
    ConvertPath(ReadText16(record, kOffPath, kPathBytes, local), m.srcProcessPath.text);
  } else {
    m.srcProcessPath.text.clear();
  }
  if (parentPid > 0) {
    ConvertPath(ReadText16(record, kOffParentPath, kPathBytes, local), m.srcParentPath.text);
  } else {
    m.srcParentPath.text.clear();
  }

  std::string& dstPath = m.dstPath.text;
  switch (type) {
    case EVENT_OPEN:
    case EVENT_MODIFY_SECURITY:
      *m.pType = StaticString(type == EVENT_OPEN ? "open" : "modifysecurity");
      *KindMember(kFlags) = static_cast<Json::UInt>(ReadValue<uint32_t>(record, kOffSecond));
      ConvertPath(ReadText16(record, kOffArea, kPathBytes, local), dstPath);
      break;
    case EVENT_RENAME:
    case EVENT_LINK:
      *m.pType = StaticString(type == EVENT_RENAME ? "rename" : "link");
      KindMember(kSrcPath);
      ConvertPath(ReadText16(record, kOffArea, kPathBytes, local), m.srcPath.text);
      Bind(m.srcPath);
      Normalize(ReadText16(record, kOffSecond, kPathBytes, local), dstPath);
      break;
    case EVENT_UNLINK:
      *m.pType = StaticString("unlink");
      KindMember(nullptr);
      ConvertPath(ReadText16(record, kOffArea, kPathBytes, local), dstPath);
      break;
    case EVENT_OPEN_PROCESS:
    case EVENT_OPEN_THREAD: {
      *m.pType = StaticString(type == EVENT_OPEN_PROCESS ? "openprocess" : "openthread");
      *KindMember(kDesiredAccess) =
          static_cast<Json::UInt>(ReadValue<uint32_t>(record, kOffDesiredAccess));
      const std::string shortName = ReadShortName(record);
      std::string& target = m_target;
      target.clear();
      if (qvt::IProcessUtil* pProcess = qvt::GetProcessUtil()) {
        pProcess->GetProcessPath(target, ReadValue<int64_t>(record, kOffArea), 1, 0);
      }
      if (target.empty() || !qvt::CStringUtil::stringContains(target, shortName)) target = shortName;
      Normalize(target, dstPath);
      break;
    }
    case EVENT_REGISTRY:
      *m.pType = StaticString("registry");
      *KindMember(kOperateType) =
          StaticString(RegistryOperation(ReadValue<uint32_t>(record, kOffArea)));
      Normalize(ReadText16(record, kOffKeyPath, kKeyPathBytes, local), dstPath);
      break;
    default:
      BindTexts();  // none is left referring to room that has gone
      SG_LOG(3, "unknown driver event type %d", type);
      return false;
  }
  BindTexts();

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
