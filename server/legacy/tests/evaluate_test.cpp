// Evaluation of 3.x queries over a fixture described as books, chapters
// and verses of words: every query's result equals the answer computed
// straight from the description; counts, partitions, replaced and
// cancelled queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_query_fixture.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/v3_evaluate.h"
#include "server/legacy/v3_scratch.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using namespace fixture;
using namespace qfixture;
// The index of the description: postings per word, level sets and section
// ranges, written as hit sets.
class FixtureIndex final : public V3QueryIndex {
 public:
  // The description is kept by reference and must outlive the index. The level sets have to be
  // complete before the section ranges are built, because the ranges are paired from them.
  explicit FixtureIndex(const Description& d) : d_(d) {
    for (const auto& [key, words] : d.records) {
      for (const auto& w : words) postings_[w].insert(key);
      levels_[d.LevelOf(key)].insert(key);
    }
    // Sections of level l end at the next record of level 1 to l.
    for (uint32_t l = 1; l <= 2; ++l) {
      Keys ends;
      // A section also ends where a section of a higher level begins, so the ends for level 2 are
      // the records of levels 1 and 2 together: chapter {1, 2} ends at {1, 3}, or at {2} if it is
      // the last of its book. The start records are among the ends too.
      for (uint32_t j = 1; j <= l; ++j) ends.insert(levels_[j].begin(), levels_[j].end());
      auto starts = Store(levels_[l]);
      auto upto = Store(ends);
      ranges_[l] = std::make_unique<V3HitSet>();
      ranges_[l]->PairRanges(file_, *starts, *upto, nullptr);
    }
  }

  V3PageContainer& WorkFile() override { return file_; }
  // Answers with the union of the postings of all stored words that match one of the given words
  // or patterns. The call is counted before a conflict can be thrown, so failed attempts raise
  // lookups as well. No match gives a null pointer, not an empty set.
  std::unique_ptr<V3HitSet> Words(uint32_t, const std::string& words, V3Progress* progress) override {
    ++lookups;
    if (conflicts > 0) {
      // Another user's save changed a page under the look-up.
      --conflicts;
      // The flag has to be set before the throw, so that the evaluation finds the cancel already
      // there when it handles the error.
      if (progress != nullptr && cancel_on_conflict) progress->cancel = 1;
      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 1, kV3MsgPageOutOfDate, 0u);
    }
    Keys out;
    // The words stand one after another, each closed by a NUL, as in cat NUL dog NUL; an empty
    // word ends the list. The last word needs its NUL too, since the next start is taken as one
    // past it.
    for (size_t at = 0; at < words.size();) {
      const size_t end = words.find('\0', at);
      const std::string w = words.substr(at, end - at);
      at = end + 1;
      if (w.empty()) break;
      for (const auto& [word, keys] : postings_) {
        if (V3Wildcard_Compare(w.c_str(), word.c_str()) == 0) out.insert(keys.begin(), keys.end());
      }
    }
    if (out.empty()) return nullptr;
    auto s = Store(out);
    // A look-up long enough to reach a report.
    if (progress != nullptr) {
      // The ticks come after lookups was raised and before the node's count can be known. A
      // callback run from here during the second look-up therefore sees two look-ups and a count
      // still below zero, which is how the replacement test finds this moment.
      for (int i = 0; i < 256; ++i) progress->Tick();
    }
    return s;
  }
  std::unique_ptr<V3HitSet> FieldValue(uint32_t, const std::string&, uint16_t, V3Progress*) override { return nullptr; }
  // An unknown level gives an empty set here, not a null pointer as in Words, because operator[]
  // adds a missing entry.
  std::unique_ptr<V3HitSet> Level(uint32_t level, V3Progress*) override { return Store(levels_[level]); }
  std::unique_ptr<V3HitSet> Group(const std::string&, V3Progress*) override { return nullptr; }
  std::unique_ptr<V3HitSet> Field(uint32_t, V3Progress*) override { return nullptr; }
  // Takes in every record of the description, including those without words.
  std::unique_ptr<V3HitSet> TextTerm(V3Progress*) override {
    Keys all;
    for (const auto& r : d_.records) all.insert(r.first);
    return Store(all);
  }
  std::unique_ptr<V3HitSet> Heading(uint32_t, const std::string&, V3Progress*) override { return nullptr; }
  // The pointer is lent: the index keeps the ranges and the caller must not delete them. Levels
  // other than 1 and 2 have none.
  V3HitSet* LevelRanges(uint32_t level) override {
    auto it = ranges_.find(level);
    return it == ranges_.end() ? nullptr : it->second.get();
  }
  // Replays the words of one record in order. The text and length must be set before WordInScope,
  // and the text pointer leads into the description's own string. A key that is not in the
  // description makes at() throw.
  void ScanRecord(const V3PositionKey& key, V3WordConsumer& consumer, bool) override {
    const Key k(key.c.begin(), key.c.begin() + key.count);
    for (const auto& w : d_.records.at(k)) {
      consumer.word_text = w.c_str();
      consumer.word_length = static_cast<uint16_t>(w.size());
      consumer.WordInScope(kScopeText, 0);
      consumer.EndWord();
    }
  }
  // Must stay the scope that ScanRecord reports its words in.
  uint32_t TextScope() override { return kScopeText; }

  // Writes the keys as a finished hit set on the index's own page file, so the set must not be
  // used after the index is gone. Empty input still gives a set, without entries.
  std::unique_ptr<V3HitSet> Store(const Keys& keys) {
    auto s = std::make_unique<V3HitSet>();
    s->OpenWrite(file_);
    for (const Key& k : keys) s->Append(K(k));
    s->Finish();
    s->MarkDiscard();
    return s;
  }

  void Refresh() override { ++refreshes; }

  // Nothing in the class sets these back to zero. A test either compares with a value it noted
  // earlier or resets them itself.
  int lookups = 0, conflicts = 0, refreshes = 0;
  bool cancel_on_conflict = false;

 private:
  const Description& d_;
  // Declared before ranges_, and so destroyed after it: the range sets are stored in this file.
  V3MemoryPageFile file_;
  std::map<std::string, Keys> postings_;
  std::map<uint32_t, Keys> levels_;
  std::map<uint32_t, std::unique_ptr<V3HitSet>> ranges_;
};

class EvaluateTest : public LegacyTest {
 protected:
  // d_ has to be declared before index_ and brute_, since members are initialised in that order
  // and both are built from it.
  EvaluateTest() : d_(MakeDescription(17, 3, 4, 6)), index_(d_), brute_(d_) {}
  // The partition found by the parser is dropped; tests give Evaluate its number directly. Nodes
  // come with operands before their operator, so "apple pie" becomes apple, pie, and, and the last
  // node's count is that of the whole query.
  std::vector<V3QueryNode> Parse(const std::string& q) {
    V3Partition p;
    return V3QueryParser_Parse(names_, q, p);
  }
  Description d_;
  FixtureIndex index_;
  BruteForce brute_;
  FakeNames names_;
};

TEST_F(EvaluateTest, ResultsEqualTheAnswerFromTheDescription) {
  const char* queries[] = {
      "apple", "apple pie", "apple | tea", "apple ~ tea", "not apple", "^apple ^pie", "a*", "gr?en sun",
      "(apple | red) ~ (cat dog)", "\"apple pie\"", "\"apple pie\"/2", "\"red cat dog\"", "\"apple pie\"@1",
      "\"tea sun red\"@1", "\"tea sun red\"@3", "\"green tea\"/1 | cat", "[Level Chapter: apple]",
      "[Level Chapter: apple pie]", "[Level Book: apple | sun dog]", "[Level Chapter: apple ~ red]",
      "[Level Book: \"cat dog\"]", "nothing", "apple nothing", "book",
  };
  for (const char* q : queries) {
    auto nodes = Parse(q);
    // Both sides work from the same parsed nodes, so a query the parser misreads would not show up
    // here, just a difference in evaluation.
    const Keys want = brute_.Evaluate(nodes);
    V3HitList list;
    V3Query_Evaluate(list, index_, 0, nodes, {});
    EXPECT_EQ(Result(list), want) << q;
    // A query without hits must end with a count of 0, not with -1, which stands for unknown.
    EXPECT_EQ(nodes.back().hits, static_cast<int32_t>(want.size())) << q;
  }
}

TEST_F(EvaluateTest, RandomQueriesEqualTheAnswerFromTheDescription) {
  static const char* kTerms[] = {"apple", "pie", "green", "tea", "red", "cat", "dog", "sun", "s*", "?at"};
  // The seed is fixed, but several cases below call gen or rng twice in one + expression, whose
  // order C++ leaves open, so another compiler may draw other queries. The failure message carries
  // the query itself.
  std::mt19937 rng(23);
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Below depth 2 the pick is a plain term, which ends the recursion. Above that, 0, 7 and 8
    // reach the default, so about a third of the picks are terms.
    const int pick = depth > 2 ? 0 : static_cast<int>(rng() % 9);
    switch (pick) {
      case 1: return gen(depth + 1) + " " + gen(depth + 1);
      case 2: return "(" + gen(depth + 1) + " | " + gen(depth + 1) + ")";
      case 3: return "(" + gen(depth + 1) + " ~ " + gen(depth + 1) + ")";
      case 4: return "^" + gen(depth + 1);
      case 5: {
        std::string p = "\"";
        const int n = 2 + static_cast<int>(rng() % 2);
        std::set<int> used;
        for (int i = 0; i < n; ++i) {
          int t;
          // Draws again until the term is new, so a phrase never repeats a word. The first eight
          // terms leave out the two with wildcards.
          do t = static_cast<int>(rng() % 8); while (!used.insert(t).second);
          p += std::string(i ? " " : "") + kTerms[t];
        }
        p += "\"";
        if (rng() % 2) p += (rng() % 2 ? "/" : "@") + std::to_string(1 + rng() % 4);
        return p;
      }
      case 6: return "[Level " + std::string(rng() % 2 ? "Book" : "Chapter") + ": " + gen(depth + 1) + "]";
      default: return kTerms[rng() % 10];
    }
  };
  for (int i = 0; i < 150; ++i) {
    const std::string q = gen(0);
    auto nodes = Parse(q);
    // A list ending in an error is evaluated up to the error, so without this check a malformed
    // query could still compare equal.
    ASSERT_NE(nodes.back().code, kV3NodeError) << q;
    const Keys want = brute_.Evaluate(nodes);
    V3HitList list;
    V3Query_Evaluate(list, index_, 0, nodes, {});
    ASSERT_EQ(Result(list), want) << q;
  }
}

TEST_F(EvaluateTest, CountsAndPartitions) {
  auto nodes = Parse("apple pie");
  V3HitList list;
  V3Query_Evaluate(list, index_, 0, nodes, {});
  const Keys apple = brute_.Evaluate(Parse("apple")), pie = brute_.Evaluate(Parse("pie"));
  EXPECT_EQ(nodes[0].hits, static_cast<int32_t>(apple.size()));
  EXPECT_EQ(nodes[1].hits, static_cast<int32_t>(pie.size()));
  // Within the partition of chapters, counts are chapters with a hit.
  auto scoped = Parse("apple");
  V3HitList in_chapters;
  V3Query_Evaluate(in_chapters, index_, 2, scoped, {});
  std::set<Key> chapters;
  for (const Key& k : apple) {
    if (k.size() >= 2) chapters.insert({k[0], k[1]});
  }
  // Hits in {1, 2, 3} and {1, 2, 5} count once, as chapter {1, 2}; a hit in a book's own record
  // {1} has no chapter and is left out. The result list below still holds the records themselves.
  EXPECT_EQ(scoped[0].hits, static_cast<int32_t>(chapters.size()));
  Keys inside;
  for (const Key& k : apple) {
    if (k.size() >= 2) inside.insert(k);
  }
  EXPECT_EQ(Result(in_chapters), inside);
  // A list ending in an error evaluates what stands before it.
  auto broken = Parse("apple \"pie");
  V3HitList partial;
  V3Query_Evaluate(partial, index_, 0, broken, {});
  EXPECT_EQ(broken.back().code, kV3NodeError);
  EXPECT_EQ(broken.back().hits, 0);
}

TEST_F(EvaluateTest, AReplacedQueryKeepsItsPrefixAndCancelEndsIt) {
  // "apple" is evaluated, then replaced by "apple pie": only pie and the
  // and are looked up again.
  auto nodes = Parse("apple");
  int calls = 0;
  int lookups_at_replace = 0;
  V3HitList list;
  V3Query_Evaluate(list, index_, 0, nodes, [&](const std::vector<V3QueryNode>& seen, V3EvalPending& pending) {
    ++calls;
    // The replacement is handed over once: lookups_at_replace is no longer zero afterwards,
    // because apple has been looked up by then.
    if (seen.size() == 1 && seen[0].hits >= 0 && !pending.held && lookups_at_replace == 0) {
      lookups_at_replace = index_.lookups;
      pending.held = true;
      pending.nodes = Parse("apple pie");
      return 0;
    }
    // Returning 1 ends the evaluation, here when the and node has its count. The limit of 1000
    // calls keeps the test from hanging if that never happens.
    return (seen.size() == 3 && seen[2].hits >= 0) || calls > 1000 ? 1 : 0;
  });
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_EQ(index_.lookups - lookups_at_replace, 1);  // pie alone
  EXPECT_EQ(Result(list), brute_.Evaluate(Parse("apple pie")));
  EXPECT_EQ(nodes[2].hits, static_cast<int32_t>(brute_.Evaluate(Parse("apple pie")).size()));

  // "apple pie" replaced by "apply pie" while pie is looked up: the work is
  // obsolete, evaluation starts again at the first node.
  auto first = Parse("apple pie");
  bool replaced = false;
  V3HitList again;
  const int before = index_.lookups;
  V3Query_Evaluate(again, index_, 0, first, [&](const std::vector<V3QueryNode>& seen, V3EvalPending& pending) {
    // A report from inside pie's look-up.
    if (!replaced && index_.lookups == before + 2 && seen[2].hits < 0) {
      replaced = true;
      pending.held = true;
      pending.nodes = Parse("red pie");
      return 0;
    }
    // Completion ends the run once the replacement was made. If it never was, calls grows with
    // each report after completion until the limit, and the check of replaced then fails.
    return seen.back().hits >= 0 && (replaced || ++calls > 1000) ? 1 : 0;
  });
  EXPECT_TRUE(replaced);
  EXPECT_EQ(first[0].text, "red");
  EXPECT_EQ(Result(again), brute_.Evaluate(Parse("red pie")));
  EXPECT_GE(index_.lookups - before, 4);  // apple, (pie cut short), red, pie

  // A cancel at the first report ends the evaluation with what it had.
  auto cancelled = Parse("apple pie tea");
  V3HitList stopped;
  V3Query_Evaluate(stopped, index_, 0, cancelled, [](const std::vector<V3QueryNode>&, V3EvalPending&) { return 1; });
  EXPECT_LE(Result(stopped).size(), brute_.Evaluate(Parse("apple")).size());
}

// A look-up that meets a page changed by another user is made again on
// refreshed files; one that keeps meeting them gives up after the bound,
// and a cancelled query does not retry.
TEST_F(EvaluateTest, ATermLookUpMeetingAChangedPageIsRetried) {
  const Keys want = brute_.Evaluate(Parse("apple pie"));
  {
    auto nodes = Parse("apple pie");
    index_.conflicts = 3;
    V3HitList list;
    V3Query_Evaluate(list, index_, 0, nodes, {});
    EXPECT_EQ(Result(list), want);
    // Each of the three failures costs one refresh, and the fourth attempt at apple succeeds, so
    // kV3TermRetries must be at least 4 for this to pass.
    EXPECT_EQ(index_.refreshes, 3);
    EXPECT_EQ(nodes.back().hits, static_cast<int32_t>(want.size()));
  }
  {
    auto nodes = Parse("apple");
    index_.conflicts = 1000;
    index_.refreshes = 0;
    V3HitList list;
    EXPECT_EQ(kelto::testing::Caught([&] { V3Query_Evaluate(list, index_, 0, nodes, {}); }).error_class(),
              srv::kErrPageOutOfDate);
    // The bound counts attempts, not refreshes: the last failure is passed on to the caller
    // without another refresh.
    EXPECT_EQ(index_.refreshes, kV3TermRetries - 1);
  }
  {
    // The client cancels while the look-up fails: the evaluation ends
    // without retrying and without an error.
    auto nodes = Parse("apple");
    index_.conflicts = 1000;
    index_.refreshes = 0;
    index_.cancel_on_conflict = true;
    V3HitList list;
    // The callback never asks for a cancel; that comes from Words alone, through the progress
    // object it is given.
    V3Query_Evaluate(list, index_, 0, nodes, [](const std::vector<V3QueryNode>&, V3EvalPending&) { return 0; });
    EXPECT_EQ(index_.refreshes, 0);
    EXPECT_TRUE(Result(list).empty());
  }
  index_.conflicts = 0;
  index_.cancel_on_conflict = false;
}

// Whatever report the client cancels at, or hands a replacement over at
// (and then another), each count handed back is unknown or exact, and the
// result belongs to the last query taken over.
TEST_F(EvaluateTest, CancelAndReplacementAtEveryReport) {
  const std::string queries[] = {"(apple | red) ~ (cat dog) tea", "\"apple pie\"@2 sun", "^tea [Level Book: cat]"};
  for (uint32_t partition : {0u, 2u}) {
    for (const std::string& q : queries) {
      auto full = Parse(q);
      V3HitList whole;
      // An undisturbed run supplies the exact counts that the interrupted runs are held against.
      V3Query_Evaluate(whole, index_, partition, full, {});
      int reports = 0;
      {
        auto nodes = Parse(q);
        V3HitList counting;
        V3Query_Evaluate(counting, index_, partition, nodes,
                         [&](const std::vector<V3QueryNode>& seen, V3EvalPending&) {
                           ++reports;
                           // Counts the reports up to and including the first one that shows the
                           // last node's count, so the loops below can interrupt at each of them.
                           return seen.back().hits >= 0 || reports > 2000 ? 1 : 0;
                         });
      }
      for (int at = 1; at <= reports; ++at) {
        auto nodes = Parse(q);
        V3HitList list;
        int calls = 0;
        V3Query_Evaluate(list, index_, partition, nodes, [&](const std::vector<V3QueryNode>& seen, V3EvalPending&) {
          for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].hits != -1) EXPECT_EQ(seen[i].hits, full[i].hits) << q << " node " << i << " at " << at;
          }
          return ++calls >= at ? 1 : 0;
        });
        for (size_t i = 0; i < nodes.size(); ++i) {
          if (nodes[i].hits != -1) EXPECT_EQ(nodes[i].hits, full[i].hits) << q << " node " << i << " at " << at;
        }
      }
      for (int at = 1; at <= reports; ++at) {
        auto nodes = Parse(q);
        // The second query extends q at its end, while the third puts red in front and so changes
        // the first node, leaving no common prefix to keep.
        const std::string second = q + " apple", third = "red " + q;
        V3HitList list;
        int calls = 0;
        V3Query_Evaluate(list, index_, partition, nodes, [&](const std::vector<V3QueryNode>& seen, V3EvalPending& pending) {
          ++calls;
          if (calls == at) {
            pending.held = true;
            pending.nodes = Parse(second);
            pending.partition = partition;
          } else if (calls == at + 1) {
            pending.held = true;
            pending.nodes = Parse(third);
            pending.partition = partition;
          }
          // The node count cannot tell the second query from the third, since both add one term to
          // q. What does is that both were handed over and nothing is held any more, so the nodes
          // seen are the third's.
          const bool done = calls > at + 1 && !pending.held && seen.size() == Parse(third).size() &&
                            seen.back().hits >= 0;
          return done || calls > 5000 ? 1 : 0;
        });
        auto want_nodes = Parse(third);
        V3HitList want;
        V3Query_Evaluate(want, index_, partition, want_nodes, {});
        ASSERT_EQ(nodes.size(), want_nodes.size()) << q << " at " << at;
        EXPECT_EQ(Result(list), Result(want)) << q << " at " << at;
        for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].hits, want_nodes[i].hits) << q << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kelto::legacy
