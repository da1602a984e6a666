// A page of 3,000 characters (40 lines of 75) drawn on a 32-bit page in
// memory: by ExtTextOut with explicit widths from GetCharWidth, one call a
// line, against QPainter::drawText of the same lines, one call a line, with
// the same face (Liberation Sans, 16 pixels), the same page size, neither
// side antialiasing. Each iteration clears the page and draws it whole; the
// two sides alternate in one run. The counter "vs_qt" is Qt's time over ours
// (above 1: the layer is faster).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/sys/text1252.h"
#include "platform/ui/gdi.h"
#include "platform/ui/peer/qt_event_peer.h"
#include "platform/ui/peer/qt_text_peer.h"

namespace kelto::ui {
namespace {

constexpr int kLines = 40, kColumns = 75, kWidth = 720, kHeight = 40 * 20 + 20, kLineHeight = 20;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    const std::string prose =
        "The record of the infobase is stored as compressed text; each record carries its "
        "level, its groups and its fields. A query finds the records whose words match \x96 "
        "caf\xE9, na\xEFve, \x80 12,50, \x93quoted\x94 \x96 and the reader shows them in order. ";
    std::vector<std::string> out;
    size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
      std::string l;
      while (l.size() < kColumns) {
        l += prose[at % prose.size()];
        ++at;
      }
      out.push_back(l);
    }
    return out;
  }();
  return lines;
}

void BM_DrawText_peer(benchmark::State& state) {
  std::vector<std::string> utf8;
  for (const std::string& l : Lines()) utf8.push_back(sys::Utf8From1252(l));
  peer::QtTextPage page(kWidth, kHeight, 16, kLineHeight, utf8);
  for (auto _ : state) page.Draw();
  if (page.Inked() == 0) state.SkipWithError("nothing drawn");
  state.SetItemsProcessed(state.iterations() * kLines * kColumns);
}

void BM_ExtTextOutWidths(benchmark::State& state) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP page = CreateBitmap(kWidth, kHeight, 1, 32, nullptr);
  HGDIOBJ old_bitmap = SelectObject(dc, page);
  HFONT font = CreateFont(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
  HGDIOBJ old_font = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextAlign(dc, TA_BASELINE);
  int table[256];
  GetCharWidth(dc, 0, 255, table);
  std::vector<std::vector<int>> widths;
  for (const std::string& l : Lines()) {
    std::vector<int> w;
    for (unsigned char c : l) w.push_back(table[c]);
    widths.push_back(w);
  }
  const RECT all{0, 0, kWidth, kHeight};
  for (auto _ : state) {
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    int y = kLineHeight;
    for (int i = 0; i < kLines; ++i) {
      ExtTextOut(dc, 8, y, 0, nullptr, Lines()[i].data(), kColumns, widths[i].data());
      y += kLineHeight;
    }
  }
  if (GetPixel(dc, 0, 0) != RGB(255, 255, 255)) state.SkipWithError("page not cleared");
  state.SetItemsProcessed(state.iterations() * kLines * kColumns);
  SelectObject(dc, old_font);
  SelectObject(dc, old_bitmap);
  DeleteObject(font);
  DeleteObject(page);
  DeleteDC(dc);
}

void Register() {
  // Alternating sides, three rounds; each run is compared with the peer run
  // just before it.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_DrawText_peer", BM_DrawText_peer);
    benchmark::RegisterBenchmark("BM_ExtTextOutWidths", BM_ExtTextOutWidths);
  }
}

}  // namespace
}  // namespace kelto::ui

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  kelto::ui::peer::StartApplication();
  kelto::ui::Register();
  kelto::bench::PeerRatioReporter reporter("_peer", "vs_qt", false, true);
  return kelto::bench::RunWithReporter(argc, argv, reporter);
}

// Fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
