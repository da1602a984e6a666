/*
 * Reads, writes and deletes named text values that may stand under the user's root or the
 * machine's. A read merges both roots into one list, the user's first, and a user's name hides the
 * same name of the machine. A write tries the roots the other way round and stops at the first
 * that takes it.
 */
#include "server/api/shell/registry_list.h"

#include <algorithm>

#include "platform/registry/registry.h"
#include "platform/sys/text1252.h"

namespace kelto::api {

namespace {

constexpr uint32_t kNameBytes = 256;
constexpr uint32_t kDataBytes = 1024;

// Compares without regard to case, byte by byte: "Audit" and "AUDIT" are one name.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::Upper1252(static_cast<uint8_t>(a[i])) != sys::Upper1252(static_cast<uint8_t>(b[i])))
      return false;
  return true;
}

// first_of_other is the number of entries that an earlier root put in out, and only those can hide
// a value. With 2 user entries, each machine value is compared with out[0] and out[1].
void ReadRoot(reg::HKEY root, const std::string& path, std::vector<RegistryEntry>& out,
              size_t first_of_other) {
  reg::Key key;
  if (reg::Key::Open(root, path.c_str(), &key) != 0) return;
  for (uint32_t index = 0;; ++index) {
    char name[kNameBytes];
    char data[kDataBytes];
    // One data byte is kept back for the null added below, because registry text need not be
    // stored with one.
    uint32_t name_size = sizeof name, data_size = sizeof data - 1, type = 0;
    uint32_t rc = reg::EnumValue(key.get(), index, name, &name_size, &type, data, &data_size);
    if (rc == sys::kErrorNoMoreItems) break;
    if (rc != 0 || (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) continue;
    data[std::min<uint32_t>(data_size, sizeof data - 1)] = '\0';
    bool seen = std::any_of(out.begin(), out.begin() + first_of_other,
                            [&](const RegistryEntry& e) { return SameName(e.name, name); });
    if (!seen) out.push_back({name, data});
  }
}

}  // namespace

std::vector<RegistryEntry> RegistryList_Read(std::string_view path) {
  std::vector<RegistryEntry> out;
  std::string p(path);
  ReadRoot(reg::HKEY_CURRENT_USER, p, out, 0);
  // The size is passed by value, so it stays at the user's count while the machine's entries are
  // appended.
  ReadRoot(reg::HKEY_LOCAL_MACHINE, p, out, out.size());
  return out;
}

bool RegistryList_Write(std::string_view path, std::string_view name, std::string_view data) {
  std::string p(path), n(name), d(data);
  for (reg::HKEY root : {reg::HKEY_LOCAL_MACHINE, reg::HKEY_CURRENT_USER}) {
    reg::Key key;
    // The size written includes the terminating null: "abc" goes in as 4 bytes.
    if (reg::Key::Create(root, p.c_str(), &key) == 0 &&
        reg::SetValueEx(key.get(), n.c_str(), reg::REG_SZ, d.c_str(),
                        static_cast<uint32_t>(d.size() + 1)) == 0)
      return true;
  }
  return false;
}

void RegistryList_Remove(std::string_view path, std::string_view name) {
  std::string p(path), n(name);
  for (reg::HKEY root : {reg::HKEY_LOCAL_MACHINE, reg::HKEY_CURRENT_USER}) {
    reg::Key key;
    if (reg::Key::Open(root, p.c_str(), &key) == 0) reg::DeleteValue(key.get(), n.c_str());
  }
}

}  // namespace kelto::api
