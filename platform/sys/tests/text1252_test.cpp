/*
 * Pins down the Windows-1252 helpers: case mapping and letter classes, conversion to and from
 * UTF-8, and the rounding and overflow behaviour of MulDiv. Tables give exact results for chosen
 * bytes and strings, and loops over all 256 byte values check rules that must hold for each of
 * them. The conversion table is run in both directions, while input that has no 1252 form gets a
 * table of its own.
 */
#include "platform/sys/text1252.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace kelto::sys {

namespace {

TEST(Text1252, CaseAndClassTable) {
  struct Case {
    unsigned char c, upper, lower;
    bool alnum, is_upper;
  };
  // The distance between cases varies: 0x20 for 0xC0 and 0xE0, 0x10 for 0x8A and 0x9A, 0x60 for
  // 0x9F and 0xFF. 0xD7 and 0xF7 lie among the letters without being any, and letters such as 0xDF
  // have no partner, so they map to themselves and do not count as upper case.
  const Case cases[] = {
      {'a', 'A', 'a', true, false},   {'Z', 'Z', 'z', true, true},
      {'5', '5', '5', true, false},   {'_', '_', '_', false, false},
      {0x8A, 0x8A, 0x9A, true, true}, {0x9A, 0x8A, 0x9A, true, false},  // S caron
      {0x8C, 0x8C, 0x9C, true, true}, {0x9C, 0x8C, 0x9C, true, false},  // OE
      {0x8E, 0x8E, 0x9E, true, true}, {0x9E, 0x8E, 0x9E, true, false},  // Z caron
      {0x9F, 0x9F, 0xFF, true, true}, {0xFF, 0x9F, 0xFF, true, false},  // Y diaeresis
      {0xC0, 0xC0, 0xE0, true, true}, {0xE9, 0xC9, 0xE9, true, false},
      {0xDE, 0xDE, 0xFE, true, true}, {0xFE, 0xDE, 0xFE, true, false},
      {0xD7, 0xD7, 0xD7, false, false}, {0xF7, 0xF7, 0xF7, false, false},  // x and divide
      {0x83, 0x83, 0x83, true, false}, {0xAA, 0xAA, 0xAA, true, false},
      {0xBA, 0xBA, 0xBA, true, false}, {0xB5, 0xB5, 0xB5, true, false},
      {0xDF, 0xDF, 0xDF, true, false},
      {0x80, 0x80, 0x80, false, false}, {0xB2, 0xB2, 0xB2, false, false},
      {0xA0, 0xA0, 0xA0, false, false}, {0x81, 0x81, 0x81, false, false},
  };
  for (const Case& c : cases) {
    // Without the cast the byte would print as a character.
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(c.c));
    EXPECT_EQ(sys::Upper1252(c.c), c.upper);
    EXPECT_EQ(sys::Lower1252(c.c), c.lower);
    EXPECT_EQ(sys::IsAlnum1252(c.c), c.alnum);
    EXPECT_EQ(sys::IsUpper1252(c.c), c.is_upper);
  }
}

TEST(Text1252, CaseMappingIsConsistent) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(sys::Upper1252(sys::Upper1252(c)), sys::Upper1252(c));
    if (sys::IsUpper1252(c)) {
      EXPECT_EQ(sys::Upper1252(sys::Lower1252(c)), c);
      EXPECT_NE(sys::Lower1252(c), c);
    } else {
      EXPECT_EQ(sys::Lower1252(c), c);
    }
  }
}

TEST(Text1252, ToUtf8) {
  struct Case {
    std::string in, out;
  };
  // Unassigned bytes become the control character of the same value, so 0x81 turns into U+0081,
  // and they can come back. The string with a NUL needs its length given, or it would end at the
  // NUL.
  const Case cases[] = {
      {"plain", "plain"},
      {"\x80", "\xE2\x82\xAC"},            // euro
      {"\x83", "\xC6\x92"},                // f with hook
      {"\x9F", "\xC5\xB8"},                // Y diaeresis
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // unassigned
      {"caf\xE9", "caf\xC3\xA9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::Utf8From1252(c.in), c.out);
    EXPECT_EQ(sys::Cp1252FromUtf8(c.out), c.in);
  }
}

TEST(Text1252, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Fails if two bytes shared one UTF-8 form or if a byte came back as the replacement.
  EXPECT_EQ(sys::Cp1252FromUtf8(sys::Utf8From1252(all)), all);
}

TEST(Text1252, FromUtf8Replaces) {
  struct Case {
    const char* why;
    std::string in, out;
  };
  // A well-formed character without a 1252 byte costs one mark, and so does a sequence cut short:
  // E2 82 gives a single "?". In E0 80 AF the 80 may not follow E0, so each byte is replaced by
  // itself. The literal is split before "b" because the hex escape would swallow it as a digit.
  const Case cases[] = {
      {"not in the code page", "\xE4\xB8\xAD", "?"},
      {"C1 control with a 1252 byte", "\xC2\x80", "?"},
      {"outside the BMP", "\xF0\x9F\x98\x80x", "?x"},
      {"stray continuation", "a\x80" "b", "a?b"},
      {"byte that never leads", "\xFF\xC0\xC1", "???"},
      {"overlong", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"lead cut off by the end", "ab\xE2\x82", "ab?"},
      {"lead cut off by ASCII", "\xC3" "A", "?A"},
      {"four-byte lead at the end", "\xF0", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::Cp1252FromUtf8(c.in), c.out) << c.why;
  }
  EXPECT_EQ(sys::Cp1252FromUtf8("\xE4\xB8\xAD", '_'), "_");
  // The end of the view is honoured even when the bytes after it would
  // complete the sequence.
  const char buffer[] = "\xC3\xA9";
  EXPECT_EQ(sys::Cp1252FromUtf8(std::string_view(buffer, 1)), "?");
}

TEST(Text1252, MulDiv) {
  struct Case {
    int32_t a, b, c, result;
  };
  // The product is rounded once, after the division: 5 * 1 / 2 is 2.5 and gives 3. A zero divisor
  // or a result outside 32 bits gives -1, which a caller cannot tell from a true quotient of -1.
  const Case cases[] = {
      {10, 3, 2, 15},
      {5, 1, 2, 3},      // half rounds away from zero
      {-5, 1, 2, -3},
      {5, -1, 2, -3},
      {5, 1, -2, -3},
      {-5, 1, -2, 3},
      {7, 1, 3, 2},      // 2.33
      {8, 1, 3, 3},      // 2.67
      {-8, 1, 3, -3},
      {1, 1, 3, 0},
      {96, 150, 100, 144},
      {1440, 96, 1440, 96},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX},  // the product needs 64 bits
      {INT_MIN, 2, 2, INT_MIN},
      {INT_MIN, 1, -1, -1},                  // 2^31 does not fit
      {INT_MAX, 2, 1, -1},
      {1, 1, 0, -1},
      {0, 0, 0, -1},
      {0, 5, 7, 0},
      {1, INT_MIN, INT_MIN, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::MulDiv(c.a, c.b, c.c), c.result) << c.a << " * " << c.b << " / " << c.c;
  }
}

}  // namespace

}  // namespace kelto::sys
