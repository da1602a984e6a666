// Metafiles: what a metafile DC records plays back to the pixels the same
// calls draw directly, under the caller's mapping too; the placeable header;
// handles and copies; damaged bits are refused; enhanced metafiles are played
// into a rectangle.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"
#include "testing/temp_dir.h"

namespace kelto::ui {
namespace {

class MetafileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
  }
};

constexpr int kW = 160;
constexpr int kH = 120;

struct Canvas {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(kW, kH, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  Canvas() {
    RECT all{0, 0, kW, kH};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  std::vector<uint32_t> Pixels() const {
    std::vector<uint32_t> out(kW * kH);
    BITMAPINFO bi{};
    bi.bmiHeader = BITMAPINFOHEADER{40, kW, -kH, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_EQ(GetDIBits(dc, bitmap, 0, kH, out.data(), &bi, DIB_RGB_COLORS), kH);
    for (uint32_t& p : out) p &= 0xFFFFFF;
    return out;
  }
};

int Differences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

int Inked(const std::vector<uint32_t>& a) {
  int n = 0;
  for (uint32_t p : a) n += p != 0xFFFFFF;
  return n;
}

using Drawing = std::function<void(HDC)>;

HMETAFILE Record(const Drawing& draw, int* left_out = nullptr) {
  HDC mdc = CreateMetaFile(nullptr);
  draw(mdc);
  if (left_out != nullptr) *left_out = MetaFileCallsLeftOut(mdc);
  return CloseMetaFile(mdc);
}

void Shapes(HDC dc) {
  HPEN pen = CreatePen(PS_SOLID, 3, RGB(200, 0, 0));
  HBRUSH brush = CreateSolidBrush(RGB(0, 120, 255));
  HGDIOBJ old_pen = SelectObject(dc, pen);
  HGDIOBJ old_brush = SelectObject(dc, brush);
  Rectangle(dc, 10, 10, 70, 50);
  Ellipse(dc, 80, 10, 150, 60);
  RoundRect(dc, 10, 60, 70, 110, 20, 16);
  SelectObject(dc, GetStockObject(NULL_BRUSH));
  Rectangle(dc, 90, 70, 140, 110);
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
}

void Lines(HDC dc) {
  HPEN dash = CreatePen(PS_DASH, 1, RGB(0, 0, 0));
  HGDIOBJ old = SelectObject(dc, dash);
  MoveToEx(dc, 5, 5, nullptr);
  LineTo(dc, 150, 100);
  const POINT zig[] = {{10, 100}, {30, 80}, {50, 100}, {70, 80}, {90, 100}};
  Polyline(dc, zig, 5);
  SelectObject(dc, old);
  DeleteObject(dash);
  const POINT star[] = {{120, 10}, {135, 55}, {95, 25}, {145, 25}, {105, 55}};
  SetPolyFillMode(dc, WINDING);
  HBRUSH b = CreateHatchBrush(HS_DIAGCROSS, RGB(0, 128, 0));
  HGDIOBJ ob = SelectObject(dc, b);
  SetBkColor(dc, RGB(255, 255, 200));
  Polygon(dc, star, 5);
  SelectObject(dc, ob);
  DeleteObject(b);
}

void Text(HDC dc) {
  HFONT font = CreateFont(-18, 0, 0, 0, FW_BOLD, 0, 1, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
  HGDIOBJ old = SelectObject(dc, font);
  SetTextColor(dc, RGB(128, 0, 128));
  SetBkMode(dc, TRANSPARENT);
  TextOut(dc, 5, 5, "Caf\xE9 \x80 5", 8);
  SetTextAlign(dc, TA_BASELINE | TA_LEFT);
  const int widths[] = {14, 14, 14, 14, 14};
  RECT clip{5, 40, 90, 70};
  SetBkMode(dc, OPAQUE);
  SetBkColor(dc, RGB(255, 255, 0));
  ExtTextOut(dc, 10, 60, ETO_OPAQUE | ETO_CLIPPED, &clip, "Wide!", 5, widths);
  SelectObject(dc, old);
  DeleteObject(font);
  HFONT serif = CreateFont(-14, 0, 0, 0, FW_NORMAL, 1, 0, 0, ANSI_CHARSET, 0, 0, 0, 0,
                           "Times New Roman");
  old = SelectObject(dc, serif);
  SetTextAlign(dc, TA_TOP | TA_LEFT);
  ExtTextOut(dc, 10, 85, 0, nullptr, "plain serif", 11, nullptr);
  SelectObject(dc, old);
  DeleteObject(serif);
}

void Fills(HDC dc) {
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  RECT r{10, 10, 60, 40};
  FillRect(dc, &r, red);
  RECT f{70, 10, 120, 40};
  FrameRect(dc, &f, red);
  RECT sys{10, 50, 60, 80};
  FillRect(dc, &sys, GetSysColorBrush(COLOR_HIGHLIGHT));
  PatBlt(dc, 70, 50, 40, 30, BLACKNESS);
  RECT inv{60, 30, 100, 70};
  InvertRect(dc, &inv);
  for (int i = 0; i < 20; ++i) SetPixel(dc, 120 + i, 100, RGB(i * 12, 0, 255 - i * 12));
  SetROP2(dc, R2_XORPEN);
  HPEN white = CreatePen(PS_SOLID, 5, RGB(255, 255, 255));
  HGDIOBJ old = SelectObject(dc, white);
  MoveToEx(dc, 0, 90, nullptr);
  LineTo(dc, 160, 90);
  SelectObject(dc, old);
  DeleteObject(white);
  DeleteObject(red);
}

void StateAndClipping(HDC dc) {
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, 20, 20, 100, 90);
  ExcludeClipRect(dc, 40, 40, 60, 60);
  HBRUSH b = CreateSolidBrush(RGB(40, 160, 40));
  HGDIOBJ old = SelectObject(dc, b);
  Ellipse(dc, 0, 0, 130, 110);
  RestoreDC(dc, saved);
  SelectObject(dc, old);
  DeleteObject(b);
  // Drawn after the restore: no clipping, the stock brush.
  Rectangle(dc, 110, 80, 150, 115);
}

void Mapped(HDC dc) {
  // A drawing in its own units (twips at 96 dpi: 15 to a pixel).
  SetMapMode(dc, MM_ANISOTROPIC);
  SetWindowOrgEx(dc, 150, 150, nullptr);
  SetWindowExtEx(dc, 1500, 1500, nullptr);
  SetViewportExtEx(dc, 100, 100, nullptr);
  HBRUSH b = CreateSolidBrush(RGB(250, 150, 0));
  HGDIOBJ old = SelectObject(dc, b);
  Rectangle(dc, 300, 300, 1200, 900);
  Ellipse(dc, 900, 600, 1800, 1500);
  SelectObject(dc, old);
  DeleteObject(b);
}

struct Case {
  const char* name;
  void (*draw)(HDC);
};

TEST_F(MetafileTest, PlaybackDrawsWhatTheCallsDraw) {
  const Case cases[] = {{"shapes", Shapes}, {"lines", Lines},   {"text", Text},
                        {"fills", Fills},   {"state", StateAndClipping}, {"mapped", Mapped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas direct;
    c.draw(direct.dc);
    int left_out = -1;
    HMETAFILE mf = Record(c.draw, &left_out);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(left_out, 0);
    Canvas played;
    ASSERT_TRUE(PlayMetaFile(played.dc, mf));
    const std::vector<uint32_t> want = direct.Pixels();
    EXPECT_GT(Inked(want), 200);
    EXPECT_EQ(Differences(want, played.Pixels()), 0);
    // Playback leaves the DC's objects and state as they were.
    EXPECT_EQ(GetCurrentObject(played.dc, OBJ_PEN), GetStockObject(BLACK_PEN));
    EXPECT_EQ(GetCurrentObject(played.dc, OBJ_BRUSH), GetStockObject(WHITE_BRUSH));
    EXPECT_EQ(GetMapMode(played.dc), MM_TEXT);
    EXPECT_EQ(SaveDC(played.dc), 1);
    DeleteMetaFile(mf);
  }
}

TEST_F(MetafileTest, PlaysUnderTheCallersViewport) {
  // As an object is drawn: MM_ANISOTROPIC, the viewport origin moved to the
  // object's place and its extent the display size; the metafile sets the
  // window. Drawing the same calls under that mapping gives the same pixels.
  auto picture = [](HDC dc) {
    SetWindowOrgEx(dc, 0, 0, nullptr);
    SetWindowExtEx(dc, 2880, 2880, nullptr);
    HBRUSH b = CreateSolidBrush(RGB(0, 0, 200));
    HGDIOBJ old = SelectObject(dc, b);
    Rectangle(dc, 0, 0, 1440, 1440);
    Ellipse(dc, 1440, 1440, 2880, 2880);
    SelectObject(dc, old);
    DeleteObject(b);
  };
  auto host = [](HDC dc) {
    SetMapMode(dc, MM_ANISOTROPIC);
    SetViewportOrgEx(dc, 30, 20, nullptr);
    SetWindowExtEx(dc, 1, 1, nullptr);
    SetViewportExtEx(dc, 96, 80, nullptr);
  };
  Canvas direct;
  host(direct.dc);
  picture(direct.dc);
  HMETAFILE mf = Record(picture);
  Canvas played;
  host(played.dc);
  ASSERT_TRUE(PlayMetaFile(played.dc, mf));
  EXPECT_EQ(Differences(direct.Pixels(), played.Pixels()), 0);
  // The top left quarter lands at the viewport origin.
  EXPECT_EQ(GetPixel(played.dc, 31 - 30, 21 - 20), RGB(255, 255, 255));  // outside the picture
  SetMapMode(played.dc, MM_TEXT);
  SetViewportOrgEx(played.dc, 0, 0, nullptr);
  EXPECT_EQ(GetPixel(played.dc, 50, 40), RGB(0, 0, 200));
  DeleteMetaFile(mf);
}

TEST_F(MetafileTest, CallsWithoutTheirPixelsAreCountedAsLeftOut) {
  Canvas source;
  int left_out = 0;
  HMETAFILE mf = Record(
      [&](HDC dc) {
        Rectangle(dc, 0, 0, 10, 10);
        BitBlt(dc, 0, 0, 10, 10, source.dc, 0, 0, SRCCOPY);  // needs the source's pixels
        BitBlt(dc, 0, 0, 10, 10, nullptr, 0, 0, PATCOPY);    // needs none
      },
      &left_out);
  EXPECT_EQ(left_out, 1);
  EXPECT_NE(mf, nullptr);
  DeleteMetaFile(mf);

  // More points or characters than a record's one-word count can say are
  // left out, not written as a record that plays only some of them.
  std::vector<POINT> zigzag(70000);
  for (size_t i = 0; i < zigzag.size(); ++i)
    zigzag[i] = POINT{static_cast<LONG>(i % 150), static_cast<LONG>(i % 2 * 100)};
  const std::string long_text(70000, 'x');
  mf = Record(
      [&](HDC dc) {
        Polyline(dc, zigzag.data(), static_cast<int>(zigzag.size()));
        TextOut(dc, 0, 0, long_text.data(), static_cast<int>(long_text.size()));
        ExtTextOut(dc, 0, 0, 0, nullptr, long_text.data(), static_cast<UINT>(long_text.size()),
                   nullptr);
        Polyline(dc, zigzag.data(), 3);
      },
      &left_out);
  EXPECT_EQ(left_out, 3);
  Canvas played;
  ASSERT_TRUE(PlayMetaFile(played.dc, mf));
  Canvas direct;
  Polyline(direct.dc, zigzag.data(), 3);
  EXPECT_EQ(Differences(direct.Pixels(), played.Pixels()), 0);
  DeleteMetaFile(mf);
}

TEST_F(MetafileTest, PlaceableHeaderRoundTrip) {
  const PlaceableHeader def = DefaultPlaceableHeader();
  EXPECT_EQ(def.right, 2880);
  EXPECT_EQ(def.bottom, 2880);
  EXPECT_EQ(def.inch, 1440);
  uint8_t bytes[PLACEABLE_HEADER_SIZE];
  WritePlaceableHeader(def, bytes);
  const uint8_t want[PLACEABLE_HEADER_SIZE] = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0,    0,    0,
                                               0,    0,    0x40, 0x0B, 0x40, 0x0B, 0xA0, 0x05,
                                               0,    0,    0,    0,    0,    0};
  // The checksum: the exclusive or of the ten words before it.
  uint16_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(want[i] | (want[i + 1] << 8));
  EXPECT_EQ(std::memcmp(bytes, want, 20), 0);
  EXPECT_EQ(bytes[20] | (bytes[21] << 8), sum);

  PlaceableHeader h;
  h.left = -10;
  h.top = 5;
  h.right = 1000;
  h.bottom = 700;
  h.inch = 576;
  WritePlaceableHeader(h, bytes);
  PlaceableHeader back;
  ASSERT_TRUE(ReadPlaceableHeader(bytes, sizeof bytes, &back));
  EXPECT_EQ(back.left, -10);
  EXPECT_EQ(back.top, 5);
  EXPECT_EQ(back.right, 1000);
  EXPECT_EQ(back.bottom, 700);
  EXPECT_EQ(back.inch, 576);
  EXPECT_EQ(back.checksum, PlaceableChecksum(h));
  EXPECT_FALSE(ReadPlaceableHeader(bytes, 21, &back));
  bytes[0] ^= 1;
  EXPECT_FALSE(ReadPlaceableHeader(bytes, sizeof bytes, &back));

  // A placeable file: the header, then the bits, read back into a metafile.
  HMETAFILE mf = Record(Shapes);
  std::vector<uint8_t> file(PLACEABLE_HEADER_SIZE);
  WritePlaceableHeader(def, file.data());
  const UINT n = GetMetaFileBitsEx(mf, 0, nullptr);
  file.resize(PLACEABLE_HEADER_SIZE + n);
  ASSERT_EQ(GetMetaFileBitsEx(mf, n, file.data() + PLACEABLE_HEADER_SIZE), n);
  ASSERT_TRUE(ReadPlaceableHeader(file.data(), file.size(), &back));
  HMETAFILE again = SetMetaFileBitsEx(static_cast<UINT>(file.size() - PLACEABLE_HEADER_SIZE),
                                      file.data() + PLACEABLE_HEADER_SIZE);
  ASSERT_NE(again, nullptr);
  Canvas a, b;
  PlayMetaFile(a.dc, mf);
  PlayMetaFile(b.dc, again);
  EXPECT_EQ(Differences(a.Pixels(), b.Pixels()), 0);
  DeleteMetaFile(mf);
  DeleteMetaFile(again);
}

TEST_F(MetafileTest, CopiesInMemoryAndOnDisk) {
  testing::TempDir dir;
  HMETAFILE mf = Record(Lines);
  const UINT n = GetMetaFileBitsEx(mf, 0, nullptr);
  std::vector<uint8_t> bits(n);
  ASSERT_EQ(GetMetaFileBitsEx(mf, n, bits.data()), n);
  EXPECT_EQ(bits[0], 1);  // in memory
  EXPECT_EQ(GetMetaFileBitsEx(mf, n - 1, bits.data()), 0u);

  HMETAFILE copy = CopyMetaFileA(mf, nullptr);
  ASSERT_NE(copy, nullptr);
  std::vector<uint8_t> copied(n);
  GetMetaFileBitsEx(copy, n, copied.data());
  EXPECT_EQ(copied, bits);
  // The copy lives on when the original goes.
  DeleteMetaFile(mf);
  Canvas c;
  EXPECT_TRUE(PlayMetaFile(c.dc, copy));
  EXPECT_GT(Inked(c.Pixels()), 100);

  const std::string path = dir.path() + "/copy.wmf";
  HMETAFILE on_disk = CopyMetaFile(copy, path.c_str());
  ASSERT_NE(on_disk, nullptr);
  HMETAFILE read = GetMetaFile(path.c_str());
  ASSERT_NE(read, nullptr);
  std::vector<uint8_t> from_disk(n);
  ASSERT_EQ(GetMetaFileBitsEx(read, n, from_disk.data()), n);
  EXPECT_EQ(from_disk[0], 2);  // on disk
  EXPECT_TRUE(std::equal(bits.begin() + 2, bits.end(), from_disk.begin() + 2));
  EXPECT_EQ(GetMetaFile((dir.path() + "/missing.wmf").c_str()), nullptr);
  for (HMETAFILE h : {copy, on_disk, read}) EXPECT_TRUE(DeleteMetaFile(h));
  EXPECT_FALSE(DeleteMetaFile(copy));
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_HANDLE);
}

// Bits of a metafile built by hand: the header, then records of words.
std::vector<uint8_t> Bits(const std::vector<std::vector<uint16_t>>& records, uint16_t objects = 2) {
  std::vector<uint16_t> words = {1, 9, 0x0300, 0, 0, objects, 0, 0, 0};
  for (const auto& r : records) words.insert(words.end(), r.begin(), r.end());
  words[3] = static_cast<uint16_t>(words.size());
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

TEST_F(MetafileTest, DamagedBitsAreRefused) {
  const std::vector<uint16_t> eof = {3, 0, 0};
  const std::vector<uint16_t> rect = {7, 0, 0x041B, 20, 20, 10, 10};
  struct Damage {
    const char* what;
    std::vector<uint8_t> bits;
    bool made;  // the handle is made; playing it fails
  };
  std::vector<uint8_t> truncated_header = Bits({rect, eof});
  truncated_header.resize(17);
  std::vector<uint8_t> bad_type = Bits({rect, eof});
  bad_type[0] = 3;
  std::vector<uint8_t> cut = Bits({rect, eof});
  cut.resize(cut.size() - 8);  // the rectangle's last word and the end record gone
  const Damage cases[] = {
      {"header cut", truncated_header, false},
      {"type 3", bad_type, false},
      {"record of size 0", Bits({{0, 0, 0x041B}, eof}), false},
      {"record of size 2", Bits({{2, 0, 0x041B}, eof}), false},
      {"record past the end", Bits({{200, 0, 0x041B, 1, 2}, eof}), false},
      {"record size in the high word", Bits({{7, 0x8000, 0x041B, 1, 2, 3, 4}, eof}), false},
      {"record cut", cut, false},
      {"rectangle with 3 of its 4 words", Bits({{6, 0, 0x041B, 20, 20, 10}, eof}), true},
      {"polyline of 1000 points in 2 words", Bits({{6, 0, 0x0325, 1000, 1, 2}, eof}), true},
      {"text longer than its record", Bits({{6, 0, 0x0521, 50, 0x4141, 0}, eof}), true},
      {"font without its weight", Bits({{6, 0, 0x02FB, 12, 0, 0}, eof}), true},
      {"DIB header larger than its record",
       Bits({{18, 0, 0x0F43, 0x20, 0xCC, 0, 1, 1, 0, 0, 1, 1, 0, 0, 40, 0, 0xFFFF, 0x7FFF}, eof}),
       true},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    // In a buffer of its exact size, so that the sanitizer sees any read past it.
    std::vector<uint8_t> exact(d.bits);
    sys::SetLastError(0);
    HMETAFILE mf = SetMetaFileBitsEx(static_cast<UINT>(exact.size()), exact.data());
    if (!d.made) {
      EXPECT_EQ(mf, nullptr);
      EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_DATA);
      continue;
    }
    ASSERT_NE(mf, nullptr);
    Canvas c;
    EXPECT_FALSE(PlayMetaFile(c.dc, mf));
    EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(SaveDC(c.dc), 1);  // the player's own saved state is gone
    DeleteMetaFile(mf);
  }
  // Records the layer does not draw are passed over; objects beyond the
  // table are dropped, and selecting an empty slot does nothing.
  const std::vector<uint8_t> odd = Bits(
      {{4, 0, 0x0626, 7}, {7, 0, 0x02FC, 0, 0xFF, 0, 0}, {7, 0, 0x02FC, 0, 0xFF, 0, 0},
       {7, 0, 0x02FC, 0, 0xFF, 0, 0}, {4, 0, 0x012D, 5}, {4, 0, 0x012D, 1}, rect, eof});
  HMETAFILE mf = SetMetaFileBitsEx(static_cast<UINT>(odd.size()), odd.data());
  Canvas c;
  EXPECT_TRUE(PlayMetaFile(c.dc, mf));
  EXPECT_EQ(GetPixel(c.dc, 15, 15), RGB(255, 0, 0));
  DeleteMetaFile(mf);
}

TEST_F(MetafileTest, DibRecordsDrawTheirPixels) {
  // A 2 by 2 24-bit DIB (bottom row blue, green; top row yellow, white), stretched
  // over 40 by 40 pixels at (4, 4) by a STRETCHDIB record, then a pattern
  // brush from the same DIB filling a rectangle.
  const std::vector<uint16_t> dib = {40,     0, 2, 0, 2, 0, 1, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0x00FF, 0xFF00, 0x0000, 0, 0xFF00, 0xFFFF, 0xFFFF, 0};
  std::vector<uint16_t> stretch = {0, 0, 0x0F43, 0x0020, 0x00CC, 0, 2, 2, 0, 0, 40, 40, 4, 4};
  stretch.insert(stretch.end(), dib.begin(), dib.end());
  stretch[0] = static_cast<uint16_t>(stretch.size());
  std::vector<uint16_t> brush = {0, 0, 0x0142, 3, 0};
  brush.insert(brush.end(), dib.begin(), dib.end());
  brush[0] = static_cast<uint16_t>(brush.size());
  const std::vector<uint8_t> bits = Bits({stretch, brush, {4, 0, 0x012D, 0},
                                          {7, 0, 0x041B, 100, 140, 60, 60}, {3, 0, 0}}, 1);
  HMETAFILE mf = SetMetaFileBitsEx(static_cast<UINT>(bits.size()), bits.data());
  ASSERT_NE(mf, nullptr);
  Canvas played;
  ASSERT_TRUE(PlayMetaFile(played.dc, mf));
  DeleteMetaFile(mf);

  Canvas direct;
  std::vector<uint8_t> packed(dib.size() * 2);
  std::memcpy(packed.data(), dib.data(), packed.size());
  StretchDIBits(direct.dc, 4, 4, 40, 40, 0, 0, 2, 2, packed.data() + 40,
                reinterpret_cast<const BITMAPINFO*>(packed.data()), DIB_RGB_COLORS, SRCCOPY);
  HBITMAP pattern = CreateBitmapFromPackedDib(packed.data(), packed.size());
  HBRUSH b = CreatePatternBrush(pattern);
  HGDIOBJ old = SelectObject(direct.dc, b);
  Rectangle(direct.dc, 60, 60, 140, 100);
  SelectObject(direct.dc, old);
  DeleteObject(b);
  DeleteObject(pattern);
  EXPECT_EQ(Differences(direct.Pixels(), played.Pixels()), 0);
  EXPECT_EQ(GetPixel(played.dc, 10, 40), RGB(0, 0, 255));  // the first row is the bottom one
  EXPECT_EQ(GetPixel(played.dc, 10, 10), RGB(255, 255, 0));
}

// An enhanced metafile built by hand: a header whose frame is 20 by 10 mm
// on a device of 10 pixels to the millimetre, and the given records.
std::vector<uint8_t> Emf(const std::vector<std::vector<int32_t>>& records) {
  std::vector<int32_t> header(22, 0);
  header[0] = 1;
  header[1] = 88;
  header[2] = 0;
  header[3] = 0;
  header[4] = 199;
  header[5] = 99;  // bounds
  header[6] = 0;
  header[7] = 0;
  header[8] = 2000;
  header[9] = 1000;  // frame, hundredths of a millimetre
  header[10] = 0x464D4520;
  header[11] = 0x10000;
  header[14] = 4;  // handles (in the low half)
  header[18] = 1000;
  header[19] = 1000;  // device, pixels
  header[20] = 100;
  header[21] = 100;  // millimetres
  std::vector<int32_t> all = header;
  for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
  all.insert(all.end(), {14, 20, 0, 0, 20});
  all[12] = static_cast<int32_t>(all.size() * 4);
  std::vector<uint8_t> out(all.size() * 4);
  std::memcpy(out.data(), all.data(), out.size());
  return out;
}

TEST_F(MetafileTest, EnhancedMetafilePlaysIntoItsRectangle) {
  // A red brush and a rectangle over the left half of the frame (pixels 0-99
  // of the reference device), played into 40 by 20 pixels at (50, 30).
  const std::vector<uint8_t> bits = Emf({{39, 24, 1, 0, 0x0000FF, 0},
                                         {37, 12, 1},
                                         {38, 28, 2, 5, 0, 0, 0},
                                         {37, 12, 2},
                                         {43, 24, 0, 0, 100, 100},
                                         {37, 12, static_cast<int32_t>(0x80000000u | 4)},
                                         {40, 12, 1}});
  HENHMETAFILE emf = SetEnhMetaFileBits(static_cast<UINT>(bits.size()), bits.data());
  ASSERT_NE(emf, nullptr);
  Canvas played;
  const RECT into{50, 30, 90, 50};
  ASSERT_TRUE(PlayEnhMetaFile(played.dc, emf, &into));
  Canvas direct;
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  // Without a pen the rectangle's interior ends a pixel short of its edges.
  RECT half{50, 30, 69, 49};
  FillRect(direct.dc, &half, red);
  DeleteObject(red);
  EXPECT_EQ(Differences(direct.Pixels(), played.Pixels()), 0);
  EXPECT_EQ(GetCurrentObject(played.dc, OBJ_BRUSH), GetStockObject(WHITE_BRUSH));
  UINT n = GetEnhMetaFileBits(emf, 0, nullptr);
  EXPECT_EQ(n, bits.size());
  EXPECT_TRUE(DeleteEnhMetaFile(emf));

  std::vector<uint8_t> bad = bits;
  bad[40] = 'X';  // the signature
  EXPECT_EQ(SetEnhMetaFileBits(static_cast<UINT>(bad.size()), bad.data()), nullptr);
  bad = bits;
  bad[88 + 4] = 200;  // the first record runs past the end
  bad[88 + 5] = 200;
  EXPECT_EQ(SetEnhMetaFileBits(static_cast<UINT>(bad.size()), bad.data()), nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_DATA);
  // A polygon claiming more points than its record holds draws nothing.
  const std::vector<uint8_t> greedy = Emf({{86, 32, 0, 0, 0, 0, 100000, 0}});
  emf = SetEnhMetaFileBits(static_cast<UINT>(greedy.size()), greedy.data());
  ASSERT_NE(emf, nullptr);
  Canvas c;
  EXPECT_TRUE(PlayEnhMetaFile(c.dc, emf, &into));
  EXPECT_EQ(Inked(c.Pixels()), 0);
  DeleteEnhMetaFile(emf);
}

// Points, origins and extents anywhere in the 32-bit range map without
// overflow: the picture plays, and only what lands in its rectangle shows.
TEST_F(MetafileTest, EnhancedMetafileCoordinatesAtTheEndsOfTheIntRange) {
  const int32_t lo = INT32_MIN, hi = INT32_MAX;
  std::vector<int32_t> stretch = {81, 124, 0,  0,  0,   0, hi, 0,          0,  0,
                                  1,  1,   80, 40, 120, 4, 0,  0x00CC0020, hi, 10};
  const int32_t dib[10] = {40, 1, 1, 0x180001, 0, 4, 0, 0, 0, 0};
  stretch.insert(stretch.end(), dib, dib + 10);
  stretch.push_back(0x0000FF);
  const std::vector<uint8_t> bits = Emf({{17, 12, MM_ANISOTROPIC},
                                         {10, 16, lo, lo},
                                         {11, 16, hi, hi},
                                         {9, 16, 1, 1},
                                         {27, 16, hi, hi},
                                         {54, 16, 0, 0},
                                         {43, 24, lo, lo, hi, hi},
                                         {44, 32, 0, 0, 10, 10, hi, hi},
                                         {17, 12, MM_TEXT},
                                         stretch});
  HENHMETAFILE emf = SetEnhMetaFileBits(static_cast<UINT>(bits.size()), bits.data());
  ASSERT_NE(emf, nullptr);
  Canvas c;
  const RECT into{50, 30, 90, 50};
  EXPECT_TRUE(PlayEnhMetaFile(c.dc, emf, &into));
  // Nothing outside the rectangle.
  const std::vector<uint32_t> px = c.Pixels();
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      if (x >= 50 && x < 90 && y >= 30 && y < 50) continue;
      ASSERT_EQ(px[static_cast<size_t>(y) * kW + x], 0xFFFFFFu) << x << "," << y;
    }
  }
  DeleteEnhMetaFile(emf);
}

// Two threads delete the same handles: each is freed once, the other delete
// refused as a stale handle.
TEST_F(MetafileTest, HandlesDeletedTwiceAtOnceAreFreedOnce) {
  constexpr int kHandles = 400;
  const std::vector<uint8_t> emf_bits = Emf({{43, 24, 0, 0, 100, 100}});
  std::vector<HMETAFILE> wmf;
  std::vector<HENHMETAFILE> emf;
  for (int i = 0; i < kHandles; ++i) {
    wmf.push_back(Record([](HDC dc) { Rectangle(dc, 1, 1, 5, 5); }));
    emf.push_back(SetEnhMetaFileBits(static_cast<UINT>(emf_bits.size()), emf_bits.data()));
    ASSERT_NE(wmf.back(), nullptr);
    ASSERT_NE(emf.back(), nullptr);
  }
  std::atomic<int> freed{0};
  auto remove = [&] {
    for (int i = 0; i < kHandles; ++i) {
      freed += DeleteMetaFile(wmf[i]) ? 1 : 0;
      freed += DeleteEnhMetaFile(emf[i]) ? 1 : 0;
    }
  };
  std::thread a(remove), b(remove);
  a.join();
  b.join();
  EXPECT_EQ(freed.load(), 2 * kHandles);
  EXPECT_FALSE(DeleteMetaFile(wmf[0]));
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace kelto::ui
