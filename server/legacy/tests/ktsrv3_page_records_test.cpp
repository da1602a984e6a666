// KtSrv3's page records end to end through its server interface: a 3.x
// infobase of books, chapters and verses, a query, the page's count, and
// each record as the element sequence the client decodes, compared in full;
// the parents of a record with their headings; the heading of a record read
// from its text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/text/text_records.h"
#include "server/legacy/tests/ktsrv3_session.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_record_heading.h"
#include "testing/text_test_util.h"

namespace kelto::legacy {
namespace {

constexpr uint32_t kNormal = 50, kBook = 1, kChapter = 2, kPoetry = 31;
constexpr uint32_t kDestinations = 4;  // the reserved destination class of the fixture writer

std::string Mark(bool begin, uint32_t id) {
  return std::string{'\x10', static_cast<char>(begin ? 0 : 1), 4, static_cast<char>(id), 0, 0, 0};
}

class KtSrv3PageRecordsTest : public KtSrv3SessionTest {
 protected:
  void SetUp() override {
    KtSrv3SessionTest::SetUp();
    testing::TestInfobase d;
    d.title = "Books";
    d.levels = {{"Normal", kNormal}, {"Book", kBook}, {"Chapter", kChapter}};
    d.items = {{1, "Poetry", kPoetry, 1, "", 0, false}};
    const std::string path = testing::MakeTestInfobase(Path("books.nfo"), d);
    testing::AddTestRecords(path, {{{1}, kBook, std::string("\0Genesis\0 The first book.", 25)},
                                   {{1, 1}, kChapter, std::string("\0Chapter one\0 of apples", 23)},
                                   {{1, 1, 1}, kNormal, "Apple pie is sweet.", 0, {kPoetry}},
                                   {{1, 1, 2}, kNormal, "Green tea\tand apple, an apple."},
                                   {{2}, kBook, std::string("\0Exodus\0", 8)},
                                   {{2, 1}, kNormal, "Dog and cat." + Mark(true, kDestinations) + "7" +
                                                         Mark(false, kDestinations)}});
    ib_ = OpenInfobase(path);
    ASSERT_NE(ib_, nullptr);
  }
  void TearDown() override {
    if (binder_ != nullptr) srv_.Srv_DestroyBinder(binder_);
    KtSrv3SessionTest::TearDown();
  }

  api::SrvPage Page(const char* query, const char* description) {
    if (binder_ != nullptr) srv_.Srv_DestroyBinder(binder_);
    binder_ = nullptr;
    api::SrvPage page = nullptr;
    uint32_t cc = 0;
    EXPECT_EQ(srv_.Srv_CreateBinder(ib_, query, 1, &description, nullptr, nullptr, &page, &binder_, &cc, err_), 0)
        << err_;
    return page;
  }

  // The page's records from `first` as decoded element sequences, one line
  // each; or "error N".
  std::string Read(api::SrvPage page, int32_t first, int32_t count) {
    struct Collected {
      std::vector<std::vector<uint8_t>> records;
      int32_t last = -1;
    } c;
    auto take = [](void* data, int32_t index, const uint8_t* bytes, int32_t n) -> int32_t {
      auto& self = *static_cast<Collected*>(data);
      if (index != self.last) {
        self.records.emplace_back();
        self.last = index;
      }
      if (bytes != nullptr) self.records.back().insert(self.records.back().end(), bytes, bytes + n);
      return 1;
    };
    uint32_t cc = 0;
    const int32_t result = srv_.Srv_ReadPageRecords(page, first, count, nullptr, take, &c, &cc, err_);
    if (result != 0) return "error " + std::to_string(result);
    std::string out;
    for (const auto& r : c.records) out += text::text_test::ToString(text::text_test::Decode(r)) + "\n";
    return out;
  }

  api::SrvInfobase ib_ = nullptr;
  api::SrvBinder binder_ = nullptr;
};

TEST_F(KtSrv3PageRecordsTest, HitRecordsWithFullTextHighlightsAndHitCounts) {
  api::SrvPage page = Page("apple", "[include:[hitrecords][hitcount][fulltext][highlight]]");
  api::SrvCountRecord count{};
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_GetCount(page, &count, &cc, err_), 0) << err_;
  EXPECT_EQ(count.records, 2u);
  // Each hit: its id, version and level; its hit count (the hits in its
  // section, which for a verse runs to the next heading); its groups and
  // its text with the hits toggled, and the page mark.
  EXPECT_EQ(Read(page, 0, 9),
            "2(131586:0:0:0) 3(1) 15(50:0:0:0) 35(2) 17(31:0:0:0,) 4(1) 6(Apple) 4(0) 6( pie is sweet.) 1 \n"
            "2(197122:0:0:0) 3(1) 15(50:0:0:0) 35(1) 6(Green tea) 9 6(and ) 4(1) 6(apple) 4(0) 6(, an ) 4(1) "
            "6(apple) 4(0) 6(.) 1 \n");
  EXPECT_EQ(Read(page, 3, 1), "error 2");
}

// A group finds the records whose group lists hold it, alone and beside a
// word.
TEST_F(KtSrv3PageRecordsTest, AGroupFindsItsRecords) {
  for (const char* query : {"[Group Poetry]", "[Group Poetry] apple", "[Group Poe*]"}) {
    api::SrvPage page = Page(query, "[include:[hitrecords]]");
    api::SrvCountRecord count{};
    uint32_t cc = 0;
    ASSERT_EQ(srv_.Srv_GetCount(page, &count, &cc, err_), 0) << err_;
    EXPECT_EQ(count.records, 1u) << query;
    EXPECT_EQ(Read(page, 0, 1), "2(131586:0:0:0) 3(1) 15(50:0:0:0) \n") << query;
  }
  api::SrvPage page = Page("[Group Poetry] green", "[include:[hitrecords]]");
  EXPECT_EQ(Read(page, 0, 1), "error 2");
}

TEST_F(KtSrv3PageRecordsTest, HeadingsFullHeadingsAndExcerpts) {
  api::SrvPage page = Page("apple", "[include:[hitrecords][heading][fullheading][kwic,1][highlight]]");
  // A verse has no marked region: its heading is the page mark alone; its
  // full heading joins its parents' headings; one word around each hit.
  EXPECT_EQ(Read(page, 0, 9),
            "2(131586:0:0:0) 3(1) 15(50:0:0:0) 1 43(Genesis \\ Chapter one) 1 5(1) 4(1) 6(Apple) 4(0) 6( pie ) "
            "5(0) 1 \n"
            "2(197122:0:0:0) 3(1) 15(50:0:0:0) 1 43(Genesis \\ Chapter one) 1 5(1) 6(and ) 4(1) 6(apple) 4(0) "
            "6(, an ) 4(1) 6(apple) 4(0) 6(.) 5(0) 1 \n");
  // A record with no excerpts around its hits, and one that is no hit.
  page = Page("sweet", "[include:[universe][kwic,2]]");
  // Records that are no hits write nothing for the excerpts.
  EXPECT_EQ(Read(page, 0, 3),
            "2(2:0:0:0) 3(1) 15(1:0:0:0) \n"
            "2(514:0:0:0) 3(1) 15(2:0:0:0) \n"
            "2(131586:0:0:0) 3(1) 15(50:0:0:0) 5(1) 6(pie is sweet.) 5(0) 1 \n");
}

TEST_F(KtSrv3PageRecordsTest, AHitWithoutExcerptRangesWritesTheEmptyExcerptCodes) {
  // The chapter is a hit through its level alone: no word of its text is a
  // hit, so it has no excerpt ranges, and the excerpts element writes the
  // stored codes 12, 12 and 10 (an empty excerpt and the page mark) after
  // its identifying elements.
  api::SrvPage page = Page("[Level Chapter]", "[include:[hitrecords][kwic,2][highlight]]");
  EXPECT_EQ(Read(page, 0, 9), "2(514:0:0:0) 3(1) 15(2:0:0:0) 5(1) 5(0) 1 \n");
}

// A client that destroys the binder or closes the infobase from inside its
// callback ends the read or the walk with the error of a handle no longer
// live: nothing after it is read from the freed page or infobase.
TEST_F(KtSrv3PageRecordsTest, AHandleClosedByTheCallbackEndsTheReadAndTheWalk) {
  struct Client {
    api::SrvApi* srv;
    api::SrvBinder* binder;
    api::SrvInfobase* ib;
  } client{&srv_, &binder_, &ib_};
  auto take = [](void* data, int32_t, const uint8_t*, int32_t) -> int32_t {
    auto& c = *static_cast<Client*>(data);
    if (*c.binder != nullptr) c.srv->Srv_DestroyBinder(*c.binder);
    *c.binder = nullptr;
    return 1;
  };
  api::SrvPage page = Page("", "[include:[universe][fulltext]]");
  uint32_t cc = 0;
  EXPECT_EQ(srv_.Srv_ReadPageRecords(page, 0, 6, nullptr, take, &client, &cc, err_), 1);
  EXPECT_EQ(Text(), "Invalid argument passed to the Kelto Zezuvaze Server.");
  page = Page("", "[include:[universe]]");
  api::tagNFOID id{};
  ASSERT_EQ(srv_.Srv_GetRecordID(page, 3, &id, &cc, err_), 0) << err_;  // 1.1.2: two parents
  auto each = [](void* data, const api::tagNFOID*, const void*, const char*, int32_t) -> int32_t {
    auto& c = *static_cast<Client*>(data);
    if (*c.ib != nullptr) c.srv->Srv_CloseInfobase(*c.ib);
    *c.ib = nullptr;
    return 1;
  };
  EXPECT_EQ(srv_.Srv_EnumParents(page, &id, each, &client, &cc, err_), 1);
  EXPECT_EQ(Text(), "Invalid argument passed to the Kelto Zezuvaze Server.");
}

TEST_F(KtSrv3PageRecordsTest, TheContentsWithBranchStatesAndTwoClauses) {
  api::SrvPage page = Page("", "[include:[toc,2][branchinfo][heading]][include:[universe][tag]]");
  // Genesis has a chapter under it on the page (2); the chapter and Exodus
  // have none there (1). The second clause holds every record and writes
  // only its tag mark, which no record has: the identifying elements come
  // once.
  EXPECT_EQ(Read(page, 0, 9),
            "2(2:0:0:0) 3(1) 15(1:0:0:0) 34(2) 16(1) 6(Genesis) 16(0) 1 \n"
            "2(514:0:0:0) 3(1) 15(2:0:0:0) 34(1) 16(1) 6(Chapter one) 16(0) 1 \n"
            "2(3:0:0:0) 3(1) 15(1:0:0:0) 34(1) 16(1) 6(Exodus) 16(0) 1 \n");
}

TEST_F(KtSrv3PageRecordsTest, ParentsComeWithTheirHeadings) {
  api::SrvPage page = Page("", "[include:[universe]]");
  struct Walk {
    std::string text;
  } walk;
  auto each = [](void* data, const api::tagNFOID*, const void* level, const char* heading, int32_t length) -> int32_t {
    auto& w = *static_cast<Walk*>(data);
    w.text += std::to_string(static_cast<const uint32_t*>(level)[0]) + ":" + std::string(heading, length) + " ";
    return 1;
  };
  api::tagNFOID id{};
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_GetRecordID(page, 3, &id, &cc, err_), 0) << err_;  // 1.1.2
  ASSERT_EQ(srv_.Srv_EnumParents(page, &id, each, &walk, &cc, err_), 0) << err_;
  EXPECT_EQ(walk.text, "1:Genesis 2:Chapter one ");
  walk.text.clear();
  ASSERT_EQ(srv_.Srv_GetRecordID(page, 5, &id, &cc, err_), 0) << err_;  // 2.1
  ASSERT_EQ(srv_.Srv_EnumParents(page, &id, each, &walk, &cc, err_), 0) << err_;
  EXPECT_EQ(walk.text, "1:Exodus ");
}

TEST_F(KtSrv3PageRecordsTest, FindGivesTheRecordOfADestinationOnThePage) {
  api::SrvPage page = Page("", "[include:[universe]]");
  const api::tagNFOID seven{{7, 0, 0, 0}};
  int32_t index = -1, not_in_page = -1;
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_Find(page, api::kSrvTypeDestination, &seven, &index, &not_in_page, &cc, err_), 0) << err_;
  EXPECT_EQ(index, 5);
  EXPECT_EQ(not_in_page, 0);
  EXPECT_EQ(srv_.Srv_Find(page, api::kSrvTypeBookmark, &seven, &index, &not_in_page, &cc, err_), 5);
  EXPECT_EQ(Text(), "The Bookmark with id 7:0:0:0 could not be found.");
  page = Page("apple", "[include:[hitrecords]]");
  EXPECT_EQ(srv_.Srv_Find(page, api::kSrvTypeDestination, &seven, &index, &not_in_page, &cc, err_), 5);
  EXPECT_EQ(Text(), "The Destination with id 7:0:0:0 could not be found.");
}

TEST(V3HeadingTest, TheHeadingIsTheMarkedRegionWithoutPopupsAndNumbers) {
  constexpr uint32_t kDest = 40, kField = 7;
  const std::string popup = std::string("\x15\x0a\x04\0\0\0\0", 7) + Mark(true, 300) + "hidden\x0b" + Mark(false, 300);
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {std::string("before\0The\tTitle\0after", 22), "The Title"},
      {std::string("\0A ", 3) + popup + " B\0", "A  B"},
      {std::string("\0Mark ", 6) + Mark(true, kDest) + "12" + Mark(false, kDest) + "here\0", "Mark here"},
      {std::string("\0In ", 4) + Mark(true, kField) + "field" + Mark(false, kField) + "   \0", "In field"},
      {std::string("\0", 1) + std::string(200, 'x'), nullptr},
      {std::string("\0Cut \x10\x00\x09", 8), "Cut"},  // an item running past the end
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    const std::string got = V3Heading_Extract(bytes, kDest, 45);
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::string(127, 'x'));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace kelto::legacy
