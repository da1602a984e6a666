// Lock items: what a user marks as in use while editing an infobase shared
// with others (a definition by its identifier or name, an object, a record
// position). Lock items are persistent items of kinds 15 to 22, stored in the
// B-trees of the infobase's lock-control file (lock_control_file.h). Before a
// user adds one it looks the same key up: another live user's item there
// refuses the request with that user's name. Each item added is also written
// into the owner's backup log as a lock record, so that the locks of a user
// who crashes, or who ends a save or a rollback, are found and removed again.
//
// Stored: the kind numbers, B-tree numbers, record types and descriptors
// below, and the lock records in backup logs (the item's packed entry under
// its record type), cannot be changed without a compatibility break.
//
//   kind  B-tree  record type  lock class  locks
//    15     32        16           0       a named item, by identifier
//    16     33        17           1       a named item's class and name
//    17     36        20           2       a level, by identifier
//    18     37        21           3       a level's name
//    19     34        18           4       a resource, by identifier
//    20     35        19           5       a resource's class and two names
//    21     38        22           6       a record position
//    22     39        23          none     a name (only read back from a log)
//
// Kind 18 has a tree of its own (37, which no other kind uses): in one tree
// with kind 17, entries of the two kinds would be ordered against each
// other. Lock-control files are transient, so no stored file depends on
// which of the two numbers a kind uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "server/store/backup_log.h"
#include "server/store/item.h"
#include "server/store/shared_file.h"
#include "server/store/tumbler.h"
#include "server/store/varint.h"

namespace kelto::store {

inline constexpr uint16_t kLockNameBytes = 129;  // at most 128 characters and the NUL

// What a lock is asked for. Each kind reads its own fields.
struct LockRequest {
  RecordId id{};                 // kinds 15, 17, 19: the locked thing's identifier
  Tumbler position{};            // kind 21: the record position
  std::string_view name;         // kinds 16, 18, 20 (at most 128 characters taken)
  uint16_t item_class = 0;       // kind 16
  uint16_t resource_class = 0;   // kind 20
  std::string_view second_name;  // kind 20 (at most 128 characters taken)
};

// ---- Records (the owner's slot follows the state in every kind) ----

struct LockIdRecord {  // kinds 15, 17, 19
  uint16_t state;
  uint16_t owner;      // the holder's slot in the infobase's user-slot table
  uint16_t key_part;   // always 0: two requests for one identifier meet
  RecordId id;
};

struct LockClassNameRecord {  // kind 16
  uint16_t state;
  uint16_t owner;
  char name[kLockNameBytes];
  uint32_t item_class;
};

struct LockNameRecord {  // kinds 18, 22
  uint16_t state;
  uint16_t owner;
  char name[kLockNameBytes];
};

struct LockResourceNameRecord {  // kind 20
  uint16_t state;
  uint16_t owner;
  char second_name[kLockNameBytes];
  char name[kLockNameBytes];
  uint32_t resource_class;
};

struct LockPositionRecord {  // kind 21
  uint16_t state;
  uint16_t owner;
  Tumbler position;
};

// A lock item: any of kinds 15 to 22.
class LockItem : public Item {
 public:
  // The backup-log entry kind of its lock records (16 to 23).
  uint16_t RecordType() const { return kind().record_type; }
  // Fills the key fields from a request (kind 22: nothing).
  virtual void Fill(const LockRequest& request) = 0;

  uint16_t owner_slot() const;
  void set_owner_slot(uint16_t slot);

 protected:
  LockItem(const ItemClassRecord& cls, uint8_t* record, Container* container) : Item(cls, record, container) {}
};

// ---- The lock-class table ----

// Appends a row {lock class, kind} to the process's table; the kinds 15 to
// 21 register themselves on first use (classes 0, 1, 4, 5, 2, 3, 6).
void LockKind_Register(uint16_t lock_class, int kind);
// The kind of a lock class, -1 when the class has no row.
int LockKind_Find(uint16_t lock_class);
// The item of the class's kind with its owner slot set and filled from the
// request; null when the class has no row.
std::unique_ptr<LockItem> LockItem_Create(uint16_t lock_class, uint32_t owner_slot, const LockRequest& request);
// The lock kind whose record type a log entry kind is, -1 for none.
int LockKind_OfRecordType(uint16_t record_type);

// ---- Locking ----

// Takes the lock for the item's owner: looks its key up in the infobase's
// lock-control file. Held by another user: when that user has crashed it is
// rolled back (its locks go) and the lookup is repeated, else message 4108
// naming the holder (message 9003 when the holder's slot has no name). A
// lock left by a slot that no user holds any more is taken over. The slot
// is noted as one that holds locks (SharedInfobaseFile::locking_slots): its
// locks are removed when it is freed (ItemLocks_ReleaseSlot). Free: the
// lock record goes into `log` (when given; flushed) and then the item into
// the lock-control file. Answers 1. In exclusive open modes there is no
// lock-control file and nobody else to meet: answers 1 at once.
int ItemLock_Check(SharedInfobaseFile& infobase, LockItem& item, BackupLog* log);

// Removes the item's lock from the lock-control file that `lock_container`
// is open on when the stored item belongs to `slot`: 1, also when there is
// no such lock; 0 when it belongs to another slot. Null container (no
// lock-control file): 1.
int ItemLock_Release(Container* lock_container, LockItem& item, uint32_t slot);

// Removes every lock of `slot` from the lock-control file of `infobase`: a
// slot's locks go with the slot, so that none that its user left (taken
// outside an edit, or not released after a save or a rollback, or held when
// it crashed) stays in the name of the slot's next user. A missing
// lock-control file, or none in exclusive modes, holds none. Up to 3
// attempts; false when every attempt failed.
bool ItemLocks_ReleaseSlot(SharedInfobaseFile& infobase, uint32_t slot);

// Releases every lock recorded in `log` from `start` on (the lock records of
// `slot`) in the lock-control file of `infobase`, each attempt under one
// change of the file; up to 20 attempts. False when every attempt failed.
// A lock recorded also between `kept_from` and `start` (an enclosing level
// of the user's holds it too) stays held.
bool ItemLocks_ReleaseLogged(SharedInfobaseFile& infobase, BackupLog& log, uint64_t start, uint32_t slot,
                             uint64_t kept_from = UINT64_MAX);

}  // namespace kelto::store
