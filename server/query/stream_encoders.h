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
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "server/query/record_set.h"
#include "server/store/container.h"
#include "server/store/tumbler.h"
#include "server/store/varpage.h"

namespace kelto::query {

// Where an encoder's bytes go: a slice of a buffer laid out beforehand for
// the stream (the index session counts each stream's size as its records
// come, so a pass writes every term's streams into one block of its own,
// with no allocation per term). Should a stream outgrow its slice, its bytes
// move to memory the slice then owns, and writing goes on there.
class StreamOut {
 public:
  StreamOut() = default;
  StreamOut(uint8_t* begin, size_t n) : begin_(begin), p_(begin), end_(begin + n) {}
  StreamOut(const StreamOut&) = delete;
  StreamOut& operator=(const StreamOut&) = delete;
  StreamOut(StreamOut&&) = default;
  StreamOut& operator=(StreamOut&&) = default;

  void Put(uint8_t b) {
    if (p_ == end_) [[unlikely]]
      Grow(1);
    *p_++ = b;
  }
  void Put2(uint8_t a, uint8_t b) {
    if (end_ - p_ < 2) [[unlikely]]
      Grow(2);
    p_[0] = a;
    p_[1] = b;
    p_ += 2;
  }
  void PutBytes(const uint8_t* bytes, size_t n);
  // A few bytes (most of a member's code), copied in words that stay
  // inside the n bytes.
  void PutFew(const uint8_t* bytes, size_t n) {
    if (size_t(end_ - p_) < n || n > 16) [[unlikely]]
      return PutBytes(bytes, n);
    uint8_t* p = p_;
    if (n >= 8) {
      std::memcpy(p, bytes, 8);
      std::memcpy(p + n - 8, bytes + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(p, bytes, 4);
      std::memcpy(p + n - 4, bytes + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) p[i] = bytes[i];
    }
    p_ = p + n;
  }
  std::span<const uint8_t> bytes() const { return {begin_, size_t(p_ - begin_)}; }
  size_t size() const { return size_t(p_ - begin_); }

 private:
  void Grow(size_t n);

  uint8_t* begin_ = nullptr;
  uint8_t* p_ = nullptr;
  uint8_t* end_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;  // the bytes, once they outgrew the slice
};

// The coders below hold only their state: the bytes go to the StreamOut
// given, and the Tumbler Set's last member to the caller's components, so
// that the thousands a postings pass keeps take a few words each.

// A Tumbler Set's bytes, as RecordSet::BeginWrite, Append and EndWrite make
// them. The last member's components are kept by the caller (`cur`, as many
// as the deepest member has, zero at the start).
class TumblerSetCoder {
 public:
  void Append(const store::Tumbler& member, uint32_t* cur, StreamOut& out);
  // Writes the pending run; the bytes are then complete.
  void Finish(StreamOut& out) { FlushRun(out); }

 private:
  // The codes are made in a buffer of the call's own (whose bytes alias
  // nothing) and handed to the output at once.
  static uint8_t* PutNumber(uint64_t v, uint8_t* q);
  static uint8_t* PutOp(int op, uint64_t x, uint8_t* q) {
    *q++ = static_cast<uint8_t>(op);
    return PutNumber(x + 5, q);
  }
  void FlushRun(StreamOut& out);

  uint32_t depth_ = 0;  // the last member's component count less one
  uint32_t run_ = 0;    // members of the pending run
};

// A Frequency Set's bytes, as FrequencyStream::Put and Close make them.
class FrequencyCoder {
 public:
  void Put(uint32_t frequency, StreamOut& out);
  // Writes the pending run and nibble; the bytes are then complete.
  void Finish(StreamOut& out);

 private:
  void PutNibble(uint8_t nibble, StreamOut& out) {
    if (nibble_) {
      out.Put(static_cast<uint8_t>(byte_ | (nibble << 4)));
      nibble_ = false;
    } else {
      byte_ = nibble;
      nibble_ = true;
    }
  }
  void WriteNumber(uint32_t v, StreamOut& out);
  void FlushRun(StreamOut& out);

  uint32_t freq_ = 0;     // the last member's frequency
  uint32_t repeats_ = 0;  // members after it with the same one, not yet written
  bool any_ = false;      // a member was put
  bool nibble_ = false;   // a nibble is pending in byte_
  uint8_t byte_ = 0;
};

// Offset Data's bytes, as OffsetStream::Put and Close make them, for
// positions that ascend within each group (the caller drops the others).
class OffsetCoder {
 public:
  // The next position of the open group (a new one when none is open).
  void Put(uint32_t offset, StreamOut& out) {
    if (has_pending_) Write(false, out);
    pending_ = offset;
    has_pending_ = true;
  }
  // The last position put ends its group.
  void EndGroup(StreamOut& out) {
    if (has_pending_) Write(true, out);
  }
  uint32_t pending() const { return pending_; }
  bool has_pending() const { return has_pending_; }

 private:
  void Write(bool last, StreamOut& out) {
    const uint64_t g = prev_ != 0 ? uint64_t{pending_} - prev_ - 1 : pending_;
    const uint64_t v = 2 * g + (last ? 1 : 0);
    if (v < 0x80) [[likely]] {
      out.Put(static_cast<uint8_t>(v));
    } else {
      WriteLong(v, out);
    }
    prev_ = last ? 0 : pending_;
    has_pending_ = false;
  }
  static void WriteLong(uint64_t v, StreamOut& out);

  uint32_t pending_ = 0;  // the position waiting for its last flag
  uint32_t prev_ = 0;     // the last position written in the open group (0: none)
  bool has_pending_ = false;
};

// The same with their bytes and the last member kept in the object.
class TumblerSetEncoder {
 public:
  void Append(const store::Tumbler& member) { coder_.Append(member, cur_, out_); }
  void Finish() { coder_.Finish(out_); }
  std::vector<uint8_t> bytes() const { return {out_.bytes().begin(), out_.bytes().end()}; }

 private:
  TumblerSetCoder coder_;
  StreamOut out_;
  uint32_t cur_[store::kTumblerMaxComponents] = {};
};

class FrequencyEncoder {
 public:
  void Put(uint32_t frequency) { coder_.Put(frequency, out_); }
  void Finish() { coder_.Finish(out_); }
  std::vector<uint8_t> bytes() const { return {out_.bytes().begin(), out_.bytes().end()}; }

 private:
  FrequencyCoder coder_;
  StreamOut out_;
};

// Within a group offsets ascend; one that does not is dropped (its last flag
// still ends the group).
class OffsetEncoder {
 public:
  void Put(uint32_t offset, bool last) {
    if (!coder_.has_pending() || offset > coder_.pending()) coder_.Put(offset, out_);
    if (last) coder_.EndGroup(out_);
  }
  // Ends a group left open; the bytes are then complete.
  void Finish() { coder_.EndGroup(out_); }
  std::vector<uint8_t> bytes() const { return {out_.bytes().begin(), out_.bytes().end()}; }

 private:
  OffsetCoder coder_;
  StreamOut out_;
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
