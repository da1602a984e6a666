// The save stages. Locations 3410-3419.
#include "server/query/save_stages.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/query/container_copy.h"
#include "server/query/container_sets.h"
#include "server/query/stream_set.h"
#include "server/store/btree.h"
#include "server/store/infobase_container.h"
#include "server/store/item.h"

namespace kelto::query {

namespace {

// A progress callback that maps into a range: the client value is the range.
int ReportInto(intptr_t client, uint32_t percent, const char* code) {
  return srv::Progress_Report(reinterpret_cast<srv::ProgressRange*>(client), percent, code);
}

// Reports a stage; a callback's 0 answer cancels the save.
void Report(srv::ProgressRange& range, uint32_t percent, const char* code) {
  if (range.callback && srv::Progress_Report(&range, percent, code) == 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3412, kMsgProcessCanceled);
}

// The parent's own parent, cut off while the stages run and put back
// however they end.
class ParentCut {
 public:
  explicit ParentCut(store::Container& p) : p_(p), below_(p.parent()) { p_.set_parent(nullptr); }
  ~ParentCut() { p_.set_parent(below_); }
  ParentCut(const ParentCut&) = delete;
  ParentCut& operator=(const ParentCut&) = delete;
  store::Container* below() const { return below_; }
  void PutBack() { p_.set_parent(below_); }
  void Cut() { p_.set_parent(nullptr); }

 private:
  store::Container& p_;
  store::Container* below_;  // not owned
};

// A level begun on the parent, rolled back unless its commit cleared the
// guard.
class LevelGuard {
 public:
  explicit LevelGuard(store::Container& c) : c_(&c) { c.Begin(); }
  ~LevelGuard() {
    if (!c_) return;
    try {
      c_->Rollback(false);
    } catch (const srv::ServerError&) {
      // The failure that brought us here is the one reported.
    }
  }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;
  void Clear() { c_ = nullptr; }

 private:
  store::Container* c_;  // not owned; null once committed
};

// What the item copy asks of the source's records A (its records with its
// deleted ones): the term and container sets of the parent have A's records
// replaced by the source's own sets.
class MergeThroughRecords final : public store::ItemMergeSet {
 public:
  MergeThroughRecords(RecordSet& records, const store::RecordId& text_field)
      : records_(records), text_field_(text_field) {}

  uint64_t Count() override { return static_cast<uint64_t>(std::max(records_.Count(), 0)); }

  store::ItemSetStreams Combine(store::Container& target, const store::ItemSetStreams& base,
                                store::Container& source, const store::ItemSetStreams& insert,
                                bool side_streams) override {
    store::ItemSetStreams out;
    if (side_streams) {
      StreamSet old, mine, held, merged;
      old.OpenPostings(target, base.set, base.frequency, base.offsets, static_cast<int32_t>(base.count));
      mine.OpenPostings(source, insert.set, insert.frequency, insert.offsets, static_cast<int32_t>(insert.count));
      held.OpenPostings(*records_.container(), records_.ref(), {}, {}, records_.known_count());
      out.count = static_cast<uint32_t>(StreamSet_MergeUpdate(merged, target, old, mine, held));
      out.set = merged.ref();
      out.frequency = merged.counts() ? merged.counts()->ref() : store::VrtlRef{};
      out.offsets = merged.positions() ? merged.positions()->ref() : store::VrtlRef{};
      return out;
    }
    RecordSet old, mine, merged;
    old.Load(target, base.set);
    mine.Load(source, insert.set);
    records_.Rewind();
    RecordSet_MergeDelta(merged, target, old, mine, records_);
    out.set = merged.ref();
    out.count = static_cast<uint32_t>(std::max(merged.Count(), 0));
    return out;
  }

  // Runs before the items are copied, so the target's text-field set is
  // still its own, as the merge of the codes needs it.
  store::VrtlRef CombineContainerStreams(store::Container& target, store::VrtlRef target_ref,
                                         store::Container& source, store::VrtlRef source_ref) override {
    const store::RecordId none{};
    if (std::equal(std::begin(text_field_.w), std::end(text_field_.w), std::begin(none.w)))
      srv::ServerError_ThrowText(srv::kErrNotSupported, srv::kNoSysError, 3411,
                                 "The container data of two levels cannot be combined without the text field.");
    return Items_CopyContainers(target, target_ref, source, source_ref, text_field_, records_);
  }

 private:
  RecordSet& records_;              // not owned
  const store::RecordId text_field_;
};

}  // namespace

void ContainerSaveStages::CommitStages(store::Container& c, srv::ProgressFn progress, intptr_t client) {
  store::Container* parent = c.parent();
  if (!parent)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 3410,
                               "The container has no parent container to save into.");
  store::Container& p = *parent;
  std::unique_ptr<RecordSet> all = Container_AllRecordsSet(c, true);
  std::unique_ptr<RecordSet> deleted = Container_LoadSet(c, c, kSetDeleted);
  ParentCut cut(p);
  srv::ProgressRange range;
  range.callback = progress;
  range.client = client;
  range.offset = 0;
  range.weight = 50;
  // An infobase container the user edits already (an exclusive level's
  // unsaved work) keeps its editing when the save fails: ending it would
  // leave its tables of that work unread, and the next edit would take the
  // file's tables in their place.
  const auto* infobase = dynamic_cast<const store::InfobaseContainer*>(&p);
  const bool was_editing = infobase && infobase->editing();
  try {
    LevelGuard level(p);
    p.BeginEditing();
    p.Refresh();
    if (!cut.below() || p.shadow()) {
      cut.PutBack();
      if (update_headings) update_headings();
      cut.Cut();
    }
    if (before_copy) before_copy();
    // The copy stores each tree's entries in key order.
    store::BTreeStoreRun run(p);
    if (copy_items) {
      copy_items(c, *all, p, range);
    } else {
      MergeThroughRecords records(*all, text_field);
      // The stages run in a level the child pushed for them and pops when
      // they end, so nothing they do to the child stays: its trees need not
      // be taken apart.
      if (place_new_streams)
        Items_CopyAllPlaced(c, &records, p, progress ? ReportInto : nullptr, reinterpret_cast<intptr_t>(&range));
      else
        store::Items_CopyAll(c, &records, p, progress ? ReportInto : nullptr, reinterpret_cast<intptr_t>(&range),
                             true);
    }

    range.offset = 50;
    range.weight = 20;
    c.FlushTitle();
    Report(range, 25, "Commit-TP1");
    // Every pending builder is written out, so that none is lost at the
    // merges below; sets 4 to 8 report as they go.
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n) {
      Container_FlushSet(c, n);
      if (n >= kSetTextStored && n <= kSetReconciled) Report(range, (n + 2u) * 5u, "Commit-TP2");
    }
    Container_MergeSetIntoParent(c, kSetAllRecords, deleted.get());
    Container_MergeSetIntoParent(c, kSetTextStored, deleted.get());
    // Set 5 goes down with them: the index update and the stale test read it
    // in the infobase container, and records are changed only in the change
    // container, whose sets go with it after the save.
    Container_MergeSetIntoParent(c, kSetRevisit, deleted.get());
    Report(range, 60, "Commit-TP3");
    if (p.shadow()) {
      store::Container& scratch = *c.scratch();
      {
        std::unique_ptr<RecordSet> out8 = Container_LoadSet(c, scratch, kSetReconciledOut);
        std::unique_ptr<RecordSet> gone8 =
            RecordSet_NewCombined(scratch, scratch, kCombineUnion, deleted.get(), out8.get());
        Container_MergeSetIntoParent(c, kSetReconciled, gone8.get());
      }
      {
        std::unique_ptr<RecordSet> out7 = Container_LoadSet(c, scratch, kSetChangedOut);
        std::unique_ptr<RecordSet> gone7 =
            RecordSet_NewCombined(scratch, scratch, kCombineUnion, deleted.get(), out7.get());
        Container_MergeSetIntoParent(c, kSetChanged, gone7.get());
      }
      Report(range, 63, "Commit-TP3");
      Container_MergeSetIntoParent(c, kSetChangedOut, deleted.get());
      Report(range, 67, "Commit-TP3");
      Container_MergeSetIntoParent(c, kSetReconciledOut, deleted.get());
    } else {
      for (uint16_t n = kSetChanged; n <= kSetReconciledOut; ++n) Container_DropSetStream(c, n);
    }
    Report(range, 70, "Commit-TP3");
    Container_CacheAllRecordsSet(c, std::move(all));
    Report(range, 80, "Commit-TP4");
    Container_DropCachedSets(c);
    Container_DropCachedSets(p);
    Report(range, 100, "Commit-TP4");

    range.offset = 70;
    range.weight = 30;
    p.Commit(progress ? ReportInto : nullptr, reinterpret_cast<intptr_t>(&range));
    level.Clear();
    // The changes are committed: an answer here can no longer cancel them.
    if (progress) srv::Progress_Report(&range, 100, "MR-01-100");
  } catch (...) {
    try {
      if (!was_editing) p.EndEditing();
    } catch (const srv::ServerError&) {
      // The first failure is the one reported.
    }
    throw;
  }
}

}  // namespace kelto::query
