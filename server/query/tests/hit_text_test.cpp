#include "server/query/hit_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::query {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The heading of `text` read with a buffer of exactly `size` bytes, so that
// the sanitizer sees a write past it.
std::string Heading(std::string_view text, uint32_t size, uint32_t* length) {
  const std::vector<uint8_t> bytes = Bytes(text);
  std::vector<char> buffer(size, 'x');
  *length = RecordText_HeadingText(bytes, buffer.data(), size);
  if (*length == 0) return "<nothing>";
  EXPECT_EQ(buffer[*length - 1], '\0');
  return std::string(buffer.data(), *length - 1);
}

TEST(RecordTextHeadingText, WalksTheCodesOfTheHeading) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    std::string heading;
  } cases[] = {
      {"no heading", "plain text\x04more", ""},
      {"empty text", "", ""},
      {"text around the heading left out", "before\x07Title\x07" "after", "Title"},
      {"a heading that runs to the end", "\x07Open to the end", "Open to the end"},
      {"separators give a space", "\x07" "a\x03" "b\x04" "c\x00" "d\x08" "e\x07"s, "a b c d e"},
      {"page marks, hits and proximity skipped", "\x07" "a\x09" "b\x0a" "c\x0b" "d\x0c" "e\x07", "abcde"},
      {"an attribute switch skips its byte", "\x07" "bo\x0e\x01ld\x0e\x02!\x07", "bold!"},
      {"a long item skips its data", "\x07" "a\x11\x00\x03XYZb\x07"s, "ab"},
      {"a two-byte length", "\x07" "a\x12\x00\x80\x02PQb\x07"s, "ab"},
      {"an object gives a space", "\x07" "a\x14\x00\x01Ob\x07"s, "a b"},
      {"a table's begin gives a space", "\x07" "a\x15\x00\x00" "b\x15\x01\x01Tc\x07"s, "a bc"},
      {"a long item before the heading is stepped over",
       "\x10\x00\x05\x07\x07\x07\x07\x07" "\x07Kept\x07"s, "Kept"},
      {"code 13 ends the walk", "\x07" "ab\x0d" "cd\x07", "ab"},
      {"code 15 ends the walk", "\x07" "ab\x0f" "cd\x07", "ab"},
      {"a nested record ends the walk", "\x07" "ab\x17\x00\x04\x01\x00\x05\x00" "cd\x07"s, "ab"},
      {"transient data ends the walk", "\x07" "ab\x18\x00\x01" "cd\x07"s, "ab"},
      {"code 31 ends the walk", "\x07" "ab\x1f\x00\x00" "cd\x07"s, "ab"},
      {"an end code before the heading", "\x0d\x07Never\x07", ""},
      {"an attribute switch cut short", "\x07" "ab\x0e", "ab"},
      {"a long item's header cut short", "\x07" "ab\x11\x00"s, "ab"},
      {"a long item's data cut short", "\x07" "ab\x11\x00\x09XY"s, "ab"},
      {"a two-byte length cut short", "\x07" "ab\x11\x00\x81"s, "ab"},
      {"only the first heading", "\x07One\x07 \x07Two\x07", "One"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t length = 0;
    EXPECT_EQ(Heading(c.text, 64, &length), c.heading);
    EXPECT_EQ(length, c.heading.size() + 1);
  }
}

TEST(RecordTextHeadingText, AFullBufferEndsTheWalkKeepingAByteForTheZero) {
  uint32_t length = 0;
  EXPECT_EQ(Heading("\x07" "abcdef\x07", 4, &length), "abc");
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Heading("\x07" "a\x04" "bc\x07", 3, &length), "a ");  // a space fills it too
  EXPECT_EQ(Heading("\x07" "abc\x07", 1, &length), "");
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(Heading("\x07" "abc\x07", 0, &length), "<nothing>");
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace kelto::query
