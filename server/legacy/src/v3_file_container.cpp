// The data file container: pages, save levels, commit and rollback.
// Locations 5170-5199.
#include "server/legacy/v3_file_container.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {
using PageBytes = std::array<uint8_t, 4096>;
}

// Open levels are rolled back newest first. A level leaves levels_ only at the end of
// CloseLevelDrop, so when a rollback throws, levels_ stays filled and the second block leaves the
// slot and its log number in place. Errors are swallowed because an exception that escapes a
// destructor ends the program.
V3FileContainer::~V3FileContainer() {
  if (file_ == nullptr) return;
  try {
    while (!levels_.empty()) CloseLevelDrop();
  } catch (const srv::ServerError&) {
  }
  try {
    if (!pending_ && levels_.empty()) {
      if (log_) {
        log_->Close(true);
        log_.reset();
        const uint8_t none = kV3NoLog;
        if (slot_ != 0) file_->WriteSlot(slot_, &none, nullptr);
      }
      if (saving_ && !exclusive_ && slot_ != 0) file_->LeaveSaveQueue(slot_);
      if (slot_ != 0) file_->UnregisterUser(slot_);
    }
  } catch (const srv::ServerError&) {
  }
}

// A read-only user registers no slot, and slot_ 0 means "no slot" in the tests below. known_stamp_
// is the newest page stamp that GetPage accepts.
void V3FileContainer::Attach(V3DataFile& file, std::string_view name, bool read_only) {
  file_ = &file;
  exclusive_ = file.mode() >= kV3Exclusive;
  if (!read_only) slot_ = file.RegisterUser(name);
  known_stamp_ = file.change_counter();
}

// Takes over an existing slot so that its interrupted save can be undone by opening a level and
// dropping it: the first OpenLevel starts at kV3LogStart, so CloseLevelDrop replays the whole log,
// and slot_state_ tells it whether pages may have been overwritten.
void V3FileContainer::AttachSlot(V3DataFile& file, uint32_t slot) {
  file_ = &file;
  exclusive_ = file.mode() >= kV3Exclusive;
  file.TakeLiveness(slot);
  slot_ = slot;
  V3Slot s;
  file.ReadSlot(slot, s);
  slot_state_ = s.state;
  pending_ = true;
  saving_ = s.state > kV3SlotRegistered;
  known_stamp_ = file.change_counter();
  if (s.log == kV3NoLog) {
    // Nothing was ever logged: there is nothing to roll back, and the slot
    // is given up when this container goes.
    if (s.state >= kV3SlotSaving) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5170, kV3MsgCrashedSavers, file.file().display_name());
    }
    return;
  }
  log_ = std::make_unique<V3BackoutLog>();
  try {
    log_->Open(file.path(), file.stored_minor(), s.log, slot, file.identity1(), file.identity2());
  } catch (...) {
    // A slot that got no further than kV3SlotQueued had not begun to write pages, so it can be
    // given up without its log; clearing pending_ lets the destructor do so. In a later state
    // pending_ stays set and the slot is kept.
    log_.reset();
    if (s.state <= kV3SlotQueued) pending_ = false;
    throw;
  }
}

const char* V3FileContainer::Name() const { return file_ == nullptr ? "" : file_->file().display_name(); }

// During a save the count held here is ahead of the one in the file. With page_count_ 11 and 3
// preallocated pages the limit is 14, and it stays 14 as NewPage moves pages from one number to
// the other.
uint32_t V3FileContainer::PageLimit() {
  if (saving_) return page_count_ + prealloc_left_;
  return file_->page_limit();
}

void V3FileContainer::Refresh() {
  file_->Refresh();
  known_stamp_ = file_->change_counter();
}

// Starts a save at the first change; later calls return at once because saving_ is set. saving_ is
// set last, so a call that throws partway is run again in full by the next change.
void V3FileContainer::BeginEditing() {
  if (saving_) return;
  if (file_->mode() == kV3ReadOnly) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5171, kMsgNotOpenForWriting);
  }
  if (!log_ && !exclusive_ && file_->kind() == kV3KindInfobase && slot_ != 0) {
    V3Slot s;
    file_->ReadSlot(slot_, s);
    auto log = std::make_unique<V3BackoutLog>();
    if (s.log == kV3NoLog) {
      uint32_t number = log->Create(file_->path(), file_->stored_minor(), slot_, file_->identity1(), file_->identity2());
      if (number >= kV3NoLog) {
        // The slot keeps the number in one byte (255 meaning none): a log
        // numbered above 254 could not be found again, so it is not used.
        const std::string name = log->path();
        log->Close(true);
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5175, kMsgBackupNoName, name.c_str());
      }
      const uint8_t stored = static_cast<uint8_t>(number);
      file_->WriteSlot(slot_, &stored, nullptr);
    } else {
      log->Open(file_->path(), file_->stored_minor(), s.log, slot_, file_->identity1(), file_->identity2());
    }
    // The log is adopted only once the slot names it, so no page image goes into a log that the
    // slot could not lead back to.
    log_ = std::move(log);
  }
  if (file_->mode() == kV3SharedUpdate && file_->kind() == kV3KindInfobase) file_->AttachLockFile();
  if (!exclusive_ && slot_ != 0) file_->EnterSaveQueue(slot_);
  // Copied after the queue is entered. From here on Root, SetRoot, NewPage and FreePage work on
  // these copies, and the file sees them when CloseLevelKeep writes the state block.
  roots_ = file_->roots();
  free_head_ = file_->RootGet(kV3RootFreeHead);
  page_count_ = file_->RootGet(kV3RootPageCount);
  // GetPage refuses pages 0 to 2, so the first page handed out is 3, also in a new file whose
  // state block is still zero.
  if (page_count_ < 3) page_count_ = 3;
  known_stamp_ = file_->change_counter();
  saving_ = true;
}

// Reuses the head of the free list, or else takes a preallocated page, growing the file when none
// is left. Either way the page comes back zeroed from offset 6 with type kV3PageFree, which it
// keeps until the caller stores another. A page from the growth path is not logged, as it has no
// earlier image.
void V3FileContainer::NewPage(V3PageRef& ref) {
  ref.Release();
  BeginEditing();
  if (free_head_ != 0) {
    const uint32_t page = free_head_;
    GetPage(kV3PageWrite, page, ref);
    // The type at offset 6 and the next link at offset 8 are checked before the page is cleared,
    // so a damaged chain cannot hand out a page in use. Link 0 ends the list.
    if (sys::Get16(ref.data + 6) != kV3PageFree) V3Page_Damaged(*this, page);
    free_head_ = sys::Get32(ref.data + 8);
    if (free_head_ >= PageLimit()) V3Page_Damaged(*this, page);
    // Bytes 0-1 (check value) and 2-5 (stamp) are left alone because they are filled in when the
    // page is written.
    std::memset(ref.data + 6, 0, kV3PageBytes - 6);
    sys::Put16(ref.data + 6, kV3PageFree);
    return;
  }
  if (prealloc_left_ == 0) {
    // The file grows by 1, 4, 16, 64, then 256 pages at a time.
    prealloc_left_ = 1u << (2 * growth_);
    if (growth_ < 4) ++growth_;
    file_->file().Truncate(static_cast<uint64_t>(page_count_ + prealloc_left_) * kV3PageBytes);
  }
  const uint32_t page = page_count_++;
  --prealloc_left_;
  auto bytes = std::make_shared<PageBytes>();
  bytes->fill(0);
  sys::Put16(bytes->data() + 6, kV3PageFree);
  dirty_[page] = Page{bytes};
  changed_ = pending_ = true;
  ref.container = this;
  ref.page = page;
  ref.data = bytes->data();
  ref.keep = bytes;
  ref.writable = true;
}

void V3FileContainer::GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) {
  ref.Release();
  if (page < 3 || page >= PageLimit()) V3Page_Damaged(*this, page);
  // Reads must find this container's own unsaved changes too. A page found here was logged, if
  // there is a log, when it was first fetched for writing, so it is not logged again.
  auto held = dirty_.find(page);
  if (held != dirty_.end()) {
    ref.container = this;
    ref.page = page;
    ref.data = held->second.bytes->data();
    ref.keep = held->second.bytes;
    ref.writable = (mode & kV3PageWrite) != 0;
    return;
  }
  if (mode & kV3PageWrite) {
    BeginEditing();
    pending_ = true;
    auto bytes = std::make_shared<PageBytes>();
    V3Page_ReadSealed(file_->header(), page, bytes->data());
    // Logged before unsealing, which works in place: ReplayLog puts the image back exactly as it
    // was stored.
    if (log_) log_->Append(kV3LogPage, page, *bytes);
    if (!V3Page_Unseal(bytes->data(), V3Page_SealValue(file_->header().key, page), file_->header().variant)) {
      V3Page_Damaged(*this, page);
    }
    // Can be tested only after unsealing, since the stamp is sealed with the page. With
    // known_stamp_ 7, a page that another user saved with stamp 8 is refused; known_stamp_ is then
    // brought up to the file's counter so that a retry can succeed.
    if (sys::Get32(bytes->data() + 2) > known_stamp_) {
      known_stamp_ = file_->change_counter();
      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 5172, kMsgPageOutOfDate, Name());
    }
    dirty_[page] = Page{bytes};
    changed_ = true;
    ref.container = this;
    ref.page = page;
    ref.data = bytes->data();
    ref.keep = bytes;
    ref.writable = true;
    return;
  }
  // The read path makes no private copy and logs nothing, so writable stays false; FreePage tests
  // that flag and fetches the page again for writing.
  auto bytes = file_->ReadPage(page);
  if (sys::Get32(bytes->data() + 2) > known_stamp_) {
    known_stamp_ = file_->change_counter();
    srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 5173, kMsgPageOutOfDate, Name());
  }
  ref.container = this;
  ref.page = page;
  ref.data = bytes->data();
  ref.keep = bytes;
  ref.writable = false;
}

void V3FileContainer::ReleasePage(V3PageRef&) {}

void V3FileContainer::FreePage(V3PageRef& ref) {
  // Taken first, because GetPage begins by releasing ref.
  const uint32_t page = ref.page;
  if (!ref.writable) GetPage(kV3PageWrite, page, ref);
  BeginEditing();
  std::memset(ref.data + 6, 0, kV3PageBytes - 6);
  sys::Put16(ref.data + 6, kV3PageFree);
  // The list is last in, first out: with head 12, freeing page 30 stores 12 in page 30 and makes
  // 30 the head, so NewPage returns 30 and then 12. The page count does not shrink.
  sys::Put32(ref.data + 8, free_head_);
  free_head_ = page;
  changed_ = true;
  ref.Release();
}

// During a save the answer comes from the copied table, so values set but not yet saved are seen.
// Id 0 marks an empty entry and is never matched.
uint32_t V3FileContainer::Root(uint16_t id) {
  if (!saving_) return file_->RootGet(id);
  for (const auto& [key, value] : roots_) {
    if (key == id && id != 0) return value;
  }
  return 0;
}

// The whole table is searched for the id before an empty entry is used, so an id never gets two
// entries.
void V3FileContainer::SetRoot(uint16_t id, uint32_t value) {
  BeginEditing();
  changed_ = true;
  for (auto& entry : roots_) {
    if (entry.first == id) {
      entry.second = value;
      return;
    }
  }
  for (auto& entry : roots_) {
    if (entry.first == 0) {
      entry = {id, value};
      return;
    }
  }
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5174, kV3MsgIdsExhausted, Name());
}

// Remembers where in the log this level begins. Before the first change there may be no log yet,
// so the level then starts at kV3LogStart.
void V3FileContainer::OpenLevel() {
  levels_.push_back(levels_.empty() || !log_ ? kV3LogStart : log_->end());
  known_stamp_ = file_->change_counter();
}

// The stamp goes in before V3Page_Write seals the page. The cached copy is dropped so that later
// reads see the new content.
void V3FileContainer::WriteDirty(uint32_t stamp) {
  for (auto& [page, p] : dirty_) {
    sys::Put32(p.bytes->data() + 2, stamp);
    V3Page_Write(file_->header(), page, p.bytes->data());
    file_->DropCached(page);
    if (after_page_write) after_page_write(page);
  }
}

// Cuts off preallocated pages that were never handed out. This must come before saving_ is
// cleared, because page_count_ is current only during a save.
void V3FileContainer::Reset() {
  if (prealloc_left_ != 0 && saving_) {
    file_->file().Truncate(static_cast<uint64_t>(page_count_) * kV3PageBytes);
    file_->Refresh();
  }
  prealloc_left_ = 0;
  roots_ = {};
  dirty_.clear();
  changed_ = pending_ = saving_ = false;
  free_head_ = 0;
}

// Commits in an order that can be undone at each step: old page images are flushed to the log, the
// slot is marked as saving, pages are written, the old state block is logged, and the new state
// block goes in last.
void V3FileContainer::CloseLevelKeep() {
  if (levels_.empty()) return;
  const bool outer = levels_.size() == 1;
  const uint64_t level_start = levels_.back();
  // In exclusive mode an inner level is only popped; its pages wait in dirty_ for the outermost
  // close.
  if (!exclusive_ || outer) {
    if (log_) log_->Flush();
    if (changed_) {
      uint8_t state[kV3StateBlockBytes];
      file_->ReadStateBlock(state);
      if (slot_ != 0 && !exclusive_) {
        const uint8_t saving = kV3SlotSaving;
        file_->WriteSlot(slot_, nullptr, &saving);
        slot_state_ = kV3SlotSaving;
      }
      const uint32_t stamp = sys::Get32(state + kV3SbCounter) + 1;
      std::array<bool, 256> groups{};
      // The state block keeps a 16-bit stamp for each of 256 page groups. Page 517 falls in group
      // 517 % 256 = 5, at bytes 10-11, and stamp 65537 is stored there as 1.
      for (auto& [page, p] : dirty_) groups[page % 256] = true;
      WriteDirty(stamp);
      if (log_) {
        // state still holds the old counter and roots here, which is what a rollback needs.
        log_->Append(kV3LogState, 0, {state, kV3StateBlockBytes});
        log_->Flush();
      }
      file_->file().Flush();
      sys::Put32(state + kV3SbCounter, stamp);
      for (uint32_t g = 0; g < 256; ++g) {
        if (groups[g]) sys::Put16(state + 2 * g, static_cast<uint16_t>(stamp));
      }
      auto put_root = [&](uint16_t id, uint32_t value) {
        uint8_t* table = state + kV3SbRoots;
        for (size_t i = 0; i < kV3RootCount; ++i) {
          if (sys::Get16(table + 6 * i) == id) {
            sys::Put32(table + 6 * i + 2, value);
            return;
          }
        }
        for (size_t i = 0; i < kV3RootCount; ++i) {
          if (sys::Get16(table + 6 * i) == 0) {
            sys::Put16(table + 6 * i, id);
            sys::Put32(table + 6 * i + 2, value);
            return;
          }
        }
      };
      // These two live in their own fields. Their entries in roots_ date from BeginEditing, so the
      // loop below skips them.
      put_root(kV3RootFreeHead, free_head_);
      put_root(kV3RootPageCount, page_count_);
      for (const auto& [id, value] : roots_) {
        if (id != 0 && id != kV3RootFreeHead && id != kV3RootPageCount) put_root(id, value);
      }
      file_->WriteStateBlock(state);
      file_->file().Flush();
      changed_ = false;
      dirty_.clear();
      // Dropped only after the state block is flushed; until then the log is the way back to the
      // old content.
      if (log_) log_->Truncate(level_start);
      // Without this, GetPage would find the pages just written newer than known_stamp_ and refuse
      // them.
      file_->Refresh();
      known_stamp_ = file_->change_counter();
      // A new infobase is finished once its first save is in the file.
      if (file_->created() && outer) V3Header_MarkFinished(file_->header());
    }
    if (saving_ && !exclusive_ && slot_ != 0) file_->LeaveSaveQueue(slot_);
    if (!exclusive_ && log_) {
      log_->Close(true);
      log_.reset();
      const uint8_t none = kV3NoLog;
      file_->WriteSlot(slot_, &none, nullptr);
    }
    slot_state_ = kV3SlotRegistered;
  }
  levels_.pop_back();
  if (levels_.empty()) Reset();
}

// Writes logged page images and state blocks back from position `from` on, skipping record types
// below `lowest`. Images for pages 0 to 2 are ignored.
void V3FileContainer::ReplayLog(uint64_t from, uint16_t lowest) {
  // Every page a save logs existed before it began, so its image lies within
  // the file; a log naming a page past the end is damaged, and is not let
  // write there.
  const uint64_t pages = file_->file().Size() / kV3PageBytes;
  log_->Replay(from, lowest, kV3LogHighest, [&](uint16_t type, uint32_t value, std::span<const uint8_t> data) {
    if (type == kV3LogPage && data.size() == kV3PageBytes && value >= pages) V3Page_Damaged(*this, value);
    if (type == kV3LogPage && data.size() == kV3PageBytes && value >= 3) {
      // The image is written back as it was stored (still sealed).
      file_->file().WriteAt(static_cast<uint64_t>(value) * kV3PageBytes, data);
      file_->DropCached(value);
    } else if (type == kV3LogState && data.size() == kV3StateBlockBytes) {
      uint8_t state[kV3StateBlockBytes];
      std::memcpy(state, data.data(), kV3StateBlockBytes);
      file_->WriteStateBlock(state);
    }
    // Types 16-23 carry in-use items of the lock control file, which this
    // engine does not keep; they need no undoing here.
  });
}

// Unsaved changes live only in dirty_, so clearing it is enough unless a CloseLevelKeep failed
// after it began writing; then the log restores the file.
void V3FileContainer::CloseLevelDrop() {
  if (levels_.empty()) return;
  const bool outer = levels_.size() == 1;
  const uint64_t level_start = levels_.back();
  if (file_->created() && outer) file_->file().set_delete_on_close(true);
  if (!exclusive_ || outer) {
    dirty_.clear();
    changed_ = false;
    if (log_ && log_->end() > level_start) {
      // Below kV3SlotSaving no changed page has reached the file, so the page images need not be
      // written back and replay starts at type 16.
      ReplayLog(level_start, slot_state_ >= kV3SlotSaving ? 0 : 16);
      log_->Truncate(level_start);
      file_->file().Flush();
      file_->Refresh();
      known_stamp_ = file_->change_counter();
    }
    if (saving_ && !exclusive_ && slot_ != 0) file_->LeaveSaveQueue(slot_);
    if (!exclusive_ && log_) {
      log_->Close(true);
      log_.reset();
      const uint8_t none = kV3NoLog;
      file_->WriteSlot(slot_, &none, nullptr);
    }
    slot_state_ = kV3SlotRegistered;
  }
  levels_.pop_back();
  if (levels_.empty()) Reset();
}

}  // namespace kelto::legacy
