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

}  // extern "C"
