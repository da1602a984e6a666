// Hit sets: the stored form, the two-way cursor, the operators against
// std::set, the range lists, progress and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_hitset.h"
#include "server/legacy/v3_messages.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;
using Key = std::vector<uint32_t>;
using Keys = std::vector<Key>;

// Components fill c from the front and count says how many are valid, so (5) and (5, 0) are
// different keys.
V3PositionKey K(const Key& k) {
  V3PositionKey out;
  for (uint32_t v : k) out.c[out.count++] = v;
  return out;
}

Key FromK(const V3PositionKey& k) { return Key(k.c.begin(), k.c.begin() + k.count); }

// A page file that counts the pages it hands out.
class CountingFile final : public V3PageContainer {
 public:
  void NewPage(V3PageRef& ref) override { inner.NewPage(ref); }
  void GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) override {
    // Only GetPage is counted, since it is the call that fetches an existing page; NewPage passes
    // through uncounted.
    ++gets;
    inner.GetPage(mode, page, ref);
  }
  void ReleasePage(V3PageRef& ref) override { inner.ReleasePage(ref); }
  void FreePage(V3PageRef& ref) override { inner.FreePage(ref); }
  uint32_t Root(uint16_t id) override { return inner.Root(id); }
  void SetRoot(uint16_t id, uint32_t value) override { inner.SetRoot(id, value); }
  void OpenLevel() override { inner.OpenLevel(); }
  void CloseLevelKeep() override { inner.CloseLevelKeep(); }
  void CloseLevelDrop() override { inner.CloseLevelDrop(); }
  uint32_t ChangeCounter() override { return inner.ChangeCounter(); }
  const char* Name() const override { return "counting"; }
  uint32_t PageLimit() override { return inner.PageLimit(); }
  V3MemoryPageFile inner;
  size_t gets = 0;
};

class HitSetTest : public LegacyTest {
 protected:
  // Keys must come in ascending order, though equal neighbours are accepted. Finish returns the
  // number of keys written, so a lost key already fails here.
  std::unique_ptr<V3HitSet> Make(const Keys& keys) {
    auto s = std::make_unique<V3HitSet>();
    s->OpenWrite(file_);
    for (const Key& k : keys) s->Append(K(k));
    EXPECT_EQ(s->Finish(), static_cast<int32_t>(keys.size()));
    return s;
  }
  // std::set orders vectors component by component with a prefix first, the same order as
  // V3Key_Compare, so its sequence can be appended as it stands.
  std::unique_ptr<V3HitSet> Make(const std::set<Key>& keys) { return Make(Keys(keys.begin(), keys.end())); }

  static Keys All(V3HitSet& s) {
    Keys out;
    s.Rewind();
    V3PositionKey k;
    while (s.CurrentKey(k)) out.push_back(FromK(k));
    return out;
  }

  // Reads the raw chain bytes past the cursor, to compare the stored form itself. At most 64 bytes
  // are read, so it suits only small sets.
  std::vector<uint8_t> Bytes(const V3HitSet& s) {
    V3Stream st;
    st.OpenRead(file_, s.location(), kV3HitSetChainType);
    std::vector<uint8_t> out(64);
    out.resize(st.Read(out));
    return out;
  }

  // Sorted random keys of 1 to 4 components, with runs and large components.
  static std::set<Key> Random(std::mt19937& rng, size_t n) {
    std::set<Key> keys;
    // The result can hold more than n keys, because one pass may insert a run of up to 39; with n
    // of 0 it stays empty.
    while (keys.size() < n) {
      Key k(1 + rng() % 4);
      // Small values make many keys share their first components, while one component in eight has
      // its top bit set, which a signed comparison would sort first.
      for (auto& v : k) v = rng() % 8 == 0 ? 0x80000000u + rng() % 5 : rng() % 12;
      const int run = rng() % 4 == 0 ? static_cast<int>(rng() % 40) : 1;
      // Raising the last component by one each time gives neighbouring keys, which the stored form
      // can hold as a run.
      for (int i = 0; i < run; ++i, ++k.back()) keys.insert(k);
    }
    return keys;
  }

  V3MemoryPageFile file_;
};

TEST_F(HitSetTest, KeyOrder) {
  // A key sorts before its own extensions, (3) before (3, 0), and components compare as unsigned
  // numbers, so 0x80000000 follows 0x7FFFFFFF.
  const Keys ordered = {{3}, {3, 0}, {3, 1}, {4}, {5, 7}, {0x7FFFFFFF}, {0x80000000u}, {0xFFFFFFFFu, 0}};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(V3Key_Compare(K(ordered[i]), K(ordered[i + 1])), 0) << i;
    EXPECT_GT(V3Key_Compare(K(ordered[i + 1]), K(ordered[i])), 0) << i;
    EXPECT_EQ(V3Key_Compare(K(ordered[i]), K(ordered[i])), 0) << i;
  }
}

TEST_F(HitSetTest, StoredFormKnownAnswers) {
  struct Case {
    Keys keys;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{{1}, {2}, {3}, {4}}, {0x00, 0x09}},
      {{{1}}, {0x06}},
      {{{2}, {3}}, {0x07, 0x06}},
      {{{5}, {5, 1}, {6}}, {0x0A, 0x01, 0x06, 0x04, 0x06, 0x04, 0x06}},
      // Two new components; a longer key differing at the old last one.
      {{{1}, {1, 2, 3}, {2, 4}}, {0x06, 0x03, 0x07, 0x03, 0x08, 0x04, 0x08, 0x07, 0x01, 0x06, 0x03, 0x09}},
      {{{1}, {2, 7, 8, 9}}, {0x06, 0x02, 0x06, 0x0C, 0x0D, 0x03, 0x0E}},
      // A number past one byte: 200 + 5 = 205 = (0 + 1) * 128 + 77.
      {{{200}}, {0x80, 0x4D}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto s = Make(c.keys);
    // Comparing the bytes pins what the writer produces; reading the keys back then checks the
    // reader against the same form.
    EXPECT_EQ(Bytes(*s), c.bytes) << c.keys.size();
    EXPECT_EQ(All(*s), c.keys);
  }
}

TEST_F(HitSetTest, AnEmptySet) {
  auto e = Make(Keys{});
  EXPECT_TRUE(e->at_end());
  EXPECT_EQ(e->Count(nullptr), 0);
  V3PositionKey k;
  EXPECT_FALSE(e->CurrentKey(k));
  int32_t ord = 7;
  // With no key at or above the one sought, the result is negative, as for a seek past the last
  // key of a filled set.
  EXPECT_LT(e->SeekKey(K({1}), ord), 0);
  auto a = Make(Keys{{1}, {4}});
  V3HitSet out;
  EXPECT_EQ(out.Operate(file_, kV3OpNot, *e, *a, nullptr), 0);
  // The same out serves several operations: each one replaces the set the previous one left there.
  EXPECT_EQ(out.Operate(file_, kV3OpOr, *a, *e, nullptr), 2);
  EXPECT_EQ(All(out), (Keys{{1}, {4}}));
  EXPECT_EQ(out.Operate(file_, kV3OpAnd, *a, *e, nullptr), 0);
  EXPECT_EQ(V3HitSet_NewEmpty(file_)->Count(nullptr), 0);
}

TEST_F(HitSetTest, ForwardBackwardAndGoToRestoreEveryKey) {
  std::mt19937 rng(7);
  // Large enough for several chain pieces.
  auto keys = Random(rng, 6000);
  const Keys want(keys.begin(), keys.end());
  auto s = Make(want);
  EXPECT_EQ(All(*s), want);
  // Backwards from the end, one hit at a time.
  while (s->Advance(1000)) {
  }
  ASSERT_TRUE(s->at_end());
  // At the end the ordinal stays at the last key's, so it alone does not tell the end from the
  // last key; at_end does.
  EXPECT_EQ(s->ordinal(), static_cast<int32_t>(want.size()) - 1);
  for (int32_t i = static_cast<int32_t>(want.size()) - 1; i >= 0; --i) {
    // The first step back from the end lands on the last key without lowering the ordinal, so the
    // pass for i stands on want[i].
    ASSERT_TRUE(s->StepBack(1)) << i;
    ASSERT_EQ(s->ordinal(), i - 1 < 0 ? 0 : i) << i;
    if (i == 0) break;
    ASSERT_EQ(FromK(s->key()), want[static_cast<size_t>(i)]) << i;
    // The pass at the second key also takes the final step to the first one, then checks that a
    // step before the first key is refused.
    if (i == 1) {
      ASSERT_TRUE(s->StepBack(1));
      EXPECT_EQ(FromK(s->key()), want[0]);
      EXPECT_FALSE(s->StepBack(1));
      break;
    }
  }
  // Random jumps both ways.
  for (int i = 0; i < 400; ++i) {
    const int32_t o = static_cast<int32_t>(rng() % want.size());
    V3PositionKey k;
    ASSERT_TRUE(s->KeyAt(o, k)) << o;
    ASSERT_EQ(FromK(k), want[static_cast<size_t>(o)]) << o;
  }
  // The last valid ordinal is size - 1, so the size itself is already out of range.
  EXPECT_FALSE(s->GoTo(static_cast<int32_t>(want.size())));
}

TEST_F(HitSetTest, GallopSeekAndCountBetweenAgreeWithLowerBound) {
  std::mt19937 rng(11);
  auto keys = Random(rng, 3000);
  const Keys want(keys.begin(), keys.end());
  auto s = Make(want);
  for (int i = 0; i < 600; ++i) {
    Key probe(1 + rng() % 3);
    for (auto& v : probe) v = rng() % 8 == 0 ? 0x80000000u + rng() % 5 : rng() % 13;
    // One probe in three is a key of the set, so exact matches are tested as well as keys that
    // fall between two hits.
    if (i % 3 == 0) probe = want[rng() % want.size()];
    // From wherever the last seek left the set.
    int32_t ord = -5;
    const int cmp = s->SeekKey(K(probe), ord);
    auto it = std::lower_bound(want.begin(), want.end(), probe);
    // Past the last key the seek returns a negative value and leaves the set at its end, with the
    // ordinal of the last key.
    if (it == want.end()) {
      EXPECT_LT(cmp, 0) << i;
      EXPECT_TRUE(s->at_end());
      EXPECT_EQ(ord, static_cast<int32_t>(want.size()) - 1);
    } else {
      ASSERT_EQ(ord, it - want.begin()) << i;
      // The set stands on the first key not below the probe, and the result is 0 exactly when that
      // key equals it.
      EXPECT_EQ(cmp == 0, *it == probe) << i;
      EXPECT_EQ(FromK(s->key()), *it);
    }
    Key end = probe;
    // Raising the last component by 0 to 3 keeps the end at or above the probe; with 0 the range
    // is empty and the count must be 0.
    end.back() += rng() % 4;
    const auto n = std::lower_bound(want.begin(), want.end(), end) - it;
    s->Rewind();
    EXPECT_EQ(s->CountBetween(K(probe), K(end)), std::max<long>(0, n)) << i;
  }
  // A stored run of 2^30 keys, (1) to (2^30): a count between keys passes
  // the run in one step rather than key by key.
  std::vector<uint8_t> run = {0x00};
  std::vector<uint8_t> number;
  // Numbers are stored 5 higher, so that a one-byte number is at least 5 and cannot be taken for
  // one of the operation bytes 0 to 4.
  uint64_t v = (1u << 30) + 5;
  number.insert(number.begin(), static_cast<uint8_t>(v & 0x7F));
  // The low seven bits go last without the high bit, and each byte put in front carries it. One is
  // subtracted per leading byte: 200 becomes 205, whose last byte is 77, and the remaining 1 is
  // written as 0 with the high bit set.
  for (v >>= 7; v > 0; v = (v - 1) >> 7) number.insert(number.begin(), static_cast<uint8_t>(((v - 1) & 0x7F) | 0x80));
  run.insert(run.end(), number.begin(), number.end());
  V3Stream st;
  st.OpenWrite(file_, kV3HitSetChainType);
  st.Write(run);
  st.Flush();
  V3HitSet big;
  big.OpenStored(file_, st.location());
  EXPECT_EQ(big.CountBetween(K({5}), K({1u << 29})), (1 << 29) - 5);
  // The upper key lies past the run, so the count goes from 2^29 to 2^30 with both included: 2^29
  // + 1 keys.
  EXPECT_EQ(big.CountBetween(K({1u << 29}), K({1u << 31})), (1 << 29) + 1);
  EXPECT_EQ(big.CountBetween(K({7, 1}), K({9})), 1);  // (8) alone
}

TEST_F(HitSetTest, SteppingAndGallopingReadOnlyNearbyPages) {
  CountingFile counting;
  V3HitSet s;
  s.OpenWrite(counting);
  // 200,000 keys with gaps: no runs, about 60 pages.
  for (uint32_t i = 0; i < 200000; ++i) s.Append(K({i * 3}));
  s.Finish();
  while (s.Advance(100000)) {
  }
  // Resetting here drops the pages fetched by the writing and the forward pass, leaving only those
  // of the steps back.
  counting.gets = 0;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.StepBack(1));
  // The first of the 1000 steps lands on the last key, index 199999, so the last one lands on
  // index 199000, not 198999.
  EXPECT_EQ(FromK(s.key()), (Key{(199999 - 999) * 3}));
  EXPECT_LE(counting.gets, 3u);
  // A gallop from the start to a key near the start reads one page.
  s.Rewind();
  counting.gets = 0;
  // Key (3000) is 1000 * 3 and so has ordinal 1000; the gallop returns 0 for an exact match.
  EXPECT_EQ(s.Gallop(K({3000})), 0);
  EXPECT_EQ(s.ordinal(), 1000);
  EXPECT_LE(counting.gets, 2u);
}

TEST_F(HitSetTest, OperatorsAgreeWithStdSet) {
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    auto a = Random(rng, rng() % 3 == 0 ? 0 : rng() % 400);
    auto b = Random(rng, rng() % 400);
    // With B holding all of A, the intersection must equal A and the difference must be empty.
    if (round % 4 == 1) b.insert(a.begin(), a.end());  // B holds all of A
    auto sa = Make(a), sb = Make(b);
    std::set<Key> want[4];
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(want[0], want[0].end()));
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(want[1], want[1].end()));
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(want[2], want[2].end()));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(want[3], want[3].end()));
    // The codes stand in the same order as the sets in want: intersection, union, symmetric
    // difference, difference.
    const int codes[] = {kV3OpAnd, kV3OpOr, kV3OpXor, kV3OpNot};
    for (int i = 0; i < 4; ++i) {
      V3HitSet out;
      EXPECT_EQ(out.Operate(file_, codes[i], *sa, *sb, nullptr), static_cast<int32_t>(want[i].size()));
      ASSERT_EQ(All(out), Keys(want[i].begin(), want[i].end())) << round << " " << codes[i];
    }
    // Copies, selections, add and remove.
    V3HitSet copy;
    copy.CopyOf(file_, *sb, nullptr);
    EXPECT_EQ(All(copy), Keys(b.begin(), b.end()));
    const Keys bv(b.begin(), b.end());
    if (!bv.empty()) {
      const int32_t first = static_cast<int32_t>(rng() % bv.size());
      // The last ordinal is included and may lie past the end of the set; the expected keys are
      // then cut at the end.
      const int32_t last = first + static_cast<int32_t>(rng() % 50);
      V3HitSet sel;
      sel.SelectOrdinals(file_, *sb, first, last, nullptr);
      EXPECT_EQ(All(sel), Keys(bv.begin() + first, bv.begin() + std::min<size_t>(bv.size(), last + 1)));
      // lo and hi are picked independently, so lo may be above hi; the range then selects nothing.
      const Key lo = bv[rng() % bv.size()], hi = bv[rng() % bv.size()];
      V3HitSet range;
      range.SelectRange(file_, *sb, K(lo), K(hi), nullptr);
      Keys in;
      for (const Key& k : bv) {
        if (k >= lo && k < hi) in.push_back(k);
      }
      EXPECT_EQ(All(range), in);
    }
    auto plus = Random(rng, rng() % 100), minus = Random(rng, rng() % 100);
    // Random keys would seldom meet those of A, so about a fifth of A is added to the keys to
    // remove.
    for (const Key& k : a) {
      if (rng() % 5 == 0) minus.insert(k);
    }
    auto sp = Make(plus), sm = Make(minus);
    std::set<Key> added = a, removed = a, both = a;
    added.insert(plus.begin(), plus.end());
    for (const Key& k : minus) removed.erase(k), both.erase(k);
    // The added keys go in after the removals, so a key that is in both plus and minus must be in
    // the result.
    both.insert(plus.begin(), plus.end());
    V3HitSet r1, r2, r3;
    // A null operand means that there is nothing to add, or nothing to remove.
    r1.AddRemove(file_, *sa, sp.get(), nullptr, nullptr);
    r2.AddRemove(file_, *sa, nullptr, sm.get(), nullptr);
    r3.AddRemove(file_, *sa, sp.get(), sm.get(), nullptr);
    EXPECT_EQ(All(r1), Keys(added.begin(), added.end()));
    EXPECT_EQ(All(r2), Keys(removed.begin(), removed.end()));
    EXPECT_EQ(All(r3), Keys(both.begin(), both.end())) << round;
  }
}

TEST_F(HitSetTest, OperateKeyInsertsAndRemovesOneKey) {
  auto a = Make(Keys{{1}, {2}, {3}, {7, 1}, {9}});
  struct Case {
    int code;
    Key key;
    int32_t index;
    Keys result;
  } cases[] = {
      {kV3OpOr, {5}, 3, {{1}, {2}, {3}, {5}, {7, 1}, {9}}},
      {kV3OpOr, {3}, 2, {{1}, {2}, {3}, {7, 1}, {9}}},  // present: unchanged
      {kV3OpOr, {10}, 5, {{1}, {2}, {3}, {7, 1}, {9}, {10}}},
      {kV3OpNot, {7, 1}, 3, {{1}, {2}, {3}, {9}}},
      {kV3OpNot, {7}, 3, {{1}, {2}, {3}, {7, 1}, {9}}},  // absent: unchanged
  };
  for (const auto& c : cases) {
    V3HitSet out;
    // The result is the number of keys below the given one, whether or not the set changes: (7)
    // gives 3, and (7, 1) stays because an extension is not a match.
    EXPECT_EQ(out.OperateKey(file_, c.code, *a, K(c.key), nullptr), c.index);
    EXPECT_EQ(All(out), c.result);
  }
}

TEST_F(HitSetTest, CombineGivesUpOwnedOperands) {
  auto b = Make(Keys{{2}, {4}});
  auto own_b = Make(Keys{{3}});
  // Taken before the move, since own_b is null afterwards; the address then shows whether the same
  // object came back.
  V3HitSet* raw = own_b.get();
  auto same = V3HitSet_Combine(file_, nullptr, nullptr, nullptr, std::move(own_b), nullptr);
  EXPECT_EQ(same.get(), raw);
  // A borrowed operand is copied, not handed back, because the caller still owns b and uses it
  // again below.
  auto copy = V3HitSet_Combine(file_, nullptr, nullptr, b.get(), nullptr, nullptr);
  EXPECT_NE(copy.get(), b.get());
  EXPECT_EQ(All(*copy), (Keys{{2}, {4}}));
  auto both = V3HitSet_Combine(file_, nullptr, Make(Keys{{1}, {4}}), b.get(), nullptr, nullptr);
  EXPECT_EQ(All(*both), (Keys{{1}, {2}, {4}}));
}

TEST_F(HitSetTest, PairRangesExampleAndRangeOperations) {
  auto starts = Make(Keys{{1}, {5}, {9}});
  auto ends = Make(Keys{{4}, {8}});
  V3HitSet ranges;
  // The result counts bounds, not ranges: three starts give six. (9) has no greater end, so its
  // range is closed with kV3OpenEnd.
  EXPECT_EQ(ranges.PairRanges(file_, *starts, *ends, nullptr), 6);
  EXPECT_EQ(All(ranges), (Keys{{1}, {4}, {5}, {8}, {9}, {kV3OpenEnd}}));
  // Ends taken from a range list, whose keys repeat where one range ends
  // and the next begins: each start is paired with the first greater key.
  {
    auto level_ranges = Make(Keys{{1}, {2}, {2}, {3}, {3}, {kV3OpenEnd}});
    auto headings = Make(Keys{{2}});
    V3HitSet sections;
    // Both copies of (2) must be passed: an end equal to the start would give the empty range (2)
    // to (2).
    sections.PairRanges(file_, *headings, *level_ranges, nullptr);
    EXPECT_EQ(All(sections), (Keys{{2}, {3}}));
  }

  // Ranges [1,4) [5,8) [9,open); hits in the first and the last and at the
  // end of the second (which it does not hold).
  auto hits = Make(Keys{{0}, {2}, {3}, {8}, {12, 1}});
  V3HitSet in, with, starts_with, by, between;
  // (0) is before the first range and (8) is the excluded end of the second, while (12, 1) falls
  // in the open one.
  in.HitsInRanges(file_, *hits, ranges, nullptr);
  EXPECT_EQ(All(in), (Keys{{2}, {3}, {12, 1}}));
  with.RangesWith(file_, ranges, *hits, nullptr);
  EXPECT_EQ(All(with), (Keys{{1}, {9}}));
  starts_with.StartsOfRangesWith(file_, *hits, ranges, nullptr);
  EXPECT_EQ(All(starts_with), (Keys{{1}, {9}}));
  by.RangesByHits(file_, *hits, ranges, nullptr);
  EXPECT_EQ(All(by), (Keys{{1}, {4}, {9}, {kV3OpenEnd}}));
  // Only hits from (3) up to but not including (9) count. (3) is in the first range and (8) in
  // none, so the open range drops out although (12, 1) is in it.
  between.RangesWithBetween(file_, ranges, *hits, K({3}), K({9}), nullptr);
  EXPECT_EQ(All(between), (Keys{{1}}));
  EXPECT_EQ(V3HitSet_CountRangesWith(ranges, *hits, nullptr), 2);
}

TEST_F(HitSetTest, RangeOperationsAgreeWithBruteForce) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    // Sorted distinct bounds, paired: some ranges touch, some leave gaps.
    std::set<uint32_t> bounds;
    while (bounds.size() < 2 + rng() % 30) bounds.insert(rng() % 200);
    std::vector<uint32_t> bv(bounds.begin(), bounds.end());
    if (bv.size() % 2) bv.pop_back();
    Keys rk;
    for (size_t i = 0; i < bv.size(); ++i) {
      rk.push_back({bv[i]});
      // Touching ranges: the next start equals this end.
      if (i % 2 == 1 && i + 1 < bv.size() && rng() % 2) rk.push_back({bv[i]}), rk.push_back({bv[i + 1]}), ++i;
    }
    // A touching range uses one bound twice, which can leave a start without an end. Bounds 1, 4,
    // 6, 9 touching at 4 give 1, 4, 4, 6, 9, and the 9 is dropped.
    if (rk.size() % 2) rk.pop_back();
    auto ranges = Make(rk);
    std::set<Key> a, b;
    for (int i = 0; i < 60; ++i) {
      // Hits run up to 209 while the bounds stop at 199, so some fall after the last range.
      Key k{static_cast<uint32_t>(rng() % 210)};
      if (rng() % 3 == 0) k.push_back(rng() % 3);
      (rng() % 2 ? a : b).insert(k);
    }
    auto sa = Make(a), sb = Make(b);
    auto inside = [](const std::set<Key>& s, const Key& lo, const Key& hi) {
      Keys out;
      for (const Key& k : s) {
        if (k >= lo && k < hi) out.push_back(k);
      }
      return out;
    };
    Keys want37, want38, want39, want_in, want_with;
    for (size_t i = 0; i + 1 < rk.size(); i += 2) {
      Keys ia = inside(a, rk[i], rk[i + 1]), ib = inside(b, rk[i], rk[i + 1]);
      std::set<Key> u(ia.begin(), ia.end());
      u.insert(ib.begin(), ib.end());
      // The scoped operators decide by range, not by key: once both operands have a hit in a
      // range, all hits of both in it are kept, even those in one operand only.
      if (!ia.empty() && !ib.empty()) want37.insert(want37.end(), u.begin(), u.end());
      want38.insert(want38.end(), u.begin(), u.end());
      if (ia.empty() != ib.empty()) want39.insert(want39.end(), u.begin(), u.end());
      want_in.insert(want_in.end(), ia.begin(), ia.end());
      if (!ia.empty()) want_with.push_back(rk[i]);
    }
    V3HitSet o37, o38, o39, in, with, starts;
    o37.ApplyScoped(file_, kV3OpScopedAnd, *sa, *sb, *ranges, nullptr);
    o38.ApplyScoped(file_, kV3OpScopedOr, *sa, *sb, *ranges, nullptr);
    o39.ApplyScoped(file_, kV3OpScopedXor, *sa, *sb, *ranges, nullptr);
    in.HitsInRanges(file_, *sa, *ranges, nullptr);
    with.RangesWith(file_, *ranges, *sa, nullptr);
    starts.StartsOfRangesWith(file_, *sa, *ranges, nullptr);
    ASSERT_EQ(All(o37), want37) << round;
    ASSERT_EQ(All(o38), want38) << round;
    ASSERT_EQ(All(o39), want39) << round;
    ASSERT_EQ(All(in), want_in) << round;
    ASSERT_EQ(All(with), want_with) << round;
    // RangesWith and StartsOfRangesWith must agree: each gives the start of every range that holds
    // a hit, once, however many hits it has.
    ASSERT_EQ(All(starts), want_with) << round;
    EXPECT_EQ(V3HitSet_CountRangesWith(*ranges, *sa, nullptr), static_cast<int32_t>(want_with.size()));
  }
}

TEST_F(HitSetTest, ScopedAndWritesNothingForARangeWithHitsOfOneOperand) {
  auto ranges = Make(Keys{{1}, {5}, {5}, {9}});
  auto a = Make(Keys{{2}, {6}});
  auto b = Make(Keys{{7}});
  V3HitSet out;
  // The range from (1) to (5) holds only the hit (2) of the first operand and gives nothing; the
  // one from (5) to (9) holds (6) and (7), one from each.
  EXPECT_EQ(out.ApplyScoped(file_, kV3OpScopedAnd, *a, *b, *ranges, nullptr), 2);
  EXPECT_EQ(All(out), (Keys{{6}, {7}}));
}

class CountingProgress : public V3Progress {
 public:
  void Report() override {
    ++reports;
    // Setting cancel is how a report asks the running operation to stop; a cancel_at of 0 never
    // does.
    if (cancel_at != 0 && reports == cancel_at) cancel = 1;
  }
  int reports = 0;
  int cancel_at = 0;
};

TEST_F(HitSetTest, ProgressReportsEvery256TicksAndCancelStops) {
  CountingProgress p;
  for (int i = 0; i < 513; ++i) EXPECT_TRUE(p.Tick());
  EXPECT_EQ(p.reports, 3);  // ticks 1, 257 and 513

  Keys many;
  for (uint32_t i = 0; i < 5000; ++i) many.push_back({i * 2});
  auto a = Make(many);
  auto b = Make(Keys{{1}});
  CountingProgress stop;
  stop.cancel_at = 2;
  V3HitSet out;
  const int32_t n = out.Operate(file_, kV3OpOr, *a, *b, &stop);
  EXPECT_GT(n, 0);
  // The whole union would have 5001 keys, the 5000 even ones and (1), so a smaller count shows
  // that the operation stopped early.
  EXPECT_LT(n, 5001);  // finished with the hits written so far
  // Reads the shortened set twice, which shows that it was closed properly and can be read again
  // from the start.
  EXPECT_EQ(All(out), Keys(All(out)));

  // A count cut short leaves the count unknown; a later count is whole.
  V3HitSet stored;
  // Opened from its location, the set does not know its count yet, so Count has to walk it and can
  // be cut short.
  stored.OpenStored(file_, a->location());
  CountingProgress cut;
  cut.steps = 250;  // the first report, which cancels, comes after six steps
  cut.cancel_at = 1;
  EXPECT_EQ(stored.Count(&cut), -1);
  EXPECT_EQ(stored.known_count(), -1);
  // The cut count must not leave the cursor where it stopped, or the next reader would begin in
  // the middle.
  EXPECT_EQ(stored.ordinal(), 0);
  EXPECT_EQ(stored.Count(nullptr), 5000);

  // So does a count of the ranges that hold hits (the counts within a
  // partition), however far it had come.
  Keys bounds;
  // The bounds pair up as (0) to (5), (10) to (15) and so on: 1000 ranges, each holding at least
  // the even key it starts with, hence the 1000 below.
  for (uint32_t i = 0; i < 2000; ++i) bounds.push_back({i * 5});
  auto ranges = Make(bounds);
  CountingProgress late;
  late.steps = 200;
  late.cancel_at = 1;
  EXPECT_EQ(V3HitSet_CountRangesWith(*ranges, *a, &late), -1);
  EXPECT_EQ(V3HitSet_CountRangesWith(*ranges, *a, nullptr), 1000);
}

TEST_F(HitSetTest, StoreIfChangedKeepsTheAddedAndRemovedSets) {
  V3MemoryPageFile scratch;
  // Both locations start zeroed, before either set has been stored; the calls below update them in
  // place.
  V3Location added{}, removed{};
  auto first = Make(Keys{{1}, {2}});
  EXPECT_EQ(V3HitSet_StoreIfChanged(scratch, file_, *first, added, removed), 2);
  V3HitSet r;
  r.OpenWrite(file_);
  r.Append(K({3}));
  r.Append(K({4}));
  r.Finish();
  removed = r.location();
  // Keys 4 and 5: 4 comes back out of the removed set, 5 joins the added set.
  auto next = Make(Keys{{4}, {5}});
  // The added set grows from (1), (2) to three keys, which is the result. (4) is not counted,
  // since it only leaves the removed set.
  EXPECT_EQ(V3HitSet_StoreIfChanged(scratch, file_, *next, added, removed), 3);
  V3HitSet a2, r2;
  a2.OpenStored(file_, added);
  r2.OpenStored(file_, removed);
  EXPECT_EQ(All(a2), (Keys{{1}, {2}, {5}}));
  EXPECT_EQ(All(r2), (Keys{{3}}));
  // Only keys of the removed set: they leave it, the added set stays.
  const V3Location kept = added;
  auto back = Make(Keys{{3}});
  EXPECT_EQ(V3HitSet_StoreIfChanged(scratch, file_, *back, added, removed), 0);
  // Comparing locations, not keys, shows that the added set was not written anew; the result of 0
  // goes with that.
  EXPECT_EQ(added, kept);
}

// A stored run claiming two billion keys (the size a damaged or hostile set
// can claim in a dozen bytes) is passed as a run by every operation, so each
// finishes at once instead of stepping key by key for minutes.
TEST_F(HitSetTest, RunsArePassedAsRunsByEveryOperation) {
  // Just below 2^31, so that the counts and ordinals still fit int32_t, even with the two further
  // keys some cases add.
  constexpr uint32_t n = 0x7FFFFFF0u;  // keys (1) to (n)
  auto stored_run = [&](uint32_t first, uint32_t count) {
    // A plain difference to the key before the first, then op 0 with the count.
    std::vector<uint8_t> bytes;
    // A negative op writes the number alone, which stands for a plain difference to the key
    // before.
    auto put = [&](int op, uint64_t v) {
      if (op >= 0) bytes.push_back(static_cast<uint8_t>(op));
      std::vector<uint8_t> num;
      uint64_t x = v + 5;
      num.insert(num.begin(), static_cast<uint8_t>(x & 0x7F));
      for (x >>= 7; x > 0; x = (x - 1) >> 7) num.insert(num.begin(), static_cast<uint8_t>(((x - 1) & 0x7F) | 0x80));
      bytes.insert(bytes.end(), num.begin(), num.end());
    };
    if (first > 1) put(-1, first);
    // When the first key is written by itself the run holds one key fewer: for (100) and 101 keys,
    // 100 is written and then a run of 100, up to (200).
    put(0, first > 1 ? count - 1 : count);
    V3Stream st;
    st.OpenWrite(file_, kV3HitSetChainType);
    st.Write(bytes);
    st.Flush();
    const V3Location at = st.location();
    st.Close();
    auto set = std::make_unique<V3HitSet>();
    set->OpenStored(file_, at);
    return set;
  };
  auto huge = stored_run(1, n);
  auto middle = stored_run(100, 101);  // (100) to (200)
  // One key inside the long run, one between two of its keys, another inside and one past its end,
  // so a run has to be split, interrupted and followed.
  auto small = Make(Keys{{5}, {5, 1}, {1000}, {n + 5}});
  ASSERT_EQ(huge->Count(nullptr), static_cast<int32_t>(n));
  ASSERT_EQ(middle->Count(nullptr), 101);

  auto check = [&](V3HitSet& out, int32_t count, const Keys& present, const Keys& absent) {
    EXPECT_EQ(out.Count(nullptr), count);
    // Single keys are looked up at the edges of the change, because listing two billion keys would
    // take far too long.
    for (const Key& k : present) EXPECT_TRUE(out.Holds(K(k))) << k[0];
    for (const Key& k : absent) EXPECT_FALSE(out.Holds(K(k))) << k[0];
  };
  const int32_t all = static_cast<int32_t>(n);
  {
    V3HitSet out;
    EXPECT_EQ(out.CopyOf(file_, *huge, nullptr), all);
    check(out, all, {{1}, {n}}, {{n + 1}});
  }
  struct Case {
    int code;
    V3HitSet* a;
    V3HitSet* b;
    int32_t count;
    Keys present, absent;
  };
  const Case cases[] = {
      {kV3OpAnd, huge.get(), small.get(), 2, {{5}, {1000}}, {{5, 1}, {6}}},
      {kV3OpOr, huge.get(), small.get(), all + 2, {{5, 1}, {n}, {n + 5}}, {{n + 1}}},
      {kV3OpXor, huge.get(), small.get(), all, {{5, 1}, {4}, {n + 5}}, {{5}, {1000}}},
      {kV3OpNot, huge.get(), small.get(), all - 2, {{4}, {6}, {999}}, {{5}, {1000}, {5, 1}}},
      {kV3OpNot, small.get(), huge.get(), 2, {{5, 1}, {n + 5}}, {{5}}},
      {kV3OpAnd, huge.get(), huge.get(), all, {{1}, {n}}, {}},
      {kV3OpNot, huge.get(), middle.get(), all - 101, {{99}, {201}}, {{100}, {200}}},
  };
  for (const Case& c : cases) {
    V3HitSet out;
    // For the union, (5) and (1000) are shared, so only (5, 1) and (n + 5) are new: all + 2. The
    // exclusive case also loses the two shared keys and comes back to all.
    EXPECT_EQ(out.Operate(file_, c.code, *c.a, *c.b, nullptr), c.count) << c.code;
    check(out, c.count, c.present, c.absent);
  }
  {
    V3HitSet in, out;
    EXPECT_EQ(in.OperateKey(file_, kV3OpOr, *huge, K({7, 3}), nullptr), 7);
    check(in, all + 1, {{7, 3}, {8}}, {});
    EXPECT_EQ(out.OperateKey(file_, kV3OpNot, *huge, K({100}), nullptr), 99);
    check(out, all - 1, {{99}, {101}}, {{100}});
  }
  {
    V3HitSet out;
    // Both ordinals are included and ordinal 10 is key (11), so ten keys are cut from each end,
    // which leaves all - 20.
    EXPECT_EQ(out.SelectOrdinals(file_, *huge, 10, all - 11, nullptr), all - 20);
    check(out, all - 20, {{11}, {n - 10}}, {{10}, {n - 9}});
  }
  {
    V3HitSet both, plus_only;
    both.AddRemove(file_, *huge, small.get(), middle.get(), nullptr);
    // The 101 keys of middle go. Of small, (5) and (1000) are in the run already, so only (5, 1)
    // and (n + 5) add to the count.
    check(both, all - 101 + 2, {{5, 1}, {n + 5}, {99}}, {{100}, {150}});
    plus_only.AddRemove(file_, *small, huge.get(), nullptr, nullptr);
    check(plus_only, all + 2, {{5, 1}, {n}}, {});
  }
  {
    auto ranges = Make(Keys{{10}, {20}, {100}, {kV3OpenEnd}});
    V3HitSet out, within;
    out.ApplyScoped(file_, kV3OpScopedOr, *huge, *small, *ranges, nullptr);
    // The long run gives 10 keys from (10) to (19) and all - 99 from (100) on; small adds only (n
    // + 5), as (5) and (5, 1) lie before the first range.
    check(out, 10 + (all - 99) + 1, {{10}, {19}, {100}, {n + 5}}, {{5}, {20}, {99}});
    within.HitsInRanges(file_, *huge, *ranges, nullptr);
    check(within, 10 + (all - 99), {{10}, {n}}, {{9}, {20}});
  }
}

TEST_F(HitSetTest, DamagedStoredFormsAreRefused) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x03, 0x06},              // op 3 with no closing component
      {0x04, 0x06, 0x04, 0x06},  // drops the only component
      {0x00, 0x05},              // a run of no keys
      {0x01},                    // an operation without its number
      {0x86},                    // a number without its last byte
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // a number past 32 bits
  };
  for (const auto& bytes : bad) {
    V3Stream st;
    st.OpenWrite(file_, kV3HitSetChainType);
    st.Write(bytes);
    st.Flush();
    const V3Location at = st.location();
    st.Close();
    // Opening and stepping are both inside the lambda, so the error is caught whichever of them
    // meets the damage.
    auto read = [&] {
      V3HitSet s;
      s.OpenStored(file_, at);
      while (s.Advance(1)) {
      }
    };
    EXPECT_EQ(Caught(read).message_id(), kMsgCorrupt) << int(bytes[0]);
  }
  // Tokens whose arithmetic would make a key below the one before (a delta
  // or run carried past 32 bits, a first difference of 0) or an ordinal past
  // 31 bits.
  auto number = [](uint64_t n) {
    std::vector<uint8_t> out;
    uint64_t v = n + 5;
    out.insert(out.begin(), static_cast<uint8_t>(v & 0x7F));
    for (v >>= 7; v > 0; v = (v - 1) >> 7) out.insert(out.begin(), static_cast<uint8_t>(((v - 1) & 0x7F) | 0x80));
    return out;
  };
  // Each pair is an operation and its number; an operation of -1 writes the number alone.
  auto tokens = [&](std::initializer_list<std::pair<int, uint64_t>> list) {
    std::vector<uint8_t> out;
    for (auto [op, n] : list) {
      if (op >= 0) out.push_back(static_cast<uint8_t>(op));
      const auto b = number(n);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  const std::vector<std::vector<uint8_t>> out_of_bounds = {
      tokens({{-1, 10}, {-1, 0xFFFFFFFBu}}),            // 10, then 10 - 5 by wrapping
      tokens({{-1, 0xFFFFFFFEu}, {0, 3}}),               // a run through 2^32
      tokens({{0, 0x7FFFFFFFu}, {0, 0x7FFFFFFFu}}),      // ordinals past 2^31
      tokens({{-1, 5}, {1, 1}, {4, 1}, {4, 0}}),         // (5, 1) then (5)
      tokens({{-1, 5}, {2, 0xFFFFFFFFu}, {3, 1}}),       // (5) then (4, 1)
  };
  for (const auto& bytes : out_of_bounds) {
    V3Stream st;
    st.OpenWrite(file_, kV3HitSetChainType);
    st.Write(bytes);
    st.Flush();
    const V3Location at = st.location();
    st.Close();
    EXPECT_EQ(Caught([&] {
                V3HitSet s;
                s.OpenStored(file_, at);
                // Counting reads the set to its end, so a bad token after valid ones is reached
                // too.
                s.Count(nullptr);
              }).message_id(),
              kMsgCorrupt);
  }
  // A gallop over keys that are not ascending must end: here the keys
  // below and above the sought key alternate in stretches that would send
  // the strides back and forth for ever.
  {
    // A negative entry is a stretch of keys from (100) up, below the sought (500), and a positive
    // one a stretch from (1000) up, above it.
    const int pattern[] = {-9, 3, -5, 7};
    std::vector<uint8_t> bytes;
    uint32_t last = 0;
    for (int stretch : pattern) {
      for (int i = 0; i < std::abs(stretch); ++i) {
        const uint32_t next = (stretch < 0 ? 100 : 1000) + static_cast<uint32_t>(i);
        // Going down from 1002 to 100, the unsigned difference wraps round to 2^32 - 902, which is
        // how the descending key gets into the stored form.
        const auto t = tokens({{-1, static_cast<uint32_t>(next - last)}});
        bytes.insert(bytes.end(), t.begin(), t.end());
        last = next;
      }
    }
    V3Stream st;
    st.OpenWrite(file_, kV3HitSetChainType);
    st.Write(bytes);
    st.Flush();
    const V3Location at = st.location();
    st.Close();
    EXPECT_EQ(Caught([&] {
                V3HitSet s;
                s.OpenStored(file_, at);
                int32_t ordinal = 0;
                s.SeekKey(K({500}), ordinal);
              }).message_id(),
              kMsgCorrupt);
  }
  V3HitSet w;
  w.OpenWrite(file_);
  w.Append(K({5}));
  // The writer refuses a key below the last one at once, with the bad-arguments message; the
  // corrupt message is for sets that were read.
  EXPECT_EQ(Caught([&] { w.Append(K({4})); }).message_id(), kV3MsgBadArguments);  // descending
}

}  // namespace
}  // namespace kelto::legacy
