// Messages posted and dispatched per second: a batch of messages posted to
// a window of the window layer and then taken and dispatched by a PeekMessage
// loop, against the same number of Qt events posted to an object and
// delivered by QCoreApplication::processEvents. Both sides run on the main
// thread with the same application object, one batch per iteration, and
// alternate per batch size. The counter "vs_qt" is Qt's time over ours
// (above 1: the window layer is faster).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/peer_ratio.h"
#include "platform/ui/peer/qt_event_peer.h"
#include "platform/ui/ui.h"

namespace kelto::ui {
namespace {

int64_t g_delivered = 0;

LRESULT CountingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_USER + 1) {
    g_delivered += static_cast<int64_t>(wparam);
    return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

HWND Window() {
  static HWND hwnd = [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = "Kelto Bench";
    RegisterClass(&wc);
    return CreateWindowEx(0, "Kelto Bench", "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                          nullptr, nullptr);
  }();
  return hwnd;
}

void BM_QtEvent_peer(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  g_delivered = 0;
  for (auto _ : state) g_delivered += peer::PostAndDeliverQtEvents(batch);
  if (g_delivered != state.iterations() * batch) state.SkipWithError("events lost");
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_Queue(benchmark::State& state) {
  const HWND hwnd = Window();
  const int batch = static_cast<int>(state.range(0));
  g_delivered = 0;
  MSG msg;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) PostMessage(hwnd, WM_USER + 1, 1, i);
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
  if (g_delivered != state.iterations() * batch) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * batch);
}

void Register() {
  for (int batch : {1, 100, 1000}) {
    benchmark::RegisterBenchmark("BM_QtEvent_peer", BM_QtEvent_peer)->Arg(batch);
    benchmark::RegisterBenchmark("BM_Queue", BM_Queue)->Arg(batch);
  }
}

}  // namespace
}  // namespace kelto::ui

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  kelto::ui::peer::StartApplication();
  kelto::ui::Register();
  kelto::bench::PeerRatioReporter reporter("_peer", "vs_qt", true, true);
  return kelto::bench::RunWithReporter(argc, argv, reporter);
}
