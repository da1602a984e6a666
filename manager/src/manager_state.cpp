// Locations 7000-7019.
#include "manager/src/manager_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/srvutil/server_entry.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"

namespace kelto::mgr {

namespace {

// Makes, hands out and tears down the manager's state for the process, and holds the error and
// handle checks its exports share. The first Mgr_Process call attaches through the entry hooks;
// later calls fetch the state from its reserved slot and ready the calling thread. Teardown goes
// from children to parents: a session closes its infobases and an infobase its binders before
// their own server objects and handles go.
const size_t g_process_word = srv::ServerState_ReserveProcessBytes(sizeof(ManagerProcess*));

std::once_flag g_attach_once;
bool g_attached = false;

ManagerProcess*& ProcessSlot() {
  return *static_cast<ManagerProcess**>(srv::ServerState_ProcessWord(g_process_word));
}

void MakeProcess() {
  auto* process = new ManagerProcess;
  srv::ServerModule_SetPath(&process->own_module, sys::ModuleOfAddress(sys::ThisModuleAddress()));
  ProcessSlot() = process;
}

// Each Nfo_Terminate takes one off the count and the last runs the teardown, so a count of 3 takes
// three calls.
void EndCountedInitialisations() {
  ManagerProcess* process = ProcessSlot();
  while (process != nullptr && process->init_count > 0) Nfo_Terminate();
}

void ReleaseProcess() {
  // Held by reference so that the slot itself is cleared and no later lookup finds the deleted
  // state.
  ManagerProcess*& slot = ProcessSlot();
  delete slot;
  slot = nullptr;
}

constexpr srv::ServerEntryHooks kEntryHooks{&MakeProcess, &EndCountedInitialisations,
                                            &ReleaseProcess};

// The list owns its items, so this destroys the object; the caller's pointer is dead afterwards.
template <class T>
void Erase(std::vector<std::unique_ptr<T>>& list, const T* item) {
  list.erase(
      std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == item; }),
      list.end());
}

}  // namespace

ManagerProcess* Mgr_Process() {
  // The attach is tried once: if it reports failure, g_attached stays false and later calls return
  // null too.
  std::call_once(g_attach_once, [] {
    g_attached = srv::ServerEntry_ProcessAttach(kEntryHooks);
    // At the process's end the libraries' static objects are destroyed
    // before the library's own detach hook runs; a handler registered now
    // runs before them, at the end of the process and at an unload alike.
    if (g_attached) std::atexit([] { Mgr_ProcessDetach(); });
  });
  if (!g_attached || srv::ServerState_Process() == nullptr) return nullptr;
  ManagerProcess* process = ProcessSlot();
  if (process != nullptr) srv::ServerEntry_EnterThread(process->messages);
  return process;
}

void Mgr_ProcessDetach() {
  if (g_attached) srv::ServerEntry_ProcessDetach(kEntryHooks);
  // Cleared only after the hooks have run: EndCountedInitialisations relies on Nfo_Terminate,
  // which reaches the state through Mgr_Process. With the flag already false that returns null,
  // the count would never fall and the loop would not end. Once cleared, a second detach does
  // nothing.
  g_attached = false;
}

void Mgr_SetLastError(ManagerProcess* process, const char* text) {
  std::lock_guard<std::mutex> lock(process->error_lock);
  // Longer text is cut to leave room for the closing NUL.
  size_t n = std::min(std::strlen(text), kNfoErrorBytes - 1);
  std::memcpy(process->last_error, text, n);
  process->last_error[n] = '\0';
}

void Mgr_CheckServer(int32_t result, const char* err) {
  if (result == 0) return;
  // The server's text already carries its suffix, which the bracket rule
  // keeps; a server that wrote no text gets the manager's suffix.
  srv::ServerError_ThrowText(result, srv::kNoSysError, 7001, "%1!s!", err);
}

void* Mgr_HandleObject(ManagerProcess& process, const void* handle, MgrHandleKind kind) {
  void* object = process.handles.Find(reinterpret_cast<uintptr_t>(handle), kind);
  if (object == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 7002, kMsgInvalidArgument);
  return object;
}

void Mgr_RequireArgument(bool present) {
  if (!present)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 7003, kMsgInvalidArgument);
}

void Mgr_DestroyBinder(ManagerProcess& process, Binder* binder) {
  const api::SrvApi& api = process.plugs[binder->infobase->plug]->api;
  // The binder goes even when its query fails to end.
  if (binder->async != nullptr) {
    try {
      Async_Finish(process, *binder, 1);
    } catch (const srv::ServerError&) {
    }
  }
  // Comes after the asynchronous query has been ended, since that still works on this binder.
  api.Srv_DestroyBinder(binder->server);
  for (const auto& page : binder->pages) {
    for (const auto& r : page->handlers) process.handles.Remove(r->handle);
    process.handles.Remove(page->handle);
  }
  process.handles.Remove(binder->handle);
  // Must be last, as it frees the binder whose handle and pages the lines above read.
  Erase(binder->infobase->binders, binder);
}

// Closing the binders first matters because Mgr_DestroyBinder reads the infobase's plug and
// removes itself from its list, which is also what ends the loop.
void Mgr_CloseInfobase(ManagerProcess& process, Infobase* infobase) {
  while (!infobase->binders.empty()) Mgr_DestroyBinder(process, infobase->binders.back().get());
  for (const auto& r : infobase->handlers) process.handles.Remove(r->handle);
  process.plugs[infobase->plug]->api.Srv_CloseInfobase(infobase->server);
  process.handles.Remove(infobase->handle);
  Erase(infobase->session->infobases, infobase);
}

void Mgr_DestroySession(ManagerProcess& process, Session* session) {
  while (!session->infobases.empty()) Mgr_CloseInfobase(process, session->infobases.back().get());
  // One manager session may hold a server session for several plugs; each is destroyed through its
  // own plug's api, once no infobase is open in it.
  for (const ServerSession& s : session->servers)
    process.plugs[s.plug]->api.Srv_DestroySession(s.server);
  process.handles.Remove(session->handle);
  Erase(process.sessions, session);
}

}  // namespace kelto::mgr
