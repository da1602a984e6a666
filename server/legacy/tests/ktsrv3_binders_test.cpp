// Binders and pages of KtSrv3 through its server interface: what each page
// description shows for a query, as the page's records written out as keys
// and compared in full; counts, locations, record ids, tags, contents
// branches and the page callback. And the record ids' packed form itself.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "server/legacy/tests/ktsrv3_fixture.h"
#include "server/legacy/v3_record_id.h"

namespace kelto::legacy {
namespace {

std::string KeyText(const V3PositionKey& key) {
  std::string out;
  for (uint16_t i = 0; i < key.count; ++i) out += (i > 0 ? "." : "") + std::to_string(key.c[i]);
  return out;
}

V3PositionKey KeyOfId(const api::tagNFOID& id) {
  uint8_t bytes[16];
  std::memcpy(bytes, &id, sizeof bytes);
  V3PositionKey key;
  EXPECT_TRUE(V3RecordId_Unpack(bytes, key));
  return key;
}

struct Notice {
  api::SrvPage page;
  int32_t kind, value, flag;
};

int32_t Record(void* data, api::SrvPage page, int32_t kind, int32_t value, int32_t flag) {
  static_cast<std::vector<Notice>*>(data)->push_back({page, kind, value, flag});
  return 0;
}

class KtSrv3BindersTest : public KtSrv3Fixture {
 protected:
  void TearDown() override {
    if (binder_ != nullptr) srv_.Srv_DestroyBinder(binder_);
    KtSrv3Fixture::TearDown();
  }

  // A binder with one page of each description.
  std::vector<api::SrvPage> Make(const std::string& query, const std::vector<std::string>& descriptions) {
    std::vector<const char*> texts;
    for (const auto& d : descriptions) texts.push_back(d.c_str());
    std::vector<api::SrvPage> pages(descriptions.size());
    uint32_t cc = 0;
    EXPECT_EQ(srv_.Srv_CreateBinder(ib_, query.c_str(), static_cast<int32_t>(texts.size()), texts.data(), &Record,
                                    &notices_, pages.data(), &binder_, &cc, err_),
              0)
        << err_;
    return pages;
  }

  // The page's records as keys: "1 1.1 1.1.1".
  std::string Records(api::SrvPage page) {
    api::SrvCountRecord count{};
    uint32_t cc = 0;
    EXPECT_EQ(srv_.Srv_GetCount(page, &count, &cc, err_), 0) << err_;
    std::string out;
    for (uint32_t i = 0; i < count.records; ++i) {
      api::tagNFOID id{};
      EXPECT_EQ(srv_.Srv_GetRecordID(page, static_cast<int32_t>(i), &id, &cc, err_), 0) << err_;
      out += (i > 0 ? " " : "") + KeyText(KeyOfId(id));
    }
    return out;
  }

  api::SrvCountRecord Count(api::SrvPage page) {
    api::SrvCountRecord count{};
    uint32_t cc = 0;
    EXPECT_EQ(srv_.Srv_GetCount(page, &count, &cc, err_), 0) << err_;
    return count;
  }

  api::SrvBinder binder_ = nullptr;
  std::vector<Notice> notices_;
};

constexpr const char* kAll = "1 1.1 1.1.1 1.1.2 1.2 1.2.1 2 2.1 2.1.1 2.1.2";

TEST_F(KtSrv3BindersTest, EachDescriptionShowsItsRecords) {
  struct Case {
    const char* query;
    const char* description;
    const char* records;
  } cases[] = {
      {"apple", "", kAll},
      {"apple", "[include: [universe][tag][fulltext][highlight]", kAll},
      {"apple", "[include:[hitrecords][fulltext]]", "1.1 1.1.1 1.1.2 2.1.1"},
      {"nothing", "[include:[hitrecords]]", ""},
      {"apple pie", "[include:[hitrecords]]", "1.1.1 2.1.1"},
      {"\"apple pie\"", "[include:[hitrecords]]", "1.1.1 2.1.1"},
      {"\"pie apple\"", "[include:[hitrecords]]", ""},
      {"cat | dog", "[include:[hitrecords]]", "1.2.1 2.1.2"},
      {"", "[include:[toc,1][heading]]", "1 2"},
      {"", "[include:[toc,0]]", "1 2"},
      {"", "[include:[toc,2]]", "1 1.1 1.2 2 2.1"},
      {"", "[include:[toc,9]]", "1 1.1 1.2 2 2.1"},
      {"cat", "[include:[hittoc,2]]", "1 1.2 2 2.1"},
      {"sweet", "[include:[hittoc,2]]", "1 1.1"},
      {"sweet", "[include:[hitrecords]][include:[toc,1]]", "1 1.1.1 2"},
      {"sweet", "[include:[universe]][include:[hitrecords]]", kAll},
      {"", "[include:[tagged]]", ""},
      {"", "[include:[nottagged]]", kAll},
      {"", "[sort:[relevance]][include:[toc,1][relevancewt][toctag]]", "1 2"},
  };
  for (const Case& c : cases) {
    const auto pages = Make(c.query, {c.description});
    EXPECT_EQ(Records(pages[0]), c.records) << c.query << " / " << c.description;
    srv_.Srv_DestroyBinder(binder_);
    binder_ = nullptr;
  }
}

TEST_F(KtSrv3BindersTest, CountsOfAQuery) {
  const auto pages = Make("apple", {"", "[include:[hitrecords]]"});
  const api::SrvCountRecord all = Count(pages[0]);
  EXPECT_EQ(all.size, sizeof all);
  EXPECT_EQ(all.records, 10u);
  EXPECT_EQ(all.hit_records, 4u);
  // Without partition sections the totals are the records and the hits.
  EXPECT_EQ(all.total, 10u);
  EXPECT_EQ(all.hit_partitions, 4u);
  EXPECT_EQ(all.tagged, 0u);
  const api::SrvCountRecord hits = Count(pages[1]);
  EXPECT_EQ(hits.records, 4u);
  EXPECT_EQ(hits.total, 4u);
}

TEST_F(KtSrv3BindersTest, ADescriptionErrorIsRefusedWithItsPosition) {
  const char* bad = "[include:[bogus]]";
  api::SrvPage page = nullptr;
  uint32_t cc = 0;
  EXPECT_EQ(srv_.Srv_CreateBinder(ib_, "", 1, &bad, nullptr, nullptr, &page, &binder_, &cc, err_), 1);
  EXPECT_EQ(binder_, nullptr);
  EXPECT_NE(std::strstr(err_, "expected at position"), nullptr) << err_;
  // A good binder takes a bad page without harm to its others.
  const auto pages = Make("", {"[include:[toc,1]]"});
  api::SrvPage extra = nullptr;
  EXPECT_EQ(srv_.Srv_AddPage(binder_, "[sort:[relevance]][sort:[relevance]]", &extra, &cc, err_), 1);
  EXPECT_NE(std::strstr(err_, "Sort"), nullptr) << err_;
  EXPECT_EQ(Records(pages[0]), "1 2");
}

TEST_F(KtSrv3BindersTest, ChangingAPageRebuildsItAndTellsTheClient) {
  const auto pages = Make("apple", {"[include:[toc,1]]"});
  notices_.clear();
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangePage(pages[0], "[include:[hitrecords]]", &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[0]), "1.1 1.1.1 1.1.2 2.1.1");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, api::kSrvPageReset);
  char text[64];
  ASSERT_EQ(srv_.Srv_GetPageDescription(pages[0], text, 8, &cc, err_), 0);
  EXPECT_STREQ(text, "[includ");
  // The same description again: rebuilt from the binder's query as it is.
  ASSERT_EQ(srv_.Srv_ChangePage(pages[0], "[include:[hitrecords]]", &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[0]), "1.1 1.1.1 1.1.2 2.1.1");
  // A second page added, then removed.
  api::SrvPage extra = nullptr;
  ASSERT_EQ(srv_.Srv_AddPage(binder_, "[include:[toc,2]]", &extra, &cc, err_), 0) << err_;
  EXPECT_EQ(Records(extra), "1 1.1 1.2 2 2.1");
  ASSERT_EQ(srv_.Srv_RemovePage(extra, nullptr, err_), 0);
  api::SrvCountRecord count{};
  EXPECT_EQ(srv_.Srv_GetCount(extra, &count, &cc, err_), 1);  // a stale handle
}

TEST_F(KtSrv3BindersTest, TaggingNeitherRebuildsNorTellsAndNotTaggedFollowsAtTheNextBuild) {
  const auto pages = Make("", {"", "[include:[nottagged]]"});
  notices_.clear();
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_TagRecord(pages[0], 1, 2, 3, &cc, err_), 0) << err_;
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(Count(pages[0]).tagged, 3u);
  EXPECT_EQ(Records(pages[0]), kAll);
  // The count is cut to the records after the first; untagging one.
  ASSERT_EQ(srv_.Srv_TagRecord(pages[0], 1, 8, 100, &cc, err_), 0) << err_;
  EXPECT_EQ(Count(pages[0]).tagged, 5u);
  ASSERT_EQ(srv_.Srv_TagRecord(pages[0], 0, 3, 1, &cc, err_), 0) << err_;
  EXPECT_EQ(Count(pages[0]).tagged, 4u);
  EXPECT_EQ(srv_.Srv_TagRecord(pages[0], 1, 10, 1, &cc, err_), 2);
  EXPECT_EQ(std::string(err_).substr(0, 12), "End of data.");
  // Tags are the page's own: the other page's tags are made by its tagging.
  ASSERT_EQ(srv_.Srv_TagRecord(pages[1], 1, 0, 2, &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_ChangePage(pages[1], "[include:[nottagged]]", &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[1]), "1.1.1 1.1.2 1.2 1.2.1 2 2.1 2.1.1 2.1.2");
}

TEST_F(KtSrv3BindersTest, LocationsOfRecordsAmongTheHits) {
  const auto pages = Make("apple", {""});
  struct Case {
    int32_t index;
    uint32_t hit, relation, record;
  } cases[] = {
      {0, 1, 0, 1},  // book 1: before the first hit
      {1, 1, 1, 2},  // chapter 1.1: the first hit itself
      {2, 2, 1, 3},
      {4, 3, 2, 5},  // chapter 1.2: after hit 3
      {9, 4, 2, 10},  // after the last hit
  };
  for (const Case& c : cases) {
    api::SrvLocationRecord place{};
    uint32_t cc = 0;
    ASSERT_EQ(srv_.Srv_GetLocation(pages[0], c.index, &place, &cc, err_), 0) << err_;
    EXPECT_EQ(place.size, sizeof place);
    EXPECT_EQ(place.hit, c.hit) << c.index;
    EXPECT_EQ(place.hit_relation, c.relation) << c.index;
    EXPECT_EQ(place.record, c.record) << c.index;
    EXPECT_EQ(place.unused, 1u);
    EXPECT_EQ(place.partition, c.hit);
    EXPECT_EQ(place.partition_relation, c.relation);
  }
  api::SrvLocationRecord place{};
  uint32_t cc = 0;
  EXPECT_EQ(srv_.Srv_GetLocation(pages[0], 10, &place, &cc, err_), 2);
  EXPECT_EQ(std::string(err_).substr(0, 12), "End of data.");
  // The hits by number: hit 3 is record 1.1.2, the page's fourth.
  int32_t index = -1, relation = -9;
  ASSERT_EQ(srv_.Srv_FindLocation(pages[0], 2, 3, &index, &relation, &cc, err_), 0) << err_;
  EXPECT_EQ(index, 3);
  EXPECT_EQ(relation, 0);
  EXPECT_EQ(srv_.Srv_FindLocation(pages[0], 2, 5, &index, &relation, &cc, err_), 2);
}

TEST_F(KtSrv3BindersTest, RecordIdsFindTheirRecordsAndTheRecordBefore) {
  const auto pages = Make("apple", {"[include:[hitrecords]]", ""});
  uint32_t cc = 0;
  api::tagNFOID id{};
  ASSERT_EQ(srv_.Srv_GetRecordID(pages[0], 2, &id, &cc, err_), 0) << err_;
  // 1.1.2: each component + 1, then the 0 that ends the key.
  EXPECT_EQ(id.w[0], 0x00030202u);
  EXPECT_EQ(id.w[1] | id.w[2] | id.w[3], 0u);
  int32_t index = -1, relation = -9;
  ASSERT_EQ(srv_.Srv_FindRecordByID(pages[0], &id, &index, &relation, &cc, err_), 0) << err_;
  EXPECT_EQ(index, 2);
  EXPECT_EQ(relation, 0);
  // Chapter 1.2 is no hit: it lies between 1.1.2 and 2.1.1.
  api::tagNFOID between{};
  ASSERT_EQ(srv_.Srv_GetRecordID(pages[1], 4, &between, &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_FindRecordByID(pages[0], &between, &index, &relation, &cc, err_), 0) << err_;
  EXPECT_EQ(index, 2);
  EXPECT_EQ(relation, -1);
  // Mapped from the full page into the hits.
  ASSERT_EQ(srv_.Srv_MapRecord(pages[1], 8, pages[0], &index, &relation, &cc, err_), 0) << err_;
  EXPECT_EQ(index, 3);
  EXPECT_EQ(relation, 0);
  // The root's id and an id without its end are refused.
  api::tagNFOID root{{1, 0, 0, 0}};
  EXPECT_EQ(srv_.Srv_FindRecordByID(pages[0], &root, &index, &relation, &cc, err_), 5);
  EXPECT_NE(std::strstr(err_, "Record with id 1:0:0:0"), nullptr) << err_;
  api::tagNFOID endless{{0x05050505u, 0x05050505u, 0x05050505u, 0x05050505u}};
  EXPECT_EQ(srv_.Srv_FindRecordByID(pages[0], &endless, &index, &relation, &cc, err_), 5);
  uint32_t version = 99;
  EXPECT_EQ(srv_.Srv_GetRecordVersion(pages[0], &id, &version, &cc, err_), 0) << err_;
  // A client's id with bytes after its end finds the record, and the id the
  // server gives for that record afterwards is still its own, all 0 after
  // the end.
  api::tagNFOID trailing = id;
  trailing.w[3] = 0x55555555u;
  ASSERT_EQ(srv_.Srv_FindRecordByID(pages[0], &trailing, &index, &relation, &cc, err_), 0) << err_;
  EXPECT_EQ(index, 2);
  EXPECT_EQ(relation, 0);
  api::tagNFOID again{};
  ASSERT_EQ(srv_.Srv_GetRecordID(pages[0], 2, &again, &cc, err_), 0) << err_;
  EXPECT_EQ(std::memcmp(&again, &id, sizeof id), 0) << std::hex << again.w[3];
}

TEST_F(KtSrv3BindersTest, ChildrenOfAContentsRecordAreOpenedAndClosed) {
  const auto pages = Make("", {"[include:[toc,1][branchinfo][heading]]"});
  uint32_t cc = 0;
  notices_.clear();
  ASSERT_EQ(srv_.Srv_AddChildren(pages[0], 0, 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[0]), "1 1.1 1.2 2");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, api::kSrvPageReset);
  ASSERT_EQ(srv_.Srv_AddChildren(pages[0], 3, 1, &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[0]), "1 1.1 1.2 2 2.1");
  ASSERT_EQ(srv_.Srv_RemoveChildren(pages[0], 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[0]), "1 2 2.1");
  // A chapter's children are verses, which are no headings: none added.
  ASSERT_EQ(srv_.Srv_AddChildren(pages[0], 2, 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[0]), "1 2 2.1");
  EXPECT_EQ(srv_.Srv_AddChildren(pages[0], 7, 0, &cc, err_), 2);
}

// A page without an include clause shows no records: opening or closing a
// branch of one is a record beyond its set, 2/1007, and leaves it empty.
TEST_F(KtSrv3BindersTest, BranchesOfAPageWithoutAnIncludeClauseAreEndOfData) {
  const auto pages = Make("apple", {"[sort:[relevance]]"});
  ASSERT_NE(pages[0], nullptr);
  uint32_t cc = 0;
  for (int32_t index : {0, 1, -1}) {
    EXPECT_EQ(srv_.Srv_AddChildren(pages[0], index, 0, &cc, err_), 2) << index;
    EXPECT_EQ(std::string(err_).substr(0, 12), "End of data.");
    EXPECT_EQ(srv_.Srv_AddChildren(pages[0], index, 1, &cc, err_), 2) << index;
    EXPECT_EQ(srv_.Srv_RemoveChildren(pages[0], index, &cc, err_), 2) << index;
    EXPECT_EQ(std::string(err_).substr(0, 12), "End of data.");
  }
  EXPECT_EQ(Records(pages[0]), "");
}

TEST_F(KtSrv3BindersTest, AQueryRebuildsTheHitPagesAndTellsThePagesThatShowHits) {
  const auto pages = Make("apple", {"", "[include:[hitrecords]]", "[include:[toc,1]]"});
  notices_.clear();
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "cat", nullptr, nullptr, &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[1]), "1.2.1 2.1.2");
  EXPECT_EQ(Records(pages[0]), kAll);
  EXPECT_EQ(Count(pages[0]).hit_records, 2u);
  // The highlighting page hears of new hits (kind 3, 0, -1), the hit page of
  // its new records (kind 2), the contents page nothing.
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0].page, pages[0]);
  EXPECT_EQ(notices_[0].kind, api::kSrvPageChanged);
  EXPECT_EQ(notices_[0].value, 0);
  EXPECT_EQ(notices_[0].flag, -1);
  EXPECT_EQ(notices_[1].page, pages[1]);
  EXPECT_EQ(notices_[1].kind, api::kSrvPageReset);
  api::tagNFOID partition{{7, 7, 7, 7}};
  ASSERT_EQ(srv_.Srv_GetPagePartition(pages[0], &partition, &cc, err_), 0);
  EXPECT_EQ(partition.w[0], 0u);
}

TEST_F(KtSrv3BindersTest, APartitionQueryGivesThePartitionHits) {
  const auto pages =
      Make("[Partition Chapter] apple", {"[include:[partition][hitparts]]", "[include:[hitpartheadings]]"});
  api::tagNFOID partition{};
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_GetPagePartition(pages[0], &partition, &cc, err_), 0) << err_;
  EXPECT_EQ(partition.w[0], kBooksChapter);
  // hitparts: every record of the chapters that hold a hit; the headings
  // page: the chapters' first records.
  EXPECT_EQ(Records(pages[1]), "1.1 2.1");
  EXPECT_EQ(Records(pages[0]), "1.1 1.1.1 1.1.2 2.1 2.1.1 2.1.2");
  EXPECT_EQ(Count(pages[0]).hit_partitions, 2u);
}

TEST_F(KtSrv3BindersTest, ThePartitionRangeOfARecordIsItsSectionOnThePage) {
  const auto pages = Make("", {"", "[include:[toc,1]]"});
  struct Case {
    int32_t index;  // of the record on the full page
    int32_t first, count;
  } cases[] = {
      {1, 1, 3},  // chapter 1.1: itself and its two verses
      {4, 4, 2},  // chapter 1.2
      {6, 6, 4},  // book 2, the last: to the end
      {3, 3, 1},  // a verse
  };
  uint32_t cc = 0;
  for (const Case& c : cases) {
    api::tagNFOID id{};
    ASSERT_EQ(srv_.Srv_GetRecordID(pages[0], c.index, &id, &cc, err_), 0) << err_;
    int32_t first = -1, count = -1;
    ASSERT_EQ(srv_.Srv_GetPagePartitionRange(pages[0], &id, &first, &count, &cc, err_), 0) << err_;
    EXPECT_EQ(first, c.first) << c.index;
    EXPECT_EQ(count, c.count) << c.index;
  }
  // On the contents page book 1's section holds only the book itself.
  api::tagNFOID book{};
  ASSERT_EQ(srv_.Srv_GetRecordID(pages[1], 0, &book, &cc, err_), 0) << err_;
  int32_t first = -1, count = -1;
  ASSERT_EQ(srv_.Srv_GetPagePartitionRange(pages[1], &book, &first, &count, &cc, err_), 0) << err_;
  EXPECT_EQ(first, 0);
  EXPECT_EQ(count, 1);
}

TEST_F(KtSrv3BindersTest, ARefreshEvaluatesEveryBindersQueryAgain) {
  const auto pages = Make("cat", {"[include:[hitrecords]]"});
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_RefreshInfobase(ib_, &cc, err_), 0) << err_;
  EXPECT_EQ(Records(pages[0]), "1.2.1 2.1.2");
  EXPECT_EQ(Count(pages[0]).hit_records, 2u);
}

TEST_F(KtSrv3BindersTest, ClosingTheInfobaseDestroysItsBinders) {
  const auto pages = Make("apple", {""});
  srv_.Srv_CloseInfobase(ib_);
  ib_ = nullptr;
  binder_ = nullptr;
  api::SrvCountRecord count{};
  uint32_t cc = 0;
  EXPECT_EQ(srv_.Srv_GetCount(pages[0], &count, &cc, err_), 1);
}

// A client that removes a page of its binder, or adds to it, from inside the
// page callback while the server is still walking the binder's pages: the
// removal is refused and the pages added are built in full.
TEST_F(KtSrv3BindersTest, APageCallbackCannotPullTheBinderFromUnderTheServer) {
  struct Action {
    api::SrvPage notified = nullptr;
    int32_t calls = 0;
    std::function<void(api::SrvPage)> act;
    static int32_t Proc(void* data, api::SrvPage page, int32_t kind, int32_t, int32_t) {
      auto* a = static_cast<Action*>(data);
      if (kind == api::kSrvPageReset && a->calls++ == 0) a->act(page);
      return 0;
    }
  };
  std::vector<api::SrvPage> added;
  int32_t removed = -1;
  uint32_t cc = 0;
  const std::function<void(api::SrvPage)> actions[] = {
      [&](api::SrvPage page) { removed = srv_.Srv_RemovePage(page, nullptr, err_); },
      // More pages than the binder's page list has room for.
      [&](api::SrvPage) {
        for (int i = 0; i < 9; ++i) {
          api::SrvPage page = nullptr;
          if (srv_.Srv_AddPage(binder_, "[include:[hitrecords]]", &page, &cc, err_) == 0) added.push_back(page);
        }
      },
  };
  for (const auto& act : actions) {
    Action action;
    action.act = act;
    const char* descriptions[] = {"[include:[hitrecords]]", "[include:[hitrecords]]"};
    api::SrvPage pages[2] = {};
    ASSERT_EQ(srv_.Srv_CreateBinder(ib_, "apple", 2, descriptions, &Action::Proc, &action, pages, &binder_, &cc,
                                    err_),
              0)
        << err_;
    EXPECT_EQ(srv_.Srv_ChangeQuery(binder_, "cat", nullptr, nullptr, &cc, err_), 0) << err_;
    EXPECT_EQ(Records(pages[0]), "1.2.1 2.1.2");
    EXPECT_EQ(Records(pages[1]), "1.2.1 2.1.2");
    for (api::SrvPage page : added) EXPECT_EQ(Records(page), "1.2.1 2.1.2");
    srv_.Srv_DestroyBinder(binder_);
    binder_ = nullptr;
  }
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(added.size(), 9u);
}

// The binder, the infobase or the session ended from inside a page
// callback, by a query and by a page change that rebuild pages: the call
// that notified still uses them, so they answer until it returns, and are
// ended then. Afterwards their handles are dead and an infobase ended lets
// its file go, for another session to open.
TEST_F(KtSrv3BindersTest, EndsAskedInsideAPageCallbackAreMadeWhenTheNotifyingCallReturns) {
  enum class End { kBinder, kInfobase, kSession };
  struct Action {
    std::function<void()> end;
    std::function<int32_t(api::SrvPage)> probe;
    int32_t calls = 0, during = -1;
    static int32_t Proc(void* data, api::SrvPage page, int32_t kind, int32_t, int32_t) {
      auto* a = static_cast<Action*>(data);
      if (kind != api::kSrvPageReset || a->calls++ != 0) return 0;
      a->end();
      a->during = a->probe(page);
      return 0;
    }
  };
  uint32_t cc = 0;
  char err[api::kSrvErrorBytes] = {};
  for (const bool by_query : {true, false}) {
    for (const End end : {End::kBinder, End::kInfobase, End::kSession}) {
      SCOPED_TRACE(::testing::Message() << (by_query ? "query " : "page change ") << static_cast<int>(end));
      Action action;
      action.end = [&] {
        if (end == End::kBinder) srv_.Srv_DestroyBinder(binder_);
        if (end == End::kInfobase) srv_.Srv_CloseInfobase(ib_);
        if (end == End::kSession) srv_.Srv_DestroySession(session_);
      };
      action.probe = [&](api::SrvPage page) {
        api::SrvCountRecord count{};
        return srv_.Srv_GetCount(page, &count, &cc, err);
      };
      const char* descriptions[] = {"[include:[hitrecords]]", "[include:[hitrecords]]"};
      api::SrvPage pages[2] = {};
      ASSERT_EQ(srv_.Srv_CreateBinder(ib_, "apple", 2, descriptions, &Action::Proc, &action, pages, &binder_, &cc,
                                      err_),
                0)
          << err_;
      if (by_query) {
        EXPECT_EQ(srv_.Srv_ChangeQuery(binder_, "cat", nullptr, nullptr, &cc, err_), 0) << err_;
      } else {
        EXPECT_EQ(srv_.Srv_ChangePage(pages[0], "[include:[toc,1]]", &cc, err_), 0) << err_;
      }
      // Told once per page rebuilt, the pages after the first among them.
      EXPECT_EQ(action.calls, by_query ? 2 : 1);
      EXPECT_EQ(action.during, 0) << err;
      // Ended now: the pages went with the binder in every case.
      api::SrvCountRecord count{};
      EXPECT_EQ(srv_.Srv_GetCount(pages[1], &count, &cc, err_), 1);
      binder_ = nullptr;
      api::SrvInfoRecord info{};
      if (end == End::kBinder) {
        EXPECT_EQ(srv_.Srv_GetInfo(ib_, &info, &cc, err_), 0) << err_;
        EXPECT_GT(OpenDescriptors(), 0);
        continue;
      }
      EXPECT_EQ(srv_.Srv_GetInfo(ib_, &info, &cc, err_), 1);
      EXPECT_EQ(OpenDescriptors(), 0);
      ib_ = nullptr;
      if (end == End::kInfobase) {
        srv_.Srv_DestroySession(session_);
      } else {
        // The session's handle is dead too.
        EXPECT_EQ(srv_.Srv_EnumInfobasesOnVolume(session_, "", [](void*, api::SrvInfobase) -> int32_t { return 0; }, nullptr, err_), 1);
      }
      session_ = nullptr;
      OpenAgain();
    }
  }
}

// A page callback that rebuilds the binder's pages while the server is
// still committing the rebuild that told it: refused, so that no page is
// left half committed (the page after the one told showing nothing).
TEST_F(KtSrv3BindersTest, APageCallbackCannotRebuildTheBinderItIsToldOf) {
  struct Action {
    int32_t calls = 0;
    std::function<int32_t(api::SrvPage)> act;
    std::vector<int32_t> results;
    static int32_t Proc(void* data, api::SrvPage page, int32_t kind, int32_t, int32_t) {
      auto* a = static_cast<Action*>(data);
      if (kind == api::kSrvPageReset && a->calls++ == 0) a->results.push_back(a->act(page));
      return 0;
    }
  };
  uint32_t cc = 0;
  char err[api::kSrvErrorBytes] = {};
  const std::function<int32_t(api::SrvPage)> actions[] = {
      [&](api::SrvPage) { return srv_.Srv_ChangeQuery(binder_, "dog", nullptr, nullptr, &cc, err); },
      [&](api::SrvPage page) { return srv_.Srv_ChangePage(page, "[include:[toc,1]]", &cc, err); },
      [&](api::SrvPage) { return srv_.Srv_RefreshInfobase(ib_, &cc, err); },
  };
  for (const auto& act : actions) {
    Action action;
    action.act = act;
    const char* descriptions[] = {"[include:[hitrecords]]", "[include:[hitrecords]]"};
    api::SrvPage pages[2] = {};
    ASSERT_EQ(srv_.Srv_CreateBinder(ib_, "apple", 2, descriptions, &Action::Proc, &action, pages, &binder_, &cc,
                                    err_),
              0)
        << err_;
    EXPECT_EQ(srv_.Srv_ChangeQuery(binder_, "cat", nullptr, nullptr, &cc, err_), 0) << err_;
    EXPECT_EQ(action.results, std::vector<int32_t>{1});
    EXPECT_EQ(Records(pages[0]), "1.2.1 2.1.2");
    EXPECT_EQ(Records(pages[1]), "1.2.1 2.1.2");
    srv_.Srv_DestroyBinder(binder_);
    binder_ = nullptr;
  }
}

TEST(RecordIdTest, PackedFormsAndTheirLimits) {
  struct Case {
    V3PositionKey key;
    std::vector<uint8_t> bytes;  // without the trailing zeros
  } cases[] = {
      {{0}, {0x01}},
      {{126}, {0x7F}},
      {{127}, {0x80, 0x00}},
      {{1, 2, 3}, {0x02, 0x03, 0x04}},
      {{16510}, {0xFF, 0x7F}},
      {{16511}, {0x80, 0x80, 0x00}},
      {{16512}, {0x80, 0x80, 0x01}},
      {{0xFFFFFFFFu}, {0x8E, 0xFE, 0xFE, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    ASSERT_TRUE(V3RecordId_Pack(c.key, out)) << KeyText(c.key);
    std::vector<uint8_t> want = c.bytes;
    want.resize(16, 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), want) << KeyText(c.key);
    V3PositionKey back;
    ASSERT_TRUE(V3RecordId_Unpack(out, back));
    EXPECT_EQ(back, c.key);
  }
  // 14 bytes of key and its 0 fit; one more does not.
  V3PositionKey fits;
  fits.count = 14;
  V3PositionKey over = fits;
  over.count = 15;
  uint8_t out[16];
  ASSERT_TRUE(V3RecordId_Pack(fits, out));
  EXPECT_EQ(out[13], 1);
  EXPECT_EQ(out[14], 0);
  EXPECT_FALSE(V3RecordId_Pack(over, out));
  // Ids that hold no key.
  const uint8_t no_end[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const uint8_t open_number[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x81};
  const uint8_t empty[16] = {};
  const uint8_t too_big[16] = {0x90, 0x80, 0x80, 0x80, 0x80, 0x00};
  V3PositionKey key;
  EXPECT_FALSE(V3RecordId_Unpack(no_end, key));
  EXPECT_FALSE(V3RecordId_Unpack(open_number, key));
  EXPECT_FALSE(V3RecordId_Unpack(empty, key));
  EXPECT_FALSE(V3RecordId_Unpack(too_big, key));
}

TEST(RecordIdTest, EveryKeyRoundTrips) {
  uint32_t x = 12345;
  for (int round = 0; round < 2000; ++round) {
    V3PositionKey key;
    key.count = static_cast<uint16_t>(1 + round % 4);
    for (uint16_t i = 0; i < key.count; ++i) {
      x = x * 1103515245u + 12345u;
      const int bits = static_cast<int>((x >> 8) % 22);
      key.c[i] = (x >> 3) & ((1u << bits) - 1);
    }
    uint8_t out[16];
    if (!V3RecordId_Pack(key, out)) continue;
    V3PositionKey back;
    ASSERT_TRUE(V3RecordId_Unpack(out, back));
    EXPECT_EQ(back, key) << KeyText(key);
  }
}

}  // namespace
}  // namespace kelto::legacy
