// Term and container-item record sets through the save levels. Locations
// 3480-3489.
#include "server/query/term_sets.h"

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/query/container_sets.h"

namespace kelto::query {

namespace {

// The streams of one kind's entry.
struct Streams {
  // A stream the entry does not have keeps its default reference.
  store::VrtlRef set, counts, positions;
  int32_t count = -1;  // -1: not kept by the kind
};

// The casts rest on kind_number() naming the item's real class. A kind without a record set
// throws.
Streams StreamsOf(store::Item& item) {
  Streams s;
  switch (item.kind_number()) {
    case store::kKindDoubleTerm: {
      auto& r = static_cast<store::DoubleTermItem&>(item).rec();
      s.set = r.set;
      s.count = static_cast<int32_t>(r.count);
      break;
    }
    case store::kKindLongTerm: {
      auto& r = static_cast<store::LongTermItem&>(item).rec();
      s.set = r.set;
      s.count = static_cast<int32_t>(r.count);
      break;
    }
    case store::kKindUserTerm: {
      auto& r = static_cast<store::UserTermItem&>(item).rec();
      s.set = r.set;
      s.count = static_cast<int32_t>(r.count);
      break;
    }
    case store::kKindTextTerm: {
      auto& r = static_cast<store::TextTermItem&>(item).rec();
      s.set = r.set;
      // The counts and offsets references are taken only when the option bits say that the term
      // has them.
      if (r.options & kTermWithCounts) s.counts = r.frequency;
      if (r.options & kTermWithPositions) s.positions = r.offsets;
      s.count = static_cast<int32_t>(r.count);
      break;
    }
    case store::kKindContainer:
      s.set = static_cast<store::ContainerItem&>(item).rec().data;
      break;
    default:
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3480, kMsgInvalidData);
  }
  return s;
}

// The level an item was found on, or its container when no level is set.
store::Container& LevelOf(store::Item& item) { return item.level() ? *item.level() : *item.container(); }

// The same entry looked up again from the level outside `level`; null when
// no level out there shows it.
std::unique_ptr<store::Item> FoundFurtherOut(store::Item& item, store::Container& level) {
  if (!level.parent()) return nullptr;
  std::unique_ptr<store::Item> outer = store::Item_CreateOfKind(item.kind_number(), level.parent());
  outer->CopyFrom(item);  // keeps the options of a text term
  // Both are set after CopyFrom, so that the lookup starts at the parent and not at the place
  // copied from the item.
  outer->set_container(level.parent());
  outer->set_level(nullptr);
  if (!store::Item_Load(*outer, 0)) return nullptr;
  return outer;
}

// Works from the inside out to find the entries and from the outside in to merge them: the
// recursive call gives the set as the outer levels see it, and this level's stored set is applied
// to that. An entry shown on no outer level ends the recursion, and its stored set is returned
// unmerged.
std::unique_ptr<RecordSet> PlainSet(store::Item& item, store::Container& result) {
  store::Container& level = LevelOf(item);
  const Streams own = StreamsOf(item);
  std::unique_ptr<store::Item> outer = FoundFurtherOut(item, level);
  auto stored = std::make_unique<RecordSet>();
  stored->Load(level, own.set);
  // The count is handed on only if the kind keeps one and a stream exists; page 0 means there is
  // none.
  if (own.count >= 0 && own.set.page != 0) stored->set_count(own.count);
  if (!outer) return stored;
  std::unique_ptr<RecordSet> base = PlainSet(*outer, result);
  // The merge also needs the set of all records of this level, beside the term's own.
  std::unique_ptr<RecordSet> held = Container_AllRecordsSet(level, true);
  auto merged = std::make_unique<RecordSet>();
  merged->set_scratch(true);
  // The merge reads its three inputs from their current places, so each is put back to its start.
  base->Rewind();
  stored->Rewind();
  held->Rewind();
  RecordSet_MergeDelta(*merged, result, *base, *stored, *held);
  return merged;
}

// The same recursion as PlainSet, with the counts and positions carried along beside the set.
std::unique_ptr<StreamSet> SideSet(store::Item& item, store::Container& result) {
  store::Container& level = LevelOf(item);
  const Streams own = StreamsOf(item);
  std::unique_ptr<store::Item> outer = FoundFurtherOut(item, level);
  auto stored = std::make_unique<StreamSet>();
  stored->OpenPostings(level, own.set, own.counts, own.positions, own.count);
  if (!outer) return stored;
  std::unique_ptr<StreamSet> base = SideSet(*outer, result);
  std::unique_ptr<RecordSet> all = Container_AllRecordsSet(level, true);
  // The merge takes stream sets, so the level's record set is opened again as one, without counts
  // or positions. The record set stays alive until the merge is done, as this opens the stream it
  // refers to.
  StreamSet held;
  held.OpenPostings(all->container() ? *all->container() : level, all->ref(), {}, {}, all->known_count());
  auto merged = std::make_unique<StreamSet>();
  merged->set_scratch(true);
  base->RewindAll();
  stored->RewindAll();
  StreamSet_MergeUpdate(*merged, result, *base, *stored, held);
  // Leaves the result at its start, ready for the caller to read.
  merged->RewindAll();
  return merged;
}

}  // namespace

std::unique_ptr<RecordSet> DoubleTermItem_RecordSet(store::DoubleTermItem& item, store::Container& result) {
  return PlainSet(item, result);
}
std::unique_ptr<RecordSet> LongTermItem_RecordSet(store::LongTermItem& item, store::Container& result) {
  return PlainSet(item, result);
}
std::unique_ptr<RecordSet> UserTermItem_RecordSet(store::UserTermItem& item, store::Container& result) {
  return PlainSet(item, result);
}
std::unique_ptr<StreamSet> TextTermItem_RecordSet(store::TextTermItem& item, store::Container& result) {
  return SideSet(item, result);
}
// A container item has only a set, so its counts and positions go through the merge as empty
// references.
std::unique_ptr<StreamSet> ContainerItem_RecordSet(store::ContainerItem& item, store::Container& result) {
  return SideSet(item, result);
}

}  // namespace kelto::query
