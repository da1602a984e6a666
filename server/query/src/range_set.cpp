// Range sets: ranges, range operations and tagging.
#include <algorithm>

#include "server/query/record_set.h"

namespace kelto::query {

namespace {

store::Tumbler OpenEnd() {
  store::Tumbler t;
  t.count = 1;
  t.c[0] = kOpenRangeEnd;
  return t;
}

// The end of the span of the record at t. A span that runs to the end of
// the infobase has no end tumbler (count 0), which a set does not take as a
// member: its range is closed as an open range is, so that the members
// after it stay in pairs.
store::Tumbler SpanEndOf(const SpanEndFn& span_end, const store::Tumbler& t) {
  store::Tumbler end;
  span_end(t, &end);
  return end.count > 0 ? end : OpenEnd();
}

// Walks a range set range by range from its first range.
class RangeCursor {
 public:
  explicit RangeCursor(RecordSet& ranges) : r_(ranges) { Load(r_.Rewind()); }
  bool valid() const { return valid_; }
  const store::Tumbler& start() const { return start_; }
  const store::Tumbler& end() const { return end_; }
  void Next() { Load(r_.Next(1)); }
  // To the first range whose end lies above t (the range holding t, or the
  // first one after it).
  void SkipEndingBy(const store::Tumbler& t) {
    while (valid_ && store::Tumbler_Compare(end_, t) <= 0) Next();
  }

 private:
  void Load(bool ok) {
    valid_ = ok;
    if (!ok) return;
    r_.CopyCurrent(&start_);
    // A start without an end (a set of odd count) runs to the open end.
    if (r_.Next(1)) {
      r_.CopyCurrent(&end_);
    } else {
      end_ = OpenEnd();
    }
  }
  RecordSet& r_;
  store::Tumbler start_, end_;  // the current range
  bool valid_ = false;          // a range is current
};

bool Inside(const store::Tumbler& m, const RangeCursor& r) {
  return store::Tumbler_Compare(r.start(), m) <= 0 && store::Tumbler_Compare(m, r.end()) < 0;
}

}  // namespace

// ---- RangeSet slots ----

int32_t RangeSet::CountBetween(const store::Tumbler& p, const store::Tumbler& q) {
  int32_t n = 0;
  for (RangeCursor r(*this); r.valid(); r.Next()) {
    if (store::Tumbler_Compare(r.start(), q) >= 0) break;
    if (store::Tumbler_Compare(r.start(), p) >= 0) ++n;
  }
  return n;
}

bool RangeSet::GetAt(int32_t index, store::Tumbler* out) {
  if (index < 0 || index > INT32_MAX / 2) return false;
  return RecordSet::GetAt(index * 2, out);
}

int RangeSet::Find(const store::Tumbler& t, int32_t* index) {
  int32_t p;
  const int c = RecordSet::Find(t, &p);
  if (p < 0) {
    *index = -1;
    return -1;
  }
  *index = p / 2;
  if (c < 0) return 1;  // after the last range
  if (c > 0) return (p & 1) ? 0 : 1;
  if (!(p & 1)) return 0;  // t starts range p / 2
  // t is the end of range p / 2.
  if (!Next(1)) return 1;  // the last range
  if (CompareCurrent(t) == 0) {
    *index = p / 2 + 1;
    return 0;
  }
  return -1;
}

int RangeSet::FindSpan(const store::Tumbler& t, int32_t* index) {
  int32_t p;
  const int c = RecordSet::Find(t, &p);
  *index = p < 0 ? -1 : p / 2;
  if (c != 0 || !(p & 1)) return c;
  // t equals the end of range p / 2.
  if (!Next(1)) return 0;  // the end of the last range
  if (CompareCurrent(t) == 0) {
    *index = p / 2 + 1;
    return 0;
  }
  return -1;
}

std::unique_ptr<SetBase> RangeSet::Clone(store::Container& container) {
  auto set = std::make_unique<RangeSet>();
  set->set_scratch(true);
  RecordSet_Assign(*set, container, *this);
  return set;
}

RecordSet* RangeSet::AsPlainSet() {
  if (!starts_) {
    auto starts = std::make_unique<RecordSet>();
    starts->set_scratch(true);
    if (container()) {
      starts->BeginWrite(*container());
      for (RangeCursor r(*this); r.valid(); r.Next()) starts->Append(r.start());
      starts->EndWrite();
    }
    starts_ = std::move(starts);
  }
  return starts_.get();
}

// ---- Range operations ----

void RangeSet_Build(RangeSet& target, store::Container& container, RecordSet& starts, RecordSet& ends) {
  target.BeginWrite(container);
  ends.Rewind();
  for (bool more = starts.Rewind(); more; more = starts.Next(1)) {
    int c = ends.SeekKey(starts.key());
    if (c == 0) c = ends.Next(1) ? 1 : -1;
    target.Append(starts.key());
    if (c < 0) {
      target.Append(OpenEnd());
      break;
    }
    target.Append(ends.key());
  }
  target.EndWrite();
}

void RangeSet_StartsContaining(RecordSet& target, store::Container& container, RecordSet& ranges,
                               RecordSet& set) {
  target.BeginWrite(container);
  set.Rewind();
  for (RangeCursor r(ranges); r.valid() && !set.at_end(); r.Next()) {
    if (set.SeekKey(r.start()) >= 0 && set.CompareCurrent(r.end()) < 0) target.Append(r.start());
  }
  target.EndWrite();
}

void RangeSet_RangesHolding(RangeSet& target, store::Container& container, RecordSet& ranges, RecordSet& set) {
  target.BeginWrite(container);
  set.Rewind();
  for (RangeCursor r(ranges); r.valid() && !set.at_end(); r.Next()) {
    if (set.SeekKey(r.start()) >= 0 && set.CompareCurrent(r.end()) < 0) {
      target.Append(r.start());
      target.Append(r.end());
    }
  }
  target.EndWrite();
}

int32_t RangeSet_CountHolding(RecordSet& ranges, RecordSet& set) {
  int32_t n = 0;
  set.Rewind();
  for (RangeCursor r(ranges); r.valid() && !set.at_end(); r.Next()) {
    if (set.SeekKey(r.start()) >= 0 && set.CompareCurrent(r.end()) < 0) ++n;
  }
  return n;
}

void RecordSet_SelectInsideRanges(RecordSet& target, store::Container& container, RecordSet& set,
                                  RecordSet& ranges) {
  target.BeginWrite(container);
  set.Rewind();
  for (RangeCursor r(ranges); r.valid() && !set.at_end(); r.Next()) {
    if (set.SeekKey(r.start()) >= 0) RecordSet_CopyUntil(target, set, View(r.end()));
  }
  target.EndWrite();
}

void RangeSet_AddRange(RangeSet& target, store::Container& container, RecordSet* ranges,
                       const store::Tumbler& p, const store::Tumbler& q) {
  target.BeginWrite(container);
  store::Tumbler start = p, end = q;
  bool written = false;
  auto put_new = [&] {
    if (written) return;
    target.Append(start);
    target.Append(end);
    written = true;
  };
  RecordSet none;
  for (RangeCursor r(ranges ? *ranges : none); r.valid(); r.Next()) {
    if (store::Tumbler_Compare(r.end(), start) <= 0 && !written) {
      target.Append(r.start());  // before the new range
      target.Append(r.end());
    } else if (written || store::Tumbler_Compare(r.start(), end) > 0) {
      put_new();  // after it
      target.Append(r.start());
      target.Append(r.end());
    } else {
      // Overlapping it, or starting exactly at its end: joined.
      if (store::Tumbler_Compare(r.start(), start) < 0) start = r.start();
      if (store::Tumbler_Compare(r.end(), end) > 0) end = r.end();
    }
  }
  put_new();
  target.EndWrite();
}

void RangeSet_CutRange(RangeSet& target, store::Container& container, RecordSet& ranges,
                       const store::Tumbler& p, const store::Tumbler& q) {
  target.BeginWrite(container);
  for (RangeCursor r(ranges); r.valid(); r.Next()) {
    if (store::Tumbler_Compare(r.end(), p) <= 0 || store::Tumbler_Compare(r.start(), q) >= 0) {
      target.Append(r.start());
      target.Append(r.end());
      continue;
    }
    if (store::Tumbler_Compare(r.start(), p) < 0) {
      target.Append(r.start());
      target.Append(p);
    }
    if (store::Tumbler_Compare(r.end(), q) > 0) {
      target.Append(q);
      target.Append(r.end());
    }
  }
  target.EndWrite();
}

int RangeSet_Classify(RecordSet& ranges, const store::Tumbler& p, const store::Tumbler& q) {
  for (RangeCursor r(ranges); r.valid(); r.Next()) {
    if (store::Tumbler_Compare(r.end(), p) <= 0) continue;
    if (store::Tumbler_Compare(r.start(), q) >= 0) return 0;
    return store::Tumbler_Compare(r.start(), p) <= 0 && store::Tumbler_Compare(q, r.end()) <= 0 ? 1 : 2;
  }
  return 0;
}

void RangeSet_DropStartingInside(RangeSet& target, store::Container& container, RecordSet& ranges,
                                 RecordSet& other) {
  target.BeginWrite(container);
  RangeCursor o(other);
  for (RangeCursor r(ranges); r.valid(); r.Next()) {
    o.SkipEndingBy(r.start());
    if (o.valid() && Inside(r.start(), o)) continue;
    target.Append(r.start());
    target.Append(r.end());
  }
  target.EndWrite();
}

// ---- Tagging ----

void RecordSet_TagTumbler(RangeSet& target, store::Container& container, RecordSet& ranges,
                          const store::Tumbler& t, bool whole, const SpanEndFn& span_end) {
  target.BeginWrite(container);
  ranges.Rewind();
  int32_t below = 0;
  const int c = RecordSet_CopyUntil(target, ranges, View(t), &below);
  if (c > 0) {
    const bool inside = below & 1;  // the member above t ends a range
    if (whole) {
      target.Append(t);
      if (inside) {
        target.Append(t);  // the range is split at t
      } else {
        target.Append(SpanEndOf(span_end, t));
      }
    } else if (inside) {
      target.Append(t);
      ranges.Next(1);  // the range ends at t instead
    }
  }
  RecordSet_CopyRest(target, ranges);
  target.EndWrite();
}

void RecordSet_UntagTumbler(RangeSet& target, store::Container& container, RecordSet& ranges,
                            const store::Tumbler& t, const SpanEndFn& span_end) {
  target.BeginWrite(container);
  ranges.Rewind();
  int32_t below = 0;
  if (RecordSet_CopyUntil(target, ranges, View(t), &below) == 0) {
    if (!(below & 1)) {
      ranges.Next(2);  // a range start: the range is dropped
    } else {
      // A range end; the range's start was the last member written.
      store::Tumbler start;
      target.CopyCurrent(&start);
      const bool more = ranges.Next(1);
      if (more && ranges.CompareCurrent(t) == 0) {
        ranges.Next(1);  // the next range starts at t: the two join
      } else {
        target.Append(SpanEndOf(span_end, start));
      }
    }
  }
  RecordSet_CopyRest(target, ranges);
  target.EndWrite();
}

}  // namespace kelto::query
