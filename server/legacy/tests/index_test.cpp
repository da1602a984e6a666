// Queries evaluated on a 3.x infobase file: the records of a book, chapter
// and verse description written with their word-coded text and index, the
// infobase opened by the engine, and every query's result through the
// file's index equal to the answer computed from the description. Also the
// index look-ups themselves: words, patterns, the text class, levels and
// their sections, headings and the records' text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_query_fixture.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_evaluate.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_index.h"

namespace kelto::legacy {
namespace {

using namespace fixture;
using namespace qfixture;

std::string TextOf(const std::vector<std::string>& words) {
  std::string t;
  for (const auto& w : words) t += (t.empty() ? "" : " ") + w;
  return t;
}

Keys All(V3HitSet* s) {
  Keys out;
  if (s == nullptr) return out;
  s->Rewind();
  V3PositionKey k;
  while (s->CurrentKey(k)) out.insert(Key(k.c.begin(), k.c.begin() + k.count));
  return out;
}

class IndexTest : public V3EngineSessionTest {
 protected:
  IndexTest() : d_(MakeDescription(29, 3, 4, 6)), brute_(d_) {}

  void SetUp() override {
    V3EngineSessionTest::SetUp();
    testing::TestInfobase ib;
    ib.levels = {{"Normal", 50}, {"Book", 1}, {"Chapter", 2}};
    ib.reserved_items = false;
    ib.items = QueryClassItems();
    const std::string path = testing::MakeTestInfobase(Path("books.nfo"), ib);
    std::vector<testing::TestRecord> records;
    for (const auto& [key, words] : d_.records) {
      // Capitals and punctuation the index folds and breaks away.
      std::string text = TextOf(words);
      if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
      records.push_back({key, d_.LevelOf(key), text + "."});
    }
    testing::AddTestRecords(path, records);
    handle_ = Open(path);
    ASSERT_NE(handle_, nullptr);
    index_ = std::make_unique<V3InfobaseIndex>(V3Infobase_Files(*handle_->infobase));
  }
  void TearDown() override {
    index_.reset();
    if (handle_ != nullptr) Close(handle_);
    V3EngineSessionTest::TearDown();
  }

  Keys Run(const std::string& q) {
    V3Partition p;
    auto nodes = V3QueryParser_Parse(names_, q, p);
    V3HitList list;
    V3Query_Evaluate(list, *index_, 0, nodes, {});
    return Result(list);
  }
  Keys Want(const std::string& q) {
    V3Partition p;
    return brute_.Evaluate(V3QueryParser_Parse(names_, q, p));
  }

  Description d_;
  BruteForce brute_;
  FakeNames names_;
  V3EngineHandle* handle_ = nullptr;
  std::unique_ptr<V3InfobaseIndex> index_;
};

TEST_F(IndexTest, LookUpsReadTheFilesIndex) {
  Keys apple, all;
  for (const auto& [key, words] : d_.records) {
    all.insert(key);
    if (std::find(words.begin(), words.end(), "apple") != words.end()) apple.insert(key);
  }
  const std::string one = std::string("apple") + '\0' + '\0';
  EXPECT_EQ(All(index_->Words(kText, one, nullptr).get()), apple);
  EXPECT_EQ(All(index_->Words(kText, std::string("Apple") + '\0' + '\0', nullptr).get()), apple);
  EXPECT_EQ(All(index_->Words(kText, std::string("*") + '\0' + '\0', nullptr).get()), all);
  EXPECT_EQ(index_->Words(kText, std::string("nothing") + '\0' + '\0', nullptr), nullptr);
  EXPECT_EQ(All(index_->TextTerm(nullptr).get()), all);
  // Levels and their sections: a book's section runs to the next book, a
  // chapter's to the next chapter or book.
  Keys books = {{1}, {2}, {3}};
  EXPECT_EQ(All(index_->LevelHits(1)), books);
  EXPECT_EQ(index_->LevelTable()[0], 50u);
  EXPECT_EQ(index_->LevelTable()[2], 2u);
  EXPECT_EQ(All(index_->LevelRanges(1)), (Keys{{1}, {2}, {2}, {3}, {3}, {kV3OpenEnd}}));
  const Keys chapter_ranges = All(index_->LevelRanges(2));
  EXPECT_TRUE(chapter_ranges.count({1, 4}) && chapter_ranges.count({2}) && chapter_ranges.count({2, 1}));
  EXPECT_EQ(index_->LevelRanges(77), nullptr);
  // A heading search: the records with text inside the sections of the
  // books whose heading reads "book 2".
  Keys in_book2;
  for (const Key& k : all) {
    if (k[0] == 2) in_book2.insert(k);
  }
  EXPECT_EQ(All(index_->Heading(1, "Book 2.", nullptr).get()), in_book2);
  EXPECT_EQ(index_->Heading(1, "book 9.", nullptr), nullptr);
  // The record's text comes back as written.
  const auto text = index_->RecordText(V3PositionKey{1, 1, 1});
  std::string want = TextOf(d_.records.at({1, 1, 1}));
  want[0] = static_cast<char>(std::toupper(want[0]));
  EXPECT_EQ(std::string(text.begin(), text.end()), want + ".");
}

TEST_F(IndexTest, QueriesOnTheFileEqualTheAnswerFromTheDescription) {
  const char* queries[] = {
      "apple", "apple pie", "apple | tea", "apple ~ tea", "not apple", "^apple ^pie", "a*", "gr?en sun",
      "(apple | red) ~ (cat dog)", "\"apple pie\"", "\"apple pie\"/2", "\"red cat dog\"", "\"apple pie\"@1",
      "\"tea sun red\"@3", "\"green tea\"/1 | cat", "[Level Chapter: apple]", "[Level Chapter: apple pie]",
      "[Level Book: apple | sun dog]", "[Level Chapter: apple ~ red]", "[Level Book: \"cat dog\"]", "nothing",
      "apple nothing", "book",
  };
  for (const char* q : queries) EXPECT_EQ(Run(q), Want(q)) << q;
  static const char* kTerms[] = {"apple", "pie", "green", "tea", "red", "cat", "dog", "sun", "s*", "?at"};
  std::mt19937 rng(31);
  for (int round = 0; round < 60; ++round) {
    std::string q = kTerms[rng() % 10];
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
      static const char* ops[] = {" ", " | ", " ~ "};
      q += ops[rng() % 3] + std::string(kTerms[rng() % 10]);
    }
    if (rng() % 4 == 0) q = "[Level Chapter: " + q + "]";
    EXPECT_EQ(Run(q), Want(q)) << q;
  }
}

// The engine's hit-list methods run a query into a hit-list handle whose
// count, keys and seeks answer from its result.
TEST_F(IndexTest, AQueryRunsIntoAHitListHandle) {
  V3Partition p;
  auto nodes = V3QueryParser_Parse(names_, "apple pie", p);
  const Keys want = Want("apple pie");
  ASSERT_FALSE(want.empty());
  V3RunQueryBlock run{};
  run.nodes = &nodes;
  ASSERT_EQ(Call(handle_, kV3RunQuery, run), 0) << V3Engine_LastErrorText();
  auto* list = static_cast<V3EngineHandle*>(run.list);
  EXPECT_EQ(nodes.back().hits, static_cast<int32_t>(want.size()));
  V3HitCountBlock count{};
  ASSERT_EQ(Call(list, kV3HitCount, count), 0);
  EXPECT_EQ(count.count, static_cast<int32_t>(want.size()));
  V3PositionKey key;
  V3HitKeyBlock at{};
  at.ordinal = static_cast<int32_t>(want.size()) - 1;
  at.key = &key;
  ASSERT_EQ(Call(list, kV3HitKey, at), 0);
  EXPECT_EQ(Key(key.c.begin(), key.c.begin() + key.count), *want.rbegin());
  at.ordinal = static_cast<int32_t>(want.size());
  EXPECT_NE(Call(list, kV3HitKey, at), 0);
  V3SeekHitBlock seek{};
  const V3PositionKey first = K(*want.begin());
  seek.key = &first;
  ASSERT_EQ(Call(list, kV3SeekHit, seek), 0);
  EXPECT_EQ(seek.ordinal, 0);
  EXPECT_EQ(seek.comparison, 0);
  const V3PositionKey past{99};
  seek.key = &past;
  ASSERT_EQ(Call(list, kV3SeekHit, seek), 0);
  EXPECT_LT(seek.comparison, 0);
  V3MethodBlock end{kV3DestroyHitList, kV3InterfaceVersion, sizeof end, 0, list};
  EXPECT_EQ(V3Engine_MethodEntry(&end), 0);
}

}  // namespace
}  // namespace kelto::legacy
