// Varints and packed record identifiers.
#include "server/store/varint.h"

#include <cstring>

namespace kelto::store {

// ---- Varints ----

size_t Varint_Put32(uint32_t value, uint8_t* out) { return Varint_Put64(value, out); }

// Groups of seven bits are stored high group first, with 0x80 set on every byte but the last. The
// caller provides room for up to kVarint64Max bytes.
size_t Varint_Put64(uint64_t value, uint8_t* out) {
  uint8_t tmp[kVarint64Max];
  // The low group comes out first, so the buffer is filled from its end backwards.
  size_t i = kVarint64Max;
  tmp[--i] = static_cast<uint8_t>(value & 0x7F);
  uint64_t q = value >> 7;
  while (q != 0) {
    // Taking one off at each continuation makes longer forms start where shorter ones stop, so a
    // value has one encoding: 127 is 7F, 128 is 80 00, 16511 is FF 7F and 16512 is 80 80 00.
    --q;
    tmp[--i] = static_cast<uint8_t>((q & 0x7F) | 0x80);
    q >>= 7;
  }
  size_t n = kVarint64Max - i;
  std::memcpy(out, tmp + i, n);
  return n;
}

// No bound is checked here: the caller must know that a byte with a clear top bit ends the varint.
size_t Varint_Get64(uint64_t* value, const uint8_t* bytes) {
  uint64_t v = bytes[0] & 0x7F;
  size_t n = 1;
  while (bytes[n - 1] & 0x80) {
    // The +1 undoes the encoder's decrement: 80 00 gives (0 + 1) * 128 + 0 = 128.
    v = (v + 1) * 128 + (bytes[n] & 0x7F);
    ++n;
  }
  *value = v;
  return n;
}

size_t Varint_Get64(uint64_t* value, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  uint64_t v = bytes[0] & 0x7F;
  size_t n = 1;
  while (bytes[n - 1] & 0x80) {
    // Cut off in mid-varint: returns 0 and leaves *value unwritten.
    if (n >= bytes.size()) return 0;
    v = (v + 1) * 128 + (bytes[n] & 0x7F);
    ++n;
  }
  *value = v;
  return n;
}

size_t Varint_Get32(uint32_t* value, const uint8_t* bytes) {
  uint64_t v;
  // A larger value loses its high bits, yet n still counts every byte read.
  size_t n = Varint_Get64(&v, bytes);
  *value = static_cast<uint32_t>(v);
  return n;
}

size_t Varint_Get16(uint16_t* value, const uint8_t* bytes) {
  uint64_t v;
  size_t n = Varint_Get64(&v, bytes);
  *value = static_cast<uint16_t>(v);
  return n;
}

size_t Varint_Length(const uint8_t* bytes) {
  size_t n = 1;
  while (bytes[n - 1] & 0x80) ++n;
  return n;
}

size_t Varint_Length(std::span<const uint8_t> bytes) {
  for (size_t n = 0; n < bytes.size(); ++n)
    if (!(bytes[n] & 0x80)) return n + 1;
  return 0;
}

size_t Varint_Copy(uint8_t* out, const uint8_t* bytes) {
  size_t n = Varint_Length(bytes);
  std::memcpy(out, bytes, n);
  return n;
}

// ---- Record identifiers ----

size_t RecordId_Put(const RecordId& id, uint8_t* out) {
  size_t n;
  // The short head needs w[2] below 128, because a set top bit marks the eight-byte head.
  if (id.w[3] == 0 && id.w[2] <= 127) {
    out[0] = static_cast<uint8_t>(id.w[2]);
    n = 1;
  } else {
    // The marker takes the top bit of w[3], so only its low 31 bits survive a round trip.
    uint32_t w3 = id.w[3] | 0x80000000u;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(w3 >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(id.w[2] >> (24 - 8 * i));
    n = 8;
  }
  return n + Varint_Put64((static_cast<uint64_t>(id.w[1]) << 32) | id.w[0], out + n);
}

size_t RecordId_Get(RecordId* id, const uint8_t* bytes) {
  size_t n;
  if (bytes[0] & 0x80) {
    uint32_t w3 = 0, w2 = 0;
    for (int i = 0; i < 4; ++i) w3 = (w3 << 8) | bytes[i];
    for (int i = 0; i < 4; ++i) w2 = (w2 << 8) | bytes[4 + i];
    id->w[3] = w3 & 0x7FFFFFFFu;
    id->w[2] = w2;
    n = 8;
  } else {
    id->w[3] = 0;
    id->w[2] = bytes[0];
    n = 1;
  }
  uint64_t v;
  n += Varint_Get64(&v, bytes + n);
  id->w[0] = static_cast<uint32_t>(v);
  id->w[1] = static_cast<uint32_t>(v >> 32);
  return n;
}

size_t RecordId_Length(const uint8_t* bytes) {
  size_t head = (bytes[0] & 0x80) ? 8 : 1;
  return head + Varint_Length(bytes + head);
}

size_t RecordId_Copy(uint8_t* out, const uint8_t* bytes) {
  size_t n = RecordId_Length(bytes);
  std::memcpy(out, bytes, n);
  return n;
}

size_t RecordId_Length(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const size_t head = (bytes[0] & 0x80) ? 8 : 1;
  // subspan requires head to lie within the span.
  if (bytes.size() < head) return 0;
  const size_t v = Varint_Length(bytes.subspan(head));
  return v == 0 ? 0 : head + v;
}

}  // namespace kelto::store
