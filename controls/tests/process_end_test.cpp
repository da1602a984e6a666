// A host that ends with the library started twice: the library stops
// itself at the process's end, so its object handlers are stopped before
// they unload. (Left to the library's detach hook, the stop ran after the
// module table was gone: a use after free.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "controls/core/obj_handlers.h"
#include "platform/registry/registry.h"
#include "platform/sys/process.h"
#include "server/api/shell/registry_list.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

TEST(ProcessEnd, ALibraryLeftStartedIsStoppedAtTheEnd) {
  kelto::testing::TempDir dir("kelto_ctl_exit");
  const std::string registry = dir.Path("registry");
  const std::string log = dir.Path("handlers.log");
  {
    setenv("KELTO_REGISTRY_DIR", registry.c_str(), 1);
    ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\ClientPlugs", "1:Fake A", "FakePlugA"));
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kObjHandlersKey, &key), 0u);
    ASSERT_EQ(reg::SetValue(key, "Pictures", "TestHandlerA.dll"), 0u);
    reg::CloseKey(key);
    unsetenv("KELTO_REGISTRY_DIR");
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KELTO_REGISTRY_DIR=" + registry);
  env.push_back("KELTO_TESTHANDLER_LOG=" + log);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  sys::ProcessOptions options;
  options.environment = env;
  options.pipe_stdout = true;
  const std::string program = std::string(std::getenv("KELTO_BIN_DIR")) + "/ctl_exit_helper";
  const std::vector<std::string> argv{program};
  auto helper = sys::Process::Start(argv, options);
  ASSERT_NE(helper, nullptr);
  ASSERT_EQ(helper->Wait(60000), 0u);
  std::string out;
  char c;
  while (read(helper->stdout_fd(), &c, 1) == 1) out += c;
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(helper->exit_code(), 0);
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"TestHandlerA start", "TestHandlerA stop", "TestHandlerA unload"}));
}

}  // namespace
}  // namespace kelto::ctl
