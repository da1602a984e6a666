// The locator in a ".nfl" link file over any bytes: whatever the text, the
// locator found is a piece of one line of it, without line ends, NULs or
// blanks at its ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "manager/locator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kelto::mgr::kLinkFileBytes)
    size = kelto::mgr::kLinkFileBytes;  // what is read of a file
  // A buffer of exactly the input's size, so that a read past it is seen.
  std::vector<char> bytes(data, data + size);
  std::string_view text(bytes.data(), bytes.size());
  std::string locator = kelto::mgr::Locator_FromLinkText(text);
  if (locator.empty()) return 0;
  if (locator.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
  const std::string_view blanks = " \t";
  if (blanks.find(locator.front()) != std::string_view::npos ||
      blanks.find(locator.back()) != std::string_view::npos)
    std::abort();
  size_t at = text.find(locator);
  if (at == std::string_view::npos) std::abort();
  return 0;
}
