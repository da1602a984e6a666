// The numbered record sets of a container. Locations 3400-3409.
#include "server/query/container_sets.h"

#include <array>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/query/set_builder.h"
#include "server/store/stream.h"

namespace kelto::query {

namespace {

// The record-set state the store keeps for a container on this layer's
// behalf. Only this file makes one, so a container's state is always this
// class.
class NumberedSets final : public store::ContainerSetState {
 public:
  explicit NumberedSets(store::Container& c) : c_(c) {}
  ~NumberedSets() override {
    DropBuilders();
    DropCachedSets();
  }

  bool HasCachedSets() const noexcept override { return all_records || second; }
  void DropCachedSets() noexcept override {
    all_records.reset();
    second.reset();
  }
  void DropBuilders() noexcept override {
    for (auto& cps : checkpoints_) {
      for (Checkpoint& cp : cps) Discard(std::move(cp.snapshot));
      cps.clear();
    }
    for (auto& b : builders) {
      if (!b) continue;
      try {
        b->SetTemporary(true);
        b->Free();
      } catch (const srv::ServerError&) {
        // Pages that cannot be given back now go with their level.
      }
      b.reset();
    }
  }
  void FlushBuilders() override {
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n) Container_FlushSet(c_, n);
  }

  // A level pushed over a pending builder leaves it pending: the lower
  // level's set stays in the builder, which the new level appends to, and
  // a checkpoint (the builder's last member) says what the lower level
  // holds, should the new level be rolled back. Writing the builders out at
  // every push cost a copy of each set per operation, so that appending
  // records one operation at a time grew with the square of the set.
  void LevelPushing(uint16_t levels) override {
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n) {
      const std::unique_ptr<SetBuilder>& b = builder(n);
      if (b) checkpoints(n).push_back(Checkpoint{levels, b->last(), nullptr});
    }
  }
  // Merged: the new level's changes belong to the one below.
  void LevelMerged(uint16_t levels) noexcept override {
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n) {
      std::vector<Checkpoint>& cps = checkpoints(n);
      if (!cps.empty() && cps.back().level == levels) {
        Discard(std::move(cps.back().snapshot));
        cps.pop_back();
      }
    }
  }
  // Rolled back: a set checkpointed when the level began goes back to what
  // the level below holds (cut back to its checkpoint, or the copy taken
  // before the builder was rewritten or written out); one begun in the
  // level goes with it.
  void LevelRolledBack(uint16_t levels) noexcept override {
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n) {
      std::vector<Checkpoint>& cps = checkpoints(n);
      std::unique_ptr<SetBuilder>& b = builder(n);
      if (cps.empty() || cps.back().level != levels) {
        Discard(std::move(b));
        continue;
      }
      Checkpoint& cp = cps.back();
      if (cp.snapshot) {
        Discard(std::move(b));
        b = std::move(cp.snapshot);
      } else if (b) {
        b->TruncateAbove(cp.last);
      }
      cps.pop_back();
    }
  }
  // Before builder n is rewritten, written out or dropped: every checkpoint
  // that would cut it back gets a copy of what its level holds instead.
  void Secure(uint16_t n) {
    std::unique_ptr<SetBuilder>& b = builder(n);
    for (Checkpoint& cp : checkpoints(n))
      if (!cp.snapshot && b) cp.snapshot = b->CopyUpTo(cp.last);
  }

  std::unique_ptr<SetBuilder>& builder(uint16_t n) { return builders[n - kFirstNumberedSet]; }

  std::array<std::unique_ptr<SetBuilder>, kLastNumberedSet - kFirstNumberedSet + 1> builders;  // sets 3-10
  std::unique_ptr<RecordSet> all_records;  // the cached all-records set, or null
  std::unique_ptr<RecordSet> second;       // the second cached set, dropped with the first

 private:
  // What a level below the newest holds of a set whose builder stayed
  // pending when the levels above it were pushed.
  struct Checkpoint {
    uint16_t level;                       // the levels open below the level pushed
    store::Tumbler last;                  // the builder's last member then (count 0: none)
    std::unique_ptr<SetBuilder> snapshot; // the set as the level holds it, once the builder changed otherwise
  };
  std::vector<Checkpoint>& checkpoints(uint16_t n) { return checkpoints_[n - kFirstNumberedSet]; }
  static void Discard(std::unique_ptr<SetBuilder> b) noexcept {
    if (!b) return;
    try {
      b->SetTemporary(true);
      b->Free();
    } catch (const srv::ServerError&) {
      // Pages that cannot be given back now go with their level.
    }
  }

  std::array<std::vector<Checkpoint>, kLastNumberedSet - kFirstNumberedSet + 1> checkpoints_;
  store::Container& c_;  // the container whose sets these are
};

NumberedSets& State(store::Container& c) {
  if (!c.set_state()) c.set_set_state(std::make_unique<NumberedSets>(c));
  return static_cast<NumberedSets&>(*c.set_state());
}

void CheckNumber(uint16_t n) {
  if (n < kFirstNumberedSet || n > kLastNumberedSet)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 3400, "There is no numbered set %1!u!.",
                               static_cast<uint32_t>(n));
}

// The all-records set is made from sets 3 and 6: a change to either makes a
// cached one wrong.
bool FeedsAllRecords(uint16_t n) { return n == kSetAllRecords || n == kSetDeleted; }

// A builder of set n holding the stored set rewritten by `rewrite`; it writes
// in the scratch container, and its sets are temporary when that is another
// container.
template <class Rewrite>
void StartBuilder(store::Container& c, uint16_t n, Rewrite rewrite) {
  RecordSet stored;
  stored.Load(c, c.GetStreamRef(n));
  auto builder = std::make_unique<SetBuilder>();
  store::Container& scratch = *c.scratch();
  builder->SetTemporary(&scratch != &c);
  builder->Begin(scratch);
  rewrite(*builder, stored);
  State(c).builder(n) = std::move(builder);
}

}  // namespace

void Container_AddToSet(store::Container& c, uint16_t n, const store::Tumbler& t) {
  CheckNumber(n);
  NumberedSets& st = State(c);
  std::unique_ptr<SetBuilder>& b = st.builder(n);
  if (b) {
    if (!b->Appends(t)) st.Secure(n);
    b->Add(t);
  } else {
    StartBuilder(c, n, [&](SetBuilder& sb, RecordSet& stored) { sb.MergeInsert(stored, t); });
  }
  c.DropDerivedData();
}

void Container_RemoveFromSet(store::Container& c, uint16_t n, const store::Tumbler& t) {
  CheckNumber(n);
  NumberedSets& st = State(c);
  std::unique_ptr<SetBuilder>& b = st.builder(n);
  if (b) {
    st.Secure(n);
    b->Remove(t);
  } else {
    if (c.GetStreamRef(n).page == 0) return;
    StartBuilder(c, n, [&](SetBuilder& sb, RecordSet& stored) { sb.MergeRemove(stored, t); });
  }
  if (FeedsAllRecords(n)) c.DropDerivedData();
}

void Container_FlushSet(store::Container& c, uint16_t n) {
  CheckNumber(n);
  if (!c.set_state()) return;
  NumberedSets& st = State(c);
  std::unique_ptr<SetBuilder>& b = st.builder(n);
  if (!b) return;
  st.Secure(n);
  RecordSet* set = b->Finish();
  store::VrtlRef ref{};
  RecordSet copy;  // the set copied into this container, when it was written elsewhere
  if (!set || !set->Rewind()) {
    b->SetTemporary(true);
  } else if (set->container() != &c) {
    RecordSet_Assign(copy, c, *set);
    ref = copy.ref();
  } else {
    ref = set->ref();
  }
  const store::VrtlRef old = c.GetStreamRef(n);
  if (FeedsAllRecords(n)) Container_DropCachedSets(c);
  c.SetStreamRef(n, ref);
  b->Free();
  b.reset();
  // Nothing reads the replaced stream any more: sets handed out are copies,
  // and the cached ones that read it directly were dropped above.
  if (old.page != 0 && !(old == ref)) store::Vrtl_DeleteStream(c, old, kStreamTumblerSet);
}

void Container_DropSet(store::Container& c, uint16_t n) {
  CheckNumber(n);
  if (c.set_state()) {
    State(c).Secure(n);
    std::unique_ptr<SetBuilder>& b = State(c).builder(n);
    if (b) {
      b->SetTemporary(true);
      b->Free();
      b.reset();
    }
  }
  if (FeedsAllRecords(n)) Container_DropCachedSets(c);
  Container_DropSetStream(c, n);
}

void Container_DropSetStream(store::Container& c, uint16_t n) {
  CheckNumber(n);
  const store::VrtlRef ref = c.GetStreamRef(n);
  if (ref.page == 0) return;
  c.SetStreamRef(n, store::VrtlRef{});
  store::Vrtl_DeleteStream(c, ref, kStreamTumblerSet);
}

std::unique_ptr<RecordSet> Container_LoadSet(store::Container& c, store::Container& target, uint16_t n) {
  Container_FlushSet(c, n);
  const store::VrtlRef ref = c.GetStreamRef(n);
  if (ref.page == 0) return nullptr;
  RecordSet stored;
  stored.Load(c, ref);
  auto out = std::make_unique<RecordSet>();
  out->set_scratch(true);
  RecordSet_Assign(*out, target, stored);
  return out;
}

std::unique_ptr<RecordSet> Container_AllRecordsSet(store::Container& c, bool with_deleted) {
  NumberedSets& st = State(c);
  if (st.all_records) {
    std::unique_ptr<RecordSet> cached = std::move(st.all_records);
    cached->Rewind();
    return cached;
  }
  // Pending changes of the two sets count as well.
  Container_FlushSet(c, kSetAllRecords);
  if (with_deleted) Container_FlushSet(c, kSetDeleted);
  store::Container& scratch = *c.scratch();
  auto base = std::make_unique<RecordSet>();
  const store::VrtlRef ref = c.GetStreamRef(kSetAllRecords);
  if (ref.page != 0) {
    base->Load(c, ref);
  } else {
    base->set_scratch(true);
    base->BeginWrite(scratch);
    base->EndWrite();
  }
  if (!with_deleted) return base;
  std::unique_ptr<RecordSet> deleted = Container_LoadSet(c, scratch, kSetDeleted);
  if (!deleted) return base;
  auto both = std::make_unique<RecordSet>();
  both->set_scratch(true);
  RecordSet_Combine(*both, scratch, kCombineUnion, *base, *deleted);
  return both;
}

void Container_CacheAllRecordsSet(store::Container& c, std::unique_ptr<RecordSet> set) {
  NumberedSets& st = State(c);
  if (!st.all_records) st.all_records = std::move(set);
}

void Container_DropCachedSets(store::Container& c) {
  if (c.set_state()) c.set_state()->DropCachedSets();
}

uint32_t Container_PendingIndexCount(store::Container& c, store::Container& target) {
  uint32_t count = 0;
  for (uint16_t n : {kSetRevisit, kSetTextStored}) {
    std::unique_ptr<RecordSet> set = Container_LoadSet(c, target, n);
    if (set) count += static_cast<uint32_t>(set->Count());
  }
  return count;
}

namespace {

// Sets 7 and 8 through the chain: `own` is the set the level marks itself,
// `out` the one it took out of the levels below.
std::unique_ptr<RecordSet> ThroughChain(store::Container& c, store::Container& target, uint16_t own, uint16_t out,
                                        bool stop_at_file) {
  store::Container* parent = c.parent();
  if (!parent || (stop_at_file && !c.in_memory())) return Container_LoadSet(c, target, own);
  std::unique_ptr<RecordSet> below = ThroughChain(*parent, target, own, out, stop_at_file);
  if (!below) return Container_LoadSet(c, target, own);
  // The records this level holds have their own version here: their state
  // below no longer counts.
  std::unique_ptr<RecordSet> held = Container_AllRecordsSet(c, true);
  RecordSet rest;
  rest.set_scratch(true);
  RecordSet_Combine(rest, target, kCombineDifference, *below, *held);
  held.reset();
  below.reset();
  std::unique_ptr<RecordSet> mine = Container_LoadSet(c, target, own);
  std::unique_ptr<RecordSet> taken = Container_LoadSet(c, target, out);
  return RecordSet_NewMergeDelta(target, target, &rest, mine.get(), taken.get());
}

}  // namespace

std::unique_ptr<RecordSet> Container_LoadChangeSet(store::Container& c, store::Container& target) {
  return ThroughChain(c, target, kSetChanged, kSetChangedOut, true);
}

std::unique_ptr<RecordSet> Container_MergeSetLevels(store::Container& c, store::Container& target) {
  return ThroughChain(c, target, kSetReconciled, kSetReconciledOut, false);
}

void Container_MergeSetIntoParent(store::Container& c, uint16_t n, RecordSet* deletions) {
  CheckNumber(n);
  store::Container* parent = c.parent();
  if (!parent)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 3401,
                               "A set cannot be merged into the parent of a container that has none.");
  Container_FlushSet(c, n);
  const store::VrtlRef mine = c.GetStreamRef(n);
  if (mine.page == 0) {
    // The deletions still leave the parent's set: a level that only deleted
    // or took records out has no set of its own to merge.
    if (deletions && deletions->Rewind()) {
      Container_FlushSet(*parent, n);
      const store::VrtlRef theirs = parent->GetStreamRef(n);
      if (theirs.page == 0) return;
      RecordSet old;
      old.Load(*parent, theirs);
      RecordSet rest;  // written in the parent, kept
      RecordSet_Combine(rest, *parent, kCombineDifference, old, *deletions);
      old.set_scratch(true);  // the parent's old stream goes once the new one is whole
      store::VrtlRef ref = rest.ref();
      if (!rest.Rewind()) {
        rest.set_scratch(true);  // emptied: no stream, as a flushed empty set
        ref = store::VrtlRef{};
      }
      if (FeedsAllRecords(n)) Container_DropCachedSets(*parent);
      parent->SetStreamRef(n, ref);
    }
    return;
  }
  Container_FlushSet(*parent, n);
  RecordSet child;
  child.Load(c, mine);
  RecordSet merged;  // written in the parent, kept
  const store::VrtlRef theirs = parent->GetStreamRef(n);
  if (theirs.page == 0) {
    if (deletions) {
      RecordSet_Combine(merged, *parent, kCombineDifference, child, *deletions);
    } else {
      RecordSet_Assign(merged, *parent, child);
    }
  } else {
    RecordSet old;
    old.Load(*parent, theirs);
    if (deletions) {
      RecordSet_MergeDelta(merged, *parent, old, child, *deletions);
    } else {
      RecordSet_Combine(merged, *parent, kCombineUnion, old, child);
    }
    // Once the merged set is whole, the parent's old stream goes with `old`.
    old.set_scratch(true);
    c.SetStreamRef(n, store::VrtlRef{});
  }
  if (FeedsAllRecords(n)) Container_DropCachedSets(*parent);
  parent->SetStreamRef(n, merged.ref());
}

}  // namespace kelto::query
