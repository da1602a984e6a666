// The header control ("SysHeader32"): items, layout, hit tests, divider
// tracking with its notifications, clicks, and drawing.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {
namespace {

// One column of the control. Its position is never stored: LeftOf and the hit tests derive it by
// summing the widths before it. HDM_INSERTITEM and SetItem both clamp the width at 0, so those
// sums never run backwards.
struct Item {
  int width = 0;
  std::string text;
  // With this default, an item inserted without HDI_FORMAT is left-aligned and still has its text
  // drawn, since Paint draws text just for items that carry HDF_STRING.
  int fmt = HDF_LEFT | HDF_STRING;
  LPARAM lparam = 0;
  HBITMAP bitmap = nullptr;
};

// The state of one header window. The track_ fields mean something just while tracking is true. An
// item's stored width stays as it was during a drag; the width being tried lives in track_width
// until EndTrack applies or drops it.
struct Header {
  std::vector<Item> items;
  HFONT font = nullptr;
  bool tracking = false;
  // An index, not a pointer, so inserting or deleting items during a drag has to shift it to stay
  // on the same item.
  int track_item = -1;
  int track_offset = 0;  // the item's right edge less the mouse x at the press
  int track_width = 0;   // the width the drag has reached
  int pressed = -1;      // the item pressed as a button, or -1
};

// The table is per thread, so it needs no lock, but a header can be found just from the thread
// that handled its WM_NCCREATE. An entry lives from WM_NCCREATE to WM_NCDESTROY.
std::map<HWND, std::unique_ptr<Header>>& Headers() {
  thread_local std::map<HWND, std::unique_ptr<Header>> headers;
  return headers;
}

// Returns null for a window with no record. Code that has just notified the parent calls this
// again, because the parent may have destroyed the control while it answered, which frees the
// Header an older pointer refers to.
Header* HeaderOf(HWND hwnd) {
  auto it = Headers().find(hwnd);
  return it == Headers().end() ? nullptr : it->second.get();
}

// Sums the widths before the item. An index equal to the item count is allowed and gives the right
// end of the last item: with widths 50, 80 and 30, item 2 starts at 130 and index 3 gives 160. The
// index is not checked here, so callers must keep it in range.
int LeftOf(const Header& h, int item) {
  int x = 0;
  for (int i = 0; i < item; ++i) x += h.items[i].width;
  return x;
}

// Spans the full client height; just the horizontal extent depends on the item, whose index must
// be valid.
RECT ItemRect(HWND hwnd, const Header& h, int item) {
  RECT client;
  GetClientRect(hwnd, &client);
  const int left = LeftOf(h, item);
  return RECT{left, 0, left + h.items[item].width, client.bottom};
}

// The divider under x: the rightmost item whose right edge lies within the
// slop (so that items dragged to width 0 can be widened again), or -1.
int DividerAt(const Header& h, int x) {
  // The loop runs on after a match so that the last one wins. With widths 50 and 0 both right
  // edges are at 50, and x = 50 yields item 1, the collapsed one.
  int found = -1;
  int right = 0;
  for (size_t i = 0; i < h.items.size(); ++i) {
    right += h.items[i].width;
    if (x >= right - kHeaderDividerSlop && x <= right + kHeaderDividerSlop)
      found = static_cast<int>(i);
  }
  return found;
}

// Each item covers its left edge but not its right one, so neighbours never both match and an item
// of width 0 is never hit. With widths 50 and 80, x = 49 is item 0 and x = 50 is item 1. Returns
// -1 outside the items.
int ItemAt(const Header& h, int x) {
  int left = 0;
  for (size_t i = 0; i < h.items.size(); ++i) {
    if (x >= left && x < left + h.items[i].width) return static_cast<int>(i);
    left += h.items[i].width;
  }
  return -1;
}

// Text metrics describe the font selected in the DC, so the control's font is selected for the
// measurement and the old one put back before the DC is released. A font 13 high gives a header 19
// high.
int HeightFor(HWND hwnd, const Header& h) {
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, h.font ? h.font : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  return tm.tmHeight + 6;
}

// Returns the parent's answer, which for some codes is a veto. The record may be null, as it is
// for clicks. The parent runs its own code before this returns, so treat a Header pointer or
// reference held across the call as possibly dead.
LRESULT NotifyItem(HWND hwnd, UINT code, int item, HDITEM* record) {
  NMHEADER nm{};
  nm.iItem = item;
  nm.iButton = 0;
  nm.pitem = record;
  return NotifyParent(hwnd, code, &nm.hdr);
}

// Writes the fields `record` asks for, after HDN_ITEMCHANGING (an answer of
// TRUE keeps the item as it is).
bool SetItem(HWND hwnd, Header& h, int item, HDITEM* record) {
  // Bad input is turned away before the parent is notified, so it is never asked about an item
  // that does not exist.
  if (item < 0 || item >= static_cast<int>(h.items.size()) || record == nullptr) return false;
  if (NotifyItem(hwnd, HDN_ITEMCHANGING, item, record)) return false;
  // The parent may have destroyed the window or removed items while answering, so h is not used
  // from here on and the index is checked again.
  Header* again = HeaderOf(hwnd);
  if (again == nullptr || item >= static_cast<int>(again->items.size())) return false;
  // The record is read after the notification, so changes the parent made to it during
  // HDN_ITEMCHANGING take effect.
  Item& it = again->items[item];
  if (record->mask & HDI_WIDTH) it.width = std::max(0, record->cxy);
  // A null pointer together with HDI_TEXT clears the text instead of leaving it alone.
  if (record->mask & HDI_TEXT) it.text = record->pszText ? record->pszText : "";
  if (record->mask & HDI_FORMAT) it.fmt = record->fmt;
  if (record->mask & HDI_LPARAM) it.lparam = record->lParam;
  if (record->mask & HDI_BITMAP) it.bitmap = record->hbm;
  InvalidateRect(hwnd, nullptr, TRUE);
  NotifyItem(hwnd, HDN_ITEMCHANGED, item, record);
  return true;
}

// Fills in just the fields named by the mask. Text goes into the caller's buffer, cut to
// cchTextMax - 1 characters and always terminated: "Description" with cchTextMax 5 comes back as
// "Desc".
void GetItem(const Item& it, HDITEM* record) {
  if (record->mask & HDI_WIDTH) record->cxy = it.width;
  if ((record->mask & HDI_TEXT) && record->pszText != nullptr && record->cchTextMax > 0) {
    const size_t n = std::min(it.text.size(), static_cast<size_t>(record->cchTextMax - 1));
    std::memcpy(record->pszText, it.text.data(), n);
    record->pszText[n] = '\0';
  }
  if (record->mask & HDI_FORMAT) record->fmt = it.fmt;
  if (record->mask & HDI_LPARAM) record->lParam = it.lparam;
  if (record->mask & HDI_BITMAP) record->hbm = it.bitmap;
}

// Ends a drag once, whichever way it ends, and does nothing when none is running. With apply false
// the parent still gets HDN_ENDTRACK but the item keeps its old width.
void EndTrack(HWND hwnd, Header& h, bool apply) {
  if (!h.tracking) return;
  // Cleared before the capture is released, because that can bring WM_CAPTURECHANGED back into
  // HeaderProc, which would otherwise end the same drag a second time.
  h.tracking = false;
  const int item = h.track_item;
  HDITEM record{};
  record.mask = HDI_WIDTH;
  record.cxy = h.track_width;
  if (GetCapture() == hwnd) ReleaseCapture();
  NotifyItem(hwnd, HDN_ENDTRACK, item, &record);
  Header* again = HeaderOf(hwnd);
  // Going through SetItem gives the parent HDN_ITEMCHANGING as well, so it can still refuse the
  // final width.
  if (apply && again != nullptr) SetItem(hwnd, *again, item, &record);
}

void Paint(HWND hwnd, Header& h, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ old = SelectObject(dc, h.font ? h.font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  for (size_t i = 0; i < h.items.size(); ++i) {
    RECT r = ItemRect(hwnd, h, static_cast<int>(i));
    // Items dragged to width 0 have nothing to show, and the parent is not asked to draw them.
    if (r.right <= r.left) continue;
    const Item& it = h.items[i];
    if (it.fmt & HDF_OWNERDRAW) {
      DRAWITEMSTRUCT di{};
      di.CtlType = ODT_HEADER;
      di.CtlID = static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID));
      di.itemID = static_cast<UINT>(i);
      di.itemAction = ODA_DRAWENTIRE;
      di.itemState = static_cast<int>(i) == h.pressed ? ODS_SELECTED : 0;
      di.hwndItem = hwnd;
      di.hDC = dc;
      di.rcItem = r;
      di.itemData = static_cast<uintptr_t>(it.lparam);
      // The parent draws the whole item, edge included, so the standard drawing below is skipped.
      SendMessage(GetParent(hwnd), WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
      continue;
    }
    DrawEdge(dc, &r, static_cast<int>(i) == h.pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    InflateRect(&r, -6, -1);
    // Moves the text one pixel right and down to go with the sunken edge.
    if (static_cast<int>(i) == h.pressed) OffsetRect(&r, 1, 1);
    UINT align = DT_LEFT;
    // The format also holds bits such as HDF_STRING, so it is masked before the alignment is
    // compared. Whatever is neither right nor centred stays left-aligned.
    if ((it.fmt & HDF_JUSTIFYMASK) == HDF_RIGHT) align = DT_RIGHT;
    if ((it.fmt & HDF_JUSTIFYMASK) == HDF_CENTER) align = DT_CENTER;
    if (it.fmt & HDF_STRING)
      DrawText(dc, it.text.data(), static_cast<int>(it.text.size()), &r,
               align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
  SelectObject(dc, old);
}

// The first switch creates and drops the window's record; the second handles messages that need
// it. Here h is a plain pointer into the table, so after a notification it has to be looked up
// again before further use.
LRESULT HeaderProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Header* h = HeaderOf(hwnd);
  switch (message) {
    case WM_NCCREATE:
      Headers()[hwnd] = std::make_unique<Header>();
      return DefWindowProc(hwnd, message, wparam, lparam);
    case WM_NCDESTROY:
      Headers().erase(hwnd);
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
  // Covers messages that arrive before WM_NCCREATE has made the record or after WM_NCDESTROY has
  // dropped it.
  if (h == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_SETFONT:
      h->font = reinterpret_cast<HFONT>(wparam);
      if (LOWORD(static_cast<uintptr_t>(lparam))) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(h->font);
    case WM_ERASEBKGND:
      // Reports the background as erased, since Paint fills the whole client area itself; erasing
      // first would add flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *h, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      Paint(hwnd, *h, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_SETCURSOR: {
      POINT p;
      GetCursorPos(&p);
      ScreenToClient(hwnd, &p);
      if (h->tracking || DividerAt(*h, p.x) >= 0) {
        SetCursor(LoadCursor(nullptr, IDC_SIZEWE));
        return TRUE;
      }
      break;
    }
    case WM_LBUTTONDOWN: {
      const int x = GET_X_LPARAM(lparam);
      // Dividers are tested before items, so a press within the slop of an edge starts a drag and
      // not a button press.
      const int divider = DividerAt(*h, x);
      if (divider >= 0) {
        HDITEM record{};
        record.mask = HDI_WIDTH;
        record.cxy = h->items[divider].width;
        // An answer of TRUE refuses the drag before any tracking state is set.
        if (NotifyItem(hwnd, HDN_BEGINTRACK, divider, &record)) return 0;
        h = HeaderOf(hwnd);
        if (h == nullptr || divider >= static_cast<int>(h->items.size())) return 0;
        h->tracking = true;
        h->track_item = divider;
        // Keeps the edge from jumping to the mouse. For an item at 50 with width 80 the edge is at
        // 130; a press at 128 gives an offset of 2, and moving to x = 150 then gives a width of
        // 150 + 2 - 50 = 102.
        h->track_offset = LeftOf(*h, divider) + h->items[divider].width - x;
        h->track_width = h->items[divider].width;
        SetCapture(hwnd);
        return 0;
      }
      if (GetWindowLongPtr(hwnd, GWL_STYLE) & HDS_BUTTONS) {
        h->pressed = ItemAt(*h, x);
        if (h->pressed >= 0) {
          SetCapture(hwnd);
          InvalidateRect(hwnd, nullptr, TRUE);
        }
      }
      return 0;
    }
    case WM_MOUSEMOVE:
      if (h->tracking) {
        const int x = GET_X_LPARAM(lparam);
        // The left edge is worked out anew on each move, as items before this one may have
        // changed. Dragging past it stops at width 0.
        h->track_width = std::max(0, x + h->track_offset - LeftOf(*h, h->track_item));
        HDITEM record{};
        record.mask = HDI_WIDTH;
        record.cxy = h->track_width;
        // An answer of TRUE ends the drag where it is.
        if (NotifyItem(hwnd, HDN_TRACK, h->track_item, &record)) {
          if (Header* again = HeaderOf(hwnd)) EndTrack(hwnd, *again, true);
        }
      }
      return 0;
    case WM_LBUTTONUP:
      if (h->tracking) {
        EndTrack(hwnd, *h, true);
        return 0;
      }
      if (h->pressed >= 0) {
        const int item = h->pressed;
        // The index is copied and the press cleared before the capture goes, as losing the capture
        // also runs the code that cancels a press.
        h->pressed = -1;
        InvalidateRect(hwnd, nullptr, TRUE);
        ReleaseCapture();
        // Releasing over another item, or outside them all, gives no click.
        if (ItemAt(*h, GET_X_LPARAM(lparam)) == item) NotifyItem(hwnd, HDN_ITEMCLICK, item, nullptr);
      }
      return 0;
    case WM_LBUTTONDBLCLK: {
      const int divider = DividerAt(*h, GET_X_LPARAM(lparam));
      if (divider >= 0) {
        NotifyItem(hwnd, HDN_DIVIDERDBLCLICK, divider, nullptr);
      } else {
        const int item = ItemAt(*h, GET_X_LPARAM(lparam));
        if (item >= 0) NotifyItem(hwnd, HDN_ITEMDBLCLICK, item, nullptr);
      }
      return 0;
    }
    case WM_CAPTURECHANGED:
    case WM_CANCELMODE:
      // A drag that loses the mouse still tells the parent it ended, so that
      // what it took at the start (a DC for a tracking line) is given back.
      if (h->tracking && reinterpret_cast<HWND>(lparam) != hwnd) EndTrack(hwnd, *h, false);
      // A press that loses the mouse is dropped without HDN_ITEMCLICK.
      if (h->pressed >= 0) {
        h->pressed = -1;
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      if (message == WM_CANCELMODE && GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case HDM_GETITEMCOUNT:
      return static_cast<LRESULT>(h->items.size());
    case HDM_INSERTITEM: {
      const auto* record = reinterpret_cast<const HDITEM*>(lparam);
      if (record == nullptr) return -1;
      Item it;
      if (record->mask & HDI_WIDTH) it.width = std::max(0, record->cxy);
      if ((record->mask & HDI_TEXT) && record->pszText) it.text = record->pszText;
      if (record->mask & HDI_FORMAT) it.fmt = record->fmt;
      if (record->mask & HDI_LPARAM) it.lparam = record->lParam;
      if (record->mask & HDI_BITMAP) it.bitmap = record->hbm;
      // An index past the end appends: 99 with three items inserts at 3, and 3 is returned.
      const size_t at = std::min(static_cast<size_t>(wparam), h->items.size());
      h->items.insert(h->items.begin() + static_cast<ptrdiff_t>(at), it);
      // Keeps a running drag on its item: while item 2 is dragged, an insertion at 1 makes it item
      // 3.
      if (h->tracking && static_cast<int>(at) <= h->track_item) ++h->track_item;
      InvalidateRect(hwnd, nullptr, TRUE);
      return static_cast<LRESULT>(at);
    }
    case HDM_DELETEITEM: {
      const int item = static_cast<int>(wparam);
      if (item < 0 || item >= static_cast<int>(h->items.size())) return FALSE;
      // The drag ends while its item still exists, so HDN_ENDTRACK names a valid index. That
      // notification is why the record and the index are checked again below.
      if (h->tracking && item == h->track_item) EndTrack(hwnd, *h, false);
      h = HeaderOf(hwnd);
      if (h == nullptr || item >= static_cast<int>(h->items.size())) return FALSE;
      h->items.erase(h->items.begin() + item);
      if (h->tracking && item < h->track_item) --h->track_item;
      // The indexes have shifted, so a remembered press could now name a different item.
      h->pressed = -1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case HDM_GETITEM: {
      auto* record = reinterpret_cast<HDITEM*>(lparam);
      const int item = static_cast<int>(wparam);
      if (record == nullptr || item < 0 || item >= static_cast<int>(h->items.size())) return FALSE;
      GetItem(h->items[item], record);
      return TRUE;
    }
    case HDM_SETITEM:
      return SetItem(hwnd, *h, static_cast<int>(wparam), reinterpret_cast<HDITEM*>(lparam)) ? TRUE
                                                                                             : FALSE;
    // Moves nothing itself. It reports where the header should go and takes its height off the top
    // of the caller's rectangle: a top of 0 with a height of 19 becomes 19, leaving the rest for
    // the content below.
    case HDM_LAYOUT: {
      auto* layout = reinterpret_cast<HDLAYOUT*>(lparam);
      if (layout == nullptr || layout->prc == nullptr || layout->pwpos == nullptr) return FALSE;
      const bool hidden = GetWindowLongPtr(hwnd, GWL_STYLE) & HDS_HIDDEN;
      const int height = hidden ? 0 : HeightFor(hwnd, *h);
      RECT* r = layout->prc;
      *layout->pwpos = WINDOWPOS{hwnd, nullptr, r->left, r->top, r->right - r->left, height,
                                 SWP_NOZORDER | SWP_NOACTIVATE};
      r->top += height;
      return TRUE;
    }
    case HDM_HITTEST: {
      auto* hit = reinterpret_cast<HDHITTESTINFO*>(lparam);
      if (hit == nullptr) return -1;
      RECT client;
      GetClientRect(hwnd, &client);
      const int divider = DividerAt(*h, hit->pt.x);
      const int item = ItemAt(*h, hit->pt.x);
      // The tests run in order: height first, then divider, then item, matching the priority a
      // mouse press uses.
      hit->iItem = -1;
      if (hit->pt.y < 0 || hit->pt.y >= client.bottom) {
        hit->flags = HHT_NOWHERE;
      } else if (divider >= 0) {
        hit->flags = HHT_ONDIVIDER;
        hit->iItem = divider;
      } else if (item >= 0) {
        hit->flags = HHT_ONHEADER;
        hit->iItem = item;
      } else {
        hit->flags = hit->pt.x >= LeftOf(*h, static_cast<int>(h->items.size())) ? HHT_TORIGHT
                                                                                 : HHT_NOWHERE;
      }
      return hit->iItem;
    }
    case HDM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      const int item = static_cast<int>(wparam);
      if (r == nullptr || item < 0 || item >= static_cast<int>(h->items.size())) return FALSE;
      *r = ItemRect(hwnd, *h, item);
      return TRUE;
    }
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

// Has to run before a window of class WC_HEADER is created. Without CS_DBLCLKS the window would
// get no WM_LBUTTONDBLCLK, and so the parent no double-click notifications.
void RegisterHeaderClass() {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
  wc.lpfnWndProc = HeaderProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A class background may be a system colour index plus one; the one keeps index 0 apart from a
  // null brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
  wc.lpszClassName = WC_HEADER;
  RegisterClass(&wc);
}

}  // namespace kelto::ui
