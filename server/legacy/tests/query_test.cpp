// The 3.x query language: postfix parse results, errors, names resolved
// through the infobase, suffix expansion and the query map.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/v3_query.h"

namespace kelto::legacy {
namespace {

using namespace fixture;

// Nodes in a compact form: words as their text (with the class when not
// the text class), operators as their characters, others by code.
std::string Render(const std::vector<V3QueryNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ' ';
    std::string text = n.text;
    // An expanded term keeps a zero byte after each alternative, so the two words found for
    // colour% print as "colours,coloured,".
    for (char& c : text) {
      if (c == '\0') c = ',';
    }
    switch (n.code) {
      case kV3NodeError: out += "error(" + text + ")"; break;
      case kV3NodeWord: out += n.value == kText ? text : text + "@" + std::to_string(n.value); break;
      case kV3NodeAnd: out += "&"; break;
      case kV3NodeOr: out += "|"; break;
      case kV3NodeXor: out += "~"; break;
      case kV3NodeNot: out += "^"; break;
      case kV3NodeWithin: case kV3NodeNear:
        // The value packs two 16-bit halves. The low one is the typed distance, 0 when there is
        // none. The high one matches the number of nodes the phrase takes: "a b c" has three words
        // and two ands and prints /5,0, and "green tea"/5 prints /3,5.
        out += (n.code == kV3NodeWithin ? "/" : "@") + std::to_string(n.value >> 16) + "," +
               std::to_string(n.value & 0xFFFF);
        break;
      default:
        out += std::to_string(n.code) + ":" + std::to_string(n.value) + (text.empty() ? "" : ":" + text);
    }
  }
  return out;
}

class QueryTest : public LegacyTest {
 protected:
  // The partition is dropped here, so [Partition Book] x shows only its x. A test of the partition
  // must call the parser with a record of its own.
  std::string Parse(const std::string& q) {
    V3Partition p;
    return Render(V3QueryParser_Parse(names_, q, p));
  }
  FakeNames names_;
};

// Words in phrases are broken by the infobase's own table, as the record
// scanner breaks them: letters and digits (class 2) admit classes 1 and 2
// before them, anything else (class 8) nothing.
TEST_F(QueryTest, PhraseWordsAreBrokenAsTheScannerBreaksThem) {
  class InfobaseBreaks final : public FakeNames {
   public:
    InfobaseBreaks() {
      for (int b = 0; b < 256; ++b) {
        // Each byte value owns six table entries, and the first two are set here: its class, then
        // a mask of the classes admitted before it. For 'a' (97) entries 582 and 583 become 2 and
        // 3, where 3 is classes 1 and 2 together.
        const bool word = isalnum(b) != 0;
        table_[6 * b] = word ? 2 : 8;
        table_[6 * b + 1] = word ? 3 : 0;
      }
    }
    const uint8_t* WordBreaks() override { return table_; }

   private:
    uint8_t table_[1536] = {};
  } names;
  const struct {
    const char* query;
    const char* postfix;
  } cases[] = {
      {"\"holy ghost\"", "holy ghost & /3,0"},
      {"\"ghost w5\"", "ghost w5 & /3,0"},
      {"\"a, b\"", "a 139:100:, & b & /5,0"},
  };
  for (const auto& c : cases) {
    V3Partition p;
    // Parse() would use the fixture's names, so the parser is called directly with the local
    // object and its break table.
    EXPECT_EQ(Render(V3QueryParser_Parse(names, c.query, p)), c.postfix) << c.query;
  }
}

// The rows pin down how operators bind: or and xor hold tighter than and, written or implied, so a
// b | c gives a b c | &, while not takes just the next word. A level scope turns the operators
// inside it into scoped ones (37:2 for and, 38:2 for or) and puts 65:2 after a single word. Note,
// Field and Highlighter scopes change the class of their words instead.
TEST_F(QueryTest, PostfixParseResults) {
  const struct {
    const char* query;
    const char* postfix;
  } cases[] = {
      {"apple pie", "apple pie &"},
      {"apple & pie", "apple pie &"},
      {"apple AND pie", "apple pie &"},
      {"andes", "andes"},
      {"a b | c", "a b c | &"},
      {"a ~ b c", "a b ~ c &"},
      {"not a b", "a ^ b &"},
      {"a | b ~ c", "a b | c ~"},
      {"(a | b) c", "a b | c &"},
      {"a ) b", "a b &"},
      {"(a b", "a b &"},
      {"\"green tea\"", "green tea & /3,0"},
      {"\"green tea\"/5", "green tea & /3,5"},
      {"\"green tea\"@5 x", "green tea & @3,5 x &"},
      {"\"a b c\"", "a b & c & /5,0"},
      {"\"a-b\"", "a 139:100:- & b & /5,0"},
      {"[Level Chapter: a]", "a 65:2"},
      {"[Level Chapter: a b]", "a b 37:2"},
      {"[Level Chapter: a | b c]", "a b 38:2 c 37:2"},
      {"[Lev Chapter]", "135:2"},
      {"[Level Chapter]", "135:2"},
      {"[Field Date: >= 1995]", "134:501:1995"},
      {"[Field Date]", "137:501"},
      {"[Highlighter Red: x]", "x@601"},
      {"[Note: x y]", "x@200 y@200 &"},
      {"[Popup]", "137:300"},
      {"[Destination Intro]", "7@400"},
      {"[Bookmark: Nothing]", "0@450"},
      {"[Group Fruit]", "136:0:Fruit"},
      {"[Group Fruit: x] y", "136:0:Fruit x & y &"},
      {"[Level Chapter/Intro, Part One]", "256:2:Intro 256:3:Part One &"},
      {"[Headings Book, Genesis]", "256:1:Genesis"},
      {"[Level Book/Genesis: light]", "256:1:Genesis light &"},
      {"'it''s'", "it's"},
      {"'a*b'", "a\\*b"},
      {"= 5 <> 6", "129:100:5 132:100:6 &"},
      {"a [Level Chapter: b]", "a b 65:2 &"},
      {"[Partition Book] x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.query), c.postfix) << c.query;
}

// What was parsed before the mistake stays in the result, and the error node comes last. An
// operator still waiting for its right side is not written: a & gives a and then the error. An
// open phrase joins its own words but is not joined to the a before it.
TEST_F(QueryTest, ErrorsEndTheParseWithTheirPrompt) {
  const struct {
    const char* query;
    const char* postfix;
  } cases[] = {
      {"", "error(Enter a word or ' [ ' to begin query)"},
      {"   ", "error(Enter a word or ' [ ' to begin query)"},
      {"[Partition Book]", "error(Enter a word or ' [ ' to begin query)"},
      {"a \"b c", "a b c & error(Enter another word or enter a \" to end phrase)"},
      {"\"\"", "error(Enter a word)"},
      {"\"a b\"/0", "a b & error(Enter the proximity distance)"},
      {"\"a b\"/40000", "a b & error(Enter the proximity distance)"},
      {"\"a b\"@x", "a b & error(Enter the proximity distance)"},
      {"a =", "a error(Enter a word)"},
      {"a &", "a error(Enter a word, [scope], \"phrase\", (query), or =, <>, <, >, <=, >=)"},
      {"[Level X: y]", "error(Level \"X\" not found in Zezuvaze)"},
      {"[Level Normal]", "error(Level 'Normal' is not indexed)"},
      {"[Level Section/A, B]", "256:3:A error(Level 'Normal' has no headings)"},
      {"[Field Size]", "error(Field \"Size\" not found in Zezuvaze)"},
      {"[Highlighter Blue: x]", "error(Highlighter \"Blue\" not found in Zezuvaze)"},
      {"[Partition Nowhere] x", "error(Level \"Nowhere\" not found in Zezuvaze)"},
      {"[Field Date/x]", "error(Enter ':' to continue query or ' ] ' to end scope)"},
      {"[Field Date: x", "x@501 error(Enter ' ] ' to end scope)"},
      {"[Level Chapter,x]", "error(Enter ' / ' for heading, ' : ' to continue query or ' ] ' to end scope)"},
      {"[Headings Chapter/A: x]", "256:2:A error(Enter ' , ' for next heading, ' : ' to continue query or ' ] ' to end scope)"},
      {"[Zebra]", "error(Which scope: Level, Field, Highlighter, Note, Popup or Group)"},
      {"[", "error(Which scope: Partition, Level, Field, Highlighter, Note, Popup, or Group)"},
      {"[Level]", "error(Enter the Level name)"},
      {"[Group]", "error(Enter the Group name)"},
      {"[Destination ,", "error(Enter the Jump Destination name)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.query), c.postfix) << c.query;
}

// Brackets, not and scopes nested far past any real query end the parse with
// a prompt instead of exhausting the stack; texts with zero bytes, unclosed
// quotes and huge words parse without harm.
TEST_F(QueryTest, HostileTextsEndWithAPrompt) {
  const std::string too_long = "error(Query is too long)";
  for (const std::string& opener : {std::string("("), std::string("^"), std::string("[Note: "),
                                    std::string("[Level Chapter: (")}) {
    std::string q;
    for (int i = 0; i < 100000; ++i) q += opener;
    const std::string got = Parse(q + "x");
    // Sizes are unsigned, so a shorter result would wrap the subtraction below and make substr
    // throw; the assertion ends the test first. Only the end is compared, which leaves room for
    // nodes before the error.
    ASSERT_GE(got.size(), too_long.size()) << opener;
    EXPECT_EQ(got.substr(got.size() - too_long.size()), too_long) << opener;
  }
  // Nesting that real queries use is untouched.
  std::string q;
  // A hundred pairs give 200 levels of nesting. The brackets are never closed, which the parser
  // accepts.
  for (int i = 0; i < 100; ++i) q += "(^";
  q += "x";
  std::string want = "x";
  for (int i = 0; i < 100; ++i) want += " ^";
  EXPECT_EQ(Parse(q), want);
  // The length is given because a plain literal would already end at its zero byte. The parser
  // stops there itself, so b is lost.
  EXPECT_EQ(Parse(std::string("a\0b", 3)), "a");
  EXPECT_EQ(Parse("'open"), "open");
  EXPECT_EQ(Parse("\"a b"), "a b & error(Enter another word or enter a \" to end phrase)");
  EXPECT_EQ(Parse(std::string(65536, 'w')), std::string(kV3TermMax, 'w'));
  // 2147483648 is one past the largest signed 32-bit value, and 4294967297 would turn into 1, a
  // legal distance, if only its low 32 bits were kept.
  EXPECT_EQ(Parse("\"a b\"/2147483648"), "a b & error(Enter the proximity distance)");
  EXPECT_EQ(Parse("\"a b\"@4294967297"), "a b & error(Enter the proximity distance)");
}

TEST_F(QueryTest, PartitionClauseFillsThePartitionRecord) {
  V3Partition p;
  // The stale 9 must be overwritten with 2, the number that [Level Chapter] also gives. The second
  // parse reuses the record, so its 0 proves that a query without the clause resets it.
  p.words[0] = 9;
  V3QueryParser_Parse(names_, "[Part Chapter] x", p);
  EXPECT_EQ(p.words[0], 2u);
  V3QueryParser_Parse(names_, "x", p);
  EXPECT_EQ(p.words[0], 0u);
}

TEST_F(QueryTest, SuffixesExpandThroughTheDictionaries) {
  EXPECT_EQ(Parse("colour%"), "colours,coloured,");
  EXPECT_EQ(Parse("colour$"), "hue,coloured,");
  EXPECT_EQ(Parse("grey%"), "grey");  // nothing found: the word without its suffix
  EXPECT_EQ(Parse("'grey%'"), "grey\\%");  // quoted: literal
  // This changes only the current test's names, since gtest builds a new fixture for each test.
  // The failed lookup ends the parse, so b gives no node.
  names_.dictionaries = false;
  EXPECT_EQ(Parse("a colour% b"),
            "a error(Unable to open stemming or thesaurus dictionary.  Make sure ktmain.lex is installed.)");
}

TEST_F(QueryTest, TermsKeepTheirSourceSpanAndLongTextsAreCut) {
  V3Partition p;
  auto nodes = V3QueryParser_Parse(names_, "ab  cde", p);
  ASSERT_EQ(nodes.size(), 3u);
  // The source is an offset into the query: two letters and two blanks put cde at 4. The third
  // node is the implied and.
  EXPECT_EQ(nodes[1].source, 4u);
  EXPECT_EQ(nodes[1].source_length, 3u);
  EXPECT_EQ(nodes[1].hits, -1);
  nodes = V3QueryParser_Parse(names_, std::string(300, 'x'), p);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].text.size(), kV3TermMax);
}

TEST_F(QueryTest, TheQueryMapWritesEachNodeBack) {
  V3Partition p;
  auto nodes = V3QueryParser_Parse(
      names_, "a [Field Date: >= 1995] [Level Chapter: b c] \"d e\"/4 ^f [Group G]", p);
  nodes[0].hits = 12;
  std::vector<std::string> map;
  // Each entry starts with kind and arity as two digits: 10 is an operand, 21 an operator on one
  // operand, 22 on two. The window /4 has arity 1 because the & before it has already joined its
  // words.
  V3Query_EnumMap(nodes, kText, [&](int kind, int arity, const std::string& text, int32_t hits) {
    map.push_back(std::to_string(kind) + std::to_string(arity) + " " + text + " " + std::to_string(hits));
    return 1;
  });
  // The walk follows the postfix order. The field comparison loses its blanks, and the level scope
  // is written on the operator that joins b and c, not on the words. Only a has a count; the
  // others pass on the -1 they were parsed with.
  const std::vector<std::string> want = {
      "10 a 12",         "10 [Date:>=1995] -1", "22 & -1",  "10 b -1",   "10 c -1",   "22 [Chapter]& -1",
      "22 & -1",         "10 d -1",             "10 e -1",  "22 & -1",   "21 /4 -1",  "22 & -1",
      "10 f -1",         "21 ^ -1",             "22 & -1",  "10 [G] -1", "22 & -1",
  };
  EXPECT_EQ(map, want);
  // The callback stops the walk.
  int calls = 0;
  // The third call returns 0, so the walk ends after 3 of the 17 entries.
  V3Query_EnumMap(nodes, kText, [&](int, int, const std::string&, int32_t) { return ++calls < 3 ? 1 : 0; });
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kelto::legacy
