// Running out of memory inside an exported service: every allocation of a
// call is made to fail in turn, and the call answers its failure (a value
// not found, an empty text, the out-of-memory code) instead of letting
// std::bad_alloc out of its C entry, changes nothing it does not report and
// leaves nothing allocated behind (the leak checker of the sanitizer build
// judges the last, the thesaurus library's entries among it).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/tests/dictionary_fixture.h"
#include "language/nl/tests/failing_new.h"
#include "language/nl/tests/test_module.h"

// Hunspell keeps none of its own memory safe from an allocation that throws
// inside it: what it leaks then is its own, not the services'.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhunspell\n"; }

namespace kelto::nltest {
namespace {

constexpr int32_t kAsItIs = -100;  // an answer taken from a run with memory enough

struct Service {
  const char* name;
  std::function<int32_t()> call;
  int32_t answer;  // with memory enough (kAsItIs: as a first run answers)
  int32_t failed;  // when memory runs out in it
};

// Fails each allocation of the call in turn until it runs without a
// failure; after each failure the call answers as before.
void Sweep(const Service& s) {
  SCOPED_TRACE(s.name);
  const int32_t answer = s.call();
  if (s.answer != kAsItIs) ASSERT_EQ(answer, s.answer);
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100000);
    allocationFailed = false;
    allocationsBeforeFailure = n;
    int32_t got = -1;
    try {
      got = s.call();
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "std::bad_alloc out of the call at allocation " << n;
    }
    allocationsBeforeFailure = -1;
    if (!allocationFailed) {
      EXPECT_EQ(got, answer);
      return;
    }
    EXPECT_EQ(got, s.failed) << "allocation " << n;
    EXPECT_EQ(s.call(), answer) << "after allocation " << n << " failed";
  }
}

int32_t Listed(const char* word) {
  std::vector<std::string> seen;
  const int32_t code = NL_GetAssociations(word, reinterpret_cast<intptr_t>(&seen),
                                          [](intptr_t client, const char* text, int32_t) {
                                            reinterpret_cast<std::vector<std::string>*>(client)->emplace_back(text);
                                            return int32_t{1};
                                          });
  // Listed whole, the word, its form and five thesaurus entries.
  return code == 1 && seen.size() != 7 ? -2 : code;
}

TEST(OutOfMemory, ADictionaryServiceAnswersItsFailureAndKeepsNothing) {
  LoadedModule module{Module::kEnu};
  LexiconFolder folder;
  const std::string user = folder.path("user.dic");
  char error[512];
  ASSERT_EQ(NL_InitDictionary(user.c_str(), error, sizeof error), 0) << error;
  const Service services[] = {
      {"thesaurus and forms", [] { return Listed("fast"); }, 1, NL_OUT_OF_MEMORY},
      {"check", [] { return NL_CheckWord("walk"); }, 1, 0},
      {"suggestions",
       [] {
         int32_t count = 0;
         NL_GetSuggestions("walkd", reinterpret_cast<intptr_t>(&count), [](intptr_t client, const char*) {
           ++*reinterpret_cast<int32_t*>(client);
           return int32_t{1};
         });
         return count > 0 ? 1 : 0;
       },
       1, 0},
      // Added and taken away again, so that each run starts alike; a failed
      // addition leaves the word unknown.
      {"user word",
       [] {
         const int32_t added = NL_AddWord("zebra");
         if (added != 0) return NL_CheckWord("zebra") == 0 ? added : -2;
         return NL_RemoveWord("zebra");
       },
       0, NL_OUT_OF_MEMORY},
      {"association",
       [] {
         const int32_t added = NL_AddAssociation("walk", "amble", NL_ASSOC_MEANING);
         return added != 0 ? added : NL_RemoveAssociation("walk", "amble");
       },
       0, NL_OUT_OF_MEMORY},
  };
  for (const Service& s : services) Sweep(s);
  NL_TerminateDictionary();
}

TEST(OutOfMemory, AValueOrTextServiceAnswersNothingFound) {
  LoadedModule module{Module::kEnu};
  const Service services[] = {
      {"date",
       [] {
         int32_t month = 0, day = 0, year = 0, start = 0, length = 0;
         const char text[] = "Jan 5, 1996";
         const int32_t found = NL_ParseDate(text, sizeof text - 1, NL_COMPLETE | NL_START_HERE, &month, &day, &year,
                                            &start, &length);
         return found && (month != 1 || day != 5 || year != 1996) ? -2 : found;
       },
       1, 0},
      {"number",
       [] {
         double value = 0;
         int32_t start = 0, length = 0, decimals = 0;
         const char text[] = "1,234.5";
         return NL_ParseDouble(text, sizeof text - 1, NL_COMPLETE | NL_START_HERE, &value, &start, &length,
                               &decimals);
       },
       1, 0},
      {"rendering",
       [] {
         char buffer[64];
         return static_cast<int32_t>(NL_RenderDate(1, 5, 1996, 0, buffer, sizeof buffer) - buffer);
       },
       kAsItIs, 0},
      {"text of a key",
       [] {
         uint8_t key[64];
         int32_t length = 0;
         NL_ConvertStringToSortKey("Walk", 4, 1, key, sizeof key, &length);
         char text[64];
         return NL_ConvertSortKeyToString(key, length, 1, text, sizeof text);
       },
       4, 0},
      {"module information",
       [] {
         char name[64];
         int32_t language = 0, codePage = 0;
         NL_GetModuleInfo(name, sizeof name, &language, &codePage);
         return language;
       },
       1033, 0},
      {"go words",
       [] {
         const char* table = nullptr;
         char error[256];
         return NL_GetDefaultGoWordsTable(&table, error, sizeof error);
       },
       NL_OK, NL_OUT_OF_MEMORY},
  };
  for (const Service& s : services) Sweep(s);
}

}  // namespace
}  // namespace kelto::nltest
