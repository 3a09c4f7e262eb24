// A fresh simulated machine and reference host per test, on virtual time.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"

namespace hosttest {

constexpr int64_t kStartWall = 1764576000000;  // 2025-12-01 08:00:00 UTC
constexpr int64_t kStartSecs = kStartWall / 1000;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvt::CClock::UseVirtual(kStartWall);
    std::string tmpl = (std::filesystem::temp_directory_path() / "hosttest.XXXXXX").string();
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    m_dir = tmpl;
    simwin::ResetMachine(m_dir + "/machine");
    hostref::Init(MakeSetup());
  }

  void TearDown() override {
    hostref::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  // The set-up Init gets; fixtures change it.
  virtual hostref::HostSetup MakeSetup() { return hostref::HostSetup(); }

  // Host-side access to the machine's files, independent of the code under test.
  static std::string HostPath(const std::string& windowsPath) {
    return simwin::HostPath(windowsPath);
  }
  static void PutFile(const std::string& windowsPath, const std::string& content) {
    std::filesystem::path p = simwin::HostPath(windowsPath);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string FileContent(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool HostExists(const std::string& windowsPath) {
    return std::filesystem::exists(simwin::HostPath(windowsPath));
  }

  std::string m_dir;  // host folder of this test: the machine and any side files
};

}  // namespace hosttest
