// The language modules as their callers meet them: loaded by name, bound by
// name, registered under their exact keys.
#include <gtest/gtest.h>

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

constexpr char kLanguageModules[] = "Software\\Kelto\\4\\Server\\LanguageModules";
constexpr char kEnuKey[] = "Kelto_US_English_Server_Extension_Module._Version_1.00";
constexpr char kEngKey[] = "Kelto_UK_English_Server_Extension_Module._Version_1.00";

// Each test has a registry of its own.
class LanguageModule : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("KELTO_REGISTRY_DIR", dir_); }
  void TearDown() override {
    for (sys::ModuleHandle m : loaded_) sys::FreeModule(m);
  }

  sys::ModuleHandle Load(const char* name) {
    sys::ModuleHandle m = sys::LoadModule(name);
    EXPECT_NE(m, nullptr) << name;
    if (m != nullptr) loaded_.push_back(m);
    return m;
  }

  template <typename F>
  F Bind(sys::ModuleHandle m, const char* name) {
    F f = sys::BindExport<F>(m, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  std::vector<std::string> LanguageKeys(reg::HKEY root) {
    std::vector<std::string> names;
    reg::Key key;
    if (reg::Key::Open(root, kLanguageModules, &key) != 0) return names;
    char name[256];
    for (uint32_t i = 0;; ++i) {
      uint32_t size = sizeof name;
      if (reg::EnumKey(key.get(), i, name, &size) != 0) break;
      names.emplace_back(name);
    }
    return names;
  }

  std::string DefaultValue(reg::HKEY root, const std::string& path) {
    char text[260] = "";
    uint32_t size = sizeof text;
    if (reg::QueryValue(root, path.c_str(), text, &size) != 0) return "<missing>";
    return text;
  }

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
  struct Case {
    const char* file;
    const char* name;
    int32_t language, month, day;
  };
  for (Case c : {Case{"IBXENU4.DLL", "Kelto US English Server Extension Module. Version 1.00", 1033, 5, 12},
                 Case{"IbxEng4.dll", "Kelto UK English Server Extension Module. Version 1.00", 2057, 12, 5}}) {
    SCOPED_TRACE(c.file);
    sys::ModuleHandle m = Load(c.file);
    ASSERT_NE(m, nullptr);
    char text[512];
    int32_t language = 0, codePage = 0;
    Bind<Info>(m, "NL_GetModuleInfo")(text, sizeof text, &language, &codePage);
    EXPECT_STREQ(text, c.name);
    EXPECT_EQ(language, c.language);
    EXPECT_EQ(codePage, 1252);
    ASSERT_EQ(Bind<Init>(m, "NL_Init")(text, sizeof text, 0), 0) << text;
    int32_t month = 0, day = 0, year = 0, start = 0, length = 0;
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
    for (const char* name : {"NL_ParseText", "NL_ConvertStringToSortKey", "NL_CreateMatchPattern",
                             "NL_GetDefaultGoWordsTable", "NL_RenderDouble", "DllRegisterServer",
                             "DllUnregisterServer", "KeltoTools_RegisterA"})
      EXPECT_NE(sys::FindExport(m, name), nullptr) << file << " " << name;
    for (const char* name : {"ServerReg_EscapeName", "SrvRec_ReconcileInit", "NL_InitDictionary"})
      EXPECT_EQ(sys::FindExport(m, name), nullptr) << file << " " << name;
  }
}

TEST_F(LanguageModule, RegistersUnderTheExactKeysOnce) {
  using Reg = int32_t (*)();
  sys::ModuleHandle enu = Load("IbxEnu4.dll");
  ASSERT_NE(enu, nullptr);
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);  // twice: still one key
  EXPECT_EQ(LanguageKeys(reg::HKEY_LOCAL_MACHINE), (std::vector<std::string>{kEnuKey}));
  EXPECT_EQ(DefaultValue(reg::HKEY_LOCAL_MACHINE, std::string(kLanguageModules) + "\\" + kEnuKey), "IbxEnu4.so");
  // No reconcile functions yet, so no reconcile-module key.
  reg::Key reconcile;
  EXPECT_NE(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, "Software\\Kelto\\4\\Server\\ReconcileModules\\ENU", &reconcile), 0u);

  // The filter interface registers the UK module through its KeltoTools_RegisterA.
  using Tools = int32_t (*)(void*, uint32_t, const char*, void*);
  sys::ModuleHandle eng = Load("IbxEng4.dll");
  ASSERT_NE(eng, nullptr);
  auto tools = Bind<Tools>(eng, "KeltoTools_RegisterA");
  // A copy of a module that nobody loaded is not loaded for the call.
  std::string copy = dir_ + "/IbxEng4.so";
  std::filesystem::copy_file(sys::ModuleFileName(eng), copy);
  EXPECT_EQ(Bind<Reg>(enu, "DllUnregisterServer")(), 0);
  EXPECT_EQ(tools(nullptr, 0, copy.c_str(), nullptr), 0);
  EXPECT_TRUE(LanguageKeys(reg::HKEY_LOCAL_MACHINE).empty());
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);
  EXPECT_EQ(tools(nullptr, 0, sys::ModuleFileName(eng).c_str(), nullptr), 0);
  EXPECT_EQ(LanguageKeys(reg::HKEY_LOCAL_MACHINE), (std::vector<std::string>{kEngKey, kEnuKey}));
  EXPECT_EQ(DefaultValue(reg::HKEY_LOCAL_MACHINE, std::string(kLanguageModules) + "\\" + kEngKey), "IbxEng4.so");

  // A stale copy under the user's root goes with registration.
  reg::Key stale;
  ASSERT_EQ(reg::Key::Create(reg::HKEY_CURRENT_USER, (std::string(kLanguageModules) + "\\" + kEnuKey).c_str(), &stale), 0u);
  stale.reset();
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 0);
  EXPECT_TRUE(LanguageKeys(reg::HKEY_CURRENT_USER).empty());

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
  setenv("KELTO_REGISTRY_DIR", blocked.c_str(), 1);
  EXPECT_EQ(Bind<Reg>(enu, "DllRegisterServer")(), 1);
  EXPECT_EQ(Bind<Reg>(enu, "DllUnregisterServer")(), 0);
  setenv("KELTO_REGISTRY_DIR", dir_.c_str(), 1);
}

}  // namespace

}  // namespace kelto::nl
