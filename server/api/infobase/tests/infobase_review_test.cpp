// The infobase object under hostile use: creates that fail part way or are
// given names that meet, opens at every access level, with wrong arguments
// and beside another process holding the file, operations that fail or meet
// another user's commit inside a level of their own, saves cut short at each
// step of the file's commit, rollbacks at every level, refused access level
// changes, damaged settings and definitions, positions from hostile
// neighbours, and the largest record position kept across another user's
// save.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/container_sets.h"
#include "server/query/record_set.h"
#include "server/store/infobase_container.h"
#include "server/store/named_items.h"
#include "server/store/named_settings.h"
#include "testing/caught.h"

namespace kelto::api {
namespace testing {

void PrintTo(const RecordRead& r, std::ostream* os) { *os << "{" << r.position << " " << r.level << " " << r.text << "}"; }

}  // namespace testing
namespace {

using testing::FailOnce;
using testing::g_fail_at;
using testing::MakeTumbler;
using testing::ReadRecords;
using testing::RecordRead;
using testing::WriteRecord;

// Runs the helper program to its end; its output lines and exit code.
testing::HelperRun RunHelper(std::vector<std::string> args) {
  return testing::RunHelper("infobase_helper", std::move(args));
}

// A run of the helper program that is still going: its output read up to
// a line; killed when it goes.
using Running = testing::InfobaseHelper;

class InfobaseReviewTest : public testing::InfobaseFixture {
 protected:
  InfobaseReviewTest() : InfobaseFixture("kelto_infobase_review") {}
  void TearDown() override {
    store::InfobaseContainer_SetCommitHook(nullptr);
    g_fail_at = nullptr;
    InfobaseFixture::TearDown();
  }

  std::string Path(std::string_view name) const { return dir_.Path(name); }

  std::string MakeBook(std::string_view name = "book.nfo") {
    const std::string path = Path(name);
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    options.fields = {{"Author", kFieldClassField, store::kValueText, 0}};
    Zezuvaze::Create(path, options);
    return path;
  }

  // The records another process reads, and both index counts agreeing.
  std::vector<std::string> RecordsSeenElsewhere(const std::string& path) {
    testing::HelperRun reader = RunHelper({"dump", path});
    EXPECT_EQ(reader.code, 0) << ::testing::PrintToString(reader.lines);
    std::vector<std::string> records = reader.Starting("record ");
    const std::string n = std::to_string(records.size());
    EXPECT_TRUE(reader.Has("entries " + n + " " + n)) << ::testing::PrintToString(reader.lines);
    return records;
  }
};

TEST_F(InfobaseReviewTest, ACreateCutShortLeavesNoFileAndACreateOverAFileInUseLeavesItWhole) {
  const std::string path = Path("new.nfo");
  for (const char* stage : {"page-written", "table-written", "file-synced"}) {
    SCOPED_TRACE(stage);
    g_fail_at = stage;
    store::InfobaseContainer_SetCommitHook(&FailOnce);
    InfobaseCreateOptions options;
    options.levels = {"Book"};
    EXPECT_THROW(Zezuvaze::Create(path, options), srv::ServerError);
    store::InfobaseContainer_SetCommitHook(nullptr);
    EXPECT_EQ(g_fail_at, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);
  }
  // The name is free again.
  Zezuvaze::Create(path, InfobaseCreateOptions{});
  EXPECT_EQ(RecordsSeenElsewhere(path), std::vector<std::string>{});

  // Another process holds the file open with saved and unsaved records.
  const std::string book = MakeBook();
  ASSERT_EQ(RunHelper({"write", book, "7", "1"}).code, 0);
  {
    Running holder({"take", book, "other", "0", "0", "hold"});
    ASSERT_TRUE(holder.WaitFor("position ")) << ::testing::PrintToString(holder.lines);
    EXPECT_THROW(Zezuvaze::Create(book, InfobaseCreateOptions{}), srv::ServerError);
    EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);
  }
  EXPECT_EQ(RecordsSeenElsewhere(book), std::vector<std::string>{"record 7.1  p7 r1"});
}

TEST_F(InfobaseReviewTest, OpenAtEachAccessLevelWiresTheContainersAndWrongLevelsAreRefused) {
  const std::string path = MakeBook();
  for (int level : {-1, 4, 5, 64}) {
    SCOPED_TRACE(level);
    const srv::ServerError e = kelto::testing::Caught([&] { Zezuvaze::Open(path, level, "user"); });
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), kMsgInvalidArgument);
    EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);
  }
  EXPECT_THROW(Zezuvaze::Open(Path("missing.nfo"), 1, "user"), srv::ServerError);
  EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(Path("missing.nfo")));

  // Each writing level saves a record of its own; level 0 reads them all.
  std::vector<std::string> expected;
  for (int level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, level, "user");
    EXPECT_GE(ib->access_level(), 1);
    EXPECT_NE(&ib->change_container(), static_cast<store::Container*>(&ib->infobase_container()));
    const uint32_t at = static_cast<uint32_t>(level);
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({at}), RecordId{}, "level " + std::to_string(at)); });
    ib->Infobase_Save();
    expected.push_back("record " + std::to_string(at) + "  level " + std::to_string(at));
  }
  std::unique_ptr<Zezuvaze> reader = Zezuvaze::Open(path, 0, "reader");
  EXPECT_EQ(reader->access_level(), 0);
  EXPECT_EQ(&reader->change_container(), static_cast<store::Container*>(&reader->infobase_container()));
  std::vector<RecordRead> seen;
  reader->Infobase_RunOperation([&] { seen = ReadRecords(*reader); });
  EXPECT_EQ(seen.size(), 3u);
  // A save with nothing to save at level 0 is harmless.
  reader->Infobase_Save();
  reader.reset();
  EXPECT_EQ(RecordsSeenElsewhere(path), expected);
}

TEST_F(InfobaseReviewTest, AnOperationThatFailsInsideALevelOfItsOwnLeavesNothingAndARetriedOneAppliesOnce) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(MakeBook(), 1, "editor");
  store::Container& c = ib->change_container();
  const uint16_t levels = c.level_count();

  // Failed with an inner level still open: both levels go.
  EXPECT_THROW(ib->Infobase_RunOperation([&] {
    WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "outer");
    c.Begin();
    WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "inner");
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "refused");
  }),
               srv::ServerError);
  EXPECT_EQ(c.level_count(), levels);
  EXPECT_TRUE(ReadRecords(*ib).empty());

  // A conflict raised inside an inner level: run again from the start, once.
  int runs = 0;
  ib->Infobase_RunOperation([&] {
    ++runs;
    WriteRecord(*ib, MakeTumbler({3}), RecordId{}, "run " + std::to_string(runs));
    c.Begin();
    if (runs == 1)
      srv::ServerError_ThrowText(srv::kErrPageOutOfDate, srv::kNoSysError, 1, "A page stamp was out of date.");
    c.Commit();
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(c.level_count(), levels);
  EXPECT_EQ(ReadRecords(*ib), (std::vector<RecordRead>{{"3", "", "run 2"}}));

  // Conflicts without end: tried a bounded number of times, then passed on.
  runs = 0;
  const srv::ServerError e = kelto::testing::Caught([&] {
    ib->Infobase_RunOperation([&] {
      ++runs;
      c.Begin();
      srv::ServerError_ThrowText(srv::kErrPageOutOfDate, srv::kNoSysError, 1, "A page stamp was out of date.");
    });
  });
  EXPECT_EQ(e.error_class(), srv::kErrPageOutOfDate);
  EXPECT_EQ(runs, kConflictRetries);
  EXPECT_EQ(c.level_count(), levels);

  // The object goes on: what it holds is saved once.
  ib->Infobase_Save();
  EXPECT_EQ(ReadRecords(*ib), (std::vector<RecordRead>{{"3", "", "run 2"}}));
}

TEST_F(InfobaseReviewTest, AnotherUsersCommitMetInsideAnInnerLevelIsTakenInAndTheOperationAppliesOnce) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  store::Container& c = ib->change_container();
  const uint16_t levels = c.level_count();
  ib->Infobase_RunOperation([&] { EXPECT_TRUE(ReadRecords(*ib).empty()); });
  testing::HelperRun writer = RunHelper({"write", path, "5", "1"});
  ASSERT_EQ(writer.code, 0) << ::testing::PrintToString(writer.lines);

  std::vector<RecordRead> seen;
  ib->Infobase_RunOperation([&] {
    c.Begin();
    WriteRecord(*ib, MakeTumbler({6}), RecordId{}, "mine");
    seen = ReadRecords(*ib);
    c.Commit();
  });
  EXPECT_EQ(c.level_count(), levels);
  EXPECT_EQ(seen, (std::vector<RecordRead>{{"5.1", "", "p5 r1"}, {"6", "", "mine"}}));
  ib->Infobase_Save();
  ib.reset();
  EXPECT_EQ(RecordsSeenElsewhere(path), (std::vector<std::string>{"record 5.1  p5 r1", "record 6  mine"}));
}

// A save cut short at each step of the file's commit: the file is as before
// the save unless the cut came once the save was complete in it, the object
// keeps the changes the file did not take (a rollback drops them), and the
// next save lands them beside what came after: each record once in the
// file, its indexes agreeing.
TEST_F(InfobaseReviewTest, ASaveCutShortAtAnyStepLeavesTheFileWholeAndTheNextSaveLandsItsChanges) {
  struct Case {
    const char* stage;
    bool saved_before_cut;  // the file held the whole save when it was cut
  };
  const Case cases[] = {
      {"log-flushed", false},   {"slot-saving", false},   {"page-written", false}, {"pages-written", false},
      {"table-written", false}, {"file-synced", false},   {"editing-ended", true}, {"log-emptied", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    for (bool roll_back : {false, true}) {
      SCOPED_TRACE(std::string(k.stage) + (roll_back ? " then rolled back" : " then saved again"));
      const std::string path = MakeBook("cut" + std::to_string(++n) + ".nfo");
      {
        std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
        ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "first"); });
        ib->Infobase_Save();
        ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "cut"); });
        g_fail_at = k.stage;
        store::InfobaseContainer_SetCommitHook(&FailOnce);
        EXPECT_THROW(ib->Infobase_Save(), srv::ServerError);
        store::InfobaseContainer_SetCommitHook(nullptr);
        EXPECT_EQ(g_fail_at, nullptr);  // the step was reached
        // Meanwhile another user finds the file whole, and this one still
        // reads its record, saved or kept.
        std::vector<std::string> now{"record 1  first"};
        if (k.saved_before_cut) now.push_back("record 2  cut");
        EXPECT_EQ(RecordsSeenElsewhere(path), now);
        EXPECT_EQ(ib->change_container().level_count(), 1u);
        std::vector<RecordRead> mine;
        ib->Infobase_RunOperation([&] { mine = ReadRecords(*ib); });
        EXPECT_EQ(mine, (std::vector<RecordRead>{{"1", "", "first"}, {"2", "", "cut"}}));
        if (roll_back) ib->Infobase_Rollback();
        ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({3}), RecordId{}, "after"); });
        ib->Infobase_Save();
        EXPECT_EQ(ib->infobase_container().level_count(), 1u);
        EXPECT_EQ(ib->change_container().level_count(), 1u);
        // The file's sets name the kept record too: the whole infobase, and
        // the records the index update has still to take in.
        const uint32_t records = roll_back && !k.saved_before_cut ? 2u : 3u;
        std::unique_ptr<query::RecordSet> all =
            query::Container_AllRecordsSet(ib->infobase_container(), false);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->Count(), static_cast<int32_t>(records));
        EXPECT_EQ(query::Container_PendingIndexCount(ib->infobase_container(), ib->Infobase_GetContainer()),
                  records);
      }
      std::vector<std::string> expected{"record 1  first", "record 2  cut", "record 3  after"};
      if (roll_back && !k.saved_before_cut) expected.erase(expected.begin() + 1);
      EXPECT_EQ(RecordsSeenElsewhere(path), expected);
    }
  }
  // Cut short in the save stages, before the file is written: the changes
  // stay and the next save carries them.
  const std::string path = MakeBook("stages.nfo");
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "kept"); });
    const srv::ProgressFn refuse = [](intptr_t, uint32_t, const char* code) -> int {
      if (std::strcmp(code, "Commit-TP1") == 0)
        srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "Cancelled.");
      return 1;
    };
    EXPECT_THROW(ib->Infobase_Save(refuse), srv::ServerError);
    EXPECT_EQ(ReadRecords(*ib), (std::vector<RecordRead>{{"2", "", "kept"}}));
    ib->Infobase_Save();
  }
  EXPECT_EQ(RecordsSeenElsewhere(path), std::vector<std::string>{"record 2  kept"});
}

TEST_F(InfobaseReviewTest, ARollbackAtEachAccessLevelDropsOnlyWhatWasNotSaved) {
  for (int level : {4, 1, 3}) {
    SCOPED_TRACE(level);
    const std::string path = Path("rollback" + std::to_string(level) + ".nfo");
    {
      std::unique_ptr<Zezuvaze> ib;
      if (level == 4) {
        InfobaseCreateOptions options;
        ib = Zezuvaze::Create(path, options);
      } else {
        Zezuvaze::Create(path, InfobaseCreateOptions{});
        ib = Zezuvaze::Open(path, level, "editor");
      }
      ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "saved"); });
      ib->Infobase_Save();
      ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "dropped"); });
      ib->Infobase_Rollback();
      EXPECT_EQ(ReadRecords(*ib), (std::vector<RecordRead>{{"1", "", "saved"}}));
      ib->Infobase_Rollback();  // with nothing to drop
      ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({3}), RecordId{}, "after"); });
      ib->Infobase_Save();
    }
    EXPECT_EQ(RecordsSeenElsewhere(path), (std::vector<std::string>{"record 1  saved", "record 3  after"}));
  }
}

TEST_F(InfobaseReviewTest, ASaveAfterAnotherUsersLargerPositionKeepsTheLargerOne) {
  const std::string path = MakeBook();
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "mine"); });
    // Meanwhile another user saves 5.1.
    testing::HelperRun writer = RunHelper({"write", path, "5", "1"});
    ASSERT_EQ(writer.code, 0) << ::testing::PrintToString(writer.lines);
    testing::SaveRetryingConflicts(*ib);
    EXPECT_EQ(ib->max_tumbler(), 5u);
  }
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "reader");
  EXPECT_EQ(ib->max_tumbler(), 5u);
  uint32_t stored = 0;
  EXPECT_TRUE(store::Container_ReadNumber(ib->infobase_container(), store::kSettingMaxTumbler, &stored, false));
  EXPECT_EQ(stored, 5u);
}

TEST_F(InfobaseReviewTest, AnAccessLevelChangeThatIsRefusedKeepsWhatWasNotSaved) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "unsaved"); });
  {
    // Another user has the file open: exclusive access is refused.
    Running other({"take", path, "other", "0", "0", "hold"});
    ASSERT_TRUE(other.WaitFor("position ")) << ::testing::PrintToString(other.lines);
    EXPECT_FALSE(ib->Infobase_SetAccessLevel(3));
    EXPECT_EQ(ib->access_level(), 1);
    EXPECT_EQ(ReadRecords(*ib), (std::vector<RecordRead>{{"1", "", "unsaved"}}));
  }
  ib->Infobase_Save();
  ib.reset();
  EXPECT_EQ(RecordsSeenElsewhere(path), std::vector<std::string>{"record 1  unsaved"});
}

// Positions for insert from neighbours a caller may hand in: a position
// strictly between them, or class 1 when none can be made (4179, or 1004 for
// a count no tumbler has); never a read outside the components.
TEST_F(InfobaseReviewTest, PositionsForInsertFromHostileNeighbours) {
  store::Tumbler longest;
  longest.count = store::kTumblerMaxComponents;
  std::fill(longest.c, longest.c + longest.count, 1u);
  store::Tumbler longest_next = longest;
  longest_next.c[longest.count - 1] = 2;
  store::Tumbler too_long = longest;
  too_long.count = store::kTumblerMaxComponents + 1;
  store::Tumbler negative = MakeTumbler({4});
  negative.count = -3;
  struct Case {
    const char* what;
    store::Tumbler previous, next;
    uint32_t message;  // 0: a position fits
  };
  const Case cases[] = {
      {"after the longest", longest, {}, 0},
      {"a negative count is no bound", negative, MakeTumbler({9}), 0},
      // 64 steps below would take a 64th component.
      {"before the longest", {}, longest, kMsgTumblerOverflow},
      {"between adjacent longest", longest, longest_next, kMsgTumblerOverflow},
      {"equal neighbours", MakeTumbler({3}), MakeTumbler({3}), kMsgTumblerOverflow},
      {"neighbours the wrong way round", MakeTumbler({7}), MakeTumbler({3}), kMsgTumblerOverflow},
      {"before the first", {}, MakeTumbler({0}), kMsgTumblerOverflow},
      {"a count past the components", too_long, {}, kMsgInvalidData},
      {"a count past the components below", {}, too_long, kMsgInvalidData},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    store::Tumbler out;
    if (k.message == 0) {
      Zezuvaze::Infobase_TumblerForInsert(&out, k.previous, k.next);
      EXPECT_GT(out.count, 0);
      EXPECT_LE(out.count, store::kTumblerMaxComponents);
      if (k.previous.count > 0) {
        EXPECT_GT(store::Tumbler_Compare(out, k.previous), 0);
      }
      if (k.next.count > 0) {
        EXPECT_LT(store::Tumbler_Compare(out, k.next), 0);
      }
    } else {
      const srv::ServerError e =
          kelto::testing::Caught([&] { Zezuvaze::Infobase_TumblerForInsert(&out, k.previous, k.next); });
      EXPECT_EQ(e.error_class(), srv::kErrGeneral);
      EXPECT_EQ(e.message_id(), k.message);
    }
  }
}

TEST_F(InfobaseReviewTest, NamesThatMeetAtCreateAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> levels;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"fields that differ in case", {}, {"Author", "AUTHOR"}},
      {"levels that differ in case", {"Book", "book"}, {}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = Path("names" + std::to_string(++n) + ".nfo");
    InfobaseCreateOptions options;
    options.levels = k.levels;
    for (const std::string& f : k.fields) options.fields.push_back({f, kFieldClassField, store::kValueText, 0});
    try {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, options);
      ADD_FAILURE() << "made, with fields " << store::Item_CountOfKind(store::kKindField, 0, ib->infobase_container())
                    << " by id and " << store::Item_CountOfKind(store::kKindField, 1, ib->infobase_container())
                    << " by name, levels " << ib->Infobase_GetLevelCount();
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.message_id(), kMsgNamedExists) << e.text();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Names of 200 characters that differ past the first 128 are two fields.
  InfobaseCreateOptions options;
  const std::string long_p = std::string(150, 'x') + std::string(50, 'p');
  const std::string long_q = std::string(150, 'x') + std::string(50, 'q');
  options.fields = {{long_p, kFieldClassField, store::kValueText, 0}, {long_q, kFieldClassField, store::kValueLong, 0}};
  options.levels = {std::string(200, 'L')};
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(Path("long.nfo"), options);
  RecordId p{}, q{};
  ASSERT_TRUE(ib->NamedItem_FindByName(long_p, kFieldClassField, &p));
  ASSERT_TRUE(ib->NamedItem_FindByName(long_q, kFieldClassField, &q));
  EXPECT_EQ(ib->Infobase_FindLevel(ib->Level_FindByName(std::string(200, 'L'))), 1);
  uint32_t type = 0;
  ib->NamedItem_ReadAttributes(q, &type, nullptr);
  EXPECT_EQ(type, store::kValueLong);
}

// A file whose settings or definitions were damaged after it was made still
// opens, takes records at its levels and saves them, and another process
// reads them back with both indexes agreeing.
TEST_F(InfobaseReviewTest, DamagedSettingsAndDefinitionsStillOpenAndSave) {
  struct Case {
    const char* what;
    std::function<void(Zezuvaze&)> damage;
    uint32_t max_tumbler;  // read at the open after the damage
    int32_t levels = 2;
  };
  const auto add_level = [](Zezuvaze& ib, std::initializer_list<uint32_t> key, const char* name) {
    store::LevelItem item(&ib.change_container());
    item.Clear();
    const std::vector<uint32_t> k(key);
    store::LevelItem_Set(item, &ib.change_container(), ib.NewObjectId(kIdTypeDefinition), k, name);
    store::Item_Put(item, store::kIndex0, nullptr, &ib.caches());
  };
  const Case cases[] = {
      {"\"_MaxTumbler\" held as text",
       [](Zezuvaze& ib) { store::Container_WriteText(ib.change_container(), store::kSettingMaxTumbler, "99"); }, 0},
      {"\"_MaxTumbler\" missing",
       [](Zezuvaze& ib) { store::Container_RemoveNamed(ib.change_container(), store::kSettingMaxTumbler); }, 0},
      {"\"_MaxTumbler\" at the top",
       [](Zezuvaze& ib) { store::Container_WriteNumber(ib.change_container(), store::kSettingMaxTumbler, UINT32_MAX); },
       UINT32_MAX},
      {"the tag field missing",
       [](Zezuvaze& ib) {
         store::FieldItem item(&ib.change_container());
         item.Clear();
         item.rec().id = ib.tag_field();
         ASSERT_EQ(store::Item_Load(item, store::kIndex0), 1);
         store::Item_Remove(item, store::kIndexBoth, &ib.caches());
       },
       0},
      {"levels with odd keys",
       [&](Zezuvaze& ib) {
         add_level(ib, {0}, "Zero");
         add_level(ib, {UINT32_MAX}, "Top");
         add_level(ib, {1, 5}, "Between");
       },
       0, 5},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = Path("damaged" + std::to_string(++n) + ".nfo");
    {
      InfobaseCreateOptions options;
      options.levels = {"Book", "Chapter"};
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, options);
      k.damage(*ib);
      ib->Infobase_Save();
    }
    std::vector<std::string> expected;
    {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
      EXPECT_EQ(ib->max_tumbler(), k.max_tumbler);
      const int32_t levels = ib->Infobase_GetLevelCount();
      EXPECT_EQ(levels, k.levels);
      uint32_t at = 0;
      ib->Infobase_RunOperation([&] {
        for (int32_t level = 1; level <= levels; ++level) {
          // The level of that position, found through its name.
          RecordId id{};
          for (const char* name : {"Zero", "Book", "Between", "Chapter", "Top"}) {
            try {
              const RecordId found = ib->Level_FindByName(name);
              if (ib->Infobase_FindLevel(found) == level) id = found;
            } catch (const srv::ServerError& e) {
              EXPECT_EQ(e.message_id(), kMsgNamedNotFound);
            }
          }
          const std::string name = ib->Level_GetName(id);
          ++at;
          WriteRecord(*ib, MakeTumbler({at}), id, "at " + name);
          expected.push_back("record " + std::to_string(at) + " " + name + " at " + name);
        }
      });
      ib->Infobase_Save();
    }
    EXPECT_EQ(RecordsSeenElsewhere(path), expected);
  }
}

TEST_F(InfobaseReviewTest, WrongArgumentsGetClearAnswersAndChangeNothing) {
  const std::string path = MakeBook();
  // A user name past the 27 characters a slot takes.
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, std::string(200, 'u'));
  RecordId id{};
  EXPECT_TRUE(ib->NamedItem_FindByName("Author", kFieldClassField, &id));
  // Classes no named item has, among them ones that wrap to a real class.
  for (int32_t item_class : {-1, 0, 7, kFieldClassField + 65536, kFieldClassBuiltIn + 65536}) {
    SCOPED_TRACE(item_class);
    EXPECT_FALSE(ib->NamedItem_FindByName(item_class == kFieldClassBuiltIn + 65536 ? kTextFieldName : "Author",
                                          item_class, &id));
  }
  // A save asked to end at a level there is none of: refused before it saves.
  ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "kept"); });
  for (int level : {5, 64}) {
    SCOPED_TRACE(level);
    const srv::ServerError e = kelto::testing::Caught([&] { ib->Infobase_Save(nullptr, 0, level); });
    EXPECT_EQ(e.message_id(), kMsgInvalidArgument);
  }
  EXPECT_EQ(RecordsSeenElsewhere(path), std::vector<std::string>{});
  EXPECT_TRUE(ib->Infobase_Save());
  EXPECT_EQ(RecordsSeenElsewhere(path), std::vector<std::string>{"record 1  kept"});
}

// The language settings damaged: a missing identifier is refused with 4190
// and leaves nothing open; the others load a module all the same.
TEST_F(InfobaseReviewTest, DamagedLanguageSettingsAreRefusedOrPassedOver) {
  struct Case {
    const char* what;
    std::function<void(store::Container&)> damage;
    uint32_t message;  // 0: it opens
  };
  const Case cases[] = {
      {"no identifier", [](store::Container& c) { store::Container_RemoveNamed(c, store::kSettingLanguageId); },
       kMsgNoLanguageModule},
      {"an identifier of 300 characters",
       [](store::Container& c) { store::Container_WriteText(c, store::kSettingLanguageId, std::string(300, 'z')); }, 0},
      {"an identifier held as a number",
       [](store::Container& c) { store::Container_WriteNumber(c, store::kSettingLanguageId, 1033); }, 0},
      {"no file", [](store::Container& c) { store::Container_RemoveNamed(c, store::kSettingLanguageFile); }, 0},
      {"a file that names a folder up",
       [](store::Container& c) { store::Container_WriteText(c, store::kSettingLanguageFile, "../../lib/libc.so.6"); },
       0},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = Path("language" + std::to_string(++n) + ".nfo");
    {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, InfobaseCreateOptions{});
      k.damage(ib->change_container());
      ib->Infobase_Save();
    }
    if (k.message) {
      const srv::ServerError e = kelto::testing::Caught([&] { Zezuvaze::Open(path, 1, "reader"); });
      EXPECT_EQ(e.error_class(), srv::kErrGeneral);
      EXPECT_EQ(e.message_id(), k.message);
      EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);
    } else {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "reader");
      ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "words"); });
      ib->Infobase_Save();
      ib.reset();
      EXPECT_EQ(RecordsSeenElsewhere(path), std::vector<std::string>{"record 1  words"});
    }
  }
}

// Two objects on one file in one process share its open: a second one
// beside an exclusive one only reads, and either goes without the other.
TEST_F(InfobaseReviewTest, TwoObjectsOnOneFileInOneProcess) {
  const std::string path = MakeBook();
  {
    std::unique_ptr<Zezuvaze> exclusive = Zezuvaze::Open(path, 3, "owner");
    const srv::ServerError e = kelto::testing::Caught([&] { Zezuvaze::Open(path, 1, "second"); });
    EXPECT_EQ(e.message_id(), kMsgFileExclusive);
    std::unique_ptr<Zezuvaze> reader = Zezuvaze::Open(path, 0, "reader");
    exclusive->Infobase_RunOperation([&] { WriteRecord(*exclusive, MakeTumbler({1}), RecordId{}, "first"); });
    exclusive->Infobase_Save();
    reader->Infobase_RunOperation([&] { EXPECT_EQ(ReadRecords(*reader).size(), 1u); });
    exclusive.reset();
    reader->Infobase_RunOperation([&] { EXPECT_EQ(ReadRecords(*reader).size(), 1u); });
  }
  EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);
  std::unique_ptr<Zezuvaze> a = Zezuvaze::Open(path, 1, "a");
  std::unique_ptr<Zezuvaze> b = Zezuvaze::Open(path, 1, "b");
  a->Infobase_RunOperation([&] { WriteRecord(*a, MakeTumbler({2}), RecordId{}, "from a"); });
  b->Infobase_RunOperation([&] { WriteRecord(*b, MakeTumbler({3}), RecordId{}, "from b"); });
  a->Infobase_Save();
  testing::SaveRetryingConflicts(*b);
  a.reset();
  std::vector<RecordRead> seen;
  b->Infobase_RunOperation([&] { seen = ReadRecords(*b); });
  EXPECT_EQ(seen, (std::vector<RecordRead>{{"1", "", "first"}, {"2", "", "from a"}, {"3", "", "from b"}}));
  b.reset();
  EXPECT_EQ(RecordsSeenElsewhere(path),
            (std::vector<std::string>{"record 1  first", "record 2  from a", "record 3  from b"}));
}

// An infobase just made writes its file without images to go back to: a
// save cut short once its pages are written is finished by the next one,
// with what was written in between.
TEST_F(InfobaseReviewTest, ASaveOfANewInfobaseCutShortOnceItsPagesAreWrittenIsFinishedByTheNext) {
  const std::string path = Path("new.nfo");
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, InfobaseCreateOptions{});
    ASSERT_EQ(ib->access_level(), 4);
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "first"); });
    ib->Infobase_Save();
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "cut"); });
    // The client cancels when told the pages are written.
    const srv::ProgressFn cancel = [](intptr_t, uint32_t percent, const char* code) -> int {
      if (percent == 80 && std::strcmp(code, "PC-01-00000") == 0)
        srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "Cancelled.");
      return 1;
    };
    EXPECT_THROW(ib->Infobase_Save(cancel), srv::ServerError);
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({3}), RecordId{}, "after"); });
    ib->Infobase_Save();
  }
  EXPECT_EQ(RecordsSeenElsewhere(path),
            (std::vector<std::string>{"record 1  first", "record 2  cut", "record 3  after"}));
}

// Another process holds the file: an open asking for more than the file
// grants gets what it grants (reading only beside an exclusive holder), and
// closing it gives the file's open back.
TEST_F(InfobaseReviewTest, AnOpenBesideAnotherProcessGetsWhatTheFileGrantsAndGivesItBack) {
  const std::string path = MakeBook();
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "saved"); });
    ib->Infobase_Save();
  }
  for (int holder_level : {3, 1}) {
    testing::HelperProcess holder("infobase_wiring_helper", {"hold", path, std::to_string(holder_level)},
                                  /*pipe_stdin=*/true);
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.Line(), "open");
    const int granted = holder_level == 3 ? 0 : 1;
    for (int level : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << "holder at " << holder_level << ", asked " << level);
      try {
        std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, level, "second");
        EXPECT_EQ(ib->access_level(), granted);
        std::vector<RecordRead> seen;
        ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
        EXPECT_EQ(seen, (std::vector<RecordRead>{{"1", "", "saved"}}));
      } catch (const srv::ServerError& e) {
        ADD_FAILURE() << e.text();
      }
      EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);
    }
    holder.Close();
  }
}

}  // namespace
}  // namespace kelto::api
