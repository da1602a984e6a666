// The set builder: collects tumblers that arrive one by one, mostly in
// ascending order, into a record set. The numbered sets of a container (all
// records, records waiting for the index, deleted records) are kept current
// through one builder each. An ascending add costs one append; an add out of
// order, or a removal, rewrites the set from the old one. A builder can also
// be cut back to a member it held, and copied up to one.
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
  // The last member appended (count 0 for none), as the next append sees
  // it.
  const store::Tumbler& last() const { return limited_ ? limit_ : last_; }
  // True when Add(t) would append t to the open set without a rewrite.
  bool Appends(const store::Tumbler& t) const;

  // Members above `limit` (count 0: every member) are dropped, when the
  // builder is next used; cannot fail.
  void TruncateAbove(const store::Tumbler& limit) noexcept;
  // A new builder in the same container with the same temporary flag,
  // holding this builder's members up to `limit` (count 0: none), open for
  // appends. This builder's set is closed by it (its next add rewrites).
  std::unique_ptr<SetBuilder> CopyUpTo(const store::Tumbler& limit);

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

  // Applies a pending TruncateAbove.
  void ApplyLimit();

  store::Tumbler last_{};               // the last tumbler appended, count 0 for none
  store::Tumbler limit_{};              // members above it go at the next use (while limited_)
  bool limited_ = false;
  bool temporary_ = false;              // copied into every set started
  std::unique_ptr<RecordSet> set_;      // the set being written, owned
  bool closed_ = true;                  // the set's writing has ended
  bool given_ = false;                  // Finish handed the set out: a caller may hold its reference
  store::Container* container_ = nullptr;  // where the sets are written, not owned
};

}  // namespace kelto::query
