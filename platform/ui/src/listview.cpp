// The list view ("SysListView32") in report style: a header of columns,
// rows with subitems, selection and focus with their notifications,
// owner-drawn rows and scrolling.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// Implements the control as one window procedure working on a per-window record that holds
// columns, rows and scroll position. The record is made at WM_NCCREATE and dropped at
// WM_NCDESTROY, and messages outside that span get default handling. Column widths and order are
// kept both here and in a child header control, which reports user resizing back through
// WM_NOTIFY. Painting, hit testing and scrolling derive positions from the top row, the row height
// and the header height. State changes go through SetState, which notifies the parent; its
// handlers can change rows or destroy the window, so pointers into the record must be fetched
// again after a notification.
constexpr UINT_PTR kHeaderId = 0;

// A column's place in the vector is also its item index in the header control, so an insert or
// delete must be made in both.
struct Column {
  int fmt = LVCFMT_LEFT;
  int width = 60;
};

// `state` holds LVIS_* bits and `lparam` is the caller's value, handed back in notifications and
// to owner drawing. Readers treat a text missing at the end of `texts` as empty.
struct Row {
  std::vector<std::string> texts;  // one per column
  LPARAM lparam = 0;
  UINT state = 0;
  int image = -1;
};

// `top` is the index of the first row shown. A `row_height` of 0 means not measured yet. The font
// is only borrowed: it is selected for drawing and never deleted here.
struct ListView {
  std::vector<Column> columns;
  std::vector<Row> rows;
  HWND header = nullptr;
  int top = 0;
  int row_height = 0;
  HFONT font = nullptr;
  int anchor = 0;
};

// Each thread has its own table, so a record is found only by code running on the thread that made
// it.
ControlRecords<ListView>& Views() {
  thread_local ControlRecords<ListView> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }

// Measures on first use and then answers the cached height until something sets it back to 0. A
// font 13 pixels high gives rows of 15. With owner drawing that figure is only a proposal: the
// parent may replace it while handling WM_MEASUREITEM.
int RowHeight(HWND hwnd, ListView& v) {
  if (v.row_height > 0) return v.row_height;
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, v.font ? v.font : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  int h = tm.tmHeight + 2;
  if (StyleOf(hwnd) & LVS_OWNERDRAWFIXED) {
    MEASUREITEMSTRUCT mi{ODT_LISTVIEW, static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID)), 0, 0,
                         static_cast<UINT>(h), 0};
    SendMessage(GetParent(hwnd), WM_MEASUREITEM, mi.CtlID, reinterpret_cast<LPARAM>(&mi));
    h = static_cast<int>(mi.itemHeight);
  }
  // At least 1, because PerPage and the mouse hit test divide by this value, and because 0 stands
  // for not measured.
  v.row_height = std::max(1, h);
  return v.row_height;
}

// Answers 0 without a visible header, so rows then start at the top of the client area.
int HeaderHeight(HWND hwnd, const ListView& v) {
  if (v.header == nullptr || (StyleOf(hwnd) & LVS_NOCOLUMNHEADER)) return 0;
  RECT r;
  GetWindowRect(v.header, &r);
  return r.bottom - r.top;
}

void Layout(HWND hwnd, ListView& v) {
  if (v.header == nullptr) return;
  RECT client;
  GetClientRect(hwnd, &client);
  if (StyleOf(hwnd) & LVS_NOCOLUMNHEADER) {
    ShowWindow(v.header, SW_HIDE);
    return;
  }
  WINDOWPOS pos{};
  HDLAYOUT layout{&client, &pos};
  // The header works out its own place from the client rectangle and writes it into `pos`.
  SendMessage(v.header, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&layout));
  // The header is created without WS_VISIBLE; SWP_SHOWWINDOW is what makes it appear.
  SetWindowPos(v.header, nullptr, pos.x, pos.y, pos.cx, pos.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

// Counts whole rows only: a client height of 205 with a header of 20 and rows of 15 gives 185 / 15
// = 12. The minimum of 1 keeps paging moving when the window is smaller than a row.
int PerPage(HWND hwnd, ListView& v) {
  RECT client;
  GetClientRect(hwnd, &client);
  return std::max(1, (static_cast<int>(client.bottom) - HeaderHeight(hwnd, v)) / RowHeight(hwnd, v));
}

void UpdateScroll(HWND hwnd, ListView& v) {
  if (!(StyleOf(hwnd) & WS_VSCROLL)) return;
  // The maximum is the last row index, and a scroll bar with a page stops at maximum - page + 1.
  // With 100 rows and 12 per page that is 99 - 12 + 1 = 88, the same limit SetTop enforces.
  SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0,
                std::max(0, static_cast<int>(v.rows.size()) - 1), static_cast<UINT>(PerPage(hwnd, v)), v.top, 0};
  SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
}

// Brings any requested position into range, so callers may pass values below 0 or past the end.
// With 10 rows and 12 per page the only valid top is 0.
void SetTop(HWND hwnd, ListView& v, int top) {
  top = std::clamp(top, 0, std::max(0, static_cast<int>(v.rows.size()) - PerPage(hwnd, v)));
  if (top != v.top) {
    v.top = top;
    InvalidateRect(hwnd, nullptr, TRUE);
  }
  // Done even when the top row stays the same, since the row count or page size may have changed.
  UpdateScroll(hwnd, v);
}

// Works for rows scrolled out of view too; those above `top` get a y above the row area. With a
// header of 20, rows of 15 and top 5, row 7 spans y 50 to 65. The width covers at least the client
// area, so a highlight reaches the right edge.
RECT RowRect(HWND hwnd, ListView& v, int row) {
  RECT client;
  GetClientRect(hwnd, &client);
  const int y = HeaderHeight(hwnd, v) + (row - v.top) * RowHeight(hwnd, v);
  int width = 0;
  for (const Column& c : v.columns) width += c.width;
  return RECT{0, y, std::max<int>(width, client.right), y + RowHeight(hwnd, v)};
}

// Passes back the parent's answer, which SetState reads as a refusal when LVN_ITEMCHANGING gets a
// nonzero one.
LRESULT Notify(HWND hwnd, UINT code, int item, UINT new_state, UINT old_state, UINT changed, LPARAM lparam) {
  NMLISTVIEW nm{};
  nm.iItem = item;
  nm.uNewState = new_state;
  nm.uOldState = old_state;
  nm.uChanged = changed;
  nm.lParam = lparam;
  return NotifyParent(hwnd, code, &nm.hdr);
}

// Sets the bits of `mask` in a row's state, with the notifications.
bool SetState(HWND hwnd, int row, UINT state, UINT mask) {
  ListView* v = Views().Of(hwnd);
  if (v == nullptr || row < 0 || row >= static_cast<int>(v->rows.size())) return false;
  const UINT old = v->rows[row].state;
  // Bits outside `mask` survive: a selected and focused row (3) with state 0 and mask
  // LVIS_SELECTED (2) becomes 1, still focused.
  UINT now = (old & ~mask) | (state & mask);
  // An unchanged state counts as success and sends no notifications.
  if (now == old) return true;
  // Asked before anything is touched, so a refusal leaves this row and the others as they were.
  if (Notify(hwnd, LVN_ITEMCHANGING, row, now, old, LVIF_STATE, v->rows[row].lparam)) return false;
  // The parent's handler may have deleted rows or destroyed the window, so the record and the
  // index are checked again.
  v = Views().Of(hwnd);
  if (v == nullptr || row >= static_cast<int>(v->rows.size())) return false;
  // One focused row; in a single-selection list, one selected row.
  if (now & LVIS_FOCUSED) {
    for (size_t i = 0; i < v->rows.size(); ++i) {
      // The nested call clears the focus bit, so it does not enter this loop itself. The row
      // losing focus is thus reported before the one gaining it.
      if (static_cast<int>(i) != row && (v->rows[i].state & LVIS_FOCUSED)) SetState(hwnd, static_cast<int>(i), 0, LVIS_FOCUSED);
    }
  }
  v = Views().Of(hwnd);
  if (v == nullptr) return false;
  if ((now & LVIS_SELECTED) && (StyleOf(hwnd) & LVS_SINGLESEL)) {
    for (size_t i = 0; i < v->rows.size(); ++i) {
      if (static_cast<int>(i) != row && (v->rows[i].state & LVIS_SELECTED)) SetState(hwnd, static_cast<int>(i), 0, LVIS_SELECTED);
    }
  }
  v = Views().Of(hwnd);
  if (v == nullptr || row >= static_cast<int>(v->rows.size())) return false;
  // Stored before LVN_ITEMCHANGED goes out, so a parent that queries the row from its handler sees
  // the new state.
  v->rows[row].state = now;
  InvalidateRect(hwnd, nullptr, TRUE);
  Notify(hwnd, LVN_ITEMCHANGED, row, now, old, LVIF_STATE, v->rows[row].lparam);
  return true;
}

// Deselects the other selected rows one at a time, each with its own notifications, then selects
// and focuses `row`. SetState takes the focus off the row that had it.
void SelectOnly(HWND hwnd, int row) {
  ListView* v = Views().Of(hwnd);
  if (v == nullptr) return;
  const int count = static_cast<int>(v->rows.size());
  for (int i = 0; i < count; ++i) {
    if (i != row && (Views().Of(hwnd)->rows[i].state & LVIS_SELECTED)) SetState(hwnd, i, 0, LVIS_SELECTED);
  }
  SetState(hwnd, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

// The -1 for no focused row suits the key handling: Down then computes -1 + 1 and lands on row 0.
int Focused(const ListView& v) {
  for (size_t i = 0; i < v.rows.size(); ++i) {
    if (v.rows[i].state & LVIS_FOCUSED) return static_cast<int>(i);
  }
  return -1;
}

void Paint(HWND hwnd, ListView& v, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLORLISTBOX);
  FillRect(dc, &client, brush);
  HGDIOBJ old = SelectObject(dc, v.font ? v.font : GetStockObject(DEFAULT_GUI_FONT));
  // Read once before the loop, because selected rows overwrite the device context's text colour
  // and later rows need the original.
  const COLORREF text_colour = GetTextColor(dc);
  const bool focus = GetFocus() == hwnd;
  const bool always = StyleOf(hwnd) & LVS_SHOWSELALWAYS;
  for (int row = v.top; row < static_cast<int>(v.rows.size()); ++row) {
    RECT r = RowRect(hwnd, v, row);
    // Stops at the first row wholly below the client area, so a partly visible last row is still
    // drawn.
    if (r.top >= client.bottom) break;
    const Row& item = v.rows[row];
    // Without focus the selection is not highlighted unless the style asks for it; the stored
    // state is unaffected.
    const bool selected = (item.state & LVIS_SELECTED) && (focus || always);
    if (StyleOf(hwnd) & LVS_OWNERDRAWFIXED) {
      DRAWITEMSTRUCT di{};
      di.CtlType = ODT_LISTVIEW;
      di.CtlID = static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID));
      di.itemID = static_cast<UINT>(row);
      di.itemAction = ODA_DRAWENTIRE;
      // The owner is told of the selection even when the list lacks focus, unlike `selected`
      // above, while the focus flag needs both the row and the window to have it.
      di.itemState = ((item.state & LVIS_SELECTED) ? ODS_SELECTED : 0) |
                     ((item.state & LVIS_FOCUSED) && focus ? ODS_FOCUS : 0);
      di.hwndItem = hwnd;
      di.hDC = dc;
      di.rcItem = r;
      di.itemData = static_cast<uintptr_t>(item.lparam);
      SendMessage(GetParent(hwnd), WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
      continue;
    }
    if (selected) FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text_colour);
    int x = 0;
    for (size_t c = 0; c < v.columns.size(); ++c) {
      // Leaves 4 pixels free on each side: a column of width 60 starting at 0 draws its text from
      // 4 to 56.
      RECT cell{x + 4, r.top, x + v.columns[c].width - 4, r.bottom};
      // Advanced before the check for a missing text, so the following columns keep their places.
      x += v.columns[c].width;
      if (c >= item.texts.size()) continue;
      // The low two bits of the format hold the alignment; other flags must not disturb the
      // comparison.
      const int fmt = v.columns[c].fmt & 0x3;
      const UINT align = fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT;
      // DT_NOPREFIX shows an ampersand as itself instead of underlining the next letter.
      DrawText(dc, item.texts[c].data(), static_cast<int>(item.texts[c].size()), &cell,
               align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    if ((item.state & LVIS_FOCUSED) && focus) DrawFocusRect(dc, &r);
  }
  // Puts the previous font back, so the device context does not leave with the list's font still
  // selected.
  SelectObject(dc, old);
}

// Cuts the text to fit and terminates it: "listview" into a buffer of 5 gives "list". A null
// buffer or a size of 0 or less writes nothing.
void CopyText(const std::string& text, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

LRESULT ViewProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Views().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Views().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  ListView* v = Views().Of(hwnd);
  if (v == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  // A snapshot taken on entry. Once a notification has gone out it may be stale, and the row
  // vector has to be asked again.
  const int count = static_cast<int>(v->rows.size());
  switch (message) {
    case WM_CREATE:
      v->header = CreateWindowEx(0, WC_HEADER, nullptr, WS_CHILD | HDS_BUTTONS, 0, 0, 0, 0, hwnd,
                                 reinterpret_cast<HMENU>(kHeaderId), nullptr, nullptr);
      // Answering -1 to WM_CREATE makes the window's creation fail.
      if (v->header == nullptr) return -1;
      Layout(hwnd, *v);
      UpdateScroll(hwnd, *v);
      return 0;
    case WM_SIZE:
      Layout(hwnd, *v);
      // Passing the current top clamps it again, since a taller window may need an earlier one:
      // with 20 rows and top 10, growing from 10 to 15 rows per page moves top to 5.
      SetTop(hwnd, *v, v->top);
      return 0;
    case WM_DESTROY:
      // Each row is told to the parent as it goes, so that whatever the
      // parent keeps for it is freed.
      SendMessage(hwnd, LVM_DELETEALLITEMS, 0, 0);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
      v->font = reinterpret_cast<HFONT>(wparam);
      // Forces a new measurement with the new font. Owner-drawn rows keep the height their parent
      // gave.
      if (!(StyleOf(hwnd) & LVS_OWNERDRAWFIXED)) v->row_height = 0;
      SendMessage(v->header, WM_SETFONT, wparam, lparam);
      // The header has just received the font too and may want another height.
      Layout(hwnd, *v);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(v->font);
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      // Highlight and focus rectangle depend on which window has the focus, so both changes need a
      // repaint.
      InvalidateRect(hwnd, nullptr, TRUE);
      {
        NMHDR nm{};
        NotifyParent(hwnd, message == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS, &nm);
      }
      return 0;
    case WM_ERASEBKGND:
      // Claims the erasing as done, because Paint fills the whole client area itself.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *v, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_NOTIFY: {
      const auto* nm = reinterpret_cast<const NMHEADER*>(lparam);
      if (nm == nullptr || nm->hdr.hwndFrom != v->header) return 0;
      // A width changed in the header is copied to the column, which is what drawing uses. The
      // index is checked before it reaches the vector.
      if (nm->hdr.code == HDN_ITEMCHANGED && nm->pitem && (nm->pitem->mask & HDI_WIDTH) && nm->iItem >= 0 &&
          nm->iItem < static_cast<int>(v->columns.size())) {
        v->columns[nm->iItem].width = nm->pitem->cxy;
        InvalidateRect(hwnd, nullptr, TRUE);
      } else if (nm->hdr.code == HDN_ITEMCLICK) {
        NMLISTVIEW out{};
        // No row is involved in a header click; the column travels in iSubItem.
        out.iItem = -1;
        out.iSubItem = nm->iItem;
        NotifyParent(hwnd, LVN_COLUMNCLICK, &out.hdr);
      }
      return 0;
    }
    case WM_VSCROLL:
      switch (LOWORD(wparam)) {
        case SB_LINEUP: SetTop(hwnd, *v, v->top - 1); break;
        case SB_LINEDOWN: SetTop(hwnd, *v, v->top + 1); break;
        // No range check is needed here, as SetTop clamps the result.
        case SB_PAGEUP: SetTop(hwnd, *v, v->top - PerPage(hwnd, *v)); break;
        case SB_PAGEDOWN: SetTop(hwnd, *v, v->top + PerPage(hwnd, *v)); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: SetTop(hwnd, *v, HIWORD(wparam)); break;
      }
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (GetFocus() != hwnd) SetFocus(hwnd);
      // Taking the focus notifies the parent, which may have destroyed the list.
      v = Views().Of(hwnd);
      if (v == nullptr) return 0;
      const int y = GET_Y_LPARAM(lparam) - HeaderHeight(hwnd, *v);
      // Clicks on the header are sorted out first, because integer division would round a small
      // negative y to 0 and hit the top row. With top 5 and rows of 15, a y of 47 gives 5 + 3 =
      // row 8.
      const int row = y < 0 ? -1 : v->top + y / RowHeight(hwnd, *v);
      // The focus notification may have changed the rows.
      if (row < 0 || row >= static_cast<int>(v->rows.size())) return 0;
      if ((wparam & MK_CONTROL) && !(StyleOf(hwnd) & LVS_SINGLESEL)) {
        const bool was = v->rows[row].state & LVIS_SELECTED;
        // Toggles this row's selection and focuses it, leaving the other rows selected.
        SetState(hwnd, row, (was ? 0 : LVIS_SELECTED) | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      } else {
        SelectOnly(hwnd, row);
      }
      // Sent after the selection has changed, so the parent's click handler finds the new one.
      NMLISTVIEW nm{};
      nm.iItem = row;
      nm.ptAction = POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      NotifyParent(hwnd, message == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_CLICK, &nm.hdr);
      return 0;
    }
    case WM_KEYDOWN: {
      const int focused = Focused(*v);
      int to = -1;
      switch (wparam) {
        case VK_UP: to = std::max(0, focused - 1); break;
        case VK_DOWN: to = std::min(count - 1, focused + 1); break;
        case VK_HOME: to = 0; break;
        // An empty list gives -1 here, which the test after the switch turns into no action.
        case VK_END: to = count - 1; break;
        case VK_PRIOR: to = std::max(0, focused - PerPage(hwnd, *v)); break;
        case VK_NEXT: to = std::min(count - 1, focused + PerPage(hwnd, *v)); break;
        case VK_RETURN: {
          NMHDR nm{};
          NotifyParent(hwnd, NM_RETURN, &nm);
          return 0;
        }
        default:
          return DefWindowProc(hwnd, message, wparam, lparam);
      }
      if (count > 0 && to >= 0) {
        SelectOnly(hwnd, to);
        // SelectOnly notifies the parent, so the record is looked up again before scrolling to the
        // row.
        if ((v = Views().Of(hwnd)) != nullptr) SendMessage(hwnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(to), FALSE);
      }
      return 0;
    }
    case LVM_INSERTCOLUMN:
    case LVM_SETCOLUMN: {
      const auto* col = reinterpret_cast<const LVCOLUMN*>(lparam);
      if (col == nullptr) return message == LVM_INSERTCOLUMN ? -1 : FALSE;
      // An insert position out of range is moved to the nearest end; changing a column requires an
      // existing index.
      const int at = message == LVM_INSERTCOLUMN ? std::clamp(static_cast<int>(wparam), 0, static_cast<int>(v->columns.size()))
                                                 : static_cast<int>(wparam);
      if (message == LVM_SETCOLUMN && (at < 0 || at >= static_cast<int>(v->columns.size()))) return FALSE;
      // A change starts from the stored column, so fields not named in the mask keep their values.
      Column c = message == LVM_SETCOLUMN ? v->columns[at] : Column{};
      if (col->mask & LVCF_FMT) c.fmt = col->fmt;
      if (col->mask & LVCF_WIDTH) c.width = std::max(0, col->cx);
      HDITEM hd{};
      hd.mask = HDI_WIDTH | HDI_FORMAT | ((col->mask & LVCF_TEXT) ? HDI_TEXT : 0);
      hd.cxy = c.width;
      hd.fmt = HDF_STRING | (c.fmt & 0x3);
      hd.pszText = col->pszText;
      if (message == LVM_INSERTCOLUMN) {
        v->columns.insert(v->columns.begin() + at, c);
        for (Row& r : v->rows) {
          // Opens an empty cell at the same index so that texts stay under their columns:
          // inserting at 1 turns {a, b} into {a, "", b}.
          if (static_cast<size_t>(at) <= r.texts.size()) r.texts.insert(r.texts.begin() + at, std::string());
        }
        SendMessage(v->header, HDM_INSERTITEM, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&hd));
      } else {
        v->columns[at] = c;
        SendMessage(v->header, HDM_SETITEM, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&hd));
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return message == LVM_INSERTCOLUMN ? at : TRUE;
    }
    case LVM_GETCOLUMN: {
      auto* col = reinterpret_cast<LVCOLUMN*>(lparam);
      const int at = static_cast<int>(wparam);
      if (col == nullptr || at < 0 || at >= static_cast<int>(v->columns.size())) return FALSE;
      if (col->mask & LVCF_FMT) col->fmt = v->columns[at].fmt;
      if (col->mask & LVCF_WIDTH) col->cx = v->columns[at].width;
      // The column record has no title; the header keeps it and is asked for it.
      if (col->mask & LVCF_TEXT) {
        HDITEM hd{};
        hd.mask = HDI_TEXT;
        hd.pszText = col->pszText;
        hd.cchTextMax = col->cchTextMax;
        SendMessage(v->header, HDM_GETITEM, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&hd));
      }
      return TRUE;
    }
    case LVM_DELETECOLUMN: {
      const int at = static_cast<int>(wparam);
      if (at < 0 || at >= static_cast<int>(v->columns.size())) return FALSE;
      v->columns.erase(v->columns.begin() + at);
      for (Row& r : v->rows) {
        // Removes the matching cell from each row, so later texts move left with their columns.
        if (static_cast<size_t>(at) < r.texts.size()) r.texts.erase(r.texts.begin() + at);
      }
      SendMessage(v->header, HDM_DELETEITEM, static_cast<WPARAM>(at), 0);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_GETCOLUMNWIDTH: {
      const int at = static_cast<int>(wparam);
      return at >= 0 && at < static_cast<int>(v->columns.size()) ? v->columns[at].width : 0;
    }
    case LVM_SETCOLUMNWIDTH: {
      const int at = static_cast<int>(wparam);
      if (at < 0 || at >= static_cast<int>(v->columns.size())) return FALSE;
      HDITEM hd{};
      hd.mask = HDI_WIDTH;
      // The width is the low word read as a signed number, so 0xFFF6 means -10 and becomes 0.
      hd.cxy = std::max(0, static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)))));
      v->columns[at].width = hd.cxy;
      SendMessage(v->header, HDM_SETITEM, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&hd));
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_GETHEADER:
      return reinterpret_cast<LRESULT>(v->header);
    case LVM_GETITEMCOUNT:
      return count;
    case LVM_INSERTITEM: {
      const auto* item = reinterpret_cast<const LVITEM*>(lparam);
      if (item == nullptr || item->iSubItem != 0) return -1;
      Row r;
      // At least one text even without columns, so that the item's own text has a place.
      r.texts.assign(std::max<size_t>(1, v->columns.size()), std::string());
      // LPSTR_TEXTCALLBACK is a marker and not a string address, so it must not be read; the text
      // stays empty.
      if ((item->mask & LVIF_TEXT) && item->pszText && item->pszText != LPSTR_TEXTCALLBACK) r.texts[0] = item->pszText;
      if (item->mask & LVIF_PARAM) r.lparam = item->lParam;
      if (item->mask & LVIF_IMAGE) r.image = item->iImage;
      // The initial state is stored directly and does not send the item-changing notifications.
      if (item->mask & LVIF_STATE) r.state = item->state & item->stateMask;
      const int at = std::clamp(item->iItem, 0, count);
      v->rows.insert(v->rows.begin() + at, std::move(r));
      UpdateScroll(hwnd, *v);
      InvalidateRect(hwnd, nullptr, TRUE);
      return at;
    }
    case LVM_DELETEITEM: {
      const int at = static_cast<int>(wparam);
      if (at < 0 || at >= count) return FALSE;
      // Sent while the row still exists, so the parent can read it and release what its lparam
      // refers to.
      Notify(hwnd, LVN_DELETEITEM, at, 0, 0, 0, v->rows[at].lparam);
      if ((v = Views().Of(hwnd)) == nullptr || at >= static_cast<int>(v->rows.size())) return FALSE;
      v->rows.erase(v->rows.begin() + at);
      // One row fewer may put the top out of range: with 12 per page, going from 20 rows to 19
      // lowers the limit from 8 to 7.
      SetTop(hwnd, *v, v->top);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_DELETEALLITEMS:
      // Deletes from the end through LVM_DELETEITEM, so each row is notified and the remaining
      // indices do not shift. The record is looked up each time because a handler may destroy the
      // window.
      while (Views().Of(hwnd) && !Views().Of(hwnd)->rows.empty())
        SendMessage(hwnd, LVM_DELETEITEM, Views().Of(hwnd)->rows.size() - 1, 0);
      if ((v = Views().Of(hwnd)) != nullptr) SetTop(hwnd, *v, 0);
      return TRUE;
    case LVM_SETITEM:
    case LVM_SETITEMTEXT: {
      auto* item = reinterpret_cast<LVITEM*>(lparam);
      const int at = message == LVM_SETITEM ? (item ? item->iItem : -1) : static_cast<int>(wparam);
      if (item == nullptr || at < 0 || at >= count || item->iSubItem < 0) return FALSE;
      Row& r = v->rows[at];
      const UINT mask = message == LVM_SETITEMTEXT ? LVIF_TEXT : item->mask;
      if (mask & LVIF_TEXT) {
        // A row has a text for each column and no more: a sub-item past the
        // columns is refused rather than making room for it.
        const size_t sub = static_cast<size_t>(item->iSubItem);
        if (sub >= std::max<size_t>(1, v->columns.size())) return FALSE;
        // Fills the gap with empty texts when the row has fewer than the sub-item needs.
        if (sub >= r.texts.size()) r.texts.resize(sub + 1);
        r.texts[sub] = item->pszText && item->pszText != LPSTR_TEXTCALLBACK ? item->pszText : "";
      }
      // The parameter, image and state belong to the whole row, so they are accepted only through
      // sub-item 0.
      if (item->iSubItem == 0 && (mask & LVIF_PARAM)) r.lparam = item->lParam;
      if (item->iSubItem == 0 && (mask & LVIF_IMAGE)) r.image = item->iImage;
      InvalidateRect(hwnd, nullptr, TRUE);
      // Comes last because SetState notifies the parent, after which the reference `r` may no
      // longer be valid.
      if (item->iSubItem == 0 && (mask & LVIF_STATE)) return SetState(hwnd, at, item->state, item->stateMask);
      return TRUE;
    }
    case LVM_GETITEM:
    case LVM_GETITEMTEXT: {
      auto* item = reinterpret_cast<LVITEM*>(lparam);
      const int at = message == LVM_GETITEM ? (item ? item->iItem : -1) : static_cast<int>(wparam);
      if (item == nullptr || at < 0 || at >= count || item->iSubItem < 0) return message == LVM_GETITEM ? FALSE : 0;
      const Row& r = v->rows[at];
      const size_t sub = static_cast<size_t>(item->iSubItem);
      // A sub-item without a stored text reads as empty instead of failing.
      const std::string text = sub < r.texts.size() ? r.texts[sub] : std::string();
      const UINT mask = message == LVM_GETITEMTEXT ? LVIF_TEXT : item->mask;
      if (mask & LVIF_TEXT) CopyText(text, item->pszText, item->cchTextMax);
      if (mask & LVIF_PARAM) item->lParam = r.lparam;
      if (mask & LVIF_IMAGE) item->iImage = r.image;
      if (mask & LVIF_STATE) item->state = r.state & item->stateMask;
      // The text length answered is what fits the buffer without its terminator: 8 characters with
      // room for 5 gives 4.
      return message == LVM_GETITEM ? TRUE : static_cast<LRESULT>(std::min<size_t>(text.size(), item->cchTextMax > 0 ? item->cchTextMax - 1 : 0));
    }
    case LVM_SETITEMSTATE: {
      const auto* item = reinterpret_cast<const LVITEM*>(lparam);
      if (item == nullptr) return FALSE;
      // An index of -1 applies the change to the rows one by one; the answer is TRUE even if some
      // are refused.
      if (static_cast<int>(wparam) == -1) {
        for (int i = 0; i < count; ++i) SetState(hwnd, i, item->state, item->stateMask);
        return TRUE;
      }
      return SetState(hwnd, static_cast<int>(wparam), item->state, item->stateMask) ? TRUE : FALSE;
    }
    case LVM_GETITEMSTATE: {
      const int at = static_cast<int>(wparam);
      if (at < 0 || at >= count) return 0;
      return static_cast<LRESULT>(v->rows[at].state & static_cast<UINT>(lparam));
    }
    case LVM_GETNEXTITEM: {
      const auto start = static_cast<int>(static_cast<int32_t>(wparam));
      // The focused and selected search flags have the same values as the matching state bits, so
      // they can be compared with a row's state directly.
      const UINT want = static_cast<UINT>(lparam & (LVNI_FOCUSED | LVNI_SELECTED));
      for (int i = start + 1; i < count; ++i) {
        // Requires each requested bit, so asking for both finds a row that is focused and
        // selected. With neither, the next row matches. The search begins after `start`, and -1
        // covers the list from row 0.
        if ((v->rows[i].state & want) == want) return i;
      }
      return -1;
    }
    case LVM_GETSELECTEDCOUNT: {
      int n = 0;
      for (const Row& r : v->rows) n += (r.state & LVIS_SELECTED) ? 1 : 0;
      return n;
    }
    case LVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      const int at = static_cast<int>(wparam);
      if (r == nullptr || at < 0 || at >= count) return FALSE;
      *r = RowRect(hwnd, *v, at);
      return TRUE;
    }
    case LVM_ENSUREVISIBLE: {
      const int at = static_cast<int>(wparam);
      if (at < 0 || at >= count) return FALSE;
      // Scrolls as little as possible: a row above becomes the first, a row below the last whole
      // one. With top 0 and 12 per page, row 15 sets top to 15 - 12 + 1 = 4, showing rows 4 to 15.
      if (at < v->top) SetTop(hwnd, *v, at);
      else if (at >= v->top + PerPage(hwnd, *v)) SetTop(hwnd, *v, at - PerPage(hwnd, *v) + 1);
      return TRUE;
    }
    case LVM_GETTOPINDEX:
      return v->top;
    case LVM_GETCOUNTPERPAGE:
      return PerPage(hwnd, *v);
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

// Must run before a window of this class can be created.
void RegisterListViewClass() {
  WNDCLASS wc{};
  // Without CS_DBLCLKS the window would not receive WM_LBUTTONDBLCLK, and the parent would get no
  // NM_DBLCLK.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
  wc.lpfnWndProc = ViewProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = WC_LISTVIEW;
  RegisterClass(&wc);
}

}  // namespace kelto::ui
