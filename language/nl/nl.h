// The language services: the NL_ functions that every language module
// exports by name and that the servers, the controls and the viewer bind at
// run time. They break text into words for the index, mark go words, make
// collation keys (stored as the keys of term and named items), classify and
// case-map characters, and parse and render dates, times and numbers through
// the module's grammars. The tables behind them are the module's named
// raw-data resources (table_format.h), loaded by the first NL_Init and freed
// by the last NL_Terminate.
//
// Texts are Windows-1252 with explicit lengths; nothing is read past a given
// length or written past a given buffer size, and every out pointer may be
// null. The tables are only read after loading, so the services may be
// called from several threads at once.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define NL_EXPORT __attribute__((visibility("default")))
#else
#define NL_EXPORT
#endif

extern "C" {

// Flags of the word and value parsers; part of the interface.
enum : uint32_t {
  NL_COMPLETE = 1,      // the text ends here: the last character is judged too
  NL_START_HERE = 2,    // a value may start at the first token
  NL_WILDCARDS = 4,     // the characters 2 and 3 are word characters and wildcards
  NL_MARK_GOWORDS = 8,  // NL_ParseText: mark go words
  NL_BACKWARDS = 16,    // NL_ParseWord: find the last word
  NL_YEAR_2000 = 32,    // NL_ParseDate: two-digit years 00-49 are 2000-2049
  NL_GOWORD = 0x40,     // added to the flags of a word that is a go word
};

// Results of NL_Init and NL_GetDefaultGoWordsTable.
enum : int32_t {
  NL_OK = 0,
  NL_OUT_OF_MEMORY = 3,
  NL_RESOURCE_MISSING = 4,
};

// Word callback of NL_ParseText: (client value, word, word length, offset of
// the word in the text, its length in bytes, word number from 0, 1, flags);
// a non-zero answer stops the parse and is returned.
typedef int32_t (*NL_WORDPROC)(intptr_t client, const char* word, int32_t length, int32_t offset,
                               int32_t byteLength, int32_t wordIndex, int32_t wordCount, uint32_t flags);

// The record of NL_CreateMatchPattern (368 bytes with its alignment): the
// caller fills the pattern and the case flag, the module the two keys. Texts
// whose keys lie from `key` (inclusive) to `upper` (exclusive) begin with the
// pattern up to its first wildcard.
struct NL_MATCHPATTERN {
  char text[52];           // pattern, zero-terminated; lower-cased when case does not matter
  uint32_t caseMatters;    // non-zero: case matters
  uint8_t key[150];        // sort key of the text up to its first wildcard
  uint32_t keyLength;
  uint8_t upper[150];      // the primary part of the key with its last byte raised by one
  uint32_t upperLength;
};
static_assert(sizeof(NL_MATCHPATTERN) == 368);

// Functions used to identify and start the module
NL_EXPORT int32_t NL_GetModuleInfo(char* name, int32_t size, int32_t* language, int32_t* codePage);
NL_EXPORT int32_t NL_Init(char* error, int32_t size, intptr_t reserved);
NL_EXPORT void NL_Terminate(void);
NL_EXPORT void NL_EnumUserTypes(intptr_t a1, intptr_t a2);

// Functions used to break text into words
NL_EXPORT int32_t NL_ParseText(NL_WORDPROC proc, intptr_t client, const char* text, int32_t length, uint32_t flags,
                               int32_t* end, int32_t* wordCount);
NL_EXPORT void NL_ParseWord(const char* text, int32_t length, uint32_t flags, int32_t* start, int32_t* wordLength);
NL_EXPORT int32_t NL_GetDefaultGoWordsTable(const char** table, char* error, int32_t size);
NL_EXPORT void NL_ReleaseDefaultGoWordsTable(void);

// Functions used to parse values; each answers non-zero when a value was found
NL_EXPORT int32_t NL_ParseDate(const char* text, int32_t length, uint32_t flags, int32_t* month, int32_t* day,
                               int32_t* year, int32_t* start, int32_t* matchLength);
NL_EXPORT int32_t NL_ParseTime(const char* text, int32_t length, uint32_t flags, int32_t* hour, int32_t* minute,
                               int32_t* second, int32_t* start, int32_t* matchLength);
NL_EXPORT int32_t NL_ParseLong(const char* text, int32_t length, uint32_t flags, int32_t* value, int32_t* start,
                               int32_t* matchLength);
// `decimals`: the number of digits after the decimal point (0 without one).
NL_EXPORT int32_t NL_ParseDouble(const char* text, int32_t length, uint32_t flags, double* value, int32_t* start,
                                 int32_t* matchLength, int32_t* decimals);
NL_EXPORT int32_t NL_ParseUser(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6,
                               intptr_t* a7);

// Functions used to render values through the pictures of the grammars
NL_EXPORT void NL_GetDatePictureString(int32_t row, char* buffer, int32_t size);
NL_EXPORT void NL_GetTimePictureString(int32_t row, char* buffer, int32_t size);
NL_EXPORT void NL_GetLongPictureString(int32_t row, char* buffer, int32_t size, int32_t* sample);
NL_EXPORT void NL_GetDoublePictureString(int32_t row, char* buffer, int32_t size, double* sample);
NL_EXPORT int32_t NL_GetUserPictureString(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, char* text,
                                          int32_t clear, intptr_t* a7);
// Each writes the text cut to size - 1 and returns the position of its end.
NL_EXPORT char* NL_RenderDate(int32_t month, int32_t day, int32_t year, int32_t row, char* buffer, int32_t size);
NL_EXPORT char* NL_RenderTime(int32_t hour, int32_t minute, int32_t second, int32_t row, char* buffer, int32_t size);
NL_EXPORT char* NL_RenderLong(int32_t value, int32_t row, char* buffer, int32_t size);
NL_EXPORT char* NL_RenderDouble(double value, int32_t row, char* buffer, int32_t size);
NL_EXPORT char* NL_RenderUser(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, char* buffer, int32_t size);

// Functions used to collate
NL_EXPORT void NL_ConvertStringToSortKey(const char* text, int32_t length, int32_t caseMatters, uint8_t* key,
                                         int32_t keySize, int32_t* keyLength);
NL_EXPORT int32_t NL_ConvertSortKeyToString(const uint8_t* key, int32_t keyLength, int32_t caseMatters,
                                            char* buffer, int32_t size);
NL_EXPORT void NL_CreateMatchPattern(NL_MATCHPATTERN* pattern);

// Functions used to classify and case-map characters
NL_EXPORT int32_t NL_IsAlpha(int32_t c);
NL_EXPORT int32_t NL_IsUpper(int32_t c);
NL_EXPORT int32_t NL_IsLower(int32_t c);
NL_EXPORT int32_t NL_IsSpace(int32_t c);
NL_EXPORT int32_t NL_ToUpper(int32_t c);
NL_EXPORT int32_t NL_ToLower(int32_t c);
NL_EXPORT void NL_StrToUpper(char* text);
NL_EXPORT void NL_StrToLower(char* text);

// ---- Dictionary services ----
//
// Spelling, suggestions, a user dictionary of added words, and word
// associations (forms, stems, thesaurus entries), one dictionary per process.
// The lexicon files lie in the folder beside the module named by its
// language's abbreviation ("ENU" beside IbxEnu4.so, "ENG" beside IbxEng4.so)
// and are ours (the format is in platform/lexicon/lexicon.h); the linguistic
// work is Hunspell's and MyThes's:
//
//   KTMAIN.LEX  required. Names the Hunspell dictionary: "aff=" and "dic="
//               (paths absolute or relative to the folder). Opened read only,
//               denying others write. Missing or damaged, or naming a
//               dictionary that cannot be read: NL_InitDictionary answers 5
//               with message 8212.
//   KTTHES.LEX  the thesaurus. May name a MyThes thesaurus ("idx=", "dat=")
//               and holds the thesaurus associations users add (kinds up to
//               0x3000). Opened read and write, denying others write; made
//               by the first NL_AddAssociation of such a kind.
//   KTSTEM.LEX  the stems: the associations users add of the other kinds
//               (word forms and stems). Opened and made like KTTHES.LEX.
//   user dictionary  the file the caller names: the words a user added, one a
//               line. Opened read and write, denying others write; made when
//               missing.
//
// The sharing rules make one process the writer of a user dictionary, a
// thesaurus or a stem file at a time. A process that finds one held by
// another opens it for reading only: it knows the words and associations as
// they were stored when it opened the file, and its additions to that file
// answer 5 until it opens the file again for writing.
//
// Words are zero-terminated 1252 text. A word or association that is empty,
// longer than 255 bytes, holds a control character or begins or ends with a
// blank is refused by the engine (6). Associations are listed in this order:
// the word itself (0xF000); its root when the dictionary knows one that
// differs from it, then the root's forms that differ from both (0x6000); the
// stems users added (0x6000); the thesaurus's meanings, each followed by its
// members, then the thesaurus associations users added (0x3000).

// Association kinds.
enum : int32_t {
  NL_ASSOC_WORD = 0xF000,     // the word itself
  NL_ASSOC_FORM = 0x6000,     // a word form or stem
  NL_ASSOC_MEANING = 0x3000,  // a thesaurus meaning or synonym
};

// Results of the dictionary services. Memory running out inside one answers
// NL_OUT_OF_MEMORY (NL_AddWord, NL_RemoveWord, NL_AddAssociation,
// NL_RemoveAssociation, NL_GetAssociations; what was not stored is not
// known either), 0 (NL_CheckWord), 5 (NL_InitDictionary) or no further
// callbacks (NL_GetSuggestions); the value parsers then find nothing and the
// renderers write an empty text.
enum : int32_t {
  NL_FILTER_FAILED = 2,      // NL_GetFilteredQuery: the query could not be filtered
  NL_DICTIONARY_CLOSED = 5,  // no dictionary (or no such file) open, or it failed
  NL_ENGINE_REFUSED = 6,     // the engine refused the word or association
  NL_ENGINE_NOT_FOUND = 7,   // not used by this engine
  NL_ENGINE_FAILED = 8,      // the engine could not store the change; NL_RemoveAssociation: both refused
};

// Callback of NL_GetSuggestions: (client value, suggestion); 0 stops.
typedef int32_t (*NL_SUGGESTPROC)(intptr_t client, const char* suggestion);
// Callback of NL_GetAssociations: (client value, text, kind); 0 stops.
typedef int32_t (*NL_ASSOCPROC)(intptr_t client, const char* text, int32_t kind);

// 0, or 5 with message 8212 in the error buffer. Counted: each success needs
// one NL_TerminateDictionary. `userDictionary` may be null or empty.
NL_EXPORT int32_t NL_InitDictionary(const char* userDictionary, char* error, int32_t size);
NL_EXPORT void NL_TerminateDictionary(void);
// 1 when the dictionary (or the user dictionary) knows the word.
NL_EXPORT int32_t NL_CheckWord(const char* word);
NL_EXPORT int32_t NL_AddWord(const char* word);
NL_EXPORT int32_t NL_RemoveWord(const char* word);
NL_EXPORT int32_t NL_AddAssociation(const char* word, const char* associated, int32_t kind);
NL_EXPORT int32_t NL_RemoveAssociation(const char* word, const char* associated);
// Suggestions, best first, for a word the dictionary does not know.
NL_EXPORT void NL_GetSuggestions(const char* word, intptr_t client, NL_SUGGESTPROC proc);
// 0 when the callback stopped the listing, 1 when it was listed whole.
NL_EXPORT int32_t NL_GetAssociations(const char* word, intptr_t client, NL_ASSOCPROC proc);

// ---- Query filter ----

// Rewrites the "stem" and "thesaurus" items of a query (zero-terminated)
// into alternatives of the words and their associations. 0 with the text in
// *filtered (freed by NL_FreeFilteredQuery), or 2 with the error text.
NL_EXPORT int32_t NL_GetFilteredQuery(const char* query, char** filtered, char* error, int32_t size);
NL_EXPORT void NL_FreeFilteredQuery(char* filtered);
// 0 for the operator names the filter expands ("stem", "thesaurus", case
// ignored), with options 10; non-zero and options 7 for any other. The value
// comes back unchanged.
NL_EXPORT int32_t NL_GetMapOptions(const char* name, int32_t value, int32_t* outValue, int32_t* options);

}  // extern "C"
