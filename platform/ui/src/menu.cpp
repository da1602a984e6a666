// Menus: the menu objects and their items, menus from templates and
// resources, the menu bar of a top-level window, the popup windows that show
// open menus, and the menu loop that TrackPopupMenu, a click on the bar and
// the menu keys run.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

// One entry of a menu. A submenu is held as a handle, not a pointer, and is looked up through M at
// each use, so once the submenu is destroyed the handle simply no longer resolves. The text is
// stored raw, with its & marks and with the tab that parts the label from the key text.
struct MenuItem {
  UINT type = MFT_STRING;  // MFT_* bits
  UINT state = 0;          // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_HILITE, MF_DEFAULT
  UINT id = 0;
  HMENU sub = nullptr;
  HBITMAP checked = nullptr;
  HBITMAP unchecked = nullptr;
  HBITMAP bitmap = nullptr;  // the item's picture (MFT_BITMAP or hbmpItem)
  uintptr_t data = 0;
  std::string text;
  RECT rect{};  // where the item was laid out: popup client or bar window coordinates
  SIZE measured{-1, -1};  // an owner-drawn item's size as its owner gave it; -1: not asked yet
};

// A menu as the table owns it. OpenLevel sets shown_in to the popup window that displays the menu,
// and CloseLevels clears it; SetMenu also clears it for bars, which are redrawn by another route.
struct Menu {
  HMENU handle = nullptr;
  bool popup = false;
  std::vector<MenuItem> items;
  HWND shown_in = nullptr;  // the popup window showing it, or the window whose bar it is
};

// Guards the table and the handle counter. The items of a menu are read and changed outside this
// lock, through the pointer that M hands out.
std::mutex g_menu_mutex;
// The map is made on first use and is not destroyed at exit, so a lookup that comes late in the
// shutdown still finds a live object.
std::map<uintptr_t, std::shared_ptr<Menu>>& Menus() {
  static auto* menus = new std::map<uintptr_t, std::shared_ptr<Menu>>();
  return *menus;
}
uintptr_t g_next_menu = 1;

// The bar and the system menu of each window (windows belong to one thread,
// and so do these maps' entries).
PerWindow<HMENU>& Bars() {
  static auto* table = new PerWindow<HMENU>();
  return *table;
}
PerWindow<HMENU>& SystemMenus() {
  static auto* table = new PerWindow<HMENU>();
  return *table;
}

// Turns a handle into a borrowed pointer. The table owns the menu, so the pointer lasts until
// DestroyMenu takes the menu out; code that sends the owner a message has to look the menu up
// again afterwards. An unknown or null handle gives null and sets the last error.
Menu* M(HMENU handle) {
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  auto it = Menus().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Menus().end()) {
    sys::SetLastError(1401);  // ERROR_INVALID_MENU_HANDLE
    return nullptr;
  }
  return it->second.get();
}

// The item at `index` of a live menu, or null: the owner may have destroyed
// the menu or removed items while the loop was sending it a message.
MenuItem* ItemAt(HMENU handle, int index) {
  Menu* m = M(handle);
  // An index of -1, which stands for "nothing selected" throughout the loop, gives null here, so
  // callers can pass a selection without testing it first. The pointer returned goes stale when
  // items are inserted into the menu or erased from it.
  if (m == nullptr || index < 0 || static_cast<size_t>(index) >= m->items.size()) return nullptr;
  return &m->items[static_cast<size_t>(index)];
}

HMENU NewMenu(bool popup) {
  auto m = std::make_shared<Menu>();
  m->popup = popup;
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  // Handles count up in steps of 16: the first menu is 0x400010, the second 0x400020. A destroyed
  // menu's number is not handed out again as the counter runs on, so a stale handle finds nothing
  // instead of somebody else's menu.
  m->handle = reinterpret_cast<HMENU>(0x400000 + (g_next_menu++) * 16);
  Menus()[reinterpret_cast<uintptr_t>(m->handle)] = m;
  return m->handle;
}

// The state bits a caller may set; other bits in the flags it passes are masked off before they
// reach an item.
constexpr UINT kStateBits = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_HILITE | MF_DEFAULT;
constexpr UINT kTypeBits = MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW | MF_MENUBARBREAK |
                           MF_MENUBREAK | MF_RIGHTJUSTIFY | MFT_RADIOCHECK;

// Finds an item by position, or by command id through the submenus too, as
// the system does: the menu that holds it and its index.
// A menu may hold itself or an ancestor as a submenu, and one submenu may sit
// in several menus: each menu is searched once.
bool Find(HMENU handle, UINT item, UINT flags, Menu** menu, size_t* index,
          std::vector<HMENU>* seen) {
  Menu* m = M(handle);
  // The list of visited menus serves two ends: it stops a menu that contains itself from being
  // searched again, and its length bounds how deep the recursion can go.
  if (m == nullptr || seen->size() > 4096) return false;
  if (std::find(seen->begin(), seen->end(), handle) != seen->end()) return false;
  seen->push_back(handle);
  // A position counts within the given menu alone, so this branch answers before any submenu is
  // looked at.
  if (flags & MF_BYPOSITION) {
    if (item >= m->items.size()) return false;
    *menu = m;
    *index = item;
    return true;
  }
  // Commands directly in this menu are tried before the submenus, so when the same id occurs at
  // both depths the shallower item is the one found.
  for (size_t i = 0; i < m->items.size(); ++i) {
    const MenuItem& it = m->items[i];
    // Separators made through FillItem carry id 0. Skipping them lets a search for command 0 reach
    // a real item with that id. An item with a submenu is passed over too, since its id is its
    // submenu's handle or an unrelated number.
    if (it.sub == nullptr && it.id == item && !(it.type & MFT_SEPARATOR)) {
      *menu = m;
      *index = i;
      return true;
    }
  }
  // Depth first, in item order. The same seen list goes down with the search, so a submenu shared
  // by two items costs one visit.
  for (size_t i = 0; i < m->items.size(); ++i) {
    if (m->items[i].sub != nullptr && Find(m->items[i].sub, item, flags, menu, index, seen))
      return true;
  }
  // A popup item named by its submenu's handle.
  for (size_t i = 0; i < m->items.size(); ++i) {
    if (m->items[i].sub != nullptr && reinterpret_cast<UINT_PTR>(m->items[i].sub) == item) {
      *menu = m;
      *index = i;
      return true;
    }
  }
  return false;
}

bool Find(HMENU handle, UINT item, UINT flags, Menu** menu, size_t* index) {
  std::vector<HMENU> seen;
  return Find(handle, item, flags, menu, index, &seen);
}

// Refills an item from the flags and arguments of the older calls (InsertMenu, ModifyMenu). It
// fails when MF_POPUP names something that is not a live menu, and by then several fields are
// already overwritten, so callers pass a scratch item and store it after success. The check mark
// bitmaps and the laid-out rectangle are left as they were.
bool FillItem(MenuItem* it, UINT flags, UINT_PTR id, const char* item) {
  // The radio bit is dropped here; an item gets it from CheckMenuRadioItem or through ApplyInfo.
  it->type = flags & kTypeBits & ~MFT_RADIOCHECK;
  it->state = flags & kStateBits;
  it->sub = nullptr;
  it->bitmap = nullptr;
  it->text.clear();
  it->data = 0;
  // The new contents may need another size, so an owner-drawn item is put back to "not asked yet"
  // and MeasureOwnerDrawn will ask the owner again.
  it->measured = SIZE{-1, -1};
  if (flags & MF_POPUP) {
    if (!IsMenu(reinterpret_cast<HMENU>(id))) return false;
    it->sub = reinterpret_cast<HMENU>(id);
    it->id = static_cast<UINT>(id);
  } else {
    it->id = static_cast<UINT>(id);
  }
  // The flags decide what the last argument is: ignored for a separator, a bitmap handle, the
  // owner's own data, or a string, which is copied. The order of the tests matters, because the
  // pointer may be read as text in the last case alone.
  if (flags & MF_SEPARATOR) {
    it->id = 0;
  } else if (flags & MF_BITMAP) {
    it->bitmap = reinterpret_cast<HBITMAP>(const_cast<char*>(item));
  } else if (flags & MF_OWNERDRAW) {
    it->data = reinterpret_cast<uintptr_t>(item);
  } else if (item != nullptr) {
    it->text = item;
  }
  return true;
}

// Has an open popup repainted after its items changed. For a menu that is not open, and for a bar,
// shown_in is null and nothing happens; a bar shows its changes when DrawMenuBar runs.
void Changed(Menu* m) {
  if (m->shown_in != nullptr) InvalidateRect(m->shown_in, nullptr, TRUE);
}

// ---------------------------------------------------------------------------
// Measuring and drawing. Menus use the GUI font; popup items are 19 pixels
// high (separators 9), with a check column on the left and the key text and
// submenu arrow on the right.

constexpr int kPopupBorder = 3;
constexpr int kItemHeight = 19;
constexpr int kSeparatorHeight = 9;
// The check column on the left and the arrow column on the right are reserved in each popup,
// whether or not an item uses them, so that labels line up from one menu to the next.
constexpr int kCheckColumn = 18;
constexpr int kArrowColumn = 18;
constexpr int kBarPadding = 7;

HFONT MenuFont() { return reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// Drops each & and keeps the character after it: "&File" gives "File" and "A && B" gives "A & B".
// A lone & at the very end has nothing to mark and is kept.
std::string Plain(const std::string& text) {  // without mnemonic marks
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

SIZE Measure(HDC dc, const std::string& text) {
  SIZE s{0, 0};
  const std::string plain = Plain(text);
  GetTextExtentPoint32(dc, plain.c_str(), static_cast<int>(plain.size()), &s);
  return s;
}

// The system's own pictures that an item may name (HBMMENU_*): drawn as
// the caption's boxes are.
const FrameGlyph* PredefinedGlyph(HBITMAP bitmap) {
  static const FrameGlyph glyphs[] = {FrameGlyph::kSystemMenu, FrameGlyph::kRestore,
                                      FrameGlyph::kMinimize,   FrameGlyph::kRestore,
                                      FrameGlyph::kClose,      FrameGlyph::kClose,
                                      FrameGlyph::kMinimize};
  // Small numbers stand for built-in pictures instead of real bitmap handles. The value less one
  // is the index: 1 gives the system menu glyph and 5 gives the close glyph. The number 4 is
  // refused, though it has a slot in the table that keeps the later indexes in step.
  const auto v = reinterpret_cast<uintptr_t>(bitmap);
  return v >= 1 && v <= 7 && v != 4 ? &glyphs[v - 1] : nullptr;
}

// Answers 0 by 0 for null, for a built-in picture and for a handle that GetObject does not accept,
// so callers can use the result in sums and DrawBitmapAt can take a zero width as "nothing to
// draw". Built-in numbers are sorted out first because they are no handles to pass to GetObject.
SIZE BitmapSize(HBITMAP bitmap) {
  if (PredefinedGlyph(bitmap) != nullptr) return SIZE{0, 0};
  BITMAP b{};
  if (bitmap == nullptr || GetObject(bitmap, sizeof b, &b) == 0) return SIZE{0, 0};
  return SIZE{b.bmWidth, b.bmHeight};
}

void SplitTab(const std::string& text, std::string* label, std::string* keys) {
  // "Open\tCtrl+O" splits into "Open" and "Ctrl+O". Without a tab, find gives npos, so substr
  // takes the whole text as the label and the keys are empty. A second tab stays in the key text.
  const size_t tab = text.find('\t');
  *label = text.substr(0, tab);
  *keys = tab == std::string::npos ? std::string() : text.substr(tab + 1);
}

// Asks the owner for the size of each owner-drawn item not measured yet
// (WM_MEASUREITEM). The owner may change the menu while it answers: items
// are found afresh after each message.
void MeasureOwnerDrawn(HMENU menu, HWND owner) {
  for (size_t i = 0;; ++i) {
    MenuItem* it = ItemAt(menu, static_cast<int>(i));
    if (it == nullptr) return;
    // A width of zero or more means the owner has answered before; its answer is kept until the
    // item is refilled.
    if (!(it->type & MFT_OWNERDRAW) || it->measured.cx >= 0) continue;
    MEASUREITEMSTRUCT mi{};
    mi.CtlType = ODT_MENU;
    mi.itemID = it->id;
    mi.itemHeight = kItemHeight;  // what a text item would take
    mi.itemData = it->data;
    // Remembered so that the answer can be matched to the item afterwards; the pointer to the item
    // may be stale once the message returns.
    const uintptr_t data = it->data;
    SendMessage(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&mi));
    it = ItemAt(menu, static_cast<int>(i));
    // If the owner inserted or removed items while answering, another item may now stand at this
    // index, and the size must not go to it. The caps also matter: a huge unsigned width such as
    // 0xFFFFFFFF would turn into -1 as a LONG and read as "not asked yet".
    if (it != nullptr && (it->type & MFT_OWNERDRAW) && it->data == data)
      it->measured = SIZE{static_cast<LONG>(std::min<UINT>(mi.itemWidth, 0x7FFF)),
                          static_cast<LONG>(std::min<UINT>(mi.itemHeight, 0x7FFF))};
  }
}

UINT OwnerDrawState(const MenuItem& it) {
  UINT state = 0;
  if (it.state & MF_HILITE) state |= ODS_SELECTED;
  if (it.state & MF_GRAYED) state |= ODS_GRAYED;
  if (it.state & MF_DISABLED) state |= ODS_DISABLED;
  if (it.state & MF_CHECKED) state |= ODS_CHECKED;
  if (it.state & MF_DEFAULT) state |= ODS_DEFAULT;
  return state;
}

// Has the owner draw item `index` of `menu` into `dc` (WM_DRAWITEM); the
// DC's state is put back afterwards.
void SendDrawItem(HWND owner, HMENU menu, size_t index, HDC dc) {
  const MenuItem* it = ItemAt(menu, static_cast<int>(index));
  if (it == nullptr) return;
  // The fields the owner needs are copied out of the item before the message goes, and the item is
  // not touched after it, since the owner may change the menu while drawing.
  DRAWITEMSTRUCT di{};
  di.CtlType = ODT_MENU;
  di.itemID = it->id;
  di.itemAction = ODA_DRAWENTIRE;
  di.itemState = OwnerDrawState(*it);
  di.hwndItem = reinterpret_cast<HWND>(menu);  // for menus, the menu's handle
  di.hDC = dc;
  di.rcItem = it->rect;
  di.itemData = it->data;
  const int saved = SaveDC(dc);
  SendMessage(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&di));
  RestoreDC(dc, saved);
}

// Lays out a popup menu's items; answers the window's size.
SIZE LayoutPopup(Menu* m) {
  EnsureApplication();  // text is measured through the toolkit's fonts
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, MenuFont());
  int label_width = 0, keys_width = 0;
  for (const MenuItem& it : m->items) {
    if (it.type & MFT_SEPARATOR) continue;
    if (it.type & MFT_OWNERDRAW) {
      // An item that was not measured still holds -1, which counts as no width at all.
      label_width = std::max(label_width, static_cast<int>(std::max<LONG>(it.measured.cx, 0)));
      continue;
    }
    std::string label, keys;
    SplitTab(it.text, &label, &keys);
    int w = Measure(dc, label).cx;
    if (it.bitmap != nullptr) w = std::max(w, static_cast<int>(BitmapSize(it.bitmap).cx));
    label_width = std::max(label_width, w);
    if (!keys.empty()) keys_width = std::max(keys_width, static_cast<int>(Measure(dc, keys).cx));
  }
  // With a widest label of 60 and a widest key text of 40 this is 18 + 60 + 16 + 40 + 18 = 152,
  // and the window becomes 158 wide with its borders. When no item has key text, the 16-pixel gap
  // goes too: 18 + 60 + 18 = 96.
  const int inner =
      kCheckColumn + label_width + (keys_width > 0 ? 16 + keys_width : 0) + kArrowColumn;
  // Items are stacked from below the top border. Two text items with a separator between them end
  // at 3 + 19 + 9 + 19 = 50, and the window is 53 high with the bottom border.
  int y = kPopupBorder;
  for (MenuItem& it : m->items) {
    int h = kItemHeight;
    if (it.type & MFT_SEPARATOR) {
      h = kSeparatorHeight;
    } else if (it.type & MFT_OWNERDRAW) {
      h = static_cast<int>(std::max<LONG>(it.measured.cy, 0));
    }
    // An item that shows just a bitmap grows to fit it with four pixels to spare: a picture 24
    // high makes the item 28 high, while one 10 high leaves it at 19.
    if (it.bitmap != nullptr && it.text.empty())
      h = std::max(h, static_cast<int>(BitmapSize(it.bitmap).cy) + 4);
    // The rectangle is relative to the popup window's top-left corner. The window is created
    // without a frame, so client and window coordinates agree, and HitAt and GetMenuItemRect rely
    // on that when they convert to and from the screen.
    it.rect = RECT{kPopupBorder, y, kPopupBorder + inner, y + h};
    y += h;
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  return SIZE{inner + 2 * kPopupBorder, y + kPopupBorder};
}

// Draws the mark in the DC's current text colour, so the caller sets that colour first and the
// mark follows it on highlighted and grayed items. The brush and pen are taken out of the DC
// before they are deleted, because GDI objects should not be deleted while selected.
void DrawCheck(HDC dc, const RECT& r, bool radio) {
  HBRUSH brush = CreateSolidBrush(GetTextColor(dc));
  HGDIOBJ old_brush = SelectObject(dc, brush);
  HPEN pen = CreatePen(0, 1, GetTextColor(dc));
  HGDIOBJ old_pen = SelectObject(dc, pen);
  const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  if (radio) {
    Ellipse(dc, cx - 3, cy - 3, cx + 3, cy + 3);
  } else {
    // The first three points run along the upper edge of the tick and the last three come back two
    // pixels lower, which gives the stroke its thickness.
    const POINT tick[] = {{cx - 4, cy - 1}, {cx - 2, cy + 1}, {cx + 3, cy - 4},
                          {cx + 3, cy - 2}, {cx - 2, cy + 3}, {cx - 4, cy + 1}};
    Polygon(dc, tick, 6);
  }
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
}

void DrawBitmapAt(HDC dc, HBITMAP bitmap, int x, int y) {
  const SIZE s = BitmapSize(bitmap);
  if (s.cx == 0) return;
  HDC src = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(src, bitmap);
  BitBlt(dc, x, y, s.cx, s.cy, src, 0, 0, SRCCOPY);
  SelectObject(src, old);
  DeleteDC(src);
}

// Paints the whole popup: background, edge, then the items in order, using the rectangles
// LayoutPopup stored. Owner-drawn items are handed to the owner with the DC's text colour already
// set, and are otherwise left entirely to it.
void PaintPopup(HWND hwnd, HDC dc, HMENU menu, HWND owner) {
  RECT all;
  GetClientRect(hwnd, &all);
  FillRect(dc, &all, GetSysColorBrush(COLOR_MENU));
  RECT edge = all;
  DrawEdge(dc, &edge, EDGE_RAISED, BF_RECT);
  HGDIOBJ old = SelectObject(dc, MenuFont());
  SetBkMode(dc, TRANSPARENT);
  // By index, found afresh: an owner drawing an item may change the menu.
  for (size_t index = 0;; ++index) {
    const MenuItem* item = ItemAt(menu, static_cast<int>(index));
    if (item == nullptr) break;
    const MenuItem& it = *item;
    if ((it.type & MFT_OWNERDRAW) && !(it.type & MFT_SEPARATOR)) {
      SetTextColor(dc, GetSysColor((it.state & MF_HILITE) ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT));
      SendDrawItem(owner, menu, index, dc);
      continue;
    }
    RECT r = it.rect;
    if (it.type & MFT_SEPARATOR) {
      RECT line{r.left + 1, (r.top + r.bottom) / 2 - 1, r.right - 1, (r.top + r.bottom) / 2 + 1};
      DrawEdge(dc, &line, EDGE_ETCHED, BF_TOP);
      continue;
    }
    // The two are independent: a grayed item under the selection still gets the highlight bar, but
    // its text keeps the gray colour.
    const bool hilite = it.state & MF_HILITE;
    const bool grayed = it.state & (MF_GRAYED | MF_DISABLED);
    if (hilite) FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
    SetTextColor(dc, GetSysColor(grayed ? COLOR_GRAYTEXT
                                 : hilite ? COLOR_HIGHLIGHTTEXT
                                          : COLOR_MENUTEXT));
    RECT check{r.left, r.top, r.left + kCheckColumn, r.bottom};
    // An item may bring its own pictures for both states, so an unchecked item can show a mark
    // too. The drawn tick or dot is the fallback for a checked item without a picture.
    HBITMAP mark = (it.state & MF_CHECKED) ? it.checked : it.unchecked;
    if (mark != nullptr) {
      const SIZE s = BitmapSize(mark);
      // Centred in the check column: a mark 13 wide in a column that starts at 3 goes to 3 + (18 -
      // 13) / 2 = 5.
      DrawBitmapAt(dc, mark, check.left + (kCheckColumn - s.cx) / 2,
                   check.top + (r.bottom - r.top - s.cy) / 2);
    } else if (it.state & MF_CHECKED) {
      DrawCheck(dc, check, it.type & MFT_RADIOCHECK);
    }
    // Label and key text share this rectangle, one drawn from its left end and the other from its
    // right. LayoutPopup made it wide enough for the widest of both plus a gap, so they do not
    // meet.
    RECT text{r.left + kCheckColumn, r.top, r.right - kArrowColumn, r.bottom};
    if (it.bitmap != nullptr && it.text.empty()) {
      const SIZE s = BitmapSize(it.bitmap);
      DrawBitmapAt(dc, it.bitmap, text.left, r.top + (r.bottom - r.top - s.cy) / 2);
    } else {
      std::string label, keys;
      SplitTab(it.text, &label, &keys);
      // The label goes to DrawText with its & marks, which underline the mnemonic. The key text
      // below is drawn with DT_NOPREFIX, so an & in it shows as itself.
      DrawText(dc, label.c_str(), static_cast<int>(label.size()), &text,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      if (!keys.empty())
        DrawText(dc, keys.c_str(), static_cast<int>(keys.size()), &text,
                 DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    if (it.sub != nullptr) {
      const int cx = r.right - kArrowColumn / 2, cy = (r.top + r.bottom) / 2;
      const POINT arrow[] = {{cx - 2, cy - 4}, {cx + 2, cy}, {cx - 2, cy + 4}};
      HBRUSH brush = CreateSolidBrush(GetTextColor(dc));
      HGDIOBJ ob = SelectObject(dc, brush);
      // With the null pen the triangle is filled without an outline, which would make it a pixel
      // larger.
      HGDIOBJ op = SelectObject(dc, GetStockObject(NULL_PEN));
      Polygon(dc, arrow, 3);
      SelectObject(dc, op);
      SelectObject(dc, ob);
      DeleteObject(brush);
    }
  }
  SelectObject(dc, old);
}

// The class name Windows itself uses for menu windows.
const char* kPopupClass = "#32768";

// The popup window keeps its menu and its owner in its extra bytes, where OpenLevel stores them
// after creation. It reads them afresh for each paint, and if the menu has been destroyed
// meanwhile it paints nothing; BeginPaint and EndPaint still run, so that the area counts as
// painted and WM_PAINT does not come again.
LRESULT CALLBACK_PopupProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      const auto menu = reinterpret_cast<HMENU>(GetWindowLongPtr(hwnd, 0));
      const auto owner = reinterpret_cast<HWND>(GetWindowLongPtr(hwnd, sizeof(LONG_PTR)));
      if (M(menu) != nullptr) PaintPopup(hwnd, dc, menu, owner);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // PaintPopup fills the background itself, so erasing it first would just flicker.
      return 1;
    case WM_MOUSEACTIVATE:
      // A press on a popup must not take the activation away from the owner window.
      return 3;  // MA_NOACTIVATE
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

void RegisterPopupClass() {
  static std::once_flag once;
  // Several threads may open menus, and the class is to be registered once for the process.
  std::call_once(once, [] {
    WNDCLASS wc{};
    wc.style = CS_SAVEBITS | CS_GLOBALCLASS;
    wc.lpfnWndProc = CALLBACK_PopupProc;
    wc.cbWndExtra = 2 * sizeof(LONG_PTR);  // the menu, and the owner that draws its items
    wc.lpszClassName = kPopupClass;
    RegisterClass(&wc);
  });
}

// ---------------------------------------------------------------------------
// The menu loop.

struct Level {
  HMENU menu = nullptr;
  HWND window = nullptr;
  int selected = -1;
};

// The state of one run of the menu loop. It lives on the stack of the function that starts the
// run, and t_loop points to it from Enter to the end of RunLoop. A run works either from a bar,
// with its popups as levels, or from a single popup opened by itself.
struct Loop {
  HWND owner = nullptr;
  UINT flags = 0;
  bool popup_track = false;  // TrackPopupMenu
  bool system = false;       // the system menu: commands are WM_SYSCOMMAND
  HMENU bar = nullptr;       // bar mode: the window's menu bar
  int bar_selected = -1;
  bool keyboard = false;  // entered from the keyboard
  // The open popups, outermost first: level i + 1 was opened from the selected item of level i. In
  // bar mode level 0 belongs to the selected bar item, and an empty list means that just the bar
  // is active.
  std::vector<Level> levels;
  // Ends the loop. It can be set from inside a message to the owner, through EndMenu, so code that
  // has just sent one checks it before opening more.
  bool done = false;
  UINT chosen = 0;
  // Kept apart from chosen because an item's id may itself be 0, which would otherwise look like
  // "nothing chosen".
  bool chose = false;
  Loop* outer = nullptr;  // the loop that was running when this one started
};

// Non-null while a menu loop runs on this thread. The tracking functions test it and refuse to
// start a second loop inside the first.
thread_local Loop* t_loop = nullptr;

bool Notify(const Loop& l) { return !(l.flags & TPM_NONOTIFY); }

// Grayed items count as selectable: they can be highlighted, and Choose then closes the menu
// without a command.
bool Selectable(const MenuItem& it) { return !(it.type & MFT_SEPARATOR); }

void SendSelect(Loop& l, HMENU menu, int index, bool mouse) {
  if (!Notify(l)) return;
  Menu* m = M(menu);
  if (m == nullptr || index < 0 || static_cast<size_t>(index) >= m->items.size()) return;
  const MenuItem& it = m->items[static_cast<size_t>(index)];
  UINT flags = it.state | it.type | MF_HILITE;
  if (it.sub != nullptr) flags |= MF_POPUP;
  if (mouse) flags |= MF_MOUSESELECT;
  if (l.system) flags |= MF_SYSMENU;
  // For an item with a submenu the message carries the item's position, for a command its id. The
  // submenu at position 2 is thus reported as 2, together with MF_POPUP and the handle of the menu
  // that holds it.
  const UINT id = it.sub != nullptr ? static_cast<UINT>(index) : it.id;
  SendMessage(l.owner, WM_MENUSELECT, MAKEWPARAM(static_cast<int>(id), static_cast<int>(flags)),
              reinterpret_cast<LPARAM>(menu));
}

// Does nothing for index -1 or for a menu that is gone, so callers can turn off the old selection
// and turn on the new one without checking either.
void SetHilite(HMENU menu, int index, bool on) {
  Menu* m = M(menu);
  if (m == nullptr || index < 0 || static_cast<size_t>(index) >= m->items.size()) return;
  MenuItem& it = m->items[static_cast<size_t>(index)];
  if (on) {
    it.state |= MF_HILITE;
  } else {
    it.state &= ~MF_HILITE;
  }
}

void RedrawBar(Loop& l) {
  if (l.bar != nullptr) DrawMenuBar(l.owner);
}

// Moves the selection of one level. Selecting the same item again returns at once, so mouse
// movement within an item sends no stream of WM_MENUSELECT. The message goes last, after the level
// and the highlight agree, because the owner may change the menu or end the loop in answer.
void SelectIn(Loop& l, size_t level, int index, bool mouse) {
  Level& lv = l.levels[level];
  if (lv.selected == index) return;
  SetHilite(lv.menu, lv.selected, false);
  lv.selected = index;
  SetHilite(lv.menu, index, true);
  InvalidateRect(lv.window, nullptr, FALSE);
  if (index >= 0) SendSelect(l, lv.menu, index, mouse);
}

// The bar's counterpart of SelectIn. The bar is part of the owner's frame and has no window of its
// own to invalidate, so it is redrawn on the spot.
void SelectBar(Loop& l, int index, bool mouse) {
  if (l.bar_selected == index) return;
  SetHilite(l.bar, l.bar_selected, false);
  l.bar_selected = index;
  SetHilite(l.bar, index, true);
  RedrawBar(l);
  if (index >= 0) SendSelect(l, l.bar, index, mouse);
}

// Closes the deepest popups first until `from` levels are left; 0 closes them all and 1 keeps the
// outermost.
void CloseLevels(Loop& l, size_t from) {
  while (l.levels.size() > from) {
    Level lv = l.levels.back();
    // The level leaves the list before its window is destroyed, so that whatever runs during the
    // destruction no longer finds it among the open ones.
    l.levels.pop_back();
    SetHilite(lv.menu, lv.selected, false);
    if (Menu* m = M(lv.menu)) m->shown_in = nullptr;
    if (IsWindow(lv.window)) DestroyWindow(lv.window);
  }
}

// Opens `menu` as a new level with its top-left corner near `at` (screen),
// placed inside the screen; `avoid_x` is the left edge to flip to when it
// does not fit on the right.
bool OpenLevel(Loop& l, HMENU menu, int position, POINT at, int avoid_x, UINT align) {
  // The owner fills in or updates the popup in answer to this message, so it has to come before
  // the menu is measured. The owner may also destroy the menu or call EndMenu here, hence the test
  // that follows.
  if (Notify(l))
    SendMessage(l.owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu),
                MAKELPARAM(position, l.system ? 1 : 0));
  if (M(menu) == nullptr || l.done) return false;
  MeasureOwnerDrawn(menu, l.owner);
  // Measuring sends messages as well, so the menu is looked up and the loop checked once more
  // before the layout uses them.
  Menu* m = M(menu);
  if (m == nullptr || l.done) return false;
  RegisterPopupClass();
  const SIZE size = LayoutPopup(m);
  int x = at.x, y = at.y;
  if (align & TPM_CENTERALIGN) x -= size.cx / 2;
  if (align & TPM_RIGHTALIGN) x -= size.cx;
  if (align & TPM_VCENTERALIGN) y -= size.cy / 2;
  if (align & TPM_BOTTOMALIGN) y -= size.cy;
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  // On a screen 800 wide, a menu 150 wide at x = 700 would end at 850. With avoid_x = 500 it flips
  // to 500 - 150 = 350; with avoid_x = 100 there is no room on that side, and it is pushed back to
  // 800 - 150 = 650.
  if (x + size.cx > sw) x = avoid_x >= size.cx ? avoid_x - size.cx : sw - size.cx;
  if (y + size.cy > sh) y = sh - size.cy;
  // A menu larger than the screen got a negative position above; its top-left corner is kept
  // visible and the far end is cut off.
  x = std::max(x, 0);
  y = std::max(y, 0);
  HWND window = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kPopupClass, "",
                               WS_POPUP, x, y, size.cx, size.cy, l.owner, nullptr, nullptr,
                               nullptr);
  if (window == nullptr) return false;
  // The window's extra bytes are set before it is shown, because the UpdateWindow below paints it
  // at once and the paint reads the menu and the owner from them.
  SetWindowLongPtr(window, 0, reinterpret_cast<LONG_PTR>(menu));
  SetWindowLongPtr(window, sizeof(LONG_PTR), reinterpret_cast<LONG_PTR>(l.owner));
  m->shown_in = window;
  l.levels.push_back(Level{menu, window, -1});
  ShowWindow(window, SW_SHOWNA);
  UpdateWindow(window);
  return true;
}

// Steps from `from` to the next item that is no separator, wrapping at both ends: in a menu of
// three, 2 goes on to 0 and, with step -1, 0 goes back to 2. Adding n keeps the remainder from
// being negative. Starting at -1 with step 1 tries item 0 first. After n tries it gives up with
// -1, as it does for a menu of separators.
int FirstSelectable(Menu* m, int from, int step) {
  const int n = static_cast<int>(m->items.size());
  if (n == 0) return -1;
  int i = from;
  for (int k = 0; k < n; ++k) {
    i = ((i + step) % n + n) % n;
    if (Selectable(m->items[static_cast<size_t>(i)])) return i;
  }
  return -1;
}

// Opens the submenu of the selected item of level `level`.
bool OpenSubmenu(Loop& l, size_t level, bool select_first) {
  // A copy, not a reference: closing and opening levels changes the vector, and a reference into
  // it could go stale.
  Level lv = l.levels[level];
  MenuItem* item = ItemAt(lv.menu, lv.selected);
  if (item == nullptr) return false;
  MenuItem& it = *item;
  if (it.sub == nullptr || (it.state & (MF_GRAYED | MF_DISABLED))) return false;
  // The submenu is open already; it stays as it is, including its selection.
  if (l.levels.size() > level + 1 && l.levels[level + 1].menu == it.sub) return true;
  CloseLevels(l, level + 1);
  RECT wr;
  GetWindowRect(lv.window, &wr);
  // The submenu overlaps its parent by two pixels and starts one border width higher, so that its
  // first item lines up with the item it was opened from.
  const POINT at{wr.left + it.rect.right - 2, wr.top + it.rect.top - kPopupBorder};
  // Taken out of the item now, since OpenLevel sends messages during which the item may go away.
  const HMENU sub = it.sub;
  if (!OpenLevel(l, sub, lv.selected, at, wr.left + 2, 0)) return false;
  if (select_first) {
    if (Menu* s = M(sub)) SelectIn(l, l.levels.size() - 1, FirstSelectable(s, -1, 1), false);
  }
  return true;
}

// Opens the popup of the selected bar item.
bool OpenBarPopup(Loop& l, bool select_first) {
  // Popups of the bar replace one another, so the old chain is closed before the new item is even
  // examined. For a plain command on the bar this leaves nothing open.
  CloseLevels(l, 0);
  const MenuItem* item = ItemAt(l.bar, l.bar_selected);
  if (item == nullptr) return false;
  const MenuItem& it = *item;
  if (it.sub == nullptr || (it.state & (MF_GRAYED | MF_DISABLED))) return false;
  Window* w = Raw(l.owner);
  if (w == nullptr) return false;
  const POINT o = WindowOrigin(w);
  const HMENU sub = it.sub;
  // Bar items are laid out in window coordinates; adding the window's origin gives the screen
  // point under the item. If the popup does not fit to the right, it is flipped so that its right
  // edge meets the item's right edge.
  if (!OpenLevel(l, sub, l.bar_selected, POINT{o.x + it.rect.left, o.y + it.rect.bottom},
                 o.x + it.rect.right, 0))
    return false;
  if (select_first) {
    if (Menu* s = M(sub)) SelectIn(l, 0, FirstSelectable(s, -1, 1), false);
  }
  return true;
}

// Records the command and ends the loop, but sends nothing. The function that started the loop
// delivers it after RunLoop has closed the popups and released the capture.
void Choose(Loop& l, HMENU menu, int index) {
  const MenuItem* item = ItemAt(menu, index);
  if (item == nullptr) return;
  const MenuItem& it = *item;
  if (it.type & MFT_SEPARATOR) return;
  if (it.state & (MF_GRAYED | MF_DISABLED)) {
    // A grayed command closes the menu without a command, as the system's does.
    l.done = true;
    return;
  }
  l.chosen = it.id;
  l.chose = true;
  l.done = true;
}

// Where a screen point lies: a level and item (level >= 0), the bar (level
// -1, item in *item), or nowhere (-2).
int HitAt(Loop& l, POINT screen, int* item) {
  // The deepest popup is tried first, because a submenu overlaps its parent and lies in front of
  // it. A point on a popup's border or on a separator belongs to that level with item -1, which is
  // different from lying outside the menus.
  for (int i = static_cast<int>(l.levels.size()) - 1; i >= 0; --i) {
    Level& lv = l.levels[static_cast<size_t>(i)];
    RECT wr;
    if (!GetWindowRect(lv.window, &wr) || !PtInRect(&wr, screen)) continue;
    *item = -1;
    if (Menu* m = M(lv.menu)) {
      const POINT p{screen.x - wr.left, screen.y - wr.top};
      for (size_t k = 0; k < m->items.size(); ++k) {
        if (PtInRect(&m->items[k].rect, p) && Selectable(m->items[k])) *item = static_cast<int>(k);
      }
    }
    return i;
  }
  if (l.bar != nullptr) {
    Window* w = Raw(l.owner);
    Menu* bar = M(l.bar);
    if (w != nullptr && bar != nullptr) {
      const POINT o = WindowOrigin(w);
      const POINT p{screen.x - o.x, screen.y - o.y};
      const RECT band = MenuBarRect(w);
      if (PtInRect(&band, p)) {
        *item = -1;
        for (size_t k = 0; k < bar->items.size(); ++k) {
          if (PtInRect(&bar->items[k].rect, p)) *item = static_cast<int>(k);
        }
        return -1;
      }
    }
  }
  return -2;
}

// Finds the first item marked with the given character, whatever its case: "Save &As" answers to
// both a and A. A doubled & is a literal one and is skipped, so "R&&D &List" answers to L. After
// the first real mark the rest of the text is ignored, and with duplicates the earlier item wins.
int Mnemonic(Menu* m, unsigned char c) {
  const unsigned char want = sys::Upper1252(c);
  for (size_t i = 0; i < m->items.size(); ++i) {
    const std::string& t = m->items[i].text;
    for (size_t k = 0; k + 1 < t.size(); ++k) {
      if (t[k] != '&') continue;
      if (t[k + 1] == '&') {
        ++k;
        continue;
      }
      if (sys::Upper1252(static_cast<unsigned char>(t[k + 1])) == want) return static_cast<int>(i);
      break;
    }
  }
  return -1;
}

// Help is asked for the deepest open popup, or for the bar when no popup is open. With nothing
// selected the message still goes out, with id 0.
void SendHelp(Loop& l) {
  HMENU menu = l.levels.empty() ? l.bar : l.levels.back().menu;
  const int sel = l.levels.empty() ? l.bar_selected : l.levels.back().selected;
  if (M(menu) == nullptr) return;
  const MenuItem* item = ItemAt(menu, sel);
  HELPINFO info{};
  info.cbSize = sizeof info;
  info.iContextType = HELPINFO_MENUITEM;
  info.iCtrlId = item != nullptr ? static_cast<int>(item->id) : 0;
  info.hItemHandle = menu;
  GetCursorPos(&info.MousePos);
  SendMessage(l.owner, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
}

void OnMouse(Loop& l, const MSG& msg) {
  int item = -1;
  // The message's screen point is used instead of its lparam, so client and non-client messages
  // can be treated alike.
  const int where = HitAt(l, msg.pt, &item);
  const UINT m = msg.message;
  const bool down = m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_MBUTTONDOWN ||
                    m == WM_NCLBUTTONDOWN || m == WM_NCRBUTTONDOWN;
  const bool up = m == WM_LBUTTONUP || m == WM_RBUTTONUP || m == WM_NCLBUTTONUP ||
                  m == WM_NCRBUTTONUP;
  const bool right = m == WM_RBUTTONUP || m == WM_NCRBUTTONUP;
  if (where == -2) {
    if (down) l.done = true;  // a press outside every menu cancels it
    return;
  }
  if (where == -1) {
    if (item < 0) return;
    // Taken before the selection changes, since the steps below open and close popups and the
    // release test further down needs to know how things stood.
    const bool open = !l.levels.empty();
    if (item != l.bar_selected) {
      SelectBar(l, item, true);
      // While a popup is open, sliding along the bar opens the next item's popup without another
      // press; otherwise moving just shifts the highlight.
      if (open || down) OpenBarPopup(l, false);
    } else if (down && open) {
      CloseLevels(l, 0);  // a second press on an open item closes its popup
      // A loop that was entered from the keyboard goes on, with the bar item still selected.
      l.done = !l.keyboard;
    } else if (down) {
      OpenBarPopup(l, false);
    }
    if (up && !open) {
      const MenuItem* it = ItemAt(l.bar, item);
      // A bar item without a popup acts as a command, and it does so on the release of the button,
      // not on the press.
      if (it != nullptr && it->sub == nullptr) Choose(l, l.bar, item);
    }
    return;
  }
  const size_t level = static_cast<size_t>(where);
  if (m == WM_MOUSEMOVE || m == WM_NCMOUSEMOVE || down) {
    if (item >= 0) {
      SelectIn(l, level, item, true);
      CloseLevels(l, level + 1);
      OpenSubmenu(l, level, false);
      if (l.levels.size() > level + 1) {
        // The submenu that opened stays open with nothing selected in it.
      }
    }
    return;
  }
  if (up && item >= 0) {
    // The right button chooses an item if the caller asked for it with TPM_RIGHTBUTTON; otherwise
    // its release is ignored and the menu stays open.
    if (right && !(l.flags & TPM_RIGHTBUTTON)) return;
    const MenuItem* it = ItemAt(l.levels[level].menu, item);
    // A release on an item with a submenu leaves the submenu open.
    if (it != nullptr && it->sub == nullptr) Choose(l, l.levels[level].menu, item);
  }
}

void OnKey(Loop& l, const MSG& msg) {
  const int vk = static_cast<int>(msg.wParam);
  // Points into the list of levels, so it is good until a level is opened or closed; the branches
  // below return soon after doing so.
  Level* top = l.levels.empty() ? nullptr : &l.levels.back();
  Menu* tm = top != nullptr ? M(top->menu) : nullptr;
  const size_t top_index = l.levels.empty() ? 0 : l.levels.size() - 1;
  switch (vk) {
    case VK_UP:
    case VK_DOWN:
      // Up and Down move within the deepest popup. With just the bar active, Down opens the
      // selected item's popup.
      if (tm != nullptr) {
        SelectIn(l, top_index, FirstSelectable(tm, top->selected, vk == VK_DOWN ? 1 : -1), false);
      } else if (l.bar != nullptr && vk == VK_DOWN) {
        OpenBarPopup(l, true);
      }
      return;
    case VK_LEFT:
    case VK_RIGHT: {
      const MenuItem* sel = tm != nullptr ? ItemAt(top->menu, top->selected) : nullptr;
      // Right enters a submenu and Left leaves one. Where there is nothing to enter or leave, both
      // keys move along the bar instead, and if a popup was open, the neighbour's popup opens in
      // its place. Without a bar nothing happens.
      if (vk == VK_RIGHT && sel != nullptr && sel->sub != nullptr) {
        OpenSubmenu(l, top_index, true);
        return;
      }
      if (vk == VK_LEFT && l.levels.size() > 1) {
        CloseLevels(l, l.levels.size() - 1);
        return;
      }
      if (Menu* bar = l.bar != nullptr ? M(l.bar) : nullptr) {
        const bool open = !l.levels.empty();
        SelectBar(l, FirstSelectable(bar, l.bar_selected, vk == VK_RIGHT ? 1 : -1), false);
        if (open) OpenBarPopup(l, true);
      }
      return;
    }
    case VK_RETURN:
      // The popup's selection comes first. If a popup is open with nothing selected in it, as
      // after a click on the bar, the bar item is used: its popup is opened again with the first
      // item selected.
      if (const MenuItem* sel = tm != nullptr ? ItemAt(top->menu, top->selected) : nullptr) {
        if (sel->sub != nullptr) {
          OpenSubmenu(l, top_index, true);
        } else {
          Choose(l, top->menu, top->selected);
        }
      } else if (const MenuItem* on = l.bar != nullptr ? ItemAt(l.bar, l.bar_selected) : nullptr) {
        if (on->sub == nullptr) {
          Choose(l, l.bar, l.bar_selected);
        } else {
          OpenBarPopup(l, true);
        }
      }
      return;
    case VK_ESCAPE:
      // Escape goes back one step. In bar mode the last popup closes and the bar stays active, so
      // that a second Escape leaves the menu; a menu opened by TrackPopupMenu ends with its last
      // popup.
      if (l.levels.size() > 1 || (l.bar != nullptr && l.levels.size() == 1)) {
        CloseLevels(l, l.levels.size() - 1);
      } else {
        l.done = true;
      }
      return;
    case VK_MENU:
    case VK_F1 + 9:  // F10
      l.done = true;
      return;
    case VK_F1:
      SendHelp(l);
      return;
  }
}

// A character is looked up in the deepest popup, or in the bar when none is open. A match is
// selected first, so the owner gets its WM_MENUSELECT, and is then opened or chosen.
void OnChar(Loop& l, const MSG& msg) {
  const auto c = static_cast<unsigned char>(msg.wParam);
  if (!l.levels.empty()) {
    const size_t top_index = l.levels.size() - 1;
    Menu* tm = M(l.levels.back().menu);
    const int i = tm != nullptr ? Mnemonic(tm, c) : -1;
    if (i >= 0) {
      const HMENU menu = l.levels.back().menu;
      SelectIn(l, top_index, i, false);
      // WM_MENUSELECT may have changed or destroyed the menu.
      if (const MenuItem* it = ItemAt(menu, i)) {
        if (it->sub != nullptr) {
          OpenSubmenu(l, top_index, true);
        } else {
          Choose(l, menu, i);
        }
      }
      return;
    }
  } else if (Menu* bar = l.bar != nullptr ? M(l.bar) : nullptr) {
    const int i = Mnemonic(bar, c);
    if (i >= 0) {
      SelectBar(l, i, false);
      if (const MenuItem* it = ItemAt(l.bar, i)) {
        if (it->sub != nullptr) {
          OpenBarPopup(l, true);
        } else {
          Choose(l, l.bar, i);
        }
      }
      return;
    }
  }
  if (c != 0) MessageBeep(0);
}

// Starts a loop: the owner hears of it (before WM_INITMENU) and takes the
// capture, so that the loop sees every mouse message.
void Enter(Loop& l) {
  // From here on t_loop points at the caller's Loop. Each Enter must be followed by RunLoop, which
  // puts the old value back, even if the menu could not be opened.
  l.outer = t_loop;
  t_loop = &l;
  SendMessage(l.owner, WM_ENTERMENULOOP, l.popup_track ? TRUE : FALSE, 0);
  if (IsWindow(l.owner)) SetCapture(l.owner);
}

// True when the owner destroyed a menu the loop shows, or took the bar off
// its window: nothing is left to choose from, and waiting on would wait for
// input that no menu can take.
bool MenusGone(const Loop& l) {
  // Comparing with GetMenu also catches a bar that still exists but was replaced through SetMenu.
  if (l.bar != nullptr && (!IsMenu(l.bar) || GetMenu(l.owner) != l.bar)) return true;
  for (const Level& lv : l.levels) {
    if (!IsMenu(lv.menu)) return true;
  }
  return false;
}

// Runs the loop until it is done, then closes it; answers the chosen id (0:
// none).
UINT RunLoop(Loop& l) {
  const HWND owner = l.owner;
  MSG msg;
  while (!l.done) {
    // Losing the capture ends the menu: without it the mouse messages go elsewhere and the loop
    // could no longer see a press outside.
    if (!IsWindow(owner) || GetCapture() != owner || MenusGone(l)) break;
    // The queue is examined without removing anything, so that the owner can be told the menu is
    // idle before the thread goes to sleep.
    if (!PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      HWND shown = l.levels.empty() ? owner : l.levels.back().window;
      SendMessage(owner, WM_ENTERIDLE, MSGF_MENU, reinterpret_cast<LPARAM>(shown));
      if (l.done || MenusGone(l)) break;
      // The owner may have posted messages while it handled WM_ENTERIDLE, so the queue is examined
      // again before waiting.
      if (!PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) WaitMessage();
      continue;
    }
    if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) continue;
    if (msg.message == WM_QUIT) {
      // The quit message has been taken from the queue here; it is posted again so that the
      // application's own message loop sees it too.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (CallMsgFilter(&msg, MSGF_MENU)) continue;
    const UINT m = msg.message;
    // Mouse and keyboard messages are used up here and not dispatched, so the windows behind the
    // menu do not react to them. Other messages, such as paints and timers, go through as usual.
    if ((m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) || (m >= WM_NCMOUSEMOVE && m <= WM_NCMBUTTONDBLCLK)) {
      OnMouse(l, msg);
    } else if (m == WM_KEYDOWN || m == WM_SYSKEYDOWN) {
      OnKey(l, msg);
      // Turns the key into a character message, which comes back through the queue and reaches
      // OnChar.
      TranslateMessage(&msg);
    } else if (m == WM_CHAR || m == WM_SYSCHAR) {
      OnChar(l, msg);
    } else if (m == WM_KEYUP || m == WM_SYSKEYUP) {
      // swallowed while the menu runs
    } else {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
  // The popups are closed and the bar cleared before the owner hears that the loop has ended. This
  // part also runs when the loop body did not, as when a menu failed to open.
  CloseLevels(l, 0);
  if (l.bar != nullptr) {
    SetHilite(l.bar, l.bar_selected, false);
    l.bar_selected = -1;
    if (IsWindow(owner)) RedrawBar(l);
  }
  // Released if the owner still holds it; a capture that another window took meanwhile is left
  // alone.
  if (IsWindow(owner) && GetCapture() == owner) ReleaseCapture();
  if (IsWindow(owner)) {
    // Flags of 0xFFFF with a null menu are the Windows sign that the menu has closed; owners use
    // it to clear a status line.
    if (Notify(l)) SendMessage(owner, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);
    SendMessage(owner, WM_EXITMENULOOP, l.popup_track ? TRUE : FALSE, 0);
  }
  // Put back last, so that a handler of the closing messages still cannot start a second loop
  // inside this one.
  t_loop = l.outer;
  return l.chose ? l.chosen : 0;
}

// The items' ids are SC_ commands, so the chosen id can be passed on in WM_SYSCOMMAND as it is.
// Graying according to the window's state is left to UpdateSystemMenu.
HMENU BuildSystemMenu(Window* w) {
  HMENU m = CreatePopupMenu();
  const bool mdi_child = w->ex_style & 0x40;  // WS_EX_MDICHILD
  AppendMenu(m, MF_STRING, SC_RESTORE, "&Restore");
  AppendMenu(m, MF_STRING, SC_MOVE, "&Move");
  AppendMenu(m, MF_STRING, SC_SIZE, "&Size");
  AppendMenu(m, MF_STRING, SC_MINIMIZE, "Mi&nimize");
  AppendMenu(m, MF_STRING, SC_MAXIMIZE, "Ma&ximize");
  AppendMenu(m, MF_SEPARATOR, 0, nullptr);
  AppendMenu(m, MF_STRING, SC_CLOSE, mdi_child ? "&Close\tCtrl+F4" : "&Close\tAlt+F4");
  if (mdi_child) {
    AppendMenu(m, MF_SEPARATOR, 0, nullptr);
    AppendMenu(m, MF_STRING, SC_NEXTWINDOW, "Nex&t\tCtrl+F6");
  }
  return m;
}

}  // namespace

// The system menu's items as the window's state allows them.
void UpdateSystemMenu(Window* w, HMENU m) {
  const DWORD s = w->style;
  // True for a minimized window as well as a maximized one, as Restore applies to both. A
  // maximized window with a sizing frame thus gets Restore enabled and Move, Size and Maximize
  // grayed.
  const bool zoomed = s & (WS_MAXIMIZE | WS_MINIMIZE);
  EnableMenuItem(m, SC_RESTORE, zoomed ? MF_ENABLED : MF_GRAYED);
  EnableMenuItem(m, SC_MOVE, (s & WS_MAXIMIZE) ? MF_GRAYED : MF_ENABLED);
  EnableMenuItem(m, SC_SIZE, (s & WS_THICKFRAME) && !zoomed ? MF_ENABLED : MF_GRAYED);
  EnableMenuItem(m, SC_MINIMIZE, (s & WS_MINIMIZEBOX) && !(s & WS_MINIMIZE) ? MF_ENABLED : MF_GRAYED);
  EnableMenuItem(m, SC_MAXIMIZE, (s & WS_MAXIMIZEBOX) && !(s & WS_MAXIMIZE) ? MF_ENABLED : MF_GRAYED);
}

// ---------------------------------------------------------------------------
// Menu objects.

HMENU CreateMenu() { return NewMenu(false); }
HMENU CreatePopupMenu() { return NewMenu(true); }

// Unlike M, this leaves the last error alone, so it suits plain tests.
BOOL IsMenu(HMENU menu) {
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  return Menus().count(reinterpret_cast<uintptr_t>(menu)) ? TRUE : FALSE;
}

namespace {

// Takes a menu out of the table; null when it is no menu (or gone already:
// a menu may hold itself or sit in several menus).
std::shared_ptr<Menu> TakeMenu(HMENU menu) {
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  auto it = Menus().find(reinterpret_cast<uintptr_t>(menu));
  if (it == Menus().end()) return nullptr;
  // Holding a reference keeps the items readable after the table has dropped the menu, which
  // DestroyMenu needs in order to find the submenus.
  std::shared_ptr<Menu> m = it->second;
  Menus().erase(it);
  return m;
}

}  // namespace

BOOL DestroyMenu(HMENU menu) {
  std::shared_ptr<Menu> root = TakeMenu(menu);
  if (root == nullptr) {
    sys::SetLastError(1401);
    return FALSE;
  }
  // The submenus go too, however deep they nest: a list of menus to do, not
  // a recursion.
  std::vector<std::shared_ptr<Menu>> pending{std::move(root)};
  std::vector<HMENU> gone;
  while (!pending.empty()) {
    const std::shared_ptr<Menu> m = std::move(pending.back());
    pending.pop_back();
    gone.push_back(m->handle);
    for (const MenuItem& it : m->items) {
      if (it.sub == nullptr) continue;
      // A submenu that was already taken gives null and is skipped. That is what ends the walk
      // when a menu contains itself or appears twice.
      if (std::shared_ptr<Menu> sub = TakeMenu(it.sub)) pending.push_back(std::move(sub));
    }
  }
  // Windows whose bar was among the destroyed menus lose it. The table entry stays, holding null,
  // and MenuBarOf reports that as no bar. The list is sorted for the binary search.
  std::sort(gone.begin(), gone.end());
  Bars().ForEach([&](HWND, HMENU& bar) {
    if (std::binary_search(gone.begin(), gone.end(), bar)) bar = nullptr;
  });
  return TRUE;
}

// Inserts before the item named by position or command id. An id is looked for in the submenus
// too, so the new item may land in one of them. An unknown id, a position past the end (10 in a
// menu of three goes to 3) and 0xFFFFFFFF all append to the given menu.
BOOL InsertMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, const char* item) {
  Menu* m = M(menu);
  if (m == nullptr) return FALSE;
  MenuItem it;
  if (!FillItem(&it, flags, id, item)) {
    sys::SetLastError(1401);
    return FALSE;
  }
  Menu* target = m;
  size_t at = m->items.size();
  if (position != 0xFFFFFFFFu) {
    if (flags & MF_BYPOSITION) {
      at = std::min<size_t>(position, m->items.size());
    } else if (!Find(menu, position, MF_BYCOMMAND, &target, &at)) {
      target = m;
      at = m->items.size();
    }
  }
  target->items.insert(target->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(it));
  Changed(target);
  return TRUE;
}

BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* item) {
  return InsertMenu(menu, 0xFFFFFFFFu, flags | MF_BYPOSITION, id, item);
}

BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, const char* item) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, position, flags, &m, &i)) {
    sys::SetLastError(1456);  // ERROR_MENU_ITEM_NOT_FOUND
    return FALSE;
  }
  MenuItem& it = m->items[i];
  const HMENU old_sub = it.sub;
  // The text may come from the item itself (a caller that reads and writes
  // it back): copy it before the item is refilled.
  const std::string text = item != nullptr && !(flags & (MF_BITMAP | MF_OWNERDRAW)) ? item : "";
  // The work is done on a copy, so that a failed FillItem leaves the item as it was. Starting from
  // the old item also carries over the check mark bitmaps, which FillItem does not touch.
  MenuItem fresh = it;
  if (!FillItem(&fresh, flags, id,
                (flags & (MF_BITMAP | MF_OWNERDRAW)) ? item : (item ? text.c_str() : nullptr))) {
    sys::SetLastError(1401);
    return FALSE;
  }
  it = std::move(fresh);
  // A replaced submenu goes with its item, as the system's does.
  if (old_sub != nullptr && old_sub != it.sub) DestroyMenu(old_sub);
  Changed(m);
  return TRUE;
}

namespace {

// Takes the item out of its menu, handing back its submenu (if any).
bool TakeItem(HMENU menu, UINT position, UINT flags, HMENU* sub) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, position, flags, &m, &i)) {
    sys::SetLastError(1456);
    return false;
  }
  *sub = m->items[i].sub;
  m->items.erase(m->items.begin() + static_cast<std::ptrdiff_t>(i));
  Changed(m);
  return true;
}

}  // namespace

// Takes the item out but leaves its submenu alive, so the caller can insert it elsewhere and is
// responsible for destroying it. DeleteMenu destroys it as well.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
  HMENU sub = nullptr;
  return TakeItem(menu, position, flags, &sub) ? TRUE : FALSE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  HMENU sub = nullptr;
  if (!TakeItem(menu, position, flags, &sub)) return FALSE;
  if (sub != nullptr) DestroyMenu(sub);
  return TRUE;
}

// The flags do double duty: MF_BYPOSITION says how to find the item and MF_CHECKED gives the new
// state. The answer is the old check bit, or -1 when there is no such item.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, item, check, &m, &i)) return static_cast<DWORD>(-1);
  MenuItem& it = m->items[i];
  const DWORD old = it.state & MF_CHECKED;
  it.state = (it.state & ~MF_CHECKED) | (check & MF_CHECKED);
  Changed(m);
  return old;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, item, enable, &m, &i)) return -1;
  MenuItem& it = m->items[i];
  const BOOL old = static_cast<BOOL>(it.state & (MF_GRAYED | MF_DISABLED));
  // MF_ENABLED has no bit of its own, so enabling an item simply clears both bits.
  it.state = (it.state & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  Changed(m);
  return old;
}

// Checks one item of a range and clears the others: with first 10, last 12 and check 11, item 11
// gets the dot and 10 and 12 lose their marks. Just the given menu is searched, not its submenus.
// If `check` lies outside the range, the whole range is cleared and the answer is FALSE.
BOOL CheckMenuRadioItem(HMENU menu, UINT first, UINT last, UINT check, UINT flags) {
  Menu* m = M(menu);
  if (m == nullptr) return FALSE;
  bool found = false;
  for (size_t i = 0; i < m->items.size(); ++i) {
    MenuItem& it = m->items[i];
    const UINT key = (flags & MF_BYPOSITION) ? static_cast<UINT>(i) : it.id;
    if (key < first || key > last || it.sub != nullptr || (it.type & MFT_SEPARATOR)) continue;
    if (key == check) {
      it.state |= MF_CHECKED;
      it.type |= MFT_RADIOCHECK;
      found = true;
    } else {
      // The radio bit may stay behind on an item that is cleared; it affects the drawing of
      // checked items alone.
      it.state &= ~MF_CHECKED;
    }
  }
  Changed(m);
  return found ? TRUE : FALSE;
}

BOOL HiliteMenuItem(HWND hwnd, HMENU menu, UINT item, UINT hilite) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, item, hilite, &m, &i)) return FALSE;
  m->items[i].state = (m->items[i].state & ~MF_HILITE) | (hilite & MF_HILITE);
  if (GetMenu(hwnd) == menu) DrawMenuBar(hwnd);
  return TRUE;
}

// The item keeps the two handles and does not delete them, here or when the menu is destroyed;
// they stay the caller's.
BOOL SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked,
                        HBITMAP checked) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, position, flags, &m, &i)) return FALSE;
  m->items[i].unchecked = unchecked;
  m->items[i].checked = checked;
  Changed(m);
  return TRUE;
}

LONG GetMenuCheckMarkDimensions() { return MAKELPARAM(13, 13); }

int GetMenuItemCount(HMENU menu) {
  Menu* m = M(menu);
  return m == nullptr ? -1 : static_cast<int>(m->items.size());
}

// The answer -1 covers both a position that does not exist and an item that opens a submenu, for
// which callers use GetSubMenu.
UINT GetMenuItemID(HMENU menu, int position) {
  Menu* m = M(menu);
  if (m == nullptr || position < 0 || static_cast<size_t>(position) >= m->items.size())
    return static_cast<UINT>(-1);
  const MenuItem& it = m->items[static_cast<size_t>(position)];
  return it.sub != nullptr ? static_cast<UINT>(-1) : it.id;
}

HMENU GetSubMenu(HMENU menu, int position) {
  Menu* m = M(menu);
  if (m == nullptr || position < 0 || static_cast<size_t>(position) >= m->items.size())
    return nullptr;
  return m->items[static_cast<size_t>(position)].sub;
}

UINT GetMenuState(HMENU menu, UINT id, UINT flags) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, id, flags, &m, &i)) return static_cast<UINT>(-1);
  const MenuItem& it = m->items[i];
  UINT state = it.state | it.type;
  if (it.sub != nullptr) {
    const int count = GetMenuItemCount(it.sub);
    // For a submenu the high byte gives its number of items and the low byte the flags: five items
    // add 0x500. A submenu that has been destroyed counts as empty, since GetMenuItemCount then
    // answers -1.
    state = (state & 0xFF) | MF_POPUP | (static_cast<UINT>(std::max(count, 0)) << 8);
  }
  return state;
}

// Copies the raw text, with its & marks and tab, cut to fit: a buffer of 4 gets "&Op" from "&Open"
// and the answer is 3. Without a buffer the answer is the full length, not counting the
// terminator.
int GetMenuString(HMENU menu, UINT item, char* text, int size, UINT flags) {
  Menu* m = nullptr;
  size_t i = 0;
  if (!Find(menu, item, flags, &m, &i)) return 0;
  const std::string& t = m->items[i].text;
  if (text == nullptr || size <= 0) return static_cast<int>(t.size());
  const size_t n = std::min(t.size(), static_cast<size_t>(size) - 1);
  std::memcpy(text, t.data(), n);
  text[n] = '\0';
  return static_cast<int>(n);
}

BOOL GetMenuItemInfo(HMENU menu, UINT item, BOOL by_position, MENUITEMINFO* info) {
  Menu* m = nullptr;
  size_t i = 0;
  if (info == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Find(menu, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND, &m, &i)) {
    sys::SetLastError(1456);
    return FALSE;
  }
  const MenuItem& it = m->items[i];
  if (info->fMask & (MIIM_TYPE | MIIM_FTYPE)) info->fType = it.type;
  if (info->fMask & MIIM_STATE) info->fState = it.state;
  if (info->fMask & MIIM_ID) info->wID = it.id;
  if (info->fMask & MIIM_SUBMENU) info->hSubMenu = it.sub;
  if (info->fMask & MIIM_CHECKMARKS) {
    info->hbmpChecked = it.checked;
    info->hbmpUnchecked = it.unchecked;
  }
  if (info->fMask & MIIM_DATA) info->dwItemData = it.data;
  if (info->fMask & MIIM_BITMAP) info->hbmpItem = it.bitmap;
  if (info->fMask & (MIIM_TYPE | MIIM_STRING)) {
    // Under MIIM_TYPE the text field is shared: for a bitmap item it carries the bitmap's handle
    // instead of pointing to a buffer.
    if ((info->fMask & MIIM_TYPE) && (it.type & MFT_BITMAP)) {
      info->dwTypeData = reinterpret_cast<char*>(it.bitmap);
    } else if (info->dwTypeData != nullptr && info->cch > 0) {
      const size_t n = std::min<size_t>(it.text.size(), info->cch - 1);
      std::memcpy(info->dwTypeData, it.text.data(), n);
      info->dwTypeData[n] = '\0';
      info->cch = static_cast<UINT>(n);
    } else {
      info->cch = static_cast<UINT>(it.text.size());
    }
  }
  return TRUE;
}

namespace {
// Writes the fields that fMask names and leaves the others. On an existing item this is a partial
// change; on the new item of InsertMenuItem the unnamed fields keep their defaults.
void ApplyInfo(MenuItem* it, const MENUITEMINFO* info) {
  // A new type or new owner data may mean another size, so the owner is to be asked again.
  if (info->fMask & (MIIM_TYPE | MIIM_FTYPE | MIIM_DATA)) it->measured = SIZE{-1, -1};
  if (info->fMask & (MIIM_TYPE | MIIM_FTYPE)) {
    it->type = info->fType & (kTypeBits | MFT_RADIOCHECK);
    if (it->type & MFT_SEPARATOR) it->text.clear();
  }
  // MIIM_TYPE makes dwTypeData a bitmap handle or a string depending on the type given with it, so
  // it must be read as text just when the type is a text one. MIIM_STRING names a string outright.
  if ((info->fMask & MIIM_TYPE) && (info->fType & MFT_BITMAP)) {
    it->bitmap = reinterpret_cast<HBITMAP>(info->dwTypeData);
  } else if (((info->fMask & MIIM_TYPE) && !(info->fType & (MFT_SEPARATOR | MFT_OWNERDRAW))) ||
             (info->fMask & MIIM_STRING)) {
    it->text = info->dwTypeData != nullptr ? info->dwTypeData : "";
  }
  if (info->fMask & MIIM_STATE) it->state = info->fState & kStateBits;
  if (info->fMask & MIIM_ID) it->id = info->wID;
  // A handle that is no live menu is stored as no submenu, which makes the item a plain command.
  if (info->fMask & MIIM_SUBMENU) it->sub = IsMenu(info->hSubMenu) ? info->hSubMenu : nullptr;
  if (info->fMask & MIIM_CHECKMARKS) {
    it->checked = info->hbmpChecked;
    it->unchecked = info->hbmpUnchecked;
  }
  if (info->fMask & MIIM_DATA) it->data = info->dwItemData;
  if (info->fMask & MIIM_BITMAP) it->bitmap = info->hbmpItem;
}
}  // namespace

BOOL SetMenuItemInfo(HMENU menu, UINT item, BOOL by_position, const MENUITEMINFO* info) {
  Menu* m = nullptr;
  size_t i = 0;
  if (info == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Find(menu, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND, &m, &i)) {
    sys::SetLastError(1456);
    return FALSE;
  }
  ApplyInfo(&m->items[i], info);
  Changed(m);
  return TRUE;
}

// Follows the same placing rules as InsertMenu: a position is capped at the end, and an unknown
// command id appends to the given menu.
BOOL InsertMenuItem(HMENU menu, UINT item, BOOL by_position, const MENUITEMINFO* info) {
  Menu* m = M(menu);
  if (m == nullptr) return FALSE;
  if (info == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MenuItem it;
  ApplyInfo(&it, info);
  Menu* target = m;
  size_t at = m->items.size();
  if (by_position) {
    at = std::min<size_t>(item, m->items.size());
  } else if (!Find(menu, item, MF_BYCOMMAND, &target, &at)) {
    target = m;
    at = m->items.size();
  }
  target->items.insert(target->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(it));
  Changed(target);
  return TRUE;
}

// Answers the place of an item on the screen as it was last laid out. A popup has to be open,
// because its rectangles are relative to the popup window. A bar has to be the one attached to the
// window, and its rectangles are relative to that window.
BOOL GetMenuItemRect(HWND hwnd, HMENU menu, UINT item, RECT* rect) {
  Menu* m = M(menu);
  if (m == nullptr || rect == nullptr || item >= m->items.size()) return FALSE;
  RECT r = m->items[item].rect;
  POINT o{0, 0};
  if (m->popup) {
    RECT wr;
    if (m->shown_in == nullptr || !GetWindowRect(m->shown_in, &wr)) return FALSE;
    o = POINT{wr.left, wr.top};
  } else {
    Window* w = Raw(hwnd);
    if (w == nullptr || GetMenu(hwnd) != menu) return FALSE;
    o = WindowOrigin(w);
  }
  OffsetRect(&r, o.x, o.y);
  *rect = r;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Templates: u16 version 0, u16 header size, then per item u16 flags, u16 id
// (not for popups) and the text as 16-bit characters with a NUL; a popup's
// items follow it, and MF_END marks the last item of each level.

namespace {

// Reads a template from front to back. A read past the end clears ok and gives 0 without moving
// on, so later reads fail too; callers may read several values and test ok once.
struct TemplateReader {
  const uint8_t* p;
  size_t size;  // SIZE_MAX: the caller vouches for the memory
  size_t at = 0;
  bool ok = true;
  uint16_t Word() {
    // The first test matters because the header size read from the template may have moved the
    // position past the end, and size - at would then wrap round to a huge number.
    if (at > size || size - at < 2) {
      ok = false;
      return 0;
    }
    // Words are stored low byte first: the bytes 0x34 0x12 give 0x1234. Putting them together byte
    // by byte also works at odd addresses.
    const uint16_t v = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
    at += 2;
    return v;
  }
  std::string Text() {
    std::string s;
    for (;;) {
      const uint16_t c = Word();
      if (!ok || c == 0) break;
      // Menu text is held as 8-bit characters, so a character of 256 or more becomes a question
      // mark.
      s.push_back(c < 256 ? static_cast<char>(c) : '?');
    }
    return s;
  }
};

bool ReadLevel(TemplateReader& r, HMENU menu, int depth) {
  // Bounds the recursion for a template that nests without end.
  if (depth > 16) return false;
  for (;;) {
    const uint16_t flags = r.Word();
    if (!r.ok) return false;
    // Remembered now, because for a popup the items of its submenu are read before the end of this
    // level can be acted on.
    const bool last = flags & MF_END;
    if (flags & MF_POPUP) {
      const std::string text = r.Text();
      if (!r.ok) return false;
      HMENU sub = CreatePopupMenu();
      if (!ReadLevel(r, sub, depth + 1)) {
        // The submenu is not attached to its parent yet, so destroying the parent would not reach
        // it; it has to be destroyed here.
        DestroyMenu(sub);
        return false;
      }
      // MF_END has the same value as MF_HILITE in the Windows headers, so leaving it in would make
      // the last item of each level appear highlighted.
      AppendMenu(menu, (flags & ~MF_END) | MF_POPUP, reinterpret_cast<UINT_PTR>(sub),
                 text.c_str());
    } else {
      const uint16_t id = r.Word();
      const std::string text = r.Text();
      if (!r.ok) return false;
      UINT f = flags & ~MF_END;
      // Templates write a separator as an item with id 0 and no text, unless the flags say that
      // the item is a bitmap or owner-drawn.
      if (id == 0 && text.empty() && !(f & (MF_BITMAP | MF_OWNERDRAW))) f |= MF_SEPARATOR;
      AppendMenu(menu, f, id, text.c_str());
    }
    if (last) return true;
  }
}

HMENU ParseTemplate(const void* bytes, size_t size) {
  TemplateReader r{static_cast<const uint8_t*>(bytes), size};
  const uint16_t version = r.Word();
  const uint16_t header = r.Word();
  if (!r.ok || version != 0) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // Skips whatever the header holds beyond the two words just read. Word checks the new position
  // at the next read.
  r.at += header;
  HMENU menu = CreateMenu();
  if (!ReadLevel(r, menu, 0)) {
    DestroyMenu(menu);
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return menu;
}

}  // namespace

HMENU LoadMenuIndirect(const void* menu_template) {
  if (menu_template == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A template in memory comes without a length, so reading stops at the MF_END marks.
  return ParseTemplate(menu_template, SIZE_MAX);
}

HMENU LoadMenuTemplate(const void* bytes, size_t size) {
  if (bytes == nullptr) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return ParseTemplate(bytes, size);
}

HMENU LoadMenu(HINSTANCE instance, const char* name) {
  const auto module = reinterpret_cast<res::HMODULE>(instance);
  const res::HRSRC found =
      res::FindResource(module, res::ResName(name), res::ResName(res::RT_MENU));
  if (found == nullptr) return nullptr;
  return ParseTemplate(res::LoadResource(module, found), res::SizeofResource(module, found));
}

// ---------------------------------------------------------------------------
// The menu bar.

HMENU MenuBarOf(const Window* w) {
  HMENU* bar = Bars().Find(w->handle);
  return bar == nullptr ? nullptr : *bar;
}

RECT MenuBarRect(const Window* w) {
  // Child windows have no bar, and a window without a menu gets an empty rectangle, in which no
  // point lies.
  if (w->parent != nullptr || MenuBarOf(w) == nullptr) return RECT{0, 0, 0, 0};
  // The bar lies right above the client area, inside any client edge.
  const int bottom = w->client.top - (w->ex_style & WS_EX_CLIENTEDGE ? 2 : 0);
  // With the client area starting at 42, no client edge and an SM_CYMENU of 19, the bar runs from
  // 23 to 42. The client area leaves out a vertical scroll bar, so its width is added back to let
  // the bar span the window.
  return RECT{w->client.left, bottom - GetSystemMetrics(SM_CYMENU),
              w->client.right + ((w->style & WS_VSCROLL) ? GetSystemMetrics(SM_CXVSCROLL) : 0),
              bottom};
}

void DrawMenuBarInto(Window* w, HDC dc) {
  const HMENU bar = MenuBarOf(w);
  if (bar == nullptr || M(bar) == nullptr) return;
  EnsureApplication();  // text is measured through the toolkit's fonts
  // The owner measures and draws owner-drawn items and may destroy itself
  // meanwhile: keep the window.
  const auto keep = Get(w->handle);
  if (!keep) return;
  MeasureOwnerDrawn(bar, w->handle);
  // The owner answered messages while measuring; it may have destroyed the window or set another
  // menu, and then there is nothing left to draw here.
  if (keep->dead || MenuBarOf(w) != bar) return;
  Menu* m = M(bar);
  if (m == nullptr) return;
  const RECT band = MenuBarRect(w);
  FillRect(dc, &band, GetSysColorBrush(COLOR_MENU));
  HGDIOBJ old = SelectObject(dc, MenuFont());
  SetBkMode(dc, TRANSPARENT);
  // A built-in picture takes a square as wide as the band is high. Text and bitmaps get padding on
  // both sides, so text 30 wide makes an item 44 wide. An owner-drawn item takes exactly the width
  // its owner gave.
  auto width_of = [&](const MenuItem& it) {
    if (it.type & MFT_OWNERDRAW) return static_cast<int>(std::max<LONG>(it.measured.cx, 0));
    if (PredefinedGlyph(it.bitmap) != nullptr) return static_cast<int>(band.bottom - band.top);
    return static_cast<int>(it.bitmap != nullptr && it.text.empty() ? BitmapSize(it.bitmap).cx
                                                                    : Measure(dc, it.text).cx) +
           2 * kBarPadding;
  };
  // Laid out before anything is drawn, so that an owner drawing an item
  // finds every item in its place.
  int x = band.left;
  // Items after one with MF_HELP (right-justified) go to the right end.
  int right_width = 0;
  bool right = false;
  // The right-hand group has to be measured as a whole before its first item can be placed.
  for (const MenuItem& it : m->items) {
    if (it.type & MFT_RIGHTJUSTIFY) right = true;
    if (right) right_width += width_of(it);
  }
  right = false;
  for (MenuItem& it : m->items) {
    if ((it.type & MFT_RIGHTJUSTIFY) && !right) {
      right = true;
      // In a band ending at 400 with a group 60 wide, items that have reached 120 jump to 340. If
      // they have already reached 380, the group just follows them and runs past the end.
      x = std::max(x, static_cast<int>(band.right) - right_width);
    }
    const int width = width_of(it);
    it.rect = RECT{x, band.top + 1, x + width, band.bottom - 1};
    x += width;
  }
  // Each item is looked up afresh, because the owner may change the menu or destroy the window
  // while it draws one.
  for (size_t index = 0;; ++index) {
    const MenuItem* item = ItemAt(bar, static_cast<int>(index));
    if (item == nullptr || keep->dead) break;
    const MenuItem& it = *item;
    const bool hilite = it.state & MF_HILITE;
    const bool grayed = it.state & (MF_GRAYED | MF_DISABLED);
    SetTextColor(dc, GetSysColor(grayed ? COLOR_GRAYTEXT
                                 : hilite ? COLOR_HIGHLIGHTTEXT
                                          : COLOR_MENUTEXT));
    if (it.type & MFT_OWNERDRAW) {
      SendDrawItem(w->handle, bar, index, dc);
      continue;
    }
    RECT r = it.rect;
    if (const FrameGlyph* glyph = PredefinedGlyph(it.bitmap)) {
      RECT box{r.left + 1, r.top, r.right - 1, r.bottom};
      DrawFrameGlyph(dc, box, *glyph);
      // The glyph paints its own box over the band, so the highlight is shown by inverting it
      // afterwards.
      if (hilite) InvertRect(dc, &box);
      continue;
    }
    if (hilite) FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
    if (it.bitmap != nullptr && it.text.empty()) {
      DrawBitmapAt(dc, it.bitmap, r.left + kBarPadding, r.top + 1);
    } else {
      DrawText(dc, it.text.c_str(), static_cast<int>(it.text.size()), &r,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
  }
  SelectObject(dc, old);
}

namespace {

// Which menu resource the windows of a class get when they are created without a menu. Either
// number is set or name is.
struct ClassMenu {
  HINSTANCE instance = nullptr;
  uintptr_t number = 0;  // a menu named by number
  std::string name;      // else by name
};

std::mutex g_class_menu_mutex;
std::map<ATOM, ClassMenu>& ClassMenus() {
  static auto* table = new std::map<ATOM, ClassMenu>();
  return *table;
}

}  // namespace

void RememberClassMenu(ATOM atom, HINSTANCE instance, const char* menu_name) {
  if (menu_name == nullptr) return;
  ClassMenu entry;
  entry.instance = instance;
  const auto value = reinterpret_cast<uintptr_t>(menu_name);
  // Values below 0x10000 are resource numbers in the manner of MAKEINTRESOURCE, not pointers, so
  // this has to be ruled out before the first character is read.
  if (value < 0x10000) {
    entry.number = value;
  } else if (menu_name[0] != '\0') {
    entry.name = menu_name;  // the caller's string need not outlive the class
  } else {
    return;
  }
  std::lock_guard<std::mutex> lock(g_class_menu_mutex);
  ClassMenus()[atom] = std::move(entry);
}

bool AttachCreationMenu(Window* w, HMENU menu) {
  if (w->style & WS_CHILD) return false;  // a child's "menu" is its id
  // A menu passed at creation takes precedence over the class's. The class menu is loaded anew for
  // each window, so each has its own copy, which is destroyed with the window.
  if (menu == nullptr && w->cls != nullptr) {
    ClassMenu entry;
    {
      std::lock_guard<std::mutex> lock(g_class_menu_mutex);
      auto it = ClassMenus().find(w->cls->atom);
      if (it == ClassMenus().end()) return false;
      // Copied out so that the lock is not held while the resource is loaded.
      entry = it->second;
    }
    menu = LoadMenu(entry.instance, entry.number != 0 ? MAKEINTRESOURCE(static_cast<int>(entry.number))
                                                      : entry.name.c_str());
  }
  if (menu == nullptr || !IsMenu(menu)) return false;
  Bars().At(w->handle) = menu;
  return true;
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if (w->style & WS_CHILD) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (menu != nullptr && !IsMenu(menu)) return FALSE;
  const HMENU old = MenuBarOf(w.get());
  // The old menu is detached but not destroyed; it belongs to the caller again. Just the bar still
  // attached when the window goes is destroyed with it.
  if (Menu* om = old != nullptr ? M(old) : nullptr) om->shown_in = nullptr;
  if (menu == nullptr) {
    Bars().Erase(hwnd);
  } else {
    Bars().At(hwnd) = menu;
    M(menu)->shown_in = nullptr;  // bars are redrawn by DrawMenuBar, not invalidated
  }
  // The client area changes when the bar comes or goes.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return TRUE;
}

HMENU GetMenu(HWND hwnd) {
  Window* w = Raw(hwnd);
  return w == nullptr ? nullptr : MenuBarOf(w);
}

// Draws the bar at once instead of waiting for a paint. A window without a bar counts as success.
BOOL DrawMenuBar(HWND hwnd) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if (MenuBarOf(w.get()) == nullptr) return TRUE;
  HDC dc = GetWindowDC(hwnd);
  DrawMenuBarInto(w.get(), dc);
  ReleaseDC(hwnd, dc);
  WindowPixelsChanged(hwnd, nullptr);
  return TRUE;
}

// The menu is built when first asked for and then kept, so changes an application makes to it
// last. Reverting destroys the kept menu and answers null; the next call builds a standard one.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  auto w = Get(hwnd);
  if (!w) return nullptr;
  HMENU* kept = SystemMenus().Find(hwnd);
  if (revert) {
    if (kept != nullptr) {
      DestroyMenu(*kept);
      SystemMenus().Erase(hwnd);
    }
    return nullptr;
  }
  // The application may have destroyed the menu itself, in which case a new one takes its place.
  if (kept != nullptr && IsMenu(*kept)) return *kept;
  const HMENU m = BuildSystemMenu(w.get());
  SystemMenus().At(hwnd) = m;
  return m;
}

// ---------------------------------------------------------------------------
// Tracking.

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (t_loop != nullptr) {
    sys::SetLastError(1446);  // ERROR_POPUP_ALREADY_ACTIVE
    return FALSE;
  }
  auto w = Get(owner);
  if (!w) return FALSE;
  if (M(menu) == nullptr) return FALSE;
  Loop l;
  l.owner = owner;
  l.flags = flags;
  l.popup_track = true;
  Enter(l);
  if (Notify(l)) SendMessage(owner, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
  const bool opened = !l.done && OpenLevel(l, menu, 0, POINT{x, y}, x, flags);
  // RunLoop is called even when nothing opened: with done set it skips the loop, but it still
  // releases the capture, sends WM_EXITMENULOOP and puts t_loop back.
  if (!opened) l.done = true;
  const UINT chosen = RunLoop(l);
  if (!opened && !l.chose) return FALSE;
  // With TPM_RETURNCMD the caller gets the chosen id, or 0 for none, and no WM_COMMAND is posted.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  // Posted, not sent, so the command runs after this function has returned to its caller.
  if (l.chose && IsWindow(owner)) PostMessage(owner, WM_COMMAND, MAKEWPARAM(static_cast<int>(chosen), 0), 0);
  return TRUE;
}

BOOL EndMenu() {
  if (t_loop == nullptr) return FALSE;
  t_loop->done = true;
  // The loop may be asleep in WaitMessage; this empty message wakes it so that it sees the flag.
  PostMessage(t_loop->owner, WM_NULL, 0, 0);
  return TRUE;
}

// Runs the loop from the window's bar. From the mouse it opens the item under the point. From the
// keyboard it selects the first item and opens nothing, or, with a mnemonic, goes straight to the
// matching item and opens or chooses it.
void TrackMenuBar(HWND hwnd, POINT screen, int mnemonic, bool keyboard) {
  if (t_loop != nullptr) return;
  Window* w = Raw(hwnd);
  HMENU bar = w != nullptr ? MenuBarOf(w) : nullptr;
  Menu* m = bar != nullptr ? M(bar) : nullptr;
  if (m == nullptr || m->items.empty()) return;
  Loop l;
  l.owner = hwnd;
  l.bar = bar;
  l.keyboard = keyboard;
  Enter(l);
  SendMessage(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
  // The owner may have destroyed the bar in answer to the messages above, and the pointer m would
  // then be stale; with done set, none of the branches below uses it.
  if (!IsMenu(bar)) l.done = true;
  if (l.done) {
  } else if (keyboard) {
    int first = mnemonic != 0 ? Mnemonic(m, static_cast<unsigned char>(mnemonic))
                              : FirstSelectable(m, -1, 1);
    if (first < 0) {
      if (mnemonic != 0) MessageBeep(0);
      l.done = true;
    } else {
      SelectBar(l, first, false);
    }
    // WM_MENUSELECT may have changed or destroyed the bar.
    const MenuItem* it = first >= 0 && mnemonic != 0 ? ItemAt(bar, first) : nullptr;
    if (it != nullptr) {
      if (it->sub != nullptr) {
        OpenBarPopup(l, true);
      } else {
        Choose(l, bar, first);
      }
    }
  } else {
    int item = -1;
    // The press must lie on the bar (-1) and on an item of it; elsewhere the loop ends before it
    // begins.
    if (HitAt(l, screen, &item) != -1 || item < 0) {
      l.done = true;
    } else {
      SelectBar(l, item, true);
      OpenBarPopup(l, false);
    }
  }
  const UINT chosen = RunLoop(l);
  if (l.chose && IsWindow(hwnd)) PostMessage(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<int>(chosen), 0), 0);
}

void TrackSystemMenu(HWND hwnd, POINT screen) {
  if (t_loop != nullptr) return;
  auto w = Get(hwnd);
  if (!w) return;
  HMENU m = GetSystemMenu(hwnd, FALSE);
  // The window's state may have changed since the menu was last shown, so the items are grayed
  // anew each time.
  UpdateSystemMenu(w.get(), m);
  Loop l;
  l.owner = hwnd;
  l.system = true;
  l.popup_track = true;
  Enter(l);
  SendMessage(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(m), 0);
  if (!OpenLevel(l, m, 0, screen, screen.x, 0)) l.done = true;
  const UINT chosen = RunLoop(l);
  // Commands of the system menu go out as WM_SYSCOMMAND, with the point where the menu was opened.
  if (l.chose && IsWindow(hwnd)) PostMessage(hwnd, WM_SYSCOMMAND, chosen, MAKELPARAM(screen.x, screen.y));
}

// DefWindowProc's menu keys: Alt alone or F10 selects the bar, Alt with a
// letter opens the bar item that has it as its mnemonic, Alt+Space the
// system menu; the right button's release asks for a context menu.
bool MenuDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  // True from the press of Alt until another key comes in between; it lets the release of Alt tell
  // a lone Alt from an Alt combination.
  static thread_local bool alt_alone = false;
  const HWND hwnd = w->handle;
  Window* top = TopOf(w);
  switch (message) {
    case WM_SYSKEYDOWN:
      if (wparam == static_cast<WPARAM>(VK_MENU)) {
        // Bit 30 says the key was already down, so a fresh press sets the flag and an auto-repeat
        // clears it.
        alt_alone = !(lparam & (1 << 30));
      } else {
        alt_alone = false;
        if (wparam == static_cast<WPARAM>(VK_F1 + 9) && MenuBarOf(top) != nullptr) {
          // Sent to the top-level window, which owns the bar, even when a child has the focus. The
          // 0 means no mnemonic, so TrackMenuBar just selects the first item.
          SendMessage(top->handle, WM_SYSCOMMAND, SC_KEYMENU, 0);
          *result = 0;
          return true;
        }
        if (wparam == static_cast<WPARAM>(VK_F1 + 3) && (lparam & (1 << 29))) {  // Alt+F4
          SendMessage(top->handle, WM_SYSCOMMAND, SC_CLOSE, 0);
          *result = 0;
          return true;
        }
      }
      return false;
    case WM_KEYDOWN:
      alt_alone = false;
      return false;
    case WM_SYSKEYUP:
      if (wparam == static_cast<WPARAM>(VK_MENU) && alt_alone) {
        alt_alone = false;
        if (MenuBarOf(top) != nullptr) SendMessage(top->handle, WM_SYSCOMMAND, SC_KEYMENU, 0);
        *result = 0;
        return true;
      }
      return false;
    case WM_SYSCHAR:
      alt_alone = false;
      // Alt+Space goes on even without a bar, because it opens the system menu; other characters
      // need a bar to look in, and without one they beep.
      if (wparam == ' ' || MenuBarOf(top) != nullptr) {
        SendMessage(top->handle, WM_SYSCOMMAND, SC_KEYMENU, static_cast<LPARAM>(wparam));
      } else {
        MessageBeep(0);
      }
      *result = 0;
      return true;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of a system command for itself, so they are masked off
      // before comparing.
      switch (wparam & 0xFFF0) {
        case SC_KEYMENU: {
          if (lparam == ' ') {
            RECT r;
            GetWindowRect(hwnd, &r);
            TrackSystemMenu(hwnd, POINT{r.left, r.top});
          } else {
            TrackMenuBar(hwnd, POINT{0, 0}, static_cast<int>(lparam), true);
          }
          *result = 0;
          return true;
        }
        case SC_MOUSEMENU:
          TrackMenuBar(hwnd, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}, 0, false);
          *result = 0;
          return true;
      }
      return false;
    case WM_NCLBUTTONDOWN:
      if (static_cast<LRESULT>(wparam) == HTMENU) {
        // A press on the bar is passed on as a system command, so an application can intercept
        // both ways into the menu at WM_SYSCOMMAND.
        SendMessage(hwnd, WM_SYSCOMMAND, SC_MOUSEMENU, lparam);
        *result = 0;
        return true;
      }
      return false;
    case WM_RBUTTONUP: {
      POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      // WM_CONTEXTMENU carries screen coordinates. The client message has to be converted; the
      // non-client one below already has them.
      ClientToScreen(hwnd, &p);
      SendMessage(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(p.x, p.y));
      *result = 0;
      return true;
    }
    case WM_NCRBUTTONUP:
      SendMessage(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), lparam);
      *result = 0;
      return true;
    case WM_CONTEXTMENU:
      // A right click on the caption or its icon opens the system menu. Clicks elsewhere, and
      // messages that came up from another window, are left unhandled.
      if (w->parent == nullptr && static_cast<LRESULT>(wparam) == reinterpret_cast<LRESULT>(hwnd)) {
        const POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
        const LRESULT hit = SendMessage(hwnd, WM_NCHITTEST, 0, lparam);
        if (hit == HTCAPTION || hit == HTSYSMENU) {
          TrackSystemMenu(hwnd, p);
          *result = 0;
          return true;
        }
      }
      return false;
    case WM_NCDESTROY: {
      // The window's menu bar goes with it, as the system's does.
      if (HMENU* bar = Bars().Find(hwnd)) {
        // The handle is copied and the entry erased before the menu is destroyed: erasing ends the
        // life of the entry that `bar` points to, and DestroyMenu walks the same table.
        const HMENU m = *bar;
        Bars().Erase(hwnd);
        if (m != nullptr) DestroyMenu(m);
      }
      if (HMENU* system = SystemMenus().Find(hwnd)) {
        const HMENU m = *system;
        SystemMenus().Erase(hwnd);
        DestroyMenu(m);
      }
      // Reported as unhandled, so that the rest of the default processing of the message still
      // takes place.
      return false;
    }
  }
  return false;
}

}  // namespace kelto::ui
