// Key and field encoding. Every persistent item lives in memory as an item
// record (a fixed layout of fields that opens with the u16 entry state) and is
// stored in B-trees as a packed entry: the state as a varint, then the packed
// fields that a row mask selects, in the order of the kind's field descriptor.
// Entries carry no length of their own; a page knows their extent.
//
// This layer packs, unpacks, copies and compares records and entries; the
// varints and packed record identifiers it uses are in varint.h.
//
// Every packed form here is stored: none of it can be changed without a
// compatibility break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "server/store/page_format.h"  // VrtlRef: stream references (types 16 to 27) as held in item records
#include "server/store/varint.h"

namespace kelto::store {

// ---- Field descriptors ----

// One row of a field descriptor: {type word, place of the field in the item
// record counted from the state word, size of the field in the record}. A
// descriptor is an array of rows ended by a row whose type word is 0; key rows
// come first, link rows next, data rows last.
struct FieldRow {
  uint16_t type;   // kFieldKey | kFieldLink | field type
  uint16_t place;  // byte offset of the field in the item record
  uint16_t size;   // bytes the field occupies in the item record
};
using FieldDescriptor = const FieldRow*;

inline constexpr uint16_t kFieldKey = 0x8000;       // the row belongs to the key
inline constexpr uint16_t kFieldLink = 0x4000;      // key of the kind's other index
inline constexpr uint16_t kFieldTypeMask = 0x0FFF;  // the field type

// Field types (stored).
inline constexpr uint16_t kFtNone = 1;        // nothing
inline constexpr uint16_t kFtByte = 2;        // one byte; keys order as signed bytes
inline constexpr uint16_t kFtU16 = 3;         // u16 as varint
inline constexpr uint16_t kFtU32 = 4;         // u32 as varint
inline constexpr uint16_t kFtI32 = 5;         // signed 32-bit as the varint of its pattern
inline constexpr uint16_t kFtU64 = 6;         // u64 (low word, high word) as 64-bit varint
inline constexpr uint16_t kFtDouble = 8;      // 8 bytes as held in memory
inline constexpr uint16_t kFtRecordId = 9;    // tagNFOID, packed short or long form
inline constexpr uint16_t kFtStreamRef = 16;  // 16..26: stream reference of type (t - 16)
inline constexpr uint16_t kFtStreamRefLast = 26;
inline constexpr uint16_t kFtStreamRefTyped = 27;  // stream type in the preceding row's field
inline constexpr uint16_t kFtText = 48;       // zero-terminated text, at most size - 1 chars
inline constexpr uint16_t kFtTumbler = 49;    // tumbler, packed key form
inline constexpr uint16_t kFtWordArray = 50;  // WordArrayField
inline constexpr uint16_t kFtBytesRef = 51;   // BytesRefField
inline constexpr uint16_t kFtBytes = 52;      // u16 length followed by the bytes
inline constexpr uint16_t kFtVariant = 53;    // u16 type tag, the value at +8
inline constexpr uint16_t kFtCaseBits = 54;   // bytes, all but the last with the top bit set

// Row masks of Key_Pack, Key_CopyFields.
inline constexpr uint16_t kMaskAll = 0;          // every row
inline constexpr uint16_t kMaskKey = 0x8000;     // key rows: a search key
inline constexpr uint16_t kMaskReduced = 0xC000; // key and link rows: a reduced entry

// Entry states, the low 3 bits of the leading varint (stored).
inline constexpr uint16_t kStatePresent = 0;  // present
inline constexpr uint16_t kStateSaved = 1;    // present, stored by the level that holds it
inline constexpr uint16_t kStateDeleted = 2;  // deleted: lookups stop here
inline constexpr uint16_t kStateHiding = 3;   // deleted, hiding the next enclosing level's entry
inline constexpr uint16_t kStateAbsent = 7;   // never stored ("not found")

// The largest packed entry (and search key) the engine handles.
inline constexpr size_t kMaxEntryBytes = 1024;

// In-memory forms of the fields that hold more than plain bytes.
struct WordArrayField {  // type 50; the array is owned by the record (std::malloc)
  uint32_t* words;       // the words, or null
  uint32_t count;        // number of words
};
struct BytesRefField {   // type 51; the buffer belongs to the caller
  uint16_t length;       // bytes held
  uint16_t capacity;     // bytes the buffer can take; unpacking refuses more
  uint8_t* bytes;        // the buffer
};
inline constexpr size_t kVariantValueOffset = 8;  // the value of a type 53 field


// ---- Entries ----

// The leading number of an entry and its state; 0 for an empty span.
uint32_t Key_EntryStateWord(std::span<const uint8_t> entry);
uint16_t Key_EntryState(std::span<const uint8_t> entry);
bool Key_IsVisible(std::span<const uint8_t> entry);

// The u16 entry state that opens every item record.
uint16_t Key_RecordState(const void* record);
void Key_SetRecordState(void* record, uint16_t state);

// Packs the rows of `mask` into `out`; returns the entry's length. A record
// in state 2 or 3 narrows the mask to its 0xC000 bits. Raises class 1
// (message 1004) when the entry does not fit `out`.
size_t Key_Pack(FieldDescriptor desc, const void* record, std::span<uint8_t> out, uint16_t mask);

// Reads an entry into a record: the state, then the rows (only key and link
// rows when the state is 2 or 3; other fields keep their values). Returns
// false when the entry is damaged (a field runs past its end or past its
// place in the record); the record is then partly filled.
bool Key_Unpack(void* record, FieldDescriptor desc, std::span<const uint8_t> entry);

// Order of two entries by their key rows (the states are skipped).
int Key_CompareEntries(FieldDescriptor desc, std::span<const uint8_t> a,
                       std::span<const uint8_t> b);
// Key_CompareEntries from key row `row` on, `a` and `b` starting at that
// row's packed field (the state and the rows before it already passed).
int Key_CompareEntriesFrom(const FieldRow* row, std::span<const uint8_t> a, std::span<const uint8_t> b);

// A search key made ready for the many comparisons of one B-tree search.
// Its first key field is measured once; an entry whose state and first
// field take the common short forms (a one-byte state, and counted bytes
// with a one-byte length, or a varint number) is compared with it in line,
// any other entry through Key_CompareEntries, so that the order is exactly
// Key_CompareEntries(desc, key, entry) (as its sign).
class KeySearch {
 public:
  KeySearch(FieldDescriptor desc, std::span<const uint8_t> key);
  int Compare(std::span<const uint8_t> entry) const {
    const uint8_t* e = entry.data();
    const size_t size = entry.size();
    if (kind_ == Kind::kBytes) {
      if (size >= 2 && e[0] < 0x80 && e[1] < 0x80 && size_t{e[1]} + 2 <= size) {
        const size_t len = e[1];
        const int c = CompareBytes(bytes_, e + 2, len < len_ ? len : len_);
        if (c != 0) return c;
        if (len != len_) return len_ < len ? -1 : 1;
        return rest_ ? Key_CompareEntriesFrom(rest_, rest_key_, entry.subspan(2 + len)) : 0;
      }
    } else if (kind_ == Kind::kVarint) {
      // A varint of one to eight bytes after the state: the longer is the
      // larger, then the bytes decide.
      if (size >= 2 && e[0] < 0x80) {
        const uint8_t* v = e + 1;
        const size_t room = size - 1;
        size_t len = 1;
        while (len < 8 && len < room && (v[len - 1] & 0x80)) ++len;
        if (!(v[len - 1] & 0x80)) {
          if (len != len_) return len_ < len ? -1 : 1;
          const int c = CompareBytes(bytes_, v, len);
          if (c != 0) return c;
          return rest_ ? Key_CompareEntriesFrom(rest_, rest_key_, entry.subspan(1 + len)) : 0;
        }
      }
    }
    return Key_CompareEntries(desc_, key_, entry);
  }

 private:
  enum class Kind : uint8_t { kGeneral, kBytes, kVarint };
  // memcmp's sign over n bytes, eight at a time as big-endian words.
  static int CompareBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; n > 0; ++a, ++b, --n)
      if (*a != *b) return *a < *b ? -1 : 1;
    return 0;
  }

  FieldDescriptor desc_;
  std::span<const uint8_t> key_;
  Kind kind_ = Kind::kGeneral;
  const uint8_t* bytes_ = nullptr;      // the first field's compared bytes in the key
  size_t len_ = 0;                      // how many
  const FieldRow* rest_ = nullptr;      // the next key row, null when the first is the last
  std::span<const uint8_t> rest_key_;   // the key's fields from that row on
};

// Order of a record's key fields against an entry (record minus entry).
int Key_CompareItem(const void* record, FieldDescriptor desc, std::span<const uint8_t> entry);

// The key a B-tree node stores above a split: state 2, then the right
// entry's key rows as packed. Returns its length.
size_t Key_MakeSeparator(FieldDescriptor desc, std::span<const uint8_t> left,
                         std::span<const uint8_t> right, std::span<uint8_t> out);

// Copies the state and the selected rows of `source` into `target` (see the
// implementation for the mask rules); rows not copied are zero-filled.
void Key_CopyFields(void* target, FieldDescriptor desc, const void* source, uint16_t mask);

// True when every key row of the two records is equal in memory.
bool Key_SameKey(const void* a, FieldDescriptor desc, const void* b);

// Frees what type 50 rows of a record own and clears them.
void Key_FreeFields(void* record, FieldDescriptor desc);

// ---- Forwarders used by items ----
inline size_t Key_PackAll(FieldDescriptor d, const void* r, std::span<uint8_t> out) {
  return Key_Pack(d, r, out, kMaskAll);
}
inline bool Key_UnpackAll(void* r, FieldDescriptor d, std::span<const uint8_t> e) {
  return Key_Unpack(r, d, e);
}
inline void Key_CopyKey(void* t, FieldDescriptor d, const void* s) {
  Key_CopyFields(t, d, s, kMaskKey);
}
inline void Key_CopyReduced(void* t, FieldDescriptor d, const void* s) {
  Key_CopyFields(t, d, s, kMaskReduced);
}

}  // namespace kelto::store
