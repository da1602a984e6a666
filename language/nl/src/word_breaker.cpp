// Word membership and word search.
#include "language/nl/src/word_breaker.h"

#include "language/nl/table_format.h"

namespace kelto::nl {

// Judges by table which characters belong to words and finds the first or last word of a text.
// InWord takes one character at a time, testing first its own word bit and then its masks against
// the low two class bits of its neighbours. MakeWordMap runs the same test over the 16 neighbour
// pairs, so the two conditions must stay alike. FindWord walks the text with InWord.
bool IndexView::InWord(std::string_view text, size_t i) const {
  const IndexEntry& e = (*this)[static_cast<uint8_t>(text[i])];
  if (e.cls & kClassWord) return true;
  uint8_t previous = i > 0 ? ((*this)[static_cast<uint8_t>(text[i - 1])].cls & 3) : 0;
  uint8_t next = i + 1 < text.size() ? ((*this)[static_cast<uint8_t>(text[i + 1])].cls & 3) : 0;
  return (e.mask[0] & previous) || (e.mask[3] & next) || ((e.mask[1] & previous) && (e.mask[2] & next));
}

void MakeWordMap(const IndexView& view, WordMap& out) {
  for (size_t c = 0; c < 256; ++c) {
    const IndexEntry& e = view[static_cast<uint8_t>(c)];
    out.neighbour[c] = e.cls & 3;
    uint16_t member = 0;
    for (uint8_t previous = 0; previous < 4; ++previous)
      for (uint8_t next = 0; next < 4; ++next) {
        const bool in = (e.cls & kClassWord) || (e.mask[0] & previous) || (e.mask[3] & next) ||
                        ((e.mask[1] & previous) && (e.mask[2] & next));
        // The bit number is previous * 4 + next: a letter (2) before and a digit (1) after give
        // bit 9.
        if (in) member = static_cast<uint16_t>(member | (1u << (previous * 4 + next)));
      }
    out.member[c] = member;
  }
}

WordSpan FindWord(const IndexView& view, std::string_view text, bool complete, bool backwards) {
  // Without `complete` the last character waits for the text that follows.
  size_t judged = complete || text.empty() ? text.size() : text.size() - 1;
  WordSpan w;
  if (!backwards) {
    size_t i = 0;
    while (i < judged && !view.InWord(text, i)) ++i;
    if (i == judged) return w;
    w.start = i;
    while (i < judged && view.InWord(text, i)) ++i;
    // start is set even when length stays 0, so an unfinished word beginning at 5 gives {5, 0}.
    if (i < judged || complete) w.length = i - w.start;
    return w;
  }
  size_t end = judged;
  while (end > 0 && !view.InWord(text, end - 1)) --end;
  if (end == 0) return w;
  size_t start = end;
  while (start > 0 && view.InWord(text, start - 1)) --start;
  w.start = start;
  if (end < judged || complete) w.length = end - start;
  return w;
}

}  // namespace kelto::nl
