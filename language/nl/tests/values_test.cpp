// Dates, times, integers and numbers: parsing by the grammars, rendering
// through their pictures, and the picture getters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "language/nl/nl.h"
#include "language/nl/table_format.h"
#include "language/nl/tests/test_module.h"

namespace kelto::nl {

using namespace nltest;

namespace {

// Parses and renders dates, times, integers and floating-point numbers through the language
// services and compares the results with known values. Small wrappers gather the output parameters
// of each parser into a struct, and Rendered turns a written buffer into a string. Fixtures keep a
// module loaded while a test body runs, since the services work from its tables. The round trip
// joins both directions: it renders through each grammar row, parses the text again and uses the
// row's stored class words to decide what must survive. Unless a test passes other flags, the
// wrappers combine NL_COMPLETE with NL_START_HERE.
constexpr uint32_t kWhole = NL_COMPLETE | NL_START_HERE;

struct Date {
  int32_t found, month, day, year, start, length;
};
// The struct starts zeroed, so a part that the parser does not write reads as 0. The length is
// passed along because a string_view need not end in a zero.
Date ParseDate(std::string_view text, uint32_t flags = kWhole) {
  Date d{};
  d.found = NL_ParseDate(text.data(), static_cast<int32_t>(text.size()), flags, &d.month, &d.day, &d.year, &d.start,
                         &d.length);
  return d;
}

struct Time {
  int32_t found, hour, minute, second, start, length;
};
Time ParseTime(std::string_view text, uint32_t flags = kWhole) {
  Time t{};
  t.found = NL_ParseTime(text.data(), static_cast<int32_t>(text.size()), flags, &t.hour, &t.minute, &t.second,
                         &t.start, &t.length);
  return t;
}

struct Long {
  int32_t found, value, start, length;
};
Long ParseLong(std::string_view text, uint32_t flags = kWhole) {
  // Zeroed first, so the minimum integer expected after a failed parse must come from the parser
  // itself.
  Long l{};
  l.found = NL_ParseLong(text.data(), static_cast<int32_t>(text.size()), flags, &l.value, &l.start, &l.length);
  return l;
}

struct Double {
  int32_t found;
  double value;
  int32_t start, length, decimals;
};
Double ParseDouble(std::string_view text, uint32_t flags = kWhole) {
  Double d{};
  d.found = NL_ParseDouble(text.data(), static_cast<int32_t>(text.size()), flags, &d.value, &d.start, &d.length,
                           &d.decimals);
  return d;
}

// Fills the buffer with 'x' first, so the zero at the returned pointer has to be written by the
// renderer. The text's length is the distance from the buffer's start to that pointer.
template <typename Render>
std::string Rendered(Render render) {
  char buffer[128];
  memset(buffer, 'x', sizeof buffer);
  char* end = render(buffer, static_cast<int32_t>(sizeof buffer));
  EXPECT_EQ(*end, '\0');
  return std::string(buffer, static_cast<size_t>(end - buffer));
}

class UsValues : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so NL_Init runs before the body and
  // NL_Terminate after it.
  LoadedModule loaded_{Module::kEnu};
};

TEST_F(UsValues, Dates) {
  struct Case {
    const char* text;
    uint32_t flags;
    int32_t found, month, day, year;
  };
  // A part that is out of range or not in the text comes back as 0 while the date still counts as
  // found. Two-digit years fall in the 1900s by default; with NL_YEAR_2000, 49 becomes 2049 but 50
  // stays 1950.
  const Case cases[] = {
      {"Jan 5, 1996", kWhole, 1, 1, 5, 1996},
      {"January 5, 1996", kWhole, 1, 1, 5, 1996},
      {"13/5/96", kWhole, 1, 0, 5, 1996},  // the m/d/yy row; no month 13
      {"12/25/49", kWhole, 1, 12, 25, 1949},
      {"12/25/49", kWhole | NL_YEAR_2000, 1, 12, 25, 2049},
      {"12/25/50", kWhole | NL_YEAR_2000, 1, 12, 25, 1950},
      {"1996-12-25", kWhole, 1, 12, 25, 1996},
      {"25.12.96", kWhole, 1, 12, 25, 1996},
      {"5 of January, 1996", kWhole, 1, 1, 5, 1996},
      {"5JAN96", kWhole, 1, 1, 5, 1996},
      {"Dec-96", kWhole, 1, 12, 0, 1996},
      {"1996", kWhole, 1, 0, 0, 1996},
      {"5/40/96", kWhole, 1, 5, 0, 1996},  // no day 40
      {"hello", kWhole, 0, 0, 0, 0},
      {"Jan 5, 1996", NL_START_HERE, 0, 0, 0, 0},  // the text may go on
  };
  for (const Case& c : cases) {
    Date d = ParseDate(c.text, c.flags);
    // Compares only zero against non-zero, so the parser may return another non-zero number for
    // success.
    EXPECT_EQ(d.found != 0, c.found != 0) << c.text;
    EXPECT_EQ(d.month, c.month) << c.text;
    EXPECT_EQ(d.day, c.day) << c.text;
    EXPECT_EQ(d.year, c.year) << c.text;
  }
}

TEST_F(UsValues, ValueAfterWhiteSpaceWithoutFlag2) {
  Date d = ParseDate("due Jan 5, 1996", NL_COMPLETE);
  EXPECT_TRUE(d.found);
  // "due " takes four characters, so the date starts at offset 4 and its eleven characters run to
  // the end.
  EXPECT_EQ(d.start, 4);
  EXPECT_EQ(d.length, 11);
  EXPECT_EQ(d.day, 5);
  d = ParseDate("Jan 5, 1996", NL_COMPLETE);  // may not start at the first token: only the year is left
  EXPECT_TRUE(d.found);
  // "Jan 5, " is seven characters long, which places "1996" at offset 7; the month stays 0 because
  // only the year was matched.
  EXPECT_EQ(d.start, 7);
  EXPECT_EQ(d.month, 0);
  EXPECT_EQ(d.year, 1996);
  // Without NL_COMPLETE the match may end before the text does: the four characters "(12)" are
  // taken and the rest is left.
  Long l = ParseLong("(12) and 7", NL_START_HERE);
  EXPECT_TRUE(l.found);
  EXPECT_EQ(l.value, -12);
  EXPECT_EQ(l.length, 4);
  // Only the given length is read.
  int32_t value = 0;
  // The start and length outputs may be null when the caller does not need them.
  EXPECT_TRUE(NL_ParseLong("12345", 3, kWhole, &value, nullptr, nullptr));
  EXPECT_EQ(value, 123);
}

TEST_F(UsValues, WildcardsLeaveTheirPartsOpen) {
  // The byte 3 stands for an open part. With NL_WILDCARDS an open part comes back as -1, which
  // sets it apart from the 0 of a normal parse.
  Date d = ParseDate("\x03/5/96", kWhole | NL_WILDCARDS);
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.month, -1);
  EXPECT_EQ(d.day, 5);
  d = ParseDate("Dec-96", kWhole | NL_WILDCARDS);
  // The same text without NL_WILDCARDS gives day 0 in the Dates test.
  EXPECT_EQ(d.day, -1);  // a part the row lacks
  Time t = ParseTime("\x03:30", kWhole | NL_WILDCARDS);
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.hour, -1);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, -1);
}

TEST_F(UsValues, Times) {
  struct Case {
    const char* text;
    int32_t found, hour, minute, second;
  };
  // Twelve o'clock is the special case: 12:30 am becomes hour 0 and 12:00 PM stays 12, while 1:05
  // pm adds twelve to give 13. "24:00" is accepted as hour 0, and seconds that are not written
  // read as 0.
  const Case cases[] = {
      {"12:30 am", 1, 0, 30, 0}, {"1:05 pm", 1, 13, 5, 0},  {"12:00 PM", 1, 12, 0, 0}, {"11:59:58 pm", 1, 23, 59, 58},
      {"13:45", 1, 13, 45, 0},   {"07:05:09", 1, 7, 5, 9}, {"24:00", 1, 0, 0, 0},     {"noon", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Time t = ParseTime(c.text);
    EXPECT_EQ(t.found != 0, c.found != 0) << c.text;
    EXPECT_EQ(t.hour, c.hour) << c.text;
    EXPECT_EQ(t.minute, c.minute) << c.text;
    EXPECT_EQ(t.second, c.second) << c.text;
  }
}

TEST_F(UsValues, Integers) {
  struct Case {
    const char* text;
    int32_t found, value;
  };
  // The smallest integer is both a valid result and the value left by a failure, so callers must
  // look at the found result: "-2147483648" is found, "2147483648" is not, and both leave the same
  // value.
  const Case cases[] = {
      {"(1,234)", 1, -1234},          {"1,234", 1, 1234},   {"-5", 1, -5},     {"42", 1, 42},
      {"2147483647", 1, 2147483647},  {"-2147483648", 1, std::numeric_limits<int32_t>::min()},
      {"2147483648", 0, std::numeric_limits<int32_t>::min()},  // beyond 32 bits: no integer
      {"x", 0, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) {
    Long l = ParseLong(c.text);
    EXPECT_EQ(l.found != 0, c.found != 0) << c.text;
    EXPECT_EQ(l.value, c.value) << c.text;
  }
}

TEST_F(UsValues, NumbersAndTheirDecimalCount) {
  struct Case {
    const char* text;
    double value;
    int32_t decimals;
  };
  // The decimal count follows the digits as written, not the value: "$1.00" has two although it
  // equals 1, and "10." has none. A percentage keeps its written number, so "50%" is 50 and not
  // 0.5.
  const Case cases[] = {
      {"2.55", 2.55, 2},        {"-1,234.5", -1234.5, 1}, {"(3.25)", -3.25, 2}, {"$1.00", 1.0, 2},
      {"-$1,234.50", -1234.5, 2}, {"50%", 50, 0},         {".5", 0.5, 1},       {"7", 7, 0},
      {"10.", 10, 0},
  };
  for (const Case& c : cases) {
    Double d = ParseDouble(c.text);
    EXPECT_TRUE(d.found) << c.text;
    EXPECT_DOUBLE_EQ(d.value, c.value) << c.text;
    EXPECT_EQ(d.decimals, c.decimals) << c.text;
    EXPECT_EQ(d.length, static_cast<int32_t>(strlen(c.text))) << c.text;
  }
  Double none = ParseDouble("abc");
  EXPECT_FALSE(none.found);
  // Compares the bits because the failure value must match exactly; EXPECT_DOUBLE_EQ would also
  // accept close neighbours.
  EXPECT_EQ(std::bit_cast<uint64_t>(none.value), 0xFFEFFFFFFFFFFFB0u);
}

TEST_F(UsValues, Rendering) {
  // These helpers bind the value and the grammar row, leaving the buffer and its size for Rendered
  // to supply.
  auto date = [](int32_t m, int32_t d, int32_t y, int32_t row) {
    return Rendered([&](char* b, int32_t s) { return NL_RenderDate(m, d, y, row, b, s); });
  };
  auto time = [](int32_t h, int32_t m, int32_t s, int32_t row) {
    return Rendered([&](char* b, int32_t n) { return NL_RenderTime(h, m, s, row, b, n); });
  };
  auto number = [](double v, int32_t row) {
    return Rendered([&](char* b, int32_t s) { return NL_RenderDouble(v, row, b, s); });
  };
  auto integer = [](int32_t v, int32_t row) {
    return Rendered([&](char* b, int32_t s) { return NL_RenderLong(v, row, b, s); });
  };
  EXPECT_EQ(time(12, 0, 0, 0), "12:00 pm");
  EXPECT_EQ(time(0, 0, 0, 0), "12:00 am");
  EXPECT_EQ(time(13, 5, 9, 5), "01:05:09 pm");
  EXPECT_EQ(time(7, 5, 0, 2), "7:05");
  EXPECT_EQ(number(0.5, 0), ".5");
  EXPECT_EQ(number(10.000000004, 0), "10");
  // The digits 89 after the seventh decimal round the 7 up to 8. Zeros left at the end are
  // dropped, which is why 10.000000004 gives "10" above.
  EXPECT_EQ(number(2.123456789, 0), "2.1234568");
  EXPECT_EQ(number(0, 0), "0");
  EXPECT_EQ(number(5.7, 1), "6");
  // Rounding to two decimals carries into the whole part: 0.996 becomes 1.00, and 9.996 below even
  // gains a digit to become 10.00.
  EXPECT_EQ(number(0.996, 8), "$1.00");
  EXPECT_EQ(number(5, 8), "$5.00");
  EXPECT_EQ(number(9.996, 8), "$10.00");
  // This row marks a negative amount with parentheses in place of a minus sign.
  EXPECT_EQ(number(-1234567.891, 9), "($1,234,567.89)");
  EXPECT_EQ(number(-0.001, 8), "$.00");  // rounds to zero: no sign
  // The percent row appends the sign without multiplying by 100, which agrees with how "50%" is
  // parsed.
  EXPECT_EQ(number(-96, 10), "-96%");
  EXPECT_EQ(number(0.00001, 0), ".00001");
  EXPECT_EQ(integer(-1234567, 3), "(1,234,567)");
  EXPECT_EQ(integer(1234567, 3), "1,234,567");
  EXPECT_EQ(integer(-1000, 0), "-1000");
  // The magnitude 2147483648 does not fit in a signed 32-bit integer, so a plain negation would
  // overflow at this value.
  EXPECT_EQ(integer(std::numeric_limits<int32_t>::min(), 1), "-2,147,483,648");
  EXPECT_EQ(date(1, 5, 1996, 7), "Jan 5, 1996");
  // A month beyond twelve is rendered as the word "Error", and the rest of the date is still
  // written.
  EXPECT_EQ(date(13, 5, 1996, 8), "Error 5, 1996");
  EXPECT_EQ(date(3, 7, 2004, 1), "03/07/04");
  EXPECT_EQ(date(3, 7, 2004, 38), "7MAR04");
  EXPECT_EQ(date(3, 7, 2004, 99), "");  // beyond the rows
  // Cut to the buffer.
  char small[5];
  char* end = NL_RenderDate(1, 5, 1996, 7, small, sizeof small);
  // Five bytes leave room for four characters and the zero, so the text stops after the space and
  // the returned pointer is small + 4.
  EXPECT_STREQ(small, "Jan ");
  EXPECT_EQ(end, small + 4);
  // With a size of 0 there is no room even for the zero; the call returns the start of the buffer.
  EXPECT_EQ(NL_RenderLong(5, 0, small, 0), small);
}

TEST_F(UsValues, PictureGetters) {
  char buffer[32];
  NL_GetDatePictureString(7, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Mmm d, yyyy");
  // Row 20 lies within the 42 date rows of the US module, yet its picture is empty; an empty
  // string does not prove that a row is missing.
  NL_GetDatePictureString(20, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  NL_GetTimePictureString(0, buffer, 3);
  EXPECT_STREQ(buffer, "h:");
  int32_t sample = 0;
  NL_GetLongPictureString(3, buffer, sizeof buffer, &sample);
  EXPECT_STREQ(buffer, "(,)");
  EXPECT_EQ(sample, -1000);
  NL_GetLongPictureString(4, buffer, sizeof buffer, &sample);
  // The getter also returns the row's stored sample, and here that sample equals the value a
  // failed integer parse leaves.
  EXPECT_EQ(sample, std::numeric_limits<int32_t>::min());
  double value = 0;
  NL_GetDoublePictureString(10, buffer, sizeof buffer, &value);
  EXPECT_STREQ(buffer, ".%");
  EXPECT_EQ(value, -95.875);
  NL_GetDoublePictureString(0, buffer, 2, nullptr);  // the controls read the decimal character so
  EXPECT_STREQ(buffer, ".");
  // The table has 17 rows, so 16 is the last valid index; row 17 yields the same bit pattern as a
  // failed parse.
  NL_GetDoublePictureString(17, buffer, sizeof buffer, &value);
  EXPECT_EQ(std::bit_cast<uint64_t>(value), 0xFFEFFFFFFFFFFFB0u);
}

// A module without user types: parsing gives back the value it was handed,
// pictures and renderings are empty, and the enumeration reports none.
TEST_F(UsValues, UserTypeStubs) {
  // The value handed back is the fifth argument, 55; the other arguments are distinct numbers, so
  // returning the wrong one would show.
  intptr_t out = 0;
  EXPECT_EQ(NL_ParseUser(1, 2, 3, 4, 55, 6, &out), 0);
  EXPECT_EQ(out, 55);
  EXPECT_EQ(NL_ParseUser(1, 2, 3, 4, 55, 6, nullptr), 0);  // nowhere to store: nothing stored

  char text[4] = "abc";
  // Set to 9 so that the 0 expected afterwards must have been written by the call. It is reset
  // before the second call for the same reason.
  intptr_t seventh = 9;
  EXPECT_EQ(NL_GetUserPictureString(0, 0, 0, 0, text, 0, &seventh), 0);
  EXPECT_STREQ(text, "abc");  // the text is cleared only when the sixth asks for it
  EXPECT_EQ(seventh, 0);
  seventh = 9;
  EXPECT_EQ(NL_GetUserPictureString(0, 0, 0, 0, text, 1, &seventh), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(seventh, 0);
  strcpy(text, "abc");
  EXPECT_EQ(NL_GetUserPictureString(0, 0, 0, 0, text, 1, nullptr), 0);
  EXPECT_STREQ(text, "");

  strcpy(text, "abc");
  NL_RenderUser(0, 0, 0, 0, text, sizeof text);
  EXPECT_STREQ(text, "");

  // Handed a callback and its client, the enumeration calls nothing and
  // writes nothing: there is no type to report.
  static int calls = 0;
  struct Report {
    static int32_t Type(intptr_t, int32_t, const char*) { return ++calls; }
  };
  // A recognisable value that would change if the enumeration wrote through the client pointer.
  int64_t client = 0x5A5A;
  calls = 0;
  NL_EnumUserTypes(reinterpret_cast<intptr_t>(&Report::Type), reinterpret_cast<intptr_t>(&client));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(client, 0x5A5A);
}

// Every row of every grammar, rendered and parsed back, gives the value again.
class RoundTrip : public ::testing::TestWithParam<Module> {
 protected:
  // GetParam can be used here because GoogleTest sets the parameter before it constructs the
  // fixture.
  LoadedModule loaded_{GetParam()};
};

// The class words of a row, read back through the stored table.
std::vector<uint32_t> RowWords(Module m, const char* table, int row, bool withSample) {
  const auto& b = TableBytes(m, table);
  // Skips the two-byte row count. Rows vary in length, so reaching row 3 means walking through
  // rows 0 to 2 first.
  size_t i = 2;
  // The loop has no end of its own: the row asked for must be below the count given by Rows.
  for (int r = 0;; ++r) {
    i += strlen(reinterpret_cast<const char*>(&b[i])) + 1;
    std::vector<uint32_t> words;
    for (;;) {
      // Joins four bytes, low byte first. The top byte is cast before the shift because moving a
      // set high bit into the sign of an int would be wrong for an unsigned word.
      uint32_t w = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
      i += 4;
      // A zero word closes the row and is not part of the result.
      if (w == 0) break;
      words.push_back(w);
    }
    // Integer and number rows store a four-byte sample after the closing word; without this step
    // the next row's text would be read from the wrong place.
    if (withSample) i += 4;
    if (r == row) return words;
  }
}

int Rows(Module m, const char* table) { return TableBytes(m, table)[0] | (TableBytes(m, table)[1] << 8); }

// One matching bit is enough, so a caller can ask for alternatives such as two- or four-digit
// years. Separator words are passed over, because their other bits must not be taken for class
// bits.
bool Has(const std::vector<uint32_t>& words, uint32_t bits) {
  for (uint32_t w : words)
    if ((w & nl::kSeparator) == 0 && (w & bits)) return true;
  return false;
}

TEST_P(RoundTrip, EveryRowOfEveryGrammar) {
  const Module m = GetParam();
  char text[128];
  for (int row = 0; row < Rows(m, "DATE_PARSE_INFO"); ++row) {
    auto words = RowWords(m, "DATE_PARSE_INFO", row, false);
    // Day 25 cannot be a month, so a row that swapped the two parts would fail to give 11 and 25
    // back. Parts that a row does not render are not compared.
    NL_RenderDate(11, 25, 1996, row, text, sizeof text);
    Date d = ParseDate(text);
    SCOPED_TRACE("date row " + std::to_string(row) + ": " + text);
    // Stops the test at the first row that does not parse, since comparing its parts would add
    // nothing.
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.length, static_cast<int32_t>(strlen(text)));
    if (Has(words, nl::date::kMonth)) {
      EXPECT_EQ(d.month, 11);
    }
    if (Has(words, nl::date::kDay)) {
      EXPECT_EQ(d.day, 25);
    }
    if (Has(words, nl::date::kYY | nl::date::kYYYY)) {
      EXPECT_EQ(d.year, 1996);
    }
  }
  for (int row = 0; row < Rows(m, "TIME_PARSE_INFO"); ++row) {
    auto words = RowWords(m, "TIME_PARSE_INFO", row, false);
    // Hour 13 makes twelve-hour rows depend on their pm mark: without it the text would read back
    // as hour 1.
    NL_RenderTime(13, 5, 9, row, text, sizeof text);
    Time t = ParseTime(text);
    SCOPED_TRACE("time row " + std::to_string(row) + ": " + text);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 5);
    if (Has(words, nl::time::kSeconds)) {
      EXPECT_EQ(t.second, 9);
    }
  }
  const uint32_t sign = nl::number::kMinus | nl::number::kOpen;
  for (int row = 0; row < Rows(m, "LONG_PARSE_INFO"); ++row) {
    auto words = RowWords(m, "LONG_PARSE_INFO", row, true);
    // A row without a minus or an opening parenthesis cannot show a negative value, so it is tried
    // with a positive one. Seven digits also bring two group separators into play where a row has
    // them.
    int32_t value = Has(words, sign) ? -1234567 : 1234567;
    NL_RenderLong(value, row, text, sizeof text);
    Long l = ParseLong(text);
    SCOPED_TRACE("integer row " + std::to_string(row) + ": " + text);
    ASSERT_TRUE(l.found);
    EXPECT_EQ(l.value, value);
  }
  for (int row = 0; row < Rows(m, "DOUBLE_PARSE_INFO"); ++row) {
    auto words = RowWords(m, "DOUBLE_PARSE_INFO", row, true);
    double value = Has(words, sign) ? -1234.5 : 1234.5;
    NL_RenderDouble(value, row, text, sizeof text);
    Double d = ParseDouble(text);
    SCOPED_TRACE("number row " + std::to_string(row) + ": " + text);
    ASSERT_TRUE(d.found);
    uint32_t field = 15;
    // Reads the four-bit decimal field of the row's digit word; 15 remains if the row has no such
    // word.
    for (uint32_t w : words)
      if ((w & nl::kSeparator) == 0 && (w & nl::number::kDigits)) field = (w >> nl::number::kDecimalShift) & 0xF;
    // A field of 8 marks a row that renders whole numbers, so the half is lost: 1234.5 comes back
    // as 1235 and -1234.5 as -1235. Other rows must return the value itself.
    double expected = field == 8 ? std::copysign(std::round(std::fabs(value)), value) : value;
    EXPECT_DOUBLE_EQ(d.value, expected);
  }
}

// Runs the round trip once for each module and adds "enu" or "eng" to the test name, so a failure
// shows which tables were in use.
INSTANTIATE_TEST_SUITE_P(Modules, RoundTrip, ::testing::Values(Module::kEnu, Module::kEng),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST(UkValues, DayComesFirst) {
  LoadedModule loaded(Module::kEng);
  // Both numbers could be a month, so only the order of the grammar's rows decides: the UK tables
  // read 5 December, whereas the US order puts the month first.
  Date d = ParseDate("5/12/96");
  EXPECT_EQ(d.day, 5);
  EXPECT_EQ(d.month, 12);
  d = ParseDate("25th December, 1996");
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.day, 25);
  EXPECT_EQ(d.month, 12);
  char text[32];
  NL_RenderDouble(-1234.5, 9, text, sizeof text);
  // The literal is split because a hexadecimal escape takes as many hex digits as follow it and
  // would swallow the "1".
  EXPECT_STREQ(text, "(\xA3" "1,234.50)");
}

}  // namespace

}  // namespace kelto::nl
