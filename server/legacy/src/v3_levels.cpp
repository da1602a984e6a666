// Levels: lookups, the level walk, the level table and section ends.
// Locations 5630-5639.
#include "server/legacy/v3_levels.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_scratch.h"

namespace kelto::legacy {

// Entries sort by level id first and by position within the level, so the headings of one level
// lie together. The walk in V3Infobase_SectionEnd relies on this to stop once it meets a higher
// id.
const V3LayoutPair kV3LevelMemberLayout[] = {{'L', 8, 0}, {'T', 12, 0}, {0, 0, 0}};

namespace {

constexpr size_t kLevelNameBytes = 128;

[[noreturn]] void Missing(uint32_t where, const char* what) {
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, where, kV3MsgItemMissing, what);
}

// The pointer is compared with null and -1 before its first character is read, since neither value
// can be dereferenced.
bool Given(const char* text) {
  return text != nullptr && text != reinterpret_cast<const char*>(-1) && text[0] != '\0';
}

std::string NameOf(const V3Record& level) { return std::string(level.Text(kV3LevelName)); }

// Every level in level order, each handed to `visit` until it answers
// non-zero.
template <class F>
void EveryLevel(V3InfobaseFiles& files, F&& visit) {
  V3WalkStart start;
  // A count of 0 skips the counting phase of the walk, so reporting begins at the start entry
  // itself.
  int16_t count = 0;
  V3Infobase_Walk(
      files, kV3ClassLevels, kV3LevelLayout, start, count, 1, [](const V3Record&) { return kV3MatchAccept; },
      [&](const V3Record& level, int32_t) { return visit(level); });
}

// The first level `match` accepts, copied into `out`.
template <class F>
bool FirstLevel(V3InfobaseFiles& files, V3Record& out, F&& match) {
  bool found = false;
  EveryLevel(files, [&](const V3Record& level) {
    if (!match(level)) return 0;
    // Nothing is copied until a level matches, so `out` keeps its old content when the answer is
    // false. The 1 returned below ends the walk.
    out = level;
    found = true;
    return 1;
  });
  return found;
}

V3PositionKey KeyOf(const V3Record& record, uint32_t offset) {
  V3PositionKey key;
  key.count = static_cast<uint16_t>(record.PositionInto(offset, key.c.data()));
  return key;
}

void IterateLevels(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3LevelWalkBlock&>(head);
  char pattern[129] = "*";
  if (Given(b.pattern)) {
    // The initializer fills the rest of the buffer with zeros and the copy leaves the last byte
    // alone, so a pattern longer than 128 bytes is cut but still terminated.
    std::strncpy(pattern, b.pattern, sizeof pattern - 1);
  }
  V3Record key(kV3LevelLayout);
  V3WalkStart start;
  start.at = b.direction != 0 ? kV3AtFirst : kV3AtLast;
  V3Record found(kV3LevelLayout);
  // The start text need not be a full level name: the level sharing the longest prefix is taken.
  // If none shares a character, the walk keeps the first or last level chosen above.
  if (Given(b.start) && V3Infobase_FindLevelByPrefix(files, b.start, found)) {
    key = found;
    start.at = kV3AtKey;
    start.key = &key;
  }
  // The walk counts `b.count` down in place, so the caller gets back what could not be moved. With
  // a count of 5 and only 3 further matching levels, 2 is left.
  V3Infobase_Walk(
      files, kV3ClassLevels, kV3LevelLayout, start, b.count, b.direction,
      [&](const V3Record& level) {
        const std::string name = NameOf(level);
        // Levels come in level order, not name order, so a name that does not match is skipped and
        // does not end the walk; a later one may still match.
        return V3Wildcard_CompareNoCase(pattern, name.c_str()) == 0 ? kV3MatchAccept : kV3MatchSkip;
      },
      [&](const V3Record& level, int32_t index) {
        if (b.callback == nullptr) return 0;
        const std::string name = NameOf(level);
        return b.callback(name.c_str(), level.U32(kV3LevelId), index, b.data);
      });
}

void LevelIdByName(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3LevelIdBlock&>(head);
  // Cleared first, so a failed lookup leaves 0 and not an old id.
  b.id = 0;
  V3Record level(kV3LevelLayout);
  if (b.name == nullptr || !V3Infobase_FindLevelByName(files, b.name, level)) Missing(5630, "Level");
  b.id = level.U32(kV3LevelId);
}

void LevelNameById(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3LevelNameBlock&>(head);
  V3Record level(kV3LevelLayout);
  if (!V3Infobase_FindLevel(files, b.id, level)) Missing(5631, "Level");
  // With a null buffer the call only checks that the level exists.
  if (b.name != nullptr) {
    const std::string name = NameOf(level);
    // The caller's buffer must hold 128 bytes: a longer name is cut to 127 and the terminator
    // follows.
    const size_t n = std::min(name.size(), kLevelNameBytes - 1);
    std::memcpy(b.name, name.data(), n);
    b.name[n] = '\0';
  }
}

void SectionEnd(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3SectionEndBlock&>(head);
  // The count must be checked before the key is viewed as a span below, as a larger one would
  // reach past the stored components.
  if (b.key == nullptr || b.end == nullptr || b.key->count == 0 || b.key->count > kV3PositionMax) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5632, kV3MsgBadArguments);
  }
  // The record's level: the heading index holds every record of a level
  // under it; a record found under none has no level.
  const V3LevelTable& table = V3Infobase_Levels(files);
  uint32_t level = 0;
  // The table gives only ids, so each level is probed with the full key (level, position) until
  // one is found. An id of 0 ends the table early.
  for (uint32_t id : table.ids) {
    if (id == 0) break;
    V3Record member(kV3LevelMemberLayout);
    member.SetU32(kV3MemberLevel, id);
    member.SetPosition(kV3MemberKey, std::span<const uint32_t>(b.key->c.data(), b.key->count));
    if (V3Infobase_FindInFiles(files, kV3ClassLevelMembers, member)) {
      level = id;
      break;
    }
  }
  if (level == 0) Missing(5633, "Record");
  *b.end = V3Infobase_SectionEnd(files, *b.key, level);
}

}  // namespace

// The table is rebuilt only when the change count has moved since it was built. The reference
// points into `files`, and a later rebuild overwrites what it shows.
const V3LevelTable& V3Infobase_Levels(V3InfobaseFiles& files) {
  V3LevelTable& table = files.level_table();
  if (table.generation == files.change_count()) return table;
  // Built aside and assigned at the end, so an error thrown during the walk leaves the former
  // table and its generation in place.
  V3LevelTable built;
  size_t n = 0;
  EveryLevel(files, [&](const V3Record& level) {
    built.ids[n++] = level.U32(kV3LevelId);
    return n >= kV3LevelTableSize ? 1 : 0;  // the first 255 are kept
  });
  built.generation = files.change_count();
  table = built;
  return table;
}

bool V3Infobase_FindLevel(V3InfobaseFiles& files, uint32_t id, V3Record& level) {
  // Levels are searched one after another from the first, not through a key.
  return FirstLevel(files, level, [&](const V3Record& l) { return l.U32(kV3LevelId) == id; });
}

bool V3Infobase_FindLevelByName(V3InfobaseFiles& files, std::string_view name, V3Record& level) {
  const V3Lang lang = files.lang();
  // The name is cut at an embedded terminator. Without one, find gives npos and the minimum is the
  // full size.
  const std::string wanted(name.substr(0, std::min(name.size(), name.find('\0'))));
  return FirstLevel(files, level, [&](const V3Record& l) {
    return V3Lang_Compare(lang, wanted.c_str(), NameOf(l).c_str()) == 0;
  });
}

bool V3Infobase_FindLevelByPrefix(V3InfobaseFiles& files, std::string_view text, V3Record& level) {
  const V3Lang lang = files.lang();
  const std::string wanted(text.substr(0, std::min(text.size(), text.find('\0'))));
  size_t best = 0;
  EveryLevel(files, [&](const V3Record& l) {
    const size_t common = V3Lang_CommonPrefix(lang, wanted.c_str(), NameOf(l).c_str());
    // The strict comparison keeps the earlier level on a tie: with common lengths 4, 7 and 7 the
    // second level wins. A length of 0 is never taken.
    if (common > best) {
      best = common;
      level = l;
    }
    return 0;
  });
  return best > 0;
}

// The section ends at the nearest later heading of the record's own level or of one before it in
// the table. The open end stands when there is none.
V3PositionKey V3Infobase_SectionEnd(V3InfobaseFiles& files, const V3PositionKey& key, uint32_t level) {
  V3PositionKey result({kV3SectionOpenEnd});
  const V3LevelTable& table = V3Infobase_Levels(files);
  if (table.ids[1] == 0) return result;  // no heading levels
  const std::span<const uint32_t> k(key.c.data(), key.count);
  // Starts at 1 because the first table entry is not a heading level. A record of that first level
  // never meets the break below, so a heading of any level ends its section.
  for (size_t i = 1; i < kV3LevelTableSize && table.ids[i] != 0; ++i) {
    const uint32_t id = table.ids[i];
    // The first heading of this level after the record.
    V3Record start(kV3LevelMemberLayout);
    start.SetU32(kV3MemberLevel, id);
    start.SetPosition(kV3MemberKey, k);
    V3WalkStart at;
    at.at = kV3AtKey;
    at.key = &start;
    int16_t count = 0;
    V3Infobase_Walk(
        files, kV3ClassLevelMembers, kV3LevelMemberLayout, at, count, 1,
        [&](const V3Record& e) {
          const uint32_t l = e.U32(kV3MemberLevel);
          // A lower level id is skipped going forward, while a higher one ends the walk.
          return l == id ? kV3MatchAccept : l < id ? 1 : -1;
        },
        [&](const V3Record& e, int32_t) {
          const V3PositionKey found = KeyOf(e, kV3MemberKey);
          if (V3Key_Compare(found, key) <= 0) return 0;  // the record itself
          // Positions rise within a level, so the first later heading is the nearest of that
          // level, and the walk can stop after it. The minimum over the levels is kept.
          if (V3Key_Compare(found, result) < 0) result = found;
          return 1;
        });
    // Headings of later levels lie inside the section and must not end it.
    if (id == level) break;
  }
  return result;
}

void V3Levels_Register() {
  // The size given for each id must be that of the block its method casts to, because the methods
  // reinterpret the head without a check of their own.
  auto bind = [](uint16_t id, size_t bytes, void (*method)(V3InfobaseFiles&, V3MethodBlock&)) {
    V3Engine_RegisterMethod(id, bytes,
                            [method](V3Infobase& ib, V3MethodBlock& b) { method(V3Infobase_Files(ib), b); });
  };
  bind(kV3LevelIdByName, sizeof(V3LevelIdBlock), LevelIdByName);
  bind(kV3IterateLevels, sizeof(V3LevelWalkBlock), IterateLevels);
  bind(kV3LevelNameById, sizeof(V3LevelNameBlock), LevelNameById);
  bind(kV3SectionEnd, sizeof(V3SectionEndBlock), SectionEnd);
}

}  // namespace kelto::legacy
