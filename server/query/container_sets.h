// The numbered record sets of a container: which records it holds, which
// wait for the full-text index, which were deleted, and the reconcile state
// of a shadow. Each is a "Tumbler Set" stream whose reference sits in the
// container's numbered stream table under the set's number. Changes are
// gathered by one set builder per set, written in the container's scratch
// container, and reach the set's stream when the set is next read, when a
// level is pushed above them, or when the container is saved. A rollback of
// the level drops them with the level's other changes.
//
// Sets are merged down the chain of containers when a child container is
// saved (save_stages.h), and read through the chain for a shadow's reconcile
// state (Container_LoadChangeSet, Container_MergeSetLevels).
//
// None of these takes a lock: callers hold the server's locks as for every
// container operation.
#pragma once

#include <cstdint>
#include <memory>

#include "server/query/record_set.h"
#include "server/store/container.h"
#include "server/store/tumbler.h"

namespace kelto::query {

// Numbers of the numbered sets: keys in the numbered stream table (stored;
// cannot be changed without a compatibility break).
inline constexpr uint16_t kSetAllRecords = 3;    // the records of the container
inline constexpr uint16_t kSetTextStored = 4;    // text stored since the last index update
inline constexpr uint16_t kSetRevisit = 5;       // further records the index update revisits
inline constexpr uint16_t kSetDeleted = 6;       // records deleted in the container
inline constexpr uint16_t kSetChanged = 7;       // changed since the shadow's last reconcile
inline constexpr uint16_t kSetReconciled = 8;    // records reconciled
inline constexpr uint16_t kSetChangedOut = 9;    // taken out of set 7 in this container
inline constexpr uint16_t kSetReconciledOut = 10;  // taken out of set 8 in this container
inline constexpr uint16_t kFirstNumberedSet = 3;
inline constexpr uint16_t kLastNumberedSet = 10;

// ---- Changing a set ----
// n is 3 to 10; any other number raises class 1.

// Adds a record to set n; the cached sets are dropped.
void Container_AddToSet(store::Container& c, uint16_t n, const store::Tumbler& t);
// Removes a record from set n. A set that was never stored stays so (no
// builder is made).
void Container_RemoveFromSet(store::Container& c, uint16_t n, const store::Tumbler& t);
// Writes set n's pending builder into the set's stream: an emptied set
// leaves an all-zero reference. The stream it replaces is released.
void Container_FlushSet(store::Container& c, uint16_t n);
// Drops set n: its pending changes and its stream.
void Container_DropSet(store::Container& c, uint16_t n);

// ---- Reading sets ----
// Sets handed out are owned by the caller; a temporary one releases its
// stream when destroyed.

// A temporary copy of set n written in `target`, or null when the set has
// no stream.
std::unique_ptr<RecordSet> Container_LoadSet(store::Container& c, store::Container& target, uint16_t n);
// The container's records (set 3), with `with_deleted` together with the
// records deleted in it (set 6). A cached set is handed out as it is (the
// cache is emptied, and the flag is not applied to it).
std::unique_ptr<RecordSet> Container_AllRecordsSet(store::Container& c, bool with_deleted);
// Caches the set as the all-records set unless one is cached already, in
// which case it is destroyed.
void Container_CacheAllRecordsSet(store::Container& c, std::unique_ptr<RecordSet> set);
// Destroys the cached sets.
void Container_DropCachedSets(store::Container& c);
// The members of sets 5 and 4 together (a missing set counts 0).
uint32_t Container_PendingIndexCount(store::Container& c, store::Container& target);

// ---- Sets through the chain ----
// Set 7 as seen through the chain of child containers: the records changed
// below that this container has no own version of and did not take out
// (set 9), with those it marked itself. Null when no level has one.
std::unique_ptr<RecordSet> Container_LoadChangeSet(store::Container& c, store::Container& target);
// Set 8 the same way, with set 10 as the records taken out; the walk goes on
// through every container down to the one without a parent.
std::unique_ptr<RecordSet> Container_MergeSetLevels(store::Container& c, store::Container& target);

// ---- Save stages ----
// Merges set n of c into c's parent: the parent's set n becomes the union of
// its own (less the deletions, when given) and c's. Nothing when c's set n
// has no stream.
void Container_MergeSetIntoParent(store::Container& c, uint16_t n, RecordSet* deletions);
// Releases the stream of set n of c (the reference becomes all zero).
void Container_DropSetStream(store::Container& c, uint16_t n);

}  // namespace kelto::query
