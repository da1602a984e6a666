#include "server/query/stream_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "server/query/tests/set_fixture.h"

namespace kelto::query {
namespace {

using testing::K;
using testing::Key;
using testing::T;

// A member with its side data, as the tests model it.
struct Posting {
  uint32_t count;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};
using Postings = std::map<Key, Posting>;

void Write(StreamSet& s, store::Container& c, const Postings& p, bool counts = true, bool positions = true) {
  s.BeginWrite(c, counts, positions, nullptr);
  for (const auto& [k, v] : p) s.AppendMember(View(T(k)), v.count, v.positions);
  s.EndWrite();
}

Postings Read(StreamSet& s) {
  Postings out;
  for (bool ok = s.RewindAll(); ok; ok = s.Next(1)) {
    Posting p{s.CurrentCount(), {}};
    s.CurrentPositions(&p.positions);
    out[K(s.key())] = p;
  }
  return out;
}

Postings RandomPostings(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  Postings p;
  for (const Key& k : testing::RandomModel(seed, n)) {
    Posting v{static_cast<uint32_t>(1 + rng() % 5), {}};
    uint32_t at = rng() % 50;
    for (uint32_t i = 0; i < v.count; ++i) {
      v.positions.push_back(at);
      at += 1 + rng() % 30;
    }
    p[k] = v;
  }
  return p;
}

TEST(StreamSet, UnionOfTheKnownAnswers) {
  store::MemoryContainer mc;
  StreamSet a, b;
  Write(a, mc, {{{1}, {2, {4, 9}}}, {{3}, {4, {2, 7}}}});
  Write(b, mc, {{{3}, {1, {7, 9}}}, {{5}, {6, {1}}}});
  StreamSet* in[] = {&a, &b};
  a.RewindAll();
  b.RewindAll();
  StreamSet u;
  u.BeginWrite(mc, true, true, nullptr);
  EXPECT_EQ(StreamSet_Union(u, in, true, true), 3);
  // Counts summed; the member held by both has its positions once each.
  EXPECT_EQ(Read(u), (Postings{{{1}, {2, {4, 9}}}, {{3}, {5, {2, 7, 9}}}, {{5}, {6, {1}}}}));
}

TEST(StreamSet, MergeUpdateTakesSideDataFromInsert) {
  store::MemoryContainer mc;
  StreamSet base, insert, remove, out;
  Write(base, mc, {{{1}, {1, {3}}}, {{5}, {2, {1, 2}}}, {{7}, {1, {8}}}});
  Write(insert, mc, {{{3}, {3, {1, 4, 6}}}, {{5}, {1, {9}}}});
  Write(remove, mc, {{{3}, {1, {}}}, {{5}, {1, {}}}, {{7}, {1, {}}}}, false, false);
  EXPECT_EQ(StreamSet_MergeUpdate(out, mc, base, insert, remove), 3);
  EXPECT_EQ(Read(out), (Postings{{{1}, {1, {3}}}, {{3}, {3, {1, 4, 6}}}, {{5}, {1, {9}}}}));
}

// Inserts before, among and past the base's members, and sets that run
// out first: every insert is kept with its own side data, every removed
// base member goes.
TEST(StreamSet, MergeUpdateKeepsInsertsWhereverTheyLie) {
  struct Case {
    std::vector<uint32_t> base, insert, remove_only, want;
  } cases[] = {
      {{1, 5}, {7, 9}, {}, {1, 5, 7, 9}},        // past the base's last member
      {{1, 5}, {7, 9}, {5}, {1, 7, 9}},
      {{7, 9}, {1, 5}, {}, {1, 5, 7, 9}},        // before its first
      {{1, 5, 8}, {5, 9}, {1}, {5, 8, 9}},
      {{}, {2, 3}, {}, {2, 3}},                  // no base
      {{2, 4, 6}, {}, {4, 7}, {2, 6}},           // removals only
  };
  for (const Case& c : cases) {
    store::MemoryContainer mc;
    Postings base, insert, remove, want;
    for (uint32_t k : c.base) base[{k}] = {1, {k}};
    for (uint32_t k : c.insert) insert[{k}] = remove[{k}] = {2, {k, k + 100}};
    for (uint32_t k : c.remove_only) remove[{k}] = {1, {}};
    for (uint32_t k : c.want) want[{k}] = insert.count({k}) ? insert[{k}] : base[{k}];
    StreamSet b, i, r, out;
    Write(b, mc, base);
    Write(i, mc, insert);
    Write(r, mc, remove, false, false);
    EXPECT_EQ(StreamSet_MergeUpdate(out, mc, b, i, r), static_cast<int32_t>(want.size()));
    EXPECT_EQ(Read(out), want) << c.base.size() << " base, " << c.insert.size() << " inserts";
  }
}

// Members copied from a set without side streams get a count of 1 (0 is the
// escape of the frequency code) and the empty group, the single 0.
TEST(StreamSet, CopiesFromASetWithoutSideStreams) {
  store::MemoryContainer mc;
  StreamSet plain, full;
  Write(plain, mc, {{{2}, {0, {}}}, {{4}, {0, {}}}}, false, false);
  full.BeginWrite(mc, true, true, nullptr);
  plain.RewindAll();
  full.CopyRest(plain);
  full.EndWrite();
  EXPECT_EQ(Read(full), (Postings{{{2}, {1, {0}}}, {{4}, {1, {0}}}}));
}

TEST(StreamSet, IntersectionOfAnEmptyFirstInputIsEmpty) {
  store::MemoryContainer mc;
  StreamSet empty, b, out;
  Write(empty, mc, {});
  Write(b, mc, {{{1}, {1, {1}}}});
  empty.RewindAll();
  b.RewindAll();
  StreamSet* in[] = {&empty, &b};
  out.BeginWrite(mc, true, true, nullptr);
  EXPECT_EQ(StreamSet_IntersectAll(out, in, true, true), 0);
  EXPECT_EQ(b.position(), 0);  // b was not read
}

// n-way merges against a model, with side data.
TEST(StreamSet, MergesMatchTheModel) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{5}, size_t{12}}) {
    store::MemoryContainer mc;
    std::vector<Postings> model;
    std::vector<std::unique_ptr<StreamSet>> sets;
    for (size_t i = 0; i < n; ++i) {
      model.push_back(RandomPostings(static_cast<uint32_t>(100 * n + i), 400));
      // A shared core so that intersections are not empty.
      for (const auto& [k, v] : RandomPostings(7, 60)) model.back()[k] = v;
      sets.push_back(std::make_unique<StreamSet>());
      Write(*sets.back(), mc, model.back());
    }
    std::vector<StreamSet*> in;
    for (auto& s : sets) in.push_back(s.get());
    auto merged = [&](bool all) {
      Postings want;
      for (const auto& [k, v] : model[0]) {
        Posting p{0, {}};
        size_t holders = 0;
        for (const Postings& m : model) {
          auto it = m.find(k);
          if (it == m.end()) continue;
          ++holders;
          p.count += it->second.count;
          p.positions.insert(p.positions.end(), it->second.positions.begin(), it->second.positions.end());
        }
        if (all && holders != n) continue;
        std::sort(p.positions.begin(), p.positions.end());
        p.positions.erase(std::unique(p.positions.begin(), p.positions.end()), p.positions.end());
        want[k] = p;
      }
      if (!all) {
        for (const Postings& m : model)
          for (const auto& [k, v] : m) {
            if (want.count(k)) continue;
            Posting p{0, {}};
            for (const Postings& m2 : model) {
              auto it = m2.find(k);
              if (it == m2.end()) continue;
              p.count += it->second.count;
              p.positions.insert(p.positions.end(), it->second.positions.begin(), it->second.positions.end());
            }
            std::sort(p.positions.begin(), p.positions.end());
            p.positions.erase(std::unique(p.positions.begin(), p.positions.end()), p.positions.end());
            want[k] = p;
          }
      }
      return want;
    };
    const Postings want_union = merged(false), want_all = merged(true);

    for (StreamSet* s : in) s->RewindAll();
    StreamSet u;
    u.BeginWrite(mc, true, true, nullptr);
    EXPECT_EQ(StreamSet_Union(u, in, true, true), static_cast<int32_t>(want_union.size()));
    EXPECT_EQ(Read(u), want_union) << n;

    for (StreamSet* s : in) s->RewindAll();
    StreamSet plain;
    plain.BeginWrite(mc, false, false, nullptr);
    StreamSet_UnionPlain(plain, in);
    std::vector<Key> keys;
    for (const auto& [k, v] : want_union) keys.push_back(k);
    EXPECT_EQ(testing::ReadAll(plain), keys) << n;
    RecordSet appended;
    testing::Write(appended, mc, keys);
    EXPECT_EQ(testing::Bytes(mc, plain.ref(), kStreamTumblerSet), testing::Bytes(mc, appended.ref(), kStreamTumblerSet))
        << n;

    for (StreamSet* s : in) s->RewindAll();
    StreamSet x;
    x.BeginWrite(mc, true, true, nullptr);
    EXPECT_EQ(StreamSet_IntersectAll(x, in, true, true), static_cast<int32_t>(want_all.size()));
    EXPECT_EQ(Read(x), want_all) << n;

    // Without side streams (one input is copied whole), also when the
    // input does not know its count yet; the inputs read whole afterwards.
    std::vector<Key> all_keys;
    for (const auto& [k, v] : want_all) all_keys.push_back(k);
    for (const bool count_known : {true, false}) {
      for (StreamSet* s : in) s->RewindAll();
      if (!count_known) in[0]->set_count(-1);
      StreamSet bare;
      bare.BeginWrite(mc, false, false, nullptr);
      EXPECT_EQ(StreamSet_IntersectAll(bare, in, false, false),
                static_cast<int32_t>(all_keys.size()))
          << n;
      EXPECT_EQ(testing::ReadAll(bare), all_keys) << n;
      EXPECT_EQ(Read(*in[0]), model[0]) << n;
    }
  }
}

// The intersection's walk against a plain model: two to four inputs of
// verses (book, chapter, verse) at densities from one verse in a hundred to
// nine in ten, so that inputs pass each other by single steps and by long
// ways alike; mixed-depth sets with runs; an input that is a subset of
// another, a copy of another, an empty one; counts known, unknown, or
// naming the larger set as the smaller. Each result with its side data
// (counts summed, positions merged) and bare, and the count answered.
TEST(StreamSet, IntersectionWalksMatchTheModel) {
  const auto verses = [](std::mt19937& rng, double density) {
    Postings p;
    std::uniform_real_distribution<double> u(0, 1);
    const uint32_t books = 2 + rng() % 20;
    for (uint32_t b = 1; b <= books; ++b)
      for (uint32_t c = 1, chapters = 1 + rng() % 30; c <= chapters; ++c)
        for (uint32_t v = 1, n = 1 + rng() % 60; v <= n; ++v)
          if (u(rng) < density) p[{b, c, v}] = {1 + rng() % 4, {rng() % 40, 40 + rng() % 40}};
    return p;
  };
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    store::MemoryContainer mc;
    const size_t n = 2 + seed % 3;
    std::vector<Postings> model(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t shape = rng() % 10;
      if (i > 0 && shape == 0) {
        // A subset of the first input.
        for (const auto& [k, v] : model[0])
          if (rng() % 3 == 0) model[i][k] = {v.count + 1, {v.positions.back() + 1}};
      } else if (i > 0 && shape == 1) {
        model[i] = model[i - 1];
      } else if (shape == 2 && seed % 4 == 0) {
        // Empty.
      } else if (shape == 3) {
        model[i] = RandomPostings(seed * 10 + static_cast<uint32_t>(i), 300);
      } else {
        static constexpr double kDensity[] = {0.01, 0.05, 0.3, 0.9};
        model[i] = verses(rng, kDensity[rng() % 4]);
      }
    }
    Postings want;
    for (const auto& [k, v] : model[0]) {
      Posting p{0, {}};
      bool all = true;
      for (const Postings& m : model) {
        auto it = m.find(k);
        if (it == m.end()) {
          all = false;
          break;
        }
        p.count += it->second.count;
        p.positions.insert(p.positions.end(), it->second.positions.begin(), it->second.positions.end());
      }
      if (!all) continue;
      std::sort(p.positions.begin(), p.positions.end());
      p.positions.erase(std::unique(p.positions.begin(), p.positions.end()), p.positions.end());
      want[k] = p;
    }
    std::vector<Key> want_keys;
    for (const auto& [k, v] : want) want_keys.push_back(k);
    std::vector<std::unique_ptr<StreamSet>> sets;
    std::vector<StreamSet*> in;
    for (const Postings& m : model) {
      sets.push_back(std::make_unique<StreamSet>());
      Write(*sets.back(), mc, m);
      in.push_back(sets.back().get());
    }
    for (int counts = 0; counts < 3; ++counts) {
      // The walk's order follows the counts the inputs know: the true ones,
      // none, or ones that name the sets' sizes backwards.
      for (size_t i = 0; i < n; ++i)
        in[i]->set_count(counts == 0   ? static_cast<int32_t>(model[i].size())
                         : counts == 1 ? -1
                                       : static_cast<int32_t>(1000000 - model[i].size()));
      for (const bool side : {true, false}) {
        for (StreamSet* s : in) s->RewindAll();
        StreamSet out;
        out.BeginWrite(mc, side, side, nullptr);
        EXPECT_EQ(StreamSet_IntersectAll(out, in, side, side), static_cast<int32_t>(want.size()))
            << "seed " << seed << " counts " << counts;
        if (side) {
          EXPECT_EQ(Read(out), want) << "seed " << seed << " counts " << counts;
        } else {
          EXPECT_EQ(testing::ReadAll(out), want_keys) << "seed " << seed << " counts " << counts;
        }
      }
    }
  }
}

// Verse-shaped postings with book and chapter records and members below
// verses beside the verses, the way a level's records and a note's records
// lie among a text's verses.
Postings MixedVerses(uint32_t layout_seed, uint32_t pick_seed, uint32_t books, double density) {
  std::mt19937 layout(layout_seed), pick(pick_seed);
  std::uniform_real_distribution<double> unit(0, 1);
  Postings p;
  const auto add = [&](Key k) { p[std::move(k)] = {1 + pick() % 4, {pick() % 40, 40 + pick() % 40}}; };
  uint32_t b = 1;
  for (uint32_t i = 0; i < books; ++i, b += layout() % 9 == 0 ? 100 + layout() % 40 : 1) {
    if (unit(pick) < density + 0.1) add({b});
    for (uint32_t c = 1, chapters = 1 + layout() % 10; c <= chapters; ++c) {
      if (unit(pick) < density + 0.1) add({b, c});
      for (uint32_t v = 1, verses = layout() % 6 == 0 ? 120 + layout() % 60 : 5 + layout() % 40; v <= verses; ++v) {
        if (unit(pick) >= density) continue;
        add({b, c, v});
        if (pick() % 10 == 0) add({b, c, v, pick() % 3});
      }
    }
  }
  return p;
}

Postings Intersection(const Postings& a, const Postings& b) {
  Postings want;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) continue;
    Posting p{v.count + it->second.count, v.positions};
    p.positions.insert(p.positions.end(), it->second.positions.begin(), it->second.positions.end());
    std::sort(p.positions.begin(), p.positions.end());
    p.positions.erase(std::unique(p.positions.begin(), p.positions.end()), p.positions.end());
    want[k] = p;
  }
  return want;
}

// A set stepped with Next and sought with SeekKey in turn, as the
// intersection moves it, stands where the model says and reads the count
// and positions of the member it stands on: to members ahead, to keys it
// lacks between them (a verse's neighbours, a level below a verse, a
// chapter or book record's place, the next book), to a key behind it
// (no move) and past its end.
TEST(StreamSet, StepsAndSeeksReadTheSideDataOfTheMemberReached) {
  for (const double density : {0.02, 0.3, 0.95}) {
    SCOPED_TRACE(::testing::Message() << "density " << density);
    const Postings model = MixedVerses(3, 4, density < 0.1 ? 400 : 60, density);
    std::vector<Key> keys;
    for (const auto& [k, v] : model) keys.push_back(k);
    store::MemoryContainer mc;
    StreamSet s;
    Write(s, mc, model);
    std::mt19937 rng(9);
    const auto r = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
    size_t at = 0;
    s.RewindAll();
    for (int move = 0; move < 4000; ++move) {
      size_t want;
      if (r(3) == 0) {
        const bool more = s.Next(1);
        want = at + 1;
        ASSERT_EQ(more, want < keys.size());
      } else {
        Key k = keys[std::min(keys.size() - 1, at + r(r(4) == 0 ? 300 : 20))];
        switch (r(7)) {
          case 0: k.push_back(0); break;
          case 1: k.back() += 1; break;
          case 2: if (k.back() > 0) k.back() -= 1; break;
          case 3: if (k.size() > 1) k.pop_back(); break;
          case 4: k = {k[0] + 1}; break;
          case 5: if (k.size() > 1) k = {k[0], k[1] + 1, 1}; break;
          default: break;
        }
        if (r(40) == 0) k = keys[at / 2];  // behind
        if (r(200) == 0) k = {0xFFFFFFF0u};
        want = std::max<size_t>(at, std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
        const int c = s.SeekKey(T(k));
        ASSERT_EQ(c < 0, want == keys.size()) << "move " << move;
        if (want < keys.size()) ASSERT_EQ(c == 0, keys[want] == k) << "move " << move;
      }
      if (want == keys.size()) {
        EXPECT_TRUE(s.at_end());
        s.RewindAll();
        at = 0;
        continue;
      }
      at = want;
      ASSERT_EQ(K(s.key()), keys[at]) << "move " << move;
      ASSERT_EQ(s.position(), static_cast<int32_t>(at));
      Posting p{s.CurrentCount(), {}};
      s.CurrentPositions(&p.positions);
      ASSERT_EQ(p, model.at(keys[at])) << "move " << move;
    }
  }
}

// Two inputs of mixed depths - book and chapter records beside verses, a
// record below a verse - at densities from a rare word's to a common one's,
// so that one steps past the other by Next and the other is sought over
// long ways; each input as the one known to be rarer, and with a count
// that names it wrongly.
TEST(StreamSet, IntersectionOfMixedDepthsMatchesTheModel) {
  const std::pair<double, double> densities[] = {{0.01, 0.9}, {0.05, 0.3}, {0.3, 0.35}, {0.9, 0.95}, {0.002, 0.01}};
  for (const auto& [da, db] : densities) {
    SCOPED_TRACE(::testing::Message() << "densities " << da << ", " << db);
    const uint32_t books = std::max(da, db) < 0.1 ? 300 : 50;
    const Postings ma = MixedVerses(5, 6, books, da), mb = MixedVerses(5, 7, books, db);
    const Postings want = Intersection(ma, mb);
    store::MemoryContainer mc;
    StreamSet a, b;
    Write(a, mc, ma);
    Write(b, mc, mb);
    for (const bool a_first : {true, false}) {
      for (const int32_t a_count : {static_cast<int32_t>(ma.size()), int32_t{-1}, int32_t{1 << 30}}) {
        a.set_count(a_count);
        b.set_count(static_cast<int32_t>(mb.size()));
        a.RewindAll();
        b.RewindAll();
        StreamSet* in[] = {a_first ? &a : &b, a_first ? &b : &a};
        StreamSet out;
        out.BeginWrite(mc, true, true, nullptr);
        EXPECT_EQ(StreamSet_IntersectAll(out, in, true, true), static_cast<int32_t>(want.size()));
        EXPECT_EQ(Read(out), want) << a_first << " " << a_count;
      }
    }
  }
}

// The last step before the walk seeks, and an input that runs out while
// it is stepped: the lone member of the rarer input lies 15, 16, 17 verses
// on from where the other stands, or past the other's end.
TEST(StreamSet, IntersectionMeetsAtTheLastStepAndWhereAnInputRunsOut) {
  struct Case {
    uint32_t dense_last;  // the dense input holds verses 1 to dense_last
    uint32_t rare;        // the rare input holds verses 1 and rare
    bool met;             // and so the intersection holds verse rare too
  } cases[] = {{40, 16, true}, {40, 17, true}, {40, 18, true}, {40, 19, true}, {17, 17, true},
               {17, 18, false}, {16, 18, false}, {10, 12, false}, {18, 18, true}};
  for (const Case& c : cases) {
    store::MemoryContainer mc;
    Postings dense, rare;
    for (uint32_t v = 1; v <= c.dense_last; ++v) dense[{1, 1, v}] = {1, {v}};
    rare[{1, 1, 1}] = {2, {100}};
    rare[{1, 1, c.rare}] = {3, {200}};
    Postings want = Intersection(rare, dense);
    ASSERT_EQ(want.size(), c.met ? 2u : 1u);
    StreamSet d, r;
    Write(d, mc, dense);
    Write(r, mc, rare);
    d.set_count(static_cast<int32_t>(dense.size()));
    r.set_count(2);
    d.RewindAll();
    r.RewindAll();
    StreamSet* in[] = {&d, &r};
    StreamSet out;
    out.BeginWrite(mc, true, true, nullptr);
    EXPECT_EQ(StreamSet_IntersectAll(out, in, true, true), static_cast<int32_t>(want.size()));
    EXPECT_EQ(Read(out), want) << c.dense_last << " " << c.rare;
  }
}

TEST(StreamSet, IntersectionByHitRanges) {
  store::MemoryContainer mc;
  StreamSet a, b, out;
  Write(a, mc, {{{1}, {1, {1}}}, {{11}, {1, {2}}}, {{21}, {1, {3}}}});
  Write(b, mc, {{{12}, {2, {5, 6}}}, {{22}, {1, {4}}}, {{31}, {1, {9}}}});
  auto ranges = [&](std::vector<Key> members) {
    auto r = std::make_unique<RangeSet>();
    testing::Write(*r, mc, members);
    return r;
  };
  a.set_hit_ranges(ranges({{0}, {5}, {10}, {15}, {20}, {25}}));
  b.set_hit_ranges(ranges({{10}, {15}, {20}, {25}, {30}, {35}}));
  a.RewindAll();
  b.RewindAll();
  StreamSet* in[] = {&a, &b};
  out.BeginWrite(mc, true, true, nullptr);
  EXPECT_EQ(StreamSet_IntersectAll(out, in, true, true), 4);
  // Ranges starting at 10 and 20 are in both: their members, merged.
  EXPECT_EQ(Read(out), (Postings{{{11}, {1, {2}}}, {{12}, {2, {5, 6}}}, {{21}, {1, {3}}}, {{22}, {1, {4}}}}));
}

TEST(StreamSet, RangeStartsAndSpanContents) {
  store::MemoryContainer mc;
  RangeSet r;
  testing::Write(r, mc, std::vector<Key>{{10}, {20}, {30}, {40}, {50}, {60}});
  StreamSet c;
  // 30 is a start with nothing else of C in its range; 15 and 50, 55 hold.
  Write(c, mc, {{{15}, {1, {1}}}, {{30}, {2, {2, 3}}}, {{50}, {1, {4}}}, {{55}, {1, {5}}}});
  StreamSet starts;
  starts.BeginWrite(mc, false, false, nullptr);
  StreamSet_RangeStarts(starts, c, r, false);
  starts.EndWrite();
  EXPECT_EQ(testing::ReadAll(starts), (std::vector<Key>{{10}, {50}}));
  StreamSet with;
  with.BeginWrite(mc, true, true, nullptr);
  StreamSet_RangeStarts(with, c, r, true);
  with.EndWrite();
  EXPECT_EQ(Read(with), (Postings{{{10}, {1, {0}}},
                                  {{15}, {1, {1}}},
                                  {{30}, {2, {2, 3}}},
                                  {{50}, {1, {4}}},
                                  {{55}, {1, {5}}}}));

  RecordSet u;
  testing::Write(u, mc, std::vector<Key>{{30}, {31}, {35}, {40}, {51}});
  StreamSet span;
  span.BeginWrite(mc, false, true, nullptr);
  StreamSet_SpanContents(span, c, r, u);
  span.EndWrite();
  // Starts 30 and 50 are members of C: each with U's members inside.
  EXPECT_EQ(testing::ReadAll(span), (std::vector<Key>{{30}, {31}, {35}, {50}, {51}}));
}

TEST(StreamSet, RemoveSelectAndKeyRange) {
  store::MemoryContainer mc;
  const Postings p = RandomPostings(3, 300);
  StreamSet s;
  Write(s, mc, p);
  const Key victim = std::next(p.begin(), 100)->first;
  StreamSet removed;
  StreamSet_RemoveTumbler(removed, mc, s, T(victim));
  Postings want = p;
  want.erase(victim);
  EXPECT_EQ(Read(removed), want);

  const Key lo = std::next(p.begin(), 50)->first, hi = std::next(p.begin(), 80)->first;
  RangeSet r;
  testing::Write(r, mc, std::vector<Key>{lo, hi});
  auto selected = RangeSet_SelectMembers(r, s);
  EXPECT_EQ(Read(*selected), Postings(p.find(lo), p.find(hi)));
  StreamSet keys;
  StreamSet_KeyRange(keys, mc, s, T(lo), T(hi));
  EXPECT_FALSE(keys.has_counts());
  EXPECT_EQ(keys.Count(), 30);

  auto clone = s.Clone(mc);
  EXPECT_EQ(Read(static_cast<StreamSet&>(*clone)), p);
}

// Every estimator adds up to the bytes the writers produce.
TEST(StreamEstimate, EqualsTheBytesWritten) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    const testing::Model m = testing::RandomModel(seed, 5000, 1 + seed % 5);
    store::MemoryContainer mc;
    RecordSet set;
    FrequencyStream f;
    OffsetStream o;
    set.BeginWrite(mc);
    f.BeginWrite(mc);
    o.BeginWrite(mc);
    StreamEstimate e;
    uint64_t offset_bytes = 0;
    for (const Key& k : m) {
      set.Append(T(k));
      e.TumblerAppend(T(k));
      const uint32_t freq = rng() % 3 == 0 ? rng() % 100000 : 1 + rng() % 3;
      f.Put(freq);
      e.FrequencyPut(freq);
      uint32_t at = rng() % 2 ? 0 : rng() % 1000000;
      const uint32_t n = 1 + rng() % 4;
      uint32_t prev = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t g = i == 0 || prev == 0 ? at : at - prev - 1;
        offset_bytes += Estimate_OffsetValue(g);
        o.Put(at, i + 1 == n);
        prev = at;
        at += 1 + (rng() % 2 ? rng() % 50 : rng() % 300000);
      }
    }
    e.FrequencyClose();
    set.EndWrite();
    const store::VrtlRef fr = f.Close(), orf = o.Close();
    EXPECT_EQ(e.tumbler_bytes, testing::Bytes(mc, set.ref(), kStreamTumblerSet).size()) << seed;
    EXPECT_EQ(e.frequency_bytes(), testing::Bytes(mc, fr, kStreamFrequencySet).size()) << seed;
    EXPECT_EQ(offset_bytes, testing::Bytes(mc, orf, kStreamOffsetData).size()) << seed;
  }
  // The value estimators at their bounds.
  for (uint64_t v : {0ull, 122ull, 123ull, 16506ull, 16507ull, 2113658ull, 2113659ull, 270549114ull, 270549115ull}) {
    uint8_t buf[16];
    EXPECT_EQ(Estimate_TumblerSetValue(v), store::Varint_Put64(v + 5, buf)) << v;
  }
  for (uint64_t g : {63ull, 64ull, 8255ull, 8256ull, 1056831ull, 1056832ull, 135274559ull, 135274560ull}) {
    uint8_t buf[16];
    EXPECT_EQ(Estimate_OffsetValue(g), store::Varint_Put64(2 * g + 1, buf)) << g;
  }
  store::Tumbler t = T({4, 5});
  const uint32_t last[] = {4, 5};
  EXPECT_EQ(Tumbler_SameCounted(last, 1, t), 0);
  EXPECT_NE(Tumbler_SameCounted(last, 0, t), 0);
}

}  // namespace
}  // namespace kelto::query
