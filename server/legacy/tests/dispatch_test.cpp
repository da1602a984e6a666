// The dispatcher and handles that outlive their infobase: a hit list made
// on an infobase that has been closed since is refused, not followed into
// the freed infobase.
#include <gtest/gtest.h>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_query.h"
#include "server/legacy/v3_records.h"

namespace kelto::legacy {
namespace {

using namespace fixture;

class DispatchTest : public V3EngineSessionTest {
 protected:
  std::string MakeInfobase(const std::string& name) {
    testing::TestInfobase ib;
    ib.levels = {{"Normal", 50}};
    ib.reserved_items = false;
    ib.items = QueryClassItems();
    const std::string path = testing::MakeTestInfobase(Path(name), ib);
    testing::AddTestRecords(path, {{{1}, 50, "apple pie."}, {{2}, 50, "apple tea."}});
    return path;
  }
  void* RunQuery(V3EngineHandle* handle, const char* text) {
    FakeNames names;
    V3Partition p;
    auto nodes = V3QueryParser_Parse(names, text, p);
    V3RunQueryBlock run{};
    run.nodes = &nodes;
    EXPECT_EQ(Call(handle, kV3RunQuery, run), 0) << V3Engine_LastErrorText();
    return run.list;
  }
};

TEST_F(DispatchTest, AHitListOfAClosedInfobaseIsRefused) {
  V3EngineHandle* handle = Open(MakeInfobase("closed.nfo"));
  ASSERT_NE(handle, nullptr);
  auto* list = static_cast<V3EngineHandle*>(RunQuery(handle, "apple"));
  ASSERT_NE(list, nullptr);
  V3HitCountBlock count{};
  ASSERT_EQ(Call(list, kV3HitCount, count), 0);
  EXPECT_EQ(count.count, 2);
  Close(handle);
  // The list went with its infobase: what is under test is that it is
  // refused, never read.
  EXPECT_EQ(Call(list, kV3HitCount, count), srv::kErrGeneral);
  V3MethodBlock end{kV3DestroyHitList, kV3InterfaceVersion, sizeof end, 0, list};
  EXPECT_EQ(V3Engine_MethodEntry(&end), srv::kErrGeneral);
}

// The adapter sends every block through the entry its handle carries. A
// list or record freed with its infobase and released afterwards is not
// read for that entry: the engine's own entry answers, with class 1 and
// the text of a bad argument, and a live handle of the same kind is served
// as before. A session freed twice is refused the same way.
TEST_F(DispatchTest, AHandleFreedWithItsInfobaseIsRefusedBeforeItsEntryIsRead) {
  const std::string path = MakeInfobase("released.nfo");
  struct Case {
    const char* what;
    uint16_t release;
  };
  for (const Case& c : {Case{"hit list", kV3DestroyHitList}, Case{"record", kV3CloseRecord}}) {
    SCOPED_TRACE(c.what);
    V3EngineHandle* handle = Open(path);
    ASSERT_NE(handle, nullptr);
    const auto make = [&]() -> void* {
      if (c.release == kV3DestroyHitList) return RunQuery(handle, "apple");
      const V3PositionKey key{1};
      V3OpenRecordBlock open{};
      open.key = &key;
      EXPECT_EQ(Call(handle, kV3OpenRecord, open), 0) << V3Engine_LastErrorText();
      return open.record;
    };
    void* live = make();
    void* dead = make();
    ASSERT_NE(live, nullptr);
    ASSERT_NE(dead, nullptr);
    char text[kV3LastErrorBytes] = "untouched";
    V3MethodBlock end{c.release, kV3InterfaceVersion, sizeof end, 0, live};
    EXPECT_EQ(V3Engine_Send(&end, &V3Engine_MethodEntry, text), 0);
    EXPECT_STREQ(text, "untouched");
    Close(handle);
    end = {c.release, kV3InterfaceVersion, sizeof end, 0, dead};
    EXPECT_EQ(V3Engine_EntryOf(dead), nullptr);
    EXPECT_EQ(V3Engine_Send(&end, &V3Engine_MethodEntry, text), srv::kErrGeneral);
    EXPECT_NE(std::string(text).find("Invalid data was passed"), std::string::npos) << text;
  }
  V3CreateSessionBlock open{};
  open.head = {kV3CreateSession, kV3InterfaceVersion, sizeof open, 0, nullptr};
  open.entry = &V3Engine_MethodEntry;
  ASSERT_EQ(V3Engine_MethodEntry(&open.head), 0);
  void* session = open.head.handle;
  EXPECT_EQ(V3Engine_EntryOf(session), &V3Engine_MethodEntry);
  V3MethodBlock free_session{kV3FreeSession, kV3InterfaceVersion, sizeof free_session, 0, session};
  char text[kV3LastErrorBytes] = {};
  EXPECT_EQ(V3Engine_Send(&free_session, nullptr, text), 0);
  free_session = {kV3FreeSession, kV3InterfaceVersion, sizeof free_session, 0, session};
  EXPECT_EQ(V3Engine_Send(&free_session, &V3Engine_MethodEntry, text), srv::kErrGeneral);
  EXPECT_NE(std::string(text).find("Invalid data was passed"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelto::legacy
