// The language module of an infobase: the shared object of the infobase's
// language (IbxEnu4, IbxEng4, ...), loaded by name and bound by name - a
// language module is never linked. It breaks text into words, makes the sort
// keys that name and term items are stored under, builds and matches
// wildcard patterns and parses typed values.
//
// One LanguageModule object stands for one module file in a process, however
// many infobases use it: the process keeps a table of the loaded modules and
// hands out counted references (std::shared_ptr); the module is stopped
// (NL_Terminate) and unloaded when the last reference goes. Each
// InfobaseFile holds its reference in a LanguageModuleTable, filled at open
// and create by LanguageModule_Load, which also decides which module an
// infobase gets: by its identifier, by its file, by the registry's "Default"
// module, or by the language of the user.
//
// Every use of a module is serialised by the object's own recursive lock
// (taken by the helpers below; a caller that makes several calls which must
// see one another, as a query compilation does, holds it around them).
// Texts are Windows-1252 with explicit lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/sys/sync.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelto::sys {
struct Module;
}

// The module's own name of the match-pattern record, so that the bound entry
// has the type of the exported function (NlMatchPattern below is its layout).
extern "C" {
struct NL_MATCHPATTERN;
}

namespace kelto::store {

class Container;  // container.h

// ---- The module's interface ----
// Flags, layouts and entry forms are the module's exports: they cannot be
// changed without a compatibility break.

// Flags of the word and value parsers.
inline constexpr uint32_t kNlComplete = 1;     // the text ends here: its last word is a word too
inline constexpr uint32_t kNlStartHere = 2;    // a value may start at the first token
inline constexpr uint32_t kNlWildcards = 4;    // the marks 2 and 3 are word characters and wildcards
inline constexpr uint32_t kNlMarkGoWords = 8;  // NL_ParseText: mark go words
inline constexpr uint32_t kNlBackwards = 16;   // NL_ParseWord: find the last word
inline constexpr uint32_t kNlYear2000 = 32;    // two-digit years 00-49 are 2000-2049
inline constexpr uint32_t kNlGoWord = 0x40;    // added to the flags of a go word
inline constexpr int32_t kNlOk = 0;

// The wildcard marks that stand for '?' and '*' inside names and terms.
inline constexpr char kMarkOne = '\x02';  // one character
inline constexpr char kMarkAny = '\x03';  // any run of characters

// The longest sort key the servers make (term and named item keys).
inline constexpr size_t kMaxSortKeyBytes = 255;

// The word callback of NL_ParseText: (client value, word, length, offset in
// the text, byte length, word position from 0, positions the word takes,
// flags); a non-zero answer stops the parse.
using NlWordProc = int32_t (*)(intptr_t client, const char* word, int32_t length, int32_t offset,
                               int32_t byte_length, int32_t position, int32_t span, uint32_t flags);

// The match-pattern record (368 bytes): the caller fills the text and the
// case flag, NL_CreateMatchPattern the keys. Words whose keys lie from `key`
// (inclusive) to `upper` (exclusive) begin with the pattern's literal prefix.
struct NlMatchPattern {
  char text[52];          // zero-terminated; wildcards as marks or as '?' and '*'
  uint32_t caseMatters;   // non-zero: case matters
  uint8_t key[150];       // sort key of the text up to its first wildcard
  uint32_t keyLength;
  uint8_t upper[150];     // the key with its last primary byte raised by one
  uint32_t upperLength;
};
static_assert(sizeof(NlMatchPattern) == 368);

using NL_GetModuleInfoProc = int32_t (*)(char* name, int32_t size, int32_t* language,
                                         int32_t* code_page);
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
using NL_ConvertSortKeyToStringProc = int32_t (*)(const uint8_t* key, int32_t key_length,
                                                  int32_t case_matters, char* buffer, int32_t size);
using NL_CreateMatchPatternProc = void (*)(NL_MATCHPATTERN* pattern);
using NL_ToLowerProc = int32_t (*)(int32_t c);
using NL_IsUpperProc = int32_t (*)(int32_t c);
using NL_ToUpperProc = int32_t (*)(int32_t c);
using NL_GetDefaultGoWordsTableProc = int32_t (*)(const char** table, char* error, int32_t size);
using NL_ReleaseDefaultGoWordsTableProc = void (*)();
using NL_GetFilteredQueryProc = int32_t (*)(const char* text, char** filtered, char* error,
                                            int32_t size);
using NL_FreeFilteredQueryProc = void (*)(char* filtered);
using NL_GetMapOptionsProc = int32_t (*)(const char* name, int32_t value, int32_t* out_value,
                                         int32_t* options);

// The bound entry points; a module that lacks any of them is refused.
struct LanguageEntries {
  NL_ParseTextProc parse_text = nullptr;
  NL_ParseWordProc parse_word = nullptr;
  NL_ParseDateProc parse_date = nullptr;
  NL_ParseTimeProc parse_time = nullptr;
  NL_ParseLongProc parse_long = nullptr;
  NL_ParseDoubleProc parse_double = nullptr;
  NL_ParseUserProc parse_user = nullptr;
  NL_ConvertStringToSortKeyProc to_sort_key = nullptr;
  NL_ConvertSortKeyToStringProc sort_key_to_string = nullptr;
  NL_CreateMatchPatternProc create_match_pattern = nullptr;
  NL_ToLowerProc to_lower = nullptr;
  NL_IsUpperProc is_upper = nullptr;
  NL_ToUpperProc to_upper = nullptr;
  NL_GetDefaultGoWordsTableProc get_default_gowords = nullptr;
  NL_ReleaseDefaultGoWordsTableProc release_default_gowords = nullptr;
  NL_GetFilteredQueryProc get_filtered_query = nullptr;
  NL_FreeFilteredQueryProc free_filtered_query = nullptr;
  NL_GetMapOptionsProc get_map_options = nullptr;
};

// ---- Sort keys of short words ----

// The keys of short words made without regard to case, by a hash of the
// word: a few thousand words make most of any text, and making a key costs
// the module more than breaking the text does. A key depends on nothing but
// the module's tables, which do not change while it is loaded, so the module
// object keeps one table for everything that scans text with it (made on
// first use: no scanner pays for clearing one). Used only under the module's
// lock.
class ShortWordKeys {
 public:
  static constexpr size_t kWordBytes = 14;  // longest word kept
  static constexpr size_t kKeyBytes = 15;   // longest key kept
  static constexpr int kSetBits = 15;  // 32,768 sets of two: 2 MB

  // A word as the table compares it: its bytes, zero-filled, with its
  // length in the last byte (so that no kept word is all zero).
  struct Word {
    uint64_t w[2];
  };
  struct alignas(32) Slot {  // half a cache line
    uint64_t word[2];        // all zero: empty
    uint8_t key[kKeyBytes];
    uint8_t key_length;
  };

  // A word of 1 to kWordBytes bytes. With `readable` the 16 bytes from
  // `text` may be read (the ones past the word are masked off): two loads
  // and no byte loop.
  static Word Pack(const char* text, size_t n, bool readable) {
    Word out{{0, 0}};
    if (readable) {
      std::memcpy(out.w, text, 16);
      out.w[0] &= n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
      out.w[1] = n <= 8 ? 0 : out.w[1] & ((uint64_t(1) << (8 * (n - 8))) - 1);
    } else {
      std::memcpy(out.w, text, n);
    }
    out.w[1] |= uint64_t(n) << 56;
    return out;
  }
  // Two slots share a cache line, the most recently used first: the two
  // words of a hash are found with one fetch.
  struct alignas(64) Set {
    Slot way[2];
  };
  static constexpr size_t kSets = size_t(1) << kSetBits;

  // ---- Keys made without the table ----
  // With most modules the key of a word made only of letters and digits is
  // one byte per character, each character moved by the fixed amount of its
  // range (English: lower-case letters and digits as they are, capitals
  // moved to lower case). Such a key costs a few vector instructions, where a
  // look-up waits on a table that lives in memory the whole machine shares.
  // The ranges are learned from the module's own key entry: every character
  // of them alone, and every run of two and three of them (the longest
  // source a collation entry can have), must get the bytes the ranges give,
  // so that a contraction or an accent anywhere in them leaves a range out;
  // the key of any longer word then follows. Learning makes about a quarter
  // of a million keys, so it waits until kMadeBeforePlain keys have been
  // kept: a job that scans little text never pays for it.
  static constexpr size_t kPlainRanges = 3;
  static constexpr uint32_t kMadeBeforePlain = 8192;
  static constexpr size_t kPlainCharacters = 64;  // the most characters the ranges may hold
  struct PlainKeys {
    size_t ranges = 0;  // 0: no plain keys
    uint8_t low[kPlainRanges] = {};    // a range's first character
    uint8_t count[kPlainRanges] = {};  // its number of characters
    uint8_t add[kPlainRanges] = {};    // what its key bytes add to its characters (modulo 256)
    // The same as vectors of 16 equal bytes: the first character less 0x80
    // and the count less 0x80 (c less the one, compared signed against the
    // other, compares c - low against the count unsigned), the amount added.
    // A range not in use has count 0 and takes no character.
    alignas(16) uint8_t low_v[kPlainRanges][16] = {};
    alignas(16) uint8_t limit_v[kPlainRanges][16] = {};
    alignas(16) uint8_t add_v[kPlainRanges][16] = {};
  };
  const PlainKeys& plain() const { return plain_; }
  // Whether the ranges have been learned (they may be empty then).
  bool plain_learned() const { return plain_learned_; }
  // Keys kept since the table was made (or emptied).
  uint32_t made() const { return made_; }
  // Learns the ranges from the entry that made the kept keys (again after
  // the table is emptied for another entry). Only under the module's lock.
  void LearnPlainKeys();

  // The key of a word of 1 to 16 bytes whose 16 bytes from `text` may be
  // read, into `key` (16 bytes written); false when a byte of the word lies
  // in no range.
  static bool MakePlain(const PlainKeys& p, const char* text, size_t n, uint8_t* key) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    __m128i out = v, in = _mm_setzero_si128();
    for (size_t r = 0; r < kPlainRanges; ++r) {
      const __m128i here = _mm_cmplt_epi8(_mm_sub_epi8(v, Vec(p.low_v[r])), Vec(p.limit_v[r]));
      out = _mm_add_epi8(out, _mm_and_si128(here, Vec(p.add_v[r])));
      in = _mm_or_si128(in, here);
    }
    const unsigned need = (1u << n) - 1;
    if ((unsigned(_mm_movemask_epi8(in)) & need) != need) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key), out);
    return true;
#else
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = uint8_t(text[i]);
      size_t r = 0;
      while (r < p.ranges && uint8_t(c - p.low[r]) >= p.count[r]) ++r;
      if (r == p.ranges) return false;
      key[i] = uint8_t(c + p.add[r]);
    }
    return true;
#endif
  }

  // The sets, for a caller that keeps their address while it looks up many
  // words (one load less for each).
  Set* sets() const { return sets_.get(); }
  static Set& SetOf(Set* sets, const Word& w) {
    const uint64_t h = (w.w[0] * 0x9E3779B97F4A7C15ull) ^ (w.w[1] * 0xC2B2AE3D27D4EB4Full);
    return sets[(h ^ (h >> 29)) >> (64 - kSetBits)];
  }
  Set& SetOf(const Word& w) const { return SetOf(sets_.get(), w); }
  static bool Holds(const Slot& s, const Word& w) { return s.word[0] == w.w[0] && s.word[1] == w.w[1]; }
  // The kept slot of `w` in its set, or null.
  static const Slot* Find(Set& set, const Word& w) {
    if (Holds(set.way[0], w)) return &set.way[0];
    if (!Holds(set.way[1], w)) return nullptr;
    // Swapped as plain words: an aligned temporary would cost every caller
    // an aligned stack frame.
    uint64_t a[4], b[4];
    std::memcpy(a, &set.way[0], sizeof a);
    std::memcpy(b, &set.way[1], sizeof b);
    std::memcpy(&set.way[0], b, sizeof b);
    std::memcpy(&set.way[1], a, sizeof a);
    return &set.way[0];
  }
  // Keeps `key` for `w` in its set when it fits, in place of the word used
  // least recently; answers the kept key, or null when it is too long to
  // keep.
  const uint8_t* Keep(Set& set, const Word& w, const uint8_t* key, size_t n) {
    ++made_;
    if (n > kKeyBytes) return nullptr;
    set.way[1] = set.way[0];
    Slot& s = set.way[0];
    s.word[0] = w.w[0];
    s.word[1] = w.w[1];
    s.key_length = uint8_t(n);
    std::memcpy(s.key, key, n);
    return s.key;
  }

 private:
  friend class LanguageModule;
#if defined(__SSE2__)
  static __m128i Vec(const uint8_t (&bytes)[16]) { return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes)); }
#endif

  std::unique_ptr<Set[]> sets_;
  NL_ConvertStringToSortKeyProc maker_ = nullptr;  // the entry that made the kept keys
  uint32_t made_ = 0;           // keys kept since the sets were made or emptied
  bool plain_learned_ = false;  // plain_ learned from maker_
  PlainKeys plain_;
};

// ---- The language module object ----

class LanguageModule {
 public:
  // Not for callers: the object is made by LanguageModule_Open.
  struct Token {};
  explicit LanguageModule(Token) {}
  ~LanguageModule();  // stops the module it started and unloads it
  LanguageModule(const LanguageModule&) = delete;
  LanguageModule& operator=(const LanguageModule&) = delete;

  // Serialises every use of the module.
  sys::CriticalSection& lock() { return lock_; }
  const LanguageEntries& nl() const { return nl_; }
  // Tests put an entry of their own in front of a bound one.
  LanguageEntries& entries() { return nl_; }

  // The keys of short words kept for this module; emptied when the bound
  // NL_ConvertStringToSortKey is not the one that made them. Only under
  // lock().
  ShortWordKeys& short_word_keys() {
    if (short_keys_.sets_ && short_keys_.maker_ == nl_.to_sort_key) return short_keys_;
    return RemakeShortWordKeys();
  }

  const std::string& file() const { return file_; }  // the module file's full path
  // The module's name (its registry key under "LanguageModules", unescaped):
  // the identifier that an infobase stores to find it again.
  const std::string& name() const { return name_; }
  uint16_t language() const { return language_; }  // its language identifier (1033, 2057)
  uint32_t code_page() const { return code_page_; }

 private:
  friend std::shared_ptr<LanguageModule> LanguageModule_Open(std::string_view file);
  ShortWordKeys& RemakeShortWordKeys();  // made, or emptied for another key entry

  sys::CriticalSection lock_;                 // first member: taken around every use
  LanguageEntries nl_;                        // bound from module_
  sys::Module* module_ = nullptr;             // one load of the file, freed with the object
  NL_TerminateProc terminate_ = nullptr;      // set once NL_Init succeeded
  std::string file_;                          // full path of module_
  std::string name_;                          // NL_GetModuleInfo's name
  uint16_t language_ = 0;                     // NL_GetModuleInfo's language
  uint32_t code_page_ = 0;                    // NL_GetModuleInfo's code page
  ShortWordKeys short_keys_;                  // slots made on first use
};

using LanguageModuleLock = sys::LockGuard<sys::CriticalSection>;

// The process's object of the module file (a name as the system writes it,
// "IBXENU4.DLL", or a path), loading, binding and starting the module when
// the process has none yet. Null when no such file loads. A file that loads
// but is no language module is refused: a missing entry point raises message
// 104, a start that fails raises the module's own text (message 103 when it
// gives none); both class 1.
std::shared_ptr<LanguageModule> LanguageModule_Open(std::string_view file);

// ---- The language module of an infobase file ----

// A member of every InfobaseFile, made and destroyed with it.
struct LanguageModuleTable {
  std::shared_ptr<LanguageModule> module;  // null until loaded; shared with other files
  std::string identifier;                  // the loaded module's name, handed out at open and create

  LanguageModule& get() const { return *module; }  // only once loaded
};

// Registry key under which every module is registered by its name; the
// default value of a name's subkey is the module's file. The subkey
// "Default" names the file of the module that infobases without one get.
inline constexpr char kLanguageModulesKey[] = "SOFTWARE\\Kelto\\4\\Server\\LanguageModules";

// Loads the module into the table: the one registered under `identifier`
// (at most 128 characters are read); else the module `file` names (at most
// 260; only its file name counts, looked up in the folder of the server's
// module and then the program's, never along the library path, so that a
// file cannot send the server to load code from anywhere else); else the
// registry's "Default" module; else the module of the user's language
// ("IBX%s4.DLL"). Nothing found: class 1, message 4190 with the identifier
// (the file when the identifier is empty). A module that is found but
// refused raises as LanguageModule_Open does. The table keeps what it held
// when anything is raised.
void LanguageModule_Load(LanguageModuleTable& table, std::string_view identifier,
                         std::string_view file);

// The settings items "plid" (the module's identifier, at most 127
// characters) and "plf" (its file, at most 259) that a file's "Owner"
// container holds.
struct LanguageSettings {
  std::string plid;
  std::string plf;
};
inline constexpr size_t kSettingPlidChars = 127;
inline constexpr size_t kSettingPlfChars = 259;

// Create of an infobase: "plid" is the language text cut to 127 characters
// (empty for none), "plf" is empty; the module is loaded with them and the
// two items to write are answered.
LanguageSettings LanguageModule_ChooseForCreate(LanguageModuleTable& table,
                                                std::string_view language);
// Create of a shadow: the master's two items (null when missing: message
// 4196) are loaded and answered, to be written into the shadow.
LanguageSettings LanguageModule_ChooseForShadow(LanguageModuleTable& table,
                                                const std::string* master_plid,
                                                const std::string* master_plf);
// Open of an infobase or shadow: the file's two items (null when missing);
// without "plid" message 4190 with an empty insert; a missing "plf" is
// empty.
void LanguageModule_ChooseForOpen(LanguageModuleTable& table, const std::string* plid,
                                  const std::string* plf);

// The same over the settings of a file's "Owner" container (named
// settings): create writes the two items once the module is loaded; a
// shadow's create reads the master's and writes them into the shadow's; open
// reads them (a "plid" stored empty is present, not missing).
void LanguageModule_CreateSettings(LanguageModuleTable& table, Container& owner,
                                   std::string_view language);
void LanguageModule_CreateShadowSettings(LanguageModuleTable& table, Container& master_owner,
                                         Container& owner);
void LanguageModule_OpenSettings(LanguageModuleTable& table, Container& owner);

// ---- Functions used to break text into words ----

// The words NL_ParseText finds in the whole text (with the parser flags
// `mode`; the text is always complete, so its last word counts), joined by
// single blanks, into `output` (at most output.size() - 1 characters,
// terminated; a word that does not fit whole is cut). Answers the characters
// written.
size_t LanguageModule_ScanWords(LanguageModule& lm, const char* text, int32_t length,
                                uint32_t mode, std::span<char> output);

// The module's default go words (its DEFAULT_GOWORDS table: words, each
// zero-terminated, in their binding order, ended by an empty word), the
// empty word excluded; the view lives as long as the module. A module that
// cannot give them raises class 1 with its text (message 8211 when it gives
// none).
std::string_view LanguageModule_DefaultGoWords(LanguageModule& lm);

// ---- Functions used to parse values ----

// Field types (stored in Field items: the values cannot change).
inline constexpr uint32_t kValueText = 1;
inline constexpr uint32_t kValueLong = 2;
inline constexpr uint32_t kValueDouble = 3;
inline constexpr uint32_t kValueDate = 4;
inline constexpr uint32_t kValueTime = 5;
// With a text value: its sort key keeps case (the field flag of that name).
inline constexpr uint32_t kValueCaseMatters = 0x40;

// Date and time parts left open (a wildcard) pack as all ones.
inline constexpr uint32_t kOpenTopPart = 0x7FFF;  // year or hour
inline constexpr uint32_t kOpenPart = 0xFF;       // month, day, minute or second

// One value that LanguageModule_ParseValue found.
struct ParsedValue {
  // long; date: year << 16 | month << 8 | day; time: hour << 16 | minute << 8
  // | second. An open part holds all ones (kOpenTopPart, kOpenPart).
  int32_t integer = 0;
  double real = 0;       // double
  int32_t decimals = 0;  // double: NL_ParseDouble's count of digits before the point
  bool parts[3] = {};    // date and time: which of the top, middle, low parts the text gave
  uint8_t key[kMaxSortKeyBytes] = {};  // text: the word's sort key
  int32_t key_length = 0;
};

// One value of the field type from the text: 1 text (the first word, by
// NL_ParseWord, as its sort key; with kValueCaseMatters in `options` the key
// keeps case), 2 long, 3 double, 4 date, 5 time (the parser flags are
// `options`); other types go to NL_ParseUser. `consumed`: the characters up
// to the value's end; `value_length`: the value's own length, 0 when no value
// was found. Answers 0, or the non-zero answer of NL_ParseUser.
int32_t LanguageModule_ParseValue(LanguageModule& lm, uint32_t field_type, const char* text,
                                  int32_t length, uint32_t options, ParsedValue* value,
                                  int32_t* consumed, int32_t* value_length);

// ---- Functions used to match wildcard patterns ----

// Fills the pattern record from a text with wildcard marks (at most 51
// characters are taken) through NL_CreateMatchPattern.
void LanguageModule_MakePattern(LanguageModule& lm, std::string_view text, bool case_matters,
                                NlMatchPattern* pattern);

// 1 when the word matches the pattern (the marks 2 and 3, or '?' and '*',
// stand for one character and for any run; without case, letters compare
// through the module's lower case). `position` tells where the word's key
// stands against the pattern's literal prefix: negative before it, 0 inside
// it, 1 after it, so that no later word in sort order can match.
int32_t LanguageModule_MatchPattern(LanguageModule& lm, std::string_view word,
                                    const NlMatchPattern& pattern, int32_t* position);

// 1 when the text holds a wildcard mark (2 or 3).
int32_t Pattern_HasWildcards(const char* text, size_t length);
// '?' and '*' become the marks 2 and 3; a backslash keeps the character after
// it literal (the backslash itself is dropped).
std::string Pattern_FromWildcards(std::string_view text);
// The marks become '?' and '*' again.
std::string Pattern_ToWildcards(std::string_view text);

// ---- For tests ----

// The modules the process's table holds alive.
size_t LanguageModule_LoadedCount();

}  // namespace kelto::store
