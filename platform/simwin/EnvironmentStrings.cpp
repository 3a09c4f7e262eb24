// ExpandEnvironmentStringsA over the environment of the agent's service process.
//
// The module is a 32-bit DLL in a service running as LocalSystem. On 64-bit Windows such a
// process runs under WoW64 and sees the 32-bit program folders (%ProgramFiles% is
// "C:\Program Files (x86)", %ProgramW6432% the native one); on 32-bit Windows there is only
// the one. The rest is what a LocalSystem service has on a default installation.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/simwin/Environment.h"
#include "platform/simwin/Machine.h"
#include "platform/simwin/SimEventLog.h"

namespace simwin::detail {
namespace {

typedef std::vector<std::pair<std::string, std::string>> Environment;

Environment MachineEnvironment() {
  uint16_t architecture = 0;
  {
    Locked m;
    architecture = m->os.architecture;
  }
  const bool wow64 = architecture == PROCESSOR_ARCHITECTURE_AMD64 || architecture == PROCESSOR_ARCHITECTURE_IA64 ||
                     architecture == PROCESSOR_ARCHITECTURE_ARM64;
  Environment env = {
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"SystemDrive", "C:"},
      {"ProgramData", "C:\\ProgramData"},
      {"ALLUSERSPROFILE", "C:\\ProgramData"},
      {"PUBLIC", "C:\\Users\\Public"},
      {"USERPROFILE", "C:\\Windows\\system32\\config\\systemprofile"},
      {"APPDATA", "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming"},
      {"LOCALAPPDATA", "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local"},
      {"TEMP", "C:\\Windows\\TEMP"},
      {"TMP", "C:\\Windows\\TEMP"},
      {"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
      {"OS", "Windows_NT"},
      {"COMPUTERNAME", kEventLogComputerName},
      {"NUMBER_OF_PROCESSORS", "4"},
      {"PROCESSOR_ARCHITECTURE", "x86"},
  };
  if (wow64) {
    env.push_back({"ProgramFiles", "C:\\Program Files (x86)"});
    env.push_back({"ProgramFiles(x86)", "C:\\Program Files (x86)"});
    env.push_back({"ProgramW6432", "C:\\Program Files"});
    env.push_back({"CommonProgramFiles", "C:\\Program Files (x86)\\Common Files"});
    env.push_back({"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"});
    env.push_back({"CommonProgramW6432", "C:\\Program Files\\Common Files"});
    env.push_back({"PROCESSOR_ARCHITEW6432", architecture == PROCESSOR_ARCHITECTURE_IA64   ? "IA64"
                                             : architecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                                                                                            : "AMD64"});
  } else {
    env.push_back({"ProgramFiles", "C:\\Program Files"});
    env.push_back({"CommonProgramFiles", "C:\\Program Files\\Common Files"});
  }
  return env;
}

const std::string* Find(const Environment& env, const std::string& name) {
  for (const auto& [key, value] : env) {
    if (EqualNoCase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

// A name is what lies between a "%" and the next one. An unknown one is copied with both of
// its "%" and the scan goes on after the second, so "%NoSuch%SystemRoot%" stays as it is.
std::string ExpandMachineEnvironment(const std::string& text) {
  const Environment env = MachineEnvironment();
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(text, open, std::string::npos);
      break;
    }
    const std::string name = text.substr(open + 1, close - open - 1);
    const std::string* value = name.empty() ? nullptr : Find(env, name);
    if (value) out += *value;
    else out.append(text, open, close - open + 1);
    i = close + 1;
  }
  return out;
}

}  // namespace simwin::detail

// The result counts the terminating NUL. A buffer too small for it is left as it was and the
// size it would need comes back; the caller calls again with that.
SIMWIN_API DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
  static const char kApi[] = "ExpandEnvironmentStringsA";
  const std::string source = lpSrc ? lpSrc : "";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"text", source}, {"size", simwin::detail::Num(nSize)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return 0;
  }
  const std::string expanded = simwin::detail::ExpandMachineEnvironment(source);
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (lpDst && nSize >= needed) std::memcpy(lpDst, expanded.c_str(), needed);
  simwin::FinishCall(kApi, 0);
  return needed;
}
