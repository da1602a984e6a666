// Multi-user locking and user slots. Locations 2450-2479.
#include "server/store/user_slots.h"

#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "lib/srvutil/server_error.h"
#include "platform/sys/last_error.h"
#include "platform/sys/le_bytes.h"
#include "server/store/backup_log.h"
#include "server/store/infobase_container.h"
#include "server/store/lock_control_file.h"
#include "server/store/lock_items.h"
#include "server/store/page_cache.h"
#include "server/store/page_check.h"

namespace kelto::store {

namespace {

using SlotPage = std::array<uint8_t, kPageBytes>;

LockFileMakeHook g_make_hook = nullptr;  // test hook, set before any slot is taken

sys::Clock& ClockOf(const IbFile& f) { return f.clock ? *f.clock : sys::SystemClock(); }

uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

uint8_t* Entry(SlotPage& page, uint32_t slot) {
  return page.data() + kSlotTableOffset + kSlotEntryBytes * slot;
}
const uint8_t* Entry(const SlotPage& page, uint32_t slot) {
  return page.data() + kSlotTableOffset + kSlotEntryBytes * slot;
}

std::string NameOf(const SlotPage& page, uint32_t slot) {
  const char* p = reinterpret_cast<const char*>(Entry(page, slot) + kSlotName);
  return std::string(p, strnlen(p, kSlotNameChars + 1));
}

bool InUse(const SlotPage& page, uint32_t slot) { return Entry(page, slot)[kSlotName] != 0; }

bool PageCheckMatches(const IbFile& f, const SlotPage& page) {
  const std::span<const uint8_t> data = std::span<const uint8_t>(page).subspan(kPageDataOffset);
  const uint16_t stored = sys::Get16(&page[kPageCheckOffset]);
  const uint16_t seed = IbFile_PageSeed(f, kSlotPage);
  return (page[kPageFlagsOffset] & kPageBuiltinCheck) ? PageCheck_Verify(stored, data, seed)
                                                      : f.verify(stored, data, seed) != 0;
}

// Page 1 as it stands in the file (never from the page cache: other
// processes change it). A read while another process holds the page lock
// waits in the retries of IbFile_ReadRetry until it is written.
void ReadSlotPage(SharedInfobaseFile& f, SlotPage& page) {
  for (int tries = 11;; ) {
    IbFile_ReadPageRaw(f.part(), kSlotPage, page);
    if (PageCheckMatches(f.part(), page)) return;
    if (--tries == 0)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2450, kMsgCorrupt, f.part().file.name,
                             kSlotPage);
  }
}

void WriteSlotPage(SharedInfobaseFile& f, SlotPage& page) {
  SlotPage copy = page;  // the write computes its check into the buffer
  InfobaseFile_WritePage(f, kSlotPage, copy);
}

// The page-1 lock with the lock time-out.
void LockSlotPage(SharedInfobaseFile& f, RangeLockGuard& guard) {
  IbFile_LockWait(f.part(), kSlotPageLockOffset, kSlotPageLockBytes, IbFile_LockTimeout(), guard);
}

bool BitSet(const SharedInfobaseFile& f, uint32_t slot) {
  return (f.slot_bitmap[slot / 32] & (1u << (slot % 32))) != 0;
}

// Whether a process holds the slot's lock (in exclusive modes: whether this
// process holds its bit).
bool SlotLive(SharedInfobaseFile& f, uint32_t slot) {
  if (f.bitmap_made) return BitSet(f, slot);
  return IbFile_IsRangeLocked(f.part(), kSlotLockBase + slot, 1) != 0;
}

bool TrySlotLock(SharedInfobaseFile& f, uint32_t slot) {
  if (f.bitmap_made) {
    if (BitSet(f, slot)) return false;
    f.slot_bitmap[slot / 32] |= 1u << (slot % 32);
    return true;
  }
  return IbFile_TryLock(f.part(), kSlotLockBase + slot, 1) != 0;
}

void ReleaseSlotLock(SharedInfobaseFile& f, uint32_t slot) {
  if (f.bitmap_made) {
    f.slot_bitmap[slot / 32] &= ~(1u << (slot % 32));
    return;
  }
  IbFile_UnlockRange(f.part(), kSlotLockBase + slot, 1);
}

// Takes the slot out of the save queue in the page (no change when it is
// not queued); its stage becomes 1.
void Unlink(SlotPage& page, uint32_t slot) {
  uint8_t* e = Entry(page, slot);
  const uint32_t previous = e[kSlotQueuePrevious], next = e[kSlotQueueNext];
  if (previous != 0 && next != 0 && previous < kSlotCount && next < kSlotCount) {
    Entry(page, previous)[kSlotQueueNext] = static_cast<uint8_t>(next);
    Entry(page, next)[kSlotQueuePrevious] = static_cast<uint8_t>(previous);
  }
  e[kSlotQueuePrevious] = 0;
  e[kSlotQueueNext] = 0;
  e[kSlotStage] = kStageInUse;
}

void ClearEntry(SlotPage& page, uint32_t slot) {
  uint8_t* e = Entry(page, slot);
  std::memset(e, 0, kSlotEntryBytes);
  e[kSlotLogNumber] = kNoBackupLog;
}

[[noreturn]] void RaiseLock(IbFile& f, uint32_t location, uint32_t message, uint64_t offset,
                            uint64_t length) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, location, message, High(length),
                         Low(length), High(offset), Low(offset), f.file.name);
}


}  // namespace

// ---- Byte-range locks ----

void RangeLockGuard::Hold(IbFile& f, uint64_t offset, uint64_t length) {
  Release();
  file_ = &f;
  offset_ = offset;
  length_ = length;
}

void RangeLockGuard::Release() noexcept {
  if (!file_) return;
  srv::ServerFile_Unlock(file_->file, offset_, length_);
  file_ = nullptr;
}

void IbFile_LockRange(IbFile& f, uint64_t offset, uint64_t length) {
  if (!srv::ServerFile_Lock(f.file, offset, length)) RaiseLock(f, 2451, kMsgLockFailed, offset, length);
}

void IbFile_UnlockRange(IbFile& f, uint64_t offset, uint64_t length) {
  if (!srv::ServerFile_Unlock(f.file, offset, length))
    RaiseLock(f, 2452, kMsgUnlockFailed, offset, length);
}

int IbFile_TryLock(IbFile& f, uint64_t offset, uint64_t length) {
  return srv::ServerFile_Lock(f.file, offset, length);
}

int IbFile_IsRangeLocked(IbFile& f, uint64_t offset, uint64_t length) {
  return srv::ServerFile_IsRangeLocked(f.file, offset, length);
}

void IbFile_LockWait(IbFile& f, uint64_t offset, uint64_t length, uint32_t timeout_ms,
                     RangeLockGuard& guard) {
  sys::Clock& clock = ClockOf(f);
  const uint32_t start = clock.Ticks();
  while (!srv::ServerFile_Lock(f.file, offset, length)) {
    // Tick differences are modular: a wrap of the counter counts right.
    if (clock.Ticks() - start > timeout_ms) RaiseLock(f, 2453, kMsgLockFailed, offset, length);
    clock.Sleep(10);
  }
  guard.Hold(f, offset, length);
}

void IbFile_SetSize(IbFile& f, uint64_t size) {
  if (!srv::ServerFile_Shrink(f.file, size))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2454, kMsgSetSizeFailed, High(size),
                           Low(size), f.file.name);
}

// ---- User slots ----

uint32_t IbFile_TakeUserSlot(SharedInfobaseFile& f, std::string_view user_name) {
  RangeLockGuard page_lock;
  LockSlotPage(f, page_lock);
  SlotPage page;
  ReadSlotPage(f, page);
  // The slot's lock is taken before its entry is written, so that no other
  // process ever sees the slot in use without a holder (which would make it
  // look crashed); a free entry whose lock its last holder still has is
  // passed over.
  uint32_t slot = 0;
  for (uint32_t s = kFirstUserSlot; s <= kLastUserSlot && slot == 0; ++s)
    if (!InUse(page, s) && TrySlotLock(f, s)) slot = s;
  if (slot == 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2455, kMsgNoFreeSlot);
  uint32_t users = 0;
  RangeLockGuard making;
  try {
    uint8_t* e = Entry(page, slot);
    std::memset(e, 0, kSlotEntryBytes);
    e[kSlotLogNumber] = kNoBackupLog;
    e[kSlotStage] = kStageInUse;
    std::memcpy(e + kSlotName, user_name.data(), std::min(user_name.size(), kSlotNameChars));
    if (user_name.empty()) e[kSlotName] = ' ';  // an empty name would mark the slot free
    for (uint32_t s = kFirstUserSlot; s <= kLastUserSlot; ++s)
      if (InUse(page, s) && Entry(page, s)[kSlotStage] >= kStageInUse) ++users;
    // The first user makes sure the lock-control file exists, but only
    // after the table is let go: a user who takes a slot meanwhile counts
    // this one and goes on as if the file were there, while the last user
    // before may have deleted it. The making lock, taken before the table
    // is let go, tells such a user to wait for it (IbFile_OpenLockFile).
    if (users == 1 && f.part().kind != kKindLock)
      IbFile_LockWait(f.part(), kLockFileMakingOffset, 1, IbFile_LockTimeout(), making);
    WriteSlotPage(f, page);
  } catch (...) {
    making.Release();
    ReleaseSlotLock(f, slot);
    throw;
  }
  page_lock.Release();
  if (making.held()) {
    try {
      IbFile_MakeSureOfLockFile(f);
    } catch (...) {
      making.Release();
      try {
        IbFile_UnlockSlot(f, slot);
      } catch (...) {
      }
      throw;
    }
  }
  return slot;
}

bool IbFile_WaitForLockFileMaker(SharedInfobaseFile& f) {
  // Only a shared file has other processes in it (on another, every range
  // tests as locked).
  if (f.bitmap_made || !(f.part().file.mode & srv::kServerFileShared)) return false;
  if (!IbFile_IsRangeLocked(f.part(), kLockFileMakingOffset, 1)) return false;
  sys::Clock& clock = ClockOf(f.part());
  const uint32_t start = clock.Ticks();
  while (IbFile_IsRangeLocked(f.part(), kLockFileMakingOffset, 1)) {
    if (clock.Ticks() - start > IbFile_LockTimeout()) {
      sys::SetLastError(sys::kErrorLockViolation);
      RaiseLock(f.part(), 2461, kMsgLockFailed, kLockFileMakingOffset, 1);
    }
    clock.Sleep(10);
  }
  return true;
}

void IbFile_MakeSureOfLockFile(SharedInfobaseFile& f) {
  if (g_make_hook) g_make_hook();
  IbFile_OpenLockFile(f, true);
  IbFile_CloseLockObject(f);
}

void IbFile_SetLockFileMakeHook(LockFileMakeHook hook) { g_make_hook = hook; }

void IbFile_LockSlot(SharedInfobaseFile& f, uint32_t slot) {
  if (!TrySlotLock(f, slot)) {
    sys::SetLastError(sys::kErrorLockViolation);
    RaiseLock(f.part(), 2456, kMsgLockFailed, kSlotLockBase + slot, 1);
  }
}

void IbFile_UnlockSlot(SharedInfobaseFile& f, uint32_t slot) {
  // The item locks the slot's user leaves go before the slot: left in the
  // lock-control file, they would be held in the name of whoever takes the
  // slot next, who never asked for them. A crashed user's are not known to
  // this process, so a rollback's freeing always looks. Done before the
  // page-1 lock, which a process that holds the lock-control file may be
  // waiting for; a failure leaves them, as a user's failed release does.
  if (slot < kSlotCount && f.part().kind != kKindLock) {
    uint32_t& word = f.locking_slots[slot / 32];
    const uint32_t bit = 1u << (slot % 32);
    if ((word & bit) || f.recovering) ItemLocks_ReleaseSlot(f, slot);
    word &= ~bit;
  }
  {
    RangeLockGuard page_lock;
    LockSlotPage(f, page_lock);
    SlotPage page;
    ReadSlotPage(f, page);
    // A slot still queued (its user's leaving failed) leaves the queue too:
    // a queue that names a free slot would hold every later saver back.
    Unlink(page, slot);
    ClearEntry(page, slot);
    WriteSlotPage(f, page);
  }
  ReleaseSlotLock(f, slot);
}

int IbFile_ReadUserSlot(SharedInfobaseFile& f, uint32_t slot, UserSlot* out) {
  if (slot >= kSlotCount) return 0;
  SlotPage page;
  ReadSlotPage(f, page);
  if (!InUse(page, slot)) return 0;
  if (out) {
    const uint8_t* e = Entry(page, slot);
    out->previous = e[kSlotQueuePrevious];
    out->next = e[kSlotQueueNext];
    out->log_number = e[kSlotLogNumber];
    out->stage = e[kSlotStage];
    out->name = NameOf(page, slot);
  }
  return 1;
}

void IbFile_WriteUserSlot(SharedInfobaseFile& f, uint32_t slot, const uint32_t* log_number,
                          const std::string_view* name, const uint32_t* stage) {
  RangeLockGuard page_lock;
  LockSlotPage(f, page_lock);
  SlotPage page;
  ReadSlotPage(f, page);
  uint8_t* e = Entry(page, slot);
  if (log_number) e[kSlotLogNumber] = static_cast<uint8_t>(*log_number);
  if (stage) e[kSlotStage] = static_cast<uint8_t>(*stage);
  if (name) {
    std::memset(e + kSlotName, 0, kSlotEntryBytes - kSlotName);
    std::memcpy(e + kSlotName, name->data(), std::min(name->size(), kSlotNameChars));
  }
  WriteSlotPage(f, page);
}

uint32_t IbFile_CountSlotUsers(SharedInfobaseFile& f, bool crashed_only, uint32_t lowest_stage) {
  SlotPage page;
  ReadSlotPage(f, page);
  uint32_t count = 0;
  for (uint32_t s = kFirstUserSlot; s <= kLastUserSlot; ++s) {
    if (!InUse(page, s) || Entry(page, s)[kSlotStage] < lowest_stage) continue;
    if (crashed_only && SlotLive(f, s)) continue;
    ++count;
  }
  return count;
}

uint32_t IbFile_CountActiveUsers(SharedInfobaseFile& f, uint32_t own_slot) {
  try {
    if (f.part().open_mode < OpenMode::kShared && !IbFile_ChangeMode(f.part(), OpenMode::kShared))
      return kNoActiveUserCount;
  } catch (const srv::ServerError&) {
    return kNoActiveUserCount;
  }
  // Another process that rolls the same crashed user back at the same time
  // holds the user's slot lock while it does: the user looks live here, or
  // this process is refused the lock for its own rollback. Should that
  // rollback be cut off, both would go on with the user's save still marked
  // and refuse the file. The scan is done again while a saving user that it
  // took for live, or could not lock, shows crashed.
  sys::Clock& clock = ClockOf(f.part());
  const uint32_t start = clock.Ticks();
  for (;;) {
    uint32_t live = 0;
    std::array<bool, kSlotCount> unsure{};
    try {
      SlotPage page;
      ReadSlotPage(f, page);
      for (uint32_t s = kFirstUserSlot; s <= kLastUserSlot; ++s) {
        if (s == own_slot || !InUse(page, s)) continue;
        if (SlotLive(f, s)) {
          ++live;
          unsure[s] = Entry(page, s)[kSlotStage] >= kStageSaving;
          continue;
        }
        // A user whose rollback fails stays in the table; an open then
        // refuses the file while its save is still marked.
        try {
          IbFile_RecoverSlot(f, s);
        } catch (const srv::ServerError& e) {
          // Its lock, or the recovery lock, was held elsewhere.
          unsure[s] = e.location() == 2456 || e.location() == 2457;
        }
        ReadSlotPage(f, page);
      }
    } catch (const srv::ServerError&) {
    }
    if (clock.Ticks() - start > IbFile_LockTimeout()) return live;
    bool again = false;
    try {
      SlotPage page;
      ReadSlotPage(f, page);
      for (uint32_t s = kFirstUserSlot; s <= kLastUserSlot && !again; ++s)
        again = unsure[s] && InUse(page, s) && Entry(page, s)[kSlotStage] >= kStageSaving && !SlotLive(f, s);
    } catch (const srv::ServerError&) {
    }
    if (!again) return live;
    clock.Sleep(10);
  }
}

int IbFile_CheckUserSlot(SharedInfobaseFile& f, uint32_t slot) {
  try {
    if (f.mode < OpenMode::kShared || slot < kFirstUserSlot || slot > kLastUserSlot) return 0;
    if (!IbFile_ReadUserSlot(f, slot, nullptr) || SlotLive(f, slot)) return 0;
    IbFile_RecoverSlot(f, slot);
    return 1;
  } catch (const srv::ServerError&) {
    return 0;
  }
}

void IbFile_RecoverSlot(SharedInfobaseFile& f, uint32_t slot) {
  // While the images go back the file holds pages of both the undone save
  // and the one before under whichever table block is on disk, and a page
  // written back carries an older count than the table, which no page check
  // tells from a page left alone: a process that opened meanwhile would
  // take the mix as current. The recoverer holds the recovery lock from
  // before it takes the slot until the slot is free, and an open waits for
  // it (IbFile_WaitForRecovery) before it reads the table block. One
  // recovery at a time per file; a recoverer killed half way loses the lock
  // with its process and leaves the slot crashed for the next to finish.
  RangeLockGuard recovery_lock;
  if (!f.recovering) {
    if (!IbFile_TryLock(f.part(), kRecoveryLockOffset, 1)) {
      sys::SetLastError(sys::kErrorLockViolation);
      RaiseLock(f.part(), 2457, kMsgLockFailed, kRecoveryLockOffset, 1);
    }
    recovery_lock.Hold(f.part(), kRecoveryLockOffset, 1);
    // Another process may have rolled the user back before this one got
    // the lock: the slot is then free, or another user's.
    if (!IbFile_ReadUserSlot(f, slot, nullptr) || SlotLive(f, slot)) return;
  }
  struct Recovering {
    SharedInfobaseFile& f;
    bool was;
    explicit Recovering(SharedInfobaseFile& file) : f(file), was(file.recovering) { f.recovering = true; }
    ~Recovering() { f.recovering = was; }
  } recovering(f);
  // The container holds the slot's lock from its attach on, which keeps
  // another process from rolling the same user back at once and from taking
  // the slot before it is free. Its level starts at the log's first entry,
  // so its rollback replays the whole log: the lock records (the user's
  // item locks go, whatever its stage), then the before-images when a save
  // was under way, synced before the slot leaves the saving stage; only
  // then are the log emptied and deleted and the entry freed. A rollback cut
  // off before the stage changed is done again by the next process from the
  // same log.
  try {
    InfobaseContainer recovery;
    recovery.AttachForRecovery(f, slot);
    recovery.Begin();
    recovery.Rollback(false);
  } catch (const srv::ServerError& e) {
    // The lock goes back so that a later look at the user tries again; a
    // lock that the attach was refused (location 2456) is another's.
    if (e.location() != 2456) ReleaseSlotLock(f, slot);
    throw;
  } catch (...) {
    ReleaseSlotLock(f, slot);
    throw;
  }
}

bool IbFile_WaitForRecovery(SharedInfobaseFile& f) {
  // Only a shared file has other processes in it (on another, every range
  // tests as locked).
  if (f.bitmap_made || !(f.part().file.mode & srv::kServerFileShared)) return false;
  if (!IbFile_IsRangeLocked(f.part(), kRecoveryLockOffset, 1)) return false;
  // Tested, never taken: a file opened for reading only can test the lock.
  sys::Clock& clock = ClockOf(f.part());
  const uint32_t start = clock.Ticks();
  while (IbFile_IsRangeLocked(f.part(), kRecoveryLockOffset, 1)) {
    if (clock.Ticks() - start > IbFile_LockTimeout()) {
      sys::SetLastError(sys::kErrorLockViolation);
      RaiseLock(f.part(), 2460, kMsgLockFailed, kRecoveryLockOffset, 1);
    }
    clock.Sleep(10);
  }
  return true;
}

// ---- The save queue ----

void IbFile_EnterSaveQueue(SharedInfobaseFile& f, uint32_t own_slot) {
  uint32_t head = 0;
  std::string head_name;
  {
    RangeLockGuard page_lock;
    LockSlotPage(f, page_lock);
    SlotPage page;
    ReadSlotPage(f, page);
    uint8_t* anchor = Entry(page, kQueueAnchor);
    // The anchor is the only proof of the queue: an empty queue has both
    // ends at 1, a queue both ends at users. Any other anchor is damage,
    // which read as "nobody queued" would admit a second saver beside the
    // one saving now.
    const uint32_t queue_head = anchor[kSlotQueueNext], queue_last = anchor[kSlotQueuePrevious];
    const auto user_slot = [](uint32_t s) { return s >= kFirstUserSlot && s <= kLastUserSlot; };
    if (!(queue_head == kQueueAnchor && queue_last == kQueueAnchor) &&
        !(user_slot(queue_head) && user_slot(queue_last)))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2459, kMsgCorrupt, f.part().file.name,
                             kSlotPage);
    if (anchor[kSlotQueueNext] != kQueueAnchor) {
      head = anchor[kSlotQueueNext];
      head_name = head < kSlotCount ? NameOf(page, head) : std::string();
    }
    const uint32_t last = anchor[kSlotQueuePrevious];
    uint8_t* e = Entry(page, own_slot);
    e[kSlotQueueNext] = kQueueAnchor;
    e[kSlotQueuePrevious] = static_cast<uint8_t>(last);
    e[kSlotStage] = kStageEditing;
    if (last < kSlotCount) Entry(page, last)[kSlotQueueNext] = static_cast<uint8_t>(own_slot);
    anchor[kSlotQueuePrevious] = static_cast<uint8_t>(own_slot);
    WriteSlotPage(f, page);
  }
  if (head != 0) {
    sys::Clock& clock = ClockOf(f.part());
    const uint32_t start = clock.Ticks();
    for (;;) {
      try {
        IbFile_CheckUserSlot(f, head);  // a crashed head is rolled back and leaves the queue
        clock.Sleep(100);
        SlotPage page;
        ReadSlotPage(f, page);
        const uint32_t next = Entry(page, kQueueAnchor)[kSlotQueueNext];
        if (next == own_slot) break;
        if (next != head && next < kSlotCount) {
          head = next;
          head_name = NameOf(page, head);
        }
      } catch (const srv::ServerError&) {
      }
      if (clock.Ticks() - start > IbFile_LockTimeout()) {
        IbFile_LeaveSaveQueue(f, own_slot);
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2458, kMsgSaveQueueTimeout,
                               head_name, f.part().file.name);
      }
    }
  }
  // The saver works on every page that earlier savers wrote.
  IbFile_Refresh(f, true);
}

void IbFile_LeaveSaveQueue(SharedInfobaseFile& f, uint32_t own_slot) {
  RangeLockGuard page_lock;
  LockSlotPage(f, page_lock);
  SlotPage page;
  ReadSlotPage(f, page);
  Unlink(page, own_slot);
  WriteSlotPage(f, page);
}

// ---- Ending a creation ----

void IbFile_WriteSignature(SharedInfobaseFile& f) {
  if (!f.opened || !f.creating) return;
  f.creating = false;
  IbFile_MarkComplete(f.part());
}

}  // namespace kelto::store
