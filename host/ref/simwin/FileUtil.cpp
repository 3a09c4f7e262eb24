// Files and folders of the simulated machine: Windows paths mapped to host files by simwin.
#include "host/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "host/Clock.h"
#include "host/DirUtil.h"
#include "host/ref/simwin/SimwinHost.h"
#include "platform/Turn.h"

namespace qvt {

using qvtref::HostCall;
using qvtref::WinErrorFromErrno;

namespace {

constexpr uint32_t kErrorDirNotEmpty = 145;  // ERROR_DIR_NOT_EMPTY

bool StatHost(const std::string& hostPath, struct stat& st) {
  return !hostPath.empty() && ::stat(hostPath.c_str(), &st) == 0;
}

// The machine's file times follow the host clock, so that on virtual time a file written "now"
// has the virtual now as its last write time.
void StampNow(int fd) {
  int64_t ms = CClock::WallMs();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  if (times[0].tv_nsec < 0) {
    times[0].tv_nsec += 1000000000L;
    --times[0].tv_sec;
  }
  times[1] = times[0];
  ::futimens(fd, times);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Close reports the error a delayed write gives (NFS, full disk).
  int Close() {
    int fd = m_fd;
    m_fd = -1;
    return ::close(fd);
  }

 private:
  int m_fd;
};

// Opens a regular file for reading; sets *error on failure.
int OpenForRead(const std::string& hostPath, uint32_t* error) {
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = WinErrorFromErrno(errno, hostPath);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Opening a folder as a file is refused on Windows.
    *error = ERROR_ACCESS_DENIED;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the whole file; fails with ERROR_FILE_TOO_LARGE when it holds more than maxBytes.
bool ReadHostFile(const std::string& hostPath, std::string& out, uint64_t maxBytes,
                  uint32_t* error) {
  Fd fd(OpenForRead(hostPath, error));
  if (fd.get() < 0) return false;
  struct stat st {};
  ::fstat(fd.get(), &st);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *error = qvtref::kErrorFileTooLarge;
    return false;
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = WinErrorFromErrno(errno, hostPath);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (data.size() > maxBytes) {
      *error = qvtref::kErrorFileTooLarge;
      return false;
    }
  }
  out.swap(data);
  return true;
}

// Removes a folder's contents and the folder as the Win32 host does: files as DeleteFile
// deletes them (open handles, pending deletion and loaded driver images count; a read-only file
// loses the attribute first), links as themselves, never followed, and on past what cannot be
// removed; the first failure's Windows code, or 0.
uint32_t RemoveTree(const std::string& windowsDir, const std::string& hostDir) {
  uint32_t first = 0;
  auto note = [&first](uint32_t error) {
    if (first == 0) first = error;
  };
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(hostDir.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  } else {
    note(WinErrorFromErrno(errno, hostDir));
  }
  for (const std::string& name : names) {
    const std::string host = hostDir + "/" + name;
    const std::string windows = windowsDir + "\\" + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      note(RemoveTree(windows, host));
    } else if (S_ISLNK(st.st_mode)) {
      if (::unlink(host.c_str()) != 0) note(WinErrorFromErrno(errno, host));
    } else {
      if (!(st.st_mode & S_IWUSR)) ::chmod(host.c_str(), (st.st_mode & 07777) | S_IWUSR);
      note(simwin::DeleteMachineFile(windows));
    }
  }
  // A file only marked for deletion keeps its name, and with it the folder, until its last
  // handle closes.
  if (::rmdir(hostDir.c_str()) != 0) {
    note(errno == ENOTEMPTY || errno == EEXIST ? kErrorDirNotEmpty : WinErrorFromErrno(errno, hostDir));
  }
  return first;
}

// A name beside `path`, in its folder, for content that is to replace it whole; no other
// writer of this machine makes the same one (the process id tells processes apart).
std::string TempPathBeside(const std::string& path) {
  static std::atomic<uint64_t> next{0};
  return path + "." + std::to_string(::getpid()) + "-" + std::to_string(++next) + ".tmp";
}

}  // namespace

bool CFileUtil::IsFile(const std::string& path) {
  struct stat st {};
  return StatHost(simwin::HostPath(path), st) && S_ISREG(st.st_mode);
}

std::string CFileUtil::ReadFullFile(const std::string& path, uint64_t maxBytes) {
  std::string out;
  ReadFullFile(path, out, maxBytes);
  return out;
}

SG_TURN bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, uint64_t maxBytes) {
  out.clear();
  HostCall call("ReadFullFile", [&] { return qvtref::CallArgs{{"path", path}}; });
  if (call.Faulted()) return false;
  std::string host;
  // What the open would meet, known without it: ENOENT in a folder.
  if (!simwin::HostPathOfExisting(path, host)) return call.Fail(ERROR_FILE_NOT_FOUND);
  if (host.empty()) return call.Fail(ERROR_PATH_NOT_FOUND);
  uint32_t error = 0;
  if (!ReadHostFile(host, out, maxBytes, &error)) return call.Fail(error);
  return call.Ok();
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& content, bool bAppend) {
  HostCall call("WriteNewFile", [&] { return qvtref::CallArgs{{"path", path}}; });
  if (call.Faulted()) return false;
  std::string host = simwin::HostPath(path);
  if (host.empty()) return call.Fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  const bool exists = StatHost(host, st);
  if (exists && S_ISDIR(st.st_mode)) return call.Fail(ERROR_ACCESS_DENIED);
  if (bAppend) {
    Fd fd(::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0644));
    if (fd.get() < 0) return call.Fail(WinErrorFromErrno(errno, host));
    if (!WriteAll(fd.get(), content.data(), content.size())) {
      return call.Fail(WinErrorFromErrno(errno, host));
    }
    StampNow(fd.get());
    if (fd.Close() != 0) return call.Fail(WinErrorFromErrno(errno, host));
    return call.Ok();
  }
  // As the Win32 layer: the new content goes to a file beside the old one, which it replaces
  // only once it is whole, so that a write that fails (a full disk) leaves the old content.
  // Windows refuses to replace a read-only file (simwin's: no write permission for its owner).
  if (exists && !(st.st_mode & S_IWUSR)) return call.Fail(ERROR_ACCESS_DENIED);
  const std::string temp = TempPathBeside(host);
  uint32_t error = 0;
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return call.Fail(WinErrorFromErrno(errno, host));
    // The data is written in two parts, with a fault site between them that stands for a
    // write the disk refuses after the file was made and partly written.
    const size_t first = content.size() / 2;
    if (!WriteAll(fd.get(), content.data(), first)) {
      error = WinErrorFromErrno(errno, host);
    } else {
      HostCall data("WriteNewFileData", [&] { return qvtref::CallArgs{{"path", path}}; });
      if (data.Faulted()) {
        error = GetLastError();
      } else if (!WriteAll(fd.get(), content.data() + first, content.size() - first)) {
        error = WinErrorFromErrno(errno, host);
        data.Fail(error);
      } else {
        data.Ok();
      }
    }
    if (error == 0) StampNow(fd.get());
    if (fd.Close() != 0 && error == 0) error = WinErrorFromErrno(errno, host);
  }
  if (error == 0 && ::rename(temp.c_str(), host.c_str()) != 0) error = WinErrorFromErrno(errno, host);
  if (error != 0) {
    ::unlink(temp.c_str());
    return call.Fail(error);
  }
  return call.Ok();
}

bool CFileUtil::RemoveFile(const std::string& path) {
  HostCall call("RemoveFile", [&] { return qvtref::CallArgs{{"path", path}}; });
  if (call.Faulted()) return false;
  // As DeleteFile: open handles, pending deletion and loaded driver images count.
  if (const uint32_t error = simwin::DeleteMachineFile(path)) return call.Fail(error);
  return call.Ok();
}

bool CFileUtil::CopyFileW(const std::string& from, const std::string& to) {
  HostCall call("CopyFileW", [&] { return qvtref::CallArgs{{"from", from}, {"to", to}}; });
  if (call.Faulted()) return false;
  if (simwin::HostPath(from).empty() || simwin::HostPath(to).empty()) return call.Fail(ERROR_PATH_NOT_FOUND);
  // As CopyFile: share modes count, and the copy keeps the source's last write time.
  if (const uint32_t error = simwin::CopyMachineFile(from, to, false)) return call.Fail(error);
  return call.Ok();
}

bool CFileUtil::SetExecPremission(const std::string& path) {
  HostCall call("SetExecPremission", [&] { return qvtref::CallArgs{{"path", path}}; });
  if (call.Faulted()) return false;
  std::string host = simwin::HostPath(path);
  if (host.empty()) return call.Fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return call.Fail(WinErrorFromErrno(errno, host));
  if (::chmod(host.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) != 0) {
    return call.Fail(WinErrorFromErrno(errno, host));
  }
  return call.Ok();
}

CTimeUtil CFileUtil::GetFileLastModifiedTime(const std::string& path) {
  struct stat st {};
  if (!StatHost(simwin::HostPath(path), st)) return CTimeUtil(0);
  return CTimeUtil(static_cast<int64_t>(st.st_mtim.tv_sec));
}

// ---------------------------------------------------------------------------------------------

bool CDirUtil::IsDir(const std::string& path) {
  struct stat st {};
  return StatHost(simwin::HostPath(path), st) && S_ISDIR(st.st_mode);
}

bool CDirUtil::MakeDirPath(const std::string& path) {
  HostCall call("MakeDirPath", [&] { return qvtref::CallArgs{{"path", path}}; });
  if (call.Faulted()) return false;
  std::string host = simwin::HostPath(path);
  if (host.empty()) return call.Fail(ERROR_PATH_NOT_FOUND);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // Each missing component from the top down; a file in the way ends it.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = host.find('/', pos + 1);
    std::string part = host.substr(0, pos);
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return call.Fail(pos == std::string::npos ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
    }
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return call.Fail(WinErrorFromErrno(errno, part));
    }
  }
  return call.Ok();
}

bool CDirUtil::RemoveDir(const std::string& path) {
  HostCall call("RemoveDir", [&] { return qvtref::CallArgs{{"path", path}}; });
  if (call.Faulted()) return false;
  std::string host = simwin::HostPath(path);
  if (host.empty()) return call.Fail(ERROR_PATH_NOT_FOUND);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return call.Ok();  // gone already
    return call.Fail(WinErrorFromErrno(errno, host));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder is removed itself; what it leads to stays.
    struct stat target {};
    if (::stat(host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return call.Fail(qvtref::kErrorDirectory);
    if (::unlink(host.c_str()) != 0) return call.Fail(WinErrorFromErrno(errno, host));
    return call.Ok();
  }
  if (!S_ISDIR(st.st_mode)) return call.Fail(qvtref::kErrorDirectory);
  std::string windows = path;
  while (windows.size() > 3 && (windows.back() == '/' || windows.back() == '\\')) windows.pop_back();
  if (const uint32_t error = RemoveTree(windows, host)) return call.Fail(error);
  return call.Ok();
}

}  // namespace qvt
