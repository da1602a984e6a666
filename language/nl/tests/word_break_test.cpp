// Word breaking: NL_ParseText and NL_ParseWord by the index table.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/src/language_tables.h"
#include "language/nl/src/word_breaker.h"
#include "language/nl/tests/test_module.h"

namespace kelto::nl {

using namespace nltest;

namespace {

struct Word {
  std::string text;
  int32_t offset;
  uint32_t flags;
};

// Holds everything one parse reports. The end and the count start at -1, which no expected value
// in these tests equals, so a call that leaves them unwritten does not pass for one that answered
// 0.
struct Parse {
  std::vector<Word> words;
  int32_t result = 0, end = -1, count = -1;
};

// Gathers the words of one parse; `client` carries the address of the Parse. Comparing the index
// with the number of words already stored catches a skipped or repeated index at the word where it
// happens. The answer 0 lets the parse go on.
int32_t Collect(intptr_t client, const char* word, int32_t length, int32_t offset, int32_t byteLength,
                int32_t index, int32_t wordCount, uint32_t flags) {
  auto* p = reinterpret_cast<Parse*>(client);
  EXPECT_EQ(length, byteLength);
  EXPECT_EQ(index, static_cast<int32_t>(p->words.size()));
  EXPECT_EQ(wordCount, 1);
  // The text is copied by its length, so the word needs no terminator and may hold a zero byte.
  p->words.push_back({std::string(word, static_cast<size_t>(length)), offset, flags});
  return 0;
}

// Runs one parse with Collect as the callback. The words are pushed into the local Parse during
// the call, so it is complete when the call returns. The length comes from the view, so zero bytes
// in the middle of a std::string are parsed too.
Parse ParseText(std::string_view text, uint32_t flags) {
  Parse p;
  p.result = NL_ParseText(Collect, reinterpret_cast<intptr_t>(&p), text.data(), static_cast<int32_t>(text.size()),
                          flags, &p.end, &p.count);
  return p;
}

// Drops offsets and flags, so that one vector comparison checks the number, order and spelling of
// the words.
std::vector<std::string> Texts(const Parse& p) {
  std::vector<std::string> out;
  for (const Word& w : p.words) out.push_back(w.text);
  return out;
}

// The module under test is loaded when the fixture is built, before the test body, and held until
// the fixture is destroyed after it.
class WordBreak : public ::testing::TestWithParam<Module> {
 protected:
  LoadedModule loaded_{GetParam()};
};

TEST_P(WordBreak, WordsOfKnownTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // Punctuation is judged by its neighbours: a hyphen joins digits but parts letters, so "a-b 5-6"
  // gives "a", "b" and "5-6", and a full stop belongs to ".5" but not to "end.". Single bytes
  // above 0x7F such as \xEF count as letters.
  const Case cases[] = {
      {"don't", {"don't"}},
      {"'quoted'", {"quoted"}},
      {"3.14", {"3.14"}},
      {"1,000", {"1,000"}},
      {"-5", {"-5"}},
      {"a,b", {"a", "b"}},
      {"a-b 5-6", {"a", "b", "5-6"}},
      {"end. .5", {"end", ".5"}},
      {"snake_case _x", {"snake_case", "_x"}},
      {"1/2 a/b", {"1/2", "a", "b"}},
      {"na\xEFve \xC6sop", {"na\xEFve", "\xC6sop"}},
      {"  ", {}},
  };
  for (const Case& c : cases) {
    Parse p = ParseText(c.text, NL_COMPLETE);
    EXPECT_EQ(Texts(p), c.words) << c.text;
    EXPECT_EQ(p.count, static_cast<int32_t>(c.words.size()));
    // With NL_COMPLETE the whole text is consumed, whatever it holds: two blanks give no words but
    // an end of 2.
    EXPECT_EQ(p.end, static_cast<int32_t>(strlen(c.text)));
  }
  Parse p = ParseText("a bc  def", NL_COMPLETE);
  ASSERT_EQ(p.words.size(), 3u);
  // "a" stands at 0 and "bc" at 2; the two blanks at 4 and 5 put "def" at 6.
  EXPECT_EQ(p.words[1].offset, 2);
  EXPECT_EQ(p.words[2].offset, 6);
}

TEST_P(WordBreak, GoWordsAreMarkedWithFlag8) {
  Parse p = ParseText("The part of THE whole", NL_COMPLETE | NL_MARK_GOWORDS);
  ASSERT_EQ(Texts(p), (std::vector<std::string>{"The", "part", "of", "THE", "whole"}));
  // Letter case does not matter: "The" and "THE" are both marked.
  const bool go[] = {true, false, true, true, false};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((p.words[i].flags & NL_GOWORD) != 0, go[i]) << p.words[i].text;
    // Apart from the mark, the callback must receive exactly the flags of the call.
    EXPECT_EQ(p.words[i].flags & ~NL_GOWORD, NL_COMPLETE | NL_MARK_GOWORDS);
  }
  Parse plain = ParseText("The", NL_COMPLETE);
  EXPECT_EQ(plain.words.at(0).flags & NL_GOWORD, 0u);
}

// Without NL_COMPLETE the end is the start of the unfinished word, so a caller can parse again
// from there once more text has arrived.
TEST_P(WordBreak, WithoutFlag1TheUnfinishedWordWaits) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    int32_t end;
  };
  const Case cases[] = {
      {"one two", {"one"}, 4},
      {"one two ", {"one"}, 4},  // the last character is not judged, so "two" may go on
      {"don'", {}, 0},
      {"x", {}, 0},
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    Parse p = ParseText(c.text, 0);
    EXPECT_EQ(Texts(p), c.words) << c.text;
    EXPECT_EQ(p.end, c.end) << c.text;
  }
}

TEST_P(WordBreak, CallbackResultStopsTheParse) {
  // The lambda captures nothing, since only then does it convert to a plain function pointer; its
  // counter therefore travels through `client`.
  auto stopAtSecond = [](intptr_t client, const char*, int32_t, int32_t, int32_t, int32_t index, int32_t,
                         uint32_t) -> int32_t {
    ++*reinterpret_cast<int*>(client);
    return index == 1 ? 7 : 0;
  };
  int calls = 0;
  int32_t end = 0, count = 0;
  const char text[] = "a b c d";
  // The first 7 is the length of the text without its terminator, the last the callback's own
  // answer, which the parse must hand back. The word that stopped the parse is counted, so the
  // count is 2, and "c" is never offered.
  EXPECT_EQ(NL_ParseText(stopAtSecond, reinterpret_cast<intptr_t>(&calls), text, 7, NL_COMPLETE, &end, &count), 7);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(count, 2);
}

TEST_P(WordBreak, WildcardsCountAsWordCharactersOnlyWithFlag4) {
  const char text[] = "ab\x03 \x02x";
  EXPECT_EQ(Texts(ParseText(text, NL_COMPLETE)), (std::vector<std::string>{"ab", "x"}));
  EXPECT_EQ(Texts(ParseText(text, NL_COMPLETE | NL_WILDCARDS)), (std::vector<std::string>{"ab\x03", "\x02x"}));
  // The exchange lasts one call only.
  EXPECT_EQ(Texts(ParseText(text, NL_COMPLETE)), (std::vector<std::string>{"ab", "x"}));
}

TEST_P(WordBreak, WildcardCallsDoNotDisturbOtherThreads) {
  // The controls' thread and a query worker may parse at once, one of them
  // with wildcards: neither may see the other's view of the table.
  const std::string text = "ab\x03 \x02x";
  std::atomic<int> wrong{0};
  auto run = [&](uint32_t flags, std::vector<std::string> expected) {
    // Many rounds in each thread give the calls the chance to overlap. Mismatches go into an
    // atomic counter, which is judged once both threads are done.
    for (int i = 0; i < 2000; ++i)
      if (Texts(ParseText(text, flags)) != expected) ++wrong;
  };
  std::thread plain(run, NL_COMPLETE, std::vector<std::string>{"ab", "x"});
  std::thread wild(run, NL_COMPLETE | NL_WILDCARDS, std::vector<std::string>{"ab\x03", "\x02x"});
  // Both threads use `text` and `wrong` by reference, so they must be joined before these go out
  // of scope; destroying an unjoined std::thread would also end the program.
  plain.join();
  wild.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(WordBreak, LengthIsHonoured) {
  const char text[] = "abc def";
  Parse p;
  // Only the first 2 bytes are given, so the word is "ab" although the next byte in memory would
  // continue it.
  NL_ParseText(Collect, reinterpret_cast<intptr_t>(&p), text, 2, NL_COMPLETE, &p.end, &p.count);
  EXPECT_EQ(Texts(p), (std::vector<std::string>{"ab"}));
  int32_t start = -1, length = -1;
  NL_ParseWord(text, 2, NL_COMPLETE, &start, &length);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(length, 2);
}

TEST_P(WordBreak, ParseWordFindsTheFirstOrLastWord) {
  struct Case {
    const char* text;
    uint32_t flags;
    int32_t start, length;
  };
  // Counted backwards, "hello, world." skips the final full stop and gives the word at 7. Without
  // NL_COMPLETE a word touching the edge that the search runs towards gives length 0.
  const Case cases[] = {
      {"  hello world", NL_COMPLETE, 2, 5},
      {"  hello world", NL_COMPLETE | NL_BACKWARDS, 8, 5},
      {"hello, world.", NL_COMPLETE | NL_BACKWARDS, 7, 5},
      {"  hello world", 0, 2, 5},
      {"hello", 0, 0, 0},                  // may go on: not a word yet
      {"hello world", NL_BACKWARDS, 6, 0},  // the same from the end
      {" ... ", NL_COMPLETE, 0, 0},
      {"", NL_COMPLETE, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t start = -1, length = -1;
    NL_ParseWord(c.text, static_cast<int32_t>(strlen(c.text)), c.flags, &start, &length);
    EXPECT_EQ(length, c.length) << c.text << " " << c.flags;
    // Length 0 means that no word was found; the start is then not compared, and its value in
    // those rows has no effect.
    if (c.length > 0) {
      EXPECT_EQ(start, c.start) << c.text << " " << c.flags;
    }
  }
}

// The words of `text` found by asking the index table about each character
// with its neighbours, as NL_ParseText must find them; `end` is what the
// parse consumes.
struct Judged {
  // The words and their offsets run in parallel: entry i of one belongs to entry i of the other.
  std::vector<std::string> words;
  std::vector<int32_t> offsets;
  size_t end = 0;
};

// Serves as the plain model for the parse. Without `complete`, "one two " has 7 of its 8
// characters judged: "one" ends at 3 and is kept, while "two" starts at 4 and runs up to 7, so it
// is dropped and the end becomes 4.
Judged JudgeEachCharacter(const IndexView& view, const std::string& text, bool complete) {
  Judged out;
  // The test for an empty text keeps size() - 1 from wrapping round to a huge unsigned number. The
  // last character is not judged itself, but InWord still sees it as a neighbour, because the full
  // text is passed.
  const size_t judged = complete || text.empty() ? text.size() : text.size() - 1;
  out.end = judged;
  for (size_t i = 0; i < judged;) {
    if (!view.InWord(text, i)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < judged && view.InWord(text, i)) ++i;
    // A word that stops before the judged edge is finished; one that reaches it may go on, so it
    // is left for a later parse.
    if (i == judged && !complete) {
      out.end = start;
      break;
    }
    out.words.push_back(text.substr(start, i - start));
    out.offsets.push_back(static_cast<int32_t>(start));
  }
  return out;
}

TEST_P(WordBreak, ParseTextAgreesWithCharacterByCharacterJudgement) {
  // The parse judges characters from a map made when the tables load; here
  // every word is found again by asking the index table about each character
  // with its neighbours, over texts dense in the characters whose membership
  // depends on their neighbours.
  LanguageTables tables;
  ASSERT_EQ(LoadTables(ModuleTableFinder(), tables).code, kLoadOk);
  const std::string alphabet = std::string("aZ09 '.,-_/$%&:;@") + '\x02' + '\x03' + "\xEF\xC6\x80\xA0\xFF\t";
  // The fixed seed repeats the same texts in every run, so a failure can be reproduced.
  std::mt19937 random(37);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 11, so the empty text occurs too. About one character in eight is an
    // arbitrary byte, zero included.
    std::string text(random() % 12, ' ');
    for (char& c : text)
      c = random() % 8 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    for (uint32_t flags : {0u, uint32_t(NL_COMPLETE), uint32_t(NL_WILDCARDS), uint32_t(NL_COMPLETE | NL_WILDCARDS)}) {
      const IndexView view(tables.index, (flags & NL_WILDCARDS) != 0);
      const Judged expected = JudgeEachCharacter(view, text, (flags & NL_COMPLETE) != 0);
      Parse p = ParseText(text, flags);
      // This must be an ASSERT: equal word lists guarantee that p.words[w] exists in the offset
      // loop below.
      ASSERT_EQ(Texts(p), expected.words) << testing::PrintToString(text) << " flags " << flags;
      for (size_t w = 0; w < expected.offsets.size(); ++w) EXPECT_EQ(p.words[w].offset, expected.offsets[w]);
      EXPECT_EQ(p.end, static_cast<int32_t>(expected.end)) << testing::PrintToString(text) << " flags " << flags;
      EXPECT_EQ(p.count, static_cast<int32_t>(expected.words.size()));
    }
  }
}

TEST_P(WordBreak, EveryCharacterBetweenEveryNeighbourClassIsJudgedAsTheTableSays) {
  // Each of the 256 characters alone, at the text's start, at its end and
  // between neighbours of every class the table gives (one character of
  // each), with and without wildcards and NL_COMPLETE: the words, the end
  // consumed, and the end reported when the callback stops at the first word.
  LanguageTables tables;
  ASSERT_EQ(LoadTables(ModuleTableFinder(), tables).code, kLoadOk);
  auto stopAtFirst = [](intptr_t, const char*, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t) -> int32_t {
    return 1;
  };
  for (bool wildcards : {false, true}) {
    const IndexView view(tables.index, wildcards);
    // The empty string stands for having no neighbour, which places the character at the start or
    // end of the text.
    std::vector<std::string> neighbours{""};  // none
    // The low two bits of a character's class sort the neighbours. The first byte found stands for
    // its class, and a class without any byte adds nothing.
    for (uint32_t cls = 0; cls < 4; ++cls)
      for (int b = 1; b < 256; ++b)
        if ((view[uint8_t(b)].cls & 3) == cls) {
          neighbours.push_back(std::string(1, char(b)));
          break;
        }
    // The empty entry counts as one, so 3 means at least two real classes; with fewer, the loops
    // below would hardly vary the neighbours.
    ASSERT_GE(neighbours.size(), 3u) << "the table gives fewer than two neighbour classes";
    for (int c = 0; c < 256; ++c)
      for (const std::string& before : neighbours)
        for (const std::string& after : neighbours)
          for (bool complete : {false, true}) {
            const std::string text = before + char(c) + after;
            const uint32_t flags = (wildcards ? NL_WILDCARDS : 0u) | (complete ? NL_COMPLETE : 0u);
            const Judged expected = JudgeEachCharacter(view, text, complete);
            const Parse p = ParseText(text, flags);
            ASSERT_EQ(Texts(p), expected.words) << testing::PrintToString(text) << " flags " << flags;
            ASSERT_EQ(p.end, static_cast<int32_t>(expected.end)) << testing::PrintToString(text) << " flags " << flags;
            int32_t end = -1, count = -1;
            // The same text is parsed again with a callback that stops at once. It ignores its
            // client, so 0 will do.
            const int32_t r = NL_ParseText(stopAtFirst, 0, text.data(), int32_t(text.size()), flags, &end, &count);
            if (expected.words.empty()) {
              EXPECT_EQ(r, 0);
              continue;
            }
            EXPECT_EQ(r, 1);
            EXPECT_EQ(count, 1);
            // A stopped parse ends right behind the word it stopped at: for "a b" that is 1, where
            // a full parse with NL_COMPLETE reports 3.
            EXPECT_EQ(end, expected.offsets[0] + int32_t(expected.words[0].size()))
                << testing::PrintToString(text) << " flags " << flags;
          }
  }
}

// Runs every TEST_P once for each module. The module's name becomes part of the test's name, so it
// must be unique and made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Modules, WordBreak, ::testing::Values(Module::kEnu, Module::kEng),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace

}  // namespace kelto::nl
