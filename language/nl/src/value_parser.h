// Parsing of dates, times, integers and numbers by a grammar: the text is cut
// into classed tokens, and the grammar's rows are matched against them; the
// longest complete row wins.
#pragma once

#include <cstdint>
#include <string_view>

#include "language/nl/nl.h"
#include "language/nl/src/language_tables.h"
#include "language/nl/src/word_breaker.h"

namespace kelto::nl {

// The flags of the word and value parsers (nl.h).
inline constexpr uint32_t kFlagComplete = NL_COMPLETE;
inline constexpr uint32_t kFlagStartHere = NL_START_HERE;
inline constexpr uint32_t kFlagWildcards = NL_WILDCARDS;
inline constexpr uint32_t kFlagGoWords = NL_MARK_GOWORDS;
inline constexpr uint32_t kFlagBackwards = NL_BACKWARDS;
inline constexpr uint32_t kFlagYear2000 = NL_YEAR_2000;
inline constexpr uint32_t kWordIsGoWord = NL_GOWORD;

struct ValueMatch {
  bool found = false;
  size_t start = 0;   // offset of the first matched token
  size_t length = 0;  // bytes of the matched tokens
};

struct DateValue : ValueMatch {
  int32_t month = 0, day = 0, year = 0;
};
struct TimeValue : ValueMatch {
  int32_t hour = 0, minute = 0, second = 0;
};
struct LongValue : ValueMatch {
  int32_t value = 0;
};
struct DoubleValue : ValueMatch {
  double value = 0;
  int32_t decimals = 0;  // digits after the decimal point
};

// Everything a value parse needs of the loaded module.
struct ParseContext {
  const LanguageTables& tables;
  IndexView index;
};

DateValue ParseDate(const ParseContext& c, std::string_view text, uint32_t flags);
TimeValue ParseTime(const ParseContext& c, std::string_view text, uint32_t flags);
LongValue ParseLong(const ParseContext& c, std::string_view text, uint32_t flags);
DoubleValue ParseDouble(const ParseContext& c, std::string_view text, uint32_t flags);

}  // namespace kelto::nl
