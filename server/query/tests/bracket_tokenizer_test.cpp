#include "server/query/bracket_tokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kelto::query {

namespace {

// A small keyword table of its own: the scanner does not depend on the query
// language's.
enum : int32_t { kAnd = 6, kGroup, kField, kError, kComment };

void AddTestKeywords(BracketTokenizer& t) {
  t.AddKeyword("and", kAnd, false);
  t.AddKeyword("group", kGroup, false);
  t.AddKeyword("field", kField, false);
  t.AddKeyword("error", kError, true);
  t.AddKeyword("comment", kComment, true);
}

std::string Slice(std::string_view text, int32_t offset, int32_t length) {
  return std::string(text.substr(size_t(offset), size_t(length)));
}

// Logs every token the scanner gives, and the items it reports itself (the
// error and comment items), as "kind:characters".
class TokenLog : public BracketTokenizer {
 public:
  TokenLog() : BracketTokenizer(16, 8) { AddTestKeywords(*this); }

  std::vector<std::string> log;

  void ParseBody() override {
    while (token_kind() != kTokenEnd) {
      log.push_back(Describe(token_kind()) + Slice(text(), token_offset(), token_length()));
      Next();
    }
  }
  void OnItem(int32_t item, int32_t phase, int32_t offset, int32_t length, int32_t count,
              const BracketValue* values) override {
    std::string e = "item" + std::to_string(item) + (phase == kItemOpen ? "<" : ">") +
                    Slice(text(), offset, length);
    for (int32_t i = 0; i < count; ++i) e += " #" + std::to_string(values[i].integer());
    log.push_back(e);
  }

 private:
  std::string Describe(int32_t kind) {
    switch (kind) {
      case kTokenText:
        return "t:";
      case kTokenValue:
        return "v:";
      case kTokenClose:
        return "";
      default:
        return "k" + std::to_string(kind) + ":";
    }
  }
};

std::string Joined(const std::vector<std::string>& log) {
  std::string s;
  for (const std::string& e : log) s += (s.empty() ? "" : " | ") + e;
  return s;
}

TEST(BracketScanner, Tokens) {
  struct Case {
    std::string text;
    const char* tokens;
  } cases[] = {
      // Keywords: case ignored, blanks after the bracket skipped, blanks
      // after the name dropped.
      {"[AND: x]", "k6:[AND | t:x | ]"},
      {"[and: x]", "k6:[and | t:x | ]"},
      {"[and : x]", "k6:[and | t:x | ]"},
      {"[ and: x]", "k6:[ and | t:x | ]"},
      {"[andx]", "k11:[andx | ]"},  // no keyword: the next free id
      {"[]", "k11:[ | ]"},
      {"[", "k11:["},
      // Free mode at the start: commas and colons are text.
      {"a,b:c", "t:a,b:c"},
      {"  a b  ", "t:a b  "},
      // Head values: a comma ends one, ",," gives an empty one, a colon ends
      // the head; blanks around a value are dropped.
      {"[group,a,b]", "k7:[group | v:a | v:b | ]"},
      {"[group,,x]", "k7:[group | v: | v:x | ]"},
      {"[group, a , b]", "k7:[group | v:a | v:b | ]"},
      {"[field,Title:text]", "k8:[field | v:Title | t:text | ]"},
      {"[field,:x]", "k8:[field | v: | t:x | ]"},
      {"[field,a:b,c:d]", "k8:[field | v:a | t:b,c:d | ]"},
      // A value ended by a bracket keeps its trailing blanks.
      {"[group,a ]", "k7:[group | v:a  | ]"},
      // Escapes keep brackets, commas and colons inside the token; an
      // escaped blank at the end stays.
      {"[field,Title:a\\]b]", "k8:[field | v:Title | t:a\\]b | ]"},
      {"[group,a\\,b\\:c]", "k7:[group | v:a\\,b\\:c | ]"},
      {"[group,a\\ ,b]", "k7:[group | v:a\\  | v:b | ]"},
      {"x\\", "t:x\\"},
      // Nested items, and a close bracket that ends a token.
      {"[and:a[group,g]b]", "k6:[and | t:a | k7:[group | v:g | ] | t:b | ]"},
      // Comments and errors: the raw text, brackets included, never reaches
      // the token stream.
      {"[comment,2::ab]", "item10<[comment,2:: #2 | item4<ab | item10>]"},
      {"[comment,2:ab]x", "item10<[comment,2: #2 | item4<ab | item10>] | t:x"},
      {"[comment,5:a]b]c]", "item10<[comment,5: #5 | item4<a]b]c | item10>]"},
      {"[error,6:failed]", "item9<[error,6: #6 | item4<failed | item9>]"},
      {"[and:a[comment,1:]]b]",
       "k6:[and | t:a | item10<[comment,1: #1 | item4<] | item10>] | t:b | ]"},
      {"[comment,0:][comment,0:]",
       "item10<[comment,0: #0 | item4< | item10>] | item10<[comment,0: #0 | item4< | item10>]"},
      // The text ends at its first NUL.
      {std::string("ab\0[x]", 6), "t:ab"},
  };
  for (const Case& c : cases) {
    TokenLog t;
    const int32_t code = t.Parse(c.text);
    EXPECT_EQ(code, 0) << c.text;
    EXPECT_EQ(Joined(t.log), c.tokens) << c.text;
  }
}

TEST(BracketScanner, ErrorAndCommentFailures) {
  struct Case {
    const char* text;
    int32_t code;
    int32_t offset;
  } cases[] = {
      {"[comment,3::ab]", 9, 15},  // the raw text swallows the close bracket
      {"[comment,1:ab]", 9, 12},   // more than the length before the bracket
      {"[comment,99:ab]", 9, 15},  // a length past the end reads nothing beyond it
      {"[comment,4294967295:]", 9, 21},
      {"[comment:3:abc]", 3, 9},  // no length value: the head is text
      {"[comment,x:abc]", 3, 9},
      {"[error]", 3, 6},
      {"[comment,12345678901:a]", 3, 9},
  };
  for (const Case& c : cases) {
    TokenLog t;
    EXPECT_EQ(t.Parse(c.text), c.code) << c.text;
    EXPECT_EQ(t.error_code(), c.code) << c.text;
    EXPECT_EQ(t.error_offset(), c.offset) << c.text;
  }
}

// Reads one value of a test keyword's head with a mask: "[v," value ":]".
class ValueProbe : public BracketTokenizer {
 public:
  explicit ValueProbe(int32_t mask) : BracketTokenizer(4, 0), mask_(mask) {
    AddKeyword("v", 6, false);
  }
  BracketValue value;

  void ParseBody() override {
    Next();  // past the keyword
    TakeValue(mask_, value);
    Expect(kTokenText, 1);
    Expect(kTokenClose, 9);
  }

 private:
  int32_t mask_;
};

TEST(BracketValues, Kinds) {
  struct Case {
    const char* value;
    int32_t mask;
    int32_t code;       // of the parse
    int32_t kind;       // of the value when it was taken
    uint32_t words[4];  // id parts, or the integer in the first
  } cases[] = {
      {"0.0.0.1", kValueId, 0, kValueId, {0, 0, 0, 1}},
      {"1A.0.0.7f", kValueId, 0, kValueId, {0x1A, 0, 0, 0x7F}},
      {"FFFFFFFF.0.0.12345678", kValueId, 0, kValueId, {0xFFFFFFFF, 0, 0, 0x12345678}},
      {"0..0.1", kValueId, 2, 0, {}},
      {"0.0.1", kValueId, 2, 0, {}},
      {"123456789.0.0.0", kValueId, 2, 0, {}},  // a ninth digit
      {"0..0.1", kValueId | kValueName, 0, kValueName, {}},
      {"12345678901", kValueInteger, 3, 0, {}},  // 11 digits
      {"4294967295", kValueInteger, 0, kValueInteger, {4294967295u}},
      {"4294967296", kValueInteger, 3, 0, {}},
      {"5000000000", kValueInteger, 3, 0, {}},  // wraps to a larger number
      {"0000000012", kValueInteger, 0, kValueInteger, {12}},
      {"", kValueInteger, 0, kValueInteger, {0}},  // the empty value is 0
      {" 12 ", kValueInteger, 0, kValueInteger, {12}},
      {"12a", kValueInteger, 3, 0, {}},
      {"12a", kValueInteger | kValueName, 0, kValueName, {}},
      {"-1", kValueInteger, 3, 0, {}},
      {"12", kValueId | kValueInteger, 0, kValueInteger, {12}},
      {"1.2.3.4", kValueId | kValueInteger, 0, kValueId, {1, 2, 3, 4}},
      {"x", kValueId | kValueInteger, 4, 0, {}},
      {"x", kValueId | kValueInteger | kValueName, 0, kValueName, {}},
  };
  for (const Case& c : cases) {
    ValueProbe p(c.mask);
    const std::string text = std::string("[v,") + c.value + ":x]";
    ASSERT_EQ(p.Parse(text), c.code) << c.value;
    if (c.code != 0) {
      EXPECT_EQ(p.error_offset(), 3 + (c.value[0] == ' ' ? 1 : 0)) << c.value;
      continue;
    }
    EXPECT_EQ(p.value.kind, c.kind) << c.value;
    if (c.kind == kValueName) {
      EXPECT_EQ(p.value.name, p.text().data() + p.value.offset) << c.value;
    } else {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(p.value.id[i], c.words[i]) << c.value << " " << i;
    }
  }
}

TEST(BracketValues, NoValueGivesTheCodeOfTheMask) {
  for (int32_t mask = 1; mask <= 7; ++mask) {
    ValueProbe p(mask);
    EXPECT_EQ(p.Parse("[v:x]"), mask + 1) << mask;
    EXPECT_EQ(p.error_offset(), 3) << mask;  // at the text token
    EXPECT_EQ(p.error_length(), 1) << mask;
  }
}

// The generic list, through the include tokenizer and its callback.
struct ItemLog {
  std::vector<std::string> items;
  static void Record(void* user, BracketTokenizer&, int32_t item, int32_t phase,
                     std::string_view text, int32_t offset, int32_t length, int32_t count,
                     const BracketValue*) {
    auto* self = static_cast<ItemLog*>(user);
    self->items.push_back(std::to_string(item) + (phase == kItemOpen ? "<" : ">") +
                          std::string(text.substr(size_t(offset), size_t(length))) +
                          (count ? "/" + std::to_string(count) : ""));
  }
};

TEST(BracketList, IncludeListsReportEveryItemInOrder) {
  struct Case {
    const char* text;
    int32_t code;
    int32_t offset;
    const char* items;
  } cases[] = {
      {"[include: [universe][tag][fulltext][highlight]]", 0, 0,
       "6<[include:  | 9<[universe | 9>] | 24<[tag | 24>] | 20<[fulltext | 20>] | "
       "34<[highlight | 34>] | 6>]"},
      {"[Sort:[relevance]]", 0, 0, "7<[Sort: | 8<[relevance | 8>] | 7>]"},
      {"[nosuch:a]", 0, 0, "35<[nosuch: | 0<a | 35>]"},
      {"a[toc]b", 0, 0, "0<a | 19<[toc | 19>] | 0<b"},
      // Failures: no more head values than the list takes (none here).
      {"[field,x]", 9, 7, "30<[field,"},
      {"[include: [tag]", 9, 15, "6<[include:  | 24<[tag | 24>]"},
      {"[tag]]", 10, 5, "24<[tag | 24>]"},
      {"]", 10, 0, ""},
  };
  for (const Case& c : cases) {
    ItemLog log;
    IncludeTokenizer t(&ItemLog::Record, &log);
    EXPECT_EQ(t.Parse(c.text), c.code) << c.text;
    if (c.code) {
      EXPECT_EQ(t.error_offset(), c.offset) << c.text;
    }
    EXPECT_EQ(Joined(log.items), c.items) << c.text;
  }
}

TEST(BracketList, ErrorsAtTheirTokens) {
  // The generic list of the test table: "[and: x" is missing its bracket at
  // the end, "[and: x]]" has one too many; items nested without end stop at
  // the depth bound with code 11 instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[group:";
  struct Case {
    std::string text;
    int32_t code;
    int32_t offset;
    int32_t length;
  } cases[] = {
      {"[and: x", 9, 7, 0},
      {"[and: x]]", 10, 8, 1},
      {"[and: x]", 0, 0, 0},
      {deep.substr(0, 7 * kBracketMaxDepth) + "x" + std::string(kBracketMaxDepth, ']'), 0, 0, 0},
      {deep, 11, 7 * kBracketMaxDepth, 6},
  };
  for (const Case& c : cases) {
    BracketTokenizer t(16, 4);
    AddTestKeywords(t);
    const std::string shown = c.text.substr(0, 40);
    EXPECT_EQ(t.Parse(c.text), c.code) << shown;
    EXPECT_EQ(t.error_code(), c.code) << shown;
    if (c.code) {
      EXPECT_EQ(t.error_offset(), c.offset) << shown;
      EXPECT_EQ(t.error_length(), c.length) << shown;
    }
  }
}

TEST(BracketList, KeywordChainsAndIds) {
  // Names sharing a first character share a chain; lookups match the whole
  // name of exactly that length.
  BracketTokenizer t(1, 0);
  t.AddKeyword("ab", 20, false);
  t.AddKeyword("a", 7, false);
  t.AddKeyword("abc", 9, false);
  EXPECT_EQ(t.next_free_id(), 21);
  ItemLog log;
  t.SetCallback(&ItemLog::Record, &log);
  EXPECT_EQ(t.Parse("[A][AB][abc][abcd]"), 0);
  EXPECT_EQ(Joined(log.items), "7<[A | 7>] | 20<[AB | 20>] | 9<[abc | 9>] | 21<[abcd | 21>]");
}

TEST(BracketList, CopyText) {
  TokenLog t;
  ASSERT_EQ(t.Parse("a\\]b?*\\?\\*c\\"), 0);
  char out[32];
  EXPECT_EQ(t.CopyText(0, 13, out), 8u);
  EXPECT_STREQ(out, "a]b?*?*c");
  EXPECT_EQ(t.CopyText(0, 13, out, "?*", "\x02\x03"), 8u);
  EXPECT_STREQ(out, "a]b\x02\x03?*c");
  char small[4];
  EXPECT_EQ(t.CopyText(0, 13, small), 3u);  // cut to the buffer, terminated
  EXPECT_STREQ(small, "a]b");
  EXPECT_EQ(t.CopyText(10, 100, out), 1u);  // cut to the text
  EXPECT_STREQ(out, "c");
}

// Random texts from the characters that matter to the scanner and the
// keyword names, each in a buffer of exactly its length (no NUL after it):
// every parse ends in a code, every reported span lies inside the text.
TEST(BracketList, RandomTextsStayInsideTheText) {
  static const char* pieces[] = {"[", "]",       ",",   ":",     "\\",       " ",      "a", "1",
                                 ".", "0.0.0.1", "and", "group", "comment,", "error,", "3", ":"};
  std::mt19937 rng(20261226);
  struct Check {
    size_t size;
    int bad = 0;
    static void Item(void* user, BracketTokenizer&, int32_t, int32_t, std::string_view,
                     int32_t offset, int32_t length, int32_t count, const BracketValue* values) {
      auto* c = static_cast<Check*>(user);
      auto inside = [&](int32_t o, int32_t l) {
        return o >= 0 && l >= 0 && size_t(o) + size_t(l) <= c->size;
      };
      if (!inside(offset, length)) ++c->bad;
      for (int32_t i = 0; i < count; ++i)
        if (!inside(values[i].offset, values[i].length)) ++c->bad;
    }
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = int(rng() % 24);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    auto bytes = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(bytes.get(), text.data(), text.size());
    const std::string_view view(bytes.get(), text.size());
    Check check{text.size()};
    BracketTokenizer t(16, int32_t(rng() % 4));
    AddTestKeywords(t);
    t.SetCallback(&Check::Item, &check);
    const int32_t code = t.Parse(view);
    ASSERT_TRUE(code == 0 || code == 3 || code == 9 || code == 10) << text;
    ASSERT_EQ(check.bad, 0) << text;
    if (code) {
      ASSERT_GE(t.error_offset(), 0) << text;
      ASSERT_LE(size_t(t.error_offset()) + size_t(t.error_length()), text.size()) << text;
    }
  }
}

}  // namespace

}  // namespace kelto::query
