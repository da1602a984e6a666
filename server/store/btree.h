// B-trees of 4096-byte pages: every item index of an infobase. A tree is
// named by its B-tree number; the container keeps its root page. Leaves hold
// packed entries (keys.h) in key order and are chained both ways; nodes hold
// separator keys and child page numbers. The engine knows nothing of item
// kinds: every operation receives the kind's field descriptor.
//
// The engine reports nothing itself: errors of the container's page
// operations are thrown through, every page held is released on the way out,
// and the tree stays as the last completed page write left it. A page whose
// header words contradict each other raises class 1 with message 4172.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "server/store/container.h"
#include "server/store/keys.h"

namespace kelto::store {

// The nodes passed on the way down: page number and the child taken. Ten
// levels live inline; a deeper tree (possible with keys near 1000 bytes,
// whose nodes have about three children) spills into the heap instead of
// overrunning.
class BTreePath {
 public:
  struct Step {
    uint32_t page;   // node page number
    uint16_t child;  // index of the child taken
  };
  void Clear() { depth_ = 0; }
  void Push(Step s);
  void Pop() { --depth_; }
  size_t depth() const { return depth_; }
  Step& operator[](size_t i) { return i < kInline ? inline_[i] : spill_[i - kInline]; }

 private:
  static constexpr size_t kInline = 10;
  std::array<Step, kInline> inline_{};  // the first ten levels
  std::vector<Step> spill_;             // levels below the tenth
  size_t depth_ = 0;                    // steps held
};

// A run of stores into one container whose keys mostly come in ascending
// order (a level copied into the level below). While it is open, each tree
// of the container remembers the leaf its last store descended to and the
// separator keys that bound that leaf's part of the key space; a store whose
// key lies within those bounds goes to that leaf without descending from the
// root. A descent would reach the same leaf, and the store does there what
// it would have done, so the tree comes out the same page by page. A store
// that must split the leaf, or lands outside the bounds, descends as
// always. Freeing a tree's pages, and every commit, rollback or refresh of
// the container, makes the run forget every leaf. Runs nest; the innermost
// is the one used. Lives on the caller's stack.
class BTreeStoreRun {
 public:
  explicit BTreeStoreRun(Container& container);
  ~BTreeStoreRun();
  BTreeStoreRun(const BTreeStoreRun&) = delete;
  BTreeStoreRun& operator=(const BTreeStoreRun&) = delete;

  // Forgets every leaf remembered.
  void Forget() noexcept;
  // Stores that went straight to the remembered leaf, and those that
  // descended (for tests and measurements).
  uint64_t direct() const { return direct_; }
  uint64_t descended() const { return descended_; }

 private:
  friend class BTree;
  struct Leaf {
    uint16_t number = 0;
    uint32_t page = 0;  // 0: nothing remembered
    // The leaf's offsets were checked, and only this run's stores, which
    // keep them in order, changed the page since.
    bool checked = false;
    bool has_lower = false, has_upper = false;
    std::vector<uint8_t> lower, upper;  // the key range is lower <= key < upper
    int last_at = -1;  // index of the entry this run stored last in the leaf, -1: none
  };
  Leaf& Of(uint16_t number);

  Container& container_;
  BTreeStoreRun* outer_;
  bool on_;  // registered with the container
  std::vector<Leaf> leaves_;
  uint64_t direct_ = 0, descended_ = 0;
};

// Tests only: while false, runs opened remember nothing and every store
// descends from the root (the two ways must write the same pages).
void BTreeStoreRun_SetEnabled(bool on);
// The stores that went straight to a remembered leaf in every run ended so
// far in the process (for tests).
uint64_t BTreeStoreRun_DirectStores();

// The working object of one operation; lives on the caller's stack.
class BTree {
 public:
  // Takes the root of `number` from the container.
  BTree(Container& container, uint16_t number);
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  uint32_t root() const { return root_; }
  uint16_t number() const { return number_; }
  Container& container() const { return container_; }

  // ---- Functions used to store, find and delete entries ----

  // Packs the whole record and inserts or replaces it. Returns the previous
  // state of the entry with the record's key (0-3), or 7 when there was none.
  // *split (when given) is set to 1 when a leaf was split.
  uint16_t Store(FieldDescriptor desc, const void* record, bool* split = nullptr);
  // Store that also unpacks the entry it replaces, when there was one, into
  // `replaced` (a record of the same kind): the look that a caller needing
  // the old entry would otherwise make first, without its own descent.
  uint16_t StoreReplacing(FieldDescriptor desc, const void* record, void* replaced, bool* split = nullptr);
  // Finds the entry with the record's key in any state and unpacks it.
  bool Find(FieldDescriptor desc, void* record);
  // The state of the entry with the key (7 when absent), unpacked when found.
  uint16_t FindState(FieldDescriptor desc, void* record);
  bool Exists(FieldDescriptor desc, const void* record);
  // The state of the entry with the key (7 when absent); nothing unpacked.
  uint16_t GetState(FieldDescriptor desc, const void* record);
  // Removes the entry with the record's key and link fields; true when one
  // was removed.
  bool Delete(FieldDescriptor desc, const void* record);

  // ---- Functions used to walk the tree ----

  // Descends with the key held (set by the functions above) to a leaf. The
  // leaf is held in *leaf; *index is the last probe. Returns the comparison
  // of the key with that entry (0 = exact), 1 for an empty tree.
  int Descend(PageAccess access, HeldPage& leaf, int* index);
  // The leftmost leaf with index 0 (BTree_FirstLeaf), or with `last` the
  // rightmost with its last index (BTree_LastLeaf); false for an empty tree.
  bool EdgeLeaf(HeldPage& leaf, int* index, bool last);
  uint32_t CountLeafPages();
  // Writes `node_code` into map[page] for each node and node_code | leaf_flag
  // for each leaf (with an empty map, none), and adds the entries of all
  // leaves to *entries. A page number beyond the map raises message 4172.
  void MarkPages(std::span<uint8_t> map, uint8_t node_code, uint8_t leaf_flag, uint32_t* entries);
  // Frees every page of the tree and sets the root of its number to 0.
  void Drop();

  // Packs the search key of a record (mask) into the key buffer.
  void SetKey(FieldDescriptor desc, const void* record, uint16_t mask);
  std::span<const uint8_t> key() const { return {key_.data(), key_len_}; }
  FieldDescriptor descriptor() const { return desc_; }

  // Raises the damaged-page error for `page`.
  [[noreturn]] void Damaged(uint32_t page, uint32_t location) const;

 private:
  void NewRoot(uint32_t left, std::span<const uint8_t> sep, uint32_t right);
  // The remembered leaf of an open run, held for reading, when the key lies
  // within its bounds; *cmp and *index as Descend gives them.
  bool RememberedLeaf(BTreeStoreRun::Leaf& hint, HeldPage& leaf, int* index, int* cmp);
  void ForgetRun() noexcept;
  void InsertIntoLeaf(HeldPage& leaf, int at);
  void SplitLeaf(HeldPage& leaf, int at);
  void InsertIntoParents(std::span<const uint8_t> sep, uint32_t right);
  void RemoveFromParents();
  void SetRootPage(uint32_t page);
  void Walk(uint32_t page, int what, std::span<uint8_t> map, uint8_t node_code, uint8_t leaf_flag,
            uint32_t* count, std::unordered_set<uint32_t>& seen);

  Container& container_;                   // not owned
  uint16_t number_;                        // B-tree number
  uint32_t root_;                          // root page, 0 for an empty tree
  FieldDescriptor desc_ = nullptr;         // descriptor of the operation
  std::array<uint8_t, kMaxEntryBytes> key_{};  // packed entry or search key
  uint16_t key_len_ = 0;                   // bytes of key_ in use
  BTreePath path_;                         // nodes passed on the way down
  BTreeStoreRun::Leaf* bounds_ = nullptr;  // where Descend notes the leaf's bounds, or null
};

// Where BTreeCursor::Start positions a cursor.
enum class CursorStart {
  kFirst,  // the first entry
  kLast,   // the last entry
  kKey,    // the position of the record's key, without skipping
};

// Where a cursor stands (the numbers are the system's: Compare of two
// cursors off their entries answers the difference of their states).
enum class CursorState : int {
  kBeforeFirst = 1,
  kOnEntry = 2,
  kPastLast = 4,
  kUnpositioned = 5,
};

// A cursor over the leaf chain of one B-tree. A leaf reached that does not
// link back to the one left, or whose entries do not follow the last one
// passed, raises class 1 with message 4172.
class BTreeCursor {
 public:
  BTreeCursor(Container& container, uint16_t number) : tree_(container, number) {}
  BTreeCursor(const BTreeCursor&) = delete;
  BTreeCursor& operator=(const BTreeCursor&) = delete;

  // Binds the descriptor and the record entries are unpacked into, then
  // positions. Returns the negated comparison of the descent for
  // CursorStart::kKey (0 on an exact key), else 0.
  int Start(FieldDescriptor desc, void* record, bool all_states, CursorStart start);

  // Each returns true when the cursor stands on an entry afterwards. Next in
  // state kBeforeFirst is First, Prev in state kPastLast is Last; past the end Next stays
  // there, and before the first Prev does.
  bool First() { return End(false); }
  bool Last() { return End(true); }
  bool Next() { return Move(true); }
  bool Prev() { return Move(false); }
  // Positions on the first entry not below the record's key (backwards: the
  // last not above it), skipping hidden entries; true when the entry first
  // met had exactly the key.
  bool Seek(const void* record, bool backwards);

  // The record with the current entry unpacked (on first request), or null.
  void* Current();
  std::span<const uint8_t> Entry() const;
  const uint8_t* EntryPtr() const { return Entry().data(); }
  size_t EntrySize() const { return Entry().size(); }
  int Compare(const BTreeCursor& other) const;
  int CompareItem(const void* record) const;
  // Releases the page; state past the last entry.
  void Reset();

  CursorState state() const { return state_; }
  BTree& tree() { return tree_; }

 private:
  bool Hidden() const { return !all_states_ && !Key_IsVisible(Entry()); }
  bool Step(bool forward);  // one entry on (back), across leaves; false off the end
  void Skip(bool forward);  // over hidden entries unless all states are wanted
  bool End(bool last);      // First or Last
  bool Move(bool forward);  // Next or Prev
  void Sound() const;   // raises when the held leaf's header is damaged

  BTree tree_;                   // the tree walked
  HeldPage leaf_;                // current leaf while on an entry
  int index_ = 0;                // current entry in the leaf
  void* record_ = nullptr;       // where entries are unpacked, not owned
  CursorState state_ = CursorState::kUnpositioned;  // where the cursor stands
  bool unpacked_ = false;        // the entry is already in record_
  bool all_states_ = false;      // when clear entries in state 2 or 3 are skipped
};

}  // namespace kelto::store
