// Word breaking by the index table: which characters belong to a word, judged
// from each character's class and context masks and its two neighbours.
#pragma once

#include <cstdint>
#include <string_view>

#include "language/nl/src/language_tables.h"

namespace kelto::nl {

// The index table as one call sees it. With wildcards the characters 2 and 3
// count as word characters; the table itself is never changed, so calls on
// several threads do not disturb each other.
class IndexView {
 public:
  IndexView(const IndexTable& table, bool wildcards) : table_(table), wildcards_(wildcards) {}

  const IndexEntry& operator[](uint8_t c) const {
    return wildcards_ && (c == 2 || c == 3) ? kWildcard : table_[c];
  }

  bool IsLetter(uint8_t c) const { return ((*this)[c].cls & 0x22) == 0x22; }
  bool IsDigit(uint8_t c) const { return ((*this)[c].cls & 0x21) == 0x21; }

  // Does text[i] belong to a word? The character after the end of `text` is
  // taken as absent (class 0).
  bool InWord(std::string_view text, size_t i) const;

 private:
  static constexpr IndexEntry kWildcard{0x23, {3, 0, 0, 3}};
  const IndexTable& table_;  // the loaded table, not owned
  bool wildcards_;           // characters 2 and 3 are word characters
};

// The view's word membership as a WordMap: for every character and every
// pair of neighbour classes, InWord's answer.
void MakeWordMap(const IndexView& view, WordMap& out);

// A word found by FindWord: start and length; length 0 when there is none.
struct WordSpan {
  size_t start = 0;
  size_t length = 0;
};

// The first (or, backwards, the last) word of the text. Without `complete`
// the last character cannot be judged, so a word that reaches it is
// unfinished and reported with length 0.
WordSpan FindWord(const IndexView& view, std::string_view text, bool complete, bool backwards);

}  // namespace kelto::nl
