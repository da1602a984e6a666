// The parts of a record's stored text that a page of results shows: for now
// the heading as plain text (the page-record reader's "heading" item, and
// the text that contents paths are matched against).
#pragma once

#include <cstdint>
#include <span>

namespace kelto::query {

// Writes the record's heading (the text between its first and second heading
// toggle, code 7) into `buffer` as plain text ending in a zero byte and
// answers its length with the zero; 0 when `size` is 0 (nothing written).
// Separators (codes 0 to 6, 8), an object and a table's begin read as one
// space each; other codes are skipped with their data. The walk ends at the
// second toggle, at a code that starts a nested record or transient data
// (13, 15, 23 to 31), at an item cut short by the end of the text, and when
// the buffer is full (one byte is kept for the zero). A record without a
// heading gives the empty text (1). Any bytes are taken: nothing is read
// outside `text`, nothing written outside `buffer`.
uint32_t RecordText_HeadingText(std::span<const uint8_t> text, char* buffer, uint32_t size);

}  // namespace kelto::query
