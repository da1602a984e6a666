// Tumblers. Locations 2200-2239.
#include "server/store/tumbler.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "server/store/varint.h"

namespace kelto::store {

namespace {

constexpr uint32_t C = kTumblerCeiling;

[[noreturn]] void Overflow(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgTumblerOverflow);
}

// The key functions need a tumbler with 1 to 63 components.
void CheckKey(const Tumbler& t, uint32_t location) {
  if (t.count <= 0 || t.count > kTumblerMaxComponents)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgInvalidData);
}

bool IsEmpty(const Tumbler* t) { return t == nullptr || t->count <= 0; }

// Sets component `index` (0-based) and makes it the last one.
void SetLast(Tumbler& t, int32_t index, uint32_t value, uint32_t location) {
  if (index >= kTumblerMaxComponents) Overflow(location);
  t.c[index] = value;
  t.count = index + 1;
}

// The index of the last non-zero component before `index`, or -1.
int32_t LastNonZeroBefore(const Tumbler& t, int32_t index) {
  for (int32_t j = index - 1; j >= 0; --j)
    if (t.c[j] != 0) return j;
  return -1;
}

uint32_t HalvingDivisor(int32_t steps) { return 1u << std::min(steps, 30); }

}  // namespace

int Tumbler_Compare(const Tumbler& a, const Tumbler& b) {
  const int32_t m = std::clamp(std::min(a.count, b.count), 0, kTumblerMaxComponents);
  for (int32_t i = 0; i < m; ++i)
    if (a.c[i] != b.c[i]) return a.c[i] < b.c[i] ? -1 : 1;
  return a.count < b.count ? -1 : (a.count > b.count ? 1 : 0);
}

void Tumbler_Next(Tumbler* out, const Tumbler& t) {
  CheckKey(t, 2216);
  Tumbler r = t;
  const int32_t last = r.count - 1;
  const uint32_t x = r.c[last];
  // A last component of 0xFFFFFFFF has no successor of its own; wrapping it
  // to 0 would give a key below t.
  if (x == 0xFFFFFFFFu) Overflow(2200);
  if (x < C || x > C + 4) {
    r.c[last] = x + 1;
  } else if (r.count > 1 && r.c[0] < C) {
    const uint32_t first = r.c[0] + 1;
    r = Tumbler{};
    SetLast(r, 0, first, 2201);
  } else {
    SetLast(r, r.count, 64, 2201);
  }
  *out = r;
}

void Tumbler_Prev(Tumbler* out, const Tumbler& t) {
  CheckKey(t, 2218);
  Tumbler r = t;
  const int32_t last = r.count - 1;
  const uint32_t x = r.c[last];
  if (x != 0) {
    r.c[last] = x - 1;
    if (x == 1) SetLast(r, r.count, C, 2202);
  } else {
    // All zeros is the smallest key of its length: nothing non-empty is
    // below it, and lowering c1 would wrap it to the top.
    const int32_t j = LastNonZeroBefore(r, last);
    if (j < 0) Overflow(2203);
    r.c[j] -= 1;
    SetLast(r, j + 1, C - 1, 2203);
  }
  *out = r;
}

void Tumbler_Between(Tumbler* out, const Tumbler* low, const Tumbler* high) {
  if (IsEmpty(low) && IsEmpty(high)) {
    Tumbler r;
    SetLast(r, 0, 1, 2204);
    *out = r;
    return;
  }
  if (IsEmpty(high)) return Tumbler_Next(out, *low);
  if (IsEmpty(low)) return Tumbler_Prev(out, *high);
  CheckKey(*low, 2220);
  CheckKey(*high, 2220);

  const Tumbler& lo = *low;
  const Tumbler& hi = *high;
  Tumbler r;
  const int32_t m = std::min(lo.count, hi.count);
  for (int32_t i = 0; i < m; ++i) {
    r.c[i] = lo.c[i];
    if (hi.c[i] == lo.c[i]) continue;
    // Low above high: no tumbler lies between (the unsigned difference
    // would wrap and give a key outside both).
    if (lo.c[i] > hi.c[i]) Overflow(2217);
    const uint32_t d = hi.c[i] - lo.c[i];
    if (d >= 2) {
      SetLast(r, i, lo.c[i] + d / 2, 2205);
      *out = r;
      return;
    }
    // Adjacent components: the key goes on below high with low's prefix, at
    // the first place where low leaves room.
    for (int32_t k = i + 1;; ++k) {
      if (k >= kTumblerMaxComponents) Overflow(2206);
      if (k < lo.count && lo.c[k] < C) {
        SetLast(r, k, C - (C - lo.c[k]) / 2, 2206);
      } else if (k >= lo.count && k < hi.count && hi.c[k] != 0) {
        // Only past low's end: within low's components a key made from
        // high's would fall below low.
        SetLast(r, k, hi.c[k] / 2, 2206);
      } else if (k == lo.count) {
        SetLast(r, k, C / HalvingDivisor(k - i), 2206);
      } else {
        // Low's component is at the ceiling (or above it): keep it.
        r.c[k] = lo.c[k];
        continue;
      }
      *out = r;
      return;
    }
  }
  // The first m components are equal: only a low that is a proper prefix of
  // high leaves room.
  if (lo.count >= hi.count) Overflow(2207);
  int32_t i = m;
  while (i < hi.count && hi.c[i] == 0) r.c[i] = 0, ++i;
  if (i == hi.count) Overflow(2207);
  const uint32_t d = hi.c[i];
  const uint32_t e = HalvingDivisor(i + 1 - lo.count);
  if (d == 1) {
    r.c[i] = 0;
    SetLast(r, i + 1, C - C / e, 2208);
  } else {
    SetLast(r, i, d - std::max(d / e, 1u), 2208);
  }
  *out = r;
}

void Tumbler_StepUp(Tumbler* out, const Tumbler& key, const Tumbler& upper) {
  CheckKey(key, 2221);
  Tumbler r = key;
  const int32_t last = r.count - 1;
  if (r.c[last] < C - 63) {
    r.c[last] += 64;
  } else {
    SetLast(r, r.count, 64, 2209);
  }
  if (upper.count == 0 || Tumbler_Compare(r, upper) < 0) {
    *out = r;
    return;
  }
  r = key;
  SetLast(r, r.count, 64, 2209);
  if (Tumbler_Compare(r, upper) < 0) {
    *out = r;
    return;
  }
  Tumbler_Between(out, &key, &upper);
}

void Tumbler_StepDown(Tumbler* out, const Tumbler& key, const Tumbler& lower) {
  CheckKey(key, 2222);
  Tumbler r = key;
  const int32_t last = r.count - 1;
  const uint32_t x = r.c[last];
  if (x > 64) {
    r.c[last] = x - 64;
  } else if (x >= 1) {
    r.c[last] = x - 1;
    SetLast(r, r.count, C - 64, 2210);
  } else {
    const int32_t j = LastNonZeroBefore(r, last);
    if (j < 0) Overflow(2211);
    r.c[j] -= 1;
    SetLast(r, j + 1, C - 64, 2211);
  }
  if (Tumbler_Compare(r, lower) > 0) {
    *out = r;
    return;
  }
  r = lower;
  SetLast(r, r.count, C - 64, 2212);
  if (Tumbler_Compare(r, key) < 0) {
    *out = r;
    return;
  }
  Tumbler_Between(out, &lower, &key);
}

// ---- Packed form ----

size_t Tumbler_Pack(const Tumbler& t, uint8_t* buffer) {
  const int32_t n = std::clamp(t.count, 0, kTumblerMaxComponents);
  size_t length = 1;
  buffer[0] = static_cast<uint8_t>(n);
  for (int32_t i = 0; i < n; ++i) length += Varint_Put32(t.c[i], buffer + length);
  return length;
}

size_t Tumbler_Unpack(Tumbler* out, std::span<const uint8_t> bytes) {
  if (bytes.empty()) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2213, kMsgInvalidData);
  const uint8_t n = bytes[0];
  if (n > kTumblerMaxComponents) Overflow(2214);
  Tumbler r;
  size_t pos = 1;
  for (int32_t i = 0; i < n; ++i) {
    // A varint ends at the first byte with its top bit clear, after at most
    // five bytes for a 32-bit value.
    size_t end = pos;
    while (end < bytes.size() && end - pos < kVarint32Max && (bytes[end] & 0x80)) ++end;
    if (end >= bytes.size() || end - pos >= kVarint32Max)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2215, kMsgInvalidData);
    pos += Varint_Get32(&r.c[i], bytes.data() + pos);
  }
  r.count = n;
  *out = r;
  return pos;
}

namespace {

// Skips `count` varints.
const uint8_t* SkipVarints(const uint8_t* p, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) p += Varint_Length(p);
  return p;
}

}  // namespace

int Tumbler_CompareWithPacked(const Tumbler& t, const uint8_t** cursor) {
  const uint8_t* p = *cursor;
  const uint32_t n = *p++;
  const uint32_t tn = static_cast<uint32_t>(std::max(t.count, 0));
  int result = 0;
  uint32_t read = 0;
  while (read < n && read < tn) {
    uint32_t v;
    p += Varint_Get32(&v, p);
    ++read;
    if (t.c[read - 1] != v) {
      result = t.c[read - 1] < v ? -1 : 1;
      break;
    }
  }
  if (result == 0) result = tn < n ? -1 : (tn > n ? 1 : 0);
  *cursor = SkipVarints(p, n - read);
  return result;
}

int Tumbler_ComparePacked(const uint8_t** a, const uint8_t** b) {
  const uint8_t* pa = *a;
  const uint8_t* pb = *b;
  const uint32_t na = *pa++;
  const uint32_t nb = *pb++;
  uint32_t read = 0;
  int result = 0;
  if (na != 0 && nb != 0) {
    for (;;) {
      uint32_t va;
      uint32_t vb;
      pa += Varint_Get32(&va, pa);
      pb += Varint_Get32(&vb, pb);
      ++read;
      if (va != vb) {
        result = va > vb ? 1 : -1;
        break;
      }
      const bool a_last = read == na;
      const bool b_last = read == nb;
      if (a_last || b_last) {
        result = a_last && b_last ? 0 : (a_last ? -1 : 1);
        break;
      }
    }
  } else {
    result = na == nb ? 0 : (na == 0 ? -1 : 1);
  }
  *a = SkipVarints(pa, na - std::min(na, read));
  *b = SkipVarints(pb, nb - std::min(nb, read));
  return result;
}

size_t Tumbler_CopyPacked(uint8_t* destination, const uint8_t* source) {
  const uint32_t n = source[0];
  destination[0] = source[0];
  size_t length = 1;
  for (uint32_t i = 0; i < n; ++i) length += Varint_Copy(destination + length, source + length);
  return length;
}

size_t Tumbler_PackedLength(const uint8_t* packed) {
  return static_cast<size_t>(SkipVarints(packed + 1, packed[0]) - packed);
}

}  // namespace kelto::store
