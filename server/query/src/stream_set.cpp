// Stream sets: side data, rewrites, merges and the estimators.
#include "server/query/stream_set.h"

#include <algorithm>

namespace kelto::query {

namespace {

bool Less(StreamSet* a, StreamSet* b) { return Tumbler_CompareView(a->key(), b->key()) < 0; }

// A view follows its cursor, so a key that must outlive the next step is copied out first.
store::Tumbler Copy(TumblerView v) {
  store::Tumbler t;
  t.count = v.count;
  std::copy(v.c, v.c + v.count, t.c);
  return t;
}

// Sorted, without repeats.
void SortPositions(std::vector<uint32_t>* p) {
  std::sort(p->begin(), p->end());
  p->erase(std::unique(p->begin(), p->end()), p->end());
}

// Puts live[0], which has moved, back into order among the others; drops it
// when it ran out.
void Reinsert(std::vector<StreamSet*>& live) {
  // Expects the entries after the first to be in order already. The moved set goes behind those
  // with an equal key: with keys 6, 4, 6, 9 the front one becomes the third.
  if (live.front()->at_end()) {
    live.erase(live.begin());
    return;
  }
  auto at = std::upper_bound(live.begin() + 1, live.end(), live.front(), Less);
  std::rotate(live.begin(), live.begin() + 1, at);
}

// Returns the usable inputs ordered by current member. Nothing is rewound here, so an input
// standing at its end is left out even if it holds members.
std::vector<StreamSet*> Live(std::span<StreamSet* const> inputs) {
  std::vector<StreamSet*> live;
  for (StreamSet* s : inputs)
    if (s && !s->at_end()) live.push_back(s);
  // Insertion sort: the inputs are few.
  for (size_t i = 1; i < live.size(); ++i)
    for (size_t j = i; j > 0 && Less(live[j], live[j - 1]); --j) std::swap(live[j], live[j - 1]);
  return live;
}

}  // namespace

// ---- StreamSet ----

StreamSet::~StreamSet() {
  // The side streams are destroyed after this body runs, and on release they discard their pages
  // only if marked scratch. The set's own mark, which may have been set after they were opened, is
  // therefore passed on here; a stream already marked stays so.
  if (counts_) counts_->stream().set_scratch(scratch() || counts_->stream().scratch());
  if (positions_) positions_->stream().set_scratch(scratch() || positions_->stream().scratch());
}

// Drops the side streams and hit ranges of earlier contents, so that nothing stale is paired with
// the new members. Whether counts_ and positions_ exist decides from here on what the append and
// copy methods write.
void StreamSet::BeginWrite(store::Container& container, bool with_counts, bool with_positions,
                           const store::RecordId* stamp) {
  RecordSet::BeginWrite(container);
  counts_.reset();
  positions_.reset();
  if (with_counts) {
    counts_ = std::make_unique<FrequencyStream>();
    counts_->BeginWrite(container, scratch());
  }
  if (with_positions) {
    positions_ = std::make_unique<OffsetStream>();
    positions_->BeginWrite(container, scratch());
  }
  stamp_ = stamp ? *stamp : store::RecordId{};
  hit_ranges_.reset();
}

int32_t StreamSet::EndWrite() {
  RecordSet::EndWrite();
  if (counts_) counts_->Close();
  if (positions_) positions_->Close();
  return known_count();
}

// A reference with page 0 means the set has no such stream. The member count comes from the caller
// and is not found by reading the set.
void StreamSet::OpenPostings(store::Container& container, store::VrtlRef set, store::VrtlRef counts,
                             store::VrtlRef positions, int32_t count) {
  Load(container, set);
  set_count(count);
  counts_.reset();
  positions_.reset();
  if (counts.page != 0) {
    counts_ = std::make_unique<FrequencyStream>();
    counts_->Open(container, counts);
  }
  if (positions.page != 0) {
    positions_ = std::make_unique<OffsetStream>();
    positions_->Open(container, positions);
  }
}

// Copies the members and whichever side streams the source has, along with its stamp. Hit ranges
// are not carried over.
void StreamSet::Assign(store::Container& container, StreamSet& source) {
  RecordSet_Assign(*this, container, source);
  counts_.reset();
  positions_.reset();
  if (source.counts_) {
    counts_ = std::make_unique<FrequencyStream>();
    counts_->Assign(container, *source.counts_, scratch());
  }
  if (source.positions_) {
    positions_ = std::make_unique<OffsetStream>();
    positions_->Assign(container, *source.positions_, scratch());
  }
  stamp_ = source.stamp_;
}

std::unique_ptr<SetBase> StreamSet::Clone(store::Container& container) {
  auto set = std::make_unique<StreamSet>();
  // Marked before Assign, which passes scratch() on to the side streams it creates.
  set->set_scratch(true);
  set->Assign(container, *this);
  return set;
}

// The set, its counts and its positions have cursors of their own. Writers that carry side data
// start from here so that all of them begin at the first member.
bool StreamSet::RewindAll() {
  if (counts_) counts_->Rewind();
  if (positions_) positions_->Rewind();
  if (hit_ranges_) hit_ranges_->Rewind();
  return Rewind();
}

// The count stream is brought to the set's position only when a count is asked for, so members
// passed without asking cost nothing until then. It is stepped forwards only and rewound if it is
// already past: at 4 with the set at 7 it steps by 3. Without counts or a current member the
// result is 0.
uint32_t StreamSet::CurrentCount() {
  const int32_t p = position();
  if (!counts_ || p < 0) return 0;
  if (counts_->at_end() || counts_->position() > p) counts_->Rewind();
  if (counts_->position() < p) counts_->Next(static_cast<uint32_t>(p - counts_->position()));
  return counts_->at_end() ? 0 : counts_->current();
}

// Positions are stored in groups, one for each member, and a group's number is the member's
// position in the set. False means there is nothing to read for the current member.
bool StreamSet::SeekPositions() {
  const int32_t p = position();
  if (!positions_ || p < 0) return false;
  positions_->SeekGroup(p);
  return !positions_->at_end() && positions_->group() == p;
}

// Adds to out without clearing it, which is what lets AppendMerged gather several sets into one
// list.
void StreamSet::CurrentPositions(std::vector<uint32_t>* out) {
  if (!SeekPositions()) return;
  uint32_t offset;
  bool last = false;
  while (!last && positions_->Take(&offset, &last)) out->push_back(offset);
}

void StreamSet::AppendMember(TumblerView member, uint32_t count, std::span<const uint32_t> positions) {
  RecordSet::Append(member);
  if (counts_) counts_->Put(count);
  if (positions_) {
    if (positions.empty()) {
      // A member without positions still gets a group, a single 0 marked as last. Without it the
      // groups of all later members would be numbered one too low.
      positions_->Put(0, true);
    } else {
      for (size_t i = 0; i < positions.size(); ++i) positions_->Put(positions[i], i + 1 == positions.size());
    }
  }
}

// Carries source's current member over with its count and its group of positions, the group being
// copied without decoding. source stays on the member; the caller steps it.
void StreamSet::AppendCurrent(StreamSet& source) {
  RecordSet::Append(source.key());
  if (counts_) counts_->Put(source.CurrentCount());
  if (positions_) {
    if (source.SeekPositions()) {
      positions_->CopyGroups(*source.positions_, 1);
    } else {
      positions_->Put(0, true);
    }
  }
}

// A set without side data uses the run copy. Otherwise members go one at a time, since each needs
// its count and positions beside it. The result means the same on both paths: 0 with source on t,
// which is not copied, positive past it, -1 at the end.
int StreamSet::CopyUntil(StreamSet& source, TumblerView t) {
  if (!counts_ && !positions_) return RecordSet_CopyUntil(*this, source, t);
  while (!source.at_end()) {
    const int c = source.CompareCurrent(t);
    if (c >= 0) return c;
    AppendCurrent(source);
    source.Next(1);
  }
  return -1;
}

void StreamSet::CopyRest(StreamSet& source) {
  if (!counts_ && !positions_) {
    RecordSet_CopyRest(*this, source);
    return;
  }
  for (; !source.at_end(); source.Next(1)) AppendCurrent(source);
}

std::unique_ptr<RecordSet> RecordSet_NewEmpty() { return std::make_unique<RecordSet>(); }

// ---- Rewrites ----

int32_t StreamSet_MergeUpdate(StreamSet& target, store::Container& container, StreamSet& base, StreamSet& insert,
                              StreamSet& remove) {
  // remove holds the members to drop, insert the replacements and additions. With base {1, 2, 3},
  // insert {2} and remove {2, 3}, 1 is copied, base's 2 gives way to insert's with its new count
  // and positions, and 3 is dropped. remove's side data is never read, so a plain rewind does for
  // it.
  base.RewindAll();
  insert.RewindAll();
  remove.Rewind();
  target.BeginWrite(container, base.has_counts() || insert.has_counts(),
                    base.has_positions() || insert.has_positions(), &base.stamp());
  while (!base.at_end() && !insert.at_end()) {
    // Every member of insert is one of remove: remove stands at or below it.
    const int c = remove.at_end() ? 1 : Tumbler_CompareView(remove.key(), insert.key());
    if (c < 0) {
      if (target.CopyUntil(base, remove.key()) == 0) base.Next(1);
      remove.Next(1);
    } else {
      // base's own copy of the member is skipped, so the one from insert replaces it instead of
      // standing beside it.
      if (target.CopyUntil(base, insert.key()) == 0) base.Next(1);
      target.AppendCurrent(insert);
      if (c == 0) remove.Next(1);
      insert.Next(1);
    }
  }
  // The loop ended because one of the two ran out. If it was base, the rest of insert is new; if
  // it was insert, only removals remain to be applied to base.
  if (base.at_end()) target.CopyRest(insert);
  for (; !remove.at_end() && !base.at_end(); remove.Next(1)) {
    if (target.CopyUntil(base, remove.key()) == 0) base.Next(1);
  }
  target.CopyRest(base);
  return target.EndWrite();
}

void StreamSet_RemoveTumbler(StreamSet& target, store::Container& container, StreamSet& source,
                             const store::Tumbler& t) {
  source.RewindAll();
  target.BeginWrite(container, source.has_counts(), source.has_positions(), &source.stamp());
  if (target.CopyUntil(source, View(t)) == 0) source.Next(1);
  target.CopyRest(source);
  target.EndWrite();
}

// ranges lists starts and ends by turns, each range including its start and excluding its end. {2,
// 4, 7} stands for 2 up to 4 and 7 onwards, so from {1, 2, 3, 4, 8} the members 2, 3 and 8 are
// kept with their counts and positions.
void StreamSet_SelectInsideRanges(StreamSet& target, store::Container& container, StreamSet& set,
                                  RecordSet& ranges) {
  set.RewindAll();
  target.BeginWrite(container, set.has_counts(), set.has_positions(), &set.stamp());
  for (bool more = ranges.Rewind(); more && !set.at_end();) {
    const store::Tumbler start = Copy(ranges.key());
    store::Tumbler end;
    // A last start without an end keeps this value, so its range runs to the end of the set.
    end.count = 1;
    end.c[0] = kOpenRangeEnd;
    if (ranges.Next(1)) ranges.CopyCurrent(&end);
    more = ranges.Next(1);
    // set moves only forwards here, which is enough because the range starts ascend.
    if (set.SeekKey(start) >= 0) target.CopyUntil(set, View(end));
  }
  target.EndWrite();
}

// Writes members only, from p up to but not including q, even when set carries counts or
// positions. That is why the copy goes straight through RecordSet_CopyUntil.
void StreamSet_KeyRange(StreamSet& target, store::Container& container, StreamSet& set, const store::Tumbler& p,
                        const store::Tumbler& q) {
  set.Rewind();
  target.BeginWrite(container, false, false, &set.stamp());
  if (set.SeekKey(p) >= 0) RecordSet_CopyUntil(target, set, View(q));
  target.EndWrite();
}

std::unique_ptr<StreamSet> RangeSet_SelectMembers(RangeSet& ranges, StreamSet& set) {
  auto result = std::make_unique<StreamSet>();
  result->set_scratch(true);
  // Either input may lack a container. If both do, the result is returned without having been
  // written.
  store::Container* c = ranges.container() ? ranges.container() : set.container();
  if (c) StreamSet_SelectInsideRanges(*result, *c, set, ranges);
  return result;
}

void StreamSet_NotRanges(StreamSet& target, store::Container& container, RecordSet& item_ranges, StreamSet& child) {
  auto ranges = std::make_unique<RangeSet>();
  ranges->set_scratch(true);
  RangeSet none;
  // A child without hit ranges is treated as having an empty list of them. The new ranges then
  // belong to target; its members are not touched.
  RangeSet_DropStartingInside(*ranges, container, item_ranges, child.hit_ranges() ? *child.hit_ranges() : none);
  target.set_hit_ranges(std::move(ranges));
}

// ---- Structural writers ----

void StreamSet_RangeStarts(StreamSet& target, StreamSet& c, RecordSet& r, bool with_members) {
  // Writes the start of each range in which c has a member after the start and before the end;
  // with with_members, all of c's members are written in among them. The target is neither opened
  // nor closed here, so the caller must do both.
  c.RewindAll();
  for (bool more = r.Rewind(); more && !c.at_end();) {
    const store::Tumbler start = Copy(r.key());
    store::Tumbler end;
    end.count = 1;
    end.c[0] = kOpenRangeEnd;
    if (r.Next(1)) r.CopyCurrent(&end);
    more = r.Next(1);
    if (with_members) {
      // Either way c now stands at or above start, so the comparison below gives 0 or a positive
      // number.
      target.CopyUntil(c, View(start));
    } else {
      c.SeekKey(start);
    }
    // With c exhausted, neither this range nor a later one can hold a member.
    if (c.at_end()) break;
    // Does C hold a member inside the range after its start?
    const int at = c.CompareCurrent(start);
    bool holds;
    if (at > 0) {
      holds = c.CompareCurrent(end) < 0;
    } else {
      // The start itself does not count as a member inside, so the one after it is looked at. Prev
      // then returns c to the start, which may still have to be written with its count and
      // positions.
      holds = c.Next(1) && c.CompareCurrent(end) < 0;
      c.Prev(1);
    }
    if (holds) {
      if (at == 0 && with_members) {
        target.AppendCurrent(c);  // the start is C's member: written once
        c.Next(1);
      } else {
        // A start that c does not hold, or one written without c's members, has neither count nor
        // positions to take over.
        target.AppendMember(View(start), 0, {});
      }
    }
    // Also writes a start that c holds when nothing else of c lies in the range, as c then still
    // stands on it.
    if (with_members) target.CopyUntil(c, View(end));
  }
  if (with_members) target.CopyRest(c);
}

// For each range whose start is a member of c, writes that start with its count and positions and
// then the members of u inside the range with none. With c {2}, ranges 2 to 5 and 7 to 9 and u {2,
// 3, 4, 8}, the result is 2, 3, 4. The caller opens and closes target.
void StreamSet_SpanContents(StreamSet& target, StreamSet& c, RecordSet& r, RecordSet& u) {
  c.RewindAll();
  u.Rewind();
  std::vector<uint32_t> positions;
  for (bool more = r.Rewind(); more;) {
    const store::Tumbler start = Copy(r.key());
    store::Tumbler end;
    end.count = 1;
    end.c[0] = kOpenRangeEnd;
    if (r.Next(1)) r.CopyCurrent(&end);
    more = r.Next(1);
    const int at = c.SeekKey(start);
    // c has nothing at or after this start, so no later range can match either.
    if (at < 0) break;
    if (at > 0) continue;
    positions.clear();
    if (target.has_positions()) c.CurrentPositions(&positions);
    target.AppendMember(View(start), c.CurrentCount(), positions);
    // If u holds the start as well it is stepped over, since the start has just been written.
    if (u.SeekKey(start) == 0) u.Next(1);
    for (; !u.at_end() && u.CompareCurrent(end) < 0; u.Next(1)) target.AppendMember(u.key(), 0, {});
  }
}

// ---- Merges ----

int32_t StreamSet_UnionPlain(StreamSet& target, std::span<StreamSet* const> inputs) {
  // Merges members alone, without counts or positions. The target must be open for writing; it is
  // closed here on every path.
  std::vector<StreamSet*> live = Live(inputs);
  if (live.size() == 2) {
    RecordSet_Union(target, *live[0], *live[1]);
    return target.EndWrite();
  }
  if (live.size() == 1) {
    RecordSet_CopyRest(target, *live[0]);
    return target.EndWrite();
  }
  // More sets are merged as the terms of a pattern are: each member once,
  // written in order, so the stream is the one appending them writes.
  std::vector<RecordSet*> sets(live.begin(), live.end());
  RecordSet_UnionAll(target, sets);
  return target.EndWrite();
}

namespace {

// Appends the member that the first k of `holding` stand on, counts summed
// and positions merged.
void AppendMerged(StreamSet& target, std::span<StreamSet* const> holding, bool counts, bool positions,
                  std::vector<uint32_t>& merged) {
  // Summed in 64 bits and capped when written, so many large counts end at the largest 32-bit
  // value instead of wrapping.
  uint64_t sum = 0;
  merged.clear();
  for (StreamSet* s : holding) {
    if (counts) sum += s->CurrentCount();
    if (positions) s->CurrentPositions(&merged);
  }
  // Positions from a single set are left as they were stored; only several lists strung together
  // need sorting and the removal of repeats.
  if (holding.size() > 1) SortPositions(&merged);
  target.AppendMember(holding.front()->key(), static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX)), merged);
}

// Tumbler order, with the commonest members of the sets - three
// components, a verse under its chapter and book - compared without a
// loop: the first two as one 64-bit number.
inline int Order(TumblerView a, TumblerView b) {
  if (a.count == 3 && b.count == 3) {
    const uint64_t x = (uint64_t{a.c[0]} << 32) | a.c[1], y = (uint64_t{b.c[0]} << 32) | b.c[1];
    if (x != y) return x < y ? -1 : 1;
    return a.c[2] < b.c[2] ? -1 : (a.c[2] > b.c[2] ? 1 : 0);
  }
  return Tumbler_CompareView(a, b);
}

// Brings s to its first member not below t; the comparison there, negative
// when s ran out first. A set below t is sought: the seek reads the
// commonest items in place, which costs less than stepping member by member
// with Next and comparing each, even where only a few members are passed.
inline int Reach(StreamSet& s, TumblerView t) {
  const int c = Order(s.key(), t);
  return c >= 0 ? c : s.SeekKey(t);
}

}  // namespace

int32_t StreamSet_Union(StreamSet& target, std::span<StreamSet* const> inputs, bool counts, bool positions) {
  std::vector<StreamSet*> live = Live(inputs);
  std::vector<uint32_t> merged;
  while (!live.empty()) {
    // live is kept in order, so the sets standing on the smallest member are the first k.
    size_t k = 1;
    while (k < live.size() && Tumbler_CompareView(live[k]->key(), live[0]->key()) == 0) ++k;
    AppendMerged(target, std::span<StreamSet* const>(live.data(), k), counts, positions, merged);
    // Each pass steps the front set and files it behind its equals, which brings the next of the k
    // to the front. With sets at 3, 3 and 5, moving the first to 4 gives 3, 4, 5, and the second 3
    // is then the one stepped.
    for (size_t i = 0; i < k; ++i) {
      live.front()->Next(1);
      Reinsert(live);
    }
  }
  return target.EndWrite();
}

// Writes the members that all inputs hold, with counts summed and positions merged. The target
// must be open already, and each way out closes it, so an empty result is a finished set too. Hit
// ranges on the first input send the work to StreamSet_IntersectRanges.
int32_t StreamSet_IntersectAll(StreamSet& target, std::span<StreamSet* const> inputs, bool counts,
                               bool positions) {
  if (inputs.empty() || !inputs[0] || inputs[0]->at_end()) return target.EndWrite();
  if (inputs[0]->hit_ranges()) return StreamSet_IntersectRanges(target, inputs, counts, positions);
  if (inputs.size() == 1 && !target.has_counts() && !target.has_positions() &&
      target.stream().writing() && inputs[0]->has_stream() && !inputs[0]->writing()) {
    // One set is its own intersection: its bytes are copied whole rather
    // than decoded and written again member by member.
    StreamSet& only = *inputs[0];
    // The count is taken before the stream is rewound and copied, since the copy decodes no
    // members that could be counted.
    const int32_t count = only.known_count() >= 0 ? only.known_count() : only.Count();
    only.stream().Rewind();
    target.stream().CopyFrom(only.stream());
    target.EndCopy(count);
    // The byte copy moved the stream without the set's cursor, so the input is brought back to a
    // defined place.
    only.RewindAll();
    return target.known_count();
  }
  // An empty input empties the intersection: the others are not read.
  for (StreamSet* s : inputs)
    if (!s || s->at_end()) return target.EndWrite();
  std::vector<uint32_t> merged;
  // A lone input that could not be copied as bytes, for instance because target takes counts, is
  // written member by member.
  if (inputs.size() == 1) {
    StreamSet& only = *inputs[0];
    do {
      AppendMerged(target, inputs, counts, positions, merged);
    } while (only.Next(1));
    return target.EndWrite();
  }
  // The rarest set leads and the others are brought up to it in turn,
  // rarest first, each to the first member not below the highest key met;
  // a member is written when every input stands on it. Sets whose count is
  // not known yet come last.
  std::vector<StreamSet*> order(inputs.begin(), inputs.end());
  const auto size = [](const StreamSet* s) {
    return s->known_count() >= 0 ? static_cast<uint32_t>(s->known_count()) : UINT32_MAX;
  };
  for (size_t i = 1; i < order.size(); ++i)
    for (size_t j = i; j > 0 && size(order[j]) < size(order[j - 1]); --j) std::swap(order[j], order[j - 1]);
  const size_t n = order.size();
  if (n == 2) {
    // Two sets (an And of two, a result cut to its page's universe) step
    // past each other directly.
    StreamSet& a = *order[0];
    StreamSet& b = *order[1];
    int c = Order(a.key(), b.key());  // a against b
    // With a {4, 9} and b {1, 4, 10}, b is sought to 4, which is written. a steps to 9, b is
    // sought to 10, and a runs out looking for 10, which ends the loop.
    for (;;) {
      if (c < 0) {
        c = a.SeekKey(b.key());
        if (c < 0) break;
      } else if (c > 0) {
        c = b.SeekKey(a.key());
        if (c < 0) break;
        // The seek compares b with a, while c is kept as a against b, so the sign is turned.
        c = -c;
      }
      if (c != 0) continue;
      AppendMerged(target, inputs, counts, positions, merged);
      if (!a.Next(1)) break;
      c = Order(a.key(), b.key());
    }
    return target.EndWrite();
  }
  // The key every input is brought to: a view of the current member of the
  // input that set it, which stands still until every other has been
  // brought to it or one has passed it.
  TumblerView goal = order[0]->key();
  size_t standing = 1;  // inputs standing on the goal
  // k goes round the inputs, starting after the one that set the goal. standing reaches n before k
  // returns to that input, so no input is counted twice. An input that passes the goal sets a new
  // one and the count starts again.
  for (size_t k = 1;; k = k + 1 == n ? 0 : k + 1) {
    StreamSet& s = *order[k];
    const int c = Reach(s, goal);
    if (c < 0) break;  // an input ran out
    if (c > 0) {
      goal = s.key();
      standing = 1;
      continue;
    }
    if (++standing < n) continue;
    AppendMerged(target, inputs, counts, positions, merged);
    // The step may move the member that goal views, so goal is taken afresh at once.
    if (!s.Next(1)) break;
    goal = s.key();
    standing = 1;
  }
  return target.EndWrite();
}

// Here inputs match by range, not by member: every input must have a range with the same start,
// and for each such start the members the inputs have inside it are written as a union. The ends
// are those of the first input's ranges.
int32_t StreamSet_IntersectRanges(StreamSet& target, std::span<StreamSet* const> inputs, bool counts,
                                  bool positions) {
  if (inputs.empty() || !inputs[0] || !inputs[0]->hit_ranges()) return target.EndWrite();
  for (StreamSet* s : inputs)
    if (!s->hit_ranges()) return target.EndWrite();  // an input without ranges holds none
  RangeSet& first = *inputs[0]->hit_ranges();
  std::vector<StreamSet*> holding;
  std::vector<uint32_t> merged;
  for (bool more = first.Rewind(); more;) {
    const store::Tumbler start = Copy(first.key());
    store::Tumbler end;
    end.count = 1;
    end.c[0] = kOpenRangeEnd;
    if (first.Next(1)) first.CopyCurrent(&end);
    more = first.Next(1);
    // Every input needs a range with this start.
    bool all = true;
    for (size_t k = 1; k < inputs.size(); ++k) {
      int32_t p;
      const int c = inputs[k]->hit_ranges()->RecordSet::Find(start, &p);
      if (c < 0) return target.EndWrite();  // no further range
      // Starts are at even positions of the list and ends at odd ones. In {2, 5, 8, 10}, 5 is
      // found at position 1 and is an end, so it does not match a range starting at 5.
      if (c != 0 || (p & 1)) all = false;
    }
    if (!all) continue;
    // The inputs with members in the range, merged as a union.
    holding.clear();
    // An input without members inside the range is left out of the union but does not prevent the
    // match.
    for (StreamSet* s : inputs)
      if (s->Gallop(start) >= 0 && s->CompareCurrent(end) < 0) holding.push_back(s);
    for (;;) {
      StreamSet* low = nullptr;
      for (StreamSet* s : holding)
        if (!s->at_end() && s->CompareCurrent(end) < 0 && (!low || Less(s, low))) low = s;
      // No set has a member left before the end, so the range is done.
      if (!low) break;
      // Every set on the lowest member is collected before one is stepped, because AppendMerged
      // reads the key, count and positions from where they stand.
      std::vector<StreamSet*> same;
      for (StreamSet* s : holding)
        if (!s->at_end() && Tumbler_CompareView(s->key(), low->key()) == 0) same.push_back(s);
      AppendMerged(target, same, counts, positions, merged);
      for (StreamSet* s : same) s->Next(1);
    }
  }
  return target.EndWrite();
}

// ---- Estimators ----

uint32_t Estimate_TumblerSetValue(uint64_t v) {
  // The limits are those of the byte code less the 5 that TumblerSetCoder::Append adds: 122 + 5 =
  // 127 is the last one-byte number and 16506 + 5 = 16511 the last of two bytes.
  if (v <= 122) return 1;
  if (v <= 16506) return 2;
  if (v <= 2113658) return 3;
  if (v <= 270549114) return 4;
  return 5;
}

uint32_t Estimate_OffsetValue(uint64_t g) {
  // The limits leave room for one bit beside g in the same byte code: 2 * 63 + 1 = 127 and 2 *
  // 8255 + 1 = 16511.
  if (g < 64) return 1;
  if (g <= 8255) return 2;
  if (g <= 1056831) return 3;
  if (g <= 135274559) return 4;
  return 5;
}

// Gives the nibbles FrequencyCoder::WriteNumber uses for v. Each limit adds the next power of 8 to
// the one before: 7, 7 + 64 = 71, 71 + 512 = 583. Values above the last limit take 11.
uint32_t Estimate_FrequencyValue(uint32_t v) {
  static constexpr uint32_t kLimits[] = {7,       71,       583,       4679,      37447,
                                         299591,  2396743,  19173959,  153391687, 1227133511};
  uint32_t n = 1;
  for (uint32_t limit : kLimits) {
    if (v <= limit) return n;
    ++n;
  }
  return n;
}

// Returns 0 for the same tumbler and 1 otherwise, with no order in the result. The sum is made in
// 64 bits so that the largest last_index cannot wrap to a count of 0.
int Tumbler_SameCounted(const uint32_t* last, uint32_t last_index, const store::Tumbler& t) {
  if (static_cast<int64_t>(last_index) + 1 != t.count) return 1;
  for (uint32_t i = 0; i <= last_index; ++i)
    if (last[i] != t.c[i]) return 1;
  return 0;
}

namespace {
uint64_t RunCost(uint64_t run) {
  if (run == 0) return 0;
  if (run == 1) return 1;  // the plain number 6
  return 1 + Estimate_TumblerSetValue(run);
}
uint64_t OpCost(uint64_t x) { return 1 + Estimate_TumblerSetValue(x); }
}  // namespace

// Follows TumblerSetCoder::Append case by case, adding up sizes instead of writing bytes. The two
// must be changed together, or the estimate drifts from the stream.
void StreamEstimate::TumblerAppend(const store::Tumbler& t) {
  if (t.count < 1) return;
  const store::Tumbler& c = last;
  const uint32_t dc = static_cast<uint32_t>(c.count - 1);
  const uint32_t dm = static_cast<uint32_t>(std::min<int32_t>(t.count, store::kTumblerMaxComponents) - 1);
  const uint32_t lim = std::min(dc, dm);
  uint32_t i = 0;
  while (i <= lim && t.c[i] == c.c[i]) ++i;
  if (dm == dc && i == dc && c.c[dc] != 0xFFFFFFFFu && t.c[dc] == c.c[dc] + 1) {
    // The cost of a run is corrected at each member, so it needs no flush when the run ends. Going
    // from one to two adds 2 - 1 = 1 byte, from two to three nothing.
    tumbler_bytes += RunCost(uint64_t{run} + 1) - RunCost(run);
    ++run;
    last.c[dc] = t.c[dc];
    return;
  }
  run = 0;
  auto diff = [&](uint32_t j) -> uint64_t { return static_cast<uint32_t>(t.c[j] - c.c[j]); };
  uint64_t b = 0;
  if (i > lim) {
    if (dm == dc) {
      b = 1;
    } else if (dm > dc) {
      if (dm == dc + 1) {
        b = OpCost(t.c[dm]);
      } else {
        b = OpCost(t.c[dc + 1]) + OpCost(t.c[dm]);
        for (uint32_t j = dc + 2; j < dm; ++j) b += Estimate_TumblerSetValue(t.c[j]);
      }
    } else {
      b = OpCost(c.c[dc]) + OpCost(0);
      for (uint32_t j = dc - 1; j > dm; --j) b += Estimate_TumblerSetValue(c.c[j]);
    }
  } else if (i == dc) {
    if (dm == dc) {
      b = Estimate_TumblerSetValue(diff(dc));
    } else {
      b = OpCost(diff(dc)) + OpCost(t.c[dm]);
      for (uint32_t j = dc + 1; j < dm; ++j) b += Estimate_TumblerSetValue(t.c[j]);
    }
  } else {
    b = OpCost(c.c[dc]);
    for (uint32_t j = dc - 1; j > i; --j) b += Estimate_TumblerSetValue(c.c[j]);
    if (dm == i) {
      b += OpCost(diff(i));
    } else {
      b += OpCost(diff(i)) + OpCost(t.c[dm]);
      for (uint32_t j = i + 1; j < dm; ++j) b += Estimate_TumblerSetValue(t.c[j]);
    }
  }
  tumbler_bytes += b;
  last.count = static_cast<int32_t>(dm + 1);
  std::copy(t.c, t.c + dm + 1, last.c);
}

void StreamEstimate::FrequencyPut(uint32_t v) {
  v = std::clamp<uint32_t>(v, 1, kFrequencyMax);  // as the writer keeps it
  if (members > 0 && v == freq) {
    ++repeats;
  } else {
    FrequencyClose();
    frequency_nibbles += Estimate_FrequencyValue(v);
    freq = v;
  }
  ++members;
}

// Charges for the repeats as FrequencyCoder::FlushRun writes them. It must also run after the last
// value, or a closing run of repeats goes uncounted; with repeats back at 0, a second call adds
// nothing.
void StreamEstimate::FrequencyClose() {
  if (repeats == 1) {
    frequency_nibbles += Estimate_FrequencyValue(freq);
  } else if (repeats >= 2) {
    frequency_nibbles += 1 + Estimate_FrequencyValue(repeats - 2);
  }
  repeats = 0;
}

}  // namespace kelto::query
