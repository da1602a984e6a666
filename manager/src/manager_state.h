// The manager's process state, its handles and the frame of its exports.
//
// The process state is made on the first call of any export (the library's
// own load hook runs before the start-up registrations of the libraries
// linked into it). The exports take no lock of their own but for the
// counted start and stop, and the last error, which any thread may write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "manager/ibxmgr.h"
#include "server/api/shell/export_call.h"
#include "server/api/shell/handle_table.h"
#include "server/api/srv_api.h"

namespace kelto::mgr {

enum class MgrHandleKind : uint8_t {
  kSession = 1,
  kInfobase,
  kBinder,
  kPage,
};

struct Plug {
  std::string name;  // the module name as registered
  srv::ServerModule module;
  api::SrvApi api;           // bound by name
  bool initialized = false;  // its Srv_Initialize answered 0
};

struct Binder;
struct Infobase;
struct Session;

struct Page {
  Binder* binder = nullptr;
  api::SrvPage server = nullptr;  // the plug's page
  uintptr_t handle = 0;           // the client's handle
};

struct Binder {
  Infobase* infobase = nullptr;
  api::SrvBinder server = nullptr;
  uintptr_t handle = 0;
  std::vector<std::unique_ptr<Page>> pages;  // in description order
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
  std::mutex error_lock;  // last_error
  char last_error[kNfoErrorBytes] = {};
};

// The calling process's state, made on first use (null when it cannot be);
// readies the calling thread.
ManagerProcess* Mgr_Process();
void Mgr_ProcessDetach();

// Keeps a failure's text as the process's last error.
void Mgr_SetLastError(ManagerProcess* process, const char* text);

// Runs an export's body; a failure's class is returned and its text kept as
// the last error.
template <class Body>
int32_t Mgr_Call(Body&& body) noexcept {
  char err[kNfoErrorBytes] = {};
  ManagerProcess* process = Mgr_Process();
  int32_t result = api::ExportCall(err, [&] {
    if (process == nullptr)
      srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 7000, kMsgNoMemory);
    body(*process);
  });
  if (result != 0) {
    if (process != nullptr) Mgr_SetLastError(process, err);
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
