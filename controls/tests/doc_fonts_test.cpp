// The Document's device context layer: the shared DC, the font cache (its
// least recently used entry reused, formats that share a font, metrics from
// the window layer's width table), clipping and the mapping of drawing from
// view to client coordinates with the wallpaper under the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controls/document/doc_fonts.h"
#include "controls/document/document.h"
#include "controls/tests/toolkit.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

// Fontconfig keeps a few allocations of its configuration for the life of
// the process; they are its own, not the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kelto::ctl {
namespace {

using namespace kelto::ui;
using text::CharStyleRecord;

CharStyleRecord Format(const char* face, int32_t size, uint8_t bold = 0) {
  CharStyleRecord f{};
  f.size = sizeof f;
  f.mask = text::kCharAllFields;
  std::strcpy(f.font_name, face);
  f.point_size = size;
  f.attr[0] = bold;
  return f;
}

class DocFontsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartToolkit();
    ASSERT_TRUE(Document_RegisterClass(nullptr));
  }
  static void TearDownTestSuite() { Document_UnregisterClass(nullptr); }
  void SetUp() override {
    hwnd_ = CreateWindowEx(0, kDocumentClass, "doc", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                           nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    doc_ = Doc_Instance(hwnd_);
    ASSERT_NE(doc_, nullptr);
    Doc_GetDC(*doc_);
    // The window laid out its empty record as it was made: the cache starts
    // again from the stock font.
    Doc_InitFontCache(*doc_);
  }
  void TearDown() override {
    Doc_ReleaseDC(*doc_);
    DestroyWindow(hwnd_);
  }
  HWND hwnd_ = nullptr;
  DocumentInstance* doc_ = nullptr;
};

TEST_F(DocFontsTest, NestedUsersShareOneDc) {
  HDC dc = doc_->dc;
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(Doc_GetDC(*doc_), dc);
  EXPECT_EQ(doc_->dc_uses, 2);
  Doc_ReleaseDC(*doc_);
  EXPECT_EQ(doc_->dc, dc);  // still held by the outer user
  // While it is held the Document's font is selected: measuring needs no
  // selection of its own.
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), doc_->fonts.current->font);
}

TEST_F(DocFontsTest, TheSeventeenthFontReusesTheLeastRecentlyUsedEntry) {
  std::vector<HFONT> fonts;
  for (int i = 0; i < 16; ++i) {
    Doc_SelectFont(*doc_, Format("Arial", 200 + 20 * i));
    fonts.push_back(doc_->fonts.current->font);
  }
  EXPECT_EQ(doc_->fonts.entries.size(), 16u);
  // The first is used again, so the second is now the least recently used.
  Doc_SelectFont(*doc_, Format("Arial", 200));
  EXPECT_EQ(doc_->fonts.current->font, fonts[0]);
  Doc_SelectFont(*doc_, Format("Arial", 1000));
  EXPECT_EQ(doc_->fonts.entries.size(), 16u);
  EXPECT_EQ(doc_->fonts.current, &doc_->fonts.entries.front());
  EXPECT_EQ(GetObjectType(fonts[1]), 0u);       // deleted
  EXPECT_EQ(GetObjectType(fonts[0]), OBJ_FONT);  // kept
  EXPECT_EQ(GetCurrentObject(doc_->dc, OBJ_FONT), doc_->fonts.current->font);
  for (const FontCacheEntry& e : doc_->fonts.entries) EXPECT_NE(e.format.point_size, 220);
}

TEST_F(DocFontsTest, FormatsShareFontsByFaceSizeAndStyle) {
  CharStyleRecord f = Format("Times New Roman", 240);
  Doc_SelectFont(*doc_, f);
  FontCacheEntry* current = doc_->fonts.current;
  f.colour = 0xff;  // colour does not take part
  f.background = 0x1234;
  Doc_SelectFont(*doc_, f);
  EXPECT_EQ(doc_->fonts.current, current);
  Doc_SelectFont(*doc_, Format("times new roman", 240));
  EXPECT_EQ(doc_->fonts.current, current);
  EXPECT_EQ(doc_->fonts.entries.size(), 1u);

  // 250 twips is 12 whole points as 240 is: another entry, the same font.
  Doc_SelectFont(*doc_, Format("Times New Roman", 250));
  EXPECT_NE(doc_->fonts.current, current);
  LOGFONT a{}, b{};
  GetObject(current->font, sizeof a, &a);
  GetObject(doc_->fonts.current->font, sizeof b, &b);
  EXPECT_EQ(a.lfHeight, b.lfHeight);
  EXPECT_EQ(a.lfHeight, -(12 * doc_->zoomed_ppi_y / 72));
  EXPECT_EQ(current->metrics.tmHeight, doc_->fonts.current->metrics.tmHeight);

  // The all-zero format is the stock font's.
  CharStyleRecord zero{};
  Doc_SelectFont(*doc_, zero);
  EXPECT_EQ(doc_->fonts.current, &doc_->fonts.fallback);
  EXPECT_EQ(GetCurrentObject(doc_->dc, OBJ_FONT), GetStockObject(ANSI_VAR_FONT));
}

TEST_F(DocFontsTest, AFontHasTheMetricsAndWidthsOfTheWindowLayer) {
  Doc_SelectFont(*doc_, Format("Arial", 300, 1));
  const FontCacheEntry& e = *doc_->fonts.current;
  LOGFONT lf{};
  GetObject(e.font, sizeof lf, &lf);
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_STREQ(lf.lfFaceName, "Arial");
  TEXTMETRIC tm{};
  GetTextMetrics(doc_->dc, &tm);
  EXPECT_EQ(e.metrics.tmHeight, tm.tmHeight);
  EXPECT_EQ(e.metrics.tmAscent, tm.tmAscent);
  int widths[256] = {};
  ASSERT_TRUE(GetCharWidth(doc_->dc, 0, 255, widths));
  for (int c : {int('W'), int('i'), int(' '), 0xE9}) EXPECT_EQ(e.widths[c], widths[c]) << c;
  SIZE extent{};
  GetTextExtentPoint(doc_->dc, "Wi", 2, &extent);
  EXPECT_EQ(extent.cx, e.widths['W'] + e.widths['i']);
}

// Drawing goes through a recording DC that stands in for the window's.
class DocDrawingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartToolkit(); }
  void SetUp() override {
    dc_ = CreateRecordingDC(64, 32);
    doc_.dc = dc_;
    doc_.dc_uses = 1;
    doc_.text_x = 4;
    doc_.text_y = 2;
    doc_.view = {100, 50, 160, 80};
    doc_.edit_flags = 1;
    // A 4 by 2 tile whose columns are distinct colours.
    tile_dc_ = CreateCompatibleDC(dc_);
    tile_ = CreateCompatibleBitmap(dc_, 4, 2);
    SelectObject(tile_dc_, tile_);
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 2; ++y) SetPixel(tile_dc_, x, y, RGB(10 * x, 100 + y, 0));
  }
  void TearDown() override {
    DeleteDC(tile_dc_);
    DeleteObject(tile_);
    DeleteDC(dc_);
  }
  void UseWallpaper(uint32_t options) {
    doc_.wallpaper.dc = tile_dc_;
    doc_.wallpaper.bitmap = tile_;
    doc_.wallpaper.width = 4;
    doc_.wallpaper.height = 2;
    doc_.wallpaper.options = options;
  }
  // The tile column painted at client x, read back as its colour.
  int TileColumnAt(int x, int y) { return GetRValue(GetPixel(dc_, x, y)) / 10; }
  int TileRowAt(int x, int y) { return GetGValue(GetPixel(dc_, x, y)) - 100; }

  DocumentInstance doc_;
  HDC dc_ = nullptr, tile_dc_ = nullptr;
  HBITMAP tile_ = nullptr;
};

TEST_F(DocDrawingTest, ViewCoordinatesMapToTheClient) {
  const POINT p = Doc_ViewToClient(doc_, 110, 55);
  EXPECT_EQ(p.x, 14);
  EXPECT_EQ(p.y, 7);
  ClearRecordedCalls(dc_);
  Doc_PatBlt(doc_, 100, 50, 5, 6, WHITENESS);
  const std::vector<std::string> calls = RecordedCalls(dc_);
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find("PatBlt(4,2,5,6"), std::string::npos) << calls.back();

  // Inversion only while the selection is shown.
  SetPixel(dc_, 4, 2, RGB(0, 0, 0));
  Doc_InvertRect(doc_, {100, 50, 101, 51});
  EXPECT_EQ(GetPixel(dc_, 4, 2), RGB(255, 255, 255));
  doc_.edit_flags = 0;
  Doc_InvertRect(doc_, {100, 50, 101, 51});
  EXPECT_EQ(GetPixel(dc_, 4, 2), RGB(255, 255, 255));
}

TEST_F(DocDrawingTest, ClipsNestClampedToTheView) {
  HRGN outer = Doc_IntersectClipRect(doc_, {90, 40, 120, 70});  // clamped to (100, 50)
  EXPECT_EQ(outer, nullptr);
  HRGN inner = Doc_IntersectClipRect(doc_, {110, 60, 200, 200});
  EXPECT_NE(inner, nullptr);  // the outer one, given back by the restore
  RECT box{};
  GetClipBox(dc_, &box);
  EXPECT_EQ(box.left, 14);
  EXPECT_EQ(box.top, 12);
  EXPECT_EQ(box.right, 24);   // the outer clip's right edge
  EXPECT_EQ(box.bottom, 22);
  Doc_RestoreClip(doc_, inner);
  GetClipBox(dc_, &box);
  EXPECT_EQ(box.left, 4);
  EXPECT_EQ(box.right, 24);
  Doc_RestoreClip(doc_, outer);
  EXPECT_EQ(doc_.clip, nullptr);
  GetClipBox(dc_, &box);
  EXPECT_EQ(box.right, 64);
}

TEST_F(DocDrawingTest, TheWallpaperTilesUnderTextAndScrollsWithItUnlessFixed) {
  UseWallpaper(0);
  // View (101, 51) is client (5, 3); the tile there is (101 mod 4, 51 mod 2).
  const RECT r{101, 51, 111, 55};
  Doc_TextOut(doc_, 101, 51, ETO_OPAQUE, &r, "", 0, nullptr);
  EXPECT_EQ(TileColumnAt(5, 3), 1);
  EXPECT_EQ(TileRowAt(5, 3), 1);
  EXPECT_EQ(TileColumnAt(8, 3), 0);  // the next tile begins
  EXPECT_EQ(TileRowAt(5, 4), 0);

  // Fixed: the tile follows the client, whatever the view.
  UseWallpaper(kWallpaperFixed);
  Doc_TextOut(doc_, 101, 51, ETO_OPAQUE, &r, "", 0, nullptr);
  EXPECT_EQ(TileColumnAt(5, 3), 1);
  EXPECT_EQ(TileColumnAt(6, 3), 2);
  EXPECT_EQ(TileRowAt(5, 3), 1);
  doc_.view.left += 1;  // scrolled by a pixel: a fixed picture does not move
  Doc_TextOut(doc_, 101, 51, ETO_OPAQUE, &r, "", 0, nullptr);
  EXPECT_EQ(TileColumnAt(5, 3), 1);
  // ... and scrolling moves no pixels: the whole view is repainted.
  RECT uncovered{};
  EXPECT_EQ(Doc_ScrollDC(doc_, 0, -5, doc_.view, nullptr, nullptr, &uncovered), 1);
  EXPECT_EQ(uncovered.left, doc_.view.left);
  EXPECT_EQ(uncovered.bottom, doc_.view.bottom);

  // The opaque option of the layer, and printing, draw no wallpaper.
  doc_.wallpaper.options = 0;
  SetPixel(dc_, 5, 3, RGB(1, 2, 3));
  SetBkColor(dc_, RGB(250, 250, 250));
  Doc_TextOut(doc_, 101, 51, ETO_OPAQUE | kDocTextOpaque, &r, "", 0, nullptr);
  EXPECT_EQ(GetPixel(dc_, 5, 3), RGB(250, 250, 250));
  doc_.wallpaper = DocWallpaper{};
}

TEST_F(DocDrawingTest, ScrollingMapsTheUncoveredAreaBackToTheView) {
  RECT uncovered{};
  EXPECT_EQ(Doc_ScrollDC(doc_, 0, -10, {100, 50, 160, 80}, nullptr, nullptr, &uncovered), 1);
  EXPECT_EQ(uncovered.left, 100);
  EXPECT_EQ(uncovered.top, 70);
  EXPECT_EQ(uncovered.bottom, 80);
}

}  // namespace
}  // namespace kelto::ctl
