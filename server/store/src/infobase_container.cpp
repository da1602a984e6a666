// The infobase container: opening, pages, tables, title, access level and
// editing. Levels, commit and rollback are in infobase_commit.cpp.
// Locations 2500-2529.
#include "server/store/infobase_container.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/ticks.h"
#include "server/store/named_settings.h"
#include "server/store/user_slots.h"

namespace kelto::store {

namespace {

// Private cache rows: changed pages stay in memory until the commit writes
// them (never taken back, never swapped); in open mode 4 the row is a write
// row whose pages the cache may write through at any time.
constexpr uint32_t kSharedRowFlags = kRowWriteBack | kRowHashed;
constexpr uint32_t kCreateRowFlags = kRowWriteBack | kRowKeepCached | kRowHashed;
constexpr uint32_t kPrivateRowSize = 1024;

constexpr int kEndEditingTries = 3;
constexpr uint32_t kStaleWaitMs = 100;

OpenMode ModeOf(int level) { return static_cast<OpenMode>(level); }

uint32_t Stamp(const uint8_t* page) { return sys::Get32(page + kPageStampOffset); }

}  // namespace

InfobaseContainer::InfobaseContainer() : Container(false) {}

void InfobaseContainer::Open(SharedInfobaseFile& file, Container* scratch, std::string_view user_name,
                             bool read_only, int access_level, bool keep_access) {
  file_ = &file;
  set_scratch(scratch);
  read_only_ = read_only;
  shadow_ = file.shadow;
  keep_access_ = keep_access;
  user_name_ = std::string(user_name.substr(0, kSlotNameChars));
  const int file_mode = static_cast<int>(file.mode);
  private_cache_ = !read_only && file_mode > 3;
  try {
    if (!read_only) {
      open_mode_ = file_mode;
      slot_ = IbFile_TakeUserSlot(file, user_name_);
      CreatePrivateCache();
      slot_state_ = kStageInUse;
    } else {
      open_mode_ = 0;
    }
    access_level_ = std::min(access_level, open_mode_);
    editing_ = false;
    if (access_level_ >= 3) BeginEditing();
  } catch (...) {
    ReleasePrivateCache();
    if (slot_) {
      try {
        IbFile_UnlockSlot(file, slot_);
      } catch (const srv::ServerError&) {
      }
      slot_ = 0;
    }
    file_ = nullptr;
    throw;
  }
  changed_groups_.fill(0);
  change_count_ = file.global_counter();
  IbFile_AddRefreshHandler(file, this);
}

InfobaseContainer::~InfobaseContainer() {
  ReleaseSetState();
  if (!file_) return;
  SharedInfobaseFile& f = *file_;
  IbFile_RemoveRefreshHandler(f, this);
  Begin();
  if (!recovery_) {
    try {
      while (level_count_ > 0) Rollback(false);
    } catch (...) {
      level_count_ = 0;
    }
  }
  try {
    if (log_) CloseBackupLog(true);
  } catch (...) {
  }
  log_.reset();
  if (slot_ && !modified_ && level_count_ == 0 && !recovery_) {
    try {
      EndEditing();
      IbFile_UnlockSlot(f, slot_);
    } catch (...) {
    }
    slot_ = 0;
  }
  ReleasePrivateCache();
  try {
    if (!recovery_ && !keep_access_) IbFile_Release(f, ModeOf(std::max(access_level_, 0)));
  } catch (...) {
    // The open mode stays as it was; the file's own close ends it.
  }
}

void InfobaseContainer::CreatePrivateCache() {
  if (have_row_) return;
  row_ = PageCache_Create(private_cache_ ? kCreateRowFlags : kSharedRowFlags, kPrivateRowSize);
  have_row_ = true;
  if (private_cache_) PageCache_SetWriter(row_, this);
}

void InfobaseContainer::ReleasePrivateCache() noexcept {
  if (!have_row_) return;
  have_row_ = false;
  try {
    // What was not committed is dropped, not written.
    PageCache_SetWriter(row_, nullptr);
    PageCache_Release(row_);
  } catch (...) {
  }
}

void InfobaseContainer::SetMinChangeCount(uint32_t count) {
  // The file's counter is only read from the table block; the commit makes
  // the next count at least the container's, which this raises.
  change_count_ = std::max(count, file_->global_counter());
}

uint64_t InfobaseContainer::GetPageWriteCount() { return Setting_ReadPageWrites(*this); }

void InfobaseContainer::AddPageWriteCount(uint64_t delta) {
  Setting_WritePageWrites(*this, Setting_ReadPageWrites(*this) + delta);
}

std::string_view InfobaseContainer::GetFileName() const {
  return file_ ? std::string_view(file_->part().file.name) : std::string_view();
}

// ---- Pages ----

PageNo InfobaseContainer::AllocatePages(uint16_t* count) {
  if (*count == 0) *count = 1;
  if (!editing_) BeginEditing();
  const PageNo first = TakeFilePages(*count);
  for (uint16_t i = 0; i < *count; ++i) {
    const CacheHandle h = PageCache_GetBuffer(row_);
    // Cleared when it gets memory: a buffer never shows what another page
    // or file held.
    PageCache_MarkZero(h);
    PageCache_Map(h);  // held once for the caller
    PageCache_Hash(h, first + i);
  }
  dirty_ = true;
  modified_ = true;
  return first;
}

void InfobaseContainer::FreePages(PageNo first, uint16_t count) {
  // Each page goes through the freed-page list, which reaches the file's
  // free list only at the commit: freeing straight into the file would
  // change it before the commit, out of reach of a rollback.
  for (PageNo p = first; p < first + count; ++p) {
    HeldPage page = GetPage(PageAccess::kWrite, p);
    while (PageCache_LockCount(page.handle()) > 1) PageCache_Unlock(page.handle());
    FreePage(page);
  }
}

HeldPage InfobaseContainer::NewPage() {
  if (!editing_) BeginEditing();
  if (freed_ != 0) {
    HeldPage page = GetPage(PageAccess::kWrite, freed_);
    freed_ = sys::Get32(page.data() + kPageFreeLinkOffset);
    std::memset(page.data(), 0, kPageBytes);
    return page;
  }
  const PageNo p = TakeFilePages(1);
  const CacheHandle h = PageCache_GetBuffer(row_);
  PageCache_MarkZero(h);
  HeldPage page = PageCache_Hold(h, p);
  std::memset(page.data(), 0, kPageBytes);
  sys::Put16(page.data() + kPageKindOffset, kPageKindFreed);
  PageCache_Hash(h, p);
  dirty_ = true;
  modified_ = true;
  return page;
}

HeldPage InfobaseContainer::GetPage(PageAccess access, PageNo page) {
  TickQuery();
  const bool writing = access == PageAccess::kWrite;
  if (writing) {
    if (!editing_) BeginEditing();
    modified_ = true;
  }
  for (;;) {
    if (dirty_) {
      if (HeldPage held = PageCache_HoldCached(row_, page); held.held()) {
        if (writing && !inner_.empty()) NoteBeforeImage(page, held.data());
        return held;
      }
    }
    HeldPage held = InfobaseFile_ReadPage(*file_, access, page, row_, writing ? log_.get() : nullptr);
    if (writing) {
      if (!inner_.empty()) NoteBroughtIn(page, held.data());
      PageCache_Hash(held.handle(), page);
      dirty_ = true;
      return held;
    }
    const uint32_t stamp = Stamp(held.data());
    if (stamp <= change_count_) return held;
    HandleStalePage(held, stamp);
    // In an exclusive mode no other user writes the file: the page is read
    // again under the new snapshot.
  }
}

void InfobaseContainer::HandleStalePage(HeldPage& page, uint32_t stamp) {
  SharedInfobaseFile& f = *file_;
  page.Release();
  IbFile_Refresh(f, false);
  sys::Clock& clock = f.part().clock ? *f.part().clock : sys::SystemClock();
  const uint32_t start = clock.Ticks();
  while (clock.Ticks() - start < f.part().lock_timeout && stamp > change_count_) {
    clock.Sleep(kStaleWaitMs);
    IbFile_CountActiveUsers(f, slot_);
    IbFile_Refresh(f, false);
    change_count_ = f.global_counter();
  }
  change_count_ = std::max(stamp, change_count_);
  IbFile_Refresh(f, true);
  if (static_cast<int>(f.mode) < 3)
    srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 2500, kMsgPageOutOfDate, f.part().file.name);
}

void InfobaseContainer::FreePage(HeldPage& page) {
  if (!editing_) BeginEditing();
  uint8_t* data = page.data();
  std::memset(data, 0, kPageBytes);
  sys::Put32(data + kPageFreeLinkOffset, freed_);
  freed_ = page.page();
  sys::Put16(data + kPageKindOffset, kPageKindFreed);
  page.Release();
}

// ---- Tables ----

PageNo InfobaseContainer::GetRoot(uint16_t number) {
  if (editing_) return BTreeRootTable_Find(roots_, number).value_or(0);
  return InfobaseFile_FindRoot(*file_, number).value_or(0);
}

void InfobaseContainer::SetRoot(uint16_t number, PageNo root) {
  if (!editing_) BeginEditing();
  dirty_ = true;
  modified_ = true;
  if (!BTreeRootTable_Set(roots_, number, root))
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2501,
                               "The B-tree root table of '%1!s!' is full.", file_->part().file.name);
}

VrtlRef InfobaseContainer::GetStreamRef(uint16_t number) {
  if (editing_) return StreamTable_Find(streams_, number).value_or(VrtlRef{});
  return InfobaseFile_FindStream(*file_, number).value_or(VrtlRef{});
}

void InfobaseContainer::SetStreamRef(uint16_t number, const VrtlRef& ref) {
  if (!editing_) BeginEditing();
  dirty_ = true;
  modified_ = true;
  if (!StreamTable_Set(streams_, number, ref))
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2502,
                               "The stream table of '%1!s!' is full.", file_->part().file.name);
}

// ---- Title ----

// A pending title is read back while the level that holds it is open, also
// from a level begun over it. Titles pend in the inner levels in open mode 4
// and in the level records in the others; a title can only be set in the top
// level, so the one pending in the highest level is the newest. The first
// record is the first level and the first inner level the second, and so on.
// Both kinds of one level can hold a title after the access level moved
// between 4 and the others: the one of the present mode is the newer
// (SetAccessLevel keeps it so).
std::string InfobaseContainer::GetTitle() {
  const std::string* newest = nullptr;
  size_t newest_level = 0;
  const auto look = [&](const auto& levels, size_t first_level, bool wins_ties) {
    for (size_t i = 0; i < levels.size(); ++i) {
      const size_t at = first_level + i;
      if (!levels[i].title_pending || at < newest_level || (at == newest_level && !wins_ties)) continue;
      newest = &levels[i].title;
      newest_level = at;
    }
  };
  if (open_mode_ == 4) {
    look(levels_, 1, false);
    look(inner_, 2, true);
  } else {
    look(inner_, 2, false);
    look(levels_, 1, true);
  }
  if (newest != nullptr) return *newest;
  return IbFile_GetTitle(*file_);
}

void InfobaseContainer::SetTitle(std::string_view title) {
  title = title.substr(0, kTitleMaxChars);
  if (open_mode_ == 4) {
    // Written at once in the first level; an inner level keeps it until its
    // commit brings it down there, and its rollback drops it.
    if (!inner_.empty()) {
      inner_.back().title = std::string(title);
      inner_.back().title_pending = true;
      return;
    }
    IbFile_SetTitle(*file_, title);
    return;
  }
  if (levels_.empty()) return;  // no level to hold it
  levels_.back().title = std::string(title);
  levels_.back().title_pending = true;
}

// ---- Editing ----

void InfobaseContainer::OpenBackupLog() {
  SharedInfobaseFile& f = *file_;
  std::string mask;
  IbFile_GetControlFilePaths(f, nullptr, &mask);
  IbFile_CheckStoredName(f, mask, "backup file name pattern");
  std::array<uint8_t, kIdBytes> id_block;
  IbFile_ReadIdBlock(f.part(), id_block);
  UserSlot user;
  uint32_t number = kNoBackupLog;
  if (IbFile_ReadUserSlot(f, slot_, &user)) number = user.log_number;
  auto log = std::make_unique<BackupLog>();
  BackupLog_Open(*log, BackupLog_NameFromMask(mask, f.part().file.name), &number, static_cast<uint16_t>(slot_),
                 std::span<const uint8_t, 16>(id_block.data(), 16));
  IbFile_WriteUserSlot(f, slot_, &number, nullptr, nullptr);
  log_ = std::move(log);
}

void InfobaseContainer::CloseBackupLog(bool delete_file) {
  if (!log_) return;
  std::unique_ptr<BackupLog> log = std::move(log_);
  // The file goes before the slot entry forgets it: a crash in between
  // leaves a slot naming a missing log, which its rollback passes over
  // (nothing is saved then), never a log that no slot names.
  BackupLog_Close(*log, delete_file);
  if (delete_file && slot_) {
    const uint32_t none = kNoBackupLog;
    IbFile_WriteUserSlot(*file_, slot_, &none, nullptr, nullptr);
  }
}

void InfobaseContainer::BeginEditing() {
  if (editing_) return;
  SharedInfobaseFile& f = *file_;
  if (read_only_ || slot_ == 0)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2504,
                               "The infobase '%1!s!' is open for reading only.", f.part().file.name);
  if (!log_ && !private_cache_ && (f.part().kind == kKindInfobase || f.part().kind == kKindShadow)) OpenBackupLog();
  // Queued behind the users editing now; entering refreshes the file, so
  // the tables copied below hold every commit before this edit.
  IbFile_EnterSaveQueue(f, slot_);
  roots_ = f.root_table();
  streams_ = f.stream_table();
  editing_ = true;
  freed_ = 0;
  allocation_journaled_ = false;
  slot_state_ = kStageEditing;
}

void InfobaseContainer::EndEditing() {
  for (int attempt = 1; editing_; ++attempt) {
    try {
      IbFile_LeaveSaveQueue(*file_, slot_);
    } catch (const srv::ServerError&) {
      // The caller expects editing to have ended: after the last attempt
      // the entry is left queued, and the slot's next user or a rollback of
      // a crashed user takes it out.
      if (attempt < kEndEditingTries) continue;
    }
    slot_state_ = kStageInUse;
    editing_ = false;
  }
}

void InfobaseContainer::Refresh() {
  IbFile_Refresh(*file_, false);
  Settings_NoteAllChanged();
  DropDerivedData();
}

void InfobaseContainer::Refresh(SharedInfobaseFile&) {
  Settings_NoteAllChanged();
  DropDerivedData();
}

bool InfobaseContainer::SetAccessLevel(int level) {
  SharedInfobaseFile& f = *file_;
  if (level == access_level_) return true;
  if (level == 1 && access_level_ > 1) return false;
  const int old_level = access_level_;
  bool gave_up_slot = false;
  if (level == 0 && slot_) {
    do {
      Rollback(false);
    } while (level_count_ > 0);
    if (slot_) IbFile_UnlockSlot(f, slot_);
    slot_ = 0;
    gave_up_slot = true;
  }
  if (!IbFile_ChangeOpenMode(f, ModeOf(old_level), ModeOf(level), slot_)) {
    if (gave_up_slot) {
      slot_ = IbFile_TakeUserSlot(f, user_name_);
      Begin();
    }
    return false;
  }
  // A save of a user who is gone that could not be undone keeps the file
  // from being had alone: refused before anything of the old level is given
  // up (its private cache, its slot or its levels), so that the container
  // goes on at that level as it was.
  if (level >= 3) {
    IbFile_CountActiveUsers(f, slot_);
    if (IbFile_CountSlotUsers(f, true, kStageSaving) > 0) {
      if (!IbFile_ChangeOpenMode(f, ModeOf(level), ModeOf(old_level), slot_))
        srv::ServerError_Throw(srv::kErrClosed, srv::kNoSysError, 2503, kMsgInfobaseClosed);
      return false;
    }
  }
  if (private_cache_) {
    // The pages written through so far stay written; the rest go now.
    PageCache_FlushFile(row_, true);
    private_cache_ = false;
    // Inner levels open over the first keep what undoes each of them (the
    // images of the pages they changed, the pages and allocation they took,
    // their tables): the rollback of one puts them back through the new
    // cache, and its commit hands them to the level below, as in the shared
    // modes, where every open level has a level record. Those begun while
    // creating get theirs now, so that each ends on its own instead of
    // taking the first level with it.
    if (!levels_.empty())
      while (levels_.size() < level_count_) levels_.emplace_back();
    ReleasePrivateCache();
    CreatePrivateCache();
  }
  if (level >= 1) {
    if (old_level == 0) {
      read_only_ = false;
      level_count_ = 0;
      slot_ = IbFile_TakeUserSlot(f, user_name_);
      Begin();
    }
    CreatePrivateCache();
    slot_state_ = kStageInUse;
    read_only_ = false;
  } else {
    slot_state_ = 0;
    read_only_ = true;
    levels_.clear();
    if (gave_up_slot) Begin();
    ReleasePrivateCache();
  }
  const bool was_creating = open_mode_ == 4;
  open_mode_ = static_cast<int>(f.mode);
  access_level_ = std::min(level, open_mode_);
  // A level that holds a title of each kind: the old mode's is the newer, and
  // replaces the other, as a second title set in one level replaces the
  // first; in the new mode it is still the one read back (GetTitle).
  if (was_creating != (open_mode_ == 4)) {
    for (size_t i = 0; i < inner_.size() && i + 1 < levels_.size(); ++i) {
      InnerLevel& inner = inner_[i];
      Level& record = levels_[i + 1];
      if (!inner.title_pending || !record.title_pending) continue;
      std::string& older = was_creating ? record.title : inner.title;
      older.clear();
      (was_creating ? record.title_pending : inner.title_pending) = false;
    }
  }
  return true;
}

}  // namespace kelto::store
