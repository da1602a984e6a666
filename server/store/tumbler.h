// Tumblers: the position keys of records in document order. A tumbler is a
// short sequence of unsigned 32-bit components compared like the words of a
// dictionary (component by component; a prefix is smaller than the longer
// tumbler). New records get keys strictly between their neighbours', so a
// record can be inserted anywhere without renumbering the others.
//
// Every function that would make a tumbler of 64 or more components, or find
// no tumbler between two bounds, raises class 1 with message 4179.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto::store {

// Stored in item records and record-set streams: the layout and constants
// below cannot be changed without a compatibility break.
inline constexpr int32_t kTumblerMaxComponents = 63;
// The ceiling the key-making functions keep components at; halfway values
// are taken from it, and C - 64, C - 1 and C serve as high trailing
// components of a key just below another.
inline constexpr uint32_t kTumblerCeiling = 0xFFFFFFFAu;
// Largest packed tumbler: the count byte and 63 five-byte varints.
inline constexpr size_t kTumblerPackedMax = 1 + 5 * kTumblerMaxComponents;

struct Tumbler {
  int32_t count = 0;                            // meaningful components, 0 to 63
  uint32_t c[kTumblerMaxComponents] = {};       // c[0] .. c[count - 1]
};
static_assert(sizeof(Tumbler) == 256);

// ---- Order ----

// Negative, 0 or positive as a is below, equal to or above b.
int Tumbler_Compare(const Tumbler& a, const Tumbler& b);

// ---- Making keys ----
// `out` may be the same object as an argument.

// A tumbler strictly between low and high. An absent (null) or empty bound is
// no bound: neither gives {1}, only low gives Tumbler_Next(low), only high
// Tumbler_Prev(high). Raises 4179 when nothing fits (low not below high).
void Tumbler_Between(Tumbler* out, const Tumbler* low, const Tumbler* high);
// A tumbler above the non-empty tumbler t.
void Tumbler_Next(Tumbler* out, const Tumbler& t);
// A tumbler below the non-empty tumbler t.
void Tumbler_Prev(Tumbler* out, const Tumbler& t);
// A tumbler about 64 steps above the key and below the upper bound (an empty
// bound is no bound).
void Tumbler_StepUp(Tumbler* out, const Tumbler& key, const Tumbler& upper);
// A tumbler about 64 steps below the key and above the lower bound (an empty
// bound is no bound).
void Tumbler_StepDown(Tumbler* out, const Tumbler& key, const Tumbler& lower);

// ---- Packed form ----
// One count byte n, then n varints (server/store/varint.h); the empty tumbler
// is the single byte 0. Packed tumblers compare in the order of unpacked
// ones. The cursor functions read keys that are already in memory whole (a
// checked page or a key buffer); Tumbler_Unpack checks its bounds.

// Writes at most kTumblerPackedMax bytes; answers the bytes written.
size_t Tumbler_Pack(const Tumbler& t, uint8_t* buffer);
// Answers the bytes read. A count of 64 or more raises 4179 before any
// component is read; bytes that end inside the tumbler raise 1004.
size_t Tumbler_Unpack(Tumbler* out, std::span<const uint8_t> bytes);
// The comparison of t with the packed tumbler at *cursor (negative, 0,
// positive); the cursor moves past the packed tumbler.
int Tumbler_CompareWithPacked(const Tumbler& t, const uint8_t** cursor);
// -1, 0 or 1; both cursors move past their tumblers.
int Tumbler_ComparePacked(const uint8_t** a, const uint8_t** b);
// Copies the packed tumbler; answers the bytes copied.
size_t Tumbler_CopyPacked(uint8_t* destination, const uint8_t* source);
// The length in bytes of the packed tumbler.
size_t Tumbler_PackedLength(const uint8_t* packed);

}  // namespace kelto::store
