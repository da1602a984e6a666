// Value pictures of 3.x fields: the compilers that turn picture texts into
// the picture records field definitions and language pages store, their
// inverse, the readers of typed values and the formatters that write them.
//
// Value encodings: date = day bits 0-7, month 8-15, year 16-31; time =
// seconds 0-7, minutes 8-15, hours 16-23; integer signed 32-bit; decimal a
// double.
//
// Picture records (little-endian, stored; the first word is the kind, which
// is also the size, 0 for an empty picture):
//   date (18): 2 flags (kV3Date...), 3 order (3 bytes: 1 month, 2 day, 3
//     year, 0 none), 7 separator 1 (5), 12 separator 2 (5);
//   time (4): 2 flags (kV3Time...);  integer (4): 2 flags (kV3Long...);
//   decimal (6): 2 flags (kV3Double...), 3 integer digits, 4 decimals (17:
//     none given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/legacy/v3_lang.h"

namespace kelto::legacy {

inline constexpr size_t kV3DatePictureBytes = 18, kV3TimePictureBytes = 4, kV3LongPictureBytes = 4,
                        kV3DoublePictureBytes = 6;
inline constexpr uint8_t kV3DateNumeric = 0x01, kV3DateTwoDigitMonth = 0x02, kV3DateShortName = 0x04,
                         kV3DateCapital = 0x08, kV3DateCapitals = 0x10, kV3DateTwoDigitDay = 0x20,
                         kV3DateLongYear = 0x40;
inline constexpr uint8_t kV3TimeTwoDigits = 0x01, kV3Time24 = 0x02, kV3TimeSeconds = 0x04;
inline constexpr uint8_t kV3LongParens = 0x01, kV3LongGrouped = 0x02;
inline constexpr uint8_t kV3DoubleExponent = 0x01, kV3DoublePercent = 0x02, kV3DoubleGrouped = 0x04,
                         kV3DoubleParens = 0x08, kV3DoubleCurrency = 0x10;
inline constexpr uint8_t kV3DecimalsNone = 17;

// ---- Compilers and their inverse ----

void V3Picture_ParseDate(const V3Lang& lang, std::string_view text, uint8_t* record);
std::string V3Picture_FormatDate(const V3Lang& lang, const uint8_t* record);
void V3Picture_ParseTime(const V3Lang& lang, std::string_view text, uint8_t* record);
std::string V3Picture_FormatTime(const V3Lang& lang, const uint8_t* record);
void V3Picture_ParseLong(const V3Lang& lang, std::string_view text, uint8_t* record);
std::string V3Picture_FormatLong(const V3Lang& lang, const uint8_t* record);
void V3Picture_ParseDouble(const V3Lang& lang, std::string_view text, uint8_t* record);
std::string V3Picture_FormatDouble(const V3Lang& lang, const uint8_t* record);

// ---- Readers ----

// The date value; the given picture is tried first, then the language's
// date pictures; 0 when none matches.
uint32_t V3Value_ParseDate(const V3Lang& lang, const uint8_t* picture, std::string_view text);
// The time value (0 for an empty text); the picture is not consulted.
uint32_t V3Value_ParseTime(const V3Lang& lang, const uint8_t* picture, std::string_view text);
int32_t V3Value_ParseLong(const V3Lang& lang, const uint8_t* picture, std::string_view text);
void V3Value_ParseNumber(const V3Lang& lang, const uint8_t* picture, std::string_view text, double* value);

// ---- Formatters ----

// Each holds the language and a copy of its picture, the language's first
// picture of the kind when the given one is empty.
struct V3DateFormat {
  const V3Lang* lang = nullptr;
  uint8_t picture[kV3DatePictureBytes] = {};
};
struct V3TimeFormat {
  const V3Lang* lang = nullptr;
  uint8_t picture[kV3TimePictureBytes] = {};
};
struct V3LongFormat {
  const V3Lang* lang = nullptr;
  uint8_t picture[kV3LongPictureBytes] = {};
};
struct V3NumberFormat {
  const V3Lang* lang = nullptr;
  uint8_t picture[kV3DoublePictureBytes] = {};
};
void V3DateFormat_Init(V3DateFormat& format, const V3Lang& lang, const uint8_t* picture);
std::string V3DateFormat_Format(const V3DateFormat& format, uint32_t value);
void V3TimeFormat_Init(V3TimeFormat& format, const V3Lang& lang, const uint8_t* picture);
std::string V3TimeFormat_Format(const V3TimeFormat& format, uint32_t value);
void V3LongFormat_Init(V3LongFormat& format, const V3Lang& lang, const uint8_t* picture);
std::string V3LongFormat_Format(const V3LongFormat& format, int32_t value);
void V3NumberFormat_Init(V3NumberFormat& format, const V3Lang& lang, const uint8_t* picture);
std::string V3NumberFormat_Double(const V3NumberFormat& format, double value);

// ---- Digits ----

// Decimal digits of 0 to 65535, with a leading "0" for one digit when
// `two` is set.
std::string V3Digits_Write(uint32_t value, bool two);
// Reads a run of digits into a 16-bit value; answers the position after it.
size_t V3Digits_Read(std::string_view text, size_t at, uint16_t* value);
// A non-negative integer with `separator` between groups of three (none for 0).
std::string V3Digits_Grouped(uint64_t value, char separator);
// A number printed with "." as its point: the point becomes `decimal` and
// `separator` goes between groups of three integer digits.
std::string V3Number_Group(std::string_view printed, char separator, char decimal);

}  // namespace kelto::legacy
