// The EDIT class: single-line and multiline text fields with a selection,
// the caret, keyboard and mouse editing, a length limit, one level of undo,
// password and case styles, and the EM_ messages and EN_ notifications.
// Multiline text breaks only at its own line ends (CR LF).
#include <algorithm>
#include <string>
#include <vector>

#include "platform/sys/text1252.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// Runs an edit field as a window procedure over one Edit record per window, found again from the
// handle on each message. Keys, mouse and messages end in two paths: Select moves the selection,
// and Replace changes the text. Both then scroll the caret into view and ask for a repaint, and a
// text change also notifies the parent. The width and line helpers measure with the same font and
// masking that Paint draws with, so clicks, caret and text agree. Line starts are not stored but
// worked out from the text whenever they are needed.
constexpr size_t kDefaultLimit = 0x7FFFFFFE;
constexpr int kMargin = 1;  // pixels between the border and the text

// State of one field. Positions are byte offsets into text, with CR and LF counting as one each.
// Both anchor and caret must stay within 0..text.size(), since substr throws on a start past the
// end; code that shortens the text must bring them back in range.
struct Edit {
  std::string text;
  size_t anchor = 0;  // the selection is anchor..caret, either way round
  size_t caret = 0;
  size_t limit = kDefaultLimit;
  bool modified = false;
  bool focus = false;
  bool dragging = false;
  char password = 0;
  HFONT font = nullptr;
  int scroll_x = 0;      // pixels of a single line scrolled off to the left
  int first_line = 0;    // multiline: the top line shown
  std::string undo_text;  // the text before the last change, for EM_UNDO
  // Where the caret goes on EM_UNDO. It belongs to undo_text, so the two are saved and exchanged
  // together.
  size_t undo_caret = 0;
  bool can_undo = false;
};

// The records are thread_local: a window's record is found only on the thread that made it.
ControlRecords<Edit>& Edits() {
  thread_local ControlRecords<Edit> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }
bool Multiline(HWND h) { return StyleOf(h) & ES_MULTILINE; }

size_t SelStart(const Edit& e) { return std::min(e.anchor, e.caret); }
size_t SelEnd(const Edit& e) { return std::max(e.anchor, e.caret); }

// The line starts of the text (multiline), always at least one.
std::vector<size_t> LineStarts(const std::string& text) {
  // The loop tests i + 1 < size rather than i < size - 1, which would wrap on an empty text.
  // "ab\r\ncd" gives {0, 4}, and "ab\r\n" also gives {0, 4}, so a final CR LF opens an empty last
  // line where the caret can stand.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\r' && text[i + 1] == '\n') starts.push_back(i + 2);
  }
  return starts;
}

// Picks the last start that is not after pos. As the first start is 0 there is a match for any
// pos, and one past the end of the text falls on the last line.
size_t LineOf(const std::vector<size_t>& starts, size_t pos) {
  size_t line = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (starts[i] <= pos) line = i;
  }
  return line;
}

size_t LineEnd(const std::string& text, const std::vector<size_t>& starts, size_t line) {
  if (line + 1 < starts.size()) return starts[line + 1] - 2;
  return text.size();
}

// Masks byte for byte, so the shown string has the length of the real one and offsets fit both.
// Measuring the bare text instead would put the caret in the wrong place in a password field.
std::string Shown(const Edit& e, const std::string& s) {
  return e.password ? std::string(s.size(), e.password) : s;
}

// Holds a window DC with the field's font selected for as long as text is measured. The old font
// goes back in before the DC is released, and copying is off because two owners would release the
// same DC twice.
class FontDc {
 public:
  FontDc(HWND hwnd, const Edit& e) : hwnd_(hwnd), dc_(GetDC(hwnd)) {
    old_ = SelectObject(dc_, e.font ? e.font : GetStockObject(SYSTEM_FONT));
  }
  ~FontDc() {
    SelectObject(dc_, old_);
    ReleaseDC(hwnd_, dc_);
  }
  FontDc(const FontDc&) = delete;
  FontDc& operator=(const FontDc&) = delete;
  HDC dc() const { return dc_; }
  int Width(const std::string& s) const {
    SIZE size{};
    GetTextExtentPoint(dc_, s.data(), static_cast<int>(s.size()), &size);
    return size.cx;
  }
  int Height() const {
    TEXTMETRIC tm{};
    GetTextMetrics(dc_, &tm);
    return tm.tmHeight;
  }

 private:
  HWND hwnd_;
  HDC dc_;
  HGDIOBJ old_;
};

// The caret's pixel place in the client area.
POINT CaretPoint(HWND hwnd, const Edit& e, const FontDc& f) {
  if (!Multiline(hwnd)) {
    return POINT{kMargin + f.Width(Shown(e, e.text.substr(0, e.caret))) - e.scroll_x, kMargin};
  }
  // Only vertical scrolling counts here; scroll_x is for single lines. The result can lie outside
  // the client area when the caret's line is scrolled off.
  const auto starts = LineStarts(e.text);
  const size_t line = LineOf(starts, e.caret);
  const std::string before = e.text.substr(starts[line], e.caret - starts[line]);
  return POINT{kMargin + f.Width(Shown(e, before)),
               kMargin + (static_cast<int>(line) - e.first_line) * f.Height()};
}

// Keeps the caret inside the window by scrolling.
void ScrollToCaret(HWND hwnd, Edit& e) {
  FontDc f(hwnd, e);
  RECT r;
  GetClientRect(hwnd, &r);
  if (!Multiline(hwnd)) {
    const int x = f.Width(Shown(e, e.text.substr(0, e.caret)));
    const int visible = std::max(1, static_cast<int>(r.right) - 2 * kMargin);
    // Jumps a quarter of the width further than needed, so that typing at the edge does not scroll
    // on each character. With visible 100, scroll_x 0 and the caret at x 130, scroll_x becomes 130
    // - 100 + 25 = 55 and the caret shows 75 pixels in.
    if (x - e.scroll_x > visible) e.scroll_x = x - visible + visible / 4;
    // The same going left: from scroll_x 55 to a caret at x 40 gives 40 - 25 = 15, which leaves
    // some text visible before the caret.
    if (x < e.scroll_x) e.scroll_x = std::max(0, x - visible / 4);
    // Without ES_AUTOHSCROLL a single line does not scroll, whatever the two lines above worked
    // out.
    if (e.scroll_x > 0 && !(StyleOf(hwnd) & ES_AUTOHSCROLL)) e.scroll_x = 0;
  } else {
    const auto starts = LineStarts(e.text);
    const int line = static_cast<int>(LineOf(starts, e.caret));
    const int rows = std::max(1, (static_cast<int>(r.bottom) - 2 * kMargin) / f.Height());
    if (line < e.first_line) e.first_line = line;
    if (line >= e.first_line + rows) e.first_line = line - rows + 1;
  }
  // The caret exists only while the field has the focus, so its place is set only then.
  // WM_SETFOCUS calls this function again to catch up.
  if (e.focus) {
    const POINT p = CaretPoint(hwnd, e, f);
    SetCaretPos(p.x, p.y);
  }
}

// Call this last, once text, caret and scroll are final, so that a parent reading the field on
// either notice finds the new state. The callers do not touch the record after it.
void Changed(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, TRUE);
  NotifyCommand(hwnd, EN_UPDATE);
  NotifyCommand(hwnd, EN_CHANGE);
}

// Out-of-range positions are cut to the text's end. The anchor may lie after the caret, as when
// selecting backwards; equal values mean no selection.
void Select(HWND hwnd, Edit& e, size_t anchor, size_t caret) {
  e.anchor = std::min(anchor, e.text.size());
  e.caret = std::min(caret, e.text.size());
  ScrollToCaret(hwnd, e);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Replaces the selection by `insert` (cut to the limit, with EN_MAXTEXT
// when some of it does not fit). `user`: typed, so that read-only and
// number styles apply.
bool Replace(HWND hwnd, Edit& e, std::string insert, bool keep_undo) {
  const size_t start = SelStart(e), end = SelEnd(e);
  // The selected bytes count as free, since they are about to go. With limit 10, 8 bytes of text
  // and 3 selected, 5 remain and 5 fit. The inner min keeps room at 0 when the text is already
  // over the limit, which WM_SETTEXT does not check; a plain subtraction would wrap.
  const size_t room = e.limit - std::min(e.limit, e.text.size() - (end - start));
  bool cut = false;
  if (insert.size() > room) {
    insert.resize(room);
    cut = true;
  }
  // When nothing fits, the selection and the undo text stay as they were. An insert that was empty
  // from the start is not cut, so plain deletions pass on to the code below.
  if (cut && insert.empty()) {
    NotifyCommand(hwnd, EN_MAXTEXT);
    return false;
  }
  // Must come before the text changes. Each typed character overwrites the saved text, so undo
  // takes back only the last one.
  if (keep_undo) {
    e.undo_text = e.text;
    e.undo_caret = e.caret;
    e.can_undo = true;
  }
  e.text.replace(start, end - start, insert);
  e.anchor = e.caret = start + insert.size();
  e.modified = true;
  ScrollToCaret(hwnd, e);
  Changed(hwnd);
  if (cut) NotifyCommand(hwnd, EN_MAXTEXT);
  return true;
}

size_t PositionAt(HWND hwnd, const Edit& e, POINT p) {
  FontDc f(hwnd, e);
  size_t from = 0, to = e.text.size();
  int x0 = kMargin - e.scroll_x;
  if (Multiline(hwnd)) {
    const auto starts = LineStarts(e.text);
    // A point above the window by a line or more gives a line before first_line, and Select then
    // scrolls to it; this is how dragging outside scrolls multiline text. The clamp sends clicks
    // below the text to the last line.
    int line = e.first_line + (p.y - kMargin) / std::max(1, f.Height());
    line = std::clamp(line, 0, static_cast<int>(starts.size()) - 1);
    from = starts[line];
    to = LineEnd(e.text, starts, line);
    x0 = kMargin;
  }
  // Chooses the gap between characters nearest to p.x by comparing with the middle of each
  // character. With x0 1 and characters 10 wide, the middles are 6, 16 and so on: a click at 7
  // gives offset 1, at 5 offset 0. Points left of the text give from, points right of it give to.
  size_t best = from;
  for (size_t i = from; i <= to; ++i) {
    const int x = x0 + f.Width(Shown(e, e.text.substr(from, i - from)));
    if (i == from) {
      best = i;
      continue;
    }
    const int prev = x0 + f.Width(Shown(e, e.text.substr(from, i - 1 - from)));
    if (p.x >= (prev + x) / 2) best = i;
  }
  return best;
}

// The cast matters: where char is signed, bytes from 0x80 up would otherwise reach the 1252 table
// function as negative numbers.
bool IsWordChar(char c) {
  return sys::IsAlnum1252(static_cast<unsigned char>(c)) || c == '_';
}

void Paint(HWND hwnd, Edit& e, HDC dc) {
  RECT r;
  GetClientRect(hwnd, &r);
  const DWORD style = StyleOf(hwnd);
  const bool grey = (style & ES_READONLY) || !IsWindowEnabled(hwnd);
  HBRUSH brush = ControlColour(hwnd, dc, grey ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
  FillRect(dc, &r, brush);
  HGDIOBJ old = SelectObject(dc, e.font ? e.font : GetStockObject(SYSTEM_FONT));
  if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  // Read back only after ControlColour and the disabled grey have been applied, so the unselected
  // runs return to those colours after a highlighted one.
  const COLORREF text_colour = GetTextColor(dc);
  const COLORREF back_colour = GetBkColor(dc);
  const bool show_sel = (e.focus || (style & ES_NOHIDESEL)) && e.anchor != e.caret;
  std::vector<size_t> starts{0};
  if (Multiline(hwnd)) starts = LineStarts(e.text);
  const size_t sel_start = SelStart(e), sel_end = SelEnd(e);
  for (size_t line = static_cast<size_t>(e.first_line); line < starts.size(); ++line) {
    const int y = kMargin + static_cast<int>(line - e.first_line) * tm.tmHeight;
    if (y >= r.bottom) break;
    const size_t from = starts[line];
    const size_t to = Multiline(hwnd) ? LineEnd(e.text, starts, line) : e.text.size();
    int x = kMargin - (Multiline(hwnd) ? 0 : e.scroll_x);
    // Three runs: before, inside and after the selection.
    const size_t cuts[4] = {from, std::clamp(sel_start, from, to), std::clamp(sel_end, from, to), to};
    for (int run = 0; run < 3; ++run) {
      if (cuts[run + 1] <= cuts[run]) continue;
      const std::string piece = Shown(e, e.text.substr(cuts[run], cuts[run + 1] - cuts[run]));
      const bool selected = show_sel && run == 1;
      SetTextColor(dc, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text_colour);
      SetBkColor(dc, selected ? GetSysColor(COLOR_HIGHLIGHT) : back_colour);
      SetBkMode(dc, selected ? OPAQUE : TRANSPARENT);
      TextOut(dc, x, y, piece.data(), static_cast<int>(piece.size()));
      SIZE size{};
      GetTextExtentPoint(dc, piece.data(), static_cast<int>(piece.size()), &size);
      x += size.cx;
    }
  }
  SelectObject(dc, old);
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Edit* e = Edits().Make(hwnd);
    const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lparam);
    // The window's name becomes the first text directly, without notices to the parent and without
    // setting modified.
    if (cs != nullptr && cs->lpszName != nullptr) e->text = cs->lpszName;
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Edits().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Edit* e = Edits().Of(hwnd);
  // Messages that arrive before WM_NCCREATE or after WM_NCDESTROY have no record and get the
  // default handling.
  if (e == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  const DWORD style = StyleOf(hwnd);
  const bool readonly = style & ES_READONLY;
  switch (message) {
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      const auto* msg = reinterpret_cast<const MSG*>(lparam);
      // Return is claimed only for multiline fields with ES_WANTRETURN; otherwise the dialog keeps
      // it for its default button. msg is null when the caller asks in general and not about one
      // key.
      if ((style & ES_MULTILINE) && (style & ES_WANTRETURN) && msg != nullptr &&
          msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN)
        code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_SETFONT:
      e->font = reinterpret_cast<HFONT>(wparam);
      // The caret is as high as the font, so a new font needs a new caret. The block closes its DC
      // before ScrollToCaret opens another.
      if (e->focus) {
        FontDc f(hwnd, *e);
        CreateCaret(hwnd, nullptr, 1, f.Height());
        ShowCaret(hwnd);
      }
      ScrollToCaret(hwnd, *e);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(e->font);
    case WM_SETTEXT:
      e->text = lparam ? reinterpret_cast<const char*>(lparam) : "";
      e->anchor = e->caret = 0;
      e->scroll_x = 0;
      e->first_line = 0;
      e->modified = false;
      e->can_undo = false;
      ScrollToCaret(hwnd, *e);
      Changed(hwnd);
      return TRUE;
    case WM_GETTEXT: {
      if (wparam == 0 || lparam == 0) return 0;
      auto* out = reinterpret_cast<char*>(lparam);
      // wparam counts the terminator: a size of 4 with "hello" copies "hel" and returns 3. The
      // test for 0 above keeps the subtraction from wrapping.
      const size_t n = std::min(static_cast<size_t>(wparam) - 1, e->text.size());
      e->text.copy(out, n);
      out[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(e->text.size());
    case WM_ENABLE:
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_ERASEBKGND:
      // Paint fills the whole client area itself, so erasing first would only flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *e, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      Paint(hwnd, *e, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_SETFOCUS: {
      // The order counts: focus must be set and the caret created before ScrollToCaret, which
      // places it only when focus is true. Showing it comes last, so it appears in its place.
      e->focus = true;
      {
        FontDc f(hwnd, *e);
        CreateCaret(hwnd, nullptr, 1, f.Height());
      }
      ScrollToCaret(hwnd, *e);
      ShowCaret(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      NotifyCommand(hwnd, EN_SETFOCUS);
      return 0;
    }
    case WM_KILLFOCUS:
      e->focus = false;
      e->dragging = false;
      DestroyCaret();
      InvalidateRect(hwnd, nullptr, TRUE);
      NotifyCommand(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN: {
      if (GetFocus() != hwnd) SetFocus(hwnd);
      // SetFocus runs focus handlers, here and in other windows, which may destroy this one. The
      // record is therefore looked up again before use.
      e = Edits().Of(hwnd);
      if (e == nullptr) return 0;
      const size_t at = PositionAt(hwnd, *e, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
      Select(hwnd, *e, (wparam & MK_SHIFT) ? e->anchor : at, at);
      e->dragging = true;
      SetCapture(hwnd);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (e->dragging && GetCapture() == hwnd) {
        const size_t at = PositionAt(hwnd, *e, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
        if (at != e->caret) Select(hwnd, *e, e->anchor, at);
      }
      return 0;
    case WM_LBUTTONUP:
      if (e->dragging) {
        // Cleared before ReleaseCapture, which itself brings WM_CAPTURECHANGED. That message also
        // ends the drag when another window takes the capture.
        e->dragging = false;
        if (GetCapture() == hwnd) ReleaseCapture();
      }
      return 0;
    case WM_LBUTTONDBLCLK: {
      // Grows both ways from the caret, which the first click of the pair has already placed. In
      // "foo bar" with the caret at 5, a goes to 4 and b to 7. With no word character on either
      // side the selection is empty.
      size_t a = e->caret, b = e->caret;
      while (a > 0 && IsWordChar(e->text[a - 1])) --a;
      while (b < e->text.size() && IsWordChar(e->text[b])) ++b;
      Select(hwnd, *e, a, b);
      return 0;
    }
    case WM_CAPTURECHANGED:
      e->dragging = false;
      return 0;
    case WM_KEYDOWN: {
      const bool shift = GetKeyState(VK_SHIFT) < 0;
      const bool control = GetKeyState(VK_CONTROL) < 0;
      size_t caret = e->caret;
      const auto starts = LineStarts(e->text);
      switch (wparam) {
        case VK_LEFT:
          // Without Shift, an arrow key first collapses a selection to the side it points to and
          // moves no further.
          if (!shift && e->anchor != e->caret) {
            caret = SelStart(*e);
          } else if (caret > 0) {
            // CR LF is crossed in one step, or the caret would stop inside a line end. With
            // Control the loops then pass separators and the word before them: in "foo bar" from 7
            // the caret goes to 4, and from 4 to 0.
            caret -= (caret >= 2 && e->text.compare(caret - 2, 2, "\r\n") == 0) ? 2 : 1;
            if (control) {
              while (caret > 0 && !IsWordChar(e->text[caret - 1])) --caret;
              while (caret > 0 && IsWordChar(e->text[caret - 1])) --caret;
            }
          }
          break;
        case VK_RIGHT:
          if (!shift && e->anchor != e->caret) {
            caret = SelEnd(*e);
          } else if (caret < e->text.size()) {
            // compare shortens its count at the end of the text, so a last single character simply
            // does not match.
            caret += e->text.compare(caret, 2, "\r\n") == 0 ? 2 : 1;
            if (control) {
              while (caret < e->text.size() && IsWordChar(e->text[caret])) ++caret;
              while (caret < e->text.size() && !IsWordChar(e->text[caret])) ++caret;
            }
          }
          break;
        case VK_HOME:
          caret = (control || !Multiline(hwnd)) ? 0 : starts[LineOf(starts, caret)];
          break;
        case VK_END:
          caret = (control || !Multiline(hwnd))
                      ? e->text.size()
                      : LineEnd(e->text, starts, LineOf(starts, caret));
          break;
        case VK_UP:
        case VK_DOWN: {
          // In a single line, Up and Down act as one step left and right.
          if (!Multiline(hwnd)) {
            caret = wparam == VK_UP ? (caret > 0 ? caret - 1 : 0)
                                    : std::min(caret + 1, e->text.size());
            break;
          }
          const size_t line = LineOf(starts, caret);
          const size_t column = caret - starts[line];
          if (wparam == VK_UP && line == 0) break;
          if (wparam == VK_DOWN && line + 1 >= starts.size()) break;
          const size_t target = wparam == VK_UP ? line - 1 : line + 1;
          // The column is counted in bytes, not pixels, and is cut to a shorter line. In
          // "abcdef\r\nxy" Down from 5 aims at 8 + 5 = 13 and stops at 10. The old column is not
          // remembered, so Up then goes to 2.
          caret = std::min(starts[target] + column, LineEnd(e->text, starts, target));
          break;
        }
        case VK_DELETE:
          if (readonly) return 0;
          // With no selection, the next character or CR LF is selected first, so that Replace has
          // something to remove. Backspace in WM_CHAR does the same to the left.
          if (e->anchor == e->caret && e->caret < e->text.size()) {
            e->anchor = e->caret + (e->text.compare(e->caret, 2, "\r\n") == 0 ? 2 : 1);
          }
          if (e->anchor != e->caret) Replace(hwnd, *e, "", true);
          return 0;
        default:
          return DefWindowProc(hwnd, message, wparam, lparam);
      }
      // With Shift the anchor stays and the selection stretches; without it both ends meet at the
      // new place.
      Select(hwnd, *e, shift ? e->anchor : caret, caret);
      return 0;
    }
    case WM_CHAR: {
      const auto ch = static_cast<unsigned char>(wparam);
      if (ch == 26) {  // Ctrl+Z
        SendMessage(hwnd, EM_UNDO, 0, 0);
        return 0;
      }
      if (readonly) return 0;
      if (ch == 8) {
        if (e->anchor == e->caret && e->caret > 0) {
          e->anchor = e->caret - ((e->caret >= 2 && e->text.compare(e->caret - 2, 2, "\r\n") == 0) ? 2 : 1);
        }
        if (e->anchor != e->caret) Replace(hwnd, *e, "", true);
        return 0;
      }
      if (ch == '\r' || ch == '\n') {
        // Stored as CR LF whichever of the two characters came, because LineStarts breaks lines at
        // nothing else.
        if (Multiline(hwnd)) Replace(hwnd, *e, "\r\n", true);
        return 0;
      }
      if (ch == '\t' && !Multiline(hwnd)) return 0;
      if (ch < 32 && ch != '\t') return 0;
      // Tested for typed characters only; EM_REPLACESEL and WM_SETTEXT do not pass through here.
      if ((style & ES_NUMBER) && (ch < '0' || ch > '9')) {
        MessageBeep(0);
        return 0;
      }
      char c = static_cast<char>(ch);
      if (style & ES_UPPERCASE) c = static_cast<char>(sys::Upper1252(ch));
      if (style & ES_LOWERCASE) c = static_cast<char>(sys::Lower1252(ch));
      Replace(hwnd, *e, std::string(1, c), true);
      return 0;
    }
    case EM_GETSEL: {
      const size_t a = SelStart(*e), b = SelEnd(*e);
      if (wparam) *reinterpret_cast<DWORD*>(wparam) = static_cast<DWORD>(a);
      if (lparam) *reinterpret_cast<DWORD*>(lparam) = static_cast<DWORD>(b);
      // The return value has only 16 bits for each end, so larger offsets are held at 65535. The
      // pointers receive them in 32 bits.
      return MAKELPARAM(static_cast<int>(std::min<size_t>(a, 0xFFFF)),
                        static_cast<int>(std::min<size_t>(b, 0xFFFF)));
    }
    case EM_SETSEL: {
      // Going through int32_t makes a -1 passed as 0xFFFFFFFF negative again in a 64-bit
      // parameter.
      const auto start = static_cast<intptr_t>(static_cast<int32_t>(wparam));
      const auto end = static_cast<intptr_t>(static_cast<int32_t>(lparam));
      if (start < 0) {
        Select(hwnd, *e, e->caret, e->caret);  // no selection, the caret stays
        return 0;
      }
      const size_t n = e->text.size();
      const size_t a = std::min(static_cast<size_t>(start), n);
      // A negative end means the end of the text: 0 and -1 on 5 bytes select 0..5 with the caret
      // at 5. A start beyond the end is kept as given, with the caret at the lower offset.
      const size_t b = end < 0 ? n : std::min(static_cast<size_t>(end), n);
      Select(hwnd, *e, a, b);
      return 0;
    }
    case EM_REPLACESEL:
      Replace(hwnd, *e, lparam ? reinterpret_cast<const char*>(lparam) : "", wparam != 0);
      return 0;
    case EM_LIMITTEXT:
      // Zero restores the default. Text already longer stays whole; the limit only holds back
      // later calls of Replace.
      e->limit = wparam == 0 ? kDefaultLimit : static_cast<size_t>(wparam);
      return 0;
    case EM_GETLIMITTEXT:
      return static_cast<LRESULT>(e->limit);
    case EM_GETMODIFY:
      return e->modified ? TRUE : FALSE;
    case EM_SETMODIFY:
      e->modified = wparam != 0;
      return 0;
    case EM_SETREADONLY:
      SetWindowLongPtr(hwnd, GWL_STYLE,
                       static_cast<LONG_PTR>(wparam ? (style | ES_READONLY) : (style & ~ES_READONLY)));
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case EM_SETPASSWORDCHAR:
      e->password = static_cast<char>(wparam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case EM_GETPASSWORDCHAR:
      return static_cast<unsigned char>(e->password);
    case EM_CANUNDO:
      return e->can_undo ? TRUE : FALSE;
    case EM_EMPTYUNDOBUFFER:
      e->can_undo = false;
      return 0;
    case EM_UNDO: {
      if (!e->can_undo) return FALSE;
      // Undo swaps the two texts, so that a second undo redoes.
      std::swap(e->text, e->undo_text);
      const size_t caret = e->undo_caret;
      // Worked through: typing "c" after "ab" saved "ab" and 2. Undo brings back "ab" with the
      // caret at 2 and keeps "abc" and 3, which the next undo restores.
      e->undo_caret = e->caret;
      e->anchor = e->caret = std::min(caret, e->text.size());
      e->modified = true;
      ScrollToCaret(hwnd, *e);
      Changed(hwnd);
      return TRUE;
    }
    case EM_GETLINECOUNT:
      return Multiline(hwnd) ? static_cast<LRESULT>(LineStarts(e->text).size()) : 1;
    case EM_LINEINDEX: {
      const auto starts = LineStarts(e->text);
      const auto line = static_cast<intptr_t>(static_cast<int32_t>(wparam));
      // A negative number asks for the line of the caret. A line that does not exist gives -1.
      const size_t l = line < 0 ? LineOf(starts, e->caret) : static_cast<size_t>(line);
      if (!Multiline(hwnd)) return l == 0 ? 0 : -1;
      return l < starts.size() ? static_cast<LRESULT>(starts[l]) : -1;
    }
    case EM_LINEFROMCHAR: {
      if (!Multiline(hwnd)) return 0;
      const auto starts = LineStarts(e->text);
      const auto at = static_cast<intptr_t>(static_cast<int32_t>(wparam));
      return static_cast<LRESULT>(LineOf(starts, at < 0 ? e->caret : static_cast<size_t>(at)));
    }
    case EM_LINELENGTH: {
      if (!Multiline(hwnd)) return static_cast<LRESULT>(e->text.size());
      const auto starts = LineStarts(e->text);
      const auto at = static_cast<intptr_t>(static_cast<int32_t>(wparam));
      const size_t line = LineOf(starts, at < 0 ? e->caret : static_cast<size_t>(at));
      return static_cast<LRESULT>(LineEnd(e->text, starts, line) - starts[line]);
    }
    case EM_GETLINE: {
      // The buffer's first word gives its size; the line is not terminated.
      auto* out = reinterpret_cast<char*>(lparam);
      if (out == nullptr) return 0;
      // Must be read before the copy, which overwrites these two bytes. The unsigned casts keep a
      // low byte of 0x80 or more from spreading its sign into the high one.
      const WORD size = static_cast<WORD>(static_cast<unsigned char>(out[0]) |
                                          (static_cast<unsigned char>(out[1]) << 8));
      const auto starts = LineStarts(e->text);
      const size_t line = Multiline(hwnd) ? static_cast<size_t>(wparam) : 0;
      if (line >= starts.size()) return 0;
      const size_t end = Multiline(hwnd) ? LineEnd(e->text, starts, line) : e->text.size();
      const size_t n = std::min<size_t>(size, end - starts[line]);
      e->text.copy(out, n, starts[line]);
      return static_cast<LRESULT>(n);
    }
    case EM_SCROLLCARET:
      ScrollToCaret(hwnd, *e);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case EM_GETRECT: {
      auto* r = reinterpret_cast<RECT*>(lparam);
      if (r == nullptr) return 0;
      GetClientRect(hwnd, r);
      InflateRect(r, -kMargin, -kMargin);
      return 0;
    }
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

void RegisterEditClass() {
  WNDCLASS wc{};
  // CS_DBLCLKS is what makes WM_LBUTTONDBLCLK arrive, and with it word selection.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_PARENTDC;
  wc.lpfnWndProc = EditProc;
  wc.hCursor = LoadCursor(nullptr, IDC_IBEAM);
  wc.lpszClassName = "EDIT";
  RegisterClass(&wc);
}

}  // namespace kelto::ui
