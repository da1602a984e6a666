// The word and value scanner: words by word-break classes, scopes of field
// marks, typed values, text regions, and chunking.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_picture.h"
#include "server/legacy/v3_scanner.h"

namespace kelto::legacy {
namespace {

// Feeds short texts to the scanner and compares its reports, in order, with expected lines.
// WordBreaks supplies the character classes, Open and Close build the marks that start and end a
// scope, and Recorder turns each callback into one line of text. The fixture's Scan ties these
// together: it sets up a fresh work record with scope 1 as the outermost, feeds the text and
// returns the log. A test fills recorder_.types before scanning, because the scanner asks for a
// scope's type and flags when it meets the opening mark.
constexpr uint8_t kStart = 1, kLetter = 2, kDigit = 4, kApostrophe = 16;

// Letters and digits continue words; an apostrophe belongs between letters.
std::array<uint8_t, 1536> WordBreaks() {
  // Six bytes for each of the 256 characters; what is not set below stays 0 and allows nothing.
  std::array<uint8_t, 1536> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t* e = t.data() + 6 * c;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0xC0;
    if (letter) {
      e[0] = kLetter;
      // Mask of the classes this character may follow; kStart lets it begin a word.
      e[1] = kStart | kLetter | kDigit | kApostrophe;
    } else if (c >= '0' && c <= '9') {
      e[0] = kDigit;
      e[1] = kStart | kLetter | kDigit;
    } else if (c == '\'') {
      // The second byte stays 0, so an apostrophe cannot begin a word. It joins only with a letter
      // on both sides: "don't" is one word, while 'x' gives x.
      e[0] = kApostrophe;
      e[2] = kLetter;
      e[3] = kLetter;
    } else {
      e[0] = 8;
    }
  }
  return t;
}

// Logs every report as a line.
class Recorder : public V3WordConsumer {
 public:
  void Value(uint32_t scope, uint32_t value) override {
    log.push_back("value " + std::to_string(scope) + " " + std::to_string(value));
  }
  void DecimalValue(uint32_t scope, double value) override {
    log.push_back("decimal " + std::to_string(scope) + " " + std::to_string(value));
  }
  void RegionText(size_t length, const char* text) override {
    log.push_back("region " + std::string(text, length));
  }
  void WordInScope(uint32_t scope, uint32_t occurrence) override {
    // An occurrence of 0 adds no suffix, so scans without counting log "one@1" and counting ones
    // "stop@1#2".
    log.push_back(std::string(word_text, word_length) + "@" + std::to_string(scope) +
                  (occurrence != 0 ? "#" + std::to_string(occurrence) : ""));
  }
  uint16_t OpenScope(uint32_t scope, const uint8_t** picture, uint16_t* flags) override {
    *picture = nullptr;
    *flags = 0;
    // Scopes a test did not list are plain text with no flags.
    auto it = types.find(scope);
    if (it == types.end()) return kV3TypeText;
    *flags = it->second.second;
    return it->second.first;
  }
  std::vector<std::string> log;
  std::map<uint32_t, std::pair<uint16_t, uint16_t>> types;  // scope: type, flags
};

std::string Open(uint32_t id) {
  // A braced list keeps the zero bytes, where a C string would end at the second byte. The id
  // fills one byte, so it must be below 256.
  return std::string{'\x10', '\0', '\x02', static_cast<char>(id), '\0'};
}
std::string Close(uint32_t id) {
  return std::string{'\x10', '\x01', '\x02', static_cast<char>(id), '\0'};
}

class ScannerTest : public LegacyTest {
 protected:
  std::vector<std::string> Scan(const std::string& text, size_t chunk = 0, bool counting = false) {
    // Only the log is cleared; entries in types stay for later scans in the same test.
    recorder_.log.clear();
    V3WorkRecord work(lang_, breaks_.data(), recorder_, 1);
    work.set_counting(counting);
    work.Begin();
    // Chunk 0 means one Feed of the whole text. For empty text the step stays 0, but the loop does
    // not run.
    if (chunk == 0) chunk = text.size();
    for (size_t at = 0; at < text.size(); at += chunk) {
      work.Feed(reinterpret_cast<const uint8_t*>(text.data()) + at,
                std::min(chunk, text.size() - at));
    }
    words_ = work.Finish();
    return recorder_.log;
  }

  // Must be declared before lang_, which is built from a pointer into it.
  std::array<uint8_t, 4096> page_ = testing::TestLanguagePage();
  V3Lang lang_{page_.data()};
  std::array<uint8_t, 1536> breaks_ = WordBreaks();
  Recorder recorder_;
  size_t words_ = 0;
};

TEST_F(ScannerTest, WordsAreFoldedAndSplitByTheirClasses) {
  EXPECT_EQ(Scan("Don't  stop, 4U 'x'", 0, true),
            (std::vector<std::string>{"don't@1#1", "stop@1#2", "4u@1#3", "x@1#4"}));
  EXPECT_EQ(words_, 4u);
  // Structure codes 8 to 11 separate words; code 2 does not.
  EXPECT_EQ(Scan("one\x08two\x02three"), (std::vector<std::string>{"one@1", "twothree@1"}));
}

TEST_F(ScannerTest, ARecordFedOneByteAtATimeGivesTheSameReports) {
  recorder_.types[7] = {kV3TypeDate, kV3ScopeIsolating};
  recorder_.types[9] = {kV3TypeText, kV3ScopeOneWord};
  // The zero byte opens a region that is never closed, so its text has to be gathered across all
  // later chunks.
  std::string text = "Alpha beta " + Open(5) + "gamma delta" + Close(5) + " " + Open(7) + "3/5/97" +
                     Close(7) + Open(9) + "New York" + Close(9) + std::string(1, '\0') +
                     "region words ";
  for (int i = 0; i < 30; ++i) text += "filler" + std::to_string(i) + " ";
  const std::vector<std::string> whole = Scan(text);
  // Keeps the comparisons below from passing on two nearly empty logs.
  ASSERT_GT(whole.size(), 30u);
  // Small chunks split the five-byte marks; 300 still takes two feeds, as the text has 341 bytes.
  for (size_t chunk : {1, 2, 3, 127, 129, 300})
    EXPECT_EQ(Scan(text, chunk), whole) << "chunk " << chunk;
}

TEST_F(ScannerTest, AWordLongerThanTheBufferIsCutAt127) {
  // 200 letters come out as 127 and then 73, each a word of its own.
  const std::vector<std::string> log = Scan(std::string(200, 'q') + " end");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], std::string(127, 'q') + "@1");
  EXPECT_EQ(log[1], std::string(73, 'q') + "@1");
  EXPECT_EQ(log[2], "end@1");
}

TEST_F(ScannerTest, ScopesReceiveTheirWordsAndTypedFieldsTheirValues) {
  // Typed fields are isolating: their text is a value, not words.
  recorder_.types[7] = {kV3TypeDate, kV3ScopeIsolating};
  recorder_.types[8] = {kV3TypeInteger, kV3ScopeIsolating};
  recorder_.types[6] = {kV3TypeDecimal, kV3ScopeIsolating};
  recorder_.types[4] = {kV3TypeText, kV3ScopeIsolating};
  // Scope 5 is not isolating, so b goes to it and then to its parent, while c stays in scope 4.
  // The date holds 3 in the low byte, 5 in the next and 1997 above them. Parentheses make a number
  // negative, and -1234 is reported as its unsigned 32-bit form.
  EXPECT_EQ(
      Scan("a " + Open(5) + "b" + Close(5) + Open(7) + " 3/5/97 " + Close(7) + Open(8) + "(1,234)" +
           Close(8) + Open(6) + "2.5" + Close(6) + Open(4) + "c" + Close(4)),
      (std::vector<std::string>{
          "a@1", "b@5", "b@1", "value 7 " + std::to_string(3 | 5 << 8 | 1997 << 16),
          "value 8 " + std::to_string(static_cast<uint32_t>(-1234)), "decimal 6 2.500000", "c@4"}));
  // A close for a scope that is not open changes nothing.
  EXPECT_EQ(Scan("x" + Close(5) + "y"), (std::vector<std::string>{"xy@1"}));
}

TEST_F(ScannerTest, AOneWordScopeReportsItsWholeTextToItsParent) {
  recorder_.types[9] = {kV3TypeText, kV3ScopeOneWord | kV3ScopeTyped};
  // The single words are folded; the whole text keeps its capitals and loses its outer spaces.
  EXPECT_EQ(Scan(Open(9) + " New York " + Close(9)),
            (std::vector<std::string>{"new@9", "york@9", "New York@1", "New York@9"}));
}

TEST_F(ScannerTest, OnlyARegionLeftOpenIsReportedAtTheEnd) {
  // Opening a region does not break the words before it: they are part of
  // its text.
  EXPECT_EQ(
      Scan(std::string("before ") + '\0' + "inside text  "),
      (std::vector<std::string>{"before@1", "inside@1", "text@1", "region before inside text"}));
  // The second zero byte closes the region, so no region line follows.
  EXPECT_EQ(Scan(std::string("before ") + '\0' + "inside" + '\0' + " after"),
            (std::vector<std::string>{"before@1", "inside@1", "after@1"}));
}

TEST_F(ScannerTest, OldFormatsMakeEveryFlaggedScopeIsolating) {
  recorder_.types[5] = {kV3TypeText, kV3ScopeNoWords};
  // Scan leaves the last argument at its default, so this test builds its own record to pass
  // 0x30A.
  V3WorkRecord work(lang_, breaks_.data(), recorder_, 1, 0x30A);
  work.Begin();
  const std::string text = Open(5) + "word" + Close(5);
  work.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  work.Finish();
  // Flags 0x04 became 0x01: the word stays in its scope.
  EXPECT_EQ(recorder_.log, (std::vector<std::string>{"word@5"}));
}

}  // namespace
}  // namespace kelto::legacy
