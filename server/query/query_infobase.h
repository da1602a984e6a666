// What the query parser needs of an infobase: its built-in text field and
// default partition level, its named items (fields, highlighters, groups,
// destinations, bookmarks), its levels and contents headings, and the
// language module of its language. The infobase object implements
// QueryInfobase; tests give a small one of their own.
//
// The language module is the one of the infobase's language, loaded by name
// and bound by name (a module is never linked): word breaking, sort keys,
// match patterns and the value parsers, and the query filter when the module
// has one.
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

namespace kelto::sys {
struct Module;
}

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
// The entries are bound by name from the module file. Their flags, the word
// callback, the match-pattern record and the entry forms are the module's
// exports, declared once with the store's module object.
using store::kNlComplete;
using store::kNlGoWord;
using store::kNlMarkGoWords;
using store::kNlOk;
using store::kNlStartHere;
using store::kNlWildcards;
using store::kNlYear2000;
using store::NlMatchPattern;
using store::NlWordProc;
using store::NL_ConvertStringToSortKeyProc;
using store::NL_CreateMatchPatternProc;
using store::NL_FreeFilteredQueryProc;
using store::NL_GetFilteredQueryProc;
using store::NL_GetMapOptionsProc;
using store::NL_InitProc;
using store::NL_ParseDateProc;
using store::NL_ParseDoubleProc;
using store::NL_ParseLongProc;
using store::NL_ParseTextProc;
using store::NL_ParseTimeProc;
using store::NL_ParseUserProc;
using store::NL_ParseWordProc;
using store::NL_TerminateProc;

// The bound entry points. The filter entries are null when the module has
// none; every other entry is bound.
struct LanguageEntries {
  NL_ParseTextProc parse_text = nullptr;
  NL_ParseWordProc parse_word = nullptr;
  NL_ParseDateProc parse_date = nullptr;
  NL_ParseTimeProc parse_time = nullptr;
  NL_ParseLongProc parse_long = nullptr;
  NL_ParseDoubleProc parse_double = nullptr;
  NL_ParseUserProc parse_user = nullptr;
  NL_ConvertStringToSortKeyProc to_sort_key = nullptr;
  NL_CreateMatchPatternProc create_match_pattern = nullptr;
  NL_GetFilteredQueryProc get_filtered_query = nullptr;
  NL_FreeFilteredQueryProc free_filtered_query = nullptr;
  NL_GetMapOptionsProc get_map_options = nullptr;
};

class LanguageModule {
 public:
  // Loads the module file by name, binds its entries and starts it
  // (NL_Init). Null when the file is missing, an entry is missing or the
  // start fails; `error` gets the reason.
  static std::unique_ptr<LanguageModule> Load(const char* file, std::string* error = nullptr);
  ~LanguageModule();
  LanguageModule(const LanguageModule&) = delete;
  LanguageModule& operator=(const LanguageModule&) = delete;

  const LanguageEntries& nl() const { return nl_; }
  // Tests put an entry of their own in front of a bound one.
  LanguageEntries& entries() { return nl_; }

 private:
  LanguageModule() = default;
  sys::Module* module_ = nullptr;
  NL_TerminateProc terminate_ = nullptr;
  LanguageEntries nl_;
};

// LanguageModule_ScanWords: the words NL_ParseText finds in the whole text
// (with the parser flags `mode`, and NL_COMPLETE), joined by single blanks, into `output` (at most
// output.size() - 1 characters, terminated; a word that does not fit whole is
// cut). Answers the characters written.
size_t LanguageModule_ScanWords(const LanguageModule& lm, const char* text, int32_t length,
                                uint32_t mode, std::span<char> output);

// One value that LanguageModule_ParseValue found.
struct ParsedValue {
  int32_t integer = 0;   // long; date (year << 16 | month << 8 | day); time (hour, minute, second)
  double real = 0;       // double
  int32_t decimals = 0;  // double: digits after the decimal point
  // Date and time: which parts the text gave; a part left out holds all ones
  // in `integer` (32767 in the top part, 255 in the others).
  bool parts[3] = {};  // top, middle, low part
};

// LanguageModule_ParseValue: one value of a field type from the start of
// the text: 2 long, 3 double, 4 date, 5 time; other types go to NL_ParseUser,
// which finds no value in a module without user types. `consumed`: the
// characters up to the value's end; `length`: the value's own length, 0 when
// no value was found.
void LanguageModule_ParseValue(const LanguageModule& lm, uint32_t field_type, const char* text,
                               int32_t length, uint32_t options, ParsedValue* value,
                               int32_t* consumed, int32_t* value_length);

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
