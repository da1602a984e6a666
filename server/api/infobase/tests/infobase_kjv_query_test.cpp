// Queries on the King James text (Debian's bible-kjv: one record per verse
// under book and chapter records, indexed through the infobase object):
// for thirty words, patterns and combinations, and for phrases and word
// windows, the records found are the verses that a plain scan of the text
// finds. The scan is the test's own:
// a verse's words are its runs of letters, an apostrophe between two
// letters belonging to the word ("Jerusalem's" is a word of its own, and
// "Moses'" is "moses"), compared without case. Seven books of both
// testaments (about 6,800 verses) keep the test quick under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/query_evaluation.h"
#include "server/query/query_parser.h"
#include "testing/kjv_text.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;
using testing::TumblerText;

struct Verse {
  uint32_t book, chapter, verse;
  std::string text;
  std::set<std::string> words;  // lower case
  std::vector<std::string> sequence;  // the words in order (position i + 1)
};

// The verses of Debian's bible-kjv with their words; empty when the program
// is missing.
std::vector<Verse> ReadBible() {
  std::vector<Verse> verses;
  for (kelto::testing::KjvVerse& kv : kelto::testing::ReadKjv().verses) {
    Verse v{kv.book, kv.chapter, kv.verse, std::move(kv.text), {}};
    std::string word;
    const std::string text = v.text + " ";
    for (size_t i = 0; i < text.size(); ++i) {
      const auto ch = static_cast<unsigned char>(text[i]);
      const bool inner_apostrophe = ch == '\'' && !word.empty() && std::isalpha(static_cast<unsigned char>(text[i + 1]));
      if (std::isalpha(ch) || inner_apostrophe) {
        word += char(std::tolower(ch));
      } else if (!word.empty()) {
        v.words.insert(word);
        v.sequence.push_back(word);
        word.clear();
      }
    }
    verses.push_back(std::move(v));
  }
  return verses;
}

// Genesis, Exodus, 1 Samuel, Matthew, John, Acts and Hebrews.
std::vector<Verse> Sample(const std::vector<Verse>& all) {
  std::vector<Verse> out;
  for (const Verse& v : all)
    if (std::set<uint32_t>{1, 2, 9, 40, 43, 44, 58}.count(v.book)) out.push_back(v);
  return out;
}

class InfobaseKjvQueryTest : public testing::InfobaseFixture {
 protected:
  InfobaseKjvQueryTest() : InfobaseFixture("kelto_kjv") {}
  void TearDown() override {
    view_.reset();
    ib_.reset();
    InfobaseFixture::TearDown();
  }
  std::unique_ptr<Zezuvaze> ib_;
  std::unique_ptr<InfobaseQueryView> view_;
};

TEST_F(InfobaseKjvQueryTest, RecordsFoundAreTheVersesThatHoldTheWords) {
  const std::vector<Verse> bible = ReadBible();
  if (bible.empty()) GTEST_SKIP() << "bible-kjv is needed (apt-get install bible-kjv)";
  ASSERT_EQ(bible.size(), 31102u);
  const std::vector<Verse> verses = Sample(bible);

  const std::string path = dir_.Path("kjv.nfo");
  InfobaseCreateOptions options;
  options.levels = {"Book", "Chapter"};
  Zezuvaze::Create(path, options);
  ib_ = Zezuvaze::Open(path, 1, "maker");
  const RecordId book = ib_->Level_FindByName("Book"), chapter = ib_->Level_FindByName("Chapter");
  ib_->Infobase_RunOperation([&] {
    uint32_t last_book = 0, last_chapter = 0;
    for (const Verse& v : verses) {
      // Book and chapter records hold no word of the queries below.
      if (v.book != last_book) {
        testing::WriteRecord(*ib_, MakeTumbler({v.book}), book, "Book " + std::to_string(v.book));
        last_book = v.book;
        last_chapter = 0;
      }
      if (v.chapter != last_chapter) {
        testing::WriteRecord(*ib_, MakeTumbler({v.book, v.chapter}), chapter, "Chapter " + std::to_string(v.chapter));
        last_chapter = v.chapter;
      }
      testing::WriteRecord(*ib_, MakeTumbler({v.book, v.chapter, v.verse}), RecordId{}, v.text);
    }
  });
  ib_->Infobase_Save();
  Index_Update(*ib_);
  view_ = std::make_unique<InfobaseQueryView>(*ib_);

  using Has = std::function<bool(const Verse&)>;
  const auto word = [](std::string w) { return Has([w](const Verse& v) { return v.words.count(w) != 0; }); };
  const auto prefix = [](std::string p) {
    return Has([p](const Verse& v) {
      auto it = v.words.lower_bound(p);
      return it != v.words.end() && it->compare(0, p.size(), p) == 0;
    });
  };
  const auto all = [](std::vector<Has> hs) {
    return Has([hs](const Verse& v) {
      for (const Has& h : hs)
        if (!h(v)) return false;
      return true;
    });
  };
  const auto any = [](std::vector<Has> hs) {
    return Has([hs](const Verse& v) {
      for (const Has& h : hs)
        if (h(v)) return true;
      return false;
    });
  };
  const auto none = [](Has h) { return Has([h](const Verse& v) { return !h(v); }); };
  const struct {
    std::string query;
    Has key;
  } cases[] = {
      {"light", word("light")},
      {"darkness", word("darkness")},
      {"wilderness", word("wilderness")},
      {"covenant", word("covenant")},
      {"sabbath", word("sabbath")},
      {"bread", word("bread")},
      {"wine", word("wine")},
      {"mountain", word("mountain")},
      {"temple", word("temple")},
      {"sword", word("sword")},
      {"famine", word("famine")},
      {"goliath", word("goliath")},
      {"water", word("water")},
      {"jesus", word("jesus")},
      {"jerusalem", word("jerusalem")},
      {"[and: light darkness]", all({word("light"), word("darkness")})},
      {"[and: bread wine]", all({word("bread"), word("wine")})},
      {"[and: david goliath]", all({word("david"), word("goliath")})},
      {"[and: moses aaron]", all({word("moses"), word("aaron")})},
      {"[or: famine sword]", any({word("famine"), word("sword")})},
      {"[or: peter paul]", any({word("peter"), word("paul")})},
      {"[xor: bread wine]", any({all({word("bread"), none(word("wine"))}), all({word("wine"), none(word("bread"))})})},
      {"[and: water [not: wine]]", all({word("water"), none(word("wine"))})},
      {"[and: jesus [or: peter john]]", all({word("jesus"), any({word("peter"), word("john")})})},
      {"[and: sabbath [not: [or: jesus moses]]]", all({word("sabbath"), none(any({word("jesus"), word("moses")}))})},
      {"bless*", prefix("bless")},
      {"sanctif*", prefix("sanctif")},
      {"circumcis*", prefix("circumcis")},
      {"[and: covenant prophe*]", all({word("covenant"), prefix("prophe")})},
      {"[or: lamb* shepherd*]", any({prefix("lamb"), prefix("shepherd")})},
  };
  // Phrases and word windows, against the words' places in the verse.
  const auto phrase = [](std::vector<std::string> p) {
    return Has([p](const Verse& v) {
      for (size_t i = 0; i + p.size() <= v.sequence.size(); ++i)
        if (std::equal(p.begin(), p.end(), v.sequence.begin() + std::ptrdiff_t(i))) return true;
      return false;
    });
  };
  // a and b less than `window` words apart (b after a when `ordered`).
  const auto near = [](std::string a, std::string b, size_t window, bool ordered) {
    return Has([=](const Verse& v) {
      for (size_t i = 0; i < v.sequence.size(); ++i) {
        if (v.sequence[i] != a) continue;
        for (size_t j = 0; j < v.sequence.size(); ++j) {
          if (v.sequence[j] != b || j == i || (ordered && j < i)) continue;
          if ((j > i ? j - i : i - j) < window) return true;
        }
      }
      return false;
    });
  };
  const struct {
    std::string query;
    Has key;
  } placed[] = {
      {"[approxphrase: son of man]", phrase({"son", "of", "man"})},
      {"[approxphrase: the children of israel]", phrase({"the", "children", "of", "israel"})},
      {"[approxphrase: the kingdom of heaven]", phrase({"the", "kingdom", "of", "heaven"})},
      {"[approxphrase: holy ghost]", phrase({"holy", "ghost"})},
      {"[approxphrase: the land of egypt]", phrase({"the", "land", "of", "egypt"})},
      {"[approxphrase: in the beginning]", phrase({"in", "the", "beginning"})},
      {"[approxphrase: the son of god]", phrase({"the", "son", "of", "god"})},
      {"[approxphrase: eternal life]", phrase({"eternal", "life"})},
      {"[approxphrase: high priest]", phrase({"high", "priest"})},
      {"[approxphrase: the word of the lord]", phrase({"the", "word", "of", "the", "lord"})},
      {"[approxphrase: bread and wine]", phrase({"bread", "and", "wine"})},
      {"[approxphrase: man of god]", phrase({"man", "of", "god"})},
      {"[windowprox,6: faith god]", near("faith", "god", 6, false)},
      {"[windowprox,8: moses aaron]", near("moses", "aaron", 8, false)},
      {"[windowprox,3: light darkness]", near("light", "darkness", 3, false)},
      {"[orderedprox,4: goliath philistine]", near("goliath", "philistine", 4, true)},
      {"[orderedprox,6: jesus peter]", near("jesus", "peter", 6, true)},
  };
  for (const auto& c : placed) {
    std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(*view_, c.query);
    ASSERT_FALSE(q->has_error()) << c.query << ": " << q->error_text();
    std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, *view_);
    ASSERT_TRUE(set) << c.query;
    std::vector<std::string> found, expected;
    if (set->Rewind()) do {
        store::Tumbler t;
        set->CopyCurrent(&t);
        found.push_back(TumblerText(t));
      } while (set->Next());
    for (const Verse& v : verses)
      if (c.key(v)) expected.push_back(std::to_string(v.book) + "." + std::to_string(v.chapter) + "." + std::to_string(v.verse));
    EXPECT_FALSE(expected.empty()) << c.query;
    EXPECT_EQ(found.size(), expected.size()) << c.query;
    EXPECT_TRUE(found == expected) << c.query;
  }
  for (const auto& c : cases) {
    std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(*view_, c.query);
    ASSERT_FALSE(q->has_error()) << c.query << ": " << q->error_text();
    std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, *view_);
    ASSERT_TRUE(set) << c.query;
    std::vector<std::string> found, expected;
    if (set->Rewind()) do {
        store::Tumbler t;
        set->CopyCurrent(&t);
        found.push_back(TumblerText(t));
      } while (set->Next());
    for (const Verse& v : verses)
      if (c.key(v)) expected.push_back(std::to_string(v.book) + "." + std::to_string(v.chapter) + "." + std::to_string(v.verse));
    EXPECT_FALSE(expected.empty()) << c.query;
    EXPECT_EQ(found.size(), expected.size()) << c.query;
    EXPECT_TRUE(found == expected) << c.query;
  }

  // Random pairs (a fixed seed): a word of any frequency with one of the
  // hundred most frequent or with another of any frequency, in each
  // two-word form, against the same scan. A frequent word beside a rare one
  // makes the evaluation seek far ahead inside chapters and skip over many
  // position groups; a Not beside a word is taken away from it directly.
  std::map<std::string, size_t> df;
  for (const Verse& v : verses)
    for (const std::string& w : v.words) ++df[w];
  std::vector<std::string> vocabulary, frequent;
  for (const auto& [w, n] : df)
    // The book and chapter records hold "book" and "chapter" too.
    if (n >= 2 && w.find('\'') == std::string::npos && w != "book" && w != "chapter") vocabulary.push_back(w);
  frequent = vocabulary;
  std::stable_sort(frequent.begin(), frequent.end(), [&](const std::string& a, const std::string& b) { return df[a] > df[b]; });
  frequent.resize(100);
  std::mt19937 random(20261227);
  const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::vector<std::pair<std::string, Has>> drawn;
  for (int i = 0; i < 24; ++i) {
    const std::string a = pick(vocabulary), b = i % 2 ? pick(frequent) : pick(vocabulary);
    drawn.emplace_back("[and: " + a + " " + b + "]", all({word(a), word(b)}));
    drawn.emplace_back("[or: " + a + " " + b + "]", any({word(a), word(b)}));
    drawn.emplace_back("[and: " + a + " [not: " + b + "]]", all({word(a), none(word(b))}));
    drawn.emplace_back("[and: " + b + " [not: " + a + "]]", all({word(b), none(word(a))}));
    // A phrase and a window from the words of one verse.
    const Verse& v = verses[random() % verses.size()];
    if (v.sequence.size() < 3) continue;
    const size_t k = random() % (v.sequence.size() - 1);
    const std::string x = v.sequence[k], y = v.sequence[k + 1];
    const std::string z = i % 2 ? pick(frequent) : v.sequence[std::min(v.sequence.size() - 1, k + 2)];
    if ((x + y + z).find('\'') != std::string::npos) continue;
    if (x == "book" || y == "book" || z == "book" || x == "chapter" || y == "chapter" || z == "chapter") continue;
    drawn.emplace_back("[approxphrase: " + x + " " + y + "]", phrase({x, y}));
    if (z != x) drawn.emplace_back("[windowprox,5: " + z + " " + x + "]", near(z, x, 5, false));
  }
  for (const auto& [text, key] : drawn) {
    std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(*view_, text);
    ASSERT_FALSE(q->has_error()) << text << ": " << q->error_text();
    std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, *view_);
    std::vector<std::string> found, expected;
    if (set && set->Rewind()) do {
        store::Tumbler t;
        set->CopyCurrent(&t);
        found.push_back(TumblerText(t));
      } while (set->Next());
    for (const Verse& v : verses)
      if (key(v)) expected.push_back(std::to_string(v.book) + "." + std::to_string(v.chapter) + "." + std::to_string(v.verse));
    EXPECT_EQ(found.size(), expected.size()) << text;
    EXPECT_TRUE(found == expected) << text;
  }
}

}  // namespace
}  // namespace kelto::api
