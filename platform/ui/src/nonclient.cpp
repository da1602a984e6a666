// The non-client parts this layer draws itself: the frame and caption of
// windows that the desktop does not frame (captioned child windows such as
// MDI children, and captioned tool windows, whose small caption the desktop
// would draw in its own style and size), with their hit codes, moving and
// sizing by the frame, the caption's buttons; the menu bar's place; and F1.

#include <algorithm>
#include <map>

#include "platform/ui/gdi.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

// Captions drawn active (the last WM_NCACTIVATE that DefWindowProc saw).
PerWindow<bool>& ActiveCaptions() {
  // The table is allocated once and not deleted, so it stays usable while other statics are
  // destroyed at exit. Its entries go one by one at WM_NCDESTROY.
  static auto* table = new PerWindow<bool>();
  return *table;
}

constexpr int kSmallCaption = 17;  // a tool window's caption, its line below included

// The thick frame is tested first, so a window with both WS_THICKFRAME and WS_DLGFRAME gets the
// sizing width. WS_CAPTION contains WS_DLGFRAME, so a window that passes DrawsOwnCaption does not
// reach the final 1.
int FrameWidth(const Window* w) {
  if (w->style & WS_THICKFRAME) return GetSystemMetrics(SM_CXFRAME);
  if ((w->style & WS_DLGFRAME) || (w->ex_style & WS_EX_DLGMODALFRAME))
    return GetSystemMetrics(SM_CXDLGFRAME);
  return 1;
}

// The height counts the one-pixel line under the band. Geometry takes that pixel off again and
// FrameInsets keeps it, so the two must change together.
int CaptionHeight(const Window* w) {
  return (w->ex_style & WS_EX_TOOLWINDOW) ? kSmallCaption : GetSystemMetrics(SM_CYCAPTION) - 4;
}

// The caption band and its buttons, in window coordinates.
struct CaptionGeometry {
  // A rectangle left all zero means that the window lacks that part. DrawCaption tests for it with
  // IsRectEmpty or left > 0, and in FrameHitTest no point lies in it.
  RECT caption{};
  RECT close{};
  RECT max{};
  RECT min{};
  RECT sysmenu{};
};

// Drawing, hit testing and button presses all take their rectangles from here, so what is drawn is
// what can be clicked. The coordinates start at the window's outer corner, not at the client
// area's.
CaptionGeometry Geometry(const Window* w) {
  CaptionGeometry g;
  const int f = FrameWidth(w);
  const int width = Width(w->rect);
  // For a tool window 200 wide with a frame of 3 this gives {3, 3, 197, 19}: 16 rows of band, then
  // the line at row 19, and the client area from row 20.
  g.caption = RECT{f, f, width - f, f + CaptionHeight(w) - 1};
  const int h = Height(g.caption);
  const int b = h - 4;  // button size
  // x is the right edge of the next button, and the buttons are laid out from right to left. In
  // the tool window example b is 12 and the close button is {183, 5, 195, 17}.
  int x = g.caption.right - 2;
  if (w->style & WS_SYSMENU) {
    g.close = RECT{x - b, g.caption.top + 2, x, g.caption.top + 2 + b};
    x -= b + 2;
    // A tool window has the close button and nothing else, whatever its box styles say.
    if (!(w->ex_style & WS_EX_TOOLWINDOW)) {
      if (w->style & WS_MAXIMIZEBOX) {
        g.max = RECT{x - b, g.close.top, x, g.close.bottom};
        // No gap is left here, so the minimise and maximise boxes touch, while the close button
        // stands 2 pixels apart. Without a maximise box x is unchanged and the minimise box takes
        // its place.
        x -= b;
      }
      if (w->style & WS_MINIMIZEBOX) g.min = RECT{x - b, g.close.top, x, g.close.bottom};
      g.sysmenu = RECT{g.caption.left + 2, g.close.top, g.caption.left + 2 + b, g.close.bottom};
    }
  }
  return g;
}

}  // namespace

// Paints the whole box, background and raised edge included, so it can be drawn over an older
// glyph. The unnumbered default below makes any other kind a minimise bar.
void DrawFrameGlyph(HDC dc, const RECT& r, FrameGlyph kind) {
  RECT box = r;
  FillRect(dc, &box, GetSysColorBrush(COLOR_BTNFACE));
  if (kind == FrameGlyph::kSystemMenu) {
    // The system menu's box: a short bar across its middle.
    RECT bar{r.left + 3, (r.top + r.bottom) / 2 - 1, r.right - 3, (r.top + r.bottom) / 2 + 1};
    FillRect(dc, &bar, GetSysColorBrush(COLOR_BTNTEXT));
    DrawEdge(dc, &box, EDGE_RAISED, BF_RECT);
    return;
  }
  DrawEdge(dc, &box, EDGE_RAISED, BF_RECT);
  HPEN pen = CreatePen(0, 1, GetSysColor(COLOR_BTNTEXT));
  HGDIOBJ old = SelectObject(dc, pen);
  // The glyph's bounds inside the edge. A box {0, 0, 14, 14} gives l = 4, t = 3, rr = 9, bb = 10.
  const int l = r.left + 4, t = r.top + 3, rr = r.right - 5, bb = r.bottom - 4;
  switch (kind) {
    case FrameGlyph::kClose:  // a cross
      // Each diagonal is drawn twice, one pixel apart, to make the strokes two pixels wide. LineTo
      // leaves out its end point, so the lines aim one row past bb.
      for (int d = 0; d < 2; ++d) {
        MoveToEx(dc, l + d, t, nullptr);
        LineTo(dc, rr + d, bb + 1);
        MoveToEx(dc, rr - 1 + d, t, nullptr);
        LineTo(dc, l - 1 + d, bb + 1);
      }
      break;
    case FrameGlyph::kMaximize:  // a window
      Rectangle(dc, l, t, rr + 1, bb + 1);
      MoveToEx(dc, l, t + 1, nullptr);
      LineTo(dc, rr, t + 1);
      break;
    case FrameGlyph::kRestore: {  // two windows, one behind the other
      // The shift between the two windows is a third of the glyph but at least 2 pixels, or the
      // outlines would merge in small boxes. With l = 4, rr = 9, t = 3 and bb = 10 both dx and dy
      // are 2.
      const int dx = std::max((rr - l) / 3, 2), dy = std::max((bb - t) / 3, 2);
      Rectangle(dc, l + dx, t, rr + 1, bb + 1 - dy);
      MoveToEx(dc, l + dx, t + 1, nullptr);
      LineTo(dc, rr, t + 1);
      RECT front{l, t + dy, rr + 1 - dx, bb + 1};
      // The front window comes second because Rectangle also fills its inside, which hides the
      // part of the back window that it covers.
      Rectangle(dc, front.left, front.top, front.right, front.bottom);
      MoveToEx(dc, front.left, front.top + 1, nullptr);
      LineTo(dc, front.right - 1, front.top + 1);
      break;
    }
    case FrameGlyph::kMinimize:  // a bar
    default:
      MoveToEx(dc, l, bb, nullptr);
      LineTo(dc, rr, bb);
      MoveToEx(dc, l, bb - 1, nullptr);
      LineTo(dc, rr, bb - 1);
      break;
  }
  // The pen must be out of the DC before it is deleted, so the old object goes back first.
  SelectObject(dc, old);
  DeleteObject(pen);
}

namespace {

// Paints in window coordinates: frame strips, caption band and line, title, then the buttons. The
// title comes before the buttons, and its right limit keeps it clear of them.
void DrawCaption(Window* w, HDC dc) {
  EnsureApplication();  // text is drawn through the toolkit's fonts
  const CaptionGeometry g = Geometry(w);
  const int f = FrameWidth(w);
  RECT all{0, 0, Width(w->rect), Height(w->rect)};
  // The frame: button-face strips with a raised edge outside.
  HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
  RECT strip{0, 0, all.right, f};
  FillRect(dc, &strip, face);
  strip = RECT{0, all.bottom - f, all.right, all.bottom};
  FillRect(dc, &strip, face);
  strip = RECT{0, 0, f, all.bottom};
  FillRect(dc, &strip, face);
  strip = RECT{all.right - f, 0, all.right, all.bottom};
  FillRect(dc, &strip, face);
  // The edge needs more than one pixel of frame; at a width of 1 it would run into the caption.
  if (f > 1) DrawEdge(dc, &all, EDGE_RAISED, BF_RECT);
  // A window that has had no WM_NCACTIVATE yet has no entry and is drawn inactive.
  const bool* drawn_active = ActiveCaptions().Find(w->handle);
  const bool active = drawn_active != nullptr && *drawn_active;
  RECT cap = g.caption;
  FillRect(dc, &cap, GetSysColorBrush(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
  // This is the last row of CaptionHeight, which Geometry left out of the band.
  RECT line{cap.left, cap.bottom, cap.right, cap.bottom + 1};
  FillRect(dc, &line, face);
  LOGFONT lf{};
  // A negative height asks for a character height in pixels, without the internal leading.
  lf.lfHeight = (w->ex_style & WS_EX_TOOLWINDOW) ? -11 : -12;
  lf.lfWeight = 700;
  std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", "Arial");
  HFONT font = CreateFontIndirect(&lf);
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
  RECT text = cap;
  text.left += g.sysmenu.right > 0 ? g.sysmenu.right + 4 - cap.left + cap.left : 4;
  // The title ends 2 pixels before the leftmost button that exists: minimise, then maximise, then
  // close, or else the band's end. A longer title is cut with an ellipsis, and DT_NOPREFIX keeps
  // an ampersand in it as a plain character.
  text.right = (g.min.left > 0 ? g.min.left : g.max.left > 0 ? g.max.left
                                            : g.close.left > 0 ? g.close.left
                                                               : cap.right) -
               2;
  DrawText(dc, w->text.c_str(), static_cast<int>(w->text.size()), &text,
           DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  SelectObject(dc, old);
  DeleteObject(font);
  if (!IsRectEmpty(&g.sysmenu)) DrawFrameGlyph(dc, g.sysmenu, FrameGlyph::kSystemMenu);
  if (!IsRectEmpty(&g.close)) DrawFrameGlyph(dc, g.close, FrameGlyph::kClose);
  if (!IsRectEmpty(&g.max)) DrawFrameGlyph(dc, g.max, FrameGlyph::kMaximize);
  // A minimised window's minimise box restores it.
  if (!IsRectEmpty(&g.min))
    DrawFrameGlyph(dc, g.min,
                   (w->style & WS_MINIMIZE) ? FrameGlyph::kRestore : FrameGlyph::kMinimize);
}

// The loop that moves (hit HTCAPTION) or sizes (a frame edge) a window by
// the mouse: it holds the capture until the button is released, the capture
// is lost or Escape puts the window back.
void DragFrame(Window* w, LRESULT hit, POINT start) {
  const HWND hwnd = w->handle;
  auto keep = Get(hwnd);
  // No capture has been taken at this point, so there is nothing to undo.
  if (!keep) return;
  const RECT original = w->rect;
  SetCapture(hwnd);
  MSG msg;
  // Dispatched messages may destroy the window or move the capture elsewhere, so both are checked
  // before each wait for a message.
  while (!keep->dead && GetCapture() == hwnd) {
    const BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // WM_QUIT was meant for the outer message loop. It is posted again with its exit code, or
      // the program would go on running after this loop swallowed it. An error from GetMessage
      // just ends the drag.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (msg.message == WM_MOUSEMOVE) {
      // The distance is counted from the press and applied to the original rectangle, not to the
      // last one. Steps cut short by the minimum size therefore do not add up to an offset between
      // pointer and edge.
      const int dx = msg.pt.x - start.x, dy = msg.pt.y - start.y;
      RECT r = original;
      if (hit == HTCAPTION) {
        OffsetRect(&r, dx, dy);
      } else {
        // The smallest height leaves the frame and caption with no client rows. Each edge is
        // stopped against its opposite, which stays put: with left 100, right 300 and min_w 50, a
        // pull of 250 to the right gives min(350, 250), so left stops at 250.
        const int min_w = GetSystemMetrics(SM_CXMIN) / 2, min_h = CaptionHeight(w) + 2 * FrameWidth(w);
        if (hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT)
          r.left = std::min(r.left + dx, r.right - min_w);
        if (hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT)
          r.right = std::max(r.right + dx, r.left + min_w);
        if (hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT)
          r.top = std::min(r.top + dy, r.bottom - min_h);
        if (hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT)
          r.bottom = std::max(r.bottom + dy, r.top + min_h);
      }
      // Each move is applied at once, so the window follows the pointer. A plain move adds
      // SWP_NOSIZE because its size cannot have changed.
      SetWindowPos(hwnd, nullptr, r.left, r.top, Width(r), Height(r),
                   SWP_NOZORDER | SWP_NOACTIVATE | (hit == HTCAPTION ? SWP_NOSIZE : 0));
      continue;
    }
    if (msg.message == WM_LBUTTONUP) break;
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
      // Position and size both go back, as the drag may have been a sizing one.
      SetWindowPos(hwnd, nullptr, original.left, original.top, Width(original), Height(original),
                   SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    }
    // Other mouse and keyboard input is dropped, so that nothing in the program reacts to it
    // during the drag. The rest, such as paint and timer messages, is still dispatched below.
    if ((msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) ||
        (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST))
      continue;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  // If another window has taken the capture meanwhile, it must not be taken away from that window.
  if (!keep->dead && GetCapture() == hwnd) ReleaseCapture();
}

// Follows a press on a caption button until the release: true when it was
// released over the button.
bool PressButton(Window* w, const RECT& button) {
  const HWND hwnd = w->handle;
  auto keep = Get(hwnd);
  SetCapture(hwnd);
  bool inside = true;
  MSG msg;
  while (!keep->dead && GetCapture() == hwnd) {
    const BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    if (msg.message == WM_MOUSEMOVE || msg.message == WM_LBUTTONUP) {
      // The message has the pointer in screen coordinates, while the button comes from Geometry in
      // window coordinates. The origin is read for each message because a dispatched one may have
      // moved the window.
      const POINT o = WindowOrigin(w);
      const POINT p{msg.pt.x - o.x, msg.pt.y - o.y};
      inside = PtInRect(&button, p);
      // The test above has already run for the release itself, so its own position decides, even
      // if no move came before it.
      if (msg.message == WM_LBUTTONUP) break;
      continue;
    }
    if ((msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) ||
        (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST))
      continue;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  if (!keep->dead && GetCapture() == hwnd) ReleaseCapture();
  // A window destroyed during the press yields false, so the caller sends it no command.
  return inside && !keep->dead;
}

void Redraw(Window* w) {
  DrawNonClient(w);
  ScreenChanged(w);
}

}  // namespace

bool DrawsOwnCaption(const Window* w) {
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so it has to be compared as a whole. A
  // nonzero test would also take a window with a plain border.
  if ((w->style & WS_CAPTION) != WS_CAPTION) return false;
  return w->parent != nullptr || (w->ex_style & WS_EX_TOOLWINDOW);
}

// The space that the frame, caption and menu bar take on each side. It must agree with Geometry:
// for a child tool window with a frame of 3 it gives {2, 19, 2, 2}, and the border pixel counted
// elsewhere brings the client area to row 20.
RECT FrameInsets(const Window* w) {
  RECT r{0, 0, 0, 0};
  if (DrawsOwnCaption(w)) {
    // A child's WS_BORDER pixel is counted already; a top-level window has
    // none of its own (the desktop would have framed it).
    const int f = FrameWidth(w) - (w->parent != nullptr ? 1 : 0);
    r = RECT{f, f + CaptionHeight(w), f, f};
  }
  if (w->parent == nullptr && MenuBarOf(w) != nullptr) r.top += GetSystemMetrics(SM_CYMENU);
  return r;
}

void DrawFrameParts(Window* w) {
  const bool caption = DrawsOwnCaption(w);
  const bool bar = w->parent == nullptr && MenuBarOf(w) != nullptr;
  // Leaves before a DC is fetched when there is nothing to draw here.
  if (!caption && !bar) return;
  HDC dc = GetWindowDC(w->handle);
  if (dc == nullptr) return;
  if (caption) DrawCaption(w, dc);
  if (bar) DrawMenuBarInto(w, dc);
  ReleaseDC(w->handle, dc);
}

// p is in window coordinates, as in Geometry. HTNOWHERE means that none of the parts drawn here
// was hit, which includes the client area and the edge of a frame that cannot be sized.
LRESULT FrameHitTest(Window* w, POINT p) {
  if (w->parent == nullptr && MenuBarOf(w) != nullptr) {
    const RECT band = MenuBarRect(w);
    if (PtInRect(&band, p)) return HTMENU;
  }
  if (!DrawsOwnCaption(w)) return HTNOWHERE;
  const CaptionGeometry g = Geometry(w);
  if (PtInRect(&g.close, p)) return HTCLOSE;
  if (PtInRect(&g.max, p)) return HTMAXBUTTON;
  if (PtInRect(&g.min, p)) return HTMINBUTTON;
  if (PtInRect(&g.sysmenu, p)) return HTSYSMENU;
  const int f = FrameWidth(w);
  // A maximised or minimised window has no sizing edges, though its frame is drawn the same.
  if ((w->style & WS_THICKFRAME) && !(w->style & (WS_MAXIMIZE | WS_MINIMIZE))) {
    const int width = Width(w->rect), height = Height(w->rect);
    const bool left = p.x < f, right = p.x >= width - f, top = p.y < f, bottom = p.y >= height - f;
    // Corners go before sides, since a point in a corner also lies on two sides. With a frame of 4
    // in a 200 by 100 window, (2, 98) is the bottom left corner and (2, 50) the left side.
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
  }
  // The + 1 makes the line under the band count as caption, so that there is no dead row above the
  // client area.
  if (p.y >= g.caption.top && p.y < g.caption.bottom + 1 && p.x >= g.caption.left &&
      p.x < g.caption.right)
    return HTCAPTION;
  return HTNOWHERE;
}

// True means that the message is finished and *result is set. A case that ends in break hands the
// message to MenuDefault, whose answer is returned instead.
bool FrameDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  const HWND hwnd = w->handle;
  switch (message) {
    case WM_NCACTIVATE:
      if (DrawsOwnCaption(w)) {
        // Stored before the redraw, because DrawCaption picks its colours from this table.
        ActiveCaptions().At(hwnd) = wparam != 0;
        Redraw(w);
        *result = TRUE;
        return true;
      }
      break;
    case WM_SETTEXT:
      if (DrawsOwnCaption(w)) {
        // A null text clears the title. The string is copied into the window, so the sender's
        // buffer need not outlive the message.
        w->text = lparam ? reinterpret_cast<const char*>(lparam) : "";
        Redraw(w);
        *result = TRUE;
        return true;
      }
      break;
    case WM_NCLBUTTONDOWN: {
      if (!DrawsOwnCaption(w)) break;
      const auto hit = static_cast<LRESULT>(wparam);
      const POINT screen{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      const CaptionGeometry g = Geometry(w);
      if (hit == HTCLOSE || hit == HTMAXBUTTON || hit == HTMINBUTTON) {
        const RECT button = hit == HTCLOSE ? g.close : hit == HTMAXBUTTON ? g.max : g.min;
        if (PressButton(w, button)) {
          // The style is read after the release, and the minimise and maximise boxes turn into
          // restore when the window is already in that state.
          const WPARAM code = hit == HTCLOSE ? SC_CLOSE
                              : hit == HTMINBUTTON
                                  ? ((w->style & WS_MINIMIZE) ? SC_RESTORE : SC_MINIMIZE)
                              : (w->style & WS_MAXIMIZE) ? SC_RESTORE
                                                         : SC_MAXIMIZE;
          SendMessage(hwnd, WM_SYSCOMMAND, code, lparam);
        }
        *result = 0;
        return true;
      }
      if (hit == HTSYSMENU) {
        const POINT o = WindowOrigin(w);
        // The menu opens at the left edge of its box, just under the band. The window's origin
        // turns the Geometry values into screen coordinates.
        TrackSystemMenu(hwnd, POINT{o.x + g.sysmenu.left, o.y + g.caption.bottom});
        *result = 0;
        return true;
      }
      // The sizing codes HTLEFT to HTBOTTOMRIGHT are consecutive, which the range test relies on.
      if (hit == HTCAPTION || (hit >= HTLEFT && hit <= HTBOTTOMRIGHT)) {
        if (w->parent != nullptr) {
          // A child's caption press activates it first (MDI children).
          CallProc(w, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(TopOf(w)->handle),
                   MAKELPARAM(static_cast<int>(hit), WM_LBUTTONDOWN));
        }
        // A maximised window stays where it is, but the press still counts as handled.
        if (!(w->style & WS_MAXIMIZE)) DragFrame(w, hit, screen);
        *result = 0;
        return true;
      }
      break;
    }
    case WM_NCLBUTTONDBLCLK:
      // A double click on the caption restores a minimised or maximised
      // window, and maximises one that may be.
      if (DrawsOwnCaption(w) && static_cast<LRESULT>(wparam) == HTCAPTION &&
          (w->style & (WS_MAXIMIZEBOX | WS_MINIMIZE))) {
        // Restore wins when the window is minimised or maximised, so a minimised window comes back
        // even if it has no maximise box.
        SendMessage(hwnd, WM_SYSCOMMAND,
                    (w->style & (WS_MAXIMIZE | WS_MINIMIZE)) ? SC_RESTORE : SC_MAXIMIZE, lparam);
        *result = 0;
        return true;
      }
      break;
    case WM_KEYDOWN:
      // F1 asks the focused window for help; WM_HELP climbs to its parents.
      if (wparam == static_cast<WPARAM>(VK_F1) && GetKeyState(VK_SHIFT) >= 0 &&
          GetKeyState(VK_CONTROL) >= 0) {
        // The structure may live on the stack because SendMessage returns after WM_HELP has been
        // handled. F1 with Shift or Ctrl held does not get here: a negative key state means that
        // the key is down.
        HELPINFO info{};
        info.cbSize = sizeof info;
        info.iContextType = HELPINFO_WINDOW;
        info.iCtrlId = static_cast<int>(w->id);
        info.hItemHandle = hwnd;
        GetCursorPos(&info.MousePos);
        SendMessage(hwnd, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
        *result = 0;
        return true;
      }
      break;
    case WM_HELP: {
      // A parent goes before an owner. If the next window's procedure leaves WM_HELP to this
      // default too, the climb goes on, and at a window with neither it ends with 0.
      Window* up = w->parent != nullptr ? w->parent : w->owner;
      *result = up != nullptr ? CallProc(up, WM_HELP, wparam, lparam) : 0;
      return true;
    }
    case WM_NCDESTROY:
      // Drops the entry so that a later window given the same handle does not start with this
      // one's state. The message still goes on to MenuDefault.
      ActiveCaptions().Erase(hwnd);
      break;
  }
  return MenuDefault(w, message, wparam, lparam, result);
}

}  // namespace kelto::ui
