// The infobase object's wiring around its containers: write access raised
// from a read-only open, the set cache and when it is emptied, the level
// holder and the query guard of its operations, the save's date and time,
// the language module the query side shares, and the caches after another
// process's commit.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/messages.h"
#include "platform/sys/locale.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "testing/caught.h"
#include "server/query/query_parser.h"
#include "server/store/header_tables.h"
#include "server/store/named_settings.h"
#include "server/store/regional_time.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;
using testing::ReadRecords;
using testing::RecordRead;
using testing::WriteRecord;

// Runs the wiring helper to its end; its output.
std::string RunHelper(std::vector<std::string> args, int* exit_code) {
  testing::HelperRun run = testing::RunHelper("infobase_wiring_helper", std::move(args));
  *exit_code = run.code;
  return run.output;
}

// A query attached to a container: counts the page fetches it is ticked by.
class CountingQuery final : public store::ContainerQuery {
 public:
  CountingQuery() : ContainerQuery(1) {}

 protected:
  void Step() override {}
};

class InfobaseWiringTest : public testing::InfobaseFixture {
 protected:
  InfobaseWiringTest() : InfobaseFixture("kelto_wiring") {}

  // An infobase with two levels and a field of its own.
  std::string MakeBook() {
    const std::string path = dir_.Path("book.nfo");
    InfobaseCreateOptions options;
    options.title = "Book";
    options.levels = {"Book", "Chapter"};
    options.fields = {{"Author", kFieldClassField, store::kValueText, 0x10}};
    Zezuvaze::Create(path, options);
    return path;
  }
};

uint32_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const srv::ServerError& e) {
    return e.message_id();
  }
  return 0;
}

TEST_F(InfobaseWiringTest, AReadOnlyOpenIsRaisedForItsFirstChangeAndLoweredByTheSave) {
  const std::string path = MakeBook();
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "viewer");
    EXPECT_EQ(ib->access_level(), 0);
    EXPECT_EQ(&ib->change_container(), static_cast<store::Container*>(&ib->infobase_container()));
    // Raised inside an operation, the level the operation runs in would go
    // with the old wiring.
    EXPECT_EQ(ErrorOf([&] { ib->Infobase_RunOperation([&] { ib->Infobase_RequireWriteAccess(); }); }),
              kMsgNotOpenForWriting);
    EXPECT_EQ(ib->access_level(), 0);

    ib->Infobase_RequireWriteAccess();
    EXPECT_EQ(ib->access_level(), 1);
    EXPECT_NE(&ib->change_container(), static_cast<store::Container*>(&ib->infobase_container()));
    ib->Infobase_RequireWriteAccess();  // already writable: nothing changes
    EXPECT_EQ(ib->access_level(), 1);
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "written after the raise"); });
    EXPECT_TRUE(ib->Infobase_Save(nullptr, 0, 0));
    EXPECT_EQ(ib->access_level(), 0);
  }
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "viewer");
  std::vector<RecordRead> seen;
  ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
  EXPECT_EQ(seen, (std::vector<RecordRead>{{"1", "", "written after the raise"}}));
}

TEST_F(InfobaseWiringTest, WriteAccessThatTheFileRefusesIsClassOne4116) {
  const std::string path = MakeBook();
  // The process holds the file exclusively: a shared writer is refused.
  std::unique_ptr<Zezuvaze> owner = Zezuvaze::Open(path, 3, "owner");
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "viewer");
  try {
    ib->Infobase_RequireWriteAccess();
    FAIL() << "raised to " << ib->access_level();
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), kMsgNotOpenForWriting);
    EXPECT_EQ(std::string(e.text()).rfind("The infobase is not open for writing.", 0), 0u) << e.text();
  }
  EXPECT_EQ(ib->access_level(), 0);
  std::vector<RecordRead> seen;
  ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });  // still usable for reading
  EXPECT_TRUE(seen.empty());
}

// A new infobase has its set of all records (numbered stream 3) from the
// start and opens writable, also once every record is gone (the set is then
// empty and its stream reference all zero). A file without the set opens for
// reading only, at whatever level it is asked for.
TEST_F(InfobaseWiringTest, AnInfobaseWithoutTheSetOfAllRecordsOpensForReadingOnly) {
  const std::string path = MakeBook();
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
    EXPECT_EQ(ib->access_level(), 1);
    RecordId id{};
    ib->Infobase_RunOperation([&] { id = WriteRecord(*ib, MakeTumbler({10}), RecordId{}, "only"); });
    ib->Infobase_Save();
    EXPECT_NE(store::InfobaseFile_FindStream(ib->file(), store::kAllRecordsStreamNumber)->page, 0u);
    ib->Infobase_RunOperation([&] { ib->Infobase_DestroyRecord(id); });
    ib->Infobase_Save();
  }
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
    EXPECT_EQ(ib->access_level(), 1);
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({20}), RecordId{}, "again"); });
    ib->Infobase_Save();
  }
  {
    // The set's entry taken out of the stream table, as in a file that
    // never had it.
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 3, "owner");
    std::array<uint8_t, store::kTableBytes> table;
    store::IbFile_ReadTableBlock(ib->file().part(), table);
    store::BTreeRootTable roots;
    store::StreamTable streams;
    store::TableBlock_GetTables(table, &roots, &streams);
    for (store::StreamTableEntry& e : streams.entries)
      if (e.number == store::kAllRecordsStreamNumber) e = store::StreamTableEntry{};
    store::TableBlock_SetTables(table, roots, streams);
    store::IbFile_WriteTableBlock(ib->file().part(), table, nullptr);
  }
  for (int level : {1, 3}) {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, level, "late");
    EXPECT_EQ(ib->access_level(), 0) << level;
    std::vector<RecordRead> seen;
    ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
    EXPECT_EQ(seen.size(), 1u);
    const srv::ServerError refused = kelto::testing::Caught([&] { ib->Infobase_RequireWriteAccess(); });
    EXPECT_EQ(refused.message_id(), kMsgNotOpenForWriting);
    EXPECT_EQ(ib->access_level(), 0);
  }
}

TEST_F(InfobaseWiringTest, TheSetCacheAndTheWholeSetGoWithEveryRollback) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  auto fill = [&] {
    ib->set_cache().Store(query::kCacheWord, query::SetCacheKey::Word("smith"),
                          std::make_unique<query::RecordSet>());
    ib->Infobase_CacheWholeSet(std::make_unique<query::RecordSet>());
  };
  auto whole_cached = [&] {
    std::unique_ptr<query::RecordSet> set = ib->Infobase_TakeWholeSet();
    const bool cached = set != nullptr;
    ib->Infobase_CacheWholeSet(std::move(set));
    return cached;
  };

  fill();
  EXPECT_EQ(ib->set_cache().size(), 1u);
  EXPECT_TRUE(whole_cached());
  // Given back, the set taken is kept; another one does not replace it.
  std::unique_ptr<query::RecordSet> held = ib->Infobase_TakeWholeSet();
  const query::RecordSet* first = held.get();
  ib->Infobase_CacheWholeSet(std::move(held));
  ib->Infobase_CacheWholeSet(std::make_unique<query::RecordSet>());
  EXPECT_EQ(ib->Infobase_TakeWholeSet().get(), first);

  fill();
  ib->Infobase_FlushSetCache();
  EXPECT_EQ(ib->set_cache().size(), 0u);
  EXPECT_FALSE(whole_cached());

  // An operation that fails: what its sets were built from is gone. A
  // whole set taken out meanwhile is not taken back.
  auto fail = [&] {
    EXPECT_THROW(ib->Infobase_RunOperation([&] {
      WriteRecord(*ib, MakeTumbler({3}), RecordId{}, "dropped");
      fill();
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "refused");
    }),
                 srv::ServerError);
  };
  fail();
  EXPECT_EQ(ib->set_cache().size(), 0u);
  EXPECT_FALSE(whole_cached());
  fill();
  std::unique_ptr<query::RecordSet> out = ib->Infobase_TakeWholeSet();
  fail();
  ib->Infobase_CacheWholeSet(std::move(out));
  EXPECT_FALSE(whole_cached());

  // The unsaved changes dropped.
  ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({4}), RecordId{}, "unsaved"); });
  fill();
  ib->Infobase_Rollback();
  EXPECT_EQ(ib->set_cache().size(), 0u);
  EXPECT_FALSE(whole_cached());

  // Sets cached when the object goes are freed before the scratch child
  // their streams are in (the sanitizer build sees it otherwise).
  fill();
}

TEST_F(InfobaseWiringTest, ALevelHolderRollsBackUnlessClearedAfterItsCommit) {
  store::ChildContainer c;
  c.Begin();
  CountingQuery q;
  c.SetQuery(&q);
  {
    store::ContainerRef level;
    c.Begin();
    level.container = &c;
    EXPECT_EQ(c.level_count(), 2u);
  }
  EXPECT_EQ(c.level_count(), 1u);
  {
    store::ContainerRef level;
    c.Begin();
    level.container = &c;
    c.Commit();
    level.container = nullptr;
  }
  EXPECT_EQ(c.level_count(), 1u);
  store::ContainerRef level;
  c.Begin();
  level.container = &c;
  store::ContainerRef_Release(level);
  EXPECT_EQ(level.container, nullptr);
  EXPECT_EQ(c.level_count(), 1u);
  store::ContainerRef_Release(level);  // cleared: nothing more
  EXPECT_EQ(c.level_count(), 1u);
  EXPECT_EQ(c.query(), &q);  // detached around the rollback, put back after
  c.SetQuery(nullptr);
}

TEST_F(InfobaseWiringTest, TheSaveIsNoWorkOfTheQueryAttachedAndPutsItBack) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  CountingQuery q;
  ib->change_container().SetQuery(&q);
  ib->Infobase_RunOperation([&] {
    for (uint32_t i = 1; i <= 20; ++i) WriteRecord(*ib, MakeTumbler({i}), RecordId{}, "record " + std::to_string(i));
  });
  const uint64_t before = q.ticks();
  EXPECT_GT(before, 0u);  // the operation's own fetches are the query's
  ib->Infobase_Save();
  EXPECT_EQ(q.ticks(), before);
  EXPECT_EQ(ib->change_container().query(), &q);
  EXPECT_EQ(ib->infobase_container().query(), &q);
  ib->Infobase_Rollback();
  EXPECT_EQ(q.ticks(), before);
  EXPECT_EQ(ib->change_container().query(), &q);
  ib->change_container().SetQuery(nullptr);
}

TEST_F(InfobaseWiringTest, EverySaveStampsItsRegionalDateAndTime) {
  // Whether the stamp is one of the seconds the save may have run in.
  auto stamped_between = [](const std::string& stamp, std::time_t first, std::time_t last) {
    for (std::time_t t = first; t <= last; ++t) {
      std::tm local{};
      localtime_r(&t, &local);
      char text[store::kRegionalDateTimeBytes];
      store::FormatRegionalDateTime(local, sys::UserLanguage(), text);
      if (stamp == text) return true;
    }
    return false;
  };
  std::time_t first = std::time(nullptr);
  const std::string path = MakeBook();
  std::time_t last = std::time(nullptr);
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    const std::string made = store::Container_ReadText(ib->infobase_container(), store::kSettingSaveDate, false);
    EXPECT_TRUE(stamped_between(made, first, last)) << made;

    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "one"); });
    first = std::time(nullptr);
    ib->Infobase_Save();
    last = std::time(nullptr);
  }
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "viewer");
  const std::string saved = store::Container_ReadText(ib->infobase_container(), store::kSettingSaveDate, false);
  EXPECT_TRUE(stamped_between(saved, first, last)) << saved;
  EXPECT_NE(saved.find('/'), std::string::npos);  // US English: month/day/year
}

TEST_F(InfobaseWiringTest, TheQuerySideUsesTheInfobasesModuleObjectUnderItsLock) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  InfobaseQueryView view(*ib);
  store::LanguageModule& lm = ib->Infobase_GetLanguageModule();
  EXPECT_EQ(&view.Infobase_GetLanguageModule(), &lm);

  // Every word break of a compilation runs with the module's lock held: a
  // second thread cannot take it meanwhile.
  static store::LanguageModule* module = nullptr;
  static store::NL_ParseTextProc real = nullptr;
  static int calls = 0, free_calls = 0;
  module = &lm;
  real = lm.entries().parse_text;
  calls = free_calls = 0;
  const store::LanguageEntries saved = lm.entries();
  lm.entries().parse_text = [](store::NlWordProc proc, intptr_t client, const char* text, int32_t length,
                               uint32_t flags, int32_t* end, int32_t* count) {
    ++calls;
    bool taken = false;
    std::thread other([&] {
      taken = module->lock().TryEnter();
      if (taken) module->lock().Leave();
    });
    other.join();
    if (taken) ++free_calls;
    return real(proc, client, text, length, flags, end, count);
  };
  std::unique_ptr<query::CompiledQuery> q;
  ib->Infobase_RunOperation([&] { q = query::Infobase_CompileQuery(view, "smith and jones"); });
  lm.entries() = saved;
  EXPECT_NE(q, nullptr);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(free_calls, 0);
}

TEST_F(InfobaseWiringTest, AnotherProcesssCommitEmptiesTheItemCachesAndTheSetCache) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "reader");
  RecordId author{};
  uint32_t type = 0, flags = 0;
  ib->Infobase_RunOperation([&] {
    ASSERT_TRUE(ib->NamedItem_FindByName("Author", kFieldClassField, &author));
    ib->NamedItem_ReadAttributes(author, &type, &flags);  // now cached
  });
  EXPECT_EQ(flags, 0x10u);
  ib->set_cache().Store(query::kCacheWord, query::SetCacheKey::Word("smith"), std::make_unique<query::RecordSet>());

  int code = 0;
  const std::string out = RunHelper({"flags", path, "Author", "66"}, &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "saved\n");

  ib->Infobase_RunOperation([&] { ib->NamedItem_ReadAttributes(author, &type, &flags); });
  EXPECT_EQ(type, store::kValueText);
  EXPECT_EQ(flags, 66u);
  EXPECT_EQ(ib->set_cache().size(), 0u);

  // Without another commit the caches stay.
  ib->set_cache().Store(query::kCacheWord, query::SetCacheKey::Word("smith"), std::make_unique<query::RecordSet>());
  ib->Infobase_RunOperation([&] { ib->NamedItem_ReadAttributes(author, &type, &flags); });
  EXPECT_EQ(ib->set_cache().size(), 1u);
}


// A refresh of the file that takes in another process's commit outside any
// operation (as the server's refresh of an infobase does) marks the cached
// sets stale: they are gone when next asked for, before an operation would
// have noticed the commit.
TEST_F(InfobaseWiringTest, AnotherProcesssCommitTakenInByARefreshDropsTheCachedSets) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "reader");
  ib->set_cache().Store(query::kCacheWord, query::SetCacheKey::Word("smith"), std::make_unique<query::RecordSet>());
  ib->Infobase_CacheWholeSet(std::make_unique<query::RecordSet>());

  // Without a commit elsewhere the refresh keeps them.
  store::IbFile_Refresh(ib->file(), true);
  EXPECT_EQ(ib->set_cache().size(), 1u);
  std::unique_ptr<query::RecordSet> whole = ib->Infobase_TakeWholeSet();
  ASSERT_NE(whole, nullptr);
  ib->Infobase_CacheWholeSet(std::move(whole));

  int code = 0;
  const std::string out = RunHelper({"flags", path, "Author", "66"}, &code);
  ASSERT_EQ(code, 0) << out;
  store::IbFile_Refresh(ib->file(), true);
  EXPECT_EQ(ib->set_cache().size(), 0u);
  EXPECT_EQ(ib->Infobase_TakeWholeSet(), nullptr);
}

}  // namespace
}  // namespace kelto::api
