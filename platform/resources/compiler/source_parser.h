// The resource compiler's reading of resource sources (syntax in
// platform/resources/resources.h) into compiled resources.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelto::rc {

// A resource as it goes into the table.
struct Compiled {
  uint32_t type_id = 0;        // or 0 with type_name
  std::string type_name;       // capitals
  uint32_t id = 0;             // or 0 with name
  std::string name;            // capitals
  uint16_t language = 0;
  std::string bytes;           // stored form
};

// A source error: "file:line: what".
struct SourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Output {
  std::vector<Compiled> resources;  // in source order
  std::string version;              // stored version data, empty without VERSION
  std::set<std::string> inputs;     // every file read (for the depfile)
  uint32_t next_icon_image = 1;     // the next RT_ICON number
};

// Reads one source file into out; throws SourceError.
void ParseSource(const std::string& path, Output* out);

}  // namespace kelto::rc
