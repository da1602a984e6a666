// Log drivers: libraries listed as values of "...\Server\LogDrivers" that
// the server tells about opened infobases, applied queries and records
// copied or printed. Each is loaded at the first Srv_Initialize of the
// process, in registry order, with its seven Log_ entry points bound by name;
// a driver that cannot be loaded, lacks an entry point or refuses to start is
// skipped. The last Srv_Terminate stops and unloads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/server_module.h"
#include "server/api/srv_api.h"

namespace kelto::api {

inline constexpr char kLogDriversKey[] = "SOFTWARE\\Kelto\\4\\Server\\LogDrivers";

// The driver interface. Fixed for every driver: cannot be changed without a
// compatibility break.
extern "C" {
using Log_Initialize_Fn = int32_t (*)(uint32_t language);  // 0 when started
using Log_Terminate_Fn = void (*)();
using Log_GetErrorA_Fn = const char* (*)();
using Log_OpenInfobaseA_Fn = int32_t (*)(const char* file, const tagNFOID* identity, void** handle);
using Log_CloseInfobase_Fn = void (*)(void* handle);
using Log_QueryA_Fn = int32_t (*)(void* handle, const char* query);
using Log_RecordA_Fn = int32_t (*)(void* handle, int32_t kind, const tagNFOID* record);
}

struct LogDriver {
  std::string name;          // the registry value's name
  srv::ServerModule module;  // the loaded library
  Log_Initialize_Fn initialize = nullptr;
  Log_Terminate_Fn terminate = nullptr;
  Log_GetErrorA_Fn get_error = nullptr;
  Log_OpenInfobaseA_Fn open_infobase = nullptr;
  Log_CloseInfobase_Fn close_infobase = nullptr;
  Log_QueryA_Fn query = nullptr;
  Log_RecordA_Fn record = nullptr;
};

class LogDriverList {
 public:
  LogDriverList() = default;
  LogDriverList(const LogDriverList&) = delete;
  LogDriverList& operator=(const LogDriverList&) = delete;
  ~LogDriverList() { Unload(); }

  // Loads the registered drivers (looking first beside `own_module`) and
  // starts each with the language. Raises nothing.
  void Load(uint32_t language, const srv::ServerModule* own_module);
  // Stops and unloads every driver, last loaded first.
  void Unload();

  const std::vector<std::unique_ptr<LogDriver>>& drivers() const { return drivers_; }

 private:
  std::vector<std::unique_ptr<LogDriver>> drivers_;  // in registry order
};

}  // namespace kelto::api
