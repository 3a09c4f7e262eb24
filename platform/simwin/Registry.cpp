// The registry: a tree of keys with typed values, the Reg* functions and the control side.
//
// Reg* functions report only through their return value and leave the last error alone, as
// Windows does.
//
// The module is a 32-bit DLL: on 64-bit Windows its process runs under WoW64 and sees the
// registry's 32-bit view, in which HKLM\SOFTWARE is HKLM\SOFTWARE\Wow6432Node unless a call
// asks for the 64-bit view (KEY_WOW64_64KEY, RRF_SUBKEY_WOW6464KEY); HKLM\SYSTEM and the other
// roots are shared. On 32-bit Windows there is one view and the flags are ignored. Asking for
// both views at once is refused with ERROR_INVALID_PARAMETER, on either. The control
// side (RegSet, RegGet, ...) sees the registry as it is stored, the 64-bit view.
#include <cstring>
#include <stdexcept>

#include "platform/simwin/Machine.h"

namespace simwin {
namespace detail {

Key* Key::FindSubkey(const std::string& childName) const {
  auto it = subkeys.find(FoldCase(childName));
  return it == subkeys.end() ? nullptr : it->second.get();
}

Value* Key::FindValue(const std::string& valueName) {
  for (Value& v : values) {
    if (EqualNoCase(v.name, valueName)) return &v;
  }
  return nullptr;
}

void InitRegistry(Machine& m) {
  static const char* const kRootNames[4] = {"HKCR", "HKCU", "HKLM", "HKU"};
  for (int i = 0; i < 4; ++i) {
    m.roots[i] = std::make_shared<Key>();
    m.roots[i]->name = kRootNames[i];
    m.roots[i]->path = kRootNames[i];
  }
}

namespace {

constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

uint32_t MapKeyAccess(REGSAM sam) {
  uint32_t access = sam & ~static_cast<uint32_t>(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (access & GENERIC_READ) access |= KEY_READ;
  if (access & GENERIC_WRITE) access |= KEY_WRITE;
  if (access & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (access & (GENERIC_ALL | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
  return access & ~(kGenericBits | kMaximumAllowed);
}

// The predefined roots. Only the low 32 bits of such a handle count, as on 64-bit Windows.
int RootIndex(HKEY h) {
  const uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  if (low >= 0x80000000u && low <= 0x80000003u) return static_cast<int>(low - 0x80000000u);
  return -1;
}

struct Opened {
  std::shared_ptr<Key> key;
  uint32_t access = 0;
};

constexpr char kWow64Node[] = "Wow6432Node";

// Rewrites the path `parts` names below `base` into the view the call sees. Only a path that
// goes from HKLM into SOFTWARE is redirected; one that names Wow6432Node itself is left alone,
// and so is a path below a key already opened in either view.
void ApplyView(const Machine& m, const Key* base, bool view64, std::vector<std::string>* parts) {
  const bool wow64 = m.os.architecture == 9 || m.os.architecture == 6;  // AMD64, IA64
  if (!wow64 || view64 || base != m.roots[2].get() || parts->empty() || !EqualNoCase((*parts)[0], "SOFTWARE")) return;
  if (parts->size() >= 2 && EqualNoCase((*parts)[1], kWow64Node)) return;
  parts->insert(parts->begin() + 1, kWow64Node);
}

LONG Resolve(Machine& m, HKEY h, Opened* out) {
  if (!h) return ERROR_INVALID_HANDLE;
  const int root = RootIndex(h);
  if (root >= 0) {
    out->key = m.roots[root];
    out->access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  KeyHandle* handle = FindHandle<KeyHandle>(m, h);
  if (!handle) return ERROR_INVALID_HANDLE;
  out->key = handle->key;
  out->access = handle->access;
  return ERROR_SUCCESS;
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A subkey argument: NULL and "" name the key itself, trailing backslashes are allowed, a
// leading one is not.
LONG SplitSubKey(LPCSTR subKey, std::vector<std::string>* parts) {
  parts->clear();
  if (!subKey) return ERROR_SUCCESS;
  if (subKey[0] == '\\') return ERROR_BAD_PATHNAME;
  *parts = SplitOn(subKey, '\\');
  return ERROR_SUCCESS;
}

// Follows `parts` down from `base` as far as keys exist.
Key* Walk(Key* base, const std::vector<std::string>& parts, size_t* consumed) {
  Key* cur = base;
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    Key* next = cur->FindSubkey(parts[i]);
    if (!next) break;
    cur = next;
  }
  *consumed = i;
  return cur;
}

std::shared_ptr<Key> SharedOf(Key* key, Machine& m) {
  if (!key->parent) {
    for (auto& root : m.roots) {
      if (root.get() == key) return root;
    }
    return nullptr;
  }
  return key->parent->subkeys[FoldCase(key->name)];
}

Key* NewChild(Key* parent, const std::string& name, bool isVolatile) {
  auto child = std::make_shared<Key>();
  child->name = name;
  child->path = parent->path + "\\" + name;
  child->isVolatile = isVolatile;
  child->parent = parent;
  parent->subkeys[FoldCase(name)] = child;
  return child.get();
}

void MarkDeleted(Key* key) {
  for (auto& [folded, child] : key->subkeys) MarkDeleted(child.get());
  key->subkeys.clear();
  key->values.clear();
  key->deleted = true;
  key->parent = nullptr;
}

// Unlinks a key with its subtree. Open handles keep the objects, which now report deletion.
void DeleteTree(Key* key) {
  Key* parent = key->parent;
  if (!parent) return;
  std::shared_ptr<Key> keep = parent->subkeys[FoldCase(key->name)];
  parent->subkeys.erase(FoldCase(key->name));
  MarkDeleted(keep.get());
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// RegSetValueExA looks at the byte after the data it was given: a string whose size leaves
// out a NUL that follows it is stored with that NUL. Reading one byte past the caller's buffer
// is what Windows does too; the sanitizer must not count it against the caller.
__attribute__((no_sanitize_address)) BYTE ByteAfter(const BYTE* data, DWORD size) { return data[size]; }

struct EnvVar {
  const char* name;
  const char* value;
};

// The environment RegGetValueA expands REG_EXPAND_SZ with: the system one of this machine.
const EnvVar kEnvironment[] = {
    {"SystemRoot", "C:\\Windows"},
    {"windir", "C:\\Windows"},
    {"SystemDrive", "C:"},
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"ProgramW6432", "C:\\Program Files"},
    {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
    {"ProgramData", "C:\\ProgramData"},
    {"ALLUSERSPROFILE", "C:\\ProgramData"},
    {"TEMP", "C:\\Windows\\TEMP"},
    {"TMP", "C:\\Windows\\TEMP"},
};

// %NAME% becomes its value; an unknown name is left as written.
std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      const size_t end = text.find('%', i + 1);
      if (end != std::string::npos) {
        const std::string name = text.substr(i + 1, end - i - 1);
        const EnvVar* found = nullptr;
        for (const EnvVar& var : kEnvironment) {
          if (EqualNoCase(var.name, name)) found = &var;
        }
        if (found) {
          out += found->value;
          i = end + 1;
          continue;
        }
        out += text.substr(i, end - i);
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The key path a call names, for the call record: the handle's key and the subkey as given.
std::string KeyArgument(HKEY h, LPCSTR subKey) {
  std::string path;
  {
    Locked m;
    Opened opened;
    if (Resolve(*m, h, &opened) == ERROR_SUCCESS) path = opened.key->path;
  }
  if (subKey && *subKey) {
    std::string sub = subKey;
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    if (!path.empty() && !sub.empty()) path += "\\";
    path += sub;
  }
  return path;
}

LSTATUS Finish(const char* api, LSTATUS rc) {
  FinishCall(api, static_cast<uint32_t>(rc));
  return rc;
}

LSTATUS OpenOrCreate(HKEY hKey, LPCSTR subKey, bool create, DWORD options, REGSAM sam, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Either view may be asked for, not both (RegCreateKeyEx, RegOpenKeyEx and RegDeleteKeyEx
  // refuse the pair), on either architecture.
  constexpr REGSAM kBothViews = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
  if ((sam & kBothViews) == kBothViews) return ERROR_INVALID_PARAMETER;
  Locked m;
  Opened base;
  LSTATUS rc = Resolve(*m, hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> parts;
  rc = SplitSubKey(subKey, &parts);
  if (rc != ERROR_SUCCESS) return rc;
  if (base.key->deleted) return ERROR_KEY_DELETED;
  ApplyView(*m, base.key.get(), (sam & KEY_WOW64_64KEY) != 0, &parts);

  size_t consumed = 0;
  Key* key = Walk(base.key.get(), parts, &consumed);
  DWORD outcome = REG_OPENED_EXISTING_KEY;
  if (consumed < parts.size()) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    // The rights of the parent handle do not matter for creating a subkey.
    const bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
    if (key->isVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    for (size_t i = consumed; i < parts.size(); ++i) key = NewChild(key, parts[i], isVolatile);
    outcome = REG_CREATED_NEW_KEY;
  }
  auto handle = std::make_unique<KeyHandle>();
  handle->key = SharedOf(key, *m);
  handle->access = MapKeyAccess(sam);
  *result = reinterpret_cast<HKEY>(AddHandle(*m, std::move(handle)));
  if (disposition) *disposition = outcome;
  return ERROR_SUCCESS;
}

// Resolves `hKey` for a value operation that needs `right` on the handle.
LSTATUS ValueTarget(Machine& m, HKEY hKey, uint32_t right, Opened* out) {
  LSTATUS rc = Resolve(m, hKey, out);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(out->access & right)) return ERROR_ACCESS_DENIED;
  if (out->key->deleted) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

LSTATUS SetValue(HKEY hKey, LPCSTR valueName, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  Locked m;
  Opened target;
  LSTATUS rc = ValueTarget(*m, hKey, KEY_SET_VALUE, &target);
  if (rc != ERROR_SUCCESS) return rc;
  if (IsStringType(type) && size && data[size - 1] != 0 && ByteAfter(data, size) == 0) ++size;
  const std::string name = valueName ? valueName : "";
  Value* value = target.key->FindValue(name);
  if (!value) {
    target.key->values.push_back(Value{name, 0, {}});
    value = &target.key->values.back();
  }
  value->type = type;
  value->data.assign(data, data + size);
  return ERROR_SUCCESS;
}

LSTATUS QueryValue(HKEY hKey, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  Locked m;
  Opened target;
  LSTATUS rc = ValueTarget(*m, hKey, KEY_QUERY_VALUE, &target);
  if (rc != ERROR_SUCCESS) return rc;
  const Value* value = target.key->FindValue(valueName ? valueName : "");
  if (!value) {
    if (size && !data) *size = 0;
    return ERROR_FILE_NOT_FOUND;
  }
  const DWORD needed = static_cast<DWORD>(value->data.size());
  if (type) *type = value->type;
  if (data) {
    if (needed > *size) {
      *size = needed;
      return ERROR_MORE_DATA;  // the buffer is left as it was
    }
    if (needed) std::memcpy(data, value->data.data(), needed);
    // A string stored without its NUL gets one when there is room; the size does not count it.
    if (IsStringType(value->type) && needed && needed < *size && data[needed - 1] != 0) data[needed] = 0;
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

// Whether the flags accept the value; a REG_BINARY asked for as a DWORD or QWORD must have its
// size.
LSTATUS Restrict(DWORD flags, DWORD type, size_t size) {
  if ((flags & RRF_RT_ANY) == RRF_RT_ANY) return ERROR_SUCCESS;
  if (!(flags & TypeFlag(type))) return ERROR_UNSUPPORTED_TYPE;
  if (type == REG_BINARY) {
    const DWORD wanted = flags & RRF_RT_ANY;
    if (wanted == RRF_RT_DWORD && size != 4) return ERROR_DATATYPE_MISMATCH;
    if (wanted == RRF_RT_QWORD && size != 8) return ERROR_DATATYPE_MISMATCH;
  }
  return ERROR_SUCCESS;
}

LSTATUS GetValue(HKEY hKey, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                 LPDWORD size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  const DWORD given = size ? *size : 0;
  LSTATUS rc = ERROR_SUCCESS;
  DWORD resultType = 0;
  std::vector<uint8_t> bytes;
  {
    Locked m;
    Opened target;
    if (subKey && *subKey) {
      // The subkey is opened for reading; what the handle itself may do does not matter.
      rc = Resolve(*m, hKey, &target);
      std::vector<std::string> parts;
      if (rc == ERROR_SUCCESS) rc = SplitSubKey(subKey, &parts);
      if (rc == ERROR_SUCCESS && target.key->deleted) rc = ERROR_KEY_DELETED;
      if (rc == ERROR_SUCCESS) {
        ApplyView(*m, target.key.get(), (flags & RRF_SUBKEY_WOW6464KEY) != 0, &parts);
        size_t consumed = 0;
        Key* key = Walk(target.key.get(), parts, &consumed);
        if (consumed < parts.size()) rc = ERROR_FILE_NOT_FOUND;
        else target.key = SharedOf(key, *m);
      }
    } else {
      rc = ValueTarget(*m, hKey, KEY_QUERY_VALUE, &target);
    }
    if (rc != ERROR_SUCCESS) return rc;
    const Value* value = target.key->FindValue(valueName ? valueName : "");
    if (!value) return ERROR_FILE_NOT_FOUND;
    resultType = value->type;
    bytes = value->data;
  }

  if (resultType == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    const std::string raw(bytes.begin(), bytes.end());
    const std::string expanded = ExpandEnvironment(raw.substr(0, raw.find('\0')));
    bytes.assign(expanded.begin(), expanded.end());
    bytes.push_back(0);
    resultType = REG_SZ;
  }
  if (IsStringType(resultType) && !bytes.empty() && bytes.back() != 0) bytes.push_back(0);

  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data) {
    if (needed > given) {
      rc = ERROR_MORE_DATA;
    } else if (needed) {
      std::memcpy(data, bytes.data(), needed);
    }
  }
  // A value of a type the caller did not ask for is still read back; only the result says no.
  const LSTATUS restricted = Restrict(flags, resultType, bytes.size());
  if (restricted != ERROR_SUCCESS) rc = restricted;
  if (size) *size = needed;
  if (type) *type = resultType;
  if (rc != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && data && given) std::memset(data, 0, given);
  return rc;
}

LSTATUS DeleteValue(HKEY hKey, LPCSTR valueName) {
  Locked m;
  Opened target;
  LSTATUS rc = ValueTarget(*m, hKey, KEY_SET_VALUE, &target);
  if (rc != ERROR_SUCCESS) return rc;
  auto& values = target.key->values;
  const std::string name = valueName ? valueName : "";
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (EqualNoCase(it->name, name)) {
      values.erase(it);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS DeleteKey(HKEY hKey, LPCSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  Locked m;
  Opened base;
  LSTATUS rc = Resolve(*m, hKey, &base);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> parts;
  rc = SplitSubKey(subKey, &parts);
  if (rc != ERROR_SUCCESS) return rc;
  if (base.key->deleted) return ERROR_KEY_DELETED;
  ApplyView(*m, base.key.get(), false, &parts);
  size_t consumed = 0;
  Key* key = Walk(base.key.get(), parts, &consumed);
  if (consumed < parts.size()) return ERROR_FILE_NOT_FOUND;
  // The target is opened for DELETE, which every key here grants; the roots cannot go, and
  // neither can a key that still has subkeys.
  if (!key->parent || !key->subkeys.empty()) return ERROR_ACCESS_DENIED;
  DeleteTree(key);
  return ERROR_SUCCESS;
}

LSTATUS FlushKey(HKEY hKey) {
  Locked m;
  Opened target;
  LSTATUS rc = Resolve(*m, hKey, &target);
  if (rc != ERROR_SUCCESS) return rc;
  return target.key->deleted ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

LSTATUS CloseKey(HKEY hKey) {
  if (RootIndex(hKey) >= 0) return ERROR_SUCCESS;
  std::unique_ptr<HandleObject> closed;
  Locked m;
  auto it = m->handles.find(reinterpret_cast<uintptr_t>(hKey));
  if (it == m->handles.end() || !HandleAs<KeyHandle>(it->second.get())) return ERROR_INVALID_HANDLE;
  closed = std::move(it->second);
  m->handles.erase(it);
  closed->OnClose(*m);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Control-side paths: "HKLM\\SYSTEM\\X" or "HKEY_LOCAL_MACHINE\\SYSTEM\\X"
// ---------------------------------------------------------------------------------------------

bool ParseControlPath(const std::string& path, int* root, std::vector<std::string>* parts) {
  static const struct {
    const char* shortName;
    const char* longName;
  } kRoots[4] = {{"HKCR", "HKEY_CLASSES_ROOT"},
                 {"HKCU", "HKEY_CURRENT_USER"},
                 {"HKLM", "HKEY_LOCAL_MACHINE"},
                 {"HKU", "HKEY_USERS"}};
  const size_t slash = path.find('\\');
  const std::string rootName = path.substr(0, slash);
  *root = -1;
  for (int i = 0; i < 4; ++i) {
    if (EqualNoCase(rootName, kRoots[i].shortName) || EqualNoCase(rootName, kRoots[i].longName)) *root = i;
  }
  if (*root < 0) return false;
  *parts = slash == std::string::npos ? std::vector<std::string>{} : SplitOn(path.substr(slash + 1), '\\');
  return true;
}

// The key a control path names, or null.
Key* FindControlKey(Machine& m, const std::string& path) {
  int root = 0;
  std::vector<std::string> parts;
  if (!ParseControlPath(path, &root, &parts)) return nullptr;
  size_t consumed = 0;
  Key* key = Walk(m.roots[root].get(), parts, &consumed);
  return consumed == parts.size() ? key : nullptr;
}

void DropVolatile(Key* key) {
  std::vector<Key*> doomed;
  for (auto& [folded, child] : key->subkeys) {
    if (child->isVolatile) doomed.push_back(child.get());
    else DropVolatile(child.get());
  }
  for (Key* child : doomed) DeleteTree(child);
}

}  // namespace
}  // namespace detail

using detail::Locked;

bool RegKeyExists(const std::string& keyPath) {
  Locked m;
  return detail::FindControlKey(*m, keyPath) != nullptr;
}

bool RegKeyIsVolatile(const std::string& keyPath) {
  Locked m;
  const detail::Key* key = detail::FindControlKey(*m, keyPath);
  return key && key->isVolatile;
}

std::optional<RegValue> RegGet(const std::string& keyPath, const std::string& valueName) {
  Locked m;
  detail::Key* key = detail::FindControlKey(*m, keyPath);
  if (!key) return std::nullopt;
  const detail::Value* value = key->FindValue(valueName);
  if (!value) return std::nullopt;
  RegValue out;
  out.type = value->type;
  out.data = value->data;
  return out;
}

void RegSet(const std::string& keyPath, const std::string& valueName, const RegValue& value,
            bool isVolatile) {
  Locked m;
  int root = 0;
  std::vector<std::string> parts;
  if (!detail::ParseControlPath(keyPath, &root, &parts)) {
    throw std::invalid_argument("simwin::RegSet: not a registry path: " + keyPath);
  }
  size_t consumed = 0;
  detail::Key* key = detail::Walk(m->roots[root].get(), parts, &consumed);
  // Windows allows no non-volatile key below a volatile one; keys made here follow that.
  for (size_t i = consumed; i < parts.size(); ++i) {
    key = detail::NewChild(key, parts[i], isVolatile || key->isVolatile);
  }
  detail::Value* existing = key->FindValue(valueName);
  if (!existing) {
    key->values.push_back(detail::Value{valueName, 0, {}});
    existing = &key->values.back();
  }
  existing->type = value.type;
  existing->data = value.data;
}

void RegSetDword(const std::string& keyPath, const std::string& valueName, uint32_t value) {
  RegValue v;
  v.type = REG_DWORD;
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  RegSet(keyPath, valueName, v);
}

void RegSetSz(const std::string& keyPath, const std::string& valueName, const std::string& text) {
  RegValue v;
  v.type = REG_SZ;
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  RegSet(keyPath, valueName, v);
}

bool RegDelete(const std::string& keyPath, const std::string& valueName) {
  Locked m;
  detail::Key* key = detail::FindControlKey(*m, keyPath);
  if (!key) return false;
  for (auto it = key->values.begin(); it != key->values.end(); ++it) {
    if (detail::EqualNoCase(it->name, valueName)) {
      key->values.erase(it);
      return true;
    }
  }
  return false;
}

bool RegDeleteKeyTree(const std::string& keyPath) {
  Locked m;
  detail::Key* key = detail::FindControlKey(*m, keyPath);
  if (!key || !key->parent) return false;
  detail::DeleteTree(key);
  return true;
}

void RegDropVolatileKeys() {
  Locked m;
  for (auto& root : m->roots) detail::DropVolatile(root.get());
}

}  // namespace simwin

// ---------------------------------------------------------------------------------------------
// Win32
// ---------------------------------------------------------------------------------------------

using simwin::detail::Finish;
using simwin::detail::KeyArgument;

SIMWIN_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                          DWORD dwOptions, REGSAM samDesired,
                                          const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)lpSecurityAttributes;
  static const char kApi[] = "RegCreateKeyExA";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"key", KeyArgument(hKey, lpSubKey)},
                                {"options", simwin::detail::Num(dwOptions)},
                                {"access", simwin::detail::Num(samDesired)}};
      })) {
    if (phkResult) *phkResult = nullptr;
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::OpenOrCreate(hKey, lpSubKey, true, dwOptions, samDesired, phkResult,
                                                   lpdwDisposition));
}

SIMWIN_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                        PHKEY phkResult) {
  (void)ulOptions;
  static const char kApi[] = "RegOpenKeyExA";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"key", KeyArgument(hKey, lpSubKey)}, {"access", simwin::detail::Num(samDesired)}};
      })) {
    if (phkResult) *phkResult = nullptr;
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::OpenOrCreate(hKey, lpSubKey, false, 0, samDesired, phkResult, nullptr));
}

SIMWIN_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                         const BYTE* lpData, DWORD cbData) {
  (void)Reserved;
  static const char kApi[] = "RegSetValueExA";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"key", KeyArgument(hKey, nullptr)},
                                {"name", lpValueName ? lpValueName : ""},
                                {"type", simwin::detail::Num(dwType)},
                                {"size", simwin::detail::Num(cbData)}};
      })) {
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::SetValue(hKey, lpValueName, dwType, lpData, cbData));
}

SIMWIN_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                           LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  static const char kApi[] = "RegQueryValueExA";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"key", KeyArgument(hKey, nullptr)}, {"name", lpValueName ? lpValueName : ""}};
      })) {
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::QueryValue(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData));
}

SIMWIN_API LSTATUS WINAPI RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags,
                                       LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
  static const char kApi[] = "RegGetValueA";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"key", KeyArgument(hkey, lpSubKey)}, {"name", lpValue ? lpValue : ""}};
      })) {
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::GetValue(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData));
}

SIMWIN_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  static const char kApi[] = "RegDeleteValueA";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"key", KeyArgument(hKey, nullptr)}, {"name", lpValueName ? lpValueName : ""}};
      })) {
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::DeleteValue(hKey, lpValueName));
}

SIMWIN_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  static const char kApi[] = "RegDeleteKeyA";
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"key", KeyArgument(hKey, lpSubKey)}}; })) {
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::DeleteKey(hKey, lpSubKey));
}

SIMWIN_API LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  static const char kApi[] = "RegFlushKey";
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"key", KeyArgument(hKey, nullptr)}}; })) {
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::FlushKey(hKey));
}

SIMWIN_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  static const char kApi[] = "RegCloseKey";
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"key", KeyArgument(hKey, nullptr)}}; })) {
    return Finish(kApi, static_cast<LSTATUS>(*fault));
  }
  return Finish(kApi, simwin::detail::CloseKey(hKey));
}
