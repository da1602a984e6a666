// Fonts and text: the three faces at several sizes measure consistently
// (metrics, widths, extents), glyphs land where the widths put them (on the
// pixels), 1252 characters draw their own glyphs, and the call log of the
// recording DC.

#include <gtest/gtest.h>

#include <QRawFont>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/text1252.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/gdi_internal.h"

// Fontconfig keeps a few allocations of its configuration for the life of
// the process; they are its own, not the layer's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kelto::ui {
namespace {

class TextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
  }
};

struct Canvas {
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
  int w, h;
  Canvas(int width, int height) : w(width), h(height) {
    dc = CreateCompatibleDC(nullptr);
    bitmap = CreateBitmap(w, h, 1, 32, nullptr);
    old = SelectObject(dc, bitmap);
    Clear();
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  void Clear() {
    RECT r{0, 0, w, h};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  bool Ink(int x, int y) { return GetPixel(dc, x, y) != RGB(255, 255, 255); }
  // Leftmost inked column in [from, to), or -1.
  int FirstInk(int from, int to) {
    for (int x = from; x < to; ++x) {
      for (int y = 0; y < h; ++y) {
        if (Ink(x, y)) return x;
      }
    }
    return -1;
  }
  int TopInk(int from, int to) {
    for (int y = 0; y < h; ++y) {
      for (int x = from; x < to; ++x) {
        if (Ink(x, y)) return y;
      }
    }
    return -1;
  }
};

HFONT MakeFont(const char* face, int points, bool bold = false) {
  return CreateFont(-sys::MulDiv(points, 96, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, 0, 0, 0,
                    ANSI_CHARSET, 0, 0, 0, 0, face);
}

TEST_F(TextTest, MetricsWidthsAndExtentsAgreeAtEverySize) {
  const std::string sample = "Kelto \xE9t\xE9 \x80 12,50 \x93quoted\x94 WAVE fil";
  for (const char* face : {"Times New Roman", "Arial", "Courier New"}) {
    for (int points : {8, 10, 12, 20, 36}) {
      for (bool bold : {false, true}) {
        Canvas c(10, 10);
        HFONT font = MakeFont(face, points, bold);
        HGDIOBJ old = SelectObject(c.dc, font);
        const std::string what = std::string(face) + " " + std::to_string(points) +
                                 (bold ? " bold" : "");
        TEXTMETRIC tm{};
        ASSERT_TRUE(GetTextMetrics(c.dc, &tm)) << what;
        EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent) << what;
        // The em is the height asked for: -MulDiv(points, 96, 72).
        EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, sys::MulDiv(points, 96, 72)) << what;
        EXPECT_GT(tm.tmInternalLeading, 0) << what;
        EXPECT_EQ(tm.tmWeight, bold ? FW_BOLD : FW_NORMAL) << what;
        // The average width of the classic definition (lower case and the
        // space by frequency), not the mean of every glyph in the face.
        if (std::string(face) == "Arial" && points == 12 && !bold) {
          EXPECT_EQ(tm.tmAveCharWidth, 7) << what;
        }
        int widths[256];
        ASSERT_TRUE(GetCharWidth(c.dc, 0, 255, widths)) << what;
        int sum = 0;
        for (unsigned char ch : sample) sum += widths[ch];
        SIZE size{};
        ASSERT_TRUE(GetTextExtentPoint32(c.dc, sample.data(), static_cast<int>(sample.size()),
                                         &size));
        EXPECT_EQ(size.cx, sum) << what;
        EXPECT_EQ(size.cy, tm.tmHeight) << what;
        if (std::string(face) != "Courier New") {
          EXPECT_GT(widths['W'], widths['i']) << what;
        }
        if (std::string(face) == "Courier New") {
          for (int ch = 0x20; ch < 0x7F; ++ch) EXPECT_EQ(widths[ch], widths['M']) << what << ch;
          EXPECT_EQ(tm.tmPitchAndFamily & TMPF_FIXED_PITCH, 0) << what;
        }
        // A range inside the table answers the same widths.
        int part[3];
        ASSERT_TRUE(GetCharWidthA(c.dc, 0x80, 0x82, part));
        EXPECT_EQ(part[0], widths[0x80]);
        char name[LF_FACESIZE];
        GetTextFace(c.dc, sizeof name, name);
        EXPECT_STREQ(name, face);
        SelectObject(c.dc, old);
        DeleteObject(font);
      }
    }
  }
  // Bad ranges are refused.
  Canvas c(4, 4);
  int w[2];
  EXPECT_FALSE(GetCharWidth(c.dc, 10, 5, w));
  EXPECT_FALSE(GetCharWidth(c.dc, 255, 256, w));
}

TEST_F(TextTest, GlyphsLandWhereTheWidthsPutThem) {
  // Narrow glyphs with room between them: the ink of each starts at its own
  // position plus the glyph's left side bearing, measured alone.
  const std::string text = "l!|lI";
  for (const char* face : {"Times New Roman", "Arial", "Courier New"}) {
    for (int points : {9, 12, 18}) {
      const std::string what = std::string(face) + " " + std::to_string(points);
      Canvas c(400, 60);
      HFONT font = MakeFont(face, points);
      SelectObject(c.dc, font);
      SetTextAlign(c.dc, TA_BASELINE | TA_LEFT);
      SetBkMode(c.dc, TRANSPARENT);
      std::vector<int> bearing;
      for (char ch : text) {
        c.Clear();
        ExtTextOut(c.dc, 100, 40, 0, nullptr, &ch, 1, nullptr);
        bearing.push_back(c.FirstInk(80, 140) - 100);
      }
      // With explicit widths, including odd ones.
      const int widths[] = {17, 23, 9, 31, 14};
      c.Clear();
      ASSERT_TRUE(ExtTextOut(c.dc, 5, 40, 0, nullptr, text.data(),
                             static_cast<UINT>(text.size()), widths));
      int x = 5;
      for (size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(c.FirstInk(x, x + widths[i]), x + bearing[i]) << what << " char " << i;
        x += widths[i];
      }
      // Without widths: placed by the font's own table, as GetCharWidth
      // answers it, pixel for pixel.
      int own[256];
      GetCharWidth(c.dc, 0, 255, own);
      std::vector<int> table;
      for (char ch : text) table.push_back(own[static_cast<unsigned char>(ch)]);
      auto pixels = [&] {
        std::vector<COLORREF> out;
        for (int y = 0; y < 60; ++y) {
          for (int xx = 0; xx < 120; ++xx) out.push_back(GetPixel(c.dc, xx, y));
        }
        return out;
      };
      c.Clear();
      TextOut(c.dc, 5, 40, text.data(), static_cast<int>(text.size()));
      const auto plain = pixels();
      c.Clear();
      ExtTextOut(c.dc, 5, 40, 0, nullptr, text.data(), static_cast<UINT>(text.size()),
                 table.data());
      EXPECT_EQ(pixels(), plain) << what;
      SelectObject(c.dc, GetStockObject(SYSTEM_FONT));
      DeleteObject(font);
    }
  }
}

TEST_F(TextTest, AlignmentOpaqueOutputAndClipping) {
  Canvas c(200, 60);
  HFONT font = MakeFont("Arial", 12);
  SelectObject(c.dc, font);
  TEXTMETRIC tm;
  GetTextMetrics(c.dc, &tm);
  SIZE size;
  GetTextExtentPoint32(c.dc, "Hi", 2, &size);
  // Right alignment ends the text at x; TA_UPDATECP moves the position.
  SetBkMode(c.dc, TRANSPARENT);
  SetTextAlign(c.dc, TA_RIGHT | TA_TOP);
  TextOut(c.dc, 100, 0, "Hi", 2);
  EXPECT_EQ(c.FirstInk(0, 200) >= 100 - size.cx, true);
  EXPECT_EQ(c.FirstInk(100, 200), -1);
  SetTextAlign(c.dc, TA_UPDATECP);
  MoveToEx(c.dc, 10, 0, nullptr);
  TextOut(c.dc, 0, 0, "Hi", 2);
  POINT pos;
  GetCurrentPositionEx(c.dc, &pos);
  EXPECT_EQ(pos.x, 10 + size.cx);
  // Opaque with a rectangle: the rectangle takes the background colour and
  // the clipped text stays inside it.
  c.Clear();
  SetTextAlign(c.dc, TA_BASELINE);
  SetBkColor(c.dc, RGB(255, 255, 0));
  RECT r{20, 10, 30, 50};
  ExtTextOut(c.dc, 15, 40, ETO_OPAQUE | ETO_CLIPPED, &r, "WWWW", 4, nullptr);
  EXPECT_EQ(GetPixel(c.dc, 29, 11), RGB(255, 255, 0));
  EXPECT_EQ(c.FirstInk(0, 20), -1);
  EXPECT_EQ(c.FirstInk(30, 200), -1);
  SelectObject(c.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
}

// DrawText pads a tab with spaces to the next stop (eight average widths);
// where the mapping mode makes a space no wider than zero logical units, the
// padding cannot reach the stop and must stop trying.
TEST_F(TextTest, DrawTextExpandsTabsToTheirStopsAtAnyScale) {
  Canvas c(400, 60);
  HFONT font = MakeFont("Arial", 12);
  SelectObject(c.dc, font);
  TEXTMETRIC tm;
  GetTextMetrics(c.dc, &tm);
  int space = 0, b = 0;
  GetCharWidth(c.dc, ' ', ' ', &space);
  GetCharWidth(c.dc, 'b', 'b', &b);
  RECT r{0, 0, 400, 60};
  EXPECT_EQ(DrawText(c.dc, "a\tb", 3, &r, DT_EXPANDTABS | DT_CALCRECT), tm.tmHeight);
  const int stop = 8 * tm.tmAveCharWidth;
  EXPECT_GE(r.right, stop + b);
  EXPECT_LT(r.right, stop + space + b);
  // Nine device pixels to the logical unit across, one down: the font keeps
  // its height and a space rounds to no logical width.
  SetMapMode(c.dc, MM_ANISOTROPIC);
  SetWindowExtEx(c.dc, 1, 1, nullptr);
  SetViewportExtEx(c.dc, 9, 1, nullptr);
  GetCharWidth(c.dc, ' ', ' ', &space);
  ASSERT_EQ(space, 0);
  GetTextMetrics(c.dc, &tm);
  ASSERT_GT(tm.tmAveCharWidth, 0);
  r = RECT{0, 0, 40, 60};
  EXPECT_EQ(DrawText(c.dc, "a\tb", 3, &r, DT_EXPANDTABS), tm.tmHeight);
  SetMapMode(c.dc, MM_TEXT);
  SelectObject(c.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
}

TEST_F(TextTest, CodePage1252CharactersDrawTheirOwnGlyphs) {
  LOGFONT lf{};
  lf.lfHeight = -16;
  std::strcpy(lf.lfFaceName, "Arial");
  const RealFont& f = Realise(lf, 1.0);
  QRawFont reference(QStringLiteral("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"),
                     16);
  for (int ch : {0x80, 0x8A, 0x93, 0x9C, 0xC4, 0xE9, 0xF1, 0xFF}) {
    const QString s(QChar(static_cast<char16_t>(sys::UnicodeFrom1252(static_cast<unsigned char>(ch)))));
    const QList<quint32> want = reference.glyphIndexesForString(s);
    ASSERT_EQ(want.size(), 1);
    EXPECT_NE(want[0], 0u) << ch;  // the face has it
    EXPECT_EQ(f.glyph[ch], want[0]) << ch;
  }
  // On the pixels: an accented letter carries ink above its plain form, and
  // the euro sign is neither an E nor a C.
  Canvas c(60, 40);
  HFONT font = CreateFontIndirect(&lf);
  SelectObject(c.dc, font);
  SetTextAlign(c.dc, TA_BASELINE);
  auto shape = [&](const char* s) {
    c.Clear();
    TextOut(c.dc, 10, 30, s, 1);
    std::vector<bool> ink;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 60; ++x) ink.push_back(c.Ink(x, y));
    }
    return ink;
  };
  c.Clear();
  TextOut(c.dc, 10, 30, "e", 1);
  const int plain_top = c.TopInk(0, 60);
  c.Clear();
  TextOut(c.dc, 10, 30, "\xE9", 1);
  EXPECT_LT(c.TopInk(0, 60), plain_top - 2);
  EXPECT_NE(shape("\x80"), shape("E"));
  EXPECT_NE(shape("\x80"), shape("C"));
  EXPECT_NE(shape("\x80"), shape("?"));
  SelectObject(c.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
}

TEST_F(TextTest, FacesResolveToTheLiberationFamilies) {
  struct Case {
    const char* face;
    BYTE pitch_family;
    const char* answer;
  };
  const Case cases[] = {
      {"Times New Roman", 0, "Times New Roman"}, {"ARIAL", 0, "Arial"},
      {"courier new", 0, "Courier New"},         {"MS Sans Serif", 0, "Arial"},
      {"Unknown Face", FF_ROMAN, "Times New Roman"},
      {"Unknown Face", FIXED_PITCH | FF_MODERN, "Courier New"},
      {"", 0, "Arial"},
  };
  for (const Case& k : cases) {
    Canvas c(4, 4);
    HFONT font = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0,
                            k.pitch_family, k.face);
    SelectObject(c.dc, font);
    char name[LF_FACESIZE];
    GetTextFace(c.dc, sizeof name, name);
    EXPECT_STREQ(name, k.answer) << k.face;
    SelectObject(c.dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(font);
  }
  // A size in twips under MM_TWIPS: 12 points are 16 pixels.
  Canvas c(4, 4);
  SetMapMode(c.dc, MM_TWIPS);
  HFONT font = CreateFont(-240, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  SelectObject(c.dc, font);
  TEXTMETRIC tm;
  GetTextMetrics(c.dc, &tm);
  SetMapMode(c.dc, MM_TEXT);
  TEXTMETRIC px;
  GetTextMetrics(c.dc, &px);
  EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 240);   // 16 pixels, answered in twips
  EXPECT_EQ(px.tmHeight - px.tmInternalLeading, 240);  // the same font in pixels: 240 of them
  SelectObject(c.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
}

// A font's pixel size is kept to the largest side a picture has: heights up
// to the ends of the int range, or scaled past it by the mapping mode, are
// realised as the largest em or cell, and measure and draw as it does.
TEST_F(TextTest, FontsOfHostileHeightsAreRealisedAtTheLargestSize) {
  auto measure = [](int height, int scale) {
    HFONT font = CreateFont(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    Canvas c(32, 32);
    SetMapMode(c.dc, MM_ANISOTROPIC);
    SetWindowExtEx(c.dc, 1, 1, nullptr);
    SetViewportExtEx(c.dc, 1, scale, nullptr);
    HGDIOBJ old = SelectObject(c.dc, font);
    TEXTMETRIC tm{};
    EXPECT_TRUE(GetTextMetrics(c.dc, &tm));
    int w = 0;
    EXPECT_TRUE(GetCharWidth(c.dc, 'W', 'W', &w));
    EXPECT_TRUE(TextOut(c.dc, -100, -tm.tmAscent / 2, "W", 1));
    SelectObject(c.dc, old);
    DeleteObject(font);
    return std::vector<int>{tm.tmHeight, tm.tmAscent, tm.tmDescent, tm.tmAveCharWidth, w};
  };
  const std::vector<int> em = measure(-32768, 1), cell = measure(32768, 1);
  EXPECT_GT(em[0], 32768);
  EXPECT_EQ(cell[0], 32768);
  struct Case {
    int height, scale;
    bool is_em;
  } cases[] = {{INT_MIN, 1, true},  {-1000000000, 1, true}, {-16, INT_MAX, true},
               {INT_MAX, 1, false}, {1000000000, 7, false}, {INT_MIN, INT_MAX, true}};
  for (const Case& c : cases) {
    // Scaled up and down only, so that a width across is the font's pixels
    // and the metrics down are in the scaled units.
    const std::vector<int> got = measure(c.height, c.scale), want = c.is_em ? em : cell;
    EXPECT_EQ(got[4], want[4]) << c.height << " at " << c.scale;
    if (c.scale == 1) {
      EXPECT_EQ(got, want) << c.height;
    }
  }
}

// Widths and positions summed past the int range are kept at its end: the
// caller's own widths, a long line of the largest font, a rectangle at the
// range's end, and the current position moved by a run.
TEST_F(TextTest, WidthsAndPositionsPastTheIntRangeStopAtItsEnd) {
  Canvas c(16, 16);
  HFONT font = CreateFont(-32768, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  HGDIOBJ old = SelectObject(c.dc, font);
  const std::string line(70000, 'W');  // 70000 times 30928 pixels
  SIZE size{};
  ASSERT_TRUE(GetTextExtentPoint(c.dc, line.data(), static_cast<int>(line.size()), &size));
  EXPECT_EQ(size.cx, INT_MAX);
  RECT calc{5, 0, 0, 0};
  EXPECT_GT(DrawText(c.dc, line.data(), static_cast<int>(line.size()), &calc,
                     DT_CALCRECT | DT_SINGLELINE),
            0);
  EXPECT_EQ(calc.right, INT_MAX);
  RECT far{INT_MAX - 10, INT_MAX - 10, INT_MAX, INT_MAX};
  EXPECT_GT(DrawText(c.dc, "&Wide", 5, &far, DT_CENTER | DT_VCENTER | DT_SINGLELINE), 0);
  RECT wide{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  EXPECT_GT(DrawText(c.dc, "A\nB", 3, &wide, DT_RIGHT), 0);
  SelectObject(c.dc, old);
  DeleteObject(font);
  const int widths[] = {INT_MAX, INT_MAX};
  struct Case {
    UINT align;
    int from, to;
  } cases[] = {{TA_LEFT | TA_UPDATECP, INT_MAX - 1, INT_MAX},
               {TA_RIGHT | TA_UPDATECP, INT_MIN + 1, INT_MIN},
               {TA_CENTER, INT_MAX, INT_MAX}};
  for (const Case& k : cases) {
    SetTextAlign(c.dc, k.align);
    MoveToEx(c.dc, k.from, 0, nullptr);
    EXPECT_TRUE(ExtTextOut(c.dc, INT_MAX, 0, 0, nullptr, "ab", 2, widths)) << k.align;
    POINT at{};
    MoveToEx(c.dc, 0, 0, &at);
    EXPECT_EQ(at.x, k.to) << k.align;
  }
}

// The stock font is shared by every thread that draws: threads measuring
// with it at different mapping scales each get the font of their own scale.
// The scale is vertical only, so that the widths answered are the realised
// font's own pixels, different at each scale.
TEST_F(TextTest, ThreadsSharingTheStockFontAtDifferentScalesEachGetTheirOwn) {
  constexpr int kThreads = 8;
  std::vector<HDC> dcs;
  std::vector<int> want;
  for (int k = 1; k <= kThreads; ++k) {
    HDC dc = CreateCompatibleDC(nullptr);
    SetMapMode(dc, MM_ANISOTROPIC);
    SetWindowExtEx(dc, 1, 1, nullptr);
    SetViewportExtEx(dc, 1, k, nullptr);
    int w = 0;
    ASSERT_TRUE(GetCharWidth(dc, 'W', 'W', &w));
    if (!want.empty()) {
      ASSERT_GT(w, want.back()) << "scale " << k;
    }
    want.push_back(w);
    dcs.push_back(dc);
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int w = 0;
        if (!GetCharWidth(dcs[t], 'W', 'W', &w) || w != want[t]) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "scale " << t + 1;
  for (HDC dc : dcs) DeleteDC(dc);
}

TEST_F(TextTest, TheRecordingContextLogsEveryCallWithItsArguments) {
  HDC dc = CreateRecordingDC(100, 50);
  ASSERT_NE(dc, nullptr);
  HFONT font = CreateFont(-16, 0, 0, 0, FW_BOLD, 1, 0, 0, 0, 0, 0, 0, 0, "Arial");
  SelectObject(dc, font);
  SetTextColor(dc, RGB(255, 0, 0));
  SetBkMode(dc, TRANSPARENT);
  const int widths[] = {9, 8, 7};
  RECT r{0, 0, 30, 20};
  ExtTextOut(dc, 1, 15, ETO_CLIPPED, &r, "a\"\xE9", 3, widths);
  HPEN pen = CreatePen(PS_SOLID, 2, RGB(0, 0, 255));
  SelectObject(dc, pen);
  MoveToEx(dc, 0, 40, nullptr);
  LineTo(dc, 90, 40);
  PatBlt(dc, 0, 0, 5, 5, DSTINVERT);
  const std::vector<std::string> want = {
      "SelectObject(font(-16,700,1,0,0,Arial))",
      "SetTextColor(#0000FF)",
      "SetBkMode(1)",
      "ExtTextOut(1,15,4,{0,0,30,20},\"a\\\"\\xE9\",[9,8,7])",
      "SelectObject(pen(0,2,#FF0000))",
      "MoveToEx(0,40)",
      "LineTo(90,40)",
      "PatBlt(0,0,5,5,#550009)",
  };
  EXPECT_EQ(RecordedCalls(dc), want);
  // It draws too.
  EXPECT_EQ(GetPixel(dc, 50, 40), RGB(0, 0, 255));
  ClearRecordedCalls(dc);
  EXPECT_TRUE(RecordedCalls(dc).empty());
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  SelectObject(dc, GetStockObject(BLACK_PEN));
  DeleteObject(font);
  DeleteObject(pen);
  EXPECT_TRUE(DeleteDC(dc));
}

}  // namespace
}  // namespace kelto::ui
