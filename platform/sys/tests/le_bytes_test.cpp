/*
 * Checks reading, writing and appending of 16, 32 and 64 bit words against byte arrays in
 * little-endian order, at odd offsets as well as even ones.
 */
#include "platform/sys/le_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kelto::sys {

namespace {

// Words worked out by hand from their bytes, lowest byte first; the top bits
// set catch a sign extension or a shift done in int.
TEST(LeBytes, ReadsWordsLowestByteFirstAtAnyOffset) {
  // 0xAA sits before the first word so that reads start at an odd address. The last read, eight
  // bytes from index 7, ends exactly on the final 0x80.
  const uint8_t b[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                       0x08, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(Get16(b + 1), 0x0201);
  EXPECT_EQ(Get32(b + 1), 0x04030201u);
  EXPECT_EQ(Get64(b + 1), 0x0807060504030201ull);
  EXPECT_EQ(Get16(b + 9), 0x80FF);
  EXPECT_EQ(Get32(b + 11), 0x80000000u);
  EXPECT_EQ(Get64(b + 7), 0x8000000080FF0807ull);
  // Compiles only while Get32 can run in a constant expression.
  static_assert(Get32(std::array<uint8_t, 4>{0x78, 0x56, 0x34, 0x12}.data()) == 0x12345678u);
}

TEST(LeBytes, WritesExactlyTheWordsBytes) {
  std::array<uint8_t, 16> b;
  // The words take 2 + 4 + 8 bytes from index 1, so bytes 0 and 15 must keep this fill.
  b.fill(0xEE);
  Put16(b.data() + 1, 0xBEEF);
  Put32(b.data() + 3, 0x80402010u);
  Put64(b.data() + 7, 0x0102030405060708ull);
  const std::array<uint8_t, 16> expected = {0xEE, 0xEF, 0xBE, 0x10, 0x20, 0x40, 0x80, 0x08,
                                            0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xEE};
  EXPECT_EQ(b, expected);
}

TEST(LeBytes, AppendsAtTheEnd) {
  std::vector<uint8_t> v = {0x99};
  Append16(v, 0x1234);
  Append32(v, 0xCAFEF00Du);
  Append64(v, 0x8000000000000001ull);
  const std::vector<uint8_t> expected = {0x99, 0x34, 0x12, 0x0D, 0xF0, 0xFE, 0xCA, 0x01,
                                         0,    0,    0,    0,    0,    0,    0x80};
  EXPECT_EQ(v, expected);
}

}  // namespace

}  // namespace kelto::sys
