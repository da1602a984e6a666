/*
 * Tests TempDir and ScopedEnv by letting each object leave an inner scope, then looking at the
 * file system or environment left behind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::testing {

namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsNewAndEmptyAndGoesWithWhatItHolds) {
  std::string path;
  {
    TempDir a("kelto-testing");
    TempDir b("kelto-testing");
    // Copied out, because the folder is looked for after `a` is gone.
    path = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a.Path("x/y"));
    // The unnamed stream closes at the end of this statement, before the folder is removed.
    std::ofstream(a.Path("x/y/file")) << "bytes";
  }
  EXPECT_FALSE(fs::exists(path));
}

std::optional<std::string> Env(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A variable set before, one that did not exist, and one changed twice: each
// ends as it began.
TEST(ScopedEnv, PutsEveryVariableBackAsItWas) {
  setenv("KELTO_T_SET", "before", 1);
  unsetenv("KELTO_T_NEW");
  {
    ScopedEnv env("KELTO_T_SET", std::nullopt);
    env.Set("KELTO_T_NEW", "one");
    // This records "one" as the old value, so only undoing in reverse order leaves the variable
    // unset.
    env.Set("KELTO_T_NEW", "two");
    env.Set("KELTO_T_SET", "three");
    EXPECT_EQ(Env("KELTO_T_SET"), "three");
    EXPECT_EQ(Env("KELTO_T_NEW"), "two");
  }
  EXPECT_EQ(Env("KELTO_T_SET"), "before");
  EXPECT_EQ(Env("KELTO_T_NEW"), std::nullopt);
  // The environment belongs to the whole process, so the test removes what it set itself.
  unsetenv("KELTO_T_SET");
}

}  // namespace

}  // namespace kelto::testing
