// The child container. Locations 2550-2569.
#include "server/store/child_container.h"

#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/store/header_page.h"

namespace kelto::store {

namespace {

// A level's row: written back through the container while it is merged or
// popped, never taken back or swapped, not hashed (page number = handle).
constexpr uint32_t kLevelRowFlags = kRowWriteBack | 0x04;

uint32_t Stamp(const uint8_t* page) { return sys::Get32(page + kPageStampOffset); }

// Writes a level's changed pages back through writer, which is the row's
// writer only while they go.
void WriteBackThrough(CacheRow row, PageWriter* writer) {
  PageCache_SetWriter(row, writer);
  try {
    PageCache_FlushFile(row, false);
  } catch (...) {
    PageCache_SetWriter(row, nullptr);
    throw;
  }
  PageCache_SetWriter(row, nullptr);
}

}  // namespace

ChildContainer::ChildContainer(Container* scratch) : Container(true) { set_scratch(scratch); }

ChildContainer::~ChildContainer() {
  ReleaseSetState();
  try {
    PushLevel();
  } catch (...) {
  }
  while (level_count_ > 0) {
    try {
      PopLevel();
    } catch (...) {
      // The remaining levels still go.
      if (!levels_.empty()) {
        try {
          PageCache_SetWriter(levels_.back().row, nullptr);
          PageCache_Release(levels_.back().row);
        } catch (...) {
        }
        levels_.pop_back();
      }
      --level_count_;
    }
  }
}

ChildContainer::Level& ChildContainer::Top() {
  if (levels_.empty())
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2550,
                               "The container has no open level.");
  return levels_.back();
}

void ChildContainer::PushLevel() {
  // Changes gathered by the set builders belong to the level below: the set
  // layer writes them there now or keeps them pending with what it needs
  // to give them back to that level, should the new one be rolled back.
  if (!levels_.empty() && set_state()) set_state()->LevelPushing(level_count_);
  Level level;
  level.row = PageCache_Create(kLevelRowFlags, 0);
  if (!levels_.empty()) {
    const Level& older = levels_.back();
    level.freed = older.freed;
    // Entries are only ever added or overwritten, so a level's tables are
    // those below with entries after them: copies, not merges, carry them
    // up and down.
    level.roots = older.roots;
    level.streams = older.streams;
    // A pending title is seen from the new level too, and a save (which
    // pushes a level of its own) hands it down.
    level.title_pending = older.title_pending;
    level.title = older.title;
  }
  level.number = level_count_;
  levels_.push_back(std::move(level));
  ++level_count_;
}

void ChildContainer::WritePage(CacheHandle handle, CacheRow, PageNo) {
  if (merging_) {
    Level& lower = levels_[levels_.size() - 2];
    uint8_t* data = PageCache_Map(handle);
    sys::Put32(data + kPageStampOffset, level_count_ - 1u);
    PageCache_Unlock(handle);
    if (PageCache_IsLinked(handle)) {
      PageCache_MoveToFile(handle, lower.row);
    } else {
      PageCache_MoveEntry(handle, lower.row);
    }
  } else if (PageCache_IsLinked(handle)) {
    PageCache_RestorePage(handle);
  }
}

uint16_t ChildContainer::MergeLevel(srv::ProgressFn progress, intptr_t client) {
  // The first level has no level below to keep its changes in: merged, they
  // would be dropped unsaved. It ends with a save or a rollback, and stays
  // open as it is when a commit is asked of it.
  if (level_count_ == 1 && Top().modified)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2554,
                               "The changes of the container's first level end with a save or a rollback; "
                               "they cannot be committed into a level below.");
  DropDerivedData();
  Level& top = Top();
  merging_ = true;
  if (top.modified && level_count_ > 1 && top.row_used) WriteBackThrough(top.row, this);
  if (top.modified && level_count_ > 1) {
    Level& lower = levels_[levels_.size() - 2];
    if (level_count_ == 2) {
      // Nothing below the first level can bring the freed pages back: they
      // go for good, with the copies the first level kept of them.
      while (top.freed != 0) {
        const CacheHandle h{top.freed};
        top.freed = sys::Get32(PageCache_Map(h) + kPageFreeLinkOffset);
        PageCache_Unlock(h);
        PageCache_MoveToFile(h, lower.row);
        PageCache_Free(h);
      }
    }
    lower.roots = top.roots;
    lower.streams = top.streams;
    lower.freed = top.freed;
    if (top.row_used) lower.row_used = true;
    if (top.title_pending) {
      lower.title = top.title;
      lower.title_pending = true;
    }
    lower.modified = true;
  }
  // The pages saved aside keep the level's changes: their copies go.
  GiveBackSaved(top);
  PageCache_FlushCache(top.row);
  PageCache_Release(top.row);
  if (progress) {
    srv::ProgressRange range;
    range.callback = progress;
    range.client = client;
    srv::Progress_Report(&range, 100, "MR-01-0");
  }
  levels_.pop_back();
  level_count_.Merge();
  if (set_state()) set_state()->LevelMerged(level_count_);
  NoteLevelEnded(level_count_, true);
  return level_count_;
}

uint16_t ChildContainer::PopLevel() {
  NoteLevelRollback(static_cast<uint16_t>(level_count_ > 0 ? level_count_ - 1 : 0));
  Level& top = Top();
  merging_ = false;
  if (level_count_ > 1 && top.modified) {
    if (top.row_used) WriteBackThrough(top.row, this);
    // After the row's copies: a page saved aside and copied into the row by
    // a level merged in since has its oldest bytes here.
    RestoreSaved(top);
  }
  // What is left in the row was made in the level and goes with it.
  PageCache_FlushCache(top.row);
  const CacheRow row = top.row;
  levels_.pop_back();
  --level_count_;
  PageCache_Release(row);
  NoteLevelEnded(level_count_, false);
  return level_count_;
}

bool ChildContainer::CarryChanges(srv::ProgressFn progress, intptr_t client) {
  // The changes the set builders hold are the caller's level's: written
  // there first, they count as its changes and stay with it should the
  // save fail (a level pushed otherwise leaves them pending).
  if (!levels_.empty() && set_state()) set_state()->FlushBuilders();
  PushLevel();
  bool carried = false;
  try {
    DropDerivedData();
    if (levels_.size() >= 2 && levels_[levels_.size() - 2].modified) {
      if (!save_stages())
        srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2553,
                                   "The changes cannot be saved: the container has no save stages.");
      save_stages()->CommitStages(*this, progress, client);
      carried = true;
    }
  } catch (...) {
    try {
      PopLevel();
    } catch (const srv::ServerError&) {
      // The first failure is the one reported.
    }
    throw;
  }
  // What the stages did to this container (sets written out, streams
  // dropped) goes with the level they ran in; the caller's is as it was.
  PopLevel();
  return carried;
}

uint16_t ChildContainer::Save(srv::ProgressFn progress, intptr_t client) {
  if (CarryChanges(progress, client)) set_index_work(false);
  // The caller's level: its changes are in the parent now.
  return PopLevel();
}

// ---- Pages ----

PageNo ChildContainer::AllocatePages(uint16_t* count) {
  *count = 1;
  HeldPage page = NewPage();
  return page.page();
}

void ChildContainer::FreePages(PageNo first, uint16_t count) {
  for (PageNo p = first; p < first + count; ++p) {
    HeldPage page = GetPage(PageAccess::kWrite, p);
    FreePage(page);
  }
}

HeldPage ChildContainer::GetPage(PageAccess access, PageNo page) {
  TickQuery();
  const CacheHandle h{page};
  uint8_t* data = PageCache_Map(h);
  HeldPage held = PageCache_Adopt(PageHandle{h, page, data});
  if (access == PageAccess::kWrite) {
    Level& top = Top();
    if (Stamp(data) < level_count_ && !SaveAside(top, h, data)) {
      PageCache_CopyPage(h, top.row);
      top.row_used = true;
      sys::Put32(data + kPageStampOffset, level_count_);
    }
    top.modified = true;
  }
  return held;
}

bool ChildContainer::IsSavedAside(const Level& level, CacheHandle handle) {
  for (const SavedPage& s : level.saved)
    if (s.handle == handle) return true;
  return false;
}

bool ChildContainer::SaveAside(Level& top, CacheHandle handle, const uint8_t* data) {
  // Only a page of the level just below: its merges and rollbacks account
  // for the page as it stays, in that level's row with that level's stamp.
  if (levels_.size() < 2 || Stamp(data) != level_count_ - 1u) return false;
  if (IsSavedAside(top, handle)) return true;
  if (top.saved.size() >= kSavedAside) return false;
  SavedPage saved;
  saved.handle = handle;
  if (!spare_.empty()) {
    saved.bytes = std::move(spare_.back());
    spare_.pop_back();
  } else {
    saved.bytes = std::make_unique_for_overwrite<uint8_t[]>(kPageBytes);
  }
  std::memcpy(saved.bytes.get(), data, kPageBytes);
  top.saved.push_back(std::move(saved));
  return true;
}

void ChildContainer::RestoreSaved(Level& level) {
  while (!level.saved.empty()) {
    SavedPage& s = level.saved.back();
    uint8_t* data = PageCache_Map(s.handle);
    std::memcpy(data, s.bytes.get(), kPageBytes);
    PageCache_Unlock(s.handle);
    spare_.push_back(std::move(s.bytes));
    level.saved.pop_back();
  }
}

void ChildContainer::GiveBackSaved(Level& level) noexcept {
  try {
    for (SavedPage& s : level.saved) spare_.push_back(std::move(s.bytes));
  } catch (...) {
    // A buffer that cannot be kept for reuse is freed.
  }
  level.saved.clear();
}

HeldPage ChildContainer::NewPage() {
  Level& top = Top();
  HeldPage page;
  uint32_t stamp = level_count_;
  if (top.freed != 0) {
    page = GetPage(PageAccess::kWrite, top.freed);
    top.freed = sys::Get32(page.data() + kPageFreeLinkOffset);
    // A freed page saved aside keeps the stamp of the level below, which
    // is what its merge leaves it.
    stamp = Stamp(page.data());
  } else {
    const CacheHandle h = PageCache_GetBuffer(top.row);
    top.row_used = true;
    const PageNo number = static_cast<PageNo>(h);
    page = PageCache_Adopt(PageHandle{h, number, PageCache_Map(h)});
  }
  std::memset(page.data(), 0, kPageBytes);
  sys::Put32(page.data() + kPageStampOffset, stamp);
  top.modified = true;
  return page;
}

void ChildContainer::FreePage(HeldPage& page) {
  Level& top = Top();
  sys::Put16(page.data() + kPageKindOffset, kPageKindFreed);
  const CacheHandle h = page.handle();
  top.modified = true;
  if (IsSavedAside(top, h) || PageCache_IsLinked(h)) {
    // It existed before this level: kept so that a rollback brings it back.
    sys::Put32(page.data() + kPageFreeLinkOffset, top.freed);
    top.freed = page.page();
    page.Release();
    return;
  }
  page.Release();
  PageCache_Free(h);
}

// ---- Tables and title ----

PageNo ChildContainer::GetRoot(uint16_t number) {
  return BTreeRootTable_Find(Top().roots, number).value_or(0);
}

// A level whose tables or title changed counts as modified, so that a merge
// carries them down even when no page of the level changed.
void ChildContainer::SetRoot(uint16_t number, PageNo root) {
  Top().modified = true;
  if (!BTreeRootTable_Set(Top().roots, number, root))
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2551,
                               "The container's B-tree root table is full.");
}

VrtlRef ChildContainer::GetStreamRef(uint16_t number) {
  return StreamTable_Find(Top().streams, number).value_or(VrtlRef{});
}

void ChildContainer::SetStreamRef(uint16_t number, const VrtlRef& ref) {
  Top().modified = true;
  if (!StreamTable_Set(Top().streams, number, ref))
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2552,
                               "The container's stream table is full.");
}

std::string ChildContainer::GetTitle() {
  if (!levels_.empty() && levels_.back().title_pending) return levels_.back().title;
  return parent() ? parent()->GetTitle() : std::string();
}

void ChildContainer::SetTitle(std::string_view title) {
  Level& top = Top();
  top.title = std::string(title.substr(0, kTitleMaxChars));
  top.title_pending = true;
  top.modified = true;
}

void ChildContainer::FlushTitle() {
  if (levels_.empty() || !levels_.back().title_pending) return;
  if (parent()) parent()->SetTitle(levels_.back().title);
  levels_.back().title_pending = false;
}

}  // namespace kelto::store
