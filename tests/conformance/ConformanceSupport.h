// Support for the conformance tests. They pin what Windows does and run unchanged against simwin
// here and, built with mingw, against Windows or Wine: apart from this header they call only
// the Win32 API of platform/win32.h.
//
// Each test gets its own registry key under HKEY_CURRENT_USER and its own empty folder. On
// simwin the fixture also starts a fresh machine and, at the end, checks that the test closed
// every handle it opened.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/simwin/SimWin.h"
#endif

namespace conformance {

// What output buffers are filled with before a call, so a write past the stated size shows.
constexpr BYTE kCanary = 0xCC;
// The last error set before a call, so a call that leaves it alone shows.
constexpr DWORD kUntouched = 0xdeadbeef;

// `size` usable bytes followed by a guard, all holding the canary.
class CanaryBuffer {
 public:
  explicit CanaryBuffer(size_t size, size_t guard = 16) : bytes_(size + guard, kCanary), size_(size) {}
  BYTE* data() { return bytes_.data(); }
  DWORD size() const { return static_cast<DWORD>(size_); }
  BYTE operator[](size_t i) const { return bytes_[i]; }
  std::vector<BYTE> Head(size_t n) const { return std::vector<BYTE>(bytes_.begin(), bytes_.begin() + n); }
  // True when no byte from `offset` on was written.
  bool UntouchedFrom(size_t offset) const {
    for (size_t i = offset; i < bytes_.size(); ++i) {
      if (bytes_[i] != kCanary) return false;
    }
    return true;
  }

 private:
  std::vector<BYTE> bytes_;
  size_t size_;
};

// True when the tests run under Wine. Wine differs from Windows in a few of the behaviours
// pinned here; those tests say so with WINE_DIFFERS and are skipped there.
inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
#else
  return false;
#endif
}

inline std::vector<BYTE> Bytes(const char* text, size_t n) {
  return std::vector<BYTE>(reinterpret_cast<const BYTE*>(text), reinterpret_cast<const BYTE*>(text) + n);
}

class ConformanceTest : public ::testing::Test {
 protected:
  static constexpr const char* kKeyParent = "Software\\OrvelSelfGuardConformance";

  void SetUp() override {
    static int counter = 0;
    std::string unique = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
#ifdef _WIN32
    char temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, temp));
    // Wine hands out small process ids again and again, and a folder a crashed test left behind
    // may hold the name: take the first free one.
    const std::string base = unique;
    for (int n = 1;; ++n) {
      folder_ = std::string(temp) + "sgconf-" + unique;
      if (CreateDirectoryA(folder_.c_str(), NULL)) break;
      ASSERT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError()) << folder_;
      unique = base + "-" + std::to_string(n);
    }
#else
    char dir[] = "/tmp/sgconf-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    machineDir_ = dir;
    simwin::ResetMachine(machineDir_);
    folder_ = "C:\\Temp\\sgconf-" + unique;
    std::filesystem::create_directories(simwin::HostPath(folder_));
#endif
    keyPath_ = std::string(kKeyParent) + "\\" + unique;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, keyPath_.c_str(), 0, NULL, 0, KEY_ALL_ACCESS,
                                             NULL, &key_, NULL));
  }

  void TearDown() override {
    if (key_) RegCloseKey(key_);
#ifdef _WIN32
    RegDeleteTreeA(HKEY_CURRENT_USER, keyPath_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, kKeyParent);  // only once no other test's key is left
    RemoveTree(folder_);
#else
    EXPECT_EQ(0u, simwin::OpenHandleCount()) << "the test left handles open";
    std::error_code ec;
    std::filesystem::remove_all(machineDir_, ec);
#endif
  }

  // The test's own key (KEY_ALL_ACCESS) and its path under HKEY_CURRENT_USER.
  HKEY Key() const { return key_; }
  const std::string& KeyPath() const { return keyPath_; }

  // A path inside the test's empty folder.
  std::string PathOf(const std::string& name) const { return folder_ + "\\" + name; }

  // Creates a folder inside the test's folder.
  void MakeFolder(const std::string& name) const {
#ifdef _WIN32
    ASSERT_TRUE(CreateDirectoryA(PathOf(name).c_str(), NULL));
#else
    ASSERT_TRUE(std::filesystem::create_directory(simwin::HostPath(PathOf(name))));
#endif
  }

 private:
#ifdef _WIN32
  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only file refuses deletion
          DeleteFileA(path.c_str());
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
  }
#else
  std::string machineDir_;
#endif
  std::string folder_;
  std::string keyPath_;
  HKEY key_ = NULL;
};

}  // namespace conformance

#define WINE_DIFFERS(what)                                                  \
  do {                                                                      \
    if (::conformance::UnderWine()) GTEST_SKIP() << "Wine differs: " << (what); \
  } while (0)

// The last error, checked at the caller's line.
#define EXPECT_LAST_ERROR(code) EXPECT_EQ(static_cast<DWORD>(code), GetLastError())
