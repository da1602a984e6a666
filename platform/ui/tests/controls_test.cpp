// The standard controls on their own: edits (limits, styles, undo, lines,
// keyboard selection), list boxes (sorting, finding, selection and its
// notifications), combo boxes (keys, dropping down, the edit's changes,
// owner-drawn items passed on as the combo box's).
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui::testing {
namespace {

class ControlsTest : public UiTest {
 protected:
  HWND Control(HWND parent, const char* cls, DWORD style, RECT r, int id, const char* text = "") {
    HWND h = CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top,
                            r.right - r.left, r.bottom - r.top, parent,
                            reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
    EXPECT_NE(h, nullptr) << cls;
    return h;
  }
  // The notifications a parent heard from control `id`, then forgets them.
  static std::vector<WORD> Notes(int id) {
    std::vector<WORD> out;
    auto& seen = Recorder::Get().seen;
    for (const Seen& s : seen) {
      if (s.message == WM_COMMAND && LOWORD(s.wparam) == id) out.push_back(HIWORD(s.wparam));
    }
    seen.clear();
    return out;
  }
  static std::string Text(HWND h) {
    char buffer[256];
    GetWindowText(h, buffer, sizeof buffer);
    return buffer;
  }
  static void Type(HWND h, const std::string& s) {
    for (unsigned char c : s) SendMessage(h, WM_CHAR, c, 1);
  }
};

TEST_F(ControlsTest, EditsKeepTheirLimitStylesAndOneLevelOfUndo) {
  HWND top = Make();
  HWND edit = Control(top, "EDIT", WS_BORDER | ES_AUTOHSCROLL, {10, 10, 200, 30}, 1);
  SendMessage(edit, EM_LIMITTEXT, 5, 0);
  Notes(1);
  Type(edit, "abcdefg");
  EXPECT_EQ(Text(edit), "abcde");
  std::vector<WORD> notes = Notes(1);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), EN_CHANGE), 5);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), EN_MAXTEXT), 2);
  // A replacement cut to the limit; then undo and redo.
  SendMessage(edit, EM_SETSEL, 1, 3);
  EXPECT_EQ(SendMessage(edit, EM_GETSEL, 0, 0), MAKELPARAM(1, 3));
  SendMessage(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("XYZW"));
  EXPECT_EQ(Text(edit), "aXYde");
  EXPECT_TRUE(SendMessage(edit, EM_GETMODIFY, 0, 0));
  EXPECT_TRUE(SendMessage(edit, EM_UNDO, 0, 0));
  EXPECT_EQ(Text(edit), "abcde");
  SendMessage(edit, EM_UNDO, 0, 0);
  EXPECT_EQ(Text(edit), "aXYde");
  // Backspace and Delete at the ends of a selection.
  SendMessage(edit, EM_SETSEL, 0, 0);
  SendMessage(edit, WM_KEYDOWN, VK_DELETE, 0);
  EXPECT_EQ(Text(edit), "XYde");
  SendMessage(edit, EM_SETSEL, 4, -1);
  Type(edit, "\b");
  EXPECT_EQ(Text(edit), "XYd");

  struct Case {
    DWORD style;
    const char* typed;
    const char* text;
  };
  const Case cases[] = {{ES_NUMBER, "1a2-3", "123"},
                        {ES_UPPERCASE, "caf\xE9", "CAF\xC9"},
                        {ES_LOWERCASE, "ABC", "abc"},
                        {ES_READONLY, "abc", ""},
                        {0, "a\tb", "ab"}};
  int id = 10;
  for (const Case& c : cases) {
    HWND e = Control(top, "EDIT", c.style, {10, 40, 200, 60}, id++);
    Type(e, c.typed);
    EXPECT_EQ(Text(e), c.text) << c.style;
    DestroyWindow(e);
  }
  // A password edit keeps its text but shows the character.
  HWND secret = Control(top, "EDIT", ES_PASSWORD, {10, 40, 200, 60}, 20);
  SendMessage(secret, EM_SETPASSWORDCHAR, '*', 0);
  Type(secret, "pw");
  EXPECT_EQ(Text(secret), "pw");
  EXPECT_EQ(SendMessage(secret, EM_GETPASSWORDCHAR, 0, 0), '*');
}

TEST_F(ControlsTest, MultilineEditsCountTheirLinesAndMoveBetweenThem) {
  HWND top = Make();
  HWND edit = Control(top, "EDIT", ES_MULTILINE | ES_WANTRETURN, {10, 10, 200, 100}, 1);
  SendMessage(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("first\r\nsecond line\r\n3"));
  EXPECT_EQ(SendMessage(edit, EM_GETLINECOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessage(edit, EM_LINEINDEX, 1, 0), 7);
  EXPECT_EQ(SendMessage(edit, EM_LINEINDEX, 3, 0), -1);
  EXPECT_EQ(SendMessage(edit, EM_LINELENGTH, 8, 0), 11);
  EXPECT_EQ(SendMessage(edit, EM_LINEFROMCHAR, 20, 0), 2);
  char line[16] = {};
  line[0] = sizeof line;
  EXPECT_EQ(SendMessage(edit, EM_GETLINE, 1, reinterpret_cast<LPARAM>(line)), 11);
  EXPECT_EQ(std::string(line, 11), "second line");
  // Down from column 4 of the first line, then End, then a new line typed.
  SendMessage(edit, EM_SETSEL, 4, 4);
  SendMessage(edit, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(SendMessage(edit, EM_GETSEL, 0, 0), MAKELPARAM(11, 11));
  SendMessage(edit, WM_KEYDOWN, VK_END, 0);
  Type(edit, "\r!");
  EXPECT_EQ(Text(edit), "first\r\nsecond line\r\n!\r\n3");
  // Backspace takes a line end as one.
  SendMessage(edit, EM_SETSEL, 20, 20);  // at the start of the line "!"
  Type(edit, "\b");
  EXPECT_EQ(Text(edit), "first\r\nsecond line!\r\n3");
  // Enter reaches a multiline edit with ES_WANTRETURN only.
  MSG enter{edit, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
  EXPECT_TRUE(SendMessage(edit, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&enter)) &
              DLGC_WANTALLKEYS);
  HWND plain = Control(top, "EDIT", ES_MULTILINE, {10, 110, 200, 150}, 2);
  enter.hwnd = plain;
  EXPECT_FALSE(SendMessage(plain, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&enter)) &
               DLGC_WANTALLKEYS);
}

TEST_F(ControlsTest, ListBoxesSortFindAndNotifyOnlyTheUsersSelections) {
  HWND top = Make();
  HWND list = Control(top, "LISTBOX", LBS_STANDARD, {10, 10, 150, 120}, 5);
  for (const char* s : {"pear", "Apple", "banana", "apple pie", "Cherry"})
    SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  std::vector<std::string> order;
  char text[32];
  for (int i = 0; i < SendMessage(list, LB_GETCOUNT, 0, 0); ++i) {
    SendMessage(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
    order.push_back(text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Apple", "apple pie", "banana", "Cherry", "pear"}));
  EXPECT_EQ(SendMessage(list, LB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("APP")), 0);
  EXPECT_EQ(SendMessage(list, LB_FINDSTRING, 0, reinterpret_cast<LPARAM>("app")), 1);  // after 0
  EXPECT_EQ(SendMessage(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("apple")), 0);
  EXPECT_EQ(SendMessage(list, LB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("kiwi")), LB_ERR);
  EXPECT_EQ(SendMessage(list, LB_GETTEXT, 9, reinterpret_cast<LPARAM>(text)), LB_ERR);

  Notes(5);
  SendMessage(list, LB_SETCURSEL, 2, 0);
  EXPECT_TRUE(Notes(5).empty());  // the program's own choice is not told back
  SendMessage(list, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 3);
  SendMessage(list, WM_CHAR, 'p', 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 4);
  EXPECT_EQ(Notes(5), (std::vector<WORD>{LBN_SELCHANGE, LBN_SELCHANGE}));
  // A click selects, a double click notifies.
  RECT r;
  SendMessage(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
  POINT p{5, (r.top + r.bottom) / 2};
  ClientToScreen(list, &p);
  ScreenToClient(top, &p);
  Click(top, QPoint(p.x, p.y));
  MouseEvent(top, QEvent::MouseButtonDblClick, QPoint(p.x, p.y), Qt::LeftButton, Qt::LeftButton);
  MouseEvent(top, QEvent::MouseButtonRelease, QPoint(p.x, p.y), Qt::LeftButton, Qt::NoButton);
  Drain();
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 1);
  const std::vector<WORD> clicks = Notes(5);
  EXPECT_NE(std::find(clicks.begin(), clicks.end(), LBN_SELCHANGE), clicks.end());
  EXPECT_NE(std::find(clicks.begin(), clicks.end(), LBN_DBLCLK), clicks.end());
  // Deleting an item before the selection moves it.
  SendMessage(list, LB_DELETESTRING, 0, 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 0);
  SendMessage(list, LB_DELETESTRING, 0, 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), LB_ERR);

  // Extended selection: a range by Shift, one more by Ctrl.
  HWND multi = Control(top, "LISTBOX", LBS_EXTENDEDSEL | LBS_NOTIFY, {160, 10, 290, 120}, 6);
  for (const char* s : {"a", "b", "c", "d", "e"})
    SendMessage(multi, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  auto click_item = [&](int i, Qt::KeyboardModifiers mods) {
    RECT ir;
    SendMessage(multi, LB_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&ir));
    POINT q{5, (ir.top + ir.bottom) / 2};
    ClientToScreen(multi, &q);
    ScreenToClient(top, &q);
    MouseEvent(top, QEvent::MouseButtonPress, QPoint(q.x, q.y), Qt::LeftButton, Qt::LeftButton, mods);
    MouseEvent(top, QEvent::MouseButtonRelease, QPoint(q.x, q.y), Qt::LeftButton, Qt::NoButton, mods);
    Drain();
  };
  click_item(1, Qt::NoModifier);
  click_item(3, Qt::ShiftModifier);
  click_item(4, Qt::ControlModifier);
  int items[8];
  const auto n = SendMessage(multi, LB_GETSELITEMS, 8, reinterpret_cast<LPARAM>(items));
  EXPECT_EQ(std::vector<int>(items, items + n), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ControlsTest, ListBoxIndexesAreTheirLow32BitsAndAParentEmptyingTheListWhileMeasuringIsSurvived) {
  HWND top = Make();
  HWND list = Control(top, "LISTBOX", LBS_NOTIFY, {10, 10, 150, 120}, 5);
  for (const char* s : {"first", "second"})
    SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  // A WPARAM with high bits set names the item of its low 32 bits, whether
  // that item exists or not; it never reaches past the list.
  const WPARAM high = WPARAM{1} << 32;
  char text[32] = {};
  EXPECT_EQ(SendMessage(list, LB_GETTEXT, high | 1, reinterpret_cast<LPARAM>(text)), 6);
  EXPECT_STREQ(text, "second");
  EXPECT_EQ(SendMessage(list, LB_GETTEXTLEN, high, 0), 5);
  EXPECT_EQ(SendMessage(list, LB_SETITEMDATA, high | 1, 77), TRUE);
  EXPECT_EQ(SendMessage(list, LB_GETITEMDATA, 1, 0), 77);
  for (WPARAM bad : {high | 2, high | 0xFFFFFFFFu, WPARAM{0x7FFFFFFF}, ~WPARAM{0}}) {
    EXPECT_EQ(SendMessage(list, LB_GETTEXT, bad, reinterpret_cast<LPARAM>(text)), LB_ERR) << bad;
    EXPECT_EQ(SendMessage(list, LB_GETTEXTLEN, bad, 0), LB_ERR) << bad;
    EXPECT_EQ(SendMessage(list, LB_GETITEMDATA, bad, 0), LB_ERR) << bad;
    EXPECT_EQ(SendMessage(list, LB_DELETESTRING, bad, 0), LB_ERR) << bad;
  }

  // The parent empties an owner-drawn list while it measures the item being
  // put in at the end: the item goes into the list that is left.
  HWND drawn = Control(top, "LISTBOX", LBS_OWNERDRAWVARIABLE | LBS_HASSTRINGS, {160, 10, 290, 120}, 6);
  bool reset = false;
  On(top, WM_MEASUREITEM, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
    mi->itemHeight = 18;
    if (reset && mi->CtlID == 6) {
      reset = false;
      SendMessage(drawn, LB_RESETCONTENT, 0, 0);
    }
    return TRUE;
  });
  for (const char* s : {"a", "b", "c"})
    SendMessage(drawn, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  reset = true;
  EXPECT_EQ(SendMessage(drawn, LB_INSERTSTRING, 3, reinterpret_cast<LPARAM>("late")), 0);
  EXPECT_EQ(SendMessage(drawn, LB_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(SendMessage(drawn, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text)), 4);
  EXPECT_STREQ(text, "late");

  // The parent deletes items while it draws one: the rest are drawn from
  // what is left.
  for (const char* s : {"b", "c", "d"})
    SendMessage(drawn, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  std::vector<UINT> drew;
  On(top, WM_DRAWITEM, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
    drew.push_back(di->itemID);
    if (di->itemID == 0) {
      SendMessage(drawn, LB_DELETESTRING, 3, 0);
      SendMessage(drawn, LB_DELETESTRING, 2, 0);
    }
    return TRUE;
  });
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 200, 200);
  HGDIOBJ old = SelectObject(mem, bitmap);
  SendMessage(drawn, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(mem), 0);
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(drew, (std::vector<UINT>{0, 1}));

  // A combo box's field takes the heights its list's items take, 1 to 255.
  HWND combo = Control(top, "COMBOBOX", CBS_DROPDOWN, {10, 130, 150, 160}, 7);
  const LRESULT field = SendMessage(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
  for (LPARAM bad : {LPARAM{0}, LPARAM{-5}, LPARAM{256}, LPARAM{0x7FFFFFFF}, LPARAM{1} << 40}) {
    EXPECT_EQ(SendMessage(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), bad), CB_ERR) << bad;
    EXPECT_EQ(SendMessage(list, LB_SETITEMHEIGHT, 0, bad), LB_ERR) << bad;
  }
  EXPECT_EQ(SendMessage(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0), field);
  EXPECT_EQ(SendMessage(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 20), CB_OKAY);
  EXPECT_EQ(SendMessage(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0), 20);
  Recorder::Get().handlers.clear();  // they see this test's locals
}

// Owner-draw requests of a combo box's list, as its parent hears them.
std::vector<DRAWITEMSTRUCT> g_combo_drawn;

TEST_F(ControlsTest, ComboBoxesDropDownChooseByKeysAndPassTheirListsRequestsOn) {
  HWND top = Make();
  HWND combo = Control(top, "COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL, {10, 10, 150, 150}, 7);
  RECT r;
  GetWindowRect(combo, &r);
  EXPECT_LT(r.bottom - r.top, 140);  // the window is the field; the rest is the list's
  for (const char* s : {"Books", "Chapters", "Verses"})
    SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  Notes(7);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  SendMessage(combo, WM_KEYDOWN, VK_DOWN, 0);
  SendMessage(combo, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(Text(combo), "Chapters");
  EXPECT_EQ(Notes(7), (std::vector<WORD>{CBN_SELCHANGE, CBN_SELCHANGE}));
  SendMessage(combo, WM_CHAR, 'v', 0);
  EXPECT_EQ(Text(combo), "Verses");
  Notes(7);
  // F4 drops the list below the field; Enter keeps the choice and closes it.
  SendMessage(combo, WM_KEYDOWN, VK_F1 + 3, 0);
  EXPECT_TRUE(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0));
  SendMessage(combo, WM_KEYDOWN, VK_UP, 0);
  SendMessage(combo, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_FALSE(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0));
  EXPECT_EQ(Notes(7), (std::vector<WORD>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
  EXPECT_EQ(Text(combo), "Chapters");
  char text[16];
  EXPECT_EQ(SendMessage(combo, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text)), 5);
  EXPECT_STREQ(text, "Books");

  // A drop-down's edit: its changes are the combo box's.
  HWND editable = Control(top, "COMBOBOX", CBS_DROPDOWN, {160, 10, 290, 150}, 8);
  SendMessage(editable, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Genesis"));
  SendMessage(editable, CB_SETCURSEL, 0, 0);
  EXPECT_EQ(Text(editable), "Genesis");
  Notes(8);
  HWND edit = GetWindow(editable, GW_CHILD);
  while (edit != nullptr) {
    char cls[16];
    GetClassName(edit, cls, sizeof cls);
    if (std::string(cls) == "EDIT") break;
    edit = GetWindow(edit, GW_HWNDNEXT);
  }
  ASSERT_NE(edit, nullptr);
  SendMessage(edit, WM_CHAR, 'x', 0);
  EXPECT_EQ(Text(editable), "x");
  EXPECT_EQ(Notes(8), (std::vector<WORD>{CBN_EDITUPDATE, CBN_EDITCHANGE}));

  // An owner-drawn combo box: its list's drawing reaches the parent as the
  // combo box's.
  g_combo_drawn.clear();
  On(top, WM_DRAWITEM, [](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    g_combo_drawn.push_back(*reinterpret_cast<const DRAWITEMSTRUCT*>(l));
    return TRUE;
  });
  HWND drawn = Control(top, "COMBOBOX", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED, {10, 160, 150, 260}, 9);
  SendMessage(drawn, CB_ADDSTRING, 0, 42);
  SendMessage(drawn, CB_SETCURSEL, 0, 0);
  SendMessage(drawn, CB_SHOWDROPDOWN, TRUE, 0);
  Drain();
  bool field = false, item = false;
  for (const DRAWITEMSTRUCT& di : g_combo_drawn) {
    EXPECT_EQ(di.CtlType, ODT_COMBOBOX);
    EXPECT_EQ(di.CtlID, 9u);
    EXPECT_EQ(di.itemData, 42u);
    if (di.itemState & ODS_COMBOBOXEDIT) field = true;
    else item = true;
  }
  EXPECT_TRUE(field);
  EXPECT_TRUE(item);
  SendMessage(drawn, CB_SHOWDROPDOWN, FALSE, 0);
}

}  // namespace
}  // namespace kelto::ui::testing
