// The Document over a page of 1,000 records held in memory (two paragraphs
// each, verse-like prose with a hit now and then, every tenth record with a
// small table), drawn into a 32-bit page in memory of 800 by 600 pixels:
//   BM_LayoutPage    every record laid out again (lines per second)
//   BM_PaintPage     the whole page painted screen by screen (lines per second)
//   BM_ScrollScreen  the view scrolled down by one screen and painted, from
//                    the top to the end and again (frames per second)
// No peer: the only other text layout at hand is the toolkit's, which the
// tree keeps behind the window layer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controls/document/document.h"
#include "controls/document/format_cascade.h"
#include "controls/document/layout.h"
#include "controls/document/paint.h"
#include "lib/text/text_codes.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ui;
using namespace kelto::text;

constexpr int kRecords = 1000, kWidth = 800, kHeight = 600;

const char* kWords[] = {"and", "the", "of", "unto", "faith", "LORD", "said", "that", "his", "they", "in",
                        "him", "is", "be", "shall", "for", "with", "all", "which", "not", "them", "land",
                        "upon", "thou", "house", "came", "people", "day", "king", "against", "servant"};

struct Page {
  HWND hwnd = nullptr;
  DocumentInstance* doc = nullptr;
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old_bitmap = nullptr;
  HDC window_dc = nullptr;
  int32_t window_uses = 0;
  uint64_t lines = 0;
};

Page& ThePage() {
  static Page page;
  return page;
}

void Build(DocumentInstance& doc) {
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  static TableFormatRecord table = Doc_NewTableFormat();
  for (int i = 0; i < kRecords; ++i) {
    auto record = Doc_StartRecord();
    RecordBuilder b;
    b.doc = &doc;
    b.record = record.get();
    std::vector<std::string> texts;
    auto el = [&](int32_t code, intptr_t ptr = 0, intptr_t len = 0) { Doc_ElementCallback(&b, code, ptr, len); };
    auto text = [&](const std::string& s) {
      texts.push_back(s);
      el(kFifText, reinterpret_cast<intptr_t>(texts.back().data()), static_cast<intptr_t>(texts.back().size()));
    };
    texts.reserve(64);
    for (int p = 0; p < 2; ++p) {
      std::string words;
      const int n = 25 + static_cast<int>(next() % 30);
      for (int w = 0; w < n; ++w) {
        if (next() % 17 == 0) {
          text(words);
          words.clear();
          el(kFifHit, 1);
          text(kWords[next() % 31]);
          el(kFifHit, 0);
          words = " ";
          continue;
        }
        words += kWords[next() % 31];
        words += w + 1 < n ? " " : ".";
      }
      text(words);
      el(kFifParaEnd);
    }
    if (i % 10 == 0) {
      el(kFifTableBegin);
      el(kFifTableFormat, reinterpret_cast<intptr_t>(&table));
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          text(std::string(kWords[next() % 31]) + " " + kWords[next() % 31]);
          if (c < 2) el(kFifCellEnd);
        }
        el(r < 2 ? kFifRowEnd : kFifTableEnd);
      }
    }
    Doc_FinishRecord(b);
    Doc_ResolveRecordFormats(doc, *record);
    record->page_index = static_cast<uint32_t>(i);
    doc.records.push_back(std::move(record));
  }
}

uint64_t CountLines(const DocumentInstance& doc) {
  uint64_t n = 0;
  for (const auto& r : doc.records) n += r->lines.size();
  return n;
}

Page& Open() {
  Page& p = ThePage();
  if (p.doc) return p;
  HWND starter = CreateWindowEx(0, "STATIC", "", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
  DestroyWindow(starter);
  Document_RegisterClass(nullptr);
  p.hwnd = CreateWindowEx(0, kDocumentClass, "bench", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr,
                          nullptr);
  p.doc = Doc_Instance(p.hwnd);
  DocumentInstance& doc = *p.doc;
  // The page in memory stands in for the window DC.
  p.dc = CreateCompatibleDC(nullptr);
  p.bitmap = CreateBitmap(kWidth, kHeight, 1, 32, nullptr);
  p.old_bitmap = SelectObject(p.dc, p.bitmap);
  Doc_FreeRecords(doc);
  doc.dc = p.dc;
  doc.dc_uses = 1;
  Doc_InitFontCache(doc);
  doc.view = {0, 0, kWidth, kHeight};
  Build(doc);
  Doc_RelayoutView(doc);
  Doc_UpdateVisible(doc);
  p.lines = CountLines(doc);
  return p;
}

void BM_LayoutPage(benchmark::State& state) {
  Page& p = Open();
  for (auto _ : state) Doc_RelayoutView(*p.doc);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * p.lines),
                                                 benchmark::Counter::kIsRate);
  state.counters["lines"] = static_cast<double>(p.lines);
}

void BM_PaintPage(benchmark::State& state) {
  Page& p = Open();
  DocumentInstance& doc = *p.doc;
  const int32_t total = Doc_LoadedHeight(doc);
  for (auto _ : state) {
    for (int32_t top = 0; top < total; top += kHeight) {
      doc.view = {0, top, kWidth, top + kHeight};
      Doc_Paint(doc, doc.view);
    }
  }
  doc.view = {0, 0, kWidth, kHeight};
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * p.lines),
                                                 benchmark::Counter::kIsRate);
}

void BM_ScrollScreen(benchmark::State& state) {
  Page& p = Open();
  DocumentInstance& doc = *p.doc;
  const int32_t total = Doc_LoadedHeight(doc);
  doc.view = {0, 0, kWidth, kHeight};
  for (auto _ : state) {
    if (Doc_ScrollView(doc, 0, kHeight, true) == 0 || doc.view.bottom >= total) {
      state.PauseTiming();
      doc.view = {0, 0, kWidth, kHeight};
      state.ResumeTiming();
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LayoutPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollScreen)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::ctl

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
