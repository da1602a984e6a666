// KtSrv4 as its clients see it: loaded by name and bound through the
// contract's table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/sys/module.h"
#include "server/api/shell/registry_list.h"
#include "server/api/srv_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::api {
namespace {

// SrvApi_Bind hands the module back as a plain void pointer, so this adapter casts it to the
// module handle that FindExport takes. The fixture passes module_ itself as that pointer.
void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

// Loads KtSrv4 and binds its table afresh for each test, against a registry kept in that test's
// own temporary folder. The registry variable is set before the load, and TearDown frees the
// module while the variable and the folder still exist. Member order matters as well: dir_ is
// initialised from temp_, and destruction in reverse order ends env_ before the folder's owner.
class KtSrv4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    module_ = sys::LoadModule("KtSrv4.dll");
    ASSERT_NE(module_, nullptr);
    // The binder's answer is null when the table is complete; otherwise it is text that the
    // assertion below prints.
    const char* missing = SrvApi_Bind(&api_, &Lookup, module_);
    ASSERT_EQ(missing, nullptr) << missing;
  }
  void TearDown() override {
    sys::FreeModule(module_);
  }
  // A failed ASSERT in here returns from this helper alone, so the calling test still runs on to
  // its next line.
  void Initialize() {
    char err[kSrvErrorBytes] = {};
    ASSERT_EQ(api_.Srv_Initialize(1033, err), 0) << err;
  }

  testing::TempDir temp_{"kelto-ktsrv4"};
  std::filesystem::path dir_ = temp_.path();
  testing::ScopedEnv env_;
  sys::ModuleHandle module_ = nullptr;
  SrvApi api_;
};

TEST_F(KtSrv4Test, TheLibraryFrameAnswersAndTheCheckOfAnInfobaseIsNotYetImplemented) {
  Initialize();
  EXPECT_EQ(api_.Srv_GetServerVersion(), 1024);
  char name[kSrvServerNameBytes] = {};
  // The answer is the server part alone: "<.//>x.nfo" gives "<.//>" and the file name is dropped.
  // A part that names another server gives class 5.
  EXPECT_EQ(api_.Srv_GetFullServerName("<.//>x.nfo", name), 0);
  EXPECT_STREQ(name, "<.//>");
  EXPECT_EQ(api_.Srv_GetFullServerName("<srv//>x.nfo", name), 5);
  EXPECT_EQ(api_.Srv_ValidateSession(nullptr), 1);
  char err[kSrvErrorBytes] = {};
  // The last number of the text is the returned class: the call answers 6 and the suffix reads
  // "(4040,6)".
  EXPECT_EQ(api_.Srv_Confirm(nullptr, 0, nullptr, nullptr, nullptr, err), 6);
  EXPECT_STREQ(err, "The called function is not implemented at this time.\n\n(4040,6)");
  api_.Srv_Terminate();
}

// Two Initialize calls need two Terminate calls. After the first Terminate the message text is
// still found; after the second the same failing call keeps its class 1 but has just the suffix to
// show.
TEST_F(KtSrv4Test, InitialiseIsCountedAndTheLastTerminateClosesTheMessages) {
  Initialize();
  Initialize();
  char err[kSrvErrorBytes] = {};
  api_.Srv_Terminate();
  EXPECT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, nullptr, err), 1);
  EXPECT_STREQ(err, "Invalid argument passed to the Kelto Zezuvaze Server.\n\n(4100,1)");
  api_.Srv_Terminate();
  // No message module is left: the text is the suffix alone.
  EXPECT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, nullptr, err), 1);
  EXPECT_STREQ(err, "\n\n(4100,1)");
}

TEST_F(KtSrv4Test, SessionsAndStaleSessionHandles) {
  Initialize();
  char err[kSrvErrorBytes] = {};
  SrvSession session = nullptr;
  ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err), 0) << err;
  int calls = 0;
  // Without captures the lambda converts to a plain function pointer, so the counter has to travel
  // through the data argument.
  auto count = [](void* data, SrvInfobase) -> int32_t { return ++*static_cast<int*>(data); };
  EXPECT_EQ(api_.Srv_EnumInfobasesOnVolume(session, "/", count, &calls, err), 0) << err;
  EXPECT_EQ(calls, 0);
  api_.Srv_DestroySession(session);
  api_.Srv_DestroySession(session);  // stale: nothing
  const char stale[] = "Invalid argument passed to the Kelto Zezuvaze Server.\n\n(4013,1)";
  EXPECT_EQ(api_.Srv_EnumInfobasesOnVolume(session, "/", count, &calls, err), 1);
  EXPECT_STREQ(err, stale);
  // A value that was not handed out as a handle gets the same answer as a destroyed one, location
  // 4013 and class 1.
  EXPECT_EQ(api_.Srv_EnumLanguageModules(reinterpret_cast<SrvSession>(uintptr_t(0x77)), nullptr,
                                         nullptr, err),
            1);
  EXPECT_STREQ(err, stale);
  api_.Srv_Terminate();
}

// Two threads destroying one session at once: one frees it, the other finds
// the handle ended (the leak and double-free checks of the test build judge).
TEST_F(KtSrv4Test, ASessionDestroyedByTwoThreadsAtOnceIsFreedOnce) {
  Initialize();
  constexpr int kRounds = 2000;
  SrvSession session = nullptr;
  std::barrier<> made(3), destroyed(3);
  auto destroy = [&] {
    for (int round = 0; round < kRounds; ++round) {
      made.arrive_and_wait();
      api_.Srv_DestroySession(session);
      destroyed.arrive_and_wait();
    }
  };
  std::thread first(destroy), second(destroy);
  for (int round = 0; round < kRounds; ++round) {
    char err[kSrvErrorBytes] = {};
    // Cleared so that a failed create hands the destroyers null and not the handle of the round
    // before.
    session = nullptr;
    EXPECT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err), 0) << err;
    made.arrive_and_wait();
    destroyed.arrive_and_wait();
  }
  first.join();
  second.join();
  api_.Srv_Terminate();
}

// Registration is checked by its effect on the registry: one value after DllRegisterServer, none
// after DllUnregisterServer. The language module is then registered and released before the
// session asks for modules, so the listing rests on what registration left behind.
TEST_F(KtSrv4Test, RegistrationAndLanguageModules) {
  using RegisterFn = int32_t (*)();
  ASSERT_EQ(sys::BindExport<RegisterFn>(module_, "DllRegisterServer")(), 0);
  std::vector<RegistryEntry> servers = RegistryList_Read("SOFTWARE\\Kelto\\4\\Server\\Servers");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "1:Kelto 4 Zezuvaze Server");
  EXPECT_EQ(servers[0].data, "KtSrv4.so");
  ASSERT_EQ(sys::BindExport<RegisterFn>(module_, "DllUnregisterServer")(), 0);
  EXPECT_TRUE(RegistryList_Read("SOFTWARE\\Kelto\\4\\Server\\Servers").empty());

  sys::ModuleHandle enu = sys::LoadModule("IbxEnu4");
  ASSERT_NE(enu, nullptr);
  ASSERT_EQ(sys::BindExport<RegisterFn>(enu, "DllRegisterServer")(), 0);
  sys::FreeModule(enu);
  Initialize();
  char err[kSrvErrorBytes] = {};
  SrvSession session = nullptr;
  ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err), 0) << err;
  std::vector<std::string> names;
  auto take = [](void* data, const char* name) -> int32_t {
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 1;
  };
  ASSERT_EQ(api_.Srv_EnumLanguageModules(session, take, &names, err), 0) << err;
  ASSERT_EQ(names.size(), 1u);
  char file[kSrvPathBytes] = {};
  uint32_t lcid = 0;
  ASSERT_EQ(api_.Srv_GetLanguageModuleInfo(session, names[0].c_str(), file, &lcid, err), 0) << err;
  EXPECT_STREQ(file, "IbxEnu4.so");
  EXPECT_EQ(lcid, 1033u);
  EXPECT_EQ(api_.Srv_GetLanguageModuleInfo(session, "Klingon", file, &lcid, err), 5);
  EXPECT_STREQ(err,
               "Unable to locate the language module 'Klingon'.  The product has not been "
               "installed correctly.\n\n(4103,5)");
  api_.Srv_DestroySession(session);
  api_.Srv_Terminate();
}

}  // namespace
}  // namespace kelto::api
