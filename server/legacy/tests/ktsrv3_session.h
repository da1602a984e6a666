// KtSrv3 loaded by name as its clients load it, initialised, with a session
// of the test's own; infobases written by the fixture writer are opened
// through it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/sys/module.h"
#include "server/api/srv_api.h"
#include "server/legacy/tests/legacy_fixture.h"

namespace kelto::legacy {

class KtSrv3SessionTest : public LegacyTest {
 protected:
  void SetUp() override {
    module_ = sys::LoadModule("KtSrv3.dll");
    ASSERT_NE(module_, nullptr);
    ASSERT_EQ(api::SrvApi_Bind(&srv_, &Lookup, module_), nullptr);
    ASSERT_EQ(srv_.Srv_Initialize(1033, err_), 0) << err_;
    ASSERT_EQ(srv_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
  }
  void TearDown() override {
    if (module_ == nullptr) return;
    srv_.Srv_DestroySession(session_);
    srv_.Srv_Terminate();
    sys::FreeModule(module_);
  }

  api::SrvInfobase OpenInfobase(const std::string& path) {
    uint32_t access = 0, cc = 0;
    api::SrvInfobase ib = nullptr;
    EXPECT_EQ(srv_.Srv_OpenInfobaseEx(session_, path.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib,
                                      nullptr, &cc, err_),
              0)
        << err_;
    return ib;
  }

  // The class a call answered and the start of its text (the suffix of
  // source line and class left off).
  std::string Text() const {
    const std::string text = err_;
    return text.substr(0, text.find("\n\n"));
  }

  sys::ModuleHandle module_ = nullptr;
  api::SrvApi srv_{};
  api::SrvSession session_ = nullptr;
  char err_[api::kSrvErrorBytes] = {};

 private:
  static void* Lookup(void* module, const char* name) {
    return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
  }
};

}  // namespace kelto::legacy
