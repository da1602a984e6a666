// Object wrappers: a stored object loaded through the handler its "HND"
// property names, the handler's defaults answering through the wrapper,
// failures that leave no wrapper, and the clipboard's search of handlers.
#include <gtest/gtest.h>

#include "controls/core/library.h"
#include "controls/core/obj_wrapper.h"
#include "controls/ktctrl.h"
#include "lib/uiutil/uiutil.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

class ObjWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\ClientPlugs", "1:Fake A", "FakePlugA"));
    ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_CreateSession(&session_), 0);
    ASSERT_EQ(Nfo_OpenInfobaseA(session_, "canned.nfo", nullptr, &infobase_), 0) << Nfo_GetErrorA();
    uiutil::UiLib_AttachLibrary();
    resources_ = sys::LoadModule("KtcENU4.dll");
    uiutil::UiLib_SetResourceModule(resources_);
    ASSERT_EQ(ObjHandler_Load("Pictures", "TestHandlerA.dll"), 0) << KtCtrl_GetErrorA();
    pictures_ = ObjHandler_Find("Pictures");
  }
  void TearDown() override {
    ObjHandler_UnloadAll();
    uiutil::UiLib_SetResourceModule(nullptr);
    uiutil::UiLib_DetachLibrary();
    sys::FreeModule(resources_);
    Nfo_CloseInfobase(infobase_);
    Nfo_DestroySession(session_);
    Nfo_Terminate();
  }
  static text::tagNFOID Id(uint32_t n) { return text::tagNFOID{{n, 0, 0, 0}}; }

  kelto::testing::TempDir dir_{"kelto_wrapper"};
  kelto::testing::ScopedEnv env_;
  mgr::NfoSession session_ = nullptr;
  mgr::NfoInfobase infobase_ = nullptr;
  sys::ModuleHandle resources_ = nullptr;
  ObjectHandler* pictures_ = nullptr;
  CLIENT client_{nullptr, nullptr};
};

TEST_F(ObjWrapperTest, AStoredObjectLoadsThroughItsHandler) {
  const text::tagNFOID id = Id(10);
  ObjectWrapper* w = nullptr;
  ASSERT_EQ(Obj_LoadFromInfobase(&client_, infobase_, &id, nullptr, &w), 0) << KtCtrl_GetErrorA();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->handler(), pictures_);
  EXPECT_NE(w->object(), nullptr);
  EXPECT_EQ(w->id().w[0], 10u);
  EXPECT_EQ(uiutil::List_Count(&pictures_->objects), 1);
  // What the handler lacks answers with the library's defaults.
  int32_t width = 0, height = 0;
  EXPECT_EQ(w->GetSize(&width, &height), 0);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 1440);
  EXPECT_EQ(w->Save(), 0);
  EXPECT_EQ(w->CopyToClipboard(), 0);
  EXPECT_EQ(w->ExecuteVerb(nullptr, 0, 0, 0), 0);
  EXPECT_EQ(w->Paint(nullptr, 0, 0, nullptr, nullptr), 0);  // its own
  w->Destroy();
  EXPECT_EQ(uiutil::List_Count(&pictures_->objects), 0);
}

TEST_F(ObjWrapperTest, FailuresLeaveNoWrapper) {
  struct Case {
    uint32_t id;
    int32_t code;
    uint32_t message;  // the library's text, 0: the handler's code alone
  } cases[] = {
      {11, 1, kMsgNoHandler},  // "Hypergraphic" is not loaded and no OLE stands in
      {12, 4, 0},              // no "HND" property: the manager's end of data
      {13, 7, 0},              // the handler's load fails
  };
  for (const Case& c : cases) {
    const text::tagNFOID id = Id(c.id);
    ObjectWrapper* w = reinterpret_cast<ObjectWrapper*>(1);
    EXPECT_EQ(Obj_LoadFromInfobase(&client_, infobase_, &id, nullptr, &w), c.code) << c.id;
    EXPECT_EQ(w, nullptr);
    if (c.message) {
      EXPECT_STREQ(KtCtrl_GetErrorA(), uiutil::Res_LoadString(c.message));
    }
    EXPECT_EQ(uiutil::List_Count(&pictures_->objects), 0);
  }
}

TEST_F(ObjWrapperTest, NoHandlerTakesAClipboardFormatItDoesNotSupport) {
  EXPECT_EQ(ObjHandler_CanPasteClipboard(2, 1), 0);
  ObjectWrapper* w = nullptr;
  text::tagNFOID id{};
  EXPECT_EQ(Obj_CreateFromClipboardData(&client_, infobase_, 2, 1, nullptr, &id, &w), 1);
  EXPECT_EQ(w, nullptr);
}

}  // namespace
}  // namespace kelto::ctl
