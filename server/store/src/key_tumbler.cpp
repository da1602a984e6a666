// The tumbler field of item records, over the tumbler functions. Packed
// tumblers in entries are measured with bounded reads first, so that the
// tumbler functions only ever see keys that end inside their entry.
#include <cstring>

#include "server/store/keys.h"
#include "server/store/src/key_fields.h"
#include "server/store/tumbler.h"

namespace kelto::store {

namespace {

Tumbler Load(const uint8_t* field) {
  Tumbler t;
  std::memcpy(&t, field, sizeof t);
  return t;
}

}  // namespace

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

}  // namespace kelto::store
