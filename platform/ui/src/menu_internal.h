// What the menus, the non-client frames and the hooks give the rest of the
// window layer: the space a window's menu bar and drawn caption take, their
// drawing and hit testing, DefWindowProc's share of menu, frame and help
// messages, and the calls out to the thread's hooks.
#pragma once

#include <map>
#include <mutex>

#include "platform/ui/menu.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {

// What this part of the layer keeps per window, in one table for the whole
// process (handles are unique across threads). Entries are found and changed
// under the table's lock; an entry itself is used only by its window's
// thread. Tables are made on first use and never destroyed, so that windows
// destroyed at a thread's or the program's end still find them.
template <typename T>
class PerWindow {
 public:
  T* Find(HWND hwnd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(hwnd);
    return it == map_.end() ? nullptr : &it->second;
  }
  T& At(HWND hwnd) {  // made when missing
    std::lock_guard<std::mutex> lock(mutex_);
    return map_[hwnd];
  }
  void Erase(HWND hwnd) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_.erase(hwnd);
  }
  template <typename F>
  void ForEach(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [hwnd, value] : map_) f(hwnd, value);
  }

 private:
  std::mutex mutex_;
  std::map<HWND, T> map_;  // entries by window
};

// Extended style of windows that never take the activation when shown (the
// menu's popups).
inline constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;

// Hit-test codes of the drawn caption (WM_NCHITTEST).
inline constexpr LRESULT HTMINBUTTON = 8;
inline constexpr LRESULT HTMAXBUTTON = 9;
inline constexpr LRESULT HTCLOSE = 20;

// Non-client parts this layer draws itself: the menu bar of a top-level
// window, and the frame and caption of windows that the desktop does not
// frame (child windows with a caption, MDI children, and captioned tool
// windows). Insets are beyond the one-pixel border that the window's
// WS_BORDER already takes.
RECT FrameInsets(const Window* w);
bool DrawsOwnCaption(const Window* w);
void DrawFrameParts(Window* w);           // before the scroll bars are drawn
LRESULT FrameHitTest(Window* w, POINT window_point);  // HTNOWHERE: not a frame part
// The menu bar band in window coordinates (empty when there is none).
RECT MenuBarRect(const Window* w);
HMENU MenuBarOf(const Window* w);
void DrawMenuBarInto(Window* w, HDC window_dc);

// The glyphs of a drawn caption's boxes, also drawn on a frame's menu bar
// for a maximised MDI child.
enum class FrameGlyph { kClose, kMaximize, kMinimize, kRestore, kSystemMenu };
void DrawFrameGlyph(HDC dc, const RECT& r, FrameGlyph kind);

// Grays the system menu's items that the window's state does not allow.
void UpdateSystemMenu(Window* w, HMENU menu);

// DefWindowProc's share: menu keys and clicks, the caption's buttons, moving
// and sizing by the frame, WM_HELP and F1, the system menu. True when it
// answered `*result`.
bool FrameDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
bool MenuDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
// A class's menu (WNDCLASS lpszMenuName: a number or a name in the class's
// module), kept by the class's atom.
void RememberClassMenu(ATOM atom, HINSTANCE instance, const char* menu_name);
// At creation, before WM_NCCREATE: a top-level window's menu bar is the
// menu CreateWindowEx was given, else its class's menu. True when the window
// got a bar.
bool AttachCreationMenu(Window* w, HMENU menu);

// Runs the menu loop on the window's bar (SC_MOUSEMENU, SC_KEYMENU).
void TrackMenuBar(HWND hwnd, POINT screen, int mnemonic, bool keyboard);
void TrackSystemMenu(HWND hwnd, POINT screen);

// Hooks: true when a WH_MOUSE hook threw the mouse message away.
bool MouseHookSwallows(const MSG& msg, bool removed);
bool HasMessageFilter();

// The MDI client's class, registered with the built-in classes.
void RegisterMdiClientClass();

}  // namespace kelto::ui
