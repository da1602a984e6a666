// The infobase object over real files and the real language modules: made
// with levels and fields, filled through save levels, saved, and read back
// by another process; its preset; a damaged file refused; refreshes after
// another user's save; several writing processes at once, one killed.
#include "server/api/infobase/infobase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_reg.h"
#include "platform/sys/module.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/compiled_query.h"
#include "server/query/query_evaluation.h"
#include "server/query/query_parser.h"
#include "server/query/ranking.h"
#include "server/store/lock_items.h"
#include "server/store/named_settings.h"
#include "server/store/stream.h"
#include "testing/caught.h"

namespace kelto::api {
namespace {

using testing::Filter;
using testing::MakeTumbler;
using testing::ReadRecords;
using testing::RecordRead;
using testing::WriteRecord;

// A run of the helper program; its output read line by line.
using Helper = testing::InfobaseHelper;

class InfobaseTest : public testing::InfobaseFixture {
 protected:
  InfobaseTest() : InfobaseFixture("kelto_infobase") {}

  std::string Path(std::string_view name) const { return dir_.Path(name); }

  // An infobase with three levels and two fields of its own.
  std::string MakeBook() {
    const std::string path = Path("book.nfo");
    InfobaseCreateOptions options;
    options.title = "Book";
    options.levels = {"Book", "Chapter", "Section"};
    options.fields = {{"Author", kFieldClassField, store::kValueText, 0x10},
                      {"PubYear", kFieldClassField, store::kValueLong, 0}};
    Zezuvaze::Create(path, options);
    return path;
  }

  // The book with two records, at 10 ("left") and 20 ("right"), saved.
  std::string MakeBookWithEnds() {
    const std::string path = MakeBook();
    testing::SaveEnds(path);
    return path;
  }
};

TEST_F(InfobaseTest, ChangesMadeThroughSaveLevelsAndSavedAreReadBackByAnotherProcess) {
  const std::string path = MakeBook();
  std::vector<RecordRead> expected;
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    EXPECT_EQ(ib->access_level(), 1);
    EXPECT_NE(&ib->change_container(), static_cast<store::Container*>(&ib->infobase_container()));
    EXPECT_NE(ib->tag_field().w[0], 0u);
    const RecordId chapter = ib->Level_FindByName("chapter");  // names compare without case
    EXPECT_EQ(ib->Infobase_FindLevel(chapter), 2);
    EXPECT_EQ(ib->Level_GetName(chapter), "Chapter");

    ib->Infobase_RunOperation([&] {
      WriteRecord(*ib, MakeTumbler({1}), ib->Level_FindByName("Book"), "The whole book");
      // An inner level merged into the operation's.
      ib->change_container().Begin();
      WriteRecord(*ib, MakeTumbler({1, 1}), chapter, "First chapter, first words");
      ib->change_container().Commit();
    });
    // A failed operation leaves nothing behind.
    EXPECT_THROW(ib->Infobase_RunOperation([&] {
      WriteRecord(*ib, MakeTumbler({1, 2}), chapter, "never kept");
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "refused");
    }),
                 srv::ServerError);
    // A record written and rolled back with the whole unsaved state.
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({9}), RecordId{}, "kept"); });
    ib->Infobase_Save();
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({8}), RecordId{}, "rolled back"); });
    ib->Infobase_Rollback();
    // A long text, past the first 4096 bytes the writer keeps in memory.
    std::string long_text;
    for (int i = 0; long_text.size() < 9000; ++i) long_text += "word" + std::to_string(i) + " ";
    ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), chapter, long_text); });
    expected = {{"1", "Book", "The whole book"},
                {"1.1", "Chapter", "First chapter, first words"},
                {"2", "Chapter", long_text},
                {"9", "", "kept"}};
    EXPECT_EQ(ReadRecords(*ib), expected);  // unsaved changes are seen in the change container
    ib->Infobase_Save();
    EXPECT_EQ(ib->infobase_container().level_count(), 1u);
    EXPECT_EQ(ib->change_container().level_count(), 1u);
  }
  {
    // Read only: the change container is the infobase container itself.
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "viewer");
    EXPECT_EQ(&ib->change_container(), static_cast<store::Container*>(&ib->infobase_container()));
    std::vector<RecordRead> seen;
    ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
    EXPECT_EQ(seen, expected);
  }
  Helper reader({"dump", path, "Author", "pubyear", "Section", "Nothing"});
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.Finish(), 0) << ::testing::PrintToString(reader.lines);
  std::vector<std::string> records;
  for (const RecordRead& r : expected) records.push_back("record " + r.position + " " + r.level + " " + r.text);
  EXPECT_EQ(Filter(reader.lines, "record "), records);
  EXPECT_EQ(Filter(reader.lines, "entries "), std::vector<std::string>{"entries 4 4"});
  EXPECT_TRUE(reader.Has("levels 3"));
  EXPECT_TRUE(reader.Has("tag field yes"));
  EXPECT_TRUE(reader.Has("field Author 1 16"));   // the name as it was given
  EXPECT_TRUE(reader.Has("field PubYear 2 0"));
  EXPECT_TRUE(reader.Has("level Section 3"));
  EXPECT_TRUE(reader.Has("none Nothing 4120"));
  ASSERT_EQ(Filter(reader.lines, "language ").size(), 1u);
  EXPECT_NE(Filter(reader.lines, "language ")[0], "language ");
}

TEST_F(InfobaseTest, ASaveThatAsksForAnotherAccessLevelWiresTheContainersForIt) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "before"); });
  EXPECT_TRUE(ib->Infobase_Save(nullptr, 0, 0));  // as the commit of the server interface asks
  EXPECT_EQ(ib->access_level(), 0);
  EXPECT_EQ(&ib->change_container(), static_cast<store::Container*>(&ib->infobase_container()));
  std::vector<RecordRead> seen;
  ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
  EXPECT_EQ(seen, (std::vector<RecordRead>{{"1", "", "before"}}));

  ASSERT_TRUE(ib->Infobase_SetAccessLevel(1));
  EXPECT_NE(&ib->change_container(), static_cast<store::Container*>(&ib->infobase_container()));
  ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "after"); });
  EXPECT_TRUE(ib->Infobase_Save());
  ib.reset();
  Helper reader({"dump", path});
  EXPECT_EQ(reader.Finish(), 0);
  EXPECT_EQ(Filter(reader.lines, "record "), (std::vector<std::string>{"record 1  before", "record 2  after"}));
}

TEST_F(InfobaseTest, LookupsOfWhatIsMissingRaiseTheirMessages) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(MakeBook(), 1, "editor");
  const RecordId nowhere{{77, 0, 1, 2}};
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t error_class;
    uint32_t message;
  };
  const Case cases[] = {
      {"level by id", [&] { ib->Infobase_FindLevel(nowhere); }, srv::kErrNotFound, kMsgLevelDepthUnknown},
      {"level by name", [&] { ib->Level_FindByName("Appendix"); }, srv::kErrNotFound, kMsgNamedNotFound},
      {"level name", [&] { ib->Level_GetName(nowhere); }, srv::kErrNotFound, kMsgItemIdNotFound},
      {"field attributes", [&] { ib->NamedItem_ReadAttributes(nowhere, nullptr, nullptr); }, srv::kErrNotFound,
       kMsgItemIdNotFound},
      {"neighbours", [&] {
         store::Tumbler a, b;
         ib->Infobase_GetNeighbourTumblers(nowhere, &a, &b);
       }, srv::kErrNotFound, kMsgRecordDeletedByOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const srv::ServerError e = kelto::testing::Caught(c.call);
    EXPECT_EQ(e.error_class(), c.error_class);
    EXPECT_EQ(e.message_id(), c.message);
  }
  RecordId id{};
  EXPECT_FALSE(ib->NamedItem_FindByName("Author", 3, &id));  // another class
  EXPECT_FALSE(ib->NamedItem_GetName(nowhere, nullptr, nullptr));
  EXPECT_TRUE(ib->NamedItem_FindByName("AUTHOR", kFieldClassField, &id));
  std::string name;
  int32_t item_class = 0;
  EXPECT_TRUE(ib->NamedItem_GetName(id, &name, &item_class));
  EXPECT_EQ(name, "Author");
  EXPECT_EQ(item_class, kFieldClassField);
}

TEST_F(InfobaseTest, TheQueryParserFindsTheInfobasesFieldsLevelsAndRecords) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(MakeBook(), 1, "searcher");
  EXPECT_FALSE(ib->Infobase_IndexIsStale());
  RecordId record{};
  ib->Infobase_RunOperation([&] { record = WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "text"); });
  EXPECT_TRUE(ib->Infobase_IndexIsStale());  // the record's text waits for the index
  int32_t greatest = -1;
  uint32_t count = 9;
  EXPECT_EQ(ib->Infobase_GetChangedRecordSet(ib->Infobase_GetContainer(), &greatest, &count)->Count(), 0);
  EXPECT_EQ(greatest, 0);
  EXPECT_EQ(count, 0u);
  // Set 5 is read in the infobase container; a change enters records in the
  // change container's, and the save carries them down.
  ib->Infobase_RunOperation([&] {
    query::Container_AddToSet(ib->change_container(), query::kSetRevisit, MakeTumbler({1}));
    query::Container_AddToSet(ib->change_container(), query::kSetRevisit, MakeTumbler({2, 4, 1}));
  });
  EXPECT_EQ(ib->Infobase_GetChangedRecordSet(ib->Infobase_GetContainer(), &greatest, &count)->Count(), 0);
  ib->Infobase_Save();
  std::unique_ptr<query::RecordSet> revisit =
      ib->Infobase_GetChangedRecordSet(ib->Infobase_GetContainer(), &greatest, &count);
  EXPECT_EQ(greatest, 3);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(revisit->Count(), 2);
  revisit.reset();
  InfobaseQueryView view(*ib);
  RecordId author{};
  ASSERT_TRUE(ib->NamedItem_FindByName("Author", kFieldClassField, &author));
  std::unique_ptr<query::CompiledQuery> q =
      query::Infobase_CompileQuery(view, "[partition,Chapter][field,author:smith]");
  ASSERT_TRUE(q && q->root);
  EXPECT_TRUE(query::ItemId_Equal(q->bound_id(), ib->Level_FindByName("Chapter")));
  EXPECT_TRUE(query::ItemId_Equal(q->root->scope_id, author));
  EXPECT_TRUE(query::ItemId_Equal(view.Infobase_DefaultTextField(), ib->text_field()));
  int32_t position = 0;
  EXPECT_TRUE(view.Infobase_FindLevel(ib->Level_FindByName("Section"), &position));
  EXPECT_EQ(position, 3);
  EXPECT_FALSE(view.Level_FindByName("Appendix", nullptr));  // not found is an answer, not an error
  EXPECT_FALSE(view.NamedItem_ReadAttributes(RecordId{{5, 5, 5, 5}}, nullptr, nullptr));
  EXPECT_TRUE(view.Record_Exists(record));
  EXPECT_FALSE(view.Record_Exists(RecordId{{5, 5, 5, 5}}));
}

TEST_F(InfobaseTest, NeighbourPositionsAndPositionsForInsert) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(MakeBook(), 1, "editor");
  RecordId first{}, last{};
  ib->Infobase_RunOperation([&] {
    first = WriteRecord(*ib, MakeTumbler({3}), RecordId{}, "a");
    WriteRecord(*ib, MakeTumbler({7}), RecordId{}, "b");
  });
  ib->Infobase_Save();
  ib->Infobase_RunOperation([&] { last = WriteRecord(*ib, MakeTumbler({9}), RecordId{}, "c"); });
  store::Tumbler previous, next;
  ib->Infobase_GetNeighbourTumblers(first, &previous, &next);
  EXPECT_EQ(testing::TumblerText(previous), "3");
  EXPECT_EQ(testing::TumblerText(next), "7");
  ib->Infobase_GetNeighbourTumblers(last, &previous, &next);  // unsaved, after the saved ones
  EXPECT_EQ(testing::TumblerText(previous), "9");
  EXPECT_EQ(next.count, 0);
  EXPECT_EQ(ib->max_tumbler(), 9u);

  store::Tumbler out;
  Zezuvaze::Infobase_TumblerForInsert(&out, MakeTumbler({3}), MakeTumbler({7}));
  EXPECT_GT(store::Tumbler_Compare(out, MakeTumbler({3})), 0);
  EXPECT_LT(store::Tumbler_Compare(out, MakeTumbler({7})), 0);
  Zezuvaze::Infobase_TumblerForInsert(&out, MakeTumbler({9}), store::Tumbler{});
  EXPECT_GT(store::Tumbler_Compare(out, MakeTumbler({9})), 0);
  Zezuvaze::Infobase_TumblerForInsert(&out, store::Tumbler{}, MakeTumbler({3}));
  EXPECT_LT(store::Tumbler_Compare(out, MakeTumbler({3})), 0);
  Zezuvaze::Infobase_TumblerForInsert(&out, store::Tumbler{}, store::Tumbler{});
  EXPECT_EQ(testing::TumblerText(out), "1");
}

TEST_F(InfobaseTest, ThePresetIsStreamOneWhenTheFileHasItElseTheGoWords) {
  const std::string with = Path("with.nfo");
  std::vector<uint8_t> bytes(3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  {
    InfobaseCreateOptions options;
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(with, options);
    store::Container& c = ib->change_container();
    {
      store::VrtlWriter w;  // holds its last page until it goes
      w.Create(c, 10);
      w.Write(bytes.data(), bytes.size());
      c.SetStreamRef(1, w.Close());
    }
    ib->Infobase_Save();
  }
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(with, 1, "reader");
  const std::span<const uint8_t> preset = ib->Infobase_GetPreset();
  ASSERT_EQ(preset.size(), 2048u);
  EXPECT_TRUE(std::equal(preset.begin(), preset.end(), bytes.begin()));
  EXPECT_GT(ib->Infobase_GetCompressedPresetSize(), 0u);
  EXPECT_EQ(ib->Infobase_GetCompressedPreset().size(), ib->Infobase_GetCompressedPresetSize());
  // A record compressed with it reads back in another process.
  ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "the the the of and"); });
  ib->Infobase_Save();
  ib.reset();
  Helper reader({"dump", with});
  EXPECT_EQ(reader.Finish(), 0);
  EXPECT_TRUE(reader.Has("record 1  the the the of and")) << ::testing::PrintToString(reader.lines);

  InfobaseCreateOptions options;
  std::unique_ptr<Zezuvaze> plain = Zezuvaze::Create(Path("plain.nfo"), options);
  const std::span<const uint8_t> words = plain->Infobase_GetPreset();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words[2047], ' ');         // go words laid in from the end
  EXPECT_NE(words[2046], 0);
  EXPECT_EQ(words[0], 0);              // the bytes before the first word laid stay zero
}

TEST_F(InfobaseTest, AnInfobaseWithoutTheBuiltInTextFieldIsRefused) {
  const std::string path = Path("damaged.nfo");
  InfobaseCreateOptions options;
  options.with_text_field = false;
  srv::ServerError e = kelto::testing::Caught([&] { Zezuvaze::Create(path, options); });
  EXPECT_EQ(e.error_class(), srv::kErrGeneral);
  EXPECT_EQ(e.message_id(), kMsgMissingTextField);
  e = kelto::testing::Caught([&] { Zezuvaze::Open(path, 1, "reader"); });
  EXPECT_EQ(e.error_class(), srv::kErrGeneral);
  EXPECT_EQ(e.message_id(), kMsgMissingTextField);
  EXPECT_EQ(store::IbFile_OpenFileCount(), 0u);  // nothing left open
}

TEST_F(InfobaseTest, AnotherUsersSaveIsSeenOnTheNextOperation) {
  const std::string path = MakeBook();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "watcher");
  ib->Infobase_RunOperation([&] { EXPECT_TRUE(ReadRecords(*ib).empty()); });
  {
    Helper writer({"write", path, "5", "2"});
    EXPECT_EQ(writer.Finish(), 0) << ::testing::PrintToString(writer.lines);
  }
  std::vector<RecordRead> seen;
  ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
  EXPECT_EQ(seen, (std::vector<RecordRead>{{"5.1", "", "p5 r1"}, {"5.2", "", "p5 r2"}}));
  EXPECT_EQ(ib->max_tumbler(), 5u);  // the refresh handler took the writer's "_MaxTumbler"
  // And this user's own save goes on top of the other's.
  ib->Infobase_RunOperation([&] { WriteRecord(*ib, MakeTumbler({6}), RecordId{}, "mine"); });
  ib->Infobase_Save();
  Helper reader({"dump", path});
  EXPECT_EQ(reader.Finish(), 0);
  EXPECT_EQ(Filter(reader.lines, "record "),
            (std::vector<std::string>{"record 5.1  p5 r1", "record 5.2  p5 r2", "record 6  mine"}));
}

// At both levels that share the file with writers (0 reading, 1 writing)
// every save of another process is seen by the next operation: the second
// as well as the first (the refresh that took the first one in noted its
// table block, which must not stand for the next), and an operation between
// them with nothing new keeps what it has.
TEST_F(InfobaseTest, EverySaveOfAnotherProcessIsSeenByTheNextOperationAtBothSharedLevels) {
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    const std::string path = Path("shared" + std::to_string(level) + ".nfo");
    {
      InfobaseCreateOptions options;
      options.levels = {"Book"};
      Zezuvaze::Create(path, options);
    }
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, level, "watcher");
    ASSERT_EQ(ib->access_level(), level);
    std::vector<RecordRead> seen;
    ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
    EXPECT_TRUE(seen.empty());
    std::vector<RecordRead> expected;
    for (const uint32_t tag : {5u, 7u}) {
      {
        Helper writer({"write", path, std::to_string(tag), "2"});
        EXPECT_EQ(writer.Finish(), 0) << ::testing::PrintToString(writer.lines);
      }
      const std::string p = std::to_string(tag);
      expected.push_back({p + ".1", "", "p" + p + " r1"});
      expected.push_back({p + ".2", "", "p" + p + " r2"});
      for (int again = 0; again < 2; ++again) {
        ib->Infobase_RunOperation([&] { seen = ReadRecords(*ib); });
        EXPECT_EQ(seen, expected) << tag << " " << again;
      }
      EXPECT_EQ(ib->max_tumbler(), tag);
    }
  }
}

// Four processes insert at the same places at once: each round every one
// appends after the last position it knows of and inserts between the same
// two records, with the positions handed out by the infobase object. Every
// saved record of every process is there once, in its place; the killed
// process's unsaved records, and its locks on their positions, are gone.
TEST_F(InfobaseTest, FourProcessesInsertingAtTheSamePlacesKeepEverySavedRecordOnceAndAKilledOneLosesOnlyItsUnsavedWork) {
  const std::string path = MakeBookWithEnds();
  constexpr uint32_t kRounds = 6;
  std::vector<std::unique_ptr<Helper>> writers;
  for (uint32_t tag = 1; tag <= 4; ++tag) {
    std::vector<std::string> args{"soak", path, std::to_string(tag), std::to_string(kRounds), std::to_string(tag * 31)};
    if (tag == 4) args.push_back("2");  // then two rounds it never saves
    writers.push_back(std::make_unique<Helper>(args));
    ASSERT_TRUE(writers.back()->started());
  }
  // The fourth is killed once it holds unsaved work; the others run out.
  while (!writers[3]->Has("unsaved")) {
    if (!writers[3]->Pump(1000) && !writers[3]->Has("unsaved")) break;
  }
  ASSERT_TRUE(writers[3]->Has("unsaved")) << ::testing::PrintToString(writers[3]->lines);
  EXPECT_EQ(writers[3]->Kill(), 128 + SIGKILL);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(writers[i]->Finish(), 0) << ::testing::PrintToString(writers[i]->lines);

  Helper reader({"dump", path});
  EXPECT_EQ(reader.Finish(), 0) << ::testing::PrintToString(reader.lines);
  // "record POSITION  TEXT" in document order: the texts, where each stands.
  std::vector<std::string> texts;
  unsigned long greatest = 0;  // the largest first component of a position
  for (const std::string& line : Filter(reader.lines, "record ")) {
    const size_t gap = line.find("  ");
    ASSERT_NE(gap, std::string::npos) << line;
    texts.push_back(line.substr(gap + 2));
    greatest = std::max(greatest, std::stoul(line.substr(7)));
  }
  // "_MaxTumbler" is never below a saved position, whichever save came last.
  const std::vector<std::string> max = Filter(reader.lines, "max tumbler ");
  ASSERT_EQ(max.size(), 1u);
  EXPECT_GE(std::stoul(max[0].substr(12)), greatest) << ::testing::PrintToString(reader.lines);
  std::vector<std::string> expected{"left", "right"};
  for (uint32_t tag = 1; tag <= 4; ++tag)
    for (uint32_t r = 1; r <= kRounds; ++r)
      for (const char* kind : {" a", " b"}) expected.push_back("p" + std::to_string(tag) + kind + std::to_string(r));
  std::vector<std::string> sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected) << ::testing::PrintToString(texts);
  // Inserted between the two, appended after them, each process's appends
  // in the order it made them. (Its inserts need not be: a position freed by
  // the killed process, or refused before, may be handed out later.)
  auto at = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  for (uint32_t tag = 1; tag <= 4; ++tag) {
    for (uint32_t r = 1; r <= kRounds; ++r) {
      const std::string a = "p" + std::to_string(tag) + " a" + std::to_string(r);
      const std::string b = "p" + std::to_string(tag) + " b" + std::to_string(r);
      EXPECT_GT(at(b), at("left")) << b;
      EXPECT_LT(at(b), at("right")) << b;
      EXPECT_GT(at(a), at("right")) << a;
      if (r > 1) {
        EXPECT_GT(at(a), at("p" + std::to_string(tag) + " a" + std::to_string(r - 1))) << a;
      }
    }
  }
  // Both indexes hold every record: no entry by position replaced another.
  const std::string count = std::to_string(expected.size());
  EXPECT_TRUE(reader.Has("entries " + count + " " + count)) << ::testing::PrintToString(reader.lines);
}

// The hand-out passes over a position another live user holds (its lock
// refuses with 4108 and the holder's name), one this user's changes hold,
// and one that another user saved while this one's view was older; the
// position of a user who died holding it, and one given up by a rollback,
// are handed out again.
TEST_F(InfobaseTest, APositionHandedOutIsNeitherHeldByAnotherUserNorTakenInTheFile) {
  const std::string path = MakeBookWithEnds();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  const store::Tumbler left = MakeTumbler({10}), right = MakeTumbler({20});
  Helper holder({"take", path, "holder", "10", "20", "hold"});
  while (!holder.Has("position 15") && holder.Pump(1000)) {
  }
  ASSERT_TRUE(holder.Has("position 15")) << ::testing::PrintToString(holder.lines);

  store::LockRequest request;
  request.position = MakeTumbler({15});
  std::unique_ptr<store::LockItem> lock =
      store::LockItem_Create(6, ib->infobase_container().GetUserSlot(), request);
  const srv::ServerError refused = kelto::testing::Caught([&] { store::ItemLock_Check(ib->file(), *lock, nullptr); });
  EXPECT_EQ(refused.message_id(), kMsgItemInUse);
  EXPECT_NE(std::string(refused.text()).find("'holder'"), std::string::npos) << refused.text();

  std::string first, second;
  ib->Infobase_RunOperation([&] {
    const store::Tumbler a = ib->Infobase_NewRecordPosition(left, right);
    WriteRecord(*ib, a, RecordId{}, "mine");
    const store::Tumbler b = ib->Infobase_NewRecordPosition(left, right);  // 17 is this user's own now
    WriteRecord(*ib, b, RecordId{}, "mine too");
    first = testing::TumblerText(a);
    second = testing::TumblerText(b);
  });
  EXPECT_EQ(first, "17");
  EXPECT_EQ(second, "18");

  // Another user saves at 19 after this user's view was read; this user
  // then asks for a position between 18 and 20.
  std::string third;
  bool other_saved = false;
  ib->Infobase_RunOperation([&] {
    ReadRecords(*ib);
    if (!other_saved) {
      Helper other({"take", path, "other", "10", "20", "save"});
      EXPECT_EQ(other.Finish(), 0) << ::testing::PrintToString(other.lines);
      EXPECT_TRUE(other.Has("position 19")) << ::testing::PrintToString(other.lines);
      other_saved = true;
    }
    const store::Tumbler c = ib->Infobase_NewRecordPosition(MakeTumbler({18}), right);
    WriteRecord(*ib, c, RecordId{}, "after");
    third = testing::TumblerText(c);
  });
  EXPECT_EQ(third.rfind("19.", 0), 0u) << third;
  ib->Infobase_Save();

  // The holder dies: its position is free again, its record never saved.
  EXPECT_EQ(holder.Kill(), 128 + SIGKILL);
  std::string again;
  ib->Infobase_RunOperation([&] {
    const store::Tumbler d = ib->Infobase_NewRecordPosition(left, right);
    WriteRecord(*ib, d, RecordId{}, "again");
    again = testing::TumblerText(d);
  });
  EXPECT_EQ(again, "15");
  ib->Infobase_Save();
  // A position given up with the changes rolled back is handed out again.
  std::string dropped;
  ib->Infobase_RunOperation([&] {
    const store::Tumbler e = ib->Infobase_NewRecordPosition(right, store::Tumbler{});
    WriteRecord(*ib, e, RecordId{}, "dropped");
    dropped = testing::TumblerText(e);
  });
  ib->Infobase_Rollback();
  Helper late({"take", path, "late", "20", "0", "save"});
  EXPECT_EQ(late.Finish(), 0) << ::testing::PrintToString(late.lines);
  EXPECT_TRUE(late.Has("position " + dropped)) << ::testing::PrintToString(late.lines);
  ib.reset();
  // Without write access no position is handed out.
  ib = Zezuvaze::Open(path, 0, "viewer");
  const srv::ServerError read_only = kelto::testing::Caught(
      [&] { ib->Infobase_RunOperation([&] { ib->Infobase_NewRecordPosition(left, right); }); });
  EXPECT_EQ(read_only.message_id(), kMsgNotOpenForWriting);
  ib.reset();

  Helper reader({"dump", path});
  EXPECT_EQ(reader.Finish(), 0);
  EXPECT_EQ(Filter(reader.lines, "record "),
            (std::vector<std::string>{"record 10  left", "record 15  again", "record 17  mine", "record 18  mine too",
                                      "record 19  other", "record " + third + "  after", "record 20  right",
                                      "record " + dropped + "  late"}));
  EXPECT_TRUE(reader.Has("entries 8 8")) << ::testing::PrintToString(reader.lines);
}

// A save that comes after another user's never lowers "_MaxTumbler" below a
// position that user saved (the later save's setting was copied over the
// file's larger one).
TEST_F(InfobaseTest, ALaterSaveKeepsTheLargerMaxTumblerOfTheFile) {
  const std::string path = MakeBookWithEnds();
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
  ib->Infobase_RunOperation([&] {
    WriteRecord(*ib, ib->Infobase_NewRecordPosition(MakeTumbler({ib->max_tumbler()}), store::Tumbler{}),
                RecordId{}, "mine");
  });
  {
    Helper other({"take", path, "other", "20", "0", "save"});  // passes over this user's 84
    EXPECT_EQ(other.Finish(), 0);
    EXPECT_TRUE(other.Has("position 148")) << ::testing::PrintToString(other.lines);
  }
  ib->Infobase_Save();
  EXPECT_EQ(ib->max_tumbler(), 148u);
  ib.reset();
  Helper reader({"dump", path});
  EXPECT_EQ(reader.Finish(), 0);
  EXPECT_TRUE(reader.Has("max tumbler 148")) << ::testing::PrintToString(reader.lines);
  EXPECT_EQ(Filter(reader.lines, "record "), (std::vector<std::string>{"record 10  left", "record 20  right",
                                                                       "record 84  mine", "record 148  other"}));
}

// The ranking settings are the registry's when the infobase is made (the
// defaults written back when the registry has none) and stay with it; a
// file made before the infobase kept them ranks with the defaults.
TEST_F(InfobaseTest, TheRankingSettingsAreTheRegistrysAtCreationAndAFileWithoutThemRanksWithTheDefaults) {
  using query::kRankingRegistryPath;
  const auto registry = [](const char* name) {
    char text[64] = {};
    uint32_t size = sizeof text;
    return srv::ServerReg_QueryValue(srv::kRegBoth, kRankingRegistryPath, name, text, &size) == 1 ? std::string(text)
                                                                                                  : "(none)";
  };
  const auto stored = [](const std::string& path) {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "reader");
    query::RankingSettings s;
    ib->Infobase_RunOperation([&] { s = query::Ranker_LoadSettings(ib->change_container()); });
    return std::to_string(s.prune_threshold) + " " + std::to_string(s.prune_percent) + " " +
           std::to_string(s.length_normalization);
  };
  const std::string plain = Path("plain.nfo");
  Zezuvaze::Create(plain, InfobaseCreateOptions{});
  EXPECT_EQ(registry(query::kSettingPruneHitThreshold), "150000");
  EXPECT_EQ(registry(query::kSettingPrunePercentHits), "80.0000");
  EXPECT_EQ(registry(query::kSettingLengthNormalization), "On");
  EXPECT_EQ(stored(plain), "150000 80.000000 1");

  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kRankingRegistryPath, query::kSettingPruneHitThreshold, "2000"), 1);
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kRankingRegistryPath, query::kSettingPrunePercentHits, "50.5"), 1);
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kRankingRegistryPath, query::kSettingLengthNormalization, "off"), 1);
  const std::string tuned = Path("tuned.nfo");
  Zezuvaze::Create(tuned, InfobaseCreateOptions{});
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kRankingRegistryPath, query::kSettingPruneHitThreshold, "7"), 1);
  EXPECT_EQ(stored(tuned), "2000 50.500000 0");
  EXPECT_EQ(stored(plain), "150000 80.000000 1");

  // Without the settings (as files made before they were kept), a ranked
  // query ranks with the defaults.
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(tuned, 1, "editor");
    ib->Infobase_RunOperation([&] {
      for (const char* name : {query::kSettingPruneHitThreshold, query::kSettingPrunePercentHits,
                               query::kSettingLengthNormalization})
        store::Container_RemoveNamed(ib->change_container(), name);
      WriteRecord(*ib, MakeTumbler({1}), RecordId{}, "light and dark");
      WriteRecord(*ib, MakeTumbler({2}), RecordId{}, "light light light");
    });
    ib->Infobase_Save();
    Index_Update(*ib);
  }
  EXPECT_EQ(stored(tuned), "150000 80.000000 1");
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(tuned, 0, "reader");
  InfobaseQueryView view(*ib);
  std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(view, "[rank,5:[sum: light]]");
  ASSERT_FALSE(q->has_error()) << q->error_text();
  std::unique_ptr<query::StreamSet> result;
  std::unique_ptr<query::RecordSet> hits;
  query::Query_EvaluatePage(*q, view, nullptr, nullptr, &result, &hits);
  ASSERT_EQ(result->Count(), 2);
  int64_t first = 0, second = 0;
  double score = 0;
  ASSERT_TRUE(query::Ranking_MemberRelevance(*result, 0, &first, &score));
  ASSERT_TRUE(query::Ranking_MemberRelevance(*result, 1, &second, &score));
  EXPECT_LT(first, 100);
  EXPECT_EQ(second, 100);
}

}  // namespace
}  // namespace kelto::api
