// The server shell: the part of a server deliverable that every Srv_ export
// goes through. KtSrv4 and KtSrv3 build it in, and so does any deliverable
// that answers the server interface.
//
// - Entry. The process's state (server_state.h) is made on the first call of
//   any export, not by the library's load: a library's own load hook runs
//   before the start-up registrations of the libraries linked into it.
//   Threads attach on their first call. Process detach ends every
//   initialisation still counted.
// - Frame. Every export selects the process state, makes the thread ready,
//   enters the gate shared, refuses with class 3, message 1032 while an
//   asynchronous query exists (unless the export is one that is never
//   refused), and turns whatever its body raises into a class and a text
//   (export_call.h). A body that fails with class 7 (page out of date) may be
//   refreshed and retried.
// - Srv_Initialize / Srv_Terminate are counted per process; the first opens
//   the message module for the language (with its fallback, looking beside
//   the server's own module first), allows asynchronous queries and loads the
//   log drivers; the last unloads them.
// - Handles of sessions, infobases, binders, pages, records and objects come
//   from one table per process with a kind tag: a stale or foreign handle
//   gives class 1, message 1033.
//
// Locations 4010-4039.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "platform/sys/sync.h"
#include "server/api/shell/export_call.h"
#include "server/api/shell/handle_table.h"
#include "server/api/shell/log_drivers.h"
#include "server/api/shell/server_gate.h"
#include "server/api/srv_api.h"

namespace kelto::api {

// Kind tags of the handle table.
enum class SrvHandleKind : uint8_t {
  kSession = 1,
  kInfobase,
  kBinder,
  kPage,
  kRecord,
  kObject,
};

// What a deliverable tells its shell. Constant, defined once per library.
struct ShellDefinition {
  // The value name under "...\Server\Servers" ("1:Kelto 4 Zezuvaze Server").
  const char* registry_value = nullptr;
  // Run by the first Srv_Initialize after the messages and drivers, and by
  // the last Srv_Terminate before they go. May be null; the first may raise.
  void (*first_initialize)() = nullptr;
  void (*last_terminate)() = nullptr;
};

// Per-process state of the shell.
struct ShellProcess {
  ServerGate gate;
  std::atomic<uint32_t> flags{0};            // kSrvProc... bits
  uint32_t init_count = 0;                   // Srv_Initialize calls not yet ended; under the gate
  uint16_t language = 0;                     // language of the message module opened
  srv::ServerMsgModule* messages = nullptr;  // the message module, while initialised
  srv::ServerModule own_module;              // the server's own library (not loaded by this record)
  LogDriverList drivers;
  HandleTable<SrvHandleKind> handles;
  // ServerQueryLock: held around every query evaluation, item walk over all
  // items, query-map enumeration and query update. An interactive evaluation
  // gives it up at its step points, so it hands over fairly.
  sys::FairCriticalSection query_lock;
  SrvReportProc report = nullptr;  // Srv_SetReportFunc's; stored, never called
  void* report_data = nullptr;
};

// Names the deliverable's definition; called once by a static initialiser of
// the deliverable (the shell keeps the pointer).
bool Shell_Define(const ShellDefinition* definition);

// The calling process's state, made on first use; null when it cannot be
// made. Does not enter the thread.
ShellProcess* Shell_Process();
// The library's process detach: ends every initialisation still counted and
// releases the state. Nothing when the state was never made.
void Shell_ProcessDetach();
// Names what the detach runs first, while the process's state is still
// whole: a deliverable whose threads read that state stops them there
// (the handler that the process's end runs tears the state down before the
// library's own detach hook). One hook; called by a static initialiser.
bool Shell_OnDetach(void (*hook)() noexcept);

// ---- The library frame ----

int32_t Shell_Initialize(uint32_t language, char* err);
void Shell_Terminate();
int32_t Shell_GetFullServerName(const char* name, char* out);
// The deliverable's registration as a server of the front.
int32_t Shell_RegisterServer();
int32_t Shell_UnregisterServer();

// ---- The export frame ----

struct FrameRules {
  bool refuse_while_query = true;  // false for the exports that are never refused
  // With a refresh: a body that fails with class 7 is refreshed and run
  // again, at most `conflict_retries` times (negative: without limit).
  std::function<void()> refresh;
  int conflict_retries = 50;
};

// Selects the process and gives the calling thread its block; raises class
// 11 when the process state cannot be made. The thread's message module is
// set by the frame once it holds the gate (only a holder of the gate may
// rely on the module).
ShellProcess* Shell_EnterExport();
// Under the gate: the process's message module becomes the thread's.
void Shell_UseMessages(const ShellProcess* process);
// Raises 3/1032 when an asynchronous query exists.
void Shell_CheckRefusal(const ShellProcess* process);

template <class Body>
int32_t Srv_Frame(char* err, Body&& body, const FrameRules& rules = {}) noexcept {
  return ExportCall(err, [&] {
    ShellProcess* process = Shell_EnterExport();
    SharedGateHold hold(process->gate);
    Shell_UseMessages(process);
    if (rules.refuse_while_query) Shell_CheckRefusal(process);
    for (int attempt = 0;; ++attempt) {
      try {
        body();
        return;
      } catch (const srv::ServerError& e) {
        if (e.error_class() != srv::kErrPageOutOfDate || !rules.refresh ||
            (rules.conflict_retries >= 0 && attempt >= rules.conflict_retries))
          throw;
      }
      rules.refresh();
    }
  });
}

// The frame of the entry points without a result: errors are dropped.
template <class Body>
void Srv_QuietFrame(Body&& body, bool refuse_while_query = true) noexcept {
  ExportCall_Quiet([&] {
    ShellProcess* process = Shell_EnterExport();
    SharedGateHold hold(process->gate);
    Shell_UseMessages(process);
    if (refuse_while_query && (process->flags.load() & kSrvProcQueryRunning) != 0) return;
    body();
  });
}

// ---- Handles ----

template <class Handle>
Handle Shell_NewHandle(SrvHandleKind kind, void* object) {
  return reinterpret_cast<Handle>(Shell_EnterExport()->handles.Add(kind, object));
}
// The object of a live handle of that kind; raises 1/1033 otherwise.
void* Shell_HandleObject(const void* handle, SrvHandleKind kind);
template <class T, class Handle>
T* Shell_Object(Handle handle, SrvHandleKind kind) {
  return static_cast<T*>(Shell_HandleObject(reinterpret_cast<const void*>(handle), kind));
}
// The object, or null for a handle that is not live or of another kind.
void* Shell_FindObject(const void* handle, SrvHandleKind kind);
// Ends the handle; false when it was not live. Of two threads ending one
// handle only one is answered true: only that one may free the object.
bool Shell_EndHandle(const void* handle);

}  // namespace kelto::api
