// Stream sets: record sets that carry, member by member, the number of hits
// in the record and the word positions of those hits, in a FrequencyStream
// and an OffsetStream (frequency_stream.h) beside the Tumbler Set. A term's
// postings and every intermediate query result are stream sets. Beside the
// class: the copies that move members with their side data, the n-way
// merges of the boolean operators, the structural writers of the level
// operators, and the byte-size estimators that the index update uses for
// the same formats.
//
// The side streams are not moved when the set's cursor moves: before side
// data of the current member is read, each is brought to the member's index
// (the frequency stream forwards, or from the start when it is ahead; the
// offset stream sought to the group), so that walks that never read side
// data never decode it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/query/frequency_stream.h"
#include "server/query/record_set.h"
#include "server/store/varint.h"

namespace kelto::query {

class StreamSet : public RecordSet {
 public:
  StreamSet() = default;
  // Side streams take the set's scratch flag; they and the hit-range set go
  // with the set.
  ~StreamSet() override;

  // ---- SetBase ----
  int Form(int op) const override {
    return op == kCombineUnion || op == kCombineDifference ? kFormStreams : kFormPlain;
  }
  std::unique_ptr<SetBase> Clone(store::Container& container) override;
  RecordSet* AsPlainSet() override { return this; }

  // ---- Writing and opening ----
  // Starts the set empty, with a frequency and/or offset stream when asked;
  // the stamp (zero when none) names the item the hits belong to.
  void BeginWrite(store::Container& container, bool with_counts, bool with_positions,
                  const store::RecordId* stamp);
  // Closes the set and its side streams; the member count.
  int32_t EndWrite();
  // Stored postings: the set with its count known, and a reader for each
  // side stream whose reference names a page.
  void OpenPostings(store::Container& container, store::VrtlRef set, store::VrtlRef counts,
                    store::VrtlRef positions, int32_t count);
  // A byte copy of the source's set and side streams.
  void Assign(store::Container& container, StreamSet& source);
  // Rewinds the set, its side streams and its hit-range set.
  bool RewindAll();

  // ---- Side data of the current member ----
  bool has_counts() const { return counts_ != nullptr; }
  bool has_positions() const { return positions_ != nullptr; }
  // The hit count (0 without a frequency stream).
  uint32_t CurrentCount();
  // Appends the member's positions (nothing without an offset stream).
  void CurrentPositions(std::vector<uint32_t>* out);
  FrequencyStream* counts() { return counts_.get(); }
  OffsetStream* positions() { return positions_.get(); }
  const store::RecordId& stamp() const { return stamp_; }
  RangeSet* hit_ranges() { return hit_ranges_.get(); }
  void set_hit_ranges(std::unique_ptr<RangeSet> ranges) { hit_ranges_ = std::move(ranges); }

  // ---- Appending with side data (this set is being written) ----
  // A member with a count and a position group (an empty group, the single
  // position 0, when `positions` is empty).
  void AppendMember(TumblerView member, uint32_t count, std::span<const uint32_t> positions);
  // The source's current member with its count and whole position group.
  void AppendCurrent(StreamSet& source);
  // The source's members below t; the comparison at the stop, negative when
  // the source ran out.
  int CopyUntil(StreamSet& source, TumblerView t);
  void CopyRest(StreamSet& source);

 private:
  // Brings the offset stream to the current member's group; false when the
  // stream holds no such group.
  bool SeekPositions();

  std::unique_ptr<FrequencyStream> counts_;    // entry i: hits of member i
  std::unique_ptr<OffsetStream> positions_;    // group i: positions of member i
  store::RecordId stamp_{};                    // item the hits belong to
  std::unique_ptr<RangeSet> hit_ranges_;       // ranges of the item holding hits
};

// An empty plain set with no stream.
std::unique_ptr<RecordSet> RecordSet_NewEmpty();

// ---- Rewrites (each writes `target`, stamped and with side streams as
// stated) ----

// (base - remove) merged with insert, every member of insert being a member
// of remove; side streams kept when base or insert has them, stamped with
// base's stamp. The member count.
int32_t StreamSet_MergeUpdate(StreamSet& target, store::Container& container, StreamSet& base,
                              StreamSet& insert, StreamSet& remove);
// The source without the tumbler, side data moved in step.
void StreamSet_RemoveTumbler(StreamSet& target, store::Container& container, StreamSet& source,
                             const store::Tumbler& t);
// The members that lie in a range, with their side data.
void StreamSet_SelectInsideRanges(StreamSet& target, store::Container& container, StreamSet& set,
                                  RecordSet& ranges);
// The members m with p <= m < q, without side streams.
void StreamSet_KeyRange(StreamSet& target, store::Container& container, StreamSet& set,
                        const store::Tumbler& p, const store::Tumbler& q);
// A new stream set of the members of the set that lie in a range, written in
// the range set's container.
std::unique_ptr<StreamSet> RangeSet_SelectMembers(RangeSet& ranges, StreamSet& set);
// Gives `target` the hit-range set of a Not node: the item's ranges whose
// start lies in no hit range of the child.
void StreamSet_NotRanges(StreamSet& target, store::Container& container, RecordSet& item_ranges,
                         StreamSet& child);

// ---- Structural writers (target begun by the caller) ----

// The starts of the ranges of R that hold a member of C after their start,
// and with `with_members` C's members too (each once, with C's side data).
void StreamSet_RangeStarts(StreamSet& target, StreamSet& c, RecordSet& r, bool with_members);
// For each range of R whose start is a member of C: the start (with C's
// side data) and the members of U after it and below the range's end.
void StreamSet_SpanContents(StreamSet& target, StreamSet& c, RecordSet& r, RecordSet& u);

// ---- Merges (target begun by the caller; inputs stand on their first
// member; each answers the count through EndWrite) ----
int32_t StreamSet_UnionPlain(StreamSet& target, std::span<StreamSet* const> inputs);
int32_t StreamSet_Union(StreamSet& target, std::span<StreamSet* const> inputs, bool counts, bool positions);
int32_t StreamSet_IntersectAll(StreamSet& target, std::span<StreamSet* const> inputs, bool counts,
                               bool positions);
// Intersection by hit ranges: the ranges that start alike in every input,
// holding their members merged.
int32_t StreamSet_IntersectRanges(StreamSet& target, std::span<StreamSet* const> inputs, bool counts,
                                  bool positions);

// ---- Estimators for the index update ----
// Each adds to a total and writes nothing.

// Bytes of a Tumbler Set number v (the varint of v + 5).
uint32_t Estimate_TumblerSetValue(uint64_t v);
// Bytes of an Offset Data number 2g + l.
uint32_t Estimate_OffsetValue(uint64_t g);
// Nibbles of a Frequency Set number.
uint32_t Estimate_FrequencyValue(uint32_t v);
// 0 when the tumbler kept with its last index equals the one kept with its
// count.
int Tumbler_SameCounted(const uint32_t* last, uint32_t last_index, const store::Tumbler& t);

// The running estimate of one term's streams, following the writers' rules.
struct StreamEstimate {
  uint64_t tumbler_bytes = 0;    // Tumbler Set bytes, pending run included
  uint64_t frequency_nibbles = 0; // Frequency Set nibbles, up to the last close
  store::Tumbler last{};         // the previous tumbler (writer's start: {0})
  uint32_t run = 0;              // pending run of the Tumbler Set
  uint32_t freq = 0;             // previous frequency
  uint32_t repeats = 0;          // pending repeats of it
  int32_t members = 0;           // frequencies counted

  StreamEstimate() { last.count = 1; }
  // Bytes RecordSet::Append would write for t after the previous tumbler.
  void TumblerAppend(const store::Tumbler& t);
  void FrequencyPut(uint32_t v);
  void FrequencyClose();
  uint64_t frequency_bytes() const { return (frequency_nibbles + 1) / 2; }
};

}  // namespace kelto::query
