// What the record write keeps in memory instead of reading or writing a
// setting for every record: "_MaxTumbler", which the save writes once, and
// the compression mode, read again only when the setting may have changed.
// Each case compares with what the setting itself gives through the levels
// of the change container, its rollbacks and saves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/infobase_container.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"
#include "server/store/text_stream.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;

const std::string kVerse = [] {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "In the beginning God created the heaven and the earth. ";
  return s;
}();

RecordId Store(Zezuvaze& ib, uint32_t position) {
  const RecordId id = ib.NewObjectId(kIdTypeRecord);
  ib.Infobase_StoreRecord(id, MakeTumbler({position}), RecordId{},
                          {reinterpret_cast<const uint8_t*>(kVerse.data()), kVerse.size()});
  return id;
}

void Op(Zezuvaze& ib, uint32_t position) {
  ib.Infobase_RunOperation([&] { Store(ib, position); });
}

// An operation that stores a record and then fails: its level is undone.
void FailedOp(Zezuvaze& ib, const std::function<void()>& before_failing) {
  EXPECT_THROW(ib.Infobase_RunOperation([&] {
    before_failing();
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "The operation stops here.");
  }),
               srv::ServerError);
}

uint16_t CompressionOf(Zezuvaze& ib, const RecordId& id) {
  store::RecordItem item(&ib.change_container());
  item.Clear();
  item.rec().id = id;
  EXPECT_EQ(store::Item_LoadFull(item, store::kIndex0), 1);
  return item.rec().compression;
}

class InfobaseWriteTest : public testing::InfobaseFixture {
 protected:
  InfobaseWriteTest() : InfobaseFixture("kelto_infobase_write") {}
  void TearDown() override {
    store::InfobaseContainer_SetCommitHook(nullptr);
    testing::g_fail_at = nullptr;
    InfobaseFixture::TearDown();
  }

  std::string MakeBook(const std::string& name) {
    const std::string path = dir_.Path(name);
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    Zezuvaze::Create(path, options);
    return path;
  }
};

TEST_F(InfobaseWriteTest, TheSavedMaxPositionIsTheOneTheLevelsKept) {
  struct Case {
    const char* what;
    std::function<void(Zezuvaze&)> steps;
    uint32_t saved;  // "_MaxTumbler" of the file after the save
  };
  const Case cases[] = {
      {"records in order", [](Zezuvaze& ib) {
         for (uint32_t p : {1u, 2u, 3u}) Op(ib, p);
       }, 3},
      {"an operation undone takes its position with it",
       [](Zezuvaze& ib) {
         Op(ib, 2);
         FailedOp(ib, [&] { Store(ib, 5); });
       },
       2},
      {"undone and written again at the same position",
       [](Zezuvaze& ib) {
         FailedOp(ib, [&] { Store(ib, 5); });
         Op(ib, 5);
       },
       5},
      {"an inner level undone in an operation that stays",
       [](Zezuvaze& ib) {
         ib.Infobase_RunOperation([&] {
           Store(ib, 4);
           ib.change_container().Begin();
           Store(ib, 8);
           ib.change_container().Rollback();
         });
       },
       4},
      {"an inner level merged into its operation",
       [](Zezuvaze& ib) {
         ib.Infobase_RunOperation([&] {
           ib.change_container().Begin();
           Store(ib, 6);
           ib.change_container().Commit();
         });
         FailedOp(ib, [&] { Store(ib, 9); });
       },
       6},
      {"all unsaved work rolled back",
       [](Zezuvaze& ib) {
         Op(ib, 7);
         ib.Infobase_Rollback();
       },
       0},
      {"rolled back, then a higher position",
       [](Zezuvaze& ib) {
         Op(ib, 7);
         ib.Infobase_Rollback();
         Op(ib, 8);
       },
       8},
      {"a save cut short carries it the next time",
       [](Zezuvaze& ib) {
         Op(ib, 9);
         testing::g_fail_at = "page-written";
         store::InfobaseContainer_SetCommitHook(&testing::FailOnce);
         EXPECT_THROW(ib.Infobase_Save(), srv::ServerError);
         store::InfobaseContainer_SetCommitHook(nullptr);
         EXPECT_EQ(testing::g_fail_at, nullptr);
       },
       9},
      {"two saves",
       [](Zezuvaze& ib) {
         Op(ib, 4);
         ib.Infobase_Save();
         Op(ib, 11);
       },
       11},
      {"a lower position after a save",
       [](Zezuvaze& ib) {
         Op(ib, 4);
         ib.Infobase_Save();
         Op(ib, 2);
       },
       4},
      // The highest position undone, a record below it but above what the
      // setting then reads still raises the setting.
      {"rolled back, then a lower position",
       [](Zezuvaze& ib) {
         Op(ib, 7);
         ib.Infobase_Rollback();
         Op(ib, 6);
       },
       6},
      {"an operation undone, then a lower position",
       [](Zezuvaze& ib) {
         Op(ib, 2);
         FailedOp(ib, [&] { Store(ib, 5); });
         Op(ib, 3);
       },
       3},
      {"an inner level undone, then a lower position in the same operation",
       [](Zezuvaze& ib) {
         ib.Infobase_RunOperation([&] {
           Store(ib, 4);
           ib.change_container().Begin();
           Store(ib, 8);
           ib.change_container().Rollback();
           Store(ib, 6);
         });
       },
       6},
      {"undone, saved, then a lower position",
       [](Zezuvaze& ib) {
         Op(ib, 2);
         FailedOp(ib, [&] { Store(ib, 5); });
         ib.Infobase_Save();
         Op(ib, 3);
         Op(ib, 1);
       },
       3},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = MakeBook("max" + std::to_string(++n) + ".nfo");
    {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
      k.steps(*ib);
      ib->Infobase_Save();
    }
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "reader");
    uint32_t stored = UINT32_MAX;
    EXPECT_TRUE(store::Container_ReadNumber(ib->infobase_container(), store::kSettingMaxTumbler, &stored, false));
    EXPECT_EQ(stored, k.saved);
    EXPECT_EQ(ib->max_tumbler(), k.saved);
  }
}

TEST_F(InfobaseWriteTest, RecordsAreWrittenInTheCompressionModeTheSettingHasThen) {
  const std::string path = MakeBook("modes.nfo");
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  const auto set_mode = [&](uint32_t mode) {
    store::Container_WriteNumber(ib->change_container(), store::kSettingCompression, mode);
  };
  RecordId id;
  // The file's setting (none: implode without the preset).
  ib->Infobase_RunOperation([&] { id = Store(*ib, 1); });
  EXPECT_EQ(CompressionOf(*ib, id), store::kTextModeImplode);
  ib->Infobase_RunOperation([&] { set_mode(0); });
  ib->Infobase_RunOperation([&] { id = Store(*ib, 2); });
  EXPECT_EQ(CompressionOf(*ib, id), 0);
  // Changed within the operation that writes the record.
  ib->Infobase_RunOperation([&] {
    set_mode(store::kTextModePreset);
    id = Store(*ib, 3);
  });
  EXPECT_EQ(CompressionOf(*ib, id), store::kTextModePreset);
  // A change undone with its operation, after a record was written in it.
  FailedOp(*ib, [&] {
    set_mode(0);
    EXPECT_EQ(CompressionOf(*ib, Store(*ib, 7)), 0);
  });
  ib->Infobase_RunOperation([&] { id = Store(*ib, 4); });
  EXPECT_EQ(CompressionOf(*ib, id), store::kTextModePreset);
  // The unsaved changes rolled back: the file's setting again.
  ib->Infobase_Rollback();
  ib->Infobase_RunOperation([&] { id = Store(*ib, 5); });
  EXPECT_EQ(CompressionOf(*ib, id), store::kTextModeImplode);
  ib->Infobase_Save();
  // Another user saves another setting: the next record takes it.
  {
    std::unique_ptr<Zezuvaze> other = Zezuvaze::Open(path, 1, "other");
    other->Infobase_RunOperation(
        [&] { store::Container_WriteNumber(other->change_container(), store::kSettingCompression, 0); });
    other->Infobase_Save();
  }
  ib->Infobase_RunOperation([&] { id = Store(*ib, 6); });
  EXPECT_EQ(CompressionOf(*ib, id), 0);
}

// Another process's save moves no change count of this one: its setting
// shows in the file's commit count, which the next operation reads.
TEST_F(InfobaseWriteTest, ASettingAnotherProcessSavedIsTakenByTheNextRecord) {
  const std::string path = MakeBook("other.nfo");
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  RecordId id;
  ib->Infobase_RunOperation([&] { id = Store(*ib, 1); });
  EXPECT_EQ(CompressionOf(*ib, id), store::kTextModeImplode);
  for (const uint32_t mode : {0u, static_cast<uint32_t>(store::kTextModePreset)}) {
    SCOPED_TRACE(mode);
    const uint64_t count = store::Settings_ChangeCount(store::kSettingCompression);
    const testing::HelperRun other = testing::RunHelper(
        "infobase_helper", {"setnumber", path, store::kSettingCompression, std::to_string(mode)});
    ASSERT_EQ(other.code, 0) << other.output;
    ASSERT_EQ(store::Settings_ChangeCount(store::kSettingCompression), count);
    ib->Infobase_RunOperation([&] { id = Store(*ib, mode + 2); });
    EXPECT_EQ(CompressionOf(*ib, id), mode);
  }
}


// The positions of written records as the heading update reads them back:
// each in the order noted (components at the limits of the 7-bit groups,
// the most components a position has, none at all), a repeat noted right
// after itself counted but read once, a repeat further on read again; and a
// first save's worth of positions in a few bytes each.
TEST(NotedPositionsTest, PositionsAreReadBackAsNotedFromAFewBytesEach) {
  store::Tumbler deepest;
  for (int32_t i = 0; i < store::kTumblerMaxComponents; ++i) deepest.c[deepest.count++] = 0xFFFFFFFFu - uint32_t(i);
  const std::vector<store::Tumbler> cases = {
      MakeTumbler({1}),          MakeTumbler({127}),         MakeTumbler({128}),
      MakeTumbler({16383, 16384}), MakeTumbler({0xFFFFFFFFu, 0, 5}), store::Tumbler{},
      MakeTumbler({2097152, 268435455, 268435456}), deepest};
  NotedPositions noted;
  EXPECT_TRUE(noted.empty());
  EXPECT_TRUE(noted.begin() == noted.end());
  for (const store::Tumbler& t : cases) noted.push_back(t);
  noted.push_back(cases.back());
  noted.push_back(cases.front());
  EXPECT_EQ(noted.size(), cases.size() + 2);
  std::vector<store::Tumbler> expected = cases;
  expected.push_back(cases.front());
  const std::vector<store::Tumbler> read(noted.begin(), noted.end());
  ASSERT_EQ(read.size(), expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    ASSERT_EQ(read[i].count, expected[i].count) << i;
    for (int32_t k = 0; k < read[i].count; ++k) EXPECT_EQ(read[i].c[k], expected[i].c[k]) << i << " " << k;
  }
  noted.clear();
  EXPECT_TRUE(noted.empty());
  EXPECT_EQ(noted.size(), 0u);
  EXPECT_TRUE(noted.begin() == noted.end());

  constexpr uint32_t kRecords = 100000;
  for (uint32_t i = 1; i <= kRecords; ++i) noted.push_back(MakeTumbler({i}));
  EXPECT_EQ(noted.size(), kRecords);
  EXPECT_LE(noted.packed_bytes(), 4u * kRecords);
  uint32_t next = 1;
  for (const store::Tumbler& t : noted) EXPECT_EQ(t.c[0], next++);
  EXPECT_EQ(next, kRecords + 1);
}

}  // namespace
}  // namespace kelto::api
