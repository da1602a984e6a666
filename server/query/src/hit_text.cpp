#include "server/query/hit_text.h"

#include "lib/text/text_codes.h"

namespace kelto::query {

uint32_t RecordText_HeadingText(std::span<const uint8_t> text, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  uint32_t n = 0;
  bool copying = false;
  // False once the buffer holds all it can (the last byte is the zero's).
  auto put = [&](uint8_t c) {
    if (n + 1 >= size) return false;
    buffer[n++] = static_cast<char>(c);
    return true;
  };
  for (size_t at = 0; at < text.size();) {
    const uint8_t c = text[at];
    if (c >= 32) {
      if (copying && !put(c)) break;
      ++at;
      continue;
    }
    if (c == text::kCodeHeading) {
      if (copying) break;
      copying = true;
      ++at;
      continue;
    }
    if (c <= text::kCodePageBreak || c == text::kCodeHardSpace) {
      if (copying && !put(' ')) break;
      ++at;
      continue;
    }
    if (c <= text::kCodeExcerpt) {  // 9 to 12
      ++at;
      continue;
    }
    if (c == text::kCodeIgnored13 || c == text::kCodeIgnored15 || c >= text::kCodeNested) break;
    // 14 with its attribute byte, or a long item 16 to 22 with its data.
    const text::TextItemLength item = text::TextCode_ItemLength(text.subspan(at));
    if (item.size > text.size() - at) break;  // cut short
    const bool blank = c == text::kCodeObject || (c == text::kCodeTable && text[at + 1] == text::kSubTableBegin);
    if (copying && blank && !put(' ')) break;
    at += item.size;
  }
  buffer[n] = '\0';
  return n + 1;
}

}  // namespace kelto::query
