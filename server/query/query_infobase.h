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

#include "server/store/varint.h"

namespace kelto::sys {
struct Module;
}

// The module's own name of the match-pattern record, so that the bound entry
// has the type of the exported function (NlMatchPattern below is its layout).
extern "C" {
struct NL_MATCHPATTERN;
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
// The entries are bound by name from the module file; their forms are the
// module's interface (the module exports them with C linkage).

// Flags of the word and value parsers.
inline constexpr uint32_t kNlComplete = 1;   // the text ends here
inline constexpr uint32_t kNlStartHere = 2;  // a value may start at the first token
inline constexpr uint32_t kNlWildcards = 4;  // the marks 2 and 3 are word characters and wildcards
inline constexpr uint32_t kNlMarkGoWords = 8;  // mark go words
inline constexpr uint32_t kNlYear2000 = 32;    // two-digit years 00-49 are 2000-2049
inline constexpr uint32_t kNlGoWord = 0x40;    // added to the flags of a go word
inline constexpr int32_t kNlOk = 0;

// The word callback: (client value, word, length, offset in the text, byte
// length, word position from 0, positions the word takes, flags).
using NlWordProc = int32_t (*)(intptr_t client, const char* word, int32_t length, int32_t offset,
                               int32_t byte_length, int32_t position, int32_t span, uint32_t flags);

// The match-pattern record (368 bytes): the caller fills the text and the
// case flag, NL_CreateMatchPattern the keys.
struct NlMatchPattern {
  char text[52];  // zero-terminated, with the marks 2 and 3
  uint32_t caseMatters;
  uint8_t key[150];
  uint32_t keyLength;
  uint8_t upper[150];
  uint32_t upperLength;
};
static_assert(sizeof(NlMatchPattern) == 368);

using NL_InitProc = int32_t (*)(char* error, int32_t size, intptr_t reserved);
using NL_TerminateProc = void (*)();
using NL_ParseTextProc = int32_t (*)(NlWordProc proc, intptr_t client, const char* text,
                                     int32_t length, uint32_t flags, int32_t* end,
                                     int32_t* word_count);
using NL_ParseWordProc = void (*)(const char* text, int32_t length, uint32_t flags, int32_t* start,
                                  int32_t* word_length);
using NL_ParseDateProc = int32_t (*)(const char* text, int32_t length, uint32_t flags,
                                     int32_t* month, int32_t* day, int32_t* year, int32_t* start,
                                     int32_t* match_length);
using NL_ParseTimeProc = int32_t (*)(const char* text, int32_t length, uint32_t flags,
                                     int32_t* hour, int32_t* minute, int32_t* second,
                                     int32_t* start, int32_t* match_length);
using NL_ParseLongProc = int32_t (*)(const char* text, int32_t length, uint32_t flags,
                                     int32_t* value, int32_t* start, int32_t* match_length);
using NL_ParseDoubleProc = int32_t (*)(const char* text, int32_t length, uint32_t flags,
                                       double* value, int32_t* start, int32_t* match_length,
                                       int32_t* decimals);
using NL_ParseUserProc = int32_t (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                     intptr_t*);
using NL_ConvertStringToSortKeyProc = void (*)(const char* text, int32_t length,
                                               int32_t case_matters, uint8_t* key, int32_t key_size,
                                               int32_t* key_length);
using NL_CreateMatchPatternProc = void (*)(NL_MATCHPATTERN* pattern);

// The query filter's entries (present only in modules that have a filter).
using NL_GetFilteredQueryProc = int32_t (*)(const char* text, char** filtered, char* error,
                                            int32_t size);
using NL_FreeFilteredQueryProc = void (*)(char* filtered);
using NL_GetMapOptionsProc = int32_t (*)(const char* name, int32_t value, int32_t* out_value,
                                         int32_t* options);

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
