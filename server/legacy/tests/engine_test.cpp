// The engine's method protocol, and KtSrv3's library frame as its clients
// see it (loaded by name, bound through the contract's table).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/sys/module.h"
#include "server/api/shell/registry_list.h"
#include "server/api/srv_api.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_layout.h"
#include "server/legacy/v3_messages.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

class V3EngineTest : public LegacyTest {};

// A test double of an engine infobase: counts its refreshes.
class FakeInfobase : public V3Infobase {
 public:
  void RefreshFiles() override { ++refreshes; }
  uint16_t master_minor() const override { return minor; }
  int refreshes = 0;
  uint16_t minor = 14;
};

TEST_F(V3EngineTest, WrongInterfaceVersionIsRefused) {
  for (uint16_t version : {uint16_t{13}, uint16_t{15}}) {
    V3CapabilitiesBlock b{};
    b.head = {kV3Capabilities, version, sizeof b, 0x1234, nullptr};
    EXPECT_EQ(V3Engine_MethodEntry(&b.head), 1);
    EXPECT_EQ(b.head.status, 0x1234);  // left as the caller set it
    EXPECT_NE(std::string(V3Engine_LastErrorText()).find("interface mismatch"), std::string::npos);
    EXPECT_EQ(b.first, 0);
  }
}

TEST_F(V3EngineTest, LocalAndServerMethods) {
  // Method 16: exactly one server, "LOCAL".
  std::vector<std::string> servers;
  V3ListServersBlock list{};
  list.head = {kV3ListServers, kV3InterfaceVersion, sizeof list, 0, nullptr};
  list.callback = [](const char* name, int flag, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back(std::string(name) + ":" +
                                                            std::to_string(flag));
    return 1;
  };
  list.data = &servers;
  EXPECT_EQ(V3Engine_MethodEntry(&list.head), 0);
  EXPECT_EQ(servers, std::vector<std::string>{"LOCAL:1"});
  // Sessions carry the entry they were made with.
  V3CreateSessionBlock open{};
  open.head = {kV3CreateSession, kV3InterfaceVersion, sizeof open, 7, nullptr};
  open.entry = &V3Engine_MethodEntry;
  ASSERT_EQ(V3Engine_MethodEntry(&open.head), 0);
  EXPECT_EQ(open.head.status, 0);
  auto* session = static_cast<V3EngineSession*>(open.head.handle);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->entry, &V3Engine_MethodEntry);
  V3ServerInfo info{};
  char text[16] = {};
  info.text = text;
  V3ServerInfoBlock server{};
  server.head = {kV3ServerInfo, kV3InterfaceVersion, sizeof server, 0, session};
  server.info = &info;
  EXPECT_EQ(session->entry(&server.head), 0);
  EXPECT_STREQ(text, "LOCAL");
  EXPECT_EQ(info.seventeen, 17);
  V3MethodBlock close{kV3FreeSession, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, session};
  EXPECT_EQ(V3Engine_MethodEntry(&close), 0);
  // A block shorter than its method's: 4182.
  V3ServerInfoBlock short_block{};
  short_block.head = {kV3ServerInfo, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, nullptr};
  EXPECT_EQ(V3Engine_MethodEntry(&short_block.head), 1);
  EXPECT_NE(std::string(V3Engine_LastErrorText()).find("Invalid data"), std::string::npos);
  // Unknown server ids succeed and do nothing.
  V3MethodBlock other{300, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, nullptr};
  EXPECT_EQ(V3Engine_MethodEntry(&other), 0);
}

TEST_F(V3EngineTest, LastErrorTextIsLentOrCopied) {
  V3OpenBlock open{};
  const std::string missing = Path("missing.nfo");
  open.head = {kV3TestAndOpen, kV3InterfaceVersion, sizeof open, 0, nullptr};
  open.path = missing.c_str();
  EXPECT_EQ(V3Engine_MethodEntry(&open.head), 1);
  V3LastErrorBlock lend{};
  lend.head = {kV3LastError, kV3InterfaceVersion, sizeof lend, 0, nullptr};
  ASSERT_EQ(V3Engine_MethodEntry(&lend.head), 0);
  ASSERT_EQ(lend.destination, V3Engine_LastErrorText());
  EXPECT_NE(std::string(lend.destination).find("The path '" + missing + "' does not exist."),
            std::string::npos)
      << lend.destination;
  char copy[kV3LastErrorBytes] = {};
  V3LastErrorBlock into{};
  into.head = {kV3LastError, kV3InterfaceVersion, sizeof into, 0, nullptr};
  into.destination = copy;
  ASSERT_EQ(V3Engine_MethodEntry(&into.head), 0);
  EXPECT_STREQ(copy, V3Engine_LastErrorText());
  // Method 273 on the same path fails in the open road instead.
  open.head.id = kV3OpenInfobase;
  EXPECT_NE(V3Engine_MethodEntry(&open.head), 0);
  EXPECT_EQ(std::string(V3Engine_LastErrorText()).find("does not exist"), std::string::npos);
}

// A method that calls into an infobase of another format (a callback reading
// a second file) goes on in its own file's format after that call, whether the
// nested call succeeded or failed.
TEST_F(V3EngineTest, ANestedDispatchGivesTheOuterMethodItsFormatBack) {
  FakeInfobase outer_file, inner_file;
  inner_file.minor = 10;
  V3EngineHandle outer, inner;
  outer.entry = inner.entry = &V3Engine_MethodEntry;
  outer.infobase = &outer_file;
  inner.infobase = &inner_file;
  V3Engine_HandleMade(&outer);
  V3Engine_HandleMade(&inner);
  bool inner_fails = false;
  uint16_t inner_format = 0, after_inner = 0;
  uint32_t inner_flags = 0, flags_after_inner = 0, outer_flags = 0;
  V3Engine_RegisterMethod(0xbfc, sizeof(V3MethodBlock), [&](V3Infobase&, V3MethodBlock&) {
    inner_format = V3Engine_CurrentFormat();
    inner_flags = V3Format_LayoutFlags();
    if (inner_fails) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 1, kMsgInvalidData);
  });
  V3Engine_RegisterMethod(0xbfd, sizeof(V3MethodBlock), [&](V3Infobase&, V3MethodBlock&) {
    outer_flags = V3Format_LayoutFlags();
    V3MethodBlock call{0xbfc, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, &inner};
    V3Engine_MethodEntry(&call);
    after_inner = V3Engine_CurrentFormat();
    flags_after_inner = V3Format_LayoutFlags();
  });
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    inner_fails = fails;
    V3MethodBlock call{0xbfd, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, &outer};
    EXPECT_EQ(V3Engine_MethodEntry(&call), 0);
    EXPECT_NE(inner_format, 0x30A);  // the inner file's own format while it ran
    EXPECT_NE(inner_flags, outer_flags);
    EXPECT_EQ(after_inner, 0x30A);
    EXPECT_EQ(flags_after_inner, outer_flags);
    EXPECT_EQ(V3Engine_CurrentFormat(), 0x30A);  // the last dispatch's, at the outermost level
  }
  V3Engine_HandleFreed(&outer);
  V3Engine_HandleFreed(&inner);
}

TEST_F(V3EngineTest, DispatchRetriesOutOfDatePagesABoundedNumberOfTimes) {
  int calls = 0, fail_first = 0;
  // An id no engine method uses: the engine's own handlers stay in place.
  V3Engine_RegisterMethod(0xbfe, sizeof(V3MethodBlock) + 8, [&](V3Infobase&, V3MethodBlock&) {
    if (++calls <= fail_first) {
      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 1, kMsgPageOutOfDate, "x");
    }
  });
  FakeInfobase infobase;
  V3EngineHandle handle;
  handle.entry = &V3Engine_MethodEntry;
  handle.infobase = &infobase;
  V3Engine_HandleMade(&handle);
  struct {
    V3MethodBlock head;
    uint64_t result;
  } block{};
  block.head = {0xbfe, kV3InterfaceVersion, sizeof block, 0, &handle};
  fail_first = 1;
  EXPECT_EQ(V3Engine_MethodEntry(&block.head), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(infobase.refreshes, 2);
  EXPECT_EQ(V3Engine_CurrentFormat(), 0x30A);
  // Never catching up: class 7 after the bounded retries.
  calls = 0;
  fail_first = 1000;
  EXPECT_EQ(V3Engine_MethodEntry(&block.head), srv::kErrPageOutOfDate);
  EXPECT_EQ(calls, kV3OutOfDateRetries + 1);
  // A derived handle reaches the same infobase.
  V3DerivedHandle derived;
  static_cast<V3EngineHandle&>(derived) = handle;
  V3Engine_HandleMade(&derived);
  calls = 0;
  fail_first = 0;
  block.head.handle = &derived;
  EXPECT_EQ(V3Engine_MethodEntry(&block.head), 0);
  EXPECT_EQ(calls, 1);
  // A slot without a handler, or a block shorter than its method's.
  block.head.id = 0xb00;
  EXPECT_EQ(V3Engine_MethodEntry(&block.head), srv::kErrNotSupported);
  block.head.id = 0xbfe;
  block.head.length = sizeof(V3MethodBlock);
  EXPECT_EQ(V3Engine_MethodEntry(&block.head), srv::kErrGeneral);
  // A handle the engine did not make (or has freed) is not followed.
  V3Engine_HandleFreed(&derived);
  block.head.length = sizeof block;
  block.head.handle = &derived;
  calls = 0;
  EXPECT_EQ(V3Engine_MethodEntry(&block.head), srv::kErrGeneral);
  EXPECT_EQ(calls, 0);
  V3Engine_HandleFreed(&handle);
}

TEST_F(V3EngineTest, TheLastErrorAndTheFormatBelongToTheirThread) {
  V3ServerInfoBlock short_block{};
  short_block.head = {kV3ServerInfo, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, nullptr};
  ASSERT_EQ(V3Engine_MethodEntry(&short_block.head), 1);
  const std::string mine = V3Engine_LastErrorText();
  V3Format_Set(0x300, 0);
  std::thread other([&mine] {
    EXPECT_EQ(V3Format_Code(), 0x400);  // the thread's own, untouched
    V3Format_Set(0x30B, kV3LayoutLater);
    V3CapabilitiesBlock b{};
    b.head = {kV3Capabilities, 13, sizeof b, 0, nullptr};
    EXPECT_EQ(V3Engine_MethodEntry(&b.head), 1);
    EXPECT_NE(std::string(V3Engine_LastErrorText()), mine);  // this thread's own failure
  });
  other.join();
  EXPECT_EQ(V3Engine_LastErrorText(), mine);
  EXPECT_EQ(V3Format_Code(), 0x300);
  EXPECT_EQ(V3Format_LayoutFlags(), 0u);
  V3Format_Set(0x400, kV3LayoutLater);
}

// ---- KtSrv3 as a deliverable ----

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

TEST_F(V3EngineTest, KtSrv3FrameAndSessions) {
  sys::ModuleHandle module = sys::LoadModule("KtSrv3.dll");
  ASSERT_NE(module, nullptr);
  api::SrvApi srv;
  const char* missing = api::SrvApi_Bind(&srv, &Lookup, module);
  ASSERT_EQ(missing, nullptr) << missing;
  char err[api::kSrvErrorBytes] = {};
  // Counted initialisation.
  ASSERT_EQ(srv.Srv_Initialize(1033, err), 0) << err;
  ASSERT_EQ(srv.Srv_Initialize(1033, err), 0) << err;
  EXPECT_EQ(srv.Srv_GetServerVersion(), 1024);
  api::SrvSession a = nullptr, b = nullptr;
  ASSERT_EQ(srv.Srv_CreateSession(nullptr, nullptr, nullptr, &a, err), 0) << err;
  ASSERT_EQ(srv.Srv_CreateSession(nullptr, nullptr, nullptr, &b, err), 0) << err;
  EXPECT_NE(a, b);
  EXPECT_EQ(srv.Srv_ValidateSession(a), 1);
  EXPECT_EQ(srv.Srv_EnumInfobasesOnVolume(a, "/", nullptr, nullptr, err), 0);
  srv.Srv_DestroySession(a);
  // A destroyed session is a stale handle.
  EXPECT_EQ(srv.Srv_EnumInfobasesOnVolume(a, "/", nullptr, nullptr, err), 1);
  srv.Srv_DestroySession(b);
  srv.Srv_Terminate();
  ASSERT_EQ(srv.Srv_CreateSession(nullptr, nullptr, nullptr, &a, err), 0)
      << err;  // still initialised once
  srv.Srv_DestroySession(a);
  srv.Srv_Terminate();
  // Registration as a server of the front, and its removal.
  auto registered = [] {
    for (const auto& e : api::RegistryList_Read("Software\\Kelto\\4\\Server\\Servers")) {
      if (e.name == "2:Kelto 3.1 Zezuvaze Server") return e.data;
    }
    return std::string();
  };
  using RegisterFn = int32_t (*)();
  auto reg = reinterpret_cast<RegisterFn>(sys::FindExport(module, "DllRegisterServer"));
  auto unreg = reinterpret_cast<RegisterFn>(sys::FindExport(module, "DllUnregisterServer"));
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg(), 0);
  EXPECT_EQ(registered(), "KtSrv3.so");
  EXPECT_EQ(unreg(), 0);
  EXPECT_EQ(registered(), "");
  sys::FreeModule(module);
}

}  // namespace
}  // namespace kelto::legacy
