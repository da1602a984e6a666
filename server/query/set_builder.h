// The set builder: collects tumblers that arrive one by one, mostly in
// ascending order, into a record set. The numbered sets of a container (all
// records, records waiting for the index, deleted records) are kept current
// through one builder each. An ascending add costs one append; an add out of
// order, or a removal, rewrites the set from the old one.
#pragma once

#include <memory>

#include "server/query/record_set.h"

namespace kelto::query {

class SetBuilder {
 public:
  SetBuilder() = default;
  SetBuilder(const SetBuilder&) = delete;
  SetBuilder& operator=(const SetBuilder&) = delete;

  // Starts a new, open set in the container with the temporary flag.
  void Begin(store::Container& container);
  // The flag for this set and the sets started later: their streams are
  // released with them.
  void SetTemporary(bool temporary);
  // Adds a member: appended when above the last one, nothing when equal to
  // it, else the set is rewritten with it. A rewrite that fails keeps the
  // old set (closed) and passes the error on.
  void Add(const store::Tumbler& t);
  // Removes a member by rewriting the set.
  void Remove(const store::Tumbler& t);
  // Ends the writing once; later calls do nothing.
  void Close();
  // Closes and gives the set, still owned by the builder (null before Begin).
  RecordSet* Finish();
  void Free();
  // Rewrite the builder's new, open set from an old one with t inserted
  // (removed); the last member becomes `last`.
  void MergeInsert(RecordSet& old, const store::Tumbler& t);
  void MergeRemove(RecordSet& old, const store::Tumbler& t);

  bool closed() const { return closed_; }

 private:
  // Closes the current set and starts the next in the same container;
  // answers the old one.
  std::unique_ptr<RecordSet> Restart();
  void TakeLast();
  // What a failed rewrite puts back with the old set.
  struct Kept {
    store::Tumbler last;
    bool given;
  };
  Kept Keep() const;
  void Undo(std::unique_ptr<RecordSet> old, const Kept& kept);

  store::Tumbler last_{};               // the last tumbler appended, count 0 for none
  bool temporary_ = false;              // copied into every set started
  std::unique_ptr<RecordSet> set_;      // the set being written, owned
  bool closed_ = true;                  // the set's writing has ended
  bool given_ = false;                  // Finish handed the set out: a caller may hold its reference
  store::Container* container_ = nullptr;  // where the sets are written, not owned
};

}  // namespace kelto::query
