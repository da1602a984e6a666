/*
 * Checks that Index_BuildLevelSets gives each level a set joining its own records with those of
 * the levels listed before it. The levels' own sets are written first, one in the parent container
 * and two in a child begun on it, and the joined sets are then read back through the child.
 */
#include "server/query/index_levels.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/query/term_emitters.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/child_container.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"

namespace kelto::query {
namespace {

using testing::Key;
using testing::T;

class IndexLevelsTest : public testing::ContainerTest {
 protected:
  static void Level(store::Container& c, const ItemId& level, const std::vector<Key>& records) {
    RecordSet s;
    testing::Write(s, c, records);
    TermWriter_Level(c, level, s.ref());
  }
  static std::vector<Key> Cumulative(store::Container& c, const ItemId& level) {
    store::ContainerItem item(&c);
    item.rec().id = ItemId_Add(level, 2);
    // {{999}} stands for a missing item, so a level whose stored set is empty, as book's is, can
    // be told from one without an item.
    if (store::Item_Load(item, store::kIndex0) != 1) return {{999}};
    RecordSet s;
    s.Load(c, item.rec().data);
    return testing::ReadAll(s);
  }
};

TEST_F(IndexLevelsTest, EachLevelGetsItsRecordsAndThoseOfTheLevelsBefore) {
  const ItemId book{{10, 0, 0, 1}}, chapter{{20, 0, 0, 1}}, verse{{30, 0, 0, 1}}, empty{{40, 0, 0, 1}};
  // The book level's records were indexed before this update: they lie in
  // the level below and do not join the running union.
  Level(scratch(), book, {{1}});
  store::ChildContainer working(&scratch());
  working.set_parent(&scratch());
  working.Begin();
  Level(working, chapter, {{2}, {5}});
  Level(working, verse, {{3}, {4}, {5, 1}});
  const ItemId levels[] = {book, ItemId{}, chapter, verse, empty};
  Index_BuildLevelSets(working, levels);
  EXPECT_EQ(Cumulative(working, book), (std::vector<Key>{}));
  EXPECT_EQ(Cumulative(working, chapter), (std::vector<Key>{{2}, {5}}));
  // Verse's {3} and {4} fall between chapter's {2} and {5}, and {5, 1} stays a record of its own
  // after {5}.
  EXPECT_EQ(Cumulative(working, verse), (std::vector<Key>{{2}, {3}, {4}, {5}, {5, 1}}));
  EXPECT_EQ(Cumulative(working, empty), (std::vector<Key>{{2}, {3}, {4}, {5}, {5, 1}}));
  working.Rollback(true);
}

}  // namespace
}  // namespace kelto::query
