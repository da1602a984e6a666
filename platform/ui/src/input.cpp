// Keyboard and mouse input turned into messages, focus, activation, capture,
// the caret and cursors.

#include <algorithm>
#include <cstdlib>

#include "platform/sys/last_error.h"
#include "platform/sys/threads.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {
namespace {

// Turns toolkit input into window messages in two steps. KeyInput and MouseInput note the state of
// keys, buttons and pointer and push a raw entry; RouteInput then takes such an entry, picks the
// target window and completes the message. The choice depends on focus, activation and capture,
// which the functions here keep in the thread's State() along with the cursor and caret. Many of
// them call window procedures directly, and a procedure may destroy windows or move the focus, so
// state is checked again after such calls. OnWindowDestroyed clears the handles that would
// otherwise outlive a window.
WPARAM MouseKeys(uint32_t mods) {
  WPARAM k = 0;
  if (mods & kModLButton) k |= MK_LBUTTON;
  if (mods & kModRButton) k |= MK_RBUTTON;
  if (mods & kModMButton) k |= MK_MBUTTON;
  if (mods & kModShift) k |= MK_SHIFT;
  if (mods & kModControl) k |= MK_CONTROL;
  return k;
}

bool IsButtonDown(UINT m) {
  return m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_MBUTTONDOWN;
}

// Looks at the window and all its ancestors, so an enabled child of a disabled parent counts as
// disabled.
bool Disabled(Window* w) {
  for (; w != nullptr; w = w->parent) {
    if (w->style & WS_DISABLED) return true;
  }
  return false;
}

// Extended keys set bit 24 of the key data.
bool Extended(int vk) {
  switch (vk) {
    case VK_INSERT:
    case VK_DELETE:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_DIVIDE:
    case VK_NUMLOCK:
    case VK_RCONTROL:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_SNAPSHOT:
      return true;
  }
  return false;
}

// One key of the table below. Lookups take the first match, so the order of entries matters where
// two keys share a scan code; a character of 0 means the key gives none.
struct ScanEntry {
  int vk;
  int scan;
  char normal;
};
// Scan codes and unshifted characters of the US layout.
constexpr ScanEntry kScan[] = {
    {VK_ESCAPE, 0x01, 27},      {'1', 0x02, '1'},       {'2', 0x03, '2'},
    {'3', 0x04, '3'},           {'4', 0x05, '4'},       {'5', 0x06, '5'},
    {'6', 0x07, '6'},           {'7', 0x08, '7'},       {'8', 0x09, '8'},
    {'9', 0x0A, '9'},           {'0', 0x0B, '0'},       {VK_OEM_MINUS, 0x0C, '-'},
    {VK_OEM_PLUS, 0x0D, '='},   {VK_BACK, 0x0E, 8},     {VK_TAB, 0x0F, 9},
    {'Q', 0x10, 'Q'},           {'W', 0x11, 'W'},       {'E', 0x12, 'E'},
    {'R', 0x13, 'R'},           {'T', 0x14, 'T'},       {'Y', 0x15, 'Y'},
    {'U', 0x16, 'U'},           {'I', 0x17, 'I'},       {'O', 0x18, 'O'},
    {'P', 0x19, 'P'},           {VK_OEM_4, 0x1A, '['},  {VK_OEM_6, 0x1B, ']'},
    {VK_RETURN, 0x1C, 13},      {VK_CONTROL, 0x1D, 0},  {'A', 0x1E, 'A'},
    {'S', 0x1F, 'S'},           {'D', 0x20, 'D'},       {'F', 0x21, 'F'},
    {'G', 0x22, 'G'},           {'H', 0x23, 'H'},       {'J', 0x24, 'J'},
    {'K', 0x25, 'K'},           {'L', 0x26, 'L'},       {VK_OEM_1, 0x27, ';'},
    {VK_OEM_7, 0x28, '\''},     {VK_OEM_3, 0x29, '`'},  {VK_SHIFT, 0x2A, 0},
    {VK_OEM_5, 0x2B, '\\'},     {'Z', 0x2C, 'Z'},       {'X', 0x2D, 'X'},
    {'C', 0x2E, 'C'},           {'V', 0x2F, 'V'},       {'B', 0x30, 'B'},
    {'N', 0x31, 'N'},           {'M', 0x32, 'M'},       {VK_OEM_COMMA, 0x33, ','},
    {VK_OEM_PERIOD, 0x34, '.'}, {VK_OEM_2, 0x35, '/'},  {VK_MULTIPLY, 0x37, '*'},
    {VK_MENU, 0x38, 0},         {VK_SPACE, 0x39, ' '},  {VK_CAPITAL, 0x3A, 0},
    {VK_F1, 0x3B, 0},           {VK_F1 + 1, 0x3C, 0},   {VK_F1 + 2, 0x3D, 0},
    {VK_F1 + 3, 0x3E, 0},       {VK_F1 + 4, 0x3F, 0},   {VK_F1 + 5, 0x40, 0},
    {VK_F1 + 6, 0x41, 0},       {VK_F1 + 7, 0x42, 0},   {VK_F1 + 8, 0x43, 0},
    {VK_F1 + 9, 0x44, 0},       {VK_NUMLOCK, 0x45, 0},  {VK_SCROLL, 0x46, 0},
    {VK_HOME, 0x47, 0},         {VK_UP, 0x48, 0},       {VK_PRIOR, 0x49, 0},
    {VK_SUBTRACT, 0x4A, '-'},   {VK_LEFT, 0x4B, 0},     {VK_CLEAR, 0x4C, 0},
    {VK_RIGHT, 0x4D, 0},        {VK_ADD, 0x4E, '+'},    {VK_END, 0x4F, 0},
    {VK_DOWN, 0x50, 0},         {VK_NEXT, 0x51, 0},     {VK_INSERT, 0x52, 0},
    {VK_DELETE, 0x53, 0},       {VK_F1 + 10, 0x57, 0},  {VK_F1 + 11, 0x58, 0},
    {VK_DECIMAL, 0x53, '.'},    {VK_DIVIDE, 0x35, '/'},
};

void SendFocus(HWND old_focus, HWND new_focus) {
  ThreadState& st = State();
  // The new focus is stored before either message goes out, so a procedure that calls GetFocus
  // during WM_KILLFOCUS sees the new window.
  st.focus = new_focus;
  if (Window* o = Raw(old_focus)) CallProc(o, WM_KILLFOCUS, reinterpret_cast<WPARAM>(new_focus), 0);
  // The procedure may have moved the focus again; the newer choice holds.
  if (st.focus != new_focus) return;
  if (Window* n = Raw(new_focus)) CallProc(n, WM_SETFOCUS, reinterpret_cast<WPARAM>(old_focus), 0);
}

}  // namespace

// Gives 0 for keys that are not in the table, such as VK_RCONTROL or VK_LWIN.
int VirtualKeyToScan(int vk) {
  for (const ScanEntry& e : kScan) {
    if (e.vk == vk) return e.scan;
  }
  return 0;
}

// Scan codes shared by two keys give the earlier entry: 0x35 maps to VK_OEM_2 rather than
// VK_DIVIDE, and 0x53 to VK_DELETE rather than VK_DECIMAL. Letters map to their capitals, and an
// unknown code or map type gives 0.
UINT MapVirtualKey(UINT code, UINT map_type) {
  for (const ScanEntry& e : kScan) {
    if (map_type == MAPVK_VK_TO_VSC && static_cast<UINT>(e.vk) == code)
      return static_cast<UINT>(e.scan);
    if (map_type == MAPVK_VSC_TO_VK && static_cast<UINT>(e.scan) == code)
      return static_cast<UINT>(e.vk);
    if (map_type == MAPVK_VK_TO_CHAR && static_cast<UINT>(e.vk) == code)
      return static_cast<unsigned char>(e.normal);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Focus and activation.

HWND SetFocus(HWND hwnd) {
  ThreadState& st = State();
  const HWND old = st.focus;
  // A null handle takes the focus away from every window of the thread but leaves the active
  // window as it is.
  if (hwnd == nullptr) {
    if (old != nullptr) SendFocus(old, nullptr);
    return old;
  }
  auto w = Get(hwnd);
  // A window on its way out must not get the focus, as the thread would be left with a handle to a
  // dead window.
  if (!w || w->dead || w->destroying) {
    if (w) sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (hwnd == old) return old;
  Window* top = TopOf(w.get());
  // Activation comes first because it takes the focus from the window that was active; setting the
  // focus earlier would put it out of order. The procedures called on the way may destroy w, hence
  // the check after it.
  if (st.active != top->handle) {
    SetActiveWindow(top->handle);
    if (w->dead) return nullptr;
  }
  // The focus is read afresh rather than taken from old: activation may have cleared it, or a
  // WM_ACTIVATE handler may already have put it on this window.
  if (st.focus != hwnd) SendFocus(st.focus, hwnd);
  ActivateWidget(top);
  return old;
}

HWND GetFocus() { return State().focus; }

HWND SetActiveWindow(HWND hwnd) {
  ThreadState& st = State();
  const HWND old = st.active;
  std::shared_ptr<Window> w;
  if (hwnd != nullptr) {
    w = Get(hwnd);
    if (!w) return nullptr;
    // Only top-level windows are active, so a child's handle is replaced by that of the window it
    // sits in.
    hwnd = TopOf(w.get())->handle;
    w = Get(hwnd);
  }
  if (hwnd == old) return old;
  if (Window* o = Raw(old)) {
    // The old window hears of its deactivation while it is still the active one in the state;
    // st.active changes only after these calls.
    CallProc(o, WM_NCACTIVATE, FALSE, 0);
    CallProc(o, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(hwnd));
    if (Window* f = Raw(st.focus); f != nullptr && TopOf(f) == o) {
      // The focus is remembered before SendFocus clears it, so last_focus tells which window
      // inside this one had it.
      o->last_focus = st.focus;
      SendFocus(st.focus, nullptr);
    }
  }
  st.active = hwnd;
  if (w && !w->dead) {
    CallProc(w.get(), WM_NCACTIVATE, TRUE, 0);
    // The WM_NCACTIVATE handler may have destroyed the window or activated another; WM_ACTIVATE is
    // then no longer true and is not sent.
    if (!w->dead && st.active == hwnd) {
      CallProc(w.get(), WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), reinterpret_cast<LPARAM>(old));
    }
    if (!w->dead) ActivateWidget(w.get());
  }
  return old;
}

HWND GetActiveWindow() { return State().active; }
BOOL SetForegroundWindow(HWND hwnd) {
  // SetActiveWindow returns the window active before, which is null if there was none, so a null
  // result is checked against the window active now.
  return SetActiveWindow(hwnd) != nullptr || GetActiveWindow() == hwnd;
}
HWND GetForegroundWindow() { return State().active; }

// The desktop activated a top-level window (a click, the window manager).
void Activated(Window* top) {
  // A window that is already active gets no second round of messages, and a disabled one is not
  // activated by the desktop.
  if (State().active != top->handle && !(top->style & WS_DISABLED)) SetActiveWindow(top->handle);
}

// The desktop took activation away from the application's window: the
// capture is lost and nothing of the thread stays active.
void Deactivated(Window* top) {
  ThreadState& st = State();
  // Capture is released even if the window was not the active one, so this stands before the early
  // return.
  if (Window* c = Raw(st.capture); c != nullptr && TopOf(c) == top) ReleaseCapture();
  if (st.active != top->handle) return;
  // Here the state is cleared before the messages, unlike in SetActiveWindow, so GetActiveWindow
  // gives null inside the handlers.
  st.active = nullptr;
  CallProc(top, WM_NCACTIVATE, FALSE, 0);
  CallProc(top, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
  if (Window* f = Raw(st.focus); f != nullptr && TopOf(f) == top) {
    top->last_focus = st.focus;
    SendFocus(st.focus, nullptr);
  }
}

// Losing the toolkit's focus takes the same path as losing activation. If both are reported, the
// second call normally stops at the check of st.active.
void FocusLost(Window* top) { Deactivated(top); }

// ---------------------------------------------------------------------------
// Capture.

HWND SetCapture(HWND hwnd) {
  ThreadState& st = State();
  const HWND old = st.capture;
  if (hwnd != nullptr && !Get(hwnd)) return nullptr;
  if (old == hwnd) return old;
  // The capture changes hands before the old owner is told, so its WM_CAPTURECHANGED handler
  // already sees the new one. Setting the same window again sends nothing.
  st.capture = hwnd;
  if (Window* o = Raw(old)) CallProc(o, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  return old;
}

BOOL ReleaseCapture() {
  ThreadState& st = State();
  const HWND old = st.capture;
  // Cleared before the message, so a handler that calls ReleaseCapture again finds no owner and
  // does not recurse.
  st.capture = nullptr;
  if (Window* o = Raw(old)) CallProc(o, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() { return State().capture; }

// ---------------------------------------------------------------------------
// Key state.

SHORT GetKeyState(int vk) {
  if (vk < 0 || vk > 255) return 0;
  const BYTE b = State().keys[static_cast<size_t>(vk)];
  // Bit 7 of the stored byte (down) becomes the sign bit and bit 0 (toggled) stays: 0x81 gives
  // 0x8001, a negative SHORT. This reads st.keys, which KeyInput does not change.
  return static_cast<SHORT>(((b & 0x80) ? 0x8000 : 0) | (b & 0x01));
}

SHORT GetAsyncKeyState(int vk) {
  if (vk < 0 || vk > 255) return 0;
  const BYTE b = State().async_keys[static_cast<size_t>(vk)];
  // This array is updated as input arrives, ahead of the messages still queued. Only the down bit
  // is reported, not whether the key was pressed since the last call.
  return static_cast<SHORT>((b & 0x80) ? 0x8000 : 0);
}

BOOL GetKeyboardState(BYTE* state) {
  if (state == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto& keys = State().keys;
  // The caller's buffer must have room for the whole key array; no length is passed to check it.
  std::copy(keys.begin(), keys.end(), state);
  return TRUE;
}

namespace {
UINT g_double_click_time = 500;
}

UINT GetDoubleClickTime() { return g_double_click_time; }

BOOL SetDoubleClickTime(UINT ms) {
  // Zero restores the default of 500 ms. The value is shared by all threads, unlike the input
  // state.
  g_double_click_time = ms == 0 ? 500 : ms;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Input from the toolkit.

void KeyInput(Window* top, bool down, int vk, bool extended, bool repeat, uint32_t mods,
              const std::string& text) {
  ThreadState& st = State();
  // Codes outside 1 to 255 are dropped, which also keeps the array index below in range.
  if (vk <= 0 || vk > 255) return;
  st.async_keys[static_cast<size_t>(vk)] = down ? 0x80 : 0;
  const bool alt = (mods & kModAlt) || vk == VK_MENU;
  // Alt makes a system key unless Ctrl is also held, so Ctrl+Alt combinations arrive as plain
  // keys. VK_F1 + 9 is F10, a system key even without Alt.
  const bool sys_key = (alt && !(mods & kModControl)) || vk == VK_F1 + 9;
  UINT message = down ? (sys_key ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys_key ? WM_SYSKEYUP : WM_KEYUP);
  // The key data starts with a repeat count of 1; the scan code goes in bits 16 to 23, and bits
  // 29, 30 and 31 mean Alt held, key down before, and release. Pressing A gives 0x001E0001,
  // releasing it 0xC01E0001.
  uint32_t data = 1;
  data |= static_cast<uint32_t>(VirtualKeyToScan(vk) & 0xFF) << 16;
  if (extended || Extended(vk)) data |= 1u << 24;
  if (alt && (mods & kModAlt)) data |= 1u << 29;
  if (!down || repeat) data |= 1u << 30;
  if (!down) data |= 1u << 31;
  // No target is chosen yet: the entry names the top-level window, and RouteKey finds the focus
  // window later. The key is passed on as a negative number for a release, and text goes only with
  // a press.
  PushRawInput(top->handle, message, static_cast<WPARAM>(vk),
               static_cast<LPARAM>(static_cast<int32_t>(data)), st.current.pt, down ? vk : -vk,
               mods, down ? text : std::string(), 0);
}

namespace {
// Where the pointer was last seen, in screen coordinates: the toolkit
// reports it only with input, so this is the point of the latest mouse input
// (or of SetCursorPos).
std::mutex g_cursor_mutex;
// Shared by all threads, so it is read and written under the mutex.
POINT g_cursor{};
}  // namespace

BOOL GetCursorPos(POINT* point) {
  if (point == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_cursor_mutex);
  *point = g_cursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  std::lock_guard<std::mutex> lock(g_cursor_mutex);
  g_cursor = POINT{x, y};
  return TRUE;
}

void MouseInput(Window* top, UINT message, POINT window_point, uint32_t mods, int wheel) {
  ThreadState& st = State();
  // The toolkit's point is relative to the window's top left corner: (20, 10) in a window at (100,
  // 50) is (120, 60) on screen.
  const POINT screen{top->rect.left + window_point.x, top->rect.top + window_point.y};
  SetCursorPos(screen.x, screen.y);
  // The button state is taken whole from mods with each event, so a release that was never
  // reported is corrected by the next mouse input.
  st.async_keys[VK_LBUTTON] = (mods & kModLButton) ? 0x80 : 0;
  st.async_keys[VK_RBUTTON] = (mods & kModRButton) ? 0x80 : 0;
  st.async_keys[VK_MBUTTON] = (mods & kModMButton) ? 0x80 : 0;
  // Both message parameters stay 0 here, since key flags and coordinates depend on the target that
  // RouteMouse picks.
  PushRawInput(top->handle, message, 0, 0, screen, 0, mods, {}, wheel);
}

namespace {

// Fills in the focus window, or the top-level window itself if the focus is nowhere inside it. The
// key data from KeyInput stays as it is; false means a disabled target, and the key is dropped.
bool RouteKey(Queued& e, Window* top) {
  ThreadState& st = State();
  Window* target = Raw(st.focus);
  if (target == nullptr || TopOf(target) != top) target = top;
  if (Disabled(target)) return false;
  e.msg.hwnd = target->handle;
  return true;
}

bool RouteMouse(Queued& e, Window* top) {
  ThreadState& st = State();
  const UINT message = e.msg.message;
  const POINT screen = e.msg.pt;
  const uint32_t mods = e.mods;
  const WPARAM keys = MouseKeys(mods);
  // The wheel follows the focus, not the pointer or the capture, and its coordinates stay in
  // screen terms.
  if (message == WM_MOUSEWHEEL) {
    Window* target = Raw(st.focus);
    if (target == nullptr || TopOf(target) != top) target = top;
    if (Disabled(target)) return false;
    e.msg = MSG{target->handle,
                WM_MOUSEWHEEL,
                MAKEWPARAM(static_cast<int>(keys), e.wheel),
                MAKELPARAM(screen.x, screen.y),
                e.msg.time,
                screen};
    return true;
  }
  // The capture window gets all other mouse input as client messages, with no hit test, cursor,
  // activation or double-click handling. Coordinates may be negative: a pointer at (90, 100) with
  // the client origin at (100, 80) gives (-10, 20).
  if (Window* capture = Raw(st.capture)) {
    const POINT o = ClientOrigin(capture);
    e.msg = MSG{capture->handle, message, keys, MAKELPARAM(screen.x - o.x, screen.y - o.y),
                e.msg.time,      screen};
    return true;
  }
  if (top->style & WS_DISABLED) {
    // A disabled window (the owner of a modal dialog) takes no mouse input.
    if (IsButtonDown(message)) MessageBeep(0);
    return false;
  }
  // Holding the window keeps its memory valid, so the dead flag can still be read after a
  // procedure destroys it.
  auto keep_top = Get(top->handle);
  // The window asked is held across each call: a procedure may destroy it.
  Window* target = DeepestAt(top, screen);
  std::shared_ptr<Window> keep_target = Get(target->handle);
  LRESULT hit = HTCLIENT;
  for (;;) {
    hit = CallProc(target, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
    if (keep_top->dead || keep_target->dead) return false;
    // HTTRANSPARENT hands the question to the parent, so a click can fall through a child. The
    // climb ends at the first other answer or at the window without a parent.
    if (hit != HTTRANSPARENT || target->parent == nullptr) break;
    target = target->parent;
    keep_target = Get(target->handle);
  }
  if (message == WM_MOUSEMOVE || IsButtonDown(message)) {
    CallProc(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target->handle),
             MAKELPARAM(static_cast<int>(hit), static_cast<int>(message)));
    if (keep_target->dead) return false;
  }
  // Activation comes before the press is delivered, so the target's handler already runs in the
  // active window. The disabled style is read again because the calls above may have changed it.
  if (IsButtonDown(message) && st.active != top->handle && !(top->style & WS_DISABLED)) {
    SetActiveWindow(top->handle);
    if (keep_target->dead) return false;
  }
  if (IsButtonDown(message) && target->parent != nullptr) {
    // A press activates the child windows that want it (MDI children): the
    // question climbs through DefWindowProc to the parents.
    const LRESULT answer =
        CallProc(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top->handle),
                 MAKELPARAM(static_cast<int>(hit), static_cast<int>(message)));
    if (keep_target->dead) return false;
    // These two answers swallow the press, so the target never sees it.
    if (answer == 2 || answer == 4) return false;  // MA_ACTIVATEANDEAT, MA_NOACTIVATEANDEAT
  }
  const bool client = hit == HTCLIENT;
  // Non-client messages run in the same order as client ones, so a shift is enough: WM_LBUTTONDOWN
  // 0x201 becomes 0x201 - 0x200 + 0xA0 = 0xA1, WM_NCLBUTTONDOWN.
  UINT m = client ? message : message - WM_MOUSEMOVE + WM_NCMOUSEMOVE;
  if (IsButtonDown(message)) {
    auto& last = st.last_click;
    // A second press counts when window and button match, the time is within the limit and the
    // pointer moved at most half the metric each way: a width of 4 allows 2 pixels left or right.
    const bool same = last.hwnd == target->handle && last.message == message &&
                      e.msg.time - last.time <= GetDoubleClickTime() &&
                      std::abs(last.pt.x - screen.x) <= GetSystemMetrics(SM_CXDOUBLECLK) / 2 &&
                      std::abs(last.pt.y - screen.y) <= GetSystemMetrics(SM_CYDOUBLECLK) / 2;
    // Client double-clicks go only to classes with CS_DBLCLKS; outside the client area they need
    // no class style.
    const bool wants = !client || (target->cls->wc.style & CS_DBLCLKS);
    if (same && wants) {
      m += 2;  // the button's double-click message follows its up message
      // Forgetting the click makes a third quick press start a new pair instead of being a second
      // double-click.
      last.hwnd = nullptr;
    } else {
      last.hwnd = target->handle;
      last.message = message;
      last.time = e.msg.time;
      last.pt = screen;
    }
  }
  if (client) {
    // Client messages carry key flags and client coordinates; the non-client ones below carry the
    // hit code and screen coordinates instead.
    const POINT o = ClientOrigin(target);
    e.msg = MSG{target->handle, m,     keys, MAKELPARAM(screen.x - o.x, screen.y - o.y),
                e.msg.time,     screen};
  } else {
    e.msg = MSG{target->handle, m,     static_cast<WPARAM>(hit), MAKELPARAM(screen.x, screen.y),
                e.msg.time,     screen};
  }
  return true;
}

}  // namespace

// Completes a raw entry in place. False means that there is nothing to deliver: the window is
// gone, disabled, or the press was swallowed.
bool RouteInput(Queued& e) {
  e.raw = false;
  // Looked up by handle, because the window may have been destroyed while the entry waited.
  Window* top = Raw(e.top);
  if (top == nullptr) return false;
  if (e.msg.message >= WM_KEYFIRST && e.msg.message <= WM_KEYLAST) return RouteKey(e, top);
  return RouteMouse(e, top);
}

void OnWindowDestroyed(Window* w) {
  ThreadState& st = State();
  const HWND hwnd = w->handle;
  // Capture and focus go through the normal calls, so WM_CAPTURECHANGED and WM_KILLFOCUS are still
  // sent if the window can be found; the other handles are just cleared.
  if (st.capture == hwnd) ReleaseCapture();
  if (st.focus == hwnd) SendFocus(hwnd, nullptr);
  if (st.active == hwnd) st.active = nullptr;
  if (st.caret.hwnd == hwnd) DestroyCaret();
  if (st.last_click.hwnd == hwnd) st.last_click.hwnd = nullptr;
  // Any top-level window may remember this one as its last focus, and would otherwise keep a stale
  // handle.
  for (Window* top : st.top_levels) {
    if (top->last_focus == hwnd) top->last_focus = nullptr;
  }
}

BOOL DragDetect(HWND hwnd, POINT point) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  // The start point is compared with msg.pt, which is in screen coordinates.
  ClientToScreen(hwnd, &point);
  const int dx = GetSystemMetrics(SM_CXDRAG), dy = GetSystemMetrics(SM_CYDRAG);
  // With the capture set, moves outside the window still come here, so a fast drag out of it is
  // noticed.
  const HWND old_capture = SetCapture(hwnd);
  (void)old_capture;
  BOOL dragged = FALSE;
  MSG msg;
  for (;;) {
    // If a dispatched message took the capture away, the drag is over; waiting on would miss the
    // button's release.
    if (GetCapture() != hwnd) break;
    const BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The quit message was taken by this inner loop, so it is posted again for the caller's own
      // loop.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (msg.message == WM_MOUSEMOVE && msg.hwnd == hwnd) {
      // The pointer must go past the metric, not just reach it: with dx 4, a move of 4 is no drag
      // and 5 is.
      if (std::abs(msg.pt.x - point.x) > dx || std::abs(msg.pt.y - point.y) > dy) {
        dragged = TRUE;
        break;
      }
      continue;
    }
    // The release or Escape that ends the wait is consumed here and not dispatched.
    if (msg.message == WM_LBUTTONUP || (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE))
      break;
    // Other mouse messages are dropped while waiting; the rest, such as painting and timers, are
    // dispatched so the application keeps running.
    if (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) continue;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  if (GetCapture() == hwnd) ReleaseCapture();
  return dragged;
}

// ---------------------------------------------------------------------------
// Cursors.

HCURSOR LoadCursor(HINSTANCE instance, uintptr_t name) {
  if (instance == nullptr) {
    switch (name) {
      case IDC_ARROW:
      case IDC_IBEAM:
      case IDC_WAIT:
      case IDC_CROSS:
      case IDC_UPARROW:
      case IDC_SIZENWSE:
      case IDC_SIZENESW:
      case IDC_SIZEWE:
      case IDC_SIZENS:
      case IDC_SIZEALL:
      case IDC_NO:
      case IDC_HAND:
      case IDC_APPSTARTING:
      case IDC_HELP:
        // The system cursors are their own identifiers as handles.
        return reinterpret_cast<HCURSOR>(name);
    }
  }
  // Cursors of a module's resources come with the resource part of the layer.
  sys::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
  ThreadState& st = State();
  const HCURSOR old = st.cursor;
  st.cursor = cursor;
  // While the count is negative the widget shows no cursor, but the new one is stored and appears
  // once ShowCursor brings the count back to 0.
  if (old != cursor) SyncWidgetCursor(st.cursor_count >= 0 ? cursor : nullptr);
  return old;
}

HCURSOR GetCursor() { return State().cursor; }

int ShowCursor(BOOL show) {
  ThreadState& st = State();
  // Calls nest: from 0, two hides give -2, and the cursor returns only after two shows.
  st.cursor_count += show ? 1 : -1;
  SyncWidgetCursor(st.cursor_count >= 0 ? st.cursor : nullptr);
  return st.cursor_count;
}

void MessageBeep(UINT) {}

// ---------------------------------------------------------------------------
// The caret: one per thread, drawn over the window's pixels on screen (never
// into the backing image, so drawing with the caret shown cannot leave a
// trace in the image).

BOOL CreateCaret(HWND hwnd, HBITMAP bitmap, int width, int height) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  ThreadState& st = State();
  // A thread has one caret, so a new one replaces the old, even in another window.
  if (st.caret.hwnd != nullptr) DestroyCaret();
  const auto gray = reinterpret_cast<uintptr_t>(bitmap);
  (void)gray;  // a bitmap caret or the grey one (1) are drawn as solid
  st.caret = Caret{};
  st.caret.hwnd = hwnd;
  st.caret.width = width > 0 ? width : GetSystemMetrics(SM_CXBORDER);
  st.caret.height = height > 0 ? height : GetSystemMetrics(SM_CYBORDER);
  // A new caret starts hidden by one level and appears with the first ShowCaret.
  st.caret.hide = 1;
  CaretChanged();
  return TRUE;
}

BOOL DestroyCaret() {
  ThreadState& st = State();
  if (st.caret.hwnd == nullptr) return FALSE;
  st.caret = Caret{};
  CaretChanged();
  return TRUE;
}

BOOL ShowCaret(HWND hwnd) {
  ThreadState& st = State();
  // A null handle means the caret of whichever window has it; any other handle must be the
  // owner's.
  if (st.caret.hwnd == nullptr || (hwnd != nullptr && hwnd != st.caret.hwnd)) {
    sys::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Hides add up, but extra shows do not go below 0. A HideCaret right after CreateCaret makes the
  // count 2, so two ShowCaret calls are needed.
  if (st.caret.hide > 0 && --st.caret.hide == 0) {
    st.caret.on = true;
    CaretChanged();
  }
  return TRUE;
}

BOOL HideCaret(HWND hwnd) {
  ThreadState& st = State();
  if (st.caret.hwnd == nullptr || (hwnd != nullptr && hwnd != st.caret.hwnd)) {
    sys::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Only the step from 0 to 1 changes what is on screen; deeper hides just count.
  if (st.caret.hide++ == 0) CaretChanged();
  return TRUE;
}

BOOL SetCaretPos(int x, int y) {
  ThreadState& st = State();
  if (st.caret.hwnd == nullptr) {
    sys::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  st.caret.pos = POINT{x, y};
  st.caret.on = true;  // a moved caret shows at once, as it does when typing
  CaretChanged();
  return TRUE;
}

BOOL GetCaretPos(POINT* point) {
  ThreadState& st = State();
  if (point == nullptr || st.caret.hwnd == nullptr) {
    // A null point is reported as a bad parameter, even when there is no caret either.
    sys::SetLastError(point ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *point = st.caret.pos;
  return TRUE;
}

namespace {
// One blink time in milliseconds for all threads, though each thread has its own caret.
UINT g_blink_time = 530;
}

BOOL SetCaretBlinkTime(UINT ms) {
  g_blink_time = ms;
  CaretChanged();
  return TRUE;
}

UINT GetCaretBlinkTime() { return g_blink_time; }

}  // namespace kelto::ui
