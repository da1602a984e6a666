// The container-item stream of a level (numbered stream 2, stream type 11)
// when a level is merged into the one below. The stream holds one size-code
// byte per record with text, the word count the index update found for it,
// in the order of the records in the built-in text field's record set (the
// set of the text field's Container item, named by the field's identifier
// + 1): the ranking reads a record's code by the record's position in that
// set. A level's stream follows the set that level stores itself (the
// records indexed there).
//
// When the level is merged, its records replace the older level's (the
// term-set rule), so the older level's codes of the records the level holds
// are dropped and the level's own are put in at their records' places: the
// new stream follows the merged set member by member.
#pragma once

#include "lib/srvutil/progress.h"
#include "server/query/record_set.h"
#include "server/store/container.h"
#include "server/store/item.h"
#include "server/store/varint.h"

namespace kelto::query {

// A new stream of type 11 in `target` that combines the target's stream
// (`target_ref`, read in `target`) and the source's (`source_ref`, read in
// `source`), aligned with the text field's set merged as a save merges it:
// the target's set (as `target` sees it) less the records of `held` (the
// source's records with its deleted ones), with the source's own set put
// in. A code missing from a stream shorter than its set is written as 0 (no
// words known). The reference of the closed stream; an empty stream when no
// record has text.
store::VrtlRef Items_CopyContainers(store::Container& target, store::VrtlRef target_ref, store::Container& source,
                                    store::VrtlRef source_ref, const store::RecordId& text_field, RecordSet& held);

// store::Items_CopyAll of a source level that is thrown away afterwards,
// for the index update's working level, which holds thousands of new terms
// at once: the term and container entries the target does not hold yet
// have their streams laid out, a batch at a time, in one run of fresh pages
// per stream type (StreamPlacer) instead of a place looked for stream by
// stream; every other entry merges as Items_CopyAll merges it, and the
// progress codes are the same.
void Items_CopyAllPlaced(store::Container& source, store::ItemMergeSet* set, store::Container& target,
                         srv::ProgressFn progress, intptr_t client);

}  // namespace kelto::query
