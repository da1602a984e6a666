// Items: the table of kinds, the item object, the item operations, the item
// cache, the cursors, the merged walk and the copy of a level. Locations
// 2810-2839.
#include "server/store/item.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/store/src/item_table.h"
#include "server/store/stream.h"

namespace kelto::store {

namespace {

// The table is built once, on the first call, and the language makes that first call safe against
// concurrent ones. All records start zeroed, so a slot that neither filler sets keeps null
// pointers; the lookups below test for those.
const std::array<ItemClassRecord, kItemKindCount>& Table() {
  static const std::array<ItemClassRecord, kItemKindCount> table = [] {
    std::array<ItemClassRecord, kItemKindCount> t{};
    ItemKinds_FillTable(t.data());
    LockKinds_FillTable(t.data());
    return t;
  }();
  return table;
}

// The state is the low three bits of the word; higher bits are dropped before any comparison, so
// 0x1A counts as state 2.
uint16_t StateOf(uint16_t s) { return s & 7; }
// Entries in these two states stand for the absence of an item, which is why Item_StoreWithStreams
// copies no streams for them.
bool Hidden(uint16_t s) { return StateOf(s) == kStateDeleted || StateOf(s) == kStateHiding; }

// The indexes a selector names.
bool Selects(int selector, int index) { return selector == kIndexBoth || selector == index; }

void Canceled() {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2810, kMsgProcessCanceled);
}

// A null range makes this a no-op, so callers need no test of their own. A zero answer from the
// callback becomes the cancel error, which leaves the caller's loop part-way with the work done so
// far still in place.
void Report(srv::ProgressRange* range, uint32_t percent, const char* code) {
  if (range && srv::Progress_Report(range, percent, code) == 0) Canceled();
}

}  // namespace

// Null for a number outside the table; otherwise the pointer stays valid for the life of the
// program, since the table is static and is not refilled.
const ItemClassRecord* ItemKind_Class(int kind) {
  if (kind < 0 || kind >= kItemKindCount) return nullptr;
  return &Table()[static_cast<size_t>(kind)];
}

const char* ItemKind_PrintedName(int kind) {
  const ItemClassRecord* c = ItemKind_Class(kind);
  return c && c->printed_name ? c->printed_name : "Unknown Btree Type";
}

// Finds whether a row holds a stream reference and of which type, or -1 for none. The type comes
// from the row's own type code, from the tag inside a variant, or from the value of the field
// before it. On success *at is the offset of the VrtlRef in the record.
int Item_RowStreamType(const FieldRow* row, const FieldRow* previous, const uint8_t* record, size_t* at) {
  const uint16_t t = row->type & kFieldTypeMask;
  *at = row->place;
  // The distance from the first code is the stream type, so kFtStreamRef + 3 gives type 3.
  if (t >= kFtStreamRef && t <= kFtStreamRefLast) return t - kFtStreamRef;
  if (t == kFtVariant) {
    // The reference lies behind the variant's tag, so a field too short for offset plus reference
    // cannot hold one and must not be read as if it did.
    if (row->size < kVariantValueOffset + sizeof(VrtlRef)) return -1;
    uint16_t tag = 0;
    std::memcpy(&tag, record + row->place, sizeof tag);
    const uint16_t vt = tag & kFieldTypeMask;
    if (vt < kFtStreamRef || vt > kFtStreamRefLast) return -1;
    *at = row->place + kVariantValueOffset;
    return vt - kFtStreamRef;
  }
  // This form carries no type itself; without a preceding row there is nothing to take it from.
  if (t != kFtStreamRefTyped || !previous) return -1;
  uint32_t v = 0;
  // At most four bytes are read and the rest of v stays zero, so on a little-endian machine a
  // two-byte field holding 11 gives 11. A longer field gives only its first four bytes.
  std::memcpy(&v, record + previous->place, std::min<size_t>(previous->size, sizeof v));
  return static_cast<int>(v);
}

// ---- The item object ----

void Item::CopyFrom(const Item& other) {
  if (&other == this) return;
  // The size comes from this item's class, so both items must be of the same kind. Stream
  // references are copied as they stand; the streams themselves are not duplicated.
  std::memcpy(record_, other.record_, class_->object_size);
  container_ = other.container_;
  level_ = other.level_;
}

// Resets the record only: container_ and level_ keep their values, so a cleared item can be used
// for the next lookup in the same place.
void Item::Clear() {
  std::memset(record_, 0, class_->object_size);
  SetDefaults();
}

void Item::CopyInto(Container& target) { Item_CopyTo(*this, target, kIndexBoth); }

// Fills the record from the other item through this index's descriptor, then loads by it. The
// container is switched even when the load finds nothing.
int Item::LoadFromEntry(Container& container, const Item& other, int index) {
  if (!has_index(index)) return 0;
  Key_CopyReduced(record_, this->index(index).desc, other.record());
  container_ = &container;
  return Item_Load(*this, index);
}

// Merges this one entry into the target level. A hiding entry takes away only the target's own
// visible entry, a deleted one removes the item or is stored as a marker, and a saved one replaces
// what is there. Lookups run on scratch, so this item's record stays intact as the source of the
// final store.
void Item::ApplyTo(int index, Container& target, uint32_t, Item& scratch, ItemMergeSet*) {
  const ItemIndex& idx = this->index(index);
  Item_CopyKeyLink(scratch, index, *this);
  scratch.set_container(&target);
  const uint16_t s = StateOf(state());
  if (s == kStateHiding) {
    // Hides only the target level's own entry.
    if (Item_StateVisible(Item_FindState(scratch.record(), idx, target)))
      Item_Delete(scratch.record(), idx, target, true);
    return;
  }
  // The streams this entry names are in the level it was read from.
  Container& from = level() ? *level() : *container();
  // The flag spares the lookup when the caller already knows that the key has no entry;
  // Items_CopyAll sets it only for a target without a parent, where no outer level could answer.
  const bool visible = !absent_in_target_ && Item_IsPresent(scratch, index);
  if (s == kStateDeleted) {
    // With nothing visible to remove, the marker itself is stored, so the target level still
    // records the deletion.
    if (visible)
      Item_Remove(scratch, index);
    else
      Item_StoreWithStreams(scratch.record(), idx, target, record(), from, stream_copier_);
    return;
  }
  // The item in the way is removed first, with its streams: the store that follows writes new
  // references and does not delete the streams the earlier entry named.
  if (visible) Item_Remove(scratch, index);
  Item_StoreWithStreams(scratch.record(), idx, target, record(), from, stream_copier_);
}

// Deletes the streams the index's entries own, then the whole tree. container_ is lent to the
// given container for the walk, because the cursor opens its tree in the item's container, and is
// put back at the end.
void Item::DropIndex(int index, Container& container, srv::ProgressRange* progress, const char* text) {
  if (!has_index(index)) return;
  const ItemIndex& idx = this->index(index);
  Container* own = container_;
  container_ = &container;
  {
    // The inner block ends the cursor before the tree under it is dropped.
    ItemCursor cursor;
    cursor.Start(*this, index, index, true, CursorStart::kFirst);
    uint32_t n = 0;
    // The walk takes entries in all states; the test inside picks those whose streams are to go.
    for (bool on = cursor.cursor()->state() == CursorState::kOnEntry; on; on = cursor.cursor()->Next()) {
      cursor.Current();
      // Only an entry the container stored itself (state 1) owns the streams
      // it names; a state-0 entry's streams belong to another level.
      if (StateOf(state()) == kStateSaved) Item_DeleteStreams(record_, idx, container);
      // Entries are counted only when progress is wanted. Each fiftieth one reports a fixed 50
      // percent, which serves to show the text and to let the user cancel.
      if (progress && text && ++n % 50 == 0) Report(progress, 50, text);
    }
  }
  Item_DropTree(idx, container);
  container_ = own;
}

// ---- On one B-tree ----

int Item_Find(void* record, const ItemIndex& index, Container& container) {
  BTree tree(container, index.tree);
  return tree.Find(index.desc, record) ? 1 : 0;
}

bool Item_Exists(const void* record, const ItemIndex& index, Container& container) {
  BTree tree(container, index.tree);
  return tree.Exists(index.desc, record);
}

uint16_t Item_Store(const void* record, const ItemIndex& index, Container& container, bool* split) {
  BTree tree(container, index.tree);
  return StateOf(tree.Store(index.desc, record, split));
}

// Takes the state returned by the store as that of the entry replaced, and tells whether that one
// was visible.
bool Item_StoreReplaced(const void* record, const ItemIndex& index, Container& container, bool* split) {
  return Item_StateVisible(Item_Store(record, index, container, split));
}

uint16_t Item_GetState(const void* record, const ItemIndex& index, Container& container) {
  BTree tree(container, index.tree);
  return StateOf(tree.GetState(index.desc, record));
}

uint16_t Item_FindState(void* record, const ItemIndex& index, Container& container) {
  BTree tree(container, index.tree);
  return StateOf(tree.FindState(index.desc, record));
}

// Walks the descriptor to its zero-type end row, keeping the row before at hand because a typed
// reference reads its stream type from that field.
void Item_DeleteStreams(void* record, const ItemIndex& index, Container& container) {
  uint8_t* r = static_cast<uint8_t*>(record);
  const FieldRow* previous = nullptr;
  for (const FieldRow* row = index.desc; row->type != 0; previous = row, ++row) {
    size_t at = 0;
    const int type = Item_RowStreamType(row, previous, r, &at);
    if (type < 0) continue;
    VrtlRef ref;
    std::memcpy(&ref, r + at, sizeof ref);
    // Page 0 means that the field names no stream.
    if (ref.page != 0) Vrtl_DeleteStream(container, ref, type);
    // Clearing the reference keeps a second pass over the same record from deleting the stream
    // twice. Only the record in memory changes; the entry in the tree is left to the caller.
    std::memset(r + at, 0, sizeof ref);
  }
}

// Without with_streams only the tree entry goes, and streams it names stay in the container; that
// suits a caller who has moved or dealt with them already.
void Item_Delete(void* record, const ItemIndex& index, Container& container, bool with_streams) {
  if (with_streams) {
    Container_DeleteItem(container, index, record);
    return;
  }
  BTree tree(container, index.tree);
  tree.Delete(index.desc, record);
}

// Leaves a marker in place of the item. With delete_streams the container does the work; otherwise
// the state is set in the caller's record, which is then stored as it stands.
void Item_MarkDeleted(void* record, const ItemIndex& index, Container& container, bool delete_streams, bool state2) {
  if (delete_streams) {
    Container_MarkItemDeleted(container, index, record, state2);
    return;
  }
  Key_SetRecordState(record, state2 ? kStateDeleted : kStateHiding);
  BTree tree(container, index.tree);
  tree.Store(index.desc, record);
}

// Stores an entry whose streams live in another container: the fields are copied, each stream is
// duplicated into the target, and the new references replace the old ones before the store. The
// caller's record therefore ends up naming the target's streams. The result tells whether a
// visible entry was replaced.
bool Item_StoreWithStreams(void* record, const ItemIndex& index, Container& container, const void* source_record,
                           Container& source_container, VrtlCopier* copier) {
  uint8_t* r = static_cast<uint8_t*>(record);
  if (source_record != record) Key_CopyFields(r, index.desc, source_record, kMaskAll);
  // Must be tested after the field copy, since the state looked at is the one in the destination
  // record.
  if (!Hidden(Key_RecordState(r))) {
    const FieldRow* previous = nullptr;
    for (const FieldRow* row = index.desc; row->type != 0; previous = row, ++row) {
      size_t at = 0;
      const int type = Item_RowStreamType(row, previous, r, &at);
      if (type < 0) continue;
      VrtlRef ref;
      std::memcpy(&ref, r + at, sizeof ref);
      if (ref.page == 0) continue;
      // A copier lets one caller run many stream copies through the same object; without it each
      // stream is copied by itself.
      const VrtlRef copy = copier ? copier->Copy(container, source_container, ref, type)
                                  : Vrtl_CopyStream(container, source_container, ref, type, type);
      std::memcpy(r + at, &copy, sizeof copy);
    }
  }
  return Item_StoreReplaced(r, index, container);
}

void Item_DropTree(const ItemIndex& index, Container& container) {
  BTree tree(container, index.tree);
  tree.Drop();
}

uint32_t Item_CountOfKind(int kind, int index, Container& container) {
  const ItemClassRecord* c = ItemKind_Class(kind);
  if (!c || index < 0 || index >= c->index_count) return 0;
  BTree tree(container, c->indexes[index].tree);
  // The page walk is given nothing to mark and is used only for the entry count it returns.
  uint32_t entries = 0;
  tree.MarkPages({}, 0, 0, &entries);
  return entries;
}

// ---- Through the levels ----

std::unique_ptr<Item> Item_CreateOfKind(int kind, Container* container) {
  // A kind may be in the table without a factory, so both cases give null; otherwise the caller
  // owns the new item.
  const ItemClassRecord* c = ItemKind_Class(kind);
  if (!c || !c->factory) return nullptr;
  return c->factory(container);
}

// Asks whether a lookup from the item's container succeeds, without recording the level it was
// found in; Item_FindHere does record it.
bool Item_IsPresent(Item& item, int index) {
  if (!item.container() || !item.has_index(index)) return false;
  return Container_LocateItem(*item.container(), item.index(index), item.record()) != nullptr;
}

// A cache hit answers without touching a tree. A miss falls through to the real lookup, whose
// answer is not put in the cache because the item has not been loaded.
bool Item_IsPresentCached(ItemCaches* caches, Item& item, int index) {
  ItemKindCache* cache = caches ? caches->For(item.kind_number()) : nullptr;
  if (cache && cache->Has(item, index)) return true;
  return Item_IsPresent(item, index);
}

bool Item_FindHere(Item& item, int index) {
  if (!item.container() || !item.has_index(index)) return false;
  Container* found = Container_FindItem(*item.container(), item.index(index), item.record(), false);
  if (found) item.set_level(found);
  return found != nullptr;
}

// The level is set only on success, so a failed load leaves the item's earlier level standing.
int Item_Load(Item& item, int index) {
  if (!item.container() || !item.has_index(index)) return 0;
  Container* found = Container_LoadItem(*item.container(), item.index(index), item.record());
  if (!found) return 0;
  item.set_level(found);
  return 1;
}

int Item_LoadCached(ItemCaches* caches, Item& item, int index) {
  ItemKindCache* cache = caches ? caches->For(item.kind_number()) : nullptr;
  if (cache && cache->Get(item, index)) return 1;
  if (!Item_Load(item, index)) return 0;
  if (cache) cache->Put(item, index);
  return 1;
}

// Loads through the given index, then through the other one to complete the fields. Only the first
// load decides the result. If the second finds nothing the first level is kept; if it succeeds,
// the item's level is the one found by that second load.
int Item_LoadFull(Item& item, int index) {
  if (!Item_Load(item, index)) return 0;
  if (item.kind().index_count < 2) return 1;
  const int other = index == 0 ? 1 : 0;
  Container* level = item.level();
  const int found = Item_Load(item, other);
  if (!found) item.set_level(level);
  return 1;
}

namespace {

// Writes the item under the selected indexes. The result is that of the last index written, not a
// combination, while split gathers the answers of all of them.
bool StoreSelected(Item& item, int selector, bool* split) {
  bool result = false;
  for (int i = 0; i < item.kind().index_count; ++i) {
    if (!Selects(selector, i)) continue;
    bool s = false;
    result = Container_StoreItemEx(*item.container(), item.index(i), item.record(), &s);
    // Only ever turns the flag on, so callers clear it beforehand.
    if (split) *split = *split || s;
  }
  // The entries now lie in the item's own container, so streams it names are to be looked for
  // there and not in the level it was read from.
  item.set_level(item.container());
  return result;
}

void CachePut(ItemCaches* caches, Item& item, int selector) {
  ItemKindCache* cache = caches ? caches->For(item.kind_number()) : nullptr;
  if (!cache) return;
  for (int i = 0; i < item.kind().index_count; ++i)
    if (Selects(selector, i)) cache->Put(item, i);
}

void CacheDrop(ItemCaches* caches, Item& item, int selector) {
  ItemKindCache* cache = caches ? caches->For(item.kind_number()) : nullptr;
  if (!cache) return;
  for (int i = 0; i < item.kind().index_count; ++i)
    if (Selects(selector, i)) cache->Drop(item, i);
}

// A setting written as a plain item: a value kept from it may be out of
// date (named settings keep the change counts; their own writers count by
// name).
void NoteSettingItem(const Item& item) {
  // The writers call this before they touch the tree, and for other kinds it does nothing.
  if (item.kind().kind == kKindRegistry) Settings_NoteAllChanged();
}

}  // namespace

// Forces the saved state, whatever state the item was loaded with. It takes no caches; Item_Put is
// the form that also updates them.
bool Item_Save(Item& item, int selector) {
  NoteSettingItem(item);
  item.set_state(kStateSaved);
  return StoreSelected(item, selector, nullptr);
}

bool Item_Put(Item& item, int selector, bool* split, ItemCaches* caches) {
  NoteSettingItem(item);
  item.set_state(kStateSaved);
  if (split) *split = false;
  const bool result = StoreSelected(item, selector, split);
  CachePut(caches, item, selector);
  return result;
}

// Keeps the state the caller has set, unlike Item_Put. Only a saved item may enter the cache,
// because a cache hit is taken to mean that the item is present; with another state the cached
// copy is dropped instead.
void Item_PutState(Item& item, int selector, bool* split, ItemCaches* caches) {
  NoteSettingItem(item);
  if (split) *split = false;
  StoreSelected(item, selector, split);
  if (StateOf(item.state()) == kStateSaved)
    CachePut(caches, item, selector);
  else
    CacheDrop(caches, item, selector);
}

void Item_Remove(Item& item, int selector, ItemCaches* caches) {
  NoteSettingItem(item);
  for (int i = 0; i < item.kind().index_count; ++i) {
    if (!Selects(selector, i)) continue;
    // One bit per index chooses the marker: with deletion_bits of 2, index 1 gets the deleted
    // state and index 0 the hiding one.
    const bool state2 = (item.kind().deletion_bits >> i) & 1;
    Item_MarkDeleted(item.record(), item.index(i), *item.container(), true, state2);
  }
  CacheDrop(caches, item, selector);
}

void Item_DeleteHere(Item& item, int selector, ItemCaches* caches) {
  NoteSettingItem(item);
  // Works on the level the item was read from, which may be further out than its container; an
  // item with no level falls back to the container.
  Container* level = item.level() ? item.level() : item.container();
  for (int i = 0; i < item.kind().index_count; ++i)
    if (Selects(selector, i)) Item_Delete(item.record(), item.index(i), *level, true);
  CacheDrop(caches, item, selector);
}

bool Item_CopyTo(Item& item, Container& target, int selector) {
  // Stream references are valid in the level the entry came from, so that level is the source of
  // the copies. Afterwards the record names the target's streams, and the level is changed to
  // match.
  Container* from = item.level() ? item.level() : item.container();
  bool result = false;
  for (int i = 0; i < item.kind().index_count; ++i)
    if (Selects(selector, i))
      result = Item_StoreWithStreams(item.record(), item.index(i), target, item.record(), *from);
  item.set_level(&target);
  return result;
}

// ---- Packing ----

size_t Item_PackEntry(const Item& item, int index, std::span<uint8_t> out) {
  return Key_PackAll(item.index(index).desc, item.record(), out);
}

bool Item_UnpackEntry(Item& item, int index, std::span<const uint8_t> entry) {
  return Key_UnpackAll(item.record(), item.index(index).desc, entry);
}

void Item_CopyKey(Item& item, int index, const Item& source) {
  Key_CopyKey(item.record(), item.index(index).desc, source.record());
}

void Item_CopyKeyLink(Item& item, int index, const Item& source) {
  Key_CopyReduced(item.record(), item.index(index).desc, source.record());
}

// ---- Item cache ----

void ItemKindCache::Init(int kind) {
  // Clearing first means that a kind without a cache ends with no entries and a null class_, which
  // the other methods treat as an empty cache.
  Destroy();
  const ItemClassRecord* c = ItemKind_Class(kind);
  if (!c || c->cache_entries == 0) return;
  class_ = c;
  entries_.resize(c->cache_entries);
  for (Entry& e : entries_) e.record.assign(c->object_size, 0);
  // A tag holds two things: the low two bits say for which indexes the record is valid, the rest
  // is a stamp of last use. Stamps thus go in steps of 4, and start at 4 so that a used entry
  // never looks as old as an empty one.
  stamp_ = 4;
}

void ItemKindCache::Destroy() {
  entries_.clear();
  class_ = nullptr;
}

void ItemKindCache::Clear() {
  // A zero tag is both invalid and the oldest possible, so Put takes these entries first; their
  // record buffers are kept.
  for (Entry& e : entries_) e.tag = 0;
}

uint16_t ItemKindCache::NextStamp() {
  // The 16-bit sum wraps from 65532 to 0, which is the case handled below.
  stamp_ = static_cast<uint16_t>(stamp_ + 4);
  if (stamp_ == 0) {
    // The stamps start over: every entry keeps its validity and becomes as
    // old as any other.
    stamp_ = 4;
    // Drops the stamp and keeps the validity bits: 0x1236 becomes 2, still valid for index 1.
    for (Entry& e : entries_) e.tag &= 3;
  }
  return stamp_;
}

// An entry counts only if it was filled through this same index; fields belonging to the other
// index alone may hold leftovers.
ItemKindCache::Entry* ItemKindCache::Match(const Item& item, int index) {
  if (!class_ || index < 0 || index >= class_->index_count) return nullptr;
  const FieldDescriptor desc = class_->indexes[index].desc;
  const uint16_t bit = static_cast<uint16_t>(1u << index);
  for (Entry& e : entries_)
    if ((e.tag & bit) && Key_SameKey(e.record.data(), desc, item.record())) return &e;
  return nullptr;
}

// Stores the item's fields for one index. An entry already holding the same key is extended, so
// one valid for index 0 (bits 1) becomes valid for both (bits 3) after a Put for index 1.
// Otherwise the entry with the smallest tag is overwritten.
void ItemKindCache::Put(const Item& item, int index) {
  if (!class_ || index < 0 || index >= class_->index_count) return;
  const FieldDescriptor desc = class_->indexes[index].desc;
  const uint16_t bit = static_cast<uint16_t>(1u << index);
  Entry* target = nullptr;
  for (Entry& e : entries_)
    if ((e.tag & 3) && Key_SameKey(e.record.data(), desc, item.record())) {
      target = &e;
      break;
    }
  uint16_t bits = bit;
  if (target) {
    bits = static_cast<uint16_t>((target->tag & 3) | bit);
  } else {
    // Empty entries have tag 0 and win over any used one; after them the least recently used goes.
    // The list cannot be empty here, since class_ is set only for a kind with cache entries.
    target = &*std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  }
  Key_CopyFields(target->record.data(), desc, item.record(), kMaskAll);
  target->container = item.container();
  target->level = item.level();
  const uint16_t stamp = NextStamp();
  // The tag is written after NextStamp, because a wrap there strips the stamps of all entries,
  // this one included.
  target->tag = static_cast<uint16_t>(stamp | bits);
}

// Being asked about counts as use: the entry gets a fresh stamp and is replaced later.
bool ItemKindCache::Has(const Item& item, int index) {
  Entry* e = Match(item, index);
  if (!e) return false;
  const uint16_t bits = e->tag & 3;
  const uint16_t stamp = NextStamp();
  e->tag = static_cast<uint16_t>(stamp | bits);
  return true;
}

bool ItemKindCache::Get(Item& item, int index) {
  Entry* e = Match(item, index);
  if (!e) return false;
  const uint16_t bits = e->tag & 3;
  const uint16_t stamp = NextStamp();
  e->tag = static_cast<uint16_t>(stamp | bits);
  // Only the fields of this index are copied back, together with the container and level the item
  // had when it was cached; the caller's own container is overwritten.
  Key_CopyFields(item.record(), class_->indexes[index].desc, e->record.data(), kMaskAll);
  item.set_container(e->container);
  item.set_level(e->level);
  return true;
}

void ItemKindCache::Drop(const Item& item, int index) {
  if (!class_ || index < 0 || index >= class_->index_count) return;
  const FieldDescriptor desc = class_->indexes[index].desc;
  const uint16_t bit = static_cast<uint16_t>(1u << index);
  // A match is invalidated for both indexes, not just the one asked for, and the search goes on so
  // that no second copy of the key survives.
  for (Entry& e : entries_)
    if ((e.tag & bit) && Key_SameKey(e.record.data(), desc, item.record())) e.tag = 0;
}

ItemCaches::ItemCaches() {
  for (int k = 0; k < kItemCacheKinds; ++k) caches_[k].Init(k);
}

ItemCaches::~ItemCaches() = default;

ItemKindCache* ItemCaches::For(int kind) {
  // Kinds beyond the cached range and kinds with no entries look the same to callers: no cache.
  if (kind < 0 || kind >= kItemCacheKinds || caches_[kind].size() == 0) return nullptr;
  return &caches_[kind];
}

void ItemCaches::ClearAll() {
  for (ItemKindCache& c : caches_) c.Clear();
}

// ---- Cursors ----

int ItemCursor::Start(Item& item, int index, int wanted, bool all_states, CursorStart mode) {
  Reset();
  item_ = &item;
  index_ = index;
  wanted_ = wanted;
  cursor_ = std::make_unique<BTreeCursor>(*item.container(), item.index(index).tree);
  return cursor_->Start(item.index(index).desc, item.record(), all_states, mode);
}

Item* ItemCursor::Current() {
  if (!cursor_ || !cursor_->Current()) return nullptr;
  item_->set_level(&cursor_->tree().container());
  if (wanted_ != index_ && item_->has_index(wanted_)) {
    // Completed through the other index; the entry's own state stays the
    // item's.
    const uint16_t state = item_->state();
    Container* level = item_->level();
    // This load may find the item in another level and sets state and level from there, hence the
    // saving and restoring around it. Its result is not looked at: an entry with no partner in the
    // other index is still returned.
    Item_Load(*item_, wanted_);
    item_->set_state(state);
    item_->set_level(level);
  }
  return item_;
}

void ItemCursor::Reset() {
  if (cursor_) cursor_->Reset();
  cursor_.reset();
}

// ---- The merged walk ----

ItemRange::ItemRange(int kind, Container& innermost, int index, int wanted, bool all_states)
    : index_(nullptr), all_states_(all_states) {
  const ItemClassRecord* c = ItemKind_Class(kind);
  if (!c || !c->factory || index < 0 || index >= c->index_count)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2811, kMsgInvalidData);
  index_ = &c->indexes[index];
  // Position 0 is the innermost level and each later one is its parent; the lookup rule in Settle
  // relies on this order. Each level gets its own item, so that cursors do not overwrite each
  // other's records.
  for (Container* level = &innermost; level; level = level->parent()) {
    Level l;
    l.item = c->factory(level);
    levels_.push_back(std::move(l));
  }
  // The cursors see all states even when the range shows only visible ones, since Settle needs the
  // deleted and hiding entries to know what they cover.
  for (Level& l : levels_) l.cursor.Start(*l.item, index, wanted, true, CursorStart::kFirst);
  // No entry is current yet; the walk begins with First, Last or Seek.
  for (Level& l : levels_) l.cursor.cursor()->Reset();
}

ItemRange::~ItemRange() = default;

void ItemRange::Refresh(Level& l) { l.on = l.cursor.cursor()->state() == CursorState::kOnEntry; }

bool ItemRange::First() {
  for (Level& l : levels_) {
    l.cursor.cursor()->First();
    Refresh(l);
  }
  forward_ = true;
  return Settle(true);
}

bool ItemRange::Last() {
  for (Level& l : levels_) {
    l.cursor.cursor()->Last();
    Refresh(l);
  }
  forward_ = false;
  return Settle(false);
}

bool ItemRange::Next() { return Move(true); }
bool ItemRange::Prev() { return Move(false); }

// Between calls each level stands on the current key or on its first entry past it in the walk's
// direction. With levels on 5 and 7 and 5 shown, Next steps only the first, while Prev steps both:
// the second must go from 7 back to its last entry below 5.
bool ItemRange::Move(bool forward) {
  if (forward != forward_ || current_ < 0) {
    // Turning round (or moving from no current key): every level steps, so
    // that each stands on its first entry past the old key in the new
    // direction.
    for (Level& l : levels_) {
      if (forward)
        l.cursor.cursor()->Next();
      else
        l.cursor.cursor()->Prev();
      Refresh(l);
    }
  } else {
    // The levels on the current key step; the others already stand past it.
    const std::span<const uint8_t> key = levels_[static_cast<size_t>(current_)].cursor.cursor()->Entry();
    // The key is copied because stepping the current level's cursor would change the bytes it is
    // compared with.
    std::vector<uint8_t> held(key.begin(), key.end());
    for (Level& l : levels_) {
      if (!l.on || Key_CompareEntries(index_->desc, l.cursor.cursor()->Entry(), held) != 0) continue;
      if (forward)
        l.cursor.cursor()->Next();
      else
        l.cursor.cursor()->Prev();
      Refresh(l);
    }
  }
  forward_ = forward;
  return Settle(forward);
}

// Finds the next key to show from where the cursors stand. It takes the nearest key over the
// levels, decides which level answers for it, and if none does, steps past that key and tries
// again. When every level has run out it returns false with current_ at -1.
bool ItemRange::Settle(bool forward) {
  for (;;) {
    current_ = -1;
    // The nearest key in the direction of the walk among the levels.
    int best = -1;
    for (size_t i = 0; i < levels_.size(); ++i) {
      if (!levels_[i].on) continue;
      if (best < 0) {
        best = static_cast<int>(i);
        continue;
      }
      const int c = Key_CompareEntries(index_->desc, levels_[i].cursor.cursor()->Entry(),
                                       levels_[static_cast<size_t>(best)].cursor.cursor()->Entry());
      // Strict comparison leaves a tie with the inner level; levels on the same key are sorted out
      // by the rule below.
      if (forward ? c < 0 : c > 0) best = static_cast<int>(i);
    }
    if (best < 0) return false;
    const std::vector<uint8_t> key(levels_[static_cast<size_t>(best)].cursor.cursor()->Entry().begin(),
                                   levels_[static_cast<size_t>(best)].cursor.cursor()->Entry().end());
    auto on_key = [&](size_t i) {
      return levels_[i].on && Key_CompareEntries(index_->desc, levels_[i].cursor.cursor()->Entry(), key) == 0;
    };
    // The lookup rule over the levels, innermost first.
    int shown = -1;
    for (size_t i = 0; i < levels_.size(); ++i) {
      if (!on_key(i)) continue;
      const uint16_t s = Key_EntryState(levels_[i].cursor.cursor()->Entry());
      // With all states wanted, the innermost entry on the key is shown whatever its state.
      if (all_states_ || Item_StateVisible(s)) {
        shown = static_cast<int>(i);
        break;
      }
      // A deleted entry ends the search: entries further out are covered by it.
      if (s == kStateDeleted) break;
      // With a hiding entry in level 0 and saved ones in levels 1 and 2, this and the loop's own
      // step lead to level 2, which is shown.
      if (s == kStateHiding) ++i;  // the next level out is passed over
    }
    if (shown >= 0) {
      current_ = shown;
      return true;
    }
    // Nothing to show for this key: every level on it steps on.
    for (size_t i = 0; i < levels_.size(); ++i) {
      if (!on_key(i)) continue;
      if (forward)
        levels_[i].cursor.cursor()->Next();
      else
        levels_[i].cursor.cursor()->Prev();
      Refresh(levels_[i]);
    }
  }
}

// True only if the item's own key is shown. On a miss the range may still stand on the nearest
// shown entry in the chosen direction, so a caller may ignore the result and walk on from there.
bool ItemRange::Seek(const Item& item, bool backwards) {
  for (Level& l : levels_) {
    l.cursor.cursor()->Seek(item.record(), backwards);
    Refresh(l);
  }
  forward_ = !backwards;
  if (!Settle(forward_)) return false;
  const Level& shown = levels_[static_cast<size_t>(current_)];
  return Key_CompareItem(item.record(), index_->desc, shown.cursor.cursor()->Entry()) == 0 &&
         (all_states_ || Item_StateVisible(Key_EntryState(shown.cursor.cursor()->Entry())));
}

// Unpacks the entry into the item of the level that answered. The range owns that item, and a
// later call for the same level overwrites it.
Item* ItemRange::Current() {
  if (current_ < 0) return nullptr;
  return levels_[static_cast<size_t>(current_)].cursor.Current();
}

std::unique_ptr<ItemRange> Infobase_OpenItemRange(Container& current, int kind, int index, int wanted,
                                                  const Item* start, int mode) {
  auto range = std::make_unique<ItemRange>(kind, current, index, wanted, false);
  // Whether the start key was found is not reported; the range then begins at its neighbour, or
  // has no current item if there is none.
  if (start)
    range->Seek(*start, mode != 0);
  else if (mode == 0)
    range->First();
  else
    range->Last();
  return range;
}

void ItemRange_FreeChain(std::unique_ptr<ItemRange>& chain) { chain.reset(); }

// ---- Copying a level ----

void Items_CopyAll(Container& source, ItemMergeSet* set, Container& target, srv::ProgressFn progress,
                   intptr_t client, bool source_discarded) {
  srv::ProgressRange range;
  range.callback = progress;
  range.client = client;
  // Without a callback this stays null, which turns off the reports and also the counting pass,
  // whose total serves only the percentages.
  srv::ProgressRange* report = progress ? &range : nullptr;
  const uint32_t copy_number = target.GetChangeCount() + 1;

  // Sizing: the entries of every kind, and the set's records, which the term
  // merges walk.
  uint64_t total = 0;
  if (report) {
    Report(report, 0, "CAI-0");
    for (int kind = 0; kind < kItemKindCount; ++kind) {
      for (int i = 0; i < ItemKind_Class(kind)->index_count; ++i) total += Item_CountOfKind(kind, i, source);
      // Sizing takes up roughly the first five percent: kind 10 reports 50 / 22, which is 2.
      Report(report, static_cast<uint32_t>(kind * 5 / 22), "CAI-0");
    }
    if (set) total += set->Count();
  }

  // The container-item stream.
  constexpr uint16_t kContainerStream = 2;
  constexpr int kContainerStreamType = 11;
  // The stream is copied whole if the target has none. If both have one they are combined, which
  // needs the merge set.
  const VrtlRef from = source.GetStreamRef(kContainerStream);
  if (from.page != 0) {
    const VrtlRef to = target.GetStreamRef(kContainerStream);
    if (to.page == 0) {
      target.SetStreamRef(kContainerStream,
                          Vrtl_CopyStream(target, source, from, kContainerStreamType, kContainerStreamType));
    } else {
      if (!set) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2812, kMsgInvalidData);
      target.SetStreamRef(kContainerStream, set->CombineContainerStreams(target, to, source, from));
      // The target's former stream is an input of the combining, so it can go only after the new
      // one is in place.
      Vrtl_DeleteStream(target, to, kContainerStreamType);
    }
  }

  uint64_t done = 0;
  char text[32];
  // The entries' streams, copied one after another in the order the walks
  // meet them.
  VrtlCopier copier;
  for (int kind = 0; kind < kItemKindCount; ++kind) {
    const ItemClassRecord& c = *ItemKind_Class(kind);
    for (int i = 0; i < c.index_count; ++i) {
      std::unique_ptr<Item> from_item = Item_CreateOfKind(kind, &source);
      std::unique_ptr<Item> to_item = Item_CreateOfKind(kind, &target);
      from_item->set_stream_copier(&copier);
      // The number falls as the work goes on: kind 0, index 0 gives 45, and kind 3, index 1 gives
      // 38.
      std::snprintf(text, sizeof text, "CAI-01-%d", 45 - 2 * kind - i);
      {
        // The source's keys come in ascending order, and the copy of one
        // stores only that key in the target's tree. So with the target's
        // first entry not below an earlier key at hand (any state), every
        // later key below it has no entry there, and its merge needs no look
        // of its own: new records after the target's last one, or settings
        // filed before the same few names, cost one look for the whole run
        // instead of one each. Only where the target alone answers lookups.
        const ItemIndex& idx = from_item->index(i);
        const bool hint = target.parent() == nullptr;
        // next holds the target's entry found by the last look; next_is_end says that the look ran
        // past the last entry, after which no further look is needed.
        bool have_next = false, next_is_end = false;
        std::vector<uint8_t> next;
        ItemCursor cursor;
        cursor.Start(*from_item, i, i, true, CursorStart::kFirst);
        for (bool on = cursor.cursor()->state() == CursorState::kOnEntry; on; on = cursor.cursor()->Next()) {
          cursor.Current();
          bool absent = false;
          if (hint) {
            const std::span<const uint8_t> entry = cursor.cursor()->Entry();
            // With source keys 3, 5, 9 and a target holding only 7, the look for 3 finds 7, 5 is
            // below it and needs none, and 9 looks again and finds the end.
            if (!have_next || (!next_is_end && Key_CompareEntries(idx.desc, entry, next) >= 0)) {
              // Bound to the source's record for its key only: nothing is
              // unpacked into it.
              BTreeCursor seek(target, idx.tree);
              // A negative result is taken to mean that the cursor stopped below the key, so one
              // step brings it to the first entry above.
              if (seek.Start(idx.desc, from_item->record(), true, CursorStart::kKey) < 0) seek.Next();
              next_is_end = seek.state() != CursorState::kOnEntry;
              // The bytes are copied out because the seek cursor ends with this block.
              if (!next_is_end) next.assign(seek.Entry().begin(), seek.Entry().end());
              have_next = true;
            }
            // An equal key is not absent; ApplyTo then does its own lookup and handles the entry
            // found.
            absent = next_is_end || Key_CompareEntries(idx.desc, entry, next) < 0;
          }
          from_item->set_absent_in_target(absent);
          from_item->ApplyTo(i, target, copy_number, *to_item, set);
          // The flag holds for this one entry only and is cleared so that no later use of the item
          // skips its lookup.
          from_item->set_absent_in_target(false);
          // Copying covers 5 to 99 percent: with a total of 200, entry 100 reports 5 + 47 = 52.
          // The max avoids a division by zero when nothing was counted.
          if (report && ++done % 50 == 0)
            Report(report, static_cast<uint32_t>(5 + done * 94 / std::max<uint64_t>(total, 1)), text);
        }
      }
      // The source's pages are given back before its streams go.
      copier.Release();
      from_item->set_stream_copier(nullptr);
      // The index is emptied only after all its entries are in the target, as their streams are
      // read from the source until then. A source about to be discarded needs no such work.
      if (!source_discarded) from_item->DropIndex(i, source, report, text);
    }
  }
  // The page-write count moves with the items.
  if (const uint64_t writes = source.GetPageWriteCount()) {
    target.AddPageWriteCount(writes);
    // The unsigned negation wraps, so adding it subtracts: a count of 7 plus (0 - 7) comes to 0.
    source.AddPageWriteCount(0 - writes);
  }
  // The callback can still cancel here, although all items have been copied by then.
  Report(report, 100, "CAI-100");
}

}  // namespace kelto::store
