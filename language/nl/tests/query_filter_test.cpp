// The query filter: queries without stem or thesaurus items come back as
// written; words inside them become alternatives from the fixture
// dictionaries, with the dictionary's words escaped.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/tests/dictionary_fixture.h"
#include "language/nl/tests/failing_new.h"
#include "language/nl/tests/test_module.h"
#include "server/query/query_language.h"

// Running out of memory on demand (failing_new.h): armed, the allocation
// that many allocations on from here, on this thread, throws std::bad_alloc;
// the others go to the allocator this one replaces, whose delete frees them.
namespace kelto::nltest {
thread_local long allocationsBeforeFailure = -1;  // -1: none fails
thread_local bool allocationFailed = false;
}  // namespace kelto::nltest

void* operator new(std::size_t size) {
  using kelto::nltest::allocationFailed;
  using kelto::nltest::allocationsBeforeFailure;
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  using New = void* (*)(std::size_t);
  static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
  if (next == nullptr) std::abort();
  return next(size);
}

// What the sanitizers' allocator holds, to see what a call keeps.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace kelto::nltest {
namespace {

struct Filtered {
  int32_t code;
  std::string text;  // the filtered query, or the error text
};

Filtered Filter(const char* query) {
  char* out = nullptr;
  char error[512] = "unchanged";
  int32_t code = NL_GetFilteredQuery(query, &out, error, sizeof error);
  Filtered f{code, code == 0 ? std::string(out) : std::string(error)};
  NL_FreeFilteredQuery(out);
  return f;
}

class QueryFilter : public ::testing::Test {
 protected:
  void OpenDictionary() {
    char error[512];
    ASSERT_EQ(NL_InitDictionary(nullptr, error, sizeof error), 0) << error;
    open_ = true;
  }
  void TearDown() override {
    if (open_) NL_TerminateDictionary();
  }

  LoadedModule module_{Module::kEnu};
  LexiconFolder folder_;
  bool open_ = false;
};

TEST_F(QueryFilter, QueriesWithoutStemOrThesaurusComeBackByteForByte) {
  const char* queries[] = {
      "",
      "cats  and   dogs ",
      "[or: cats [field,Title:dogs]]",
      "  [rank,10:[domain:[field,Title:x]][sum:a b]]  ",
      "[and: a\\[b\\]  [not: c*]] [selected]",
      "[field , Title : [>=: 1995 ]]\t",
      "[comment,5:[x] ]]text [error,2:]]]",
      "[partition,Chapter][orderedprox,3:a b]",
  };
  Filtered none = Filter(nullptr);  // no text is the empty query
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.text, "");
  for (const char* q : queries) {
    EXPECT_EQ(Filter(q).code, 0) << q;
    EXPECT_EQ(Filter(q).text, q);  // closed dictionary: nothing needs it
    OpenDictionary();
    EXPECT_EQ(Filter(q).text, q);
    NL_TerminateDictionary();
    open_ = false;
  }
}

TEST_F(QueryFilter, StemAndThesaurusItemsBecomeAlternatives) {
  OpenDictionary();
  struct Case {
    const char* query;
    const char* filtered;
  };
  const Case cases[] = {
      {"[stem: walked fast]", "[or,stem:walked walk walking walks ][or,stem:fast fasts ]"},
      {"a [STEM:fast] b", "a [or,stem:fast fasts ] b"},
      // Words with wildcards stay as written; characters between words go.
      {"[stem: walk* fast]", "walk* [or,stem:fast fasts ]"},
      // An escaped "?" is the character itself, which no word holds.
      {"[stem: wal\\?k]", "[or,stem:wal ][or,stem:k ]"},
      {"[stem:fas?]", "fas? "},
      // The dictionary's entries are escaped; several words make a phrase.
      {"[thesaurus:walk]",
       "[or,thesaurus:walk walked walking walks stroll [approxphrase:go \\[on\\] foot]x\\? 1\\,000 ]"},
      // A compared value is never expanded; other items pass through inside.
      {"[thesaurus:[field,Date:[>:fast]] [and:fast]]",
       "[field,Date:[>:fast]] [and:[or,thesaurus:fast fasts quick swift rapid abstain diet ]]"},
      // After a sum item the alternatives merge.
      {"[sum:a] [stem:fast]", "[sum:a] [merge,stem:fast fasts ]"},
      {"[stem:zzz]", "[or,stem:zzz ]"},
  };
  for (const Case& c : cases) {
    Filtered f = Filter(c.query);
    EXPECT_EQ(f.code, 0) << c.query << ": " << f.text;
    EXPECT_EQ(f.text, c.filtered) << c.query;
  }
  // What the filter writes is a query the tokenizer reads back whole.
  Filtered f = Filter("[and:[thesaurus:walk fast]]");
  query::QuerySyntaxError e = query::QueryLanguage_Check(f.text);
  EXPECT_EQ(e.code, 0) << f.text << " at " << e.offset;
}

// The wildcard marks are control characters: a thesaurus entry holding
// them is no word and is left out, so it cannot add a wildcard.
TEST_F(QueryFilter, DictionaryEntriesWithControlCharactersAreLeftOut) {
  folder_.Write("marks.dat", "UTF-8\nzap|2\n(n)|fo\x02o|zip\n(v)|zop|b\x03r|zup\n");
  folder_.Write("marks.idx", "UTF-8\n1\nzap|6\n");
  folder_.Write("KTTHES.LEX", "idx=marks.idx\ndat=marks.dat\n");
  OpenDictionary();
  EXPECT_EQ(Filter("[thesaurus: zap]").text, "[or,thesaurus:zap zop zup ]");
}

// Each query special in an entry is escaped, so that the entry stays the
// text it is: "*" would otherwise be a wildcard, ":" and a backslash would
// end or bend the item.
TEST_F(QueryFilter, EveryQuerySpecialInAThesaurusEntryIsEscaped) {
  folder_.Write("specials.dat", "UTF-8\nzap|1\n(n)|st*r|a:b|c\\d|*\n");
  folder_.Write("specials.idx", "UTF-8\n1\nzap|6\n");
  folder_.Write("KTTHES.LEX", "idx=specials.idx\ndat=specials.dat\n");
  OpenDictionary();
  Filtered f = Filter("[thesaurus: zap]");
  // The specials break words, so each entry is a phrase; "*" alone holds no
  // word and is left out.
  EXPECT_EQ(f.text, "[or,thesaurus:zap [approxphrase:st\\*r][approxphrase:a\\:b][approxphrase:c\\\\d]]");
  query::QuerySyntaxError e = query::QueryLanguage_Check(f.text);
  EXPECT_EQ(e.code, 0) << f.text << " at " << e.offset;
}

TEST_F(QueryFilter, FailuresComeBackAsCode2WithTheirMessage) {
  struct Case {
    const char* query;
    const char* error;
  };
  const Case closed[] = {
      {"cats [stem:walk]", "Unable to open the dictionary to stem a word in the query.  Make sure ktmain.lex is installed."},
      {"[thesaurus:[>:x] y]", "Unable to open the dictionary to stem a word in the query.  Make sure ktmain.lex is installed."},
      {"a [unknown:x]", "An invalid operator was encountered at position 2"},
      {"[and: x", "] expected at position 7"},
      {"x ] y", "End of query expected at position 2"},
  };
  for (const Case& c : closed) {
    Filtered f = Filter(c.query);
    EXPECT_EQ(f.code, NL_FILTER_FAILED) << c.query;
    EXPECT_EQ(f.text, c.error) << c.query;
  }
  // The error text is cut to the buffer.
  char* out = reinterpret_cast<char*>(1);
  char small[6];
  EXPECT_EQ(NL_GetFilteredQuery("[stem:x]", &out, small, sizeof small), NL_FILTER_FAILED);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(small, "Unabl");
}

// Filters are kept from one call to the next: a call that failed half way
// through an item leaves nothing behind for the next one (the item's mode,
// a compared value pending, the merge after a sum, the rewritten output).
TEST_F(QueryFilter, ACallAfterAFailureHalfWayThroughAnItemStartsClean) {
  OpenDictionary();
  struct Case {
    const char* failing;  // fails inside the items it opens
    const char* query;
    const char* filtered;
  };
  const Case cases[] = {
      {"[stem: walked [unknown:x]]", "fast", "fast"},
      {"[stem: walked [unknown:x]]", "[and: fast]", "[and: fast]"},
      {"[sum:a] [stem:fast [and: x", "[stem:fast]", "[or,stem:fast fasts ]"},
      {"[thesaurus:[>:", "[stem:fast]", "[or,stem:fast fasts ]"},
      {"[stem: fast ]]", "a  b ", "a  b "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter(c.failing).code, NL_FILTER_FAILED) << c.failing;
    Filtered f = Filter(c.query);
    EXPECT_EQ(f.code, 0) << c.query << ": " << f.text;
    EXPECT_EQ(f.text, c.filtered) << "after " << c.failing;
  }
}

// Memory running out at any allocation of a call fails that call alone:
// code 2 with the heap message (with no text when even the message could not
// be made, never an exception out of the module), and the calls after it
// answer as if it had never been made. First each sweep leaves the failed
// calls' filters to one another (from an empty pool, as this test starts in
// its own process: a filter whose keyword table could not be had must not be
// kept for later calls), then each failed call is followed by calls that
// must answer as before.
TEST_F(QueryFilter, RunningOutOfMemoryAnywhereInACallFailsThatCallAlone) {
  // Without a thesaurus: its engine's own allocations are not the filter's.
  std::filesystem::remove(folder_.lexicon() + "/KTTHES.LEX");
  OpenDictionary();
  const std::string heap = "Insufficient memory to perform operation - os heap overflow.";
  struct Case {
    const char* query;
    Filtered answer;
  };
  const Case cases[] = {
      {"[sum:a] [stem:[>:fast] walked] [stem:fast]",
       {0, "[sum:a] [>:fast] [merge,stem:walked walk walking walks ] [merge,stem:fast fasts ]"}},
      {"[stem: walked [and: x", {NL_FILTER_FAILED, "] expected at position 21"}},
  };
  for (const Case& c : cases) {
    auto check = [&](const char* when, long n) {
      for (int again = 0; again < 2; ++again) {
        const Filtered f = Filter(c.query);
        EXPECT_EQ(f.code, c.answer.code) << c.query << " " << when << " allocation " << n << " failed: " << f.text;
        EXPECT_EQ(f.text, c.answer.text) << c.query << " " << when << " allocation " << n << " failed";
      }
    };
    for (bool checkEach : {false, true}) {
      for (long n = 0;; ++n) {
        ASSERT_LT(n, 100000);
        char* out = nullptr;
        char error[512] = "";
        allocationFailed = false;
        allocationsBeforeFailure = n;
        int32_t code = -1;
        try {
          code = NL_GetFilteredQuery(c.query, &out, error, sizeof error);
        } catch (const std::bad_alloc&) {
          ADD_FAILURE() << c.query << ": std::bad_alloc out of the call at allocation " << n;
        }
        allocationsBeforeFailure = -1;
        const Filtered f{code, code == 0 && out != nullptr ? std::string(out) : std::string(error)};
        NL_FreeFilteredQuery(out);
        if (!allocationFailed) {
          EXPECT_EQ(f.code, c.answer.code) << c.query << ": " << f.text;
          EXPECT_EQ(f.text, c.answer.text) << c.query;
          break;
        }
        if (f.code == 0) {
          // Only an allocation the call can do without (keeping its filter).
          EXPECT_EQ(f.text, c.answer.text) << c.query << " allocation " << n;
        } else {
          EXPECT_EQ(f.code, NL_FILTER_FAILED) << c.query << " allocation " << n;
          if (f.text != c.answer.text && f.text != "") EXPECT_EQ(f.text, heap) << c.query << " allocation " << n;
          EXPECT_EQ(out, nullptr);
        }
        if (checkEach) check("after", n);
      }
      check("at the end of the sweep, after", -1);
    }
  }
}

// Between calls a kept filter holds on to a small output buffer at most,
// however long the last query's output was.
TEST_F(QueryFilter, AKeptFilterLetsALongOutputGoWhenTheCallEnds) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "needs the sanitizers' allocator";
  OpenDictionary();
  std::string query = "[stem:";
  for (int i = 0; i < 200000; ++i) query += " a*";  // words with wildcards are copied, never looked up
  query += "]";
  EXPECT_EQ(Filter("[stem:a*]").text, "a* ");  // the filter is made and kept before the count
  const size_t before = __sanitizer_get_current_allocated_bytes();
  char* out = nullptr;
  char error[512] = "";
  ASSERT_EQ(NL_GetFilteredQuery(query.c_str(), &out, error, sizeof error), 0) << error;
  EXPECT_EQ(std::strlen(out), 3u * 200000);
  NL_FreeFilteredQuery(out);
  EXPECT_LT(__sanitizer_get_current_allocated_bytes(), before + (128u << 10));
}

// Callers on two threads at once each get their own query's result.
TEST_F(QueryFilter, TwoThreadsFilteringAtOnceGetTheirOwnResults) {
  OpenDictionary();
  const std::vector<std::string> queries[2] = {
      {"[stem: walked fast]", "cats  and   dogs ", "[and: x", "[sum:a] [stem:fast]"},
      {"[or: cats [field,Title:dogs]]", "[thesaurus:walk]", "a [unknown:x]", "[stem:zzz]"},
  };
  std::vector<Filtered> expected[2];
  for (int t = 0; t < 2; ++t)
    for (const std::string& q : queries[t]) expected[t].push_back(Filter(q.c_str()));
  int wrong[2] = {0, 0};
  auto run = [&](int t) {
    for (int round = 0; round < 300; ++round) {
      for (size_t i = 0; i < queries[t].size(); ++i) {
        const Filtered f = Filter(queries[t][i].c_str());
        if (f.code != expected[t][i].code || f.text != expected[t][i].text) ++wrong[t];
      }
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

TEST(MapOptions, OnlyStemAndThesaurusAreExpanded) {
  struct Case {
    const char* name;
    int32_t result, options;
  };
  const Case cases[] = {{"stem", 0, 10}, {"THESAURUS", 0, 10}, {"Stem", 0, 10}, {"stems", 1, 7}, {"or", 1, 7}, {"", 1, 7}};
  for (const Case& c : cases) {
    int32_t value = 0, options = 0;
    EXPECT_EQ(NL_GetMapOptions(c.name, 42, &value, &options), c.result) << c.name;
    EXPECT_EQ(value, 42);
    EXPECT_EQ(options, c.options) << c.name;
  }
}

}  // namespace
}  // namespace kelto::nltest
