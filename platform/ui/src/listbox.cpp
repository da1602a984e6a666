// The LISTBOX class: strings or owner data, sorted or in order, single,
// multiple and extended selection, owner-drawn items of fixed or variable
// height, the vertical scroll bar, keyboard and mouse selection, and the
// LB_ messages and LBN_ notifications. A combo box's drop-down list is a
// list box whose notifications go to the combo box.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/text1252.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// Keeps the items, selection and scroll position of a list box in a per-thread record, made at
// WM_NCCREATE and dropped at WM_NCDESTROY, which the window procedure looks up for the messages
// between. Rows are stacked downwards from the top item with heights from HeightOf, and painting,
// hit testing and paging walk them the same way. Choose carries out a user's pick: it changes the
// selection, scrolls the item into view and notifies. Messages sent to the parent or owner run
// their code before returning and may change or destroy the list, which is why the record is
// looked up again after several of them.
struct Item {
  std::string text;
  // In a list without strings this holds the value the program passed in place of the text, and
  // searches compare it.
  uintptr_t data = 0;
  // Used by multiple and extended selection only; a single-selection list goes by cursel.
  bool selected = false;
  int height = 0;  // variable owner-draw height
};

struct ListBox {
  std::vector<Item> items;
  // -1 while nothing is selected.
  int cursel = -1;      // single selection
  int caret = 0;        // the focus item
  // The fixed end of a Shift range: plain and Ctrl choices move it, Shift choices leave it where
  // it is.
  int anchor = 0;       // extended selection
  int top = 0;          // the first item shown
  int item_height = 0;  // 0 until measured
  bool focus = false;
  bool tracking = false;
  HFONT font = nullptr;
  HWND owner = nullptr;  // gets the notifications in place of the parent (combo lists)
};

// The records are per thread, so a list is found only from the thread that created it.
ControlRecords<ListBox>& Lists() {
  thread_local ControlRecords<ListBox> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }
bool OwnerDraw(DWORD style) { return style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE); }
// An ordinary list has strings whatever its style says; an owner-drawn one has them only with
// LBS_HASSTRINGS.
bool HasStrings(DWORD style) { return !OwnerDraw(style) || (style & LBS_HASSTRINGS); }
bool Multi(DWORD style) { return style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL); }

HWND Target(HWND hwnd, const ListBox& l) { return l.owner ? l.owner : GetParent(hwnd); }

// Without LBS_NOTIFY the parent hears nothing, but a list with an owner set notifies it regardless
// of the style. The call returns only after the receiver has handled WM_COMMAND.
void Notify(HWND hwnd, const ListBox& l, WORD code) {
  if (!(StyleOf(hwnd) & LBS_NOTIFY) && l.owner == nullptr) return;
  HWND target = Target(hwnd, l);
  if (target == nullptr) return;
  SendMessage(target, WM_COMMAND,
              MAKEWPARAM(static_cast<int>(GetWindowLongPtr(hwnd, GWLP_ID)), code),
              reinterpret_cast<LPARAM>(hwnd));
}

// Orders by upper-cased 1252 characters, so case never decides. When one text is the start of the
// other the shorter comes first: "ab" against "ABC" gives -1, "ab" against "AB" gives 0.
int Compare(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = sys::Upper1252(static_cast<unsigned char>(a[i]));
    const int y = sys::Upper1252(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// An empty prefix matches every text.
bool StartsWith(const std::string& text, const std::string& prefix) {
  if (prefix.size() > text.size()) return false;
  return Compare(text.substr(0, prefix.size()), prefix) == 0;
}

// The height of a row without one of its own, measured once and kept in item_height until
// something sets that back to 0.
int FixedHeight(HWND hwnd, ListBox& l) {
  if (l.item_height > 0) return l.item_height;
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, l.font ? l.font : GetStockObject(SYSTEM_FONT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  // The old font goes back in before the dc is released, so the list's font is not left selected
  // in it.
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  int height = tm.tmHeight;
  if (StyleOf(hwnd) & LBS_OWNERDRAWFIXED) {
    // The font's height is filled in beforehand, so a parent that does not answer WM_MEASUREITEM
    // leaves it in force.
    MEASUREITEMSTRUCT mi{ODT_LISTBOX, static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID)), 0, 0,
                         static_cast<UINT>(height), 0};
    HWND target = Target(hwnd, l);
    if (target != nullptr) SendMessage(target, WM_MEASUREITEM, mi.CtlID, reinterpret_cast<LPARAM>(&mi));
    height = static_cast<int>(mi.itemHeight);
  }
  // At least 1, because 0 stands for "not measured" and rows of no height would never fill the
  // window.
  l.item_height = std::max(1, height);
  return l.item_height;
}

// An item's own height counts only in a variable-height list and only when it is above 0; anything
// else, an index out of range included, gets the common height.
int HeightOf(HWND hwnd, ListBox& l, int index) {
  if ((StyleOf(hwnd) & LBS_OWNERDRAWVARIABLE) && index >= 0 &&
      index < static_cast<int>(l.items.size()) && l.items[index].height > 0)
    return l.items[index].height;
  return FixedHeight(hwnd, l);
}

int ClientHeight(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  return r.bottom;
}

// Items that fit wholly in the window from the top item.
int PageSize(HWND hwnd, ListBox& l) {
  int y = 0, n = 0;
  for (int i = l.top; i < static_cast<int>(l.items.size()); ++i) {
    y += HeightOf(hwnd, l, i);
    if (y > ClientHeight(hwnd)) break;
    ++n;
  }
  // Never 0, so that paging and ShowItem still advance when the first row is taller than the
  // window.
  return std::max(1, n);
}

// The rectangle is in client coordinates and may lie outside the window. For an item above the top
// the heights are subtracted: with top 3 and rows of 16, item 1 starts at -32 and ends at -16.
RECT ItemRect(HWND hwnd, ListBox& l, int index) {
  RECT client;
  GetClientRect(hwnd, &client);
  int y = 0;
  if (index >= l.top) {
    for (int i = l.top; i < index; ++i) y += HeightOf(hwnd, l, i);
  } else {
    for (int i = index; i < l.top; ++i) y -= HeightOf(hwnd, l, i);
  }
  return RECT{0, y, client.right, y + HeightOf(hwnd, l, index)};
}

void UpdateScroll(HWND hwnd, ListBox& l) {
  if (!(StyleOf(hwnd) & WS_VSCROLL)) return;
  // Positions are item indexes, not pixels. With 10 items and a page of 4 the range is 0 to 9, and
  // a scroll bar then stops at 9 - 4 + 1 = 6, the top that shows the last four.
  SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0,
                std::max(0, static_cast<int>(l.items.size()) - 1),
                static_cast<UINT>(PageSize(hwnd, l)), l.top, 0};
  if (StyleOf(hwnd) & LBS_DISABLENOSCROLL) si.fMask |= SIF_DISABLENOSCROLL;
  SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
}

// Bounds the requested top, so callers may pass values past either end. It also refreshes the
// scroll bar when the top stays the same, since the item count or page may have changed.
void SetTop(HWND hwnd, ListBox& l, int top) {
  const int count = static_cast<int>(l.items.size());
  int last_top = count;
  // The furthest top that still fills the window.
  int y = 0;
  // Walks back from the end while whole rows still fit. With 10 rows of 16 in a window 100 high,
  // six fit (96), so last_top ends at 4.
  while (last_top > 0 && y + HeightOf(hwnd, l, last_top - 1) <= ClientHeight(hwnd)) {
    y += HeightOf(hwnd, l, last_top - 1);
    --last_top;
  }
  top = std::clamp(top, 0, std::max(0, last_top));
  if (top != l.top) {
    l.top = top;
    InvalidateRect(hwnd, nullptr, TRUE);
  }
  UpdateScroll(hwnd, l);
}

// Scrolls no further than needed: an item above becomes the top one, an item below is brought in
// at the bottom.
void ShowItem(HWND hwnd, ListBox& l, int index) {
  if (index < 0) return;
  if (index < l.top) {
    SetTop(hwnd, l, index);
    return;
  }
  while (index >= l.top + PageSize(hwnd, l) && l.top < index) SetTop(hwnd, l, l.top + 1);
}

int CountSelected(const ListBox& l) {
  int n = 0;
  for (const Item& it : l.items) n += it.selected;
  return n;
}

// An index of -1 clears the selection and leaves the caret where it was. No notification is sent
// from here, so programs that set the selection by message do not hear of their own change.
void SelectOnly(HWND hwnd, ListBox& l, int index) {
  if (Multi(StyleOf(hwnd))) {
    for (size_t i = 0; i < l.items.size(); ++i) l.items[i].selected = static_cast<int>(i) == index;
  } else {
    l.cursel = index;
  }
  if (index >= 0) l.caret = index;
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Takes a client y and gives -1 above the first shown row or below the last item. Rows scrolled
// off the top are never found.
int ItemAt(HWND hwnd, ListBox& l, int y) {
  int top = 0;
  for (int i = l.top; i < static_cast<int>(l.items.size()); ++i) {
    const int h = HeightOf(hwnd, l, i);
    if (y >= top && y < top + h) return i;
    top += h;
  }
  return -1;
}

int Insert(HWND hwnd, ListBox& l, int at, const char* text, uintptr_t data) {
  const DWORD style = StyleOf(hwnd);
  Item it;
  if (HasStrings(style)) {
    it.text = text ? text : "";
  } else {
    // Without strings the "text" pointer is the item's value and is never read as characters.
    it.data = reinterpret_cast<uintptr_t>(text);
  }
  if (data) it.data = data;
  const int count = static_cast<int>(l.items.size());
  if (at < 0 || at > count) at = count;
  // Sorting applies only to an insertion at the end, which is also what a negative position
  // becomes. The scan passes equal texts, so a new item lands after those that compare the same.
  if ((style & LBS_SORT) && HasStrings(style) && at == count) {
    at = 0;
    while (at < count && Compare(l.items[at].text, it.text) <= 0) ++at;
  }
  // The item is measured before it joins the list, with the common height as the default answer.
  if (style & LBS_OWNERDRAWVARIABLE) {
    MEASUREITEMSTRUCT mi{ODT_LISTBOX, static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID)),
                         static_cast<UINT>(at), 0, static_cast<UINT>(FixedHeight(hwnd, l)), it.data};
    HWND target = Target(hwnd, l);
    if (target != nullptr) SendMessage(target, WM_MEASUREITEM, mi.CtlID, reinterpret_cast<LPARAM>(&mi));
    it.height = static_cast<int>(mi.itemHeight);
  }
  // WM_MEASUREITEM ran the parent's code, so `l` may be gone by now and only the record looked up
  // here is used from this point.
  ListBox* again = Lists().Of(hwnd);
  if (again == nullptr) return static_cast<int>(LB_ERR);
  // The parent may have emptied the list while it measured the item.
  at = std::min(at, static_cast<int>(again->items.size()));
  again->items.insert(again->items.begin() + at, std::move(it));
  // Keeps the selection on the same item: with item 2 selected, an insertion at 1 makes it 3.
  if (again->cursel >= at) ++again->cursel;
  // The size already counts the new item, so the first item of an empty list leaves the caret at 0
  // instead of pushing it to 1.
  if (again->caret >= at && again->items.size() > 1) ++again->caret;
  UpdateScroll(hwnd, *again);
  InvalidateRect(hwnd, nullptr, TRUE);
  return at;
}

void DeleteItem(HWND hwnd, ListBox& l, int index) {
  const DWORD style = StyleOf(hwnd);
  // The owner gets WM_DELETEITEM while the item is still in the list, so that it can release what
  // the item's data refers to.
  if (OwnerDraw(style)) {
    DELETEITEMSTRUCT di{ODT_LISTBOX, static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID)),
                        static_cast<UINT>(index), hwnd, l.items[index].data};
    HWND target = Target(hwnd, l);
    if (target != nullptr) SendMessage(target, WM_DELETEITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
  }
  ListBox* again = Lists().Of(hwnd);
  // The receiver may have destroyed the list or shortened it, so the index is checked again before
  // the erase.
  if (again == nullptr || index >= static_cast<int>(again->items.size())) return;
  again->items.erase(again->items.begin() + index);
  if (again->cursel == index) again->cursel = -1;
  else if (again->cursel > index) --again->cursel;
  if (again->caret > index) --again->caret;
  // Covers the deletion of the last item while it has the caret: of three items with the caret at
  // 2, deleting item 2 leaves two, and the caret becomes 1. An empty list gives 0.
  again->caret = std::clamp(again->caret, 0, std::max(0, static_cast<int>(again->items.size()) - 1));
  // A shorter list may no longer fill the window from the old top, so the top is bounded again.
  SetTop(hwnd, *again, again->top);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Searches from the item after `start`, wraps round and looks at `start` itself last. With three
// items and start 1 the order is 2, 0, 1; a start outside the list begins at 0.
int Find(const ListBox& l, intptr_t start, const char* text, bool exact, bool strings) {
  const int count = static_cast<int>(l.items.size());
  if (count == 0) return static_cast<int>(LB_ERR);
  const int from = (start < 0 || start >= count) ? 0 : static_cast<int>(start) + 1;
  for (int k = 0; k < count; ++k) {
    const Item& it = l.items[(from + k) % count];
    bool match;
    if (!strings) {
      match = it.data == reinterpret_cast<uintptr_t>(text);
    } else {
      const std::string want = text ? text : "";
      match = exact ? Compare(it.text, want) == 0 : StartsWith(it.text, want);
    }
    if (match) return (from + k) % count;
  }
  return static_cast<int>(LB_ERR);
}

bool IsSelected(HWND hwnd, const ListBox& l, int i) {
  return Multi(StyleOf(hwnd)) ? l.items[i].selected : l.cursel == i;
}

void Paint(HWND hwnd, ListBox& l, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  const DWORD style = StyleOf(hwnd);
  HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLORLISTBOX);
  HGDIOBJ old = SelectObject(dc, l.font ? l.font : GetStockObject(SYSTEM_FONT));
  // Read after ControlColour, so a text colour set in the dc while the brush was asked for is the
  // one unselected rows get.
  const COLORREF text_colour = GetTextColor(dc);
  int y = 0;
  // The parent's WM_DRAWITEM may change the items or destroy the list, so
  // the count is read afresh for each item.
  for (int i = l.top; i < static_cast<int>(l.items.size()) && y < client.bottom; ++i) {
    RECT r{0, y, client.right, y + HeightOf(hwnd, l, i)};
    y = r.bottom;
    const bool selected = IsSelected(hwnd, l, i);
    if (OwnerDraw(style)) {
      FillRect(dc, &r, brush);
      DRAWITEMSTRUCT di{};
      di.CtlType = ODT_LISTBOX;
      di.CtlID = static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID));
      di.itemID = static_cast<UINT>(i);
      di.itemAction = ODA_DRAWENTIRE;
      di.itemState = (selected ? ODS_SELECTED : 0) | (l.focus && i == l.caret ? ODS_FOCUS : 0) |
                     (IsWindowEnabled(hwnd) ? 0 : ODS_DISABLED);
      di.hwndItem = hwnd;
      di.hDC = dc;
      di.rcItem = r;
      di.itemData = l.items[i].data;
      HWND target = Target(hwnd, l);
      if (target != nullptr) SendMessage(target, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
      // Checked before `l` is touched again, because the record may have been dropped during
      // WM_DRAWITEM.
      if (Lists().Of(hwnd) != &l) break;
      continue;
    }
    FillRect(dc, &r, selected ? GetSysColorBrush(COLOR_HIGHLIGHT) : brush);
    SetBkMode(dc, TRANSPARENT);
    // Set for each row, since the highlight colour would otherwise stay in the dc for the rows
    // that follow.
    SetTextColor(dc, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text_colour);
    RECT t = r;
    t.left += 2;
    DrawText(dc, l.items[i].text.data(), static_cast<int>(l.items[i].text.size()), &t,
             DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX |
                 ((style & LBS_USETABSTOPS) ? DT_EXPANDTABS : 0));
    if (l.focus && i == l.caret) DrawFocusRect(dc, &r);
  }
  // The area below the last item has to be filled here, because WM_ERASEBKGND paints nothing.
  if (y < client.bottom) {
    RECT rest{0, y, client.right, client.bottom};
    FillRect(dc, &rest, brush);
  }
  SelectObject(dc, old);
}

// A user's choice of `index` (mouse or keys), with the extended
// selection's Shift and Ctrl.
void Choose(HWND hwnd, ListBox& l, int index, bool shift, bool control) {
  const DWORD style = StyleOf(hwnd);
  const int count = static_cast<int>(l.items.size());
  if (count == 0) return;
  // Lets the keyboard code pass positions beyond the ends: Up on item 0 asks for -1 and gets 0.
  index = std::clamp(index, 0, count - 1);
  if (style & LBS_MULTIPLESEL) {
    // Only the caret moves here; in this style a click or the space bar toggles items in ListProc.
    l.caret = index;
  } else if (style & LBS_EXTENDEDSEL) {
    if (shift) {
      // Shift selects everything between the anchor and the item and clears the rest; with Ctrl
      // the range is added to what was selected. With the anchor at 5, index 2 takes items 2 to 5.
      for (int i = 0; i < count; ++i) {
        const bool in = i >= std::min(l.anchor, index) && i <= std::max(l.anchor, index);
        if (!control) l.items[i].selected = in;
        else if (in) l.items[i].selected = true;
      }
    } else if (control) {
      l.items[index].selected = !l.items[index].selected;
      l.anchor = index;
    } else {
      SelectOnly(hwnd, l, index);
      l.anchor = index;
    }
    l.caret = index;
  } else {
    // Picking the selected item again only scrolls it into view; no LBN_SELCHANGE goes out, as
    // nothing changed.
    if (l.cursel == index) {
      ShowItem(hwnd, l, index);
      return;
    }
    SelectOnly(hwnd, l, index);
  }
  ShowItem(hwnd, l, index);
  InvalidateRect(hwnd, nullptr, TRUE);
  Notify(hwnd, l, LBN_SELCHANGE);
}

LRESULT ListProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    // The record has to exist before WM_CREATE, whose handler already uses it. Messages that
    // arrive earlier, or after WM_NCDESTROY, find none and go to the default procedure.
    Lists().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Lists().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  ListBox* l = Lists().Of(hwnd);
  if (l == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  const DWORD style = StyleOf(hwnd);
  const int count = static_cast<int>(l->items.size());
  // Indexes are ints: a WPARAM is read as its low 32 bits, both when it is
  // checked and when it is used.
  auto valid = [&](WPARAM i) {
    const int32_t index = static_cast<int32_t>(i);
    return index >= 0 && index < count;
  };
  switch (message) {
    case WM_CREATE:
      UpdateScroll(hwnd, *l);
      return 0;
    case WM_DESTROY:
      // The record lives until WM_NCDESTROY, so each owner-drawn item can still be reported
      // through WM_DELETEITEM here.
      if (OwnerDraw(style)) {
        while (!Lists().Of(hwnd)->items.empty()) DeleteItem(hwnd, *Lists().Of(hwnd), 0);
      }
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
      l->font = reinterpret_cast<HFONT>(wparam);
      // A fixed owner-drawn list keeps the height its owner gave; other lists measure their rows
      // again with the new font.
      if (!(style & LBS_OWNERDRAWFIXED)) l->item_height = 0;
      UpdateScroll(hwnd, *l);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(l->font);
    case WM_SIZE:
      // A taller window may show more rows than remain below the top, so SetTop pulls the top back
      // and renews the page size.
      SetTop(hwnd, *l, l->top);
      return 0;
    case WM_ERASEBKGND:
      // Nonzero reports the background as erased. Paint covers the whole client area itself, so
      // erasing first would only flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *l, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      Paint(hwnd, *l, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_SETFOCUS:
      l->focus = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, *l, LBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      l->focus = false;
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, *l, LBN_KILLFOCUS);
      return 0;
    case WM_VSCROLL: {
      const int page = PageSize(hwnd, *l);
      switch (LOWORD(wparam)) {
        case SB_LINEUP: SetTop(hwnd, *l, l->top - 1); break;
        case SB_LINEDOWN: SetTop(hwnd, *l, l->top + 1); break;
        case SB_PAGEUP: SetTop(hwnd, *l, l->top - page); break;
        case SB_PAGEDOWN: SetTop(hwnd, *l, l->top + page); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: SetTop(hwnd, *l, HIWORD(wparam)); break;
        case SB_TOP: SetTop(hwnd, *l, 0); break;
        case SB_BOTTOM: SetTop(hwnd, *l, count); break;
      }
      return 0;
    }
    case WM_MOUSEWHEEL:
      // Three rows for each full 120 of the delta, upwards when positive: 120 takes 3 from the
      // top, -240 adds 6. Less than 120 in one message truncates to 0 and does not scroll.
      SetTop(hwnd, *l, l->top - static_cast<SHORT>(HIWORD(wparam)) / 120 * 3);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (GetFocus() != hwnd) SetFocus(hwnd);
      // Taking the focus notifies the parent, which may have destroyed the list.
      l = Lists().Of(hwnd);
      if (l == nullptr) return 0;
      const int at = ItemAt(hwnd, *l, GET_Y_LPARAM(lparam));
      if (at < 0) return 0;
      if (style & LBS_MULTIPLESEL) {
        l->items[at].selected = !l->items[at].selected;
        l->caret = at;
        InvalidateRect(hwnd, nullptr, TRUE);
        Notify(hwnd, *l, LBN_SELCHANGE);
      } else {
        Choose(hwnd, *l, at, wparam & MK_SHIFT, wparam & MK_CONTROL);
      }
      l = Lists().Of(hwnd);
      if (l == nullptr) return 0;
      if (message == WM_LBUTTONDBLCLK) {
        // The first click of the pair has already made the selection and started tracking, so the
        // second button press begins no drag.
        Notify(hwnd, *l, LBN_DBLCLK);
      } else {
        l->tracking = true;
        SetCapture(hwnd);
      }
      return 0;
    }
    case WM_MOUSEMOVE:
      // The drag counts only while the list holds the capture, and never in LBS_MULTIPLESEL, where
      // it would otherwise move the caret.
      if (l->tracking && GetCapture() == hwnd && !(style & LBS_MULTIPLESEL)) {
        const int y = GET_Y_LPARAM(lparam);
        int at = ItemAt(hwnd, *l, y);
        // Beyond an edge the target is the row just out of view, and Choose scrolls it in, so each
        // mouse move there scrolls a little further. At either end of the list the target falls
        // outside 0 to count - 1 and is ignored.
        if (y < 0) at = l->top - 1;
        if (y >= ClientHeight(hwnd)) at = l->top + PageSize(hwnd, *l);
        // In an extended list the drag acts like Shift and stretches the range from the anchor.
        // The test against the caret avoids a notification for every move within one row.
        if (at >= 0 && at < count && at != l->caret) Choose(hwnd, *l, at, (style & LBS_EXTENDEDSEL) != 0, false);
      }
      return 0;
    case WM_LBUTTONUP:
      if (l->tracking) {
        l->tracking = false;
        if (GetCapture() == hwnd) ReleaseCapture();
        // A drop-down list ends its choice with the release.
        if (l->owner != nullptr) Notify(hwnd, *l, LBN_DBLCLK);
      }
      return 0;
    case WM_CAPTURECHANGED:
      l->tracking = false;
      return 0;
    case WM_KEYDOWN: {
      if ((style & LBS_WANTKEYBOARDINPUT) && GetParent(hwnd) != nullptr) {
        const LRESULT r = SendMessage(GetParent(hwnd), WM_VKEYTOITEM,
                                      MAKEWPARAM(static_cast<int>(wparam), l->caret),
                                      reinterpret_cast<LPARAM>(hwnd));
        // The parent's answer decides: -2 means it dealt with the key, 0 or more is the item to
        // choose, and -1 lets the list handle the key itself.
        if (r == -2) return 0;
        l = Lists().Of(hwnd);
        if (l == nullptr) return 0;
        if (r >= 0) {
          Choose(hwnd, *l, static_cast<int>(r), false, false);
          return 0;
        }
      }
      const bool shift = GetKeyState(VK_SHIFT) < 0, control = GetKeyState(VK_CONTROL) < 0;
      const int page = PageSize(hwnd, *l);
      const int from = Multi(style) ? l->caret : std::max(l->cursel, 0);
      int to = -1;
      switch (wparam) {
        // With nothing selected in a single-selection list, Up and Down both pick the first item.
        case VK_UP: to = l->cursel < 0 && !Multi(style) ? 0 : from - 1; break;
        case VK_DOWN: to = l->cursel < 0 && !Multi(style) ? 0 : from + 1; break;
        // A page move keeps one row in common: from item 10 with a page of 5, Page Up goes to 6
        // and Page Down to 14.
        case VK_PRIOR: to = from - page + 1; break;
        case VK_NEXT: to = from + page - 1; break;
        case VK_HOME: to = 0; break;
        case VK_END: to = count - 1; break;
        case VK_SPACE:
          if ((style & LBS_MULTIPLESEL) && count > 0) {
            l->items[l->caret].selected = !l->items[l->caret].selected;
            InvalidateRect(hwnd, nullptr, TRUE);
            Notify(hwnd, *l, LBN_SELCHANGE);
          }
          return 0;
        default:
          return DefWindowProc(hwnd, message, wparam, lparam);
      }
      if (count > 0) Choose(hwnd, *l, to, shift && (style & LBS_EXTENDEDSEL), control);
      return 0;
    }
    case WM_CHAR: {
      // Only a list without strings asks its parent about characters, as it has no text to search.
      // A negative answer leaves the selection alone.
      if ((style & LBS_WANTKEYBOARDINPUT) && GetParent(hwnd) != nullptr && !HasStrings(style)) {
        const LRESULT r = SendMessage(GetParent(hwnd), WM_CHARTOITEM,
                                      MAKEWPARAM(static_cast<int>(wparam), l->caret),
                                      reinterpret_cast<LPARAM>(hwnd));
        l = Lists().Of(hwnd);
        if (l != nullptr && r >= 0) Choose(hwnd, *l, static_cast<int>(r), false, false);
        return 0;
      }
      if (!HasStrings(style) || wparam < 32) return 0;
      const char typed[2] = {static_cast<char>(wparam), 0};
      // The search starts after the current item, so repeating a letter cycles through its items:
      // in Ant, Bat, Bee with Bat selected, "b" picks Bee, and again "b" wraps to Bat.
      const int found = Find(*l, Multi(style) ? l->caret : l->cursel, typed, false, true);
      if (found >= 0) Choose(hwnd, *l, found, false, false);
      return 0;
    }
    case LB_ADDSTRING:
      return Insert(hwnd, *l, -1, reinterpret_cast<const char*>(lparam), 0);
    case LB_INSERTSTRING: {
      const auto at = static_cast<int>(static_cast<int32_t>(wparam));
      if (at > count) return LB_ERR;
      // An insertion at a place never sorts.
      const DWORD saved = style;
      // Insert would take a position equal to the count for an append and sort it, and it reads
      // the style from the window, so the bit is cleared around the call.
      if ((style & LBS_SORT) && at >= 0) SetWindowLongPtr(hwnd, GWL_STYLE, style & ~LBS_SORT);
      const int r = Insert(hwnd, *l, at < 0 ? count : at, reinterpret_cast<const char*>(lparam), 0);
      if (saved != StyleOf(hwnd)) SetWindowLongPtr(hwnd, GWL_STYLE, saved);
      return r;
    }
    case LB_DELETESTRING:
      if (!valid(wparam)) return LB_ERR;
      DeleteItem(hwnd, *l, static_cast<int>(wparam));
      // The answer is the number of items left, or 0 when the list was destroyed during
      // WM_DELETEITEM.
      return static_cast<LRESULT>(Lists().Of(hwnd) ? Lists().Of(hwnd)->items.size() : 0);
    case LB_RESETCONTENT:
      // Owner-drawn items are removed one by one so that each gets its WM_DELETEITEM; the record
      // is looked up every time round because that message may destroy the list.
      if (OwnerDraw(style)) {
        while (Lists().Of(hwnd) && !Lists().Of(hwnd)->items.empty()) DeleteItem(hwnd, *Lists().Of(hwnd), 0);
      } else {
        l->items.clear();
      }
      if ((l = Lists().Of(hwnd)) != nullptr) {
        l->cursel = -1;
        l->caret = 0;
        l->top = 0;
        UpdateScroll(hwnd, *l);
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    case LB_GETCOUNT:
      return count;
    case LB_GETTEXT: {
      // The buffer carries no size, so the caller must provide room: the text and its final zero,
      // or one pointer-sized value for a list without strings. LB_GETTEXTLEN does not count the
      // zero.
      if (!valid(wparam) || lparam == 0) return LB_ERR;
      const Item& it = l->items[static_cast<int32_t>(wparam)];
      if (!HasStrings(style)) {
        std::memcpy(reinterpret_cast<void*>(lparam), &it.data, sizeof it.data);
        return static_cast<LRESULT>(sizeof it.data);
      }
      std::memcpy(reinterpret_cast<char*>(lparam), it.text.c_str(), it.text.size() + 1);
      return static_cast<LRESULT>(it.text.size());
    }
    case LB_GETTEXTLEN:
      if (!valid(wparam)) return LB_ERR;
      return HasStrings(style) ? static_cast<LRESULT>(l->items[static_cast<int32_t>(wparam)].text.size())
                               : static_cast<LRESULT>(sizeof(uintptr_t));
    case LB_GETITEMDATA:
      if (!valid(wparam)) return LB_ERR;
      return static_cast<LRESULT>(l->items[static_cast<int32_t>(wparam)].data);
    case LB_SETITEMDATA:
      if (!valid(wparam)) return LB_ERR;
      l->items[static_cast<int32_t>(wparam)].data = static_cast<uintptr_t>(lparam);
      return TRUE;
    case LB_GETCURSEL:
      // With multiple selection this is the caret, selected or not. In an empty list the caret is
      // 0, which is not below the count, so the answer is LB_ERR.
      if (Multi(style)) return l->caret < count ? l->caret : LB_ERR;
      return l->cursel;
    case LB_SETCURSEL: {
      if (Multi(style)) return LB_ERR;
      const auto index = static_cast<int>(static_cast<int32_t>(wparam));
      if (index >= count) return LB_ERR;
      SelectOnly(hwnd, *l, index < 0 ? -1 : index);
      if (index >= 0) ShowItem(hwnd, *l, index);
      // Clearing the selection with -1 also answers LB_ERR, although it was carried out.
      return index < 0 ? LB_ERR : index;
    }
    case LB_SETSEL: {
      if (!Multi(style)) return LB_ERR;
      const auto index = static_cast<int>(static_cast<int32_t>(lparam));
      if (index >= count) return LB_ERR;
      // An index of -1 sets or clears every item.
      if (index < 0) {
        for (Item& it : l->items) it.selected = wparam != 0;
      } else {
        l->items[index].selected = wparam != 0;
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case LB_GETSEL:
      if (!valid(wparam)) return LB_ERR;
      return IsSelected(hwnd, *l, static_cast<int>(wparam)) ? 1 : 0;
    case LB_GETSELCOUNT:
      return Multi(style) ? CountSelected(*l) : LB_ERR;
    case LB_GETSELITEMS: {
      if (!Multi(style)) return LB_ERR;
      auto* out = reinterpret_cast<int*>(lparam);
      int n = 0;
      // `wparam` is the number of ints the caller's array holds; selected items beyond that are
      // left out.
      for (int i = 0; i < count && n < static_cast<int>(wparam); ++i) {
        if (l->items[i].selected) out[n++] = i;
      }
      return n;
    }
    case LB_SELECTSTRING:
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT: {
      const int found = Find(*l, static_cast<intptr_t>(static_cast<int32_t>(wparam)),
                             reinterpret_cast<const char*>(lparam), message == LB_FINDSTRINGEXACT,
                             HasStrings(style));
      // A list with multiple selection only gets the index back; its selection stays as it is.
      if (message == LB_SELECTSTRING && found >= 0 && !Multi(style)) {
        SelectOnly(hwnd, *l, found);
        ShowItem(hwnd, *l, found);
      }
      return found;
    }
    case LB_GETTOPINDEX:
      return l->top;
    case LB_SETTOPINDEX:
      // An empty list accepts any index, which SetTop brings to 0.
      if (count > 0 && !valid(wparam)) return LB_ERR;
      SetTop(hwnd, *l, static_cast<int>(wparam));
      return 0;
    case LB_GETCARETINDEX:
      return l->caret;
    case LB_SETCARETINDEX:
      if (!valid(wparam)) return LB_ERR;
      l->caret = static_cast<int>(wparam);
      ShowItem(hwnd, *l, l->caret);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case LB_GETITEMHEIGHT:
      return HeightOf(hwnd, *l, static_cast<int>(wparam));
    case LB_SETITEMHEIGHT: {
      const int h = LOWORD(static_cast<uintptr_t>(lparam));
      if (h <= 0 || h > 255) return LB_ERR;
      // Only a valid index in a variable-height list sets one item's height; otherwise the height
      // becomes the common one.
      if ((style & LBS_OWNERDRAWVARIABLE) && valid(wparam)) {
        l->items[static_cast<int32_t>(wparam)].height = h;
      } else {
        l->item_height = h;
      }
      SetTop(hwnd, *l, l->top);
      InvalidateRect(hwnd, nullptr, TRUE);
      return LB_OKAY;
    }
    case LB_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      // Index 0 is allowed in an empty list and gives the place a first item would take, at the
      // common height.
      if (r == nullptr || (!valid(wparam) && !(count == 0 && wparam == 0))) return LB_ERR;
      *r = ItemRect(hwnd, *l, static_cast<int>(wparam));
      return 1;
    }
    case LB_ITEMFROMPOINT: {
      const int at = ItemAt(hwnd, *l, GET_Y_LPARAM(lparam));
      if (at >= 0) return MAKELPARAM(at, 0);
      // The high word 1 says that the point is on no item; the low word is then the last item, or
      // 0 in an empty list.
      return MAKELPARAM(std::max(0, count - 1), 1);
    }
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

// Must run on the thread that created the list, since the records are per thread. It does nothing
// when the window has no list record; a null owner sends the notifications to the parent again.
void SetListBoxOwner(HWND list, HWND owner) {
  if (ListBox* l = Lists().Of(list)) l->owner = owner;
}

void RegisterListBoxClass() {
  WNDCLASS wc{};
  // CS_DBLCLKS is what makes WM_LBUTTONDBLCLK arrive, and with it LBN_DBLCLK; CS_GLOBALCLASS lets
  // every module create list boxes by this name.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_PARENTDC;
  wc.lpfnWndProc = ListProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = "LISTBOX";
  RegisterClass(&wc);
}

}  // namespace kelto::ui
