// Levels of the infobase container: begin, commit and rollback.
// Locations 2530-2549.
//
// Changes live in the container's private cache row until the outermost
// level is committed; only that commit writes the file. Inner levels only
// count (their commit drops the level record, their pages stay private).
//
// Durable order of an outermost commit on a file shared with other users or
// held exclusively with a backup log (open modes 1 to 3). "sync" is a real
// fdatasync of the file named, plus an fsync of its folder when the file was
// created since its last sync (ServerFile_Flush):
//
//   1. Every page got for writing had its before-image appended to the log
//      when it was first got; the commit line's pages join them, and the
//      table block's image is appended. The log is synced, once, before
//      anything below overwrites the infobase.
//   2. The user's slot entry on page 1 is set to save stage 3 ("saving") and
//      the infobase is synced. From here on a crash leaves a slot at stage 3
//      whose holder is gone: the next user to open the file rolls it back
//      through a container attached to the slot (IbFile_RecoverSlot), which
//      writes the log's before-images back and syncs them before the slot
//      leaves stage 3, undoing every write of steps 3 and 4 however far they
//      got.
//   3. The private pages are written in page-number order, each stamped with
//      the new change count. Before the first freed page reaches the file's
//      free list (which rewrites the state block and may cut the file), the
//      state block's image is appended and the log synced.
//   4. The table block (roots, streams, group counters, global counter) is
//      written over its image of step 1. The infobase is synced: the new
//      contents are on disk. The
//      item locks recorded in the log are removed from the lock-control
//      file (a crash from here to step 5 still undoes the save; the locks
//      were the dead user's, whose rollback removes them anyway).
//   5. The slot entry goes back to stage 1 and the infobase is synced. This
//      is the commit point: from here on recovery writes nothing back, so
//      the commit survives any crash.
//   6. The log is emptied and deleted. A log left behind by a crash here
//      belongs to a slot below stage 3, whose images are never written back.
//
// Pages taken from the file during an edit (a raised page count, pages off
// the free list) change the state block at once. The edit's first taking
// notes the count and head before it in the log (kJournalAllocation, with
// the global change count), and a page taken off the free list has its
// freed image logged, all written through to the log file but not synced:
// a rollback of the level, or of a crashed user still heading the save
// queue, puts them back when no commit came since (after a save's images,
// and only over pages still freed). A note lost to a power cut leaves the
// pages taken and unused, never handed out twice.
//
// In open mode 4 (the file being created or rebuilt by one process) there
// are no before-images: the private cache writes pages through at any time,
// and the commit ends with the table block and a sync of the infobase. An
// inner level there keeps in memory what undoes it (InnerLevel): the first
// image of each page it changes, the pages it takes from the file and the
// allocation before them, the tables; its rollback puts them back, and
// freed pages wait for the first level before they reach the free list. Its
// first outermost commit rebuilds the variable-length pages' free-space
// directory in the bucketed form before anything is written. The
// first outermost commit of a file this process created (whether it wrote
// anything or not) then replaces the creation signature and syncs again:
// until then a crash leaves a file that the next open deletes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_file.h"
#include "platform/sys/le_bytes.h"
#include "server/store/infobase_container.h"
#include "server/store/lock_items.h"
#include "server/store/named_settings.h"
#include "server/store/user_slots.h"
#include "server/store/varpage.h"

namespace kelto::store {

namespace {

CommitHook g_commit_hook = nullptr;  // test hook, set before any commit runs

void Hook(const char* stage) {
  if (g_commit_hook) g_commit_hook(stage);
}

constexpr int kReplayTries = 20;
constexpr int kLeaveTries = 3;  // as the end of an edit tries

void SyncFile(SharedInfobaseFile& f, uint32_t location) {
  if (!srv::ServerFile_Flush(f.part().file))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, location, kMsgWriteFailed, 0, 0, 0, f.part().file.name);
}

// Writes the oldest before-image of each page and block back (the log may
// hold a later image of a page that was got for writing again after an
// inner level's rollback; only the first is the state before the level).
class ImageSink final : public BackupEntrySink {
 public:
  explicit ImageSink(SharedInfobaseFile& f) : f_(f) {}
  void Entry(uint16_t kind, uint32_t value, std::span<const uint8_t> data) override {
    if (kind < kJournalPage || kind > kJournalTitleBlock) return;
    const uint64_t key = (uint64_t{kind} << 32) | (kind == kJournalPage ? value : 0);
    if (!applied_.emplace(key, true).second) return;
    if (kind == kJournalPage && f_.cache_row() != CacheRow{}) {
      const CacheHandle cached = PageCache_Lookup(f_.cache_row(), value);
      if (cached != CacheHandle::kNone) PageCache_UnhashHandle(cached);
    }
    IbFile_ApplyBackupEntry(f_.part(), kind, value, data);
    if (kind == kJournalPage) Hook("image-written-back");
  }

 private:
  SharedInfobaseFile& f_;
  std::map<uint64_t, bool> applied_;  // kind and page of every image written back
};

// Finds the first allocation noted under a given global change count.
class AllocationSink final : public BackupEntrySink {
 public:
  explicit AllocationSink(uint32_t counter) : counter_(counter) {}
  void Entry(uint16_t kind, uint32_t value, std::span<const uint8_t> data) override {
    if (found || kind != kJournalAllocation || value != counter_ || data.size() != 8) return;
    found = true;
    pages = sys::Get32(data.data());
    head = sys::Get32(data.data() + 4);
  }

  bool found = false;
  uint32_t pages = 0;
  uint32_t head = 0;

 private:
  uint32_t counter_;
};

uint32_t FileCounter(SharedInfobaseFile& f) {
  std::array<uint8_t, kTableBytes> table;
  IbFile_ReadTableBlock(f.part(), table);
  return TableBlock_GlobalCounter(table);
}

}  // namespace

void InfobaseContainer_SetCommitHook(CommitHook hook) { g_commit_hook = hook; }

void InfobaseContainer::Begin() {
  if (!read_only_ && (!private_cache_ || level_count_ == 0)) {
    Level level;
    if (!private_cache_ && log_ && !levels_.empty()) level.log_start = log_->Tell();
    levels_.push_back(std::move(level));
    change_count_ = file_->global_counter();
  }
  if (!read_only_ && level_count_ > 0) {
    // Pending set builders stay pending, with what gives them back to the
    // level below should this one be undone.
    if (set_state()) set_state()->LevelPushing(level_count_);
    InnerLevel inner;
    inner.roots = roots_;
    inner.streams = streams_;
    inner.freed = freed_;
    inner.editing = editing_;
    inner.dirty = dirty_;
    inner.allocation_journaled = allocation_journaled_;
    inner_.push_back(std::move(inner));
  }
  ++level_count_;
}

void InfobaseContainer::NoteBeforeImage(PageNo page, const uint8_t* data) {
  if (undoing_) return;
  InnerLevel& top = inner_.back();
  if (top.taken.count(page) || top.images.count(page)) return;
  auto image = std::make_unique<InnerLevel::Image>();
  std::memcpy(image->data(), data, kPageBytes);
  top.images.emplace(page, std::move(image));
}

void InfobaseContainer::NoteBroughtIn(PageNo page, const uint8_t* data) {
  if (private_cache_) {
    NoteBeforeImage(page, data);
    return;
  }
  if (!undoing_) inner_.back().taken.insert(page);
}

void InfobaseContainer::UndoInnerLevel() {
  InnerLevel top = std::move(inner_.back());
  inner_.pop_back();
  SharedInfobaseFile& f = *file_;
  struct Undoing {
    bool& flag;
    explicit Undoing(bool& f) : flag(f) { flag = true; }
    ~Undoing() { flag = false; }
  } undoing(undoing_);
  // The pages it took leave the cache unwritten: the file's allocation
  // goes back below, and a later taking of the same numbers gets them anew.
  PageCache_SetWriter(row_, nullptr);
  for (const PageNo p : top.taken) {
    const CacheHandle h = PageCache_Lookup(row_, p);
    if (h != CacheHandle::kNone) PageCache_Free(h);
  }
  if (private_cache_) PageCache_SetWriter(row_, this);
  // The pages it changed get their images back, as pages of the level
  // below that the cache writes like any other (what was written through
  // meanwhile is overwritten then).
  for (auto& [page, image] : top.images) {
    HeldPage held = GetPage(PageAccess::kWrite, page);
    std::memcpy(held.data(), image->data(), kPageBytes);
  }
  // Pages taken off the free list are freed pages on disk again, and the
  // allocation goes back once they are: the list must lead through freed
  // pages only. A list that cannot be given back leaves the pages taken,
  // unused (never handed out twice).
  // (Pages taken off the list while creating were written through, also
  // when the access level has dropped since.)
  if (top.allocation_noted && (private_cache_ || !top.off_free_list.empty())) {
    for (auto& [page, image] : top.off_free_list) IbFile_WritePageRaw(f.part(), page, *image);
    IbFile_RestoreAllocation(f, top.pages, top.head);
  } else if (top.allocation_noted) {
    // Shared: the pages taken were never written (the private cache holds
    // them until the commit), so the list still leads through freed pages.
    // This user heads the save queue: nobody else took pages since.
    try {
      IbFile_RestoreAllocation(f, top.pages, top.head);
    } catch (const srv::ServerError&) {
      // Left as it is, the pages stay taken: unused, never handed out twice.
    }
  }
  if (editing_ && !top.editing) EndEditing();
  roots_ = std::move(top.roots);
  streams_ = std::move(top.streams);
  freed_ = top.freed;
  dirty_ = top.dirty || !top.images.empty();
  // The allocation noted in the log goes with the log's tail.
  if (!private_cache_) allocation_journaled_ = editing_ && top.allocation_journaled;
}

void InfobaseContainer::MergeInnerLevel() {
  // A title that comes down to the first level while creating is written
  // there, as one set in that level is; written before anything is handed
  // down, so that a failure leaves the level to its rollback.
  if (inner_.size() == 1 && inner_.back().title_pending) IbFile_SetTitle(*file_, inner_.back().title);
  InnerLevel top = std::move(inner_.back());
  inner_.pop_back();
  if (inner_.empty()) return;  // the first level keeps everything
  InnerLevel& lower = inner_.back();
  if (top.title_pending) {
    lower.title = std::move(top.title);
    lower.title_pending = true;
  }
  // An image taken in the newer level is of the page as it stood when that
  // level began, which is as the lower level found it unless it had the
  // page already.
  for (auto& [page, image] : top.images)
    if (!lower.taken.count(page)) lower.images.try_emplace(page, std::move(image));
  lower.taken.insert(top.taken.begin(), top.taken.end());
  for (auto& entry : top.off_free_list) lower.off_free_list.push_back(std::move(entry));
  if (!lower.allocation_noted && top.allocation_noted) {
    lower.allocation_noted = true;
    lower.pages = top.pages;
    lower.head = top.head;
  }
}

void InfobaseContainer::WritePage(CacheHandle handle, CacheRow, PageNo page_number) {
  HeldPage page = PageCache_Hold(handle, page_number);
  if (flush_range_) {
    srv::Progress_Report(flush_range_, 2 + flush_written_ * 78 / std::max(flush_total_, 1u), "PF-01");
    ++flush_written_;
  }
  // Freed pages reach the file's free list only outside inner levels: an
  // inner level undone puts the allocation back as it found it, which a
  // list grown meanwhile would not survive. Until then a freed page written
  // through is a page like any other.
  if (sys::Get16(page.data() + kPageKindOffset) == kPageKindFreed && inner_.empty()) {
    ReleaseFreedPages();
  } else {
    sys::Put32(page.data() + kPageStampOffset, change_count_);
    if (log_) BackupLog_Flush(*log_);
    InfobaseFile_WritePage(*file_, page_number, page.bytes());
    Hook("page-written");
  }
  changed_groups_[(page_number % kPageGroups) / 8] |= static_cast<uint8_t>(1u << (page_number % 8));
  if (PageCache_Lookup(row_, page_number) == handle) PageCache_UnhashHandle(handle);
}

void InfobaseContainer::JournalStateBlock() {
  if (!log_ || state_journaled_) return;
  std::array<uint8_t, kStateBytes> state;
  IbFile_ReadBlockImage(file_->part(), kJournalStateBlock, state);
  BackupLog_Append(*log_, kJournalStateBlock, 0, state);
  BackupLog_Flush(*log_);
  state_journaled_ = true;
}

// Pages taken from the file (a raised count, a head off the free list) are
// the file's at once, out of reach of the private cache's rollback: an edit
// undone or killed would leave them unused and lost for good. Only the user
// heading the save queue takes pages, so the count and head noted at its
// first taking are the file's state after the last commit for as long as no
// commit follows; the entry carries the global count to tell.
void InfobaseContainer::JournalAllocation() {
  if (!log_ || allocation_journaled_) return;
  uint32_t pages = 0, head = 0;
  IbFile_GetAllocation(*file_, &pages, &head);
  std::array<uint8_t, 8> data;
  sys::Put32(data.data(), pages);
  sys::Put32(data.data() + 4, head);
  BackupLog_Append(*log_, kJournalAllocation, FileCounter(*file_), data);
  allocation_journaled_ = true;
}

PageNo InfobaseContainer::TakeFilePages(uint32_t count) {
  JournalAllocation();
  uint32_t pages = 0, head = 0;
  if (log_ && count == 1) IbFile_GetAllocation(*file_, &pages, &head);
  if (!inner_.empty() && !inner_.back().allocation_noted) {
    InnerLevel& top = inner_.back();
    IbFile_GetAllocation(*file_, &top.pages, &top.head);
    top.allocation_noted = true;
  }
  const PageNo first = IbFile_AllocatePages(*file_, count);
  if (log_ && head != 0 && first == head) {
    // A save cut short may have written over the page: its freed image,
    // written back with the save's others, lets the undone edit's taking
    // go back onto the list.
    std::array<uint8_t, kPageBytes> image;
    IbFile_ReadPageRaw(file_->part(), first, image);
    BackupLog_Append(*log_, kJournalPage, first, image);
  }
  if (!inner_.empty()) {
    // Within an inner level the file's list only shrinks (freed pages wait
    // for the first level), so a page below the count it found was on the
    // list.
    InnerLevel& top = inner_.back();
    if (private_cache_ && count == 1 && first < top.pages) {
      auto image = std::make_unique<InnerLevel::Image>();
      IbFile_ReadPageRaw(file_->part(), first, *image);
      top.off_free_list.emplace_back(first, std::move(image));
    }
    for (uint32_t i = 0; i < count; ++i) top.taken.insert(first + i);
  }
  return first;
}

void InfobaseContainer::RestoreAllocation(uint64_t start) {
  // Nobody else takes pages while this user heads the queue: an edit under
  // way here, or a crashed user's slot still first in it (whose rollback
  // holds the slot's lock, so that nobody behind it moves up meanwhile).
  try {
    bool heads = editing_;
    if (recovery_) {
      UserSlot user;
      heads = IbFile_ReadUserSlot(*file_, slot_, &user) && user.stage >= kStageEditing &&
              user.previous == kQueueAnchor;
    }
    if (!heads) return;
    AllocationSink sink(FileCounter(*file_));
    BackupLog_Read(*log_, start, sink, kJournalAllocation, kJournalAllocation);
    if (sink.found) IbFile_RestoreAllocation(*file_, sink.pages, sink.head);
  } catch (const srv::ServerError&) {
    // Left as it is, the pages stay taken: unused, never handed out twice.
  }
}

void InfobaseContainer::ReleaseFreedPages() {
  while (freed_ != 0) {
    JournalStateBlock();
    PageNo next;
    {
      HeldPage page = GetPage(PageAccess::kRead, freed_);
      sys::Put16(page.data() + kPageKindOffset, kPageKindFreed);
      next = sys::Get32(page.data() + kPageFreeLinkOffset);
    }
    IbFile_FreePages(*file_, freed_, 1, change_count_);
    freed_ = next;
  }
}

void InfobaseContainer::ResetLevels() {
  levels_.clear();
  inner_.clear();
  roots_ = BTreeRootTable{};
  streams_ = StreamTable{};
  editing_ = false;
  dirty_ = false;
  freed_ = 0;
  modified_ = false;
}

void InfobaseContainer::WriteChanges(srv::ProgressRange& range) {
  SharedInfobaseFile& f = *file_;
  const bool outermost = level_count_ == 1;
  std::array<uint8_t, kTableBytes> table;
  IbFile_ReadTableBlock(f.part(), table);
  // Nobody else commits while this user heads the save queue, so the count
  // and the table block's image can be taken before the slot is marked.
  change_count_ = std::max(TableBlock_GlobalCounter(table) + 1, change_count_);
  // The commit log line goes into this container's own pages, which the
  // flush below writes with the rest; their images join the edit's.
  Container_WriteCommitLine(*this, user_name_, slot_, change_count_);
  if (log_) {
    std::array<uint8_t, kTableBytes> before;
    IbFile_ReadBlockImage(f.part(), kJournalTableBlock, before);
    BackupLog_Append(*log_, kJournalTableBlock, 0, before);
    BackupLog_Flush(*log_);
  }
  Hook("log-flushed");
  // The mark tells whoever finds this user crashed to roll the save back
  // from its log. A container without a log (the lock-control file's) has
  // nothing to roll back with: marked, a crash here would refuse every
  // later open of the file for good.
  if (log_) {
    const uint32_t saving = kStageSaving;
    IbFile_WriteUserSlot(f, slot_, nullptr, nullptr, &saving);
    slot_state_ = kStageSaving;
    SyncFile(f, 2530);
  }
  Hook("slot-saving");
  state_journaled_ = false;
  changed_groups_.fill(0);

  srv::Progress_Report(&range, 2, "PC-01-00000");
  if (!private_cache_) PageCache_SetWriter(row_, this);
  flush_total_ = PageCache_RowEntries(row_);
  flush_written_ = 0;
  flush_range_ = range.callback ? &range : nullptr;
  try {
    PageCache_FlushFile(row_, true);
  } catch (...) {
    flush_range_ = nullptr;
    if (!private_cache_) PageCache_SetWriter(row_, nullptr);
    throw;
  }
  flush_range_ = nullptr;
  // The written pages leave the private cache also when a step before that
  // fails: left in it, unhashed, their old images would be written again
  // over a later edit's by the next commit's flush.
  try {
    Hook("pages-written");
    srv::Progress_Report(&range, 80, "PC-01-00000");
    ReleaseFreedPages();
  } catch (...) {
    PageCache_SetWriter(row_, nullptr);
    PageCache_FlushCache(row_);
    if (private_cache_) PageCache_SetWriter(row_, this);
    throw;
  }
  PageCache_SetWriter(row_, nullptr);
  PageCache_FlushCache(row_);
  if (private_cache_) PageCache_SetWriter(row_, this);
  srv::Progress_Report(&range, 81, "PC-01-00000");

  TableBlock_SetGlobalCounter(table, change_count_);
  for (size_t g = 0; g < kPageGroups; ++g)
    if (changed_groups_[g / 8] & (1u << (g % 8)))
      TableBlock_SetGroupCounter(table, g, static_cast<uint16_t>(change_count_));
  IbFile_DropIdReservations(f);
  BTreeRootTable roots;
  StreamTable streams;
  TableBlock_GetTables(table, &roots, &streams);
  BTreeRootTable_Merge(roots, roots_);
  StreamTable_Merge(streams, streams_);
  TableBlock_SetTables(table, roots, streams);
  IbFile_WriteTableBlock(f.part(), table, nullptr);
  Hook("table-written");
  // The lock-control file holds only what lives with its processes: a lock
  // goes with its holder's slot, a process that dies leaves its writes in
  // the system's cache for the others to read, and after a power cut no
  // process that held a lock lives. Nothing in it has to survive a cut, so
  // its commits (one for every lock taken or given up) are not synced. (Its
  // pages are written in place without a log: a cut in a commit could leave
  // them half-written with the syncs as well.)
  if (f.part().kind != kKindLock) SyncFile(f, 2531);
  dirty_ = false;
  Hook("file-synced");
  srv::Progress_Report(&range, 85, "PC-01-00000");

  // The save is on disk: the item locks the user took for it go. When they
  // cannot be released the log is emptied all the same.
  if (!private_cache_ && log_ && outermost) ItemLocks_ReleaseLogged(f, *log_, kBackupHeaderBytes, slot_);
  if (log_) {
    // The log goes only once the slot has left the saving stage in the
    // file: a slot left marked with its log gone would refuse every later
    // open for good, though the file holds the whole save. A leave that
    // fails for all its tries keeps the log, and the slot's next rollback
    // (here or by whoever finds it) undoes the save from it.
    for (int attempt = 1;; ++attempt) {
      try {
        IbFile_LeaveSaveQueue(f, slot_);
        break;
      } catch (const srv::ServerError& e) {
        if (attempt >= kLeaveTries) KeepLogAndThrow(e);
      }
    }
    editing_ = false;
    slot_state_ = kStageInUse;
  }
  EndEditing();
  if (log_) {
    SyncFile(f, 2532);
    Hook("editing-ended");
    BackupLog_Truncate(*log_, kBackupHeaderBytes);
    Hook("log-emptied");
  }
  srv::Progress_Report(&range, 95, "PC-01-00000");
  if (outermost) {
    try {
      IbFile_Refresh(f, true);
    } catch (const srv::ServerError&) {
    }
  }
  MarkCreated();
  if (log_) CloseBackupLog(true);
}

void InfobaseContainer::MarkCreated() {
  SharedInfobaseFile& f = *file_;
  if (!f.creating) return;
  IbFile_WriteSignature(f);
  // Until the signature is on disk, a crash leaves a file that the next
  // open deletes as unfinished.
  if (!f.creating) SyncFile(f, 2535);
}

void InfobaseContainer::BucketVarDirectory() {
  // A file made by this process leaves with its directory in the bucketed
  // form (16 lists per type, by free bytes in steps of 256), whatever form
  // was used while it was filled. Stream 3's reference is entered again so
  // that the table block the commit writes carries it from this
  // container's copy.
  VarStore store(*this);
  store.Rebuild();
  SetStreamRef(3, GetStreamRef(3));
}

uint16_t InfobaseContainer::Commit(srv::ProgressFn progress, intptr_t client) {
  // The pages a commit reads and writes are not the query's work.
  ContainerQueryGuard detach(*this);
  DropDerivedData();
  srv::ProgressRange range;
  range.callback = progress;
  range.client = client;
  srv::Progress_Report(&range, 1, "PC-01-00000");
  if (!read_only_) {
    if (level_count_ == 1) {
      // When this container is itself the change container, the builders
      // of its numbered sets hold changes that only this commit can keep.
      if (set_state()) set_state()->FlushBuilders();
      if (access_level_ == 4 && file_->creating) BucketVarDirectory();
      if (dirty_) {
        WriteChanges(range);  // flushes the log once its last images are in
      } else {
        if (log_) BackupLog_Flush(*log_);
        Hook("log-flushed");
        if (editing_) EndEditing();
        // A created file committed with nothing written is complete too.
        MarkCreated();
      }
    }
    if (level_count_ > 1 && !inner_.empty()) MergeInnerLevel();
    if (!(private_cache_ && level_count_ > 1) && !levels_.empty()) {
      // A title pending in an inner level (handed down by a save) belongs
      // to the enclosing level from now on.
      if (levels_.size() > 1 && levels_.back().title_pending) {
        Level& outer = levels_[levels_.size() - 2];
        outer.title = std::move(levels_.back().title);
        outer.title_pending = true;
      }
      levels_.pop_back();
      if (levels_.empty()) ResetLevels();
    }
  }
  srv::Progress_Report(&range, 99, "PC-01-00000");
  const bool inner = !read_only_ && level_count_ > 1;
  level_count_.Merge();
  if (inner && set_state()) set_state()->LevelMerged(level_count_);
  return level_count_;
}

void InfobaseContainer::KeepLogAndThrow(const srv::ServerError& failure) {
  BackupLog_Close(*log_, false);
  log_.reset();
  throw failure;
}

bool InfobaseContainer::ReplayImages(uint64_t start, srv::ServerError& failure) {
  for (int attempt = 1; attempt <= kReplayTries; ++attempt) {
    try {
      ImageSink sink(*file_);
      BackupLog_Read(*log_, start, sink, 0, kBackupLastImageKind);
      SyncFile(*file_, 2533);
      // Other processes' cached copies of the pages written back are of
      // the save that was undone.
      InfobaseFile_CheckChanges(*file_);
      return true;
    } catch (const srv::ServerError& e) {
      failure = e;
    }
  }
  return false;
}

void InfobaseContainer::NumberAboveUndoneSave(uint32_t undone) {
  // The images bring back the table block of the save before, with its
  // counter N, while the undone save counted N + 1 and may have written its
  // block: a user that took that block in and sits idle holds N + 1 with the
  // undone save's pages cached. Were the next commit to count N + 1 again,
  // that user would find the counter it holds, keep its cached pages and
  // serve them as current. The block counts on above both instead, so the
  // next look of every user differs and the groups the undone save changed
  // (whose counters came back too) drop their pages. Done after the pages
  // taken are put back, which find their note under N, and before the slot
  // leaves the saving stage: cut off, the next rollback does it again.
  SharedInfobaseFile& f = *file_;
  std::array<uint8_t, kTableBytes> table;
  IbFile_ReadTableBlock(f.part(), table);
  const uint32_t restored = TableBlock_GlobalCounter(table);
  TableBlock_SetGlobalCounter(table, std::max(undone, restored + 1) + 1);
  IbFile_WriteTableBlock(f.part(), table, nullptr);
  InfobaseFile_CheckChanges(f);
  change_count_ = std::max(change_count_, f.global_counter());
}

void InfobaseContainer::AttachForRecovery(SharedInfobaseFile& file, uint32_t slot) {
  file_ = &file;
  recovery_ = true;
  private_cache_ = false;
  read_only_ = false;
  freed_ = 0;
  access_level_ = open_mode_ = 1;
  IbFile_LockSlot(file, slot);
  slot_ = slot;
  UserSlot user;
  const bool in_use = IbFile_ReadUserSlot(file, slot, &user) != 0;
  slot_state_ = in_use ? user.stage : 0;
  modified_ = true;
  roots_ = file.root_table();
  streams_ = file.stream_table();
  editing_ = slot_state_ >= kStageEditing;
  // A user that never made a log has nothing in one; a missing log of a
  // user that was not saving, or a file under its name that is not its log,
  // has nothing to write back either. A save under
  // way without its log cannot be undone: the slot stays as it is and the
  // file is refused while it is marked.
  try {
    if (in_use && user.log_number != kNoBackupLog) OpenBackupLog();
  } catch (const srv::ServerError& e) {
    if (slot_state_ >= kStageSaving || (e.message_id() != kMsgBackupMissing && e.message_id() != kMsgBackupForeign)) {
      file_ = nullptr;  // the caller gives the slot's lock back
      slot_ = 0;
      throw;
    }
  }
  changed_groups_.fill(0);
  change_count_ = file.global_counter();
  CreatePrivateCache();
}

uint16_t InfobaseContainer::RollbackInnerLevel() {
  // An inner level is undone on its own: what it changed goes, what the
  // levels below hold stays (their pages, tables and set builders). In the
  // shared modes nothing of the level reached the file: its item locks go
  // (not one a level below holds too, which it asked for again),
  // its pages leave the private cache or get their images back, and the log
  // loses what the level appended (the before-images of the pages dropped,
  // an allocation it noted). The level ends also when a step fails.
  NoteLevelRollback(static_cast<uint16_t>(level_count_ - 1));
  const bool shared = !private_cache_ && levels_.size() > 1;
  try {
    const uint64_t start = shared ? levels_.back().log_start : 0;
    const bool logged = shared && log_ && log_->Tell() != start;
    if (logged) ItemLocks_ReleaseLogged(*file_, *log_, start, slot_, kBackupHeaderBytes);
    UndoInnerLevel();
    if (logged) BackupLog_Truncate(*log_, start);
  } catch (...) {
    if (shared) levels_.pop_back();
    --level_count_;
    throw;
  }
  if (shared) levels_.pop_back();  // its pending title with it
  --level_count_;
  return level_count_;
}

uint16_t InfobaseContainer::Rollback(bool keep_slot) {
  ContainerQueryGuard detach(*this);
  if (!read_only_ && level_count_ > 1 && !inner_.empty()) return RollbackInnerLevel();
  NoteRollback();
  if (read_only_ || (private_cache_ && level_count_ > 1) || levels_.empty()) {
    // Nothing is undone here: an inner level of a private cache keeps its
    // pages until the outermost level ends.
    level_count_.Merge();
    return level_count_;
  }
  SharedInfobaseFile& f = *file_;
  // A save whose images could not be written back keeps its mark (see
  // below) until the file's next user rolls it back from the kept log.
  if (!private_cache_ && !log_ && slot_state_ >= kStageSaving)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2534,
                               "The interrupted save into '%1!s!' could not be undone; the next user of the "
                               "file undoes it.",
                               f.part().file.name);
  const bool wrote = dirty_;
  if (dirty_) {
    PageCache_DropBuckets(row_, 0, 1);
    dirty_ = false;
    PageCache_SetWriter(row_, nullptr);
    PageCache_FlushCache(row_);
    if (private_cache_) PageCache_SetWriter(row_, this);
  }
  const uint64_t start = levels_.back().log_start;
  const bool logged = !private_cache_ && log_ && log_->Tell() != start;
  // What this level wrote to the file (its cache's pages, or pages written
  // back ahead of a commit, whose images are in the log) is made durable
  // before anything of the log goes. A level that wrote nothing and logged
  // nothing, as one ended right after its commit, has nothing to sync.
  bool synced = true;
  if (wrote || logged || slot_state_ >= kStageSaving) synced = srv::ServerFile_Flush(f.part().file);
  // A save marked under way logged the table block's image before its slot
  // said so: a log with nothing in it lost the images that would undo the
  // save, and the save keeps its mark rather than stand as half written.
  if (!private_cache_ && log_ && !logged && slot_state_ >= kStageSaving) {
    try {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2536, kMsgBadBackup, f.part().file.name);
    } catch (const srv::ServerError& e) {
      KeepLogAndThrow(e);
    }
  }
  // The level's item locks go first (given up after the last attempt: a
  // later user takes over a lock whose slot is free).
  if (logged) ItemLocks_ReleaseLogged(f, *log_, start, slot_);
  const bool replayed = logged && slot_state_ >= kStageSaving;
  srv::ServerError failure;
  // The counter the undone save may have written, read before its images
  // bring the one before it back (see NumberAboveUndoneSave). A block the
  // crash left unreadable is the images' to mend, never a reason to keep
  // the save: its counter then counts as none.
  uint32_t undone = 0;
  if (replayed) {
    try {
      undone = FileCounter(f);
    } catch (const srv::ServerError&) {
      undone = 0;
    }
  }
  if (replayed && !ReplayImages(start, failure)) {
    // The save stays marked and its log is kept: the slot's next rollback,
    // in this process or in the one that finds it crashed, starts over from
    // the same images. Ending the edit here would leave the half-written
    // save in the file for good.
    KeepLogAndThrow(failure);
  }
  // The pages the level took from the file go back, before the slot leaves
  // the queue (after a save's images, which bring the pre-save counter back).
  if (logged) RestoreAllocation(start);
  if (replayed) {
    // Nothing of the log goes before the slot has left the saving stage in
    // the file: a leave that fails is not passed over as at the end of an
    // edit, since a slot still marked saving needs its log.
    try {
      NumberAboveUndoneSave(undone);
      IbFile_LeaveSaveQueue(f, slot_);
    } catch (const srv::ServerError& e) {
      KeepLogAndThrow(e);
    }
    editing_ = false;
    slot_state_ = kStageInUse;
  }
  EndEditing();
  // The slot leaves stage 3 on disk before the log that its rollback would
  // need can go.
  if (replayed) synced = srv::ServerFile_Flush(f.part().file);
  // Nor before the file is synced: a commit whose last sync failed has its
  // slot back at stage 1 only in the system's cache, and a rollback that
  // cannot sync has its slot's leave there too. Cut off, the disk would
  // keep a slot marked saving whose log is gone, which no later user can
  // open. Kept, the log lets the next user roll the save back, or finds
  // the slot no longer saving and passes it over.
  if (logged && !synced) {
    try {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2537, kMsgWriteFailed, 0, 0, 0, f.part().file.name);
    } catch (const srv::ServerError& e) {
      KeepLogAndThrow(e);
    }
  }
  if (logged) BackupLog_Truncate(*log_, start);
  const bool only_level = level_count_ == 1;
  levels_.pop_back();
  if (levels_.empty()) {
    if (log_) CloseBackupLog(true);
    ResetLevels();
  } else {
    roots_ = BTreeRootTable{};
    streams_ = StreamTable{};
  }
  if (!keep_slot && only_level && slot_) {
    IbFile_UnlockSlot(f, slot_);
    slot_ = 0;
    slot_state_ = 0;
  }
  if (level_count_) --level_count_;
  return level_count_;
}

}  // namespace kelto::store
