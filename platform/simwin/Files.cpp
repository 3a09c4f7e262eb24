// Files: drive paths mapped to host folders, CreateFileA with Windows' dispositions and share
// modes, and CloseHandle for every kind of handle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/simwin/Devices.h"
#include "platform/simwin/Machine.h"

namespace simwin {
namespace detail {

namespace {

// File access rights as the file system sees them.
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kFileAppendData = 0x0004;
constexpr uint32_t kFileExecute = 0x0020;
constexpr uint32_t kFileGenericRead = 0x00120089;
constexpr uint32_t kFileGenericWrite = 0x00120116;
constexpr uint32_t kFileGenericExecute = 0x001200A0;
constexpr uint32_t kFileAllAccess = 0x001F01FF;
constexpr uint32_t kMaximumAllowed = 0x02000000;

uint32_t MapFileAccess(DWORD access) {
  uint32_t mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | kMaximumAllowed);
  if (access & GENERIC_READ) mapped |= kFileGenericRead;
  if (access & GENERIC_WRITE) mapped |= kFileGenericWrite;
  if (access & GENERIC_EXECUTE) mapped |= kFileGenericExecute;
  if (access & (GENERIC_ALL | kMaximumAllowed)) mapped |= kFileAllAccess;
  return mapped;
}

bool Reads(uint32_t access) { return access & (kFileReadData | kFileExecute); }
bool Writes(uint32_t access) { return access & (kFileWriteData | kFileAppendData); }
bool Deletes(uint32_t access) { return access & DELETE; }

// The share check every open of a file goes through: the new open must be allowed by the
// share mode of each existing one, and must itself share what each existing one does. An open
// that neither reads, writes nor deletes (attributes only) takes no part in either direction.
bool ShareCompatible(const FileHandle& existing, uint32_t access, uint32_t share) {
  const bool r = Reads(access), w = Writes(access), d = Deletes(access);
  if (!r && !w && !d) return true;
  const bool er = Reads(existing.access), ew = Writes(existing.access), ed = Deletes(existing.access);
  if (!er && !ew && !ed) return true;
  if (r && !(existing.share & FILE_SHARE_READ)) return false;
  if (w && !(existing.share & FILE_SHARE_WRITE)) return false;
  if (d && !(existing.share & FILE_SHARE_DELETE)) return false;
  if (er && !(share & FILE_SHARE_READ)) return false;
  if (ew && !(share & FILE_SHARE_WRITE)) return false;
  if (ed && !(share & FILE_SHARE_DELETE)) return false;
  return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Characters Windows refuses in a file name.
bool IsInvalidNameChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

enum class PathKind { kEmpty, kDrive, kDevice, kOther };

struct WinPath {
  PathKind kind = PathKind::kOther;
  char drive = 0;                  // upper case
  std::vector<std::string> parts;  // "." and ".." already applied
  bool trailingSeparator = false;
  bool invalidName = false;
};

WinPath ParseWindowsPath(const std::string& path) {
  WinPath out;
  std::string s = path;
  // The long-path prefix in front of a drive letter changes nothing here.
  if (s.size() >= 6 && s.compare(0, 4, "\\\\?\\") == 0 && IsDriveLetter(s[4]) && s[5] == ':') s = s.substr(4);
  if (s.empty()) {
    out.kind = PathKind::kEmpty;
    return out;
  }
  if (s.size() >= 4 && IsSeparator(s[0]) && IsSeparator(s[1]) && (s[2] == '.' || s[2] == '?') && IsSeparator(s[3])) {
    out.kind = PathKind::kDevice;
    return out;
  }
  // Only absolute drive paths: "C:" alone names the drive's root folder, "C:x" is relative.
  if (!(s.size() >= 2 && IsDriveLetter(s[0]) && s[1] == ':' && (s.size() == 2 || IsSeparator(s[2])))) {
    out.kind = PathKind::kOther;
    return out;
  }
  out.kind = PathKind::kDrive;
  out.drive = static_cast<char>(s[0] & ~0x20);
  out.trailingSeparator = s.size() > 2 && IsSeparator(s.back());
  size_t i = 2;
  while (i < s.size()) {
    while (i < s.size() && IsSeparator(s[i])) ++i;
    size_t end = i;
    while (end < s.size() && !IsSeparator(s[end])) ++end;
    if (end > i) {
      const std::string part = s.substr(i, end - i);
      if (part == ".") {
      } else if (part == "..") {
        if (!out.parts.empty()) out.parts.pop_back();
      } else {
        if (std::any_of(part.begin(), part.end(), IsInvalidNameChar)) out.invalidName = true;
        out.parts.push_back(part);
      }
    }
    i = end;
  }
  return out;
}

// The entry of host folder `dir` that `name` names without regard to case; the first in byte
// order when several do. Empty when there is none.
std::string FindEntry(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::string best;
  while (dirent* entry = readdir(d)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (EqualNoCase(candidate, name) && (best.empty() || candidate < best)) best = candidate;
  }
  closedir(d);
  return best;
}

struct Resolved {
  std::string drive;  // host folder of the drive
  std::string host;   // host path of the whole path
  std::string parent; // host path of the folder holding the last component
};

Resolved ResolveHost(const std::string& machineDir, const WinPath& path) {
  Resolved out;
  out.drive = machineDir + "/" + std::string(1, path.drive);
  out.host = out.drive;
  out.parent = out.drive;
  bool existing = true;
  for (const std::string& part : path.parts) {
    out.parent = out.host;
    std::string entry;
    if (existing) entry = FindEntry(out.host, part);
    if (entry.empty()) {
      existing = false;
      entry = part;
    }
    out.host += "/" + entry;
  }
  return out;
}

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    default: return ERROR_ACCESS_DENIED;
  }
}

bool SameFileOpen(const Machine& m, const FileId& id, const FileHandle* except) {
  for (const auto& [value, object] : m.handles) {
    const auto* file = dynamic_cast<const FileHandle*>(object.get());
    if (file && file != except && file->id == id) return true;
  }
  return false;
}

bool IsDeletePending(const Machine& m, const FileId& id) {
  return std::find(m.deletePending.begin(), m.deletePending.end(), id) != m.deletePending.end();
}

struct OpenResult {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;  // the last error the call leaves, on success too
};

OpenResult Fail(DWORD error) {
  OpenResult r;
  r.error = error;
  return r;
}

OpenResult OpenFile(const std::string& name, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                    DWORD flags) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return Fail(ERROR_INVALID_PARAMETER);
  const WinPath path = ParseWindowsPath(name);
  if (path.kind == PathKind::kEmpty) return Fail(ERROR_PATH_NOT_FOUND);
  if (path.kind == PathKind::kDevice) {
    DWORD error = ERROR_FILE_NOT_FOUND;
    Locked m;
    const uintptr_t device = OpenDevice(*m, name, desiredAccess, shareMode, &error);
    if (!device) return Fail(error);
    OpenResult r;
    r.handle = reinterpret_cast<HANDLE>(device);
    return r;
  }
  // Network and relative paths lead nowhere on this machine.
  if (path.kind != PathKind::kDrive) return Fail(ERROR_FILE_NOT_FOUND);
  if (path.invalidName) return Fail(ERROR_INVALID_NAME);

  uint32_t access = MapFileAccess(desiredAccess);
  const bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (deleteOnClose) access |= DELETE;

  Locked m;
  const Resolved where = ResolveHost(m->dir, path);
  struct stat st;
  if (stat(where.drive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
  if (stat(where.parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);

  const bool exists = stat(where.host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    // A folder cannot be opened as a file; with a trailing separator Windows reports the path.
    if (path.trailingSeparator) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
  }
  if (path.trailingSeparator) {
    const bool opensOnly = disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING;
    return Fail(!exists && opensOnly ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
  }

  int fd = -1;
  if (exists) {
    if (disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
    const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (IsDeletePending(*m, id)) return Fail(ERROR_ACCESS_DENIED);
    const bool overwrites = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Overwriting writes the file: the share check counts it as a write.
    const uint32_t checked = overwrites ? (access | kFileWriteData) : access;
    for (const auto& [value, object] : m->handles) {
      const auto* file = dynamic_cast<const FileHandle*>(object.get());
      if (file && file->id == id && !ShareCompatible(*file, checked, shareMode)) return Fail(ERROR_SHARING_VIOLATION);
    }
    fd = open(where.host.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && !Writes(access) && !overwrites) fd = open(where.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrorFromErrno(errno));
    if (overwrites && ftruncate(fd, 0) != 0) {
      const int err = errno;
      close(fd);
      return Fail(ErrorFromErrno(err));
    }
  } else {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return Fail(ERROR_FILE_NOT_FOUND);
    fd = open(where.host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(ErrorFromErrno(errno));
  }

  struct stat opened;
  fstat(fd, &opened);
  auto handle = std::make_unique<FileHandle>();
  handle->id = FileId{static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino)};
  handle->hostPath = where.host;
  handle->access = access;
  handle->share = shareMode;
  handle->deleteOnClose = deleteOnClose;
  handle->fd = fd;
  OpenResult r;
  r.handle = reinterpret_cast<HANDLE>(AddHandle(*m, std::move(handle)));
  r.error = exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0;
  return r;
}

std::string KindOf(HANDLE h) {
  Locked m;
  auto it = m->handles.find(reinterpret_cast<uintptr_t>(h));
  return it == m->handles.end() ? "" : it->second->Kind();
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd >= 0) close(fd);
}

void FileHandle::OnClose(Machine& m) {
  const bool othersOpen = SameFileOpen(m, id, this);
  auto pending = std::find(m.deletePending.begin(), m.deletePending.end(), id);
  if (othersOpen) {
    if (deleteOnClose && pending == m.deletePending.end()) m.deletePending.push_back(id);
    return;
  }
  if (deleteOnClose || pending != m.deletePending.end()) unlink(hostPath.c_str());
  if (pending != m.deletePending.end()) m.deletePending.erase(pending);
}

}  // namespace detail

std::string HostPath(const std::string& windowsPath) {
  const detail::WinPath path = detail::ParseWindowsPath(windowsPath);
  if (path.kind != detail::PathKind::kDrive) return "";
  std::string dir;
  {
    detail::Locked m;
    dir = m->dir;
  }
  return detail::ResolveHost(dir, path).host;
}

}  // namespace simwin

SIMWIN_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  using simwin::detail::Num;
  static const char kApi[] = "CreateFileA";
  const std::string name = lpFileName ? lpFileName : "";
  if (auto fault = simwin::EnterCall(kApi, {{"path", name},
                                            {"access", Num(dwDesiredAccess)},
                                            {"share", Num(dwShareMode)},
                                            {"disposition", Num(dwCreationDisposition)}})) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return INVALID_HANDLE_VALUE;
  }
  const simwin::detail::OpenResult r = simwin::detail::OpenFile(name, dwDesiredAccess, dwShareMode,
                                                                dwCreationDisposition, dwFlagsAndAttributes);
  simwin::FinishCall(kApi, r.handle == INVALID_HANDLE_VALUE ? r.error : 0);
  SetLastError(r.error);
  return r.handle;
}

SIMWIN_API BOOL WINAPI CloseHandle(HANDLE hObject) {
  static const char kApi[] = "CloseHandle";
  if (auto fault = simwin::EnterCall(kApi, {{"handle", simwin::detail::HandleText(hObject)},
                                            {"kind", simwin::detail::KindOf(hObject)}})) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  // (HANDLE)-1 is also the current process's pseudo handle, which closes without complaint.
  if (hObject == INVALID_HANDLE_VALUE) {
    simwin::FinishCall(kApi, 0);
    return TRUE;
  }
  std::unique_ptr<simwin::detail::HandleObject> closed;
  {
    simwin::detail::Locked m;
    auto it = m->handles.find(reinterpret_cast<uintptr_t>(hObject));
    if (it != m->handles.end()) {
      closed = std::move(it->second);
      m->handles.erase(it);
      closed->OnClose(*m);
    }
  }
  if (!closed) {
    simwin::FinishCall(kApi, ERROR_INVALID_HANDLE);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  simwin::FinishCall(kApi, 0);
  return TRUE;
}
