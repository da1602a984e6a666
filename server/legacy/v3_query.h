// The 3.x query language: the tokenizer, the parser that turns a query text
// into a list of query nodes in postfix order (terms first, each operator
// after its operands) with the infobase's names resolved as it goes, and the
// query map that writes each node back as a short piece of query text.
//
// A syntax error does not raise: it appends an error node with the prompt
// of the catalogue (3100 + n) and ends the parse; the nodes before it stay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::legacy {

// Node codes.
inline constexpr uint16_t kV3NodeError = 0;
inline constexpr uint16_t kV3NodeAnd = 32, kV3NodeOr = 33, kV3NodeXor = 34, kV3NodeNot = 64;
inline constexpr uint16_t kV3NodeLevelAnd = 37, kV3NodeLevelOr = 38, kV3NodeLevelXor = 39, kV3NodeLevelScope = 65;
inline constexpr uint16_t kV3NodeNear = 96;    // '@' n: the words within n, in any order
inline constexpr uint16_t kV3NodeWithin = 97;  // '/' n: in order within n; 0 an exact phrase
inline constexpr uint16_t kV3NodeWord = 128;
inline constexpr uint16_t kV3NodeEqual = 129, kV3NodeLess = 130, kV3NodeLessEqual = 131, kV3NodeNotEqual = 132,
                          kV3NodeGreater = 133, kV3NodeGreaterEqual = 134;
inline constexpr uint16_t kV3NodeLevel = 135, kV3NodeGroup = 136, kV3NodeHasClass = 137, kV3NodeNonWord = 139;
inline constexpr uint16_t kV3NodeHeading = 256;

inline constexpr size_t kV3TermMax = 127;
inline constexpr size_t kV3ExpansionBytes = 1024;

struct V3QueryNode {
  uint16_t code = kV3NodeError;
  // A level id, a class item, or for 96 and 97 the node count in the high
  // 16 bits and the distance in the low 16.
  uint32_t value = 0;
  // The node's text: a term, a value, a heading, a message; a word expanded
  // by the dictionaries holds its words each ended by a zero byte.
  std::string text;
  int32_t hits = -1;  // written back by the evaluator
  std::string scope;  // the level, field, highlighter or group it belongs to
  size_t source = 0;  // where its token starts in the query text
  uint16_t source_length = 0;
};

// What the parser asks of the open infobase. Lookups answer false for a
// name that is not there; any other failure raises.
class V3QueryNames {
 public:
  virtual ~V3QueryNames() = default;
  virtual bool Level(std::string_view name, uint32_t& id) = 0;
  // The name of a level id (0 the normal level).
  virtual std::string LevelName(uint32_t id) = 0;
  // The level below a level in the level table; false at the deepest.
  virtual bool LevelBelow(uint32_t id, uint32_t& below) = 0;
  virtual bool Field(std::string_view name, uint32_t& class_item) = 0;
  virtual bool Highlighter(std::string_view name, uint32_t& class_item) = 0;
  // The number of a destination or bookmark, 0 when there is none.
  virtual uint32_t Destination(std::string_view name) = 0;
  virtual uint32_t Bookmark(std::string_view name) = 0;
  // The word's associated words and their kinds from the dictionaries of
  // word forms (`stems`, for "%") or of synonyms (for "$"); false when the
  // dictionaries cannot be used.
  struct Association {
    std::string word;
    uint32_t kind = 0;
  };
  virtual bool Associations(std::string_view word, bool stems, std::vector<Association>& out) = 0;
  // The word-break table (256 entries of 6 bytes) of the infobase.
  virtual const uint8_t* WordBreaks() = 0;

  // The reserved class items of the infobase.
  uint32_t text_class = 0, note_class = 0, popup_class = 0, destination_class = 0, bookmark_class = 0;
};

struct V3Partition {
  uint32_t words[4] = {};
};

// Parses a query text; the list is never empty.
std::vector<V3QueryNode> V3QueryParser_Parse(V3QueryNames& names, std::string_view query, V3Partition& partition);

// The query map: kind 0 an error (arity 0), 1 a term (arity 0), 2 an
// operator (arity 1 or 2); stops when the callback answers 0.
using V3MapCallback = std::function<int(int kind, int arity, const std::string& text, int32_t hits)>;
void V3Query_EnumMap(const std::vector<V3QueryNode>& nodes, uint32_t text_class, const V3MapCallback& callback);

}  // namespace kelto::legacy
