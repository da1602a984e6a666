// What the query parser needs of an infobase: its built-in text field and
// default partition level, its named items (fields, highlighters, groups,
// destinations, bookmarks), its levels and contents headings, and the
// language module of its language (word breaking, sort keys, match patterns
// and the value parsers, and the query filter when the module has one). The
// infobase object implements QueryInfobase; tests give a small one of their
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/store/language_module.h"
#include "server/store/varint.h"

namespace kelto::query {

// The 16-byte identifier of an item (field, level, record, ...).
using ItemId = store::RecordId;

inline bool ItemId_IsZero(const ItemId& id) { return (id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0; }
inline bool ItemId_Equal(const ItemId& a, const ItemId& b) {
  return std::memcmp(a.w, b.w, sizeof a.w) == 0;
}

// ---- Field types and attributes ----
// Stored in Field items: the values cannot change.
inline constexpr uint32_t kFieldText = 1;
inline constexpr uint32_t kFieldLong = 2;
inline constexpr uint32_t kFieldDouble = 3;
inline constexpr uint32_t kFieldDate = 4;
inline constexpr uint32_t kFieldTime = 5;
inline constexpr uint32_t kFieldFirstUser = 7;  // 7 and above: user types

inline constexpr uint32_t kFieldWholeValues = 0x02;    // a text term is one key, not words
inline constexpr uint32_t kFieldWordPositions = 0x10;  // word positions kept
inline constexpr uint32_t kFieldGoWordMode = 0x20;     // words broken with go words marked
inline constexpr uint32_t kFieldCaseMatters = 0x40;    // sort keys and patterns keep case
inline constexpr uint32_t kFieldYear2000 = 0x80;       // two-digit years 00-49 are 2000-2049

// ---- Classes of named items ----
inline constexpr int32_t kNamedField = 2;
inline constexpr int32_t kNamedHighlighter = 3;
inline constexpr int32_t kNamedDestination = 4;
inline constexpr int32_t kNamedBookmark = 5;
inline constexpr int32_t kNamedGroup = 6;

// ---- The language module ----
// The query engine uses the store's object of the module (one per module
// file in the process): its lock serialises every use, and the entries,
// flags, word callback, match-pattern record and value parsers are the
// store's. A compilation and a map walk hold the lock around all their calls
// (it is recursive, so the helpers below may take it again).
using store::kNlComplete;
using store::kNlGoWord;
using store::kNlMarkGoWords;
using store::kNlOk;
using store::kNlStartHere;
using store::kNlWildcards;
using store::kNlYear2000;
using store::LanguageEntries;
using store::LanguageModule;
using store::LanguageModule_ParseValue;
using store::LanguageModule_ScanWords;
using store::LanguageModuleLock;
using store::NlMatchPattern;
using store::NlWordProc;
using store::NL_FreeFilteredQueryProc;
using store::NL_ParseTextProc;
using store::ParsedValue;

// ---- The infobase ----

// A lookup that finds nothing answers false (the infobase's class 5 errors);
// any other failure raises a ServerError, which the parser passes on.
class QueryInfobase {
 public:
  virtual ~QueryInfobase() = default;

  // The built-in text field (0x01 "txt").
  virtual ItemId Infobase_DefaultTextField() = 0;
  // The level of queries without a partition item (zero for none).
  virtual ItemId Infobase_DefaultPartitionLevel() = 0;
  virtual LanguageModule& Infobase_GetLanguageModule() = 0;

  // The field type and flags of the Field item `field`; false without one.
  virtual bool NamedItem_ReadAttributes(const ItemId& field, uint32_t* type, uint32_t* flags) = 0;
  // The named item of `item_class` (kNamed...) called `name` (compared as
  // the infobase compares names); false without one.
  virtual bool NamedItem_FindByName(std::string_view name, int32_t item_class, ItemId* id) = 0;
  // The name and class of the named item `id`; false without one.
  virtual bool NamedItem_GetName(const ItemId& id, std::string* name, int32_t* item_class) = 0;
  virtual bool Level_FindByName(std::string_view name, ItemId* id) = 0;
  virtual bool Level_GetName(const ItemId& id, std::string* name) = 0;
  // The level's position among the levels, counted from 1.
  virtual bool Infobase_FindLevel(const ItemId& level, int32_t* position) = 0;
  virtual int32_t Infobase_GetLevelCount() = 0;
  // A contents path (heading texts joined by the byte 1) to the record of
  // its last heading.
  virtual bool Infobase_FindHeadingPath(std::string_view path, ItemId* record) = 0;
  // Whether a record has that id (its Record item loads).
  virtual bool Record_Exists(const ItemId& record) = 0;
};

}  // namespace kelto::query
