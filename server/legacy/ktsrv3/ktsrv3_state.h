// KtSrv3's shared state: the sessions and infobase handles of the library
// frame, the one way into the engine and the engine's error text. The
// families of exports beside ktsrv3.cpp reach an infobase handle's engine
// handle through these; the definitions live in ktsrv3.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_hitset.h"

namespace kelto::legacy {

struct V3Binder;
struct V3TextTables;

struct ServerSession {
  V3EngineSession* engine = nullptr;  // from engine method 17
  api::SrvSession self = nullptr;     // the session's own handle
  // Its end was asked for while an interactive query of it ran: the query's
  // call ends it on its way out (under the queries' lock, queries.cpp).
  bool end_asked = false;
  // The infobases opened through this session. Two threads may open and
  // close infobases of one session at once: the list is only reached
  // through the three calls below.
  void Add(api::SrvInfobase infobase) {
    const std::lock_guard<std::mutex> hold(lock);
    infobases.push_back(infobase);
  }
  void Remove(api::SrvInfobase infobase) {
    const std::lock_guard<std::mutex> hold(lock);
    std::erase(infobases, infobase);
  }
  std::vector<api::SrvInfobase> Infobases() {
    const std::lock_guard<std::mutex> hold(lock);
    return infobases;
  }

 private:
  std::mutex lock;
  std::vector<api::SrvInfobase> infobases;
};

// An infobase handle of the server interface over an engine infobase.
struct InfobaseHandle {
  ServerSession* session = nullptr;
  V3EngineHandle* engine = nullptr;
  std::string name;  // as opened, without a server part
  void* client = nullptr;
  uint16_t format = 0;
  std::vector<uint32_t> levels;    // level ids in level order (index 0 the deepest)
  uint32_t default_partition = 0;  // a level id, 0 for none
  // The class items of the text, notes, popups, destinations and bookmarks.
  uint32_t classes[5] = {};

  // Guards the binder list and the caches below: two threads may use the
  // binders of one handle at once.
  std::mutex lock;
  // The binders made on this handle, destroyed with it (binders.cpp).
  std::vector<V3Binder*> binders;
  // Record ids converted lately, front first, at most 25 (binders.cpp).
  std::deque<std::pair<V3PositionKey, api::tagNFOID>> record_ids;
  // The fold map and word-break table, read on first use (binders.cpp).
  std::shared_ptr<V3TextTables> text_tables;
};

// Destroys every binder of the handle and its engine hit lists (before the
// engine infobase closes); errors are swallowed.
void V3Binders_CloseAll(InfobaseHandle& handle) noexcept;
// After a refresh: the caches dropped and every binder's query evaluated
// again from its text, in the order the binders were made.
void V3Binders_Refresh(InfobaseHandle& handle);

// The calling thread's engine error text: the engine's last error, fetched
// after a failed call.
extern thread_local char t_engine_error[kV3LastErrorBytes];

// The engine runs one method at a time: every call into it holds this lock
// (a callback the engine makes may call in again on the same thread).
extern std::recursive_mutex g_engine_lock;

// Sends a block to the engine through its handle's entry (the engine's own
// entry for blocks without a handle); after a failure the engine's text is
// fetched into t_engine_error. Answers the engine's class.
uint16_t V3Engine_Call(uint16_t id, V3MethodBlock* block, size_t size);
// The engine's handles whose infobase closed before them, still waiting for
// their close method (the module's tests look it up by name).
size_t KtSrv3_OrphanedEngineHandles();

// Raises an engine failure with the engine's class and text.
[[noreturn]] void RaiseEngine(uint16_t result, uint32_t error_at);

// Sends an infobase method to the engine; a failure raises the engine's
// class and text.
template <class Block>
void Engine(uint16_t id, Block& block, V3EngineHandle* handle, uint32_t error_at) {
  block.head.handle = handle;
  const uint16_t result = V3Engine_Call(id, &block.head, sizeof block);
  if (result != 0) RaiseEngine(result, error_at);
}

// The ends the client asks for inside a call into it (a session, an
// infobase or a binder destroyed, the last Srv_Terminate) cannot be made at
// once: the export that called the client still uses what they would free
// when the call returns. They are noted and made, in the order asked, once
// the outermost of the thread's exports that call the client (each holds an
// ExportScope) has returned.
enum class DeferredEnd { kSession, kInfobase, kBinder, kTerminate };
// Notes the end; false when neither such an export nor a query's worker is
// at work on the thread.
bool DeferEnd(DeferredEnd kind, const void* handle);
extern thread_local int t_client_exports;
struct ExportScope {
  ExportScope() { ++t_client_exports; }
  ~ExportScope();
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;
};

// The calls into the client (page and query callbacks) this thread is
// inside. The binder, pages, infobase and session such a call concerns are
// in use further up the stack: a page's removal and the rebuilds refuse
// while one runs, and the ends above wait for it.
extern thread_local int t_client_calls;
// Set on an asynchronous query's worker: it calls the client outside any
// export, and the ends asked there are made when its outermost call into
// the client has returned.
extern thread_local bool t_query_worker;
void RunDeferredEnds() noexcept;
struct ClientCall {
  ClientCall() { ++t_client_calls; }
  ~ClientCall() {
    if (--t_client_calls == 0 && t_query_worker && t_client_exports == 0) RunDeferredEnds();
  }
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;
};
inline bool InsideClientCall() { return t_client_calls > 0; }
// Refuses with 1/1004 inside a client call: a rebuild of pages there would
// meet the rebuild that is telling the client, half committed.
void RefuseInsideClientCall(uint32_t error_at);

// KtSrv3 refuses with class 1 (not 3) while a query of the process runs.
void CheckQueryRunning();

// The rules of KtSrv3's exports: the shell's own refusal while a query runs
// is off (CheckQueryRunning gives KtSrv3's class instead).
api::FrameRules Unrefused();

// The handle's object; raises 1/1033 for a handle that is not a live
// infobase handle.
inline InfobaseHandle& InfobaseOf(api::SrvInfobase infobase) {
  return *api::Shell_Object<InfobaseHandle>(infobase, api::SrvHandleKind::kInfobase);
}

// The infobase's change counter, the `cc` most calls answer.
uint32_t ChangeCounter(V3EngineHandle* handle);

// The depth of a level id (index 0 of the level table is the deepest,
// depth "count") and the level id of a depth; both rebuild the table once.
uint32_t DepthOf(InfobaseHandle& handle, uint32_t id);
uint32_t LevelOfDepth(InfobaseHandle& handle, uint32_t depth);
void BuildLevels(InfobaseHandle& handle);

}  // namespace kelto::legacy
