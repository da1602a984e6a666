// A drawing of 10,000 calls (pens and brushes selected, lines, rectangles,
// text) drawn directly on a 640 by 480 32-bit page in memory, against the
// same drawing recorded once by a metafile DC and played back on the same
// page (PlayMetaFile makes and deletes the drawing's objects each time; the
// direct side's objects are made once, as a program keeps them). Each
// iteration clears the page and draws it whole; the two sides alternate in
// one run. The counter "vs_direct" is playback's time over drawing's (above
// 1: playback is slower by that factor).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/ui/gdi.h"

namespace kelto::ui {
void EnsureApplication();  // the layer's start of the toolkit, for fonts
namespace {

constexpr int kWidth = 640, kHeight = 480, kRounds = 1900;

struct Objects {
  HPEN pens[4];
  HBRUSH brushes[3];
  HFONT font;
  Objects() {
    for (int i = 0; i < 4; ++i) pens[i] = CreatePen(i == 3 ? PS_DOT : PS_SOLID, 1 + i % 2, RGB(60 * i, 0, 200 - 40 * i));
    for (int i = 0; i < 3; ++i) brushes[i] = CreateSolidBrush(RGB(250 - 70 * i, 120, 60 * i));
    font = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
  }
  ~Objects() {
    for (HPEN p : pens) DeleteObject(p);
    for (HBRUSH b : brushes) DeleteObject(b);
    DeleteObject(font);
  }
};

// 5 calls a round and a line of text every tenth round: about 10,000 calls.
void Draw(HDC dc, const Objects& o) {
  HGDIOBJ old_pen = SelectObject(dc, o.pens[0]);
  HGDIOBJ old_brush = SelectObject(dc, o.brushes[0]);
  HGDIOBJ old_font = SelectObject(dc, o.font);
  SetBkMode(dc, TRANSPARENT);
  for (int i = 0; i < kRounds; ++i) {
    const int x = (i * 37) % (kWidth - 40), y = (i * 53) % (kHeight - 30);
    SelectObject(dc, o.pens[i % 4]);
    MoveToEx(dc, x, y, nullptr);
    LineTo(dc, (x * 7) % kWidth, (y * 3) % kHeight);
    SelectObject(dc, o.brushes[i % 3]);
    Rectangle(dc, x, y, x + 12 + i % 25, y + 8 + i % 17);
    if (i % 10 == 0) TextOut(dc, x, y, "Kelto metafile", 14);
  }
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_font);
}

struct Page {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(kWidth, kHeight, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  ~Page() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  void Clear() {
    const RECT all{0, 0, kWidth, kHeight};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
};

void BM_DrawDirect_peer(benchmark::State& state) {
  Objects objects;
  Page page;
  for (auto _ : state) {
    page.Clear();
    Draw(page.dc, objects);
  }
  if (GetPixel(page.dc, 0, 0) == CLR_INVALID) state.SkipWithError("no page");
}

void BM_PlayMetaFile(benchmark::State& state) {
  HMETAFILE mf;
  {
    Objects objects;
    HDC mdc = CreateMetaFile(nullptr);
    Draw(mdc, objects);
    if (MetaFileCallsLeftOut(mdc) != 0) state.SkipWithError("calls left out");
    mf = CloseMetaFile(mdc);
  }
  Page page;
  for (auto _ : state) {
    page.Clear();
    if (!PlayMetaFile(page.dc, mf)) state.SkipWithError("playback failed");
  }
  state.counters["bytes"] = GetMetaFileBitsEx(mf, 0, nullptr);
  DeleteMetaFile(mf);
}

void Register() {
  // Alternating sides, three rounds; each playback run is compared with the
  // direct run just before it.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_DrawDirect_peer", BM_DrawDirect_peer);
    benchmark::RegisterBenchmark("BM_PlayMetaFile", BM_PlayMetaFile);
  }
}

}  // namespace
}  // namespace kelto::ui

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  kelto::ui::EnsureApplication();
  kelto::ui::Register();
  kelto::bench::PeerRatioReporter reporter("_peer", "vs_direct", false, false);
  return kelto::bench::RunWithReporter(argc, argv, reporter);
}

// Fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
