// The hotkey control and the animation control.
#include <algorithm>
#include <string>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// ---------------------------------------------------------------------------
// Hotkey control.

struct Hotkey {
  // Key and modifiers both 0 mean that no hotkey is set, which Describe shows as "None".
  BYTE vk = 0;
  BYTE mods = 0;
  WPARAM forbidden = 0;  // HKCOMB_*
  BYTE replacement = 0;  // HOTKEYF_* for a forbidden combination
  HFONT font = nullptr;
  bool focus = false;
};

// Records are kept per thread, made in WM_NCCREATE and dropped in WM_NCDESTROY, so HotkeyProc
// finds none outside that span.
ControlRecords<Hotkey>& Hotkeys() {
  thread_local ControlRecords<Hotkey> records;
  return records;
}

// Letters and digits have virtual key codes equal to their ASCII characters, so they convert
// directly. The function and number pad keys are counted from the first of their range: VK_F1 + 4
// gives "F5". The punctuation names are those of a US keyboard. A key not listed gives an empty
// string.
std::string KeyName(BYTE vk) {
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return std::string(1, static_cast<char>(vk));
  if (vk >= VK_F1 && vk <= VK_F24) return "F" + std::to_string(vk - VK_F1 + 1);
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return "Num " + std::to_string(vk - VK_NUMPAD0);
  switch (vk) {
    case VK_SPACE: return "Space";
    case VK_PRIOR: return "Page Up";
    case VK_NEXT: return "Page Down";
    case VK_END: return "End";
    case VK_HOME: return "Home";
    case VK_LEFT: return "Left";
    case VK_UP: return "Up";
    case VK_RIGHT: return "Right";
    case VK_DOWN: return "Down";
    case VK_INSERT: return "Ins";
    case VK_DELETE: return "Del";
    case VK_MULTIPLY: return "Num *";
    case VK_ADD: return "Num +";
    case VK_SUBTRACT: return "Num -";
    case VK_DIVIDE: return "Num /";
    case VK_OEM_PLUS: return "=";
    case VK_OEM_MINUS: return "-";
    case VK_OEM_COMMA: return ",";
    case VK_OEM_PERIOD: return ".";
    case VK_OEM_1: return ";";
    case VK_OEM_2: return "/";
    case VK_OEM_3: return "`";
    case VK_OEM_4: return "[";
    case VK_OEM_5: return "\\";
    case VK_OEM_6: return "]";
    case VK_OEM_7: return "'";
  }
  return "";
}

// Builds the text for both painting and WM_GETTEXT, so the two agree. The order is fixed whatever
// order the keys were pressed in: K with Shift and Control gives "Ctrl + Shift + K". HOTKEYF_EXT
// is not shown.
std::string Describe(const Hotkey& h) {
  if (h.vk == 0 && h.mods == 0) return "None";
  std::string out;
  if (h.mods & HOTKEYF_CONTROL) out += "Ctrl + ";
  if (h.mods & HOTKEYF_SHIFT) out += "Shift + ";
  if (h.mods & HOTKEYF_ALT) out += "Alt + ";
  out += KeyName(h.vk);
  return out;
}

// The HKCOMB_ bit of a modifier combination.
WPARAM Combination(BYTE mods) {
  // The mask removes HOTKEYF_EXT, which would otherwise keep an extended key from matching its
  // case.
  switch (mods & (HOTKEYF_SHIFT | HOTKEYF_CONTROL | HOTKEYF_ALT)) {
    case 0: return HKCOMB_NONE;
    case HOTKEYF_SHIFT: return HKCOMB_S;
    case HOTKEYF_CONTROL: return HKCOMB_C;
    case HOTKEYF_ALT: return HKCOMB_A;
    case HOTKEYF_SHIFT | HOTKEYF_CONTROL: return HKCOMB_SC;
    case HOTKEYF_SHIFT | HOTKEYF_ALT: return HKCOMB_SA;
    case HOTKEYF_CONTROL | HOTKEYF_ALT: return HKCOMB_CA;
  }
  return HKCOMB_SCA;
}

LRESULT HotkeyProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Hotkeys().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Hotkeys().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Hotkey* h = Hotkeys().Of(hwnd);
  if (h == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETDLGCODE:
      // Asks a dialog box to leave arrow keys and characters to this control, so that arrows can
      // be recorded instead of moving the focus.
      return DLGC_WANTCHARS | DLGC_WANTARROWS;
    case WM_SETFONT:
      h->font = reinterpret_cast<HFONT>(wparam);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(h->font);
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      h->focus = message == WM_SETFOCUS;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      const int vk = static_cast<int>(wparam);
      // A modifier on its own is not recorded; its state is read when the key it goes with
      // arrives.
      if (vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU) return 0;
      // Plain Backspace or Delete clears the hotkey. With a modifier held they are recorded like
      // other keys, so Ctrl + Del can be chosen.
      if ((vk == VK_BACK || vk == VK_DELETE) && GetKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_CONTROL) >= 0 &&
          GetKeyState(VK_MENU) >= 0) {
        h->vk = 0;
        h->mods = 0;
      } else {
        BYTE mods = 0;
        // GetKeyState sets the high bit while a key is down, which makes the result negative.
        if (GetKeyState(VK_SHIFT) < 0) mods |= HOTKEYF_SHIFT;
        if (GetKeyState(VK_CONTROL) < 0) mods |= HOTKEYF_CONTROL;
        if (GetKeyState(VK_MENU) < 0) mods |= HOTKEYF_ALT;
        // Bit 24 marks an extended key, which tells the separate arrow and editing keys from their
        // number pad twins.
        if (lparam & (1 << 24)) mods |= HOTKEYF_EXT;
        // A forbidden combination has its modifiers replaced, not added to, while the extended
        // flag is kept. With HKCOMB_NONE forbidden and Control plus Alt as the replacement,
        // pressing K alone records Ctrl + Alt + K.
        if (h->forbidden & Combination(mods)) mods = static_cast<BYTE>((mods & HOTKEYF_EXT) | h->replacement);
        h->vk = static_cast<BYTE>(vk);
        h->mods = mods;
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      // Sent after the new value is stored, so a parent that asks with HKM_GETHOTKEY from its
      // handler gets the new one. HKM_SETHOTKEY sends no such notice.
      NotifyCommand(hwnd, EN_CHANGE);
      return 0;
    }
    case WM_CHAR:
    case WM_SYSCHAR:
      // The key was already dealt with on the way down. Passing the character on could let default
      // handling take an Alt combination for a menu key.
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLOREDIT);
      FillRect(dc, &r, brush);
      HGDIOBJ old = SelectObject(dc, h->font ? h->font : GetStockObject(SYSTEM_FONT));
      SetBkMode(dc, TRANSPARENT);
      const std::string text = Describe(*h);
      RECT t = r;
      t.left += 2;
      DrawText(dc, text.data(), static_cast<int>(text.size()), &t, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      SelectObject(dc, old);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      const std::string text = Describe(*h);
      if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(text.size());
      // A buffer size of 0 has to be caught here, as subtracting 1 from it below would wrap to a
      // huge count.
      if (wparam == 0 || lparam == 0) return 0;
      // Leaves room for the terminator, which copy does not write. "Ctrl + K" into a buffer of 5
      // gives "Ctrl" and returns 4.
      const size_t n = std::min(static_cast<size_t>(wparam) - 1, text.size());
      text.copy(reinterpret_cast<char*>(lparam), n);
      reinterpret_cast<char*>(lparam)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case HKM_SETHOTKEY:
      // The key is in the low byte and the modifiers in the next one, the layout HKM_GETHOTKEY
      // returns: key 0x4B with modifiers 2 is 0x024B. The rules are not applied to a value set
      // this way.
      h->vk = static_cast<BYTE>(wparam & 0xFF);
      h->mods = static_cast<BYTE>((wparam >> 8) & 0xFF);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case HKM_GETHOTKEY:
      return static_cast<LRESULT>(h->vk | (h->mods << 8));
    case HKM_SETRULES:
      // Takes effect from the next key press; a hotkey already held is left as it is.
      h->forbidden = wparam;
      h->replacement = static_cast<BYTE>(LOWORD(static_cast<uintptr_t>(lparam)) & 0xFF);
      return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Animation control.

constexpr UINT_PTR kFrameTimer = 1;

// Frames count from 0, and from and to are both included in a pass. The playing flag goes with the
// timer: AnimateProc sets the one and starts the other in ACM_PLAY, and Stop undoes both.
struct Animation {
  bool open = false;
  bool playing = false;
  int frame = 0;
  int from = 0;
  int to = kAnimateFrames - 1;
  int repeats = -1;  // still to play after this pass; -1 for ever
};

ControlRecords<Animation>& Animations() {
  thread_local ControlRecords<Animation> records;
  return records;
}

// Does nothing unless playing, so each run gives one ACN_STOP. The flag is cleared before the
// parent hears of it, so an ACM_STOP sent from its handler does not notify again.
void Stop(HWND hwnd, Animation& a) {
  if (!a.playing) return;
  a.playing = false;
  KillTimer(hwnd, kFrameTimer);
  NotifyCommand(hwnd, ACN_STOP);
}

void PaintFrame(HWND hwnd, const Animation& a, HDC dc) {
  RECT r;
  GetClientRect(hwnd, &r);
  FillRect(dc, &r, ControlColour(hwnd, dc, WM_CTLCOLORSTATIC));
  if (!a.open) return;
  // The stand-in clip: eight spokes, the one of the frame dark.
  const int size = std::min(r.right, r.bottom);
  // The radius leaves a margin of 2 pixels. A client area of 100 by 60 gives centre (50, 30) and
  // radius 28.
  const int cx = r.right / 2, cy = r.bottom / 2, radius = size / 2 - 2;
  // Directions in tenths of the radius, clockwise from the top, since y grows downwards. Diagonals
  // use 7 because 10 divided by the square root of 2 is about 7, which keeps the spokes nearly
  // equal in length.
  static const int kSpokes[kAnimateFrames][2] = {{0, -10}, {7, -7}, {10, 0}, {7, 7},
                                                 {0, 10},  {-7, 7}, {-10, 0}, {-7, -7}};
  for (int i = 0; i < kAnimateFrames; ++i) {
    HPEN pen = CreatePen(PS_SOLID, 2, i == a.frame % kAnimateFrames ? RGB(0, 0, 0) : RGB(160, 160, 160));
    HGDIOBJ old = SelectObject(dc, pen);
    // Each spoke runs from half the radius to the full radius. Multiplying before dividing keeps
    // the integer precision: for (7, -7) and radius 28, 196 / 20 = 9 and 196 / 10 = 19, so it goes
    // from (+9, -9) to (+19, -19) about the centre.
    MoveToEx(dc, cx + kSpokes[i][0] * radius / 20, cy + kSpokes[i][1] * radius / 20, nullptr);
    LineTo(dc, cx + kSpokes[i][0] * radius / 10, cy + kSpokes[i][1] * radius / 10);
    // The pen has to be out of the DC before it is deleted.
    SelectObject(dc, old);
    DeleteObject(pen);
  }
}

LRESULT AnimateProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Animations().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    KillTimer(hwnd, kFrameTimer);
    Animations().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Animation* a = Animations().Of(hwnd);
  if (a == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      PaintFrame(hwnd, *a, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_TIMER:
      // A tick already in the queue can still arrive after KillTimer, so the flag is checked as
      // well.
      if (wparam != kFrameTimer || !a->playing) return 0;
      // Frames 2 to 4 played twice start with repeats at 1: the frames shown are 2, 3, 4, then
      // repeats drops to 0 and 2, 3, 4 follow. A value of -1 is never counted down, so it loops
      // until stopped.
      if (a->frame < a->to) {
        ++a->frame;
      } else if (a->repeats != 0) {
        if (a->repeats > 0) --a->repeats;
        a->frame = a->from;
      }
      InvalidateRect(hwnd, nullptr, FALSE);
      // Stops on the tick that reaches the last frame, which then stays on show.
      if (a->frame == a->to && a->repeats == 0) Stop(hwnd, *a);
      return 0;
    case ACM_OPEN:
      // Ends a run of the previous clip first, so its ACN_STOP comes before the state changes.
      Stop(hwnd, *a);
      a->open = lparam != 0;
      a->frame = 0;
      InvalidateRect(hwnd, nullptr, TRUE);
      // Autoplay sends the same message a caller would: all frames, repeated for ever.
      if (a->open && (GetWindowLongPtr(hwnd, GWL_STYLE) & ACS_AUTOPLAY))
        SendMessage(hwnd, ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
      return a->open ? TRUE : FALSE;
    case ACM_PLAY: {
      if (!a->open) return FALSE;
      const int from = LOWORD(static_cast<uintptr_t>(lparam));
      const int to = HIWORD(static_cast<uintptr_t>(lparam));
      a->from = std::min(from, kAnimateFrames - 1);
      // 0xFFFF stands for the last frame; other values past the end are cut to it.
      a->to = to == 0xFFFF ? kAnimateFrames - 1 : std::min(to, kAnimateFrames - 1);
      if (a->to < a->from) return FALSE;
      // Narrowing to 32 bits first makes -1 come out negative whether the caller widened it with
      // or without its sign.
      const auto repeats = static_cast<int>(static_cast<int32_t>(wparam));
      // Counts the passes left after the first: asking for 3 stores 2, while 0 and 1 both store 0
      // and play once.
      a->repeats = repeats < 0 ? -1 : std::max(0, repeats - 1);
      a->frame = a->from;
      InvalidateRect(hwnd, nullptr, FALSE);
      if (a->from == a->to) return TRUE;  // one frame: shown, not played
      // A play request during a run restarts it with the new range but sends no second ACN_START.
      if (!a->playing) {
        a->playing = true;
        NotifyCommand(hwnd, ACN_START);
      }
      // Setting a timer with the same id replaces the running one, so a restart does not tick
      // twice as fast.
      SetTimer(hwnd, kFrameTimer, kAnimateFrameMs, nullptr);
      return TRUE;
    }
    case ACM_STOP:
      Stop(hwnd, *a);
      return TRUE;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

// No background brush is set, because both window procedures answer WM_ERASEBKGND themselves and
// fill their client area when painting.
void Register(const char* name, WNDPROC proc) {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  RegisterClass(&wc);
}

}  // namespace

// Has to run before a window of either class is created.
void RegisterHotkeyAndAnimateClasses() {
  Register(HOTKEY_CLASS, HotkeyProc);
  Register(ANIMATE_CLASS, AnimateProc);
}

}  // namespace kelto::ui
