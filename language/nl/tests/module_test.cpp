// The language modules as their callers meet them: loaded by name, bound by
// name, registered under their exact keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/sys/module.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::nl {

namespace {

// Loads the built language modules through the platform's module loader and calls them through
// pointers looked up by name, so each function type written here has to match the C signature of
// its export. The fixture points the registry at a temporary folder, keeps the handle of each
// module it loads and frees them after the test. Services that need it run between a module's
// NL_Init and NL_Terminate. The registration tests call a module's own entry points and then read
// the registry back to see which keys were left.
constexpr char kLanguageModules[] = "Software\\Kelto\\4\\Server\\LanguageModules";
// The key is the name that NL_GetModuleInfo answers with each blank turned into an underscore and
// the full stop kept: "Module. Version 1.00" becomes "Module._Version_1.00".
constexpr char kEnuKey[] = "Kelto_US_English_Server_Extension_Module._Version_1.00";
constexpr char kEngKey[] = "Kelto_UK_English_Server_Extension_Module._Version_1.00";

// Each test has a registry of its own.
class LanguageModule : public ::testing::Test {
 protected:
  // Set before the test body runs, so that no registration call reaches a registry outside the
  // test's folder.
  void SetUp() override { env_.Set("KELTO_REGISTRY_DIR", dir_); }
  // Runs before the members are destroyed, so the modules are freed while the temporary folder
  // still exists. Pointers got from Bind must not be used after this.
  void TearDown() override {
    for (sys::ModuleHandle m : loaded_) sys::FreeModule(m);
  }

  // A failed load is recorded without ending the test, since a fatal assertion cannot be used in a
  // function that returns a value; callers assert on the handle themselves. Only handles that are
  // not null are kept for TearDown, one per successful load.
  sys::ModuleHandle Load(const char* name) {
    sys::ModuleHandle m = sys::LoadModule(name);
    EXPECT_NE(m, nullptr) << name;
    if (m != nullptr) loaded_.push_back(m);
    return m;
  }

  // F cannot be deduced and is spelled out by the caller. The lookup goes by name alone, so a
  // wrong signature is not noticed here.
  template <typename F>
  F Bind(sys::ModuleHandle m, const char* name) {
    F f = sys::BindExport<F>(m, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // A key that cannot be opened gives an empty list, the same as a key without subkeys, so a test
  // for "nothing registered" accepts either. Names come in the order of enumeration.
  std::vector<std::string> LanguageKeys(reg::HKEY root) {
    std::vector<std::string> names;
    reg::Key key;
    if (reg::Key::Open(root, kLanguageModules, &key) != 0) return names;
    char name[256];
    for (uint32_t i = 0;; ++i) {
      // Passed by pointer along with the buffer, so it is set to the full buffer size again for
      // each name.
      uint32_t size = sizeof name;
      if (reg::EnumKey(key.get(), i, name, &size) != 0) break;
      names.emplace_back(name);
    }
    return names;
  }

  // Answers "<missing>" when the query fails, which keeps an absent value apart from an empty one
  // in a failed comparison.
  std::string DefaultValue(reg::HKEY root, const std::string& path) {
    char text[260] = "";
    uint32_t size = sizeof text;
    if (reg::QueryValue(root, path.c_str(), text, &size) != 0) return "<missing>";
    return text;
  }

  // Declared before dir_, which is initialized from it; members are initialized in order of
  // declaration.
  testing::TempDir temp_{"kelto-nl"};
  std::string dir_ = temp_.path();  // the folder KELTO_REGISTRY_DIR names
  testing::ScopedEnv env_;
  std::vector<sys::ModuleHandle> loaded_;
};

TEST_F(LanguageModule, BothLoadByNameWithTheirOwnTables) {
  using Init = int32_t (*)(char*, int32_t, intptr_t);
  using Term = void (*)();
  using Info = int32_t (*)(char*, int32_t, int32_t*, int32_t*);
  using Date = int32_t (*)(const char*, int32_t, uint32_t, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*);
  // The expected month and day differ for the same text: "5/12/96" is May 12 to the US module and
  // 5 December to the UK one.
  struct Case {
    const char* file;
    const char* name;
    int32_t language, month, day;
  };
  // The US file name is written in capitals here and in mixed case in the other tests; both have
  // to find the module.
  for (Case c : {Case{"IBXENU4.DLL", "Kelto US English Server Extension Module. Version 1.00", 1033, 5, 12},
                 Case{"IbxEng4.dll", "Kelto UK English Server Extension Module. Version 1.00", 2057, 12, 5}}) {
    SCOPED_TRACE(c.file);
    sys::ModuleHandle m = Load(c.file);
    ASSERT_NE(m, nullptr);
    char text[512];
    int32_t language = 0, codePage = 0;
    // Asked before NL_Init, so a module has to give its name, language and code page without being
    // initialized.
    Bind<Info>(m, "NL_GetModuleInfo")(text, sizeof text, &language, &codePage);
    EXPECT_STREQ(text, c.name);
    EXPECT_EQ(language, c.language);
    EXPECT_EQ(codePage, 1252);
    ASSERT_EQ(Bind<Init>(m, "NL_Init")(text, sizeof text, 0), 0) << text;
    int32_t month = 0, day = 0, year = 0, start = 0, length = 0;
    // 7 is the length of "5/12/96"; its two-digit year has to come out as 1996.
    EXPECT_TRUE(Bind<Date>(m, "NL_ParseDate")("5/12/96", 7, 3, &month, &day, &year, &start, &length));
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(year, 1996);
    Bind<Term>(m, "NL_Terminate")();
  }
}

TEST_F(LanguageModule, ExportsTheServicesAndNothingOfItsInsides) {
  for (const char* file : {"IbxEnu4.dll", "IbxEng4.dll"}) {
    sys::ModuleHandle m = Load(file);
    ASSERT_NE(m, nullptr);
    // Uses FindExport directly, as Bind would count a missing export as a failure and the checks
    // below need to see absence too.
    for (const char* name :
         {"NL_ParseText", "NL_ConvertStringToSortKey", "NL_CreateMatchPattern", "NL_GetDefaultGoWordsTable",
          "NL_RenderDouble", "NL_GetFilteredQuery", "NL_FreeFilteredQuery", "NL_GetMapOptions", "NL_InitDictionary",
          "NL_TerminateDictionary", "NL_CheckWord", "NL_AddWord", "NL_RemoveWord", "NL_AddAssociation",
          "NL_RemoveAssociation", "NL_GetSuggestions", "NL_GetAssociations", "DllRegisterServer",
          "DllUnregisterServer", "KeltoTools_RegisterA"})
      EXPECT_NE(sys::FindExport(m, name), nullptr) << file << " " << name;
    for (const char* name : {"ServerReg_EscapeName", "ParseLexiconFile", "Nfo_ReadFif"})
      EXPECT_EQ(sys::FindExport(m, name), nullptr) << file << " " << name;
    // The reconcile functions are US English's alone.
    const bool enu = std::string(file) == "IbxEnu4.dll";
    // Compares presence with the expected presence, so the test fails both when US English lacks
    // one of these and when UK English has one.
    for (const char* name : {"SrvRec_ReconcileInit", "SrvRec_ReconcileText", "SrvRec_ReconcileTerminate"})
      EXPECT_EQ(sys::FindExport(m, name) != nullptr, enu) << file << " " << name;
  }
}

// The installed module over Debian's US English dictionaries, as the build
// lays out its lexicon folder.
TEST_F(LanguageModule, OpensDebiansUsEnglishDictionaries) {
  sys::ModuleHandle m = Load("IbxEnu4.dll");
  ASSERT_NE(m, nullptr);
  char error[512];
  ASSERT_EQ(Bind<int32_t (*)(char*, int32_t, intptr_t)>(m, "NL_Init")(error, sizeof error, 0), 0) << error;
  auto init = Bind<int32_t (*)(const char*, char*, int32_t)>(m, "NL_InitDictionary");
  auto check = Bind<int32_t (*)(const char*)>(m, "NL_CheckWord");
  auto suggest = Bind<void (*)(const char*, intptr_t, int32_t (*)(intptr_t, const char*))>(m, "NL_GetSuggestions");
  auto filter = Bind<int32_t (*)(const char*, char**, char*, int32_t)>(m, "NL_GetFilteredQuery");
  auto release = Bind<void (*)(char*)>(m, "NL_FreeFilteredQuery");
  // A null path opens the lexicon without a user dictionary.
  ASSERT_EQ(init(nullptr, error, sizeof error), 0) << error;
  EXPECT_EQ(check("house"), 1);
  EXPECT_EQ(check("hosue"), 0);
  std::vector<std::string> suggestions;
  suggest("hosue", reinterpret_cast<intptr_t>(&suggestions), [](intptr_t client, const char* s) {
    reinterpret_cast<std::vector<std::string>*>(client)->emplace_back(s);
    return int32_t{1};
  });
  // Asks only that the word is among the suggestions, not at which place.
  EXPECT_NE(std::find(suggestions.begin(), suggestions.end(), "house"), suggestions.end());
  char* out = nullptr;
  ASSERT_EQ(filter("[thesaurus:houses] [stem:house]", &out, error, sizeof error), 0) << error;
  // Copied before the release, because the text belongs to the module and goes back through its
  // own NL_FreeFilteredQuery.
  std::string filtered(out);
  release(out);
  // rfind from position 0 matches only at the start, so this checks a prefix. Each list begins
  // with the word asked for, followed by its other forms.
  EXPECT_EQ(filtered.rfind("[or,thesaurus:houses house housed ] [or,stem:house housed houses ]", 0), 0u) << filtered;
  ASSERT_EQ(filter("[thesaurus:house]", &out, error, sizeof error), 0) << error;
  filtered = out;
  release(out);
  EXPECT_NE(filtered.find(" dwelling "), std::string::npos) << filtered;  // from the thesaurus
  // An entry of two words has to come as a phrase of its own, not as loose words in the list.
  EXPECT_NE(filtered.find("[approxphrase:dwelling house]"), std::string::npos) << filtered;
  Bind<void (*)()>(m, "NL_TerminateDictionary")();
  Bind<void (*)()>(m, "NL_Terminate")();

  // UK English: a dictionary in UTF-8 answering 1252 words.
  sys::ModuleHandle eng = Load("IbxEng4.dll");
  ASSERT_NE(eng, nullptr);
  ASSERT_EQ(Bind<int32_t (*)(char*, int32_t, intptr_t)>(eng, "NL_Init")(error, sizeof error, 0), 0) << error;
  ASSERT_EQ(Bind<int32_t (*)(const char*, char*, int32_t)>(eng, "NL_InitDictionary")(nullptr, error, sizeof error), 0)
      << error;
  // The word ends in the single byte E9, which UTF-8 writes as C3 A9, so it is found only if the
  // module converts between the two.
  EXPECT_EQ(Bind<int32_t (*)(const char*)>(eng, "NL_CheckWord")("abb\xE9"), 1);
  EXPECT_EQ(Bind<int32_t (*)(const char*)>(eng, "NL_CheckWord")("colour"), 1);
  Bind<void (*)()>(eng, "NL_TerminateDictionary")();
  Bind<void (*)()>(eng, "NL_Terminate")();
}

TEST_F(LanguageModule, RegistersUnderTheExactKeysOnce) {
  using Reg = int32_t (*)();
  sys::ModuleHandle enu = Load("IbxEnu4.dll");
  ASSERT_NE(enu, nullptr);
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);  // twice: still one key
  EXPECT_EQ(LanguageKeys(reg::HKEY_LOCAL_MACHINE), (std::vector<std::string>{kEnuKey}));
  // The value is the bare file name, without a folder, and ends in ".so" although the module was
  // loaded as ".dll".
  EXPECT_EQ(DefaultValue(reg::HKEY_LOCAL_MACHINE, std::string(kLanguageModules) + "\\" + kEnuKey), "IbxEnu4.so");
  // IbxEnu4 has the reconcile functions, so it is the reconcile module of US English.
  EXPECT_EQ(DefaultValue(reg::HKEY_LOCAL_MACHINE, "Software\\Kelto\\4\\Server\\ReconcileModules\\ENU"),
            "IbxEnu4.so");

  // The filter interface registers the UK module through its KeltoTools_RegisterA.
  using Tools = int32_t (*)(void*, uint32_t, const char*, void*);
  sys::ModuleHandle eng = Load("IbxEng4.dll");
  ASSERT_NE(eng, nullptr);
  auto tools = Bind<Tools>(eng, "KeltoTools_RegisterA");
  // A copy of a module that nobody loaded is not loaded for the call.
  std::string copy = dir_ + "/IbxEng4.so";
  std::filesystem::copy_file(sys::ModuleFileName(eng), copy);
  // The US key is removed first, so that an empty list after the next call shows that the copy
  // registered nothing, even though the call answers 0.
  EXPECT_EQ(Bind<Reg>(enu, "DllUnregisterServer")(), 0);
  EXPECT_EQ(tools(nullptr, 0, copy.c_str(), nullptr), 0);
  EXPECT_TRUE(LanguageKeys(reg::HKEY_LOCAL_MACHINE).empty());
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);
  // The same call with the path of the loaded module does register it.
  EXPECT_EQ(tools(nullptr, 0, sys::ModuleFileName(eng).c_str(), nullptr), 0);
  // US English was registered first, yet UK English is listed first: the order is not that of
  // registration.
  EXPECT_EQ(LanguageKeys(reg::HKEY_LOCAL_MACHINE), (std::vector<std::string>{kEngKey, kEnuKey}));
  EXPECT_EQ(DefaultValue(reg::HKEY_LOCAL_MACHINE, std::string(kLanguageModules) + "\\" + kEngKey), "IbxEng4.so");

  // A stale copy under the user's root goes with registration.
  reg::Key stale;
  ASSERT_EQ(reg::Key::Create(reg::HKEY_CURRENT_USER, (std::string(kLanguageModules) + "\\" + kEnuKey).c_str(), &stale), 0u);
  // Closes the handle before the registration that has to remove this key.
  stale.reset();
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);
  EXPECT_TRUE(LanguageKeys(reg::HKEY_CURRENT_USER).empty());

  // Each module takes away only its own key; the UK one stays until its own call.
  EXPECT_EQ(Bind<Reg>(enu, "DllUnregisterServer")(), 0);
  EXPECT_EQ(LanguageKeys(reg::HKEY_LOCAL_MACHINE), (std::vector<std::string>{kEngKey}));
  EXPECT_EQ(Bind<Reg>(eng, "DllUnregisterServer")(), 0);
  EXPECT_TRUE(LanguageKeys(reg::HKEY_LOCAL_MACHINE).empty());
  EXPECT_EQ(Bind<Reg>(eng, "DllUnregisterServer")(), 0);  // nothing left to remove
}

TEST_F(LanguageModule, RegistrationFailsWhenNoRootTakesTheKey) {
  using Reg = int32_t (*)();
  sys::ModuleHandle enu = Load("IbxEnu4.dll");
  ASSERT_NE(enu, nullptr);
  // The registry folder is a plain file: neither store can be opened.
  std::string blocked = dir_ + "/blocked";
  fclose(fopen(blocked.c_str(), "w"));
  // Replaces the fixture's setting for the two calls below; the setenv at the end of the test puts
  // the folder back.
  setenv("KELTO_REGISTRY_DIR", blocked.c_str(), 1);
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 1);
  // Unlike registration, removal answers 0 when no store can be opened.
  EXPECT_EQ(Bind<Reg>(enu, "DllUnregisterServer")(), 0);
  setenv("KELTO_REGISTRY_DIR", dir_.c_str(), 1);
}

}  // namespace

}  // namespace kelto::nl
