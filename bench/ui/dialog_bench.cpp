// A dialog of 40 controls (8 each of labels, edits, push buttons, check
// boxes and list boxes, laid out in a grid) made from its in-memory template
// and destroyed, against Qt making and deleting a hidden QDialog of the same
// 40 widgets with the same texts, geometry and font. Neither side shows its
// window; both make every child, give it its text and font, and free it all.
// The two sides alternate in one run; the counter "vs_qt" is Qt's time over
// ours (above 1: the layer is faster).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/peer_ratio.h"
#include "platform/ui/controls.h"
#include "platform/ui/peer/qt_dialog_peer.h"
#include "platform/ui/peer/qt_event_peer.h"
#include "platform/ui/tests/template_builder.h"

namespace kelto::ui {
namespace {

constexpr int kControls = 40;

const testing::TemplateBuilder& Template() {
  static const testing::TemplateBuilder t = [] {
    testing::TemplateBuilder b(WS_POPUP | WS_CAPTION | WS_SYSMENU, {0, 0, 280, 40 + 16 * 10},
                               "Forty controls", 8, "Arial");
    const WORD classes[5] = {kClassStatic, kClassEdit, kClassButton, kClassButton, kClassListBox};
    const DWORD styles[5] = {SS_LEFT, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
                             BS_PUSHBUTTON | WS_TABSTOP, BS_AUTOCHECKBOX | WS_TABSTOP,
                             WS_BORDER | LBS_NOTIFY};
    for (int i = 0; i < kControls; ++i) {
      const LONG x = 5 + 66 * (i % 4), y = 5 + 16 * (i / 4);
      b.Item(styles[i % 5], {x, y, x + 61, y + 13}, static_cast<WORD>(100 + i), classes[i % 5],
             i % 5 == 4 ? "" : "Control " + std::to_string(i));
    }
    return b;
  }();
  return t;
}

INT_PTR Proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

void BM_QtDialog_peer(benchmark::State& state) {
  int made = 0;
  for (auto _ : state) made = peer::MakeAndDeleteQtDialog(kControls);
  if (made != kControls) state.SkipWithError("controls missing");
  state.SetItemsProcessed(state.iterations() * kControls);
}

void BM_DialogFromTemplate(benchmark::State& state) {
  int made = 0;
  for (auto _ : state) {
    HWND d = CreateDialogIndirectParam(nullptr, Template().get(), nullptr, Proc, 0);
    made = 0;
    for (HWND c = GetWindow(d, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) ++made;
    DestroyWindow(d);
  }
  if (made != kControls) state.SkipWithError("controls missing");
  state.SetItemsProcessed(state.iterations() * kControls);
}

void Register() {
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_QtDialog_peer", BM_QtDialog_peer);
    benchmark::RegisterBenchmark("BM_DialogFromTemplate", BM_DialogFromTemplate);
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
