// Memory range sets.
#include "server/query/memory_range_set.h"

#include <algorithm>
#include <numeric>

namespace kelto::query {

namespace {

int Compare(const store::Tumbler& a, const store::Tumbler& b) { return Tumbler_CompareView(View(a), View(b)); }

// The positions (without 0) and summed counts of the term sets that hold t;
// a set that has run out is dropped.
void GatherHits(std::vector<StreamSet*>& live, TumblerView t, std::vector<uint32_t>* positions, uint64_t* count) {
  // Output is overwritten on each call, so the caller can reuse one vector for many tumblers.
  positions->clear();
  *count = 0;
  for (size_t k = 0; k < live.size();) {
    const int c = live[k]->SeekKey(t);
    // k stays put after the erase, because the next set has just slid into slot k.
    if (c < 0) {
      live.erase(live.begin() + std::ptrdiff_t(k));
      continue;
    }
    if (c == 0) {
      live[k]->CurrentPositions(positions);
      *count += live[k]->CurrentCount();
    }
    ++k;
  }
  // Zeros go first; the sort must come before unique, which drops only adjacent repeats: {4, 0, 2,
  // 4} becomes {2, 4}.
  positions->erase(std::remove(positions->begin(), positions->end(), 0u), positions->end());
  std::sort(positions->begin(), positions->end());
  positions->erase(std::unique(positions->begin(), positions->end()), positions->end());
}

// The result borrows the caller's pointers and owns nothing. Null entries, and sets whose
// RewindAll reports false, are left out, so later loops need no null check.
std::vector<StreamSet*> Rewound(std::span<StreamSet* const> terms) {
  std::vector<StreamSet*> live;
  for (StreamSet* s : terms)
    if (s && s->RewindAll()) live.push_back(s);
  return live;
}

// Returns a scratch set already open for writing; the callers append their members and then call
// EndWrite before they keep it.
std::unique_ptr<StreamSet> NewRecords(store::Container& container, bool counts, bool positions) {
  auto set = std::make_unique<StreamSet>();
  set->set_scratch(true);
  set->BeginWrite(container, counts, positions, nullptr);
  return set;
}

}  // namespace

// Any form other than ranges falls back to records. Capacity is at least 1, so InsertScored never
// calls back() on an empty array when it tests for a full one.
MemoryRangeSet::MemoryRangeSet(int form, int32_t capacity, uint32_t bound)
    : form_(form == kMemoryFormRanges ? kMemoryFormRanges : kMemoryFormRecords),
      capacity_(std::max<int32_t>(capacity, 1)),
      bound_(std::clamp<uint32_t>(bound, 1, uint32_t(store::kTumblerMaxComponents))) {
  // Only the up-front reservation is capped; a capacity of millions allocates for 4096 entries and
  // the vectors grow as needed.
  const size_t reserve = size_t(std::min<int32_t>(capacity_, 4096));
  scores_.reserve(reserve);
  entries_.reserve(reserve);
  keys_.reserve(reserve * Words());
}

// Stores a tumbler as its component count followed by bound_ component slots. With bound_ 3, {5,
// 7} is stored as 2, 5, 7, 0. Components beyond bound_ are cut off, so tumblers that differ only
// there read back as equal.
void MemoryRangeSet::Put(uint32_t at, const store::Tumbler& t) {
  const uint32_t n = std::min<uint32_t>(uint32_t(std::max(t.count, 0)), bound_);
  keys_[at] = n;
  // The unused slots are zeroed too, so a shorter tumbler leaves nothing behind from the one it
  // replaces.
  for (uint32_t k = 0; k < bound_; ++k) keys_[at + 1 + k] = k < n ? t.c[k] : 0;
}

store::Tumbler MemoryRangeSet::Get(uint32_t at) const {
  store::Tumbler t;
  t.count = int32_t(keys_[at]);
  for (uint32_t k = 0; k < keys_[at]; ++k) t.c[k] = keys_[at + 1 + k];
  return t;
}

store::Tumbler MemoryRangeSet::start(int32_t i) const { return Get(uint32_t(i) * Words()); }
// The end block lies directly behind the start block's 1 + bound_ words. SetRange fills it in the
// ranges form alone, so callers check the form before they ask for an end.
store::Tumbler MemoryRangeSet::end(int32_t i) const { return Get(uint32_t(i) * Words() + 1 + bound_); }

void MemoryRangeSet::SetRecord(int32_t i, const store::Tumbler& record) { Put(uint32_t(i) * Words(), record); }

// Overwrites an entry that already exists, made by Append or InsertScored. In the records form e
// is ignored, since an entry there has no end block.
void MemoryRangeSet::SetRange(int32_t i, const store::Tumbler& s, const store::Tumbler& e, uint32_t records) {
  Put(uint32_t(i) * Words(), s);
  if (form_ == kMemoryFormRanges) Put(uint32_t(i) * Words() + 1 + bound_, e);
  entries_[size_t(i)].records = records;
}

// Needs the scores in descending order, so not after SortByPosition. Returns the new entry's
// index, or -1 if the array is full and s does not beat the last score. With capacity 3 and scores
// 9, 5, 5, a new 5 is refused, while 7 goes to index 1 and pushes out the last 5. The key words
// start as zeros; the caller fills them through the index.
int32_t MemoryRangeSet::InsertScored(double s) {
  if (count() >= capacity_ && !(scores_.back() < s)) return -1;
  // The first entry scoring below s: equal scores stay before the new one.
  const auto at = std::upper_bound(scores_.begin(), scores_.end(), s, [](double v, double e) { return v > e; });
  const size_t i = size_t(at - scores_.begin());
  scores_.insert(at, s);
  entries_.insert(entries_.begin() + std::ptrdiff_t(i), Entry{});
  keys_.insert(keys_.begin() + std::ptrdiff_t(i * Words()), Words(), 0u);
  // The entry dropped here is never the new one: a full array accepts only a score above its last,
  // which places the new entry before it.
  if (count() > capacity_) {
    scores_.pop_back();
    entries_.pop_back();
    keys_.resize(keys_.size() - Words());
  }
  return int32_t(i);
}

// Checks neither capacity nor score order; the caller answers for both.
int32_t MemoryRangeSet::Append(double s) {
  scores_.push_back(s);
  entries_.push_back(Entry{});
  keys_.resize(keys_.size() + Words(), 0u);
  return count() - 1;
}

// Takes the first score as the best, so the entries must be in score order: 8, 4, 2 becomes 1,
// 0.5, 0.25. An empty array or a leading zero is left alone, which avoids dividing by zero.
void MemoryRangeSet::Normalize() {
  if (scores_.empty() || scores_.front() == 0) return;
  // A copy is needed, because the loop's first step overwrites the front score with 1.
  const double best = scores_.front();
  for (double& s : scores_) s /= best;
}

// order[k] is the old index of the entry that moves to slot k: {2, 0, 1} turns scores 9, 5, 3 into
// 3, 9, 5. Scores, entries and key words are moved together, since one index addresses all three.
void MemoryRangeSet::Reorder(const std::vector<int32_t>& order) {
  std::vector<double> scores;
  std::vector<Entry> entries;
  std::vector<uint32_t> keys;
  scores.reserve(order.size());
  entries.reserve(order.size());
  keys.reserve(order.size() * Words());
  for (int32_t i : order) {
    scores.push_back(scores_[size_t(i)]);
    entries.push_back(entries_[size_t(i)]);
    keys.insert(keys.end(), keys_.begin() + std::ptrdiff_t(size_t(i) * Words()),
                keys_.begin() + std::ptrdiff_t(size_t(i + 1) * Words()));
  }
  scores_ = std::move(scores);
  entries_ = std::move(entries);
  keys_ = std::move(keys);
}

// Sorts indices, with the start tumblers decoded once beforehand rather than at each comparison.
// Afterwards the scores are in general no longer descending, which InsertScored and Normalize rely
// on.
void MemoryRangeSet::SortByPosition() {
  std::vector<int32_t> order(static_cast<size_t>(count()));
  std::iota(order.begin(), order.end(), 0);
  std::vector<store::Tumbler> starts;
  for (int32_t i = 0; i < count(); ++i) starts.push_back(start(i));
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return Compare(starts[size_t(a)], starts[size_t(b)]) < 0; });
  Reorder(order);
}

void MemoryRangeSet::SortByScore() {
  std::vector<int32_t> order(static_cast<size_t>(count()));
  std::iota(order.begin(), order.end(), 0);
  std::vector<store::Tumbler> starts;
  for (int32_t i = 0; i < count(); ++i) starts.push_back(start(i));
  // A strict weak order: two entries with equal scores and tumblers are
  // equal, and the stable sort keeps them as they were.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const double sa = scores_[size_t(a)], sb = scores_[size_t(b)];
    if (sa != sb) return sa > sb;
    return Compare(starts[size_t(a)], starts[size_t(b)]) < 0;
  });
  Reorder(order);
}

// ---- SetBase ----

int32_t MemoryRangeSet::CountBetween(const store::Tumbler& p, const store::Tumbler& q) {
  // Answers from the records set, not from the entries, so the result is 0 until a records set has
  // been attached.
  return records_ ? records_->CountBetween(p, q) : 0;
}

bool MemoryRangeSet::GetAt(int32_t index, store::Tumbler* out) {
  if (index < 0 || index >= count()) return false;
  *out = start(index);
  return true;
}

// Scans linearly because the entries may be in score order. A range holds its start but not its
// end. Returns 0 with the first match in the current order, or 1 with index 0, which is then no
// match.
int MemoryRangeSet::Find(const store::Tumbler& t, int32_t* index) {
  for (int32_t i = 0; i < count(); ++i) {
    const int c = Compare(t, start(i));
    const bool holds = form_ == kMemoryFormRanges ? c >= 0 && Compare(t, end(i)) < 0 : c == 0;
    if (holds) {
      *index = i;
      return 0;
    }
  }
  *index = 0;
  return 1;
}

int MemoryRangeSet::FindSpan(const store::Tumbler& t, int32_t* index) { return Find(t, index); }

// Gives the score in whole hundredths, cut off rather than rounded: 0.678 yields 67. After
// Normalize the best entry yields 100.
double MemoryRangeSet::Relevance(int32_t index) {
  if (index < 0 || index >= count()) return 0;
  return double(int64_t(scores_[size_t(index)] * 100));
}

std::unique_ptr<SetBase> MemoryRangeSet::Clone(store::Container& container) {
  auto copy = std::make_unique<MemoryRangeSet>(form_, capacity_, bound_);
  copy->scores_ = scores_;
  copy->entries_ = entries_;
  copy->keys_ = keys_;
  // The records set is cloned through the container, so each copy owns its own; without one the
  // copy has none either.
  if (records_) {
    std::unique_ptr<SetBase> r = records_->Clone(container);
    copy->records_.reset(static_cast<StreamSet*>(r.release()));
  }
  return copy;
}

// ---- Writers ----

void MemoryRangeSet::WriteRecords(store::Container& container, std::span<StreamSet* const> terms) {
  // Reorders this set's own entries and leaves them so; a caller that wants score order must call
  // SortByScore again.
  SortByPosition();
  std::vector<StreamSet*> live = Rewound(terms);
  const bool with_terms = !terms.empty();
  std::unique_ptr<StreamSet> records = NewRecords(container, with_terms, with_terms);
  std::vector<uint32_t> positions;
  for (int32_t i = 0; i < count(); ++i) {
    const store::Tumbler t = start(i);
    uint64_t hits = 0;
    GatherHits(live, View(t), &positions, &hits);
    // Hits are summed in 64 bits over the term sets and capped here to fit the 32-bit count.
    records->AppendMember(View(t), uint32_t(std::min<uint64_t>(hits, UINT32_MAX)), positions);
  }
  records->EndWrite();
  records_ = std::move(records);
}

std::unique_ptr<MemoryRangeSet> MemoryRangeSet::ExpandRanges(store::Container& container,
                                                             std::span<StreamSet* const> terms, bool positions) const {
  // The method is const, so a copy is put in position order and this set keeps its own.
  MemoryRangeSet ranges(form_, capacity_, bound_);
  ranges.scores_ = scores_;
  ranges.entries_ = entries_;
  ranges.keys_ = keys_;
  ranges.SortByPosition();
  uint64_t total = 0;
  for (const Entry& e : entries_) total += e.records;
  // The capacity is the sum of the ranges' record counts: ranges of 3 and 4 records give 7. The
  // clamp keeps an empty or huge total within int32_t.
  auto out = std::make_unique<MemoryRangeSet>(kMemoryFormRecords, int32_t(std::clamp<uint64_t>(total, 1, INT32_MAX)),
                                              bound_);
  std::unique_ptr<StreamSet> records = NewRecords(container, false, positions);
  std::vector<StreamSet*> live = Rewound(terms);
  std::vector<uint32_t> merged;
  for (int32_t i = 0; i < ranges.count() && !live.empty(); ++i) {
    const store::Tumbler s = ranges.start(i), e = ranges.end(i);
    // Merges the term sets over the range. For a range from 1 up to 5 and sets {2, 4} and {4, 7},
    // it emits 2, then 4 once with both sets' positions, and stops because 7 lies outside.
    for (StreamSet* t : live) t->SeekKey(View(s));
    for (;;) {
      // The smallest member inside the range among the term sets.
      StreamSet* low = nullptr;
      for (StreamSet* t : live)
        if (!t->at_end() && t->CompareCurrent(e) < 0 &&
            (!low || Tumbler_CompareView(t->key(), low->key()) < 0))
          low = t;
      if (!low) break;
      // Copied out before any set steps on, since Next moves the cursor low points to.
      store::Tumbler member;
      low->CopyCurrent(&member);
      merged.clear();
      for (StreamSet* t : live)
        if (!t->at_end() && t->CompareCurrent(member) == 0) {
          if (positions) t->CurrentPositions(&merged);
          // Each set standing on the member must advance, or the next pass would pick the same
          // member again.
          t->Next(1);
        }
      merged.erase(std::remove(merged.begin(), merged.end(), 0u), merged.end());
      std::sort(merged.begin(), merged.end());
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      records->AppendMember(View(member), 0, merged);
      // A record inherits the score of the range it was found in.
      out->SetRecord(out->Append(ranges.score(i)), member);
    }
    live.erase(std::remove_if(live.begin(), live.end(), [](StreamSet* t) { return t->at_end(); }), live.end());
  }
  records->EndWrite();
  out->records_ = std::move(records);
  // Only the array is put in score order; the records set stays as written, by position.
  out->SortByScore();
  return out;
}

std::unique_ptr<MemoryRangeSet> MemoryRangeSet::CopyPart(store::Container& container, int32_t first, int32_t n) {
  // Out-of-range requests are trimmed: with 5 entries, first 3 and n 4 give the last two.
  first = std::clamp(first, 0, count());
  n = std::clamp(n, 0, count() - first);
  auto part = std::make_unique<MemoryRangeSet>(form_, n, bound_);
  for (int32_t i = first; i < first + n; ++i) {
    const int32_t at = part->Append(score(i));
    part->SetRange(at, start(i), form_ == kMemoryFormRanges ? end(i) : store::Tumbler{}, records_in(i));
  }
  if (records_) {
    // The records set of the part: this set's members for those entries,
    // with their side data.
    MemoryRangeSet sorted(form_, n, bound_);
    sorted.scores_ = part->scores_;
    sorted.entries_ = part->entries_;
    sorted.keys_ = part->keys_;
    // The part keeps this set's order, but the records are walked in ascending order, so a sorted
    // copy drives the walk.
    sorted.SortByPosition();
    // Moves the cursor of this set's own records, which is why the method is not const.
    records_->RewindAll();
    std::unique_ptr<StreamSet> records = NewRecords(container, records_->has_counts(), records_->has_positions());
    for (int32_t i = 0; i < sorted.count() && !records_->at_end(); ++i) {
      const store::Tumbler s = sorted.start(i);
      const int c = records_->SeekKey(View(s));
      // No member is left at or after s, and the later starts are no smaller.
      if (c < 0) break;
      if (form_ == kMemoryFormRanges) {
        records->CopyUntil(*records_, View(sorted.end(i)));
      } else if (c == 0) {
        records->AppendCurrent(*records_);
      }
    }
    records->EndWrite();
    part->records_ = std::move(records);
  }
  return part;
}

// Both sets must be in position order, because one cursor i runs through this set once. With
// records 2 (0.5), 4 (0.3), 9 (0.2) and a range from 3 up to 6 scored 0.9, the result is 2 (0.5),
// 3 (0.9), 4 (0.9), 9 (0.2). The result is in position order too.
std::unique_ptr<MemoryRangeSet> MemoryRangeSet::Merge(store::Container& container, MemoryRangeSet& other) {
  // Every record of this set and every range start of the other is written
  // once, so the array never needs more than both counts; records that lie
  // in no range keep their own scores rather than fall out.
  auto out = std::make_unique<MemoryRangeSet>(kMemoryFormRecords, count() + other.count(), bound_);
  int32_t i = 0;
  store::Tumbler last{};  // the record written last (count 0: none)
  auto add = [&](double s, const store::Tumbler& t) {
    // A record equal to a range start arrives after that start and is dropped here, so the other
    // set's score wins.
    if (last.count > 0 && Compare(t, last) <= 0) return;  // once, ascending
    out->SetRecord(out->Append(s), t);
    last = t;
  };
  for (int32_t r = 0; r < other.count(); ++r) {
    const store::Tumbler s = other.start(r);
    const store::Tumbler e = other.form() == kMemoryFormRanges ? other.end(r) : s;
    for (; i < count() && Compare(start(i), s) < 0; ++i) add(score(i), start(i));
    add(other.score(r), s);
    for (; i < count() && Compare(start(i), s) >= 0 && Compare(start(i), e) < 0; ++i) add(other.score(r), start(i));
  }
  for (; i < count(); ++i) add(score(i), start(i));
  // The result gets a records set only if both sides have one.
  if (records_ && other.records_) {
    records_->RewindAll();
    other.records_->RewindAll();
    const bool counts = records_->has_counts() || other.records_->has_counts();
    const bool positions = records_->has_positions() || other.records_->has_positions();
    std::unique_ptr<StreamSet> records = NewRecords(container, counts, positions);
    StreamSet* both[2] = {records_.get(), other.records_.get()};
    StreamSet_Union(*records, both, counts, positions);
    out->records_ = std::move(records);
  }
  return out;
}

std::unique_ptr<MemoryRangeSet> MemoryRangeSet::MergePart(store::Container& container, MemoryRangeSet& other,
                                                          int32_t first, int32_t n) {
  // CopyPart keeps the order of other, so that slice must already be ascending for Merge.
  std::unique_ptr<MemoryRangeSet> part = other.CopyPart(container, first, n);
  return Merge(container, *part);
}

// Drops the first entry whose start equals t, in either form; a range that merely contains t
// stays. The records set is filtered separately, even if no entry matched.
void MemoryRangeSet::Remove(store::Container& container, const store::Tumbler& t) {
  for (int32_t i = 0; i < count(); ++i) {
    if (Compare(start(i), t) != 0) continue;
    scores_.erase(scores_.begin() + i);
    entries_.erase(entries_.begin() + i);
    keys_.erase(keys_.begin() + std::ptrdiff_t(size_t(i) * Words()),
                keys_.begin() + std::ptrdiff_t(size_t(i + 1) * Words()));
    break;
  }
  if (records_) {
    auto rest = std::make_unique<StreamSet>();
    rest->set_scratch(true);
    StreamSet_RemoveTumbler(*rest, container, *records_, t);
    // The old set is released only now, after the filtered copy has been built from it.
    records_ = std::move(rest);
  }
}

// Writes starts and ends alternately, in position order, from a sorted copy.
std::unique_ptr<RangeSet> MemoryRangeSet::ToRangeSet(store::Container& container) const {
  MemoryRangeSet sorted(form_, capacity_, bound_);
  sorted.scores_ = scores_;
  sorted.entries_ = entries_;
  sorted.keys_ = keys_;
  sorted.SortByPosition();
  auto out = std::make_unique<RangeSet>();
  out->set_scratch(true);
  out->BeginWrite(container);
  for (int32_t i = 0; i < sorted.count(); ++i) {
    const store::Tumbler s = sorted.start(i);
    store::Tumbler e = s;
    if (form_ == kMemoryFormRanges) {
      e = sorted.end(i);
    } else if (e.count > 0) {
      // A record becomes a range by raising its last component: {3, 5} ends at {3, 6}. An empty
      // tumbler has none to raise, so its end equals its start.
      ++e.c[e.count - 1];
    }
    out->Append(s);
    out->Append(e);
  }
  out->EndWrite();
  return out;
}

}  // namespace kelto::query
