// Packed resource data over any bytes: decoded in pieces of the leading
// byte's size up to a bound (a run count may ask for billions of bytes), and
// the input packed and unpacked again, which must give it back.
//
// Input: one byte of piece size, then the packed bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/legacy/v3_text_stream.h"

using namespace kelto::legacy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const size_t piece = data[0] + 1u;
  const std::vector<uint8_t> input(data + 1, data + size);
  size_t at = 0;
  V3PackedDecoder decoder([&](uint8_t* buffer, size_t count) {
    count = std::min({count, piece, input.size() - at});
    std::copy_n(input.begin() + static_cast<long>(at), count, buffer);
    at += count;
    return count;
  });
  std::vector<uint8_t> out(4096);
  for (size_t total = 0; total < (1u << 20);) {
    const size_t n = decoder.Read(out.data(), out.size());
    if (n == 0) break;
    total += n;
  }
  std::vector<uint8_t> packed;
  V3PackedEncoder encoder(
      [&](const uint8_t* b, size_t n) { packed.insert(packed.end(), b, b + n); });
  for (size_t i = 0; i < input.size(); i += piece)
    encoder.Write(input.data() + i, std::min(piece, input.size() - i));
  encoder.Finish();
  at = 0;
  V3PackedDecoder again([&](uint8_t* buffer, size_t count) {
    count = std::min(count, packed.size() - at);
    std::copy_n(packed.begin() + static_cast<long>(at), count, buffer);
    at += count;
    return count;
  });
  std::vector<uint8_t> back(input.size() + 64);
  back.resize(again.Read(back.data(), back.size()));
  if (back != input) std::abort();
  return 0;
}
