// Value pictures: compilers, picture texts, value readers and formatters.
// Nothing here fails: characters without a meaning are passed over.
#include "server/legacy/v3_picture.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kelto::legacy {

namespace {

// Compiles picture texts such as "dd.mm.yyyy" into small byte records, writes records back as
// text, and uses them to read and print dates, times, integers and decimals. Bytes 0 and 1 of a
// record hold its kind, low byte first, where 0 means unset; byte 2 holds flags, and date and
// decimal records add further bytes. The format initialisers copy a record, or the language's
// first picture when none is given, and the format functions print from that copy. Date and time
// values are packed into 32 bits, with the day or the seconds lowest.
uint16_t Kind(const uint8_t* record) { return static_cast<uint16_t>(record[0] | record[1] << 8); }
void SetKind(uint8_t* record, uint16_t kind) {
  record[0] = static_cast<uint8_t>(kind);
  record[1] = static_cast<uint8_t>(kind >> 8);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) {
  const auto u = static_cast<uint8_t>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u > 192;
}
bool IsDateLetter(char c) { return c == 'd' || c == 'D' || c == 'm' || c == 'M' || c == 'y' || c == 'Y'; }

// A separator fills up to five bytes and has no terminator when it uses them all, so the length
// has to be bounded.
std::string Separator(const uint8_t* at) {
  const auto* text = reinterpret_cast<const char*>(at);
  return std::string(text, strnlen(text, 5));
}

std::string UpperText(const V3Lang& lang, std::string text, bool first_only) {
  for (size_t i = 0; i < text.size() && (!first_only || i < 1); ++i) {
    text[i] = static_cast<char>(lang.upper(static_cast<uint8_t>(text[i])));
  }
  return text;
}

// One date picture against a text: false when it does not match.
bool MatchDate(const V3Lang& lang, const uint8_t* picture, std::string_view text, uint32_t* value) {
  // An unset picture matches nothing, which lets the caller go on to the next one.
  if (Kind(picture) == 0) return false;
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  const uint8_t flags = picture[2];
  uint32_t day = 0, month = 0, year = 0;
  // Text that ends early still matches, and the parts not reached stay 0: "24" against a day-first
  // picture gives day 24, month 0 and year 0. Anything after the third part is ignored.
  for (int k = 0; k < 3 && at < text.size(); ++k) {
    uint16_t number = 0;
    switch (picture[3 + k]) {
      case 1:
        if ((flags & kV3DateNumeric) != 0) {
          at = V3Digits_Read(text, at, &number);
          if (number > 12) return false;
          month = number;
        } else {
          std::string word;
          while (at < text.size() && IsLetter(text[at])) {
            // A name longer than any month's is collected to its end and
            // matches none.
            if (word.size() < 20) word += text[at];
            ++at;
          }
          month = static_cast<uint32_t>(V3Lang_MonthFromName(lang, word));
        }
        break;
      case 2:
        at = V3Digits_Read(text, at, &number);
        if (number > 31) return false;
        day = number;
        break;
      case 3:
        at = V3Digits_Read(text, at, &number);
        // A zero year is refused, and so is a missing one, because the digit reader returns 0 when
        // it finds no digits.
        if (number == 0) return false;
        // Two-digit years belong to the 1900s: 98 becomes 1998, and 5 becomes 1905.
        year = number < 100 ? number + 1900u : number;
        break;
      default:
        return false;  // the text has more parts than the picture
    }
    if (k < 2 && at < text.size()) {
      const std::string separator = Separator(picture + (k == 0 ? 7 : 12));
      // The separator must match character by character, unless the text ends inside it. Further
      // characters that are neither digits nor letters are then skipped, so extra spaces do no
      // harm.
      for (char c : separator) {
        if (at >= text.size()) break;
        if (text[at] != c) return false;
        ++at;
      }
    }
    while (at < text.size() && !IsDigit(text[at]) && !IsLetter(text[at])) ++at;
  }
  *value = (day & 31) | (month % 13) << 8 | year << 16;
  // The value is written only on a match. 24 December 1998 packs as 24 | 12 << 8 | 1998 << 16,
  // which is 0x07CE0C18.
  return true;
}

}  // namespace

// ---- Digits ----

std::string V3Digits_Write(uint32_t value, bool two) {
  // Only the low 16 bits are printed. With two set, 7 becomes "07", while longer numbers keep
  // their length.
  std::string text = std::to_string(value & 0xFFFF);
  if (two && text.size() == 1) text.insert(text.begin(), '0');
  return text;
}

// Returns the position after the digits. With no digit at the start position, the value is 0 and
// the position does not move, so callers can treat a part as optional. The value wraps at 16 bits:
// "70000" reads as 4464.
size_t V3Digits_Read(std::string_view text, size_t at, uint16_t* value) {
  uint16_t v = 0;
  while (at < text.size() && IsDigit(text[at])) {
    v = static_cast<uint16_t>(v * 10 + (text[at] - '0'));
    ++at;
  }
  *value = v;
  return at;
}

std::string V3Digits_Grouped(uint64_t value, char separator) {
  const std::string digits = std::to_string(value);
  if (separator == '\0') return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the number of digits still to come is a multiple of three. For
    // 1234567 that is before the 2 and before the 5; the i > 0 test keeps 123456 from starting
    // with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return out;
}

// Works on text already printed by printf. Leading padding or other non-digits are copied, the
// first run of digits is grouped, and in the rest only '.' is replaced. With '.' as separator and
// ',' as decimal, " 1234.50" becomes " 1.234,50".
std::string V3Number_Group(std::string_view printed, char separator, char decimal) {
  std::string out;
  size_t at = 0;
  while (at < printed.size() && !IsDigit(printed[at])) out += printed[at++];
  size_t end = at;
  while (end < printed.size() && IsDigit(printed[end])) ++end;
  const std::string_view digits = printed.substr(at, end - at);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && separator != '\0' && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  for (size_t i = end; i < printed.size(); ++i) out += printed[i] == '.' ? decimal : printed[i];
  return out;
}

// ---- Date pictures ----

void V3Picture_ParseDate(const V3Lang&, std::string_view text, uint8_t* record) {
  // Clearing first matters: a picture without any date letter leaves kind 0, and unused element
  // codes and separator bytes stay 0, which the readers take as absent.
  std::memset(record, 0, kV3DatePictureBytes);
  size_t at = 0;
  int elements = 0;
  uint8_t flags = 0;
  while (elements < 3) {
    while (at < text.size() && !IsDateLetter(text[at])) ++at;
    if (at >= text.size()) break;
    const char letter = text[at++];
    uint8_t kind = 0;
    if (letter == 'd' || letter == 'D') {
      kind = 2;
      if (at < text.size() && (text[at] == 'd' || text[at] == 'D')) flags |= kV3DateTwoDigitDay;
      while (at < text.size() && (text[at] == 'd' || text[at] == 'D')) ++at;
    } else if (letter == 'm' || letter == 'M') {
      kind = 1;
      // The case of the first two letters picks the style for names: "Mmm" capitalises the first
      // letter, "MMM" the whole name. The flag is also set for numeric months, where the numeric
      // test comes first and it has no effect.
      if (letter == 'M') flags |= at < text.size() && text[at] == 'M' ? kV3DateCapitals : kV3DateCapital;
      int more = 0;
      while (at < text.size() && (text[at] == 'm' || text[at] == 'M')) ++more, ++at;
      // The count excludes the first letter: "m" is a plain number, "mm" a two-digit number, "mmm"
      // a short name, and four or more letters a long name.
      if (more == 0) flags |= kV3DateNumeric;
      if (more == 1) flags |= kV3DateNumeric | kV3DateTwoDigitMonth;
      if (more == 2) flags |= kV3DateShortName;
    } else {
      kind = 3;
      int count = 1;
      while (at < text.size() && (text[at] == 'y' || text[at] == 'Y')) ++count, ++at;
      if (count > 2) flags |= kV3DateLongYear;
    }
    // Bytes 3 to 5 keep the order of the parts: 1 is month, 2 is day, 3 is year. "dd.mm.yyyy"
    // gives 2, 1, 3.
    record[3 + elements] = kind;
    if (elements < 2) {
      uint8_t* separator = record + (elements == 0 ? 7 : 12);
      // At most five characters are kept, at bytes 7 to 11 or 12 to 16. The excess is passed over
      // by the search for the next date letter.
      for (int n = 0; n < 5 && at < text.size() && !IsDateLetter(text[at]); ++n) separator[n] = static_cast<uint8_t>(text[at++]);
    }
    ++elements;
  }
  record[2] = flags;
  if (elements > 0) SetKind(record, kV3DatePictureBytes);
}

std::string V3Picture_FormatDate(const V3Lang&, const uint8_t* record) {
  std::string text;
  if (Kind(record) == 0) return text;
  const uint8_t flags = record[2];
  for (int k = 0; k < 3; ++k) {
    switch (record[3 + k]) {
      case 1:
        if ((flags & kV3DateNumeric) != 0) {
          text += (flags & kV3DateTwoDigitMonth) != 0 ? "mm" : "m";
        } else {
          const bool capitals = (flags & kV3DateCapitals) != 0;
          text += (flags & (kV3DateCapital | kV3DateCapitals)) != 0 ? 'M' : 'm';
          // The first letter is already written, so two more make a short name and three more a
          // long one. With capitals the results are "MMM" and "MMMM".
          text += std::string((flags & kV3DateShortName) != 0 ? 2 : 3, capitals ? 'M' : 'm');
        }
        break;
      case 2: text += (flags & kV3DateTwoDigitDay) != 0 ? "dd" : "d"; break;
      case 3: text += (flags & kV3DateLongYear) != 0 ? "yyyy" : "yy"; break;
      // An absent part skips its separator as well, since continue goes to the next round of the
      // loop.
      default: continue;
    }
    if (k < 2) text += Separator(record + (k == 0 ? 7 : 12));
  }
  return text;
}

// ---- Time, integer and decimal pictures ----

void V3Picture_ParseTime(const V3Lang&, std::string_view text, uint8_t* record) {
  // The kind is set whatever the text holds. Without an hour letter the flags stay 0, which is a
  // 12-hour picture with no seconds.
  SetKind(record, kV3TimePictureBytes);
  uint8_t flags = 0;
  size_t at = text.find_first_of("hH");
  if (at != std::string_view::npos) {
    if (text[at] == 'H') flags |= kV3Time24;
    ++at;
    if (at < text.size() && (text[at] == 'h' || text[at] == 'H')) flags |= kV3TimeTwoDigits;
    const size_t minutes = text.find_first_of("mM", at);
    if (minutes != std::string_view::npos) {
      at = minutes;
      while (at < text.size() && (text[at] == 'm' || text[at] == 'M')) ++at;
      // Seconds count only when they follow a minutes letter, so the search starts after the run
      // of m's.
      if (text.find('s', at) != std::string_view::npos) flags |= kV3TimeSeconds;
    }
  }
  record[2] = flags;
}

std::string V3Picture_FormatTime(const V3Lang& lang, const uint8_t* record) {
  if (Kind(record) == 0) return {};
  const uint8_t flags = record[2];
  std::string text((flags & kV3TimeTwoDigits) != 0 ? 2 : 1, (flags & kV3Time24) != 0 ? 'H' : 'h');
  // The record holds flags but no separators, so the language's own are written whatever the
  // picture text used. "HH.mm" comes back as "HH:mm" when the hour separator is ':'.
  if (lang.hour_separator() != '\0') text += lang.hour_separator();
  text += "mm";
  if ((flags & kV3TimeSeconds) != 0) {
    if (lang.minute_separator() != '\0') text += lang.minute_separator();
    text += "ss";
  }
  return text;
}

void V3Picture_ParseLong(const V3Lang& lang, std::string_view text, uint8_t* record) {
  SetKind(record, kV3LongPictureBytes);
  uint8_t flags = 0;
  for (char c : text) {
    if (c == '(' || c == ')') flags |= kV3LongParens;
    // A language without a thousands separator reports '\0'; the second test keeps a zero byte in
    // the text from matching it.
    if (c == lang.thousands() && c != '\0') flags |= kV3LongGrouped;
  }
  record[2] = flags;
}

std::string V3Picture_FormatLong(const V3Lang& lang, const uint8_t* record) {
  if (Kind(record) == 0) return {};
  std::string text;
  if ((record[2] & kV3LongParens) != 0) text += '(';
  if ((record[2] & kV3LongGrouped) != 0 && lang.thousands() != '\0') text += lang.thousands();
  if ((record[2] & kV3LongParens) != 0) text += ')';
  return text;
}

void V3Picture_ParseDouble(const V3Lang& lang, std::string_view text, uint8_t* record) {
  SetKind(record, kV3DoublePictureBytes);
  uint8_t flags = 0;
  // 127 stands for "no decimals given". The clamp at the end turns it into 17, the value that
  // later code takes as no precision.
  unsigned digits = 0, decimals = 127;
  bool after_point = false, in_run = false;
  const std::string currency = lang.currency();
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (IsDigit(c)) {
      if (!after_point) {
        // Digits before the decimal point give the field width and those after it the number of
        // decimals. With '.' as decimal point, "10.2" means width 10 and 2 decimals.
        digits = (digits * 10 + static_cast<unsigned>(c - '0')) % 256;
      } else {
        // A new run of digits after the point starts the count afresh, which also discards the
        // initial 127.
        if (!in_run) decimals = 0;
        decimals = (decimals * 10 + static_cast<unsigned>(c - '0')) % 256;
      }
      in_run = true;
      continue;
    }
    in_run = false;
    if (c == '(' || c == ')') {
      flags |= kV3DoubleParens;
    } else if (c == lang.thousands() && c != '\0') {
      flags |= kV3DoubleGrouped;
    } else if (c == lang.decimal_point() && c != '\0') {
      after_point = true;
    } else if (c == 'e' || c == 'E') {
      flags |= kV3DoubleExponent;
    } else if (c == '%') {
      flags |= kV3DoublePercent;
    } else if (!currency.empty() && c == currency[0] && text.substr(at, currency.size()) == currency) {
      flags |= kV3DoubleCurrency;
      // One less than the symbol's length, because the loop's own step covers the last character.
      at += currency.size() - 1;
    }
  }
  record[2] = flags;
  record[3] = static_cast<uint8_t>(digits > 17 ? 17 : digits);
  record[4] = static_cast<uint8_t>(decimals > 17 ? 17 : decimals);
}

std::string V3Picture_FormatDouble(const V3Lang& lang, const uint8_t* record) {
  if (Kind(record) == 0) return {};
  const uint8_t flags = record[2];
  std::string text;
  if ((flags & kV3DoubleParens) != 0) text += '(';
  if ((flags & kV3DoubleCurrency) != 0) text += lang.currency();
  // Width 0 means no minimum width and is left out; parsing the result gives 0 again.
  if (record[3] != 0) text += std::to_string(record[3]);
  if ((flags & kV3DoubleGrouped) != 0 && lang.thousands() != '\0') text += lang.thousands();
  if (lang.decimal_point() != '\0') text += lang.decimal_point();
  if (record[4] <= 16) text += std::to_string(record[4]);
  if ((flags & kV3DoubleExponent) != 0) text += 'e';
  if ((flags & kV3DoubleParens) != 0) text += ')';
  if ((flags & kV3DoublePercent) != 0) text += '%';
  return text;
}

// ---- Readers ----

uint32_t V3Value_ParseDate(const V3Lang& lang, const uint8_t* picture, std::string_view text) {
  uint32_t value = 0;
  // The caller's picture goes first, then the language's pictures in order up to the first unset
  // one. Order decides ambiguous input: "03/04/98" is 3 April under a day-first picture and 4
  // March under a month-first one. The result is 0 when nothing matches.
  if (picture != nullptr && MatchDate(lang, picture, text, &value)) return value;
  for (uint32_t i = 0; i < kV3LangPictureCount && Kind(lang.date_picture(i)) != 0; ++i) {
    if (MatchDate(lang, lang.date_picture(i), text, &value)) return value;
  }
  return 0;
}

uint32_t V3Value_ParseTime(const V3Lang& lang, const uint8_t*, std::string_view text) {
  if (text.empty()) return 0;
  size_t at = 0;
  while (at < text.size() && !IsDigit(text[at])) ++at;
  uint16_t hours = 0, minutes = 0, seconds = 0;
  at = V3Digits_Read(text, at, &hours);
  while (at < text.size() && (text[at] == ' ' || text[at] == lang.hour_separator())) ++at;
  at = V3Digits_Read(text, at, &minutes);
  while (at < text.size() && (text[at] == ' ' || text[at] == lang.minute_separator())) ++at;
  at = V3Digits_Read(text, at, &seconds);
  if (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    // The remainder must equal the language's marker exactly. "9:30:15 pm" with "pm" as marker
    // gives hour 21, 12 with the am marker becomes 0, and 12 with the pm marker stays 12.
    const std::string_view rest = text.substr(at);
    if (hours <= 11 && rest == lang.pm()) {
      hours = static_cast<uint16_t>(hours + 12);
    } else if (hours == 12 && rest == lang.am()) {
      hours = 0;
    }
  }
  // Parts out of range are reduced rather than refused, so hour 25 is stored as 1. 21:30:15 packs
  // as 15 | 30 << 8 | 21 << 16, which is 0x151E0F.
  return static_cast<uint32_t>(seconds % 60) | static_cast<uint32_t>(minutes % 60) << 8 |
         static_cast<uint32_t>(hours % 24) << 16;
}

int32_t V3Value_ParseLong(const V3Lang& lang, const uint8_t*, std::string_view text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  uint32_t value = 0;  // wraps as the stored 32-bit value does
  bool negative = false, digits = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (IsDigit(c)) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      digits = true;
    } else if ((c == '(' || c == '-') && !digits) {
      negative = true;
    } else if (c == ')' && digits) {
      negative = true;
    } else if (c == '+' || (c == lang.thousands() && c != '\0')) {
      continue;
    } else {
      // Reading stops at the first character without a role here and keeps what came before: "12
      // pieces" gives 12.
      break;
    }
  }
  // Negating in unsigned arithmetic is defined for every bit pattern, including the one for the
  // lowest 32-bit integer.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

void V3Value_ParseNumber(const V3Lang& lang, const uint8_t*, std::string_view text, double* result) {
  double value = 0, scale = 0;
  int16_t exponent = 0;
  bool exponent_mode = false, exponent_negative = false, negative = false, digits = false, percent = false;
  bool fraction = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (IsDigit(c)) {
      const int d = c - '0';
      if (exponent_mode) {
        // The uint16_t step makes a long exponent wrap at 16 bits instead of overflowing a signed
        // type.
        exponent = static_cast<int16_t>(static_cast<uint16_t>(exponent) * 10u + static_cast<unsigned>(d));
        // Exponent mode lasts for one run of digits; the fraction below ends the same way. In
        // "1.5e3" the fraction closes before the 'e', and the 3 goes to the exponent, giving 1500.
        if (at + 1 >= text.size() || !IsDigit(text[at + 1])) exponent_mode = false;
      } else if (fraction) {
        // The scale shrinks before use: for "1.25" the 2 is added times 0.1 and the 5 times 0.01.
        scale /= 10;
        value += d * scale;
        if (at + 1 >= text.size() || !IsDigit(text[at + 1])) fraction = false;
      } else {
        value = value * 10 + d;
      }
      digits = true;
    } else if (c == lang.decimal_point() && c != '\0') {
      fraction = true;
      scale = 1;
    } else if (c == lang.thousands() && c != '\0') {
      continue;
    } else if ((c == '(' && !digits) || (c == ')' && digits)) {
      negative = true;
    } else if (c == '-') {
      // After an 'e' the minus belongs to the exponent, so "-2e-3" sets both signs separately and
      // gives -0.002.
      if (exponent_mode) {
        exponent_negative = true;
      } else if (!digits) {
        negative = true;
      }
    } else if (c == 'e' || c == 'E') {
      exponent_mode = true;
    } else if (c == '%') {
      percent = true;
    }
  }
  const int power = exponent_negative ? -exponent : exponent;
  // Powers outside -306 to 307 are not applied and the value stays as read, so pow is never asked
  // for a result beyond the range of a double.
  if (power != 0 && power > -307 && power < 308) value *= std::pow(10.0, power);
  if (percent) value *= 0.01;
  *result = negative ? -value : value;
}

// ---- Formatters ----

void V3DateFormat_Init(V3DateFormat& format, const V3Lang& lang, const uint8_t* picture) {
  // The language is kept by pointer and must outlive the format. The picture is copied, so the
  // caller's record may go away afterwards.
  format.lang = &lang;
  const uint8_t* from = picture != nullptr && Kind(picture) != 0 ? picture : lang.date_picture(0);
  std::memcpy(format.picture, from, kV3DatePictureBytes);
}

std::string V3DateFormat_Format(const V3DateFormat& format, uint32_t value) {
  const V3Lang& lang = *format.lang;
  const uint8_t* p = format.picture;
  std::string text;
  if (Kind(p) == 0) return text;
  const uint8_t flags = p[2];
  const int day = static_cast<int>(value & 0xFF), month = static_cast<int>(value >> 8 & 0xFF);
  for (int k = 0; k < 3; ++k) {
    switch (p[3 + k]) {
      case 1:
        if ((flags & kV3DateNumeric) != 0) {
          text += V3Digits_Write(static_cast<uint32_t>(month), (flags & kV3DateTwoDigitMonth) != 0);
        } else {
          std::string name = (flags & kV3DateShortName) != 0 ? V3Lang_ShortMonthName(lang, month)
                                                             : V3Lang_LongMonthName(lang, month);
          // Capitals are applied to the name the language supplies, so a picture with neither flag
          // leaves that name's own case alone.
          if ((flags & kV3DateCapitals) != 0) {
            name = UpperText(lang, name, false);
          } else if ((flags & kV3DateCapital) != 0) {
            name = UpperText(lang, name, true);
          }
          text += name;
        }
        break;
      case 2: text += V3Digits_Write(static_cast<uint32_t>(day), (flags & kV3DateTwoDigitDay) != 0); break;
      case 3: {
        uint32_t year = value >> 16 & 0x7FFF;
        // A short year is cut to its last two digits and padded: 2005 prints as "05".
        if ((flags & kV3DateLongYear) == 0) year %= 100;
        text += V3Digits_Write(year, true);
        break;
      }
      default: continue;
    }
    if (k < 2) text += Separator(p + (k == 0 ? 7 : 12));
  }
  return text;
}

void V3TimeFormat_Init(V3TimeFormat& format, const V3Lang& lang, const uint8_t* picture) {
  format.lang = &lang;
  const uint8_t* from = picture != nullptr && Kind(picture) != 0 ? picture : lang.time_picture(0);
  std::memcpy(format.picture, from, kV3TimePictureBytes);
}

std::string V3TimeFormat_Format(const V3TimeFormat& format, uint32_t value) {
  const V3Lang& lang = *format.lang;
  if (Kind(format.picture) == 0) return {};
  const uint8_t flags = format.picture[2];
  uint32_t hours = value >> 16 & 0xFF;
  const uint32_t minutes = value >> 8 & 0xFF, seconds = value & 0xFF;
  std::string suffix;
  if ((flags & kV3Time24) == 0) {
    if (hours < 12) {
      // On the 12-hour clock, hour 0 prints as 12 with the am marker, 12 stays 12 with the pm
      // marker, and 13 becomes 1.
      if (hours == 0) hours = 12;
      suffix = lang.am();
    } else {
      if (hours > 12) hours -= 12;
      suffix = lang.pm();
    }
  }
  std::string text = V3Digits_Write(hours, (flags & kV3TimeTwoDigits) != 0);
  if (lang.hour_separator() != '\0') text += lang.hour_separator();
  text += V3Digits_Write(minutes, true);
  if ((flags & kV3TimeSeconds) != 0) {
    if (lang.minute_separator() != '\0') text += lang.minute_separator();
    text += V3Digits_Write(seconds, true);
  }
  if ((flags & kV3Time24) == 0) text += ' ' + suffix;
  return text;
}

void V3LongFormat_Init(V3LongFormat& format, const V3Lang& lang, const uint8_t* picture) {
  format.lang = &lang;
  const uint8_t* from = picture != nullptr && Kind(picture) != 0 ? picture : lang.long_picture(0);
  std::memcpy(format.picture, from, kV3LongPictureBytes);
}

std::string V3LongFormat_Format(const V3LongFormat& format, int32_t value) {
  const V3Lang& lang = *format.lang;
  const uint8_t flags = format.picture[2];
  const bool parens = (flags & kV3LongParens) != 0;
  std::string text;
  if (value < 0) {
    // Brackets in the picture override the language's choice of a leading or trailing minus; the
    // closing half below uses the same order of tests.
    if (parens) {
      text += '(';
    } else if (!lang.negative_after()) {
      text += '-';
    }
  }
  // Widening to 64 bits before negating lets -2147483648 become 2147483648, which does not fit in
  // an int32_t.
  const uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
  text += V3Digits_Grouped(magnitude, (flags & kV3LongGrouped) != 0 ? lang.thousands() : '\0');
  if (value < 0) {
    if (parens) {
      text += ')';
    } else if (lang.negative_after()) {
      text += '-';
    }
  }
  return text;
}

void V3NumberFormat_Init(V3NumberFormat& format, const V3Lang& lang, const uint8_t* picture) {
  format.lang = &lang;
  const uint8_t* from = picture != nullptr && Kind(picture) != 0 ? picture : lang.double_picture(0);
  std::memcpy(format.picture, from, kV3DoublePictureBytes);
}

std::string V3NumberFormat_Double(const V3NumberFormat& format, double value) {
  const V3Lang& lang = *format.lang;
  const uint8_t flags = format.picture[2];
  const unsigned digits = format.picture[3], decimals = format.picture[4];
  const bool negative = value < 0;
  // From here on only the magnitude is printed, and the sign is added by hand, since it may be
  // brackets or a trailing minus.
  if (negative) value = -value;
  if ((flags & kV3DoublePercent) != 0) value *= 100;
  const bool currency = (flags & kV3DoubleCurrency) != 0;
  std::string text;
  if (currency && !lang.currency_after()) text += lang.currency();
  if (negative) {
    if ((flags & kV3DoubleParens) != 0) {
      text += '(';
    } else if (!lang.negative_after()) {
      text += '-';
    }
  }
  // Width 10 and 2 decimals give "%10.2f". A decimals value of 17 leaves the precision out, so
  // printf uses its default of six.
  std::string directive = "%";
  if (digits != 0) directive += std::to_string(digits);
  if (decimals < 17) directive += "." + std::to_string(decimals);
  directive += (flags & kV3DoubleExponent) != 0 ? 'e' : 'f';
  // The first call only measures. The second may write size + 1 bytes, because its terminator
  // lands on the string's own closing zero.
  const int size = std::snprintf(nullptr, 0, directive.c_str(), value);
  std::string printed(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::snprintf(printed.data(), printed.size() + 1, directive.c_str(), value);
  // Grouping comes after the padding, so separators can make the text wider than the picture's
  // width.
  if ((flags & kV3DoubleGrouped) != 0) printed = V3Number_Group(printed, lang.thousands(), lang.decimal_point());
  text += printed;
  if (negative) {
    if ((flags & kV3DoubleParens) != 0) {
      text += ')';
    } else if (lang.negative_after()) {
      text += '-';
    }
  }
  if (currency && lang.currency_after()) text += lang.currency();
  if ((flags & kV3DoublePercent) != 0) text += '%';
  return text;
}

}  // namespace kelto::legacy
