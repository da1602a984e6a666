// The page check of infobase-family files.
#include "server/store/page_check.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELTO_PAGE_CHECK_LANES 1
#endif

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


// The register over bytes one block of kWide at a time (then one by one),
// from `a`.
uint32_t Blocks(uint32_t a, const uint8_t* p, size_t n) {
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
  return a;
}

#ifdef KELTO_PAGE_CHECK_LANES

// Lanes: the same sum split over kLanes interleaved registers. With the
// input cut into rows of kLanes bytes d(k, j), register j takes byte j of
// every row, s(j) = M^kLanes(s(j)) ^ d(k, j), and the value over the rows
// is the sum of M^(kLanes - 1 - j)(s(j)) (each byte still meets the power
// of M of its distance to the end). All registers take the same step, so 32 of them go
// in one vector: a register's low and high bytes lie in two vectors, and
// M^kLanes of a 16-bit value is the sum of the images of its four nibbles,
// each a 16-entry table per output byte (a byte shuffle). Two vectors of
// 32 registers each keep two steps in flight.
constexpr size_t kLanes = 64;

struct LaneTables {
  uint8_t step_lo[4][16];  // low byte of M^kLanes(v << 4q)
  uint8_t step_hi[4][16];  // its high byte
  uint16_t out[kLanes][4][16];  // M^(kLanes - 1 - j)(v << 4q), for the sum over the registers
};

constexpr LaneTables MakeLaneTables() {
  LaneTables t{};
  for (unsigned q = 0; q < 4; ++q) {
    for (unsigned v = 0; v < 16; ++v) {
      const uint16_t x = static_cast<uint16_t>(v << (4 * q));
      const uint16_t y = Power(x, kLanes);
      t.step_lo[q][v] = static_cast<uint8_t>(y);
      t.step_hi[q][v] = static_cast<uint8_t>(y >> 8);
      uint16_t z = x;  // M^0 first, for the last register
      for (size_t j = kLanes; j-- > 0;) {
        t.out[j][q][v] = z;
        z = Step(z);
      }
    }
  }
  return t;
}

constexpr LaneTables kLaneTables = MakeLaneTables();

// A 16-entry table in both halves of a vector.
__attribute__((target("avx2"), always_inline)) inline __m256i Table(const uint8_t* row) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

// The value from `seed` over n bytes (at least one row). The bytes before
// the first whole row are taken as the end of a row that begins with zero
// bytes, the seed standing as the last of them (a 16-bit "byte"): from a
// register of 0, zero bytes leave it 0 and the seed then sets it, as at the
// start of the one-register walk. Those registers are the values after that
// row, since every register is 0 before it.
__attribute__((target("avx2"))) uint32_t LanesAvx2(uint16_t seed, const uint8_t* p, size_t n) {
  const LaneTables& t = kLaneTables;
  const __m256i lo_t[4] = {Table(t.step_lo[0]), Table(t.step_lo[1]), Table(t.step_lo[2]), Table(t.step_lo[3])};
  const __m256i hi_t[4] = {Table(t.step_hi[0]), Table(t.step_hi[1]), Table(t.step_hi[2]), Table(t.step_hi[3])};
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const size_t head = n % kLanes;  // bytes before the first whole row
  alignas(32) uint8_t first_lo[kLanes] = {}, first_hi[kLanes] = {};
  const size_t at = kLanes - 1 - head;  // the seed's place
  first_lo[at] = static_cast<uint8_t>(seed);
  first_hi[at] = static_cast<uint8_t>(seed >> 8);
  std::memcpy(first_lo + kLanes - head, p, head);
  p += head;
  n -= head;
  // Registers 0-31 in lo[0]/hi[0], 32-63 in lo[1]/hi[1].
  __m256i lo[2], hi[2];
  for (int v = 0; v < 2; ++v) {
    lo[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(first_lo + 32 * v));
    hi[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(first_hi + 32 * v));
  }
  for (; n >= kLanes; n -= kLanes, p += kLanes) {
    for (int v = 0; v < 2; ++v) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * v));
      const __m256i n0 = _mm256_and_si256(lo[v], nibble);
      const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo[v], 4), nibble);
      const __m256i n2 = _mm256_and_si256(hi[v], nibble);
      const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi[v], 4), nibble);
      const __m256i new_lo = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_shuffle_epi8(lo_t[0], n0), _mm256_shuffle_epi8(lo_t[1], n1)),
          _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(lo_t[2], n2), _mm256_shuffle_epi8(lo_t[3], n3)), d));
      const __m256i new_hi = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_shuffle_epi8(hi_t[0], n0), _mm256_shuffle_epi8(hi_t[1], n1)),
          _mm256_xor_si256(_mm256_shuffle_epi8(hi_t[2], n2), _mm256_shuffle_epi8(hi_t[3], n3)));
      lo[v] = new_lo;
      hi[v] = new_hi;
    }
  }
  alignas(32) uint8_t out_lo[kLanes], out_hi[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out_lo), lo[0]);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out_lo + 32), lo[1]);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out_hi), hi[0]);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out_hi + 32), hi[1]);
  uint32_t sum = 0;
  for (size_t j = 0; j < kLanes; ++j) {
    const uint8_t l = out_lo[j], h = out_hi[j];
    sum ^= t.out[j][0][l & 15] ^ t.out[j][1][l >> 4] ^ t.out[j][2][h & 15] ^ t.out[j][3][h >> 4];
  }
  return sum;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif

}  // namespace

// ---- The page check ----

void PageCheck_Compute(uint16_t* value, std::span<const uint8_t> data, uint16_t seed) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
#ifdef KELTO_PAGE_CHECK_LANES
  // Worth its set-up from a few rows on: pages and the larger header blocks.
  if (n >= 4 * kLanes && HasAvx2()) {
    *value = static_cast<uint16_t>(LanesAvx2(seed, p, n));
    return;
  }
#endif
  *value = static_cast<uint16_t>(Blocks(seed, p, n));
}

bool PageCheck_Verify(uint16_t stored, std::span<const uint8_t> data, uint16_t seed) {
  uint16_t value;
  PageCheck_Compute(&value, data, seed);
  return value == stored;
}

}  // namespace kelto::store
