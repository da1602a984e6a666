// The ranges of one record's text in which hits lie: byte ranges of the
// record's plain text (record_scanner.h), each with the word position of its
// first word and the number of further words joined into it. The hit sink
// collects a record's hits here; the hit-range builder and hit text read
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelto::query {

struct TextRange {
  uint32_t start = 0;    // byte offset of the first byte
  uint32_t end = 0;      // byte offset past the last byte
  uint32_t position = 0; // word position of the first word
  uint32_t further = 0;  // words joined into the range after the first
};

class RangeList {
 public:
  RangeList() = default;
  RangeList(const RangeList&) = delete;
  RangeList& operator=(const RangeList&) = delete;
  RangeList(RangeList&&) = default;
  RangeList& operator=(RangeList&&) = default;

  // RangeList_Add: takes the range into the list. The range r with the
  // greatest start not above `start` takes it in when r's end reaches
  // `start`, or, with `join`, when `position` is at most one past r's last
  // word (r grows to `end`, unless it ends there already, and counts the new
  // range's words); otherwise the range is inserted. Then every range that
  // starts at or before the end of the grown or inserted range is merged
  // into it (the greater end, the words counted).
  void Add(uint32_t start, uint32_t end, uint32_t position, uint32_t further, bool join);

  // RangeList_Destroy.
  void Clear() { ranges_.clear(); }

  // The ranges by increasing start; no two overlap or touch.
  const std::vector<TextRange>& ranges() const { return ranges_; }
  size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<TextRange> ranges_;  // by increasing start: a record's hits arrive in text order
};

}  // namespace kelto::query
