// The COMBOBOX class: a simple combo (edit over a list always shown), a
// drop-down (edit and a list that drops down) and a drop-down list (a drawn
// selection field). The list is a LISTBOX whose notifications come here; the
// CB_ messages are the list's and the edit's, and the CBN_ notifications
// the combo box's own. Owner-drawn combo boxes pass their list's drawing
// requests on to the parent as the combo box's.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {

// Draws a selection field, routes messages and keeps one record per combo box, while the items and
// the current choice live in a separate list window. ComboProc is the hub: it makes the record at
// WM_NCCREATE and the list and edit at WM_CREATE, forwards item messages to the list, and turns
// what the two windows report into CBN_ notifications. Keys reach the shared Key function from
// ComboProc or from the subclassed edit. Changes of choice made here go to the list first and then
// through ShowSelection, which brings the field into line. Notifications run the parent's code,
// which may destroy the combo box, so a record used after one has to be looked up again.
void SetListBoxOwner(HWND list, HWND owner);

namespace {

// These ids are given to the inner windows at creation; WM_COMMAND tells the two apart by handle,
// not by id.
constexpr int kListId = 1000;
constexpr int kEditId = 1001;

// Lives from WM_NCCREATE to WM_NCDESTROY. The windows in it are filled in by WM_CREATE, so code
// that runs before then has to expect nulls.
struct Combo {
  // Stays null for a drop-down list, and tests of it serve throughout as the question whether the
  // combo box has an edit.
  HWND edit = nullptr;
  // A child window for a simple combo, a popup for the two kinds that drop down.
  HWND list = nullptr;
  // Stays false for a simple combo, since DropDown returns early for that kind.
  bool dropped = false;
  // Set by EditSubclass when there is an edit and by ComboProc when there is none; it also decides
  // whether the drawn field is highlighted.
  bool focus = false;
  int field_height = 0;
  int drop_height = 100;  // the list's height when dropped
  HFONT font = nullptr;
  // The edit's own window procedure, saved when EditSubclass takes its place; messages
  // EditSubclass does not consume go on to it.
  WNDPROC edit_proc = nullptr;
};

// Each thread has its own table, so a record is found just on the thread that made it.
ControlRecords<Combo>& Combos() {
  thread_local ControlRecords<Combo> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }
// The low two style bits hold one of three values (1 simple, 2 drop-down, 3 drop-down list). They
// are not flags: compare the result with ==, as a test for the simple bit would also match a
// drop-down list.
DWORD Kind(HWND h) { return StyleOf(h) & 0x3; }

void Notify(HWND combo, WORD code) { NotifyCommand(combo, code); }

// Measures the font in use, or the system font when none was set, and adds 6 pixels of room: a
// text height of 16 gives a field of 22. The old font goes back into the DC before it is released.
int FieldHeight(HWND combo, const Combo& c) {
  HDC dc = GetDC(combo);
  HGDIOBJ old = SelectObject(dc, c.font ? c.font : GetStockObject(SYSTEM_FONT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(combo, dc);
  return tm.tmHeight + 6;
}

// The edit (or the drawn field) shows the list's selection.
void ShowSelection(HWND combo, Combo& c) {
  // A negative index means nothing is selected; the text then stays empty and the edit is cleared.
  const auto sel = static_cast<int>(SendMessage(c.list, LB_GETCURSEL, 0, 0));
  if (c.edit != nullptr) {
    std::string text;
    if (sel >= 0) {
      // The extra byte is for the terminator the list writes. For "abc" the string grows to 4 and
      // is then cut back to 3, so it does not carry a zero at its end.
      text.resize(static_cast<size_t>(SendMessage(c.list, LB_GETTEXTLEN, sel, 0)) + 1);
      SendMessage(c.list, LB_GETTEXT, sel, reinterpret_cast<LPARAM>(text.data()));
      text.resize(std::strlen(text.c_str()));
    }
    SendMessage(c.edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // The range 0 to -1 selects the whole text, so that typing replaces it.
    SendMessage(c.edit, EM_SETSEL, 0, -1);
  }
  InvalidateRect(combo, nullptr, TRUE);
}

// Places the inner windows inside the client area. A popup list is not touched here, because
// DropDown positions it each time it opens.
void Layout(HWND combo, Combo& c) {
  RECT r;
  GetClientRect(combo, &r);
  // A simple combo has no arrow button, so its edit takes the full width.
  const int button = Kind(combo) == CBS_SIMPLE ? 0 : GetSystemMetrics(SM_CXVSCROLL);
  if (c.edit != nullptr)
    MoveWindow(c.edit, 0, 0, r.right - button, c.field_height, TRUE);
  if (Kind(combo) == CBS_SIMPLE && c.list != nullptr)
    MoveWindow(c.list, 0, c.field_height, r.right, std::max(0, static_cast<int>(r.bottom) - c.field_height), TRUE);
}

void DropDown(HWND combo, Combo& c, bool drop) {
  // Asking for the state the list is already in does nothing, so no second CBN_DROPDOWN or
  // CBN_CLOSEUP goes out.
  if (Kind(combo) == CBS_SIMPLE || c.dropped == drop) return;
  if (drop) {
    // Sent before the list is shown, so that the parent can still fill it. Its handler may also
    // destroy the combo box, hence the fresh lookup; c must not be used after this on the opening
    // path.
    Notify(combo, CBN_DROPDOWN);
    Combo* again = Combos().Of(combo);
    if (again == nullptr) return;
    RECT r;
    // Screen coordinates, because the list is a popup and not a child of this window.
    GetWindowRect(combo, &r);
    again->dropped = true;
    // The list opens directly under the field at the same width. SWP_NOACTIVATE keeps the focus
    // where it is; losing it would make the focus handlers end the choice at once.
    SetWindowPos(again->list, HWND_TOP, r.left, r.bottom, r.right - r.left, again->drop_height,
                 SWP_SHOWWINDOW | SWP_NOACTIVATE);
    const auto sel = static_cast<int>(SendMessage(again->list, LB_GETCURSEL, 0, 0));
    if (sel >= 0) SendMessage(again->list, LB_SETTOPINDEX, sel, 0);
  } else {
    // Cleared before the list is hidden and the parent told, so that a nested request to close
    // returns at the first test.
    c.dropped = false;
    ShowWindow(c.list, SW_HIDE);
    Notify(combo, CBN_CLOSEUP);
  }
  InvalidateRect(combo, nullptr, TRUE);
}

// Ends a drop-down choice: kept (Enter, a click in the list) or given up.
void EndChoice(HWND combo, Combo& c, bool keep) {
  // Both outcomes close the list; keep just picks the notification that precedes CBN_CLOSEUP. The
  // list's selection is left as it is.
  if (!c.dropped) return;
  Notify(combo, keep ? CBN_SELENDOK : CBN_SELENDCANCEL);
  // The parent may have destroyed the combo box while handling the notification.
  if (Combo* again = Combos().Of(combo)) DropDown(combo, *again, false);
}

void Step(HWND combo, Combo& c, int delta) {
  const auto count = static_cast<int>(SendMessage(c.list, LB_GETCOUNT, 0, 0));
  if (count == 0) return;
  const auto sel = static_cast<int>(SendMessage(c.list, LB_GETCURSEL, 0, 0));
  // With nothing selected, either direction goes to the first item. Otherwise the target is
  // clamped: with 5 items and item 4 selected, a step down gives 5, clamped to 4, which equals the
  // selection, so no CBN_SELCHANGE is sent.
  int to = sel < 0 ? 0 : sel + delta;
  to = std::clamp(to, 0, count - 1);
  if (to == sel) return;
  SendMessage(c.list, LB_SETCURSEL, to, 0);
  // The field is brought up to date before the parent hears of the change, so a handler that reads
  // the text gets the new choice.
  ShowSelection(combo, c);
  Notify(combo, CBN_SELCHANGE);
}

// Keys the combo box itself handles, from its own window or its edit.
bool Key(HWND combo, Combo& c, WPARAM key) {
  // GetKeyState sets the high bit of a SHORT while the key is down, which makes the value
  // negative.
  const bool alt = GetKeyState(VK_MENU) < 0;
  switch (key) {
    case VK_F1 + 3:  // F4
      DropDown(combo, c, !c.dropped);
      return true;
    case VK_UP:
    case VK_DOWN:
      if (alt) {
        DropDown(combo, c, !c.dropped);
        return true;
      }
      Step(combo, c, key == VK_UP ? -1 : 1);
      return true;
    case VK_RETURN:
    case VK_ESCAPE:
      // With the list closed, Enter and Escape are reported as not handled and take their usual
      // way. A true result tells the callers to swallow the key.
      if (!c.dropped) return false;
      EndChoice(combo, c, key == VK_RETURN);
      return true;
  }
  return false;
}

// Sees the edit's messages first, so that the combo box's keys and focus changes are handled
// before the edit acts on them. Without a record the saved procedure is unknown too, and
// DefWindowProc has to answer.
LRESULT EditSubclass(HWND edit, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND combo = GetParent(edit);
  Combo* c = Combos().Of(combo);
  if (c == nullptr) return DefWindowProc(edit, message, wparam, lparam);
  // Copied out of the record because the notifications below may destroy it; the call at the end
  // relies on this copy alone.
  const WNDPROC old = c->edit_proc;
  switch (message) {
    case WM_KEYDOWN:
      if (Key(combo, *c, wparam)) return 0;
      break;
    case WM_GETDLGCODE:
      // While the list is open the edit claims all keys, so that a dialog does not take Enter and
      // Escape before Key can use them.
      if (c->dropped) return CallWindowProc(old, edit, message, wparam, lparam) | DLGC_WANTALLKEYS;
      break;
    case WM_SETFOCUS:
      // The flag is still set when focus merely went to the combo box and came back, so the parent
      // gets no second CBN_SETFOCUS.
      if (!c->focus) {
        c->focus = true;
        Notify(combo, CBN_SETFOCUS);
      }
      break;
    case WM_KILLFOCUS:
      // wparam is the window receiving the focus. The combo box itself hands focus straight back
      // to the edit, so going there does not count as leaving.
      if (reinterpret_cast<HWND>(wparam) != combo) {
        c->focus = false;
        if (c->dropped) EndChoice(combo, *c, false);
        Notify(combo, CBN_KILLFOCUS);
      }
      break;
  }
  return CallWindowProc(old, edit, message, wparam, lparam);
}

// Fills the whole client area, then adds the button and, for a drop-down list, the selected item.
// The other kinds have an edit window over the field, so nothing more is drawn for them.
void PaintField(HWND combo, Combo& c, HDC dc) {
  RECT r;
  GetClientRect(combo, &r);
  const DWORD style = StyleOf(combo);
  HBRUSH brush = ControlColour(combo, dc, WM_CTLCOLOREDIT);
  FillRect(dc, &r, brush);
  if (Kind(combo) == CBS_SIMPLE) return;
  const int bw = GetSystemMetrics(SM_CXVSCROLL);
  RECT button{r.right - bw, 0, r.right, c.field_height};
  FillRect(dc, &button, GetSysColorBrush(COLOR_BTNFACE));
  DrawEdge(dc, &button, c.dropped ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
  // The arrow: a small triangle pointing down.
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(BLACK_PEN));
  const int cx = (button.left + button.right) / 2, cy = c.field_height / 2;
  // LineTo leaves out its end point, so the four rows are 7, 5, 3 and 1 pixels wide: row 0 runs
  // from cx - 3 to cx + 3, row 3 is cx alone.
  for (int i = 0; i < 4; ++i) {
    MoveToEx(dc, cx - 3 + i, cy - 2 + i, nullptr);
    LineTo(dc, cx + 4 - i, cy - 2 + i);
  }
  SelectObject(dc, old_pen);
  if (Kind(combo) != CBS_DROPDOWNLIST) return;
  RECT field{2, 2, r.right - bw - 2, c.field_height - 2};
  const auto sel = static_cast<int>(SendMessage(c.list, LB_GETCURSEL, 0, 0));
  HGDIOBJ old_font = SelectObject(dc, c.font ? c.font : GetStockObject(SYSTEM_FONT));
  if (style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) {
    DRAWITEMSTRUCT di{};
    di.CtlType = ODT_COMBOBOX;
    di.CtlID = static_cast<UINT>(GetWindowLongPtr(combo, GWLP_ID));
    // With nothing selected, -1 becomes the largest UINT and itemData below is 0; the parent is
    // still asked to draw the empty field.
    di.itemID = static_cast<UINT>(sel);
    di.itemAction = ODA_DRAWENTIRE;
    // ODS_COMBOBOXEDIT lets the parent tell the selection field from a row of the list.
    di.itemState = ODS_COMBOBOXEDIT | (c.focus ? ODS_SELECTED | ODS_FOCUS : 0);
    di.hwndItem = combo;
    di.hDC = dc;
    di.rcItem = field;
    di.itemData = sel >= 0 ? static_cast<uintptr_t>(SendMessage(c.list, LB_GETITEMDATA, sel, 0)) : 0;
    SendMessage(GetParent(combo), WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
  } else {
    if (c.focus) FillRect(dc, &field, GetSysColorBrush(COLOR_HIGHLIGHT));
    if (sel >= 0) {
      std::string text(static_cast<size_t>(SendMessage(c.list, LB_GETTEXTLEN, sel, 0)) + 1, '\0');
      SendMessage(c.list, LB_GETTEXT, sel, reinterpret_cast<LPARAM>(text.data()));
      SetBkMode(dc, TRANSPARENT);
      if (c.focus) SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
      RECT t = field;
      t.left += 2;
      DrawText(dc, text.c_str(), -1, &t, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    if (c.focus) DrawFocusRect(dc, &field);
  }
  SelectObject(dc, old_font);
}

// CB_ messages that are the list's LB_ messages.
UINT ListMessage(UINT message) {
  // The result 0 means the message is not simply forwarded. CB_SETCURSEL, CB_SELECTSTRING and
  // CB_RESETCONTENT are absent because the field must follow them, and the item height messages
  // because an index of -1 means the field.
  switch (message) {
    case CB_ADDSTRING: return LB_ADDSTRING;
    case CB_DELETESTRING: return LB_DELETESTRING;
    case CB_GETCOUNT: return LB_GETCOUNT;
    case CB_GETCURSEL: return LB_GETCURSEL;
    case CB_GETLBTEXT: return LB_GETTEXT;
    case CB_GETLBTEXTLEN: return LB_GETTEXTLEN;
    case CB_INSERTSTRING: return LB_INSERTSTRING;
    case CB_FINDSTRING: return LB_FINDSTRING;
    case CB_FINDSTRINGEXACT: return LB_FINDSTRINGEXACT;
    case CB_GETITEMDATA: return LB_GETITEMDATA;
    case CB_SETITEMDATA: return LB_SETITEMDATA;
  }
  return 0;
}

LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The record is made here, ahead of WM_CREATE, so that messages sent during creation find one.
  // Anything earlier falls to DefWindowProc below.
  if (message == WM_NCCREATE) {
    Combos().Make(hwnd);
    // The scroll bar styles are the list's, not the field's.
    SetWindowLongPtr(hwnd, GWL_STYLE,
                     GetWindowLongPtr(hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_VSCROLL | WS_HSCROLL));
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    if (Combo* c = Combos().Of(hwnd)) {
      // A simple combo's list is a child and goes with its parent; a popup list is destroyed here,
      // while the record still holds its handle.
      if (c->list != nullptr && IsWindow(c->list) && Kind(hwnd) != CBS_SIMPLE) DestroyWindow(c->list);
    }
    Combos().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Combo* c = Combos().Of(hwnd);
  if (c == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  const DWORD style = StyleOf(hwnd);
  // Forwarded results go back unchanged, which works because LB_ERR and CB_ERR are both -1.
  if (const UINT lb = ListMessage(message)) {
    const LRESULT r = SendMessage(c->list, lb, wparam, lparam);
    if (message == CB_DELETESTRING || message == CB_ADDSTRING || message == CB_INSERTSTRING)
      InvalidateRect(hwnd, nullptr, TRUE);
    return r;
  }
  switch (message) {
    case WM_CREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lparam);
      c->field_height = FieldHeight(hwnd, *c);
      const DWORD kind = style & 0x3;
      // LBS_NOTIFY is needed for the selection and double-click reports that the WM_COMMAND case
      // acts on.
      DWORD list_style = WS_VSCROLL | WS_BORDER | LBS_NOTIFY;
      if (style & CBS_SORT) list_style |= LBS_SORT;
      if (style & CBS_HASSTRINGS) list_style |= LBS_HASSTRINGS;
      if (style & CBS_OWNERDRAWFIXED) list_style |= LBS_OWNERDRAWFIXED;
      if (style & CBS_OWNERDRAWVARIABLE) list_style |= LBS_OWNERDRAWVARIABLE;
      if (kind == CBS_SIMPLE) {
        // Created with no size; the call to Layout at the end of this case gives it one.
        c->list = CreateWindowEx(0, "LISTBOX", "", WS_CHILD | WS_VISIBLE | list_style, 0, 0, 0, 0,
                                 hwnd, reinterpret_cast<HMENU>(static_cast<uintptr_t>(kListId)),
                                 nullptr, nullptr);
      } else {
        // The height asked for at creation covers field and list together: 200 with a field of 22
        // leaves 178 for the list. A height of only 22 would leave 0, so at least three field
        // heights are used, here 66.
        c->drop_height = std::max(c->field_height * 3, cs->cy - c->field_height);
        // Made without WS_VISIBLE, and with a placeholder size that DropDown replaces when it
        // shows the list.
        c->list = CreateWindowEx(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, "LISTBOX", "", WS_POPUP | list_style,
                                 0, 0, 10, 10, hwnd, reinterpret_cast<HMENU>(static_cast<uintptr_t>(kListId)),
                                 nullptr, nullptr);
      }
      // Returning -1 from WM_CREATE makes the creation of the combo box fail.
      if (c->list == nullptr) return -1;
      // The menu argument is a child id just for child windows, so the id is set explicitly for
      // the popup.
      SetWindowLongPtr(c->list, GWLP_ID, kListId);
      SetListBoxOwner(c->list, hwnd);
      if (kind != CBS_DROPDOWNLIST) {
        c->edit = CreateWindowEx(0, "EDIT", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 0, 0,
                                 hwnd, reinterpret_cast<HMENU>(static_cast<uintptr_t>(kEditId)),
                                 nullptr, nullptr);
        if (c->edit == nullptr) return -1;
        c->edit_proc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtr(c->edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EditSubclass)));
      }
      // A drop-down's window is its field; the rest of the height it was
      // made with is its list's.
      if (kind != CBS_SIMPLE)
        SetWindowPos(hwnd, nullptr, 0, 0, cs->cx, c->field_height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      Layout(hwnd, *c);
      return 0;
    }
    case WM_SIZE:
      Layout(hwnd, *c);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS | (c->dropped ? DLGC_WANTALLKEYS : 0);
    case WM_SETFONT:
      // The handle is only borrowed: it is kept for drawing and WM_GETFONT and not deleted here.
      c->font = reinterpret_cast<HFONT>(wparam);
      // Measuring again replaces a field height set earlier through CB_SETITEMHEIGHT.
      c->field_height = FieldHeight(hwnd, *c);
      if (c->edit) SendMessage(c->edit, WM_SETFONT, wparam, lparam);
      SendMessage(c->list, WM_SETFONT, wparam, lparam);
      if (Kind(hwnd) != CBS_SIMPLE) {
        RECT r;
        GetWindowRect(hwnd, &r);
        SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, c->field_height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      Layout(hwnd, *c);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(c->font);
    case WM_SETTEXT:
      if (c->edit) return SendMessage(c->edit, WM_SETTEXT, wparam, lparam);
      {
        // Without an edit, setting the text means selecting the item with exactly that text; the
        // start index -1 searches from the first item. No match changes nothing and gives CB_ERR.
        const LRESULT found = SendMessage(c->list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), lparam);
        if (found < 0) return CB_ERR;
        SendMessage(c->list, LB_SETCURSEL, static_cast<WPARAM>(found), 0);
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
      }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      if (c->edit) return SendMessage(c->edit, message, wparam, lparam);
      const auto sel = SendMessage(c->list, LB_GETCURSEL, 0, 0);
      if (sel < 0) {
        if (message == WM_GETTEXT && wparam > 0 && lparam) reinterpret_cast<char*>(lparam)[0] = '\0';
        return 0;
      }
      const auto len = SendMessage(c->list, LB_GETTEXTLEN, static_cast<WPARAM>(sel), 0);
      if (message == WM_GETTEXTLENGTH) return len;
      // A zero size has to be turned away before the subtraction below, which would wrap around to
      // a huge count.
      if (wparam == 0 || lparam == 0) return 0;
      std::string text(static_cast<size_t>(len) + 1, '\0');
      SendMessage(c->list, LB_GETTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(text.data()));
      // wparam counts the terminator: for "Hello" and a buffer of 4, n is min(3, 5) = 3, so "Hel"
      // and a zero are written and 3 is returned.
      const size_t n = std::min(static_cast<size_t>(wparam) - 1, static_cast<size_t>(len));
      text.copy(reinterpret_cast<char*>(lparam), n);
      reinterpret_cast<char*>(lparam)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_ERASEBKGND:
      // Claims the erasing as done, since PaintField covers the whole client area; erasing first
      // would only flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      PaintField(hwnd, *c, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      PaintField(hwnd, *c, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_SETFOCUS:
      if (c->edit) {
        // The edit takes the focus over, and EditSubclass then sends CBN_SETFOCUS, so none is sent
        // from here.
        SetFocus(c->edit);
        SendMessage(c->edit, EM_SETSEL, 0, -1);
        return 0;
      }
      c->focus = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      if (c->edit) return 0;
      c->focus = false;
      if (c->dropped) EndChoice(hwnd, *c, false);
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, CBN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (c->edit == nullptr && GetFocus() != hwnd) SetFocus(hwnd);
      // SetFocus leads to CBN_SETFOCUS, whose handler may destroy the combo box, so the record is
      // fetched again.
      if ((c = Combos().Of(hwnd)) == nullptr) return 0;
      if (c->dropped) {
        EndChoice(hwnd, *c, true);
      } else {
        DropDown(hwnd, *c, true);
      }
      return 0;
    case WM_KEYDOWN:
      if (Key(hwnd, *c, wparam)) return 0;
      break;
    case WM_CHAR:
      if (c->edit == nullptr && wparam >= 32) {
        const char typed[2] = {static_cast<char>(wparam), 0};
        const auto sel = SendMessage(c->list, LB_GETCURSEL, 0, 0);
        // LB_FINDSTRING starts after the given item and wraps, so repeating a letter cycles
        // through its items. With Alpha, Beta, Avocado and Alpha selected, "A" goes to Avocado and
        // the next "A" back to Alpha.
        const auto found = SendMessage(c->list, LB_FINDSTRING, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(typed));
        if (found >= 0 && found != sel) {
          SendMessage(c->list, LB_SETCURSEL, static_cast<WPARAM>(found), 0);
          ShowSelection(hwnd, *c);
          Notify(hwnd, CBN_SELCHANGE);
        }
      }
      return 0;
    case WM_COMMAND: {
      const HWND from = reinterpret_cast<HWND>(lparam);
      const WORD code = HIWORD(wparam);
      if (from == c->list) {
        if (code == LBN_SELCHANGE) {
          // The field follows first, so that the parent reads the new text when it handles
          // CBN_SELCHANGE.
          ShowSelection(hwnd, *c);
          Notify(hwnd, CBN_SELCHANGE);
        } else if (code == LBN_DBLCLK) {
          // In an open drop-down a double click accepts the choice and closes the list; the parent
          // gets CBN_DBLCLK just when nothing is dropped.
          if (c->dropped) {
            EndChoice(hwnd, *c, true);
          } else {
            Notify(hwnd, CBN_DBLCLK);
          }
        }
      } else if (from == c->edit && c->edit != nullptr) {
        if (code == EN_UPDATE) Notify(hwnd, CBN_EDITUPDATE);
        if (code == EN_CHANGE) Notify(hwnd, CBN_EDITCHANGE);
      }
      return 0;
    }
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_DELETEITEM: {
      // The list's requests go to the parent as the combo box's own.
      const UINT id = static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID));
      if (message == WM_DRAWITEM) {
        auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
        di->CtlType = ODT_COMBOBOX;
        di->CtlID = id;
      } else if (message == WM_MEASUREITEM) {
        // The structure is altered in place and its address passed on, so the height the parent
        // writes into it gets back to the list.
        auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(lparam);
        mi->CtlType = ODT_COMBOBOX;
        mi->CtlID = id;
      } else {
        auto* di = reinterpret_cast<DELETEITEMSTRUCT*>(lparam);
        di->CtlType = ODT_COMBOBOX;
        di->CtlID = id;
        di->hwndItem = hwnd;
      }
      return SendMessage(GetParent(hwnd), message, id, lparam);
    }
    case CB_RESETCONTENT:
      SendMessage(c->list, LB_RESETCONTENT, 0, 0);
      if (c->edit) SendMessage(c->edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
      InvalidateRect(hwnd, nullptr, TRUE);
      return CB_OKAY;
    case CB_SETCURSEL: {
      // An index of -1 clears the selection, and ShowSelection then empties the edit. The parent
      // is not notified of a change made by message.
      const LRESULT r = SendMessage(c->list, LB_SETCURSEL, wparam, 0);
      ShowSelection(hwnd, *c);
      return r;
    }
    case CB_SELECTSTRING: {
      const LRESULT r = SendMessage(c->list, LB_SELECTSTRING, wparam, lparam);
      if (r >= 0) ShowSelection(hwnd, *c);
      return r;
    }
    case CB_SHOWDROPDOWN:
      DropDown(hwnd, *c, wparam != 0);
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return c->dropped ? TRUE : FALSE;
    case CB_GETDROPPEDCONTROLRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      if (r == nullptr) return CB_ERR;
      GetWindowRect(hwnd, r);
      // The rectangle covers field and list even while the list is closed: top 100, field 22 and
      // list 178 give a bottom of 300.
      if (Kind(hwnd) != CBS_SIMPLE) r->bottom = r->top + c->field_height + c->drop_height;
      return CB_OKAY;
    }
    case CB_LIMITTEXT:
      if (c->edit) SendMessage(c->edit, EM_LIMITTEXT, wparam, 0);
      return TRUE;
    case CB_GETEDITSEL:
      if (c->edit) return SendMessage(c->edit, EM_GETSEL, wparam, lparam);
      return CB_ERR;
    // The low word of lparam is the start and the high word the end, both read as signed: 0 and
    // 0xFFFF become 0 and -1, which selects the whole text.
    case CB_SETEDITSEL:
      if (c->edit)
        SendMessage(c->edit, EM_SETSEL, static_cast<WPARAM>(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)))),
                    static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam))));
      return c->edit ? TRUE : CB_ERR;
    case CB_GETITEMHEIGHT:
      // The cast to 32 bits lets both 0xFFFFFFFF and a full-width -1 stand for the field rather
      // than an item.
      if (static_cast<intptr_t>(static_cast<int32_t>(wparam)) == -1) return c->field_height;
      return SendMessage(c->list, LB_GETITEMHEIGHT, wparam, 0);
    case CB_SETITEMHEIGHT:
      if (static_cast<intptr_t>(static_cast<int32_t>(wparam)) == -1) {
        // As for the list's items: a height of 1 to 255 pixels.
        if (lparam <= 0 || lparam > 255) return CB_ERR;
        c->field_height = static_cast<int>(lparam);
        Layout(hwnd, *c);
        return CB_OKAY;
      }
      return SendMessage(c->list, LB_SETITEMHEIGHT, wparam, lparam);
    case WM_ENABLE:
      if (c->edit) EnableWindow(c->edit, static_cast<BOOL>(wparam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

void RegisterComboBoxClass() {
  WNDCLASS wc{};
  // CS_DBLCLKS makes the second of two quick clicks arrive as WM_LBUTTONDBLCLK, which ComboProc
  // treats like a single click, so fast clicking keeps opening and closing the list.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_PARENTDC;
  wc.lpfnWndProc = ComboProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = "COMBOBOX";
  RegisterClass(&wc);
}

}  // namespace kelto::ui
