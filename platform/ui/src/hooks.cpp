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

// Calls the hooks of `id` from the one after `after` (null: from the newest).
LRESULT CallChain(int id, HHOOK after, int code, WPARAM wparam, LPARAM lparam) {
  // A hook may unhook itself (or others) while it runs: walk a copy, and
  // skip those no longer set.
  const std::vector<Hook> hooks = t_hooks;
  bool started = after == nullptr;
  for (const Hook& h : hooks) {
    if (!started) {
      started = h.handle == after;
      continue;
    }
    if (h.id != id) continue;
    const bool still = std::any_of(t_hooks.begin(), t_hooks.end(),
                                   [&](const Hook& k) { return k.handle == h.handle; });
    if (!still) continue;
    return h.proc(code, wparam, lparam);
  }
  return 0;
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
  auto it = std::find_if(t_hooks.begin(), t_hooks.end(),
                         [&](const Hook& h) { return h.handle == hook; });
  if (it == t_hooks.end()) return 0;
  return CallChain(it->id, hook, code, wparam, lparam);
}

BOOL CallMsgFilter(MSG* msg, int code) {
  if (msg == nullptr || !Has(WH_MSGFILTER)) return FALSE;
  return CallChain(WH_MSGFILTER, nullptr, code, 0, reinterpret_cast<LPARAM>(msg)) != 0 ? TRUE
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
  return CallChain(WH_MOUSE, nullptr, removed ? HC_ACTION : HC_NOREMOVE, m,
                   reinterpret_cast<LPARAM>(&info)) != 0;
}

}  // namespace kelto::ui
