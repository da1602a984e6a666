// Proximity operators: the word merges over position groups, record and
// level proximity, and their evaluators.
#include "server/query/proximity.h"

#include <algorithm>
#include <vector>

#include "server/query/hit_scan.h"
#include "server/query/term_evaluation.h"

namespace kelto::query {

namespace {

bool WantsCounts(const QueryTreeNode& n) { return (n.kind_word & kNodeHitCounts) != 0; }
bool WantsPositions(const QueryTreeNode& n) { return (n.kind_word & kNodeHitPositions) != 0; }

// One input's positions in the record being checked, and how far the
// check has read them. Groups ascend; 0 (no position) is left out.
struct Cursor {
  std::vector<uint32_t> p;
  size_t at = 0;
  bool done() const { return at >= p.size(); }
  uint32_t cur() const { return p[at]; }
  // To the first position above v; false when there is none.
  bool PassAbove(uint64_t v) {
    while (at < p.size() && p[at] <= v) ++at;
    return at < p.size();
  }
  bool PassBelow(uint64_t v) {
    while (at < p.size() && p[at] < v) ++at;
    return at < p.size();
  }
};

void LoadPositions(StreamSet& s, Cursor* c) {
  c->p.clear();
  c->at = 0;
  s.CurrentPositions(&c->p);
  c->p.erase(std::remove(c->p.begin(), c->p.end(), 0u), c->p.end());
}

// What the check of one record found.
struct Verdict {
  uint32_t matches = 0;  // 0: the record is left out
  uint32_t count = 0;    // the count written with it
};

// The record check of the word merges: `words` are the inputs' cursors
// (loaded), `marks` the record's paragraph marks (null for the distance
// merges); matched positions go to `out`.
using RecordCheck = Verdict (*)(std::vector<Cursor>& words, const std::vector<uint32_t>* marks, uint32_t window,
                                std::vector<uint32_t>& out);

// No mark m with from < m <= to: the words from `from` + 1 to `to` stand in
// one paragraph (a mark at p begins the paragraph of word p).
bool OneParagraph(const std::vector<uint32_t>& marks, int64_t from, int64_t to) {
  auto it = std::upper_bound(marks.begin(), marks.end(), from, [](int64_t v, uint32_t m) { return v < int64_t(m); });
  return it == marks.end() || int64_t(*it) > to;
}

// The greatest mark not above v, or 0.
uint32_t MarkAtOrBelow(const std::vector<uint32_t>& marks, int64_t v) {
  auto it = std::upper_bound(marks.begin(), marks.end(), v, [](int64_t x, uint32_t m) { return x < int64_t(m); });
  return it == marks.begin() ? 0 : *(it - 1);
}

// The inputs in order (ordered and para-ordered). Leading (i) and trailing
// (j) inputs without positions only ask for room before and after the chain.
Verdict CheckOrdered(std::vector<Cursor>& words, const std::vector<uint32_t>* marks, uint32_t window,
                     std::vector<uint32_t>& out) {
  const size_t n = words.size();
  size_t i = 0, j = 0;
  while (i < n && words[i].p.empty()) ++i;
  while (j < n - i && words[n - 1 - j].p.empty()) ++j;
  const size_t first = i, end = n - j;
  Verdict v;
  Cursor& s = words[first];
  for (;;) {
    const uint64_t t0 = s.cur();
    uint64_t prev = t0;
    for (size_t k = first + 1; k < end; ++k) {
      if (!words[k].PassAbove(prev)) return v;
      prev = words[k].cur();
    }
    const uint64_t g = prev;
    bool match;
    if (marks) {
      match = t0 > i && OneParagraph(*marks, int64_t(t0) - int64_t(i), int64_t(g + j));
    } else {
      match = g - t0 < uint64_t(window) - i && t0 > i;
    }
    if (!match) {
      if (marks && t0 > i) {
        // Every chain starting before the mark that splits this one crosses
        // it too (later starts never end earlier).
        const uint32_t m = MarkAtOrBelow(*marks, int64_t(g + j));
        if (!s.PassBelow(uint64_t(m) + i)) return v;
        if (s.cur() == t0 && (++s.at, s.done())) return v;
      } else {
        ++s.at;
        if (s.done()) return v;
      }
      continue;
    }
    for (size_t k = first; k < end; ++k) out.push_back(words[k].cur());
    ++v.matches;
    for (size_t k = first; k < end; ++k)
      if (words[k].at + 1 >= words[k].p.size()) return v;
    for (size_t k = first + 1; k < end; ++k) ++words[k].at;
    if (!s.PassAbove(g + i)) return v;  // matches never overlap
  }
}

// Puts order[k], which has moved forwards, back into place.
void Reinsert(std::vector<Cursor*>& order, size_t k) {
  while (k + 1 < order.size() && order[k]->cur() > order[k + 1]->cur()) {
    std::swap(order[k], order[k + 1]);
    ++k;
  }
}

// The inputs in any order (window and para-window). Inputs without
// positions take no part.
Verdict CheckWindow(std::vector<Cursor>& words, const std::vector<uint32_t>* marks, uint32_t window,
                    std::vector<uint32_t>& out) {
  std::vector<Cursor*> order;
  for (Cursor& c : words)
    if (!c.p.empty()) order.push_back(&c);
  for (size_t a = 1; a < order.size(); ++a)
    for (size_t b = a; b > 0 && order[b]->cur() < order[b - 1]->cur(); --b) std::swap(order[b], order[b - 1]);
  Verdict v;
  for (;;) {
    // One word occurrence never serves two inputs: of two cursors on one
    // position, the one whose next word is nearer moves on (a cursor with
    // none left stays), so that the window stays as small as it can and
    // the operands' order does not change what is found.
    for (size_t k = 0; k + 1 < order.size();) {
      if (order[k]->cur() != order[k + 1]->cur()) {
        ++k;
        continue;
      }
      const auto next = [](const Cursor* c) {
        return c->at + 1 < c->p.size() ? uint64_t(c->p[c->at + 1]) : UINT64_MAX;
      };
      const size_t moved = next(order[k + 1]) < next(order[k]) ? k + 1 : k;
      if (next(order[moved]) == UINT64_MAX) return v;
      ++order[moved]->at;
      Reinsert(order, moved);
      k = 0;
    }
    const uint64_t low = order.front()->cur(), high = order.back()->cur();
    const bool match = marks ? OneParagraph(*marks, int64_t(low), int64_t(high)) : high - low < window;
    if (match) {
      for (Cursor* c : order) out.push_back(c->cur());
      ++v.matches;
    }
    ++order.front()->at;
    if (order.front()->done()) return v;
    Reinsert(order, 0);
  }
}

// Inputs that take part in the position check of the kind.
size_t Checkers(const std::vector<Cursor>& words) {
  size_t n = 0;
  for (const Cursor& c : words) n += c.p.empty() ? 0 : 1;
  return n;
}

// Walks the records that every word input holds (the first drives, as in
// an intersection) and checks each. `marks` is the paragraph marks' set or
// null; a record it does not hold has no mark.
int32_t WalkRecords(StreamSet& target, std::span<StreamSet* const> words, StreamSet* marks, bool counts,
                    uint32_t distance, RecordCheck check) {
  if (words.empty() || !words[0] || words[0]->at_end()) return target.EndWrite();
  const uint32_t window = std::max<uint32_t>(distance, uint32_t(words.size()));
  StreamSet& driver = *words[0];
  std::vector<Cursor> cursors(words.size());
  Cursor record_marks;
  std::vector<uint32_t> out;
  while (!driver.at_end()) {
    const StreamSet* above = nullptr;
    for (size_t k = 1; k < words.size(); ++k) {
      const int c = words[k]->SeekKey(driver.key());
      if (c < 0) return target.EndWrite();  // an input ran out
      if (c > 0 && (!above || Tumbler_CompareView(words[k]->key(), above->key()) > 0)) above = words[k];
    }
    if (above) {
      driver.SeekKey(above->key());
      continue;
    }
    for (size_t k = 0; k < words.size(); ++k) LoadPositions(*words[k], &cursors[k]);
    record_marks.p.clear();
    if (marks && !marks->at_end() && marks->SeekKey(driver.key()) == 0) LoadPositions(*marks, &record_marks);
    out.clear();
    Verdict v;
    if (Checkers(cursors) < 2) {
      // Nothing to place against anything: the record stands as in an
      // intersection, its counts summed and its positions merged.
      v.matches = 1;
      for (size_t k = 0; k < words.size(); ++k) {
        v.count += words[k]->CurrentCount();
        out.insert(out.end(), cursors[k].p.begin(), cursors[k].p.end());
      }
    } else {
      v = check(cursors, marks ? &record_marks.p : nullptr, window, out);
      v.count = v.matches;
    }
    if (v.matches > 0) {
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      target.AppendMember(driver.key(), counts ? v.count : 0, out);
    }
    driver.Next(1);
  }
  return target.EndWrite();
}

store::Tumbler Copy(TumblerView v) {
  store::Tumbler t;
  t.count = v.count;
  std::copy(v.c, v.c + v.count, t.c);
  return t;
}

// The index of the first member of U not below t (U's count past its end).
int64_t IndexIn(RecordSet& u, TumblerView t) {
  if (u.Gallop(t) < 0) return int64_t(u.position()) + 1;
  return u.position();
}

// Hands the paragraph marks' set back to the cache however the scope is
// left.
class HeldMarks {
 public:
  explicit HeldMarks(EvalInfobase& ib) : ib_(ib), set_(Infobase_WordPositionsSet(ib, kParagraphWord)) {}
  ~HeldMarks() {
    if (set_) Infobase_CacheWordSet(ib_, kParagraphWord, std::move(set_));
  }
  HeldMarks(const HeldMarks&) = delete;
  HeldMarks& operator=(const HeldMarks&) = delete;
  StreamSet* get() { return set_.get(); }

 private:
  EvalInfobase& ib_;
  std::unique_ptr<StreamSet> set_;
};

class HeldLevelRanges {
 public:
  HeldLevelRanges(EvalInfobase& ib, const ItemId& level) : ib_(ib), level_(level), set_(Infobase_GetRangeSet(ib, level)) {}
  ~HeldLevelRanges() {
    if (set_) Infobase_CacheRangeSet(ib_, level_, std::move(set_));
  }
  HeldLevelRanges(const HeldLevelRanges&) = delete;
  HeldLevelRanges& operator=(const HeldLevelRanges&) = delete;
  RangeSet& operator*() { return *set_; }

 private:
  EvalInfobase& ib_;
  ItemId level_;
  std::unique_ptr<RangeSet> set_;
};

std::vector<StreamSet*> EvaluateChildren(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict,
                                         AsyncQuery* async) {
  std::vector<StreamSet*> results;
  results.reserve(node.children.size());
  for (size_t k = 0; k < node.children.size(); ++k)
    results.push_back(&QueryTreeNode_EvaluateChild(node, k, ib, restrict, async));
  return results;
}

uint32_t Distance(const QueryTreeNode& node) {
  return static_cast<uint32_t>(static_cast<const OperandNode&>(node).operand);
}

}  // namespace

// ---- Merges over positions ----

int32_t Prox_Ordered(StreamSet& target, std::span<StreamSet* const> inputs, bool counts, uint32_t distance) {
  return WalkRecords(target, inputs, nullptr, counts, distance, CheckOrdered);
}

int32_t Prox_Window(StreamSet& target, std::span<StreamSet* const> inputs, bool counts, uint32_t distance) {
  return WalkRecords(target, inputs, nullptr, counts, distance, CheckWindow);
}

int32_t Prox_ParaOrdered(StreamSet& target, std::span<StreamSet* const> inputs, bool counts) {
  if (inputs.size() < 2) return target.EndWrite();
  return WalkRecords(target, inputs.first(inputs.size() - 1), inputs.back(), counts, 0, CheckOrdered);
}

int32_t Prox_ParaWindow(StreamSet& target, std::span<StreamSet* const> inputs, bool counts) {
  if (inputs.size() < 2) return target.EndWrite();
  return WalkRecords(target, inputs.first(inputs.size() - 1), inputs.back(), counts, 0, CheckWindow);
}

// ---- Merges over records ----

int32_t Prox_Records(StreamSet& target, RecordSet& universe, std::span<StreamSet* const> inputs, uint32_t distance) {
  std::vector<StreamSet*> live(inputs.begin(), inputs.end());
  if (live.empty()) return target.EndWrite();
  for (StreamSet* s : live)
    if (!s || s->at_end()) return target.EndWrite();
  const int64_t span = std::max<uint32_t>(distance, 2);
  std::vector<bool> marked(inputs.size(), false);
  auto index_of = [&](StreamSet* s) { return size_t(std::find(inputs.begin(), inputs.end(), s) - inputs.begin()); };
  auto less = [](StreamSet* a, StreamSet* b) { return Tumbler_CompareView(a->key(), b->key()) < 0; };
  store::Tumbler last{};  // the record written last (count 0: none yet)
  auto write = [&](StreamSet& s) {
    // Two inputs on one record that belonged to different groups write it
    // once.
    if (last.count > 0 && s.CompareCurrent(last) == 0) return;
    target.AppendCurrent(s);
    s.CopyCurrent(&last);
  };
  universe.Rewind();
  for (;;) {
    std::stable_sort(live.begin(), live.end(), less);
    StreamSet& low = *live.front();
    const int64_t from = IndexIn(universe, low.key());
    const int64_t to = IndexIn(universe, live.back()->key());
    if (to - from < span)
      for (StreamSet* s : live) marked[index_of(s)] = true;
    const size_t k = index_of(&low);
    if (marked[k]) {
      const bool next_writes = live.size() > 1 && marked[index_of(live[1])] &&
                               Tumbler_CompareView(live[1]->key(), low.key()) == 0;
      if (!next_writes) write(low);
    }
    marked[k] = false;
    low.Next(1);
    if (low.at_end()) break;
  }
  for (StreamSet* s : live)
    if (!s->at_end() && marked[index_of(s)]) write(*s);
  return target.EndWrite();
}

int32_t Prox_WithinRanges(StreamSet& target, RecordSet& ranges, std::span<StreamSet* const> inputs) {
  if (inputs.empty()) return target.EndWrite();
  for (bool more = ranges.Rewind(); more;) {
    const store::Tumbler start = Copy(ranges.key());
    store::Tumbler end;
    end.count = 1;
    end.c[0] = kOpenRangeEnd;
    if (ranges.Next(1)) ranges.CopyCurrent(&end);
    more = ranges.Next(1);
    bool all = true;
    for (StreamSet* s : inputs) {
      if (!s || s->at_end() || s->SeekKey(start) < 0) return target.EndWrite();  // an input ran out
      if (s->CompareCurrent(end) >= 0) all = false;
    }
    if (!all) continue;
    for (;;) {
      StreamSet* low = nullptr;
      for (StreamSet* s : inputs)
        if (!s->at_end() && s->CompareCurrent(end) < 0 &&
            (!low || Tumbler_CompareView(s->key(), low->key()) < 0))
          low = s;
      if (!low) break;
      const store::Tumbler member = Copy(low->key());
      target.AppendCurrent(*low);
      for (StreamSet* s : inputs)
        if (!s->at_end() && s->CompareCurrent(member) == 0) s->Next(1);
    }
  }
  return target.EndWrite();
}

// ---- Evaluators ----

void QueryTreeNode_PositionalProximity(QueryTreeNode& node, EvalInfobase& ib, std::span<StreamSet* const> results) {
  const QueryNodeKind kind = node.kind();
  const bool paragraphs = kind == kNodeParaOrderedProx || kind == kNodeParaWindowProx;
  std::vector<StreamSet*> inputs(results.begin(), results.end());
  std::unique_ptr<HeldMarks> marks;
  if (paragraphs) {
    marks = std::make_unique<HeldMarks>(ib);
    inputs.push_back(marks->get());
  }
  for (StreamSet* s : inputs) s->RewindAll();
  const bool counts = WantsCounts(node);
  std::unique_ptr<StreamSet> out = NewResultSet(ib, node, counts, true);
  switch (kind) {
    case kNodeOrderedProx:
      Prox_Ordered(*out, inputs, counts, Distance(node));
      break;
    case kNodeWindowProx:
      Prox_Window(*out, inputs, counts, Distance(node));
      break;
    case kNodeParaOrderedProx:
      Prox_ParaOrdered(*out, inputs, counts);
      break;
    default:
      Prox_ParaWindow(*out, inputs, counts);
      break;
  }
  node.result = std::move(out);
}

void QueryTreeNode_EvalProximity(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  if (node.children.empty()) return;
  if (!(node.field_flags & kFieldWordPositions)) {
    // The field's index knows only which records hold a word: the records
    // holding every operand are read to see where the words stand.
    QueryTreeNode_EvalAndOr(node, ib, restrict, async, true);
    QueryTreeNode_ScanProximity(node, ib, async);
    return;
  }
  const std::vector<StreamSet*> results = EvaluateChildren(node, ib, restrict, async);
  QueryTreeNode_PositionalProximity(node, ib, results);
}

void QueryTreeNode_EvalRecordProx(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  if (node.children.empty()) return;
  const std::vector<StreamSet*> results = EvaluateChildren(node, ib, restrict, async);
  std::unique_ptr<StreamSet> universe = Infobase_TextFieldSet(ib);
  for (StreamSet* s : results)
    if (!s->RewindAll()) return;  // an empty operand: nothing is near it
  std::unique_ptr<StreamSet> out = NewResultSet(ib, node, WantsCounts(node), WantsPositions(node));
  Prox_Records(*out, *universe, results, Distance(node));
  node.result = std::move(out);
}

void QueryTreeNode_EvalLevelProx(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async) {
  if (ItemId_IsZero(node.scope_id)) {
    QueryTreeNode_EvalAndOr(node, ib, restrict, async, true);
    return;
  }
  if (node.children.empty()) return;
  const std::vector<StreamSet*> results = EvaluateChildren(node, ib, restrict, async);
  for (StreamSet* s : results) s->RewindAll();
  if (node.kind_word & kNodeHitRanges) {
    const bool counts = WantsCounts(node), positions = WantsPositions(node);
    std::unique_ptr<StreamSet> out = NewResultSet(ib, node, counts, positions);
    StreamSet_IntersectRanges(*out, results, counts, positions);
    node.result = std::move(out);
    return;
  }
  std::unique_ptr<StreamSet> out = NewResultSet(ib, node, false, WantsPositions(node));
  {
    HeldLevelRanges ranges(ib, node.scope_id);
    Prox_WithinRanges(*out, *ranges, results);
  }
  node.result = std::move(out);
}

}  // namespace kelto::query
