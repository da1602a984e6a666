// Record layouts: variable numbers, pack and unpack in the file roles, key
// comparison, separators and damaged stored forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/legacy/v3_layout.h"

namespace kelto::legacy {
namespace {

// A record with every letter: key fields first (N, L, T), then the rest.
constexpr V3LayoutPair kAll[] = {
    {'N', 8, 32},  {'L', 40, 0}, {'T', 44, 0},  {'l', 304, 0}, {'m', 308, 0},
    {'S', 312, 0}, {'s', 314, 0}, {'p', 316, 16}, {'b', 332, 8}, {'z', 342, 0},
    {'R', 344, 0}, {'o', 350, 0}, {'v', 356, 0}, {'i', 362, 0}, {'D', 380, 0},
    {0, 0, 0}};

V3Record Filled(uint16_t mode) {
  V3Record r(kAll);
  r.mode = mode;
  r.state = 3;
  r.SetText(8, "alpha");
  r.SetU32(40, 0x80000001u);
  const uint32_t pos[] = {1, 200, 70000};
  r.SetPosition(44, pos);
  r.SetU32(304, 16511);
  r.SetU32(308, 16512);
  r.SetU16(312, 7);
  r.SetU16(314, 65535);
  r.SetText(316, "note");
  const uint8_t bytes[] = {1, 2, 3};
  r.SetBytes(332, bytes);
  r.SetU16(342, 0x55);  // z: one byte
  r.SetLocation(344, {4000, 20});
  r.SetLocation(350, {5, 6});
  r.SetLocation(356, {7, 8});
  r.SetLocation(362, {9, 10});
  r.SetLocation(374, {11, 12});
  r.SetDouble(380, 2.5);
  return r;
}

TEST(V3Var, ThresholdsAndRoundTrip) {
  struct Case {
    uint32_t value;
    size_t size;
  } cases[] = {{0, 1},         {127, 1},        {128, 2},        {16511, 2},
               {16512, 3},     {2113663, 3},    {2113664, 4},    {270549119, 4},
               {270549120, 5}, {0xFFFFFFFF, 5}};
  for (const Case& c : cases) {
    uint8_t buf[5];
    EXPECT_EQ(V3Var_Size(c.value), c.size) << c.value;
    ASSERT_EQ(V3Var_Put(c.value, buf), c.size) << c.value;
    uint32_t back = 0;
    EXPECT_EQ(V3Var_Get(&back, {buf, c.size}), c.size);
    EXPECT_EQ(back, c.value);
    // Cut short, the number does not end inside the bytes.
    if (c.size > 1) {
      EXPECT_EQ(V3Var_Get(&back, {buf, c.size - 1}), 0u);
    }
  }
  // Five continued bytes, or a value past 32 bits, are refused.
  const uint8_t too_long[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  const uint8_t too_big[] = {0x8F, 0xFF, 0xFF, 0xFF, 0x7F};
  uint32_t v;
  EXPECT_EQ(V3Var_Get(&v, too_long), 0u);
  EXPECT_EQ(V3Var_Get(&v, too_big), 0u);
}

TEST(V3Layout, PackUnpackInEveryRole) {
  for (uint16_t code : {uint16_t{0x30A}, uint16_t{0x30B}}) {
    V3Format_Set(code, kV3LayoutLater);
    for (uint16_t mode : {kV3ModeFile, kV3ModeShadow, kV3ModePending}) {
      V3Record r = Filled(mode);
      std::vector<uint8_t> stored(r.StoredSize());
      ASSERT_EQ(r.Pack(stored.data()), stored.size());
      EXPECT_EQ(V3Layout_StoredLength(kAll, mode, stored), stored.size());
      V3Record back(kAll);
      back.mode = mode;
      ASSERT_EQ(back.Unpack(stored), stored.size());
      EXPECT_EQ(back.Text(8), "alpha");
      EXPECT_EQ(back.U32(40), 0x80000001u);
      EXPECT_EQ(back.Position(44), (std::vector<uint32_t>{1, 200, 70000}));
      EXPECT_EQ(back.U32(304), 16511u);
      EXPECT_EQ(back.U16(314), 65535);
      EXPECT_EQ(back.Text(316), "note");
      EXPECT_EQ(back.Bytes(332).size(), 3u);
      EXPECT_EQ(back.Location(344), (V3Location{4000, 20}));
      EXPECT_EQ(back.Double(380), 2.5);
      EXPECT_EQ(back.Location(362), (V3Location{9, 10}));
      // Letters that exist only in some roles are absent (and cleared) in the others.
      const bool pending = mode == kV3ModePending;
      EXPECT_EQ(back.U32(308), pending ? 16512u : 0u);
      EXPECT_EQ(back.U16(342) & 0xFF, pending ? 0x55 : 0);
      EXPECT_EQ(back.Location(356), (pending ? V3Location{7, 8} : V3Location{}));
      EXPECT_EQ(back.Location(374), (mode != kV3ModeFile ? V3Location{11, 12} : V3Location{}));
      const bool has_o = mode != kV3ModeFile || code <= 0x30A;
      EXPECT_EQ(back.Location(350), (has_o ? V3Location{5, 6} : V3Location{})) << code;
      EXPECT_EQ(back.state, mode == kV3ModeFile ? 0 : 3);
    }
  }
  V3Format_Set(0x400, kV3LayoutLater);
}

TEST(V3Layout, MinorFifteenOmitsTheOLocationInTheFile) {
  V3Record r = Filled(kV3ModeFile);
  V3Format_Set(0x30A, kV3LayoutLater);
  size_t with = r.StoredSize();
  V3Format_Set(0x30B, kV3LayoutLater);
  size_t without = r.StoredSize();
  EXPECT_EQ(with - without, 2u);  // var(5) var(6)
  V3Format_Set(0x400, kV3LayoutLater);
}

TEST(V3Layout, EmptyLocationIsOneZeroByte) {
  constexpr V3LayoutPair layout[] = {{'R', 8, 0}, {0, 0, 0}};
  V3Record r(layout);
  uint8_t out[8];
  ASSERT_EQ(r.Pack(out), 1u);
  EXPECT_EQ(out[0], 0);
  r.SetLocation(8, {3, 4});
  EXPECT_EQ(r.Unpack({out, 1}), 1u);
  EXPECT_EQ(r.Location(8), V3Location{});
}

std::vector<uint8_t> Packed(const V3Record& r) {
  std::vector<uint8_t> out(r.StoredSize());
  r.Pack(out.data());
  return out;
}

TEST(V3Layout, KeyOrder) {
  constexpr V3LayoutPair pos_layout[] = {{'T', 8, 0}, {'l', 268, 0}, {0, 0, 0}};
  auto pos = [&](std::vector<uint32_t> c) {
    V3Record r(pos_layout);
    r.SetPosition(8, c);
    r.SetU32(268, 99);  // not a key letter: ignored by the comparisons
    return r;
  };
  V3Record a = pos({1, 2}), b = pos({1, 2, 3}), c = pos({1, 3});
  EXPECT_LT(a.CompareWithKey(Packed(b)), 0);
  EXPECT_GT(c.CompareWithKey(Packed(b)), 0);
  EXPECT_EQ(a.CompareWithKey(Packed(pos({1, 2}))), 0);
  EXPECT_LT(V3Layout_CompareKeys(pos_layout, Packed(a), Packed(b)), 0);
  EXPECT_GT(V3Layout_CompareKeys(pos_layout, Packed(c), Packed(b)), 0);

  constexpr V3LayoutPair l_layout[] = {{'L', 8, 0}, {0, 0, 0}};
  V3Record low(l_layout), other(l_layout);
  low.SetU32(8, 0x80000000u);
  for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000001u}) {
    other.SetU32(8, v);
    EXPECT_LT(low.CompareWithKey(Packed(other)), 0) << v;
    EXPECT_GT(V3Layout_CompareKeys(l_layout, Packed(other), Packed(low)), 0) << v;
  }

  constexpr V3LayoutPair s_layout[] = {{'S', 8, 0}, {'D', 10, 0}, {0, 0, 0}};
  V3Record s1(s_layout), s2(s_layout);
  s1.SetU16(8, 5);
  s2.SetU16(8, 5);
  s1.SetDouble(10, -1.5);
  s2.SetDouble(10, 0.25);
  EXPECT_LT(s1.CompareWithKey(Packed(s2)), 0);
}

TEST(V3Layout, Separators) {
  constexpr V3LayoutPair layout[] = {{'N', 8, 32}, {'L', 40, 0}, {0, 0, 0}};
  auto key = [&](const char* text, uint32_t n) {
    V3Record r(layout);
    r.SetText(8, text);
    r.SetU32(40, n);
    return Packed(r);
  };
  struct Case {
    const char* a;
    uint32_t an;
    const char* b;
    uint32_t bn;
    std::vector<uint8_t> separator;
  } cases[] = {
      {"abcd", 1, "abxy", 2, {'a', 'b', 'x', 0, 2}},
      {"ab", 5, "ab", 7, {'a', 'b', 0, 7}},
      {"", 0, "q", 300, {'q', 0, 0x81, 0x2C}},
  };
  for (const Case& c : cases) {
    auto a = key(c.a, c.an), b = key(c.b, c.bn);
    std::vector<uint8_t> out(b.size() + 1);
    size_t n = V3Layout_Separator(layout, a, b, out.data());
    out.resize(n);
    EXPECT_EQ(out, c.separator) << c.a << " / " << c.b;
    EXPECT_GT(V3Layout_CompareKeys(layout, out, a), 0);
    EXPECT_LE(V3Layout_CompareKeys(layout, out, b), 0);
  }
}

TEST(V3Layout, DamagedStoredFormsAreRefused) {
  constexpr V3LayoutPair layout[] = {{'N', 8, 8}, {'T', 16, 0}, {'b', 276, 4}, {0, 0, 0}};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"text without its zero", {'a', 'b'}},
      {"text longer than its room", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0, 0, 0}},
      {"position of 65 components", {'a', 0, 65}},
      {"component cut short", {'a', 0, 1, 0x81}},
      {"bytes longer than their room", {'a', 0, 0, 5, 1, 2, 3, 4, 5}},
      {"bytes past the end", {'a', 0, 0, 3, 1}},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) {
    V3Record r(layout);
    EXPECT_THROW(r.Unpack(c.bytes), V3FormError) << c.what;
    EXPECT_THROW(V3Layout_StoredLength(layout, kV3ModeFile, c.bytes), V3FormError) << c.what;
  }
  EXPECT_THROW(V3Layout_CompareKeys(layout, std::vector<uint8_t>{'a'}, std::vector<uint8_t>{'a', 0, 0}),
               V3FormError);
}

}  // namespace
}  // namespace kelto::legacy
