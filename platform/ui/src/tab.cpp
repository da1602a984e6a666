// The tab control ("SysTabControl32"): a row of tabs, selection by mouse and
// keys with TCN_SELCHANGING and TCN_SELCHANGE, and the display rectangle.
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

// Runs a one-row tab control. RegisterTabClass installs TabProc, which keeps a Tabs record per
// window from WM_NCCREATE to WM_NCDESTROY. The layout is not stored: ItemRect measures the texts
// anew, and painting, hit testing and TCM_GETITEMRECT share its result, so they agree. Clicks and
// arrow keys go through Choose, which asks the parent first and tells it afterwards, while
// TCM_SETCURSEL changes the selection without a notification.
constexpr int kPadX = 6;   // text inside a tab, each side
constexpr int kRaise = 2;  // the selected tab stands this much higher and wider

// The lparam and image are stored and handed back, while painting uses the text alone. The image
// stays -1 until a caller sets one.
struct Tab {
  std::string text;
  LPARAM lparam = 0;
  int image = -1;
};

// cursel is -1 exactly when there are no tabs; otherwise it is a valid index into items. A null
// font stands for the default GUI font.
struct Tabs {
  std::vector<Tab> items;
  int cursel = -1;
  bool focus = false;
  HFONT font = nullptr;
};

ControlRecords<Tabs>& Records() {
  thread_local ControlRecords<Tabs> records;
  return records;
}

// The height comes from the font and not from the text, so RowHeight can pass an empty string to
// get it.
int TextWidth(HWND hwnd, const Tabs& t, const std::string& s, int* height) {
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  SIZE size{};
  GetTextExtentPoint(dc, s.data(), static_cast<int>(s.size()), &size);
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  if (height) *height = tm.tmHeight;
  return size.cx;
}

// A font 13 pixels high gives a row of 13 + 2 * 2 + 4 = 21.
int RowHeight(HWND hwnd, const Tabs& t) {
  int h = 0;
  TextWidth(hwnd, t, "", &h);
  return h + 2 * kRaise + 4;
}

// The index must be valid, as it is not checked here. With texts 30 and 20 pixels wide, tab 0
// spans 2 to 44 and tab 1 spans 44 to 76. The selected tab's extra size is left out; ItemAt and
// Paint add it.
RECT ItemRect(HWND hwnd, const Tabs& t, int index) {
  int x = kRaise;
  for (int i = 0; i < index; ++i) x += TextWidth(hwnd, t, t.items[i].text, nullptr) + 2 * kPadX;
  const int w = TextWidth(hwnd, t, t.items[index].text, nullptr) + 2 * kPadX;
  return RECT{x, kRaise, x + w, RowHeight(hwnd, t)};
}

// The selected tab is tested at its raised size and so overlaps its neighbours by two pixels;
// there the lower index wins, being tested first.
int ItemAt(HWND hwnd, const Tabs& t, POINT p) {
  for (size_t i = 0; i < t.items.size(); ++i) {
    RECT r = ItemRect(hwnd, t, static_cast<int>(i));
    if (static_cast<int>(i) == t.cursel) InflateRect(&r, kRaise, kRaise);
    if (PtInRect(&r, p)) return static_cast<int>(i);
  }
  return -1;
}

// A user's choice: the parent may refuse it.
void Choose(HWND hwnd, int index) {
  Tabs* t = Records().Of(hwnd);
  if (t == nullptr || index < 0 || index >= static_cast<int>(t->items.size()) || index == t->cursel)
    return;
  NMHDR nm{};
  if (NotifyParent(hwnd, TCN_SELCHANGING, &nm)) return;
  // The parent's handler may have destroyed the window or deleted tabs, so the record and the
  // index are checked again before use.
  t = Records().Of(hwnd);
  if (t == nullptr || index >= static_cast<int>(t->items.size())) return;
  t->cursel = index;
  InvalidateRect(hwnd, nullptr, TRUE);
  NMHDR done{};
  NotifyParent(hwnd, TCN_SELCHANGE, &done);
}

// The body goes down first and the tabs over it, because the selected one has to cover part of the
// body's edge.
void Paint(HWND hwnd, Tabs& t, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  const int row = RowHeight(hwnd, t);
  RECT body{0, row - 1, client.right, client.bottom};
  DrawEdge(dc, &body, EDGE_RAISED, BF_RECT);
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  for (size_t i = 0; i < t.items.size(); ++i) {
    RECT r = ItemRect(hwnd, t, static_cast<int>(i));
    const bool selected = static_cast<int>(i) == t.cursel;
    if (selected) {
      // With a row of 21, the selected tab's bottom ends up at 21 + 2 + 1 = 24, past the body's
      // edge that begins at 20.
      InflateRect(&r, kRaise, kRaise);
      r.bottom += 1;  // over the body's top edge
    }
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    RECT edge = r;
    // The bottom side is left out so that the tab opens into the body.
    DrawEdge(dc, &edge, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
    RECT text = r;
    DrawText(dc, t.items[i].text.data(), static_cast<int>(t.items[i].text.size()), &text,
             DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (selected && t.focus) {
      RECT f = r;
      InflateRect(&f, -3, -3);
      DrawFocusRect(dc, &f);
    }
  }
  SelectObject(dc, old);
}

LRESULT TabProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Records().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Records().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Tabs* t = Records().Of(hwnd);
  if (t == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  // Taken before the message acts, so after an insertion or deletion below this is still the old
  // number.
  const int count = static_cast<int>(t->items.size());
  switch (message) {
    case WM_GETDLGCODE:
      // Without DLGC_WANTARROWS a dialog would use the arrow keys to move between its controls.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
      t->font = reinterpret_cast<HFONT>(wparam);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(t->font);
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *t, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      t->focus = message == WM_SETFOCUS;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN: {
      const int at = ItemAt(hwnd, *t, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
      if (at >= 0) {
        // Only a control that is a tab stop takes the focus. Choose looks the record up again, so
        // nothing here relies on t after SetFocus.
        if (GetFocus() != hwnd && (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_TABSTOP)) SetFocus(hwnd);
        Choose(hwnd, at);
      }
      return 0;
    }
    case WM_KEYDOWN:
      // The ends do not wrap. After the left key's Choose, the next test stops at wparam before t
      // is read, which matters because the parent may have destroyed the record by then.
      if (wparam == VK_LEFT && t->cursel > 0) Choose(hwnd, t->cursel - 1);
      if (wparam == VK_RIGHT && t->cursel + 1 < count) Choose(hwnd, t->cursel + 1);
      return 0;
    case TCM_GETITEMCOUNT:
      return count;
    case TCM_INSERTITEM: {
      const auto* item = reinterpret_cast<const TCITEM*>(lparam);
      if (item == nullptr) return -1;
      Tab tab;
      if ((item->mask & TCIF_TEXT) && item->pszText) tab.text = item->pszText;
      if (item->mask & TCIF_PARAM) tab.lparam = item->lParam;
      if (item->mask & TCIF_IMAGE) tab.image = item->iImage;
      // An index past the end appends, and a negative one inserts at the front.
      const int at = std::clamp(static_cast<int>(wparam), 0, count);
      t->items.insert(t->items.begin() + at, tab);
      // The first tab inserted becomes the selected one. Later ones at or before the selection
      // push it along: with tab 1 selected, inserting at 1 makes it 2.
      if (t->cursel < 0) t->cursel = 0;
      else if (t->cursel >= at && count > 0) ++t->cursel;
      InvalidateRect(hwnd, nullptr, TRUE);
      return at;
    }
    case TCM_DELETEITEM: {
      const int at = static_cast<int>(wparam);
      if (at < 0 || at >= count) return FALSE;
      t->items.erase(t->items.begin() + at);
      // After the erase the last index is count - 2. Deleting the selected last of three tabs
      // gives min(2, 1) = 1; deleting a selected first tab leaves 0, the tab that followed it.
      if (t->cursel == at) t->cursel = t->items.empty() ? -1 : std::min(at, count - 2);
      else if (t->cursel > at) --t->cursel;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case TCM_DELETEALLITEMS:
      t->items.clear();
      t->cursel = -1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case TCM_GETITEM:
    case TCM_SETITEM: {
      auto* item = reinterpret_cast<TCITEM*>(lparam);
      const int at = static_cast<int>(wparam);
      if (item == nullptr || at < 0 || at >= count) return FALSE;
      Tab& tab = t->items[at];
      if (message == TCM_SETITEM) {
        if ((item->mask & TCIF_TEXT) && item->pszText) tab.text = item->pszText;
        if (item->mask & TCIF_PARAM) tab.lparam = item->lParam;
        if (item->mask & TCIF_IMAGE) tab.image = item->iImage;
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
      }
      if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0) {
        // cchTextMax includes the terminating zero, so a value of 5 lets 4 characters through.
        const size_t n = std::min(tab.text.size(), static_cast<size_t>(item->cchTextMax - 1));
        std::memcpy(item->pszText, tab.text.data(), n);
        item->pszText[n] = '\0';
      }
      if (item->mask & TCIF_PARAM) item->lParam = tab.lparam;
      if (item->mask & TCIF_IMAGE) item->iImage = tab.image;
      return TRUE;
    }
    case TCM_GETCURSEL:
    case TCM_GETCURFOCUS:
      return t->cursel;
    case TCM_SETCURSEL:
    case TCM_SETCURFOCUS: {
      const int old = t->cursel;
      const int at = static_cast<int>(wparam);
      // An index out of range changes nothing; otherwise the answer is the previous selection.
      if (at < 0 || at >= count) return -1;
      t->cursel = at;
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
    case TCM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      const int at = static_cast<int>(wparam);
      if (r == nullptr || at < 0 || at >= count) return FALSE;
      *r = ItemRect(hwnd, *t, at);
      return TRUE;
    }
    case TCM_HITTEST: {
      auto* hit = reinterpret_cast<TCHITTESTINFO*>(lparam);
      if (hit == nullptr) return -1;
      const int at = ItemAt(hwnd, *t, hit->pt);
      hit->flags = at < 0 ? TCHT_NOWHERE : TCHT_ONITEM;
      return at;
    }
    case TCM_ADJUSTRECT: {
      // wparam TRUE: from a display rectangle to the window's; FALSE: back.
      auto* r = reinterpret_cast<RECT*>(lparam);
      if (r == nullptr) return 0;
      const int row = RowHeight(hwnd, *t);
      // With a row of 21 the top moves by 24 and the other sides by 4. Both directions use the
      // same amounts, so one undoes the other.
      if (wparam) {
        r->left -= 4;
        r->right += 4;
        r->top -= row + 3;
        r->bottom += 4;
      } else {
        r->left += 4;
        r->right -= 4;
        r->top += row + 3;
        r->bottom -= 4;
      }
      return 0;
    }
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

// CS_HREDRAW and CS_VREDRAW repaint the whole control when its size changes, as the body's edge
// follows the client area.
void RegisterTabClass() {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = TabProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = WC_TABCONTROL;
  RegisterClass(&wc);
}

}  // namespace kelto::ui
