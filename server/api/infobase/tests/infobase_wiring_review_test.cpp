// The infobase object's wiring under stress: a read-only open and its raise
// to write access beside other users, sets given back to the caches after
// what they were built from changed, a save that fails part way, and one
// language module object shared by two infobases used from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_state.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/query_parser.h"
#include "server/store/named_settings.h"
#include "server/store/user_slots.h"
#include "testing/thread_messages.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;
using testing::ReadRecords;
using testing::RecordRead;
using testing::WriteRecord;

// The wiring helper started with `args`; its standard input stays open
// until Close.
class Helper : public testing::HelperProcess {
 public:
  explicit Helper(std::vector<std::string> args)
      : HelperProcess("infobase_wiring_helper", std::move(args), /*pipe_stdin=*/true) {}
};

class InfobaseWiringReviewTest : public testing::InfobaseFixture {
 protected:
  InfobaseWiringReviewTest() : InfobaseFixture("kelto_wiring_review") {}

  std::string MakeBook(const std::string& name = "book.nfo") {
    const std::string path = dir_.Path(name);
    InfobaseCreateOptions options;
    options.title = "Book";
    options.levels = {"Book", "Chapter"};
    options.fields = {{"Author", kFieldClassField, store::kValueText, 0x10}};
    Zezuvaze::Create(path, options);
    return path;
  }

  // The records another open of the file sees, and its stored save stamp.
  std::vector<RecordRead> SeenByAnother(const std::string& path, std::string* stamp = nullptr) {
    std::unique_ptr<Zezuvaze> other = Zezuvaze::Open(path, 1, "other");
    std::vector<RecordRead> seen;
    other->Infobase_RunOperation([&] { seen = ReadRecords(*other); });
    if (stamp) *stamp = store::Container_ReadText(other->infobase_container(), store::kSettingSaveDate, false);
    return seen;
  }
};

// The class and message id of what `f` raises; -1, 0 when nothing.
std::pair<int, uint32_t> ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const srv::ServerError& e) {
    return {e.error_class(), e.message_id()};
  }
  return {-1, 0};
}

uint32_t SlotsInUse(Zezuvaze& ib) { return store::IbFile_CountSlotUsers(ib.file(), false, 0); }

TEST_F(InfobaseWiringReviewTest, AReadOnlyOpenHoldsNoUserSlotAndRefusesChangesUntilItIsRaised) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "viewer");
  EXPECT_EQ(SlotsInUse(*ib), 0u);
  // A change without the raise is refused, not made in the file's container
  // (where the raise's wiring would carry it into the next save).
  EXPECT_EQ(ErrorOf([&] {
              ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "unraised"); });
            }).first,
            srv::kErrGeneral);
  EXPECT_EQ(ErrorOf([&] { ib->Infobase_Save(); }).first, -1);  // nothing to save, no stamp written

  // The raise takes one slot, the lowering save gives it up; a second raise
  // takes one again.
  for (const char* text : {"first raise", "second raise"}) {
    ib->Infobase_RequireWriteAccess();
    EXPECT_EQ(SlotsInUse(*ib), 1u) << text;
    ib->Infobase_RunOperation([&] {
      WriteRecord(*ib, MakeTumbler({text[0] == 'f' ? 1u : 2u}), RecordId{}, text);
    });
    EXPECT_TRUE(ib->Infobase_Save(nullptr, 0, 0));
    EXPECT_EQ(ib->access_level(), 0);
    EXPECT_EQ(SlotsInUse(*ib), 0u) << text;
  }
  ib.reset();
  EXPECT_EQ(SeenByAnother(path), (std::vector<RecordRead>{{"1", "", "first raise"}, {"2", "", "second raise"}}));
}

TEST_F(InfobaseWiringReviewTest, AReadOnlyOpenBesideAnotherProcessReadsAndIsRaisedOnlyWhenTheFileAllowsIt) {
  const std::string path = MakeBook();
  {
    std::unique_ptr<Zezuvaze> writer = Zezuvaze::Open(path, 1, "writer");
    writer->Infobase_RunOperation([&] { WriteRecord(*writer, MakeTumbler({1}), RecordId{}, "saved"); });
    writer->Infobase_Save();
  }
  const std::vector<RecordRead> saved{{"1", "", "saved"}};
  struct Case {
    int holder_level;
    std::pair<int, uint32_t> raise;
  };
  for (const Case& c : {Case{3, {srv::kErrGeneral, kMsgNotOpenForWriting}}, Case{1, {-1, 0}}}) {
    SCOPED_TRACE(c.holder_level);
    Helper holder({"hold", path, std::to_string(c.holder_level)});
    ASSERT_EQ(holder.Line(), "open");
    std::unique_ptr<Zezuvaze> ib;
    ASSERT_EQ(ErrorOf([&] { ib = Zezuvaze::Open(path, 0, "viewer"); }).first, -1);
    EXPECT_EQ(ErrorOf([&] { ib->Infobase_RequireWriteAccess(); }), c.raise);
    EXPECT_EQ(ib->access_level(), c.raise.first == -1 ? 1 : 0);
    std::vector<RecordRead> seen;
    ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
    EXPECT_EQ(seen, saved);
    if (c.raise.first != -1) {
      // Once the holder is gone the raise is had.
      EXPECT_EQ(holder.Close(), 0);
      ib->Infobase_RequireWriteAccess();
      EXPECT_EQ(ib->access_level(), 1);
    }
  }
}

TEST_F(InfobaseWiringReviewTest, ASaveOrAnAccessLevelChangeInsideAnOperationIsRefusedAndTheOperationGoesOn) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  // Each would wire the containers again, or end the change container's
  // level, under the level the operation runs in.
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"save", [&] { ib->Infobase_Save(); }},
      {"save lowering the level", [&] { ib->Infobase_Save(nullptr, 0, 0); }},
      {"raise to exclusive", [&] { ib->Infobase_SetAccessLevel(3); }},
      {"lower to read only", [&] { ib->Infobase_SetAccessLevel(0); }},
  };
  uint32_t position = 0;
  std::vector<RecordRead> expected;
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    ++position;
    ib->Infobase_RunOperation([&] {
      WriteRecord(*ib, MakeTumbler({position}), RecordId{}, what);
      EXPECT_EQ(ErrorOf(call), std::make_pair(int{srv::kErrGeneral}, uint32_t{kMsgInvalidArgument}));
    });
    expected.push_back({std::to_string(position), "", what});
    EXPECT_EQ(ib->access_level(), 1);
    std::vector<RecordRead> own;
    ib->Infobase_RunOperation([&] { own = ReadRecords(*ib); });
    EXPECT_EQ(own, expected);
  }
  ib->Infobase_Save();
  EXPECT_EQ(SeenByAnother(path), expected);
}

TEST_F(InfobaseWiringReviewTest, ASetTakenOutBeforeTheSetsWentStaleIsNotTakenBack) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "reader");
  const query::SetCacheKey word = query::SetCacheKey::Word("smith");
  struct Event {
    const char* what;
    std::function<void()> run;
  };
  uint32_t position = 10;
  const std::vector<Event> events{
      {"another process's commit, taken in by the next operation",
       [&] {
         Helper writer({"write", path, std::to_string(++position), "other"});
         EXPECT_EQ(writer.Line(), "saved");
         ib->Infobase_RunOperation([] {});
       }},
      {"a failed operation, then another",
       [&] {
         ErrorOf([&] {
           ib->Infobase_RunOperation([&] {
             WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "dropped");
             srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "refused");
           });
         });
         ib->Infobase_RunOperation([] {});
       }},
      {"the unsaved changes rolled back",
       [&] {
         ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "unsaved"); });
         ib->Infobase_Rollback();
       }},
      {"the sets emptied", [&] { ib->Infobase_FlushSetCache(); }},
  };
  // A set made and cached, the whole set in place of the one taken (none).
  auto fill = [&] {
    ib->set_cache().Store(query::kCacheWord, word, std::make_unique<query::RecordSet>());
    EXPECT_EQ(ib->Infobase_TakeWholeSet(), nullptr);
    ib->Infobase_CacheWholeSet(std::make_unique<query::RecordSet>());
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    fill();
    std::unique_ptr<query::SetBase> found = ib->set_cache().Find(query::kCacheWord, word);
    std::unique_ptr<query::RecordSet> whole = ib->Infobase_TakeWholeSet();
    ASSERT_TRUE(found);
    ASSERT_TRUE(whole);
    e.run();
    ib->set_cache().Store(query::kCacheWord, word, std::move(found));
    ib->Infobase_CacheWholeSet(std::move(whole));
    EXPECT_EQ(ib->set_cache().Find(query::kCacheWord, word), nullptr);
    EXPECT_EQ(ib->Infobase_TakeWholeSet(), nullptr);

    // Sets made after it are kept.
    fill();
    found = ib->set_cache().Find(query::kCacheWord, word);
    whole = ib->Infobase_TakeWholeSet();
    EXPECT_NE(found, nullptr);
    EXPECT_NE(whole, nullptr);
    ib->set_cache().Store(query::kCacheWord, word, std::move(found));
    ib->Infobase_CacheWholeSet(std::move(whole));
    EXPECT_NE(ib->set_cache().Find(query::kCacheWord, word), nullptr);
    ib->Infobase_FlushSetCache();
  }
}

// Raises a class-1 failure when the save reports the code given as client.
int FailAt(intptr_t client, uint32_t, const char* code) {
  if (std::string(code) == reinterpret_cast<const char*>(client))
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "stopped");
  return 1;
}

TEST_F(InfobaseWiringReviewTest, ASaveThatFailsLeavesTheFileAndItsSaveStampAsTheyWere) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  std::vector<RecordRead> expected;
  uint32_t position = 0;
  // Whether cut in the save stages of the change container or in the commit
  // of the file (which is rolled back), the changes stay to be saved again.
  for (const char* cut : {"Commit-TP1", "PF-01"}) {
    SCOPED_TRACE(cut);
    const store::Tumbler at = MakeTumbler({++position});
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, at, RecordId{}, cut); });
    std::string stamp_before, stamp_after;
    const std::vector<RecordRead> before = SeenByAnother(path, &stamp_before);
    EXPECT_EQ(before, expected);
    EXPECT_EQ(ErrorOf([&] { ib->Infobase_Save(FailAt, reinterpret_cast<intptr_t>(cut)); }).first, srv::kErrGeneral);
    EXPECT_EQ(SeenByAnother(path, &stamp_after), before);
    EXPECT_EQ(stamp_after, stamp_before);

    std::vector<RecordRead> own;
    ib->Infobase_RunOperation([&] { own = ReadRecords(*ib); });
    expected.push_back({std::to_string(position), "", cut});
    EXPECT_EQ(own, expected);
    ib->Infobase_Save();
    EXPECT_EQ(SeenByAnother(path, &stamp_after), expected);
    EXPECT_FALSE(stamp_after.empty());
  }
}

TEST_F(InfobaseWiringReviewTest, TwoInfobasesShareOneModuleObjectThatOutlivesEitherUsedFromTwoThreads) {
  const std::string first_path = MakeBook("first.nfo");
  const std::string second_path = MakeBook("second.nfo");
  std::unique_ptr<Zezuvaze> first = Zezuvaze::Open(first_path, 1, "first");
  std::unique_ptr<Zezuvaze> second = Zezuvaze::Open(second_path, 1, "second");
  ASSERT_EQ(&first->Infobase_GetLanguageModule(), &second->Infobase_GetLanguageModule());
  EXPECT_EQ(store::LanguageModule_LoadedCount(), 1u);

  // The query side compiles on the second while the store side looks names
  // up on the first, both through the module's lock; then the first closes
  // under the compilations.
  constexpr int kRounds = 150;
  std::atomic<int> compiled{0};
  int failures = 0;
  std::thread compiler([&] {
    srv::ServerState_AttachThread();
    std::optional<kelto::testing::ThreadMessages> messages(std::in_place);
    InfobaseQueryView view(*second);
    for (int i = 0; i < 2 * kRounds; ++i) {
      std::unique_ptr<query::CompiledQuery> q;
      try {
        second->Infobase_RunOperation(
            [&] { q = query::Infobase_CompileQuery(view, "[partition,Chapter][field,author:smith]"); });
      } catch (const srv::ServerError& e) {
        if (failures == 0) ADD_FAILURE() << e.text();
      }
      if (!q || !q->root) {
        if (failures == 0 && q) ADD_FAILURE() << q->error_text();
        ++failures;
      }
      compiled.fetch_add(1);
    }
    messages.reset();
    srv::ServerState_DetachThread(0);
  });
  RecordId author{};
  int lookups_failed = 0;
  for (int i = 0; i < kRounds; ++i) {
    first->Infobase_RunOperation([&] {
      if (!first->NamedItem_FindByName("author", kFieldClassField, &author)) ++lookups_failed;
      std::string name;
      if (!first->NamedItem_GetName(author, &name, nullptr) || name != "Author") ++lookups_failed;
    });
  }
  while (compiled.load() < kRounds) std::this_thread::yield();
  first.reset();
  EXPECT_EQ(store::LanguageModule_LoadedCount(), 1u);
  compiler.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(lookups_failed, 0);
  second.reset();
  EXPECT_EQ(store::LanguageModule_LoadedCount(), 0u);
}

}  // namespace
}  // namespace kelto::api
