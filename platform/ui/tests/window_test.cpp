/*
 * Drives the window layer through its public calls and through synthetic Qt mouse events, and
 * checks the answers, error codes, pixels and order of messages. Windows of the fixture's class
 * log their messages in the one shared Recorder before a handler or the default procedure runs;
 * tests that judge messages clear that log just before the step under test and then filter it by
 * window and message. Windows made without Make are either destroyed in the test or added to
 * made_, so that TearDown destroys what is left. The painting and scroll bar clicking tests call
 * Drain first, so that work waiting since creation is done before they begin.
 */
#include <QImage>

#include "platform/sys/last_error.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui::testing {
namespace {

class WindowTest : public UiTest {};

LRESULT UpperCaseChars(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// A global because a window procedure has no argument through which the test could hand it over.
// It has to stay set after the test body ends: TearDown destroys the window while it is still
// subclassed, and those last messages pass through here too.
WNDPROC g_old_proc = nullptr;
LRESULT UpperCaseChars(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Lower and upper case ASCII letters lie 32 apart: 'k' is 107 and goes on as 75, 'K'. Other
  // characters, accented ones included, pass unchanged.
  if (message == WM_CHAR && wparam >= 'a' && wparam <= 'z') wparam -= 32;
  if (message == WM_USER + 50) return 50;  // answered here, never reaches the class procedure
  return CallWindowProc(g_old_proc, hwnd, message, wparam, lparam);
}

TEST_F(WindowTest, ClassesAreFoundWithoutCaseAndGlobalClassesFromAnyInstance) {
  WNDCLASS wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "Kelto Local";
  // An invented handle value; the test needs only two instances that differ, this one and 0x2000
  // below.
  wc.hInstance = reinterpret_cast<HINSTANCE>(0x1000);
  ASSERT_NE(RegisterClass(&wc), 0);
  EXPECT_EQ(RegisterClass(&wc), 0);
  EXPECT_EQ(sys::GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  // The structure is reused, so the instance is still 0x1000. The lookup from 0x2000 further down
  // can therefore succeed only through CS_GLOBALCLASS.
  wc.lpszClassName = "Kelto Global";
  wc.style = CS_GLOBALCLASS;
  ASSERT_NE(RegisterClass(&wc), 0);

  WNDCLASS info{};
  EXPECT_TRUE(GetClassInfo(reinterpret_cast<HINSTANCE>(0x1000), "KELTO LOCAL", &info));
  EXPECT_FALSE(GetClassInfo(reinterpret_cast<HINSTANCE>(0x2000), "Kelto Local", &info));
  EXPECT_TRUE(GetClassInfo(reinterpret_cast<HINSTANCE>(0x2000), "kelto global", &info));
  EXPECT_EQ(
      CreateWindowEx(0, "No Such Class", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  HWND w =
      CreateWindowEx(0, "kelto GLOBAL", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  char name[32];
  // The class answers with its registered spelling, not the one given to CreateWindowEx; 12 counts
  // the characters of "Kelto Global" without the NUL.
  EXPECT_EQ(GetClassName(w, name, sizeof name), 12);
  EXPECT_STREQ(name, "Kelto Global");
  // A class cannot go while a window of it lives, so the same call is refused here and succeeds
  // after DestroyWindow.
  EXPECT_FALSE(UnregisterClass("Kelto Global", nullptr));
  EXPECT_EQ(sys::GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  DestroyWindow(w);
  EXPECT_TRUE(UnregisterClass("Kelto Global", nullptr));
  // Registrations outlast the test body. Without these removals a second run in the same process
  // would fail at the first RegisterClass.
  EXPECT_TRUE(UnregisterClass("Kelto Local", reinterpret_cast<HINSTANCE>(0x1000)));
  EXPECT_FALSE(UnregisterClass("Kelto Local", reinterpret_cast<HINSTANCE>(0x1000)));
  EXPECT_EQ(sys::GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(WindowTest, ExtraBytesUserDataAndProperties) {
  HWND w = Make(WS_OVERLAPPED);
  // Only its address matters: a recognisable pointer to store and read back.
  int record = 0;
  // Offset 0 holds a whole pointer.
  EXPECT_EQ(SetWindowLongPtr(w, 0, reinterpret_cast<LONG_PTR>(&record)), 0);
  EXPECT_EQ(GetWindowLongPtr(w, 0), reinterpret_cast<LONG_PTR>(&record));
  // The class reserves sizeof(void*) extra bytes. With 8-byte pointers a read at offset 1 would
  // need bytes 1 to 8, and the last one there is byte 7.
  EXPECT_EQ(GetWindowLongPtr(w, 1), 0);  // would read past the extra bytes
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_INDEX);
  // The setter answers the previous value, which is 0 in a new window.
  EXPECT_EQ(SetWindowLongPtr(w, GWLP_USERDATA, 77), 0);
  EXPECT_EQ(GetWindowLongPtr(w, GWLP_USERDATA), 77);
  EXPECT_TRUE(SetProp(w, "Kelto Prop", &record));
  EXPECT_EQ(GetProp(w, "KELTO PROP"), &record);
  EXPECT_EQ(RemoveProp(w, "kelto prop"), &record);
  EXPECT_EQ(GetProp(w, "Kelto Prop"), nullptr);
  EXPECT_TRUE(SetWindowText(w, "Caf\xE9"));
  char text[8];
  EXPECT_EQ(GetWindowText(w, text, 4), 3);  // cut to the buffer, NUL kept
  EXPECT_STREQ(text, "Caf");
  // The cut happened only in the caller's copy; the window still holds all four characters, with
  // \xE9 counted as one.
  EXPECT_EQ(GetWindowTextLength(w), 4);
}

TEST_F(WindowTest, SubclassingReplacesTheProcedureAndChainsToTheOldOne) {
  HWND w = Make(WS_OVERLAPPED);
  g_old_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(UpperCaseChars)));
  // The swap answers the procedure it replaced, which is what the new one must chain to.
  EXPECT_EQ(g_old_proc, Recorder::CALLBACK_Proc);
  Recorder::Get().seen.clear();
  EXPECT_EQ(SendMessage(w, WM_USER + 50, 0, 0), 50);
  SendMessage(w, WM_CHAR, 'k', 0);
  // Two messages were sent and one was logged: WM_USER + 50 ended in UpperCaseChars, while WM_CHAR
  // went on to the recorder in its changed form.
  ASSERT_EQ(Recorder::Get().seen.size(), 1u);
  EXPECT_EQ(Recorder::Get().seen[0].message, WM_CHAR);
  EXPECT_EQ(Recorder::Get().seen[0].wparam, static_cast<WPARAM>('K'));
  // The default procedure answers the text messages from its own store.
  SendMessage(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("abc"));
  EXPECT_EQ(SendMessage(w, WM_GETTEXTLENGTH, 0, 0), 3);
  // A null procedure is refused. As 0 is the answer to a failed call, the error code is checked as
  // well.
  EXPECT_EQ(SetWindowLongPtr(w, GWLP_WNDPROC, 0), 0);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, CreationFailsWhenCreateAnswersMinusOne) {
  // The handle is not known before CreateWindowEx returns, so the handler is stored under a null
  // window, the key the recorder tries when it finds none for the window itself.
  On(nullptr, WM_CREATE, [](HWND, UINT, WPARAM, LPARAM) { return LRESULT{-1}; });
  HWND w = CreateWindowEx(0, kClass, "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                          nullptr);
  EXPECT_EQ(w, nullptr);
  // A window refused at WM_CREATE still gets both destruction messages, so a procedure that
  // allocated something at WM_NCCREATE has its usual place to free it.
  EXPECT_EQ(Recorder::Get().Only({WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}),
            (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(
      CreateWindowEx(0, kClass, "", WS_CHILD, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
      nullptr);
  // The handler above still answers -1 and would give a null handle too. The error code is what
  // shows that the missing parent was the reason.
  EXPECT_EQ(sys::GetLastError(), ERROR_TLW_WITH_WSCHILD);
}

TEST_F(WindowTest, CreateAndDestroyOrder) {
  HWND parent = Make(WS_OVERLAPPED);
  HWND child = Make(WS_CHILD | WS_VISIBLE, parent, kClass, {1, 2, 41, 32});
  HWND grandchild = Make(WS_CHILD, child, kClass, {0, 0, 5, 5});
  // The owner passed is deliberately a child window, to see it replaced by that child's top-level
  // window.
  HWND owned =
      CreateWindowEx(0, kClass, "", WS_POPUP, 0, 0, 5, 5, child, nullptr, nullptr, nullptr);
  made_.push_back(owned);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetWindow(owned, GW_OWNER), parent);  // the owner is the top-level window
  EXPECT_TRUE(IsChild(parent, grandchild));
  RECT r;
  GetClientRect(child, &r);
  // The child has no border, so its client area is the whole rectangle: 41 - 1 across and 32 - 2
  // down.
  EXPECT_EQ(r.right, 40);
  EXPECT_EQ(r.bottom, 30);
  Recorder::Get().seen.clear();
  // TearDown still holds all four handles; it asks IsWindow first, so those destroyed here are
  // skipped.
  DestroyWindow(parent);
  std::vector<std::pair<HWND, UINT>> order;
  for (const Seen& s : Recorder::Get().seen) {
    if (s.message == WM_DESTROY || s.message == WM_NCDESTROY) order.emplace_back(s.hwnd, s.message);
  }
  // Owned windows first; WM_DESTROY from the parent down, WM_NCDESTROY from the children up.
  EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{{owned, WM_DESTROY},
                                                       {owned, WM_NCDESTROY},
                                                       {parent, WM_DESTROY},
                                                       {child, WM_DESTROY},
                                                       {grandchild, WM_DESTROY},
                                                       {grandchild, WM_NCDESTROY},
                                                       {child, WM_NCDESTROY},
                                                       {parent, WM_NCDESTROY}}));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(IsWindow(owned));
}

// A window's handler of WM_DESTROY or WM_NCDESTROY may destroy a sibling
// that the parent's destruction has still to reach: each window is destroyed
// once, and the parent's walk does not follow the one already gone.
TEST_F(WindowTest, AChildDestroyingItsSiblingDuringItsParentsDestruction) {
  for (UINT message : {WM_DESTROY, WM_NCDESTROY}) {
    SCOPED_TRACE(message == WM_DESTROY ? "WM_DESTROY" : "WM_NCDESTROY");
    HWND parent = Make(WS_OVERLAPPED);
    HWND first = Make(WS_CHILD, parent, kClass, {0, 0, 5, 5});
    HWND second = Make(WS_CHILD, parent, kClass, {0, 0, 5, 5});  // walked before `first`
    On(second, message, [&](HWND h, UINT m, WPARAM wp, LPARAM lp) {
      DestroyWindow(first);
      // A handler takes the place of the default processing, so it has to pass the message on
      // itself.
      return DefWindowProc(h, m, wp, lp);
    });
    Recorder::Get().seen.clear();
    DestroyWindow(parent);
    for (HWND h : {parent, first, second}) {
      EXPECT_FALSE(IsWindow(h));
      // A count of one covers both mistakes: 0 if the walk missed the window, 2 if it was
      // destroyed again after its sibling had already done so.
      EXPECT_EQ(Recorder::Get().Only({WM_DESTROY}, h).size(), 1u);
      EXPECT_EQ(Recorder::Get().Only({WM_NCDESTROY}, h).size(), 1u);
    }
  }
}

// An owned popup made a child of another window has a parent and no owner:
// its old owner's destruction neither takes it along nor leaves it naming
// the window that is gone.
TEST_F(WindowTest, AnOwnedWindowMadeAChildForgetsItsOwner) {
  HWND owner = Make(WS_OVERLAPPED);
  HWND host = Make(WS_OVERLAPPED);
  HWND popup =
      CreateWindowEx(0, kClass, "", WS_POPUP, 0, 0, 5, 5, owner, nullptr, nullptr, nullptr);
  made_.push_back(popup);
  ASSERT_EQ(GetWindow(popup, GW_OWNER), owner);
  SetParent(popup, host);
  EXPECT_EQ(GetParent(popup), host);
  EXPECT_EQ(GetWindow(popup, GW_OWNER), nullptr);
  // An owner's destruction takes its owned windows along, as CreateAndDestroyOrder shows. The
  // popup's survival proves that the owner, too, has dropped the link.
  DestroyWindow(owner);
  EXPECT_TRUE(IsWindow(popup));
  EXPECT_EQ(GetWindow(popup, GW_OWNER), nullptr);
  // For a child this index answers the parent, so the value must be the new host and not the
  // destroyed owner.
  EXPECT_EQ(GetWindowLongPtr(popup, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(host));
}

// A child's right and bottom edges are exclusive: the column just right of
// it, and the row just below it, belong to its parent, for both lookups.
TEST_F(WindowTest, PointLookupsTreatAChildsRightAndBottomEdgesAsItsParents) {
  HWND top = Make();
  HWND child = Make(WS_CHILD | WS_VISIBLE, top, kClass, {20, 30, 70, 60});
  struct Case {
    POINT client;
    HWND expected;
  };
  // The child spans 20 to 69 across and 30 to 59 down, so (69, 59) is its last pixel and (70, 60)
  // lies past both edges.
  const Case cases[] = {
      {{20, 30}, child}, {{69, 59}, child}, {{70, 40}, top},
      {{40, 60}, top},   {{19, 40}, top},   {{70, 60}, top},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.client.x << "," << c.client.y);
    EXPECT_EQ(ChildWindowFromPoint(top, c.client), c.expected);
    POINT screen = c.client;
    // The first lookup takes client coordinates and the second takes screen coordinates. The
    // conversion is needed because the default window of Make has a frame and does not stand at
    // the screen's origin.
    ClientToScreen(top, &screen);
    EXPECT_EQ(WindowFromPoint(screen), c.expected);
  }
}

TEST_F(WindowTest, SizeAndMoveMessagesFollowPositionChanges) {
  HWND parent = Make(WS_OVERLAPPED);
  HWND child = Make(WS_CHILD | WS_VISIBLE | WS_BORDER, parent, kClass, {0, 0, 50, 50});
  Recorder::Get().seen.clear();
  MoveWindow(child, 5, 6, 100, 80, TRUE);
  std::vector<Seen> sizes;
  for (const Seen& s : Recorder::Get().seen) {
    if (s.hwnd == child && (s.message == WM_SIZE || s.message == WM_MOVE)) sizes.push_back(s);
  }
  // One change of position gives exactly one message of each kind, the move before the size.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].message, WM_MOVE);
  EXPECT_EQ(sizes[0].lparam, MAKELPARAM(6, 7));  // the client origin, inside the border
  EXPECT_EQ(sizes[1].message, WM_SIZE);
  // The border takes one pixel on each side: 100 - 2 across and 80 - 2 down.
  EXPECT_EQ(sizes[1].lparam, MAKELPARAM(98, 78));
  POINT p{0, 0};
  // Mapping the child's client origin into the parent must give the same point that WM_MOVE
  // reported.
  MapWindowPoints(child, parent, &p, 1);
  EXPECT_EQ(p.x, 6);
  EXPECT_EQ(p.y, 7);
}

// The backing image keeps what was drawn; painting covers the update area
// only, and the toolkit shows the images of children over their parent.
TEST_F(WindowTest, BackingImagePersistsAndIsShownComposed) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 100, 80});
  HWND child = Make(WS_CHILD | WS_VISIBLE, top, kClass, {10, 10, 30, 30});
  // The first erase and paint have to be over before pixels are written by hand, or they would
  // wipe them out later.
  Drain();
  PixelView view;
  ASSERT_TRUE(GetWindowPixels(top, &view));
  ASSERT_EQ(view.width, 100);
  EXPECT_EQ(view.pixels[5 * view.stride + 5], 0xFFFFFFFFu);  // erased with the class brush
  // The row times the stride plus the column gives the pixel. (50, 50) lies outside both the child
  // and the area invalidated below, so nothing in this test may change it.
  view.pixels[50 * view.stride + 50] = 0xFF123456;
  // An inversion drawn twice leaves the pixel as it was.
  view.pixels[50 * view.stride + 51] ^= 0x00FFFFFF;
  view.pixels[50 * view.stride + 51] ^= 0x00FFFFFF;
  PixelView cv;
  ASSERT_TRUE(GetWindowPixels(child, &cv));
  for (int y = 0; y < cv.height; ++y) {
    for (int x = 0; x < cv.width; ++x) cv.pixels[y * cv.stride + x] = 0xFF00FF00;
  }
  WindowPixelsChanged(child, nullptr);
  // Reaches over the child's upper left corner, while the marked pixels at row 50 stay outside it.
  RECT part{0, 0, 20, 20};
  int painted = 0;
  // BeginPaint and EndPaint clear the update area. The second UpdateWindow relies on that to find
  // nothing to do.
  On(top, WM_PAINT, [&](HWND h, UINT, WPARAM, LPARAM) {
    PAINTSTRUCT ps;
    BeginPaint(h, &ps);
    EXPECT_EQ(ps.rcPaint.right, 20);
    EXPECT_FALSE(ps.fErase);  // the class brush erased it
    ++painted;
    EndPaint(h, &ps);
    return LRESULT{0};
  });
  InvalidateRect(top, &part, TRUE);
  // Delivers WM_PAINT before it returns, so the counter can be checked without draining the queue.
  UpdateWindow(top);
  EXPECT_EQ(painted, 1);
  // Read through the view taken before the paint: the window goes on using the same image.
  EXPECT_EQ(view.pixels[50 * view.stride + 50], 0xFF123456u);
  EXPECT_EQ(view.pixels[50 * view.stride + 51], 0xFFFFFFFFu);
  UpdateWindow(top);
  EXPECT_EQ(painted, 1);  // nothing left to paint
  const QImage shown = WidgetOf(top)->grab().toImage();
  // Three places of the composed picture: a marked pixel of the parent, one covered by the child,
  // and one just outside the child.
  EXPECT_EQ(shown.pixel(50, 50), 0xFF123456u);
  EXPECT_EQ(shown.pixel(15, 15), 0xFF00FF00u);
  EXPECT_EQ(shown.pixel(35, 35), 0xFFFFFFFFu);
  ShowWindow(child, SW_HIDE);
  // With the child hidden, the parent's own white pixel shows at the place where the child's green
  // one was.
  EXPECT_EQ(WidgetOf(top)->grab().toImage().pixel(15, 15), 0xFFFFFFFFu);
}

TEST_F(WindowTest, WindowScrollBarsRangeVisibilityAndPosition) {
  HWND top = Make(WS_OVERLAPPED | WS_VISIBLE);
  HWND w = Make(WS_CHILD | WS_VISIBLE | WS_VSCROLL, top, kClass, {0, 0, 200, 100});
  RECT r;
  GetClientRect(w, &r);
  EXPECT_EQ(r.right, 200 - GetSystemMetrics(SM_CXVSCROLL));
  int min = -1, max = -1;
  GetScrollRange(w, SB_VERT, &min, &max);
  EXPECT_EQ(min, 0);
  EXPECT_EQ(max, 100);
  EXPECT_TRUE(SetScrollRange(w, SB_VERT, 0, 0x4000, TRUE));
  EXPECT_TRUE(GetWindowLongPtr(w, GWL_STYLE) & WS_VSCROLL);

  // The rows share one scroll bar and run in order, so a field left out of a row's mask keeps its
  // earlier value. The first row's last position is 99 - 10 + 1 = 90, to which 500 is cut. The
  // empty range lifts the position from 0 to its minimum 5, and the final row, which sets no
  // position, still finds 5. Reordering the rows changes the expected values.
  struct Case {
    const char* name;
    SCROLLINFO set;
    bool visible;
    int pos;
  } cases[] = {
      {"position clamped to the last page",
       {sizeof(SCROLLINFO), SIF_ALL, 0, 99, 10, 500, 0},
       true,
       90},
      {"a page larger than the range hides the bar",
       {sizeof(SCROLLINFO), SIF_ALL, 0, 9, 20, 5, 0},
       false,
       0},
      {"disabled instead when asked",
       {sizeof(SCROLLINFO), SIF_ALL | SIF_DISABLENOSCROLL, 0, 9, 20, 5, 0},
       true,
       0},
      {"an empty range hides it", {sizeof(SCROLLINFO), SIF_RANGE, 5, 5, 0, 0, 0}, false, 5},
      {"a range shows it again",
       {sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE, 0, 50, 0, 0, 0},
       true,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::Get().seen.clear();
    // The style bit follows the bar's visibility, so reading it before and after the call tells
    // whether a WM_SIZE is due.
    const bool before = GetWindowLongPtr(w, GWL_STYLE) & WS_VSCROLL;
    // The answer is the position after clamping, not the one asked for.
    EXPECT_EQ(SetScrollInfo(w, SB_VERT, &c.set, TRUE), c.pos);
    const bool visible = GetWindowLongPtr(w, GWL_STYLE) & WS_VSCROLL;
    EXPECT_EQ(visible, c.visible);
    GetClientRect(w, &r);
    EXPECT_EQ(r.right, c.visible ? 200 - GetSystemMetrics(SM_CXVSCROLL) : 200);
    // The client area changed size exactly when the bar came or went.
    EXPECT_EQ(Recorder::Get().Only({WM_SIZE}, w).size(), before != visible ? 1u : 0u);
  }
  // SB_CTL means a scroll bar control, which this window is not. The 0 could also be a position,
  // so the error code settles it.
  EXPECT_EQ(SetScrollInfo(w, SB_CTL, &cases[0].set, TRUE), 0);
  EXPECT_EQ(sys::GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(WindowTest, ClickingAScrollBarSendsItsCodesThenEndScroll) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 200, 200});
  // At 117 pixels wide the bar lies along the right edge, where the presses at x = 108 meet it.
  HWND w = Make(WS_CHILD | WS_VISIBLE | WS_VSCROLL, top, kClass, {0, 0, 117, 200});
  SCROLLINFO si{sizeof si, SIF_ALL, 0, 99, 10, 0, 0};
  SetScrollInfo(w, SB_VERT, &si, TRUE);
  Drain();
  // Turns the logged WM_VSCROLL messages into pairs: the low word is the code, the high word a
  // signed 16-bit position that only the thumb codes fill in here.
  auto codes = [&] {
    std::vector<std::pair<int, int>> out;
    for (const Seen& s : Recorder::Get().seen) {
      if (s.hwnd == w && s.message == WM_VSCROLL)
        out.emplace_back(LOWORD(s.wparam), static_cast<SHORT>(HIWORD(s.wparam)));
    }
    return out;
  };
  // No handler answers WM_VSCROLL by moving the bar, so the position stays 0 and the thumb covers
  // 17 to 32 when each press arrives. A press at 150 is therefore in the track below it. The drag
  // goes 179 pixels down, more than the 166 - 16 = 150 the thumb can travel, and so also checks
  // that the position stops at 90.
  struct Case {
    const char* name;
    QPoint press, release;
    std::vector<std::pair<int, int>> expected;
  } cases[] = {
      {"down arrow", {108, 195}, {108, 195}, {{SB_LINEDOWN, 0}, {SB_ENDSCROLL, 0}}},
      {"up arrow", {108, 3}, {108, 3}, {{SB_LINEUP, 0}, {SB_ENDSCROLL, 0}}},
      {"track below the thumb", {108, 150}, {108, 150}, {{SB_PAGEDOWN, 0}, {SB_ENDSCROLL, 0}}},
      // The thumb (16 px of a 166 px track) starts at 17; dragging it to the
      // track's end reaches the last position, 90.
      {"thumb dragged to the end",
       {108, 20},
       {108, 199},
       {{SB_THUMBTRACK, 90}, {SB_THUMBPOSITION, 90}, {SB_ENDSCROLL, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::Get().seen.clear();
    MouseEvent(top, QEvent::MouseButtonPress, c.press, Qt::LeftButton, Qt::LeftButton);
    // A move is sent only for a drag; a plain click has to work from the press and the release
    // alone.
    if (c.press != c.release)
      MouseEvent(top, QEvent::MouseMove, c.release, Qt::NoButton, Qt::LeftButton);
    MouseEvent(top, QEvent::MouseButtonRelease, c.release, Qt::LeftButton, Qt::NoButton);
    Drain();
    EXPECT_EQ(codes(), c.expected);
    // The mouse captured during the press must be free again after the release, or later input
    // would still go to this window.
    EXPECT_EQ(GetCapture(), nullptr);
  }
}

// A range far wider than the bar has pixels (a position per record of a
// large infobase): the thumb sits in proportion, and dragging it reaches the
// last position, without the products of pixels and positions overflowing.
TEST_F(WindowTest, ScrollBarsOfAWideRangeKeepTheThumbInProportion) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, nullptr, kClass, {0, 0, 200, 200});
  HWND w = Make(WS_CHILD | WS_VISIBLE | WS_VSCROLL, top, kClass, {0, 0, 117, 200});
  // 166 track pixels; a page of a tenth gives a 16-pixel thumb, and the
  // position 80,000,000 of 90,000,000 puts it at 17 + 150 * 8 / 9 = 150.
  SCROLLINFO si{sizeof si, SIF_ALL, 0, 99999999, 10000000, 80000000, 0};
  // Placing this thumb multiplies 150 pixels by 80,000,000, which is 12,000,000,000 and far beyond
  // a 32-bit int.
  SetScrollInfo(w, SB_VERT, &si, TRUE);
  Drain();
  auto codes = [&] {
    std::vector<std::pair<int, int>> out;
    for (const Seen& s : Recorder::Get().seen) {
      if (s.hwnd == w && s.message == WM_VSCROLL)
        out.emplace_back(LOWORD(s.wparam), static_cast<SHORT>(HIWORD(s.wparam)));
    }
    return out;
  };
  // The message carries the low 16 bits of the position 90,000,000.
  const int last = static_cast<SHORT>(90000000 & 0xFFFF);
  // The thumb covers 150 to 165, so 140 is above it, 175 below it and 155 on it. The last position
  // is 99,999,999 - 10,000,000 + 1 = 90,000,000, or 1373 * 65536 + 19072, so the thumb messages
  // carry 19072.
  struct Case {
    const char* name;
    QPoint press, release;
    std::vector<std::pair<int, int>> expected;
  } cases[] = {
      {"track above the thumb", {108, 140}, {108, 140}, {{SB_PAGEUP, 0}, {SB_ENDSCROLL, 0}}},
      {"track below the thumb", {108, 175}, {108, 175}, {{SB_PAGEDOWN, 0}, {SB_ENDSCROLL, 0}}},
      {"thumb dragged to the end",
       {108, 155},
       {108, 199},
       {{SB_THUMBTRACK, last}, {SB_THUMBPOSITION, last}, {SB_ENDSCROLL, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::Get().seen.clear();
    MouseEvent(top, QEvent::MouseButtonPress, c.press, Qt::LeftButton, Qt::LeftButton);
    if (c.press != c.release)
      MouseEvent(top, QEvent::MouseMove, c.release, Qt::NoButton, Qt::LeftButton);
    MouseEvent(top, QEvent::MouseButtonRelease, c.release, Qt::LeftButton, Qt::NoButton);
    // Handles whatever the clicks left waiting, so that the log is complete before it is compared
    // and the next row starts afresh.
    Drain();
    EXPECT_EQ(codes(), c.expected);
  }
}

}  // namespace
}  // namespace kelto::ui::testing
