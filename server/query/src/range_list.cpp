// The hit ranges of a record's text.
#include "server/query/range_list.h"

#include <algorithm>

namespace kelto::query {

void RangeList::Add(uint32_t start, uint32_t end, uint32_t position, uint32_t further, bool join) {
  // The first range (by decreasing start) whose start is not above the new
  // one: the last of those in increasing order.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                                [](uint32_t s, const TextRange& r) { return s < r.start; });
  size_t grown;
  if (after == ranges_.begin()) {
    grown = 0;
    ranges_.insert(ranges_.begin(), TextRange{start, end, position, further});
  } else {
    TextRange& r = *(after - 1);
    const uint64_t last_word = uint64_t(r.position) + r.further;
    if (r.end >= start || (join && uint64_t(position) <= last_word + 1)) {
      if (r.end >= end) return;
      r.end = end;
      r.further += further + 1;
      grown = size_t(after - 1 - ranges_.begin());
    } else {
      grown = size_t(after - ranges_.begin());
      ranges_.insert(after, TextRange{start, end, position, further});
    }
  }
  // Ranges with a greater start that the grown or inserted one reaches.
  TextRange& g = ranges_[grown];
  size_t next = grown + 1;
  while (next < ranges_.size() && ranges_[next].start <= g.end) {
    g.end = std::max(g.end, ranges_[next].end);
    g.further += ranges_[next].further + 1;
    ++next;
  }
  ranges_.erase(ranges_.begin() + ptrdiff_t(grown + 1), ranges_.begin() + ptrdiff_t(next));
}

}  // namespace kelto::query
