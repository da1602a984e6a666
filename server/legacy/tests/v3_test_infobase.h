// The engine tests' 3.x infobases: the fixture writer's.
#pragma once

#include <vector>

#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/v3_fixture_infobase.h"

namespace kelto::legacy::fixture {

// The class items under the ids the fake query names give them.
inline std::vector<testing::TestItem> QueryClassItems() {
  return {{kV3KindTextClass, kV3TextClassName, kText, 1, "", 0, false},
          {kV3KindNoteClass, "", kNote, 1, "", 0, false},
          {kV3KindPopupClass, "", kPopup, 1, "", 0, false},
          {kV3KindDestinationClass, "", kDest, 1, "", 0, false},
          {kV3KindBookmarkClass, "", kMark, 1, "", 0, false}};
}

}  // namespace kelto::legacy::fixture
