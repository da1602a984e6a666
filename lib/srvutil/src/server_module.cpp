// Companion modules. Locations 1400-1409.
#include "lib/srvutil/server_module.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/srvutil/server_error.h"
#include "platform/sys/last_error.h"

namespace kelto::srv {

namespace {

// Leaves `loaded` alone; both callers set it afterwards to say whether the handle is theirs to
// unload.
void Record(ServerModule* m, sys::ModuleHandle module) {
  m->module = module;
  std::string path = sys::ModuleFileName(module);
  // A path too long for the array is cut to leave room for the NUL, and the name offset is worked
  // out from the cut text.
  size_t n = std::min(path.size(), sizeof m->path - 1);
  std::memcpy(m->path, path.data(), n);
  m->path[n] = '\0';
  std::string_view p(m->path, n);
  size_t slash = p.find_last_of("/\\");
  // In "/a/b.dll" the last slash is at 2, so the name starts at 3.
  m->name_offset = slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

std::string ServerModule_SiblingPath(const ServerModule* directory_module, std::string_view file_name) {
  std::string_view dir(directory_module->path);
  size_t slash = dir.find_last_of("/\\");
  // The slash is kept: "/a/b.dll" with "c.dll" gives "/a/c.dll". With no slash the result is the
  // bare file name.
  std::string path(dir.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  path += file_name;
  return path;
}

void ServerModule_Reset(ServerModule* m) { *m = ServerModule{}; }

void ServerModule_Load(ServerModule* m, std::string_view file_name,
                       const ServerModule* directory_module, bool search_path) {
  // The old module goes first, so a load that fails throws with `m` empty.
  ServerModule_Free(m);
  sys::ModuleHandle module = nullptr;
  if (directory_module != nullptr && directory_module->path[0] != '\0')
    module = sys::LoadModule(ServerModule_SiblingPath(directory_module, file_name));
  if (module == nullptr && search_path) module = sys::LoadModule(file_name);
  if (module == nullptr) ServerError_Throw(kErrGeneral, kSysError, 1400, kMsgModuleNotLoaded, file_name);
  Record(m, module);
  m->loaded = true;
}

void ServerModule_SetPath(ServerModule* m, sys::ModuleHandle module) {
  ServerModule_Free(m);
  Record(m, module);
  // The handle stays the caller's: ServerModule_Free will not unload it unless `loaded` is set
  // later.
  m->loaded = false;
}

void ServerModule_Free(ServerModule* m) {
  if (m->loaded && m->module != nullptr) sys::FreeModule(m->module);
  // Clearing the handle makes a second call harmless.
  ServerModule_Reset(m);
}

void ServerModule_Destroy(ServerModule* m) { ServerModule_Free(m); }

int ServerModule_IsLoaded(const ServerModule* m) { return m->module != nullptr ? 1 : 0; }

void* ServerModule_GetProcRaw(const ServerModule* m, const char* name) {
  return m->module ? sys::FindExport(m->module, name) : nullptr;
}

void* ServerModule_GetProc(const ServerModule* m, const char* name) {
  void* proc = ServerModule_GetProcRaw(m, name);
  if (proc == nullptr) {
    // The lookup was skipped, so the error code for the exception is set by hand.
    if (m->module == nullptr) sys::SetLastError(sys::kErrorInvalidHandle);
    ServerError_Throw(kErrGeneral, kSysError, 1401, kMsgExportMissing, name, m->name());
  }
  return proc;
}

}  // namespace kelto::srv
