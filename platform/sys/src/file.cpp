#include "platform/sys/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/sys/last_error.h"

namespace kelto::sys {

namespace {

// ---- The process's table of held byte ranges ----

struct HeldRange {
  const File* owner;  // the handle that took the lock
  uint64_t offset;
  uint64_t length;    // 0 for an empty range, which conflicts with nothing
};

struct LockTable {
  std::mutex mutex;                                // guards held
  std::map<FileId, std::vector<HeldRange>> held;   // ranges per file, of every handle of the process
};

// Never destroyed: handles of static objects may still close while the
// process exits.
LockTable& Table() {
  static LockTable* table = new LockTable;
  return *table;
}

bool Overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  return a_len != 0 && b_len != 0 && a < b + b_len && b < a + a_len;
}

// ---- Helpers ----

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

bool FailErrno(int err = errno) {
  SetLastErrorFromErrno(err);
  return false;
}

// A name as the kernel takes it, or false with the last error set.
bool KernelPath(std::string_view path, std::string& out) {
  if (path.empty()) return Fail(kErrorPathNotFound);
  if (path.find('\0') != std::string_view::npos) return Fail(kErrorInvalidName);
  if (path.size() >= PATH_MAX) return Fail(kErrorFilenameExcedRange);
  out.assign(path);
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The system tells a missing file (2) from a missing folder (3).
uint32_t MissingCode(const std::string& path) {
  struct stat st;
  if (stat(FolderOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
  return kErrorFileNotFound;
}

bool FailMissing(int err, const std::string& path) {
  if (err == ENOENT) return Fail(MissingCode(path));
  return FailErrno(err);
}

int RangeLock(int fd, short type, uint64_t start, uint64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  return fcntl(fd, F_OFD_SETLK, &fl);
}

// 1 when a description other than fd's holds a lock on the range, 0 when
// none does, -1 when the kernel cannot tell.
int HeldByOther(int fd, uint64_t start, uint64_t length) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;  // conflicts with every lock of another description
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

// The kind of a lock that another description holds on the range: F_UNLCK
// when there is none, F_RDLCK or F_WRLCK, -1 when the kernel cannot tell.
int ConflictType(int fd, uint64_t start, uint64_t length) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type;
}

FileId IdOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void SleepMs(long ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// How often an open or a removal starts again when it met the other in the
// middle of its work, 1 ms apart: removals are quick, so this only matters
// under contention.
constexpr int kRaceRounds = 1000;

// How long a taker waits for the gate (kLockByteGate) before giving up with
// 32. The gate is held for a few system calls at a time and goes with its
// holder's description, also when the holder is killed.
constexpr int64_t kGateWaitNs = 5'000'000'000;

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A short pause of 20-150 us. The spread keeps two gate takers without write
// permission, which give way to each other, from meeting again in step.
void GateBackoff() {
  static thread_local uint32_t state =
      static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(gettid());
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  struct timespec ts = {0, static_cast<long>(20'000 + state % 130'000)};
  nanosleep(&ts, nullptr);
}

// Takes the gate through `fd` for the take-and-test step of an open or a
// removal, so that no other open or removal of the file sees the bytes of an
// attempt that is about to be refused. A description with write permission
// takes it as an exclusive lock; one without holds a shared lock and gives
// way to any other holder, as its byte-range locks do. False with `error`
// set when the kernel refuses or the wait runs out (32).
bool EnterGate(int fd, bool writable, uint32_t& error) {
  const int64_t deadline = MonotonicNs() + kGateWaitNs;
  for (;;) {
    if (RangeLock(fd, writable ? F_WRLCK : F_RDLCK, kLockByteGate, 1) == 0) {
      if (writable) return true;
      int held = HeldByOther(fd, kLockByteGate, 1);
      if (held == 0) return true;
      int err = errno;
      RangeLock(fd, F_UNLCK, kLockByteGate, 1);
      if (held < 0) {
        error = ErrorFromErrno(err);
        return false;
      }
    } else if (errno != EAGAIN && errno != EACCES) {
      error = ErrorFromErrno(errno);
      return false;
    }
    if (MonotonicNs() >= deadline) {
      error = kErrorSharingViolation;
      return false;
    }
    GateBackoff();
  }
}

void LeaveGate(int fd) { RangeLock(fd, F_UNLCK, kLockByteGate, 1); }

// A descriptor for marking `path` as being removed, after testing that no
// handle has it open: >= 0 on success (the caller closes it after the
// removal), -1 with the last error set, -2 when the file is not ours to test
// (unreadable: it is removed without the test).
int MarkForRemoval(const std::string& path) {
  for (int round = 0; round < kRaceRounds; ++round) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) return -2;
      FailMissing(errno, path);
      return -1;
    }
    uint32_t error = 0;
    if (!EnterGate(fd, false, error)) {
      close(fd);
      Fail(error);
      return -1;
    }
    if (RangeLock(fd, F_RDLCK, kLockByteRemoving, 1) != 0 || HeldByOther(fd, kLockByteOpen, 1) != 0) {
      RangeLock(fd, F_UNLCK, kLockByteRemoving, 1);
      LeaveGate(fd);
      close(fd);
      Fail(kErrorSharingViolation);
      return -1;
    }
    LeaveGate(fd);
    // The name must still lead to the file we marked.
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_name) == 0 &&
        IdOf(by_fd) == IdOf(by_name))
      return fd;
    close(fd);
  }
  Fail(kErrorSharingViolation);
  return -1;
}

// Removes the file `id` that an open made under `path` and then could not
// keep, unless another handle has it open by now. Leaves the last error.
void RemoveUnusedMade(const std::string& path, FileId id) {
  uint32_t saved = GetLastError();
  int mark = MarkForRemoval(path);
  struct stat st;
  if (mark >= 0 && fstat(mark, &st) == 0 && IdOf(st) == id) unlink(path.c_str());
  if (mark >= 0) close(mark);
  SetLastError(saved);
}

// Gives the unnamed file behind `fd` the name `path`; fails with EEXIST when
// the name is taken.
bool LinkUnnamed(int fd, const std::string& path) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  // Without /proc; needs the right to link by descriptor.
  return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}


// ---- The power-cut simulation (tests only) ----
//
// A change is recorded with the bytes it overwrote, so that the state of the
// last sync can be had back from the file as it stands: undoing a file's
// changes newest first gives it, and replaying a chosen part of them oldest
// first gives what the disk would hold after a cut.

struct CutChange {
  bool resize = false;          // a size change (else a write)
  uint64_t offset = 0;          // write: first byte; size change: the new size
  uint64_t size_before = 0;     // the file's size before the change
  std::vector<uint8_t> before;  // what the change overwrote or cut off, within size_before
  std::vector<uint8_t> data;    // write: the bytes written
};

struct CutFile {
  std::string path;                // absolute name, as the file system has it
  std::vector<CutChange> changes;  // since the file's last sync
  bool deleted = false;            // deleted while recording
  std::vector<uint8_t> content;    // when deleted: what it held then
};

struct NameChange {
  bool create = false;            // made (else deleted)
  std::string path;               // absolute name
  std::shared_ptr<CutFile> file;  // the file it named
};

struct CutRun {
  std::mutex mutex;  // guards the rest; held across a recorded transfer
  PowerCutOptions options;
  PowerCutCounts counts;
  std::map<FileId, std::shared_ptr<CutFile>> files;        // files that exist, by identity
  std::map<std::string, std::vector<NameChange>> names;   // per folder, since its last sync
  std::vector<PowerCutEvent> trace;
};

std::atomic<CutRun*> g_cut{nullptr};  // the run under way, or null
std::unique_ptr<CutRun> g_cut_owner;   // owns *g_cut

// The absolute name behind a descriptor, from the kernel.
std::string FdPath(int fd) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = readlink(proc, buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string out(buf, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    out.resize(out.size() - kDeleted.size());
  return out;
}

// The canonical absolute form of a folder name, as FdPath gives it.
std::string RealFolder(const std::string& folder) {
  char buf[PATH_MAX];
  if (realpath(folder.c_str(), buf) == nullptr) return folder;
  return buf;
}

// The absolute name of a file, its folder as the kernel names it.
std::string AbsoluteName(const std::string& path) {
  return RealFolder(FolderOf(path)) + "/" + path.substr(path.find_last_of('/') + 1);
}

uint64_t FdSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Bytes [offset, offset + length) of the file, as far as they exist.
std::vector<uint8_t> FdBytes(int fd, uint64_t offset, uint64_t length) {
  const uint64_t size = FdSize(fd);
  std::vector<uint8_t> out;
  if (offset >= size) return out;
  out.resize(static_cast<size_t>(std::min(length, size - offset)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// The record of the file behind fd, made on its first change. Under the
// run's mutex.
CutFile& CutRecord(CutRun& run, const FileId& id, const std::string& name) {
  std::shared_ptr<CutFile>& file = run.files[id];
  if (!file) {
    file = std::make_shared<CutFile>();
    file->path = AbsoluteName(name);
  }
  return *file;
}

// Counts a call of `kind` and answers whether it is to fail.
bool CutFault(CutRun& run, FaultKind kind, uint64_t count) {
  const PowerCutOptions& o = run.options;
  if (o.fault != kind || o.fault_at == 0) return false;
  const bool fails = count == o.fault_at || (o.fault_persists && count > o.fault_at);
  if (fails) ++run.counts.faults;
  return fails;
}

void Trace(CutRun& run, PowerCutEvent::Kind kind, std::string path, uint64_t offset = 0, uint64_t length = 0) {
  run.trace.push_back(PowerCutEvent{kind, std::move(path), offset, length});
}

// The folder's names made or deleted since its last sync are on the disk.
void CutFolderSynced(CutRun& run, const std::string& folder) {
  run.names.erase(folder);
  Trace(run, PowerCutEvent::kFolderSync, folder);
}

// The contents a cut leaves of a file that holds `now`: its changes undone
// newest first, then replayed oldest first as the choices of `rng` say.
std::vector<uint8_t> CutContents(std::vector<uint8_t> now, const CutFile& file, uint64_t sector,
                                 std::mt19937_64& rng) {
  for (auto c = file.changes.rbegin(); c != file.changes.rend(); ++c) {
    const uint64_t at = c->offset;  // where the overwritten or cut-off bytes began
    if (!c->before.empty()) {
      if (now.size() < at + c->before.size()) now.resize(at + c->before.size());
      std::copy(c->before.begin(), c->before.end(), now.begin() + static_cast<ptrdiff_t>(at));
    }
    now.resize(c->size_before);
  }
  for (const CutChange& c : file.changes) {
    const uint64_t choice = rng() % 3;  // 0 dropped, 1 kept, 2 torn
    if (choice == 0) continue;
    if (c.resize) {
      now.resize(c.offset);
      continue;
    }
    const uint64_t end = c.offset + c.data.size();
    if (now.size() < end) now.resize(end);  // the size may reach the disk before the data
    for (uint64_t s = c.offset - c.offset % sector; s < end; s += sector) {
      if (choice == 2 && (rng() & 1) == 0) continue;
      const uint64_t from = std::max(s, c.offset), to = std::min(s + sector, end);
      std::copy(c.data.begin() + static_cast<ptrdiff_t>(from - c.offset),
                c.data.begin() + static_cast<ptrdiff_t>(to - c.offset),
                now.begin() + static_cast<ptrdiff_t>(from));
    }
  }
  return now;
}

// SetSize and the emptying at an open while the simulation runs: counted,
// perhaps failed, and recorded with the bytes cut off. Under the run's mutex.
bool CutResize(CutRun& run, int fd, const FileId& id, const std::string& name, uint64_t size) {
  const PowerCutOptions& o = run.options;
  const uint64_t count = ++run.counts.truncates;
  if (CutFault(run, FaultKind::kTruncate, count)) return Fail(kErrorWriteFault);
  CutChange change;
  change.resize = true;
  change.offset = size;
  change.size_before = FdSize(fd);
  if (o.fault == FaultKind::kDiskFull && o.fault_at != 0 && run.counts.writes >= o.fault_at &&
      size > change.size_before) {
    ++run.counts.faults;
    return Fail(kErrorDiskFull);
  }
  change.before = FdBytes(fd, size, UINT64_MAX);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return FailErrno();
  CutFile& file = CutRecord(run, id, name);
  Trace(run, PowerCutEvent::kSetSize, file.path, size);
  file.changes.push_back(std::move(change));
  return true;
}

std::vector<uint8_t> PathBytes(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  out = FdBytes(fd, 0, UINT64_MAX);
  close(fd);
  return out;
}
}  // namespace

// ---- File ----

File::~File() { Close(); }

uint32_t File::Open(std::string_view path_text, const FileOpenOptions& options) {
  Close();
  std::string path;
  if (!KernelPath(path_text, path)) return GetLastError();
  const bool want_write = (options.access & kFileWrite) != 0;
  const FileDisposition disposition = options.disposition;
  if (disposition == FileDisposition::kTruncateExisting && !want_write) {
    SetLastError(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  const int common = O_CLOEXEC | O_NOCTTY | (options.write_through ? O_DSYNC : 0);
  const bool may_create = disposition == FileDisposition::kCreateNew ||
                          disposition == FileDisposition::kCreateAlways ||
                          disposition == FileDisposition::kOpenAlways;

  // Opens with the given creation flags: with write permission when the file
  // allows it even for reading, so that its locks can be exclusive.
  auto open_fd = [&](int create_flags, bool& writable) {
    int fd = open(path.c_str(), O_RDWR | common | create_flags, 0666);
    writable = fd >= 0;
    if (fd < 0 && !want_write &&
        (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
      fd = open(path.c_str(), O_RDONLY | common | create_flags, 0666);
    return fd;
  };

  // A file is made unnamed and named only once this open holds it, so that
  // no other open can take the new file first; file systems without unnamed
  // files make it under its name.
  bool unnamed_ok = may_create;
  for (int round = 0; round < kRaceRounds; ++round) {
    bool writable = false;
    bool created = false;
    bool unnamed = false;
    int fd = -1;
    if (may_create) {
      if (disposition != FileDisposition::kCreateNew) {
        fd = open_fd(0, writable);
        if (fd < 0 && errno != ENOENT) {
          FailMissing(errno, path);
          return GetLastError();
        }
      }
      if (fd < 0 && unnamed_ok) {
        fd = open(FolderOf(path).c_str(), O_TMPFILE | O_RDWR | common, 0666);
        unnamed = created = writable = fd >= 0;
        if (fd < 0) unnamed_ok = false;
      }
      if (fd < 0) {
        fd = open_fd(O_CREAT | O_EXCL, writable);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST && disposition != FileDisposition::kCreateNew) continue;
      }
    } else {
      fd = open_fd(0, writable);
    }
    if (fd < 0) {
      FailMissing(errno, path);
      return GetLastError();
    }
    struct stat st;
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || S_ISDIR(st.st_mode)) {
      uint32_t code = stated ? kErrorAccessDenied : ErrorFromErrno(errno);
      close(fd);
      SetLastError(code);
      return code;
    }
    fd_ = fd;
    path_ = path;
    writable_fd_ = writable;
    access_ = options.access & (kFileRead | kFileWrite);
    share_ = options.share & (kShareRead | kShareWrite);
    id_ = IdOf(st);
    uint32_t error = 0;
    if (!TakeShareLocks(error)) {
      Close();
      // Only where the file was made under its name can another open have
      // taken it in the meantime.
      if (created && !unnamed) RemoveUnusedMade(path, IdOf(st));
      if (error == 0) {  // a removal is under way: look again in a moment
        SleepMs(1);
        continue;
      }
      SetLastError(error);
      return error;
    }
    if (unnamed && !LinkUnnamed(fd_, path)) {
      int err = errno;
      Close();
      if (err != EEXIST) {
        unnamed_ok = false;  // make it under its name, which reports the error
        continue;
      }
      if (disposition == FileDisposition::kCreateNew) {
        SetLastError(kErrorFileExists);
        return kErrorFileExists;
      }
      continue;  // made meanwhile: open it
    }
    // A removal that finished before our marks were up took the name away.
    struct stat by_name;
    if (stat(path.c_str(), &by_name) != 0 || IdOf(by_name) != id_) {
      Close();
      continue;
    }
    const bool truncate = (disposition == FileDisposition::kCreateAlways && !created) ||
                          disposition == FileDisposition::kTruncateExisting;
    if (truncate) {
      CutRun* run = g_cut.load(std::memory_order_relaxed);
      bool emptied = false;
      uint32_t code = kErrorAccessDenied;
      if (writable_fd_ && run) {
        std::lock_guard<std::mutex> guard(run->mutex);
        emptied = CutResize(*run, fd_, id_, path_, 0);
        code = GetLastError();
      } else if (writable_fd_) {
        emptied = ftruncate(fd_, 0) == 0;
        code = ErrorFromErrno(errno);
      }
      if (!emptied) {
        Close();
        SetLastError(code);
        return code;
      }
    }
    if (options.hint != FileHint::kNone)
      posix_fadvise(fd_, 0, 0,
                    options.hint == FileHint::kRandom ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
    created_ = created;
    if (created) folder_fd_ = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (CutRun* run = g_cut.load(std::memory_order_relaxed); run && created) {
      std::lock_guard<std::mutex> guard(run->mutex);
      CutFile& file = CutRecord(*run, id_, path_);
      Trace(*run, PowerCutEvent::kCreate, file.path);
      run->names[FolderOf(file.path)].push_back(NameChange{true, file.path, run->files[id_]});
    }
    // As on the system, opening an existing file with a creating disposition
    // succeeds and says so in the last error.
    SetLastError(may_create && !created ? kErrorAlreadyExists : kErrorSuccess);
    return 0;
  }
  SetLastError(kErrorSharingViolation);
  return kErrorSharingViolation;
}

// Publishes this open's bytes first, then looks for conflicting bytes of other
// descriptions, all under the gate; a refused open takes its bytes away before
// it leaves the gate. False with `error` 32 on a conflict (or the kernel's
// error), with `error` 0 when a removal of the file is under way.
bool File::TakeShareLocks(uint32_t& error) {
  if (!EnterGate(fd_, writable_fd_, error)) return false;
  bool ok = TakeAndTestShareBytes(error);
  if (!ok) RangeLock(fd_, F_UNLCK, kLockByteOpen, kLockByteDenyWrite - kLockByteOpen + 1);
  LeaveGate(fd_);
  return ok;
}

bool File::TakeAndTestShareBytes(uint32_t& error) {
  const bool reads = (access_ & kFileRead) != 0, writes = (access_ & kFileWrite) != 0;
  const bool deny_read = (share_ & kShareRead) == 0, deny_write = (share_ & kShareWrite) == 0;
  const struct {
    bool take;
    uint64_t byte;
  } mine[] = {{true, kLockByteOpen},
              {reads, kLockByteReading},
              {writes, kLockByteWriting},
              {deny_read, kLockByteDenyRead},
              {deny_write, kLockByteDenyWrite}};
  for (const auto& m : mine) {
    if (m.take && RangeLock(fd_, F_RDLCK, m.byte, 1) != 0) {
      error = ErrorFromErrno(errno);
      return false;
    }
  }
  // What this open does must be allowed by every other open, and what every
  // other open does must be allowed by this one.
  const struct {
    bool test;
    uint64_t byte;
  } conflicts[] = {{reads, kLockByteDenyRead},
                   {writes, kLockByteDenyWrite},
                   {deny_read, kLockByteReading},
                   {deny_write, kLockByteWriting}};
  for (const auto& c : conflicts) {
    if (!c.test) continue;
    int held = HeldByOther(fd_, c.byte, 1);
    if (held != 0) {
      error = held > 0 ? kErrorSharingViolation : ErrorFromErrno(errno);
      return false;
    }
  }
  int removing = HeldByOther(fd_, kLockByteRemoving, 1);
  if (removing != 0) {
    error = removing > 0 ? 0 : ErrorFromErrno(errno);
    return false;
  }
  return true;
}

void File::Close() {
  if (fd_ >= 0) {
    ReleaseTableEntries();
    close(fd_);  // the kernel drops the description's locks with it
  }
  if (folder_fd_ >= 0) close(folder_fd_);
  fd_ = folder_fd_ = -1;
  writable_fd_ = created_ = false;
  access_ = share_ = 0;
  lock_free_from_ = kLockReserveBase;
  id_ = FileId{};
  position_ = 0;
  path_.clear();
}

void File::ReleaseTableEntries() {
  LockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.held.find(id_);
  if (it == table.held.end()) return;
  std::erase_if(it->second, [this](const HeldRange& r) { return r.owner == this; });
  if (it->second.empty()) table.held.erase(it);
}

// ---- Transfers ----
//
// A read or write into a range that another description holds locked fails
// with 33 and moves nothing. Testing for such locks first (F_OFD_GETLK) and
// transferring afterwards would leave a gap in which another process takes a
// lock and then finds the transfer landing inside it. So a transfer holds its
// range itself for as long as it runs: a shared lock, which every exclusive
// lock of another description refuses and is refused by, while transfers of
// several descriptions (shared against shared) still run side by side.
//
// The hold covers only the parts of the range that this handle does not hold
// locked itself: locks of one description merge, so a hold laid over the
// handle's own exclusive lock would turn that part shared and take it away
// when the hold goes. A handle may read and write inside its own ranges.

namespace {

std::atomic<TransferProbe> g_transfer_probe{nullptr};

}  // namespace

void SetTransferProbe(TransferProbe probe) { g_transfer_probe.store(probe); }

// Holds the parts of [offset, offset + length) that the handle does not lock
// itself, so that no other description can lock them until ReleaseHold.
// False with 33 when another description holds a lock there. When the
// kernel cannot take the hold for another reason the transfer goes ahead
// unheld, as it would without locks.
bool File::HoldRange(uint64_t offset, uint64_t length, std::vector<Span>& held) {
  held.clear();
  if (length == 0 || offset >= kLockReserveBase || offset >= lock_free_from_) return true;
  const uint64_t end = offset + length < offset ? kLockReserveBase
                                                : std::min<uint64_t>(offset + length, kLockReserveBase);
  std::vector<Span> own;
  {
    LockTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.held.find(id_);
    if (it != table.held.end()) {
      for (const HeldRange& r : it->second)
        if (r.owner == this && Overlap(r.offset, r.length, offset, end - offset))
          own.push_back(Span{r.offset, r.offset + r.length});
    }
  }
  std::sort(own.begin(), own.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<Span> gaps;
  uint64_t at = offset;
  for (const Span& r : own) {
    if (r.start > at) gaps.push_back(Span{at, r.start});
    at = std::max(at, r.end);
  }
  if (at < end) gaps.push_back(Span{at, end});
  for (const Span& gap : gaps) {
    if (RangeLock(fd_, F_RDLCK, gap.start, gap.end - gap.start) == 0) {
      held.push_back(gap);
      continue;
    }
    if (errno != EAGAIN && errno != EACCES) continue;
    ReleaseHold(held);
    return Fail(kErrorLockViolation);
  }
  return true;
}

void File::ReleaseHold(std::vector<Span>& held) {
  for (const Span& span : held) RangeLock(fd_, F_UNLCK, span.start, span.end - span.start);
  held.clear();
}

bool File::ReadAt(uint64_t offset, std::span<uint8_t> buffer, size_t& done) {
  done = 0;
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  if ((access_ & kFileRead) == 0) return Fail(kErrorAccessDenied);
  if (CutRun* run = g_cut.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> guard(run->mutex);
    if (CutFault(*run, FaultKind::kRead, ++run->counts.reads)) return Fail(kErrorReadFault);
  }
  std::vector<Span> held;
  if (!HoldRange(offset, buffer.size(), held)) return false;
  if (TransferProbe probe = g_transfer_probe.load(); probe && !held.empty())
    probe(*this, offset, buffer.size(), false);
  bool ok = true;
  int err = 0;
  while (done < buffer.size()) {
    ssize_t n = pread(fd_, buffer.data() + done, buffer.size() - done,
                      static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  ReleaseHold(held);
  position_ = offset + done;
  return ok || FailErrno(err);
}

bool File::WriteAt(uint64_t offset, std::span<const uint8_t> buffer, size_t& done) {
  done = 0;
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  if ((access_ & kFileWrite) == 0) return Fail(kErrorAccessDenied);
  CutRun* run = g_cut.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> recording;
  CutChange change;
  if (run) {
    recording = std::unique_lock<std::mutex>(run->mutex);
    const uint64_t count = ++run->counts.writes;
    if (CutFault(*run, FaultKind::kWrite, count)) return Fail(kErrorWriteFault);
    change.size_before = FdSize(fd_);
    const PowerCutOptions& o = run->options;
    if (o.fault == FaultKind::kDiskFull && o.fault_at != 0 && count >= o.fault_at &&
        offset + buffer.size() > change.size_before) {
      ++run->counts.faults;
      return Fail(kErrorDiskFull);
    }
    change.offset = offset;
    change.before = FdBytes(fd_, offset, buffer.size());
  }
  std::vector<Span> held;
  if (!HoldRange(offset, buffer.size(), held)) return false;
  if (TransferProbe probe = g_transfer_probe.load(); probe && !held.empty())
    probe(*this, offset, buffer.size(), true);
  uint32_t error = 0;
  while (done < buffer.size()) {
    ssize_t n = pwrite(fd_, buffer.data() + done, buffer.size() - done,
                       static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? ErrorFromErrno(errno) : kErrorDiskFull;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ReleaseHold(held);
  position_ = offset + done;
  if (run && done > 0) {
    change.before.resize(std::min<size_t>(change.before.size(), done));
    change.data.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(done));
    CutFile& file = CutRecord(*run, id_, path_);
    Trace(*run, PowerCutEvent::kWrite, file.path, offset, done);
    file.changes.push_back(std::move(change));
  }
  return error == 0 || Fail(error);
}

bool File::Read(std::span<uint8_t> buffer, size_t& done) { return ReadAt(position_, buffer, done); }

bool File::Write(std::span<const uint8_t> buffer, size_t& done) {
  return WriteAt(position_, buffer, done);
}

std::optional<uint64_t> File::Seek(int64_t distance, int method) {
  if (fd_ < 0) {
    SetLastError(kErrorInvalidHandle);
    return std::nullopt;
  }
  int64_t origin = 0;
  if (method == 1) {
    origin = static_cast<int64_t>(position_);
  } else if (method == 2) {
    std::optional<uint64_t> size = GetSize();
    if (!size) return std::nullopt;
    origin = static_cast<int64_t>(*size);
  } else if (method != 0) {
    SetLastError(kErrorInvalidParameter);
    return std::nullopt;
  }
  int64_t target;
  if (__builtin_add_overflow(origin, distance, &target) || target < 0) {
    SetLastError(kErrorNegativeSeek);
    return std::nullopt;
  }
  position_ = static_cast<uint64_t>(target);
  return position_;
}

std::optional<uint64_t> File::GetSize() {
  struct stat st;
  if (fd_ < 0) {
    SetLastError(kErrorInvalidHandle);
    return std::nullopt;
  }
  if (fstat(fd_, &st) != 0) {
    SetLastErrorFromErrno();
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

bool File::SetSize(uint64_t size) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  if ((access_ & kFileWrite) == 0 || !writable_fd_) return Fail(kErrorAccessDenied);
  if (size > static_cast<uint64_t>(INT64_MAX)) return Fail(kErrorInvalidParameter);
  if (CutRun* run = g_cut.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> guard(run->mutex);
    return CutResize(*run, fd_, id_, path_, size);
  }
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return FailErrno();
  return true;
}



bool File::Flush() {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  CutRun* run = g_cut.load(std::memory_order_relaxed);
  if (run) {
    uint64_t number;
    void (*on_sync)(uint64_t);
    {
      std::lock_guard<std::mutex> guard(run->mutex);
      number = ++run->counts.syncs;
      on_sync = run->options.on_sync;
    }
    if (on_sync) on_sync(number);
    std::lock_guard<std::mutex> guard(run->mutex);
    if (CutFault(*run, FaultKind::kSync, number)) return Fail(kErrorWriteFault);
  }
  if (fdatasync(fd_) != 0 && errno != EINVAL) return FailErrno();
  if (run) {
    std::lock_guard<std::mutex> guard(run->mutex);
    CutFile& file = CutRecord(*run, id_, path_);
    file.changes.clear();
    Trace(*run, PowerCutEvent::kSync, file.path);
  }
  if (folder_fd_ >= 0) {
    if (fsync(folder_fd_) != 0 && errno != EINVAL) return FailErrno();
    if (run) {
      std::lock_guard<std::mutex> guard(run->mutex);
      CutFolderSynced(*run, FdPath(folder_fd_));
    }
    close(folder_fd_);
    folder_fd_ = -1;
  }
  return true;
}

// How long a lock waits for a shared lock in its way to go, should that be
// another description's transfer hold (see HoldRange): a few yields, then
// short sleeps, 20 ms in all. A shared lock that outlasts it is a lock.
constexpr int kHoldYields = 10;
constexpr int kHoldSleeps = 100;
constexpr long kHoldSleepNs = 200'000;

void File::SetLockFreeFrom(uint64_t offset) { lock_free_from_ = std::min(offset, kLockReserveBase); }

bool File::Lock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  if (offset + length < offset || offset >= kLockReserveBase) return Fail(kErrorInvalidParameter);
  if (lock_free_from_ < kLockReserveBase && length != 0 && offset + length > lock_free_from_)
    return Fail(kErrorInvalidParameter);
  for (int round = 0;; ++round) {
    bool shared_in_way = false;
    if (TryLock(offset, length, shared_in_way)) return true;
    if (!shared_in_way || round >= kHoldYields + kHoldSleeps) return false;
    if (round < kHoldYields) {
      sched_yield();
    } else {
      struct timespec ts = {0, kHoldSleepNs};
      nanosleep(&ts, nullptr);
    }
  }
}

// One attempt. On a refusal `shared_in_way` tells whether the lock in the way
// is a shared one (a transfer hold, or the lock of a handle without write
// permission) rather than another handle's exclusive lock.
bool File::TryLock(uint64_t offset, uint64_t length, bool& shared_in_way) {
  LockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  std::vector<HeldRange>& ranges = table.held[id_];
  for (const HeldRange& r : ranges)
    if (Overlap(r.offset, r.length, offset, length)) return Fail(kErrorLockViolation);
  if (length != 0) {
    uint64_t end = std::min(offset + length, kLockReserveBase);
    if (RangeLock(fd_, writable_fd_ ? F_WRLCK : F_RDLCK, offset, end - offset) != 0) {
      int err = errno;
      if (ranges.empty()) table.held.erase(id_);
      if (err != EACCES && err != EAGAIN) return FailErrno(err);
      shared_in_way = ConflictType(fd_, offset, end - offset) == F_RDLCK;
      return Fail(kErrorLockViolation);
    }
    // A description without write permission can only hold a shared lock,
    // which another shared lock would not refuse: it takes its lock first and
    // then gives way to any other holder, so that of two such lockers at most
    // one keeps the range.
    if (!writable_fd_) {
      const int type = ConflictType(fd_, offset, end - offset);
      if (type != F_UNLCK) {
        RangeLock(fd_, F_UNLCK, offset, end - offset);
        if (ranges.empty()) table.held.erase(id_);
        shared_in_way = type == F_RDLCK;
        return Fail(kErrorLockViolation);
      }
    }
  }
  ranges.push_back(HeldRange{this, offset, length});
  return true;
}

bool File::Unlock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return Fail(kErrorInvalidHandle);
  LockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.held.find(id_);
  if (it == table.held.end()) return Fail(kErrorNotLocked);
  std::vector<HeldRange>& ranges = it->second;
  auto range = std::find_if(ranges.begin(), ranges.end(), [&](const HeldRange& r) {
    return r.owner == this && r.offset == offset && r.length == length;
  });
  if (range == ranges.end()) return Fail(kErrorNotLocked);
  if (length != 0) {
    // Ranges held through one description never overlap, so this takes away
    // exactly the one lock.
    uint64_t end = std::min(offset + length, kLockReserveBase);
    if (RangeLock(fd_, F_UNLCK, offset, end - offset) != 0) return FailErrno();
  }
  ranges.erase(range);
  if (ranges.empty()) table.held.erase(it);
  return true;
}

bool File::RangeLocked(uint64_t offset, uint64_t length) {
  if (fd_ < 0 || offset + length < offset || offset >= kLockReserveBase) return true;
  {
    LockTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.held.find(id_);
    if (it != table.held.end())
      for (const HeldRange& r : it->second)
        if (Overlap(r.offset, r.length, offset, length)) return true;
  }
  if (length == 0) return false;
  const uint64_t end = std::min(offset + length, kLockReserveBase);
  // F_OFD_GETLK asks the kernel only; it does not see this description's
  // own locks, which the table above has answered for.
  for (int round = 0;; ++round) {
    const int type = ConflictType(fd_, offset, end - offset);
    if (type == F_UNLCK) return false;
    if (type != F_RDLCK || round >= kHoldYields + kHoldSleeps) return true;
    if (round < kHoldYields) {
      sched_yield();
    } else {
      struct timespec ts = {0, kHoldSleepNs};
      nanosleep(&ts, nullptr);
    }
  }
}


// ---- The power-cut simulation ----

void PowerCut_Start(const PowerCutOptions& options) {
  PowerCut_Stop();
  auto run = std::make_unique<CutRun>();
  run->options = options;
  g_cut.store(run.get());
  g_cut_owner = std::move(run);
}

void PowerCut_Stop() {
  g_cut.store(nullptr);
  g_cut_owner.reset();
}

bool PowerCut_Running() { return g_cut.load() != nullptr; }

PowerCutCounts PowerCut_Counts() {
  CutRun* run = g_cut.load();
  if (!run) return PowerCutCounts{};
  std::lock_guard<std::mutex> guard(run->mutex);
  return run->counts;
}

std::vector<PowerCutEvent> PowerCut_Trace() {
  CutRun* run = g_cut.load();
  if (!run) return {};
  std::lock_guard<std::mutex> guard(run->mutex);
  return run->trace;
}

bool PowerCut_Image(std::string_view folder_text, std::string_view to_text, uint64_t seed) {
  std::string folder, to;
  if (!KernelPath(folder_text, folder) || !KernelPath(to_text, to)) return false;
  folder = RealFolder(folder);
  if (mkdir(to.c_str(), 0777) != 0) return FailErrno();
  CutRun* run = g_cut.load();
  std::unique_lock<std::mutex> guard;
  if (run) guard = std::unique_lock<std::mutex>(run->mutex);
  std::mt19937_64 rng(seed);
  const uint64_t sector = run && run->options.sector_bytes != 0 ? run->options.sector_bytes : 512;

  // What each name of the folder holds now, and the record of its changes.
  struct Entry {
    std::shared_ptr<CutFile> file;  // null: no change recorded
    std::vector<uint8_t> now;
  };
  std::map<std::string, Entry> present;  // by name within the folder, sorted
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return FailErrno();
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Entry entry;
    if (run) {
      auto it = run->files.find(IdOf(st));
      if (it != run->files.end()) entry.file = it->second;
    }
    entry.now = PathBytes(path);
    present.emplace(name, std::move(entry));
  }
  closedir(dir);

  // Names of the folder made or deleted since its last sync: a first part
  // of them reached the disk, the rest are undone newest first.
  if (run) {
    auto names = run->names.find(folder);
    if (names != run->names.end() && !names->second.empty()) {
      const std::vector<NameChange>& changes = names->second;
      const size_t kept = static_cast<size_t>(rng() % (changes.size() + 1));
      for (size_t i = changes.size(); i-- > kept;) {
        const NameChange& c = changes[i];
        const std::string name = c.path.substr(c.path.find_last_of('/') + 1);
        if (c.create) {
          auto it = present.find(name);
          if (it != present.end() && it->second.file == c.file) present.erase(it);
        } else {
          present[name] = Entry{c.file, c.file->content};
        }
      }
    }
  }

  bool ok = true;
  for (auto& [name, entry] : present) {
    const std::vector<uint8_t> bytes =
        entry.file ? CutContents(std::move(entry.now), *entry.file, sector, rng) : std::move(entry.now);
    const std::string path = to + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      ok = FailErrno();
      continue;
    }
    size_t put = 0;
    while (put < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = FailErrno(n < 0 ? errno : ENOSPC);
        break;
      }
      put += static_cast<size_t>(n);
    }
    close(fd);
  }
  return ok;
}

// ---- Operations on names ----

bool DeleteFile(std::string_view path_text) {
  std::string path;
  if (!KernelPath(path_text, path)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return FailMissing(errno, path);
  if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
  int mark = S_ISREG(st.st_mode) ? MarkForRemoval(path) : -2;
  if (mark == -1) return false;
  CutRun* run = S_ISREG(st.st_mode) ? g_cut.load(std::memory_order_relaxed) : nullptr;
  std::unique_lock<std::mutex> recording;
  std::shared_ptr<CutFile> gone;
  if (run) {
    // What the file holds goes with the name, for a cut that undoes the
    // deletion.
    recording = std::unique_lock<std::mutex>(run->mutex);
    const FileId id = IdOf(st);
    auto it = run->files.find(id);
    if (it != run->files.end()) {
      gone = it->second;
    } else {
      gone = std::make_shared<CutFile>();
      gone->path = AbsoluteName(path);
    }
    gone->content = PathBytes(path);
  }
  bool ok = unlink(path.c_str()) == 0;
  int err = errno;
  if (run && ok) {
    run->files.erase(IdOf(st));
    gone->deleted = true;
    Trace(*run, PowerCutEvent::kDelete, gone->path);
    run->names[FolderOf(gone->path)].push_back(NameChange{false, gone->path, gone});
  }
  recording = {};
  if (mark >= 0) close(mark);
  return ok || FailMissing(err, path);
}

bool MoveFile(std::string_view from_text, std::string_view to_text, bool replace) {
  std::string from, to;
  if (!KernelPath(from_text, from) || !KernelPath(to_text, to)) return false;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return FailMissing(errno, from);
  int from_mark = S_ISREG(st.st_mode) ? MarkForRemoval(from) : -2;
  if (from_mark == -1) return false;
  int to_mark = -2;
  bool ok = true;
  if (lstat(to.c_str(), &st) == 0) {
    if (!replace) {
      ok = Fail(kErrorAlreadyExists);
    } else if (S_ISREG(st.st_mode)) {
      to_mark = MarkForRemoval(to);
      ok = to_mark != -1;
    }
  }
  if (ok) {
    int rc = replace ? rename(from.c_str(), to.c_str())
                     : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace flag: the test above stands.
      rc = rename(from.c_str(), to.c_str());
    }
    if (rc != 0) {
      ok = errno == EEXIST ? Fail(kErrorAlreadyExists) : FailMissing(errno, errno == ENOENT ? from : to);
    }
  }
  if (ok) {
    SyncFolder(FolderOf(to));
    if (FolderOf(from) != FolderOf(to)) SyncFolder(FolderOf(from));
    if (CutRun* run = g_cut.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> guard(run->mutex);
      const std::string to_folder = RealFolder(FolderOf(to));
      const std::string from_folder = RealFolder(FolderOf(from));
      const std::string to_path = AbsoluteName(to);
      const std::string from_path = from_folder + "/" + from.substr(from.find_last_of('/') + 1);
      for (auto& [id, file] : run->files)
        if (file->path == from_path) file->path = to_path;
      CutFolderSynced(*run, to_folder);
      if (from_folder != to_folder) CutFolderSynced(*run, from_folder);
    }
  }
  if (from_mark >= 0) close(from_mark);
  if (to_mark >= 0) close(to_mark);
  return ok;
}

std::optional<FileId> GetFileId(std::string_view path_text) {
  std::string path;
  if (!KernelPath(path_text, path)) return std::nullopt;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    FailMissing(errno, path);
    return std::nullopt;
  }
  return IdOf(st);
}

bool SameFile(std::string_view a, std::string_view b) {
  std::optional<FileId> ia = GetFileId(a);
  std::optional<FileId> ib = ia ? GetFileId(b) : std::nullopt;
  return ia && ib && *ia == *ib;
}

std::optional<uint64_t> VolumeId(std::string_view path) {
  std::optional<std::string> full = FullPathName(path);
  if (!full) return std::nullopt;
  std::string probe = *full;
  for (;;) {
    struct stat st;
    if (stat(probe.c_str(), &st) == 0) return static_cast<uint64_t>(st.st_dev);
    if (errno != ENOENT && errno != ENOTDIR) {
      SetLastErrorFromErrno();
      return std::nullopt;
    }
    if (probe == "/") {
      SetLastError(kErrorPathNotFound);
      return std::nullopt;
    }
    probe = FolderOf(probe);
  }
}

std::optional<std::string> FullPathName(std::string_view path) {
  if (path.empty()) {
    SetLastError(kErrorPathNotFound);
    return std::nullopt;
  }
  std::string whole;
  if (path.front() != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
      SetLastErrorFromErrno();
      return std::nullopt;
    }
    whole = cwd;
    free(cwd);
    whole += '/';
  }
  whole += path;
  std::vector<std::string_view> parts;
  std::string_view rest = whole;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty() || path.back() == '/') out += '/';
  if (out.size() >= PATH_MAX) {
    SetLastError(kErrorFilenameExcedRange);
    return std::nullopt;
  }
  return out;
}

}  // namespace kelto::sys
