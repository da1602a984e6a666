/*
 * Turns the registered entries into started log drivers and later stops them in reverse order.
 * Load takes each entry through loading, binding and starting, and only a driver that passes all
 * three enters drivers_. Unload may therefore call terminate on each element without checking the
 * pointer.
 */
#include "server/api/shell/log_drivers.h"

#include "server/api/shell/registry_list.h"

namespace kelto::api {

namespace {

template <class Fn>
bool Bind(const LogDriver& d, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(srv::ServerModule_GetProcRaw(&d.module, name));
  return *out != nullptr;
}

// A driver that throws from its start is taken as refusing (its exception is
// ended here, while the driver is still loaded).
bool Started(const LogDriver& d, uint32_t language) {
  try {
    return d.initialize(language) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

void LogDriverList::Load(uint32_t language, const srv::ServerModule* own_module) {
  for (const RegistryEntry& entry : RegistryList_Read(kLogDriversKey)) {
    auto d = std::make_unique<LogDriver>();
    d->name = entry.name;
    try {
      srv::ServerModule_Load(&d->module, entry.data, own_module, true);
    } catch (...) {
      continue;
    }
    // The chain stops at the first name that is missing, so the pointers after it stay null and
    // the driver must not be used.
    bool bound = Bind(*d, "Log_Initialize", &d->initialize) &&
                 Bind(*d, "Log_Terminate", &d->terminate) &&
                 Bind(*d, "Log_GetErrorA", &d->get_error) &&
                 Bind(*d, "Log_OpenInfobaseA", &d->open_infobase) &&
                 Bind(*d, "Log_CloseInfobase", &d->close_infobase) &&
                 Bind(*d, "Log_QueryA", &d->query) && Bind(*d, "Log_RecordA", &d->record);
    if (!bound || !Started(*d, language)) {
      // A driver that did not start gets no terminate call; its library is just freed.
      srv::ServerModule_Free(&d->module);
      continue;
    }
    drivers_.push_back(std::move(d));
  }
}

void LogDriverList::Unload() {
  while (!drivers_.empty()) {
    LogDriver& d = *drivers_.back();
    try {
      d.terminate();
    } catch (...) {
    }
    srv::ServerModule_Free(&d.module);
    drivers_.pop_back();
  }
}

}  // namespace kelto::api
