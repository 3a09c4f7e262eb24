// A fresh simulated machine in a folder of its own for each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/simwin/SimWin.h"
#include "platform/win32.h"

namespace simwintest {

class SimwinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/simwin-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    simwin::ResetMachine(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& Dir() const { return dir_; }

  // Makes a host file (and its folders) under the machine folder, e.g. "C/Data/x.txt".
  void WriteHostFile(const std::string& relative, const std::string& content) const {
    const std::filesystem::path path = dir_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  std::string dir_;
};

}  // namespace simwintest
