// Multi-user locking and user slots. Several processes share one
// infobase-family file and coordinate through the file itself: byte-range
// locks at fixed offsets, the user-slot table on page 1 (one entry per user
// with its name, backup-log number and save stage), a save queue in that
// table that lets one user at a time save, and the lock-control file beside
// the infobase (lock_control_file.h) that records the items each user holds.
//
// User-slot table, page 1 of every file of the family (page kind 4); stored,
// it cannot be changed without a compatibility break. 126 entries of 32
// bytes, entry n at page offset 8 + 32 n:
//
//   0  u8  previous slot in the save queue (0: not queued)
//   1  u8  next slot in the save queue (0: not queued)
//   2  u8  backup-log number of the user (255: none)
//   3  u8  save stage: 1 in use, 2 editing (queued), 3 and up saving; 0 free
//   4  28  user name, NUL-terminated; empty in a free slot
//
// Slot 0 is never handed out. Slot 1 anchors the save queue, a circular
// doubly linked list through the previous and next bytes: the anchor's next
// is the user allowed to save (the head), its previous the last one queued;
// an empty queue has both at 1. Slots 2 to 125 belong to users.
//
// Byte-range locks (file offsets):
//
//   3840 + n   1     held by the process that owns slot n while it is in use
//   3840       1     (slot 0's byte, slot 0 never being handed out) held by a
//                    process while it rolls a crashed user back
//   3841       1     (the anchor's byte, never a user's) held by the first
//                    user from before it lets the slot table go until the
//                    lock-control file it makes sure of exists
//   4096    4096     page 1, held while a slot entry is read, changed, written
//    704      64     the state block, around its read-change-write cycles
//    432     272     the object-id table, around its read-change-write cycles
//
// In modes 3 and 4 no other process has the file, and the slots of this
// process are bits of the object's slot bitmap instead of byte locks. A user
// whose entry is in use while nobody holds its lock byte (its bit is clear)
// has crashed; whoever meets it first rolls its unfinished save back from
// its backup log and frees the slot.
//
// Waits poll: every 10 ms between lock attempts, every 100 ms between looks
// at the save queue, both bounded by the lock time-out ("TimeoutMilliseconds",
// default 30000 ms); the ticks come from the file's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/srvutil/messages.h"
#include "server/store/shared_file.h"

namespace kelto::store {

// ---- Stored constants ----

inline constexpr uint32_t kSlotPage = 1;
inline constexpr size_t kSlotTableOffset = 8;
inline constexpr size_t kSlotEntryBytes = 32;
inline constexpr uint32_t kSlotCount = 126;
inline constexpr uint32_t kQueueAnchor = 1;
inline constexpr uint32_t kFirstUserSlot = 2;
inline constexpr uint32_t kLastUserSlot = 125;
inline constexpr size_t kSlotQueuePrevious = 0;
inline constexpr size_t kSlotQueueNext = 1;
inline constexpr size_t kSlotLogNumber = 2;
inline constexpr size_t kSlotStage = 3;
inline constexpr size_t kSlotName = 4;
inline constexpr size_t kSlotNameChars = 27;  // longer names are cut

inline constexpr uint8_t kStageInUse = 1;
inline constexpr uint8_t kStageEditing = 2;
inline constexpr uint8_t kStageSaving = 3;

inline constexpr uint64_t kSlotLockBase = 3840;
inline constexpr uint64_t kRecoveryLockOffset = kSlotLockBase;  // slot 0's byte
inline constexpr uint64_t kLockFileMakingOffset = kSlotLockBase + kQueueAnchor;  // the anchor's byte
inline constexpr uint64_t kSlotPageLockOffset = 4096;
inline constexpr uint64_t kSlotPageLockBytes = 4096;
inline constexpr uint64_t kStateLockOffset = 704;
inline constexpr uint64_t kStateLockBytes = 64;
inline constexpr uint64_t kIdTableLockOffset = 432;
inline constexpr uint64_t kIdTableLockBytes = 272;

inline constexpr uint32_t kNoActiveUserCount = 65535;  // the file could not be given mode 1

// ---- Byte-range locks ----

// A held byte-range lock, released when the guard goes.
class RangeLockGuard {
 public:
  RangeLockGuard() = default;
  RangeLockGuard(const RangeLockGuard&) = delete;
  RangeLockGuard& operator=(const RangeLockGuard&) = delete;
  ~RangeLockGuard() { Release(); }

  void Hold(IbFile& f, uint64_t offset, uint64_t length);
  void Release() noexcept;  // failures of the unlock are not raised
  bool held() const { return file_ != nullptr; }

 private:
  IbFile* file_ = nullptr;  // the file whose range is held, or null
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

// One attempt; message 117 when refused (always granted on a file that is not shared).
void IbFile_LockRange(IbFile& f, uint64_t offset, uint64_t length);
// Message 118 when refused.
void IbFile_UnlockRange(IbFile& f, uint64_t offset, uint64_t length);
// 1 when the lock was taken.
int IbFile_TryLock(IbFile& f, uint64_t offset, uint64_t length);
// 1 when another holder has a lock on the range.
int IbFile_IsRangeLocked(IbFile& f, uint64_t offset, uint64_t length);
// Tries every 10 ms until the time-out (message 117); the guard holds it.
void IbFile_LockWait(IbFile& f, uint64_t offset, uint64_t length, uint32_t timeout_ms,
                     RangeLockGuard& guard);
// Cuts the file to `size` (a larger size leaves it); message 119.
void IbFile_SetSize(IbFile& f, uint64_t size);

// ---- User slots ----

struct UserSlot {
  uint32_t log_number = 255;
  std::string name;
  uint32_t previous = 0;
  uint32_t next = 0;
  uint32_t stage = 0;
};

// Takes the first free slot (message 4178 when none is free) and its lock;
// the first user of a file that is not a lock-control file makes sure the
// lock-control file exists, holding the making lock (kLockFileMakingOffset)
// until it does.
uint32_t IbFile_TakeUserSlot(SharedInfobaseFile& f, std::string_view user_name);
// When another process holds the making lock, waits until it lets it go
// (message 117 after the lock time-out) and answers true; false at once when
// none does.
bool IbFile_WaitForLockFileMaker(SharedInfobaseFile& f);
// Makes sure the lock-control file exists (creating it when missing) and
// closes it again; the caller holds the making lock.
void IbFile_MakeSureOfLockFile(SharedInfobaseFile& f);
// Called by the first user of a file, holding the making lock, just before
// it makes sure of the lock-control file, so that a test can hold it there.
// Null: none.
using LockFileMakeHook = void (*)();
void IbFile_SetLockFileMakeHook(LockFileMakeHook hook);
// Takes the slot's lock, one attempt (message 117).
void IbFile_LockSlot(SharedInfobaseFile& f, uint32_t slot);
// Takes the slot out of the save queue (when it is still queued), frees its
// entry, then its lock.
void IbFile_UnlockSlot(SharedInfobaseFile& f, uint32_t slot);
// 1 when the slot is in use, with its fields; 0 otherwise.
int IbFile_ReadUserSlot(SharedInfobaseFile& f, uint32_t slot, UserSlot* out);
// Writes the given fields (null: kept) under the page-1 lock.
void IbFile_WriteUserSlot(SharedInfobaseFile& f, uint32_t slot, const uint32_t* log_number,
                          const std::string_view* name, const uint32_t* stage);
// Slots 2-125 in use at or above the stage (0: any), only crashed ones with the flag.
uint32_t IbFile_CountSlotUsers(SharedInfobaseFile& f, bool crashed_only, uint32_t lowest_stage);
// Rolls back every crashed user and answers the number of other live users
// (65535 when the file cannot be given mode 1).
uint32_t IbFile_CountActiveUsers(SharedInfobaseFile& f, uint32_t own_slot);
// 1 when the slot's user had crashed and has been rolled back.
int IbFile_CheckUserSlot(SharedInfobaseFile& f, uint32_t slot);
// Rolls a crashed user back: its lock records and, when it was saving, the
// before-images of its backup log; then the slot leaves the queue and is
// freed and the log deleted.
void IbFile_RecoverSlot(SharedInfobaseFile& f, uint32_t slot);
// When another process is rolling a crashed user back, waits until it has
// ended (message 117 after the lock time-out) and answers true; false at
// once when none is.
bool IbFile_WaitForRecovery(SharedInfobaseFile& f);

// ---- The save queue ----

// Queues the slot and returns when it may edit and save (message 4106 after
// the lock time-out, the slot then out of the queue again).
void IbFile_EnterSaveQueue(SharedInfobaseFile& f, uint32_t own_slot);
void IbFile_LeaveSaveQueue(SharedInfobaseFile& f, uint32_t own_slot);

// ---- Ending a creation ----

// When the file is being created, writes the normal signature.
void IbFile_WriteSignature(SharedInfobaseFile& f);

}  // namespace kelto::store
