// Little-endian words at byte offsets of a page or an entry, read and written
// byte for byte whatever the alignment. Internal to the store library and
// its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelto::store {

inline uint16_t PageBytes_Get16(const uint8_t* p, size_t at) {
  uint16_t v;
  std::memcpy(&v, p + at, 2);
  return v;
}
inline uint32_t PageBytes_Get32(const uint8_t* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
inline void PageBytes_Put16(uint8_t* p, size_t at, uint16_t v) { std::memcpy(p + at, &v, 2); }
inline void PageBytes_Put32(uint8_t* p, size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }

}  // namespace kelto::store
