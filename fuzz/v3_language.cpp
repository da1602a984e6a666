// 3.x language pages over any bytes: sort keys of a text and their decoding,
// decoding the text itself as a key, folding, comparison, month names, the
// picture texts of the page's 80 stored pictures and values formatted and
// read through them. A damaged page must never lead outside the page or the
// slots (its chains may link in a circle), nor hang.
//
// Input: the language page (4096 bytes, zero-filled when shorter), then a
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/legacy/v3_lang.h"
#include "server/legacy/v3_picture.h"

using namespace kelto::legacy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> page(4096, 0);
  std::memcpy(page.data(), data, size < 4096 ? size : 4096);
  const std::string text = size > 4096 ? std::string(reinterpret_cast<const char*>(data) + 4096, size - 4096) : "";
  const V3Lang lang(page.data());
  const std::string key = V3Lang_SortKey(lang, text);
  V3Lang_KeyToText(lang, key);
  V3Lang_KeyToText(lang, text);
  std::string folded = text.substr(0, text.find('\0'));
  if (V3Lang_Fold(lang, folded.data()) != folded.size()) std::abort();
  V3Lang_Upper(lang, folded.data());
  if (V3Lang_Compare(lang, folded.c_str(), text.c_str()) != 0 && V3Lang_CommonPrefix(lang, folded.c_str(), text.c_str()) > folded.size())
    std::abort();
  V3Lang_MonthFromName(lang, text);
  for (int m = 0; m <= 13; ++m) V3Lang_LongMonthName(lang, m), V3Lang_ShortMonthName(lang, m);
  char slots[4][kV3LangPictureCount + 1][kV3PictureTextBytes];
  std::memset(slots, 0x5A, sizeof slots);
  V3Lang_GetPictures(lang, slots[0], slots[1], slots[2], slots[3]);
  for (auto& kind : slots) {
    if (kind[kV3LangPictureCount][0] != 0x5A) std::abort();  // written past the slots
    for (uint32_t i = 0; i < kV3LangPictureCount; ++i) {
      if (memchr(kind[i], 0, kV3PictureTextBytes) == nullptr) std::abort();
    }
  }
  for (uint32_t i = 0; i < kV3LangPictureCount; ++i) {
    V3DateFormat date;
    V3DateFormat_Init(date, lang, lang.date_picture(i));
    V3Value_ParseDate(lang, date.picture, V3DateFormat_Format(date, 0x07CD0305u));
    V3TimeFormat time;
    V3TimeFormat_Init(time, lang, lang.time_picture(i));
    V3Value_ParseTime(lang, time.picture, V3TimeFormat_Format(time, 0x000C2233u));
    V3LongFormat integer;
    V3LongFormat_Init(integer, lang, lang.long_picture(i));
    V3Value_ParseLong(lang, integer.picture, V3LongFormat_Format(integer, -1234567));
    V3NumberFormat number;
    V3NumberFormat_Init(number, lang, lang.double_picture(i));
    double value = 0;
    V3Value_ParseNumber(lang, number.picture, V3NumberFormat_Double(number, -1.0e300), &value);
  }
  return 0;
}
