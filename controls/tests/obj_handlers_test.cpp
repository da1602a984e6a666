// The object-handler list: registered handlers loaded with the library's
// defaults for what they lack, refusals left out and unloaded, lookups by
// name, and every handler stopped and unloaded at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "controls/core/library.h"
#include "controls/core/obj_handlers.h"
#include "controls/ktctrl.h"
#include "lib/uiutil/uiutil.h"
#include "platform/registry/registry.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

// Each test works on a registry directory and a handler log inside its own temporary directory,
// found through environment variables that SetUp points there. Tests write entries with Register
// or hand a library straight to ObjHandler_Load, then compare the list walked by Names, the lines
// logged as handlers start, stop and unload, and the last error text. The handler list outlives a
// fixture object, so TearDown empties it for the next test.
class ObjHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    env_.Set("KELTO_TESTHANDLER_LOG", dir_.Path("handlers.log"));
    uiutil::UiLib_AttachLibrary();
    resources_ = sys::LoadModule("KtcENU4.dll");
    ASSERT_NE(resources_, nullptr);
    uiutil::UiLib_SetResourceModule(resources_);
  }
  // Handlers go first, while the library is still attached, and the resource module is unset
  // before it is freed, so no handle to a freed module stays registered.
  void TearDown() override {
    ObjHandler_UnloadAll();
    uiutil::UiLib_SetResourceModule(nullptr);
    uiutil::UiLib_DetachLibrary();
    sys::FreeModule(resources_);
  }
  // A failed ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  void Register(const char* name, const char* file) {
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, kObjHandlersKey, &key), 0u);
    ASSERT_EQ(reg::SetValue(key, name, file), 0u);
    reg::CloseKey(key);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (ObjectHandler* h = ObjHandler_First(); h; h = ObjHandler_Next(h)) out.push_back(h->name);
    return out;
  }
  // The file is read afresh on each call, and one that cannot be opened gives an empty list.
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    std::ifstream in(dir_.Path("handlers.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order, so env_ goes before the directory its variables point
  // into.
  kelto::testing::TempDir dir_{"kelto_handlers"};
  kelto::testing::ScopedEnv env_;
  sys::ModuleHandle resources_ = nullptr;
};

TEST_F(ObjHandlersTest, RegisteredHandlersLoadWithDefaultsAndRefusalsAreLeftOut) {
  Register("Pictures", "TestHandlerA.dll,the rest is ignored");
  Register("Refuser", "TestHandlerR.dll");
  Register("Missing", "NoSuchHandler.dll");
  reg::HKEY key = nullptr;  // a subkey without a library is passed over
  ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, "Software\\Kelto\\4\\Object Handlers\\Empty", &key), 0u);
  reg::CloseKey(key);

  EXPECT_EQ(ObjHandler_LoadAll(), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"Pictures"});  // no built-in OLE here
  // The exact match also shows that the refuser is unloaded without a stop, and that the missing
  // library logs nothing.
  EXPECT_EQ(Log(), (std::vector<std::string>{"TestHandlerA start", "TestHandlerR start", "TestHandlerR unload"}));

  // Registered as "Pictures": lookup ignores case, as does the duplicate check below.
  ObjectHandler* h = ObjHandler_Find("PICTURES");
  ASSERT_NE(h, nullptr);
  // Its own entry points, and the library's defaults for the rest.
  EXPECT_EQ(reinterpret_cast<void*>(h->load), sys::FindExport(h->library, "Obj_Load"));
  EXPECT_EQ(reinterpret_cast<void*>(h->paint), sys::FindExport(h->library, "Obj_Paint"));
  tagOBJECT object = nullptr;
  ASSERT_EQ(h->load(nullptr, nullptr, nullptr, nullptr, &object), 0);
  int32_t width = 0, height = 0;
  EXPECT_EQ(h->get_size(object, &width, &height), 0);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 1440);
  EXPECT_EQ(h->save(object), 0);
  EXPECT_EQ(h->copy_to_clipboard(object), 0);
  EXPECT_EQ(h->execute_verb(object, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(h->is_clipboard_format_supported(1, 0), 0);
  EXPECT_EQ(h->set_size(object, 10, 10), 1);

  // A second handler of the name is refused.
  EXPECT_EQ(ObjHandler_Load("pictures", "TestHandlerA.dll"), 5);
  EXPECT_STREQ(KtCtrl_GetErrorA(), uiutil::Res_LoadString(kMsgHandlerLoaded));
  // A name no handler bears falls to "Ole", which is not there.
  EXPECT_EQ(ObjHandler_Find("Hypergraphic"), nullptr);
  EXPECT_STREQ(KtCtrl_GetErrorA(), uiutil::Res_LoadString(kMsgNoHandler));

  ObjHandler_UnloadAll();
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(Log().back(), "TestHandlerA unload");
  // Counted from the end, so earlier lines do not matter: stop comes directly before unload.
  EXPECT_EQ(Log()[Log().size() - 2], "TestHandlerA stop");
}

TEST_F(ObjHandlersTest, WithoutTheKeyNoHandlerIsLoaded) {
  EXPECT_EQ(ObjHandler_LoadAll(), 0);
  EXPECT_TRUE(Names().empty());
  // LoadAll returned 0 all the same, so only the error text tells that OLE is absent.
  EXPECT_STREQ(KtCtrl_GetErrorA(), uiutil::Res_LoadString(kMsgOleUnavailable));
}

TEST_F(ObjHandlersTest, TheRefusalsTextIsTheLibrarysError) {
  EXPECT_EQ(ObjHandler_Load("Refuser", "TestHandlerR.dll"), 1);
  EXPECT_STREQ(KtCtrl_GetErrorA(), "TestHandlerR refused to start.");
  // The code is 1 for a refusal and for a missing library alike; the text tells them apart.
  EXPECT_EQ(ObjHandler_Load("Missing", "NoSuchHandler.dll"), 1);
  EXPECT_STREQ(KtCtrl_GetErrorA(), sys::ErrorText(126));
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace kelto::ctl
