/*
 * Checks how query terms become the marked ranges of a record's text. The path runs from a query
 * string through the parser to a tree, from the tree into a term map of filters and proximity
 * lists, and from a record scan with that map into a range list. The tests cover the range list
 * alone, the whole path with offsets worked out by hand, and the filters alone with entries filled
 * directly. Results of the range tests are compared as strings.
 */
#include "server/query/term_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/query/query_parser.h"
#include "server/query/tests/query_messages.h"
#include "server/query/tests/scan_fixture.h"

namespace kelto::query {
namespace {

using namespace scan_fixture;
using Bytes = std::vector<uint8_t>;

// Writes each range as (start,end @position+further) in list order. The end is exclusive, and
// further counts the words the range holds beyond its first.
std::string Ranges(const RangeList& list) {
  std::string s;
  for (const TextRange& r : list.ranges())
    s += "(" + std::to_string(r.start) + "," + std::to_string(r.end) + " @" + std::to_string(r.position) + "+" +
         std::to_string(r.further) + ")";
  return s;
}

// Ranges that overlap or touch merge whatever the join flag says. The flag matters only across a
// gap, and then only if the new position directly follows: positions 3 and 4 join, 3 and 5 do not.
// Further counts what was merged, not the distance between positions: a range at position 1 that
// swallows those at 3 and 4 ends as @1+2.
TEST(RangeList, AddsJoinsAndMerges) {
  struct Step {
    uint32_t start, end, position, further;
    bool join;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string expected;
  } cases[] = {
      {"two words next to each other joined", {{10, 14, 3, 0, true}, {16, 20, 4, 0, true}}, "(10,20 @3+1)"},
      {"without join they stay apart", {{10, 14, 3, 0, false}, {16, 20, 4, 0, false}}, "(10,14 @3+0)(16,20 @4+0)"},
      {"join needs the next word", {{10, 14, 3, 0, true}, {16, 20, 5, 0, true}}, "(10,14 @3+0)(16,20 @5+0)"},
      {"a range over both swallows them",
       {{10, 14, 3, 0, false}, {16, 20, 4, 0, false}, {0, 30, 1, 0, false}}, "(0,30 @1+2)"},
      {"an overlap grows the range", {{10, 14, 3, 0, false}, {12, 18, 4, 0, false}}, "(10,18 @3+1)"},
      {"a touching range grows it", {{10, 14, 3, 0, false}, {14, 18, 4, 0, false}}, "(10,18 @3+1)"},
      {"a range inside changes nothing", {{10, 20, 3, 1, false}, {12, 15, 4, 0, true}}, "(10,20 @3+1)"},
      {"added out of order, kept by start", {{30, 34, 7, 0, false}, {10, 14, 3, 0, false}, {20, 24, 5, 0, false}},
       "(10,14 @3+0)(20,24 @5+0)(30,34 @7+0)"},
      {"growing reaches the next", {{10, 14, 3, 0, false}, {20, 24, 5, 0, false}, {12, 21, 4, 0, false}},
       "(10,24 @3+2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeList list;
    // The steps must run in the order listed, since a later range can merge ones already stored.
    for (const Step& s : c.steps) list.Add(s.start, s.end, s.position, s.further, s.join);
    EXPECT_EQ(Ranges(list), c.expected);
  }
}

class TermMapTest : public QueryMessages {
 protected:
  // The ranges of the record for the query, with the kept positions given.
  std::string Hits(const std::string& query, const Bytes& text, std::vector<uint32_t> kept = {}, bool all = false) {
    std::unique_ptr<CompiledQuery> q = Infobase_CompileQuery(parse_ib_, query);
    EXPECT_TRUE(q && q->root) << query << ": " << (q ? q->error_text() : "");
    // EXPECT_TRUE does not stop the test, so this return keeps a failed compile from reaching the
    // dereference below. Its text equals no expected range string.
    if (!q || !q->root) return "no query";
    return HitsOf(*q->root, text, std::move(kept), all);
  }
  // Takes the tree instead of the query string, so that a test can change its nodes between
  // compiling and mapping. With all set, operands whose count is 0 also supply terms.
  std::string HitsOf(const QueryTreeNode& root, const Bytes& text, std::vector<uint32_t> kept = {}, bool all = false) {
    TermMap map(kText);
    map.AddTerms(root, UsEnglish(), all);
    RangeList ranges;
    ListedPositions positions(std::move(kept));
    RangeList_ScanRecord(ranges, scan_ib_, text, &positions, map);
    return Ranges(ranges);
  }

  // Queries are compiled against one infobase and records scanned against the other, so the field
  // ids of the two have to agree for a field term to match.
  fixture::FixtureInfobase parse_ib_;
  ScanFixtureInfobase scan_ib_;
};

TEST_F(TermMapTest, MarksTheWordsAndValuesTheQueryAsksFor) {
  // Offsets count text only, not field codes, and positions count words from 1: "quick" is 4 to 9
  // at position 2, "quickly" 20 to 27 at position 5.
  const Bytes prose = Fif().Text("The quick fox jumps quickly").Bytes();
  const Bytes years = Fif().Field(kYear, true).Text("5 6 7").Field(kYear, false).Bytes();
  // A date is marked as one range at the position of its first word, yet its words still use up
  // positions. The first date takes 1 to 3 and "and" takes 4, so the third date starts at 9.
  const Bytes dates = Fif().Field(kDate, true).Text("Jan 5, 1995 and Feb 2, 1996 and Mar 3, 1995")
                          .Field(kDate, false).Bytes();
  // "big" appears both inside the title and after it, so a filter that ignored the field would
  // also mark 10 to 13.
  const Bytes title = Fif().Text("a ").Field(kTitle, true).Text("Big Top").Field(kTitle, false).Text(" big").Bytes();
  struct Case {
    const char* what;
    std::string query;
    const Bytes* text;
    std::string expected;
  } cases[] = {
      {"a word", "fox", &prose, "(10,13 @3+0)"},
      {"two words, not joined by filters", "[or: quick fox]", &prose, "(4,9 @2+0)(10,13 @3+0)"},
      {"a pattern", "quick*", &prose, "(4,9 @2+0)(20,27 @5+0)"},
      {"an exclusive long range", "[field,Year:[>:5]]", &years, "(2,3 @2+0)(4,5 @3+0)"},
      {"an inclusive long range", "[field,Year:[>=:5]]", &years, "(0,1 @1+0)(2,3 @2+0)(4,5 @3+0)"},
      {"an exact long value", "[field,Year:6]", &years, "(2,3 @2+0)"},
      {"a partial date: every date of the year", "[field,Date:1995]", &dates, "(0,11 @1+0)(32,43 @9+0)"},
      {"a text range on a field", "[field,Title:[>=:c]]", &title, "(6,9 @3+0)"},
      {"a whole field: every word, joined", "[field,Title]", &title, "(2,9 @2+1)"},
      {"a word of the field before the whole field is dropped", "[and: [field,Title:big] [field,Title]]", &title,
       "(2,9 @2+1)"},
      {"a word of the field after it adds nothing", "[and: [field,Title] [field,Title:top]]", &title, "(2,9 @2+1)"},
      {"a field's word is not the text's", "[field,Title:big]", &title, "(2,5 @2+0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hits(c.query, *c.text), c.expected);
  }
}

TEST_F(TermMapTest, KeptHitPositionsJoinAndNeedTheDefaultEntry) {
  const Bytes prose = Fif().Text("The quick fox jumps").Bytes();
  // "zzz" is in no word of the text; it is there to give the map a default entry. The marks come
  // from the kept positions 2 and 3, and unlike words found by filters these neighbours are joined
  // into one range.
  EXPECT_EQ(Hits("zzz", prose, {2, 3}), "(4,13 @2+1)");
  // A kept position that no word has does not hold up the ones after it.
  EXPECT_EQ(Hits("zzz", prose, {1, 99}), "(0,3 @1+0)");
  // Without a default entry the text's words are no hits at all.
  EXPECT_EQ(Hits("[field,Year:5]", prose, {2}), "");
}

TEST_F(TermMapTest, OperandsWithoutResultsAddNoFilter) {
  const Bytes text = Fif().Text("cat dog").Bytes();
  std::unique_ptr<CompiledQuery> q = Infobase_CompileQuery(parse_ib_, "[or: cat dog]");
  ASSERT_TRUE(q && q->root && q->root->children.size() == 2);
  // Simulates an operand that found nothing. "dog" then gets no filter, unless all terms are asked
  // for.
  q->root->children[1]->count = 0;
  EXPECT_EQ(HitsOf(*q->root, text), "(0,3 @1+0)");
  EXPECT_EQ(HitsOf(*q->root, text, {}, true), "(0,3 @1+0)(4,7 @2+0)");
  // A pruned node is left out even when all terms are asked for, so "cat" disappears here. The
  // flag is or-ed in to keep the other bits of the kind word.
  q->root->children[0]->kind_word |= kNodePruned;
  EXPECT_EQ(HitsOf(*q->root, text, {}, true), "(4,7 @2+0)");
}

// Three words make only two elements, because b and c share one. That element comes first, being
// the later operand, and holds its second word as an alternative; the element for a has none.
TEST_F(TermMapTest, ProximityTermsGoToTheListsNotTheFilters) {
  std::unique_ptr<CompiledQuery> q = Infobase_CompileQuery(parse_ib_, "[windowprox,4: a [or: b c]]");
  ASSERT_TRUE(q && q->root);
  TermMap map(kText);
  map.AddTerms(*q->root, UsEnglish());
  const TermMapEntry* e = map.default_entry();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->filters.empty());
  ASSERT_EQ(e->proximity.size(), 1u);
  const ProximityList& list = *e->proximity[0];
  EXPECT_EQ(list.distance, 4);
  EXPECT_FALSE(list.ordered);
  // Unordered: the latest first; the Or is one element with an alternative.
  ASSERT_EQ(list.elements.size(), 2u);
  EXPECT_EQ(list.elements[0].alternatives.size(), 1u);
  EXPECT_TRUE(list.elements[1].alternatives.empty());
}

TEST(TermFilters, RangesOverBytesAndDoubles) {
  TermMapEntry e;
  TermFilter f;
  f.value = kFilterBytes;
  f.low_bytes = "b";
  f.high_bytes = "d";
  f.high_inclusive = false;
  e.AddRange(f);
  auto user = [&](const char* v) { return UserFilter_Match(e, reinterpret_cast<const uint8_t*>(v), uint32_t(strlen(v))); };
  EXPECT_FALSE(user("a"));
  EXPECT_TRUE(user("b"));
  EXPECT_TRUE(user("c\xff"));
  EXPECT_FALSE(user("d"));   // the exclusive bound
  // A longer value sorts after its own prefix, so this one lies above the bound "d".
  EXPECT_FALSE(user("d\x01"));
  EXPECT_TRUE(user("bb"));   // common bytes first, then the shorter
  TermFilter d;
  d.value = kFilterDouble;
  d.low_double = 1.5;
  d.high_double = 2.5;
  d.low_inclusive = false;
  e.AddRange(d);
  EXPECT_FALSE(DoubleFilter_Match(e, 1.5));
  EXPECT_TRUE(DoubleFilter_Match(e, 2.5));
  // 2 lies within the double range from 1.5 to 2.5, but that range does not apply to long values.
  EXPECT_FALSE(LongFilter_Match(e, 2));  // no long filter
  // The mask keeps the upper 16 bits, so any value with 1995 there matches whatever its lower half
  // holds. The bounds span the same values, from a lower half of 0 up to 0xFFFF.
  e.AddMasked(1995u << 16, 0xFFFF0000u, int32_t(1995u << 16), int32_t(1995u << 16 | 0xFFFF));
  EXPECT_TRUE(LongFilter_Match(e, int32_t(1995u << 16 | 5 << 8 | 1)));
  EXPECT_FALSE(LongFilter_Match(e, int32_t(1996u << 16 | 5 << 8 | 1)));
  EXPECT_FALSE(NameFilter_Match(e, reinterpret_cast<const uint8_t*>("x"), 1));  // masked filters never match a name
}

}  // namespace
}  // namespace kelto::query
