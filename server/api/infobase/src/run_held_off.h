// The change container's run of ordered stores taken off the container for
// a stretch of work that writes none of the container's trees.
#pragma once

#include "server/store/btree.h"
#include "server/store/container.h"

namespace kelto::api {

// While it lives, `run` (when it is the run open on `c`) is not the
// container's: what ends a level or drops the cached record sets would make
// it forget every leaf, and the work inside (a level's merge, which moves
// no page of a tree; record sets, which are streams) leaves every leaf and
// separator it knows as they were. Should the work fail, the run forgets
// them all the same once it is back.
class RunHeldOff {
 public:
  RunHeldOff(store::Container& c, store::BTreeStoreRun* run) noexcept
      : c_(c), run_(run && c.store_run() == run ? run : nullptr) {
    if (run_) c_.set_store_run(nullptr);
  }
  ~RunHeldOff() {
    if (!run_) return;
    c_.set_store_run(run_);
    if (!done_) run_->Forget();
  }
  RunHeldOff(const RunHeldOff&) = delete;
  RunHeldOff& operator=(const RunHeldOff&) = delete;
  // The work completed: the run keeps what it knows.
  void Done() noexcept { done_ = true; }

 private:
  store::Container& c_;
  store::BTreeStoreRun* run_;
  bool done_ = false;
};

}  // namespace kelto::api
