// Tests of the server shell, linked into the test program: each test has its
// own temporary folder and registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::api {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    env_.Set("KELTO_LOGDRIVER_LOG", (dir_ / "driver.log").string());
    env_.Set("KELTO_LOGDRIVER_REFUSE", std::nullopt);
    env_.Set("KELTO_LOGDRIVER_THROW", std::nullopt);
  }
  std::vector<std::string> DriverLog() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "driver.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempDir temp_{"kelto-shell"};
  std::filesystem::path dir_ = temp_.path();
  testing::ScopedEnv env_;  // put back before the folder goes
};

}  // namespace kelto::api
