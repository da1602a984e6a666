// Window scroll bars (drawn in the non-client part of the backing image, with
// the system's tracking loop), the non-client hit test, system metrics and
// colours.

#include <atomic>
#include <mutex>
#include <QPainter>

#include <algorithm>
#include <cstdint>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

// Any value but SB_VERT selects the horizontal bar, so SetScrollInfo, GetScrollInfo and
// SetScrollPos reject other values before calling this.
ScrollBar* BarOf(Window* w, int bar) { return bar == SB_VERT ? &w->vscroll : &w->hscroll; }
DWORD StyleOf(int bar) { return bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL; }

// The parts of a scroll bar along its length, in window coordinates.
struct BarGeometry {
  RECT rect{};     // the whole bar
  int start = 0;   // first pixel along the bar
  int length = 0;  // whole length
  int arrow = 0;   // length of each arrow
  int thumb = 0;   // thumb start (absolute)
  // Zero means that no thumb is shown; DrawBar and PartAt both test for it.
  int thumb_len = 0;
};

// Positions span the whole int range (SetScrollInfo keeps max >= min and the
// page within max - min + 1), so differences and their products with pixel
// counts are taken in 64 bits.
int MaxPos(const ScrollBar& s) {
  // The last position is the one where the final page just fits: range 0..99 with page 10 gives 99
  // - 9 = 90. A page of 0 counts like a page of 1 and gives 99.
  const int64_t last = int64_t{s.max} - std::max<int64_t>(int64_t{s.page} - 1, 0);
  return static_cast<int>(std::max<int64_t>(s.min, last));
}

// Computed afresh from the client rectangle and the bar's state on each call. DrawBar, PartAt and
// ScrollBarTrack all use it, so what is drawn and what is hit agree. The bar lies just outside the
// client area, to its right or below it.
BarGeometry Geometry(Window* w, int bar) {
  BarGeometry g;
  const RECT& c = w->client;
  if (bar == SB_VERT) {
    g.rect = RECT{c.right, c.top, c.right + GetSystemMetrics(SM_CXVSCROLL), c.bottom};
    g.start = g.rect.top;
    g.length = Height(g.rect);
  } else {
    g.rect = RECT{c.left, c.bottom, c.right, c.bottom + GetSystemMetrics(SM_CYHSCROLL)};
    g.start = g.rect.left;
    g.length = Width(g.rect);
  }
  // Halving keeps the arrows from overlapping on a short bar: a length of 20 gives two arrows of
  // 10 and no track.
  g.arrow = std::min(GetSystemMetrics(SM_CYVSCROLL), g.length / 2);
  const ScrollBar& s = *BarOf(w, bar);
  const int track = g.length - 2 * g.arrow;
  const int64_t range = int64_t{s.max} - s.min + 1;
  // With a page set, the thumb covers the page's share of the track, but at least 8 pixels. A 200
  // pixel bar has a track of 200 - 2 * 17 = 166; range 0..99 with page 10 then gives 166 * 10 /
  // 100 = 16. Without a page the thumb has a fixed length.
  g.thumb_len = s.page != 0 && range > 0
                    ? static_cast<int>(std::max<int64_t>(int64_t{track} * s.page / range, 8))
                    : GetSystemMetrics(SM_CYVTHUMB);
  if (g.thumb_len > track) g.thumb_len = 0;  // no room: no thumb
  const int64_t span = int64_t{MaxPos(s)} - s.min;
  // During a drag the thumb follows the pointer's position, while s.pos keeps its value until the
  // window sets a new one.
  const int pos = s.tracking ? s.track : s.pos;
  const int free = track - g.thumb_len;
  // The free pixels are spread over the reachable positions. With track 166, thumb 16 and span 90,
  // position 45 lies 150 * 45 / 90 = 75 pixels past the first arrow. A span of 0 leaves the thumb
  // against that arrow and avoids dividing by zero.
  g.thumb = g.start + g.arrow +
            (span > 0 ? static_cast<int>(int64_t{free} * (int64_t{pos} - s.min) / span) : 0);
  return g;
}

void DrawBar(QPainter& p, Window* w, int bar) {
  const BarGeometry g = Geometry(w, bar);
  const QRect r(g.rect.left, g.rect.top, Width(g.rect), Height(g.rect));
  if (r.isEmpty()) return;
  const ScrollBar& s = *BarOf(w, bar);
  p.fillRect(r, QColor::fromRgb(SysColor(COLOR_SCROLLBAR)));
  const QColor face = QColor::fromRgb(SysColor(COLOR_BTNFACE));
  const QColor shadow = QColor::fromRgb(SysColor(COLOR_BTNSHADOW));
  const QColor text = QColor::fromRgb(SysColor(s.disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
  QRect a1, a2, thumb;
  if (bar == SB_VERT) {
    a1 = QRect(r.left(), g.start, r.width(), g.arrow);
    a2 = QRect(r.left(), g.start + g.length - g.arrow, r.width(), g.arrow);
    thumb = QRect(r.left(), g.thumb, r.width(), g.thumb_len);
  } else {
    a1 = QRect(g.start, r.top(), g.arrow, r.height());
    a2 = QRect(g.start + g.length - g.arrow, r.top(), g.arrow, r.height());
    thumb = QRect(g.thumb, r.top(), g.thumb_len, r.height());
  }
  for (const QRect& box : {a1, a2}) {
    p.fillRect(box, face);
    p.setPen(shadow);
    // Qt draws a one pixel outline one pixel past the rectangle's width and height, so both are
    // reduced by one to stay inside the box.
    p.drawRect(box.adjusted(0, 0, -1, -1));
  }
  // Arrow marks: small triangles pointing outwards.
  p.setPen(Qt::NoPen);
  p.setBrush(text);
  // The tip lies at minus dir * 2 from the centre: dir 1 points up or left, dir -1 down or right.
  auto tri = [&](const QRect& box, int dir) {
    const QPoint c = box.center();
    QPolygon poly;
    if (bar == SB_VERT) {
      poly << QPoint(c.x() - 3, c.y() + dir * 2) << QPoint(c.x() + 3, c.y() + dir * 2)
           << QPoint(c.x(), c.y() - dir * 2);
    } else {
      poly << QPoint(c.x() + dir * 2, c.y() - 3) << QPoint(c.x() + dir * 2, c.y() + 3)
           << QPoint(c.x() - dir * 2, c.y());
    }
    p.drawPolygon(poly);
  };
  tri(a1, 1);
  tri(a2, -1);
  // Without this the drawRect for the thumb would fill it with the arrow colour still set as
  // brush.
  p.setBrush(Qt::NoBrush);
  if (g.thumb_len > 0 && !s.disabled && s.max > s.min) {
    p.fillRect(thumb, face);
    p.setPen(shadow);
    p.drawRect(thumb.adjusted(0, 0, -1, -1));
  }
}

// Which part of a bar a window point lies on: SB_LINEUP, SB_LINEDOWN,
// SB_PAGEUP, SB_PAGEDOWN or SB_THUMBTRACK; -1 outside.
int PartAt(Window* w, int bar, POINT p) {
  // Limits are half-open. On a 200 pixel bar starting at 0, with a 16 pixel thumb at 92, 0..16 is
  // SB_LINEUP, 17..91 SB_PAGEUP, 92..107 SB_THUMBTRACK, 108..182 SB_PAGEDOWN and 183..199
  // SB_LINEDOWN.
  const BarGeometry g = Geometry(w, bar);
  if (p.x < g.rect.left || p.x >= g.rect.right || p.y < g.rect.top || p.y >= g.rect.bottom)
    return -1;
  const int along = bar == SB_VERT ? p.y : p.x;
  if (along < g.start + g.arrow) return SB_LINEUP;
  if (along >= g.start + g.length - g.arrow) return SB_LINEDOWN;
  // With no thumb there is nothing to page towards, so the track counts as outside and a press
  // there starts no tracking.
  if (g.thumb_len == 0) return -1;
  if (along < g.thumb) return SB_PAGEUP;
  if (along >= g.thumb + g.thumb_len) return SB_PAGEDOWN;
  return SB_THUMBTRACK;
}

void Redraw(Window* w) {
  DrawNonClient(w);
  ScreenChanged(w);
}

// Returns whether the style had to change. The bit test is cast to bool because the masked style
// is the bit's own value, not 1, and would not compare equal to true.
bool SetVisibility(Window* w, int bar, bool show) {
  const DWORD bit = StyleOf(bar);
  if (static_cast<bool>(w->style & bit) == show) return false;
  SetWindowLongPtr(w->handle, GWL_STYLE, show ? (w->style | bit) : (w->style & ~bit));
  return true;
}

}  // namespace

void DrawNonClient(Window* w) {
  if (w->image.isNull()) return;
  // Called before the painter below is opened, since Qt allows only one active painter on an image
  // at a time.
  DrawFrameParts(w);  // a menu bar, a caption drawn here
  QPainter p(&w->image);
  const RECT& c = w->client;
  const int width = w->image.width(), height = w->image.height();
  // Borders: the frame line, then the sunken client edge inside it.
  int inset = 0;
  // A window with no parent that is not a popup gets no frame line here, so its client edge starts
  // at inset 0.
  const bool framed_top = w->parent == nullptr && !(w->style & WS_POPUP);
  if (!framed_top && (w->style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME))) {
    p.setPen(QColor::fromRgb(SysColor(COLOR_WINDOWFRAME)));
    p.drawRect(0, 0, width - 1, height - 1);
    inset = 1;
  }
  if (w->ex_style & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)) {
    p.setPen(QColor::fromRgb(SysColor(COLOR_BTNSHADOW)));
    // Each line nests one pixel inside the previous one. For a window 100 wide with a frame line,
    // inset is 1: the frame covers columns 0 to 99, this edge 1 to 98 and the inner one 2 to 97.
    p.drawRect(inset, inset, width - 1 - 2 * inset, height - 1 - 2 * inset);
    if (w->ex_style & WS_EX_CLIENTEDGE) {
      p.setPen(QColor::fromRgb(SysColor(COLOR_3DDKSHADOW)));
      p.drawRect(inset + 1, inset + 1, width - 3 - 2 * inset, height - 3 - 2 * inset);
    }
  }
  if (w->style & WS_VSCROLL) DrawBar(p, w, SB_VERT);
  if (w->style & WS_HSCROLL) DrawBar(p, w, SB_HORZ);
  // The square where both bars meet belongs to neither, so neither DrawBar call paints it.
  if ((w->style & WS_VSCROLL) && (w->style & WS_HSCROLL)) {
    p.fillRect(
        QRect(c.right, c.bottom, GetSystemMetrics(SM_CXVSCROLL), GetSystemMetrics(SM_CYHSCROLL)),
        QColor::fromRgb(SysColor(COLOR_BTNFACE)));
  }
}

// Takes screen coordinates and works in window coordinates, like the client rectangle. The client
// area and the bars are tested first, so FrameHitTest is asked only about what remains.
LRESULT NonClientHitTest(Window* w, POINT screen) {
  POINT o = WindowOrigin(w);
  const POINT p{screen.x - o.x, screen.y - o.y};
  if (p.x < 0 || p.y < 0 || p.x >= Width(w->rect) || p.y >= Height(w->rect)) return HTNOWHERE;
  const RECT& c = w->client;
  if (p.x >= c.left && p.x < c.right && p.y >= c.top && p.y < c.bottom) return HTCLIENT;
  if ((w->style & WS_VSCROLL) && p.x >= c.right && p.x < c.right + GetSystemMetrics(SM_CXVSCROLL) &&
      p.y >= c.top && p.y < c.bottom)
    return HTVSCROLL;
  if ((w->style & WS_HSCROLL) && p.y >= c.bottom &&
      p.y < c.bottom + GetSystemMetrics(SM_CYHSCROLL) && p.x >= c.left && p.x < c.right)
    return HTHSCROLL;
  // With both bars shown, everything to the right of and below the client area answers HTNOWHERE,
  // so a press on the corner starts neither bar.
  if ((w->style & WS_VSCROLL) && (w->style & WS_HSCROLL) && p.x >= c.right && p.y >= c.bottom)
    return HTNOWHERE;
  if (const LRESULT frame = FrameHitTest(w, p); frame != HTNOWHERE) return frame;
  return HTBORDER;
}

// The system's scroll-bar loop: the bar takes the capture, sends the scroll
// codes of the part pressed (repeating while the button is held on an arrow
// or the track), tracks the thumb, and ends with SB_ENDSCROLL when the button
// is released, the capture is lost (WM_CANCELMODE) or Escape is pressed.
bool ScrollBarTrack(Window* w, int bar, LRESULT, POINT screen) {
  const HWND hwnd = w->handle;
  // Held for the whole loop, because a window procedure run from here may destroy the window and
  // keep->dead is read afterwards.
  auto keep = Get(hwnd);
  ScrollBar& s = *BarOf(w, bar);
  if (s.disabled) return false;
  const UINT scroll_message = bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
  const POINT o = WindowOrigin(w);
  const POINT start{screen.x - o.x, screen.y - o.y};
  const int part = PartAt(w, bar, start);
  // Up to here nothing has been changed, so a false return leaves capture, timer and tracking
  // state alone.
  if (part < 0) return false;
  SetCapture(hwnd);
  // The first repeat comes after 400 ms, later ones after 50. A thumb drag needs no timer, and
  // repeat then stays 0.
  const UINT_PTR repeat = part == SB_THUMBTRACK ? 0 : SetTimer(nullptr, 0, 400, nullptr);
  const BarGeometry g0 = Geometry(w, bar);
  // Distance from the thumb's start to the press. Subtracting it during the drag keeps the thumb
  // from jumping to the pointer: a press at 100 on a thumb at 92 gives 8.
  const int grab = (bar == SB_VERT ? start.y : start.x) - g0.thumb;
  // Pressing the thumb sends nothing until it moves; an arrow or the track sends its code at once,
  // ahead of the first timer tick.
  if (part == SB_THUMBTRACK) {
    s.tracking = true;
    s.track = s.pos;
  } else {
    CallProc(w, scroll_message, MAKEWPARAM(part, 0), 0);
  }
  POINT last = start;
  MSG msg;
  while (!keep->dead && GetCapture() == hwnd) {
    const BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // GetMessage has taken WM_QUIT off the queue, so it is posted again for the outer message
      // loop to see.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == repeat) {
      SetTimer(nullptr, repeat, 50, nullptr);
      // Repeats only while the pointer is over the part first pressed. Paging therefore stops once
      // the thumb arrives under the pointer, and resumes if the pointer returns to that part.
      if (PartAt(w, bar, last) == part) CallProc(w, scroll_message, MAKEWPARAM(part, 0), 0);
      continue;
    }
    if (msg.message == WM_MOUSEMOVE && msg.hwnd == hwnd) {
      // Mouse messages carry client coordinates; adding the client origin gives the window
      // coordinates that PartAt and Geometry use.
      last = POINT{GET_X_LPARAM(msg.lParam) + w->client.left,
                   GET_Y_LPARAM(msg.lParam) + w->client.top};
      if (part == SB_THUMBTRACK) {
        // Taken again on each move, since the window may have changed its range or page while
        // handling the previous message.
        const BarGeometry g = Geometry(w, bar);
        const int free = g.length - 2 * g.arrow - g.thumb_len;
        const int along = (bar == SB_VERT ? last.y : last.x) - grab - (g.start + g.arrow);
        const int64_t span = int64_t{MaxPos(s)} - s.min;
        // The inverse of the thumb placement in Geometry: with 150 free pixels and a span of 90,
        // 75 pixels along gives position 45. Clamping holds the result between s.min and MaxPos
        // when the pointer leaves the bar.
        const int track =
            free > 0 ? static_cast<int>(s.min + int64_t{std::clamp(along, 0, free)} * span / free)
                     : s.min;
        // Moves that stay within one position send nothing. s.track is stored before the message
        // goes out, so a handler can read the full value through SIF_TRACKPOS; the message itself
        // has room for only 16 bits.
        if (track != s.track) {
          s.track = track;
          Redraw(w);
          CallProc(w, scroll_message, MAKEWPARAM(SB_THUMBTRACK, track), 0);
        }
      }
      continue;
    }
    // The final position is only reported, not stored in s.pos. A window that doesn't set it sees
    // the thumb return to the old position once tracking ends.
    if (msg.message == WM_LBUTTONUP) {
      if (part == SB_THUMBTRACK)
        CallProc(w, scroll_message, MAKEWPARAM(SB_THUMBPOSITION, s.track), 0);
      break;
    }
    // Escape skips SB_THUMBPOSITION, but SB_ENDSCROLL is still sent below.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) break;
    if ((msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) ||
        (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST))
      continue;  // other input is swallowed while the bar tracks
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  // The timer belongs to no window, so it must be stopped here even if the window is gone.
  if (repeat != 0) KillTimer(nullptr, repeat);
  if (keep->dead) return true;
  // Cleared before SB_ENDSCROLL, so that a handler asking for the track position gets s.pos again.
  s.tracking = false;
  // The loop may have ended because another window took the capture, which must then be left
  // alone.
  if (GetCapture() == hwnd) ReleaseCapture();
  CallProc(w, scroll_message, MAKEWPARAM(SB_ENDSCROLL, 0), 0);
  if (!keep->dead) Redraw(w);
  return true;
}

// ---------------------------------------------------------------------------
// The scroll-bar interface.

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw) {
  auto w = Get(hwnd);
  if (!w) return 0;
  if ((bar != SB_VERT && bar != SB_HORZ) || info == nullptr) {
    sys::SetLastError(bar == SB_CTL ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return 0;
  }
  ScrollBar& s = *BarOf(w.get(), bar);
  // Range, page and position are applied in this order because each is fitted to the ones before
  // it.
  if (info->fMask & SIF_RANGE) {
    s.min = info->nMin;
    // A reversed range collapses to the single position nMin, which keeps max >= min for MaxPos
    // and Geometry.
    s.max = std::max(info->nMax, info->nMin);
  }
  if (info->fMask & SIF_PAGE) s.page = info->nPage;
  const int64_t range = int64_t{s.max} - s.min + 1;
  // The page can't exceed the number of positions: range 0..9 with page 20 stores 10, leaving 0 as
  // the only position.
  if (static_cast<int64_t>(s.page) > range) s.page = static_cast<UINT>(range);
  if (info->fMask & SIF_POS) s.pos = info->nPos;
  // Done even when no position was passed, since a new range or page can strand the old one: 95 in
  // range 0..99 becomes 90 when the page is set to 10. MaxPos is never below s.min, as std::clamp
  // requires.
  s.pos = std::clamp(s.pos, s.min, MaxPos(s));
  // A call that sets only the position leaves visibility and the disabled flag alone. Range 0..9
  // with page 10 shows everything and has nothing to scroll; with page 9 one step remains and the
  // bar is useful.
  if (info->fMask & (SIF_RANGE | SIF_PAGE)) {
    // A bar with nothing to scroll is hidden, or only disabled when asked.
    const bool useful = s.max > s.min && int64_t{s.page} <= int64_t{s.max} - s.min;
    if (info->fMask & SIF_DISABLENOSCROLL) {
      s.disabled = !useful;
      SetVisibility(w.get(), bar, true);
    } else {
      s.disabled = false;
      SetVisibility(w.get(), bar, useful);
    }
  }
  if (redraw && !w->dead) Redraw(w.get());
  return s.pos;
}

// Only the fields selected in fMask are written; the others keep the caller's values.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if ((bar != SB_VERT && bar != SB_HORZ) || info == nullptr) {
    sys::SetLastError(bar == SB_CTL ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ScrollBar& s = *BarOf(w.get(), bar);
  if (info->fMask & SIF_RANGE) {
    info->nMin = s.min;
    info->nMax = s.max;
  }
  if (info->fMask & SIF_PAGE) info->nPage = s.page;
  if (info->fMask & SIF_POS) info->nPos = s.pos;
  // During a drag this is the thumb's position while nPos still holds the old one; otherwise both
  // are equal.
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s.tracking ? s.track : s.pos;
  return TRUE;
}

int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
  auto w = Get(hwnd);
  if (!w) return 0;
  if (bar != SB_VERT && bar != SB_HORZ) {
    sys::SetLastError(bar == SB_CTL ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Read before the update, because SetScrollInfo returns the new, clamped position and this
  // function returns the previous one.
  const int old = BarOf(w.get(), bar)->pos;
  SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, pos, 0};
  SetScrollInfo(hwnd, bar, &si, redraw);
  return old;
}

// A result of 0 can be a real position or a failure.
int GetScrollPos(HWND hwnd, int bar) {
  SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, 0, 0};
  return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

BOOL SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw) {
  // A reversed range is refused here, whereas SetScrollInfo would collapse it.
  if (max < min) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Passing SIF_RANGE also makes SetScrollInfo refit page and position and decide visibility, so
  // min equal to max hides the bar.
  SCROLLINFO si{sizeof si, SIF_RANGE, min, max, 0, 0, 0};
  if (!Get(hwnd)) return FALSE;
  SetScrollInfo(hwnd, bar, &si, redraw);
  return sys::GetLastError() == 0 || IsWindow(hwnd);
}

// Either pointer may be null if that end isn't wanted; on failure neither is written.
BOOL GetScrollRange(HWND hwnd, int bar, int* min, int* max) {
  SCROLLINFO si{sizeof si, SIF_RANGE, 0, 0, 0, 0, 0};
  if (!GetScrollInfo(hwnd, bar, &si)) return FALSE;
  if (min != nullptr) *min = si.nMin;
  if (max != nullptr) *max = si.nMax;
  return TRUE;
}

// Changes only the style bits; range, page and position are kept. A later SetScrollInfo with a
// range or page decides visibility anew.
BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if (bar == SB_CTL) {
    sys::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD style = w->style;
  const DWORD bits = bar == SB_BOTH ? (WS_VSCROLL | WS_HSCROLL) : StyleOf(bar);
  style = show ? (style | bits) : (style & ~bits);
  if (style != w->style) SetWindowLongPtr(hwnd, GWL_STYLE, static_cast<LONG_PTR>(style));
  return TRUE;
}

BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  // One flag covers both arrows and the thumb: ESB_DISABLE_BOTH sets it and other values clear it.
  // A disabled bar has grey arrows and no thumb, and ScrollBarTrack refuses it. The next
  // SetScrollInfo with a range or page overwrites the flag.
  const bool disable = arrows == ESB_DISABLE_BOTH;
  if (bar == SB_VERT || bar == SB_BOTH) w->vscroll.disabled = disable;
  if (bar == SB_HORZ || bar == SB_BOTH) w->hscroll.disabled = disable;
  Redraw(w.get());
  return TRUE;
}

// ---------------------------------------------------------------------------
// System values, fixed at 96 dots per inch so that layouts and tests do not
// depend on the machine.

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN:
    case SM_CXMAXIMIZED:
      return 1024;
    case SM_CYSCREEN:
    case SM_CYFULLSCREEN:
    case SM_CYMAXIMIZED:
      return 768;
    // Geometry uses SM_CYVSCROLL as the arrow length of both bars, so the vertical and horizontal
    // values should change together.
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL:
      return 17;
    // Geometry takes SM_CYVTHUMB as the thumb length, on either bar, when no page is set.
    case SM_CYVTHUMB:
    case SM_CXHTHUMB:
      return 17;
    case SM_CYCAPTION:
      return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return 3;
    case SM_CXFRAME:
    case SM_CYFRAME:
      return 4;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return 2;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR:
      return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    case SM_CYMENU:
      return 20;
    case SM_CXMIN:
      return 112;
    case SM_CYMIN:
      return 27;
    case SM_CXSIZE:
    case SM_CYSIZE:
      return 18;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
      return 4;
    case SM_CXDRAG:
    case SM_CYDRAG:
      return 4;
    case SM_MOUSEPRESENT:
      return 1;
    case SM_SWAPBUTTON:
      return 0;
    case SM_CMOUSEBUTTONS:
      return 3;
  }
  // An unlisted index gives 0 without setting an error, so it looks the same as a metric whose
  // value is 0.
  return 0;
}

// The action decides what type data must point to: a RECT, an int or a UINT.
BOOL SystemParametersInfo(UINT action, UINT, void* data, UINT) {
  if (data == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (action) {
    // The work area is the whole screen, 1024 by 768, read from GetSystemMetrics so that the two
    // agree.
    case SPI_GETWORKAREA:
      *static_cast<RECT*>(data) =
          RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
      return TRUE;
    case SPI_GETKEYBOARDDELAY:
      *static_cast<int*>(data) = 1;
      return TRUE;
    case SPI_GETKEYBOARDSPEED:
      *static_cast<int*>(data) = 31;
      return TRUE;
    case SPI_GETWHEELSCROLLLINES:
      *static_cast<UINT*>(data) = 3;
      return TRUE;
  }
  sys::SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

namespace {

// 0x00RRGGBB here (for the toolkit); GetSysColor answers 0x00BBGGRR.
// SetSysColors may change them from any thread.
constexpr COLORREF kDefaultColors[] = {
    0xC8C8C8, 0x000000, 0x99B4D1, 0xBFCDDB, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000, 0x000000,
    0x000000, 0xB4B4B4, 0xF4F7FC, 0xABABAB, 0x3399FF, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x6D6D6D,
    0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000, 0xFFFFE1,
};
// Derived from the table, so the index checks and the live array follow when a colour is added.
constexpr int kColorCount = static_cast<int>(sizeof kDefaultColors / sizeof kDefaultColors[0]);

// The first caller fills the table and call_once makes others wait, so no thread sees the zeros it
// starts with. Each entry is atomic by itself; a change of several colours can be seen half done.
std::atomic<COLORREF>* Colors() {
  static std::atomic<COLORREF> colors[kColorCount] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kColorCount; ++i) colors[i] = kDefaultColors[i];
  });
  return colors;
}

}  // namespace

COLORREF SysColor(int index) {
  if (index < 0 || index >= kColorCount) return 0;
  // Relaxed order is enough because each colour stands alone and no other data is published
  // through it.
  return Colors()[index].load(std::memory_order_relaxed);
}

BOOL SetSysColors(int count, const int* indexes, const COLORREF* colors) {
  // A count of 0 with null arrays is accepted; it changes no colour but still sends the
  // notification.
  if (count < 0 || (count > 0 && (indexes == nullptr || colors == nullptr))) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (int i = 0; i < count; ++i) {
    // A bad index is skipped without an error, and the remaining colours are still set.
    if (indexes[i] < 0 || indexes[i] >= kColorCount) continue;
    const COLORREF c = colors[i];
    // Swaps the red and blue bytes for storage and drops the top byte: 0x0000FF, red for the
    // caller, is stored as 0xFF0000.
    Colors()[indexes[i]] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
  }
  // The thread's top-level windows hear of it, as every window does on the
  // system.
  const std::vector<Window*> tops = State().top_levels;
  for (Window* top : tops) {
    if (Raw(top->handle) != nullptr) CallProc(top, WM_SYSCOLORCHANGE, 0, 0);
  }
  return TRUE;
}

// The same byte swap as in SetSysColors, which undoes itself, so a colour set there is read back
// unchanged apart from its top byte. The stored 0x99B4D1 is returned as 0xD1B499.
COLORREF GetSysColor(int index) {
  const COLORREF rgb = SysColor(index);
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

}  // namespace kelto::ui
