// The record methods of the 3.x engine (class 7): a record looked up by
// key, opened into a record handle whose reader hands its word-coded text
// out as 3.x record text, its level, version and groups, and closed again.
#pragma once

#include <cstdint>
#include <functional>

#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_hitset.h"
#include "server/legacy/v3_infobase.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3CloseRecord = 0x700, kV3RecordLevel = 0x702, kV3OpenRecord = 0x706,
                          kV3RecordParents = 0x707, kV3ReadRecordText = 0x708, kV3RecordVersion = 0x709,
                          kV3RecordValue = 0x70c, kV3RecordByValue = 0x70d, kV3RecordGroupNames = 0x70e,
                          kV3OpenRecordLevel = 0x711, kV3RecordGroups = 0x713;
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
struct V3RecordValueBlock {  // 0x702 (level), 0x709 (version), 0x70c (value), 0x711 (head.handle a record handle)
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

// The record whose 32-bit value (minor versions 14 to 16) is `value`.
struct V3RecordByValueBlock {  // 0x70d
  V3MethodBlock head;
  V3PositionKey* key;  // out
  uint32_t value;
};
// The parent walk: each enclosing heading, top down, with its level id; a
// non-zero answer ends the walk (and the method succeeds).
using V3ParentProc = int32_t (*)(const V3PositionKey* key, uint32_t level, void* data);
struct V3RecordParentsBlock {  // 0x707
  V3MethodBlock head;
  const V3PositionKey* key;
  V3ParentProc callback;
  void* data;
};
// The group-name walk: (data, group name, group id); a non-zero answer ends
// it and is left in the status word.
using V3GroupNameProc = int32_t (*)(void* data, const char* name, uint32_t group);
struct V3RecordGroupNamesBlock {  // 0x70e, head.handle the record handle
  V3MethodBlock head;
  V3GroupNameProc callback;
  void* data;
};

// The enclosing headings of a record at `key` of level `level`, top down:
// for each heading level down to the record's own, the last heading of that
// level at or before the key, when it is not before the heading found above
// it. `report` answers non-zero to end the walk.
void V3Infobase_Parents(V3InfobaseFiles& files, const V3PositionKey& key, uint32_t level,
                        const std::function<int32_t(const V3PositionKey& heading, uint32_t level)>& report);

// The totals of the stored record texts for the confirm report: the bytes
// their chains hold and the bytes of text they decode into. The adapter's
// own method; the engine's protocol has no id for it.
inline constexpr uint16_t kV3TextTotals = 0x7f0;
struct V3TextTotalsBlock {
  V3MethodBlock head;
  uint64_t stored;  // out
  uint64_t text;    // out
};

// Frees the record handles still open on an infobase that closes: their
// readers read the infobase's files, which the close lets go.
void V3Records_CloseAll(const V3Infobase& infobase);

// Puts the record methods, and the hit-list methods with them, in the
// engine's tables.
void V3Records_Register();

}  // namespace kelto::legacy
