// The server file object. Locations 1300-1339.
#include "lib/srvutil/server_file.h"

#include <optional>
#include <random>
#include <vector>

#include "lib/srvutil/paths.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/last_error.h"

namespace kelto::srv {

namespace {


constexpr size_t kMaxMaskDigits = 12;     // question marks of a mask that are replaced

bool Writing(uint32_t flags) { return (flags & (kServerFileWrite | kServerFileCreate)) != 0; }

sys::FileOpenOptions OptionsFor(uint32_t flags) {
  sys::FileOpenOptions options;
  options.access = sys::kFileRead | (Writing(flags) ? sys::kFileWrite : 0);
  options.share = (flags & kServerFileShared) ? sys::kShareRead | sys::kShareWrite : sys::kShareRead;
  options.disposition = (flags & kServerFileCreateNew) ? sys::FileDisposition::kCreateNew
                        : (flags & kServerFileCreate)  ? sys::FileDisposition::kCreateAlways
                                                       : sys::FileDisposition::kOpenExisting;
  if (flags & kServerFileWriteThrough)
    options.write_through = true;
  else if (flags & kServerFileRandom)
    options.hint = sys::FileHint::kRandom;
  else if (flags & kServerFileSequential)
    options.hint = sys::FileHint::kSequential;
  return options;
}

// The errors after which a temporary name is tried again with new digits:
// the name is taken, or held by someone else.
bool NameTaken(uint32_t error) {
  return error == sys::kErrorAccessDenied || error == sys::kErrorSharingViolation ||
         error == sys::kErrorLockViolation || error == sys::kErrorFileExists ||
         error == sys::kErrorCannotMake || error == sys::kErrorAlreadyExists;
}

// How many names a mask with `digits` question marks is given: enough that a
// free name among few is met with near certainty, never without end.
size_t TempNameTries(size_t digits) {
  size_t names = 1;
  for (size_t i = 0; i < digits && names < 1000; ++i) names *= 10;
  return names * 10;
}

uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

ServerFile::~ServerFile() { ServerFile_Destroy(*this); }

// ---- Opening and closing ----

uint32_t ServerFile_Open(ServerFile& file, uint32_t flags, std::string_view file_name) {
  ServerFile_Close(file);
  // The full path is made before anything is opened, and it is what is
  // opened: the name kept is then the file's, also where the given name
  // climbs out of a folder with "..". A name with no full path that fits is
  // refused rather than opened under a cut one.
  std::string full;
  if (!ServerFile_FullPath(file_name, full)) {
    uint32_t error = sys::GetLastError();
    if (error == sys::kErrorFilenameExcedRange) return error;
    full.assign(file_name);  // the current folder is gone: keep the given name
  }
  uint32_t request = flags;
  uint32_t error = 0;
  for (int attempt = 1;; ++attempt) {
    error = file.handle.Open(full, OptionsFor(request));
    if (error == 0) break;
    if (attempt == 3) {
      sys::SetLastError(error);
      return error;
    }
    if (error == sys::kErrorSharingViolation && (request & kServerFileFallBackShared) &&
        !(request & kServerFileShared))
      request |= kServerFileShared;
    else if ((request & kServerFileFallBackRead) && Writing(request))
      request &= ~kServerFileWrite;
  }
  file.name = std::move(full);
  file.temporary = 0;
  file.mode = request & ~(kServerFileFallBackRead | kServerFileFallBackShared);
  return 0;
}

uint32_t ServerFile_TempName(ServerFile& file, uint32_t flags, std::string_view mask) {
  std::string name(mask);
  const ServerPathParts parts = ServerPath_Split(name);
  if (parts.root_length == 0 && parts.dir_length == 0 && !name.empty() && name[0] != '.') {
    std::string dir = ServerPath_TempDir();
    if (!dir.empty()) name = dir + (dir.back() == '/' || dir.back() == '\\' ? "" : "/") + name;
  }
  // Only the file's own name is filled in: a mark in a folder's name is part
  // of that folder, which must stay the one named.
  const ServerPathParts full = ServerPath_Split(name);
  std::vector<size_t> marks;
  for (size_t i = full.base_start; i < name.size() && marks.size() < kMaxMaskDigits; ++i)
    if (name[i] == '?') marks.push_back(i);

  // The names are picked at random so that processes sharing the folder
  // rarely meet; the generator is this thread's own.
  thread_local std::minstd_rand digits(std::random_device{}());
  // A temporary file is always a new one: replacing a file that happens to
  // have the name would destroy another user's data.
  const uint32_t open_flags = (flags & ~kServerFileCreate) | kServerFileCreateNew;
  const size_t tries = marks.empty() ? 1 : TempNameTries(marks.size());
  for (size_t t = 0; t < tries; ++t) {
    for (size_t at : marks) name[at] = static_cast<char>('0' + digits() % 10);
    uint32_t error = ServerFile_Open(file, open_flags, name);
    if (error == 0) {
      file.temporary = 1;
      return 0;
    }
    if (!NameTaken(error)) return error;
  }
  ServerError_Throw(kErrGeneral, kSysError, 1300, kMsgTempName, mask);
}

void ServerFile_Close(ServerFile& file) {
  if (!file.handle.is_open()) return;
  file.handle.Close();
  if (file.temporary) sys::DeleteFile(file.name);
  file.temporary = 0;
  file.mode = 0;
}

void ServerFile_Destroy(ServerFile& file) {
  ServerFile_Close(file);
  file.name.clear();
  file.name.shrink_to_fit();
}

// ---- Reading and writing ----

size_t ServerFile_Read(ServerFile& file, uint64_t offset, std::span<uint8_t> buffer) {
  size_t done = 0;
  return file.handle.ReadAt(offset, buffer, done) ? done : 0;
}

size_t ServerFile_ReadAt32(ServerFile& file, uint32_t offset, std::span<uint8_t> buffer) {
  return ServerFile_Read(file, offset, buffer);
}

size_t ServerFile_Write(ServerFile& file, uint64_t offset, std::span<const uint8_t> buffer) {
  size_t done = 0;
  return file.handle.WriteAt(offset, buffer, done) && done == buffer.size() ? done : 0;
}

size_t ServerFile_WriteAt32(ServerFile& file, uint32_t offset, std::span<const uint8_t> buffer) {
  return ServerFile_Write(file, offset, buffer);
}

size_t FltFile_Read(ServerFile& file, std::span<uint8_t> buffer) {
  size_t done = 0;
  return file.handle.Read(buffer, done) ? done : 0;
}

size_t FltFile_Write(ServerFile& file, std::span<const uint8_t> buffer) {
  size_t done = 0;
  return file.handle.Write(buffer, done) && done == buffer.size() ? done : 0;
}

void ServerFile_ReadExact(ServerFile& file, uint64_t offset, std::span<uint8_t> buffer) {
  size_t done = 0;
  bool ok = file.handle.ReadAt(offset, buffer, done);
  if (ok && done == buffer.size()) return;
  if (ok) sys::SetLastError(sys::kErrorHandleEof);  // the file ended first
  ServerError_Throw(kErrGeneral, kSysError, 1301, kMsgReadFailed, static_cast<int32_t>(buffer.size()),
                    High(offset), Low(offset), file.name);
}

void ServerFile_WriteExact(ServerFile& file, uint64_t offset, std::span<const uint8_t> buffer) {
  size_t done = 0;
  if (file.handle.WriteAt(offset, buffer, done) && done == buffer.size()) return;
  ServerError_Throw(kErrGeneral, kSysError, 1302, kMsgWriteFailed, static_cast<int32_t>(buffer.size()),
                    High(offset), Low(offset), file.name);
}

// ---- Position and size ----

int FltFile_Seek(ServerFile& file, int64_t offset, int method) {
  return file.handle.Seek(offset, method).has_value() ? 1 : 0;
}

uint64_t ServerFile_SeekExact(ServerFile& file, int64_t offset, int method) {
  std::optional<uint64_t> position = file.handle.Seek(offset, method);
  if (position) return *position;
  const uint64_t bits = static_cast<uint64_t>(offset);
  ServerError_Throw(kErrGeneral, kSysError, 1303, kMsgSeekFailed, High(bits), Low(bits), method, file.name);
}

uint64_t ServerFile_Tell(ServerFile& file) { return file.handle.is_open() ? file.handle.position() : 0; }

uint64_t ServerFile_SeekEnd(ServerFile& file) { return file.handle.Seek(0, 2).value_or(0); }

uint64_t ServerFile_GetSize(ServerFile& file) { return file.handle.GetSize().value_or(0); }

uint64_t ServerFile_GetSizeExact(ServerFile& file) {
  std::optional<uint64_t> size = file.handle.GetSize();
  if (size) return *size;
  ServerError_Throw(kErrGeneral, kSysError, 1304, kMsgSeekFailed, 0u, 0u, 2, file.name);
}

int ServerFile_SetSize(ServerFile& file, uint64_t size) {
  if (!file.handle.SetSize(size)) return 0;
  return file.handle.Seek(static_cast<int64_t>(size), 0).has_value() ? 1 : 0;
}

void ServerFile_SetSizeExact(ServerFile& file, uint64_t size) {
  if (ServerFile_SetSize(file, size)) return;
  ServerError_Throw(kErrGeneral, kSysError, 1305, kMsgSetSizeFailed, High(size), Low(size), file.name);
}

int ServerFile_Shrink(ServerFile& file, uint64_t size) {
  std::optional<uint64_t> now = file.handle.GetSize();
  if (!now) return 0;
  return *now <= size ? 1 : ServerFile_SetSize(file, size);
}

int ServerFile_Flush(ServerFile& file) { return file.handle.Flush() ? 1 : 0; }

// ---- Byte-range locks ----

int ServerFile_Lock(ServerFile& file, uint64_t offset, uint64_t length) {
  if (!(file.mode & kServerFileShared)) return 1;
  return file.handle.Lock(offset, length) ? 1 : 0;
}

int ServerFile_Unlock(ServerFile& file, uint64_t offset, uint64_t length) {
  if (!(file.mode & kServerFileShared)) return 1;
  return file.handle.Unlock(offset, length) ? 1 : 0;
}

int ServerFile_IsRangeLocked(ServerFile& file, uint64_t offset, uint64_t length) {
  // Asked of the locks, never by taking the range: a lock taken for the test
  // would, for that moment, refuse the range to any other process.
  if (!(file.mode & kServerFileShared)) return 1;
  return file.handle.RangeLocked(offset, length) ? 1 : 0;
}

int ServerFile_TestWritable(ServerFile& file) {
  if (!file.handle.is_open() || !Writing(file.mode)) return 0;
  const uint64_t position = file.handle.position();
  uint8_t byte[1];
  size_t got = 0, put = 0;
  bool ok = file.handle.ReadAt(0, byte, got) &&
            file.handle.WriteAt(0, std::span<const uint8_t>(byte, got), put) && put == got;
  return file.handle.Seek(static_cast<int64_t>(position), 0).has_value() && ok ? 1 : 0;
}

}  // namespace kelto::srv
