// The manager's process state, its handles and the frame of its exports.
//
// The process state is made on the first call of any export (the library's
// own load hook runs before the start-up registrations of the libraries
// linked into it). The exports take no lock of their own but for the
// counted start and stop, and the last error, which any thread may write.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "manager/ibxmgr.h"
#include "platform/sys/thread_queue.h"
#include "server/api/shell/export_call.h"
#include "server/api/shell/handle_table.h"
#include "server/api/srv_api.h"

namespace kelto::mgr {

enum class MgrHandleKind : uint8_t {
  kSession = 1,
  kInfobase,
  kBinder,
  kPage,
  kEventRegistration,  // an infobase event handler
  kPageRegistration,   // a page event handler
  kAsyncRelay,         // an asynchronous query's relay, as its posts name it
};

// The manager's own message numbers (the catalogue's texts).
inline constexpr uint32_t kMgrMsgNoProperty = 6008;
inline constexpr uint32_t kMgrMsgNoChangeRight = 6010;

// Rights of the access word that allow changes to records.
inline constexpr uint32_t kRightEditRecords = 0x1;

struct Plug {
  std::string name;  // the module name as registered
  srv::ServerModule module;
  api::SrvApi api;           // bound by name
  bool initialized = false;  // its Srv_Initialize answered 0
};

struct Binder;
struct Infobase;
struct Page;
struct Session;

// What the manager keeps of a page's answers, dropped on every query
// change, page change, page event, async end and rise of the change
// counter.
struct PageCache {
  std::optional<api::SrvCountRecord> count;
  std::optional<tagNFOID> partition;
  struct Location {
    int32_t index = 0;
    api::SrvLocationRecord record{};
  };
  std::optional<Location> location;  // the last Nfo_GetLocation
  struct RecordId {
    int32_t index = 0;
    tagNFOID id{};
  };
  std::optional<RecordId> record_id;  // the last Nfo_GetRecordID
  struct Found {
    tagNFOID id{};
    int32_t index = 0;
    int32_t relation = 0;
  };
  std::optional<Found> found;  // the last Nfo_FindRecordByID
  // Finished record texts by page index, as the server encoded them. Shared,
  // so that a replay keeps its text when the client's own calls from inside
  // the replay drop the cache.
  std::map<int32_t, std::shared_ptr<const std::vector<uint8_t>>> records;
};

struct PageRegistration {
  Page* page = nullptr;
  NfoPageEventProc handler = nullptr;
  void* data = nullptr;
  uintptr_t handle = 0;
};

struct Page {
  Binder* binder = nullptr;
  api::SrvPage server = nullptr;  // the plug's page
  uintptr_t handle = 0;           // the client's handle
  PageCache cache;
  std::vector<std::unique_ptr<PageRegistration>> handlers;  // in registration order
  bool told_destroyed = false;  // its handlers heard of its end (once)
};

// A binder's asynchronous query. The server's worker reaches it through
// the relay, which only posts to the target on the thread that began the
// query; `lock` guards what the two threads share. The target knows it by
// its handle, so that posts still waiting after an end on another thread
// (where the target cannot be destroyed) find nothing.
struct AsyncRelay {
  uintptr_t handle = 0;  // kAsyncRelay: the target's data
  std::mutex lock;
  bool live = true;      // under lock: false once the query ended
  tagNFOID level{};      // under lock: the level id of the last code 3
  tagNFOID delivered_level{};  // on the beginning thread: the copy the client is given
  NfoQueryProc callback = nullptr;
  void* data = nullptr;
  uintptr_t binder = 0;  // the client's binder handle (the posts' lParam)
  std::string text;      // the newest text given
  sys::ThreadQueueTarget* target = nullptr;  // on the beginning thread
  std::thread::id thread;
};

struct Binder {
  Infobase* infobase = nullptr;
  api::SrvBinder server = nullptr;
  uintptr_t handle = 0;
  std::vector<std::unique_ptr<Page>> pages;  // in description order
  std::string query;                         // the binder's query text
  tagNFOID level{};                          // the copy of a change's code-3 level id
  std::unique_ptr<AsyncRelay> async;         // while an asynchronous query runs
};

struct EventRegistration {
  Infobase* infobase = nullptr;
  uint32_t mask = 0;
  NfoEventProc handler = nullptr;
  void* data = nullptr;
  uintptr_t handle = 0;
};

// The server session of one plug within one manager session.
struct ServerSession {
  size_t plug = 0;  // index in the process's plugs
  api::SrvSession server = nullptr;
};

struct Infobase {
  Session* session = nullptr;
  size_t plug = 0;
  api::SrvInfobase server = nullptr;
  uintptr_t handle = 0;
  std::string locator;          // "<server/part/part>path" as opened
  uint32_t access = 0;          // the access word of the open
  uint32_t change_counter = 0;  // the last counter a call reported
  std::vector<std::unique_ptr<Binder>> binders;
  std::optional<api::SrvInfoRecord> info;  // cached: dropped when the counter rises
  // Properties read, by (kind, owner, name).
  std::map<std::string, std::vector<uint8_t>> properties;
  std::vector<std::unique_ptr<EventRegistration>> handlers;  // in registration order
  int32_t suspend_events = 0;  // non-zero: no handler is called
};

struct Session {
  uintptr_t handle = 0;
  std::vector<ServerSession> servers;                // made at first open
  std::vector<std::unique_ptr<Infobase>> infobases;  // open in this session
};

struct ManagerProcess {
  std::mutex start_lock;                     // Nfo_Initialize and Nfo_Terminate
  uint32_t init_count = 0;                   // under start_lock
  srv::ServerMsgModule* messages = nullptr;  // while initialised
  srv::ServerModule own_module;              // IbxMgr4 itself (not loaded by this record)
  std::vector<std::unique_ptr<Plug>> plugs;  // in load order
  std::vector<std::unique_ptr<Session>> sessions;
  api::HandleTable<MgrHandleKind> handles;
  std::atomic<int32_t> async_queries{0};  // asynchronous queries running
  // Relays of queries whose server failed to end them, whose worker may
  // still call them: kept, inert, until the plugs are terminated.
  std::mutex ended_lock;
  std::vector<std::unique_ptr<AsyncRelay>> ended_relays;  // under ended_lock
  std::mutex error_lock;  // last_error
  char last_error[kNfoErrorBytes] = {};
};

// The calling process's state, made on first use (null when it cannot be);
// readies the calling thread.
ManagerProcess* Mgr_Process();
void Mgr_ProcessDetach();

// Keeps a failure's text as the process's last error.
void Mgr_SetLastError(ManagerProcess* process, const char* text);

// ---- Events (events.cpp) ----
// Events are queued on the calling thread and delivered when the outermost
// export on it is about to return (Mgr_Call, or Mgr_DeliverEvents in the
// exports without a result), so that a handler that closes what it was told
// of never pulls an object from under a caller or a server call.

// Queues an infobase event for the handlers whose mask shares a bit with it
// (nothing while the infobase's events are suspended).
void Mgr_RaiseEvent(Infobase& infobase, uint32_t event, const tagNFOID* id, intptr_t value);
// Drops the page's cache and queues the event for its handlers.
void Mgr_RaisePageEvent(Page& page, int32_t event, int32_t index, int32_t count);
// Delivers what is queued on this thread, unless an outer export will.
void Mgr_DeliverEvents(ManagerProcess& process);
// Depth of the exports running on this thread.
struct Mgr_ExportDepth {
  Mgr_ExportDepth();
  ~Mgr_ExportDepth();
};

// Runs an export's body; a failure's class is returned and its text kept as
// the last error.
template <class Body>
int32_t Mgr_Call(Body&& body) noexcept {
  char err[kNfoErrorBytes] = {};
  ManagerProcess* process = Mgr_Process();
  int32_t result = 0;
  {
    Mgr_ExportDepth depth;
    result = api::ExportCall(err, [&] {
      if (process == nullptr)
        srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 7000, kMsgNoMemory);
      body(*process);
    });
    if (result != 0) {
      if (process != nullptr) Mgr_SetLastError(process, err);
    }
  }
  // A handler's own calls keep their failures to themselves: the caller's
  // error text is the one its result belongs to.
  if (process != nullptr) {
    char kept[kNfoErrorBytes];
    std::memcpy(kept, process->last_error, sizeof kept);
    Mgr_DeliverEvents(*process);
    if (result != 0) Mgr_SetLastError(process, kept);
  }
  return result;
}

// A server call's failure, passed on with the server's class and text.
void Mgr_CheckServer(int32_t result, const char* err);

// Objects behind handles; raise 1/1033 for a handle that is not live or of
// another kind.
void* Mgr_HandleObject(ManagerProcess& process, const void* handle, MgrHandleKind kind);
template <class T>
T* Mgr_Object(ManagerProcess& process, const void* handle, MgrHandleKind kind) {
  return static_cast<T*>(Mgr_HandleObject(process, handle, kind));
}

// Raises 1/1033 for a missing argument.
void Mgr_RequireArgument(bool present);

// The change-counter rule: a counter above the last one drops the
// infobase's caches and raises 0x10002 (other users' changes).
void Mgr_NoteCounter(Infobase& infobase, uint32_t counter);
// Drops the cached answers of the infobase, or of every page of a binder.
void Mgr_DropCaches(Infobase& infobase);
void Mgr_DropPageCaches(Binder& binder);

// Ends the binder's asynchronous query (discard 1 cancels it): the server's
// worker is stopped and no notification is delivered afterwards. Raises the
// server's failure after the relay is ended.
void Async_Finish(ManagerProcess& process, Binder& binder, int32_t discard);

// The plug of an infobase.
inline const api::SrvApi& Mgr_Api(ManagerProcess& process, const Infobase& infobase) {
  return process.plugs[infobase.plug]->api;
}
// Runs a server call on the infobase's behalf as call(cc, err): the counter
// it reports is noted (the change-counter rule), then its failure raised.
template <class Call>
void Mgr_ServerCall(Infobase& infobase, Call&& call) {
  uint32_t cc = infobase.change_counter;
  char err[kNfoErrorBytes] = {};
  const int32_t result = call(&cc, err);
  Mgr_NoteCounter(infobase, cc);
  Mgr_CheckServer(result, err);
}

// Teardown of what the manager holds (errors are dropped).
void Mgr_CloseInfobase(ManagerProcess& process, Infobase* infobase);
void Mgr_DestroyBinder(ManagerProcess& process, Binder* binder);
void Mgr_DestroySession(ManagerProcess& process, Session* session);

// ---- Plugs (plugs.cpp) ----

inline constexpr char kClientPlugsKey[] = "SOFTWARE\\Kelto\\4\\Server\\ClientPlugs";
inline constexpr char kDefaultPlug[] = "IbxSrv4";

// Loads, binds and initialises the registered plugs; the first failure is
// raised after what was loaded is released.
void Plugs_Load(ManagerProcess& process, uint32_t language);
// Terminates and unloads every plug, last first.
void Plugs_Unload(ManagerProcess& process);

}  // namespace kelto::mgr
