// The save stages. Locations 3410-3419.
#include "server/query/save_stages.h"

#include <memory>

#include "lib/srvutil/server_error.h"
#include "server/query/container_sets.h"

namespace kelto::query {

namespace {

// A progress callback that maps into a range: the client value is the range.
int ReportInto(intptr_t client, uint32_t percent, const char* code) {
  return srv::Progress_Report(reinterpret_cast<srv::ProgressRange*>(client), percent, code);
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

}  // namespace

void ContainerSaveStages::CommitStages(store::Container& c, srv::ProgressFn progress, intptr_t client) {
  store::Container* parent = c.parent();
  if (!parent)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 3410,
                               "The container has no parent container to save into.");
  if (!copy_items)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 3411,
                               "The changes cannot be saved: the save stages have no item copy.");
  store::Container& p = *parent;
  std::unique_ptr<RecordSet> all = Container_AllRecordsSet(c, true);
  std::unique_ptr<RecordSet> deleted = Container_LoadSet(c, c, kSetDeleted);
  ParentCut cut(p);
  srv::ProgressRange range;
  range.callback = progress;
  range.client = client;
  range.offset = 0;
  range.weight = 50;
  try {
    LevelGuard level(p);
    p.BeginEditing();
    p.Refresh();
    if (!cut.below() || p.shadow()) {
      cut.PutBack();
      if (update_headings) update_headings();
      cut.Cut();
    }
    copy_items(c, *all, p, range);

    range.offset = 50;
    range.weight = 20;
    c.FlushTitle();
    srv::Progress_Report(&range, 25, "Commit-TP1");
    // Every pending builder is written out, so that none is lost at the
    // merges below; sets 4 to 8 report as they go.
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n) {
      Container_FlushSet(c, n);
      if (n >= kSetTextStored && n <= kSetReconciled) srv::Progress_Report(&range, (n + 2u) * 5u, "Commit-TP2");
    }
    Container_MergeSetIntoParent(c, kSetAllRecords, deleted.get());
    Container_MergeSetIntoParent(c, kSetTextStored, deleted.get());
    srv::Progress_Report(&range, 60, "Commit-TP3");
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
      srv::Progress_Report(&range, 63, "Commit-TP3");
      Container_MergeSetIntoParent(c, kSetChangedOut, deleted.get());
      srv::Progress_Report(&range, 67, "Commit-TP3");
      Container_MergeSetIntoParent(c, kSetReconciledOut, deleted.get());
    } else {
      for (uint16_t n = kSetChanged; n <= kSetReconciledOut; ++n) Container_DropSetStream(c, n);
    }
    srv::Progress_Report(&range, 70, "Commit-TP3");
    Container_CacheAllRecordsSet(c, std::move(all));
    srv::Progress_Report(&range, 80, "Commit-TP4");
    Container_DropCachedSets(c);
    Container_DropCachedSets(p);
    srv::Progress_Report(&range, 100, "Commit-TP4");

    range.offset = 70;
    range.weight = 30;
    p.Commit(progress ? ReportInto : nullptr, reinterpret_cast<intptr_t>(&range));
    level.Clear();
    srv::Progress_Report(&range, 100, "MR-01-100");
  } catch (...) {
    try {
      p.EndEditing();
    } catch (const srv::ServerError&) {
      // The first failure is the one reported.
    }
    throw;
  }
}

}  // namespace kelto::query
