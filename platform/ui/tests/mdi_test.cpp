// The MDI client, offscreen: children created through WM_MDICREATE with ids
// from the first child id, listed in the frame's window menu, activated,
// maximised, tiled, cascaded, cycled and closed; DefFrameProc and
// DefMDIChildProc; and the drawn caption and frame of MDI children and tool
// windows.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/mdi.h"
#include "platform/ui/menu.h"
#include "platform/ui/src/menu_internal.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui {
namespace {

using testing::Recorder;
using testing::UiTest;

constexpr UINT kFirstChild = 10510;  // as the viewer's frame gives it
const char* kFrameClass = "Kelto Test MDI Frame";
const char* kChildClass = "Kelto Test MDI Child";

HWND g_client = nullptr;
// Called while a modal dialog of the frame waits for input.
std::function<void(HWND dialog)> g_dialog_idle;

LRESULT FrameProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Recorder::Get().seen.push_back(testing::Seen{hwnd, message, wparam, lparam});
  if (message == WM_ENTERIDLE && wparam == static_cast<WPARAM>(MSGF_DIALOGBOX) && g_dialog_idle) {
    auto act = g_dialog_idle;
    act(reinterpret_cast<HWND>(lparam));
  }
  return DefFrameProc(hwnd, g_client, message, wparam, lparam);
}

// Called for every message of a child before DefMDIChildProc.
std::function<void(HWND, UINT, WPARAM, LPARAM)> g_child_hook;
// Messages a child's procedure handles itself, without DefMDIChildProc.
std::function<bool(HWND, UINT)> g_child_handles;

LRESULT ChildProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Recorder::Get().seen.push_back(testing::Seen{hwnd, message, wparam, lparam});
  if (g_child_hook) {
    auto hook = g_child_hook;
    hook(hwnd, message, wparam, lparam);
  }
  if (g_child_handles && g_child_handles(hwnd, message)) return 0;
  return DefMDIChildProc(hwnd, message, wparam, lparam);
}

// A screen point in a top-level window's own coordinates, as input comes.
QPoint InWindow(HWND top, POINT screen) {
  RECT r;
  GetWindowRect(top, &r);
  return QPoint(screen.x - r.left, screen.y - r.top);
}

RECT InClient(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  POINT tl{r.left, r.top};
  ScreenToClient(GetParent(child), &tl);
  return RECT{tl.x, tl.y, tl.x + r.right - r.left, tl.y + r.bottom - r.top};
}

std::string Text(HMENU menu, int position) {
  char buffer[128];
  GetMenuString(menu, static_cast<UINT>(position), buffer, sizeof buffer, MF_BYPOSITION);
  return buffer;
}

class MdiTest : public UiTest {
 protected:
  static void SetUpTestSuite() {
    UiTest::SetUpTestSuite();
    WNDCLASS wc{};
    wc.lpfnWndProc = FrameProc;
    wc.lpszClassName = kFrameClass;
    RegisterClass(&wc);
    wc.lpfnWndProc = ChildProc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = kChildClass;
    RegisterClass(&wc);
  }

  void SetUp() override {
    UiTest::SetUp();
    g_child_hook = nullptr;
    g_child_handles = nullptr;
    g_dialog_idle = nullptr;
    bar_ = CreateMenu();
    window_menu_ = CreatePopupMenu();
    AppendMenu(window_menu_, MF_STRING, 300, "&Tile");
    AppendMenu(window_menu_, MF_STRING, 301, "&Cascade");
    AppendMenu(bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(window_menu_), "&Window");
    frame_ = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, kFrameClass, {0, 0, 600, 420});
    SetMenu(frame_, bar_);
    CLIENTCREATESTRUCT ccs{window_menu_, kFirstChild};
    RECT c;
    GetClientRect(frame_, &c);
    // The class name in the viewer's own spelling: class names ignore case.
    g_client = CreateWindowEx(0, "mdiclient", nullptr,
                              WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0,
                              c.right, c.bottom, frame_, nullptr, nullptr, &ccs);
    ASSERT_NE(g_client, nullptr);
  }

  HWND NewChild(const char* title, DWORD style = 0) {
    MDICREATESTRUCT mcs{kChildClass, title, nullptr, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, style, 0};
    return reinterpret_cast<HWND>(
        SendMessage(g_client, WM_MDICREATE, 0, reinterpret_cast<LPARAM>(&mcs)));
  }

  HWND Active(BOOL* maximized = nullptr) {
    return reinterpret_cast<HWND>(
        SendMessage(g_client, WM_MDIGETACTIVE, 0, reinterpret_cast<LPARAM>(maximized)));
  }

  // The window list at the end of the window menu: text, id and check.
  std::vector<std::string> List() {
    std::vector<std::string> out;
    const int n = GetMenuItemCount(window_menu_);
    for (int i = 2; i < n; ++i) {
      const UINT id = GetMenuItemID(window_menu_, i);
      const UINT state = GetMenuState(window_menu_, static_cast<UINT>(i), MF_BYPOSITION);
      out.push_back((state & MF_SEPARATOR) ? "-"
                                           : std::to_string(id) + " " + Text(window_menu_, i) +
                                                 ((state & MF_CHECKED) ? " *" : ""));
    }
    return out;
  }

  HWND frame_ = nullptr;
  HMENU bar_ = nullptr;
  HMENU window_menu_ = nullptr;
};

TEST_F(MdiTest, ChildrenAreCreatedListedFrom10510AndActivated) {
  HWND a = NewChild("Genesis");
  HWND b = NewChild("Exodus");
  HWND c = NewChild("Leviticus");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GetWindowLongPtr(a, GWLP_ID), 10510);
  EXPECT_EQ(GetWindowLongPtr(c, GWLP_ID), 10512);
  EXPECT_EQ(GetParent(a), g_client);
  EXPECT_TRUE(GetWindowLong(a, GWL_EXSTYLE) & WS_EX_MDICHILD);
  EXPECT_EQ(Active(), c);
  EXPECT_EQ(List(), (std::vector<std::string>{"-", "10510 &1 Genesis", "10511 &2 Exodus",
                                              "10512 &3 Leviticus *"}));
  // The child's WM_CREATE sees the MDICREATESTRUCT; cascaded default places.
  EXPECT_EQ(InClient(b).left - InClient(a).left, GetSystemMetrics(SM_CYCAPTION));

  // Activation: the one left and the one activated hear of both.
  Recorder::Get().seen.clear();
  SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(a), 0);
  EXPECT_EQ(Active(), a);
  std::vector<std::pair<HWND, std::pair<WPARAM, LPARAM>>> told;
  for (const testing::Seen& s : Recorder::Get().seen) {
    if (s.message == WM_MDIACTIVATE) told.push_back({s.hwnd, {s.wparam, s.lparam}});
  }
  const auto pa = reinterpret_cast<LPARAM>(a);
  const auto wc = reinterpret_cast<WPARAM>(c);
  EXPECT_EQ(told, (std::vector<std::pair<HWND, std::pair<WPARAM, LPARAM>>>{
                      {c, {wc, pa}}, {a, {wc, pa}}}));
  EXPECT_EQ(GetTopWindow(g_client), a);  // brought to the top
  EXPECT_EQ(List().back(), "10512 &3 Leviticus");
  EXPECT_EQ(List()[1], "10510 &1 Genesis *");

  // The frame's window-list command activates its child through DefFrameProc.
  SendMessage(frame_, WM_COMMAND, MAKEWPARAM(10511, 0), 0);
  EXPECT_EQ(Active(), b);
  // A click on a child's client area activates it.
  RECT r = InClient(c);
  POINT p{r.right - 10, r.bottom - 10};  // where the others do not cover it
  ClientToScreen(g_client, &p);
  Click(frame_, InWindow(frame_, p));
  Drain();
  EXPECT_EQ(Active(), c);

  // Next and previous cycle in list order; Ctrl+F6 does it from the keyboard.
  SendMessage(g_client, WM_MDINEXT, 0, 0);
  EXPECT_EQ(Active(), a);
  SendMessage(g_client, WM_MDINEXT, 0, 1);
  EXPECT_EQ(Active(), c);
  KeyEvent(frame_, QEvent::KeyPress, Qt::Key_F6, Qt::ControlModifier, QString());
  MSG m;
  int translated = 0;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (TranslateMDISysAccel(g_client, &m)) {
      ++translated;
      continue;
    }
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  EXPECT_EQ(translated, 1);
  EXPECT_EQ(Active(), a);

  // Closing one: the ids after it move down and the list follows.
  SendMessage(g_client, WM_MDIDESTROY, reinterpret_cast<WPARAM>(b), 0);
  EXPECT_FALSE(IsWindow(b));
  EXPECT_EQ(GetWindowLongPtr(c, GWLP_ID), 10511);
  EXPECT_EQ(List(), (std::vector<std::string>{"-", "10510 &1 Genesis *", "10511 &2 Leviticus"}));
  // Ctrl+F4 closes the active child (WM_CLOSE through DefMDIChildProc).
  KeyEvent(frame_, QEvent::KeyPress, Qt::Key_F4, Qt::ControlModifier, QString());
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (!TranslateMDISysAccel(g_client, &m)) DispatchMessage(&m);
  }
  EXPECT_FALSE(IsWindow(a));
  EXPECT_EQ(Active(), c);
  DestroyWindow(c);  // destroyed directly: the client forgets it too
  EXPECT_EQ(Active(), nullptr);
  EXPECT_TRUE(List().empty());
}

TEST_F(MdiTest, ChildrenAreTiledCascadedAndMaximised) {
  RECT cr;
  GetClientRect(g_client, &cr);
  const int w = cr.right, h = cr.bottom;
  HWND a = NewChild("One");
  HWND b = NewChild("Two");
  struct Expect {
    WPARAM how;
    UINT message;
    RECT a;
    RECT b;
  };
  const int step = GetSystemMetrics(SM_CYCAPTION);
  // b is active and on top: cascading puts it last, furthest in.
  const Expect cases[] = {
      {MDITILE_VERTICAL, WM_MDITILE, {0, 0, w / 2, h}, {w / 2, 0, w, h}},
      {MDITILE_HORIZONTAL, WM_MDITILE, {0, 0, w, h / 2}, {0, h / 2, w, h}},
      {0, WM_MDICASCADE, {0, 0, w - step, h - step}, {step, step, w, h}},
  };
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.message == WM_MDITILE ? (e.how ? "tile horizontally" : "tile vertically")
                                         : "cascade");
    EXPECT_TRUE(SendMessage(g_client, e.message, e.how, 0));
    const RECT ra = InClient(a), rb = InClient(b);
    // Which child lands where follows the z-order (bottom first).
    EXPECT_TRUE(EqualRect(&ra, &e.a)) << ra.left << "," << ra.top << "," << ra.right << ","
                                      << ra.bottom;
    EXPECT_TRUE(EqualRect(&rb, &e.b)) << rb.left << "," << rb.top << "," << rb.right << ","
                                      << rb.bottom;
  }

  // Maximised: the frame and caption lie outside the client, the client
  // area fills it, WM_SIZE says so; the state passes to the next child.
  SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(a), 0);
  BOOL maximized = FALSE;
  EXPECT_EQ(Active(&maximized), a);
  EXPECT_TRUE(maximized);
  RECT client;
  GetClientRect(a, &client);
  EXPECT_EQ(client.right, w);
  EXPECT_EQ(client.bottom, h);
  POINT origin{0, 0};
  MapWindowPoints(a, g_client, &origin, 1);
  EXPECT_EQ(origin.x, 0);
  EXPECT_EQ(origin.y, 0);
  bool said = false;
  for (const testing::Seen& s : Recorder::Get().seen) {
    if (s.hwnd == a && s.message == WM_SIZE && s.wparam == SIZE_MAXIMIZED) said = true;
  }
  EXPECT_TRUE(said);
  SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(b), 0);
  EXPECT_EQ(Active(&maximized), b);
  EXPECT_TRUE(maximized);
  EXPECT_FALSE(GetWindowLong(a, GWL_STYLE) & WS_MAXIMIZE);
  // The frame's resize reaches the client, which keeps the child filling it.
  SetWindowPos(frame_, nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER);
  GetClientRect(g_client, &cr);
  GetClientRect(b, &client);
  EXPECT_EQ(client.right, cr.right);
  EXPECT_EQ(client.bottom, cr.bottom);
  SendMessage(g_client, WM_MDIRESTORE, reinterpret_cast<WPARAM>(b), 0);
  Active(&maximized);
  EXPECT_FALSE(maximized);
  const RECT restored = InClient(b);  // where cascading had put it
  EXPECT_TRUE(EqualRect(&restored, &cases[2].b));
}

TEST_F(MdiTest, SetMenuMovesTheWindowListToTheNewMenu) {
  HWND a = NewChild("Genesis");
  ASSERT_NE(a, nullptr);
  HMENU other_bar = CreateMenu();
  HMENU other_window = CreatePopupMenu();
  AppendMenu(other_window, MF_STRING, 300, "&Tile");
  AppendMenu(other_window, MF_STRING, 301, "&Cascade");
  AppendMenu(other_bar, MF_STRING, 500, "&Search");
  AppendMenu(other_bar, MF_POPUP, reinterpret_cast<UINT_PTR>(other_window), "&Window");
  const auto old = reinterpret_cast<HMENU>(
      SendMessage(g_client, WM_MDISETMENU, reinterpret_cast<WPARAM>(other_bar),
                  reinterpret_cast<LPARAM>(other_window)));
  EXPECT_EQ(old, bar_);
  EXPECT_EQ(GetMenu(frame_), other_bar);
  EXPECT_EQ(GetMenuItemCount(window_menu_), 2);  // the list left the old menu
  EXPECT_EQ(GetMenuItemCount(other_window), 4);
  EXPECT_EQ(GetMenuItemID(other_window, 3), kFirstChild);
  // A retitled child is renamed in the list.
  SetWindowText(a, "Numbers");
  EXPECT_EQ(Text(other_window, 3), "&1 Numbers");
  SendMessage(g_client, WM_MDISETMENU, reinterpret_cast<WPARAM>(bar_),
              reinterpret_cast<LPARAM>(window_menu_));
  EXPECT_EQ(GetMenuItemCount(other_window), 2);
  DestroyMenu(other_bar);
}

// The drawn caption: its parts answer their hit codes, the close box closes
// the child through WM_SYSCOMMAND, a drag on the caption moves it; a tool
// window's small caption sits inside its own frame.
TEST_F(MdiTest, CaptionsAndFramesAreDrawnAndHitTestedByTheLayer) {
  HWND a = NewChild("Genesis");
  SetWindowPos(a, nullptr, 10, 10, 300, 200, SWP_NOZORDER);
  RECT wr;
  GetWindowRect(a, &wr);
  RECT client;
  GetClientRect(a, &client);
  const int frame = GetSystemMetrics(SM_CXFRAME);
  EXPECT_EQ(client.right, 300 - 2 * frame);
  EXPECT_EQ(client.bottom, 200 - 2 * frame - (GetSystemMetrics(SM_CYCAPTION) - 4));
  struct Hit {
    int x, y;
    LRESULT code;
  };
  const Hit hits[] = {{100, frame + 5, HTCAPTION},    {300 - frame - 6, frame + 5, HTCLOSE},
                      {1, 100, HTLEFT},                {299, 199, HTBOTTOMRIGHT},
                      {150, 100, HTCLIENT},            {frame + 5, frame + 5, HTSYSMENU}};
  for (const Hit& h : hits) {
    SCOPED_TRACE(h.code);
    EXPECT_EQ(SendMessage(a, WM_NCHITTEST, 0, MAKELPARAM(wr.left + h.x, wr.top + h.y)), h.code);
  }
  // A drag on the caption moves the child by as much as the mouse moved.
  const QPoint grab = InWindow(frame_, POINT{wr.left + 100, wr.top + frame + 5});
  const QPoint moved = grab + QPoint(30, 20);
  MouseEvent(frame_, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
  MouseEvent(frame_, QEvent::MouseMove, moved, Qt::NoButton, Qt::LeftButton);
  MouseEvent(frame_, QEvent::MouseButtonRelease, moved, Qt::LeftButton, Qt::NoButton);
  Drain();
  EXPECT_EQ(InClient(a).left, 40);
  EXPECT_EQ(InClient(a).top, 30);
  // The close box: the child is gone through WM_SYSCOMMAND SC_CLOSE.
  GetWindowRect(a, &wr);
  Click(frame_, InWindow(frame_, POINT{wr.right - frame - 6, wr.top + frame + 5}));
  Drain();
  EXPECT_FALSE(IsWindow(a));

  HWND tool = Make(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, frame_, testing::kClass,
                   {100, 100, 200, 160}, WS_EX_TOOLWINDOW);
  GetClientRect(tool, &client);
  EXPECT_EQ(client.right, 100 - 2 * GetSystemMetrics(SM_CXDLGFRAME));
  GetWindowRect(tool, &wr);
  EXPECT_EQ(SendMessage(tool, WM_NCHITTEST, 0, MAKELPARAM(wr.left + 30, wr.top + 8)), HTCAPTION);
  EXPECT_EQ(SendMessage(tool, WM_NCHITTEST, 0, MAKELPARAM(wr.right - 8, wr.top + 8)), HTCLOSE);
}

// A maximised child's system menu takes the left end of the frame's bar and
// its minimise, restore and close boxes the right end; they follow the
// active child and the bar that WM_MDISETMENU puts up, and clicking a box
// sends the child its SC_* command through DefFrameProc.
TEST_F(MdiTest, AMaximisedChildPutsItsSystemMenuAndBoxesOnTheFramesBar) {
  HWND a = NewChild("Genesis");
  HWND b = NewChild("Exodus");
  ASSERT_EQ(GetMenuItemCount(bar_), 1);
  auto decorations = [](HMENU bar) {
    std::vector<std::string> out;
    for (int i = 0; i < GetMenuItemCount(bar); ++i) {
      MENUITEMINFO info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_TYPE | MIIM_ID;
      GetMenuItemInfo(bar, static_cast<UINT>(i), TRUE, &info);
      const auto picture = reinterpret_cast<HBITMAP>(info.dwTypeData);
      const std::string side = (info.fType & MFT_RIGHTJUSTIFY) ? " right" : "";
      if (!(info.fType & MFT_BITMAP)) {
        out.push_back("text");
      } else if (picture == HBMMENU_SYSTEM) {
        out.push_back("system");
      } else {
        out.push_back(std::to_string(info.wID) + side);
      }
    }
    return out;
  };
  const std::vector<std::string> shown = {"system", "text", std::to_string(SC_MINIMIZE) + " right",
                                          std::to_string(SC_RESTORE) + " right",
                                          std::to_string(SC_CLOSE) + " right"};
  SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(b), 0);
  EXPECT_EQ(decorations(bar_), shown);
  EXPECT_EQ(GetSubMenu(bar_, 0), GetSystemMenu(b, FALSE));
  // The next child takes the maximised state and the bar's system menu.
  SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(a), 0);
  EXPECT_EQ(decorations(bar_), shown);
  EXPECT_EQ(GetSubMenu(bar_, 0), GetSystemMenu(a, FALSE));
  SendMessage(g_client, WM_MDIREFRESHMENU, 0, 0);
  EXPECT_EQ(decorations(bar_), shown);  // kept, not doubled

  // A click on a box: the frame's bar item, the child's command.
  auto click_box = [&](int position) {
    RECT r;
    ASSERT_TRUE(GetMenuItemRect(frame_, bar_, static_cast<UINT>(position), &r));
    EXPECT_GT(r.right - r.left, 4);
    Click(frame_, InWindow(frame_, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}));
    Drain();
  };
  auto syscommands = [](HWND child) {
    std::vector<WPARAM> out;
    for (const testing::Seen& s : Recorder::Get().seen) {
      if (s.hwnd == child && s.message == WM_SYSCOMMAND) out.push_back(s.wparam & 0xFFF0);
    }
    return out;
  };
  Recorder::Get().seen.clear();
  click_box(3);  // restore
  EXPECT_EQ(syscommands(a), std::vector<WPARAM>{SC_RESTORE});
  EXPECT_FALSE(GetWindowLong(a, GWL_STYLE) & WS_MAXIMIZE);
  EXPECT_EQ(decorations(bar_), std::vector<std::string>{"text"});

  SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(a), 0);
  Recorder::Get().seen.clear();
  click_box(4);  // close: the other child is maximised in its place
  EXPECT_EQ(syscommands(a), std::vector<WPARAM>{SC_CLOSE});
  EXPECT_FALSE(IsWindow(a));
  BOOL maximized = FALSE;
  EXPECT_EQ(Active(&maximized), b);
  EXPECT_TRUE(maximized);
  EXPECT_EQ(GetSubMenu(bar_, 0), GetSystemMenu(b, FALSE));

  // The system menu opened from the bar is grayed for the maximised state
  // and its commands reach the child.
  HMENU system = GetSubMenu(bar_, 0);
  SendMessage(frame_, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(system), 0);
  EXPECT_EQ(GetMenuState(system, SC_MAXIMIZE, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
  EXPECT_EQ(GetMenuState(system, SC_RESTORE, MF_BYCOMMAND) & MF_GRAYED, 0u);
  Recorder::Get().seen.clear();
  SendMessage(frame_, WM_COMMAND, SC_NEXTWINDOW, 0);
  EXPECT_EQ(syscommands(b), std::vector<WPARAM>{SC_NEXTWINDOW});

  // Another bar: the boxes leave the old one and go onto the new one.
  HMENU other = CreateMenu();
  AppendMenu(other, MF_STRING, 500, "&Search");
  SendMessage(g_client, WM_MDISETMENU, reinterpret_cast<WPARAM>(other), 0);
  EXPECT_EQ(decorations(bar_), std::vector<std::string>{"text"});
  EXPECT_EQ(decorations(other), shown);
  SendMessage(g_client, WM_MDISETMENU, reinterpret_cast<WPARAM>(bar_), 0);
  EXPECT_EQ(decorations(other), std::vector<std::string>{"text"});
  DestroyMenu(other);
  EXPECT_TRUE(IsMenu(GetSystemMenu(b, FALSE)));  // it stayed the child's
  // The last child gone, the bar is the frame's own again.
  SendMessage(g_client, WM_MDIDESTROY, reinterpret_cast<WPARAM>(b), 0);
  EXPECT_EQ(decorations(bar_), std::vector<std::string>{"text"});
}

// More than nine children: the list ends in "More Windows..." (the id after
// the ninth), whose dialog lists every child and activates the chosen one.
TEST_F(MdiTest, MoreThanNineChildrenAreReachedThroughMoreWindows) {
  std::vector<HWND> children;
  for (int i = 0; i < 11; ++i) children.push_back(NewChild(("Book " + std::to_string(i + 1)).c_str()));
  std::vector<std::string> list = List();
  ASSERT_EQ(list.size(), 11u);  // the separator, nine children, More Windows
  EXPECT_EQ(list[9], "10518 &9 Book 9");
  EXPECT_EQ(list[10], "10519 &More Windows...");
  struct Case {
    const char* what;
    int pick;        // the row chosen, or -1: cancelled
    bool close_it;   // the chosen child is closed while the dialog runs
    HWND active;     // afterwards
  };
  const Case cases[] = {
      {"a child past the ninth", 9, false, children[9]},
      {"the third", 2, false, children[2]},
      {"cancelled", -1, false, children[2]},
      {"closed meanwhile", 4, true, children[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HWND before = Active();
    std::vector<std::string> rows;
    int selected = -2;
    g_dialog_idle = [&](HWND dialog) {
      g_dialog_idle = nullptr;
      HWND box = GetDlgItem(dialog, 100);
      const int n = static_cast<int>(SendMessage(box, LB_GETCOUNT, 0, 0));
      for (int i = 0; i < n; ++i) {
        char text[64] = {};
        SendMessage(box, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        rows.push_back(text);
      }
      selected = static_cast<int>(SendMessage(box, LB_GETCURSEL, 0, 0));
      if (c.pick < 0) {
        SendMessage(dialog, WM_COMMAND, IDCANCEL, 0);
        return;
      }
      SendMessage(box, LB_SETCURSEL, static_cast<WPARAM>(c.pick), 0);
      if (c.close_it) SendMessage(g_client, WM_MDIDESTROY, reinterpret_cast<WPARAM>(children[4]), 0);
      SendMessage(dialog, WM_COMMAND, IDOK, 0);
    };
    SendMessage(frame_, WM_COMMAND, 10519, 0);
    g_dialog_idle = nullptr;
    EXPECT_EQ(Active(), c.active);
    ASSERT_GE(rows.size(), 10u);
    EXPECT_EQ(rows[0], "Book 1");
    // The active child is the one selected when the dialog opens.
    EXPECT_EQ(rows[static_cast<size_t>(selected)], [&] {
      char t[64];
      GetWindowText(before, t, sizeof t);
      return std::string(t);
    }());
  }
  EXPECT_FALSE(IsWindow(children[4]));
  // Ten children: the list still ends in More Windows; nine: it goes.
  EXPECT_EQ(List().back(), "10519 &More Windows...");
  SendMessage(g_client, WM_MDIDESTROY, reinterpret_cast<WPARAM>(children[0]), 0);
  EXPECT_EQ(List().back(), "10518 &9 Book 11");
}

// WM_MDIACTIVATE handlers that destroy the child being activated or the
// client itself: the client answers a live active child, or is gone
// without the activation going on over freed records.
TEST_F(MdiTest, ActivationSurvivesHandlersThatDestroyTheChildOrTheClient) {
  auto activating = [](HWND to) {
    return [to](HWND, UINT message, WPARAM, LPARAM lparam) {
      return message == WM_MDIACTIVATE && reinterpret_cast<HWND>(lparam) == to;
    };
  };
  {
    SCOPED_TRACE("the old child destroys the one being activated");
    HWND a = NewChild("Genesis");
    HWND b = NewChild("Exodus");
    SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(b), 0);
    g_child_hook = [&, to_a = activating(a)](HWND h, UINT m, WPARAM w, LPARAM l) {
      if (h == b && to_a(h, m, w, l)) DestroyWindow(a);
    };
    SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(a), 0);
    g_child_hook = nullptr;
    EXPECT_FALSE(IsWindow(a));
    BOOL maximized = FALSE;
    EXPECT_EQ(Active(&maximized), b);  // the old one stays, as it was
    EXPECT_TRUE(maximized);
    EXPECT_EQ(List(), (std::vector<std::string>{"-", "10510 &1 Exodus *"}));
    EXPECT_EQ(GetSubMenu(bar_, 0), GetSystemMenu(b, FALSE));
    SendMessage(g_client, WM_MDIRESTORE, reinterpret_cast<WPARAM>(b), 0);
  }
  {
    SCOPED_TRACE("a child destroys itself as it is activated");
    HWND b = Active();
    HWND c = NewChild("Leviticus");
    SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(b), 0);
    g_child_hook = [&, to_c = activating(c)](HWND h, UINT m, WPARAM w, LPARAM l) {
      if (h == c && to_c(h, m, w, l)) DestroyWindow(c);
    };
    SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(c), 0);
    g_child_hook = nullptr;
    EXPECT_FALSE(IsWindow(c));
    EXPECT_EQ(Active(), b);
    EXPECT_TRUE(IsWindow(Active()));
  }
  {
    SCOPED_TRACE("the old child destroys the client");
    HWND b = Active();
    HWND d = NewChild("Numbers");
    SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(b), 0);
    g_child_hook = [&, to_d = activating(d)](HWND h, UINT m, WPARAM w, LPARAM l) {
      if (h == b && to_d(h, m, w, l)) DestroyWindow(g_client);
    };
    SendMessage(g_client, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(d), 0);
    g_child_hook = nullptr;
    EXPECT_FALSE(IsWindow(g_client));
    EXPECT_FALSE(IsWindow(d));
  }
}

// The minimise box makes a child a captioned bar in the first free place
// along the client's bottom; tiling leaves those rows free, WM_MDIICONARRANGE
// lines the bars up in list order, and the box (now a restore box), a double
// click, SC_RESTORE or the window list bring the child back where it was.
TEST_F(MdiTest, MinimisedChildrenBecomeBarsAlongTheClientsBottomAndComeBack) {
  RECT cr;
  GetClientRect(g_client, &cr);
  HWND a = NewChild("Genesis");
  HWND b = NewChild("Exodus");
  HWND c = NewChild("Leviticus");
  SetWindowPos(b, nullptr, 20, 30, 300, 200, SWP_NOZORDER);
  const RECT b_normal = InClient(b);
  const RECT c_normal = InClient(c);
  const int frame = GetSystemMetrics(SM_CXFRAME);
  // The middle of a caption box, found by its hit code.
  auto box = [&](HWND child, LRESULT code) {
    RECT wr;
    GetWindowRect(child, &wr);
    const int y = wr.top + frame + 5;
    int first = -1, last = -1;
    for (int x = wr.left; x < wr.right; ++x) {
      if (SendMessage(child, WM_NCHITTEST, 0, MAKELPARAM(x, y)) != code) continue;
      if (first < 0) first = x;
      last = x;
    }
    EXPECT_GE(first, 0) << "no box " << code;
    return POINT{(first + last) / 2, y};
  };
  auto sized = [](HWND child, WPARAM how) {
    for (const testing::Seen& s : Recorder::Get().seen) {
      if (s.hwnd == child && s.message == WM_SIZE && s.wparam == how) return true;
    }
    return false;
  };
  auto minimized = [](HWND child) { return (GetWindowLong(child, GWL_STYLE) & WS_MINIMIZE) != 0; };

  // The maximised child's box on the frame's bar: restored, then a bar.
  SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(c), 0);
  Recorder::Get().seen.clear();
  SendMessage(frame_, WM_COMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(minimized(c));
  EXPECT_FALSE(GetWindowLong(c, GWL_STYLE) & WS_MAXIMIZE);
  BOOL maximized = TRUE;
  Active(&maximized);
  EXPECT_FALSE(maximized);
  EXPECT_EQ(GetMenuItemCount(bar_), 1);  // the boxes left the frame's bar
  EXPECT_TRUE(sized(c, SIZE_MINIMIZED));
  const RECT icon = InClient(c);
  RECT inside;
  GetClientRect(c, &inside);
  EXPECT_EQ(inside.bottom, 0);
  EXPECT_EQ(icon.left, 0);
  EXPECT_EQ(icon.bottom, cr.bottom);
  const int icon_width = icon.right - icon.left, icon_height = icon.bottom - icon.top;
  EXPECT_GT(icon_height, frame);
  EXPECT_LT(icon_height, 40);

  // A click on a child's own minimise box: the next free place.
  Click(frame_, InWindow(frame_, box(b, HTMINBUTTON)));
  Drain();
  EXPECT_TRUE(minimized(b));
  const RECT second{icon_width, cr.bottom - icon_height, 2 * icon_width, cr.bottom};
  RECT rb = InClient(b);
  EXPECT_TRUE(EqualRect(&rb, &second)) << rb.left << "," << rb.top << "," << rb.right << ","
                                       << rb.bottom;
  // Sizing by the frame is off while minimised.
  RECT wr;
  GetWindowRect(b, &wr);
  const LRESULT edge = SendMessage(b, WM_NCHITTEST, 0, MAKELPARAM(wr.left, wr.top + frame + 5));
  EXPECT_FALSE(edge >= HTLEFT && edge <= HTBOTTOMRIGHT) << edge;

  // Tiling takes the one child left and keeps the bars' row free.
  SendMessage(g_client, WM_MDITILE, MDITILE_VERTICAL, 0);
  const RECT tiled{0, 0, cr.right, cr.bottom - icon_height};
  const RECT ra = InClient(a);
  EXPECT_TRUE(EqualRect(&ra, &tiled)) << ra.left << "," << ra.top << "," << ra.right << ","
                                      << ra.bottom;
  // A bar moved away comes back into line, in list order.
  SetWindowPos(c, nullptr, 300, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  SendMessage(g_client, WM_MDIICONARRANGE, 0, 0);
  EXPECT_EQ(InClient(b).left, 0);
  EXPECT_EQ(InClient(c).left, icon_width);
  EXPECT_EQ(InClient(c).bottom, cr.bottom);

  // The minimise box of a bar restores it to where it was.
  Recorder::Get().seen.clear();
  Click(frame_, InWindow(frame_, box(b, HTMINBUTTON)));
  Drain();
  EXPECT_FALSE(minimized(b));
  rb = InClient(b);
  EXPECT_TRUE(EqualRect(&rb, &b_normal));
  EXPECT_TRUE(sized(b, SIZE_RESTORED));
  // Maximised from a bar, then restored: the rectangle from before both.
  SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(c), 0);
  EXPECT_FALSE(minimized(c));
  EXPECT_EQ(Active(&maximized), c);
  EXPECT_TRUE(maximized);
  SendMessage(g_client, WM_MDIRESTORE, reinterpret_cast<WPARAM>(c), 0);
  RECT rc = InClient(c);
  EXPECT_TRUE(EqualRect(&rc, &c_normal));
  // A double click on a bar's caption, SC_RESTORE, and the window list.
  SendMessage(a, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(minimized(a));
  GetWindowRect(a, &wr);
  SendMessage(a, WM_NCLBUTTONDBLCLK, HTCAPTION, MAKELPARAM(wr.left + 30, wr.top + frame + 5));
  EXPECT_FALSE(minimized(a));
  SendMessage(b, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  SendMessage(b, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_FALSE(minimized(b));
  SendMessage(b, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  SendMessage(frame_, WM_COMMAND, kFirstChild + 1, 0);  // "&2 Exodus"
  EXPECT_EQ(Active(), b);
  EXPECT_FALSE(minimized(b));
  rb = InClient(b);
  EXPECT_TRUE(EqualRect(&rb, &b_normal));
  // Created minimised: a bar from the start.
  HWND d = NewChild("Numbers", WS_MINIMIZE);
  EXPECT_TRUE(minimized(d));
  RECT inside_d;
  GetClientRect(d, &inside_d);
  EXPECT_EQ(inside_d.bottom, 0);
  EXPECT_EQ(InClient(d).bottom, cr.bottom);
}

// The window list is built from the children's titles without asking them
// (no WM_GETTEXT): a child that destroys the client when asked for its text
// cannot pull the list away from under the client.
TEST_F(MdiTest, TheWindowListTakesTheTitlesWithoutAskingTheChildren) {
  HWND a = NewChild("Genesis");
  HWND b = NewChild("Exodus");
  bool asked = false;
  g_child_hook = [&](HWND h, UINT m, WPARAM, LPARAM) {
    if (h == b && m == WM_GETTEXT && !asked) {
      asked = true;
      DestroyWindow(g_client);
    }
  };
  SetWindowText(a, "Genesis 1");
  g_child_hook = nullptr;
  EXPECT_FALSE(asked);
  ASSERT_TRUE(IsWindow(g_client));
  EXPECT_EQ(List(), (std::vector<std::string>{"-", "10510 &1 Genesis 1", "10511 &2 Exodus *"}));
}

// A child created (or destroyed) while another is being created, from its
// WM_CREATE: every child keeps the id of its place in the list, so that the
// window list's commands reach the child they name.
TEST_F(MdiTest, ChildrenMadeWhileAnotherIsCreatedKeepTheIdsOfTheirPlaces) {
  HWND inner = nullptr;
  g_child_hook = [&](HWND, UINT m, WPARAM, LPARAM l) {
    const auto* cs = reinterpret_cast<const CREATESTRUCT*>(l);
    if (m == WM_CREATE && inner == nullptr && std::string(cs->lpszName) == "Outer") {
      inner = HWND(1);  // once
      inner = NewChild("Inner");
    }
  };
  HWND outer = NewChild("Outer");
  g_child_hook = nullptr;
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(GetWindowLongPtr(inner, GWLP_ID), 10510);
  EXPECT_EQ(GetWindowLongPtr(outer, GWLP_ID), 10511);
  EXPECT_EQ(List(), (std::vector<std::string>{"-", "10510 &1 Inner", "10511 &2 Outer *"}));
  SendMessage(frame_, WM_COMMAND, 10510, 0);
  EXPECT_EQ(Active(), inner);
  EXPECT_EQ(GetDlgItem(g_client, 10511), outer);
}

// A child's procedure need not pass WM_DESTROY on (its own cleanup answers
// it): the client still forgets a child destroyed directly, and the next
// one takes the maximised state and the frame's bar.
TEST_F(MdiTest, AChildDestroyedDirectlyLeavesTheClientEvenIfItsProcedureKeepsWmDestroy) {
  g_child_handles = [](HWND, UINT message) { return message == WM_DESTROY; };
  HWND a = NewChild("Genesis");
  HWND b = NewChild("Exodus");
  SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(b), 0);
  ASSERT_EQ(GetSubMenu(bar_, 0), GetSystemMenu(b, FALSE));
  DestroyWindow(b);
  BOOL maximized = FALSE;
  EXPECT_EQ(Active(&maximized), a);
  EXPECT_TRUE(maximized);
  EXPECT_EQ(List(), (std::vector<std::string>{"-", "10510 &1 Genesis *"}));
  EXPECT_EQ(GetSubMenu(bar_, 0), GetSystemMenu(a, FALSE));
  EXPECT_EQ(GetMenuItemCount(bar_), 5);
  DestroyWindow(a);
  EXPECT_EQ(Active(), nullptr);
  EXPECT_EQ(List(), std::vector<std::string>{});
  EXPECT_EQ(GetMenuItemCount(bar_), 1);  // the frame's own bar again
  EXPECT_EQ(GetSubMenu(bar_, 0), window_menu_);
}

}  // namespace
}  // namespace kelto::ui
