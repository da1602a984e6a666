// The exported NL_ functions over the process-wide tables.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "language/nl/nl.h"
#include "language/nl/src/language_tables.h"
#include "language/nl/src/sort_keys.h"
#include "language/nl/src/value_parser.h"
#include "language/nl/src/value_renderer.h"
#include "language/nl/src/word_breaker.h"
#include "language/nl/table_format.h"
#include "lib/srvutil/messages.h"

namespace kelto::nl {
namespace {

// The tables exist from the first NL_Init to the last NL_Terminate. Start and
// end are serialised; the services only read the published tables.
std::mutex g_lifecycle;
// Guarded by g_lifecycle. It is above zero exactly while g_owned holds tables and g_tables points
// at them, so the three must change together.
int g_useCount = 0;                                 // NL_Init calls not yet ended
std::unique_ptr<LanguageTables> g_owned;            // the loaded tables
// Points at what g_owned holds and owns nothing itself. It lets the services reach the tables
// without taking g_lifecycle.
std::atomic<const LanguageTables*> g_tables{nullptr};  // published for the services

// The acquire pairs with the release in NL_Init, so a non-null pointer shows completely loaded
// tables. It holds no reference: the caller's NL_Init must stay in force until the service
// returns. Services load it once per call and test that copy for null.
const LanguageTables* Tables() { return g_tables.load(std::memory_order_acquire); }

// The value parsers report this double when they find nothing: the bit
// pattern just above the lowest double.
const double kNoDouble = std::bit_cast<double>(uint64_t{0xFFEFFFFFFFFFFFB0});

// A negative length ends as an empty view here; cast to size_t it would become a huge one.
std::string_view TextOf(const char* text, int32_t length) {
  if (text == nullptr || length <= 0) return {};
  return std::string_view(text, static_cast<size_t>(length));
}

// Copies `text` cut to size - 1 and terminates it; returns the end.
char* CopyOut(std::string_view text, char* buffer, int32_t size) {
  // An unusable buffer comes back as given, so "end minus buffer" is 0 for it. Otherwise the cut
  // is silent: "March" into a size of 4 leaves "Mar", and a size of 1 leaves only the terminator.
  if (buffer == nullptr || size <= 0) return buffer;
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  if (n > 0) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer + n;
}

// Makes an exported function's out parameter optional: a null pointer is skipped.
template <typename T>
void Put(T* out, T value) {
  if (out != nullptr) *out = value;
}

// A char passed as a negative int maps to its byte: -23 becomes 233. The result can index a
// 256-entry table directly.
uint8_t Byte(int32_t c) { return static_cast<uint8_t>(c & 0xFF); }

// What an exported service answers when memory runs out inside it, instead
// of letting std::bad_alloc out of the C entry: `failed` (a value found
// nothing, a text left empty).
template <typename T, typename F>
T OrWhenOutOfMemory(T failed, F&& body) noexcept {
  // Only std::bad_alloc is turned into an answer. Because the function is noexcept, another
  // exception leaving `body` ends the process.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failed;
  }
}

// The message's text, empty when memory for it runs out.
std::string MessageText(uint32_t id) {
  return OrWhenOutOfMemory(std::string(), [&] { return ModuleMessage(id); });
}

}  // namespace
}  // namespace kelto::nl

using namespace kelto::nl;

extern "C" {

// Reads through the table finder and not the published tables, so it needs no NL_Init. It returns
// 0 even when loading fails; the caller sees that only as an empty name with language and code
// page 0.
int32_t NL_GetModuleInfo(char* name, int32_t size, int32_t* language, int32_t* codePage) {
  std::string text;
  uint32_t lang = 0, cp = 0;
  const bool loaded = OrWhenOutOfMemory(false, [&] { return LoadInfo(ModuleTableFinder(), text, lang, cp); });
  // LoadInfo may have filled some of the three before failing, so they are reset together.
  if (!loaded) text.clear(), lang = cp = 0;
  CopyOut(text, name, size);
  Put(language, static_cast<int32_t>(lang));
  Put(codePage, static_cast<int32_t>(cp));
  return 0;
}

void NL_EnumUserTypes(intptr_t, intptr_t) {}

// Every call that returns NL_OK must be matched by one NL_Terminate. The lock is held while
// loading, so a second thread waits and then only raises the count instead of loading again.
int32_t NL_Init(char* error, int32_t size, intptr_t) {
  std::lock_guard<std::mutex> lock(g_lifecycle);
  // The tables are already published, so only the count moves; `error` is not written on this
  // path.
  if (g_useCount > 0) {
    ++g_useCount;
    return NL_OK;
  }
  LoadResult result;
  try {
    // Loading goes into a local owner. A failure destroys the half-filled tables, leaves the count
    // at 0 and publishes nothing, so a later NL_Init starts afresh.
    auto tables = std::make_unique<LanguageTables>();
    result = LoadTables(ModuleTableFinder(), *tables);
    if (result.code == kLoadOk) {
      g_owned = std::move(tables);
      // Comes after loading and the transfer of ownership: the release makes all that was written
      // to the tables visible to a service that loads the pointer.
      g_tables.store(g_owned.get(), std::memory_order_release);
      g_useCount = 1;
      CopyOut("", error, size);
      return NL_OK;
    }
  } catch (const std::bad_alloc&) {
    result.code = kLoadOutOfMemory;
  }
  std::string text;
  // Only a missing go-word table has a message of its own. For other failures, running out of
  // memory included, the text is empty and the return code alone tells the reason.
  if (result.code == kLoadMissing && result.missing == kDefaultGoWords) text = MessageText(kelto::kMsgGoWordsMissing);
  CopyOut(text, error, size);
  return result.code;
}

void NL_Terminate(void) {
  std::lock_guard<std::mutex> lock(g_lifecycle);
  // A surplus call is ignored, which keeps the count from going negative and blocking the next
  // load.
  if (g_useCount == 0) return;
  if (--g_useCount == 0) {
    // Unpublished before it is destroyed, so a service that starts from here on finds null.
    // Nothing waits for services already running; they must have finished before the last
    // NL_Terminate.
    g_tables.store(nullptr, std::memory_order_release);
    g_owned.reset();
  }
}

// Reports each word of the text to `proc` and sets `end` to where the next call should resume.
// Without NL_COMPLETE `end` may be 0, when the text is one character or one unfinished word; the
// caller must then supply more text, since repeating the call gives the same result.
int32_t NL_ParseText(NL_WORDPROC proc, intptr_t client, const char* text, int32_t length, uint32_t flags,
                     int32_t* end, int32_t* wordCount) {
  Put(end, 0);
  Put(wordCount, 0);
  const LanguageTables* t = Tables();
  std::string_view s = TextOf(text, length);
  if (t == nullptr) return 0;
  // Wildcards are handled by choosing another map, so the loop below needs no test for them.
  const WordMap& map = t->wordMaps[(flags & kFlagWildcards) != 0 ? 1 : 0];
  const bool complete = (flags & kFlagComplete) != 0;
  // Without NL_COMPLETE the last character waits for the text that follows.
  const size_t judged = complete || s.empty() ? s.size() : s.size() - 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t words = 0;
  // Reports the word [start, stop); a callback's non-zero answer ends the
  // parse after the word.
  auto report = [&](size_t start, size_t stop) -> int32_t {
    std::string_view word = s.substr(start, stop - start);
    uint32_t wordFlags = flags;
    // Go words are flagged, not dropped: the callback still receives them and they count in
    // `wordCount`.
    if ((flags & kFlagGoWords) && t->goWordHash.Contains(word)) wordFlags |= kWordIsGoWord;
    // A null callback just counts words. The pointer passed leads into the caller's text and has
    // no terminator after the word, so the callback must use the length. `words` is still the
    // number of words before this one, starting from 0.
    int32_t r = proc == nullptr ? 0
                                : proc(client, word.data(), static_cast<int32_t>(word.size()),
                                       static_cast<int32_t>(start), static_cast<int32_t>(word.size()), words, 1,
                                       wordFlags);
    ++words;
    // The early return skips the end of the function, so the outputs are written here. `end` lies
    // just after the word, ready for resuming.
    if (r != 0) {
      Put(end, static_cast<int32_t>(stop));
      Put(wordCount, words);
    }
    return r;
  };
  // One pass: each character is judged from its own map and the classes of
  // the characters on either side (none before the first, none after the
  // text's last).
  uint32_t previous = 0;
  uint32_t here = s.empty() ? 0 : map.neighbour[bytes[0]];
  bool inWord = false;
  size_t start = 0;
  for (size_t i = 0; i < judged; ++i) {
    // Tests against the whole text and not `judged`: a last character held back is not judged
    // itself but still counts as the right-hand neighbour of the one before it.
    const uint32_t next = i + 1 < s.size() ? map.neighbour[bytes[i + 1]] : 0;
    // Each byte's map has one bit per pair of neighbour classes. A previous class of 2 and a next
    // class of 1 select bit 2 * 4 + 1 = 9.
    const bool in = (map.member[bytes[i]] >> (previous * 4 + next)) & 1;
    // Slides the window by one, so that each class is looked up once. It must follow the test
    // above, which still needs the old `previous`.
    previous = here;
    here = next;
    if (in) {
      if (!inWord) start = i;
      inWord = true;
      continue;
    }
    if (!inWord) continue;
    inWord = false;
    if (int32_t r = report(start, i)) return r;
  }
  // With letters as word characters and the blank not, "one two" without NL_COMPLETE has 6
  // characters judged. "one" is reported, "two" is still open at the end, and `end` becomes 4, so
  // the next call begins with "two".
  size_t consumed = judged;
  if (inWord) {
    if (!complete) {
      consumed = start;  // unfinished: reported with the text that follows
    } else if (int32_t r = report(start, judged)) {
      return r;
    }
  }
  Put(end, static_cast<int32_t>(consumed));
  Put(wordCount, words);
  return 0;
}

// Finds a single word; a length of 0 means there is none, also when no tables are loaded. `start`
// is relative to `text`, so a caller stepping through a longer text adds its own position, as the
// query filter's Expand does.
void NL_ParseWord(const char* text, int32_t length, uint32_t flags, int32_t* start, int32_t* wordLength) {
  Put(start, 0);
  Put(wordLength, 0);
  const LanguageTables* t = Tables();
  if (t == nullptr) return;
  IndexView view(t->index, (flags & kFlagWildcards) != 0);
  WordSpan w = FindWord(view, TextOf(text, length), (flags & kFlagComplete) != 0, (flags & kFlagBackwards) != 0);
  Put(start, static_cast<int32_t>(w.start));
  Put(wordLength, static_cast<int32_t>(w.length));
}

// Uses the finder directly and so works without NL_Init. The pointer handed out is the finder's
// own data, not a copy, and its size is not reported.
int32_t NL_GetDefaultGoWordsTable(const char** table, char* error, int32_t size) {
  Put(table, static_cast<const char*>(nullptr));
  std::optional<std::span<const uint8_t>> data;
  // The lambda answers true whether or not the table is found, so false can only mean that memory
  // ran out. This keeps the two error codes apart.
  const bool looked = OrWhenOutOfMemory(false, [&] {
    data = ModuleTableFinder()(kDefaultGoWords);
    return true;
  });
  if (!looked) {
    CopyOut("", error, size);
    return NL_OUT_OF_MEMORY;
  }
  // An empty table counts as missing.
  if (!data || data->empty()) {
    CopyOut(MessageText(kelto::kMsgGoWordsMissing), error, size);
    return NL_RESOURCE_MISSING;
  }
  Put(table, reinterpret_cast<const char*>(data->data()));
  return NL_OK;
}

// The caller never owned the table, so there is nothing to release.
void NL_ReleaseDefaultGoWordsTable(void) {}

// Without tables, or when memory runs out, the outputs take the fields of a default DateValue. The
// time, number and double parsers below follow the same pattern.
int32_t NL_ParseDate(const char* text, int32_t length, uint32_t flags, int32_t* month, int32_t* day, int32_t* year,
                     int32_t* start, int32_t* matchLength) {
  DateValue v;
  // The index view is built without wildcards whatever `flags` says; `flags` itself goes to the
  // parser.
  if (const LanguageTables* t = Tables())
    v = OrWhenOutOfMemory(DateValue{}, [&] {
      return ParseDate(ParseContext{*t, IndexView(t->index, false)}, TextOf(text, length), flags);
    });
  Put(month, v.month);
  Put(day, v.day);
  Put(year, v.year);
  Put(start, static_cast<int32_t>(v.start));
  Put(matchLength, static_cast<int32_t>(v.length));
  return v.found ? 1 : 0;
}

int32_t NL_ParseTime(const char* text, int32_t length, uint32_t flags, int32_t* hour, int32_t* minute,
                     int32_t* second, int32_t* start, int32_t* matchLength) {
  TimeValue v;
  if (const LanguageTables* t = Tables())
    v = OrWhenOutOfMemory(TimeValue{}, [&] {
      return ParseTime(ParseContext{*t, IndexView(t->index, false)}, TextOf(text, length), flags);
    });
  Put(hour, v.hour);
  Put(minute, v.minute);
  Put(second, v.second);
  Put(start, static_cast<int32_t>(v.start));
  Put(matchLength, static_cast<int32_t>(v.length));
  return v.found ? 1 : 0;
}

int32_t NL_ParseLong(const char* text, int32_t length, uint32_t flags, int32_t* value, int32_t* start,
                     int32_t* matchLength) {
  LongValue v;
  if (const LanguageTables* t = Tables())
    v = OrWhenOutOfMemory(LongValue{}, [&] {
      return ParseLong(ParseContext{*t, IndexView(t->index, false)}, TextOf(text, length), flags);
    });
  // When nothing is found the value is -2147483648, the same marker NL_GetLongPictureString uses
  // for a row without a sample.
  Put(value, v.found ? v.value : std::numeric_limits<int32_t>::min());
  Put(start, static_cast<int32_t>(v.start));
  Put(matchLength, static_cast<int32_t>(v.length));
  return v.found ? 1 : 0;
}

int32_t NL_ParseDouble(const char* text, int32_t length, uint32_t flags, double* value, int32_t* start,
                       int32_t* matchLength, int32_t* decimals) {
  DoubleValue v;
  if (const LanguageTables* t = Tables())
    v = OrWhenOutOfMemory(DoubleValue{}, [&] {
      return ParseDouble(ParseContext{*t, IndexView(t->index, false)}, TextOf(text, length), flags);
    });
  // The marker replaces the value only; `start`, `matchLength` and `decimals` are passed on as the
  // parser left them.
  Put(value, v.found ? v.value : kNoDouble);
  Put(start, static_cast<int32_t>(v.start));
  Put(matchLength, static_cast<int32_t>(v.length));
  Put(decimals, v.decimals);
  return v.found ? 1 : 0;
}

// Hands `a5` back through `a7` and returns 0, the answer the other parsers give for nothing found.
int32_t NL_ParseUser(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t a5, intptr_t, intptr_t* a7) {
  Put(a7, a5);
  return 0;
}

namespace {

const GrammarRow* Row(const Grammar& g, int32_t row) {
  // The negative test comes first, because the cast would turn -1 into a very large index.
  if (row < 0 || static_cast<size_t>(row) >= g.rows.size()) return nullptr;
  return &g.rows[static_cast<size_t>(row)];
}

// Missing tables and a row out of range both give an empty string, the same as a row whose picture
// is empty.
void Picture(const Grammar* g, int32_t row, char* buffer, int32_t size) {
  const GrammarRow* r = g ? Row(*g, row) : nullptr;
  CopyOut(r ? std::string_view(r->picture) : std::string_view(), buffer, size);
}

}  // namespace

void NL_GetDatePictureString(int32_t row, char* buffer, int32_t size) {
  const LanguageTables* t = Tables();
  Picture(t ? &t->date : nullptr, row, buffer, size);
}

void NL_GetTimePictureString(int32_t row, char* buffer, int32_t size) {
  const LanguageTables* t = Tables();
  Picture(t ? &t->time : nullptr, row, buffer, size);
}

void NL_GetLongPictureString(int32_t row, char* buffer, int32_t size, int32_t* sample) {
  const LanguageTables* t = Tables();
  const GrammarRow* r = t ? Row(t->integer, row) : nullptr;
  Picture(t ? &t->integer : nullptr, row, buffer, size);
  // A row that exists but has an empty picture gives the marker, not its stored sample.
  Put(sample, r && !r->picture.empty() ? r->sample : std::numeric_limits<int32_t>::min());
}

void NL_GetDoublePictureString(int32_t row, char* buffer, int32_t size, double* sample) {
  const LanguageTables* t = Tables();
  const GrammarRow* r = t ? Row(t->number, row) : nullptr;
  Picture(t ? &t->number : nullptr, row, buffer, size);
  // The added eighth gives the sample a fraction that binary holds exactly: a stored 1234 is
  // handed out as 1234.125.
  Put(sample, r && !r->picture.empty() ? r->sample + 0.125 : kNoDouble);
}

// The text is emptied only when `clear` is set; otherwise the caller's text stays as it was.
int32_t NL_GetUserPictureString(intptr_t, intptr_t, intptr_t, intptr_t, char* text, int32_t clear, intptr_t* a7) {
  if (clear != 0 && text != nullptr) text[0] = '\0';
  Put(a7, intptr_t{0});
  return 0;
}

// Returns the position of the terminator, so a caller can append there. Missing tables and
// exhausted memory leave an empty string, with the result equal to `buffer`. The other render
// functions work the same way.
char* NL_RenderDate(int32_t month, int32_t day, int32_t year, int32_t row, char* buffer, int32_t size) {
  const LanguageTables* t = Tables();
  const std::string text =
      OrWhenOutOfMemory(std::string(), [&] { return t ? RenderDate(*t, month, day, year, row) : std::string(); });
  return CopyOut(text, buffer, size);
}

char* NL_RenderTime(int32_t hour, int32_t minute, int32_t second, int32_t row, char* buffer, int32_t size) {
  const LanguageTables* t = Tables();
  const std::string text =
      OrWhenOutOfMemory(std::string(), [&] { return t ? RenderTime(*t, hour, minute, second, row) : std::string(); });
  return CopyOut(text, buffer, size);
}

char* NL_RenderLong(int32_t value, int32_t row, char* buffer, int32_t size) {
  const LanguageTables* t = Tables();
  const std::string text =
      OrWhenOutOfMemory(std::string(), [&] { return t ? RenderLong(*t, value, row) : std::string(); });
  return CopyOut(text, buffer, size);
}

char* NL_RenderDouble(double value, int32_t row, char* buffer, int32_t size) {
  const LanguageTables* t = Tables();
  const std::string text =
      OrWhenOutOfMemory(std::string(), [&] { return t ? RenderDouble(*t, value, row) : std::string(); });
  return CopyOut(text, buffer, size);
}

char* NL_RenderUser(intptr_t, intptr_t, intptr_t, intptr_t, char* buffer, int32_t size) {
  return CopyOut("", buffer, size);
}

// The key is written straight into the caller's buffer. A length of 0 is reported when there are
// no tables or no usable buffer.
void NL_ConvertStringToSortKey(const char* text, int32_t length, int32_t caseMatters, uint8_t* key, int32_t keySize,
                               int32_t* keyLength) {
  const LanguageTables* t = Tables();
  size_t n = 0;
  if (t != nullptr && key != nullptr && keySize > 0)
    n = MakeSortKey(t->sort, TextOf(text, length), caseMatters != 0,
                    std::span<uint8_t>(key, static_cast<size_t>(keySize)));
  Put(keyLength, static_cast<int32_t>(n));
}

int32_t NL_ConvertSortKeyToString(const uint8_t* key, int32_t keyLength, int32_t caseMatters, char* buffer,
                                  int32_t size) {
  const LanguageTables* t = Tables();
  std::string text;
  if (t != nullptr && key != nullptr && keyLength > 0)
    text = OrWhenOutOfMemory(std::string(), [&] {
      return TextOfSortKey(t->sort, std::span<const uint8_t>(key, static_cast<size_t>(keyLength)), caseMatters != 0);
    });
  char* end = CopyOut(text, buffer, size);
  // Counts the characters that fitted, without the terminator, so a cut text gives the cut length;
  // a null buffer gives 0.
  return static_cast<int32_t>(end - buffer);
}

// Prepares a pattern for a search by key range: the text before the first wildcard becomes the
// lower key, and `upper` bounds the keys that can start with it. The structure is changed in
// place, its text included, and is left untouched when no tables are loaded.
void NL_CreateMatchPattern(NL_MATCHPATTERN* p) {
  const LanguageTables* t = Tables();
  if (p == nullptr || t == nullptr) return;
  size_t length = strnlen(p->text, sizeof p->text);
  if (length == sizeof p->text) {  // unterminated: keep what fits with its terminator
    length = sizeof p->text - 1;
    p->text[length] = '\0';
  }
  // Folding must come before the key is made, so that the stored text and the key agree on case.
  if (p->caseMatters == 0)
    for (size_t i = 0; i < length; ++i)
      p->text[i] = static_cast<char>(ToCase(t->sort, static_cast<uint8_t>(p->text[i]), false));
  // Bytes 2 and 3 are the wildcards, as the query filter writes "?" and "*". Only what precedes
  // the first one is fixed: for "ab*c" the prefix is 2 and the "c" does not narrow the range.
  size_t prefix = 0;
  while (prefix < length && p->text[prefix] != 2 && p->text[prefix] != 3) ++prefix;
  size_t n = MakeSortKey(t->sort, std::string_view(p->text, prefix), p->caseMatters != 0, p->key);
  p->keyLength = static_cast<uint32_t>(n);
  // The upper bound: the primary part with its last byte raised by one. Only
  // the primary part is kept: with the weights after it the bound would let
  // in a word such as "ret" for the pattern "rés*", whose key is a prefix of
  // [r e t 9 13]. (Bases never reach 0xFF in a valid table; one that did
  // would be dropped and the byte before it raised, bounding the same texts.)
  size_t primary = 0;
  while (primary < n && p->key[primary] >= kMinPrimary) ++primary;
  while (primary > 0 && p->key[primary - 1] == 0xFF) --primary;
  // No primary byte is left to raise, as when the pattern opens with a wildcard. The bound becomes
  // a single 0xFF, which is above keys starting with a lower byte.
  if (primary == 0) {
    std::memset(p->upper, 0xFF, 4);
    p->upperLength = 1;
    return;
  }
  std::memcpy(p->upper, p->key, primary);
  // Cannot wrap to 0, since trailing 0xFF bytes were dropped above. A primary part of 80 81 gives
  // 80 82, and one of 80 255 gives 81.
  ++p->upper[primary - 1];
  p->upperLength = static_cast<uint32_t>(primary);
}

int32_t NL_IsAlpha(int32_t c) {
  const LanguageTables* t = Tables();
  // Both bits must be set: a class with only 0x20 or only 0x02 is not alphabetic.
  return t && (t->index[Byte(c)].cls & 0x22) == 0x22 ? 1 : 0;
}

namespace {

// The case weight of the character's own entry decides, whatever its class:
// the case bits of stored names are taken from it.
int32_t HasCase(int32_t c, uint8_t kase) {
  const LanguageTables* t = Tables();
  if (t == nullptr) return 0;
  const SortEntry* e = t->sort.Single(Byte(c));
  // A character with no entry of its own, or with a key too short to hold a case weight, is
  // neither upper nor lower.
  return e && e->keyLength >= 3 && e->key[2] == kase ? 1 : 0;
}

}  // namespace

int32_t NL_IsUpper(int32_t c) { return HasCase(c, kCaseUpper); }
int32_t NL_IsLower(int32_t c) { return HasCase(c, kCaseLower); }

// Uses a fixed set, the blank and the control characters 9 to 13, so it answers the same with or
// without loaded tables.
int32_t NL_IsSpace(int32_t c) {
  uint8_t b = Byte(c);
  return b == ' ' || (b >= 9 && b <= 13) ? 1 : 0;
}

// Without tables `c` comes back unchanged, higher bits included; with them only its low byte is
// looked up.
int32_t NL_ToUpper(int32_t c) {
  const LanguageTables* t = Tables();
  return t ? ToCase(t->sort, Byte(c), true) : c;
}

int32_t NL_ToLower(int32_t c) {
  const LanguageTables* t = Tables();
  return t ? ToCase(t->sort, Byte(c), false) : c;
}

// Works in place, one byte for one byte, so the text needs no extra room. Without tables it stays
// as it is.
void NL_StrToUpper(char* text) {
  const LanguageTables* t = Tables();
  if (t == nullptr || text == nullptr) return;
  // The cast keeps bytes above 127 from becoming negative where char is signed.
  for (; *text; ++text) *text = static_cast<char>(ToCase(t->sort, static_cast<uint8_t>(*text), true));
}

void NL_StrToLower(char* text) {
  const LanguageTables* t = Tables();
  if (t == nullptr || text == nullptr) return;
  for (; *text; ++text) *text = static_cast<char>(ToCase(t->sort, static_cast<uint8_t>(*text), false));
}

}  // extern "C"
