// KtSrv3's embedded objects: object types by name and code, objects found,
// named, opened, read and closed through the engine's resource methods. The
// "Header" and "Footer" page layouts, once a client has asked for their ids,
// are handed out converted from 3.x record text into 4.x record text.
//
// Locations 5800-5829.
#include "server/legacy/ktsrv3/objects.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/text/text_encoder.h"
#include "server/api/shell/shell.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"

namespace kelto::legacy {

namespace {

// An open object of the server interface.
struct ObjectRecord {
  // Kept as the client's handle and not as a pointer, so Srv_ReadObject looks the infobase up
  // again through InfobaseOf and raises 1/1033 once it has been closed, before the engine handle
  // is used.
  api::SrvInfobase owner = nullptr;
  api::SrvObject handle = nullptr;  // the client's
  uint32_t id = 0;
  void* engine = nullptr;  // the engine's object handle
  // When set, data holds the whole text and reads are answered from it. The engine object still
  // stays open until the record is closed.
  bool converted = false;
  std::vector<uint8_t> data;  // the converted header or footer
};

// What KtSrv3 keeps of each infobase handle beside the frame's state: the
// header and footer ids a client asked for, the object types learnt, and the
// open objects. Kept by the client's handle (a slot and a generation, never
// reused for another infobase); the state of handles that are no longer live
// is dropped on the next use, with their objects, whose engine handles the
// engine keeps until they are closed.
struct HandleObjects {
  // 0 means that the id was not asked for yet, which is why Srv_OpenObject leaves id 0 out when it
  // compares against these two.
  uint32_t header = 0, footer = 0;
  // Type names with their codes, added one by one by V3ObjectType_Code or rebuilt as a whole by
  // V3ObjectType_Name. The two built-in types are answered before this list is looked at and are
  // not added by V3ObjectType_Code.
  std::vector<std::pair<std::string, uint16_t>> types;
  // Owns its records: one that is in the set must be taken out before it is deleted, or DropDead
  // would close and delete it a second time.
  std::set<ObjectRecord*> open;
};

// Guards Extras() and what it holds. It is recursive because the type lookups keep it while they
// call the engine, and an engine callback may come back in on the same thread. Those lookups take
// this lock first and the engine's lock inside it, so new code must keep that order.
std::recursive_mutex g_objects_lock;
std::map<api::SrvInfobase, HandleObjects>& Extras() {
  // Allocated once and never freed, so no destructor runs on the map at process exit while other
  // code may still reach it.
  static auto* extras = new std::map<api::SrvInfobase, HandleObjects>;
  return *extras;
}

void CloseEngineObject(void* object);

// The caller holds g_objects_lock. Liveness is judged by the shell alone: an entry whose infobase
// handle the shell no longer finds is dead.
void DropDead() {
  auto& extras = Extras();
  for (auto it = extras.begin(); it != extras.end();) {
    if (api::Shell_FindObject(it->first, api::SrvHandleKind::kInfobase) != nullptr) {
      ++it;
      continue;
    }
    for (ObjectRecord* r : it->second.open) {
      // The client's handle ends before the record is deleted, so a later lookup of it cannot lead
      // to freed memory.
      api::Shell_EndHandle(r->handle);
      if (r->engine != nullptr) CloseEngineObject(r->engine);
      delete r;
    }
    // erase answers the next entry, so the loop advances here and in the live branch, but not in
    // the for header.
    it = extras.erase(it);
  }
}

// Makes an empty entry when the infobase has none yet. The reference survives other insertions
// into the map but not the erasure of a dead entry, so use it only while g_objects_lock is held.
HandleObjects& ExtrasOf(api::SrvInfobase infobase) {
  DropDead();
  return Extras()[infobase];
}

// The result is dropped, since callers are cleaning up. A failed close still replaces
// t_engine_error, so a caller that has yet to raise an earlier failure must save that text first.
void CloseEngineObject(void* object) {
  V3MethodBlock close{};
  close.handle = object;
  V3Engine_Call(kV3CloseObject, &close, sizeof close);
}

// Opens an object for reading; class 7 is passed to the caller, which
// starts again.
uint16_t OpenEngineObject(InfobaseHandle& handle, uint32_t id, void*& object, uint32_t* size) {
  V3OpenObjectBlock open{};
  open.id = id;
  open.head.handle = handle.engine;
  const uint16_t result = V3Engine_Call(kV3OpenObject, &open.head, sizeof open);
  // On a failure neither object nor size is touched, so the caller's null handle stays null.
  if (result == 0) {
    object = open.object;
    if (size != nullptr) *size = open.size;
  }
  return result;
}

// Reads up to `count` bytes (at most 65535) of an open object at its
// position.
uint16_t ReadEngineObject(void* object, uint8_t* buffer, size_t count, size_t& got) {
  V3ReadObjectBlock read{};
  read.buffer = buffer;
  // Clamped before the cast to 16 bits: a request for 70000 bytes asks for 65535, where the bare
  // cast would ask for 4464. Callers that need more must loop, as Srv_ReadObject does.
  read.count = static_cast<uint16_t>(std::min<size_t>(count, 0xFFFF));
  read.head.handle = object;
  const uint16_t result = V3Engine_Call(kV3ReadObject, &read.head, sizeof read);
  // The engine answers the delivered length in the same field that carried the request. After a
  // failure the field is not used and got is 0.
  got = result == 0 ? read.count : 0;
  return result;
}

// Raises for a handle that is not a live object handle, so callers need no null check.
ObjectRecord& RecordOf(api::SrvObject object) {
  return *api::Shell_Object<ObjectRecord>(object, api::SrvHandleKind::kObject);
}

// The converted form of a header or footer: its 3.x record text, read in
// blocks of 1024 bytes until one comes back short, decoded with the full
// text into 4.x record text.
std::vector<uint8_t> Convert(InfobaseHandle& handle, void* object) {
  // The zeroed block seeks to offset 0, so the conversion covers the object from its start
  // whatever the position was.
  V3SeekObjectBlock seek{};
  seek.head.handle = object;
  uint16_t result = V3Engine_Call(kV3SeekObject, &seek.head, sizeof seek);
  if (result != 0) RaiseEngine(result, 5800);
  std::vector<uint8_t> text;
  for (;;) {
    uint8_t block[1024];
    size_t got = 0;
    result = ReadEngineObject(object, block, sizeof block, got);
    if (result != 0) RaiseEngine(result, 5801);
    text.insert(text.end(), block, block + got);
    // An object of exactly 2048 bytes gives two full blocks and then a read of 0 bytes, which ends
    // the loop. One of 1500 bytes ends with its second block of 476.
    if (got < sizeof block) break;
  }
  // The callback gets only the pointer to the inner sink and casts it back to the whole struct to
  // reach bytes. That works because sink is the first member; nothing may be placed before it.
  struct Sink {
    text::RecordTextSink sink;
    std::vector<uint8_t> bytes;
  } sink{{[](text::RecordTextSink* s, const uint8_t* bytes, int32_t count) {
           auto& self = *reinterpret_cast<Sink*>(s);
           self.bytes.insert(self.bytes.end(), bytes, bytes + count);
           return 1;
         }},
         {}};
  V3AdapterTextContext context(handle);
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, true);
  try {
    V3TextDecoder_Decode(context, encoder, text, V3TextOptions{}, {}, {});
  } catch (...) {
    // The encoder is destroyed by hand on both ways out, here before the failure travels on to
    // Srv_OpenObject, which closes the engine object.
    encoder.Destroy();
    throw;
  }
  encoder.Destroy();
  return std::move(sink.bytes);
}

}  // namespace

// ---- Shared with the other families ----

bool V3Objects_Find(InfobaseHandle& handle, const char* name, uint16_t type, uint32_t& id) {
  // Not finding the object is an ordinary answer here: id stays as it was and false comes back,
  // while other failures raise. V3Objects_Id makes the same engine call but raises for a missing
  // object too. Both turn a null name into an empty one.
  V3FindObjectBlock find{};
  find.name = name == nullptr ? "" : name;
  find.type = type;
  find.head.handle = handle.engine;
  const uint16_t result = V3Engine_Call(kV3FindObject, &find.head, sizeof find);
  if (result == srv::kErrNotFound) return false;
  if (result != 0) RaiseEngine(result, 5802);
  id = find.id;
  return true;
}

uint32_t V3Objects_Id(InfobaseHandle& handle, const char* name, uint16_t type) {
  V3FindObjectBlock find{};
  find.name = name == nullptr ? "" : name;
  find.type = type;
  Engine(kV3FindObject, find, handle.engine, 5803);
  return find.id;
}

std::string V3Objects_Name(InfobaseHandle& handle, uint32_t id, uint16_t* type) {
  // The engine writes the name into this buffer through the block's pointer, so it must have the
  // full room for an item name.
  char name[kV3ItemNameRoom] = {};
  V3ObjectNameBlock b{};
  b.id = id;
  b.name = name;
  Engine(kV3ObjectNameById, b, handle.engine, 5804);
  if (type != nullptr) *type = b.type;
  return name;
}

std::vector<uint8_t> V3Objects_ReadData(InfobaseHandle& handle, uint32_t id, size_t count) {
  // A read that meets an out-of-date page closes the object and starts again from a fresh open.
  // With kV3OutOfDateRetries retries allowed, the last attempt is the one after them, and its
  // failure is raised.
  for (int attempt = 0;; ++attempt) {
    void* object = nullptr;
    uint16_t result = OpenEngineObject(handle, id, object, nullptr);
    if (result != 0) RaiseEngine(result, 5805);
    // At most 65535 bytes are read, in a single call; a larger count is cut down, and the result
    // is shortened to what was delivered.
    std::vector<uint8_t> data(std::min<size_t>(count, 0xFFFF));
    size_t got = 0;
    result = ReadEngineObject(object, data.data(), data.size(), got);
    // Saved before the close, because a close that fails overwrites the engine's text and
    // RaiseEngine would then report the wrong failure.
    const std::string text = t_engine_error;
    CloseEngineObject(object);
    if (result == srv::kErrPageOutOfDate && attempt < kV3OutOfDateRetries) continue;
    if (result != 0) {
      std::strcpy(t_engine_error, text.c_str());
      RaiseEngine(result, 5806);
    }
    data.resize(got);
    return data;
  }
}

uint16_t V3ObjectType_Code(api::SrvInfobase infobase, InfobaseHandle& handle, const char* name) {
  if (name == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5807, kMsgInvalidData);
  // The built-in names match in any case and need no engine call. The learnt names below are
  // compared exactly, so another spelling goes to the engine again.
  if (strcasecmp(name, "Page Layout") == 0) return kV3TypePageLayout;
  if (strcasecmp(name, "Query Template") == 0) return kV3TypeQueryTemplate;
  const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
  HandleObjects& extras = ExtrasOf(infobase);
  for (const auto& [type_name, code] : extras.types) {
    if (type_name == name) return code;
  }
  // A type is itself an object of type 4 whose first two bytes are its code, low byte first: the
  // bytes 34 12 (hex) give 0x1234. Less than two bytes raises, and nothing is added to the list.
  const std::vector<uint8_t> data = V3Objects_ReadData(handle, V3Objects_Id(handle, name, 4), 2);
  if (data.size() < 2) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5808, kV3MsgBadResourceSize);
  }
  const auto code = static_cast<uint16_t>(data[0] | (data[1] << 8));
  extras.types.emplace_back(name, code);
  return code;
}

std::string V3ObjectType_Name(api::SrvInfobase infobase, InfobaseHandle& handle, uint16_t code) {
  if (code == kV3TypePageLayout) return "Page Layout";
  if (code == kV3TypeQueryTemplate) return "Query Template";
  const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
  HandleObjects& extras = ExtrasOf(infobase);
  // The first pass searches what is known already; a miss rebuilds the list from the infobase, and
  // the second pass searches that. A code missing from both raises.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [type_name, type_code] : extras.types) {
      if (type_code == code) return type_name;
    }
    if (pass == 1) break;
    // Rebuilt from the objects of type 4: their names first, then each
    // one's code (an object that cannot be read is left out).
    extras.types.clear();
    std::vector<std::pair<std::string, uint32_t>> described;
    V3ObjectWalkBlock walk{};
    walk.pattern = "*";
    walk.type = 4;
    walk.direction = 1;
    walk.data = &described;
    walk.callback = [](const char* name, uint16_t, uint32_t id, int32_t, void* data) -> int32_t {
      static_cast<std::vector<std::pair<std::string, uint32_t>>*>(data)->emplace_back(name, id);
      return 0;
    };
    Engine(kV3IterateObjects, walk, handle.engine, 5809);
    for (const auto& [name, id] : described) {
      try {
        const std::vector<uint8_t> data = V3Objects_ReadData(handle, id, 2);
        // Only engine and server errors are swallowed, so one damaged type object does not hide
        // the names of the others.
        if (data.size() == 2) extras.types.emplace_back(name, static_cast<uint16_t>(data[0] | (data[1] << 8)));
      } catch (const srv::ServerError&) {
      }
    }
  }
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5810, kV3MsgNoResourceType);
}

void V3ObjectType_Forget(api::SrvInfobase infobase) {
  const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
  // Looks the entry up without making one. Only the types are dropped: the header and footer ids
  // and the open objects stay.
  auto it = Extras().find(infobase);
  if (it != Extras().end()) it->second.types.clear();
}

V3AdapterTextContext::V3AdapterTextContext(InfobaseHandle& handle) : handle_(handle) {
  note_ids[0] = handle.classes[3];  // destinations
  note_ids[1] = handle.classes[4];  // bookmarks
}

bool V3AdapterTextContext::FieldType(uint32_t id, uint16_t& type) {
  auto it = types_.find(id);
  // Answers are kept by id for the life of this context, failures included: -1 marks an id that is
  // no field or highlighter or whose lookup failed, so the engine is asked once per id.
  if (it == types_.end()) {
    V3ItemNameBlock b{};
    b.id = id;
    b.head.handle = handle_.engine;
    int found = -1;
    if (V3Engine_Call(kV3ItemNameById, &b.head, sizeof b) == 0 &&
        (b.kind == kV3KindField || b.kind == kV3KindHighlighter)) {
      // The type handed to the decoder is the engine's kind less 2.
      found = b.kind - 2;
    }
    it = types_.emplace(id, found).first;
  }
  if (it->second < 0) return false;
  type = static_cast<uint16_t>(it->second);
  return true;
}

std::string V3AdapterTextContext::FontName(uint32_t id) {
  if (id == 0) return "";
  char name[kV3ItemNameRoom] = {};
  V3ObjectNameBlock b{};
  b.id = id;
  b.name = name;
  b.head.handle = handle_.engine;
  // A failed lookup gives an empty name and does not raise, so a font that cannot be named does
  // not stop the conversion.
  return V3Engine_Call(kV3ObjectNameById, &b.head, sizeof b) == 0 ? name : "";
}

// A 3.x infobase names the infobases its links reach by references the
// engine does not resolve: the link keeps its own target only.
std::string V3AdapterTextContext::InfobaseName(uint32_t) { return ""; }

}  // namespace kelto::legacy

using namespace kelto;
using namespace kelto::legacy;

extern "C" {

int32_t Srv_GetObjectID(api::SrvInfobase infobase, const char* type, const char* name, api::tagNFOID* id,
                        uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        InfobaseHandle& handle = InfobaseOf(infobase);
        if (name == nullptr || id == nullptr) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5811, kMsgInvalidData);
        }
        const uint16_t code = V3ObjectType_Code(infobase, handle, type);
        const uint32_t found = V3Objects_Id(handle, name, code);
        *id = api::tagNFOID{{found, 0, 0, 0}};
        // This is where the header and footer ids are learnt. A client that opens either by id
        // without having asked for it here gets the stored 3.x bytes, and an object of another
        // type named "Header" is not noted.
        if (code == kV3TypePageLayout) {
          const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
          HandleObjects& extras = ExtrasOf(infobase);
          if (strcasecmp(name, "Header") == 0) extras.header = found;
          if (strcasecmp(name, "Footer") == 0) extras.footer = found;
        }
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

int32_t Srv_GetObjectName(api::SrvInfobase infobase, const api::tagNFOID* id, char* type, char* name,
                          uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        InfobaseHandle& handle = InfobaseOf(infobase);
        if (id == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5812, kMsgInvalidData);
        uint16_t code = 0;
        const std::string object_name = V3Objects_Name(handle, id->w[0], &code);
        if (name != nullptr) std::strcpy(name, object_name.c_str());
        if (type != nullptr) {
          // Looked up only when the client wants the type, since an unknown code walks the
          // infobase's type objects. A name longer than the field is cut to fit.
          const std::string type_name = V3ObjectType_Name(infobase, handle, code);
          std::snprintf(type, api::kSrvNameBytes, "%s", type_name.c_str());
        }
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

int32_t Srv_OpenObject(api::SrvInfobase infobase, const api::tagNFOID* id, int32_t flags, uint32_t* size,
                       api::SrvObject* object, uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        // Refused before the infobase handle is looked at, so a call with this bit set raises the
        // read-only message even for a handle that is not live.
        if ((flags & 2) != 0) {
          srv::ServerError_Throw(srv::kErrNotSupported, srv::kNoSysError, 5813, kV3MsgReadOnly, "Srv_OpenObject");
        }
        InfobaseHandle& handle = InfobaseOf(infobase);
        if (id == nullptr || object == nullptr) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5814, kMsgInvalidData);
        }
        auto record = std::make_unique<ObjectRecord>();
        record->owner = infobase;
        record->id = id->w[0];
        uint32_t data_size = 0;
        const uint16_t result = OpenEngineObject(handle, record->id, record->engine, &data_size);
        if (result != 0) RaiseEngine(result, 5815);
        uint32_t out_size = 0;
        try {
          bool converted = false;
          {
            // Held only for the comparison, so other threads are not kept waiting while a header
            // or footer is converted.
            const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
            const HandleObjects& extras = ExtrasOf(infobase);
            converted = record->id != 0 && (record->id == extras.header || record->id == extras.footer);
          }
          if (converted) {
            record->converted = true;
            // The whole text is converted at the open, because the client must be told the
            // converted size, which the engine does not know.
            record->data = Convert(handle, record->engine);
            out_size = static_cast<uint32_t>(record->data.size());
          } else {
            V3ObjectInfoBlock info{};
            info.id = record->id;
            Engine(kV3ObjectInfo, info, handle.engine, 5816);
            out_size = info.size;
          }
          // Asked for before the record is entered and its handle made, so that a failure here
          // leaves no handle to undo.
          const uint32_t counter = ChangeCounter(handle.engine);
          const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
          ExtrasOf(infobase).open.insert(record.get());
          record->handle = api::Shell_NewHandle<api::SrvObject>(api::SrvHandleKind::kObject, record.get());
          *object = record->handle;
          if (size != nullptr) *size = out_size;
          if (cc != nullptr) *cc = counter;
        } catch (...) {
          {
            const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
            // Takes the record out of the set, if it got that far, before the unique_ptr deletes
            // it; a pointer left behind would be freed again by DropDead.
            ExtrasOf(infobase).open.erase(record.get());
          }
          CloseEngineObject(record->engine);
          throw;
        }
        // From here the open set owns the record.
        record.release();
      },
      Unrefused());
}

int32_t Srv_ReadObject(api::SrvObject object, void* buffer, int32_t length, uint32_t offset, int32_t* read,
                       uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        ObjectRecord& record = RecordOf(object);
        InfobaseHandle& handle = InfobaseOf(record.owner);
        if (buffer == nullptr || length < 0) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5817, kMsgInvalidData);
        }
        int32_t total = 0;
        if (record.converted) {
          // A converted object is delivered in one piece: the offset must be 0 and the buffer must
          // hold all of it. With 300 converted bytes, a length of 200 raises, while 500 copies 300
          // and answers 300 in read.
          if (offset != 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5818, kMsgInvalidData);
          if (record.data.size() > static_cast<size_t>(length)) {
            srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5819, kMsgBadText);
          }
          std::memcpy(buffer, record.data.data(), record.data.size());
          total = static_cast<int32_t>(record.data.size());
        } else {
          V3SeekObjectBlock seek{};
          seek.offset = offset;
          // Each call seeks to its own offset, so reads do not depend on where the one before them
          // stopped. The object's handle travels in the field that otherwise carries the
          // infobase's, hence the cast.
          Engine(kV3SeekObject, seek, static_cast<V3EngineHandle*>(record.engine), 5820);
          auto* at = static_cast<uint8_t*>(buffer);
          // Pieces of at most 65535 bytes until the length is covered; a
          // piece that delivers nothing has met the object's end.
          while (total < length) {
            // A length of 150000 is covered by pieces of 65535, 65535 and 18930 bytes. Meeting the
            // end early is no error: total then holds less than the length.
            size_t got = 0;
            const uint16_t result = ReadEngineObject(record.engine, at + total,
                                                     static_cast<size_t>(length - total), got);
            if (result != 0) RaiseEngine(result, 5821);
            if (got == 0) break;
            total += static_cast<int32_t>(got);
          }
        }
        const uint32_t counter = ChangeCounter(handle.engine);
        if (read != nullptr) *read = total;
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

void Srv_CloseObject(api::SrvObject object) {
  api::Srv_QuietFrame(
      [&] {
        auto* record = static_cast<ObjectRecord*>(api::Shell_FindObject(object, api::SrvHandleKind::kObject));
        // A handle that is unknown or already ended is ignored quietly, as this call has no way to
        // answer an error.
        if (record == nullptr || !api::Shell_EndHandle(object)) return;
        const std::lock_guard<std::recursive_mutex> hold(g_objects_lock);
        DropDead();  // an object of a closed infobase goes here, with the engine's
        auto it = Extras().find(record->owner);
        if (it == Extras().end() || it->second.open.erase(record) == 0) return;
        CloseEngineObject(record->engine);
        delete record;
      },
      true);
}

}  // extern "C"
