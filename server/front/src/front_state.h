// The front's process state and its wrapped handles.
//
// Every object below stands behind one handle of the shell's table (kind
// tag and all). Ownership follows the servers': a session owns its
// infobases, an infobase its binders, open records and open objects, a
// binder its pages. The trees change under FrontState::lock, which is never
// held across a call into a server (a server calls back into the client,
// and the client into the front).
//
// An object whose handle ends while this thread is inside a callback of an
// outer export (a client that destroys its binder from its page callback)
// may still be on that export's stack: objects are retired to the thread
// and freed when the thread's outermost front export returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/srvutil/server_module.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"

namespace kelto::front {

struct Server {
  std::string name;  // the module name as registered
  srv::ServerModule module;
  api::SrvApi api;           // bound by name
  bool initialized = false;  // its Srv_Initialize answered 0
};

struct Wrapped {
  virtual ~Wrapped() = default;
  api::SrvHandleKind kind{};
  size_t server = 0;      // index in FrontState::servers
  void* inner = nullptr;  // the server's handle
  uintptr_t handle = 0;   // the front's handle, 0 once ended
};

struct Infobase;
struct Binder;

struct Session : Wrapped {
  std::vector<api::SrvSession> inner_sessions;  // by server; null until made
  std::vector<std::unique_ptr<Infobase>> infobases;
};

// The open callback's data: the client's own master search after the
// front's. Lives as long as its infobase.
struct MasterSearch {
  api::SrvOpenProc proc = nullptr;
  void* data = nullptr;
};

struct Page : Wrapped {
  Binder* binder = nullptr;
};

// The page callback's data. The server calls it with its own pages.
struct PageTrampoline {
  api::SrvPageProc proc = nullptr;  // the client's
  void* data = nullptr;
  Binder* binder = nullptr;  // null once the binder is gone
};

struct Binder : Wrapped {
  Infobase* infobase = nullptr;
  std::unique_ptr<PageTrampoline> trampoline;  // null without a client callback
  std::vector<std::unique_ptr<Page>> pages;
};

struct Record : Wrapped {
  Infobase* infobase = nullptr;
};

struct Object : Wrapped {
  Infobase* infobase = nullptr;
};

struct Infobase : Wrapped {
  Session* session = nullptr;
  std::unique_ptr<MasterSearch> search;
  std::vector<std::unique_ptr<Binder>> binders;
  std::vector<std::unique_ptr<Record>> records;
  std::vector<std::unique_ptr<Object>> objects;
};

struct FrontState {
  std::recursive_mutex lock;  // the trees and the server list
  uint32_t language = 0;      // of the front's first Srv_Initialize
  bool servers_loaded = false;
  std::vector<std::unique_ptr<Server>> servers;  // in registry order
  int32_t load_class = 0;                        // the first server's failure to start
  std::string load_text;
  std::vector<std::unique_ptr<Session>> sessions;
};

FrontState& Front();

// ---- The frame of the front's exports ----

// Counts the thread's front exports; retired objects are freed when the
// outermost one returns.
class FrontDepth {
 public:
  FrontDepth();
  ~FrontDepth();
  FrontDepth(const FrontDepth&) = delete;
  FrontDepth& operator=(const FrontDepth&) = delete;
};
void Front_Retire(std::unique_ptr<Wrapped> object);

template <class Body>
int32_t Front_Frame(char* err, Body&& body) noexcept {
  FrontDepth depth;
  return api::Srv_Frame(err, body);
}
template <class Body>
void Front_QuietFrame(Body&& body) noexcept {
  FrontDepth depth;
  api::Srv_QuietFrame(body, false);
}

// ---- Servers ----

// Loads the registered servers when they are not yet loaded; raises the
// first failure when none could be.
void Servers_Load(FrontState& state);
// Terminates and unloads them, last first.
void Servers_Unload(FrontState& state);
const api::SrvApi& Servers_Api(size_t server);

// ---- Handles ----

void Front_BadArgument(uint32_t location);
// The object of a live front handle of that kind; raises 1/1033 otherwise.
template <class T>
T* Front_Object(const void* handle, api::SrvHandleKind kind) {
  return static_cast<T*>(static_cast<Wrapped*>(api::Shell_HandleObject(handle, kind)));
}
// The same, or null for a handle that is not live or of another kind.
template <class T>
T* Front_Find(const void* handle, api::SrvHandleKind kind) {
  return static_cast<T*>(static_cast<Wrapped*>(api::Shell_FindObject(handle, kind)));
}
// Gives the object a handle of its kind.
void Front_AddHandle(Wrapped& object);
// Ends the handles of an object and of everything it owns (under the lock).
void Front_EndHandles(Infobase& infobase);
void Front_EndHandles(Binder& binder);
void Front_EndHandle(Wrapped& object);

// Makes the page object for a server's page of the binder, or finds the one
// made already (under the lock).
Page& Front_PageFor(Binder& binder, void* inner);

// The trampoline of binders' page callbacks (data: a PageTrampoline).
int32_t Front_PageCallback(void* data, api::SrvPage page, int32_t kind, int32_t value,
                           int32_t flag);

// Takes an infobase out of its session and ends its handles; the server's
// close is the caller's.
void Front_DropInfobase(Infobase& infobase);
// Takes a binder out of its infobase and ends its handles.
void Front_DropBinder(Binder& binder);

}  // namespace kelto::front
