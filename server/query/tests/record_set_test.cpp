#include "server/query/record_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "lib/srvutil/server_error.h"
#include "server/query/tests/set_fixture.h"

namespace kelto::query {
namespace {

using testing::K;
using testing::Key;
using testing::Model;
using testing::T;

TEST(TumblerSetStream, KnownEncodings) {
  struct Case {
    std::vector<Key> members;
    std::vector<uint64_t> numbers;
  } cases[] = {
      {{{7}, {8}}, {12, 6}},
      {{{7}, {8}, {9}}, {12, 0, 7}},
      {{{5}, {5, 2}, {5, 2, 9}, {6}}, {10, 1, 7, 1, 14, 4, 14, 7, 4, 6}},
      {{{1}, {2}, {3}}, {0, 8}},  // a run from the starting 0
      {{{0}}, {5}},
      {{{3, 5}}, {2, 8, 3, 10}},               // bump and down
      {{{3}, {3, 1, 2, 3}}, {8, 3, 6, 7, 3, 8}},  // down several
      {{{5, 2}, {6, 1}}, {2, 10, 3, 7, 4, 7, 1, 6, 3, 6}},  // up, then down
      {{{4294967290u}}, {4294967295u}},
      // Above 2^32 - 6 a component plus 5 no longer fits 32 bits: it is kept
      // as the 64-bit number, never wrapped into an opcode.
      {{{0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFEu}}, {0x100000004ull, 1, 0x100000003ull}},
      // Verses: steps under one parent up to and past one byte (122, 124).
      {{{1, 2, 3}, {1, 2, 125}, {1, 2, 249}}, {2, 6, 7, 3, 8, 127, 129}},
      // Under later parents (4 x 1 y 3 z) with x, y and z each at 122 and
      // 123, a run pending before one, and the same at depth 1.
      {{{1, 2, 3}, {1, 3, 1}, {1, 125, 122}, {1, 248, 123}, {1, 249, 5}, {1, 249, 6}, {1, 249, 7}, {1, 250, 1}},
       {2, 6, 7, 3, 8, 4, 8, 1, 6, 3, 6, 4, 6, 1, 127, 3, 127, 4, 127, 1, 128, 3, 128, 4, 128, 1, 6, 3, 10, 0, 7,
        4, 12, 1, 6, 3, 6}},
      {{{2, 7}, {3, 1}}, {2, 7, 3, 12, 4, 12, 1, 6, 3, 6}},
      // Out of order under the same parent and under an earlier one: the
      // differences wrap.
      {{{1, 5, 5}, {1, 5, 3}, {1, 4, 3}}, {2, 6, 10, 3, 10, 0xFFFFFFFEull + 5, 4, 8, 1, 0xFFFFFFFFull + 5, 3, 8}},
  };
  for (const Case& c : cases) {
    store::MemoryContainer mc;
    RecordSet s;
    testing::Write(s, mc, c.members);
    EXPECT_EQ(testing::Numbers(mc, s.ref(), kStreamTumblerSet), c.numbers);
    EXPECT_EQ(testing::ReadAll(s), c.members);
    EXPECT_EQ(s.Count(), static_cast<int32_t>(c.members.size()));
  }
}

TEST(RecordSet, EmptySet) {
  store::MemoryContainer mc;
  RecordSet s;
  testing::Write(s, mc, std::vector<Key>{});
  EXPECT_FALSE(s.Rewind());
  EXPECT_TRUE(s.at_end() && s.before_start());
  EXPECT_EQ(s.Count(), 0);
  int32_t index = 7;
  EXPECT_EQ(s.Find(T({3}), &index), -1);
  EXPECT_EQ(index, -1);
  RecordSet unwritten;  // no stream at all
  EXPECT_FALSE(unwritten.Rewind());
  EXPECT_EQ(unwritten.Find(T({3}), &index), -1);
  EXPECT_EQ(index, -1);
}

TEST(RecordSet, TakeCurrentOnTheLastMember) {
  store::MemoryContainer mc;
  RecordSet s;
  testing::Write(s, mc, std::vector<Key>{{1}, {4}});
  store::Tumbler t;
  EXPECT_TRUE(s.TakeCurrent(&t));
  EXPECT_EQ(K(t), Key{1});
  EXPECT_FALSE(s.TakeCurrent(&t));
  EXPECT_EQ(K(t), Key{4});
}

// Cursors against std::set over seeded random sets of every size: forwards,
// backwards in steps of every size, seeking and galloping both ways.
TEST(RecordSet, CursorsMatchTheModel) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{50}, size_t{1000}, size_t{20000}}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " seed " << seed);
      const Model m = testing::RandomModel(seed * 7919 + static_cast<uint32_t>(n), n);
      const std::vector<Key> v(m.begin(), m.end());
      store::MemoryContainer mc;
      RecordSet s;
      testing::Write(s, mc, m);
      ASSERT_EQ(testing::ReadAll(s), v);
      ASSERT_EQ(s.Count(), static_cast<int32_t>(n));
      if (n == 0) continue;

      // Backwards from the end, one member at a time.
      s.SeekIndex(static_cast<int32_t>(n - 1));
      for (size_t i = n; i-- > 0;) {
        ASSERT_EQ(K(s.key()), v[i]) << i;
        ASSERT_EQ(s.position(), static_cast<int32_t>(i));
        ASSERT_EQ(s.Prev(1), i > 0);
      }
      EXPECT_TRUE(s.before_start());

      std::mt19937 rng(seed);
      // Random index jumps both ways.
      for (int k = 0; k < 300; ++k) {
        const int32_t i = static_cast<int32_t>(rng() % n);
        ASSERT_TRUE(s.SeekIndex(i));
        ASSERT_EQ(K(s.key()), v[i]) << i;
        store::Tumbler got;
        ASSERT_TRUE(s.GetAt(i, &got));
        ASSERT_EQ(K(got), v[i]);
      }
      EXPECT_FALSE(s.SeekIndex(static_cast<int32_t>(n)));

      // Probes: members, neighbours and keys between members.
      std::vector<Key> probes;
      for (int k = 0; k < 300; ++k) {
        Key p = v[rng() % n];
        switch (rng() % 4) {
          case 0: break;
          case 1: p.back() += 1; break;
          case 2: p.push_back(rng() % 3); break;
          case 3: if (p.back() > 0) p.back() -= 1; break;
        }
        probes.push_back(p);
      }
      probes.push_back(Key{0});
      probes.push_back(Key{0xFFFFFFFFu});
      for (const Key& p : probes) {
        auto it = m.lower_bound(p);
        const int32_t want = static_cast<int32_t>(std::distance(m.begin(), it));
        int32_t index;
        const int c = s.Find(T(p), &index);  // gallops from wherever it stands
        if (it == m.end()) {
          ASSERT_LT(c, 0);
        } else {
          ASSERT_EQ(c == 0, *it == p);
          ASSERT_EQ(index, want);
          ASSERT_EQ(K(s.key()), *it);
        }
      }
      // Forward seeks from the start in ascending order.
      std::sort(probes.begin(), probes.end());
      s.Rewind();
      for (const Key& p : probes) {
        auto it = m.lower_bound(p);
        const int c = s.SeekKey(T(p));
        if (it == m.end()) {
          ASSERT_LT(c, 0);
          break;
        }
        ASSERT_EQ(K(s.key()), *it);
        ASSERT_EQ(c == 0, *it == p);
      }
      // CountBetween against the model.
      for (int k = 0; k + 1 < static_cast<int>(probes.size()); k += 7) {
        const Key& p = probes[k];
        const Key& q = probes[k + 1];
        const int32_t want = static_cast<int32_t>(std::distance(m.lower_bound(p), m.lower_bound(q)));
        ASSERT_EQ(s.CountBetween(T(p), T(q)), want);
      }
    }
  }
}

// A million members: the stream spans hundreds of pages, and the walks and
// gallops cross page boundaries both ways.
TEST(RecordSet, AMillionMembersWalkAndGallopBothWays) {
  const std::vector<Key> v = testing::RandomKeys(99, 1000000);
  store::MemoryContainer mc;
  RecordSet s;
  testing::Write(s, mc, v);
  EXPECT_GT(mc.PagesInUse(), 100u);
  ASSERT_EQ(s.Count(), 1000000);
  auto same = [&](size_t i) {
    const TumblerView k = s.key();
    return k.count == static_cast<int32_t>(v[i].size()) && std::equal(k.c, k.c + k.count, v[i].begin());
  };
  size_t i = 0;
  for (bool ok = s.Rewind(); ok; ok = s.Next(1), ++i) ASSERT_TRUE(same(i)) << i;
  ASSERT_EQ(i, v.size());
  for (size_t j = v.size(); j-- > 0;) {
    ASSERT_TRUE(same(j)) << j;
    s.Prev(1);
  }
  std::mt19937 rng(5);
  for (int k = 0; k < 200; ++k) {
    const size_t at = rng() % v.size();
    int32_t index;
    ASSERT_EQ(s.Find(T(v[at]), &index), 0);
    ASSERT_EQ(index, static_cast<int32_t>(at));
  }
}

TEST(RecordSet, LongRunsAreCrossedAndSoughtInWholeSteps) {
  store::MemoryContainer mc;
  RecordSet s;
  s.BeginWrite(mc);
  s.AppendRun(View(T({10})), 3000000);  // 10 .. 3000009
  s.Append(T({5000000}));
  s.EndWrite();
  EXPECT_EQ(testing::Numbers(mc, s.ref(), kStreamTumblerSet), (std::vector<uint64_t>{15, 0, 3000004, 5000000 - 3000009 + 5}));
  EXPECT_EQ(s.Count(), 3000001);
  int32_t i;
  EXPECT_EQ(s.Find(T({2500000}), &i), 0);
  EXPECT_EQ(i, 2500000 - 10);
  EXPECT_EQ(s.Find(T({20}), &i), 0);
  EXPECT_EQ(i, 10);
  EXPECT_GT(s.Find(T({4000000}), &i), 0);
  EXPECT_EQ(i, 3000000);
  EXPECT_TRUE(s.Prev(2999999));
  EXPECT_EQ(K(s.key()), Key{11});
}

// Records in books, chapters and verses, as the index keeps them: runs of
// verses, a chapter's record before its verses, verses that skip chapters,
// with numbers on both sides of what a one-byte number holds (122), read
// forwards, sought (also between members) and counted as the set holds them.
TEST(RecordSet, BooksChaptersAndVersesReadAndSeekAsWritten) {
  Model m;
  std::mt19937 rng(5);
  for (uint32_t book = 1; book <= 3; ++book) {
    m.insert({book});
    for (uint32_t chapter = 118; chapter <= 128; ++chapter) {
      if (rng() % 3 == 0) m.insert({book, chapter});
      // Some chapters end below 123 verses, some above.
      const uint32_t verses = chapter % 3 == 0 ? 130 : 20 + chapter % 7;
      for (uint32_t verse = 1; verse <= verses; ++verse)
        if (rng() % (chapter % 2 ? 2 : 9) == 0 || (verse >= 120 && verse <= 124))
          m.insert({book, chapter, verse});
    }
  }
  m.insert({3, 128, 5000});
  m.insert({3, 129});
  const std::vector<Key> v(m.begin(), m.end());
  store::MemoryContainer mc;
  RecordSet s;
  testing::Write(s, mc, m);
  ASSERT_EQ(testing::ReadAll(s), v);
  ASSERT_EQ(s.Count(), static_cast<int32_t>(v.size()));
  // Every member and every key just after one, sought from the start and
  // onwards from the last place.
  for (const bool fresh : {true, false}) {
    s.Rewind();
    for (size_t i = 0; i < v.size(); i += 1 + i % 3) {
      Key after = v[i];
      after.push_back(0);
      for (const Key& k : {v[i], after}) {
        if (fresh) s.Rewind();
        const auto want = std::lower_bound(v.begin(), v.end(), k);
        const int c = s.SeekKey(T(k));
        if (want == v.end()) {
          EXPECT_LT(c, 0);
          continue;
        }
        ASSERT_GE(c, 0) << i;
        EXPECT_EQ(K(s.key()), *want) << i;
        EXPECT_EQ(s.position(), static_cast<int32_t>(want - v.begin())) << i;
        EXPECT_EQ(c == 0, *want == k) << i;
      }
    }
  }
  // Next in steps of every size lands where the index says.
  for (uint32_t step : {1u, 2u, 7u, 40u, 500u}) {
    s.Rewind();
    for (size_t i = 0; i + step < v.size(); i += step) {
      ASSERT_TRUE(s.Next(step));
      ASSERT_EQ(K(s.key()), v[i + step]) << step << " " << i;
    }
  }
}

// Dense sets are read eight bytes at a time while every byte is a plain
// one-byte number; any other byte in any place leaves the word to the byte
// reader.
TEST(RecordSet, PlainWordsAreTakenOnlyWhenEveryByteIsAPlainNumber) {
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    uint8_t w[8];
    uint32_t expect = 0;
    for (uint8_t& b : w) {
      b = static_cast<uint8_t>(5 + rng() % 123);
      expect += b - 5u;
    }
    if (round == 0) std::fill(std::begin(w), std::end(w), uint8_t{127}), expect = 976;
    if (round == 1) std::fill(std::begin(w), std::end(w), uint8_t{5}), expect = 0;
    uint32_t sum = 7;
    ASSERT_TRUE(SetStream_PlainWord(w, &sum));
    EXPECT_EQ(sum, expect + 7);
    for (uint8_t bad : {0, 1, 4, 0x80, 0x85, 0xFF}) {
      for (int at = 0; at < 8; ++at) {
        uint8_t v[8];
        std::copy(std::begin(w), std::end(w), v);
        v[at] = bad;
        sum = 7;
        EXPECT_FALSE(SetStream_PlainWord(v, &sum)) << int(bad) << " at " << at;
        EXPECT_EQ(sum, 7u);
      }
    }
  }
}

// A word found in few verses holds about one verse a chapter, a rarer one
// about one a book: seeking them mostly passes members under the next
// chapter or the next book. Seeks to members, to the places just before and
// after them and to chapters and books the set does not hold land where the
// model says, from the start and onwards, in sets of several segments with
// book and chapter steps of one byte and more, chapters and verses on both
// sides of the one-byte limit, and book and chapter records between verses.
TEST(RecordSet, SparseVersesAreSoughtAcrossChaptersAsWritten) {
  struct Layout {
    uint32_t books, chapters;  // chapters: the last one a book may reach
  };
  for (const Layout layout : {Layout{4, 700}, Layout{3000, 150}}) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "books " << layout.books << " seed " << seed);
    std::mt19937 rng(seed);
    Model m;
    for (uint32_t book = 1; book <= layout.books;) {
      if (rng() % 4 == 0) m.insert({book});
      for (uint32_t chapter = 1 + rng() % 3; chapter <= layout.chapters;) {
        if (rng() % 16 == 0) m.insert({book, chapter});
        const uint32_t verses = rng() % 5 == 0 ? 2 : 1;
        for (uint32_t i = 0; i < verses; ++i) m.insert({book, chapter, 1 + rng() % (rng() % 8 == 0 ? 300 : 60)});
        if (layout.books > 100 && rng() % 3 != 0) break;  // most books hold one chapter's verses
        chapter += rng() % 9 == 0 ? 120 + rng() % 40 : 1 + rng() % 3;
      }
      book += layout.books > 100 && rng() % 11 == 0 ? 120 + rng() % 20 : 1 + rng() % 3;
    }
    const std::vector<Key> v(m.begin(), m.end());
    store::MemoryContainer mc;
    RecordSet s;
    testing::Write(s, mc, m);
    ASSERT_EQ(testing::ReadAll(s), v);
    std::vector<Key> sought;
    for (size_t i = 0; i < v.size(); i += 1 + rng() % 5) {
      const Key& k = v[i];
      sought.push_back(k);
      if (k.size() == 3) {
        sought.push_back({k[0], k[1], k[2] + 1});
        sought.push_back({k[0], k[1] + 1});
        sought.push_back({k[0], k[1] + 1 + rng() % 200, 1});
        if (k[2] > 1) sought.push_back({k[0], k[1], k[2] - 1});
      }
      sought.push_back({k[0] + 1});
    }
    for (const bool fresh : {true, false}) {
      s.Rewind();
      for (const Key& k : sought) {
        if (fresh) s.Rewind();
        const auto want = std::lower_bound(v.begin(), v.end(), k);
        // Onwards, a key below the member the cursor stands on stays there.
        if (!fresh && s.at_end()) s.Rewind();
        const auto from = v.begin() + std::max<int32_t>(s.position(), 0);
        const auto expect = std::max(want, from);
        const int c = s.SeekKey(T(k));
        if (expect == v.end()) {
          EXPECT_LT(c, 0) << seed;
          continue;
        }
        ASSERT_GE(c, 0) << seed;
        ASSERT_EQ(K(s.key()), *expect) << seed;
        ASSERT_EQ(s.position(), static_cast<int32_t>(expect - v.begin())) << seed;
        EXPECT_EQ(c == 0, *expect == k) << seed;
      }
    }
  }
  }
  // 1.1.2, 1.2.3, then an ascent naming another component than it drops,
  // met by a seek to a later chapter; and 1.1.2, 2.1.2, then a two-level
  // ascent naming another chapter than it drops, met by a seek to a later
  // book.
  // Each again with plain members after it, so that the item lies whole in
  // the bytes read a word at a time.
  const std::pair<std::vector<uint8_t>, Key> damaged[] = {
      {{2, 6, 6, 3, 7, 4, 7, 1, 6, 3, 8, 4, 12, 1, 6, 3, 6}, {1, 9, 1}},
      {{2, 6, 6, 3, 7, 4, 7, 6, 1, 6, 6, 3, 7, 4, 7, 7, 1, 6, 6, 3, 7}, {5, 1, 1}},
      {{2, 6, 6, 3, 7, 4, 7, 1, 6, 3, 8, 4, 12, 1, 6, 3, 6, 6, 6, 6, 6, 6, 6, 6, 6}, {1, 9, 1}},
      {{2, 6, 6, 3, 7, 4, 7, 6, 1, 6, 6, 3, 7, 4, 7, 7, 1, 6, 6, 3, 7, 6, 6, 6, 6, 6, 6, 6, 6}, {5, 1, 1}},
  };
  for (const auto& [bytes, sought] : damaged) {
    store::MemoryContainer mc;
    SetStream w;
    w.Create(mc, kStreamTumblerSet, false);
    for (uint8_t b : bytes) w.PutByte(b);
    const store::VrtlRef ref = w.Close();
    RecordSet s;
    s.Load(mc, ref);
    ASSERT_EQ(K(s.key()), (Key{1, 1, 2}));
    try {
      s.SeekKey(T(sought));
      FAIL() << "no error";
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.message_id(), kMsgCorrupt);
    }
  }
}

// Keys shaped as a term's records are in an infobase of books, chapters and
// verses: now and then a book's or a chapter's own record, verses kept at
// `density` (runs of them when dense, some running to a chapter's last
// verse before the next chapter or book), members one and two levels below
// a verse, book and chapter steps and numbers on both sides of what one byte
// holds. The layout comes from `layout_seed` alone, so that two sets made
// with one layout and other `pick_seed`s share members as two terms do.
std::vector<Key> VerseKeys(uint32_t layout_seed, uint32_t pick_seed, uint32_t books, double density) {
  std::mt19937 layout(layout_seed), pick(pick_seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Key> v;
  uint32_t b = 1 + layout() % 2;
  for (uint32_t i = 0; i < books; ++i) {
    if (pick() % 6 == 0) v.push_back({b});
    const uint32_t chapters = 1 + layout() % 12;
    uint32_t c = 1 + layout() % 2;
    for (uint32_t j = 0; j < chapters; ++j) {
      if (pick() % 8 == 0) v.push_back({b, c});
      const uint32_t verses = layout() % 7 == 0 ? 110 + layout() % 70 : 5 + layout() % 40;
      for (uint32_t x = 1; x <= verses; ++x) {
        if (unit(pick) >= density) continue;
        v.push_back({b, c, x});
        if (pick() % 12 == 0) v.push_back({b, c, x, static_cast<uint32_t>(pick() % 3)});
        if (pick() % 50 == 0) v.push_back({b, c, x, 7, static_cast<uint32_t>(1 + pick() % 200)});
      }
      c += layout() % 13 == 0 ? 100 + layout() % 40 : 1 + layout() % 2;
    }
    b += layout() % 17 == 0 ? 110 + layout() % 40 : 1 + layout() % 2;
  }
  return v;
}

// Seeks over verse-shaped sets of every density land where the model says:
// to members and their neighbours, into later chapters and books the set
// may not hold, a level below a member, to the last member and past the
// end; each from the start, and in ascending order onwards from the last
// place as an intersection seeks.
TEST(RecordSet, SeeksInVerseShapedSetsLandAsTheModelSays) {
  for (const double density : {0.01, 0.08, 0.4, 0.95}) {
    for (const uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "density " << density << " seed " << seed);
      // Sparse sets over more books, so that every set spans several segments.
      const std::vector<Key> v = VerseKeys(seed, seed + 100, density < 0.1 ? 1200 : 60, density);
      ASSERT_FALSE(v.empty());
      store::MemoryContainer mc;
      RecordSet s;
      testing::Write(s, mc, v);
      ASSERT_EQ(testing::ReadAll(s), v);
      std::mt19937 rng(seed);
      const auto r = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
      std::vector<Key> sought;
      const uint32_t stride = 1 + static_cast<uint32_t>(v.size() / 150);
      for (size_t i = 0; i < v.size(); i += 1 + r(stride)) {
        const Key& k = v[i];
        sought.push_back(k);
        Key below = k;
        below.push_back(0);
        sought.push_back(below);
        sought.push_back({k[0] + 1});
        sought.push_back({k[0] + 1, 1, 1});
        sought.push_back({k[0] + r(130), 1 + r(4), 1 + r(130)});
        if (k.size() < 3) continue;
        sought.push_back({k[0], k[1], k[2] + 1});
        if (k[2] > 1) sought.push_back({k[0], k[1], k[2] - 1});
        sought.push_back({k[0], k[1] + 1, 1});
        sought.push_back({k[0], k[1] + r(150), 1 + r(180)});
      }
      const Key& last = v.back();
      sought.push_back(last);
      sought.push_back({last[0], last[1] + 1, 1});
      sought.push_back({last[0] + 1, 1, 1});
      sought.push_back({0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
      const auto check = [&](const Key& k, std::vector<Key>::const_iterator expect) {
        const int c = s.SeekKey(T(k));
        if (expect == v.end()) {
          ASSERT_LT(c, 0);
          ASSERT_TRUE(s.at_end());
          ASSERT_EQ(K(s.key()), last);
          return;
        }
        ASSERT_GE(c, 0);
        ASSERT_EQ(K(s.key()), *expect);
        ASSERT_EQ(s.position(), static_cast<int32_t>(expect - v.begin()));
        ASSERT_EQ(c == 0, *expect == k);
      };
      // From the start: a few, and the last ones.
      for (size_t i = 0; i < sought.size(); i += i + 12 >= sought.size() ? 1 : 1 + sought.size() / 40) {
        s.Rewind();
        ASSERT_NO_FATAL_FAILURE(check(sought[i], std::lower_bound(v.begin(), v.end(), sought[i])));
      }
      std::sort(sought.begin(), sought.end());
      s.Rewind();
      for (const Key& k : sought) {
        if (s.at_end()) break;
        ASSERT_NO_FATAL_FAILURE(check(k, std::lower_bound(v.begin(), v.end(), k)));
      }
      EXPECT_TRUE(s.at_end());
    }
  }
}

// Two verse-shaped sets stepped past each other as an intersection steps
// them - each sought to the other's member until they meet - meet exactly
// at the members both hold, at densities from a rare word's to a dense run.
TEST(RecordSet, SetsSoughtPastEachOtherMeetAtTheMembersBothHold) {
  const std::pair<double, double> densities[] = {{0.01, 0.01}, {0.005, 0.3}, {0.05, 0.08}, {0.4, 0.95}, {0.9, 0.97}};
  for (const auto& [da, db] : densities) {
    for (const uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "densities " << da << ", " << db << " seed " << seed);
      const uint32_t books = std::max(da, db) < 0.1 ? 300 : 60;
      const std::vector<Key> va = VerseKeys(seed, seed * 2, books, da), vb = VerseKeys(seed, seed * 2 + 1, books, db);
      std::vector<Key> both;
      std::set_intersection(va.begin(), va.end(), vb.begin(), vb.end(), std::back_inserter(both));
      store::MemoryContainer mc;
      RecordSet a, b;
      testing::Write(a, mc, va);
      testing::Write(b, mc, vb);
      for (const bool swap : {false, true}) {
        RecordSet& x = swap ? b : a;
        RecordSet& y = swap ? a : b;
        x.Rewind();
        y.Rewind();
        std::vector<Key> met;
        while (!x.at_end()) {
          const int c = y.SeekKey(x.key());
          if (c < 0) break;
          if (c > 0) {
            x.SeekKey(y.key());
            continue;
          }
          met.push_back(K(x.key()));
          x.Next(1);
        }
        EXPECT_EQ(met, both) << swap;
      }
    }
  }
}

// A member under the next grandparent in one item (4 x w 1 y v 3 z) reads
// as the general reader reads it, and one whose ascent names another
// parent than it drops is damage.
TEST(RecordSet, AMemberUnderTheNextGrandparentReadsInOneItem) {
  store::MemoryContainer mc;
  const auto load = [&](std::initializer_list<uint8_t> bytes, RecordSet* s) {
    SetStream w;
    w.Create(mc, kStreamTumblerSet, false);
    for (uint8_t b : bytes) w.PutByte(b);
    s->Load(mc, w.Close());
  };
  // 1.1.2, then 3.4.9 and 3.4.11, then 4.1.0.
  RecordSet s;
  load({2, 6, 6, 3, 7, 4, 7, 6, 1, 7, 9, 3, 14, 7, 4, 16, 9, 1, 6, 6, 3, 5}, &s);
  EXPECT_EQ(testing::ReadAll(s), (std::vector<Key>{{1, 1, 2}, {3, 4, 9}, {3, 4, 11}, {4, 1, 0}}));
  ASSERT_TRUE(s.Rewind());
  EXPECT_EQ(s.SeekKey(T({3, 4, 10})), 1);
  EXPECT_EQ(K(s.key()), (Key{3, 4, 11}));
  RecordSet bad;
  load({2, 6, 6, 3, 7, 4, 7, 7, 1, 7, 9, 3, 14}, &bad);
  try {
    bad.Next(2);
    FAIL() << "no error";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), kMsgCorrupt);
  }
}

// Streams that break the format raise the damaged-page message and never
// read beyond their bytes.
TEST(RecordSet, DamagedStreamsRaiseTheDamagedPageMessage) {
  const std::vector<std::vector<uint8_t>> damaged = {
      {2, 8},                                // bump and down with no closing item
      {3, 8, 9},                             // a descent that ends with the stream
      {4, 9, 4, 5},                          // up from the first level
      {1, 2},                                // an operand below 5
      {2, 10, 3, 7, 4, 8, 4, 6},             // an ascent that names another component than it drops
      {2, 10, 3, 7, 4, 8, 1, 6, 3, 6},       // the same where a member of another parent follows
      {4, 9, 1, 6, 3, 6},                    // up from the first level, then down again
      {0x85, 0x85, 0x85, 0x85, 0x85, 0x05},  // a number beyond 64 + 5 bits
  };
  for (const auto& bytes : damaged) {
    store::MemoryContainer mc;
    SetStream w;
    w.Create(mc, kStreamTumblerSet, false);
    for (uint8_t b : bytes) w.PutByte(b);
    const store::VrtlRef ref = w.Close();
    RecordSet s;
    try {
      s.Load(mc, ref);
      s.Next(100);
      FAIL() << "no error for " << bytes.size() << " bytes";
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.message_id(), kMsgCorrupt);
      EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    }
  }
}

// Positions hold at most 63 components: a stream that steps down one level
// per member reads to the 63rd and is damaged at the 64th, before the
// cursor's component array is left.
TEST(RecordSet, AStreamThatDescendsToA64thComponentIsDamaged) {
  for (const int descents : {62, 63}) {
    store::MemoryContainer mc;
    SetStream w;
    w.Create(mc, kStreamTumblerSet, false);
    w.PutNumber(10);  // {5}
    for (int i = 0; i < descents; ++i) {
      w.PutNumber(1);  // down one level, to component 0
      w.PutNumber(5);
    }
    const store::VrtlRef ref = w.Close();
    RecordSet s;
    s.Load(mc, ref);
    int32_t read = 0;
    int deepest = 0;
    try {
      for (bool ok = s.Rewind(); ok; ok = s.Next(1)) {
        ++read;
        deepest = s.key().count;
      }
      EXPECT_EQ(descents, 62);
      EXPECT_EQ(deepest, store::kTumblerMaxComponents);
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(descents, 63);
      EXPECT_EQ(e.message_id(), kMsgCorrupt);
      EXPECT_EQ(read, 63);  // every member up to 63 components was read
    }
  }
}

}  // namespace
}  // namespace kelto::query
