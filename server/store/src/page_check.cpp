// The page check of infobase-family files.
#include "server/store/page_check.h"

#include <cstring>

namespace kelto::store {

namespace {

// ---- The check tables ----

struct CheckTables {
  uint16_t t1[256];
  uint16_t t2[256];
};

constexpr CheckTables MakeTables() {
  CheckTables t{};
  constexpr uint16_t kBits[8] = {0xD219, 0xA0F2, 0x4524, 0x8A48, 0x1051, 0x20A3, 0x4146, 0x828C};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    t.t1[i] = static_cast<uint16_t>(c);
    uint16_t v = 0;
    for (int k = 0; k < 8; ++k)
      if (i & (1u << k)) v ^= kBits[k];
    t.t2[i] = v;
  }
  return t;
}

constexpr CheckTables kTables = MakeTables();
static_assert(kTables.t1[1] == 0xC0C1 && kTables.t1[128] == 0xA001);

// One step of the register without its byte: a linear map of the 16 bits
// (both tables are linear), so k steps over bytes c0 ... c(k-1) give
// M^k(a) ^ M^(k-1)(c0) ^ ... ^ M(c(k-2)) ^ c(k-1). The wide tables hold
// those powers of M for one byte each, so that a block of kWide bytes is
// taken in one step of independent look-ups with the same result as kWide
// single steps.
constexpr uint16_t Step(uint16_t a) { return static_cast<uint16_t>(kTables.t1[a >> 8] ^ kTables.t2[a & 0xFF]); }

constexpr size_t kWide = 16;

struct WideTables {
  uint16_t reg_hi[256];         // M^kWide of the register's high byte
  uint16_t reg_lo[256];         // M^kWide of its low byte
  uint16_t byte[kWide - 1][256];  // byte[j]: M^(kWide - 1 - j) of byte j of the block
};

constexpr uint16_t Power(uint16_t v, size_t k) {
  for (size_t i = 0; i < k; ++i) v = Step(v);
  return v;
}

constexpr WideTables MakeWideTables() {
  WideTables w{};
  for (unsigned x = 0; x < 256; ++x) {
    w.reg_hi[x] = Power(static_cast<uint16_t>(x << 8), kWide);
    w.reg_lo[x] = Power(static_cast<uint16_t>(x), kWide);
    for (size_t j = 0; j + 1 < kWide; ++j) w.byte[j][x] = Power(static_cast<uint16_t>(x), kWide - 1 - j);
  }
  return w;
}

constexpr WideTables kWideTables = MakeWideTables();

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}


}  // namespace

// ---- The page check ----

void PageCheck_Compute(uint16_t* value, std::span<const uint8_t> data, uint16_t seed) {
  uint32_t a = seed;
  const uint8_t* p = data.data();
  size_t n = data.size();
  const WideTables& w = kWideTables;
  for (; n >= kWide; n -= kWide, p += kWide) {
    // Byte j of the block is byte j % 8 of word j / 8 (any byte order: the
    // bytes are taken out by their place in memory).
    uint8_t b[kWide];
    const uint64_t lo = Load64(p), hi = Load64(p + 8);
    std::memcpy(b, &lo, 8);
    std::memcpy(b + 8, &hi, 8);
    uint32_t x = w.reg_hi[a >> 8] ^ w.reg_lo[a & 0xFF];
    uint32_t y = w.byte[0][b[0]] ^ w.byte[1][b[1]] ^ w.byte[2][b[2]] ^ w.byte[3][b[3]];
    uint32_t z = w.byte[4][b[4]] ^ w.byte[5][b[5]] ^ w.byte[6][b[6]] ^ w.byte[7][b[7]];
    uint32_t u = w.byte[8][b[8]] ^ w.byte[9][b[9]] ^ w.byte[10][b[10]] ^ w.byte[11][b[11]];
    uint32_t v = w.byte[12][b[12]] ^ w.byte[13][b[13]] ^ w.byte[14][b[14]] ^ b[15];
    a = x ^ y ^ z ^ u ^ v;
  }
  for (; n > 0; --n, ++p) a = kTables.t1[a >> 8] ^ kTables.t2[a & 0xFF] ^ *p;
  *value = static_cast<uint16_t>(a);
}

bool PageCheck_Verify(uint16_t stored, std::span<const uint8_t> data, uint16_t seed) {
  uint16_t value;
  PageCheck_Compute(&value, data, seed);
  return value == stored;
}

}  // namespace kelto::store
