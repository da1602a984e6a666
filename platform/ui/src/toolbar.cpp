// The toolbar ("ToolbarWindow32"): buttons over image strips, their states,
// clicks, check buttons and groups, its place along the parent's top, and
// the tooltips of its buttons.
#include <algorithm>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// Also added below the buttons: Place makes the toolbar button_h plus twice this margin.
constexpr int kTopMargin = 2;  // pixels above the buttons

// One bitmap holding images side by side, each image_w wide. Strips cover consecutive ranges of
// image numbers, so a button's iBitmap selects both the strip and the place inside it.
struct Strip {
  // Borrowed from the caller: the toolbar draws from it and nothing here deletes it, so it must
  // outlive its use by the buttons.
  HBITMAP bitmap = nullptr;
  int first = 0;  // the index of its first image
  int count = 0;
};

// The state of one toolbar window, made in WM_NCCREATE and dropped in WM_NCDESTROY. Button
// positions are not stored; ButtonRect works them out from the list each time.
struct Toolbar {
  std::vector<TBBUTTON> buttons;
  std::vector<Strip> strips;
  // Sum of the counts of the strips so far, which is also the number the next strip's first image
  // gets.
  int images = 0;
  int image_w = kToolbarImageWidth, image_h = kToolbarImageHeight;
  int button_w = kToolbarButtonWidth, button_h = kToolbarButtonHeight;
  HWND notify = nullptr;  // TB_SETPARENT, else the parent
  // Null unless the window was created with TBSTYLE_TOOLTIPS. The toolbar destroys it along with
  // itself.
  HWND tips = nullptr;
  int pressed = -1;       // the button held down by the mouse
};

// One set of records per thread. That is enough because a window's messages are handled on the
// thread that created it.
ControlRecords<Toolbar>& Toolbars() {
  thread_local ControlRecords<Toolbar> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }

HWND Target(HWND hwnd, const Toolbar& t) { return t.notify ? t.notify : GetParent(hwnd); }

// Adds up the widths of the buttons before `index`, so `index` must be a valid position. A
// separator's iBitmap is its width rather than an image, with kToolbarSeparator used when it is
// not positive. With button_w 24, a button, a separator of 10, a hidden button and another button
// put the last one at 34 to 58.
RECT ButtonRect(const Toolbar& t, int index) {
  int x = 0;
  for (int i = 0; i < index; ++i) {
    const TBBUTTON& b = t.buttons[i];
    if (b.fsState & TBSTATE_HIDDEN) continue;
    x += (b.fsStyle & TBSTYLE_SEP) ? (b.iBitmap > 0 ? b.iBitmap : kToolbarSeparator) : t.button_w;
  }
  const TBBUTTON& b = t.buttons[index];
  // A hidden button gets an empty rectangle at the place where it would stand.
  const int w = (b.fsState & TBSTATE_HIDDEN) ? 0
                : (b.fsStyle & TBSTYLE_SEP) ? (b.iBitmap > 0 ? b.iBitmap : kToolbarSeparator)
                                            : t.button_w;
  return RECT{x, kTopMargin, x + w, kTopMargin + t.button_h};
}

// Separators and hidden buttons can't be hit. A point in the margins or past the last button gives
// -1.
int ButtonAt(const Toolbar& t, POINT p) {
  for (size_t i = 0; i < t.buttons.size(); ++i) {
    const TBBUTTON& b = t.buttons[i];
    if ((b.fsStyle & TBSTYLE_SEP) || (b.fsState & TBSTATE_HIDDEN)) continue;
    const RECT r = ButtonRect(t, static_cast<int>(i));
    if (PtInRect(&r, p)) return static_cast<int>(i);
  }
  return -1;
}

// Most messages name a button by command, while the list and `pressed` use positions. If several
// buttons share a command, the first is found.
int IndexOf(const Toolbar& t, int command) {
  for (size_t i = 0; i < t.buttons.size(); ++i) {
    if (t.buttons[i].idCommand == command) return static_cast<int>(i);
  }
  return -1;
}

// Stretches the toolbar over the parent's full client width, unless the style leaves size or
// position to the owner. With button_h 22 the height is 26, so in a client area 300 high a bottom
// toolbar starts at 274.
void Place(HWND hwnd, const Toolbar& t) {
  const DWORD style = StyleOf(hwnd);
  HWND parent = GetParent(hwnd);
  if (parent == nullptr || (style & CCS_NOPARENTALIGN) || (style & CCS_NORESIZE)) return;
  RECT r;
  GetClientRect(parent, &r);
  const int h = t.button_h + 2 * kTopMargin;
  const bool bottom = (style & 0x3) == CCS_BOTTOM;
  SetWindowPos(hwnd, nullptr, 0, bottom ? r.bottom - h : 0, r.right, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The tooltip's tools follow the buttons.
void UpdateTools(HWND hwnd, const Toolbar& t) {
  if (t.tips == nullptr) return;
  // Tool 0 is deleted until none are left, since the rest move down each time. The break matters:
  // if a tool can't be read, the count would never fall and the loop would not end.
  while (SendMessage(t.tips, TTM_GETTOOLCOUNT, 0, 0) > 0) {
    TOOLINFO ti{};
    ti.cbSize = sizeof ti;
    if (!SendMessage(t.tips, TTM_ENUMTOOLS, 0, reinterpret_cast<LPARAM>(&ti))) break;
    SendMessage(t.tips, TTM_DELTOOL, 0, reinterpret_cast<LPARAM>(&ti));
  }
  for (size_t i = 0; i < t.buttons.size(); ++i) {
    const TBBUTTON& b = t.buttons[i];
    if (b.fsStyle & TBSTYLE_SEP) continue;
    TOOLINFO ti{};
    ti.cbSize = sizeof ti;
    // The tooltip watches the toolbar's mouse messages itself, so ToolbarProc doesn't have to
    // relay them.
    ti.uFlags = TTF_SUBCLASS;
    ti.hwnd = hwnd;
    ti.uId = static_cast<UINT_PTR>(b.idCommand);
    ti.rect = ButtonRect(t, static_cast<int>(i));
    // No text is stored. The tooltip asks for it with TTN_NEEDTEXT when needed, and WM_NOTIFY in
    // ToolbarProc passes the question on.
    ti.lpszText = LPSTR_TEXTCALLBACK;
    SendMessage(t.tips, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&ti));
  }
}

// To be called after anything that moves, adds or removes buttons, because the tools hold copies
// of the button rectangles.
void Changed(HWND hwnd, Toolbar& t) {
  UpdateTools(hwnd, t);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Finds the strip whose range holds `image` and copies that one cell. With strips of 5 and 3
// images, image 6 is the second cell of the second strip, at x = image_w. A number outside all
// strips draws nothing.
void DrawImage(HDC dc, const Toolbar& t, int image, int x, int y, bool enabled) {
  for (const Strip& s : t.strips) {
    if (image < s.first || image >= s.first + s.count) continue;
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, s.bitmap);
    BitBlt(dc, x, y, t.image_w, t.image_h, mem, (image - s.first) * t.image_w, 0, SRCCOPY);
    // The bitmap must be out of the DC before the DC is deleted, and a bitmap can be selected into
    // only one DC at a time.
    SelectObject(mem, old);
    DeleteDC(mem);
    if (!enabled) {
      // Greyed: every other pixel in the face colour.
      const COLORREF face = GetSysColor(COLOR_BTNFACE);
      // Even rows start at pixel 0 and odd rows at pixel 1, which gives a checkerboard.
      for (int yy = 0; yy < t.image_h; ++yy)
        for (int xx = (yy & 1); xx < t.image_w; xx += 2) SetPixel(dc, x + xx, y + yy, face);
    }
    return;
  }
}

void Paint(HWND hwnd, Toolbar& t, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  // The whole client area is filled here because WM_ERASEBKGND reports the background as done
  // without drawing it.
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  for (size_t i = 0; i < t.buttons.size(); ++i) {
    const TBBUTTON& b = t.buttons[i];
    if (b.fsState & TBSTATE_HIDDEN) continue;
    RECT r = ButtonRect(t, static_cast<int>(i));
    if (b.fsStyle & TBSTYLE_SEP) {
      RECT line{(r.left + r.right) / 2 - 1, r.top, (r.left + r.right) / 2 + 1, r.bottom};
      DrawEdge(dc, &line, EDGE_ETCHED, BF_LEFT);
      continue;
    }
    const bool down = (b.fsState & (TBSTATE_PRESSED | TBSTATE_CHECKED)) != 0;
    const bool flat = StyleOf(hwnd) & TBSTYLE_FLAT;
    // A flat button gets an edge only while it is pressed or checked.
    if (!flat || down) DrawEdge(dc, &r, down ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    // Centres the image and moves it one pixel right and down while the button is down: a 16 pixel
    // image in a 24 pixel button starts at 4, or at 5 when down.
    const int x = r.left + (r.right - r.left - t.image_w) / 2 + (down ? 1 : 0);
    const int y = r.top + (r.bottom - r.top - t.image_h) / 2 + (down ? 1 : 0);
    DrawImage(dc, t, b.iBitmap, x, y, (b.fsState & TBSTATE_ENABLED) != 0);
  }
}

// Changes one state bit of the button with `command`.
LRESULT SetBit(HWND hwnd, Toolbar& t, WPARAM command, BYTE bit, bool on) {
  const int i = IndexOf(t, static_cast<int>(command));
  if (i < 0) return FALSE;
  BYTE& state = t.buttons[i].fsState;
  const BYTE before = state;
  state = on ? (state | bit) : (state & ~bit);
  if (bit == TBSTATE_CHECKED && on && (t.buttons[i].fsStyle & TBSTYLE_GROUP)) {
    // One checked button in a check group: the run of group buttons around it.
    for (int k = i - 1; k >= 0 && (t.buttons[k].fsStyle & TBSTYLE_CHECKGROUP) == TBSTYLE_CHECKGROUP; --k)
      t.buttons[k].fsState &= ~TBSTATE_CHECKED;
    // Both walks stop at the first button that lacks either the check or the group bit, so a
    // separator between two runs keeps them independent.
    for (size_t k = i + 1;
         k < t.buttons.size() && (t.buttons[k].fsStyle & TBSTYLE_CHECKGROUP) == TBSTYLE_CHECKGROUP; ++k)
      t.buttons[k].fsState &= ~TBSTATE_CHECKED;
  }
  // A check repaints even if this button's own bit was already set, because its neighbours may
  // just have been unchecked.
  if (state != before || bit == TBSTATE_CHECKED) InvalidateRect(hwnd, nullptr, TRUE);
  // Hiding or showing a button shifts those after it, so the tooltip rectangles must be rebuilt
  // too.
  if (bit == TBSTATE_HIDDEN && state != before) Changed(hwnd, t);
  return TRUE;
}

LRESULT ToolbarProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Toolbars().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    if (Toolbar* t = Toolbars().Of(hwnd)) {
      // The tooltip is created with the toolbar as its owner, so it may already be gone by now.
      // The handle has to be read before the record is dropped.
      if (t->tips != nullptr && IsWindow(t->tips)) DestroyWindow(t->tips);
    }
    Toolbars().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Toolbar* t = Toolbars().Of(hwnd);
  // Messages that arrive while there is no record get default handling.
  if (t == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  const int count = static_cast<int>(t->buttons.size());
  switch (message) {
    case WM_CREATE:
      if (StyleOf(hwnd) & TBSTYLE_TOOLTIPS) {
        t->tips = CreateWindowEx(0, TOOLTIPS_CLASS, nullptr, TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr, nullptr, nullptr);
      }
      Place(hwnd, *t);
      return 0;
    case WM_NOTIFY: {
      // The tooltip asks the toolbar; the toolbar's owner answers.
      auto* nm = reinterpret_cast<NMHDR*>(lparam);
      // lparam is passed on unchanged, so the text the owner fills in lands directly in the
      // tooltip's own structure. Other notifications stop here.
      if (nm != nullptr && nm->code == TTN_NEEDTEXT && Target(hwnd, *t) != nullptr)
        return SendMessage(Target(hwnd, *t), WM_NOTIFY, wparam, lparam);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *t, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
    // The class has CS_DBLCLKS, so the second press of a quick pair arrives as a double click.
    // Treating it as a press keeps fast clicking from losing every other click.
    case WM_LBUTTONDBLCLK: {
      const int at = ButtonAt(*t, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
      if (at < 0 || !(t->buttons[at].fsState & TBSTATE_ENABLED)) return 0;
      t->pressed = at;
      t->buttons[at].fsState |= TBSTATE_PRESSED;
      // With the capture, the release reaches the toolbar even when the mouse has left it.
      SetCapture(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (t->pressed >= 0 && t->pressed < count) {
        // Dragging off the held button lifts it and dragging back presses it again. The release
        // counts as a click only if the button is down at that moment.
        const bool inside = ButtonAt(*t, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}) == t->pressed;
        BYTE& state = t->buttons[t->pressed].fsState;
        const BYTE before = state;
        state = inside ? (state | TBSTATE_PRESSED) : (state & ~TBSTATE_PRESSED);
        if (state != before) InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    case WM_LBUTTONUP: {
      if (t->pressed < 0 || t->pressed >= count) return 0;
      const int at = t->pressed;
      // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; that handler then
      // finds no held button and leaves the state alone.
      t->pressed = -1;
      const bool clicked = t->buttons[at].fsState & TBSTATE_PRESSED;
      t->buttons[at].fsState &= ~TBSTATE_PRESSED;
      if (GetCapture() == hwnd) ReleaseCapture();
      InvalidateRect(hwnd, nullptr, TRUE);
      if (!clicked) return 0;
      // A copy, because the owner may add or delete buttons while it handles WM_COMMAND.
      const TBBUTTON b = t->buttons[at];
      if (b.fsStyle & TBSTYLE_CHECK) {
        const bool checked = b.fsState & TBSTATE_CHECKED;
        // A check group's checked button stays checked when clicked again.
        if (!((b.fsStyle & TBSTYLE_GROUP) && checked))
          SetBit(hwnd, *t, static_cast<WPARAM>(b.idCommand), TBSTATE_CHECKED, !checked);
      }
      HWND target = Target(hwnd, *t);
      // Sent last, after the check state is updated, so the owner can query the new state. The
      // record is not touched afterwards, as the handler may even destroy the toolbar.
      if (target != nullptr)
        SendMessage(target, WM_COMMAND, MAKEWPARAM(b.idCommand, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Another window took the capture, so the press is cancelled without a click.
      if (t->pressed >= 0 && t->pressed < count && reinterpret_cast<HWND>(lparam) != hwnd) {
        t->buttons[t->pressed].fsState &= ~TBSTATE_PRESSED;
        t->pressed = -1;
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    case WM_SIZE:
      return 0;
    // The size is ignored: buttons are read as TBBUTTON, so callers must use that same layout.
    case TB_BUTTONSTRUCTSIZE:
      return 0;
    case TB_AUTOSIZE:
      Place(hwnd, *t);
      Changed(hwnd, *t);
      return 0;
    case TB_SETBUTTONSIZE:
      // Width is in the low word and height in the high word, each at least 1. The window keeps
      // its own height until TB_AUTOSIZE calls Place.
      t->button_w = std::max(1, static_cast<int>(LOWORD(static_cast<uintptr_t>(lparam))));
      t->button_h = std::max(1, static_cast<int>(HIWORD(static_cast<uintptr_t>(lparam))));
      Changed(hwnd, *t);
      return TRUE;
    case TB_SETBITMAPSIZE:
      // At least 1, since TB_ADDBITMAP divides by the width. Strips already added keep their
      // counts, so the size belongs before the bitmaps.
      t->image_w = std::max(1, static_cast<int>(LOWORD(static_cast<uintptr_t>(lparam))));
      t->image_h = std::max(1, static_cast<int>(HIWORD(static_cast<uintptr_t>(lparam))));
      return TRUE;
    case TB_ADDBITMAP: {
      const auto* add = reinterpret_cast<const TBADDBITMAP*>(lparam);
      // The system's own strips (a module and a number) are not here: only
      // bitmaps given by handle.
      if (add == nullptr || add->hInst != nullptr) return -1;
      Strip s;
      s.bitmap = reinterpret_cast<HBITMAP>(add->nID);
      BITMAP bm{};
      // GetObject returns the number of bytes it filled in, so a handle that is not a bitmap is
      // turned away here.
      if (GetObject(s.bitmap, sizeof bm, &bm) != static_cast<int>(sizeof bm)) return -1;
      s.first = t->images;
      // The larger of the caller's count and what fits the bitmap: 128 pixels at 16 each give 8
      // even if the caller says 5. The result shifts the numbers of all later strips.
      s.count = std::max(static_cast<int>(wparam), static_cast<int>(bm.bmWidth / t->image_w));
      t->strips.push_back(s);
      t->images += s.count;
      InvalidateRect(hwnd, nullptr, TRUE);
      return s.first;
    }
    case TB_ADDBUTTONS:
    case TB_INSERTBUTTON: {
      const auto* add = reinterpret_cast<const TBBUTTON*>(lparam);
      if (add == nullptr) return FALSE;
      const size_t n = message == TB_ADDBUTTONS ? static_cast<size_t>(wparam) : 1;
      // An insert position past the end appends. As `at` advances with each button, an added array
      // keeps its order.
      size_t at = message == TB_ADDBUTTONS ? t->buttons.size()
                                           : std::min(static_cast<size_t>(wparam), t->buttons.size());
      for (size_t i = 0; i < n; ++i) t->buttons.insert(t->buttons.begin() + static_cast<ptrdiff_t>(at++), add[i]);
      Changed(hwnd, *t);
      return TRUE;
    }
    case TB_DELETEBUTTON:
      if (static_cast<int>(wparam) < 0 || static_cast<int>(wparam) >= count) return FALSE;
      t->buttons.erase(t->buttons.begin() + static_cast<int>(wparam));
      // Positions after the deleted button have shifted, so a remembered one could now mean a
      // different button.
      t->pressed = -1;
      Changed(hwnd, *t);
      return TRUE;
    case TB_GETBUTTON:
      if (static_cast<int>(wparam) < 0 || static_cast<int>(wparam) >= count || lparam == 0) return FALSE;
      *reinterpret_cast<TBBUTTON*>(lparam) = t->buttons[static_cast<int>(wparam)];
      return TRUE;
    case TB_BUTTONCOUNT:
      return count;
    case TB_COMMANDTOINDEX:
      return IndexOf(*t, static_cast<int>(wparam));
    case TB_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      if (r == nullptr || static_cast<int>(wparam) < 0 || static_cast<int>(wparam) >= count) return FALSE;
      *r = ButtonRect(*t, static_cast<int>(wparam));
      return TRUE;
    }
    case TB_ENABLEBUTTON:
      return SetBit(hwnd, *t, wparam, TBSTATE_ENABLED, LOWORD(static_cast<uintptr_t>(lparam)) != 0);
    case TB_CHECKBUTTON:
      return SetBit(hwnd, *t, wparam, TBSTATE_CHECKED, LOWORD(static_cast<uintptr_t>(lparam)) != 0);
    case TB_PRESSBUTTON:
      return SetBit(hwnd, *t, wparam, TBSTATE_PRESSED, LOWORD(static_cast<uintptr_t>(lparam)) != 0);
    case TB_HIDEBUTTON:
      return SetBit(hwnd, *t, wparam, TBSTATE_HIDDEN, LOWORD(static_cast<uintptr_t>(lparam)) != 0);
    case TB_INDETERMINATE:
      return SetBit(hwnd, *t, wparam, TBSTATE_INDETERMINATE, LOWORD(static_cast<uintptr_t>(lparam)) != 0);
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED:
    case TB_ISBUTTONPRESSED:
    case TB_ISBUTTONHIDDEN: {
      const int i = IndexOf(*t, static_cast<int>(wparam));
      // -1 keeps an unknown command apart from a clear bit, which gives FALSE.
      if (i < 0) return -1;
      const BYTE bit = message == TB_ISBUTTONENABLED   ? TBSTATE_ENABLED
                       : message == TB_ISBUTTONCHECKED ? TBSTATE_CHECKED
                       : message == TB_ISBUTTONPRESSED ? TBSTATE_PRESSED
                                                       : TBSTATE_HIDDEN;
      return (t->buttons[i].fsState & bit) ? TRUE : FALSE;
    }
    case TB_GETSTATE: {
      const int i = IndexOf(*t, static_cast<int>(wparam));
      return i < 0 ? -1 : t->buttons[i].fsState;
    }
    case TB_SETSTATE: {
      const int i = IndexOf(*t, static_cast<int>(wparam));
      if (i < 0) return FALSE;
      // XOR leaves the hidden bit set only if old and new state differ in it. It must be worked
      // out before the state is overwritten.
      const bool hidden_changed = ((t->buttons[i].fsState ^ static_cast<BYTE>(lparam)) & TBSTATE_HIDDEN) != 0;
      t->buttons[i].fsState = static_cast<BYTE>(lparam);
      if (hidden_changed) Changed(hwnd, *t);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case TB_CHANGEBITMAP: {
      const int i = IndexOf(*t, static_cast<int>(wparam));
      if (i < 0) return FALSE;
      t->buttons[i].iBitmap = static_cast<int>(lparam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case TB_GETBITMAP: {
      const int i = IndexOf(*t, static_cast<int>(wparam));
      return i < 0 ? -1 : t->buttons[i].iBitmap;
    }
    case TB_GETTOOLTIPS:
      return reinterpret_cast<LRESULT>(t->tips);
    case TB_SETPARENT: {
      // The previous target is returned, which is the parent if none was set. Setting null goes
      // back to the parent.
      HWND old = Target(hwnd, *t);
      t->notify = reinterpret_cast<HWND>(wparam);
      return reinterpret_cast<LRESULT>(old);
    }
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

// Must run before the first toolbar is created, since windows are created by class name.
void RegisterToolbarClass() {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
  wc.lpfnWndProc = ToolbarProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A system colour used as a class brush is given as its index plus one, so that index 0 is not
  // taken for no brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
  wc.lpszClassName = TOOLBARCLASSNAME;
  RegisterClass(&wc);
}

}  // namespace kelto::ui
