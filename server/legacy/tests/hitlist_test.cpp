// Hit lists: reads by ordinal and key, edits that replace the set, and the
// searches of one list in another.
#include <gtest/gtest.h>

#include <vector>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_hitlist.h"
#include "server/legacy/v3_messages.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;
using Key = std::vector<uint32_t>;
using Keys = std::vector<Key>;

class HitListTest : public LegacyTest {
 protected:
  // Append takes keys in ascending order, so a test lists them sorted; the sets live in work_,
  // which lasts as long as the test.
  V3HitList List(const Keys& keys) {
    V3HitList l;
    l.result = std::make_unique<V3HitSet>();
    l.result->OpenWrite(work_);
    for (const Key& k : keys) l.result->Append(K(k));
    l.result->Finish();
    return l;
  }
  static V3PositionKey K(const Key& k) {
    V3PositionKey out;
    for (uint32_t v : k) out.c[out.count++] = v;
    return out;
  }
  // CurrentKey hands out a key and moves past it, so the loop ends by itself and leaves the list
  // at its end.
  static Keys All(V3HitList& l) {
    Keys out;
    l.result->Rewind();
    V3PositionKey k;
    while (l.result->CurrentKey(k)) out.push_back(Key(k.c.begin(), k.c.begin() + k.count));
    return out;
  }
  V3MemoryPageFile work_;
};

TEST_F(HitListTest, ReadsAndEdits) {
  V3HitList l = List({{1}, {3}, {5}});
  V3PositionKey k;
  EXPECT_TRUE(l.KeyAt(1, k));
  EXPECT_EQ(k, K({3}));
  EXPECT_FALSE(l.KeyAt(3, k));
  // A failed read does not leave the earlier (3) in k: it comes back as the one-component key (0).
  EXPECT_EQ(k, K({0}));
  EXPECT_EQ(l.AddRecord(work_, K({4})), 2);
  EXPECT_EQ(l.AddRecord(work_, K({4})), 2);  // present: unchanged
  EXPECT_EQ(All(l), (Keys{{1}, {3}, {4}, {5}}));
  EXPECT_EQ(l.RemoveRecord(work_, K({2})), 1);  // absent: the hits below it
  EXPECT_EQ(l.RemoveRecord(work_, K({3})), 1);
  EXPECT_EQ(All(l), (Keys{{1}, {4}, {5}}));
  // The upper key is excluded: of (1), (4), (5), only (4) lies from (2) up to but not including
  // (5).
  EXPECT_EQ(l.CountBetween(K({2}), K({5})), 1);
  EXPECT_EQ(l.Count(), 3);

  V3HitList source = List({{10}, {11}, {12}, {13}, {14}, {15}});
  V3HitList whole = List({{1}});
  // A count of -1 takes the source from the given ordinal to its end, here all six keys, which
  // with (1) makes seven.
  whole.SetRecords(work_, kV3OpOr, source, 0, -1);
  EXPECT_EQ(All(whole).size(), 7u);
  V3HitList part = List({{1}});
  part.SetRecords(work_, kV3OpOr, source, 2, 3);
  EXPECT_EQ(All(part), (Keys{{1}, {12}, {13}, {14}}));
  part.SetRecords(work_, kV3OpNot, source, 3, 1);
  EXPECT_EQ(All(part), (Keys{{1}, {12}, {14}}));
  // The bounds are keys here, not ordinals, and the upper one is excluded: (12) goes, (13) is
  // already gone and (14) stays.
  part.RemoveRange(work_, kV3OpNot, source, K({12}), K({14}));
  EXPECT_EQ(All(part), (Keys{{1}, {14}}));
  // A count that reaches past 2^31 ordinals takes the rest of the source.
  part.SetRecords(work_, kV3OpOr, source, 4, INT32_MAX);
  EXPECT_EQ(All(part), (Keys{{1}, {14}, {15}}));
  // A first ordinal past the source's end selects nothing, so the list keeps its keys.
  part.SetRecords(work_, kV3OpOr, source, INT32_MAX, 2);
  EXPECT_EQ(All(part), (Keys{{1}, {14}, {15}}));
}

TEST_F(HitListTest, AListCombinedWithItself) {
  const Keys keys = {{1}, {2}, {3}, {7}, {9}, {9, 1}};
  const struct {
    int code;
    Keys want;
  } cases[] = {{kV3OpOr, keys}, {kV3OpAnd, keys}, {kV3OpXor, {}}, {kV3OpNot, {}}};
  for (const auto& c : cases) {
    V3HitList l = List(keys);
    // The list is both target and source, so its old set must stay readable until the new one is
    // written.
    l.SetRecords(work_, c.code, l, 0, -1);
    EXPECT_EQ(All(l), c.want) << c.code;
  }
}

TEST_F(HitListTest, SearchesInAnotherList) {
  V3HitList mine = List({{1}, {3}, {5}, {7}, {9}});
  V3HitList other = List({{2}, {5}, {6}, {9}});
  int32_t o = -1, found = -1;
  EXPECT_EQ(mine.FindInOther(2, other, o), 0);
  EXPECT_EQ(o, 1);
  // (3) is not in the other list, so o stops at the first hit above it, (5), and the result is
  // positive.
  EXPECT_GT(mine.FindInOther(1, other, o), 0);
  EXPECT_EQ(o, 1);
  EXPECT_EQ(Caught([&] { mine.FindInOther(9, other, o); }).message_id(), kV3MsgBadArguments);
  // Forwards from (3): (5) is in both.
  ASSERT_TRUE(mine.FindNextInOther(1, other, o, true, found));
  // found is an ordinal in the searching list and o one in the other: (5) is at 2 here and at 1
  // there.
  EXPECT_EQ(found, 2);
  EXPECT_EQ(o, 1);
  // Backwards from (7): the other's hit just below it is (6), then (5).
  ASSERT_TRUE(mine.FindNextInOther(3, other, o, false, found));
  EXPECT_EQ(found, 2);
  EXPECT_EQ(o, 1);
  // Backwards from (1): nothing below.
  EXPECT_FALSE(mine.FindNextInOther(0, other, o, false, found));
  V3HitList late = List({{10}});
  EXPECT_FALSE(mine.FindNextInOther(4, late, o, false, found));
  EXPECT_FALSE(late.FindNextInOther(0, mine, o, true, found));  // past the other's end
}

}  // namespace
}  // namespace kelto::legacy
