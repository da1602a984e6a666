#include "server/store/tumbler.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "testing/caught.h"

namespace kelto::store {

namespace {

constexpr uint32_t C = kTumblerCeiling;

Tumbler T(std::initializer_list<uint32_t> components) {
  Tumbler t;
  for (uint32_t c : components) t.c[t.count++] = c;
  return t;
}

std::vector<uint32_t> V(const Tumbler& t) { return std::vector<uint32_t>(t.c, t.c + t.count); }

void ExpectOverflow(const std::function<void()>& call) {
  const srv::ServerError e = testing::Caught(call);
  EXPECT_EQ(e.error_class(), srv::kErrGeneral);
  EXPECT_EQ(e.message_id(), kMsgTumblerOverflow);
}

struct BetweenCase {
  std::optional<Tumbler> low, high;
  std::vector<uint32_t> expected;  // empty: 4179
};

TEST(TumblerTest, BetweenTable) {
  const BetweenCase cases[] = {
      // C is 0xFFFFFFFA: half of it is 0x7FFFFFFD, and halfway from 7 up to
      // it is 0x80000001.
      {T({5}), T({6}), {5, 0x7FFFFFFDu}},
      {T({5, 7}), T({6}), {5, 0x80000001u}},
      {T({5}), T({6, 9}), {5, 4}},
      {T({2}), T({10}), {6}},
      {T({5}), T({5, 10}), {5, 5}},
      {T({5}), T({5, 1}), {5, 0, 0x7FFFFFFDu}},
      {std::nullopt, std::nullopt, {1}},
      {T({}), T({}), {1}},
      {T({7}), std::nullopt, {8}},
      {std::nullopt, T({7}), {6}},
      // Low's component at the ceiling is kept; a key made from high's next
      // component would fall below low.
      {T({5, C, 3}), T({6, 8}), {5, C, 0x7FFFFFFFu}},
      {T({5}), T({5}), {}},
      {T({5, 0}), T({5}), {}},
      {T({6}), T({5}), {}},  // low above high
      {T({5}), T({5, 0}), {}},
  };
  for (const BetweenCase& c : cases) {
    const Tumbler* low = c.low ? &*c.low : nullptr;
    const Tumbler* high = c.high ? &*c.high : nullptr;
    Tumbler out;
    if (c.expected.empty()) {
      ExpectOverflow([&] { Tumbler_Between(&out, low, high); });
      continue;
    }
    Tumbler_Between(&out, low, high);
    EXPECT_EQ(V(out), c.expected);
    if (low && low->count) {
      EXPECT_LT(Tumbler_Compare(*low, out), 0);
    }
    if (high && high->count) {
      EXPECT_LT(Tumbler_Compare(out, *high), 0);
    }
  }
}

TEST(TumblerTest, RepeatedInsertionStaysOrderedUntilOverflow) {
  // Always inserting just above the low neighbour halves the gap each time;
  // every key stays strictly between its neighbours until the components
  // run out, which raises 4179 instead of giving a key out of order.
  Tumbler low = T({1});
  const Tumbler high = T({2});
  try {
    for (int i = 0; i < 10000; ++i) {
      Tumbler mid;
      Tumbler_Between(&mid, &low, &high);
      ASSERT_LT(Tumbler_Compare(low, mid), 0);
      ASSERT_LT(Tumbler_Compare(mid, high), 0);
      low = mid;
    }
    FAIL() << "no overflow";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), kMsgTumblerOverflow);
  }
}

TEST(TumblerTest, NextAndPrevious) {
  struct Case {
    Tumbler in;
    bool next;
    std::vector<uint32_t> expected;  // empty: 4179
  };
  const Case cases[] = {
      {T({3, C + 1}), true, {4}},
      {T({C + 2}), true, {0xFFFFFFFCu, 64}},
      {T({1, 2}), true, {1, 3}},
      {T({C - 1}), true, {0xFFFFFFFAu}},
      {T({4, 0xFFFFFFFFu}), true, {}},  // no successor of its own: no wrap to 0
      {T({4, 0}), false, {3, 0xFFFFFFF9u}},
      {T({4, 1}), false, {4, 0, 0xFFFFFFFAu}},
      {T({4, 9}), false, {4, 8}},
      {T({0, 0}), false, {}},  // all zeros: nothing below
      {T({0}), false, {}},
  };
  for (const Case& c : cases) {
    Tumbler out;
    auto call = [&] { c.next ? Tumbler_Next(&out, c.in) : Tumbler_Prev(&out, c.in); };
    if (c.expected.empty()) {
      ExpectOverflow(call);
      continue;
    }
    call();
    EXPECT_EQ(V(out), c.expected);
    EXPECT_EQ(Tumbler_Compare(out, c.in), c.next ? 1 : -1);
  }
}

TEST(TumblerTest, LengthLimit) {
  Tumbler full;
  full.count = kTumblerMaxComponents;
  for (int32_t i = 0; i < full.count; ++i) full.c[i] = 0;
  full.c[full.count - 1] = 1;
  Tumbler out;
  ExpectOverflow([&] { Tumbler_Prev(&out, full); });  // would append a 64th component
  full.c[full.count - 1] = C;
  full.c[0] = C;
  ExpectOverflow([&] { Tumbler_Next(&out, full); });
}

TEST(TumblerTest, Steps) {
  struct Case {
    Tumbler key, bound;
    bool up;
    std::vector<uint32_t> expected;
  };
  // Worked out by hand from the stepping rules, with C = 0xFFFFFFFA and
  // C - 64 = 0xFFFFFFBA.
  const Case cases[] = {
      {T({5}), T({100}), true, {69}},          // 5 + 64, below the bound
      {T({5}), T({6}), true, {5, 64}},         // 69 is not below 6; {5, 64} is
      {T({5}), T({5, 10}), true, {5, 5}},      // neither is below {5, 10}: halfway
      {T({0xFFFFFFF0u}), T({}), true, {0xFFFFFFF0u, 64}},  // within 63 of C: 64 appended
      {T({7}), T({}), true, {71}},             // an empty bound is no bound
      {T({100}), T({5}), false, {36}},         // 100 - 64
      {T({40}), T({5}), false, {39, 0xFFFFFFBAu}},  // 1 to 64: one less, then C - 64
      {T({6}), T({5, C}), false, {5, C, 0xFFFFFFBAu}},  // {5, C - 64} is not above the bound
      {T({6, 0}), T({}), false, {5, 0xFFFFFFBAu}},  // a last 0 lowers the component before it
  };
  for (const Case& c : cases) {
    Tumbler out;
    if (c.up) {
      Tumbler_StepUp(&out, c.key, c.bound);
      EXPECT_GT(Tumbler_Compare(out, c.key), 0);
    } else {
      Tumbler_StepDown(&out, c.key, c.bound);
      EXPECT_LT(Tumbler_Compare(out, c.key), 0);
    }
    EXPECT_EQ(V(out), c.expected);
  }
}

TEST(TumblerTest, PackedForm) {
  uint8_t buffer[kTumblerPackedMax];
  EXPECT_EQ(Tumbler_Pack(T({}), buffer), 1u);
  EXPECT_EQ(buffer[0], 0);
  ASSERT_EQ(Tumbler_Pack(T({1, 200}), buffer), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{2, 1, 0x80, 200 - 128}));

  // Packed order is the order of the tumblers, and every cursor moves past
  // exactly its own tumbler.
  const Tumbler set[] = {T({}),        T({0}),     T({0, 0}),       T({1}),
                         T({1, 200}),  T({1, 201}), T({127}),       T({128}),
                         T({16511}),   T({16512}), T({C, 0xFFFFFFFFu}), T({0xFFFFFFFFu})};
  for (const Tumbler& a : set) {
    uint8_t pa[kTumblerPackedMax + 1];
    const size_t la = Tumbler_Pack(a, pa);
    pa[la] = 0xEE;
    EXPECT_EQ(Tumbler_PackedLength(pa), la);
    Tumbler back;
    EXPECT_EQ(Tumbler_Unpack(&back, std::span<const uint8_t>(pa, la)), la);
    EXPECT_EQ(V(back), V(a));
    uint8_t copy[kTumblerPackedMax];
    EXPECT_EQ(Tumbler_CopyPacked(copy, pa), la);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + la), std::vector<uint8_t>(pa, pa + la));
    for (const Tumbler& b : set) {
      uint8_t pb[kTumblerPackedMax];
      const size_t lb = Tumbler_Pack(b, pb);
      const int expected = Tumbler_Compare(a, b);
      const uint8_t* ca = pa;
      const uint8_t* cb = pb;
      EXPECT_EQ(Tumbler_ComparePacked(&ca, &cb), expected < 0 ? -1 : (expected > 0 ? 1 : 0));
      EXPECT_EQ(ca, pa + la);
      EXPECT_EQ(cb, pb + lb);
      cb = pb;
      const int with = Tumbler_CompareWithPacked(a, &cb);
      EXPECT_EQ(with < 0 ? -1 : (with > 0 ? 1 : 0), expected < 0 ? -1 : (expected > 0 ? 1 : 0));
      EXPECT_EQ(cb, pb + lb);
    }
  }
}

TEST(TumblerTest, UnpackRefusesBadBytes) {
  Tumbler out;
  const uint8_t too_long[] = {64, 1};
  ExpectOverflow([&] { Tumbler_Unpack(&out, too_long); });
  const uint8_t cut[] = {2, 1, 0x80};
  EXPECT_EQ(testing::Caught([&] { Tumbler_Unpack(&out, cut); }).message_id(), 1004u);
  EXPECT_EQ(testing::Caught([&] { Tumbler_Unpack(&out, std::span<const uint8_t>()); }).message_id(), 1004u);
  EXPECT_EQ(testing::Caught([&] { Tumbler_Next(&out, Tumbler{}); }).message_id(), 1004u);
}

}  // namespace

}  // namespace kelto::store
