// What the definition, object and page-record exports of KtSrv3 share: the
// stored objects of an infobase handle (found by name and type, named by id,
// their first bytes read), the names of object types, and the infobase's
// answers to the 3.x text decoder (field types, font names, note classes).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/api/srv_api.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/v3_record_text.h"

namespace kelto::legacy {

// The fixed object types, never described by an object of type 4.
inline constexpr uint16_t kV3TypePageLayout = 5, kV3TypeQueryTemplate = 35;

// The id of the object of a name and type; false when the engine answers
// not found (5); other failures raise.
bool V3Objects_Find(InfobaseHandle& handle, const char* name, uint16_t type, uint32_t& id);
// The id of the object of a name and type; not found raises the engine's
// error (class 5, "Resource").
uint32_t V3Objects_Id(InfobaseHandle& handle, const char* name, uint16_t type);
// An object's name (at most 127 characters) and type code.
std::string V3Objects_Name(InfobaseHandle& handle, uint32_t id, uint16_t* type = nullptr);
// The first `count` (at most 65535) bytes of an object. A read that meets a
// page another user changed closes and starts again with a new open.
std::vector<uint8_t> V3Objects_ReadData(InfobaseHandle& handle, uint32_t id, size_t count);

// The code of an object type name, and the name of a code (class 1,
// message 1019 when no object describes it). `infobase` is the handle the
// client holds: the list of types is kept per handle.
uint16_t V3ObjectType_Code(api::SrvInfobase infobase, InfobaseHandle& handle, const char* name);
std::string V3ObjectType_Name(api::SrvInfobase infobase, InfobaseHandle& handle, uint16_t code);
// Forgets the types learnt for the handle (a refresh: another user may have
// described them anew).
void V3ObjectType_Forget(api::SrvInfobase infobase);

// The infobase's answers to the decoder: field types by the item's kind,
// font names by object id, and the destination and bookmark classes as the
// notes whose marks carry a number.
class V3AdapterTextContext final : public V3TextContext {
 public:
  explicit V3AdapterTextContext(InfobaseHandle& handle);
  bool FieldType(uint32_t id, uint16_t& type) override;
  std::string FontName(uint32_t id) override;
  std::string InfobaseName(uint32_t reference) override;

 private:
  InfobaseHandle& handle_;
  std::map<uint32_t, int> types_;  // -1: no field or highlighter
};

}  // namespace kelto::legacy
