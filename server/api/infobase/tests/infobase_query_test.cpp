// Query evaluation on an indexed infobase built through the infobase object:
// a table of query texts and the exact records each finds (every operator,
// the structural ones over books and chapters, fields with words, numbers,
// reals and dates, ranges with open and closed bounds, patterns, batches
// of more than 64 operands and terms), the set cache's reuse of a leaf's
// result, and pages restricted to different universes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "lib/text/text_encoder.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/query_evaluation.h"
#include "server/query/query_parser.h"
#include "server/query/hit_text.h"
#include "server/query/ranking.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"
#include "testing/caught.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;
using testing::TumblerText;

// Record text: plain words, and field spans (field id, words).
class Text {
 public:
  Text() { encoder_.Start(&sink_.sink, nullptr, false); }
  Text& Words(std::string_view s) {
    encoder_.Put(text::kFifText, reinterpret_cast<intptr_t>(s.data()), intptr_t(s.size()));
    return *this;
  }
  // The record's heading (what contents paths match).
  Text& Heading(std::string_view s) {
    encoder_.Put(text::kFifHeading, 1, 0);
    Words(s);
    encoder_.Put(text::kFifHeading, 0, 0);
    return *this;
  }
  Text& Field(const RecordId& id, std::string_view s) {
    ids_.push_back(Nfo(id));
    encoder_.Put(text::kFifField, 1, reinterpret_cast<intptr_t>(&ids_.back()));
    Words(s);
    ids_.push_back(Nfo(id));
    encoder_.Put(text::kFifField, 0, reinterpret_cast<intptr_t>(&ids_.back()));
    return *this;
  }
  // A paragraph boundary (the index's "pp" mark).
  Text& Para() {
    encoder_.Put(text::kFifProximity, 0, 0);
    return *this;
  }
  std::string Bytes() {
    encoder_.Destroy();
    return std::string(sink_.bytes.begin(), sink_.bytes.end());
  }

 private:
  static text::tagNFOID Nfo(const RecordId& id) {
    text::tagNFOID out{};
    std::memcpy(out.w, id.w, sizeof out.w);
    return out;
  }
  struct Sink {
    text::RecordTextSink sink{&Sink::Write};
    std::vector<uint8_t> bytes;
    static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
      auto* self = reinterpret_cast<Sink*>(s);
      self->bytes.insert(self->bytes.end(), b, b + n);
      return 1;
    }
  };
  Sink sink_;
  text::TextEncoder encoder_;
  std::deque<text::tagNFOID> ids_;  // read by the encoder only while Put runs
};

class InfobaseQueryTest : public testing::InfobaseFixture {
 protected:
  InfobaseQueryTest() : InfobaseFixture("kelto_query") {}

  void SetUp() override {
    InfobaseFixture::SetUp();
    path_ = dir_.Path("query.nfo");
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    options.fields = {{"Title", kFieldClassField, 1, 0x11},
                      {"Year", kFieldClassField, 2, 0},
                      {"Price", kFieldClassField, 3, 0},
                      {"Date", kFieldClassField, 4, 0},
                      {"Tags", kFieldClassField, 1, 0x01}};
    Zezuvaze::Create(path_, options);
    ib_ = Zezuvaze::Open(path_, 1, "reader");
    view_ = std::make_unique<InfobaseQueryView>(*ib_);
    book_ = ib_->Level_FindByName("Book");
    chapter_ = ib_->Level_FindByName("Chapter");
    ASSERT_TRUE(ib_->NamedItem_FindByName("Title", 2, &title_));
    ASSERT_TRUE(ib_->NamedItem_FindByName("Year", 2, &year_));
    ASSERT_TRUE(ib_->NamedItem_FindByName("Price", 2, &price_));
    ASSERT_TRUE(ib_->NamedItem_FindByName("Date", 2, &date_));
    ASSERT_TRUE(ib_->NamedItem_FindByName("Tags", 2, &tags_));
    // 200 words v000 .. v199 for the batch cases: record 3.1.n holds v(n)
    // and, every tenth, the next word too; record 3.2.1 holds all of them.
    std::string all;
    for (int i = 0; i < 200; ++i) all += Word(i) + " ";
    ib_->Infobase_RunOperation([&] {
      genesis_ = Put({1}, book_, Text().Heading("Genesis"));
      Put({1, 1}, chapter_, Text().Heading("chapter alpha"));
      Put({1, 1, 1}, {}, Text().Words("in the beginning God created the heaven ").Field(year_, "1990"));
      Put({1, 1, 2}, {},
          Text().Words("and the earth was without form ").Field(year_, "1995").Field(title_, "earth form"));
      beta_ = Put({1, 2}, chapter_, Text().Heading("chapter beta"));
      Put({1, 2, 1}, {},
          Text().Words("and God said let there be light ").Field(year_, "2000").Field(date_, "5/12/1995"));
      Put({2}, book_, Text().Heading("Exodus"));
      Put({2, 1}, chapter_, Text().Heading("chapter gamma"));
      Put({2, 1, 1}, {},
          Text().Words("now these are the names ").Field(year_, "1995").Field(price_, "2.5").Field(date_, "7/4/1996"));
      Put({2, 1, 2}, {}, Text().Words("light of the world ").Field(title_, "light").Field(price_, "10.25"));
      Put({3}, book_, Text().Heading("Numbers"));
      Put({3, 1}, chapter_, Text().Heading("chapter words"));
      for (uint32_t n = 0; n < 200; ++n) {
        std::string words = Word(int(n));
        if (n % 10 == 0 && n + 1 < 200) words += " " + Word(int(n) + 1);
        Put({3, 1, n + 1}, {}, Text().Words(words).Field(tags_, n % 2 ? "odd" : "even"));
      }
      Put({3, 2}, chapter_, Text().Heading("chapter all"));
      Put({3, 2, 1}, {}, Text().Words(all));
    });
    ib_->Infobase_Save();
    Index_Update(*ib_);
  }
  void TearDown() override {
    view_.reset();
    ib_.reset();
    InfobaseFixture::TearDown();
  }

  static std::string Word(int i) {
    char b[8];
    std::snprintf(b, sizeof b, "v%03d", i);
    return b;
  }
  RecordId Put(std::initializer_list<uint32_t> at, const RecordId& level, Text& text) {
    return testing::WriteRecord(*ib_, MakeTumbler(at), level, text.Bytes());
  }

  static std::string Members(query::RecordSet& set) {
    std::string out;
    if (set.Rewind()) do {
        store::Tumbler t;
        set.CopyCurrent(&t);
        out += (out.empty() ? "" : " ") + TumblerText(t);
      } while (set.Next());
    return out;
  }

  std::unique_ptr<query::CompiledQuery> Compile(const std::string& text) {
    std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(*view_, text);
    EXPECT_FALSE(q->has_error()) << text << ": " << q->error_text();
    return q;
  }
  // The records a query finds, as text.
  std::string Find(const std::string& text) {
    std::unique_ptr<query::CompiledQuery> q = Compile(text);
    std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, *view_);
    return set ? Members(*set) : "<none>";
  }
  // A set of the records given, to restrict a page with.
  std::unique_ptr<query::StreamSet> Universe(std::vector<std::initializer_list<uint32_t>> records) {
    auto set = std::make_unique<query::StreamSet>();
    set->set_scratch(true);
    set->BeginWrite(ib_->Infobase_GetContainer(), false, false, nullptr);
    for (auto r : records) set->Append(MakeTumbler(r));
    set->EndWrite();
    return set;
  }

  std::string path_;
  std::unique_ptr<Zezuvaze> ib_;
  std::unique_ptr<InfobaseQueryView> view_;
  RecordId genesis_{}, beta_{};  // records 1 and 1.2
  RecordId book_{}, chapter_{}, title_{}, year_{}, price_{}, date_{}, tags_{};
};

std::string Range(const char* prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + std::string(prefix) + std::to_string(i);
  return out;
}

TEST_F(InfobaseQueryTest, EachQueryFindsExactlyItsRecords) {
  struct Case {
    const char* query;
    std::string records;
  };
  const Case cases[] = {
      // Words, absent words, the boolean operators.
      {"light", "1.2.1 2.1.2"},
      {"absent", ""},
      {"[and: god light]", "1.2.1"},
      {"[and: god absent]", ""},
      {"[or: heaven earth names]", "1.1.1 1.1.2 2.1.1"},
      {"[or: [or: heaven earth] names]", "1.1.1 1.1.2 2.1.1"},
      {"[xor: god light]", "1.1.1 2.1.2"},
      {"[not: the]", ""},  // every record with text but those holding "the": below
      {"[and: the [not: light]]", "1.1.1 1.1.2 2.1.1"},
      {"[and: [not: light] [not: god] the]", "1.1.2 2.1.1"},
      {"[field,Title:[and: form [not: light]]]", "1.1.2"},
      {"[field,Title:[and: [not: earth] [or: light form]]]", "2.1.2"},
      // Patterns.
      {"li*", "1.2.1 2.1.2"},
      {"he?ven", "1.1.1"},
      {"chapter", "1.1 1.2 2.1 3.1 3.2"},
      // Fields: words, the field itself, whole values and ranges.
      {"[field,Title:light]", "2.1.2"},
      {"[field,Title:earth]", "1.1.2"},
      {"[field,Title]", "1.1.2 2.1.2"},
      {"[field,Ti*]", "1.1.2 2.1.2"},
      {"[field,Year:1995]", "1.1.2 2.1.1"},
      {"[field,Year:[or: 1990 2000]]", "1.1.1 1.2.1"},
      {"[field,Year:[>:1990]]", "1.1.2 1.2.1 2.1.1"},
      {"[field,Year:[>=:1990]]", "1.1.1 1.1.2 1.2.1 2.1.1"},
      {"[field,Year:[<:2000]]", "1.1.1 1.1.2 2.1.1"},
      {"[field,Year:[<=:2000]]", "1.1.1 1.1.2 1.2.1 2.1.1"},
      {"[field,Year:[and:[>:1990][<:2000][<=:1995]]]", "1.1.2 2.1.1"},
      {"[field,Price:2.5]", "2.1.1"},
      {"[field,Price:[>:2.5]]", "2.1.2"},
      {"[field,Price:[>=:2.5]]", "2.1.1 2.1.2"},
      {"[field,Date:5/12/1995]", "1.2.1"},
      {"[field,Date:1995]", "1.2.1"},  // a year alone: the dates of that year
      {"[field,Date:[<:1/1/1996]]", "1.2.1"},
      {"[field,Title:[>=:f]]", "1.1.2 2.1.2"},  // form, light
      {"[field,Title:[<:f]]", "1.1.2"},         // earth
      {"[field,Tags:odd]", ""},  // the odd ones of v000 .. v199: below
      // Structure: parents, children, headings and contents nodes.
      {"[parents,Chapter: heaven]", "1.1"},
      {"[parents,Book:[or: heaven names]]", "1 2"},
      {"[addparents,Chapter: heaven]", "1.1 1.1.1"},
      {"[children,Chapter: [headings,Book,Exodus]]", ""},
      {"[headings,Book,Exodus]", "2"},
      {"[headings,Book,Ex*]", "2"},
      {"[headings,Chapter]", "1.1 1.2 2.1 3.1 3.2"},
      {"[headings,Book,Levit*]", ""},
      {"[tocheadings,Book,Exodus]", "2 2.1 2.1.1 2.1.2"},
      {"[children,Chapter:[and: chapter beta]]", "1.2 1.2.1"},
      {"[tocnode,Genesis,chapter beta]", "1.2 1.2.1"},
      {"[tocnode,Genesis]", "1 1.1 1.1.1 1.1.2 1.2 1.2.1"},
      {"[tocnode,Exodus,chapter gamma]", "2.1 2.1.1 2.1.2"},
      // Proximity on the text field (in the beginning God created the heaven).
      {"[approxphrase: the beginning]", "1.1.1"},
      {"[approxphrase: beginning the]", ""},
      {"[approxphrase: the earth was]", "1.1.2"},
      {"[orderedprox,3: god heaven]", ""},
      {"[orderedprox,4: god heaven]", "1.1.1"},
      {"[windowprox,4: heaven god]", "1.1.1"},
      {"[recordprox,1: heaven earth]", "1.1.1 1.1.2"},
      {"[recordprox,1: heaven names]", ""},
      {"[levelprox,Chapter: heaven earth]", "1.1.1 1.1.2"},
      {"[levelprox,Book: light god]", "1.1.1 1.2.1"},
      {"[levelprox,Book: god names]", ""},
  };
  // Every record with text but those holding "the".
  std::string not_the;
  for (const char* r : {"1", "1.1", "1.2", "1.2.1", "2", "2.1", "3", "3.1"}) not_the += std::string(" ") + r;
  for (int n = 1; n <= 200; ++n) not_the += " 3.1." + std::to_string(n);
  not_the += " 3.2 3.2.1";
  for (const Case& c : cases) {
    std::string want = c.records;
    if (std::string(c.query) == "[not: the]") want = not_the.substr(1);
    if (std::string(c.query) == "[field,Tags:odd]") {
      want.clear();
      for (int n = 1; n < 200; n += 2) want += (want.empty() ? "3.1." : " 3.1.") + std::to_string(n + 1);
    }
    EXPECT_EQ(Find(c.query), want) << c.query;
  }
}

// An And takes a Not's records away from its other operands without reading
// the scope's whole set when those operands are index terms: the records
// found must be those of the operands' And less the Not's own result (every
// record of the scope without the word), also once records are rewritten,
// added and destroyed, before and after the index catches up with them.
TEST_F(InfobaseQueryTest, ANotBesideItsSiblingsFindsTheirRecordsLessItsWord) {
  const auto words = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find(' ', at), text.size());
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const auto both = [&](const std::string& a, const std::string& b) {
    std::vector<std::string> x = words(a), y = words(b), out;
    for (const std::string& r : x)
      if (std::find(y.begin(), y.end(), r) != y.end()) out.push_back(r);
    std::string joined;
    for (const std::string& r : out) joined += (joined.empty() ? "" : " ") + r;
    return joined;
  };
  struct Case {
    std::string kept, taken, scope;  // scope: the field both stand in, or none
  };
  const Case cases[] = {
      {"the", "light", ""},
      {"the", "absent", ""},
      {"absent", "the", ""},
      {"light", "light", ""},
      {"li*", "world", ""},
      {"[field,Title:light]", "world", ""},
      {"[field,Year:1995]", "names", ""},
      {"[field,Year:[>:1990]]", "earth", ""},
      {"[and: the god]", "[or: heaven light]", ""},
      {"v0*", "v00*", ""},
      {"form", "light", "Title"},
  };
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      std::string query = "[and: " + c.kept + " [not: " + c.taken + "]]";
      std::string kept = c.kept, rest = "[not: " + c.taken + "]";
      if (!c.scope.empty()) {
        query = "[field," + c.scope + ":" + query + "]";
        kept = "[field," + c.scope + ":" + kept + "]";
        rest = "[field," + c.scope + ":" + rest + "]";
      }
      EXPECT_EQ(Find(query), both(Find(kept), Find(rest))) << query;
    }
  };
  check("indexed");
  ib_->Infobase_RunOperation([&] {
    ASSERT_TRUE(testing::RelevelRecord(*ib_, MakeTumbler({2, 1, 2}), {}, Text().Words("the light went out ").Bytes()));
    Put({4}, {}, Text().Words("the world without light "));
    Put({5}, {}, Text().Words("the names of the heaven "));
  });
  ib_->Infobase_Save();
  check("changed, not indexed");
  Index_Update(*ib_);
  check("indexed again");
  RecordId id{};
  ib_->Infobase_RunOperation([&] { id = Put({6}, {}, Text().Words("the light ")); });
  ib_->Infobase_Save();
  Index_Update(*ib_);
  ib_->Infobase_RunOperation([&] { ib_->Infobase_DestroyRecord(id); });
  ib_->Infobase_Save();
  check("destroyed, not indexed");
  Index_Update(*ib_);
  check("destroyed and indexed");
}

TEST_F(InfobaseQueryTest, AContentsNodeFindsTheRecordsItsHeadingSpans) {
  for (const auto& [record, want] : {std::pair{genesis_, "1 1.1 1.1.1 1.1.2 1.2 1.2.1"}, std::pair{beta_, "1.2 1.2.1"}}) {
    query::QueryTreeNode node(query::kNodeTocNode);
    node.scope_id = record;
    EXPECT_EQ(Members(query::QueryTreeNode_Evaluate(node, *view_, nullptr, nullptr)), want);
  }
  query::QueryTreeNode gone(query::kNodeTocNode);
  gone.scope_id = RecordId{{77, 0, 77, 77}};
  const auto caught = kelto::testing::Caught([&] { query::QueryTreeNode_Evaluate(gone, *view_, nullptr, nullptr); });
  EXPECT_EQ(caught.error_class(), srv::kErrNotFound);
}

TEST_F(InfobaseQueryTest, OperandsAndTermsBeyondOneBatchMergeAsOne) {
  // 130 operands: three batches of children (64, 64 and 2, each with the
  // result so far).
  std::string or_query = "[or:", and_query = "[and:";
  std::string or_want;
  for (int i = 0; i < 130; ++i) {
    or_query += " " + Word(i);
    and_query += " " + Word(i);
  }
  or_query += "]";
  and_query += "]";
  for (int n = 1; n <= 130; ++n) or_want += "3.1." + std::to_string(n) + " ";
  or_want += "3.2.1";
  EXPECT_EQ(Find(or_query), or_want);
  EXPECT_EQ(Find(and_query), "3.2.1");
  // 200 words matching one pattern: four batches of term sets, each record
  // once.
  std::string every;
  for (int n = 1; n <= 200; ++n) every += "3.1." + std::to_string(n) + " ";
  every += "3.2.1";
  EXPECT_EQ(Find("v*"), every);
  EXPECT_EQ(Find("v1*"), Range("3.1.", 101, 200) + " 3.2.1");
}

TEST_F(InfobaseQueryTest, LoneStarKeepsEveryRecordOfTheFieldWhenCountsAreKept) {
  std::unique_ptr<query::CompiledQuery> q = Compile("[field,Title:*]");
  ASSERT_TRUE(q->root);
  ASSERT_EQ(q->root->kind(), query::kNodePattern);
  // As below a rank: hit counts without positions.
  q->root->kind_word |= query::kNodeHitCounts;
  std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, *view_);
  ASSERT_TRUE(set);
  EXPECT_EQ(Members(*set), "1.1.2 2.1.2");
  ASSERT_TRUE(set->Rewind());
  EXPECT_TRUE(set->has_counts());
  EXPECT_EQ(set->CurrentCount(), 2u);  // earth form
}

TEST_F(InfobaseQueryTest, ParsedTreesFailingTextsAndRankedRootsAreReportedBySetEvaluation) {
  std::unique_ptr<query::CompiledQuery> bad = query::Infobase_CompileQuery(*view_, "[and: x");
  ASSERT_TRUE(bad->has_error());
  const std::string text = bad->error_text();
  const auto caught = kelto::testing::Caught([&] { query::CompiledQuery_EvaluateSet(*bad, *view_); });
  EXPECT_EQ(caught.error_class(), srv::kErrGeneral);
  EXPECT_EQ(std::string(caught.text()).rfind(text, 0), 0u) << caught.text();
  std::unique_ptr<query::CompiledQuery> ranked = Compile("[rank,5:[sum: light]]");
  const auto refused = kelto::testing::Caught([&] { query::CompiledQuery_EvaluateSet(*ranked, *view_); });
  EXPECT_EQ(refused.error_class(), srv::kErrGeneral);
  EXPECT_NE(std::string(refused.text()).find("invalid simple query tree"), std::string::npos) << refused.text();
}

TEST_F(InfobaseQueryTest, ALeafResultIsReusedFromTheCacheOnlyForItsOwnUniverse) {
  query::SetCache& cache = ib_->set_cache();
  auto page = [&](const std::string& text, query::StreamSet* universe) {
    std::unique_ptr<query::CompiledQuery> q = Compile(text);
    std::unique_ptr<query::StreamSet> result;
    std::unique_ptr<query::RecordSet> hits;
    query::Query_EvaluatePage(*q, *view_, universe, nullptr, &result, &hits);
    const std::string found = Members(*result);
    q->ReleaseSets(cache, ib_->domain_text());
    return found;
  };
  // Without a universe: the second evaluation takes the leaf from the cache
  // (the entry is checked out while the node holds it).
  EXPECT_EQ(page("[field,Title:light]", nullptr), "2.1.2");
  const size_t cached = cache.size();
  EXPECT_GE(cached, 1u);
  {
    std::unique_ptr<query::CompiledQuery> q = Compile("[and: the [field,Title:light]]");
    std::unique_ptr<query::StreamSet> result;
    std::unique_ptr<query::RecordSet> hits;
    query::Query_EvaluatePage(*q, *view_, nullptr, nullptr, &result, &hits);
    EXPECT_EQ(Members(*result), "2.1.2");
    EXPECT_EQ(cache.size(), cached);  // found, not stored anew
    q->ReleaseSets(cache, ib_->domain_text());
  }
  // Two pages with different universes: each finds its own records, though
  // the first page's leaf results went to the cache.
  std::unique_ptr<query::StreamSet> genesis = Universe({{1, 1, 1}, {1, 1, 2}, {1, 2, 1}});
  std::unique_ptr<query::StreamSet> exodus = Universe({{2, 1, 1}, {2, 1, 2}});
  EXPECT_EQ(page("the", genesis.get()), "1.1.1 1.1.2");
  EXPECT_EQ(page("the", exodus.get()), "2.1.1 2.1.2");
  EXPECT_EQ(page("the", nullptr), "1.1.1 1.1.2 2.1.1 2.1.2");
  EXPECT_EQ(page("[or: light god]", exodus.get()), "2.1.2");
  EXPECT_EQ(page("[or: light god]", genesis.get()), "1.1.1 1.2.1");
}

TEST_F(InfobaseQueryTest, APageBoundToALevelFindsTheSectionsHoldingHits) {
  std::unique_ptr<query::CompiledQuery> q = Compile("[or: heaven names]");
  q->BindId(chapter_);
  std::unique_ptr<query::StreamSet> result;
  std::unique_ptr<query::RecordSet> hits;
  query::Query_EvaluatePage(*q, *view_, nullptr, nullptr, &result, &hits);
  EXPECT_EQ(Members(*result), "1.1.1 2.1.1");
  // The chapters' ranges, start and end: the last chapter of a book ends
  // where the next book begins.
  EXPECT_EQ(Members(*hits), "1.1 1.2 2.1 3");
  EXPECT_EQ(q->Count(), 2);
}

// The default partition level is kept between compiles; each road by which
// the setting can read otherwise reaches the next compile: a write, an
// undone level, another process's save (which moves no change count here).
TEST_F(InfobaseQueryTest, EveryCompileBindsTheDefaultPartitionLevelAsItStandsThen) {
  const auto set_level = [&](const RecordId& level) {
    uint8_t bytes[sizeof level.w];
    std::memcpy(bytes, level.w, sizeof bytes);
    store::Container_WriteItem(ib_->change_container(), store::kSettingPartitionLevel, bytes);
  };
  const auto bound = [&] {
    const RecordId id = Compile("light")->bound_id();
    return query::ItemId_Equal(id, chapter_) ? "chapter"
           : query::ItemId_Equal(id, book_)  ? "book"
           : query::ItemId_IsZero(id)        ? "none"
                                             : "other";
  };
  EXPECT_STREQ(bound(), "none");
  ib_->Infobase_RunOperation([&] { set_level(chapter_); });
  EXPECT_STREQ(bound(), "chapter");
  // A page of a query compiled now is cut into chapters.
  {
    std::unique_ptr<query::CompiledQuery> q = Compile("[or: heaven names]");
    std::unique_ptr<query::StreamSet> result;
    std::unique_ptr<query::RecordSet> hits;
    query::Query_EvaluatePage(*q, *view_, nullptr, nullptr, &result, &hits);
    EXPECT_EQ(Members(*hits), "1.1 1.2 2.1 3");
  }
  ib_->Infobase_Save();
  EXPECT_STREQ(bound(), "chapter");
  // Written and undone: the compile between sees the write, the one after
  // the rollback the saved level again.
  ib_->Infobase_RunOperation([&] { set_level(book_); });
  EXPECT_STREQ(bound(), "book");
  ib_->Infobase_Rollback();
  EXPECT_STREQ(bound(), "chapter");
  // A level begun inside an operation and undone there.
  ib_->Infobase_RunOperation([&] {
    store::Container& c = ib_->change_container();
    c.Begin();
    set_level(book_);
    EXPECT_STREQ(bound(), "book");
    c.Rollback(true);
    EXPECT_STREQ(bound(), "chapter");
  });
  // Another process stores the setting as a number, which names no level;
  // this process takes the commit in with its next operation.
  const uint64_t count = store::Settings_ChangeCount(store::kSettingPartitionLevel);
  const testing::HelperRun other =
      testing::RunHelper("infobase_helper", {"setnumber", path_, store::kSettingPartitionLevel, "7"});
  ASSERT_EQ(other.code, 0) << other.output;
  ASSERT_EQ(store::Settings_ChangeCount(store::kSettingPartitionLevel), count);
  ib_->Infobase_RunOperation([] {});
  EXPECT_STREQ(bound(), "none");
  // A view made afresh reads what the infobase keeps.
  InfobaseQueryView again(*ib_);
  EXPECT_TRUE(query::ItemId_IsZero(query::Infobase_CompileQuery(again, "light")->bound_id()));
}

// The roads that move the setting without a named write of it: a plain
// registry item, a removal, the change container dropped with the access
// level, a second object of this process saving into the same file. At
// every step the compile binds what a read through the containers gives.
TEST_F(InfobaseQueryTest, TheKeptPartitionLevelIsWhatAReadGivesByEveryRoad) {
  const auto bytes_of = [](const RecordId& level) {
    std::vector<uint8_t> bytes(sizeof level.w);
    std::memcpy(bytes.data(), level.w, bytes.size());
    return bytes;
  };
  const auto name_of = [&](const RecordId& id) {
    return query::ItemId_Equal(id, chapter_) ? "chapter"
           : query::ItemId_Equal(id, book_)  ? "book"
           : query::ItemId_IsZero(id)        ? "none"
                                             : "other";
  };
  // The level as bound by a compile, and as read afresh.
  const auto bound = [&](Zezuvaze& ib) {
    InfobaseQueryView view(ib);
    std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(view, "light");
    RecordId read{};
    uint8_t bytes[sizeof read.w] = {};
    if (store::Container_ReadItem(ib.change_container(), store::kSettingPartitionLevel, bytes, true) == sizeof bytes)
      std::memcpy(read.w, bytes, sizeof bytes);
    EXPECT_STREQ(name_of(q->bound_id()), name_of(read));
    return std::string(name_of(q->bound_id()));
  };
  ib_->Infobase_RunOperation([&] {
    store::Container_WriteItem(ib_->change_container(), store::kSettingPartitionLevel, bytes_of(chapter_));
  });
  ib_->Infobase_Save();
  EXPECT_EQ(bound(*ib_), "chapter");
  // Written as a plain registry item.
  ib_->Infobase_RunOperation([&] {
    store::RegistryItem r(&ib_->change_container());
    r.SetName(store::kSettingPartitionLevel);
    r.SetBytes(bytes_of(book_));
    store::Item_Put(r, store::kIndexBoth);
  });
  EXPECT_EQ(bound(*ib_), "book");
  // Removed: gone in this container, whatever the file holds.
  ib_->Infobase_RunOperation(
      [&] { store::Container_RemoveNamed(ib_->change_container(), store::kSettingPartitionLevel); });
  EXPECT_EQ(bound(*ib_), "none");
  ib_->Infobase_Rollback();
  EXPECT_EQ(bound(*ib_), "chapter");
  // Another object of this process saves the file; this one sees it once it
  // takes the commit in, and a reopen reads it too.
  {
    std::unique_ptr<Zezuvaze> other = Zezuvaze::Open(path_, 1, "other");
    EXPECT_EQ(bound(*other), "chapter");
    other->Infobase_RunOperation([&] {
      store::Container_WriteItem(other->change_container(), store::kSettingPartitionLevel, bytes_of(book_));
    });
    other->Infobase_Save();
    EXPECT_EQ(bound(*other), "book");
    bound(*ib_);
    ib_->Infobase_RunOperation([] {});
    EXPECT_EQ(bound(*ib_), "book");
    other->Infobase_RunOperation([&] {
      store::Container_RemoveNamed(other->change_container(), store::kSettingPartitionLevel);
    });
    other->Infobase_Save();
  }
  ib_->Infobase_RunOperation([] {});
  EXPECT_EQ(bound(*ib_), "none");
  // The unsaved changes go with the change container when the level moves.
  ib_->Infobase_RunOperation([&] {
    store::Container_WriteItem(ib_->change_container(), store::kSettingPartitionLevel, bytes_of(book_));
  });
  EXPECT_EQ(bound(*ib_), "book");
  ASSERT_TRUE(ib_->Infobase_SetAccessLevel(3));
  EXPECT_EQ(bound(*ib_), "none");
  view_.reset();
  ib_.reset();
  ib_ = Zezuvaze::Open(path_, 1, "reader");
  view_ = std::make_unique<InfobaseQueryView>(*ib_);
  EXPECT_EQ(bound(*ib_), "none");
}

TEST_F(InfobaseQueryTest, AnEvaluationPathDeeperThanItsRoomIsNeverTakenAsUnchanged) {
  std::string text;
  for (int i = 0; i < 29; ++i) text += i % 2 ? "[or: absent " : "[and: the ";
  text += "light";
  for (int i = 0; i < 29; ++i) text += "]";
  std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(*view_, text);
  if (q->has_error()) GTEST_SKIP() << q->error_text();
  EXPECT_EQ(query::CompiledQuery_EvaluateSet(*q, *view_) != nullptr, true);
  EXPECT_EQ(query::EvalPath_Current().depth, 0);
}

// ---- Ranked queries ----

// The ranked page of a query: its records with their relevance, "r:p"
// (record and percent), in tumbler order.
std::string Ranked(query::EvalInfobase& view, query::CompiledQuery& q, std::unique_ptr<query::RecordSet>* hits = nullptr) {
  std::unique_ptr<query::StreamSet> result;
  std::unique_ptr<query::RecordSet> hit_set;
  query::Query_EvaluatePage(q, view, nullptr, nullptr, &result, &hit_set);
  std::string out;
  int32_t i = 0;
  if (result->Rewind()) do {
      store::Tumbler t;
      result->CopyCurrent(&t);
      int64_t relevance = -1;
      double score = 0;
      EXPECT_TRUE(query::Ranking_MemberRelevance(*result, i++, &relevance, &score));
      out += (out.empty() ? "" : " ") + TumblerText(t) + ":" + std::to_string(relevance);
    } while (result->Next());
  if (hits) *hits = std::move(hit_set);
  return out;
}

TEST_F(InfobaseQueryTest, RankedQueriesScoreByTheReferenceFormula) {
  // Lengths off: every record counts as of average length, so that the
  // scores below are the formula's with sqrt(L / average) = 1.
  ib_->Infobase_RunOperation([&] {
    const uint8_t off[4] = {0, 0, 0, 0};
    store::Container_WriteItem(ib_->change_container(), query::kSettingLengthNormalization, off);
  });
  // god: 1.1.1 1.2.1; light: 1.2.1 2.1.2 (equal n, so equal idf): 1.2.1
  // scores 2 x idf / 2, the others idf / 2. Two asked: the tie keeps the
  // record scored first.
  EXPECT_EQ(Ranked(*view_, *Compile("[rank,2:[sum: light god]]")), "1.1.1:50 1.2.1:100");
  EXPECT_EQ(Ranked(*view_, *Compile("[rank,5:[sum: light god]]")), "1.1.1:50 1.2.1:100 2.1.2:50");
  // A scalar weight of 3 on light: 1.2.1 (3 + 1), 2.1.2 3, 1.1.1 1.
  EXPECT_EQ(Ranked(*view_, *Compile("[rank,5:[sum:[scalar,3: light] god]]")), "1.1.1:25 1.2.1:100 2.1.2:75");
  // Terms that are all empty give an empty ranked set.
  std::unique_ptr<query::CompiledQuery> none = Compile("[rank,5:[sum: absent]]");
  EXPECT_EQ(Ranked(*view_, *none), "");
  EXPECT_EQ(none->Count(), 0);

  // With lengths: the scores are the formula's over the stored lengths and
  // the collection's statistics.
  ib_->Infobase_RunOperation([&] {
    const uint8_t on[4] = {1, 0, 0, 0};
    store::Container_WriteItem(ib_->change_container(), query::kSettingLengthNormalization, on);
  });
  std::unique_ptr<query::CompiledQuery> q = Compile("[rank,5:[sum: the god]]");
  std::unique_ptr<query::StreamSet> result;
  std::unique_ptr<query::RecordSet> hits;
  query::Query_EvaluatePage(*q, *view_, nullptr, nullptr, &result, &hits);
  const query::RankingStatistics stats =
      query::Ranking_Statistics(ib_->change_container(), ib_->Infobase_GetContainer(), ib_->text_field());
  EXPECT_EQ(int32_t(stats.records), query::Infobase_TextFieldSet(*view_)->Count());
  query::RecordLengths lengths(ib_->change_container(), ib_->Infobase_GetContainer(), ib_->text_field());
  // the: 1.1.1 (twice), 1.1.2, 2.1.1, 2.1.2 (n = 4); god: 1.1.1 1.2.1 (n = 2).
  struct Expect {
    std::initializer_list<uint32_t> record;
    uint32_t the, god;
  };
  const Expect expect[] = {{{1, 1, 1}, 2, 1}, {{1, 1, 2}, 1, 0}, {{1, 2, 1}, 0, 1}, {{2, 1, 1}, 1, 0}, {{2, 1, 2}, 1, 0}};
  std::vector<double> raw;
  for (const Expect& e : expect) {
    const uint64_t length = lengths.Length(MakeTumbler(e.record));
    EXPECT_GT(length, 0u);
    raw.push_back(query::Ranking_TermScore(1, 1 - std::log(4.0) / std::log(stats.records + 2.0), e.the, length,
                                           stats.average, 1) +
                  query::Ranking_TermScore(1, 1 - std::log(2.0) / std::log(stats.records + 2.0), e.god, length,
                                           stats.average, 1));
  }
  const double best = *std::max_element(raw.begin(), raw.end());
  ASSERT_EQ(result->Count(), 5);
  for (int32_t i = 0; i < 5; ++i) {
    int64_t relevance = 0;
    double score = 0;
    ASSERT_TRUE(query::Ranking_MemberRelevance(*result, i, &relevance, &score));
    EXPECT_NEAR(score, raw[size_t(i)] / best, 1e-12) << i;
  }
}

TEST_F(InfobaseQueryTest, ALaterIndexUpdateKeepsTheCollectionAndItsRanking) {
  const auto statistics = [&] {
    return query::Ranking_Statistics(ib_->change_container(), ib_->Infobase_GetContainer(), ib_->text_field());
  };
  const std::initializer_list<uint32_t> records[] = {{1, 1, 1}, {1, 2, 1}, {2, 1, 2}, {3, 1, 5}};
  const auto lengths = [&] {
    query::RecordLengths l(ib_->change_container(), ib_->Infobase_GetContainer(), ib_->text_field());
    std::vector<uint32_t> out;
    for (auto r : records) out.push_back(l.Length(MakeTumbler(r)));
    return out;
  };
  const query::RankingStatistics before = statistics();
  const std::vector<uint32_t> lengths_before = lengths();
  // A second update indexes one more record holding "light" three times.
  RecordId fourth{};
  ib_->Infobase_RunOperation([&] { fourth = Put({4}, {}, Text().Words("light light light ")); });
  ib_->Infobase_Save();
  Index_Update(*ib_);
  EXPECT_EQ(statistics().records, before.records + 1);
  EXPECT_EQ(int32_t(statistics().records), query::Infobase_TextFieldSet(*view_)->Count());
  // The records indexed before keep their own lengths: the update's size
  // codes reached the file beside the older ones.
  EXPECT_EQ(lengths(), lengths_before);
  // light: 1.2.1 and 2.1.2 once, 4 three times: 4 is the best.
  const std::string ranked = Ranked(*view_, *Compile("[rank,5:[sum: light]]"));
  EXPECT_EQ(ranked.substr(ranked.rfind(' ') + 1), "4:100") << ranked;
  EXPECT_EQ(ranked.find(":100"), ranked.rfind(":100")) << ranked;

  // A third update takes record 4 out and makes 1.2.1 longer: the codes of
  // the records around them stay with their records.
  std::vector<uint32_t> lengths_third = lengths();
  ib_->Infobase_RunOperation([&] {
    ib_->Infobase_DestroyRecord(fourth);
    store::RecordItem item(&ib_->change_container());
    item.Clear();
    item.rec().position = MakeTumbler({1, 2, 1});
    ASSERT_EQ(store::Item_Load(item, store::kIndex1), 1);
    const std::string text =
        Text().Words("light light light light light and more light after the light of the first day ").Bytes();
    ib_->Infobase_StoreRecord(item.rec().id, item.rec().position, item.rec().level,
                              std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
  ib_->Infobase_Save();
  Index_Update(*ib_);
  EXPECT_EQ(statistics().records, before.records);
  const std::vector<uint32_t> after_third = lengths();
  EXPECT_GT(after_third[1], lengths_third[1]);
  lengths_third[1] = after_third[1];
  EXPECT_EQ(after_third, lengths_third);
  const std::string reranked = Ranked(*view_, *Compile("[rank,5:[sum: light]]"));
  // In record order: 1.2.1, now the longest, has "light" seven times.
  EXPECT_EQ(reranked.substr(0, 10), "1.2.1:100 ") << reranked;
  EXPECT_EQ(reranked.find(":100"), reranked.rfind(":100")) << reranked;
  EXPECT_EQ((" " + reranked).find(" 4:"), std::string::npos) << reranked;
}

// A ranked query with lengths counts the collection in the walk that finds
// the lengths, holding its records until the count is known; beyond the
// limit it counts apart and scores the rest as they come. Wherever the
// limit falls (after the first record, the second, in the middle, never),
// the records and their scores are the same to the last bit, before and
// after a second index update (which leaves two levels of size codes) and
// with records changed since the last save.
TEST_F(InfobaseQueryTest, RankingWithLengthsScoresAlikeWhereverTheCountIsTaken) {
  ib_->Infobase_RunOperation([&] {
    const uint8_t on[4] = {1, 0, 0, 0};
    store::Container_WriteItem(ib_->change_container(), query::kSettingLengthNormalization, on);
  });
  const auto scored = [&](const std::string& text) {
    std::unique_ptr<query::StreamSet> result;
    std::unique_ptr<query::RecordSet> hits;
    query::Query_EvaluatePage(*Compile(text), *view_, nullptr, nullptr, &result, &hits);
    std::vector<std::pair<std::string, double>> out;
    int32_t i = 0;
    if (result->Rewind()) do {
        store::Tumbler t;
        result->CopyCurrent(&t);
        int64_t relevance = 0;
        double score = 0;
        EXPECT_TRUE(query::Ranking_MemberRelevance(*result, i++, &relevance, &score));
        out.emplace_back(TumblerText(t), score);
      } while (result->Next());
    return out;
  };
  const char* queries[] = {"[rank,5:[sum: the god]]", "[rank,2:[sum: light god]]", "[rank,9:[sum: the light names]]",
                           "[rank,3:[sum:[scalar,3: light] the]]"};
  const auto check = [&](const char* state) {
    for (const char* text : queries) {
      const size_t before = query::Ranking_SetWaitingLimit(0);
      const auto expected = scored(text);
      EXPECT_FALSE(expected.empty()) << state << " " << text;
      for (size_t limit : {1, 2, 3}) {
        query::Ranking_SetWaitingLimit(limit);
        EXPECT_EQ(scored(text), expected) << state << " " << text << " waiting " << limit;
      }
      query::Ranking_SetWaitingLimit(before);
      // The memory the waiting records take ends the waiting as well: after
      // the first record (a key of three parts and up to three terms make 9
      // words at most) and after a few.
      for (size_t words : {1, 9, 20}) {
        const size_t words_before = query::Ranking_SetWaitingWords(words);
        EXPECT_EQ(scored(text), expected) << state << " " << text << " waiting words " << words;
        query::Ranking_SetWaitingWords(words_before);
      }
    }
  };
  check("indexed once");
  ib_->Infobase_RunOperation([&] { Put({4}, {}, Text().Words("light of the light and the god of light ")); });
  ib_->Infobase_Save();
  Index_Update(*ib_);
  check("indexed twice");
  ib_->Infobase_RunOperation([&] { Put({5}, {}, Text().Words("the light unsaved ")); });
  check("changed since");
}

// A ranked query with lengths keeps the record lengths of a saved infobase
// for the next one. Whatever changes between two queries - a record added
// and indexed, a record's text made longer, another user's commit, changes
// not yet saved and their rollback - the kept lengths give the records and
// scores, to the last bit, of a query that walks the text field's set
// afresh; each indexed change moves the scores.
TEST_F(InfobaseQueryTest, RankedLengthsKeptBetweenQueriesFollowTheInfobasesChanges) {
  const uint8_t on[4] = {1, 0, 0, 0};
  ib_->Infobase_RunOperation(
      [&] { store::Container_WriteItem(ib_->change_container(), query::kSettingLengthNormalization, on); });
  ib_->Infobase_Save();
  const auto scored = [&](query::EvalInfobase& view, const std::string& text) {
    std::unique_ptr<query::StreamSet> result;
    std::unique_ptr<query::RecordSet> hits;
    query::Query_EvaluatePage(*Compile(text), view, nullptr, nullptr, &result, &hits);
    std::vector<std::pair<std::string, double>> out;
    int32_t i = 0;
    if (result->Rewind()) do {
        store::Tumbler t;
        result->CopyCurrent(&t);
        int64_t relevance = 0;
        double score = 0;
        EXPECT_TRUE(query::Ranking_MemberRelevance(*result, i++, &relevance, &score));
        out.emplace_back(TumblerText(t), score);
      } while (result->Next());
    return out;
  };
  const char* queries[] = {"[rank,5:[sum: the god]]", "[rank,9:[sum: the light names]]", "[rank,3:[sum: heaven earth]]"};
  using Scores = std::vector<std::vector<std::pair<std::string, double>>>;
  const auto all = [&](query::EvalInfobase& view) {
    Scores out;
    for (const char* q : queries) out.push_back(scored(view, q));
    return out;
  };
  const auto walked = [&](query::EvalInfobase& view) {
    const bool before = query::Ranking_SetLengthTables(false);
    Scores out = all(view);
    query::Ranking_SetLengthTables(before);
    return out;
  };
  Scores last;
  const auto check = [&](const char* state, bool moved) {
    const Scores expected = walked(*view_);
    EXPECT_EQ(all(*view_), expected) << state;
    EXPECT_EQ(all(*view_), expected) << state << ", asked again";
    if (moved) EXPECT_NE(expected, last) << state;
    last = expected;
  };
  check("saved", false);
  ib_->Infobase_RunOperation([&] { Put({4}, {}, Text().Words("light of the light and the god of light ")); });
  ib_->Infobase_Save();
  Index_Update(*ib_);
  check("a record added", true);
  ib_->Infobase_RunOperation([&] {
    Put({1, 1, 1}, {}, Text().Words("in the beginning God created the heaven and the earth and all that is in them "));
  });
  ib_->Infobase_Save();
  Index_Update(*ib_);
  check("a text made longer", true);
  {
    std::unique_ptr<Zezuvaze> other = Zezuvaze::Open(path_, 1, "other");
    other->Infobase_RunOperation([&] {
      testing::WriteRecord(*other, MakeTumbler({5}), {}, Text().Words("god and the light of god ").Bytes());
    });
    other->Infobase_Save();
    Index_Update(*other);
  }
  check("another user's commit", true);
  const Scores committed = last;
  // A record written and not yet saved (the index answers as before), and
  // its rollback.
  ib_->Infobase_RunOperation([&] { Put({4}, {}, Text().Words("light of the light and the god of light ")); });
  check("changed since the save", false);
  ib_->Infobase_Rollback();
  check("rolled back", false);
  EXPECT_EQ(last, committed);
}

TEST_F(InfobaseQueryTest, ARankedQueryBoundToALevelRanksItsSections) {
  std::unique_ptr<query::CompiledQuery> q = Compile("[rank,5:[sum: heaven names]]");
  q->BindId(chapter_);
  std::unique_ptr<query::RecordSet> hits;
  const std::string found = Ranked(*view_, *q, &hits);
  EXPECT_EQ(found.substr(0, 6), "1.1.1:");
  EXPECT_NE(found.find(" 2.1.1:"), std::string::npos) << found;
  ASSERT_TRUE(hits);
  EXPECT_EQ(Members(*hits), "1.1 1.2 2.1 3");
  EXPECT_EQ(q->Count(), 2);
}

// ---- Proximity on fields with and without word positions ----

class InfobaseProximityTest : public testing::InfobaseFixture {
 protected:
  InfobaseProximityTest() : InfobaseFixture("kelto_prox") {}

  void SetUp() override {
    InfobaseFixture::SetUp();
    InfobaseCreateOptions options;
    // The same words in the text, in a field that keeps positions and in
    // one that does not.
    options.fields = {{"Placed", kFieldClassField, 1, 0x11}, {"Notes", kFieldClassField, 1, 0x01}};
    const std::string path = dir_.Path("prox.nfo");
    Zezuvaze::Create(path, options);
    ib_ = Zezuvaze::Open(path, 1, "reader");
    view_ = std::make_unique<InfobaseQueryView>(*ib_);
    ASSERT_TRUE(ib_->NamedItem_FindByName("Placed", 2, &placed_));
    ASSERT_TRUE(ib_->NamedItem_FindByName("Notes", 2, &notes_));
    const std::vector<std::vector<std::string>> records = {
        {"alpha beta gamma"},
        {"alpha gamma beta"},
        {"beta delta delta delta alpha"},
        {"alpha delta delta delta delta delta beta"},
        {"alpha delta", "beta gamma"},  // two paragraphs
        {"gamma alpha beta", "delta"},
        {"alphabet betamax"},
    };
    ib_->Infobase_RunOperation([&] {
      uint32_t n = 0;
      for (const auto& paragraphs : records) {
        Text t;
        const RecordId* targets[] = {nullptr, &placed_, &notes_};
        for (const RecordId* field : targets) {
          for (size_t i = 0; i < paragraphs.size(); ++i) {
            if (i > 0) t.Para();
            if (field) {
              t.Field(*field, paragraphs[i]);
            } else {
              t.Words(paragraphs[i] + " ");
            }
          }
          t.Para();
        }
        testing::WriteRecord(*ib_, MakeTumbler({++n}), RecordId{}, t.Bytes());
      }
    });
    ib_->Infobase_Save();
    Index_Update(*ib_);
  }
  void TearDown() override {
    view_.reset();
    ib_.reset();
    InfobaseFixture::TearDown();
  }

  std::string Find(const std::string& text) {
    std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(*view_, text);
    EXPECT_FALSE(q->has_error()) << text << ": " << q->error_text();
    std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, *view_);
    std::string out;
    if (set && set->Rewind()) do {
        store::Tumbler t;
        set->CopyCurrent(&t);
        out += (out.empty() ? "" : " ") + TumblerText(t);
      } while (set->Next());
    return out;
  }

  std::unique_ptr<Zezuvaze> ib_;
  std::unique_ptr<InfobaseQueryView> view_;
  RecordId placed_{}, notes_{};
};

TEST_F(InfobaseProximityTest, AFieldWithoutPositionsFindsWhatPositionsFind) {
  const struct {
    const char* query;
    const char* records;
  } cases[] = {
      {"[orderedprox,0: alpha beta]", "1 6"},
      {"[orderedprox,5: alpha beta]", "1 2 5 6"},  // 4: too far; 3: beta first
      {"[windowprox,5: alpha beta]", "1 2 3 5 6"},
      {"[paraorderedprox,0: alpha beta]", "1 2 4 6"},  // 5: a paragraph between
      {"[parawindowprox,0: beta alpha]", "1 2 3 4 6"},
      {"[orderedprox,0: alph* beta]", "1 6"},  // a pattern, an exact word
      {"[orderedprox,0: alph* beta*]", "1 6 7"},
      {"[orderedprox,0: alpha absent]", ""},
      {"[windowprox,3: gamma beta alpha]", "1 2 6"},
  };
  for (const auto& c : cases) {
    const std::string q = c.query;
    EXPECT_EQ(Find(q), c.records) << "text: " << q;
    EXPECT_EQ(Find("[field,Placed:" + q + "]"), c.records) << "with positions: " << q;
    EXPECT_EQ(Find("[field,Notes:" + q + "]"), c.records) << "without positions: " << q;
  }
  // The scanned result places its hits like the positional one: the words
  // of each match, once each, and the matches counted.
  for (const char* field : {"Placed", "Notes"}) {
    std::unique_ptr<query::CompiledQuery> q =
        query::Infobase_CompileQuery(*view_, std::string("[field,") + field + ":[orderedprox,0: alpha beta]]");
    ASSERT_TRUE(q->root);
    q->root->kind_word |= query::kNodeHitCounts;
    std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, *view_);
    ASSERT_TRUE(set && set->RewindAll()) << field;
    std::vector<uint32_t> positions;
    set->CurrentPositions(&positions);
    ASSERT_EQ(positions.size(), 2u) << field;
    EXPECT_EQ(positions[1], positions[0] + 1) << field;
    EXPECT_EQ(set->CurrentCount(), 1u) << field;
  }
}

}  // namespace
}  // namespace kelto::api
