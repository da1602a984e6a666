// A small text scanner over a cursor into a text, shared by the parsers of
// the filter interface and the chain filters (option heads, remap tables).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::flt {

struct TextScanner {
  char* cursor;  // the next character; the text ends at a NUL

  // Tab, line feed, carriage return and space.
  void SkipBlanks();
  // When the cursor is not on c, skips blanks and looks again; on a match
  // consumes it and the blanks after it and answers true.
  bool Expect(char c);
  // The next two characters upper-cased in place and consumed, as one
  // 16-bit value (the first in the low byte).
  uint16_t TwoLetterCode();
  // A decimal integer at the cursor; its digits and the blanks after them
  // are consumed.
  int32_t Number();
  // A token into buffer (at most size - 1 characters): after blanks, a quoted
  // token runs to its closing quote (two quotes stand for one); otherwise a
  // run of blanks, digits, letters, "@", "_", "`" and characters 0xC0 to
  // 0xFF, control characters skipped. Any other character ends it and stays
  // under the cursor. Answers the token's length.
  size_t Token(char* buffer, size_t size);
};

}  // namespace kelto::flt
