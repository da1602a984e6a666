#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "server/query/record_set.h"
#include "server/query/set_stream.h"
#include "server/query/tests/set_fixture.h"

namespace kelto::query {
namespace {

using testing::K;
using testing::Key;
using testing::Model;
using testing::T;

std::vector<Key> Vec(const Model& m) { return std::vector<Key>(m.begin(), m.end()); }

Model ModelCombine(int kind, const Model& a, const Model& b) {
  Model out;
  auto ins = std::inserter(out, out.end());
  switch (kind) {
    case kCombineUnion: std::set_union(a.begin(), a.end(), b.begin(), b.end(), ins); break;
    case kCombineIntersect: std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), ins); break;
    case kCombineSymmetric: std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), ins); break;
    case kCombineDifference: std::set_difference(a.begin(), a.end(), b.begin(), b.end(), ins); break;
  }
  return out;
}

// Overlapping random sets: b shares a part of a's members.
std::pair<Model, Model> Pair(uint32_t seed, size_t na, size_t nb) {
  Model a = testing::RandomModel(seed, na);
  Model b = testing::RandomModel(seed + 1000, nb);
  std::mt19937 rng(seed);
  for (const Key& k : a)
    if (rng() % 3 == 0) b.insert(k);
  return {a, b};
}

TEST(RecordSetCombine, EveryKindMatchesTheModel) {
  const std::pair<size_t, size_t> sizes[] = {{0, 0}, {0, 10}, {10, 0}, {1, 1}, {200, 50}, {3000, 5000}};
  for (auto [na, nb] : sizes) {
    for (uint32_t seed : {1u, 2u}) {
      auto [a, b] = Pair(seed * 31 + static_cast<uint32_t>(na), na, nb);
      store::MemoryContainer mc;
      RecordSet sa, sb;
      testing::Write(sa, mc, a);
      testing::Write(sb, mc, b);
      for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(::testing::Message() << na << "/" << nb << " seed " << seed << " kind " << kind);
        RecordSet out;
        RecordSet_Combine(out, mc, kind, sa, sb);
        const Model want = ModelCombine(kind, a, b);
        EXPECT_EQ(testing::ReadAll(out), Vec(want));
        EXPECT_EQ(out.Count(), static_cast<int32_t>(want.size()));
      }
      RecordSet none;
      RecordSet_Combine(none, mc, 9, sa, sb);
      EXPECT_EQ(none.Count(), 0);
    }
  }
}

TEST(RecordSetCombine, OneTumbler) {
  store::MemoryContainer mc;
  RecordSet s;
  testing::Write(s, mc, std::vector<Key>{{2}, {4}, {4, 1}, {9}});
  struct Case {
    int kind;
    Key t;
    std::vector<Key> want;
    int32_t position;
  } cases[] = {
      {0, {5}, {{2}, {4}, {4, 1}, {5}, {9}}, 3},
      {0, {4}, {{2}, {4}, {4, 1}, {9}}, 1},  // already present: unchanged, position still given
      {1, {4, 1}, {{4, 1}}, 0},
      {1, {3}, {}, 0},
      {2, {4}, {{2}, {4, 1}, {9}}, 0},
      {2, {7}, {{2}, {4}, {4, 1}, {9}}, 0},
      {3, {9}, {{2}, {4}, {4, 1}}, 3},
  };
  for (const Case& c : cases) {
    RecordSet out;
    EXPECT_EQ(RecordSet_CombineOne(out, mc, c.kind, s, T(c.t)), c.position) << c.kind;
    EXPECT_EQ(testing::ReadAll(out), c.want) << c.kind;
  }
}

// Verses: sparse members under chapters under books, most one or a few
// apart, some past one byte, chapters skipped and books changing.
std::vector<Key> Verses(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<Key> out;
  Key k{1, 1, 1 + rng() % 5};
  while (out.size() < n) {
    out.push_back(k);
    const uint32_t r = rng() % 100;
    if (r < 40) {
      k[2] += 1 + rng() % 12;
    } else if (r < 50) {
      k[2] += 100 + rng() % 300;
    } else if (r < 88) {
      k[1] += 1 + rng() % (r < 80 ? 3 : 200);
      k[2] = rng() % (r < 84 ? 40 : 400);
    } else {
      k[0] += 1;
      k[1] = 1 + rng() % 3;
      k[2] = rng() % 30;
    }
  }
  return out;
}

// A stream of raw bytes as a set.
store::VrtlRef RawSet(store::Container& c, const std::vector<uint8_t>& bytes) {
  SetStream w;
  w.Create(c, kStreamTumblerSet, false);
  for (uint8_t b : bytes) w.PutByte(b);
  return w.Close();
}

// The copies that combinations make write exactly the bytes that appending
// their members one by one writes, whether the sources were written that
// way or hold the same members in other forms (a difference of 1 as a
// plain number, a later parent reached by a difference of 0 and back, an
// ascent past a two-byte component).
TEST(RecordSetCombine, CopiedMembersAreWrittenAsAppendingThemWrites) {
  store::MemoryContainer mc;
  std::vector<std::pair<std::string, store::VrtlRef>> sources;
  for (uint32_t seed : {1u, 2u, 3u}) {
    RecordSet s;
    testing::Write(s, mc, Verses(seed, seed == 3 ? 5000 : 400));
    sources.emplace_back("verses " + std::to_string(seed), s.ref());
  }
  {
    RecordSet s;
    testing::Write(s, mc, testing::RandomKeys(9, 2000, 4));
    sources.emplace_back("mixed depths", s.ref());
  }
  // 1.1.2, 1.1.3 (plain 6), 1.1.9, 1.2.4 (4 x 1 y 3 z), 1.2.7, then
  // 1.2.9 reached as 4 12 1 5 3 14 (a parent difference of 0), 1.2.200,
  // 1.3.5 (an ascent past 200: two bytes), 1.3.6 (plain 6), 1.5.1.
  sources.emplace_back("other forms", RawSet(mc, {2, 6, 6, 3, 7, 6, 11, 4, 14, 1, 6, 3, 9, 8, 4, 12, 1, 5, 3, 14,
                                                  0x80, 0x44, 4, 0x80, 0x4D, 1, 6, 3, 10, 6, 4, 11, 1, 7, 3, 6}));
  for (const auto& [name, ref] : sources) {
    RecordSet a;
    a.Load(mc, ref);
    const std::vector<Key> all = testing::ReadAll(a);
    ASSERT_FALSE(all.empty()) << name;
    if (name == "other forms")
      ASSERT_EQ(all, (std::vector<Key>{{1, 1, 2}, {1, 1, 3}, {1, 1, 9}, {1, 2, 4}, {1, 2, 7}, {1, 2, 9}, {1, 2, 200},
                                       {1, 3, 5}, {1, 3, 6}, {1, 5, 1}}));
    // Every third member, a few members past the end and the first: the
    // other operand of each kind.
    std::vector<Key> thirds;
    for (size_t i = 0; i < all.size(); i += 3) thirds.push_back(all[i]);
    const std::vector<std::vector<Key>> others = {{}, thirds, {all.front()}, {all.back()}, {{0}}, {{1, 2}}};
    for (size_t o = 0; o < others.size(); ++o) {
      RecordSet b;
      testing::Write(b, mc, others[o]);
      const Model ma(all.begin(), all.end()), mb(others[o].begin(), others[o].end());
      for (int kind : {kCombineUnion, kCombineSymmetric, kCombineDifference}) {
        SCOPED_TRACE(::testing::Message() << name << ", other " << o << ", kind " << kind);
        RecordSet out, appended;
        RecordSet_Combine(out, mc, kind, a, b);
        const Model want = ModelCombine(kind, ma, mb);
        testing::Write(appended, mc, Vec(want));
        EXPECT_EQ(testing::ReadAll(out), Vec(want));
        EXPECT_EQ(out.Count(), static_cast<int32_t>(want.size()));
        EXPECT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, appended.ref(), kStreamTumblerSet));
      }
    }
  }
}

TEST(RecordSetCombine, MergeDeltaMatchesTheModel) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const Model base = testing::RandomModel(seed, 2000);
    std::mt19937 rng(seed);
    Model insert, remove;
    for (const Key& k : base) {
      if (rng() % 5 == 0) remove.insert(k);
      if (rng() % 9 == 0) insert.insert(k);  // re-inserted members
    }
    for (const Key& k : testing::RandomModel(seed + 50, 500)) {
      insert.insert(k);
      if (rng() % 2) remove.insert(k);  // both inserted and removed: kept
    }
    Model want;
    std::set_difference(base.begin(), base.end(), remove.begin(), remove.end(), std::inserter(want, want.end()));
    want.insert(insert.begin(), insert.end());

    store::MemoryContainer mc;
    RecordSet sb, si, sr;
    testing::Write(sb, mc, base);
    testing::Write(si, mc, insert);
    testing::Write(sr, mc, remove);
    RecordSet out;
    RecordSet_MergeDelta(out, mc, sb, si, sr);
    EXPECT_EQ(testing::ReadAll(out), Vec(want)) << seed;

    // Missing sets.
    auto u = RecordSet_NewMergeDelta(mc, mc, &sb, &si, nullptr);
    Model un = base;
    un.insert(insert.begin(), insert.end());
    EXPECT_EQ(testing::ReadAll(*u), Vec(un));
    EXPECT_TRUE(u->scratch());
    auto d = RecordSet_NewMergeDelta(mc, mc, &sb, nullptr, &sr);
    EXPECT_EQ(testing::ReadAll(*d), Vec(ModelCombine(kCombineDifference, base, remove)));
    auto i = RecordSet_NewMergeDelta(mc, mc, nullptr, &si, &sr);
    EXPECT_EQ(testing::ReadAll(*i), Vec(ModelCombine(kCombineDifference, insert, remove)));
    EXPECT_EQ(RecordSet_NewMergeDelta(mc, mc, nullptr, nullptr, &sr), nullptr);
  }
}

TEST(RecordSetCombine, NewCombinedTakesMissingInputsAsEmpty) {
  store::MemoryContainer mc, other;
  RecordSet a;
  testing::Write(a, mc, std::vector<Key>{{1}, {2}});
  auto u = RecordSet_NewCombined(mc, mc, kCombineUnion, &a, nullptr);
  EXPECT_EQ(testing::ReadAll(*u), (std::vector<Key>{{1}, {2}}));
  EXPECT_TRUE(u->scratch());
  auto in_other = RecordSet_NewCombined(mc, other, kCombineIntersect, nullptr, &a);
  EXPECT_EQ(in_other->Count(), 0);
  EXPECT_FALSE(in_other->scratch());
}

// A scratch set's pages go back to the container with the set.
TEST(RecordSetCombine, ScratchStreamsAreReleasedWithTheSet) {
  store::MemoryContainer mc;
  RecordSet a;
  testing::Write(a, mc, testing::RandomModel(5, 20000));
  const size_t before = mc.PagesInUse();
  {
    auto copy = a.Clone(mc);
    EXPECT_GT(mc.PagesInUse(), before);
    EXPECT_EQ(copy->Count(), 20000);
  }
  EXPECT_EQ(mc.PagesInUse(), before);
}

TEST(RecordSetCombine, KeyAndIndexRanges) {
  const Model m = testing::RandomModel(9, 3000);
  const std::vector<Key> v = Vec(m);
  store::MemoryContainer mc;
  RecordSet s;
  testing::Write(s, mc, m);
  std::mt19937 rng(3);
  for (int k = 0; k < 20; ++k) {
    int32_t a = static_cast<int32_t>(rng() % 3000), b = static_cast<int32_t>(rng() % 3000);
    if (a > b) std::swap(a, b);
    RecordSet r;
    RecordSet_AssignIndexRange(r, mc, s, a, b);
    EXPECT_EQ(testing::ReadAll(r), std::vector<Key>(v.begin() + a, v.begin() + b + 1));

    Key p = v[a], q = v[b];
    p.push_back(1);  // between members
    RecordSet kr;
    RecordSet_AssignKeyRange(kr, mc, s, T(p), T(q));
    EXPECT_EQ(testing::ReadAll(kr), std::vector<Key>(m.lower_bound(p), m.lower_bound(q)));

    // Outside: below p, p when a member, from q on.
    RecordSet out;
    const Key pm = v[a];
    RecordSet_AssignOutsideKeyRange(out, mc, s, T(pm), T(q));
    std::vector<Key> want(m.begin(), m.lower_bound(pm));
    want.push_back(pm);
    want.insert(want.end(), m.lower_bound(q), m.end());
    EXPECT_EQ(testing::ReadAll(out), want);
  }
  RecordSet copy;
  RecordSet_Assign(copy, mc, s);
  EXPECT_EQ(testing::ReadAll(copy), v);
}

// ---- Range sets ----

std::vector<Key> Ranges(RecordSet& r) { return testing::ReadAll(r); }

TEST(RangeSet, BuildFindAndSlots) {
  store::MemoryContainer mc;
  RecordSet starts, ends;
  testing::Write(starts, mc, std::vector<Key>{{1}, {5}, {10}, {20}, {30}});
  testing::Write(ends, mc, std::vector<Key>{{3}, {10}, {12}});
  RangeSet r;
  RangeSet_Build(r, mc, starts, ends);
  // 10 starts where the range before it ends; 20 has no end left.
  EXPECT_EQ(Ranges(r), (std::vector<Key>{{1}, {3}, {5}, {10}, {10}, {12}, {20}, {kOpenRangeEnd}}));
  EXPECT_EQ(r.Count(), 4);
  EXPECT_EQ(r.Form(0), kFormRanges);
  store::Tumbler t;
  ASSERT_TRUE(r.GetAt(2, &t));
  EXPECT_EQ(K(t), Key{10});
  EXPECT_EQ(r.CountBetween(T({2}), T({20})), 2);

  struct Case {
    Key t;
    int find;
    int32_t index;
    int span;
    int32_t span_index;
  } cases[] = {
      {{0}, 1, 0, 1, 0},     // before the first range
      {{1}, 0, 0, 0, 0},     // a start
      {{2}, 0, 0, 1, 0},     // inside
      {{3}, -1, 0, -1, 0},   // an end not followed by a start there
      {{4}, 1, 1, 1, 1},     // between ranges
      {{10}, 0, 2, 0, 2},    // an end where the next range starts
      {{15}, 1, 3, 1, 3},
      {{kOpenRangeEnd, 1}, 1, 3, -1, 3},  // after the last range
  };
  for (const Case& c : cases) {
    int32_t i;
    EXPECT_EQ(r.Find(T(c.t), &i), c.find) << c.t[0];
    EXPECT_EQ(i, c.index) << c.t[0];
    EXPECT_EQ(r.FindSpan(T(c.t), &i), c.span) << c.t[0];
    EXPECT_EQ(i, c.span_index) << c.t[0];
  }
  RecordSet* plain = r.AsPlainSet();
  EXPECT_EQ(testing::ReadAll(*plain), (std::vector<Key>{{1}, {5}, {10}, {20}}));
  EXPECT_EQ(r.AsPlainSet(), plain);
}

TEST(RangeSet, RangeOperations) {
  store::MemoryContainer mc;
  RangeSet r;
  testing::Write(r, mc, std::vector<Key>{{1}, {3}, {5}, {10}, {20}, {25}});
  RecordSet set;
  testing::Write(set, mc, std::vector<Key>{{2}, {3}, {10}, {21}, {22}});
  // 3 and 10 are range ends: outside their ranges.
  RecordSet starts;
  RangeSet_StartsContaining(starts, mc, r, set);
  EXPECT_EQ(testing::ReadAll(starts), (std::vector<Key>{{1}, {20}}));
  RangeSet holding;
  RangeSet_RangesHolding(holding, mc, r, set);
  EXPECT_EQ(Ranges(holding), (std::vector<Key>{{1}, {3}, {20}, {25}}));
  EXPECT_EQ(RangeSet_CountHolding(r, set), 2);
  RecordSet inside;
  RecordSet_SelectInsideRanges(inside, mc, set, r);
  EXPECT_EQ(testing::ReadAll(inside), (std::vector<Key>{{2}, {21}, {22}}));

  struct AddCase {
    Key p, q;
    std::vector<Key> want;
  } adds[] = {
      {{11}, {12}, {{1}, {3}, {5}, {10}, {11}, {12}, {20}, {25}}},
      {{2}, {6}, {{1}, {10}, {20}, {25}}},
      {{12}, {20}, {{1}, {3}, {5}, {10}, {12}, {25}}},  // a range starting at q joins
      {{30}, {31}, {{1}, {3}, {5}, {10}, {20}, {25}, {30}, {31}}},
  };
  for (const AddCase& c : adds) {
    RangeSet out;
    RangeSet_AddRange(out, mc, &r, T(c.p), T(c.q));
    EXPECT_EQ(Ranges(out), c.want) << c.p[0];
  }
  RangeSet fresh;
  RangeSet_AddRange(fresh, mc, nullptr, T({4}), T({6}));
  EXPECT_EQ(Ranges(fresh), (std::vector<Key>{{4}, {6}}));

  RangeSet cut;
  RangeSet_CutRange(cut, mc, r, T({2}), T({7}));
  EXPECT_EQ(Ranges(cut), (std::vector<Key>{{1}, {2}, {7}, {10}, {20}, {25}}));

  struct ClassCase {
    Key p, q;
    int want;
  } classes[] = {{{3}, {5}, 0}, {{6}, {9}, 1}, {{5}, {10}, 1}, {{4}, {6}, 2}, {{9}, {21}, 2}, {{26}, {30}, 0}};
  for (const ClassCase& c : classes) EXPECT_EQ(RangeSet_Classify(r, T(c.p), T(c.q)), c.want) << c.p[0];

  RangeSet other, dropped;
  testing::Write(other, mc, std::vector<Key>{{4}, {6}, {19}, {20}});
  RangeSet_DropStartingInside(dropped, mc, r, other);
  // 5 starts inside (4, 6); 20 is the end of (19, 20): outside.
  EXPECT_EQ(Ranges(dropped), (std::vector<Key>{{1}, {3}, {20}, {25}}));
}

TEST(RangeSet, Tagging) {
  store::MemoryContainer mc;
  RangeSet r;
  testing::Write(r, mc, std::vector<Key>{{10}, {20}, {30}, {40}});
  // A record's span ends where its number + 5 begins.
  const SpanEndFn span = [](const store::Tumbler& t, store::Tumbler* end) {
    *end = t;
    end->c[0] += 5;
  };
  struct Case {
    Key t;
    bool whole;
    std::vector<Key> want;
  } tags[] = {
      {{25}, true, {{10}, {20}, {25}, {30}, {30}, {40}}},
      {{15}, true, {{10}, {15}, {15}, {20}, {30}, {40}}},  // split at 15
      {{15}, false, {{10}, {15}, {30}, {40}}},             // the range ends at 15
      {{25}, false, {{10}, {20}, {30}, {40}}},
      {{30}, true, {{10}, {20}, {30}, {40}}},  // a member: unchanged
      {{50}, true, {{10}, {20}, {30}, {40}}},  // above every member: unchanged
  };
  for (const Case& c : tags) {
    RangeSet out;
    RecordSet_TagTumbler(out, mc, r, T(c.t), c.whole, span);
    EXPECT_EQ(Ranges(out), c.want) << c.t[0] << " " << c.whole;
  }
  RangeSet joined;
  testing::Write(joined, mc, std::vector<Key>{{10}, {20}, {20}, {25}, {30}, {40}});
  struct Untag {
    Key t;
    std::vector<Key> want;
  } untags[] = {
      {{30}, {{10}, {20}, {20}, {25}}},          // a start: the range goes
      {{20}, {{10}, {25}, {30}, {40}}},          // an end where the next starts: joined
      {{25}, {{10}, {20}, {20}, {25}, {30}, {40}}},  // an end: closed at its start's span end
      {{27}, {{10}, {20}, {20}, {25}, {30}, {40}}},  // no member
  };
  for (const Untag& c : untags) {
    RangeSet out;
    RecordSet_UntagTumbler(out, mc, joined, T(c.t), span);
    EXPECT_EQ(Ranges(out), c.want) << c.t[0];
  }
}

TEST(RangeSet, ASpanRunningToTheEndClosesItsRangeAboveEveryRecord) {
  // The span end answers no tumbler (count 0) for a record whose span runs
  // to the end of the infobase: the range is closed as an open range is,
  // and the pairs after it stay pairs.
  store::MemoryContainer mc;
  const SpanEndFn to_the_end = [](const store::Tumbler&, store::Tumbler* end) { *end = store::Tumbler{}; };
  const Key past = {kOpenRangeEnd};
  RangeSet r;
  testing::Write(r, mc, std::vector<Key>{{10}, {20}, {30}, {40}});
  RangeSet tagged;
  RecordSet_TagTumbler(tagged, mc, r, T({25}), true, to_the_end);
  EXPECT_EQ(Ranges(tagged), (std::vector<Key>{{10}, {20}, {25}, past, {30}, {40}}));
  RangeSet untagged;
  RecordSet_UntagTumbler(untagged, mc, r, T({20}), to_the_end);
  EXPECT_EQ(Ranges(untagged), (std::vector<Key>{{10}, past, {30}, {40}}));
}

}  // namespace
}  // namespace kelto::query

namespace kelto::query {
namespace {

// Members whose components sit at the edges of the byte forms: around the
// largest one-byte number (122 + 5), around 2^20 and just below 2^32 (where
// differences wrap), at depths 1 to 5, so that the copies meet every shape
// at and past its limits.
Model EdgeModel(std::mt19937& rng, size_t n) {
  static const uint32_t kEdges[] = {0, 1, 2, 3, 117, 118, 121, 122, 123, 124, 127, 1048574, 1048575, 1048576,
                                    0xFFFFFFF0u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  Model m;
  while (m.size() < n) {
    Key k(1 + rng() % 5);
    for (uint32_t& c : k) c = rng() % 3 == 0 ? rng() % 8 : kEdges[rng() % std::size(kEdges)] + (rng() % 4 == 0 ? rng() % 3 : 0);
    m.insert(k);
  }
  return m;
}

// Unions, differences and bounded copies over such members write what
// appending the result's members one by one writes, and read back as them.
TEST(RecordSetCombine, CopiesOfMembersAtTheFormsLimitsWriteAsAppending) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const Model a = EdgeModel(rng, 20 + rng() % 300);
    Model b = EdgeModel(rng, 1 + rng() % 200);
    for (const Key& k : a)
      if (rng() % 4 == 0) b.insert(k);
    store::MemoryContainer mc;
    RecordSet sa, sb;
    testing::Write(sa, mc, a);
    testing::Write(sb, mc, b);
    for (int kind : {kCombineUnion, kCombineSymmetric, kCombineDifference}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " kind " << kind);
      RecordSet out, appended;
      RecordSet_Combine(out, mc, kind, sa, sb);
      const Model want = ModelCombine(kind, a, b);
      testing::Write(appended, mc, Vec(want));
      ASSERT_EQ(testing::ReadAll(out), Vec(want));
      ASSERT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, appended.ref(), kStreamTumblerSet));
    }
    // A copy up to a bound taken from the other set (often inside a run).
    for (const Key& bound : {*b.begin(), *std::next(b.begin(), static_cast<std::ptrdiff_t>(b.size() / 2))}) {
      RecordSet out, appended;
      sa.Rewind();
      out.BeginWrite(mc);
      RecordSet_CopyUntil(out, sa, View(T(bound)));
      const Key stood = sa.at_end() ? Key{} : K(sa.key());
      out.EndWrite();
      Model want(a.begin(), a.lower_bound(bound));
      testing::Write(appended, mc, Vec(want));
      ASSERT_EQ(testing::ReadAll(out), Vec(want)) << seed;
      ASSERT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, appended.ref(), kStreamTumblerSet));
      auto next = a.lower_bound(bound);
      ASSERT_EQ(stood, next == a.end() ? Key{} : *next) << seed;
    }
  }
}

// The same members through the union of many sets (as numbers and, with
// deeper or larger members, from the cursors).
TEST(RecordSetUnionAllEdges, MembersAtTheFormsLimitsWriteAsAppending) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    store::MemoryContainer mc;
    std::vector<std::unique_ptr<RecordSet>> sets;
    std::vector<RecordSet*> inputs;
    Model want;
    const size_t count = 2 + rng() % 9;
    for (size_t i = 0; i < count; ++i) {
      const Model m = EdgeModel(rng, 1 + rng() % 150);
      want.insert(m.begin(), m.end());
      sets.push_back(std::make_unique<RecordSet>());
      testing::Write(*sets.back(), mc, m);
      if (rng() % 2) sets.back()->set_count(-1);
      sets.back()->Rewind();
      inputs.push_back(sets.back().get());
    }
    RecordSet out, appended;
    out.BeginWrite(mc);
    RecordSet_UnionAll(out, inputs);
    out.EndWrite();
    testing::Write(appended, mc, Vec(want));
    SCOPED_TRACE(seed);
    ASSERT_EQ(testing::ReadAll(out), Vec(want));
    ASSERT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, appended.ref(), kStreamTumblerSet));
  }
}

}  // namespace
}  // namespace kelto::query

namespace kelto::query {
namespace {

// The members a Tumbler Set stream's numbers stand for, decoded here from
// the stream's rules alone (not through the cursor), so that the writer's
// bytes are judged by a reader of their own.
std::vector<Key> DecodeNumbers(const std::vector<uint64_t>& v) {
  std::vector<Key> out;
  Key c{0};
  size_t i = 0;
  const auto next = [&]() -> uint64_t {
    if (i >= v.size()) throw std::runtime_error("stream ends inside an item");
    return v[i++];
  };
  const auto operand = [&]() -> uint32_t {
    const uint64_t x = next();
    if (x < 5) throw std::runtime_error("an opcode where an operand belongs");
    return static_cast<uint32_t>(x - 5);
  };
  const auto descent = [&] {
    for (;;) {
      const uint64_t x = next();
      if (x >= 5) {
        c.push_back(static_cast<uint32_t>(x - 5));
        continue;
      }
      if (x != 3) throw std::runtime_error("a descent closed by another opcode");
      c.push_back(operand());
      return;
    }
  };
  while (i < v.size()) {
    const uint64_t x = next();
    if (x >= 5) {
      c.back() += static_cast<uint32_t>(x - 5);
      out.push_back(c);
      continue;
    }
    const uint32_t y = operand();
    switch (x) {
      case 0:
        for (uint32_t n = 0; n < y; ++n) {
          c.back() += 1;
          out.push_back(c);
        }
        continue;
      case 1: c.push_back(y); break;
      case 2: c.back() += y; descent(); break;
      case 3: c.push_back(y); descent(); break;
      case 4:
        if (c.size() < 2 || c.back() != y) throw std::runtime_error("an ascent from a component not held");
        c.pop_back();
        for (;;) {
          const uint64_t w = next();
          if (w >= 5) {
            if (c.size() < 2 || c.back() != w - 5) throw std::runtime_error("an ascent past a component not held");
            c.pop_back();
            continue;
          }
          c.back() += operand();
          if (w == 1) descent();
          else if (w != 4) throw std::runtime_error("an ascent closed by another opcode");
          break;
        }
        break;
    }
    out.push_back(c);
  }
  return out;
}

// A second set made around the first: some of its members, neighbours it
// lacks (next to a member, below it or above it), members one level deeper
// and one level up (a chapter beside its verses), always its first and last
// member, and cut off at a random place (often in the middle of what the
// first set has in a row).
Model AroundModel(std::mt19937& rng, const Model& a) {
  Model b{*a.begin(), *a.rbegin()};
  for (const Key& k : a) {
    const uint32_t r = rng() % 16;
    Key n = k;
    if (r < 2) {
      b.insert(k);
    } else if (r < 4) {
      n.back() += 1;
      if (!a.count(n)) b.insert(n);
    } else if (r < 5 && n.back() > 0) {
      n.back() -= 1;
      if (!a.count(n)) b.insert(n);
    } else if (r < 6) {
      n.push_back(rng() % 3);
      b.insert(n);
    } else if (r < 7 && n.size() > 1) {
      n.pop_back();
      b.insert(n);
    }
  }
  return b;
}

// Differences, unions and symmetric differences of verse-like sets against
// sets made around them write the members the model gives, in the bytes
// that appending them writes; and those bytes, decoded on their own, are
// the members (judging the writer apart from the cursor that reads them).
TEST(RecordSetCombine, SetsAroundEachOtherCombineAsTheModelAndDecodeAlone) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<Key> verses = Verses(seed, 200 + rng() % 6000);
    Model a(verses.begin(), verses.end());
    if (seed % 4 == 0) a = EdgeModel(rng, 50 + rng() % 400);
    Model b = AroundModel(rng, a);
    if (seed % 3 != 0) {
      // Cut the second set at one of the first set's members or between two.
      auto cut = std::next(a.begin(), static_cast<std::ptrdiff_t>(rng() % a.size()));
      Key at = *cut;
      if (rng() % 2) at.back() += 1;
      b.erase(b.lower_bound(at), b.end());
    }
    store::MemoryContainer mc;
    RecordSet sa, sb;
    testing::Write(sa, mc, a);
    testing::Write(sb, mc, b);
    ASSERT_EQ(DecodeNumbers(testing::Numbers(mc, sa.ref(), kStreamTumblerSet)), Vec(a)) << seed;
    for (int kind : {kCombineDifference, kCombineUnion, kCombineSymmetric}) {
      for (bool swap : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " kind " << kind << " swapped " << swap);
        RecordSet out, appended;
        RecordSet_Combine(out, mc, kind, swap ? sb : sa, swap ? sa : sb);
        const Model want = swap ? ModelCombine(kind, b, a) : ModelCombine(kind, a, b);
        testing::Write(appended, mc, Vec(want));
        ASSERT_EQ(testing::ReadAll(out), Vec(want));
        ASSERT_EQ(out.Count(), static_cast<int32_t>(want.size()));
        ASSERT_EQ(DecodeNumbers(testing::Numbers(mc, out.ref(), kStreamTumblerSet)), Vec(want));
        ASSERT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, appended.ref(), kStreamTumblerSet));
      }
    }
  }
}


// The items that the in-place reader and the byte copies take (a plain
// difference, a member under the next parent, one under the next
// grandparent) laid across the ends of the stream's segments at every
// offset: a shift of 0 to 19 one-byte members before a repeating 20-byte
// pattern of them. Every item read, walked back, sought and copied gives
// the members, whether it lies whole in a segment or across two.
TEST(RecordSetCombine, CommonItemsAcrossSegmentEndsReadAndCopyAsWhole) {
  for (uint32_t shift = 0; shift < 20; ++shift) {
    SCOPED_TRACE(shift);
    std::vector<Key> keys;
    Key k{1, 1, 3};
    keys.push_back(k);
    for (uint32_t i = 0; i < shift; ++i) keys.push_back(k = {1, 1, k[2] + 2});
    for (uint32_t i = 0; keys.size() < 2400; ++i) {
      switch (i % 3) {
        case 0:
        case 1: k = {k[0], k[1] + 1, 3}; break;  // 4 x 1 y 3 z
        default: k = {k[0] + 1, 1, 3}; break;     // 4 x w 1 y v 3 z
      }
      keys.push_back(k);
    }
    store::MemoryContainer mc;
    RecordSet a;
    testing::Write(a, mc, keys);
    ASSERT_GT(testing::Bytes(mc, a.ref(), kStreamTumblerSet).size(), 3 * size_t{store::kVrtlEndPiece});
    ASSERT_EQ(DecodeNumbers(testing::Numbers(mc, a.ref(), kStreamTumblerSet)), keys);
    ASSERT_EQ(testing::ReadAll(a), keys);
    ASSERT_TRUE(a.SeekIndex(static_cast<int32_t>(keys.size() - 1)));
    for (size_t i = keys.size(); i-- > 0;) {
      ASSERT_EQ(K(a.key()), keys[i]) << i;
      ASSERT_EQ(a.Prev(1), i > 0);
    }
    a.Rewind();
    for (size_t i = 0; i < keys.size(); i += 7) ASSERT_EQ(a.SeekKey(T(keys[i])), 0) << i;
    // The other operand: every fifth member and a neighbour of every
    // eleventh, so that the copies stop inside the segments and at their
    // ends.
    Model mb;
    for (size_t i = 0; i < keys.size(); i += 5) mb.insert(keys[i]);
    for (size_t i = 3; i < keys.size(); i += 11) mb.insert({keys[i][0], keys[i][1], keys[i][2] + 1});
    RecordSet b;
    testing::Write(b, mc, mb);
    const Model ma(keys.begin(), keys.end());
    for (int kind : {kCombineDifference, kCombineUnion}) {
      RecordSet out, appended;
      RecordSet_Combine(out, mc, kind, a, b);
      const Model want = ModelCombine(kind, ma, mb);
      testing::Write(appended, mc, Vec(want));
      ASSERT_EQ(testing::ReadAll(out), Vec(want)) << kind;
      ASSERT_EQ(testing::Bytes(mc, out.ref(), kStreamTumblerSet), testing::Bytes(mc, appended.ref(), kStreamTumblerSet))
          << kind;
    }
  }
}

}  // namespace
}  // namespace kelto::query
