// Seeds of the metafile harness, made by the window layer's own writer (the
// metafile DC) and, for the records it does not write (DIBs, enhanced
// metafiles), by hand in the stored layouts. Usage: fuzz_ui_print_seeds <corpus folder>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/gdi.h"

using namespace kelto::ui;

// The layer's start of the toolkit (platform/ui/src/internal.h, which
// reaches Qt): fonts need it for text records.
namespace kelto::ui {
void EnsureApplication();
}

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// The option byte goes in front of the metafile, so a seed is one byte longer than its bits. No
// folder is made here: if the target folder is missing, the open fails and the program ends with
// status 1.
void Write(const std::string& path, uint8_t option, const std::vector<uint8_t>& bits) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(1);
  std::fputc(option, f);
  std::fwrite(bits.data(), 1, bits.size(), f);
  std::fclose(f);
}

std::vector<uint8_t> Bits(HMETAFILE mf) {
  // Asked with no buffer, the call returns the size needed, so the vector has its full length
  // before the second call fills it.
  std::vector<uint8_t> out(GetMetaFileBitsEx(mf, 0, nullptr));
  GetMetaFileBitsEx(mf, static_cast<UINT>(out.size()), out.data());
  // The handle is used up here, so a caller must not touch the metafile after passing it in.
  DeleteMetaFile(mf);
  return out;
}

std::vector<uint8_t> Shapes() {
  HDC dc = CreateMetaFile(nullptr);
  SetMapMode(dc, MM_ANISOTROPIC);
  SetWindowExtEx(dc, 2880, 2880, nullptr);
  HPEN pen = CreatePen(PS_DASH, 1, RGB(200, 0, 0));
  HBRUSH brush = CreateHatchBrush(HS_CROSS, RGB(0, 0, 255));
  SelectObject(dc, pen);
  SelectObject(dc, brush);
  Rectangle(dc, 0, 0, 1440, 1440);
  Ellipse(dc, 100, 100, 2800, 2000);
  RoundRect(dc, 10, 10, 900, 900, 100, 100);
  const POINT pts[] = {{0, 0}, {2000, 100}, {1000, 2800}, {50, 1200}};
  Polygon(dc, pts, 4);
  Polyline(dc, pts, 4);
  MoveToEx(dc, 0, 2880, nullptr);
  LineTo(dc, 2880, 0);
  // The clip covers only the filled and the framed rectangle. Restoring level -1, the state saved
  // last, lifts it before PatBlt and SetPixel are recorded.
  SaveDC(dc);
  IntersectClipRect(dc, 100, 100, 2000, 2000);
  RECT r{200, 200, 800, 600};
  FillRect(dc, &r, brush);
  FrameRect(dc, &r, brush);
  RestoreDC(dc, -1);
  PatBlt(dc, 0, 0, 300, 300, DSTINVERT);
  SetPixel(dc, 5, 5, RGB(1, 2, 3));
  HMETAFILE mf = CloseMetaFile(dc);
  // Pen and brush stay selected while the DC records, so they are deleted only after CloseMetaFile
  // has ended it.
  DeleteObject(pen);
  DeleteObject(brush);
  return Bits(mf);
}

std::vector<uint8_t> Text() {
  HDC dc = CreateMetaFile(nullptr);
  HFONT font = CreateFont(-20, 0, 0, 0, FW_BOLD, 1, 1, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
  SelectObject(dc, font);
  SetTextColor(dc, RGB(0, 128, 0));
  SetBkColor(dc, RGB(255, 255, 0));
  SetBkMode(dc, OPAQUE);
  SetTextAlign(dc, TA_BASELINE);
  // The count is in bytes: C, a, f, 0xE9, a space and 0x80 make 6.
  TextOut(dc, 2, 30, "Caf\xE9 \x80", 6);
  // One advance per character, so the array needs as many entries as the count of 4 passed with
  // it.
  const int widths[] = {9, 9, 9, 9};
  RECT clip{0, 0, 40, 40};
  ExtTextOut(dc, 1, 50, ETO_OPAQUE | ETO_CLIPPED, &clip, "abcd", 4, widths);
  HMETAFILE mf = CloseMetaFile(dc);
  DeleteObject(font);
  return Bits(mf);
}

// A metafile of one 2 by 2 24-bit DIB stretched over 40 by 40 pixels, and a
// pattern brush from a 1-bit DIB.
std::vector<uint8_t> Dibs() {
  std::vector<uint16_t> w = {1, 9, 0x0300, 0, 0, 1, 0, 0, 0};
  // Appends a header of 20 words (40 bytes), a two-entry colour table if the depth is 1 bit, then
  // the rows. Rows are padded to 4 bytes: two 24-bit pixels take 6 bytes and fill 8, while two
  // 1-bit pixels fill 4.
  auto dib = [](std::vector<uint16_t>* out, int bpp) {
    const uint16_t header[20] = {40, 0, 2, 0, 2, 0, 1, static_cast<uint16_t>(bpp), 0, 0, 0, 0,
                                 0,  0, 0, 0, 0, 0, 0, 0};
    out->insert(out->end(), header, header + 20);
    if (bpp == 1) {
      const uint16_t table[4] = {0, 0, 0xFFFF, 0x00FF};
      out->insert(out->end(), table, table + 4);
      const uint16_t rows[4] = {0x0040, 0, 0x0080, 0};
      out->insert(out->end(), rows, rows + 4);
    } else {
      const uint16_t rows[8] = {0x00FF, 0xFF00, 0, 0, 0xFF00, 0x00FF, 0, 0};
      out->insert(out->end(), rows, rows + 8);
    }
  };
  std::vector<uint16_t> r = {0, 0, 0x0F43, 0x0020, 0x00CC, 0, 2, 2, 0, 0, 40, 40, 4, 4};
  dib(&r, 24);
  // A record's size in words is known only once its DIB is appended: here 14 + 20 + 8 = 42, and
  // for the brush below 5 + 20 + 8 = 33.
  r[0] = static_cast<uint16_t>(r.size());
  w.insert(w.end(), r.begin(), r.end());
  std::vector<uint16_t> brush = {0, 0, 0x0142, 3, 0};
  dib(&brush, 1);
  brush[0] = static_cast<uint16_t>(brush.size());
  w.insert(w.end(), brush.begin(), brush.end());
  // Three short records, each led by its own size in words: 4, 7 and 3.
  const uint16_t rest[] = {4, 0, 0x012D, 0, 7, 0, 0x041B, 60, 60, 30, 30, 3, 0, 0};
  w.insert(w.end(), rest, rest + sizeof rest / 2);
  // The total counts the header too: 9 + 42 + 33 + 14 = 98 words, which become 196 bytes.
  w[3] = static_cast<uint16_t>(w.size());
  std::vector<uint8_t> out;
  for (uint16_t v : w) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

std::vector<uint8_t> Enhanced() {
  std::vector<int32_t> all(22, 0);
  all[0] = 1;
  all[1] = 88;
  all[4] = 199;
  all[5] = 99;
  all[8] = 2000;
  all[9] = 1000;
  all[10] = 0x464D4520;
  all[11] = 0x10000;
  all[14] = 4;
  all[18] = 1000;
  all[19] = 1000;
  all[20] = 100;
  all[21] = 100;
  // Each record is its type, its length in bytes and its body, so the second number must be four
  // times the count of numbers. In the text record of 88 bytes, 76 and 80 are offsets from the
  // record's start: number 19 holds the two UTF-16 characters, numbers 20 and 21 their advances.
  const std::vector<std::vector<int32_t>> records = {
      {17, 12, MM_ANISOTROPIC},
      {9, 16, 400, 200},
      {11, 16, 200, 100},
      {39, 24, 1, 2, 0x00FF00, 3},
      {37, 12, 1},
      {38, 28, 2, 0, 3, 0, 0x0000FF},
      {37, 12, 2},
      {43, 24, 10, 10, 200, 150},
      {42, 24, 100, 50, 390, 190},
      {87, 40, 0, 0, 0, 0, 3, 0 | (0 << 16), 100 | (50 << 16), 300 | (190 << 16)},
      {54, 16, 399, 0},
      {84, 88, 0, 0, 0, 0, 1, 0, 0, 20, 20, 2, 76, 0, 0, 0, 0, 0, 80, 0x00620061, 5, 5},
      {40, 12, 1},
  };
  for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
  all.insert(all.end(), {14, 20, 0, 0, 20});
  // Set last, when all records are in: 22 + 81 + 5 = 108 numbers give 432 bytes.
  all[12] = static_cast<int32_t>(all.size() * 4);
  std::vector<uint8_t> out(all.size() * 4);
  std::memcpy(out.data(), all.data(), out.size());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Qt picks its platform when the application starts, so this must come before EnsureApplication;
  // offscreen needs no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EnsureApplication();
  const std::string dir = std::string(argv[1]) + "/metafile/";
  // The enhanced seeds carry odd option bytes, the others even ones. Shapes and the enhanced
  // metafile are each written twice, the second time with 2 added to the option.
  Write(dir + "seed-shapes", 0, Shapes());
  Write(dir + "seed-shapes-mapped", 2, Shapes());
  Write(dir + "seed-text", 0, Text());
  Write(dir + "seed-dibs", 2, Dibs());
  Write(dir + "seed-enhanced", 1, Enhanced());
  Write(dir + "seed-enhanced-mapped", 3, Enhanced());
  return 0;
}
