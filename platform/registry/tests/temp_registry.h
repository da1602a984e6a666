// A registry folder of the test's own, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::reg {

class TempRegistry : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("KELTO_REGISTRY_DIR", dir_); }

  testing::TempDir temp_{"kelto-reg"};
  std::string dir_ = temp_.path();  // the folder KELTO_REGISTRY_DIR names
  testing::ScopedEnv env_;          // put back before the folder goes
};

}  // namespace kelto::reg
