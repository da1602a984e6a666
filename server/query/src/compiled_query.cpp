/*
 * Reworks a compiled query's tree of operators and operands, and manages the results its nodes
 * hold. Simplification goes bottom up, drops empty operators, folds needless ones into their
 * parents and passes scalar weights down to the operands. Flag setting then rebuilds the kind
 * words that simplification compares, so it belongs after it. When one query replaces another, the
 * new tree first takes the results of matching nodes from the old one, and the sets left in the
 * old tree can then go to the cache. Enumeration reports the nodes and their counts to a callback,
 * operands before their operator.
 */
#include "server/query/compiled_query.h"

#include <algorithm>
#include <iterator>

namespace kelto::query {

namespace {

// Hoisting puts a node's operands in its own place in the parent's list, so their order is kept;
// removal drops the node.
enum class Fate { kKeep, kRemove, kHoist };

bool Labelled(const QueryTreeNode& n) { return !n.label.empty(); }

// Comparisons of one kind on one field under an "and" are one range.
void MergeComparisons(QueryTreeNode& node) {
  auto& c = node.children;
  for (size_t i = 0; i < c.size(); ++i) {
    if (!c[i]->is_range()) continue;
    // The first comparison absorbs the later ones. After an erase j stays where it is, since the
    // next child has moved into that place: A1, B, A2 on fields A and B becomes A1, B.
    for (size_t j = i + 1; j < c.size();) {
      if (c[j]->kind() == c[i]->kind() && ItemId_Equal(c[j]->scope_id, c[i]->scope_id)) {
        c[i]->MergeBound(*c[j]);
        c.erase(c.begin() + std::ptrdiff_t(j));
      } else {
        ++j;
      }
    }
  }
}

// What becomes of a node once its children are simplified.
Fate Decide(QueryTreeNode& node, const QueryTreeNode* parent) {
  const size_t c = node.children.size();
  switch (node.kind()) {
    case kNodeScalar:
      // SimplifyNode has already multiplied the factor into the operands' weights, so the scalar
      // itself can go.
      return c > 0 ? Fate::kHoist : Fate::kRemove;
    case kNodeOrderedProx:
    case kNodeWindowProx:
    case kNodeParaOrderedProx:
    case kNodeParaWindowProx:
    case kNodeRecordProx:
    case kNodeXor:
      return c == 1 ? Fate::kHoist : c == 0 ? Fate::kRemove : Fate::kKeep;
    case kNodeRank:
    case kNodeNot:
      return c == 0 ? Fate::kRemove : Fate::kKeep;
    case kNodeLevelProx:
      if (c == 0) return Fate::kRemove;
      // With a scope set, even a single operand keeps its node, because hoisting would lose the
      // scope.
      return c == 1 && ItemId_IsZero(node.scope_id) ? Fate::kHoist : Fate::kKeep;
    case kNodeAnd:
      MergeComparisons(node);
      [[fallthrough]];
    case kNodeMerge:
    case kNodeOr: {
      // Counted anew, as the merge above may have shortened the list: two comparisons that become
      // one leave an "and" with a single operand to hoist.
      const size_t n = node.children.size();
      // The whole words are compared, flags included, so two nodes of one kind with different
      // flags are not joined. A label keeps the node, since enumeration looks up its options by
      // that label.
      if (!Labelled(node) && (n == 1 || (parent && parent->kind_word == node.kind_word))) {
        return Fate::kHoist;
      }
      return n == 0 ? Fate::kRemove : Fate::kKeep;
    }
    case kNodeTextRange: {
      auto& r = static_cast<RangeNode&>(node);
      if (!r.low.present) r.low.key.clear();
      if (!r.high.present) r.high.key.assign(kNodeKeyBytes, '\xFF');
      return Fate::kKeep;
    }
    case kNodeUserRange: {
      auto& r = static_cast<RangeNode&>(node);
      if (!r.low.present) r.low.key.clear();
      if (!r.high.present) r.high.key.assign(kNodeUserBytes, '\xFF');
      return Fate::kKeep;
    }
    default:
      return Fate::kKeep;
  }
}

// Weights multiply down nested scalars; the product saturates rather than
// wrapping (two scalars of 65,536 would otherwise give 0), and a negative
// scalar counts as 0.
uint32_t ScaledWeight(uint32_t weight, int64_t by) {
  // Tested before the cast below, which would turn a negative factor into a huge one.
  if (by <= 0) return 0;
  return uint32_t(std::min<uint64_t>(uint64_t(weight) * uint64_t(by), UINT32_MAX));
}

// Each operand takes this node's weight before its own subtree is simplified: a scalar 3 over a
// scalar 2 over a word, all of weight 1, gives the inner scalar 3 and the word 6.
Fate SimplifyNode(QueryTreeNode& node, const QueryTreeNode* parent) {
  uint32_t w = node.weight;
  if (node.kind() == kNodeScalar) w = ScaledWeight(w, static_cast<const OperandNode&>(node).operand);
  auto& c = node.children;
  // Operands hoisted into this node are simplified already, but meet a new
  // parent: an "and" hoisted into an "and" goes up once more, so that every
  // nesting of one query gives one tree. Positions before `decided` are such
  // operands.
  size_t decided = 0;
  for (size_t i = 0; i < c.size();) {
    Fate f;
    if (i < decided) {
      // Only the decision is repeated here; the weight already includes this node's, and scaling
      // again would count it twice.
      f = Decide(*c[i], &node);
    } else {
      c[i]->weight = ScaledWeight(c[i]->weight, w);
      f = SimplifyNode(*c[i], &node);
    }
    if (f == Fate::kKeep) {
      ++i;
      continue;
    }
    std::unique_ptr<QueryTreeNode> gone = std::move(c[i]);
    c.erase(c.begin() + std::ptrdiff_t(i));
    const size_t n = f == Fate::kHoist ? gone->children.size() : 0;
    if (n > 0) {
      c.insert(c.begin() + std::ptrdiff_t(i), std::make_move_iterator(gone->children.begin()),
               std::make_move_iterator(gone->children.end()));
      gone->children.clear();
    }
    // The index stays at i, so hoisted operands are looked at next. With i and decided both 2,
    // hoisting three operands makes decided 5; removing one of those then makes it 4.
    decided = i < decided ? decided - 1 + n : i + n;
  }
  return Decide(node, parent);
}

bool SubtreeEqual(const QueryTreeNode& a, const QueryTreeNode& b) {
  if (!QueryTreeNode_Equal(a, b)) return false;
  if (a.kind() == kNodeRank &&
      static_cast<const OperandNode&>(a).operand != static_cast<const OperandNode&>(b).operand) {
    return false;
  }
  for (size_t i = 0; i < a.children.size() && i < b.children.size(); ++i) {
    if (!SubtreeEqual(*a.children[i], *b.children[i])) return false;
  }
  return a.children.size() == b.children.size();
}

// Adopts along both trees; whether the subtrees are equal.
bool Adopt(QueryTreeNode& a, QueryTreeNode& b) {
  bool equal = QueryTreeNode_Equal(a, b) &&
               (a.kind() != kNodeRank || static_cast<const OperandNode&>(a).operand ==
                                             static_cast<const OperandNode&>(b).operand);
  const size_t n = std::min(a.children.size(), b.children.size());
  // Operands are paired by position, and the walk goes on below unequal nodes: going from "x and
  // y" to "x and z", x still hands over its result.
  for (size_t i = 0; i < n; ++i) {
    if (!Adopt(*a.children[i], *b.children[i])) {
      equal = false;
      // A different domain changes what every operand beside it means.
      if (a.children[i]->kind() == kNodeDomain) break;
    }
  }
  if (equal) {
    a.result = std::move(b.result);
    a.unrestricted = std::move(b.unrestricted);
    a.count = b.count;
    // The old node has given its set away, so its count no longer stands; Release later passes
    // over it for want of a result.
    b.count = -1;
    QueryTreeNode_RewindResult(a);
  }
  return equal;
}

bool Reset(QueryTreeNode& node) {
  bool dropped = node.result != nullptr;
  node.result.reset();
  node.unrestricted.reset();
  node.count = -1;
  // The recursive call stands first so that the short circuit cannot skip a subtree once something
  // was dropped.
  for (auto& c : node.children) dropped = Reset(*c) || dropped;
  return dropped;
}

// Unlike Reset, this leaves the results in place and only forgets the counts, -1 meaning not
// counted yet.
void Rewind(QueryTreeNode& node) {
  QueryTreeNode_RewindResult(node);
  node.count = -1;
  for (auto& c : node.children) Rewind(*c);
}

void GiveHitScope(QueryTreeNode& node, const ItemId& scope) {
  node.kind_word |= kNodeHitRanges;
  node.hit_scope_id = scope;
  for (auto& c : node.children) GiveHitScope(*c, scope);
}

struct MapWalk {
  const LanguageEntries& nl;
  QueryMapCallback callback;
  void* user;
  bool defer;
  RecordSet* bound_ranges;

  int32_t Visit(QueryTreeNode& node) {
    char text[256];
    node.Describe(text);
    int32_t considered = int32_t(node.children.size());
    int32_t options = 7;
    if (!node.label.empty() && nl.get_map_options) {
      int32_t n = considered;
      nl.get_map_options(node.label.c_str(), considered, &n, &options);
      // The lookup may narrow the walk to the first n operands but cannot extend it past the real
      // ones.
      considered = std::clamp(n, 0, considered);
    }
    int32_t visited = 0;
    for (int32_t i = 0; i < considered; ++i) {
      QueryTreeNode& child = *node.children[size_t(i)];
      // Bit 8 has the first operand visited whatever its count, which is then updated only in its
      // own visit.
      const bool first = i == 0 && (options & 8);
      if (!first) QueryTreeNode_UpdateCount(child, defer, bound_ranges);
      const int32_t c = child.count;
      // Bit 1 admits a count of zero, bit 2 zero or more, bit 4 an operand without a count; the
      // default 7 admits all three.
      const bool visit = first || (c == 0 && (options & 1)) || (c >= 0 && (options & 2)) ||
                         ((c == -1 || c == -2) && (options & 4));
      if (!visit) continue;
      ++visited;
      if (Visit(child) == 0) return 0;
    }
    QueryTreeNode_UpdateCount(node, defer, bound_ranges);
    // A return of 0 ends the whole walk through every level above. The text lives in this frame,
    // so a callback that needs it later must copy it.
    return callback(user, visited == 0 ? 1 : 2, visited, text, node.count == -2 ? -1 : node.count);
  }
};

// A copy of the subtree: clones of every node.
std::unique_ptr<QueryTreeNode> CloneTree(const QueryTreeNode& node) {
  std::unique_ptr<QueryTreeNode> c = QueryTreeNode_Clone(node);
  for (const auto& child : node.children) c->children.push_back(CloneTree(*child));
  return c;
}

void Release(QueryTreeNode& node, SetCache& cache, std::string& domain_text) {
  for (auto& c : node.children) {
    Release(*c, cache, domain_text);
    // Set only after the domain node's own release, so the text applies to the operands after it
    // and to the operators above, until a rank node clears it.
    if (c->kind() == kNodeDomain) domain_text = static_cast<const TextNode&>(*c).text;
  }
  if (node.kind() == kNodeRank) domain_text.clear();
  if (!node.result) return;
  if (node.count == -1) node.count = node.result->Count();
  std::unique_ptr<SetBase> set = std::move(node.result);
  // A result cut to a page's universe is not kept: the set it was cut from
  // is, and the next page restricts that to its own universe.
  if (node.unrestricted) set = std::move(node.unrestricted);
  if (node.kind() <= kNodeChildren) return;  // operators: deleted
  const QueryNodeKey key(node);
  if (!domain_text.empty()) {
    cache.Store(kCacheDomainNode, SetCacheKey::DomainNode(key, domain_text), std::move(set));
  } else {
    cache.Store(kCacheNode, SetCacheKey::Node(key), std::move(set));
  }
}

}  // namespace

// The key owns a clone of the subtree, so it stays usable after the query it was made from is
// gone.
QueryNodeKey::QueryNodeKey(const QueryTreeNode& node) : node_(CloneTree(node)) {}

bool QueryNodeKey::Equals(const CacheNodeKey& other) const {
  const auto* o = dynamic_cast<const QueryNodeKey*>(&other);
  return o != nullptr && SubtreeEqual(*node_, *o->node_);
}

std::unique_ptr<CacheNodeKey> QueryNodeKey::Copy() const {
  std::unique_ptr<QueryNodeKey> k(new QueryNodeKey);
  k->node_ = CloneTree(*node_);
  return k;
}

std::unique_ptr<RecordSet> CompiledQuery::ReleaseSets(SetCache& cache, std::string& domain_text) {
  if (root) Release(*root, cache, domain_text);
  return std::move(bound_range_set);
}

std::unique_ptr<QueryTreeNode> QueryTree_Simplify(std::unique_ptr<QueryTreeNode> root) {
  while (root) {
    const Fate f = SimplifyNode(*root, nullptr);
    if (f == Fate::kRemove) return nullptr;
    // At the root there is no parent list to hoist into, so a scalar with two operands, for
    // example, stays as the root.
    if (f == Fate::kKeep || root->children.size() != 1) return root;
    // The single operand is the new root, simplified again.
    std::unique_ptr<QueryTreeNode> child = std::move(root->children.front());
    root = std::move(child);
  }
  return root;
}

uint32_t QueryTree_SetFlags(QueryTreeNode& node, uint32_t inherited) {
  uint32_t own = inherited, below = inherited;
  switch (node.kind()) {
    case kNodeRank:
      below = inherited | kNodeHitCounts;
      break;
    case kNodeDomain:
      own = below = inherited & ~kNodeHitCounts;
      break;
    case kNodeOrderedProx:
    case kNodeWindowProx:
    case kNodeParaOrderedProx:
    case kNodeParaWindowProx:
      own = inherited | kNodeHitPositions;
      if (node.field_flags & kFieldWordPositions) below = own;
      break;
    case kNodeLevelProx:
      own = below = inherited | kNodeInLevelProx;
      break;
    case kNodeXor:
    case kNodeNot:
      if (inherited & kNodeInLevelProx) own = below = inherited | kNodeHitRanges;
      break;
    default:
      break;
  }
  // What an operand needs also rises to its ancestors: in a level proximity over a "not", the
  // "not" asks for hit ranges and the proximity gets that flag too.
  for (auto& c : node.children) own |= QueryTree_SetFlags(*c, below);
  node.kind_word = node.kind() | (node.kind() == kNodeDomain ? own & ~kNodeHitCounts : own);
  // Done after the recursion, so with nested level proximities the outer scope overwrites the
  // inner one.
  if (node.kind() == kNodeLevelProx && (node.kind_word & kNodeHitRanges)) {
    GiveHitScope(node, node.scope_id);
  }
  return own & ~kNodePruned;
}

bool QueryTree_Equal(const QueryTreeNode& a, const QueryTreeNode& b) { return SubtreeEqual(a, b); }

void CompiledQuery::Simplify() { root = QueryTree_Simplify(std::move(root)); }

void CompiledQuery::SetFlags() {
  if (root) QueryTree_SetFlags(*root, 0);
}

bool CompiledQuery::SameTree(const CompiledQuery& other) const {
  if (!root || !other.root) return !root && !other.root;
  return SubtreeEqual(*root, *other.root);
}

// Must come before ReleaseSets on the previous query, which would move the sets out of its nodes.
void CompiledQuery::AdoptResults(CompiledQuery& previous) {
  if (root && previous.root) Adopt(*root, *previous.root);
}

void CompiledQuery::RewindResults() {
  if (root) Rewind(*root);
}

bool CompiledQuery::ResetResults() {
  bool dropped = bound_range_set != nullptr;
  bound_range_set.reset();
  if (root) dropped = Reset(*root) || dropped;
  return dropped;
}

int32_t QueryMap_Enumerate(CompiledQuery& query, QueryInfobase& infobase, QueryMapCallback callback,
                           void* user) {
  if (!query.root) return 1;
  LanguageModule& lm = infobase.Infobase_GetLanguageModule();
  // Held for the whole walk, so the callback runs under the language module's lock.
  LanguageModuleLock hold(lm.lock());
  MapWalk walk{lm.nl(), callback, user, query.evaluating, query.bound_range_set.get()};
  return walk.Visit(*query.root);
}

}  // namespace kelto::query
