// The stored formats of a language module's tables: the names of its named
// raw-data resources, their limits and the class words of its grammars. The
// table compiler writes these formats and the table loader reads them; every
// value here is stored in the module's resources (and the class words also in
// each grammar row), so none can be changed without a compatibility break.
//
// All tables are little-endian; texts are zero-terminated Windows-1252.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::nl {

// Resource names (resource type RCDATA).
inline constexpr const char* kInfoTable = "INFO_TABLE";
inline constexpr const char* kSortTable = "SORT_TABLE";
inline constexpr const char* kIndexTable = "INDEX_TABLE";
inline constexpr const char* kEquivalentsTable = "EQUIVALENTS_TABLE";
inline constexpr const char* kDateKeywords = "DATE_KEYWORDS";
inline constexpr const char* kTimeKeywords = "TIME_KEYWORDS";
inline constexpr const char* kNumberKeywords = "NUMBER_KEYWORDS";
inline constexpr const char* kDateParseInfo = "DATE_PARSE_INFO";
inline constexpr const char* kTimeParseInfo = "TIME_PARSE_INFO";
inline constexpr const char* kLongParseInfo = "LONG_PARSE_INFO";
inline constexpr const char* kDoubleParseInfo = "DOUBLE_PARSE_INFO";
inline constexpr const char* kMonthNames = "MONTH_NAMES";
inline constexpr const char* kDefaultGoWords = "DEFAULT_GOWORDS";

// INFO_TABLE: module name (with its terminator at most this long), then the
// 32-bit language identifier and the 32-bit code page.
inline constexpr size_t kMaxModuleName = 256;

// SORT_TABLE entries: a source of 1 to 3 characters and a key of up to three
// 3-byte groups {base, accent, case}; an empty source ends the table.
inline constexpr size_t kMaxSortSource = 3;
inline constexpr size_t kMaxSortKey = 9;
inline constexpr uint8_t kAccentNone = 9;      // no mark
inline constexpr uint8_t kAccentExpansion = 11;  // each group of a ligature
inline constexpr uint8_t kCaseLower = 3;
inline constexpr uint8_t kCaseUpper = 7;
inline constexpr uint8_t kMinPrimary = 20;  // base bytes are 20 and above

// INDEX_TABLE: 256 entries {class, mask 1..4}, then one byte "?". Masks are
// stored with bit 5 set and used with it cleared.
inline constexpr size_t kIndexEntrySize = 5;
inline constexpr size_t kIndexTableSize = 256 * kIndexEntrySize + 1;
inline constexpr uint8_t kClassWord = 0x20;    // a word character
inline constexpr uint8_t kClassDigit = 0x01;   // with kClassWord: a digit
inline constexpr uint8_t kClassLetter = 0x02;  // with kClassWord: a letter
inline constexpr uint8_t kMaskStoredBit = 0x20;

// EQUIVALENTS_TABLE: 16-bit count, pairs of texts, an empty pair.
inline constexpr size_t kMaxEquivalent = 3;

// Keyword tables: 16-bit count, {keyword, 32-bit flags}..., an empty keyword.
inline constexpr size_t kMaxKeyword = 49;

// Grammars: 16-bit row count, rows {picture, class words..., 0 word[, 32-bit
// sample]}, an end row (empty picture, 0 word). Samples only in LONG and
// DOUBLE tables.
inline constexpr size_t kMaxPicture = 199;
inline constexpr size_t kMaxRowWords = 20;

// MONTH_NAMES: 13 pairs {full name, abbreviation}; entry 0 names an invalid month.
inline constexpr size_t kMonthCount = 13;
inline constexpr size_t kMaxMonthName = 19;
inline constexpr size_t kMaxMonthAbbreviation = 9;

// Class words shared by every grammar: bit 30 marks a separator that may end
// a match; bits 30 and 31 are ignored when a token is compared with a row word.
inline constexpr uint32_t kSeparator = 0x40000000;
inline constexpr uint32_t kCompareMask = 0x3FFFFFFF;

// Date class words.
namespace date {
inline constexpr uint32_t kD = 0x20000000;     // day, 1 or 2 digits
inline constexpr uint32_t kDD = 0x10000000;    // day, 2 digits
inline constexpr uint32_t kM = 0x08000000;     // month number
inline constexpr uint32_t kMM = 0x04000000;    // month, 2 digits
inline constexpr uint32_t kMmm = 0x02000000;   // abbreviated month name
inline constexpr uint32_t kMmmm = 0x01000000;  // full month name
inline constexpr uint32_t kMMM = 0x00800000;   // abbreviation in capitals
inline constexpr uint32_t kMMMM = 0x00400000;  // full name in capitals
inline constexpr uint32_t kYY = 0x00100000;    // 2-digit year
inline constexpr uint32_t kYYYY = 0x00080000;  // 4-digit year
inline constexpr uint32_t kSpace = 0xC0040000;
inline constexpr uint32_t kMonth = kM | kMM | kMmm | kMmmm | kMMM | kMMMM;
inline constexpr uint32_t kDay = kD | kDD;
inline constexpr uint32_t kParts = kMonth | kDay | kYY | kYYYY;
}  // namespace date

// Time class words.
namespace time {
inline constexpr uint32_t kH = 0x20000000;   // 12-hour, no leading zero
inline constexpr uint32_t kHH = 0x10000000;  // 12-hour, 2 digits
inline constexpr uint32_t kH24 = 0x08000000;   // 24-hour, no leading zero
inline constexpr uint32_t kHH24 = 0x04000000;  // 24-hour, 2 digits
inline constexpr uint32_t kMinutes = 0x02000000;
inline constexpr uint32_t kSeconds = 0x01000000;
inline constexpr uint32_t kAm = 0x00800000;
inline constexpr uint32_t kPm = 0x00400000;
inline constexpr uint32_t kAmCaps = 0x00200000;
inline constexpr uint32_t kPmCaps = 0x00100000;
inline constexpr uint32_t kSpace = 0xC0080000;
inline constexpr uint32_t kHour12 = kH | kHH;
inline constexpr uint32_t kHour24 = kH24 | kHH24;
inline constexpr uint32_t kAmWords = kAm | kAmCaps;
inline constexpr uint32_t kPmWords = kPm | kPmCaps;
inline constexpr uint32_t kParts = kHour12 | kHour24 | kMinutes | kSeconds | kAmWords | kPmWords;
}  // namespace time

// Number class words. A digits word carries in bits 15-18 the digit-group
// size plus 8 (8: no grouping) and in bits 19-22 the count of decimals plus 8
// (15: as many as the value needs); bit 18 alone is "digits".
namespace number {
inline constexpr uint32_t kDigits = 0x00040000;
inline constexpr int kGroupShift = 15;
inline constexpr int kDecimalShift = 19;
inline constexpr uint32_t kFieldMask = 0xF;
inline constexpr uint32_t kFreeDecimals = 15;  // field value
inline constexpr uint32_t kMinus = 0x20000000;
inline constexpr uint32_t kOpen = 0x84000000;
inline constexpr uint32_t kClose = 0x42000000;
inline constexpr uint32_t kCurrency = 0x01000000;
inline constexpr uint32_t kPercent = 0x08000000;
inline constexpr uint32_t kPoint = 0x10000000;  // the decimal keyword's bit
inline constexpr uint32_t kSpace = 0xC0800000;
inline constexpr uint32_t kToken = 0x40040000;         // a digit run
inline constexpr uint32_t kTokenWithPoint = 0x407C0000;  // a digit run with a point
}  // namespace number

}  // namespace kelto::nl
