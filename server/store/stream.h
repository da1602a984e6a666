// Variable-length record streams: a byte sequence of one stream type stored
// as one variable-length record (varpage.h), one segment when it fits and
// otherwise a chain of segments linked both ways. Items refer to streams by
// a stream reference {first page, first slot}; page 0 is no stream.
//
// VrtlReader reads a stream forwards or backwards, byte by byte, in blocks
// or as varints. VrtlWriter collects bytes in a 4096-byte buffer and writes
// the chain piece by piece as the buffer fills; closed, it reads the stream
// it wrote. A writer destroyed before closing deletes what it wrote.
//
// Kept across the end of the container level they were opened in (a commit,
// a rollback), both follow the rule of page_handle.h: letting go does
// nothing more than give back holds that are still live. A chain that a
// writer left unclosed or a reader was to discard is deleted only while the
// level that made it was kept (merged or committed); after a rollback its
// place may already belong to another record, and it is left alone.
//
// Piece sizes of a chain (stored layout): a stream of at most 4074 bytes is
// one record; otherwise the first piece carries 4068 bytes, each middle
// piece 4062 and the last at most 4068: the segments that fill empty pages.
//
// A page found out of date while a segment is fetched raises class 7 with
// message 4096 naming that page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/store/container.h"
#include "server/store/varpage.h"

namespace kelto::store {

inline constexpr uint32_t kVrtlOneRecordMax = 4074;  // longest stream kept in one segment
inline constexpr uint32_t kVrtlEndPiece = 4068;      // first and last pieces
inline constexpr uint32_t kVrtlMiddlePiece = 4062;   // pieces with both links
inline constexpr uint32_t kVrtlAll = 0xFFFFFFFFu;    // "everything" for CopyFrom

class VrtlReader {
 public:
  VrtlReader() = default;
  virtual ~VrtlReader();
  VrtlReader(const VrtlReader&) = delete;
  VrtlReader& operator=(const VrtlReader&) = delete;

  // Binds the store and stands at the start (page 0: an empty stream).
  void Open(Container& container, VrtlRef ref, int type);
  // Open for a reader that goes from stream to stream of one container: a
  // stream that begins in the page the reader still holds (streams laid out
  // one after another mostly do) is read there, without giving the page
  // back and holding it again. The page was checked when it was fetched and
  // is the same while held, so the check is not made again. The page is
  // used so only while the level the reader was opened in is still the
  // container's newest, the page was fetched in it, and the container's
  // change count is the one bound: a hold kept across the end of a level (a
  // commit, a rollback) may be inert, and its buffer is then not read; the
  // stream is opened afresh.
  void OpenNext(Container& container, VrtlRef ref, int type);
  void Rewind(bool check);

  size_t Read(uint8_t* buffer, size_t n) { return Take(buffer, n); }
  // Appends the rest of the stream to `out`, segment by segment.
  void AppendRest(std::vector<uint8_t>& out);
  // The rest of the current segment where it lies, the reader standing past
  // it (at a segment's end it follows the link first); empty at the end of
  // the stream. Valid until the reader moves again.
  std::span<const uint8_t> NextPiece();
  size_t Skip(size_t n) { return Take(nullptr, n); }
  int GetByte(uint8_t* out);
  int GetVarint(uint32_t* out);
  int GetVarint64(uint64_t* out);
  // Backwards from the current position; 0 at the start.
  int GetPrevByte(uint8_t* out);
  int GetPrevVarint(uint32_t* out);

  bool NextPage() { return Follow(true); }
  bool PrevPage() { return Follow(false); }
  // Releases the segment held; with the discard flag the chain is deleted
  // and the reference cleared.
  void Close();

  VrtlRef ref() const { return ref_; }
  int type() const { return type_; }
  bool at_end() const { return flags_ & kAtEnd; }
  bool at_start() const { return flags_ & kAtStart; }
  void set_discard(bool discard) { discard_ = discard; }

 protected:
  friend class VrtlWriter;  // copies straight out of a reader's segments
  static constexpr int kAtEnd = 1;
  static constexpr int kAtStart = 2;
  void Bind(Container& container, VrtlRef ref, int type);
  // True when the page held was fetched in the level the reader was opened
  // in and that level is still the container's newest, unrefreshed.
  bool HoldCurrent(Container& container) const;
  bool Follow(bool forward);                // to the linked segment
  void Walked(VrtlRef from, bool forward);  // raises when the links followed close a ring
  size_t Take(uint8_t* buffer, size_t n);   // reads, or skips with no buffer
  // Fetches a segment, turning an out-of-date page into message 4096.
  const uint8_t* Fetch(const uint8_t* (VarStore::*step)(VarPos&, uint32_t*, bool), uint32_t* len);

  const uint8_t* seg_ = nullptr;  // data of the current segment
  uint32_t len_ = 0;              // its length
  uint32_t at_ = 0;               // read position in it
  VarPos pos_;                    // the current segment, its page held
  VarStore store_;                // bound to the container
  int type_ = 0;                  // stream type
  VrtlRef ref_;                   // the stream read
  bool discard_ = false;          // delete the chain on close
  int flags_ = kAtEnd | kAtStart; // kAtEnd, kAtStart
  int walk_direction_ = 0;        // links followed since the last turn: 1 next, -1 previous, 0 none
  VrtlRef walk_mark_;             // segment a ring would come back to
  uint64_t walk_steps_ = 0;       // links followed since the mark moved
  uint64_t walk_span_ = 1;        // steps after which it moves next
  LevelMark made_in_;             // the container level the store was bound in
  const LevelFate* opened_in_ = nullptr;  // made_in_ as Bind set it
  uint16_t opened_depth_ = 0;     // the container's level count then
  uint16_t held_depth_ = 0;       // the container's level count when the page held was fetched
};

class VrtlWriter : public VrtlReader {
 public:
  VrtlWriter() = default;
  // Discards an unclosed stream: the pieces written are deleted.
  ~VrtlWriter() override;

  void Create(Container& container, int type);
  // A stream opened for reading through a writer object; destroying it
  // writes and deletes nothing.
  void OpenForRead(Container& container, VrtlRef ref, int type);

  void Write(const uint8_t* bytes, size_t n);
  void PutByte(uint8_t b);
  void PutVarint(uint32_t value);
  void PutVarint64(uint64_t value);
  // Copies n bytes (all for kVrtlAll) from a reader, fewer when it ends.
  void CopyFrom(VrtlReader& reader, uint32_t n);
  // Writes what is left and returns the reference; afterwards the object
  // reads the stream, standing at its start.
  VrtlRef Close();

  bool closed() const { return closed_; }
  uint64_t written() const { return written_; }

 private:
  friend VrtlRef Vrtl_CopyStream(Container&, Container&, VrtlRef, int, int);
  friend class VrtlCopier;
  // Close, and with `rewind` stand at the stream's start for reading; a
  // copy that only wants the reference leaves the stream unread.
  VrtlRef Finish(bool rewind);
  void Flush();
  void Discard() noexcept;

  std::unique_ptr<uint8_t[]> buffer_;  // 4096 bytes while open, from the thread's kept buffers
  size_t used_ = 0;                    // bytes in buffer_
  bool closed_ = true;                 // nothing open to write
  bool chain_ = false;                 // the first piece is out
  VarPos last_;                        // last piece written, held while open
  uint64_t written_ = 0;               // bytes handed to the store
};

// A copy of a stream in `target` (page 0 stays page 0).
VrtlRef Vrtl_CopyStream(Container& target, Container& source, VrtlRef ref, int source_type, int target_type);
void Vrtl_CopyStreamRef(Container& source, VrtlRef ref, Container& target, VrtlRef* out, int type);

// Copies of many streams of one source container, one after another (the
// streams an ordered walk over a level's entries names), written as
// Vrtl_CopyStream writes them. Each stream type's reader keeps the source
// page it ended in, so that a stream beginning there (streams written one
// after another mostly do) is read without giving the page back and holding
// it again. Only pages of sources are kept, never one of a target; Release
// (or destruction) gives them back, and must come before anything deletes
// streams in a source (a delete compacts a page only while nobody else
// holds it) or its level ends.
class VrtlCopier {
 public:
  VrtlRef Copy(Container& target, Container& source, VrtlRef ref, int type);
  void Release() noexcept;

 private:
  std::array<VrtlReader, kStreamTypeCount> readers_;  // by stream type
  std::vector<uint8_t> bytes_;                        // the stream being copied, kept for its room
};
void Vrtl_DeleteStream(Container& container, VrtlRef ref, int type);

}  // namespace kelto::store
