// A fresh simulated machine and reference host on virtual time, for tests of the module.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"

class ModuleFixture : public ::testing::Test {
 protected:
  // 2026-12-01T08:00:00Z
  static constexpr int64_t kStartWallMs = 1796112000000;

  void SetUp() override {
    char tmpl[] = "/tmp/sg-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_machineDir = tmpl;
    simwin::ResetMachine(m_machineDir);
    qvt::CClock::UseVirtual(kStartWallMs);
    ConfigureHost(m_setup);
    hostref::Init(m_setup);
  }

  void TearDown() override {
    hostref::Shutdown();
    std::string cmd = "rm -rf '" + m_machineDir + "'";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "could not remove " << m_machineDir;
    }
  }

  // Lets a test change the host before it comes up.
  virtual void ConfigureHost(hostref::HostSetup&) {}

  // Lets the module's threads run until every one of them waits; time does not move.
  void Settle() { hostref::Settle(); }

 public:
  // A file of the simulated machine, by its Windows path, with its folders.
  static void WriteMachineFile(const std::string& windowsPath, const std::string& content) {
    std::string host = simwin::HostPath(windowsPath);
    ASSERT_FALSE(host.empty()) << windowsPath;
    std::string dir = host.substr(0, host.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    {
      std::ofstream out(host, std::ios::binary | std::ios::trunc);
      out << content;
      ASSERT_TRUE(out.good()) << host;
    }
    // Written "now" on the machine's clock, as the host's own writes are.
    const int64_t ms = qvt::CClock::WallMs();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, 0), 0) << host;
  }
  static bool MachineFileExists(const std::string& windowsPath) {
    std::string host = simwin::HostPath(windowsPath);
    std::ifstream in(host, std::ios::binary);
    return !host.empty() && in.good();
  }
  static std::string ReadMachineFile(const std::string& windowsPath) {
    std::ifstream in(simwin::HostPath(windowsPath), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 protected:
  std::string m_machineDir;
  hostref::HostSetup m_setup;
};
