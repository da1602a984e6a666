// The contents and edit methods of the 3.x engine's hit lists (class 10,
// beside the query and read methods of v3_hitlist_methods): hits of another
// list added or removed by ordinal, the records of the levels down to a
// level, a level's sections combined with another list, and a record's
// children and descendants in the contents tree. Each is called with the
// hit-list handle whose list it changes; "list" arguments are other
// hit-list handles.
#pragma once

#include <cstdint>

#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_hitset.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3AddRecords = 0xa00, kV3AddChildren = 0xa01, kV3AddDescendants = 0xa04,
                          kV3RemoveDescendants = 0xa05, kV3CountInSection = 0xa07, kV3LevelsDownTo = 0xa08,
                          kV3RemoveRecords = 0xa10, kV3ScopedWithSections = 0xa12, kV3SectionStartsWith = 0xa13,
                          kV3SectionsWith = 0xa14;

struct V3SetRecordsBlock {  // 0xa00 (union), 0xa10 (but not)
  V3MethodBlock head;
  void* list;      // the source list
  int32_t first;   // with first 0 and count -1 the whole source
  int32_t count;
};
struct V3DescendantsBlock {  // 0xa01 (children), 0xa04 (all descendants)
  V3MethodBlock head;
  void* within;               // a list to stay within, or null
  const V3PositionKey* key;   // the record
  int32_t added;              // out: the number of records found (0: none)
};
struct V3RecordKeyBlock {  // 0xa05 (remove the record's descendants), 0xa07 (count in its section)
  V3MethodBlock head;
  const V3PositionKey* key;
  int32_t count;  // 0xa07 out
};
struct V3LevelsBlock {  // 0xa08
  V3MethodBlock head;
  void* within;    // a list whose hits the headings' sections must hold, or null
  uint32_t level;  // the deepest level taken
};
struct V3SectionsBlock {  // 0xa12 (scoped and), 0xa13 (section starts), 0xa14 (sections)
  V3MethodBlock head;
  void* list;      // the other list
  uint32_t level;  // the level whose sections are used
};

// Puts the contents and edit methods in the engine's tables.
void V3HitListEdits_Register();

}  // namespace kelto::legacy
