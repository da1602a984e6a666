// The message queue of each thread: posts from any thread, input from the
// toolkit, and the messages made only when nothing else waits (WM_QUIT,
// WM_PAINT, WM_TIMER), taken in the system's order: posted messages, then
// the quit request, then input, then paint, then timers. Every wait also
// wakes for the relay queue of platform/sys, which each look at the queue
// drains.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "platform/sys/last_error.h"
#include "platform/sys/thread_queue.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

std::mutex g_threads_mutex;
std::unordered_map<DWORD, std::weak_ptr<Queue>>& Threads() {
  static auto* threads = new std::unordered_map<DWORD, std::weak_ptr<Queue>>();
  return *threads;
}

struct StateHolder {
  ThreadState state;
  bool made = false;
  ~StateHolder() {
    if (!made) return;
    // A thread that ends takes its windows with it, without calling their
    // procedures any more (nothing of the thread may run now).
    std::vector<HWND> tops;
    for (Window* top : state.top_levels) tops.push_back(top->handle);
    for (HWND hwnd : tops) {
      Window* w = Raw(hwnd);
      if (w != nullptr) {
        w->proc = nullptr;
        DestroyWindow(hwnd);
      }
    }
    {
      std::lock_guard<std::mutex> lock(g_threads_mutex);
      Threads().erase(state.queue->thread);
    }
    std::lock_guard<std::mutex> lock(state.queue->mutex);
    state.queue->closed = true;
    state.queue->posted.clear();
    state.queue->input.clear();
    close(state.queue->fd);
    state.queue->fd = -1;
  }
};
thread_local StateHolder t_state;

bool InRange(UINT message, UINT min, UINT max) {
  if (min == 0 && max == 0) return true;
  if (min <= max) return message >= min && message <= max;
  return message >= min || message <= max;  // a reversed range excludes the messages between
}

bool MatchesWindow(HWND msg_hwnd, HWND filter) {
  if (filter == nullptr) return true;
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return msg_hwnd == nullptr;
  return msg_hwnd == filter || IsChild(filter, msg_hwnd);
}

// Whether raw input of this kind could pass the filter once routed: mouse
// input becomes a client or a non-client mouse message, keys stay keys.
bool MayMatch(UINT raw_message, HWND filter, UINT min, UINT max) {
  if (filter != nullptr) return filter != reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
  if (min == 0 && max == 0) return true;
  if (raw_message >= WM_KEYFIRST && raw_message <= WM_KEYLAST) {
    for (UINT m = WM_KEYFIRST; m <= WM_KEYLAST; ++m) {
      if (InRange(m, min, max)) return true;
    }
    return false;
  }
  for (UINT m = WM_MOUSEFIRST; m <= WM_MOUSELAST; ++m) {
    if (InRange(m, min, max)) return true;
  }
  for (UINT m = WM_NCMOUSEMOVE; m <= WM_NCMBUTTONDBLCLK; ++m) {
    if (InRange(m, min, max)) return true;
  }
  return false;
}

bool Due(const Timer& t, uint32_t now) { return static_cast<int32_t>(now - t.due) >= 0; }

Window* FindPaint(Window* w, HWND filter) {
  if (!(w->style & WS_VISIBLE)) return nullptr;
  if (!w->update.isEmpty() && MatchesWindow(w->handle, filter)) return w;
  for (Window* child : w->children) {
    if (Window* found = FindPaint(child, filter)) return found;
  }
  return nullptr;
}

void ApplyKeyState(ThreadState& st, const Queued& q) {
  auto set = [&](int vk, bool down) {
    st.keys[vk] = static_cast<BYTE>((st.keys[vk] & 0x01) | (down ? 0x80 : 0));
  };
  set(VK_SHIFT, q.mods & kModShift);
  set(VK_CONTROL, q.mods & kModControl);
  set(VK_MENU, q.mods & kModAlt);
  set(VK_LBUTTON, q.mods & kModLButton);
  set(VK_RBUTTON, q.mods & kModRButton);
  set(VK_MBUTTON, q.mods & kModMButton);
  if (q.key > 0 && q.key < 256) {
    if (!(st.keys[q.key] & 0x80)) st.keys[q.key] ^= 0x01;  // toggled on each press
    st.keys[q.key] |= 0x80;
  } else if (q.key < 0 && -q.key < 256) {
    st.keys[-q.key] &= 0x01;
  }
  st.keys[VK_LSHIFT] = st.keys[VK_SHIFT];
  st.keys[VK_LCONTROL] = st.keys[VK_CONTROL];
  st.keys[VK_LMENU] = st.keys[VK_MENU];
}

// Looks for a message; answers whether one was found.
bool Look(MSG* out, HWND filter, UINT min, UINT max, UINT flags) {
  ThreadState& st = State();
  Queue* q = st.queue.get();
  const bool remove = flags & PM_REMOVE;
  {
    std::unique_lock<std::mutex> lock(q->mutex);
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!MatchesWindow(it->msg.hwnd, filter) || !InRange(it->msg.message, min, max)) continue;
      *out = it->msg;
      if (remove) q->posted.erase(it);
      lock.unlock();
      if (remove) st.current = *out;
      return true;
    }
    if (q->quit && InRange(WM_QUIT, min, max)) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, Now(), {}};
      if (remove) q->quit = false;
      return true;
    }
  }
  // Input, routed on the way (routing calls window procedures, so the lock
  // is let go meanwhile and the entry found again by its sequence number).
  for (size_t i = 0;; ++i) {
    std::unique_lock<std::mutex> lock(q->mutex);
    if (i >= q->input.size()) break;
    if (q->input[i].raw) {
      if (!MayMatch(q->input[i].msg.message, filter, min, max)) continue;
      Queued copy = q->input[i];
      lock.unlock();
      const bool keep = RouteInput(copy);
      lock.lock();
      auto it = std::find_if(q->input.begin(), q->input.end(),
                             [&](const Queued& e) { return e.seq == copy.seq; });
      if (it == q->input.end()) {
        i = static_cast<size_t>(-1);  // taken meanwhile by a nested loop: look again from the start
        continue;
      }
      const size_t j = static_cast<size_t>(it - q->input.begin());
      if (!keep) {
        q->input.erase(it);
        i = j - 1;
        continue;
      }
      *it = std::move(copy);
      i = j;
    }
    Queued& e = q->input[i];
    if (!MatchesWindow(e.msg.hwnd, filter) || !InRange(e.msg.message, min, max)) continue;
    *out = e.msg;
    if (remove) {
      Queued taken = std::move(e);
      q->input.erase(q->input.begin() + static_cast<std::ptrdiff_t>(i));
      lock.unlock();
      ApplyKeyState(st, taken);
      st.current = *out;
      if (taken.msg.message == WM_KEYDOWN || taken.msg.message == WM_SYSKEYDOWN)
        st.last_key = std::move(taken);
      if (MouseHookSwallows(*out, true)) {
        i = static_cast<size_t>(-1);  // thrown away by a mouse hook: look again
        continue;
      }
    }
    return true;
  }
  if (InRange(WM_PAINT, min, max)) {
    for (Window* top : st.top_levels) {
      if (Window* w = FindPaint(top, filter)) {
        *out = MSG{w->handle, WM_PAINT, 0, 0, Now(), {}};
        if (remove) st.current = *out;
        return true;
      }
    }
  }
  if (InRange(WM_TIMER, min, max)) {
    const uint32_t now = Now();
    for (Timer& t : st.timers) {
      if (!Due(t, now) || !MatchesWindow(t.hwnd, filter)) continue;
      *out = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), now, {}};
      if (remove) {
        t.due = now + t.elapse;
        st.current = *out;
      }
      return true;
    }
  }
  return false;
}

// Milliseconds until the first timer falls due (kInfinite: no timer).
uint32_t UntilTimer() {
  ThreadState& st = State();
  uint32_t wait = sys::kInfinite;
  const uint32_t now = Now();
  for (const Timer& t : st.timers) {
    const int32_t left = static_cast<int32_t>(t.due - now);
    wait = std::min<uint32_t>(wait, left <= 0 ? 0 : static_cast<uint32_t>(left));
  }
  return wait;
}

bool HasWaiting() {
  ThreadState& st = State();
  {
    std::lock_guard<std::mutex> lock(st.queue->mutex);
    if (!st.queue->posted.empty() || !st.queue->input.empty() || st.queue->quit) return true;
  }
  for (Window* top : st.top_levels) {
    if (FindPaint(top, nullptr)) return true;
  }
  return UntilTimer() == 0;
}

// Sleeps until something may have arrived: a post, a relay post, toolkit
// input or the first timer.
// A filtered wait (GetMessage with a window or a range) sleeps through what
// waits already, since none of it passed the filter, and wakes for what
// arrives after.
void Sleep(bool filtered) {
  ThreadState& st = State();
  st.queue->Drain();
  if (sys::ThreadQueue_Pump() > 0) return;
  uint64_t arrivals;
  {
    std::lock_guard<std::mutex> lock(st.queue->mutex);
    arrivals = st.queue->arrivals;
  }
  const bool news = arrivals != st.seen_arrivals;
  st.seen_arrivals = arrivals;
  if (filtered ? news : HasWaiting()) return;
  const uint32_t wait = UntilTimer();
  if (IsGuiThread()) {
    QtWait(wait);
    return;
  }
  pollfd fds[2] = {{st.queue->fd, POLLIN, 0}, {sys::ThreadQueue_WakeFd(), POLLIN, 0}};
  poll(fds, 2, wait == sys::kInfinite ? -1 : static_cast<int>(wait));
}

uint32_t g_last_qt_look = 0;

// One look at the queue as PeekMessage makes it: relay posts delivered,
// toolkit events taken in (at most every few milliseconds while messages
// keep coming, so that a busy loop stays cheap, and always before answering
// that nothing waits).
bool Peek(MSG* out, HWND filter, UINT min, UINT max, UINT flags) {
  sys::ThreadQueue_Pump();
  const bool gui = IsGuiThread();
  if (gui) {
    const uint32_t now = Now();
    if (now - g_last_qt_look >= 5) {
      g_last_qt_look = now;
      QtWait(0);
    }
  }
  if (Look(out, filter, min, max, flags)) return true;
  if (gui) {
    g_last_qt_look = Now();
    QtWait(0);
    if (Look(out, filter, min, max, flags)) return true;
  }
  return false;
}

bool ValidFilter(HWND filter) {
  if (filter == nullptr || filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return true;
  return static_cast<bool>(Get(filter));
}

}  // namespace

void Queue::Wake() {
  if (signalled) return;  // one write wakes the sleeper; the rest would only cost calls
  signalled = true;
  const uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

void Queue::Drain() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!signalled) return;
  signalled = false;
  uint64_t value;
  ssize_t ignored = read(fd, &value, sizeof value);
  (void)ignored;
}

uint32_t Now() { return sys::GetTickCount(); }

ThreadState& State() {
  StateHolder& h = t_state;
  if (!h.made) {
    h.made = true;
    h.state.queue = std::make_shared<Queue>();
    h.state.queue->thread = sys::CurrentThreadId();
    h.state.queue->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    Threads()[h.state.queue->thread] = h.state.queue;
  }
  return h.state;
}

Queue* CurrentQueue() { return State().queue.get(); }

DWORD GetCurrentThreadId() { return sys::CurrentThreadId(); }
DWORD GetTickCount() { return Now(); }

namespace {

BOOL PostTo(const std::shared_ptr<Queue>& q, HWND hwnd, UINT message, WPARAM wparam,
            LPARAM lparam) {
  std::lock_guard<std::mutex> lock(q->mutex);
  if (q->closed) {
    sys::SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  Queued entry;
  entry.msg = MSG{hwnd, message, wparam, lparam, Now(), {}};
  q->posted.push_back(std::move(entry));
  q->arrivals++;
  q->Wake();
  return TRUE;
}

}  // namespace

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (hwnd == nullptr) return PostTo(State().queue, nullptr, message, wparam, lparam);
  auto w = GetAny(hwnd);
  if (!w || w->dead) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostTo(w->queue, hwnd, message, wparam, lparam);
}

BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    auto it = Threads().find(thread_id);
    if (it != Threads().end()) q = it->second.lock();
  }
  if (!q) {
    sys::SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(q, nullptr, message, wparam, lparam);
}

void PostQuitMessage(int exit_code) {
  Queue* q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mutex);
  q->quit = true;
  q->quit_code = exit_code;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  if (msg == nullptr || !ValidFilter(hwnd)) {
    if (msg == nullptr) sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Peek(msg, hwnd, filter_min, filter_max, remove) ? TRUE : FALSE;
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  if (msg == nullptr || !ValidFilter(hwnd)) {
    if (msg == nullptr) sys::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  for (;;) {
    if (Peek(msg, hwnd, filter_min, filter_max, PM_REMOVE))
      return msg->message == WM_QUIT ? FALSE : TRUE;
    Sleep(hwnd != nullptr || filter_min != 0 || filter_max != 0);
  }
}

BOOL WaitMessage() {
  State();
  sys::ThreadQueue_Pump();
  if (IsGuiThread()) QtWait(0);
  if (!HasWaiting()) Sleep(false);
  return TRUE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (msg == nullptr) return FALSE;
  const UINT m = msg->message;
  if (m != WM_KEYDOWN && m != WM_SYSKEYDOWN && m != WM_KEYUP && m != WM_SYSKEYUP) return FALSE;
  if (m == WM_KEYUP || m == WM_SYSKEYUP) return TRUE;
  ThreadState& st = State();
  std::string chars;
  const int vk = static_cast<int>(msg->wParam);
  const Queued& k = st.last_key;
  if (k.msg.hwnd == msg->hwnd && k.msg.message == m && k.msg.wParam == msg->wParam &&
      k.msg.lParam == msg->lParam && k.msg.time == msg->time) {
    chars = k.text;
  } else {
    // A key message that did not come from the keyboard (posted by code):
    // the character of the key on the US layout with the current key state.
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const bool control = GetKeyState(VK_CONTROL) < 0;
    const bool caps = GetKeyState(VK_CAPITAL) & 1;
    if (vk >= 'A' && vk <= 'Z') {
      if (control) {
        chars = std::string(1, static_cast<char>(vk - 'A' + 1));
      } else {
        chars = std::string(1, static_cast<char>((shift != caps) ? vk : vk - 'A' + 'a'));
      }
    } else if (vk >= '0' && vk <= '9' && !control) {
      static const char shifted[] = ")!@#$%^&*(";
      chars = std::string(1, shift ? shifted[vk - '0'] : static_cast<char>(vk));
    } else if (vk == VK_SPACE || vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB ||
               vk == VK_ESCAPE) {
      chars = std::string(1, static_cast<char>(vk == VK_SPACE ? ' ' : vk));
    } else if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) {
      chars = std::string(1, static_cast<char>('0' + vk - VK_NUMPAD0));
    } else {
      const UINT c = MapVirtualKey(static_cast<UINT>(vk), MAPVK_VK_TO_CHAR);
      if (c != 0 && !control) chars = std::string(1, static_cast<char>(c));
    }
  }
  if (vk == VK_DELETE) chars.clear();  // the Delete key types nothing
  const UINT char_message = m == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  // The characters go to the front of the queue, so that they come before
  // anything posted after the key.
  Queue* q = st.queue.get();
  std::lock_guard<std::mutex> lock(q->mutex);
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    Queued entry;
    entry.msg = MSG{msg->hwnd,   char_message, static_cast<WPARAM>(static_cast<unsigned char>(*it)),
                    msg->lParam, msg->time,    msg->pt};
    q->posted.push_front(std::move(entry));
  }
  return TRUE;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (msg == nullptr) return 0;
  ThreadState& st = State();
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only a procedure of a live timer is called: lParam is not trusted as a
    // pointer by itself.
    for (const Timer& t : st.timers) {
      if (t.hwnd == msg->hwnd && t.id == msg->wParam &&
          reinterpret_cast<LPARAM>(t.proc) == msg->lParam) {
        TIMERPROC proc = t.proc;
        proc(msg->hwnd, WM_TIMER, msg->wParam, Now());
        return 0;
      }
    }
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  auto w = Get(msg->hwnd);
  if (!w) return 0;
  const LRESULT result = CallProc(w.get(), msg->message, msg->wParam, msg->lParam);
  if (msg->message == WM_PAINT && !w->dead && !w->update.isEmpty()) {
    // A procedure that did not validate would get WM_PAINT for ever.
    w->update = QRegion();
    w->erase = false;
  }
  return result;
}

DWORD GetMessageTime() { return State().current.time; }

DWORD GetMessagePos() {
  const POINT p = State().current.pt;
  return static_cast<DWORD>(MAKELPARAM(p.x, p.y));
}

BOOL InSendMessage() { return FALSE; }

// ---------------------------------------------------------------------------
// Timers.

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  if (hwnd != nullptr && !Get(hwnd)) return 0;
  ThreadState& st = State();
  elapse = std::clamp<UINT>(elapse, 10, 0x7FFFFFFF);
  if (hwnd == nullptr) {
    // A thread timer: a fresh identifier unless an existing one is named.
    bool known = false;
    for (const Timer& t : st.timers) known = known || (t.hwnd == nullptr && t.id == id && id != 0);
    if (!known) {
      do {
        id = ++st.next_timer_id;
      } while (id == 0);
    }
  }
  for (Timer& t : st.timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.elapse = elapse;
      t.proc = proc;
      t.due = Now() + elapse;
      return hwnd == nullptr ? id : (id != 0 ? id : 1);
    }
  }
  st.timers.push_back(Timer{hwnd, id, elapse, proc, Now() + elapse});
  return hwnd == nullptr ? id : (id != 0 ? id : 1);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  ThreadState& st = State();
  auto it = std::find_if(st.timers.begin(), st.timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == st.timers.end()) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  st.timers.erase(it);
  // A WM_TIMER of the timer that was taken but not yet dispatched is not
  // queued, so nothing else is left to drop.
  return TRUE;
}

void RemoveWindowTimers(HWND hwnd) {
  auto& timers = State().timers;
  timers.erase(
      std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
      timers.end());
}

void RemoveWindowMessages(HWND hwnd) {
  Queue* q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mutex);
  auto drop = [&](std::deque<Queued>& d) {
    d.erase(std::remove_if(d.begin(), d.end(), [&](const Queued& e) { return e.msg.hwnd == hwnd; }),
            d.end());
  };
  drop(q->posted);
  drop(q->input);
}

uint64_t NextSeq() {
  static uint64_t seq = 0;
  return ++seq;
}

void PushRawInput(HWND top, UINT message, WPARAM wparam, LPARAM lparam, POINT screen, int key,
                  uint32_t mods, std::string text, int wheel) {
  Queue* q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mutex);
  if (message == WM_MOUSEMOVE && !q->input.empty()) {
    // Mouse moves are merged: a move that waits behind no other input is
    // replaced by the newer one.
    Queued& last = q->input.back();
    if (last.raw && last.msg.message == WM_MOUSEMOVE && last.top == top && last.mods == mods) {
      last.msg.pt = screen;
      last.msg.time = Now();
      return;
    }
  }
  Queued entry;
  entry.msg = MSG{nullptr, message, wparam, lparam, Now(), screen};
  entry.input = true;
  entry.raw = true;
  entry.top = top;
  entry.key = key;
  entry.mods = mods;
  entry.text = std::move(text);
  entry.wheel = wheel;
  entry.seq = NextSeq();
  q->input.push_back(std::move(entry));
  q->arrivals++;
}

// ---------------------------------------------------------------------------
// Modal loops.

INT_PTR RunModalLoop(HWND hwnd) {
  auto w = Get(hwnd);
  if (!w) return -1;
  ThreadState& st = State();
  if (st.active != nullptr && st.active != hwnd) SendMessage(st.active, WM_CANCELMODE, 0, 0);
  HWND owner = w->owner != nullptr ? w->owner->handle : nullptr;
  bool disabled_owner = false;
  if (owner != nullptr && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    disabled_owner = true;
  }
  w->modal_ended = false;
  w->modal_result = 0;
  ShowWindow(hwnd, SW_SHOW);
  INT_PTR result = -1;
  MSG msg;
  for (;;) {
    if (w->dead) {
      sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      break;
    }
    if (w->modal_ended) {
      result = w->modal_result;
      break;
    }
    const BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      result = 0;
      break;
    }
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  if (disabled_owner && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (!w->dead) {
    if (owner != nullptr && IsWindow(owner) && st.active == hwnd) SetActiveWindow(owner);
    ShowWindow(hwnd, SW_HIDE);
  }
  return result;
}

BOOL EndModalLoop(HWND hwnd, INT_PTR result) {
  auto w = Get(hwnd);
  if (!w) return FALSE;
  w->modal_ended = true;
  w->modal_result = result;
  // Wake the loop if it sleeps; a null post is harmless to other loops.
  PostMessage(hwnd, WM_NULL, 0, 0);
  return TRUE;
}

}  // namespace kelto::ui
