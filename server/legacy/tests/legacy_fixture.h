// Test support of the 3.x engine's tests: the server state, the US English
// messages on the thread, a registry and a temporary folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace kelto::legacy {

class LegacyTest : public ::testing::Test {
 protected:
  LegacyTest() : registry_("KELTO_REGISTRY_DIR", dir_.Path("registry")) {}

  std::string Path(const std::string& name) const { return dir_.Path(name); }

  kelto::testing::TempDir dir_{"v3"};

 private:
  kelto::testing::ScopedEnv registry_;
  kelto::testing::ServerStateScope state_;
  kelto::testing::ThreadMessages messages_;
};

}  // namespace kelto::legacy
