// The cumulative level sets of the full-text index: after the session has
// stored, for each level L, the container item L + 1 with the records of
// that level scanned in this update, the container item L + 2 of every level
// gets the records of that level and of the levels before it.
#pragma once

#include <span>

#include "server/query/query_infobase.h"
#include "server/store/container.h"

namespace kelto::query {

// `levels` are the Level items' identifiers in key order (zero ones are
// passed over). A running union starts empty; a level whose container item
// L + 1 lies in `working` itself adds that item's records to it; every level
// then gets the container item L + 2 (stream type 2) in `working` holding a
// copy of the union. Item and stream errors pass through.
void Index_BuildLevelSets(store::Container& working, std::span<const ItemId> levels);

}  // namespace kelto::query
