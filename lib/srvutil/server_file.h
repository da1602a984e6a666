// The server file object. Every file the servers touch -- infobase, shadow,
// lock-control file, backup log, swap file, index temporary file -- is
// opened, read, written, locked and closed through a ServerFile: a system
// file (platform/sys/file.h, which gives it the system's share modes and
// byte-range locks) with the file's full path and the open flags actually
// granted. Transfers are at 64-bit offsets; the "exact" variants raise a
// ServerError with a fixed message when fewer bytes move than asked.
// Byte-range locks act only on files opened shared (kServerFileShared).
//
// The path functions (split, resolve, short names, the temporary folder, the
// same-volume test) are in paths.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/sys/file.h"

namespace kelto::srv {

// ---- Open flags ----
// Kept in ServerFile::mode and passed by the storage engine's callers (the
// swap file opens with 0x0093, backup logs with 0x0503 and 0x0403): the
// values cannot be changed without a compatibility break.
inline constexpr uint32_t kServerFileShared = 0x0001;        // others may read and write; else only read. Locks act only with it.
inline constexpr uint32_t kServerFileWrite = 0x0002;         // read and write access; else read only
inline constexpr uint32_t kServerFileCreate = 0x0010;        // create always (replace); implies write access
inline constexpr uint32_t kServerFileFallBackRead = 0x0020;  // when opening for writing fails, retry read only
inline constexpr uint32_t kServerFileFallBackShared = 0x0040;  // on a sharing violation, retry shared
inline constexpr uint32_t kServerFileCreateNew = 0x0100;     // create new: fail when the file exists
inline constexpr uint32_t kServerFileRandom = 0x0200;        // random access hint
inline constexpr uint32_t kServerFileSequential = 0x0400;    // sequential scan hint (0x0200 wins)
inline constexpr uint32_t kServerFileWriteThrough = 0x0800;  // write-through (wins over both hints)

// ---- Int64 ----
// A 64-bit file position or size as two words. Values compare as unsigned
// 64-bit numbers; sums carry from the low into the high word.
struct Int64 {
  uint32_t lo = 0;  // low 32 bits
  uint32_t hi = 0;  // high 32 bits

  uint64_t value() const { return (static_cast<uint64_t>(hi) << 32) | lo; }
  static Int64 Of(uint64_t v) { return Int64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
};
static_assert(sizeof(Int64) == 8);

inline Int64 Int64_FromU32(uint32_t v) { return Int64{v, 0}; }
inline Int64 Int64_FromInt32(int32_t v) { return Int64{static_cast<uint32_t>(v), v < 0 ? 0xFFFFFFFFu : 0u}; }
inline Int64 Int64_FromParts(uint32_t lo, uint32_t hi) { return Int64{lo, hi}; }
inline void Int64_Copy(Int64& dest, const Int64& src) { dest = src; }
inline void Int64_Assign(Int64& dest, const Int64& src) { dest = src; }
inline bool Int64_Equals(const Int64& a, const Int64& b) { return a.lo == b.lo && a.hi == b.hi; }
inline int Int64_Compare(const Int64& a, const Int64& b) {
  return a.value() < b.value() ? -1 : a.value() > b.value() ? 1 : 0;
}
inline int Int64_Less(const Int64& a, const Int64& b) { return a.value() < b.value(); }
inline int Int64_Greater(const Int64& a, const Int64& b) { return a.value() > b.value(); }
inline void Int64_Add(Int64& a, const Int64& b) { a = Int64::Of(a.value() + b.value()); }
inline Int64 Int64_Plus(const Int64& a, const Int64& b) { return Int64::Of(a.value() + b.value()); }
inline void Int64_AddParts(Int64& a, uint32_t lo, uint32_t hi) { Int64_Add(a, Int64{lo, hi}); }
inline void Int64_AddCarry(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi, Int64& out) {
  out = Int64_Plus(Int64{a_lo, a_hi}, Int64{b_lo, b_hi});
}
inline Int64 Int64_Mul(const Int64& a, const Int64& b) { return Int64::Of(a.value() * b.value()); }
inline void Int64_MulParts(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi, Int64& out) {
  out = Int64_Mul(Int64{a_lo, a_hi}, Int64{b_lo, b_hi});
}

// ---- ServerFile ----

// Construction is ServerFile_Init (no name, closed, mode 0, not temporary);
// destruction is ServerFile_Destroy. One thread at a time uses an object.
class ServerFile {
 public:
  ServerFile() = default;
  ServerFile(const ServerFile&) = delete;
  ServerFile& operator=(const ServerFile&) = delete;
  ~ServerFile();

  std::string name;        // full path of the file last opened; kept after close (callers name and
                           // delete the file after closing it) until the next open or Destroy
  sys::File handle;        // the system file; closed when the object is closed
  uint32_t mode = 0;       // open flags granted (without 0x0020 and 0x0040); 0 when closed
  int32_t temporary = 0;   // 1 when made by ServerFile_TempName: deleted when closed
};

// ---- Opening and closing ----

// Opens the full path of `file_name` (ServerFile_FullPath: "." and ".." are
// applied to the text, as the system does) with the open flags, which is
// then the object's name. Up to three attempts are made: after a
// sharing violation with kServerFileFallBackShared the next attempt is
// shared; else with kServerFileFallBackRead while writing the next is read
// only; else it is repeated. Answers 0, or the system error code of the last
// attempt (206 when the full path does not fit a system path). Raises nothing.
uint32_t ServerFile_Open(ServerFile& file, uint32_t flags, std::string_view file_name);
// Makes and opens a new file whose name is `mask` with each '?' (the first 12)
// replaced by a random digit; a mask without folder goes into the temporary
// folder (ServerPath_TempDir), or the current folder when there is none. The
// file is created new (never replacing another) and marked temporary.
// Answers 0 or the system error; raises message 111 when no free name turns
// up: at once for a mask without '?', else after a bounded number of tries.
uint32_t ServerFile_TempName(ServerFile& file, uint32_t flags, std::string_view mask);
// Closes; a temporary file is deleted.
void ServerFile_Close(ServerFile& file);
// Closes as above and frees the name.
void ServerFile_Destroy(ServerFile& file);

// ---- Reading and writing ----
// Reads answer the bytes read (0 on failure); writes answer the count when
// every byte was written, else 0. A transfer into a range that another handle
// holds locked fails (last error 33). Transfers leave the current position
// after the bytes moved.

size_t ServerFile_Read(ServerFile& file, uint64_t offset, std::span<uint8_t> buffer);
size_t ServerFile_ReadAt32(ServerFile& file, uint32_t offset, std::span<uint8_t> buffer);
size_t ServerFile_Write(ServerFile& file, uint64_t offset, std::span<const uint8_t> buffer);
size_t ServerFile_WriteAt32(ServerFile& file, uint32_t offset, std::span<const uint8_t> buffer);
size_t FltFile_Read(ServerFile& file, std::span<uint8_t> buffer);         // at the position
size_t FltFile_Write(ServerFile& file, std::span<const uint8_t> buffer);  // at the position

// Raise class 1 with the system error and message 114 (read) or 115 (write)
// when fewer bytes move than asked.
void ServerFile_ReadExact(ServerFile& file, uint64_t offset, std::span<uint8_t> buffer);
void ServerFile_WriteExact(ServerFile& file, uint64_t offset, std::span<const uint8_t> buffer);

// ---- Position and size ----

// Method 0 from the start, 1 from the current position, 2 from the end.
int FltFile_Seek(ServerFile& file, int64_t offset, int method);  // 1 or 0
uint64_t ServerFile_SeekExact(ServerFile& file, int64_t offset, int method);  // message 116
uint64_t ServerFile_Tell(ServerFile& file);  // 0 on failure
uint64_t ServerFile_SeekEnd(ServerFile& file);  // moves to the end; the size, 0 on failure
uint64_t ServerFile_GetSize(ServerFile& file);  // 0 on failure
uint64_t ServerFile_GetSizeExact(ServerFile& file);  // message 116 (offset 0, method 2)
// Sets the end of the file and moves the position there; 1 or 0.
int ServerFile_SetSize(ServerFile& file, uint64_t size);
void ServerFile_SetSizeExact(ServerFile& file, uint64_t size);  // message 119
// Cuts the file at `size` only when it is longer; 1 when nothing was to do or
// it succeeded.
int ServerFile_Shrink(ServerFile& file, uint64_t size);
// Makes the written data durable (and the folder entry of a new file); 1 or 0.
int ServerFile_Flush(ServerFile& file);

// ---- Byte-range locks ----
// 1 on success; always 1 on a file not opened shared.
int ServerFile_Lock(ServerFile& file, uint64_t offset, uint64_t length);
int ServerFile_Unlock(ServerFile& file, uint64_t offset, uint64_t length);
// 0 only when the file is shared and the range could be locked at once; 1
// otherwise. The test takes no lock.
int ServerFile_IsRangeLocked(ServerFile& file, uint64_t offset, uint64_t length);

// 1 when a file opened for writing really accepts a write: its first byte is
// read and written back and the position restored. 0 otherwise, or when it
// was not opened for writing.
int ServerFile_TestWritable(ServerFile& file);

}  // namespace kelto::srv
