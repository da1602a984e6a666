// The in-memory encoders against the stream writers they stand in for: the
// same members, frequencies and offsets give the same bytes, and the bytes
// placed in the store read back through the stream readers.
#include "server/query/stream_encoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "server/query/frequency_stream.h"
#include "server/query/record_set.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/memory_container.h"

namespace kelto::query {
namespace {

store::Tumbler T(std::initializer_list<uint32_t> parts) {
  store::Tumbler t;
  for (uint32_t p : parts) t.c[t.count++] = p;
  return t;
}

// Member sequences that reach every branch of the Tumbler Set's coding:
// runs, deeper and shallower members, prefixes, members out of order, and a
// component at its largest value.
std::vector<std::vector<store::Tumbler>> MemberCases() {
  std::vector<std::vector<store::Tumbler>> cases = {
      {T({1}), T({2}), T({3}), T({5}), T({6})},
      {T({1, 1, 1}), T({1, 1, 2}), T({1, 2, 1}), T({2}), T({2, 1}), T({2, 1, 1, 4}), T({3})},
      {T({4, 4}), T({4}), T({4, 4, 4}), T({1}), T({0xFFFFFFFFu}), T({0xFFFFFFFFu, 0xFFFFFFFFu})},
      {T({7, 1}), T({7, 1}), T({7, 3, 9, 9, 9}), T({8, 0, 2})},
  };
  // Gaps whose coded numbers (the gap plus 5) lie on either side of the
  // varint code's one-, two- and three-byte limits.
  std::vector<store::Tumbler> limits = {T({1})};
  for (uint32_t coded : {127u, 128u, 129u, 16511u, 16512u, 16513u, 2113663u, 2113664u})
    limits.push_back(T({limits.back().c[0] + coded - 5}));
  cases.push_back(limits);
  std::mt19937 random(5);
  std::vector<store::Tumbler> walk;
  store::Tumbler t = T({1});
  for (int i = 0; i < 3000; ++i) {
    const uint32_t r = random() % 10;
    if (r < 5) {
      ++t.c[t.count - 1];
    } else if (r < 7 && t.count < 6) {
      t.c[t.count++] = random() % 4;
    } else if (r < 9 && t.count > 1) {
      --t.count;
      t.c[t.count - 1] += 1 + random() % 3;
    } else {
      t.c[t.count - 1] += random() % 100000;
    }
    walk.push_back(t);
  }
  cases.push_back(walk);
  return cases;
}

TEST(StreamEncoders, TumblerSetBytesAreTheRecordSetWritersBytes) {
  for (const auto& members : MemberCases()) {
    store::MemoryContainer c;
    RecordSet set;
    set.BeginWrite(c);
    TumblerSetEncoder e;
    for (const store::Tumbler& m : members) {
      set.Append(m);
      e.Append(m);
    }
    set.EndWrite();
    e.Finish();
    EXPECT_EQ(e.bytes(), testing::Bytes(c, set.ref(), kStreamTumblerSet)) << members.size();
  }
}

TEST(StreamEncoders, FrequencyAndOffsetBytesAreTheStreamWritersBytes) {
  std::mt19937 random(9);
  std::vector<std::vector<uint32_t>> frequencies = {{1}, {3, 3, 3, 3, 1}, {0, 70000, 65535, 65535, 2, 2}, {9, 9}};
  std::vector<uint32_t> long_run;
  for (int i = 0; i < 5000; ++i) long_run.push_back(random() % 3 ? 1 : 1 + random() % 600);
  frequencies.push_back(long_run);
  for (const auto& values : frequencies) {
    store::MemoryContainer c;
    FrequencyStream f;
    f.BeginWrite(c);
    FrequencyEncoder e;
    for (uint32_t v : values) {
      f.Put(v);
      e.Put(v);
    }
    const store::VrtlRef ref = f.Close();
    e.Finish();
    EXPECT_EQ(e.bytes(), testing::Bytes(c, ref, kStreamFrequencySet)) << values.size();
  }
  // Groups of offsets, with offsets that do not ascend (dropped) and a group
  // left open at the end.
  struct Put {
    uint32_t offset;
    bool last;
  };
  std::vector<std::vector<Put>> groups = {
      {{4, false}, {9, false}, {10, true}},
      {{1, true}, {1, true}, {3, false}, {2, false}, {3, true}, {7, false}},
      {{0, false}, {5, true}, {0xFFFFFFFFu, true}},
  };
  std::vector<Put> many;
  for (int i = 0; i < 4000; ++i) many.push_back({uint32_t(random() % 500), random() % 4 == 0});
  groups.push_back(many);
  for (const auto& puts : groups) {
    store::MemoryContainer c;
    OffsetStream o;
    o.BeginWrite(c);
    OffsetEncoder e;
    for (const Put& p : puts) {
      o.Put(p.offset, p.last);
      e.Put(p.offset, p.last);
    }
    const store::VrtlRef ref = o.Close();
    e.Finish();
    EXPECT_EQ(e.bytes(), testing::Bytes(c, ref, kStreamOffsetData)) << puts.size();
  }
}

// A coder writing into a slice too small for its stream moves the bytes to
// memory of the slice's own and goes on there: the bytes are those of the
// encoders, whether the slice runs out at the first byte or in the middle.
TEST(StreamEncoders, StreamsOutgrowingTheirSlicesKeepTheirBytes) {
  const std::vector<std::vector<store::Tumbler>> cases = MemberCases();
  for (size_t room : {0u, 1u, 5u, 64u}) {
    for (const auto& members : cases) {
      TumblerSetEncoder whole;
      std::vector<uint8_t> slice(room + 1, 0xEE);
      StreamOut out(slice.data(), room);
      TumblerSetCoder coder;
      std::vector<uint32_t> cur(store::kTumblerMaxComponents, 0);
      for (const store::Tumbler& m : members) {
        whole.Append(m);
        coder.Append(m, cur.data(), out);
      }
      whole.Finish();
      coder.Finish(out);
      const std::span<const uint8_t> got = out.bytes();
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), whole.bytes()) << room << " " << members.size();
      EXPECT_EQ(slice[room], 0xEE) << "written past the slice";
    }
    std::vector<uint8_t> slice(room + 1, 0xEE);
    StreamOut frequencies(slice.data(), room);
    FrequencyCoder coder;
    FrequencyEncoder whole;
    for (uint32_t v : {1u, 1u, 1u, 70000u, 9u, 9u, 2u, 600u}) {
      coder.Put(v, frequencies);
      whole.Put(v);
    }
    coder.Finish(frequencies);
    whole.Finish();
    EXPECT_EQ(std::vector<uint8_t>(frequencies.bytes().begin(), frequencies.bytes().end()), whole.bytes()) << room;
    EXPECT_EQ(slice[room], 0xEE);
  }
}

// Streams of every size placed one after another read back whole, short
// ones sharing pages and long ones running across them.
TEST(StreamEncoders, PlacedStreamsReadBack) {
  store::MemoryContainer c;
  store::VarStore vs(c);
  std::vector<std::pair<store::VrtlRef, std::vector<uint8_t>>> placed;
  {
    StreamPlacer placer(vs, kStreamTumblerSet);
    uint8_t fill = 0;
    for (size_t n : {1, 2, 4000, 4074, 4075, 3, 9000, 10, 20000, 5, 0, 7}) {
      std::vector<uint8_t> data(n);
      for (uint8_t& b : data) b = fill++;
      placed.push_back({placer.Place(data), data});
    }
    placer.Finish();
  }
  for (const auto& [ref, data] : placed) {
    if (data.empty()) {
      EXPECT_EQ(ref.page, 0u);
      continue;
    }
    EXPECT_EQ(testing::Bytes(c, ref, kStreamTumblerSet), data) << data.size();
  }
  EXPECT_EQ(c.PagesHeld(), 0u);
}

// The placer keeps the page the last stream ended in and lays the next ones
// into it without fetching it again: the pages it leaves are byte for byte
// those of fetching each stream's page anew, also where runs are short and a
// page taken elsewhere makes a stream cross into a run that does not follow.
TEST(StreamEncoders, PlacingIntoTheHeldPageLeavesThePagesOfFetchingEachOne) {
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> streams;
  for (int i = 0; i < 900; ++i) {
    const uint32_t r = rng() % 100;
    const size_t n = r < 85 ? 1 + rng() % 20 : r < 95 ? 100 + rng() % 3000 : 4000 + rng() % 9000;
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) b = uint8_t(rng());
    streams.push_back(std::move(data));
  }
  auto lay = [&](store::MemoryContainer& c, bool held) {
    c.SetMaxRun(3);
    store::VarStore vs(c);
    std::vector<store::VrtlRef> refs;
    if (held) {
      StreamPlacer placer(vs, kStreamTumblerSet);
      for (size_t i = 0; i < streams.size(); ++i) {
        if (i == 450) {  // a page taken elsewhere between two runs
          store::VarPos gap;
          vs.NewPage(gap);
          vs.ReleasePage(gap);
        }
        refs.push_back(placer.Place(streams[i]));
        EXPECT_LE(c.PagesHeld(), 1u);
      }
      placer.Finish();
    } else {
      store::VarWriter w(vs, kStreamTumblerSet);
      for (size_t i = 0; i < streams.size(); ++i) {
        if (i == 450) {
          store::VarPos gap;
          vs.NewPage(gap);
          vs.ReleasePage(gap);
        }
        const std::vector<uint8_t>& data = streams[i];
        const store::VrtlRef place = w.Reserve(uint32_t(data.size()));
        store::VarPos pos{place.page, place.slot, {}};
        uint32_t n = uint32_t(data.size());
        size_t at = 0;
        uint8_t* dst = vs.ExtendNext(kStreamTumblerSet, pos, &n);
        for (;;) {
          std::memcpy(dst, data.data() + at, n);
          at += n;
          if (at == data.size()) break;
          n = uint32_t(data.size() - at);
          dst = vs.ExtendPrev(kStreamTumblerSet, pos, &n);
        }
        vs.ReleasePos(pos);
        refs.push_back(place);
      }
      w.Finish();
    }
    EXPECT_EQ(c.PagesHeld(), 0u);
    return refs;
  };
  store::MemoryContainer fetched, held;
  const std::vector<store::VrtlRef> a = lay(fetched, false), b = lay(held, true);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].page, b[i].page) << i;
    EXPECT_EQ(a[i].slot, b[i].slot) << i;
    EXPECT_EQ(testing::Bytes(held, b[i], kStreamTumblerSet), streams[i]) << i;
  }
  ASSERT_EQ(fetched.PageLimit(), held.PageLimit());
  for (uint32_t pg = 1; pg < held.PageLimit(); ++pg) {
    const uint8_t* x = fetched.PeekPage(pg);
    const uint8_t* y = held.PeekPage(pg);
    ASSERT_EQ(x == nullptr, y == nullptr) << pg;
    if (x) EXPECT_EQ(std::memcmp(x, y, store::kPageBytes), 0) << "page " << pg;
  }
}

}  // namespace
}  // namespace kelto::query
