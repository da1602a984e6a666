// The two small codecs that the whole storage engine shares: the big-endian
// bijective base-128 varint (in packed entries, tumblers and streams) and
// the packed record identifier. They depend on nothing else of the store;
// every other store header may include this one.
//
// Both packed forms are stored: neither can be changed without a
// compatibility break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto::store {

// ---- Varints ----
// Big-endian bijective base-128: all bytes but the last have the top bit
// set; v = first & 0x7F, then v = (v + 1) * 128 + (byte & 0x7F). A longer
// varint is always the larger number. 127 is one byte, 128 the two bytes
// 0x80 0x00, 16511 is 0xFF 0x7F.

inline constexpr size_t kVarint32Max = 5;   // bytes of the largest 32-bit varint
inline constexpr size_t kVarint64Max = 10;  // bytes of the largest 64-bit varint

size_t Varint_Put32(uint32_t value, uint8_t* out);
size_t Varint_Put64(uint64_t value, uint8_t* out);
// Unbounded forms, for bytes known to hold a whole varint (a checked page, a
// key buffer already measured).
size_t Varint_Get16(uint16_t* value, const uint8_t* bytes);
size_t Varint_Get32(uint32_t* value, const uint8_t* bytes);
size_t Varint_Get64(uint64_t* value, const uint8_t* bytes);
size_t Varint_Length(const uint8_t* bytes);
size_t Varint_Copy(uint8_t* out, const uint8_t* bytes);
// Bounded forms: 0 when the varint does not end inside `bytes`.
size_t Varint_Get64(uint64_t* value, std::span<const uint8_t> bytes);
size_t Varint_Length(std::span<const uint8_t> bytes);

// ---- Packed record identifiers ----
// A record identifier (tagNFOID) is four words compared w3, w2, then w1:w0.
// Short form when w3 is 0 and w2 <= 127: the byte w2, then the 64-bit varint
// of w1:w0. Long form: (w3 | 0x80000000) and w2 big-endian, then the varint.
// The first byte's top bit tells the forms apart.

struct RecordId {
  uint32_t w[4];
};
static_assert(sizeof(RecordId) == 16);

inline constexpr size_t kRecordIdMax = 8 + kVarint64Max;

size_t RecordId_Put(const RecordId& id, uint8_t* out);
// Unbounded forms, as for the varints.
size_t RecordId_Get(RecordId* id, const uint8_t* bytes);
size_t RecordId_Length(const uint8_t* bytes);
size_t RecordId_Copy(uint8_t* out, const uint8_t* bytes);
// Bounded form: 0 when the identifier does not end inside `bytes`.
size_t RecordId_Length(std::span<const uint8_t> bytes);

}  // namespace kelto::store
