// The term map, its filters and the hit sink.
#include "server/query/term_map.h"

#include <algorithm>
#include <cstring>

#include "server/query/frequency_stream.h"

namespace kelto::query {

namespace {

// Bytes compared as keys are: common bytes first, then the shorter first.
int CompareBytes(const uint8_t* a, size_t a_length, const std::string& b) {
  // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7f whether or not char is signed.
  // With "ab" against "abc" the two common bytes are equal and the length decides: -1.
  const int c = std::memcmp(a, b.data(), std::min(a_length, b.size()));
  if (c != 0) return c;
  return a_length < b.size() ? -1 : a_length > b.size() ? 1 : 0;
}

// A side whose has_low or has_high is unset is open, so a filter with neither bound matches every
// byte string, the empty one included.
bool InBytes(const TermFilter& f, const uint8_t* v, size_t n) {
  if (f.has_low) {
    const int c = CompareBytes(v, n, f.low_bytes);
    if (c < 0 || (c == 0 && !f.low_inclusive)) return false;
  }
  if (f.has_high) {
    const int c = CompareBytes(v, n, f.high_bytes);
    if (c > 0 || (c == 0 && !f.high_inclusive)) return false;
  }
  return true;
}

// The range is tested as closed first, then an exclusive end is cut off. With low 5, high 9 and
// low_inclusive false, 5 fails and 6 to 9 pass.
template <class T>
bool InRange(T v, T low, T high, bool low_inclusive, bool high_inclusive) {
  if (v < low || v > high) return false;
  if (!low_inclusive && v == low) return false;
  if (!high_inclusive && v == high) return false;
  return true;
}

bool PatternMatches(const TermFilter& f, const uint8_t* key, uint32_t length) {
  // Without a language module the key cannot be turned back into text, so the filter matches
  // nothing.
  if (f.lm == nullptr) return false;
  // Names arrive as sort keys; the pattern matches their text.
  char text[2 * kScanKeyBytes + 2];
  const int32_t n = f.lm->nl().sort_key_to_string(key, int32_t(length), f.pattern.caseMatters ? 1 : 0, text,
                                                  int32_t(sizeof text));
  int32_t where = 0;
  // The clamp keeps the view inside text whatever length comes back: a negative n gives an empty
  // string, one past the buffer is cut to its size. Only a result of exactly 1 counts as a match;
  // the place found is dropped.
  return store::LanguageModule_MatchPattern(*f.lm, std::string_view(text, size_t(std::clamp(n, 0, int32_t(sizeof text)))),
                                            f.pattern, &where) == 1;
}

}  // namespace

// ---- Filters ----

void TermMapEntry::AddExact(std::string_view key) {
  // The key goes into low_bytes alone, the one field NameFilter_Match compares for an exact
  // filter. Exact and range filters go in at the front, pattern and masked ones at the back, so a
  // name meets the plain byte comparisons before any key is converted to text for a pattern.
  TermFilter f;
  f.kind = kFilterExact;
  f.low_bytes.assign(key);
  filters.insert(filters.begin(), std::move(f));
}

// The caller must have set value: it decides which matcher looks at the filter and which pair of
// bounds is read. The kind is forced here, whatever the argument held.
void TermMapEntry::AddRange(const TermFilter& range) {
  TermFilter f = range;
  f.kind = kFilterRange;
  filters.insert(filters.begin(), std::move(f));
}

void TermMapEntry::AddPattern(LanguageModule& module, std::string_view text, const NlMatchPattern& pattern) {
  TermFilter f;
  f.kind = kFilterPattern;
  // Only the address is kept, so the module must outlive this filter.
  f.lm = &module;
  f.pattern = pattern;
  (void)text;  // the record keeps the pattern's text
  filters.push_back(std::move(f));
}

// Both bounds are inclusive, and pattern must have no bit outside mask_bits or nothing can match.
// With mask 0xF0 and pattern 0x30, the value 0x35 matches if it lies within low and high, while
// 0x45 does not.
void TermMapEntry::AddMasked(uint32_t pattern, uint32_t mask_bits, int32_t low, int32_t high) {
  TermFilter f;
  f.kind = kFilterMasked;
  f.value = kFilterLong;
  f.pattern_value = pattern;
  f.mask = mask_bits;
  f.low_long = low;
  f.high_long = high;
  filters.push_back(std::move(f));
}

// Each list has its own heap block, so the reference returned stays good when later lists are put
// in front of it. TermMap::AddTerms relies on this, as it keeps the address in current_ while it
// walks the children.
ProximityList& TermMapEntry::AddProximityList(int32_t distance, bool ordered) {
  auto list = std::make_unique<ProximityList>();
  list->distance = distance;
  list->ordered = ordered;
  proximity.insert(proximity.begin(), std::move(list));
  return *proximity.front();
}

// The filters are alternatives: the first that matches settles it, and an entry without filters
// matches nothing. The entry's all flag is not looked at here, so callers test it themselves.
bool NameFilter_Match(const TermMapEntry& entry, const uint8_t* key, uint32_t length) {
  for (const TermFilter& f : entry.filters) {
    if (f.value != kFilterBytes) continue;
    switch (f.kind) {
      case kFilterExact:
        // The lengths are compared first, which keeps memcmp inside both buffers and stops a mere
        // prefix from matching.
        if (length == f.low_bytes.size() && std::memcmp(key, f.low_bytes.data(), length) == 0) return true;
        break;
      case kFilterRange:
        if (InBytes(f, key, length)) return true;
        break;
      case kFilterPattern:
        if (PatternMatches(f, key, length)) return true;
        break;
      case kFilterMasked:
        break;  // never a name
    }
  }
  return false;
}

bool LongFilter_Match(const TermMapEntry& entry, int32_t v) {
  for (const TermFilter& f : entry.filters) {
    if (f.value != kFilterLong) continue;
    if (f.kind == kFilterRange && InRange(v, f.low_long, f.high_long, f.low_inclusive, f.high_inclusive)) return true;
    // The mask is applied to the unsigned bits, so negative values work too: -1 is tested as
    // 0xFFFFFFFF. The bounds are compared as signed numbers.
    if (f.kind == kFilterMasked && v >= f.low_long && v <= f.high_long && (uint32_t(v) & f.mask) == f.pattern_value)
      return true;
  }
  return false;
}

bool DoubleFilter_Match(const TermMapEntry& entry, double v) {
  for (const TermFilter& f : entry.filters) {
    if (f.value == kFilterDouble && f.kind == kFilterRange &&
        InRange(v, f.low_double, f.high_double, f.low_inclusive, f.high_inclusive))
      return true;
  }
  return false;
}

// Of the byte filters only ranges count for user values; exact and pattern filters are for names
// and are passed over.
bool UserFilter_Match(const TermMapEntry& entry, const uint8_t* bytes, uint32_t length) {
  for (const TermFilter& f : entry.filters) {
    if (f.value == kFilterBytes && f.kind == kFilterRange && InBytes(f, bytes, length)) return true;
  }
  return false;
}

// ---- Proximity lists ----

void ProximityList_BeginGroup(ProximityList& list) {
  list.group_open = true;
  list.group.clear();
}

void ProximityList_EndGroup(ProximityList& list) {
  if (!list.group_open) return;
  // The group must be closed before ProximityList_Add is called, or Add would put the joined
  // element back into the group instead of the list.
  list.group_open = false;
  if (list.group.empty()) return;
  // The first member carries the others: a group of a, b and c becomes one element a with the
  // alternatives b and c, and so takes a single place in the list. An empty group takes none.
  ProximityElement first = std::move(list.group.front());
  for (size_t i = 1; i < list.group.size(); ++i) first.alternatives.push_back(std::move(list.group[i]));
  list.group.clear();
  ProximityList_Add(list, std::move(first));
}

void ProximityList_Add(ProximityList& list, ProximityElement element) {
  if (list.group_open) {
    list.group.push_back(std::move(element));
  } else if (list.ordered) {
    list.elements.push_back(std::move(element));
  } else {
    // An unordered list is filled from the front, so a, b, c are held as c, b, a; an ordered one
    // keeps the order of the calls.
    list.elements.insert(list.elements.begin(), std::move(element));
  }
}

// ---- The map ----

TermMapEntry* TermMap::FindEntry(const ItemId* field) {
  // A null, zero or default id all mean the default entry, which is null until MakeEntry has made
  // it. It is held apart from entries_, so a walk over entries_ does not meet it.
  if (field == nullptr || ItemId_IsZero(*field) || ItemId_Equal(*field, default_field_)) return default_.get();
  for (auto& e : entries_)
    if (ItemId_Equal(e->field, *field)) return e.get();
  return nullptr;
}

TermMapEntry& TermMap::MakeEntry(const ItemId& field, LanguageModule& lm, uint32_t field_type) {
  // An entry that exists is returned as it is; the module and field type given are then ignored.
  if (TermMapEntry* e = FindEntry(&field)) return *e;
  auto e = std::make_unique<TermMapEntry>();
  e->lm = &lm;
  e->field_type = field_type;
  if (ItemId_IsZero(field) || ItemId_Equal(field, default_field_)) {
    e->field = default_field_;
    // The default entry is text whatever type the caller passed.
    e->field_type = kFieldText;
    default_ = std::move(e);
    return *default_;
  }
  e->field = field;
  entries_.insert(entries_.begin(), std::move(e));
  return *entries_.front();
}

// Walks the tree depth first. While the children of a proximity operator are visited, current_
// points to that operator's list, and it is put back afterwards, so terms that follow the operator
// become plain filters again or go to the list around it.
void TermMap::AddTerms(const QueryTreeNode& node, LanguageModule& lm, bool all) {
  if (node.kind_word & kNodePruned) return;
  const QueryNodeKind k = node.kind();
  if (k <= kNodeChildren) {
    ProximityList* const outer = current_;
    bool group = false;
    // Alternatives are grouped only inside a proximity list, where they must share one place.
    // Elsewhere each branch just adds its own filters, which are alternatives already.
    if ((k == kNodeOr || k == kNodeMerge) && current_ != nullptr) {
      ProximityList_BeginGroup(*current_);
      group = true;
    }
    if (k >= kNodeOrderedProx && k <= kNodeParaWindowProx) {
      const auto* op = dynamic_cast<const OperandNode*>(&node);
      TermMapEntry& e = MakeEntry(node.scope_id, lm, node.field_type ? node.field_type : kFieldText);
      // A node that is not an OperandNode gives a distance of 0.
      current_ = &e.AddProximityList(op ? op->operand : 0,
                                     k == kNodeOrderedProx || k == kNodeParaOrderedProx);
    }
    for (const auto& child : node.children) {
      // Children that found nothing are left out, with everything below them, unless the caller
      // asks for all.
      if (child->count == 0 && !all) continue;
      AddTerms(*child, lm, all);
    }
    // The group is closed on the list it was opened on, which is why outer is kept from before
    // current_ could change.
    if (group) ProximityList_EndGroup(*outer);
    current_ = outer;
    return;
  }
  if (k >= kNodeNamedSet) AddTerm(node, lm);  // kinds 17 to 20 add nothing
}

void TermMap::AddTerm(const QueryTreeNode& node, LanguageModule& lm) {
  const QueryNodeKind k = node.kind();
  TermMapEntry* e = FindEntry(&node.scope_id);
  if (k == kNodeNamedSet) {
    // A named set asks for its whole field. A new entry is marked all at once; an existing one is
    // widened only for the two scope classes below and otherwise keeps its filters.
    if (e == nullptr) {
      MakeEntry(node.scope_id, lm, node.field_type).all = true;
    } else if (node.scope_class == uint32_t(kNamedField) || node.scope_class == uint32_t(kNamedHighlighter)) {
      e->all = true;
      e->FreeFilters();
    }
    return;
  }
  if (e == nullptr) e = &MakeEntry(node.scope_id, lm, node.field_type);
  // Filters would add nothing to an entry that takes everything. The return also means that such a
  // term puts no element into an enclosing proximity list.
  if (e->all) return;
  // Null outside a proximity operator. Words, patterns and single values go to this list when
  // there is one; ranges and partial values become filters of the entry in either case.
  ProximityList* const prox = current_;
  switch (k) {
    case kNodeTextRange:
    case kNodeUserRange: {
      const auto& r = static_cast<const RangeNode&>(node);
      TermFilter f;
      f.value = kFilterBytes;
      // A user range is preset to all byte strings; a text range has only
      // the bounds the query gave.
      f.has_low = k == kNodeUserRange || r.low.present;
      f.has_high = k == kNodeUserRange || r.high.present;
      f.low_bytes = r.low.key;
      f.high_bytes = r.high.key;
      f.low_inclusive = r.low.inclusive;
      f.high_inclusive = r.high.inclusive;
      e->AddRange(f);
      return;
    }
    case kNodeLongRange: {
      const auto& r = static_cast<const RangeNode&>(node);
      TermFilter f;
      f.value = kFilterLong;
      // LongFilter_Match tests both ends and does not look at has_low or has_high, so the node
      // must carry a number on each side.
      f.low_long = r.low.integer;
      f.high_long = r.high.integer;
      f.low_inclusive = r.low.inclusive;
      f.high_inclusive = r.high.inclusive;
      e->AddRange(f);
      return;
    }
    case kNodeDoubleRange: {
      const auto& r = static_cast<const RangeNode&>(node);
      TermFilter f;
      f.value = kFilterDouble;
      f.low_double = r.low.real;
      f.high_double = r.high.real;
      f.low_inclusive = r.low.inclusive;
      f.high_inclusive = r.high.inclusive;
      e->AddRange(f);
      return;
    }
    case kNodeWord: {
      const auto& w = static_cast<const WordNode&>(node);
      if (prox) {
        ProximityElement el;
        el.kind = kProxWord;
        el.bytes = w.key;
        ProximityList_Add(*prox, std::move(el));
      } else {
        e->AddExact(w.key);
      }
      return;
    }
    case kNodePattern: {
      const auto& p = static_cast<const PatternNode&>(node);
      if (prox) {
        ProximityElement el;
        el.kind = kProxPattern;
        el.pattern_text = p.text;
        el.pattern = p.pattern;
        ProximityList_Add(*prox, std::move(el));
      } else {
        e->AddPattern(lm, p.text, p.pattern);
      }
      return;
    }
    case kNodeExactValue: {
      const auto& v = static_cast<const ValueNode&>(node);
      if (prox) {
        ProximityElement el;
        el.kind = kProxLong;
        el.integer = int32_t(v.value);
        ProximityList_Add(*prox, std::move(el));
      } else {
        TermFilter f;
        f.value = kFilterLong;
        // LongFilter_Match knows only ranges and masks, so a single value is stored as a range
        // whose two ends are equal.
        f.low_long = f.high_long = int32_t(v.value);
        e->AddRange(f);
      }
      return;
    }
    case kNodePartialValue: {
      const auto& v = static_cast<const ValueNode&>(node);
      e->AddMasked(v.value, v.mask, int32_t(v.low), int32_t(v.high));
      return;
    }
    case kNodeDoubleValue: {
      const auto& v = static_cast<const ValueNode&>(node);
      if (prox) {
        ProximityElement el;
        el.kind = kProxDouble;
        el.real = v.real;
        ProximityList_Add(*prox, std::move(el));
      } else {
        TermFilter f;
        f.value = kFilterDouble;
        f.low_double = f.high_double = v.real;
        e->AddRange(f);
      }
      return;
    }
    case kNodeUserValue: {
      const auto& v = static_cast<const ValueNode&>(node);
      if (prox) {
        ProximityElement el;
        el.kind = kProxBytes;
        el.bytes = v.bytes;
        ProximityList_Add(*prox, std::move(el));
      } else {
        TermFilter f;
        f.value = kFilterBytes;
        f.low_bytes = f.high_bytes = v.bytes;
        e->AddRange(f);
      }
      return;
    }
    default:
      return;
  }
}

// ---- Hit positions ----

bool OffsetGroupPositions::Next(uint32_t* position) {
  // Yields the positions of one group only. The position flagged as last is still returned, and
  // done_ then stops the next call before it reads into the group that follows.
  if (done_) return false;
  bool last = true;
  if (!offsets_.Take(position, &last)) {
    done_ = true;
    return false;
  }
  done_ = last;
  return true;
}

// ---- The hit sink ----

HitSink::HitSink(RangeList& ranges, HitPositions* hits, const TermMap& map) : ranges_(ranges), hits_(hits), map_(map) {
  // One hit is read ahead so that KeptHit can compare without consuming. With no hits given,
  // has_hit_ stays false and filters and all flags alone decide.
  has_hit_ = hits_ != nullptr && hits_->Next(&next_hit_);
}

bool HitSink::KeptHit(uint32_t position) {
  // A kept position that no word reported (the scan and the index broke the
  // text differently) must not hold up the hits after it.
  while (has_hit_ && next_hit_ < position) has_hit_ = hits_->Next(&next_hit_);
  if (!has_hit_ || next_hit_ != position) return false;
  has_hit_ = hits_->Next(&next_hit_);
  return true;
}

// Looks only at the entries of named fields, so a value outside any field yields null and its
// callers add nothing.
const TermMapEntry* HitSink::EntryOf(const ScanField* field) const {
  if (field == nullptr) return nullptr;
  for (const auto& e : map_.entries())
    if (ItemId_Equal(e->field, field->id)) return e.get();
  return nullptr;
}

void HitSink::FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t, uint32_t offset,
                        uint32_t byte_length, uint32_t, const ScanField* field) {
  const uint32_t end = offset + byte_length;
  if (field == nullptr || ItemId_Equal(field->id, map_.default_field())) {
    const TermMapEntry* e = map_.default_entry();
    if (e == nullptr) return;
    // Asked before the filters, since a match uses up the hit. A kept hit is added with true as
    // the last argument, a word that only a filter matched with false.
    if (KeptHit(position)) {
      ranges_.Add(offset, end, position, 0, true);
    } else if (!e->filters.empty() && NameFilter_Match(*e, key, key_length)) {
      ranges_.Add(offset, end, position, 0, false);
    }
    return;
  }
  const TermMapEntry* e = EntryOf(field);
  if (e == nullptr) return;
  if (KeptHit(position)) {
    ranges_.Add(offset, end, position, 0, true);
  } else if (e->all || NameFilter_Match(*e, key, key_length)) {
    ranges_.Add(offset, end, position, 0, e->all);
  }
}

void HitSink::LongValue(int32_t value, uint32_t position, uint32_t, uint32_t offset, uint32_t byte_length, uint32_t,
                        const ScanField* field) {
  const TermMapEntry* e = EntryOf(field);
  // Values do not consult the kept hits; one at this position stays pending until a later word
  // passes it.
  if (e && (e->all || LongFilter_Match(*e, value))) ranges_.Add(offset, offset + byte_length, position, 0, e->all);
}

void HitSink::DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t, uint32_t offset,
                          uint32_t byte_length, uint32_t, const ScanField* field) {
  const TermMapEntry* e = EntryOf(field);
  if (e == nullptr) return;
  // The two halves are joined as bits, not converted as numbers: high 0x3FF00000 with low 0 is
  // 1.0.
  const uint64_t bits = uint64_t(high) << 32 | low;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  if (e->all || DoubleFilter_Match(*e, v)) ranges_.Add(offset, offset + byte_length, position, 0, e->all);
}

void HitSink::UserValue(const uint8_t* data, uint32_t length, uint32_t position, uint32_t, uint32_t offset,
                        uint32_t byte_length, uint32_t, const ScanField* field) {
  const TermMapEntry* e = EntryOf(field);
  if (e && (e->all || UserFilter_Match(*e, data, length)))
    ranges_.Add(offset, offset + byte_length, position, 0, e->all);
}

void RangeList_ScanRecord(RangeList& ranges, ScanInfobase& infobase, std::span<const uint8_t> text,
                          HitPositions* hits, const TermMap& map) {
  // The sink lives for one record, so hits must hold the positions of this record alone, from its
  // first.
  HitSink sink(ranges, hits, map);
  RecordTextScanner scanner(sink, infobase);
  scanner.ScanRecord(text);
}

}  // namespace kelto::query
