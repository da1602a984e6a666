// Support of the filter interface's tests: a tool session over a registry of
// the test's own, with a text log that keeps its lines, and the test filters
// of FltScript4 registered.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "filters/api/ibxflt.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::flt::test {

// The folder of the build's programs and modules.
std::string BinDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

class FilterTest : public ::testing::Test {
 protected:
  FilterTest();
  ~FilterTest() override;

  // Registers FltScript4's tools and the variants Tag::A and Tag::B.
  void RegisterScriptTools();
  // Writes a value under root\path.
  void SetValue(const std::string& path, const char* name, const std::string& value);
  // The log's lines of a code (0 for lines without severity), in order.
  std::vector<std::string> Lines(int code) const;
  std::string Script(const std::string& name, const std::string& text);

  kelto::testing::TempDir dir_{"flt"};
  kelto::testing::ScopedEnv env_{"KELTO_REGISTRY_DIR", dir_.path()};
  TOOLSESSION* session_ = nullptr;
  std::vector<std::pair<int, std::string>> log_;  // (code, line)
};

}  // namespace kelto::flt::test
