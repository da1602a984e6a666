// Locations 4010-4039.
#include "server/api/shell/shell.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/srvutil/server_entry.h"
#include "lib/srvutil/server_name.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/api/shell/registry_list.h"

namespace kelto::api {

namespace {

constexpr char kServersKey[] = "SOFTWARE\\Kelto\\4\\Server\\Servers";

// A constant initial value is in place before any static initialiser runs, so it cannot overwrite
// what a deliverable's initialiser has already set through Shell_Define.
const ShellDefinition* g_definition = nullptr;  // the deliverable's, set at load
// Reserves room for one pointer only; the ShellProcess it points to comes later, from MakeProcess.
const size_t g_process_word = srv::ServerState_ReserveProcessBytes(sizeof(ShellProcess*));

void (*g_detach_hook)() noexcept = nullptr;  // the deliverable's, run first at the detach
std::once_flag g_attach_once;
bool g_attached = false;  // the process state was made

ShellProcess*& ProcessSlot() {
  return *static_cast<ShellProcess**>(srv::ServerState_ProcessWord(g_process_word));
}

// The library's own path is found from an address inside it, so the message module and the drivers
// can be looked for beside it.
void MakeProcess() {
  auto* process = new ShellProcess;
  srv::ServerModule_SetPath(&process->own_module, sys::ModuleOfAddress(sys::ThisModuleAddress()));
  ProcessSlot() = process;
}

// Each Shell_Terminate takes one off the count: with 3 still counted, the third call does the
// teardown.
void EndCountedInitialisations() {
  ShellProcess* process = ProcessSlot();
  while (process != nullptr && process->init_count > 0) Shell_Terminate();
}

void ReleaseProcess() {
  ShellProcess*& slot = ProcessSlot();
  delete slot;
  slot = nullptr;
}

constexpr srv::ServerEntryHooks kEntryHooks{&MakeProcess, &EndCountedInitialisations,
                                            &ReleaseProcess};

// Undoes what the first Srv_Initialize made. Under the exclusive gate.
void TearDown(ShellProcess* process) {
  // The hook runs while drivers and messages are still there, and its exception is dropped so that
  // the rest is still undone. It also runs after a first Srv_Initialize that failed part-way, even
  // before first_initialize was reached, so it must cope with nothing having been started.
  if (g_definition != nullptr && g_definition->last_terminate != nullptr) {
    try {
      g_definition->last_terminate();
    } catch (...) {
    }
  }
  process->drivers.Unload();
  // The thread lets go of the module before it is freed.
  srv::ServerMsg_SetThreadModule(nullptr);
  if (process->messages != nullptr) srv::ServerMsg_FreeModule(process->messages);
  process->messages = nullptr;
  process->flags.fetch_and(~(kSrvProcAsyncAllowed | kSrvProcTerminating));
}

// The server-name part of a locator with both its other fields present and
// empty: "<.//>" and nothing else.
bool IsLocalServerName(std::string_view name) {
  if (name.empty() || name[0] != '<') return false;
  size_t close = name.find('>');
  // Only the part up to the first '>' is compared: "<.//>abc" passes, "<a//>" does not.
  return close != std::string_view::npos && name.substr(0, close + 1) == "<.//>";
}

}  // namespace

bool Shell_Define(const ShellDefinition* definition) {
  g_definition = definition;
  return true;
}

// Threads that arrive together wait for one attach. An attach that answers false is not tried
// again, and a detached process is not attached a second time; in both cases the result stays
// null.
ShellProcess* Shell_Process() {
  std::call_once(g_attach_once, [] {
    g_attached = srv::ServerEntry_ProcessAttach(kEntryHooks);
    // At the process's end the libraries' static objects are destroyed
    // before the library's own detach hook runs; a handler registered now
    // runs before them, at the end of the process and at an unload alike.
    if (g_attached) std::atexit([] { Shell_ProcessDetach(); });
  });
  if (!g_attached || srv::ServerState_Process() == nullptr) return nullptr;
  return ProcessSlot();
}

bool Shell_OnDetach(void (*hook)() noexcept) {
  g_detach_hook = hook;
  return true;
}

// g_attached is cleared last because ending the counted initialisations goes through
// Shell_Terminate, which gets its state from Shell_Process. Were it false by then, Shell_Terminate
// would return without lowering the count and that loop would never end. Once it is cleared, a
// second call does nothing.
void Shell_ProcessDetach() {
  if (g_attached && g_detach_hook != nullptr) g_detach_hook();
  if (g_attached) srv::ServerEntry_ProcessDetach(kEntryHooks);
  g_attached = false;
}

ShellProcess* Shell_EnterExport() {
  ShellProcess* process = Shell_Process();
  if (process == nullptr)
    srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 4010, kMsgNoMemory);
  if (srv::ServerState_HasThread(0) == 0) srv::ServerState_AttachThread();
  return process;
}

// Set anew on every export, since the last Srv_Terminate, perhaps on another thread, may have
// freed the module this thread used before. Outside an initialisation the pointer is null.
void Shell_UseMessages(const ShellProcess* process) {
  srv::ServerMsg_SetThreadModule(process->messages);
}

void Shell_CheckRefusal(const ShellProcess* process) {
  if ((process->flags.load() & kSrvProcQueryRunning) != 0)
    srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 4011, kMsgRefusedDuringQuery);
}

// ---- The library frame ----

int32_t Shell_Initialize(uint32_t language, char* err) {
  ShellProcess* process = Shell_Process();
  // Without a process there is no gate to enter, so the error is written straight to the caller's
  // buffer.
  if (process == nullptr) {
    srv::ServerError_Format(ErrorBuffer(err), srv::kErrInitFailed, srv::kNoSysError, 4012,
                            kMsgNoMemory);
    return srv::kErrInitFailed;
  }
  return ExportCall(err, [&] {
    Shell_EnterExport();
    ExclusiveGateHold hold(process->gate);
    Shell_UseMessages(process);
    // Only the step from 0 to 1 does the work; a later call merely counts, and its language has no
    // effect.
    if (process->init_count == 0) {
      try {
        // Linux always lets a server start threads.
        process->flags.fetch_or(kSrvProcAsyncAllowed);
        uint16_t used = 0;
        srv::ServerMsg_OpenModule(static_cast<uint16_t>(language), &used, &process->messages,
                                  &process->own_module);
        // Keeps the language actually opened, which may be the fallback; the drivers below are
        // given the one asked for.
        process->language = used;
        srv::ServerMsg_SetThreadModule(process->messages);
        process->drivers.Load(language, &process->own_module);
        if (g_definition != nullptr && g_definition->first_initialize != nullptr)
          g_definition->first_initialize();
      } catch (...) {
        TearDown(process);
        throw;
      }
    }
    // Reached only when the start-up succeeded, so after a failure the count is still 0 and the
    // next call starts afresh.
    ++process->init_count;
  });
}

void Shell_Terminate() {
  ShellProcess* process = Shell_Process();
  if (process == nullptr) return;
  ExportCall_Quiet([&] {
    Shell_EnterExport();
    ExclusiveGateHold hold(process->gate);
    Shell_UseMessages(process);
    // Ignores a call too many; the unsigned count would otherwise wrap from 0 to 4294967295.
    if (process->init_count == 0) return;
    if (--process->init_count > 0) return;
    process->flags.fetch_or(kSrvProcTerminating);
    TearDown(process);
  });
}

int32_t Shell_GetFullServerName(const char* name, char* out) {
  if (name == nullptr || !IsLocalServerName(name)) return srv::kErrNotFound;
  // A null out only tests the name; otherwise out must have room for kSrvServerNameBytes.
  if (out != nullptr)
    srv::ServerName_Build(".", "", "", "", std::span<char>(out, kSrvServerNameBytes));
  return 0;
}

int32_t Shell_RegisterServer() {
  if (g_definition == nullptr || g_definition->registry_value == nullptr) return 1;
  std::string file = sys::ModuleFileName(sys::ModuleOfAddress(sys::ThisModuleAddress()));
  // Stores the bare file name: "/opt/x/y.so" becomes "y.so". Without a slash, npos + 1 wraps to 0
  // and the whole name is kept.
  file = file.substr(file.find_last_of('/') + 1);
  return RegistryList_Write(kServersKey, g_definition->registry_value, file) ? 0 : 1;
}

int32_t Shell_UnregisterServer() {
  if (g_definition != nullptr && g_definition->registry_value != nullptr)
    RegistryList_Remove(kServersKey, g_definition->registry_value);
  // Answers 0 even when there was nothing to delete.
  return 0;
}

// ---- Handles ----

void* Shell_FindObject(const void* handle, SrvHandleKind kind) {
  ShellProcess* process = Shell_Process();
  if (process == nullptr) return nullptr;
  return process->handles.Find(reinterpret_cast<uintptr_t>(handle), kind);
}

void* Shell_HandleObject(const void* handle, SrvHandleKind kind) {
  void* object = Shell_FindObject(handle, kind);
  if (object == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4013, kMsgInvalidArgument);
  return object;
}

// Asks for no kind: a live handle of any kind is ended.
bool Shell_EndHandle(const void* handle) {
  ShellProcess* process = Shell_Process();
  return process != nullptr && process->handles.Remove(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace kelto::api
