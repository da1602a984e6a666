/*
 * Checks what the query parser makes of a text: the tree with its scopes, keys and typed values,
 * or the code, offset and message of an error. Texts go either through Infobase_CompileQuery,
 * which keeps one parser for each thread, or through a QueryParser built on the spot, whose error
 * code and offset can be read afterwards. Trees are compared as printed shapes or with SameTree.
 * Tests that replace functions in the language module's entry table put the saved table back. The
 * last tests run seeded random and damaged texts, write trees back as query texts, and compare the
 * kept parser with a fresh one.
 */
#include "server/query/query_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/query/tests/query_fixture.h"
#include "server/query/tests/query_messages.h"

namespace kelto::query {

namespace {

using fixture::FixtureInfobase;
using fixture::Id;

// The table is indexed by the kind's number, so its names must stand in the order of the
// enumeration. A kind added in the middle needs its name at the same place, or the names after it
// shift. A number past the last kind gives "?".
const char* KindName(QueryNodeKind k) {
  static const char* const kNames[] = {
      "Rank",    "Domain",     "Scalar",    "Merge",    "OrderedProx", "WindowProx", "ParaOrd",
      "ParaWin", "RecordProx", "LevelProx", "And",      "Or",          "Xor",        "Not",
      "Parents", "AddParents", "Children",  "Headings", "TocHead",     "TocNode",    "WildNamed",
      "Named",   "TextRange",  "LongRange", "DblRange", "UserRange",   "Word",       "Pattern",
      "Exact",   "Partial",    "Double",    "UserValue"};
  return k < kNodeKinds ? kNames[k] : "?";
}

// The tree as kinds, operands, texts and children: And(Word:a Word:b).
std::string Shape(const QueryTreeNode* n) {
  // A query that failed, or whose terms held nothing, has no tree and prints as "none".
  if (n == nullptr) return "none";
  std::string s = KindName(n->kind());
  // The casts pick out what a node class adds: the number of an operand node, the text of a word,
  // pattern or value. Scopes and bounds are not printed, so a range is just "LongRange", and tests
  // that care about such parts read the node itself.
  if (auto* o = dynamic_cast<const OperandNode*>(n)) s += "," + std::to_string(o->operand);
  if (auto* w = dynamic_cast<const WordNode*>(n)) s += ":" + w->text;
  if (auto* p = dynamic_cast<const PatternNode*>(n)) s += ":" + p->text;
  if (auto* v = dynamic_cast<const ValueNode*>(n)) s += ":" + v->text;
  // A weight is shown only when it differs from 1: a word scaled by 3 prints as "Word:a*3".
  if (n->weight != 1) s += "*" + std::to_string(n->weight);
  if (!n->children.empty()) {
    s += "(";
    for (size_t i = 0; i < n->children.size(); ++i)
      s += (i ? " " : "") + Shape(n->children[i].get());
    s += ")";
  }
  return s;
}

// Error texts come from the server's US English message module on the
// calling thread.
class QueryParserTest : public QueryMessages {
 protected:

  // Uses the thread's kept parser and does not look at the error, so that tests of faulty texts
  // can use it as well. ShapeOf adds that check.
  std::unique_ptr<CompiledQuery> Compile(const std::string& text) {
    return Infobase_CompileQuery(ib_, text);
  }
  // For texts that must be valid. An error is recorded as a failure, and the shape then comes out
  // as "none", which normally fails the caller's comparison too.
  std::string ShapeOf(const std::string& text) {
    auto q = Compile(text);
    EXPECT_FALSE(q->has_error()) << text << ": " << q->error_text();
    return Shape(q->root.get());
  }
  // Gives the root as the node class the test expects. A wrong class throws, with the actual shape
  // in the message, because a fatal gtest assertion cannot be used in a function that returns a
  // value. The reference points into the query, so it must not be used after the query is freed or
  // replaced.
  template <class Node>
  const Node& Root(const CompiledQuery& q) {
    const auto* n = dynamic_cast<const Node*>(q.root.get());
    if (n == nullptr) throw std::runtime_error("the root is " + Shape(q.root.get()));
    return *n;
  }

  FixtureInfobase ib_;
};

// Puts depth copies of open before inner and the same number of closing brackets after it, so open
// must leave exactly one bracket open. Nested("[and:", 2, "a") gives "[and:[and:a]]".
std::string Nested(const std::string& open, int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += "]";
  return s;
}

// A faulty text with the error it must give. The offset counts characters from 0: in "[and: x]]"
// the second closing bracket, which is one too many, stands at 8.
struct ErrorCase {
  std::string text;
  int32_t code;
  int32_t offset;
  std::string message;  // the text before the suffix; empty: not compared
};

TEST_F(QueryParserTest, EveryErrorHasItsCodeOffsetAndText) {
  // The parser's own errors: the module's query filter would report the
  // grammar's errors first, with its own texts and without a location.
  LanguageEntries& e = ib_.Infobase_GetLanguageModule().entries();
  const LanguageEntries saved = e;
  e.get_filtered_query = nullptr;
  // The offset points at the part the parser could not take, not at the start of its item: in
  // "[field,Year:1995 xyz]" the number is good and the error lies at 17, where xyz begins. The
  // nested case opens 31 operators of five characters each, so its error is at 31 * 5 = 155, on
  // the word inside.
  const std::vector<ErrorCase> cases = {
      // The grammar's codes reach the compiled query unchanged.
      {"[field,Title:[<:[or:a]]]", 1, 16, "Text term expected at position 16"},
      {"[orderedprox,x: a b]", 3, 13, "Integer expected at position 13"},
      {"[levelprox:a]", 5, 11, ""},
      {"[partition:a]", 6, 11, ""},
      {"[not: [or: a][or: b]]", 9, 13, "] expected at position 13"},
      {"[field,Date:[>=:1/1/95][<:1/1/96]]", 9, 23, ""},
      {"[and: x", 9, 7, ""},
      {"[and: x]]", 10, 8, "End of query expected at position 8"},
      {"[>=:1995]", 12, 0, "Partition or set expected at position 0"},
      {"[partition,Chapter][selected]", 13, 19, "Set expected at position 19"},
      {"[and: a [>=:1995]]", 13, 8, ""},
      {"[parents,Book:[rank,1:[sum:a]]]", 14, 14, ""},
      {"[recordprox,1:[parents,Book:a]]", 15, 14, ""},
      {"[field,Title:[merge:[and:a]]]", 16, 20, ""},
      {"[orderedprox,3:[and: a b]]", 17, 15, "Boolean term set expected at position 15"},
      {"[field,Title:[group,Notes]]", 18, 13, ""},
      {"[rank,10:[domain:x]]", 19, 19, "Sum expected at position 19"},
      {"[rank,10:x]", 20, 9, "Domain or sum expected at position 9"},
      {"[rank,10:[sum:[and: a b]]]", 21, 14, "Belief value expected at position 14"},
      {"[rank,1:[sum:[merge:[and:a]]]]", 22, 20, ""},
      {"[rank,1:[sum:[orderedprox,1:[and:a]]]]", 23, 28, ""},
      // The parser's own.
      {"[error,6:failed]", 24, 9, "failed"},
      {"[and: a [error,3:bad] b]", 24, 17, "bad"},
      {"[levelprox,Nolevel: a]", 30, 11, "Level 'Nolevel' not found at position 11"},
      {"[children,Nolevel:a]", 30, 10, ""},
      {"[tocnode,One,Three]", 31, 9,
       "The heading 'One,Three' was not found in the table of contents at position 9"},
      {"[field,Title:[<:ab*]]", 32, 16,
       "Wildcards cannot be used in compare operator at position 16"},
      {"[field,Date:[<:*/5/1995]]", 32, 15, ""},
      {"[field,Ti*:x]", 33, 11, "Wildcards not allowed in field name at position 11"},
      {"[field,Ti*:[and:x]]", 33, 16, ""},
      {"[highlighter,H*:x]", 34, 16, "Wildcards not allowed in highlighter name at position 16"},
      {"[tocnode,One,T*]", 35, 13, "Wildcards not allowed in heading at position 13"},
      {"[headings,Book,A,B,C]", 36, 15, "Too many headings listed at position 15"},
      {"[headings,Chapter,A,B]", 36, 18, ""},
      {Nested("[and:", 31, "a"), 37, 155, "Query builder stack overflow at position 155"},
      {"[field,0.0.0.99:x]", 38, 7, "Invalid field ID at position 7"},
      {"[field,0.0.0.20:x]", 38, 7, ""},  // a highlighter's id
      {"[highlighter,0.0.0.99:x]", 39, 13, "Invalid highlighter ID at position 13"},
      {"[group,0.0.0.99]", 40, 7, "Invalid group ID at position 7"},
      {"[parents,0.0.0.99:a]", 41, 9, "Invalid level id at position 9"},
      {"[bookmark,0.0.0.99]", 42, 10, "Invalid bookmark ID at position 10"},
      {"[destination,0.0.0.99]", 43, 13, "Invalid destination ID at position 13"},
      {"[tocnode,0.0.0.99]", 44, 9, "Invalid tocnode ID at position 9"},
      {"[field,Date:xyz]", 45, 12, "Invalid date value at position 12"},
      {"[field,Time:xyz]", 46, 12, "Invalid time value at position 12"},
      {"[field,Year:1995 xyz]", 47, 17, "Invalid long value at position 17"},
      {"[field,Price:xyz]", 48, 13, "Invalid double value at position 13"},
      {"[field,Blob:xyz]", 49, 12, "Invalid user value at position 12"},
      {"[field,Year:[orderedprox,2:a b]]", 50, 12,
       "Proximity operator at position 12 may not be used in non-text field"},
      {"[rank,1:[sum:[field,Year:x]]]", 51, 13,
       "Non-text field at position 13 may not be used in a ranked query"},
      // A term of a type without a rule of its own yields no value.
      {"[field,Odd:x]", 11, 11, "Insufficient memory to perform operation - os heap overflow."},
      // Operands that a node cannot hold.
      {"cats dogs", 9, 5, ""},
      {"[xor: [or: a][or: b][or: c]]", 9, 20, "] expected at position 20"},
      {"[field,Title]x", 10, 13, ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // A parser of its own for each case, because the code and the offset are read from the parser,
    // while the query carries only the text.
    QueryParser parser(ib_);
    auto q = parser.Compile(c.text);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(parser.error_code(), c.code);
    EXPECT_EQ(parser.error_offset(), c.offset);
    // A query with an error has no tree, not even the part that was parsed before the error.
    EXPECT_EQ(q->root, nullptr);
    ASSERT_TRUE(q->has_error());
    std::string expected = c.message;
    // An error item brings its message from the query text itself and gets no suffix. The run of
    // not-found codes ends in (110,1) and the other codes in (118,1). The range test relies on
    // those codes standing next to each other in their enumeration.
    if (c.code != kQeErrorItem) {
      expected += c.code >= kQeFieldNotFound && c.code <= kQeHeadingNotFound ? "\n\n(110,1)"
                                                                             : "\n\n(118,1)";
    }
    if (!c.message.empty()) {
      EXPECT_EQ(q->error_text(), expected);
    } else {
      // Where no text is given, it is enough to find "(11", with which both suffixes begin.
      EXPECT_NE(q->error_text().find("(11"), std::string::npos) << q->error_text();
    }
  }
  e = saved;
}

TEST_F(QueryParserTest, ValidQueriesGiveTheirTrees) {
  struct Case {
    std::string text, shape;
  };
  // The shape does not show fields, so a word in an unknown field looks like a plain word. A field
  // item whose text holds no words gives the field itself as a named set. An escaped star is no
  // wildcard and only separates the words on its two sides. An approximate phrase is an ordered
  // proximity with operand 0, except in the field Plain, where it becomes an "and".
  const std::vector<Case> cases = {
      {"cats", "Word:cats"},
      {"[and: cats dogs]", "And(Word:cats Word:dogs)"},
      {"[AND: cats [or: dogs mice]]", "And(Word:cats Or(Word:dogs Word:mice))"},
      {"[selected][partition,Chapter][or: a b]", "Or(Word:a Word:b)"},
      {"[xor: a b]", "Xor(Word:a Word:b)"},
      {"[not: [or: a]]", "Not(Word:a)"},
      {"[and: a [comment,3:a]b] b]", "And(Word:a Word:b)"},
      {"ca*t?", "Pattern:ca*t?"},
      {"[and: a\\*b]", "And(Word:a Word:b)"},
      {"[orderedprox,3: a b]", "OrderedProx,3(Word:a Word:b)"},
      {"[orderedprox,2: a b]", "OrderedProx,2(Word:a Word:b)"},
      {"[orderedprox,2147483647: a b]", "OrderedProx,2147483647(Word:a Word:b)"},
      {"[windowprox,4: a [or: b c]]", "WindowProx,4(Word:a Or(Word:b Word:c))"},
      {"[recordprox,2:[field,Title:a] b]", "RecordProx,2(Word:a Word:b)"},
      {"[approxphrase: a b]", "OrderedProx,0(Word:a Word:b)"},
      {"[field,Plain:[approxphrase: a b]]", "And(Word:a Word:b)"},
      {"[field,Title]", "Named"},
      {"[field,Title: ,, ]", "Named"},
      {"[field,Ti*]", "WildNamed"},
      {"[group,Notes]", "Named"},
      {"[and:[group,Notes][bookmark,0.0.0.23,label][destination,Dest]]", "And(Named Named Named)"},
      {"[field,Nosuchfield:x]", "Word:x"},
      {"[field,Year:1995]", "Exact:1995"},
      {"[field,Year:[or: 1995 2001]]", "Or(Exact:1995 Exact:2001)"},
      {"[field,Date:1995]", "Partial:1995"},
      {"[field,Date:5/12/1995]", "Exact:5/12/1995"},
      {"[field,Price:2.5]", "DblRange"},
      {"[field,Year:[and:[>:1990][<:2000][<=:1995]]]", "LongRange"},
      {"[field,Date:[and:[>=:1/1/95][<:1/1/96]]]", "LongRange"},
      {"[field,Title:[>=:m]]", "TextRange"},
      {"[field,Code:Abc  Def]", "Word:Abc  Def"},
      {"[rank,5:[sum:[scalar,3: a b]]]", "Rank,5(Word:a*3 Word:b*3)"},
      {"[rank,10:[domain:[field,Title:x]][sum:a b]]", "Rank,10(Domain(Word:x) Word:a Word:b)"},
      {"[levelprox,Section,near: a [group,Notes]]", "LevelProx(Word:a Named)"},
      {"[parents,Chapter:[and:a]]", "Parents(Word:a)"},
      {"[or:[headings,Book,One,Two][tocheadings,0.0.1.0][tocnode,One,Two]]",
       "Or(Headings TocHead TocNode)"},
      {"[highlighter,Hi:[merge:x]]", "Word:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShapeOf(c.text), c.shape) << c.text;
}

TEST_F(QueryParserTest, ScopesNamesAndLevels) {
  auto q = Compile("[selected][partition,Chapter][field,Title:a]");
  // The leading items make no nodes. They set properties of the whole query, and the tree starts
  // with the field item after them.
  EXPECT_TRUE(q->selected);
  EXPECT_TRUE(ItemId_Equal(q->bound_id(), Id(1, 1)));
  const auto& w = Root<WordNode>(*q);
  EXPECT_TRUE(ItemId_Equal(w.scope_id, Id(0, 2)));
  EXPECT_EQ(w.scope_name, "Title");
  EXPECT_EQ(w.item_type, kItemFieldTerm);

  // Without a partition item the infobase's default level binds the query.
  ib_.default_partition = Id(1, 2);
  EXPECT_TRUE(ItemId_Equal(Compile("a")->bound_id(), Id(1, 2)));

  // A name that names nothing: a zero scope, no error.
  q = Compile("[field,Nosuchfield:x]");
  EXPECT_TRUE(ItemId_IsZero(q->root->scope_id));
  // An unknown field is treated as a text field, which is why its term is still parsed as a word.
  EXPECT_EQ(q->root->field_type, kFieldText);

  // A wildcard name stays the pattern, written back with "?" and "*".
  q = Compile("[field,Ti?l*]");
  EXPECT_EQ(q->root->kind(), kNodeWildNamedSet);
  EXPECT_EQ(q->root->scope_name, "Ti?l*");
  EXPECT_EQ(q->root->item_type, uint32_t(kQueryField));

  // Ids: the item of that class under the id.
  q = Compile("[group,0.0.0.21,g]");
  EXPECT_TRUE(ItemId_Equal(q->root->scope_id, Id(0, 0x21)));
  EXPECT_EQ(q->root->label, "g");

  // A level's scope is the level; its operands are back in the text field.
  q = Compile("[levelprox,Section: a b]");
  EXPECT_TRUE(ItemId_Equal(q->root->scope_id, Id(1, 2)));
  EXPECT_TRUE(ItemId_Equal(q->root->children[0]->scope_id, Id(0, 1)));

  // Headings: the level, then the heading words joined by the byte 1.
  q = Compile("[headings,Book,The  First,Two]");
  const auto& h = Root<TextNode>(*q);
  EXPECT_TRUE(ItemId_Equal(h.scope_id, Id(1, 0)));
  // Two blanks inside a heading shrink to one. In the literal, the escape \x01 ends before the T
  // because T is no hexadecimal digit. A second heading beginning with a letter from A to F would
  // be read as part of the escape.
  EXPECT_EQ(h.text, "The First\x01Two");
  q = Compile("[tocheadings,Chapter]");
  // A level without any heading words is told apart by has_text.
  EXPECT_FALSE(Root<TextNode>(*q).has_text);
  // A contents path to its record, by names or by the record's id.
  EXPECT_TRUE(ItemId_Equal(Compile("[tocnode,One,Two]")->root->scope_id, Id(2, 5)));
  EXPECT_TRUE(ItemId_Equal(Compile("[tocnode,0.0.2.5]")->root->scope_id, Id(2, 5)));

  // The domain's own query text.
  q = Compile("[rank,10:[domain:[field,Title:x]][sum:a]]");
  // The domain is the first child of the rank, and its node keeps the query text between its
  // brackets as it was written. The rank's number is also kept on the query, as rank_value.
  const auto& d = static_cast<const TextNode&>(*q->root->children[0]);
  EXPECT_EQ(d.text, "[field,Title:x]");
  EXPECT_EQ(q->rank_value, 10);
}

TEST_F(QueryParserTest, WordsKeysAndPatterns) {
  // Keys ignore case unless the field keeps it; words longer than the index
  // keeps are cut as the index cuts them.
  auto a = Compile("Cats"), b = Compile("cATS");
  // The typed texts differ, so this also shows that SameTree goes by the keys and not by the words
  // as written.
  EXPECT_TRUE(a->SameTree(*b));
  const std::string long_word(200, 'w');
  // 200 letters are cut to the same key as 127, while 126 give another one, so the limit is
  // exactly 127.
  auto cut = Compile(long_word), prefix = Compile(long_word.substr(0, 127));
  EXPECT_TRUE(cut->SameTree(*prefix));
  EXPECT_FALSE(cut->SameTree(*Compile(long_word.substr(0, 126))));

  auto p = Compile("[field,Title:Ca?s*]");
  const auto& pat = Root<PatternNode>(*p);
  EXPECT_EQ(pat.text, "Ca?s*");
  // The node keeps the pattern as typed, for display, and only the compiled form is lowered.
  EXPECT_STREQ(pat.pattern.text, "ca?s*");  // case does not matter: lowered
  EXPECT_GT(pat.pattern.keyLength, 0u);

  // Whole-value text fields: one key of the words joined by single blanks.
  auto whole = Compile("[field,Code:Abc   Def]");
  auto whole2 = Compile("[field,Code:abc def]");
  EXPECT_TRUE(whole->SameTree(*whole2));
  // The value is one key as a whole, so its first word alone is a different term.
  EXPECT_FALSE(whole->SameTree(*Compile("[field,Code:abc]")));
}

// Each thread keeps its parser from one compile to the next: every compile
// must still read the infobase it is given, and a compile begun while
// another runs on the thread (here from the infobase's own answer) must not
// take over the parser the outer one is using.
TEST_F(QueryParserTest, EachCompileReadsTheInfobaseItIsGiven) {
  // Answers with the field Title, Id(0, 2), as its default text field where the plain fixture
  // answers Id(0, 1). The scope of a bare word therefore tells which infobase a compile has read.
  struct TitleIsText : FixtureInfobase {
    ItemId Infobase_DefaultTextField() override { return Id(0, 2); }
  } other;
  other.default_partition = Id(1, 1);
  // When asked for its default level it first compiles another query, so that compile runs on the
  // same thread while the outer one is still under way. The nested query is kept so that it can be
  // checked later.
  struct Nesting : FixtureInfobase {
    FixtureInfobase* inner = nullptr;
    std::unique_ptr<CompiledQuery> nested;
    ItemId Infobase_DefaultPartitionLevel() override {
      nested = Infobase_CompileQuery(*inner, "[and: one two three]");
      return Id(1, 2);
    }
  } nesting;
  nesting.inner = &other;

  // The two infobases take turns, so from the second compile on the kept parser was last used with
  // the other one. A field or level remembered from before would show up as the wrong id.
  for (int round = 0; round < 2; ++round) {
    auto here = Compile("cats");
    EXPECT_TRUE(ItemId_Equal(Root<WordNode>(*here).scope_id, Id(0, 1)));
    EXPECT_TRUE(ItemId_IsZero(here->bound_id()));
    auto there = Infobase_CompileQuery(other, "cats");
    EXPECT_TRUE(ItemId_Equal(Root<WordNode>(*there).scope_id, Id(0, 2)));
    EXPECT_TRUE(ItemId_Equal(there->bound_id(), Id(1, 1)));
  }
  auto outer = Infobase_CompileQuery(nesting, "[or: red [field,Year:1999]]");
  // The outer query has to come out with its own words and its own level, although a whole compile
  // with three words ran in its midst.
  ASSERT_FALSE(outer->has_error()) << outer->error_text();
  EXPECT_EQ(Shape(outer->root.get()), "Or(Word:red Exact:1999)");
  EXPECT_TRUE(ItemId_Equal(outer->bound_id(), Id(1, 2)));
  ASSERT_TRUE(nesting.nested && nesting.nested->root);
  EXPECT_EQ(Shape(nesting.nested->root.get()), "And(Word:one Word:two Word:three)");
  // The nested query's words lie in Title, so it was read from the inner infobase and not from the
  // one being compiled around it.
  EXPECT_TRUE(ItemId_Equal(nesting.nested->root->children[0]->scope_id, Id(0, 2)));
  // The kept parser is whole again afterwards.
  EXPECT_EQ(ShapeOf("[not: red]"), "Not(Word:red)");
}

TEST_F(QueryParserTest, TypedValuesAndComparisons) {
  // A date is packed into one integer, with the year above the low 16 bits, the month in the next
  // 8 and the day in the lowest 8. 5/12/1995 is thus 1995 << 16 | 5 << 8 | 12, and packed dates
  // sort like the dates themselves.
  const uint32_t y1995 = 1995u << 16;
  auto q = Compile("[field,Date:1995]");
  const auto& pv = Root<ValueNode>(*q);
  EXPECT_EQ(pv.kind(), kNodePartialValue);
  EXPECT_EQ(pv.value, y1995);
  EXPECT_EQ(pv.low, y1995);
  // A year alone stands for all its days: low has the month and day bits at 0, high has them all
  // at 1, and the mask leaves those bits out of the comparison.
  EXPECT_EQ(pv.high, y1995 | 0xFFFF);
  EXPECT_EQ(pv.mask, 0x7FFF0000u);

  q = Compile("[field,Date:5/12/1995]");
  EXPECT_EQ(Root<ValueNode>(*q).value, y1995 | 5 << 8 | 12);
  q = Compile("[field,Time:1:05 pm]");
  EXPECT_EQ(Root<ValueNode>(*q).kind(), kNodePartialValue);  // no seconds
  // 1:05 pm is hour 13 above the low 16 bits and minute 5 in the 8 bits below. The seconds were
  // not given, so the mask drops the lowest 8 bits.
  EXPECT_EQ(Root<ValueNode>(*q).value, 13u << 16 | 5 << 8);
  EXPECT_EQ(Root<ValueNode>(*q).mask, 0x7FFFFF00u);

  // Left-out parts of a bound: zeros for "<" and ">=", all ones for "<=" and ">".
  q = Compile("[field,Date:[<:1995]]");
  // Filled with zeros and exclusive, the bound ends before the first day of 1995. The "<=" case
  // below is filled with ones instead and takes in the whole year.
  EXPECT_EQ(Root<RangeNode>(*q).high.integer, int32_t(y1995));
  EXPECT_FALSE(Root<RangeNode>(*q).high.inclusive);
  q = Compile("[field,Date:[<=:1995]]");
  EXPECT_EQ(Root<RangeNode>(*q).high.integer, int32_t(y1995 | 0xFFFF));
  EXPECT_TRUE(Root<RangeNode>(*q).high.inclusive);
  q = Compile("[field,Date:[>:1995]]");
  // Filled with ones, the bound lies behind every day of 1995, so "after 1995" does not match
  // dates within that year. The side that was not given stays at the largest integer.
  EXPECT_EQ(Root<RangeNode>(*q).low.integer, int32_t(y1995 | 0xFFFF));
  EXPECT_EQ(Root<RangeNode>(*q).high.integer, INT32_MAX);

  // A real number matches within half a unit of its last decimal.
  struct Real {
    const char* text;
    double low, high;
    bool low_inclusive, high_inclusive;
  };
  // 2.5 has one decimal, so half a unit is 0.05 and the range runs from 2.45 to 2.55. For 2.55 it
  // is 0.005, and for 3, without decimals, 0.5. The end nearer to zero is the inclusive one, which
  // is why the flags are swapped for -2.5.
  for (const Real& r :
       {Real{"2.5", 2.45, 2.55, true, false}, Real{"-2.5", -2.55, -2.45, false, true},
        Real{"2.55", 2.545, 2.555, true, false}, Real{"3", 2.5, 3.5, true, false}}) {
    SCOPED_TRACE(r.text);
    q = Compile(std::string("[field,Price:") + r.text + "]");
    const auto& range = Root<RangeNode>(*q);
    EXPECT_EQ(range.kind(), kNodeDoubleRange);
    // Compared with a tolerance, because bounds such as 2.45 have no exact binary form.
    EXPECT_NEAR(range.low.real, r.low, 1e-12);
    EXPECT_NEAR(range.high.real, r.high, 1e-12);
    EXPECT_EQ(range.low.inclusive, r.low_inclusive);
    EXPECT_EQ(range.high.inclusive, r.high_inclusive);
  }

  // Comparisons on one field under one "and" are one range.
  q = Compile("[field,Year:[and:[>:1990][<:2000][<=:1995]]]");
  const auto& year = Root<RangeNode>(*q);
  EXPECT_EQ(year.low.integer, 1990);
  EXPECT_FALSE(year.low.inclusive);
  // Of the two upper bounds, 2000 exclusive and 1995 inclusive, the lower one wins together with
  // its own flag.
  EXPECT_EQ(year.high.integer, 1995);
  EXPECT_TRUE(year.high.inclusive);
  char text[256];
  year.Describe(text);
  EXPECT_STREQ(text, "[field,Year][>]1990[<=]1995");
  // Equal bounds, one exclusive: exclusive.
  q = Compile("[field,Year:[and:[>=:5][>:5][<=:9][<:9]]]");
  EXPECT_FALSE(Root<RangeNode>(*q).low.inclusive);
  EXPECT_FALSE(Root<RangeNode>(*q).high.inclusive);
  // A comparison whose term holds no value is dropped.
  EXPECT_EQ(ShapeOf("[field,Title:[and:[<: ,, ] a]]"), "Word:a");
}

// A module that reports "colour" twice at one position (as "colour" and
// "color"), as a module with spelling variants does.
struct Variants {
  // proc is the callback of the parse now running, and real is the module's own function. Both are
  // static because the replacement functions have no object to keep them in, so a parse begun
  // inside another would overwrite proc.
  static inline NlWordProc proc = nullptr;
  static inline NL_ParseTextProc real = nullptr;
  static int32_t Word(intptr_t client, const char* word, int32_t length, int32_t offset,
                      int32_t bytes, int32_t index, int32_t count, uint32_t flags) {
    // An answer other than 0 goes straight back to the module, and the second spelling is then not
    // reported.
    if (int32_t r = proc(client, word, length, offset, bytes, index, count, flags)) return r;
    if (std::string_view(word, size_t(length)) == "colour") {
      // The offset and the index are those of "colour". Reporting the same position again is what
      // makes the parser take the word as an alternative and not as the next term.
      return proc(client, "color", 5, offset, 5, index, count, flags);
    }
    return 0;
  }
  // Takes the place of the module's function: it remembers the parser's callback and has the real
  // function report to Word instead. The client value is passed through untouched.
  static int32_t ParseText(NlWordProc p, intptr_t client, const char* text, int32_t length,
                           uint32_t flags, int32_t* end, int32_t* count) {
    proc = p;
    return real(Word, client, text, length, flags, end, count);
  }
};

TEST_F(QueryParserTest, WordsAtOnePositionAreAlternatives) {
  LanguageEntries& e = ib_.Infobase_GetLanguageModule().entries();
  const LanguageEntries saved = e;
  // The real function has to be saved before the entry is replaced. In the other order ParseText
  // would call itself without end.
  Variants::real = e.parse_text;
  e.parse_text = Variants::ParseText;
  EXPECT_EQ(ShapeOf("colour"), "Or(Word:colour Word:color)");
  EXPECT_EQ(ShapeOf("[and: red colour blue]"),
            "And(Word:red Or(Word:colour Word:color) Word:blue)");
  auto q = Compile("[orderedprox,2: colour blue]");
  // Together the alternatives are one operand, so the proximity still has two.
  EXPECT_EQ(Shape(q->root.get()), "OrderedProx,2(Or(Word:colour Word:color) Word:blue)");
  // The alternatives are an operator of their own: 30 operators around them
  // is one too many.
  QueryParser parser(ib_);
  q = parser.Compile(Nested("[and:", 30, "colour"));
  EXPECT_EQ(parser.error_code(), kQeStackOverflow);
  EXPECT_EQ(q->root, nullptr);
  // 29 operators and the "or" of the alternatives make 30, which still fits. Each "and" has a
  // single operand and disappears, so only the "or" is left.
  EXPECT_EQ(ShapeOf(Nested("[and:", 29, "colour")), "Or(Word:colour Word:color)");
  // A second term beside the alternatives at the top has nowhere to go.
  q = Compile("colour blue");
  EXPECT_EQ(q->root, nullptr);
  e = saved;
}

// A module whose word breaking fails: the failure passes on as the
// infobase's error.
TEST_F(QueryParserTest, LanguageModuleFailuresRaise) {
  LanguageEntries& e = ib_.Infobase_GetLanguageModule().entries();
  const LanguageEntries saved = e;
  // Fails without reporting a single word, so the answer alone has to raise the error.
  e.parse_text = [](NlWordProc, intptr_t, const char*, int32_t, uint32_t, int32_t*, int32_t*) {
    return int32_t(3);
  };
  try {
    Compile("cats");
    // Reached only if nothing was thrown. This form is used because the error's own fields are
    // checked in the handler.
    ADD_FAILURE() << "no error";
  } catch (const srv::ServerError& error) {
    EXPECT_EQ(error.error_class(), 3);
    EXPECT_EQ(error.location(), 519u);
  }
  e = saved;
}

// ---- Random queries ----

// Random query texts, mostly valid: operators of every class around words,
// patterns, fields of each type, comparisons, named items and levels.
class QueryGenerator {
 public:
  // The same seed gives the same run of texts, so a failing query can be met again by running the
  // test once more.
  explicit QueryGenerator(uint32_t seed) : rng_(seed) {}

  // The depth bounds the recursion: each nested set is made with one less, and at 0 only plain
  // terms are given.
  std::string Set(int depth) {
    switch (depth <= 0 ? 0 : Pick(9)) {
      case 0:
        return Terms();
      case 1:
        return "[and:" + Sets(depth) + "]";
      case 2:
        return "[or:" + Sets(depth) + "]";
      case 3:
        // An xor takes two sets. The terms are one to three in number, so the "or" around them
        // makes them a single operand.
        return "[xor: " + Set(depth - 1) + " [or: " + Terms() + "]]";
      case 4:
        return "[not: " + Set(depth - 1) + "]";
      case 5: {
        const char* prox[] = {"orderedprox", "windowprox", "paraorderedprox", "parawindowprox"};
        // The distance is drawn from 0 to 4, so 0 is covered as well.
        return std::string("[") + prox[Pick(4)] + "," + std::to_string(Pick(5)) + ": " + Terms() +
               "]";
      }
      case 6:
        return Field(depth);
      case 7:
        return "[levelprox,Section: " + Terms() + " " + Set(depth - 1) + "]";
      case 8: {
        const char* named[] = {"[group,Notes]",       "[bookmark,Mark]",   "[destination,Dest]",
                               "[parents,Chapter:a]", "[field,Title]",     "[field,T*]",
                               "[headings,Book,One]", "[tocnode,One,Two]", "[approxphrase: a b]"};
        return named[Pick(9)];
      }
    }
    return Terms();
  }

 private:
  // Takes the engine's numbers directly. The sequence of mt19937 is fixed by the standard, while
  // the library's distributions may give different numbers on different platforms.
  int Pick(int n) { return int(rng_() % uint32_t(n)); }
  std::string Terms() {
    const char* words[] = {"cats", "Dogs", "mice", "ca*", "d?g", "the", "a1", "x"};
    std::string s;
    // The number of terms is drawn once, before the loop, and lies between 1 and 3.
    for (int i = 0, n = 1 + Pick(3); i < n; ++i) s += std::string(" ") + words[Pick(8)];
    return s;
  }
  std::string Sets(int depth) {
    std::string s;
    for (int i = 0, n = 1 + Pick(3); i < n; ++i) s += " " + Set(depth - 1);
    return s;
  }
  std::string Field(int depth) {
    switch (Pick(5)) {
      case 0:
        return "[field,Title:" + Terms() + "]";
      case 1:
        // The two bounds are drawn independently, so the lower one may lie above the upper one.
        // Such a range matches nothing but is still a well-formed query.
        return "[field,Year:[and:[>:" + std::to_string(Pick(3000)) +
               "][<=:" + std::to_string(Pick(3000)) + "]]]";
      case 2:
        return "[field,Year:" + std::to_string(Pick(3000)) + "]";
      case 3:
        return "[field,Price:" + std::to_string(Pick(100)) + "." + std::to_string(Pick(10)) + "]";
      default:
        // Below the top levels a plain word takes the place of the comparison, so both mixed and
        // pure lists of terms occur.
        return "[field,Title:[or:" + Terms() + " " + (depth > 1 ? "[>=:m]" : "x") + "]]";
    }
  }
  std::mt19937 rng_;
};

// Writes a parsed tree back as a query text that parses to an equal tree.
std::string Written(const QueryTreeNode& n, bool in_field, const ItemId& text_field) {
  // The item type names the query item a node came from and chooses the keyword to write. in_field
  // is true once an enclosing field item has been written, so that the nodes inside it are not
  // wrapped in a field again.
  const uint32_t t = n.item_type;
  // These tests compare with the ends of runs of item codes, so they depend on the order of that
  // enumeration.
  const bool level_item = t == kQueryHeadings || (t >= kQueryLevelProx && t <= kQueryTocNode);
  const bool named_item = t >= kQueryGroup && t <= kQueryBookmark;
  // A node in a field other than the default one is written in two passes: this one writes the
  // field item around it and calls the function again with in_field set, which then writes the
  // node itself. Levels and named items also have a scope, but their own item names it.
  if (!in_field && !level_item && !named_item && !ItemId_Equal(n.scope_id, text_field) &&
      (n.scope_class == kNamedField || n.kind() == kNodeWildNamedSet)) {
    // A bare field has nothing inside it, so its item ends after the name.
    if (n.kind() == kNodeNamedSet || n.kind() == kNodeWildNamedSet)
      return "[field," + n.scope_name + "]";
    return "[field," + n.scope_name + ":" + Written(n, true, text_field) + "]";
  }
  std::string children;
  for (const auto& c : n.children) {
    std::string child = Written(*c, in_field, text_field);
    // A level proximity is no proximity operand: an "and" of one holds it.
    if ((n.kind() == kNodeLevelProx || n.kind() == kNodeRecordProx) &&
        c->item_type > kQueryRecordProx && c->item_type != kItemFieldTerm) {
      child = "[and: " + child + "]";
    }
    children += " " + child;
  }
  switch (n.kind()) {
    case kNodeWord:
      return static_cast<const WordNode&>(n).text;
    case kNodePattern:
      return static_cast<const PatternNode&>(n).text;
    case kNodeExactValue:
    case kNodePartialValue:
      return static_cast<const ValueNode&>(n).text;
    case kNodeLongRange:
    case kNodeTextRange:
    case kNodeDoubleRange: {
      const auto& r = static_cast<const RangeNode&>(n);
      // Both bounds keep the number as it was typed, so writing "2.5" once brings back the same
      // range from 2.45 to 2.55.
      if (r.kind() == kNodeDoubleRange) return r.low.text;  // made from a value
      std::string s;
      if (r.low.present) s += std::string(r.low.inclusive ? "[>=:" : "[>:") + r.low.text + "]";
      if (r.high.present) s += std::string(r.high.inclusive ? "[<=:" : "[<:") + r.high.text + "]";
      // Two bounds need the "and" around them, under which the parser merges them into one range
      // again. A single bound stands alone.
      return r.low.present && r.high.present ? "[and:" + s + "]" : s;
    }
    case kNodeNamedSet:
    case kNodeWildNamedSet:
    case kNodeHeadings:
      // The heading is written as a constant, as is the contents path below, because these are the
      // only ones the generator makes. A new heading there needs a change here too.
      if (n.kind() == kNodeHeadings) return "[headings," + n.scope_name + ",One]";
      return "[" + std::string(QueryLanguage_Keyword(int32_t(t))) + "," + n.scope_name + "]";
    case kNodeTocNode:
      return "[tocnode,One,Two]";
    case kNodeLevelProx:
    case kNodeParents:
      return "[" + std::string(QueryLanguage_Keyword(int32_t(t))) + "," + n.scope_name + ":" +
             children + "]";
    default: {
      std::string head = "[" + std::string(QueryLanguage_Keyword(int32_t(t)));
      // Only the proximities in this run of item codes take a number. It has to be written back,
      // since SameTree tells different distances apart.
      if (t >= kQueryOrderedProx && t <= kQueryParaWindowProx) {
        head += "," + std::to_string(static_cast<const OperandNode&>(n).operand);
      }
      if (!n.label.empty()) head += "," + n.label;
      return head + ":" + children + "]";
    }
  }
}

TEST_F(QueryParserTest, RandomQueriesParseAgainFromTheirTrees) {
  // The parser's own errors: the module's query filter would report the
  // grammar's errors first, with its own texts and without a location.
  LanguageEntries& e = ib_.Infobase_GetLanguageModule().entries();
  const LanguageEntries saved = e;
  e.get_filtered_query = nullptr;
  // Fixed seeds, one for the texts and one for the damage done to them, so every run of the test
  // sees the same queries.
  QueryGenerator gen(20261226);
  std::mt19937 mutate(7);
  const std::string specials = "[]:,\\*?  ax0.";
  int valid = 0;
  for (int i = 0; i < 1500; ++i) {
    // The nesting depth goes round from 1 to 5.
    const std::string text = gen.Set(1 + i % 5);
    auto q = Compile(text);
    // A text can be free of errors and still have no tree, when none of its terms holds anything,
    // so both are asked.
    if (!q->has_error() && q->root) {
      ++valid;
      const std::string again = Written(*q->root, false, ib_.Infobase_DefaultTextField());
      auto q2 = Compile(again);
      EXPECT_TRUE(q->SameTree(*q2)) << text << "\n -> " << again << "\n " << Shape(q->root.get())
                                    << "\n " << Shape(q2->root.get()) << " " << q2->error_text();
    }
    // Mutated: a tree or an error, never both, never a crash.
    std::string m = text;
    // One to four edits, each of which replaces, inserts or deletes one character. The loop stops
    // when the text has become empty, because the position is taken modulo its length.
    for (int k = 0, n = 1 + int(mutate() % 4); k < n && !m.empty(); ++k) {
      const size_t at = mutate() % m.size();
      switch (mutate() % 3) {
        case 0:
          m[at] = specials[mutate() % specials.size()];
          break;
        case 1:
          m.insert(at, 1, specials[mutate() % specials.size()]);
          break;
        default:
          m.erase(at, 1);
          break;
      }
    }
    QueryParser parser(ib_);
    auto mq = parser.Compile(m);
    // The query and the parser must agree on whether there was an error. A fresh parser is used
    // here because the kept one gives no access to its code.
    EXPECT_EQ(mq->has_error(), parser.error_code() != 0) << m;
    if (mq->has_error()) {
      EXPECT_EQ(mq->root, nullptr) << m;
      EXPECT_FALSE(mq->error_text().empty()) << m;
    }
  }
  // More than 1000 of the 1500 texts must be valid. Otherwise a change that made most of them fail
  // would leave this test checking almost nothing.
  EXPECT_GT(valid, 1000);
  e = saved;
}

// The parser a thread keeps gives, after any run of earlier compiles (failed
// ones, and ones a failing infobase broke off midway), what a parser built
// for the text alone gives: tree, error text, bound level and rank value.
TEST_F(QueryParserTest, AKeptParserCompilesAsAFreshOneAfterAnything) {
  // An infobase whose three lookups throw on every fail_every-th call. The calls are counted over
  // all three together and never reset, so the break comes at different places from one text to
  // the next.
  struct Failing : FixtureInfobase {
    int calls = 0;
    int fail_every = 0;  // 0: never
    void Maybe() {
      // Calls are counted only while failing is switched on, so the undisturbed compiles do not
      // move the count.
      if (fail_every && ++calls % fail_every == 0)
        srv::ServerError_ThrowText(3, srv::kNoSysError, 1, "%1!s!", "lookup failed");
    }
    bool NamedItem_FindByName(std::string_view name, int32_t item_class, ItemId* id) override {
      Maybe();
      return FixtureInfobase::NamedItem_FindByName(name, item_class, id);
    }
    bool NamedItem_ReadAttributes(const ItemId& field, uint32_t* type, uint32_t* flags) override {
      Maybe();
      return FixtureInfobase::NamedItem_ReadAttributes(field, type, flags);
    }
    bool Level_FindByName(std::string_view name, ItemId* id) override {
      Maybe();
      return FixtureInfobase::Level_FindByName(name, id);
    }
  } ib;
  ib.default_partition = Id(1, 2);
  // Restores the table in its destructor, because the ASSERTs in the loop below can leave the test
  // early. It is declared after the infobase and therefore destroyed before it. The members must
  // keep their order, as saved is copied through e.
  struct Unfiltered {  // the parser's own errors, midway through items
    LanguageEntries& e;
    const LanguageEntries saved = e;
    ~Unfiltered() { e = saved; }
  } unfiltered{ib.Infobase_GetLanguageModule().entries()};
  unfiltered.e.get_filtered_query = nullptr;
  QueryGenerator gen(20261227);
  std::mt19937 mutate(11);
  // Texts that set a rank value or a bound level, some of them breaking off in the middle of an
  // item, so that something left over from one compile would be seen in the next.
  const std::vector<std::string> extra = {
      "[rank,7:[sum:cats dogs]]", "[partition,Chapter][or: a b]", "[rank,3:[sum:[field,Year:x]]]",
      "[partition,Chapter][field,Title:[>:", "[field,Year:[and:[>:5][<:", "[selected][partition,Book]"};
  int thrown = 0;
  for (int i = 0; i < 600; ++i) {
    // Every fifth text comes from the fixed list, in turn, and the rest from the generator.
    std::string text = i % 5 == 4 ? extra[size_t(i / 5) % extra.size()] : gen.Set(1 + i % 4);
    // Every third text loses everything from a random position on, at least its last character and
    // at most all of it.
    if (i % 3 == 0 && !text.empty()) text.erase(mutate() % text.size());  // cut short
    // A compile the infobase breaks off, then the same text whole.
    ib.fail_every = 1 + int(mutate() % 4);
    try {
      Infobase_CompileQuery(ib, text);
    } catch (const srv::ServerError&) {
      ++thrown;
    }
    ib.fail_every = 0;
    // Runs on the parser that the compile before may have left in the middle of an item. Its
    // outcome is then held against that of a parser which has seen nothing but this text.
    auto kept = Infobase_CompileQuery(ib, text);
    QueryParser parser(ib);
    auto fresh = parser.Compile(text);
    ASSERT_TRUE(kept->SameTree(*fresh)) << text;
    ASSERT_EQ(kept->error_text(), fresh->error_text()) << text;
    ASSERT_TRUE(ItemId_Equal(kept->bound_id(), fresh->bound_id())) << text;
    ASSERT_EQ(kept->rank_value, fresh->rank_value) << text;
  }
  // Makes sure that enough of the 600 compiles really were broken off for the comparison to mean
  // something.
  EXPECT_GT(thrown, 100);
}

}  // namespace

}  // namespace kelto::query
