// Files and folders through the Win32 file API. Paths may use "\" or "/"; Windows takes both.
#include "host/FileUtil.h"

#include <atomic>
#include <string>
#include <vector>

#include "host/Clock.h"
#include "host/DirUtil.h"
#include "host/ref/win32/Win32Host.h"

namespace qvt {

using qvtref::HandleHolder;
using qvtref::HostCall;

namespace {

constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull;  // 1601-01-01 to 1970-01-01

bool Attributes(const std::string& path, DWORD& attributes) {
  attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES;
}

// The host clock's wall time as a file time.
FILETIME ClockFileTime() {
  const uint64_t ticks = kUnixEpochIn100ns + static_cast<uint64_t>(CClock::WallMs()) * 10000ull;
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(ticks);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return out;
}

bool WriteAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, NULL)) return false;
    data += written;
    size -= written;
  }
  return true;
}

// Removes one entry that is no folder to descend into: a file, or a link (a symbolic link or a
// junction, which Windows shows as a reparse point) that is removed itself, whatever it leads
// to. A folder link goes as a folder does, a file link as a file. A read-only file refuses
// deletion until the attribute is cleared. Its error code, or 0.
DWORD RemoveEntry(const std::string& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryA(path.c_str()) ? 0 : GetLastError();
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileA(path.c_str()) ? 0 : GetLastError();
}

// Removes the folder's contents and the folder, going on past what cannot be removed so that
// as little as possible is left; the first failure's code, or 0. Links inside are never
// followed: the folder is removed with the service's rights, and a link planted in it must not
// take what it leads to along.
DWORD RemoveTree(const std::string& dir) {
  DWORD first = 0;
  auto note = [&first](DWORD error) {
    if (first == 0) first = error;
  };
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "\\" + name;
      const DWORD attributes = found.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        note(RemoveTree(path));
      } else {
        note(RemoveEntry(path, attributes));
      }
    } while (FindNextFileA(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) note(GetLastError());
    FindClose(search);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    note(GetLastError());  // an unreadable folder: its removal below says the same or more
  }
  if (!RemoveDirectoryA(dir.c_str())) note(GetLastError());
  return first;
}

// A name beside `path`, in its folder, for content that is to replace it whole; no other
// writer makes the same one (the process id tells processes apart).
std::string TempPathBeside(const std::string& path) {
  static std::atomic<unsigned long> next{0};
  return path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++next) + ".tmp";
}

}  // namespace

bool CFileUtil::IsFile(const std::string& path) {
  DWORD attributes = 0;
  return Attributes(path, attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string CFileUtil::ReadFullFile(const std::string& path, uint64_t maxBytes) {
  std::string out;
  ReadFullFile(path, out, maxBytes);
  return out;
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, uint64_t maxBytes) {
  out.clear();
  HostCall call("ReadFullFile", [&] { return qvtref::CallArgs{{"path", path}}; });
  HandleHolder file(CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
  if (!file.valid()) return call.Fail(GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return call.Fail(GetLastError());
  if (static_cast<uint64_t>(size.QuadPart) > maxBytes) return call.Fail(qvtref::kErrorFileTooLarge);
  std::string data;
  data.reserve(static_cast<size_t>(size.QuadPart));
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, NULL)) {
      return call.Fail(GetLastError());
    }
    if (n == 0) break;
    data.append(buf.data(), n);
    // The file may grow while it is read.
    if (data.size() > maxBytes) return call.Fail(qvtref::kErrorFileTooLarge);
  }
  out.swap(data);
  return call.Ok();
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& content, bool bAppend) {
  HostCall call("WriteNewFile", [&] { return qvtref::CallArgs{{"path", path}}; });
  // A new content is written to a file beside the old one and replaces it only once it is
  // whole: opened with CREATE_ALWAYS, the old file would be emptied before the write, and a
  // write that then failed (a full disk) would leave it empty. Appending writes in place.
  // A file the old open refused stays refused: CREATE_ALWAYS fails with ERROR_ACCESS_DENIED
  // on a folder and on a read-only, hidden or system file, which a move would replace.
  DWORD attributes = 0;
  if (!bAppend && Attributes(path, attributes) &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                     FILE_ATTRIBUTE_SYSTEM))) {
    return call.Fail(ERROR_ACCESS_DENIED);
  }
  const std::string target = bAppend ? path : TempPathBeside(path);
  // Appending takes the right to write attributes too, to set the file's times.
  HandleHolder file(CreateFileA(target.c_str(), bAppend ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                                FILE_SHARE_READ, NULL, bAppend ? OPEN_ALWAYS : CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, NULL));
  if (!file.valid()) return call.Fail(GetLastError());
  DWORD error = 0;
  if (!WriteAll(file.get(), content.data(), content.size())) error = GetLastError();
  // File times follow the host clock, as everything timed does: on virtual time a file written
  // now carries the virtual now (the daily launch count rolls over by its last write time).
  // Set after the last write: once a handle's times are set, the file system leaves them as
  // they are when the handle closes. The move keeps them.
  const FILETIME now = ClockFileTime();
  if (error == 0 && !SetFileTime(file.get(), NULL, &now, &now)) error = GetLastError();
  if (error == 0 && !bAppend && !FlushFileBuffers(file.get())) error = GetLastError();
  HANDLE h = file.Release();
  if (!CloseHandle(h) && error == 0) error = GetLastError();
  if (bAppend) return error == 0 ? call.Ok() : call.Fail(error);
  if (error == 0 && !MoveFileExA(target.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != 0) {
    DeleteFileA(target.c_str());
    return call.Fail(error);
  }
  return call.Ok();
}

bool CFileUtil::RemoveFile(const std::string& path) {
  HostCall call("RemoveFile", [&] { return qvtref::CallArgs{{"path", path}}; });
  if (!DeleteFileA(path.c_str())) return call.Fail(GetLastError());
  return call.Ok();
}

bool CFileUtil::CopyFileW(const std::string& from, const std::string& to) {
  HostCall call("CopyFileW", [&] { return qvtref::CallArgs{{"from", from}, {"to", to}}; });
  if (!::CopyFileA(from.c_str(), to.c_str(), FALSE)) return call.Fail(GetLastError());
  return call.Ok();
}

// Windows has no execute bit: any existing file may be run.
bool CFileUtil::SetExecPremission(const std::string& path) {
  HostCall call("SetExecPremission", [&] { return qvtref::CallArgs{{"path", path}}; });
  DWORD attributes = 0;
  if (!Attributes(path, attributes)) return call.Fail(GetLastError());
  return call.Ok();
}

CTimeUtil CFileUtil::GetFileLastModifiedTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return CTimeUtil(0);
  const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
  if (ticks < kUnixEpochIn100ns) return CTimeUtil(0);
  return CTimeUtil(static_cast<int64_t>((ticks - kUnixEpochIn100ns) / 10000000ull));
}

// ---------------------------------------------------------------------------------------------

bool CDirUtil::IsDir(const std::string& path) {
  DWORD attributes = 0;
  return Attributes(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CDirUtil::MakeDirPath(const std::string& path) {
  HostCall call("MakeDirPath", [&] { return qvtref::CallArgs{{"path", path}}; });
  std::string dir = qvtref::SlashPath(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return call.Fail(ERROR_PATH_NOT_FOUND);
  // Each missing component from the top down ("C:" and a UNC server are never created); a file
  // in the way ends it.
  size_t pos = dir.size() >= 2 && dir[1] == ':' ? 2 : 0;
  if (dir.compare(0, 2, "//") == 0) pos = dir.find('/', dir.find('/', 2) + 1);
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    DWORD attributes = 0;
    if (Attributes(part, attributes)) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      return call.Fail(pos == std::string::npos ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
    }
    if (!CreateDirectoryA(part.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return call.Fail(GetLastError());
    }
  }
  return call.Ok();
}

bool CDirUtil::RemoveDir(const std::string& path) {
  HostCall call("RemoveDir", [&] { return qvtref::CallArgs{{"path", path}}; });
  DWORD attributes = 0;
  if (!Attributes(path, attributes)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return call.Ok();  // gone already
    return call.Fail(error);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return call.Fail(qvtref::kErrorDirectory);
  std::string dir = path;
  while (dir.size() > 3 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  // A link to a folder is removed itself; what it leads to stays.
  DWORD error = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? RemoveEntry(dir, attributes) : RemoveTree(dir);
  if (error != 0) return call.Fail(error);
  return call.Ok();
}

}  // namespace qvt
