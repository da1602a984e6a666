// An engine session of the test's own for the engine's method tests: opens
// infobases through the open method (a shadow's master given by path) and
// sends methods to them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_engine.h"

namespace kelto::legacy {

// Gives each test an engine session and sends it methods the way a client would, as blocks whose
// head names the method, the block size and the handle acted on. The session handle from SetUp
// goes into Open, the infobase handle from Open goes into Call and Close, and TearDown frees the
// session. Infobases left open are not tracked here, so a test closes its own.
class V3EngineSessionTest : public LegacyTest {
 protected:
  void SetUp() override {
    V3CreateSessionBlock open{};
    open.head = {kV3CreateSession, kV3InterfaceVersion, sizeof open, 0, nullptr};
    open.entry = &V3Engine_MethodEntry;
    ASSERT_EQ(V3Engine_MethodEntry(&open.head), 0);
    session_ = static_cast<V3EngineSession*>(open.head.handle);
  }
  void TearDown() override {
    V3MethodBlock close{kV3FreeSession, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, session_};
    V3Engine_MethodEntry(&close);
  }

  // Opens as "Guest"; a shadow's master is the file at `master`.
  V3EngineHandle* Open(const std::string& path, const std::string& master = "") {
    V3OpenBlock b{};
    b.head = {kV3OpenInfobase2, kV3InterfaceVersion, sizeof b, 0, session_};
    b.path = path.c_str();
    b.application = "Kelto Perusa";
    b.user = "Guest";
    b.password = "";
    // The callback gets a pointer to this member, not to the argument, so the text stays valid
    // after Open returns; the next Open overwrites it.
    master_ = master;
    b.callback = reinterpret_cast<void*>(&MasterCandidate);
    b.callback_data = &master_;
    const uint16_t result = V3Engine_MethodEntry(&b.head);
    EXPECT_EQ(result, 0) << V3Engine_LastErrorText();
    return result == 0 ? static_cast<V3EngineHandle*>(b.infobase) : nullptr;
  }
  static void Close(V3EngineHandle* handle) {
    V3MethodBlock close{kV3CloseInfobase, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, handle};
    EXPECT_EQ(V3Engine_MethodEntry(&close), 0);
  }
  template <class Block>
  static uint16_t Call(V3EngineHandle* handle, uint16_t id, Block& block) {
    // Overwrites the caller's head; the size comes from the static type, so pass the method's own
    // block type. Answers stay in the caller's block.
    block.head = {id, kV3InterfaceVersion, sizeof block, 0, handle};
    return V3Engine_MethodEntry(&block.head);
  }

  V3EngineSession* session_ = nullptr;

 private:
  // Offers one candidate, at index 0; a later index or an empty master answers 1 and leaves `path`
  // untouched.
  static int32_t MasterCandidate(void* data, const uint32_t*, const char*, int32_t index, char* path,
                                 int32_t) {
    const auto* master = static_cast<const std::string*>(data);
    if (index > 0 || master->empty()) return 1;
    std::strcpy(path, master->c_str());
    return 0;
  }
  std::string master_;
};

}  // namespace kelto::legacy
