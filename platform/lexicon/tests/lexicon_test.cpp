// The lexicon files of our own, the conversions at the dictionaries' edge and
// the two engines on dictionaries written by the test.
#include "platform/lexicon/lexicon.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace kelto::lexicon {
namespace {

// Checks the parsers and formatters on text held in memory, the conversions on single words, and
// both engines on small dictionaries written to a temporary folder. The file tests parse, change
// and format, then parse again and compare, so reader and writer are held to each other. Refusals
// are checked with their messages where the line number or the encoding's name matters to the
// user.
TEST(LexiconFile, SettingsAndPairsRoundTrip) {
  auto file = ParseLexiconFile("# ours\r\naff=en.aff\ndic=/abs/en.dic\n\nrun\tsprint\nrun\tdash\naff=other.aff\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Setting("aff"), "other.aff");  // the last one counts
  EXPECT_EQ(file->Setting("dic"), "/abs/en.dic");
  EXPECT_FALSE(file->Setting("idx"));
  EXPECT_EQ(file->AssociatedWith("RUN"), (std::vector<std::string>{"sprint", "dash"}));
  EXPECT_FALSE(file->Add("run", "dash"));
  EXPECT_TRUE(file->Add("walk", "stroll"));
  EXPECT_TRUE(file->Remove("run", "sprint"));
  EXPECT_FALSE(file->Remove("run", "sprint"));
  // Compared after the changes above, so the round trip covers an added pair, a removed one and
  // both "aff" settings, the overridden one included.
  auto again = ParseLexiconFile(FormatLexiconFile(*file));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->settings, file->settings);
  EXPECT_EQ(again->pairs, file->pairs);
}

TEST(LexiconFile, DamagedFilesAreRefusedWithTheLine) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"aff=x\njust words\n", "line 2: neither a setting nor an association"},
      {"=value\n", "line 1: neither a setting nor an association"},
      {"run\t\n", "line 1: an association that is no word"},
      {"run\tsp\x01rint\n", "line 1: an association that is no word"},
      {"aff=a\x7f\n", "line 1: a control character in a setting"},
  };
  // The messages are compared whole, which fixes the line count as starting from 1 and the choice
  // between the three reasons.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseLexiconFile(c.bytes, &error)) << c.bytes;
    EXPECT_EQ(error, c.error) << c.bytes;
  }
  // One byte over the limit, 256, so this fails on length alone.
  std::string tooLong(kMaxWordBytes + 1, 'a');
  EXPECT_FALSE(ParseLexiconFile("a\t" + tooLong + "\n"));
}

TEST(WordList, WordsRoundTripAndBadLinesRefuse) {
  // Covers a CR LF end, an empty line, a byte above 0x7F and a last word without a line end.
  auto words = ParseWordList("Kelto\r\n\nna\xEF" "ve\nzorblax");
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"Kelto", "na\xEF" "ve", "zorblax"}));
  EXPECT_EQ(ParseWordList(FormatWordList(*words)), words);
  std::string error;
  EXPECT_FALSE(ParseWordList("good\n bad\n", &error));
  EXPECT_EQ(error, "line 2: not a word");
  // The length of 10 is given because a plain literal would stop at the NUL and leave "nul", a
  // valid word.
  EXPECT_FALSE(ParseWordList(std::string("nul\0inside", 10)));
}

TEST(Encoding, ConvertsAtTheEdgeAndRefusesWhat1252CannotSpell) {
  EXPECT_EQ(EncodingNamed("UTF-8"), Encoding::kUtf8);
  EXPECT_EQ(EncodingNamed("ISO8859-1"), Encoding::kLatin1);
  EXPECT_EQ(EncodingNamed("microsoft-cp1251"), std::nullopt);
  EXPECT_EQ(To(Encoding::kUtf8, "caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(From(Encoding::kUtf8, "caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(From(Encoding::kUtf8, "\xD0\x96"), std::nullopt);  // Cyrillic
  EXPECT_EQ(To(Encoding::kLatin1, "\x80"), std::nullopt);      // the euro sign has no Latin-1 form
  EXPECT_EQ(To(Encoding::kLatin1, "\xE9"), "\xE9");
  EXPECT_EQ(From(Encoding::kLatin1, "\xE9"), "\xE9");
  EXPECT_EQ(From(Encoding::kCp1252, "a\x02"), std::nullopt);  // no word holds a control character
  EXPECT_EQ(ResolvePath("/lex/ENU", "en.dic"), "/lex/ENU/en.dic");
  EXPECT_EQ(ResolvePath("/lex/ENU", "/usr/en.dic"), "/usr/en.dic");
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are written out
// and the file closed before an engine opens it.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(Engines, ALatin1DictionaryAndAThesaurusAnswerIn1252) {
  testing::TempDir dir("kelto-lexicon");
  const std::string d = dir.path();
  // The suffix rule strips nothing (0) and adds "s" after any ending (.), so the entry "run/S"
  // also accepts "runs".
  Write(d + "/t.aff", "SET ISO8859-1\nSFX S Y 1\nSFX S 0 s .\n");
  Write(d + "/t.dic", "2\ncaf\xE9/S\nrun/S\n");
  std::string error;
  auto speller = Speller::Open(d + "/t.aff", d + "/t.dic", &error);
  ASSERT_TRUE(speller) << error;
  EXPECT_TRUE(speller->Check("caf\xE9s"));
  // The euro sign has no Latin-1 form, so the conversion fails and Check answers false without
  // asking Hunspell.
  EXPECT_FALSE(speller->Check("\x80"));
  EXPECT_EQ(speller->Root("caf\xE9s"), "caf\xE9");
  EXPECT_EQ(speller->Forms("run"), std::vector<std::string>{"runs"});
  speller->Add("zorblax");
  EXPECT_TRUE(speller->Check("zorblax"));
  // Works because Add noted the word as its own; Remove leaves words of the dictionary itself
  // alone.
  speller->Remove("zorblax");
  EXPECT_FALSE(speller->Check("zorblax"));

  Write(d + "/t.dat", "UTF-8\nfast|2\n(adj)|quick (similar term)|swift|slow (antonym)\n(adj)|slow (antonym)\n");
  // The 6 is the byte offset of the entry "fast|2" in the data file, just past the 6 bytes of
  // "UTF-8\n"; changing that first line means changing the offset.
  Write(d + "/t.idx", "UTF-8\n1\nfast|6\n");
  auto thesaurus = Thesaurus::Open(d + "/t.idx", d + "/t.dat", &error);
  ASSERT_TRUE(thesaurus) << error;
  std::vector<Meaning> meanings = thesaurus->Lookup("FAST");
  // The entry has two meanings, but the second is only an antonym and is left out. In the first,
  // "quick" is the meaning's own term and "slow" an antonym, which leaves "swift" as the one
  // member.
  ASSERT_EQ(meanings.size(), 1u);
  EXPECT_EQ(meanings[0].text, "quick");
  EXPECT_EQ(meanings[0].members, std::vector<std::string>{"swift"});

  EXPECT_FALSE(Speller::Open(d + "/none.aff", d + "/none.dic", &error));
  Write(d + "/k.aff", "SET KOI8-R\n");
  // The .dic file is readable here, so the refusal comes from the encoding, and the message has to
  // name it.
  EXPECT_FALSE(Speller::Open(d + "/k.aff", d + "/t.dic", &error));
  EXPECT_NE(error.find("KOI8-R"), std::string::npos);
}

}  // namespace
}  // namespace kelto::lexicon
