// Named items of a 3.x infobase (fields, groups and the other class items),
// their field values, and the two services every family of engine methods
// shares: the lookup of a key over the file slots (newest first, a deletion
// marker hiding what older slots hold) and the walk protocol over the
// merged trees of the slots (a position move, then reporting through a
// callback).
//
// Item kinds: groups 1; the server interface's item types travel as kinds
// by adding 2 (a field, interface type 2, is kind 4; a highlighter class,
// type 3, kind 5). Field value types: 1 text, 2 integer, 3 decimal, 4 date,
// 5 time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_infobase.h"

namespace kelto::legacy {

// Method ids of class 4.
inline constexpr uint16_t kV3ItemIdByName = 0x401, kV3ReadItemById = 0x402, kV3IterateClassList = 0x403,
                          kV3ItemNameById = 0x405, kV3IterateFieldValues = 0x409,
                          kV3IterateFieldTerms = 0x40a, kV3ItemValueType = 0x40b, kV3FindItemFolded = 0x40c;
inline constexpr uint16_t kV3ValueText = 1, kV3ValueLong = 2, kV3ValueNumber = 3, kV3ValueDate = 4,
                          kV3ValueTime = 5;
// The reserved name of the text class item (kind 3, interface type 1), the
// kinds of the unnamed note, popup, destination and bookmark class items,
// and the kinds of fields and highlighter classes.
inline constexpr char kV3TextClassName[] = "\x01txt";
inline constexpr uint16_t kV3KindTextClass = 3, kV3KindNoteClass = 6, kV3KindPopupClass = 7,
                          kV3KindDestinationClass = 8, kV3KindBookmarkClass = 9;
inline constexpr uint16_t kV3KindField = 4, kV3KindHighlighter = 5;
// Room of the texts the methods copy out.
inline constexpr size_t kV3ItemNameRoom = 128, kV3PictureOutBytes = 64;

// ---- Lookups and walks over the file slots ----

// The file role a slot's records are read in.
inline uint16_t V3Slot_Mode(int slot) { return slot == 1 ? kV3ModeShadow : kV3ModeFile; }

// Looks the record's key up in the class's tree of each slot, newest first;
// the first slot holding the key decides: a deletion marker answers false,
// any other entry is unpacked into the record.
bool V3Infobase_FindInFiles(V3InfobaseFiles& files, uint16_t class_id, V3Record& record);

// A class matcher's answer for an entry (kV3MatchAccept, kV3MatchSkip, or
// beyond the range forward (< 0) or backward (> 0)), and a reporter that
// hands an accepted entry with its running index to the client: non-zero
// ends the walk.
using V3WalkJudge = std::function<int(const V3Record& entry)>;
using V3WalkReport = std::function<int(const V3Record& entry, int32_t index)>;

struct V3WalkStart {
  int at = kV3AtFirst;        // kV3AtFirst, kV3AtLast or kV3AtKey
  const V3Record* key = nullptr;  // kV3AtKey: the first entry not below it
  bool before_key = false;    // kV3AtKey: the last entry below it instead
};

// The walk protocol over the class's merged trees: from the start (a
// deletion marker there passed over), move over `count` matching entries
// (forward when positive; the first accepted entry reached from a start
// that was not accepted only brings the walk onto the range), leaving in
// `count` what was not moved; then report every accepted entry in the
// direction (non-zero forward) with a running index from the entries
// counted, until the reporter answers non-zero, the range ends in the walk's
// direction or the trees do. Newer slots' entries stand for older ones of
// the same key; deleted entries are never reported.
void V3Infobase_Walk(V3InfobaseFiles& files, uint16_t class_id, const V3LayoutPair* layout,
                     const V3WalkStart& start, int16_t& count, uint32_t direction,
                     const V3WalkJudge& judge, const V3WalkReport& report);

// ---- Named items ----

// The item of an id (class 4) and the id of a name and kind (class 3).
bool V3Infobase_FindItem(V3InfobaseFiles& files, uint32_t id, V3Record& item);
bool V3Infobase_FindItemByName(V3InfobaseFiles& files, std::string_view name, uint16_t kind,
                               uint32_t& id);

// Reads a value text as a field of `type` with the compiled `picture`
// keeps it: 32-bit for integer, date and time fields, a double for
// decimal fields.
uint32_t V3Field_ParseWord(const V3Lang& lang, uint16_t type, const uint8_t* picture,
                           std::string_view text);
double V3Field_ParseNumber(const V3Lang& lang, const uint8_t* picture, std::string_view text);

// The value a field's entries are compared with: its text (text fields,
// where codes 128 and 129 take '*' and '?' as wildcards), a 32-bit value
// (integer, date and time fields) or a double (decimal fields).
struct V3FieldBound {
  std::string text;
  int32_t word = 0;
  double number = 0;
};
// Hands `visit` every entry of the field's value index (class 10, 11 or 12
// by the field's value type) that the comparison code (128 to 134) matches,
// in value order, until it answers non-zero: codes 130 to 132 walk from
// the field's first entry, the others from the bound, and the walk ends at
// the first entry that can no longer match.
void V3Infobase_WalkFieldValues(V3InfobaseFiles& files, uint32_t field, uint16_t type, int relation,
                                const V3FieldBound& bound, const std::function<int(const V3Record& entry)>& visit);

// ---- Method blocks of class 4 ----

struct V3ItemIdBlock {  // 0x401
  V3MethodBlock head;
  const char* name;
  uint16_t kind;
  uint32_t id;  // out
};
struct V3ReadItemBlock {  // 0x402
  V3MethodBlock head;
  uint32_t id;
  uint16_t type;    // out: the field value type
  uint16_t second;  // out
  char* picture;    // kV3PictureOutBytes, or null
};
// The class-list walk: the callback gets the name, the interface's item
// type (kind - 2), the id, the running index and the data.
using V3ItemProc = int32_t (*)(const char* name, int32_t type, uint32_t id, int32_t index, void* data);
struct V3ClassListBlock {  // 0x403
  V3MethodBlock head;
  const char* start;
  const char* pattern;
  uint16_t filter;  // 0, or the attribute entries must have
  uint16_t kind;    // 0: every kind
  int16_t count;    // in and out
  uint32_t direction;
  V3ItemProc callback;
  void* data;
};
struct V3ItemNameBlock {  // 0x405
  V3MethodBlock head;
  uint32_t id;
  char* name;  // kV3ItemNameRoom, or null
  uint16_t kind;
};
// The value walks: the callback gets the value as text, the running index
// and the data.
using V3ValueProc = int32_t (*)(const char* text, int32_t index, void* data);
struct V3FieldValuesBlock {  // 0x409, 0x40a
  V3MethodBlock head;
  uint32_t field;  // a field, or a level for its heading texts (0x40a)
  const char* start;
  const char* pattern;
  int16_t count;
  uint16_t direction;
  V3ValueProc callback;
  void* data;
};
struct V3ItemValue {
  uint16_t type;
  uint32_t word;  // integer, date and time fields
  double number;  // decimal fields
};
struct V3ItemValueBlock {  // 0x40b
  V3MethodBlock head;
  uint32_t id;
  const char* text;
  V3ItemValue* out;
};
struct V3FindFoldedBlock {  // 0x40c
  V3MethodBlock head;
  uint32_t field;
  const char* text;
};

// Puts the methods of class 4 in the engine's tables.
void V3NamedItems_Register();

}  // namespace kelto::legacy
