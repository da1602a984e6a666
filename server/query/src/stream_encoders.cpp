// In-memory encoders of a term's streams. Locations 3750-3759.
#include "server/query/stream_encoders.h"

#include <algorithm>
#include <cstring>

#include "server/query/frequency_stream.h"
#include "server/store/varint.h"

namespace kelto::query {

// ---- Tumbler Set ----

void TumblerSetEncoder::PutNumber(uint64_t v) {
  if (v < 0x80) {  // one byte, the value itself
    bytes_.push_back(static_cast<uint8_t>(v));
    return;
  }
  if (v < 128 + 128 * 128) {  // two: the varint code's second length, in line
    bytes_.push_back(static_cast<uint8_t>(((v >> 7) - 1) | 0x80));
    bytes_.push_back(static_cast<uint8_t>(v & 0x7F));
    return;
  }
  uint8_t tmp[store::kVarint64Max];
  const size_t n = store::Varint_Put64(v, tmp);
  bytes_.insert(bytes_.end(), tmp, tmp + n);
}

void TumblerSetEncoder::FlushRun() {
  if (run_ == 1) {
    PutNumber(6);
  } else if (run_ > 1) {
    PutOp(0, run_);
  }
  run_ = 0;
}

void TumblerSetEncoder::Append(const store::Tumbler& t) {
  if (t.count < 1) return;
  const uint32_t* m = t.c;
  const uint32_t dm = static_cast<uint32_t>(std::min<int32_t>(t.count, int32_t(store::kTumblerMaxComponents)) - 1);
  const uint32_t dc = depth_;
  const uint32_t lim = std::min(dc, dm);
  uint32_t i = 0;
  while (i <= lim && m[i] == cur_[i]) ++i;
  if (dm == dc && i == dc && cur_[dc] != 0xFFFFFFFFu && m[dc] == cur_[dc] + 1) {
    ++run_;
    cur_[dc] = m[dc];
    return;
  }
  FlushRun();
  auto diff = [&](uint32_t j) -> uint64_t { return static_cast<uint32_t>(m[j] - cur_[j]); };
  if (i > lim) {
    if (dm == dc) {
      PutNumber(5);
    } else if (dm > dc) {
      if (dm == dc + 1) {
        PutOp(1, m[dm]);
      } else {
        PutOp(3, m[dc + 1]);
        for (uint32_t j = dc + 2; j < dm; ++j) PutNumber(uint64_t{m[j]} + 5);
        PutOp(3, m[dm]);
      }
    } else {
      PutOp(4, cur_[dc]);
      for (uint32_t j = dc - 1; j > dm; --j) PutNumber(uint64_t{cur_[j]} + 5);
      PutOp(4, 0);
    }
  } else if (i == dc) {
    if (dm == dc) {
      PutNumber(diff(dc) + 5);
    } else {
      PutOp(2, diff(dc));
      for (uint32_t j = dc + 1; j < dm; ++j) PutNumber(uint64_t{m[j]} + 5);
      PutOp(3, m[dm]);
    }
  } else {
    PutOp(4, cur_[dc]);
    for (uint32_t j = dc - 1; j > i; --j) PutNumber(uint64_t{cur_[j]} + 5);
    if (dm == i) {
      PutOp(4, diff(i));
    } else {
      PutOp(1, diff(i));
      for (uint32_t j = i + 1; j < dm; ++j) PutNumber(uint64_t{m[j]} + 5);
      PutOp(3, m[dm]);
    }
  }
  std::copy(m, m + dm + 1, cur_);
  depth_ = dm;
}

void TumblerSetEncoder::Finish() { FlushRun(); }

// ---- Frequency Set ----

void FrequencyEncoder::PutNibble(uint8_t nibble) {
  if (nibble_) {
    bytes_.push_back(static_cast<uint8_t>(byte_ | (nibble << 4)));
    nibble_ = false;
  } else {
    byte_ = nibble;
    nibble_ = true;
  }
}

void FrequencyEncoder::WriteNumber(uint32_t v) {
  uint8_t nibbles[12];
  int n = 12;
  nibbles[--n] = v & 7;
  for (uint32_t r = v >> 3; r != 0; r >>= 3) {
    r -= 1;
    nibbles[--n] = static_cast<uint8_t>((r & 7) | 8);
  }
  for (; n < 12; ++n) PutNibble(nibbles[n]);
}

void FrequencyEncoder::FlushRun() {
  if (repeats_ == 1) {
    WriteNumber(freq_);
  } else if (repeats_ >= 2) {
    WriteNumber(0);
    WriteNumber(repeats_ - 2);
  }
  repeats_ = 0;
}

void FrequencyEncoder::Put(uint32_t frequency) {
  frequency = std::clamp<uint32_t>(frequency, 1, kFrequencyMax);
  if (any_ && frequency == freq_) {
    ++repeats_;
    return;
  }
  FlushRun();
  WriteNumber(frequency);
  freq_ = frequency;
  any_ = true;
}

void FrequencyEncoder::Finish() {
  FlushRun();
  if (nibble_) bytes_.push_back(byte_);  // the high half stays 0
  nibble_ = false;
}

// ---- Offset Data ----

void OffsetEncoder::WritePending(bool last) {
  const uint64_t g = (open_ && prev_ != 0) ? uint64_t{pending_} - prev_ - 1 : pending_;
  const uint64_t v = 2 * g + (last ? 1 : 0);
  if (v < 0x80) {  // one byte, the value itself
    bytes_.push_back(static_cast<uint8_t>(v));
  } else {
    uint8_t tmp[store::kVarint64Max];
    const size_t n = store::Varint_Put64(v, tmp);
    bytes_.insert(bytes_.end(), tmp, tmp + n);
  }
  prev_ = pending_;
  open_ = !last;
  has_pending_ = false;
}

void OffsetEncoder::Put(uint32_t offset, bool last) {
  if (has_pending_) {
    if (offset <= pending_) {
      if (last) WritePending(true);
      return;
    }
    WritePending(false);
  }
  pending_ = offset;
  has_pending_ = true;
  if (last) WritePending(true);
}

void OffsetEncoder::Finish() {
  if (has_pending_) WritePending(true);
}

// ---- Placing ----

store::VrtlRef StreamPlacer::Place(std::span<const uint8_t> data) {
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
