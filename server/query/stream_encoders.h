// In-memory encoders of a term's three streams - the Tumbler Set of
// record_set.h, the Frequency Set and the Offset Data of frequency_stream.h -
// byte for byte as RecordSet, FrequencyStream and OffsetStream write them,
// for the index session's postings pass: thousands of terms are written at
// once, most of them a few bytes long, and a store stream per term while it
// grows (a page buffer, a place found in the free-space lists, a read back
// at its close) costs far more than the bytes. The finished bytes are laid
// out in the store in one sequential run per stream type (StreamPlacer).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "server/query/record_set.h"
#include "server/store/container.h"
#include "server/store/tumbler.h"
#include "server/store/varpage.h"

namespace kelto::query {

// A Tumbler Set's bytes, as RecordSet::BeginWrite, Append and EndWrite make
// them.
class TumblerSetEncoder {
 public:
  void Append(const store::Tumbler& member);
  // Writes the pending run; the bytes are then complete.
  void Finish();
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void PutNumber(uint64_t v);
  void PutOp(int op, uint64_t x) {
    bytes_.push_back(static_cast<uint8_t>(op));
    PutNumber(x + 5);
  }
  void FlushRun();

  std::vector<uint8_t> bytes_;
  uint32_t cur_[store::kTumblerMaxComponents] = {};  // the last member's components
  uint32_t depth_ = 0;                           // its component count less one
  uint32_t run_ = 0;                             // members of the pending run
};

// A Frequency Set's bytes, as FrequencyStream::Put and Close make them.
class FrequencyEncoder {
 public:
  void Put(uint32_t frequency);
  // Writes the pending run and nibble; the bytes are then complete.
  void Finish();
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void PutNibble(uint8_t nibble);
  void WriteNumber(uint32_t v);
  void FlushRun();

  std::vector<uint8_t> bytes_;
  uint32_t freq_ = 0;     // the last member's frequency
  uint32_t repeats_ = 0;  // members after it with the same one, not yet written
  bool any_ = false;      // a member was put
  bool nibble_ = false;   // a nibble is pending in byte_
  uint8_t byte_ = 0;
};

// Offset Data's bytes, as OffsetStream::Put and Close make them.
class OffsetEncoder {
 public:
  // Within a group offsets ascend; one that does not is dropped (its last
  // flag still ends the group).
  void Put(uint32_t offset, bool last);
  // Ends a group left open; the bytes are then complete.
  void Finish();
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void WritePending(bool last);

  std::vector<uint8_t> bytes_;
  uint32_t pending_ = 0;      // the offset waiting for its last flag
  bool has_pending_ = false;
  uint32_t prev_ = 0;         // the last offset written in the open group
  bool open_ = false;         // a group is open
};

// Lays finished streams of one type out in the container in the order they
// come, in runs of fresh pages (store::VarWriter), and fills them at once.
// Pages of the last run left unused go back at Finish (or destruction).
class StreamPlacer {
 public:
  StreamPlacer(store::VarStore& store, int type) : store_(store), type_(type), writer_(store, type) {}
  StreamPlacer(const StreamPlacer&) = delete;
  StreamPlacer& operator=(const StreamPlacer&) = delete;

  // The stream's reference; an empty stream is no stream (page 0).
  store::VrtlRef Place(std::span<const uint8_t> data);
  void Finish() {
    store_.ReleasePos(held_);
    writer_.Finish();
  }

 private:
  store::VarStore& store_;  // not owned
  int type_;                // stream type
  store::VarWriter writer_;
  // The page the last stream ended in, held for writing: the writer lays
  // the next streams into it (hundreds of small ones to a page), which then
  // need no fetch of their own. Last, so that it goes before the writer.
  store::VarPos held_;
};

}  // namespace kelto::query
