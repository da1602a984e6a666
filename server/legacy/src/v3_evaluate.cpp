// Evaluation of 3.x queries over hit sets, and the proximity check.
#include "server/legacy/v3_evaluate.h"

#include <algorithm>

#include "lib/srvutil/server_error.h"
#include "platform/sys/ticks.h"
#include "server/legacy/v3_proximity.h"

namespace kelto::legacy {

namespace {

// Works through a query held as a postfix node list, operands before their operator, and leaves
// one hit set as the answer. Evaluator walks the nodes with cursor_, keeps a set and a count per
// node in cache_, and joins operands to operators through a stack of node indexes. The set
// operations call back into Report, where the caller can cancel or hand over a replacement query
// in pending_. A replacement is applied only between two nodes, and its unchanged prefix is reused
// as far as the sets still exist. The proximity check is one such operator and scans the candidate
// records again.
bool IsOperator(uint16_t code) { return code >= 32 && code <= 121; }
int Arity(uint16_t code) {
  return code == kV3NodeNot || code == kV3NodeLevelScope || code == kV3NodeNear || code == kV3NodeWithin ? 1 : 2;
}
// The hits field is left out: CopyCounts writes it into nodes_, and a count must not make an
// unchanged node look new.
bool SameNode(const V3QueryNode& a, const V3QueryNode& b) {
  return a.code == b.code && a.value == b.value && a.text == b.text;
}

class Evaluator final : public V3Progress {
 public:
  Evaluator(V3QueryIndex& index, uint32_t partition, std::vector<V3QueryNode>& nodes, const V3EvalCallback& callback,
            uint16_t interval)
      : index_(index), nodes_(nodes), callback_(callback), interval_(interval), partition_(partition) {}

  std::unique_ptr<V3HitSet> Run() {
    try {
      return RunLoop();
    } catch (...) {
      // A failure hands a replacement taken over back with the error.
      if (pending_.held) nodes_ = std::move(pending_.nodes);
      throw;
    }
  }

  std::unique_ptr<V3HitSet> RunLoop() {
    SetPartition(partition_);
    Build(0);
    // Without a callback the loop ends after the last node. With one, a finished query is offered
    // to the callback again and again until it cancels, so it can keep supplying new queries.
    for (;;) {
      if (cursor_ < cache_.size()) {
        Evaluate(cursor_);
        ++cursor_;
      }
      if (callback_) {
        const bool next_error = cursor_ < cache_.size() && nodes_[cursor_].code == kV3NodeError;
        if (!pending_.held && cursor_ < cache_.size() && !next_error) Report();
        if (!pending_.held && (cursor_ >= cache_.size() || next_error) && cancel == 0) {
          CopyCounts();
          busy_ = true;
          if (callback_(nodes_, pending_) != 0) cancel = 1;
          busy_ = false;
        }
        if (cancel != 0) {
          if (!restart_) break;
          cancel = 0;
        }
      } else if (cursor_ >= cache_.size()) {
        break;
      }
      // Evaluate and the proximity check hold references into nodes_, so the list is swapped here,
      // when no node is being evaluated.
      if (pending_.held) Apply();
      restart_ = false;
    }
    return Finish();
  }

  // The time-slice report, reached through the ticks of the set operations.
  void Report() override {
    if (!callback_ || cancel != 0 || busy_) return;
    const uint32_t now = sys::GetTickCount();
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ticks. An interval of 0 sets no minimum gap.
    if (interval_ != 0 && now - last_report_ < interval_) return;
    last_report_ = now;
    busy_ = true;
    if (!pending_.held) CopyCounts();
    if (callback_(nodes_, pending_) != 0) {
      cancel = 1;
      restart_ = false;
    } else if (pending_.held && FirstDifference() <= cursor_) {
      // The work in hand is obsolete: stop it and take the new query.
      cancel = 1;
      restart_ = true;
    }
    busy_ = false;
  }

 private:
  struct Entry {
    int32_t count = -1;
    std::unique_ptr<V3HitSet> set;
  };

  void SetPartition(uint32_t level) {
    partition_ = level;
    ranges_ = level != 0 ? index_.LevelRanges(level) : nullptr;
  }

  void Build(size_t from) {
    cache_.resize(from);
    for (size_t i = from; i < nodes_.size(); ++i) cache_.emplace_back();
  }

  void CopyCounts() {
    for (size_t i = 0; i < cache_.size() && i < nodes_.size(); ++i) nodes_[i].hits = cache_[i].count;
  }

  int32_t CountOf(V3HitSet& set, V3Progress* progress) {
    if (ranges_ != nullptr) return V3HitSet_CountRangesWith(*ranges_, set, progress);
    return set.Count(progress);
  }

  // The popped index goes to spare_ with its set intact: the operator about to run still reads it,
  // and a replacement query may need it again. SIZE_MAX stands for a missing operand.
  size_t Pop() {
    if (stack_.empty()) return SIZE_MAX;
    const size_t i = stack_.back();
    stack_.pop_back();
    spare_.push_back(i);
    return i;
  }

  // An operand's set, or an empty one when the operand is missing.
  V3HitSet& SetOf(size_t i) {
    if (i == SIZE_MAX || !cache_[i].set) {
      // Each empty set has its own allocation, so the reference from a first call stays valid when
      // a second call in the same argument list grows the vector.
      empties_.push_back(V3HitSet_NewEmpty(index_.WorkFile()));
      return *empties_.back();
    }
    return *cache_[i].set;
  }

  // A term's look-up; one that meets a page another user changed (class 7)
  // is started again on refreshed files, a bounded number of times and not
  // after a cancel (a file that keeps changing must not hold the query).
  std::unique_ptr<V3HitSet> Lookup(const V3QueryNode& n) {
    for (int attempt = 1;; ++attempt) {
      try {
        return LookupOnce(n);
      } catch (const srv::ServerError& e) {
        if (e.error_class() != srv::kErrPageOutOfDate || attempt >= kV3TermRetries) throw;
        if (cancel != 0) return nullptr;
        index_.Refresh();
      }
    }
  }

  std::unique_ptr<V3HitSet> LookupOnce(const V3QueryNode& n) {
    switch (n.code) {
      case kV3NodeWord: {
        // Its texts, each ended by a zero byte, then an empty one.
        std::string words = n.text;
        if (words.empty() || words.back() != '\0') words.push_back('\0');
        words.push_back('\0');
        return index_.Words(n.value, words, this);
      }
      case kV3NodeEqual: case kV3NodeLess: case kV3NodeLessEqual:
      case kV3NodeNotEqual: case kV3NodeGreater: case kV3NodeGreaterEqual:
        return index_.FieldValue(n.value, n.text, n.code, this);
      case kV3NodeLevel: return index_.Level(n.value, this);
      case kV3NodeGroup: return index_.Group(n.text, this);
      case kV3NodeHasClass: return index_.Field(n.value, this);
      case kV3NodeNonWord: return index_.TextTerm(this);
      case kV3NodeHeading: return index_.Heading(n.value, n.text, this);
      default: return nullptr;
    }
  }

  void Evaluate(size_t i) {
    const V3QueryNode& n = nodes_[i];
    std::unique_ptr<V3HitSet> r;
    V3PageContainer& work = index_.WorkFile();
    switch (n.code) {
      case kV3NodeWord: case kV3NodeEqual: case kV3NodeLess: case kV3NodeLessEqual:
      case kV3NodeNotEqual: case kV3NodeGreater: case kV3NodeGreaterEqual: case kV3NodeLevel:
      case kV3NodeGroup: case kV3NodeHasClass: case kV3NodeNonWord: case kV3NodeHeading:
        r = Lookup(n);
        break;
      default:
        if (!IsOperator(n.code)) break;
        // The operands of the operator before are let go now.
        for (size_t s : spare_) cache_[s].set.reset();
        spare_.clear();
        empties_.clear();
        // The right operand is on top, so for A B And, b is B and a is A. A one-operand code uses
        // b alone.
        const size_t b = Pop();
        const size_t a = Arity(n.code) == 2 ? Pop() : SIZE_MAX;
        r = std::make_unique<V3HitSet>();
        switch (n.code) {
          case kV3NodeAnd: case kV3NodeOr: case kV3NodeXor:
            r->Operate(work, n.code, SetOf(b), SetOf(a), this);
            break;
          case kV3NodeLevelAnd: case kV3NodeLevelOr: case kV3NodeLevelXor:
            if (V3HitSet* ranges = index_.LevelRanges(n.value)) {
              r->ApplyScoped(work, n.code, SetOf(b), SetOf(a), *ranges, this);
            } else {
              r.reset();
            }
            break;
          case kV3NodeNot: {
            auto text = index_.TextTerm(this);
            if (!text) text = V3HitSet_NewEmpty(work);
            r->Operate(work, kV3OpNot, *text, SetOf(b), this);
            break;
          }
          case kV3NodeLevelScope:
            if (V3HitSet* ranges = index_.LevelRanges(n.value)) {
              r->HitsInRanges(work, SetOf(b), *ranges, this);
            } else {
              r.reset();
            }
            break;
          case kV3NodeNear: case kV3NodeWithin:
            r = V3Query_Proximity(index_, SetOf(b), nodes_, i, this);
            break;
          default:
            r.reset();
        }
        // A term that does not end the query was left uncounted, so its count is taken here once
        // an operator has used it. The test for a negative count spares a second pass over sets
        // already counted.
        for (size_t operand : {b, a}) {
          if (operand != SIZE_MAX && cache_[operand].set && cache_[operand].count < 0) {
            cache_[operand].count = CountOf(*cache_[operand].set, this);
          }
        }
        if (!r) r = V3HitSet_NewEmpty(work);
        // A cancelled operation may have left a partial set, so its count stays -1.
        if (cancel == 0) cache_[i].count = CountOf(*r, nullptr);
        break;
    }
    if (!r) r = V3HitSet_NewEmpty(work);
    // A set cut short for a replacement is stored too, but Apply discards it, as the first
    // difference then lies at or before this node.
    cache_[i].set = std::move(r);
    stack_.push_back(i);
    // No operator follows to count a closing term, so it is counted here; a query of one word gets
    // its count this way.
    const bool last = i + 1 >= nodes_.size() || nodes_[i + 1].code == kV3NodeError;
    if (last && cache_[i].count == -1 && cancel == 0) cache_[i].count = CountOf(*cache_[i].set, nullptr);
  }

  size_t FirstDifference() const {
    // Counts are taken within the partition, so a change of partition reuses nothing.
    if (pending_.partition != partition_) return 0;
    size_t d = 0;
    while (d < nodes_.size() && d < pending_.nodes.size() && SameNode(nodes_[d], pending_.nodes[d])) ++d;
    return d;
  }

  // Takes the pending query: the common prefix keeps its sets and counts.
  void Apply() {
    // Must come first: the comparison needs the old nodes_ and partition_, which the next lines
    // overwrite.
    const size_t d = FirstDifference();
    if (pending_.partition != partition_) SetPartition(pending_.partition);
    nodes_ = std::move(pending_.nodes);
    pending_ = V3EvalPending{};
    const bool differs = d < nodes_.size() || d < cache_.size();
    if (!differs) return;
    Build(std::min(d, cache_.size()));
    // Where to go on: the prefix replayed, an entry left on the stack
    // without its set is evaluated again with everything it rests on.
    std::vector<size_t> stack;
    std::vector<size_t> start;  // first entry of each stacked subtree
    // Take A B And C Or, fully evaluated. Changing the Or to Xor gives d = 4 and leaves And and C
    // stacked, with subtree starts 0 and 3; both still have sets, so only Xor runs. Changing the
    // And gives d = 2, but A and B lost their sets when the last operator ran, so resume becomes
    // 0.
    for (size_t i = 0; i < cache_.size() && i < d; ++i) {
      size_t first = i;
      if (IsOperator(nodes_[i].code)) {
        for (int k = 0; k < Arity(nodes_[i].code) && !stack.empty(); ++k) {
          first = start.back();
          stack.pop_back();
          start.pop_back();
        }
      }
      stack.push_back(i);
      start.push_back(first);
    }
    size_t resume = std::min(d, cache_.size());
    for (size_t k = 0; k < stack.size(); ++k) {
      if (!cache_[stack[k]].set) resume = std::min(resume, start[k]);
    }
    for (size_t i = resume; i < cache_.size(); ++i) cache_[i] = Entry{};
    // The stacks as they stood before `resume`.
    stack_.clear();
    spare_.clear();
    // The entries left on the stack here all have sets, because resume was lowered to the start of
    // the first subtree without one.
    for (size_t i = 0; i < resume; ++i) {
      if (IsOperator(nodes_[i].code)) {
        for (int k = 0; k < Arity(nodes_[i].code) && !stack_.empty(); ++k) stack_.pop_back();
      }
      stack_.push_back(i);
    }
    cursor_ = resume;
  }

  std::unique_ptr<V3HitSet> Finish() {
    for (size_t s : spare_) cache_[s].set.reset();
    spare_.clear();
    std::unique_ptr<V3HitSet> result;
    if (!stack_.empty()) result = std::move(cache_[stack_.back()].set);
    V3PageContainer& work = index_.WorkFile();
    // The partition narrows only this final set; during evaluation the sets stay whole and just
    // their counts are limited.
    if (result && ranges_ != nullptr) {
      auto inside = std::make_unique<V3HitSet>();
      inside->HitsInRanges(work, *result, *ranges_, nullptr);
      result = std::move(inside);
    } else if (result && result->file() != &work) {
      auto copy = std::make_unique<V3HitSet>();
      copy->CopyOf(work, *result, nullptr);
      copy->MarkDiscard();
      result = std::move(copy);
    }
    if (!result) result = V3HitSet_NewEmpty(work);
    result->Rewind(nullptr);
    // Runs before cache_ is cleared, since the counts come from there. A replacement never applied
    // goes back to the caller in nodes_ without counts from this run.
    if (!pending_.held) CopyCounts();
    else nodes_ = std::move(pending_.nodes);
    cache_.clear();
    return result;
  }

  V3QueryIndex& index_;
  std::vector<V3QueryNode>& nodes_;
  const V3EvalCallback& callback_;
  uint16_t interval_;
  uint32_t last_report_ = 0;
  uint32_t partition_;
  V3HitSet* ranges_ = nullptr;
  std::vector<Entry> cache_;
  std::vector<size_t> stack_, spare_;
  std::vector<std::unique_ptr<V3HitSet>> empties_;
  size_t cursor_ = 0;
  V3EvalPending pending_;
  bool busy_ = false, restart_ = false;
};

}  // namespace

// nodes works both ways: it comes back with hit counts or as the caller's replacement query. When
// evaluation throws, list.result keeps its earlier value.
void V3Query_Evaluate(V3HitList& list, V3QueryIndex& index, uint32_t partition, std::vector<V3QueryNode>& nodes,
                      const V3EvalCallback& callback, uint16_t interval) {
  Evaluator e(index, partition, nodes, callback, interval);
  list.result = e.Run();
}

std::unique_ptr<V3HitSet> V3Query_Proximity(V3QueryIndex& index, V3HitSet& candidates,
                                            const std::vector<V3QueryNode>& nodes, size_t at, V3Progress* progress) {
  const V3QueryNode& node = nodes[at];
  const V3PhraseTerms terms = V3Phrase_Collect(nodes, at, index.Lang());
  const bool ordered = node.code == kV3NodeWithin;
  // The low 16 bits of value are raised by one in wider arithmetic, so 0 gives 1 and 0xFFFF gives
  // 65536 instead of wrapping to 0.
  const uint16_t window = V3Phrase_Window(ordered, (node.value & 0xFFFF) + 1u, terms.words);
  auto out = std::make_unique<V3HitSet>();
  out->OpenWrite(index.WorkFile());
  if (terms.words > 0) {
    V3OrderedMatcher in_order(terms, window, index.TextScope());
    V3UnorderedMatcher any_order(terms, window, index.TextScope());
    V3ProximityMatcher& m = ordered ? static_cast<V3ProximityMatcher&>(in_order) : any_order;
    candidates.Rewind(nullptr);
    V3PositionKey key;
    while (candidates.CurrentKey(key)) {
      if (progress != nullptr) {
        progress->steps += 128;
        if (progress->cancel == 0) progress->Report();
        ++progress->steps;
        if (progress->cancel != 0) break;
      }
      // One matcher serves all candidates, so what it found in the previous record must be cleared
      // before the scan.
      m.Reset();
      try {
        index.ScanRecord(key, m, terms.non_words);
      } catch (const srv::ServerError& e) {
        if (e.error_class() == srv::kErrPageOutOfDate) continue;  // skipped, as the record changed
        throw;
      }
      if (m.found()) out->Append(key);
    }
  }
  out->Finish();
  out->MarkDiscard();
  return out;
}

}  // namespace kelto::legacy
