#include "platform/sys/format_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelto::sys {

namespace {

using sys::MessageArg;

std::string Format(std::string_view format, std::initializer_list<MessageArg> args,
                   size_t size = 256) {
  std::vector<char> out(size, 'X');
  const size_t n = sys::FormatMessage(out, format, std::span(args.begin(), args.size()));
  EXPECT_LT(n, size);
  EXPECT_EQ(out[n], '\0');
  EXPECT_EQ(std::strlen(out.data()), n);
  return std::string(out.data(), n);
}

TEST(FormatMessage, Inserts) {
  struct Case {
    const char* format;
    std::vector<MessageArg> args;
    const char* out;
  };
  const Case cases[] = {
      {"'%1!s!' could not be opened.", {"a.nfo"}, "'a.nfo' could not be opened."},
      {"%1 and %2", {"x", "y"}, "x and y"},
      {"%2 before %1", {"x", "y"}, "y before x"},
      {"%1!d!", {-42}, "-42"},
      {"%1!d!", {uint32_t{0xFFFFFFFF}}, "-1"},
      {"%1!u!", {-1}, "4294967295"},
      {"%1!lu!", {int64_t{-1}}, "4294967295"},  // a 32-bit word, as the system passes it
      {"%1!I64u!", {int64_t{-1}}, "18446744073709551615"},
      {"%1!llu!", {uint64_t{5000000000}}, "5000000000"},
      {"%1!lu!", {uint64_t{5000000000}}, "5000000000"},  // too big for 32 bits: whole
      {"%1!ld!", {int64_t{-7}}, "-7"},
      {"%1!x!", {255}, "ff"},
      {"%1!lx!", {uint32_t{0xDEADBEEF}}, "deadbeef"},
      {"%1!X!", {0xab}, "AB"},
      {"%1!08lx!", {0x1234}, "00001234"},
      {"%1!#x!", {255}, "0xff"},
      {"%1!o!", {8}, "10"},
      {"%1!5d!|", {42}, "   42|"},
      {"%1!-5d!|", {42}, "42   |"},
      {"%1!05d!", {-42}, "-0042"},
      {"%1!+d!", {42}, "+42"},
      {"%1!.3d!", {7}, "007"},
      {"%1!.0d!|", {0}, "|"},
      {"%1!d!", {0}, "0"},
      {"%1!d!", {INT32_MIN}, "-2147483648"},
      {"%1!d!", {INT64_MIN}, "-9223372036854775808"},
      {"%1!c!", {65}, "A"},
      {"[%1!c!|%1!3c!]", {0x100}, "[|   ]"},  // a NUL character inserts nothing, as a text ends there
      {"[%1!10s!]", {"abc"}, "[       abc]"},
      {"[%1!-6s!]", {"abc"}, "[abc   ]"},
      {"[%1!.2s!]", {"abcdef"}, "[ab]"},
      {"%1%2%3%4%5%6%7%8%9%10%11", {1, 2, 3, 4, 5, 6, 7, 8, 9, "ten", "eleven"},
       "123456789teneleven"},
      {"%1!s!", {42}, "42"},        // a number under a text conversion
      {"%1!s!", {uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {"%1!d!", {"text"}, "text"},  // a text under a number conversion
      {"[%1]", {std::string_view("a\0b", 3)}, "[a]"},  // a text ends at a NUL
  };
  for (const Case& c : cases) {
    std::vector<char> out(256);
    const size_t n = sys::FormatMessage(out, c.format, c.args);
    EXPECT_EQ(std::string(out.data(), n), std::string(c.out)) << c.format;
  }
}

TEST(FormatMessage, EscapesAndEnd) {
  struct Case {
    const char* format;
    const char* out;
  };
  const Case cases[] = {
      {"100%%", "100%"},
      {"one%ntwo", "one\r\ntwo"},
      {"text%0 never", "text"},
      {"%0", ""},
      {"%. %! %  %x", ". !   x"},
      {"lone %", "lone %"},
      {"%1!s! and %2", "arg and %2"},          // no second argument
      {"%3!lu!", "%3!lu!"},                   // no argument at all
      {"%1!q!", "%1!q!"},                     // a conversion not understood
      {"%1!lld", "%1!lld"},                   // no closing '!'
      {"%1!!", "%1!!"},
      {"%100", "%100"},                        // %10 then "0"; no tenth argument
  };
  const MessageArg args[] = {"arg"};
  for (const Case& c : cases) {
    std::vector<char> out(64);
    const size_t n = sys::FormatMessage(out, c.format, args);
    EXPECT_EQ(std::string(out.data(), n), c.out) << c.format;
  }
  EXPECT_EQ(Format(std::string_view("a\0%1", 4), {"x"}), "a");  // the format ends at a NUL
}

TEST(FormatMessage, InsertedTextIsNeverAFormat) {
  EXPECT_EQ(Format("[%1]", {"%2 %n %0 %% %1!s!"}), "[%2 %n %0 %% %1!s!]");
  EXPECT_EQ(Format("%1!5s!", {"%%"}), "   %%");
}

TEST(FormatMessage, CutAtBufferSize) {
  struct Case {
    size_t size;
    const char* out;
  };
  // "abc" + "%1!10s!" of "xyz" + CR LF + "end"
  const Case cases[] = {
      {1, ""}, {2, "a"}, {4, "abc"}, {8, "abc    "},
      {14, "abc       xyz"}, {15, "abc       xyz\r"}, {19, "abc       xyz\r\nend"},
      {100, "abc       xyz\r\nend"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Format("abc%1!10s!%nend", {"xyz"}, c.size), c.out) << c.size;

  // A huge width or precision is only written as far as the buffer goes.
  EXPECT_EQ(Format("%1!999999999999d!", {1}, 6), "     ");
  EXPECT_EQ(Format("%1!.999999999999d!", {1}, 6), "00000");

  // Nothing is written to an empty buffer.
  char untouched = 'X';
  EXPECT_EQ(sys::FormatMessage(std::span<char>(&untouched, 0), "abc", {}), 0u);
  EXPECT_EQ(untouched, 'X');
}

}  // namespace

}  // namespace kelto::sys
