// Term and value evaluation: the leaves of a query tree and the word sets.
// Locations 3840-3859 (none raised yet: a missing term is an empty set).
#include "server/query/term_evaluation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/query/term_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"

namespace kelto::query {

namespace {

// Evaluates the leaves of a query tree and leaves the matching records in the node's result.
// QueryTreeNode_EvalTerm chooses by node kind: single terms are loaded by exact key, while
// patterns and ranges walk an index through UnionOfTerms, with a judge that takes, skips or stops
// at an item. The word and pattern set functions at the end build a temporary node, run the same
// evaluation and hand its result to the caller. A single term that is not found leaves the result
// unset, whereas a walk that takes nothing still stores an empty set.
bool WantsCounts(const QueryTreeNode& n) { return (n.kind_word & kNodeHitCounts) != 0; }
bool WantsPositions(const QueryTreeNode& n) { return (n.kind_word & kNodeHitPositions) != 0; }

// Carries the node's wish for hit counts and positions over to the options a text term's set is
// opened with; a node that wants neither gives 0.
uint32_t TermOptions(const QueryTreeNode& n) {
  return (WantsCounts(n) ? kTermWithCounts : 0) | (WantsPositions(n) ? kTermWithPositions : 0);
}

// A plain set as a result set (the value terms' sets carry no side data).
std::unique_ptr<StreamSet> AsResult(EvalInfobase& ib, const QueryTreeNode& node, std::unique_ptr<RecordSet> set) {
  std::unique_ptr<StreamSet> out = NewResultSet(ib, node, false, false);
  // The copy takes what lies between the read position and the end, so the source has to stand at
  // its start first.
  set->Rewind();
  RecordSet_CopyRest(*out, *set);
  out->EndWrite();
  return out;
}

// Orders by unsigned bytes over the common length, then puts the shorter one first: "ab" comes
// before "abc", and two empty strings are equal. The range walks rely on this order to tell when
// they are past the high bound.
int CompareBytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  const int c = std::memcmp(a, b, std::min(na, nb));
  if (c != 0) return c;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// What a walk does with the item it stands on.
enum class Step { kTake, kSkip, kStop, kTakeThenStop };

// The merged union of the record sets of the terms a walk visits, 64 at a
// time with the previous batch's result as one more input. `judge` decides
// on each item; `open` opens the set of an item taken.
template <class Judge, class Open>
void UnionOfTerms(QueryTreeNode& node, EvalInfobase& ib, int kind, int index, const store::Item& start,
                  bool side_streams, Judge&& judge, Open&& open) {
  const bool counts = side_streams && WantsCounts(node);
  const bool positions = side_streams && WantsPositions(node);
  // Any bit outside the kind mask counts here, not just the two for hit counts and positions.
  const bool flagged = (node.kind_word & ~kNodeKindMask) != 0;
  std::unique_ptr<store::ItemRange> walk =
      store::Infobase_OpenItemRange(ib.Infobase_CurrentContainer(), kind, index, index, &start, 0);
  // Declared after the walk, so it is destroyed before it and frees the chain while the walk
  // pointer is still alive. This also covers an exception thrown by the judge, an opened set or a
  // merge.
  struct FreeWalk {
    std::unique_ptr<store::ItemRange>& w;
    ~FreeWalk() { store::ItemRange_FreeChain(w); }
  } free_walk{walk};
  std::unique_ptr<StreamSet> previous;
  bool more = walk && walk->Current() != nullptr;
  // The body runs at least once, so a walk with no items still makes an empty result. With batches
  // of 64, 130 taken terms need three merges: 64 sets, then 64 plus the previous result, then 2
  // plus the previous result. This bounds how many sets are open at once.
  do {
    std::vector<std::unique_ptr<RecordSet>> batch;
    while (more && batch.size() < kMergeBatch) {
      store::Item* item = walk->Current();
      if (!item) {
        more = false;
        break;
      }
      const Step step = judge(*item);
      if (step == Step::kStop) {
        more = false;
        break;
      }
      // The set is opened while the walk still stands on the item, before Next moves it on.
      if (step == Step::kTake || step == Step::kTakeThenStop) batch.push_back(open(*item));
      if (step == Step::kTakeThenStop) {
        more = false;
        break;
      }
      more = walk->Next();
    }
    // Happens when the last batch was full and the rest of the walk took nothing. The previous
    // result is already complete, so merging it alone would be wasted work. Without a previous
    // result the empty batch goes on, to produce the empty set.
    if (batch.empty() && previous) break;
    std::unique_ptr<StreamSet> merged = NewResultSet(ib, node, counts, positions);
    if (counts || positions || (side_streams && flagged)) {
      std::vector<StreamSet*> inputs;
      // The cast holds only if `open` returned stream sets, so a caller may pass side_streams as
      // true only for terms whose sets are of that type. Here those are the text term walks.
      for (auto& s : batch) inputs.push_back(static_cast<StreamSet*>(s.get()));
      if (previous) inputs.push_back(previous.get());
      for (StreamSet* s : inputs) s->RewindAll();
      if (flagged) {
        StreamSet_Union(*merged, inputs, counts, positions);
      } else {
        StreamSet_UnionPlain(*merged, inputs);
      }
    } else {
      std::vector<RecordSet*> inputs;
      for (auto& s : batch) inputs.push_back(s.get());
      if (previous) inputs.push_back(previous.get());
      // The previous result has just been written and must be read from its start again, like the
      // sets of the batch.
      for (RecordSet* s : inputs) s->Rewind();
      RecordSet_UnionAll(*merged, inputs);
      merged->EndWrite();
    }
    previous = std::move(merged);  // the batch and the previous result go
  } while (more);
  node.result = std::move(previous);
}

// The options are written into the item's record just before its set is opened, since that is
// where TextTermItem_RecordSet gets them; the text term walks open their sets here.
std::unique_ptr<RecordSet> OpenTextTerm(store::Item& item, EvalInfobase& ib, uint32_t options) {
  auto& t = static_cast<store::TextTermItem&>(item);
  t.rec().options = options;
  return TextTermItem_RecordSet(t, ib.Infobase_GetContainer());
}

// A key that fills its whole field may have no terminating zero, so the search for one is bounded
// by the field's size.
size_t KeyLength(const char* key) { return strnlen(key, store::kSortKeyBytes); }

// ---- Single terms ----

void EvalWord(WordNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::TextTermItem term(&c);
  store::TextTermItem_Set(term, &c, node.scope_id);
  store::TextTermItem_SetKey(term, node.key.data(), node.key.size());
  if (store::Item_Load(term, store::kIndex0) != 1) return;
  term.rec().options = TermOptions(node);
  node.result = TextTermItem_RecordSet(term, ib.Infobase_GetContainer());
}

void EvalNamedSet(QueryTreeNode& node, EvalInfobase& ib) {
  uint32_t type = 0, flags = 0;
  // The type and flags are not used; the read serves only to check that the named item can be
  // found before its set is asked for.
  if (ItemId_IsZero(node.scope_id) || !ib.NamedItem_ReadAttributes(node.scope_id, &type, &flags)) return;
  node.result = Infobase_GetContainerSet(ib, node.scope_id);
}

// Loads the one term that has this field and value. The node's value is reinterpreted as signed,
// so 0xFFFFFFFF looks up -1. The term's plain set is then copied by AsResult, because the node's
// result has to be a stream set.
void EvalExactValue(ValueNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::LongTermItem term(&c);
  store::LongTermItem_Set(term, &c, node.scope_id, static_cast<int32_t>(node.value));
  if (store::Item_Load(term, store::kIndex0) != 1) return;
  node.result = AsResult(ib, node, LongTermItem_RecordSet(term, ib.Infobase_GetContainer()));
}

void EvalDoubleValue(ValueNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::DoubleTermItem term(&c);
  store::DoubleTermItem_Set(term, &c, node.scope_id, node.real);
  if (store::Item_Load(term, store::kIndex0) != 1) return;
  node.result = AsResult(ib, node, DoubleTermItem_RecordSet(term, ib.Infobase_GetContainer()));
}

void EvalUserValue(ValueNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::UserTermItem term(&c);
  store::UserTermItem_Set(term, &c, node.scope_id, reinterpret_cast<const uint8_t*>(node.bytes.data()),
                          node.bytes.size());
  if (store::Item_Load(term, store::kIndex0) != 1) return;
  node.result = AsResult(ib, node, UserTermItem_RecordSet(term, ib.Infobase_GetContainer()));
}

// ---- Walks ----

void EvalPatternWalk(QueryTreeNode& node, EvalInfobase& ib, const ItemId& field, const NlMatchPattern& pattern,
                     uint32_t options, bool side_streams) {
  store::Container& c = ib.Infobase_CurrentContainer();
  LanguageModule& lm = ib.Infobase_GetLanguageModule();
  store::TextTermItem start(&c);
  store::TextTermItem_Set(start, &c, field);
  store::TextTermItem_SetKey(start, reinterpret_cast<const char*>(pattern.key),
                             std::min<size_t>(pattern.keyLength, sizeof pattern.key));
  UnionOfTerms(
      node, ib, store::kKindTextTerm, store::kIndex0, start, side_streams,
      [&](store::Item& item) {
        auto& t = static_cast<store::TextTermItem&>(item);
        // The index goes on into other fields' terms, so a change of field ends the walk.
        if (!ItemId_Equal(t.rec().field, field)) return Step::kStop;
        const std::string word = store::TextTermItem_GetWord(lm, t);
        int32_t where = 0;
        const bool match = store::LanguageModule_MatchPattern(lm, word, pattern, &where) == 1;
        if (where >= 1) return Step::kStop;  // past the literal prefix: no later word matches
        return match ? Step::kTake : Step::kSkip;
      },
      [&](store::Item& item) { return OpenTextTerm(item, ib, options); });
}

void EvalPattern(PatternNode& node, EvalInfobase& ib) {
  // A lone "*" is every word of the field: the records that have the
  // field, unless hits are to be counted or placed, which the field's set
  // does not carry - then the terms are walked like any pattern's.
  const bool lone_star = node.pattern.text[0] == '\x03' && node.pattern.text[1] == '\0';
  if (lone_star && !WantsCounts(node) && !WantsPositions(node)) {
    EvalNamedSet(node, ib);
    return;
  }
  EvalPatternWalk(node, ib, node.scope_id, node.pattern, TermOptions(node), true);
}

// Takes the words between two keys, comparing stored key bytes rather than text. With low "b"
// exclusive and high "d" inclusive, the keys b, c, d, e give skip, take, take, stop.
void EvalTextRange(RangeNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::TextTermItem start(&c);
  store::TextTermItem_Set(start, &c, node.scope_id);
  store::TextTermItem_SetKey(start, node.low.key.data(), node.low.key.size());
  const auto* low = reinterpret_cast<const uint8_t*>(node.low.key.data());
  const auto* high = reinterpret_cast<const uint8_t*>(node.high.key.data());
  bool first = true;
  UnionOfTerms(
      node, ib, store::kKindTextTerm, store::kIndex0, start, true,
      [&](store::Item& item) {
        auto& t = static_cast<store::TextTermItem&>(item);
        if (!ItemId_Equal(t.rec().field, node.scope_id)) return Step::kStop;
        const auto* key = reinterpret_cast<const uint8_t*>(t.rec().word);
        const size_t n = KeyLength(t.rec().word);
        // The walk starts at the low key, so only its first item is tested against an exclusive
        // low bound. The flag is cleared before any return, so later items skip that comparison.
        const bool at_start = first;
        first = false;
        if (at_start && !node.low.inclusive && CompareBytes(key, n, low, node.low.key.size()) == 0) {
          return Step::kSkip;
        }
        const int above = CompareBytes(key, n, high, node.high.key.size());
        if (above > 0 || (above == 0 && !node.high.inclusive)) return Step::kStop;
        return Step::kTake;
      },
      [&](store::Item& item) { return OpenTextTerm(item, ib, TermOptions(node)); });
}

// Serves both plain ranges and partial values. Values are compared as signed, and a low bound
// above the high one gives an empty set. The bounds limit the walk; with `partial` set, the mask
// test then picks among the values inside them.
void EvalLongRange(QueryTreeNode& node, EvalInfobase& ib, int32_t low, bool low_inclusive, int32_t high,
                   bool high_inclusive, bool partial, uint32_t mask, uint32_t value) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::LongTermItem start(&c);
  store::LongTermItem_Set(start, &c, node.scope_id, low);
  UnionOfTerms(
      node, ib, store::kKindLongTerm, store::kIndex0, start, false,
      [&](store::Item& item) {
        auto& t = static_cast<store::LongTermItem&>(item);
        if (!ItemId_Equal(t.rec().field, node.scope_id)) return Step::kStop;
        const int32_t v = t.rec().value;
        if (v < low || (v == low && !low_inclusive)) return Step::kSkip;
        if (v > high || (v == high && !high_inclusive)) return Step::kStop;
        // A mismatch skips rather than stops, because matching values need not be adjacent. With
        // mask 0xF0 and value 0x20, 0x25 is taken, 0x35 is skipped, and 0x125 is taken again.
        if (partial && (static_cast<uint32_t>(v) & mask) != value) return Step::kSkip;
        return Step::kTake;
      },
      [&](store::Item& item) -> std::unique_ptr<RecordSet> {
        return LongTermItem_RecordSet(static_cast<store::LongTermItem&>(item), ib.Infobase_GetContainer());
      });
}

void EvalDoubleRange(RangeNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::DoubleTermItem start(&c);
  store::DoubleTermItem_Set(start, &c, node.scope_id, node.low.real);
  UnionOfTerms(
      node, ib, store::kKindDoubleTerm, store::kIndex0, start, false,
      [&](store::Item& item) {
        auto& t = static_cast<store::DoubleTermItem&>(item);
        if (!ItemId_Equal(t.rec().field, node.scope_id)) return Step::kStop;
        const double v = t.rec().value;
        // Values are compared exactly, with no tolerance, so an inclusive bound takes in only a
        // value equal to it. Items at or below the low end are skipped, as the walk has yet to
        // reach the range.
        if (v < node.low.real || (v == node.low.real && !node.low.inclusive)) return Step::kSkip;
        if (v > node.high.real || (v == node.high.real && !node.high.inclusive)) return Step::kStop;
        return Step::kTake;
      },
      [&](store::Item& item) -> std::unique_ptr<RecordSet> {
        return DoubleTermItem_RecordSet(static_cast<store::DoubleTermItem&>(item), ib.Infobase_GetContainer());
      });
}

void EvalUserRange(RangeNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  store::UserTermItem start(&c);
  store::UserTermItem_Set(start, &c, node.scope_id, reinterpret_cast<const uint8_t*>(node.low.key.data()),
                          node.low.key.size());
  const auto* low = reinterpret_cast<const uint8_t*>(node.low.key.data());
  const auto* high = reinterpret_cast<const uint8_t*>(node.high.key.data());
  UnionOfTerms(
      node, ib, store::kKindUserTerm, store::kIndex0, start, false,
      [&](store::Item& item) {
        auto& t = static_cast<store::UserTermItem&>(item);
        if (!ItemId_Equal(t.rec().field, node.scope_id)) return Step::kStop;
        const uint8_t* v = t.rec().value;
        // A stored value starts with its length in two bytes, low byte first: 0x05 0x01 means 261.
        // The length is capped at kNodeUserBytes, so the comparisons below read no further than
        // that. The data itself begins at the third byte.
        const size_t n = std::min<size_t>(size_t(v[0]) | size_t(v[1]) << 8, kNodeUserBytes);
        const int below = CompareBytes(v + 2, n, low, node.low.key.size());
        if (below < 0 || (below == 0 && !node.low.inclusive)) return Step::kSkip;
        const int above = CompareBytes(v + 2, n, high, node.high.key.size());
        if (above > 0 || (above == 0 && !node.high.inclusive)) return Step::kStop;
        return Step::kTake;
      },
      [&](store::Item& item) -> std::unique_ptr<RecordSet> {
        return UserTermItem_RecordSet(static_cast<store::UserTermItem&>(item), ib.Infobase_GetContainer());
      });
}

// Joins the sets of the named items in one class whose names match a pattern. It walks kIndex1
// from the class and the pattern's literal prefix, and stops when the class changes or the match
// reports that the prefix has been passed.
void EvalNamedPattern(QueryTreeNode& node, EvalInfobase& ib) {
  store::Container& c = ib.Infobase_CurrentContainer();
  LanguageModule& lm = ib.Infobase_GetLanguageModule();
  NlMatchPattern pattern{};
  store::LanguageModule_MakePattern(lm, std::string_view(node.scope_name).substr(0, 49), false, &pattern);
  store::FieldItem start(&c);
  store::FieldItem_SetKey(start, &c, ItemId{}, static_cast<uint16_t>(node.scope_class),
                          reinterpret_cast<const char*>(pattern.key),
                          std::min<size_t>(pattern.keyLength, sizeof pattern.key), 0, 0);
  UnionOfTerms(
      node, ib, store::kKindField, store::kIndex1, start, false,
      [&](store::Item& item) {
        auto& f = static_cast<store::FieldItem&>(item);
        if (f.rec().item_class != node.scope_class) return Step::kStop;
        char name[512];
        // The index holds the name as a sort key, but the pattern is matched against text, so the
        // key is turned back into a string first.
        const int32_t n = lm.nl().sort_key_to_string(reinterpret_cast<const uint8_t*>(f.rec().name),
                                                     int32_t(KeyLength(f.rec().name)), 0, name, int32_t(sizeof name));
        int32_t where = 0;
        // A negative length from the conversion is treated as an empty name, since casting it
        // straight to size_t would give a huge view over the buffer.
        const bool match =
            store::LanguageModule_MatchPattern(lm, std::string_view(name, size_t(std::max(n, 0))), pattern, &where) == 1;
        if (where >= 1) return Step::kStop;
        return match ? Step::kTake : Step::kSkip;
      },
      [&](store::Item& item) -> std::unique_ptr<RecordSet> {
        return Infobase_GetContainerSet(ib, static_cast<store::FieldItem&>(item).rec().id);
      });
}

}  // namespace

// The kind alone decides which class the node is cast to, so a node must be built as the class
// that its kind calls for. A kind not listed here is passed over with its result unchanged.
void QueryTreeNode_EvalTerm(QueryTreeNode& node, EvalInfobase& ib) {
  switch (node.kind()) {
    case kNodeWildNamedSet:
      EvalNamedPattern(node, ib);
      break;
    case kNodeNamedSet:
      EvalNamedSet(node, ib);
      break;
    case kNodeTextRange:
      EvalTextRange(static_cast<RangeNode&>(node), ib);
      break;
    case kNodeLongRange: {
      auto& r = static_cast<RangeNode&>(node);
      EvalLongRange(node, ib, r.low.integer, r.low.inclusive, r.high.integer, r.high.inclusive, false, 0, 0);
      break;
    }
    case kNodeDoubleRange:
      EvalDoubleRange(static_cast<RangeNode&>(node), ib);
      break;
    case kNodeUserRange:
      EvalUserRange(static_cast<RangeNode&>(node), ib);
      break;
    case kNodeWord:
      EvalWord(static_cast<WordNode&>(node), ib);
      break;
    case kNodePattern:
      EvalPattern(static_cast<PatternNode&>(node), ib);
      break;
    case kNodeExactValue:
      EvalExactValue(static_cast<ValueNode&>(node), ib);
      break;
    case kNodePartialValue: {
      auto& v = static_cast<ValueNode&>(node);
      // The node's low and high give the stretch of values worth walking, both ends included; the
      // mask and value then make the actual choice.
      EvalLongRange(node, ib, static_cast<int32_t>(v.low), true, static_cast<int32_t>(v.high), true, true, v.mask,
                    v.value);
      break;
    }
    case kNodeDoubleValue:
      EvalDoubleValue(static_cast<ValueNode&>(node), ib);
      break;
    case kNodeUserValue:
      EvalUserValue(static_cast<ValueNode&>(node), ib);
      break;
    default:
      break;
  }
}

// Evaluates a pattern whose wildcards are already marked, without a query tree. Side data is
// turned off in both the options and the merge, so the result holds records only. Text past 49
// bytes is dropped before the pattern is made.
std::unique_ptr<StreamSet> Term_PatternSet(EvalInfobase& ib, const ItemId& field, std::string_view marked) {
  PatternNode node;
  node.scope_id = field;
  uint32_t type = 0, flags = 0;
  // If the field's attributes cannot be read, the pattern is made as for a field where case does
  // not matter.
  const bool case_matters = ib.NamedItem_ReadAttributes(field, &type, &flags) && (flags & kFieldCaseMatters);
  store::LanguageModule_MakePattern(ib.Infobase_GetLanguageModule(), marked.substr(0, 49), case_matters, &node.pattern);
  EvalPatternWalk(node, ib, field, node.pattern, 0, false);
  if (!node.result) return std::make_unique<StreamSet>();
  // Ownership leaves the temporary node here, so the set outlives it. The downcast holds because
  // UnionOfTerms stores only sets made by NewResultSet.
  return std::unique_ptr<StreamSet>(static_cast<StreamSet*>(node.result.release()));
}

std::unique_ptr<StreamSet> Infobase_WordSet(EvalInfobase& ib, const ItemId& field, std::string_view word) {
  WordNode node;
  node.scope_id = field;
  LanguageModule& lm = ib.Infobase_GetLanguageModule();
  uint8_t key[kNodeKeyBytes + 1];
  int32_t n = 0;
  {
    // The lock is held for the sort key conversion only; the inner block releases it before the
    // term is looked up.
    LanguageModuleLock hold(lm.lock());
    lm.nl().to_sort_key(word.data(), int32_t(std::min<size_t>(word.size(), kNodeKeyBytes)), 0, key,
                        int32_t(sizeof key), &n);
  }
  // The reported length is clamped, so a negative one gives an empty key and one that is too large
  // cannot read past the part of the buffer meant for the key.
  node.key.assign(reinterpret_cast<const char*>(key), size_t(std::clamp<int32_t>(n, 0, int32_t(kNodeKeyBytes))));
  EvalWord(node, ib);
  if (!node.result) return std::make_unique<StreamSet>();
  return std::unique_ptr<StreamSet>(static_cast<StreamSet*>(node.result.release()));
}

std::unique_ptr<StreamSet> Infobase_WordPatternSet(EvalInfobase& ib, const ItemId& field, std::string_view pattern) {
  // The cut to 49 bytes comes before the wildcards are marked, and Term_PatternSet applies the
  // same limit to the marked text.
  return Term_PatternSet(ib, field, store::Pattern_FromWildcards(pattern.substr(0, 49)));
}

// Gives the records and hit positions of a word in the tag field, from the cache if it is there. A
// word evaluated here is not added to the cache; that is left to Infobase_CacheWordSet. With no
// tag field the answer is an empty set.
std::unique_ptr<StreamSet> Infobase_WordPositionsSet(EvalInfobase& ib, std::string_view word) {
  // Must be the same cut as in Infobase_CacheWordSet, or a long word would be stored under one key
  // and sought under another.
  word = word.substr(0, 256);
  std::unique_ptr<SetBase> found = ib.Infobase_SetCache().Find(kCacheWord, SetCacheKey::Word(word));
  if (auto* s = dynamic_cast<StreamSet*>(found.get())) {
    // The cast pointer takes over ownership, so the first owner has to let go, or the set would be
    // deleted twice. A cached set of another type is left to its owner and the word is evaluated
    // instead.
    found.release();
    return std::unique_ptr<StreamSet>(s);
  }
  WordNode node;
  node.scope_id = ib.Infobase_TagField();
  // EvalWord asks for positions only when this bit is set, as TermOptions reads it from the node.
  node.kind_word |= kNodeHitPositions;
  node.key.assign(word.substr(0, kNodeKeyBytes));
  if (!ItemId_IsZero(node.scope_id)) EvalWord(node, ib);
  if (!node.result) return std::make_unique<StreamSet>();
  return std::unique_ptr<StreamSet>(static_cast<StreamSet*>(node.result.release()));
}

// Takes over the set and files it where Infobase_WordPositionsSet looks first. Words alike in
// their first 256 bytes share one cache key.
void Infobase_CacheWordSet(EvalInfobase& ib, std::string_view word, std::unique_ptr<StreamSet> set) {
  ib.Infobase_SetCache().Store(kCacheWord, SetCacheKey::Word(word.substr(0, 256)), std::move(set));
}

}  // namespace kelto::query
