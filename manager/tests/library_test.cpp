#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "manager/tests/manager_fixture.h"
#include "platform/sys/process.h"

namespace kelto::mgr {
namespace {

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return size_t(std::count(lines.begin(), lines.end(), line));
}

TEST_F(ManagerTest, InitialiseIsCountedAcrossThreads) {
  RegisterLocalPlug();
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 50; ++i) {
        if (Nfo_Initialize(1033) != 0) ++failures[t];
        Nfo_Terminate();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), 8);
  // The plug was started once and is still running: the threads only counted.
  EXPECT_EQ(Log(), std::vector<std::string>{Line("FakePlugA", "init")});
  Nfo_Terminate();
  EXPECT_EQ(Log(),
            (std::vector<std::string>{Line("FakePlugA", "init"), Line("FakePlugA", "term")}));
  // Once the count is back at 0 a new start starts the plug again.
  ASSERT_EQ(Nfo_Initialize(1033), 0);
  Nfo_Terminate();
  EXPECT_EQ(CountOf(Log(), Line("FakePlugA", "init")), 2u);
}

TEST_F(ManagerTest, InitialiseIsCountedPerProcess) {
  RegisterLocalPlug();
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
  std::vector<std::string> argv = {std::string(std::getenv("KELTO_BIN_DIR")) + "/mgr_test_helper",
                                   "count", "3"};
  auto helper = sys::Process::Start(argv);
  ASSERT_NE(helper, nullptr);
  ASSERT_EQ(helper->Wait(60000), 0u);
  EXPECT_EQ(helper->exit_code(), 0);
  int other = int(helper->pid());
  std::vector<std::string> log = Log();
  // The helper's three starts were one start of its own; ours is untouched.
  EXPECT_EQ(CountOf(log, Line("FakePlugA", "init", other)), 1u);
  EXPECT_EQ(CountOf(log, Line("FakePlugA", "term", other)), 1u);
  EXPECT_EQ(CountOf(log, Line("FakePlugA", "init")), 1u);
  EXPECT_EQ(CountOf(log, Line("FakePlugA", "term")), 0u);
  NfoSession session = nullptr;
  ASSERT_EQ(Nfo_CreateSession(&session), 0);
  NfoInfobase infobase = nullptr;
  EXPECT_EQ(Nfo_OpenInfobaseA(session, "canned.nfo", nullptr, &infobase), 0) << Nfo_GetErrorA();
  Nfo_DestroySession(session);
  Nfo_Terminate();
  EXPECT_EQ(CountOf(Log(), Line("FakePlugA", "term")), 1u);
}

TEST_F(ManagerTest, PlugsStartInValueNameOrderAndStopInReverse) {
  // Written in the other order: the value names decide.
  RegisterPlugs({{"2:Fake B", "FakePlugB"}, {"1:Fake A", "FakePlugA"}});
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
  Nfo_Terminate();
  EXPECT_EQ(Log(),
            (std::vector<std::string>{Line("FakePlugA", "init"), Line("FakePlugB", "init"),
                                      Line("FakePlugB", "term"), Line("FakePlugA", "term")}));
}

TEST_F(ManagerTest, TheFirstFailingPlugStopsTheStartAndItsErrorIsKept) {
  struct Case {
    const char* fail;    // KELTO_FAKEPLUG_FAIL
    const char* module;  // the first plug's module
    int32_t result;
    const char* text;    // the start of Nfo_GetErrorA
    const char* suffix;  // its end
  } cases[] = {
      {"FakePlugA", "FakePlugA", 11, "The server plug 'FakePlugA' failed to initialize.",
       "(902,11)"},
      {nullptr, "NoSuchPlug", 1, "NoSuchPlug could not be loaded.", ",1/126)"},
      {nullptr, "IbxEnu4", 11, "The server plug 'IbxEnu4' is not a valid server plug.",
       "(7020,11)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::filesystem::remove(LogPath());
    if (c.fail != nullptr)
      setenv("KELTO_FAKEPLUG_FAIL", c.fail, 1);
    else
      unsetenv("KELTO_FAKEPLUG_FAIL");
    RegisterPlugs({{"1:First", c.module}, {"2:Second", "FakePlugB"}});
    EXPECT_EQ(Nfo_Initialize(1033), c.result);
    std::string error = Nfo_GetErrorA();
    EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(c.suffix)) << error;
    // The loop stopped at the failure: the second plug never started, and
    // nothing stays counted (a session cannot be opened on a stopped manager
    // without a new start).
    EXPECT_EQ(CountOf(Log(), Line("FakePlugB", "init")), 0u);
  }
  unsetenv("KELTO_FAKEPLUG_FAIL");
  RegisterPlugs({{"1:First", "FakePlugA"}});
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
  Nfo_Terminate();
}

// A plug whose start lets an exception out (its own error type, from its own
// copy of the utility library, raised before its messages are open) fails
// like one that answers a class: the plug is unloaded only after its error
// was read.
TEST_F(ManagerTest, APlugWhoseStartThrowsFailsTheStartWithItsError) {
  env_.Set("KELTO_FAKEPLUG_THROW", "FakePlugA");
  RegisterPlugs({{"1:First", "FakePlugA"}, {"2:Second", "FakePlugB"}});
  EXPECT_EQ(Nfo_Initialize(1033), 11);
  std::string error = Nfo_GetErrorA();
  EXPECT_TRUE(error.ends_with("(905,11)")) << error;
  EXPECT_EQ(CountOf(Log(), Line("FakePlugB", "init")), 0u);
  env_.Set("KELTO_FAKEPLUG_THROW", std::nullopt);
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
  Nfo_Terminate();
}

TEST_F(ManagerTest, MessagesFallBackToTheCatalogueOfTheirLanguage) {
  RegisterLocalPlug();
  // UK English has no catalogue of its own, and German no module: both, and
  // the language 0 of the reconcile functions, get the US English texts.
  for (uint32_t language : {1033u, 2057u, 1031u, 0u}) {
    SCOPED_TRACE(language);
    ASSERT_EQ(Nfo_Initialize(language), 0) << Nfo_GetErrorA();
    char uil[kNfoLocatorBytes];
    EXPECT_EQ(Nfo_GetUILA(nullptr, uil), 1);
    EXPECT_STREQ(Nfo_GetErrorA(), "Invalid argument passed to the Kelto Zezuvaze Server.\n\n(7002,1)");
    Nfo_Terminate();
  }
}

TEST(ManagerLibrary, VersionAndRegistration) {
  EXPECT_EQ(Nfo_GetLibraryVersion(), 1024);
  EXPECT_EQ(DllRegisterServer(), 0);
  EXPECT_EQ(DllUnregisterServer(), 0);
}

}  // namespace
}  // namespace kelto::mgr
