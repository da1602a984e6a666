// KtSrv3 through its server interface, loaded by name as its clients load
// it: the file versions it answers and the calls it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/sys/module.h"
#include "server/api/srv_api.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_data_file.h"
#include "server/legacy/v3_file_container.h"

namespace kelto::legacy {
namespace {

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

class KtSrv3Test : public LegacyTest {
 protected:
  void SetUp() override {
    module_ = sys::LoadModule("KtSrv3.dll");
    ASSERT_NE(module_, nullptr);
    const char* missing = api::SrvApi_Bind(&srv_, &Lookup, module_);
    ASSERT_EQ(missing, nullptr) << missing;
    ASSERT_EQ(srv_.Srv_Initialize(1033, err_), 0) << err_;
  }
  void TearDown() override {
    if (module_ == nullptr) return;
    srv_.Srv_Terminate();
    sys::FreeModule(module_);
  }

  // An empty 3.x file of a minor version.
  std::string MakeFile(const std::string& name, uint16_t minor) {
    const std::string path = Path(name);
    V3DataFile file;
    V3OpenOptions options;
    options.create.minor = minor;
    options.create.title = "Fixture " + std::to_string(minor);
    file.Open(path, kV3CreateExclusive, options);
    V3FileContainer container;
    container.Attach(file, "Writer", false);
    container.OpenLevel();
    container.CloseLevelKeep();
    return path;
  }

  sys::ModuleHandle module_ = nullptr;
  api::SrvApi srv_{};
  char err_[api::kSrvErrorBytes] = {};
};

TEST_F(KtSrv3Test, FileVersionOfEachMinorVersion) {
  struct Case {
    uint16_t minor;
    int32_t version;
  } cases[] = {{10, 0x300}, {14, 0x30B}, {15, 0x30B}, {16, 0x400}};
  for (const Case& c : cases) {
    const std::string path = MakeFile("v" + std::to_string(c.minor) + ".NFO", c.minor);
    EXPECT_EQ(srv_.Srv_GetFileVersion(nullptr, path.c_str(), err_), c.version)
        << c.minor << ": " << err_;
    // A server part in angle brackets is stripped; the name keeps its case.
    const std::string prefixed = "<LOCAL>" + path;
    EXPECT_EQ(srv_.Srv_GetFileVersion(nullptr, prefixed.c_str(), err_), c.version) << err_;
  }
  const std::string other = Path("plain.txt");
  FILE* f = std::fopen(other.c_str(), "wb");
  std::fputs(std::string(9000, 'x').c_str(), f);
  std::fclose(f);
  const int32_t result = srv_.Srv_GetFileVersion(nullptr, other.c_str(), err_);
  EXPECT_GE(result, 1);
  EXPECT_LT(result, 0x300);
  EXPECT_NE(std::strstr(err_, "plain.txt"), nullptr)
      << err_;  // the recognition's text names the file
  EXPECT_GE(srv_.Srv_GetFileVersion(nullptr, Path("missing.nfo").c_str(), err_), 1);
  EXPECT_NE(err_[0], '\0');
}

TEST_F(KtSrv3Test, EveryModifyingCallIsRefusedWithItsClassAndMessage) {
  constexpr const char* kReadOnly =
      "Modifying 3.x infobases is not supported.  They may only be viewed.";
  constexpr const char* kNoCreate = "Creating version 3.x infobases is not supported.";
  constexpr const char* kNotHere = "The called function is not implemented at this time.";
  char* e = err_;
  auto& s = srv_;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    int32_t error_class;  // in the text's suffix
    const char* text;
  } cases[] = {
      {"AddStyle", [&] { return s.Srv_AddStyle(nullptr, 2, "x", nullptr, 0, nullptr, nullptr, e); },
       6, 6, kReadOnly},
      {"WriteStyle", [&] { return s.Srv_WriteStyle(nullptr, 2, nullptr, nullptr, nullptr, e); }, 6,
       6, kReadOnly},
      {"AddParaStyle",
       [&] {
         return s.Srv_AddParaStyle(nullptr, "x", nullptr, nullptr, nullptr, 0, nullptr, nullptr, e);
       },
       6, 6, kReadOnly},
      {"WriteParaStyle",
       [&] {
         return s.Srv_WriteParaStyle(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, e);
       },
       6, 6, kReadOnly},
      {"AddField",
       [&] { return s.Srv_AddField(nullptr, "x", 1, 0, nullptr, 0, 0, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"WriteField", [&] { return s.Srv_WriteField(nullptr, nullptr, nullptr, 0, nullptr, e); }, 6,
       6, kReadOnly},
      {"AddLevel",
       [&] {
         return s.Srv_AddLevel(nullptr, "x", nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                               nullptr, e);
       },
       6, 6, kReadOnly},
      {"WriteLevel",
       [&] { return s.Srv_WriteLevel(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, e); }, 6,
       6, kReadOnly},
      {"AddItem", [&] { return s.Srv_AddItem(nullptr, 4, "x", 0, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"RemoveItem", [&] { return s.Srv_RemoveItem(nullptr, 4, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"RenameItem", [&] { return s.Srv_RenameItem(nullptr, 4, nullptr, "y", nullptr, e); }, 6, 6,
       kReadOnly},
      {"WriteProperty",
       [&] { return s.Srv_WriteProperty(nullptr, nullptr, 0, "p", "v", 1, nullptr, e); }, 6, 6,
       kReadOnly},
      {"RemoveProperty", [&] { return s.Srv_RemoveProperty(nullptr, nullptr, 0, "p", nullptr, e); },
       5, 5, kReadOnly},
      {"CreateRecord",
       [&] { return s.Srv_CreateRecord(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, e); },
       1, 1, kReadOnly},
      {"DestroyRecord", [&] { return s.Srv_DestroyRecord(nullptr, nullptr, nullptr, nullptr, e); },
       6, 6, kReadOnly},
      {"OpenRecord",
       [&] { return s.Srv_OpenRecord(nullptr, nullptr, nullptr, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"WriteRecord", [&] { return s.Srv_WriteRecord(nullptr, nullptr, 0, 1, nullptr, e); }, 6, 6,
       kReadOnly},
      {"CreateObject",
       [&] { return s.Srv_CreateObject(nullptr, "c", "n", nullptr, nullptr, nullptr, nullptr, e); },
       6, 6, kReadOnly},
      {"DestroyObject", [&] { return s.Srv_DestroyObject(nullptr, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"RenameObject", [&] { return s.Srv_RenameObject(nullptr, nullptr, "n", nullptr, e); }, 6, 6,
       kReadOnly},
      {"WriteObject", [&] { return s.Srv_WriteObject(nullptr, "b", 1, 0, nullptr, e); }, 6, 6,
       kReadOnly},
      {"Commit", [&] { return s.Srv_Commit(nullptr, nullptr, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"Rollback", [&] { return s.Srv_Rollback(nullptr, nullptr, e); }, 6, 6, kReadOnly},
      {"UpdateIndex", [&] { return s.Srv_UpdateIndex(nullptr, nullptr, nullptr, nullptr, e); }, 6,
       6, kReadOnly},
      {"Optimize",
       [&] { return s.Srv_Optimize(nullptr, "o", nullptr, nullptr, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"ChangePassPhrase", [&] { return s.Srv_ChangePassPhrase(nullptr, "a", "b", nullptr, e); }, 6,
       6, kReadOnly},
      {"ProcessInfobasePassPhrase",
       [&] { return s.Srv_ProcessInfobasePassPhrase(nullptr, "f", nullptr, e); }, 6, 6, kReadOnly},
      {"ValidateInfobasePassPhrase",
       [&] { return s.Srv_ValidateInfobasePassPhrase(nullptr, "f", "p", nullptr, e); }, 6, 6,
       kReadOnly},
      {"ReconcileShadow",
       [&] { return s.Srv_ReconcileShadow(nullptr, 0, 0, nullptr, nullptr, nullptr, e); }, 6, 6,
       kReadOnly},
      {"ReconcileRecord", [&] { return s.Srv_ReconcileRecord(nullptr, nullptr, 0, nullptr, e); }, 6,
       6, kReadOnly},
      {"GetControlFilePaths",
       [&] { return s.Srv_GetControlFilePaths(nullptr, nullptr, nullptr, e); }, 6, 6, kReadOnly},
      {"SetControlFilePaths", [&] { return s.Srv_SetControlFilePaths(nullptr, "l", "b", e); }, 6, 6,
       kReadOnly},
      {"LockPageRecords", [&] { return s.Srv_LockPageRecords(nullptr, 0, 1, nullptr, e); }, 3, 6,
       kReadOnly},
      {"CreateInfobase",
       [&] {
         return s.Srv_CreateInfobase(nullptr, "f", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, e);
       },
       6, 6, kNoCreate},
      {"TagChildren", [&] { return s.Srv_TagChildren(nullptr, 0, 1, nullptr, e); }, 6, 6, kNotHere},
      {"EnumLanguageModules",
       [&] { return s.Srv_EnumLanguageModules(nullptr, nullptr, nullptr, e); }, 6, 6, kNotHere},
      {"GetLanguageModuleInfo",
       [&] { return s.Srv_GetLanguageModuleInfo(nullptr, "n", nullptr, nullptr, e); }, 6, 6,
       kNotHere},
  };
  for (const Case& c : cases) {
    std::memset(err_, 0, sizeof err_);
    EXPECT_EQ(c.call(), c.result) << c.name;
    const std::string text = err_;
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.name << ": " << text;
    const std::string suffix = "," + std::to_string(c.error_class) + ")";
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), suffix.size())), suffix)
        << c.name << ": " << text;
  }
  // The calls that do nothing succeed.
  EXPECT_EQ(srv_.Srv_LogRecord(nullptr, 0, nullptr, nullptr, err_), 0);
  EXPECT_EQ(srv_.Srv_LogPageRecords(nullptr, 0, 0, 1, nullptr, err_), 0);
  EXPECT_EQ(srv_.Srv_Validate(nullptr), 1);
  EXPECT_EQ(srv_.Srv_ValidateSession(nullptr), 1);
  srv_.Srv_CloseRecord(nullptr, nullptr, 0);
  srv_.Srv_Dump(nullptr);
  srv_.Srv_DumpNfo(nullptr);
}

}  // namespace
}  // namespace kelto::legacy
