// A fresh simulated machine and reference host on virtual time, for tests of the module.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "platform/simwin/SimWin.h"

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

  std::string m_machineDir;
  hostref::HostSetup m_setup;
};
