// Small common controls: the status window, the progress bar and the
// up-down control.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// Draws and runs three small controls, each as a window procedure over a record of its state held
// per thread and looked up by window handle. WM_NCCREATE makes the record and WM_NCDESTROY drops
// it; a message that finds no record goes to DefWindowProc. Setter messages change the record and
// mostly invalidate the window, and WM_PAINT later draws from what is stored. The up-down control
// also reaches outside itself: it reads and writes its buddy's text, may replace the buddy's
// window procedure, and asks the parent before a step. RegisterBarClasses must run before a window
// of these classes can be made.
DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }

// ---------------------------------------------------------------------------
// Status window.

struct Status {
  // rights, texts and kinds are parallel: entry i of each describes part i. SB_SETPARTS resizes
  // all three together, and the painting and text messages index them on that basis. There is at
  // least one part from the start.
  std::vector<int> rights{-1};  // right edges of the parts, -1 to the end
  std::vector<std::string> texts{""};
  std::vector<WPARAM> kinds{0};  // SBT_* of each part
  // Kept apart from texts, so switching simple mode on and off leaves the parts' own texts as they
  // were.
  std::string simple_text;
  bool simple = false;
  int min_height = 0;
  HFONT font = nullptr;
};

// The records are thread_local, so a bar's state is found only from the thread whose WM_NCCREATE
// made it.
ControlRecords<Status>& Statuses() {
  thread_local ControlRecords<Status> records;
  return records;
}

// Measures the current font and adds 7 pixels, with min_height as a floor: a font 16 high gives
// 23, or 30 when min_height is 30. The old font goes back into the device context before it is
// released.
int StatusHeight(HWND hwnd, const Status& s) {
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, s.font ? s.font : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  return std::max(s.min_height, static_cast<int>(tm.tmHeight) + 7);
}

// Along the bottom of the parent's client area, its full width.
void PlaceStatus(HWND hwnd, const Status& s) {
  const DWORD style = StyleOf(hwnd);
  HWND parent = GetParent(hwnd);
  // Without a parent there is nothing to align to, and CCS_NOPARENTALIGN leaves position and size
  // to the owner.
  if (parent == nullptr || (style & CCS_NOPARENTALIGN)) return;
  RECT r;
  GetClientRect(parent, &r);
  // CCS_NORESIZE keeps the height the window has now; otherwise the height follows the font, which
  // is why WM_SETFONT places the bar again.
  const int h = (style & CCS_NORESIZE) ? [&] {
    RECT own;
    GetWindowRect(hwnd, &own);
    return static_cast<int>(own.bottom - own.top);
  }()
                                       : StatusHeight(hwnd, s);
  // Both low bits are compared as one value, because CCS_BOTTOM contains the CCS_TOP bit and a
  // plain bit test would match it too.
  const bool top = (style & 0x3) == CCS_TOP;
  SetWindowPos(hwnd, nullptr, 0, top ? 0 : r.bottom - h, r.right, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Gives a part's rectangle from the right edges. With rights 100, 250, -1 and a client width of
// 400, part 1 runs from 104 to 250 and part 2 from 254 to 400. A right edge left of the start
// gives an empty width, not a negative one. Outside simple mode, part must be below rights.size();
// SB_GETRECT checks this before calling.
RECT PartRect(HWND hwnd, const Status& s, int part) {
  RECT client;
  GetClientRect(hwnd, &client);
  if (s.simple) return RECT{2, 2, client.right - 2, client.bottom};
  const int left = part == 0 ? 0 : s.rights[part - 1] + 2;
  const int right = s.rights[part] < 0 ? client.right : s.rights[part];
  return RECT{left + 2, 2, std::max(left + 2, right), client.bottom};
}

// Fills the whole client area first, since WM_ERASEBKGND does nothing, and then draws part by
// part. Simple mode is treated as one part of kind 0 whose text is simple_text.
void PaintStatus(HWND hwnd, Status& s, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ old = SelectObject(dc, s.font ? s.font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  const int parts = s.simple ? 1 : static_cast<int>(s.rights.size());
  for (int i = 0; i < parts; ++i) {
    RECT r = PartRect(hwnd, s, i);
    const WPARAM kind = s.simple ? 0 : s.kinds[i];
    // DrawEdge without BF_ADJUST leaves r as it was, so the text and the owner's drawing both
    // start from the full part.
    if (!(kind & SBT_NOBORDERS)) DrawEdge(dc, &r, (kind & SBT_POPOUT) ? BDR_RAISEDINNER : BDR_SUNKENOUTER, BF_RECT);
    // The parent draws the content of such a part, inside the border already drawn; itemID tells
    // it which part is meant.
    if (kind & SBT_OWNERDRAW) {
      DRAWITEMSTRUCT di{};
      di.CtlID = static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID));
      di.itemID = static_cast<UINT>(i);
      di.hwndItem = hwnd;
      di.hDC = dc;
      di.rcItem = r;
      di.itemData = reinterpret_cast<uintptr_t>(s.texts[i].data());
      SendMessage(GetParent(hwnd), WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
      continue;
    }
    InflateRect(&r, -3, 0);
    const std::string& text = s.simple ? s.simple_text : s.texts[i];
    // Tabs split a part's text into left, centred and right pieces.
    std::string pieces[3];
    int which = 0;
    for (char c : text) {
      // The first two tabs switch to the next piece and any later tab stays in the right one.
      // "Ready\tLn 4\tCol 9" gives three pieces, while "\tLn 4" leaves the left one empty and
      // draws only in the centre.
      if (c == '\t' && which < 2) {
        ++which;
        continue;
      }
      pieces[which] += c;
    }
    const UINT aligns[3] = {DT_LEFT, DT_CENTER, DT_RIGHT};
    for (int k = 0; k < 3; ++k) {
      if (pieces[k].empty()) continue;
      // All pieces share the same rectangle and differ only in alignment, so long ones can
      // overlap. DT_NOPREFIX shows an ampersand as it is instead of underlining the next letter.
      DrawText(dc, pieces[k].data(), static_cast<int>(pieces[k].size()), &r,
               aligns[k] | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
  }
  SelectObject(dc, old);
}

// Handles the window's life first, then the record's messages. The window text is answered here
// from part 0 and does not go through DefWindowProc, so WM_SETTEXT and SB_SETTEXT on part 0 change
// the same string.
LRESULT StatusProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Status* s = Statuses().Make(hwnd);
    const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lparam);
    // The title given at creation becomes the text of part 0; a null name leaves it empty.
    if (cs != nullptr && cs->lpszName != nullptr) s->texts[0] = cs->lpszName;
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Statuses().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Status* s = Statuses().Of(hwnd);
  if (s == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CREATE:
      PlaceStatus(hwnd, *s);
      return 0;
    case WM_SIZE:
      // A parent passes its WM_SIZE on: the bar places itself again. Its own
      // WM_SIZE from that move does not move it further.
      if (lparam == 0 || wparam == SIZE_RESTORED) {
        // Brings the bar's corner into parent coordinates to see whether it already fits. In a
        // parent client area of 640 by 480, a bar 640 wide and 23 high at y 457 ends at 480 and is
        // left alone, which is what ends the chain of WM_SIZE messages.
        RECT parent_client;
        if (GetParent(hwnd) && GetClientRect(GetParent(hwnd), &parent_client)) {
          RECT own;
          GetWindowRect(hwnd, &own);
          POINT p{own.left, own.top};
          ScreenToClient(GetParent(hwnd), &p);
          const int h = own.bottom - own.top;
          if (own.right - own.left != parent_client.right || p.y + h != parent_client.bottom)
            PlaceStatus(hwnd, *s);
        }
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wparam);
      PlaceStatus(hwnd, *s);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case WM_SETTEXT:
      s->texts[0] = lparam ? reinterpret_cast<const char*>(lparam) : "";
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(s->texts[0].size());
      if (wparam == 0 || lparam == 0) return 0;
      // wparam counts the terminator, so 5 copies at most 4 characters. The zero case has returned
      // above; without that, the subtraction would wrap to a huge count.
      const size_t n = std::min(static_cast<size_t>(wparam) - 1, s->texts[0].size());
      s->texts[0].copy(reinterpret_cast<char*>(lparam), n);
      reinterpret_cast<char*>(lparam)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    // Reporting the background as erased avoids painting it twice, as PaintStatus fills it.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      PaintStatus(hwnd, *s, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case SB_SETTEXT: {
      // The low byte of wparam is the part and the next byte carries the SBT_* flags, which are
      // stored still shifted so they can be tested against the constants directly.
      const size_t part = wparam & 0xFF;
      const std::string text = lparam && !(wparam & SBT_OWNERDRAW) ? reinterpret_cast<const char*>(lparam) : "";
      if (part == SB_SIMPLEID) {
        s->simple_text = text;
      } else {
        // Parts are never added here; an index past the ones set by SB_SETPARTS fails and changes
        // nothing.
        if (part >= s->texts.size()) return FALSE;
        s->texts[part] = text;
        s->kinds[part] = wparam & 0xFF00;
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case SB_GETTEXT:
    case SB_GETTEXTLENGTH: {
      const size_t part = wparam & 0xFF;
      if (part >= s->texts.size()) return 0;
      const std::string& text = s->texts[part];
      if (message == SB_GETTEXT && lparam) std::memcpy(reinterpret_cast<char*>(lparam), text.c_str(), text.size() + 1);
      // The length goes in the low word and the part's SBT_* kind in the high word, for both
      // messages.
      return MAKELPARAM(static_cast<int>(text.size()), static_cast<int>(s->kinds[part]));
    }
    case SB_SETPARTS: {
      const auto* rights = reinterpret_cast<const int*>(lparam);
      const size_t n = static_cast<size_t>(wparam);
      // 256 is the most parts that the one-byte index of SB_SETTEXT and SB_GETTEXT can name.
      if (rights == nullptr || n == 0 || n > 256) return FALSE;
      s->rights.assign(rights, rights + n);
      // Parts that remain keep their text and kind, new ones start empty with kind 0, and those
      // cut off lose theirs.
      s->texts.resize(n);
      s->kinds.resize(n);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case SB_GETPARTS: {
      auto* rights = reinterpret_cast<int*>(lparam);
      if (rights != nullptr) {
        // Copies no more than the caller asked for, yet returns the full number of parts, so a
        // call with a null array can be used to learn the size needed.
        for (size_t i = 0; i < std::min(static_cast<size_t>(wparam), s->rights.size()); ++i)
          rights[i] = s->rights[i];
      }
      return static_cast<LRESULT>(s->rights.size());
    }
    case SB_GETBORDERS: {
      auto* borders = reinterpret_cast<int*>(lparam);
      if (borders == nullptr) return FALSE;
      borders[0] = 0;
      borders[1] = 2;
      borders[2] = 2;
      return TRUE;
    }
    case SB_SETMINHEIGHT:
      // Only stored here: the bar keeps its present height until PlaceStatus next runs, for
      // example on the parent's next WM_SIZE.
      s->min_height = static_cast<int>(wparam);
      return 0;
    case SB_SIMPLE:
      s->simple = wparam != 0;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case SB_ISSIMPLE:
      return s->simple;
    case SB_GETRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      // In simple mode the index is ignored, as the one rectangle covers the bar.
      if (r == nullptr || (!s->simple && wparam >= s->rights.size())) return FALSE;
      *r = PartRect(hwnd, *s, s->simple ? 0 : static_cast<int>(wparam));
      return TRUE;
    }
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Progress bar.

struct Progress {
  int min = 0;
  int max = 100;
  // Changed only through SetProgress, which holds it within min to max.
  int pos = 0;
  int step = 10;
};

ControlRecords<Progress>& Progresses() {
  thread_local ControlRecords<Progress> records;
  return records;
}

// A sum of positions and steps, any of which the caller chose, as an int.
int Saturate(int64_t v) {
  // The sums are made in 64 bits first, so two ints cannot overflow there; 2147483640 plus 10 then
  // becomes 2147483647 instead of a negative number.
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Every change of position comes through here. The upper bound is raised to min when the range is
// reversed, because std::clamp needs its low bound not above its high one; a range of 50 to 10
// pins the position at 50. An unchanged position causes no repaint.
void SetProgress(HWND hwnd, Progress& p, int pos) {
  pos = std::clamp(pos, p.min, std::max(p.min, p.max));
  if (pos != p.pos) {
    p.pos = pos;
    InvalidateRect(hwnd, nullptr, TRUE);
  }
}

void PaintProgress(HWND hwnd, const Progress& p, HDC dc) {
  RECT r;
  GetClientRect(hwnd, &r);
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  RECT edge = r;
  DrawEdge(dc, &edge, BDR_SUNKENOUTER, BF_RECT);
  InflateRect(&r, -2, -2);
  // At least 1, so an empty range does not divide by zero below.
  const int span = std::max(1, p.max - p.min);
  const int width = r.right - r.left;
  // The product is taken in 64 bits, since width times position can pass the int range. With an
  // inner width of 200, range 0 to 100 and position 25, 50 pixels are filled.
  const int filled = static_cast<int>(static_cast<int64_t>(width) * (p.pos - p.min) / span);
  if (StyleOf(hwnd) & PBS_SMOOTH) {
    RECT bar{r.left, r.top, r.left + filled, r.bottom};
    FillRect(dc, &bar, GetSysColorBrush(COLOR_HIGHLIGHT));
    return;
  }
  // Blocks two thirds of the height wide, with a gap of 2.
  const int block = std::max(2, (r.bottom - r.top) * 2 / 3);
  // Blocks start while x is short of the filled edge and are drawn whole, clipped only at the
  // inner right edge. With an inner height of 18 a block is 12 wide and the stride is 14, so 50
  // filled pixels draw blocks at 0, 14, 28 and 42, the last reaching 54.
  for (int x = r.left; x < r.left + filled; x += block + 2) {
    RECT b{x, r.top, std::min(x + block, static_cast<int>(r.right)), r.bottom};
    FillRect(dc, &b, GetSysColorBrush(COLOR_HIGHLIGHT));
  }
}

LRESULT ProgressProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Progresses().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Progresses().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Progress* p = Progresses().Of(hwnd);
  if (p == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      PaintProgress(hwnd, *p, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // Taken before the change, as the message returns the old range. Each bound is cut to 16
      // bits, so a range set with PBM_SETRANGE32 may not come back whole.
      const LRESULT old = MAKELPARAM(p->min, p->max);
      // PBM_SETRANGE packs two unsigned 16-bit bounds into lparam; the 32-bit message gives each
      // bound a parameter of its own and allows negative ones.
      if (message == PBM_SETRANGE) {
        p->min = LOWORD(static_cast<uintptr_t>(lparam));
        p->max = HIWORD(static_cast<uintptr_t>(lparam));
      } else {
        p->min = static_cast<int>(wparam);
        p->max = static_cast<int>(lparam);
      }
      // Pulls the old position into the new range.
      SetProgress(hwnd, *p, p->pos);
      // Needed even when the position stayed the same, because the filled share depends on the
      // range too.
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
    case PBM_GETRANGE:
      return wparam ? p->min : p->max;
    case PBM_SETPOS: {
      const int old = p->pos;
      SetProgress(hwnd, *p, static_cast<int>(wparam));
      return old;
    }
    case PBM_DELTAPOS: {
      const int old = p->pos;
      // The cast makes the delta signed again, so a caller can move the bar back.
      SetProgress(hwnd, *p, Saturate(int64_t{p->pos} + static_cast<int>(wparam)));
      return old;
    }
    case PBM_SETSTEP: {
      const int old = p->step;
      p->step = static_cast<int>(wparam);
      return old;
    }
    case PBM_STEPIT: {
      const int old = p->pos;
      int64_t next = int64_t{p->pos} + p->step;
      // Passing max carries the excess over from min: in a range of 0 to 100, position 95 with
      // step 10 goes to 105 and then to 5. Reaching max exactly does not wrap. A step larger than
      // the range is still clamped in SetProgress.
      if (next > p->max) next = int64_t{p->min} + (next - p->max);
      SetProgress(hwnd, *p, Saturate(next));
      return old;
    }
    case PBM_GETPOS:
      return p->pos;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Up-down control.

struct UpDown {
  int min = 100;  // the system's default range runs from 100 down to 0
  int max = 0;
  int pos = 0;
  int base = 10;
  // Not owned: the up-down control may move the buddy, set its text and replace its procedure, but
  // does not destroy it.
  HWND buddy = nullptr;
  // The buddy's own procedure, set only while UDS_ARROWKEYS has put BuddyProc in its place.
  WNDPROC buddy_proc = nullptr;
  int pressed = 0;  // +1 the increasing arrow, -1 the other, 0 none
};

ControlRecords<UpDown>& UpDowns() {
  thread_local ControlRecords<UpDown> records;
  return records;
}

// Text for the buddy: hexadecimal with a 0x prefix, or decimal with optional commas. ParseBuddy
// has to accept what this writes in decimal, so a new separator here needs handling there.
std::string Format(int value, int base, bool thousands) {
  char buffer[32];
  if (base == 16) {
    std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(value));
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%d", value < 0 ? -value : value);
  std::string digits = buffer;
  if (thousands) {
    // Works from the right so that the earlier positions stay valid: 1234567 becomes 1234,567 and
    // then 1,234,567. The sign is added afterwards and so never counts as a digit.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  }
  return value < 0 ? "-" + digits : digits;
}

// Reads the buddy's text back as a number in the given base. Commas and spaces are dropped, so
// "1,234" gives 1234; empty text, trailing characters as in "12a", or a value outside int give
// false and leave *out untouched.
bool ParseBuddy(HWND buddy, int base, int* out) {
  char text[64];
  GetWindowText(buddy, text, sizeof text);
  std::string s;
  for (char c : text) {
    if (c == '\0') break;
    if (c != ',' && c != ' ') s += c;
  }
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, base == 16 ? 16 : 10);
  if (end == nullptr || *end != '\0') return false;
  // long can be wider than int, so the range is checked before the cast.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(v);
  return true;
}

void ShowPos(HWND hwnd, const UpDown& u) {
  // Without UDS_SETBUDDYINT the buddy's text belongs to the program and is not overwritten.
  if (u.buddy == nullptr || !(StyleOf(hwnd) & UDS_SETBUDDYINT)) return;
  SetWindowText(u.buddy, Format(u.pos, u.base, !(StyleOf(hwnd) & UDS_NOTHOUSANDS)).c_str());
}

// One step up (+1) or down (-1) as a user makes it.
void Step(HWND hwnd, int direction) {
  UpDown* u = UpDowns().Of(hwnd);
  if (u == nullptr) return;
  // Starts from what the user may have typed since the last step; text that does not parse leaves
  // the stored position as the start.
  if (u->buddy != nullptr && (StyleOf(hwnd) & UDS_SETBUDDYINT)) ParseBuddy(u->buddy, u->base, &u->pos);
  // The arrow that points up moves toward max, whichever way the range runs.
  const int delta = (u->max >= u->min ? 1 : -1) * direction;
  NMUPDOWN nm{};
  nm.iPos = u->pos;
  nm.iDelta = delta;
  // The parent is asked before anything moves: a nonzero answer cancels the step, and otherwise
  // iDelta is read back from nm with any change it made.
  if (NotifyParent(hwnd, UDN_DELTAPOS, &nm.hdr)) return;
  // The notification can run any code in the parent, even destroying this control, so the record
  // is looked up again before use.
  u = UpDowns().Of(hwnd);
  if (u == nullptr) return;
  const int lo = std::min(u->min, u->max), hi = std::max(u->min, u->max);
  // The parent may have changed the delta to anything.
  const int64_t wanted = int64_t{u->pos} + nm.iDelta;
  // UDS_WRAP goes to the far end and does not carry the excess over: in a range of 0 to 10,
  // position 8 with delta 5 wants 13 and lands on 0. Without the style it stops at 10.
  int next = Saturate(wanted);
  if (wanted < lo) next = (StyleOf(hwnd) & UDS_WRAP) ? hi : lo;
  if (wanted > hi) next = (StyleOf(hwnd) & UDS_WRAP) ? lo : hi;
  if (next == u->pos) return;
  u->pos = next;
  ShowPos(hwnd, *u);
  // The position and the buddy's text are already updated when the parent hears of it. The scroll
  // message holds just the low 16 bits of the position.
  HWND parent = GetParent(hwnd);
  if (parent != nullptr)
    SendMessage(parent, (StyleOf(hwnd) & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL,
                MAKEWPARAM(SB_THUMBPOSITION, next), reinterpret_cast<LPARAM>(hwnd));
}

LRESULT BuddyProc(HWND buddy, UINT message, WPARAM wparam, LPARAM lparam);

// The up-down controls whose buddies take their arrow keys.
std::vector<std::pair<HWND, HWND>>& BuddyLinks() {
  thread_local std::vector<std::pair<HWND, HWND>> links;  // (buddy, up-down)
  return links;
}

// Stands in for the procedure of a buddy with UDS_ARROWKEYS. Up and down key presses become steps
// of the linked control and go no further; other messages pass to the procedure saved in the
// up-down's record, found through BuddyLinks.
LRESULT BuddyProc(HWND buddy, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND updown = nullptr;
  for (const auto& [b, u] : BuddyLinks()) {
    if (b == buddy) updown = u;
  }
  UpDown* u = UpDowns().Of(updown);
  if (u == nullptr) return DefWindowProc(buddy, message, wparam, lparam);
  const WNDPROC old = u->buddy_proc;
  if (message == WM_KEYDOWN && (wparam == VK_UP || wparam == VK_DOWN)) {
    Step(updown, wparam == VK_UP ? 1 : -1);
    return 0;
  }
  // Adds to the buddy's own answer. Without DLGC_WANTARROWS a dialog would use the arrow keys to
  // move the focus, and they would not arrive here.
  if (message == WM_GETDLGCODE)
    return CallWindowProc(old, buddy, message, wparam, lparam) | DLGC_WANTARROWS;
  return CallWindowProc(old, buddy, message, wparam, lparam);
}

// Undoes SetBuddy's link, and does nothing when there is no buddy. The alignment is not undone:
// the old buddy keeps its reduced size.
void Unlink(HWND updown, UpDown& u) {
  if (u.buddy == nullptr) return;
  // The saved procedure goes back only if the buddy still exists and BuddyProc is still its
  // current procedure; if something else was installed on top, writing here would cut that out.
  if (u.buddy_proc != nullptr && IsWindow(u.buddy) &&
      GetWindowLongPtr(u.buddy, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&BuddyProc))
    SetWindowLongPtr(u.buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(u.buddy_proc));
  auto& links = BuddyLinks();
  links.erase(std::remove_if(links.begin(), links.end(), [&](const auto& l) { return l.second == updown; }),
              links.end());
  u.buddy = nullptr;
  u.buddy_proc = nullptr;
}

void SetBuddy(HWND hwnd, UpDown& u, HWND buddy) {
  // Comes first so the former buddy gets its procedure back while the record still holds it.
  // Setting the same buddy twice would otherwise save BuddyProc as the old procedure and make it
  // call itself.
  Unlink(hwnd, u);
  u.buddy = buddy;
  if (buddy == nullptr) return;
  const DWORD style = StyleOf(hwnd);
  if (style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) {
    // Beside the buddy, which gives up the room.
    RECT b, own;
    GetWindowRect(buddy, &b);
    GetWindowRect(hwnd, &own);
    const int w = own.right - own.left;
    POINT p{b.left, b.top};
    // GetWindowRect gives screen coordinates, while MoveWindow on a child takes those of the
    // parent's client area.
    ScreenToClient(GetParent(buddy), &p);
    // The pair keeps the buddy's former width: a buddy 100 wide with a control 16 wide shrinks to
    // 84, and under UDS_ALIGNRIGHT the control starts 84 pixels from the buddy's left.
    const int bw = std::max(0, static_cast<int>(b.right - b.left) - w);
    const int bh = b.bottom - b.top;
    if (style & UDS_ALIGNRIGHT) {
      MoveWindow(buddy, p.x, p.y, bw, bh, TRUE);
      MoveWindow(hwnd, p.x + bw, p.y, w, bh, TRUE);
    } else {
      MoveWindow(hwnd, p.x, p.y, w, bh, TRUE);
      MoveWindow(buddy, p.x + w, p.y, bw, bh, TRUE);
    }
  }
  if (style & UDS_ARROWKEYS) {
    u.buddy_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtr(buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&BuddyProc)));
    BuddyLinks().push_back({buddy, hwnd});
  }
  ShowPos(hwnd, u);
}

void PaintUpDown(HWND hwnd, const UpDown& u, HDC dc) {
  RECT r;
  GetClientRect(hwnd, &r);
  const bool horz = StyleOf(hwnd) & UDS_HORZ;
  RECT first = r, second = r;
  // The client area is halved at the same middle that the mouse test in UpDownProc uses; the two
  // must stay in step, or a click would press the other arrow.
  if (horz) {
    first.right = second.left = (r.left + r.right) / 2;
  } else {
    first.bottom = second.top = (r.top + r.bottom) / 2;
  }
  // First: the up (or right) arrow, second: the down (or left) one.
  RECT* up = horz ? &second : &first;
  RECT* down = horz ? &first : &second;
  for (int k = 0; k < 2; ++k) {
    RECT* b = k == 0 ? up : down;
    const bool pressed = (k == 0 && u.pressed > 0) || (k == 1 && u.pressed < 0);
    FillRect(dc, b, GetSysColorBrush(COLOR_BTNFACE));
    RECT edge = *b;
    DrawEdge(dc, &edge, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    HGDIOBJ old = SelectObject(dc, GetStockObject(BLACK_PEN));
    const int cx = (b->left + b->right) / 2, cy = (b->top + b->bottom) / 2;
    for (int i = 0; i < 3; ++i) {
      if (horz) {
        const int x = k == 0 ? cx - 1 + i : cx + 1 - i;
        MoveToEx(dc, x, cy - 2 + i, nullptr);
        LineTo(dc, x, cy + 3 - i);
      } else {
        const int y = k == 0 ? cy - 1 + i : cy + 1 - i;
        MoveToEx(dc, cx - 2 + i, y, nullptr);
        LineTo(dc, cx + 3 - i, y);
      }
    }
    SelectObject(dc, old);
  }
}

LRESULT UpDownProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    UpDowns().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    // Unlink must run before Drop, since the buddy's saved procedure is in the record; dropped
    // first, the buddy would be left with BuddyProc and no way back.
    if (UpDown* u = UpDowns().Of(hwnd)) Unlink(hwnd, *u);
    UpDowns().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  UpDown* u = UpDowns().Of(hwnd);
  if (u == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CREATE:
      if (StyleOf(hwnd) & UDS_AUTOBUDDY) {
        // The buddy is the sibling made just before. Handles grow with each
        // window made, and the z-order may not tell (a dialog moves each
        // control to the bottom once it is made).
        HWND previous = nullptr;
        // Takes the greatest handle below this one: for handle 7 among siblings 3, 5 and 9 it
        // picks 5.
        for (HWND c = GetWindow(GetParent(hwnd), GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
          if (c != hwnd && c < hwnd && (previous == nullptr || c > previous)) previous = c;
        }
        if (previous != nullptr) SetBuddy(hwnd, *u, previous);
      }
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      PaintUpDown(hwnd, *u, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      RECT r;
      GetClientRect(hwnd, &r);
      const bool horz = StyleOf(hwnd) & UDS_HORZ;
      const bool up = horz ? GET_X_LPARAM(lparam) >= (r.left + r.right) / 2
                           : GET_Y_LPARAM(lparam) < (r.top + r.bottom) / 2;
      u->pressed = up ? 1 : -1;
      SetCapture(hwnd);
      InvalidateRect(hwnd, nullptr, FALSE);
      // Comes last because the parent may destroy the control while handling the step; u is not
      // used afterwards.
      Step(hwnd, up ? 1 : -1);
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
      if (u->pressed != 0) {
        // Cleared before ReleaseCapture, whose WM_CAPTURECHANGED then finds nothing pressed and
        // does no more work.
        u->pressed = 0;
        InvalidateRect(hwnd, nullptr, FALSE);
        if (message == WM_LBUTTONUP && GetCapture() == hwnd) ReleaseCapture();
      }
      return 0;
    case UDM_SETRANGE:
      // The low word is max and the high word min, each read as a signed 16-bit number so that
      // negative bounds survive. UDM_SETRANGE32 passes min first.
      u->max = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
      u->min = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam)));
      return 0;
    case UDM_SETRANGE32:
      u->min = static_cast<int>(wparam);
      u->max = static_cast<int>(lparam);
      return 0;
    case UDM_GETRANGE:
      return MAKELPARAM(u->max, u->min);
    case UDM_GETRANGE32:
      if (wparam) *reinterpret_cast<int*>(wparam) = u->min;
      if (lparam) *reinterpret_cast<int*>(lparam) = u->max;
      return 0;
    case UDM_SETPOS: {
      const int old = u->pos;
      const int lo = std::min(u->min, u->max), hi = std::max(u->min, u->max);
      // Only the low word is taken, with its sign, and then clamped; lo and hi are sorted first
      // because the range may run downward, as the default one does.
      u->pos = std::clamp(static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)))), lo, hi);
      ShowPos(hwnd, *u);
      return old;
    }
    case UDM_GETPOS: {
      if (u->buddy != nullptr && (StyleOf(hwnd) & UDS_SETBUDDYINT)) {
        int v = 0;
        // The 1 in the high word tells the caller that the buddy's text was no number; the low
        // word then holds the last known position.
        if (!ParseBuddy(u->buddy, u->base, &v)) return MAKELPARAM(u->pos, 1);
        u->pos = v;
      }
      return MAKELPARAM(u->pos, 0);
    }
    case UDM_SETBUDDY: {
      // Read before SetBuddy, which clears the field through Unlink.
      HWND old = u->buddy;
      SetBuddy(hwnd, *u, reinterpret_cast<HWND>(wparam));
      return reinterpret_cast<LRESULT>(old);
    }
    case UDM_GETBUDDY:
      return reinterpret_cast<LRESULT>(u->buddy);
    case UDM_SETBASE: {
      // Other bases are refused with 0, which cannot be mistaken for a former base, as that is 10
      // or 16.
      if (wparam != 10 && wparam != 16) return 0;
      const int old = u->base;
      u->base = static_cast<int>(wparam);
      ShowPos(hwnd, *u);
      return old;
    }
    case UDM_GETBASE:
      return u->base;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

void Register(const char* name, WNDPROC proc, UINT style) {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | style;
  wc.lpfnWndProc = proc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A class background given as a system colour index plus 1 stands for that colour's brush, so no
  // brush has to be made or freed.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
  wc.lpszClassName = name;
  RegisterClass(&wc);
}

}  // namespace

// The redraw styles repaint the whole control on a change of size, which these need because part
// edges, filled width and arrow halves all derive from the client area.
void RegisterBarClasses() {
  Register(STATUSCLASSNAME, StatusProc, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS);
  Register(PROGRESS_CLASS, ProgressProc, CS_HREDRAW | CS_VREDRAW);
  Register(UPDOWN_CLASS, UpDownProc, CS_HREDRAW | CS_VREDRAW);
}

// Made with no size or place of its own: WM_CREATE runs PlaceStatus, which sets both from the
// parent and the font. The text ends up in part 0.
HWND CreateStatusWindow(LONG style, const char* text, HWND parent, UINT id) {
  return CreateWindowEx(0, STATUSCLASSNAME, text, static_cast<DWORD>(style), 0, 0, 0, 0, parent,
                        reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
}

}  // namespace kelto::ui
