// The record methods of the 3.x engine.
// Locations 5740-5749, 5780-5789.
#include "server/legacy/v3_records.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_index.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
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

// The record handles now open, by the infobase that opened them: a block
// naming a handle of another kind (an infobase or hit-list handle, which
// carry the same first fields) is refused instead of being read or freed as
// a record, and the handles still open when their infobase closes go with
// it (their readers hold pages of its files).
std::mutex g_open_lock;
std::map<const V3Infobase*, std::set<RecordHandle*>>& OpenRecords() {
  static std::map<const V3Infobase*, std::set<RecordHandle*>> open;
  return open;
}

RecordHandle& Record(V3Infobase& infobase, V3MethodBlock& head) {
  std::lock_guard<std::mutex> hold(g_open_lock);
  const auto list = OpenRecords().find(&infobase);
  // Compared as addresses only: nothing is read through a handle before it
  // is known to be an open record of this infobase.
  auto* record = reinterpret_cast<RecordHandle*>(head.handle);
  if (list == OpenRecords().end() || list->second.count(record) == 0) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5740, kV3MsgBadArguments);
  }
  return *record;
}

void Forget(const V3Infobase& infobase, RecordHandle* record) {
  std::lock_guard<std::mutex> hold(g_open_lock);
  auto list = OpenRecords().find(&infobase);
  if (list == OpenRecords().end()) return;
  list->second.erase(record);
  if (list->second.empty()) OpenRecords().erase(list);
}

void Free(RecordHandle* record) {
  V3Engine_HandleFreed(record);
  record->reader.Close();
  record->names.Close();
  delete record;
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
    OpenRecords()[&infobase].insert(handle.get());
  }
  V3Engine_HandleMade(handle.get());
  b.record = handle.release();
}

void CloseRecord(V3Infobase& infobase, V3MethodBlock& head) {
  RecordHandle* r = &Record(infobase, head);
  Forget(infobase, r);
  Free(r);
  head.handle = nullptr;
}

void ReadRecordText(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ReadRecordTextBlock&>(head);
  RecordHandle& r = Record(infobase, head);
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
  RecordHandle& r = Record(infobase, head);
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

// Walks the record's group ids as RecordGroups does, handing each to `visit`;
// a non-zero answer ends the walk and is left in the status word.
template <class F>
void EveryGroup(V3Infobase& infobase, V3MethodBlock& head, F&& visit) {
  RecordHandle& r = Record(infobase, head);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  V3Record record(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(files, r.key, record)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5746, kV3MsgBadArguments);
  }
  V3MemoryPageFile work;
  auto groups = V3Infobase_TermHits(files, work, kV3ClassRecords, record, nullptr);
  if (!groups) return;
  groups->Rewind();
  V3PositionKey k;
  while (groups->CurrentKey(k)) {
    const int32_t answer = visit(files, k.c[0]);
    if (answer != 0) {
      head.status = static_cast<uint16_t>(answer);
      return;
    }
  }
}

void RecordGroupNames(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3RecordGroupNamesBlock&>(head);
  EveryGroup(infobase, head, [&](V3InfobaseFiles& files, uint32_t group) -> int32_t {
    V3Record item(kV3ItemLayout);
    // A group the directory no longer names is passed over.
    if (b.callback == nullptr || !V3Infobase_FindItem(files, group, item)) return 0;
    const std::string name(item.Text(kV3ItemName));
    return b.callback(b.data, name.c_str(), group);
  });
}

bool HasValue() { return V3DocRecord_Layout() == kV3DocRecordLayoutLater; }

void RecordValue(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3RecordValueBlock&>(head);
  V3Record record(V3DocRecord_Layout());
  if (!V3Infobase_FindRecord(V3Infobase_Files(infobase), KeyOf(b.key), record)) NoRecord(5747);
  b.value = HasValue() ? record.U32(kV3RecValue) : 0;
}

// The first record, newest slot first, whose value is the one asked for. A
// shadow's entry stands for the master's of its key: a master entry that the
// shadow changes or deletes is passed over.
void RecordByValue(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3RecordByValueBlock&>(head);
  if (b.key == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5748, kV3MsgBadArguments);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  if (HasValue()) {
    for (int s = files.newest(); s >= 0; --s) {
      V3BTree tree(files.container(s), kV3ClassRecords, V3DocRecord_Layout());
      V3Record probe(V3DocRecord_Layout());
      probe.mode = V3Slot_Mode(s);
      bool found = false;
      tree.Walk(kV3AtFirst, probe, [&](V3Record& e, int, bool&) {
        if (V3State_Deleted(e.state) || e.U32(kV3RecValue) != b.value) return 1;
        const V3PositionKey key = V3Key_FromRecord(e, kV3RecKey);
        if (s < files.newest()) {
          // A newer slot's entry of this key decides.
          V3Record newest(V3DocRecord_Layout());
          int at = s;
          if (!V3Infobase_FindRecord(files, key, newest, &at) || at != s) return 1;
        }
        *b.key = key;
        found = true;
        return 0;
      });
      if (found) return;
    }
  }
  NoRecord(5749);
}

// Every record with text, newest slot's entry first: the bytes of its chain
// and of the text it decodes into (read in pieces of 1000 bytes).
void TextTotals(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3TextTotalsBlock&>(head);
  b.stored = 0;
  b.text = 0;
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  const V3Lang lang = files.lang();
  V3NameTable names;
  names.Open(files.container(0));
  struct CloseNames {
    V3NameTable& names;
    ~CloseNames() { names.Close(); }
  } close_names{names};
  V3WalkStart start;
  int16_t count = 0;
  V3Infobase_Walk(
      files, kV3ClassRecords, V3DocRecord_Layout(), start, count, 1, [](const V3Record&) { return kV3MatchAccept; },
      [&](const V3Record& e, int32_t) {
        const V3PositionKey key = V3Key_FromRecord(e, kV3RecKey);
        V3Record record(V3DocRecord_Layout());
        int slot = 0;
        if (!V3Infobase_FindRecord(files, key, record, &slot)) return 0;
        const V3Location at = record.Location(kV3RecText);
        if (at.page == 0) return 0;
        V3Stream chain;
        chain.OpenRead(files.container(slot), at, kV3TextChainType);
        b.stored += chain.Skip(SIZE_MAX);
        chain.Close();
        V3TextReader reader;
        reader.Start(files.container(slot), at);
        uint8_t piece[1000];
        for (;;) {
          const size_t n = reader.Read(names, lang, piece, sizeof piece);
          b.text += n;
          if (n < sizeof piece) break;
        }
        reader.Close();
        return 0;
      });
}

}  // namespace

void V3Infobase_Parents(V3InfobaseFiles& files, const V3PositionKey& key, uint32_t level,
                        const std::function<int32_t(const V3PositionKey& heading, uint32_t level)>& report) {
  const V3LevelTable& table = V3Infobase_Levels(files);
  // The record's level index; a level the table lacks (a record without a
  // level among them) counts every heading level.
  size_t last = 0;
  for (size_t i = 1; i < kV3LevelTableSize && table.ids[i] != 0; ++i) {
    last = i;
    if (table.ids[i] == level) break;
  }
  const std::span<const uint32_t> k(key.c.data(), key.count);
  V3PositionKey bound;  // the empty key: below every key
  for (size_t i = 1; i <= last; ++i) {
    const uint32_t id = table.ids[i];
    // The last heading of this level at or before the key.
    V3Record at(kV3LevelMemberLayout);
    at.SetU32(kV3MemberLevel, id);
    at.SetPosition(kV3MemberKey, k);
    bool found = false;
    V3PositionKey heading;
    if (V3Infobase_FindInFiles(files, kV3ClassLevelMembers, at)) {
      heading = key;
      found = true;
    } else {
      V3WalkStart start;
      start.at = kV3AtKey;
      start.key = &at;
      start.before_key = true;
      int16_t count = 0;
      V3Infobase_Walk(
          files, kV3ClassLevelMembers, kV3LevelMemberLayout, start, count, 0,
          [&](const V3Record& e) {
            const uint32_t l = e.U32(kV3MemberLevel);
            return l == id ? kV3MatchAccept : l < id ? 1 : -1;
          },
          [&](const V3Record& e, int32_t) {
            heading = V3Key_FromRecord(e, kV3MemberKey);
            found = true;
            return 1;
          });
    }
    if (!found || V3Key_Compare(heading, bound) < 0) continue;
    bound = heading;
    if (report(heading, id) != 0) return;
  }
}

void V3Records_CloseAll(const V3Infobase& infobase) {
  std::set<RecordHandle*> left;
  {
    std::lock_guard<std::mutex> hold(g_open_lock);
    auto list = OpenRecords().find(&infobase);
    if (list == OpenRecords().end()) return;
    left.swap(list->second);
    OpenRecords().erase(list);
  }
  // The readers hold pages of the infobase's files and go now; the handles
  // wait for their own close method.
  for (RecordHandle* record : left) {
    record->reader.Close();
    record->names.Close();
    V3Engine_HandleOrphaned(record, kV3CloseRecord, [](void* p) { delete static_cast<RecordHandle*>(p); });
  }
}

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
  V3Engine_RegisterMethod(kV3OpenRecordLevel, sizeof(V3RecordValueBlock), [](V3Infobase& ib, V3MethodBlock& head) {
    reinterpret_cast<V3RecordValueBlock&>(head).value = Record(ib, head).level;
  });
  V3Engine_RegisterMethod(kV3RecordGroups, sizeof(V3RecordGroupsBlock), RecordGroups);
  V3Engine_RegisterMethod(kV3RecordGroupNames, sizeof(V3RecordGroupNamesBlock), RecordGroupNames);
  V3Engine_RegisterMethod(kV3RecordValue, sizeof(V3RecordValueBlock), RecordValue);
  V3Engine_RegisterMethod(kV3TextTotals, sizeof(V3TextTotalsBlock), TextTotals);
  V3Engine_RegisterMethod(kV3RecordByValue, sizeof(V3RecordByValueBlock), RecordByValue);
  V3Engine_RegisterMethod(kV3RecordParents, sizeof(V3RecordParentsBlock), [](V3Infobase& ib, V3MethodBlock& head) {
    auto& b = reinterpret_cast<V3RecordParentsBlock&>(head);
    V3InfobaseFiles& files = V3Infobase_Files(ib);
    V3Record record(V3DocRecord_Layout());
    if (!V3Infobase_FindRecord(files, KeyOf(b.key), record)) NoRecord(5780);
    V3Infobase_Parents(files, *b.key, record.U32(kV3RecLevel), [&](const V3PositionKey& heading, uint32_t level) {
      return b.callback == nullptr ? 0 : b.callback(&heading, level, b.data);
    });
  });
  // The query side's other families come in with the records.
  V3HitListMethods_Register();
}

}  // namespace kelto::legacy
