// Infobase locators as the servers read them: "<", up to three fields
// separated by "/", ">", then the rest (the path). The first field names the
// server; "." is the local server ("<.//>C:\x.nfo").
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kelto::srv {

struct ServerNameParts {
  std::string_view field[3];  // the three fields; empty ones start at the text
  std::string_view rest;      // what follows the ">", or the whole text
};

// A text that does not begin with "<" or holds no ">" is a rest alone.
ServerNameParts ServerName_Parse(std::string_view text);

// Writes "<", field 1 (or "." when it is empty), "/", field 2, "/", field 3,
// ">", the rest and a NUL. Answers the bytes needed, NUL included; when the
// buffer is smaller it gets the empty text (when it has any room).
size_t ServerName_Build(std::string_view field1, std::string_view field2, std::string_view field3,
                        std::string_view rest, std::span<char> buffer);

}  // namespace kelto::srv
