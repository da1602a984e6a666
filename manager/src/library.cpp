// The library family of the manager: counted start and stop, version, last
// error, handle validation and registration. Locations 7040-7049.
#include "manager/src/manager_state.h"
#include "platform/sys/module.h"

using namespace kelto;
using namespace kelto::mgr;

SYS_PROCESS_DETACH(IbxMgr4Detach) { Mgr_ProcessDetach(); }

namespace {

// Undoes the first Nfo_Initialize. Under the start lock.
void TearDown(ManagerProcess& process) {
  while (!process.sessions.empty()) Mgr_DestroySession(process, process.sessions.back().get());
  Plugs_Unload(process);
  {
    // No plug's worker is left to call them.
    std::lock_guard<std::mutex> lock(process.ended_lock);
    process.ended_relays.clear();
  }
  srv::ServerMsg_SetThreadModule(nullptr);
  if (process.messages != nullptr) srv::ServerMsg_FreeModule(process.messages);
  process.messages = nullptr;
}

}  // namespace

extern "C" {

int32_t Nfo_Initialize(uint32_t language) {
  return Mgr_Call([&](ManagerProcess& process) {
    std::lock_guard<std::mutex> lock(process.start_lock);
    if (process.init_count == 0) {
      try {
        srv::ServerMsg_OpenModule(static_cast<uint16_t>(language), nullptr, &process.messages,
                                  &process.own_module);
        srv::ServerMsg_SetThreadModule(process.messages);
        Plugs_Load(process, language);
      } catch (...) {
        TearDown(process);
        throw;
      }
    }
    ++process.init_count;
  });
}

void Nfo_Terminate() {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  api::ExportCall_Quiet([&] {
    std::lock_guard<std::mutex> lock(process->start_lock);
    if (process->init_count == 0 || --process->init_count > 0) return;
    TearDown(*process);
  });
}

int32_t Nfo_GetLibraryVersion() { return kNfoVersion; }

const char* Nfo_GetErrorA() {
  ManagerProcess* process = Mgr_Process();
  return process != nullptr ? process->last_error : "";
}

int32_t Nfo_Validate(void* infobase) {
  ManagerProcess* process = Mgr_Process();
  return process != nullptr && process->handles.Find(reinterpret_cast<uintptr_t>(infobase),
                                                     MgrHandleKind::kInfobase) != nullptr;
}

// The manager is found by linking, not through the registry.
int32_t DllRegisterServer() { return 0; }
int32_t DllUnregisterServer() { return 0; }

}  // extern "C"
