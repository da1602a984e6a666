// The dictionary services on the fixture dictionaries: opening and closing
// with the counts and the files they hold, user words, suggestions and
// associations in their order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/tests/dictionary_fixture.h"
#include "language/nl/tests/test_module.h"
#include "platform/sys/file.h"

namespace kelto::nltest {
namespace {

// Whether some handle still holds the file: an exclusive open fails then.
bool Held(const std::string& path) {
  sys::File f;
  sys::FileOpenOptions o;
  o.share = sys::kShareNone;
  return f.Open(path, o) == 32;
}

std::vector<std::string> Suggestions(const char* word, int stopAfter = 1000) {
  struct Seen {
    std::vector<std::string> words;
    int stopAfter;
  } seen{{}, stopAfter};
  NL_GetSuggestions(word, reinterpret_cast<intptr_t>(&seen), [](intptr_t client, const char* s) -> int32_t {
    auto* c = reinterpret_cast<Seen*>(client);
    c->words.emplace_back(s);
    return static_cast<int>(c->words.size()) < c->stopAfter ? 1 : 0;
  });
  return seen.words;
}

using Associations = std::vector<std::pair<std::string, int32_t>>;

Associations AssociationsOf(const char* word) {
  Associations out;
  NL_GetAssociations(word, reinterpret_cast<intptr_t>(&out), [](intptr_t client, const char* text, int32_t kind) {
    reinterpret_cast<Associations*>(client)->emplace_back(text, kind);
    return int32_t{1};
  });
  return out;
}

class Dictionary : public ::testing::Test {
 protected:
  LoadedModule module_{Module::kEnu};
  LexiconFolder folder_;
  char error_[512] = "";
};

TEST_F(Dictionary, AMissingMainLexiconFailsWith8212AndClosesWhatItOpened) {
  std::filesystem::remove(folder_.lexicon() + "/KTMAIN.LEX");
  const std::string user = folder_.path("user.dic");
  EXPECT_EQ(NL_InitDictionary(user.c_str(), error_, sizeof error_), NL_DICTIONARY_CLOSED);
  EXPECT_STREQ(error_, "The dictionary failed to initialize.");
  EXPECT_EQ(NL_CheckWord("walk"), 0);
  EXPECT_EQ(NL_AddWord("walk"), NL_DICTIONARY_CLOSED);

  // A main lexicon that names no readable dictionary fails the same way,
  // with the thesaurus it had opened closed again.
  folder_.Write("KTMAIN.LEX", "aff=missing.aff\ndic=missing.dic\n");
  EXPECT_EQ(NL_InitDictionary(nullptr, error_, sizeof error_), NL_DICTIONARY_CLOSED);
  EXPECT_FALSE(Held(folder_.lexicon() + "/KTTHES.LEX"));
  EXPECT_FALSE(Held(folder_.lexicon() + "/KTMAIN.LEX"));
  folder_.Write("KTMAIN.LEX", "not a lexicon file\n");
  EXPECT_EQ(NL_InitDictionary(nullptr, error_, sizeof error_), NL_DICTIONARY_CLOSED);
}

TEST_F(Dictionary, EachInitNeedsItsTerminateBeforeTheFilesClose) {
  const std::string user = folder_.path("user.dic");
  ASSERT_EQ(NL_InitDictionary(user.c_str(), error_, sizeof error_), 0) << error_;
  ASSERT_EQ(NL_InitDictionary(user.c_str(), error_, sizeof error_), 0) << error_;
  EXPECT_TRUE(Held(folder_.lexicon() + "/KTMAIN.LEX"));
  EXPECT_TRUE(Held(user));
  NL_TerminateDictionary();
  EXPECT_TRUE(Held(user));
  EXPECT_EQ(NL_CheckWord("walked"), 1);
  NL_TerminateDictionary();
  EXPECT_FALSE(Held(folder_.lexicon() + "/KTMAIN.LEX"));
  EXPECT_FALSE(Held(folder_.lexicon() + "/KTTHES.LEX"));
  EXPECT_FALSE(Held(user));
  EXPECT_EQ(NL_CheckWord("walked"), 0);
  NL_TerminateDictionary();  // one too many does nothing
}

TEST_F(Dictionary, UserWordsAreStoredAndAnotherUserDictionaryReplacesTheFirst) {
  const std::string first = folder_.path("first.dic"), second = folder_.path("second.dic");
  ASSERT_EQ(NL_InitDictionary(first.c_str(), error_, sizeof error_), 0) << error_;
  EXPECT_EQ(NL_CheckWord("zorblax"), 0);
  EXPECT_EQ(NL_AddWord("zorblax"), 0);
  EXPECT_EQ(NL_AddWord("zorblax"), 0);  // already there
  EXPECT_EQ(NL_AddWord("na\xEF" "ve"), 0);
  EXPECT_EQ(NL_CheckWord("zorblax"), 1);
  EXPECT_EQ(NL_CheckWord("na\xEF" "ve"), 1);
  EXPECT_EQ(folder_.Read(first), "zorblax\nna\xEF" "ve\n");
  EXPECT_EQ(NL_RemoveWord("zorblax"), 0);
  EXPECT_EQ(NL_RemoveWord("zorblax"), 0);  // not there
  EXPECT_EQ(NL_CheckWord("zorblax"), 0);
  EXPECT_EQ(folder_.Read(first), "na\xEF" "ve\n");
  for (const char* bad : {"", " lead", "two\nlines", "tab\tbed"}) EXPECT_EQ(NL_AddWord(bad), NL_ENGINE_REFUSED) << bad;

  ASSERT_EQ(NL_InitDictionary(second.c_str(), error_, sizeof error_), 0) << error_;
  EXPECT_FALSE(Held(first));
  EXPECT_EQ(NL_CheckWord("na\xEF" "ve"), 0);  // the first one's words went with it
  EXPECT_EQ(NL_AddWord("kelto"), 0);
  EXPECT_EQ(folder_.Read(second), "kelto\n");
  NL_TerminateDictionary();
  NL_TerminateDictionary();

  // Without a user dictionary there is nowhere to add words.
  ASSERT_EQ(NL_InitDictionary("", error_, sizeof error_), 0) << error_;
  EXPECT_EQ(NL_AddWord("kelto"), NL_DICTIONARY_CLOSED);
  EXPECT_EQ(NL_CheckWord("kelto"), 0);
  NL_TerminateDictionary();
}

// The main lexicon's words stay known whatever the user dictionary held:
// a user word that the main lexicon also knows, removed or left behind with
// its user dictionary, takes neither the word nor its forms along.
TEST_F(Dictionary, UserWordsTheMainLexiconKnowsStayKnownWhenTheyGo) {
  const std::string first = folder_.path("first.dic"), second = folder_.path("second.dic");
  folder_.Write("../first.dic", "fast\n");
  ASSERT_EQ(NL_InitDictionary(first.c_str(), error_, sizeof error_), 0) << error_;
  EXPECT_EQ(NL_AddWord("walk"), 0);
  EXPECT_EQ(NL_RemoveWord("walk"), 0);
  EXPECT_EQ(NL_CheckWord("walk"), 1);
  EXPECT_EQ(NL_CheckWord("walked"), 1);
  // Nor does removing one spelling of a user word take another along.
  EXPECT_EQ(NL_AddWord("zorblax"), 0);
  EXPECT_EQ(NL_AddWord("Zorblax"), 0);
  EXPECT_EQ(NL_RemoveWord("zorblax"), 0);
  EXPECT_EQ(NL_CheckWord("Zorblax"), 1);
  ASSERT_EQ(NL_InitDictionary(second.c_str(), error_, sizeof error_), 0) << error_;
  EXPECT_EQ(NL_CheckWord("fast"), 1);
  EXPECT_EQ(NL_CheckWord("fasts"), 1);
  NL_TerminateDictionary();
  NL_TerminateDictionary();
}

// A Latin-1 dictionary cannot hold the euro sign: such a user word is
// refused and not stored, where answering 0 would leave it unknown.
TEST_F(Dictionary, AUserWordTheDictionarysEncodingCannotHoldIsRefused) {
  folder_.Write("latin1.aff", "SET ISO8859-1\n");
  folder_.Write("latin1.dic", "1\nwalk\n");
  folder_.Write("KTMAIN.LEX", "aff=latin1.aff\ndic=latin1.dic\n");
  const std::string user = folder_.path("user.dic");
  ASSERT_EQ(NL_InitDictionary(user.c_str(), error_, sizeof error_), 0) << error_;
  EXPECT_EQ(NL_AddWord("\x80uro"), NL_ENGINE_REFUSED);
  EXPECT_EQ(NL_AddWord("caf\xE9"), 0);
  EXPECT_EQ(NL_CheckWord("caf\xE9"), 1);
  EXPECT_EQ(folder_.Read(user), "caf\xE9\n");
  NL_TerminateDictionary();
}

TEST_F(Dictionary, ADamagedUserDictionaryIsRefusedAndKept) {
  const std::string user = folder_.path("user.dic");
  folder_.Write("../user.dic", "fine\n\x01" "bad\n");
  EXPECT_EQ(NL_InitDictionary(user.c_str(), error_, sizeof error_), NL_DICTIONARY_CLOSED);
  EXPECT_EQ(folder_.Read(user), "fine\n\x01" "bad\n");
  EXPECT_FALSE(Held(user));
}

TEST_F(Dictionary, SuggestionsComeBestFirstOnlyForUnknownWords) {
  ASSERT_EQ(NL_InitDictionary(nullptr, error_, sizeof error_), 0) << error_;
  EXPECT_EQ(Suggestions("walj"), (std::vector<std::string>{"walk", "wall"}));
  EXPECT_EQ(Suggestions("caffe"), std::vector<std::string>{"caf\xE9"});  // 1252 in and out
  EXPECT_EQ(Suggestions("walj", 1), std::vector<std::string>{"walk"});   // stopped by the callback
  EXPECT_TRUE(Suggestions("walk").empty());
  NL_TerminateDictionary();
  EXPECT_TRUE(Suggestions("walj").empty());
}

TEST_F(Dictionary, AssociationsComeWordRootFormsUserStemsThenMeaningsAndMembers) {
  EXPECT_EQ(AssociationsOf("walked"), (Associations{{"walked", NL_ASSOC_WORD}}));  // closed: the word alone
  ASSERT_EQ(NL_InitDictionary(nullptr, error_, sizeof error_), 0) << error_;
  EXPECT_EQ(NL_AddAssociation("walk", "ambulate", NL_ASSOC_FORM), 0);  // makes KTSTEM.LEX
  EXPECT_EQ(NL_AddAssociation("walk", "saunter", NL_ASSOC_MEANING), 0);
  EXPECT_EQ(NL_AddAssociation("walk", "saunter", NL_ASSOC_MEANING), 0);  // already there
  EXPECT_EQ(NL_AddAssociation("walk", "bad\x01", NL_ASSOC_MEANING), NL_ENGINE_REFUSED);
  // A word beginning with "#" would be stored as a comment line and lost.
  EXPECT_EQ(NL_AddAssociation("#walk", "ambulate", NL_ASSOC_FORM), NL_ENGINE_REFUSED);
  EXPECT_EQ(folder_.Read(folder_.lexicon() + "/KTSTEM.LEX"), "walk\tambulate\n");

  EXPECT_EQ(AssociationsOf("walked"), (Associations{{"walked", NL_ASSOC_WORD},
                                                     {"walk", NL_ASSOC_FORM},
                                                     {"walking", NL_ASSOC_FORM},
                                                     {"walks", NL_ASSOC_FORM}}));
  EXPECT_EQ(AssociationsOf("Walk"), (Associations{{"Walk", NL_ASSOC_WORD},
                                                   {"walked", NL_ASSOC_FORM},
                                                   {"walking", NL_ASSOC_FORM},
                                                   {"walks", NL_ASSOC_FORM},
                                                   {"ambulate", NL_ASSOC_FORM},
                                                   {"stroll", NL_ASSOC_MEANING},
                                                   {"go [on] foot", NL_ASSOC_MEANING},
                                                   {"x?", NL_ASSOC_MEANING},
                                                   {"1,000", NL_ASSOC_MEANING},
                                                   {"saunter", NL_ASSOC_MEANING}}));
  // Two meanings, the antonym left out; a stop answers 0.
  EXPECT_EQ(AssociationsOf("fast"), (Associations{{"fast", NL_ASSOC_WORD},
                                                   {"fasts", NL_ASSOC_FORM},
                                                   {"quick", NL_ASSOC_MEANING},
                                                   {"swift", NL_ASSOC_MEANING},
                                                   {"rapid", NL_ASSOC_MEANING},
                                                   {"abstain", NL_ASSOC_MEANING},
                                                   {"diet", NL_ASSOC_MEANING}}));
  EXPECT_EQ(NL_GetAssociations("fast", 0, [](intptr_t, const char*, int32_t) { return int32_t{0}; }), 0);
  EXPECT_EQ(NL_GetAssociations("fast", 0, [](intptr_t, const char*, int32_t) { return int32_t{1}; }), 1);

  EXPECT_EQ(NL_RemoveAssociation("walk", "saunter"), 0);
  EXPECT_EQ(NL_RemoveAssociation("walk", "ambulate"), 0);
  EXPECT_EQ(folder_.Read(folder_.lexicon() + "/KTSTEM.LEX"), "");
  EXPECT_EQ(AssociationsOf("walked").size(), 4u);
  NL_TerminateDictionary();
  EXPECT_EQ(NL_AddAssociation("walk", "stride", NL_ASSOC_FORM), NL_DICTIONARY_CLOSED);
  EXPECT_EQ(NL_RemoveAssociation("walk", "stride"), NL_ENGINE_FAILED);
}

TEST_F(Dictionary, ADamagedThesaurusIsLeftClosedAndNeverWrittenOver) {
  folder_.Write("KTTHES.LEX", "idx=x\ngarbage line\n");
  ASSERT_EQ(NL_InitDictionary(nullptr, error_, sizeof error_), 0) << error_;
  EXPECT_EQ(AssociationsOf("fast").size(), 2u);  // the word and its form
  EXPECT_EQ(NL_AddAssociation("fast", "brisk", NL_ASSOC_MEANING), NL_DICTIONARY_CLOSED);
  EXPECT_EQ(folder_.Read(folder_.lexicon() + "/KTTHES.LEX"), "idx=x\ngarbage line\n");
  NL_TerminateDictionary();
}

}  // namespace
}  // namespace kelto::nltest
