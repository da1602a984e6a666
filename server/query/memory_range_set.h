// Memory range sets: small, short-lived record sets that need a value per
// member - the relevance-ranked results of a query, and the records or
// ranges that a binder page tags or pins. The set is an array in memory:
// each entry holds a score and either one record (form 5) or a range of
// records [start, end) with the number of records in it (form 4). Beside the
// array it may own a StreamSet of the same records carrying their hit
// positions (the records set). It answers the record-set interface, so a
// page can read a ranked or tagged list like any other set.
//
// The array never holds more than its capacity: an insert into a full array
// pushes the lowest entry out, or is refused when it scores no higher.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/query/stream_set.h"
#include "server/store/tumbler.h"

namespace kelto::query {

// The forms (the values Form answers).
inline constexpr int kMemoryFormRanges = 4;
inline constexpr int kMemoryFormRecords = 5;

class MemoryRangeSet final : public SetBase {
 public:
  // MemoryRangeSet_Init: a capacity below 1 is 1; `bound` is the most
  // tumbler components an entry keeps (the infobase's largest tumbler; 1 to
  // 64, components beyond it are cut).
  MemoryRangeSet(int form, int32_t capacity, uint32_t bound);
  ~MemoryRangeSet() override = default;

  // ---- SetBase ----
  int Form(int) const override { return form_; }
  // Forwards to the records set (0 without one).
  int32_t CountBetween(const store::Tumbler& p, const store::Tumbler& q) override;
  int32_t Count() override { return count(); }
  // Entry index's record (form 4: its start).
  bool GetAt(int32_t index, store::Tumbler* out) override;
  // The entry holding t (form 4: start <= t < end; form 5: equal): 0 and its
  // index; otherwise 1 and index 0.
  int Find(const store::Tumbler& t, int32_t* index) override;
  int FindSpan(const store::Tumbler& t, int32_t* index) override;
  // Entry index's score x 100, truncated (a percentage of the best score
  // once normalised); 0 for an index outside the entries.
  double Relevance(int32_t index) override;
  // A copy of the array, with the records set cloned into the container.
  std::unique_ptr<SetBase> Clone(store::Container& container) override;
  // The records set (none: null).
  RecordSet* AsPlainSet() override { return records_.get(); }

  // ---- Entries ----
  int form() const { return form_; }
  int32_t capacity() const { return capacity_; }
  int32_t count() const { return int32_t(scores_.size()); }
  uint32_t bound() const { return bound_; }
  double score(int32_t i) const { return scores_[size_t(i)]; }
  void set_score(int32_t i, double s) { scores_[size_t(i)] = s; }
  store::Tumbler start(int32_t i) const;
  store::Tumbler end(int32_t i) const;  // form 4
  uint32_t records_in(int32_t i) const { return entries_[size_t(i)].records; }
  // Fills slot i (form 5: the record; form 4: the range and its records).
  void SetRecord(int32_t i, const store::Tumbler& record);
  void SetRange(int32_t i, const store::Tumbler& start, const store::Tumbler& end, uint32_t records);
  StreamSet* records() { return records_.get(); }
  void set_records(std::unique_ptr<StreamSet> records) { records_ = std::move(records); }
  std::unique_ptr<StreamSet> TakeRecords() { return std::move(records_); }

  // MemoryRangeSet_InsertScored: the slot the caller fills, or -1 when the
  // array is full and its lowest score is not below s. Entries stay in
  // descending order of score; an entry scoring the same as s stays before
  // the new one.
  int32_t InsertScored(double s);
  // Every score divided by the first's, unless there is none or it is 0.
  void Normalize();
  // By (start) tumbler, ascending.
  void SortByPosition();
  // By score descending, equal scores by tumbler ascending (a strict weak
  // order, so that equal entries keep their order).
  void SortByScore();

  // ---- Writers (each makes a new set or records set) ----
  // Sorts by position and writes the records set in the container: the
  // entries' records, with the positions of the term sets that hold each
  // (merged, each once) when term sets are given.
  void WriteRecords(store::Container& container, std::span<StreamSet* const> terms);
  // Form 4 to form 5: every member of the term sets inside a range gets an
  // entry with the range's score; sorted by score, then tumbler.
  std::unique_ptr<MemoryRangeSet> ExpandRanges(store::Container& container, std::span<StreamSet* const> terms,
                                               bool positions) const;
  // Entries first .. first + n - 1 (cut to the entries there are), with the
  // records set rebuilt from this set's for those records.
  std::unique_ptr<MemoryRangeSet> CopyPart(store::Container& container, int32_t first, int32_t n);
  // This form-5 set (sorted by position) with the ranges of a form-4 set:
  // each range's start and this set's records inside it get the range's
  // score, this set's other records keep theirs; each record once, in
  // tumbler order. The records sets are united when both have one.
  std::unique_ptr<MemoryRangeSet> Merge(store::Container& container, MemoryRangeSet& other);
  std::unique_ptr<MemoryRangeSet> MergePart(store::Container& container, MemoryRangeSet& other, int32_t first,
                                            int32_t n);
  // Removes the first entry whose (start) tumbler equals t, and rewrites the
  // records set without t.
  void Remove(store::Container& container, const store::Tumbler& t);
  // A new range set of the entries sorted by position, each its start and
  // its end (form 5: the record and the tumbler just after it).
  std::unique_ptr<RangeSet> ToRangeSet(store::Container& container) const;

 private:
  struct Entry {
    uint32_t records = 0;  // form 4: records in the range
  };
  // Each entry's tumblers live in keys_ as (count, bound components), start
  // then (form 4) end.
  uint32_t Words() const { return (1 + bound_) * (form_ == kMemoryFormRanges ? 2 : 1); }
  void Put(uint32_t at, const store::Tumbler& t);
  store::Tumbler Get(uint32_t at) const;
  // Appends an entry at the end (the writers' fill, past no capacity).
  int32_t Append(double s);
  // The entries in a new order (indices into the current ones).
  void Reorder(const std::vector<int32_t>& order);

  int form_;
  int32_t capacity_;
  uint32_t bound_;
  std::vector<double> scores_;             // per entry
  std::vector<Entry> entries_;             // per entry
  std::vector<uint32_t> keys_;             // the entries' tumblers, Words() per entry
  std::unique_ptr<StreamSet> records_;     // the same records with their positions, owned
};

}  // namespace kelto::query
