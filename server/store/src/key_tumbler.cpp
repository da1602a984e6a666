// The tumbler field of item records: a signed 32-bit count (0 to 63) and 63
// unsigned 32-bit components; packed as the count byte and one varint per
// component.
#include <cstring>

#include "server/store/keys.h"
#include "server/store/src/key_fields.h"

namespace {

constexpr int32_t kMaxComponents = 63;

int32_t Count(const uint8_t* field) {
  int32_t n;
  std::memcpy(&n, field, 4);
  return n < 0 ? 0 : (n > kMaxComponents ? kMaxComponents : n);
}

uint32_t Component(const uint8_t* field, int32_t i) {
  uint32_t c;
  std::memcpy(&c, field + 4 + 4 * i, 4);
  return c;
}

}  // namespace

size_t TumblerField_Pack(const uint8_t* field, uint8_t* out) {
  int32_t n = Count(field);
  size_t len = 1;
  out[0] = static_cast<uint8_t>(n);
  for (int32_t i = 0; i < n; ++i) len += Varint_Put32(Component(field, i), out + len);
  return len;
}

size_t TumblerField_Unpack(uint8_t* field, std::span<const uint8_t> in) {
  if (in.empty() || in[0] > kMaxComponents) return 0;
  int32_t n = in[0];
  size_t len = 1;
  uint8_t comps[4 * kMaxComponents] = {};
  for (int32_t i = 0; i < n; ++i) {
    uint64_t v;
    size_t k = Varint_Get64(&v, in.subspan(len));
    if (k == 0 || v > 0xFFFFFFFFu) return 0;
    uint32_t c = static_cast<uint32_t>(v);
    std::memcpy(comps + 4 * i, &c, 4);
    len += k;
  }
  std::memcpy(field, &n, 4);
  std::memcpy(field + 4, comps, sizeof comps);
  return len;
}

size_t TumblerField_PackedLength(std::span<const uint8_t> in) {
  if (in.empty() || in[0] > kMaxComponents) return 0;
  size_t len = 1;
  for (int i = 0; i < in[0]; ++i) {
    size_t k = Varint_Length(in.subspan(len));
    if (k == 0) return 0;
    len += k;
  }
  return len;
}

int TumblerField_ComparePacked(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t* na,
                               size_t* nb) {
  *na = TumblerField_PackedLength(a);
  *nb = TumblerField_PackedLength(b);
  if (*na == 0 || *nb == 0) return 0;
  // Packed varints order as their values: the longer is larger, then bytes.
  size_t pa = 1, pb = 1;
  int ca = a[0], cb = b[0];
  for (int i = 0; i < ca && i < cb; ++i) {
    size_t la = Varint_Length(a.subspan(pa)), lb = Varint_Length(b.subspan(pb));
    if (la != lb) return la < lb ? -1 : 1;
    int c = std::memcmp(a.data() + pa, b.data() + pb, la);
    if (c != 0) return c < 0 ? -1 : 1;
    pa += la;
    pb += lb;
  }
  return (ca > cb) - (ca < cb);
}

bool TumblerField_Same(const uint8_t* a, const uint8_t* b) {
  int32_t n = Count(a);
  if (n != Count(b)) return false;
  return std::memcmp(a + 4, b + 4, 4 * static_cast<size_t>(n)) == 0;
}
