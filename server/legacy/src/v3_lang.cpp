// The language page of a 3.x infobase: building it from a 3.1 module's
// tables, sort keys and their decoding, folding and month names.
// Locations 5260-5269.
#include "server/legacy/v3_lang.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_picture.h"

namespace kelto::legacy {

namespace {

// The order is fixed: V3Lang_LoadTables passes an element's position to ApplyTable, whose switch
// takes it as the table's kind. The picture tables stand last because their compilers read the
// page that the earlier tables have filled.
constexpr const char* kTables[] = {"SORT",      "UPPER2LOWER",        "CHARVALUES",         "AMPM",
                                   "RANKVALUES", "LONGMONTHNAMES",     "SHORTMONTHNAMES",    "DATEPICTURESTRINGS",
                                   "TIMEPICTURESTRINGS", "LONGPICTURESTRINGS", "DOUBLEPICTURESTRINGS"};

// Tables hold two-byte words, low byte first, and the high byte is dropped. The size is not
// checked here, so the caller compares it with the table's layout first.
uint8_t LowByte(const std::vector<uint8_t>& data, size_t word) { return data[2 * word]; }

// The NUL-terminated texts of a table, at most `limit`; a table that ends
// without a NUL ends its last text there.
std::vector<std::string> Texts(const std::vector<uint8_t>& data, size_t limit) {
  std::vector<std::string> texts;
  size_t at = 0;
  // An empty text between two NULs counts as a text of its own: the bytes a, NUL, NUL, b give "a",
  // "" and "b". Later texts therefore keep their index.
  while (at < data.size() && texts.size() < limit) {
    const auto* start = reinterpret_cast<const char*>(data.data()) + at;
    const size_t length = strnlen(start, data.size() - at);
    texts.emplace_back(start, length);
    // The extra one steps over the NUL. After an unterminated last text it leaves `at` one past
    // the end, which also stops the loop.
    at += length + 1;
  }
  return texts;
}

// Cuts the text to slot - 1 bytes and zeroes the rest, so the slot ends in a NUL and keeps nothing
// of its former content. With a slot of 20, a text of 25 bytes keeps 19. The slot must be at least
// 1, or slot - 1 wraps around.
void Put(uint8_t* page, uint32_t at, size_t slot, std::string_view text) {
  const size_t n = std::min(text.size(), slot - 1);
  std::memcpy(page + at, text.data(), n);
  std::memset(page + at + n, 0, slot - n);
}

using Compiler = void (*)(const V3Lang&, std::string_view, uint8_t*);

// The first text is always compiled, then the following ones while the next
// is not empty.
void CompilePictures(uint8_t* page, uint32_t at, size_t size, Compiler compile, const std::vector<uint8_t>& data) {
  const std::vector<std::string> texts = Texts(data, kV3LangPictureCount);
  // A view of the same page that is being written: the compilers see the characters and names
  // which earlier tables have already put there.
  const V3Lang lang(page);
  for (size_t i = 0; i < kV3LangPictureCount; ++i) {
    const std::string text = i < texts.size() ? texts[i] : std::string();
    // The slots after the first empty text are not written and keep what the page held before.
    if (i > 0 && text.empty()) break;
    compile(lang, text, page + at + size * i);
  }
}

[[noreturn]] void CannotLoad(const V3LangModule& module, uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kV3MsgLanguageInfo, module.file_name.c_str());
}

// Applies table `index` to the page; false when the table is missing or too
// short for its layout.
bool ApplyTable(size_t index, const std::vector<uint8_t>& data, uint8_t* page) {
  switch (index) {
    case 0:  // SORT: partner, primary, secondary, (unused) per byte value
      // 256 rows of four two-byte words, 2048 bytes in all; a longer table is accepted and its
      // tail ignored.
      if (data.size() < 256 * 8) return false;
      for (int c = 0; c < 256; ++c) {
        // An entry has six bytes: 0 is the partner, 2 the primary and 3 the secondary value. Bytes
        // 4 and 5 hold the chains that V3Lang_Init builds later from the primaries. For c = 65 the
        // source words are 260, 261 and 262.
        uint8_t* e = page + kV3LangChars + 6 * c;
        e[0] = LowByte(data, 4 * c);
        e[2] = LowByte(data, 4 * c + 1);
        e[3] = LowByte(data, 4 * c + 2);
      }
      return true;
    case 1:
      if (data.size() < 512) return false;
      for (int c = 0; c < 256; ++c) page[kV3LangFold + c] = LowByte(data, c);
      return true;
    case 2:  // CHARVALUES: ten values; an eleventh, when present, places the currency
      if (data.size() < 20) return false;
      for (size_t i = 0; i < 10; ++i) page[kV3LangThousands + i] = LowByte(data, i);
      // A table of only ten values leaves this byte of the page as it was.
      if (data.size() >= 22) page[kV3LangCurrencyAfter] = LowByte(data, 10);
      return true;
    case 3:
      if (data.size() < 16) return false;
      for (size_t i = 0; i < 8; ++i) page[kV3LangAm + i] = LowByte(data, i);
      page[kV3LangAm + 3] = 0;  // each text ends within its four bytes
      page[kV3LangPm + 3] = 0;
      return true;
    case 4:
      if (data.size() < 8) return false;
      for (size_t i = 0; i < 4; ++i) page[kV3LangRanks + i] = LowByte(data, i);
      return true;
    case 5:
    case 6: {
      // A table with fewer than twelve names is no error: the missing months get empty names,
      // which also clears their slots. Long names keep at most 19 bytes, short ones at most 3.
      const std::vector<std::string> names = Texts(data, 12);
      const bool long_names = index == 5;
      for (size_t m = 0; m < 12; ++m) {
        const std::string name = m < names.size() ? names[m] : std::string();
        if (long_names) {
          Put(page, kV3LangLongMonths + 20 * m, 20, name);
        } else {
          Put(page, kV3LangShortMonths + 4 * m, 4, name);
        }
      }
      return true;
    }
    case 7: CompilePictures(page, kV3LangDatePictures, kV3DatePictureBytes, V3Picture_ParseDate, data); return true;
    case 8: CompilePictures(page, kV3LangTimePictures, kV3TimePictureBytes, V3Picture_ParseTime, data); return true;
    case 9: CompilePictures(page, kV3LangLongPictures, kV3LongPictureBytes, V3Picture_ParseLong, data); return true;
    // Index 10, the last element of kTables, arrives here.
    default:
      CompilePictures(page, kV3LangDoublePictures, kV3DoublePictureBytes, V3Picture_ParseDouble, data);
      return true;
  }
}

}  // namespace

uint32_t V3Lang::options() const {
  // Assembled byte by byte, lowest first, so the page needs no alignment. The top byte is widened
  // to unsigned before the shift, as a value of 0x80 or more would reach the sign bit of an int.
  return static_cast<uint32_t>(page_[kV3LangOptions]) | page_[kV3LangOptions + 1] << 8 |
         page_[kV3LangOptions + 2] << 16 | static_cast<uint32_t>(page_[kV3LangOptions + 3]) << 24;
}

// The length is bounded by the slot, so a text that fills its slot without a NUL is still returned
// whole and nothing behind it is read.
std::string V3Lang::Text(uint32_t at, size_t slot) const {
  const auto* start = reinterpret_cast<const char*>(page_ + at);
  return std::string(start, strnlen(start, slot));
}

std::string V3Lang_ResourceName(std::string_view code, uint16_t code_page, std::string_view table) {
  std::string name(code);
  name += '_';
  // Code page 0 is named as 437: code "ASC", code page 0 and table "SORT" give "ASC_437_SORT". The
  // replacement affects the name only; V3Lang_Init stores the number it was given.
  name += std::to_string(code_page == 0 ? 437 : code_page);
  name += '_';
  name += table;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

void V3Lang_LoadTables(std::string_view code, uint16_t code_page, uint8_t* page, const V3LangModule& module) {
  // A module without a finder fails with its own location, which tells it apart from a missing or
  // short table at 5261.
  if (!module.find) CannotLoad(module, 5260);
  for (size_t i = 0; i < std::size(kTables); ++i) {
    std::optional<std::vector<uint8_t>> data = module.find(V3Lang_ResourceName(code, code_page, kTables[i]));
    // The first table that fails ends the load by an exception; the tables applied before it
    // remain in the page.
    if (!data || !ApplyTable(i, *data, page)) CannotLoad(module, 5261);
  }
}

void V3Lang_Init(uint8_t* page, std::string_view code, uint16_t code_page, uint32_t flags,
                 const V3LangModule& module) {
  // The tables must come first: the upper-case map below is derived from the fold table and the
  // chains from the primaries of SORT. The page is not cleared here, so bytes that no step writes
  // keep their content.
  V3Lang_LoadTables(code, code_page, page, module);
  page[kV3LangCodePage] = static_cast<uint8_t>(code_page);
  page[kV3LangCodePage + 1] = static_cast<uint8_t>(code_page >> 8);
  // The comparison is exact: only "ASC" in capitals stores 0.
  const uint16_t sort_keys = code == "ASC" ? 0 : 0xFFFF;
  page[kV3LangSortKeys] = static_cast<uint8_t>(sort_keys);
  page[kV3LangSortKeys + 1] = static_cast<uint8_t>(sort_keys >> 8);
  const uint32_t options = kV3LangBaseOptions | flags;
  // Written lowest byte first, the order in which V3Lang::options() reads them.
  for (int i = 0; i < 4; ++i) page[kV3LangOptions + i] = static_cast<uint8_t>(options >> (8 * i));
  page[6] = static_cast<uint8_t>(kV3PageLanguage);
  page[7] = 0;
  uint8_t* upper = page + kV3LangUpper;
  const uint8_t* fold = page + kV3LangFold;
  // Upper case starts as the identity, so characters without a partner map to themselves. The
  // chain bytes must be zero before the next loop, since it reads 0 as a free slot or the end of a
  // chain.
  for (int c = 0; c < 256; ++c) {
    upper[c] = static_cast<uint8_t>(c);
    page[kV3LangChars + 6 * c + 4] = 0;
    page[kV3LangChars + 6 * c + 5] = 0;
  }
  page[kV3LangChars] = page[kV3LangChars + 2] = page[kV3LangChars + 3] = 0;
  auto entry = [&](int c) { return page + kV3LangChars + 6 * c; };
  // Slot 0 is not given out as an overflow slot, because a link of 0 means the end of a chain.
  int free_slot = 1;
  for (int i = 1; i < 256; ++i) {
    // A character that folds to another one only supplies the way back: if 65 folds to 97,
    // upper[97] becomes 65. When several fold to the same character, the highest code wins. None
    // of them enters a chain, so V3Lang_FindChar yields folded characters on a page built here.
    if (fold[i] != i) {
      upper[fold[i]] = static_cast<uint8_t>(i);
      continue;
    }
    // The primary value is also the number of the slot where its chain begins. If characters 1 and
    // 2 both have primary 3, slot 3 takes 1; then 2 goes to free slot 1 and slot 3 links to it. An
    // overflow slot may be another primary's starting slot, so chains can merge and a search has
    // to check the primary of what it finds.
    const int primary = entry(i)[2];
    if (entry(primary)[4] == 0) {
      entry(primary)[4] = static_cast<uint8_t>(i);
      continue;
    }
    int last = primary;
    for (int steps = 0; entry(last)[5] != 0 && steps < 256; ++steps) last = entry(last)[5];
    while (free_slot < 256 && entry(free_slot)[4] != 0) ++free_slot;
    if (free_slot >= 256) continue;  // no slot left: the character stays out of the chains
    entry(last)[5] = static_cast<uint8_t>(free_slot);
    entry(free_slot)[4] = static_cast<uint8_t>(i);
  }
}

namespace {

// The sort key, or only its primary values when `head_only`.
std::string SortKey(const V3Lang& lang, std::string_view text, bool head_only) {
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  const uint8_t x = lang.rank_expand(), cm = lang.rank_contract(), n = lang.rank_neutral();
  std::string key;
  size_t i = 0;
  int counter = 0;
  // The counter follows the secondary values the text will need, an expansion counting twice. Once
  // it reaches 126 no further character is taken, and the rest of the text has no part in the key.
  while (i < text.size() && counter < 126) {
    const auto c = static_cast<uint8_t>(text[i]);
    const uint8_t* e = lang.entry(c);
    uint8_t secondary = e[3];
    ++i;
    if (e[2] != 0) key += static_cast<char>(e[2]);
    // An expansion: one character yields two primary values, its own and the partner byte.
    if (secondary == x) {
      key += static_cast<char>(e[0]);
      ++counter;
    }
    // A contraction: the character and the partner after it are consumed together, with 0xFF as
    // the second primary value. Without the partner behind it the character counts as an ordinary
    // one.
    if (secondary == cm && i < text.size() && static_cast<uint8_t>(text[i]) == e[0]) {
      key += '\xFF';
      ++i;
      secondary = n;
    }
    if (secondary != 0) ++counter;
  }
  if (head_only) return key;
  // Marks the end of the last part worth keeping. Neutral values do not move it, so a run of them
  // at the key's end is cut: secondaries n, s, n are written backwards as n, s, n, and the final n
  // goes.
  size_t end = key.size();
  // Starts at `i`, not at the text's end, so only characters whose primaries are in the key add
  // secondaries. V3Lang_KeyToText relies on the backward order.
  for (size_t j = i; j-- > 0;) {
    const auto c = static_cast<uint8_t>(text[j]);
    const uint8_t* e = lang.entry(c);
    uint8_t s = e[3];
    if (s == x) key += static_cast<char>(n);
    // A contracting character without its partner is written as neutral; V3Lang_FindChar makes up
    // for this with its second pass.
    if (s == cm && (j + 1 >= i || static_cast<uint8_t>(text[j + 1]) != e[0])) s = n;
    if (s != 0) key += static_cast<char>(s);
    if (s != n) end = key.size();
  }
  key.resize(end);
  return key;
}

}  // namespace

std::string V3Lang_SortKey(const V3Lang& lang, std::string_view text) { return SortKey(lang, text, false); }

std::string V3Lang_KeyHead(const V3Lang& lang, std::string_view text) {
  // Folding comes first in both cases, so texts differing only in case share a head. Without sort
  // keys the folded text itself serves as the head.
  const std::string folded = V3Lang_Folded(lang, text);
  return lang.uses_sort_keys() ? SortKey(lang, folded, true) : folded;
}

uint8_t V3Lang_FindChar(const V3Lang& lang, uint8_t primary, uint8_t secondary) {
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass looks for a contracting character, because one that stood alone was given
    // the neutral secondary in its key and would be missed by the exact search.
    const uint8_t wanted = pass == 0 ? secondary : lang.rank_contract();
    uint8_t slot = primary;
    // A damaged page may link its chains in a circle: no chain is longer
    // than the 256 entries.
    for (int steps = 0; steps < 256; ++steps) {
      const uint8_t c = lang.entry(slot)[4];
      if (c == 0) break;
      // The primary has to be compared as well, since a chain can run through slots holding
      // characters of other primaries.
      if (lang.entry(c)[2] == primary && lang.entry(c)[3] == wanted) return c;
      slot = lang.entry(slot)[5];
      if (slot == 0) break;
    }
  }
  return 0;
}

std::string V3Lang_KeyToText(const V3Lang& lang, std::string_view key) {
  key = key.substr(0, std::min(key.size(), key.find('\0')));
  const uint8_t low = lang.rank_low();
  size_t primaries = 0;
  while (primaries < key.size() && static_cast<uint8_t>(key[primaries]) >= low) ++primaries;
  // Secondary values are taken from the key's end backwards.
  size_t back = key.size();
  auto next_secondary = [&]() -> int { return back > primaries ? static_cast<uint8_t>(key[--back]) : -1; };
  std::string text;
  for (size_t i = 0; i < primaries; ++i) {
    const auto p = static_cast<uint8_t>(key[i]);
    const size_t after = primaries - i - 1;
    uint8_t s = lang.rank_neutral();
    // Neutral values cut from the key belong to the first characters, so a secondary is read only
    // when more remain than primaries follow. With three primaries and the secondaries n, s, the
    // first finds 2 > 2 false and is neutral, the second takes s and the third n.
    if (back - primaries > after) s = static_cast<uint8_t>(next_secondary());
    const uint8_t c = V3Lang_FindChar(lang, p, s);
    if (c != 0) text += static_cast<char>(c);
    // Both kinds occupy two primaries and two secondaries in the key, so the second of each is
    // passed over here.
    if (s == lang.rank_expand() || s == lang.rank_contract()) {
      ++i;
      next_secondary();
      if (s == lang.rank_contract() && c != 0) {
        const uint8_t second = V3Lang_FindChar(lang, lang.entry(c)[0], lang.rank_neutral());
        if (second != 0) text += static_cast<char>(second);
      }
    }
  }
  return text;
}

// Works in place on a NUL-terminated text. One byte replaces one byte, so the length returned is
// also that of the original.
size_t V3Lang_Fold(const V3Lang& lang, char* text) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) text[i] = static_cast<char>(lang.fold(static_cast<uint8_t>(text[i])));
  return i;
}

size_t V3Lang_Upper(const V3Lang& lang, char* text) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) text[i] = static_cast<char>(lang.upper(static_cast<uint8_t>(text[i])));
  return i;
}

std::string V3Lang_Folded(const V3Lang& lang, std::string_view text) {
  std::string out(text.substr(0, std::min(text.size(), text.find('\0'))));
  for (char& c : out) c = static_cast<char>(lang.fold(static_cast<uint8_t>(c)));
  return out;
}

// Orders by folded byte values, not by sort keys. The end of either text has to stop the loop even
// when the folds agree, or it would read on past the NUL.
int V3Lang_Compare(const V3Lang& lang, const char* a, const char* b) {
  for (size_t i = 0;; ++i) {
    const int fa = lang.fold(static_cast<uint8_t>(a[i])), fb = lang.fold(static_cast<uint8_t>(b[i]));
    if (fa != fb || a[i] == '\0' || b[i] == '\0') return fa - fb;
  }
}

size_t V3Lang_CommonPrefix(const V3Lang& lang, const char* a, const char* b) {
  size_t i = 0;
  while (a[i] != '\0' && b[i] != '\0' && lang.fold(static_cast<uint8_t>(a[i])) == lang.fold(static_cast<uint8_t>(b[i])))
    ++i;
  return i;
}

int V3Lang_MonthFromName(const V3Lang& lang, std::string_view word) {
  word = word.substr(0, std::min(word.size(), word.find('\0')));
  // A long month name has at most 19 bytes in its slot, so a longer word cannot match.
  if (word.size() >= 20) return 0;
  const std::string folded = V3Lang_Folded(lang, word);
  for (int m = 1; m <= 12; ++m) {
    if (folded == lang.short_month(m) || folded == lang.long_month(m)) return m;
  }
  return 0;
}

std::string V3Lang_ShortMonthName(const V3Lang& lang, int month) {
  return month >= 1 && month <= 12 ? lang.short_month(month) : "ERR";
}

std::string V3Lang_LongMonthName(const V3Lang& lang, int month) {
  return month >= 1 && month <= 12 ? lang.long_month(month) : "ERR";
}

// A null array is skipped; the others need kV3LangPictureCount rows each. Texts too long for a row
// are cut so that the NUL still fits.
void V3Lang_GetPictures(const V3Lang& lang, char (*date)[kV3PictureTextBytes], char (*time)[kV3PictureTextBytes],
                        char (*integer)[kV3PictureTextBytes], char (*decimal)[kV3PictureTextBytes]) {
  auto put = [](char* slot, const std::string& text) {
    const size_t n = std::min(text.size(), kV3PictureTextBytes - 1);
    std::memcpy(slot, text.data(), n);
    slot[n] = '\0';
  };
  for (uint32_t i = 0; i < kV3LangPictureCount; ++i) {
    if (date != nullptr) put(date[i], V3Picture_FormatDate(lang, lang.date_picture(i)));
    if (time != nullptr) put(time[i], V3Picture_FormatTime(lang, lang.time_picture(i)));
    if (integer != nullptr) put(integer[i], V3Picture_FormatLong(lang, lang.long_picture(i)));
    if (decimal != nullptr) put(decimal[i], V3Picture_FormatDouble(lang, lang.double_picture(i)));
  }
}

}  // namespace kelto::legacy
