// Temporary streams, the character table and the output join of the
// WordPerfect writers.
#include "filters/export/wp_output.h"

#include "filters/export/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelto::flt::wp {

// TEMP is asked first and TMP only if TEMP is unset or empty; with neither, the result is empty.
// One trailing slash is dropped so callers can add their own, but a lone "/" is kept because
// stripping it would turn the root into "no folder".
std::string TempFolder() {
  for (const char* variable : {"TEMP", "TMP"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::string dir(value);
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  return {};
}

namespace {

// A fresh file from "KeltoTxt.???" opened for reading and writing, or -1.
int CreateFromPattern(std::string* name_out) {
  const std::string folder = TempFolder();
  // With no folder the pattern stays relative, so the file lands in the current directory.
  const std::string pattern = (folder.empty() ? std::string() : folder + "/") + "KeltoTxt.???";
  // A name that is taken is tried again with other digits; O_EXCL keeps
  // another process's file safe.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string name = pattern;
    for (char& c : name) {
      if (c != '?') continue;
      unsigned char r = 0;
      // If no random byte arrives, the digit comes from the attempt number, so each retry still
      // gets a different name: attempt 0 gives 3, attempt 1 gives 10 and so digit 0.
      if (getrandom(&r, 1, 0) != 1) r = static_cast<unsigned char>(attempt * 7 + 3);
      c = static_cast<char>('0' + r % 10);
    }
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name_out = name;
      return fd;
    }
    // Only a name collision is worth another try; other errors, such as a missing folder, would
    // fail again with any digits.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

// Returns the name of an empty file that stays on disk, so the caller has to remove it. An empty
// string means none could be made.
std::string MakeTempFile() {
  std::string name;
  const int fd = CreateFromPattern(&name);
  if (fd < 0) return {};
  ::close(fd);
  return name;
}

TempStream::~TempStream() {
  if (file_) std::fclose(file_);
  if (!path_.empty()) std::remove(path_.c_str());
}

bool TempStream::Create() {
  std::string name;
  const int fd = CreateFromPattern(&name);
  if (fd < 0) return false;
  file_ = fdopen(fd, "w+b");
  if (!file_) {
    ::close(fd);
    std::remove(name.c_str());
    return false;
  }
  // The path is stored only once the stream is open, so the destructor removes nothing after a
  // failed Create.
  path_ = name;
  // setvbuf has to come before the first read or write on the stream.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  return true;
}

// Appends at size_, wherever the last call left the file position. at_end_ saves the seek between
// consecutive appends, and errors are gathered in failed_ instead of being returned.
void TempStream::Write(const void* bytes, size_t length) {
  if (!file_ || length == 0) return;
  if (!at_end_) {
    failed_ |= std::fseek(file_, static_cast<long>(size_), SEEK_SET) != 0;
    at_end_ = true;
  }
  failed_ |= std::fwrite(bytes, 1, length, file_) != length;
  size_ += length;
}

// Overwrites bytes already written and never extends the stream: with size_ 100, two bytes at 98
// fit, while three set failed_ and write nothing.
void TempStream::WriteAt(uint64_t at, const void* bytes, size_t length) {
  if (!file_ || length == 0) return;
  if (at + length > size_) {
    failed_ = true;
    return;
  }
  failed_ |= std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0;
  failed_ |= std::fwrite(bytes, 1, length, file_) != length;
  // The position is now somewhere inside the data, so the next Write must seek first.
  at_end_ = false;
}

// A range past the end or a short read returns false but leaves failed_ alone, so a failed read
// does not spoil the stream.
bool TempStream::ReadAt(uint64_t at, void* bytes, size_t length) {
  if (!file_ || at + length > size_) return false;
  if (std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0) return false;
  at_end_ = false;
  return std::fread(bytes, 1, length, file_) == length;
}

// Only shrinks; an equal or larger size is ignored.
void TempStream::SetSize(uint64_t size) {
  if (!file_ || size >= size_) return;
  // Buffered bytes must reach the file before the cut, or a later flush could write them back
  // beyond the new end.
  failed_ |= std::fflush(file_) != 0;
  failed_ |= ftruncate(fileno(file_), static_cast<off_t>(size)) != 0;
  size_ = size;
  at_end_ = false;
}

// Copies the whole stream to the current position of out, which is not rewound, so successive
// calls append. A size of 2500 goes out as blocks of 1000, 1000 and 500.
bool TempStream::CopyTo(std::FILE* out) {
  if (!ok() || std::fseek(file_, 0, SEEK_SET) != 0) return false;
  at_end_ = false;
  char block[1000];
  uint64_t left = size_;
  while (left > 0) {
    const size_t n = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
    if (std::fread(block, 1, n, file_) != n) return false;
    if (std::fwrite(block, 1, n, out) != n) return false;
    left -= n;
  }
  return true;
}

// Writes prefix and then the parts, in vector order, to a part file that takes the final name only
// when every step succeeded. Until then an existing file at path keeps its contents.
bool JoinOutput(const std::string& path, const std::vector<TempStream*>& parts,
                const std::string& prefix) {
  std::string part;
  std::FILE* out = kelto::flt::out::CreatePart(path, &part);
  bool ok = out != nullptr;
  if (ok && !prefix.empty()) ok = std::fwrite(prefix.data(), 1, prefix.size(), out) == prefix.size();
  for (TempStream* s : parts)
    if (ok) ok = s->CopyTo(out);
  // Data is forced to disk before the rename, so the final name does not point to unwritten
  // contents. Testing ok last makes the flush and the close run even after an earlier failure.
  if (out) ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
  if (out) ok = std::fclose(out) == 0 && ok;
  if (ok) ok = std::rename(part.c_str(), path.c_str()) == 0;
  if (!ok && !part.empty()) std::remove(part.c_str());
  return ok;
}

// Windows ANSI 0x80 to 0xFF: character set, then number.
static const WpChar kChars[128] = {
    {12, 128}, {12, 129}, {4, 62}, {4, 14}, {4, 63}, {4, 56}, {4, 39}, {4, 40},
    {1, 3}, {4, 75}, {1, 176}, {4, 35}, {1, 166}, {12, 141}, {12, 142}, {12, 143},
    {12, 144}, {4, 29}, {4, 28}, {4, 32}, {4, 31}, {4, 0}, {4, 33}, {4, 34},
    {1, 2}, {4, 41}, {1, 177}, {4, 36}, {1, 167}, {12, 157}, {12, 158}, {1, 74},
    {12, 160}, {4, 7}, {4, 19}, {4, 11}, {4, 24}, {4, 12}, {12, 166}, {4, 6},
    {1, 7}, {4, 23}, {4, 15}, {4, 9}, {6, 20}, {4, 77}, {4, 22}, {1, 21},
    {1, 14}, {6, 1}, {4, 20}, {4, 26}, {1, 6}, {8, 25}, {4, 5}, {4, 3},
    {1, 17}, {4, 78}, {4, 16}, {4, 10}, {4, 18}, {4, 17}, {4, 25}, {4, 8},
    {1, 32}, {1, 26}, {1, 28}, {1, 76}, {1, 30}, {1, 34}, {1, 36}, {1, 38},
    {1, 46}, {1, 40}, {1, 42}, {1, 44}, {1, 54}, {1, 48}, {1, 50}, {1, 52},
    {1, 86}, {1, 56}, {1, 64}, {1, 58}, {1, 60}, {1, 82}, {1, 62}, {6, 39},
    {1, 80}, {1, 72}, {1, 66}, {1, 68}, {1, 70}, {1, 84}, {1, 88}, {1, 23},
    {1, 33}, {1, 27}, {1, 29}, {1, 77}, {1, 31}, {1, 35}, {1, 37}, {1, 39},
    {1, 47}, {1, 41}, {1, 43}, {1, 45}, {1, 55}, {1, 49}, {1, 51}, {1, 53},
    {1, 87}, {1, 57}, {1, 65}, {1, 59}, {1, 61}, {1, 83}, {1, 63}, {6, 8},
    {1, 81}, {1, 73}, {1, 67}, {1, 69}, {1, 71}, {1, 85}, {1, 89}, {1, 75},
};

// Bytes below 0x80 keep their value in set 0, so 0x41 gives {0, 65}. Higher ones index the table
// from 0x80: 0xE9 is entry 105, {1, 41}.
WpChar WpCharOf(unsigned char byte) { return byte >= 0x80 ? kChars[byte - 0x80] : WpChar{0, byte}; }

}  // namespace kelto::flt::wp
