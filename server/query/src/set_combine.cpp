// Record sets: copy steps, combinations, delta merges and key ranges.
#include <algorithm>
#include <vector>

#include "server/query/record_set.h"

namespace kelto::query {

namespace {

// Of the run members ahead of src's current member, how many lie below t.
uint32_t RunAheadBelow(const RecordSet& src, TumblerView t) {
  // All members of a run share every component but the last, so the first difference in the shared
  // prefix settles the matter for the whole run: either all of them lie below t or none do. Only
  // when the prefixes agree does the last component have to be counted out. src is not moved.
  const uint32_t ahead = src.run_ahead();
  const TumblerView k = src.key();
  const int32_t d = k.count - 1;
  for (int32_t j = 0; j < d; ++j) {
    if (j >= t.count) return 0;  // t is a prefix of the run's prefix: above none
    if (k.c[j] != t.c[j]) return k.c[j] < t.c[j] ? ahead : 0;
  }
  if (t.count <= d) return 0;
  // Same prefix: members c + 1 .. c + ahead against t[d]; a member equal to
  // t[d] is below t when t is deeper.
  if (t.c[d] <= k.c[d]) return 0;
  // With the current member 5.3 and four ahead (5.4 to 5.7), t = 5.6 gives 6 - 3 - 1 = 2, so 5.4
  // and 5.5 are below. t = 5.6.1 gives 3, because 5.6 sorts before its own descendants. The 64-bit
  // type keeps the difference from being cut before std::min bounds it by the run.
  const uint64_t limit = uint64_t{t.c[d]} - k.c[d] - (t.count == d + 1 ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(ahead, limit));
}

}  // namespace

// Copies the members below t and leaves src on the first one that is not. The result is the
// comparison of that member with t: 0 when src stands on t itself, which is not copied, positive
// when src is past it, and -1 when src ran out. Callers rely on the 0 to skip or replace t. copied
// may be null.
int RecordSet_CopyUntil(RecordSet& target, RecordSet& src, TumblerView t, int32_t* copied) {
  int32_t n = 0;
  int result = -1;
  while (!src.at_end()) {
    const int c = src.CompareCurrent(t);
    if (c >= 0) {
      result = c;
      break;
    }
    uint32_t k = 1;
    // With just one member ahead the run test is not made: k stays 1 and the next pass compares
    // that member in the usual way.
    if (src.run_ahead() >= 2) k += RunAheadBelow(src, t);
    target.AppendRun(src.key(), k);
    // The members after a lone one whose bytes the target would write
    // alike are copied as bytes (src then stands on the last of them).
    if (k == 1 && src.run_ahead() == 0) n += static_cast<int32_t>(target.AppendInStep(src, t, true));
    n += static_cast<int32_t>(k);
    // k is 1 after a copy in step, so this moves src off the last member copied as bytes, which
    // AppendInStep has already written.
    src.Next(k);
  }
  if (copied) *copied = n;
  return result;
}

// Appends all that is left from src's current member on, whole runs at a time. No key bounds the
// copy, hence the empty view and false for AppendInStep. An exhausted src adds nothing, so callers
// need not test for it.
void RecordSet_CopyRest(RecordSet& target, RecordSet& src) {
  while (!src.at_end()) {
    const uint32_t k = src.run_ahead() + 1;
    target.AppendRun(src.key(), k);
    if (k == 1) target.AppendInStep(src, {}, false);
    src.Next(k);
  }
}

// Writes the members a and b have in common from here on and stops at the first difference,
// returning a against b there. A result of 0 means that one of them ran out, not that the other
// did too.
int RecordSet_CopyEqual(RecordSet& target, RecordSet& a, RecordSet& b) {
  while (!a.at_end() && !b.at_end()) {
    const int c = Tumbler_CompareView(a.key(), b.key());
    if (c != 0) return c;
    // Both runs start at the same key, so they agree for the length of the shorter. With 2.1 in
    // both, three ahead in a and one in b, k is 2: 2.1 and 2.2 are written and a is left on 2.3.
    const uint32_t k = std::min(a.run_ahead(), b.run_ahead()) + 1;
    target.AppendRun(a.key(), k);
    a.Next(k);
    b.Next(k);
  }
  return 0;
}

// The same walk as RecordSet_CopyEqual without the writing, for results that leave shared members
// out.
int RecordSet_SkipEqual(RecordSet& a, RecordSet& b) {
  while (!a.at_end() && !b.at_end()) {
    const int c = Tumbler_CompareView(a.key(), b.key());
    if (c != 0) return c;
    const uint32_t k = std::min(a.run_ahead(), b.run_ahead()) + 1;
    a.Next(k);
    b.Next(k);
  }
  return 0;
}

// ---- Combinations ----

void RecordSet_Union(RecordSet& target, RecordSet& a, RecordSet& b) {
  // Each pass moves at least one input past a member, and a copy from the lower input stops at the
  // other's key, so shared members reach the equal case and are written once. After the loop at
  // least one input is at its end, so the order of the two closing copies does not matter.
  a.Rewind();
  b.Rewind();
  while (!a.at_end() && !b.at_end()) {
    const int c = Tumbler_CompareView(a.key(), b.key());
    if (c == 0) {
      RecordSet_CopyEqual(target, a, b);
    } else if (c < 0) {
      RecordSet_CopyUntil(target, a, b.key());
    } else {
      RecordSet_CopyUntil(target, b, a.key());
    }
  }
  RecordSet_CopyRest(target, a);
  RecordSet_CopyRest(target, b);
}

// The lower input is sought up to the higher one's key, so long gaps are not read member by
// member. Nothing is copied after the loop: once one input is exhausted, the rest of the other
// cannot be shared.
void RecordSet_Intersect(RecordSet& target, RecordSet& a, RecordSet& b) {
  a.Rewind();
  b.Rewind();
  while (!a.at_end() && !b.at_end()) {
    const int c = Tumbler_CompareView(a.key(), b.key());
    if (c == 0) {
      RecordSet_CopyEqual(target, a, b);
    } else if (c < 0) {
      a.SeekKey(b.key());
    } else {
      b.SeekKey(a.key());
    }
  }
}

void RecordSet_SymmetricDifference(RecordSet& target, RecordSet& a, RecordSet& b) {
  a.Rewind();
  b.Rewind();
  while (!a.at_end() && !b.at_end()) {
    const int c = Tumbler_CompareView(a.key(), b.key());
    if (c == 0) {
      RecordSet_SkipEqual(a, b);
    } else if (c < 0) {
      RecordSet_CopyUntil(target, a, b.key());
    } else {
      RecordSet_CopyUntil(target, b, a.key());
    }
  }
  RecordSet_CopyRest(target, a);
  RecordSet_CopyRest(target, b);
}

void RecordSet_Difference(RecordSet& target, RecordSet& a, RecordSet& b) {
  a.Rewind();
  b.Rewind();
  store::Tumbler next;  // where a copy in step stops
  while (!a.at_end() && !b.at_end()) {
    const int c = Tumbler_CompareView(a.key(), b.key());
    if (c == 0) {
      RecordSet_SkipEqual(a, b);
    } else if (c < 0) {
      // A member that heads a run goes through RecordSet_CopyUntil, which writes the part of the
      // run below b's key in one piece.
      if (a.run_ahead() != 0) {
        RecordSet_CopyUntil(target, a, b.key());
        continue;
      }
      // A lone member below b's: written, and the members after it copied
      // as bytes while they stand in step, b brought up to each member the
      // copy stops at; a member that b holds ends the copy, and so does one
      // of another shape.
      target.Append(a.key());
      for (;;) {
        target.AppendInStep(a, b.key(), true, &next);
        // A next without components names no member to carry on with. If b holds next, the copy
        // ends too, and the main loop then finds both sets on that key and skips it.
        if (next.count == 0 || b.CompareCurrent(View(next)) == 0) break;
        // b is first stepped once and sought only if still below next. When b runs out the copy
        // ends, and whatever is left of a is written after the main loop.
        if (!b.Next(1) || (b.CompareCurrent(View(next)) < 0 && b.SeekKey(next) < 0)) break;
      }
      // a still stands on the last member written, so without this step that member would be
      // written twice.
      a.Next(1);
    } else if (b.Next(1) && b.CompareCurrent(a.key()) < 0) {
      // In sets that interleave b is mostly one member behind: the step
      // reaches a's member, and only longer ways take the seek.
      b.SeekKey(a.key());
    }
  }
  RecordSet_CopyRest(target, a);
}

// Returns the number of members below t, which is the position t takes in the result. With {1, 3,
// 5} and t = 3, 1 is copied, the set's own 3 is skipped, t is written once and 5 follows: the
// result is 1.
int32_t RecordSet_Insert(RecordSet& target, RecordSet& set, const store::Tumbler& t) {
  set.Rewind();
  int32_t below = 0;
  if (RecordSet_CopyUntil(target, set, View(t), &below) == 0) set.Next(1);
  target.Append(t);
  RecordSet_CopyRest(target, set);
  return below;
}

void RecordSet_KeepOnly(RecordSet& target, RecordSet& set, const store::Tumbler& t) {
  set.Rewind();
  if (set.SeekKey(t) == 0) target.Append(t);
}

// The position returned is the number of members below t and is the same whether or not the set
// held t, so it does not tell whether anything was removed.
int32_t RecordSet_RemoveAt(RecordSet& target, RecordSet& set, const store::Tumbler& t) {
  set.Rewind();
  int32_t below = 0;
  if (RecordSet_CopyUntil(target, set, View(t), &below) == 0) set.Next(1);
  RecordSet_CopyRest(target, set);
  return below;
}

void RecordSet_Remove(RecordSet& target, RecordSet& set, const store::Tumbler& t) {
  RecordSet_RemoveAt(target, set, t);
}

// ---- Building ----

void RecordSet_Assign(RecordSet& target, store::Container& container, RecordSet& src) {
  // Copies the stream as bytes without decoding members, so the count has to be handed over from
  // src. The stream is rewound first to copy from its start, and src is rewound afterwards because
  // the copy has moved the stream under its cursor. Nothing is copied from a src that is still
  // being written.
  target.BeginWrite(container);
  if (src.has_stream() && !src.writing()) {
    src.stream().Rewind();
    target.stream().CopyFrom(src.stream());
  }
  target.EndCopy(src.known_count());
  src.Rewind();
}

// Keeps the members at positions a to b, both included and counted from 0. A negative a is taken
// as 0; a range with a above b, or one starting past the last member, gives an empty set.
void RecordSet_AssignIndexRange(RecordSet& target, store::Container& container, RecordSet& src, int32_t a,
                                int32_t b) {
  target.BeginWrite(container);
  if (a < 0) a = 0;
  if (a <= b && src.SeekIndex(a)) {
    while (!src.at_end() && src.position() <= b) {
      // At position 4 with nine members ahead and b = 7, min(9, 3) + 1 = 4 members are taken,
      // positions 4 to 7. The loop condition keeps b - position from going negative before the
      // cast.
      const uint32_t k = std::min<uint32_t>(src.run_ahead(), static_cast<uint32_t>(b - src.position())) + 1;
      target.AppendRun(src.key(), k);
      src.Next(k);
    }
  }
  target.EndWrite();
}

// The range includes p and excludes q.
void RecordSet_AssignKeyRange(RecordSet& target, store::Container& container, RecordSet& src,
                              const store::Tumbler& p, const store::Tumbler& q) {
  target.BeginWrite(container);
  src.Rewind();
  if (src.SeekKey(p) >= 0) RecordSet_CopyUntil(target, src, View(q));
  target.EndWrite();
}

void RecordSet_AssignOutsideKeyRange(RecordSet& target, store::Container& container, RecordSet& src,
                                     const store::Tumbler& p, const store::Tumbler& q) {
  target.BeginWrite(container);
  src.Rewind();
  // The copy stops on p without writing it, so p is added here when src holds it. Only members
  // strictly between the bounds are dropped: {1, 2, 3, 4, 5, 6} with p = 2 and q = 5 leaves 1, 2,
  // 5, 6.
  if (RecordSet_CopyUntil(target, src, View(p)) == 0) target.Append(p);
  if (src.SeekKey(q) >= 0) RecordSet_CopyRest(target, src);
  target.EndWrite();
}

// The combinations only append, so the target is opened before and closed after them here. An
// unknown kind still yields a closed, empty set.
void RecordSet_Combine(RecordSet& target, store::Container& container, int kind, RecordSet& a, RecordSet& b) {
  target.BeginWrite(container);
  switch (kind) {
    case kCombineUnion:
      RecordSet_Union(target, a, b);
      break;
    case kCombineIntersect:
      RecordSet_Intersect(target, a, b);
      break;
    case kCombineSymmetric:
      RecordSet_SymmetricDifference(target, a, b);
      break;
    case kCombineDifference:
      RecordSet_Difference(target, a, b);
      break;
    default:
      break;
  }
  target.EndWrite();
}

// Kinds 0 and 3 return the position of t; for the others the result is 0 and says nothing about t.
int32_t RecordSet_CombineOne(RecordSet& target, store::Container& container, int kind, RecordSet& set,
                             const store::Tumbler& t) {
  target.BeginWrite(container);
  int32_t position = 0;
  switch (kind) {
    case 0:
      position = RecordSet_Insert(target, set, t);
      break;
    case 1:
      RecordSet_KeepOnly(target, set, t);
      break;
    case 2:
      RecordSet_Remove(target, set, t);
      break;
    case 3:
      position = RecordSet_RemoveAt(target, set, t);
      break;
    default:
      break;
  }
  target.EndWrite();
  return position;
}

std::unique_ptr<RecordSet> RecordSet_NewCombined(store::Container& container, store::Container& target_container,
                                                 int kind, RecordSet* a, RecordSet* b) {
  RecordSet empty_a, empty_b;  // stand-ins for missing inputs
  auto result = std::make_unique<RecordSet>();
  // The flag is set before the result is written, and only when the result goes to the same
  // container the caller names as the first one.
  result->set_scratch(&container == &target_container);
  RecordSet_Combine(*result, target_container, kind, a ? *a : empty_a, b ? *b : empty_b);
  return result;
}

// Applies both delta sets to base in one pass. With base {1, 2, 4}, insert {3} and remove {2, 3},
// 1 is copied, 2 dropped, 3 written and 4 copied.
void RecordSet_MergeDelta(RecordSet& target, store::Container& container, RecordSet& base, RecordSet& insert,
                          RecordSet& remove) {
  target.BeginWrite(container);
  base.Rewind();
  insert.Rewind();
  remove.Rewind();
  while (!base.at_end()) {
    const bool have_insert = !insert.at_end();
    const bool have_remove = !remove.at_end();
    // On equal keys insert goes first, so a member in both deltas is written; its removal then
    // only looks for it in base, where it has already been passed.
    if (have_insert && (!have_remove || Tumbler_CompareView(remove.key(), insert.key()) >= 0)) {
      if (RecordSet_CopyUntil(target, base, insert.key()) == 0) base.Next(1);
      target.Append(insert.key());
      insert.Next(1);
    } else if (have_remove) {
      if (RecordSet_CopyUntil(target, base, remove.key()) == 0) base.Next(1);
      remove.Next(1);
    } else {
      break;
    }
  }
  // If base is left, both deltas are used up. If base ran out, further removals have nothing to
  // drop and only the remaining insertions matter.
  if (!base.at_end()) {
    RecordSet_CopyRest(target, base);
  } else {
    RecordSet_CopyRest(target, insert);
  }
  target.EndWrite();
}

std::unique_ptr<RecordSet> RecordSet_NewMergeDelta(store::Container& container, store::Container& target_container,
                                                   RecordSet* base, RecordSet* insert, RecordSet* remove) {
  auto result = std::make_unique<RecordSet>();
  result->set_scratch(&container == &target_container);
  RecordSet empty;
  // Each missing input reduces the merge to a plain combination. Null is returned only when base
  // and insert are both missing, whatever remove holds.
  if (!base) {
    if (!insert) return nullptr;
    RecordSet_Combine(*result, target_container, kCombineDifference, *insert, remove ? *remove : empty);
  } else if (!remove) {
    RecordSet_Combine(*result, target_container, kCombineUnion, *base, insert ? *insert : empty);
  } else if (!insert) {
    RecordSet_Combine(*result, target_container, kCombineDifference, *base, *remove);
  } else {
    RecordSet_MergeDelta(*result, target_container, *base, *insert, *remove);
  }
  return result;
}

}  // namespace kelto::query
