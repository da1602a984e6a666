// The MDI client window and the default procedures of MDI frames and
// children.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/controls.h"
#include "platform/ui/mdi.h"
#include "platform/ui/src/controls_internal.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

struct Client {
  HWND hwnd = nullptr;
  HMENU window_menu = nullptr;
  UINT first = 0;
  std::vector<HWND> children;  // in id order: child i has id first + i
  HWND active = nullptr;
  bool maximized = false;  // the active child is maximised
  bool listed = false;     // the window list (and its separator) is in window_menu
  // The maximised child's system menu and boxes on the frame's bar: the bar
  // that carries them and the child they stand for.
  HMENU decorated = nullptr;
  HWND decorated_for = nullptr;
};

PerWindow<Client>& Clients() {
  static auto* table = new PerWindow<Client>();
  return *table;
}
// A maximised child's rectangle before it was maximised.
PerWindow<RECT>& Restores() {
  static auto* table = new PerWindow<RECT>();
  return *table;
}

Client* ClientRecord(HWND client) { return Clients().Find(client); }

// A child's title as the layer keeps it. Asking the child (WM_GETTEXT)
// would let its procedure destroy children or the client while a list of
// them is being walked.
std::string Title(HWND child) {
  const Window* w = Raw(child);
  return w != nullptr ? w->text : std::string();
}

bool Listed(const Client& c, HWND child) {
  return std::find(c.children.begin(), c.children.end(), child) != c.children.end();
}

// The window list: a separator and "&n title" for the first nine children,
// the active one checked, and "More Windows..." after them when there are
// more (the id after the ninth).
void RemoveList(Client& c, HMENU menu) {
  if (!c.listed || !IsMenu(menu)) {
    c.listed = false;
    return;
  }
  for (int i = GetMenuItemCount(menu) - 1; i >= 0; --i) {
    const UINT id = GetMenuItemID(menu, i);
    if (id != static_cast<UINT>(-1) && id >= c.first && id < c.first + kMdiWindowListSize + 1)
      RemoveMenu(menu, static_cast<UINT>(i), MF_BYPOSITION);
  }
  const int n = GetMenuItemCount(menu);
  if (n > 0 && (GetMenuState(menu, static_cast<UINT>(n - 1), MF_BYPOSITION) & MF_SEPARATOR))
    RemoveMenu(menu, static_cast<UINT>(n - 1), MF_BYPOSITION);
  c.listed = false;
}

void RefreshList(Client& c) {
  if (c.window_menu == nullptr || !IsMenu(c.window_menu)) return;
  RemoveList(c, c.window_menu);
  if (c.children.empty()) return;
  AppendMenu(c.window_menu, MF_SEPARATOR, 0, nullptr);
  const size_t n = std::min<size_t>(c.children.size(), kMdiWindowListSize);
  for (size_t i = 0; i < n; ++i) {
    char text[300];
    std::snprintf(text, sizeof text, "&%zu %s", i + 1, Title(c.children[i]).c_str());
    AppendMenu(c.window_menu, MF_STRING | (c.children[i] == c.active ? MF_CHECKED : 0),
               c.first + static_cast<UINT>(i), text);
  }
  if (c.children.size() > static_cast<size_t>(kMdiWindowListSize))
    AppendMenu(c.window_menu, MF_STRING, c.first + kMdiWindowListSize, kMdiMoreWindows);
  c.listed = true;
}

// A maximised child shows its system menu at the left end of the frame's
// bar (its box) and its minimise, restore and close boxes at the right end;
// choosing them makes WM_COMMAND with the SC_* code, which DefFrameProc
// hands to the child as WM_SYSCOMMAND.
bool IsDecoration(HMENU bar, int position) {
  MENUITEMINFO info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_TYPE | MIIM_ID | MIIM_SUBMENU;
  if (!GetMenuItemInfo(bar, static_cast<UINT>(position), TRUE, &info)) return false;
  const auto picture = reinterpret_cast<HBITMAP>(info.dwTypeData);
  if (!(info.fType & MFT_BITMAP)) return false;
  if (picture == HBMMENU_SYSTEM) return info.hSubMenu != nullptr;
  return (picture == HBMMENU_MBAR_MINIMIZE && info.wID == SC_MINIMIZE) ||
         (picture == HBMMENU_MBAR_MINIMIZE_D && info.wID == SC_MINIMIZE) ||
         (picture == HBMMENU_MBAR_RESTORE && info.wID == SC_RESTORE) ||
         (picture == HBMMENU_MBAR_CLOSE && info.wID == SC_CLOSE);
}

void RemoveDecorations(Client& c) {
  const HMENU bar = c.decorated;
  c.decorated = nullptr;
  c.decorated_for = nullptr;
  if (bar == nullptr || !IsMenu(bar)) return;
  // RemoveMenu: the system menu stays the child's.
  for (int i = GetMenuItemCount(bar) - 1; i >= 0; --i) {
    if (IsDecoration(bar, i)) RemoveMenu(bar, static_cast<UINT>(i), MF_BYPOSITION);
  }
  const HWND frame = GetParent(c.hwnd);
  if (frame != nullptr && GetMenu(frame) == bar) DrawMenuBar(frame);
}

// Puts the decorations where the client's state wants them: on the frame's
// bar while the active child is maximised, nowhere otherwise.
void SyncDecorations(Client& c) {
  const HWND frame = GetParent(c.hwnd);
  const HMENU bar = frame != nullptr ? GetMenu(frame) : nullptr;
  const HWND child = c.maximized && c.active != nullptr && IsWindow(c.active) ? c.active : nullptr;
  const HMENU system = child != nullptr ? GetSystemMenu(child, FALSE) : nullptr;
  const bool want = bar != nullptr && system != nullptr;
  if (want && c.decorated == bar && c.decorated_for == child && IsMenu(bar) &&
      GetMenuItemCount(bar) > 0 && GetSubMenu(bar, 0) == system)
    return;
  RemoveDecorations(c);
  if (!want) return;
  const LONG style = GetWindowLong(child, GWL_STYLE);
  InsertMenu(bar, 0, MF_BYPOSITION | MF_POPUP | MF_BITMAP, reinterpret_cast<UINT_PTR>(system),
             reinterpret_cast<const char*>(HBMMENU_SYSTEM));
  const UINT right = MF_BITMAP | MF_RIGHTJUSTIFY;
  AppendMenu(bar, right | ((style & WS_MINIMIZEBOX) ? 0 : MF_GRAYED), SC_MINIMIZE,
             reinterpret_cast<const char*>((style & WS_MINIMIZEBOX) ? HBMMENU_MBAR_MINIMIZE
                                                                    : HBMMENU_MBAR_MINIMIZE_D));
  AppendMenu(bar, right, SC_RESTORE, reinterpret_cast<const char*>(HBMMENU_MBAR_RESTORE));
  AppendMenu(bar, right, SC_CLOSE, reinterpret_cast<const char*>(HBMMENU_MBAR_CLOSE));
  c.decorated = bar;
  c.decorated_for = child;
  DrawMenuBar(frame);
}

// The child's non-client insets: how far its frame reaches outside its
// client area.
RECT Insets(HWND child) {
  RECT wr, cr;
  GetWindowRect(child, &wr);
  GetClientRect(child, &cr);
  POINT o{0, 0};
  ClientToScreen(child, &o);
  return RECT{o.x - wr.left, o.y - wr.top, wr.right - (o.x + cr.right),
              wr.bottom - (o.y + cr.bottom)};
}

RECT ParentRect(HWND child) {
  RECT wr;
  GetWindowRect(child, &wr);
  POINT tl{wr.left, wr.top};
  ScreenToClient(GetParent(child), &tl);
  return RECT{tl.x, tl.y, tl.x + Width(wr), tl.y + Height(wr)};
}

// Maximize and Restore move the child, whose handlers may destroy the
// client: they answer the client's record found again, or null.
Client* Maximize(Client& start, HWND child) {
  const HWND client = start.hwnd;
  const LONG style = GetWindowLong(child, GWL_STYLE);
  // A minimised child keeps the rectangle it had before it was minimised.
  if (!(style & (WS_MAXIMIZE | WS_MINIMIZE))) Restores().At(child) = ParentRect(child);
  RECT cr;
  GetClientRect(client, &cr);
  const RECT in = Insets(child);
  SetWindowLong(child, GWL_STYLE,
                (style & ~static_cast<LONG>(WS_MINIMIZE)) | static_cast<LONG>(WS_MAXIMIZE));
  SetWindowPos(child, HWND_TOP, -in.left, -in.top, Width(cr) + in.left + in.right,
               Height(cr) + in.top + in.bottom, SWP_NOACTIVATE | SWP_FRAMECHANGED);
  Client* c = ClientRecord(client);
  if (c == nullptr) return nullptr;
  if (child == c->active) c->maximized = true;
  SyncDecorations(*c);
  return ClientRecord(client);
}

Client* Restore(Client& start, HWND child) {
  const HWND client = start.hwnd;
  const LONG style = GetWindowLong(child, GWL_STYLE);
  if (!(style & (WS_MAXIMIZE | WS_MINIMIZE))) return &start;
  SetWindowLong(child, GWL_STYLE, style & ~static_cast<LONG>(WS_MAXIMIZE | WS_MINIMIZE));
  if (const RECT* saved = Restores().Find(child)) {
    const RECT r = *saved;
    Restores().Erase(child);
    SetWindowPos(child, nullptr, r.left, r.top, Width(r), Height(r),
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }
  Client* c = ClientRecord(client);
  if (c == nullptr) return nullptr;
  if (child == c->active) c->maximized = false;
  SyncDecorations(*c);
  return ClientRecord(client);
}

// A minimised child is a captioned bar without a client area; the bars
// sit in rows along the client's bottom, from the left, the rows going up.
constexpr int kMinimizedWidth = 160;

bool Minimized(HWND child) { return GetWindowLong(child, GWL_STYLE) & WS_MINIMIZE; }

SIZE MinimizedSize(HWND child) {
  const RECT in = Insets(child);
  return SIZE{kMinimizedWidth, std::max<LONG>(in.top + in.bottom, 1)};
}

RECT IconSlot(HWND client, size_t slot, SIZE size) {
  RECT cr;
  GetClientRect(client, &cr);
  const size_t per_row = static_cast<size_t>(std::max<LONG>(Width(cr) / size.cx, 1));
  const int x = static_cast<int>(slot % per_row) * size.cx;
  const int bottom = cr.bottom - static_cast<int>(slot / per_row) * size.cy;
  return RECT{x, bottom - size.cy, x + size.cx, bottom};
}

// The first slot that no other minimised child covers.
RECT FreeIconSlot(const Client& c, HWND child, SIZE size) {
  std::vector<RECT> taken;
  for (HWND h : c.children) {
    if (h != child && Minimized(h)) taken.push_back(ParentRect(h));
  }
  for (size_t slot = 0;; ++slot) {
    const RECT r = IconSlot(c.hwnd, slot, size);
    const bool free = std::none_of(taken.begin(), taken.end(), [&](const RECT& t) {
      RECT both;
      return IntersectRect(&both, &t, &r) != FALSE;
    });
    if (free) return r;
  }
}

// Puts every minimised child in its slot, in list order (WM_MDIICONARRANGE);
// answers the height their rows take at the client's bottom.
int ArrangeIcons(Client& c) {
  const HWND client = c.hwnd;
  std::vector<HWND> icons;
  for (HWND h : c.children) {
    if (Minimized(h)) icons.push_back(h);
  }
  int top = -1;
  for (size_t i = 0; i < icons.size(); ++i) {
    // The moves are told to the children, which may destroy the client.
    if (!IsWindow(client)) return 0;
    const SIZE size = MinimizedSize(icons[i]);
    const RECT r = IconSlot(client, i, size);
    SetWindowPos(icons[i], nullptr, r.left, r.top, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    top = top < 0 ? r.top : std::min(top, static_cast<int>(r.top));
  }
  if (top < 0 || !IsWindow(client)) return 0;
  RECT cr;
  GetClientRect(client, &cr);
  return cr.bottom - top;
}

// Minimises a child to a bar in the first free slot, restoring it first
// when it is maximised; answers the client's record found again, or null.
Client* Minimize(Client& start, HWND child) {
  const HWND client = start.hwnd;
  Client* c = &start;
  if (Minimized(child)) return c;
  if ((GetWindowLong(child, GWL_STYLE) & WS_MAXIMIZE) && (c = Restore(*c, child)) == nullptr)
    return nullptr;
  if (!IsWindow(child) || !Listed(*c, child)) return c;
  Restores().At(child) = ParentRect(child);
  const SIZE size = MinimizedSize(child);
  const RECT slot = FreeIconSlot(*c, child, size);
  SetWindowLong(child, GWL_STYLE,
                GetWindowLong(child, GWL_STYLE) | static_cast<LONG>(WS_MINIMIZE));
  SetWindowPos(child, nullptr, slot.left, slot.top, size.cx, size.cy,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return ClientRecord(client);
}

// Activates `child` (null: none). The children are told by messages whose
// handlers may destroy a child or the client itself, or activate another
// child: after each one the client's record is found again, and the work
// stops when the child to activate is gone or another one became active.
void Activate(Client& start, HWND child) {
  const HWND client = start.hwnd;
  Client* c = &start;
  if (child == c->active) return;
  const HWND old = c->active;
  const bool was_maximized = c->maximized;
  if (old != nullptr && IsWindow(old)) {
    SendMessage(old, WM_NCACTIVATE, FALSE, 0);
    if ((c = ClientRecord(client)) == nullptr || c->active != old) return;
    SendMessage(old, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(old), reinterpret_cast<LPARAM>(child));
    if ((c = ClientRecord(client)) == nullptr || c->active != old) return;
    if (child != nullptr && !Listed(*c, child)) {
      // The child went while the old one was told: the old one stays.
      if (IsWindow(old)) SendMessage(old, WM_NCACTIVATE, TRUE, 0);
      if ((c = ClientRecord(client)) == nullptr) return;
      RefreshList(*c);
      SyncDecorations(*c);
      return;
    }
    if (was_maximized && child != nullptr) {
      if ((c = Restore(*c, old)) == nullptr || c->active != old) return;
    }
  }
  if (child != nullptr && !Listed(*c, child)) return;
  c->active = child;
  auto still = [&] {
    c = ClientRecord(client);
    return c != nullptr && c->active == child && (child == nullptr || IsWindow(child));
  };
  if (child != nullptr) {
    // A maximised child hands the maximised state to the next one.
    if (was_maximized) {
      Maximize(*c, child);
      if (!still()) return;
    }
    SetWindowPos(child, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (!still()) return;
    SendMessage(child, WM_NCACTIVATE, TRUE, 0);
    if (!still()) return;
    SendMessage(child, WM_MDIACTIVATE, reinterpret_cast<WPARAM>(old), reinterpret_cast<LPARAM>(child));
    if (!still()) return;
    HWND focus = GetFocus();
    if (focus == nullptr || (focus != child && !IsChild(child, focus) &&
                             (focus == client || IsChild(client, focus) ||
                              focus == GetParent(client)))) {
      SetFocus(child);
      if (!still()) return;
    }
  } else {
    c->maximized = false;
  }
  RefreshList(*c);
  SyncDecorations(*c);
}

// A child chosen from the window list is activated and, when minimised,
// restored: the user asked to see it.
void ActivateAndShow(Client& start, HWND child) {
  const HWND client = start.hwnd;
  Activate(start, child);
  Client* c = ClientRecord(client);
  if (c != nullptr && Listed(*c, child) && Minimized(child)) Restore(*c, child);
}

// Removes a child from the list (destroyed, or being destroyed); the ids of
// the ones after it move down so that they stay contiguous.
void Forget(Client& c, HWND child) {
  auto it = std::find(c.children.begin(), c.children.end(), child);
  if (it == c.children.end()) return;
  const size_t index = static_cast<size_t>(it - c.children.begin());
  c.children.erase(it);
  for (size_t i = index; i < c.children.size(); ++i)
    SetWindowLongPtr(c.children[i], GWLP_ID, static_cast<LONG_PTR>(c.first + i));
  Restores().Erase(child);
  if (c.active == child) {
    const bool was_maximized = c.maximized;
    c.active = nullptr;
    c.maximized = false;
    if (!c.children.empty()) {
      const HWND next = c.children[std::min(index, c.children.size() - 1)];
      c.maximized = was_maximized;
      Activate(c, next);  // maximises it when the one that went was
      return;
    }
  }
  RefreshList(c);
  SyncDecorations(c);
}

HWND CreateChild(Client& c, const MDICREATESTRUCT* mcs) {
  if (mcs == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD style = mcs->style;
  if (!(GetWindowLong(c.hwnd, GWL_STYLE) & MDIS_ALLCHILDSTYLES))
    style |= WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  style |= WS_CHILD | WS_CLIPSIBLINGS;
  const bool maximize = (style & WS_MAXIMIZE) || c.maximized;
  const bool minimize = (style & WS_MINIMIZE) && !maximize;
  style &= ~(WS_VISIBLE | WS_MAXIMIZE | WS_MINIMIZE);
  RECT cr;
  GetClientRect(c.hwnd, &cr);
  const int step = GetSystemMetrics(SM_CYCAPTION);
  const int slot = static_cast<int>(c.children.size() % 8);
  int x = mcs->x, y = mcs->y, cx = mcs->cx, cy = mcs->cy;
  if (x == CW_USEDEFAULT) {
    x = slot * step;
    y = slot * step;
  }
  if (cx == CW_USEDEFAULT) {
    cx = std::max(Width(cr) * 3 / 4, 100);
    cy = std::max(Height(cr) * 3 / 4, 60);
  }
  const UINT id = c.first + static_cast<UINT>(c.children.size());
  MDICREATESTRUCT copy = *mcs;
  const HWND client = c.hwnd;
  HWND child = CreateWindowEx(WS_EX_MDICHILD, mcs->szClass, mcs->szTitle, style, x, y, cx, cy,
                              client, reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)),
                              mcs->hOwner, &copy);
  Client* again = ClientRecord(client);
  if (child == nullptr || again == nullptr) return nullptr;
  again->children.push_back(child);
  // Children made or destroyed from its WM_CREATE moved its place.
  SetWindowLongPtr(child, GWLP_ID,
                   static_cast<LONG_PTR>(again->first + again->children.size() - 1));
  if (maximize) {
    again->maximized = false;
    if (again->active != nullptr && (again = Restore(*again, again->active)) == nullptr)
      return IsWindow(child) ? child : nullptr;
  }
  ShowWindow(child, SW_SHOW);
  again = ClientRecord(client);
  if (again == nullptr || !Listed(*again, child)) return IsWindow(child) ? child : nullptr;
  Activate(*again, child);
  again = ClientRecord(client);
  if (maximize && again != nullptr && again->active == child) Maximize(*again, child);
  if (minimize && again != nullptr && Listed(*again, child)) Minimize(*again, child);
  return IsWindow(child) ? child : nullptr;
}

// The children that tiling and cascading move: visible ones that are not
// minimised, without the disabled ones when asked.
std::vector<HWND> Arranged(Client& c, bool skip_disabled) {
  std::vector<HWND> out;
  // Bottom of the z-order first.
  std::vector<HWND> z;
  for (HWND h = GetWindow(c.hwnd, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT))
    z.push_back(h);
  for (auto it = z.rbegin(); it != z.rend(); ++it) {
    if (!Listed(c, *it) || !IsWindowVisible(*it) || Minimized(*it)) continue;
    if (skip_disabled && !IsWindowEnabled(*it)) continue;
    out.push_back(*it);
  }
  return out;
}

// What tiling and cascading arrange: the children in order, and the
// client's area above the minimised children's rows, which stay free (a
// maximised child is restored first). False when the client went meanwhile
// or has nothing to arrange.
bool ArrangeArea(Client& start, WPARAM how, std::vector<HWND>* list, RECT* area) {
  Client* record = &start;
  if (record->maximized && record->active != nullptr) record = Restore(*record, record->active);
  if (record == nullptr) return false;
  const HWND client = record->hwnd;
  const int icons = ArrangeIcons(*record);
  if ((record = ClientRecord(client)) == nullptr) return false;
  *list = Arranged(*record, how & MDITILE_SKIPDISABLED);
  if (list->empty()) return false;
  GetClientRect(client, area);
  area->bottom = std::max(area->top + 1, area->bottom - icons);
  return true;
}

void Tile(Client& start, WPARAM how) {
  std::vector<HWND> list;
  RECT cr;
  if (!ArrangeArea(start, how, &list, &cr)) return;
  const int n = static_cast<int>(list.size());
  const bool horizontal = how & MDITILE_HORIZONTAL;
  // Lines across the tiling direction; the last lines take one window more
  // when the windows do not divide evenly.
  const int lines = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int base = n / lines, extra = n % lines;
  const int along = horizontal ? Height(cr) : Width(cr);
  const int across = horizontal ? Width(cr) : Height(cr);
  int k = 0;
  for (int line = 0; line < lines; ++line) {
    const int count = base + (line >= lines - extra ? 1 : 0);
    if (count == 0) continue;
    const int a0 = along * line / lines, a1 = along * (line + 1) / lines;
    for (int j = 0; j < count && k < n; ++j, ++k) {
      const int b0 = across * j / count, b1 = across * (j + 1) / count;
      if (horizontal) {
        SetWindowPos(list[static_cast<size_t>(k)], nullptr, b0, a0, b1 - b0, a1 - a0,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      } else {
        SetWindowPos(list[static_cast<size_t>(k)], nullptr, a0, b0, a1 - a0, b1 - b0,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
    }
  }
}

void Cascade(Client& start, WPARAM how) {
  std::vector<HWND> list;
  RECT cr;
  if (!ArrangeArea(start, how, &list, &cr)) return;
  const int n = static_cast<int>(list.size());
  const int step = GetSystemMetrics(SM_CYCAPTION);
  const int cx = std::max(Width(cr) - step * (n - 1), Width(cr) / 2);
  const int cy = std::max(Height(cr) - step * (n - 1), Height(cr) / 2);
  for (int i = 0; i < n; ++i) {
    SetWindowPos(list[static_cast<size_t>(i)], HWND_TOP, i * step, i * step, cx, cy,
                 SWP_NOACTIVATE);
  }
}

// "More Windows...": a dialog that lists every child by its title, the
// active one selected; OK or a double click activates the chosen one.
constexpr int kMoreWindowsList = 100;

struct MoreWindows {
  std::vector<HWND> children;
  HWND active = nullptr;
  HWND chosen = nullptr;
};

INT_PTR MoreWindowsProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<MoreWindows*>(GetWindowLongPtr(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      state = reinterpret_cast<MoreWindows*>(lparam);
      SetWindowLongPtr(dialog, DWLP_USER, lparam);
      for (size_t i = 0; i < state->children.size(); ++i) {
        const std::string title = Title(state->children[i]);
        const LRESULT at = SendDlgItemMessage(dialog, kMoreWindowsList, LB_ADDSTRING, 0,
                                              reinterpret_cast<LPARAM>(title.c_str()));
        SendDlgItemMessage(dialog, kMoreWindowsList, LB_SETITEMDATA, static_cast<WPARAM>(at),
                           reinterpret_cast<LPARAM>(state->children[i]));
        if (state->children[i] == state->active)
          SendDlgItemMessage(dialog, kMoreWindowsList, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
      }
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      if (id == IDOK || (id == kMoreWindowsList && HIWORD(wparam) == LBN_DBLCLK)) {
        const LRESULT sel = SendDlgItemMessage(dialog, kMoreWindowsList, LB_GETCURSEL, 0, 0);
        if (sel >= 0 && state != nullptr)
          state->chosen = reinterpret_cast<HWND>(SendDlgItemMessage(
              dialog, kMoreWindowsList, LB_GETITEMDATA, static_cast<WPARAM>(sel), 0));
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      break;
    }
  }
  return FALSE;
}

void ChooseFromAllWindows(HWND frame, HWND client) {
  MoreWindows state;
  if (Client* c = ClientRecord(client)) {
    state.children = c->children;
    state.active = c->active;
  }
  if (state.children.empty()) return;
  DialogTemplateInfo t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Sans Serif";
  t.title = "Select Window";
  t.rect = RECT{0, 0, 180, 124};
  const BuiltinDialogItem items[] = {
      {"LISTBOX", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, {7, 7, 173, 96},
       kMoreWindowsList, ""},
      {"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, {69, 103, 119, 117}, IDOK, "OK"},
      {"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, {123, 103, 173, 117}, IDCANCEL, "Cancel"},
  };
  AddBuiltinDialogItems(t, items);
  HWND dialog = DialogFromInfo(t, nullptr, frame, MoreWindowsProc,
                               reinterpret_cast<LPARAM>(&state), true);
  if (dialog == nullptr || RunModalDialog(dialog) != IDOK || state.chosen == nullptr) return;
  // The children may have changed while the dialog ran.
  Client* c = ClientRecord(client);
  if (c != nullptr && Listed(*c, state.chosen)) ActivateAndShow(*c, state.chosen);
}

LRESULT ClientProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Client* c = ClientRecord(hwnd);
  switch (message) {
    case WM_CREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lparam);
      const auto* ccs = cs != nullptr ? static_cast<const CLIENTCREATESTRUCT*>(cs->lpCreateParams)
                                      : nullptr;
      Client rec;
      rec.hwnd = hwnd;
      if (ccs != nullptr) {
        rec.window_menu = ccs->hWindowMenu;
        rec.first = ccs->idFirstChild;
      }
      Clients().At(hwnd) = rec;
      return 0;
    }
    case WM_NCDESTROY:
      if (c != nullptr) RemoveDecorations(*c);
      Clients().Erase(hwnd);
      break;
  }
  if (c == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  const auto child = reinterpret_cast<HWND>(wparam);
  switch (message) {
    case WM_MDICREATE:
      return reinterpret_cast<LRESULT>(
          CreateChild(*c, reinterpret_cast<const MDICREATESTRUCT*>(lparam)));
    case WM_MDIDESTROY:
      if (Listed(*c, child)) {
        Forget(*c, child);
        DestroyWindow(child);
      }
      return 0;
    case WM_MDIACTIVATE:
      if (Listed(*c, child)) Activate(*c, child);
      return 0;
    case WM_PARENTNOTIFY:
      // A child destroyed directly leaves the list here, before it is told:
      // its procedure may answer WM_DESTROY without DefMDIChildProc.
      if (LOWORD(wparam) == WM_DESTROY) {
        const auto gone = reinterpret_cast<HWND>(lparam);
        if (Listed(*c, gone)) Forget(*c, gone);
      }
      return 0;
    case WM_MDINEXT: {
      if (c->children.size() < 2) return 0;
      HWND from = child != nullptr ? child : c->active;
      auto it = std::find(c->children.begin(), c->children.end(), from);
      if (it == c->children.end()) return 0;
      const size_t n = c->children.size();
      const size_t i = static_cast<size_t>(it - c->children.begin());
      Activate(*c, c->children[lparam != 0 ? (i + n - 1) % n : (i + 1) % n]);
      return 0;
    }
    case WM_MDIMAXIMIZE:
      if (Listed(*c, child)) {
        if (child != c->active) Activate(*c, child);
        c = ClientRecord(hwnd);
        if (c != nullptr && c->active == child) Maximize(*c, child);
      }
      return 0;
    case WM_MDIRESTORE:
      if (Listed(*c, child)) Restore(*c, child);
      return 0;
    case WM_MDITILE:
      Tile(*c, wparam);
      return TRUE;
    case WM_MDICASCADE:
      Cascade(*c, wparam);
      return TRUE;
    case WM_MDIICONARRANGE:
      ArrangeIcons(*c);
      return 0;
    case WM_MDIGETACTIVE:
      if (lparam != 0) *reinterpret_cast<BOOL*>(lparam) = c->maximized ? TRUE : FALSE;
      return reinterpret_cast<LRESULT>(c->active);
    case WM_MDISETMENU: {
      HWND frame = GetParent(hwnd);
      const HMENU old = GetMenu(frame);
      const auto bar = reinterpret_cast<HMENU>(wparam);
      const auto window_menu = reinterpret_cast<HMENU>(lparam);
      if (window_menu != nullptr || bar != nullptr) RemoveList(*c, c->window_menu);
      if (window_menu != nullptr) c->window_menu = window_menu;
      if (bar != nullptr && bar != old) SetMenu(frame, bar);
      RefreshList(*c);
      SyncDecorations(*c);  // off the old bar, onto the new one
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_MDIREFRESHMENU:
      RefreshList(*c);
      SyncDecorations(*c);
      return reinterpret_cast<LRESULT>(GetMenu(GetParent(hwnd)));
    case WM_SIZE:
      if (c->maximized && c->active != nullptr) {
        const RECT in = Insets(c->active);
        SetWindowPos(c->active, nullptr, -in.left, -in.top, LOWORD(lparam) + in.left + in.right,
                     HIWORD(lparam) + in.top + in.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
      }
      break;
    case WM_SETFOCUS:
      if (c->active != nullptr && IsWindow(c->active)) SetFocus(c->active);
      return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

void RegisterMdiClientClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS wc{};
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = ClientProc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_APPWORKSPACE + 1));
    wc.lpszClassName = kMdiClientClass;
    RegisterClass(&wc);
  });
}

HWND CreateMDIWindow(const char* class_name, const char* title, DWORD style, int x, int y,
                     int width, int height, HWND client, HINSTANCE instance, LPARAM param) {
  MDICREATESTRUCT mcs{class_name, title, instance, x, y, width, height, style, param};
  return reinterpret_cast<HWND>(SendMessage(client, WM_MDICREATE, 0, reinterpret_cast<LPARAM>(&mcs)));
}

LRESULT DefFrameProc(HWND frame, HWND client, UINT message, WPARAM wparam, LPARAM lparam) {
  Client* c = client != nullptr ? ClientRecord(client) : nullptr;
  if (c != nullptr) {
    switch (message) {
      case WM_COMMAND: {
        const UINT id = LOWORD(wparam);
        if (id == c->first + kMdiWindowListSize && c->children.size() > static_cast<size_t>(kMdiWindowListSize)) {
          ChooseFromAllWindows(frame, client);
          return 0;
        }
        if (id >= c->first && id < c->first + std::min<size_t>(c->children.size(),
                                                               kMdiWindowListSize)) {
          const HWND child = c->children[id - c->first];
          ActivateAndShow(*c, child);
          return 0;
        }
        if (id >= SC_SIZE && c->active != nullptr && c->maximized)
          return SendMessage(c->active, WM_SYSCOMMAND, wparam, lparam);
        break;
      }
      case WM_SIZE:
        MoveWindow(client, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        return 0;
      case WM_SETFOCUS:
        SetFocus(client);
        return 0;
      case WM_NCACTIVATE:
        if (c->active != nullptr) SendMessage(c->active, WM_NCACTIVATE, wparam, 0);
        break;
      case WM_INITMENUPOPUP:
        // The maximised child's system menu, opened from the frame's bar.
        if (c->maximized && c->active != nullptr &&
            reinterpret_cast<HMENU>(wparam) == GetSystemMenu(c->active, FALSE)) {
          if (Window* w = Raw(c->active)) UpdateSystemMenu(w, reinterpret_cast<HMENU>(wparam));
        }
        break;
    }
  }
  return DefWindowProc(frame, message, wparam, lparam);
}

LRESULT DefMDIChildProc(HWND child, UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND client = GetParent(child);
  Client* c = client != nullptr ? ClientRecord(client) : nullptr;
  if (c != nullptr && Listed(*c, child)) {
    switch (message) {
      case WM_CLOSE:
        SendMessage(client, WM_MDIDESTROY, reinterpret_cast<WPARAM>(child), 0);
        return 0;
      case WM_SYSCOMMAND:
        switch (wparam & 0xFFF0) {
          case SC_MAXIMIZE:
            SendMessage(client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(child), 0);
            return 0;
          case SC_RESTORE:
            SendMessage(client, WM_MDIRESTORE, reinterpret_cast<WPARAM>(child), 0);
            return 0;
          case SC_CLOSE:
            SendMessage(child, WM_CLOSE, 0, 0);
            return 0;
          case SC_NEXTWINDOW:
          case SC_PREVWINDOW:
            SendMessage(client, WM_MDINEXT, reinterpret_cast<WPARAM>(child),
                        (wparam & 0xFFF0) == SC_PREVWINDOW);
            return 0;
          case SC_MINIMIZE:
            Minimize(*c, child);
            return 0;
        }
        break;
      case WM_MOUSEACTIVATE:
      case WM_CHILDACTIVATE:
      case WM_SETFOCUS:
        if (c->active != child) Activate(*c, child);
        if (message == WM_MOUSEACTIVATE) return 1;  // MA_ACTIVATE
        return 0;
      case WM_SETTEXT: {
        const LRESULT r = DefWindowProc(child, message, wparam, lparam);
        if (Client* again = ClientRecord(client)) RefreshList(*again);
        return r;
      }
      case WM_WINDOWPOSCHANGED: {
        // WM_SIZE tells whether the child is maximised.
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam);
        if (pos != nullptr && !(pos->flags & SWP_NOSIZE)) {
          RECT cr;
          GetClientRect(child, &cr);
          const LONG style = GetWindowLong(child, GWL_STYLE);
          WINDOWPOS moved = *pos;
          moved.flags |= SWP_NOSIZE;
          DefWindowProc(child, message, wparam, reinterpret_cast<LPARAM>(&moved));
          SendMessage(child, WM_SIZE,
                      (style & WS_MINIMIZE)   ? SIZE_MINIMIZED
                      : (style & WS_MAXIMIZE) ? SIZE_MAXIMIZED
                                              : SIZE_RESTORED,
                      MAKELPARAM(cr.right, cr.bottom));
          return 0;
        }
        break;
      }
      case WM_DESTROY:
        Forget(*c, child);
        break;
    }
  }
  return DefWindowProc(child, message, wparam, lparam);
}

BOOL TranslateMDISysAccel(HWND client, MSG* msg) {
  if (msg == nullptr || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  Client* c = ClientRecord(client);
  if (c == nullptr || c->active == nullptr) return FALSE;
  if (GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_MENU) < 0) return FALSE;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  switch (msg->wParam) {
    case VK_F1 + 3:  // F4
      SendMessage(c->active, WM_SYSCOMMAND, SC_CLOSE, 0);
      return TRUE;
    case VK_F1 + 5:  // F6
    case VK_TAB:
      SendMessage(c->active, WM_SYSCOMMAND, shift ? SC_PREVWINDOW : SC_NEXTWINDOW, 0);
      return TRUE;
  }
  return FALSE;
}

}  // namespace kelto::ui
