// Record chains of the 3.x engine: variable-length data that do not fit a
// B-tree entry (record texts, hit sets and others) laid as pieces in chain
// pages, each piece linked to its neighbours; the stream V3Stream that reads
// and writes one chain as a flat byte sequence; and the number cursor that
// reads and writes small numbers packed in nibbles on a stream.
//
// Chain page (type 2): 8 previous page in the free-room list of its record
// type (0 first, 0xFFFFFFFF not listed), 12 next page (0 last), 16 length and
// 18 offset of the largest free piece, 20 the pieces up to the page's end.
// Piece: a big-endian u16 header (0x8000 in use, 0x4000 a forward link in the
// last 6 bytes, 0x2000 a back link in the 6 bytes after the header, 0x1000 one
// slack byte after the data, bits 0-11 the bytes after the header); links are
// {u32 page, u16 offset}, little-endian. An empty page holds one free piece of
// 4074 bytes at 20. The free-room list of record type t starts at root t + 28.
//
// Pieces are read from files: every piece followed is checked (page type, its
// place and length inside the page, the back link of a followed piece naming
// the piece it was reached from) and a bad one raises the corruption message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/legacy/v3_layout.h"
#include "server/legacy/v3_page.h"

namespace kelto::legacy {

// Stored layout (cannot be changed without a compatibility break).
inline constexpr uint32_t kV3ChainHeader = 20;
inline constexpr uint16_t kV3ChainEmptyPiece = 4074;
inline constexpr uint32_t kV3ChainUnlisted = 0xFFFFFFFF;
inline constexpr uint16_t kV3PieceInUse = 0x8000, kV3PieceForward = 0x4000, kV3PieceBack = 0x2000,
                          kV3PieceSlack = 0x1000, kV3PieceLength = 0x0FFF;
inline constexpr size_t kV3LinkBytes = 6;
inline constexpr size_t kV3SinglePieceMax = 4074;  // data of a chain of one piece
inline constexpr size_t kV3FirstPieceData = 4068;  // data of a first piece written by a stream
inline constexpr size_t kV3FurtherPieceData = 4062;

// The error a page newer than a reader's snapshot raises (class 1, or class 7
// when met while following a link).
inline constexpr uint32_t kV3MsgPageOutOfDate = 4096;

// A container and its change counter when the accessor was made: pages newer
// than that counter are refused when a read asks for the check.
struct V3ChainAccess {
  V3PageContainer* container = nullptr;
  uint32_t counter = 0;
  V3ChainAccess() = default;
  explicit V3ChainAccess(V3PageContainer& c) : container(&c), counter(c.ChangeCounter()) {}
};

// A piece read through a chain accessor (its page held).
struct V3PiecePos {
  V3PageRef ref;
  uint32_t page = 0;
  uint16_t offset = 0;
  std::span<const uint8_t> data;  // the piece's data
  V3Location forward;             // next piece, {0, 0} at the end
  V3Location back;                // previous piece, {0, 0} for the first
};

// ---- Chain operations ----

// Writes `data` (under 4075 bytes) as a chain of one piece of record type
// `type`; answers its location.
V3Location V3Chain_WriteSingle(V3ChainAccess& access, uint32_t type, std::span<const uint8_t> data);

// Writes a chain piece by piece: the first with room for a forward link, then
// further pieces, then the last.
class V3ChainWriter {
 public:
  V3ChainWriter(V3ChainAccess& access, uint32_t type) : access_(access), type_(type) {}
  void First(std::span<const uint8_t> data);
  void Further(std::span<const uint8_t> data);
  void Last(std::span<const uint8_t> data);
  V3Location location() const { return first_; }

 private:
  void Put(std::span<const uint8_t> data, bool back, bool forward);
  V3ChainAccess& access_;
  uint32_t type_;
  V3Location first_;  // the chain's first piece
  V3Location tail_;   // the piece whose forward link the next piece fills
};

// Reads the piece at a location (first piece: no back link) or follows a
// forward link; answers false at the end of the chain.
bool V3Chain_ReadFirst(V3ChainAccess& access, V3Location location, V3PiecePos& pos, bool check);
bool V3Chain_ReadNext(V3ChainAccess& access, V3PiecePos& pos, bool check);

// Frees every piece of the chain.
void V3Chain_Free(V3ChainAccess& access, uint32_t type, V3Location location);

// ---- Streams ----

class V3Stream {
 public:
  V3Stream() = default;  // empty, no accessor
  ~V3Stream();
  V3Stream(const V3Stream&) = delete;
  V3Stream& operator=(const V3Stream&) = delete;

  void OpenRead(V3PageContainer& container, V3Location location, uint32_t type);
  void OpenWrite(V3PageContainer& container, uint32_t type);
  // Reads the first piece again.
  void Rewind(bool check = true);
  size_t Read(std::span<uint8_t> buffer);
  size_t Skip(size_t count);
  // Reads the byte before the read position and stands before it; false at
  // the start of the chain. A piece reached backwards is checked as one
  // reached forwards (its forward link must name the piece left).
  bool ReadBack(uint8_t& byte);
  void Write(std::span<const uint8_t> data);
  // Appends what the other stream still holds (at most `count` bytes).
  void CopyFrom(V3Stream& other, size_t count = SIZE_MAX);
  // Writes the buffered bytes out as a chain and stands at its start for
  // reading; location() is then the chain's.
  void Flush();
  // A stream written and not flushed is discarded (its chain freed); one with
  // the discard flag frees its chain too; others release their page.
  void Close();

  V3Location location() const { return first_; }
  bool at_end() const { return (flags_ & 1) != 0; }
  void set_discard(bool on) { discard_ = on; }

 private:
  bool NextPiece();
  bool PreviousPiece();
  V3ChainAccess access_;
  uint32_t type_ = 0;
  V3Location first_;
  V3PiecePos pos_;
  size_t at_ = 0;                 // read position inside the current piece's data
  std::vector<uint8_t> buffer_;   // the write buffer (writing only)
  std::unique_ptr<V3ChainWriter> writer_;  // pieces written so far
  bool writing_ = false;
  bool reader_ = false;  // opened for reading, or flushed
  bool discard_ = false;
  uint32_t flags_ = 3;   // bit 0 at the end, bit 1 at the start
};

// Frees a stored chain.
void V3Stream_FreeChainAt(V3PageContainer& container, V3Location location, uint32_t type);
// Copies the chain at `from` into a new chain of `to` after freeing the
// target's old chain; within one container the location is taken over. An
// empty source gives an empty target. Answers the target's location.
V3Location V3Stream_CopyChain(V3PageContainer& from_container, V3Location from, V3PageContainer& to,
                              uint32_t type, V3Location old_target);

// ---- Number cursor ----
// Numbers in bijective base-8 nibbles, most significant first, every nibble
// but the last with bit 3 set; two to a byte, the first in the low half. A
// value stream reads a number below 8 as itself, above 8 as the number - 1;
// 8 is an escape followed by a count c: the last value repeats c + 3 times
// more. The end of the stream reads as 0xFFFF.

inline constexpr uint16_t kV3NoValue = 0xFFFF;

class V3NumberCursor {
 public:
  explicit V3NumberCursor(V3Stream& stream) : stream_(stream) {}
  // Reading.
  uint16_t NextValue();
  // Fills up to buffer.size() values, stopping after a 0xFFFF (stored and
  // counted); answers the count.
  size_t Values(std::span<uint16_t> buffer);
  // Writing: values, then Finish (writes a pending run, completes a half byte
  // and flushes the stream).
  void PutValue(uint16_t value);
  void Finish();

 private:
  int Nibble();  // -1 at the end
  void FlushRun();
  bool Number(uint32_t& out);
  void PutNibble(uint8_t nibble);
  void PutNumber(uint32_t n);
  V3Stream& stream_;
  uint8_t byte_ = 0;       // the byte being read or written
  bool high_ = false;      // the next nibble is the high half
  uint16_t run_ = 0;       // pending repeats
  uint16_t last_ = 0;      // last value
  bool have_last_ = false;  // writing: a value was written
};

}  // namespace kelto::legacy
