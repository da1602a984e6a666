// The index session's temporary files. Locations 3710-3729.
#include "server/query/index_files.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "server/store/varint.h"

namespace kelto::query {

namespace {

// Buffers, writes and reads back the temporary data of an index session. A SpillFile gathers bytes
// in one buffer and gets a file only when that buffer first has to be flushed; Rewind turns it to
// reading and ResumeWrite back to appending. The postings and spill record writers put short codes
// on top of it that depend on the record or position before, so a reader must follow the same
// state in the same order. SessionLog writes its lines straight to a file of its own.
constexpr uint32_t kMsgShortWrite = 121;  // "Only %1!lu! bytes could be written to '%2!s!'."

}  // namespace

std::string Index_TempDir() {
  char value[1024];
  uint32_t size = sizeof value;
  if (srv::ServerReg_QueryValue(srv::kRegBoth, kIndexKey, "TempPath", value, &size) && value[0] != '\0')
    return value;
  // A directory found in the environment is also stored as TempPath, so later calls find it in the
  // first look-up. The fallback "." is not stored.
  for (const char* name : {"TEMP", "TMP"}) {
    const char* dir = std::getenv(name);
    if (dir == nullptr || *dir == '\0') continue;
    srv::ServerReg_SetValue(srv::kRegBoth, kIndexKey, "TempPath", dir);
    return dir;
  }
  return ".";
}

// ---- SpillFile ----

SpillFile::SpillFile(std::string mask) : mask_(std::move(mask)), buffer_(new uint8_t[kBufferBytes]) {}

SpillFile::~SpillFile() {
  if (on_disk()) srv::ServerFile_Close(file_);  // a temporary file: deleted
}

void SpillFile::Create() {
  std::string path = Index_TempDir();
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += mask_;
  const uint32_t error =
      srv::ServerFile_TempName(file_, srv::kServerFileWrite | srv::kServerFileCreateNew | srv::kServerFileSequential, path);
  if (error != 0 || !on_disk())
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 3710, kMsgTempName, mask_.c_str());
}

// Empties the buffer to the end of the file, making the file on first use. While reading, the
// buffer holds bytes read back and not pending output, so nothing is written.
void SpillFile::Flush() {
  if (reading_ || fill_ == 0) return;
  if (!on_disk()) Create();
  const size_t n = srv::ServerFile_Write(file_, written_, std::span<const uint8_t>(buffer_.get(), fill_));
  if (n != fill_)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 3711, kMsgShortWrite, uint32_t(n), file_.name.c_str());
  written_ += fill_;
  fill_ = 0;
}

// Flushes first when the encoded bytes do not fit in the room left, so a varint is never split
// between two flushes.
void SpillFile::PutLongVarint(uint64_t value) {
  uint8_t bytes[store::kVarint64Max];
  const size_t n = store::Varint_Put64(value, bytes);
  if (kBufferBytes - fill_ < n) Flush();
  std::memcpy(buffer_.get() + fill_, bytes, n);
  fill_ += n;
}

// Unlike a varint, a run of bytes may be split: it fills the buffer, flushes and goes on, so its
// length is not bound by the buffer's.
void SpillFile::PutBytes(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (fill_ == kBufferBytes) Flush();
    const size_t k = std::min(bytes.size(), kBufferBytes - fill_);
    std::memcpy(buffer_.get() + fill_, bytes.data(), k);
    fill_ += k;
    bytes = bytes.subspan(k);
  }
}

// Starts reading at offset, which is capped at the end of the data. It may be called again while
// reading, as each postings pass does.
void SpillFile::Rewind(uint64_t offset) {
  if (!reading_) {
    if (on_disk()) {
      // This has to come before reading_ is set, because Flush does nothing once it is.
      Flush();
    } else {
      written_ = fill_;  // the whole file is the buffer
    }
    reading_ = true;
  }
  if (!on_disk()) {
    read_base_ = 0;
    read_at_ = size_t(std::min<uint64_t>(offset, written_));
    // In memory fill_ marks the end of the data, and written_ keeps the total for later rewinds.
    fill_ = size_t(written_);
    return;
  }
  // The buffer is left empty, so the first Refill reads from read_base_.
  read_base_ = std::min(offset, written_);
  read_at_ = 0;
  fill_ = 0;
}

// Goes back to appending after the last byte written, wherever reading stopped. On disk the buffer
// starts empty and written_ stays the write offset; in memory the buffer still holds the whole
// file, so fill_ takes the total back and written_ returns to 0.
void SpillFile::ResumeWrite() {
  if (!reading_) return;
  reading_ = false;
  read_at_ = 0;
  read_base_ = 0;
  if (on_disk()) {
    fill_ = 0;
  } else {
    fill_ = size_t(written_);
    written_ = 0;
  }
}

// Keeps at least a varint's bytes ahead in the buffer while the file has
// them.
bool SpillFile::Refill() {
  if (!on_disk()) return read_at_ < fill_;
  const size_t left = fill_ - read_at_;
  if (left >= store::kVarint64Max) return true;
  // The file offset just after the buffered bytes; read_base_ is the offset of the buffer's first
  // byte.
  const uint64_t next = read_base_ + fill_;
  if (next >= written_) return left > 0;
  // The unread tail moves to the front so that a varint lying across two reads becomes contiguous.
  std::memmove(buffer_.get(), buffer_.get() + read_at_, left);
  read_base_ += read_at_;
  read_at_ = 0;
  const size_t want = size_t(std::min<uint64_t>(kBufferBytes - left, written_ - next));
  const size_t n = srv::ServerFile_Read(file_, next, std::span<uint8_t>(buffer_.get() + left, want));
  if (n != want)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 3712, kMsgReadFailed, uint32_t(want),
                           uint32_t(next >> 32), uint32_t(next), file_.name.c_str());
  fill_ = left + n;
  return fill_ > 0;
}

bool SpillFile::GetByte(uint8_t* b) {
  if (!Refill()) return false;
  *b = buffer_[read_at_++];
  return true;
}

// Finds the varint's last byte, the first without the high bit, before decoding, so the decoder
// never runs past the data. Two final bytes 0x80 0x80 give n = left = 2 and false, with the read
// position unmoved.
bool SpillFile::GetLongVarint(uint64_t* value) {
  if (!Refill()) return false;
  const size_t left = fill_ - read_at_;
  size_t n = 0;
  while (n < left && n < store::kVarint64Max && (buffer_[read_at_ + n] & 0x80)) ++n;
  if (n == left || n == store::kVarint64Max) return false;  // cut off or too long
  read_at_ += store::Varint_Get64(value, buffer_.get() + read_at_);
  return true;
}

bool SpillFile::GetBytes(std::span<uint8_t> out) {
  for (uint8_t& b : out)
    if (!GetByte(&b)) return false;
  return true;
}

// ---- Session log ----

std::unique_ptr<SessionLog> SessionLog::Open() {
  char value[1024];
  uint32_t size = sizeof value;
  // Without this registry value there is no log, and callers must expect null.
  if (srv::ServerReg_QueryValue(srv::kRegBoth, kIndexKey, kSessionLogValue, value, &size) != 1) return nullptr;
  std::unique_ptr<SessionLog> log(new SessionLog());
  std::string path = Index_TempDir();
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += kSessionLogMask;
  const uint32_t error = srv::ServerFile_TempName(log->file_, srv::kServerFileWrite | srv::kServerFileCreateNew, path);
  if (error != 0 || log->file_.mode == 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 3717, kMsgTempName, kSessionLogMask);
  log->file_.temporary = 0;  // a log for people: it stays
  return log;
}

SessionLog::~SessionLog() {
  if (file_.mode != 0) srv::ServerFile_Close(file_);
}

void SessionLog::Line(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf returns the length the whole text would have had, so a 300-character line is cut to
  // the 255 that text holds.
  const size_t length = std::min<size_t>(size_t(n), sizeof text - 1);
  const size_t written = srv::ServerFile_Write(file_, written_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), length));
  if (written != length)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 3718, kMsgShortWrite, uint32_t(written), file_.name.c_str());
  written_ += length;
}

// ---- Postings ----

void PostingsWriter::BeginRecord(const store::Tumbler& record) {
  q_ = 0;
  const int32_t c = record.count;
  // A one-component record that follows its predecessor by one costs a single 0 byte: 7 then 8 is
  // written as 1, 7, 0. The run limit makes a full header appear from time to time.
  if (c == 1 && one_ && record.c[0] == last_one_ + 1 && run_ < kOneComponentRunMax) {
    file_.PutByte(0);
    ++run_;
    last_one_ = record.c[0];
    return;
  }
  run_ = 0;
  // Codes 1 to 3 are the component count itself, and 4 says that the count follows. Components go
  // last one first, and the reader fills them in that order.
  if (c <= 3) {
    file_.PutVarint(uint64_t(c));
  } else {
    file_.PutVarint(4);
    file_.PutVarint(uint64_t(c));
  }
  for (int32_t i = c; i-- > 0;) file_.PutVarint(record.c[i]);
  one_ = c == 1;
  last_one_ = one_ ? record.c[0] : 0;
}

// Codes 5 to 9 precede a separate term number; a step of one position folds the term into the code
// instead. With q_ = 10 and term 3, position 11 gives 13, position 12 gives 6, 3, position 4 gives
// 5, 6, 3 and position 20 gives 7, 9, 3.
void PostingsWriter::PostOther(uint32_t term, PostingKind kind, uint32_t p) {
  if (kind == kPostingText) {
    file_.PutByte(8);
  } else if (kind == kPostingOther) {
    file_.PutByte(9);
  } else if (p == q_ + 1) {
    file_.PutVarint(uint64_t(term) + 10);
    q_ = p;
    return;
  } else if (p <= q_) {
    file_.PutByte(5);
    file_.PutVarint(q_ - p);
    q_ = p;
  } else if (p == q_ + 2) {
    file_.PutByte(6);
    q_ = p;
  } else {
    file_.PutByte(7);
    file_.PutVarint(uint64_t(p) - q_ - 1);
    q_ = p;
  }
  file_.PutVarint(term);
}

void PostingsWriter::EndGeneration() {
  file_.PutVarint(kGenerationEnd);
  // The next generation's first record is then written in full; the reader forgets its record at
  // the same mark.
  one_ = false;
  run_ = 0;
}

// Decodes an item whose leading code v has already been read, keeping q_, one_ and record_ in step
// with the writer. Damaged numbers throw.
bool PostingsReader::NextOther(uint64_t v, PostingItem* item) {
  auto number = [&](uint64_t* out) {
    if (!file_.GetVarint(out) || *out > UINT32_MAX) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3713, kMsgBadText);
  };
  if (v == kGenerationEnd) {
    item->kind = PostingItem::kEnd;
    one_ = false;
    return true;
  }
  if (v <= 4) {
    q_ = 0;
    if (v == 0) {
      // Code 0 means the previous record plus one, which has a meaning only after a one-component
      // record.
      if (!one_) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3714, kMsgBadText);
      ++record_.c[0];
    } else {
      uint64_t c = v;
      if (v == 4) number(&c);
      // The count is checked before it is used to index the component array.
      if (c < 1 || c > store::kTumblerMaxComponents)
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3715, kMsgBadText);
      record_.count = int32_t(c);
      for (int32_t i = int32_t(c); i-- > 0;) {
        uint64_t x;
        number(&x);
        record_.c[i] = uint32_t(x);
      }
      one_ = c == 1;
    }
    item->kind = PostingItem::kRecord;
    item->record = record_;
    return true;
  }
  item->kind = PostingItem::kPosting;
  uint64_t n = 0, d = 0;
  switch (v) {
    case 5:
      number(&d);
      number(&n);
      // A step back beyond position 0 would wrap the unsigned q_.
      if (d > q_) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3716, kMsgBadText);
      q_ -= uint32_t(d);
      item->posting = kPostingPositioned;
      break;
    case 6:
      number(&n);
      q_ += 2;
      item->posting = kPostingPositioned;
      break;
    case 7:
      number(&d);
      number(&n);
      q_ += uint32_t(d) + 1;
      item->posting = kPostingPositioned;
      break;
    case 8:
      number(&n);
      item->posting = kPostingText;
      break;
    case 9:
      number(&n);
      item->posting = kPostingOther;
      break;
    default:
      n = v - 10;
      q_ += 1;
      item->posting = kPostingPositioned;
      break;
  }
  item->term = uint32_t(n);
  item->position = item->posting == kPostingPositioned ? q_ : 0;
  return true;
}

// ---- Spill records ----

void PackedId_Put(SpillFile& file, const ItemId& id) {
  // Bit 31 of the first number tells the reader that w[2] follows. The common small case leaves it
  // out: w[3] = 5, w[2] = 0, w[0] = 9 is written as 5, 9.
  if (id.w[3] > 127 || id.w[2] != 0) {
    file.PutVarint(uint64_t(id.w[3]) | 0x80000000u);
    file.PutVarint(id.w[2]);
  } else {
    file.PutVarint(id.w[3]);
  }
  file.PutVarint(id.w[0]);
}

bool PackedId_Get(SpillFile& file, ItemId* id) {
  uint64_t a = 0, b = 0, w0 = 0;
  if (!file.GetVarint(&a)) return false;
  *id = ItemId{};
  if (a & 0x80000000u) {
    if (!file.GetVarint(&b)) return false;
    id->w[3] = uint32_t(a & 0x7FFFFFFFu);
    id->w[2] = uint32_t(b);
  } else {
    id->w[3] = uint32_t(a);
  }
  if (!file.GetVarint(&w0)) return false;
  id->w[0] = uint32_t(w0);
  return true;
}

// The count is a plain byte here, since replay takes codes below 'A' as record headers and the
// letters as items. There is no run limit.
void SpillRecordWriter::BeginRecord(const store::Tumbler& record) {
  if (record.count == 1 && one_ && record.c[0] == last_one_ + 1) {
    file_.PutByte(0);
    last_one_ = record.c[0];
    return;
  }
  file_.PutByte(uint8_t(record.count));
  for (int32_t i = record.count; i-- > 0;) file_.PutVarint(record.c[i]);
  one_ = record.count == 1;
  last_one_ = one_ ? record.c[0] : 0;
}

void SpillRecordWriter::Text(bool same_key, const uint8_t* key, uint32_t length, const ItemId& field,
                             uint32_t position) {
  file_.PutByte('A');
  // The key's length plus one, so that 0 (the previous key) never stands
  // for an empty key.
  file_.PutVarint(same_key ? 0 : uint64_t(length) + 1);
  if (!same_key) file_.PutBytes(std::span<const uint8_t>(key, length));
  PackedId_Put(file_, field);
  file_.PutVarint(position);
}

void SpillRecordWriter::Present(const ItemId& item) {
  file_.PutByte('B');
  PackedId_Put(file_, item);
}

void SpillRecordWriter::Long(int32_t value, const ItemId& field) {
  file_.PutByte('C');
  // The cast to unsigned keeps a negative value within 32 bits: -1 is written as 4294967295, and
  // replay casts it back.
  file_.PutVarint(uint32_t(value));
  PackedId_Put(file_, field);
}

void SpillRecordWriter::Double(const ItemId& field, uint32_t low, uint32_t high) {
  file_.PutByte('D');
  PackedId_Put(file_, field);
  uint8_t bytes[8];
  // Bytes go out lowest first, the low word before the high, whatever the machine's byte order;
  // replay rebuilds both words likewise.
  for (int i = 0; i < 4; ++i) {
    bytes[i] = uint8_t(low >> (8 * i));
    bytes[4 + i] = uint8_t(high >> (8 * i));
  }
  file_.PutBytes(bytes);
}

void SpillRecordWriter::User(const uint8_t* data, uint32_t length, const ItemId& field) {
  file_.PutByte('E');
  file_.PutVarint(length);
  file_.PutBytes(std::span<const uint8_t>(data, length));
  PackedId_Put(file_, field);
}

void SpillRecordWriter::Level(const ItemId& level) {
  file_.PutByte('F');
  PackedId_Put(file_, level);
}

}  // namespace kelto::query
