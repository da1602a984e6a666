// The window layer's own records, shared by its sources and by the later
// parts of the layer (device contexts draw on Window::image). Nothing outside
// platform/ui includes this header.
#pragma once

#include <QImage>
#include <QRegion>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/thread_queue.h"
#include "platform/ui/ui.h"

class QWidget;

namespace kelto::ui {

class TopWidget;

struct WindowClass {
  std::string name;
  WNDCLASS wc{};
  ATOM atom = 0;
  std::vector<uint8_t> extra;  // class extra bytes
  int windows = 0;             // windows of the class alive
  DWORD forced_style = 0;      // styles every window of a built-in class has (a tooltip's WS_POPUP)
  HICON icon_small = nullptr;  // RegisterClassEx's small icon
};

struct ScrollBar {
  int min = 0;
  int max = 100;
  UINT page = 0;
  int pos = 0;
  int track = 0;
  bool disabled = false;
  bool tracking = false;
};

struct Queue;

struct Window {
  HWND handle = nullptr;
  std::weak_ptr<Window> self;  // for keeping the record alive across calls out
  std::shared_ptr<WindowClass> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD ex_style = 0;
  HINSTANCE instance = nullptr;
  LONG_PTR id = 0;
  LONG_PTR user_data = 0;
  std::vector<uint8_t> extra;
  std::string text;
  std::vector<std::pair<std::string, void*>> props;

  Window* parent = nullptr;       // for a child window
  Window* owner = nullptr;        // for a top-level window
  std::vector<Window*> children;  // z-order, topmost first
  RECT rect{};                    // window rectangle: parent's client coordinates, or the screen's
  RECT client{};                  // client area in window coordinates

  QRegion update;      // update region, client coordinates
  bool erase = false;  // WM_ERASEBKGND due at the next BeginPaint
  QImage image;        // the whole window rectangle
  ScrollBar vscroll;
  ScrollBar hscroll;

  TopWidget* widget = nullptr;  // shown top-level window of the main thread
  std::shared_ptr<Queue> queue;
  DWORD thread = 0;
  bool destroying = false;
  bool dead = false;
  bool created = false;       // WM_CREATE answered
  bool message_only = false;  // made with HWND_MESSAGE: never shown
  bool modal_ended = false;
  INT_PTR modal_result = 0;
  HWND last_focus = nullptr;  // focus inside this top-level when it was deactivated
  HICON icon_big = nullptr;    // WM_SETICON's (never destroyed with the window)
  HICON icon_small = nullptr;
};

// One message of a queue, with what input messages bring for the thread's
// key state when they are taken.
struct Queued {
  MSG msg{};
  bool input = false;
  // Input is routed when it is read, not when it arrives, as the system
  // does: a window that takes the capture or the focus on a button press
  // gets the moves and keys that were already waiting behind it.
  bool raw = false;
  HWND top = nullptr;  // raw input: the top-level window it arrived in
  int wheel = 0;       // raw wheel input: the delta
  uint64_t seq = 0;    // identity while the entry is routed
  int key = 0;         // the virtual key that went down (>0) or up (<0), input only
  uint32_t mods = 0;   // kMod* state at the time of the input
  std::string text;    // the 1252 characters of a key press
};

inline constexpr uint32_t kModShift = 1;
inline constexpr uint32_t kModControl = 2;
inline constexpr uint32_t kModAlt = 4;
inline constexpr uint32_t kModLButton = 8;
inline constexpr uint32_t kModRButton = 16;
inline constexpr uint32_t kModMButton = 32;

// A thread's queue, shared with posters on other threads.
struct Queue {
  std::mutex mutex;
  std::deque<Queued> posted;
  std::deque<Queued> input;
  bool quit = false;
  int quit_code = 0;
  bool closed = false;
  DWORD thread = 0;
  int fd = -1;             // eventfd, readable while something was posted since the last look
  uint64_t arrivals = 0;   // messages posted or input queued so far (under the mutex)
  bool signalled = false;  // the eventfd was written and not yet drained (under the mutex)
  void Wake();             // under the mutex
  void Drain();            // takes the mutex
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT elapse;
  TIMERPROC proc;
  uint32_t due;
};

struct Caret {
  HWND hwnd = nullptr;
  int width = 0;
  int height = 0;
  POINT pos{};
  int hide = 1;     // ShowCaret calls still needed before it shows
  bool on = false;  // blink phase: drawn now
};

// A device context (gdi_internal.h).
struct DeviceContext;

struct ThreadState {
  std::shared_ptr<Queue> queue;
  std::vector<Window*> top_levels;  // this thread's top-level windows, creation order
  HWND focus = nullptr;
  HWND active = nullptr;
  HWND capture = nullptr;
  Caret caret;
  std::vector<Timer> timers;
  UINT_PTR next_timer_id = 0x7FFF;
  std::array<BYTE, 256> keys{};        // state as of the last input message taken
  std::array<BYTE, 256> async_keys{};  // state as the input arrives
  Queued last_key;                     // the last key message taken, for TranslateMessage
  MSG current{};                       // the message last taken
  int send_depth = 0;
  struct {
    HWND hwnd = nullptr;
    UINT message = 0;
    DWORD time = 0;
    POINT pt{};
  } last_click;
  HCURSOR cursor = nullptr;
  int cursor_count = 0;
  int qt_event_depth = 0;
  uint64_t seen_arrivals = 0;  // Queue::arrivals when the thread last went to sleep
};

ThreadState& State();
Queue* CurrentQueue();

// Handle table.
std::shared_ptr<Window> Get(HWND hwnd);     // own thread's window, or null with the error set
std::shared_ptr<Window> GetAny(HWND hwnd);  // any thread's window (read handle, thread, queue only)
Window* Raw(HWND hwnd);                     // own thread's window or null, no error

// Window helpers (window.cpp).
std::shared_ptr<WindowClass> FindWindowClass(const char* name, HINSTANCE instance);
LRESULT CallProc(Window* w, UINT message, WPARAM wparam, LPARAM lparam);
bool IsVisibleChain(const Window* w);
Window* TopOf(Window* w);
POINT ClientOrigin(const Window* w);  // client origin in screen coordinates
POINT WindowOrigin(const Window* w);  // window origin in screen coordinates
void ComputeClient(Window* w);
void ResizeImage(Window* w);
void ScreenChanged(Window* w);  // repaint on screen what shows of w
void DrawNonClient(Window* w);
Window* DeepestAt(Window* top, POINT screen);  // visible, enabled window under a screen point
void GeometryFromDesktop(Window* w, const RECT& rect);

// Qt side (widget.cpp).
bool IsGuiThread();
void EnsureApplication();
void CreateWidget(Window* w);
void DestroyWidget(Window* w);
void SyncWidgetGeometry(Window* w);
void SyncWidgetVisible(Window* w);
void SyncWidgetTitle(Window* w);
void SyncWidgetCursor(HCURSOR cursor);
void CaretChanged();
void ActivateWidget(Window* w);
// Waits for Qt events, posts or the first timer (ms, sys kInfinite: none) on
// the main thread; processes pending Qt events without waiting when ms is 0.
void QtWait(uint32_t ms);
// For tests: the widget of a shown top-level window.
QWidget* WidgetOf(HWND hwnd);
// For tests: a top-level window's pixels with its children's composed over
// them, as the screen shows them.
QImage ComposedImage(HWND hwnd);
// For tests: whether the caret is drawn now (shown and in its blink phase).
bool CaretDrawnNow();

// Queue side (queue.cpp).
// Raw input: `message` is the client message (WM_MOUSEMOVE, WM_xBUTTONDOWN,
// WM_MOUSEWHEEL, WM_KEYDOWN...) with its key data for keys; the target is
// found when the queue is read (RouteInput).
void PushRawInput(HWND top, UINT message, WPARAM wparam, LPARAM lparam, POINT screen, int key,
                  uint32_t mods, std::string text, int wheel);
// Routes a raw entry: fills msg; false when the input goes nowhere.
bool RouteInput(Queued& entry);
void RemoveWindowMessages(HWND hwnd);
void RemoveWindowTimers(HWND hwnd);
uint32_t Now();

// Input side (input.cpp).
void OnWindowDestroyed(Window* w);
void MouseInput(Window* top, UINT button_message, POINT window_point, uint32_t mods, int wheel);
uint64_t NextSeq();
void KeyInput(Window* top, bool down, int vk, bool extended, bool repeat, uint32_t mods,
              const std::string& text);
void FocusLost(Window* top);
void Deactivated(Window* top);
void Activated(Window* top);
bool ScrollBarTrack(Window* w, int bar, LRESULT hit, POINT screen);
LRESULT NonClientHitTest(Window* w, POINT screen);
int VirtualKeyToScan(int vk);

COLORREF SysColor(int index);

// Built-in classes (controls): registered once, on the first creation of a
// window whose class is not found; true when that registration ran now.
bool RegisterBuiltInClasses();
// Gives every later window of the (global) class these styles.
void ForceClassStyle(const char* class_name, DWORD style);

// Rectangles and regions live in a coordinate space of +-kCoordinateLimit
// both ways. Qt keeps a rectangle as its first and last pixels and computes
// its width, the pixel before it and the one after it in int, so two int
// edges may not lie further apart than an int holds (INT_MIN to INT_MAX do):
// edges past the space are drawn in to its border, which lies far beyond any
// picture (a side is at most 32768 pixels), and a region or rectangle anywhere
// in it can be moved by a picture's origin without leaving the int range.
// `EdgesRect` orders each pair of edges (right and bottom exclusive);
// `SpanRect` takes them as given and makes an empty rectangle of a reversed
// pair. `RectEdges` gives the edges back.
constexpr int kCoordinateLimit = 1 << 29;
// A sum or difference of coordinates, kept inside the int range.
inline int ClampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
QRect EdgesRect(int left, int top, int right, int bottom);
QRect SpanRect(int left, int top, int right, int bottom);
RECT RectEdges(const QRect& q);
// `region` moved by (dx, dy), or false when that would carry some of it past
// the space's border.
bool MoveRegion(QRegion* region, int64_t dx, int64_t dy);

}  // namespace kelto::ui
