// Language services: one object and one loaded module per language key,
// counted; the fallbacks of a module without an entry point; the built-in
// word finder.
#include <gtest/gtest.h>

#include "controls/core/lang_service.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

class LangServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\ClientPlugs", "1:Fake A", "FakePlugA"));
    ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_CreateSession(&session_), 0);
    LangService_InitList();
  }
  void TearDown() override {
    LangService_ReleaseAll();
    Nfo_DestroySession(session_);
    Nfo_Terminate();
  }
  mgr::NfoInfobase Open(const char* name) {
    mgr::NfoInfobase ib = nullptr;
    EXPECT_EQ(Nfo_OpenInfobaseA(session_, name, nullptr, &ib), 0) << Nfo_GetErrorA();
    return ib;
  }

  kelto::testing::TempDir dir_{"kelto_lang"};
  kelto::testing::ScopedEnv env_;
  mgr::NfoSession session_ = nullptr;
};

TEST_F(LangServiceTest, TwoInfobasesOfOneLanguageShareOneModule) {
  mgr::NfoInfobase a = Open("canned.nfo"), b = Open("second.nfo");
  SpellChecker* first = nullptr;
  SpellChecker* second = nullptr;
  ASSERT_EQ(LangService_Get(a, &first), 0);
  ASSERT_EQ(LangService_Get(b, &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(LangService_Count(), 1);
  EXPECT_EQ(first->references(), 2);
  EXPECT_STREQ(first->key(), "ENU");
  ASSERT_NE(first->module(), nullptr);
  // The module's own services answer through the object.
  EXPECT_EQ(first->DecimalChar(), '.');
  int32_t start = -1, length = -1;
  first->ParseWord("  walked on", 11, NL_COMPLETE, &start, &length);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(first->Release(), 1);
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(LangService_Count(), 0);
  Nfo_CloseInfobase(a);
  Nfo_CloseInfobase(b);
}

TEST_F(LangServiceTest, AModuleThatCannotBeLoadedLeavesNoObject) {
  // Missing, or named by a path (a server never chooses the file loaded).
  for (const char* name : {"nolang.nfo", "pathlang.nfo"}) {
    mgr::NfoInfobase ib = Open(name);
    SpellChecker* s = reinterpret_cast<SpellChecker*>(1);
    EXPECT_EQ(LangService_Get(ib, &s), 1) << name;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(LangService_Count(), 0);
    Nfo_CloseInfobase(ib);
  }
  // A handle that is not the manager's: the manager's code.
  SpellChecker* s = nullptr;
  EXPECT_EQ(LangService_Get(reinterpret_cast<mgr::NfoInfobase>(uintptr_t{12345}), &s), 1);
}

TEST_F(LangServiceTest, TheLibrarysEndReleasesWhatIsLeft) {
  mgr::NfoInfobase ib = Open("canned.nfo");
  SpellChecker* s = nullptr;
  ASSERT_EQ(LangService_Get(ib, &s), 0);
  ASSERT_EQ(LangService_Get(ib, &s), 0);
  LangService_ReleaseAll();
  EXPECT_EQ(LangService_Count(), 0);
  Nfo_CloseInfobase(ib);
}

TEST(WordFinder, RunsOfBytesAboveBlankOtherThanHyphen) {
  struct Case {
    const char* text;
    int32_t length;
    uint32_t flags;
    int32_t start, word_length;
  } cases[] = {
      {"  ab-cd", 7, NL_COMPLETE, 2, 2},
      {"  ab", 4, 0, 2, 0},             // may go on past the text
      {"  ab", 4, NL_COMPLETE, 2, 2},
      {"ab-cd  ", 7, NL_BACKWARDS, 3, 2},
      {"ab", 2, NL_BACKWARDS, 0, 0},    // its start may lie before the text
      {"ab", 2, NL_BACKWARDS | NL_COMPLETE, 0, 2},
      {" - ", 3, NL_COMPLETE, 0, 0},
      {"", 0, NL_COMPLETE, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t start = -1, length = -1;
    LangService_FindWord(c.text, c.length, c.flags, &start, &length);
    EXPECT_EQ(start, c.start) << '"' << c.text << "\" " << c.flags;
    EXPECT_EQ(length, c.word_length) << '"' << c.text << "\" " << c.flags;
  }
}

}  // namespace
}  // namespace kelto::ctl
