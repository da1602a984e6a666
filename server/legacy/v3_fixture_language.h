// A 3.1 language module for tests and fixtures ("ENU", code page 1252): the
// tables a language page is built from, with ASCII and Latin-1 letters
// folded to lower case, primary values equal to the folded byte, neutral
// secondary values, an upper-case weight for capitals, and 'æ' (0xE6)
// expanding to "ae". Its month names are kept folded, as modules keep them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/legacy/v3_lang.h"

namespace kelto::legacy::testing {

inline constexpr uint8_t kTestRankLow = 32, kTestExpand = 2, kTestContract = 3, kTestNeutral = 1, kTestCase = 4;

inline uint8_t TestFold(int c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<uint8_t>(c + 32);
  return static_cast<uint8_t>(c);
}

inline std::vector<uint8_t> TestWords(const std::vector<int>& words) {
  std::vector<uint8_t> out;
  for (int w : words) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

inline std::vector<uint8_t> TestTexts(const std::vector<std::string>& texts) {
  std::vector<uint8_t> out;
  for (const std::string& t : texts) {
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  }
  return out;
}

// The tables by table name; `pictures` replaces the date pictures.
inline std::map<std::string, std::vector<uint8_t>> TestLanguageTables(
    std::vector<std::string> date_pictures = {"MMM d, yyyy", "dd/mm/yy", "m/d/yy", "mmmm d, yyyy", ""}) {
  std::map<std::string, std::vector<uint8_t>> t;
  std::vector<int> sort;
  for (int c = 0; c < 256; ++c) {
    int partner = 0, primary = c < 32 ? 0 : TestFold(c), secondary = c < 32 ? 0 : kTestNeutral;
    if (TestFold(c) != c) secondary = kTestCase;
    if (c == 0xE6) {  // 'æ' sorts as "ae"
      primary = 'a';
      partner = 'e';
      secondary = kTestExpand;
    }
    sort.insert(sort.end(), {partner, primary, secondary, 0});
  }
  t["SORT"] = TestWords(sort);
  std::vector<int> fold;
  for (int c = 0; c < 256; ++c) fold.push_back(TestFold(c));
  t["UPPER2LOWER"] = TestWords(fold);
  t["CHARVALUES"] = TestWords({',', '.', '?', ':', ':', 0, '$', 0, 0, 0, 0});
  t["AMPM"] = TestWords({'A', 'M', 0, 0, 'P', 'M', 0, 0});
  t["RANKVALUES"] = TestWords({kTestRankLow, kTestExpand, kTestContract, kTestNeutral});
  t["LONGMONTHNAMES"] = TestTexts({"january", "february", "march", "april", "may", "june", "july", "august",
                                   "september", "october", "november", "december"});
  t["SHORTMONTHNAMES"] =
      TestTexts({"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"});
  t["DATEPICTURESTRINGS"] = TestTexts(date_pictures);
  t["TIMEPICTURESTRINGS"] = TestTexts({"h:mm", "hh:mm:ss", "HH:mm", ""});
  t["LONGPICTURESTRINGS"] = TestTexts({"#,###", "#", "(#)", ""});
  t["DOUBLEPICTURESTRINGS"] = TestTexts({"$#,###.2", "0.2", "1.2e", ""});
  return t;
}

// A module serving the tables under their resource names for `code` and
// `code_page`; `asked` (when given) receives every name looked up.
inline V3LangModule TestModule(std::map<std::string, std::vector<uint8_t>> tables, std::string code = "ENU",
                               uint16_t code_page = 1252, std::vector<std::string>* asked = nullptr) {
  std::map<std::string, std::vector<uint8_t>> named;
  for (auto& [table, data] : tables) named[V3Lang_ResourceName(code, code_page, table)] = data;
  V3LangModule module;
  module.file_name = "Ibx" + code + "31.DLL";
  module.find = [named, asked](const std::string& name) -> std::optional<std::vector<uint8_t>> {
    if (asked != nullptr) asked->push_back(name);
    auto it = named.find(name);
    if (it == named.end()) return std::nullopt;
    return it->second;
  };
  return module;
}

// A language page built from the test module.
inline std::array<uint8_t, 4096> TestLanguagePage(std::string code = "ENU", uint16_t code_page = 1252) {
  std::array<uint8_t, 4096> page{};
  V3Lang_Init(page.data(), code, code_page, 0, TestModule(TestLanguageTables(), code, code_page));
  return page;
}

}  // namespace kelto::legacy::testing
