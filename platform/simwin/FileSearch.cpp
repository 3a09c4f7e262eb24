// File search and existence: FindFirstFileA, FindNextFileA, FindClose and shlwapi's
// PathFileExistsA over the drive mapping, and the control side's file times.
//
// What Windows does and this follows:
// - The last component of the path is the pattern, the rest names the folder to search. A
//   path ending in a separator has an empty pattern: nothing matches (ERROR_FILE_NOT_FOUND, or
//   ERROR_PATH_NOT_FOUND when the folder is missing). A missing folder is ERROR_PATH_NOT_FOUND,
//   a file in its place ERROR_DIRECTORY, a wildcard in a folder name ERROR_INVALID_NAME.
// - Patterns follow the Win32 rules: "?" matches one character or none at a dot or the end,
//   "*" before a dot stops at the name's last dot, ".*" or ".?" also match no extension at
//   all, so "*.*" matches every name and "*.dmp" the names whose last extension is "dmp".
//   Trailing dots and spaces of the pattern go, as in every Win32 path ("*." is "*"). Names
//   compare without regard to ASCII case.
// - A folder other than a drive's root lists "." and ".." first; then the names in the order
//   NTFS keeps them (by upper-cased name). Entries are taken when the search starts.
// - Files report FILE_ATTRIBUTE_ARCHIVE (plus READONLY when the host file is not writable),
//   folders FILE_ATTRIBUTE_DIRECTORY. All three times are the host file's modification time:
//   Windows 10 does not update last access times, and creation times on the host follow the
//   real clock rather than the machine's. No 8.3 names are kept (cAlternateFileName is empty),
//   as on volumes with short-name creation switched off, so "*.dmp" never matches
//   "x.dmpx" through a short name.
// Relative and network paths lead nowhere on this machine, as with CreateFileA.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/simwin/Machine.h"
#include "platform/simwin/SimFileTimes.h"

namespace simwin {
namespace detail {
namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsWildcard(char c) { return c == '*' || c == '?'; }
// Characters no file name may hold (wildcards are allowed in a pattern only).
bool IsBadNameChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|';
}

struct SplitPath {
  DWORD error = ERROR_SUCCESS;
  std::string folder;  // Windows path of the folder: "C:\\a\\b" (drive root: "C:\\")
  std::string pattern;
  bool root = false;   // the folder is a drive's root
};

// Splits an absolute drive path into folder and last component; "." and ".." are applied.
SplitPath Split(const std::string& path) {
  SplitPath out;
  std::string s = path;
  if (s.size() >= 6 && s.compare(0, 4, "\\\\?\\") == 0) s = s.substr(4);
  const bool hasSeparator = s.find_first_of("\\/") != std::string::npos;
  if (s.empty() || !(s.size() >= 2 && IsDriveLetter(s[0]) && s[1] == ':' && (s.size() == 2 || IsSeparator(s[2])))) {
    out.error = hasSeparator || s.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    return out;
  }
  std::vector<std::string> parts;
  size_t i = 2;
  while (i < s.size()) {
    while (i < s.size() && IsSeparator(s[i])) ++i;
    size_t end = i;
    while (end < s.size() && !IsSeparator(s[end])) ++end;
    if (end > i) {
      const std::string part = s.substr(i, end - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (part != ".") {
        parts.push_back(part);
      }
    }
    i = end;
  }
  const bool trailing = s.size() > 2 && IsSeparator(s.back());
  if (!trailing && !parts.empty()) {
    out.pattern = parts.back();
    parts.pop_back();
    // Windows drops the trailing dots and spaces of a path's last component ("*." is "*").
    while (!out.pattern.empty() && (out.pattern.back() == '.' || out.pattern.back() == ' ')) out.pattern.pop_back();
  }
  out.root = parts.empty();
  out.folder = std::string(1, s[0]) + ":";
  for (const std::string& part : parts) {
    if (std::any_of(part.begin(), part.end(), [](char c) { return IsBadNameChar(c) || IsWildcard(c); })) {
      out.error = ERROR_INVALID_NAME;
      return out;
    }
    out.folder += "\\" + part;
  }
  if (out.root) out.folder += "\\";
  if (std::any_of(out.pattern.begin(), out.pattern.end(), IsBadNameChar)) out.error = ERROR_INVALID_NAME;
  return out;
}

// Pattern elements besides literal characters.
enum : int { kStar = -1, kOne = -2, kDosStar = -3, kDosQm = -4, kDosDot = -5 };

// The Win32 pattern in the terms of the file system's matcher.
std::vector<int> Translate(const std::string& pattern) {
  std::vector<int> out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (c == '?') out.push_back(kDosQm);
    else if (c == '*') out.push_back(next == '.' ? kDosStar : kStar);
    else if (c == '.' && (next == '?' || next == '*')) out.push_back(kDosDot);
    else out.push_back(static_cast<unsigned char>(FoldAscii(c)));
  }
  return out;
}

bool Matches(const std::vector<int>& pat, size_t p, const std::string& name, size_t n) {
  while (p < pat.size()) {
    switch (pat[p]) {
      case kStar:
        for (size_t k = n; k <= name.size(); ++k) {
          if (Matches(pat, p + 1, name, k)) return true;
        }
        return false;
      case kDosStar: {
        // Up to the name's last dot, or all of it when there is none (or it lies behind).
        const size_t lastDot = name.rfind('.');
        const size_t limit = (lastDot == std::string::npos || lastDot < n) ? name.size() : lastDot;
        for (size_t k = n; k <= limit; ++k) {
          if (Matches(pat, p + 1, name, k)) return true;
        }
        return false;
      }
      case kDosQm:
        if (n < name.size() && name[n] != '.') {
          ++n;
          ++p;
        } else {
          while (p < pat.size() && pat[p] == kDosQm) ++p;
        }
        break;
      case kDosDot:
        if (n < name.size() && name[n] == '.') ++n;
        else if (n != name.size()) return false;
        ++p;
        break;
      default:
        if (n >= name.size() || static_cast<unsigned char>(FoldAscii(name[n])) != pat[p]) return false;
        ++n;
        ++p;
        break;
    }
  }
  return n == name.size();
}

FILETIME ToFileTime(const struct timespec& t) {
  const uint64_t v = kUnixEpochAsFileTime + static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec) * 10000000 +
                                                                  t.tv_nsec / 100);
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(v);
  out.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return out;
}

WIN32_FIND_DATAA Describe(const std::string& name, const struct stat& st) {
  WIN32_FIND_DATAA d;
  std::memset(&d, 0, sizeof(d));
  if (S_ISDIR(st.st_mode)) {
    d.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    d.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size);
  }
  d.ftLastWriteTime = ToFileTime(st.st_mtim);
  d.ftCreationTime = d.ftLastWriteTime;
  d.ftLastAccessTime = d.ftLastWriteTime;
  std::strncpy(d.cFileName, name.c_str(), MAX_PATH - 1);
  return d;
}

struct SearchHandle final : HandleObject {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
  static constexpr char kKind[] = "find";
  SG_TURN const char* Kind() const override { return kKind; }
};

std::string UpperName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The matching entries of the search, or the error it fails with.
DWORD Search(const std::string& path, std::vector<WIN32_FIND_DATAA>* found) {
  const SplitPath split = Split(path);
  if (split.error != ERROR_SUCCESS) return split.error;
  const std::string folder = HostPath(split.folder);
  struct stat st;
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
  if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  if (split.pattern.empty()) return ERROR_FILE_NOT_FOUND;

  std::vector<std::pair<std::string, std::string>> names;  // (sort key, name)
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.push_back({UpperName(name), name});
    }
    closedir(d);
  } else {
    return ERROR_ACCESS_DENIED;
  }
  std::sort(names.begin(), names.end());
  if (!split.root) {
    names.insert(names.begin(), {{"", "."}, {"", ".."}});
  }
  const std::vector<int> pattern = Translate(split.pattern);
  for (const auto& [key, name] : names) {
    if (!Matches(pattern, 0, name, 0)) continue;
    const std::string host = name == "." ? folder : name == ".." ? folder + "/.." : folder + "/" + name;
    struct stat entry;
    if (::stat(host.c_str(), &entry) != 0) continue;  // gone meanwhile, or a dangling link
    found->push_back(Describe(name, entry));
  }
  return found->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

DWORD Exists(const std::string& path) {
  const SplitPath split = Split(path);
  if (split.error != ERROR_SUCCESS) return split.error;
  if (std::any_of(split.pattern.begin(), split.pattern.end(), IsWildcard)) return ERROR_INVALID_NAME;
  const std::string folder = HostPath(split.folder);
  struct stat st;
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (split.pattern.empty()) return ERROR_SUCCESS;  // the folder itself
  const std::string host = HostPath(split.folder + "\\" + split.pattern);
  return ::stat(host.c_str(), &st) == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace
}  // namespace detail

bool SetFileLastWriteTime(const std::string& windowsPath, int64_t unixSeconds) {
  const std::string host = HostPath(windowsPath);
  if (host.empty()) return false;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, host.c_str(), times, 0) == 0;
}

std::optional<int64_t> FileLastWriteTime(const std::string& windowsPath) {
  const std::string host = HostPath(windowsPath);
  struct stat st;
  if (host.empty() || ::stat(host.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace simwin

// ---------------------------------------------------------------------------------------------
// Win32
// ---------------------------------------------------------------------------------------------

SIMWIN_API HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  static const char kApi[] = "FindFirstFileA";
  const std::string path = lpFileName ? lpFileName : "";
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"path", path}}; })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<WIN32_FIND_DATAA> found;
  const DWORD error = !lpFileName || !lpFindFileData ? ERROR_INVALID_PARAMETER : simwin::detail::Search(path, &found);
  if (error != ERROR_SUCCESS) {
    simwin::FinishCall(kApi, error);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = found.front();
  auto handle = std::make_unique<simwin::detail::SearchHandle>();
  handle->entries = std::move(found);
  handle->next = 1;
  uintptr_t value = 0;
  {
    simwin::detail::Locked m;
    value = simwin::detail::AddHandle(*m, std::move(handle));
  }
  simwin::FinishCall(kApi, 0);
  return reinterpret_cast<HANDLE>(value);
}

SIMWIN_API BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  static const char kApi[] = "FindNextFileA";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", simwin::detail::HandleText(hFindFile)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  {
    simwin::detail::Locked m;
    auto* search = simwin::detail::FindHandle<simwin::detail::SearchHandle>(*m, hFindFile);
    if (!search) error = ERROR_INVALID_HANDLE;
    else if (!lpFindFileData) error = ERROR_INVALID_PARAMETER;
    else if (search->next >= search->entries.size()) error = ERROR_NO_MORE_FILES;
    else *lpFindFileData = search->entries[search->next++];
  }
  simwin::FinishCall(kApi, error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

SIMWIN_API BOOL WINAPI FindClose(HANDLE hFindFile) {
  static const char kApi[] = "FindClose";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", simwin::detail::HandleText(hFindFile)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  return simwin::detail::CloseHandleOfKind(kApi, hFindFile, [](const simwin::detail::HandleObject* o) {
    return simwin::detail::HandleAs<simwin::detail::SearchHandle>(o) != nullptr;
  });
}

SIMWIN_API BOOL WINAPI PathFileExistsA(LPCSTR pszPath) {
  static const char kApi[] = "PathFileExistsA";
  const std::string path = pszPath ? pszPath : "";
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"path", path}}; })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  // Only the result is documented; the last error is what the attribute query left.
  const DWORD error = pszPath ? simwin::detail::Exists(path) : ERROR_INVALID_PARAMETER;
  simwin::FinishCall(kApi, error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
