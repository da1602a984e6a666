// DIBs: packed DIBs and BMP files of every depth read as the pictures they
// hold, run lengths, damaged bytes refused, device bitmaps written back as
// DIBs, DIB sections drawn through a DC, StretchDIBits' bottom-up source.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/tests/dib_bytes.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {
namespace {

class DibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
  }
};

// The colours of a 3 by 2 test picture, top row first.
const COLORREF kPicture[2][3] = {{RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)},
                                 {RGB(255, 255, 255), RGB(0, 0, 0), RGB(128, 64, 32)}};

std::vector<RGBQUAD> Palette6() {
  std::vector<RGBQUAD> p;
  for (const auto& row : kPicture) {
    for (COLORREF c : row) p.push_back(RGBQUAD{GetBValue(c), GetGValue(c), GetRValue(c), 0});
  }
  return p;
}

// Reads back a bitmap's pixels through a memory DC.
std::vector<COLORREF> Pixels(HBITMAP bitmap, int w, int h) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  std::vector<COLORREF> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) out.push_back(GetPixel(dc, x, y));
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  return out;
}

std::vector<COLORREF> Expected() {
  std::vector<COLORREF> out;
  for (const auto& row : kPicture) out.insert(out.end(), row, row + 3);
  return out;
}

TEST_F(DibTest, PackedDibsOfEveryDepthReadAsTheirPicture) {
  for (int bpp : {4, 8, 16, 24, 32}) {
    for (bool top_down : {false, true}) {
      const std::vector<uint8_t> dib = testing::PackedDib(3, 2, bpp, Palette6(), kPicture[0], 3,
                                                          top_down);
      HBITMAP b = CreateBitmapFromPackedDib(dib.data(), dib.size());
      ASSERT_NE(b, nullptr) << bpp << " " << top_down;
      std::vector<COLORREF> want = Expected();
      if (bpp == 16) {
        for (COLORREF& c : want) {
          // Five bits a channel, widened back to eight.
          auto five = [](int v) { return ((v >> 3) * 255) / 31; };
          c = RGB(five(GetRValue(c)), five(GetGValue(c)), five(GetBValue(c)));
        }
      }
      EXPECT_EQ(Pixels(b, 3, 2), want) << bpp << " " << top_down;
      DeleteObject(b);
    }
  }
  // One bit: a two-colour table.
  const COLORREF two[2][3] = {{RGB(0, 0, 128), RGB(255, 255, 0), RGB(0, 0, 128)},
                              {RGB(255, 255, 0), RGB(255, 255, 0), RGB(0, 0, 128)}};
  std::vector<RGBQUAD> table{RGBQUAD{128, 0, 0, 0}, RGBQUAD{0, 255, 255, 0}};
  const std::vector<uint8_t> dib = testing::PackedDib(3, 2, 1, table, two[0], 3, false);
  HBITMAP b = CreateBitmapFromPackedDib(dib.data(), dib.size());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Pixels(b, 3, 2), (std::vector<COLORREF>{two[0][0], two[0][1], two[0][2], two[1][0],
                                                    two[1][1], two[1][2]}));
  DeleteObject(b);
}

TEST_F(DibTest, CoreHeadersRunLengthsAndBmpFiles) {
  // A 12-byte core header with three-byte colour entries, 8 bits.
  std::vector<uint8_t> core = {12, 0, 0, 0, 2, 0, 1, 0, 1, 0, 8, 0};
  core.resize(12 + 256 * 3);
  core[12 + 3 * 1 + 2] = 255;  // index 1: red
  core[12 + 3 * 2 + 1] = 255;  // index 2: green
  core.insert(core.end(), {1, 2, 0, 0});
  HBITMAP b = CreateBitmapFromPackedDib(core.data(), core.size());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Pixels(b, 2, 1), (std::vector<COLORREF>{RGB(255, 0, 0), RGB(0, 255, 0)}));
  DeleteObject(b);

  // Run lengths of 8 bits, 4 by 2: a run, a line end, literals, the end.
  std::vector<uint8_t> rle(40 + 4 * 4);
  BITMAPINFOHEADER h{40, 4, 2, 1, 8, BI_RLE8, 0, 0, 0, 4, 0};
  const uint8_t codes[] = {4, 1, 0, 0, 0, 4, 2, 3, 2, 3, 0, 1};
  h.biSizeImage = sizeof codes;
  std::memcpy(rle.data(), &h, 40);
  const uint8_t colors[4][4] = {{0, 0, 0, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}};
  std::memcpy(rle.data() + 40, colors, 16);
  rle.insert(rle.end(), codes, codes + sizeof codes);
  b = CreateBitmapFromPackedDib(rle.data(), rle.size());
  ASSERT_NE(b, nullptr);
  const COLORREF R = RGB(255, 0, 0), G = RGB(0, 255, 0), B = RGB(0, 0, 255);
  // Bottom-up: the first row of codes is the lower row.
  EXPECT_EQ(Pixels(b, 4, 2), (std::vector<COLORREF>{G, B, G, B, R, R, R, R}));
  DeleteObject(b);

  // A BMP file: "BM", the 14-byte header, the packed DIB.
  const std::vector<uint8_t> dib = testing::PackedDib(3, 2, 24, {}, kPicture[0], 3, false);
  std::vector<uint8_t> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
  file.insert(file.end(), dib.begin(), dib.end());
  b = CreateBitmapFromBmpFile(file.data(), file.size());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Pixels(b, 3, 2), Expected());
  DeleteObject(b);
}

// Jumps move the column without bound while no code ends the line: a long
// enough chain of them must not carry the column past the int range and back
// into the picture (a 1 by 1 picture, then a run after the jumps).
TEST_F(DibTest, RunLengthJumpsPastTheRowAreDropped) {
  constexpr size_t kJumps = size_t{1} << 23 | size_t{1} << 18;  // 255 * kJumps > INT32_MAX
  std::vector<uint8_t> rle(40 + 2 * 4);
  BITMAPINFOHEADER h{40, 1, 1, 1, 8, BI_RLE8, 0, 0, 0, 2, 0};
  std::memcpy(rle.data(), &h, 40);
  const uint8_t white[4] = {255, 255, 255, 0};
  std::memcpy(rle.data() + 44, white, 4);
  rle.reserve(rle.size() + 4 * kJumps + 4);
  for (size_t i = 0; i < kJumps; ++i) rle.insert(rle.end(), {0, 2, 255, 0});
  rle.insert(rle.end(), {1, 1, 0, 1});
  HBITMAP b = CreateBitmapFromPackedDib(rle.data(), rle.size());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Pixels(b, 1, 1), (std::vector<COLORREF>{RGB(0, 0, 0)}));
  DeleteObject(b);
}

// A jump escape needs two bytes after its code; with only dx left at the
// end of the bytes the jump is not taken and the picture ends there (the
// bytes sit in a buffer of their exact size, so a read past it shows).
TEST_F(DibTest, RunLengthJumpWithOnlyItsColumnByteLeftIsNotReadPast) {
  BITMAPINFOHEADER h{40, 2, 1, 1, 8, BI_RLE8, 5, 0, 0, 2, 0};
  std::vector<uint8_t> bytes(40);
  std::memcpy(bytes.data(), &h, 40);
  bytes.insert(bytes.end(), {0, 0, 0, 0, 255, 255, 255, 0});  // black, white
  bytes.insert(bytes.end(), {1, 1, 0, 2, 1});                 // one white pixel, then 0 2 dx
  const std::vector<uint8_t> exact(bytes);
  HBITMAP b = CreateBitmapFromPackedDib(exact.data(), exact.size());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Pixels(b, 2, 1), (std::vector<COLORREF>{RGB(255, 255, 255), RGB(0, 0, 0)}));
  DeleteObject(b);
}

TEST_F(DibTest, DamagedBytesAreRefused) {
  const std::vector<uint8_t> good = testing::PackedDib(3, 2, 8, Palette6(), kPicture[0], 3, false);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  auto set32 = [](std::vector<uint8_t>& d, size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
  auto set16 = [](std::vector<uint8_t>& d, size_t at, uint16_t v) { std::memcpy(&d[at], &v, 2); };
  const std::vector<Case> cases = {
      {"empty", [](std::vector<uint8_t>& d) { d.clear(); }},
      {"header cut", [](std::vector<uint8_t>& d) { d.resize(30); }},
      {"header size", [&](std::vector<uint8_t>& d) { set32(d, 0, 20); }},
      {"bits per pixel", [&](std::vector<uint8_t>& d) { set16(d, 14, 7); }},
      {"planes", [&](std::vector<uint8_t>& d) { set16(d, 12, 2); }},
      {"zero width", [&](std::vector<uint8_t>& d) { set32(d, 4, 0); }},
      {"negative width", [&](std::vector<uint8_t>& d) { set32(d, 4, 0xFFFFFFFF); }},
      {"huge", [&](std::vector<uint8_t>& d) {
         set32(d, 4, 30000);
         set32(d, 8, 30000);
       }},
      {"most negative height", [&](std::vector<uint8_t>& d) { set32(d, 8, 0x80000000u); }},
      {"compression", [&](std::vector<uint8_t>& d) { set32(d, 16, 9); }},
      {"run lengths of the wrong depth", [&](std::vector<uint8_t>& d) { set32(d, 16, BI_RLE4); }},
      {"colour table too large", [&](std::vector<uint8_t>& d) { set32(d, 32, 257); }},
      {"colour table cut", [&](std::vector<uint8_t>& d) { d.resize(40 + 10); }},
      {"rows cut", [](std::vector<uint8_t>& d) { d.pop_back(); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    sys::SetLastError(0);
    EXPECT_EQ(CreateBitmapFromPackedDib(bytes.data(), bytes.size()), nullptr) << c.what;
    EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_DATA) << c.what;
  }
  const uint8_t not_bmp[] = {'B', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0,
                             1, 0, 1, 0, 1, 0, 24, 0, 0, 0, 0, 0};
  EXPECT_EQ(CreateBitmapFromBmpFile(not_bmp, sizeof not_bmp), nullptr);
}

TEST_F(DibTest, DeviceBitmapsComeBackAsDibs) {
  const std::vector<uint8_t> dib = testing::PackedDib(3, 2, 24, {}, kPicture[0], 3, false);
  HBITMAP b = CreateBitmapFromPackedDib(dib.data(), dib.size());
  ASSERT_NE(b, nullptr);
  HDC screen = GetDC(nullptr);
  // Asked for the format first, then for 24-bit rows: the same bytes.
  std::vector<uint8_t> info_bytes(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
  auto* info = reinterpret_cast<BITMAPINFO*>(info_bytes.data());
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  ASSERT_TRUE(GetDIBits(screen, b, 0, 2, nullptr, info, DIB_RGB_COLORS));
  EXPECT_EQ(info->bmiHeader.biWidth, 3);
  EXPECT_EQ(info->bmiHeader.biHeight, 2);
  info->bmiHeader.biBitCount = 24;
  info->bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> rows(2 * 12);
  ASSERT_EQ(GetDIBits(screen, b, 0, 2, rows.data(), info, DIB_RGB_COLORS), 2);
  EXPECT_EQ(info->bmiHeader.biSizeImage, 24u);
  EXPECT_EQ(std::vector<uint8_t>(dib.begin() + 40, dib.end()), rows);
  // Eight bits: indexes into the table it answers.
  info->bmiHeader.biBitCount = 8;
  std::vector<uint8_t> idx(2 * 4);
  ASSERT_EQ(GetDIBits(screen, b, 0, 2, idx.data(), info, DIB_RGB_COLORS), 2);
  const RGBQUAD red = info->bmiColors[idx[4]];  // top row (second in the DIB), first pixel
  EXPECT_EQ(red.rgbRed, 255);
  EXPECT_EQ(red.rgbGreen, 0);
  // Sixteen bits asked for as bit fields of a bitmap without masks of its
  // own: the plain 5-5-5 layout, with the masks that say so.
  info->bmiHeader.biBitCount = 16;
  info->bmiHeader.biCompression = BI_BITFIELDS;
  std::vector<uint8_t> words(2 * 8);
  ASSERT_EQ(GetDIBits(screen, b, 0, 2, words.data(), info, DIB_RGB_COLORS), 2);
  EXPECT_EQ(info->bmiHeader.biCompression, BI_BITFIELDS);
  uint32_t masks[3];
  std::memcpy(masks, info_bytes.data() + 40, sizeof masks);
  EXPECT_EQ(std::vector<uint32_t>(masks, masks + 3), (std::vector<uint32_t>{0x7C00, 0x03E0, 0x001F}));
  EXPECT_EQ(words[8] | (words[9] << 8), 0x7C00);  // top row (second in the DIB): red
  ReleaseDC(nullptr, screen);
  DeleteObject(b);
}

// A header larger than the 40-byte one (the later forms of 52 to 124 bytes,
// or any size up to the 4096 the reader takes) is the caller's: the colour
// table follows it, and the bytes between 40 and its end are left alone.
// The table and the rows are those the 40-byte header gets.
TEST_F(DibTest, LargerHeadersGetTheirColourTableAfterThem) {
  const std::vector<uint8_t> dib = testing::PackedDib(3, 2, 24, {}, kPicture[0], 3, false);
  HBITMAP b = CreateBitmapFromPackedDib(dib.data(), dib.size());
  ASSERT_NE(b, nullptr);
  HDC screen = GetDC(nullptr);
  auto ask = [&](uint32_t header_size, int bpp, std::vector<uint8_t>* info_bytes,
                 std::vector<uint8_t>* rows) {
    info_bytes->assign(header_size + 256 * sizeof(RGBQUAD), 0xAA);
    BITMAPINFOHEADER h{header_size, 0, 0, 1, static_cast<WORD>(bpp), BI_RGB, 0, 0, 0, 0, 0};
    std::memcpy(info_bytes->data(), &h, sizeof h);
    rows->assign(2 * 4, 0);
    return GetDIBits(screen, b, 0, 2, rows->data(), reinterpret_cast<BITMAPINFO*>(info_bytes->data()),
                     DIB_RGB_COLORS);
  };
  for (const int bpp : {1, 4, 8}) {
    std::vector<uint8_t> plain, plain_rows;
    ASSERT_EQ(ask(40, bpp, &plain, &plain_rows), 2);
    const size_t table = sizeof(RGBQUAD) << bpp;
    for (const uint32_t size : {52u, 56u, 108u, 124u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << bpp << " bits, header of " << size);
      std::vector<uint8_t> info, rows;
      ASSERT_EQ(ask(size, bpp, &info, &rows), 2);
      EXPECT_EQ(rows, plain_rows);
      EXPECT_EQ(std::vector<uint8_t>(info.begin() + size, info.begin() + size + table),
                std::vector<uint8_t>(plain.begin() + 40, plain.begin() + 40 + table));
      EXPECT_EQ(std::vector<uint8_t>(info.begin() + 40, info.begin() + size),
                std::vector<uint8_t>(size - 40, 0xAA));
      EXPECT_EQ(reinterpret_cast<BITMAPINFOHEADER*>(info.data())->biSize, size);
    }
  }
  // A size past what any DIB header takes is refused, nothing written; so
  // is a table of palette indexes, which has two bytes an entry, not four.
  std::vector<uint8_t> info, rows;
  sys::SetLastError(0);
  EXPECT_EQ(ask(4097, 8, &info, &rows), 0);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 40, info.end()),
            std::vector<uint8_t>(info.size() - 40, 0xAA));
  ASSERT_EQ(ask(40, 8, &info, &rows), 2);
  std::fill(info.begin() + 40, info.end(), 0xAA);
  sys::SetLastError(0);
  EXPECT_EQ(GetDIBits(screen, b, 0, 2, rows.data(), reinterpret_cast<BITMAPINFO*>(info.data()),
                      DIB_PAL_COLORS),
            0);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 40, info.end()),
            std::vector<uint8_t>(info.size() - 40, 0xAA));
  ReleaseDC(nullptr, screen);
  DeleteObject(b);
}

// A caller's header of a size between the known ones, with no table or
// masks after it, is read no further than its own bytes.
TEST_F(DibTest, HeadersOfOddSizesAreReadNoFurtherThanThemselves) {
  for (const uint32_t size : {44u, 48u, 51u}) {
    std::vector<uint8_t> header(size, 0);
    const BITMAPINFOHEADER h{size, 2, 2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    std::memcpy(header.data(), &h, sizeof h);
    const auto* info = reinterpret_cast<const BITMAPINFO*>(header.data());
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section, nullptr) << size;
    BITMAP bm{};
    ASSERT_TRUE(GetObject(section, sizeof bm, &bm));
    EXPECT_EQ(bm.bmWidth, 2);
    EXPECT_EQ(bm.bmWidthBytes, 8);
    DeleteObject(section);
  }
}

TEST_F(DibTest, DibSectionsShareTheirBitsWithTheDC) {
  std::vector<uint8_t> info_bytes(sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD));
  auto* info = reinterpret_cast<BITMAPINFO*>(info_bytes.data());
  info->bmiHeader = BITMAPINFOHEADER{40, 16, -2, 1, 1, BI_RGB, 0, 0, 0, 2, 0};
  info->bmiColors[0] = RGBQUAD{0, 0, 0, 0};
  RGBQUAD* colors = info->bmiColors;
  colors[1] = RGBQUAD{255, 255, 255, 0};
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(section, nullptr);
  ASSERT_NE(bits, nullptr);
  auto* p = static_cast<uint8_t*>(bits);
  p[0] = 0x80;  // top row, first pixel white
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, section);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 1, 0), RGB(0, 0, 0));
  // Drawing lands in the bits, mapped to the table.
  RECT r{0, 1, 8, 2};
  HBRUSH light = CreateSolidBrush(RGB(230, 230, 230));
  FillRect(dc, &r, light);
  EXPECT_EQ(p[4], 0xFF);  // second row: rows are 4 bytes
  SelectObject(dc, old);
  DeleteObject(light);
  DeleteDC(dc);
  DeleteObject(section);
}

// A DIB section of 16 or 32 bits with bit-field masks keeps the caller's
// layout both ways: pixels written into the bits read as their colours, and
// drawing lands in the bits in that layout.
TEST_F(DibTest, BitFieldSectionsKeepTheirMasks) {
  struct Case {
    const char* name;
    WORD bpp;
    uint32_t masks[3];  // red, green, blue
    uint32_t red, green, blue, white;
  } cases[] = {
      {"16 bits 5-6-5", 16, {0xF800, 0x07E0, 0x001F}, 0xF800, 0x07E0, 0x001F, 0xFFFF},
      {"32 bits blue high", 32, {0x0000FF00, 0x00FF0000, 0xFF000000}, 0xFF00, 0xFF0000, 0xFF000000,
       0xFFFFFF00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> info_bytes(sizeof(BITMAPINFOHEADER) + 3 * sizeof(uint32_t));
    auto* info = reinterpret_cast<BITMAPINFO*>(info_bytes.data());
    info->bmiHeader = BITMAPINFOHEADER{40, 4, -1, 1, c.bpp, BI_BITFIELDS, 0, 0, 0, 0, 0};
    std::memcpy(info_bytes.data() + 40, c.masks, sizeof c.masks);
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section, nullptr);
    const int bytes = c.bpp / 8;
    auto put = [&](int x, uint32_t v) { std::memcpy(static_cast<uint8_t*>(bits) + bytes * x, &v, bytes); };
    auto get = [&](int x) {
      uint32_t v = 0;
      std::memcpy(&v, static_cast<uint8_t*>(bits) + bytes * x, bytes);
      return v;
    };
    put(0, c.red);
    put(1, c.green);
    put(2, c.blue);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, section);
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(dc, 1, 0), RGB(0, 255, 0));
    EXPECT_EQ(GetPixel(dc, 2, 0), RGB(0, 0, 255));
    SetPixel(dc, 3, 0, RGB(255, 255, 255));
    EXPECT_EQ(get(3), c.white);
    EXPECT_EQ(get(0), c.red);  // what the DC wrote back left the others as they were
    SelectObject(dc, old);
    // Asked for its format, the section answers bit fields with its masks;
    // rows asked for in that format are its own bits.
    std::vector<uint8_t> answer(sizeof(BITMAPINFOHEADER) + 3 * sizeof(uint32_t), 0xAA);
    auto* asked = reinterpret_cast<BITMAPINFO*>(answer.data());
    asked->bmiHeader = BITMAPINFOHEADER{40, 0, 0, 0, 0, BI_RGB, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetDIBits(dc, section, 0, 1, nullptr, asked, DIB_RGB_COLORS));
    EXPECT_EQ(asked->bmiHeader.biBitCount, c.bpp);
    EXPECT_EQ(asked->bmiHeader.biCompression, BI_BITFIELDS);
    uint32_t masks[3];
    std::memcpy(masks, answer.data() + 40, sizeof masks);
    EXPECT_EQ(std::vector<uint32_t>(masks, masks + 3), std::vector<uint32_t>(c.masks, c.masks + 3));
    std::vector<uint8_t> rows(4 * bytes);
    ASSERT_EQ(GetDIBits(dc, section, 0, 1, rows.data(), asked, DIB_RGB_COLORS), 1);
    EXPECT_EQ(asked->bmiHeader.biCompression, BI_BITFIELDS);
    EXPECT_EQ(rows, std::vector<uint8_t>(static_cast<uint8_t*>(bits),
                                         static_cast<uint8_t*>(bits) + rows.size()));
    DeleteDC(dc);
    DeleteObject(section);
  }
}

// A shape is filled and then outlined, each step reading the target: on a
// DIB section the outline must not bring back the bits from before the fill.
TEST_F(DibTest, ShapesOnADibSectionKeepTheirInteriorUnderTheOutline) {
  BITMAPINFO info{};
  info.bmiHeader = BITMAPINFOHEADER{40, 20, 20, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(section, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old_bitmap = SelectObject(dc, section);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  HPEN dashed = CreatePen(PS_DASH, 1, RGB(0, 0, 255));
  HGDIOBJ old_brush = SelectObject(dc, red);
  HGDIOBJ old_pen = SelectObject(dc, dashed);
  const POINT triangle[3] = {{0, 0}, {19, 0}, {0, 19}};
  const std::function<void()> shapes[] = {
      [&] { Ellipse(dc, 0, 0, 20, 20); },
      [&] { Polygon(dc, triangle, 3); },
      [&] { Rectangle(dc, 0, 0, 20, 20); },  // a dashed outline is walked, not filled
  };
  for (size_t i = 0; i < std::size(shapes); ++i) {
    std::memset(bits, 0, 60 * 20);
    shapes[i]();
    EXPECT_EQ(GetPixel(dc, 5, 5), RGB(255, 0, 0)) << "shape " << i;
    // The bits hold the fill too (rows of 60 bytes, bottom-up: row 5 from
    // the top is row 14).
    const auto* px = static_cast<const uint8_t*>(bits) + 60 * 14 + 3 * 5;
    EXPECT_EQ(px[2], 255) << "shape " << i;
  }
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_bitmap);
  DeleteObject(dashed);
  DeleteObject(red);
  DeleteDC(dc);
  DeleteObject(section);
}

TEST_F(DibTest, StretchDIBitsCountsSourceRowsFromTheBottom) {
  const std::vector<uint8_t> dib = testing::PackedDib(3, 2, 24, {}, kPicture[0], 3, false);
  const auto* info = reinterpret_cast<const BITMAPINFO*>(dib.data());
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateBitmap(4, 4, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  // Source (0, 0) of height 1 is the lower row of the picture.
  ASSERT_EQ(StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 1, 1, dib.data() + 40, info, DIB_RGB_COLORS,
                          SRCCOPY),
            2);
  EXPECT_EQ(GetPixel(dc, 1, 1), kPicture[1][0]);
  ASSERT_EQ(SetDIBitsToDevice(dc, 1, 0, 3, 2, 0, 0, 0, 2, dib.data() + 40, info, DIB_RGB_COLORS),
            2);
  EXPECT_EQ(GetPixel(dc, 1, 0), kPicture[0][0]);
  EXPECT_EQ(GetPixel(dc, 3, 1), kPicture[1][2]);
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
}

}  // namespace
}  // namespace kelto::ui
