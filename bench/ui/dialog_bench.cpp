// A dialog of 40 controls (8 each of labels, edits, push buttons, check
// boxes and list boxes, laid out in a grid) made from its in-memory template
// and destroyed, against Qt making and deleting a hidden QDialog of the same
// 40 widgets with the same texts, geometry and font. Neither side shows its
// window; both make every child, give it its text and font, and free it all.
// The two sides alternate in one run; the counter "vs_qt" is Qt's time over
// ours (above 1: the layer is faster).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/ui/controls.h"
#include "platform/ui/peer/qt_dialog_peer.h"
#include "platform/ui/peer/qt_event_peer.h"

namespace kelto::ui {
namespace {

constexpr int kControls = 40;

// The template, written field by field: the header with its font, then
// each item on a 4-byte boundary.
class Writer {
 public:
  void Word(WORD v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Dword(DWORD v) {
    Word(static_cast<WORD>(v));
    Word(static_cast<WORD>(v >> 16));
  }
  void String(const std::string& s) {
    for (unsigned char c : s) Word(c);
    Word(0);
  }
  void Align() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  std::vector<uint8_t> bytes;
};

const std::vector<uint8_t>& Template() {
  static const std::vector<uint8_t> t = [] {
    Writer w;
    w.Dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT);
    w.Dword(0);
    w.Word(kControls);
    for (WORD v : {0, 0, 280, 40 + 16 * 10}) w.Word(v);
    w.Word(0);
    w.Word(0);
    w.String("Forty controls");
    w.Word(8);
    w.String("Arial");
    const WORD classes[5] = {kClassStatic, kClassEdit, kClassButton, kClassButton, kClassListBox};
    const DWORD styles[5] = {SS_LEFT, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
                             BS_PUSHBUTTON | WS_TABSTOP, BS_AUTOCHECKBOX | WS_TABSTOP,
                             WS_BORDER | LBS_NOTIFY};
    for (int i = 0; i < kControls; ++i) {
      w.Align();
      w.Dword(WS_CHILD | WS_VISIBLE | styles[i % 5]);
      w.Dword(0);
      w.Word(static_cast<WORD>(5 + 66 * (i % 4)));
      w.Word(static_cast<WORD>(5 + 16 * (i / 4)));
      w.Word(61);
      w.Word(13);
      w.Word(static_cast<WORD>(100 + i));
      w.Word(0xFFFF);
      w.Word(classes[i % 5]);
      w.String(i % 5 == 4 ? "" : "Control " + std::to_string(i));
      w.Word(0);
    }
    return w.bytes;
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
    HWND d = CreateDialogIndirectParam(nullptr, reinterpret_cast<const DLGTEMPLATE*>(Template().data()), nullptr, Proc, 0);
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
