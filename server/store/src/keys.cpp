// Key and field encoding. Locations 2700-2719.
#include "server/store/keys.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/srvutil/server_error.h"
#include "server/store/tumbler.h"

namespace kelto::store {

namespace {

// Item records are in memory, in the machine's order; only their packed
// forms are stored. Fields are read and written through memcpy, whatever
// their alignment in the record.
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Bounded varint reads with the one-byte case inline: nearly every state,
// length and small number in an entry is one byte, and these run for every
// field of every comparison of a search.
inline size_t VarintLength(std::span<const uint8_t> in) {
  if (!in.empty() && in[0] < 0x80) return 1;
  return Varint_Length(in);
}
inline size_t VarintGet(uint64_t* value, std::span<const uint8_t> in) {
  if (!in.empty() && in[0] < 0x80) {
    *value = in[0];
    return 1;
  }
  return Varint_Get64(value, in);
}

// Output with a bound: every put checks the room left.
struct Out {
  uint8_t* p;
  uint8_t* end;
  void Need(size_t n) const {
    if (static_cast<size_t>(end - p) < n) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2700, kMsgInvalidData);
  }
  void Byte(uint8_t b) {
    Need(1);
    *p++ = b;
  }
  void Bytes(const uint8_t* src, size_t n) {
    Need(n);
    if (n) std::memcpy(p, src, n);
    p += n;
  }
  void V32(uint32_t v) {
    uint8_t tmp[kVarint32Max];
    Bytes(tmp, Varint_Put32(v, tmp));
  }
  void V64(uint64_t v) {
    uint8_t tmp[kVarint64Max];
    Bytes(tmp, Varint_Put64(v, tmp));
  }
};

// ---- The tumbler field (type 49) ----
// Packed tumblers in entries are measured with bounded reads first, so that
// the tumbler functions only ever see keys that end inside their entry.

Tumbler Load(const uint8_t* field) {
  Tumbler t;
  std::memcpy(&t, field, sizeof t);
  return t;
}


bool TumblerField_Valid(const uint8_t* field) {
  int32_t n;
  std::memcpy(&n, field, 4);
  return n >= 0 && n <= kTumblerMaxComponents;
}

size_t TumblerField_Pack(const uint8_t* field, uint8_t* out) { return Tumbler_Pack(Load(field), out); }

size_t TumblerField_PackedLength(std::span<const uint8_t> in) {
  if (in.empty() || in[0] > kTumblerMaxComponents) return 0;
  size_t len = 1;
  for (int i = 0; i < in[0]; ++i) {
    size_t k = VarintLength(in.subspan(len));
    if (k == 0 || k > kVarint32Max) return 0;
    len += k;
  }
  return len;
}

size_t TumblerField_Unpack(uint8_t* field, std::span<const uint8_t> in) {
  size_t n = TumblerField_PackedLength(in);
  if (n == 0) return 0;
  Tumbler t;
  Tumbler_Unpack(&t, in.first(n));
  // A component beyond 32 bits would be cut: the field must pack back to
  // the bytes it came from.
  uint8_t again[kTumblerPackedMax];
  if (Tumbler_Pack(t, again) != n || std::memcmp(again, in.data(), n) != 0) return 0;
  std::memcpy(field, &t, sizeof t);
  return n;
}

bool TumblerField_Same(const uint8_t* a, const uint8_t* b) { return Tumbler_Compare(Load(a), Load(b)) == 0; }

// The value type a variant field (type 53) may hold under its stored tag,
// given the bytes the record has for the value (`room`; unbounded when only
// the packed form is measured). The tag comes from the file, so a variant
// holds only plain values whose in-memory form fits the room: never a type
// whose in-memory form is a pointer (50, 51: the record's earlier contents
// would be written through or freed, and an array held there is never
// freed), another variant, a stream reference typed by a preceding row
// (27), or a code without a meaning. Texts, counted bytes and case bits
// check their lengths against the room themselves. Packing, measuring and
// unpacking all ask here, so that what a variant may hold is decided in one
// place.
constexpr size_t kAnyRoom = SIZE_MAX;
std::optional<uint16_t> VariantValueType(uint16_t tag, size_t room) {
  const uint16_t vt = tag & kFieldTypeMask;
  size_t need = 0;  // bytes of the value's in-memory form
  switch (vt) {
    case kFtNone: need = 0; break;
    case kFtByte: need = 1; break;
    case kFtU16: need = 2; break;
    case kFtU32:
    case kFtI32: need = 4; break;
    case kFtU64:
    case kFtDouble: need = 8; break;
    case kFtRecordId: need = sizeof(RecordId); break;
    case kFtTumbler: need = sizeof(Tumbler); break;
    case kFtText:
    case kFtCaseBits: need = 1; break;
    case kFtBytes: need = 2; break;
    default:
      if (vt < kFtStreamRef || vt > kFtStreamRefLast) return std::nullopt;
      need = sizeof(VrtlRef);
  }
  if (need > room) return std::nullopt;
  return vt;
}

bool Selected(uint16_t type_word, uint16_t mask) { return mask == 0 || (type_word & mask) != 0; }

// ---- Packing one field ----

void PackField(uint16_t t, const uint8_t* f, uint16_t size, Out& out) {
  switch (t) {
    case kFtNone:
      return;
    case kFtByte:
      out.Byte(f[0]);
      return;
    case kFtU16:
      out.V32(Load16(f));
      return;
    case kFtU32:
    case kFtI32:
      out.V32(Load32(f));
      return;
    case kFtU64: {
      uint64_t v;
      std::memcpy(&v, f, 8);
      out.V64(v);
      return;
    }
    case kFtDouble:
      out.Bytes(f, 8);
      return;
    case kFtRecordId: {
      RecordId id;
      std::memcpy(&id, f, sizeof id);
      uint8_t tmp[kRecordIdMax];
      out.Bytes(tmp, RecordId_Put(id, tmp));
      return;
    }
    case kFtText: {
      size_t n = size ? strnlen(reinterpret_cast<const char*>(f), size - 1u) : 0;
      out.Bytes(f, n);
      out.Byte(0);
      return;
    }
    case kFtTumbler:
      if (!TumblerField_Valid(f)) out.Need(SIZE_MAX);  // a count outside 0 to 63
      out.Need(kTumblerPackedMax);
      out.p += TumblerField_Pack(f, out.p);
      return;
    case kFtWordArray: {
      WordArrayField a;
      std::memcpy(&a, f, sizeof a);
      out.V32(a.count * 4u);
      out.Bytes(reinterpret_cast<const uint8_t*>(a.words), a.words ? a.count * 4u : 0);
      if (!a.words && a.count) out.Need(SIZE_MAX);  // a count without words: refuse
      return;
    }
    case kFtBytesRef: {
      BytesRefField b;
      std::memcpy(&b, f, sizeof b);
      if (!b.bytes && b.length) out.Need(SIZE_MAX);
      out.V32(b.length);
      out.Bytes(b.bytes, b.length);
      return;
    }
    case kFtBytes: {
      uint16_t n = Load16(f);
      if (size < 2 || n > size - 2u) out.Need(SIZE_MAX);  // length beyond the field
      out.V32(n);
      out.Bytes(f + 2, n);
      return;
    }
    case kFtVariant: {
      const uint16_t tag = Load16(f);
      const std::optional<uint16_t> vt =
          size < kVariantValueOffset ? std::nullopt : VariantValueType(tag, size - kVariantValueOffset);
      if (!vt) out.Need(SIZE_MAX);
      out.V32(tag);
      PackField(*vt, f + kVariantValueOffset, static_cast<uint16_t>(size - kVariantValueOffset), out);
      return;
    }
    case kFtCaseBits: {
      size_t n = 0;
      while (n < size && (f[n] & 0x80)) ++n;
      if (n == size) out.Need(SIZE_MAX);  // no closing byte inside the field
      out.Bytes(f, n + 1);
      return;
    }
    default: {  // stream references, and any other code, pack the same way
      uint32_t page = Load32(f);
      out.V32(page);
      if (page != 0) out.V32(Load32(f + 4));
      return;
    }
  }
}

// ---- Measuring one packed field ----

using Bytes = std::span<const uint8_t>;

// The bytes the packed field of type t at the start of `in` take, or
// kNoExtent when it does not end inside `in`. Every reader of packed fields
// measures a field first and then reads a span known to hold the whole
// field: the bounds of the stored form are checked here and nowhere else.
// It is measured on every key comparison of a B-tree descent, so the answer
// is a plain word (a returned optional went through memory and stalled the
// comparison that read it back).
constexpr size_t kNoExtent = SIZE_MAX;

size_t VariantExtent(Bytes in);

inline size_t FieldExtent(uint16_t t, Bytes in) {
  auto some = [](size_t n) { return n ? n : kNoExtent; };
  switch (t) {
    case kFtNone:
      return 0;
    case kFtByte:
      return some(in.empty() ? 0 : 1);
    case kFtU16:
    case kFtU32:
    case kFtI32:
    case kFtU64:
      return some(VarintLength(in));
    case kFtDouble:
      return some(in.size() < 8 ? 0 : 8);
    case kFtRecordId:
      return some(RecordId_Length(in));
    case kFtText: {
      if (in.empty()) return kNoExtent;  // its span may have no address at all
      const void* z = std::memchr(in.data(), 0, in.size());
      return some(z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - in.data()) + 1 : 0);
    }
    case kFtTumbler:
      return some(TumblerField_PackedLength(in));
    case kFtWordArray:
    case kFtBytesRef:
    case kFtBytes: {  // a length, then the bytes
      uint64_t len = 0;
      const size_t n = VarintGet(&len, in);
      if (n == 0 || len > in.size() - n) return kNoExtent;
      return n + static_cast<size_t>(len);
    }
    case kFtVariant:  // the tag, then the value as its type packs it
      return VariantExtent(in);
    case kFtCaseBits: {  // bytes with the top bit set, then one without
      size_t n = 0;
      while (n < in.size() && (in[n] & 0x80)) ++n;
      return some(n < in.size() ? n + 1 : 0);
    }
    default: {  // stream references, and any other code: the page, then the slot unless the page is 0
      uint64_t page = 0;
      const size_t n = VarintGet(&page, in);
      if (n == 0) return kNoExtent;
      if (static_cast<uint32_t>(page) == 0) return n;
      const size_t s = VarintLength(in.subspan(n));
      if (s == 0) return kNoExtent;
      return n + s;
    }
  }
}

size_t VariantExtent(Bytes in) {
  uint64_t tag = 0;
  const size_t n = VarintGet(&tag, in);
  if (n == 0) return kNoExtent;
  const std::optional<uint16_t> vt = VariantValueType(static_cast<uint16_t>(tag), kAnyRoom);
  if (!vt) return kNoExtent;
  const size_t value = FieldExtent(*vt, in.subspan(n));
  if (value == kNoExtent) return kNoExtent;
  return n + value;
}


// The entry's fields after its state varint (empty when the state does not
// end inside the entry).
Bytes AfterState(Bytes entry) {
  const size_t n = VarintLength(entry);
  return n ? entry.subspan(n) : Bytes();
}

// A measured varint (bytes known to hold it whole).
uint64_t MeasuredVarint(Bytes in) {
  uint64_t v = 0;
  Varint_Get64(&v, in.data());
  return v;
}

// ---- Unpacking one field ----

// A measured varint whose value the field can hold: a varint runs while its
// top bit is set, so it can name more than 64 bits (the value wraps) or
// more than the field's width (it would be cut). Such a field is damage:
// the record would hold another key than the entry.
std::optional<uint64_t> VarintWithin(Bytes in, uint64_t max) {
  const uint64_t v = MeasuredVarint(in);
  uint8_t again[kVarint64Max];
  const size_t n = Varint_Put64(v, again);
  if (n != in.size() || std::memcmp(again, in.data(), n) != 0 || v > max) return std::nullopt;
  return v;
}

// Reads the measured field `in` (exactly the field's bytes) into the record's
// field f of `size` bytes; false when the value does not fit the field.
bool UnpackField(uint16_t t, uint8_t* f, uint16_t size, Bytes in) {
  switch (t) {
    case kFtNone:
      return true;
    case kFtByte:
      f[0] = in[0];
      return true;
    case kFtU16: {
      const std::optional<uint64_t> v = VarintWithin(in, UINT16_MAX);
      if (v) Store16(f, static_cast<uint16_t>(*v));
      return v.has_value();
    }
    case kFtU32:
    case kFtI32: {
      const std::optional<uint64_t> v = VarintWithin(in, UINT32_MAX);
      if (v) Store32(f, static_cast<uint32_t>(*v));
      return v.has_value();
    }
    case kFtU64: {
      const std::optional<uint64_t> v = VarintWithin(in, UINT64_MAX);
      if (v) std::memcpy(f, &*v, 8);
      return v.has_value();
    }
    case kFtDouble:
      std::memcpy(f, in.data(), 8);
      return true;
    case kFtRecordId: {
      // As for the numbers: a varint beyond 64 bits, or a long form where the
      // short one belongs, would leave the record another key than the entry.
      RecordId id;
      RecordId_Get(&id, in.data());
      uint8_t again[kRecordIdMax];
      const size_t n = RecordId_Put(id, again);
      if (n != in.size() || std::memcmp(again, in.data(), n) != 0) return false;
      std::memcpy(f, &id, sizeof id);
      return true;
    }
    case kFtText:  // the text and its NUL must fit the field
      if (in.size() > size) return false;
      std::memcpy(f, in.data(), in.size());
      return true;
    case kFtTumbler:
      return TumblerField_Unpack(f, in) != 0;
    case kFtWordArray: {
      const size_t n = VarintLength(in);
      const Bytes bytes = in.subspan(n);
      WordArrayField a;
      std::memcpy(&a, f, sizeof a);
      std::free(a.words);
      a.count = static_cast<uint32_t>((bytes.size() + 3) / 4);
      a.words = a.count ? static_cast<uint32_t*>(std::calloc(a.count, 4)) : nullptr;
      if (a.count && !a.words) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2701, kMsgNoMemory);
      if (!bytes.empty()) std::memcpy(a.words, bytes.data(), bytes.size());
      std::memcpy(f, &a, sizeof a);
      return true;
    }
    case kFtBytesRef: {
      const Bytes bytes = in.subspan(VarintLength(in));
      BytesRefField b;
      std::memcpy(&b, f, sizeof b);
      if (bytes.size() > b.capacity || (!bytes.empty() && !b.bytes)) return false;  // never past the caller's buffer
      if (!bytes.empty()) std::memcpy(b.bytes, bytes.data(), bytes.size());
      b.length = static_cast<uint16_t>(bytes.size());
      std::memcpy(f, &b, sizeof b);
      return true;
    }
    case kFtBytes: {
      const Bytes bytes = in.subspan(VarintLength(in));
      if (size < 2 || bytes.size() > size - 2u) return false;
      Store16(f, static_cast<uint16_t>(bytes.size()));
      if (!bytes.empty()) std::memcpy(f + 2, bytes.data(), bytes.size());
      return true;
    }
    case kFtVariant: {
      const size_t n = VarintLength(in);
      const uint16_t tag = static_cast<uint16_t>(MeasuredVarint(in));
      const std::optional<uint16_t> vt =
          size < kVariantValueOffset ? std::nullopt : VariantValueType(tag, size - kVariantValueOffset);
      if (!vt) return false;
      Store16(f, tag);
      return UnpackField(*vt, f + kVariantValueOffset, static_cast<uint16_t>(size - kVariantValueOffset),
                         in.subspan(n));
    }
    case kFtCaseBits:
      if (in.size() > size) return false;
      std::memcpy(f, in.data(), in.size());
      return true;
    default: {
      const size_t n = VarintLength(in);
      const uint32_t page = static_cast<uint32_t>(MeasuredVarint(in));
      const uint32_t slot = page ? static_cast<uint32_t>(MeasuredVarint(in.subspan(n))) : 0;
      Store32(f, page);
      Store32(f + 4, slot);
      return true;
    }
  }
}

// ---- Comparing packed key fields ----

int Sign(int64_t v) { return (v > 0) - (v < 0); }

// Packed varints: the shorter is smaller; of equal length the bytes decide.
int CompareVarints(Bytes a, Bytes b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(std::memcmp(a.data(), b.data(), a.size()));
}

// The order of two measured fields of type t (a minus b); 0 for the types
// that have no order of their own.
int CompareField(uint16_t t, Bytes a, Bytes b) {
  switch (t) {
    case kFtByte:
      return Sign(static_cast<int8_t>(a[0]) - static_cast<int8_t>(b[0]));
    case kFtU16:
    case kFtU32:
    case kFtU64:
      return CompareVarints(a, b);
    case kFtI32: {
      const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(MeasuredVarint(a)));
      const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(MeasuredVarint(b)));
      return (x > y) - (x < y);
    }
    case kFtDouble: {
      double x, y;
      std::memcpy(&x, a.data(), 8);
      std::memcpy(&y, b.data(), 8);
      return (x > y) - (x < y);
    }
    case kFtRecordId: {
      const bool la = a[0] & 0x80, lb = b[0] & 0x80;
      if (la != lb) return la ? 1 : -1;  // a long form is the larger
      const size_t head = la ? 8 : 1;
      const int c = Sign(std::memcmp(a.data(), b.data(), head));  // big-endian words compare as bytes
      return c ? c : CompareVarints(a.subspan(head), b.subspan(head));
    }
    case kFtText:
      return Sign(std::strcmp(reinterpret_cast<const char*>(a.data()), reinterpret_cast<const char*>(b.data())));
    case kFtTumbler: {
      const uint8_t* pa = a.data();
      const uint8_t* pb = b.data();
      return Tumbler_ComparePacked(&pa, &pb);
    }
    case kFtBytes: {
      const Bytes xa = a.subspan(VarintLength(a)), xb = b.subspan(VarintLength(b));
      const size_t n = std::min(xa.size(), xb.size());
      const int c = n ? std::memcmp(xa.data(), xb.data(), n) : 0;
      if (c) return Sign(c);
      return (xa.size() > xb.size()) - (xa.size() < xb.size());
    }
    default:  // not a key type: no order of its own
      return 0;
  }
}

// The counted bytes of a type 50-52 field at the front of `in`: the bytes
// after the length (false when they do not end inside `in`).
inline bool CountedBytes(Bytes in, size_t* extent, Bytes* bytes) {
  uint64_t len = 0;
  const size_t n = VarintGet(&len, in);
  if (n == 0 || len > in.size() - n) return false;
  *extent = n + static_cast<size_t>(len);
  *bytes = in.subspan(n, static_cast<size_t>(len));
  return true;
}

// Measures the key field of type t that opens each of `a` and `b`, puts the
// order of the two in *c and steps both past the field; false when either
// does not end inside its entry. The same order as FieldExtent and
// CompareField give, with the types of most keys measured and compared in
// one pass.
bool CompareKeyField(uint16_t t, Bytes& a, Bytes& b, int* c) {
  switch (t) {
    case kFtBytes: {
      size_t na, nb;
      Bytes xa, xb;
      if (!CountedBytes(a, &na, &xa) || !CountedBytes(b, &nb, &xb)) return false;
      const size_t n = std::min(xa.size(), xb.size());
      const int m = n ? std::memcmp(xa.data(), xb.data(), n) : 0;
      *c = m ? Sign(m) : (xa.size() > xb.size()) - (xa.size() < xb.size());
      a = a.subspan(na);
      b = b.subspan(nb);
      return true;
    }
    case kFtU16:
    case kFtU32:
    case kFtU64: {
      const size_t na = VarintLength(a), nb = VarintLength(b);
      if (!na || !nb) return false;
      *c = CompareVarints(a.first(na), b.first(nb));
      a = a.subspan(na);
      b = b.subspan(nb);
      return true;
    }
    default: {
      const size_t na = FieldExtent(t, a), nb = FieldExtent(t, b);
      if (na == kNoExtent || nb == kNoExtent) return false;
      *c = CompareField(t, a.first(na), b.first(nb));
      a = a.subspan(na);
      b = b.subspan(nb);
      return true;
    }
  }
}

uint8_t* FieldPtr(void* record, const FieldRow& row) { return static_cast<uint8_t*>(record) + row.place; }
const uint8_t* FieldPtr(const void* record, const FieldRow& row) {
  return static_cast<const uint8_t*>(record) + row.place;
}

void CopyRow(uint8_t* dst, const uint8_t* src, const FieldRow& row) {
  uint16_t t = row.type & kFieldTypeMask;
  if (t == kFtWordArray) {  // a deep copy: two records never own one array
    WordArrayField s, d;
    std::memcpy(&s, src, sizeof s);
    std::memcpy(&d, dst, sizeof d);
    if (d.words == s.words) return;
    std::free(d.words);
    d.count = s.words ? s.count : 0;
    d.words = d.count ? static_cast<uint32_t*>(std::malloc(d.count * 4u)) : nullptr;
    if (d.count && !d.words) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2702, kMsgNoMemory);
    if (d.count) std::memcpy(d.words, s.words, d.count * 4u);
    std::memcpy(dst, &d, sizeof d);
    return;
  }
  std::memmove(dst, src, row.size);
}

void ClearRow(uint8_t* dst, const FieldRow& row) {
  if ((row.type & kFieldTypeMask) == kFtWordArray) {
    WordArrayField d;
    std::memcpy(&d, dst, sizeof d);
    std::free(d.words);
  }
  std::memset(dst, 0, row.size);
  // A cleared variant holds nothing: tag 0 is no field type and would not pack.
  if ((row.type & kFieldTypeMask) == kFtVariant && row.size >= 2) Store16(dst, kFtNone);
}

}  // namespace

// ---- Entries ----

uint32_t Key_EntryStateWord(std::span<const uint8_t> entry) {
  uint64_t v = 0;
  if (Varint_Get64(&v, entry) == 0) return 0;
  return static_cast<uint32_t>(v);
}

uint16_t Key_EntryState(std::span<const uint8_t> entry) {
  return static_cast<uint16_t>(Key_EntryStateWord(entry) & 7);
}

bool Key_IsVisible(std::span<const uint8_t> entry) {
  uint16_t s = Key_EntryState(entry);
  return s != kStateDeleted && s != kStateHiding;
}

uint16_t Key_RecordState(const void* record) { return Load16(static_cast<const uint8_t*>(record)); }
void Key_SetRecordState(void* record, uint16_t state) { Store16(static_cast<uint8_t*>(record), state); }

size_t Key_Pack(FieldDescriptor desc, const void* record, std::span<uint8_t> out, uint16_t mask) {
  uint16_t state = Key_RecordState(record);
  if ((state & 7) == kStateDeleted || (state & 7) == kStateHiding) mask &= kMaskReduced;
  Out o{out.data(), out.data() + out.size()};
  o.V32(state);
  for (const FieldRow* r = desc; r->type != 0; ++r) {
    if (!Selected(r->type, mask)) continue;
    PackField(r->type & kFieldTypeMask, FieldPtr(record, *r), r->size, o);
  }
  return static_cast<size_t>(o.p - out.data());
}

bool Key_Unpack(void* record, FieldDescriptor desc, std::span<const uint8_t> entry) {
  uint64_t state = 0;
  const size_t n = VarintGet(&state, entry);
  if (n == 0) return false;
  Bytes in = entry.subspan(n);
  Key_SetRecordState(record, static_cast<uint16_t>(state));
  bool reduced = (state & 7) == kStateDeleted || (state & 7) == kStateHiding;
  for (const FieldRow* r = desc; r->type != 0; ++r) {
    if (reduced && !(r->type & kMaskReduced)) break;  // key and link rows come first
    const uint16_t t = r->type & kFieldTypeMask;
    // A reduced entry holds only its key and link rows (it stopped above); a
    // full one must hold every row, or the rows it lacks would keep whatever
    // the record held before.
    if (in.empty() && t != kFtNone) return false;
    const size_t extent = FieldExtent(t, in);
    if (extent == kNoExtent || !UnpackField(t, FieldPtr(record, *r), r->size, in.first(extent))) return false;
    in = in.subspan(extent);
  }
  return true;
}

int Key_CompareEntries(FieldDescriptor desc, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return Key_CompareEntriesFrom(desc, AfterState(a), AfterState(b));
}

int Key_CompareEntriesFrom(const FieldRow* row, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes ia = a, ib = b;
  for (const FieldRow* r = row; r->type != 0; ++r) {
    if (!(r->type & kFieldKey)) break;
    const uint16_t t = r->type & kFieldTypeMask;
    int c;
    if (!CompareKeyField(t, ia, ib, &c)) return 0;  // damaged: no order beyond this field
    if (c != 0) return c;
  }
  return 0;
}

KeySearch::KeySearch(FieldDescriptor desc, std::span<const uint8_t> key) : desc_(desc), key_(key) {
  // Only a key whose state is one byte is compared in line (a search key's
  // state is 0 or 2), and only when its first field is whole.
  if (key.empty() || key[0] >= 0x80 || !(desc[0].type & kFieldKey)) return;
  const Bytes fields = key.subspan(1);
  const uint16_t t = desc[0].type & kFieldTypeMask;
  size_t extent = 0;
  if (t == kFtBytes) {
    Bytes bytes;
    if (!CountedBytes(fields, &extent, &bytes)) return;
    kind_ = Kind::kBytes;
    bytes_ = bytes.data();
    len_ = bytes.size();
  } else if (t == kFtU16 || t == kFtU32 || t == kFtU64) {
    extent = VarintLength(fields);
    if (extent == 0) return;
    kind_ = Kind::kVarint;
    bytes_ = fields.data();
    len_ = extent;
  } else {
    return;
  }
  if (desc[1].type != 0 && (desc[1].type & kFieldKey)) {
    rest_ = desc + 1;
    rest_key_ = fields.subspan(extent);
  }
}

int Key_CompareItem(const void* record, FieldDescriptor desc, std::span<const uint8_t> entry) {
  uint8_t key[kMaxEntryBytes];
  // The record's key rows as they would be packed, behind a state byte that
  // the comparison skips.
  Out o{key, key + sizeof key};
  o.Byte(0);
  for (const FieldRow* r = desc; r->type != 0 && (r->type & kFieldKey); ++r)
    PackField(r->type & kFieldTypeMask, FieldPtr(record, *r), r->size, o);
  return Key_CompareEntries(desc, std::span<const uint8_t>(key, static_cast<size_t>(o.p - key)), entry);
}

size_t Key_MakeSeparator(FieldDescriptor desc, std::span<const uint8_t>, std::span<const uint8_t> right,
                         std::span<uint8_t> out) {
  const Bytes fields = AfterState(right);
  size_t used = 0;
  for (const FieldRow* r = desc; r->type != 0 && (r->type & kFieldKey); ++r) {
    const size_t n = FieldExtent(r->type & kFieldTypeMask, fields.subspan(used));
    if (n == kNoExtent) {  // damaged: the rest of the entry goes up as it is
      used = fields.size();
      break;
    }
    used += n;
  }
  Out o{out.data(), out.data() + out.size()};
  o.Byte(kStateDeleted);
  o.Bytes(fields.data(), used);
  return static_cast<size_t>(o.p - out.data());
}

void Key_CopyFields(void* target, FieldDescriptor desc, const void* source, uint16_t mask) {
  uint16_t state = Key_RecordState(source);
  bool reduced = (state & 7) == kStateDeleted || (state & 7) == kStateHiding;
  uint16_t select = reduced ? kMaskReduced : mask;
  for (const FieldRow* r = desc; r->type != 0; ++r) {
    uint8_t* dst = FieldPtr(target, *r);
    if (Selected(r->type, select))
      CopyRow(dst, FieldPtr(source, *r), *r);
    else
      ClearRow(dst, *r);
  }
  Key_SetRecordState(target, (!reduced && mask != 0) ? kStateDeleted : state);
}

bool Key_SameKey(const void* a, FieldDescriptor desc, const void* b) {
  for (const FieldRow* r = desc; r->type != 0 && (r->type & kFieldKey); ++r) {
    const uint8_t* fa = FieldPtr(a, *r);
    const uint8_t* fb = FieldPtr(b, *r);
    switch (r->type & kFieldTypeMask) {
      case kFtText:
        if (std::strncmp(reinterpret_cast<const char*>(fa), reinterpret_cast<const char*>(fb), r->size) != 0)
          return false;
        break;
      case kFtTumbler:
        if (!TumblerField_Same(fa, fb)) return false;
        break;
      default:
        if (std::memcmp(fa, fb, r->size) != 0) return false;
    }
  }
  return true;
}

void Key_FreeFields(void* record, FieldDescriptor desc) {
  for (const FieldRow* r = desc; r->type != 0; ++r)
    if ((r->type & kFieldTypeMask) == kFtWordArray) ClearRow(FieldPtr(record, *r), *r);
}

}  // namespace kelto::store
