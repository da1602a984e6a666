// The lock-control file. Locations 2480-2499.
#include "server/store/lock_control_file.h"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <utility>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/paths.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/file.h"
#include "platform/sys/last_error.h"
#include "server/store/user_slots.h"

namespace kelto::store {

namespace {

void SyncMade(SharedInfobaseFile& lock, uint32_t location) {
  if (!srv::ServerFile_Flush(lock.part().file))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, location, kMsgWriteFailed, 0, 0, 0,
                           lock.part().file.name);
}

constexpr size_t kMaxPathChars = 259;

sys::Clock& ClockOf(const IbFile& f) { return f.clock ? *f.clock : sys::SystemClock(); }

bool Exists(const std::string& path) { return sys::GetFileId(path).has_value(); }

char RandomDigit() {
  uint8_t byte = 0;
  while (getrandom(&byte, 1, 0) != 1) {
  }
  return static_cast<char>('0' + byte % 10);
}

std::array<uint8_t, 16> FileIdentity(SharedInfobaseFile& f) {
  std::array<uint8_t, kIdBytes> block;
  IbFile_ReadIdBlock(f.part(), block);
  std::array<uint8_t, 16> identity;
  std::memcpy(identity.data(), block.data(), 16);
  return identity;
}

std::string StateLockName(SharedInfobaseFile& f) {
  std::array<uint8_t, kStateBytes> state;
  IbFile_ReadStateBlock(f.part(), state);
  const char* p = reinterpret_cast<const char*>(&state[kStateLockName]);
  return std::string(p, strnlen(p, kStateLockNameBytes));
}

// The lock-control file's path: its name resolved against the infobase's
// path without its extension (".LCK" beside /d/base.nfo: /d/base.LCK).
std::string LockPath(const std::string& name, const std::string& infobase) {
  const srv::ServerPathParts parts = srv::ServerPath_Split(infobase);
  return srv::ServerPath_Resolve(name, parts.ext_length ? infobase.substr(0, parts.ext_start) : infobase);
}

// Messages after which a file standing at the lock-control file's path is
// taken for another infobase's, or for no lock-control file at all.
bool Foreign(const srv::ServerError& e) {
  switch (e.message_id()) {
    case kMsgLockFileForeign:
    case kMsgNotInfobase:
    case kMsgUnknownVersion:
    case kMsgCorrupt:
    case kMsgNotFinished:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- The lock-control file object ----

LockControlFile::~LockControlFile() {
  if (file_) {
    open_count_ = 1;
    try {
      Close();
    } catch (...) {
    }
  }
  if (delete_on_close_ && !path_.empty()) sys::DeleteFile(path_);
}

void LockControlFile::Refresh() {
  if (file_) IbFile_Refresh(*file_, true);
}

void LockControlFile::Create(bool create, std::string_view path, std::span<const uint8_t, 16> identity) {
  path_.assign(path.substr(0, kMaxPathChars));
  if (create) {
    bool made = false;
    for (int tries = 0; tries < kLockCreateTries && !made; ++tries) {
      if (Exists(path_)) {
        // This infobase's own file is used; a file of another infobase, or
        // none of the family, makes another name be tried.
        try {
          Open(identity);
          return;
        } catch (const srv::ServerError& e) {
          // Deleted by its last user while it was waited for: made again.
          if (e.message_id() == kMsgLockFileMissing) continue;
          if (!Foreign(e)) throw;
          // A creation cut short: the open deleted the file, and the name
          // is free again.
          if (e.message_id() == kMsgNotFinished) continue;
        }
        if (path_.size() >= 2) {
          path_[path_.size() - 2] = RandomDigit();
          path_[path_.size() - 1] = RandomDigit();
        }
        continue;
      }
      try {
        SharedInfobaseFile* lock = IbFile_CreateByName(path_, kKindLock, "");
        try {
          std::array<uint8_t, kStateBytes> state;
          IbFile_ReadStateBlock(lock->part(), state);
          std::memcpy(&state[kLockOwnerOffset], identity.data(), 16);
          IbFile_WriteStateBlock(lock->part(), state, nullptr);
          // Its pages and state block are on the disk before the signature
          // says the file is complete, and the signature is before anyone
          // is told it is: a cut in between leaves a file that the next
          // open deletes as unfinished, never a complete one without its
          // slot page.
          SyncMade(*lock, 2484);
          IbFile_WriteSignature(*lock);
          SyncMade(*lock, 2485);
        } catch (...) {
          IbFile_Release(*lock, OpenMode::kCreate);
          throw;
        }
        IbFile_Release(*lock, OpenMode::kCreate);
        made = true;
      } catch (const srv::ServerError&) {
      }
    }
    if (!made)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2480, kMsgLockFileForeign, path_);
  }
  Open(identity);
}

void LockControlFile::Open(std::span<const uint8_t, 16> identity) {
  if (!file_) {
    sys::Clock& clock = clock_ ? *clock_ : sys::SystemClock();
    const uint32_t start = clock.Ticks();
    for (;;) {
      bool below = false;
      try {
        SharedInfobaseFile* lock = IbFile_OpenByName(path_, kKindLock, OpenMode::kExclusive);
        if (lock->mode >= OpenMode::kExclusive) {
          file_ = lock;
          // The file's own retries (its reads, its stale pages) are timed
          // as the infobase's are.
          if (clock_) file_->part().clock = clock_;
          break;
        }
        IbFile_Release(*lock, OpenMode::kExclusive);
        below = true;
      } catch (const srv::ServerError& e) {
        // Only a file in use elsewhere is waited for: no wait makes a file
        // that is not this family's, or not finished, into one.
        if (Foreign(e)) throw;
        // Its last user deleted it meanwhile: no retry opens a file that is
        // not there, so the caller goes back to making it (or to finding it
        // missing) by the rules of a file that was never made.
        if (!Exists(path_))
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2486, kMsgLockFileMissing, path_, "");
        if (clock.Ticks() - start > IbFile_LockTimeout()) throw;
      }
      if (below && clock.Ticks() - start > IbFile_LockTimeout()) {
        sys::SetLastError(sys::kErrorSharingViolation);
        srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2481, kMsgLockFileBusy, path_);
      }
      clock.Sleep(100);
    }
    std::array<uint8_t, kStateBytes> state;
    try {
      IbFile_ReadStateBlock(file_->part(), state);
    } catch (...) {
      file_->part().clock = nullptr;
      IbFile_Release(*file_, OpenMode::kExclusive);
      file_ = nullptr;
      throw;
    }
    if (std::memcmp(&state[kLockOwnerOffset], identity.data(), 16) != 0) {
      file_->part().clock = nullptr;
      IbFile_Release(*file_, OpenMode::kExclusive);
      file_ = nullptr;
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2482, kMsgLockFileForeign, path_);
    }
  }
  ++open_count_;
}

void LockControlFile::Close() {
  if (open_count_ == 0) return;
  if (--open_count_ != 0 || !file_) return;
  SharedInfobaseFile* lock = std::exchange(file_, nullptr);
  lock->part().clock = nullptr;  // the clock may go before the file does
  IbFile_Release(*lock, OpenMode::kExclusive);
  // The platform refuses to delete a file that another process has open: a
  // lock-control file in use elsewhere stays.
  if (delete_on_close_) sys::DeleteFile(path_);
}

// ---- Finding and giving up the lock-control file ----

void IbFile_OpenLockFile(SharedInfobaseFile& f, bool create) {
  const std::array<uint8_t, 16> identity = FileIdentity(f);
  if (f.lock_object) {
    try {
      f.lock_object->Open(identity);
      return;
    } catch (const srv::ServerError& e) {
      // The file went with its last user while this object had it closed:
      // it is looked for, or made, as if never opened.
      if (e.message_id() != kMsgLockFileMissing) throw;
      f.lock_object.reset();
    }
  }
  if (f.mode >= OpenMode::kExclusive2) {
    f.lock_object = std::make_unique<LockFileSubstitute>();
    return;
  }
  for (;;) {
    const std::string name = StateLockName(f);
    IbFile_CheckStoredName(f, name, "lock control file name");
    const std::string path = LockPath(name, f.part().file.name);
    // A file missing while another user is active may still be being made
    // by the first of them, who took its slot after the last user before
    // had deleted it: its maker is waited for, and the file looked for again
    // (also when the maker has just finished).
    // A maker that lets its lock go without a file failed, or its process
    // died: no user can hold an item in a file that was never made, so this
    // one makes it, under the making lock (any other who waited waits for
    // it in turn). Left missing, every user's lock would fail until all had
    // left.
    RangeLockGuard making;
    bool make = create;
    if (!create && !Exists(path)) {
      if (IbFile_WaitForLockFileMaker(f) && !Exists(path)) {
        IbFile_LockWait(f.part(), kLockFileMakingOffset, 1, IbFile_LockTimeout(), making);
        make = !Exists(path);
      }
      if (!make && !Exists(path))
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2483, kMsgLockFileMissing, path,
                               f.part().file.name);
    }
    auto lock = std::make_unique<LockControlFile>(&ClockOf(f.part()));
    try {
      lock->Create(make, path, identity);
    } catch (const srv::ServerError& e) {
      // Deleted by its last user between the look and the open: looked for
      // again, a maker waited for, or made under the making lock, as above.
      if (e.message_id() == kMsgLockFileMissing && e.location() == 2486) continue;
      throw;
    }
    if (lock->FileName() == path) {
      f.lock_object = std::move(lock);
      return;
    }
    RangeLockGuard guard;
    IbFile_LockWait(f.part(), kStateLockOffset, kStateLockBytes, IbFile_LockTimeout(), guard);
    std::array<uint8_t, kStateBytes> state;
    IbFile_ReadStateBlock(f.part(), state);
    const char* stored = reinterpret_cast<const char*>(&state[kStateLockName]);
    if (std::string(stored, strnlen(stored, kStateLockNameBytes)) == name) {
      const std::string file_name = std::filesystem::path(lock->FileName()).filename().string();
      std::memset(&state[kStateLockName], 0, kStateLockNameBytes);
      std::memcpy(&state[kStateLockName], file_name.data(), std::min(file_name.size(), kLockNameChars));
      IbFile_WriteStateBlock(f.part(), state, nullptr);
      f.lock_object = std::move(lock);
      return;
    }
    // Another process changed the name meanwhile: the file made here is
    // nobody's and goes with the object.
    lock->SetDeleteOnClose();
  }
}

void IbFile_CloseLockObject(SharedInfobaseFile& f) {
  if (f.lock_object) f.lock_object->Close();
}

void IbFile_ReleaseLockObject(SharedInfobaseFile& f) noexcept {
  if (!f.lock_object) return;
  try {
    if (!f.lock_object->FileName().empty() && f.part().file.handle.is_open()) {
      // Counted and deleted under the page-1 lock: no user can take a slot
      // (and, as the first one, make sure the file exists) in between.
      RangeLockGuard guard;
      IbFile_LockWait(f.part(), kSlotPageLockOffset, kSlotPageLockBytes, IbFile_LockTimeout(), guard);
      if (IbFile_CountSlotUsers(f, false, 0) == 0) f.lock_object->SetDeleteOnClose();
      f.lock_object.reset();
      return;
    }
  } catch (...) {
  }
  f.lock_object.reset();
}

// ---- A change in the lock-control file ----

void LockControlChange::Begin(SharedInfobaseFile& f) {
  Abort();
  if (f.mode >= OpenMode::kExclusive2) return;
  IbFile_OpenLockFile(f, false);
  lock_ = f.lock_object.get();
}

void LockControlChange::End() {
  if (!lock_) return;
  LockObject* lock = std::exchange(lock_, nullptr);
  lock->Close();
}

void LockControlChange::Abort() noexcept {
  if (!lock_) return;
  LockObject* lock = std::exchange(lock_, nullptr);
  try {
    lock->Close();
  } catch (...) {
  }
}

}  // namespace kelto::store
