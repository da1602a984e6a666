// Tooltips ("tooltips_class32"): tools, relayed and subclassed mouse input,
// the initial and automatic pop delays, and a tip sized to its text and
// placed with SetWindowPos so that a subclass can move it.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {
namespace {

// Both timers run on the tip's own window: Relay starts the show timer, Show starts the pop timer,
// and Hide kills both.
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kPopTimer = 2;
constexpr int kMarginX = 4;  // between the frame and the text
constexpr int kMarginY = 2;
constexpr int kBelowPointer = 20;  // the tip's top below the pointer's hot spot

struct Tool {
  UINT flags = 0;
  HWND hwnd = nullptr;
  // With TTF_IDISHWND this holds a window handle, which ToolAt compares with the window under the
  // mouse instead of testing rect.
  UINT_PTR id = 0;
  RECT rect{};
  // The text is not stored: TextOf asks hwnd for it with TTN_NEEDTEXT.
  bool callback = false;
  std::string text;
};

struct Tip {
  std::vector<Tool> tools;
  bool active = true;
  int current = -1;         // the tool the mouse is in, or -1
  bool shown = false;
  bool suppressed = false;  // a click hid the tip: no tip until the mouse leaves the tool
  // Delays are in milliseconds. An initial delay of 0 shows the tip at once, and an autopop of 0
  // leaves it up without a pop timer.
  UINT initial = 500;
  UINT autopop = 5000;
  UINT reshow = 100;
  // Above 0, text wraps at this many pixels; otherwise, as with the initial -1, it stays on one
  // line.
  int max_width = -1;
  HFONT font = nullptr;
  std::string showing;      // the text of the tip on show
};

// One record per tooltip window, kept per thread from WM_NCCREATE to WM_NCDESTROY. A handler run
// by a sent message may destroy the window and its Tip, so a reference held across a send can
// dangle.
std::map<HWND, std::unique_ptr<Tip>>& Tips() {
  thread_local std::map<HWND, std::unique_ptr<Tip>> tips;
  return tips;
}

Tip* TipOf(HWND hwnd) {
  auto it = Tips().find(hwnd);
  return it == Tips().end() ? nullptr : it->second.get();
}

// Tool windows subclassed for TTF_SUBCLASS tools: their earlier procedure
// and the tooltips that watch them.
struct Watched {
  WNDPROC old = nullptr;
  std::vector<HWND> tips;
};
std::map<HWND, Watched>& WatchedWindows() {
  thread_local std::map<HWND, Watched> watched;
  return watched;
}

void Relay(HWND tip, const MSG& m);

LRESULT WatchProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto it = WatchedWindows().find(hwnd);
  if (it == WatchedWindows().end()) return DefWindowProc(hwnd, message, wparam, lparam);
  const WNDPROC old = it->second.old;
  if ((message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) || message == WM_NCMOUSEMOVE) {
    // A copy, because handlers of the notifications Relay sends may add or delete tools and so
    // change this list during the loop. The earlier procedure is read beforehand for the same
    // reason.
    const std::vector<HWND> tips = it->second.tips;
    MSG m{hwnd, message, wparam, lparam, 0, {}};
    for (HWND t : tips) Relay(t, m);
  }
  // The record goes with the window, so that a later window given the same handle value does not
  // inherit it. The call below still works because it uses the local copy of the procedure.
  if (message == WM_NCDESTROY) {
    if (GetWindowLongPtr(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&WatchProc))
      SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
    WatchedWindows().erase(hwnd);
  }
  return CallWindowProc(old, hwnd, message, wparam, lparam);
}

// Several tips may share one subclassed window. The record shows that WatchProc is already
// installed; installing it again would store WatchProc as its own earlier procedure and recurse
// without end.
void Watch(HWND tip, HWND hwnd) {
  auto& watched = WatchedWindows();
  auto it = watched.find(hwnd);
  if (it == watched.end()) {
    const auto old = reinterpret_cast<WNDPROC>(GetWindowLongPtr(hwnd, GWLP_WNDPROC));
    if (old == nullptr) return;
    // The record goes in before the procedure is swapped: without one, WatchProc would send
    // messages to DefWindowProc and bypass the window's own procedure.
    it = watched.emplace(hwnd, Watched{old, {}}).first;
    SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WatchProc));
  }
  for (HWND t : it->second.tips) {
    if (t == tip) return;
  }
  it->second.tips.push_back(tip);
}

// Stops watching `hwnd` for `tip` when no subclassed tool of the tip is left
// on it. The procedure is put back only while ours is still the window's:
// a later subclass chains to ours, and the relay then passes messages on.
void Unwatch(HWND tip, HWND hwnd, const Tip& state) {
  // DropTool erases the tool before it calls here, so this scan sees just the tools that stay.
  for (const Tool& t : state.tools) {
    if ((t.flags & TTF_SUBCLASS) && t.hwnd == hwnd) return;
  }
  auto it = WatchedWindows().find(hwnd);
  if (it == WatchedWindows().end()) return;
  auto& tips = it->second.tips;
  tips.erase(std::remove(tips.begin(), tips.end(), tip), tips.end());
  // With a later subclass on top, the record stays with an empty list, since WatchProc still needs
  // the earlier procedure from it. A new Watch then reuses the record.
  if (tips.empty() &&
      GetWindowLongPtr(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&WatchProc)) {
    SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->second.old));
    WatchedWindows().erase(it);
  }
}

// The window and id together identify a tool. TTM_ADDTOOL replaces a tool with the same pair, so
// there is at most one match.
int FindTool(const Tip& s, HWND hwnd, UINT_PTR id) {
  for (size_t i = 0; i < s.tools.size(); ++i) {
    if (s.tools[i].hwnd == hwnd && s.tools[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// The tool under a point of `hwnd`'s client area, or -1.
int ToolAt(const Tip& s, HWND hwnd, POINT p) {
  // Where rectangles overlap, the tool added first wins. PtInRect leaves out the right and bottom
  // edges: a rect of 0, 0, 10, 10 holds the point 9, 9 but not 10, 10.
  for (size_t i = 0; i < s.tools.size(); ++i) {
    const Tool& t = s.tools[i];
    if (t.flags & TTF_IDISHWND) {
      if (reinterpret_cast<HWND>(t.id) == hwnd) return static_cast<int>(i);
    } else if (t.hwnd == hwnd && PtInRect(&t.rect, p)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A tool record is read only when it holds every field read.
bool ReadableTool(LPARAM lparam, size_t fields = sizeof(TOOLINFO)) {
  const auto* ti = reinterpret_cast<const TOOLINFO*>(lparam);
  return ti != nullptr && ti->cbSize >= fields;
}

void Notify(HWND tip, const Tool& tool, UINT code) {
  NMHDR nm{tip, tool.id, code};
  SendMessage(tool.hwnd, WM_NOTIFY, tool.id, reinterpret_cast<LPARAM>(&nm));
}

// A text given as a string's number in a module's table (a pointer value
// of 1 to 65535), as tool records and TTN_NEEDTEXT answers may give it.
bool IsResourceNumber(const char* text) {
  const auto v = reinterpret_cast<uintptr_t>(text);
  return v != 0 && v <= 0xFFFF;
}

std::string ResourceText(HINSTANCE module, const char* number) {
  size_t length = 0;
  const char* found = res::FindString(reinterpret_cast<res::HMODULE>(module),
                                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(number)), &length);
  return found ? std::string(found, length) : std::string();
}

// A callback tool's owner may answer in szText, through a pointer in lpszText, or with a resource
// number and hinst. The record starts zeroed, so an owner that fills in nothing gives an empty
// text, for which Show puts up no tip.
std::string TextOf(HWND tip, const Tool& tool) {
  if (!tool.callback) return tool.text;
  NMTTDISPINFO info{};
  info.hdr = NMHDR{tip, tool.id, TTN_NEEDTEXT};
  info.uFlags = tool.flags;
  SendMessage(tool.hwnd, WM_NOTIFY, tool.id, reinterpret_cast<LPARAM>(&info));
  if (info.lpszText == nullptr || info.lpszText == LPSTR_TEXTCALLBACK) {
    // A handler may fill the array to its last character; this keeps the conversion to a string
    // inside it.
    info.szText[sizeof info.szText - 1] = '\0';
    return info.szText;
  }
  if (IsResourceNumber(info.lpszText)) return ResourceText(info.hinst, info.lpszText);
  return info.lpszText;
}

// "&x" is x and "&&" is "&", unless the tip has TTS_NOPREFIX.
std::string WithoutPrefixes(const std::string& text) {
  std::string out;
  // "R&&D &Tools" becomes "R&D Tools": a '&' is skipped and the character after it copied,
  // whatever it is. A '&' at the very end has nothing after it and stays.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The timers are killed before the test of shown, so that a tip still waiting for its delay is
// cancelled too. Relay and DropTool change current after this call, so that TTN_POP goes to the
// tool whose tip was up.
void Hide(HWND tip, Tip& s) {
  KillTimer(tip, kShowTimer);
  KillTimer(tip, kPopTimer);
  if (!s.shown) return;
  // Cleared first, so that a Hide reached from a handler below returns early and sends no second
  // TTN_POP.
  s.shown = false;
  SetWindowPos(tip, nullptr, 0, 0, 0, 0,
               SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (s.current >= 0 && s.current < static_cast<int>(s.tools.size()))
    Notify(tip, s.tools[s.current], TTN_POP);
}

void Show(HWND tip, Tip& s) {
  KillTimer(tip, kShowTimer);
  if (s.current < 0 || s.current >= static_cast<int>(s.tools.size()) || !s.active) return;
  // A copy, because the owner's handler, reached through TextOf, may change the tool list and
  // leave a reference dangling.
  const Tool tool = s.tools[s.current];
  const DWORD style = static_cast<DWORD>(GetWindowLongPtr(tip, GWL_STYLE));
  // Without TTS_ALWAYSTIP the tip appears only while the top-level window that holds the tool is
  // the active one.
  if (!(style & TTS_ALWAYSTIP)) {
    Window* w = Raw(tool.hwnd);
    if (w == nullptr || TopOf(w)->handle != GetActiveWindow()) return;
  }
  std::string text = TextOf(tip, tool);
  if (!Tips().count(tip)) return;  // the notification destroyed the tip
  if (!(style & TTS_NOPREFIX)) text = WithoutPrefixes(text);
  if (text.empty()) return;
  s.showing = text;
  HDC dc = GetDC(tip);
  HGDIOBJ old = SelectObject(dc, s.font ? s.font : GetStockObject(DEFAULT_GUI_FONT));
  // DT_CALCRECT draws nothing and sets r to the size the text needs; a width given here is the
  // limit for wrapping.
  RECT r{0, 0, s.max_width > 0 ? s.max_width : 0, 0};
  DrawText(dc, text.data(), static_cast<int>(text.size()), &r,
           DT_CALCRECT | DT_NOPREFIX | (s.max_width > 0 ? DT_WORDBREAK : DT_SINGLELINE));
  SelectObject(dc, old);
  ReleaseDC(tip, dc);
  // Adds the margins and a one-pixel frame on each side: a text of 50 by 13 gives 50 + 8 + 2 = 60
  // by 13 + 4 + 2 = 19. WM_PAINT insets by the same amounts, so the two must change together.
  const int width = r.right - r.left + 2 * kMarginX + 2;
  const int height = r.bottom - r.top + 2 * kMarginY + 2;
  POINT at{};
  GetCursorPos(&at);
  s.shown = true;
  SetWindowPos(tip, HWND_TOPMOST, at.x, at.y + kBelowPointer, width, height,
               SWP_SHOWWINDOW | SWP_NOACTIVATE);
  InvalidateRect(tip, nullptr, TRUE);
  if (!Tips().count(tip)) return;
  Notify(tip, tool, TTN_SHOW);
  if (s.autopop > 0) SetTimer(tip, kPopTimer, s.autopop, nullptr);
}

void Relay(HWND tip, const MSG& m) {
  Tip* s = TipOf(tip);
  if (s == nullptr) return;
  switch (m.message) {
    case WM_MOUSEMOVE: {
      const POINT p{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)};
      const int at = ToolAt(*s, m.hwnd, p);
      // Moves inside one tool stop here. The delay therefore counts from entering the tool and is
      // not restarted by each move, and a tip suppressed by a click or by the pop timer stays away
      // until the mouse leaves.
      if (at == s->current) return;
      Hide(tip, *s);
      s->current = at;
      s->suppressed = false;
      if (at < 0 || !s->active) return;
      if (s->initial == 0) {
        Show(tip, *s);
      } else {
        SetTimer(tip, kShowTimer, s->initial, nullptr);
      }
      return;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_NCMOUSEMOVE:
      Hide(tip, *s);
      s->suppressed = true;
      return;
  }
}

// The tip is hidden while current still names its tool. Removing an earlier tool shifts the rest
// down: with current at 3, dropping index 1 makes it 2.
void DropTool(HWND tip, Tip& s, int index) {
  if (index == s.current) {
    Hide(tip, s);
    s.current = -1;
  } else if (index < s.current) {
    --s.current;
  }
  const Tool gone = s.tools[index];
  s.tools.erase(s.tools.begin() + index);
  if (gone.flags & TTF_SUBCLASS) Unwatch(tip, gone.hwnd, s);
}

void FillTool(const Tool& t, TOOLINFO* ti, bool with_text) {
  ti->uFlags = t.flags;
  ti->hwnd = t.hwnd;
  ti->uId = t.id;
  ti->rect = t.rect;
  if (with_text && ti->lpszText != nullptr && ti->lpszText != LPSTR_TEXTCALLBACK) {
    // The caller's buffer is the system's 80 characters.
    const size_t n = std::min<size_t>(t.text.size(), 79);
    std::memcpy(ti->lpszText, t.text.data(), n);
    ti->lpszText[n] = '\0';
  }
}

void SetToolText(Tool& t, const char* text, HINSTANCE module) {
  // Null and the callback mark are ruled out before the last branch, which reads through the
  // pointer. A resource text is loaded now and stored, so the module is not needed again for it.
  t.callback = text == LPSTR_TEXTCALLBACK;
  t.text = (text == nullptr || t.callback) ? ""
           : IsResourceNumber(text)       ? ResourceText(module, text)
                                          : text;
}

LRESULT TooltipProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Tip* s = TipOf(hwnd);
  switch (message) {
    case WM_NCCREATE:
      Tips()[hwnd] = std::make_unique<Tip>();
      return DefWindowProc(hwnd, message, wparam, lparam);
    case WM_NCDESTROY: {
      if (s != nullptr) {
        while (!s->tools.empty()) DropTool(hwnd, *s, static_cast<int>(s->tools.size()) - 1);
      }
      Tips().erase(hwnd);
      return DefWindowProc(hwnd, message, wparam, lparam);
    }
  }
  if (s == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wparam);
      if (LOWORD(static_cast<uintptr_t>(lparam))) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case WM_TIMER:
      if (wparam == kShowTimer) {
        if (!s->suppressed) Show(hwnd, *s);
        // Show kills this timer itself, but it is skipped when the tip is suppressed, and a timer
        // left alone would keep firing.
        KillTimer(hwnd, kShowTimer);
      } else if (wparam == kPopTimer) {
        Hide(hwnd, *s);
        s->suppressed = true;
      }
      return 0;
    case WM_MOUSEACTIVATE:
      return 3;  // MA_NOACTIVATE
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      Hide(hwnd, *s);
      s->suppressed = true;
      return 0;
    case WM_ERASEBKGND: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(dc, &r, GetSysColorBrush(COLOR_INFOBK));
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(dc, &r, GetSysColorBrush(COLOR_INFOBK));
      FrameRect(dc, &r, GetSysColorBrush(COLOR_INFOTEXT));
      HGDIOBJ old = SelectObject(dc, s->font ? s->font : GetStockObject(DEFAULT_GUI_FONT));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
      InflateRect(&r, -(kMarginX + 1), -(kMarginY + 1));
      // The flags match those Show measured with, so that lines break where they were measured.
      DrawText(dc, s->showing.data(), static_cast<int>(s->showing.size()), &r,
               DT_NOPREFIX | (s->max_width > 0 ? DT_WORDBREAK : DT_SINGLELINE));
      SelectObject(dc, old);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case TTM_ACTIVATE:
      s->active = wparam != 0;
      if (!s->active) Hide(hwnd, *s);
      return 0;
    case TTM_SETDELAYTIME: {
      // The low word is read as signed: 0xFFFF becomes -1, which picks the default of the delay
      // named by wparam, such as 5000 for TTDT_AUTOPOP. The longest delay that can be set is
      // 32767.
      const int value = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
      const bool automatic = wparam == TTDT_AUTOMATIC || value < 0;
      const UINT initial = automatic ? 500 : static_cast<UINT>(value);
      switch (wparam) {
        case TTDT_AUTOMATIC:
          s->initial = initial;
          s->autopop = initial * 10;
          s->reshow = initial / 5;
          break;
        case TTDT_INITIAL: s->initial = automatic ? 500 : static_cast<UINT>(value); break;
        case TTDT_AUTOPOP: s->autopop = automatic ? 5000 : static_cast<UINT>(value); break;
        case TTDT_RESHOW: s->reshow = automatic ? 100 : static_cast<UINT>(value); break;
      }
      return 0;
    }
    case TTM_GETDELAYTIME:
      switch (wparam) {
        case TTDT_INITIAL:
        case TTDT_AUTOMATIC: return s->initial;
        case TTDT_AUTOPOP: return s->autopop;
        case TTDT_RESHOW: return s->reshow;
      }
      return 0;
    case TTM_SETMAXTIPWIDTH: {
      const int old = s->max_width;
      s->max_width = static_cast<int>(lparam);
      return old;
    }
    case TTM_ADDTOOL: {
      if (!ReadableTool(lparam)) return FALSE;
      const auto* ti = reinterpret_cast<const TOOLINFO*>(lparam);
      if (ti->hwnd == nullptr || !IsWindow(ti->hwnd)) return FALSE;
      Tool t;
      t.flags = ti->uFlags;
      t.hwnd = ti->hwnd;
      t.id = ti->uId;
      t.rect = ti->rect;
      SetToolText(t, ti->lpszText, ti->hinst);
      const int existing = FindTool(*s, t.hwnd, t.id);
      // Adding a known tool replaces it. DropTool hides its tip if that is up, and the new entry
      // goes to the end of the list, where ToolAt tries it last.
      if (existing >= 0) DropTool(hwnd, *s, existing);
      s->tools.push_back(t);
      if (t.flags & TTF_SUBCLASS) {
        Watch(hwnd, (t.flags & TTF_IDISHWND) ? reinterpret_cast<HWND>(t.id) : t.hwnd);
        // The owner window is watched as well, so that a move from the tool's window onto the
        // owner reaches Relay, which finds another tool or none and hides the tip.
        if (t.flags & TTF_IDISHWND) Watch(hwnd, t.hwnd);
      }
      return TRUE;
    }
    case TTM_DELTOOL: {
      // Only the window and id are read, so a record that ends before rect is enough.
      if (!ReadableTool(lparam, offsetof(TOOLINFO, rect))) return 0;
      const auto* ti = reinterpret_cast<const TOOLINFO*>(lparam);
      const int i = FindTool(*s, ti->hwnd, ti->uId);
      if (i >= 0) DropTool(hwnd, *s, i);
      return 0;
    }
    case TTM_NEWTOOLRECT: {
      if (!ReadableTool(lparam, offsetof(TOOLINFO, hinst))) return 0;
      const auto* ti = reinterpret_cast<const TOOLINFO*>(lparam);
      const int i = FindTool(*s, ti->hwnd, ti->uId);
      if (i >= 0) s->tools[i].rect = ti->rect;
      return 0;
    }
    case TTM_UPDATETIPTEXT:
    case TTM_SETTOOLINFO: {
      if (!ReadableTool(lparam)) return 0;
      const auto* ti = reinterpret_cast<const TOOLINFO*>(lparam);
      const int i = FindTool(*s, ti->hwnd, ti->uId);
      if (i < 0) return 0;
      if (message == TTM_SETTOOLINFO) {
        s->tools[i].flags = ti->uFlags;
        s->tools[i].rect = ti->rect;
      }
      SetToolText(s->tools[i], ti->lpszText, ti->hinst);
      if (i == s->current && s->shown) {
        s->showing = TextOf(hwnd, s->tools[i]);
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    }
    case TTM_GETTOOLINFO:
    case TTM_GETTEXT: {
      if (!ReadableTool(lparam)) return FALSE;
      auto* ti = reinterpret_cast<TOOLINFO*>(lparam);
      const int i = FindTool(*s, ti->hwnd, ti->uId);
      if (i < 0) return FALSE;
      FillTool(s->tools[i], ti, true);
      return TRUE;
    }
    case TTM_ENUMTOOLS:
    case TTM_GETCURRENTTOOL: {
      // TTM_ENUMTOOLS takes an index. TTM_GETCURRENTTOOL answers only while a tip is up: a tool
      // still waiting for its delay does not count.
      const int i = message == TTM_ENUMTOOLS ? static_cast<int>(wparam)
                                             : (s->shown ? s->current : -1);
      if (i < 0 || i >= static_cast<int>(s->tools.size())) return FALSE;
      if (lparam != 0 && ReadableTool(lparam))
        FillTool(s->tools[i], reinterpret_cast<TOOLINFO*>(lparam), true);
      return TRUE;
    }
    case TTM_GETTOOLCOUNT:
      return static_cast<LRESULT>(s->tools.size());
    case TTM_HITTEST: {
      auto* hit = reinterpret_cast<TTHITTESTINFO*>(lparam);
      if (hit == nullptr) return FALSE;
      const int i = ToolAt(*s, hit->hwnd, hit->pt);
      if (i < 0) return FALSE;
      if (hit->ti.cbSize >= sizeof(TOOLINFO)) FillTool(s->tools[i], &hit->ti, true);
      return TRUE;
    }
    // The way in for tools without TTF_SUBCLASS, whose owner passes its mouse messages on itself.
    case TTM_RELAYEVENT: {
      const auto* m = reinterpret_cast<const MSG*>(lparam);
      if (m != nullptr) Relay(hwnd, *m);
      return 0;
    }
    case TTM_POP:
      Hide(hwnd, *s);
      return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

void RegisterTooltipClass() {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_SAVEBITS;
  wc.lpfnWndProc = TooltipProc;
  // A class brush may be given as a system colour's index plus one, which keeps colour 0 apart
  // from a null brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_INFOBK + 1));
  wc.lpszClassName = TOOLTIPS_CLASS;
  RegisterClass(&wc);
}

}  // namespace kelto::ui
