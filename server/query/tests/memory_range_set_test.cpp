/*
 * Checks how a scored result set of fixed capacity fills, sorts, normalises, searches, removes and
 * merges its entries. A test inserts by score, puts a record or a range into the slot that comes
 * back, runs an operation and reads the entries back with Scores and Starts. The entries keep an
 * order of their own, by score or by tumbler, while the streams written to the memory container
 * come out in tumbler order, so several tests compare both.
 */
#include "server/query/memory_range_set.h"

#include <gtest/gtest.h>

#include <string>

#include "server/query/tests/set_fixture.h"

namespace kelto::query {
namespace {

using testing::K;
using testing::Key;
using testing::T;

std::vector<double> Scores(const MemoryRangeSet& m) {
  std::vector<double> out;
  for (int32_t i = 0; i < m.count(); ++i) out.push_back(m.score(i));
  return out;
}

std::vector<Key> Starts(const MemoryRangeSet& m) {
  std::vector<Key> out;
  for (int32_t i = 0; i < m.count(); ++i) out.push_back(K(m.start(i)));
  return out;
}

// Inserts (score, record) pairs, as the ranking fills its results.
void Insert(MemoryRangeSet& m, std::vector<std::pair<double, Key>> scored) {
  for (const auto& [s, k] : scored) {
    const int32_t slot = m.InsertScored(s);
    // A slot of -1 means the score was refused, and its record is dropped. The slot is used at
    // once, since a later insert of a higher score shifts the entries.
    if (slot >= 0) m.SetRecord(slot, T(k));
  }
}

TEST(MemoryRangeSet, ACapacityKeepsTheBestAndTheEarlierOfEqualScores) {
  MemoryRangeSet m(kMemoryFormRecords, 3, 4);
  Insert(m, {{5, {1}}, {9, {2}}, {7, {3}}, {7, {4}}, {1, {5}}});
  EXPECT_EQ(Scores(m), (std::vector<double>{9, 7, 7}));
  EXPECT_EQ(Starts(m), (std::vector<Key>{{2}, {3}, {4}}));  // the second 7 after the first; 5 fell off, 1 refused
  // Full, and equal to the lowest: refused, the earlier record stays.
  EXPECT_EQ(m.InsertScored(7), -1);
  MemoryRangeSet none(kMemoryFormRecords, 0, 4);  // a capacity below 1 is 1
  Insert(none, {{2, {1}}, {3, {2}}});
  EXPECT_EQ(Starts(none), (std::vector<Key>{{2}}));
}

TEST(MemoryRangeSet, NormalisingAndSorting) {
  MemoryRangeSet m(kMemoryFormRecords, 8, 4);
  Insert(m, {{4, {9}}, {2, {3}}, {1, {5}}});
  m.Normalize();
  // The scores are divided by the highest: 4, 2 and 1 over 4 give 1, 0.5 and 0.25. Relevance is
  // then the score as a percentage.
  EXPECT_EQ(Scores(m), (std::vector<double>{1, 0.5, 0.25}));
  EXPECT_EQ(m.Relevance(0), 100);
  EXPECT_EQ(m.Relevance(1), 50);
  MemoryRangeSet zero(kMemoryFormRecords, 8, 4);
  // With a highest score of 0 a plain division would give NaN, which equals nothing; the scores
  // have to stay 0.
  Insert(zero, {{0, {1}}, {0, {2}}});
  zero.Normalize();
  EXPECT_EQ(Scores(zero), (std::vector<double>{0, 0}));

  // Equal scores sort by tumbler, whatever order they came in; a sort of
  // many equal entries is a strict weak order (no crash, no reordering of
  // equals beyond the tumbler rule).
  MemoryRangeSet ties(kMemoryFormRecords, 600, 4);
  // Keys run down from 600 to 1 while scores cycle through 0, 1 and 2, so each score has 200
  // entries that arrive in the reverse of the tumbler order the sort must give them.
  for (uint32_t i = 0; i < 600; ++i) Insert(ties, {{double(i % 3), {600 - i}}});
  ties.SortByScore();
  for (int32_t i = 1; i < ties.count(); ++i) {
    ASSERT_GE(ties.score(i - 1), ties.score(i));
    if (ties.score(i - 1) == ties.score(i)) ASSERT_LT(K(ties.start(i - 1)), K(ties.start(i)));
  }
  ties.SortByPosition();
  EXPECT_EQ(K(ties.start(0)), (Key{1}));
}

TEST(MemoryRangeSet, RangeSetsFindsAndRemovals) {
  store::MemoryContainer mc;
  MemoryRangeSet ranges(kMemoryFormRanges, 4, 4);
  // The higher score goes in first: the lower one then lands behind it, and slot a still names its
  // entry.
  const int32_t a = ranges.InsertScored(2), b = ranges.InsertScored(1);
  ranges.SetRange(a, T({7}), T({9}), 2);
  ranges.SetRange(b, T({2}), T({4}), 1);
  std::unique_ptr<RangeSet> rs = ranges.ToRangeSet(mc);
  EXPECT_EQ(testing::ReadAll(*rs), (std::vector<Key>{{2}, {4}, {7}, {9}}));
  int32_t index = -1;
  EXPECT_EQ(ranges.Find(T({8}), &index), 0);
  // [7, 9) is still entry 0, so writing the range set by tumbler left the entries in score order.
  EXPECT_EQ(index, 0);
  // A range excludes its end, so 9 is not found in [7, 9).
  EXPECT_NE(ranges.Find(T({9}), &index), 0);

  // Removing a tumbler no entry holds rewrites only the records set.
  MemoryRangeSet m(kMemoryFormRecords, 4, 4);
  Insert(m, {{3, {1}}, {2, {2}}});
  m.WriteRecords(mc, {});
  m.Remove(mc, T({5}));
  EXPECT_EQ(Starts(m), (std::vector<Key>{{1}, {2}}));
  ASSERT_NE(m.records(), nullptr);
  EXPECT_EQ(testing::ReadAll(*m.records()), (std::vector<Key>{{1}, {2}}));
  m.Remove(mc, T({1}));
  EXPECT_EQ(Starts(m), (std::vector<Key>{{2}}));
  EXPECT_EQ(testing::ReadAll(*m.records()), (std::vector<Key>{{2}}));
}

TEST(MemoryRangeSet, RecordsCarryTheTermsPositions) {
  store::MemoryContainer mc;
  StreamSet t1, t2;
  t1.BeginWrite(mc, true, true, nullptr);
  t1.AppendMember(View(T({1})), 2, std::vector<uint32_t>{3, 8});
  t1.AppendMember(View(T({4})), 1, std::vector<uint32_t>{2});
  t1.EndWrite();
  t2.BeginWrite(mc, true, true, nullptr);
  t2.AppendMember(View(T({4})), 1, std::vector<uint32_t>{1});
  t2.EndWrite();
  MemoryRangeSet m(kMemoryFormRecords, 4, 4);
  Insert(m, {{1.0, {4}}, {0.5, {1}}});
  StreamSet* terms[] = {&t1, &t2};
  m.WriteRecords(mc, terms);
  EXPECT_EQ(Starts(m), (std::vector<Key>{{1}, {4}}));  // in tumbler order now
  EXPECT_EQ(Scores(m), (std::vector<double>{0.5, 1.0}));
  StreamSet& r = *m.records();
  ASSERT_TRUE(r.RewindAll());
  std::vector<uint32_t> p;
  r.CurrentPositions(&p);
  EXPECT_EQ(p, (std::vector<uint32_t>{3, 8}));
  ASSERT_TRUE(r.Next(1));
  p.clear();
  r.CurrentPositions(&p);
  // Record 4 is in both terms: position 2 from the first and 1 from the second merge in ascending
  // order, and their counts add up to 2.
  EXPECT_EQ(p, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r.CurrentCount(), 2u);

  // Ranges expanded over the terms: each record inside gets its range's
  // score; by score, then tumbler.
  MemoryRangeSet units(kMemoryFormRanges, 4, 4);
  units.SetRange(units.InsertScored(0.25), T({0}), T({2}), 1);
  units.SetRange(units.InsertScored(1.0), T({3}), T({9}), 1);
  std::unique_ptr<MemoryRangeSet> expanded = units.ExpandRanges(mc, terms, true);
  EXPECT_EQ(Starts(*expanded), (std::vector<Key>{{4}, {1}}));
  EXPECT_EQ(Scores(*expanded), (std::vector<double>{1.0, 0.25}));
  EXPECT_EQ(testing::ReadAll(*expanded->records()), (std::vector<Key>{{1}, {4}}));
}

TEST(MemoryRangeSet, AMergeWithMoreRangesThanRecordsStaysInBounds) {
  store::MemoryContainer mc;
  MemoryRangeSet records(kMemoryFormRecords, 2, 4);
  Insert(records, {{1, {1}}, {1, {5}}});
  records.SortByPosition();
  MemoryRangeSet ranges(kMemoryFormRanges, 8, 4);
  // Five ranges; record 5 lies in [4, 6), record 1 in none, and [10, 12)
  // holds neither.
  const std::pair<Key, Key> spans[] = {{{2}, {3}}, {{4}, {6}}, {{7}, {8}}, {{10}, {12}}, {{20}, {21}}};
  for (const auto& [s, e] : spans) ranges.SetRange(ranges.InsertScored(0.5), T(s), T(e), 1);
  ranges.SortByPosition();
  std::unique_ptr<MemoryRangeSet> merged = records.Merge(mc, ranges);
  // Two records and five ranges give seven entries, more than the records set could hold; a range
  // stays in even when a record lies inside it.
  EXPECT_EQ(Starts(*merged), (std::vector<Key>{{1}, {2}, {4}, {5}, {7}, {10}, {20}}));
  // Record 1 lies in no range and keeps its 1; record 5 lies in [4, 6) and comes out with 0.5.
  EXPECT_EQ(Scores(*merged), (std::vector<double>{1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}));
  EXPECT_LE(merged->count(), merged->capacity());
  std::unique_ptr<MemoryRangeSet> part = records.MergePart(mc, ranges, 1, 1);
  // Range 1 counted from 0, [4, 6), is the one range that takes part here, while both records
  // stay.
  EXPECT_EQ(Starts(*part), (std::vector<Key>{{1}, {4}, {5}}));
}

}  // namespace
}  // namespace kelto::query
