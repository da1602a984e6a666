// Tests of the server shell, linked into the test program: each test has its
// own temporary folder and registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelto::api {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelto-shell-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("KELTO_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    setenv("KELTO_LOGDRIVER_LOG", (dir_ / "driver.log").c_str(), 1);
    unsetenv("KELTO_LOGDRIVER_REFUSE");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::vector<std::string> DriverLog() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "driver.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir_;
};

}  // namespace kelto::api
