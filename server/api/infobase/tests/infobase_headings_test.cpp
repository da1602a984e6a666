// The heading structure of the infobase object over real files: heading
// items and span ends made by the save and read back by another process,
// moved by inserting, deleting and re-levelling records, rebuilt whole on
// request, and contents paths resolved by the object and by the query
// parser through its view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/infobase/tests/heading_lines.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/compiled_query.h"
#include "server/query/query_language.h"
#include "server/query/query_parser.h"
#include "testing/caught.h"

namespace kelto::api {
namespace {

using testing::HeadingLines;
using testing::MakeTumbler;
using testing::RecordPosition;
using testing::SpanLines;
using testing::WriteRecord;

// The heading helper run to its end; its output lines.
std::vector<std::string> RunHelper(std::vector<std::string> args, int* exit_code) {
  testing::HelperRun run = testing::RunHelper("infobase_headings_helper", std::move(args));
  *exit_code = run.code;
  return run.lines;
}

// A record's text with its heading.
std::string Titled(const std::string& heading) { return "\x07" + heading + "\x07\x04" "Body of " + heading; }

class InfobaseHeadingsTest : public testing::InfobaseFixture {
 protected:
  InfobaseHeadingsTest() : InfobaseFixture("kelto_headings") {}
  void TearDown() override {
    ib_.reset();
    InfobaseFixture::TearDown();
  }

  // An infobase with three levels, opened for writing, holding
  //   1      Book     Genesis
  //   1.1    Chapter  Creation
  //   1.1.1  Section  Light
  //   1.1.2  Section  Waters
  //   1.2    Chapter  Garden
  //   1.2.1  (no level, body text)
  //   1.2.2  Section  Tree
  //   2      Book     Exodus
  //   2.1    Chapter  Plagues
  // saved.
  void MakeBook() {
    path_ = dir_.Path("book.nfo");
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter", "Section"};
    Zezuvaze::Create(path_, options);
    ib_ = Zezuvaze::Open(path_, 1, "editor");
    book_ = ib_->Level_FindByName("Book");
    chapter_ = ib_->Level_FindByName("Chapter");
    section_ = ib_->Level_FindByName("Section");
    ib_->Infobase_RunOperation([&] {
      Write({1}, book_, "Genesis");
      Write({1, 1}, chapter_, "Creation");
      Write({1, 1, 1}, section_, "Light");
      Write({1, 1, 2}, section_, "Waters");
      Write({1, 2}, chapter_, "Garden");
      WriteRecord(*ib_, MakeTumbler({1, 2, 1}), RecordId{}, "Plain text under the garden");
      Write({1, 2, 2}, section_, "Tree");
      Write({2}, book_, "Exodus");
      Write({2, 1}, chapter_, "Plagues");
    });
    ib_->Infobase_Save();
  }

  RecordId Write(std::initializer_list<uint32_t> position, const RecordId& level, const std::string& heading) {
    return WriteRecord(*ib_, MakeTumbler(position), level, Titled(heading));
  }

  // The record at the position written again with another level (its text
  // anew, as the record writers do), noted as written.
  void Relevel(std::initializer_list<uint32_t> position, const RecordId& level, const std::string& heading) {
    ASSERT_TRUE(testing::RelevelRecord(*ib_, MakeTumbler(position), level, Titled(heading)));
  }

  // The record at the position deleted and entered in the container's
  // deleted records, without noting its position otherwise.
  void Delete(std::initializer_list<uint32_t> position) {
    ASSERT_TRUE(testing::DeleteRecord(*ib_, MakeTumbler(position), false));
  }

  std::vector<std::string> Headings() {
    std::vector<std::string> lines;
    ib_->Infobase_RunOperation([&] { lines = HeadingLines(*ib_); });
    return lines;
  }

  std::string path_;
  std::unique_ptr<Zezuvaze> ib_;
  RecordId book_{}, chapter_{}, section_{};
};

const std::vector<std::string> kBookHeadings = {
    "heading 1 Book 2 -",
    "heading 1.1 Chapter 1.2 1",
    "heading 1.1.1 Section 1.1.2 1.1",
    "heading 1.1.2 Section 1.2 1.1",
    "heading 1.2 Chapter 2 1",
    "heading 1.2.2 Section 2 1.2",
    "heading 2 Book - -",
    "heading 2.1 Chapter - 2",
};

TEST_F(InfobaseHeadingsTest, TheSaveMakesHeadingItemsThatAnotherProcessReadsBack) {
  MakeBook();
  // Until the save, headings are not written; after it, in the file.
  ib_.reset();
  int code = 0;
  const std::vector<std::string> lines = RunHelper(
      {"show", path_, "Genesis/Creation/Light", "genesis/GARDEN/tree", "Exodus/Plagues", "Genesis/Plagues",
       "Genesis/Creation/Light/More", "Genesis/Nowhere/Light", "Nothing", ""},
      &code);
  ASSERT_EQ(code, 0) << ::testing::PrintToString(lines);
  std::vector<std::string> expected = kBookHeadings;
  for (const char* span : {"span 1 2", "span 1.1 1.2", "span 1.1.1 1.1.2", "span 1.1.2 1.2", "span 1.2 2",
                           "span 1.2.1 1.2.2",  // no level: the next record
                           "span 1.2.2 2", "span 2 -", "span 2.1 -"})
    expected.push_back(span);
  for (const char* path : {"path Genesis/Creation/Light 1.1.1", "path genesis/GARDEN/tree 1.2.2",
                           "path Exodus/Plagues 2.1", "path Genesis/Plagues none",
                           "path Genesis/Creation/Light/More none", "path Genesis/Nowhere/Light none",
                           "path Nothing none", "path  none"})
    expected.push_back(path);
  EXPECT_EQ(lines, expected);
}

TEST_F(InfobaseHeadingsTest, InsertingDeletingAndRelevellingMoveTheSpansAround) {
  MakeBook();
  ASSERT_EQ(Headings(), kBookHeadings);

  // A chapter between two sections: the first section's span and its
  // chapter's now end at it, and the second section is its child.
  ib_->Infobase_RunOperation([&] { Write({1, 1, 1, 5}, chapter_, "Flood"); });
  // An operation rolled back leaves its position noted, and nothing else.
  EXPECT_THROW(ib_->Infobase_RunOperation([&] {
    Write({3}, book_, "Never");
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "refused");
  }),
               srv::ServerError);
  ib_->Infobase_Save();
  const std::vector<std::string> inserted = {
      "heading 1 Book 2 -",
      "heading 1.1 Chapter 1.1.1.5 1",
      "heading 1.1.1 Section 1.1.1.5 1.1",
      "heading 1.1.1.5 Chapter 1.2 1",
      "heading 1.1.2 Section 1.2 1.1.1.5",
      "heading 1.2 Chapter 2 1",
      "heading 1.2.2 Section 2 1.2",
      "heading 2 Book - -",
      "heading 2.1 Chapter - 2",
  };
  EXPECT_EQ(Headings(), inserted);

  // The chapter "Garden" deleted: the sections before and after it join
  // the chapter "Flood".
  ib_->Infobase_RunOperation([&] { Delete({1, 2}); });
  ib_->Infobase_Save();
  const std::vector<std::string> deleted = {
      "heading 1 Book 2 -",
      "heading 1.1 Chapter 1.1.1.5 1",
      "heading 1.1.1 Section 1.1.1.5 1.1",
      "heading 1.1.1.5 Chapter 2 1",
      "heading 1.1.2 Section 1.2.2 1.1.1.5",
      "heading 1.2.2 Section 2 1.1.1.5",
      "heading 2 Book - -",
      "heading 2.1 Chapter - 2",
  };
  EXPECT_EQ(Headings(), deleted);

  // A chapter made a book ends the book before it; a section made plain
  // text is no heading, and the section before it reaches the next one.
  ib_->Infobase_RunOperation([&] {
    Relevel({2, 1}, book_, "Plagues");
    Relevel({1, 1, 2}, RecordId{}, "Waters");
  });
  ib_->Infobase_Save();
  const std::vector<std::string> relevelled = {
      "heading 1 Book 2 -",
      "heading 1.1 Chapter 1.1.1.5 1",
      "heading 1.1.1 Section 1.1.1.5 1.1",
      "heading 1.1.1.5 Chapter 2 1",
      "heading 1.2.2 Section 2 1.1.1.5",
      "heading 2 Book 2.1 -",
      "heading 2.1 Book - -",
  };
  EXPECT_EQ(Headings(), relevelled);
  store::Tumbler end;
  ib_->Infobase_RunOperation([&] { ib_->Infobase_GetSpanEnd(MakeTumbler({1, 1, 2}), &end); });
  EXPECT_EQ(testing::TumblerText(end), "1.2.1");  // no level now: the next record

  // A rebuild of the whole structure finds nothing to change.
  ib_->Infobase_MarkHeadingsDirty();
  ib_->Infobase_RunOperation([&] { WriteRecord(*ib_, MakeTumbler({9}), RecordId{}, "appendix"); });
  ib_->Infobase_Save();
  EXPECT_EQ(Headings(), relevelled);

  ib_.reset();
  int code = 0;
  std::vector<std::string> lines = RunHelper({"show", path_}, &code);
  ASSERT_EQ(code, 0) << ::testing::PrintToString(lines);
  lines.resize(relevelled.size());
  EXPECT_EQ(lines, relevelled);
}

TEST_F(InfobaseHeadingsTest, ARebuildReplacesHeadingItemsThatNoLongerMatchTheRecords) {
  MakeBook();
  // Heading items written behind the update's back: a wrong span end, a
  // heading for a record that is not there, and one heading removed.
  ib_->Infobase_RunOperation([&] {
    store::Container& c = ib_->change_container();
    store::HeadingItem item(&c);
    item.Clear();
    item.rec().position = MakeTumbler({1, 1});
    ASSERT_EQ(store::Item_Load(item, store::kIndex0), 1);
    item.rec().first = MakeTumbler({7});
    item.set_container(&c);
    store::Item_Put(item, store::kIndexBoth);
    item.Clear();
    item.rec().position = MakeTumbler({5});
    item.rec().level = book_;
    store::Item_Put(item, store::kIndexBoth);
    item.Clear();
    item.rec().position = MakeTumbler({2, 1});
    ASSERT_EQ(store::Item_Load(item, store::kIndex0), 1);
    item.set_container(&c);
    store::Item_Remove(item, store::kIndexBoth);
  });
  ib_->Infobase_Save();
  EXPECT_NE(Headings(), kBookHeadings);
  ib_->Infobase_MarkHeadingsDirty();
  ib_->Infobase_RunOperation([&] { WriteRecord(*ib_, MakeTumbler({9}), RecordId{}, "appendix"); });
  ib_->Infobase_Save();
  EXPECT_EQ(Headings(), kBookHeadings);
}

TEST_F(InfobaseHeadingsTest, ASaveThatFailsAfterTheHeadingStageWorksThemOutAgainWhenItIsRepeated) {
  MakeBook();
  ib_->Infobase_RunOperation([&] { Write({1, 1, 1, 5}, chapter_, "Flood"); });
  // Cancelled once the headings were worked out, before anything reached
  // the file.
  const srv::ProgressFn cancel = [](intptr_t, uint32_t, const char* code) {
    return std::string_view(code) == "Commit-TP1" ? 0 : 1;
  };
  const srv::ServerError e = kelto::testing::Caught([&] { ib_->Infobase_Save(cancel, 0); });
  EXPECT_EQ(e.message_id(), kMsgProcessCanceled);
  // Meanwhile another user adds a section under the new chapter, which that
  // user does not see yet.
  int code = 0;
  const std::vector<std::string> lines =
      RunHelper({"insert", path_, "1.1.1.7", "Section", "Rain"}, &code);
  ASSERT_EQ(code, 0) << ::testing::PrintToString(lines);
  ib_->Infobase_Save();
  EXPECT_EQ(Headings(), (std::vector<std::string>{
                            "heading 1 Book 2 -",
                            "heading 1.1 Chapter 1.1.1.5 1",
                            "heading 1.1.1 Section 1.1.1.5 1.1",
                            "heading 1.1.1.5 Chapter 1.2 1",
                            "heading 1.1.1.7 Section 1.1.2 1.1.1.5",
                            "heading 1.1.2 Section 1.2 1.1.1.5",
                            "heading 1.2 Chapter 2 1",
                            "heading 1.2.2 Section 2 1.2",
                            "heading 2 Book - -",
                            "heading 2.1 Chapter - 2",
                        }));
}

TEST_F(InfobaseHeadingsTest, SpanEndsOfRecordsNotYetSavedAndOfRecordsThatAreGone) {
  MakeBook();
  store::Tumbler end;
  ib_->Infobase_RunOperation([&] {
    Write({1, 3}, chapter_, "Exile");
    WriteRecord(*ib_, MakeTumbler({1, 3, 1}), RecordId{}, "plain");
    // No heading item yet: found from the records after it.
    ib_->Infobase_GetSpanEnd(MakeTumbler({1, 3}), &end);
    EXPECT_EQ(testing::TumblerText(end), "2");
    ib_->Infobase_GetSpanEnd(MakeTumbler({1, 3, 1}), &end);
    EXPECT_EQ(testing::TumblerText(end), "2");
  });
  const srv::ServerError e = kelto::testing::Caught([&] {
    ib_->Infobase_RunOperation([&] { ib_->Infobase_GetSpanEnd(MakeTumbler({4}), &end); });
  });
  EXPECT_EQ(e.error_class(), srv::kErrNotFound);
  EXPECT_EQ(e.message_id(), kMsgRecordDeletedByOther);
  // A rollback drops the pending positions with the records.
  ib_->Infobase_Rollback();
  ib_->Infobase_Save();
  EXPECT_EQ(Headings(), kBookHeadings);
}

TEST_F(InfobaseHeadingsTest, TheQueryParserResolvesAContentsPathThroughTheView) {
  MakeBook();
  InfobaseQueryView view(*ib_);
  std::string light;
  ib_->Infobase_RunOperation([&] {
    query::QueryParser parser(view);
    std::unique_ptr<query::CompiledQuery> q = parser.Compile("[tocnode,Genesis,Creation,Light]");
    ASSERT_TRUE(q && q->root) << parser.error_code();
    EXPECT_EQ(q->root->kind(), query::kNodeTocNode);
    light = RecordPosition(*ib_, q->root->scope_id);

    query::QueryParser wrong(view);
    q = wrong.Compile("[tocnode,Genesis,Plagues]");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->root, nullptr);
    EXPECT_EQ(wrong.error_code(), query::kQeHeadingNotFound);
  });
  EXPECT_EQ(light, "1.1.1");
}

}  // namespace
}  // namespace kelto::api
