// The contents and edit methods of the 3.x engine's hit lists: a list's
// hits added from or removed by another list, the records of the levels
// down to a level, a level's sections combined with a list, and a record's
// children and descendants in the contents tree added, removed and counted.
// Every change gives the list a new set written in its own work file.
// Locations 5760-5769.
#include "server/legacy/v3_hitlist_edits.h"

#include <memory>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_index.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

[[noreturn]] void Bad(uint32_t where) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, where, kV3MsgBadArguments);
}

V3HitListParts Other(void* handle) {
  if (handle == nullptr) Bad(5760);
  V3MethodBlock head{};
  head.handle = handle;
  return V3HitList_Parts(head);
}

const V3PositionKey& KeyOf(const V3PositionKey* key) {
  if (key == nullptr || key->count == 0 || key->count > kV3KeyMaxComponents) Bad(5761);
  return *key;
}

// The key with a component 0 appended: the first key after the key itself
// in key order.
V3PositionKey After(const V3PositionKey& key) {
  V3PositionKey out = key;
  if (out.count < kV3KeyMaxComponents) out.c[out.count++] = 0;
  return out;
}

// Gives the list the set; the set is marked to be discarded.
void Give(V3HitListParts& parts, std::unique_ptr<V3HitSet> set) {
  set->MarkDiscard();
  parts.list->SetSet(std::move(set));
}

// Unites `add` into `acc` (both owned, either may be null).
std::unique_ptr<V3HitSet> Unite(V3PageContainer& work, std::unique_ptr<V3HitSet> acc,
                                std::unique_ptr<V3HitSet> add) {
  if (!add) return acc;
  if (!acc) return add;
  auto out = std::make_unique<V3HitSet>();
  out->Operate(work, kV3OpOr, *acc, *add, nullptr);
  out->MarkDiscard();
  return out;
}

// The index of a level in the level table, from index 1; -1 when absent.
int TableIndex(V3InfobaseIndex& index, uint32_t level) {
  const auto& table = index.LevelTable();
  for (size_t i = 1; i < kV3LevelSlots && table[i] != 0; ++i) {
    if (table[i] == level) return static_cast<int>(i);
  }
  return -1;
}

// The level's records from start (included) to end (excluded); none when
// there are none.
std::unique_ptr<V3HitSet> LevelRangeHits(V3InfobaseIndex& index, uint32_t level, const V3PositionKey& start,
                                         const V3PositionKey& end) {
  V3HitSet* hits = index.LevelHits(level);
  if (hits == nullptr) return nullptr;
  auto out = std::make_unique<V3HitSet>();
  const int32_t n = out->SelectRange(index.WorkFile(), *hits, start, end, nullptr);
  out->MarkDiscard();
  if (n <= 0) return nullptr;
  return out;
}

// The records of the levels below level index `from` (exclusive) inside
// [start, end); with `children` each level only before the first record
// found at the levels above it.
std::unique_ptr<V3HitSet> DescendantHits(V3InfobaseIndex& index, int from, bool children, const V3PositionKey& start,
                                         V3PositionKey end) {
  const auto& table = index.LevelTable();
  std::unique_ptr<V3HitSet> acc;
  for (size_t k = static_cast<size_t>(from) + 1; k < kV3LevelSlots && table[k] != 0; ++k) {
    auto part = LevelRangeHits(index, table[k], start, end);
    if (!part) continue;
    if (children) {
      part->Rewind();
      V3PositionKey first;
      if (part->CurrentKey(first)) end = first;
    }
    acc = Unite(index.WorkFile(), std::move(acc), std::move(part));
  }
  return acc;
}

// The same within another set: each level gives the start keys of its
// sections that hold a hit of `other` in [start, end).
std::unique_ptr<V3HitSet> DescendantHitsWithin(V3InfobaseIndex& index, int from, bool children,
                                               const V3PositionKey& start, V3PositionKey end, V3HitSet& other) {
  const auto& table = index.LevelTable();
  std::unique_ptr<V3HitSet> acc;
  for (size_t k = static_cast<size_t>(from) + 1; k < kV3LevelSlots && table[k] != 0; ++k) {
    V3HitSet* ranges = index.LevelRanges(table[k]);
    if (ranges == nullptr) continue;
    ranges->Rewind();
    int32_t ordinal = 0;
    ranges->SeekKey(start, ordinal);
    V3PositionKey reached;
    if (ranges->at_end() || !ranges->CurrentKey(reached) || V3Key_Compare(reached, end) > 0) continue;
    auto part = std::make_unique<V3HitSet>();
    const int32_t n = part->RangesWithBetween(index.WorkFile(), *ranges, other, start, end, nullptr);
    part->MarkDiscard();
    if (n <= 0) continue;
    if (children) end = reached;
    acc = Unite(index.WorkFile(), std::move(acc), std::move(part));
  }
  return acc;
}

// The descendants (or, with `children`, the children) of the record at
// `key` in the contents tree, within `other` when given; none when there
// are none.
std::unique_ptr<V3HitSet> RecordDescendants(V3Infobase& infobase, V3InfobaseIndex& index, bool children,
                                            const V3PositionKey& key, V3HitSet* other) {
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  V3Record record(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(files, key, record)) Bad(5762);
  const uint32_t level = record.U32(kV3RecLevel);
  const int from = TableIndex(index, level);
  if (level == 0 || from < 0) return nullptr;  // a record of no heading level has no descendants
  const V3PositionKey end = V3Infobase_SectionEnd(files, key, level);
  const V3PositionKey start = After(key);
  if (other == nullptr) return DescendantHits(index, from, children, start, end);
  other->Rewind();
  int32_t ordinal = 0;
  other->SeekKey(start, ordinal);
  if (other->at_end() || other->CompareKey(end) >= 0) return nullptr;
  return DescendantHitsWithin(index, from, children, key, end, *other);
}

void SetRecords(V3MethodBlock& head, int code) {
  auto& b = reinterpret_cast<V3SetRecordsBlock&>(head);
  V3HitListParts self = V3HitList_Parts(head);
  V3HitListParts source = Other(b.list);
  self.list->SetRecords(self.index->WorkFile(), code, *source.list, b.first, b.count);
}

void AddDescendants(V3Infobase& infobase, V3MethodBlock& head, bool children) {
  auto& b = reinterpret_cast<V3DescendantsBlock&>(head);
  V3HitListParts self = V3HitList_Parts(head);
  V3HitSet* within = b.within != nullptr ? Other(b.within).list->result.get() : nullptr;
  auto found = RecordDescendants(infobase, *self.index, children, KeyOf(b.key), within);
  b.added = 0;
  if (!found) return;
  b.added = found->Count(nullptr);
  if (b.added > 0) self.list->ApplyOperator(self.index->WorkFile(), kV3OpOr, *found);
}

// The list becomes a new set made from the other list and a level's
// section ranges; an empty set when the level has none.
template <class Make>
void WithSections(V3MethodBlock& head, Make make) {
  auto& b = reinterpret_cast<V3SectionsBlock&>(head);
  V3HitListParts self = V3HitList_Parts(head);
  V3HitListParts other = Other(b.list);
  V3PageContainer& work = self.index->WorkFile();
  V3HitSet* ranges = self.index->LevelRanges(b.level);
  if (ranges == nullptr || !other.list->result) {
    self.list->SetSet(V3HitSet_NewEmpty(work));
    return;
  }
  auto set = std::make_unique<V3HitSet>();
  try {
    make(*set, work, *other.list->result, *ranges, self.list->result.get());
  } catch (const srv::ServerError&) {
    set->MarkDiscard();
    throw;
  }
  Give(self, std::move(set));
}

}  // namespace

void V3HitListEdits_Register() {
  V3Engine_RegisterMethod(kV3AddRecords, sizeof(V3SetRecordsBlock),
                          [](V3Infobase&, V3MethodBlock& head) { SetRecords(head, kV3OpOr); });
  V3Engine_RegisterMethod(kV3RemoveRecords, sizeof(V3SetRecordsBlock),
                          [](V3Infobase&, V3MethodBlock& head) { SetRecords(head, kV3OpNot); });
  V3Engine_RegisterMethod(kV3AddChildren, sizeof(V3DescendantsBlock), [](V3Infobase& infobase, V3MethodBlock& head) {
    AddDescendants(infobase, head, true);
  });
  V3Engine_RegisterMethod(kV3AddDescendants, sizeof(V3DescendantsBlock),
                          [](V3Infobase& infobase, V3MethodBlock& head) { AddDescendants(infobase, head, false); });
  V3Engine_RegisterMethod(kV3RemoveDescendants, sizeof(V3RecordKeyBlock), [](V3Infobase& infobase, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3RecordKeyBlock&>(head);
    V3HitListParts self = V3HitList_Parts(head);
    const V3PositionKey& key = KeyOf(b.key);
    V3InfobaseFiles& files = V3Infobase_Files(infobase);
    V3Record record(V3DocRecord_Layout());
    if (!V3Infobase_FindRecord(files, key, record)) Bad(5763);
    const uint32_t level = record.U32(kV3RecLevel);
    if (level == 0) return;
    const V3PositionKey end = V3Infobase_SectionEnd(files, key, level);
    self.list->RemoveRange(self.index->WorkFile(), kV3OpNot, *self.list, After(key), end);
  });
  V3Engine_RegisterMethod(kV3CountInSection, sizeof(V3RecordKeyBlock), [](V3Infobase& infobase, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3RecordKeyBlock&>(head);
    V3HitListParts self = V3HitList_Parts(head);
    const V3PositionKey& key = KeyOf(b.key);
    V3InfobaseFiles& files = V3Infobase_Files(infobase);
    V3Record record(V3DocRecord_Layout());
    if (!V3Infobase_FindRecord(files, key, record)) Bad(5764);
    const uint32_t level = record.U32(kV3RecLevel);
    const V3PositionKey end = level == 0 ? After(key) : V3Infobase_SectionEnd(files, key, level);
    b.count = self.list->CountBetween(key, end);
  });
  V3Engine_RegisterMethod(kV3LevelsDownTo, sizeof(V3LevelsBlock), [](V3Infobase&, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3LevelsBlock&>(head);
    V3HitListParts self = V3HitList_Parts(head);
    V3HitSet* within = b.within != nullptr ? Other(b.within).list->result.get() : nullptr;
    V3InfobaseIndex& index = *self.index;
    V3PageContainer& work = index.WorkFile();
    const int last = TableIndex(index, b.level);
    const auto& table = index.LevelTable();
    std::unique_ptr<V3HitSet> acc;
    for (int k = 1; last > 0 && k <= last; ++k) {
      std::unique_ptr<V3HitSet> part;
      if (within == nullptr) {
        V3HitSet* hits = index.LevelHits(table[k]);
        if (hits == nullptr) continue;
        part = std::make_unique<V3HitSet>();
        part->CopyOf(work, *hits, nullptr);
        part->MarkDiscard();
      } else {
        V3HitSet* ranges = index.LevelRanges(table[k]);
        if (ranges == nullptr) continue;
        part = std::make_unique<V3HitSet>();
        part->RangesWith(work, *ranges, *within, nullptr);
        part->MarkDiscard();
      }
      acc = Unite(work, std::move(acc), std::move(part));
    }
    if (!acc) acc = V3HitSet_NewEmpty(work);
    Give(self, std::move(acc));
  });
  V3Engine_RegisterMethod(kV3ScopedWithSections, sizeof(V3SectionsBlock), [](V3Infobase&, V3MethodBlock& head) {
    WithSections(head, [](V3HitSet& out, V3PageContainer& work, V3HitSet& other, V3HitSet& ranges, V3HitSet* own) {
      std::unique_ptr<V3HitSet> empty;
      if (own == nullptr) {
        empty = V3HitSet_NewEmpty(work);
        own = empty.get();
      }
      out.ApplyScoped(work, kV3OpScopedAnd, other, *own, ranges, nullptr);
    });
  });
  V3Engine_RegisterMethod(kV3SectionStartsWith, sizeof(V3SectionsBlock), [](V3Infobase&, V3MethodBlock& head) {
    WithSections(head, [](V3HitSet& out, V3PageContainer& work, V3HitSet& other, V3HitSet& ranges, V3HitSet*) {
      out.StartsOfRangesWith(work, other, ranges, nullptr);
    });
  });
  V3Engine_RegisterMethod(kV3SectionsWith, sizeof(V3SectionsBlock), [](V3Infobase&, V3MethodBlock& head) {
    WithSections(head, [](V3HitSet& out, V3PageContainer& work, V3HitSet& other, V3HitSet& ranges, V3HitSet*) {
      out.RangesByHits(work, other, ranges, nullptr);
    });
  });
}

}  // namespace kelto::legacy
