// The resource library loader's order of languages, the string cache, the
// language table and the version record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/uiutil/uiutil.h"
#include "platform/registry/registry.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::uiutil {
namespace {

namespace fs = std::filesystem;

class ResourceLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LC_MESSAGES", std::nullopt);
    env_.Set("LANG", "de_DE.UTF-8");
    fs::create_directory(dir_.Path("libs"));
    // The module whose folder is searched: a copy of a resource library
    // under a name that fits no pattern. The libraries are copies too, named
    // by a pattern of the tests' own, so that the loader's search of the
    // program's folder finds none of them.
    Copy("anchor.so");
    anchor_ = sys::LoadModuleFor(dir_.Path("libs/anchor.so"), nullptr);
    ASSERT_NE(anchor_, nullptr);
  }
  void TearDown() override {
    for (sys::ModuleHandle m : loaded_) sys::FreeModule(m);
    sys::FreeModule(anchor_);
  }
  void Copy(const std::string& name) {
    fs::copy_file(std::string(std::getenv("KELTO_BIN_DIR")) + "/KtcENU4.so", dir_.Path("libs/" + name));
  }
  // The file name of the library loaded, or "" when none was.
  std::string Load(uint32_t* lcid, char* command_line = nullptr, char* error = nullptr) {
    sys::ModuleHandle m =
        Res_LoadLibrary(anchor_, command_line, "Software\\Kelto\\4\\DefaultLocale", "Tst%s%s", lcid, error);
    if (!m) return "";
    loaded_.push_back(m);
    return fs::path(sys::ModuleFileName(m)).filename().string();
  }

  kelto::testing::TempDir dir_{"kelto_uiutil"};
  kelto::testing::ScopedEnv env_;
  sys::ModuleHandle anchor_ = nullptr;
  std::vector<sys::ModuleHandle> loaded_;
};

TEST_F(ResourceLoaderTest, TheLanguagesAreTriedInTheirOrder) {
  Copy("TstDEU4.so");
  Copy("tstfra4.so");  // names are found without regard to case
  uint32_t lcid = 0x040C;
  EXPECT_EQ(Load(&lcid), "tstfra4.so");  // the host's locale
  EXPECT_EQ(lcid, 0x040Cu);

  // A command line's "-l" number.
  char line[] = "viewer -L1036 x";
  lcid = 0;
  EXPECT_EQ(Load(&lcid, line), "tstfra4.so");
  EXPECT_STREQ(line, "viewer -l1036 x");

  // The registry's default locale, before the user's.
  reg::HKEY key = nullptr;
  ASSERT_EQ(reg::CreateKey(reg::HKEY_CURRENT_USER, "Software\\Kelto\\4\\DefaultLocale", &key), 0u);
  ASSERT_EQ(reg::SetValue(key, nullptr, "1036"), 0u);
  lcid = 0;
  EXPECT_EQ(Load(&lcid), "tstfra4.so");
  ASSERT_EQ(reg::DeleteKey(reg::HKEY_CURRENT_USER, "Software\\Kelto\\4\\DefaultLocale"), 0u);
  reg::CloseKey(key);

  // The user's locale.
  lcid = 0;
  EXPECT_EQ(Load(&lcid), "TstDEU4.so");
  EXPECT_EQ(lcid, 0x0407u);
  // An Austrian user gets the German library; the locale stays the user's.
  env_.Set("LANG", "de_AT.UTF-8");
  lcid = 0;
  EXPECT_EQ(Load(&lcid), "TstDEU4.so");
  EXPECT_EQ(lcid, 0x0C07u);
}

TEST_F(ResourceLoaderTest, UsEnglishThenAnyLibraryThenTheMessage) {
  Copy("TstFRA4.so");
  uint32_t lcid = 0;
  EXPECT_EQ(Load(&lcid), "TstFRA4.so");  // the first that fits the pattern
  EXPECT_EQ(lcid, 0x040Cu);
  Copy("TstENU4.so");
  lcid = 0;
  EXPECT_EQ(Load(&lcid), "TstENU4.so");
  EXPECT_EQ(lcid, 0x0407u);  // the user's, as the attempts left it

  fs::remove(dir_.Path("libs/TstFRA4.so"));
  fs::remove(dir_.Path("libs/TstENU4.so"));
  char error[kResErrorBytes];
  lcid = 0;
  EXPECT_EQ(Load(&lcid, nullptr, error), "");
  EXPECT_EQ(std::string(error).rfind("Unable to load the user interface resource library:\r\n", 0), 0u) << error;
  EXPECT_NE(std::string(error).find("TstENU4.dll\r\n"), std::string::npos) << error;  // the last path tried
}

TEST(LanguageTable, CodesGiveTheirLocales) {
  struct Case {
    const char* code;
    int found;
    uint32_t lcid;
  } cases[] = {{"ENU", 1, 0x0409}, {"eng", 1, 0x0809}, {"ARQ", 1, 0x4001}, {"UKR", 1, 0x0422},
               {"EsU", 1, 0x500A}, {"XYZ", 0, 7},      {"EN", 0, 7}};
  for (const Case& c : cases) {
    uint32_t lcid = 7;
    EXPECT_EQ(Lang_LcidFromCode(c.code, &lcid), c.found) << c.code;
    EXPECT_EQ(lcid, c.lcid) << c.code;
  }
}

TEST(StringCache, KeepsTheEightMostRecentlyUsed) {
  UiLib_AttachLibrary();
  UiLib_SetResourceTable(res::ThisModuleResources());  // the test program's strings
  auto cached = [] {
    uint32_t ids[16];
    const int n = Res_CachedStrings(ids, 16);
    return std::vector<uint32_t>(ids, ids + n);
  };
  for (uint32_t id = 1; id <= 8; ++id) Res_LoadString(id);
  EXPECT_EQ(cached(), (std::vector<uint32_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // A hit moves to the front and evicts nothing.
  EXPECT_STREQ(Res_LoadString(3), "three");
  EXPECT_EQ(cached(), (std::vector<uint32_t>{3, 8, 7, 6, 5, 4, 2, 1}));
  // A ninth string evicts the least recently used.
  EXPECT_STREQ(Res_LoadString(9), "nine");
  EXPECT_EQ(cached(), (std::vector<uint32_t>{9, 3, 8, 7, 6, 5, 4, 2}));
  // A missing one answers the fallback text and is not cached.
  const std::string fallback = Res_LoadString(400);
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(cached(), (std::vector<uint32_t>{9, 3, 8, 7, 6, 5, 4, 2}));
  // Another attach only counts; the last detach empties the cache.
  UiLib_AttachLibrary();
  UiLib_DetachLibrary();
  EXPECT_EQ(cached().size(), 8u);
  UiLib_DetachLibrary();
  EXPECT_TRUE(cached().empty());
  UiLib_SetResourceModule(nullptr);
}

TEST(VersionRecord, TheSecondCallAnswersTheFirstRecord) {
  UiLib_AttachLibrary();
  OsVersionInfo a{};
  a.size = sizeof a;
  std::strcpy(a.service_pack, "kept");
  EXPECT_EQ(GetOsVersionInfo(&a), 1);
  EXPECT_EQ(a.size, 148u);
  EXPECT_STREQ(a.service_pack, "kept");
  EXPECT_EQ(a.major, 4u);
  EXPECT_EQ(a.platform, 2u);
  OsVersionInfo b{};
  EXPECT_EQ(GetOsVersionInfo(&b), 1);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  UiLib_DetachLibrary();
}

}  // namespace
}  // namespace kelto::uiutil
