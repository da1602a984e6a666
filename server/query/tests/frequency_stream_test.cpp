#include "server/query/frequency_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/memory_container.h"

namespace kelto::query {
namespace {

TEST(SizeCode, KnownValues) {
  const std::pair<uint32_t, uint8_t> encode[] = {{0, 0},   {1, 0},   {2, 8},    {3, 12},   {4, 16},
                                                 {5, 18},  {7, 22},  {12, 28},  {100, 53}, {1000, 80},
                                                 {65536, 128}};
  for (auto [size, code] : encode) EXPECT_EQ(SizeCode_Encode(size), code) << size;
  const std::pair<uint8_t, uint32_t> decode[] = {{0, 1}, {8, 2}, {12, 3}, {28, 11}, {53, 99}, {80, 1024},
                                                 {255, 3968549783u}};
  for (auto [code, size] : decode) EXPECT_EQ(SizeCode_Decode(code), size) << int(code);
}

TEST(SizeCode, RoundTripStaysNearTheSize) {
  // Every code from exponent 4 on decodes to a size that encodes back to it,
  // and a size's code decodes within about a tenth of it, the largest sizes
  // included (their code stays at 255 rather than carrying over to 0).
  EXPECT_EQ(SizeCode_Encode(0xFFFFFFFFu), 255);
  for (int c = 32; c < 256; ++c) {
    const uint32_t size = SizeCode_Decode(static_cast<uint8_t>(c));
    EXPECT_EQ(SizeCode_Encode(size), c) << c;
  }
  std::mt19937 rng(4);
  for (int k = 0; k < 100000; ++k) {
    const uint32_t size = (rng() >> (rng() % 32)) | 16;
    const double back = SizeCode_Decode(SizeCode_Encode(size));
    EXPECT_NEAR(back / size, 1.0, 0.1) << size;
  }
}

std::vector<uint8_t> Nibbles(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  for (uint8_t b : bytes) {
    out.push_back(b & 15);
    out.push_back(b >> 4);
  }
  return out;
}

TEST(FrequencyStream, KnownEncodings) {
  struct Case {
    std::vector<uint32_t> put;
    std::vector<uint8_t> nibbles;  // with the padding nibble
    std::vector<uint32_t> read;
  } cases[] = {
      {{3, 3, 3, 3, 1}, {3, 0, 1, 1}, {3, 3, 3, 3, 1}},
      {{2, 2}, {2, 2}, {2, 2}},
      {{9}, {8, 1}, {9}},
      {{8, 7}, {8, 0, 7, 0}, {8, 7}},
      {{5, 5, 5}, {5, 0, 0, 0}, {5, 5, 5}},  // escape for 2 more; the last nibble pads
      // Kept within 1 to 65535: the repeat of 65535 is written again.
      {{70000, 70000, 0}, {8, 14, 14, 14, 14, 7, 8, 14, 14, 14, 14, 7, 1}, {65535, 65535, 1}},
  };
  for (const Case& c : cases) {
    store::MemoryContainer mc;
    FrequencyStream f;
    f.BeginWrite(mc);
    for (uint32_t v : c.put) f.Put(v);
    const store::VrtlRef ref = f.Close();
    std::vector<uint8_t> nib = Nibbles(testing::Bytes(mc, ref, kStreamFrequencySet));
    if (nib.size() > c.nibbles.size()) nib.pop_back();  // the padding
    EXPECT_EQ(nib, c.nibbles) << c.put[0];
    std::vector<uint32_t> got;
    uint32_t v;
    for (f.Rewind(); f.Take(&v);) got.push_back(v);
    EXPECT_EQ(got, c.read) << c.put[0];
  }
}

// A word repeated more often than the cap writes the capped count, so the
// stream is exactly as long as the index estimated.
TEST(FrequencyStream, CapAppliesToTheWrittenValue) {
  store::MemoryContainer mc;
  FrequencyStream f;
  f.BeginWrite(mc);
  f.Put(1000000);
  f.Put(2);
  const store::VrtlRef ref = f.Close();
  // 65535 takes 6 nibbles and 2 one: 4 bytes with the padding nibble;
  // 1000000 would take 7 nibbles, and the stream 4 bytes without padding.
  const std::vector<uint8_t> bytes = testing::Bytes(mc, ref, kStreamFrequencySet);
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[3] >> 4, 0);
  uint32_t v;
  f.Rewind();
  ASSERT_TRUE(f.Take(&v));
  EXPECT_EQ(v, kFrequencyMax);
  ASSERT_TRUE(f.Take(&v));
  EXPECT_EQ(v, 2u);
}

std::vector<uint32_t> RandomFrequencies(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v;
  while (v.size() < n) {
    const uint32_t f = 1 + (rng() % 4 == 0 ? rng() % 70000 : rng() % 4);
    const size_t run = rng() % 3 == 0 ? rng() % 40 : 1;
    for (size_t i = 0; i < run && v.size() < n; ++i) v.push_back(std::min(f, kFrequencyMax));
  }
  return v;
}

TEST(FrequencyStream, StepsAndCopiesMatchTheModel) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const std::vector<uint32_t> v = RandomFrequencies(seed, 5000);
    store::MemoryContainer mc;
    FrequencyStream f;
    f.BeginWrite(mc);
    for (uint32_t x : v) f.Put(x);
    f.Close();
    // Steps of every size land on the model's member.
    std::mt19937 rng(seed);
    f.Rewind();
    for (size_t i = 0; i < v.size();) {
      ASSERT_EQ(f.current(), v[i]) << i;
      ASSERT_EQ(f.position(), static_cast<int32_t>(i));
      const uint32_t step = 1 + rng() % 60;
      const bool ok = f.Next(step);
      i += step;
      ASSERT_EQ(ok, i < v.size());
    }
    // CopyN in pieces, then CopyRest, rebuild the same members.
    f.Rewind();
    FrequencyStream copy;
    copy.BeginWrite(mc);
    copy.CopyN(f, 1);
    copy.CopyN(f, 777);
    copy.CopyN(f, 1234);
    copy.CopyRest(f);
    copy.Close();
    std::vector<uint32_t> got;
    uint32_t x;
    for (copy.Rewind(); copy.Take(&x);) got.push_back(x);
    EXPECT_EQ(got, v);
    FrequencyStream assigned;
    assigned.Assign(mc, f);
    EXPECT_EQ(testing::Bytes(mc, assigned.ref(), kStreamFrequencySet),
              testing::Bytes(mc, f.ref(), kStreamFrequencySet));
  }
}

using Groups = std::vector<std::vector<uint32_t>>;

// Reads groups from where the stream stands.
Groups ReadGroups(OffsetStream& o, bool rewind = true) {
  Groups g;
  uint32_t x;
  bool last = true;
  if (rewind) o.Rewind();
  while (o.Take(&x, &last)) {
    if (g.empty()) g.emplace_back();
    g.back().push_back(x);
    if (last) g.emplace_back();
  }
  if (!g.empty() && g.back().empty()) g.pop_back();
  return g;
}

void WriteGroups(OffsetStream& o, store::Container& c, const Groups& groups) {
  o.BeginWrite(c);
  for (const auto& g : groups)
    for (size_t i = 0; i < g.size(); ++i) o.Put(g[i], i + 1 == g.size());
  o.Close();
}

TEST(OffsetStream, KnownEncodings) {
  struct Case {
    Groups put;
    std::vector<uint64_t> numbers;
    Groups read;
  } cases[] = {
      {{{0, 3, 7}}, {0, 6, 7}, {{0, 3, 7}}},
      {{{5}, {2, 4}}, {11, 4, 3}, {{5}, {2, 4}}},
      {{{0}, {0}}, {1, 1}, {{0}, {0}}},  // empty groups of copied members
      // Offsets that do not ascend are dropped, the group still ends.
      {{{4, 9, 6, 9}, {3}}, {8, 9, 7}, {{4, 9}, {3}}},
      {{{7, 2}}, {15}, {{7}}},
  };
  for (const Case& c : cases) {
    store::MemoryContainer mc;
    OffsetStream o;
    WriteGroups(o, mc, c.put);
    EXPECT_EQ(testing::Numbers(mc, o.ref(), kStreamOffsetData), c.numbers);
    EXPECT_EQ(ReadGroups(o), c.read);
  }
}

Groups RandomGroups(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  Groups g(n);
  for (auto& x : g) {
    uint32_t at = rng() % 3 == 0 ? 0 : rng() % 1000;
    const size_t k = 1 + (rng() % 5 == 0 ? rng() % 30 : rng() % 3);
    for (size_t i = 0; i < k; ++i) {
      x.push_back(at);
      at += 1 + (rng() % 4 == 0 ? rng() % 100000 : rng() % 20);
    }
  }
  return g;
}

TEST(OffsetStream, SeeksSkipsAndCopiesMatchTheModel) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const Groups model = RandomGroups(seed, 3000);
    store::MemoryContainer mc;
    OffsetStream o;
    WriteGroups(o, mc, model);
    ASSERT_EQ(ReadGroups(o), model);
    std::mt19937 rng(seed);
    for (int k = 0; k < 400; ++k) {
      const int32_t i = static_cast<int32_t>(rng() % model.size());
      o.SeekGroup(i);  // forwards, backwards or from the start
      ASSERT_EQ(o.group(), i);
      ASSERT_EQ(o.current(), model[i][0]) << i;
      if (rng() % 2) {  // stand inside the group before the next seek
        uint32_t x;
        bool last;
        for (size_t j = 0; j < model[i].size() / 2; ++j) o.Take(&x, &last);
      }
    }
    o.SeekGroup(static_cast<int32_t>(model.size()));
    EXPECT_TRUE(o.at_end());

    // Copies from the middle of a group: the group's rest, whole groups,
    // then everything left.
    o.SeekGroup(10);
    uint32_t x;
    bool last;
    o.Take(&x, &last);
    OffsetStream copy;
    copy.BeginWrite(mc);
    copy.CopyGroups(o, 1);
    copy.CopyGroups(o, 500);
    copy.CopyGroups(o, 1);
    copy.CopyRest(o);
    copy.Close();
    Groups want(model.begin() + 10, model.end());
    if (want[0].size() == 1) {
      want.erase(want.begin());
    } else {
      want[0].erase(want[0].begin());
    }
    EXPECT_EQ(ReadGroups(copy), want);
    OffsetStream assigned;
    assigned.Assign(mc, o);
    EXPECT_EQ(ReadGroups(assigned), model);
  }
}

// Damaged side streams end in the damaged-page message, never in a read
// beyond the stream.
TEST(SideStreams, DamagedBytesRaiseTheDamagedPageMessage) {
  store::MemoryContainer mc;
  auto stream_of = [&](int type, const std::vector<uint8_t>& bytes) {
    SetStream w;
    w.Create(mc, type, false);
    for (uint8_t b : bytes) w.PutByte(b);
    return w.Close();
  };
  const std::vector<uint8_t> long_number(6, 0x88);  // 12 nibbles that all continue
  FrequencyStream f;
  try {
    f.Open(mc, stream_of(kStreamFrequencySet, long_number));
    f.Next(10);
    FAIL();
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), kMsgCorrupt);
  }
  const std::vector<uint8_t> big_gap = {0x8F, 0xFF, 0xFF, 0xFF, 0x7E, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F};
  OffsetStream o;
  try {
    o.Open(mc, stream_of(kStreamOffsetData, big_gap));
    ReadGroups(o);
    FAIL();
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), kMsgCorrupt);
  }
}

}  // namespace
}  // namespace kelto::query
