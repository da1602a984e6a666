// Test support for the window layer: a window class whose procedure records
// every message and can be given handlers per message, and input sent the
// way the toolkit delivers it, under Qt's offscreen platform.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/src/internal.h"
#include "platform/ui/ui.h"

namespace kelto::ui::testing {

struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

// Messages of interest: everything except the chatter of creation and
// positions unless a test asks for it.
class Recorder {
 public:
  using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

  static Recorder& Get() {
    static Recorder recorder;
    return recorder;
  }

  static LRESULT CALLBACK_Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Recorder& r = Get();
    r.seen.push_back(Seen{hwnd, message, wparam, lparam});
    auto it = r.handlers.find({hwnd, message});
    if (it == r.handlers.end()) it = r.handlers.find({nullptr, message});
    if (it != r.handlers.end()) {
      Handler h = it->second;  // a handler may replace itself
      return h(hwnd, message, wparam, lparam);
    }
    return DefWindowProc(hwnd, message, wparam, lparam);
  }

  // The messages seen among `wanted`, in order.
  std::vector<UINT> Only(std::initializer_list<UINT> wanted, HWND hwnd = nullptr) const {
    std::vector<UINT> out;
    for (const Seen& s : seen) {
      if (hwnd != nullptr && s.hwnd != hwnd) continue;
      for (UINT w : wanted) {
        if (s.message == w) out.push_back(s.message);
      }
    }
    return out;
  }

  std::vector<Seen> seen;
  std::map<std::pair<HWND, UINT>, Handler> handlers;
};

inline const char* kClass = "Kelto Test Window";
inline const char* kDoubleClass = "Kelto Test Double";

class UiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
    WNDCLASS wc{};
    wc.lpfnWndProc = Recorder::CALLBACK_Proc;
    wc.cbWndExtra = sizeof(void*);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = kClass;
    RegisterClass(&wc);
    wc.style = CS_DBLCLKS;
    wc.lpszClassName = kDoubleClass;
    RegisterClass(&wc);
  }

  void SetUp() override {
    Recorder::Get().seen.clear();
    Recorder::Get().handlers.clear();
    SetDoubleClickTime(60000);  // two clicks of a test are always "quick"
  }

  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (IsWindow(*it)) DestroyWindow(*it);
    }
    Drain();
    Recorder::Get().handlers.clear();
    KillAllTimers();
  }

  HWND Make(DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE, HWND parent = nullptr,
            const char* cls = kClass, RECT r = {10, 10, 310, 210}, DWORD ex_style = 0) {
    HWND h = CreateWindowEx(ex_style, cls, "test", style, r.left, r.top, r.right - r.left,
                            r.bottom - r.top, parent, nullptr, nullptr, nullptr);
    EXPECT_NE(h, nullptr);
    made_.push_back(h);
    return h;
  }

  void On(HWND hwnd, UINT message, Recorder::Handler h) {
    Recorder::Get().handlers[{hwnd, message}] = std::move(h);
  }

  // Dispatches everything that waits, paints included.
  static void Drain() {
    MSG m;
    for (int i = 0; i < 10000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (m.message == WM_TIMER) continue;
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }

  static void KillAllTimers() {
    auto& timers = State().timers;
    timers.clear();
  }

  // Input as the toolkit gives it to the top-level widget of `top`; `p` is
  // in the top-level window's coordinates.
  static void MouseEvent(HWND top, QEvent::Type type, QPoint p, Qt::MouseButton button,
                         Qt::MouseButtons buttons, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* widget = WidgetOf(top);
    ASSERT_NE(widget, nullptr);
    QMouseEvent e(type, QPointF(p), QPointF(widget->mapToGlobal(p)), button, buttons, mods);
    QApplication::sendEvent(widget, &e);
  }
  static void Click(HWND top, QPoint p) {
    MouseEvent(top, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    MouseEvent(top, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
  }
  static void KeyEvent(HWND top, QEvent::Type type, int key, Qt::KeyboardModifiers mods,
                       const QString& text, bool repeat = false) {
    QWidget* widget = WidgetOf(top);
    ASSERT_NE(widget, nullptr);
    QKeyEvent e(type, key, mods, text, repeat);
    QApplication::sendEvent(widget, &e);
  }

  std::vector<HWND> made_;
};

}  // namespace kelto::ui::testing
