// The child container: an in-memory container laid over a parent container,
// with nested save levels of its own. Its pages live only in page-cache rows,
// one row per open level; a page's number is its cache handle. A page is
// saved at most once per level, at its first write there: the level's
// first-write copy is what a rollback of the level puts back. Merging a level
// keeps its changes in the level below; popping it throws them away.
//
// Most levels above the first are short (one operation of the infobase
// object, a few pages written): a page that the level just below already
// holds as its own (its stamp is that level's) is saved aside instead, its
// bytes copied into a buffer of the container's and the page left in its row
// with its stamp, up to kSavedAside pages a level. A merge then only gives
// the buffers back, and a rollback copies them into their pages after the
// row's copies have been taken back (a page saved aside may have had a copy
// in the row too, made by a level above that was merged in: the saved bytes
// are the older). Other pages are saved into the level's row as before.
//
// Page header words: u16 page type at 0 (0 new, 1 freed), u32 level stamp at
// 4 (the level count when the page was made or last saved), u32 link to the
// next freed page at 8 (freed pages only).
//
// Its B-trees are its own (the root table starts empty), so it holds only
// what was changed; lookups go on down the parent chain.
//
// A new level starts from the tables and the pending title of the one below,
// and the pending set builders are written into the level below before it is
// pushed, so that a pop drops exactly the set changes made in the popped
// level. A save pushes a level of its own and runs the save stages that the
// owner gave the container (container.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/container.h"
#include "server/store/header_tables.h"
#include "server/store/page_cache.h"

namespace kelto::store {

class ChildContainer final : public Container, private PageWriter {
 public:
  // No levels and no parent; the owner sets the parent and pushes the first
  // level.
  explicit ChildContainer(Container* scratch = nullptr);
  ~ChildContainer() override;  // every open level is rolled back

  // Begin pushes a level, Commit merges the top level into the one below
  // (a modified first level is never merged: it ends with a save or a
  // rollback), Rollback pops it (the flag is ignored).
  void Begin() override { PushLevel(); }
  uint16_t Commit(srv::ProgressFn progress = nullptr, intptr_t client = 0) override {
    return MergeLevel(progress, client);
  }
  uint16_t Rollback(bool = false) override { return PopLevel(); }
  // Runs the save stages into the parent when the caller's level holds
  // changes, then ends that level; without save stages such a save raises
  // and the caller's level stays open.
  uint16_t Save(srv::ProgressFn progress = nullptr, intptr_t client = 0) override;
  // The save without its last step: the changes of the caller's level are
  // carried into the parent (true when it held any), and that level stays
  // open. An owner whose parent writes them somewhere that can still fail
  // (the infobase object, whose file is written after this) ends the level
  // only once they are there, and otherwise keeps them for the next save.
  // What the stages change in this container goes with the level they run
  // in (the pending set builders are written into the caller's level as
  // that level is pushed).
  bool CarryChanges(srv::ProgressFn progress = nullptr, intptr_t client = 0);
  void PushLevel();
  uint16_t MergeLevel(srv::ProgressFn progress, intptr_t client);
  uint16_t PopLevel();

  uint32_t GetChangeCount() override { return level_count_; }
  void ResyncChangeCount() override {}

  // One page, whatever count was asked for.
  PageNo AllocatePages(uint16_t* count) override;
  void FreePages(PageNo first, uint16_t count) override;
  HeldPage NewPage() override;
  HeldPage GetPage(PageAccess access, PageNo page) override;
  void ReleasePage(PageHandle& page) noexcept override { PageCache_ReleaseHeld(page); }
  void FreePage(HeldPage& page) override;
  uint32_t PageHolders(const HeldPage& page) override { return PageCache_LockCount(page.handle()); }

  PageNo GetRoot(uint16_t number) override;
  void SetRoot(uint16_t number, PageNo root) override;
  VrtlRef GetStreamRef(uint16_t number) override;
  void SetStreamRef(uint16_t number, const VrtlRef& ref) override;

  std::string GetTitle() override;
  void SetTitle(std::string_view title) override;
  void FlushTitle() override;

 private:
  // A page's bytes as they were before the level first wrote it.
  struct SavedPage {
    CacheHandle handle{};
    std::unique_ptr<uint8_t[]> bytes;  // kPageBytes
  };
  static constexpr size_t kSavedAside = 32;

  struct Level {
    CacheRow row{};             // the level's page cache
    std::vector<SavedPage> saved;  // pages saved aside, at most kSavedAside
    bool row_used = false;      // pages were made, saved or merged into the row
    BTreeRootTable roots;       // as the level sees them
    StreamTable streams;
    PageNo freed = 0;           // first freed page, inherited from below first
    uint16_t number = 0;        // the level count when it was opened
    bool modified = false;      // a page was written, made or freed, or a level merged in
    bool title_pending = false;
    std::string title;          // at most 127 characters
  };

  Level& Top();
  // Whether the page is saved aside in the top level, saving it there when
  // the level below holds it (stamp) and there is room.
  bool SaveAside(Level& top, CacheHandle handle, const uint8_t* data);
  static bool IsSavedAside(const Level& level, CacheHandle handle);
  // Puts the saved bytes back into their pages and keeps the buffers.
  void RestoreSaved(Level& level);
  void GiveBackSaved(Level& level) noexcept;
  // The level cache's writer while a level is merged or popped.
  void WritePage(CacheHandle handle, CacheRow row, PageNo page_number) override;

  std::vector<Level> levels_;  // oldest first
  std::vector<std::unique_ptr<uint8_t[]>> spare_;  // buffers for pages saved aside
  bool merging_ = false;       // WritePage merges (else restores)
};

}  // namespace kelto::store
