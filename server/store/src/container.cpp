// The parts of the container interface every container shares.
// Locations 2600-2609.
#include "server/store/container.h"

#include "lib/srvutil/server_error.h"
#include "server/store/btree.h"

namespace kelto::store {

uint16_t Container::Save(srv::ProgressFn, intptr_t) {
  srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2600,
                             "This container cannot be saved into a parent container.");
}

void Container::ForgetStoreRun() noexcept {
  if (store_run_) store_run_->Forget();
}

void Container::DropDerivedData() {
  // Commits, rollbacks and refreshes all come through here.
  ForgetStoreRun();
  if (!set_state_ || !set_state_->HasCachedSets()) return;
  Container* s = scratch();
  if (s == this || s->level_count() == 0) {
    set_state_->DropCachedSets();
    return;
  }
  // The sets' streams lie in the scratch container: freed in a level of
  // their own that is merged at once, their pages go back for good.
  s->Begin();
  set_state_->DropCachedSets();
  s->Commit();
}

void Container::ReleaseSetState() noexcept {
  if (!set_state_) return;
  set_state_->DropBuilders();
  set_state_->DropCachedSets();
  set_state_.reset();
}

}  // namespace kelto::store
