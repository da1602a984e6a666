// KtSrv4: records and their text, the levels and fields that records name,
// and the index update's guard.
//
// A record handle gathers the encoded text that its writer sends in pieces;
// the final piece stores it in one operation, so that a failure reaches the
// writer there and leaves the stored record as it was (the close has no
// result). The text that a client sends is the codec's output, which may
// hold the page-only items of a record: the level identifier (code 20,
// sub-code 114) gives the record's level, and no page-only item is stored.
// Without a level item an opened record keeps its level.
//
// A record opened for rewriting is held under its position's edit lock, so
// that a second writer, in this process or another, is refused with the
// first one's name (4108).
//
// Binder pages are not served yet: a page handle is refused as stale.
//
// Locations 4180-4199.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_msg.h"
#include "lib/text/text_codes.h"
#include "lib/text/text_decoder.h"
#include "server/api/infobase/infobase.h"
#include "server/api/shell/shell.h"
#include "server/api/src/ktsrv4_objects.h"
#include "server/api/srv_api.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"

namespace kelto::api {

namespace {

using store::Tumbler;

constexpr uint32_t kMsgBadText = 1026;    // damaged record text
constexpr uint32_t kMsgObjectExists = 1022;  // "The object '%1!s!' already exists."
constexpr uint32_t kMsgWordGroup = 8197;     // "Group"

struct ServerRecord {
  SrvInfobase infobase = nullptr;  // the owner, whose list holds this handle
  RecordId id{};
  Tumbler position{};
  bool created = false;            // made by Srv_CreateRecord, not opened
  bool stored = false;             // its text is stored
  std::vector<uint8_t> text;       // pieces sent since the last store
};

bool IsZero(const tagNFOID& id) { return (id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0; }

// Binder pages come later: every page handle is stale until then.
void CheckNoPage(SrvPage page) {
  if (page != nullptr) Shell_HandleObject(page, SrvHandleKind::kPage);
}

[[noreturn]] void ThrowBadText(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgBadText);
}

int IgnoreElement(void*, int32_t, intptr_t, intptr_t) { return 1; }

// The named-item class of an item type of Srv_AddItem and the lookups by
// name: groups. Bookmarks and destinations are not served yet (class 6);
// any other type is a wrong argument.
uint16_t NamedItemClass(int32_t type) {
  if (type == kSrvTypeGroup) return kFieldClassGroup;
  if (type == kSrvTypeBookmark || type == kSrvTypeDestination)
    srv::ServerError_Throw(srv::kErrNotSupported, srv::kNoSysError, 4188, kMsgNotImplemented);
  BadArgument(4189);
}

// The stored form of a text a client sent: its page-only items left out,
// the level identifier taken from its item. Text that is cut off or damaged
// is refused (1026) before anything is stored.
std::vector<uint8_t> StoredText(std::span<const uint8_t> sent, bool* has_level, RecordId* level) {
  std::vector<uint8_t> stored;
  stored.reserve(sent.size());
  for (size_t at = 0; at < sent.size();) {
    const std::span<const uint8_t> rest = sent.subspan(at);
    const text::TextItemLength item = text::TextCode_ItemLength(rest);
    if (item.size == 0 || item.size > rest.size()) ThrowBadText(4180);
    if (!item.transient) {
      stored.insert(stored.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(item.size));
    } else if (rest[0] == text::kCodeObject && item.size >= 3 && rest[1] == text::kSubLevelId) {
      const size_t header = (rest[2] & 0x80) != 0 ? 4 : 3;
      const uint8_t* end = rest.data() + item.size;
      tagNFOID id{};
      if (header > item.size || text::IdCodec_Decompress(rest.data() + header, end, id) == nullptr)
        ThrowBadText(4181);
      *has_level = true;
      std::memcpy(level->w, id.w, sizeof id.w);
    }
    at += item.size;
  }
  // The decoder's checks (link types, names, nested records) as every
  // reader will meet the text.
  const std::span<const uint8_t> chain[1] = {stored};
  text::TextDecoder check(&IgnoreElement, nullptr, text::TextChain(chain));
  return stored;
}

ServerRecord& RecordOf(SrvRecord handle) { return *Shell_Object<ServerRecord>(handle, SrvHandleKind::kRecord); }

// The frame of the exports on a record handle: the record's infobase frame.
template <class Body>
int32_t RecordFrame(SrvRecord handle, uint32_t* cc, char* err, Body&& body) {
  SrvInfobase infobase = nullptr;
  {
    const int32_t r = Srv_Frame(err, [&] {
      EngineHold hold(Ktsrv4_EngineLock());
      infobase = RecordOf(handle).infobase;
    });
    if (r != 0) return r;
  }
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) { body(RecordOf(handle), object); });
}

// Hands a record handle out, owned by the infobase.
SrvRecord Publish(ServerInfobase& object, SrvInfobase infobase, std::unique_ptr<ServerRecord> record) {
  record->infobase = infobase;
  object.records.reserve(object.records.size() + 1);
  object.ib->open_positions().reserve(object.ib->open_positions().size() + 1);
  SrvRecord handle = Shell_NewHandle<SrvRecord>(SrvHandleKind::kRecord, record.get());
  object.records.push_back(handle);
  object.ib->open_positions().push_back(record->position);
  ++object.ib->open_items();
  record.release();
  return handle;
}

// Stores what the record was sent (the whole text, replacing what is stored).
void Store(ServerInfobase& object, ServerRecord& record) {
  Zezuvaze& ib = *object.ib;
  try {
    bool has_level = false;
    RecordId level{};
    const std::vector<uint8_t> stored = StoredText(record.text, &has_level, &level);
    RequireWriteAccess(object);
    ib.Infobase_RunOperation([&] {
      if (!record.created || record.stored) {
        RecordId current{};
        if (!ib.Infobase_FindRecord(record.id, &record.position, &current))
          srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4182, kMsgRecordDeletedByOther);
        if (!has_level) level = current;
      }
      ib.Infobase_StoreRecord(record.id, record.position, level, stored);
    });
  } catch (const srv::ServerError& e) {
    // A failed store drops the text sent (the writer sends it whole
    // again), unless the frame runs the export again after a conflict.
    if (!Infobase_IsConflict(e)) record.text.clear();
    throw;
  } catch (...) {
    record.text.clear();
    throw;
  }
  record.text.clear();
  record.stored = true;
  object.modified = true;
}

// Ends the handle's object: unstored text is stored unless `drop`; the edit
// lock is given up.
void Finish(ServerInfobase& object, std::unique_ptr<ServerRecord> record, bool drop) noexcept {
  try {
    if (!drop && (!record->text.empty() || (record->created && !record->stored))) Store(object, *record);
  } catch (...) {
    // The close has no result: a writer that must know stores with the
    // final write.
  }
  std::vector<Tumbler>& open = object.ib->open_positions();
  const auto at = std::find_if(open.begin(), open.end(),
                               [&](const Tumbler& t) { return store::Tumbler_Compare(t, record->position) == 0; });
  if (at != open.end()) open.erase(at);
  // A record a page holds locked keeps its lock: the page gives it up.
  if (!record->created && !Ktsrv4_PageHoldsRecord(object, record->position))
    object.ib->Infobase_UnlockRecord(record->position);
  --object.ib->open_items();
}

// The position after which a record is appended: the last record's.
Tumbler LastPosition(Zezuvaze& ib) {
  Tumbler last{};
  std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
      ib.change_container(), store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 1);
  if (store::Item* item = range->Current()) last = static_cast<store::RecordItem&>(*item).rec().position;
  store::ItemRange_FreeChain(range);
  return last;
}

// An add of a name that the infobase has answers as every add does: class 4,
// the object exists, at the location of the infobase's check.
[[noreturn]] void ThrowExists(uint32_t at, const char* name) {
  srv::ServerError_Throw(srv::kErrExists, srv::kNoSysError, at, kMsgObjectExists, name);
}

}  // namespace

void Ktsrv4_CloseRecords(ServerInfobase& object) noexcept {
  std::vector<SrvRecord> open;
  open.swap(object.records);
  for (SrvRecord handle : open) {
    auto* record = static_cast<ServerRecord*>(Shell_FindObject(handle, SrvHandleKind::kRecord));
    if (record == nullptr || !Shell_EndHandle(handle)) continue;
    Finish(object, std::unique_ptr<ServerRecord>(record), true);
  }
}

}  // namespace kelto::api

using namespace kelto;
using namespace kelto::api;

extern "C" {

int32_t Srv_CreateRecord(SrvInfobase infobase, SrvPage page, const tagNFOID* after, SrvRecord* record,
                         int32_t* index, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    CheckNoPage(page);
    if (record == nullptr) BadArgument(4183);
    RequireWriteAccess(object);
    Zezuvaze& ib = *object.ib;
    auto made = std::make_unique<ServerRecord>();
    made->created = true;
    ib.Infobase_RunOperation([&] {
      Tumbler previous{}, next{};
      if (after != nullptr && !IsZero(*after)) {
        RecordId before{};
        std::memcpy(before.w, after->w, sizeof before.w);
        ib.Infobase_GetNeighbourTumblers(before, &previous, &next);
      } else {
        previous = LastPosition(ib);
      }
      made->position = ib.Infobase_NewRecordPosition(previous, next);
    });
    made->id = ib.NewObjectId(kIdTypeRecord);
    *record = Publish(object, infobase, std::move(made));
    if (index != nullptr) *index = 0;
  });
}

int32_t Srv_OpenRecord(SrvInfobase infobase, SrvPage page, const tagNFOID* id, SrvRecord* record, uint32_t* cc,
                       char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    CheckNoPage(page);
    if (id == nullptr || record == nullptr) BadArgument(4184);
    RequireWriteAccess(object);
    Zezuvaze& ib = *object.ib;
    auto opened = std::make_unique<ServerRecord>();
    std::memcpy(opened->id.w, id->w, sizeof id->w);
    bool found = false;
    ib.Infobase_RunOperation([&] { found = ib.Infobase_FindRecord(opened->id, &opened->position, nullptr); });
    if (!found) {
      const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4185, kMsgItemIdNotFound, what, id->w[0],
                             id->w[1], id->w[2], id->w[3]);
    }
    ib.Infobase_LockRecord(opened->position);
    try {
      *record = Publish(object, infobase, std::move(opened));
    } catch (...) {
      if (opened) ib.Infobase_UnlockRecord(opened->position);
      throw;
    }
  });
}

int32_t Srv_WriteRecord(SrvRecord record, const uint8_t* bytes, int32_t count, int32_t final_piece, uint32_t* cc,
                        char* err) {
  bool appended = false;
  return RecordFrame(record, cc, err, [&](ServerRecord& r, ServerInfobase& object) {
    if (count < 0 || (count > 0 && bytes == nullptr)) BadArgument(4186);
    // The frame runs the body again after a page conflict: the piece is
    // taken once.
    if (!appended) r.text.insert(r.text.end(), bytes, bytes + count);
    appended = true;
    if (final_piece != 0) Store(object, r);
  });
}

void Srv_CloseRecord(SrvRecord record, tagNFOID* id, int32_t flags) {
  if (id != nullptr) std::memset(id, 0, sizeof *id);
  Srv_QuietFrame([&] {
    EngineHold hold(Ktsrv4_EngineLock());
    auto* r = static_cast<ServerRecord*>(Shell_FindObject(record, SrvHandleKind::kRecord));
    if (r == nullptr) return;
    auto* object = static_cast<ServerInfobase*>(Shell_FindObject(r->infobase, SrvHandleKind::kInfobase));
    if (object == nullptr || !Shell_EndHandle(record)) return;
    auto& list = object->records;
    list.erase(std::remove(list.begin(), list.end(), record), list.end());
    std::unique_ptr<ServerRecord> owned(r);
    const bool drop = (flags & 1) != 0;
    const bool kept = !drop || owned->stored || !owned->created;
    const RecordId given = owned->id;
    Finish(*object, std::move(owned), drop);
    if (id != nullptr && kept) std::memcpy(id->w, given.w, sizeof given.w);
  });
}

int32_t Srv_DestroyRecord(SrvInfobase infobase, SrvPage page, const tagNFOID* id, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    CheckNoPage(page);
    if (id == nullptr) BadArgument(4187);
    RequireWriteAccess(object);
    Zezuvaze& ib = *object.ib;
    RecordId target{};
    std::memcpy(target.w, id->w, sizeof id->w);
    Tumbler position{};
    bool found = false;
    ib.Infobase_RunOperation([&] { found = ib.Infobase_FindRecord(target, &position, nullptr); });
    if (found) ib.Infobase_LockRecord(position);
    ib.Infobase_RunOperation([&] { ib.Infobase_DestroyRecord(target); });
    ib.Infobase_UnlockRecord(position);
    object.modified = true;
    if (found) Ktsrv4_RecordDestroyed(object, position);
  });
}

int32_t Srv_UpdateIndex(SrvInfobase infobase, SrvProgressProc progress, void* data, uint32_t* cc, char* err) {
  const ClientProgress client{progress, data};
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) { Ktsrv4_UpdateIndex(object, client); });
}

int32_t Srv_AddLevel(SrvInfobase infobase, const char* name, const tagNFOID* reference,
                     const LevelFormatRecord* level, const ParaFormatRecord* para, const CharStyleRecord* style,
                     int32_t, tagNFOID* id, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    // A name longer than a name buffer holds would be stored cut, and come
    // back as another name (as for groups).
    if (name == nullptr || *name == '\0' || strnlen(name, kSrvNameBytes) == kSrvNameBytes) BadArgument(4190);
    if ((level != nullptr && level->size != sizeof *level) || (para != nullptr && para->size != sizeof *para) ||
        (style != nullptr && style->size != sizeof *style))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4191, kMsgInvalidData);
    RequireWriteAccess(object);
    RecordId above{};
    if (reference != nullptr) std::memcpy(above.w, reference->w, sizeof above.w);
    RecordId made{};
    Zezuvaze& ib = *object.ib;
    // As for groups: another user adding the name meanwhile would make it
    // twice.
    ib.Infobase_LockLevelName(name);
    ib.Infobase_RunOperation([&] {
      try {
        made = ib.Infobase_AddLevel(name, above);
      } catch (const srv::ServerError& e) {
        if (e.message_id() == kMsgNamedExists) ThrowExists(e.location(), name);
        throw;
      }
    });
    object.modified = true;
    if (id != nullptr) std::memcpy(id->w, made.w, sizeof made.w);
  });
}

int32_t Srv_AddField(SrvInfobase infobase, const char* name, int32_t type, int32_t options,
                     const CharStyleRecord* style, int32_t, int32_t, tagNFOID* id, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if (name == nullptr || *name == '\0' || strnlen(name, kSrvNameBytes) == kSrvNameBytes || type < 1 || type > 5 ||
        options < 0 || options > 0xFFFF)
      BadArgument(4192);
    if (style != nullptr && style->size != sizeof *style)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4193, kMsgInvalidData);
    RequireWriteAccess(object);
    RecordId made{};
    Zezuvaze& ib = *object.ib;
    // As for groups: another user adding the name meanwhile would make it
    // twice.
    ib.Infobase_LockItemName(name, kFieldClassField);
    ib.Infobase_RunOperation([&] {
      try {
        made = ib.Infobase_AddField(name, static_cast<uint16_t>(type), static_cast<uint16_t>(options));
      } catch (const srv::ServerError& e) {
        if (e.message_id() == kMsgNamedExists) ThrowExists(e.location(), name);
        throw;
      }
    });
    object.modified = true;
    if (id != nullptr) std::memcpy(id->w, made.w, sizeof made.w);
  });
}

// Named items. Groups are built: a record joins one by naming it in the
// group list of its text. Bookmarks and destinations are not yet.
int32_t Srv_AddItem(SrvInfobase infobase, int32_t type, const char* name, int32_t, tagNFOID* id, uint32_t* cc,
                    char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    NamedItemClass(type);
    // A name longer than a name buffer holds would come back cut, as
    // another group's name or as none: the group could not be found again.
    if (name == nullptr || *name == '\0' || strnlen(name, kSrvNameBytes) == kSrvNameBytes) BadArgument(4194);
    RequireWriteAccess(object);
    Zezuvaze& ib = *object.ib;
    // Another user adding the name meanwhile would make it twice, and the
    // name would find only one of the two.
    ib.Infobase_LockItemName(name, kFieldClassGroup);
    RecordId made{};
    ib.Infobase_RunOperation([&] {
      if (ib.NamedItem_FindByName(name, kFieldClassGroup, nullptr))
        srv::ServerError_Throw(srv::kErrExists, srv::kNoSysError, 4195, kMsgObjectExists, name);
      made = ib.Infobase_AddGroup(name);
    });
    object.modified = true;
    if (id != nullptr) std::memcpy(id->w, made.w, sizeof made.w);
  });
}

int32_t Srv_GetItemID(SrvInfobase infobase, int32_t type, const char* name, tagNFOID* id, uint32_t* cc,
                      char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if (id != nullptr) std::memset(id, 0, sizeof *id);
    // Only named items have identifiers by name here: other types answer
    // nothing, and succeed.
    if (type < kSrvTypeGroup || type > kSrvTypeDestination) return;
    NamedItemClass(type);
    if (name == nullptr) BadArgument(4196);
    Zezuvaze& ib = *object.ib;
    RecordId found{};
    bool exists = false;
    ib.Infobase_RunOperation([&] { exists = ib.NamedItem_FindByName(name, kFieldClassGroup, &found); });
    if (!exists) {
      const std::string what = srv::ServerMsg_Text(kMsgWordGroup);
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4197, kMsgNamedNotFound, what, name);
    }
    if (id != nullptr) std::memcpy(id->w, found.w, sizeof found.w);
  });
}

int32_t Srv_GetItemName(SrvInfobase infobase, int32_t type, const tagNFOID* id, char* name, uint32_t* cc,
                        char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if (name != nullptr) *name = '\0';
    if (type < kSrvTypeGroup || type > kSrvTypeDestination) return;
    NamedItemClass(type);
    if (id == nullptr || name == nullptr) BadArgument(4198);
    Zezuvaze& ib = *object.ib;
    RecordId wanted{};
    std::memcpy(wanted.w, id->w, sizeof wanted.w);
    std::string text;
    int32_t item_class = 0;
    bool exists = false;
    ib.Infobase_RunOperation([&] { exists = ib.NamedItem_GetName(wanted, &text, &item_class); });
    // An identifier of another kind of item names no group.
    if (!exists || item_class != kFieldClassGroup) {
      const std::string what = srv::ServerMsg_Text(kMsgWordGroup);
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4199, kMsgItemIdNotFound, what, id->w[0],
                             id->w[1], id->w[2], id->w[3]);
    }
    const size_t n = std::min(text.size(), kSrvNameBytes - 1);
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
  });
}

}  // extern "C"
