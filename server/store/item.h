// Items: everything an infobase stores above its pages. An item is an object
// of one of 23 kinds (item_kinds.h, lock_items.h) over an item record: the
// u16 entry state followed by the kind's fields (keys.h). A kind stores its
// items in one or two B-trees of a container, its indexes; index 0 is the
// primary one. Containers are chained save levels (container_items.h): an
// item is looked up level by level from its own container outwards, and the
// newest level's entry hides the older levels' entries of the same key.
//
// This layer holds the class record of a kind and the table of kinds, the
// item object with its virtual operations, the item operations on one B-tree
// and through the levels, the per-kind item cache, the cursors, the merged
// walk over all levels (ItemRange) and the copy of every item of a level into
// the level below at a save (Items_CopyAll).
//
// Nothing here takes a lock: the item caches belong to one infobase and the
// walks over all items run under the server's query lock held by callers.
// Errors of the B-trees, streams and pages are thrown through; cursors and
// walks release their pages on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/srvutil/progress.h"
#include "server/store/btree.h"
#include "server/store/container.h"
#include "server/store/container_items.h"
#include "server/store/keys.h"

namespace kelto::store {

// ---- Kinds (stored: kind numbers name B-trees and log records) ----

inline constexpr int kItemKindCount = 23;  // kinds 0 to 22
inline constexpr int kItemCacheKinds = 22; // an infobase keeps caches for kinds 0 to 21

enum ItemKind : int {
  kKindRecord = 0,
  kKindResource = 1,
  kKindField = 2,
  kKindLevel = 3,
  kKindHeading = 4,
  kKindDoubleTerm = 5,
  kKindLongTerm = 6,
  kKindUserTerm = 7,
  kKindTextTerm = 8,
  kKindSortedValue = 9,
  kKindContainer = 10,
  kKindOldText = 11,
  kKindRecordMap = 12,
  kKindTextChange = 13,
  kKindRegistry = 14,
  kKindLockNamedId = 15,   // lock kinds: lock_items.h
  kKindLockNamedName = 16,
  kKindLockLevelId = 17,
  kKindLockLevelName = 18,
  kKindLockResourceId = 19,
  kKindLockResourceName = 20,
  kKindLockPosition = 21,
  kKindLockName = 22,
};

// Index selectors of the operations that work on several indexes.
inline constexpr int kIndex0 = 0;
inline constexpr int kIndex1 = 1;
inline constexpr int kIndexBoth = 2;

class Item;
class LanguageModule;  // language_module.h
class VrtlCopier;      // stream.h
using ItemFactory = std::unique_ptr<Item> (*)(Container* container);

// The class record of a kind. The records are data: one table row per kind,
// filled once per process from the kinds' tables.
struct ItemClassRecord {
  const ItemIndex* indexes = nullptr;  // index_count rows: B-tree number and descriptor
  ItemFactory factory = nullptr;       // makes an item of the kind for a container
  uint16_t kind = 0;                   // kind number
  uint16_t index_count = 0;            // 1 or 2
  uint16_t object_size = 0;            // bytes of the item record
  uint16_t deletion_bits = 0;          // bit i: a deletion in index i is written with state 2, else 3
  uint16_t merge_bits = 0;             // bit i: container items combine the sets of index i at a merge
  uint16_t cache_entries = 0;          // entries of the kind's item cache (0: no cache)
  uint16_t record_type = 0;            // lock kinds: the backup-log entry kind; 0 for the others
  const char* printed_name = nullptr;  // name in the integrity report, or null
};

// The class record of a kind, null outside 0 to 22. The table is filled on
// first use and never changes afterwards.
const ItemClassRecord* ItemKind_Class(int kind);
// The kind's printed name, "Unknown Btree Type" for kinds without one.
const char* ItemKind_PrintedName(int kind);

// ---- What a merge of term and container sets needs from its caller ----

// The streams of a term or container entry that a merge combines.
struct ItemSetStreams {
  VrtlRef set;        // the record set
  VrtlRef frequency;  // text terms: the frequency set
  VrtlRef offsets;    // text terms: the offset data
  uint32_t count = 0; // records in the set
};

// The record set handed to Items_CopyAll: the records of the level being
// merged together with its deleted records. The record-set layer above the
// store implements it over its own sets; the store only asks it to count
// and to combine.
class ItemMergeSet {
 public:
  virtual ~ItemMergeSet() = default;
  // The number of records of the set (it sizes the progress ranges).
  virtual uint64_t Count() = 0;
  // Writes into `target` the set of `base` (streams of `target`) with the
  // records of this set taken out and those of `insert` (streams of
  // `source`) put in: for the records the merged level holds, its own set
  // replaces the older one. `side_streams`: text terms, whose frequency and
  // offset streams follow the records. The old streams of `base` stay; the
  // caller deletes them.
  virtual ItemSetStreams Combine(Container& target, const ItemSetStreams& base, Container& source,
                                 const ItemSetStreams& insert, bool side_streams) = 0;
  // A new stream in `target` of type 11 that combines the container-item
  // stream (numbered stream 2) of both containers.
  virtual VrtlRef CombineContainerStreams(Container& target, VrtlRef target_ref, Container& source,
                                          VrtlRef source_ref) = 0;
};

// What a reconcile of one item against its master needs of the infobase
// (named_items.h): the language module that makes the names' sort keys, and
// where a level's reconcile notes that the headings must be rebuilt.
struct ItemReconcileContext {
  LanguageModule* language = nullptr;  // not owned
  bool headings_stale = false;         // set by a level's reconcile
};

// ---- The item object ----

// An item: its kind's class record, the container it belongs to, the level
// it was last found or stored in, and its record (owned by the derived
// kind). Not copyable: the record is reached through a pointer into the
// derived object.
class Item {
 public:
  virtual ~Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // ---- Virtual operations ----
  // Stores the item with its streams into `target` (all indexes); `target`
  // becomes its level.
  virtual void CopyInto(Container& target);
  // Merges this entry (of `index`, read from a level being saved) into the
  // enclosing container `target`; `scratch` is an item of the same kind that
  // the merge may use. `set`: the merged level's records (may be null).
  virtual void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set);
  // Deletes the streams of every entry of one index of the kind in
  // `container` and drops that B-tree. Reports through `progress` with
  // `text` when given.
  virtual void DropIndex(int index, Container& container, srv::ProgressRange* progress, const char* text);
  // 1 for kinds that take part in shadow reconcile.
  virtual int TakesPart() const { return 0; }
  // The kind's reconcile of this (shadow) item against the master's version
  // with the caller's action flags; answers whether a leaf split happened.
  // 0 for kinds without one.
  virtual int Reconcile(ItemReconcileContext&, uint32_t /*flags*/, Item& /*master*/) { return 0; }
  // Order of two items of the kind for reconcile; 0 for kinds without one.
  virtual int CompareReconcileKey(const Item&) const { return 0; }
  // Takes the key and link fields of `index` from `other` and loads the item
  // through the levels of `container`: 1 when found. 0 for an index the kind
  // does not have.
  virtual int LoadFromEntry(Container& container, const Item& other, int index);

  // ---- Record and bookkeeping ----
  uint8_t* record() { return record_; }
  const uint8_t* record() const { return record_; }
  uint16_t state() const { return Key_RecordState(record_); }
  void set_state(uint16_t state) { Key_SetRecordState(record_, state); }
  const ItemClassRecord& kind() const { return *class_; }
  int kind_number() const { return class_->kind; }
  const ItemIndex& index(int i) const { return class_->indexes[i]; }
  bool has_index(int i) const { return i >= 0 && i < class_->index_count; }
  Container* container() const { return container_; }
  void set_container(Container* c) { container_ = c; }
  Container* level() const { return level_; }
  void set_level(Container* c) { level_ = c; }
  // Set by a copy that knows `target` of the next ApplyTo has no entry of
  // this item's key in any state (the base merge then skips its look there).
  bool absent_in_target() const { return absent_in_target_; }
  void set_absent_in_target(bool absent) { absent_in_target_ = absent; }
  // Set by a copy of many entries of one level: the base merge copies the
  // streams an entry names through it (none: each copied on its own).
  VrtlCopier* stream_copier() const { return stream_copier_; }
  void set_stream_copier(VrtlCopier* copier) { stream_copier_ = copier; }
  // Copies another item's record and bookkeeping (same kind).
  void CopyFrom(const Item& other);
  // Clears the record (state 0, every field zero) and sets the kind's
  // defaults.
  void Clear();

 protected:
  Item(const ItemClassRecord& cls, uint8_t* record, Container* container)
      : record_(record), container_(container), level_(nullptr), class_(&cls) {}
  // The kind's defaults after a clear (a registry value's type tag).
  virtual void SetDefaults() {}

 private:
  uint8_t* record_;              // the derived kind's record, not owned
  Container* container_;         // the container the item belongs to, not owned
  Container* level_;             // where it was last found or stored, not owned
  bool absent_in_target_ = false;  // see absent_in_target()
  VrtlCopier* stream_copier_ = nullptr;  // see stream_copier(), not owned
  const ItemClassRecord* class_; // the kind's class record (process table)
};

// The item of a kind over a record struct `Rec` whose first member is the
// u16 state.
template <class Rec>
class ItemOf : public Item {
 public:
  Rec& rec() { return rec_; }
  const Rec& rec() const { return rec_; }

 protected:
  ItemOf(const ItemClassRecord& cls, Container* container) : Item(cls, reinterpret_cast<uint8_t*>(&rec_), container) {}
  Rec rec_{};  // the item record
};

// ---- Item operations on one B-tree of one container ----

// 1 with the entry unpacked, 0 when there is none (any state).
int Item_Find(void* record, const ItemIndex& index, Container& container);
bool Item_Exists(const void* record, const ItemIndex& index, Container& container);
// Stores the whole record; the previous state (7 for a new entry).
uint16_t Item_Store(const void* record, const ItemIndex& index, Container& container, bool* split);
// True when the entry replaced was in state 0 or 1.
bool Item_StoreReplaced(const void* record, const ItemIndex& index, Container& container, bool* split = nullptr);
// The state of the entry, 7 when there is none; FindState also unpacks.
uint16_t Item_GetState(const void* record, const ItemIndex& index, Container& container);
uint16_t Item_FindState(void* record, const ItemIndex& index, Container& container);
// Removes the entry; `with_streams`: the streams its fields name go too.
void Item_Delete(void* record, const ItemIndex& index, Container& container, bool with_streams);
// Stores the record as a deletion marker (state 2 with `state2`, else 3).
// With `delete_streams`, the streams of a replaced entry in state 1 (stored
// by this container) are deleted.
void Item_MarkDeleted(void* record, const ItemIndex& index, Container& container, bool delete_streams, bool state2);
// Deletes every stream the record's fields name and clears the references.
void Item_DeleteStreams(void* record, const ItemIndex& index, Container& container);
// Copies the source record's fields (when it is another record); unless the
// state is 2 or 3 copies every stream it names from `source_container` into
// `container` (through `copier` when given); stores the record. True when a
// visible entry was replaced.
bool Item_StoreWithStreams(void* record, const ItemIndex& index, Container& container, const void* source_record,
                           Container& source_container, VrtlCopier* copier = nullptr);
// Drops the B-tree (root 0).
void Item_DropTree(const ItemIndex& index, Container& container);
// The number of entries of one index of a kind in the container, every state.
uint32_t Item_CountOfKind(int kind, int index, Container& container);

// ---- Item operations through the levels ----

class ItemCaches;

// A new item of the kind for the container, null when the kind has none.
std::unique_ptr<Item> Item_CreateOfKind(int kind, Container* container);
// True when some level holds a visible entry.
bool Item_IsPresent(Item& item, int index);
bool Item_IsPresentCached(ItemCaches* caches, Item& item, int index);
// Finds the entry in the item's own container only; remembers the level.
bool Item_FindHere(Item& item, int index);
// 1 with the item unpacked from the level that holds a visible entry, which
// becomes its level; 0 when no level does.
int Item_Load(Item& item, int index);
int Item_LoadCached(ItemCaches* caches, Item& item, int index);
// Loads through `index` and completes the fields of the other index.
int Item_LoadFull(Item& item, int index);
// State 1, stored into each selected index of the item's container; the
// result of the last store (a visible entry replaced).
bool Item_Save(Item& item, int selector);
// As Item_Save, the split flags ORed, the item put into the cache.
bool Item_Put(Item& item, int selector, bool* split = nullptr, ItemCaches* caches = nullptr);
// Stores with the state unchanged; a state-1 item goes into the cache,
// another leaves it.
void Item_PutState(Item& item, int selector, bool* split = nullptr, ItemCaches* caches = nullptr);
// Marks the item deleted in each selected index of its container (state by
// the kind's deletion bits) and takes it out of the cache.
void Item_Remove(Item& item, int selector, ItemCaches* caches = nullptr);
// Deletes the entries with their streams from the level the item was found
// in, and takes it out of the cache.
void Item_DeleteHere(Item& item, int selector, ItemCaches* caches = nullptr);
// Stores the item with its streams into `target` from the level it was
// found in; `target` becomes its level.
bool Item_CopyTo(Item& item, Container& target, int selector);

// ---- Packing ----
size_t Item_PackEntry(const Item& item, int index, std::span<uint8_t> out);
bool Item_UnpackEntry(Item& item, int index, std::span<const uint8_t> entry);
// Key fields only, state 2.
void Item_CopyKey(Item& item, int index, const Item& source);
// Key and link fields.
void Item_CopyKeyLink(Item& item, int index, const Item& source);

// ---- The item cache of one kind ----

// A small cache of recently used items of one kind: each entry is valid for
// index 0, index 1 or both; the entry with the lowest use stamp makes room.
class ItemKindCache {
 public:
  ItemKindCache() = default;
  ItemKindCache(const ItemKindCache&) = delete;
  ItemKindCache& operator=(const ItemKindCache&) = delete;

  void Init(int kind);
  void Destroy();
  void Clear();
  void Put(const Item& item, int index);
  bool Has(const Item& item, int index);
  // Copies the cached fields of the index into the item.
  bool Get(Item& item, int index);
  void Drop(const Item& item, int index);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<uint8_t> record;   // the kind's record
    Container* container = nullptr;
    Container* level = nullptr;
    uint16_t tag = 0;  // bits 0-1: indexes the copy is valid for; the rest: use stamp
  };
  Entry* Match(const Item& item, int index);
  uint16_t NextStamp();

  const ItemClassRecord* class_ = nullptr;  // null: no cache
  std::vector<Entry> entries_;
  uint16_t stamp_ = 4;  // grows by 4 per use
};

// The item caches of one open infobase (kinds 0 to 21), emptied after every
// rollback of one of its levels (it is their rollback listener) and at
// every save.
class ItemCaches final : public RollbackListener {
 public:
  ItemCaches();
  ~ItemCaches();
  ItemCaches(const ItemCaches&) = delete;
  ItemCaches& operator=(const ItemCaches&) = delete;

  // The cache of a kind; null for kinds without one.
  ItemKindCache* For(int kind);
  void ClearAll();
  void OnRollback() override { ClearAll(); }

 private:
  ItemKindCache caches_[kItemCacheKinds];
};

// ---- Cursors ----

// A cursor over one index of the item's container that unpacks into the
// item.
class ItemCursor {
 public:
  ItemCursor() = default;
  ItemCursor(const ItemCursor&) = delete;
  ItemCursor& operator=(const ItemCursor&) = delete;
  ItemCursor(ItemCursor&&) = default;
  ItemCursor& operator=(ItemCursor&&) = default;

  // Walks `index` of item.container(); `wanted`: the index whose fields the
  // caller wants (the other index completes them). Returns the start's
  // comparison (CursorStart::kKey: 0 on an exact key).
  int Start(Item& item, int index, int wanted, bool all_states, CursorStart mode);
  // The item with the current entry unpacked, or null off the entries.
  Item* Current();
  void Reset();

  BTreeCursor* cursor() const { return cursor_.get(); }
  Item* item() const { return item_; }
  int index() const { return index_; }

 private:
  std::unique_ptr<BTreeCursor> cursor_;  // over the item's container
  Item* item_ = nullptr;                 // not owned
  int index_ = 0;                        // the index walked
  int wanted_ = 0;                       // the index the caller wants
};

// The merged walk over one index of a kind through a chain of save levels:
// each key once, from the innermost level that has an entry for it, chosen
// by the lookup rule (a state-2 entry ends the search for its key, a
// state-3 entry passes over the next level out). Keys whose lookup finds no
// visible entry are stepped over unless all states are asked for (then the
// innermost entry of each key is shown, whatever its state).
class ItemRange {
 public:
  // `innermost`: the level walked first; the chain runs outwards through the
  // parent links. Not positioned yet.
  ItemRange(int kind, Container& innermost, int index, int wanted, bool all_states);
  ~ItemRange();
  ItemRange(const ItemRange&) = delete;
  ItemRange& operator=(const ItemRange&) = delete;

  // Each answers true when an item is current afterwards.
  bool First();
  bool Last();
  bool Next();
  bool Prev();
  // Positions at the item's key (backwards: the last key not above it);
  // true on an exact visible match.
  bool Seek(const Item& item, bool backwards);
  // The current item (unpacked from the level that shows it), or null.
  Item* Current();

  size_t levels() const { return levels_.size(); }

 private:
  struct Level {
    std::unique_ptr<Item> item;  // unpacked into by the cursor
    ItemCursor cursor;
    bool on = false;             // the cursor stands on an entry
  };
  bool Move(bool forward);
  // Chooses the current level after the cursors moved; steps over keys
  // without a visible entry. True when one is current.
  bool Settle(bool forward);
  void Refresh(Level& l);

  std::vector<Level> levels_;  // innermost first
  const ItemIndex* index_;     // the index walked
  int current_ = -1;           // level shown, -1 none
  bool forward_ = true;        // direction of the last move
  bool all_states_;            // show deletion entries too
};

// The merged walk of a kind over the levels from `current` outwards,
// positioned at the first item (mode 0) or the last (otherwise); with
// `start`, at its key instead. On an error the walk is freed and the error
// thrown on.
std::unique_ptr<ItemRange> Infobase_OpenItemRange(Container& current, int kind, int index, int wanted,
                                                  const Item* start, int mode);
// Frees the walk and the items it holds.
void ItemRange_FreeChain(std::unique_ptr<ItemRange>& chain);

// ---- Copying a level into the level below ----

// Merges every item of `source` (all 23 kinds, both indexes, all states)
// into `target` and drops the source's B-trees. Progress texts "CAI-0",
// "CAI-01-%d", "CAI-100"; a callback's 0 answer cancels (class 1, message
// 4195). `source_discarded`: the caller throws away whatever this does to
// the source (a save runs in a level of the child that it rolls back
// afterwards), so its B-trees and the streams they name are left as they
// are instead of being deleted entry by entry.
void Items_CopyAll(Container& source, ItemMergeSet* set, Container& target, srv::ProgressFn progress,
                   intptr_t client, bool source_discarded = false);

}  // namespace kelto::store
