// Positions for new records. Each user computes a position from its own view
// of the file (the neighbours of the insertion point, or "_MaxTumbler" when
// appending), so two users inserting at once pick the same one; the Record
// entry by position that the later save writes would then replace the
// other's, and a saved record would drop out of document order. A position is
// therefore handed out only under a kind-21 lock (lock class 6) in the
// lock-control file, and only once the lock is held is it checked against the
// file: the previous holder gives the lock up only after its save is in the
// file, so what it saved is seen here after a refresh.
//
// The locks are taken outside any edit of the file (changes are gathered in
// the change container until the save), so they are in no backup log and the
// infobase container's commit and rollback do not release them: this object
// gives them up itself, after the save is in the file, after a rollback, or
// when the changes go otherwise (an access level change, a commit cut short).
// The locks of a user who dies go with its slot: a lock whose slot is free or
// whose user crashed is taken over by the next user who asks for it.
//
// "_MaxTumbler", from which appends start, is a setting of the change
// container that the save copies over the file's: a user who saved a larger
// value meanwhile would see it lowered. The save stages let this object raise
// its own to the file's once no other commit can come before its own.
#include <algorithm>
#include <memory>

#include "lib/srvutil/messages.h"
#include "server/api/infobase/infobase.h"
#include "server/store/item_kinds.h"
#include "server/store/lock_control_file.h"
#include "server/store/lock_items.h"
#include "server/store/named_settings.h"

namespace kelto::api {

namespace {

using store::Tumbler;

constexpr uint16_t kLockClassPosition = 6;  // kind 21
constexpr int kReleaseTries = 20;
constexpr const char* kLockUser = "Lock";

bool SamePosition(const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) == 0; }

// Whether some level of `c` holds a visible record at the position.
bool PositionTaken(store::Container& c, const Tumbler& position) {
  store::RecordItem item(&c);
  item.Clear();
  item.rec().position = position;
  return store::Item_IsPresent(item, store::kIndex1);
}

}  // namespace

Tumbler Zezuvaze::Infobase_NewRecordPosition(const Tumbler& previous, const Tumbler& next) {
  // A lock needs this user's slot, which only write access holds.
  Infobase_RequireWriteAccess();
  store::Container& c = change_container();
  Tumbler candidate;
  for (Infobase_TumblerForInsert(&candidate, previous, next);;
       Infobase_TumblerForInsert(&candidate, Tumbler(candidate), next)) {
    if (std::any_of(positions_held_.begin(), positions_held_.end(),
                    [&](const HeldPosition& h) { return SamePosition(h.position, candidate); }))
      continue;
    if (PositionTaken(c, candidate) || !LockRecordPosition(candidate)) continue;
    // The lock's previous holder gave it up once its save was in the file:
    // after the refresh, a page that save wrote is read afresh (or raises
    // class 7, and the operation runs again).
    store::IbFile_Refresh(*file_, false);
    if (PositionTaken(c, candidate)) continue;
    return candidate;
  }
}

bool Zezuvaze::LockRecordPosition(const Tumbler& position) {
  const uint32_t slot = main_->GetUserSlot();
  store::LockRequest request;
  request.position = position;
  std::unique_ptr<store::LockItem> item = store::LockItem_Create(kLockClassPosition, slot, request);
  // Before the lock is taken, so that a lock this object holds is always in
  // the list it releases.
  positions_held_.push_back({position, slot});
  try {
    // No backup log: the lock outlives the levels that would release a
    // logged one (see the top of the file).
    store::ItemLock_Check(*file_, *item, nullptr);
  } catch (const srv::ServerError& e) {
    if (e.message_id() != kMsgItemInUse) throw;
    // Another user's: not ours to release, and passed over from now on.
    return false;
  }
  return true;
}

void Zezuvaze::ReleaseRecordPositions() noexcept {
  if (positions_held_.empty()) return;
  std::vector<HeldPosition> held = std::move(positions_held_);
  positions_held_.clear();
  // A record still open for writing keeps its position's lock: the lock
  // goes with a later save, after the writer has closed it.
  std::erase_if(held, [&](const HeldPosition& h) {
    const bool open = std::any_of(open_positions_.begin(), open_positions_.end(),
                                  [&](const Tumbler& t) { return store::Tumbler_Compare(t, h.position) == 0; });
    if (open) positions_held_.push_back(h);
    return open;
  });
  // A lock taken under a slot this user has given up went with the slot (or
  // is taken over as one that nobody holds); named now, the slot may be
  // another user's, whose lock of the same position would go.
  const uint32_t slot = main_->GetUserSlot();
  std::erase_if(held, [&](const HeldPosition& h) { return slot == 0 || h.slot != slot; });
  if (held.empty()) return;
  for (int attempt = 1; attempt <= kReleaseTries; ++attempt) {
    try {
      store::LockControlChange change;
      change.Begin(*file_);
      store::SharedInfobaseFile* lock_file = change.file();
      if (!lock_file) return;  // exclusive: nobody else takes positions
      {
        store::InfobaseContainer lock;
        lock.Open(*lock_file, nullptr, kLockUser, false,
                  static_cast<int>(store::OpenMode::kExclusive), true);
        lock.Begin();
        for (const HeldPosition& h : held) {
          store::LockRequest request;
          request.position = h.position;
          std::unique_ptr<store::LockItem> item = store::LockItem_Create(kLockClassPosition, h.slot, request);
          // Another user's lock of the position (one this user was refused)
          // stays.
          store::ItemLock_Release(&lock, *item, h.slot);
        }
        lock.Commit();
      }
      change.End();
      return;
    } catch (const srv::ServerError&) {
    } catch (const std::bad_alloc&) {
    }
  }
  // The lock-control file stayed out of reach: the positions are kept for
  // the next save or rollback to give up (dropped here, they would stay
  // locked in this user's name while it lives).
  positions_held_.insert(positions_held_.end(), held.begin(), held.end());
}

void Zezuvaze::KeepMaxTumblerForSave() {
  if (!change_) return;
  uint32_t file = 0, mine = 0;
  if (!store::Container_ReadNumber(*main_, store::kSettingMaxTumbler, &file, false)) return;
  max_tumbler_ = std::max(max_tumbler_, file);
  // Only a value of the change container's own is copied over the file's.
  if (store::Container_ReadNumber(*change_, store::kSettingMaxTumbler, &mine, false) && mine < file)
    store::Container_WriteNumber(*change_, store::kSettingMaxTumbler, file);
}

}  // namespace kelto::api
