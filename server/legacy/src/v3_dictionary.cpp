// The 3.x dictionary infobases of the query words' expansion.
#include "server/legacy/v3_dictionary.h"

#include <algorithm>

#include "server/legacy/v3_named_items.h"

namespace kelto::legacy {

std::string V3Dictionary_Collect(std::span<const uint8_t> text, uint32_t field, uint32_t second_field) {
  text = text.first(std::min(text.size(), kV3DictionaryTextBytes));
  std::string list, word;
  const bool whole = field == 0 && second_field == 0;
  int open = 0;
  auto end_word = [&] {
    if (word.empty()) return;
    if (list.size() + word.size() + 1 <= kV3WordListBytes) {
      list += word;
      list.push_back('\0');
    } else if (list.size() < kV3WordListBytes) {
      // The characters that fit; a terminator only while room remains.
      list += word.substr(0, kV3WordListBytes - list.size());
    }
    word.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = text[i++];
    if (b > 30) {
      if (!whole && open <= 0) continue;
      if (b == ' ' || b == ',' || b == '.') {
        end_word();
      } else {
        word.push_back(static_cast<char>(b));
      }
      continue;
    }
    if (b < 16) {
      end_word();
      continue;
    }
    // An item: its direction (or sub-code) byte and a length (one byte, or
    // two with the top bit of the first), then its data.
    end_word();
    if (i + 2 > text.size()) break;
    const uint8_t direction = text[i++];
    size_t length = text[i++];
    if (b != 16 && length >= 128) {
      if (i >= text.size()) break;
      length = ((length & 0x7F) << 8) | text[i++];
    }
    if (b == 16) {
      uint32_t id = 0;
      for (size_t k = 0; k < length && k < 4 && i + k < text.size(); ++k) id |= static_cast<uint32_t>(text[i + k]) << (8 * k);
      if (id != 0 && (id == field || id == second_field)) open += direction == 0 ? 1 : -1;
    }
    i += length;
  }
  end_word();
  return list;
}

V3Dictionary::V3Dictionary(V3InfobaseFiles& files, bool thesaurus, uint16_t field_kind)
    : index_(files), thesaurus_(thesaurus) {
  if (!V3Infobase_FindItemByName(files, "Word", field_kind, word_)) word_ = 0;
  if (thesaurus && !V3Infobase_FindItemByName(files, "Synonyms", field_kind, synonyms_)) synonyms_ = 0;
  // Stems search their Word field, else the text; synonyms their Word field.
  search_ = word_ != 0 ? word_ : (thesaurus ? 0 : index_.TextScope());
}

std::string V3Dictionary::Expand(const std::string& word) {
  if (search_ == 0 || word.empty()) return {};
  std::string words = word;
  words.push_back('\0');
  words.push_back('\0');
  auto hits = index_.Words(search_, words, nullptr);
  if (!hits) return {};
  hits->Rewind();
  V3PositionKey first;
  if (!hits->CurrentKey(first)) return {};
  const std::vector<uint8_t> text = index_.RecordText(first);
  // Synonyms collect the Word and Synonyms fields (the whole text without
  // a Synonyms field); stems their Word field (the whole text without one).
  if (thesaurus_) return V3Dictionary_Collect(text, synonyms_ != 0 ? word_ : 0, synonyms_);
  return V3Dictionary_Collect(text, word_, 0);
}

}  // namespace kelto::legacy
