// The byte stream under every record set and side stream: one
// variable-length record stream of the store (server/store/stream.h), read
// forwards and backwards as numbers and written once from start to end.
//
// The sets reach the store only through this class, so that the stream's
// read, write and seek calls are the whole of what they rely on. It also
// owns the damage rule of the set decoders: a stream whose numbers break the
// format raises class 1 with message 4172 naming the file and the page of the
// segment being read, and nothing reads past the stream's last byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/srvutil/messages.h"  // kMsgCorrupt
#include "server/store/container.h"
#include "server/store/stream.h"
#include "server/store/varint.h"

namespace kelto::query {

// Stream types of the sets (stored).
inline constexpr int kStreamTumblerSet = 2;
inline constexpr int kStreamFrequencySet = 4;
inline constexpr int kStreamOffsetData = 5;

// Eight bytes that are each a plain one-byte number (5 to 127): adds their
// values less 5 to *sum and answers true; false (nothing added) when one
// is not. Runs of such numbers are most of a dense set, read a word at a
// time.
inline bool SetStream_PlainWord(const uint8_t* p, uint32_t* sum) {
  constexpr uint64_t kHigh = 0x8080808080808080ull, kFive = 0x0505050505050505ull;
  constexpr uint64_t kEven = 0x00FF00FF00FF00FFull;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if (w & kHigh) return false;
  // With every byte below 128, a byte below 5 borrows into its high bit.
  if ((w - kFive) & ~w & kHigh) return false;
  const uint64_t pairs = (w & kEven) + ((w >> 8) & kEven);
  *sum += static_cast<uint32_t>((pairs * 0x0001000100010001ull) >> 48) - 40u;
  return true;
}

class SetStream {
 public:
  SetStream() = default;
  ~SetStream();
  SetStream(const SetStream&) = delete;
  SetStream& operator=(const SetStream&) = delete;

  // ---- Opening and closing ----
  // A new stream to be written in the container. A scratch stream's pages
  // are released once the stream is dropped (Release, a new Create or Open,
  // or the destructor).
  void Create(store::Container& container, int type, bool scratch);
  // A stored stream for reading, standing at its start; page 0 is the empty
  // stream.
  void Open(store::Container& container, store::VrtlRef ref, int type);
  // Writes what is buffered; afterwards the stream reads what was written,
  // standing at its start. Answers the reference to store.
  store::VrtlRef Close();
  // Drops the stream: an unclosed one is discarded, a scratch one released.
  void Release();
  void Rewind() { io_.Rewind(true); }

  // ---- Reading ----
  // Each returns false at the end (or start) of the stream. Numbers are
  // read as up to 64 bits; one above `max` raises 4172, and so does a
  // number read backwards whose last byte continues. GetPrevNumber gives
  // the bytes the number took.
  bool GetNumber(uint64_t* value, uint64_t max) {
    if (!io_.InPlace(value)) return GetNumberSlow(value, max);
    if (*value > max) Damaged(3104);
    return true;
  }
  // Reads up to n numbers that each take one byte and are not opcodes
  // (bytes 5 to 127), standing whole in the segment held, adding each value
  // less 5 to *sum; stops after the number that brings the sum added to
  // `limit` or above. Answers how many were read (0 when the next is of
  // another kind or the segment is used up: GetNumber then reads on).
  uint32_t TakePlainBytes(uint32_t n, uint32_t limit, uint32_t* sum) {
    return io_.TakePlainBytes(n, limit, sum);
  }
  // The unread bytes of the segment held (none at its end), for decoders
  // that read several numbers at once; Consume then moves past n of them.
  const uint8_t* Window(uint32_t* available) const { return io_.Window(available); }
  void Consume(uint32_t n) { io_.Consume(n); }
  bool GetPrevNumber(uint64_t* value, uint64_t max, size_t* bytes);
  bool GetByte(uint8_t* b) { return io_.GetByte(b) != 0; }
  bool GetPrevByte(uint8_t* b) { return io_.GetPrevByte(b) != 0; }
  // Skips up to n bytes forwards; answers the bytes skipped.
  size_t Skip(size_t n) { return io_.Skip(n); }
  // Forwards past n bytes b with (b AND mask) = value, reading the segments
  // in place eight bytes at a time; answers how many of the n were not found
  // before the end (0 when all were).
  uint32_t SkipPast(uint32_t n, uint8_t mask, uint8_t value) { return io_.SkipPast(n, mask, value); }

  // ---- Writing ----
  // Bytes are gathered here and handed to the store a batch at a time: the
  // same bytes in the same order, so the stored stream is the same.
  void PutNumber(uint64_t value) {
    if (sizeof pending_ - pended_ < store::kVarint64Max) FlushPending();
    if (value < 0x80) {
      pending_[pended_++] = static_cast<uint8_t>(value);
    } else {
      pended_ += static_cast<uint32_t>(store::Varint_Put64(value, pending_ + pended_));
    }
  }
  void PutByte(uint8_t b) {
    if (pended_ == sizeof pending_) FlushPending();
    pending_[pended_++] = b;
  }
  // Bytes already in the stream's form (copied from another stream).
  void PutBytes(const uint8_t* bytes, uint32_t n) {
    while (n > 0) {
      if (pended_ == sizeof pending_) FlushPending();
      const uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(sizeof pending_) - pended_);
      std::memcpy(pending_ + pended_, bytes, k);
      pended_ += k;
      bytes += k;
      n -= k;
    }
  }
  // Room for n more bytes (n at most 256) written in place: the place to
  // write them, then Wrote with the end of what was written. The same bytes
  // as PutByte and PutNumber give, without a check at every number.
  uint8_t* Room(uint32_t n) {
    if (sizeof pending_ - pended_ < n) FlushPending();
    return pending_ + pended_;
  }
  void Wrote(const uint8_t* end) { pended_ = static_cast<uint32_t>(end - pending_); }
  // Copies the rest of the source (n bytes at most) from where it stands.
  void CopyFrom(SetStream& source, uint32_t n = store::kVrtlAll) {
    FlushPending();
    io_.CopyFrom(source.io_, n);
  }

  // Raises 4172 for the segment being read: the decoders' answer to a
  // stream that breaks its format.
  [[noreturn]] void Damaged(uint32_t location) const;

  // ---- State ----
  bool bound() const { return container_ != nullptr; }
  bool writing() const { return !io_.closed(); }
  bool scratch() const { return scratch_; }
  void set_scratch(bool scratch);
  store::VrtlRef ref() const { return io_.ref(); }
  store::Container* container() const { return container_; }
  int type() const { return type_; }

 private:
  // The writer, with the page of the segment it reads in view.
  class Io : public store::VrtlWriter {
   public:
    uint32_t page() const { return pos_.page; }
    uint32_t SkipPast(uint32_t n, uint8_t mask, uint8_t value);
    const uint8_t* Window(uint32_t* available) const {
      *available = at_ < len_ ? len_ - at_ : 0;
      return *available ? seg_ + at_ : nullptr;
    }
    void Consume(uint32_t n) {
      at_ += n;
      flags_ &= ~kAtStart;
    }
    uint32_t TakePlainBytes(uint32_t n, uint32_t limit, uint32_t* sum) {
      if (at_ >= len_) return 0;
      const uint8_t* p = seg_ + at_;
      const uint32_t most = std::min(n, len_ - at_);
      uint32_t k = 0, s = 0;
      // Whole words while no word can bring the sum to the limit (eight
      // numbers add at most 976).
      while (most - k >= 8 && limit - s > 976 && SetStream_PlainWord(p + k, &s)) k += 8;
      while (k < most) {
        const uint8_t b = p[k];
        if (b < 5 || b >= 0x80) break;
        s += b - 5u;
        ++k;
        if (s >= limit) break;
      }
      if (k == 0) return 0;
      at_ += k;
      flags_ &= ~kAtStart;
      *sum += s;
      return k;
    }
    // Reads a number of at most 5 bytes that lies whole in the segment held,
    // without a call into the store: the cursors' common case.
    bool InPlace(uint64_t* value) {
      if (at_ > len_ || len_ - at_ < 5) return false;
      const uint8_t* p = seg_ + at_;
      uint64_t v = p[0] & 0x7F;
      uint32_t n = 1;
      while (p[n - 1] & 0x80) {
        if (n == 5) return false;
        v = (v + 1) * 128 + (p[n] & 0x7F);
        ++n;
      }
      at_ += n;
      flags_ &= ~kAtStart;
      *value = v;
      return true;
    }
  };
  bool GetNumberSlow(uint64_t* value, uint64_t max);
  void FlushPending() {
    if (pended_ == 0) return;
    io_.Write(pending_, pended_);
    pended_ = 0;
  }

  Io io_;                                 // the store stream
  uint8_t pending_[256];                  // written, not yet handed to io_
  uint32_t pended_ = 0;                   // bytes in pending_
  store::Container* container_ = nullptr; // bound container, not owned
  int type_ = 0;                          // stream type
  bool scratch_ = false;                  // pages released with the stream
};

}  // namespace kelto::query
