/*
 * Splits names of the form "<a/b/c>rest" into views of the caller's text, which must outlive them,
 * and builds such names again.
 */
#include "lib/srvutil/server_name.h"

#include <cstring>

namespace kelto::srv {

ServerNameParts ServerName_Parse(std::string_view text) {
  ServerNameParts parts;
  for (std::string_view& f : parts.field) f = text.substr(0, 0);
  // Text without a complete "<...>" prefix comes back whole as the rest, with empty fields.
  parts.rest = text;
  if (text.empty() || text[0] != '<' || text.find('>') == std::string_view::npos) return parts;
  size_t pos = 1;
  for (std::string_view& f : parts.field) {
    // Finds a match each time, as the first ">" has not been passed yet.
    size_t end = text.find_first_of("/>", pos);
    f = text.substr(pos, end - pos);
    pos = end;
    if (text[end] == '>') break;
    ++pos;  // past the "/"
  }
  parts.rest = text.substr(text.find('>', pos) + 1);
  return parts;
}

size_t ServerName_Build(std::string_view field1, std::string_view field2, std::string_view field3,
                        std::string_view rest, std::span<char> buffer) {
  if (field1.empty()) field1 = ".";
  // The 5 are "<", two "/", ">" and the NUL. A result larger than the buffer means nothing was
  // built.
  size_t needed = field1.size() + field2.size() + field3.size() + rest.size() + 5;
  if (buffer.size() < needed) {
    if (!buffer.empty()) buffer[0] = '\0';
    return needed;
  }
  char* out = buffer.data();
  auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  put("<");
  put(field1);
  put("/");
  put(field2);
  put("/");
  put(field3);
  put(">");
  put(rest);
  *out = '\0';
  return needed;
}

}  // namespace kelto::srv
