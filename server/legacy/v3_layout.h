// Record layouts of the 3.x engine. Every persistent record (definitions,
// class items, index entries, users, record positions) is an in-memory
// record whose fields a layout descriptor names: a list of (type letter,
// offset) pairs. From the descriptor alone a record is cleared, measured,
// packed into the compact stored form that B-tree entries hold, unpacked,
// compared with a stored key, and two stored keys are compared; the shortest
// separator that B-tree nodes keep is built from two stored keys.
//
// The stored form is read from files that may be damaged: every decoder here
// is bounded by the bytes it is given and throws V3FormError when the bytes do
// not hold what the descriptor says (a number that runs off the end, a text
// without its zero, a count above 64 components, a length beyond the field's
// room). Callers that know the file and the page turn it into the corruption
// message.
//
// The stored form cannot be changed without a compatibility break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelto::legacy {

// ---- Variable numbers ----
// Big-endian bijective base-128: every byte but the last has bit 7 set;
// d = b & 0x7F, then d = (d + 1) * 128 + (b & 0x7F) for each continued byte.

inline constexpr size_t kV3VarMax = 5;

size_t V3Var_Put(uint32_t value, uint8_t* out);  // bytes written, 1 to 5
size_t V3Var_Size(uint32_t value);               // 1 up to 127, 2 up to 16511, ...
// Bytes read, or 0 when the number does not end inside `bytes` or does not fit
// 32 bits.
size_t V3Var_Get(uint32_t* value, std::span<const uint8_t> bytes);

// A stored form that does not match its descriptor.
struct V3FormError {};

// ---- Descriptors ----

// One pair of a descriptor. `room` is the number of memory bytes of a text
// (with its zero) or of the bytes of a 'b'/'f' field; it bounds what an
// unpacked stored form may put there. Other letters ignore it.
struct V3LayoutPair {
  uint32_t letter;  // type letter; 0 ends the descriptor
  uint32_t offset;  // from the start of the record part, 8 or more
  uint32_t room;    // texts and byte fields: their memory room
};

// Memory sizes of the fixed letters.
inline constexpr size_t kV3PositionMax = 64;      // components of a position (T, t)
inline constexpr size_t kV3PositionBytes = 260;   // u16 count, 2 spare, 64 u32 from offset 4
inline constexpr size_t kV3LocationBytes = 6;     // u32 page, u16 offset
inline constexpr size_t kV3DoubleLocation = 18;   // 'i': a location, 6 reserved, a location

// File roles of a record (the mode of its record part).
inline constexpr uint16_t kV3ModeFile = 0;     // the infobase file
inline constexpr uint16_t kV3ModeShadow = 1;   // its shadow file
inline constexpr uint16_t kV3ModePending = 2;  // the in-memory page file of pending changes

// ---- Format state ----
// The format code of the infobase being served (0x300 for minor version 10,
// 0x30A for 14, 0x30B for 15, 0x400 for 16) and the layout-set flags, chosen
// by the method dispatcher before each engine call. One value per thread:
// each thread's dispatch chooses the format it reads records in.
inline constexpr uint32_t kV3LayoutLater = 1;  // minor versions 14 to 16
inline constexpr uint32_t kV3LayoutAlt = 2;    // the data file's alternative-layout flag

uint16_t V3Format_Code();
uint32_t V3Format_LayoutFlags();
void V3Format_Set(uint16_t code, uint32_t layout_flags);

// ---- Locations and positions ----

struct V3Location {
  uint32_t page = 0;    // 0: no chain
  uint16_t offset = 0;  // of the first piece
  bool operator==(const V3Location&) const = default;
};

// Position order: components as unsigned 32-bit numbers up to the shorter
// count; a prefix sorts before its extensions.
int V3Position_Compare(std::span<const uint32_t> a, std::span<const uint32_t> b);

// ---- Records ----

// The record part of a persistent object: the descriptor, the file role
// (mode), the state and the field bytes at the offsets the descriptor names.
// Bytes 0 to 7 of `bytes` stand for the descriptor pointer, mode and state of
// the stored layout and are not used; fields start at offset 8.
class V3Record {
 public:
  // Init record: keeps the descriptor and clears mode, state and every field.
  explicit V3Record(const V3LayoutPair* layout);

  const V3LayoutPair* layout() const { return layout_; }
  uint16_t mode = kV3ModeFile;  // file role
  uint16_t state = 0;           // stored in modes 1 and 2 (bit 1 hides, bit 0 replaces)

  void Clear();

  // Field access by offset (the caller names fields of its own descriptor).
  uint32_t U32(uint32_t offset) const;
  void SetU32(uint32_t offset, uint32_t value);
  uint16_t U16(uint32_t offset) const;
  void SetU16(uint32_t offset, uint16_t value);
  double Double(uint32_t offset) const;
  void SetDouble(uint32_t offset, double value);
  std::string_view Text(uint32_t offset) const;
  void SetText(uint32_t offset, std::string_view text);  // cut to the field's room
  V3Location Location(uint32_t offset) const;
  void SetLocation(uint32_t offset, V3Location location);
  std::vector<uint32_t> Position(uint32_t offset) const;
  size_t PositionInto(uint32_t offset, uint32_t* out) const;  // room for 64; the count
  void SetPosition(uint32_t offset, std::span<const uint32_t> components);  // at most 64
  std::span<const uint8_t> Bytes(uint32_t offset) const;   // 'b' and 'f'
  void SetBytes(uint32_t offset, std::span<const uint8_t> data);  // cut to the room

  // Stored size, including the state byte of modes 1 and 2.
  size_t StoredSize() const;
  // Writes the stored form (StoredSize bytes) and answers its length.
  size_t Pack(uint8_t* out) const;
  // Reads a stored form; throws V3FormError when it does not fit the
  // descriptor or the bytes. Answers the bytes read.
  size_t Unpack(std::span<const uint8_t> stored);
  // The record's key fields against a stored key: negative, 0 or positive
  // (record lower, equal, higher). Stops at the first letter that is not a
  // key letter (D, L, N, P, S, T).
  int CompareWithKey(std::span<const uint8_t> stored_key) const;

 private:
  const V3LayoutPair* layout_;
  std::vector<uint8_t> bytes_;  // the record part; fields from offset 8
};

// Two stored keys compared on the descriptor's key letters; the sign of a - b.
int V3Layout_CompareKeys(const V3LayoutPair* layout, std::span<const uint8_t> a,
                         std::span<const uint8_t> b);
// The shortest key that sorts above `a` and not above `b`, written to `out`
// (room for b's length + 1 is enough); answers its length.
size_t V3Layout_Separator(const V3LayoutPair* layout, std::span<const uint8_t> a,
                          std::span<const uint8_t> b, uint8_t* out);
// The length of the stored key fields at the start of `stored` (what a node
// keeps of an entry).
size_t V3Layout_KeyLength(const V3LayoutPair* layout, std::span<const uint8_t> stored);
// The length of one whole stored record of the given mode at the start of
// `stored`; throws V3FormError when it does not parse.
size_t V3Layout_StoredLength(const V3LayoutPair* layout, uint16_t mode,
                             std::span<const uint8_t> stored);

}  // namespace kelto::legacy
