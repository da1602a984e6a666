// The hit-list methods of the 3.x engine.
// Locations 5750-5759, 5790-5799.
#include "server/legacy/v3_hitlist_methods.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_hitlist_edits.h"
#include "server/legacy/v3_index.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

// A hit list with the index its sets were written through (the sets live in
// the index's work file, so the list keeps it).
struct HitListHandle : V3DerivedHandle {
  std::unique_ptr<V3InfobaseIndex> index;
  V3HitList list;
};

// The hit lists now live, by the infobase they were made on: a block naming
// a handle of another kind (an infobase or record handle, which carry the
// same first fields) is refused instead of being read or freed as a hit
// list, and the lists still live when their infobase closes go with it
// (their index reads its files).
std::mutex g_live_lock;
std::map<const V3Infobase*, std::set<HitListHandle*>>& LiveLists() {
  static std::map<const V3Infobase*, std::set<HitListHandle*>> live;
  return live;
}

HitListHandle* Live(V3Infobase& infobase, V3MethodBlock& head) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  const auto list = LiveLists().find(&infobase);
  auto* h = reinterpret_cast<HitListHandle*>(head.handle);
  if (list == LiveLists().end() || list->second.count(h) == 0) return nullptr;
  return h;
}

void Free(HitListHandle* h) {
  V3Engine_HandleFreed(h);
  h->list.result.reset();  // before the work file it lives in
  delete h;
}

HitListHandle& List(V3Infobase& infobase, V3MethodBlock& head) {
  HitListHandle* live = Live(infobase, head);
  if (live == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5750, kV3MsgBadArguments);
  auto& h = *live;
  if (!h.list.result) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5751, kV3MsgBadArguments);
  return h;
}

std::unique_ptr<HitListHandle> NewList(V3Infobase& infobase, V3MethodBlock& head) {
  auto handle = std::make_unique<HitListHandle>();
  auto* owner = static_cast<V3EngineHandle*>(head.handle);
  handle->entry = owner->entry;
  handle->state = owner->state;
  handle->infobase = owner->infobase;
  handle->index = std::make_unique<V3InfobaseIndex>(V3Infobase_Files(infobase));
  return handle;
}

// Without a query tree the new list is empty.
void RunQuery(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3RunQueryBlock&>(head);
  auto handle = NewList(infobase, head);
  if (b.nodes == nullptr) {
    handle->list.SetSet(V3HitSet_NewEmpty(handle->index->WorkFile()));
  } else {
    V3Query_Evaluate(handle->list, *handle->index, b.partition, *b.nodes,
                     b.callback != nullptr ? *b.callback : V3EvalCallback{}, b.interval);
  }
  {
    std::lock_guard<std::mutex> hold(g_live_lock);
    LiveLists()[&infobase].insert(handle.get());
  }
  V3Engine_HandleMade(handle.get());
  b.list = handle.release();
}

void DestroyHitList(V3Infobase& infobase, V3MethodBlock& head) {
  HitListHandle* h = Live(infobase, head);
  if (h == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5753, kV3MsgBadArguments);
  {
    std::lock_guard<std::mutex> hold(g_live_lock);
    auto list = LiveLists().find(&infobase);
    list->second.erase(h);
    if (list->second.empty()) LiveLists().erase(list);
  }
  Free(h);
  head.handle = nullptr;
}

}  // namespace

V3HitListParts V3HitList_Parts(V3MethodBlock& head) {
  // Any infobase's live list: compared as addresses, before anything is
  // read through the handle.
  HitListHandle* live = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_live_lock);
    auto* h = reinterpret_cast<HitListHandle*>(head.handle);
    for (const auto& [infobase, lists] : LiveLists()) {
      if (lists.count(h) != 0) live = h;
    }
  }
  if (live == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5756, kV3MsgBadArguments);
  if (!live->list.result) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5757, kV3MsgBadArguments);
  return {&live->list, live->index.get()};
}

V3HitListParts V3HitList_NewHandle(V3Infobase& infobase, V3MethodBlock& head, void*& out) {
  auto handle = NewList(infobase, head);
  handle->list.SetSet(V3HitSet_NewEmpty(handle->index->WorkFile()));
  const V3HitListParts parts{&handle->list, handle->index.get()};
  {
    std::lock_guard<std::mutex> hold(g_live_lock);
    LiveLists()[&infobase].insert(handle.get());
  }
  V3Engine_HandleMade(handle.get());
  out = handle.release();
  return parts;
}

namespace {

// The index of a heading level in the level table (1 the top level); 0 for
// a level that is none (no level, or the first level, which never heads a
// section).
size_t HeadingIndex(const V3LevelTable& table, uint32_t level) {
  if (level == 0) return 0;
  for (size_t i = 1; i < kV3LevelTableSize && table.ids[i] != 0; ++i) {
    if (table.ids[i] == level) return i;
  }
  return 0;
}

void HasChildren(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3HasChildrenBlock&>(head);
  if (b.key == nullptr || b.key->count == 0 || b.key->count > kV3KeyMaxComponents) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5758, kV3MsgBadArguments);
  }
  HitListHandle& h = List(infobase, head);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  V3Record record(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(files, *b.key, record)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5759, kV3MsgBadArguments);
  }
  const V3LevelTable& table = V3Infobase_Levels(files);
  const size_t own = HeadingIndex(table, record.U32(kV3RecLevel));
  b.state = 0;
  if (own == 0) return;
  V3HitSet& set = *h.list.result;
  set.Rewind();
  int32_t ordinal = 0;
  const int cmp = set.SeekKey(*b.key, ordinal);
  V3PositionKey next;
  b.state = 2;
  if (cmp < 0 || !set.KeyAt(cmp == 0 ? ordinal + 1 : ordinal, next)) return;
  V3Record child(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(files, next, child)) return;
  const size_t index = HeadingIndex(table, child.U32(kV3RecLevel));
  b.state = index == 0 || index > own ? 1 : 2;
}

void FindInOther(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3FindInOtherBlock&>(head);
  HitListHandle& h = List(infobase, head);
  V3MethodBlock other_head = head;
  other_head.handle = b.other;
  HitListHandle& other = List(infobase, other_head);
  V3PositionKey key;
  if (b.ordinal < 0 || !h.list.result->KeyAt(b.ordinal, key)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5790, kV3MsgBadArguments);
  }
  V3HitSet& set = *other.list.result;
  set.Rewind();
  int32_t ordinal = 0;
  const int cmp = set.SeekKey(key, ordinal);
  b.ordinal = ordinal;
  b.comparison = static_cast<int16_t>(cmp > 0 ? 1 : cmp < 0 ? -1 : 0);
}

}  // namespace

void V3HitLists_CloseAll(const V3Infobase& infobase) {
  std::set<HitListHandle*> left;
  {
    std::lock_guard<std::mutex> hold(g_live_lock);
    auto list = LiveLists().find(&infobase);
    if (list == LiveLists().end()) return;
    left.swap(list->second);
    LiveLists().erase(list);
  }
  // The lists' sets and indexes read the infobase's files and go now; the
  // handles wait for their own destroy method.
  for (HitListHandle* h : left) {
    h->list.result.reset();  // before the work file it lives in
    h->index.reset();
    V3Engine_HandleOrphaned(h, kV3DestroyHitList, [](void* p) { delete static_cast<HitListHandle*>(p); });
  }
}

void V3HitListMethods_Register() {
  V3HitListEdits_Register();
  V3Engine_RegisterMethod(kV3RunQuery, sizeof(V3RunQueryBlock), RunQuery);
  V3Engine_RegisterMethod(kV3DestroyHitList, sizeof(V3MethodBlock), DestroyHitList);
  V3Engine_RegisterMethod(kV3HasChildren, sizeof(V3HasChildrenBlock), HasChildren);
  V3Engine_RegisterMethod(kV3FindInOther, sizeof(V3FindInOtherBlock), FindInOther);
  V3Engine_RegisterMethod(kV3HitCount, sizeof(V3HitCountBlock), [](V3Infobase& ib, V3MethodBlock& head) {
    reinterpret_cast<V3HitCountBlock&>(head).count = List(ib, head).list.result->Count(nullptr);
  });
  V3Engine_RegisterMethod(kV3HitKey, sizeof(V3HitKeyBlock), [](V3Infobase& ib, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3HitKeyBlock&>(head);
    V3PositionKey key;
    if (b.ordinal < 0 || !List(ib, head).list.result->KeyAt(b.ordinal, key)) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5754, kV3MsgBadArguments);
    }
    if (b.key != nullptr) *b.key = key;
  });
  V3Engine_RegisterMethod(kV3SeekHit, sizeof(V3SeekHitBlock), [](V3Infobase& ib, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3SeekHitBlock&>(head);
    if (b.key == nullptr || b.key->count == 0 || b.key->count > kV3KeyMaxComponents) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5755, kV3MsgBadArguments);
    }
    V3HitSet& set = *List(ib, head).list.result;
    set.Rewind();
    int32_t ordinal = 0;
    const int cmp = set.SeekKey(*b.key, ordinal);
    b.ordinal = ordinal;
    b.comparison = static_cast<int16_t>(cmp > 0 ? 1 : cmp < 0 ? -1 : 0);
  });
}

}  // namespace kelto::legacy
