#include "platform/sys/last_error.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui::testing {
namespace {

class InputTest : public UiTest {};

// Typed keys arrive as key messages with virtual keys; TranslateMessage adds
// their characters in 1252.
TEST_F(InputTest, TypedTextArrivesAs1252Characters) {
  HWND w = Make();
  SetFocus(w);
  Drain();
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    WPARAM vk;
    std::vector<WPARAM> chars;
  } cases[] = {
      {"plain letter", Qt::Key_A, Qt::NoModifier, "a", 'A', {'a'}},
      {"shifted letter", Qt::Key_A, Qt::ShiftModifier, "A", 'A', {'A'}},
      {"accented letter",
       Qt::Key_Eacute,
       Qt::NoModifier,
       QString::fromUtf8("\xC3\xA9"),
       VK_PACKET,
       {0xE9}},
      {"euro sign",
       Qt::Key_unknown,
       Qt::NoModifier,
       QString::fromUtf8("\xE2\x82\xAC"),
       VK_PACKET,
       {0x80}},
      {"outside 1252",
       Qt::Key_unknown,
       Qt::NoModifier,
       QString::fromUtf8("\xC5\x82"),
       VK_PACKET,
       {'?'}},
      {"Enter", Qt::Key_Return, Qt::NoModifier, "\r", VK_RETURN, {'\r'}},
      {"Delete types nothing", Qt::Key_Delete, Qt::NoModifier, "\x7f", VK_DELETE, {}},
      {"arrow", Qt::Key_Left, Qt::NoModifier, "", VK_LEFT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::Get().seen.clear();
    KeyEvent(w, QEvent::KeyPress, c.key, c.mods, c.text);
    KeyEvent(w, QEvent::KeyRelease, c.key, c.mods, c.text);
    Drain();
    std::vector<WPARAM> chars;
    WPARAM down = 0;
    LPARAM down_data = 0;
    for (const Seen& s : Recorder::Get().seen) {
      if (s.message == WM_CHAR) chars.push_back(s.wparam);
      if (s.message == WM_KEYDOWN) {
        down = s.wparam;
        down_data = s.lparam;
      }
    }
    EXPECT_EQ(down, c.vk);
    EXPECT_EQ(chars, c.chars);
    EXPECT_EQ(down_data & 0xFFFF, 1);     // repeat count
    EXPECT_EQ(down_data & (1 << 31), 0);  // a press
    EXPECT_EQ(Recorder::Get().Only({WM_KEYDOWN, WM_CHAR, WM_KEYUP}).back(), WM_KEYUP);
  }
}

// The Document drains waiting key messages through TranslateMessage and
// reads GetKeyState for the message in hand, not for the keyboard now.
TEST_F(InputTest, KeyStateFollowsTheMessageBeingHandled) {
  HWND w = Make();
  SetFocus(w);
  Drain();
  KeyEvent(w, QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, "");
  KeyEvent(w, QEvent::KeyPress, Qt::Key_B, Qt::ShiftModifier, "B");
  KeyEvent(w, QEvent::KeyRelease, Qt::Key_B, Qt::ShiftModifier, "B");
  KeyEvent(w, QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, "");
  KeyEvent(w, QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, "c");
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);  // the keyboard has let go of Shift already
  MSG m;
  std::vector<std::pair<WPARAM, bool>> seen;  // key or character, Shift held
  std::string typed;
  while (PeekMessage(&m, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    if (m.message == WM_KEYDOWN) {
      seen.emplace_back(m.wParam, GetKeyState(VK_SHIFT) < 0);
      TranslateMessage(&m);
    }
    if (m.message == WM_CHAR) typed += static_cast<char>(m.wParam);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<WPARAM, bool>>{{VK_SHIFT, true}, {'B', true}, {'C', false}}));
  EXPECT_EQ(typed, "Bc");
}

TEST_F(InputTest, DoubleClicksOnlyForClassesThatAskForThem) {
  for (const char* cls : {kClass, kDoubleClass}) {
    SCOPED_TRACE(cls);
    HWND w = Make(WS_POPUP | WS_VISIBLE, nullptr, cls, {0, 0, 100, 100});
    Drain();
    Recorder::Get().seen.clear();
    Click(w, QPoint(10, 10));
    Click(w, QPoint(11, 10));
    Click(w, QPoint(11, 11));  // a third click starts over
    Drain();
    const std::vector<UINT> got =
        Recorder::Get().Only({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK}, w);
    if (cls == kDoubleClass) {
      EXPECT_EQ(got, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK,
                                        WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}));
    } else {
      EXPECT_EQ(got, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP,
                                        WM_LBUTTONDOWN, WM_LBUTTONUP}));
    }
    DestroyWindow(w);
  }
}

TEST_F(InputTest, MouseGoesToTheChildUnderItInClientCoordinatesWithKeyFlags) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 200, 200});
  HWND child = Make(WS_CHILD | WS_VISIBLE | WS_BORDER, top, kClass, {50, 50, 150, 150});
  HWND disabled = Make(WS_CHILD | WS_VISIBLE | WS_DISABLED, top, kClass, {0, 0, 20, 20});
  Drain();
  Recorder::Get().seen.clear();
  MouseEvent(top, QEvent::MouseButtonPress, QPoint(61, 71), Qt::LeftButton, Qt::LeftButton,
             Qt::ControlModifier);
  MouseEvent(top, QEvent::MouseButtonPress, QPoint(5, 5), Qt::RightButton, Qt::RightButton);
  Drain();
  std::vector<Seen> downs;
  for (const Seen& s : Recorder::Get().seen) {
    if (s.message == WM_LBUTTONDOWN || s.message == WM_RBUTTONDOWN) downs.push_back(s);
  }
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].hwnd, child);
  EXPECT_EQ(downs[0].lparam, MAKELPARAM(10, 20));  // inside the child's 1-pixel border
  EXPECT_EQ(downs[0].wparam, MK_LBUTTON | MK_CONTROL);
  EXPECT_EQ(downs[1].hwnd, top);  // a disabled child passes the click to its parent
  (void)disabled;
  // The hit test and the cursor were asked of the child first.
  EXPECT_EQ(Recorder::Get().Only({WM_NCHITTEST, WM_SETCURSOR}, child),
            (std::vector<UINT>{WM_NCHITTEST, WM_SETCURSOR}));
}

// A child that goes away while it is asked where the mouse is (its hit test
// or its cursor): the press is not routed through its record, and the
// child's parent keeps working.
TEST_F(InputTest, AChildDestroyedByItsOwnHitTestOrCursorTakesNoInput) {
  for (UINT message : {WM_NCHITTEST, WM_SETCURSOR}) {
    SCOPED_TRACE(message == WM_NCHITTEST ? "WM_NCHITTEST" : "WM_SETCURSOR");
    HWND top = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 200, 200});
    HWND child = Make(WS_CHILD | WS_VISIBLE, top, kClass, {50, 50, 150, 150});
    Drain();
    On(child, message, [](HWND h, UINT, WPARAM, LPARAM) {
      DestroyWindow(h);
      return static_cast<LRESULT>(HTTRANSPARENT);  // sends the hit test on to the parent
    });
    Recorder::Get().seen.clear();
    MouseEvent(top, QEvent::MouseButtonPress, QPoint(60, 70), Qt::LeftButton, Qt::LeftButton);
    MouseEvent(top, QEvent::MouseButtonRelease, QPoint(60, 70), Qt::LeftButton, Qt::NoButton);
    Drain();
    EXPECT_FALSE(IsWindow(child));
    EXPECT_TRUE(Recorder::Get().Only({WM_LBUTTONDOWN}, child).empty());
    Click(top, QPoint(60, 70));  // the parent, with the child gone, takes a click
    Drain();
    EXPECT_FALSE(Recorder::Get().Only({WM_LBUTTONDOWN}, top).empty());
    DestroyWindow(top);
  }
}

// A drag loop as the Document's: the press takes the focus and the capture
// and runs its own loop until the button is released, Escape is pressed or
// the mode is cancelled (WM_CANCELMODE releases the capture).
TEST_F(InputTest, DragLoopEndsOnReleaseEscapeOrCancelMode) {
  HWND other = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {300, 0, 400, 100});
  HWND top = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 200, 200});
  HWND doc = Make(WS_CHILD | WS_VISIBLE, top, kClass, {0, 0, 200, 200});
  Drain();
  std::string ended;
  std::vector<int> moves;
  bool cancel_in_loop = false;
  On(doc, WM_LBUTTONDOWN, [&](HWND h, UINT, WPARAM, LPARAM) {
    SetFocus(h);
    SetCapture(h);
    // Another window's handler disables the dragging window while it drags.
    if (cancel_in_loop) PostMessage(other, WM_USER + 1, 0, 0);
    MSG m;
    for (;;) {
      if (GetCapture() != h) {
        ended = "capture lost";
        break;
      }
      if (!GetMessage(&m, nullptr, 0, 0)) break;
      if (m.message == WM_MOUSEMOVE && m.hwnd == h) {
        moves.push_back(GET_X_LPARAM(m.lParam));
        continue;
      }
      if (m.message == WM_LBUTTONUP) {
        ended = "button up";
        break;
      }
      if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
        ended = "escape";
        break;
      }
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    if (GetCapture() == h) ReleaseCapture();
    return LRESULT{0};
  });
  On(other, WM_USER + 1, [&](HWND, UINT, WPARAM, LPARAM) {
    EnableWindow(doc, FALSE);
    return LRESULT{0};
  });

  struct Case {
    const char* name;
    std::function<void()> end;
    const char* ended;
  } cases[] = {
      {"button up",
       [&] {
         MouseEvent(top, QEvent::MouseButtonRelease, QPoint(250, 40), Qt::LeftButton, Qt::NoButton);
       },
       "button up"},
      {"escape", [&] { KeyEvent(top, QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b"); },
       "escape"},
      {"cancel mode", [&] { cancel_in_loop = true; }, "capture lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnableWindow(doc, TRUE);
    ended.clear();
    moves.clear();
    Recorder::Get().seen.clear();
    MouseEvent(top, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    // Queued before the press is handled, yet outside the window: the capture
    // taken on the press still gets it.
    MouseEvent(top, QEvent::MouseMove, QPoint(250, 40), Qt::NoButton, Qt::LeftButton);
    c.end();
    Drain();
    EXPECT_EQ(ended, c.ended);
    if (!cancel_in_loop) {
      EXPECT_EQ(moves, std::vector<int>{250});
    }
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(Recorder::Get().Only({WM_CAPTURECHANGED}, doc).size(), 1u);
    if (std::string(c.name) == "cancel mode") {
      EXPECT_EQ(
          Recorder::Get().Only({WM_CANCELMODE, WM_CAPTURECHANGED, WM_KILLFOCUS, WM_ENABLE}, doc),
          (std::vector<UINT>{WM_CANCELMODE, WM_CAPTURECHANGED, WM_KILLFOCUS, WM_ENABLE}));
      EXPECT_EQ(GetFocus(), nullptr);  // a disabled window gives up the focus
    } else {
      EXPECT_EQ(GetFocus(), doc);
    }
    Drain();
  }
}

TEST_F(InputTest, FocusAndActivationMessages) {
  HWND a = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 100, 100});
  HWND a_child = Make(WS_CHILD | WS_VISIBLE, a, kClass, {0, 0, 50, 50});
  HWND b = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {200, 0, 300, 100});
  Drain();
  EXPECT_EQ(GetActiveWindow(), b);  // the last one shown
  EXPECT_EQ(GetFocus(), b);         // the default procedure focuses an activated window
  Recorder::Get().seen.clear();
  EXPECT_EQ(SetFocus(a_child), b);
  EXPECT_EQ(GetActiveWindow(), a);
  std::vector<std::pair<HWND, UINT>> order;
  for (const Seen& s : Recorder::Get().seen) {
    if (s.message == WM_ACTIVATE || s.message == WM_SETFOCUS || s.message == WM_KILLFOCUS) {
      order.emplace_back(s.hwnd, s.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{{b, WM_ACTIVATE},
                                                       {b, WM_KILLFOCUS},
                                                       {a, WM_ACTIVATE},
                                                       {a, WM_SETFOCUS},
                                                       {a, WM_KILLFOCUS},
                                                       {a_child, WM_SETFOCUS}}));
  DestroyWindow(a_child);
  EXPECT_EQ(GetFocus(), a);  // a destroyed child's focus goes to its parent
  EXPECT_EQ(SetFocus(reinterpret_cast<HWND>(0x77770)), nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(InputTest, CaretShowAndHideNest) {
  HWND w = Make();
  Drain();
  EXPECT_FALSE(ShowCaret(w));  // no caret yet
  ASSERT_TRUE(CreateCaret(w, nullptr, 2, 16));
  EXPECT_FALSE(CaretDrawnNow());  // a new caret is hidden
  EXPECT_TRUE(ShowCaret(w));
  EXPECT_TRUE(CaretDrawnNow());
  HideCaret(w);
  HideCaret(w);
  ShowCaret(w);
  EXPECT_FALSE(CaretDrawnNow());  // one hide still open
  ShowCaret(w);
  EXPECT_TRUE(CaretDrawnNow());
  ShowCaret(w);  // more shows than hides are ignored ...
  HideCaret(w);
  EXPECT_FALSE(CaretDrawnNow());  // ... so one hide hides it again
  ShowCaret(w);
  // Painting hides it for the time of the paint.
  PAINTSTRUCT ps;
  BeginPaint(w, &ps);
  EXPECT_FALSE(CaretDrawnNow());
  EndPaint(w, &ps);
  EXPECT_TRUE(CaretDrawnNow());
  EXPECT_TRUE(SetCaretPos(5, 6));
  POINT p;
  EXPECT_TRUE(GetCaretPos(&p));
  EXPECT_EQ(p.x, 5);
  // The caret belongs to its window: another window cannot show or hide it.
  HWND other = Make();
  EXPECT_FALSE(HideCaret(other));
  // It is drawn over the window on screen, inverted, never into the image.
  const QImage shown = WidgetOf(w)->grab().toImage();
  PixelView view;
  GetWindowPixels(w, &view);
  EXPECT_EQ(view.pixels[8 * view.stride + 5], 0xFFFFFFFFu);
  EXPECT_EQ(shown.pixel(5, 8) & 0xFFFFFF, 0x000000u);
  DestroyWindow(w);
  EXPECT_FALSE(CaretDrawnNow());
  EXPECT_FALSE(GetCaretPos(&p));  // went with its window
}

// Modal loops disable their owner, nest, give activation back on the way
// out and pass WM_QUIT on to the loop outside.
TEST_F(InputTest, ModalLoopInsideModalLoop) {
  HWND main = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND d1 =
      CreateWindowEx(0, kClass, "d1", WS_POPUP, 0, 0, 50, 50, main, nullptr, nullptr, nullptr);
  HWND d2 = CreateWindowEx(0, kClass, "d2", WS_POPUP, 0, 0, 50, 50, d1, nullptr, nullptr, nullptr);
  made_.push_back(d1);
  made_.push_back(d2);
  Drain();
  std::vector<std::string> log;
  INT_PTR inner = 0;
  On(d1, WM_USER + 1, [&](HWND, UINT, WPARAM, LPARAM) {
    log.push_back(std::string("d1 active=") + (GetActiveWindow() == d1 ? "yes" : "no") +
                  " main enabled=" + (IsWindowEnabled(main) ? "yes" : "no"));
    PostMessage(d2, WM_USER + 2, 0, 0);
    inner = RunModalLoop(d2);
    log.push_back(std::string("back in d1 active=") + (GetActiveWindow() == d1 ? "yes" : "no") +
                  " d1 enabled=" + (IsWindowEnabled(d1) ? "yes" : "no"));
    EndModalLoop(d1, 5);
    return LRESULT{0};
  });
  On(d2, WM_USER + 2, [&](HWND, UINT, WPARAM, LPARAM) {
    log.push_back(std::string("d2 active=") + (GetActiveWindow() == d2 ? "yes" : "no") +
                  " d1 enabled=" + (IsWindowEnabled(d1) ? "yes" : "no") +
                  " main enabled=" + (IsWindowEnabled(main) ? "yes" : "no"));
    EndModalLoop(d2, 7);
    return LRESULT{0};
  });
  PostMessage(d1, WM_USER + 1, 0, 0);
  EXPECT_EQ(RunModalLoop(d1), 5);
  EXPECT_EQ(inner, 7);
  EXPECT_EQ(log, (std::vector<std::string>{"d1 active=yes main enabled=no",
                                           "d2 active=yes d1 enabled=no main enabled=no",
                                           "back in d1 active=yes d1 enabled=yes"}));
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_EQ(GetActiveWindow(), main);
  EXPECT_FALSE(IsWindowVisible(d1));
  // The owner's modes were cancelled when the loop began.
  EXPECT_FALSE(Recorder::Get().Only({WM_CANCELMODE}, main).empty());

  // WM_QUIT inside a modal loop ends it and reaches the outer loop.
  PostQuitMessage(4);
  EXPECT_EQ(RunModalLoop(d1), 0);
  EXPECT_TRUE(IsWindowEnabled(main));
  MSG m;
  EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.wParam, 4u);
}

TEST_F(InputTest, ClickingAWindowOfADisabledOwnerDoesNothing) {
  HWND main = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 100, 100});
  Drain();
  EnableWindow(main, FALSE);
  Recorder::Get().seen.clear();
  Click(main, QPoint(10, 10));
  Drain();
  MouseEvent(main, QEvent::MouseMove, QPoint(20, 20), Qt::NoButton, Qt::NoButton);
  Drain();
  EXPECT_TRUE(
      Recorder::Get().Only({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE, WM_NCHITTEST}).empty());
  EnableWindow(main, TRUE);
}

}  // namespace
}  // namespace kelto::ui::testing
