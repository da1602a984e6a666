// Lists of modules kept as registry values: the log drivers of a server
// ("...\Server\LogDrivers"), the servers of the front ("...\Server\Servers")
// and the client plugs of the manager ("...\Server\ClientPlugs"). Each value
// names one module (its data, a text) under a name of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto::api {

inline constexpr char kServerKey[] = "SOFTWARE\\Kelto\\4\\Server";

struct RegistryEntry {
  std::string name;  // the value's name
  std::string data;  // its text
};

// The text values of `path`: the user's (HKEY_CURRENT_USER) in the order they
// were written, then the machine's whose names the user's lack. Values that
// are not text are passed over; a missing key gives none.
std::vector<RegistryEntry> RegistryList_Read(std::string_view path);

// Writes `data` as value `name` of `path` under HKEY_LOCAL_MACHINE, or under
// HKEY_CURRENT_USER when the machine's root refuses; true when written.
bool RegistryList_Write(std::string_view path, std::string_view name, std::string_view data);
// Deletes value `name` of `path` under both roots.
void RegistryList_Remove(std::string_view path, std::string_view name);

}  // namespace kelto::api
