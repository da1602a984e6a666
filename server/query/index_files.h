// The temporary files of an index session and the formats of two of them.
//
// SpillFile: a buffered temporary file of numbers and bytes. The file is
// created only when its 16384-byte buffer is first flushed, so a small one
// stays in memory; it is closed and deleted with the object, on every path
// out. Its folder is the "TempPath" value of "SOFTWARE\Kelto\4\Server\Index"
// (user, then machine), else TEMP, else TMP (the one used is written back as
// "TempPath"), else the current folder. Numbers are the store's big-endian
// bijective base-128 varints.
//
// Postings file (".jdp", stored; cannot be changed while a session may read
// it back): one record-major stream for every generation of a session.
//   record header   the byte 0 when the record has one component and the
//                   record before had one component, one less (at most 1000
//                   such in a row: the 1001st is written in full); else the
//                   varint c for a count c of 1 to 3, or 4 and the varint c,
//                   then the c components, last first;
//   posting         term n at word position p, q the previous position of
//                   the record (0 after a header):
//                     p = q + 1   varint n + 10
//                     p <= q      5, varint q - p, varint n
//                     p = q + 2   6, varint n
//                     p > q + 2   7, varint p - q - 1, varint n
//                     a text term without position   8, varint n
//                     any other term                 9, varint n
//   generation end  varint 4294967295.
//
// Spill file (".spi"): the record headers and the add calls of spill mode
// for terms not in the heap, replayed in the next generation:
//   header   0 as above, else the byte c and the c components, last first;
//   'A' text (varint key length + 1, 0 for the previous key; key; identifier;
//   varint position), 'B' present (identifier), 'C' long (varint value;
//   identifier), 'D' double (identifier; its 8 bytes), 'E' user (varint
//   length; bytes; identifier), 'F' level (identifier). Bytes 'G' to 127
//   are skipped when read.
// A packed identifier: the varint (word 3 | 0x80000000) and the varint word
// 2 when word 3 > 127 or word 2 is not 0, else the varint word 3; then the
// varint word 0 (word 1 of a named item's identifier is always 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/srvutil/server_file.h"
#include "server/query/query_infobase.h"
#include "server/store/tumbler.h"

namespace kelto::query {

inline constexpr char kIndexKey[] = "SOFTWARE\\Kelto\\4\\Server\\Index";
inline constexpr char kSpillMask[] = "ndx?????.spi";
inline constexpr char kPostingsMask[] = "ndx?????.jdp";
inline constexpr char kTermFileMask[] = "ndx?????.ter";
inline constexpr char kStreamPositionMask[] = "ndx?????.vh";

// The folder of the index's temporary files (see above).
std::string Index_TempDir();

// ---- Buffered temporary file ----

class SpillFile {
 public:
  static constexpr size_t kBufferBytes = 16384;
  // Numbers below this take two bytes: 128 of one, then 128 x 128.
  static constexpr uint64_t kTwoByteLimit = 128 + 128 * 128;

  // `mask` is a file name with '?' for random digits; the file goes into
  // Index_TempDir() when it is made.
  explicit SpillFile(std::string mask);
  ~SpillFile();  // closes and deletes the file
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // ---- Writing ----
  void PutByte(uint8_t b) {
    if (fill_ == kBufferBytes) Flush();
    buffer_[fill_++] = b;
  }
  void PutVarint(uint64_t value) {
    // Most numbers (term numbers, gaps, components) take one byte, which is
    // the value itself.
    if (value < 0x80 && fill_ < kBufferBytes) {
      buffer_[fill_++] = static_cast<uint8_t>(value);
      return;
    }
    // Most of the rest (term numbers of a large vocabulary) take two.
    if (value < kTwoByteLimit && fill_ + 1 < kBufferBytes) {
      buffer_[fill_] = static_cast<uint8_t>(((value >> 7) - 1) | 0x80);
      buffer_[fill_ + 1] = static_cast<uint8_t>(value & 0x7F);
      fill_ += 2;
      return;
    }
    PutLongVarint(value);
  }
  void PutBytes(std::span<const uint8_t> bytes);
  // Hands the buffer to the file, making the file on the first call.
  // Class 1 with the system error: message 111 with the mask when the file
  // cannot be made, 121 when a write falls short.
  void Flush();

  // ---- Reading ----
  // Ends writing and goes back to the first byte (or to `offset`).
  void Rewind(uint64_t offset = 0);
  // Ends reading: what is written next follows the last byte.
  void ResumeWrite();
  // False at the end.
  bool GetByte(uint8_t* b);
  bool GetVarint(uint64_t* value) {
    // A byte below 0x80 is a whole number.
    if (reading_ && read_at_ < fill_ && buffer_[read_at_] < 0x80) {
      *value = buffer_[read_at_++];
      return true;
    }
    if (reading_ && read_at_ + 1 < fill_ && buffer_[read_at_ + 1] < 0x80) {
      *value = (uint64_t(buffer_[read_at_] & 0x7F) + 1) * 128 + buffer_[read_at_ + 1];
      read_at_ += 2;
      return true;
    }
    return GetLongVarint(value);
  }
  bool GetBytes(std::span<uint8_t> out);

  // ---- State ----
  bool on_disk() const { return file_.mode != 0; }
  const std::string& name() const { return file_.name; }
  // Bytes written so far (writing), or the read position (reading).
  uint64_t position() const { return reading_ ? read_base_ + read_at_ : written_ + fill_; }
  uint64_t size() const { return written_ + (reading_ ? 0 : fill_); }

 private:
  bool Refill();
  void Create();
  void PutLongVarint(uint64_t value);
  bool GetLongVarint(uint64_t* value);

  std::string mask_;
  srv::ServerFile file_;                 // open once the buffer was first flushed
  std::unique_ptr<uint8_t[]> buffer_;    // kBufferBytes
  size_t fill_ = 0;                      // writing: bytes in the buffer; reading: bytes loaded
  uint64_t written_ = 0;                 // bytes in the file
  bool reading_ = false;
  uint64_t read_base_ = 0;               // file offset of buffer_[0] while reading
  size_t read_at_ = 0;                   // next byte of the buffer while reading
};

// ---- Session log ----

inline constexpr char kSessionLogMask[] = "ndxl????.txt";
inline constexpr char kSessionLogValue[] = "jdp";  // its presence under kIndexKey asks for the log

// The text log of one index session, for people: kept only when the value
// "jdp" exists under kIndexKey (user, then machine), made from the mask in
// Index_TempDir() (class 1, system error, message 111 with the mask when it
// cannot be made), every line written through to the file as it comes. The
// file stays when the session ends.
class SessionLog {
 public:
  // Null when the registry does not ask for a log.
  static std::unique_ptr<SessionLog> Open();
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Writes the text as it stands (the lines carry their own line ends).
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::string& name() const { return file_.name; }

 private:
  SessionLog() = default;
  srv::ServerFile file_;
  uint64_t written_ = 0;  // bytes in the file
};

// ---- Postings file ----

enum PostingKind : uint32_t {
  kPostingPositioned = 0,  // a text term with its word position
  kPostingText = 1,        // a text term without position
  kPostingOther = 2,       // any other term
};

inline constexpr uint64_t kGenerationEnd = 4294967295u;
inline constexpr uint32_t kOneComponentRunMax = 1000;

class PostingsWriter {
 public:
  explicit PostingsWriter(SpillFile& file) : file_(file) {}
  void BeginRecord(const store::Tumbler& record);
  void Post(uint32_t term, PostingKind kind, uint32_t position = 0) {
    // Most postings are the word after the one before.
    if (kind == kPostingPositioned && position == q_ + 1) {
      file_.PutVarint(uint64_t(term) + 10);
      q_ = position;
      return;
    }
    PostOther(term, kind, position);
  }
  void EndGeneration();

 private:
  void PostOther(uint32_t term, PostingKind kind, uint32_t position);

  SpillFile& file_;
  bool one_ = false;         // the record before had one component
  uint32_t last_one_ = 0;    // its component
  uint32_t run_ = 0;         // records written as the byte 0 in a row
  uint32_t q_ = 0;           // the record's last word position
};

// One item of the postings file as read back.
struct PostingItem {
  enum Kind { kRecord, kPosting, kEnd } kind = kEnd;
  store::Tumbler record;   // kRecord
  uint32_t term = 0;       // kPosting
  PostingKind posting = kPostingOther;
  uint32_t position = 0;   // kPostingPositioned
};

class PostingsReader {
 public:
  explicit PostingsReader(SpillFile& file) : file_(file) {}
  // False at the end of the file. Damaged data raises message 1026.
  bool Next(PostingItem* item) {
    uint64_t v = 0;
    if (!file_.GetVarint(&v)) return false;
    // Most items are the word after the one before.
    if (v >= 10 && v != kGenerationEnd) [[likely]] {
      item->kind = PostingItem::kPosting;
      item->posting = kPostingPositioned;
      item->term = uint32_t(v - 10);
      item->position = ++q_;
      return true;
    }
    return NextOther(v, item);
  }
  // Reading starts after the record `previous` (a header coded against it).
  void Seed(const store::Tumbler& previous) {
    record_ = previous;
    one_ = previous.count == 1;
  }

 private:
  bool NextOther(uint64_t v, PostingItem* item);

  SpillFile& file_;
  store::Tumbler record_;  // the current record
  bool one_ = false;
  uint32_t q_ = 0;
};

// ---- Spill records ----

void PackedId_Put(SpillFile& file, const ItemId& id);
bool PackedId_Get(SpillFile& file, ItemId* id);

// The spill file's header of a record (the byte 0 after a one-component
// record one less).
class SpillRecordWriter {
 public:
  explicit SpillRecordWriter(SpillFile& file) : file_(file) {}
  void BeginRecord(const store::Tumbler& record);
  void Text(bool same_key, const uint8_t* key, uint32_t length, const ItemId& field, uint32_t position);
  void Present(const ItemId& item);
  void Long(int32_t value, const ItemId& field);
  void Double(const ItemId& field, uint32_t low, uint32_t high);
  void User(const uint8_t* data, uint32_t length, const ItemId& field);
  void Level(const ItemId& level);

 private:
  SpillFile& file_;
  bool one_ = false;
  uint32_t last_one_ = 0;
};

}  // namespace kelto::query
