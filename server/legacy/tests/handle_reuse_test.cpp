// Handles that outlive their infobase while the allocator hands freed memory
// out again at once: a hit list, record or object whose infobase was closed
// before it keeps its address until its own close method arrives, so a
// handle made afterwards on another infobase is never taken for it. This
// program runs apart from the other engine tests because the sanitizer's
// quarantine, which would keep freed addresses out of use for a long while,
// is off in it.
#include <gtest/gtest.h>

#include <string>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_query.h"
#include "server/legacy/v3_records.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace kelto::legacy {
namespace {

using namespace fixture;

class HandleReuseTest : public V3EngineSessionTest {
 protected:
  std::string MakeInfobase(const std::string& name) {
    testing::TestInfobase ib;
    ib.levels = {{"Normal", 50}};
    ib.reserved_items = false;
    ib.items = QueryClassItems();
    ib.resources = {{"Header", 7, 41, "The page layout.", false}};
    const std::string path = testing::MakeTestInfobase(Path(name), ib);
    testing::AddTestRecords(path, {{{1}, 50, "apple pie."}, {{2}, 50, "apple tea."}});
    return path;
  }

  void* Make(V3EngineHandle* infobase, uint16_t release) {
    if (release == kV3DestroyHitList) {
      FakeNames names;
      V3Partition p;
      auto nodes = V3QueryParser_Parse(names, "apple", p);
      V3RunQueryBlock run{};
      run.nodes = &nodes;
      EXPECT_EQ(Call(infobase, kV3RunQuery, run), 0) << V3Engine_LastErrorText();
      return run.list;
    }
    if (release == kV3CloseRecord) {
      const V3PositionKey key{1};
      V3OpenRecordBlock open{};
      open.key = &key;
      EXPECT_EQ(Call(infobase, kV3OpenRecord, open), 0) << V3Engine_LastErrorText();
      return open.record;
    }
    V3OpenObjectBlock open{};
    open.id = 41;
    EXPECT_EQ(Call(infobase, kV3OpenObject, open), 0) << V3Engine_LastErrorText();
    return open.object;
  }

  // A method that reads what the handle stands for.
  static uint16_t Use(void* handle, uint16_t release) {
    auto* h = static_cast<V3EngineHandle*>(handle);
    if (release == kV3DestroyHitList) {
      V3HitCountBlock count{};
      const uint16_t result = Call(h, kV3HitCount, count);
      EXPECT_TRUE(result != 0 || count.count == 2);
      return result;
    }
    if (release == kV3CloseRecord) {
      V3RecordValueBlock level{};
      const uint16_t result = Call(h, kV3OpenRecordLevel, level);
      EXPECT_TRUE(result != 0 || level.value == 50);
      return result;
    }
    char text[5] = {};
    V3ReadObjectBlock read{};
    read.buffer = text;
    read.count = 4;
    const uint16_t result = Call(h, kV3ReadObject, read);
    EXPECT_TRUE(result != 0 || std::string(text) == "The ");
    return result;
  }

  static uint16_t Release(void* handle, uint16_t release) {
    V3MethodBlock end{release, kV3InterfaceVersion, sizeof end, 0, handle};
    return V3Engine_MethodEntry(&end);
  }
};

// Each round opens two infobases, closes the first with a handle still open,
// makes the same kind of handle on the second, and only then releases the
// first one: it is refused, and the second works on and is released as
// usual. Without the quarantine, the memory freed with the first would be
// given to the second within a few dozen rounds.
TEST_F(HandleReuseTest, AHandleReleasedAfterItsInfobaseClosedNeverReachesANewerOne) {
  const std::string path = MakeInfobase("reuse.nfo");
  struct Case {
    const char* what;
    uint16_t release;
  };
  for (const Case& c :
       {Case{"hit list", kV3DestroyHitList}, Case{"record", kV3CloseRecord}, Case{"object", kV3CloseObject}}) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      V3EngineHandle* first = Open(path);
      V3EngineHandle* second = Open(path);
      ASSERT_NE(first, nullptr);
      ASSERT_NE(second, nullptr);
      void* late = Make(first, c.release);
      ASSERT_NE(late, nullptr);
      Close(first);
      void* live = Make(second, c.release);
      ASSERT_NE(live, nullptr);
      EXPECT_NE(live, late);
      EXPECT_EQ(Use(late, c.release), srv::kErrGeneral);
      EXPECT_EQ(Release(late, c.release), srv::kErrGeneral);
      EXPECT_NE(std::string(V3Engine_LastErrorText()).find("Invalid data was passed"), std::string::npos)
          << V3Engine_LastErrorText();
      EXPECT_EQ(Use(live, c.release), 0) << V3Engine_LastErrorText();
      EXPECT_EQ(Release(live, c.release), 0) << V3Engine_LastErrorText();
      Close(second);
    }
  }
}

}  // namespace
}  // namespace kelto::legacy
