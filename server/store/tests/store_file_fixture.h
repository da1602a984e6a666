// Tests of the file layer: a folder and a registry of the test's own, TEMP
// pointing into the folder, and the server state made for the test (the page
// cache reads its settings when the global state is made).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "lib/srvutil/server_state.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace kelto::store {

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_ + "/registry");
    env_.Set("TEMP", dir_ + "/temp");
    env_.Set("TMP", std::nullopt);
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    std::filesystem::create_directory(dir_ + "/temp");
  }

  // Makes the server state; registry values the test needs are set first.
  void Start() { state_.emplace(); }

  void TearDown() override { state_.reset(); }

  static void SetServerValue(std::string_view name, std::string_view value) {
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "Software\\Kelto\\4\\Server", name, value), 1);
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  static std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  static void Poke(const std::string& path, uint64_t offset, uint8_t value) {
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(offset));
    io.put(static_cast<char>(value));
  }

  testing::TempDir temp_{"kelto_store"};
  std::string dir_ = temp_.path();  // the test's folder

 private:
  testing::ScopedEnv env_;                          // put back before the folder goes
  std::optional<testing::ServerStateScope> state_;  // made by Start, taken down first
};

}  // namespace kelto::store
