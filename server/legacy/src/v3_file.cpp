// The engine's file object.
// Locations 5010-5029.
#include "server/legacy/v3_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "lib/srvutil/server_error.h"
#include "platform/sys/ticks.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

// Gives one disk file two ways of access: reads and writes at a stated offset, and sequential ones
// at a current position that pass through an optional memory window. Open settles the sharing
// mode, with fallbacks, and Close writes out what the window still holds. The window starts at
// file offset origin_, holds fill_ bytes and stands at index_, with dirty_ marking unwritten data.
// Offset calls go straight to the file, so they see buffered writes only after Flush or another
// write-out of the window.
bool Exists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

uint32_t Seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

namespace {

// The kept digits of a numbered name and the odometer over them.
struct NumberedName {
  std::string& name;
  size_t digits[6];
  size_t count = 0;

  // Only the file name's own marks count: a folder may hold a '?' of its own.
  explicit NumberedName(std::string& n) : name(n) {
    const size_t slash = name.find_last_of('/');
    for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < name.size() && count < 6; ++i) {
      if (name[i] == '?') {
        name[i] = '0';
        digits[count++] = i;
      }
    }
  }
  // Counts up by one; false when it wrapped round.
  bool Step() {
    // Works from the right with carry: 09 becomes 10, while 99 becomes 00 and reports the wrap. A
    // name without digit marks wraps at once.
    for (size_t d = count; d > 0; --d) {
      char& c = name[digits[d - 1]];
      if (c < '9') {
        ++c;
        return true;
      }
      c = '0';
    }
    return false;
  }
  bool FindFree() {
    while (Exists(name)) {
      if (!Step()) return false;
    }
    return true;
  }
};

}  // namespace

bool V3NumberedName_FindFree(std::string& name) { return NumberedName(name).FindFree(); }

// A destructor must not throw, so a server error from the last window write ends here; a caller
// that has to know calls Close or Flush beforehand.
V3File::~V3File() {
  try {
    Close();
  } catch (const srv::ServerError&) {
  }
}

// Returns 0 on success. Creating never replaces an existing file and takes read and write access
// whatever kV3FileWrite says; without kV3FileShared a new file admits no other opener and an
// existing one admits readers.
uint32_t V3File::OpenOnce(uint16_t flags) {
  sys::FileOpenOptions o;
  if (flags & kV3FileCreate) {
    o.access = sys::kFileRead | sys::kFileWrite;
    o.share = (flags & kV3FileShared) ? (sys::kShareRead | sys::kShareWrite) : sys::kShareNone;
    o.disposition = sys::FileDisposition::kCreateNew;
  } else {
    o.access = (flags & kV3FileWrite) ? (sys::kFileRead | sys::kFileWrite) : sys::kFileRead;
    o.share = (flags & kV3FileShared) ? (sys::kShareRead | sys::kShareWrite) : sys::kShareRead;
    o.disposition = sys::FileDisposition::kOpenExisting;
  }
  return file_.Open(path_, o);
}

void V3File::Open(uint16_t flags, std::string_view name, uint16_t buffer_size) {
  Close();
  path_.assign(name);
  delete_on_close_ = false;
  position_ = origin_ = 0;
  index_ = fill_ = 0;
  dirty_ = false;
  // A buffer_size of 0 leaves window_ empty, which Read, Write and Seek take as the sign to work
  // unbuffered on position_.
  window_.assign(buffer_size, 0);
  // A name with '?' in its last part is a new numbered file when the caller
  // creates; an existing file is always opened by its name as it stands,
  // since on this system '?' is an ordinary character of file and folder
  // names (opening "why?.nfo" must not make "why0.nfo").
  const size_t slash = path_.find_last_of('/');
  if ((flags & kV3FileCreate) && path_.find('?', slash == std::string::npos ? 0 : slash + 1) != std::string::npos) {
    NumberedName numbered(path_);
    for (;;) {
      if (!numbered.FindFree()) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5010, kV3MsgCannotCreate, display_name());
      }
      if (OpenOnce(flags) == 0) break;
      // Taken meanwhile, or cannot be made: count on from the name just tried.
      if (!numbered.Step()) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5011, kV3MsgCannotCreate, display_name());
      }
    }
    flags_ = flags & ~kV3FileCreate;
    return;
  }
  uint16_t current = flags;
  if ((current & kV3FileWrite) && (current & kV3FileFallBackRead) && !(current & kV3FileCreate) &&
      ::access(path_.c_str(), R_OK | W_OK) != 0 && Exists(path_)) {
    current &= ~kV3FileWrite;
  }
  // Each fallback changes one flag. With write, kV3FileFallBackShared and kV3FileFallBackRead
  // given, the passes try unshared write, shared write, then shared read, and a third failure
  // leaves the loop for error 5014.
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t error = OpenOnce(current);
    if (error == 0) {
      if (current & kV3FileShared) {
        // The sharing test: a lock that cannot be taken means another
        // program holds the file in a way we cannot share.
        if (!file_.Lock(0, 1)) {
          // Only a caller that asked for sharing gets the unshared retry; the step below that adds
          // sharing requires the opposite, so the two cannot undo each other.
          if ((flags & kV3FileFallBackShared) && (flags & kV3FileShared)) {
            file_.Close();
            current &= ~kV3FileShared;
            continue;
          }
          file_.Close();
          srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5012, kV3MsgSharingLock, display_name());
        }
        file_.Unlock(0, 1);
      }
      flags_ = current & ~kV3FileCreate;
      return;
    }
    if ((flags & kV3FileFallBackShared) && !(flags & kV3FileShared) && !(current & kV3FileShared) &&
        !(current & kV3FileCreate)) {
      current |= kV3FileShared;
    } else if ((current & kV3FileWrite) && (current & kV3FileFallBackRead) && !(current & kV3FileCreate)) {
      current &= ~kV3FileWrite;
    } else {
      break;
    }
  }
  if (flags & kV3FileCreate) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5013, kV3MsgCannotCreate, display_name());
  }
  srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5014, kV3MsgCannotOpen, display_name());
}

void V3File::Close() {
  if (!file_.is_open()) return;
  try {
    WriteWindow();
  } catch (...) {
    file_.Close();
    throw;
  }
  file_.Close();
  if (delete_on_close_) {
    ::unlink(path_.c_str());
    delete_on_close_ = false;
  }
}

void V3File::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
  const uint32_t started = Seconds();
  // Only a failed read is tried again, every 10 ms until the limit is passed. A short read means
  // the range runs past the end, so it throws at once.
  for (;;) {
    size_t done = 0;
    if (file_.ReadAt(offset, buffer, done)) {
      if (done == buffer.size()) return;
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5015, kV3MsgReadPastEnd, display_name(),
                             static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset));
    }
    if (Seconds() - started > kV3ReadRetrySeconds) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5016, kV3MsgReadFailed, display_name(),
                             static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset));
    }
    sys::Sleep(10);
  }
}

void V3File::WriteAt(uint64_t offset, std::span<const uint8_t> buffer) {
  size_t done = 0;
  if (!file_.WriteAt(offset, buffer, done) || done != buffer.size()) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5017, kV3MsgWriteFailed, display_name(),
                           static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset));
  }
}

void V3File::WriteWindow() {
  if (dirty_ && fill_ > 0) {
    size_t done = 0;
    if (!file_.WriteAt(origin_, {window_.data(), fill_}, done) || done != fill_) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5023, kV3MsgWriteFailed, display_name(), 0u,
                             static_cast<uint32_t>(fill_));
    }
  }
  // The position survives the emptied window: with origin 1000, index 100 and fill 512, dirty data
  // goes out as 512 bytes at 1000 and work goes on at 1100. A failed write throws before this, so
  // the data stays marked dirty.
  origin_ += index_;
  index_ = fill_ = 0;
  dirty_ = false;
}

// The returned count may be less than asked for, and 0 at the end of the file; unlike in ReadAt
// that is no error, and a failed read is not retried.
size_t V3File::Read(std::span<uint8_t> buffer) {
  if (window_.empty()) {
    size_t done = 0;
    if (!file_.ReadAt(position_, buffer, done)) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5024, kV3MsgReadFailed, display_name(),
                             static_cast<uint32_t>(position_ >> 32), static_cast<uint32_t>(position_));
    }
    position_ += done;
    return done;
  }
  size_t copied = 0;
  while (copied < buffer.size()) {
    if (index_ >= fill_) {
      // Refill with one read of the window's size; nothing read ends the copy.
      WriteWindow();
      size_t done = 0;
      if (!file_.ReadAt(origin_, window_, done)) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5025, kV3MsgReadFailed, display_name(),
                               static_cast<uint32_t>(origin_ >> 32), static_cast<uint32_t>(origin_));
      }
      fill_ = done;
      if (done == 0) break;
    }
    size_t take = std::min(buffer.size() - copied, fill_ - index_);
    std::memcpy(buffer.data() + copied, window_.data() + index_, take);
    index_ += take;
    copied += take;
  }
  return copied;
}

void V3File::Write(std::span<const uint8_t> buffer) {
  if (window_.empty()) {
    WriteAt(position_, buffer);
    position_ += buffer.size();
    return;
  }
  size_t at = 0;
  while (at < buffer.size()) {
    if (index_ >= window_.size()) WriteWindow();
    size_t take = std::min(buffer.size() - at, window_.size() - index_);
    std::memcpy(window_.data() + index_, buffer.data() + at, take);
    index_ += take;
    // Overwriting inside the window must not shorten it: with fill 300, 50 bytes written at index
    // 100 leave fill at 300.
    fill_ = std::max(fill_, index_);
    dirty_ = true;
    at += take;
  }
}

uint64_t V3File::Seek(int64_t distance, int origin) {
  const uint64_t here = position();
  int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(here) : static_cast<int64_t>(Size());
  // Size knows only what the file holds on disk. With 1000 bytes there and a dirty window at 900
  // holding 300, the end is 1200.
  if (origin == 2 && dirty_) base = std::max<int64_t>(base, static_cast<int64_t>(origin_ + fill_));
  const int64_t target = base + distance;
  if (target < 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5026, kV3MsgBadArguments);
  const uint64_t to = static_cast<uint64_t>(target);
  if (window_.empty()) {
    position_ = to;
    return to;
  }
  // A target inside the window moves only index_ and touches no disk. The end itself is included,
  // so writing can go on there without a write-out.
  if (to >= origin_ && to <= origin_ + fill_) {
    index_ = static_cast<size_t>(to - origin_);
    return to;
  }
  // Order matters, as the pending bytes belong at the old origin_.
  WriteWindow();
  origin_ = to;
  return to;
}

uint64_t V3File::Size() {
  auto size = file_.GetSize();
  if (!size) srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5018, kV3MsgCannotOpen, display_name());
  return *size;
}

void V3File::Truncate(uint64_t size) {
  if (!file_.SetSize(size)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5019, kV3MsgWriteFailed, display_name(),
                           static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(size));
  }
}

void V3File::Flush() {
  // Buffered bytes must reach the file before the system is told to flush it.
  WriteWindow();
  if (!file_.Flush()) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5020, kV3MsgWriteFailed, display_name(), 0u, 0u);
  }
}

void V3File::Lock(uint64_t offset, uint64_t count) {
  if (!shared()) return;
  const uint32_t started = Seconds();
  // The first try comes before the time check, so a free range is locked even with a limit of 0
  // seconds.
  while (!file_.Lock(offset, count)) {
    if (Seconds() - started >= kV3LockRetrySeconds) {
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kSysError, 5021,
                                 "The file '%1!s!' could not be locked at %2!lx!%3!lx!.", display_name(),
                                 static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset));
    }
    sys::Sleep(kV3LockRetryMs);
  }
}

void V3File::Unlock(uint64_t offset, uint64_t count) {
  if (!shared()) return;
  if (!file_.Unlock(offset, count)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5022, kV3MsgSharingUnlock, display_name());
  }
}

int V3File::IsLocked(uint64_t offset, uint64_t count) {
  // A file not shared is reported as locked without asking the system, just as Lock and Unlock do
  // nothing for it.
  if (!shared()) return 1;
  return file_.RangeLocked(offset, count) ? 1 : 0;
}

}  // namespace kelto::legacy
