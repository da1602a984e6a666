// Collation keys over the sort table.
#include "language/nl/src/sort_keys.h"

#include <algorithm>
#include <vector>

#include "language/nl/table_format.h"

namespace kelto::nl {

namespace {

struct Group {
  uint8_t base, accent, kase;
};

// The entry that maps the characters at position i, longest source first;
// nullptr when the character there is unmapped.
const SortEntry* MatchAt(const SortTable& table, std::string_view text, size_t i) {
  for (uint16_t n : table.bySource[static_cast<uint8_t>(text[i])]) {
    const SortEntry& e = table.entries[n];
    if (e.sourceLength <= text.size() - i &&
        std::equal(e.source.begin(), e.source.begin() + e.sourceLength, text.begin() + static_cast<std::ptrdiff_t>(i),
                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
      return &e;
  }
  return nullptr;
}

size_t SourceLength(const SortEntry* e) { return e == nullptr ? 1 : e->sourceLength; }

// The sizes of a key's parts for the characters mapped so far. Only sizes are
// kept, so that finding how much of a long text fits a short key costs
// nothing per character beyond the match itself.
struct KeyShape {
  size_t groups = 0;                  // primary bytes
  size_t secondaryStart = SIZE_MAX;   // first group of the first accented character
  size_t tertiaryEnd = 0;             // one past the last character with a case other than lower
  size_t unmapped = 0;                // unmapped characters
  size_t lastUnmapped = 0;            // text position of the last of them

  void Add(const SortEntry* e, size_t position, bool caseMatters) {
    if (e == nullptr) {
      ++unmapped;
      lastUnmapped = position;
      return;
    }
    size_t first = groups, count = e->keyLength / 3;
    for (size_t g = 0; g < count; ++g) {
      if (e->key[3 * g + 1] != kAccentNone && secondaryStart == SIZE_MAX) secondaryStart = first;
      if (caseMatters && e->key[3 * g + 2] != kCaseLower) tertiaryEnd = first + count;
    }
    groups += count;
  }

  size_t Secondary() const { return secondaryStart == SIZE_MAX ? 0 : groups - secondaryStart; }
  size_t UnmappedPart() const { return unmapped == 0 ? 0 : 1 + 2 * unmapped; }

  // The parts that more text can only lengthen: a bound for every longer prefix.
  size_t AtLeast() const { return groups + UnmappedPart(); }

  // Whether an unmapped position no longer fits its byte (nor will for any longer prefix).
  bool Unkeyable() const { return unmapped != 0 && lastUnmapped + 1 > 0xFF; }

  // Size of the key, or SIZE_MAX when an unmapped position does not fit its byte.
  size_t Size() const { return Unkeyable() ? SIZE_MAX : groups + Secondary() + tertiaryEnd + UnmappedPart(); }
};

// Adds the mapping of text[from, text.size()) to shape.
void MapInto(const SortTable& table, std::string_view text, size_t from, bool caseMatters, KeyShape& shape) {
  for (size_t i = from; i < text.size();) {
    const SortEntry* e = MatchAt(table, text, i);
    shape.Add(e, i, caseMatters);
    i += SourceLength(e);
  }
}

// Writes the key of text, whose shape is given, in one pass: every byte goes
// straight to its place in its part.
void WriteKey(const SortTable& table, std::string_view text, const KeyShape& shape, bool caseMatters, uint8_t* out) {
  uint8_t* secondary = out + shape.groups;  // written last group first
  uint8_t* tertiary = secondary + shape.Secondary();
  uint8_t* unmapped = tertiary + shape.tertiaryEnd;
  if (shape.unmapped != 0) *unmapped++ = 1;
  size_t g = 0;
  for (size_t i = 0; i < text.size();) {
    const SortEntry* e = MatchAt(table, text, i);
    if (e == nullptr) {
      *unmapped++ = static_cast<uint8_t>(i + 1);
      *unmapped++ = static_cast<uint8_t>(text[i]);
    } else {
      for (size_t k = 0; k + 3 <= e->keyLength; k += 3, ++g) {
        out[g] = e->key[k];
        if (g >= shape.secondaryStart) secondary[shape.groups - 1 - g] = e->key[k + 1];
        if (caseMatters && g < shape.tertiaryEnd) tertiary[g] = e->key[k + 2];
      }
    }
    i += SourceLength(e);
  }
}

// Does entry e's key equal the groups starting at g?
bool KeyMatches(const SortEntry& e, const std::vector<Group>& groups, size_t g) {
  if (e.keyLength == 0 || e.keyLength / 3 > groups.size() - g) return false;
  for (size_t k = 0; k < e.keyLength; k += 3, ++g)
    if (e.key[k] != groups[g].base || e.key[k + 1] != groups[g].accent || e.key[k + 2] != groups[g].kase) return false;
  return true;
}

}  // namespace

size_t MakeSortKey(const SortTable& table, std::string_view text, bool caseMatters, std::span<uint8_t> key) {
  // The longest prefix whose key fits. The text is mapped as it is read, and
  // reading stops once the primary and unmapped parts, which only grow, leave
  // no room. A prefix that ends inside a source of several characters maps
  // its last characters on their own, so those few are mapped again for it.
  KeyShape shape, best;
  size_t fits = 0;
  for (size_t i = 0; i < text.size();) {
    const SortEntry* e = MatchAt(table, text, i);
    size_t end = i + SourceLength(e);
    for (size_t p = i + 1; p < end; ++p) {
      KeyShape cut = shape;
      MapInto(table, text.substr(0, p), i, caseMatters, cut);
      if (cut.Size() <= key.size()) {
        fits = p;
        best = cut;
      }
    }
    shape.Add(e, i, caseMatters);
    i = end;
    if (shape.AtLeast() > key.size() || shape.Unkeyable()) break;
    if (shape.Size() <= key.size()) {
      fits = i;
      best = shape;
    }
  }
  WriteKey(table, text.substr(0, fits), best, caseMatters, key.data());
  return best.Size();
}

std::string SortKeyOf(const SortTable& table, std::string_view text, bool caseMatters) {
  KeyShape shape;
  MapInto(table, text, 0, caseMatters, shape);
  if (shape.Unkeyable()) return std::string(text);  // beyond a key's reach: compare the bytes
  std::string key(shape.Size(), '\0');
  WriteKey(table, text, shape, caseMatters, reinterpret_cast<uint8_t*>(key.data()));
  return key;
}

std::string TextOfSortKey(const SortTable& table, std::span<const uint8_t> key, bool caseMatters) {
  size_t i = 0;
  std::vector<Group> groups;
  while (i < key.size() && key[i] >= kMinPrimary) groups.push_back({key[i++], kAccentNone, kCaseLower});
  size_t accentsStart = i;
  while (i < key.size() && key[i] >= 9 && key[i] < kMinPrimary) ++i;
  size_t accents = std::min(i - accentsStart, groups.size());
  for (size_t k = 0; k < accents; ++k) groups[groups.size() - 1 - k].accent = key[accentsStart + k];
  size_t casesStart = i;
  while (i < key.size() && key[i] >= 2 && key[i] <= 8) ++i;
  if (caseMatters)
    for (size_t k = 0; k < i - casesStart && k < groups.size(); ++k) groups[k].kase = key[casesStart + k];

  std::string text;
  for (size_t g = 0; g < groups.size();) {
    // The longest key that matches: a contraction whose first group is also
    // a letter of its own ("ch" after "c") would otherwise never come back.
    const SortEntry* found = nullptr;
    for (uint16_t n : table.byKey[groups[g].base]) {
      const SortEntry& e = table.entries[n];
      if (KeyMatches(e, groups, g) && (found == nullptr || e.keyLength > found->keyLength)) found = &e;
    }
    if (found == nullptr) {
      ++g;  // weights that no entry carries: nothing to write
      continue;
    }
    text.append(reinterpret_cast<const char*>(found->source.data()), found->sourceLength);
    g += found->keyLength / 3;
  }
  if (i < key.size() && key[i] == 1) {
    for (++i; i + 1 < key.size(); i += 2) {
      // Positions count from 1; a 0 (never written) or one past the text appends.
      size_t position = key[i] == 0 ? text.size() : std::min<size_t>(key[i] - 1u, text.size());
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(position), static_cast<char>(key[i + 1]));
    }
  }
  return text;
}

uint8_t ToCase(const SortTable& table, uint8_t c, bool upper) {
  // Case follows the table's weights alone, letters or not: stored names keep
  // their case bits by these answers, so a digit of case 3 has an upper case
  // wherever the table weighs a character of the same base and accent as 7.
  const SortEntry* e = table.Single(c);
  uint8_t from = upper ? kCaseLower : kCaseUpper;
  uint8_t to = upper ? kCaseUpper : kCaseLower;
  if (e == nullptr || e->keyLength < 3 || e->key[2] != from) return c;
  for (uint16_t n : table.byKey[e->key[0]]) {  // shortest key first
    const SortEntry& other = table.entries[n];
    if (other.sourceLength == 1 && other.keyLength >= 3 && other.key[1] == e->key[1] && other.key[2] == to)
      return other.source[0];
  }
  return c;
}

}  // namespace kelto::nl
