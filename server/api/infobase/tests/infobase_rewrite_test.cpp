// Records rewritten several times between index updates, at every access
// level that writes: the texts they no longer have leave the file (the file
// keeps its size round after round), the text the index still knows stays
// readable until the update takes its words out, and every record reads
// back its newest text after each save and after reopening.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;

class InfobaseRewriteTest : public testing::InfobaseFixture, public ::testing::WithParamInterface<int> {
 protected:
  InfobaseRewriteTest() : InfobaseFixture("kelto_rewrite") {}
  void TearDown() override {
    ib_.reset();
    InfobaseFixture::TearDown();
  }

  static std::span<const uint8_t> Bytes(const std::string& t) {
    return {reinterpret_cast<const uint8_t*>(t.data()), t.size()};
  }
  std::string Read(const RecordId& id) {
    const std::vector<uint8_t> t = ib_->Infobase_ReadRecordText(id);
    return std::string(t.begin(), t.end());
  }
  void Save(const std::function<void()>& fn) {
    ib_->Infobase_RunOperation(fn);
    ib_->Infobase_Save();
  }

  std::unique_ptr<Zezuvaze> ib_;
};

// Three texts of one record per round, each longer than a page: the first
// is the one the index knows, the middle one is replaced before any update
// sees it. Rounds rewrite in one save and across saves.
TEST_P(InfobaseRewriteTest, ATextRewrittenBeforeTheUpdateLeavesTheFile) {
  const int level = GetParam();
  const std::string path = dir_.Path("rewrite.nfo");
  // Level 4 is the one an infobase is created at: its changes go straight
  // into the file's container.
  ib_ = Zezuvaze::Create(path, {});
  if (level != 4) {
    ib_.reset();
    ib_ = Zezuvaze::Open(path, level, "editor");
  }
  ASSERT_EQ(ib_->access_level(), level);
  // Words that compress little, so that each text takes pages of its own.
  std::string filler;
  for (uint32_t x = 12345; filler.size() < 5000;) {
    filler += ' ';
    for (int k = 0; k < 6; ++k) {
      x = x * 1103515245u + 12345u;
      filler += char('a' + (x >> 16) % 26);
    }
  }
  RecordId a{}, b{};
  Save([&] {
    a = ib_->NewObjectId(kIdTypeRecord);
    b = ib_->NewObjectId(kIdTypeRecord);
    ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, Bytes("alpha" + filler));
    ib_->Infobase_StoreRecord(b, MakeTumbler({20}), RecordId{}, Bytes("beta" + filler));
  });
  Index_Update(*ib_);
  ib_->Infobase_Save();
  uintmax_t size_after_first = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);
    // a: three texts over three saves; b: three texts in one operation.
    Save([&] { ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, Bytes("one" + n + filler)); });
    Save([&] { ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, Bytes("two" + n + filler)); });
    EXPECT_EQ(Read(a), "two" + n + filler);
    Save([&] { ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, Bytes("three" + n + filler)); });
    Save([&] {
      for (const char* t : {"un", "deux", "trois"})
        ib_->Infobase_StoreRecord(b, MakeTumbler({20}), RecordId{}, Bytes(t + n + filler));
    });
    EXPECT_EQ(Read(a), "three" + n + filler);
    EXPECT_EQ(Read(b), "trois" + n + filler);
    Index_Update(*ib_);
    ib_->Infobase_Save();
    EXPECT_EQ(Read(a), "three" + n + filler);
    if (round == 1) size_after_first = std::filesystem::file_size(path);
  }
  EXPECT_LE(std::filesystem::file_size(path), size_after_first + 4 * 4096);
  // A destroy as the first change since the update: the update still reads
  // the text the index knows (at level 4 the destroy freed the stream the
  // text-change item named, and the update met a damaged page).
  Save([&] { ib_->Infobase_DestroyRecord(a); });
  Index_Update(*ib_);
  ib_->Infobase_Save();
  EXPECT_EQ(ib_->Infobase_ReadRecordText(b).size(), ("trois3" + filler).size());
  ib_.reset();
  ib_ = Zezuvaze::Open(path, 0, "reader");
  EXPECT_EQ(Read(b), "trois3" + filler);
}

// A record's version counts its writes: twice in one operation, again after
// a save, and after the file is opened again. A destroy in unsaved work
// takes the version with it at every level: where the change level lies
// over the file, its deletion hides the version the file holds, and a write
// after it counts from none.
TEST_P(InfobaseRewriteTest, AVersionCountsEveryWriteOfTheRecord) {
  const int level = GetParam();
  const std::string path = dir_.Path("versions.nfo");
  ib_ = Zezuvaze::Create(path, {});
  if (level != 4) {
    ib_.reset();
    ib_ = Zezuvaze::Open(path, level, "editor");
  }
  RecordId a{}, b{};
  auto store = [&](const RecordId& id, const char* text) {
    ib_->Infobase_StoreRecord(id, MakeTumbler({&id == &a ? 10u : 20u}), RecordId{}, Bytes(text));
  };
  Save([&] {
    a = ib_->NewObjectId(kIdTypeRecord);
    b = ib_->NewObjectId(kIdTypeRecord);
    store(a, "one");
    store(a, "two");
    store(b, "beta");
  });
  EXPECT_EQ(ib_->Infobase_GetRecordVersion(a), 2u);
  EXPECT_EQ(ib_->Infobase_GetRecordVersion(b), 1u);
  Save([&] { store(a, "three"); });
  EXPECT_EQ(ib_->Infobase_GetRecordVersion(a), 3u);
  ib_->Infobase_RunOperation([&] { ib_->Infobase_DestroyRecord(a); });
  EXPECT_EQ(ib_->Infobase_GetRecordVersion(a), 0u);
  ib_->Infobase_RunOperation([&] { store(a, "four"); });
  const uint32_t after_destroy = 1u;
  EXPECT_EQ(ib_->Infobase_GetRecordVersion(a), after_destroy);
  Save([&] { store(b, "beta two"); });
  ib_.reset();
  ib_ = Zezuvaze::Open(path, 0, "reader");
  EXPECT_EQ(ib_->Infobase_GetRecordVersion(a), after_destroy);
  EXPECT_EQ(ib_->Infobase_GetRecordVersion(b), 2u);
}

INSTANTIATE_TEST_SUITE_P(AccessLevels, InfobaseRewriteTest, ::testing::Values(1, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Level" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace kelto::api
