// The 3.x dictionary infobases that expand a query word ending in "$"
// (synonyms, from the thesaurus infobase with its fields "Word" and
// "Synonyms") or "%" (word forms, from the stem infobase with its field
// "Word"): the word is looked up in the dictionary's field, and the words of
// the first record found become the word's list.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "server/legacy/v3_index.h"

namespace kelto::legacy {

// The room of an expanded word list, terminators included.
inline constexpr size_t kV3WordListBytes = 1024, kV3DictionaryTextBytes = 2048;

// Collects the words of a dictionary record's 3.x text as a run of
// NUL-terminated words: inside the field (or either of the two fields) when
// one is given, else from the whole text; a space, "," or "." ends a word;
// what does not fit in the list's room is dropped.
std::string V3Dictionary_Collect(std::span<const uint8_t> text, uint32_t field, uint32_t second_field);

class V3Dictionary {
 public:
  // `thesaurus`: the synonyms dictionary, else the stems. Fields are found
  // by name among the infobase's items of kind `field_kind`.
  V3Dictionary(V3InfobaseFiles& files, bool thesaurus, uint16_t field_kind);
  // False when the dictionary lacks what its kind needs (the thesaurus its
  // "Word" field, the stems their text class).
  bool usable() const { return search_ != 0; }
  // The word's list (NUL-terminated words), or empty when the dictionary
  // has no record for it.
  std::string Expand(const std::string& word);

 private:
  V3InfobaseIndex index_;
  bool thesaurus_;
  uint32_t word_ = 0, synonyms_ = 0, search_ = 0;
};

}  // namespace kelto::legacy
