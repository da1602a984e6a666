// The language module object over the real US and UK English modules (and
// two broken ones of the tests): one object per module and process, the
// choice of module at create and open, words, values and patterns.
#include "server/store/language_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_reg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/store/memory_container.h"
#include "server/store/named_settings.h"
#include "server/store/regional_time.h"
#include "testing/caught.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace kelto::store {
namespace {

// The process and thread state with the US English message module, and a
// registry and language of the test's own.
class LanguageModuleTest : public ::testing::Test {
 protected:
  // The environment is set before the two scopes are built, so that they start with this test's
  // registry folder and language. LC_ALL and LC_MESSAGES are cleared because either would take
  // precedence over LANG, which the tests change to play users of other languages.
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", temp_.Path("registry"));
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LC_MESSAGES", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    state_.emplace();
    messages_.emplace();
  }
  // Ends the scopes in the reverse of the order SetUp made them, while the environment and the
  // temporary folder, destroyed later as members, are still in place.
  void TearDown() override {
    messages_.reset();
    state_.reset();
  }

  // A null result is recorded as a failure but still returned, since a fatal assertion cannot be
  // used in a function that returns a value. A caller that goes on to use the object has to test
  // the pointer itself.
  std::shared_ptr<LanguageModule> Open(const char* file) {
    auto lm = LanguageModule_Open(file);
    EXPECT_NE(lm, nullptr) << file;
    return lm;
  }

  // Declared first and so destroyed last: the registry folder lies inside it and must outlast the
  // members below.
  testing::TempDir temp_{"kelto-langmod"};
  testing::ScopedEnv env_;
  // Optional, because the member would otherwise be built before SetUp has set the environment.
  std::optional<testing::ServerStateScope> state_;
  std::optional<testing::ThreadMessages> messages_;
};

TEST_F(LanguageModuleTest, OneObjectPerModuleFileAndProcessLivingAsLongAsItsUsers) {
  auto a = Open("IbxEnu4.dll");
  auto b = Open("IBXENU4.DLL");
  auto uk = Open("IbxEng4.so");
  ASSERT_TRUE(a && b && uk);
  // The two names differ in letter case alone and must lead to the same object; a second object
  // would start the same module twice.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), uk.get());
  EXPECT_EQ(a->language(), 1033);
  EXPECT_EQ(uk->language(), 2057);
  EXPECT_NE(a->name(), uk->name());
  EXPECT_FALSE(a->name().empty());
  EXPECT_EQ(LanguageModule_LoadedCount(), 2u);
  // The count is of objects, not of users: dropping `a` leaves 2 because `b` still holds the US
  // module. It falls to 0 once `b` and `uk` have gone too.
  a.reset();
  EXPECT_EQ(LanguageModule_LoadedCount(), 2u);
  b.reset();
  uk.reset();
  EXPECT_EQ(LanguageModule_LoadedCount(), 0u);
  // Stopped and unloaded: a new open starts it again.
  auto again = Open("IbxEnu4.dll");
  ASSERT_TRUE(again);
  uint8_t key[16];
  int32_t n = 0;
  // Asking for a real key shows that the reopened module works, not merely that an object came
  // back.
  again->nl().to_sort_key("a", 1, 0, key, sizeof key, &n);
  EXPECT_GT(n, 0);
}

// Not finding a module and finding a bad one are different results: an absent file gives a null
// pointer, from which a caller can go on to its next choice, while a module that lacks an entry or
// fails to start throws.
TEST_F(LanguageModuleTest, AModuleThatIsNoLanguageModuleIsRefused) {
  EXPECT_EQ(LanguageModule_Open("NoSuchModule4.dll"), nullptr);

  srv::ServerError missing = testing::Caught([] { LanguageModule_Open("StoreNoPattern4.dll"); });
  EXPECT_EQ(missing.error_class(), srv::kErrGeneral);
  EXPECT_EQ(missing.message_id(), kMsgExportMissing);
  EXPECT_NE(missing.view().find("NL_CreateMatchPattern was not found in"), std::string_view::npos)
      << missing.text();

  srv::ServerError start = testing::Caught([] { LanguageModule_Open("StoreBadStart4.dll"); });
  EXPECT_EQ(start.error_class(), srv::kErrGeneral);
  EXPECT_NE(start.view().find("The sort table is damaged."), std::string_view::npos)
      << start.text();
  EXPECT_EQ(LanguageModule_LoadedCount(), 0u);

  // Refused by the chain too, not passed over.
  LanguageModuleTable table;
  // With an empty identifier the file name is the first thing to try. Its failed start must come
  // out as the error, although the user's language would have led to a working US module, and the
  // table must stay without a module.
  EXPECT_EQ(testing::Caught([&] { LanguageModule_Load(table, "", "StoreBadStart4.so"); })
                .error_class(),
            srv::kErrGeneral);
  EXPECT_EQ(table.module, nullptr);
}

// A module's last user stops it while another thread opens it again: the
// new start waits for the stop (each would otherwise run inside the other,
// over tables that the module keeps without a lock).
TEST_F(LanguageModuleTest, AModuleIsNotStartedAgainWhileItsLastUserStopsIt) {
  sys::ModuleHandle keep = sys::LoadModule("StoreSlowStop4.so");  // its state outlives the objects
  ASSERT_NE(keep, nullptr);
  auto arm = sys::BindExport<void (*)()>(keep, "Fake_ArmStop");
  auto wait_for_stop = sys::BindExport<bool (*)()>(keep, "Fake_WaitForStop");
  auto overlapped = sys::BindExport<bool (*)()>(keep, "Fake_StartOverlappedStop");
  ASSERT_TRUE(arm && wait_for_stop && overlapped);

  auto first = Open("StoreSlowStop4.so");
  ASSERT_TRUE(first);
  arm();
  std::shared_ptr<LanguageModule> second;
  // The opener holds back until the stop has begun, so the open falls inside it. If the wait
  // reports false, `second` stays null and the assertion after the join fails, so a run in which
  // the two never met does not pass unnoticed.
  std::thread opener([&] {
    if (wait_for_stop()) second = LanguageModule_Open("StoreSlowStop4.so");
  });
  // This drops the last reference, so the module's stop runs here, on the test's own thread, while
  // the opener tries to start the module again.
  first.reset();
  // The join has to come before `second` is read, as the other thread writes it without a lock.
  opener.join();
  EXPECT_FALSE(overlapped());
  ASSERT_TRUE(second);
  EXPECT_EQ(LanguageModule_LoadedCount(), 1u);
  second.reset();
  // Freed last, since the three bound functions point into this module and `overlapped` is called
  // after the objects have changed hands.
  sys::FreeModule(keep);
}

// ---- Choosing the module ----

TEST_F(LanguageModuleTest, LoadTakesIdentifierThenFileThenDefaultThenTheUsersLanguage) {
  std::string uk_name, us_name;
  {
    // The name is copied into the string within this statement, while the temporary pointer still
    // keeps the module loaded.
    uk_name = Open("IbxEng4.so")->name();
    us_name = Open("IbxEnu4.so")->name();
  }
  // Registers each module under the name it gives itself, which is the identifier that the cases
  // below ask for.
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kLanguageModulesKey, uk_name, "IbxEng4.so"), 1);
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kLanguageModulesKey, us_name, "IbxEnu4.so"), 1);

  // A module file in a folder of the infobase's choosing is never loaded
  // from there: only its name counts.
  const std::string foreign = temp_.Path("Foreign4.so");
  const char* bin = std::getenv("KELTO_BIN_DIR");  // the tests run in it
  // The copied module is one whose start fails. If it were ever loaded from the foreign folder,
  // the load would throw instead of falling through to the US module, so the case cannot pass by
  // accident.
  std::filesystem::copy_file(std::string(bin ? bin : ".") + "/StoreBadStart4.so", foreign);

  struct Case {
    const char* lang;
    std::string identifier, file;
    const char* default_file;  // the registry's "Default", or none
    uint16_t expected;
  };
  // The rows set the sources against each other so that the winner shows. In the second, the
  // user's language and the file both point to the UK module, and 1033 can come only from the
  // identifier.
  const std::vector<Case> cases = {
      {"en_US", uk_name, "", nullptr, 2057},                   // registered identifier
      {"en_GB", us_name, "IbxEng4.so", nullptr, 1033},        // the identifier wins over the file
      {"en_US", "Klingon", "IbxEng4.dll", nullptr, 2057},     // unknown identifier: the file
      {"en_US", "", "/nowhere/at/all/IbxEng4.so", nullptr, 2057},  // its folder is dropped
      {"en_US", "", foreign, nullptr, 1033},                  // not in the server's folders
      {"en_US", "", "libc.so.6", nullptr, 1033},              // nor along the library path
      {"en_US", "Klingon", "", "IbxEng4.so", 2057},           // the registry's default
      {"en_GB", "", "", nullptr, 2057},                       // the user's language
      {"C", "", "", nullptr, 1033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " [" + c.identifier + "] [" + c.file + "]");
    env_.Set("LANG", c.lang);
    // The default is set or removed on every pass, because the registry outlives the loop body. If
    // the UK default of the seventh row stayed behind, the last row would get 2057 instead of
    // 1033.
    if (c.default_file)
      srv::ServerReg_SetValue(srv::kRegUser, kLanguageModulesKey, "Default", c.default_file);
    else
      srv::ServerReg_DeleteKey(srv::kRegBoth, kLanguageModulesKey, "Default");
    LanguageModuleTable table;
    LanguageModule_Load(table, c.identifier, c.file);
    ASSERT_NE(table.module, nullptr);
    EXPECT_EQ(table.get().language(), c.expected);
    // The table records the name of the module that was loaded, not the identifier asked for:
    // after a request for 'Klingon' it holds the UK module's own name.
    EXPECT_EQ(table.identifier, table.get().name());
  }
}

// The message names the identifier if there is one, else the file, else an empty name. A failed
// load must leave the table as it was, which the preset "kept" makes visible.
TEST_F(LanguageModuleTest, NoModuleFoundRaises4190NamingWhatWasAskedFor) {
  env_.Set("LANG", "de_DE.UTF-8");  // no German module is built
  struct Case {
    std::string identifier, file, insert;
  };
  const std::vector<Case> cases = {
      {"Klingon", "IbxKli4.dll", "'Klingon'"},
      {"", "IbxKli4.dll", "'IbxKli4.dll'"},
      {"", "", "''"},
  };
  for (const Case& c : cases) {
    LanguageModuleTable table;
    table.identifier = "kept";
    srv::ServerError e =
        testing::Caught([&] { LanguageModule_Load(table, c.identifier, c.file); });
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), kMsgNoLanguageModule);
    EXPECT_NE(e.view().find("language module " + c.insert), std::string_view::npos) << e.text();
    EXPECT_EQ(table.module, nullptr);
    EXPECT_EQ(table.identifier, "kept");
  }
}

TEST_F(LanguageModuleTest, CreateShadowAndOpenSettings) {
  LanguageModuleTable created;
  const std::string long_text(200, 'x');
  // The settings hold what was asked for and the table holds what was found. The 200 characters
  // are cut to 127 and match no module, so the user's language supplies the US one, yet the cut
  // text is still what comes back for storing.
  LanguageSettings s = LanguageModule_ChooseForCreate(created, long_text);
  EXPECT_EQ(s.plid, std::string(127, 'x'));
  EXPECT_EQ(s.plf, "");
  EXPECT_EQ(created.get().language(), 1033);  // the user's language

  // The two settings disagree on purpose: the identifier is the US module's name, which this test
  // does not register, and the file is the UK module. The opens below can therefore tell which of
  // them decided.
  const std::string plid = created.identifier, plf = "IbxEng4.so";
  LanguageModuleTable shadow;
  // A shadow takes over both settings of its master unchanged. An empty text is a valid setting
  // but a null pointer means that the master has none, and either one missing is an error.
  s = LanguageModule_ChooseForShadow(shadow, &plid, &plf);
  EXPECT_EQ(s.plid, plid);
  EXPECT_EQ(s.plf, plf);
  EXPECT_EQ(testing::Caught([&] { LanguageModule_ChooseForShadow(shadow, &plid, nullptr); })
                .message_id(),
            kMsgNoMasterLanguage);
  EXPECT_EQ(testing::Caught([&] { LanguageModule_ChooseForShadow(shadow, nullptr, &plf); })
                .message_id(),
            kMsgNoMasterLanguage);

  LanguageModuleTable opened;
  // The identifier is not registered and no file is given, so the user's language decides. With
  // the file added in the next call the UK module replaces the US one in the same table.
  LanguageModule_ChooseForOpen(opened, &s.plid, nullptr);
  EXPECT_EQ(opened.get().language(), 1033);
  LanguageModule_ChooseForOpen(opened, &s.plid, &plf);
  EXPECT_EQ(opened.get().language(), 2057);
  // A missing identifier is refused even though the file alone would have led to a module; the
  // message then shows an empty name.
  srv::ServerError e = testing::Caught([&] { LanguageModule_ChooseForOpen(opened, nullptr, &plf); });
  EXPECT_EQ(e.message_id(), kMsgNoLanguageModule);
  EXPECT_NE(e.view().find("module ''"), std::string_view::npos) << e.text();
}

TEST_F(LanguageModuleTest, OwnerContainerSettingsAtCreateShadowAndOpen) {
  const std::string uk_name = Open("IbxEng4.so")->name();
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kLanguageModulesKey, uk_name, "IbxEng4.so"), 1);

  // Made without a language: the empty identifier is stored, and the file
  // opens again with the user's language.
  MemoryContainer plain;
  LanguageModuleTable table;
  // The container stores the identifier as it was asked for, here empty, and not the name of the
  // module chosen. Such a store follows the language of whoever opens it.
  LanguageModule_CreateSettings(table, plain, "");
  EXPECT_EQ(Container_ReadText(plain, kSettingLanguageId, false), "");
  LanguageModuleTable reopened;
  LanguageModule_OpenSettings(reopened, plain);
  EXPECT_EQ(reopened.get().language(), 1033);

  MemoryContainer master, shadow;
  LanguageModule_CreateSettings(table, master, uk_name);
  EXPECT_EQ(Container_ReadText(master, kSettingLanguageId, false), uk_name);
  // No file is stored, so the shadow can open with the UK module only through the identifier
  // registered at the top of the test.
  EXPECT_EQ(Container_ReadText(master, kSettingLanguageFile, false), "");
  LanguageModule_CreateShadowSettings(table, master, shadow);
  EXPECT_EQ(Container_ReadText(shadow, kSettingLanguageId, false), uk_name);
  LanguageModule_OpenSettings(reopened, shadow);
  EXPECT_EQ(reopened.get().language(), 2057);

  MemoryContainer empty;
  // A container without the identifier setting is not the same as one holding an empty identifier:
  // `plain` opened above, this one is refused.
  EXPECT_EQ(testing::Caught([&] { LanguageModule_OpenSettings(reopened, empty); }).message_id(),
            kMsgNoLanguageModule);
  EXPECT_EQ(testing::Caught([&] { LanguageModule_CreateShadowSettings(table, empty, shadow); })
                .message_id(),
            kMsgNoMasterLanguage);
  // A create that finds no module writes nothing.
  env_.Set("LANG", "de_DE");
  LanguageModuleTable refused;
  testing::Caught([&] { LanguageModule_CreateSettings(refused, empty, "Klingon"); });
  EXPECT_EQ(testing::Caught([&] { LanguageModule_OpenSettings(reopened, empty); }).message_id(),
            kMsgNoLanguageModule);
}

// ---- Words, values and patterns ----

TEST_F(LanguageModuleTest, ScanWordsKeepsTheLastWordOfTheText) {
  auto lm = Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  struct Case {
    // Worked sizes for "alpha beta": 8 bytes leave 7 characters beside the terminator, giving
    // "alpha b"; 7 bytes leave 6, which would be "alpha" and a blank, so the blank is dropped and
    // 5 are returned.
    std::string text;
    size_t size;  // of the output, terminator included
    const char* words;
  };
  const std::vector<Case> cases = {
      {"Chapter One", 128, "Chapter One"},
      {"word", 128, "word"},
      {"  alpha, beta;gamma!  ", 128, "alpha beta gamma"},
      {"alpha beta", 8, "alpha b"},  // cut inside the word that does not fit
      {"alpha beta", 7, "alpha"},    // no blank is left hanging
      {"", 128, ""},
      {"...", 128, ""},
  };
  for (const Case& c : cases) {
    // Filled with a visible character so that the zero checked at out[n] must have been written by
    // the call.
    std::vector<char> out(c.size, '#');
    const size_t n =
        LanguageModule_ScanWords(*lm, c.text.data(), int32_t(c.text.size()), 0, out);
    EXPECT_EQ(std::string(out.data(), n), c.words) << c.text;
    EXPECT_EQ(out[n], '\0');
  }
}

// Whether another thread could take the module's lock while an entry ran.
LanguageModule* g_watched = nullptr;
// Globals, because the entries are plain function pointers: the lambdas put in their place cannot
// capture the module or the result.
bool g_free_inside = true;

// Called from inside a replaced entry. The attempt is made by a second thread, as only that shows
// whether other threads are kept out, and the join keeps it within the time the entry runs. A lock
// that was obtained is given back by the same thread.
void NoteLockInside() {
  std::thread other([] {
    g_free_inside = g_watched->lock().TryEnter();
    if (g_free_inside) g_watched->lock().Leave();
  });
  other.join();
}

TEST_F(LanguageModuleTest, HelpersHoldTheModulesLockAroundItsEntries) {
  auto lm = Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  g_watched = lm.get();
  // The replacements belong to the shared module object, so the whole set of entries is saved here
  // and put back after the calls.
  const LanguageEntries saved = lm->entries();
  lm->entries().parse_text = [](NlWordProc, intptr_t, const char*, int32_t, uint32_t, int32_t*,
                                int32_t*) -> int32_t {
    NoteLockInside();
    return 0;
  };
  lm->entries().parse_long = [](const char*, int32_t, uint32_t, int32_t*, int32_t*,
                                int32_t*) -> int32_t {
    NoteLockInside();
    return 0;
  };
  lm->entries().to_sort_key = [](const char*, int32_t, int32_t, uint8_t*, int32_t,
                                 int32_t* n) {
    *n = 0;
    NoteLockInside();
  };
  char out[16];
  ParsedValue v;
  int32_t consumed = 0, length = 0;
  NlMatchPattern p{};
  int32_t position = 0;
  const std::vector<std::function<void()>> calls = {
      [&] { LanguageModule_ScanWords(*lm, "a b", 3, 0, out); },
      [&] { LanguageModule_ParseValue(*lm, kValueLong, "12", 2, 0, &v, &consumed, &length); },
      [&] { LanguageModule_MatchPattern(*lm, "word", p, &position); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    // Set to true before each call, so a helper that never reaches its entry fails as well: the
    // flag becomes false only if the entry ran and found the lock taken.
    g_free_inside = true;
    calls[i]();
    EXPECT_FALSE(g_free_inside) << i;
  }
  lm->entries() = saved;
  EXPECT_TRUE(lm->lock().TryEnter());  // and given back
  lm->lock().Leave();
}

TEST_F(LanguageModuleTest, ParseValuePacksDatesAndTimesWithOpenPartsAsAllOnes) {
  auto lm = Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  // Dates pack as year, month, day and times as hour, minute, second, with the first part in the
  // upper 16 bits and 8 bits for each of the others. 12/25/2024 gives 2024 * 65536 + 12 * 256 + 25
  // = 132647961. An open part is 0xFF in a low byte but 0x7FFF at the top, which keeps the integer
  // positive. The parts follow this packed order, not the order of the text.
  constexpr uint32_t kWhole = kNlComplete | kNlStartHere;
  constexpr uint32_t kMarks = kWhole | kNlWildcards;
  struct Case {
    uint32_t type;
    std::string text;
    uint32_t options;
    int32_t integer;
    bool parts[3];
    int32_t consumed;
  };
  const std::vector<Case> cases = {
      {kValueDate, "12/25/2024", kWhole, 2024 << 16 | 12 << 8 | 25, {true, true, true}, 10},
      {kValueDate, "12/\x03/2024", kMarks, 2024 << 16 | 12 << 8 | 0xFF, {true, true, false}, 9},
      {kValueDate, "\x03/25/\x03", kMarks, 0x7FFF << 16 | 0xFF << 8 | 25, {false, false, true}, 6},
      {kValueTime, "10:30:15", kWhole, 10 << 16 | 30 << 8 | 15, {true, true, true}, 8},
      {kValueTime, "\x03:30:\x03", kMarks, 0x7FFF << 16 | 30 << 8 | 0xFF, {false, true, false}, 6},
      {kValueLong, "1,234", kWhole, 1234, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedValue v;
    int32_t consumed = -1, length = -1;
    ASSERT_EQ(LanguageModule_ParseValue(*lm, c.type, c.text.data(), int32_t(c.text.size()),
                                        c.options, &v, &consumed, &length),
              0);
    EXPECT_EQ(v.integer, c.integer) << std::hex << v.integer;
    // The row for the plain number leaves its parts empty, so they are compared for dates and
    // times alone.
    if (c.type == kValueDate || c.type == kValueTime) {
      EXPECT_EQ(v.parts[0], c.parts[0]);
      EXPECT_EQ(v.parts[1], c.parts[1]);
      EXPECT_EQ(v.parts[2], c.parts[2]);
    }
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_GT(length, 0);
  }
}

TEST_F(LanguageModuleTest, DefaultGoWordsInTheirOrder) {
  auto lm = Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  const std::string_view words = LanguageModule_DefaultGoWords(*lm);
  // The length is given because the words are separated by NULs, at the first of which a plain
  // literal would end: 3 + 2 + 3 letters and three terminators make 11.
  EXPECT_EQ(words.substr(0, 11), std::string_view("the\0of\0and\0", 11));
  EXPECT_EQ(words.back(), '\0');  // the last word's terminator, not the empty word
  EXPECT_NE(words.substr(words.size() - 2, 1), "\0");
  // A module that cannot give them.
  LanguageEntries saved = lm->entries();
  lm->entries().get_default_gowords = [](const char** table, char* error, int32_t) -> int32_t {
    *table = nullptr;
    // An empty error text with a nonzero result: the helper must still raise its own message.
    error[0] = '\0';
    return 4;
  };
  srv::ServerError e = testing::Caught([&] { LanguageModule_DefaultGoWords(*lm); });
  lm->entries() = saved;
  EXPECT_EQ(e.message_id(), kMsgGoWordsMissing);
}

TEST_F(LanguageModuleTest, ParseValueOfTextDoublesAndNothing) {
  auto lm = Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  ParsedValue v;
  int32_t consumed = 0, length = 0;

  const std::string text = "  Hello world";
  LanguageModule_ParseValue(*lm, kValueText, text.data(), int32_t(text.size()), kNlComplete, &v,
                            &consumed, &length);
  // Consumed counts from the start of the text, two blanks and five letters, while the length is
  // that of the word alone.
  EXPECT_EQ(consumed, 7);
  EXPECT_EQ(length, 5);
  uint8_t key[kMaxSortKeyBytes];
  int32_t n = 0;
  // The key of lower-case "hello" must equal that of "Hello", since case is ignored unless
  // kValueCaseMatters is passed.
  lm->nl().to_sort_key("hello", 5, 0, key, sizeof key, &n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.key), size_t(v.key_length)),
            std::string(reinterpret_cast<char*>(key), size_t(n)));
  // With case the key differs from the lower-case word's.
  LanguageModule_ParseValue(*lm, kValueText, text.data(), int32_t(text.size()),
                            kNlComplete | kValueCaseMatters, &v, &consumed, &length);
  EXPECT_NE(std::string(reinterpret_cast<char*>(v.key), size_t(v.key_length)),
            std::string(reinterpret_cast<char*>(key), size_t(n)));

  const std::string number = "3.25";
  LanguageModule_ParseValue(*lm, kValueDouble, number.data(), 4, kNlComplete | kNlStartHere, &v,
                            &consumed, &length);
  EXPECT_EQ(v.real, 3.25);
  EXPECT_EQ(consumed, 4);

  const std::string none = "no digits here";
  for (uint32_t type : {kValueLong, kValueDate, kValueTime, 9u}) {
    // The earlier call left 4 in `consumed`, so the zeros below must come from this call. Finding
    // nothing is reported by a length of 0, not by an exception, and a type without a named
    // constant behaves the same.
    LanguageModule_ParseValue(*lm, type, none.data(), int32_t(none.size()),
                              kNlComplete | kNlStartHere, &v, &consumed, &length);
    EXPECT_EQ(length, 0) << type;
    EXPECT_EQ(consumed, 0) << type;
  }
}

TEST_F(LanguageModuleTest, MatchPatternAnswersMatchAndWhereTheWordStands) {
  auto lm = Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  struct Case {
    std::string pattern;  // '?' and '*' as the user writes them
    bool case_matters;
    const char* word;
    int32_t match, position;
  };
  // The position tells where a word sorts against those sharing the pattern's fixed start: -1
  // before them, 0 among them, 1 after them. For "comp*", "com" is -1 and "cop" is 1. "cart" fails
  // "c?t" but begins with "c", hence 0, and "*ing" has no fixed start, so "song" is 0 too.
  const std::vector<Case> cases = {
      {"comp*", false, "company", 1, 0},   {"comp*", false, "Computer", 1, 0},
      {"comp*", false, "comp", 1, 0},      {"comp*", false, "apple", 0, -1},
      {"comp*", false, "com", 0, -1},      {"comp*", false, "cop", 0, 1},
      {"comp*", false, "zebra", 0, 1},     {"c?t", false, "cat", 1, 0},
      {"c?t", false, "cart", 0, 0},        {"c*t*s", false, "cats", 1, 0},
      {"c*t*s", false, "cutlets", 1, 0},   {"c*t*s", false, "cutlet", 0, 0},
      {"*ing", false, "sing", 1, 0},       {"*ing", false, "song", 0, 0},
      {"Ab*", true, "Abbey", 1, 0},        {"Ab*", true, "abbey", 0, 0},  // case sorts last
      {"Ab*", true, "Aardvark", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.word);
    NlMatchPattern p;
    LanguageModule_MakePattern(*lm, Pattern_FromWildcards(c.pattern), c.case_matters, &p);
    // A value that is none of the three answers, so the call must have written the position.
    int32_t position = 99;
    EXPECT_EQ(LanguageModule_MatchPattern(*lm, c.word, p, &position), c.match);
    EXPECT_EQ(position, c.position);
    // The query parser's records hold the wildcards as '?' and '*' again.
    std::string shown = Pattern_ToWildcards(p.text);
    // Puts the visible wildcards over the marks in place, terminator included. None of these
    // patterns has an escaped character, so the text keeps its length, and both forms must match
    // alike.
    std::memcpy(p.text, shown.c_str(), shown.size() + 1);
    EXPECT_EQ(LanguageModule_MatchPattern(*lm, c.word, p, &position), c.match);
  }
}

TEST(PatternTest, WildcardsToMarksAndBack) {
  struct Case {
    std::string text, marks;
  };
  // The literals are split after a mark because a hex escape takes every hex digit that follows:
  // "\x02b" would be the single character 0x2B. In the third row the doubled backslash becomes one
  // literal backslash and leaves the star a wildcard.
  const std::vector<Case> cases = {
      {"a?b*", "a\x02" "b\x03"},
      {"a\\?b\\*c", "a?b*c"},  // escaped: literal
      {"a\\\\*", "a\\\x03"},
      {"plain", "plain"},
      {"end\\", "end\\"},      // a backslash at the end stays
  };
  for (const Case& c : cases) {
    const std::string marks = Pattern_FromWildcards(c.text);
    EXPECT_EQ(marks, c.marks) << c.text;
    // Only the marks count as wildcards, so the unescaped "a?b*c" of the second row must give 0.
    EXPECT_EQ(Pattern_HasWildcards(marks.data(), marks.size()),
              marks.find_first_of("\x02\x03") != std::string::npos ? 1 : 0);
  }
  EXPECT_EQ(Pattern_ToWildcards("a\x02" "b\x03"), "a?b*");
  EXPECT_EQ(Pattern_HasWildcards("a\x03", 1), 0);  // only the given length counts
}

TEST(RegionalTimeTest, DateAndTimeInTheFormsOfTheLanguage) {
  std::tm evening{};
  // std::tm counts years from 1900 and months from 0, so month 11 is December. Day 6 and month 12
  // differ, which shows the order of the two in each form.
  evening.tm_year = 2026 - 1900;
  evening.tm_mon = 11;
  evening.tm_mday = 6;
  evening.tm_hour = 22;
  evening.tm_min = 5;
  evening.tm_sec = 9;
  // Hour 0 is the edge of the 12-hour clock: it must read 12 AM, while 22 reads 10 PM.
  std::tm midnight = evening;
  midnight.tm_hour = 0;
  char out[kRegionalDateTimeBytes];
  FormatRegionalDateTime(evening, 1033, out);
  EXPECT_STREQ(out, "12/6/2026 10:05:09 PM");
  FormatRegionalDateTime(midnight, 1033, out);
  EXPECT_STREQ(out, "12/6/2026 12:05:09 AM");
  FormatRegionalDateTime(evening, 2057, out);
  EXPECT_STREQ(out, "06/12/2026 22:05:09");
  FormatRegionalDateTime(evening, 1031, out);
  EXPECT_STREQ(out, "2026-12-06 22:05:09");
  // Six bytes hold five characters and the terminator, so the text is cut after "2026-".
  char small[6];
  FormatRegionalDateTime(evening, 1031, small);
  EXPECT_STREQ(small, "2026-");
}

// The keys of plain words made without the kept table are learned from the
// module's own key entry and must be its keys. A source of two or of three
// characters anywhere in the ranges (a contraction changes the key of any
// text holding it), or an entry whose keys are not one byte per character,
// leaves no plain keys; a word with a byte outside the ranges gets none.
NL_ConvertStringToSortKeyProc g_real_key = nullptr;
const char* g_contraction = "";

// Stands in for the module's key entry and changes the first key byte of any text that holds
// g_contraction. The length stays that of the real key, so the change can be noticed only by
// comparing key bytes. An empty key has no first byte to change.
void KeyWithContraction(const char* text, int32_t n, int32_t case_matters, uint8_t* key, int32_t size,
                        int32_t* length) {
  g_real_key(text, n, case_matters, key, size, length);
  if (*length > 0 && std::string_view(text, size_t(n)).find(g_contraction) != std::string_view::npos) key[0] = 0x7F;
}

TEST_F(LanguageModuleTest, PlainKeysAreLearnedFromTheModulesOwnKeys) {
  auto lm = Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  // Held for the whole test, which replaces the key entry and calls it directly, without the
  // helpers that would take the lock.
  LanguageModuleLock hold(lm->lock());
  g_real_key = lm->entries().to_sort_key;
  // A destructor puts the real entry back even when a fatal assertion leaves the test early.
  // Declared after `hold`, it runs before the lock is released.
  struct Restore {
    LanguageModule& lm;
    ~Restore() { lm.entries().to_sort_key = g_real_key; }
  } restore{*lm};
  // Expects a table that has not learned yet, so each use must follow a change of the key entry,
  // which empties the table. The keys are returned as a copy and stay valid when the table is
  // emptied again.
  auto learn = [&] {
    ShortWordKeys& keys = lm->short_word_keys();
    EXPECT_FALSE(keys.plain_learned());
    keys.LearnPlainKeys();
    EXPECT_TRUE(keys.plain_learned());
    return keys.plain();
  };

  const ShortWordKeys::PlainKeys real = learn();
  ASSERT_EQ(real.ranges, 3u);
  const struct {
    char low;
    int count, add;
  } expected[] = {{'A', 26, 32}, {'a', 26, 0}, {'0', 10, 0}};  // the longest first
  // An addition of 32 takes 'A' (65) to 97, the code of 'a', whose own range adds 0: both cases of
  // a letter get the same key byte.
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(real.low[r], uint8_t(expected[r].low)) << r;
    EXPECT_EQ(real.count[r], expected[r].count) << r;
    EXPECT_EQ(real.add[r], expected[r].add) << r;
  }
  for (const char* word : {"a", "Z", "LORD", "Behold", "mIxEd09", "zzzzzzzzzzzzzzzz", "0123456789", "AbcdefghijklmN"}) {
    char text[32] = {};
    std::strcpy(text, word);
    // A plain key has one byte per character, so the words above may have at most 16.
    uint8_t plain[16], key[kMaxSortKeyBytes];
    int32_t length = 0;
    ASSERT_TRUE(ShortWordKeys::MakePlain(real, text, std::strlen(word), plain)) << word;
    g_real_key(text, int32_t(std::strlen(word)), 0, key, int32_t(sizeof key), &length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), std::strlen(word)),
              std::string(reinterpret_cast<char*>(key), size_t(length)))
        << word;
  }
  // A byte outside the ranges anywhere in the word; the bytes past it do
  // not count.
  for (const char* word : {"don't", "caf\xE9", "a b", "@", "[", "`", "{", "/", ":", "lastZ\x80"}) {
    char text[32] = {};
    std::strcpy(text, word);
    uint8_t plain[16];
    // The single characters are the direct neighbours of the ranges in ASCII: '/' and ':' around
    // the digits, '@' and '[' around the capitals, '`' and '{' around the small letters. A bound
    // that is off by one would let one of them through.
    EXPECT_FALSE(ShortWordKeys::MakePlain(real, text, std::strlen(word), plain)) << word;
  }
  char tail[32] = "ab'";
  uint8_t plain[16];
  EXPECT_TRUE(ShortWordKeys::MakePlain(real, tail, 2, plain));

  for (const char* contraction : {"ch", "sch", "9a", "Zz"}) {
    g_contraction = contraction;
    // From the second pass on, the entry is still KeyWithContraction from the pass before. Going
    // through the real entry first makes the table see a change and empty itself; otherwise it
    // would keep what it had learned for the previous contraction.
    lm->entries().to_sort_key = g_real_key;
    lm->short_word_keys();  // made for the real entry, then again for the other one
    lm->entries().to_sort_key = &KeyWithContraction;
    EXPECT_EQ(learn().ranges, 0u) << contraction;
  }
  // '#' and the word backwards: two bytes for a character alone.
  lm->entries().to_sort_key = [](const char* text, int32_t n, int32_t, uint8_t* key, int32_t size, int32_t* length) {
    *length = std::min(n + 1, size);
    // "a" becomes "#a" and "ab" becomes "#ba", so the key bytes cannot be assigned to single
    // characters.
    key[0] = '#';
    for (int32_t i = 1; i < *length; ++i) key[i] = uint8_t(text[n - i]);
  };
  EXPECT_EQ(learn().ranges, 0u);
  // The real entry again: the table is emptied and learns afresh.
  lm->entries().to_sort_key = g_real_key;
  EXPECT_EQ(learn().ranges, 3u);
}

}  // namespace
}  // namespace kelto::store
