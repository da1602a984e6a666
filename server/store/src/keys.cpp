// Key and field encoding. Locations 2700-2719.
#include "server/store/keys.h"

#include <cstdlib>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "server/store/tumbler.h"

namespace kelto::store {

namespace {

constexpr uint32_t kMsgInvalidData = 1004;  // "Invalid data sent to the ... Server."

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
    size_t k = Varint_Length(in.subspan(len));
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
  std::memcpy(field, &t, sizeof t);
  return n;
}

int TumblerField_ComparePacked(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t* na,
                               size_t* nb) {
  *na = TumblerField_PackedLength(a);
  *nb = TumblerField_PackedLength(b);
  if (*na == 0 || *nb == 0) return 0;
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  return Tumbler_ComparePacked(&pa, &pb);
}

bool TumblerField_Same(const uint8_t* a, const uint8_t* b) { return Tumbler_Compare(Load(a), Load(b)) == 0; }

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
      uint16_t tag = Load16(f);
      uint16_t vt = tag & kFieldTypeMask;
      if (vt == kFtVariant || size < kVariantValueOffset) out.Need(SIZE_MAX);
      out.V32(tag);
      PackField(vt, f + kVariantValueOffset, static_cast<uint16_t>(size - kVariantValueOffset), out);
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

// ---- Unpacking one field ----

struct In {
  const uint8_t* p;
  const uint8_t* end;
  bool bad = false;
  size_t Left() const { return static_cast<size_t>(end - p); }
  bool Take(size_t n) {
    if (Left() < n) {
      bad = true;
      p = end;
      return false;
    }
    return true;
  }
  uint64_t V64() {
    uint64_t v = 0;
    size_t n = Varint_Get64(&v, std::span<const uint8_t>(p, Left()));
    if (n == 0) {
      bad = true;
      p = end;
      return 0;
    }
    p += n;
    return v;
  }
  // Skips one varint; false when it does not end in range.
  bool SkipV() {
    size_t n = Varint_Length(std::span<const uint8_t>(p, Left()));
    if (n == 0) {
      bad = true;
      p = end;
      return false;
    }
    p += n;
    return true;
  }
};

void UnpackField(uint16_t t, uint8_t* f, uint16_t size, In& in) {
  switch (t) {
    case kFtNone:
      return;
    case kFtByte:
      if (in.Take(1)) f[0] = *in.p++;
      return;
    case kFtU16:
      Store16(f, static_cast<uint16_t>(in.V64()));
      return;
    case kFtU32:
    case kFtI32:
      Store32(f, static_cast<uint32_t>(in.V64()));
      return;
    case kFtU64: {
      uint64_t v = in.V64();
      std::memcpy(f, &v, 8);
      return;
    }
    case kFtDouble:
      if (in.Take(8)) {
        std::memcpy(f, in.p, 8);
        in.p += 8;
      }
      return;
    case kFtRecordId: {
      if (!in.Take(1)) return;
      size_t head = (in.p[0] & 0x80) ? 8 : 1;
      if (!in.Take(head)) return;
      size_t v = Varint_Length(std::span<const uint8_t>(in.p + head, in.Left() - head));
      if (v == 0) {
        in.bad = true;
        in.p = in.end;
        return;
      }
      RecordId id;
      in.p += RecordId_Get(&id, in.p);
      std::memcpy(f, &id, sizeof id);
      return;
    }
    case kFtText: {
      const void* z = std::memchr(in.p, 0, in.Left());
      if (!z) {
        in.bad = true;
        in.p = in.end;
        return;
      }
      size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - in.p);
      if (n + 1 > size) {
        in.bad = true;
        return;
      }
      std::memcpy(f, in.p, n + 1);
      in.p += n + 1;
      return;
    }
    case kFtTumbler: {
      size_t n = TumblerField_Unpack(f, std::span<const uint8_t>(in.p, in.Left()));
      if (n == 0) {
        in.bad = true;
        in.p = in.end;
        return;
      }
      in.p += n;
      return;
    }
    case kFtWordArray: {
      uint64_t len = in.V64();
      if (in.bad || !in.Take(len)) return;
      WordArrayField a;
      std::memcpy(&a, f, sizeof a);
      std::free(a.words);
      a.count = static_cast<uint32_t>((len + 3) / 4);
      a.words = a.count ? static_cast<uint32_t*>(std::calloc(a.count, 4)) : nullptr;
      if (a.count && !a.words) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2701, 101);
      if (len) std::memcpy(a.words, in.p, len);
      in.p += len;
      std::memcpy(f, &a, sizeof a);
      return;
    }
    case kFtBytesRef: {
      uint64_t len = in.V64();
      if (in.bad || !in.Take(len)) return;
      BytesRefField b;
      std::memcpy(&b, f, sizeof b);
      if (len > b.capacity || (len && !b.bytes)) {  // never past the caller's buffer
        in.bad = true;
        return;
      }
      if (len) std::memcpy(b.bytes, in.p, len);
      b.length = static_cast<uint16_t>(len);
      in.p += len;
      std::memcpy(f, &b, sizeof b);
      return;
    }
    case kFtBytes: {
      uint64_t len = in.V64();
      if (in.bad || !in.Take(len)) return;
      if (size < 2 || len > size - 2u) {
        in.bad = true;
        return;
      }
      Store16(f, static_cast<uint16_t>(len));
      if (len) std::memcpy(f + 2, in.p, len);
      in.p += len;
      return;
    }
    case kFtVariant: {
      uint16_t tag = static_cast<uint16_t>(in.V64());
      uint16_t vt = tag & kFieldTypeMask;
      if (in.bad || vt == kFtVariant || size < kVariantValueOffset) {
        in.bad = true;
        return;
      }
      Store16(f, tag);
      UnpackField(vt, f + kVariantValueOffset, static_cast<uint16_t>(size - kVariantValueOffset), in);
      return;
    }
    case kFtCaseBits: {
      size_t n = 0;
      while (n < in.Left() && (in.p[n] & 0x80)) ++n;
      if (n >= in.Left() || n + 1 > size) {
        in.bad = true;
        in.p = in.end;
        return;
      }
      std::memcpy(f, in.p, n + 1);
      in.p += n + 1;
      return;
    }
    default: {
      uint32_t page = static_cast<uint32_t>(in.V64());
      uint32_t slot = page ? static_cast<uint32_t>(in.V64()) : 0;
      Store32(f, page);
      Store32(f + 4, slot);
      return;
    }
  }
}

// Skips one packed field; false when it runs past the end.
bool SkipField(uint16_t t, In& in) {
  switch (t) {
    case kFtNone:
      return true;
    case kFtByte:
      if (in.Take(1)) ++in.p;
      break;
    case kFtU16:
    case kFtU32:
    case kFtI32:
    case kFtU64:
      in.SkipV();
      break;
    case kFtDouble:
      if (in.Take(8)) in.p += 8;
      break;
    case kFtRecordId:
      if (in.Take(1)) {
        size_t head = (in.p[0] & 0x80) ? 8 : 1;
        if (in.Take(head)) {
          in.p += head;
          in.SkipV();
        }
      }
      break;
    case kFtText: {
      const void* z = std::memchr(in.p, 0, in.Left());
      if (!z) {
        in.bad = true;
        in.p = in.end;
      } else {
        in.p = static_cast<const uint8_t*>(z) + 1;
      }
      break;
    }
    case kFtTumbler: {
      size_t n = TumblerField_PackedLength(std::span<const uint8_t>(in.p, in.Left()));
      if (n == 0) {
        in.bad = true;
        in.p = in.end;
      } else {
        in.p += n;
      }
      break;
    }
    case kFtWordArray:
    case kFtBytesRef:
    case kFtBytes: {
      uint64_t len = in.V64();
      if (!in.bad && in.Take(len)) in.p += len;
      break;
    }
    case kFtVariant: {
      uint16_t vt = static_cast<uint16_t>(in.V64()) & kFieldTypeMask;
      if (!in.bad && vt != kFtVariant) return SkipField(vt, in);
      in.bad = true;
      break;
    }
    case kFtCaseBits: {
      size_t n = 0;
      while (n < in.Left() && (in.p[n] & 0x80)) ++n;
      if (n >= in.Left()) {
        in.bad = true;
        in.p = in.end;
      } else {
        in.p += n + 1;
      }
      break;
    }
    default: {
      uint64_t page = in.V64();
      if (!in.bad && page != 0) in.SkipV();
      break;
    }
  }
  return !in.bad;
}

// ---- Comparing packed key fields ----

int Sign(int64_t v) { return (v > 0) - (v < 0); }

// Packed varints: the shorter is smaller; of equal length the bytes decide.
int CompareVarints(In& a, In& b) {
  size_t la = Varint_Length(std::span<const uint8_t>(a.p, a.Left()));
  size_t lb = Varint_Length(std::span<const uint8_t>(b.p, b.Left()));
  if (la == 0 || lb == 0) {
    a.bad = b.bad = true;
    return Sign(static_cast<int64_t>(la) - static_cast<int64_t>(lb));
  }
  int r = 0;
  if (la != lb) {
    r = la < lb ? -1 : 1;
  } else {
    int c = std::memcmp(a.p, b.p, la);
    r = Sign(c);
  }
  a.p += la;
  b.p += lb;
  return r;
}

int CompareField(uint16_t t, In& a, In& b) {
  switch (t) {
    case kFtByte: {
      if (!a.Take(1) || !b.Take(1)) return 0;
      int r = static_cast<int8_t>(*a.p) - static_cast<int8_t>(*b.p);
      ++a.p;
      ++b.p;
      return Sign(r);
    }
    case kFtU16:
    case kFtU32:
    case kFtU64:
      return CompareVarints(a, b);
    case kFtI32: {
      int32_t x = static_cast<int32_t>(static_cast<uint32_t>(a.V64()));
      int32_t y = static_cast<int32_t>(static_cast<uint32_t>(b.V64()));
      return (x > y) - (x < y);
    }
    case kFtDouble: {
      if (!a.Take(8) || !b.Take(8)) return 0;
      double x, y;
      std::memcpy(&x, a.p, 8);
      std::memcpy(&y, b.p, 8);
      a.p += 8;
      b.p += 8;
      return (x > y) - (x < y);
    }
    case kFtRecordId: {
      if (!a.Take(1) || !b.Take(1)) return 0;
      bool la = a.p[0] & 0x80, lb = b.p[0] & 0x80;
      if (la != lb) {
        SkipField(t, a);
        SkipField(t, b);
        return la ? 1 : -1;
      }
      size_t head = la ? 8 : 1;
      if (!a.Take(head) || !b.Take(head)) return 0;
      int c = Sign(std::memcmp(a.p, b.p, head));  // big-endian words compare as bytes
      a.p += head;
      b.p += head;
      int v = CompareVarints(a, b);
      return c ? c : v;
    }
    case kFtText: {
      const void* za = std::memchr(a.p, 0, a.Left());
      const void* zb = std::memchr(b.p, 0, b.Left());
      if (!za || !zb) {
        a.bad = b.bad = true;
        return 0;
      }
      int c = std::strcmp(reinterpret_cast<const char*>(a.p), reinterpret_cast<const char*>(b.p));
      a.p = static_cast<const uint8_t*>(za) + 1;
      b.p = static_cast<const uint8_t*>(zb) + 1;
      return Sign(c);
    }
    case kFtTumbler: {
      size_t na = 0, nb = 0;
      int c = TumblerField_ComparePacked(std::span<const uint8_t>(a.p, a.Left()),
                                         std::span<const uint8_t>(b.p, b.Left()), &na, &nb);
      if (na == 0 || nb == 0) {
        a.bad = b.bad = true;
        return 0;
      }
      a.p += na;
      b.p += nb;
      return c;
    }
    case kFtBytes: {
      uint64_t na = a.V64(), nb = b.V64();
      if (a.bad || b.bad || !a.Take(na) || !b.Take(nb)) return 0;
      size_t n = na < nb ? na : nb;
      int c = n ? std::memcmp(a.p, b.p, n) : 0;
      a.p += na;
      b.p += nb;
      if (c) return Sign(c);
      return (na > nb) - (na < nb);
    }
    default:  // not a key type: no order of its own
      SkipField(t, a);
      SkipField(t, b);
      return 0;
  }
}

In SkipState(std::span<const uint8_t> e) {
  In in{e.data(), e.data() + e.size()};
  in.SkipV();
  return in;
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
    if (d.count && !d.words) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2702, 101);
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
  In in{entry.data(), entry.data() + entry.size()};
  uint16_t state = static_cast<uint16_t>(in.V64());
  if (in.bad) return false;
  Key_SetRecordState(record, state);
  bool reduced = (state & 7) == kStateDeleted || (state & 7) == kStateHiding;
  for (const FieldRow* r = desc; r->type != 0; ++r) {
    if (reduced && !(r->type & kMaskReduced)) break;  // key and link rows come first
    if (in.p == in.end && (r->type & kFieldTypeMask) != kFtNone) {
      // A reduced entry holds only its key and link rows; a full one must
      // hold every row.
      if (!(r->type & kMaskReduced)) break;
      return false;
    }
    UnpackField(r->type & kFieldTypeMask, FieldPtr(record, *r), r->size, in);
    if (in.bad) return false;
  }
  return true;
}

int Key_CompareEntries(FieldDescriptor desc, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  In ia = SkipState(a), ib = SkipState(b);
  for (const FieldRow* r = desc; r->type != 0; ++r) {
    if (!(r->type & kFieldKey)) break;
    int c = CompareField(r->type & kFieldTypeMask, ia, ib);
    if (c != 0) return c;
    if (ia.bad || ib.bad) return 0;
  }
  return 0;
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
  In in = SkipState(right);
  const uint8_t* from = in.p;
  for (const FieldRow* r = desc; r->type != 0 && (r->type & kFieldKey); ++r)
    if (!SkipField(r->type & kFieldTypeMask, in)) break;
  Out o{out.data(), out.data() + out.size()};
  o.Byte(kStateDeleted);
  o.Bytes(from, static_cast<size_t>(in.p - from));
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
