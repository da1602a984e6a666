// The page check of infobase-family files.
#include "server/store/page_check.h"

#include <bit>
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

constexpr size_t kWide = 32;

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
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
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
    // Byte j of the block is byte j % 8 of word j / 8, counted from the
    // word's low end (the words are read little-endian); the last byte
    // enters as it is. Four sums keep the look-ups independent.
    uint32_t sum[4] = {static_cast<uint32_t>(w.reg_hi[a >> 8] ^ w.reg_lo[a & 0xFF]), 0, 0, 0};
    for (size_t k = 0; k < kWide / 8; ++k) {
      const uint64_t word = Load64(p + 8 * k);
      for (size_t j = 0; j < 8; ++j) {
        const size_t at = 8 * k + j;
        const uint8_t c = static_cast<uint8_t>(word >> (8 * j));
        sum[at % 4] ^= at + 1 < kWide ? w.byte[at][c] : c;
      }
    }
    a = sum[0] ^ sum[1] ^ sum[2] ^ sum[3];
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
