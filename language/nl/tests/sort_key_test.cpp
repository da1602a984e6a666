// Collation keys, match patterns, character classes and case.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/tests/test_module.h"

namespace kelto::nl {

using namespace nltest;

namespace {

using Key = std::vector<uint8_t>;

Key SortKey(std::string_view text, bool caseMatters, int32_t size = 255) {
  std::vector<uint8_t> buffer(static_cast<size_t>(size) + 8, 0xEE);
  int32_t length = -1;
  NL_ConvertStringToSortKey(text.data(), static_cast<int32_t>(text.size()), caseMatters ? 1 : 0, buffer.data(), size,
                            &length);
  EXPECT_LE(length, size);
  EXPECT_EQ(buffer[static_cast<size_t>(size)], 0xEE) << "written past the key buffer";
  return Key(buffer.begin(), buffer.begin() + length);
}

std::string TextOf(const Key& key, bool caseMatters, int32_t size = 256) {
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\x7F');
  int32_t n = NL_ConvertSortKeyToString(key.data(), static_cast<int32_t>(key.size()), caseMatters ? 1 : 0,
                                        buffer.data(), size);
  EXPECT_EQ(buffer[static_cast<size_t>(size)], '\x7F') << "written past the buffer";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

class SortKeys : public ::testing::TestWithParam<Module> {
 protected:
  LoadedModule loaded_{GetParam()};
};

TEST_P(SortKeys, WordsOrderAsAReaderExpects) {
  // Ascending with case: digits before letters, then by letters; an unaccented
  // word before its accented forms, lower case before upper case, a ligature
  // beside the letters it stands for, unmapped signs only breaking ties.
  const std::vector<std::string> ordered = {
      "007", "1", "1990", "2", "9", "a", "A", "\xE1", "\xC1", "ab", "ae", "Ae", "\xE6", "\xC6", "aesop", "\xE6sop",
      "apple", "Apple", "APPLE", "apples", "b", "coop", "co-op", "cote", "Cote", "cr\xE8me", "cr\xEApe",
      "na\xEFve", "Na\xEFve", "resume", "Resume", "r\xE9sum\xE9", "R\xE9sum\xE9", "ss", "\xDF", "strasse",
      "stra\xDF" "e", "th", "\xFE", "\xDE" "orn", "zebra"};
  std::vector<Key> keys;
  for (const std::string& w : ordered) keys.push_back(SortKey(w, true));
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << ordered[i - 1] << " < " << ordered[i];
}

TEST_P(SortKeys, AccentsAndCaseOnlyDifferFromTheirParts) {
  Key plain = SortKey("resume", true), accented = SortKey("r\xE9sum\xE9", true), upper = SortKey("RESUME", true);
  EXPECT_EQ(plain, Key({'r', 'e', 's', 'u', 'm', 'e'}));
  // Secondary part: accents from the first accented character, last first.
  EXPECT_EQ(accented, Key({'r', 'e', 's', 'u', 'm', 'e', 13, 9, 9, 9, 13}));
  // Tertiary part: cases up to the last upper-case character.
  EXPECT_EQ(upper, Key({'r', 'e', 's', 'u', 'm', 'e', 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(SortKey("Resume", true), Key({'r', 'e', 's', 'u', 'm', 'e', 7}));
  EXPECT_EQ(SortKey("RESUME", false), plain);  // case ignored
  EXPECT_EQ(SortKey("\xE6", true), Key({'a', 'e', 11, 11}));
  EXPECT_EQ(SortKey("\xDF", false), Key({'s', 's', 11, 11}));
  // Unmapped characters: byte 1, then position + 1 and character of each.
  EXPECT_EQ(SortKey("a-b", true), Key({'a', 'b', 1, 2, '-'}));
  EXPECT_EQ(SortKey("#a!", true), Key({'a', 1, 1, '#', 3, '!'}));
  EXPECT_EQ(SortKey("\xA0", true), Key({0x15}));
  EXPECT_EQ(SortKey("\xBD", true), Key({'0', 5}));  // one half: case weight 5
}

TEST_P(SortKeys, KeysTurnBackIntoTheirStrings) {
  for (const char* w : {"hello", "Hello World", "r\xE9sum\xE9", "\xC6sop", "Stra\xDF" "e", "co-op!", "#1 item",
                        "\xDEorn \xFE", "na\xEFve", "\xBC\xBD\xBE \xB2\xB3", "x\xA0y", ""}) {
    EXPECT_EQ(TextOf(SortKey(w, true), true), w) << w;
  }
  // Without case, the text comes back in lower case.
  EXPECT_EQ(TextOf(SortKey("Hello World", false), false), "hello world");
  // Cut to the buffer.
  EXPECT_EQ(TextOf(SortKey("hello", true), true, 4), "hel");
}

TEST_P(SortKeys, ABufferTooSmallGivesTheKeyOfThePrefix) {
  const std::string text = "R\xE9sum\xE9-final";
  for (int32_t size = 0; size <= 24; ++size) {
    Key key = SortKey(text, true, size);
    // The longest prefix whose whole key fits.
    size_t prefix = text.size();
    while (SortKey(text.substr(0, prefix), true).size() > static_cast<size_t>(size)) --prefix;
    EXPECT_EQ(key, SortKey(text.substr(0, prefix), true)) << "size " << size;
  }
  EXPECT_EQ(SortKey("abcdef", false, 3), Key({'a', 'b', 'c'}));
  EXPECT_EQ(SortKey("\xE9tude", false, 5), Key({'e', 't', 9, 13}));  // "étu" would need 6 bytes
  // An unmapped character beyond position 254 has no position byte: the key stops before it.
  std::string longText(300, 'a');
  longText[260] = '#';
  EXPECT_EQ(SortKey(longText, false, 1000), SortKey(longText.substr(0, 260), false, 1000));

  // A long text and a short key: the key of the prefix that fits, all four parts in it.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "Caf\xE9-Cr\xC8me \xDF";
  for (int32_t size : {1, 9, 40, 255}) {
    size_t prefix = 0;
    while (SortKey(huge.substr(0, prefix + 1), true, 4096).size() <= static_cast<size_t>(size)) ++prefix;
    EXPECT_EQ(SortKey(huge, true, size), SortKey(huge.substr(0, prefix), true, 4096)) << "size " << size;
  }
}

TEST_P(SortKeys, MatchPatternBoundsTheTextsThatStartWithIt) {
  NL_MATCHPATTERN p{};
  strcpy(p.text, "R\xC9S\x03");
  p.caseMatters = 0;
  NL_CreateMatchPattern(&p);
  EXPECT_STREQ(p.text, "r\xE9s\x03");  // lower-cased when case does not matter
  Key low(p.key, p.key + p.keyLength), high(p.upper, p.upper + p.upperLength);
  EXPECT_EQ(low, SortKey("r\xE9s", false));
  EXPECT_EQ(high, Key({'r', 'e', 't'}));
  for (const char* inside : {"r\xE9s", "r\xE9sum\xE9", "R\xC9SUM\xC9", "r\xE9sz"})
    EXPECT_TRUE(SortKey(inside, false) >= low && SortKey(inside, false) < high) << inside;
  for (const char* outside : {"ret", "Ret", "rfs", "r"})
    EXPECT_FALSE(SortKey(outside, false) >= low && SortKey(outside, false) < high) << outside;

  NL_MATCHPATTERN empty{};
  strcpy(empty.text, "\x02x");
  NL_CreateMatchPattern(&empty);
  EXPECT_EQ(empty.keyLength, 0u);
  EXPECT_EQ(empty.upperLength, 1u);
  EXPECT_EQ(Key(empty.upper, empty.upper + 4), Key({0xFF, 0xFF, 0xFF, 0xFF}));

  NL_MATCHPATTERN unterminated;
  memset(&unterminated, 'a', sizeof unterminated);
  unterminated.caseMatters = 1;
  NL_CreateMatchPattern(&unterminated);
  EXPECT_EQ(unterminated.keyLength, 51u);  // the text is read within its 52 bytes
}

TEST_P(SortKeys, CharacterClassesAndCase) {
  struct Case {
    int c;
    bool alpha, upper, lower, space;
    int toUpper, toLower;
  };
  const Case cases[] = {
      {'a', true, false, true, false, 'A', 'a'},        {'Z', true, true, false, false, 'Z', 'z'},
      {0xE9, true, false, true, false, 0xC9, 0xE9},     {0xC9, true, true, false, false, 0xC9, 0xE9},
      {0xFF, true, false, true, false, 0x9F, 0xFF},     {0x9F, true, true, false, false, 0x9F, 0xFF},
      {0x9A, true, false, true, false, 0x8A, 0x9A},     {0xE6, true, false, true, false, 0xC6, 0xE6},
      {0xDF, true, false, true, false, 0xDF, 0xDF},     {'5', false, false, true, false, '5', '5'},
      {'0', false, false, true, false, '0', '0'},       {0xBD, false, false, false, false, 0xBD, 0xBD},
      {' ', false, false, false, true, ' ', ' '},       {'\t', false, false, false, true, '\t', '\t'},
      {0xA0, false, false, true, false, 0xA0, 0xA0},    {'-', false, false, false, false, '-', '-'},
      {0xB5, false, false, false, false, 0xB5, 0xB5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(NL_IsAlpha(c.c) != 0, c.alpha);
    EXPECT_EQ(NL_IsUpper(c.c) != 0, c.upper);
    EXPECT_EQ(NL_IsLower(c.c) != 0, c.lower);
    EXPECT_EQ(NL_IsSpace(c.c) != 0, c.space);
    EXPECT_EQ(NL_ToUpper(c.c), c.toUpper);
    EXPECT_EQ(NL_ToLower(c.c), c.toLower);
  }
  EXPECT_EQ(NL_ToUpper(static_cast<char>(0xE9)), 0xC9);  // a signed char reads as its byte
  char text[] = "Caf\xE9 \xC6sop 12";
  NL_StrToUpper(text);
  EXPECT_STREQ(text, GetParam() == Module::kEng ? "CAF\xC9 \xC6SOP \xB9\xB2" : "CAF\xC9 \xC6SOP 12");
  NL_StrToLower(text);
  EXPECT_STREQ(text, "caf\xE9 \xE6sop 12");
}

TEST(CaseWeights, DecideCaseWhetherLetterOrNot) {
  // Case comes from the sort table's weights alone: digits weigh 3 (lower);
  // the superscripts weigh 2 in the US table but 7 (upper) in the UK one, where
  // they are the upper case of their digits; ordinals weigh 2 in both.
  struct Case {
    Module module;
    int c;
    bool upper, lower;
    int toUpper, toLower;
  };
  const Case cases[] = {
      {Module::kEnu, '1', false, true, '1', '1'},    {Module::kEnu, 0xB9, false, false, 0xB9, 0xB9},
      {Module::kEnu, 0xB2, false, false, 0xB2, 0xB2}, {Module::kEnu, 0xAA, false, false, 0xAA, 0xAA},
      {Module::kEng, '1', false, true, 0xB9, '1'},   {Module::kEng, 0xB9, true, false, 0xB9, '1'},
      {Module::kEng, '2', false, true, 0xB2, '2'},   {Module::kEng, 0xB3, true, false, 0xB3, '3'},
      {Module::kEng, '4', false, true, '4', '4'},    {Module::kEng, 0xBA, false, false, 0xBA, 0xBA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.module)) + " " + std::to_string(c.c));
    LoadedModule loaded(c.module);
    EXPECT_EQ(NL_IsUpper(c.c) != 0, c.upper);
    EXPECT_EQ(NL_IsLower(c.c) != 0, c.lower);
    EXPECT_EQ(NL_ToUpper(c.c), c.toUpper);
    EXPECT_EQ(NL_ToLower(c.c), c.toLower);
  }
}

// A name stored as a caseless key plus one bit per character that is upper
// case, shown again by upper-casing the flagged characters of the key's text.
std::string ThroughStoredName(const std::string& name) {
  Key key = SortKey(name, false);
  std::vector<bool> upper;
  for (char c : name) upper.push_back(NL_IsUpper(static_cast<uint8_t>(c)) != 0);
  std::string shown = TextOf(key, false);
  for (size_t i = 0; i < shown.size() && i < upper.size(); ++i)
    if (upper[i]) shown[i] = static_cast<char>(NL_ToUpper(static_cast<uint8_t>(shown[i])));
  return shown;
}

TEST(CaseWeights, StoredNamesKeepTheirSuperscripts) {
  struct Case {
    Module module;
    std::string name, shown;
  };
  const Case cases[] = {
      {Module::kEng, "Note\xB9", "Note\xB9"},
      {Module::kEng, "H\xB2O x\xB3 12", "H\xB2O x\xB3 12"},
      {Module::kEng, "R\xC9SUM\xC9 \xC6", "R\xC9SUM\xC9 \xC6"},
      // Weighed 2, the US superscripts are neither case: only the digit is kept.
      {Module::kEnu, "Note\xB9", "Note1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.module)) + " " + c.name);
    LoadedModule loaded(c.module);
    EXPECT_EQ(ThroughStoredName(c.name), c.shown);
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, SortKeys, ::testing::Values(Module::kEnu, Module::kEng),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace

}  // namespace kelto::nl
