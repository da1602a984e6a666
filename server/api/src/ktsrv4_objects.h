// The objects behind KtSrv4's handles: a session and the infobases opened in
// it. A session owns its infobases: destroying it closes every one still
// open. An infobase handle's object holds the server's object of the open
// infobase with what the open was asked for (the options that decide
// whether it may be raised for changes) and the handles the log drivers gave
// for it.
//
// The storage engine's objects of a process (its files, their page cache)
// are used by one thread at a time: every export that works on infobases
// holds the process's engine lock (Ktsrv4_EngineLock) while it does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/api/infobase/infobase.h"
#include "server/api/shell/shell.h"
#include "server/api/shell/log_drivers.h"
#include "server/api/srv_api.h"

namespace kelto::api {

struct ServerSession {
  std::string user;                    // shown to other users in lock messages
  std::vector<SrvInfobase> infobases;  // open in this session, closed with it
};

struct ServerInfobase {
  std::unique_ptr<Zezuvaze> ib;      // the open infobase
  SrvSession session = nullptr;      // the owner, whose list holds this handle
  std::string file;                  // the file's full name ("<...>" stripped)
  void* client = nullptr;            // the open's client value (Srv_GetClientParam)
  bool read_only = false;            // open option +8
  bool no_raise = false;             // open option +12: never raised, holds no change locks
  bool modified = false;             // changed since the last commit or rollback
  // The drivers told of the open, each with the handle it gave.
  std::vector<std::pair<const LogDriver*, void*>> logs;
  std::vector<SrvRecord> records;    // open in this infobase, closed with it
  std::vector<SrvBinder> binders;    // made on this infobase, destroyed with it
  // Exports at work on this infobase, nested through the client's
  // callbacks. While one is, what a callback ends (a page, a binder, the
  // infobase itself) loses its handle at once but its memory only when the
  // outermost export is done: the exports below still hold it.
  int32_t busy = 0;
  bool closed = false;                       // closed meanwhile: freed by the outermost export
  std::vector<std::function<void()>> freed;  // what was ended meanwhile
};

// Frees what a callback ended meanwhile, and the object itself when it was
// closed meanwhile: called as the outermost export leaves it.
void Ktsrv4_LeaveInfobase(ServerInfobase* object) noexcept;

// Counts an export at work on the infobase.
struct InfobaseWork {
  ServerInfobase* object;
  explicit InfobaseWork(ServerInfobase* o) : object(o) { ++object->busy; }
  ~InfobaseWork() {
    if (--object->busy == 0) Ktsrv4_LeaveInfobase(object);
  }
  InfobaseWork(const InfobaseWork&) = delete;
  InfobaseWork& operator=(const InfobaseWork&) = delete;
};

// Held by every export while it works on infobases; may be entered again.
std::recursive_mutex& Ktsrv4_EngineLock();

// Closes every infobase the session still owns (errors are swallowed).
void Ktsrv4_CloseSessionInfobases(ServerSession& session);

// Ends the record handles still open in the infobase, dropping what they
// did not store (errors are swallowed).
void Ktsrv4_CloseRecords(ServerInfobase& object) noexcept;

// True when a page of the infobase holds the record at the position locked
// for writing (Srv_LockPageRecords): the lock is the page's, which a record
// handle's close leaves in place.
bool Ktsrv4_PageHoldsRecord(ServerInfobase& object, const store::Tumbler& position);
// After this user destroyed the record at the position: the pages and
// queries that list it by its position alone keep it as gone, so that a
// record created in its place later is never taken for it.
void Ktsrv4_RecordDestroyed(ServerInfobase& object, const store::Tumbler& position) noexcept;

// Stops and ends every asynchronous query of the process (cancelled: the
// binders keep their queries), waiting for the workers without the engine
// lock, which their notifications may need. Before the last Srv_Terminate
// takes away what the workers read. Nothing when called from inside a
// notification (a worker cannot wait for itself).
void Ktsrv4_StopAsyncQueries() noexcept;

// Destroys the binders made on the infobase, with their pages.
void Ktsrv4_CloseBinders(ServerInfobase& object) noexcept;
// Rebuilds every page of the infobase's binders, telling their callbacks
// (kind 2): after a refresh or a rollback.
void Ktsrv4_RebuildBinders(ServerInfobase& object);
// Tells every log driver of the infobase of the record (kind 1 copy, 2
// print).
void Ktsrv4_LogRecord(ServerInfobase& object, int32_t kind, const tagNFOID& id);
// Tells every log driver of the infobase of a query applied to a binder.
void Ktsrv4_LogQuery(ServerInfobase& object, const std::string& text);

// ---- The frame of the exports on infobases ----

[[noreturn]] inline void BadArgument(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgInvalidArgument);
}

inline ServerInfobase& InfobaseOf(SrvInfobase handle) {
  return *Shell_Object<ServerInfobase>(handle, SrvHandleKind::kInfobase);
}

// The file's commit count as last read. Under the query lock: an
// asynchronous query's worker reads the infobase under that lock alone and
// moves the count when it refreshes after another user's commit.
inline uint32_t ChangeCounter(ServerInfobase& object) {
  sys::LockGuard<sys::FairCriticalSection> global(Shell_EnterExport()->query_lock);
  return object.ib->file().global_counter();
}

// Before the first change of an open: the level is raised to 1, unless the
// open may not be raised.
inline void RequireWriteAccess(ServerInfobase& object) {
  if (object.no_raise && object.ib->access_level() == 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4140, kMsgNotOpenForWriting);
  object.ib->Infobase_RequireWriteAccess();
}

using EngineHold = std::lock_guard<std::recursive_mutex>;

// A client's progress callback as the engine's: the relay and its value.
struct ClientProgress {
  SrvProgressProc progress = nullptr;
  void* data = nullptr;

  srv::ProgressFn fn() const { return progress != nullptr ? &Relay : nullptr; }
  intptr_t value() const { return reinterpret_cast<intptr_t>(this); }

 private:
  static int Relay(intptr_t value, uint32_t percent, const char* text) {
    const auto* c = reinterpret_cast<const ClientProgress*>(value);
    return c->progress(c->data, static_cast<int32_t>(percent), text);
  }
};

// Brings the index up to date with what the file holds (class 1, message
// 4197, while records are open; 4195 when the client cancels).
void Ktsrv4_UpdateIndex(ServerInfobase& object, const ClientProgress& progress);

// The tests' conflict probe (KtSrv4_SetConflictProbe), asked at every run of
// an export's body on an infobase (`attempt` from 0): when it answers
// non-zero, the run fails as when a page read was found written by another
// process since this one last took the file in (class 7). Builds without
// assertions have no probe: there it does nothing.
void Ktsrv4_ProbeConflict(ServerInfobase& object, int32_t attempt);

// The frame of the exports on an open infobase: the handle checked, the
// engine held for this thread, a class-7 failure refreshed and run again,
// and the change counter filled last (also after a failure).
template <class Body>
int32_t InfobaseFrame(SrvInfobase handle, uint32_t* cc, char* err, Body&& body, bool refuse_while_query = true) {
  FrameRules rules;
  rules.refuse_while_query = refuse_while_query;
  rules.refresh = [&] {
    EngineHold hold(Ktsrv4_EngineLock());
    // The refresh rereads the file's counters and drops cached pages that
    // a running worker may be reading: under the query lock too.
    sys::LockGuard<sys::FairCriticalSection> global(Shell_EnterExport()->query_lock);
    if (auto* found = static_cast<ServerInfobase*>(Shell_FindObject(handle, SrvHandleKind::kInfobase)))
      found->ib->Infobase_RefreshAfterConflict();
  };
  rules.conflict_retries = kConflictRetries;
  int32_t attempt = 0;
  return Srv_Frame(
      err,
      [&] {
        EngineHold hold(Ktsrv4_EngineLock());
        // Checked again with the engine held: an asynchronous query begun
        // by another thread while this one waited for the engine reads the
        // infobase from its worker now.
        if (refuse_while_query) Shell_CheckRefusal(Shell_EnterExport());
        ServerInfobase* object = &InfobaseOf(handle);
        InfobaseWork work(object);
        try {
          Ktsrv4_ProbeConflict(*object, attempt++);
          body(*object);
        } catch (...) {
          if (cc != nullptr) {
            try {
              *cc = ChangeCounter(*object);
            } catch (...) {
            }
          }
          throw;
        }
        if (cc != nullptr) *cc = ChangeCounter(*object);
      },
      rules);
}

// ---- Stored constants ----
// The create options' flags kept with the infobase for Srv_GetOptions
// (bits 2, 4 and 8; the shadow bits are not kept).
inline constexpr char kSettingCreateFlags[] = "__CreateFlags";
inline constexpr uint32_t kCreateFlagsKept = 0x0E;

}  // namespace kelto::api
