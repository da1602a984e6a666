// The names a test infobase offers the 3.x query parser: levels Normal,
// Book, Chapter and Section; the field Date, the highlighter Red, the
// destination Intro and the bookmark Mine; stems and synonyms of "colour";
// letters, digits and wildcards continue words.
#pragma once

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "server/legacy/v3_query.h"

namespace kelto::legacy::fixture {

inline constexpr uint32_t kText = 100, kNote = 200, kPopup = 300, kDest = 400, kMark = 450, kDate = 501, kRed = 601;

class FakeNames : public V3QueryNames {
 public:
  FakeNames() {
    text_class = kText;
    note_class = kNote;
    popup_class = kPopup;
    destination_class = kDest;
    bookmark_class = kMark;
    // Letters, digits and the wildcards continue words; nothing else does.
    for (int b = 0; b < 256; ++b) {
      const bool word = isalnum(b) || b == '*' || b == '?' || b == '$' || b == '%';
      breaks_[6 * b] = word ? 2 : 1;
      breaks_[6 * b + 1] = word ? 0xFF : 0;
    }
  }
  bool Level(std::string_view name, uint32_t& id) override {
    static const std::map<std::string, uint32_t, std::less<>> levels = {
        {"Normal", 0}, {"Book", 1}, {"Chapter", 2}, {"Section", 3}};
    auto it = levels.find(name);
    if (it == levels.end()) return false;
    id = it->second;
    return true;
  }
  std::string LevelName(uint32_t id) override {
    static const char* names[] = {"Normal", "Book", "Chapter", "Section"};
    return id < 4 ? names[id] : "?";
  }
  bool LevelBelow(uint32_t id, uint32_t& below) override {
    if (id == 0 || id >= 3) return false;
    below = id + 1;
    return true;
  }
  bool Field(std::string_view name, uint32_t& item) override {
    item = kDate;
    return name == "Date";
  }
  bool Highlighter(std::string_view name, uint32_t& item) override {
    item = kRed;
    return name == "Red";
  }
  uint32_t Destination(std::string_view name) override { return name == "Intro" ? 7 : 0; }
  uint32_t Bookmark(std::string_view name) override { return name == "Mine" ? 12 : 0; }
  bool Associations(std::string_view word, bool, std::vector<Association>& out) override {
    if (!dictionaries) return false;
    if (word == "colour") {
      out = {{".colours", 0x6000}, {"hue", 0x3000}, {"coloured", 0xF000}, {"tint", 0x1000}};
    }
    return true;
  }
  const uint8_t* WordBreaks() override { return breaks_; }
  bool dictionaries = true;

 private:
  uint8_t breaks_[1536] = {};
};

}  // namespace kelto::legacy::fixture
