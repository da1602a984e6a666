// The heading text of any record text: whatever the bytes and the buffer's
// size, the heading is written inside the buffer (of exactly that size, so
// that ASan sees a write past it), ends in its zero at the length answered,
// holds nothing but text bytes and spaces, and a smaller buffer gives a
// prefix of what a larger one gives.
//
// Input: two bytes of buffer size (little-endian, 0 to 65535), then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "server/query/hit_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::query::RecordText_HeadingText;
  if (size < 2 || size > (1 << 16) + 2) return 0;
  const uint32_t buffer_size = uint32_t(data[0]) | uint32_t(data[1]) << 8;
  // The text in a buffer of its own exact size.
  const size_t n = size - 2;
  std::unique_ptr<uint8_t[]> text(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(text.get(), data + 2, n);
  const std::span<const uint8_t> bytes(text.get(), n);

  std::unique_ptr<char[]> small(new char[buffer_size ? buffer_size : 1]);
  const uint32_t length = RecordText_HeadingText(bytes, small.get(), buffer_size);
  if (buffer_size == 0) {
    if (length != 0) std::abort();
    return 0;
  }
  if (length == 0 || length > buffer_size || small[length - 1] != '\0') std::abort();
  for (uint32_t i = 0; i + 1 < length; ++i)
    if (static_cast<uint8_t>(small[i]) < 32) std::abort();

  // With room for every byte of the text the walk ends only on the codes.
  const uint32_t full_size = static_cast<uint32_t>(n) + 1;
  std::unique_ptr<char[]> full(new char[full_size]);
  const uint32_t full_length = RecordText_HeadingText(bytes, full.get(), full_size);
  if (full_length < length || full_length > full_size) std::abort();
  if (std::memcmp(small.get(), full.get(), length - 1) != 0) std::abort();
  return 0;
}
