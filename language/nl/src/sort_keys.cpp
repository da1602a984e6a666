// Collation keys over the sort table.
#include "language/nl/src/sort_keys.h"

#include <algorithm>
#include <vector>

#include "language/nl/table_format.h"

namespace nl {

namespace {

struct Group {
  uint8_t base, accent, kase;
  uint32_t character;  // index of the character it came from
};

struct Unmapped {
  uint32_t position;  // in the text
  uint8_t character;
};

// The text's characters matched against the table, longest source first.
struct Mapping {
  std::vector<Group> groups;
  std::vector<Unmapped> unmapped;

  void Build(const SortTable& table, std::string_view text) {
    groups.clear();
    unmapped.clear();
    size_t i = 0;
    uint32_t character = 0;
    while (i < text.size()) {
      uint8_t c = static_cast<uint8_t>(text[i]);
      const SortEntry* match = nullptr;
      for (uint16_t n : table.bySource[c]) {
        const SortEntry& e = table.entries[n];
        if (e.sourceLength <= text.size() - i &&
            std::equal(e.source.begin(), e.source.begin() + e.sourceLength, text.begin() + static_cast<std::ptrdiff_t>(i),
                       [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
          match = &e;
          break;
        }
      }
      if (match == nullptr) {
        unmapped.push_back({static_cast<uint32_t>(i), c});
        i += 1;
      } else {
        for (size_t g = 0; g + 3 <= match->keyLength; g += 3)
          groups.push_back({match->key[g], match->key[g + 1], match->key[g + 2], character});
        i += match->sourceLength;
      }
      ++character;
    }
  }

  // Index of the first group of the character of group g.
  size_t FirstOfCharacter(size_t g) const {
    while (g > 0 && groups[g - 1].character == groups[g].character) --g;
    return g;
  }
  size_t LastOfCharacter(size_t g) const {
    while (g + 1 < groups.size() && groups[g + 1].character == groups[g].character) ++g;
    return g;
  }

  // Start of the secondary span (groups.size() when there is none).
  size_t SecondaryStart() const {
    for (size_t g = 0; g < groups.size(); ++g)
      if (groups[g].accent != kAccentNone) return FirstOfCharacter(g);
    return groups.size();
  }

  // End of the tertiary span (0 when there is none).
  size_t TertiaryEnd(bool caseMatters) const {
    if (!caseMatters) return 0;
    for (size_t g = groups.size(); g > 0; --g)
      if (groups[g - 1].kase != kCaseLower) return LastOfCharacter(g - 1) + 1;
    return 0;
  }

  // Size of the key, or SIZE_MAX when an unmapped position does not fit its byte.
  size_t KeySize(bool caseMatters) const {
    size_t size = groups.size() + (groups.size() - SecondaryStart()) + TertiaryEnd(caseMatters);
    if (!unmapped.empty()) {
      if (unmapped.back().position + 1 > 0xFF) return SIZE_MAX;
      size += 1 + 2 * unmapped.size();
    }
    return size;
  }

  void Write(bool caseMatters, uint8_t* out) const {
    for (const Group& g : groups) *out++ = g.base;
    size_t secondary = SecondaryStart();
    for (size_t g = groups.size(); g > secondary; --g) *out++ = groups[g - 1].accent;
    size_t tertiary = TertiaryEnd(caseMatters);
    for (size_t g = 0; g < tertiary; ++g) *out++ = groups[g].kase;
    if (!unmapped.empty()) {
      *out++ = 1;
      for (const Unmapped& u : unmapped) {
        *out++ = static_cast<uint8_t>(u.position + 1);
        *out++ = u.character;
      }
    }
  }
};

// Does entry e's key equal the groups starting at g?
bool KeyMatches(const SortEntry& e, const std::vector<Group>& groups, size_t g) {
  if (e.keyLength == 0 || e.keyLength / 3 > groups.size() - g) return false;
  for (size_t k = 0; k < e.keyLength; k += 3, ++g)
    if (e.key[k] != groups[g].base || e.key[k + 1] != groups[g].accent || e.key[k + 2] != groups[g].kase) return false;
  return true;
}

}  // namespace

size_t MakeSortKey(const SortTable& table, std::string_view text, bool caseMatters, std::span<uint8_t> key) {
  // Kept per thread so that making keys word after word allocates nothing.
  thread_local Mapping m;
  m.Build(table, text);
  size_t size = m.KeySize(caseMatters);
  if (size > key.size()) {
    // The key grows with the text (every source is matched from its own first
    // character), so the longest prefix that fits is found by halving.
    size_t fits = 0, tooLong = text.size();
    while (tooLong - fits > 1) {
      size_t mid = fits + (tooLong - fits) / 2;
      m.Build(table, text.substr(0, mid));
      if (m.KeySize(caseMatters) <= key.size())
        fits = mid;
      else
        tooLong = mid;
    }
    m.Build(table, text.substr(0, fits));
    size = m.KeySize(caseMatters);
  }
  m.Write(caseMatters, key.data());
  return size;
}

std::string SortKeyOf(const SortTable& table, std::string_view text, bool caseMatters) {
  Mapping m;
  m.Build(table, text);
  size_t size = m.KeySize(caseMatters);
  if (size == SIZE_MAX) return std::string(text);  // beyond a key's reach: compare the bytes
  std::string key(size, '\0');
  m.Write(caseMatters, reinterpret_cast<uint8_t*>(key.data()));
  return key;
}

std::string TextOfSortKey(const SortTable& table, std::span<const uint8_t> key, bool caseMatters) {
  size_t i = 0;
  std::vector<Group> groups;
  while (i < key.size() && key[i] >= kMinPrimary) groups.push_back({key[i++], kAccentNone, kCaseLower, 0});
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

uint8_t ToCase(const SortTable& table, const IndexTable& index, uint8_t c, bool upper) {
  auto letter = [&](uint8_t x) { return (index[x].cls & (kClassWord | kClassLetter)) == (kClassWord | kClassLetter); };
  if (!letter(c)) return c;
  const SortEntry* e = table.Single(c);
  uint8_t from = upper ? kCaseLower : kCaseUpper;
  uint8_t to = upper ? kCaseUpper : kCaseLower;
  if (e == nullptr || e->keyLength < 3 || e->key[2] != from) return c;
  std::array<uint8_t, 9> want = e->key;
  for (size_t k = 2; k < e->keyLength; k += 3)
    if (want[k] == from) want[k] = to;
  for (uint16_t n : table.byKey[e->key[0]]) {
    const SortEntry& other = table.entries[n];
    if (other.sourceLength == 1 && other.keyLength == e->keyLength &&
        std::equal(want.begin(), want.begin() + e->keyLength, other.key.begin()) && letter(other.source[0]))
      return other.source[0];
  }
  return c;
}

}  // namespace nl
