// The page check takes its input several bytes a step; the stored values
// must stay those of the one-byte register, at every length, alignment and
// seed (a wrong wide table or a block boundary off by one shows here).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "server/store/page_check.h"

namespace kelto::store {

namespace {

// The register one byte a step, with the tables built from their
// definitions (reflected CRC-16 of 0xA001; the linear table's bit entries).
uint16_t OneByteAStep(const uint8_t* p, size_t n, uint16_t seed) {
  static const auto tables = [] {
    std::vector<uint16_t> t(512);
    const uint16_t bits[8] = {0xD219, 0xA0F2, 0x4524, 0x8A48, 0x1051, 0x20A3, 0x4146, 0x828C};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
      t[i] = static_cast<uint16_t>(c);
      uint16_t v = 0;
      for (int k = 0; k < 8; ++k)
        if (i & (1u << k)) v ^= bits[k];
      t[256 + i] = v;
    }
    return t;
  }();
  uint16_t a = seed;
  for (size_t i = 0; i < n; ++i) a = static_cast<uint16_t>(tables[a >> 8] ^ tables[256 + (a & 0xFF)] ^ p[i]);
  return a;
}

TEST(PageCheckWideTest, SameValuesAsOneByteAStep) {
  std::mt19937 rng(2024);
  std::vector<uint8_t> buffer(4100 + 16);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {127u, 128u, 129u, 255u, 256u, 257u, 319u, 320u, 383u, 1020u, 4091u, 4092u, 4096u, 4100u})
    lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t offset : {0u, 1u, 3u, 7u, 13u}) {
      const uint16_t seed = static_cast<uint16_t>(rng());
      SCOPED_TRACE(testing::Message() << "length " << n << " offset " << offset << " seed " << seed);
      uint16_t v = 0;
      PageCheck_Compute(&v, std::span<const uint8_t>(buffer.data() + offset, n), seed);
      EXPECT_EQ(v, OneByteAStep(buffer.data() + offset, n, seed));
    }
  }
  // Bytes at both ends of the register's range in every place of a block.
  std::vector<uint8_t> ones(48, 0xFF);
  for (uint16_t seed : {0x0000, 0xFFFF, 0x8001}) {
    uint16_t v = 0;
    PageCheck_Compute(&v, ones, seed);
    EXPECT_EQ(v, OneByteAStep(ones.data(), ones.size(), seed));
  }
}

// Every length up to two pages, each at an alignment of its own (all 64
// places of a vector row come round), and every alignment at the lengths
// where the vector path starts and where a page and its header blocks end:
// the values are those of the one-byte register whichever path the
// processor takes.
TEST(PageCheckWideTest, EveryLengthAndAlignment) {
  std::mt19937 rng(77);
  std::vector<uint8_t> buffer(8192 + 64);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
  for (size_t n = 0; n <= 8192; ++n) {
    const size_t offset = (n * 37) % 64;
    const uint16_t seed = static_cast<uint16_t>(rng());
    uint16_t v = 0;
    PageCheck_Compute(&v, std::span<const uint8_t>(buffer.data() + offset, n), seed);
    ASSERT_EQ(v, OneByteAStep(buffer.data() + offset, n, seed)) << "length " << n << " offset " << offset;
    ASSERT_EQ(PageCheck_Verify(v, std::span<const uint8_t>(buffer.data() + offset, n), seed), true);
  }
  for (size_t offset = 0; offset < 64; ++offset) {
    for (size_t n : {255u, 256u, 257u, 320u, 1022u, 4092u, 4095u, 4096u, 8128u, 8192u}) {
      const uint16_t seed = static_cast<uint16_t>(rng());
      uint16_t v = 0;
      PageCheck_Compute(&v, std::span<const uint8_t>(buffer.data() + offset, n), seed);
      ASSERT_EQ(v, OneByteAStep(buffer.data() + offset, n, seed)) << "length " << n << " offset " << offset;
    }
  }
}

}  // namespace

}  // namespace kelto::store
