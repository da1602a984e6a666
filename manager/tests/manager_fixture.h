// Tests of the manager: each test runs in its own temporary folder with its
// own registry and plug log, and registers the fake plugs it needs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "manager/ibxmgr.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::mgr {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    env_.Set("KELTO_FAKEPLUG_LOG", LogPath());
    env_.Set("KELTO_FAKEPLUG_FAIL", std::nullopt);
  }

  // Writes the client plugs, in the order given, as (value name, module).
  void RegisterPlugs(const std::vector<std::pair<std::string, std::string>>& plugs) {
    for (const auto& [name, module] : plugs)
      ASSERT_TRUE(api::RegistryList_Write(kPlugsKey, name, module));
  }
  void RegisterLocalPlug() { RegisterPlugs({{"1:Fake A", "FakePlugA"}}); }

  std::string LogPath() const { return (dir_ / "plug.log").string(); }
  // The lines of the plug log ("<plug> init <pid>").
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string Line(const char* plug, const char* what, int pid = getpid()) {
    return std::string(plug) + " " + what + " " + std::to_string(pid);
  }

  testing::TempDir temp_{"kelto-mgr"};
  std::filesystem::path dir_ = temp_.path();
  testing::ScopedEnv env_;  // put back before the folder goes
  static constexpr char kPlugsKey[] = "SOFTWARE\\Kelto\\4\\Server\\ClientPlugs";
};

// An initialised manager with one session.
class ManagerSessionTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    RegisterPlugs({{"1:Fake A", "FakePlugA"}, {"2:Fake B", "FakePlugB"}});
    ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_CreateSession(&session_), 0) << Nfo_GetErrorA();
  }
  void TearDown() override {
    Nfo_DestroySession(session_);
    Nfo_Terminate();
    ManagerTest::TearDown();
  }

  NfoSession session_ = nullptr;
};

}  // namespace kelto::mgr
