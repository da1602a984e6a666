// In-memory encoders of a term's streams. Locations 3750-3759.
#include "server/query/stream_encoders.h"

#include <algorithm>
#include <cstring>

#include "server/query/frequency_stream.h"
#include "server/store/varint.h"

namespace kelto::query {

// ---- Output ----

void StreamOut::Grow(size_t n) {
  // At least doubling the room keeps repeated small writes from copying the buffer each time. The
  // used bytes are copied before own_ is replaced, as begin_ may point into the buffer that own_
  // frees.
  const size_t used = size(), capacity = std::max<size_t>(2 * size_t(end_ - begin_), used + n + 16);
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (used != 0) std::memcpy(bytes.get(), begin_, used);
  own_ = std::move(bytes);
  begin_ = own_.get();
  p_ = begin_ + used;
  end_ = begin_ + capacity;
}

void StreamOut::PutBytes(const uint8_t* bytes, size_t n) {
  if (size_t(end_ - p_) < n) Grow(n);
  std::memcpy(p_, bytes, n);
  p_ += n;
}

// ---- Tumbler Set ----

inline uint8_t* TumblerSetCoder::PutNumber(uint64_t v, uint8_t* q) {
  if (v < 0x80) [[likely]] {  // one byte, the value itself
    *q = static_cast<uint8_t>(v);
    return q + 1;
  }
  if (v < 128 + 128 * 128) {  // two: the varint code's second length, in line
    // The less one makes two-byte numbers start where one-byte numbers end. 300 becomes 0x81 0x2C,
    // read back as (1 + 1) * 128 + 44.
    q[0] = static_cast<uint8_t>(((v >> 7) - 1) | 0x80);
    q[1] = static_cast<uint8_t>(v & 0x7F);
    return q + 2;
  }
  return q + store::Varint_Put64(v, q);
}

// run_ counts the members since the last written code that each followed by one in the last
// component. With none pending, nothing goes out.
void TumblerSetCoder::FlushRun(StreamOut& out) {
  uint8_t code[1 + store::kVarint64Max];
  uint8_t* q = code;
  if (run_ == 1) {
    // 6 is the code Append gives a difference of one, 1 + 5, so a single step needs no run
    // operation.
    q = PutNumber(6, q);
  } else if (run_ > 1) {
    q = PutOp(0, run_, q);
  }
  out.PutFew(code, size_t(q - code));
  run_ = 0;
}

// Encodes t as its difference from the previous member, which cur and depth_ hold between calls. i
// becomes the first component that differs. Operations take the numbers 0 to 4 and 5 stands for a
// repeated member, so plain components and differences are written with 5 added.
void TumblerSetCoder::Append(const store::Tumbler& t, uint32_t* cur, StreamOut& out) {
  if (t.count < 1) return;
  const uint32_t* m = t.c;
  const uint32_t dm = static_cast<uint32_t>(std::min<int32_t>(t.count, int32_t(store::kTumblerMaxComponents)) - 1);
  const uint32_t dc = depth_;
  const uint32_t lim = std::min(dc, dm);
  uint32_t i = 0;
  while (i <= lim && m[i] == cur[i]) ++i;
  // A member one above the last only lengthens the pending run. The test against the largest value
  // keeps cur + 1 from wrapping to 0.
  if (dm == dc && i == dc && cur[dc] != 0xFFFFFFFFu && m[dc] == cur[dc] + 1) {
    ++run_;
    cur[dc] = m[dc];
    return;
  }
  if (run_ != 0) FlushRun(out);
  // At most one number for each component of both members and three
  // operation bytes.
  uint8_t code[(2 * store::kTumblerMaxComponents + 3) * (1 + store::kVarint32Max)];
  uint8_t* q = code;
  auto diff = [&](uint32_t j) -> uint64_t { return static_cast<uint32_t>(m[j] - cur[j]); };
  if (i > lim) {
    if (dm == dc) {
      q = PutNumber(5, q);
    } else if (dm > dc) {
      if (dm == dc + 1) {
        q = PutOp(1, m[dm], q);
      } else {
        q = PutOp(3, m[dc + 1], q);
        for (uint32_t j = dc + 2; j < dm; ++j) q = PutNumber(uint64_t{m[j]} + 5, q);
        q = PutOp(3, m[dm], q);
      }
    } else {
      // Components being left are written although a forward reader knows them; a step backwards
      // needs their values.
      q = PutOp(4, cur[dc], q);
      for (uint32_t j = dc - 1; j > dm; --j) q = PutNumber(uint64_t{cur[j]} + 5, q);
      q = PutOp(4, 0, q);
    }
  } else if (i == dc) {
    if (dm == dc) {
      q = PutNumber(diff(dc) + 5, q);
    } else {
      q = PutOp(2, diff(dc), q);
      for (uint32_t j = dc + 1; j < dm; ++j) q = PutNumber(uint64_t{m[j]} + 5, q);
      q = PutOp(3, m[dm], q);
    }
  } else {
    // From 1.2.3 to 1.4.5 this writes operation 4 with 3, operation 1 with the difference 2, and
    // operation 3 with 5.
    q = PutOp(4, cur[dc], q);
    for (uint32_t j = dc - 1; j > i; --j) q = PutNumber(uint64_t{cur[j]} + 5, q);
    if (dm == i) {
      q = PutOp(4, diff(i), q);
    } else {
      q = PutOp(1, diff(i), q);
      for (uint32_t j = i + 1; j < dm; ++j) q = PutNumber(uint64_t{m[j]} + 5, q);
      q = PutOp(3, m[dm], q);
    }
  }
  out.PutFew(code, size_t(q - code));
  for (uint32_t j = 0; j <= dm; ++j) cur[j] = m[j];
  depth_ = dm;
}

// ---- Frequency Set ----

void FrequencyCoder::WriteNumber(uint32_t v, StreamOut& out) {
  if (v < 8) [[likely]] {
    PutNibble(static_cast<uint8_t>(v), out);
    return;
  }
  uint8_t nibbles[12];
  int n = 12;
  // Three bits go in each nibble, and bit 3 marks that more follow. 20 becomes 9, 4, read back as
  // (1 + 1) * 8 + 4.
  nibbles[--n] = v & 7;
  for (uint32_t r = v >> 3; r != 0; r >>= 3) {
    r -= 1;
    nibbles[--n] = static_cast<uint8_t>((r & 7) | 8);
  }
  for (; n < 12; ++n) PutNibble(nibbles[n], out);
}

void FrequencyCoder::FlushRun(StreamOut& out) {
  if (repeats_ == 1) {
    WriteNumber(freq_, out);
  } else if (repeats_ >= 2) {
    // Frequencies are at least 1, which leaves 0 free to announce a repeat count. Four times 3
    // comes out as 3, 0, 1.
    WriteNumber(0, out);
    WriteNumber(repeats_ - 2, out);
  }
  repeats_ = 0;
}

void FrequencyCoder::Put(uint32_t frequency, StreamOut& out) {
  frequency = std::clamp<uint32_t>(frequency, 1, kFrequencyMax);
  if (any_ && frequency == freq_) {
    ++repeats_;
    return;
  }
  FlushRun(out);
  WriteNumber(frequency, out);
  freq_ = frequency;
  any_ = true;
}

void FrequencyCoder::Finish(StreamOut& out) {
  // The pending repeats must go out before the last half byte, as they may still fill it.
  FlushRun(out);
  if (nibble_) out.Put(byte_);  // the high half stays 0
  nibble_ = false;
}

// ---- Offset Data ----

void OffsetCoder::WriteLong(uint64_t v, StreamOut& out) {
  uint8_t tmp[store::kVarint64Max];
  out.PutBytes(tmp, store::Varint_Put64(v, tmp));
}

// ---- Placing ----

store::VrtlRef StreamPlacer::Place(std::span<const uint8_t> data) {
  // Reserves room for the whole of data, then copies it piece by piece: n goes in as the bytes
  // still to place and comes back as what dst takes. The held page is kept while places fall on it
  // and released when the next place is on another.
  if (data.empty()) return {};
  const uint32_t size = static_cast<uint32_t>(data.size());
  const store::VrtlRef place = writer_.Reserve(size);
  uint32_t n = size;
  size_t at = 0;
  uint8_t* dst;
  if (held_.held() && held_.page == place.page) {
    dst = store_.ExtendNextHeld(type_, held_, place.slot, &n);
  } else {
    store_.ReleasePos(held_);
    held_.page = place.page;
    held_.slot = place.slot;
    dst = store_.ExtendNext(type_, held_, &n);
  }
  for (;;) {
    std::memcpy(dst, data.data() + at, n);
    at += n;
    if (at == data.size()) break;
    n = static_cast<uint32_t>(data.size() - at);
    dst = store_.ExtendPrev(type_, held_, &n);
  }
  return place;
}

}  // namespace kelto::query
