// The dispatcher and handles that outlive their infobase: a hit list made
// on an infobase that has been closed since is refused, not followed into
// the freed infobase.
#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_HAS_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_HAS_LSAN 1
#endif
#ifdef KELTO_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_query.h"

namespace kelto::legacy {
namespace {

using namespace fixture;

class DispatchTest : public V3EngineSessionTest {};

TEST_F(DispatchTest, AHitListOfAClosedInfobaseIsRefused) {
  testing::TestInfobase ib;
  ib.levels = {{"Normal", 50}};
  ib.reserved_items = false;
  ib.items = {{kV3KindTextClass, kV3TextClassName, kText, 1, "", 0, false},
              {kV3KindNoteClass, "", kNote, 1, "", 0, false},
              {kV3KindPopupClass, "", kPopup, 1, "", 0, false},
              {kV3KindDestinationClass, "", kDest, 1, "", 0, false},
              {kV3KindBookmarkClass, "", kMark, 1, "", 0, false}};
  const std::string path = testing::MakeTestInfobase(Path("closed.nfo"), ib);
  testing::AddTestRecords(path, {{{1}, 50, "apple pie."}, {{2}, 50, "apple tea."}});
  V3EngineHandle* handle = Open(path);
  ASSERT_NE(handle, nullptr);
  FakeNames names;
  V3Partition p;
  auto nodes = V3QueryParser_Parse(names, "apple", p);
  V3RunQueryBlock run{};
  run.nodes = &nodes;
  ASSERT_EQ(Call(handle, kV3RunQuery, run), 0) << V3Engine_LastErrorText();
  auto* list = static_cast<V3EngineHandle*>(run.list);
  V3HitCountBlock count{};
  ASSERT_EQ(Call(list, kV3HitCount, count), 0);
  EXPECT_EQ(count.count, 2);
  Close(handle);
  // The list can no longer be reached through the engine, so it stays
  // allocated: what is under test is that it is refused.
#ifdef KELTO_HAS_LSAN
  __lsan_ignore_object(list);
#endif
  EXPECT_EQ(Call(list, kV3HitCount, count), srv::kErrGeneral);
  V3MethodBlock end{kV3DestroyHitList, kV3InterfaceVersion, sizeof end, 0, list};
  EXPECT_EQ(V3Engine_MethodEntry(&end), srv::kErrGeneral);
}

}  // namespace
}  // namespace kelto::legacy
