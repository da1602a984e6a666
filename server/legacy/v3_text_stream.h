// The data streams of 3.x resources: a chain of record type 1 read plain or
// through the packed coder. The packed form has three layers: runs (172,
// a variable count, the byte; 172 0 for the byte itself), a sliding
// dictionary over a 1024-byte ring (copies of 4 to 47 bytes at a distance),
// and symbols written as the nibble numbers of their ranks in an adaptive
// frequency list. The packed text has no header and no end mark: a reader
// knows the data's size from the resource entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "server/legacy/v3_chain.h"

namespace kelto::legacy {

inline constexpr size_t kV3RingBytes = 1024, kV3RingMirror = 48;
inline constexpr uint16_t kV3Symbols = 301;
inline constexpr uint8_t kV3RunByte = 172;

// The adaptive rank list of both directions.
class V3RankModel {
 public:
  V3RankModel() { Reset(); }
  void Reset();
  uint16_t rank(uint16_t symbol) const { return rank_of_[symbol]; }
  uint16_t symbol(uint16_t rank) const { return table_[rank].symbol; }
  void Update(uint16_t symbol);

 private:
  struct Entry {
    uint16_t count;
    uint16_t symbol;
  };
  uint16_t rank_of_[kV3Symbols];
  Entry table_[kV3Symbols];
};

// Decodes packed bytes pulled from `source` (which answers the bytes it
// gave, 0 at the end).
class V3PackedDecoder {
 public:
  using Source = std::function<size_t(uint8_t* buffer, size_t count)>;
  explicit V3PackedDecoder(Source source) : source_(std::move(source)) { Reset(); }
  // Starts again from the initial ring and model (the source is the
  // caller's to rewind).
  void Reset();
  // Up to `count` bytes; fewer at the end of the data.
  size_t Read(uint8_t* out, size_t count);

 private:
  int Nibble();                  // -1 at the end
  bool Number(uint32_t& value);  // false at the end or on a number too long
  int DictionaryByte();          // -1 at the end
  int RunByte();                 // -1 at the end

  Source source_;
  uint8_t in_[256];
  size_t in_length_ = 0, in_at_ = 0;
  int byte_ = -1;  // the byte whose low nibble comes next, or -1
  V3RankModel model_;
  uint8_t ring_[kV3RingBytes + kV3RingMirror];
  uint16_t ring_at_ = 0;
  uint16_t copy_left_ = 0, copy_at_ = 0;
  uint32_t run_left_ = 0;
  uint8_t run_byte_ = 0;
  bool ended_ = false;
};

// Encodes bytes into packed bytes handed to `sink`.
class V3PackedEncoder {
 public:
  using Sink = std::function<void(const uint8_t* bytes, size_t count)>;
  explicit V3PackedEncoder(Sink sink);
  void Write(const uint8_t* data, size_t length);
  // Passes on the pending run, encodes the look-ahead, completes a half byte
  // and hands over what is buffered.
  void Finish();

 private:
  void PassRun(bool finishing);
  void Pass(uint8_t b);
  void Step();
  void PutNibble(uint8_t nibble);
  void PutNumber(uint32_t value);
  void PutSymbol(uint16_t symbol);
  void Append(uint16_t position);
  void Remove(uint16_t position);
  uint16_t Bucket(uint16_t position) const;

  Sink sink_;
  std::vector<uint8_t> out_;
  int half_ = -1;  // a byte whose high nibble is written, or -1
  V3RankModel model_;
  uint8_t ring_[kV3RingBytes + kV3RingMirror] = {};
  uint16_t ring_at_ = 0, step_at_ = 0, look_ahead_ = 48;
  uint8_t run_byte_ = 0;
  uint32_t run_count_ = 0;
  // Hash chains by ring position, oldest first (a position's bucket is
  // kept so that it can be taken out from anywhere in its chain).
  static constexpr uint16_t kNone = 0xFFFF;
  uint16_t next_[kV3RingBytes], previous_[kV3RingBytes], bucket_of_[kV3RingBytes];
  uint16_t first_[512], last_[512];
};

// One stream over a resource's data chain.
class V3TextStream {
 public:
  V3TextStream() = default;
  ~V3TextStream();
  V3TextStream(const V3TextStream&) = delete;
  V3TextStream& operator=(const V3TextStream&) = delete;

  // Opens the data at `location` (record type `type`) for reading.
  void Open(V3PageContainer& container, V3Location location, uint32_t type, bool packed);
  size_t Read(uint8_t* buffer, size_t count);
  size_t Skip(size_t count);
  // Origin 0 from the start, 1 from the position, 2 back from the end mark
  // (0 for a stream opened for reading). A reading stream restarts from the
  // start of its data; a target before the start is the start.
  uint64_t Seek(int64_t offset, int origin);
  // The data's size as its owner records it: reads end there and seeks go
  // no further, so that a damaged run count never has a seek decode more
  // than the data holds.
  void set_limit(uint64_t size) { limit_ = size; }
  uint64_t position() const { return position_; }
  bool packed() const { return packed_; }
  bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }
  bool is_open() const { return open_; }

  // Writing: a new chain, written plain or packed; Finish answers its
  // location.
  void OpenWrite(V3PageContainer& container, uint32_t type, bool packed);
  void Write(const uint8_t* data, size_t length);
  V3Location Finish();

 private:
  V3Stream stream_;
  std::unique_ptr<V3PackedDecoder> decoder_;
  std::unique_ptr<V3PackedEncoder> encoder_;
  uint64_t position_ = 0;
  uint64_t end_mark_ = 0;
  uint64_t limit_ = UINT64_MAX;
  bool packed_ = false, failed_ = false, open_ = false;
};

}  // namespace kelto::legacy
