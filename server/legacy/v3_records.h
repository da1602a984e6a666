// The record methods of the 3.x engine (class 7): a record looked up by
// key, opened into a record handle whose reader hands its word-coded text
// out as 3.x record text, its level, version and groups, and closed again.
#pragma once

#include <cstdint>

#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_hitset.h"
#include "server/legacy/v3_infobase.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3CloseRecord = 0x700, kV3RecordLevel = 0x702, kV3OpenRecord = 0x706,
                          kV3ReadRecordText = 0x708, kV3RecordVersion = 0x709, kV3OpenRecordLevel = 0x711,
                          kV3RecordGroups = 0x713;
// The record has been deleted by another user.
inline constexpr uint32_t kV3MsgRecordDeleted = 4159;

struct V3OpenRecordBlock {  // 0x706
  V3MethodBlock head;
  void* record;  // out: the record handle
  const V3PositionKey* key;
  uint16_t mode;     // 1: the newest slot's file, whether or not it holds the text
  uint32_t version;  // out
  uint32_t level;    // out
};
struct V3ReadRecordTextBlock {  // 0x708, head.handle the record handle
  V3MethodBlock head;
  void* buffer;
  uint16_t size;  // in and out
};
struct V3RecordValueBlock {  // 0x702 (level), 0x709 (version), 0x711 (head.handle a record handle)
  V3MethodBlock head;
  const V3PositionKey* key;
  uint32_t value;  // out
};
// The group walk: (data, group id); a non-zero answer ends it and is left
// in the status word.
using V3GroupProc = int32_t (*)(void* data, uint32_t group);
struct V3RecordGroupsBlock {  // 0x713, head.handle the record handle
  V3MethodBlock head;
  V3GroupProc callback;
  void* data;
};

// Puts the record methods, and the hit-list methods with them, in the
// engine's tables.
void V3Records_Register();

}  // namespace kelto::legacy
