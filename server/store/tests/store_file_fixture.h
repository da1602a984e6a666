// Tests of the file layer: a folder and a registry of the test's own, TEMP
// pointing into the folder, and the server state made for the test (the page
// cache reads its settings when the global state is made).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "lib/srvutil/server_state.h"

namespace kelto::store {

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "kelto_store_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Keep("KELTO_REGISTRY_DIR", dir_ + "/registry");
    Keep("TEMP", dir_ + "/temp");
    Keep("TMP", std::nullopt);
    Keep("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    fs::create_directory(dir_ + "/temp");
  }

  // Makes the server state; registry values the test needs are set first.
  void Start() {
    srv::ServerState_InitGlobal();
    srv::ServerState_AttachProcess();
    srv::ServerState_AttachThread();
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      srv::ServerState_DetachThread(0);
      srv::ServerState_DetachProcess(0);
      srv::ServerState_TermGlobal();
    }
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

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

  std::string dir_;  // the test's folder

 private:
  void Keep(const std::string& name, std::optional<std::string> value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // environment to restore
  bool started_ = false;  // the server state was made
};

}  // namespace kelto::store
