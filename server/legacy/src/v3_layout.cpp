// Record layouts: variable numbers, pack, unpack, key comparison and the
// separator of B-tree nodes.
#include "server/legacy/v3_layout.h"

#include <algorithm>
#include <cstring>

#include "platform/sys/le_bytes.h"

namespace kelto::legacy {

namespace {

// The format of the infobase the calling thread's method serves: each
// thread's dispatch chooses its own, so that two threads in the engine never
// read records in each other's layout set.
thread_local uint16_t g_format_code = 0x400;
// Set together with the format code and, like it, separate for each thread: a thread that has not
// called V3Format_Set works with these defaults.
thread_local uint32_t g_layout_flags = kV3LayoutLater;

// Key fields stand at the front of a layout. The key functions below stop at the first letter that
// is not listed here, so a key letter placed after another kind of field takes no part in the key.
bool IsKeyLetter(uint32_t letter) {
  switch (letter) {
    case 'D': case 'L': case 'N': case 'P': case 'S': case 'T':
      return true;
    default:
      return false;
  }
}

// Memory bytes of one field.
size_t MemorySize(const V3LayoutPair& p) {
  // These sizes must agree with what Unpack and the setters write, because the constructor sizes
  // the record from them.
  switch (p.letter) {
    case 'D': return 8;
    case 'L': case 'l': case 'm': return 4;
    case 'S': case 's': return 2;
    case 'z': return 1;
    // A text field with room 0 still has one byte, enough for the terminating zero.
    case 'N': case 'P': case 'p': return p.room == 0 ? 1 : p.room;
    // Two bytes of length stand before the data.
    case 'b': case 'f': return 2 + p.room;
    case 'T': case 't': return kV3PositionBytes;
    case 'R': case 'r': case 'o': case 'v': return kV3LocationBytes;
    case 'i': return kV3DoubleLocation;
    default: return 0;
  }
}

// A bounded reader of stored bytes.
struct Reader {
  // The position never passes the end of the bytes, which keeps the subtraction in Take from
  // wrapping. Input that ends early or is malformed raises V3FormError. Texts and pointers handed
  // out refer to the stored bytes and last only as long as those do.
  std::span<const uint8_t> bytes;
  size_t at = 0;

  uint32_t Var() {
    uint32_t v = 0;
    size_t n = V3Var_Get(&v, bytes.subspan(at));
    if (n == 0) throw V3FormError{};
    at += n;
    return v;
  }
  uint8_t Byte() {
    if (at >= bytes.size()) throw V3FormError{};
    return bytes[at++];
  }
  const uint8_t* Take(size_t n) {
    // Compares with the bytes left instead of adding n to the position, so that a huge n taken
    // from stored data cannot overflow the sum.
    if (bytes.size() - at < n) throw V3FormError{};
    const uint8_t* p = bytes.data() + at;
    at += n;
    return p;
  }
  // A zero-ended text; answers its length without the zero.
  std::string_view Text() {
    if (at >= bytes.size()) throw V3FormError{};
    const uint8_t* begin = bytes.data() + at;
    const void* zero = std::memchr(begin, 0, bytes.size() - at);
    if (zero == nullptr) throw V3FormError{};
    size_t len = static_cast<const uint8_t*>(zero) - begin;
    at += len + 1;
    return std::string_view(reinterpret_cast<const char*>(begin), len);
  }
  V3Location Location() {
    uint32_t page = Var();
    // An empty location is the single byte 0 with no offset behind it; reading one would eat into
    // the next field.
    if (page == 0) return {};
    uint32_t offset = Var();
    if (offset > 0xFFFF) throw V3FormError{};
    return {page, static_cast<uint16_t>(offset)};
  }
  // A position into `out` (64 components); answers the count.
  size_t Position(uint32_t* out) {
    uint8_t count = Byte();
    // Checked before the loop, as the caller's array holds only kV3PositionMax components.
    if (count > kV3PositionMax) throw V3FormError{};
    for (size_t i = 0; i < count; ++i) out[i] = Var();
    return count;
  }
};

size_t LocationSize(V3Location l) {
  return l.page == 0 ? 1 : V3Var_Size(l.page) + V3Var_Size(l.offset);
}

size_t PutLocation(V3Location l, uint8_t* out) {
  // The offset of a location with page 0 is not stored, so it comes back as 0. LocationSize counts
  // the same single byte.
  if (l.page == 0) {
    out[0] = 0;
    return 1;
  }
  size_t n = V3Var_Put(l.page, out);
  return n + V3Var_Put(l.offset, out + n);
}

// Whether a letter is stored in this mode (the letters that exist only in
// some file roles).
bool Stored(uint32_t letter, uint16_t mode) {
  switch (letter) {
    case 'm': case 'z': case 'v': return mode == kV3ModePending;
    // Depends on the calling thread's format code as well as on the mode. A record has to be
    // sized, packed and read under the same code, or the fields after this one shift.
    case 'o': return mode != kV3ModeFile || g_format_code <= 0x30A;
    default: return true;
  }
}

// Brings a 64-bit difference down to -1, 0 or 1; a plain cast to int could lose its sign.
int Sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Compares one key field of two stored forms; both readers advance.
int CompareStoredField(uint32_t letter, Reader& a, Reader& b) {
  switch (letter) {
    case 'D': {
      double x, y;
      // Copied out because the stored bytes need not be aligned for a double.
      std::memcpy(&x, a.Take(8), 8);
      std::memcpy(&y, b.Take(8), 8);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case 'L':
      // The number is stored unsigned and turned back into a signed one here, so -1, stored as
      // 0xFFFFFFFF, sorts before 0. The difference is taken in 64 bits because, for example,
      // 0x7FFFFFFF minus -1 does not fit in 32.
      return Sign(static_cast<int64_t>(static_cast<int32_t>(a.Var())) -
                  static_cast<int32_t>(b.Var()));
    case 'S': {
      uint32_t x = a.Var(), y = b.Var();
      return Sign(static_cast<int64_t>(x & 0xFFFF) - (y & 0xFFFF));
    }
    case 'N': case 'P': {
      std::string_view x = a.Text(), y = b.Text();
      // Compares bytes as unsigned values, without regard to language: characters above 127 sort
      // after ASCII.
      int c = x.compare(y);
      return Sign(c);
    }
    case 'T': {
      uint32_t x[kV3PositionMax], y[kV3PositionMax];
      size_t nx = a.Position(x), ny = b.Position(y);
      return V3Position_Compare({x, nx}, {y, ny});
    }
    default:
      return 0;
  }
}

}  // namespace

// ---- Variable numbers ----

size_t V3Var_Put(uint32_t value, uint8_t* out) {
  // Writes groups of seven bits, highest first, with the top bit set on all bytes but the last.
  // The buffer is filled from its end because the lowest group is found first.
  uint8_t tmp[kV3VarMax];
  size_t i = kV3VarMax;
  tmp[--i] = static_cast<uint8_t>(value & 0x7F);
  uint32_t q = value >> 7;
  while (q != 0) {
    // Taking one off means no value has two forms: the two-byte form starts at 128 instead of
    // repeating 0 to 127. For 300 the last byte is 0x2C and q is 2, which becomes 1, giving 81 2C.
    // V3Var_Get reverses it: (1 + 1) * 128 + 44 = 300.
    --q;
    tmp[--i] = static_cast<uint8_t>((q & 0x7F) | 0x80);
    q >>= 7;
  }
  size_t n = kV3VarMax - i;
  std::memcpy(out, tmp + i, n);
  return n;
}

size_t V3Var_Size(uint32_t value) {
  // The limits follow from the decrement in V3Var_Put: each length begins where the shorter one
  // ends, so two bytes reach 128 + 16384 - 1 = 16511 and three reach 16512 + 2097152 - 1 =
  // 2113663.
  if (value <= 127) return 1;
  if (value <= 16511) return 2;
  if (value <= 2113663) return 3;
  if (value <= 270549119) return 4;
  return 5;
}

size_t V3Var_Get(uint32_t* value, std::span<const uint8_t> bytes) {
  // A result of 0 means failure and leaves *value untouched; a valid number takes at least one
  // byte.
  if (bytes.empty()) return 0;
  // Held in 64 bits so that a five-byte form above the 32-bit range is noticed below instead of
  // wrapping to a small number.
  uint64_t v = bytes[0] & 0x7F;
  size_t n = 1;
  while (bytes[n - 1] & 0x80) {
    // The number fails if the bytes run out while the top bit announces another one, or if it
    // would be longer than kV3VarMax.
    if (n >= bytes.size() || n >= kV3VarMax) return 0;
    v = (v + 1) * 128 + (bytes[n] & 0x7F);
    ++n;
  }
  if (v > 0xFFFFFFFFu) return 0;
  *value = static_cast<uint32_t>(v);
  return n;
}

// ---- Format state ----

uint16_t V3Format_Code() { return g_format_code; }
uint32_t V3Format_LayoutFlags() { return g_layout_flags; }
// Has to come before the thread sizes, packs or reads records, as the code decides whether an 'o'
// field is stored in file mode.
void V3Format_Set(uint16_t code, uint32_t layout_flags) {
  g_format_code = code;
  g_layout_flags = layout_flags;
}

// The first differing component decides; if there is none, the shorter position comes first, so
// {1, 2} stands before {1, 2, 1} and both before {1, 3}.
int V3Position_Compare(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---- Records ----

V3Record::V3Record(const V3LayoutPair* layout) : layout_(layout) {
  // The record keeps only the pointer to its layout, which must outlive it and end with a pair
  // whose letter is 0. The size is the furthest end of a field, so the pairs need not be in order
  // of offset.
  size_t size = 8;
  for (const V3LayoutPair* p = layout_; p->letter != 0; ++p) {
    size = std::max<size_t>(size, p->offset + MemorySize(*p));
  }
  bytes_.assign(size, 0);
}

void V3Record::Clear() {
  // The mode goes back to file mode too; a caller wanting another mode sets it after clearing and
  // before Pack or Unpack.
  mode = kV3ModeFile;
  state = 0;
  std::fill(bytes_.begin(), bytes_.end(), 0);
}

// The offsets of this and the following accessors are those of the layout, not positions in the
// stored form. They are used unchecked, and the field's letter is not compared with the type asked
// for.
uint32_t V3Record::U32(uint32_t offset) const { return sys::Get32(&bytes_[offset]); }
void V3Record::SetU32(uint32_t offset, uint32_t value) { sys::Put32(&bytes_[offset], value); }
uint16_t V3Record::U16(uint32_t offset) const { return sys::Get16(&bytes_[offset]); }
void V3Record::SetU16(uint32_t offset, uint16_t value) { sys::Put16(&bytes_[offset], value); }

double V3Record::Double(uint32_t offset) const {
  double v;
  std::memcpy(&v, &bytes_[offset], 8);
  return v;
}

void V3Record::SetDouble(uint32_t offset, double value) { std::memcpy(&bytes_[offset], &value, 8); }

namespace {
const V3LayoutPair& PairAt(const V3LayoutPair* layout, uint32_t offset) {
  for (const V3LayoutPair* p = layout; p->letter != 0; ++p) {
    // Only the exact start of a field matches. Otherwise the result is an empty pair, for which
    // MemorySize gives 0.
    if (p->offset == offset) return *p;
  }
  static const V3LayoutPair none{0, 0, 0};
  return none;
}
}  // namespace

std::string_view V3Record::Text(uint32_t offset) const {
  const V3LayoutPair& p = PairAt(layout_, offset);
  size_t room = MemorySize(p);
  const char* s = reinterpret_cast<const char*>(&bytes_[offset]);
  // The view points into the record itself, so a later SetText, Clear or Unpack changes what it
  // shows.
  return std::string_view(s, strnlen(s, room));
}

// The offset must be that of a text field, as its room limits the copy. A longer text is cut
// without notice to room - 1 bytes, and the zeros after it keep remains of an older text out.
void V3Record::SetText(uint32_t offset, std::string_view text) {
  const V3LayoutPair& p = PairAt(layout_, offset);
  size_t room = MemorySize(p);
  size_t n = std::min(text.size(), room - 1);
  std::memcpy(&bytes_[offset], text.data(), n);
  std::memset(&bytes_[offset + n], 0, room - n);
}

V3Location V3Record::Location(uint32_t offset) const {
  // In memory a location is a four-byte page followed by a two-byte offset.
  return {sys::Get32(&bytes_[offset]), sys::Get16(&bytes_[offset + 4])};
}

void V3Record::SetLocation(uint32_t offset, V3Location location) {
  sys::Put32(&bytes_[offset], location.page);
  sys::Put16(&bytes_[offset + 4], location.offset);
}

size_t V3Record::PositionInto(uint32_t offset, uint32_t* out) const {
  // In memory the count takes the first two bytes and the components begin at byte 4. The count is
  // limited because `out` is expected to hold just kV3PositionMax components.
  size_t count = std::min<size_t>(sys::Get16(&bytes_[offset]), kV3PositionMax);
  for (size_t i = 0; i < count; ++i) out[i] = sys::Get32(&bytes_[offset + 4 + 4 * i]);
  return count;
}

std::vector<uint32_t> V3Record::Position(uint32_t offset) const {
  uint32_t c[kV3PositionMax];
  size_t n = PositionInto(offset, c);
  return std::vector<uint32_t>(c, c + n);
}

void V3Record::SetPosition(uint32_t offset, std::span<const uint32_t> components) {
  // Components beyond the maximum are dropped without notice. Those left from a longer earlier
  // position stay in memory, but the count hides them.
  size_t n = std::min(components.size(), kV3PositionMax);
  sys::Put16(&bytes_[offset], static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) sys::Put32(&bytes_[offset + 4 + 4 * i], components[i]);
}

std::span<const uint8_t> V3Record::Bytes(uint32_t offset) const {
  const V3LayoutPair& p = PairAt(layout_, offset);
  // The length kept in the record is limited to the field's room, so the span stays within the
  // field.
  size_t n = std::min<size_t>(sys::Get16(&bytes_[offset]), p.room);
  return {&bytes_[offset + 2], n};
}

void V3Record::SetBytes(uint32_t offset, std::span<const uint8_t> data) {
  const V3LayoutPair& p = PairAt(layout_, offset);
  // The limit 0xFFFF comes from the two-byte length; data beyond it or beyond the room is dropped.
  size_t n = std::min<size_t>(data.size(), std::min<size_t>(p.room, 0xFFFF));
  sys::Put16(&bytes_[offset], static_cast<uint16_t>(n));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(&bytes_[offset + 2], data.data(), n);
}

// Must count exactly what Pack writes, field by field, since Pack has no bound of its own. A
// change to one needs the same change in the other, and in Unpack and V3Layout_StoredLength.
size_t V3Record::StoredSize() const {
  size_t size = 0;
  for (const V3LayoutPair* p = layout_; p->letter != 0; ++p) {
    const uint8_t* f = &bytes_[p->offset];
    if (!Stored(p->letter, mode)) continue;
    switch (p->letter) {
      case 'D': size += 8; break;
      case 'L': case 'l': case 'm': size += V3Var_Size(sys::Get32(f)); break;
      case 'S': case 's': size += V3Var_Size(sys::Get16(f)); break;
      case 'z': size += 1; break;
      case 'N': case 'P': case 'p': size += Text(p->offset).size() + 1; break;
      case 'b': case 'f': {
        size_t n = Bytes(p->offset).size();
        size += V3Var_Size(static_cast<uint32_t>(n)) + n;
        break;
      }
      case 'T': case 't': {
        uint32_t c[kV3PositionMax];
        size_t n = PositionInto(p->offset, c);
        size += 1;
        for (size_t i = 0; i < n; ++i) size += V3Var_Size(c[i]);
        break;
      }
      case 'R': case 'r': case 'o': case 'v': size += LocationSize(Location(p->offset)); break;
      case 'i':
        size += LocationSize(Location(p->offset));
        // The second location, 12 bytes into the field, is stored only outside file mode.
        if (mode != kV3ModeFile) size += LocationSize(Location(p->offset + 12));
        break;
      default: break;
    }
  }
  if (mode != kV3ModeFile) size += 1;
  return size;
}

// The buffer needs room for StoredSize() bytes, taken with the same mode and format code. The
// fields follow each other with neither letters nor offsets, so the bytes can be read only with
// the same layout.
size_t V3Record::Pack(uint8_t* out) const {
  uint8_t* at = out;
  for (const V3LayoutPair* p = layout_; p->letter != 0; ++p) {
    const uint8_t* f = &bytes_[p->offset];
    if (!Stored(p->letter, mode)) continue;
    switch (p->letter) {
      case 'D': std::memcpy(at, f, 8); at += 8; break;
      case 'L': case 'l': case 'm': at += V3Var_Put(sys::Get32(f), at); break;
      case 'S': case 's': at += V3Var_Put(sys::Get16(f), at); break;
      case 'z': *at++ = f[0]; break;
      case 'N': case 'P': case 'p': {
        std::string_view t = Text(p->offset);
        std::memcpy(at, t.data(), t.size());
        at += t.size();
        *at++ = 0;
        break;
      }
      case 'b': case 'f': {
        std::span<const uint8_t> b = Bytes(p->offset);
        at += V3Var_Put(static_cast<uint32_t>(b.size()), at);
        if (!b.empty()) std::memcpy(at, b.data(), b.size());
        at += b.size();
        break;
      }
      case 'T': case 't': {
        uint32_t c[kV3PositionMax];
        size_t n = PositionInto(p->offset, c);
        *at++ = static_cast<uint8_t>(n);
        for (size_t i = 0; i < n; ++i) at += V3Var_Put(c[i], at);
        break;
      }
      case 'R': case 'r': case 'o': case 'v': at += PutLocation(Location(p->offset), at); break;
      case 'i':
        at += PutLocation(Location(p->offset), at);
        if (mode != kV3ModeFile) at += PutLocation(Location(p->offset + 12), at);
        break;
      default: break;
    }
  }
  // The state closes the record outside file mode; in file mode it is not written, and Unpack sets
  // it to 0.
  if (mode != kV3ModeFile) *at++ = static_cast<uint8_t>(state);
  return at - out;
}

size_t V3Record::Unpack(std::span<const uint8_t> stored) {
  // The mode must be set beforehand, since it is not part of the stored bytes. Malformed input
  // raises V3FormError midway and leaves the fields read so far changed. Bytes behind the record
  // are ignored; the result tells how many were used.
  Reader r{stored};
  for (const V3LayoutPair* p = layout_; p->letter != 0; ++p) {
    uint8_t* f = &bytes_[p->offset];
    if (!Stored(p->letter, mode)) {
      // A field absent in this mode is zeroed, so a record used again shows no value from the one
      // before.
      std::memset(f, 0, MemorySize(*p));
      continue;
    }
    switch (p->letter) {
      case 'D': std::memcpy(f, r.Take(8), 8); break;
      case 'L': case 'l': case 'm': sys::Put32(f, r.Var()); break;
      case 'S': case 's': {
        uint32_t v = r.Var();
        // Refused instead of cut: 65537 would otherwise turn into 1.
        if (v > 0xFFFF) throw V3FormError{};
        sys::Put16(f, static_cast<uint16_t>(v));
        break;
      }
      case 'z': f[0] = r.Byte(); break;
      case 'N': case 'P': case 'p': {
        std::string_view t = r.Text();
        size_t room = MemorySize(*p);
        // The terminating zero needs a byte as well, so a field with room 8 accepts at most 7
        // characters.
        if (t.size() + 1 > room) throw V3FormError{};
        std::memcpy(f, t.data(), t.size());
        std::memset(f + t.size(), 0, room - t.size());
        break;
      }
      case 'b': case 'f': {
        uint32_t n = r.Var();
        // Both limits count: the data must fit the field, and its length the two bytes in front of
        // it.
        if (n > p->room || n > 0xFFFF) throw V3FormError{};
        sys::Put16(f, static_cast<uint16_t>(n));
        if (n != 0) std::memcpy(f + 2, r.Take(n), n);
        break;
      }
      case 'T': case 't': {
        uint32_t c[kV3PositionMax];
        size_t n = r.Position(c);
        // Clears the components beyond the new count, which a longer earlier position may have
        // left.
        std::memset(f, 0, kV3PositionBytes);
        sys::Put16(f, static_cast<uint16_t>(n));
        for (size_t i = 0; i < n; ++i) sys::Put32(f + 4 + 4 * i, c[i]);
        break;
      }
      case 'R': case 'r': case 'o': case 'v': {
        V3Location l = r.Location();
        sys::Put32(f, l.page);
        sys::Put16(f + 4, l.offset);
        break;
      }
      case 'i': {
        std::memset(f, 0, kV3DoubleLocation);
        V3Location l = r.Location();
        sys::Put32(f, l.page);
        sys::Put16(f + 4, l.offset);
        if (mode != kV3ModeFile) {
          V3Location s = r.Location();
          sys::Put32(f + 12, s.page);
          sys::Put16(f + 16, s.offset);
        }
        break;
      }
      default: break;
    }
  }
  state = mode != kV3ModeFile ? r.Byte() : 0;
  return r.at;
}

int V3Record::CompareWithKey(std::span<const uint8_t> stored_key) const {
  // Compares the record's memory fields with a packed key, sparing the caller a Pack. The result
  // is negative when the record comes first. The order has to match CompareStoredField, or a
  // search would disagree with the order of the stored keys.
  Reader r{stored_key};
  for (const V3LayoutPair* p = layout_; p->letter != 0; ++p) {
    const uint8_t* f = &bytes_[p->offset];
    int c = 0;
    switch (p->letter) {
      case 'D': {
        double x = Double(p->offset), y;
        std::memcpy(&y, r.Take(8), 8);
        c = x < y ? -1 : x > y ? 1 : 0;
        break;
      }
      case 'L':
        c = Sign(static_cast<int64_t>(static_cast<int32_t>(sys::Get32(f))) -
                 static_cast<int32_t>(r.Var()));
        break;
      case 'S': {
        uint32_t y = r.Var();
        c = Sign(static_cast<int64_t>(sys::Get16(f)) - (y & 0xFFFF));
        break;
      }
      case 'N': case 'P': c = Sign(Text(p->offset).compare(r.Text())); break;
      case 'T': {
        uint32_t x[kV3PositionMax], y[kV3PositionMax];
        size_t nx = PositionInto(p->offset, x);
        size_t n = r.Position(y);
        c = V3Position_Compare({x, nx}, {y, n});
        break;
      }
      default:
        // The first letter that is not a key letter ends the key; all fields before it were equal.
        return 0;
    }
    if (c != 0) return c;
  }
  return 0;
}

int V3Layout_CompareKeys(const V3LayoutPair* layout, std::span<const uint8_t> a,
                         std::span<const uint8_t> b) {
  // Both readers move on together, and the first field that differs decides, so whatever follows
  // it is not read.
  Reader ra{a}, rb{b};
  for (const V3LayoutPair* p = layout; p->letter != 0 && IsKeyLetter(p->letter); ++p) {
    int c = CompareStoredField(p->letter, ra, rb);
    if (c != 0) return c;
  }
  return 0;
}

// Builds a short key for a B-tree node that is greater than a and not greater than b, given that a
// sorts before b. Numbers and positions are taken from b unchanged, texts only as far as needed.
// The result is no longer than the key part of b, which bounds the room `out` needs.
size_t V3Layout_Separator(const V3LayoutPair* layout, std::span<const uint8_t> a,
                          std::span<const uint8_t> b, uint8_t* out) {
  Reader ra{a}, rb{b};
  uint8_t* at = out;
  bool a_live = true;  // a's fields still parse alongside b's
  for (const V3LayoutPair* p = layout; p->letter != 0 && IsKeyLetter(p->letter); ++p) {
    size_t start = rb.at;
    switch (p->letter) {
      case 'D': rb.Take(8); if (a_live) ra.Take(8); break;
      case 'L': case 'S': rb.Var(); if (a_live) ra.Var(); break;
      case 'T': {
        uint32_t c[kV3PositionMax];
        rb.Position(c);
        if (a_live) ra.Position(c);
        break;
      }
      case 'N': case 'P': {
        std::string_view tb = rb.Text();
        std::string_view ta = a_live ? ra.Text() : std::string_view();
        size_t common = 0;
        while (common < ta.size() && common < tb.size() && ta[common] == tb[common]) ++common;
        std::memcpy(at, tb.data(), common);
        at += common;
        // One byte of b past the common start is enough to exceed a: "apple" and "apricot" share
        // "ap" and give "apr". Equal texts are written whole, and a later field has to make the
        // difference.
        if (common < tb.size()) *at++ = static_cast<uint8_t>(tb[common]);
        *at++ = 0;
        // The text is already written in its shortened form, so the copy of b's original bytes
        // below is passed over.
        continue;
      }
    }
    // The other letters are copied in stored form, from where the field began in b to where the
    // reader now stands.
    std::memcpy(at, b.data() + start, rb.at - start);
    at += rb.at - start;
  }
  return at - out;
}

// Measures the key part at the front of a stored record without unpacking it; the result is where
// the remaining fields begin.
size_t V3Layout_KeyLength(const V3LayoutPair* layout, std::span<const uint8_t> stored) {
  Reader r{stored};
  for (const V3LayoutPair* p = layout; p->letter != 0 && IsKeyLetter(p->letter); ++p) {
    switch (p->letter) {
      case 'D': r.Take(8); break;
      case 'L': case 'S': r.Var(); break;
      case 'N': case 'P': r.Text(); break;
      case 'T': {
        uint32_t c[kV3PositionMax];
        r.Position(c);
        break;
      }
    }
  }
  return r.at;
}

size_t V3Layout_StoredLength(const V3LayoutPair* layout, uint16_t mode,
                             std::span<const uint8_t> stored) {
  // Walks the stored bytes as Unpack does but builds no record, which suits finding where the next
  // one starts. The mode is passed in, while the format code is still the calling thread's.
  Reader r{stored};
  for (const V3LayoutPair* p = layout; p->letter != 0; ++p) {
    if (!Stored(p->letter, mode)) continue;
    switch (p->letter) {
      case 'D': r.Take(8); break;
      case 'L': case 'l': case 'm': case 'S': case 's': r.Var(); break;
      case 'z': r.Byte(); break;
      case 'N': case 'P': case 'p': {
        // The same limit as in Unpack, so a text too long for its field fails here too instead of
        // yielding a length.
        if (r.Text().size() + 1 > MemorySize(*p)) throw V3FormError{};
        break;
      }
      case 'b': case 'f': {
        uint32_t n = r.Var();
        if (n > p->room) throw V3FormError{};
        r.Take(n);
        break;
      }
      case 'T': case 't': {
        uint32_t c[kV3PositionMax];
        r.Position(c);
        break;
      }
      case 'R': case 'r': case 'o': case 'v': r.Location(); break;
      case 'i': r.Location(); if (mode != kV3ModeFile) r.Location(); break;
      default: break;
    }
  }
  if (mode != kV3ModeFile) r.Byte();
  return r.at;
}

}  // namespace kelto::legacy
