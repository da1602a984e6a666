// Test support of the 3.x engine's tests: the server state, the US English
// messages on the thread, a registry and a temporary folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace kelto::legacy {

// The descriptors of this process open on the file at `path`.
inline int DescriptorsOpenOn(const std::string& path) {
  const std::filesystem::path file = std::filesystem::canonical(path);
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(e.path(), error) == file) ++n;
  }
  return n;
}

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
