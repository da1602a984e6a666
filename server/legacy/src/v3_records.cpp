// The record methods of the 3.x engine.
// Locations 5740-5749.
#include "server/legacy/v3_records.h"

#include <memory>
#include <mutex>
#include <unordered_set>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_index.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_stored_text.h"

namespace kelto::legacy {

namespace {

struct RecordHandle : V3DerivedHandle {
  V3PositionKey key;
  uint32_t level = 0;
  int slot = -1;  // the slot whose file the reader reads; -1 without a reader
  V3NameTable names;
  V3TextReader reader;
};

// The record handles now open: a block naming a handle of another kind (an
// infobase or hit-list handle, which carry the same first fields) is refused
// instead of being read or freed as a record.
std::mutex g_open_lock;
std::unordered_set<const void*>& OpenRecords() {
  static std::unordered_set<const void*> open;
  return open;
}

RecordHandle& Record(V3MethodBlock& head) {
  std::lock_guard<std::mutex> hold(g_open_lock);
  if (head.handle == nullptr || OpenRecords().count(head.handle) == 0) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5740, kV3MsgBadArguments);
  }
  return *static_cast<RecordHandle*>(head.handle);
}

const V3PositionKey& KeyOf(const V3PositionKey* key) {
  if (key == nullptr || key->count == 0 || key->count > kV3KeyMaxComponents) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5741, kV3MsgBadArguments);
  }
  return *key;
}

[[noreturn]] void NoRecord(uint32_t where) {
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, where, kV3MsgItemMissing, "Record");
}

void OpenRecord(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3OpenRecordBlock&>(head);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  const V3PositionKey& key = KeyOf(b.key);
  V3Record record(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(files, key, record)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5742, kV3MsgRecordDeleted, "Record");
  }
  auto handle = std::make_unique<RecordHandle>();
  auto* owner = static_cast<V3EngineHandle*>(head.handle);
  handle->entry = owner->entry;
  handle->state = owner->state;
  handle->infobase = owner->infobase;
  handle->key = key;
  handle->level = record.U32(kV3RecLevel);
  // The reader reads the newest slot that holds the record's text (mode 1:
  // the newest slot, whatever it holds).
  for (int s = files.newest(); s >= 0; --s) {
    V3BTree tree(files.container(s), kV3ClassRecords, record.layout());
    V3Record in_slot(record.layout());
    in_slot.mode = s == 1 ? kV3ModeShadow : kV3ModeFile;
    in_slot.SetPosition(kV3RecKey, std::span<const uint32_t>(key.c.data(), key.count));
    const bool found = tree.Find(in_slot);
    if (b.mode != 1 && (!found || in_slot.Location(kV3RecText).page == 0)) continue;
    if (found && in_slot.Location(kV3RecText).page != 0) {
      handle->names.Open(files.container(0));
      handle->reader.Start(files.container(s), in_slot.Location(kV3RecText));
      handle->slot = s;
    }
    break;
  }
  b.version = record.U32(kV3RecVersion);
  b.level = handle->level;
  if (record.U16(kV3RecFlags) != 0) head.status = 1;
  {
    std::lock_guard<std::mutex> hold(g_open_lock);
    OpenRecords().insert(handle.get());
  }
  b.record = handle.release();
}

void CloseRecord(V3Infobase&, V3MethodBlock& head) {
  RecordHandle& r = Record(head);
  {
    std::lock_guard<std::mutex> hold(g_open_lock);
    OpenRecords().erase(&r);
  }
  r.reader.Close();
  r.names.Close();
  delete &r;
  head.handle = nullptr;
}

void ReadRecordText(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ReadRecordTextBlock&>(head);
  RecordHandle& r = Record(head);
  if (r.slot < 0 || !r.reader.open() || b.buffer == nullptr) {
    b.size = 0;
    return;
  }
  const V3Lang lang = V3Infobase_Files(infobase).lang();
  b.size = static_cast<uint16_t>(r.reader.Read(r.names, lang, static_cast<uint8_t*>(b.buffer), b.size));
}

uint32_t FoundValue(V3Infobase& infobase, const V3PositionKey* key, uint32_t offset, uint32_t where) {
  V3Record record(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(V3Infobase_Files(infobase), KeyOf(key), record)) NoRecord(where);
  return record.U32(offset);
}

void RecordGroups(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3RecordGroupsBlock&>(head);
  RecordHandle& r = Record(head);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  V3Record record(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(files, r.key, record)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5743, kV3MsgBadArguments);
  }
  V3MemoryPageFile work;
  auto groups = V3Infobase_TermHits(files, work, kV3ClassRecords, record, nullptr);
  if (!groups || b.callback == nullptr) return;
  groups->Rewind();
  V3PositionKey k;
  while (groups->CurrentKey(k)) {
    const int32_t answer = b.callback(b.data, k.c[0]);
    if (answer != 0) {
      head.status = static_cast<uint16_t>(answer);
      return;
    }
  }
}

}  // namespace

void V3Records_Register() {
  V3Engine_RegisterMethod(kV3OpenRecord, sizeof(V3OpenRecordBlock), OpenRecord);
  V3Engine_RegisterMethod(kV3CloseRecord, sizeof(V3MethodBlock), CloseRecord);
  V3Engine_RegisterMethod(kV3ReadRecordText, sizeof(V3ReadRecordTextBlock), ReadRecordText);
  V3Engine_RegisterMethod(kV3RecordLevel, sizeof(V3RecordValueBlock), [](V3Infobase& ib, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3RecordValueBlock&>(head);
    b.value = FoundValue(ib, b.key, kV3RecLevel, 5744);
  });
  V3Engine_RegisterMethod(kV3RecordVersion, sizeof(V3RecordValueBlock), [](V3Infobase& ib, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3RecordValueBlock&>(head);
    b.value = FoundValue(ib, b.key, kV3RecVersion, 5745);
  });
  V3Engine_RegisterMethod(kV3OpenRecordLevel, sizeof(V3RecordValueBlock), [](V3Infobase&, V3MethodBlock& head) {
    reinterpret_cast<V3RecordValueBlock&>(head).value = Record(head).level;
  });
  V3Engine_RegisterMethod(kV3RecordGroups, sizeof(V3RecordGroupsBlock), RecordGroups);
  // The query side's other families come in with the records.
  V3HitListMethods_Register();
}

}  // namespace kelto::legacy
