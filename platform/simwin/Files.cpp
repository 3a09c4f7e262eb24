// Files: drive paths mapped to host folders, CreateFileA with Windows' dispositions and share
// modes (between processes too), ReadFile and WriteFile (overlapped or not), DeleteFileA,
// CopyFileA, SetFileTime, and CloseHandle for every kind of handle.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "host/Clock.h"
#include "platform/simwin/Devices.h"
#include "platform/simwin/FolderListings.h"
#include "platform/simwin/Machine.h"
#include "platform/simwin/Overlapped.h"
#include "platform/simwin/ServicesState.h"

namespace simwin {
namespace detail {

namespace {

// File access rights as the file system sees them.
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kFileAppendData = 0x0004;
constexpr uint32_t kFileExecute = 0x0020;
constexpr uint32_t kFileWriteAttributes = 0x0100;
constexpr uint32_t kFileGenericRead = 0x00120089;
constexpr uint32_t kFileGenericWrite = 0x00120116;
constexpr uint32_t kFileGenericExecute = 0x001200A0;
constexpr uint32_t kFileAllAccess = 0x001F01FF;
constexpr uint32_t kMaximumAllowed = 0x02000000;

constexpr DWORD kErrorDiskFull = 112;                                 // ERROR_DISK_FULL
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601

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
bool ShareCompatible(uint32_t heldAccess, uint32_t heldShare, uint32_t access, uint32_t share) {
  const bool r = Reads(access), w = Writes(access), d = Deletes(access);
  if (!r && !w && !d) return true;
  const bool er = Reads(heldAccess), ew = Writes(heldAccess), ed = Deletes(heldAccess);
  if (!er && !ew && !ed) return true;
  if (r && !(heldShare & FILE_SHARE_READ)) return false;
  if (w && !(heldShare & FILE_SHARE_WRITE)) return false;
  if (d && !(heldShare & FILE_SHARE_DELETE)) return false;
  if (er && !(share & FILE_SHARE_READ)) return false;
  if (ew && !(share & FILE_SHARE_WRITE)) return false;
  if (ed && !(share & FILE_SHARE_DELETE)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Share modes between processes
// ---------------------------------------------------------------------------------------------
//
// The handle table makes share modes hold between the handles of this process. So that they
// also hold between OS processes using the same machine folder (two test processes, a second
// simulator run), every open file handle is listed in <machine>/.simwin/opens as well, a line
// per handle:
//
//   <OS pid> <process start time> <st_dev> <st_ino> <access> <share> <key> <delete on close 0|1> <host path>
//
// and every file marked for deletion (DeleteFile while handles sharing delete are open, or a
// delete-on-close handle closed while others are) a line of its own:
//
//   D <st_dev> <st_ino> <host path>
//
// (host paths in hexadecimal, after an "x"). A file marked for deletion goes, with its line,
// once no handle of any process is listed for it any more.
//
// An flock on the file guards it, held through the whole of an open so that checking and
// listing are one step (of two processes racing to create a lock file, one wins). A handle
// leaves the list when it closes or its machine is reset. A process that dies cannot take its
// lines away, so whoever reads the table drops the lines of processes that no longer run; the
// start time tells a live process from an earlier one with the same pid; a dropped handle that
// was to delete its file on close marks the file, as its close would have. So a file marked
// for deletion goes when the processes holding it end, however they end, and with the machine
// when it is reset (a reboot): its handles leave the table then. Malformed lines are ignored.
// When the table cannot be opened, opens and pending deletions are a matter of this process
// only.

struct ShareEntry {
  int64_t pid = 0;
  uint64_t start = 0;
  FileId id;
  uint32_t access = 0;
  uint32_t share = 0;
  uint64_t key = 0;
  bool deleteOnClose = false;
  std::string hostPath;
};

struct PendingEntry {
  FileId id;
  std::string hostPath;
};

std::string ShareTablePath(const std::string& machineDir) { return machineDir + "/.simwin/opens"; }

// When OS process `pid` started (clock ticks since boot; 0 when that cannot be read), or
// nothing when it no longer runs. A zombie has already exited.
std::optional<uint64_t> ProcessStart(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) {
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return 0;
    return std::nullopt;
  }
  // The command name in parentheses may itself hold spaces and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  uint64_t start = 0;
  if (!(fields >> start)) return 0;
  return start;
}

int64_t SelfPid() { return static_cast<int64_t>(getpid()); }

class ShareTable {
 public:
  // Taking a handle off needs no table where there is none (the folder may be gone by then).
  enum class Open { kCreating, kExisting };

  ShareTable(const std::string& path, Open how) : path_(path) {
    const int flags = O_RDWR | O_CLOEXEC | (how == Open::kCreating ? O_CREAT : 0);
    fd_ = open(path.c_str(), flags, 0666);
    if (fd_ < 0 && errno == ENOENT && how == Open::kCreating) {
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0777);
      fd_ = open(path.c_str(), flags, 0666);
    }
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    Read();
  }
  ~ShareTable() {
    if (fd_ < 0) return;
    Settle();
    if (dirty_) Write();
    close(fd_);  // and with it the lock
  }
  ShareTable(const ShareTable&) = delete;
  ShareTable& operator=(const ShareTable&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Whether an open held by another process stands in the way of this one.
  bool Refuses(const FileId& id, uint32_t access, uint32_t share) const {
    const int64_t self = SelfPid();
    for (const ShareEntry& e : entries_) {
      if (e.pid != self && e.id == id && !ShareCompatible(e.access, e.share, access, share)) return true;
    }
    return false;
  }
  // Whether a handle of another process is listed for the file.
  bool HeldByOthers(const FileId& id) const {
    const int64_t self = SelfPid();
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const ShareEntry& e) { return e.pid != self && e.id == id; });
  }
  bool Pending(const FileId& id) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const PendingEntry& p) { return p.id == id; });
  }
  void MarkPending(const FileId& id, const std::string& hostPath) {
    if (Pending(id)) return;
    pending_.push_back(PendingEntry{id, hostPath});
    dirty_ = true;
  }
  void Add(const ShareEntry& entry) {
    entries_.push_back(entry);
    dirty_ = true;
  }
  void Remove(int64_t pid, uint64_t key) {
    const auto gone = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const ShareEntry& e) { return e.pid == pid && e.key == key; });
    if (gone == entries_.end()) return;
    Drop(gone);
  }

 private:
  // A handle leaves the table: a delete-on-close one marks its file.
  void Drop(std::vector<ShareEntry>::iterator entry) {
    if (entry->deleteOnClose) MarkPending(entry->id, entry->hostPath);
    entries_.erase(entry);
    dirty_ = true;
  }

  // Deletes the files marked for deletion that no listed handle holds any more. A name that
  // has come to stand for another file since is left alone.
  void Settle() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      const FileId id = it->id;
      if (std::any_of(entries_.begin(), entries_.end(), [&](const ShareEntry& e) { return e.id == id; })) {
        ++it;
        continue;
      }
      struct stat st;
      if (stat(it->hostPath.c_str(), &st) == 0 &&
          FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == id) {
        unlink(it->hostPath.c_str());
      }
      it = pending_.erase(it);
      dirty_ = true;
    }
  }

  void Read() {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = pread(fd_, buffer, sizeof(buffer), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    std::unordered_map<int64_t, std::optional<uint64_t>> started;
    std::vector<ShareEntry> gone;  // of processes that no longer run
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      if (line.compare(0, 2, "D ") == 0) {
        std::string tag, hexPath;
        PendingEntry p;
        if ((fields >> tag >> p.id.dev >> p.id.ino >> hexPath) && UnhexField(hexPath, &p.hostPath) &&
            !p.hostPath.empty() && !Pending(p.id)) {
          pending_.push_back(p);
        } else {
          dirty_ = true;
        }
        continue;
      }
      ShareEntry e;
      int deleteOnClose = 0;
      std::string hexPath;
      if (!(fields >> e.pid >> e.start >> e.id.dev >> e.id.ino >> e.access >> e.share >> e.key >> deleteOnClose >>
            hexPath) ||
          e.pid <= 0 || !UnhexField(hexPath, &e.hostPath)) {
        dirty_ = true;
        continue;
      }
      e.deleteOnClose = deleteOnClose != 0;
      auto known = started.find(e.pid);
      if (known == started.end()) known = started.emplace(e.pid, ProcessStart(e.pid)).first;
      const std::optional<uint64_t>& start = known->second;
      if (!start || (*start != 0 && e.start != 0 && *start != e.start)) {
        gone.push_back(e);
        dirty_ = true;
        continue;
      }
      entries_.push_back(e);
    }
    // What the ended processes held closes now: their delete-on-close handles mark their files,
    // and files no handle holds any more go.
    for (const ShareEntry& e : gone) {
      if (e.deleteOnClose) MarkPending(e.id, e.hostPath);
    }
    Settle();
  }
  void Write() {
    std::string text;
    for (const ShareEntry& e : entries_) {
      text += Num(static_cast<uint64_t>(e.pid)) + " " + Num(e.start) + " " + Num(e.id.dev) + " " + Num(e.id.ino) + " " +
              Num(e.access) + " " + Num(e.share) + " " + Num(e.key) + " " + (e.deleteOnClose ? "1 " : "0 ") +
              HexField(e.hostPath) + "\n";
    }
    for (const PendingEntry& p : pending_) {
      text += "D " + Num(p.id.dev) + " " + Num(p.id.ino) + " " + HexField(p.hostPath) + "\n";
    }
    // Emptied first: a write cut short loses lines (and ends in a malformed one) rather than
    // leaving lines behind that would keep a live process's closed handles in the way.
    if (ftruncate(fd_, 0) != 0) return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::string path_;
  int fd_ = -1;
  bool dirty_ = false;
  std::vector<ShareEntry> entries_;
  std::vector<PendingEntry> pending_;
};

std::atomic<uint64_t> g_nextShareKey{1};

// Takes the handle off its share table, once, and only in the process that listed it. True when
// the table took it off: the table then sees to a deletion the handle's close completes.
bool Unlist(FileHandle& file) {
  if (file.shareTable.empty() || file.ownerPid != SelfPid()) return false;
  ShareTable table(file.shareTable, ShareTable::Open::kExisting);
  table.Remove(file.ownerPid, file.shareKey);
  file.shareTable.clear();
  return table.ok();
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

struct Resolved {
  std::string drive;   // host folder of the drive
  std::string host;    // host path of the whole path
  std::string parent;  // host path of the folder holding the last component
  // What the lookup proved by listing them: the drive's folder, and the folder holding the last
  // component, are folders.
  bool driveIsFolder = false;
  bool parentIsFolder = false;
  // The folder holding the last component was listed and searchable, and none of its names is
  // the last component's: opening the host path fails with ENOENT.
  bool lastAbsent = false;
};

Resolved ResolveHost(const std::string& machineDir, const WinPath& path, uint64_t* generation = nullptr) {
  Resolved out;
  out.drive = machineDir + "/" + std::string(1, path.drive);
  size_t listed = 0;
  bool lastSearchable = false;
  const std::vector<std::string> found =
      LookUpParts(out.drive, path.parts, &listed, generation, &lastSearchable);
  out.host = out.drive;
  out.parent = out.drive;
  for (size_t i = 0; i < path.parts.size(); ++i) {
    out.parent = out.host;
    // A component that does not exist yet keeps the case it was given.
    out.host += "/" + (i < found.size() ? found[i] : path.parts[i]);
  }
  // The chain of folders is the drive's, then one per part found; the last part's folder is
  // the one before it.
  out.driveIsFolder = listed >= 1;
  out.parentIsFolder = !path.parts.empty() && listed >= path.parts.size();
  // A name or path too long for the host fails with ENAMETOOLONG instead, whatever is there.
  out.lastAbsent = out.parentIsFolder && listed == path.parts.size() && lastSearchable &&
                   found.size() + 1 == path.parts.size() && path.parts.back().size() <= NAME_MAX &&
                   out.host.size() < PATH_MAX;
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
    const auto* file = HandleAs<FileHandle>(object.get());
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
    const uintptr_t device = OpenDevice(*m, name, desiredAccess, shareMode, flags, &error);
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
  ShareTable table(ShareTablePath(m->dir), ShareTable::Open::kCreating);
  const int64_t self = SelfPid();
  struct stat st;
  // The lookup has listed the folders it could: what it did not reach is looked at here.
  if (!where.driveIsFolder && (stat(where.drive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  if (!where.parentIsFolder && (stat(where.parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }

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
    if (IsDeletePending(*m, id) || table.Pending(id)) return Fail(ERROR_ACCESS_DENIED);
    const bool overwrites = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Overwriting writes the file: the share check counts it as a write.
    const uint32_t checked = overwrites ? (access | kFileWriteData) : access;
    // A handle a forked child inherited belongs to its parent: the share table speaks for it.
    for (const auto& [value, object] : m->handles) {
      const auto* file = HandleAs<FileHandle>(object.get());
      if (file && file->ownerPid == self && file->id == id &&
          !ShareCompatible(file->access, file->share, checked, shareMode)) {
        return Fail(ERROR_SHARING_VIOLATION);
      }
    }
    if (table.Refuses(id, checked, shareMode)) return Fail(ERROR_SHARING_VIOLATION);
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
  handle->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  handle->fd = fd;
  handle->ownerPid = self;
  handle->shareKey = g_nextShareKey++;
  if (table.ok()) {
    ShareEntry listed;
    listed.pid = self;
    listed.start = ProcessStart(self).value_or(0);
    listed.id = handle->id;
    listed.access = access;
    listed.share = shareMode;
    listed.key = handle->shareKey;
    listed.deleteOnClose = deleteOnClose;
    listed.hostPath = where.host;
    table.Add(listed);
    handle->shareTable = table.path();
  }
  OpenResult r;
  r.handle = reinterpret_cast<HANDLE>(AddHandle(*m, std::move(handle)));
  r.error = exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0;
  return r;
}

// Whether `id` is the image of a loaded driver: the memory manager maps it, and a mapped image
// cannot be deleted.
bool IsLoadedDriverImage(Machine& m, const FileId& id) {
  for (const std::string& image : LoadedDriverImages(m)) {
    const WinPath path = ParseWindowsPath(image);
    if (path.kind != PathKind::kDrive) continue;
    struct stat st;
    if (stat(ResolveHost(m.dir, path).host.c_str(), &st) != 0) continue;
    if (FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == id) return true;
  }
  return false;
}

// DeleteFile: an open for DELETE sharing everything, then the delete disposition. An open
// handle that does not share delete refuses the open (ERROR_SHARING_VIOLATION); a file already
// pending deletion, a folder, a read-only file and a loaded driver's image refuse it with
// ERROR_ACCESS_DENIED.
// While handles stay open, of this process or (through the share table) another, the file is
// only marked: its name stays until the last of them closes, and opens meanwhile fail with
// ERROR_ACCESS_DENIED.
DWORD DeleteFileNamed(const std::string& name) {
  const WinPath path = ParseWindowsPath(name);
  if (path.kind == PathKind::kEmpty) return ERROR_PATH_NOT_FOUND;
  if (path.kind != PathKind::kDrive) return ERROR_FILE_NOT_FOUND;
  if (path.invalidName) return ERROR_INVALID_NAME;
  Locked m;
  const Resolved where = ResolveHost(m->dir, path);
  ShareTable table(ShareTablePath(m->dir), ShareTable::Open::kCreating);
  struct stat st;
  if (stat(where.drive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (stat(where.parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (stat(where.host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (S_ISDIR(st.st_mode)) return path.trailingSeparator ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (path.trailingSeparator) return ERROR_INVALID_NAME;
  const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (IsDeletePending(*m, id) || table.Pending(id)) return ERROR_ACCESS_DENIED;
  constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const int64_t self = SelfPid();
  bool openHere = false;
  for (const auto& [value, object] : m->handles) {
    const auto* file = HandleAs<FileHandle>(object.get());
    if (!file || file->ownerPid != self || !(file->id == id)) continue;
    if (!ShareCompatible(file->access, file->share, DELETE, kShareAll)) return ERROR_SHARING_VIOLATION;
    openHere = true;
  }
  if (table.Refuses(id, DELETE, kShareAll)) return ERROR_SHARING_VIOLATION;
  // The delete disposition is refused for a read-only file (simwin's read-only attribute is a
  // host file without its owner's write permission) and for a mapped image.
  if (!(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
  if (IsLoadedDriverImage(*m, id)) return ERROR_ACCESS_DENIED;
  const bool heldElsewhere = table.HeldByOthers(id);
  if (openHere || heldElsewhere) {
    if (openHere) m->deletePending.push_back(id);
    if (table.ok()) table.MarkPending(id, where.host);
    return ERROR_SUCCESS;
  }
  if (unlink(where.host.c_str()) != 0) return ErrorFromErrno(errno) == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Closes a handle simwin opened for its own use: neither recorded nor faulted.
void CloseOwnHandle(HANDLE h) {
  std::unique_ptr<HandleObject> closed;
  Locked m;
  auto it = m->handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == m->handles.end()) return;
  closed = std::move(it->second);
  m->handles.erase(it);
  closed->OnClose(*m);
}

// CopyFile: the source opened for reading, sharing read and write as any reader must with the
// writers before it, and the target for writing, shared with nobody while it is written: an
// open handle in the way refuses the copy as it would refuse such an open
// (ERROR_SHARING_VIOLATION), and so does a copy of a file onto itself. The target takes the
// source's bytes, its attributes (simwin's read-only attribute is the owner's write permission)
// and its last write time. `failIfExists` keeps an existing target (ERROR_FILE_EXISTS); an
// existing read-only target refuses to be replaced (ERROR_ACCESS_DENIED).
DWORD CopyFileNamed(const std::string& from, const std::string& to, bool failIfExists) {
  for (const std::string* name : {&from, &to}) {
    const WinPath path = ParseWindowsPath(*name);
    if (path.kind == PathKind::kEmpty) return ERROR_PATH_NOT_FOUND;
    if (path.kind != PathKind::kDrive) return ERROR_FILE_NOT_FOUND;
  }
  const OpenResult source = OpenFile(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (source.handle == INVALID_HANDLE_VALUE) return source.error;
  bool readOnlyTarget = false;
  {
    Locked m;
    struct stat st;
    readOnlyTarget = stat(ResolveHost(m->dir, ParseWindowsPath(to)).host.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     !(st.st_mode & S_IWUSR);
  }
  if (readOnlyTarget) {
    CloseOwnHandle(source.handle);
    return failIfExists ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
  }
  const OpenResult target = OpenFile(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, 0);
  if (target.handle == INVALID_HANDLE_VALUE) {
    CloseOwnHandle(source.handle);
    return target.error;
  }
  DWORD error = ERROR_SUCCESS;
  {
    Locked m;
    const FileHandle* in = FindHandle<FileHandle>(*m, source.handle);
    const FileHandle* out = FindHandle<FileHandle>(*m, target.handle);
    struct stat st;
    if (in == nullptr || out == nullptr || fstat(in->fd, &st) != 0) {
      error = ERROR_ACCESS_DENIED;
    } else {
      char buffer[65536];
      off_t at = 0;
      for (;;) {
        const ssize_t n = pread(in->fd, buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = ErrorFromErrno(errno);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && error == ERROR_SUCCESS;) {
          const ssize_t w = pwrite(out->fd, buffer + done, static_cast<size_t>(n - done), at + done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) error = w < 0 && errno == ENOSPC ? kErrorDiskFull : ERROR_ACCESS_DENIED;
          else done += w;
        }
        if (error != ERROR_SUCCESS) break;
        at += n;
      }
      if (error == ERROR_SUCCESS) {
        fchmod(out->fd, st.st_mode & 0777);
        const struct timespec times[2] = {st.st_mtim, st.st_mtim};
        futimens(out->fd, times);
      }
    }
  }
  CloseOwnHandle(target.handle);
  CloseOwnHandle(source.handle);
  return error;
}

// SetFileTime on a file handle: a time not given stays as it is. The file system keeps one time
// (the host file's modification time) for all three, so the last write time is the one that
// counts; a handle without the right to write attributes is refused.
DWORD SetTimesOf(HANDLE h, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  Locked m;
  const FileHandle* file = FindHandle<FileHandle>(*m, h);
  if (file == nullptr) return ERROR_INVALID_HANDLE;
  if (!(file->access & kFileWriteAttributes)) return ERROR_ACCESS_DENIED;
  auto toTimespec = [](const FILETIME* t) {
    struct timespec out;
    if (t == nullptr) {
      out.tv_sec = 0;
      out.tv_nsec = UTIME_OMIT;
      return out;
    }
    const int64_t ticks = static_cast<int64_t>(static_cast<uint64_t>(t->dwHighDateTime) << 32 | t->dwLowDateTime) -
                          static_cast<int64_t>(kUnixEpochAsFileTime);
    int64_t seconds = ticks / 10000000;
    int64_t rest = ticks % 10000000;
    if (rest < 0) {
      rest += 10000000;
      --seconds;
    }
    out.tv_sec = static_cast<time_t>(seconds);
    out.tv_nsec = static_cast<long>(rest * 100);
    return out;
  };
  const struct timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
  if (futimens(file->fd, times) != 0) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

std::string KindOf(HANDLE h) {
  Locked m;
  auto it = m->handles.find(reinterpret_cast<uintptr_t>(h));
  return it == m->handles.end() ? "" : it->second->Kind();
}

}  // namespace

void SettleDeletions(const std::string& machineDir) {
  ShareTable table(ShareTablePath(machineDir), ShareTable::Open::kExisting);  // reading settles
}

FileHandle::~FileHandle() {
  Unlist(*this);
  if (fd >= 0) close(fd);
}

void FileHandle::OnClose(Machine& m) {
  // A listed handle's table deletes the file once no process holds it (after taking the line
  // off, so that no other process meets a stale one); the rest is this process's record.
  const bool listed = Unlist(*this);
  const bool othersOpen = SameFileOpen(m, id, this);
  auto pending = std::find(m.deletePending.begin(), m.deletePending.end(), id);
  if (othersOpen) {
    if (deleteOnClose && pending == m.deletePending.end()) m.deletePending.push_back(id);
    return;
  }
  const bool marked = deleteOnClose || pending != m.deletePending.end();
  if (pending != m.deletePending.end()) m.deletePending.erase(pending);
  if (marked && !listed) unlink(hostPath.c_str());
}

}  // namespace detail

namespace {

// The host utilities map the same few paths on every turn of the module's loop: their answers
// are kept for as long as the folder listings they rest on.
struct MappedPath {
  uint64_t generation = 0;
  std::string host;
  bool absent = false;
};
std::mutex g_mappedMutex;
std::unordered_map<std::string, MappedPath>* g_mapped = new std::unordered_map<std::string, MappedPath>;
constexpr size_t kMaxMappedPaths = 4096;

// The answer a thread had last, and for which machine: a thread mostly asks for the path it
// asked for last (the module's loop, for its flag file on every turn), and then needs neither
// the machine's lock nor the shared answers.
struct LastMapped {
  uint64_t machine = 0;
  std::string windowsPath;
  MappedPath answer;
};

}  // namespace

namespace {

// Maps `windowsPath` into `host` and tells whether the mapping proved the file absent; the host
// path of an absent file is left out unless `hostOfAbsent`.
SG_TURN bool MapHostPath(const std::string& windowsPath, bool hostOfAbsent, std::string& host) {
  thread_local LastMapped last;
  // Read before the machine's folder below: an answer worked out on a newer machine is never
  // kept under an older one's number.
  const uint64_t machine = detail::g_machineSerial.load();
  const uint64_t now = detail::FolderListingGeneration();
  const auto answer = [&](const MappedPath& a) {
    if (hostOfAbsent || !a.absent) host = a.host;
    return a.absent;
  };
  if (last.answer.generation == now && last.machine == machine && last.windowsPath == windowsPath) {
    return answer(last.answer);
  }
  // The key of a kept answer is built in a buffer of the thread's own, which keeps its room from
  // one call to the next: the answer is most often kept, and the lookup then makes no text but
  // the answer.
  thread_local std::string keyBuffer;
  size_t dirSize = 0;
  {
    detail::Locked m;
    keyBuffer.assign(m->dir);
    dirSize = m->dir.size();
  }
  keyBuffer += '\n';
  keyBuffer += windowsPath;
  const auto keep = [&](const MappedPath& a) {
    last.machine = machine;
    last.windowsPath = windowsPath;
    last.answer = a;
  };
  {
    std::lock_guard<std::mutex> lock(g_mappedMutex);
    auto it = g_mapped->find(keyBuffer);
    if (it != g_mapped->end() && it->second.generation == now) {
      keep(it->second);
      return answer(it->second);
    }
  }
  const std::string key = keyBuffer;
  const detail::WinPath path = detail::ParseWindowsPath(windowsPath);
  if (path.kind != detail::PathKind::kDrive) return false;
  uint64_t generation = 0;
  const detail::Resolved where = detail::ResolveHost(key.substr(0, dirSize), path, &generation);
  const MappedPath mapped{generation, where.host, where.lastAbsent};
  if (generation != 0) {
    keep(mapped);
    std::lock_guard<std::mutex> lock(g_mappedMutex);
    if (g_mapped->size() >= kMaxMappedPaths) g_mapped->clear();
    (*g_mapped)[key] = mapped;
  }
  return answer(mapped);
}

}  // namespace

std::string HostPath(const std::string& windowsPath) { return HostPath(windowsPath, nullptr); }

std::string HostPath(const std::string& windowsPath, HostPathFacts* facts) {
  std::string host;
  const bool absent = MapHostPath(windowsPath, true, host);
  if (facts) *facts = HostPathFacts{absent};
  return host;
}

SG_TURN bool HostPathOfExisting(const std::string& windowsPath, std::string& host) {
  host.clear();
  return !MapHostPath(windowsPath, false, host);
}

uint32_t DeleteMachineFile(const std::string& windowsPath) { return detail::DeleteFileNamed(windowsPath); }

uint32_t CopyMachineFile(const std::string& from, const std::string& to, bool failIfExists) {
  return detail::CopyFileNamed(from, to, failIfExists);
}

}  // namespace simwin

SIMWIN_API BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  static const char kApi[] = "DeleteFileA";
  const std::string name = lpFileName ? lpFileName : "";
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"path", name}}; })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  const DWORD error = simwin::detail::DeleteFileNamed(name);
  simwin::FinishCall(kApi, error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

SIMWIN_API BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  static const char kApi[] = "CopyFileA";
  const std::string from = lpExistingFileName ? lpExistingFileName : "";
  const std::string to = lpNewFileName ? lpNewFileName : "";
  if (auto fault = simwin::EnterCall(kApi, {{"from", from}, {"to", to}, {"failIfExists", bFailIfExists ? "1" : "0"}})) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  const DWORD error = simwin::detail::CopyFileNamed(from, to, bFailIfExists != FALSE);
  simwin::FinishCall(kApi, error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

SIMWIN_API BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                                   const FILETIME* lpLastWriteTime) {
  (void)lpCreationTime;  // the host file has no creation time of its own
  static const char kApi[] = "SetFileTime";
  if (auto fault = simwin::EnterCall(kApi, {{"handle", simwin::detail::HandleText(hFile)}})) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  const DWORD error = simwin::detail::SetTimesOf(hFile, lpLastAccessTime, lpLastWriteTime);
  simwin::FinishCall(kApi, error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

SIMWIN_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  using simwin::detail::Num;
  static const char kApi[] = "CreateFileA";
  const std::string name = lpFileName ? lpFileName : "";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"path", name},
                                {"access", Num(dwDesiredAccess)},
                                {"share", Num(dwShareMode)},
                                {"disposition", Num(dwCreationDisposition)},
                                {"flags", Num(dwFlagsAndAttributes)}};
      })) {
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

SIMWIN_API SG_TURN BOOL WINAPI CloseHandle(HANDLE hObject) {
  static const char kApi[] = "CloseHandle";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", simwin::detail::HandleText(hObject)},
                                {"kind", simwin::detail::KindOf(hObject)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  // (HANDLE)-1 is also the current process's pseudo handle, which closes without complaint.
  if (hObject == INVALID_HANDLE_VALUE) {
    simwin::FinishCall(kApi, 0);
    return TRUE;
  }
  return simwin::detail::CloseHandleOfKind(kApi, hObject, nullptr);
}

namespace {

// ReadFile and WriteFile: one transfer at the OVERLAPPED's offset, or at the handle's position
// without one. Requests on files complete at once, as cached file I/O does on Windows.
BOOL FileTransfer(const char* api, HANDLE hFile, BYTE* buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                  bool write) {
  namespace d = simwin::detail;
  DWORD moved = 0;
  DWORD error = 0;
  std::shared_ptr<qvt::CClockEvent> event;
  if (done) *done = 0;
  if (auto fault = simwin::EnterCall(api, [&] {
        return simwin::CallArgs{
            {"handle", d::HandleText(hFile)}, {"size", d::Num(size)}, {"overlapped", d::Num(overlapped ? 1 : 0)}};
      })) {
    error = *fault;
  } else if (!done && !overlapped) {
    error = ERROR_NOACCESS;
  } else {
    d::Locked m;
    auto it = m->handles.find(reinterpret_cast<uintptr_t>(hFile));
    d::HandleObject* object = it == m->handles.end() ? nullptr : it->second.get();
    auto* file = d::HandleAs<d::FileHandle>(object);
    if (!file) {
      // The driver model has no read or write routine.
      error = d::HandleAs<d::DeviceHandle>(object) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE;
    } else if (file->overlapped && !overlapped) {
      // An overlapped handle has no position of its own: the offset comes only with an
      // OVERLAPPED, and the I/O manager refuses the request without one (STATUS_INVALID_PARAMETER).
      error = ERROR_INVALID_PARAMETER;
    } else if (!(write ? d::Writes(file->access) : (file->access & d::kFileReadData) != 0)) {
      error = ERROR_ACCESS_DENIED;
    } else if (size && !buffer) {
      error = ERROR_NOACCESS;
    } else {
      ssize_t n;
      if (overlapped) {
        const off_t offset = static_cast<off_t>(overlapped->Offset | static_cast<uint64_t>(overlapped->OffsetHigh) << 32);
        n = write ? pwrite(file->fd, buffer, size, offset) : pread(file->fd, buffer, size, offset);
        // A synchronous handle's position follows the transfer.
        if (n >= 0 && !file->overlapped) lseek(file->fd, offset + n, SEEK_SET);
      } else {
        n = write ? ::write(file->fd, buffer, size) : ::read(file->fd, buffer, size);
      }
      if (n < 0) {
        error = d::ErrorFromErrno(errno);
      } else {
        moved = static_cast<DWORD>(n);
        // With an OVERLAPPED the end of the file is an error; without one it reads 0 bytes.
        if (!write && overlapped && moved == 0 && size > 0) error = ERROR_HANDLE_EOF;
      }
      if (overlapped) {
        d::WriteCompletion(overlapped, error, moved);
        event = d::OverlappedEvent(*m, overlapped);
      }
    }
  }
  if (event) event->Set();
  if (done) *done = error ? 0 : moved;
  simwin::FinishCall(api, error);
  if (error) SetLastError(error);
  return error == 0;
}

}  // namespace

SIMWIN_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  return FileTransfer("ReadFile", hFile, static_cast<BYTE*>(lpBuffer), nNumberOfBytesToRead, lpNumberOfBytesRead,
                      lpOverlapped, false);
}

SIMWIN_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  return FileTransfer("WriteFile", hFile, static_cast<BYTE*>(const_cast<void*>(lpBuffer)), nNumberOfBytesToWrite,
                      lpNumberOfBytesWritten, lpOverlapped, true);
}
