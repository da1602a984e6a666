// The process's object of one infobase-family file (an infobase, a shadow, a
// lock-control file). However many sessions and containers use a file, a
// process holds exactly one object for it, found by the file's identity
// (device and inode), not by the spelling of its path. The object counts the
// opens of the process per open mode and holds the file's access at the
// highest mode any of them needs:
//
//   mode  meaning                          user slots             lock-control file
//   0     read, shared                     byte lock per slot     used
//   1     read and write, shared           byte lock per slot     used
//   2     opened as in mode 3              byte lock per slot     not used
//   3     exclusive (others may read)      bitmap in memory       in-memory substitute
//   4     exclusive, creating/rebuilding   bitmap in memory       in-memory substitute
//
// Only mode 4 writes no before-images into the backup log; creation always
// runs in mode 4. The object also hands out the file's object identifiers
// (a reserved run per type, cached), allocates and frees pages through the
// header's free-page list, keeps the title and the control-file paths, and
// passes refreshes on to the containers that use the file.
//
// Between processes, every header block that is read, changed and written
// back (state block, object-id table) is changed only under a wait lock on
// its byte range (user_slots.h). Within a process an object is used by one
// thread at a time; the process table is per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/srvutil/messages.h"
#include "platform/sys/file.h"
#include "server/store/page_file.h"

namespace kelto::store {

class LockObject;  // lock_control_file.h
struct SharedInfobaseFile;

// ---- Stored constants ----

inline constexpr size_t kOpenModes = 5;
inline constexpr size_t kIdTypes = 32;  // rows of the object-id table
inline constexpr uint32_t kFirstDataPage = 2;  // page 0 the header, page 1 the user slots
inline constexpr uint32_t kShadowIdType = 3;   // the master's id row that numbers its shadows
inline constexpr char kDefaultLockName[] = ".LCK";
inline constexpr char kDefaultBackupMask[] = ".???";

// Told about every refresh of the file (the containers that use it).
class RefreshHandler {
 public:
  virtual ~RefreshHandler() = default;
  virtual void Refresh(SharedInfobaseFile& file) = 0;
};

// A reserved run of identifiers of one object type, in the same row position
// as the header table's row of the type.
struct IdReservation {
  uint32_t type = 0;    // object type, 0 for an empty entry
  uint32_t next = 0;    // next identifier to hand out
  uint16_t left = 0;    // identifiers reserved and not handed out
  uint16_t growth = 0;  // the next reservation is 4 to this power (at most 6)
};

// A read-only shared map of a file's header page, through which a refresh
// looks at the table block without a system call, and what the last full
// check took in. The stored bytes are kept only when they decode to exactly
// the tables and counters the file holds, and a look stands for "nothing to
// take in" only while the file still holds those same tables and counters:
// bytes put back by a rollback over a block taken in meanwhile, or a block
// taken in by another road (a commit's own check), send the next refresh
// to the full check. A file whose header page cannot be mapped always takes
// the full check.
class TableView {
 public:
  TableView() = default;
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;
  ~TableView() { Reset(); }

  enum class Look {
    kUnchanged,  // the stored bytes are the ones last noted, and the file holds what they decode to
    kChanged,    // anything else: the block is read in full
    kCut,        // the header page is gone from under the map (the file was cut short outside the system)
  };
  Look Compare(const InfobaseFile& f) const;
  bool Unchanged(const InfobaseFile& f) const { return Compare(f) == Look::kUnchanged; }
  // After a full check: keeps the stored bytes when they are the stored form
  // of what the file now holds (else the next look finds nothing kept).
  void Note(InfobaseFile& f);
  // Whether the block noted can no longer be undone by a recovery: no user
  // was saving once it had been noted, and the file still held it then.
  bool settled() const { return noted_ && settled_; }
  void set_settled(bool settled) { settled_ = settled; }
  // Unmaps and forgets.
  void Reset() noexcept;

 private:
  bool Map(InfobaseFile& f);

  const uint8_t* map_ = nullptr;     // the header page, kPageBytes read only; null when not mapped
  sys::FileId map_id_{};             // the file the map is of (the handle's file when it was made)
  bool noted_ = false;               // the fields below stand for the file's tables and counters
  bool settled_ = false;             // see settled()
  uint8_t stored_[kTableBytes] = {};  // the block's stored bytes as last noted
  uint32_t global_ = 0;              // the counters and tables those bytes decode to
  uint16_t groups_[kPageGroups] = {};
  BTreeRootTable roots_;
  StreamTable streams_;
};

// The open counts' index of a mode.
constexpr size_t ModeIndex(OpenMode mode) { return static_cast<size_t>(mode); }

struct SharedInfobaseFile : InfobaseFile {
  SharedInfobaseFile();
  ~SharedInfobaseFile();

  sys::FileId identity_key;                 // the file's device and inode: its key in the process table
  std::unique_ptr<LockObject> lock_object;  // coordinates with other processes; null until attached
  std::array<uint32_t, 4> slot_bitmap{};    // slots held by this process in modes 3 and 4
  bool bitmap_made = false;                 // slot_bitmap is in use (modes 3 and 4)
  std::array<uint32_t, 4> locking_slots{};  // slots of this process that put item locks into the
                                            // lock-control file since they were taken
  IdReservation ids[kIdTypes];              // reservation cache of IbFile_AllocateIds
  uint16_t open_counts[kOpenModes] = {};    // opens of this file in this process, per mode (ModeIndex)
  bool creating = false;                    // made by IbFile_CreateByName, not yet finished
  bool opened = false;                      // the open or create steps completed
  bool shadow = false;                      // the file kind is 1
  bool recovering = false;                  // a crashed user's save is being rolled back
  std::vector<RefreshHandler*> refresh_handlers;  // not owned, told in list order
  TableView table_view;                            // the refreshes' look at the table block
  OpenMode mode = OpenMode::kRead;                 // the mode this object holds
};

// ---- Creating, opening, sharing ----

// Makes a new file of the kind in mode 4 with its creating flag set (message
// 4109 when the process has that file open already). The new object is
// counted once in mode 4. A shadow (kind 1) is given its master: it carries
// the master's file identity and a unique identifier of its own, the next
// number of the master's shadow row (object type 3), or a random one when
// the master cannot give it.
// `security` gives the new file a pass phrase (header_page.h).
SharedInfobaseFile* IbFile_CreateByName(std::string_view name, uint32_t kind, std::string_view title,
                                        SharedInfobaseFile* master = nullptr,
                                        const SecurityRecord* security = nullptr);
// The process's object of the file, opened in `mode` when the process has
// none yet; the open is counted. The pass phrase in `security` is checked
// also when the process has the file open already.
SharedInfobaseFile* IbFile_OpenByName(std::string_view name, uint32_t kind, OpenMode mode,
                                      const SecurityRecord* security = nullptr);
// The process's object of the file `path` names (kind 0: any), or null.
SharedInfobaseFile* IbFile_Find(std::string_view path, uint32_t kind);
// Numbered stream 3 holds the set of all records of an infobase or shadow
// (its entry is made by the commit that finishes the file's creation, also
// while the set is empty). Stored: the number cannot be changed without a
// compatibility break.
inline constexpr uint16_t kAllRecordsStreamNumber = 3;
// False for an infobase or shadow whose stream table has no entry for
// stream 3: such a file is opened for reading only, and its access is
// never raised (true for other kinds and for a file being made).
bool IbFile_HasAllRecordsSet(const SharedInfobaseFile& f);
// One more open of an open file (messages 4110, 4111).
void IbFile_AddOpen(SharedInfobaseFile& f, OpenMode mode);
// One open less; the object is destroyed after its last open (and must not
// be used again). True when the process's registration of the file went.
bool IbFile_Release(SharedInfobaseFile& f, OpenMode mode);

// Whether a lock-control file name or backup-log mask names a file in the
// infobase's own folder (or below it): no root, no drive, no ".." step.
// The names are read from the file's state block, so a damaged or hostile
// file would otherwise choose where the engine makes a file.
bool IbFile_NameStaysInFolder(std::string_view name);
// Raises (class 1, literal text) when the state block's name of the kind
// ("lock control file name", "backup file name pattern") leaves the folder.
void IbFile_CheckStoredName(SharedInfobaseFile& f, std::string_view name, std::string_view what);
// Moves one open from `old_mode` to `new_mode`; false when refused.
bool IbFile_ChangeOpenMode(SharedInfobaseFile& f, OpenMode old_mode, OpenMode new_mode, uint32_t own_slot);
// Changes the file's access; false when refused.
bool IbFile_SetOpenMode(SharedInfobaseFile& f, OpenMode new_mode, uint32_t own_slot);
// Rereads the change counters and, with the flag, tells the handlers.
void IbFile_Refresh(SharedInfobaseFile& f, bool run_handlers);
void IbFile_AddRefreshHandler(SharedInfobaseFile& f, RefreshHandler* handler);
void IbFile_RemoveRefreshHandler(SharedInfobaseFile& f, RefreshHandler* handler);

// ---- Header fields ----

// The lock-control file name and the backup-log mask of the state block
// (either may be null), read without a lock.
void IbFile_GetControlFilePaths(SharedInfobaseFile& f, std::string* lock_name, std::string* backup_mask);
// Replaces them (either may be null) under the state-block lock; the block's
// before-image goes into `log`. A name of more than 23 characters or a mask
// of more than 29 is refused (class 1), never cut or spilled into the
// neighbouring field.
void IbFile_SetControlFilePaths(SharedInfobaseFile& f, const std::string_view* lock_name,
                                const std::string_view* backup_mask, BackupJournal* log);
// The title (at most 127 characters).
std::string IbFile_GetTitle(SharedInfobaseFile& f);
void IbFile_SetTitle(SharedInfobaseFile& f, std::string_view title);

// ---- Object identifiers ----

// The first of `count` consecutive identifiers of the type, all consumed.
uint32_t IbFile_AllocateIds(SharedInfobaseFile& f, uint32_t type, uint32_t count);
// The next identifier of the type, not consumed.
uint32_t IbFile_NextId(SharedInfobaseFile& f, uint32_t type);
// Raises the type's counter past an identifier of this file at or above it.
void IbFile_NoteUsedId(SharedInfobaseFile& f, uint32_t type, std::span<const uint32_t, 4> id);
// Forgets every unconsumed reservation (the ids stay used).
void IbFile_DropIdReservations(SharedInfobaseFile& f);

// ---- Pages ----

// The first page of a new run of `count` pages (the free list's head for one
// page); the file grows when the pages are written.
uint32_t IbFile_AllocatePages(SharedInfobaseFile& f, uint32_t count);
// Frees a run: the file is cut when the run ends it, else its pages are
// chained into the free list (the run's last page becomes the head). The
// chained pages carry `stamp` as their change stamp (a commit gives its own
// count), so that a reader whose snapshot is older takes one for a page
// changed since, not for damage.
void IbFile_FreePages(SharedInfobaseFile& f, uint32_t first, uint32_t count, uint32_t stamp = 0);
// The state block's page count and free-list head.
void IbFile_GetAllocation(SharedInfobaseFile& f, uint32_t* pages, uint32_t* head);
// Puts back a page count and free-list head read before pages were taken
// that nothing uses any more (an edit undone), and cuts the file to the
// count. The caller makes sure that nobody else has taken pages since. False,
// changing nothing, when they cannot be the file's earlier state (a larger
// count, or a list from the old head to the present one through pages
// outside the count or not freed).
bool IbFile_RestoreAllocation(SharedInfobaseFile& f, uint32_t pages, uint32_t head);

// ---- For tests ----

// The files the process table holds.
size_t IbFile_OpenFileCount();

}  // namespace kelto::store
