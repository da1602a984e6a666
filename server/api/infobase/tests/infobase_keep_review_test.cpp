// Saves whose commit of the file is cut short keep their changes for the
// next save: another user's save in between, cuts in a row, a rollback after
// a cut, and the same at access level 4, where the infobase container is
// itself the change container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/infobase_container.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;
using testing::WriteRecord;

// The commit step at which the test hook raises, once.
const char* g_cut_at = nullptr;

void CutOnce(const char* stage) {
  if (g_cut_at && std::strcmp(stage, g_cut_at) == 0) {
    g_cut_at = nullptr;
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "The disk went away.");
  }
}

class InfobaseKeepReviewTest : public testing::InfobaseFixture {
 protected:
  InfobaseKeepReviewTest() : InfobaseFixture("kelto_infobase_keep") {}
  void TearDown() override {
    store::InfobaseContainer_SetCommitHook(nullptr);
    g_cut_at = nullptr;
    InfobaseFixture::TearDown();
  }

  std::string MakeBook(const std::string& name) {
    const std::string path = dir_.Path(name);
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    Zezuvaze::Create(path, options);
    return path;
  }

  // A save of `ib` cut at the commit step `stage`.
  static void SaveCutAt(Zezuvaze& ib, const char* stage) {
    g_cut_at = stage;
    store::InfobaseContainer_SetCommitHook(&CutOnce);
    EXPECT_THROW(ib.Infobase_Save(), srv::ServerError);
    store::InfobaseContainer_SetCommitHook(nullptr);
    EXPECT_EQ(g_cut_at, nullptr) << "the step was not reached";
  }

  static void SaveRetryingConflicts(Zezuvaze& ib) {
    for (int attempt = 0;; ++attempt) {
      try {
        ib.Infobase_Save();
        return;
      } catch (const srv::ServerError& e) {
        if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;
        ib.Infobase_RefreshAfterConflict();
      }
    }
  }

  // The records another process reads ("record POSITION LEVEL TEXT"), both
  // index counts agreeing with them.
  std::vector<std::string> RecordsSeenElsewhere(const std::string& path) {
    testing::HelperRun reader = testing::RunHelper("infobase_helper", {"dump", path});
    EXPECT_EQ(reader.code, 0) << reader.output;
    std::vector<std::string> records = reader.Starting("record ");
    const std::string n = std::to_string(records.size());
    EXPECT_TRUE(reader.Has("entries " + n + " " + n)) << reader.output;
    return records;
  }
};

// Cut at each step, the save's changes wait in this object while another
// user saves; the retry carries them over the changed file: each record
// once, the other user's kept, the indexes agreeing.
TEST_F(InfobaseKeepReviewTest, AKeptSaveLandsOverAnotherUsersSave) {
  int n = 0;
  for (const char* stage : {"slot-saving", "pages-written", "file-synced", "editing-ended"}) {
    SCOPED_TRACE(stage);
    const std::string path = MakeBook("other" + std::to_string(++n) + ".nfo");
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    const RecordId book = ib->Level_FindByName("Book");
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), book, "Alpha"); });
    ib->Infobase_Save();
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), book, "Beta"); });
    SaveCutAt(*ib, stage);
    testing::HelperRun writer = testing::RunHelper("infobase_helper", {"write", path, "5", "2"});
    ASSERT_EQ(writer.code, 0) << writer.output;
    SaveRetryingConflicts(*ib);
    const std::vector<std::string> seen = RecordsSeenElsewhere(path);
    ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0].substr(0, 9), "record 1 ");
    EXPECT_EQ(seen[1].substr(0, 9), "record 2 ");
    EXPECT_EQ(seen[2], "record 5.1  p5 r1");
    EXPECT_EQ(seen[3], "record 5.2  p5 r2");
  }
}

// Two saves cut in a row, each with a change of its own after the first:
// the third save lands both once; a rollback after two cuts drops both.
TEST_F(InfobaseKeepReviewTest, TwoCutsInARowThenASaveOrARollback) {
  for (bool roll_back : {false, true}) {
    SCOPED_TRACE(roll_back ? "rolled back" : "saved");
    const std::string path = MakeBook(roll_back ? "twice-rb.nfo" : "twice.nfo");
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "first"); });
    ib->Infobase_Save();
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "second"); });
    SaveCutAt(*ib, "pages-written");
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({3}), RecordId{}, "third"); });
    SaveCutAt(*ib, "table-written");
    if (roll_back) {
      ib->Infobase_Rollback();
      ib->Infobase_Save();
    } else {
      ib->Infobase_Save();
    }
    std::vector<std::string> expected{"record 1  first"};
    if (!roll_back) expected.insert(expected.end(), {"record 2  second", "record 3  third"});
    EXPECT_EQ(RecordsSeenElsewhere(path), expected);
  }
}

// At level 4 the infobase container holds the changes itself: a save cut
// part way through writing the file keeps them there, and the next save
// finishes it; the file then holds each record once.
TEST_F(InfobaseKeepReviewTest, AtLevelFourTheNextSaveFinishesASaveCutShort) {
  const std::string path = MakeBook("four.nfo");
  std::vector<std::string> expected;
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    ASSERT_TRUE(ib->Infobase_SetAccessLevel(4));
    uint32_t at = 0;
    for (const char* stage : {"slot-saving", "page-written", "pages-written", "table-written", "file-synced"}) {
      SCOPED_TRACE(stage);
      ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({++at}), RecordId{}, stage); });
      SaveCutAt(*ib, stage);
      ib->Infobase_Save();
      expected.push_back("record " + std::to_string(at) + "  " + stage);
    }
  }
  EXPECT_EQ(RecordsSeenElsewhere(path), expected);
}

}  // namespace
}  // namespace kelto::api
