// Wallpaper: made from the object an infobase property names (through its
// handler, at the DC's resolution) or from a host's bitmap, with the
// ownership of each bitmap kept apart, and every failure leaving the
// wallpaper as it was.
#include <gtest/gtest.h>

#include <cstdlib>

#include "controls/core/library.h"
#include "controls/core/obj_handlers.h"
#include "controls/ktctrl.h"
#include "controls/panes/wallpaper.h"
#include "lib/uiutil/uiutil.h"
#include "platform/ui/gdi.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ui;

class WallpaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\ClientPlugs", "1:Fake A", "FakePlugA"));
    ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_CreateSession(&session_), 0);
    ASSERT_EQ(Nfo_OpenInfobaseA(session_, "model.nfo", nullptr, &with_), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_OpenInfobaseA(session_, "canned.nfo", nullptr, &without_), 0) << Nfo_GetErrorA();
    uiutil::UiLib_AttachLibrary();
    ASSERT_EQ(ObjHandler_Load("Pictures", "TestHandlerA.dll"), 0) << KtCtrl_GetErrorA();
    dc_ = CreateRecordingDC(16, 16);
  }
  void TearDown() override {
    Wallpaper_Free(wp_.Owned(), &wp_.dc, &wp_.bitmap);
    DeleteDC(dc_);
    ObjHandler_UnloadAll();
    uiutil::UiLib_DetachLibrary();
    Nfo_CloseInfobase(with_);
    Nfo_CloseInfobase(without_);
    Nfo_DestroySession(session_);
    Nfo_Terminate();
  }

  kelto::testing::TempDir dir_{"kelto_wallpaper"};
  kelto::testing::ScopedEnv env_;
  mgr::NfoSession session_ = nullptr;
  mgr::NfoInfobase with_ = nullptr, without_ = nullptr;
  HDC dc_ = nullptr;
  DocWallpaper wp_;
};

TEST_F(WallpaperTest, TheObjectOfThePropertyBecomesATileAtTheDcsResolution) {
  uint32_t options = 99;
  EXPECT_EQ(Wallpaper_LoadObject(without_, "WPD", dc_, nullptr, wp_, &options), 0);  // no property
  EXPECT_EQ(wp_.dc, nullptr);
  EXPECT_EQ(options, 99u);

  ASSERT_EQ(Wallpaper_LoadObject(with_, "WPD", dc_, nullptr, wp_, &options), 1);
  EXPECT_EQ(wp_.id, (text::tagNFOID{{10, 0, 0, 0}}));
  EXPECT_EQ(options, kWallpaperFixed);
  ASSERT_NE(wp_.dc, nullptr);
  // The handler's object is an inch square.
  EXPECT_EQ(wp_.width, GetDeviceCaps(dc_, LOGPIXELSX));
  EXPECT_EQ(wp_.height, GetDeviceCaps(dc_, LOGPIXELSY));
  EXPECT_TRUE(wp_.Owned());

  // An object that cannot be loaded leaves the wallpaper as it was.
  HBITMAP before = wp_.bitmap;
  int32_t w = 0, h = 0;
  EXPECT_EQ(Wallpaper_RenderObject(with_, text::tagNFOID{{13, 0, 0, 0}}, dc_, nullptr, true, &wp_.dc, &wp_.bitmap,
                                   &w, &h),
            0);
  EXPECT_EQ(wp_.bitmap, before);
  EXPECT_EQ(GetObjectType(before), OBJ_BITMAP);
}

TEST_F(WallpaperTest, OnlyBitmapsMadeFromObjectsAreDeleted) {
  ASSERT_EQ(Wallpaper_LoadObject(with_, "WPD", dc_, nullptr, wp_, nullptr), 1);
  HBITMAP made = wp_.bitmap;
  HBITMAP host = CreateCompatibleBitmap(dc_, 8, 8);
  ASSERT_EQ(Wallpaper_SetBitmap(host, dc_, wp_.Owned(), &wp_.dc, &wp_.bitmap), 1);
  wp_.id = {};
  EXPECT_EQ(GetObjectType(made), 0u);  // the object's bitmap went with it
  EXPECT_EQ(wp_.bitmap, host);

  ASSERT_EQ(Wallpaper_LoadObject(with_, "WPD", dc_, nullptr, wp_, nullptr), 1);
  EXPECT_EQ(GetObjectType(host), OBJ_BITMAP);  // the host's stays the host's
  EXPECT_NE(wp_.bitmap, host);
  DeleteObject(host);
}

}  // namespace
}  // namespace kelto::ctl
