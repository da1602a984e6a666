// The container interface: the unit of storage on which every B-tree, stream
// and item of the server is built. A container hands out 4096-byte pages for
// reading and writing, creates and frees them, keeps the table of B-tree root
// pages and the table of numbered stream references, keeps the title, and
// brackets changes in nested levels that are committed or rolled back. The
// infobase container over a file (infobase_container.h) and the child
// container over memory implement it.
//
// Containers form a chain through their parent link: a lookup that finds
// nothing in a container goes on in the next one down.
//
// A container takes no lock of its own: the server calls it from one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/srvutil/progress.h"
#include "server/store/page_format.h"
#include "server/store/page_handle.h"

namespace kelto::store {

// What became of a level: open, ended keeping its changes (in the level
// below, which it then follows, or in the container for good when none was
// below), or rolled back. A holder that made something in a level keeps a
// mark of it, so that once the level is gone it can tell whether what it
// made is still there (page_handle.h: holds that outlive their level).
struct LevelFate {
  bool open = true;                       // the level is still open
  bool undone = false;                    // it was rolled back: what it made is gone
  std::shared_ptr<const LevelFate> into;  // the level it was merged into, null: none below
};
using LevelMark = std::shared_ptr<const LevelFate>;  // null: no level was open

// True while what was made in the marked level still exists: the level is
// open, or it and every level it was merged into ended keeping it.
inline bool LevelMark_Kept(const LevelMark& mark) noexcept {
  for (const LevelFate* f = mark.get(); f != nullptr; f = f->into.get()) {
    if (f->undone) return false;
    if (f->open) return true;
  }
  return true;
}

// The count of a container's open levels, with the fate of each. Counts as
// a number; ending the newest level with -- or lowering the count undoes it,
// Merge ends it keeping its changes in the one below.
class LevelCount {
 public:
  operator uint16_t() const { return static_cast<uint16_t>(levels_.size()); }
  LevelCount& operator++() {
    levels_.push_back(std::make_shared<LevelFate>());
    return *this;
  }
  LevelCount& operator--() {
    if (!levels_.empty()) {
      levels_.back()->open = false;
      levels_.back()->undone = true;
      levels_.pop_back();
    }
    return *this;
  }
  LevelCount& operator=(uint16_t count) {
    while (levels_.size() > count) --*this;
    while (levels_.size() < count) ++*this;
    return *this;
  }
  void Merge() {
    if (levels_.empty()) return;
    levels_.back()->open = false;
    if (levels_.size() > 1) levels_.back()->into = levels_[levels_.size() - 2];
    levels_.pop_back();
  }
  // The newest level's mark (null when none is open).
  LevelMark Mark() const { return levels_.empty() ? nullptr : levels_.back(); }

 private:
  std::vector<std::shared_ptr<LevelFate>> levels_;  // oldest first
};

class Container;
class BTreeStoreRun;

// Every named setting may read otherwise than before (named_settings.h):
// a rollback and a refresh say so.
void Settings_NoteAllChanged();

// Told after every rollback of a level (the infobase object empties its item
// caches).
class RollbackListener {
 public:
  virtual void OnRollback() = 0;
  // Told by a child container once one of its levels has ended, `levels`
  // staying open below it: `merged`, its changes went into the level below
  // (a commit); otherwise they were undone (after OnRollback). An owner
  // that keeps values of its own for a container's levels, to write them
  // later, follows the levels through it.
  virtual void OnLevelEnded(Container& /*container*/, uint16_t /*levels*/, bool /*merged*/) {}

 protected:
  ~RollbackListener() = default;
};

// The query an operation runs for (the asynchronous query worker's): every
// page fetch of a container it is attached to ticks it, and every `period`
// ticks it is given a step, in which it may give way to other work or stop
// the operation by raising.
class ContainerQuery {
 public:
  explicit ContainerQuery(uint32_t period) : period_(period ? period : 1) {}
  virtual ~ContainerQuery() = default;
  ContainerQuery(const ContainerQuery&) = delete;
  ContainerQuery& operator=(const ContainerQuery&) = delete;

  void Tick() {
    if (++ticks_ % period_ == 0) Step();
  }
  uint64_t ticks() const { return ticks_; }
  uint32_t period() const { return period_; }

 protected:
  virtual void Step() = 0;

 private:
  uint64_t ticks_ = 0;  // page fetches seen
  uint32_t period_;     // ticks between steps, at least 1
};

// What the record-set layer keeps for one container: the pending builders of
// its numbered sets and the sets cached from its contents (the set code lies
// above the store, which only says when they are to be written or dropped).
// Builders hold changes not yet written into the container's set streams.
// Unless the layer says otherwise (below), a level pushed on a child
// container writes them into the level below first, and a rollback drops
// them with the level's other changes.
class ContainerSetState {
 public:
  virtual ~ContainerSetState() = default;
  // True when sets are cached.
  virtual bool HasCachedSets() const noexcept = 0;
  // Destroys the cached sets (derived data).
  virtual void DropCachedSets() noexcept = 0;
  // Destroys the pending builders; their changes are lost.
  virtual void DropBuilders() noexcept = 0;
  // Writes every pending builder into the container's set streams.
  virtual void FlushBuilders() = 0;
  // A child container is about to push a level over its `levels` levels.
  virtual void LevelPushing(uint16_t /*levels*/) { FlushBuilders(); }
  // The child container's newest level was merged into the one below, of
  // which `levels` are now open.
  virtual void LevelMerged(uint16_t /*levels*/) noexcept {}
  // The child container's newest level is being rolled back; `levels`
  // stay open.
  virtual void LevelRolledBack(uint16_t /*levels*/) noexcept { DropBuilders(); }
};

// The save stages that carry a child container's changes into its parent and
// commit them there. They move record sets, so the layer above the store
// builds them; a container that is saved is given them by its owner. The
// child calls them in a level it pushes for them and rolls back once they
// end, however they end: what they do to the child itself does not stay.
class SaveStages {
 public:
  virtual void CommitStages(Container& container, srv::ProgressFn progress, intptr_t client) = 0;

 protected:
  ~SaveStages() = default;
};

// Pages are handed out as HeldPages (page_handle.h) whose owner the
// container is, or the page cache behind it; either way the holder gives
// them back by letting go.
class Container : public PageOwner {
 public:
  explicit Container(bool in_memory) : in_memory_(in_memory) {}
  virtual ~Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // ---- Levels ----
  // Every Begin is matched by one Commit or one Rollback. The base class
  // only counts levels; commit and rollback drop derived data first.
  virtual void Begin() { ++level_count_; }
  // Ends the newest level keeping its changes; the new level count.
  virtual uint16_t Commit(srv::ProgressFn progress = nullptr, intptr_t client = 0);
  // Ends the newest level undoing its changes; the new level count.
  // `keep_slot`: an infobase container keeps its user slot after its
  // outermost level.
  virtual uint16_t Rollback(bool keep_slot = false);
  uint16_t level_count() const { return level_count_; }
  // The newest open level, for holders that must know later whether what
  // they made in it was kept (null when none is open).
  LevelMark level_mark() const { return level_count_.Mark(); }
  // Carries the changes of the caller's level into the parent and ends that
  // level; the level count after it. Only a child container saves.
  virtual uint16_t Save(srv::ProgressFn progress = nullptr, intptr_t client = 0);

  // ---- Change stamps ----
  // The change count against which page stamps are compared.
  virtual uint32_t GetChangeCount() = 0;
  virtual void ResyncChangeCount() {}

  // ---- Runs of pages ----
  // Allocates up to *count consecutive pages (a container may give fewer and
  // says how many in *count); returns the first page number. Each page is
  // held once; the buffers are not cleared.
  virtual PageNo AllocatePages(uint16_t* count) = 0;
  // Frees `count` pages from `first` on.
  virtual void FreePages(PageNo first, uint16_t count) = 0;

  // ---- Single pages ----
  // A new, cleared page, held for writing.
  virtual HeldPage NewPage() = 0;
  // Holds `page` for reading or writing.
  virtual HeldPage GetPage(PageAccess access, PageNo page) = 0;
  // Takes back a page the container handed out with itself as owner. Never
  // raises.
  void ReleasePage(PageHandle& page) noexcept override = 0;
  // Frees a page held for writing; it is no longer held.
  virtual void FreePage(HeldPage& page) = 0;
  // The number of holders of a held page's cache entry.
  virtual uint32_t PageHolders(const HeldPage& page) = 0;

  // Holds `page` in `held`, giving back what `held` held first.
  void Hold(HeldPage& held, PageAccess access, PageNo page) {
    held.Release();
    held = GetPage(access, page);
  }

  // ---- B-tree roots ----
  // The root page of a B-tree number, 0 when the number has none.
  virtual PageNo GetRoot(uint16_t number) = 0;
  virtual void SetRoot(uint16_t number, PageNo root) = 0;

  // ---- Numbered streams ----
  // The reference of a stream number, all zero when the number has none.
  virtual VrtlRef GetStreamRef(uint16_t number) = 0;
  virtual void SetStreamRef(uint16_t number, const VrtlRef& ref) = 0;

  // ---- Title ----
  virtual std::string GetTitle() { return {}; }
  virtual void SetTitle(std::string_view) {}
  // Hands a pending title to the parent (a child container at a save).
  virtual void FlushTitle() {}

  // ---- Access and editing ----
  // 0 read only, 1 read and write shared, 3 exclusive, 4 exclusive create.
  virtual int GetAccessLevel() { return 4; }
  // True when the level was had.
  virtual bool SetAccessLevel(int) { return true; }
  virtual void BeginEditing() {}
  virtual void EndEditing() {}
  // Takes in what other users committed; drops derived data.
  virtual void Refresh() {
    Settings_NoteAllChanged();
    DropDerivedData();
  }
  // The user slot held in the file, 0 for none.
  virtual uint32_t GetUserSlot() { return 0; }

  // ---- Page-write count ----
  // The count the index update adds to and relevance ranking reads. A
  // container in memory keeps it in memory; the infobase container keeps it
  // in its setting "pwc".
  virtual uint64_t GetPageWriteCount() { return page_write_count_; }
  virtual void AddPageWriteCount(uint64_t delta) { page_write_count_ += delta; }

  // ---- Identity ----
  // The file's path, empty for a container in memory.
  virtual std::string_view GetFileName() const { return {}; }

  // True for a container in memory (no other user writes its pages).
  bool in_memory() const { return in_memory_; }

  // ---- The active query ----
  // Attaches `query` (or none) to this container and to every container
  // down the chain; the one this container had.
  ContainerQuery* SetQuery(ContainerQuery* query) noexcept {
    ContainerQuery* previous = query_;
    for (Container* c = this; c != nullptr; c = c->parent_) c->query_ = query;
    return previous;
  }
  ContainerQuery* query() const { return query_; }

  // ---- The chain ----
  Container* parent() const { return parent_; }
  void set_parent(Container* parent) { parent_ = parent; }
  // Where temporary record-set streams go; the container itself until its
  // owner sets another.
  Container* scratch() { return scratch_ ? scratch_ : this; }
  void set_scratch(Container* scratch) { scratch_ = scratch; }
  void set_rollback_listener(RollbackListener* listener) { rollback_listener_ = listener; }
  bool read_only() const { return read_only_; }
  // The container is over a shadow file (copied from the file at open).
  bool shadow() const { return shadow_; }

  // Drops what is derived from the container's contents (the cached record
  // sets). A scratch container that is another container gets a level
  // around it, so that the pages of the sets go back at once.
  void DropDerivedData();

  // ---- Record-set state and save stages (owned by the layers above) ----
  ContainerSetState* set_state() const { return set_state_.get(); }
  void set_set_state(std::unique_ptr<ContainerSetState> state) { set_state_ = std::move(state); }
  SaveStages* save_stages() const { return save_stages_; }
  void set_save_stages(SaveStages* stages) { save_stages_ = stages; }
  // Set by the index update on the container it writes into; cleared when a
  // save of the container completes.
  bool index_work() const { return index_work_; }
  void set_index_work(bool on) { index_work_ = on; }

  // ---- Ordered stores ----
  // The run of ordered B-tree stores open on the container (btree.h), or
  // null. Whatever can undo or free a tree's pages makes it forget the
  // leaves it remembers.
  BTreeStoreRun* store_run() const { return store_run_; }
  void set_store_run(BTreeStoreRun* run) { store_run_ = run; }
  void ForgetStoreRun() noexcept;

 protected:
  // The base part of a rollback: derived data and pending set builders
  // dropped, the listener told.
  void NoteRollback() {
    ForgetStoreRun();
    Settings_NoteAllChanged();
    DropDerivedData();
    if (set_state_) set_state_->DropBuilders();
    if (rollback_listener_) rollback_listener_->OnRollback();
  }
  // The same for a child container's level, `levels` of which stay open.
  void NoteLevelRollback(uint16_t levels) {
    ForgetStoreRun();
    Settings_NoteAllChanged();
    DropDerivedData();
    if (set_state_) set_state_->LevelRolledBack(levels);
    if (rollback_listener_) rollback_listener_->OnRollback();
  }
  // A child container's level ended (see RollbackListener::OnLevelEnded).
  void NoteLevelEnded(uint16_t levels, bool merged) {
    if (rollback_listener_) rollback_listener_->OnLevelEnded(*this, levels, merged);
  }
  // Destroys the record-set state while the pages its sets use still exist:
  // every derived class calls it first in its destructor.
  void ReleaseSetState() noexcept;
  // Every page fetch calls it first, before anything is held or changed, so
  // that a step that raises leaves the container as it was.
  void TickQuery() {
    if (query_) query_->Tick();
  }

  LevelCount level_count_;    // open levels
  bool read_only_ = false;    // levels are only counted; nothing is written
  bool shadow_ = false;       // over a shadow file

 private:
  bool in_memory_;                                  // set once at construction
  Container* parent_ = nullptr;                     // next container down, not owned
  Container* scratch_ = nullptr;                    // null: the container itself
  RollbackListener* rollback_listener_ = nullptr;   // not owned
  std::unique_ptr<ContainerSetState> set_state_;    // owned; null until sets are used
  SaveStages* save_stages_ = nullptr;               // not owned; null: a save of changes raises
  bool index_work_ = false;                         // the index update wrote into the container
  uint64_t page_write_count_ = 0;                   // in-memory page-write count
  ContainerQuery* query_ = nullptr;                 // not owned; the active query or null
  BTreeStoreRun* store_run_ = nullptr;              // not owned; the open run of ordered stores
};

// Holds a container's query detached (or another attached) for a scope and
// puts back the one it had on leaving, also when leaving by an exception.
class ContainerQueryGuard {
 public:
  explicit ContainerQueryGuard(Container& container, ContainerQuery* query = nullptr)
      : container_(container), previous_(container.SetQuery(query)) {}
  ~ContainerQueryGuard();
  ContainerQueryGuard(const ContainerQueryGuard&) = delete;
  ContainerQueryGuard& operator=(const ContainerQueryGuard&) = delete;

  Container& container() const { return container_; }
  ContainerQuery* previous() const { return previous_; }

 private:
  Container& container_;       // not owned
  ContainerQuery* previous_;   // the query the container had
};

inline void ContainerQueryGuard_Restore(ContainerQueryGuard& guard) noexcept {
  guard.container().SetQuery(guard.previous());
}

inline ContainerQueryGuard::~ContainerQueryGuard() { ContainerQueryGuard_Restore(*this); }

// The holder of a container on which a level was begun: while it still holds
// the container, leaving the scope rolls that level back. A caller clears it
// (container = nullptr) after the level's Commit succeeded, so that only what
// failed is rolled back.
struct ContainerRef {
  Container* container = nullptr;

  ContainerRef() = default;
  ~ContainerRef();
  ContainerRef(const ContainerRef&) = delete;
  ContainerRef& operator=(const ContainerRef&) = delete;
};

// Rolls back the level of the container the holder still holds (the active
// query detached around it) and clears the holder; nothing when it is clear.
// A failing rollback passes on, with the holder already cleared.
inline void ContainerRef_Release(ContainerRef& ref) {
  Container* c = ref.container;
  if (!c) return;
  ref.container = nullptr;
  ContainerQueryGuard detach(*c);
  c->Rollback();
}

// Leaving by an exception, the failure that is on its way is the one
// reported: a failing rollback is dropped here.
inline ContainerRef::~ContainerRef() {
  try {
    ContainerRef_Release(*this);
  } catch (...) {
  }
}

inline uint16_t Container::Commit(srv::ProgressFn, intptr_t) {
  DropDerivedData();
  level_count_.Merge();
  return level_count_;
}

// The base class undoes nothing: what a level made stays.
inline uint16_t Container::Rollback(bool) {
  NoteRollback();
  level_count_.Merge();
  return level_count_;
}

}  // namespace kelto::store
