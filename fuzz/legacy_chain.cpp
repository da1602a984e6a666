// 3.x chain pages over any bytes: a chain read as a stream from a location
// of the input, its bytes read again as numbers, then freed. Damage must
// give the corruption message, never an access outside a page, a chain that
// goes round, or a page left held.
//
// Input: the page of the first piece less 3, its offset (u16, little-endian),
// then up to 16 pages of 4096 bytes (the last may be short).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/legacy_pages.h"
#include "server/legacy/v3_chain.h"

using namespace kelto::legacy;
using kelto::legacy::fuzzing::InputPages;
using kelto::legacy::fuzzing::Survive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const V3Location at{3u + data[0], static_cast<uint16_t>(data[1] | (data[2] << 8))};
  InputPages pages(data + 3, size - 3);
  // Every piece holds at most a page, and no piece is read twice.
  const size_t bound = pages.input_pages() * 4096;
  Survive([&] {
    V3Stream s;
    s.OpenRead(pages, at, 1);
    std::vector<uint8_t> buffer(1500);
    size_t total = 0;
    for (size_t n; (n = s.Read(buffer)) != 0;) {
      total += n;
      if (total > bound) std::abort();
    }
    s.Rewind(false);
    V3NumberCursor numbers(s);
    // Each nibble of the stream gives at most one value, or with a repeat
    // escape at most 65537 of them (the longest run a count can ask for).
    const size_t values = (2 * total + 1) * 65538;
    for (size_t i = 0; numbers.NextValue() != kV3NoValue; ++i) {
      if (i > values) std::abort();
    }
  });
  Survive([&] {
    V3ChainAccess access(pages);
    V3Chain_Free(access, 1, at);
  });
  return 0;
}
