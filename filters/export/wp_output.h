// Pieces shared by the two WordPerfect writers: the temporary streams a
// document is gathered in (WordPerfect puts its packets before the text, but
// the writers learn them while they write the text), little-endian byte
// building, the Windows ANSI to WordPerfect character table and the join of
// the finished parts into the output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::flt::wp {

// A temporary file named from "KeltoTxt.???" (each '?' a random digit) in
// the folder named by TEMP, else TMP, else the current folder. It is read
// and written in place and deleted when the stream goes.
class TempStream {
 public:
  TempStream() = default;
  ~TempStream();
  TempStream(const TempStream&) = delete;
  TempStream& operator=(const TempStream&) = delete;

  bool Create();  // false when no file could be made
  bool ok() const { return file_ != nullptr && !failed_; }

  // Appends at the end.
  void Write(const void* bytes, size_t length);
  void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
  // Rewrites bytes that were written before; the end stays where it was.
  void WriteAt(uint64_t at, const void* bytes, size_t length);
  bool ReadAt(uint64_t at, void* bytes, size_t length);
  // Drops everything from `size` on.
  void SetSize(uint64_t size);
  uint64_t size() const { return size_; }
  // Copies the whole stream to out in blocks of 1000 bytes.
  bool CopyTo(std::FILE* out);
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
  bool at_end_ = true;   // the file position is at the end
  bool failed_ = false;  // a transfer failed: the document is lost
};

// Little-endian building into a byte string.
inline void U8(std::string& b, unsigned v) { b.push_back(static_cast<char>(v & 0xFF)); }
inline void U16(std::string& b, unsigned v) {
  U8(b, v);
  U8(b, v >> 8);
}
inline void U32(std::string& b, uint32_t v) {
  U16(b, v & 0xFFFF);
  U16(b, v >> 16);
}
inline void Zeros(std::string& b, size_t n) { b.append(n, '\0'); }
// Sets a 16-bit or 32-bit field of a fixed-size block.
inline void Set16(std::string& b, size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Set32(std::string& b, size_t at, uint32_t v) {
  Set16(b, at, v & 0xFFFF);
  Set16(b, at + 2, v >> 16);
}

// The WordPerfect character set and number of a Windows ANSI byte from 0x80.
struct WpChar {
  uint8_t set;
  uint8_t number;
};
WpChar WpCharOf(unsigned char byte);

// The temporary folder of the writers (TEMP, else TMP, else "").
std::string TempFolder();
// Makes an empty file from the same pattern for another writer to fill (the
// exported data of an object); its name, or "" when none could be made.
std::string MakeTempFile();

// Writes the parts one after the other into a fresh "<path>.part??????", syncs it and
// renames it to path, so that the output is there whole or not at all;
// `prefix` goes before the parts.
bool JoinOutput(const std::string& path, const std::vector<TempStream*>& parts,
                const std::string& prefix = {});

}  // namespace kelto::flt::wp
