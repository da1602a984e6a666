// Companion modules: a module record that loads a shared object by the name
// the system writes ("KtSrv4.dll", "IBXENU4.DLL"), first from the folder of
// another module (normally the server's own), then through the search path,
// and binds its entry points by name. Failures raise messages 103 and 104.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sys/module.h"

namespace kelto::srv {

inline constexpr size_t kServerModulePathBytes = 260;

struct ServerModule {
  sys::ModuleHandle module = nullptr;  // the module, or null
  char path[kServerModulePathBytes] = {};  // its file path, cut to 259 characters
  size_t name_offset = 0;              // start of the file name part of the path
  bool loaded = false;                 // this record loaded the module and must free it

  const char* name() const { return path + name_offset; }  // the file name part
};

void ServerModule_Reset(ServerModule* m);
// Loads `file_name` from the folder of `directory_module` (when given), then,
// when that fails and `search_path` is set, by plain name through the search
// path. Raises class 1 with the system error and message 103 when nothing
// loaded. A module the record already holds is freed first.
void ServerModule_Load(ServerModule* m, std::string_view file_name,
                       const ServerModule* directory_module, bool search_path);
// Records a module that someone else loaded (the record will not free it).
void ServerModule_SetPath(ServerModule* m, sys::ModuleHandle module);
// Frees the module when this record loaded it, and empties the record.
void ServerModule_Free(ServerModule* m);
void ServerModule_Destroy(ServerModule* m);
int ServerModule_IsLoaded(const ServerModule* m);
// The entry point of that name, or null.
void* ServerModule_GetProcRaw(const ServerModule* m, const char* name);
// The entry point of that name; raises class 1 with the system error and
// message 104 when it is missing.
void* ServerModule_GetProc(const ServerModule* m, const char* name);

// The path of `file_name` in the folder of `directory_module`: its path up
// to the last "/" or "\", then the name.
std::string ServerModule_SiblingPath(const ServerModule* directory_module, std::string_view file_name);

}  // namespace kelto::srv
