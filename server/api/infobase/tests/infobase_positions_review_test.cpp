// Record positions handed out between processes, where the holder of a
// position dies after its save reached the file but before it gave the lock
// up, and where this user's changes go without a save or rollback of its own
// (an access level change, a commit of the file cut short) or the release
// cannot reach the lock-control file: the positions held for them are given
// back, and what is in the file is never handed out. Also: hand-outs between
// neighbours without room, "_MaxTumbler" with three users, and the revisit
// set carried through nested levels by the save.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "lib/srvutil/server_reg.h"
#include "server/query/container_sets.h"
#include "server/query/record_set.h"
#include "server/store/infobase_container.h"

namespace kelto::api {
namespace {

using testing::FailOnce;
using testing::g_fail_at;
using testing::MakeTumbler;
using testing::ReadRecords;
using testing::TumblerText;
using testing::WriteRecord;

// A run of the helper program; its output read line by line up to a line
// asked for, or to its end. Killed when it goes.
using Helper = testing::InfobaseHelper;

class InfobasePositionsReviewTest : public testing::InfobaseFixture {
 protected:
  InfobasePositionsReviewTest() : InfobaseFixture("kelto_infobase_positions") {}
  void TearDown() override {
    store::InfobaseContainer_SetCommitHook(nullptr);
    g_fail_at = nullptr;
    InfobaseFixture::TearDown();
  }

  // Records at 10 ("left") and 20 ("right"), saved.
  std::string MakeBookWithEnds(std::string_view name = "book.nfo") {
    const std::string path = dir_.Path(name);
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    Zezuvaze::Create(path, options);
    testing::SaveEnds(path);
    return path;
  }

  // The records another process reads, both index counts agreeing.
  std::vector<std::string> RecordsSeenElsewhere(const std::string& path) {
    Helper reader({"dump", path});
    EXPECT_EQ(reader.Finish(), 0) << ::testing::PrintToString(reader.lines);
    std::vector<std::string> records = reader.Starting("record ");
    const std::string n = std::to_string(records.size());
    EXPECT_TRUE(reader.Has("entries " + n + " " + n)) << ::testing::PrintToString(reader.lines);
    return records;
  }

  // The position another process is handed after 20 and saves.
  std::string PositionAnotherUserTakes(const std::string& path, const std::string& user) {
    Helper other({"take", path, user, "20", "0", "save"});
    EXPECT_EQ(other.Finish(), 0) << ::testing::PrintToString(other.lines);
    const std::vector<std::string> at = other.Starting("position ");
    return at.size() == 1 ? at[0].substr(9) : "";
  }
};

// The holder saved its record at 15 and died before it gave the lock up,
// while this user's view was older: the lock is taken over, and the record
// found at 15 once it is held; the holder's save stays whole.
TEST_F(InfobasePositionsReviewTest, AHolderKilledAfterItsCommitLeavesItsRecordAndThePositionIsNotHandedOutAgain) {
  const std::string path = MakeBookWithEnds();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  std::optional<Helper> holder;
  std::string mine;
  ib->Infobase_RunOperation([&] {
    ReadRecords(*ib);
    if (!holder) {
      holder.emplace(std::vector<std::string>{"take", path, "holder", "10", "20", "keep"});
      ASSERT_TRUE(holder->WaitFor("saved")) << ::testing::PrintToString(holder->lines);
      ASSERT_TRUE(holder->Has("position 15")) << ::testing::PrintToString(holder->lines);
      EXPECT_EQ(holder->Kill(), 128 + SIGKILL);
    }
    const store::Tumbler at = ib->Infobase_NewRecordPosition(MakeTumbler({10}), MakeTumbler({20}));
    WriteRecord(*ib, at, RecordId{}, "mine");
    mine = TumblerText(at);
  });
  EXPECT_EQ(mine, "17");
  ib->Infobase_Save();
  ib.reset();
  EXPECT_EQ(RecordsSeenElsewhere(path), (std::vector<std::string>{"record 10  left", "record 15  holder",
                                                                  "record 17  mine", "record 20  right"}));
}

// Changes dropped by an access level change give their positions back:
// another user is handed them, and so is this user (under the slot it holds
// then).
TEST_F(InfobasePositionsReviewTest, ChangesDroppedWithoutARollbackGiveTheirPositionsBack) {
  {
    SCOPED_TRACE("access level change");
    const std::string path = MakeBookWithEnds("level.nfo");
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    const store::Tumbler right = MakeTumbler({20});
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, ib->Infobase_NewRecordPosition(right, {}), RecordId{}, "gone"); });
    ASSERT_TRUE(ib->Infobase_SetAccessLevel(0));  // the slot and the unsaved record go
    // Another user comes meanwhile (and may take the slot given up).
    Helper other({"take", path, "other", "10", "20", "hold"});
    ASSERT_TRUE(other.WaitFor("position ")) << ::testing::PrintToString(other.lines);
    ASSERT_TRUE(ib->Infobase_SetAccessLevel(1));
    std::string again;
    ib->Infobase_RunOperation([&] {
      const store::Tumbler at = ib->Infobase_NewRecordPosition(right, {});
      WriteRecord(*ib, at, RecordId{}, "again");
      again = TumblerText(at);
    });
    EXPECT_EQ(again, "84");
    ib->Infobase_Rollback();
    EXPECT_EQ(PositionAnotherUserTakes(path, "late"), again);
  }
}

// A save whose commit of the file is cut short keeps its changes, and with
// them the positions they stand at, until a save lands them: another user
// is handed the next position, whether the file held the save or not.
TEST_F(InfobasePositionsReviewTest, ASaveCutShortKeepsItsPositionsUntilItsChangesLand) {
  for (const char* stage : {"pages-written", "editing-ended"}) {
    SCOPED_TRACE(stage);
    const std::string path = MakeBookWithEnds(std::string(stage) + ".nfo");
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    ib->Infobase_RunOperation(
        [&] { WriteRecord(*ib, ib->Infobase_NewRecordPosition(MakeTumbler({20}), {}), RecordId{}, "cut"); });
    g_fail_at = stage;
    store::InfobaseContainer_SetCommitHook(&FailOnce);
    EXPECT_THROW(ib->Infobase_Save(), srv::ServerError);
    store::InfobaseContainer_SetCommitHook(nullptr);
    ASSERT_EQ(g_fail_at, nullptr);
    EXPECT_EQ(PositionAnotherUserTakes(path, "other"), "148");
    // Cut before the file held the save, the record waits in this object.
    const bool saved = std::strcmp(stage, "editing-ended") == 0;
    std::vector<std::string> expected{"record 10  left", "record 20  right", "record 84  cut", "record 148  other"};
    if (!saved) expected.erase(expected.begin() + 2);
    EXPECT_EQ(RecordsSeenElsewhere(path), expected);
    ib->Infobase_Save();
    EXPECT_EQ(RecordsSeenElsewhere(path), (std::vector<std::string>{"record 10  left", "record 20  right",
                                                                    "record 84  cut", "record 148  other"}));
  }
}

// Between neighbours that leave room only in the last components, each
// position handed out (this user's own held ones passed over) lies strictly
// between them and above the one before; once none is left the hand-out
// fails with 4179 and the object goes on; the rollback gives back what it
// held.
TEST_F(InfobasePositionsReviewTest, HandOutsBetweenNeighboursWithoutRoomStayBetweenThemAndEndWithOverflow) {
  const std::string path = MakeBookWithEnds();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  // 10 followed by 61 components at the ceiling: the positions below 11 go
  // into a 63rd component, the last one a position may have.
  store::Tumbler previous = MakeTumbler({10});
  while (previous.count < store::kTumblerMaxComponents - 1) previous.c[previous.count++] = store::kTumblerCeiling;
  const store::Tumbler next = MakeTumbler({11});
  std::vector<store::Tumbler> handed;
  uint32_t message = 0;
  ib->Infobase_RunOperation([&] {
    for (int i = 0; i < 100 && message == 0; ++i) {
      try {
        handed.push_back(ib->Infobase_NewRecordPosition(previous, next));
      } catch (const srv::ServerError& e) {
        message = e.message_id();
      }
    }
  });
  EXPECT_EQ(message, kMsgTumblerOverflow);
  ASSERT_FALSE(handed.empty());
  for (size_t i = 0; i < handed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(handed[i].count, store::kTumblerMaxComponents);
    EXPECT_GT(store::Tumbler_Compare(handed[i], i ? handed[i - 1] : previous), 0);
    EXPECT_LT(store::Tumbler_Compare(handed[i], next), 0);
  }
  ib->Infobase_RunOperation(
      [&] { WriteRecord(*ib, ib->Infobase_NewRecordPosition(MakeTumbler({20}), {}), RecordId{}, "still"); });
  ib->Infobase_Rollback();
  EXPECT_EQ(PositionAnotherUserTakes(path, "other"), "84");
}

// Three users append: this one holds 84 unsaved while two others save 148
// and 212 after it; its own save, the last, keeps the file's largest.
TEST_F(InfobasePositionsReviewTest, ThreeUsersAppendingKeepTheLargestPositionAsMaxTumbler) {
  const std::string path = MakeBookWithEnds();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  ib->Infobase_RunOperation(
      [&] { WriteRecord(*ib, ib->Infobase_NewRecordPosition(MakeTumbler({20}), {}), RecordId{}, "first"); });
  EXPECT_EQ(PositionAnotherUserTakes(path, "second"), "148");
  EXPECT_EQ(PositionAnotherUserTakes(path, "third"), "212");
  ib->Infobase_Save();
  EXPECT_EQ(ib->max_tumbler(), 212u);
  ib.reset();
  Helper reader({"dump", path});
  EXPECT_EQ(reader.Finish(), 0);
  EXPECT_TRUE(reader.Has("max tumbler 212")) << ::testing::PrintToString(reader.lines);
  EXPECT_EQ(reader.Starting("record "), (std::vector<std::string>{"record 10  left", "record 20  right",
                                                                  "record 84  first", "record 148  second",
                                                                  "record 212  third"}));
}

// The release after a rollback cannot reach the lock-control file (another
// process holds it): the positions stay this user's and go with its next
// rollback, once the file is free again, rather than staying locked in its
// name while it lives.
TEST_F(InfobasePositionsReviewTest, PositionsWhoseReleaseFailedAreGivenUpByTheNextRollback) {
  // Short waits for the lock-control file (read when the state starts).
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "Software\\Kelto\\4\\Server", "TimeoutMilliseconds", "100"), 1);
  messages_.reset();
  state_.reset();
  state_.emplace();
  messages_.emplace();
  const std::string path = MakeBookWithEnds();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  ib->Infobase_RunOperation(
      [&] { WriteRecord(*ib, ib->Infobase_NewRecordPosition(MakeTumbler({20}), {}), RecordId{}, "dropped"); });
  {
    Helper locker({"lockfile", path});
    ASSERT_TRUE(locker.WaitFor("locked")) << ::testing::PrintToString(locker.lines);
    ib->Infobase_Rollback();  // the release fails, the rollback does not
    EXPECT_EQ(locker.Kill(), 128 + SIGKILL);
  }
  ib->Infobase_Rollback();
  EXPECT_EQ(PositionAnotherUserTakes(path, "other"), "84");
}

// The records the index update revisits reach the file through the save
// from every level of the change that was kept: an inner level rolled back
// takes its own out, one committed hands them down, and a record deleted in
// the change leaves the set the file held.
TEST_F(InfobasePositionsReviewTest, TheRevisitSetReachesTheFileFromTheLevelsKeptLessTheDeletedRecords) {
  const std::string path = MakeBookWithEnds();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  auto revisit = [&] {
    std::vector<std::string> out;
    int32_t greatest = 0;
    uint32_t count = 0;
    std::unique_ptr<query::RecordSet> set =
        ib->Infobase_GetChangedRecordSet(ib->Infobase_GetContainer(), &greatest, &count);
    if (set->Rewind()) {
      do {
        store::Tumbler t;
        set->CopyCurrent(&t);
        out.push_back(TumblerText(t));
      } while (set->Next());
    }
    return out;
  };
  ib->Infobase_RunOperation([&] {
    query::Container_AddToSet(ib->change_container(), query::kSetRevisit, MakeTumbler({1}));
    query::Container_AddToSet(ib->change_container(), query::kSetRevisit, MakeTumbler({4}));
  });
  ib->Infobase_Save();
  ASSERT_EQ(revisit(), (std::vector<std::string>{"1", "4"}));
  ib->Infobase_RunOperation([&] {
    store::Container& c = ib->change_container();
    query::Container_AddToSet(c, query::kSetRevisit, MakeTumbler({5}));
    c.Begin();
    query::Container_AddToSet(c, query::kSetRevisit, MakeTumbler({2}));
    c.Rollback();
    c.Begin();
    query::Container_AddToSet(c, query::kSetRevisit, MakeTumbler({3}));
    c.Begin();
    query::Container_AddToSet(c, query::kSetRevisit, MakeTumbler({3, 1}));
    query::Container_AddToSet(c, query::kSetDeleted, MakeTumbler({4}));
    c.Commit();
    c.Commit();
  });
  EXPECT_EQ(revisit(), (std::vector<std::string>{"1", "4"}));  // the file's, until the save
  ib->Infobase_Save();
  EXPECT_EQ(revisit(), (std::vector<std::string>{"1", "3", "3.1", "5"}));
}

}  // namespace
}  // namespace kelto::api
