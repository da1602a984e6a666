// The query language: the one internal language in which the servers take
// queries. A query is a bracket list (bracket_tokenizer.h) of operator items
// whose leaves are text terms:
//
//     [selected][partition,Chapter][or: cats [field,Title:dogs]]
//     [rank,10:[domain:[field,Title:x]][sum:a b]]
//
// The query tokenizer holds the operator keywords and the grammar: routines
// that each accept one class of operand, enforced while the text is read, so
// that a malformed query ends at the exact token, with the exact code, that a
// user is shown. What the operators mean (query nodes, scopes, words) is the
// query parser's, which derives from the query tokenizer and builds as the
// items are reported to OnItem.
//
// Every failure is one code (the table below), an offset into the query text
// and a length; QueryLanguage_MessageId gives its message and
// QueryTokenizer::ErrorText the finished text a user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/query/bracket_tokenizer.h"

namespace kelto::query {

// ---- Operator keywords ----
// The item ids the parser sees and the item types that query nodes keep:
// stored with compiled queries and seen by clients, they cannot change.
enum QueryKeyword : int32_t {
  kQueryRank = 6,
  kQuerySum,
  kQueryDomain,
  kQueryScalar,
  kQueryMerge,  // 10
  kQueryApproxPhrase,
  kQueryOrderedProx,
  kQueryWindowProx,
  kQueryParaOrderedProx,
  kQueryParaWindowProx,  // 15
  kQueryField,
  kQueryHighlighter,
  kQueryGroup,
  kQueryDestination,
  kQueryBookmark,  // 20
  kQueryAnd,
  kQueryOr,
  kQueryXor,
  kQueryNot,
  kQueryHeadings,  // 25
  kQueryRecordProx,
  kQueryLevelProx,
  kQueryParents,
  kQueryAddParents,
  kQueryChildren,  // 30
  kQueryTocHeadings,
  kQueryTocNode,
  kQueryLess,          // "<"
  kQueryGreater,       // ">"
  kQueryLessEqual,     // "<=", 35
  kQueryGreaterEqual,  // ">="
  kQueryPartition,
  kQuerySelected,
  kQueryError,    // flagged: consumed by the scanner
  kQueryComment,  // flagged, 40
  kQueryUnknown,  // 41: a name that is no operator
};

// ---- Error codes ----
// Codes 1-11 are the tokenizer's own. Seen by callers and tied to the
// message ids below: they cannot change.
enum QueryErrorCode : int32_t {
  kQeNone = 0,
  kQeTextExpected = 1,
  kQeIdExpected = 2,
  kQeIntegerExpected = 3,
  kQeIdOrIntegerExpected = 4,
  kQeNameExpected = 5,
  kQeIdOrNameExpected = 6,
  kQeIntegerOrNameExpected = 7,
  kQeValueExpected = 8,  // id, integer or name
  kQeCloseExpected = 9,
  kQeEndExpected = 10,
  kQeOutOfMemory = 11,
  kQePartitionOrSetExpected = 12,
  kQeSetExpected = 13,
  kQeBooleanSetExpected = 14,
  kQeProximitySetExpected = 15,
  kQeLocationSetExpected = 16,
  kQeTermSetExpected = 17,
  kQeFieldSetExpected = 18,
  kQeSumExpected = 19,
  kQeDomainOrSumExpected = 20,
  kQeBeliefValueExpected = 21,
  kQeRankedLocationSetExpected = 22,
  kQeRankedTermSetExpected = 23,
  kQeErrorItem = 24,  // an [error,N:text] item: its raw text is the message
  kQeFieldNotFound = 25,
  kQeHighlighterNotFound = 26,
  kQeGroupNotFound = 27,
  kQeBookmarkNotFound = 28,
  kQeDestinationNotFound = 29,
  kQeLevelNotFound = 30,
  kQeHeadingNotFound = 31,
  kQeWildcardInCompare = 32,
  kQeWildcardInFieldName = 33,
  kQeWildcardInHighlighterName = 34,
  kQeWildcardInHeading = 35,
  kQeTooManyHeadings = 36,
  kQeStackOverflow = 37,
  kQeInvalidFieldId = 38,
  kQeInvalidHighlighterId = 39,
  kQeInvalidGroupId = 40,
  kQeInvalidLevelId = 41,
  kQeInvalidBookmarkId = 42,
  kQeInvalidDestinationId = 43,
  kQeInvalidTocNodeId = 44,
  kQeInvalidDate = 45,
  kQeInvalidTime = 46,
  kQeInvalidLong = 47,
  kQeInvalidDouble = 48,
  kQeInvalidUser = 49,
  kQeProximityInNonText = 50,
  kQeNonTextInRanked = 51,
};
inline constexpr int32_t kQueryErrorCodes = 52;  // codes 0-51

static_assert(kQeCloseExpected == kBracketCloseExpected && kQeEndExpected == kBracketEndExpected &&
              kQeTextExpected == kBracketTextExpected && kQeOutOfMemory == kBracketOutOfMemory);

// The message id of a code; 0 for 0, 24 and codes outside the table.
uint32_t QueryLanguage_MessageId(int32_t code);

// The keyword of an operator id (6-40), lower case; empty for other ids.
const char* QueryLanguage_Keyword(int32_t id);

// Operator items that hold operands may nest this deep; one more is code 37.
inline constexpr int32_t kQueryMaxNesting = 30;
// Longest name insert of an error text and longest error-item message.
inline constexpr size_t kQueryNameInsertChars = 128;
inline constexpr size_t kQueryErrorItemChars = 512;

// QueryTokenizer_Init: 200 chains, the operator keywords, and the grammar.
// The query parser constructs it with 255 and derives from it; alone (with a
// callback, or none) it checks a text against the grammar.
class QueryTokenizer : public BracketTokenizer {
 public:
  // `max_values`: the most head values an item takes (the heading lists).
  explicit QueryTokenizer(int32_t max_values = 255);

  // Installs the grammar outside any field or rank item and sets the
  // ranked-query flag.
  void Reset() override;

  // The ranked-query flag: 1 outside a rank item, 0 from a rank item on to
  // the end of the text.
  int32_t ranked_query() const { return ranked_query_; }

  // The text a user is shown for the recorded error (QueryParser_RaiseError
  // without a text): code 24, the item's raw text (at most 512 characters,
  // unchanged); codes 25-31, the message with the token at the error offset
  // (at most 128 characters, copied with the wildcard marks 2 and 3) and the
  // offset, class 1 at location 110; any other code, the message with the
  // offset, class 1 at location 118. Empty after a successful parse. Answers
  // the class (0 for none). The message module of the calling thread gives
  // the texts (server_msg.h).
  int32_t ErrorText(std::span<char> buffer) const;

 protected:
  void ParseBody() override;

 private:
  // The operand classes, each with the items it admits and the code raised
  // when the current token is none of them.
  enum class Operand {
    kSet,                // 13: text, rank, ids 11-32
    kBooleanSet,         // 14: text, ids 11-32
    kProximitySet,       // 15: text, ids 11-26
    kLocationSet,        // 16: text, ids 11-15, or
    kTermSet,            // 17: text, or
    kFieldSet,           // 18: text, merge, ids 11-15, and/or/xor/not, comparisons
    kBeliefValue,        // 21: text, ids 9-17, or
    kRankedLocationSet,  // 22: text, merge, ids 11-15, or
    kRankedTermSet,      // 23: text, merge, or
  };
  static bool Admits(Operand operand, int32_t token);
  static int32_t CodeOf(Operand operand);

  // One operand of the class; the code of the class when the current token
  // is none it admits.
  void ParseOperand(Operand operand);
  // One or more: operands until a "]" or the end of the text.
  void ParseOperands(Operand operand);
  // An item the class admitted, by its keyword.
  void ParseOperator(int32_t keyword);

  // Children routines of the operator items.
  static void RankChildren(BracketTokenizer& t);
  static void DomainChildren(BracketTokenizer& t);
  static void SumChildren(BracketTokenizer& t);
  static void ScalarChildren(BracketTokenizer& t);
  static void LocationSets(BracketTokenizer& t);
  static void TermSets(BracketTokenizer& t);
  static void FieldContent(BracketTokenizer& t);
  static void Sets(BracketTokenizer& t);
  static void OneSet(BracketTokenizer& t);
  static void OrChildren(BracketTokenizer& t);
  static void ProximitySets(BracketTokenizer& t);
  static void OneBooleanSet(BracketTokenizer& t);
  static void OneTextTerm(BracketTokenizer& t);

  // Counts an operator item that holds operands for its children; code 37
  // past kQueryMaxNesting.
  class Nesting;

  int32_t max_values_2_;                // the construction argument, for the heading lists
  Operand set_ = Operand::kSet;         // the set routine: kFieldSet inside a field item
  int32_t ranked_query_ = 1;            // 0 from a rank item on: ranked routines
  int32_t nesting_ = 0;                 // operator items open that hold operands
};

// ---- Checking a query text ----

// The outcome of QueryLanguage_Check: the code (0 when the text is a valid
// query), and where the error was raised.
struct QuerySyntaxError {
  int32_t code = 0;
  int32_t offset = 0;
  int32_t length = 0;
};

// Reads `text` with the query tokenizer alone, as the parser does before it
// resolves any name: the grammar's codes (1-23, 37) and code 24 for an error
// item. The codes that need an infobase or a language module (25-36, 38-51,
// and 9 for an operand a node cannot hold) are the parser's. With a buffer,
// the error text (QueryTokenizer::ErrorText) goes into it.
QuerySyntaxError QueryLanguage_Check(std::string_view text, std::span<char> message = {});

}  // namespace kelto::query
