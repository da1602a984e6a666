// The record sets of index terms and container items as a level sees them.
// A term item (kinds 5-8) stored in a save level lists only the records that
// level holds (its set 3 and its deleted records, set 6); the term's records
// in the enclosing levels are reached by combining level by level: for the
// records a level holds, its own set replaces the one further out. Container
// items (kind 10) whose data is a record set combine the same way.
//
// Every set handed out is the caller's. A set combined from several levels
// is a scratch set of the result container (its pages go with it); a set
// read straight from a level's stored stream only reads that stream and
// never releases it, since the stream is the item's.
#pragma once

#include <memory>

#include "server/query/record_set.h"
#include "server/query/stream_set.h"
#include "server/store/item_kinds.h"

namespace kelto::query {

// The item's records as seen from the level where it was found (its
// level(), else its container); combined sets are written in `result`.
// An item without a stored set gives an empty set.
std::unique_ptr<RecordSet> DoubleTermItem_RecordSet(store::DoubleTermItem& item, store::Container& result);
std::unique_ptr<RecordSet> LongTermItem_RecordSet(store::LongTermItem& item, store::Container& result);
std::unique_ptr<RecordSet> UserTermItem_RecordSet(store::UserTermItem& item, store::Container& result);
// With the frequency set when bit 0 of the item's options is set and the
// offset data with bit 1; a side stream not selected counts as absent.
std::unique_ptr<StreamSet> TextTermItem_RecordSet(store::TextTermItem& item, store::Container& result);
std::unique_ptr<StreamSet> ContainerItem_RecordSet(store::ContainerItem& item, store::Container& result);

// Text-term options.
inline constexpr uint32_t kTermWithCounts = 1;
inline constexpr uint32_t kTermWithPositions = 2;

}  // namespace kelto::query
