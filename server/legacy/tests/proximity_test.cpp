// Phrase and proximity matching: the truth table of the two matchers over
// word sequences, the terms a phrase gives, and the windows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_proximity.h"

namespace kelto::legacy {
namespace {

using namespace fixture;
constexpr uint32_t kScope = 77;

class ProximityTest : public LegacyTest {
 protected:
  // Parses the phrase query and runs its matcher over the words of `text`
  // (split at blanks; "#" stands for a word reported for another scope and
  // "~" for one that begins with a control byte).
  bool Match(const std::string& query, const std::string& text) {
    V3Partition p;
    const auto nodes = V3QueryParser_Parse(names_, query, p);
    EXPECT_TRUE(nodes.back().code == kV3NodeWithin || nodes.back().code == kV3NodeNear) << query;
    const V3QueryNode& prox = nodes.back();
    const bool ordered = prox.code == kV3NodeWithin;
    const V3PhraseTerms terms = V3Phrase_Collect(nodes, nodes.size() - 1, nullptr);
    const uint16_t window = V3Phrase_Window(ordered, (prox.value & 0xFFFF) + 1, terms.words);
    V3OrderedMatcher in_order(terms, window, kScope);
    V3UnorderedMatcher any_order(terms, window, kScope);
    V3ProximityMatcher& m = ordered ? static_cast<V3ProximityMatcher&>(in_order) : any_order;
    m.Reset();
    std::istringstream words(text);
    for (std::string w; words >> w;) {
      std::string word = w == "~" ? std::string("\x01x") : w;
      m.word_text = word.c_str();
      m.word_length = static_cast<uint16_t>(word.size());
      m.WordInScope(w == "#" ? kScope + 1 : kScope, 0);
      m.EndWord();
    }
    return m.found();
  }
  FakeNames names_;
};

// Word positions run past 16 bits: an occurrence 65,536 words back is not
// near, in either order.
TEST_F(ProximityTest, PositionsPastSixteenBits) {
  std::string far = "a";
  for (int i = 0; i < 65535; ++i) far += " x";
  EXPECT_FALSE(Match("\"a b\"@1", far + " b"));
  EXPECT_FALSE(Match("\"a b\"/1", far + " b"));
  EXPECT_TRUE(Match("\"a b\"@1", far + " a b"));
  EXPECT_TRUE(Match("\"a b\"/1", far + " a x b"));
}

TEST_F(ProximityTest, TruthTable) {
  const struct {
    const char* query;
    const char* text;
    bool found;
  } cases[] = {
      // Exact phrase: w = 1.
      {"\"a b\"", "a b", true},
      {"\"a b\"", "x a b y", true},
      {"\"a b\"", "a x b", false},
      {"\"a b\"", "b a", false},
      {"\"a b\"", "a # b", true},  // a word of another scope is no position
      {"\"a b\"", "a ~ b", true},  // nor is one that begins with a control byte
      {"\"a b c\"", "a b a b c", true},
      {"\"a b c\"", "a b x c", false},
      {"\"a b c\"", "c b a", false},
      // In order within a window: /1 gives w = 2.
      {"\"a b\"/1", "a x b", true},
      {"\"a b\"/1", "a x y b", false},
      {"\"a b\"/1", "b a", false},
      {"\"a b c\"/2", "a x b c", true},
      {"\"a b c\"/2", "a x y b c", false},  // b came when the chain was 3 old
      // Any order: @1 gives w = 2.
      {"\"a b\"@1", "a b", true},
      {"\"a b\"@1", "b a", true},
      {"\"a b\"@1", "a x b", false},
      {"\"a b\"@1", "a a b", true},
      {"\"a b\"@3", "b x y a", true},
      {"\"a b\"@3", "b x y z a", false},
      // Three words in any order at @1: adjacent words qualify.
      {"\"a b c\"@1", "a b c", true},
      {"\"a b c\"@1", "c a b", true},
      {"\"a b c\"@1", "a x b c", false},
      // A single word and wildcards.
      {"\"gr* tea\"", "green tea", true},
      {"\"gr?y cat\"", "grey cat", true},
      {"\"gr?y cat\"", "greey cat", false},
      {"\"a\"@2", "x a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.query, c.text), c.found) << c.query << " in " << c.text;
}

TEST_F(ProximityTest, APhraseOfTwelveWordsIsCheckedOnItsLastTen) {
  const std::string query = "\"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12\"";
  EXPECT_TRUE(Match(query, "w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"));
  EXPECT_FALSE(Match(query, "w3 w4 w5 w6 w7 w8 w9 w10 w11 x w12"));
  V3Partition p;
  const auto nodes = V3QueryParser_Parse(names_, query, p);
  const V3PhraseTerms terms = V3Phrase_Collect(nodes, nodes.size() - 1, nullptr);
  EXPECT_EQ(terms.words, 10);
  ASSERT_EQ(terms.terms.size(), 10u);
  EXPECT_EQ(terms.terms.front().text, "w3");
  EXPECT_EQ(terms.terms.back().text, "w12");
}

TEST_F(ProximityTest, ExpandedWordsAndNonWordsGiveTheirTerms) {
  V3Partition p;
  const auto nodes = V3QueryParser_Parse(names_, "\"colour% a-b\"", p);
  const V3PhraseTerms terms = V3Phrase_Collect(nodes, nodes.size() - 1, nullptr);
  ASSERT_EQ(terms.words, 4);
  EXPECT_TRUE(terms.non_words);
  std::vector<std::string> texts;
  for (const auto& t : terms.terms) texts.push_back(std::to_string(t.word) + t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"0colours", "0coloured", "1a", "2-", "3b"}));
  EXPECT_EQ(terms.first_term, (std::vector<uint16_t>{0, 2, 3, 4}));
  EXPECT_TRUE(Match("\"colour% tint\"@1", "tint coloured"));
}

TEST_F(ProximityTest, Windows) {
  // {ordered, d, W, w}
  const struct {
    bool ordered;
    uint32_t d;
    uint16_t words;
    uint16_t window;
  } cases[] = {
      {true, 1, 2, 1}, {true, 2, 2, 2}, {true, 1, 3, 2}, {true, 5, 3, 5},
      {false, 2, 2, 2}, {false, 2, 3, 3}, {false, 7, 3, 7}, {false, 32768, 10, 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V3Phrase_Window(c.ordered, c.d, c.words), c.window) << c.ordered << " " << c.d << " " << c.words;
  }
}

// Letters and digits continue words.
std::array<uint8_t, 1536> LetterBreaks() {
  std::array<uint8_t, 1536> t{};
  for (int c = 0; c < 256; ++c) {
    const bool word = isalnum(c) || c >= 0xC0;
    t[6 * c] = word ? 2 : 8;
    t[6 * c + 1] = word ? 1 | 2 : 0;
  }
  return t;
}

TEST_F(ProximityTest, TheWorkRecordFeedsTheMatchersFromStoredText) {
  const auto page = testing::TestLanguagePage();
  const V3Lang lang(page.data());
  const auto breaks = LetterBreaks();
  const struct {
    const char* query;
    std::string text;
    bool found;
  } cases[] = {
      {"\"Cat sat\"", "The CAT, sat down", true},  // folded; a comma is no word
      // A field's marks between the words: its words count in the text too.
      {"\"cat sat\"", std::string("the cat\x10\x00\x02\x05\x00 sat\x10\x01\x02\x05\x00", 21), true},
      {"\"cat sat\"", "the cat was sat", false},
      {"\"sat cat\"@1", "cat\x09sat", true},
  };
  for (const auto& c : cases) {
    V3Partition p;
    const auto nodes = V3QueryParser_Parse(names_, c.query, p);
    const V3QueryNode& prox = nodes.back();
    const bool ordered = prox.code == kV3NodeWithin;
    const V3PhraseTerms terms = V3Phrase_Collect(nodes, nodes.size() - 1, &lang);
    const uint16_t window = V3Phrase_Window(ordered, (prox.value & 0xFFFF) + 1, terms.words);
    V3OrderedMatcher in_order(terms, window, 1);
    V3UnorderedMatcher any_order(terms, window, 1);
    V3ProximityMatcher& m = ordered ? static_cast<V3ProximityMatcher&>(in_order) : any_order;
    m.Reset();
    V3WorkRecord work(lang, breaks.data(), m, 1);
    work.set_counting(true);
    work.Begin();
    work.Feed(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    work.Finish();
    EXPECT_EQ(m.found(), c.found) << c.query << " in " << c.text;
  }
}

}  // namespace
}  // namespace kelto::legacy
