// Levels of a 3.x infobase: the level tree (class 2, in level order), the
// level table every engine infobase keeps in that order, the heading index
// (class 21: the records of each level by position) and the end of a
// heading's section: the records from the heading up to the next record of
// its own level or a higher one (a smaller table index).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_hitset.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_layout.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3LevelIdByName = 0x601, kV3LevelNameById = 0x604, kV3SectionEnd = 0x607;
// The section end of a record that no later heading ends.
inline constexpr uint32_t kV3SectionOpenEnd = 0xFFFFFFFA;

// The heading index entry: the level, then the record's position key.
extern const V3LayoutPair kV3LevelMemberLayout[];  // L 8, T 12
inline constexpr uint32_t kV3MemberLevel = 8, kV3MemberKey = 12;

// The level table, rebuilt (every level walked in order, at most 255 kept)
// when the infobase's change count moved since it was built.
const V3LevelTable& V3Infobase_Levels(V3InfobaseFiles& files);
// A level's record (kV3LevelLayout) by id, or by name through the
// language's comparison; false when there is none.
bool V3Infobase_FindLevel(V3InfobaseFiles& files, uint32_t id, V3Record& level);
bool V3Infobase_FindLevelByName(V3InfobaseFiles& files, std::string_view name, V3Record& level);
// The level whose name shares the longest prefix with the text (the first
// in level order on equal lengths); false when none shares a first character.
bool V3Infobase_FindLevelByPrefix(V3InfobaseFiles& files, std::string_view text, V3Record& level);
// The end of the section of a record at `key` of level `level` (not 0):
// the key of the next heading of its level or a higher one; the key
// {kV3SectionOpenEnd} when there is none.
V3PositionKey V3Infobase_SectionEnd(V3InfobaseFiles& files, const V3PositionKey& key, uint32_t level);

struct V3LevelIdBlock {  // 0x601
  V3MethodBlock head;
  const char* name;
  uint32_t id;  // out
};
struct V3LevelNameBlock {  // 0x604
  V3MethodBlock head;
  char* name;  // 128 bytes
  uint32_t id;
};
struct V3SectionEndBlock {  // 0x607
  V3MethodBlock head;
  const V3PositionKey* key;
  V3PositionKey* end;  // out
};

// Puts the methods of class 6 in the engine's tables.
void V3Levels_Register();

}  // namespace kelto::legacy
