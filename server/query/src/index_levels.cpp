// The cumulative level sets of the full-text index.
#include "server/query/index_levels.h"

#include <memory>

#include "server/query/record_set.h"
#include "server/query/term_emitters.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"

namespace kelto::query {

// Gives each nonzero level, in the order passed, the union of its own record set and those of the
// levels before it. The own set is read from the item at level + 1 and the union stored at level +
// 2. A level without an own set repeats the one before: {1}, none, {4} become {1}, {1}, {1,4}.
void Index_BuildLevelSets(store::Container& working, std::span<const ItemId> levels) {
  auto running = std::make_unique<RecordSet>();
  running->BeginWrite(working);
  running->EndWrite();
  for (const ItemId& level : levels) {
    if (ItemId_IsZero(level)) continue;
    store::ContainerItem own(&working);
    own.rec().id = ItemId_Add(level, 1);
    if (store::Item_Load(own, store::kIndex0) == 1 && own.level() == &working && own.rec().data.page != 0) {
      RecordSet records;
      records.Load(working, own.rec().data);
      // The union needs a fresh set, as running is still being read.
      auto grown = std::make_unique<RecordSet>();
      grown->BeginWrite(working);
      RecordSet_Union(*grown, *running, records);
      grown->EndWrite();
      running = std::move(grown);
    }
    RecordSet copy;
    RecordSet_Assign(copy, working, *running);
    store::ContainerItem cumulative(&working);
    store::Item_SetWithStream(cumulative, &working, ItemId_Add(level, 2), kContainerSetStream, nullptr, 0);
    cumulative.rec().data = copy.ref();
    store::Item_Put(cumulative, store::kIndex0);
  }
}

}  // namespace kelto::query
