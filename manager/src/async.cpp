// Asynchronous queries: the server evaluates on a worker thread and tells
// the relay, which never calls the client there. It posts each notification
// to a relay-queue target made on the thread that began the query, where
// the target calls the client's callback when that thread's queue is
// drained: in order, and never after Nfo_EndAsyncQuery, which destroys the
// target with the posts still waiting for it. Locations 7090-7099.
#include <cstring>

#include "lib/srvutil/messages.h"
#include "manager/src/manager_state.h"

using namespace kelto;
using namespace kelto::mgr;

namespace {

// On the server's worker: copies what it must and posts.
int32_t Relay(void* data, int32_t code, intptr_t data2) {
  auto* relay = static_cast<AsyncRelay*>(data);
  std::lock_guard<std::mutex> lock(relay->lock);
  if (!relay->live) return 1;
  if (code == 3 && data2 != 0) std::memcpy(&relay->level, reinterpret_cast<const void*>(data2), sizeof relay->level);
  sys::ThreadQueue_Post(relay->target, kNfoAsyncMessage + static_cast<uint32_t>(code),
                        code == 3 ? 0 : static_cast<uintptr_t>(data2), static_cast<intptr_t>(relay->binder));
  // Never -1: the worker goes on until the query ends.
  return 1;
}

// On the thread that began the query. The callback comes last: it may end
// the query, which frees the relay. A query ended from another thread left
// its target here with posts for a relay that is gone.
void Deliver(void* data, uint32_t message, uintptr_t wparam, intptr_t) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  auto* relay = static_cast<AsyncRelay*>(process->handles.Find(reinterpret_cast<uintptr_t>(data), MgrHandleKind::kAsyncRelay));
  if (relay == nullptr) return;
  const int32_t code = static_cast<int32_t>(message - kNfoAsyncMessage);
  intptr_t value = static_cast<intptr_t>(wparam);
  if (code == 3) {
    {
      std::lock_guard<std::mutex> lock(relay->lock);
      relay->delivered_level = relay->level;
    }
    value = reinterpret_cast<intptr_t>(&relay->delivered_level);
  }
  relay->callback(relay->data, code, value);
}

}  // namespace

namespace kelto::mgr {

void Async_Finish(ManagerProcess& process, Binder& binder, int32_t discard) {
  std::unique_ptr<AsyncRelay> relay = std::move(binder.async);
  if (relay == nullptr) return;
  uint32_t cc = binder.infobase->change_counter;
  char err[kNfoErrorBytes] = {};
  const int32_t result = Mgr_Api(process, *binder.infobase).Srv_EndAsyncQuery(binder.server, discard, &cc, err);
  {
    std::lock_guard<std::mutex> lock(relay->lock);
    relay->live = false;
  }
  --process.async_queries;
  // The posts still waiting go with the target, or, when it cannot be
  // destroyed from here (it belongs to another thread, which frees it when
  // it ends), find no relay behind their handle. A server that failed to
  // end the query may not have stopped its worker, which may still call the
  // relay: then it stays, inert, until the plugs are terminated.
  process.handles.Remove(relay->handle);
  if (std::this_thread::get_id() == relay->thread) sys::ThreadQueue_DestroyTarget(relay->target);
  if (result != 0) {
    std::lock_guard<std::mutex> lock(process.ended_lock);
    process.ended_relays.push_back(std::move(relay));
  }
  Mgr_DropPageCaches(binder);
  Mgr_NoteCounter(*binder.infobase, cc);
  Mgr_CheckServer(result, err);
}

}  // namespace kelto::mgr

extern "C" {

int32_t Nfo_BeginAsyncQueryA(NfoBinder binder, const char* text, NfoQueryProc proc, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Binder* b = Mgr_Object<Binder>(process, binder, MgrHandleKind::kBinder);
    Mgr_RequireArgument(proc != nullptr);
    if (b->async != nullptr)
      srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 7090, kMsgRefusedDuringQuery);
    auto relay = std::make_unique<AsyncRelay>();
    relay->callback = proc;
    relay->data = data;
    relay->binder = b->handle;
    relay->text = text != nullptr ? text : "";
    relay->thread = std::this_thread::get_id();
    relay->handle = process.handles.Add(MgrHandleKind::kAsyncRelay, relay.get());
    struct Handle {
      ManagerProcess& process;
      AsyncRelay& relay;
      bool kept = false;
      ~Handle() {
        if (!kept) process.handles.Remove(relay.handle);
      }
    } handle{process, *relay};
    relay->target = sys::ThreadQueue_CreateTarget(&Deliver, reinterpret_cast<void*>(relay->handle));
    if (relay->target == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 7091, kMsgNoMemory);
    uint32_t cc = b->infobase->change_counter;
    char err[kNfoErrorBytes] = {};
    const int32_t result = Mgr_Api(process, *b->infobase)
                               .Srv_BeginAsyncQuery(b->server, relay->text.c_str(), &Relay, relay.get(), &cc, err);
    if (result != 0) {
      // A failed start leaves no worker that could still call the relay.
      sys::ThreadQueue_DestroyTarget(relay->target);
      Mgr_NoteCounter(*b->infobase, cc);
      Mgr_CheckServer(result, err);
    }
    ++process.async_queries;
    handle.kept = true;
    b->async = std::move(relay);
    Mgr_NoteCounter(*b->infobase, cc);
  });
}

int32_t Nfo_UpdateAsyncQueryA(NfoBinder binder, const char* text) {
  return Mgr_Call([&](ManagerProcess& process) {
    Binder* b = Mgr_Object<Binder>(process, binder, MgrHandleKind::kBinder);
    const std::string query = text != nullptr ? text : "";
    Mgr_ServerCall(*b->infobase, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *b->infobase).Srv_UpdateAsyncQuery(b->server, query.c_str(), cc, err);
    });
    if (b->async != nullptr) b->async->text = query;
  });
}

int32_t Nfo_EndAsyncQuery(NfoBinder binder, int32_t discard) {
  return Mgr_Call([&](ManagerProcess& process) {
    Binder* b = Mgr_Object<Binder>(process, binder, MgrHandleKind::kBinder);
    if (b->async == nullptr) {
      // No query of the manager's: the server answers for itself.
      Mgr_ServerCall(*b->infobase, [&](uint32_t* cc, char* err) {
        return Mgr_Api(process, *b->infobase).Srv_EndAsyncQuery(b->server, discard, cc, err);
      });
      return;
    }
    const std::string text = b->async->text;
    Async_Finish(process, *b, discard);
    if (discard == 0) b->query = text;
  });
}

}  // extern "C"
