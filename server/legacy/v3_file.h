// The engine's file object. Every file of the 3.x engine (infobase, shadow,
// lock control file, backout log) is reached through a V3File: a named system
// file with numbered names for new files, a sharing test at open and
// byte-range locks with a bounded retry. Failures raise the file messages of
// the engine (4126-4133) with the file's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/file.h"

namespace kelto::legacy {

// Open flags. Stored in callers' tables (the data file's open modes): the
// values cannot be changed without a compatibility break.
inline constexpr uint16_t kV3FileShared = 0x01;          // others may read and write; locks are real
inline constexpr uint16_t kV3FileWrite = 0x02;           // write access
inline constexpr uint16_t kV3FileCreate = 0x10;          // create a new file
inline constexpr uint16_t kV3FileFallBackRead = 0x20;    // without write access when it is refused
inline constexpr uint16_t kV3FileFallBackShared = 0x40;  // shared when an exclusive open fails

// How long a byte-range lock is retried, and how often.
inline constexpr uint32_t kV3LockRetrySeconds = 5;
inline constexpr uint32_t kV3LockRetryMs = 100;
// How long a failing read is retried.
inline constexpr uint32_t kV3ReadRetrySeconds = 20;

// Turns up to six '?' of a name's last part into '0' digits (NumberedName_Init) and counts
// them up like an odometer, the last fastest (NumberedName_FindFree), until no
// file of that name exists. Answers false when every name is taken.
bool V3NumberedName_FindFree(std::string& name);

class V3File {
 public:
  V3File() = default;
  ~V3File();  // closes
  V3File(const V3File&) = delete;
  V3File& operator=(const V3File&) = delete;

  // Opens (see the flags); with kV3FileCreate, a file name (the part after
  // the last '/') with '?' becomes a new numbered file.
  // With a buffer size, reads and writes at the position go through a
  // write-back window of that size.
  void Open(uint16_t flags, std::string_view name, uint16_t buffer_size = 0);
  // Closes; a file marked delete on close is removed. Idempotent.
  void Close();
  bool is_open() const { return file_.is_open(); }

  const std::string& path() const { return path_; }
  // The name shown in messages.
  const char* display_name() const { return path_.empty() ? "UNNAMED FILE" : path_.c_str(); }
  uint16_t flags() const { return flags_; }
  bool shared() const { return (flags_ & kV3FileShared) != 0; }
  bool writable() const { return (flags_ & kV3FileWrite) != 0; }
  void set_delete_on_close(bool on) { delete_on_close_ = on; }

  // Reads exactly buffer.size() bytes at the offset (4129 when the file ends
  // first; 4128 when reads keep failing for 20 seconds).
  void ReadAt(uint64_t offset, std::span<uint8_t> buffer);
  // Writes every byte (4130 otherwise).
  void WriteAt(uint64_t offset, std::span<const uint8_t> buffer);
  // At the current position, through the window when there is one: reads
  // answer the bytes read (fewer at the end of the file), writes raise 4130
  // unless every byte is written.
  size_t Read(std::span<uint8_t> buffer);
  void Write(std::span<const uint8_t> buffer);
  // Origin 0 from the start, 1 from the position, 2 from the end; answers the
  // new position. A seek inside the window only moves in it.
  uint64_t Seek(int64_t distance, int origin);
  uint64_t position() const { return window_.empty() ? position_ : origin_ + index_; }
  uint64_t Size();
  void Truncate(uint64_t size);
  void Flush();

  // Byte-range locks; they do nothing (and IsLocked answers 1) unless the
  // file was opened shared.
  void Lock(uint64_t offset, uint64_t count);
  void Unlock(uint64_t offset, uint64_t count);
  int IsLocked(uint64_t offset, uint64_t count);

 private:
  uint32_t OpenOnce(uint16_t flags);
  void WriteWindow();  // writes a dirty window and empties it

  std::string path_;  // the file name as opened, after numbering
  sys::File file_;
  uint16_t flags_ = 0;  // open flags, without kV3FileCreate after the open
  bool delete_on_close_ = false;
  uint64_t position_ = 0;          // current position without a window
  std::vector<uint8_t> window_;    // the write-back window (empty: none)
  uint64_t origin_ = 0;            // file position of the window's first byte
  size_t index_ = 0;               // next byte of the window
  size_t fill_ = 0;                // valid bytes in the window
  bool dirty_ = false;             // the window holds bytes not yet written
};

}  // namespace kelto::legacy
