// Rendering through pictures.
#include "language/nl/src/value_renderer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "language/nl/table_format.h"
#include "platform/sys/text1252.h"

namespace kelto::nl {

namespace {

// Writes dates, times and numbers by walking the words of one grammar row and appending the text
// for each. A row number outside the grammar gives an empty string. Dates and times test the
// word's bits from top to bottom, and a word that fits no field falls back to its keyword.
// Integers and numbers first become strings of decimal digits, which RenderNumberRow then places
// among sign, currency and percent words. An empty integer part stands for zero throughout that
// path.
const GrammarRow* RowAt(const Grammar& g, int32_t row) {
  if (row < 0 || static_cast<size_t>(row) >= g.rows.size()) return nullptr;
  return &g.rows[static_cast<size_t>(row)];
}

// A width of 0 means no padding. The width includes a minus sign, so -5 in width 4 gives "-005".
std::string Number(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

// A word without a keyword adds nothing.
void AppendKeyword(const Grammar& g, uint32_t word, std::string& out) {
  if (const nl::Keyword* k = g.KeywordFor(word)) out += k->text;
}

// Inserts the grouping text every `size` digits from the right.
std::string Grouped(const std::string& digits, uint32_t size, const std::string& separator) {
  if (size == 0 || separator.empty()) return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: "1234567" with size 3 gets separators before the 2 and the
    // 5. The test for i > 0 keeps "123" from starting with one.
    if (i > 0 && (digits.size() - i) % size == 0) out += separator;
    out.push_back(digits[i]);
  }
  return out;
}

uint32_t Field(uint32_t word, int shift) { return (word >> shift) & number::kFieldMask; }

// The separator bit takes precedence: a word that has it is not a digits word, whatever its other
// bits.
bool IsDigitsWord(uint32_t word) { return (word & kSeparator) == 0 && (word & number::kDigits) != 0; }

// The sign, currency, percent and digit words of an integer or number row.
std::string RenderNumberRow(const Grammar& g, const GrammarRow& row, bool negative, const DecimalDigits& d,
                            bool withFraction) {
  const nl::Keyword* groupKeyword = g.KeywordFor(number::kDigits);
  const nl::Keyword* pointKeyword = g.KeywordFor(number::kPoint);
  std::string out;
  for (uint32_t word : row.words) {
    if (word == number::kSpace) {
      out.push_back(' ');
    } else if (IsDigitsWord(word)) {
      uint32_t group = Field(word, number::kGroupShift);
      std::string integer = d.integer;
      // Zero arrives as an empty string and needs its "0" only when no fraction follows; 0.5 is
      // written without a leading zero.
      if (integer.empty() && !withFraction) integer = "0";
      // Group sizes are stored with 8 added: 11 means groups of 3, and 8 or less means no
      // grouping.
      out += Grouped(integer, group >= 8 ? group - 8 : 0, groupKeyword ? groupKeyword->text : std::string());
      if (withFraction) {
        if (pointKeyword) out += pointKeyword->text;
        out += d.fraction;
      }
    } else if (word & kCompareMask & (number::kMinus | number::kOpen | number::kClose)) {
      // Minus and both brackets appear for negative values only; the row still has to contain them
      // for the sign to show.
      if (negative) AppendKeyword(g, word, out);
    } else {
      AppendKeyword(g, word, out);
    }
  }
  return out;
}

}  // namespace

DecimalDigits FormatDecimal(double value, int decimals) {
  DecimalDigits d;
  value = std::fabs(value);
  // Must come before the scan below, which looks for an 'e' that the text of an infinity or NaN
  // does not provide.
  if (!std::isfinite(value)) return d;
  // 17 significant digits hold every double; their plain form is rounded here
  // so that halves round up as they read, not as the binary value lies.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16e", value);
  std::string mantissa;
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p != '.') mantissa.push_back(*p);
  int exponent = std::atoi(p + 1);
  std::string integer, fraction;
  if (exponent >= 0) {
    // The exponent places the point in the 17 digits: 123.45 has exponent 2, so the first 3 digits
    // form the integer part.
    size_t n = static_cast<size_t>(exponent) + 1;
    if (n >= mantissa.size()) {
      integer = mantissa + std::string(n - mantissa.size(), '0');
    } else {
      integer = mantissa.substr(0, n);
      fraction = mantissa.substr(n);
    }
  } else {
    // 0.03125 has exponent -2, so one zero goes before its digits and the fraction starts "03125".
    fraction = std::string(static_cast<size_t>(-exponent - 1), '0') + mantissa;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // Free decimals are rounded to at most 7 places. Any other value of decimals must not be
  // negative.
  size_t keep = decimals == kRenderFreeDecimals ? 7 : static_cast<size_t>(decimals);
  if (fraction.size() > keep) {
    bool up = fraction[keep] >= '5';
    fraction.resize(keep);
    if (up) {
      // Carry through the fraction into the integer part.
      std::string all = integer + fraction;
      // 9.996 to 2 places: "9" and "99" join to "999", the nines turn to "000" and a 1 goes in
      // front. Splitting "1000" by the unchanged fraction length gives "10" and "00".
      size_t i = all.size();
      while (i > 0 && all[i - 1] == '9') all[--i] = '0';
      if (i == 0) all.insert(all.begin(), '1');
      else ++all[i - 1];
      integer = all.substr(0, all.size() - fraction.size());
      fraction = all.substr(all.size() - fraction.size());
    }
  }
  // Free decimals drop the zeros that rounding left behind; a fixed count is filled up with zeros,
  // so 2.5 to 2 places has the fraction "50".
  if (decimals == kRenderFreeDecimals)
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  else
    fraction.resize(keep, '0');
  // The integer part of zero is "0" and becomes empty here, the form that RenderNumberRow and
  // RenderDouble test for.
  size_t nonzero = integer.find_first_not_of('0');
  d.integer = nonzero == std::string::npos ? std::string() : integer.substr(nonzero);
  d.fraction = fraction;
  return d;
}

std::string RenderDate(const LanguageTables& t, int32_t month, int32_t day, int32_t year, int32_t row) {
  const GrammarRow* r = RowAt(t.date, row);
  if (r == nullptr) return {};
  // A month outside the table would index past its end; it is shown as entry 0 instead. Day and
  // year are written as given.
  if (month < 0 || month > 12) month = 0;
  std::string out;
  for (uint32_t word : r->words) {
    using namespace date;
    if (word == kSpace) {
      out.push_back(' ');
    } else if (word & kYYYY) {
      out += Number(year, 4);
    } else if (word & kYY) {
      // The second remainder keeps negative years in range: -1 gives 99.
      out += Number(((year % 100) + 100) % 100, 2);
    } else if (word & (kM | kMM)) {
      out += Number(month, word & kMM ? 2 : 0);
    } else if (word & (kMmmm | kMMMM)) {
      std::string name = t.months[static_cast<size_t>(month)].name;
      if (word & kMMMM)
        for (char& ch : name) ch = static_cast<char>(sys::Upper1252(static_cast<uint8_t>(ch)));
      out += name;
    } else if (word & (kMmm | kMMM)) {
      std::string name = t.months[static_cast<size_t>(month)].abbreviation;
      if (word & kMMM)
        for (char& ch : name) ch = static_cast<char>(sys::Upper1252(static_cast<uint8_t>(ch)));
      out += name;
    } else if (word & (kD | kDD)) {
      out += Number(day, word & kDD ? 2 : 0);
    } else {
      AppendKeyword(t.date, word, out);
    }
  }
  return out;
}

std::string RenderTime(const LanguageTables& t, int32_t hour, int32_t minute, int32_t second, int32_t row) {
  const GrammarRow* r = RowAt(t.time, row);
  if (r == nullptr) return {};
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int32_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
  bool pm = hour >= 12 && hour <= 23;
  std::string out;
  for (uint32_t word : r->words) {
    using namespace time;
    if (word == kSpace) {
      out.push_back(' ');
    } else if (word & kSeconds) {
      out += Number(second, 2);
    } else if (word & kMinutes) {
      out += Number(minute, 2);
    } else if (word & kHH24) {
      out += Number(hour, 2);
    } else if (word & kH24) {
      out += Number(hour, 0);
    } else if (word & kHour12) {
      out += Number(hour12, word & kHH ? 2 : 0);
    } else if (word & (kAmWords | kPmWords)) {
      // The hour chooses the keyword, not the word in the row, so a row with either word serves
      // both halves of the day.
      AppendKeyword(t.time, pm ? kPm : kAm, out);
    } else {
      AppendKeyword(t.time, word, out);
    }
  }
  return out;
}

std::string RenderLong(const LanguageTables& t, int32_t value, int32_t row) {
  const GrammarRow* r = RowAt(t.integer, row);
  if (r == nullptr) return {};
  DecimalDigits d;
  // Widened first, because the magnitude of -2147483648 does not fit 32 bits.
  int64_t magnitude = std::llabs(static_cast<int64_t>(value));
  if (magnitude != 0) d.integer = std::to_string(magnitude);
  return RenderNumberRow(t.integer, *r, value < 0, d, false);
}

std::string RenderDouble(const LanguageTables& t, double value, int32_t row) {
  const GrammarRow* r = RowAt(t.number, row);
  if (r == nullptr || !std::isfinite(value)) return {};
  int decimals = kRenderFreeDecimals;
  for (uint32_t word : r->words) {
    if (!IsDigitsWord(word)) continue;
    uint32_t field = Field(word, number::kDecimalShift);
    // Fixed counts are stored with 8 added, so 10 asks for 2 places. Other fields leave the
    // decimals free, and the last digits word with a fixed count decides.
    if (field >= 8 && field < number::kFreeDecimals) decimals = static_cast<int>(field - 8);
  }
  DecimalDigits d = FormatDecimal(value, decimals);
  bool withFraction = !d.fraction.empty();
  // A value that rounds to zero carries no sign.
  bool negative = value < 0 && (!d.integer.empty() || d.fraction.find_first_not_of('0') != std::string::npos);
  return RenderNumberRow(t.number, *r, negative, d, withFraction);
}

}  // namespace kelto::nl
