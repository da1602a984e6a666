// Variable-length record pages: data that does not fit a B-tree entry
// (record text, record sets, old texts, postings, registry values, presets,
// container data) is stored as records in slotted pages, one page kind per
// stream type, so that a page only ever holds data of one type. A record is
// one segment or a chain of segments linked both ways across pages. A
// free-space directory page lists, per type, the pages that still have room
// (one list per type, or 16 buckets of 256 free bytes per type), so that new
// segments fill partly used pages first.
//
// VarStore is the page store over one container through which these pages
// are reached, and it owns the operations on them. VarWriter lays long
// records out in runs of fresh pages for the index builder.
//
// Page layout (stored; cannot be changed without a compatibility break):
//   0  u16  5 + stream type (page_format.h: PageKind; frame flags ignored)
//   8  u32  previous page in its free-space list, 0 at the head
//   12 u32  next page in its list, 0 at the end, 0xFFFFFFFF in no list
//   16 u16  number of slots
//   18 u16  lowest used data byte, 4096 in an empty page
//   20 + 2i u16 slot i: 0x8000 in use, 0x4000 next link, 0x2000 previous
//           link, 0x1000 deleted, bits 0-11 offset of the segment
// A segment is [previous link][next link][data] (links are u32 page, u16
// slot) and extends to the next higher offset of a slot in use, or to 4096.
// A segment with no data and no links (an empty record) has offset 0: its
// place at the page end, 4096, would read as the deleted flag in 12 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/store/container.h"

namespace kelto::store {

// Stream types (stored): 0 "Record Text", 1 "Resource", 2 "Tumbler Set",
// 3 "Old Text", 4 "Frequency Set", 5 "Offset Data", 6 "Delete Set",
// 7 "Registry", 8 "Fast Resource", 9 "Style", 10 "Compression", 11 container
// data.
inline constexpr int kStreamTypeCount = 12;
// The name Confirm prints for a stream type.
const char* VarStore_TypeName(int type);

inline constexpr uint16_t kDirectoryRoot = 64;       // B-tree number of its page
inline constexpr uint32_t kNotListed = 0xFFFFFFFFu;  // next word of a page in no list
inline constexpr uint16_t kSlotInUse = 0x8000;
inline constexpr uint16_t kSlotNext = 0x4000;
inline constexpr uint16_t kSlotPrev = 0x2000;
inline constexpr uint16_t kSlotDeleted = 0x1000;
inline constexpr uint16_t kSlotOffset = 0x0FFF;
inline constexpr uint32_t kVarLinkBytes = 6;
// An empty page has 4074 free bytes; a request above 3840 takes a new page.
inline constexpr uint32_t kVarPageRoom = 4074;
inline constexpr uint32_t kVarBigRequest = 3840;

// A position: page, slot, and the page while it is held. Move-only, like
// the page it holds.
struct VarPos {
  PageNo page = 0;    // page number
  uint32_t slot = 0;  // slot in the page
  HeldPage hold;      // the page while held
  bool held() const { return hold.held(); }
  uint8_t* data() const { return hold.data(); }
  VrtlRef ref() const { return {page, slot}; }
};

// ---- Functions on one page ----

// Free bytes: lowest - 20 - 2 x slots, less 2 when no slot is free, 0 when
// below 3. This and Compact raise class 1 (4172) for a page whose slot count
// exceeds (4096 - 20) / 2, whose lowest offset lies outside [20 + 2 x slots,
// 4096] or whose slot in use has an offset inside the slot array.
uint32_t VarPage_FreeBytes(const uint8_t* page);
// Extent of a slot's segment, links included.
uint32_t VarPage_SegmentLength(const uint8_t* page, uint32_t slot);
// Removes the deleted segments and returns the free bytes.
uint32_t VarPage_Compact(uint8_t* page);
// Clears a page and makes it an empty page of the type.
void VarPage_Init(uint8_t* page, int type);
// The before-write hook of page kinds 5 to 17, which a container calls for a
// page it is about to write to the file: the page is compacted first.
// Answers true: the page is to be written.
bool VarPage_BeforeWrite(Container& container, uint8_t* page);

class VarStore {
 public:
  VarStore() = default;  // unbound
  explicit VarStore(Container& c) { Bind(c); }
  VarStore(const VarStore&) = delete;
  VarStore& operator=(const VarStore&) = delete;

  // Binds the store to a container and takes its change count.
  void Bind(Container& c);
  void Destroy() { c_ = nullptr; }
  bool bound() const { return c_ != nullptr; }
  Container& container() const { return *c_; }
  // The container's change count taken at binding.
  uint32_t change_count() const { return change_count_; }

  // ---- Functions used to reach pages ----

  // The directory page, held for writing (made on first use).
  void GetDirectoryPage(VarPos& pos);
  void Release(VarPos& pos) { ReleasePage(pos); }
  // Holds pos.page for reading. With `check`, in a container not in memory,
  // a page stamped after the bound change count raises class 7 (4096).
  void ReadPage(VarPos& pos, bool check);
  void WritePage(VarPos& pos);
  void ReleasePage(VarPos& pos) noexcept;
  void NewPage(VarPos& pos);
  void FreePage(VarPos& pos);
  uint32_t IsPageHeld(const VarPos& pos);
  PageNo AllocatePages(uint16_t* count) { return c_->AllocatePages(count); }
  void FreePages(PageNo first, uint16_t count) { c_->FreePages(first, count); }

  // ---- Functions used to manage the free-space lists ----

  // Files a held page into the list that fits its free bytes (after a
  // delete it may be compacted, or freed when it holds nothing).
  void FilePage(VarPos& pos, int type, bool after_delete);
  // Takes a held page out of its list.
  void Unlist(VarPos& pos, int type);
  // A page of the type with room for `bytes`, out of its list, held for
  // writing.
  void FindSpace(VarPos& pos, int type, uint32_t bytes);
  // Rebuilds the directory in the bucketed form.
  void Rebuild();

  // ---- Functions used to write and delete records ----

  // Writes one segment with the links asked for; *length in: data offered,
  // out: data that went in. The page stays held in `pos`.
  void PutSegment(int type, const uint8_t* data, uint32_t* length, VarPos& pos, const VrtlRef* prev,
                  const VrtlRef* next);
  VrtlRef Insert(int type, std::span<const uint8_t> data);
  // A chain written piece by piece: the first and middle steps end with the
  // empty next link and keep the last piece held in `last`.
  VrtlRef WriteFirst(int type, std::span<const uint8_t> data, VarPos& last);
  void WriteMiddle(int type, std::span<const uint8_t> data, VarPos& last);
  void WriteLast(int type, std::span<const uint8_t> data, VarPos& last);
  void DeleteChain(int type, uint32_t page, uint32_t slot);

  // ---- Functions used to read records ----

  // The data of the segment at pos (held for reading when it is not), or
  // raises class 1 (4172) when the slot holds no segment.
  const uint8_t* SegmentData(VarPos& pos, uint32_t* length, bool check);
  // Follows the next (previous) link; none when the segment has no link
  // (or the empty link), pos unchanged.
  const uint8_t* NextSegment(VarPos& pos, uint32_t* length, bool check) {
    return Linked(pos, length, check, true);
  }
  const uint8_t* PrevSegment(VarPos& pos, uint32_t* length, bool check) {
    return Linked(pos, length, check, false);
  }
  void ReleasePos(VarPos& pos) noexcept { ReleasePage(pos); }

  // ---- Functions used by the sequential writer's records ----

  // Starts a record at a place planned by VarWriter::Reserve; returns the
  // data pointer and in *bytes the data length of the segment.
  uint8_t* ExtendNext(int type, VarPos& pos, uint32_t* bytes);
  // The same for the next record planned on the page `pos` still holds for
  // writing from an ExtendNext or ExtendPrev of this store: the page is not
  // fetched or tested again (the records laid into it since it was tested
  // keep it sound). `pos` moves to `slot`.
  uint8_t* ExtendNextHeld(int type, VarPos& pos, uint32_t slot, uint32_t* bytes);
  // Continues it in the segment its next link names.
  uint8_t* ExtendPrev(int type, VarPos& pos, uint32_t* bytes);

  [[noreturn]] void Damaged(uint32_t page, uint32_t location) const;

 private:
  const uint8_t* Linked(VarPos& pos, uint32_t* length, bool check, bool next);
  void PushFront(VarPos& pos, int type, uint32_t free);
  void WriteTyped(VarPos& pos, int type);
  void NewTyped(VarPos& pos, int type);
  uint8_t* SetUpSegment(int type, VarPos& pos, uint32_t n, bool prev_link, uint32_t* bytes);
  void WritePieces(int type, std::span<const uint8_t> data, VarPos& last, bool linked_first,
                   bool end_open, VrtlRef* first);

  Container* c_ = nullptr;     // not owned; null while unbound
  uint32_t change_count_ = 0;  // the container's change count at binding
};

// Lays records out in runs of consecutive fresh pages, in the order they are
// reserved; the records are then filled with ExtendNext and ExtendPrev.
class VarWriter {
 public:
  // Asks the store for a run of 16 pages (it may give fewer).
  VarWriter(VarStore& store, int type);
  ~VarWriter();  // Finish when not yet finished
  VarWriter(const VarWriter&) = delete;
  VarWriter& operator=(const VarWriter&) = delete;

  // Plans a record of n bytes; returns its place (first page and slot).
  VrtlRef Reserve(uint32_t n);
  // Gives the pages of the run not used back to the store.
  void Finish();

 private:
  void NewRun();
  // Moves to the next page of the run, or of a fresh run. Inside a record
  // whose segment in the page left is (slot, prev_link), a fresh run that
  // does not follow the old one gets an explicit link from that segment.
  void NextPage(bool inside_record, uint32_t slot, bool prev_link);
  void LinkAcross(uint32_t page, uint32_t slot, bool prev_link, uint32_t to);

  VarStore& store_;         // not owned
  int type_;                // stream type of the records
  uint32_t run_first_ = 0;  // first page of the current run
  uint32_t run_end_ = 0;    // one past its last page
  uint32_t page_ = 0;       // current page
  uint32_t lowest_ = kPageBytes;  // lowest used offset of the current page
  uint32_t slots_ = 0;      // slots used in it
  bool finished_ = false;   // the unused pages went back
};

}  // namespace kelto::store
