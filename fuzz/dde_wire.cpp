// The DDE wire decoder over any bytes, as a connection's reader meets them:
// in pieces, each frame decoded from what has arrived so far. Whatever the
// bytes, every frame found lies inside them and encodes back to the very
// bytes it came from, and a stream is either frames, a frame's start, or
// refused.
//
// Input: byte 0 is the piece size (1 to 256; 0 means the whole input at
// once), the rest the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/sys/dde_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::sys;
  if (size < 1 || size > (1 << 16)) return 0;
  const size_t piece = data[0] == 0 ? size - 1 : data[0];
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;
  std::vector<uint8_t> buffer;
  size_t fed = 0;
  while (fed < length || !buffer.empty()) {
    const size_t n = std::min(piece == 0 ? length : piece, length - fed);
    buffer.insert(buffer.end(), stream + fed, stream + fed + n);
    fed += n;
    // An exact copy, so that a read past what has arrived is seen.
    std::vector<uint8_t> arrived(buffer);
    DdeFrame frame;
    size_t used = 0;
    const DdeDecode r = DecodeDdeFrame(arrived, &frame, &used);
    if (r == DdeDecode::kBad) return 0;
    if (r == DdeDecode::kNeedMore) {
      if (fed >= length) return 0;
      continue;
    }
    if (used == 0 || used > arrived.size()) std::abort();
    const std::vector<uint8_t> again = EncodeDdeFrame(frame);
    if (again.size() != used || std::memcmp(again.data(), arrived.data(), used) != 0) std::abort();
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    if (n == 0 && buffer.empty()) break;
  }
  return 0;
}
