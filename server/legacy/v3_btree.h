// Paged B-trees of the 3.x engine. Every record class keeps its records in
// one B-tree of 4096-byte pages, ordered by the record's key fields as its
// layout compares them. Leaves hold the packed records and are chained both
// ways; nodes hold separator keys and child page numbers. The root page
// number is kept among the container's roots under the class's id.
//
// Leaf page (type 4): 8 entry count, 10 free bytes (4074 empty), 12 previous
// leaf, 16 next leaf, 20 the entries' u16 offsets in key order; entries laid
// from the end downward (entry 0 ends at 4096, entry i where i - 1 begins).
// Node page (type 3): 8 child count, 10 free bytes (4078 with one child), 12
// slots {u32 child, u16 key offset}; the key of slot i separates child i from
// child i + 1, the last slot has offset 4096 (no key); keys laid from the end
// downward. Records at or above the key of slot i belong to children after i.
//
// Pages come from files: every page is checked when it is read (type, counts,
// offsets, entry lengths, links within the container) and a page that does
// not hold what it says raises the corruption message with its number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "server/legacy/v3_layout.h"
#include "server/legacy/v3_page.h"

namespace kelto::legacy {

// Stored layout of tree pages (cannot be changed without a compatibility break).
inline constexpr uint32_t kV3LeafHeader = 20;
inline constexpr uint32_t kV3LeafEmptyFree = 4074;
inline constexpr uint32_t kV3NodeHeader = 12;
inline constexpr uint32_t kV3NodeSlot = 6;
// Depth of nodes above a leaf that a tree may have.
inline constexpr size_t kV3TreeDepthMax = 16;
// The longest packed record a tree stores: small enough that a split always
// leaves room on both sides.
inline constexpr size_t kV3EntryMax = 1000;

// Cursor starts.
inline constexpr int kV3AtFirst = 0;
inline constexpr int kV3AtLast = 1;
inline constexpr int kV3AtKey = 2;

// Whether a packed entry of a record of `mode` is hidden: state bit 1 set and
// bit 0 clear (a shadow's deletion marker).
bool V3Entry_Hidden(std::span<const uint8_t> entry, uint16_t mode);

class V3BTree {
 public:
  V3BTree(V3PageContainer& container, uint16_t root_id, const V3LayoutPair* layout);

  V3PageContainer& container() const { return container_; }
  const V3LayoutPair* layout() const { return layout_; }
  uint32_t root() const { return container_.Root(root_id_); }

  // Looks the record's key up and unpacks the entry into it; true when found.
  bool Find(V3Record& record);
  bool Exists(const V3Record& record);
  // Inserts the packed record (an equal entry is not refused: it goes in
  // before it; callers keep keys unique, and a run of equal keys longer than
  // a leaf is not found whole by Find and Delete). 4160 for a record longer
  // than kV3EntryMax.
  void Store(const V3Record& record);
  // Removes the entry with the record's key; true when one was removed.
  bool Delete(const V3Record& record);
  // State 1, or 3 when an entry with the key was there (it is removed); then
  // stores the record.
  void Replace(V3Record& record);
  // Find, then true only when the state has bit 1 clear or bit 0 set.
  bool FindVisible(V3Record& record);

  // Walk with a visitor from the first entry, the last, or the record's key:
  // the visitor gets the unpacked record, the entries moved since the last
  // call and a flag to set when it changed the record (packed back in place;
  // its length must not change); it answers how many entries to move (0 ends).
  using Visitor = std::function<int(V3Record& record, int moved, bool& changed)>;
  void Walk(int start, V3Record& record, const Visitor& visitor);

 private:
  friend class V3Cursor;
  struct PathEntry {
    uint32_t page;   // a node
    size_t child;    // the child taken
  };
  // Descends to the leaf for the record: at-or-above descent (the leaf that
  // holds an equal entry when there is one), or strict descent (the leaf that
  // holds the first entry not below the record, or the one before it).
  void Descend(const V3Record& record, bool strict, V3PageRef& leaf, std::vector<PathEntry>* path);
  size_t LowerBound(const V3Record& record, const uint8_t* leaf, uint32_t page);
  void InsertIntoParent(std::vector<PathEntry>& path, uint32_t left, std::vector<uint8_t> key,
                        uint32_t right);
  void RemoveFromParent(std::vector<PathEntry>& path);
  void CollapseRoot();
  void SetRoot(uint32_t page) { container_.SetRoot(root_id_, page); }

  V3PageContainer& container_;
  uint16_t root_id_;
  const V3LayoutPair* layout_;
};

// What a positioning walk asks of its range and its client (the engine's
// list operations): whether an entry lies in the range, and what to do with
// each entry reported.
class V3Matcher {
 public:
  virtual ~V3Matcher() = default;
  // 1 the entry is in the range, 0 it is not, -1 the range ended in the
  // direction of the walk (1 forward, -1 backward).
  virtual int Accept(const V3Record& record, int direction) = 0;
  // A reported entry with its running number; non-zero ends the walk.
  virtual int Report(const V3Record& record, int32_t number) = 0;
};

// A cursor over one tree: stands on one entry of a leaf (the leaf held).
class V3Cursor {
 public:
  // `mode` is the file role given to the record before each unpacking.
  V3Cursor(V3BTree& tree, uint16_t mode);

  // Opens at the first entry, the last, or the first entry not below `key`.
  // Answers 0 for an empty tree or an entry equal to the key; positive when
  // the entry lies above the key; negative when every entry lies below it
  // (the cursor then stands on the last).
  int Open(int start, const V3Record* key = nullptr);
  bool on_entry() const { return leaf_.held() && index_ >= 0 && index_ < count_; }
  // Unpacks the current entry into `record` (its mode set first); false
  // outside the leaf.
  bool Current(V3Record& record) const;
  std::span<const uint8_t> Entry() const;
  bool Next();
  bool Prev();
  // The skipping forms pass over hidden entries.
  bool NextVisible();
  bool PrevVisible();
  bool Hidden() const { return on_entry() && V3Entry_Hidden(Entry(), mode_); }
  // Positioning and reporting from the current entry: moves over visible
  // entries forward (skip > 0) or backward, counting those the matcher
  // accepts (the first accepted one met when the start was not accepted
  // only brings the cursor onto the range), until the count is used up, the
  // range ends or the tree does; `skip` is left with what was not used. Then
  // reports, in `direction`, every visible accepted entry from the current
  // one with a running number that starts at the entries counted.
  void PositionAndReport(int32_t& skip, int direction, V3Matcher& matcher, V3Record& record);
  uint16_t mode() const { return mode_; }
  uint32_t leaf_page() const { return leaf_.page; }
  V3BTree& tree() const { return tree_; }
  // Where the current entry lies in its leaf page.
  size_t entry_offset() const { return static_cast<size_t>(Entry().data() - leaf_.data); }
  // Reads the current leaf again (after it was changed through the container).
  void Reload() { Load(leaf_.page, index_); }

 private:
  void Load(uint32_t page, int index_from_end);
  V3BTree& tree_;
  uint16_t mode_;
  V3PageRef leaf_;   // the current leaf
  int index_ = -1;   // -1 before the first entry, count_ after the last
  int count_ = 0;    // entries of the current leaf
  // Leaves crossed in one direction since the cursor opened or turned: more
  // than the container has pages means the leaf links go round.
  int direction_ = 0;
  uint32_t crossed_ = 0;
  void Crossing(int direction);
};

// Two cursors over trees of one class (a master's and a shadow's): the
// current one is the lower key, the second on equal keys, so that the second
// tree's entry stands in for the first's.
class V3MergedCursor {
 public:
  V3MergedCursor(V3Cursor& first, V3Cursor& second) : a_(first), b_(second) {}
  void Open(int start, const V3Record* key = nullptr);
  bool on_entry() const { return a_.on_entry() || b_.on_entry(); }
  bool Current(V3Record& record) const;
  bool Next();
  bool Prev();
  // Skip entries the second tree hides (its deletion markers hide the first
  // tree's entry with the same key too).
  bool NextVisible();
  bool PrevVisible();
  bool Hidden() const;
  bool second_current() const { return second_; }

 private:
  void Choose(bool forward);
  V3Cursor& a_;
  V3Cursor& b_;
  bool second_ = false;  // the second cursor is current
  int compared_ = 0;     // key of a minus key of b (sign), when both stand on entries
};

}  // namespace kelto::legacy
