// A registry folder of the test's own, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry/registry.h"

namespace kelto::reg {

class TempRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelto-reg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("KELTO_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KELTO_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;  // the folder KELTO_REGISTRY_DIR names
};

}  // namespace kelto::reg
