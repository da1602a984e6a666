// The union of many record sets at once (a pattern's or a range's terms).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "server/query/record_set.h"

namespace kelto::query {

namespace {

// A number that orders tumblers as their components do: the first three
// components in 20 bits each (a component that does not fit is taken as the
// largest, and the ones after it as 0), then 2 bits: the count less one for
// a tumbler of at most three components that all fit ("exact"), 3 for any
// other. The numbers never order two tumblers wrongly; equal numbers are
// equal tumblers when exact, and need the full comparison otherwise. An
// exact number gives its tumbler back (Unpack).
constexpr uint32_t kPackBits = 20;
constexpr uint32_t kPackLargest = (1u << kPackBits) - 1;
constexpr uint64_t kInexact = 3;

uint64_t Pack(TumblerView t) {
  uint64_t packed = 0;
  bool clamped = false;
  for (int32_t i = 0; i < 3; ++i) {
    uint64_t c = 0;
    if (i < t.count && !clamped) {
      c = t.c[i];
      if (c >= kPackLargest) {
        c = kPackLargest;
        clamped = true;
      }
    }
    packed = packed << kPackBits | c;
  }
  const uint64_t code = clamped || t.count > 3 ? kInexact : static_cast<uint64_t>(t.count - 1);
  return packed << 2 | code;
}

TumblerView Unpack(uint64_t packed, uint32_t* c) {
  c[0] = static_cast<uint32_t>(packed >> (2 + 2 * kPackBits)) & kPackLargest;
  c[1] = static_cast<uint32_t>(packed >> (2 + kPackBits)) & kPackLargest;
  c[2] = static_cast<uint32_t>(packed >> 2) & kPackLargest;
  return {c, static_cast<int32_t>(packed & 3) + 1};
}

// ---- Merging the members as numbers ----

// The members gathered at most, in numbers (8 bytes each, twice over while
// they are merged): a union beyond it is merged from the sets' cursors.
constexpr size_t kGatherLimit = size_t{1} << 16;

// Every member of the inputs as its number, each input's a sorted run of
// `numbers` starting at its entry of `runs` (closed by the total); false,
// with the inputs rewound, when a member has no exact number or there are
// more than kGatherLimit.
bool Gather(std::span<RecordSet* const> inputs, std::vector<uint64_t>* numbers, std::vector<size_t>* runs) {
  size_t known = 0;
  for (RecordSet* s : inputs)
    if (s && s->known_count() > 0) known += static_cast<size_t>(s->known_count());
  if (known > kGatherLimit) return false;
  numbers->reserve(std::max<size_t>(known, 64));
  for (RecordSet* s : inputs) {
    if (!s || s->at_end()) continue;
    runs->push_back(numbers->size());
    do {
      const uint64_t p = Pack(s->key());
      if ((p & 3) == kInexact || numbers->size() == kGatherLimit) {
        for (RecordSet* r : inputs)
          if (r) r->Rewind();
        return false;
      }
      numbers->push_back(p);
    } while (s->Next(1));
  }
  runs->push_back(numbers->size());
  return true;
}

// Merges the sorted runs pairwise until one is left; its numbers in `numbers`.
void MergeRuns(std::vector<uint64_t>* numbers, std::vector<size_t>* runs) {
  std::vector<uint64_t> other(numbers->size());
  std::vector<size_t> merged;
  while (runs->size() > 2) {
    merged.clear();
    size_t r = 0;
    const auto at = [&](std::vector<uint64_t>& v, size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    for (; r + 2 < runs->size(); r += 2) {
      std::merge(at(*numbers, (*runs)[r]), at(*numbers, (*runs)[r + 1]), at(*numbers, (*runs)[r + 1]),
                 at(*numbers, (*runs)[r + 2]), at(other, (*runs)[r]));
      merged.push_back((*runs)[r]);
    }
    if (r + 1 < runs->size()) {
      std::copy(at(*numbers, (*runs)[r]), at(*numbers, (*runs)[r + 1]), at(other, (*runs)[r]));
      merged.push_back((*runs)[r]);
    }
    merged.push_back(numbers->size());
    runs->swap(merged);
    numbers->swap(other);
  }
}

// ---- Merging from the cursors ----

struct Input {
  uint64_t packed;
  RecordSet* set;
};

// Tumbler order of two inputs' current members: negative, 0 or positive.
int Order(const Input& a, const Input& b) {
  if (a.packed != b.packed) return a.packed < b.packed ? -1 : 1;
  if ((a.packed & 3) != kInexact) return 0;
  return Tumbler_CompareView(a.set->key(), b.set->key());
}

bool Below(const Input& a, const Input& b) {
  if (a.packed != b.packed) return a.packed < b.packed;
  return (a.packed & 3) == kInexact && Tumbler_CompareView(a.set->key(), b.set->key()) < 0;
}

// Moves heap[i] down to its place in the min-heap of the first n entries.
void SiftDown(Input* heap, size_t n, size_t i) {
  const Input moving = heap[i];
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && Below(heap[child + 1], heap[child])) ++child;
    if (!Below(heap[child], moving)) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = moving;
}

// The inputs in a min-heap by their current member. The smallest copies its
// members up to the next smallest input's (runs whole); a member that two
// inputs hold is skipped in the one on top, so that the other writes it.
void HeapUnion(RecordSet& target, std::span<RecordSet* const> inputs) {
  std::vector<Input> heap;
  heap.reserve(inputs.size());
  for (RecordSet* s : inputs)
    if (s && !s->at_end()) heap.push_back({Pack(s->key()), s});
  size_t n = heap.size();
  for (size_t i = n / 2; i-- > 0;) SiftDown(heap.data(), n, i);
  while (n > 1) {
    Input& top = heap[0];
    // The next smallest input is one of the top's two children.
    const Input& next = n > 2 && Below(heap[2], heap[1]) ? heap[2] : heap[1];
    RecordSet& s = *top.set;
    if (Order(top, next) == 0) {
      s.Next(1);
    } else {
      // Member by member against the next input's number while both are
      // exact and the top is outside a run; runs and the rest by the full
      // comparison.
      for (;;) {
        if (s.run_ahead() != 0 || (top.packed & 3) == kInexact || (next.packed & 3) == kInexact) {
          RecordSet_CopyUntil(target, s, next.set->key());
          break;
        }
        target.Append(s.key());
        if (!s.Next(1)) break;
        top.packed = Pack(s.key());
        if (top.packed >= next.packed) break;
      }
    }
    if (s.at_end()) {
      top = heap[--n];
    } else {
      top.packed = Pack(s.key());
    }
    SiftDown(heap.data(), n, 0);
  }
  if (n == 1) RecordSet_CopyRest(target, *heap[0].set);
}

}  // namespace

// A batch of term sets is mostly small sets of records a few levels deep,
// whose members interleave at random: each input is read straight through
// into numbers, the sorted runs merged as numbers, and the members written
// in order (the writer finds the runs again), which costs far less per
// member than switching between the sets' cursors at every member. Deeper
// or larger members, and unions too large to hold as numbers, are merged
// from the cursors. Either way the stream written is the same.
void RecordSet_UnionAll(RecordSet& target, std::span<RecordSet* const> inputs) {
  std::vector<uint64_t> numbers;
  std::vector<size_t> runs;
  if (!Gather(inputs, &numbers, &runs)) {
    HeapUnion(target, inputs);
    return;
  }
  MergeRuns(&numbers, &runs);
  uint32_t c[3];
  for (size_t i = 0; i < numbers.size(); ++i)
    if (i == 0 || numbers[i] != numbers[i - 1]) target.Append(Unpack(numbers[i], c));
}

}  // namespace kelto::query
