// 3.x value pictures over any texts: a picture text compiled by each of the
// four compilers and written back, that text compiled again to a picture
// that writes it unchanged, and a value text read through each compiled picture and the
// value formatted. Compilers and readers never fail; nothing may read past
// the records or the texts.
//
// Input: the picture text, a NUL, the value text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_picture.h"

using namespace kelto::legacy;

namespace {

const std::array<uint8_t, 4096>& Page() {
  static const std::array<uint8_t, 4096> page = testing::TestLanguagePage();
  return page;
}

template <size_t N, class Parse, class Format>
void RoundTrip(const V3Lang& lang, const std::string& picture, uint8_t (&record)[N], Parse parse, Format format) {
  std::memset(record, 0, N);
  parse(lang, picture, record);
  const std::string text = format(lang, record);
  uint8_t again[N] = {};
  parse(lang, text, again);
  // A picture text written back is a fixed point: it compiles to a picture
  // that writes the same text.
  if (format(lang, again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string picture = input.substr(0, nul);
  const std::string value = nul == std::string::npos ? "" : input.substr(nul + 1);
  const V3Lang lang(Page().data());
  uint8_t date[kV3DatePictureBytes], time[kV3TimePictureBytes], integer[kV3LongPictureBytes],
      decimal[kV3DoublePictureBytes];
  RoundTrip(lang, picture, date, V3Picture_ParseDate, V3Picture_FormatDate);
  RoundTrip(lang, picture, time, V3Picture_ParseTime, V3Picture_FormatTime);
  RoundTrip(lang, picture, integer, V3Picture_ParseLong, V3Picture_FormatLong);
  RoundTrip(lang, picture, decimal, V3Picture_ParseDouble, V3Picture_FormatDouble);
  V3DateFormat df;
  V3DateFormat_Init(df, lang, date);
  const uint32_t d = V3Value_ParseDate(lang, date, value);
  V3DateFormat_Format(df, d);
  V3TimeFormat tf;
  V3TimeFormat_Init(tf, lang, time);
  V3TimeFormat_Format(tf, V3Value_ParseTime(lang, time, value));
  V3LongFormat lf;
  V3LongFormat_Init(lf, lang, integer);
  V3LongFormat_Format(lf, V3Value_ParseLong(lang, integer, value));
  V3NumberFormat nf;
  V3NumberFormat_Init(nf, lang, decimal);
  double number = 0;
  V3Value_ParseNumber(lang, decimal, value, &number);
  V3NumberFormat_Double(nf, number);
  return 0;
}
