// The lock-control file: an infobase-family file of kind 2 beside an
// infobase that records which items each user holds. Its path is the state
// block's lock-control file name (".LCK" in a new infobase) resolved against
// the infobase's path without its extension; its own state block carries, at
// offset 8, the 16 identity bytes of the infobase that owns it, so that two
// infobases never share one.
//
// It is opened exclusively (open mode 3) for each change and closed again, so
// one process at a time works in it; an open that meets another process's is
// retried every 100 ms up to the lock time-out. It exists from the first
// user's slot until the last user gives the infobase up: that user deletes it
// under the page-1 lock of the infobase, so that no user can take a slot
// meanwhile, and never while another process has it open.
//
// An infobase file in shared modes (0 and 1) has a LockControlFile as its
// lock object; in exclusive modes (2 to 4) no other process can hold items,
// and a substitute whose operations do nothing stands in its place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/srvutil/messages.h"
#include "server/store/shared_file.h"

namespace kelto::store {

// ---- Stored constants ----

inline constexpr size_t kLockOwnerOffset = 8;  // state block: the owner's 16 identity bytes
inline constexpr size_t kLockNameChars = 23;   // state block of an infobase: 24 bytes with the NUL
inline constexpr int kLockCreateTries = 100;

// ---- The lock object of an infobase file ----

class LockObject {
 public:
  virtual ~LockObject() = default;  // closes what is open; deletes the file when told
  virtual void SetDeleteOnClose() = 0;
  virtual void Refresh() = 0;
  // Opens the file (counted) after checking that it belongs to `identity`.
  virtual void Open(std::span<const uint8_t, 16> identity) = 0;
  virtual void Close() = 0;
  // The lock-control file while it is open, else null (always null for the
  // substitute).
  virtual SharedInfobaseFile* File() = 0;
  // The path the object ended with; empty for the substitute.
  virtual const std::string& FileName() const = 0;
};

class LockControlFile final : public LockObject {
 public:
  // `clock` (null: the system's) times the retries of the open.
  explicit LockControlFile(sys::Clock* clock = nullptr) : clock_(clock) {}
  ~LockControlFile() override;

  void SetDeleteOnClose() override { delete_on_close_ = true; }
  void Refresh() override;
  void Open(std::span<const uint8_t, 16> identity) override;
  void Close() override;
  SharedInfobaseFile* File() override { return file_; }
  const std::string& FileName() const override { return path_; }

  // With `create`, makes the file when the path is free; a file of this
  // infobase standing there is used, while a foreign one makes another name
  // be tried (the path's last two characters replaced by random digits), up
  // to 100 tries (then message 4113). Then opens the file.
  void Create(bool create, std::string_view path, std::span<const uint8_t, 16> identity);
  int open_count() const { return open_count_; }

 private:
  sys::Clock* clock_;                   // times the open's retries; null: the system's
  std::string path_;                   // the lock-control file (at most 259 characters)
  SharedInfobaseFile* file_ = nullptr; // while open (mode 3); owned by the process table
  int open_count_ = 0;
  bool delete_on_close_ = false;
};

// Stands in for the lock-control file in exclusive modes.
class LockFileSubstitute final : public LockObject {
 public:
  void SetDeleteOnClose() override {}
  void Refresh() override {}
  void Open(std::span<const uint8_t, 16>) override {}
  void Close() override {}
  SharedInfobaseFile* File() override { return nullptr; }
  const std::string& FileName() const override { return name_; }

 private:
  std::string name_;  // always empty
};

// ---- Finding and giving up the lock-control file ----

// Finds (with the flag creates) the file's lock-control file and attaches it
// (message 4105 when it is missing without the flag).
void IbFile_OpenLockFile(SharedInfobaseFile& f, bool create);
// Closes the lock object once.
void IbFile_CloseLockObject(SharedInfobaseFile& f);
// Gives the lock object up; the last user of the infobase deletes the
// lock-control file. Failures are not raised.
void IbFile_ReleaseLockObject(SharedInfobaseFile& f) noexcept;

// ---- A change in the lock-control file ----

// Holds the lock-control file of an infobase file open for one change:
// Begin opens it (shared modes only; in exclusive modes there is none), End
// ends the change, and a change still held when the guard goes is
// abandoned.
class LockControlChange {
 public:
  LockControlChange() = default;
  LockControlChange(const LockControlChange&) = delete;
  LockControlChange& operator=(const LockControlChange&) = delete;
  ~LockControlChange() { Abort(); }

  void Begin(SharedInfobaseFile& f);
  void End();
  void Abort() noexcept;
  // The open lock-control file, or null (exclusive modes, or not begun).
  SharedInfobaseFile* file() const { return lock_ ? lock_->File() : nullptr; }

 private:
  LockObject* lock_ = nullptr;  // the object opened by Begin, until End or Abort
};

}  // namespace kelto::store
