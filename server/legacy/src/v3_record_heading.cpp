// The heading of a 3.x record read from its text.
#include "server/legacy/v3_record_heading.h"

namespace kelto::legacy {

// Collects the bytes between the first and second zero byte, up to 127 of them, leaving out popup
// text and whatever stands inside destination and bookmark marks. An item cut off by the end of
// the text ends the scan, and what was gathered so far is returned.
std::string V3Heading_Extract(std::span<const uint8_t> text, uint32_t destination_class, uint32_t bookmark_class) {
  std::string heading;
  int zeros = 0, nested = 0;
  bool suppressed = false;
  size_t i = 0;
  auto byte = [&](uint8_t& b) {
    if (i >= text.size()) return false;
    b = text[i++];
    return true;
  };
  uint8_t b = 0;
  while (heading.size() < 127 && byte(b)) {
    if (b == 0) {
      if (++zeros == 2) break;
      continue;
    }
    const bool taking = zeros == 1 && !suppressed && nested == 0;
    if (b >= 32) {
      if (taking) heading.push_back(static_cast<char>(b));
    } else if (b < 16) {
      if (b == 11 && nested > 0) {
        // The byte that closes a popup adds no space, unlike other control bytes within the
        // heading.
        --nested;
      } else if (taking && !heading.empty()) {
        heading.push_back(' ');
      }
    } else {
      uint8_t sub = 0, length = 0;
      if (!byte(sub) || !byte(length)) break;
      size_t n = length;
      if ((length & 0x80) != 0) {
        uint8_t low = 0;
        if (!byte(low)) break;
        // The length has 15 bits, high part first: 0x81 0x05 gives 261.
        n = (static_cast<size_t>(length & 0x7F) << 8) | low;
      }
      if (i + n > text.size()) break;
      const std::span<const uint8_t> data = text.subspan(i, n);
      i += n;
      if ((b == 21 && sub == 10) || (b == 22 && sub == 4)) {
        ++nested;
      } else if (b == 16 && data.size() >= 4) {
        const uint32_t id = static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
                            (static_cast<uint32_t>(data[3]) << 24);
        // The begin mark turns suppression on and the end mark lifts it; a class passed as 0
        // matches no mark.
        if (id != 0 && (id == destination_class || id == bookmark_class)) suppressed = sub == 0;
      } else if (b == 23 && sub == 0 && taking && !heading.empty()) {
        heading.push_back(' ');
      }
    }
  }
  if (heading.size() > 127) heading.resize(127);
  while (!heading.empty() && heading.back() == ' ') heading.pop_back();
  return heading;
}

}  // namespace kelto::legacy
