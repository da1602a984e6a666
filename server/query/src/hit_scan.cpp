// The record-text hit scan. Location 3870.
#include "server/query/hit_scan.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "platform/sys/ticks.h"
#include "server/query/async_query.h"
#include "server/query/proximity.h"
#include "server/query/record_scanner.h"
#include "server/query/term_evaluation.h"
#include "server/store/item_kinds.h"
#include "server/store/text_stream.h"

namespace kelto::query {

namespace {

// One way an operand can be written: a word's sort key, or a pattern.
struct Alternative {
  // Left empty when the alternative is a pattern; the matcher looks at the pattern pointer first
  // and reads the key only when that pointer is null.
  std::string key;                         // a word's sort key
  const NlMatchPattern* pattern = nullptr; // or a pattern (the node's)
};
// The ways of one operand (none: the operand matches no word).
using TermEntry = std::vector<Alternative>;

// Flattens nested ORs by recursion, so (a OR (b OR c*)) gives three alternatives in one entry.
// Patterns are pointed to, not copied, so the query tree must outlive the entries.
void AddAlternatives(const QueryTreeNode& n, TermEntry& entry) {
  switch (n.kind()) {
    case kNodeWord:
      entry.push_back({static_cast<const WordNode&>(n).key, nullptr});
      break;
    case kNodePattern:
      entry.push_back({{}, &static_cast<const PatternNode&>(n).pattern});
      break;
    case kNodeOr:
      for (const auto& c : n.children) AddAlternatives(*c, entry);
      break;
    default:
      break;  // not a word: nothing in the text stands for it
  }
}

// Tests each reported word against every operand and appends its position to that operand's list.
// The terms and hits are held by reference: hits needs one list per term, and the caller empties
// the lists between records.
class HitScanSink final : public ScanSink {
 public:
  HitScanSink(LanguageModule& lm, const ItemId& field, const ItemId& text_field, const std::vector<TermEntry>& terms,
              std::vector<std::vector<uint32_t>>& hits)
      : lm_(lm), field_(field), text_field_(text_field), terms_(terms), hits_(hits) {
    for (const TermEntry& t : terms)
      for (const Alternative& a : t) patterns_ = patterns_ || a.pattern != nullptr;
  }

  void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t, uint32_t, uint32_t, uint32_t,
                 const ScanField* field) override {
    // Plain words are the text field's; a word of any other field than the
    // node's stands for nothing here.
    if (position == 0 || !ItemId_Equal(field ? field->id : text_field_, field_)) return;
    // The sort key is turned back into text only when a pattern is first tried, and that text then
    // serves the remaining patterns and operands for this word.
    bool have_word = false;
    for (size_t k = 0; k < terms_.size(); ++k) {
      for (const Alternative& a : terms_[k]) {
        bool match;
        if (a.pattern) {
          if (!have_word) {
            word_ = Word(key, key_length);
            have_word = true;
          }
          int32_t where = 0;
          match = store::LanguageModule_MatchPattern(lm_, word_, *a.pattern, &where) == 1;
        } else {
          // The lengths are compared first, which keeps std::equal from reading past the end of
          // the shorter key.
          match = a.key.size() == key_length && std::equal(a.key.begin(), a.key.end(), key);
        }
        if (match) {
          hits_[k].push_back(position);
          // One matching alternative is enough for this operand; the outer loop goes on, so the
          // same word can also count for other operands.
          break;
        }
      }
    }
  }

 private:
  // Converts under the language module's lock. The clamp turns a negative result into an empty
  // string and keeps a larger one within the 512-byte buffer.
  std::string Word(const uint8_t* key, uint32_t n) {
    char text[512];
    LanguageModuleLock hold(lm_.lock());
    const int32_t got = lm_.nl().sort_key_to_string(key, int32_t(n), 0, text, int32_t(sizeof text));
    return std::string(text, size_t(std::clamp<int32_t>(got, 0, int32_t(sizeof text))));
  }

  LanguageModule& lm_;
  ItemId field_;
  ItemId text_field_;
  const std::vector<TermEntry>& terms_;
  std::vector<std::vector<uint32_t>>& hits_;  // per term: positions in the record
  bool patterns_ = false;
  std::string word_;
};

// Ticks an asynchronous query (its step points may stop the evaluation).
class Ticker {
 public:
  explicit Ticker(AsyncQuery* async) : async_(async), last_(sys::SystemClock().Ticks()) {}
  void Tick() {
    if (async_) static_cast<store::ContainerQuery*>(async_)->Tick();
  }
  // Ticks once at least kHitScanTickMs have gone since the last time
  // (tick counts wrap).
  void Timed() {
    if (!async_) return;
    const uint32_t now = sys::SystemClock().Ticks();
    // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x00000010 gives 32 ticks.
    elapsed_ += now - last_;
    last_ = now;
    if (elapsed_ >= kHitScanTickMs) {
      elapsed_ = 0;
      Tick();
    }
  }

 private:
  AsyncQuery* async_;
  uint32_t last_;
  uint32_t elapsed_ = 0;
};

}  // namespace

// Uses the node's earlier result as the candidate records, scans the text of each for the
// operands' words, and hands the resulting postings to the positional proximity step. The earlier
// result is moved out of the node, and the local holder keeps it alive while the loop walks it.
void QueryTreeNode_ScanProximity(QueryTreeNode& node, EvalInfobase& ib, AsyncQuery* async) {
  NodeResult taken = std::move(node.result);
  auto* candidates = dynamic_cast<StreamSet*>(taken.get());
  // The loop below reads the current member before it first advances, so an empty set must leave
  // here.
  if (!candidates || !candidates->RewindAll()) {
    node.count = 0;
    return;
  }
  auto* scan_view = dynamic_cast<ScanInfobase*>(&ib);
  if (!scan_view) {
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 3870, "%1!s!",
                               "The infobase cannot have its record text scanned.");
  }
  const ItemId text_field = ib.Infobase_DefaultTextField();
  const ItemId field = ItemId_IsZero(node.scope_id) ? text_field : node.scope_id;
  std::vector<TermEntry> terms(node.children.size());
  // Entry k belongs to child k, and the postings and hits below use the same index.
  for (size_t k = 0; k < node.children.size(); ++k) AddAlternatives(*node.children[k], terms[k]);

  // The temporary index: one set of postings per operand.
  const bool counts = (node.kind_word & kNodeHitCounts) != 0;
  std::vector<std::unique_ptr<StreamSet>> postings;
  for (size_t k = 0; k < terms.size(); ++k) postings.push_back(NewResultSet(ib, node, counts, true));
  std::vector<std::vector<uint32_t>> hits(terms.size());
  HitScanSink sink(ib.Infobase_GetLanguageModule(), field, text_field, terms, hits);
  RecordTextScanner scanner(sink, *scan_view);
  store::Container& current = ib.Infobase_CurrentContainer();
  Ticker ticker(async);
  std::vector<uint8_t> block(kHitScanBlockBytes);
  do {
    store::Tumbler at;
    candidates->CopyCurrent(&at);
    store::RecordItem record(&current);
    record.Clear();
    record.rec().position = at;
    // In a do-while loop, continue still evaluates the condition, so the walk moves on to the next
    // candidate.
    if (store::Item_Load(record, store::kIndex1) != 1 || record.rec().text.page == 0) continue;  // gone, or no text
    // Only the inner lists are emptied; the outer vector must keep one list per operand because
    // the sink indexes it.
    for (auto& h : hits) h.clear();
    store::CompressedTextReader reader;
    reader.Open(record.level() ? *record.level() : current, record.rec().text, 0, record.rec().compression,
                ib.Infobase_GetCompressedPreset());
    scanner.Begin(&record.rec().level);
    for (size_t n; (n = reader.Read(block.data(), block.size())) != 0;) {
      scanner.Feed(std::span<const uint8_t>(block.data(), n));
      // A read that fills the block ticks at once, so a long record reaches step points while it
      // is being scanned; shorter reads are left to the timed tick after the record.
      if (n == block.size()) ticker.Tick();
    }
    scanner.End();
    for (size_t k = 0; k < hits.size(); ++k) {
      if (hits[k].empty()) continue;
      // std::unique drops only adjacent duplicates, hence the sort: positions 7, 3, 7 become 3, 7,
      // and the member is stored with a count of 2.
      std::sort(hits[k].begin(), hits[k].end());
      hits[k].erase(std::unique(hits[k].begin(), hits[k].end()), hits[k].end());
      postings[k]->AppendMember(View(at), uint32_t(hits[k].size()), hits[k]);
    }
    ticker.Timed();
  } while (candidates->Next(1));
  ticker.Tick();
  std::vector<StreamSet*> inputs;
  for (auto& p : postings) {
    // Writing is ended on each set, even one that received no members, before it is passed on as
    // input. The inputs are borrowed pointers in operand order; postings owns the sets until this
    // function returns.
    p->EndWrite();
    inputs.push_back(p.get());
  }
  QueryTreeNode_PositionalProximity(node, ib, inputs);
}

}  // namespace kelto::query
