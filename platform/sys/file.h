// Files with the system's sharing and locking semantics. Several processes
// share one file and coordinate through it, so this layer gives Linux files
// the meaning the system's code was written against:
//
//  - Share modes. Every open says what it does (read, write) and what it lets
//    others do (share read, share write). An open that conflicts with another
//    open of the same file -- in any process, or through another handle of
//    this one -- fails with kErrorSharingViolation (32), as on the system.
//  - Byte-range locks are exclusive and belong to the handle that took them.
//    Locking a range that overlaps one held through any handle fails with
//    kErrorLockViolation (33); an unlock must name a locked range exactly
//    (else kErrorNotLocked, 158). Locks go when their handle is closed or
//    when the process ends, also when it is killed; closing one handle keeps
//    the locks of the others.
//  - A read or write into a range that another handle holds locked fails with
//    33 and moves nothing (the storage engine retries on it).
//  - A file that is open is neither deleted nor renamed under its users: the
//    attempt fails with 32.
//  - Flush makes the data durable, and the folder entry of a file that was
//    created since the last flush.
//
// How it is built: each handle is one open file description, and every lock
// is an open-file-description lock (F_OFD_SETLK), which the kernel ties to
// the description and drops when the last descriptor of it closes. Because
// such locks merge within one description, a process-wide table (keyed by
// device and inode) keeps the ranges held through every handle of this
// process and refuses overlaps itself. Share modes are shared locks on single
// bytes of a reserved area far beyond any data (kLockReserveBase); an open
// first takes its own bytes, then asks the kernel (F_OFD_GETLK) whether a
// conflicting byte is held by another description. That step runs under a
// gate (kLockByteGate, held only for it), and a refused open takes its bytes
// away before it leaves the gate: of two conflicting opens the first wins,
// and an open that is refused is never seen by any other. Deletion and
// renaming mark the file the same way, under the same gate, and test the
// "open" byte. A file that an open makes is made unnamed (O_TMPFILE) and
// given its name only once the open holds its bytes, so that no other open
// takes it first.
// A transfer holds the bytes it moves with a shared lock for as long as it
// runs (beside the handle's own locked ranges, which it may read and write):
// no other handle can lock them in the middle of a transfer, and a lock that
// meets such a hold waits for it a few milliseconds before it is refused.
//
// Limits: locks need a file system with open-file-description locks (local
// file systems; over network file systems they are as good as the server's
// lock support). A handle opened for reading holds write permission in the
// kernel where the file allows it, so that its locks can be exclusive; on a
// file it may not write, a lock is a shared lock that gives way to any other
// holder right after it is taken (two such lockers racing may both fail,
// never both succeed), and which transfers of other handles do not see. The
// gate is taken the same way by such handles.
// Where the file system cannot make unnamed files, a new file is made under
// its name; should another open take it before the maker holds it, the maker
// fails with 32 and removes the file unless that other open still holds it.
//
// Names are the file system's bytes, passed through unchanged; "/" is the only
// separator at this level (the path functions of the servers also read "\").
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::sys {

// ---- Reserved lock area ----
// Every process that shares a file must agree on these offsets: they cannot be
// changed without a compatibility break. Byte-range locks of callers must lie
// below kLockReserveBase (a range reaching beyond it is locked only up to it).
inline constexpr uint64_t kLockReserveBase = 0x7FFFFFFF00000000ull;
inline constexpr uint64_t kLockByteOpen = kLockReserveBase + 0;         // every open handle
inline constexpr uint64_t kLockByteReading = kLockReserveBase + 1;      // handles with read access
inline constexpr uint64_t kLockByteWriting = kLockReserveBase + 2;      // handles with write access
inline constexpr uint64_t kLockByteDenyRead = kLockReserveBase + 3;     // handles that do not share read
inline constexpr uint64_t kLockByteDenyWrite = kLockReserveBase + 4;    // handles that do not share write
inline constexpr uint64_t kLockByteRemoving = kLockReserveBase + 5;     // a delete or rename under way
inline constexpr uint64_t kLockByteGate = kLockReserveBase + 6;         // held while an open or removal tests

// ---- Open options ----

inline constexpr uint32_t kFileRead = 1;   // access: read
inline constexpr uint32_t kFileWrite = 2;  // access: write (with read: kFileRead | kFileWrite)

inline constexpr uint32_t kShareNone = 0;   // exclusive: others may neither read nor write
inline constexpr uint32_t kShareRead = 1;   // others may read
inline constexpr uint32_t kShareWrite = 2;  // others may write

enum class FileDisposition : uint8_t {
  kOpenExisting,      // the file must exist (kErrorFileNotFound, or kErrorPathNotFound)
  kCreateNew,         // the file must not exist (kErrorFileExists)
  kCreateAlways,      // made or emptied; an existing one leaves kErrorAlreadyExists as last error
  kOpenAlways,        // opened, made when missing
  kTruncateExisting,  // the file must exist and is emptied; needs write access
};

enum class FileHint : uint8_t { kNone, kRandom, kSequential };

struct FileOpenOptions {
  uint32_t access = kFileRead;                                 // kFileRead, kFileWrite
  uint32_t share = kShareRead | kShareWrite;                   // kShareRead, kShareWrite
  FileDisposition disposition = FileDisposition::kOpenExisting;
  FileHint hint = FileHint::kNone;                             // read-ahead advice
  bool write_through = false;                                  // every write reaches the disk
};

// A file's identity: the same file has the same identity under every name.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// ---- The file handle ----

// One open of a file. Used by one thread at a time; different handles may be
// used by different threads. Not copyable or movable: the process's lock
// table refers to the handle.
class File {
 public:
  File() = default;  // closed
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes

  // Opens `path`; closes this handle first when it is open. Answers 0, or
  // the Windows error code (also left as the last error): 32 when the share
  // modes conflict with another open of the file, 2 and 3 for a missing file
  // or folder, 80 when kCreateNew meets a file, 5 for a folder or no
  // permission, 206 for a name too long.
  uint32_t Open(std::string_view path, const FileOpenOptions& options);
  // Closes; the handle's locks and share modes go with it.
  void Close();

  bool is_open() const { return fd_ >= 0; }
  uint32_t access() const { return access_; }
  uint32_t share() const { return share_; }
  FileId id() const { return id_; }
  // Whether the open made the file (it did not exist before).
  bool created() const { return created_; }

  // ---- Reading and writing ----
  // Every call answers true when the system call succeeded and gives the
  // bytes moved through `done`; a read stops short only at the end of the
  // file. A range that another handle holds locked fails with 33 before
  // anything moves. Transfers at an offset leave the position after the last
  // byte moved, as the system's do. Failures set the last error.
  bool ReadAt(uint64_t offset, std::span<uint8_t> buffer, size_t& done);
  bool WriteAt(uint64_t offset, std::span<const uint8_t> buffer, size_t& done);
  bool Read(std::span<uint8_t> buffer, size_t& done);          // at the position
  bool Write(std::span<const uint8_t> buffer, size_t& done);   // at the position

  // Moves the position: method 0 from the start, 1 from the position, 2 from
  // the end. A position before the start fails with kErrorNegativeSeek (131).
  std::optional<uint64_t> Seek(int64_t distance, int method);
  uint64_t position() const { return position_; }
  std::optional<uint64_t> GetSize();
  // Sets the end of the file (longer or shorter); the position stays.
  bool SetSize(uint64_t size);
  // Writes the file's data to the disk, and its folder when the file was
  // made by this handle and its folder has not been synced since.
  bool Flush();

  // ---- Byte-range locks ----
  // Exclusive locks of [offset, offset + length). A zero length locks nothing
  // and conflicts with nothing, but must be unlocked like any other range.
  // Lock: 33 when any part is held through any handle; 87 for a range that
  // wraps past 2^64 or begins at or beyond kLockReserveBase. Unlock: 158
  // unless exactly this range is held through this handle.
  bool Lock(uint64_t offset, uint64_t length);
  bool Unlock(uint64_t offset, uint64_t length);
  // Whether Lock of the range would be refused now, found without taking
  // anything: a test that took the lock for a moment would refuse it to
  // another process locking or testing at the same moment. True when any
  // handle of this process (this one included) holds part of the range, or
  // another description holds a lock on it; a shared lock in the way is
  // waited for as Lock waits for it (a transfer hold goes within moments).
  // True for a range Lock refuses with 87, and when the kernel cannot tell.
  bool RangeLocked(uint64_t offset, uint64_t length);

  // ---- Ranges nobody locks ----
  // The users of a file may agree that no handle of it, in any process, ever
  // locks a byte at or beyond `offset`: a file format whose locks all lie in
  // its first pages. A transfer that lies wholly there then takes no hold
  // (nothing could lock its bytes under it, so the hold would guard against
  // nothing and cost two system calls and the process's table), and a Lock
  // through this handle that reaches there fails with 87, so that the
  // agreement is not broken from here. Until the handle closes; the default,
  // kLockReserveBase, holds every transfer.
  void SetLockFreeFrom(uint64_t offset);
  uint64_t lock_free_from() const { return lock_free_from_; }

 private:
  struct Span {
    uint64_t start;  // first byte
    uint64_t end;    // one past the last byte
  };

  bool TakeShareLocks(uint32_t& error);
  bool TakeAndTestShareBytes(uint32_t& error);
  bool TryLock(uint64_t offset, uint64_t length, bool& shared_in_way);
  bool HoldRange(uint64_t offset, uint64_t length, std::vector<Span>& held);
  void ReleaseHold(std::vector<Span>& held);
  void ReleaseTableEntries();

  int fd_ = -1;                 // the open file description, or -1 when closed
  int folder_fd_ = -1;          // the folder of a file made here, until it is synced; or -1
  bool writable_fd_ = false;    // fd_ was opened with write permission (exclusive locks)
  bool created_ = false;        // see created()
  uint32_t access_ = 0;         // kFileRead | kFileWrite granted
  uint32_t share_ = 0;          // kShareRead | kShareWrite granted to others
  FileId id_;                   // device and inode of the open file
  uint64_t position_ = 0;       // current position (the kernel's offset is not used)
  uint64_t lock_free_from_ = kLockReserveBase;  // no handle locks at or beyond it (SetLockFreeFrom)
  std::string path_;            // the name it was opened by (the kernel names a file made unnamed by its unnamed name)
};

// ---- For tests ----

// Called by every transfer below kLockReserveBase once it holds its range and
// before any byte moves (null: none), on the transferring thread; tests act
// in that moment as another process would.
using TransferProbe = void (*)(const File& file, uint64_t offset, size_t length, bool writing);
void SetTransferProbe(TransferProbe probe);

// ---- For tests: power cuts and injected I/O errors ----
// A simulation of what a power cut leaves on the disk, for tests of crash
// safety. While it runs, every write, size change and sync made through this
// process's handles is recorded per file, and every file made or deleted per
// folder. A file's recorded changes go once it is synced (Flush), the names
// of a folder once the folder is synced (the Flush of a file made there,
// MoveFile). An image (PowerCut_Image) is a copy of a folder as the disk
// would hold it after a cut at that moment: what was synced stays; each
// change made since its file's last sync is, by a seeded random choice,
// dropped, kept or torn (a random part of its sectors reaches the disk), replayed in the order made; of a folder's names made or deleted
// since its last sync, a random first part stays and the rest are undone (a
// new file vanishes, a deleted one is back with its contents as the cut
// leaves them). The cut itself is the caller's: it takes its images and then
// ends, and the next open of an image recovers.
// Injected errors make the Nth call of a kind fail (once, or from then on).
// When the simulation does not run, every file operation costs one relaxed
// atomic load more and writes as before. Writes of other processes, and of
// this process before the start, count as synced.
enum class FaultKind : uint8_t {
  kNone,
  kWrite,     // WriteAt fails with 29 and moves nothing
  kSync,      // Flush fails with 29; the changes stay unsynced
  kRead,      // ReadAt fails with 30 and moves nothing
  kTruncate,  // SetSize, and the emptying at an open, fail with 29
  kDiskFull,  // from the Nth write on, every write or SetSize that makes a file larger fails with 112
};

struct PowerCutOptions {
  // Called at the start of every Flush, before anything is synced, with the
  // number of that sync since the start (from 1): the moment for a test to
  // take its images. Null: none.
  void (*on_sync)(uint64_t number) = nullptr;
  // The unit a torn write keeps or loses whole: 512 for disks that write
  // single sectors atomically, 4096 for disks of 4096-byte physical sectors.
  uint32_t sector_bytes = 512;
  FaultKind fault = FaultKind::kNone;  // what fails
  uint64_t fault_at = 0;               // at the Nth call of its kind (writes for kDiskFull), from 1
  bool fault_persists = false;         // every later call of the kind fails too
};

// The calls of each kind since the start, for choosing where to fail.
struct PowerCutCounts {
  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t reads = 0;
  uint64_t truncates = 0;
  uint64_t faults = 0;  // calls made to fail
};

// One recorded operation, in the order made: the trace a test reads to check
// the order of writes and syncs.
struct PowerCutEvent {
  enum Kind : uint8_t { kWrite, kSetSize, kSync, kCreate, kDelete, kFolderSync } kind;
  std::string path;     // the file's (or, for kFolderSync, the folder's) absolute name
  uint64_t offset = 0;  // kWrite: first byte; kSetSize: the new size
  uint64_t length = 0;  // kWrite: bytes written
};

// Starts recording (a run under way is dropped first).
void PowerCut_Start(const PowerCutOptions& options);
// Stops recording and forgets what was recorded.
void PowerCut_Stop();
bool PowerCut_Running();
PowerCutCounts PowerCut_Counts();
std::vector<PowerCutEvent> PowerCut_Trace();
// Makes `to_folder` (which must not exist) hold the regular files of
// `folder` as a cut now would leave them, with the choices of `seed`; files
// of other folders are not copied. False with the last error set on a
// failure of the file system.
bool PowerCut_Image(std::string_view folder, std::string_view to_folder, uint64_t seed);

// ---- Operations on names ----

// Deletes a file: 32 while any handle has it open, 2 or 3 when it is missing,
// 5 for a folder. Answers true on success; failures set the last error.
bool DeleteFile(std::string_view path);
// Renames a file or folder: 32 while the file (or, with `replace`, the file it
// replaces) is open, 183 when `to` exists and `replace` is false, 17 across
// file systems. Both folders are synced afterwards.
bool MoveFile(std::string_view from, std::string_view to, bool replace);

// The identity of the file a name refers to (following symbolic links).
std::optional<FileId> GetFileId(std::string_view path);
// True when both names refer to one file (same device and inode).
bool SameFile(std::string_view a, std::string_view b);
// The file system that holds `path`, or would hold it: the device of the
// path or of its nearest existing parent folder.
std::optional<uint64_t> VolumeId(std::string_view path);

// The absolute form of `path`, parsed without asking the file system: the
// current folder in front of a relative name, "." and empty components
// dropped, ".." taking away the component before it. Null with 206 when the
// result would not fit a system path (PATH_MAX), or with the error of the
// current folder.
std::optional<std::string> FullPathName(std::string_view path);

}  // namespace kelto::sys
