// Query evaluation: the entry point, the boolean and structural operators,
// the page and set evaluations, and the sets of the infobase they use.
// Locations 3800-3839.
#include "server/query/query_evaluation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_msg.h"
#include "server/query/async_query.h"
#include "server/query/proximity.h"
#include "server/query/ranking.h"
#include "server/query/term_emitters.h"
#include "server/query/term_evaluation.h"
#include "server/query/term_sets.h"
#include "server/store/item_kinds.h"

namespace kelto::query {

namespace {

// The process's evaluation path and the bound range set of the query being
// evaluated: one evaluation runs at a time (the server's query lock).
EvalPath g_path;
RecordSet* g_bound_ranges = nullptr;

// Pushes a child's ordinal for the scope of its evaluation.
class PathEntry {
 public:
  explicit PathEntry(size_t ordinal) {
    if (g_path.depth < kEvalPathDepth) g_path.ordinal[g_path.depth] = static_cast<int32_t>(ordinal);
    ++g_path.depth;
  }
  ~PathEntry() { --g_path.depth; }
  PathEntry(const PathEntry&) = delete;
  PathEntry& operator=(const PathEntry&) = delete;
};

StreamSet& EvaluateChild(QueryTreeNode& node, size_t ordinal, EvalInfobase& ib, StreamSet* restrict,
                         AsyncQuery* async) {
  return QueryTreeNode_EvaluateChild(node, ordinal, ib, restrict, async);
}

bool WantsCounts(const QueryTreeNode& n) { return (n.kind_word & kNodeHitCounts) != 0; }
bool WantsPositions(const QueryTreeNode& n) { return (n.kind_word & kNodeHitPositions) != 0; }

StreamSet* AsStreams(NodeResult& r) { return dynamic_cast<StreamSet*>(r.get()); }

std::unique_ptr<StreamSet> TextFieldSet(EvalInfobase& ib) { return Infobase_TextFieldSet(ib); }

}  // namespace

std::unique_ptr<StreamSet> Infobase_TextFieldSet(EvalInfobase& ib) {
  const ItemId field = ib.Infobase_DefaultTextField();
  uint32_t type = 0, flags = 0;
  if (ItemId_IsZero(field) || !ib.NamedItem_ReadAttributes(field, &type, &flags)) {
    const std::string what = srv::ServerMsg_Text(kMsgWordField);
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 3801, kMsgNamedNotFound, what.c_str(), "\x01txt");
  }
  return Infobase_GetContainerSet(ib, field);
}

StreamSet& QueryTreeNode_EvaluateChild(QueryTreeNode& node, size_t ordinal, EvalInfobase& ib, StreamSet* restrict,
                                       AsyncQuery* async) {
  PathEntry entry(ordinal);
  return QueryTreeNode_Evaluate(*node.children[ordinal], ib, restrict, async);
}

namespace {

store::Tumbler OpenEnd() {
  store::Tumbler t;
  t.count = 1;
  t.c[0] = kOpenRangeEnd;
  return t;
}

// Hands a range set back to the cache however the scope is left.
class HeldRanges {
 public:
  HeldRanges(EvalInfobase& ib, const ItemId& item) : ib_(ib), item_(item), set_(Infobase_GetRangeSet(ib, item)) {}
  ~HeldRanges() {
    if (set_) Infobase_CacheRangeSet(ib_, item_, std::move(set_));
  }
  HeldRanges(const HeldRanges&) = delete;
  HeldRanges& operator=(const HeldRanges&) = delete;
  RangeSet& operator*() { return *set_; }

 private:
  EvalInfobase& ib_;
  ItemId item_;
  std::unique_ptr<RangeSet> set_;
};

// ---- Operators ----

// A Not whose members an And can take away from its other operands instead:
// a plain Not (no hit ranges), not evaluated yet, under a plain And of one
// batch.
bool SubtractedByParent(const QueryTreeNode& parent, const QueryTreeNode& child) {
  return child.kind() == kNodeNot && child.children.size() == 1 && !child.result &&
         child.kind_word == kNodeNot && parent.kind_word == kNodeAnd && parent.children.size() <= kMergeBatch;
}

// A node whose records are those of index terms: every record the index
// scans is a member of the built-in text field's set, and every term of any
// field is found in scanned records, so such a result lies inside that set.
bool InsideTextField(const QueryTreeNode& n) { return n.kind() >= kNodeTextRange && n.kind() < kNodeKinds; }

// An And with Not operands: a ∩ (U - c) is (a ∩ U) - c, which never writes
// the whole of U - c (every record of the scope but the few that hold c).
// When U is the text field's set and an operand lies inside it, a ∩ U is a
// itself and U is not read at all: (a - c) in place of a walk of every
// record of the infobase.
// The Not nodes keep no result of their own (their count stays unknown);
// their operands are evaluated and kept as everywhere else.
bool EvalAndWithNots(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  size_t nots = 0;
  bool inside_text = false;
  for (const auto& c : node.children) {
    if (SubtractedByParent(node, *c)) {
      ++nots;
    } else {
      inside_text = inside_text || InsideTextField(*c);
    }
  }
  if (nots == 0) return false;
  const ItemId text_field = ib.Infobase_DefaultTextField();
  std::vector<StreamSet*> inputs;
  std::vector<StreamSet*> removed;
  std::vector<std::unique_ptr<StreamSet>> universes;
  for (size_t k = 0; k < node.children.size(); ++k) {
    QueryTreeNode& child = *node.children[k];
    if (!SubtractedByParent(node, child)) {
      inputs.push_back(&EvaluateChild(node, k, ib, restrict, async));
      continue;
    }
    PathEntry entry(k);
    const ItemId scope = ItemId_IsZero(child.scope_id) ? text_field : child.scope_id;
    if (!inside_text || !ItemId_Equal(scope, text_field)) {
      universes.push_back(Infobase_GetContainerSet(ib, scope));
      inputs.push_back(universes.back().get());
    }
    removed.push_back(&EvaluateChild(child, 0, ib, restrict, async));
  }
  if (restrict) inputs.push_back(restrict);
  for (StreamSet* s : inputs) s->RewindAll();
  std::unique_ptr<StreamSet> kept;
  // A lone operand is its own intersection: the first difference reads it
  // where it stands rather than a copy of it.
  const bool direct = inputs.size() == 1 && !inputs[0]->hit_ranges();
  StreamSet* from = direct ? inputs[0] : nullptr;
  if (!from) {
    kept = NewResultSet(ib, node, false, false);
    StreamSet_IntersectAll(*kept, inputs, false, false);
    from = kept.get();
  }
  for (StreamSet* c : removed) {
    from->Rewind();
    c->Rewind();
    std::unique_ptr<StreamSet> rest = NewResultSet(ib, node, false, false);
    RecordSet_Difference(*rest, *from, *c);
    rest->EndWrite();
    kept = std::move(rest);
    from = kept.get();
  }
  if (direct) inputs[0]->RewindAll();  // as the copy would have left it
  node.result = std::move(kept);
  return true;
}

}  // namespace

void QueryTreeNode_EvalAndOr(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async,
                             bool intersect) {
  if (intersect && EvalAndWithNots(node, ib, restrict, async)) return;
  const bool counts = WantsCounts(node), positions = WantsPositions(node);
  std::unique_ptr<StreamSet> accumulated;
  const size_t n = node.children.size();
  for (size_t first = 0; first < n;) {
    const size_t take = std::min(n - first, kMergeBatch);
    std::vector<StreamSet*> inputs;
    inputs.reserve(take + 1);
    for (size_t k = 0; k < take; ++k) inputs.push_back(&EvaluateChild(node, first + k, ib, restrict, async));
    if (accumulated) inputs.push_back(accumulated.get());
    for (StreamSet* s : inputs) s->RewindAll();
    std::unique_ptr<StreamSet> merged = NewResultSet(ib, node, counts, positions);
    if (intersect) {
      StreamSet_IntersectAll(*merged, inputs, counts, positions);
    } else if (node.kind_word & ~kNodeKindMask) {
      StreamSet_Union(*merged, inputs, counts, positions);
    } else {
      StreamSet_UnionPlain(*merged, inputs);
    }
    accumulated = std::move(merged);  // the previous one goes; children keep theirs
    first += take;
  }
  node.result = std::move(accumulated);
}

namespace {

void EvalAndOr(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async, bool intersect) {
  QueryTreeNode_EvalAndOr(node, ib, restrict, async, intersect);
}

void EvalXor(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  if (node.children.size() < 2) return;
  StreamSet& a = EvaluateChild(node, 0, ib, restrict, async);
  StreamSet& b = EvaluateChild(node, 1, ib, restrict, async);
  a.RewindAll();
  b.RewindAll();
  std::unique_ptr<StreamSet> odd = NewResultSet(ib, node, false, false);
  RecordSet_SymmetricDifference(*odd, a, b);
  odd->EndWrite();
  if (WantsPositions(node)) {
    // Each remaining record keeps the positions it had in the child that
    // held it.
    a.RewindAll();
    b.RewindAll();
    StreamSet* both[2] = {&a, &b};
    std::unique_ptr<StreamSet> all = NewResultSet(ib, node, false, true);
    StreamSet_Union(*all, both, false, true);
    odd->RewindAll();
    all->RewindAll();
    StreamSet* pair[2] = {odd.get(), all.get()};
    std::unique_ptr<StreamSet> kept = NewResultSet(ib, node, false, true);
    StreamSet_IntersectAll(*kept, pair, false, true);
    odd = std::move(kept);
  }
  node.result = std::move(odd);
}

void EvalNot(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  if (node.children.empty()) return;
  const ItemId scope = ItemId_IsZero(node.scope_id) ? ib.Infobase_DefaultTextField() : node.scope_id;
  std::unique_ptr<StreamSet> universe = Infobase_GetContainerSet(ib, scope);
  StreamSet& child = EvaluateChild(node, 0, ib, restrict, async);
  if (!(node.kind_word & kNodeHitRanges)) {
    universe->Rewind();
    child.Rewind();
    std::unique_ptr<StreamSet> rest = NewResultSet(ib, node, false, false);
    RecordSet_Difference(*rest, *universe, child);
    rest->EndWrite();
    node.result = std::move(rest);
    return;
  }
  // Below a level proximity the node works on ranges: no members, and the
  // scope's ranges that start outside every hit range of the child.
  std::unique_ptr<StreamSet> rest = NewResultSet(ib, node, false, WantsPositions(node));
  rest->EndWrite();
  HeldRanges ranges(ib, node.hit_scope_id);
  StreamSet_NotRanges(*rest, ib.Infobase_GetContainer(), *ranges, child);
  node.result = std::move(rest);
}

void EvalParents(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async, bool with_members) {
  if (node.children.empty()) return;
  StreamSet& child = EvaluateChild(node, 0, ib, restrict, async);
  HeldRanges ranges(ib, node.scope_id);
  std::unique_ptr<StreamSet> out = NewResultSet(ib, node, false, WantsPositions(node));
  StreamSet_RangeStarts(*out, child, *ranges, with_members);
  out->EndWrite();
  node.result = std::move(out);
}

void EvalChildren(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  if (node.children.empty()) return;
  StreamSet& child = EvaluateChild(node, 0, ib, restrict, async);
  std::unique_ptr<StreamSet> universe = TextFieldSet(ib);
  HeldRanges ranges(ib, node.scope_id);
  std::unique_ptr<StreamSet> out = NewResultSet(ib, node, false, WantsPositions(node));
  StreamSet_SpanContents(*out, child, *ranges, *universe);
  out->EndWrite();
  node.result = std::move(out);
}

void EvalHeadings(QueryTreeNode& node, EvalInfobase& ib) {
  if (ItemId_IsZero(node.scope_id)) {
    node.result = TextFieldSet(ib);
    return;
  }
  const auto& t = static_cast<const TextNode&>(node);
  ItemId level{};
  std::unique_ptr<StreamSet> headings =
      Infobase_GetNamedItemSet(ib, node.scope_id, t.has_text ? std::string_view(t.text) : std::string_view(), &level);
  if (node.kind() == kNodeHeadings) {
    node.result = std::move(headings);
    return;
  }
  // The matched headings with everything their sections span.
  std::unique_ptr<StreamSet> universe = TextFieldSet(ib);
  HeldRanges ranges(ib, level);
  std::unique_ptr<StreamSet> out = NewResultSet(ib, node, false, WantsPositions(node));
  StreamSet_SpanContents(*out, *headings, *ranges, *universe);
  out->EndWrite();
  node.result = std::move(out);
}

void EvalTocNode(QueryTreeNode& node, EvalInfobase& ib) {
  std::unique_ptr<StreamSet> universe = TextFieldSet(ib);
  store::Tumbler first, end;
  ib.Infobase_GetPartitionRange(node.scope_id, &first, &end);
  if (end.count == 0) end = OpenEnd();
  auto out = std::make_unique<StreamSet>();
  out->set_scratch(true);
  StreamSet_KeyRange(*out, ib.Infobase_GetContainer(), *universe, first, end);
  node.result = std::move(out);
}

void Dispatch(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  switch (node.kind()) {
    case kNodeDomain:
      if (!node.children.empty()) {
        EvaluateChild(node, 0, ib, restrict, async);
        node.result = std::move(node.children.front()->result);
      }
      break;
    case kNodeMerge:
    case kNodeOr:
      EvalAndOr(node, ib, restrict, async, false);
      break;
    case kNodeAnd:
      EvalAndOr(node, ib, restrict, async, true);
      break;
    case kNodeXor:
      EvalXor(node, ib, restrict, async);
      break;
    case kNodeOrderedProx:
    case kNodeWindowProx:
    case kNodeParaOrderedProx:
    case kNodeParaWindowProx:
      QueryTreeNode_EvalProximity(node, ib, restrict, async);
      break;
    case kNodeRecordProx:
      QueryTreeNode_EvalRecordProx(node, ib, restrict, async);
      break;
    case kNodeLevelProx:
      QueryTreeNode_EvalLevelProx(node, ib, restrict, async);
      break;
    case kNodeNot:
      EvalNot(node, ib, restrict, async);
      break;
    case kNodeParents:
    case kNodeAddParents:
      EvalParents(node, ib, restrict, async, node.kind() == kNodeAddParents);
      break;
    case kNodeChildren:
      EvalChildren(node, ib, restrict, async);
      break;
    case kNodeHeadings:
    case kNodeTocHeadings:
      EvalHeadings(node, ib);
      break;
    case kNodeTocNode:
      EvalTocNode(node, ib);
      break;
    case kNodeWildNamedSet:
    case kNodeNamedSet:
    case kNodeTextRange:
    case kNodeLongRange:
    case kNodeDoubleRange:
    case kNodeUserRange:
    case kNodeWord:
    case kNodePattern:
    case kNodeExactValue:
    case kNodePartialValue:
    case kNodeDoubleValue:
    case kNodeUserValue:
      QueryTreeNode_EvalTerm(node, ib);
      break;
    default:
      // Rank (the ranking driver evaluates ranked queries), Scalar and
      // unknown kinds leave the slot empty.
      break;
  }
}

// The node's result cut to the universe.
void Restrict(QueryTreeNode& node, EvalInfobase& ib, StreamSet& universe) {
  const bool counts = WantsCounts(node), positions = WantsPositions(node);
  StreamSet& result = *AsStreams(node.result);
  universe.RewindAll();
  result.RewindAll();
  StreamSet* inputs[2] = {&universe, &result};
  std::unique_ptr<StreamSet> cut = NewResultSet(ib, node, counts, positions);
  StreamSet_IntersectAll(*cut, inputs, counts, positions);
  if (node.is_leaf()) {
    node.unrestricted = std::move(node.result);  // what the set cache keeps
  }
  node.result = std::move(cut);
}

void BuildHitRanges(QueryTreeNode& node, EvalInfobase& ib) {
  StreamSet& result = *AsStreams(node.result);
  auto hits = std::make_unique<RangeSet>();
  hits->set_scratch(true);
  {
    HeldRanges ranges(ib, node.hit_scope_id);
    RangeSet_RangesHolding(*hits, ib.Infobase_GetContainer(), *ranges, result);
  }
  result.set_hit_ranges(std::move(hits));
  result.RewindAll();
}

bool PathEqual(const QueryTreeNode& a, const QueryTreeNode& b, int32_t at) {
  if (!QueryTreeNode_Equal(a, b)) return false;
  if (at == g_path.depth) return QueryTree_Equal(a, b);
  const auto i = static_cast<size_t>(g_path.ordinal[at]);
  if (i >= a.children.size() || i >= b.children.size()) return false;
  return PathEqual(*a.children[i], *b.children[i], at + 1);
}

}  // namespace

std::unique_ptr<StreamSet> NewResultSet(EvalInfobase& ib, const QueryTreeNode& node, bool counts, bool positions) {
  auto set = std::make_unique<StreamSet>();
  set->set_scratch(true);
  set->BeginWrite(ib.Infobase_GetContainer(), counts, positions, &node.hit_scope_id);
  return set;
}

const EvalPath& EvalPath_Current() { return g_path; }

// ---- Sets of the infobase ----

std::unique_ptr<StreamSet> Infobase_GetContainerSet(EvalInfobase& ib, const ItemId& item) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::ContainerItem container(&c);
  container.Clear();
  container.rec().id = ItemId_Add(item, 1);
  if (store::Item_Load(container, store::kIndex0) != 1) return std::make_unique<StreamSet>();
  return ContainerItem_RecordSet(container, ib.Infobase_GetContainer());
}

std::unique_ptr<RangeSet> Infobase_GetRangeSet(EvalInfobase& ib, const ItemId& item) {
  SetCache& cache = ib.Infobase_SetCache();
  const SetCacheKey key = SetCacheKey::Item(item);
  std::unique_ptr<SetBase> found = cache.Find(kCacheRangeSet, key);
  if (auto* ranges = dynamic_cast<RangeSet*>(found.get())) {
    found.release();
    return std::unique_ptr<RangeSet>(ranges);
  }
  // Starts: the level's records (id + 1); ends: those of the level and the
  // levels further out (id + 2), so that a section ends where the next one
  // of its level or further out begins.
  auto take = [&](int kind, uint32_t plus) -> std::unique_ptr<SetBase> {
    std::unique_ptr<SetBase> s = cache.Find(kind, key);
    if (s && s->AsPlainSet()) return s;
    return Infobase_GetContainerSet(ib, ItemId_Add(item, plus - 1));
  };
  std::unique_ptr<SetBase> starts = take(kCacheStartSet, 1);
  std::unique_ptr<SetBase> ends = take(kCacheEndSet, 2);
  auto ranges = std::make_unique<RangeSet>();
  ranges->set_scratch(true);
  RangeSet_Build(*ranges, ib.Infobase_GetContainer(), *starts->AsPlainSet(), *ends->AsPlainSet());
  cache.Store(kCacheStartSet, key, std::move(starts));
  cache.Store(kCacheEndSet, key, std::move(ends));
  return ranges;
}

void Infobase_CacheRangeSet(EvalInfobase& ib, const ItemId& item, std::unique_ptr<RangeSet> set) {
  ib.Infobase_SetCache().Store(kCacheRangeSet, SetCacheKey::Item(item), std::move(set));
}

std::unique_ptr<RangeSet> Infobase_RangesContaining(EvalInfobase& ib, const ItemId& item, RecordSet& set) {
  HeldRanges ranges(ib, item);
  auto out = std::make_unique<RangeSet>();
  out->set_scratch(true);
  RangeSet_RangesHolding(*out, ib.Infobase_GetContainer(), *ranges, set);
  return out;
}

std::unique_ptr<StreamSet> Infobase_GetNamedItemSet(EvalInfobase& ib, const ItemId& level, std::string_view path,
                                                    ItemId* last_level) {
  int32_t position = 0;
  if (!ib.Infobase_FindLevel(level, &position)) {
    const std::string what = srv::ServerMsg_Text(kMsgWordLevel);
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 3810, kMsgNamedNotFound, what.c_str(), "");
  }
  const ItemId text_field = ib.Infobase_DefaultTextField();
  std::unique_ptr<StreamSet> matched;  // headings matched so far
  ItemId previous{};
  ItemId current = level;
  for (size_t at = 0, i = 0;; ++i) {
    const size_t end = std::min(path.find('\x01', at), path.size());
    const std::string_view entry = path.substr(at, end - at);
    if (i > 0 && !ib.Infobase_LevelAt(position + int32_t(i), &current)) {
      const std::string what = srv::ServerMsg_Text(kMsgWordLevel);
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 3811, kMsgNamedNotFound, what.c_str(), "");
    }
    std::unique_ptr<StreamSet> heads = Infobase_GetContainerSet(ib, current);
    if (!entry.empty() && entry != "*" && entry != "\x03") {
      // The heading's words, each in the heading's record (as words of the
      // level when headings are indexed so, else of the text field).
      const ItemId field = ib.Infobase_IndexesHeadings() ? current : text_field;
      std::vector<std::unique_ptr<StreamSet>> words;
      for (size_t w = 0; w < entry.size();) {
        const size_t stop = std::min(entry.find(' ', w), entry.size());
        const std::string_view word = entry.substr(w, stop - w);
        if (!word.empty()) {
          words.push_back(store::Pattern_HasWildcards(word.data(), word.size())
                              ? Term_PatternSet(ib, field, word)
                              : Infobase_WordSet(ib, field, word));
        }
        w = stop + 1;
      }
      std::vector<StreamSet*> inputs{heads.get()};
      for (auto& s : words) inputs.push_back(s.get());
      for (StreamSet* s : inputs) s->RewindAll();
      auto both = std::make_unique<StreamSet>();
      both->set_scratch(true);
      both->BeginWrite(ib.Infobase_GetContainer(), false, false, nullptr);
      StreamSet_IntersectAll(*both, inputs, false, false);
      heads = std::move(both);
    }
    if (matched) {
      // Kept to the sections of the previous level's matches.
      std::unique_ptr<StreamSet> spans = std::make_unique<StreamSet>();
      spans->set_scratch(true);
      spans->BeginWrite(ib.Infobase_GetContainer(), false, false, nullptr);
      {
        HeldRanges ranges(ib, previous);
        StreamSet_SpanContents(*spans, *matched, *ranges, *heads);
      }
      spans->EndWrite();
      spans->RewindAll();
      heads->RewindAll();
      StreamSet* inputs[2] = {spans.get(), heads.get()};
      auto inside = std::make_unique<StreamSet>();
      inside->set_scratch(true);
      inside->BeginWrite(ib.Infobase_GetContainer(), false, false, nullptr);
      StreamSet_IntersectAll(*inside, inputs, false, false);
      heads = std::move(inside);
    }
    matched = std::move(heads);
    previous = current;
    if (end >= path.size()) break;
    at = end + 1;
  }
  if (last_level) *last_level = current;
  matched->RewindAll();
  return matched;
}

// ---- Evaluation ----

StreamSet& QueryTreeNode_Evaluate(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  if (node.result && AsStreams(node.result)) {
    AsStreams(node.result)->RewindAll();
  } else {
    node.result.reset();
    node.unrestricted.reset();
    if (node.is_leaf() && node.kind() < kNodeKinds) {
      SetCache& cache = ib.Infobase_SetCache();
      const std::string& domain = ib.Infobase_DomainText();
      const QueryNodeKey key(node);
      std::unique_ptr<SetBase> found = domain.empty()
                                           ? cache.Find(kCacheNode, SetCacheKey::Node(key))
                                           : cache.Find(kCacheDomainNode, SetCacheKey::DomainNode(key, domain));
      if (dynamic_cast<StreamSet*>(found.get())) node.result = std::move(found);
    }
    // The cache keeps results as they were before any restriction (a page
    // with another universe may find them), so a result found there is
    // restricted and given its hit ranges like a new one.
    if (!node.result) Dispatch(node, ib, restrict, async);
    if (!node.result || !AsStreams(node.result)) {
      node.count = 0;
      node.result = std::make_unique<StreamSet>();
    } else if (restrict) {
      Restrict(node, ib, *restrict);
    }
    StreamSet& result = *AsStreams(node.result);
    if ((node.kind_word & kNodeHitRanges) && !result.hit_ranges()) BuildHitRanges(node, ib);
  }
  QueryTreeNode_UpdateCount(node, true, g_bound_ranges);
  if (async) AsyncQuery_StepDone(*async);
  return *AsStreams(node.result);
}

void Query_EvaluatePage(CompiledQuery& query, EvalInfobase& ib, StreamSet* universe, AsyncQuery* async,
                        std::unique_ptr<StreamSet>* result, std::unique_ptr<RecordSet>* hits) {
  store::Container& current = ib.Infobase_CurrentContainer();
  store::Container& main = ib.Infobase_MainContainer();
  store::ContainerQueryGuard attach_current(current, async);
  store::ContainerQueryGuard attach_main(main, async);
  result->reset();
  hits->reset();
  try {
    if (query.root) {
      query.evaluating = true;
      if (!ItemId_IsZero(query.bound_id()) && !query.bound_range_set) {
        query.bound_range_set = Infobase_GetRangeSet(ib, query.bound_id());
      }
      g_bound_ranges = query.bound_range_set.get();
      QueryTreeNode& root = *query.root;
      if (root.kind() != kNodeRank) {
        StreamSet& found = QueryTreeNode_Evaluate(root, ib, universe, async);
        if (!ItemId_IsZero(query.bound_id())) {
          found.RewindAll();
          std::unique_ptr<RangeSet> ranges = Infobase_RangesContaining(ib, query.bound_id(), found);
          auto inside = std::make_unique<StreamSet>();
          inside->set_scratch(true);
          StreamSet_SelectInsideRanges(*inside, ib.Infobase_GetContainer(), found, *ranges);
          root.count = ranges->Count();
          *result = std::move(inside);
          *hits = std::move(ranges);
        } else if (found.container() == &ib.Infobase_GetContainer() || !found.has_stream()) {
          root.count = found.Count();
          result->reset(static_cast<StreamSet*>(root.result.release()));
          // A leaf's own set stays with the node for the cache.
        } else {
          // A set read from the index is the index's: the page gets a copy.
          auto copy = std::make_unique<StreamSet>();
          copy->set_scratch(true);
          found.RewindAll();
          copy->Assign(ib.Infobase_GetContainer(), found);
          root.count = found.Count();
          *result = std::move(copy);
        }
      }
      if (root.kind() == kNodeRank) {
        // The ranked records in tumbler order with their scores; bound to a
        // level, the level's ranges are scored and the hit set holds the
        // best of them.
        const bool bound = !ItemId_IsZero(query.bound_id());
        std::unique_ptr<MemoryRangeSet> ranked, units;
        Rank_Evaluate(root, ib, bound ? query.bound_range_set.get() : nullptr, query.bound_id(), universe,
                      query.rank_value, &ranked, bound ? &units : nullptr, async);
        *result = RankedSet_FromResults(ib.Infobase_GetContainer(), *ranked);
        if (units) *hits = units->ToRangeSet(ib.Infobase_GetContainer());
      }
      query.evaluating = false;
      g_bound_ranges = nullptr;
    }
    if (!*result) *result = std::make_unique<StreamSet>();
    if (!*hits) *hits = std::make_unique<RecordSet>();
    (*result)->RewindAll();
    if (async) AsyncQuery_StepDone(*async);
  } catch (const srv::ServerError& e) {
    query.evaluating = false;
    g_bound_ranges = nullptr;
    if (e.error_class() == kErrPassCanceled) {
      if (!*result) *result = std::make_unique<StreamSet>();
      if (!*hits) *hits = std::make_unique<RecordSet>();
      return;
    }
    ContainerQueryGuard_Restore(attach_main);
    ContainerQueryGuard_Restore(attach_current);
    query.ResetResults();
    throw;
  }
}

StreamSet* Query_BoundHits(CompiledQuery& query) {
  if (!query.root || ItemId_IsZero(query.bound_id()) || query.root->kind() == kNodeRank) return nullptr;
  return AsStreams(query.root->result);
}

std::unique_ptr<StreamSet> CompiledQuery_EvaluateSet(CompiledQuery& query, EvalInfobase& ib) {
  if (query.has_error()) {
    const std::string text = query.error_text();
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 3820, "%1!s!", text.c_str());
  }
  if (!query.root) return nullptr;
  if (query.root->kind() == kNodeRank || !ItemId_IsZero(query.bound_id())) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3821, kMsgInvalidSimpleQuery);
  }
  QueryTreeNode_Evaluate(*query.root, ib, nullptr, nullptr);
  NodeResult& slot = query.root->result;
  auto* set = static_cast<StreamSet*>(slot.release());
  query.root->unrestricted.reset();
  set->RewindAll();
  return std::unique_ptr<StreamSet>(set);
}

bool CompiledQuery_SamePath(const CompiledQuery& a, const CompiledQuery& b) {
  if (!a.root || !b.root) return !a.root && !b.root;
  if (g_path.depth > kEvalPathDepth) return false;  // not recorded: never taken as unchanged
  return PathEqual(*a.root, *b.root, 0);
}

}  // namespace kelto::query
