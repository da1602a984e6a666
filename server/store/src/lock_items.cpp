// Lock items: kinds 15 to 22, the lock-class table, and taking and
// releasing locks in the lock-control file. Locations 2850-2869.
#include "server/store/lock_items.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_msg.h"
#include "server/store/infobase_container.h"
#include "server/store/lock_control_file.h"
#include "server/store/src/item_table.h"
#include "server/store/user_slots.h"

namespace kelto::store {

namespace {

#define KROW(flags, type, Rec, field)                                                     \
  FieldRow {                                                                              \
    static_cast<uint16_t>((flags) | (type)), static_cast<uint16_t>(offsetof(Rec, field)), \
        static_cast<uint16_t>(sizeof(Rec::field))                                         \
  }
constexpr uint16_t K = kFieldKey;
constexpr uint16_t D = 0;
constexpr FieldRow kEnd{0, 0, 0};

// ---- Descriptors (stored) ----

constexpr FieldRow kLockById[] = {  // kinds 15, 17, 19
    KROW(K, kFtU16, LockIdRecord, key_part), KROW(K, kFtRecordId, LockIdRecord, id),
    KROW(D, kFtU16, LockIdRecord, owner), kEnd};
constexpr FieldRow kLockByClassName[] = {  // kind 16
    KROW(K, kFtU32, LockClassNameRecord, item_class), KROW(K, kFtText, LockClassNameRecord, name),
    KROW(D, kFtU16, LockClassNameRecord, owner), kEnd};
constexpr FieldRow kLockByName[] = {  // kinds 18, 22
    KROW(K, kFtText, LockNameRecord, name), KROW(D, kFtU16, LockNameRecord, owner), kEnd};
constexpr FieldRow kLockByResourceName[] = {  // kind 20
    KROW(K, kFtU32, LockResourceNameRecord, resource_class), KROW(K, kFtText, LockResourceNameRecord, second_name),
    KROW(K, kFtText, LockResourceNameRecord, name), KROW(D, kFtU16, LockResourceNameRecord, owner), kEnd};
constexpr FieldRow kLockByPosition[] = {  // kind 21
    KROW(K, kFtTumbler, LockPositionRecord, position), KROW(D, kFtU16, LockPositionRecord, owner), kEnd};

#undef KROW

constexpr ItemIndex kIndex15[] = {{32, kLockById}};
constexpr ItemIndex kIndex16[] = {{33, kLockByClassName}};
constexpr ItemIndex kIndex17[] = {{36, kLockById}};
constexpr ItemIndex kIndex18[] = {{37, kLockByName}};
constexpr ItemIndex kIndex19[] = {{34, kLockById}};
constexpr ItemIndex kIndex20[] = {{35, kLockByResourceName}};
constexpr ItemIndex kIndex21[] = {{38, kLockByPosition}};
constexpr ItemIndex kIndex22[] = {{39, kLockByName}};

// Copies at most 128 characters and ends them.
void CopyName(char (&out)[kLockNameBytes], std::string_view name) {
  std::memset(out, 0, sizeof out);
  if (!name.empty()) std::memcpy(out, name.data(), std::min(name.size(), sizeof out - 1));
}

template <class Rec>
class LockItemOf : public LockItem {
 public:
  Rec& rec() { return rec_; }

 protected:
  LockItemOf(int kind, Container* c) : LockItem(*ItemKind_Class(kind), reinterpret_cast<uint8_t*>(&rec_), c) {}
  Rec rec_{};
};

class LockIdItem final : public LockItemOf<LockIdRecord> {
 public:
  LockIdItem(int kind, Container* c) : LockItemOf(kind, c) {}
  void Fill(const LockRequest& r) override {
    rec_.key_part = 0;
    rec_.id = r.id;
  }
};

class LockClassNameItem final : public LockItemOf<LockClassNameRecord> {
 public:
  explicit LockClassNameItem(Container* c) : LockItemOf(kKindLockNamedName, c) {}
  void Fill(const LockRequest& r) override {
    rec_.item_class = r.item_class;
    CopyName(rec_.name, r.name);
  }
};

class LockNameItem final : public LockItemOf<LockNameRecord> {
 public:
  LockNameItem(int kind, Container* c) : LockItemOf(kind, c) {}
  void Fill(const LockRequest& r) override {
    if (kind_number() == kKindLockLevelName) CopyName(rec_.name, r.name);
  }
};

class LockResourceNameItem final : public LockItemOf<LockResourceNameRecord> {
 public:
  explicit LockResourceNameItem(Container* c) : LockItemOf(kKindLockResourceName, c) {}
  void Fill(const LockRequest& r) override {
    rec_.resource_class = r.resource_class;
    CopyName(rec_.second_name, r.second_name);
    CopyName(rec_.name, r.name);
  }
};

class LockPositionItem final : public LockItemOf<LockPositionRecord> {
 public:
  explicit LockPositionItem(Container* c) : LockItemOf(kKindLockPosition, c) {}
  void Fill(const LockRequest& r) override { rec_.position = r.position; }
};

template <class T, int kKind>
std::unique_ptr<Item> MakeWithKind(Container* c) {
  return std::make_unique<T>(kKind, c);
}

// ---- The lock-class table ----

struct LockClassRow {
  uint16_t lock_class;
  int kind;
};

struct LockClassTable {
  std::mutex mutex;
  std::vector<LockClassRow> rows;
};

LockClassTable& Classes() {
  static LockClassTable table;
  return table;
}

void RegisterBuiltIn() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each kind's own row, in the order the kinds start up.
    LockKind_Register(0, kKindLockNamedId);
    LockKind_Register(1, kKindLockNamedName);
    LockKind_Register(4, kKindLockResourceId);
    LockKind_Register(5, kKindLockResourceName);
    LockKind_Register(2, kKindLockLevelId);
    LockKind_Register(3, kKindLockLevelName);
    LockKind_Register(6, kKindLockPosition);
  });
}

// ---- The lock-control file's container ----

constexpr int kReleaseTries = 20;
constexpr const char* kLockUser = "Lock";

// A container on the open lock-control file with one level begun; what the
// level holds is written to the file by Commit.
class LockContainer {
 public:
  explicit LockContainer(SharedInfobaseFile& lock_file) {
    container_.Open(lock_file, nullptr, kLockUser, false, static_cast<int>(OpenMode::kExclusive), true);
    container_.Begin();
  }
  void Commit() { container_.Commit(); }
  InfobaseContainer& container() { return container_; }

 private:
  InfobaseContainer container_;  // rolls an uncommitted level back when it goes
};

// The holder's name for message 4108: the slot's user name, or message
// 9003's text when the slot has none. False when no user holds the slot.
bool HolderName(SharedInfobaseFile& infobase, uint32_t slot, std::string* name) {
  UserSlot user;
  if (!IbFile_ReadUserSlot(infobase, slot, &user)) return false;
  // A user who gave no name is kept as one blank (an empty name would mark
  // the slot free).
  const bool unnamed = user.name.find_first_not_of(' ') == std::string::npos;
  *name = unnamed ? std::string(srv::ServerMsg_Text(kMsgUnregisteredUser)) : user.name;
  return true;
}

// A lock record as logged: its record type and packed entry. A lock asked
// for again by its holder is logged again with the same bytes.
using LoggedLock = std::pair<uint16_t, std::vector<uint8_t>>;

class LockRecordSink final : public BackupEntrySink {
 public:
  void Entry(uint16_t kind, uint32_t, std::span<const uint8_t> data) override {
    records.emplace_back(kind, std::vector<uint8_t>(data.begin(), data.end()));
  }
  std::vector<LoggedLock> records;
};

// Reads lock records back into items and releases them, but for the kept.
class ReleaseSink final : public BackupEntrySink {
 public:
  ReleaseSink(Container& lock_container, uint32_t slot, const std::set<LoggedLock>& kept)
      : container_(lock_container), slot_(slot), kept_(kept) {}
  void Entry(uint16_t kind, uint32_t, std::span<const uint8_t> data) override {
    if (!kept_.empty() && kept_.count(LoggedLock(kind, std::vector<uint8_t>(data.begin(), data.end())))) return;
    const int item_kind = LockKind_OfRecordType(kind);
    if (item_kind < 0) return;
    std::unique_ptr<Item> item = Item_CreateOfKind(item_kind, &container_);
    // A record that does not unpack names no lock: there is nothing of it
    // to release.
    if (!Item_UnpackEntry(*item, 0, data)) return;
    ItemLock_Release(&container_, static_cast<LockItem&>(*item), slot_);
  }

 private:
  Container& container_;
  uint32_t slot_;
  const std::set<LoggedLock>& kept_;
};

}  // namespace

void LockKinds_FillTable(ItemClassRecord* t) {
  //          indexes    factory                                  kind n size                      del merge cache type
  t[15] = {kIndex15, &MakeWithKind<LockIdItem, 15>, 15, 1, sizeof(LockIdRecord), 0, 0, 0, 16, nullptr};
  t[16] = {kIndex16, &Item_Make<LockClassNameItem>, 16, 1, sizeof(LockClassNameRecord), 0, 0, 0, 17, nullptr};
  t[17] = {kIndex17, &MakeWithKind<LockIdItem, 17>, 17, 1, sizeof(LockIdRecord), 0, 0, 0, 20, nullptr};
  t[18] = {kIndex18, &MakeWithKind<LockNameItem, 18>, 18, 1, sizeof(LockNameRecord), 0, 0, 0, 21, nullptr};
  t[19] = {kIndex19, &MakeWithKind<LockIdItem, 19>, 19, 1, sizeof(LockIdRecord), 0, 0, 0, 18, nullptr};
  t[20] = {kIndex20, &Item_Make<LockResourceNameItem>, 20, 1, sizeof(LockResourceNameRecord), 0, 0, 0, 19, nullptr};
  t[21] = {kIndex21, &Item_Make<LockPositionItem>, 21, 1, sizeof(LockPositionRecord), 0, 0, 0, 22, nullptr};
  t[22] = {kIndex22, &MakeWithKind<LockNameItem, 22>, 22, 1, sizeof(LockNameRecord), 0, 0, 0, 23, nullptr};
}

uint16_t LockItem::owner_slot() const {
  uint16_t slot;
  std::memcpy(&slot, record() + 2, sizeof slot);
  return slot;
}

void LockItem::set_owner_slot(uint16_t slot) { std::memcpy(record() + 2, &slot, sizeof slot); }

void LockKind_Register(uint16_t lock_class, int kind) {
  LockClassTable& t = Classes();
  std::lock_guard<std::mutex> guard(t.mutex);
  t.rows.push_back({lock_class, kind});
}

int LockKind_Find(uint16_t lock_class) {
  RegisterBuiltIn();
  LockClassTable& t = Classes();
  std::lock_guard<std::mutex> guard(t.mutex);
  for (const LockClassRow& r : t.rows)
    if (r.lock_class == lock_class) return r.kind;
  return -1;
}

std::unique_ptr<LockItem> LockItem_Create(uint16_t lock_class, uint32_t owner_slot, const LockRequest& request) {
  const int kind = LockKind_Find(lock_class);
  if (kind < 0) return nullptr;
  std::unique_ptr<Item> made = Item_CreateOfKind(kind, nullptr);
  std::unique_ptr<LockItem> item(static_cast<LockItem*>(made.release()));
  item->set_owner_slot(static_cast<uint16_t>(owner_slot));
  item->Fill(request);
  return item;
}

int LockKind_OfRecordType(uint16_t record_type) {
  for (int kind = kKindLockNamedId; kind <= kKindLockName; ++kind)
    if (ItemKind_Class(kind)->record_type == record_type) return kind;
  return -1;
}

int ItemLock_Check(SharedInfobaseFile& infobase, LockItem& item, BackupLog* log) {
  LockControlChange change;
  change.Begin(infobase);
  SharedInfobaseFile* lock_file = change.file();
  if (!lock_file) return 1;
  // Noted before the file can hold the lock: freeing the slot then removes
  // whatever this user leaves.
  const uint16_t own = item.owner_slot();
  if (own < kSlotCount) infobase.locking_slots[own / 32] |= 1u << (own % 32);
  const ItemIndex& index = item.index(0);
  // The log learns of a lock before the file holds it: a crash in between
  // leaves a record that releases nothing, never a lock that no log
  // releases.
  auto log_lock = [&] {
    if (!log) return;
    std::array<uint8_t, kMaxEntryBytes> entry;
    item.set_state(kStateSaved);
    const size_t n = Item_PackEntry(item, 0, entry);
    BackupLog_Append(*log, item.RecordType(), 0, std::span<const uint8_t>(entry.data(), n));
    BackupLog_Flush(*log);
  };
  std::unique_ptr<Item> found = Item_CreateOfKind(item.kind_number(), nullptr);
  bool recovered = false;
  for (;;) {
    // The container on the lock-control file goes before the change ends
    // (the file closes with the change).
    std::optional<LockContainer> lock(std::in_place, *lock_file);
    found->CopyFrom(item);
    const bool held = Item_StateVisible(Item_FindState(found->record(), index, lock->container()));
    const uint16_t holder = static_cast<LockItem&>(*found).owner_slot();
    if (held && holder == item.owner_slot()) {
      // Held by this slot already. It may be a lock that an earlier user of
      // the slot left when the slot's locks could not be removed as it was
      // freed: logged again, it goes with this user's save or rollback like
      // the others.
      log_lock();
      break;
    }
    std::string name;
    if (held && HolderName(infobase, holder, &name)) {
      if (!recovered) {
        // Rolling the holder back releases its locks under a change of the
        // same file: this container goes first.
        lock.reset();
        recovered = true;
        if (IbFile_CheckUserSlot(infobase, holder)) {
          IbFile_Refresh(*lock_file, false);
          continue;
        }
        if (!HolderName(infobase, holder, &name)) continue;
      }
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2850, kMsgItemInUse, name);
    }
    // Free, or left by a slot nobody holds.
    log_lock();
    item.set_container(&lock->container());
    Item_Save(item, kIndex0);
    lock->Commit();
    item.set_container(nullptr);
    item.set_level(nullptr);
    break;
  }
  change.End();
  return 1;
}

int ItemLock_Release(Container* lock_container, LockItem& item, uint32_t slot) {
  if (!lock_container) return 1;
  const ItemIndex& index = item.index(0);
  std::unique_ptr<Item> found = Item_CreateOfKind(item.kind_number(), nullptr);
  found->CopyFrom(item);
  if (!Item_StateVisible(Item_FindState(found->record(), index, *lock_container))) return 1;
  if (static_cast<LockItem&>(*found).owner_slot() != slot) return 0;
  Item_Delete(found->record(), index, *lock_container, false);
  return 1;
}

bool ItemLocks_ReleaseSlot(SharedInfobaseFile& infobase, uint32_t slot) {
  constexpr int kSlotReleaseTries = 3;
  if (infobase.mode >= OpenMode::kExclusive2) return true;
  for (int attempt = 1; attempt <= kSlotReleaseTries; ++attempt) {
    try {
      LockControlChange change;
      try {
        change.Begin(infobase);
      } catch (const srv::ServerError& e) {
        if (e.message_id() == kMsgLockFileMissing) return true;
        throw;
      }
      SharedInfobaseFile* lock_file = change.file();
      if (!lock_file) return true;
      {
        LockContainer lock(*lock_file);
        for (int kind = kKindLockNamedId; kind <= kKindLockName; ++kind) {
          // Gathered first: the walk's cursors do not survive deletions in
          // their tree.
          std::vector<std::unique_ptr<Item>> owned;
          {
            std::unique_ptr<ItemRange> walk = Infobase_OpenItemRange(lock.container(), kind, 0, 0, nullptr, 0);
            for (Item* current = walk->Current(); current; current = walk->Next() ? walk->Current() : nullptr) {
              if (static_cast<LockItem*>(current)->owner_slot() != slot) continue;
              owned.push_back(Item_CreateOfKind(kind, nullptr));
              owned.back()->CopyFrom(*current);
            }
          }
          for (std::unique_ptr<Item>& item : owned)
            Item_Delete(item->record(), item->index(0), lock.container(), false);
        }
        lock.Commit();
      }
      change.End();
      return true;
    } catch (const srv::ServerError&) {
    }
  }
  return false;
}

bool ItemLocks_ReleaseLogged(SharedInfobaseFile& infobase, BackupLog& log, uint64_t start, uint32_t slot,
                             uint64_t kept_from) {
  // Most saves hold no locks: the lock-control file is opened (exclusively,
  // for every user) only when the log has something to release.
  LockRecordSink after;
  bool readable = true;
  try {
    BackupLog_Read(log, start, after, kBackupFirstLockKind, kBackupLastLockKind);
  } catch (const srv::ServerError&) {
    readable = false;  // the attempts below meet the failure again
  }
  if (readable && after.records.empty()) return true;
  // The locks logged before `start` (from `kept_from` on) are still held
  // by the levels below: the log only grows, so they are the records read
  // from `kept_from` that come before those read from `start`.
  std::set<LoggedLock> kept;
  if (readable && kept_from < start) {
    LockRecordSink all;
    try {
      BackupLog_Read(log, kept_from, all, kBackupFirstLockKind, kBackupLastLockKind);
    } catch (const srv::ServerError&) {
    }
    if (all.records.size() >= after.records.size())
      kept.insert(all.records.begin(), all.records.end() - static_cast<ptrdiff_t>(after.records.size()));
  }
  for (int attempt = 1; attempt <= kReleaseTries; ++attempt) {
    try {
      LockControlChange change;
      change.Begin(infobase);
      SharedInfobaseFile* lock_file = change.file();
      if (!lock_file) return true;
      {
        LockContainer lock(*lock_file);
        ReleaseSink sink(lock.container(), slot, kept);
        BackupLog_Read(log, start, sink, kBackupFirstLockKind, kBackupLastLockKind);
        lock.Commit();
      }
      change.End();
      return true;
    } catch (const srv::ServerError&) {
    }
  }
  return false;
}

}  // namespace kelto::store
