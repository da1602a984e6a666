// Collation keys. A key is, in order: the primary part (the base byte of
// every group of every mapped character); the secondary part (accent weights
// from the first accented character to the end, last character first), only
// when some character is accented; the tertiary part (case weights from the
// first character up to the last one with a non-default case), only when case
// matters and some character has one; the unmapped part (byte 1, then the
// position + 1 and the character of every unmapped character). Keys are
// stored as the names of term and named items: the layout cannot be changed
// without a compatibility break.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "language/nl/src/language_tables.h"

namespace kelto::nl {

// Writes the key of `text` into `key` and returns its length. When the key of
// the whole text does not fit, it is the key of the longest prefix that does.
size_t MakeSortKey(const SortTable& table, std::string_view text, bool caseMatters, std::span<uint8_t> key);

// The key as a string, for comparisons inside the module.
std::string SortKeyOf(const SortTable& table, std::string_view text, bool caseMatters);

// The text that a key stands for (cases from the key only when `caseMatters`).
std::string TextOfSortKey(const SortTable& table, std::span<const uint8_t> key, bool caseMatters);

// The character of the same base and accent in the other case. Upper: when
// c's entry has case weight 3, the first one-character entry on the key chain
// of its base with the same accent and case 7 (lower: from 7 to 3). c itself
// when its weight is another one or the chain has no such entry.
uint8_t ToCase(const SortTable& table, uint8_t c, bool upper);

}  // namespace kelto::nl
