// Locations 7020-7029.
#include <algorithm>

#include "manager/src/manager_state.h"
#include "platform/sys/text1252.h"
#include "server/api/shell/registry_list.h"

namespace kelto::mgr {

namespace {

// Value names compare without regard to case, so that the order does not
// depend on how a name was spelt when registered.
bool NameBefore(const api::RegistryEntry& a, const api::RegistryEntry& b) {
  size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = sys::Upper1252(static_cast<unsigned char>(a.name[i]));
    unsigned char y = sys::Upper1252(static_cast<unsigned char>(b.name[i]));
    if (x != y) return x < y;
  }
  return a.name.size() < b.name.size();
}

void* Lookup(void* context, const char* name) {
  return srv::ServerModule_GetProcRaw(static_cast<srv::ServerModule*>(context), name);
}

}  // namespace

void Plugs_Load(ManagerProcess& process, uint32_t language) {
  std::vector<api::RegistryEntry> entries = api::RegistryList_Read(kClientPlugsKey);
  std::stable_sort(entries.begin(), entries.end(), NameBefore);
  if (entries.empty()) entries.push_back({"", kDefaultPlug});
  try {
    for (const api::RegistryEntry& entry : entries) {
      auto plug = std::make_unique<Plug>();
      plug->name = entry.data;
      srv::ServerModule_Load(&plug->module, plug->name, &process.own_module, true);
      Plug& p = *process.plugs.emplace_back(std::move(plug));
      if (api::SrvApi_Bind(&p.api, &Lookup, &p.module) != nullptr)
        srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 7020, kMsgInvalidPlug,
                               p.name);
      // A plug that lets an exception out of its start is answered here,
      // while it is loaded: the exception's type and destructor are the
      // plug's own code, which the unload below takes away.
      char err[kNfoErrorBytes] = {};
      int32_t started = 0;
      int32_t caught = api::ExportCall(err, [&] { started = p.api.Srv_Initialize(language, err); });
      Mgr_CheckServer(caught != 0 ? caught : started, err);
      p.initialized = true;
    }
  } catch (...) {
    Plugs_Unload(process);
    throw;
  }
}

void Plugs_Unload(ManagerProcess& process) {
  while (!process.plugs.empty()) {
    Plug& p = *process.plugs.back();
    if (p.initialized) p.api.Srv_Terminate();
    srv::ServerModule_Free(&p.module);
    process.plugs.pop_back();
  }
}

}  // namespace kelto::mgr
