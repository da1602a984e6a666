// The byte stream of the sets. Locations 3100-3104 (3104 in set_stream.h).
#include "server/query/set_stream.h"

#include <cstring>

#include "lib/srvutil/server_error.h"

namespace kelto::query {

void SetStream::set_scratch(bool scratch) { scratch_ = scratch; }

void SetStream::Create(store::Container& container, int type, bool scratch) {
  Release();
  pended_ = 0;
  io_.Create(container, type);
  container_ = &container;
  type_ = type;
  scratch_ = scratch;
}

void SetStream::Open(store::Container& container, store::VrtlRef ref, int type) {
  Release();
  io_.OpenForRead(container, ref, type);
  container_ = &container;
  type_ = type;
  scratch_ = false;
}

store::VrtlRef SetStream::Close() {
  FlushPending();
  return io_.Close();
}

void SetStream::Release() {
  if (!container_) return;
  pended_ = 0;
  if (!io_.closed()) {
    // Opening the empty stream discards what the unclosed writer wrote.
    io_.OpenForRead(*container_, store::VrtlRef{}, type_);
  } else if (scratch_) {
    io_.set_discard(true);
  }
  io_.Close();
  container_ = nullptr;
  scratch_ = false;
}

SetStream::~SetStream() {
  try {
    Release();
  } catch (const srv::ServerError&) {
    // Pages that cannot be released now stay for the level's rollback.
  }
}

namespace {

// The bytes of w that are zero, as their high bits.
inline uint64_t ZeroBytes(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((w & kLow7) + kLow7) | w | kLow7);
}

}  // namespace

uint32_t SetStream::Io::SkipPast(uint32_t n, uint8_t mask, uint8_t value) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t m = kOnes * mask, v = kOnes * value;
  while (n > 0) {
    while (at_ >= len_) {
      if (!NextPage()) {
        flags_ |= kAtEnd;
        return n;
      }
    }
    const uint8_t* p = seg_ + at_;
    const uint8_t* const end = seg_ + len_;
    // Whole words while the bytes sought in them are fewer than those left.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      uint64_t z = ZeroBytes((w & m) ^ v);
      uint32_t found = 0;
      for (; z != 0; z &= z - 1) ++found;  // few: most words hold none
      if (found >= n) break;
      n -= found;
      p += 8;
    }
    while (p < end) {
      if ((*p++ & mask) == value && --n == 0) break;
    }
    at_ = static_cast<uint32_t>(p - seg_);
    flags_ &= ~kAtStart;
  }
  return 0;
}

bool SetStream::GetNumberSlow(uint64_t* value, uint64_t max) {
  if (!io_.GetVarint64(value)) return false;
  if (*value > max) Damaged(3100);
  return true;
}

bool SetStream::GetPrevNumber(uint64_t* value, uint64_t max, size_t* length) {
  // The number that ends before the cursor: its last byte has bit 7 clear,
  // every byte before it in the number bit 7 set; the numbers of the sets
  // take at most 5 bytes.
  uint8_t bytes[5];
  size_t n = 0;
  uint8_t b;
  if (!io_.GetPrevByte(&b)) return false;
  if (b & 0x80) Damaged(3101);
  bytes[n++] = b;
  while (io_.GetPrevByte(&b)) {
    if (!(b & 0x80)) {
      io_.GetByte(&b);  // the end of the number before: step back over it
      break;
    }
    if (n == sizeof bytes) Damaged(3102);
    bytes[n++] = b;
  }
  uint64_t v = bytes[n - 1] & 0x7F;
  for (size_t i = n - 1; i-- > 0;) v = (v + 1) * 128 + (bytes[i] & 0x7F);
  if (v > max) Damaged(3103);
  *value = v;
  *length = n;
  return true;
}

void SetStream::Damaged(uint32_t location) const {
  const std::string_view file = container_ ? container_->GetFileName() : std::string_view();
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgCorrupt, file, io_.page());
}

}  // namespace kelto::query
