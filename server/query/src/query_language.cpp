// Locations 110 and 118: the error texts of the query language (their numbers
// are seen by clients that compare a failed query's suffix).
#include "server/query/query_language.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lib/srvutil/server_error.h"

namespace kelto::query {

namespace {

// Message ids by code; 0 where the code has no message.
constexpr uint32_t kMessageIds[kQueryErrorCodes] = {
    0,
    kMsgQueryTextExpected,
    kMsgQueryIdExpected,
    kMsgQueryIntegerExpected,
    kMsgQueryIdOrIntegerExpected,
    kMsgQueryNameExpected,
    kMsgQueryIdOrNameExpected,
    kMsgQueryIntegerOrNameExpected,
    kMsgQueryValueExpected,
    kMsgQueryCloseExpected,
    kMsgQueryEndExpected,  // 10
    kMsgHeapOverflow,
    kMsgQueryPartitionOrSetExpected,
    kMsgQuerySetExpected,
    kMsgQueryBooleanSetExpected,
    kMsgQueryProximitySetExpected,
    kMsgQueryLocationSetExpected,
    kMsgQueryTermSetExpected,
    kMsgQueryFieldSetExpected,
    kMsgQuerySumExpected,
    kMsgQueryDomainOrSumExpected,  // 20
    kMsgQueryBeliefValueExpected,
    kMsgQueryRankedLocationSetExpected,
    kMsgQueryRankedTermSetExpected,
    0,  // the error item's own text
    kMsgQueryFieldNotFound,
    kMsgQueryHighlighterNotFound,
    kMsgQueryGroupNotFound,
    kMsgQueryBookmarkNotFound,
    kMsgQueryDestinationNotFound,
    kMsgQueryLevelNotFound,  // 30
    kMsgQueryHeadingNotFound,
    kMsgQueryWildcardInCompare,
    kMsgQueryWildcardInFieldName,
    kMsgQueryWildcardInHighlighterName,
    kMsgQueryWildcardInHeading,
    kMsgQueryTooManyHeadings,
    kMsgQueryStackOverflow,
    kMsgQueryInvalidFieldId,
    kMsgQueryInvalidHighlighterId,
    kMsgQueryInvalidGroupId,  // 40
    kMsgQueryInvalidLevelId,
    kMsgQueryInvalidBookmarkId,
    kMsgQueryInvalidDestinationId,
    kMsgQueryInvalidTocNodeId,
    kMsgQueryInvalidDate,
    kMsgQueryInvalidTime,
    kMsgQueryInvalidLong,
    kMsgQueryInvalidDouble,
    kMsgQueryInvalidUser,
    kMsgQueryProximityInNonText,  // 50
    kMsgQueryNonTextInRanked,
};

// A name's place gives its token id: index 4, "merge", is kQueryRank + 4. The ranges in Admits
// depend on the same order, so a new operator must go at the matching place in the enum and here.
constexpr const char* kOperatorNames[] = {
    "rank",        "sum",           "domain",     "scalar",          "merge",
    "approxphrase", "orderedprox",  "windowprox", "paraorderedprox", "parawindowprox",
    "field",       "highlighter",   "group",      "destination",     "bookmark",
    "and",         "or",            "xor",        "not",             "headings",
    "recordprox",  "levelprox",     "parents",    "addparents",      "children",
    "tocheadings", "tocnode",       "<",          ">",               "<=",
    ">=",          "partition",     "selected",   "error",           "comment"};
// Catches a name added or dropped, but not two names swapped.
static_assert(std::size(kOperatorNames) == kQueryComment - kQueryRank + 1);

constexpr bool In(int32_t token, int32_t first, int32_t last) {
  return token >= first && token <= last;
}

constexpr int32_t kIdOrName = kValueId | kValueName;
constexpr int32_t kInteger[] = {kValueInteger};
constexpr int32_t kIdOrNameHead[] = {kIdOrName};
constexpr int32_t kNameHead[] = {kValueName};

}  // namespace

uint32_t QueryLanguage_MessageId(int32_t code) {
  return code >= 0 && code < kQueryErrorCodes ? kMessageIds[code] : 0;
}

const char* QueryLanguage_Keyword(int32_t id) {
  return id >= kQueryRank && id <= kQueryComment ? kOperatorNames[id - kQueryRank] : "";
}

// ---- The query tokenizer ----

QueryTokenizer::QueryTokenizer(int32_t max_values)
    : BracketTokenizer(200, max_values), max_values_2_(max_values) {
  int32_t id = kQueryRank;
  for (const char* name : kOperatorNames) {
    // The flag is true for error and comment alone, whose content is raw text rather than parsed
    // operands.
    AddKeyword(name, id, id == kQueryError || id == kQueryComment);
    ++id;
  }
}

// Puts back what a parse can leave changed. RankChildren clears ranked_query_ and no child routine
// sets it again, and a failure inside a field can leave set_ at kFieldSet; either would change how
// the next text is read.
void QueryTokenizer::Reset() {
  set_ = Operand::kSet;
  ranked_query_ = 1;
  nesting_ = 0;
  BracketTokenizer::Reset();
}

// Tells whether token t may open an operand of the given class; plain text fits each class. The
// ranges follow the id order: a proximity set ends at recordprox, so levelprox, the next id, is
// refused inside recordprox and levelprox alike.
bool QueryTokenizer::Admits(Operand operand, int32_t t) {
  if (t == kTokenText) return true;
  switch (operand) {
    case Operand::kSet:
      return t == kQueryRank || In(t, kQueryApproxPhrase, kQueryTocNode);
    case Operand::kBooleanSet:
      return In(t, kQueryApproxPhrase, kQueryTocNode);
    case Operand::kProximitySet:
      return In(t, kQueryApproxPhrase, kQueryRecordProx);
    case Operand::kLocationSet:
      return In(t, kQueryApproxPhrase, kQueryParaWindowProx) || t == kQueryOr;
    case Operand::kTermSet:
      return t == kQueryOr;
    case Operand::kFieldSet:
      // The comparisons are admitted by this class alone, so they occur only within a field or
      // highlighter outside a rank item.
      return In(t, kQueryMerge, kQueryParaWindowProx) || In(t, kQueryAnd, kQueryNot) ||
             In(t, kQueryLess, kQueryGreaterEqual);
    case Operand::kBeliefValue:
      return In(t, kQueryScalar, kQueryHighlighter) || t == kQueryOr;
    case Operand::kRankedLocationSet:
      return In(t, kQueryMerge, kQueryParaWindowProx) || t == kQueryOr;
    case Operand::kRankedTermSet:
      return t == kQueryMerge || t == kQueryOr;
  }
  return false;
}

int32_t QueryTokenizer::CodeOf(Operand operand) {
  switch (operand) {
    case Operand::kSet: return kQeSetExpected;
    case Operand::kBooleanSet: return kQeBooleanSetExpected;
    case Operand::kProximitySet: return kQeProximitySetExpected;
    case Operand::kLocationSet: return kQeLocationSetExpected;
    case Operand::kTermSet: return kQeTermSetExpected;
    case Operand::kFieldSet: return kQeFieldSetExpected;
    case Operand::kBeliefValue: return kQeBeliefValueExpected;
    case Operand::kRankedLocationSet: return kQeRankedLocationSetExpected;
    case Operand::kRankedTermSet: return kQeRankedTermSetExpected;
  }
  return kQeSetExpected;
}

void QueryTokenizer::ParseBody() {
  // Optional "selected", then optional "partition", then the set.
  if (token_kind() == kQuerySelected) ParseOperator(kQuerySelected);
  bool partition = false;
  if (token_kind() == kQueryPartition) {
    ParseOperator(kQueryPartition);
    partition = true;
  }
  // Tested here although ParseOperand tests again, because only here is it known whether a
  // partition could still have come; the flag affects nothing but the error code.
  if (!Admits(Operand::kSet, token_kind())) {
    Fail(partition ? kQeSetExpected : kQePartitionOrSetExpected);
  }
  ParseOperand(Operand::kSet);
}

void QueryTokenizer::ParseOperand(Operand operand) {
  const int32_t t = token_kind();
  if (!Admits(operand, t)) Fail(CodeOf(operand));
  if (t == kTokenText) {
    ParseText();
  } else {
    ParseOperator(t);
  }
}

void QueryTokenizer::ParseOperands(Operand operand) {
  // The body runs before the test, so at least one operand is required; an operator closed
  // straight away fails in ParseOperand with the code of its class.
  do {
    ParseOperand(operand);
  } while (token_kind() != kTokenClose && token_kind() != kTokenEnd);
}

// Counts the open items whose child routines recurse, to bound stack use. The test precedes the
// increment, so with a limit of 3 a fourth level fails. Should Fail throw, the destructor does not
// run for the unfinished object, and the count was not raised either.
class QueryTokenizer::Nesting {
 public:
  explicit Nesting(QueryTokenizer& t) : t_(t) {
    if (t_.nesting_ == kQueryMaxNesting) t_.Fail(kQeStackOverflow);
    ++t_.nesting_;
  }
  ~Nesting() { --t_.nesting_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  QueryTokenizer& t_;
};

// The heads: values in order, then an optional trailing label (a name).
void QueryTokenizer::ParseOperator(int32_t k) {
  // Each ParseItem call names the child routine, the masks of the leading values, how many labels
  // may follow and their kind. A null routine means the item holds values only, with no operands.
  switch (k) {
    case kQueryRank:
      ParseItem(RankChildren, kInteger, 0, 0);
      return;
    case kQueryScalar:
      ParseItem(ScalarChildren, kInteger, 1, kValueName);
      return;
    case kQueryMerge:
      ParseItem(LocationSets, {}, 1, kValueName);
      return;
    case kQueryApproxPhrase:
      ParseItem(TermSets, {}, 1, kValueName);
      return;
    case kQueryOrderedProx:
    case kQueryWindowProx:
    case kQueryParaOrderedProx:
    case kQueryParaWindowProx:
      ParseItem(TermSets, kInteger, 1, kValueName);
      return;
    case kQueryField:
    case kQueryHighlighter:
      ParseItem(FieldContent, kIdOrNameHead, 0, 0);
      return;
    case kQueryGroup:
    case kQueryDestination:
    case kQueryBookmark:
      ParseItem(nullptr, kIdOrNameHead, 1, kValueName);
      return;
    case kQueryAnd:
    case kQueryXor:
      ParseItem(Sets, {}, 1, kValueName);
      return;
    case kQueryOr:
      ParseItem(OrChildren, {}, 1, kValueName);
      return;
    case kQueryNot:
      ParseItem(OneSet, {}, 1, kValueName);
      return;
    case kQueryHeadings:
    case kQueryTocHeadings:
    case kQueryTocNode:
      // One id or name leads, then up to max_values_2_ - 1 more names, which keeps the total
      // within the limit: 8 gives 1 + 7. The clamp keeps a limit of 0 from asking for -1.
      ParseItem(nullptr, kIdOrNameHead, std::max(max_values_2_ - 1, 0), kValueName);
      return;
    case kQueryRecordProx:
      ParseItem(ProximitySets, kInteger, 1, kValueName);
      return;
    case kQueryLevelProx:
      ParseItem(ProximitySets, kNameHead, 1, kValueName);
      return;
    case kQueryParents:
    case kQueryAddParents:
    case kQueryChildren:
      ParseItem(OneBooleanSet, kIdOrNameHead, 0, 0);
      return;
    case kQueryLess:
    case kQueryGreater:
    case kQueryLessEqual:
    case kQueryGreaterEqual:
      ParseItem(OneTextTerm, {}, 1, kValueName);
      return;
    case kQueryPartition:
      ParseItem(nullptr, kIdOrNameHead, 0, 0);
      return;
    case kQuerySelected:
      ParseItem(nullptr, {}, 0, 0);
      return;
    default:
      // Sum and domain are read by the rank item alone; no class admits
      // anything else.
      Fail(kQeSetExpected);
  }
}

// ---- Children ----

void QueryTokenizer::RankChildren(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  // From here to the end of the text the field-content, location, term and
  // or-operand routines are the ranked ones.
  t.ranked_query_ = 0;
  // A domain may come once, before the sum, and the flag picks the error: without one, both are
  // still acceptable and the code says so.
  bool domain = false;
  if (t.token_kind() == kQueryDomain) {
    t.ParseItem(DomainChildren, {}, 0, 0);
    domain = true;
  }
  if (t.token_kind() != kQuerySum) t.Fail(domain ? kQeSumExpected : kQeDomainOrSumExpected);
  t.ParseItem(SumChildren, {}, 1, kValueName);
}

void QueryTokenizer::DomainChildren(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  // Takes exactly one set. RankChildren has already cleared ranked_query_, so an or within the
  // domain reads ranked location sets.
  t.ParseOperand(Operand::kBooleanSet);
}

// A sum gives its operands to the rank item and holds none itself.
void QueryTokenizer::SumChildren(BracketTokenizer& b) {
  // No Nesting here: the rank item's count is still held, and no operand class admits a sum, so
  // sums cannot recurse.
  static_cast<QueryTokenizer&>(b).ParseOperands(Operand::kBeliefValue);
}

void QueryTokenizer::ScalarChildren(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  t.ParseOperands(Operand::kBeliefValue);
}

// Merge.
void QueryTokenizer::LocationSets(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  // ranked_query_ reads against its name: 1 means outside a rank item, 0 inside one or after it.
  t.ParseOperands(t.ranked_query_ ? Operand::kLocationSet : Operand::kRankedLocationSet);
}

// Approxphrase and the proximity operators.
void QueryTokenizer::TermSets(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  t.ParseOperands(t.ranked_query_ ? Operand::kTermSet : Operand::kRankedTermSet);
}

// Field and highlighter: outside a rank item an optional field set, inside
// one a required ranked location set.
void QueryTokenizer::FieldContent(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  // No Nesting is taken, as nothing reachable from either content class admits a field or
  // highlighter, so one cannot contain another at any depth.
  if (!t.ranked_query_) {
    t.ParseOperand(Operand::kRankedLocationSet);
    return;
  }
  // Outside a rank item an empty field is accepted; inside one the call above fails for want of a
  // ranked location set.
  if (t.token_kind() == kTokenClose || t.token_kind() == kTokenEnd) return;
  // While set_ is kFieldSet, and, or, xor and not within the field take field operands,
  // comparisons among them. Putting it back matters to later siblings: in an and holding a field
  // and then a not over a rank, the not reads set_ afresh and would refuse the rank.
  const Operand outer = t.set_;
  t.set_ = Operand::kFieldSet;
  t.ParseOperand(Operand::kFieldSet);
  t.set_ = outer;
}

// And, xor.
void QueryTokenizer::Sets(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  t.ParseOperands(t.set_);
}

// Not.
void QueryTokenizer::OneSet(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  t.ParseOperand(t.set_);
}

void QueryTokenizer::OrChildren(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  t.ParseOperands(t.ranked_query_ ? t.set_ : Operand::kRankedLocationSet);
}

// Recordprox, levelprox.
void QueryTokenizer::ProximitySets(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  t.ParseOperands(Operand::kProximitySet);
}

// Parents, addparents, children.
void QueryTokenizer::OneBooleanSet(BracketTokenizer& b) {
  auto& t = static_cast<QueryTokenizer&>(b);
  Nesting nest(t);
  t.ParseOperand(Operand::kBooleanSet);
}

// The comparisons: the bound.
void QueryTokenizer::OneTextTerm(BracketTokenizer& b) { b.ParseText(); }

// ---- Error texts ----

int32_t QueryTokenizer::ErrorText(std::span<char> buffer) const {
  // Has to precede the write below and the size() - 1 further down, which would wrap for an empty
  // buffer.
  if (buffer.empty()) return 0;
  buffer[0] = '\0';
  const int32_t code = error_code();
  if (code == kQeNone) return 0;
  if (code == kQeErrorItem) {
    // The raw text is the message, as written.
    const std::string_view t = text();
    // Offset and length are clamped to the text, and one byte is kept for the terminator. In a
    // 20-character text, offset 15 with length 10 gives n = 5 when the cap and buffer allow it.
    const size_t from = std::min(size_t(std::max(error_offset(), 0)), t.size());
    size_t n = std::min({size_t(std::max(error_length(), 0)), t.size() - from,
                         kQueryErrorItemChars, buffer.size() - 1});
    std::memcpy(buffer.data(), t.data() + from, n);
    buffer[n] = '\0';
    return srv::kErrGeneral;
  }
  const uint32_t id = QueryLanguage_MessageId(code);
  // These messages take two inserts, the name and then the offset; the rest take the offset alone,
  // so the message texts must match their branch.
  if (code >= kQeFieldNotFound && code <= kQeHeadingNotFound) {
    char name[kQueryNameInsertChars + 1];
    CopyText(error_offset(), error_length(), name, "?*", "\x02\x03");
    return srv::ServerError_Format(buffer, srv::kErrGeneral, srv::kNoSysError, 110, id,
                                   static_cast<const char*>(name), error_offset());
  }
  return srv::ServerError_Format(buffer, srv::kErrGeneral, srv::kNoSysError, 118, id,
                                 error_offset());
}

// ---- Checking ----

namespace {

// The query tokenizer with what the parser does with error items: the raw
// text is recorded as code 24 and raised at the item's close.
class QueryChecker : public QueryTokenizer {
 public:
  void OnItem(int32_t item, int32_t phase, int32_t offset, int32_t length, int32_t value_count,
              const BracketValue* values) override {
    // Raw text must arrive before the close that uses it. A comment item's text is recorded too,
    // but its close raises nothing.
    if (item == kItemRawText) {
      raw_offset_ = offset;
      raw_length_ = length;
    } else if (item == kQueryError && phase == kItemClose) {
      Fail(kQeErrorItem, raw_offset_, raw_length_);
    }
    QueryTokenizer::OnItem(item, phase, offset, length, value_count, values);
  }

 private:
  int32_t raw_offset_ = 0;  // raw text of the last error or comment item
  int32_t raw_length_ = 0;
};

}  // namespace

// Parses with a fresh checker, so no state carries over between calls. The result holds the query
// error code; the server error number from ErrorText is dropped. A good query leaves message an
// empty string.
QuerySyntaxError QueryLanguage_Check(std::string_view text, std::span<char> message) {
  QueryChecker checker;
  QuerySyntaxError result;
  result.code = checker.Parse(text);
  if (result.code != 0) {
    result.offset = checker.error_offset();
    result.length = checker.error_length();
  }
  if (!message.empty()) checker.ErrorText(message);
  return result;
}

}  // namespace kelto::query
