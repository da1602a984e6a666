// Tests of the server front: each test has its own folder and registry, and
// loads IbxSrv4 by name as the manager does; the servers behind it (KtSrv4,
// KtSrv3) are found through the registry or the front's defaults.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "platform/sys/module.h"
#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "server/api/shell/registry_list.h"
#include "server/api/srv_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::front {

inline void* LookupExport(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    env_.Set("TEMP", dir_.string());
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "SOFTWARE\\Kelto\\4\\Server",
                                      "TimeoutMilliseconds", "300"),
              1);
  }
  void TearDown() override { Unload(); }

  // Loads and starts the front, with one session.
  void Load() {
    module_ = sys::LoadModule("IbxSrv4.dll");
    ASSERT_NE(module_, nullptr);
    const char* missing = api::SrvApi_Bind(&api_, &LookupExport, module_);
    ASSERT_EQ(missing, nullptr) << missing;
    ASSERT_EQ(api_.Srv_Initialize(1033, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
  }
  void Unload() {
    if (module_ == nullptr) return;
    if (session_ != nullptr) api_.Srv_DestroySession(session_);
    session_ = nullptr;
    api_.Srv_Terminate();
    sys::FreeModule(module_);
    module_ = nullptr;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // Runs a program of the build folder (the tests' working folder); true
  // when it ended with 0. Its output is shown when it fails.
  static bool Run(const std::vector<std::string>& argv) {
    sys::ProcessOptions options;
    options.pipe_stdout = true;
    auto program = sys::Process::Start(argv, options);
    if (program == nullptr) {
      ADD_FAILURE() << argv[0] << " did not start";
      return false;
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(program->stdout_fd(), buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    program->Wait(sys::kInfinite);
    if (program->exit_code() != 0) ADD_FAILURE() << argv[0] << ": " << out;
    return program->exit_code() == 0;
  }

  // A 3.x infobase of the writer: a file KtSrv3 opens.
  std::string MakeV3(const std::string& name, int minor) {
    const std::string description = Path(name + ".txt");
    Write(description, "minor " + std::to_string(minor) + "\ntitle \"Old\"\ninfobase\n");
    const std::string path = Path(name);
    EXPECT_TRUE(Run({"./v3mkib", description, path}));
    return path;
  }

  testing::TempDir temp_{"kelto-front"};
  std::filesystem::path dir_ = temp_.path();
  testing::ScopedEnv env_;  // put back before the folder goes
  sys::ModuleHandle module_ = nullptr;
  api::SrvApi api_{};
  api::SrvSession session_ = nullptr;
  char err_[api::kSrvErrorBytes] = {};
};

}  // namespace kelto::front
