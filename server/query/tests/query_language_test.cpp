/*
 * Checks the query grammar and its messages: which texts parse, which code and offset a bad text
 * gives, and what message a code turns into. Grammar tests hand a text to QueryLanguage_Check and
 * compare the answer with a table through ExpectChecks. The keyword test and the message table
 * derive from QueryTokenizer instead and override ParseBody, which Parse calls, to look at a token
 * or to raise a chosen code. The last test feeds random and edited texts and asks for no more than
 * a known code at a place inside the text.
 */
#include "server/query/query_language.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/query/tests/query_messages.h"

namespace kelto::query {

namespace {

// Closes as many items as it opens: [or: twice around x gives [or:[or:x]]. Brackets within inner
// have to balance by themselves.
std::string Nested(const std::string& open, int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += "]";
  return s;
}

struct GrammarCase {
  std::string text;
  int32_t code;
  // Counted in bytes from 0: 8 for the inner item of [and: a [>=:1995]], and the length of the
  // text when something is missing at its end.
  int32_t offset;
};

void ExpectChecks(const std::vector<GrammarCase>& cases) {
  for (const GrammarCase& c : cases) {
    const QuerySyntaxError e = QueryLanguage_Check(c.text);
    // The deepest nesting case has 600001 characters, so a failure shows the first 200 only.
    const std::string shown = c.text.size() > 200 ? c.text.substr(0, 200) + "..." : c.text;
    EXPECT_EQ(e.code, c.code) << shown;
    // A valid query has no place to point at, so its offset is not compared.
    if (c.code) {
      EXPECT_EQ(e.offset, c.offset) << shown;
    }
  }
}

// The number in a comment item is the length of its raw text, which may hold brackets:
// [comment,3:a]b] takes a]b and ends at the bracket after it. Keywords are read in either case,
// blanks may stand around them, and a field item may come without an operand.
TEST(QueryGrammar, ValidQueries) {
  ExpectChecks({
      {"cats", 0, 0},
      {"[and: cats dogs]", 0, 0},
      {"[selected][partition,Chapter][or: a b]", 0, 0},
      {"[selected]a", 0, 0},
      {"[partition,0.0.0.3]a", 0, 0},
      {"[rank,10:[domain:[field,Title:x]][sum:a b]]", 0, 0},
      {"[rank,10:[sum,label:[scalar,5,w:a][merge:[or:a][orderedprox,2:b]][field,T:c]]]", 0, 0},
      {"[field,Title]", 0, 0},
      {"[field,Date:[and:[>=:1/1/95][<:1/1/96]]]", 0, 0},
      {"[field,T:[not:[or:[<=:a][windowprox,3:b]]]]", 0, 0},
      {"[highlighter,0.0.0.7:[merge:x]]", 0, 0},
      {"[xor: a b]", 0, 0},
      {"[orderedprox,3: a b]", 0, 0},
      {"[approxphrase,p:[or:[and:a]]]", 0, 0},
      {"[and: a [comment,3:a]b] b]", 0, 0},
      {"[comment,1:x][and: a]", 0, 0},
      {"[or:[headings,Chapter,One,Two][tocheadings,0.0.0.1][tocnode,0.0.0.5,A]]", 0, 0},
      {"[parents,Chapter:[and:a]]", 0, 0},
      {"[recordprox,2:[field,T:a] b]", 0, 0},
      {"[levelprox,Section,near: a [group,g]]", 0, 0},
      {"[and:[group,Notes][bookmark,0.0.0.1,label][destination,d]]", 0, 0},
      {"[not: [or: a]]", 0, 0},
      {"[AND: x]", 0, 0},
      {" [ Or : x ] ", 0, 0},
  });
}

// The code depends on what encloses the operand: [and:a] in a merge gives 16 under a plain field
// but 22 under a sum. A missing operand is reported where it should have begun:
// [rank,1:[sum:[field,T]]] fails at 21, the bracket right after T, because a field under a sum
// needs an operand.
TEST(QueryGrammar, EachOperandClassRefusesWithItsCode) {
  ExpectChecks({
      // The body: 12 before a partition item, 13 after it.
      {"", 12, 0},
      {"[>=:1995]", 12, 0},
      {"[selected][>=:1995]", 12, 10},
      {"[nosuch:a]", 12, 0},
      {"[sum:a]", 12, 0},
      {"[partition,Chapter][selected]", 13, 19},
      {"[partition,P]", 13, 13},
      // Sets.
      {"[and: a [>=:1995]]", 13, 8},
      {"[and:[domain:a]]", 13, 5},
      {"[and:[field,T:a][<:x]]", 13, 16},  // the field set ends with its field
      {"[and:[field,T:a][and:[<:x]]]", 13, 21},
      {"[parents,Chapter:[rank,1:[sum:a]]]", 14, 17},
      {"[children,Chapter:[rank,1:[sum:a]]]", 14, 18},
      {"[recordprox,2:[merge:a]]", 15, 14},
      {"[field,T:[merge:[and:a]]]", 16, 16},
      {"[orderedprox,3:[and: a b]]", 17, 15},
      {"[field,T:[group,g]]", 18, 9},
      {"[field,T:[and:[<:a][group,g]]]", 18, 19},
      // Rank: domain, sum, belief values and the ranked classes.
      {"[rank,10:x]", 20, 9},
      {"[rank,10:[domain:x]]", 19, 19},
      {"[rank,10:[sum:[and: a b]]]", 21, 14},
      {"[rank,1:[sum:[merge:[and:a]]]]", 22, 20},
      {"[rank,1:[sum:[or:[and:a]]]]", 22, 17},
      {"[rank,1:[sum:[field,T:[and:a]]]]", 22, 22},
      {"[rank,1:[sum:[field,T]]]", 22, 21},
      {"[rank,1:[sum:[orderedprox,2:[and:a]]]]", 23, 28},
      // The ranked routines stay from the rank item to the end of the text.
      {"[and:[field,T:[merge:[and:b]]]]", 16, 21},
      {"[and:[rank,1:[sum:a]][field,T:[merge:[and:b]]]]", 22, 37},
  });
}

TEST(QueryGrammar, HeadsAndBrackets) {
  std::string headings = "[headings,L";
  // 254 headings after the level make 255 values, the most the item takes. One more is refused at
  // its h, one past the comma, hence size plus 1 below.
  for (int i = 1; i < 255; ++i) headings += ",h";
  // A head that lacks its value is refused one past the colon: in [field:x] the colon is at 6 and
  // the code points at the x, 7.
  ExpectChecks({
      {"[orderedprox,x: a b]", 3, 13},
      {"[rank:[sum:a]]", 3, 6},
      {"[levelprox:a]", 5, 11},
      {"[field:x]", 6, 7},
      {"[field,Title:[<:[or:a]]]", 1, 16},
      {"[field,Date:[>=:1/1/95][<:1/1/96]]", 9, 23},  // a field item takes one operand
      {"[not: [or: a][or: b]]", 9, 13},               // so does a not
      {"[group,a,b,c]", 9, 11},                       // one label at most
      {"[and,l,m: x]", 13, 7},
      {"[and: x", 9, 7},
      {"[field,Title", 9, 12},
      {"[and: x]]", 10, 8},
      {"cats [and:x]", 10, 5},
      {"[headings,Chapter,One,Two][tocheadings,0.0.0.1]", 10, 26},  // one set only
      {headings + "]", 0, 0},                                       // 255 values in all
      {headings + ",h]", 9, int32_t(headings.size()) + 1},
  });
}

TEST(QueryGrammar, ErrorItemsAndNesting) {
  // Thirty open items are allowed and the 31st is refused. [and: has 5 bytes, so the offset 31 * 5
  // lies just behind the 31st head.
  const std::string deep30 = Nested("[and:", 30, "x");
  const std::string deep31 = Nested("[and:", 31, "x");
  // With the field not counted, 29 or items and the and inside make 30, which fits; 30 or items
  // are refused at 30 * 4 + 14, behind the 9 bytes of [field,T: and the 5 of [and:. Around the
  // scalars, rank and sum use up one level together, so 29 scalars fit and 30 do not.
  ExpectChecks({
      {"[error,6:failed]", 24, 9},
      {"[and: a [error,3:]]]] b]", 24, 17},
      {deep30, 0, 0},
      {deep31, 37, 31 * 5},
      // Items that hold no node of their own do not count.
      {Nested("[or:", 29, "[field,T:[and:x]]"), 0, 0},
      {Nested("[or:", 30, "[field,T:[and:x]]"), 37, 30 * 4 + 14},
      {"[rank,1:[sum:" + Nested("[scalar,1:", 29, "a") + "]]", 0, 0},
      {"[rank,1:[sum:" + Nested("[scalar,1:", 30, "a") + "]]", 37, 13 + 30 * 10},
      // Far deeper than that still ends in a code, not a crash.
      {Nested("[and:", 100000, "x"), 37, 31 * 5},
  });
}

TEST(QueryGrammar, Keywords) {
  // Each operator name gives its id, in either case; anything else 41.
  static const char* names[] = {"rank",
                                "sum",
                                "domain",
                                "scalar",
                                "merge",
                                "approxphrase",
                                "orderedprox",
                                "windowprox",
                                "paraorderedprox",
                                "parawindowprox",
                                "field",
                                "highlighter",
                                "group",
                                "destination",
                                "bookmark",
                                "and",
                                "or",
                                "xor",
                                "not",
                                "headings",
                                "recordprox",
                                "levelprox",
                                "parents",
                                "addparents",
                                "children",
                                "tocheadings",
                                "tocnode",
                                "<",
                                ">",
                                "<=",
                                ">=",
                                "partition",
                                "selected"};
  // Parse calls ParseBody with the first token already read, so its kind is taken before the first
  // Next; the rest is read to the end.
  struct FirstToken : QueryTokenizer {
    int32_t kind = -1;
    void ParseBody() override {
      kind = token_kind();
      while (token_kind() != kTokenEnd) Next();
    }
  };
  // The ids run on from kQueryRank in the order of the table, so a name out of place or left out
  // shifts the expected id of the names after it.
  int32_t id = kQueryRank;
  for (const char* name : names) {
    for (bool upper : {false, true}) {
      std::string text = std::string("[") + name + "]";
      if (upper) {
        for (char& c : text) c = char(std::toupper(uint8_t(c)));
      }
      FirstToken t;
      t.Parse(text);
      EXPECT_EQ(t.kind, id) << text;
    }
    ++id;
  }
  FirstToken t;
  // One letter more makes it no keyword: rank has to match as a whole word, not as a prefix.
  t.Parse("[ranks]");
  EXPECT_EQ(t.kind, kQueryUnknown);
  EXPECT_EQ(t.next_free_id(), kQueryUnknown);
}

// Raises a code at a place, as the parser does through Fail.
struct Raiser : QueryTokenizer {
  // Set before Parse, which runs ParseBody and returns the code given to Fail.
  int32_t code = 0, offset = 0, length = 0;
  void ParseBody() override { Fail(code, offset, length); }
};


TEST_F(QueryMessages, EveryCodeHasItsText) {
  // Raised at offset 7 over the token "Ti?le" of this text; the name inserts
  // show wildcards as the marks 2 and 3.
  const std::string text = "[field,Ti?le*:x]";
  const char* kPos = " at position 7";
  // The ? becomes byte 2 and the * byte 3. Both escapes end where they should, since neither the l
  // nor the quote is a hex digit.
  const char* kName = "'Ti\x02le\x03'";
  // Indexed by code, so the order of the lines matters and a new code needs its text at its own
  // index. Entry 0 stands for no error, and the loop below starts after it.
  const std::string table[kQueryErrorCodes] = {
      "",
      std::string("Text term expected") + kPos,
      std::string("Id expected") + kPos,
      std::string("Integer expected") + kPos,
      std::string("Id or integer expected") + kPos,
      std::string("Name expected") + kPos,
      std::string("Id or name expected") + kPos,
      std::string("Integer or name expected") + kPos,
      std::string("Id, integer, or name expected") + kPos,
      std::string("] expected") + kPos,
      std::string("End of query expected") + kPos,
      "Insufficient memory to perform operation - os heap overflow.",
      std::string("Partition or set expected") + kPos,
      std::string("Set expected") + kPos,
      std::string("Boolean set expected") + kPos,
      std::string("Proximity set expected") + kPos,
      std::string("Boolean location set expected") + kPos,
      std::string("Boolean term set expected") + kPos,
      std::string("Field set expected") + kPos,
      std::string("Sum expected") + kPos,
      std::string("Domain or sum expected") + kPos,
      std::string("Belief value expected") + kPos,
      std::string("Ranked location set expected") + kPos,
      std::string("Ranked term set expected") + kPos,
      "Ti?le*",  // an error item's raw text, as written
      std::string("Field ") + kName + " not found" + kPos,
      std::string("Highlighter ") + kName + " not found" + kPos,
      std::string("Group ") + kName + " not found" + kPos,
      std::string("Bookmark ") + kName + " not found" + kPos,
      std::string("Destination ") + kName + " not found" + kPos,
      std::string("Level ") + kName + " not found" + kPos,
      std::string("The heading ") + kName + " was not found in the table of contents" + kPos,
      std::string("Wildcards cannot be used in compare operator") + kPos,
      std::string("Wildcards not allowed in field name") + kPos,
      std::string("Wildcards not allowed in highlighter name") + kPos,
      std::string("Wildcards not allowed in heading") + kPos,
      std::string("Too many headings listed") + kPos,
      std::string("Query builder stack overflow") + kPos,
      std::string("Invalid field ID") + kPos,
      std::string("Invalid highlighter ID") + kPos,
      std::string("Invalid group ID") + kPos,
      std::string("Invalid level id") + kPos,
      std::string("Invalid bookmark ID") + kPos,
      std::string("Invalid destination ID") + kPos,
      std::string("Invalid tocnode ID") + kPos,
      std::string("Invalid date value") + kPos,
      std::string("Invalid time value") + kPos,
      std::string("Invalid long value") + kPos,
      std::string("Invalid double value") + kPos,
      std::string("Invalid user value") + kPos,
      "Proximity operator at position 7 may not be used in non-text field",
      "Non-text field at position 7 may not be used in a ranked query",
  };
  for (int32_t code = 1; code < kQueryErrorCodes; ++code) {
    Raiser r;
    r.code = code;
    r.offset = 7;
    // Six characters from 7 cover Ti?le*, both wildcards included, and leave out the colon.
    r.length = 6;
    ASSERT_EQ(r.Parse(text), code);
    char buffer[srv::kErrorBufferBytes];
    const int32_t error_class = r.ErrorText(buffer);
    EXPECT_EQ(error_class, 1) << code;
    std::string expected = table[code];
    // An error item's text is the query's own and gets no suffix. The other codes end in a blank
    // line and a pair of numbers, with 110 first for names and headings not found and 118 first
    // for the rest.
    if (code != kQeErrorItem) {
      expected +=
          code >= kQeFieldNotFound && code <= kQeHeadingNotFound ? "\n\n(110,1)" : "\n\n(118,1)";
    }
    EXPECT_EQ(buffer, expected) << code;
    // Both sides are truth values: the id must be 0 for the error item, which has no message of
    // its own, and nonzero for the other codes.
    EXPECT_EQ(QueryLanguage_MessageId(code) == 0, code == kQeErrorItem) << code;
  }
  EXPECT_EQ(QueryLanguage_MessageId(0), 0u);
  EXPECT_EQ(QueryLanguage_MessageId(52), 0u);
}

TEST_F(QueryMessages, CheckedQueriesGiveTheirText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[rank,10:x]", "Domain or sum expected at position 9\n\n(118,1)"},
      {"[and: x]]", "End of query expected at position 8\n\n(118,1)"},
      {"[error,6:failed]", "failed"},
      {"[and: a [error,5:[x]?]]", "[x]?]"},
      {"[and: a]", ""},
  };
  for (const Case& c : cases) {
    char buffer[srv::kErrorBufferBytes];
    // The buffer starts uninitialised, so the check has to write an empty string for a valid
    // query, or the last case would compare garbage.
    QueryLanguage_Check(c.text, buffer);
    EXPECT_STREQ(buffer, c.message) << c.text;
  }
  // An error item's message keeps at most 512 characters; a name insert 128.
  const std::string long_text(600, 'x');
  char buffer[1024];
  QueryLanguage_Check("[error,600:" + long_text + "]", buffer);
  EXPECT_EQ(std::string(buffer), long_text.substr(0, 512));
  Raiser r;
  r.code = kQeFieldNotFound;
  r.offset = 0;
  r.length = 600;
  // The returned code is not needed: ErrorText reads what the failed Parse left in the tokenizer.
  r.Parse(long_text);
  r.ErrorText(buffer);
  EXPECT_EQ(std::string(buffer),
            "Field '" + long_text.substr(0, 128) + "' not found at position 0\n\n(110,1)");
}

// Random texts over the query's own pieces, and valid queries with random
// edits: every check ends in 0 or one of the grammar's codes, at a place
// inside the text.
TEST(QueryGrammar, RandomAndMutatedTextsEndInACode) {
  static const char* pieces[] = {"[",           "]",
                                 ",",           ":",
                                 "\\",          " ",
                                 "a",           "7",
                                 "0.0.0.1",     "*",
                                 "and",         "or",
                                 "not",         "rank,1",
                                 "sum",         "domain",
                                 "field,T",     "<",
                                 ">=",          "orderedprox,2",
                                 "merge",       "selected",
                                 "partition,P", "comment,2:",
                                 "error,1:",    "headings,L,h",
                                 "scalar,1"};
  static const char* valid[] = {
      "[selected][partition,Chapter][or: a b]",
      "[rank,10:[domain:[field,Title:x]][sum:a [scalar,2:b][merge:[or:c]]]]",
      "[field,Date:[and:[>=:1/1/95][<:1/1/96]]]",
      "[and: a [comment,4:a]b] [orderedprox,3: a b][levelprox,L:[group,g]]]",
      "[parents,Chapter:[not:[headings,C,a,b]]]",
  };
  // A fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 rng(1226);
  auto allowed = [](int32_t code) {
    // The check is given a text and no infobase, so grammar codes are expected: 0 to 10, 12 to 24
    // and 37, the nesting limit. Left out are 11, out of memory, and codes such as 25, a field not
    // found.
    return (code >= 0 && code <= 10) || (code >= 12 && code <= 24) || code == 37;
  };
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    // Odd rounds string together up to 29 pieces, possibly none; even rounds make one to four
    // edits in a valid query.
    if (round % 2) {
      const int n = int(rng() % 30);
      for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    } else {
      text = valid[rng() % std::size(valid)];
      // The loop ends as soon as the text is empty, since the remainder by a size of 0 is
      // undefined.
      for (int edits = 1 + int(rng() % 4); edits > 0 && !text.empty(); --edits) {
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            // Near the end fewer characters may be left than asked for; erase then stops at the
            // end by itself.
            text.erase(at, 1 + rng() % 3);
            break;
          case 1:
            text.insert(at, pieces[rng() % std::size(pieces)]);
            break;
          default:
            // The string has seven characters, so the remainder does not reach its terminating
            // null.
            text[at] = "[]:,\\ x"[rng() % 7];
            break;
        }
      }
    }
    // An exact copy on the heap, without the null that a std::string keeps behind its text: a read
    // past the end leaves the allocation, where a memory checker can see it.
    const auto bytes = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), bytes.get());
    const QuerySyntaxError e = QueryLanguage_Check(std::string_view(bytes.get(), text.size()));
    ASSERT_TRUE(allowed(e.code)) << e.code << " " << text;
    ASSERT_GE(e.offset, 0) << text;
    ASSERT_GE(e.length, 0) << text;
    // Both values were asserted not to be negative first; as size_t a negative one would wrap to a
    // huge number.
    ASSERT_LE(size_t(e.offset) + size_t(e.length), text.size()) << text;
  }
}

}  // namespace

}  // namespace kelto::query
