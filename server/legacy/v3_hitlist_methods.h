// The hit-list methods of the 3.x engine (class 10): a query evaluated into
// a new hit-list handle over the infobase's index, its count, the key of a
// hit, the ordinal of a key, and the handle's end.
#pragma once

#include <cstdint>
#include <vector>

#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_evaluate.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3HasChildren = 0xa02, kV3RunQuery = 0xa03, kV3DestroyHitList = 0xa06,
                          kV3HitCount = 0xa0a, kV3HitKey = 0xa0b, kV3FindInOther = 0xa0d, kV3SeekHit = 0xa0e;

struct V3RunQueryBlock {  // 0xa03, head.handle the infobase handle
  V3MethodBlock head;
  void* list;                            // out: the hit-list handle
  uint32_t partition;                    // a level id, 0 for none
  std::vector<V3QueryNode>* nodes;       // in and out
  const V3EvalCallback* callback;        // or null
  uint16_t interval;                     // milliseconds between reports
};
struct V3HitCountBlock {  // 0xa0a, head.handle the hit-list handle
  V3MethodBlock head;
  int32_t count;  // out
};
struct V3HitKeyBlock {  // 0xa0b
  V3MethodBlock head;
  int32_t ordinal;
  V3PositionKey* key;  // out, or null
};
struct V3SeekHitBlock {  // 0xa0e
  V3MethodBlock head;
  const V3PositionKey* key;
  int32_t ordinal;     // out: the first hit not below the key
  int16_t comparison;  // out: 0 the key itself, positive a greater hit, negative none
};

// Frees the hit lists still live on an infobase that closes.
void V3HitLists_CloseAll(const V3Infobase& infobase);

// Whether a record has children in the list: 0 when its level is no heading
// level of the level table; else 1 when the list's next hit after it lies
// deeper (a record without a level counts as deeper), 2 when it lies at the
// record's level or above, or there is none.
struct V3HasChildrenBlock {  // 0xa02
  V3MethodBlock head;
  const V3PositionKey* key;
  void* other;    // not read
  int16_t state;  // out
};
// The key of this list's hit n sought in another list: the ordinal reached
// there, and the comparison (0 when the other list holds the key).
struct V3FindInOtherBlock {  // 0xa0d
  V3MethodBlock head;
  void* other;
  int32_t ordinal;     // in: n; out: the ordinal in the other list
  int16_t comparison;  // out
};

// Puts the hit-list methods in the engine's tables.
void V3HitListMethods_Register();

// What the families of hit-list methods beside these (the contents and edit
// methods, v3_hitlist_edits) take of a handle: its list and the index its
// sets are written through.
class V3InfobaseIndex;
struct V3HitListParts {
  V3HitList* list = nullptr;
  V3InfobaseIndex* index = nullptr;
};
// The parts of a live hit-list handle; class 1 for any other handle.
V3HitListParts V3HitList_Parts(V3MethodBlock& head);
// A new live hit-list handle with an empty set on the infobase of
// head.handle (an infobase handle or one derived from it) into `out`.
V3HitListParts V3HitList_NewHandle(V3Infobase& infobase, V3MethodBlock& head, void*& out);

}  // namespace kelto::legacy
