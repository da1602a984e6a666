// The in-memory tables of a language module, loaded from its named raw-data
// resources (formats in ../table_format.h). Loaded once by the first NL_Init
// and read, never changed, by every service until the last NL_Terminate, so
// several threads may read them at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::nl {

// Finds a named raw-data table of the module; the bytes stay valid for as long
// as the module is loaded. std::nullopt when the module has no such table.
using TableFinder = std::function<std::optional<std::span<const uint8_t>>(std::string_view name)>;

// What the module that this library is built into supplies; each module (and
// each test program) defines both.
// The finder of the module's own tables.
TableFinder ModuleTableFinder();
// Message `id` of the module's own catalogue, formatted with `inserts`
// (integers, for the insert "%1!d!"); empty when it has none.
std::string ModuleMessage(uint32_t id, std::span<const int32_t> inserts = {});
// The full file name of the module (the lexicon folder lies beside it).
std::string ModuleFile();

struct SortEntry {
  std::array<uint8_t, 3> source{};  // 1 to 3 characters
  uint8_t sourceLength = 0;
  std::array<uint8_t, 9> key{};  // groups {base, accent, case}
  uint8_t keyLength = 0;         // 0: the source is ignorable
};

struct SortTable {
  std::vector<SortEntry> entries;
  // Entry numbers by the first source byte, longest source first, so that the
  // longest match is tried first.
  std::array<std::vector<uint16_t>, 256> bySource;
  // Entry numbers by the first key byte, shortest key first.
  std::array<std::vector<uint16_t>, 256> byKey;
  // The entry whose source is exactly the one character c, or null.
  const SortEntry* Single(uint8_t c) const;
};

struct IndexEntry {
  uint8_t cls = 0;                // 0x20 word character, plus 1 digit or 2 letter
  std::array<uint8_t, 4> mask{};  // masks 1-4, bit 5 cleared
};

using IndexTable = std::array<IndexEntry, 256>;

// Word membership as one look-up a character, made from the index table when
// it loads: the class a character's neighbours see in it (class & 3), and a
// map with bit (previous * 4 + next) set where the character belongs to a
// word between neighbours of those classes. Breaking a text then touches each
// character once.
struct WordMap {
  std::array<uint8_t, 256> neighbour{};
  std::array<uint16_t, 256> member{};
};

struct Keyword {
  std::string text;   // at most 49 characters
  uint32_t flags = 0;  // class flags a token gets from it
  std::string key;    // sort key of the text, case ignored
};

struct GrammarRow {
  std::string picture;          // empty: parsed, never offered
  std::vector<uint32_t> words;  // 1 to 20 class words
  int32_t sample = 0;           // LONG and DOUBLE rows only
};

enum class GrammarKind { kDate, kTime, kLong, kDouble };

struct Grammar {
  GrammarKind kind = GrammarKind::kDate;
  std::vector<Keyword> keywords;
  std::vector<GrammarRow> rows;
  // The first keyword whose flags share a bit with `word` (bits 30 and 31
  // ignored), or null.
  const Keyword* KeywordFor(uint32_t word) const;
};

struct MonthName {
  std::string name;          // full name
  std::string abbreviation;  // abbreviated name
};

// 512 buckets of chained words: the go words of the index.
class GoWordHash {
 public:
  static constexpr size_t kBuckets = 512;
  static uint32_t Hash(std::string_view word);
  void Add(std::string_view word);  // appended at the end of its bucket's chain
  bool Contains(std::string_view word) const;  // case folded
  const std::vector<std::string_view>& Bucket(uint32_t hash) const { return buckets_[hash]; }

 private:
  std::array<std::vector<std::string_view>, kBuckets> buckets_;  // views into the go-word table
};

struct LanguageTables {
  std::string moduleName;
  uint32_t language = 0;
  uint32_t codePage = 0;
  SortTable sort;
  IndexTable index{};
  std::array<WordMap, 2> wordMaps{};  // the index table's: [1] with wildcards
  std::vector<std::pair<std::string, std::string>> equivalents;  // loaded, consulted by nothing
  std::array<MonthName, 13> months;
  Grammar date, time, integer, number;
  std::span<const uint8_t> goWords;  // DEFAULT_GOWORDS as the module holds it
  GoWordHash goWordHash;             // the first 50 go words
};

// Results of LoadTables, as NL_Init reports them.
inline constexpr int kLoadOk = 0;
inline constexpr int kLoadOutOfMemory = 3;
inline constexpr int kLoadMissing = 4;

struct LoadResult {
  int code = kLoadOk;
  std::string missing;  // the table that was missing or damaged
};

// Loads every table in the order that NL_Init gives. A missing or damaged
// table fails the load with kLoadMissing; `out` is then unusable.
LoadResult LoadTables(const TableFinder& find, LanguageTables& out);

// INFO_TABLE alone, for NL_GetModuleInfo (which may run before NL_Init).
bool LoadInfo(const TableFinder& find, std::string& name, uint32_t& language, uint32_t& codePage);

}  // namespace kelto::nl
