// Records of the infobase: their items, text streams, versions and the edit
// locks of records being rewritten.
//
// A record being edited is held under the kind-21 lock of its position, the
// lock that new positions are handed out under: a user who writes a record
// that another is editing is refused with the editor's name, and a position
// that is being edited is never handed out again.
//
// Locations 4700-4719.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_msg.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/src/run_held_off.h"
#include "server/query/container_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/lock_control_file.h"
#include "server/store/lock_items.h"
#include "server/store/named_items.h"
#include "server/store/named_settings.h"
#include "server/store/stream.h"

namespace kelto::api {

namespace {

using store::RecordItem;
using store::Tumbler;

constexpr uint16_t kLockClassPosition = 6;  // kind 21
constexpr uint16_t kLockClassItemName = 1;  // kind 16: a named item's class and name
constexpr uint16_t kLockClassLevelName = 3;  // kind 18: a level's name
constexpr int kReleaseTries = 20;
constexpr const char* kLockUser = "Lock";
constexpr int kRecordTextStreamType = 0;  // stored: the stream type of record text

// The setting that holds a record's version. Stored: the name cannot be
// changed without a compatibility break.
class VersionName {
 public:
  // "_Version:" and the four words as eight lowercase hex digits each (as
  // "%08x" writes them; formatted by hand into the object, as every record
  // store asks).
  explicit VersionName(const RecordId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::memcpy(name_, "_Version:", 9);
    char* p = name_ + 9;
    for (uint32_t w : id.w)
      for (int shift = 28; shift >= 0; shift -= 4) *p++ = kDigits[(w >> shift) & 0xF];
  }
  operator std::string_view() const { return {name_, sizeof name_}; }

 private:
  char name_[9 + 32];
};

bool IsZero(const RecordId& id) { return (id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0; }

[[noreturn]] void ThrowRecordNotFound(uint32_t location, const RecordId& id) {
  const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, location, kMsgItemIdNotFound, what, id.w[0], id.w[1],
                         id.w[2], id.w[3]);
}

}  // namespace

bool Zezuvaze::KeepOldText(const RecordItem& old, bool destroyed) {
  store::Container& c = change_container();
  const Tumbler& position = old.rec().position;
  store::TextChangeItem change(&c);
  change.Clear();
  change.rec().position = position;
  bool made = true;  // the item is made here, naming the entry's own text
  if (store::Item_Load(change, store::kIndex0) == 1) {
    const store::VrtlRef kept = change.rec().text;
    const bool shares = change.level() == &c && old.level() == &c && kept.page == old.rec().text.page &&
                        kept.slot == old.rec().text.slot;
    // The text the index knows is the one kept at the first change since
    // the last update; a later rewrite keeps it, a destroy only marks it.
    if (!destroyed || change.rec().value32 != 0) return shares;
    change.rec().value32 = 1;
    made = false;
  } else {
    // A record written in this save level from nothing was never indexed.
    if (change_ && old.level() == &c) return false;
    change.Clear();
    change.rec().position = position;
    change.rec().text = old.rec().text;
    change.rec().value16 = old.rec().compression;
    change.rec().record = old.rec().id;
    change.rec().value32 = destroyed ? 1 : 0;
    change.set_level(old.level());
  }
  // The item's stream must be this level's own: the one it names lies in
  // the level below, where the save that brings the record's new entry in
  // frees the old text with the entry it replaces (and the save of the item
  // copies what it names from this level). Where a new item names the
  // entry's stream in this level (the change container is the file's), a
  // rewrite hands the stream over to the item; a destroy deletes the
  // entry's streams with it, so the item keeps a copy.
  store::Container* from = change.level() ? change.level() : &c;
  bool shares = false;
  if (change.rec().text.page != 0) {
    if (from != &c || (made && destroyed))
      change.rec().text =
          store::Vrtl_CopyStream(c, *from, change.rec().text, kRecordTextStreamType, kRecordTextStreamType);
    else
      shares = made && old.level() == &c;
  }
  change.set_container(&c);
  store::Item_Put(change, store::kIndex0);
  return shares;
}

bool Zezuvaze::Infobase_FindRecord(const RecordId& id, Tumbler* position, RecordId* level) {
  RecordItem item(&change_container());
  item.Clear();
  item.rec().id = id;
  // The entry by identifier leads to the position; the level and the text
  // are in the entry by position.
  if (store::Item_LoadFull(item, store::kIndex0) != 1) return false;
  if (position) *position = item.rec().position;
  if (level) *level = item.rec().level;
  return true;
}

void Zezuvaze::Infobase_StoreRecord(const RecordId& id, const Tumbler& position, const RecordId& level,
                                    std::span<const uint8_t> text) {
  store::Container& c = change_container();
  if (!IsZero(level)) Infobase_FindLevel(level);
  const uint32_t mode = Infobase_CompressionMode();
  // The text replaced waits for the index update, which takes its words
  // out of the index. The replaced entry's own text, when it lies in this
  // container and nothing else names it, goes once the new entry is in (not
  // before: a failure writing the new text would leave the entry naming
  // freed pages where a level cannot be rolled back).
  store::VrtlRef replaced{};
  {
    RecordItem old(&c);
    old.Clear();
    old.rec().id = id;
    if (store::Item_LoadFull(old, store::kIndex0) == 1) {
      const bool kept = KeepOldText(old, false);
      if (!kept && old.level() == &c) replaced = old.rec().text;
    }
  }
  RecordItem item(&c);
  item.Clear();
  auto& r = item.rec();
  r.id = id;
  r.position = position;
  r.level = level;
  store::RecordTextWriter w;
  if (mode == store::kTextModePreset)
    w.Open(c, 0, static_cast<int>(mode), Infobase_GetPreset(), Infobase_GetCompressedPreset());
  else
    w.Open(c, 0, static_cast<int>(mode));
  w.Write(text.data(), text.size());
  r.text = w.Close();
  r.compression = static_cast<uint16_t>(w.mode());
  store::Item_Put(item, store::kIndexBoth, nullptr, &caches_);
  if (replaced.page != 0) store::Vrtl_DeleteStream(c, replaced, kRecordTextStreamType);
  {
    // Record sets only: the next record's entries still go along the
    // leaves these went to.
    RunHeldOff off(c, &c == change_.get() ? change_run_.get() : nullptr);
    query::Container_AddToSet(c, query::kSetAllRecords, position);
    // A position freed by a destroy in this level can be handed out again
    // (an insert between its neighbours). Left among the deleted records, it
    // would take the new record out of the sets the save merges (all
    // records, waiting for the index) and so out of the index. The old
    // record's words still leave the index through its text-change item.
    query::Container_RemoveFromSet(c, query::kSetDeleted, position);
    Infobase_StoreRecordTextEntry(position);
    Infobase_NoteRecordWritten(position);
    off.Done();
  }
  NoteTumbler(position);
  store::Container_CountUp(c, VersionName(id));
}

void Zezuvaze::Infobase_DestroyRecord(const RecordId& id) {
  store::Container& c = change_container();
  RecordItem item(&c);
  item.Clear();
  item.rec().id = id;
  if (store::Item_LoadFull(item, store::kIndex0) != 1) ThrowRecordNotFound(4700, id);
  KeepOldText(item, true);
  item.set_container(&c);
  const Tumbler position = item.rec().position;
  store::Item_Remove(item, store::kIndexBoth, &caches_);
  query::Container_AddToSet(c, query::kSetDeleted, position);
  // The index keeps the record's terms until its update revisits it.
  query::Container_AddToSet(c, query::kSetRevisit, position);
  Infobase_NoteRecordWritten(position);
  uint32_t version = 0;
  const VersionName name(id);
  if (store::Container_ReadNumber(c, name, &version, true)) store::Container_RemoveNamed(c, name);
}

uint32_t Zezuvaze::Infobase_GetRecordVersion(const RecordId& id) {
  uint32_t version = 0;
  store::Container_ReadNumber(change_container(), VersionName(id), &version, true);
  return version;
}

std::vector<uint8_t> Zezuvaze::Infobase_ReadRecordText(const RecordId& id) {
  store::Container& c = change_container();
  RecordItem item(&c);
  item.Clear();
  item.rec().id = id;
  if (store::Item_LoadFull(item, store::kIndex0) != 1) ThrowRecordNotFound(4701, id);
  // The text stream lies in the level that holds the entry.
  store::CompressedTextReader reader;
  reader.Open(item.level() ? *item.level() : c, item.rec().text, 0, item.rec().compression,
              Infobase_GetCompressedPreset());
  std::vector<uint8_t> text;
  uint8_t buffer[4096];
  for (size_t n; (n = reader.Read(buffer, sizeof buffer)) > 0;) text.insert(text.end(), buffer, buffer + n);
  return text;
}

void Zezuvaze::Infobase_LockRecord(const Tumbler& position) {
  Infobase_RequireWriteAccess();
  // A position this user handed out is held under this lock already.
  if (std::any_of(positions_held_.begin(), positions_held_.end(),
                  [&](const HeldPosition& h) { return store::Tumbler_Compare(h.position, position) == 0; }))
    return;
  store::LockRequest request;
  request.position = position;
  std::unique_ptr<store::LockItem> item = store::LockItem_Create(kLockClassPosition, main_->GetUserSlot(), request);
  store::ItemLock_Check(*file_, *item, nullptr);
}

void Zezuvaze::LockName(uint16_t lock_class, std::string_view name, uint16_t item_class) {
  Infobase_RequireWriteAccess();
  // The lock holds the name as the name lookups compare it (case ignored),
  // so that two names that would be one item meet in one lock.
  char key[store::kSortKeyBytes];
  const size_t length = store::Name_SortKey(languages_.get(), name, key);
  store::LockRequest request;
  request.name = std::string_view(key, length);
  request.item_class = item_class;
  std::unique_ptr<store::LockItem> item = store::LockItem_Create(lock_class, main_->GetUserSlot(), request);
  store::ItemLock_Check(*file_, *item, nullptr);
}

void Zezuvaze::Infobase_LockItemName(std::string_view name, uint16_t item_class) {
  LockName(kLockClassItemName, name, item_class);
}

void Zezuvaze::Infobase_LockLevelName(std::string_view name) { LockName(kLockClassLevelName, name, 0); }

void Zezuvaze::Infobase_UnlockRecord(const Tumbler& position) noexcept {
  // A new record's position stays held until the save that brings it in.
  if (std::any_of(positions_held_.begin(), positions_held_.end(),
                  [&](const HeldPosition& h) { return store::Tumbler_Compare(h.position, position) == 0; }))
    return;
  const uint32_t slot = main_ ? main_->GetUserSlot() : 0;
  if (slot == 0) return;
  for (int attempt = 1; attempt <= kReleaseTries; ++attempt) {
    try {
      store::LockControlChange change;
      change.Begin(*file_);
      store::SharedInfobaseFile* lock_file = change.file();
      if (!lock_file) return;  // exclusive: nobody else edits
      {
        store::InfobaseContainer lock;
        lock.Open(*lock_file, nullptr, kLockUser, false, static_cast<int>(store::OpenMode::kExclusive), true);
        lock.Begin();
        store::LockRequest request;
        request.position = position;
        std::unique_ptr<store::LockItem> item = store::LockItem_Create(kLockClassPosition, slot, request);
        store::ItemLock_Release(&lock, *item, slot);
        lock.Commit();
      }
      change.End();
      return;
    } catch (const srv::ServerError&) {
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace kelto::api

// ---- Definitions added to an open infobase ----

namespace kelto::api {

RecordId Zezuvaze::Infobase_AddLevel(std::string_view name, const RecordId& reference) {
  // Levels are ordered by their keys: the new key lies between the key of
  // the level above the reference and the reference's, or past the last.
  Tumbler above{}, at{}, last{};
  bool found = IsZero(reference);
  {
    std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
        change_container(), store::kKindLevel, store::kIndex0, store::kIndex0, nullptr, 0);
    for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
      const auto& r = static_cast<store::LevelItem&>(*item).rec();
      if (!found && std::memcmp(r.id.w, reference.w, sizeof r.id.w) == 0) {
        at = r.key;
        found = true;
        break;
      }
      above = r.key;
      last = r.key;
    }
    store::ItemRange_FreeChain(range);
  }
  if (!found)
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4702, kMsgLevelDepthUnknown, reference.w[0],
                           reference.w[1], reference.w[2], reference.w[3]);
  Tumbler key;
  if (IsZero(reference)) {
    key = Tumbler{};
    key.count = 1;
    key.c[0] = last.count ? last.c[0] + 1 : 1;
  } else {
    store::Tumbler_Between(&key, above.count ? &above : nullptr, &at);
  }
  const RecordId id = NewObjectId(kIdTypeDefinition);
  bool exists = false;
  {
    store::LevelItem probe(&change_container());
    probe.Clear();
    std::memcpy(probe.rec().name, name.data(), std::min(name.size(), sizeof probe.rec().name - 1));
    store::LanguageModuleLock hold(languages_.get().lock());
    exists = store::LevelItem_Find(languages_.get(), probe, store::kLevelByName) != 0;
  }
  // The create's store refuses a name that exists with its message.
  if (exists) StoreLevel(id, name, 0);
  store::LevelItem item(&change_container());
  item.Clear();
  store::LevelItem_Set(item, &change_container(), id, std::span<const uint32_t>(key.c, key.count), name);
  store::Item_Put(item, store::kIndex0, nullptr, &caches_);
  // Heading items name levels by depth: they are rebuilt with the next save.
  Infobase_MarkHeadingsDirty();
  return id;
}

RecordId Zezuvaze::Infobase_AddField(std::string_view name, uint16_t type, uint16_t flags) {
  const RecordId id = NewObjectId(kIdTypeDefinition);
  StoreField(id, kFieldClassField, name, type, flags);
  return id;
}

RecordId Zezuvaze::Infobase_AddGroup(std::string_view name) {
  const RecordId id = NewObjectId(kIdTypeDefinition);
  // A group has no value type and no index options: its records are found
  // through its item, not through words.
  StoreField(id, kFieldClassGroup, name, 0, 0);
  return id;
}

}  // namespace kelto::api
