// The library's start and stop: the classes registered in order and taken
// back in reverse, a failure at any step undone whole, the error texts and
// the mapping of the manager's codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/core/library.h"
#include "controls/ktctrl.h"
#include "platform/sys/last_error.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

// What the seams saw: "+i" a class registered, "-i" unregistered, "init",
// "term" the manager's start and stop.
std::vector<std::string> g_log;
int g_fail_at = -1;          // the registration that fails
int32_t g_version = 1024;    // the manager's version
int32_t g_init_answer = 0;   // Nfo_Initialize's answer
const char* g_manager_text = "";

bool Register(int index) {
  if (index == g_fail_at) {
    sys::SetLastError(ui::ERROR_CLASS_ALREADY_EXISTS);
    return false;
  }
  g_log.push_back("+" + std::to_string(index));
  return true;
}
void Unregister(int index) { g_log.push_back("-" + std::to_string(index)); }
constexpr ClassCalls kRecorded{&Register, &Unregister};
constexpr ManagerCalls kFakeManager{
    [](uint32_t) {
      g_log.push_back("init");
      return g_init_answer;
    },
    [] { g_log.push_back("term"); },
    [] { return g_version; },
    [] { return g_manager_text; },
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    g_log.clear();
    g_fail_at = -1;
    g_version = 1024;
    g_init_answer = 0;
    Ctl_SetManagerCalls(&kFakeManager);
    Ctl_SetClassCalls(&kRecorded);
  }
  void TearDown() override {
    while (Ctl_UseCount() != 0) KtCtrl_Terminate();
    Ctl_SetManagerCalls(nullptr);
    Ctl_SetClassCalls(nullptr);
  }
  static std::vector<std::string> Seq(std::initializer_list<const char*> items) {
    return std::vector<std::string>(items.begin(), items.end());
  }

  kelto::testing::TempDir dir_{"kelto_controls"};
  kelto::testing::ScopedEnv env_;
};

TEST_F(StartupTest, ClassesComeInOrderAndGoInReverseWithTheLastStop) {
  ASSERT_EQ(KtCtrl_Initialize(1033), 0) << KtCtrl_GetErrorA();
  EXPECT_EQ(KtCtrl_Initialize(1033), 0);  // counted only
  EXPECT_EQ(g_log, Seq({"init", "+0", "+1", "+2", "+3", "+4", "+5", "+6", "+7", "+8"}));
  g_log.clear();
  KtCtrl_Terminate();
  EXPECT_TRUE(g_log.empty());
  KtCtrl_Terminate();
  EXPECT_EQ(g_log, Seq({"-8", "-7", "-6", "-5", "-4", "-3", "-2", "-1", "-0", "term"}));
  EXPECT_EQ(Ctl_UseCount(), 0);
  g_log.clear();
  KtCtrl_Terminate();  // not started: nothing
  EXPECT_TRUE(g_log.empty());
}

TEST_F(StartupTest, AFailedRegistrationUndoesEveryStepBeforeIt) {
  for (int fail = 0; fail < 9; ++fail) {
    SCOPED_TRACE(fail);
    g_log.clear();
    g_fail_at = fail;
    EXPECT_EQ(KtCtrl_Initialize(0), 1);
    EXPECT_STREQ(KtCtrl_GetErrorA(), sys::ErrorText(ui::ERROR_CLASS_ALREADY_EXISTS));
    std::vector<std::string> want{"init"};
    for (int i = 0; i < fail; ++i) want.push_back("+" + std::to_string(i));
    for (int i = fail - 1; i >= 0; --i) want.push_back("-" + std::to_string(i));
    want.push_back("term");
    EXPECT_EQ(g_log, want);
    EXPECT_EQ(Ctl_UseCount(), 0);
  }
  // And the next start begins again.
  g_fail_at = -1;
  g_log.clear();
  EXPECT_EQ(KtCtrl_Initialize(0), 0);
  EXPECT_EQ(g_log.size(), 10u);
}

TEST_F(StartupTest, AManagerThatFailsOrIsTooOldRefusesTheStart) {
  struct Case {
    int32_t init_answer;
    int32_t version;
    std::vector<std::string> log;
  } cases[] = {
      {1, 1024, {"init"}},          // the manager's start failed: nothing to stop
      {0, 1023, {"init", "term"}},  // too old: stopped again
  };
  for (const Case& c : cases) {
    g_log.clear();
    g_init_answer = c.init_answer;
    g_version = c.version;
    EXPECT_EQ(KtCtrl_Initialize(0), 1);
    EXPECT_STREQ(KtCtrl_GetErrorA(), "The infobase manager could not be started, or it is older than version 4.0.");
    EXPECT_EQ(g_log, c.log);
    EXPECT_EQ(Ctl_UseCount(), 0);
  }
  g_init_answer = 0;
  g_version = 1024;
  EXPECT_EQ(KtCtrl_Initialize(0), 0);
}

TEST_F(StartupTest, ManagerCodesMapToTheLibrarysAndBringTheirText) {
  const std::string long_text(2000, 'x');
  g_manager_text = long_text.c_str();
  struct Case {
    int32_t nfo;
    int32_t ctl;
  } cases[] = {{0, 0}, {1, 1}, {2, 4}, {3, 2}, {4, 1}, {5, 1}, {7, 1}};
  for (const Case& c : cases) {
    Ctl_SetErrorText(1, "before");
    EXPECT_EQ(Ctl_SetNfoError(c.nfo), c.ctl) << c.nfo;
    EXPECT_EQ(std::string(KtCtrl_GetErrorA()), c.nfo == 0 ? "before" : std::string(1023, 'x')) << c.nfo;
  }
  EXPECT_EQ(Ctl_SetError(0, "%s", "ignored"), 0);
  EXPECT_STREQ(KtCtrl_GetErrorA(), std::string(1023, 'x').c_str());
  EXPECT_EQ(Ctl_SetError(4, "record %d of %s", 7, "page"), 4);
  EXPECT_STREQ(KtCtrl_GetErrorA(), "record 7 of page");
  g_manager_text = "";
}

// The real registrations and the real manager: the nine classes exist while
// the library is started, and a class of one of the names registered
// elsewhere makes the start fail and leaves none of the others.
TEST_F(StartupTest, TheRealClassesAndManager) {
  Ctl_SetManagerCalls(nullptr);
  Ctl_SetClassCalls(nullptr);
  ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\ClientPlugs", "1:Fake A", "FakePlugA"));
  ui::WNDCLASS wc{};
  ASSERT_EQ(KtCtrl_Initialize(1033), 0) << KtCtrl_GetErrorA();
  for (const char* name : kCtlClassNames) EXPECT_TRUE(ui::GetClassInfo(Ctl_Instance(), name, &wc)) << name;
  KtCtrl_Terminate();
  for (const char* name : kCtlClassNames) EXPECT_FALSE(ui::GetClassInfo(Ctl_Instance(), name, &wc)) << name;

  wc = {};
  wc.style = ui::CS_GLOBALCLASS;
  wc.lpfnWndProc = &ui::DefWindowProc;
  wc.lpszClassName = "Kelto VComboBox";
  ASSERT_NE(ui::RegisterClass(&wc), 0);
  EXPECT_EQ(KtCtrl_Initialize(1033), 1);
  EXPECT_STREQ(KtCtrl_GetErrorA(), sys::ErrorText(ui::ERROR_CLASS_ALREADY_EXISTS));
  for (const char* name : kCtlClassNames) {
    if (std::string(name) != "Kelto VComboBox") {
      EXPECT_FALSE(ui::GetClassInfo(Ctl_Instance(), name, &wc)) << name;
    }
  }
  ui::UnregisterClass("Kelto VComboBox", nullptr);
}

}  // namespace
}  // namespace kelto::ctl

namespace kelto::ctl {
namespace {

// The deliverable loads by the name the hosts write and exports the start.
TEST(KtCtrl4Module, LoadsByNameWithItsExports) {
  sys::ModuleHandle m = sys::LoadModule("KtCtrl4.dll");
  ASSERT_NE(m, nullptr) << sys::GetLastError();
  for (const char* name : {"KtCtrl_Initialize", "KtCtrl_Terminate", "KtCtrl_GetErrorA"})
    EXPECT_NE(sys::FindExport(m, name), nullptr) << name;
  sys::FreeModule(m);
}

}  // namespace
}  // namespace kelto::ctl
