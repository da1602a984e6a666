// The language of a 3.x infobase: its language page (page type 6, named by
// root 8 of the infobase's container), written once when the infobase is
// made and read in place ever after, so an existing infobase needs no
// language module to be opened, sorted or searched. The page gives case
// folding, comparison under folding, the sort keys of B-tree keys and their
// decoding, month names, AM and PM texts, the separators and signs of typed
// values, the option flags that make record-text codes word separators, and
// 20 default pictures of each value kind (v3_picture.h).
//
// Page layout (little-endian; cannot be changed without a compatibility
// break): 8 code page, 10 uses-sort-keys flag, 12 character table (256 x 6:
// partner, -, primary, secondary, chain head, chain link), 1548 fold map,
// 1804 upper map, 2060 long month names (12 x 20), 2300 short month names
// (12 x 4), 2348 AM, 2352 PM, 2356 thousands separator, 2357 decimal point,
// 2359 hour-minute and 2360 minute-second separators, 2361 negative sign
// after, 2362 currency (4), 2366 currency after, 2368 option flags, 2372 rank
// values (low, expansion, contraction, neutral), 2376 date pictures (20 x
// 18), 2736 time (20 x 4), 2816 integer (20 x 4), 2896 decimal (20 x 6).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::legacy {

inline constexpr uint32_t kV3LangCodePage = 8, kV3LangSortKeys = 10, kV3LangChars = 12, kV3LangFold = 1548,
                          kV3LangUpper = 1804, kV3LangLongMonths = 2060, kV3LangShortMonths = 2300,
                          kV3LangAm = 2348, kV3LangPm = 2352, kV3LangThousands = 2356, kV3LangDecimal = 2357,
                          kV3LangHourSep = 2359, kV3LangMinuteSep = 2360, kV3LangNegativeAfter = 2361,
                          kV3LangCurrency = 2362, kV3LangCurrencyAfter = 2366, kV3LangOptions = 2368,
                          kV3LangRanks = 2372, kV3LangDatePictures = 2376, kV3LangTimePictures = 2736,
                          kV3LangLongPictures = 2816, kV3LangDoublePictures = 2896;
inline constexpr uint32_t kV3LangPictureCount = 20;
inline constexpr uint32_t kV3LangBaseOptions = 0x00010F00;
// The slot width of the picture texts that V3Lang_GetPictures hands out.
inline constexpr size_t kV3PictureTextBytes = 16;

// A language page read in place (4096 bytes the caller keeps alive).
class V3Lang {
 public:
  explicit V3Lang(const uint8_t* page) : page_(page) {}
  const uint8_t* page() const { return page_; }

  uint16_t code_page() const { return Word(kV3LangCodePage); }
  bool uses_sort_keys() const { return Word(kV3LangSortKeys) != 0; }
  uint32_t options() const;
  const uint8_t* entry(uint8_t c) const { return page_ + kV3LangChars + 6u * c; }
  uint8_t fold(uint8_t c) const { return page_[kV3LangFold + c]; }
  uint8_t upper(uint8_t c) const { return page_[kV3LangUpper + c]; }
  uint8_t rank_low() const { return page_[kV3LangRanks]; }
  uint8_t rank_expand() const { return page_[kV3LangRanks + 1]; }
  uint8_t rank_contract() const { return page_[kV3LangRanks + 2]; }
  uint8_t rank_neutral() const { return page_[kV3LangRanks + 3]; }
  char thousands() const { return static_cast<char>(page_[kV3LangThousands]); }
  char decimal_point() const { return static_cast<char>(page_[kV3LangDecimal]); }
  char hour_separator() const { return static_cast<char>(page_[kV3LangHourSep]); }
  char minute_separator() const { return static_cast<char>(page_[kV3LangMinuteSep]); }
  bool negative_after() const { return page_[kV3LangNegativeAfter] != 0; }
  bool currency_after() const { return (page_[kV3LangCurrencyAfter] & 1) != 0; }
  // The stored texts, each cut at its slot.
  std::string am() const { return Text(kV3LangAm, 4); }
  std::string pm() const { return Text(kV3LangPm, 4); }
  std::string currency() const { return Text(kV3LangCurrency, 4); }
  std::string long_month(int month) const { return Text(kV3LangLongMonths + 20u * (month - 1), 20); }
  std::string short_month(int month) const { return Text(kV3LangShortMonths + 4u * (month - 1), 4); }
  // The compiled default pictures (records of v3_picture.h).
  const uint8_t* date_picture(uint32_t i) const { return page_ + kV3LangDatePictures + 18 * i; }
  const uint8_t* time_picture(uint32_t i) const { return page_ + kV3LangTimePictures + 4 * i; }
  const uint8_t* long_picture(uint32_t i) const { return page_ + kV3LangLongPictures + 4 * i; }
  const uint8_t* double_picture(uint32_t i) const { return page_ + kV3LangDoublePictures + 6 * i; }

 private:
  uint16_t Word(uint32_t at) const { return static_cast<uint16_t>(page_[at] | page_[at + 1] << 8); }
  std::string Text(uint32_t at, size_t slot) const;
  const uint8_t* page_;
};

// ---- Building a page ----

// The tables of a 3.1 language module: named data, looked up by the name
// "<code>_<code page>_<table>" upper-cased as a whole (437 for code page 0).
// The file name is what a failure names.
struct V3LangModule {
  std::string file_name;
  std::function<std::optional<std::vector<uint8_t>>(const std::string& name)> find;
};
// The name a table is looked up by.
std::string V3Lang_ResourceName(std::string_view code, uint16_t code_page, std::string_view table);
// Builds a language page in `page` (4096 bytes, zero-filled by the caller):
// loads the 11 tables, then sets the code page, the uses-sort-keys flag (0
// for "ASC"), the option flags (0x00010F00 | flags) and the page type, and
// links the upper map and the primary-value chains. A missing or short table
// raises class 1, 4134 naming the module; the tables before it stay applied.
void V3Lang_Init(uint8_t* page, std::string_view code, uint16_t code_page, uint32_t flags,
                 const V3LangModule& module);
// Loads the 11 tables into the page in order (the builder's first step).
void V3Lang_LoadTables(std::string_view code, uint16_t code_page, uint8_t* page, const V3LangModule& module);

// ---- Keys, folding, comparison ----

// The sort key of a text (up to its first NUL): primary values, then the
// secondary values in reverse order, trailing neutral values cut.
std::string V3Lang_SortKey(const V3Lang& lang, std::string_view text);
// The part of a text's stored name form that every name beginning with the
// text shares: the primary values of its sort key (the folded text when the
// language has no sort keys). Walks over folded names position at it.
std::string V3Lang_KeyHead(const V3Lang& lang, std::string_view text);
// The text of a sort key, in folded form (the caller restores capitals).
std::string V3Lang_KeyToText(const V3Lang& lang, std::string_view key);
// The character of a primary and secondary value (the contraction marker
// tried second); 0 when there is none.
uint8_t V3Lang_FindChar(const V3Lang& lang, uint8_t primary, uint8_t secondary);
// Folds (upper-cases) a NUL-terminated text in place; answers the position
// of its NUL.
size_t V3Lang_Fold(const V3Lang& lang, char* text);
size_t V3Lang_Upper(const V3Lang& lang, char* text);
std::string V3Lang_Folded(const V3Lang& lang, std::string_view text);
// fold(a[i]) - fold(b[i]) at the first difference or the end of either.
int V3Lang_Compare(const V3Lang& lang, const char* a, const char* b);
size_t V3Lang_CommonPrefix(const V3Lang& lang, const char* a, const char* b);

// ---- Months and pictures ----

// 1 to 12 when the folded word is a month's short or long name, else 0.
int V3Lang_MonthFromName(const V3Lang& lang, std::string_view word);
// The name, or "ERR" for a month outside 1 to 12.
std::string V3Lang_ShortMonthName(const V3Lang& lang, int month);
std::string V3Lang_LongMonthName(const V3Lang& lang, int month);
// Writes the 20 pictures of each kind whose array is not null as picture
// texts into consecutive 16-byte slots; a text longer than a slot holds is
// cut to 15 characters and its NUL.
void V3Lang_GetPictures(const V3Lang& lang, char (*date)[kV3PictureTextBytes], char (*time)[kV3PictureTextBytes],
                        char (*integer)[kV3PictureTextBytes], char (*decimal)[kV3PictureTextBytes]);

}  // namespace kelto::legacy
