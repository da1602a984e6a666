/*
 * Compiles query texts against a fixture infobase and checks the node trees that come out: how
 * they are simplified, described, merged, cloned and compared, and how results and counts hang on
 * their nodes. Whole trees are compared as text, which Shape builds from the head each node writes
 * for itself. Result sets that count their living instances show who owns a result after it has
 * moved to another query or into a set cache. The hit map is checked through a callback that logs
 * its calls. One test replaces a function in the language module's entry table and has to put the
 * saved table back.
 */
#include "server/query/query_node.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/query/compiled_query.h"
#include "server/query/query_parser.h"
#include "server/query/tests/query_fixture.h"
#include "server/query/tests/query_messages.h"

namespace kelto::query {

namespace {

using fixture::FixtureInfobase;
using fixture::Id;

// Works depth first: the node's head, then "*" and the weight unless it is 1, then the children in
// round brackets with blanks between them. A rank over two words scaled by 3 gives "[rank](a*3
// b*3)". A null node gives "none", so a query that compiled to no tree can be compared like the
// others.
std::string Shape(const QueryTreeNode* n) {
  if (n == nullptr) return "none";
  // Describe cuts its text to the buffer, so a head of more than 255 characters would be compared
  // in its cut form.
  char head[256];
  n->Describe(head);
  std::string s = head;
  if (n->weight != 1) s += "*" + std::to_string(n->weight);
  if (!n->children.empty()) {
    s += "(";
    for (size_t i = 0; i < n->children.size(); ++i)
      s += (i ? " " : "") + Shape(n->children[i].get());
    s += ")";
  }
  return s;
}

// The buffer has exactly the given size, terminator included, which lets a test see where a node
// cuts its text: size 10 leaves nine characters and size 1 an empty string. The size must not be
// 0, because the buffer is read back as a terminated string.
std::string Describe(const QueryTreeNode& n, size_t size = 256) {
  std::vector<char> buffer(size);
  n.Describe(buffer);
  return buffer.data();
}

class QueryNodeTest : public QueryMessages {
 protected:

  // An error in the text is recorded as a failure but does not end the test. The query is returned
  // all the same, so a caller that goes straight to the root relies on the text being valid.
  std::unique_ptr<CompiledQuery> Compile(const std::string& text) {
    auto q = Infobase_CompileQuery(ib_, text);
    EXPECT_FALSE(q->has_error()) << text << ": " << q->error_text();
    return q;
  }

  // Built with the fixture object, before SetUp attaches the thread to the server state, and
  // destroyed after TearDown. Queries held in a test's local variables are gone before either
  // happens.
  FixtureInfobase ib_;
};

// An operator left with one operand gives way to it, and an unlabelled operator inside one of its
// own kind hands its operands up. A label keeps the inner operator, as with "[or,y: a b]". A not
// and a level proximity keep their place even with a single operand.
TEST_F(QueryNodeTest, SimplificationHoistsAndRemoves) {
  struct Case {
    const char* text;
    const char* shape;
  };
  // Scales multiply on their way down to the words: in the case with 2 around 3, a gets 2 * 3 = 6,
  // while b stands only in the outer scale and gets 2. 65536 * 65536 is 4294967296, one more than
  // 32 bits hold, so that weight stays at 4294967295.
  for (const Case& c : {
           Case{"[or: [or: a b] c]", "[or](a b c)"},
           Case{"[or: [or,y: a b] c]", "[or]([y](a b) c)"},
           Case{"[and: [and: a b] [or: c]]", "[and](a b c)"},
           Case{"[and: a [or: b c]]", "[and](a [or](b c))"},
           // An operator hoisted into one of its kind goes up once more.
           Case{"[and: x [or: [and: a b]]]", "[and](x a b)"},
           Case{"[or: x [and: [or: a [or,l: b]]]]", "[or](x a [l](b))"},
           Case{"[orderedprox,2: a]", "a"},
           Case{"[and: a]", "a"},
           Case{"[xor: [or: a]]", "a"},
           Case{"[not: [or: a b]]", "[not]([or](a b))"},
           Case{"[rank,5:[sum:[scalar,3: a b]]]", "[rank](a*3 b*3)"},
           Case{"[rank,5:[sum:[scalar,2:[scalar,3: a] b]]]", "[rank](a*6 b*2)"},
           // Nested weights saturate instead of wrapping round to 0.
           Case{"[rank,5:[sum:[scalar,65536:[scalar,65536: a]]]]", "[rank](a*4294967295)"},
           Case{"[rank,5:[sum:[merge: a]]]", "[rank](a)"},
           Case{"[levelprox,Section: a]", "[levelprox,Section](a)"},
           Case{"[field,Title:[merge,m: a]]", "[m]([field,Title]a)"},
           // Comparisons that hold nothing leave their operators empty.
           Case{"[not:[field,Title:[and:[<: ,]]]]", "none"},
           Case{"[or: a [field,Title:[and:[<: ,]]]]", "a"},
       }) {
    // The compiled query is a temporary that lives until the end of this statement, so the raw
    // root pointer is still good while Shape reads it.
    EXPECT_EQ(Shape(Compile(c.text)->root.get()), c.shape) << c.text;
  }
}

// A label takes the place of the operator's keyword, with its commas and backslashes escaped. A
// word in the default text field shows no field, a field given by its id shows no name, and a
// heading shows its level without the heading words.
TEST_F(QueryNodeTest, DescribeWritesTheHead) {
  struct Case {
    const char* text;
    const char* head;
  };
  // Price 2.5 is compiled to a range whose two bounds both keep the typed text, hence 2.5 twice.
  // In the last case the upper bounds 2000 and 1995 have been merged, and the lower one of them is
  // shown.
  for (const Case& c : {
           Case{"[orderedprox,3: a b]", "[orderedprox,3]"},
           Case{"[field,Title:a]", "[field,Title]a"},
           Case{"a", "a"},
           Case{"ca*", "ca*"},
           Case{"[or,x\\,y\\\\z: a b]", "[x\\,y\\\\z]"},
           Case{"[approxphrase: a b]", "[approxphrase]"},
           Case{"[recordprox,4: a b]", "[recordprox,4]"},
           Case{"[levelprox,Section: a b]", "[levelprox,Section]"},
           Case{"[headings,Book,One]", "[headings,Book]"},
           Case{"[field,Ti*]", "[field,Ti*]"},
           Case{"[field,0.0.0.2]", "[field]"},
           Case{"[group,Notes]", "[group,Notes]"},
           Case{"[field,Year:1995]", "[field,Year]1995"},
           Case{"[field,Price:2.5]", "[field,Price][>=]2.5[<]2.5"},
           Case{"[field,Title:[>=:a\\[b]]", "[field,Title][>=]a\\[b"},
           Case{"[field,Year:[and:[>:1990][<:2000][<=:1995]]]", "[field,Year][>]1990[<=]1995"},
       }) {
    auto q = Compile(c.text);
    ASSERT_NE(q->root, nullptr) << c.text;
    EXPECT_EQ(Describe(*q->root), c.head) << c.text;
  }
  // Cut to the buffer; the distance only with room for it.
  auto q = Compile("[orderedprox,3: a b]");
  // "[orderedprox,3]" and its terminator would take exactly 16 bytes, yet the distance is left out
  // here, so the node asks for more room than this one digit needs.
  EXPECT_EQ(Describe(*q->root, 16), "[orderedprox]");
  EXPECT_EQ(Describe(*q->root, 10), "[orderedp");
  EXPECT_EQ(Describe(*q->root, 1), "");
}

// MergeBound narrows the node it is called on: the higher low bound and the lower high bound win,
// and each brings its inclusive flag and its text along.
TEST_F(QueryNodeTest, MergeBoundKeepsTheIntersection) {
  // Fills the integer and the real form of both bounds with the same number, so the same
  // expectations hold for either kind of range.
  auto range = [](QueryNodeKind kind, double lo, bool lo_in, double hi, bool hi_in) {
    auto r = std::make_unique<RangeNode>(kind);
    r->low.present = r->high.present = true;
    r->low.real = lo;
    r->high.real = hi;
    r->low.integer = int32_t(lo);
    r->high.integer = int32_t(hi);
    r->low.inclusive = lo_in;
    r->high.inclusive = hi_in;
    r->low.text = std::to_string(int(lo));
    r->high.text = std::to_string(int(hi));
    return r;
  };
  // [2, 5) and (3, 6]: (3, 5).
  for (QueryNodeKind kind : {kNodeLongRange, kNodeDoubleRange}) {
    auto a = range(kind, 2, true, 5, false);
    auto b = range(kind, 3, false, 6, true);
    // The low bound comes from b, 3 and exclusive, together with its text. The high bound stays
    // a's own 5, which is exclusive too, although b's 6 was inclusive.
    a->MergeBound(*b);
    EXPECT_EQ(a->low.integer, 3);
    EXPECT_FALSE(a->low.inclusive);
    EXPECT_EQ(a->low.text, "3");
    EXPECT_FALSE(a->high.inclusive);
    EXPECT_EQ(a->high.text, "5");
  }
  // Signed integers; text keys in byte order, a prefix first.
  auto a = range(kNodeLongRange, -5, true, 10, true);
  auto b = range(kNodeLongRange, -7, true, -1, true);
  // The high bound shows the sign: taken as unsigned, -1 would be larger than 10 and the merged
  // bound would stay at 10.
  a->MergeBound(*b);
  EXPECT_EQ(a->low.integer, -5);
  EXPECT_EQ(a->high.integer, -1);
  // In both pairs one key is the other plus a byte above 0x7F. The longer key is the greater one,
  // so it wins as the low bound and loses as the high bound. Bytes compared as signed numbers
  // against a closing zero would give the opposite order.
  RangeNode t1(kNodeTextRange), t2(kNodeTextRange);
  t1.low.key = "ab";
  t2.low.key = "ab\xF0";
  t1.high.key = "b\x90";
  t2.high.key = "b";
  t1.MergeBound(t2);
  EXPECT_EQ(t1.low.key, "ab\xF0");
  EXPECT_EQ(t1.high.key, "b");
  // A bound the query did not give loses to one it gave.
  auto q = Compile("[field,Title:[and:[>=:m][<:t][>:a]]]");
  // The comparisons under one "and" have become a single range node, which is what makes the cast
  // valid. The low bound a comes last in the text and still loses to m, so it is the greater bound
  // that counts and not the later one.
  const auto& r = static_cast<const RangeNode&>(*q->root);
  EXPECT_EQ(Describe(r), "[field,Title][>=]m[<]t");
}

// A clone has no children but still reports the original's child count. Equal compares the node
// itself and that count, so the childless clone of the "and" is equal to the root it was made
// from.
TEST_F(QueryNodeTest, CloneCopiesTheNodeAloneAndEqualCompares) {
  auto q = Compile("[and: cats [orderedprox,3: a b] [field,Ti*] [field,Year:[>=:5]] ca*]");
  const QueryTreeNode& root = *q->root;
  // Fatal, because the checks below reach for the children by fixed index, 0 to 4.
  ASSERT_EQ(root.children.size(), 5u);
  for (size_t i = 0; i < root.children.size(); ++i) {
    const QueryTreeNode& n = *root.children[i];
    auto c = QueryTreeNode_Clone(n);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(QueryTreeNode_Equal(*c, n)) << i;
    EXPECT_TRUE(c->children.empty());
    EXPECT_EQ(c->child_count(), n.child_count());
  }
  auto and_clone = QueryTreeNode_Clone(root);
  EXPECT_TRUE(QueryTreeNode_Equal(*and_clone, root));
  // Texts of words and bounds are not copied; keys, patterns and wildcard
  // names are.
  auto word = QueryTreeNode_Clone(*root.children[0]);
  EXPECT_EQ(static_cast<const WordNode&>(*word).text, "");
  EXPECT_EQ(static_cast<const WordNode&>(*word).key,
            static_cast<const WordNode&>(*root.children[0]).key);
  EXPECT_EQ(QueryTreeNode_Clone(*root.children[2])->scope_name, "Ti*");
  EXPECT_EQ(static_cast<const RangeNode&>(*QueryTreeNode_Clone(*root.children[3])).low.text, "");
  EXPECT_STREQ(
      static_cast<const PatternNode&>(*QueryTreeNode_Clone(*root.children[4])).pattern.text, "ca*");

  // What Equal tells apart.
  struct Pair {
    const char* a;
    const char* b;
    bool equal;
  };
  // Words and heading texts compare without regard to case, while a wildcard field name must match
  // letter for letter. "[or:1995]" equals plain 1995 because the operator with one operand is
  // already gone when the nodes are compared.
  for (const Pair& p : {
           Pair{"cats", "CATS", true},
           Pair{"cats", "dogs", false},
           Pair{"[orderedprox,3: a b]", "[orderedprox,4: a b]", false},
           Pair{"[orderedprox,3: a b]", "[windowprox,3: a b]", false},
           Pair{"[and: a b]", "[and: a b c]", false},
           Pair{"[field,Title:a]", "a", false},
           Pair{"[field,Ti*]", "[field,ti*]", false},
           Pair{"[field,Year:1995]", "[field,Year:1996]", false},
           Pair{"[field,Date:1995]", "[field,Date:[or:1995]]", true},
           Pair{"[field,Year:[<:5]]", "[field,Year:[<=:5]]", false},
           Pair{"[headings,Book,One]", "[headings,Book,ONE]", true},
           Pair{"[headings,Book,One]", "[headings,Book,Two]", false},
           Pair{"[rank,1:[domain:[field,Title:x]][sum:a]]",
                "[rank,1:[domain:[FIELD,Title:X]][sum:a]]", true},
       }) {
    auto qa = Compile(p.a), qb = Compile(p.b);
    EXPECT_EQ(QueryTreeNode_Equal(*qa->root, *qb->root), p.equal) << p.a << " / " << p.b;
  }
}

// A result that counts how many are alive: a set without a stream, whose
// count is given.
struct CountedSet : RecordSet {
  // One counter for the whole process: a test that left a set alive would upset the numbers the
  // next test expects.
  static inline int alive = 0;
  // With -1 the set does not know its count, which the map test needs to see counting deferred.
  explicit CountedSet(int32_t count = -1) {
    ++alive;
    set_count(count);
  }
  ~CountedSet() override { --alive; }
};
// Hands out the counted sets as the result type that nodes own. The counter is a reference, so
// both names read the same number.
struct FakeResult {
  static inline int& alive = CountedSet::alive;
  static NodeResult Make(int32_t count = -1) { return std::make_unique<CountedSet>(count); }
};

// SameTree covers the rank value as well as the nodes, and two queries without a tree are the
// same. AdoptResults then moves results from a previous query to the operands that did not change.
TEST_F(QueryNodeTest, SameTreeAndAdoptedResults) {
  const std::string text = "[and: a [orderedprox,3: b c] [or: d e]]";
  auto q1 = Compile(text), q2 = Compile(text);
  EXPECT_TRUE(q1->SameTree(*q2));
  auto changed = Compile("[and: a [orderedprox,4: b c] [or: d e]]");
  EXPECT_FALSE(q1->SameTree(*changed));
  EXPECT_FALSE(q1->SameTree(CompiledQuery()));
  EXPECT_TRUE(CompiledQuery().SameTree(CompiledQuery()));
  EXPECT_FALSE(Compile("[rank,1:[sum:a]]")->SameTree(*Compile("[rank,2:[sum:a]]")));

  // Results of the previous query: the unchanged operands keep theirs.
  {
    // The sets are made with an unknown count, so the numbers checked after the adoption can only
    // be the nodes' own counts that moved along.
    auto give = [](QueryTreeNode& n, int32_t count) {
      n.result = FakeResult::Make();
      n.count = count;
    };
    QueryTreeNode& root = *q1->root;
    give(root, 10);
    give(*root.children[0], 1);
    give(*root.children[1], 2);
    give(*root.children[1]->children[0], 3);
    give(*root.children[2], 4);
    // A node takes over a result only if nothing in it or below it changed. The distance went from
    // 3 to 4, which bars the proximity and the root above it, but the word b below the proximity
    // still gets its result.
    changed->AdoptResults(*q1);
    const QueryTreeNode& now = *changed->root;
    EXPECT_EQ(now.result, nullptr);  // the whole query changed
    EXPECT_EQ(now.children[0]->count, 1);
    EXPECT_NE(now.children[0]->result, nullptr);
    EXPECT_EQ(now.children[1]->result, nullptr);  // the distance changed
    EXPECT_EQ(now.children[1]->children[0]->count, 3);
    EXPECT_EQ(now.children[2]->count, 4);
    EXPECT_EQ(root.children[0]->result, nullptr);  // the previous slot is emptied
    EXPECT_NE(root.result, nullptr);
    // Moving neither makes nor frees a set: a, b and the "or" now belong to the changed query, the
    // root and the proximity to the previous one.
    EXPECT_EQ(FakeResult::alive, 5);
    // Answers whether there was any result to drop, so the second call gives false. The counts go
    // back to -1 together with the results.
    EXPECT_TRUE(changed->ResetResults());
    EXPECT_EQ(now.children[2]->count, -1);
    EXPECT_FALSE(changed->ResetResults());
    q1.reset();
  }
  EXPECT_EQ(FakeResult::alive, 0);

  // A different domain: no operand beside it keeps its result.
  auto d1 = Compile("[rank,1:[domain:x][sum:a b]]"), d2 = Compile("[rank,1:[domain:y][sum:a b]]");
  // Operand a is the same in both queries, but its result was found under the domain x and does
  // not hold under y.
  d1->root->children[1]->result = FakeResult::Make();
  d2->AdoptResults(*d1);
  EXPECT_EQ(d2->root->children[1]->result, nullptr);
  // The set still belongs to the first query, so freeing that query must bring the counter to 0.
  d1.reset();
  EXPECT_EQ(FakeResult::alive, 0);
}

TEST_F(QueryNodeTest, ReleasedResultsGoToTheSetCacheUnderTheirNodes) {
  SetCache cache;
  std::string domain;
  auto q = Compile("[rank,1:[domain:[field,Title:x]][sum:a [orderedprox,2: b c]]]");
  QueryTreeNode& rank = *q->root;
  rank.result = FakeResult::Make(1);
  rank.children[0]->children[0]->result = FakeResult::Make(2);  // x, inside the domain
  rank.children[1]->result = FakeResult::Make(3);               // a
  // The address is kept to show that the cache later returns this very set and not a copy.
  const SetBase* a_set = rank.children[1]->result.get();
  rank.children[2]->result = FakeResult::Make(4);               // the proximity
  rank.children[2]->children[0]->result = FakeResult::Make(5);  // b
  // This set hangs on the query and not on a node, so ReleaseSets gives it back to the caller
  // instead of caching it.
  q->bound_range_set = std::make_unique<CountedSet>(0);
  const std::unique_ptr<RecordSet> ranges = q->ReleaseSets(cache, domain);
  EXPECT_NE(ranges, nullptr);
  EXPECT_TRUE(domain.empty());  // cleared at the rank
  EXPECT_EQ(cache.size(), 3u);  // x, a and b; the operators' results are gone
  // Six sets were made. Three are in the cache and one is held by ranges, while those of the rank
  // and the proximity have been freed.
  EXPECT_EQ(FakeResult::alive, 4);
  // The test never sets this count: the node took the 3 from its set before the set went to the
  // cache.
  EXPECT_EQ(rank.children[1]->count, 3);
  EXPECT_EQ(rank.children[1]->result, nullptr);

  // Found again under an equal node of another compilation, under the
  // domain's text for the operands beside the domain.
  auto again = Compile("[rank,1:[domain:[field,Title:x]][sum:a [orderedprox,2: b c]]]");
  const QueryTreeNode& a = *again->root->children[1];
  // Under its node key alone a is not found, because its set holds only for the domain it was made
  // under. The key that does find it spells the domain's item keyword in capitals, though the
  // query has it in small letters.
  EXPECT_EQ(cache.Find(kCacheNode, SetCacheKey::Node(QueryNodeKey(a))), nullptr);
  auto found =
      cache.Find(kCacheDomainNode, SetCacheKey::DomainNode(QueryNodeKey(a), "[FIELD,Title:x]"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), a_set);
  // The word x is part of the domain itself, so no domain text goes into its key.
  const QueryTreeNode& x = *again->root->children[0]->children[0];
  EXPECT_NE(cache.Find(kCacheNode, SetCacheKey::Node(QueryNodeKey(x))), nullptr);
  EXPECT_EQ(cache.Find(kCacheNode,
                       SetCacheKey::Node(QueryNodeKey(*again->root->children[2]->children[1]))),
            nullptr);  // c had no result
}

TEST_F(QueryNodeTest, FlagsFollowRankProximityAndLevels) {
  auto q = Compile("[rank,1:[sum:a [orderedprox,2: b c]]]");
  const QueryTreeNode& rank = *q->root;
  // kind_word holds the kind and the flags together, so comparing the whole word also shows that
  // no further flag is set. The word a beside the proximity has hit counts but no positions.
  EXPECT_EQ(rank.kind_word, kNodeRank | kNodeHitCounts | kNodeHitPositions);
  EXPECT_EQ(rank.children[0]->kind_word, kNodeWord | kNodeHitCounts);
  EXPECT_EQ(rank.children[1]->kind_word, kNodeOrderedProx | kNodeHitCounts | kNodeHitPositions);
  // The text field keeps word positions: the words keep them too.
  EXPECT_EQ(rank.children[1]->children[0]->kind_word,
            kNodeWord | kNodeHitCounts | kNodeHitPositions);
  q = Compile("[field,Plain:[orderedprox,2: b c]]");
  // The same proximity in the field Plain and without a rank above it leaves its words with no
  // flag at all.
  EXPECT_EQ(q->root->children[0]->kind_word, uint32_t(kNodeWord));

  // A domain keeps no hit counts.
  q = Compile("[rank,1:[domain:x][sum:a]]");
  EXPECT_EQ(q->root->children[0]->kind_word, uint32_t(kNodeDomain));
  EXPECT_EQ(q->root->children[0]->children[0]->kind_word, uint32_t(kNodeWord));

  // A not below a level proximity: the whole proximity reports the level's ranges.
  q = Compile("[levelprox,Section: a [not: b]]");
  const QueryTreeNode& level = *q->root;
  EXPECT_EQ(level.kind_word, kNodeLevelProx | kNodeInLevelProx | kNodeHitRanges);
  // The whole subtree, down to the word under the "not": the range flag and the level's id must
  // reach each of these nodes.
  const std::vector<const QueryTreeNode*> subtree = {&level, level.children[0].get(),
                                                     level.children[1].get(),
                                                     level.children[1]->children[0].get()};
  for (const QueryTreeNode* n : subtree) {
    EXPECT_TRUE(n->kind_word & kNodeHitRanges);
    EXPECT_TRUE(ItemId_Equal(n->hit_scope_id, Id(1, 2)));
  }
  q = Compile("[levelprox,Section: a b]");
  // Without a "not" no ranges are reported, but the words are still marked as lying inside a level
  // proximity.
  EXPECT_FALSE(q->root->kind_word & kNodeHitRanges);
  EXPECT_EQ(q->root->children[0]->kind_word, kNodeWord | kNodeInLevelProx);
}

// One call of the map callback. The text is copied into a string, so an entry does not depend on
// the buffer once the callback has returned.
struct MapEntry {
  int32_t kind, visited;
  std::string text;
  int32_t count;
};

struct MapLog {
  std::vector<MapEntry> entries;
  size_t stop_after = 1000;
  static int32_t Callback(void* user, int32_t kind, int32_t visited, const char* text,
                          int32_t count) {
    auto& log = *static_cast<MapLog*>(user);
    log.entries.push_back({kind, visited, text, count});
    // The entry is logged first, so the call that answers 0 is in the log too: stop_after 2 leaves
    // two entries. The enumeration returns the last answer, and a 7 therefore means that the walk
    // ran to its end.
    return log.entries.size() >= log.stop_after ? 0 : 7;
  }
};

TEST_F(QueryNodeTest, QueryMapWalksChildrenBeforeParents) {
  auto q = Compile("[and: a [field,Title:[or: b c]]]");
  q->root->children[1]->count = -2;  // counting deferred: shown as -1
  MapLog log;
  EXPECT_EQ(QueryMap_Enumerate(*q, ib_, MapLog::Callback, &log), 7);
  ASSERT_EQ(log.entries.size(), 5u);
  const MapEntry expected[] = {{1, 0, "a", -1},
                               {1, 0, "[field,Title]b", -1},
                               {1, 0, "[field,Title]c", -1},
                               {2, 2, "[or]", -1},
                               {2, 2, "[and]", -1}};
  // Words come as kind 1 and operators as kind 2. For an operator, visited is the number of its
  // direct children shown: 2 for the "and", although four entries come before it.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(log.entries[i].kind, expected[i].kind) << i;
    EXPECT_EQ(log.entries[i].visited, expected[i].visited) << i;
    EXPECT_EQ(log.entries[i].text, expected[i].text) << i;
    EXPECT_EQ(log.entries[i].count, expected[i].count) << i;
  }
  // A callback answering 0 ends the walk.
  MapLog short_log;
  short_log.stop_after = 2;
  EXPECT_EQ(QueryMap_Enumerate(*q, ib_, MapLog::Callback, &short_log), 0);
  EXPECT_EQ(short_log.entries.size(), 2u);
  CompiledQuery none;
  EXPECT_EQ(QueryMap_Enumerate(none, ib_, MapLog::Callback, &log), 1);

  // Results are counted as the walk meets them: a deferred count is made,
  // and while the query is evaluating a count not yet known is deferred.
  q = Compile("[and: a b]");
  q->root->children[0]->result = FakeResult::Make(3);
  q->root->children[0]->count = -2;
  q->root->children[1]->result = FakeResult::Make(5);
  MapLog counted;
  QueryMap_Enumerate(*q, ib_, MapLog::Callback, &counted);
  ASSERT_EQ(counted.entries.size(), 3u);
  // The first child's count was marked as deferred, so it is now taken from its set. The second
  // node's count was still -1 and stays so, even though its set knows 5.
  EXPECT_EQ(counted.entries[0].count, 3);
  EXPECT_EQ(counted.entries[1].count, -1);  // not asked for outside an evaluation
  q->evaluating = true;
  q->root->children[1]->result = FakeResult::Make();
  MapLog deferred;
  QueryMap_Enumerate(*q, ib_, MapLog::Callback, &deferred);
  EXPECT_EQ(deferred.entries[1].count, -1);
  // The map shows -1, but the node itself now says -2, which makes a later walk fetch the count.
  EXPECT_EQ(q->root->children[1]->count, -2);
  q.reset();

  // A labelled operator asks the module which children to show: for "stem"
  // the first, then those counted.
  LanguageEntries& e = ib_.Infobase_GetLanguageModule().entries();
  const LanguageEntries saved = e;
  e.get_map_options = [](const char* name, int32_t value, int32_t* out, int32_t* options) {
    *out = value;
    *options = std::string_view(name) == "stem" ? 10 : 7;
    return *options == 10 ? 0 : 1;
  };
  q = Compile("[or,stem: a b c]");
  // Of the three children, a is shown for being the first and c for having a count, while b is
  // passed over. The operator then reports 2 as visited.
  q->root->children[2]->count = 4;
  MapLog stem;
  QueryMap_Enumerate(*q, ib_, MapLog::Callback, &stem);
  // Put back before the first ASSERT, which would leave the test at once with the replaced
  // function still in the table.
  e = saved;
  ASSERT_EQ(stem.entries.size(), 3u);
  EXPECT_EQ(stem.entries[0].text, "a");
  EXPECT_EQ(stem.entries[1].text, "c");
  EXPECT_EQ(stem.entries[1].count, 4);
  EXPECT_EQ(stem.entries[2].text, "[stem]");
  EXPECT_EQ(stem.entries[2].visited, 2);
}

}  // namespace

}  // namespace kelto::query
