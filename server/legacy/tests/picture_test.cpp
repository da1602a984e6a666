// Value pictures: compiled records, picture texts, readers and formatters
// against known answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_picture.h"

namespace kelto::legacy {
namespace {

// Checks the path from a picture text to a compiled byte record, and from there to formatting or
// reading a value. The fixture's helpers run the steps in the order they need: parse the picture
// into a record, set up a format from the language and the record, then format; the readers take
// the record directly. Everything works on a language page held in the fixture, without an
// infobase. Dates and times are packed into one word with the year or the hour on top.
constexpr uint32_t Date(uint32_t day, uint32_t month, uint32_t year) { return day | month << 8 | year << 16; }
// 15:07:09 is 0x0F0709. Midnight is 0, the same value that an empty text reads as.
constexpr uint32_t Time(uint32_t h, uint32_t m, uint32_t s) { return s | m << 8 | h << 16; }

class PictureTest : public LegacyTest {
 protected:
  // The record starts uninitialized, so the picture has to be parsed into it before the format is
  // set up from it.
  std::string FormatDate(const char* picture, uint32_t value) {
    uint8_t record[kV3DatePictureBytes];
    V3Picture_ParseDate(lang_, picture, record);
    V3DateFormat format;
    V3DateFormat_Init(format, lang_, record);
    return V3DateFormat_Format(format, value);
  }
  uint32_t ReadDate(const char* picture, const char* text) {
    uint8_t record[kV3DatePictureBytes];
    V3Picture_ParseDate(lang_, picture, record);
    return V3Value_ParseDate(lang_, record, text);
  }
  std::string FormatTime(const char* picture, uint32_t value) {
    uint8_t record[kV3TimePictureBytes];
    V3Picture_ParseTime(lang_, picture, record);
    V3TimeFormat format;
    V3TimeFormat_Init(format, lang_, record);
    return V3TimeFormat_Format(format, value);
  }
  std::string FormatLong(const char* picture, int32_t value) {
    uint8_t record[kV3LongPictureBytes];
    V3Picture_ParseLong(lang_, picture, record);
    V3LongFormat format;
    V3LongFormat_Init(format, lang_, record);
    return V3LongFormat_Format(format, value);
  }
  std::string FormatDouble(const char* picture, double value) {
    uint8_t record[kV3DoublePictureBytes];
    V3Picture_ParseDouble(lang_, picture, record);
    V3NumberFormat format;
    V3NumberFormat_Init(format, lang_, record);
    return V3NumberFormat_Double(format, value);
  }

  // Declared before lang_, which is built from a pointer into this page; members are initialized
  // in declaration order. The page must also stay in place while lang_ is in use, since a test
  // changes a byte here and expects the language to follow.
  std::array<uint8_t, 4096> page_ = testing::TestLanguagePage();
  V3Lang lang_{page_.data()};
};

TEST_F(PictureTest, DatePictureRecordsAndTheirTexts) {
  uint8_t record[kV3DatePictureBytes];
  V3Picture_ParseDate(lang_, "MMM d, yyyy", record);
  const uint8_t expected[kV3DatePictureBytes] = {18, 0, kV3DateShortName | kV3DateCapitals | kV3DateLongYear,
                                                 1,  2, 3, 0, ' ', 0, 0, 0, 0, ',', ' ', 0, 0, 0, 0};
  // Compares the padding too. The record was not cleared beforehand, so the parser has to write
  // every byte, including the zeros after the separators.
  EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
  EXPECT_EQ(V3Picture_FormatDate(lang_, record), "MMM d, yyyy");
  // Writing a picture back keeps its letter case and separators, but text after the third element
  // is dropped, as with ".extra".
  struct Case {
    const char* picture;
    const char* text;  // the compiled picture written back
  } cases[] = {{"dd/mm/yy", "dd/mm/yy"}, {"Mmmm d yy", "Mmmm d yy"}, {"mmm-dd-yyyy", "mmm-dd-yyyy"},
               {"m/d", "m/d"},           {"x", ""},                   {"yyyy.mm.dd.extra", "yyyy.mm.dd"}};
  for (const Case& c : cases) {
    V3Picture_ParseDate(lang_, c.picture, record);
    EXPECT_EQ(V3Picture_FormatDate(lang_, record), c.text) << c.picture;
  }
  V3Picture_ParseDate(lang_, "x", record);
  EXPECT_EQ(record[0], 0);  // no element: an empty picture
}

TEST_F(PictureTest, DatesFormatAndReadThroughTheirPictures) {
  EXPECT_EQ(FormatDate("MMM d, yyyy", Date(5, 3, 1997)), "MAR 5, 1997");
  EXPECT_EQ(FormatDate("dd/mm/yy", Date(5, 3, 1997)), "05/03/97");
  EXPECT_EQ(FormatDate("Mmmm d, yyyy", Date(25, 12, 2001)), "December 25, 2001");
  // A month number outside the year formats as "ERR" and leaves the day beside it intact.
  EXPECT_EQ(FormatDate("mmmm d", Date(1, 13, 2001)), "ERR 1");
  EXPECT_EQ(FormatDate("yy", Date(1, 1, 2005)), "05");
  // Two-digit years belong to the 1900s, so "20" is 1920, while a four-digit 2020 is kept even
  // under "yy". A short-name picture also accepts the full month name and leading blanks. A text
  // that nothing can read gives 0.
  struct Case {
    const char* picture;
    const char* text;
    uint32_t value;
  } cases[] = {
      {"dd/mm/yy", "05/03/97", Date(5, 3, 1997)},
      {"mmm d, yyyy", "mar 5, 1997", Date(5, 3, 1997)},
      {"mmm d, yyyy", "  MARCH 5, 1997", Date(5, 3, 1997)},
      {"mmm d, yyyy", "Smarch 5, 1997", Date(5, 0, 1997)},  // a name of no month gives month 0
      {"m/d/yy", "12/31/2020", Date(31, 12, 2020)},
      {"m/d/yy", "13/1/20", Date(13, 1, 1920)},  // month 13 fails: the language's "dd/mm/yy" reads it
      {"dd/mm/yy", "5-3-97", 0},  // the separator differs, and no language picture matches
  };
  for (const Case& c : cases) EXPECT_EQ(ReadDate(c.picture, c.text), c.value) << c.picture << " " << c.text;
}

TEST_F(PictureTest, TimesFormatAndRead) {
  // On the twelve-hour clock both hour 0 and hour 12 are written as 12, and only the marker tells
  // them apart. "HH" below switches to 24 hours and drops the marker.
  EXPECT_EQ(FormatTime("h:mm", Time(0, 5, 0)), "12:05 AM");
  EXPECT_EQ(FormatTime("h:mm", Time(12, 0, 0)), "12:00 PM");
  EXPECT_EQ(FormatTime("hh:mm:ss", Time(15, 7, 9)), "03:07:09 PM");
  EXPECT_EQ(FormatTime("HH:mm", Time(15, 7, 9)), "15:07");
  uint8_t record[kV3TimePictureBytes];
  V3Picture_ParseTime(lang_, "hh:mm:ss", record);
  EXPECT_EQ(record[2], kV3TimeTwoDigits | kV3TimeSeconds);
  EXPECT_EQ(V3Picture_FormatTime(lang_, record), "hh:mm:ss");
  // Values out of range wrap: 25 hours become 1 and 61 minutes or seconds become 1. Missing
  // seconds count as 0, and words before the first digit are skipped.
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {{"12:00 AM", Time(0, 0, 0)}, {"12:30 PM", Time(12, 30, 0)}, {"1:15 PM", Time(13, 15, 0)},
               {"at 7:05:09", Time(7, 5, 9)}, {"25:61:61", Time(1, 1, 1)}, {"", 0}, {"11:00 pm", Time(11, 0, 0)}};
  for (const Case& c : cases) EXPECT_EQ(V3Value_ParseTime(lang_, record, c.text), c.value) << c.text;
}

TEST_F(PictureTest, IntegersFormatAndRead) {
  EXPECT_EQ(FormatLong("#,###", 1234567), "1,234,567");
  EXPECT_EQ(FormatLong("#", -1234567), "-1234567");
  EXPECT_EQ(FormatLong("(#,#)", -1234), "(1,234)");
  // The magnitude of INT32_MIN does not fit in an int32_t, so negating the value in that type
  // before taking its digits would overflow.
  EXPECT_EQ(FormatLong("#", INT32_MIN), "-2147483648");
  // Takes effect through the lang_ that already exists. It lasts for the rest of this test only,
  // as each test gets its own fixture.
  page_[kV3LangNegativeAfter] = 1;
  EXPECT_EQ(FormatLong("#", -12), "12-");
  // A closing bracket alone is enough to make a number negative, a leading minus is still read
  // with the sign setting above, and reading ends at the first foreign character: "+5x9" is 5.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{" 1,234", 1234}, {"(12)", -12}, {"-7", -7}, {"12)", -12}, {"+5x9", 5}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(V3Value_ParseLong(lang_, nullptr, c.text), c.value) << c.text;
}

TEST_F(PictureTest, DecimalPictureCountsAreNumbers) {
  uint8_t record[kV3DoublePictureBytes];
  V3Picture_ParseDouble(lang_, "12.2", record);
  EXPECT_EQ(record[3], 12);
  EXPECT_EQ(record[4], 2);
  EXPECT_EQ(FormatDouble("12.2", 3.14159), "        3.14");  // "%12.2f"
  EXPECT_EQ(FormatDouble("0.", 2.5), "2.500000");           // decimals 17: the C format's default
  EXPECT_EQ(FormatDouble("3.12", 2.5), "2.500000000000");     // "%3.12f"
  EXPECT_EQ(FormatDouble("$#,#.2", 1234567.891), "$1,234,567.89");
  // 2.25 is exact in binary and lies halfway between 2.2 and 2.3; the tie goes to the even digit.
  EXPECT_EQ(FormatDouble("(.1)", -2.25), "(2.2)");
  // The percent flag multiplies by 100 when formatting, and the reader divides again: "50%" below
  // is 0.5.
  EXPECT_EQ(FormatDouble(".1%", 0.25), "25.0%");
  EXPECT_EQ(FormatDouble(".2e", 12345.0), "1.23e+04");
  V3Picture_ParseDouble(lang_, "$#,#.4.1e%()", record);
  EXPECT_EQ(record[2], kV3DoubleExponent | kV3DoublePercent | kV3DoubleGrouped | kV3DoubleParens | kV3DoubleCurrency);
  EXPECT_EQ(record[4], 1);  // the last run after the point wins
  // The flags are written back in a fixed order, so the text differs from the picture that was
  // compiled.
  EXPECT_EQ(V3Picture_FormatDouble(lang_, record), "($,.1e)%");
  V3Picture_ParseDouble(lang_, "999.999", record);
  EXPECT_EQ(record[3], 17);  // both counts are capped
  EXPECT_EQ(record[4], 17);
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"1,234.5", 1234.5}, {"(3.25)", -3.25}, {"-2", -2}, {"1.5e3", 1500}, {"2e-2", 0.02},
               {"50%", 0.5},        {"$7", 7}};
  for (const Case& c : cases) {
    // No case expects -1, so a reader that left the result untouched would fail.
    double v = -1;
    V3Value_ParseNumber(lang_, nullptr, c.text, &v);
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
  }
}

TEST_F(PictureTest, AnEmptyPictureTakesTheLanguagesFirst) {
  const uint8_t empty[kV3DatePictureBytes] = {};
  V3DateFormat format;
  V3DateFormat_Init(format, lang_, empty);
  EXPECT_EQ(V3DateFormat_Format(format, Date(5, 3, 1997)), "MAR 5, 1997");
  EXPECT_EQ(V3Value_ParseDate(lang_, empty, "3/5/97"), Date(3, 5, 1997));  // through "dd/mm/yy"
  EXPECT_EQ(V3Digits_Grouped(0, ','), "0");
  // Leading blanks and the digits after the point stay as they are, and the text grows by its
  // separators, here from 12 to 14 characters.
  EXPECT_EQ(V3Number_Group("  1234567.50", ',', '.'), "  1,234,567.50");
}

}  // namespace
}  // namespace kelto::legacy
