// Device contexts: raster operations against their truth tables, mapping
// modes, clipping and regions, pens and shapes, monochrome conversions,
// scrolling pixels, window DCs, system colours and the call log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {
namespace {

class GdiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
  }
};

// A memory DC over a fresh bitmap of the given depth.
struct MemDc {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  MemDc(int w, int h, int bpp = 32) {
    dc = CreateCompatibleDC(nullptr);
    bitmap = CreateBitmap(w, h, 1, static_cast<UINT>(bpp), nullptr);
    old = SelectObject(dc, bitmap);
  }
  ~MemDc() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  void Fill(COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    RECT r{0, 0, 1000, 1000};
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
};

COLORREF Mix(int i) {
  // Varied colours whose bits differ across channels.
  static const COLORREF k[] = {0x000000, 0xFFFFFF, 0x3C5A96, 0xA5C30F, 0x0F0FF0, 0x808080};
  return k[i % 6];
}

struct NamedRop {
  const char* name;
  DWORD rop;
  std::function<uint32_t(uint32_t, uint32_t, uint32_t)> f;  // pattern, source, destination
};

const std::vector<NamedRop>& Rops() {
  static const std::vector<NamedRop> rops = {
      {"SRCCOPY", SRCCOPY, [](uint32_t, uint32_t s, uint32_t) { return s; }},
      {"SRCPAINT", SRCPAINT, [](uint32_t, uint32_t s, uint32_t d) { return s | d; }},
      {"SRCAND", SRCAND, [](uint32_t, uint32_t s, uint32_t d) { return s & d; }},
      {"SRCINVERT", SRCINVERT, [](uint32_t, uint32_t s, uint32_t d) { return s ^ d; }},
      {"SRCERASE", SRCERASE, [](uint32_t, uint32_t s, uint32_t d) { return s & ~d; }},
      {"NOTSRCCOPY", NOTSRCCOPY, [](uint32_t, uint32_t s, uint32_t) { return ~s; }},
      {"NOTSRCERASE", NOTSRCERASE, [](uint32_t, uint32_t s, uint32_t d) { return ~(s | d); }},
      {"MERGECOPY", MERGECOPY, [](uint32_t p, uint32_t s, uint32_t) { return p & s; }},
      {"MERGEPAINT", MERGEPAINT, [](uint32_t, uint32_t s, uint32_t d) { return ~s | d; }},
      {"PATCOPY", PATCOPY, [](uint32_t p, uint32_t, uint32_t) { return p; }},
      {"PATPAINT", PATPAINT, [](uint32_t p, uint32_t s, uint32_t d) { return p | ~s | d; }},
      {"PATINVERT", PATINVERT, [](uint32_t p, uint32_t, uint32_t d) { return p ^ d; }},
      {"DSTINVERT", DSTINVERT, [](uint32_t, uint32_t, uint32_t d) { return ~d; }},
      {"BLACKNESS", BLACKNESS, [](uint32_t, uint32_t, uint32_t) { return 0u; }},
      {"WHITENESS", WHITENESS, [](uint32_t, uint32_t, uint32_t) { return 0xFFFFFFu; }},
      // Two without a name of their own: S ? D : P and ~(S ^ D).
      {"0xB8074A", 0x00B8074A, [](uint32_t p, uint32_t s, uint32_t d) { return (s & d) | (~s & p); }},
      {"0x990066", 0x00990066, [](uint32_t, uint32_t s, uint32_t d) { return ~(s ^ d); }},
  };
  return rops;
}

TEST_F(GdiTest, RasterOperationsFollowTheirDefinitionsOnColourAndMonochrome) {
  for (int bpp : {32, 1}) {
    const COLORREF mask = 0xFFFFFF;
    for (const NamedRop& r : Rops()) {
      MemDc dst(6, 6, bpp), src(6, 6, bpp);
      // Sources and destinations in every combination of the colours (on a
      // monochrome bitmap they land as black or white).
      for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 6; ++x) {
          SetPixel(dst.dc, x, y, Mix(x));
          SetPixel(src.dc, x, y, Mix(y));
        }
      }
      std::vector<COLORREF> before(36), source(36);
      for (int i = 0; i < 36; ++i) {
        before[i] = GetPixel(dst.dc, i % 6, i / 6);
        source[i] = GetPixel(src.dc, i % 6, i / 6);
      }
      const COLORREF pattern = bpp == 1 ? 0xFFFFFF : 0x5AA55A;
      HBRUSH brush = CreateSolidBrush(pattern);
      HGDIOBJ old = SelectObject(dst.dc, brush);
      ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 6, 6, src.dc, 0, 0, r.rop)) << r.name;
      SelectObject(dst.dc, old);
      DeleteObject(brush);
      for (int i = 0; i < 36; ++i) {
        const COLORREF want = r.f(pattern, source[i], before[i]) & mask;
        ASSERT_EQ(GetPixel(dst.dc, i % 6, i / 6), want)
            << r.name << " at " << i << " bpp " << bpp;
      }
    }
  }
}

TEST_F(GdiTest, BinaryRasterOperationsOfPensFollowTheirDefinitions) {
  // R2 code n: bit (2 * pen + destination) of n - 1.
  for (int code = R2_BLACK; code <= R2_WHITE; ++code) {
    MemDc m(8, 1);
    for (int x = 0; x < 8; ++x) SetPixel(m.dc, x, 0, Mix(x));
    const COLORREF pen_color = 0x3C5A96;
    HPEN pen = CreatePen(PS_SOLID, 1, pen_color);
    HGDIOBJ old = SelectObject(m.dc, pen);
    SetROP2(m.dc, code);
    MoveToEx(m.dc, 0, 0, nullptr);
    LineTo(m.dc, 8, 0);
    SelectObject(m.dc, old);
    DeleteObject(pen);
    for (int x = 0; x < 8; ++x) {
      const uint32_t p = pen_color, d = Mix(x);
      uint32_t want = 0;
      for (int i = 0; i < 4; ++i) {
        if (((code - 1) >> i) & 1) want |= ((i & 2) ? p : ~p) & ((i & 1) ? d : ~d);
      }
      EXPECT_EQ(GetPixel(m.dc, x, 0), want & 0xFFFFFF) << "R2 " << code << " x " << x;
    }
  }
}

TEST_F(GdiTest, InvertingTwiceRestoresThePixels) {
  MemDc m(20, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) SetPixel(m.dc, x, y, Mix(x + 2 * y));
  }
  std::vector<COLORREF> before;
  for (int i = 0; i < 400; ++i) before.push_back(GetPixel(m.dc, i % 20, i / 20));
  auto same = [&] {
    for (int i = 0; i < 400; ++i) {
      if (GetPixel(m.dc, i % 20, i / 20) != before[i]) return false;
    }
    return true;
  };
  RECT r{2, 3, 15, 17};
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"InvertRect", [&] { InvertRect(m.dc, &r); }},
      {"DrawFocusRect", [&] { DrawFocusRect(m.dc, &r); }},
      {"PatBlt DSTINVERT", [&] { PatBlt(m.dc, 1, 1, 10, 10, DSTINVERT); }},
      {"PatBlt PATINVERT", [&] {
         HBRUSH b = CreateSolidBrush(0x123456);
         HGDIOBJ o = SelectObject(m.dc, b);
         PatBlt(m.dc, 4, 0, 9, 20, PATINVERT);
         SelectObject(m.dc, o);
         DeleteObject(b);
       }},
      {"R2_NOT line", [&] {
         SetROP2(m.dc, R2_NOT);
         MoveToEx(m.dc, 0, 0, nullptr);
         LineTo(m.dc, 19, 13);
         SetROP2(m.dc, R2_COPYPEN);
       }},
  };
  for (const auto& [name, draw] : ways) {
    draw();
    EXPECT_FALSE(same()) << name << " changed nothing";
    draw();
    EXPECT_TRUE(same()) << name << " twice did not restore";
  }
}

TEST_F(GdiTest, MonochromeBitmapsTakeTextAndBackgroundColours) {
  // A monochrome source on a colour target: black bits in the text colour,
  // white bits in the background colour.
  MemDc mono(2, 1, 1), color(2, 1, 32);
  SetPixel(mono.dc, 0, 0, 0x000000);
  SetPixel(mono.dc, 1, 0, 0xFFFFFF);
  SetTextColor(color.dc, 0x0000FF);
  SetBkColor(color.dc, 0x00FF00);
  BitBlt(color.dc, 0, 0, 2, 1, mono.dc, 0, 0, SRCCOPY);
  EXPECT_EQ(GetPixel(color.dc, 0, 0), 0x0000FFu);
  EXPECT_EQ(GetPixel(color.dc, 1, 0), 0x00FF00u);
  // A colour source on a monochrome target: white where the source has its
  // background colour, black elsewhere (the mask of a transparent colour).
  SetPixel(color.dc, 0, 0, 0xFF00FF);
  SetPixel(color.dc, 1, 0, 0x102030);
  SetBkColor(color.dc, 0xFF00FF);
  BitBlt(mono.dc, 0, 0, 2, 1, color.dc, 0, 0, SRCCOPY);
  EXPECT_EQ(GetPixel(mono.dc, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(GetPixel(mono.dc, 1, 0), 0x000000u);
  // A compatible bitmap of a fresh memory DC is monochrome, as on the system.
  HDC fresh = CreateCompatibleDC(nullptr);
  HBITMAP b = CreateCompatibleBitmap(fresh, 4, 4);
  BITMAP bm{};
  ASSERT_EQ(GetObject(b, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmBitsPixel, 1);
  DeleteObject(b);
  DeleteDC(fresh);
}

TEST_F(GdiTest, MonochromePatternBrushesMakeTheDottedGrid) {
  // The dotted gridline brush: row i is the complement of 0x1111 shifted
  // left by (i - 1) mod 4, bits in 16-bit words.
  uint16_t rows[8];
  for (int i = 1; i <= 8; ++i) rows[i - 1] = static_cast<uint16_t>(~(0x1111 << ((i - 1) % 4)));
  // The rows as 16-bit words in memory, as the caller hands them over.
  HBITMAP pattern = CreateBitmap(8, 8, 1, 1, rows);
  HBRUSH brush = CreatePatternBrush(pattern);
  MemDc m(16, 8);
  SetTextColor(m.dc, 0x000000);
  SetBkColor(m.dc, 0xFFFFFF);
  HGDIOBJ old = SelectObject(m.dc, brush);
  PatBlt(m.dc, 0, 0, 16, 8, PATCOPY);
  SelectObject(m.dc, old);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool white = (rows[y] >> (7 - x % 8)) & 1;
      EXPECT_EQ(GetPixel(m.dc, x, y), white ? 0xFFFFFFu : 0u) << x << "," << y;
    }
  }
  DeleteObject(brush);
  DeleteObject(pattern);
}

TEST_F(GdiTest, MappingModesConvertAsTables) {
  struct Case {
    const char* name;
    std::function<void(HDC)> setup;
    POINT logical;
    POINT device;
  };
  const std::vector<Case> cases = {
      {"text", [](HDC) {}, {7, -3}, {7, -3}},
      {"twips", [](HDC d) { SetMapMode(d, MM_TWIPS); }, {1440, -720}, {96, 48}},
      {"lometric", [](HDC d) { SetMapMode(d, MM_LOMETRIC); }, {254, -127}, {96, 48}},
      {"himetric", [](HDC d) { SetMapMode(d, MM_HIMETRIC); }, {2540, 2540}, {96, -96}},
      {"loenglish", [](HDC d) { SetMapMode(d, MM_LOENGLISH); }, {50, -100}, {48, 96}},
      {"hienglish", [](HDC d) { SetMapMode(d, MM_HIENGLISH); }, {1000, -500}, {96, 48}},
      {"twips with origins",
       [](HDC d) {
         SetMapMode(d, MM_TWIPS);
         SetWindowOrgEx(d, 1440, 0, nullptr);
         SetViewportOrgEx(d, 10, 20, nullptr);
       },
       {2880, -1440},
       {106, 116}},
      {"anisotropic",
       [](HDC d) {
         SetMapMode(d, MM_ANISOTROPIC);
         SetWindowExtEx(d, 100, 200, nullptr);
         SetViewportExtEx(d, 50, -100, nullptr);
         SetWindowOrgEx(d, 10, 10, nullptr);
         SetViewportOrgEx(d, 5, 5, nullptr);
       },
       {110, 210},
       {55, -95}},
      {"anisotropic rounds",
       [](HDC d) {
         SetMapMode(d, MM_ANISOTROPIC);
         SetWindowExtEx(d, 3, 3, nullptr);
         SetViewportExtEx(d, 2, 2, nullptr);
       },
       {1, 2},
       {1, 1}},
      {"isotropic keeps the smaller scale",
       [](HDC d) {
         SetMapMode(d, MM_ISOTROPIC);
         SetWindowExtEx(d, 100, 100, nullptr);
         SetViewportExtEx(d, 200, -50, nullptr);
       },
       {100, 100},
       {50, -50}},
  };
  for (const Case& c : cases) {
    MemDc m(4, 4);
    c.setup(m.dc);
    POINT p = c.logical;
    ASSERT_TRUE(LPtoDP(m.dc, &p, 1));
    EXPECT_EQ(p.x, c.device.x) << c.name;
    EXPECT_EQ(p.y, c.device.y) << c.name;
    if (std::string(c.name) != "anisotropic rounds") {
      ASSERT_TRUE(DPtoLP(m.dc, &p, 1));
      EXPECT_EQ(p.x, c.logical.x) << c.name << " back";
      EXPECT_EQ(p.y, c.logical.y) << c.name << " back";
    }
  }
  // Fixed modes ignore extents; the scalable ones refuse a zero extent.
  MemDc m(4, 4);
  SetMapMode(m.dc, MM_TWIPS);
  SetWindowExtEx(m.dc, 5, 5, nullptr);
  SIZE ext;
  GetWindowExtEx(m.dc, &ext);
  EXPECT_EQ(ext.cx, 1440);
  SetMapMode(m.dc, MM_ANISOTROPIC);
  EXPECT_FALSE(SetWindowExtEx(m.dc, 0, 5, nullptr));
}

TEST_F(GdiTest, ShapesDrawInsideTheirRectangleAndLinesLeaveTheirLastPoint) {
  MemDc m(20, 20);
  m.Fill(0xFFFFFF);
  HBRUSH red = CreateSolidBrush(0x0000FF);
  HGDIOBJ old = SelectObject(m.dc, red);
  Rectangle(m.dc, 2, 2, 8, 6);
  EXPECT_EQ(GetPixel(m.dc, 2, 2), 0u);         // pen
  EXPECT_EQ(GetPixel(m.dc, 7, 5), 0u);         // pen, last column and row
  EXPECT_EQ(GetPixel(m.dc, 8, 5), 0xFFFFFFu);  // right edge excluded
  EXPECT_EQ(GetPixel(m.dc, 3, 3), 0x0000FFu);  // brush inside
  SelectObject(m.dc, GetStockObject(NULL_PEN));
  Rectangle(m.dc, 10, 10, 14, 14);  // no pen: one pixel less each way
  EXPECT_EQ(GetPixel(m.dc, 12, 12), 0x0000FFu);
  EXPECT_EQ(GetPixel(m.dc, 13, 12), 0xFFFFFFu);
  SelectObject(m.dc, GetStockObject(BLACK_PEN));
  MoveToEx(m.dc, 0, 18, nullptr);
  LineTo(m.dc, 5, 18);
  EXPECT_EQ(GetPixel(m.dc, 4, 18), 0u);
  EXPECT_EQ(GetPixel(m.dc, 5, 18), 0xFFFFFFu);
  POINT pos;
  GetCurrentPositionEx(m.dc, &pos);
  EXPECT_EQ(pos.x, 5);
  Ellipse(m.dc, 10, 0, 20, 10);
  EXPECT_EQ(GetPixel(m.dc, 15, 5), 0x0000FFu);   // centre: brush
  EXPECT_EQ(GetPixel(m.dc, 10, 0), 0xFFFFFFu);   // corner: outside
  EXPECT_EQ(GetPixel(m.dc, 19, 9), 0xFFFFFFu);
  SelectObject(m.dc, old);
  DeleteObject(red);
}

TEST_F(GdiTest, ClippingNestsAndRestores) {
  MemDc m(20, 20);
  m.Fill(0xFFFFFF);
  const int saved = SaveDC(m.dc);
  EXPECT_EQ(IntersectClipRect(m.dc, 2, 2, 12, 12), SIMPLEREGION);
  EXPECT_EQ(IntersectClipRect(m.dc, 6, 0, 20, 20), SIMPLEREGION);  // now 6..12 by 2..12
  EXPECT_EQ(ExcludeClipRect(m.dc, 8, 4, 10, 6), COMPLEXREGION);
  RECT box;
  GetClipBox(m.dc, &box);
  EXPECT_EQ(box.left, 6);
  EXPECT_EQ(box.right, 12);
  m.Fill(0x000000);
  RestoreDC(m.dc, saved);
  EXPECT_EQ(GetPixel(m.dc, 5, 5), 0xFFFFFFu);
  EXPECT_EQ(GetPixel(m.dc, 6, 2), 0u);
  EXPECT_EQ(GetPixel(m.dc, 11, 11), 0u);
  EXPECT_EQ(GetPixel(m.dc, 12, 11), 0xFFFFFFu);
  EXPECT_EQ(GetPixel(m.dc, 9, 5), 0xFFFFFFu);  // excluded
  // Restored: no clipping left.
  m.Fill(0x00FF00);
  EXPECT_EQ(GetPixel(m.dc, 0, 0), 0x00FF00u);
  // An elliptic clip region.
  HRGN round = CreateEllipticRgn(0, 0, 20, 20);
  SelectClipRgn(m.dc, round);
  m.Fill(0x0000FF);
  EXPECT_EQ(GetPixel(m.dc, 10, 10), 0x0000FFu);
  EXPECT_EQ(GetPixel(m.dc, 0, 0), CLR_INVALID);  // outside the clip: not visible
  SelectClipRgn(m.dc, nullptr);
  EXPECT_EQ(GetPixel(m.dc, 0, 0), 0x00FF00u);
  DeleteObject(round);
}

// A negative level counts back from the newest saved state: -1 is the state
// saved last, and restoring it drops only that one.
TEST_F(GdiTest, RestoreDCWithARelativeLevelRestoresTheStateSavedLast) {
  MemDc m(4, 4);
  SetTextColor(m.dc, RGB(1, 0, 0));
  const int first = SaveDC(m.dc);
  SetTextColor(m.dc, RGB(2, 0, 0));
  const int second = SaveDC(m.dc);
  EXPECT_EQ(second, first + 1);
  SetTextColor(m.dc, RGB(3, 0, 0));
  EXPECT_TRUE(RestoreDC(m.dc, -1));
  EXPECT_EQ(GetTextColor(m.dc), RGB(2, 0, 0));
  EXPECT_TRUE(RestoreDC(m.dc, -1));
  EXPECT_EQ(GetTextColor(m.dc), RGB(1, 0, 0));
  EXPECT_FALSE(RestoreDC(m.dc, -1));  // nothing saved any more
  EXPECT_EQ(GetTextColor(m.dc), RGB(1, 0, 0));
}

TEST_F(GdiTest, RegionsCombineAndAnswerTheirKind) {
  HRGN a = CreateRectRgn(0, 0, 10, 10), b = CreateRectRgn(5, 5, 15, 15);
  HRGN out = CreateRectRgn(0, 0, 0, 0);
  struct Case {
    int mode;
    int kind;
    POINT in, outside;
  };
  const Case cases[] = {
      {RGN_AND, SIMPLEREGION, {7, 7}, {2, 2}},
      {RGN_OR, COMPLEXREGION, {2, 2}, {12, 2}},
      {RGN_XOR, COMPLEXREGION, {2, 2}, {7, 7}},
      {RGN_DIFF, COMPLEXREGION, {2, 2}, {7, 7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.kind) << c.mode;
    EXPECT_TRUE(PtInRegion(out, c.in.x, c.in.y)) << c.mode;
    EXPECT_FALSE(PtInRegion(out, c.outside.x, c.outside.y)) << c.mode;
  }
  EXPECT_EQ(CombineRgn(out, a, a, RGN_DIFF), NULLREGION);
  RECT box;
  CombineRgn(out, a, b, RGN_OR);
  GetRgnBox(out, &box);
  EXPECT_EQ(box.right, 15);
  EXPECT_EQ(OffsetRgn(out, 5, 0), COMPLEXREGION);
  GetRgnBox(out, &box);
  EXPECT_EQ(box.left, 5);
  const RECT probe{14, 14, 16, 16};
  EXPECT_TRUE(RectInRegion(out, &probe));
  DeleteObject(a);
  DeleteObject(b);
  DeleteObject(out);
  // A stale handle is refused, not followed.
  EXPECT_EQ(CombineRgn(out, out, out, RGN_OR), ERROR);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_HANDLE);
}

// Rectangles whose edges lie further apart than an int reaches (either
// order, up to the whole coordinate range) make the region they name, drawn
// in to the border of the coordinate space; so does a union of two halves
// that together span the range, and a clip rectangle as wide. A region is
// not moved past the border.
TEST_F(GdiTest, RegionsSpanningTheCoordinateRangeStayInsideTheirSpace) {
  const int far = kCoordinateLimit;
  auto in = [&](int v) { return std::clamp(v, -far, far); };
  struct Case {
    const char* what;
    int left, top, right, bottom;
  };
  const Case cases[] = {
      {"whole range across", INT_MIN, 0, INT_MAX, 1},
      {"reversed", INT_MAX, 1, INT_MIN, 0},
      {"whole range down", 0, INT_MIN, 1, INT_MAX},
      {"both ways", INT_MIN, INT_MIN, INT_MAX, INT_MAX},
      {"past one border", -4, -3, INT_MAX, 5},
  };
  const RECT probe{-3, 0, 3, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RECT want{in(std::min(c.left, c.right)), in(std::min(c.top, c.bottom)),
                    in(std::max(c.left, c.right)), in(std::max(c.top, c.bottom))};
    HRGN r = CreateRectRgn(c.left, c.top, c.right, c.bottom);
    ASSERT_NE(r, nullptr);
    RECT box;
    EXPECT_EQ(GetRgnBox(r, &box), SIMPLEREGION);
    EXPECT_EQ(std::vector<LONG>({box.left, box.top, box.right, box.bottom}),
              std::vector<LONG>({want.left, want.top, want.right, want.bottom}));
    EXPECT_TRUE(PtInRegion(r, 0, 0));
    EXPECT_TRUE(PtInRegion(r, want.left, want.top));
    EXPECT_TRUE(PtInRegion(r, want.right - 1, want.bottom - 1));
    EXPECT_FALSE(PtInRegion(r, want.right, 0));
    EXPECT_FALSE(PtInRegion(r, 0, want.bottom));
    EXPECT_TRUE(RectInRegion(r, &probe));
    EXPECT_TRUE(SetRectRgn(r, c.left, c.top, c.right, c.bottom));
    EXPECT_TRUE(PtInRegion(r, want.left, want.top));
    EXPECT_EQ(OffsetRgn(r, 1, 0), want.right == far ? ERROR : SIMPLEREGION);
    DeleteObject(r);
  }
  HRGN left = CreateRectRgn(INT_MIN, 0, 0, 1), right = CreateRectRgn(0, 0, INT_MAX, 1);
  HRGN both = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(both, left, right, RGN_OR), SIMPLEREGION);
  RECT box;
  EXPECT_EQ(GetRgnBox(both, &box), SIMPLEREGION);
  EXPECT_EQ(box.left, -far);
  EXPECT_EQ(box.right, far);
  EXPECT_TRUE(PtInRegion(both, -far, 0));
  EXPECT_TRUE(PtInRegion(both, far - 1, 0));
  // Moved: up to the border, not past it (the region stays where it was).
  HRGN small = CreateRectRgn(0, 0, 10, 10);
  EXPECT_EQ(OffsetRgn(small, far - 10, -far), SIMPLEREGION);
  EXPECT_TRUE(PtInRegion(small, far - 1, -far));
  for (const POINT d : {POINT{1, 0}, POINT{0, -1}, POINT{INT_MAX, 0}, POINT{INT_MIN, INT_MIN}}) {
    sys::SetLastError(0);
    EXPECT_EQ(OffsetRgn(small, d.x, d.y), ERROR) << d.x << "," << d.y;
    EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(PtInRegion(small, far - 1, -far));
  // A clip rectangle as wide: the clip box is the bitmap's.
  MemDc m(6, 4);
  EXPECT_EQ(IntersectClipRect(m.dc, INT_MIN, INT_MIN, INT_MAX, INT_MAX), SIMPLEREGION);
  RECT clip;
  EXPECT_EQ(GetClipBox(m.dc, &clip), SIMPLEREGION);
  EXPECT_EQ(std::vector<LONG>({clip.left, clip.top, clip.right, clip.bottom}),
            std::vector<LONG>({0, 0, 6, 4}));
  EXPECT_EQ(OffsetClipRgn(m.dc, INT_MAX, 0), ERROR);
  EXPECT_EQ(ExcludeClipRect(m.dc, INT_MIN, INT_MIN, INT_MAX, INT_MAX), NULLREGION);
  DeleteObject(small);
  DeleteObject(left);
  DeleteObject(right);
  DeleteObject(both);
}

// Origins, positions and extents anywhere in the int range: sums that pass
// it are kept at its end and device positions inside the coordinate space,
// so that each call draws what lies inside the picture, or nothing.
TEST_F(GdiTest, DrawingAtTheEndsOfTheIntRangeDrawsWhatFallsInside) {
  MemDc source(4, 4);
  source.Fill(0x0000FF);
  std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD));
  const BITMAPINFOHEADER header{40, 4, 4, 1, 1, BI_RGB, 0, 0, 0, 2, 0};
  std::memcpy(info.data(), &header, sizeof header);
  const RGBQUAD white{255, 255, 255, 0};
  std::memcpy(info.data() + 44, &white, sizeof white);  // index 1 white, index 0 black
  const std::vector<uint8_t> rows(16, 0x00);            // all black
  const auto* bi = reinterpret_cast<const BITMAPINFO*>(info.data());
  struct Case {
    const char* what;
    std::function<void(HDC)> draw;
    std::vector<POINT> black, white;
  };
  const Case cases[] = {
      {"pattern from 2 across, INT_MAX wide",
       [](HDC dc) { PatBlt(dc, 2, 0, INT_MAX, INT_MAX, BLACKNESS); },
       {{2, 0}, {9, 19}},
       {{1, 0}}},
      {"viewport origin at INT_MAX", [](HDC dc) {
         SetViewportOrgEx(dc, INT_MAX, INT_MAX, nullptr);
         SetPixel(dc, 5, 5, 0);
         Rectangle(dc, 0, 0, 5, 5);
         SetViewportOrgEx(dc, 0, 0, nullptr);
       }, {}, {{0, 0}, {9, 19}}},
      {"window origin at INT_MIN", [](HDC dc) {
         SetWindowOrgEx(dc, INT_MIN, 0, nullptr);
         PatBlt(dc, INT_MAX, 0, 5, 5, BLACKNESS);
         SetWindowOrgEx(dc, 0, 0, nullptr);
       }, {}, {{0, 0}, {4, 4}}},
      {"source far outside",
       [&](HDC dc) {
         StretchBlt(dc, 0, 0, 10, 10, source.dc, INT_MIN, INT_MIN, INT_MAX, INT_MAX, SRCCOPY);
         BitBlt(dc, 0, 0, INT_MAX, 10, source.dc, INT_MAX, 0, SRCCOPY);
       }, {}, {{0, 0}, {9, 9}}},
      {"destination from INT_MIN across the range",
       [&](HDC dc) { StretchBlt(dc, INT_MIN, 0, INT_MAX, 10, source.dc, 0, 0, 4, 4, SRCCOPY); },
       {}, {{0, 0}, {9, 9}}},
      {"DIB source rows far outside",
       [&](HDC dc) {
         StretchDIBits(dc, 0, 0, 4, 4, 0, INT_MIN, 4, INT_MAX, rows.data(), bi, DIB_RGB_COLORS,
                       SRCCOPY);
         SetDIBitsToDevice(dc, 0, 0, 4, 4, 0, INT_MIN, 0x80000000u, 4, rows.data(), bi,
                           DIB_RGB_COLORS);
       }, {}, {{0, 0}, {3, 3}}},
      {"DIB as wide as a DWORD goes",
       [&](HDC dc) {
         SetDIBitsToDevice(dc, 0, 0, 0xFFFFFFFFu, 4, 0, 0, 0, 4, rows.data(), bi, DIB_RGB_COLORS);
       }, {{0, 0}, {3, 3}}, {{4, 0}, {0, 4}}},
      {"pen as wide as the int range, scaled up", [](HDC dc) {
         HPEN pen = CreatePen(PS_SOLID, INT_MAX, 0);
         HGDIOBJ old = SelectObject(dc, pen);
         SetMapMode(dc, MM_ANISOTROPIC);
         SetViewportExtEx(dc, 1000, 1000, nullptr);
         MoveToEx(dc, 0, 0, nullptr);
         LineTo(dc, 1, 1);
         SetMapMode(dc, MM_TEXT);
         SelectObject(dc, old);
         DeleteObject(pen);
       }, {{0, 0}, {9, 19}}, {}},
      {"scrolled by INT_MAX", [](HDC dc) {
         SetPixel(dc, 3, 3, 0);
         RECT area{0, 0, 10, 20};
         ScrollDC(dc, INT_MAX, INT_MIN, &area, &area, nullptr, nullptr);
       }, {{3, 3}}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemDc m(10, 20);
    m.Fill(0xFFFFFF);
    c.draw(m.dc);
    for (const POINT& p : c.black) EXPECT_EQ(GetPixel(m.dc, p.x, p.y), 0u) << p.x << "," << p.y;
    for (const POINT& p : c.white) EXPECT_EQ(GetPixel(m.dc, p.x, p.y), 0xFFFFFFu) << p.x << "," << p.y;
  }
}

// A thin line is walked only where it can paint: the part inside a small
// bitmap (or its clip) is the same pixels, dashes in the same phase, as the
// part of the same line drawn whole on a bitmap large enough to hold it.
TEST_F(GdiTest, ThinLinesPartlyOutsideDrawTheSamePixelsAsDrawnWhole) {
  struct Case {
    const char* what;
    UINT style;
    std::vector<POINT> points;
    bool clipped;
  };
  const Case cases[] = {
      {"shallow, both ends outside", PS_SOLID, {{-300, -40}, {500, 70}}, false},
      {"steep, leaving upwards", PS_SOLID, {{37, 600}, {-5, -200}}, false},
      {"right to left, ending inside", PS_SOLID, {{640, 29}, {3, 2}}, false},
      {"diagonal through a corner", PS_SOLID, {{-100, 130}, {130, -100}}, false},
      {"dashed, starting far left", PS_DASH, {{-611, 3}, {90, 25}}, false},
      {"dash-dot polyline in and out",
       PS_DASHDOT,
       {{-50, 10}, {20, -90}, {35, 200}, {-300, 5}},
       false},
      {"dotted under a clip", PS_DOT, {{-200, -70}, {600, 250}}, true},
      {"solid under a clip, steep", PS_SOLID, {{50, -500}, {-10, 400}}, true},
  };
  const int off = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto draw = [&](HDC dc) {
      HPEN pen = CreatePen(static_cast<int>(c.style), 1, 0x000000);
      HGDIOBJ old = SelectObject(dc, pen);
      SetBkMode(dc, OPAQUE);
      SetBkColor(dc, 0x0000FF);
      Polyline(dc, c.points.data(), static_cast<int>(c.points.size()));
      SelectObject(dc, old);
      DeleteObject(pen);
    };
    MemDc small(40, 30), whole(2 * off, 2 * off);
    small.Fill(0xFFFFFF);
    whole.Fill(0xFFFFFF);
    if (c.clipped) IntersectClipRect(small.dc, 6, 4, 31, 22);
    draw(small.dc);
    SelectClipRgn(small.dc, nullptr);  // to read every pixel back
    SetViewportOrgEx(whole.dc, off, off, nullptr);
    draw(whole.dc);
    SetViewportOrgEx(whole.dc, 0, 0, nullptr);
    int differ = 0, painted = 0;
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        const bool inside = !c.clipped || (x >= 6 && x < 31 && y >= 4 && y < 22);
        const COLORREF want = inside ? GetPixel(whole.dc, x + off, y + off) : 0xFFFFFFu;
        const COLORREF got = GetPixel(small.dc, x, y);
        if (got != 0xFFFFFFu) ++painted;
        if (got != want && differ++ < 5)
          ADD_FAILURE() << x << "," << y << ": " << got << " " << want;
      }
    }
    EXPECT_GT(painted, 0);
  }

  // A line across the whole coordinate space paints the few pixels it
  // crosses here (and comes back at once): y = floor((x + 1) / 2).
  MemDc m(40, 30);
  m.Fill(0xFFFFFF);
  MoveToEx(m.dc, -(1 << 28), -(1 << 27), nullptr);
  LineTo(m.dc, 1 << 28, 1 << 27);
  for (int x = 0; x < 40; ++x) {
    for (int y = 0; y < 30; ++y)
      EXPECT_EQ(GetPixel(m.dc, x, y), y == (x + 1) / 2 ? 0u : 0xFFFFFFu) << x << "," << y;
  }
}

// A frame is the region's edge, `width` across and `height` down: any width
// at least half the region's extent frames all of it, a negative one none,
// and a region at the border of the coordinate space is framed as any other.
TEST_F(GdiTest, FrameRgnDrawsTheEdgeForEveryWidth) {
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  HRGN square = CreateRectRgn(2, 2, 12, 12);
  struct Case {
    const char* what;
    int width, height;
    std::vector<POINT> framed, left;
  };
  const Case cases[] = {
      {"2 across, 1 down", 2, 1, {{2, 5}, {3, 5}, {11, 5}, {5, 2}, {5, 11}}, {{4, 5}, {5, 3}, {1, 5}}},
      {"none across", 0, 3, {{5, 4}, {5, 9}}, {{2, 5}, {5, 5}}},
      {"half the square", 5, 1, {{6, 6}, {2, 2}}, {{1, 1}, {12, 12}}},
      {"the widest", INT_MAX, INT_MAX, {{6, 6}, {2, 2}, {11, 11}}, {{1, 1}, {12, 12}}},
      {"negative", -3, 2, {}, {{2, 2}, {6, 6}}},
      {"most negative", INT_MIN, INT_MIN, {}, {{2, 2}, {6, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemDc m(14, 14);
    m.Fill(0xFFFFFF);
    ASSERT_TRUE(FrameRgn(m.dc, square, black, c.width, c.height));
    for (const POINT& p : c.framed) EXPECT_EQ(GetPixel(m.dc, p.x, p.y), 0u) << p.x << "," << p.y;
    for (const POINT& p : c.left) EXPECT_EQ(GetPixel(m.dc, p.x, p.y), 0xFFFFFFu) << p.x << "," << p.y;
  }
  // Ten pixels wide at the border of the coordinate space (shown through the
  // viewport origin): a frame of 3 is drawn inside it as anywhere else.
  HRGN far = CreateRectRgn(kCoordinateLimit - 10, 0, kCoordinateLimit, 10);
  MemDc m(12, 12);
  m.Fill(0xFFFFFF);
  SetViewportOrgEx(m.dc, -(kCoordinateLimit - 10), 0, nullptr);
  EXPECT_TRUE(FrameRgn(m.dc, far, black, 3, 1));
  for (const int x : {0, 2, 7, 9}) EXPECT_EQ(GetPixel(m.dc, kCoordinateLimit - 10 + x, 5), 0u) << x;
  for (const int x : {3, 6, 10}) {
    EXPECT_EQ(GetPixel(m.dc, kCoordinateLimit - 10 + x, 5), 0xFFFFFFu) << x;
  }
  DeleteObject(far);
  DeleteObject(square);
}

// CreateBitmap's sizes are computed in 64 bits, on the picture it would
// allocate (a zero side is one pixel): beyond the pixel limit it is refused,
// not allocated (a side of zero and one of INT_MAX would be 8 GiB).
TEST_F(GdiTest, CreateBitmapRefusesHostileSizes) {
  struct Case {
    int width, height;
  } refused[] = {{-1, 1}, {1, -1}, {INT_MAX, INT_MAX}, {INT_MAX, 2}, {0, INT_MAX}, {INT_MAX, 0},
                 {1 << 15, (1 << 13) + 1}};
  for (const Case& c : refused) {
    sys::SetLastError(0);
    EXPECT_EQ(CreateBitmap(c.width, c.height, 1, 32, nullptr), nullptr) << c.width << " " << c.height;
    EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_PARAMETER) << c.width << " " << c.height;
  }
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_EQ(CreateCompatibleBitmap(dc, 0, INT_MAX), nullptr);
  DeleteDC(dc);
}

TEST_F(GdiTest, ScrollDCMovesPixelsAndReportsWhatItUncovered) {
  MemDc m(10, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 10; ++x) SetPixel(m.dc, x, y, RGB(x, y, 0));
  }
  RECT area{0, 0, 10, 20};
  RECT uncovered;
  HRGN update = CreateRectRgn(0, 0, 0, 0);
  ASSERT_TRUE(ScrollDC(m.dc, 0, -5, &area, &area, update, &uncovered));
  EXPECT_EQ(GetPixel(m.dc, 3, 0), RGB(3, 5, 0));
  EXPECT_EQ(GetPixel(m.dc, 3, 14), RGB(3, 19, 0));
  EXPECT_EQ(uncovered.top, 15);
  EXPECT_EQ(uncovered.bottom, 20);
  EXPECT_EQ(uncovered.left, 0);
  EXPECT_EQ(uncovered.right, 10);
  EXPECT_TRUE(PtInRegion(update, 5, 17));
  EXPECT_FALSE(PtInRegion(update, 5, 14));
  // Sideways, inside a clip rectangle narrower than the scroll rectangle.
  RECT clip{2, 0, 8, 20};
  ASSERT_TRUE(ScrollDC(m.dc, 3, 0, &area, &clip, nullptr, &uncovered));
  EXPECT_EQ(GetPixel(m.dc, 5, 0), RGB(2, 5, 0));
  EXPECT_EQ(GetPixel(m.dc, 8, 0), RGB(8, 5, 0));  // outside the clip: left alone
  EXPECT_EQ(uncovered.left, 2);
  EXPECT_EQ(uncovered.right, 5);
  DeleteObject(update);
}

TEST_F(GdiTest, ObjectsAndHandles) {
  // A selected bitmap cannot be deleted; a bitmap goes in one DC at a time.
  MemDc m(4, 4);
  EXPECT_FALSE(DeleteObject(m.bitmap));
  HDC other = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(other, m.bitmap), nullptr);
  DeleteDC(other);
  // A bitmap that a saved state of the same DC still holds may come back.
  const int saved = SaveDC(m.dc);
  HBITMAP other_bitmap = CreateBitmap(2, 2, 1, 32, nullptr);
  EXPECT_EQ(SelectObject(m.dc, other_bitmap), m.bitmap);
  EXPECT_EQ(SelectObject(m.dc, m.bitmap), other_bitmap);
  RestoreDC(m.dc, saved);
  EXPECT_TRUE(DeleteObject(other_bitmap));
  // Stock objects survive DeleteObject.
  HGDIOBJ white = GetStockObject(WHITE_BRUSH);
  EXPECT_TRUE(DeleteObject(white));
  EXPECT_EQ(GetObjectType(white), OBJ_BRUSH);
  EXPECT_EQ(GetObjectType(m.dc), OBJ_MEMDC);
  // Handles that are not objects are refused.
  int junk = 0;
  EXPECT_EQ(SelectObject(m.dc, &junk), nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetPixel(reinterpret_cast<HDC>(&junk), 0, 0), CLR_INVALID);
  // The pen comes back as it was made.
  HPEN pen = CreatePen(PS_DOT, 1, 0x123456);
  LOGPEN lp{};
  GetObject(pen, sizeof lp, &lp);
  EXPECT_EQ(lp.lopnStyle, PS_DOT);
  EXPECT_EQ(lp.lopnColor, 0x123456u);
  DeleteObject(pen);
  // The screen is a true-colour device of 96 dots per inch, not a palette one.
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE, 0);
  ReleaseDC(nullptr, screen);
}

// A pen, brush, font or palette that a DC holds (now or in a saved state)
// cannot be deleted: the DC would draw with a freed object.
TEST_F(GdiTest, ObjectsADcHoldsCannotBeDeleted) {
  MemDc m(8, 8);
  const PALETTEENTRY entry{10, 20, 30, 0};
  LOGPALETTE lp{0x300, 1, {entry}};
  struct Case {
    const char* name;
    HGDIOBJ object;
    HGDIOBJ stock;
  } cases[] = {
      {"pen", CreatePen(PS_SOLID, 1, RGB(1, 2, 3)), GetStockObject(BLACK_PEN)},
      {"brush", CreateSolidBrush(RGB(4, 5, 6)), GetStockObject(WHITE_BRUSH)},
      {"font", CreateFont(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial"),
       GetStockObject(SYSTEM_FONT)},
      {"palette", CreatePalette(&lp), GetStockObject(DEFAULT_PALETTE)},
  };
  auto draw = [&] {
    MoveToEx(m.dc, 0, 0, nullptr);
    LineTo(m.dc, 7, 7);
    Rectangle(m.dc, 1, 1, 6, 6);
    TextOut(m.dc, 0, 0, "Ab", 2);
    SetPixel(m.dc, 0, 0, PALETTEINDEX(0));
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.object, nullptr) << c.name;
    SelectObject(m.dc, c.object);
    EXPECT_FALSE(DeleteObject(c.object)) << c.name;
    draw();
    // Held only by a saved state: it comes back with RestoreDC.
    const int saved = SaveDC(m.dc);
    SelectObject(m.dc, c.stock);
    EXPECT_FALSE(DeleteObject(c.object)) << c.name;
    RestoreDC(m.dc, saved);
    EXPECT_NE(GetObjectType(c.object), 0u) << c.name;
    draw();
    SelectObject(m.dc, c.stock);
    EXPECT_TRUE(DeleteObject(c.object)) << c.name;
  }
}

// DeleteObject looks through every DC's objects and saved states while the
// threads that own those DCs go on making DCs, saving, selecting and
// restoring. A font that one thread deletes while another selects and draws
// with it is either held by the selection (and not deleted then) or no
// longer there to select: the drawing thread never draws with a freed font.
TEST_F(GdiTest, ObjectsAreDeletedWhileOtherThreadsSelectSaveAndRestore) {
  constexpr int kRounds = 400;
  HFONT shared = CreateFont(-14, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  ASSERT_NE(shared, nullptr);
  std::atomic<bool> deleted{false};
  std::thread drawer([&] {
    for (int i = 0; i < kRounds; ++i) {
      MemDc m(8, 8);
      for (int k = 0; k < 16; ++k) SaveDC(m.dc);
      HPEN pen = CreatePen(PS_SOLID, 1, RGB(i % 256, 0, 0));
      SelectObject(m.dc, pen);
      HGDIOBJ old = SelectObject(m.dc, shared);
      if (old != nullptr) {
        TextOut(m.dc, 0, 0, "Ab", 2);
        SelectObject(m.dc, old);
      }
      RestoreDC(m.dc, 1);
      DeleteObject(pen);
    }
  });
  std::thread deleter([&] {
    for (int i = 0; i < 4 * kRounds; ++i) {
      HBRUSH b = CreateSolidBrush(RGB(0, i % 256, 0));
      EXPECT_TRUE(DeleteObject(b));
      if (i == 2 * kRounds) {
        // Refused only while the drawer holds it, which it gives up at once.
        while (!DeleteObject(shared)) {
        }
        deleted = true;
      }
    }
  });
  drawer.join();
  deleter.join();
  EXPECT_TRUE(deleted);
  MemDc m(2, 2);
  EXPECT_EQ(SelectObject(m.dc, shared), nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(GdiTest, SystemColoursCanBeSetAndTheirBrushesFollow) {
  const COLORREF before = GetSysColor(COLOR_WINDOW);
  const int index = COLOR_WINDOW;
  const COLORREF dark = RGB(20, 20, 40);
  ASSERT_TRUE(SetSysColors(1, &index, &dark));
  EXPECT_EQ(GetSysColor(COLOR_WINDOW), dark);
  MemDc m(2, 2);
  RECT r{0, 0, 2, 2};
  FillRect(m.dc, &r, GetSysColorBrush(COLOR_WINDOW));
  EXPECT_EQ(GetPixel(m.dc, 1, 1), dark);
  // The classic form: a colour index plus one.
  FillRect(m.dc, &r, reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1)));
  EXPECT_EQ(GetPixel(m.dc, 0, 0), dark);
  SetSysColors(1, &index, &before);
  EXPECT_EQ(GetSysColor(COLOR_WINDOW), before);
}

// A window's DCs draw on its backing image: outside painting through GetDC,
// inside through BeginPaint, which clips to what was invalid.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT all{0, 0, 100, 100};
    HBRUSH b = CreateSolidBrush(RGB(0, 0, 255));
    FillRect(dc, &all, b);  // clipped to the update region
    DeleteObject(b);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

TEST_F(GdiTest, WindowDCsDrawOnTheBackingImage) {
  WNDCLASS wc{};
  wc.lpfnWndProc = PlainProc;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
  wc.lpszClassName = "Kelto Gdi Test";
  RegisterClass(&wc);
  HWND hwnd = CreateWindowEx(0, "Kelto Gdi Test", "", WS_POPUP, 0, 0, 40, 30, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  HDC dc = GetDC(hwnd);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(WindowFromDC(dc), hwnd);
  const COLORREF before = GetPixel(dc, 5, 5);
  RECT r{0, 0, 10, 10};
  InvertRect(dc, &r);
  PixelView v;
  ASSERT_TRUE(GetWindowPixels(hwnd, &v));
  const COLORREF inverted = ~before & 0xFFFFFF;
  const uint32_t argb = ((inverted & 0xFF) << 16) | (inverted & 0xFF00) | (inverted >> 16);
  const int cx = v.client.left + 5, cy = v.client.top + 5;
  EXPECT_EQ(v.pixels[cy * v.stride + cx] & 0xFFFFFF, argb);
  InvertRect(dc, &r);
  EXPECT_EQ(GetPixel(dc, 5, 5), before);
  EXPECT_EQ(ReleaseDC(hwnd, dc), 1);
  // Painting: only the invalid part gets the blue.
  ShowWindow(hwnd, SW_SHOWNA);
  UpdateWindow(hwnd);
  dc = GetDC(hwnd);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  RECT all{0, 0, 40, 30};
  FillRect(dc, &all, white);
  DeleteObject(white);
  ReleaseDC(hwnd, dc);
  RECT part{0, 0, 10, 10};
  InvalidateRect(hwnd, &part, FALSE);
  UpdateWindow(hwnd);
  dc = GetDC(hwnd);
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 20, 20), RGB(255, 255, 255));
  ReleaseDC(hwnd, dc);
  // ScrollWindowEx: the pixels move, what waited to be painted moves with
  // them, and the uncovered strip becomes invalid.
  dc = GetDC(hwnd);
  for (int y = 0; y < 30; ++y) SetPixel(dc, 3, y, RGB(0, y, 0));
  ReleaseDC(hwnd, dc);
  ValidateRect(hwnd, nullptr);
  RECT pending{20, 20, 25, 25};
  InvalidateRect(hwnd, &pending, FALSE);
  RECT uncovered;
  EXPECT_EQ(ScrollWindowEx(hwnd, 0, -8, nullptr, nullptr, nullptr, &uncovered, SW_INVALIDATE),
            SIMPLEREGION);
  EXPECT_EQ(uncovered.top, 22);
  EXPECT_EQ(uncovered.bottom, 30);
  dc = GetDC(hwnd);
  EXPECT_EQ(GetPixel(dc, 3, 0), RGB(0, 8, 0));
  ReleaseDC(hwnd, dc);
  HRGN update = CreateRectRgn(0, 0, 0, 0);
  GetUpdateRgn(hwnd, update, FALSE);
  EXPECT_TRUE(PtInRegion(update, 22, 14));   // the pending rectangle, moved up
  EXPECT_FALSE(PtInRegion(update, 22, 20));  // no longer where it was
  EXPECT_TRUE(PtInRegion(update, 5, 25));    // the uncovered strip
  DeleteObject(update);
  // Rectangles spanning the whole coordinate range make the whole client
  // area invalid, then valid.
  const RECT everything{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  ValidateRect(hwnd, nullptr);
  InvalidateRect(hwnd, &everything, FALSE);
  RECT invalid;
  EXPECT_TRUE(GetUpdateRect(hwnd, &invalid, FALSE));
  EXPECT_EQ(std::vector<LONG>({invalid.left, invalid.top, invalid.right, invalid.bottom}),
            std::vector<LONG>({0, 0, 40, 30}));
  ValidateRect(hwnd, &everything);
  EXPECT_FALSE(GetUpdateRect(hwnd, &invalid, FALSE));
  DestroyWindow(hwnd);
  UnregisterClass("Kelto Gdi Test", nullptr);
}

}  // namespace
}  // namespace kelto::ui
