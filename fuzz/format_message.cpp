// The message formatter over any format and inserts: the answer is the
// length of one C string that fits the buffer, whatever the format asks for.
//
// Input: a header, the inserts, then the format (the rest of the input).
//   byte 0    bits 0-2: the number of inserts (0-7); bits 3-5: the buffer
//             size: 0 1 2 16 80 512 4096 65536
//   byte 1    bit i set: insert i is a text, else a number
//   byte 2    bit i set: a number insert is signed; bit 7: numbers are 64-bit
//   then per insert: a number as 8 bytes little-endian, or a text as one
//   length byte and its bytes (cut at the input's end)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/sys/format_message.h"

namespace kelto {
namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::string_view Take(size_t n) {
    n = std::min(n, size - at);
    std::string_view s(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return s;
  }
};

}  // namespace
}  // namespace kelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  Reader in{data, size};
  const uint8_t shape = in.Byte();
  const uint8_t texts = in.Byte();
  const uint8_t kinds = in.Byte();
  static constexpr size_t kSizes[] = {0, 1, 2, 16, 80, 512, 4096, 65536};
  const size_t count = shape & 7;
  std::vector<sys::MessageArg> args;
  for (size_t i = 0; i < count; ++i) {
    if (texts & (1u << i)) {
      args.emplace_back(in.Take(in.Byte()));
      continue;
    }
    uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits |= uint64_t{in.Byte()} << (8 * b);
    const bool is_signed = kinds & (1u << i);
    if (kinds & 0x80) {
      if (is_signed) args.emplace_back(static_cast<int64_t>(bits));
      else args.emplace_back(bits);
    } else {
      if (is_signed) args.emplace_back(static_cast<int32_t>(bits));
      else args.emplace_back(static_cast<uint32_t>(bits));
    }
  }
  const std::string_view format = in.Take(size);
  // The buffer is exactly as large as asked, so that ASan sees a write past it.
  std::vector<char> out(kSizes[(shape >> 3) & 7]);
  const size_t n = sys::FormatMessage(out, format, args);
  if (out.empty()) {
    if (n != 0) std::abort();
  } else if (n >= out.size() || out[n] != '\0' || std::strlen(out.data()) != n) {
    std::abort();
  }
  return 0;
}
