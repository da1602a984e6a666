// The engine's resources (class 8): finding them by name and type, their
// sizes, and their data opened as object handles and read, sought and
// closed.
// Locations 5330-5339, 5640-5649.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_text_stream.h"

namespace kelto::legacy {

namespace {

[[noreturn]] void NoResource(uint32_t location) {
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, location, kV3MsgItemMissing,
                         "Resource");
}

// An open object: the infobase handle's fields and the stream over the
// resource's data.
struct ObjectHandle : V3DerivedHandle {
  std::optional<V3TextStream> stream{std::in_place};  // let go when the infobase closes first
  bool has_data = false;
};

// The open objects of each engine infobase. A method of an object handle
// takes only one of its infobase's list: another handle (the infobase's own,
// an open record's) carries the same first fields but is no object, and
// reading or freeing it as one would corrupt the heap.
std::mutex g_objects_lock;
std::map<const V3Infobase*, std::set<ObjectHandle*>>& OpenObjects() {
  static std::map<const V3Infobase*, std::set<ObjectHandle*>> objects;
  return objects;
}

// A record of a class by key, from the newest file slot down; a deletion
// marker in a newer slot hides older entries. The slot found, or -1.
int FindInSlots(V3InfobaseFiles& files, uint16_t root, const V3LayoutPair* layout,
                V3Record& record) {
  for (int slot = files.newest(); slot >= 0; --slot) {
    V3BTree tree(files.container(slot), root, layout);
    V3Record probe = record;
    probe.mode = slot == 1 ? kV3ModeShadow : kV3ModeFile;
    if (!tree.Find(probe)) continue;
    if (slot == 1 && V3State_Deleted(probe.state)) return -1;
    record = std::move(probe);
    return slot;
  }
  return -1;
}

int FindResource(V3InfobaseFiles& files, uint32_t id, V3Record& record) {
  record.SetU32(kV3ResourceId, id);
  return FindInSlots(files, kV3ClassResources, kV3ResourceLayout, record);
}

void FindObject(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3FindObjectBlock&>(head);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  if (b.name == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5330, kV3MsgBadArguments);
  V3Record entry(kV3ResourceNameLayout);
  entry.SetU16(kV3NameKind, b.type);
  entry.SetText(kV3NameText, V3Name_Fold(files.lang(), b.name).key);
  if (FindInSlots(files, kV3ClassResourceNames, kV3ResourceNameLayout, entry) < 0) NoResource(5331);
  V3Record resource(kV3ResourceLayout);
  if (FindResource(files, entry.U32(kV3NameId), resource) < 0) NoResource(5332);
  b.id = resource.U32(kV3ResourceId);
}

void ObjectInfo(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ObjectInfoBlock&>(head);
  V3Record resource(kV3ResourceLayout);
  if (FindResource(V3Infobase_Files(infobase), b.id, resource) < 0) NoResource(5333);
  b.size = resource.U32(kV3ResourceSize);
  b.packed = resource.U16(kV3ResourcePacked);
}

void OpenObject(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3OpenObjectBlock&>(head);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  V3Record resource(kV3ResourceLayout);
  if (FindResource(files, b.id, resource) < 0) NoResource(5334);
  if (b.mode != 0 && b.mode != 2) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5335, kV3MsgNullResource);
  }
  // The data of the newest slot that has any.
  int slot = -1;
  V3Record found(kV3ResourceLayout);
  for (int s = files.newest(); s >= 0; --s) {
    V3Record probe(kV3ResourceLayout);
    probe.SetU32(kV3ResourceId, b.id);
    probe.mode = s == 1 ? kV3ModeShadow : kV3ModeFile;
    V3BTree tree(files.container(s), kV3ClassResources, kV3ResourceLayout);
    if (!tree.Find(probe)) continue;
    if (b.mode == 2 || probe.Location(kV3ResourceData).page != 0) {
      slot = s;
      found = std::move(probe);
      break;
    }
  }
  if (slot < 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5336, kV3MsgNullResource);
  auto object = std::make_unique<ObjectHandle>();
  auto* owner = static_cast<V3EngineHandle*>(head.handle);
  object->entry = owner->entry;
  object->state = owner->state;
  object->infobase = owner->infobase;
  const V3Location data = found.Location(kV3ResourceData);
  object->has_data = data.page != 0;
  if (object->has_data) {
    object->stream->Open(files.container(slot), data, 1, found.U16(kV3ResourcePacked) != 0);
    object->stream->set_limit(found.U32(kV3ResourceSize2));
  }
  b.size = found.U32(kV3ResourceSize2);
  {
    const std::lock_guard<std::mutex> hold(g_objects_lock);
    OpenObjects()[&infobase].insert(object.get());
  }
  V3Engine_HandleMade(object.get());
  b.object = object.release();
}

ObjectHandle& Object(V3Infobase& infobase, V3MethodBlock& head) {
  const std::lock_guard<std::mutex> hold(g_objects_lock);
  const auto list = OpenObjects().find(&infobase);
  // Compared as addresses only: nothing is read through a handle before it
  // is known to be an open object of this infobase.
  auto* object = reinterpret_cast<ObjectHandle*>(head.handle);
  if (list == OpenObjects().end() || list->second.count(object) == 0) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5640, kV3MsgBadArguments);
  }
  return *object;
}

void ReadObject(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ReadObjectBlock&>(head);
  ObjectHandle& object = Object(infobase, head);
  if (object.stream->failed() || !object.has_data || b.buffer == nullptr) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5337, kV3MsgBadArguments);
  }
  try {
    b.count = static_cast<uint16_t>(object.stream->Read(static_cast<uint8_t*>(b.buffer), b.count));
  } catch (...) {
    object.stream->set_failed();  // only closing is left
    throw;
  }
}

void SeekObject(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3SeekObjectBlock&>(head);
  ObjectHandle& object = Object(infobase, head);
  if (!object.has_data) {
    b.offset = 0;
    return;
  }
  // From the start the offset is a position, unsigned: one of 2 GiB or more
  // read as a negative distance would land on the data's first byte.
  const int64_t distance = b.origin == 0 ? static_cast<int64_t>(b.offset) : static_cast<int32_t>(b.offset);
  b.offset = static_cast<uint32_t>(object.stream->Seek(distance, b.origin));
}

void IterateObjects(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ObjectWalkBlock&>(head);
  V3InfobaseFiles& files = V3Infobase_Files(infobase);
  const V3Lang lang = files.lang();
  const bool wanted = b.pattern != nullptr && b.pattern != reinterpret_cast<const char*>(-1) && b.pattern[0] != '\0';
  const std::string pattern = wanted ? std::string(b.pattern, strnlen(b.pattern, 128)) : "*";
  const V3NameMatcher matcher(lang, b.type, pattern);
  V3Record key(kV3ResourceNameLayout);
  V3WalkStart start;
  start.at = kV3AtKey;
  start.key = &key;
  if (b.start != nullptr && b.start != reinterpret_cast<const char*>(-1) && b.start[0] != '\0') {
    key.SetU16(kV3NameKind, b.type);
    key.SetText(kV3NameText, V3Name_Fold(lang, b.start).key);
  } else if (b.direction != 0) {
    key.SetU16(kV3NameKind, b.type);
    key.SetText(kV3NameText, matcher.prefix_key());
  } else {
    std::string padded = matcher.prefix_key();
    padded.resize(255, '\xFF');
    key.SetU16(kV3NameKind, b.type == 0 ? 0xFFFF : b.type);
    key.SetText(kV3NameText, padded);
    start.before_key = true;
  }
  V3Infobase_Walk(
      files, kV3ClassResourceNames, kV3ResourceNameLayout, start, b.count, b.direction,
      [&](const V3Record& e) { return matcher.Match(e.U16(kV3NameKind), e.Text(kV3NameText)); },
      [&](const V3Record& e, int32_t index) {
        if (b.callback == nullptr) return 0;
        const auto bits = e.Bytes(kV3NameCase);
        const std::string name = V3Name_Unfold(
            lang, e.Text(kV3NameText), std::string_view(reinterpret_cast<const char*>(bits.data()), bits.size()));
        return b.callback(name.c_str(), e.U16(kV3NameKind), e.U32(kV3NameId), index, b.data);
      });
}

void ObjectNameById(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ObjectNameBlock&>(head);
  V3Record resource(kV3ResourceLayout);
  if (FindResource(V3Infobase_Files(infobase), b.id, resource) < 0) NoResource(5338);
  if (b.name != nullptr) {
    const std::string_view name = resource.Text(kV3ResourceName);
    const size_t n = std::min<size_t>(name.size(), 127);
    std::memcpy(b.name, name.data(), n);
    b.name[n] = '\0';
  }
  b.type = resource.U16(kV3ResourceType);
}

void ResourceById(V3Infobase& infobase, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ResourceSizeBlock&>(head);
  V3Record resource(kV3ResourceLayout);
  if (FindResource(V3Infobase_Files(infobase), b.id, resource) < 0) NoResource(5339);
  b.size = resource.U32(kV3ResourceSize2);
}

void CloseObject(V3Infobase& infobase, V3MethodBlock& head) {
  ObjectHandle* object = &Object(infobase, head);
  {
    const std::lock_guard<std::mutex> hold(g_objects_lock);
    auto list = OpenObjects().find(&infobase);
    list->second.erase(object);
    if (list->second.empty()) OpenObjects().erase(list);
  }
  V3Engine_HandleFreed(object);
  delete object;
  head.handle = nullptr;
}

}  // namespace

void V3Resources_CloseAll(const V3Infobase& infobase) {
  std::set<ObjectHandle*> left;
  {
    const std::lock_guard<std::mutex> hold(g_objects_lock);
    auto list = OpenObjects().find(&infobase);
    if (list == OpenObjects().end()) return;
    left.swap(list->second);
    OpenObjects().erase(list);
  }
  // The streams read the infobase's files and go now; the handles wait for
  // their own close method.
  for (ObjectHandle* object : left) {
    object->stream.reset();
    V3Engine_HandleOrphaned(object, kV3CloseObject, [](void* p) { delete static_cast<ObjectHandle*>(p); });
  }
}

void V3Resources_Register() {
  V3Engine_RegisterMethod(kV3FindObject, sizeof(V3FindObjectBlock), FindObject);
  V3Engine_RegisterMethod(kV3ObjectInfo, sizeof(V3ObjectInfoBlock), ObjectInfo);
  V3Engine_RegisterMethod(kV3OpenObject, sizeof(V3OpenObjectBlock), OpenObject);
  V3Engine_RegisterMethod(kV3ReadObject, sizeof(V3ReadObjectBlock), ReadObject);
  V3Engine_RegisterMethod(kV3SeekObject, sizeof(V3SeekObjectBlock), SeekObject);
  V3Engine_RegisterMethod(kV3CloseObject, sizeof(V3MethodBlock), CloseObject);
  V3Engine_RegisterMethod(kV3IterateObjects, sizeof(V3ObjectWalkBlock), IterateObjects);
  V3Engine_RegisterMethod(kV3ObjectNameById, sizeof(V3ObjectNameBlock), ObjectNameById);
  V3Engine_RegisterMethod(kV3ResourceById, sizeof(V3ResourceSizeBlock), ResourceById);
}

}  // namespace kelto::legacy
