// Loading the stored tables into memory.
#include "language/nl/src/language_tables.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "language/nl/src/byte_reader.h"
#include "language/nl/src/sort_keys.h"
#include "language/nl/src/word_breaker.h"
#include "language/nl/table_format.h"
#include "platform/sys/text1252.h"

namespace kelto::nl {

// The chain runs longest source first, so one-character entries sit at its end. With duplicates,
// the one earliest in the table is returned. The entry may have keyLength 0, so a non-null result
// can still be an ignorable character.
const SortEntry* SortTable::Single(uint8_t c) const {
  for (uint16_t n : bySource[c])
    if (entries[n].sourceLength == 1) return &entries[n];
  return nullptr;
}

// Table order decides when several keywords share a bit with the word.
const Keyword* Grammar::KeywordFor(uint32_t word) const {
  for (const Keyword& k : keywords)
    if (k.flags & word & kCompareMask) return &k;
  return nullptr;
}

uint32_t GoWordHash::Hash(std::string_view word) {
  uint32_t h = 0;
  for (char ch : word) {
    // Rotates the 9-bit value left by 5, which keeps h below 512, a valid bucket number. Setting
    // 0x20 in each byte makes ASCII letters hash alike in either case: "ab" and "AB" both go 0x61,
    // then 0x26 ^ 0x62 = 0x44.
    h = ((h << 5) | (h >> 4)) & 0x1FF;
    h ^= static_cast<uint8_t>(ch) | 0x20u;
  }
  return h;
}

// Only the view is stored, so the bytes behind it must outlive the hash.
void GoWordHash::Add(std::string_view word) { buckets_[Hash(word)].push_back(word); }

bool GoWordHash::Contains(std::string_view word) const {
  for (std::string_view w : buckets_[Hash(word)]) {
    // The sizes must be compared first: std::equal reads as many characters of word as w has.
    if (w.size() == word.size() &&
        std::equal(w.begin(), w.end(), word.begin(), [](char a, char b) {
          return sys::Lower1252(static_cast<uint8_t>(a)) == sys::Lower1252(static_cast<uint8_t>(b));
        }))
      return true;
  }
  return false;
}

namespace {

constexpr size_t kHashedGoWords = 50;

// Reads source and key pairs until an empty source. The copies into the entry have no bounds check
// of their own, so kMaxSortSource and kMaxSortKey must not exceed the 3 and 9 bytes of SortEntry's
// arrays.
bool LoadSort(std::span<const uint8_t> data, SortTable& t) {
  ByteReader r(data);
  for (;;) {
    std::string source = r.Text(kMaxSortSource);
    if (!r.ok()) return false;
    if (source.empty()) break;
    std::string key = r.Text(kMaxSortKey);
    // An empty key passes, as 0 is a multiple of 3. The entry limit keeps each entry number within
    // the uint16_t used by the chains.
    if (!r.ok() || key.size() % 3 != 0 || t.entries.size() >= 0xFFFF) return false;
    SortEntry e;
    e.sourceLength = static_cast<uint8_t>(source.size());
    std::copy(source.begin(), source.end(), e.source.begin());
    e.keyLength = static_cast<uint8_t>(key.size());
    std::copy(key.begin(), key.end(), e.key.begin());
    for (size_t g = 0; g < key.size(); g += 3)
      if (e.key[g] < kMinPrimary) return false;  // a base must stay apart from the weights
    t.entries.push_back(e);
  }
  for (size_t n = 0; n < t.entries.size(); ++n) {
    const SortEntry& e = t.entries[n];
    t.bySource[e.source[0]].push_back(static_cast<uint16_t>(n));
    // An ignorable entry has no first key byte and so is in no byKey chain.
    if (e.keyLength > 0) t.byKey[e.key[0]].push_back(static_cast<uint16_t>(n));
  }
  // The stable sort keeps table order among sources of equal length.
  for (auto& chain : t.bySource)
    std::stable_sort(chain.begin(), chain.end(),
                     [&](uint16_t a, uint16_t b) { return t.entries[a].sourceLength > t.entries[b].sourceLength; });
  for (auto& chain : t.byKey)
    std::stable_sort(chain.begin(), chain.end(),
                     [&](uint16_t a, uint16_t b) { return t.entries[a].keyLength < t.entries[b].keyLength; });
  return true;
}

bool LoadIndex(std::span<const uint8_t> data, IndexTable& t) {
  // This one check covers all the reads below, which bypass ByteReader. Bytes beyond the fixed
  // size are ignored.
  if (data.size() < kIndexTableSize) return false;
  for (size_t c = 0; c < 256; ++c) {
    const uint8_t* e = data.data() + c * kIndexEntrySize;
    t[c].cls = e[0];
    for (int m = 0; m < 4; ++m) t[c].mask[m] = static_cast<uint8_t>(e[1 + m] & ~kMaskStoredBit);
  }
  return true;
}

// A failed read leaves partial pairs in out, so its contents count only when the result is true.
bool LoadEquivalents(std::span<const uint8_t> data, std::vector<std::pair<std::string, std::string>>& out) {
  ByteReader r(data);
  uint16_t count = r.U16();
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    std::string a = r.Text(kMaxEquivalent);
    std::string b = r.Text(kMaxEquivalent);
    out.emplace_back(std::move(a), std::move(b));
  }
  return r.ok();
}

bool LoadMonths(std::span<const uint8_t> data, std::array<MonthName, 13>& out) {
  ByteReader r(data);
  // No check is needed inside the loop: once a read fails, the later ones return empty text and
  // r.ok() stays false.
  for (MonthName& m : out) {
    m.name = r.Text(kMaxMonthName);
    m.abbreviation = r.Text(kMaxMonthAbbreviation);
  }
  return r.ok();
}

// The sort table must be complete before this runs, since each keyword's key is computed from it.
bool LoadKeywords(std::span<const uint8_t> data, const SortTable& sort, std::vector<Keyword>& out) {
  ByteReader r(data);
  uint16_t count = r.U16();
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    Keyword k;
    k.text = r.Text(kMaxKeyword);
    k.flags = r.U32();
    if (k.text.empty()) return false;
    k.key = SortKeyOf(sort, k.text, false);
    out.push_back(std::move(k));
  }
  return r.ok();
}

bool LoadRows(std::span<const uint8_t> data, bool withSample, std::vector<GrammarRow>& out) {
  ByteReader r(data);
  uint16_t count = r.U16();
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    GrammarRow row;
    row.picture = r.Text(kMaxPicture);
    for (;;) {
      uint32_t word = r.U32();
      // U32 also gives 0 when the bytes run out, so r.ok() at the end tells a truncated list from
      // a terminated one.
      if (!r.ok() || word == 0) break;
      // Tested before the push, so a row of exactly kMaxRowWords words is accepted if the next
      // word is the terminating 0.
      if (row.words.size() == kMaxRowWords) return false;  // not a valid grammar
      row.words.push_back(word);
    }
    // The flag must match the table's layout; otherwise each later row would be read 4 bytes off.
    if (withSample) row.sample = static_cast<int32_t>(r.U32());
    if (row.words.empty()) return false;
    out.push_back(std::move(row));
  }
  return r.ok();
}

}  // namespace

bool LoadInfo(const TableFinder& find, std::string& name, uint32_t& language, uint32_t& codePage) {
  auto data = find(kInfoTable);
  if (!data) return false;
  ByteReader r(*data);
  // Read into locals first, so a damaged table leaves the caller's values unchanged.
  std::string n = r.Text(kMaxModuleName - 1);
  uint32_t l = r.U32();
  uint32_t c = r.U32();
  if (!r.ok()) return false;
  name = std::move(n);
  language = l;
  codePage = c;
  return true;
}

// Stops at the first table that fails. The loaders append to the vectors in t, so t must start out
// empty.
LoadResult LoadTables(const TableFinder& find, LanguageTables& t) {
  LoadResult result;
  auto fail = [&](const char* name) {
    result.code = kLoadMissing;
    result.missing = name;
    return result;
  };
  try {
    if (!LoadInfo(find, t.moduleName, t.language, t.codePage)) return fail(kInfoTable);
    auto sort = find(kSortTable);
    if (!sort || !LoadSort(*sort, t.sort)) return fail(kSortTable);
    auto index = find(kIndexTable);
    if (!index || !LoadIndex(*index, t.index)) return fail(kIndexTable);
    for (int wildcards = 0; wildcards < 2; ++wildcards)
      MakeWordMap(IndexView(t.index, wildcards != 0), t.wordMaps[size_t(wildcards)]);
    auto equivalents = find(kEquivalentsTable);
    if (!equivalents || !LoadEquivalents(*equivalents, t.equivalents)) return fail(kEquivalentsTable);
    auto months = find(kMonthNames);
    if (!months || !LoadMonths(*months, t.months)) return fail(kMonthNames);

    struct GrammarTables {
      Grammar& grammar;
      GrammarKind kind;
      const char* keywords;
      const char* rows;
    };
    // Each element refers to a grammar inside t, so the loop fills t directly. The integer and
    // number grammars each load their own copy of the number keywords.
    for (GrammarTables g : {GrammarTables{t.date, GrammarKind::kDate, kDateKeywords, kDateParseInfo},
                            GrammarTables{t.time, GrammarKind::kTime, kTimeKeywords, kTimeParseInfo},
                            GrammarTables{t.integer, GrammarKind::kLong, kNumberKeywords, kLongParseInfo},
                            GrammarTables{t.number, GrammarKind::kDouble, kNumberKeywords, kDoubleParseInfo}}) {
      g.grammar.kind = g.kind;
      auto keywords = find(g.keywords);
      if (!keywords || !LoadKeywords(*keywords, t.sort, g.grammar.keywords)) return fail(g.keywords);
      bool withSample = g.kind == GrammarKind::kLong || g.kind == GrammarKind::kDouble;
      auto rows = find(g.rows);
      if (!rows || !LoadRows(*rows, withSample, g.grammar.rows)) return fail(g.rows);
    }

    auto goWords = find(kDefaultGoWords);
    if (!goWords) return fail(kDefaultGoWords);
    t.goWords = *goWords;
    // The hash holds views of the first words; an unterminated table gives fewer.
    const char* p = reinterpret_cast<const char*>(goWords->data());
    size_t left = goWords->size();
    for (size_t n = 0; n < kHashedGoWords && left > 0; ++n) {
      size_t length = strnlen(p, left);
      // An empty word ends the list, and length == left means no terminator was found. Past this
      // test length is below left, so the subtraction cannot wrap. For "the", "of" and an empty
      // word, left goes 8, 4, 1 and the loop stops with two words hashed.
      if (length == 0 || length == left) break;
      t.goWordHash.Add(std::string_view(p, length));
      p += length + 1;
      left -= length + 1;
    }
  } catch (const std::bad_alloc&) {
    // Reached from any step above; t may then be only partly filled.
    result.code = kLoadOutOfMemory;
  }
  return result;
}

}  // namespace kelto::nl
