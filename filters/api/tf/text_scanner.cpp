/*
 * Reads a writable, NUL-terminated text through one cursor that the methods share and move
 * forward, so calls must follow the order of the text.
 */
#include "filters/api/text_scanner.h"

#include <cctype>

#include "platform/sys/text1252.h"

namespace kelto::flt {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void TextScanner::SkipBlanks() {
  while (*cursor && IsBlank(*cursor)) ++cursor;
}

bool TextScanner::Expect(char c) {
  if (*cursor != c) SkipBlanks();
  // Matching a NUL would carry the cursor past the end of the text.
  if (*cursor != c || c == '\0') return false;
  ++cursor;
  SkipBlanks();
  return true;
}

uint16_t TextScanner::TwoLetterCode() {
  uint16_t code = 0;
  for (int i = 0; i < 2 && *cursor; ++i) {
    *cursor = static_cast<char>(sys::Upper1252(static_cast<unsigned char>(*cursor)));
    code |= static_cast<uint16_t>(static_cast<unsigned char>(*cursor) << (8 * i));
    ++cursor;
  }
  return code;
}

int32_t TextScanner::Number() {
  bool negative = false;
  if (*cursor == '-') {
    negative = true;
    ++cursor;
  }
  int64_t n = 0;
  while (std::isdigit(static_cast<unsigned char>(*cursor))) {
    n = n * 10 + (*cursor++ - '0');
    // Clamping at each digit keeps n from overflowing however long the number is: -99999999999
    // gives -2147483647.
    if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  }
  SkipBlanks();
  return static_cast<int32_t>(negative ? -n : n);
}

size_t TextScanner::Token(char* buffer, size_t size) {
  size_t n = 0;
  auto put = [&](char c) {
    // Once the buffer is full, characters are dropped while the cursor moves on, so the next call
    // starts after the whole token.
    if (n + 1 < size) buffer[n++] = c;
  };
  SkipBlanks();
  if (*cursor == '"') {
    ++cursor;
    while (*cursor) {
      if (*cursor == '"') {
        if (cursor[1] == '"') {
          put('"');
          cursor += 2;
          continue;
        }
        ++cursor;
        break;
      }
      put(*cursor++);
    }
  } else {
    while (*cursor) {
      const auto u = static_cast<unsigned char>(*cursor);
      if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') {  // skipped
        ++cursor;
        continue;
      }
      // Blanks are part of an unquoted token, even trailing ones: "ab ," gives "ab " with its
      // blank.
      if (!(IsBlank(*cursor) || std::isalnum(u) || *cursor == '@' || *cursor == '_' ||
            *cursor == '`' || u >= 0xC0))
        break;
      put(*cursor++);
    }
  }
  if (size > 0) buffer[n] = '\0';
  return n;
}

}  // namespace kelto::flt
