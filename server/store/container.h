// The container interface: the unit of storage on which every B-tree, stream
// and item of the server is built. A container hands out 4096-byte pages for
// reading and writing, creates and frees them, keeps the table of B-tree root
// pages and the table of numbered stream references, keeps the title, and
// brackets changes in nested levels that are committed or rolled back. The
// infobase container over a file (infobase_container.h) and the child
// container over memory implement it.
//
// Containers form a chain through their parent link: a lookup that finds
// nothing in a container goes on in the next one down.
//
// A container takes no lock of its own: the server calls it from one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/srvutil/progress.h"
#include "server/store/page_format.h"
#include "server/store/page_handle.h"

namespace kelto::store {

// Told after every rollback of a level (the infobase object empties its item
// caches).
class RollbackListener {
 public:
  virtual void OnRollback() = 0;

 protected:
  ~RollbackListener() = default;
};

// Pages are handed out as HeldPages (page_handle.h) whose owner the
// container is, or the page cache behind it; either way the holder gives
// them back by letting go.
class Container : public PageOwner {
 public:
  explicit Container(bool in_memory) : in_memory_(in_memory) {}
  virtual ~Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // ---- Levels ----
  // Every Begin is matched by one Commit or one Rollback. The base class
  // only counts levels; commit and rollback drop derived data first.
  virtual void Begin() { ++level_count_; }
  // Ends the newest level keeping its changes; the new level count.
  virtual uint16_t Commit(srv::ProgressFn progress = nullptr, intptr_t client = 0);
  // Ends the newest level undoing its changes; the new level count.
  // `keep_slot`: an infobase container keeps its user slot after its
  // outermost level.
  virtual uint16_t Rollback(bool keep_slot = false);
  uint16_t level_count() const { return level_count_; }

  // ---- Change stamps ----
  // The change count against which page stamps are compared.
  virtual uint32_t GetChangeCount() = 0;
  virtual void ResyncChangeCount() {}

  // ---- Runs of pages ----
  // Allocates up to *count consecutive pages (a container may give fewer and
  // says how many in *count); returns the first page number. Each page is
  // held once; the buffers are not cleared.
  virtual PageNo AllocatePages(uint16_t* count) = 0;
  // Frees `count` pages from `first` on.
  virtual void FreePages(PageNo first, uint16_t count) = 0;

  // ---- Single pages ----
  // A new, cleared page, held for writing.
  virtual HeldPage NewPage() = 0;
  // Holds `page` for reading or writing.
  virtual HeldPage GetPage(PageAccess access, PageNo page) = 0;
  // Takes back a page the container handed out with itself as owner. Never
  // raises.
  void ReleasePage(PageHandle& page) noexcept override = 0;
  // Frees a page held for writing; it is no longer held.
  virtual void FreePage(HeldPage& page) = 0;
  // The number of holders of a held page's cache entry.
  virtual uint32_t PageHolders(const HeldPage& page) = 0;

  // Holds `page` in `held`, giving back what `held` held first.
  void Hold(HeldPage& held, PageAccess access, PageNo page) {
    held.Release();
    held = GetPage(access, page);
  }

  // ---- B-tree roots ----
  // The root page of a B-tree number, 0 when the number has none.
  virtual PageNo GetRoot(uint16_t number) = 0;
  virtual void SetRoot(uint16_t number, PageNo root) = 0;

  // ---- Numbered streams ----
  // The reference of a stream number, all zero when the number has none.
  virtual VrtlRef GetStreamRef(uint16_t number) = 0;
  virtual void SetStreamRef(uint16_t number, const VrtlRef& ref) = 0;

  // ---- Title ----
  virtual std::string GetTitle() { return {}; }
  virtual void SetTitle(std::string_view) {}
  // Hands a pending title to the parent (a child container at a save).
  virtual void FlushTitle() {}

  // ---- Access and editing ----
  // 0 read only, 1 read and write shared, 3 exclusive, 4 exclusive create.
  virtual int GetAccessLevel() { return 4; }
  // True when the level was had.
  virtual bool SetAccessLevel(int) { return true; }
  virtual void BeginEditing() {}
  virtual void EndEditing() {}
  // Takes in what other users committed; drops derived data.
  virtual void Refresh() { DropDerivedData(); }
  // The user slot held in the file, 0 for none.
  virtual uint32_t GetUserSlot() { return 0; }

  // ---- Identity ----
  // The file's path, empty for a container in memory.
  virtual std::string_view GetFileName() const { return {}; }

  // True for a container in memory (no other user writes its pages).
  bool in_memory() const { return in_memory_; }

  // ---- The chain ----
  Container* parent() const { return parent_; }
  void set_parent(Container* parent) { parent_ = parent; }
  // Where temporary record-set streams go; the container itself until its
  // owner sets another.
  Container* scratch() { return scratch_ ? scratch_ : this; }
  void set_scratch(Container* scratch) { scratch_ = scratch; }
  void set_rollback_listener(RollbackListener* listener) { rollback_listener_ = listener; }
  bool read_only() const { return read_only_; }

  // Drops what is derived from the container's contents (cached record sets
  // and work objects); none are kept yet.
  void DropDerivedData() {}

 protected:
  // The base part of a rollback: derived data dropped, the listener told.
  void NoteRollback() {
    DropDerivedData();
    if (rollback_listener_) rollback_listener_->OnRollback();
  }

  uint16_t level_count_ = 0;  // open levels
  bool read_only_ = false;    // levels are only counted; nothing is written

 private:
  bool in_memory_;                                  // set once at construction
  Container* parent_ = nullptr;                     // next container down, not owned
  Container* scratch_ = nullptr;                    // null: the container itself
  RollbackListener* rollback_listener_ = nullptr;   // not owned
};

inline uint16_t Container::Commit(srv::ProgressFn, intptr_t) {
  DropDerivedData();
  if (level_count_) --level_count_;
  return level_count_;
}

inline uint16_t Container::Rollback(bool) {
  NoteRollback();
  if (level_count_) --level_count_;
  return level_count_;
}

}  // namespace kelto::store
