/*
 * Prints, copies, compares and counts the nodes of a query tree. Describe writes a node's
 * bracketed head through a bounded Writer and leaves what follows to the class's DescribeValue.
 * QueryTreeNode_Clone and QueryTreeNode_Equal handle the fields that nodes share and pass the rest
 * to ClonePayload and PayloadEqual; the latter casts its argument unchecked, so the kinds must
 * have been matched first. Neither goes down into the children. The functions at the end work on a
 * node's stored result and keep the state of the counting in the node's count field.
 */
#include "server/query/query_node.h"

#include <strings.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "server/query/query_language.h"
#include "server/query/stream_set.h"

namespace kelto::query {

// Writes into a caller's buffer, keeping the place of the terminator; what
// does not fit is dropped.
class QueryTreeNode::Writer {
 public:
  explicit Writer(std::span<char> buffer) : buffer_(buffer) {}
  // Characters left, the terminator's place included.
  size_t remaining() const { return buffer_.size() - used_; }
  void Put(char c) {
    // The last place is kept for the terminator: a buffer of 8 takes 7 characters, and one of size
    // 0 or 1 takes none.
    if (used_ + 1 < buffer_.size()) buffer_[used_++] = c;
  }
  void Text(std::string_view s) {
    for (char c : s) Put(c);
  }
  // A backslash before every character of `special`.
  void Escaped(std::string_view s, std::string_view special) {
    for (char c : s) {
      if (special.find(c) != std::string_view::npos) Put('\\');
      Put(c);
    }
  }
  size_t Finish() {
    // An empty buffer has no place even for the terminator. The length returned leaves the
    // terminator out.
    if (!buffer_.empty()) buffer_[used_] = '\0';
    return used_;
  }

 private:
  std::span<char> buffer_;
  size_t used_ = 0;
};

namespace {

bool HasScopeName(uint32_t item_type) {
  // The range tests rely on the order of the item constants; an item placed between the two ends
  // joins the group.
  return (item_type >= kQueryField && item_type <= kQueryBookmark) || item_type == kQueryHeadings ||
         item_type == kQueryLevelProx || item_type == kQueryTocHeadings;
}

bool HasDistance(uint32_t item_type) {
  return (item_type >= kQueryOrderedProx && item_type <= kQueryParaWindowProx) ||
         item_type == kQueryRecordProx;
}

}  // namespace

size_t QueryTreeNode::Describe(std::span<char> buffer) const {
  Writer w(buffer);
  // A plain term has no head and prints as its value alone. A label kept from the query takes the
  // place of the keyword.
  if (item_type != kItemPlainTerm) {
    w.Put('[');
    if (!label.empty()) {
      w.Escaped(label, ",\\");
    } else {
      w.Text(QueryLanguage_Keyword(int32_t(item_type)));
    }
    if (w.remaining() > 1) {
      const auto* operand = dynamic_cast<const OperandNode*>(this);
      if (HasDistance(item_type) && operand != nullptr) {
        // The number goes in whole or not at all, since a cut one would read as another distance.
        // The comma, up to 11 characters for -2147483648, the closing bracket and the terminator
        // make 14.
        if (w.remaining() >= 14) {
          char digits[16];
          std::snprintf(digits, sizeof digits, ",%" PRId32, operand->operand);
          w.Text(digits);
        }
      } else if (HasScopeName(item_type) && !scope_name.empty()) {
        w.Put(',');
        w.Escaped(scope_name, "]\\");
      }
    }
    w.Put(']');
  }
  DescribeValue(w);
  return w.Finish();
}

// ---- Operands and texts ----

std::unique_ptr<QueryTreeNode> OperandNode::ClonePayload() const {
  return std::make_unique<OperandNode>(kind(), operand);
}

bool OperandNode::PayloadEqual(const QueryTreeNode& other) const {
  // A Rank's N is compared by the tree comparison alone.
  if (kind() == kNodeRank) return true;
  return operand == static_cast<const OperandNode&>(other).operand;
}

std::unique_ptr<QueryTreeNode> TextNode::ClonePayload() const {
  auto n = std::make_unique<TextNode>(kind());
  n->has_text = has_text;
  n->text = text;
  return n;
}

bool TextNode::PayloadEqual(const QueryTreeNode& other) const {
  const auto& o = static_cast<const TextNode&>(other);
  if (has_text != o.has_text) return false;
  // Letter case is ignored, and a node without text differs from one whose text is empty.
  return !has_text || (text.size() == o.text.size() &&
                       strncasecmp(text.data(), o.text.data(), text.size()) == 0);
}

// ---- Ranges ----

RangeNode::RangeNode(QueryNodeKind kind) : QueryTreeNode(kind) {
  // Long, double and user ranges start as wide as their values go, so a bound the query never gave
  // narrows nothing when ranges are merged.
  switch (kind) {
    case kNodeLongRange:
      low.integer = std::numeric_limits<int32_t>::min();
      high.integer = std::numeric_limits<int32_t>::max();
      break;
    case kNodeDoubleRange: {
      // Just inside the lowest and highest doubles: the value parsers answer
      // the lower pattern for no value.
      const uint64_t lo = 0xFFEFFFFFFFFFFFB0ull, hi = 0x7FEFFFFFFFFFFFB0ull;
      std::memcpy(&low.real, &lo, sizeof lo);
      std::memcpy(&high.real, &hi, sizeof hi);
      break;
    }
    case kNodeUserRange:
      high.key.assign(kNodeUserBytes, '\xFF');
      break;
    default:
      break;
  }
}

// Orders two bounds by value alone, as -1, 0 or 1; whether they are inclusive or present is left
// to the callers.
int RangeNode::Compare(const RangeBound& a, const RangeBound& b) const {
  switch (kind()) {
    case kNodeLongRange:
      return a.integer < b.integer ? -1 : a.integer > b.integer;
    case kNodeDoubleRange:
      return a.real < b.real ? -1 : a.real > b.real;
    default: {
      // Keys and user bytes in byte order; a prefix first.
      const int c = a.key.compare(b.key);
      return c < 0 ? -1 : c > 0;
    }
  }
}

// Narrows this range to what both ranges hold. From 10 inclusive to 20, merged with 10 exclusive
// to 15, comes 10 exclusive to 15. The other node's bounds may be moved out, so it must not be
// read afterwards; a node of another kind changes nothing.
void RangeNode::MergeBound(QueryTreeNode& other_node) {
  if (other_node.kind() != kind()) return;
  auto& other = static_cast<RangeNode&>(other_node);
  const int lo = Compare(other.low, low);
  if (lo > 0) {
    low = std::move(other.low);
  } else if (lo == 0) {
    // At equal values the exclusive bound is the narrower one and wins. The text comes over only
    // where this side had none to show.
    if (other.low.inclusive != low.inclusive) low.inclusive = false;
    if (!low.present && other.low.present) low.text = std::move(other.low.text);
    low.present = low.present || other.low.present;
  }
  const int hi = Compare(other.high, high);
  if (hi < 0) {
    high = std::move(other.high);
  } else if (hi == 0) {
    if (other.high.inclusive != high.inclusive) high.inclusive = false;
    if (!high.present && other.high.present) high.text = std::move(other.high.text);
    high.present = high.present || other.high.present;
  }
}

void RangeNode::DescribeValue(Writer& w) const {
  if (low.present) {
    w.Text(low.inclusive ? "[>=]" : "[>]");
    // The opening bracket is escaped because it starts the operator of the next bound.
    w.Escaped(low.text, "[\\");
  }
  if (high.present) {
    w.Text(high.inclusive ? "[<=]" : "[<]");
    w.Escaped(high.text, "[\\");
  }
}

std::unique_ptr<QueryTreeNode> RangeNode::ClonePayload() const {
  auto n = std::make_unique<RangeNode>(kind());
  n->low = low;
  n->high = high;
  // The texts serve Describe alone and are not copied. The present flags stay, so a copy prints
  // its operators without values.
  n->low.text.clear();
  n->high.text.clear();
  return n;
}

bool RangeNode::PayloadEqual(const QueryTreeNode& other) const {
  const auto& o = static_cast<const RangeNode&>(other);
  // Neither the texts nor the present flags count: an open bound equals one written out at the
  // same limit.
  return low.inclusive == o.low.inclusive && high.inclusive == o.high.inclusive &&
         Compare(low, o.low) == 0 && Compare(high, o.high) == 0;
}

// ---- Words, patterns and values ----

void WordNode::DescribeValue(Writer& w) const { w.Escaped(text, "\\"); }

std::unique_ptr<QueryTreeNode> WordNode::ClonePayload() const {
  auto n = std::make_unique<WordNode>();
  n->word_flag = word_flag;
  // The key is what words are compared by; the text as written stays behind, so a copy prints no
  // word.
  n->key = key;
  return n;
}

bool WordNode::PayloadEqual(const QueryTreeNode& other) const {
  return key == static_cast<const WordNode&>(other).key;
}

void PatternNode::DescribeValue(Writer& w) const { w.Escaped(text, "\\"); }

std::unique_ptr<QueryTreeNode> PatternNode::ClonePayload() const {
  auto n = std::make_unique<PatternNode>();
  n->pattern = pattern;
  return n;
}

bool PatternNode::PayloadEqual(const QueryTreeNode& other) const {
  const auto& o = static_cast<const PatternNode&>(other);
  // The comparison ends at the terminator or at the end of the array, so a pattern that fills the
  // array is still read within bounds.
  return strncmp(pattern.text, o.pattern.text, sizeof pattern.text) == 0;
}

void ValueNode::DescribeValue(Writer& w) const { w.Escaped(text, "\\"); }

std::unique_ptr<QueryTreeNode> ValueNode::ClonePayload() const {
  auto n = std::make_unique<ValueNode>(kind());
  n->value = value;
  n->low = low;
  n->high = high;
  n->mask = mask;
  n->real = real;
  n->bytes = bytes;
  return n;
}

bool ValueNode::PayloadEqual(const QueryTreeNode& other) const {
  const auto& o = static_cast<const ValueNode&>(other);
  switch (kind()) {
    case kNodeExactValue:
      return value == o.value;
    case kNodePartialValue:
      // The low and high of a partial value follow from value and mask as the parser sets them, so
      // they need no test.
      return value == o.value && mask == o.mask;
    case kNodeDoubleValue:
      return real == o.real;
    default:
      return bytes == o.bytes;
  }
}

// ---- Copies and comparison ----

std::unique_ptr<QueryTreeNode> QueryTreeNode_Clone(const QueryTreeNode& node) {
  // The caller gets null for a kind outside the table and has to test for it.
  if (node.kind() >= kNodeKinds) return nullptr;
  std::unique_ptr<QueryTreeNode> c = node.ClonePayload();
  c->kind_word = node.kind_word;
  c->scope_id = node.scope_id;
  // The name is copied just for the wildcard set, where QueryTreeNode_Equal compares it; elsewhere
  // the id identifies the scope.
  if (node.kind() == kNodeWildNamedSet) c->scope_name = node.scope_name;
  c->field_type = node.field_type;
  c->field_flags = node.field_flags;
  c->scope_class = node.scope_class;
  c->item_type = node.item_type;
  c->hit_scope_id = node.hit_scope_id;
  c->weight = node.weight;
  // The children are not copied; their number is kept.
  c->cloned_children = node.child_count();
  return c;
}

// Compares this one node: the children count by number only, and label, item type and weight are
// not looked at.
bool QueryTreeNode_Equal(const QueryTreeNode& a, const QueryTreeNode& b) {
  if (a.kind_word != b.kind_word || a.child_count() != b.child_count() ||
      !ItemId_Equal(a.scope_id, b.scope_id) || !ItemId_Equal(a.hit_scope_id, b.hit_scope_id)) {
    return false;
  }
  // The wildcard name is the pattern; case counts.
  if (a.kind() == kNodeWildNamedSet) return a.scope_name == b.scope_name;
  return a.PayloadEqual(b);
}

// ---- Results ----

void QueryTreeNode_RewindResult(QueryTreeNode& node) {
  if (!node.result) return;
  if (auto* streams = dynamic_cast<StreamSet*>(node.result.get())) {
    streams->RewindAll();
  } else if (RecordSet* set = node.result->AsPlainSet()) {
    set->Rewind();
  }
}

void QueryTreeNode_UpdateCount(QueryTreeNode& node, bool defer, RecordSet* bound_ranges) {
  // A count of -1 is taken up by the deferring call and -2 by the later one; with any other value
  // the node is left as it is.
  if (!node.result || !((defer && node.count == -1) || (!defer && node.count == -2))) return;
  RecordSet* set = node.result->AsPlainSet();
  if (bound_ranges != nullptr) {
    if (defer) {
      node.count = -2;
    } else if (set != nullptr) {
      node.count = RangeSet_CountHolding(*bound_ranges, *set);
      // The result is put back to its start after the counting, so that the next reader begins at
      // the first record.
      QueryTreeNode_RewindResult(node);
    }
    return;
  }
  // A count that is not known yet is put off by the first call; the second call finds -2 and has
  // it worked out.
  if (defer && set != nullptr && set->known_count() < 0) {
    node.count = -2;
  } else {
    node.count = node.result->Count();
  }
}

}  // namespace kelto::query
