#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "server/query/record_set.h"
#include "server/query/tests/set_fixture.h"

namespace kelto::query {
namespace {

using testing::Key;
using testing::Model;

struct Shape {
  const char* name;
  size_t inputs;   // sets, some of them null or empty
  size_t members;  // drawn per set (before repeats are taken out)
  int depth;       // deepest tumbler
  bool shared;     // every set also holds members of a common set
};

// Many sets at once: the union holds every member once, and its stream is
// byte for byte the stream of the same members written in order (so it is
// also what a chain of two-set unions writes).
TEST(RecordSetUnionAll, EveryMemberOnceWrittenAsTheOrderedMembersAre) {
  const Shape shapes[] = {
      {"no inputs", 0, 0, 3, false},
      {"one set", 1, 500, 4, false},
      {"two sets", 2, 300, 3, true},
      {"a batch of sparse verses", 65, 40, 3, false},
      {"a batch sharing a large set", 65, 20, 3, true},
      {"deep tumblers with runs", 17, 400, 6, true},
      {"odd count", 5, 1000, 2, false},
  };
  for (const Shape& shape : shapes) {
    for (uint32_t seed : {1u, 7u}) {
      SCOPED_TRACE(::testing::Message() << shape.name << " seed " << seed);
      store::MemoryContainer mc;
      std::mt19937 rng(seed);
      const Model common = testing::RandomModel(seed * 977, 2000, shape.depth);
      std::vector<std::unique_ptr<RecordSet>> sets;
      std::vector<RecordSet*> inputs;
      Model want;
      for (size_t i = 0; i < shape.inputs; ++i) {
        if (i % 11 == 3) {
          inputs.push_back(nullptr);  // a missing input counts as empty
          continue;
        }
        Model m;
        if (i % 13 != 5) m = testing::RandomModel(seed * 1000 + uint32_t(i), shape.members, shape.depth);
        if (shape.shared)
          for (const Key& k : common)
            if (rng() % 4 == 0) m.insert(k);
        want.insert(m.begin(), m.end());
        sets.push_back(std::make_unique<RecordSet>());
        testing::Write(*sets.back(), mc, m);
        sets.back()->Rewind();
        inputs.push_back(sets.back().get());
      }
      RecordSet out;
      out.BeginWrite(mc);
      RecordSet_UnionAll(out, inputs);
      out.EndWrite();
      EXPECT_EQ(testing::ReadAll(out), std::vector<Key>(want.begin(), want.end()));
      EXPECT_EQ(out.Count(), static_cast<int32_t>(want.size()));
      RecordSet direct;
      testing::Write(direct, mc, want);
      EXPECT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, direct.ref(), kStreamTumblerSet));
    }
  }
}

// Sets that all hold the same members, a set whose runs span the members
// of the others, and components at and around 2^20 (where the merge stops
// comparing members by a number of their first components) and 2^32 - 1:
// each member is written once, in tumbler order, runs stay runs.
TEST(RecordSetUnionAll, EqualSetsRunsAcrossOtherSetsAndLargeComponents) {
  store::MemoryContainer mc;
  std::vector<Key> run, wide;
  for (uint32_t v = 1; v <= 300; ++v) run.push_back({1, 2, v});
  for (uint32_t v = 1048570; v <= 1048580; ++v) wide.push_back({3, v});
  std::vector<std::vector<Key>> lists = {
      run,
      run,
      run,
      {{1, 2, 5}, {1, 2, 150}, {1, 3}},
      {{1, 1}, {1, 2, 300}, {2}},
      wide,
      {{3, 1048574}, {3, 1048575}, {3, 1048575, 0}, {3, 1048575, 0, 1}, {3, 1048576}, {3, 0xFFFFFFFFu},
       {1048575, 2}, {1048575, 2, 0, 0}, {1048576}},
      {{3, 1048575, 0}, {3, 1048575, 1}, {3, 1048576, 2}, {3, 1048577}, {1048575}, {1048575, 1}, {1048576, 0}},
      {{1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 4}, {3, 1048575}, {0xFFFFFFFFu}}};
  std::vector<std::unique_ptr<RecordSet>> sets;
  std::vector<RecordSet*> inputs;
  Model want;
  for (const auto& l : lists) {
    sets.push_back(std::make_unique<RecordSet>());
    testing::Write(*sets.back(), mc, l);
    sets.back()->Rewind();
    inputs.push_back(sets.back().get());
    want.insert(l.begin(), l.end());
  }
  RecordSet out;
  out.BeginWrite(mc);
  RecordSet_UnionAll(out, inputs);
  out.EndWrite();
  EXPECT_EQ(testing::ReadAll(out), std::vector<Key>(want.begin(), want.end()));
  RecordSet direct;
  testing::Write(direct, mc, want);
  EXPECT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, direct.ref(), kStreamTumblerSet));
}

// More members than the union holds at once as numbers, in sets whose
// counts are not known before they are read (as stored term sets are not),
// and with counts known: the same members and bytes.
TEST(RecordSetUnionAll, MoreMembersThanAreGatheredAtOnce) {
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "counts known" : "counts unknown");
    store::MemoryContainer mc;
    std::vector<std::vector<Key>> lists(3);
    for (uint32_t i = 0; i < 36000; ++i) {
      lists[0].push_back({1 + i / 4000, 1 + i / 40 % 100, 1 + i % 40 * 3});
      lists[1].push_back({1 + i / 4000, 1 + i / 40 % 100, 2 + i % 40 * 3});
      if (i % 7 == 0) lists[2].push_back(lists[0].back());
    }
    std::vector<std::unique_ptr<RecordSet>> sets;
    std::vector<RecordSet*> inputs;
    Model want;
    for (const auto& l : lists) {
      sets.push_back(std::make_unique<RecordSet>());
      testing::Write(*sets.back(), mc, l);
      if (!known) sets.back()->set_count(-1);
      sets.back()->Rewind();
      inputs.push_back(sets.back().get());
      want.insert(l.begin(), l.end());
    }
    RecordSet out;
    out.BeginWrite(mc);
    RecordSet_UnionAll(out, inputs);
    out.EndWrite();
    EXPECT_EQ(testing::ReadAll(out), std::vector<Key>(want.begin(), want.end()));
    RecordSet direct;
    testing::Write(direct, mc, want);
    EXPECT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, direct.ref(), kStreamTumblerSet));
  }
}

}  // namespace
}  // namespace kelto::query
