/*
 * Packs a position key into a fixed 16-byte id and reads it back. Each component is stored plus
 * one in 7-bit groups, high group first, so a zero byte where a component would start ends the
 * key.
 */
#include "server/legacy/v3_record_id.h"

#include <cstring>

namespace kelto::legacy {

bool V3RecordId_Pack(const V3PositionKey& key, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (key.count == 0 || key.count > kV3KeyMaxComponents) return false;
  size_t n = 0;
  for (uint16_t i = 0; i < key.count; ++i) {
    uint64_t v = uint64_t{key.c[i]} + 1;
    // Written low group first, then reversed.
    uint8_t reversed[6];
    int r = 0;
    reversed[r++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    while (v > 0) {
      // Taking one off for each further group gives a value a single spelling: component 127
      // becomes 128 and is stored as 80 00 (hex), which Unpack reads as (0 + 1) * 128 + 0.
      v -= 1;
      reversed[r++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
      v >>= 7;
    }
    if (n + static_cast<size_t>(r) + 1 > 15) {
      std::memset(out, 0, 16);
      return false;
    }
    while (r > 0) out[n++] = reversed[--r];
  }
  out[n] = 0;
  return true;
}

bool V3RecordId_Unpack(const uint8_t in[16], V3PositionKey& key) {
  key = V3PositionKey();
  for (size_t i = 0; i < 16; ++i) {
    uint8_t b = in[i];
    uint64_t value = b & 0x7F;
    while ((b & 0x80) != 0) {
      if (++i >= 16) return false;
      b = in[i];
      value = ((value + 1) << 7) | (b & 0x7F);
      if (value > uint64_t{UINT32_MAX} + 1) return false;
    }
    if (value == 0) return key.count > 0;
    if (key.count >= kV3KeyMaxComponents) return false;
    key.c[key.count++] = static_cast<uint32_t>(value - 1);
  }
  return false;
}

}  // namespace kelto::legacy
