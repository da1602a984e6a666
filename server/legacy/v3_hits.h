// Hit ranges and excerpts in 3.x record text. The engine keeps no hit
// positions, so the hits of a record are found by scanning its 3.x text
// against the query's highlight terms; the excerpts of keyword-in-context
// pages are the stretches of words around them. Both come out as range
// lists for the decoder: ascending positions, each toggling (the first opens
// a range, the next closes it, exclusive).
//
// Positions count units as the decoder does: each character, single-byte
// code and item one unit; a popup (its item, its text and its marks) one
// unit whole, so that hits after a popup fall on the same text. Words inside
// a popup are not searched: no highlight could show there.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/legacy/v3_lang.h"
#include "server/legacy/v3_query.h"

namespace kelto::legacy {

// Condition operators (a the word or value, b the condition's).
inline constexpr uint16_t kV3HitPattern = 128, kV3HitBelow = 130, kV3HitUpTo = 131, kV3HitOther = 132,
                          kV3HitAbove = 133, kV3HitFrom = 134;
// A phrase word that may begin and end inside a text word.
inline constexpr uint16_t kV3HitInside = 139;
inline constexpr size_t kV3HitWordMax = 126, kV3HitFieldStack = 128, kV3HitPhraseMax = 64;

struct V3HitCondition {
  uint16_t op = 0;
  std::string text;     // word and text terms (folded)
  uint32_t integer = 0;  // integer, date and time fields
  double number = 0;     // decimal fields
};

struct V3HitPhraseWord {
  uint16_t kind = 0;
  std::string text;  // folded
};

struct V3HitPhrase {
  uint32_t span = 0;  // the most words from the first matched word to the last
  std::vector<V3HitPhraseWord> words;
};

struct V3HitTerm {
  uint32_t field = 0;
  uint16_t kind = 1;  // the field's value type: 1 text (word terms), 3 decimal, 2, 4, 5 32-bit values
  bool whole_field = false;
  std::vector<V3HitCondition> conditions;
  std::vector<V3HitPhrase> phrases;
};

// What the search asks of the infobase.
class V3HitContext {
 public:
  virtual ~V3HitContext() = default;
  // A field's value text read through its picture (a double for decimal
  // fields, else 32 bits); false when it does not parse.
  virtual bool ReadValue(uint32_t field, const std::string& text, uint32_t& value, double& number) = 0;

  const uint8_t* word_breaks = nullptr;  // 256 entries of 6 bytes
  const V3Lang* lang = nullptr;          // its fold map folds words
  uint32_t body_field = 0;               // the field every record's text stands in
  uint32_t note_ids[2] = {0, 0};         // marks followed by a number as text
  uint32_t popup_ids[2] = {0, 0};        // the fields popups open
};

// The hit ranges of a record's text (without its end mark) under the terms.
// Text that ends inside an item or a popup raises class 1, message 1026.
std::vector<uint32_t> V3RecordText_FindHits(V3HitContext& context, const std::vector<V3HitTerm>& terms,
                                            std::span<const uint8_t> text);

// The excerpt ranges around the hits: each begins at most `words` words
// before a hit and ends once more than `words` words have passed after the
// last hit it holds, or just after a paragraph code.
std::vector<uint32_t> V3RecordText_Excerpts(V3HitContext& context, std::span<const uint8_t> text,
                                            const std::vector<uint32_t>& hits, uint32_t words);

// The highlight terms of a parsed query: one entry per class item its word,
// comparison and class nodes name (words as conditions, values read through
// the item's field; a class node makes the whole field a hit), and its
// phrases and '/' windows as phrases of the entry of their first word, with
// a span of the distance plus one (a phrase: its words less one). `type`
// gives a class item's value type; `value` reads a value text (false: it
// does not parse, which raises the bad arguments message).
using V3TermType = std::function<uint16_t(uint32_t item)>;
using V3TermValue = std::function<bool(uint32_t item, const std::string& text, uint32_t& value, double& number)>;
std::vector<V3HitTerm> V3Query_BuildTermList(const std::vector<V3QueryNode>& nodes, const V3Lang* lang,
                                             const V3TermType& type, const V3TermValue& value);

}  // namespace kelto::legacy
