// The server front's readers of outside text over any bytes: the first byte
// picks the reader (even: a ".nfl" link file, odd: a search-folder or name
// database file), the rest is the file's text. Whatever the text, a locator
// is one trimmed piece of one line, and every entry a trimmed name (and
// value) from one line, without line ends or NULs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/front/name_resolver.h"

namespace {

bool Clean(std::string_view s) {
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  const std::string_view blanks = " \t";
  return s.empty() || (blanks.find(s.front()) == std::string_view::npos &&
                       blanks.find(s.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool link = (data[0] & 1) == 0;
  size = std::min(size - 1, link ? kelto::front::kLinkFileBytes : kelto::front::kSupportFileBytes);
  // A buffer of exactly the text's size, so that a read past it is seen.
  std::vector<char> bytes(data + 1, data + 1 + size);
  const std::string_view text(bytes.data(), bytes.size());
  if (link) {
    const std::string locator = kelto::front::Names_LinkLocator(text);
    if (!Clean(locator) || (!locator.empty() && text.find(locator) == std::string_view::npos))
      std::abort();
    return 0;
  }
  for (const kelto::front::NameEntry& e : kelto::front::Names_ParseEntries(text)) {
    if (e.name.empty() || !Clean(e.name) || !Clean(e.value) || !Clean(e.section)) std::abort();
    if (text.find(e.name) == std::string_view::npos) std::abort();
  }
  return 0;
}
