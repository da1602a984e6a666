// Query nodes: the tree a compiled query is made of. The parser
// (query_parser.h) builds it from a query text; evaluation, ranking, the set
// cache, hit highlighting and the query map read it. Operators hold their
// operands as children in query order; leaves hold words, patterns, typed
// values and ranges. Every node is restricted to a scope (a field,
// highlighter, group, destination, bookmark, level or record), and keeps the
// operator id it was written with (its item type) so that Describe can print
// its head back as query text.
//
// A node owns its children and its result slot (the set evaluation made for
// it), with the count of that result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/query/query_infobase.h"
#include "server/query/record_set.h"

namespace kelto::query {

// The kinds; stored in the low byte of the kind word. The values are seen by
// the set cache and the evaluator: they cannot change.
enum QueryNodeKind : uint32_t {
  kNodeRank = 0,
  kNodeDomain,
  kNodeScalar,
  kNodeMerge,
  kNodeOrderedProx,
  kNodeWindowProx,  // 5
  kNodeParaOrderedProx,
  kNodeParaWindowProx,
  kNodeRecordProx,
  kNodeLevelProx,
  kNodeAnd,  // 10
  kNodeOr,
  kNodeXor,
  kNodeNot,
  kNodeParents,
  kNodeAddParents,  // 15
  kNodeChildren,
  kNodeHeadings,
  kNodeTocHeadings,
  kNodeTocNode,
  kNodeWildNamedSet,  // 20: a named item given by a wildcard name
  kNodeNamedSet,
  kNodeTextRange,
  kNodeLongRange,
  kNodeDoubleRange,
  kNodeUserRange,  // 25
  kNodeWord,
  kNodePattern,
  kNodeExactValue,
  kNodePartialValue,
  kNodeDoubleValue,  // 30: not made by the parser
  kNodeUserValue,
};
inline constexpr uint32_t kNodeKinds = 32;
inline constexpr uint32_t kNodeKindMask = 0xFF;

// Flag bits of the kind word.
inline constexpr uint32_t kNodeHitCounts = 0x100;     // keep hit counts per record (below a rank)
inline constexpr uint32_t kNodeHitPositions = 0x200;  // keep hit positions
inline constexpr uint32_t kNodePruned = 0x400;        // dropped by relevance pruning
inline constexpr uint32_t kNodeInLevelProx = 0x800;   // below a LevelProx
inline constexpr uint32_t kNodeHitRanges = 0x1000;    // report the hit-range scope's ranges

// Item types beyond the operator ids: a plain term, and a term or comparison
// inside a field or highlighter (the field's id); the alternatives of one
// word position carry the id of "or".
inline constexpr uint32_t kItemPlainTerm = 5;
inline constexpr uint32_t kItemFieldTerm = 16;
inline constexpr uint32_t kItemAlternatives = 22;

// Longest sort key of a word or text bound (without the terminator) and of a
// user value.
inline constexpr size_t kNodeKeyBytes = 255;
inline constexpr size_t kNodeUserBytes = 512;

// The result slot: the set evaluation made for the node (a StreamSet or a
// RangeSet), deleted through its own destructor.
using NodeResult = std::unique_ptr<SetBase>;

class QueryTreeNode {
 public:
  explicit QueryTreeNode(QueryNodeKind kind) : kind_word(kind) {}
  virtual ~QueryTreeNode() = default;
  QueryTreeNode(const QueryTreeNode&) = delete;
  QueryTreeNode& operator=(const QueryTreeNode&) = delete;

  QueryNodeKind kind() const { return QueryNodeKind(kind_word & kNodeKindMask); }
  bool is_leaf() const { return kind() > kNodeChildren; }
  bool is_range() const { return kind() >= kNodeTextRange && kind() <= kNodeUserRange; }

  // The node's head as query text into `buffer` (cut to its size,
  // terminated): "[", the label or the keyword of the item type, the
  // distance or the scope name, "]", then a value's text or a range's
  // bounds. A plain term has no head. Answers the characters written.
  size_t Describe(std::span<char> buffer) const;

  // Range nodes: the intersection with `other` (a range of the same kind
  // and field); a bound of `other` that wins moves over with its text.
  virtual void MergeBound(QueryTreeNode& other) { (void)other; }

  // The number of operands (of the node a clone was made from, for a clone).
  size_t child_count() const { return children.empty() ? cloned_children : children.size(); }

  // ---- Base fields ----
  uint32_t kind_word;      // kind and flag bits
  ItemId scope_id{};       // all zeros when a name named nothing
  std::string scope_name;  // the name as written (empty by id or by default)
  uint32_t field_type = 0;
  uint32_t field_flags = 0;
  uint32_t scope_class = 0;  // kNamed...
  uint32_t item_type = 0;    // the operator id it was written with
  std::string label;         // the operator's label, empty for none
  ItemId hit_scope_id{};     // the level whose ranges a kNodeHitRanges node reports
  uint32_t weight = 1;
  std::vector<std::unique_ptr<QueryTreeNode>> children;  // operands in query order
  size_t cloned_children = 0;                            // a clone's child count
  NodeResult result;                                     // the node's evaluated set, or none
  // A leaf's result before it was restricted to a page's universe: the set
  // that goes to the set cache, so that a page with another universe never
  // finds a result cut to this one's. None for an unrestricted result.
  NodeResult unrestricted;
  int32_t count = -1;  // -1 not counted, -2 deferred, else the result's count

 protected:
  friend std::unique_ptr<QueryTreeNode> QueryTreeNode_Clone(const QueryTreeNode& node);
  friend bool QueryTreeNode_Equal(const QueryTreeNode& a, const QueryTreeNode& b);

  // Rewinds the node's result (the set, its side streams and its hit-range
  // set), when it has one.
  void QueryTreeNode_RewindResult(QueryTreeNode& node);
  // Counts the node's result when asked: with `defer` a count of -1 becomes
  // -2 (counting deferred) unless the result's count is known already; without
  // it a count of -2 is made. With the bound level's range set the count is
  // the number of its ranges that hold a member of the result.
  void QueryTreeNode_UpdateCount(QueryTreeNode& node, bool defer, RecordSet* bound_ranges);
  class Writer;
  // What follows the head (value texts, range bounds).
  virtual void DescribeValue(Writer& w) const { (void)w; }
  // A node of the same class with the payload copied (the texts of words,
  // values and bounds are not).
  virtual std::unique_ptr<QueryTreeNode> ClonePayload() const {
    return std::make_unique<QueryTreeNode>(kind());
  }
  virtual bool PayloadEqual(const QueryTreeNode& other) const {
    (void)other;
    return true;
  }
};

// Rank (N), Scalar (weight), the proximity operators (distance).
class OperandNode : public QueryTreeNode {
 public:
  OperandNode(QueryNodeKind kind, int32_t value) : QueryTreeNode(kind), operand(value) {}
  int32_t operand;

 protected:
  std::unique_ptr<QueryTreeNode> ClonePayload() const override;
  bool PayloadEqual(const QueryTreeNode& other) const override;
};

// Domain (its query text), Headings and TocHeadings (the heading list,
// entries joined by the byte 1, or none).
class TextNode : public QueryTreeNode {
 public:
  explicit TextNode(QueryNodeKind kind) : QueryTreeNode(kind) {}
  bool has_text = false;
  std::string text;

 protected:
  std::unique_ptr<QueryTreeNode> ClonePayload() const override;
  bool PayloadEqual(const QueryTreeNode& other) const override;
};

// One end of a range.
struct RangeBound {
  bool present = false;  // given by the query (Describe prints it)
  bool inclusive = true;
  std::string text;     // the bound as written
  std::string key;      // TextRange: the sort key; UserRange: the bytes
  int32_t integer = 0;  // LongRange
  double real = 0;      // DoubleRange
};

// TextRange, LongRange, DoubleRange, UserRange: a range on a field.
class RangeNode : public QueryTreeNode {
 public:
  // The bounds preset to the whole of the kind's values.
  explicit RangeNode(QueryNodeKind kind);
  RangeBound low, high;
  void MergeBound(QueryTreeNode& other) override;
  // The order of two bounds' values by the kind: negative, 0 or positive.
  int Compare(const RangeBound& a, const RangeBound& b) const;

 protected:
  void DescribeValue(Writer& w) const override;
  std::unique_ptr<QueryTreeNode> ClonePayload() const override;
  bool PayloadEqual(const QueryTreeNode& other) const override;
};

// Word: the word, its go-word flag and its sort key.
class WordNode : public QueryTreeNode {
 public:
  WordNode() : QueryTreeNode(kNodeWord) {}
  std::string text;
  uint32_t word_flag = 0;
  std::string key;  // at most kNodeKeyBytes

 protected:
  void DescribeValue(Writer& w) const override;
  std::unique_ptr<QueryTreeNode> ClonePayload() const override;
  bool PayloadEqual(const QueryTreeNode& other) const override;
};

// Pattern: a word with wildcards and its match pattern.
class PatternNode : public QueryTreeNode {
 public:
  PatternNode() : QueryTreeNode(kNodePattern) {}
  std::string text;
  NlMatchPattern pattern{};

 protected:
  void DescribeValue(Writer& w) const override;
  std::unique_ptr<QueryTreeNode> ClonePayload() const override;
  bool PayloadEqual(const QueryTreeNode& other) const override;
};

// ExactValue, PartialValue, double value, UserValue.
class ValueNode : public QueryTreeNode {
 public:
  explicit ValueNode(QueryNodeKind kind) : QueryTreeNode(kind) {}
  std::string text;
  uint32_t value = 0;          // ExactValue, PartialValue (left-out parts 0)
  uint32_t low = 0, high = 0;  // PartialValue: left-out parts 0, all ones
  uint32_t mask = 0;           // PartialValue: the parts given
  double real = 0;             // double value
  std::string bytes;           // UserValue, at most kNodeUserBytes

 protected:
  void DescribeValue(Writer& w) const override;
  std::unique_ptr<QueryTreeNode> ClonePayload() const override;
  bool PayloadEqual(const QueryTreeNode& other) const override;
};

// A copy of the node alone, with its base fields, its child count and its
// payload (domain text, heading list and wildcard name duplicated; keys,
// patterns, bounds and values copied; no texts of words, values or bounds,
// no label, no children, no result). None for an unknown kind.
std::unique_ptr<QueryTreeNode> QueryTreeNode_Clone(const QueryTreeNode& node);
// Equal kind words, child counts, scope and hit-range scope ids, and what the
// kind compares of its payload.
bool QueryTreeNode_Equal(const QueryTreeNode& a, const QueryTreeNode& b);

// Rewinds the node's result (the set, its side streams and its hit-range
// set), when it has one.
void QueryTreeNode_RewindResult(QueryTreeNode& node);
// Counts the node's result when asked: with `defer` a count of -1 becomes
// -2 (counting deferred) unless the result's count is known already; without
// it a count of -2 is made. With the bound level's range set the count is
// the number of its ranges that hold a member of the result.
void QueryTreeNode_UpdateCount(QueryTreeNode& node, bool defer, RecordSet* bound_ranges);

}  // namespace kelto::query
