// Thread hooks: WH_MSGFILTER, which modal loops (dialog boxes, menus) offer
// their messages to before handling them, and WH_MOUSE, which sees every
// mouse message the thread takes from its queue.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {
namespace {

struct Hook {
  HHOOK handle;
  int id;
  HOOKPROC proc;
};

// The thread's hooks, newest first.
thread_local std::vector<Hook> t_hooks;
uintptr_t g_next_hook = 1;  // handles are told apart across threads too
std::mutex g_hook_mutex;

// A walk along a chain in progress: the chain as it was when the walk
// began, and the hook being called. A hook calls CallNextHookEx from inside
// its call; the walk tells where to go on even when the hook has unhooked
// itself meanwhile.
struct Walk {
  const std::vector<Hook>* hooks;
  size_t index;
};
thread_local std::vector<Walk> t_walks;

bool StillSet(HHOOK handle) {
  return std::any_of(t_hooks.begin(), t_hooks.end(),
                     [&](const Hook& k) { return k.handle == handle; });
}

// Calls the first hook of `id` at or after `from` that is still set (hooks
// unhooked meanwhile are skipped).
LRESULT CallFrom(const std::vector<Hook>& hooks, size_t from, int id, int code, WPARAM wparam,
                 LPARAM lparam) {
  for (size_t i = from; i < hooks.size(); ++i) {
    const Hook& h = hooks[i];
    if (h.id != id || !StillSet(h.handle)) continue;
    t_walks.push_back(Walk{&hooks, i});
    const LRESULT result = h.proc(code, wparam, lparam);
    t_walks.pop_back();
    return result;
  }
  return 0;
}

// Calls the chain of `id` from the newest hook. A hook may unhook itself (or
// others) while it runs: the walk goes along a copy.
LRESULT CallChain(int id, int code, WPARAM wparam, LPARAM lparam) {
  const std::vector<Hook> hooks = t_hooks;
  return CallFrom(hooks, 0, id, code, wparam, lparam);
}

bool Has(int id) {
  return std::any_of(t_hooks.begin(), t_hooks.end(), [&](const Hook& h) { return h.id == id; });
}

}  // namespace

HHOOK SetWindowsHookEx(int id, HOOKPROC proc, HINSTANCE, DWORD thread) {
  if (proc == nullptr || (id != WH_MSGFILTER && id != WH_MOUSE) || thread == 0 ||
      thread != GetCurrentThreadId()) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uintptr_t n;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    n = g_next_hook++;
  }
  const auto handle = reinterpret_cast<HHOOK>(0x200000 + n * 16);
  t_hooks.insert(t_hooks.begin(), Hook{handle, id, proc});
  return handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  auto it = std::find_if(t_hooks.begin(), t_hooks.end(),
                         [&](const Hook& h) { return h.handle == hook; });
  if (it == t_hooks.end()) {
    sys::SetLastError(1404);  // ERROR_INVALID_HOOK_HANDLE
    return FALSE;
  }
  t_hooks.erase(it);
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam) {
  // From inside the hook's own call: on along the walk that called it.
  for (auto w = t_walks.rbegin(); w != t_walks.rend(); ++w) {
    const Hook& h = (*w->hooks)[w->index];
    if (h.handle == hook) return CallFrom(*w->hooks, w->index + 1, h.id, code, wparam, lparam);
  }
  // Otherwise from the hook's place in the chain as it is now.
  const std::vector<Hook> hooks = t_hooks;
  auto it = std::find_if(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.handle == hook; });
  if (it == hooks.end()) return 0;
  return CallFrom(hooks, static_cast<size_t>(it - hooks.begin()) + 1, it->id, code, wparam, lparam);
}

BOOL CallMsgFilter(MSG* msg, int code) {
  if (msg == nullptr || !Has(WH_MSGFILTER)) return FALSE;
  return CallChain(WH_MSGFILTER, code, 0, reinterpret_cast<LPARAM>(msg)) != 0 ? TRUE
                                                                                      : FALSE;
}

bool HasMessageFilter() { return Has(WH_MSGFILTER); }

bool MouseHookSwallows(const MSG& msg, bool removed) {
  if (!Has(WH_MOUSE)) return false;
  const UINT m = msg.message;
  const bool mouse = (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) ||
                     (m >= WM_NCMOUSEMOVE && m <= WM_NCMBUTTONDBLCLK);
  if (!mouse) return false;
  MOUSEHOOKSTRUCT info{};
  info.pt = msg.pt;
  info.hwnd = msg.hwnd;
  info.wHitTestCode = static_cast<UINT>(m >= WM_NCMOUSEMOVE && m <= WM_NCMBUTTONDBLCLK
                                            ? msg.wParam
                                            : static_cast<WPARAM>(HTCLIENT));
  return CallChain(WH_MOUSE, removed ? HC_ACTION : HC_NOREMOVE, m,
                   reinterpret_cast<LPARAM>(&info)) != 0;
}

}  // namespace kelto::ui
