// DOS device names: the machine's table of drive letters and their NT targets, and
// QueryDosDeviceA/W.
#include <stdexcept>

#include "platform/simwin/ServicesState.h"

namespace simwin {
namespace detail {
namespace {

// Names are kept in upper case: "c:" and "C:" are one name.
std::string UpperName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The multi-string an answer is: the target, or every name for a NULL device name.
bool Answer(Machine& m, const std::string* name, std::string* out) {
  out->clear();
  const auto& table = m.services->dosDevices;
  if (!name) {
    for (const auto& [device, target] : table) *out += device + '\0';
  } else {
    auto it = table.find(UpperName(*name));
    if (it == table.end()) return false;
    *out = it->second + '\0';
  }
  *out += '\0';
  return true;
}

template <class Char>
DWORD Query(const char* api, const std::string* name, Char* target, DWORD capacity) {
  CallArgs args;
  if (name) args.push_back({"device", *name});
  args.push_back({"size", Num(capacity)});
  DWORD error = 0;
  std::string answer;
  if (auto fault = EnterCall(api, args)) {
    error = *fault;
  } else {
    Locked m;
    if (!Answer(*m, name, &answer)) error = ERROR_FILE_NOT_FOUND;
    else if (!target || answer.size() > capacity) error = ERROR_INSUFFICIENT_BUFFER;
  }
  FinishCall(api, error);
  if (error) {
    SetLastError(error);
    return 0;
  }
  // Names and targets are ASCII.
  for (size_t i = 0; i < answer.size(); ++i) target[i] = static_cast<Char>(static_cast<unsigned char>(answer[i]));
  return static_cast<DWORD>(answer.size());
}

}  // namespace
}  // namespace detail

void SetDosDevice(const std::string& drive, const std::string& target) {
  if (drive.empty()) throw std::invalid_argument("simwin::SetDosDevice: no name");
  detail::Locked m;
  auto& table = m->services->dosDevices;
  if (target.empty()) table.erase(detail::UpperName(drive));
  else table[detail::UpperName(drive)] = target;
}

std::map<std::string, std::string> DosDevices() {
  detail::Locked m;
  return m->services->dosDevices;
}

}  // namespace simwin

SIMWIN_API DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
  const std::string name = lpDeviceName ? lpDeviceName : "";
  return simwin::detail::Query("QueryDosDeviceA", lpDeviceName ? &name : nullptr, lpTargetPath, ucchMax);
}

SIMWIN_API DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
  const std::string name = simwin::detail::NarrowName(lpDeviceName);
  return simwin::detail::Query("QueryDosDeviceW", lpDeviceName ? &name : nullptr, lpTargetPath, ucchMax);
}
