// Classes, windows and their data, positions, the default procedure and
// painting. Window records are owned by the handle table (shared pointers),
// so a function that calls into a window procedure keeps its own reference
// and checks `dead` afterwards instead of trusting a raw pointer.

#include <unistd.h>
#include <QPainter>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"
#include "platform/sys/threads.h"
#include "platform/ui/src/clipboard_internal.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/icon_internal.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

// Keeps the window classes and window records and turns API calls into changes of those records
// plus the messages that announce them. CreateWindowEx builds a record from a class, enters it in
// the handle table and links it under its parent or among the thread's top-level windows;
// DestroyWindow undoes this in two walks over the tree. Rectangle changes pass through ApplyRect,
// which recomputes the client area, the backing image and the invalid region, and that region
// collects until BeginPaint hands it to a device context. Sent messages go through CallProc, which
// holds a reference while the procedure runs. One mutex guards the handle table and another the
// class list, and neither is held while a procedure runs.
std::mutex g_table_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<Window>>& Table() {
  // Allocated once and not freed, so lookups made while static objects are torn down at exit still
  // find a live table.
  static auto* table = new std::unordered_map<uintptr_t, std::shared_ptr<Window>>();
  return *table;
}
// Guarded by g_table_mutex. It starts at 1, so the first handle is 0x10010.
uintptr_t g_next_window = 1;

std::mutex g_class_mutex;
std::vector<std::shared_ptr<WindowClass>>& Classes() {
  static auto* classes = new std::vector<std::shared_ptr<WindowClass>>();
  return *classes;
}
// Guarded by g_class_mutex, which RegisterClass holds while it takes the next value.
ATOM g_next_atom = 0xC000;

// Handles are multiples of 16 from 0x10000, never reused.
HWND HandleOf(uintptr_t id) { return reinterpret_cast<HWND>(0x10000 + id * 16); }

// Compares without regard to case by the rules of code page 1252, so "Button" matches "BUTTON".
// Class names and property names both go through here.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (sys::Upper1252(static_cast<unsigned char>(a[i])) !=
        sys::Upper1252(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A class visible to `instance`: its own (application-local) class first,
// then a global class of that name.
std::shared_ptr<WindowClass> FindClass(const char* name, HINSTANCE instance) {
  // The mutex is not recursive: a caller that already holds it would deadlock here.
  std::lock_guard<std::mutex> lock(g_class_mutex);
  for (auto& c : Classes()) {
    if (!(c->wc.style & CS_GLOBALCLASS) && c->wc.hInstance == instance && SameName(c->name, name))
      return c;
  }
  for (auto& c : Classes()) {
    if ((c->wc.style & CS_GLOBALCLASS) && SameName(c->name, name)) return c;
  }
  return nullptr;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

QRect ToQ(const RECT& r) { return SpanRect(r.left, r.top, r.right, r.bottom); }
RECT FromQ(const QRect& q) { return RectEdges(q); }

// The list is picked by w->parent, so this must run before that pointer is changed. The pointer
// itself is left as it was.
void UnlinkWindow(Window* w) {
  if (w->parent != nullptr) {
    auto& list = w->parent->children;
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
  } else {
    auto& list = State().top_levels;
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
  }
}

// The children by handle: a procedure called on the way may destroy one
// that is still to come, whose record is then gone.
std::vector<HWND> ChildHandles(const Window* w) {
  std::vector<HWND> out;
  for (const Window* child : w->children) out.push_back(child->handle);
  return out;
}

// A window that has had WM_DESTROY is being destroyed: a DestroyWindow of
// it from then on (a sibling's handler) leaves the rest to the walk.
void SendDestroy(const std::shared_ptr<Window>& w) {
  w->destroying = true;
  CallProc(w.get(), WM_DESTROY, 0, 0);
  // The handles are read after the parent's handler has run, so children it destroyed are not in
  // the list and children it added are.
  for (HWND child : ChildHandles(w.get())) {
    auto keep = Get(child);
    if (keep && !keep->dead) SendDestroy(keep);
  }
}

// Runs from the bottom up: children are finished before their parent, so WM_NCDESTROY is the last
// message a window gets. The caller's shared pointer keeps the record valid after the table entry
// is erased.
void SendNcDestroy(const std::shared_ptr<Window>& w) {
  for (HWND child : ChildHandles(w.get())) {
    auto keep = Get(child);
    if (keep && !keep->dead) SendNcDestroy(keep);
  }
  OnWindowDestroyed(w.get());
  // Timers and queued messages go before the record does, so nothing is delivered later to a
  // handle that no longer exists.
  RemoveWindowTimers(w->handle);
  RemoveWindowMessages(w->handle);
  CallProc(w.get(), WM_NCDESTROY, 0, 0);
  UnlinkWindow(w.get());
  // A child still listed here, such as one added by a handler during the walk, would otherwise
  // keep a pointer to a freed parent.
  for (Window* child : w->children) child->parent = nullptr;
  // Owner links are plain pointers too. Scanning the top-level windows is enough, since child
  // windows have no owner.
  for (Window* top : State().top_levels) {
    if (top->owner == w.get()) top->owner = nullptr;
  }
  DestroyWidget(w.get());
  // Set after the last message: CallProc refuses dead windows, and callers further up the stack
  // read this flag to stop using the window.
  w->dead = true;
  w->cls->windows--;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  // Reverses HandleOf: 0x10030 gives (0x30) / 16 = 3.
  Table().erase((reinterpret_cast<uintptr_t>(w->handle) - 0x10000) / 16);
}

// Client and window coordinates. A top-level window's rectangle is the area
// that the desktop gives it inside its frame; its non-client part holds only
// what this layer draws (borders of frameless popups, scroll bars).
int BorderOf(const Window* w) {
  // The width, on each side, of the border this layer draws. A framed top-level window gets its
  // outer border from the desktop, so the first test skips it; a child with WS_BORDER and
  // WS_EX_CLIENTEDGE gets 1 + 2 = 3.
  int border = 0;
  const bool framed_top = w->parent == nullptr &&
                          (!(w->style & WS_POPUP) || (w->style & WS_CAPTION) == WS_CAPTION);
  if (!framed_top && (w->style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME))) border += 1;
  if (w->ex_style & WS_EX_CLIENTEDGE) border += 2;
  if (w->ex_style & WS_EX_STATICEDGE) border += 1;
  return border;
}

void Invalidate(Window* w, const QRegion& region, bool erase) {
  // The update region is in client coordinates and is kept inside the client area; a request
  // wholly outside leaves it, and the erase flag, untouched.
  QRegion clipped = region.intersected(QRect(0, 0, Width(w->client), Height(w->client)));
  if (clipped.isEmpty()) return;
  w->update += clipped;
  // The flag can be raised here but not lowered, so a later request without erase does not cancel
  // an earlier one with it.
  if (erase) w->erase = true;
}

void InvalidateAll(Window* w, bool erase) {
  w->update = QRegion(0, 0, Width(w->client), Height(w->client));
  if (erase) w->erase = true;
}

// Applies a new window rectangle (parent-client or screen coordinates) and
// answers whether the size changed.
bool ApplyRect(Window* w, const RECT& rect) {
  const RECT old_client = w->client;
  const bool sized = Width(rect) != Width(w->rect) || Height(rect) != Height(w->rect);
  w->rect = rect;
  // The client rectangle is relative to the window, so a pure move changes neither it nor the
  // image.
  if (!sized) return false;
  // The client area comes first, then the image, then the invalid region, which depends on the new
  // client size. DrawNonClient follows last, once the image has its new size.
  ComputeClient(w);
  ResizeImage(w);
  const int ow = Width(old_client), oh = Height(old_client);
  const int nw = Width(w->client), nh = Height(w->client);
  const UINT cs = w->cls->wc.style;
  if (((cs & CS_HREDRAW) && ow != nw) || ((cs & CS_VREDRAW) && oh != nh)) {
    InvalidateAll(w, true);
  } else {
    // Without the redraw styles the old pixels are kept and just the new area is invalid: a client
    // growing from 100x50 to 120x50 invalidates the strip from x = 100 to 120. A shrinking one
    // exposes nothing.
    QRegion exposed = QRegion(0, 0, nw, nh).subtracted(QRegion(0, 0, ow, oh));
    Invalidate(w, exposed, true);
  }
  DrawNonClient(w);
  return true;
}

// Reports the rectangle that was applied. DefWindowProc turns this into WM_MOVE and WM_SIZE, so a
// procedure that handles it without passing it on receives neither.
void SendPosChanged(Window* w, UINT flags) {
  WINDOWPOS pos{w->handle,      nullptr,         w->rect.left, w->rect.top,
                Width(w->rect), Height(w->rect), flags};
  CallProc(w, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
}

// For a change of borders or scroll bars with the outer rectangle unchanged: the client area is
// recomputed inside it, and WM_SIZE goes out only if the client size differs.
void FrameChanged(Window* w) {
  const RECT old = w->client;
  ComputeClient(w);
  DrawNonClient(w);
  if (Width(old) != Width(w->client) || Height(old) != Height(w->client)) {
    const UINT cs = w->cls->wc.style;
    if (cs & (CS_HREDRAW | CS_VREDRAW)) {
      InvalidateAll(w, true);
    } else {
      Invalidate(w,
                 QRegion(0, 0, Width(w->client), Height(w->client))
                     .subtracted(QRegion(0, 0, Width(old), Height(old))),
                 true);
    }
    CallProc(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(w->client), Height(w->client)));
  }
  // The WM_SIZE handler may have destroyed the window, so the caller has to hold a reference
  // across this call.
  ScreenChanged(w);
}

// A child with WS_EX_TRANSPARENT lies under its siblings (it is drawn
// first), so the mouse finds the others first.
Window* HitChild(Window* w, POINT client_point, bool skip_disabled) {
  for (int pass = 0; pass < 2; ++pass) {
    // Children are stored topmost first, so the first match is the one the user sees.
    for (Window* child : w->children) {
      if (!(child->style & WS_VISIBLE)) continue;
      if (skip_disabled && (child->style & WS_DISABLED)) continue;
      if (((child->ex_style & WS_EX_TRANSPARENT) != 0) != (pass == 1)) continue;
      const POINT p = client_point;
      if (p.x >= child->rect.left && p.x < child->rect.right && p.y >= child->rect.top &&
          p.y < child->rect.bottom)
        return child;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle table.

std::shared_ptr<Window> GetAny(HWND hwnd) {
  const auto value = reinterpret_cast<uintptr_t>(hwnd);
  // Rejects null, small values such as HWND_TOP, and values between two handles before the
  // division could map them onto a real window.
  if (value < 0x10000 || value % 16 != 0) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto it = Table().find((value - 0x10000) / 16);
  if (it == Table().end()) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return it->second;
}

// As GetAny, but refuses windows of other threads, since records are changed without a lock by the
// thread that owns them.
std::shared_ptr<Window> Get(HWND hwnd) {
  auto w = GetAny(hwnd);
  if (w && w->thread != sys::CurrentThreadId()) {
    sys::SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return nullptr;
  }
  return w;
}

// For internal lookups that must not disturb the last error; a public function that wants one
// reported sets it itself. The plain pointer holds no reference, so do not use it after a call
// that may run a window procedure.
Window* Raw(HWND hwnd) {
  const uint32_t saved = sys::GetLastError();
  auto w = Get(hwnd);
  sys::SetLastError(saved);
  return w ? w.get() : nullptr;
}

// The way into a window procedure. A dead window, one without a procedure or one of another thread
// gets no call and the answer 0, which callers cannot tell from a procedure's own 0.
LRESULT CallProc(Window* w, UINT message, WPARAM wparam, LPARAM lparam) {
  if (w == nullptr || w->dead || w->proc == nullptr) return 0;
  // The procedure may destroy its own window; this reference keeps the record until the call
  // returns. Callers that read the record afterwards need one of their own.
  auto keep = w->self.lock();
  if (!keep || keep->thread != sys::CurrentThreadId()) return 0;
  ThreadState& st = State();
  ++st.send_depth;
  const LRESULT result = keep->proc(keep->handle, message, wparam, lparam);
  --st.send_depth;
  return result;
}

// A window is on screen only if its ancestors are shown as well; its own WS_VISIBLE bit is not
// enough.
bool IsVisibleChain(const Window* w) {
  for (; w != nullptr; w = w->parent) {
    if (!(w->style & WS_VISIBLE)) return false;
  }
  return true;
}

Window* TopOf(Window* w) {
  while (w != nullptr && w->parent != nullptr) w = w->parent;
  return w;
}

// Works with ClientOrigin by mutual recursion up to the top-level window, whose rectangle is in
// screen coordinates. With a top-level window at (100, 50), its client at (0, 20) inside it and a
// child at (10, 10), the child's origin is (110, 80).
POINT WindowOrigin(const Window* w) {
  if (w->parent == nullptr) return POINT{w->rect.left, w->rect.top};
  POINT p = ClientOrigin(w->parent);
  return POINT{p.x + w->rect.left, p.y + w->rect.top};
}

POINT ClientOrigin(const Window* w) {
  POINT p = WindowOrigin(w);
  return POINT{p.x + w->client.left, p.y + w->client.top};
}

// Takes the border, then the frame, then the scroll bars off the window's size. A window 200 wide
// with a border of 2 has a client from 2 to 198, less the scroll bar's width if it has one.
void ComputeClient(Window* w) {
  const int border = BorderOf(w);
  RECT c{border, border, Width(w->rect) - border, Height(w->rect) - border};
  const RECT frame = FrameInsets(w);  // a menu bar, a caption drawn here
  c.left += frame.left;
  c.top += frame.top;
  c.right -= frame.right;
  c.bottom -= frame.bottom;
  if (w->style & WS_VSCROLL) c.right -= GetSystemMetrics(SM_CXVSCROLL);
  if (w->style & WS_HSCROLL) c.bottom -= GetSystemMetrics(SM_CYHSCROLL);
  // A window smaller than its own frame gets an empty client area instead of one with negative
  // size, which region code relies on.
  c.right = std::max(c.right, c.left);
  c.bottom = std::max(c.bottom, c.top);
  w->client = c;
}

void ResizeImage(Window* w) {
  const int width = std::max(Width(w->rect), 0), height = std::max(Height(w->rect), 0);
  // Keeps the image, and pixel pointers into it, when the size is unchanged.
  if (w->image.width() == width && w->image.height() == height) return;
  QImage image(width, height, QImage::Format_RGB32);
  // The colour lacks an alpha byte, and RGB32 pixels are expected to have it at 0xFF.
  image.fill(SysColor(COLOR_WINDOW) | 0xFF000000u);
  // The old pixels are kept at the top left, so a window without redraw styles needs to paint just
  // the exposed part.
  if (!w->image.isNull()) {
    QPainter painter(&image);
    painter.drawImage(0, 0, w->image);
  }
  w->image = std::move(image);
}

// ---------------------------------------------------------------------------
// Classes.

ATOM RegisterClass(const WNDCLASS* wc) {
  // A name and a procedure are required, and the extra bytes must lie between 0 and 40000 for
  // class and window alike.
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpszClassName[0] == '\0' ||
      wc->lpfnWndProc == nullptr || wc->cbClsExtra < 0 || wc->cbWndExtra < 0 ||
      wc->cbClsExtra > 40000 || wc->cbWndExtra > 40000) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_class_mutex);
  const bool global = wc->style & CS_GLOBALCLASS;
  for (auto& c : Classes()) {
    const bool c_global = c->wc.style & CS_GLOBALCLASS;
    // A name may be taken once among the global classes and once per instance among the local
    // ones. A local class may thus share a global class's name, and FindClass then prefers it for
    // its instance.
    if (SameName(c->name, wc->lpszClassName) && (global == c_global) &&
        (global || c->wc.hInstance == wc->hInstance)) {
      sys::SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  auto c = std::make_shared<WindowClass>();
  c->name = wc->lpszClassName;
  c->wc = *wc;
  c->wc.lpszClassName = nullptr;  // the copy in `name` is the one kept
  c->wc.lpszMenuName = nullptr;  // kept by the menus, by the class's atom
  // Class extra bytes start as zero.
  c->extra.assign(static_cast<size_t>(wc->cbClsExtra), 0);
  c->atom = g_next_atom++;
  RememberClassMenu(c->atom, wc->hInstance, wc->lpszMenuName);
  Classes().push_back(c);
  return c->atom;
}

std::shared_ptr<WindowClass> FindWindowClass(const char* name, HINSTANCE instance) {
  return name ? FindClass(name, instance) : nullptr;
}

// Matters for windows created afterwards, as CreateWindowEx adds the style to the caller's. The
// lookup uses a null instance, so it finds global classes and local ones registered without an
// instance.
void ForceClassStyle(const char* class_name, DWORD style) {
  auto c = FindClass(class_name, nullptr);
  if (c) c->forced_style = style;
}

BOOL UnregisterClass(const char* class_name, HINSTANCE instance) {
  if (class_name == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto c = FindClass(class_name, instance);
  if (!c) {
    sys::SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // Windows hold the class through a shared pointer, but their procedure and brush would outlast
  // the registration, so a class in use is refused.
  if (c->windows > 0) {
    sys::SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  // Taken only now because FindClass above locks the same mutex.
  std::lock_guard<std::mutex> lock(g_class_mutex);
  auto& list = Classes();
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  return TRUE;
}

BOOL GetClassInfo(HINSTANCE instance, const char* class_name, WNDCLASS* wc) {
  auto c = class_name ? FindClass(class_name, instance) : nullptr;
  if (!c) {
    sys::SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (wc != nullptr) {
    *wc = c->wc;
    // The stored copy has null in place of both names, so the caller's own pointer is put in and
    // the menu name comes back null.
    wc->lpszClassName = class_name;
  }
  return TRUE;
}

int GetClassName(HWND hwnd, char* buffer, int size) {
  auto w = GetAny(hwnd);
  if (!w || buffer == nullptr || size <= 0) {
    if (w) sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Cuts the name to fit and ends it with a zero: with size 4, "Button" gives "But" and the answer
  // 3.
  const int n = std::min<int>(size - 1, static_cast<int>(w->cls->name.size()));
  std::memcpy(buffer, w->cls->name.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

uintptr_t GetClassLongPtr(HWND hwnd, int index) {
  auto w = Get(hwnd);
  if (!w) return 0;
  const WNDCLASS& wc = w->cls->wc;
  switch (index) {
    case GCLP_HCURSOR:
      return reinterpret_cast<uintptr_t>(wc.hCursor);
    case GCLP_HICON:
      return reinterpret_cast<uintptr_t>(wc.hIcon);
    case GCLP_HICONSM:
      return reinterpret_cast<uintptr_t>(w->cls->icon_small);
    case GCLP_HBRBACKGROUND:
      return reinterpret_cast<uintptr_t>(wc.hbrBackground);
    case GCL_STYLE:
      return wc.style;
    case GCLP_WNDPROC:
      return reinterpret_cast<uintptr_t>(wc.lpfnWndProc);
    case GCL_CBWNDEXTRA:
      return static_cast<uintptr_t>(wc.cbWndExtra);
  }
  // The whole value must fit in the extra bytes. The copy by memcpy lets a value sit at an
  // unaligned offset.
  if (index >= 0 && static_cast<size_t>(index) + sizeof(uintptr_t) <= w->cls->extra.size()) {
    uintptr_t v;
    std::memcpy(&v, w->cls->extra.data() + index, sizeof v);
    return v;
  }
  sys::SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

uintptr_t SetClassLongPtr(HWND hwnd, int index, LONG_PTR value) {
  auto w = Get(hwnd);
  if (!w) return 0;
  WNDCLASS& wc = w->cls->wc;
  // Read before the change for the return value; the setters below affect the class, and so the
  // windows that share it.
  uintptr_t old = GetClassLongPtr(hwnd, index);
  switch (index) {
    case GCLP_HCURSOR:
      wc.hCursor = reinterpret_cast<HCURSOR>(value);
      return old;
    case GCLP_HICON:
      wc.hIcon = reinterpret_cast<HICON>(value);
      return old;
    case GCLP_HICONSM:
      w->cls->icon_small = reinterpret_cast<HICON>(value);
      return old;
    case GCLP_HBRBACKGROUND:
      wc.hbrBackground = reinterpret_cast<HBRUSH>(value);
      return old;
    case GCL_STYLE:
      wc.style = static_cast<UINT>(value);
      return old;
    case GCLP_WNDPROC:
      // Existing windows keep their procedure, since CreateWindowEx copied it into the record;
      // windows created from now on use the new one.
      wc.lpfnWndProc = reinterpret_cast<WNDPROC>(value);
      return old;
  }
  if (index >= 0 && static_cast<size_t>(index) + sizeof(uintptr_t) <= w->cls->extra.size()) {
    std::memcpy(w->cls->extra.data() + index, &value, sizeof value);
    return old;
  }
  sys::SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// ---------------------------------------------------------------------------
// Creation and destruction.

HWND CreateWindowEx(DWORD ex_style, const char* class_name, const char* window_name, DWORD style,
                    int x, int y, int width, int height, HWND parent, HMENU menu,
                    HINSTANCE instance, void* param) {
  if (class_name == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto cls = FindClass(class_name, instance);
  // The built-in classes are registered on the first miss, and the lookup is then tried once more.
  if (!cls && RegisterBuiltInClasses()) cls = FindClass(class_name, instance);
  if (!cls) {
    sys::SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  style |= cls->forced_style;
  const bool message_only = parent == HWND_MESSAGE;
  std::shared_ptr<Window> parent_window;
  if (parent != nullptr && !message_only) {
    parent_window = Get(parent);
    // A parent on its way out takes no new children, as its walk over the children may already be
    // past.
    if (!parent_window || parent_window->destroying) {
      if (parent_window) sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  if ((style & WS_CHILD) && !parent_window) {
    sys::SetLastError(ERROR_TLW_WITH_WSCHILD);
    return nullptr;
  }
  ThreadState& st = State();
  auto w = std::make_shared<Window>();
  // CallProc takes its reference from here; if it were not set, the window would receive no
  // messages.
  w->self = w;
  w->cls = cls;
  w->proc = cls->wc.lpfnWndProc;
  // The window starts hidden whatever the caller asked for, so its procedure sets it up in
  // WM_NCCREATE and WM_CREATE unseen; the ShowWindow at the end applies WS_VISIBLE.
  w->style = style & ~WS_VISIBLE;
  w->ex_style = ex_style;
  w->instance = instance;
  w->extra.assign(static_cast<size_t>(cls->wc.cbWndExtra), 0);
  w->queue = st.queue;
  w->thread = sys::CurrentThreadId();
  if (style & WS_CHILD) {
    w->parent = parent_window.get();
    // For a child window the menu argument carries its numeric id, not a menu.
    w->id = reinterpret_cast<LONG_PTR>(menu);
  } else if (parent_window) {
    // Owners are top-level windows: a popup created with a button as its parent is owned by the
    // window that contains the button.
    w->owner = TopOf(parent_window.get());
  }
  if (!(style & WS_CHILD)) w->style |= WS_CLIPSIBLINGS;
  if (x == CW_USEDEFAULT) {
    // Cascades default positions in eight steps: with three top-level windows already there, n is
    // 3 and the new one goes to (104, 104). The given y is ignored along with x.
    const int n = static_cast<int>(st.top_levels.size() % 8);
    x = 32 + 24 * n;
    y = 32 + 24 * n;
  }
  // A default width sets both sizes, so the height passed with it does not count.
  if (width == CW_USEDEFAULT) {
    width = 640;
    height = 480;
  }
  w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
  ComputeClient(w.get());
  ResizeImage(w.get());
  {
    // The handle has to be in the table before the first message, because the procedure will use
    // it in calls that look it up.
    std::lock_guard<std::mutex> lock(g_table_mutex);
    w->handle = HandleOf(g_next_window);
    Table()[g_next_window++] = w;
  }
  // A top-level window's menu bar is there from the start: its client area
  // leaves the bar's room before the first message. (A value that is no
  // menu is ignored: the layer's own drop-down lists pass their id.)
  if (AttachCreationMenu(w.get(), menu)) ComputeClient(w.get());
  cls->windows++;
  if (w->parent != nullptr) {
    // A new child goes to the front of the list, which is the top of the z-order.
    w->parent->children.insert(w->parent->children.begin(), w.get());
  } else {
    w->message_only = message_only;
    // Message-only windows are listed here as well; WindowFromPoint and CreateWidget skip them by
    // their flag.
    st.top_levels.push_back(w.get());
  }
  if (window_name != nullptr) w->text = window_name;
  // The backing image exists by now, so scroll bars can be drawn into it before the window is
  // shown.
  if (w->style & (WS_VSCROLL | WS_HSCROLL)) DrawNonClient(w.get());

  CREATESTRUCT cs{param,
                  instance,
                  menu,
                  parent_window ? parent_window->handle : nullptr,
                  height,
                  width,
                  y,
                  x,
                  static_cast<LONG>(style),
                  window_name,
                  class_name,
                  ex_style};
  const HWND handle = w->handle;
  // A zero answer refuses the window. It goes through the second walk only: WM_CREATE was not
  // sent, so WM_DESTROY is not either.
  if (!CallProc(w.get(), WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    if (!w->dead) SendNcDestroy(w);
    return nullptr;
  }
  if (w->dead) return nullptr;
  // An answer of -1 refuses the window after it was set up, so it gets the full destroy sequence.
  if (CallProc(w.get(), WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    if (!w->dead) DestroyWindow(handle);
    return nullptr;
  }
  // The handler may have destroyed its own window; the local shared pointer is what makes this
  // check valid.
  if (w->dead) return nullptr;
  w->created = true;
  CallProc(w.get(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(w->client), Height(w->client)));
  // WM_MOVE carries the client area's origin, counted from the parent's client area for a child
  // and from the screen for a top-level window.
  const POINT origin = w->parent ? POINT{w->rect.left + w->client.left, w->rect.top + w->client.top}
                                 : ClientOrigin(w.get());
  CallProc(w.get(), WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
  if (w->dead) return nullptr;
  if (w->parent != nullptr && !(ex_style & WS_EX_NOPARENTNOTIFY)) {
    CallProc(w->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<int>(w->id)),
             reinterpret_cast<LPARAM>(handle));
  }
  if ((style & WS_VISIBLE) && !w->dead) ShowWindow(handle, SW_SHOW);
  return w->dead ? nullptr : handle;
}

BOOL DestroyWindow(HWND hwnd) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  // A handler for WM_DESTROY may call this again on the same window; the call under way finishes
  // the work.
  if (w->destroying) return TRUE;
  w->destroying = true;
  ThreadState& st = State();
  // Owned windows go first, as the system destroys them.
  std::vector<HWND> owned;
  // Handles are collected first because destroying an owned window removes it from the list being
  // iterated. An owned window that is already gone by its turn makes the call return without
  // effect.
  for (Window* top : st.top_levels) {
    if (top->owner == w.get()) owned.push_back(top->handle);
  }
  for (HWND o : owned) DestroyWindow(o);
  // Hiding first passes on capture, focus and activation while the window is still whole.
  if (w->style & WS_VISIBLE) {
    ShowWindow(hwnd, SW_HIDE);
  }
  if (w->parent != nullptr && !(w->ex_style & WS_EX_NOPARENTNOTIFY)) {
    CallProc(w->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, static_cast<int>(w->id)),
             reinterpret_cast<LPARAM>(hwnd));
  }
  ClipboardOwnerDestroying(hwnd);
  // The steps above run window procedures, which can destroy the parent and this window with it,
  // so dead is read again before both walks.
  if (!w->dead) SendDestroy(w);
  if (!w->dead) SendNcDestroy(w);
  return TRUE;
}

// Answers for windows of other threads too, and leaves the last error as it was.
BOOL IsWindow(HWND hwnd) {
  const uint32_t saved = sys::GetLastError();
  auto w = GetAny(hwnd);
  sys::SetLastError(saved);
  return w && !w->dead ? TRUE : FALSE;
}

BOOL IsChild(HWND parent, HWND hwnd) {
  Window* p = Raw(parent);
  Window* w = Raw(hwnd);
  if (p == nullptr || w == nullptr) return FALSE;
  // Starts at the parent, so a window is not its own child. Owned windows do not count.
  for (Window* a = w->parent; a != nullptr; a = a->parent) {
    if (a == p) return TRUE;
  }
  return FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  Window* w = Raw(hwnd);
  return w != nullptr && IsVisibleChain(w) ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  Window* w = Raw(hwnd);
  return w != nullptr && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// Returns whether the window was disabled before, not whether the call succeeded. Asking for the
// state it already has sends no message.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  const BOOL was_disabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
  if (!enable && !was_disabled) {
    // Disabling ends the window's modes (a drag, a scroll-bar track) first.
    CallProc(w.get(), WM_CANCELMODE, 0, 0);
    if (w->dead) return FALSE;
    w->style |= WS_DISABLED;
    ThreadState& st = State();
    // The focus leaves while the window is being disabled, so that keys do not go on reaching it
    // or a child inside it.
    if (st.focus == hwnd || IsChild(hwnd, st.focus)) SetFocus(nullptr);
    CallProc(w.get(), WM_ENABLE, FALSE, 0);
  } else if (enable && was_disabled) {
    w->style &= ~WS_DISABLED;
    CallProc(w.get(), WM_ENABLE, TRUE, 0);
  }
  ScreenChanged(w.get());
  return was_disabled;
}

// Returns whether the window was visible before. WM_SHOWWINDOW and the bookkeeping run on a change
// alone, but an activating command also activates a window that was already shown.
BOOL ShowWindow(HWND hwnd, int command) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  const bool was = w->style & WS_VISIBLE;
  const bool show = command != SW_HIDE;
  const bool activate = show && w->parent == nullptr &&
                        (command == SW_SHOW || command == SW_SHOWNORMAL ||
                         command == SW_SHOWMAXIMIZED || command == SW_RESTORE);
  ThreadState& st = State();
  if (show != was) {
    CallProc(w.get(), WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    if (w->dead) return was ? TRUE : FALSE;
    if (show) {
      w->style |= WS_VISIBLE;
      // The image may be out of date after a time hidden, so the whole client area is due for
      // painting.
      InvalidateAll(w.get(), true);
      DrawNonClient(w.get());
    } else {
      w->style &= ~WS_VISIBLE;
      // A hidden window must not keep the mouse; the check covers a capture held by a window
      // inside it.
      if (st.capture == hwnd || IsChild(hwnd, st.capture)) ReleaseCapture();
      if (w->parent != nullptr && (st.focus == hwnd || IsChild(hwnd, st.focus))) {
        // Focus inside a hidden child moves up to the parent, or is dropped when the parent is
        // being destroyed.
        SetFocus(w->parent->destroying ? nullptr : w->parent->handle);
      }
    }
    // Top-level windows alone have widgets. A child appears or vanishes when its parent's tree is
    // drawn again.
    if (w->parent == nullptr) SyncWidgetVisible(w.get());
    ScreenChanged(w->parent != nullptr ? w->parent : w.get());
    if (!show && w->parent == nullptr && st.active == hwnd) {
      // Activation passes to the owner, else to another shown top-level window.
      HWND next = nullptr;
      if (w->owner != nullptr && (w->owner->style & WS_VISIBLE) &&
          !(w->owner->style & WS_DISABLED)) {
        next = w->owner->handle;
      } else {
        // The list is stored bottom first, so walking it backwards offers the topmost candidate
        // first.
        for (auto it = st.top_levels.rbegin(); it != st.top_levels.rend(); ++it) {
          if (*it != w.get() && ((*it)->style & WS_VISIBLE) && !((*it)->style & WS_DISABLED) &&
              !(*it)->destroying) {
            next = (*it)->handle;
            break;
          }
        }
      }
      if (next != nullptr) {
        SetActiveWindow(next);
      } else {
        Deactivated(w.get());
      }
    }
  }
  if (activate && !w->dead && !(w->style & WS_DISABLED)) SetActiveWindow(hwnd);
  return was ? TRUE : FALSE;
}

// A child answers with its parent and a top-level window with its owner. Null without an error
// means that it has neither.
HWND GetParent(HWND hwnd) {
  Window* w = Raw(hwnd);
  if (w == nullptr) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (w->parent != nullptr) return w->parent->handle;
  if (w->owner != nullptr) return w->owner->handle;
  return nullptr;
}

HWND SetParent(HWND hwnd, HWND parent) {
  auto w = Get(hwnd);
  if (!w) return nullptr;
  std::shared_ptr<Window> p;
  if (parent != nullptr) {
    p = Get(parent);
    if (!p) return nullptr;
    // Walking up from the new parent finds w if it is the parent itself or one of its ancestors;
    // linking them would close a loop, and the walks up the parent chain would not end.
    for (Window* a = p.get(); a != nullptr; a = a->parent) {
      if (a == w.get()) {
        sys::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
    }
  }
  HWND old = w->parent ? w->parent->handle : nullptr;
  const bool visible = w->style & WS_VISIBLE;
  // Hidden for the time of the move, so that capture, focus and screen are settled under the old
  // parent.
  if (visible) ShowWindow(hwnd, SW_HIDE);
  // A window turned into a child is drawn by its new top-level window. One that stays top-level
  // gets a new widget when it is shown again below.
  if (w->parent == nullptr) DestroyWidget(w.get());
  UnlinkWindow(w.get());
  w->parent = p.get();
  if (p) {
    // A child has a parent and no owner (owners are kept for, and cleared
    // from, top-level windows only).
    w->owner = nullptr;
    p->children.insert(p->children.begin(), w.get());
  } else {
    State().top_levels.push_back(w.get());
  }
  ComputeClient(w.get());
  // SW_SHOWNA shows without activating, so changing parents does not take the activation from
  // another window.
  if (visible) ShowWindow(hwnd, SW_SHOWNA);
  return old;
}

HWND GetWindow(HWND hwnd, UINT relation) {
  Window* w = Raw(hwnd);
  if (w == nullptr) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const std::vector<Window*>& siblings = w->parent ? w->parent->children : State().top_levels;
  auto it = std::find(siblings.begin(), siblings.end(), w);
  switch (relation) {
    case GW_OWNER:
      return w->owner ? w->owner->handle : nullptr;
    case GW_CHILD:
      return w->children.empty() ? nullptr : w->children.front()->handle;
    case GW_HWNDFIRST:
      return siblings.empty() ? nullptr : siblings.front()->handle;
    case GW_HWNDLAST:
      return siblings.empty() ? nullptr : siblings.back()->handle;
    case GW_HWNDNEXT:
      // The end tests keep the iterator inside the list; the last sibling has no next one and the
      // answer is null.
      if (it == siblings.end() || it + 1 == siblings.end()) return nullptr;
      return (*(it + 1))->handle;
    case GW_HWNDPREV:
      if (it == siblings.end() || it == siblings.begin()) return nullptr;
      return (*(it - 1))->handle;
  }
  sys::SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

HWND GetTopWindow(HWND hwnd) {
  if (hwnd == nullptr) {
    auto& tops = State().top_levels;
    // Top-level windows are stored bottom first, so the topmost is at the back, unlike children,
    // whose topmost is at the front.
    return tops.empty() ? nullptr : tops.back()->handle;
  }
  return GetWindow(hwnd, GW_CHILD);
}

// Null stands for the screen here; MapWindowPoints takes a null handle as an origin of (0, 0).
HWND GetDesktopWindow() { return nullptr; }

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  // Uses GetAny because the question makes sense for windows of other threads.
  auto w = GetAny(hwnd);
  if (!w) return 0;
  if (process_id != nullptr) *process_id = static_cast<DWORD>(getpid());
  return w->thread;
}

// ---------------------------------------------------------------------------
// Window data.

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  auto w = Get(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent  ? w->parent->handle
                                        : w->owner ? w->owner->handle
                                                   : nullptr);
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      // The cast to LONG first carries the sign into the wider type: WS_POPUP, 0x80000000, comes
      // out as a negative value, as callers of the 32-bit form expect.
      return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w->ex_style));
    case GWLP_USERDATA:
      return w->user_data;
  }
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    LONG_PTR v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  sys::SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  auto w = Get(hwnd);
  if (!w) return 0;
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      if (value == 0) {
        sys::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      old = reinterpret_cast<LONG_PTR>(w->proc);
      // From here on messages go to the new procedure. The caller keeps the returned one and
      // passes on what it does not handle through CallWindowProc.
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      return old;
    case GWLP_HWNDPARENT: {
      old = reinterpret_cast<LONG_PTR>(w->owner ? w->owner->handle : nullptr);
      // A child has no owner to change: the call leaves it alone and answers null.
      if (w->parent != nullptr) return old;
      Window* owner = value ? Raw(reinterpret_cast<HWND>(value)) : nullptr;
      // The owner is raised to its top-level window, and a window that would end up owning itself
      // gets none.
      w->owner = owner ? TopOf(owner) : nullptr;
      if (w->owner == w.get()) w->owner = nullptr;
      return old;
    }
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWL_STYLE: {
      old = static_cast<LONG>(w->style);
      const DWORD frame = WS_BORDER | WS_DLGFRAME | WS_THICKFRAME | WS_VSCROLL | WS_HSCROLL;
      const DWORD before = w->style;
      w->style = static_cast<DWORD>(value);
      // Only bits that change the client area cause a new layout. Changing WS_VISIBLE this way
      // does not show or hide the widget; ShowWindow does that.
      if ((before ^ w->style) & frame) FrameChanged(w.get());
      return old;
    }
    case GWL_EXSTYLE: {
      old = static_cast<LONG>(w->ex_style);
      const DWORD before = w->ex_style;
      w->ex_style = static_cast<DWORD>(value);
      if ((before ^ w->ex_style) & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)) FrameChanged(w.get());
      return old;
    }
    case GWLP_USERDATA:
      old = w->user_data;
      w->user_data = value;
      return old;
  }
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    // An old value of 0 is a valid answer, so the error is cleared to tell it from the failure
    // below.
    sys::SetLastError(0);
    return old;
  }
  sys::SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// Extra bytes are read here in LONG units rather than through the pointer-sized form, whose range
// check would refuse the last LONG of the block when pointers are wider. Negative indexes name
// fields and are passed on.
LONG GetWindowLong(HWND hwnd, int index) {
  if (index >= 0) {
    auto w = Get(hwnd);
    if (!w) return 0;
    if (static_cast<size_t>(index) + sizeof(LONG) > w->extra.size()) {
      sys::SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    LONG v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  return static_cast<LONG>(GetWindowLongPtr(hwnd, index));
}

LONG SetWindowLong(HWND hwnd, int index, LONG value) {
  if (index >= 0) {
    auto w = Get(hwnd);
    if (!w) return 0;
    if (static_cast<size_t>(index) + sizeof(LONG) > w->extra.size()) {
      sys::SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    LONG old;
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
  }
  return static_cast<LONG>(SetWindowLongPtr(hwnd, index, value));
}

BOOL SetProp(HWND hwnd, const char* name, void* data) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if (name == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Names compare without case, and a second SetProp of a name replaces its value. The data
  // pointer is stored as given and is not freed here, so it stays the caller's to release.
  for (auto& p : w->props) {
    if (SameName(p.first, name)) {
      p.second = data;
      return TRUE;
    }
  }
  w->props.emplace_back(name, data);
  return TRUE;
}

void* GetProp(HWND hwnd, const char* name) {
  auto w = Get(hwnd);
  if (!w || name == nullptr) return nullptr;
  for (auto& p : w->props) {
    if (SameName(p.first, name)) return p.second;
  }
  return nullptr;
}

// Returns the stored pointer so that the caller can free it; null also means that the name was not
// there.
void* RemoveProp(HWND hwnd, const char* name) {
  auto w = Get(hwnd);
  if (!w || name == nullptr) return nullptr;
  for (auto it = w->props.begin(); it != w->props.end(); ++it) {
    if (SameName(it->first, name)) {
      void* data = it->second;
      w->props.erase(it);
      return data;
    }
  }
  return nullptr;
}

BOOL SetWindowText(HWND hwnd, const char* text) {
  if (!Get(hwnd)) return FALSE;
  // Goes through the window procedure rather than straight to the record, so a control can keep
  // its text in its own way.
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE
                                                                                      : FALSE;
}

int GetWindowText(HWND hwnd, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  // Emptied first, so the caller has a valid string even when the lookup fails or the procedure
  // writes nothing.
  buffer[0] = '\0';
  if (!Get(hwnd)) return 0;
  return static_cast<int>(
      SendMessage(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLength(HWND hwnd) {
  if (!Get(hwnd)) return 0;
  return static_cast<int>(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// ---------------------------------------------------------------------------
// Positions.

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  Window* w = Raw(hwnd);
  if (w == nullptr || rect == nullptr) {
    sys::SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // WindowOrigin gives screen coordinates for children as well, whose own rectangles are relative
  // to the parent.
  const POINT o = WindowOrigin(w);
  *rect = RECT{o.x, o.y, o.x + Width(w->rect), o.y + Height(w->rect)};
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  Window* w = Raw(hwnd);
  if (w == nullptr || rect == nullptr) {
    sys::SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *rect = RECT{0, 0, Width(w->client), Height(w->client)};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  Window* w = Raw(hwnd);
  if (w == nullptr || point == nullptr) {
    sys::SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const POINT o = ClientOrigin(w);
  point->x += o.x;
  point->y += o.y;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  Window* w = Raw(hwnd);
  if (w == nullptr || point == nullptr) {
    sys::SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const POINT o = ClientOrigin(w);
  point->x -= o.x;
  point->y -= o.y;
  return TRUE;
}

// A null handle means the screen. With origins (100, 50) and (30, 20) the shift is (70, 30), so
// (5, 5) becomes (75, 35). The shift is also the return value, so a failure and a shift of zero
// both answer 0.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  POINT a{0, 0}, b{0, 0};
  if (from != nullptr) {
    Window* w = Raw(from);
    if (w == nullptr) {
      sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    a = ClientOrigin(w);
  }
  if (to != nullptr) {
    Window* w = Raw(to);
    if (w == nullptr) {
      sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    b = ClientOrigin(w);
  }
  const int dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points != nullptr && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  return static_cast<int>(MAKELPARAM(dx, dy));
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  WINDOWPOS pos{hwnd, insert_after, x, y, cx, cy, flags};
  // For the parts the caller left out, the current values are filled in, so the handler of
  // WM_WINDOWPOSCHANGING sees a complete rectangle.
  if (flags & SWP_NOMOVE) {
    pos.x = w->rect.left;
    pos.y = w->rect.top;
  }
  if (flags & SWP_NOSIZE) {
    pos.cx = Width(w->rect);
    pos.cy = Height(w->rect);
  }
  CallProc(w.get(), WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  if (w->dead) return FALSE;
  // The handler may have changed the flags and the rectangle; what it left in pos is what gets
  // applied.
  flags = pos.flags;
  const RECT before = w->rect;
  const bool sized = ApplyRect(
      w.get(), RECT{pos.x, pos.y, pos.x + std::max(pos.cx, 0), pos.y + std::max(pos.cy, 0)});
  const bool moved = before.left != w->rect.left || before.top != w->rect.top;
  if (!(flags & SWP_NOZORDER)) {
    auto& siblings = w->parent ? w->parent->children : State().top_levels;
    // Top-level windows are kept bottom first (creation order), children
    // topmost first.
    const bool top_first = w->parent != nullptr;
    auto it = std::find(siblings.begin(), siblings.end(), w.get());
    if (it != siblings.end()) {
      // Taken out first, so that the position searched for below is valid for the shortened list.
      siblings.erase(it);
      if (insert_after == HWND_BOTTOM) {
        if (top_first)
          siblings.push_back(w.get());
        else
          siblings.insert(siblings.begin(), w.get());
      } else if (insert_after == HWND_TOP || insert_after == HWND_TOPMOST ||
                 insert_after == HWND_NOTOPMOST) {
        if (top_first)
          siblings.insert(siblings.begin(), w.get());
        else
          siblings.push_back(w.get());
      } else {
        Window* after = Raw(insert_after);
        auto at = std::find(siblings.begin(), siblings.end(), after);
        if (at == siblings.end()) {
          siblings.insert(top_first ? siblings.begin() : siblings.end(), w.get());
        } else {
          // The window goes directly below `after`. Among children that is one place later: moving
          // A below B in [A, B, C] gives [B, A, C]. Among top-level windows, stored bottom first,
          // it is the place of `after` itself: moving A below C gives [B, A, C] too.
          siblings.insert(top_first ? at + 1 : at, w.get());
        }
      }
    }
  }
  // The widget follows before the messages go out, so handlers find the screen already matching
  // the record.
  if ((sized || moved) && w->parent == nullptr) SyncWidgetGeometry(w.get());
  if (sized || moved || !(flags & SWP_NOZORDER)) ScreenChanged(w->parent ? w->parent : w.get());
  UINT changed = flags;
  // The flags sent on tell what really happened: a call that asked for a size the window already
  // had reports SWP_NOSIZE, and no WM_SIZE follows.
  if (!sized) changed |= SWP_NOSIZE;
  if (!moved) changed |= SWP_NOMOVE;
  if (sized || moved) SendPosChanged(w.get(), changed);
  if (w->dead) return TRUE;
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  if (flags & SWP_FRAMECHANGED) FrameChanged(w.get());
  return TRUE;
}

// Called by the widget when the desktop moved or sized a top-level window.
void GeometryFromDesktop(Window* w, const RECT& rect) {
  auto keep = Get(w->handle);
  if (!keep || keep->dead) return;
  // The toolkit may repeat a geometry the record already has; comparing with the old rectangle
  // keeps such an event from sending messages.
  const RECT before = w->rect;
  const bool sized = ApplyRect(w, rect);
  const bool moved = before.left != rect.left || before.top != rect.top;
  if (sized || moved)
    SendPosChanged(w, (sized ? 0 : SWP_NOSIZE) | (moved ? 0 : SWP_NOMOVE) | SWP_NOZORDER);
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// A list of moves owned by the caller between Begin and End. EndDeferWindowPos frees it, and so
// does a DeferWindowPos with a bad window handle; the handle must not be used after either.
struct HDWP__ {
  std::vector<WINDOWPOS> moves;
};

HDWP BeginDeferWindowPos(int count) {
  if (count < 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* info = new HDWP__;
  // The count is a hint for the allocation; more moves than that may be added.
  info->moves.reserve(static_cast<size_t>(count));
  return info;
}

HDWP DeferWindowPos(HDWP info, HWND hwnd, HWND insert_after, int x, int y, int cx, int cy,
                    UINT flags) {
  if (info == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!Get(hwnd)) {
    delete info;  // a failed defer frees the set, as the system's does
    return nullptr;
  }
  info->moves.push_back(WINDOWPOS{hwnd, insert_after, x, y, cx, cy, flags});
  return info;
}

BOOL EndDeferWindowPos(HDWP info) {
  if (info == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The set is freed before the moves run, since they call window procedures that may take a while
  // or start sets of their own.
  std::vector<WINDOWPOS> moves = std::move(info->moves);
  delete info;
  BOOL ok = TRUE;
  for (const WINDOWPOS& m : moves) {
    // The moves run one after another in the order added. A failed one, for instance of a window
    // destroyed meanwhile, turns the answer to FALSE but does not stop the rest.
    if (!SetWindowPos(m.hwnd, m.hwndInsertAfter, m.x, m.y, m.cx, m.cy, m.flags)) ok = FALSE;
  }
  return ok;
}

BOOL BringWindowToTop(HWND hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

HWND ChildWindowFromPoint(HWND parent, POINT point) {
  Window* w = Raw(parent);
  if (w == nullptr) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (point.x < 0 || point.y < 0 || point.x >= Width(w->client) || point.y >= Height(w->client))
    return nullptr;
  // Hidden and disabled children count here, unlike in WindowFromPoint, and the search goes one
  // level deep. A point in the client area that hits no child gives the parent itself.
  for (Window* child : w->children) {
    if (point.x >= child->rect.left && point.x < child->rect.right && point.y >= child->rect.top &&
        point.y < child->rect.bottom)
      return child->handle;
  }
  return parent;
}

// Goes down one level at a time, converting the screen point to each window's client coordinates.
// Disabled children are skipped, so a click on one falls to its parent.
Window* DeepestAt(Window* top, POINT screen) {
  Window* w = top;
  for (;;) {
    const POINT o = ClientOrigin(w);
    Window* child = HitChild(w, POINT{screen.x - o.x, screen.y - o.y}, true);
    if (child == nullptr) return w;
    w = child;
  }
}

HWND WindowFromPoint(POINT point) {
  auto& tops = State().top_levels;
  // Backwards through the list, so the topmost window under the point wins.
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    Window* top = *it;
    if (!(top->style & WS_VISIBLE) || top->message_only) continue;
    if (point.x >= top->rect.left && point.x < top->rect.right && point.y >= top->rect.top &&
        point.y < top->rect.bottom)
      return DeepestAt(top, point)->handle;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Procedures.

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Calls the procedure directly, without CallProc's checks and without holding a reference,
  // because the caller is normally already inside a CallProc for the same window.
  if (proc == nullptr) return 0;
  return proc(hwnd, message, wparam, lparam);
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = Get(hwnd);
  if (!w) return 0;
  // The frame and icon code see the message first; when one of them takes it, its answer stands
  // and the cases below do not run.
  if (LRESULT answer = 0; FrameDefault(w.get(), message, wparam, lparam, &answer)) return answer;
  if (LRESULT answer = 0; IconDefault(w.get(), message, wparam, lparam, &answer)) return answer;
  switch (message) {
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lparam);
      if (cs != nullptr && cs->lpszName != nullptr) w->text = cs->lpszName;
      return TRUE;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of the command are reserved for the system, so they are masked off
      // before the comparison.
      if ((wparam & 0xFFF0) == 0xF060) SendMessage(hwnd, WM_CLOSE, 0, 0);  // SC_CLOSE
      return 0;
    case WM_SETTEXT:
      w->text = lparam ? reinterpret_cast<const char*>(lparam) : "";
      if (w->parent == nullptr) SyncWidgetTitle(w.get());
      return TRUE;
    case WM_GETTEXT: {
      if (wparam == 0 || lparam == 0) return 0;
      auto* buffer = reinterpret_cast<char*>(lparam);
      // The size counts the closing zero: with 5 bytes for "Cancel", n is 4 and the buffer gets
      // "Canc". A zero size was refused above, so the subtraction cannot wrap.
      const size_t n = std::min(static_cast<size_t>(wparam) - 1, w->text.size());
      std::memcpy(buffer, w->text.data(), n);
      buffer[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w->text.size());
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam);
      if (pos == nullptr) return 0;
      // The flags decide what follows: SendPosChanged's callers set SWP_NOMOVE or SWP_NOSIZE for
      // the part that did not change.
      if (!(pos->flags & SWP_NOMOVE)) {
        const POINT origin = w->parent
                                 ? POINT{w->rect.left + w->client.left, w->rect.top + w->client.top}
                                 : ClientOrigin(w.get());
        CallProc(w.get(), WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
      }
      if (!(pos->flags & SWP_NOSIZE) && !w->dead) {
        CallProc(w.get(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(w->client), Height(w->client)));
      }
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH brush = w->cls->wc.hbrBackground;
      // Answering 0 says that nothing was erased, and BeginPaint passes this on as fErase.
      if (brush == nullptr) return 0;
      HDC dc = reinterpret_cast<HDC>(wparam);
      // A sender may leave out the device context; one is then borrowed, and must be released here
      // again.
      const bool own = dc == nullptr;
      if (own) dc = GetDC(hwnd);
      RECT all{0, 0, Width(w->client), Height(w->client)};
      FillRect(dc, &all, brush);
      if (own) ReleaseDC(hwnd, dc);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The pair marks the window valid. Without it the update region would stay and the window
      // would be due for painting again and again.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_NCHITTEST:
      return NonClientHitTest(w.get(), POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:  // a scroll bar takes a double click as two clicks
      if (wparam == static_cast<WPARAM>(HTVSCROLL) || wparam == static_cast<WPARAM>(HTHSCROLL)) {
        ScrollBarTrack(w.get(), wparam == static_cast<WPARAM>(HTVSCROLL) ? SB_VERT : SB_HORZ,
                       static_cast<LRESULT>(wparam),
                       POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
      }
      return 0;
    case WM_SETCURSOR: {
      // The parent is asked first and may set the cursor for its children; a nonzero answer ends
      // the matter.
      if (w->parent != nullptr && CallProc(w->parent, WM_SETCURSOR, wparam, lparam)) return TRUE;
      // The hit code is signed: HTERROR is -2 and arrives as 0xFFFE in the low word, so without
      // the cast to SHORT it would not match.
      const auto hit = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
      if (hit == HTCLIENT) {
        if (w->cls->wc.hCursor != nullptr) SetCursor(w->cls->wc.hCursor);
        return w->cls->wc.hCursor != nullptr ? TRUE : FALSE;
      }
      if (hit == HTERROR && HIWORD(static_cast<uintptr_t>(lparam)) == WM_LBUTTONDOWN)
        MessageBeep(0);
      SetCursor(LoadCursor(nullptr, IDC_ARROW));
      return FALSE;
    }
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE) SetFocus(hwnd);
      return 0;
    case WM_NCACTIVATE:
      return TRUE;
    case WM_MOUSEACTIVATE:
      if (w->parent != nullptr) {
        // Asks up the chain first, so an ancestor can decide on activation for the windows inside
        // it.
        const LRESULT r = CallProc(w->parent, WM_MOUSEACTIVATE, wparam, lparam);
        if (r != 0) return r;
      }
      return 1;  // MA_ACTIVATE
    case WM_CANCELMODE:
      if (State().capture == hwnd) ReleaseCapture();
      return 0;
    case WM_CONTEXTMENU:
    case WM_MOUSEWHEEL:
      // Unhandled wheel and context-menu messages climb to the parent, so a scrolling container
      // gets the wheel even over its children.
      if (w->parent != nullptr) return CallProc(w->parent, message, wparam, lparam);
      return 0;
    case WM_PRINT:
    case WM_PRINTCLIENT:
      return 0;
  }
  return 0;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = GetAny(hwnd);
  if (!w) return 0;
  if (w->thread != sys::CurrentThreadId()) {
    // Calls across threads are posts here; a caller that needs an answer
    // from another thread's window must arrange it itself.
    sys::SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  return CallProc(w.get(), message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Painting.

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  if (hwnd == nullptr) {
    // A null handle marks the client areas of this thread's top-level windows; their children are
    // not touched.
    for (Window* top : State().top_levels) InvalidateRect(top->handle, nullptr, erase);
    return TRUE;
  }
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if (rect == nullptr) {
    Invalidate(w.get(), QRegion(0, 0, Width(w->client), Height(w->client)), erase);
  } else if (rect->right > rect->left && rect->bottom > rect->top) {
    Invalidate(w.get(), QRegion(ToQ(*rect)), erase);
  }
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if (rect == nullptr) {
    w->update = QRegion();
    w->erase = false;
  } else {
    w->update -= QRegion(ToQ(*rect));
    // The erase flag is dropped with the last of the region, as there is nothing left to erase.
    if (w->update.isEmpty()) w->erase = false;
  }
  return TRUE;
}

// Reads the bounding box and leaves the region in place, so the window is still due for painting.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  const QRect bounds = w->update.boundingRect();
  if (rect != nullptr) *rect = bounds.isEmpty() ? RECT{0, 0, 0, 0} : FromQ(bounds);
  if (erase && w->erase && !bounds.isEmpty()) {
    DeviceContext* dc = MakeWindowDC(hwnd, false, &w->update);
    // A zero answer means that the background was not erased, so the flag stays set for
    // BeginPaint.
    w->erase = CallProc(w.get(), WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0;
    FreeDC(dc);
    ScreenChanged(w.get());
  }
  return bounds.isEmpty() ? FALSE : TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  // Sends WM_PAINT directly instead of waiting for the message loop; a hidden or valid window is
  // left alone.
  if (IsVisibleChain(w.get()) && !w->update.isEmpty()) CallProc(w.get(), WM_PAINT, 0, 0);
  return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
  auto w = Get(hwnd);
  if (!w || paint == nullptr) {
    if (w) sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::memset(paint, 0, sizeof *paint);
  ThreadState& st = State();
  // Pairs with the ShowCaret in EndPaint, so a BeginPaint must be matched by an EndPaint or the
  // caret stays hidden.
  if (st.caret.hwnd == hwnd) HideCaret(hwnd);
  const QRect bounds = w->update.boundingRect();
  // The DC draws only inside what was invalid.
  DeviceContext* dc = MakeWindowDC(hwnd, false, &w->update);
  const bool erase = w->erase;
  // Cleared after the device context is made from it but before the erase message, so whatever the
  // handler invalidates is kept for the next paint.
  w->update = QRegion();
  w->erase = false;
  paint->hdc = reinterpret_cast<HDC>(dc);
  paint->rcPaint = bounds.isEmpty() ? RECT{0, 0, 0, 0} : FromQ(bounds);
  paint->fErase = FALSE;
  if (erase) {
    // fErase is TRUE when the procedure did not erase, which leaves the background to the code
    // that is painting.
    paint->fErase =
        CallProc(w.get(), WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0 ? TRUE : FALSE;
  }
  return paint->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
  if (paint == nullptr) return FALSE;
  // The device context is freed before the window is looked up, so it does not leak if the window
  // was destroyed while painting.
  if (DeviceContext* dc = paint->hdc != nullptr ? Dc(paint->hdc) : nullptr) FreeDC(dc);
  auto w = Get(hwnd);
  if (!w) return FALSE;
  if (State().caret.hwnd == hwnd) ShowCaret(hwnd);
  // The drawing went into the backing image; this asks the widget to show it.
  ScreenChanged(w.get());
  return TRUE;
}

HWND WindowFromDC(HDC dc) {
  DeviceContext* d = dc != nullptr ? Dc(dc) : nullptr;
  return d == nullptr ? nullptr : d->hwnd;
}

// Gives direct access to the image of the whole window, borders included; view->client tells where
// the client area lies in it. The pointer goes stale when ResizeImage replaces the image, and
// WindowPixelsChanged must follow for the changes to show.
BOOL GetWindowPixels(HWND hwnd, PixelView* view) {
  auto w = Get(hwnd);
  if (!w || view == nullptr) {
    if (w) sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  view->pixels = w->image.isNull() ? nullptr : reinterpret_cast<uint32_t*>(w->image.bits());
  view->width = w->image.width();
  view->height = w->image.height();
  // In pixels, not bytes: RGB32 takes 4 bytes each, so 2560 bytes per line give a stride of 640.
  view->stride = w->image.isNull() ? 0 : static_cast<int>(w->image.bytesPerLine() / 4);
  view->client = w->client;
  return TRUE;
}

// The rectangle is ignored: the whole top-level widget is repainted.
void WindowPixelsChanged(HWND hwnd, const RECT*) {
  Window* w = Raw(hwnd);
  if (w != nullptr) ScreenChanged(w);
}

// ---------------------------------------------------------------------------
// Rectangles.

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
  if (rect == nullptr) return FALSE;
  *rect = RECT{left, top, right, bottom};
  return TRUE;
}
BOOL SetRectEmpty(RECT* rect) { return SetRect(rect, 0, 0, 0, 0); }
// Inverted rectangles and a null pointer count as empty.
BOOL IsRectEmpty(const RECT* rect) {
  return rect == nullptr || rect->right <= rect->left || rect->bottom <= rect->top ? TRUE : FALSE;
}
// Left and top belong to the rectangle, right and bottom do not: for (0, 0, 10, 10) the point (9,
// 9) is inside and (10, 9) is not.
BOOL PtInRect(const RECT* rect, POINT p) {
  return rect != nullptr && p.x >= rect->left && p.x < rect->right && p.y >= rect->top &&
         p.y < rect->bottom;
}
BOOL OffsetRect(RECT* rect, int dx, int dy) {
  if (rect == nullptr) return FALSE;
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return TRUE;
}
// Moves each edge outwards, so the size grows by twice the amount: (10, 10, 20, 20) by 2 and 3
// becomes (8, 7, 22, 23). Negative amounts shrink, and may invert a small rectangle.
BOOL InflateRect(RECT* rect, int dx, int dy) {
  if (rect == nullptr) return FALSE;
  rect->left -= dx;
  rect->right += dx;
  rect->top -= dy;
  rect->bottom += dy;
  return TRUE;
}
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return FALSE;
  // Built in a local first, so `out` may be the same rectangle as `a` or `b`.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  // Rectangles that merely touch, such as 0 to 10 and 10 to 20, have no common area; `out` is then
  // set to zeros rather than left alone.
  if (r.right <= r.left || r.bottom <= r.top) {
    *out = RECT{0, 0, 0, 0};
    return FALSE;
  }
  *out = r;
  return TRUE;
}
BOOL UnionRect(RECT* out, const RECT* a, const RECT* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return FALSE;
  // An empty rectangle adds nothing, whatever its position; taking its edges into the minimum and
  // maximum would stretch the result towards it.
  if (IsRectEmpty(a)) {
    *out = IsRectEmpty(b) ? RECT{0, 0, 0, 0} : *b;
  } else if (IsRectEmpty(b)) {
    *out = *a;
  } else {
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
  }
  return !IsRectEmpty(out);
}
BOOL EqualRect(const RECT* a, const RECT* b) {
  return a != nullptr && b != nullptr && a->left == b->left && a->top == b->top &&
         a->right == b->right && a->bottom == b->bottom;
}

}  // namespace kelto::ui
