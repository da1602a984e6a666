/*
 * Checks the packed form of ids, the item length rule and the link-type lookup against exact
 * values. A packed id is a header byte with a two-bit code for each of four words, then the bytes
 * of the words that need them. Decompressing returns the end of what it read, or null when the
 * input is cut off.
 */
#include "lib/text/text_codes.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/text_test_util.h"

namespace kelto::text {

namespace {

using text_test::Bytes;

// IdCodec_Compress is given no buffer size, so kPackedIdMax has to cover the worst case: the
// header and four raw words, 17 bytes.
Bytes Pack(const tagNFOID& id) {
  uint8_t buf[kPackedIdMax];
  uint8_t* end = IdCodec_Compress(buf, id);
  return Bytes(buf, end);
}

TEST(IdCodec, WordSizesAndBytes) {
  struct Case {
    uint32_t word;
    Bytes packed;  // header byte, then the word's bytes
  };
  // Digits of seven bits come highest first, and each continued digit counts one more: FF 7F is
  // (127 + 1) * 128 + 127 = 16511. Three digits end at 2113663; larger words take code 1 and four
  // little-endian bytes.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x02, 0x01}},
      {127, {0x02, 0x7F}},
      {128, {0x02, 0x80, 0x00}},
      {16511, {0x02, 0xFF, 0x7F}},
      {16512, {0x02, 0x80, 0x80, 0x00}},
      {2113663, {0x02, 0xFF, 0xFF, 0x7F}},
      {2113664, {0x01, 0x80, 0x40, 0x20, 0x00}},
      {0xFFFFFFFF, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const tagNFOID id{{c.word, 0, 0, 0}};
    EXPECT_EQ(Pack(id), c.packed);
    // Starts nonzero, so words that take no bytes must be written as 0.
    tagNFOID back{{9, 9, 9, 9}};
    const Bytes& p = c.packed;
    EXPECT_EQ(IdCodec_Decompress(p.data(), p.data() + p.size(), back), p.data() + p.size());
    EXPECT_EQ(back, id);
  }
}

// Header 0x48 is 01 00 10 00 in binary: word 1 has code 2 (one digit, 5), word 3 code 1 (3000000
// is 0x2DC6C0).
TEST(IdCodec, WordOrderAndRandomRoundTrip) {
  // Word 0 in the lowest two bits, bytes in word order.
  EXPECT_EQ(Pack(tagNFOID{{0, 5, 0, 3000000}}), (Bytes{0x48, 0x05, 0xC0, 0xC6, 0x2D, 0x00}));

  std::mt19937 rng(7);
  const uint32_t edges[] = {0, 1, 127, 128, 16511, 16512, 2113663, 2113664, 0xFFFFFFFF};
  for (int i = 0; i < 20000; ++i) {
    tagNFOID id;
    // The random shift varies the bit width, so short forms turn up as well as raw words.
    for (uint32_t& w : id.w) w = (rng() & 1) ? edges[rng() % 9] : rng() >> (rng() % 32);
    const Bytes p = Pack(id);
    ASSERT_LE(p.size(), kPackedIdMax);
    tagNFOID back{};
    ASSERT_EQ(IdCodec_Decompress(p.data(), p.data() + p.size(), back), p.data() + p.size());
    ASSERT_EQ(back, id);
    // Every shorter prefix is cut off.
    for (size_t n = 0; n < p.size(); ++n)
      ASSERT_EQ(IdCodec_Decompress(p.data(), p.data() + n, back), nullptr);
  }
}

TEST(IdCodec, CodeThreeAndLongDigitRuns) {
  tagNFOID id{{1, 1, 1, 1}};
  // Words of code 3 read as 0 and take no bytes.
  const Bytes threes = {0xFF};
  EXPECT_EQ(IdCodec_Decompress(threes.data(), threes.data() + 1, id), threes.data() + 1);
  EXPECT_EQ(id, tagNFOID{});
  // A third digit ends the word even with its top bit set.
  const Bytes run = {0x02, 0x80, 0x80, 0x80, 0x80};
  // The fifth byte stays unread, and the third digit counts as 0 without its top bit.
  EXPECT_EQ(IdCodec_Decompress(run.data(), run.data() + run.size(), id), run.data() + 4);
  EXPECT_EQ(id.w[0], 16512u);
}

TEST(TextCode, ItemLength) {
  struct Case {
    Bytes bytes;
    size_t size;
    bool transient;
  };
  // Sizes follow from the header alone: 0x81 0x02 means 0x102 = 258 data bytes after 4 header
  // bytes. A size above the bytes given tells the caller to fetch more. A transparent group counts
  // only its header, not its content.
  const Case cases[] = {
      {{}, 0, false},
      {{'a'}, 1, false},
      {{kCodeParaEnd}, 1, false},
      {{kCodeProximity}, 1, false},
      {{kCodePageMark}, 1, true},
      {{kCodeHit}, 1, true},
      {{kCodeIgnored15}, 1, true},
      {{kCodeAttribute, 1}, 2, false},
      {{kCodeAttribute, kAttrUnderlineDouble}, 2, false},
      {{kCodeAttribute, kAttrTagged}, 2, true},
      {{kCodeAttribute}, 2, false},                    // cut off
      {{kCodeChar, kSubComment, 5}, 8, false},
      {{kCodeChar, kSubComment, 0x81, 0x02}, 4 + 258, false},
      {{kCodeChar, kSubComment, 0x81}, 4, false},      // cut off in the length
      {{kCodeObject, kSubObjectData, 0}, 3, false},
      {{kCodeObject, kSubRecordId, 1}, 4, true},
      {{kCodeTransparent, 0, 2, 'a', 'b'}, 3, true},
      {{kCodeTransparent, 0, 0x80, 2}, 4, true},
      {{31, 9, 0}, 3, true},
      {{kCodeLink, 1}, 3, false},                      // cut off in the header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_test::Hex(c.bytes.data(), c.bytes.size()));
    const TextItemLength got = TextCode_ItemLength(c.bytes);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.transient, c.transient);
  }
}

// Whole names only. Link items store the index, so moving entries would change the links in stored
// text.
TEST(TextCode, LinkTypeTable) {
  EXPECT_EQ(LinkType_Find("Jump"), 0);
  EXPECT_EQ(LinkType_Find("inter zezuvaze QUERY"), 3);
  EXPECT_EQ(LinkType_Find("popup"), 6);
  EXPECT_EQ(LinkType_Find("Program"), 7);
  EXPECT_EQ(LinkType_Find("Programs"), -1);
  EXPECT_EQ(LinkType_Find(""), -1);
  EXPECT_EQ(LinkType_Find("Web"), -1);
}

}  // namespace

}  // namespace kelto::text
