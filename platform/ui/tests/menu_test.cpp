// Menus, accelerators, hooks and help requests, offscreen: a menu bar built
// from the test program's resources and changed when its popups open, the
// menu loop driven by keys and clicks, accelerator tables with virtual keys
// and flags, and the thread hooks that modal loops offer their messages to.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/menu.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui {
namespace {

using testing::Recorder;
using testing::UiTest;

HINSTANCE Instance() {
  return reinterpret_cast<HINSTANCE>(const_cast<res::ResourceTable*>(res::ThisModuleResources()));
}

std::string Text(HMENU menu, UINT item, UINT flags) {
  char buffer[128];
  GetMenuString(menu, item, buffer, sizeof buffer, flags);
  return buffer;
}

class MenuTest : public UiTest {
 protected:
  void Key(HWND top, int key, Qt::KeyboardModifiers mods = Qt::NoModifier,
           const QString& text = QString()) {
    KeyEvent(top, QEvent::KeyPress, key, mods, text);
    KeyEvent(top, QEvent::KeyRelease, key, mods, QString());
  }
  // Messages as a main loop with an accelerator table handles them.
  static void Pump(HWND frame, HACCEL table) {
    MSG m;
    for (int i = 0; i < 1000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (table != nullptr && TranslateAccelerator(frame, table, &m)) continue;
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  std::vector<WPARAM> Commands(HWND hwnd, UINT message = WM_COMMAND) const {
    std::vector<WPARAM> out;
    for (const testing::Seen& s : Recorder::Get().seen) {
      if (s.hwnd == hwnd && s.message == message) out.push_back(s.wparam);
    }
    return out;
  }
};

TEST_F(MenuTest, AResourceMenuKeepsItsStructureFlagsAndTexts) {
  HMENU bar = LoadMenu(Instance(), MAKEINTRESOURCE(110));
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(GetMenuItemCount(bar), 4);
  HMENU file = GetSubMenu(bar, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(GetMenuItemID(bar, 0), static_cast<UINT>(-1));
  EXPECT_EQ(Text(bar, 0, MF_BYPOSITION), "&File");
  EXPECT_EQ(GetMenuItemCount(file), 5);
  EXPECT_EQ(GetMenuItemID(file, 0), 100u);
  EXPECT_EQ(GetMenuState(file, 101, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
  EXPECT_EQ(GetMenuState(file, 2, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
  // A popup's state carries its item count in the high byte.
  EXPECT_EQ(GetMenuState(file, 3, MF_BYPOSITION), MF_POPUP | (2u << 8));
  EXPECT_EQ(Text(bar, 110, MF_BYCOMMAND), "&1 kjv.nfo");  // found through the submenus
  EXPECT_EQ(GetMenuState(bar, 200, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
  MENUITEMINFO help{};
  help.cbSize = sizeof help;
  help.fMask = MIIM_FTYPE;
  ASSERT_TRUE(GetMenuItemInfo(bar, 3, TRUE, &help));
  EXPECT_EQ(help.fType & MFT_RIGHTJUSTIFY, MFT_RIGHTJUSTIFY);  // HELP: at the bar's right end
  EXPECT_EQ(GetMenuItemID(file, 9), static_cast<UINT>(-1));
  EXPECT_EQ(GetMenuState(bar, 999, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_EQ(LoadMenu(Instance(), MAKEINTRESOURCE(999)), nullptr);

  // Damaged templates are refused, never read past their end.
  const std::vector<uint8_t> whole = {0, 0, 0, 0, 0x90, 0, 'P', 0, 0, 0,  // popup "P", last
                                      0x80, 0, 7, 0, 'A', 0, 0, 0};       // its last item 7
  HMENU good = LoadMenuTemplate(whole.data(), whole.size());
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(GetMenuItemID(GetSubMenu(good, 0), 0), 7u);
  DestroyMenu(good);
  std::vector<uint8_t> deep = {0, 0, 0, 0};
  for (int i = 0; i < 20; ++i) deep.insert(deep.end(), {0x90, 0, 'P', 0, 0, 0});
  const std::vector<std::vector<uint8_t>> damaged = {
      {1, 0, 0, 0, 0x80, 0, 1, 0, 'A', 0, 0, 0},                 // another version
      std::vector<uint8_t>(whole.begin(), whole.end() - 3),     // cut inside the last text
      std::vector<uint8_t>(whole.begin(), whole.begin() + 10),  // a popup without items
      {0, 0, 0xFF, 0xFF, 0x80, 0, 1, 0, 0, 0},                  // a header past the end
      deep,                                                     // nested 20 deep
  };
  for (const std::vector<uint8_t>& bytes : damaged) {
    sys::SetLastError(0);
    EXPECT_EQ(LoadMenuTemplate(bytes.data(), bytes.size()), nullptr);
    EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_DATA);
  }
  EXPECT_TRUE(DestroyMenu(bar));
  EXPECT_FALSE(IsMenu(file));  // submenus go with their menu
}

TEST_F(MenuTest, ItemsAreChangedCheckedEnabledAndGivenBitmaps) {
  HMENU m = CreatePopupMenu();
  ASSERT_TRUE(AppendMenu(m, MF_STRING, 1, "&One"));
  ASSERT_TRUE(AppendMenu(m, MF_STRING | MF_GRAYED, 2, "&Two"));
  ASSERT_TRUE(InsertMenu(m, 1, MF_BYCOMMAND | MF_STRING, 3, "&Three"));  // before item 1
  EXPECT_EQ(GetMenuItemID(m, 0), 3u);
  EXPECT_EQ(CheckMenuItem(m, 1, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
  EXPECT_EQ(CheckMenuItem(m, 1, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
  EXPECT_EQ(CheckMenuItem(m, 77, MF_BYCOMMAND), static_cast<DWORD>(-1));
  EXPECT_EQ(EnableMenuItem(m, 2, MF_BYCOMMAND | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
  EXPECT_EQ(GetMenuState(m, 2, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED), 0u);
  // ModifyMenu replaces the text (and here the id) of the item it names.
  ASSERT_TRUE(ModifyMenu(m, 1, MF_BYCOMMAND | MF_STRING | MF_CHECKED, 11, "&Eleven\tCtrl+E"));
  EXPECT_EQ(Text(m, 11, MF_BYCOMMAND), "&Eleven\tCtrl+E");
  EXPECT_EQ(GetMenuState(m, 11, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
  // Radio items: the chosen one checked with the radio mark, the others not.
  ASSERT_TRUE(CheckMenuRadioItem(m, 0, 2, 2, MF_BYPOSITION));
  MENUITEMINFO info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE | MIIM_STATE;
  ASSERT_TRUE(GetMenuItemInfo(m, 2, TRUE, &info));
  EXPECT_TRUE(info.fType & MFT_RADIOCHECK);
  EXPECT_TRUE(info.fState & MFS_CHECKED);
  EXPECT_EQ(GetMenuState(m, 11, MF_BYCOMMAND) & MF_CHECKED, 0u);
  // Check-mark and item bitmaps are kept with the item.
  HBITMAP dot = CreateBitmap(13, 13, 1, 32, nullptr);
  ASSERT_TRUE(SetMenuItemBitmaps(m, 3, MF_BYCOMMAND, nullptr, dot));
  ASSERT_TRUE(AppendMenu(m, MF_BITMAP, 4, reinterpret_cast<const char*>(dot)));
  info = MENUITEMINFO{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_CHECKMARKS | MIIM_TYPE;
  ASSERT_TRUE(GetMenuItemInfo(m, 0, TRUE, &info));
  EXPECT_EQ(info.hbmpChecked, dot);
  ASSERT_TRUE(GetMenuItemInfo(m, 4, FALSE, &info));
  EXPECT_TRUE(info.fType & MFT_BITMAP);
  EXPECT_EQ(reinterpret_cast<HBITMAP>(info.dwTypeData), dot);
  // Deleting by position, and by an id that is not there.
  EXPECT_TRUE(DeleteMenu(m, 0, MF_BYPOSITION));
  EXPECT_FALSE(DeleteMenu(m, 77, MF_BYCOMMAND));
  EXPECT_EQ(GetMenuItemCount(m), 3);
  EXPECT_TRUE(DestroyMenu(m));
  EXPECT_FALSE(DestroyMenu(m));
  EXPECT_EQ(GetMenuItemCount(m), -1);
  DeleteObject(dot);
}

// The bar takes the top of the window; a click on "File" opens its popup
// after WM_INITMENU and WM_INITMENUPOPUP, where the owner updates it; keys
// move the selection (WM_MENUSELECT) into the submenu and back, and Enter
// chooses an item, which arrives as WM_COMMAND after the loop ends.
TEST_F(MenuTest, TheBarOpensPopupsThatTheOwnerUpdatesBeforeTheyShow) {
  HWND frame = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, testing::kClass, {10, 10, 410, 310});
  HMENU bar = LoadMenu(Instance(), MAKEINTRESOURCE(110));
  ASSERT_TRUE(SetMenu(frame, bar));
  EXPECT_EQ(GetMenu(frame), bar);
  RECT client;
  GetClientRect(frame, &client);
  EXPECT_EQ(client.bottom, 300 - GetSystemMetrics(SM_CYMENU));
  EXPECT_EQ(SendMessage(frame, WM_NCHITTEST, 0, MAKELPARAM(20, 15)), HTMENU);
  HMENU file = GetSubMenu(bar, 0);
  std::vector<std::string> shown;  // the popup's items as the loop shows them
  On(frame, WM_INITMENUPOPUP, [&](HWND, UINT, WPARAM w, LPARAM) {
    if (reinterpret_cast<HMENU>(w) == file) {
      EnableMenuItem(file, 101, MF_BYCOMMAND | MF_ENABLED);
      ModifyMenu(file, 100, MF_BYCOMMAND | MF_STRING, 100, "&New record\tCtrl+N");
    }
    return 0;
  });
  int idle = 0;
  On(frame, WM_ENTERIDLE, [&](HWND, UINT, WPARAM w, LPARAM l) {
    EXPECT_EQ(w, static_cast<WPARAM>(MSGF_MENU));
    if (idle++ == 0) {
      EXPECT_NE(reinterpret_cast<HWND>(l), frame);  // the popup's window
      shown.push_back(Text(file, 0, MF_BYPOSITION));
      shown.push_back(std::to_string(GetMenuState(file, 101, MF_BYCOMMAND) & MF_GRAYED));
      Key(frame, Qt::Key_Down);   // New record
      Key(frame, Qt::Key_Down);   // Open (no longer grayed)
      Key(frame, Qt::Key_Down);   // (the separator is skipped) Recent
      Key(frame, Qt::Key_Right);  // into Recent: its first item
      Key(frame, Qt::Key_Down);   // 2 notes.nfo
      Key(frame, Qt::Key_Return);
    }
    return 0;
  });
  Click(frame, QPoint(20, 10));
  Drain();
  EXPECT_EQ(shown, (std::vector<std::string>{"&New record\tCtrl+N", "0"}));
  const std::vector<UINT> order = Recorder::Get().Only(
      {WM_ENTERMENULOOP, WM_INITMENU, WM_INITMENUPOPUP, WM_EXITMENULOOP, WM_COMMAND}, frame);
  EXPECT_EQ(order, (std::vector<UINT>{WM_ENTERMENULOOP, WM_INITMENU, WM_INITMENUPOPUP,
                                      WM_INITMENUPOPUP, WM_EXITMENULOOP, WM_COMMAND}));
  EXPECT_EQ(Commands(frame), (std::vector<WPARAM>{MAKEWPARAM(111, 0)}));
  // WM_MENUSELECT: the bar item, then each selection (a popup by its
  // position), then the end of the menu (0xFFFF and no menu).
  std::vector<std::pair<int, int>> selects;
  LPARAM last_menu = -1;
  for (const testing::Seen& s : Recorder::Get().seen) {
    if (s.hwnd != frame || s.message != WM_MENUSELECT) continue;
    selects.emplace_back(LOWORD(s.wparam), HIWORD(s.wparam) == 0xFFFF ? 2
                                           : (HIWORD(s.wparam) & MF_POPUP) ? 1
                                                                           : 0);
    last_menu = s.lparam;
  }
  EXPECT_EQ(selects, (std::vector<std::pair<int, int>>{
                         {0, 1}, {100, 0}, {101, 0}, {3, 1}, {110, 0}, {111, 0}, {0, 2}}));
  EXPECT_EQ(last_menu, 0);
  // The Alt key alone and then a mnemonic: the same road from the keyboard.
  Recorder::Get().seen.clear();
  idle = 1;
  On(frame, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM) {
    ++idle;
    if (idle == 2) Key(frame, Qt::Key_V, Qt::NoModifier, "v");  // opens View
    if (idle == 3) Key(frame, Qt::Key_T, Qt::NoModifier, "t");  // Toolbar
    return 0;
  });
  KeyEvent(frame, QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier, QString());
  KeyEvent(frame, QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier, QString());
  Drain();
  EXPECT_EQ(Commands(frame), (std::vector<WPARAM>{MAKEWPARAM(200, 0)}));
  SetMenu(frame, nullptr);
  GetClientRect(frame, &client);
  EXPECT_EQ(client.bottom, 300);
  DestroyMenu(bar);
}

// TrackPopupMenu: with TPM_RETURNCMD the id comes back and nothing is sent;
// without it WM_COMMAND is posted; Escape, a press outside and EndMenu
// cancel; a click on an item chooses it, a click on a grayed one nothing.
TEST_F(MenuTest, TrackedPopupsReturnOrPostTheChosenCommand) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, testing::kClass, {10, 10, 410, 310});
  HMENU m = CreatePopupMenu();
  AppendMenu(m, MF_STRING, 21, "&Copy");
  AppendMenu(m, MF_STRING | MF_GRAYED, 22, "&Paste");
  AppendMenu(m, MF_STRING, 23, "&Select all");
  struct Case {
    const char* what;
    UINT flags;
    std::function<void(HWND popup)> act;
    int result;
    std::vector<WPARAM> posted;
  };
  auto key = [&](int k) { return [this, owner, k](HWND) { Key(owner, k); }; };
  auto click_item = [&](int index, Qt::MouseButton button) {
    return [this, m, index, button](HWND popup) {
      RECT r;
      ASSERT_TRUE(GetMenuItemRect(nullptr, m, static_cast<UINT>(index), &r));
      RECT pr;
      GetWindowRect(popup, &pr);
      const QPoint p(r.left - pr.left + 5, r.top - pr.top + 5);
      MouseEvent(popup, QEvent::MouseButtonPress, p, button, button);
      MouseEvent(popup, QEvent::MouseButtonRelease, p, button, Qt::NoButton);
    };
  };
  const std::vector<Case> cases = {
      {"keys, return the id", TPM_RETURNCMD,
       [&](HWND p) {
         key(Qt::Key_Down)(p);
         key(Qt::Key_Down)(p);  // the grayed item can be selected...
         key(Qt::Key_Down)(p);
         key(Qt::Key_Return)(p);
       },
       23, {}},
      {"keys, post the command", 0,
       [&](HWND p) {
         key(Qt::Key_Down)(p);
         key(Qt::Key_Return)(p);
       },
       TRUE, {MAKEWPARAM(21, 0)}},
      {"mnemonic", TPM_RETURNCMD, [&](HWND) { Key(owner, Qt::Key_S, Qt::NoModifier, "s"); }, 23, {}},
      {"escape", TPM_RETURNCMD, key(Qt::Key_Escape), 0, {}},
      {"click on an item", TPM_RETURNCMD, click_item(2, Qt::LeftButton), 23, {}},
      {"right click without TPM_RIGHTBUTTON, then escape", TPM_RETURNCMD,
       [&](HWND p) {
         click_item(0, Qt::RightButton)(p);
         key(Qt::Key_Escape)(p);
       },
       0, {}},
      {"right click with TPM_RIGHTBUTTON", TPM_RETURNCMD | TPM_RIGHTBUTTON,
       click_item(0, Qt::RightButton), 21, {}},
      {"...but not chosen: a grayed item", TPM_RETURNCMD, click_item(1, Qt::LeftButton), 0, {}},
      {"press outside", TPM_RETURNCMD,
       [&](HWND) {
         MouseEvent(owner, QEvent::MouseButtonPress, QPoint(390, 290), Qt::LeftButton,
                    Qt::LeftButton);
       },
       0, {}},
      {"EndMenu", TPM_RETURNCMD, [&](HWND) { EndMenu(); }, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder::Get().seen.clear();
    bool acted = false;
    On(owner, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM l) {
      if (!acted) {
        acted = true;
        c.act(reinterpret_cast<HWND>(l));
      }
      return 0;
    });
    EXPECT_EQ(TrackPopupMenu(m, c.flags, 100, 100, 0, owner, nullptr), c.result);
    Drain();
    EXPECT_EQ(Commands(owner), c.posted);
    EXPECT_EQ(Recorder::Get().Only({WM_INITMENUPOPUP, WM_EXITMENULOOP}, owner),
              (std::vector<UINT>{WM_INITMENUPOPUP, WM_EXITMENULOOP}));
  }
  // No loop inside a loop, and a bad menu is refused.
  On(owner, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM) {
    EXPECT_FALSE(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, owner, nullptr));
    EndMenu();
    return 0;
  });
  EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 0);
  DestroyMenu(m);
  EXPECT_FALSE(TrackPopupMenu(m, 0, 0, 0, 0, owner, nullptr));
}

TEST_F(MenuTest, TheRightButtonAsksForAContextMenuAndTheSystemMenuSendsSysCommands) {
  HWND frame = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, testing::kClass, {10, 10, 410, 310});
  HWND child = Make(WS_CHILD | WS_VISIBLE, frame, testing::kClass, {20, 20, 120, 120});
  MouseEvent(frame, QEvent::MouseButtonPress, QPoint(50, 50), Qt::RightButton, Qt::RightButton);
  MouseEvent(frame, QEvent::MouseButtonRelease, QPoint(50, 50), Qt::RightButton, Qt::NoButton);
  Drain();
  // The child's WM_CONTEXTMENU names the child and climbs to the frame.
  std::vector<testing::Seen> asked;
  for (const testing::Seen& s : Recorder::Get().seen) {
    if (s.message == WM_CONTEXTMENU) asked.push_back(s);
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].hwnd, child);
  EXPECT_EQ(asked[1].hwnd, frame);
  EXPECT_EQ(reinterpret_cast<HWND>(asked[1].wparam), child);
  POINT p{50, 50};
  ClientToScreen(frame, &p);
  EXPECT_EQ(asked[1].lparam, MAKELPARAM(p.x, p.y));

  HMENU system = GetSystemMenu(frame, FALSE);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(GetSystemMenu(frame, FALSE), system);
  EXPECT_NE(GetMenuState(system, SC_CLOSE, MF_BYCOMMAND), static_cast<UINT>(-1));
  // Alt+Space opens it; its items arrive as WM_SYSCOMMAND.
  Recorder::Get().seen.clear();
  On(frame, WM_SYSCOMMAND, [&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if ((w & 0xFFF0) == SC_CLOSE) return 0;  // kept open
    return DefWindowProc(h, msg, w, l);
  });
  bool acted = false;
  On(frame, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM) {
    if (!acted) {
      acted = true;
      Key(frame, Qt::Key_C, Qt::NoModifier, "c");
    }
    return 0;
  });
  On(frame, WM_INITMENUPOPUP, [&](HWND, UINT, WPARAM w, LPARAM l) {
    EXPECT_EQ(reinterpret_cast<HMENU>(w), system);
    EXPECT_EQ(HIWORD(static_cast<uintptr_t>(l)), 1);  // the system menu
    // Restore is grayed for a window that is not maximised.
    EXPECT_TRUE(GetMenuState(system, SC_RESTORE, MF_BYCOMMAND) & MF_GRAYED);
    return 0;
  });
  KeyEvent(frame, QEvent::KeyPress, Qt::Key_Space, Qt::AltModifier, " ");
  Drain();
  std::vector<WPARAM> commands = Commands(frame, WM_SYSCOMMAND);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), SC_CLOSE);
  EXPECT_TRUE(IsWindow(frame));
}

struct AccelCase {
  const char* what;
  int key;
  Qt::KeyboardModifiers mods;
  const char* text;
  std::vector<WPARAM> commands;
};

// Virtual-key entries match their key with exactly their Shift, Ctrl and
// Alt; character entries match the typed character; the first entry for a
// key wins; key-ups and other keys send nothing.
TEST_F(MenuTest, AcceleratorTablesMatchKeysWithExactlyTheirModifiers) {
  HWND frame = Make();
  const ACCEL entries[] = {
      {FVIRTKEY | FCONTROL, 'C', 1},
      {FVIRTKEY | FCONTROL | FSHIFT, 'C', 2},
      {FVIRTKEY, VK_F1 + 4, 3},  // F5
      {0, 'x', 4},
      {FVIRTKEY | FALT, 'Q', 5},
      {FVIRTKEY | FCONTROL, 'C', 6},  // never: the first Ctrl+C wins
  };
  HACCEL table = CreateAcceleratorTable(entries, 6);
  ASSERT_NE(table, nullptr);
  const std::vector<AccelCase> cases = {
      {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, "\x03", {MAKEWPARAM(1, 1)}},
      {"Ctrl+Shift+C", Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, "\x03",
       {MAKEWPARAM(2, 1)}},
      {"C alone", Qt::Key_C, Qt::NoModifier, "c", {}},
      {"F5", Qt::Key_F5, Qt::NoModifier, "", {MAKEWPARAM(3, 1)}},
      {"Shift+F5", Qt::Key_F5, Qt::ShiftModifier, "", {}},
      {"x typed", Qt::Key_X, Qt::NoModifier, "x", {MAKEWPARAM(4, 1)}},
      {"X typed", Qt::Key_X, Qt::ShiftModifier, "X", {}},
      {"Alt+Q", Qt::Key_Q, Qt::AltModifier, "q", {MAKEWPARAM(5, 1)}},
  };
  for (const AccelCase& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder::Get().seen.clear();
    KeyEvent(frame, QEvent::KeyPress, c.key, c.mods, QString::fromLatin1(c.text));
    KeyEvent(frame, QEvent::KeyRelease, c.key, c.mods, QString());
    Pump(frame, table);
    EXPECT_EQ(Commands(frame), c.commands);
  }
  // A grayed item of the window's bar takes the key but sends no command.
  HMENU bar = CreateMenu();
  HMENU edit = CreatePopupMenu();
  AppendMenu(edit, MF_STRING | MF_GRAYED, 3, "&Refresh\tF5");
  AppendMenu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(edit), "&Edit");
  SetMenu(frame, bar);
  Recorder::Get().seen.clear();
  Key(frame, Qt::Key_F5);
  Pump(frame, table);
  EXPECT_TRUE(Commands(frame).empty());
  EXPECT_EQ(Recorder::Get().Only({WM_INITMENU, WM_INITMENUPOPUP, WM_KEYDOWN}, frame),
            (std::vector<UINT>{WM_INITMENU, WM_INITMENUPOPUP}));

  ACCEL copy[8];
  EXPECT_EQ(CopyAcceleratorTable(table, nullptr, 0), 6);
  ASSERT_EQ(CopyAcceleratorTable(table, copy, 8), 6);
  EXPECT_EQ(copy[2].key, VK_F1 + 4);
  EXPECT_TRUE(DestroyAcceleratorTable(table));
  EXPECT_FALSE(DestroyAcceleratorTable(table));
  MSG msg{frame, WM_KEYDOWN, 'C', 0, 0, {}};
  EXPECT_EQ(TranslateAccelerator(frame, table, &msg), 0);
  EXPECT_EQ(CreateAcceleratorTable(entries, 0), nullptr);
}

TEST_F(MenuTest, AcceleratorsLoadFromResourcesAndKeysHaveNames) {
  HACCEL table = LoadAccelerators(Instance(), MAKEINTRESOURCE(111));
  ASSERT_NE(table, nullptr);
  ACCEL a[4];
  ASSERT_EQ(CopyAcceleratorTable(table, a, 4), 4);
  EXPECT_EQ(a[0].fVirt, FVIRTKEY | FCONTROL);
  EXPECT_EQ(a[0].key, 'N');
  EXPECT_EQ(a[0].cmd, 100);
  EXPECT_EQ(a[1].key, VK_F1 + 4);
  EXPECT_EQ(a[2].fVirt, 0);
  EXPECT_EQ(a[2].key, 'x');
  EXPECT_EQ(a[3].fVirt, FVIRTKEY | FCONTROL | FSHIFT | FNOINVERT);
  DestroyAcceleratorTable(table);
  EXPECT_EQ(LoadAccelerators(Instance(), MAKEINTRESOURCE(999)), nullptr);

  struct Name {
    UINT vk;
    bool extended;
    const char* name;
  };
  const Name names[] = {{'A', false, "A"},          {'7', false, "7"},
                        {VK_F1 + 4, false, "F5"},   {VK_F12, false, "F12"},
                        {VK_CONTROL, false, "Ctrl"}, {VK_SHIFT, false, "Shift"},
                        {VK_MENU, false, "Alt"},    {VK_DELETE, true, "Delete"},
                        {VK_NUMPAD0 + 7, false, "Num 7"}, {VK_NEXT, true, "Page Down"},
                        {VK_OEM_COMMA, false, ","}, {VK_SPACE, false, "Space"}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    UINT scan = MapVirtualKey(n.vk, MAPVK_VK_TO_VSC);
    if (n.vk == VK_NUMPAD0 + 7) scan = 0x47;
    const LONG lparam = static_cast<LONG>((scan << 16) | (n.extended ? 1u << 24 : 0));
    char text[64];
    EXPECT_EQ(GetKeyNameText(lparam, text, sizeof text), static_cast<int>(std::strlen(n.name)));
    EXPECT_STREQ(text, n.name);
  }
  char small[3];
  EXPECT_EQ(GetKeyNameText(static_cast<LONG>(0x51u << 16 | 1u << 24), small, 3), 2);
  EXPECT_STREQ(small, "Pa");
}

// A message-filter hook, as the viewer's popup windows install it, sees the
// dialog messages of a modeless dialog (code MSGF_DIALOGBOX) and of a modal
// one, and turns the frame's accelerator keys into the frame's commands;
// keys it leaves go on to the dialog's controls. Menus offer theirs with
// MSGF_MENU.
HWND g_dialog = nullptr;
HWND g_frame = nullptr;
HACCEL g_table = nullptr;
std::vector<std::pair<int, UINT>> g_filtered;
HHOOK g_hook = nullptr;

LRESULT FilterHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code < 0) return CallNextHookEx(g_hook, code, wparam, lparam);
  auto* msg = reinterpret_cast<MSG*>(lparam);
  if (msg->message == WM_KEYDOWN) g_filtered.emplace_back(code, static_cast<UINT>(msg->wParam));
  if (code == MSGF_DIALOGBOX && (msg->hwnd == g_dialog || IsChild(g_dialog, msg->hwnd)))
    return TranslateAccelerator(g_frame, g_table, msg);
  return CallNextHookEx(g_hook, code, wparam, lparam);
}

INT_PTR PlainDialog(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wparam));
    return TRUE;
  }
  return message == WM_INITDIALOG;
}

TEST_F(MenuTest, AMessageFilterHookSeesAPopupsDialogMessages) {
  g_frame = Make();
  const ACCEL entries[] = {{FVIRTKEY, VK_F1 + 4, 77}};
  g_table = CreateAcceleratorTable(entries, 1);
  EXPECT_EQ(SetWindowsHookEx(WH_MSGFILTER, FilterHook, nullptr, 0), nullptr);  // global: refused
  g_hook = SetWindowsHookEx(WH_MSGFILTER, FilterHook, nullptr, GetCurrentThreadId());
  ASSERT_NE(g_hook, nullptr);
  g_dialog = CreateDialogParam(Instance(), MAKEINTRESOURCE(102), g_frame, PlainDialog, 0);
  ASSERT_NE(g_dialog, nullptr);
  HWND edit = GetDlgItem(g_dialog, 101);
  SetFocus(edit);
  g_filtered.clear();
  auto pump = [&] {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (!IsDialogMessage(g_dialog, &m)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
      }
    }
  };
  KeyEvent(g_dialog, QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier, QString());
  KeyEvent(g_dialog, QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  pump();
  EXPECT_EQ(g_filtered, (std::vector<std::pair<int, UINT>>{{MSGF_DIALOGBOX, VK_F1 + 4},
                                                           {MSGF_DIALOGBOX, 'A'}}));
  EXPECT_EQ(Commands(g_frame), (std::vector<WPARAM>{MAKEWPARAM(77, 1)}));
  char text[16];
  GetWindowText(edit, text, sizeof text);
  EXPECT_STREQ(text, "a");  // the hook left that key to the edit
  DestroyWindow(g_dialog);

  // A modal dialog's loop and a menu's loop offer their messages too.
  g_filtered.clear();
  HWND owner = g_frame;
  On(owner, WM_ENTERIDLE, [&](HWND, UINT, WPARAM w, LPARAM l) {
    const HWND shown = reinterpret_cast<HWND>(l);
    if (w == MSGF_DIALOGBOX && g_filtered.empty()) {
      KeyEvent(shown, QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier, QString());
      KeyEvent(shown, QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString());
    }
    if (w == MSGF_MENU && g_filtered.size() == 2) Key(owner, Qt::Key_Escape);
    return 0;
  });
  g_dialog = nullptr;  // the modal dialog's keys are only recorded
  EXPECT_EQ(DialogBoxParam(Instance(), MAKEINTRESOURCE(102), owner, PlainDialog, 0), IDCANCEL);
  HMENU m = CreatePopupMenu();
  AppendMenu(m, MF_STRING, 1, "&One");
  TrackPopupMenu(m, TPM_RETURNCMD, 50, 50, 0, owner, nullptr);
  DestroyMenu(m);
  EXPECT_EQ(g_filtered, (std::vector<std::pair<int, UINT>>{{MSGF_DIALOGBOX, VK_F1 + 4},
                                                           {MSGF_DIALOGBOX, VK_ESCAPE},
                                                           {MSGF_MENU, VK_ESCAPE}}));
  EXPECT_TRUE(UnhookWindowsHookEx(g_hook));
  EXPECT_FALSE(UnhookWindowsHookEx(g_hook));
  DestroyAcceleratorTable(g_table);
}

std::vector<MOUSEHOOKSTRUCT> g_mouse;
HHOOK g_mouse_hook = nullptr;
LRESULT MouseHook(int code, WPARAM wparam, LPARAM lparam) {
  const auto* info = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lparam);
  if (code == HC_ACTION) g_mouse.push_back(*info);
  if (code == HC_ACTION && wparam == WM_LBUTTONDOWN) return 1;  // presses are swallowed
  return CallNextHookEx(g_mouse_hook, code, wparam, lparam);
}

TEST_F(MenuTest, AMouseHookSeesTheThreadsMouseMessagesAndCanSwallowThem) {
  HWND frame = Make();
  HWND child = Make(WS_CHILD | WS_VISIBLE, frame, testing::kClass, {20, 20, 120, 120});
  g_mouse_hook = SetWindowsHookEx(WH_MOUSE, MouseHook, nullptr, GetCurrentThreadId());
  ASSERT_NE(g_mouse_hook, nullptr);
  g_mouse.clear();
  Click(frame, QPoint(50, 50));
  Drain();
  EXPECT_EQ(Recorder::Get().Only({WM_LBUTTONDOWN, WM_LBUTTONUP}, child),
            (std::vector<UINT>{WM_LBUTTONUP}));
  ASSERT_GE(g_mouse.size(), 2u);
  EXPECT_EQ(g_mouse[0].hwnd, child);
  POINT p{50, 50};
  ClientToScreen(frame, &p);
  EXPECT_EQ(g_mouse[0].pt.x, p.x);
  EXPECT_EQ(g_mouse[0].wHitTestCode, static_cast<UINT>(HTCLIENT));
  UnhookWindowsHookEx(g_mouse_hook);
  Recorder::Get().seen.clear();
  Click(frame, QPoint(50, 50));
  Drain();
  EXPECT_EQ(Recorder::Get().Only({WM_LBUTTONDOWN, WM_LBUTTONUP}, child),
            (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
}

// The owner may destroy or empty a menu from WM_MENUSELECT while the loop
// runs (a mnemonic selects an item and then chooses it): the loop must find
// the menu again rather than use the one it held, and choose nothing.
TEST_F(MenuTest, TheLoopSurvivesItsMenuDestroyedOrEmptiedWhileAnItemIsSelected) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, testing::kClass, {10, 10, 410, 310});
  struct Case {
    const char* what;
    bool destroy;  // destroy the menu, or else delete its items
    bool end;      // and end the menu there
  };
  // A destroyed menu ends the loop by itself: nothing is left to wait on.
  for (const Case& c : {Case{"destroyed", true, true}, Case{"emptied", false, true},
                        Case{"destroyed without EndMenu", true, false}}) {
    SCOPED_TRACE(c.what);
    HMENU m = CreatePopupMenu();
    AppendMenu(m, MF_STRING, 21, "&Copy");
    AppendMenu(m, MF_STRING, 23, "&Select all");
    On(owner, WM_MENUSELECT, [&](HWND, UINT, WPARAM w, LPARAM l) {
      if (reinterpret_cast<HMENU>(l) == m && HIWORD(w) != 0xFFFF) {
        if (c.destroy) {
          DestroyMenu(m);
        } else {
          while (GetMenuItemCount(m) > 0) DeleteMenu(m, 0, MF_BYPOSITION);
        }
        if (c.end) EndMenu();
      }
      return 0;
    });
    bool acted = false;
    On(owner, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM) {
      if (!acted) {
        acted = true;
        Key(owner, Qt::Key_S, Qt::NoModifier, "s");
      }
      return 0;
    });
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 100, 100, 0, owner, nullptr), 0);
    if (!c.destroy) DestroyMenu(m);
  }
  On(owner, WM_MENUSELECT, [](HWND, UINT, WPARAM, LPARAM) { return 0; });
  On(owner, WM_ENTERIDLE, [](HWND, UINT, WPARAM, LPARAM) { return 0; });

  // Alt with a letter: the owner takes the bar off and destroys it from
  // WM_MENUSELECT of the item; the loop ends without a command.
  HMENU bar = CreateMenu();
  AppendMenu(bar, MF_STRING, 40, "&Go");
  AppendMenu(bar, MF_STRING, 41, "&Back");
  ASSERT_TRUE(SetMenu(owner, bar));
  On(owner, WM_MENUSELECT, [&](HWND, UINT, WPARAM w, LPARAM l) {
    if (reinterpret_cast<HMENU>(l) == bar && HIWORD(w) != 0xFFFF) {
      SetMenu(owner, nullptr);
      DestroyMenu(bar);
    }
    return 0;
  });
  Recorder::Get().seen.clear();
  SendMessage(owner, WM_SYSCOMMAND, SC_KEYMENU, 'b');
  Drain();
  EXPECT_EQ(Commands(owner), std::vector<WPARAM>{});
  EXPECT_FALSE(IsMenu(bar));
}

// An owner that destroys the menu or itself while it measures or draws an
// item: the popup or the bar stops drawing and the loop ends, with nothing
// chosen and nothing used after it went.
TEST_F(MenuTest, AnOwnerThatDestroysTheMenuOrItselfWhileDrawingAnItemEndsTheMenu) {
  struct Case {
    const char* what;
    UINT message;  // WM_MEASUREITEM or WM_DRAWITEM
    bool window;   // destroy the owner, or else the menu
    bool bar;      // the item is on the bar, or else in a tracked popup
  };
  const Case cases[] = {
      {"popup, measure, menu", WM_MEASUREITEM, false, false},
      {"popup, measure, window", WM_MEASUREITEM, true, false},
      {"popup, draw, menu", WM_DRAWITEM, false, false},
      {"popup, draw, window", WM_DRAWITEM, true, false},
      {"bar, measure, menu", WM_MEASUREITEM, false, true},
      {"bar, measure, window", WM_MEASUREITEM, true, true},
      {"bar, draw, menu", WM_DRAWITEM, false, true},
      {"bar, draw, window", WM_DRAWITEM, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND owner =
        Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, testing::kClass, {10, 10, 410, 310});
    HMENU m = c.bar ? CreateMenu() : CreatePopupMenu();
    AppendMenu(m, MF_OWNERDRAW, 31, nullptr);
    AppendMenu(m, MF_OWNERDRAW, 32, nullptr);
    AppendMenu(m, MF_STRING, 33, "&Plain");
    int asked = 0;
    auto act = [&](HWND, UINT message, WPARAM, LPARAM l) -> LRESULT {
      if (message == WM_MEASUREITEM) {
        auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
        mi->itemWidth = 40;
        mi->itemHeight = 20;
      }
      if (message == c.message && asked++ == 0) {
        if (c.window) {
          DestroyWindow(owner);
        } else {
          DestroyMenu(m);
        }
      }
      return TRUE;
    };
    On(owner, WM_MEASUREITEM, act);
    On(owner, WM_DRAWITEM, act);
    On(owner, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM) {
      ADD_FAILURE() << "the loop waited on a menu that went";
      EndMenu();
      return 0;
    });
    if (c.bar) {
      ASSERT_TRUE(SetMenu(owner, m));
      DrawMenuBar(owner);
      if (IsWindow(owner)) {
        SendMessage(owner, WM_SYSCOMMAND, SC_KEYMENU, 'p');
        Drain();
      }
    } else {
      EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 100, 100, 0, owner, nullptr), 0);
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(IsWindow(owner), !c.window);
    if (IsWindow(owner)) DestroyWindow(owner);
    if (IsMenu(m)) DestroyMenu(m);
  }
}

// A menu may hold itself (or an ancestor) as a submenu: a search by command
// through the submenus visits each menu once instead of walking the loop.
TEST_F(MenuTest, ASearchByCommandEndsOnMenusThatHoldThemselves) {
  HMENU m = CreatePopupMenu();
  AppendMenu(m, MF_STRING, 5, "&Five");
  for (int i = 0; i < 4; ++i) AppendMenu(m, MF_POPUP, reinterpret_cast<UINT_PTR>(m), "&Again");
  EXPECT_EQ(GetMenuState(m, 999, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_EQ(CheckMenuItem(m, 999, MF_BYCOMMAND | MF_CHECKED), static_cast<DWORD>(-1));
  EXPECT_EQ(CheckMenuItem(m, 5, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
  EXPECT_TRUE(DestroyMenu(m));
  EXPECT_FALSE(IsMenu(m));
}

// F1 sends WM_HELP for the focused window, which climbs to the frame; F1 in
// a menu asks for the selected item's help.
TEST_F(MenuTest, F1AsksForHelpOnTheFocusedWindowOrTheSelectedMenuItem) {
  HWND frame = Make();
  HWND child = CreateWindowEx(0, testing::kClass, "", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, frame,
                              reinterpret_cast<HMENU>(229), nullptr, nullptr);
  made_.push_back(child);
  std::vector<HELPINFO> asked;
  On(frame, WM_HELP, [&](HWND, UINT, WPARAM, LPARAM l) {
    asked.push_back(*reinterpret_cast<const HELPINFO*>(l));
    return 1;
  });
  SetActiveWindow(frame);
  SetFocus(child);
  Key(frame, Qt::Key_F1);
  Drain();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].iContextType, HELPINFO_WINDOW);
  EXPECT_EQ(asked[0].iCtrlId, 229);
  EXPECT_EQ(asked[0].hItemHandle, child);

  HMENU m = CreatePopupMenu();
  AppendMenu(m, MF_STRING, 1030, "&Contents");
  AppendMenu(m, MF_STRING, 1031, "&Search");
  int idle = 0;
  On(frame, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM) {
    if (idle++ == 0) {
      Key(frame, Qt::Key_Down);
      Key(frame, Qt::Key_Down);
      Key(frame, Qt::Key_F1);
      Key(frame, Qt::Key_Escape);
    }
    return 0;
  });
  TrackPopupMenu(m, TPM_RETURNCMD, 50, 50, 0, frame, nullptr);
  DestroyMenu(m);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].iContextType, HELPINFO_MENUITEM);
  EXPECT_EQ(asked[1].iCtrlId, 1031);
  EXPECT_EQ(asked[1].hItemHandle, m);
}

// Owner-drawn items: the owner gives each one's size once (WM_MEASUREITEM)
// and draws it whenever its menu is drawn (WM_DRAWITEM), told its state.
TEST_F(MenuTest, OwnerDrawnItemsAreMeasuredAndDrawnByTheirOwner) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, testing::kClass, {10, 10, 410, 310});
  const COLORREF red = RGB(200, 0, 0);
  std::vector<MEASUREITEMSTRUCT> measured;
  std::vector<DRAWITEMSTRUCT> drawn;
  On(owner, WM_MEASUREITEM, [&](HWND, UINT, WPARAM w, LPARAM l) {
    EXPECT_EQ(w, 0u);
    auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
    measured.push_back(*mi);
    mi->itemWidth = 60;
    mi->itemHeight = mi->itemID == 41 ? 15 : 25;
    return TRUE;
  });
  On(owner, WM_DRAWITEM, [&](HWND, UINT, WPARAM w, LPARAM l) {
    EXPECT_EQ(w, 0u);
    const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
    drawn.push_back(*di);
    HBRUSH brush = CreateSolidBrush(red);
    FillRect(di->hDC, &di->rcItem, brush);
    DeleteObject(brush);
    return TRUE;
  });
  auto last_draw = [&](UINT id) {
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
      if (it->itemID == id) return *it;
    }
    ADD_FAILURE() << "item " << id << " was never drawn";
    return DRAWITEMSTRUCT{};
  };

  HMENU m = CreatePopupMenu();
  AppendMenu(m, MF_OWNERDRAW, 31, reinterpret_cast<const char*>(uintptr_t{0x1234}));
  AppendMenu(m, MF_OWNERDRAW | MF_GRAYED | MF_CHECKED, 32,
             reinterpret_cast<const char*>(uintptr_t{0x5678}));
  AppendMenu(m, MF_STRING, 33, "&Plain");
  auto first_shown = [&](HWND popup) {
      ASSERT_EQ(measured.size(), 2u);
      EXPECT_EQ(measured[0].CtlType, ODT_MENU);
      EXPECT_EQ(measured[0].itemID, 31u);
      EXPECT_EQ(measured[0].itemData, 0x1234u);
      EXPECT_EQ(measured[1].itemID, 32u);
      EXPECT_EQ(measured[1].itemData, 0x5678u);
      EXPECT_EQ(last_draw(31).CtlType, ODT_MENU);
      EXPECT_EQ(last_draw(31).itemState, 0u);
      EXPECT_EQ(last_draw(31).itemData, 0x1234u);
      EXPECT_EQ(last_draw(31).hwndItem, reinterpret_cast<HWND>(m));
      EXPECT_EQ(last_draw(32).itemState, ODS_GRAYED | ODS_CHECKED);
      // The items take the height their owner gave, and the owner's drawing
      // is what the popup shows.
      RECT r, pr;
      EXPECT_TRUE(GetMenuItemRect(nullptr, m, 0, &r));
      EXPECT_EQ(r.bottom - r.top, 25);
      EXPECT_GE(r.right - r.left, 60);
      GetWindowRect(popup, &pr);
      EXPECT_EQ(last_draw(31).rcItem.top, r.top - pr.top);
      HDC dc = GetDC(popup);
      EXPECT_EQ(GetPixel(dc, (r.left + r.right) / 2 - pr.left, (r.top + r.bottom) / 2 - pr.top),
                red);
      ReleaseDC(popup, dc);
  };
  int idle = 0;
  On(owner, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM l) {
    if (idle == 0) {
      first_shown(reinterpret_cast<HWND>(l));
      Key(owner, Qt::Key_Down);  // selects the first item: it is drawn selected
    } else if (idle == 1) {
      EXPECT_EQ(last_draw(31).itemState, ODS_SELECTED);
      Key(owner, Qt::Key_Escape);
    }
    ++idle;
    return 0;
  });
  EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 100, 100, 0, owner, nullptr), 0);
  EXPECT_GE(idle, 2);
  // Sizes are asked once; a changed item is asked again.
  On(owner, WM_ENTERIDLE, [&](HWND, UINT, WPARAM, LPARAM) {
    Key(owner, Qt::Key_Escape);
    return 0;
  });
  ModifyMenu(m, 32, MF_BYCOMMAND | MF_OWNERDRAW, 32, reinterpret_cast<const char*>(uintptr_t{9}));
  EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 100, 100, 0, owner, nullptr), 0);
  ASSERT_EQ(measured.size(), 3u);
  EXPECT_EQ(measured[2].itemData, 9u);
  DestroyMenu(m);

  // On the bar the owner's width is the item's width.
  HMENU bar = CreateMenu();
  AppendMenu(bar, MF_OWNERDRAW, 41, nullptr);
  AppendMenu(bar, MF_STRING, 42, "&Go");
  drawn.clear();
  ASSERT_TRUE(SetMenu(owner, bar));
  DrawMenuBar(owner);
  EXPECT_EQ(last_draw(41).hwndItem, reinterpret_cast<HWND>(bar));
  RECT r;
  ASSERT_TRUE(GetMenuItemRect(owner, bar, 0, &r));
  EXPECT_EQ(r.right - r.left, 60);
  ASSERT_TRUE(GetMenuItemRect(owner, bar, 1, &r));
  RECT wr;
  GetWindowRect(owner, &wr);
  EXPECT_EQ(last_draw(41).rcItem.right, r.left - wr.left);
}

// A top-level window's menu bar comes from CreateWindowEx's menu, else from
// its class's menu (by number or by name); it is there before WM_CREATE,
// its client area leaves the bar's room, and it goes with the window. A
// child's "menu" is its id.
TEST_F(MenuTest, TopLevelWindowsTakeTheirMenuFromCreationOrTheirClass) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Recorder::CALLBACK_Proc;
  wc.hInstance = Instance();
  wc.lpszMenuName = MAKEINTRESOURCE(110);
  wc.lpszClassName = "Kelto Test Numbered Menu";
  ASSERT_NE(RegisterClass(&wc), 0);
  {
    std::string name = "ViewerMenu";  // the class keeps its own copy
    wc.lpszMenuName = name.c_str();
    wc.lpszClassName = "Kelto Test Named Menu";
    ASSERT_NE(RegisterClass(&wc), 0);
    name.assign("overwritten");
  }
  HMENU given = CreateMenu();
  AppendMenu(given, MF_STRING, 600, "&Given");
  struct Case {
    const char* what;
    const char* cls;
    HMENU menu;
    std::string first;  // the bar's first item, "" for no bar
  };
  const Case cases[] = {
      {"the class menu by number", "Kelto Test Numbered Menu", nullptr, "&File"},
      {"the class menu by name", "Kelto Test Named Menu", nullptr, "&Go"},
      {"the creation menu first", "Kelto Test Named Menu", given, "&Given"},
      {"no menu", testing::kClass, nullptr, ""},
      {"no menu handle: ignored", testing::kClass, reinterpret_cast<HMENU>(uintptr_t{1001}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HMENU at_create = reinterpret_cast<HMENU>(uintptr_t{1});
    RECT client_at_create{};
    On(nullptr, WM_CREATE, [&](HWND h, UINT, WPARAM, LPARAM) {
      at_create = GetMenu(h);
      GetClientRect(h, &client_at_create);
      return 0;
    });
    HWND top = CreateWindowEx(0, c.cls, "top", WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr,
                              c.menu, c.cls == testing::kClass ? nullptr : Instance(), nullptr);
    ASSERT_NE(top, nullptr);
    Recorder::Get().handlers.erase({nullptr, WM_CREATE});
    HMENU bar = GetMenu(top);
    EXPECT_EQ(at_create, bar);
    if (c.first.empty()) {
      EXPECT_EQ(bar, nullptr);
      EXPECT_EQ(client_at_create.bottom, 200);
    } else {
      ASSERT_NE(bar, nullptr);
      EXPECT_EQ(Text(bar, 0, MF_BYPOSITION), c.first);
      EXPECT_EQ(client_at_create.bottom, 200 - GetSystemMetrics(SM_CYMENU));
      EXPECT_EQ(SendMessage(top, WM_NCHITTEST, 0, MAKELPARAM(30, 15)), HTMENU);
    }
    DestroyWindow(top);
    if (bar != nullptr) {
      EXPECT_FALSE(IsMenu(bar));  // the bar went with its window
    }
  }
  // A child's menu argument is its id; its class menu is not used.
  HWND parent = Make();
  HWND child = CreateWindowEx(0, "Kelto Test Numbered Menu", "", WS_CHILD, 0, 0, 50, 50, parent,
                              reinterpret_cast<HMENU>(uintptr_t{77}), Instance(), nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetMenu(child), nullptr);
  EXPECT_EQ(GetDlgCtrlID(child), 77);
  UnregisterClass("Kelto Test Numbered Menu", Instance());
  UnregisterClass("Kelto Test Named Menu", Instance());
}

// A hook that unhooks itself (or the next one) while it runs still passes
// the message on to the hooks after it with CallNextHookEx.
HHOOK g_chain[3];
std::vector<int> g_called;
bool g_unhook_next = false;
LRESULT ChainHook(int which, int code, WPARAM w, LPARAM l) {
  g_called.push_back(which);
  if (which == 0) return 7;  // the oldest answers
  if (which == 2) UnhookWindowsHookEx(g_unhook_next ? g_chain[1] : g_chain[2]);
  return CallNextHookEx(g_chain[which], code, w, l);
}
LRESULT ChainHook0(int code, WPARAM w, LPARAM l) { return ChainHook(0, code, w, l); }
LRESULT ChainHook1(int code, WPARAM w, LPARAM l) { return ChainHook(1, code, w, l); }
LRESULT ChainHook2(int code, WPARAM w, LPARAM l) { return ChainHook(2, code, w, l); }

TEST_F(MenuTest, AHookThatUnhooksItselfStillPassesTheMessageOn) {
  struct Case {
    const char* what;
    bool unhook_next;
    std::vector<int> first, then;
  };
  const Case cases[] = {
      {"itself", false, {2, 1, 0}, {1, 0}},
      {"the next one: skipped", true, {2, 0}, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HOOKPROC procs[] = {ChainHook0, ChainHook1, ChainHook2};
    for (int i = 0; i < 3; ++i)
      g_chain[i] = SetWindowsHookEx(WH_MSGFILTER, procs[i], nullptr, GetCurrentThreadId());
    g_unhook_next = c.unhook_next;
    MSG m{};
    g_called.clear();
    EXPECT_TRUE(CallMsgFilter(&m, MSGF_MENU));  // the oldest hook's answer came back
    EXPECT_EQ(g_called, c.first);
    g_called.clear();
    EXPECT_TRUE(CallMsgFilter(&m, MSGF_MENU));
    EXPECT_EQ(g_called, c.then);
    for (HHOOK h : g_chain) UnhookWindowsHookEx(h);
  }
  EXPECT_EQ(CallNextHookEx(g_chain[0], 0, 0, 0), 0);  // no such hook any more
}

// Menus nested far deeper than any stack allows recursion for are destroyed
// with all their submenus.
TEST_F(MenuTest, AChainOfAHundredThousandNestedSubmenusIsDestroyed) {
  HMENU root = CreatePopupMenu();
  HMENU last = root;
  for (int i = 0; i < 100000; ++i) {
    HMENU sub = CreatePopupMenu();
    ASSERT_TRUE(AppendMenu(last, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "&Deeper"));
    last = sub;
  }
  AppendMenu(last, MF_POPUP, reinterpret_cast<UINT_PTR>(root), "&Around");  // and a cycle
  EXPECT_TRUE(DestroyMenu(root));
  EXPECT_FALSE(IsMenu(root));
  EXPECT_FALSE(IsMenu(last));
}

}  // namespace
}  // namespace kelto::ui
