// The tree view ("SysTreeView32"): items under items, expansion, the
// selected item, their notifications, keys, mouse and drawing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/sys/text1252.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

// An item; its handle is its address, valid until it is deleted.
struct kelto::ui::HTREEITEM__ {
  std::string text;
  kelto::ui::LPARAM lparam = 0;
  kelto::ui::UINT state = 0;
  int image = -1;
  // Used only while the item has no children of its own; with some, Fill reports 1 and Paint draws
  // the button whatever this says.
  int children_flag = 0;  // TVIF_CHILDREN: 1 shows a button without children
  bool deleting = false;  // its TVN_DELETEITEM is under way
  // Null only for the tree's root. A top-level item points to the root, so walks up the parents
  // stop at &t->root, and the root must not move in memory while items exist.
  HTREEITEM__* parent = nullptr;
  // Owns the items below, in sibling order. Erasing an entry frees that item and everything under
  // it, so Forget has to take their handles out of the live set first.
  std::vector<std::unique_ptr<HTREEITEM__>> children;
};

namespace kelto::ui {
namespace {

struct Tree {
  HTREEITEM__ root;
  // The handles of the items that exist: a handle is looked up here before
  // it is followed, so that one kept by a caller after its item was deleted
  // (or an item deleted by a parent's handler during a notification) is
  // refused rather than read.
  std::unordered_set<HTREEITEM> live;
  // Null or an item in the live set; Forget clears it with the item. Select changes it together
  // with TVIS_SELECTED, so that the bit marks the caret.
  HTREEITEM caret = nullptr;
  HTREEITEM first = nullptr;  // the first item shown
  int indent = 19;
  // Height of a row in pixels, or 0 while it has not been measured for the current font.
  int row = 0;
  HFONT font = nullptr;
};

ControlRecords<Tree>& Trees() {
  thread_local ControlRecords<Tree> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }

// Sorted insertion compares without regard to case, in 1252.
int CompareNoCase(const std::string& a, const std::string& b) {
  // The first differing letter decides, and a text that is the start of the other comes first:
  // "ab" is less than "ABC". The casts to unsigned char keep letters above 127 from turning into
  // negative values.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = sys::Upper1252(static_cast<unsigned char>(a[i]));
    const int y = sys::Upper1252(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Measured once and kept until WM_SETFONT sets it back to 0. A font height of 13 gives max(16, 15)
// = 16, and 20 gives 22. The minimum also means that the division by it in the mouse code cannot
// be by zero.
int RowHeight(HWND hwnd, Tree& t) {
  if (t.row > 0) return t.row;
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  t.row = std::max(16, static_cast<int>(tm.tmHeight) + 2);
  return t.row;
}

// Looks up the pointer's value without following it, so a stale handle can be tested. The root
// counts as owned, so callers that must not touch the root exclude it themselves.
bool Owned(const Tree& t, HTREEITEM item) {
  if (item == nullptr) return false;
  return item == &t.root || t.live.count(item) != 0;
}

// Whether `item` still exists in the tree of `hwnd` after a notification.
bool Alive(HWND hwnd, HTREEITEM item) {
  // Looks the tree up afresh, because the notification may also have destroyed the control and its
  // record.
  Tree* t = Trees().Of(hwnd);
  return t != nullptr && item != nullptr && Owned(*t, item);
}

// The items shown, in order: children of expanded items only.
void Visible(HTREEITEM item, std::vector<HTREEITEM>* out, int depth, std::vector<int>* depths) {
  for (auto& c : item->children) {
    out->push_back(c.get());
    depths->push_back(depth);
    if (c->state & TVIS_EXPANDED) Visible(c.get(), out, depth + 1, depths);
  }
}

// Walks the tree anew on each call, so the result holds only until items are inserted, deleted,
// expanded or collapsed. The depths run parallel to the items, with 0 for the top level.
std::vector<HTREEITEM> Shown(Tree& t, std::vector<int>* depths = nullptr) {
  std::vector<HTREEITEM> out;
  std::vector<int> d;
  Visible(&t.root, &out, 0, &d);
  if (depths) *depths = d;
  return out;
}

// Gives -1 for null and for an item inside a collapsed parent; painting and mouse code turn that
// into row 0 when they look for the first row.
int IndexIn(const std::vector<HTREEITEM>& items, HTREEITEM item) {
  const auto it = std::find(items.begin(), items.end(), item);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void Fill(const HTREEITEM__& item, TVITEM* out) {
  out->hItem = const_cast<HTREEITEM>(&item);
  // cchTextMax counts the terminator: "Folder" into a buffer of 4 gives "Fol". Without a buffer or
  // room the text is skipped and the other fields are still filled.
  if ((out->mask & TVIF_TEXT) && out->pszText && out->cchTextMax > 0) {
    const size_t n = std::min(item.text.size(), static_cast<size_t>(out->cchTextMax - 1));
    std::memcpy(out->pszText, item.text.data(), n);
    out->pszText[n] = '\0';
  }
  if (out->mask & TVIF_PARAM) out->lParam = item.lparam;
  // A stateMask of 0 asks for all the bits, which is how Notify gets the whole state from its
  // zeroed record.
  if (out->mask & TVIF_STATE) out->state = item.state & (out->stateMask ? out->stateMask : ~0u);
  if (out->mask & TVIF_IMAGE) out->iImage = item.image;
  if (out->mask & TVIF_CHILDREN) out->cChildren = item.children.empty() ? item.children_flag : 1;
}

// Either item may be null, and its part then stays zeroed apart from the mask. The mask leaves out
// the text, so handlers must ask for it with TVM_GETITEM. For TVN_SELCHANGING and
// TVN_ITEMEXPANDING a nonzero answer refuses the change.
LRESULT Notify(HWND hwnd, UINT code, UINT action, HTREEITEM old_item, HTREEITEM new_item) {
  NMTREEVIEW nm{};
  nm.action = action;
  nm.itemOld.mask = nm.itemNew.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
  if (old_item) Fill(*old_item, &nm.itemOld);
  if (new_item) Fill(*new_item, &nm.itemNew);
  return NotifyParent(hwnd, code, &nm.hdr);
}

// Returns true when the item is the caret already, without notifying, and false when the parent
// refuses or the item or control is gone. A null item clears the selection. The tree is looked up
// again after TVN_SELCHANGING, as its handler may destroy the control.
bool Select(HWND hwnd, HTREEITEM item, UINT action) {
  Tree* t = Trees().Of(hwnd);
  if (t == nullptr || item == t->caret) return true;
  HTREEITEM old = t->caret;
  if (Notify(hwnd, TVN_SELCHANGING, action, old, item)) return false;
  if ((t = Trees().Of(hwnd)) == nullptr) return false;
  // The parent's handler may have deleted either item.
  if (item != nullptr && !Owned(*t, item)) return false;
  if (old != nullptr && !Owned(*t, old)) old = nullptr;
  if (old) old->state &= ~TVIS_SELECTED;
  t->caret = item;
  if (item) {
    item->state |= TVIS_SELECTED;
    // Its parents open so that it shows.
    for (HTREEITEM p = item->parent; p != nullptr && p != &t->root; p = p->parent) p->state |= TVIS_EXPANDED;
  }
  InvalidateRect(hwnd, nullptr, TRUE);
  Notify(hwnd, TVN_SELCHANGED, action, old, item);
  return true;
}

// Returns true only when the state changed: an item already open or closed as asked sends no
// notification and gives false, as does a refusal by the parent.
bool Expand(HWND hwnd, HTREEITEM item, UINT action) {
  Tree* t = Trees().Of(hwnd);
  if (t == nullptr || !Owned(*t, item) || item == &t->root) return false;
  const bool open = item->state & TVIS_EXPANDED;
  // The low two bits hold the action; higher bits are flags and are dropped here.
  const UINT what = action & 0x3;
  const bool want = what == TVE_TOGGLE ? !open : what == TVE_EXPAND;
  if (want == open) return false;
  if (Notify(hwnd, TVN_ITEMEXPANDING, want ? TVE_EXPAND : TVE_COLLAPSE, nullptr, item)) return false;
  if ((t = Trees().Of(hwnd)) == nullptr || !Owned(*t, item)) return false;
  if (want) {
    item->state |= TVIS_EXPANDED;
  } else {
    item->state &= ~TVIS_EXPANDED;
    // A caret inside what closes moves to the closing item.
    for (HTREEITEM p = t->caret ? t->caret->parent : nullptr; p != nullptr; p = p->parent) {
      if (p == item) {
        Select(hwnd, item, TVC_UNKNOWN);
        break;
      }
    }
    // The selection change above ran handlers that may have deleted the item or the control. The
    // item was collapsed by then, so the answer is true, but it can no longer be named in
    // TVN_ITEMEXPANDED.
    if (!Alive(hwnd, item)) return true;
  }
  InvalidateRect(hwnd, nullptr, TRUE);
  Notify(hwnd, TVN_ITEMEXPANDED, want ? TVE_EXPAND : TVE_COLLAPSE, nullptr, item);
  return true;
}

// Takes an item and everything under it out of the handles that exist.
void Forget(Tree& t, HTREEITEM item) {
  for (auto& c : item->children) Forget(t, c.get());
  t.live.erase(item);
  if (t.caret == item) t.caret = nullptr;
  if (t.first == item) t.first = nullptr;
}

// Deletes an item after its children, each told to the parent first. The
// parent's handler may delete items itself (this one, its parent, others)
// or destroy the control, so everything is looked up again after each
// notification.
void DeleteItem(HWND hwnd, HTREEITEM item) {
  // The flag stops a handler that deletes the same item again from starting a second deletion and
  // a second TVN_DELETEITEM.
  if (!Alive(hwnd, item) || item->deleting) return;
  item->deleting = true;
  for (;;) {
    if (!Alive(hwnd, item)) return;
    HTREEITEM child = nullptr;
    // The search starts over after each child, since a handler may have changed the list and made
    // an iterator invalid. Children go from last to first. One already marked is being deleted by
    // an outer call and is passed over; otherwise this loop would not end.
    for (auto it = item->children.rbegin(); it != item->children.rend(); ++it) {
      if (!(*it)->deleting) {
        child = it->get();
        break;
      }
    }
    if (child == nullptr) break;
    DeleteItem(hwnd, child);
  }
  Notify(hwnd, TVN_DELETEITEM, 0, item, nullptr);
  Tree* t = Trees().Of(hwnd);
  // If the handler deleted the parent, this item was freed with it; the lookup finds the handle
  // gone before item->parent is read.
  if (t == nullptr || !Owned(*t, item)) return;
  Forget(*t, item);
  auto& siblings = item->parent->children;
  const auto at = std::find_if(siblings.begin(), siblings.end(), [&](const auto& c) { return c.get() == item; });
  if (at != siblings.end()) siblings.erase(at);
}

// Counts everything below the item but not the item itself, so the root is left out: two top-level
// items, one with three children, give 2 + 3 = 5.
size_t CountItems(const HTREEITEM__& item) {
  size_t n = item.children.size();
  for (const auto& c : item.children) n += CountItems(*c);
  return n;
}

void Paint(HWND hwnd, Tree& t, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLOREDIT);
  FillRect(dc, &client, brush);
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  // Read after ControlColour, which lets the parent choose the colours, and before the loop sets
  // others for selected rows.
  const COLORREF text_colour = GetTextColor(dc);
  std::vector<int> depths;
  const std::vector<HTREEITEM> items = Shown(t, &depths);
  // Where no first item is set, or it lies inside a collapsed parent, IndexIn gives -1 and drawing
  // starts at row 0. The mouse code and TVM_GETITEMRECT work out the start in the same way, so
  // that rows agree with what is drawn.
  const int start = std::max(0, IndexIn(items, t.first));
  const DWORD style = StyleOf(hwnd);
  const int root_offset = (style & TVS_LINESATROOT) ? 1 : 0;
  const int h = RowHeight(hwnd, t);
  const bool focus = GetFocus() == hwnd || (style & TVS_SHOWSELALWAYS);
  for (size_t i = static_cast<size_t>(start); i < items.size(); ++i) {
    const int y = static_cast<int>(i - start) * h;
    if (y >= client.bottom) break;
    HTREEITEM item = items[i];
    const int x = (depths[i] + root_offset) * t.indent;
    const bool has_children = !item->children.empty() || item->children_flag > 0;
    // A top-level item without TVS_LINESATROOT has x = 0, which leaves no room for a button on its
    // left.
    if ((style & TVS_HASBUTTONS) && has_children && (depths[i] > 0 || root_offset)) {
      // A box 9 pixels wide, centred in the indent to the left of the label. With x and indent
      // both 19 it runs from 19 - 9 - 4 = 6 to 19 - 9 + 5 = 15, inside the band from 0 to 18 that
      // the mouse code takes as the button.
      RECT box{x - t.indent / 2 - 4, y + h / 2 - 4, x - t.indent / 2 + 5, y + h / 2 + 5};
      FrameRect(dc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
      HGDIOBJ pen = SelectObject(dc, GetStockObject(BLACK_PEN));
      MoveToEx(dc, box.left + 2, y + h / 2, nullptr);
      LineTo(dc, box.right - 2, y + h / 2);
      if (!(item->state & TVIS_EXPANDED)) {
        MoveToEx(dc, (box.left + box.right) / 2, box.top + 2, nullptr);
        LineTo(dc, (box.left + box.right) / 2, box.bottom - 2);
      }
      SelectObject(dc, pen);
    }
    SIZE size{};
    GetTextExtentPoint(dc, item->text.data(), static_cast<int>(item->text.size()), &size);
    // Two pixels of highlight on each side of the text: with x = 19 and a text 50 wide, the label
    // runs from 21 to 75 and the text from 23 to 73.
    RECT label{x + 2, y, x + 2 + size.cx + 4, y + h};
    const bool selected = (item->state & TVIS_SELECTED) && focus;
    if (selected) FillRect(dc, &label, GetSysColorBrush(COLOR_HIGHLIGHT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text_colour);
    TextOut(dc, x + 4, y + (h - size.cy) / 2, item->text.data(), static_cast<int>(item->text.size()));
    if (selected && GetFocus() == hwnd) DrawFocusRect(dc, &label);
  }
  SelectObject(dc, old);
}

HTREEITEM Next(Tree& t, HTREEITEM from, WPARAM how) {
  if (how == TVGN_ROOT) return t.root.children.empty() ? nullptr : t.root.children.front().get();
  if (how == TVGN_CARET) return t.caret;
  if (how == TVGN_FIRSTVISIBLE) {
    const auto items = Shown(t);
    return t.first ? t.first : (items.empty() ? nullptr : items.front());
  }
  // The codes above ignore the starting item; the rest follow it, so it is checked first. The root
  // is refused, which also makes sure that from->parent is not null below.
  if (!Owned(t, from) || from == &t.root) return nullptr;
  switch (how) {
    // The root is internal, so a top-level item is reported as having no parent.
    case TVGN_PARENT: return from->parent == &t.root ? nullptr : from->parent;
    case TVGN_CHILD: return from->children.empty() ? nullptr : from->children.front().get();
    case TVGN_NEXT:
    case TVGN_PREVIOUS: {
      auto& siblings = from->parent->children;
      for (size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() != from) continue;
        if (how == TVGN_NEXT) return i + 1 < siblings.size() ? siblings[i + 1].get() : nullptr;
        return i > 0 ? siblings[i - 1].get() : nullptr;
      }
      return nullptr;
    }
    case TVGN_NEXTVISIBLE:
    case TVGN_PREVIOUSVISIBLE: {
      const auto items = Shown(t);
      const int at = IndexIn(items, from);
      if (at < 0) return nullptr;
      const int to = at + (how == TVGN_NEXTVISIBLE ? 1 : -1);
      return to >= 0 && to < static_cast<int>(items.size()) ? items[to] : nullptr;
    }
  }
  return nullptr;
}

LRESULT TreeProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Trees().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Trees().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Tree* t = Trees().Of(hwnd);
  if (t == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_DESTROY:
      // Each item is told to the parent as it goes, as a deletion, so that
      // whatever the parent keeps for it is freed.
      SendMessage(hwnd, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
      t->font = reinterpret_cast<HFONT>(wparam);
      t->row = 0;
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(t->font);
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_ERASEBKGND:
      // Paint fills the whole client area itself, so erasing first would only add flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *t, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (GetFocus() != hwnd) SetFocus(hwnd);
      // The focus change runs handlers that may destroy the control, and t with it.
      if ((t = Trees().Of(hwnd)) == nullptr) return 0;
      std::vector<int> depths;
      const auto items = Shown(*t, &depths);
      const int start = std::max(0, IndexIn(items, t->first));
      const int at = start + GET_Y_LPARAM(lparam) / RowHeight(hwnd, *t);
      if (at < 0 || at >= static_cast<int>(items.size())) return 0;
      HTREEITEM item = items[at];
      const int x = (depths[at] + ((StyleOf(hwnd) & TVS_LINESATROOT) ? 1 : 0)) * t->indent;
      // The whole indent left of the label counts as the button, not just the drawn box. At depth
      // 1 with TVS_LINESATROOT and an indent of 19, x is 38, so 19 to 37 toggles the item;
      // anything else on the row selects it.
      if (GET_X_LPARAM(lparam) < x && GET_X_LPARAM(lparam) >= x - t->indent) {
        Expand(hwnd, item, TVE_TOGGLE);  // on its button
        return 0;
      }
      Select(hwnd, item, TVC_BYMOUSE);
      if (message == WM_LBUTTONDBLCLK && Alive(hwnd, item)) {
        Expand(hwnd, item, TVE_TOGGLE);
        NMHDR nm{};
        NotifyParent(hwnd, NM_DBLCLK, &nm);
      }
      return 0;
    }
    case WM_KEYDOWN: {
      HTREEITEM c = t->caret;
      const auto items = Shown(*t);
      if (items.empty()) return 0;
      // With no caret, the key pressed only puts it on the first item; the key's own action is not
      // carried out.
      if (c == nullptr) {
        Select(hwnd, items.front(), TVC_BYKEYBOARD);
        return 0;
      }
      switch (wparam) {
        case VK_UP: if (HTREEITEM p = Next(*t, c, TVGN_PREVIOUSVISIBLE)) Select(hwnd, p, TVC_BYKEYBOARD); break;
        case VK_DOWN: if (HTREEITEM n = Next(*t, c, TVGN_NEXTVISIBLE)) Select(hwnd, n, TVC_BYKEYBOARD); break;
        case VK_HOME: Select(hwnd, items.front(), TVC_BYKEYBOARD); break;
        case VK_END: Select(hwnd, items.back(), TVC_BYKEYBOARD); break;
        case VK_ADD: Expand(hwnd, c, TVE_EXPAND); break;
        case VK_SUBTRACT: Expand(hwnd, c, TVE_COLLAPSE); break;
        // The first press opens a closed item, and the next one moves to its first child. VK_LEFT
        // does the reverse: it closes an open item, and on a closed one moves to the parent.
        case VK_RIGHT:
          if (!(c->state & TVIS_EXPANDED) && !c->children.empty()) Expand(hwnd, c, TVE_EXPAND);
          else if (!c->children.empty()) Select(hwnd, c->children.front().get(), TVC_BYKEYBOARD);
          break;
        case VK_LEFT:
          if (c->state & TVIS_EXPANDED) Expand(hwnd, c, TVE_COLLAPSE);
          else if (c->parent != &t->root) Select(hwnd, c->parent, TVC_BYKEYBOARD);
          break;
        case VK_RETURN: {
          NMHDR nm{};
          NotifyParent(hwnd, NM_RETURN, &nm);
          break;
        }
        default:
          return DefWindowProc(hwnd, message, wparam, lparam);
      }
      return 0;
    }
    case TVM_INSERTITEM: {
      const auto* ins = reinterpret_cast<const TVINSERTSTRUCT*>(lparam);
      if (ins == nullptr) return 0;
      HTREEITEM parent = (ins->hParent == nullptr || ins->hParent == TVI_ROOT) ? &t->root : ins->hParent;
      // The parent is a handle from the caller, so it is looked up before anything is linked under
      // it.
      if (!Owned(*t, parent)) return 0;
      auto item = std::make_unique<HTREEITEM__>();
      item->parent = parent;
      const TVITEM& src = ins->item;
      if ((src.mask & TVIF_TEXT) && src.pszText && src.pszText != LPSTR_TEXTCALLBACK) item->text = src.pszText;
      if (src.mask & TVIF_PARAM) item->lparam = src.lParam;
      if (src.mask & TVIF_IMAGE) item->image = src.iImage;
      // TVIS_SELECTED is masked out here and in TVM_SETITEM, since setting it without moving the
      // caret would leave the two in disagreement.
      if (src.mask & TVIF_STATE) item->state = src.state & src.stateMask & ~TVIS_SELECTED;
      if (src.mask & TVIF_CHILDREN) item->children_flag = src.cChildren;
      auto& siblings = parent->children;
      size_t at = siblings.size();
      if (ins->hInsertAfter == TVI_FIRST) {
        at = 0;
      } else if (ins->hInsertAfter == TVI_SORT) {
        // Goes after equal texts: "BETA" into "Alpha", "beta", "Gamma" passes the first two and
        // lands at index 2. The scan stops at the first greater text, so the place is right only
        // if the siblings are in order already.
        at = 0;
        while (at < siblings.size() && CompareNoCase(siblings[at]->text, item->text) <= 0) ++at;
      } else if (ins->hInsertAfter != TVI_LAST && ins->hInsertAfter != nullptr) {
        // The handle is only compared, not followed, so one that is not among these siblings
        // leaves the item at the end.
        for (size_t i = 0; i < siblings.size(); ++i) {
          if (siblings[i].get() == ins->hInsertAfter) at = i + 1;
        }
      }
      // Taken before the move empties the pointer. The item itself stays where it is when the
      // vector grows or shifts, so the handle remains valid.
      HTREEITEM handle = item.get();
      t->live.insert(handle);
      siblings.insert(siblings.begin() + static_cast<ptrdiff_t>(at), std::move(item));
      InvalidateRect(hwnd, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(handle);
    }
    case TVM_DELETEITEM: {
      auto item = reinterpret_cast<HTREEITEM>(lparam);
      if (item == nullptr || item == TVI_ROOT) {
        // Both the tree and the last item are looked up on each pass, as handlers may delete other
        // items or destroy the control. Items already being deleted are skipped, or the loop would
        // not end.
        for (;;) {
          t = Trees().Of(hwnd);
          if (t == nullptr) return TRUE;
          HTREEITEM last = nullptr;
          for (auto it = t->root.children.rbegin(); it != t->root.children.rend(); ++it) {
            if (!(*it)->deleting) {
              last = it->get();
              break;
            }
          }
          if (last == nullptr) break;
          DeleteItem(hwnd, last);
        }
      } else if (Owned(*t, item) && item != &t->root) {
        DeleteItem(hwnd, item);
      } else {
        return FALSE;
      }
      if (IsWindow(hwnd)) InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case TVM_EXPAND:
      return Expand(hwnd, reinterpret_cast<HTREEITEM>(lparam), static_cast<UINT>(wparam)) ? TRUE : FALSE;
    case TVM_GETCOUNT:
      return static_cast<LRESULT>(CountItems(t->root));
    case TVM_GETINDENT:
      return t->indent;
    case TVM_SETINDENT:
      // At least 5 pixels per level, so a value of 0 or less cannot collapse the levels onto each
      // other.
      t->indent = std::max(5, static_cast<int>(wparam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case TVM_GETNEXTITEM:
      return reinterpret_cast<LRESULT>(Next(*t, reinterpret_cast<HTREEITEM>(lparam), wparam));
    case TVM_SELECTITEM:
      if (wparam == TVGN_CARET) {
        auto item = reinterpret_cast<HTREEITEM>(lparam);
        if (item != nullptr && !Owned(*t, item)) return FALSE;
        return Select(hwnd, item, TVC_UNKNOWN) ? TRUE : FALSE;
      }
      if (wparam == TVGN_FIRSTVISIBLE) {
        auto item = reinterpret_cast<HTREEITEM>(lparam);
        if (item != nullptr && (!Owned(*t, item) || item == &t->root)) return FALSE;
        // Null puts the top of the list back as the first row.
        t->first = item;
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
      }
      return FALSE;
    case TVM_GETITEM: {
      auto* item = reinterpret_cast<TVITEM*>(lparam);
      if (item == nullptr || !Owned(*t, item->hItem) || item->hItem == &t->root) return FALSE;
      Fill(*item->hItem, item);
      return TRUE;
    }
    case TVM_SETITEM: {
      const auto* item = reinterpret_cast<const TVITEM*>(lparam);
      if (item == nullptr || !Owned(*t, item->hItem) || item->hItem == &t->root) return FALSE;
      HTREEITEM h = item->hItem;
      if ((item->mask & TVIF_TEXT) && item->pszText && item->pszText != LPSTR_TEXTCALLBACK) h->text = item->pszText;
      if (item->mask & TVIF_PARAM) h->lparam = item->lParam;
      if (item->mask & TVIF_IMAGE) h->image = item->iImage;
      if (item->mask & TVIF_CHILDREN) h->children_flag = item->cChildren;
      if (item->mask & TVIF_STATE) {
        const UINT mask = item->stateMask & ~TVIS_SELECTED;
        // Only the bits in the mask change: state 0x20 with mask 0x30 and a new value of 0x10
        // gives 0x10. TVIS_EXPANDED set this way opens the item without the notifications Expand
        // sends.
        h->state = (h->state & ~mask) | (item->state & mask);
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case TVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      if (r == nullptr) return FALSE;
      // The caller passes the item's handle in the memory of the RECT that receives the answer, so
      // it must be read before the RECT is written.
      HTREEITEM item = *reinterpret_cast<HTREEITEM*>(lparam);
      std::vector<int> depths;
      const auto items = Shown(*t, &depths);
      const int at = IndexIn(items, item);
      if (at < 0) return FALSE;
      const int start = std::max(0, IndexIn(items, t->first));
      RECT client;
      GetClientRect(hwnd, &client);
      // Relative to the first row shown, so an item above that row gets a negative y: with the
      // start at 3 and rows of 16, item 1 is at -32.
      const int y = (at - start) * RowHeight(hwnd, *t);
      const int x = (depths[at] + ((StyleOf(hwnd) & TVS_LINESATROOT) ? 1 : 0)) * t->indent;
      *r = wparam ? RECT{x, y, client.right, y + RowHeight(hwnd, *t)} : RECT{0, y, client.right, y + RowHeight(hwnd, *t)};
      return TRUE;
    }
    case TVM_ENSUREVISIBLE: {
      auto item = reinterpret_cast<HTREEITEM>(lparam);
      if (!Owned(*t, item)) return FALSE;
      // The parents are opened by setting the bit directly, so the parent window gets no
      // TVN_ITEMEXPANDING and cannot refuse.
      for (HTREEITEM p = item->parent; p != nullptr && p != &t->root; p = p->parent) p->state |= TVIS_EXPANDED;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

void RegisterTreeViewClass() {
  WNDCLASS wc{};
  // Without CS_DBLCLKS a second quick click would arrive as a plain WM_LBUTTONDOWN, and NM_DBLCLK
  // would not be sent.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
  wc.lpfnWndProc = TreeProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = WC_TREEVIEW;
  RegisterClass(&wc);
}

}  // namespace kelto::ui
