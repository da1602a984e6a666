// The libcrypto calls of the pass-phrase security against the primitives'
// published test vectors: scrypt (RFC 7914), HKDF-SHA256 (RFC 5869), AES key
// wrap (RFC 3394) and XTS-AES-128 (IEEE 1619), SHA-256 (FIPS 180-2).
#include "server/store/src/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::store {

namespace {

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    while (text[i] == ' ') ++i;
    out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

std::vector<uint8_t> Text(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(CipherVectorTest, Sha256) {
  uint8_t out[32];
  Crypto_Sha256(Text("abc"), out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // In two pieces, as the pass key hashes its label and its phrase.
  Crypto_Sha256(Text("a"), Text("bc"), out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// The last case needs 16 MiB, more than the library allows unless told: it
// shows that the limit is passed.
TEST(CipherVectorTest, ScryptRfc7914) {
  struct Case {
    const char* password;
    const char* salt;
    unsigned log2n, r, p;
    const char* key;
  };
  const Case cases[] = {
      {"", "", 4, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 10, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 14, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::vector<uint8_t> out(64);
    ASSERT_TRUE(Crypto_Scrypt(Text(c.password), Text(c.salt), c.log2n, c.r, c.p, out));
    EXPECT_EQ(out, Hex(c.key));
  }
}

TEST(CipherVectorTest, HkdfRfc5869) {
  const std::vector<uint8_t> ikm(22, 0x0b);
  std::vector<uint8_t> out(42);
  // Test case 1: salt and info.
  ASSERT_TRUE(Crypto_Hkdf(ikm, Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), out));
  EXPECT_EQ(out, Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // Test case 3: neither (the default salt).
  ASSERT_TRUE(Crypto_Hkdf(ikm, {}, {}, out));
  EXPECT_EQ(out, Hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(CipherVectorTest, KeyWrapRfc3394) {
  const std::vector<uint8_t> kek = Hex("000102030405060708090A0B0C0D0E0F");
  const std::vector<uint8_t> key = Hex("00112233445566778899AABBCCDDEEFF");
  const std::vector<uint8_t> wrapped = Hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");
  const std::span<const uint8_t, 16> k(kek.data(), 16);
  std::vector<uint8_t> out(24);
  ASSERT_TRUE(Crypto_KeyWrap(k, key, out));
  EXPECT_EQ(out, wrapped);
  std::vector<uint8_t> back(16);
  ASSERT_TRUE(Crypto_KeyUnwrap(k, wrapped, back));
  EXPECT_EQ(back, key);
  // The integrity check: one changed bit anywhere, or another key, fails.
  for (size_t i = 0; i < wrapped.size(); ++i) {
    std::vector<uint8_t> damaged = wrapped;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(Crypto_KeyUnwrap(k, damaged, back)) << "byte " << i;
  }
  std::vector<uint8_t> other = kek;
  other[15] ^= 0x80;
  EXPECT_FALSE(Crypto_KeyUnwrap(std::span<const uint8_t, 16>(other.data(), 16), wrapped, back));
}

// Vectors 2 and 3 (whole blocks) and 15 to 18 (ciphertext stealing over 17
// to 20 bytes). The data unit sequence number is the tweak's low bytes,
// little-endian, as our tweak puts the page.
TEST(CipherVectorTest, XtsIeee1619) {
  struct Case {
    const char* key1;
    const char* key2;
    uint64_t unit;
    const char* plain;
    const char* cipher;
  };
  const std::string k1 = "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0";
  const std::string kb = "bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0";
  const Case cases[] = {
      {"11111111111111111111111111111111", "22222222222222222222222222222222", 0x3333333333,
       "4444444444444444444444444444444444444444444444444444444444444444",
       "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
      {k1.c_str(), "22222222222222222222222222222222", 0x3333333333,
       "4444444444444444444444444444444444444444444444444444444444444444",
       "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
      {k1.c_str(), kb.c_str(), 0x123456789a, "000102030405060708090a0b0c0d0e0f10",
       "6c1625db4671522d3d7599601de7ca09ed"},
      {k1.c_str(), kb.c_str(), 0x123456789a, "000102030405060708090a0b0c0d0e0f1011",
       "d069444b7a7e0cab09e24447d24deb1fedbf"},
      {k1.c_str(), kb.c_str(), 0x123456789a, "000102030405060708090a0b0c0d0e0f101112",
       "e5df1351c0544ba1350b3363cd8ef4beedbf9d"},
      {k1.c_str(), kb.c_str(), 0x123456789a, "000102030405060708090a0b0c0d0e0f10111213",
       "9d84c813f719aa2c7be3f66171c7c5c2edbf9dac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    std::vector<uint8_t> key = Hex(std::string(c.key1) + c.key2);
    XtsCipher x;
    ASSERT_TRUE(x.SetKey(std::span<const uint8_t, 32>(key.data(), 32)));
    uint8_t tweak[16];
    Xts_Tweak(c.unit, 0, tweak);
    std::vector<uint8_t> data = Hex(c.plain);
    ASSERT_TRUE(x.Encrypt(tweak, data.data(), data.size()));
    EXPECT_EQ(data, Hex(c.cipher));
    ASSERT_TRUE(x.Decrypt(tweak, data.data(), data.size()));
    EXPECT_EQ(data, Hex(c.plain));
  }
}

// The spans are enciphered at their own length, under a tweak that changes
// with the page and the offset; a span too short for the cipher is refused,
// and so is a key whose halves are equal (vector 1's all-zero key).
TEST(CipherVectorTest, XtsTweaksAndLimits) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  XtsCipher x;
  ASSERT_TRUE(x.SetKey(std::span<const uint8_t, 32>(key.data(), 32)));
  const std::vector<uint8_t> plain(264, 'k');
  std::vector<std::vector<uint8_t>> seen;
  for (auto [page, offset] : {std::pair<uint64_t, uint32_t>{0, 432}, {0, 704}, {1, 432}, {uint64_t{1} << 40, 432}}) {
    uint8_t tweak[16];
    Xts_Tweak(page, offset, tweak);
    std::vector<uint8_t> data = plain;
    ASSERT_TRUE(x.Encrypt(tweak, data.data(), data.size()));
    for (const auto& other : seen) EXPECT_NE(data, other);
    seen.push_back(data);
    ASSERT_TRUE(x.Decrypt(tweak, data.data(), data.size()));
    EXPECT_EQ(data, plain);
  }
  uint8_t tweak[16] = {};
  uint8_t short_span[15] = {};
  EXPECT_FALSE(x.Encrypt(tweak, short_span, sizeof(short_span)));
  const std::vector<uint8_t> equal_halves(32, 0);
  XtsCipher y;
  EXPECT_FALSE(y.SetKey(std::span<const uint8_t, 32>(equal_halves.data(), 32)));
  EXPECT_FALSE(y.Encrypt(tweak, short_span, 16));
}

}  // namespace

}  // namespace kelto::store
