// Term sets through save levels: a change container over a middle level over
// a file, the terms seen from each, thrown away and merged down.
#include "server/query/term_sets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/query/container_sets.h"
#include "server/query/save_stages.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/infobase_container.h"
#include "server/store/named_items.h"
#include "server/store/shared_file.h"

namespace kelto::query {
namespace {

using testing::Model;
using testing::T;

constexpr store::RecordId kField{{1, 0, 0, 0}};
enum Word : int32_t { kCats = 1, kDogs = 2, kEmus = 3 };

class TermSetsTest : public testing::ContainerTest {
 protected:
  // A term of the level: the records it lists there.
  static void Put(store::Container& c, int32_t word, const Model& records) {
    store::LongTermItem t;
    store::LongTermItem_Set(t, &c, kField, word);
    if (!records.empty()) {
      RecordSet s;
      testing::Write(s, c, records);
      t.rec().set = s.ref();
    }
    t.rec().count = static_cast<uint32_t>(records.size());
    store::Item_Save(t, 0);
  }
  static void Hold(store::Container& c, const Model& records) {
    for (const auto& k : records) Container_AddToSet(c, kSetAllRecords, T(k));
  }
  // The term's records as `c` sees them, none when no level shows it.
  std::optional<Model> Seen(store::Container& c, int32_t word, store::Container* result = nullptr) {
    store::LongTermItem t;
    store::LongTermItem_Set(t, &c, kField, word);
    if (!store::Item_Load(t, 0)) return std::nullopt;
    std::unique_ptr<RecordSet> set = LongTermItem_RecordSet(t, result ? *result : scratch());
    const std::vector<testing::Key> keys = testing::ReadAll(*set);
    return Model(keys.begin(), keys.end());
  }
};

TEST_F(TermSetsTest, ATermRemovedInAnInnerLevelIsGoneAfterTheMergeAndBackAfterAThrowAway) {
  store::SharedInfobaseFile* f = store::IbFile_CreateByName(Path("terms.nfo"), store::kKindInfobase, "test");
  store::InfobaseContainer file;
  file.Open(*f, &scratch(), "saver", false, 4, false);
  file.Begin();
  Hold(file, {{1}, {2}, {3}});
  Put(file, kCats, {{1}, {2}, {3}});
  Put(file, kDogs, {{3}});

  ContainerSaveStages stages;
  store::ChildContainer middle(&scratch());
  middle.set_parent(&file);
  middle.set_save_stages(&stages);
  middle.Begin();
  // Record 3 was indexed again in the middle level: no cats any more.
  Hold(middle, {{3}});
  Put(middle, kCats, {});
  Put(middle, kDogs, {{3}});

  store::ChildContainer change(&scratch());
  change.set_parent(&middle);
  change.set_save_stages(&stages);
  auto edit = [&] {
    change.Begin();
    // Record 3 lost its dogs, record 2 gained emus and kept its cats.
    Hold(change, {{2}, {3}});
    Put(change, kCats, {{2}});
    Put(change, kDogs, {});
    Put(change, kEmus, {{2}});
  };
  edit();
  EXPECT_EQ(Seen(file, kCats), (Model{{1}, {2}, {3}}));
  EXPECT_EQ(Seen(middle, kCats), (Model{{1}, {2}}));
  EXPECT_EQ(Seen(change, kCats), (Model{{1}, {2}}));
  EXPECT_EQ(Seen(change, kDogs), Model{});
  EXPECT_EQ(Seen(change, kEmus), (Model{{2}}));
  EXPECT_EQ(Seen(middle, kEmus), std::nullopt);

  // Thrown away: the middle level's terms show again.
  change.Rollback();
  change.Begin();
  EXPECT_EQ(Seen(change, kDogs), (Model{{3}}));
  EXPECT_EQ(Seen(change, kCats), (Model{{1}, {2}}));
  EXPECT_EQ(Seen(change, kEmus), std::nullopt);
  change.Rollback();

  // Merged down twice: a save level keeps the emptied term, the file not.
  edit();
  change.Save();
  EXPECT_EQ(Seen(middle, kDogs), Model{});
  EXPECT_EQ(Seen(middle, kEmus), (Model{{2}}));
  middle.Save();
  EXPECT_EQ(Seen(file, kDogs), std::nullopt);
  EXPECT_EQ(Seen(file, kCats), (Model{{1}, {2}}));
  EXPECT_EQ(Seen(file, kEmus), (Model{{2}}));

  // A set read from the level that stores it leaves the stored stream as it
  // was, however often it is read.
  EXPECT_EQ(Seen(file, kCats, &file), (Model{{1}, {2}}));
  EXPECT_EQ(Seen(file, kCats, &file), (Model{{1}, {2}}));
  file.Rollback();
}

// A shadow file lies over its master, so a term its save empties must stay
// in the shadow with no records, whether the shadow held the term before or
// not: dropped, the master's postings would show through it.
TEST_F(TermSetsTest, ATermEmptiedIntoAShadowStaysThereWithNoRecords) {
  const std::string master_path = Path("master.nfo");
  {
    store::SharedInfobaseFile* f = store::IbFile_CreateByName(master_path, store::kKindInfobase, "test");
    store::InfobaseContainer file;
    file.Open(*f, &scratch(), "saver", false, 4, false);
    file.Begin();
    Hold(file, {{1}, {2}, {3}});
    Put(file, kCats, {{1}, {2}, {3}});
    file.Commit();
  }
  store::SharedInfobaseFile* mf = store::IbFile_OpenByName(master_path, store::kKindInfobase, store::OpenMode::kShared);
  store::InfobaseContainer master;
  master.Open(*mf, &scratch(), "reader", false, 1, false);
  master.Begin();
  for (const bool shadow_had_it : {false, true}) {
    SCOPED_TRACE(shadow_had_it);
    store::SharedInfobaseFile* sf = store::IbFile_CreateByName(
        Path(shadow_had_it ? "had.nfo" : "new.nfo"), store::kKindShadow, "copy", mf);
    store::InfobaseContainer shadow;
    shadow.Open(*sf, &scratch(), "saver", false, 4, false);
    shadow.set_parent(&master);
    shadow.Begin();
    ASSERT_TRUE(shadow.shadow());
    if (shadow_had_it) {
      Hold(shadow, {{2}});
      Put(shadow, kCats, {{2}});
    }
    EXPECT_EQ(Seen(shadow, kCats), (Model{{1}, {2}, {3}}));

    // Record 2 is indexed again in the shadow and has no cats any more.
    ContainerSaveStages stages;
    store::ChildContainer change(&scratch());
    change.set_parent(&shadow);
    change.set_save_stages(&stages);
    change.Begin();
    Hold(change, {{2}});
    Put(change, kCats, {});
    change.Save();
    store::LongTermItem t;
    store::LongTermItem_Set(t, &shadow, kField, kCats);
    ASSERT_EQ(store::Item_Load(t, 0), 1);
    EXPECT_EQ(t.level() ? t.level() : t.container(), &shadow);
    EXPECT_EQ(t.rec().count, 0u);
    EXPECT_EQ(Seen(shadow, kCats), (Model{{1}, {3}}));
    shadow.Rollback();
  }
  master.Rollback();
}

// A text term's hit counts follow its records through the levels, and are
// left out unless the options ask for them.
TEST_F(TermSetsTest, TextTermCountsFollowTheirRecordsThroughTheLevels) {
  store::ChildContainer below(&scratch()), level(&scratch());
  below.Begin();
  level.set_parent(&below);
  level.Begin();
  auto put = [](store::Container& c, const std::vector<std::pair<testing::Key, uint32_t>>& hits) {
    StreamSet s;
    s.BeginWrite(c, true, false, nullptr);
    for (const auto& [k, n] : hits) s.AppendMember(View(T(k)), n, {});
    store::TextTermItem t;
    store::TextTermItem_Set(t, &c, kField);
    store::TextTermItem_SetKey(t, "cats", 4);
    t.rec().count = static_cast<uint32_t>(s.EndWrite());
    t.rec().set = s.ref();
    t.rec().frequency = s.counts()->ref();
    store::Item_Save(t, 0);
  };
  Hold(below, {{1}, {2}, {3}});
  put(below, {{{1}, 2}, {{2}, 1}, {{3}, 4}});
  Hold(level, {{2}});
  put(level, {{{2}, 5}});
  for (const uint32_t options : {0u, kTermWithCounts}) {
    SCOPED_TRACE(options);
    store::TextTermItem t;
    store::TextTermItem_Set(t, &level, kField);
    store::TextTermItem_SetKey(t, "cats", 4);
    ASSERT_EQ(store::Item_Load(t, 0), 1);
    t.rec().options = options;
    std::unique_ptr<StreamSet> set = TextTermItem_RecordSet(t, scratch());
    EXPECT_EQ(set->has_counts(), options != 0);
    std::vector<std::pair<testing::Key, uint32_t>> seen;
    for (bool on = set->Rewind(); on; on = set->Next()) {
      seen.emplace_back(testing::K(set->key()), set->CurrentCount());
    }
    const uint32_t one = options ? 2 : 0, two = options ? 5 : 0, three = options ? 4 : 0;
    EXPECT_EQ(seen, (std::vector<std::pair<testing::Key, uint32_t>>{{{1}, one}, {{2}, two}, {{3}, three}}));
  }
}

}  // namespace
}  // namespace kelto::query
