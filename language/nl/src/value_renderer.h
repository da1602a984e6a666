// Rendering of dates, times, integers and numbers through the pictures of a
// grammar's rows: the row's class words are written in order.
#pragma once

#include <cstdint>
#include <string>

#include "language/nl/src/language_tables.h"

namespace kelto::nl {

// Each returns the whole text; an empty text when the row does not exist.
std::string RenderDate(const LanguageTables& t, int32_t month, int32_t day, int32_t year, int32_t row);
std::string RenderTime(const LanguageTables& t, int32_t hour, int32_t minute, int32_t second, int32_t row);
std::string RenderLong(const LanguageTables& t, int32_t value, int32_t row);
std::string RenderDouble(const LanguageTables& t, double value, int32_t row);

// The digits of |value| in plain decimal form with `decimals` digits after
// the point (0-6), or, for kFreeDecimals, as many as the value needs up to 7;
// halves round up. Integer and fraction digits come back apart.
struct DecimalDigits {
  std::string integer;   // without leading zeros; empty for a zero integer part
  std::string fraction;  // without the point
};
inline constexpr int kRenderFreeDecimals = -1;
DecimalDigits FormatDecimal(double value, int decimals);

}  // namespace kelto::nl
