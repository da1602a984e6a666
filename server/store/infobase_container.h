// The infobase container: the container over one open infobase file. Pages
// are read through the file's shared cache row and changed in a private cache
// row of the container; the changes reach the file only when the outermost
// level is committed (infobase_commit.cpp describes the order of the writes
// and syncs that makes that crash-safe). Before a page is first changed its
// previous contents go into the user's backup log, so that a save cut short
// by a crash is rolled back by the next user to open the file.
//
// A container takes one open of the file at its access level from whoever
// opened it and gives it back when destroyed (unless told to keep it). It
// takes no lock of its own; other processes are kept apart by the file's
// user-slot locks and save queue, and by the change stamps of pages: a page
// read with a stamp above the container's snapshot was committed by another
// user meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/store/backup_log.h"
#include "server/store/container.h"
#include "server/store/header_tables.h"
#include "server/store/page_cache.h"
#include "server/store/shared_file.h"

namespace kelto::store {

// Called at each named point of an outermost commit that writes the file
// ("log-flushed", "slot-saving", "page-written", "pages-written",
// "table-written", "file-synced", "editing-ended", "log-emptied"), so that a
// crash test can stop a writer there. Null: none.
using CommitHook = void (*)(const char* stage);
void InfobaseContainer_SetCommitHook(CommitHook hook);

class InfobaseContainer final : public Container, private PageWriter, private RefreshHandler {
 public:
  InfobaseContainer();
  ~InfobaseContainer() override;

  // Attaches the container to an open file, taking over one open of it in
  // the mode of `access_level` (at most the file's open mode). Not
  // read-only: a user slot is taken for `user_name`; at level 3 and up
  // editing begins at once.
  void Open(SharedInfobaseFile& file, Container* scratch, std::string_view user_name, bool read_only,
            int access_level, bool keep_access);
  // Attaches the container to the slot of a user who crashed, taking the
  // slot's lock and the user's backup log, so that a level begun and rolled
  // back on it undoes the user's unfinished save (IbFile_RecoverSlot).
  void AttachForRecovery(SharedInfobaseFile& file, uint32_t slot);

  // ---- Levels (infobase_commit.cpp) ----
  void Begin() override;
  uint16_t Commit(srv::ProgressFn progress = nullptr, intptr_t client = 0) override;
  uint16_t Rollback(bool keep_slot = false) override;

  uint32_t GetChangeCount() override { return change_count_; }
  void ResyncChangeCount() override { change_count_ = file_->global_counter(); }
  // Takes the larger of `count` and the file's global change count; the
  // next commit counts on from it.
  void SetMinChangeCount(uint32_t count);

  PageNo AllocatePages(uint16_t* count) override;
  void FreePages(PageNo first, uint16_t count) override;
  HeldPage NewPage() override;
  HeldPage GetPage(PageAccess access, PageNo page) override;
  void ReleasePage(PageHandle& page) noexcept override { PageCache_ReleaseHeld(page); }
  void FreePage(HeldPage& page) override;
  uint32_t PageHolders(const HeldPage& page) override { return PageCache_LockCount(page.handle()); }

  PageNo GetRoot(uint16_t number) override;
  void SetRoot(uint16_t number, PageNo root) override;
  VrtlRef GetStreamRef(uint16_t number) override;
  void SetStreamRef(uint16_t number, const VrtlRef& ref) override;

  std::string GetTitle() override;
  void SetTitle(std::string_view title) override;

  int GetAccessLevel() override { return access_level_; }
  bool SetAccessLevel(int level) override;
  void BeginEditing() override;
  void EndEditing() override;
  void Refresh() override;
  uint32_t GetUserSlot() override { return slot_; }
  // Kept in the setting "pwc" of this container, read afresh each time so
  // that a rollback or another user's commit is seen.
  uint64_t GetPageWriteCount() override;
  void AddPageWriteCount(uint64_t delta) override;
  std::string_view GetFileName() const override;

  SharedInfobaseFile* file() const { return file_; }
  bool editing() const { return editing_; }
  uint32_t slot_state() const { return slot_state_; }
  const BackupLog* backup_log() const { return log_.get(); }
  BackupLog* backup_log() { return log_.get(); }  // lock records are appended to it

 private:
  // What undoes an inner level (one begun over another): the first image of
  // each page the level got for writing that the private cache held before
  // it, the pages it took from the file and the file's allocation before its
  // first taking, and the tables, freed-page list and editing state as the
  // level found them. An inner level's commit hands what it holds to the
  // level below.
  //
  // In open mode 4 the private cache writes pages through at any time and
  // nothing is logged, so every page the level gets for writing is imaged
  // (also one read from the file) and the stored image of a page taken off
  // the free list is kept. In the shared modes the private cache writes
  // nothing before the outermost commit: a page the level brought into it
  // from the file is only dropped again (its before-image goes with the
  // log's tail), so it counts with the pages taken.
  struct InnerLevel {
    using Image = std::array<uint8_t, kPageBytes>;
    std::unordered_map<PageNo, std::unique_ptr<Image>> images;
    std::unordered_set<PageNo> taken;  // pages taken from the file (shared modes: brought in from it)
    std::vector<std::pair<PageNo, std::unique_ptr<Image>>> off_free_list;  // their stored freed images
    bool allocation_noted = false;
    uint32_t pages = 0;  // the file's page count before the level first took a page
    uint32_t head = 0;   // its free-list head then
    BTreeRootTable roots;
    StreamTable streams;
    PageNo freed = 0;
    bool editing = false;
    bool dirty = false;
    bool allocation_journaled = false;  // shared modes: the edit's allocation was in the log
    // Open mode 4: a title set in the level, which reaches the file only
    // when the level's commit brings it to the first level.
    bool title_pending = false;
    std::string title;
  };

  // One per open level, newest last.
  struct Level {
    uint64_t log_start = kBackupHeaderBytes;  // the log's write position when the level began
    bool title_pending = false;
    std::string title;  // pending title, at most 127 characters
  };

  // The private cache writes a dirty page into the file (commit, or at any
  // time in open mode 4).
  void WritePage(CacheHandle handle, CacheRow row, PageNo page_number) override;
  // The file was refreshed.
  void Refresh(SharedInfobaseFile& file) override;

  void OpenBackupLog();
  void CloseBackupLog(bool delete_file);
  void ReleaseFreedPages();
  void ResetLevels();
  // Writes the log's before-images from `start` back; false (with the last
  // failure in `failure`) when every attempt failed.
  bool ReplayImages(uint64_t start, srv::ServerError& failure);
  // Gives the table block written back a counter above `undone` (the one
  // on disk before the images went back) and above the save it undoes.
  void NumberAboveUndoneSave(uint32_t undone);
  // Closes the log without deleting it (the slot still marks a save that
  // needs it) and passes the failure on.
  [[noreturn]] void KeepLogAndThrow(const srv::ServerError& failure);
  void CreatePrivateCache();
  void ReleasePrivateCache() noexcept;
  // The commit steps of an outermost level that changed something.
  void WriteChanges(srv::ProgressRange& range);
  // The file's creation signature replaced by the normal one, and synced,
  // when this process created it.
  void MarkCreated();
  // The free-space directory of the variable-length pages rebuilt in the
  // bucketed form, at the first commit of a file this process created.
  void BucketVarDirectory();
  // Journals the state block once per commit before freed pages reach the
  // file's free list.
  void JournalStateBlock();
  // Notes the file's page count and free-list head in the log before the
  // edit first takes a page from the file, so that undoing the edit gives
  // them back (RestoreAllocation).
  void JournalAllocation();
  // Takes pages from the file (IbFile_AllocatePages) after noting the
  // allocation; a page off the free list has its freed image logged too.
  PageNo TakeFilePages(uint32_t count);
  // Puts back the allocation noted in the log from `start` on, when this
  // user heads the save queue and no commit came since it was noted.
  void RestoreAllocation(uint64_t start);
  // Keeps the page's image for the newest inner level, once per level.
  void NoteBeforeImage(PageNo page, const uint8_t* data);
  // A page the newest inner level got for writing from the file.
  void NoteBroughtIn(PageNo page, const uint8_t* data);
  // Takes the newest inner level back: its pages as they were, the pages it
  // took dropped and given back to the file, its tables.
  void UndoInnerLevel();
  // The rollback of an inner level: the level undone on its own, what the
  // levels below hold kept.
  uint16_t RollbackInnerLevel();
  // Hands the newest inner level's undo to the level below it.
  void MergeInnerLevel();
  // A page read for reading whose stamp is above the snapshot.
  void HandleStalePage(HeldPage& page, uint32_t stamp);

  SharedInfobaseFile* file_ = nullptr;  // not owned; one open of it is the container's
  BTreeRootTable roots_;                // root table copy while editing
  StreamTable streams_;                 // stream table copy while editing
  std::vector<Level> levels_;           // level records, oldest first
  std::vector<InnerLevel> inner_;       // the inner levels above the first, oldest first
  bool undoing_ = false;                // an inner level's pages are being put back
  std::unique_ptr<BackupLog> log_;      // the user's backup log, or null
  PageNo freed_ = 0;                    // first page freed in this edit, chained through their links
  uint32_t change_count_ = 0;           // the snapshot page stamps are compared with
  CacheRow row_{};                      // the private cache row; row 0: none
  bool have_row_ = false;               // row_ is made
  uint32_t slot_ = 0;                   // the user slot held, 0 for none
  uint32_t slot_state_ = 0;             // 0 none, 1 attached, 2 editing, 3 saving
  int open_mode_ = 0;                   // the file's open mode as this container took it
  int access_level_ = 0;                // the level granted, at most open_mode_
  bool recovery_ = false;               // attached to roll another user's save back
  bool editing_ = false;                // between BeginEditing and EndEditing
  bool private_cache_ = false;          // open mode 4: the private cache writes through at any time
  bool dirty_ = false;                  // the private cache holds pages or the tables changed
  bool keep_access_ = false;            // the file's open is not given back at destruction
  bool modified_ = false;               // set by every write
  bool state_journaled_ = false;        // the state block's image is in the log for this commit
  bool allocation_journaled_ = false;   // the allocation is in the log for this edit
  std::string user_name_;               // at most 27 characters
  std::array<uint8_t, kPageGroups / 8> changed_groups_{};  // bit per page group written
  // Flush progress, set only while a commit writes pages.
  srv::ProgressRange* flush_range_ = nullptr;
  uint32_t flush_total_ = 0;
  uint32_t flush_written_ = 0;
};

}  // namespace kelto::store
