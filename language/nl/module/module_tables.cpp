// The module side of the language services: the tables and messages come
// from the resources compiled into this module (its tables as named raw
// data, its catalogue as a string table, which IbxEng4 does not have).
#include <string>
#include <vector>

#include "language/nl/src/language_tables.h"
#include "platform/resources/resources.h"
#include "platform/sys/format_message.h"
#include "platform/sys/module.h"

namespace kelto::nl {

TableFinder ModuleTableFinder() {
  return [](std::string_view name) -> std::optional<std::span<const uint8_t>> {
    res::HMODULE module = res::ThisModuleResources();
    std::string n(name);
    res::HRSRC found = res::FindResource(module, n.c_str(), res::RT_RCDATA);
    if (found == nullptr) return std::nullopt;
    const void* data = res::LockResource(res::LoadResource(module, found));
    if (data == nullptr) return std::nullopt;
    return std::span<const uint8_t>(static_cast<const uint8_t*>(data), res::SizeofResource(module, found));
  };
}

std::string ModuleMessage(uint32_t id, std::span<const int32_t> inserts) {
  char text[513];  // a message holds at most 512 characters
  int n = res::LoadString(res::ThisModuleResources(), id, text, sizeof text);
  if (n <= 0) return {};
  std::vector<sys::MessageArg> args(inserts.begin(), inserts.end());
  char formatted[513];
  size_t length = sys::FormatMessage(formatted, std::string_view(text, static_cast<size_t>(n)), args);
  return std::string(formatted, length);
}

std::string ModuleFile() { return sys::ModuleFileName(sys::ModuleOfAddress(sys::ThisModuleAddress())); }

}  // namespace kelto::nl
