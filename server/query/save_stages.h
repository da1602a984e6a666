// The save stages: how the changes of a child container C (the change
// container of an infobase) reach its parent P and are committed there. A
// level is begun on P; the items of every kind are copied from C into P for
// the records C holds; C's numbered sets are written out and sets 3, 4 and 5
// merged into P's (the records C deleted taken out; the reconcile sets 7 to
// 10 only into a shadow); then P's level is committed, which
// writes the file when P is the infobase container and the level its
// outermost. P's own parent is cut off meanwhile, so that nothing below P is
// touched. On failure P's level is rolled back and the failure passed on.
//
// Progress texts, in order: the item copy's ("CAI-0", "CAI-01-%d",
// "CAI-100") mapped into 0 to 50; "Commit-TP1" 25, "Commit-TP2" 30 to 50,
// "Commit-TP3" 60 (63 and 67 for a shadow) and 70, "Commit-TP4" 80 and 100,
// all mapped into 50 to 70; P's commit texts mapped into 70 to 100; then
// "MR-01-100" at 100. A callback's 0 answer to a report of the stages before
// the parent's commit cancels the save (class 1, message 4195); once the
// parent has committed, the save goes through whatever the answer.
#pragma once

#include <cstdint>
#include <functional>

#include "lib/srvutil/progress.h"
#include "server/query/record_set.h"
#include "server/store/container.h"
#include "server/store/varint.h"

namespace kelto::query {

class ContainerSaveStages final : public store::SaveStages {
 public:
  // Copies every item of `source` into `target` for the records of `records`
  // (the source's records with its deleted ones), reporting through
  // `progress`.
  using CopyItemsFn = std::function<void(store::Container& source, RecordSet& records, store::Container& target,
                                         srv::ProgressRange& progress)>;

  ContainerSaveStages() = default;
  ContainerSaveStages(const ContainerSaveStages&) = delete;
  ContainerSaveStages& operator=(const ContainerSaveStages&) = delete;

  // Rewrites the heading items of the records whose headings changed (the
  // infobase object sets it; none: nothing to rewrite). Called with the
  // parent's own parent in place when the parent has none or is a shadow.
  std::function<void()> update_headings;
  // Called once P is being edited and has been refreshed, before the items
  // are copied: this user heads the save queue, so no other user's commit
  // comes between what P holds now and P's commit. The infobase object
  // brings the settings of C that stand for a value of the file up to date
  // with it here (none: nothing to do).
  std::function<void()> before_copy;
  // The item copy; none: every item of every kind (Items_CopyAll), with the
  // term and container sets of the records the source holds combined
  // through the record sets.
  CopyItemsFn copy_items;
  // The built-in text field, whose Container item's set the container-item
  // stream (numbered stream 2) follows (the infobase object sets it). All
  // zeros: not known, and a save that must combine two such streams fails
  // rather than write one that no longer matches the set.
  store::RecordId text_field{};
  // The default item copy lays the streams of the terms and container sets
  // new to the parent out in runs (Items_CopyAllPlaced), for a level that
  // holds many of them (the index update's).
  bool place_new_streams = false;

  void CommitStages(store::Container& c, srv::ProgressFn progress, intptr_t client) override;
};

}  // namespace kelto::query
