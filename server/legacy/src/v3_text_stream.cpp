// Resource data streams: the plain and packed coders.
#include "server/legacy/v3_text_stream.h"

#include <algorithm>
#include <cstring>

#include "server/legacy/v3_layout.h"

namespace kelto::legacy {

namespace {

// Copies reach back at most this far: the positions after it hold bytes of
// the look-ahead, which a reader has not yet decoded.
constexpr uint16_t kMaxDistance = kV3RingBytes - kV3RingMirror;
// A copy of n bytes is sent as symbol n + 252, so lengths 4 to 47 use symbols 256 to 299, right
// after the byte values.
constexpr uint16_t kMaxCopy = 47, kMinCopy = 4;

// Writes to the first kV3RingMirror places are repeated behind the ring's end. Bucket, Step and
// DictionaryByte read there and would otherwise see old bytes.
void Store(uint8_t* ring, uint16_t at, uint8_t b) {
  ring[at] = b;
  if (at < kV3RingMirror) ring[kV3RingBytes + at] = b;
}

}  // namespace

// ---- Rank model ----

void V3RankModel::Reset() {
  // Encoder and decoder must start from this same order, since only ranks are stored.
  for (uint16_t s = 0; s < kV3Symbols; ++s) {
    rank_of_[s] = s;
    table_[s] = {0, s};
  }
}

// Keeps the table sorted by falling count, so frequent symbols get small ranks. The symbol first
// swaps with the foremost one of equal count; raising its count there cannot break the order. With
// counts 5, 3, 3, 3, the symbol at rank 3 moves to rank 1 and gets 4.
void V3RankModel::Update(uint16_t symbol) {
  const uint16_t r = rank_of_[symbol];
  uint16_t i = 0;
  while (i < r && table_[r - i - 1].count == table_[r].count) ++i;
  uint16_t raised = r;
  if (i > 0) {
    raised = static_cast<uint16_t>(r - i);
    const uint16_t other = table_[raised].symbol;
    table_[raised].symbol = symbol;
    table_[r].symbol = other;
    rank_of_[symbol] = raised;
    rank_of_[other] = r;
  }
  if (++table_[raised].count == 65535) {
    // Halving keeps the order, as a larger count never ends up below a smaller one, and leaves
    // room before the 16-bit counts would overflow.
    for (uint16_t k = 0; k < 300; ++k) table_[k].count = static_cast<uint16_t>(table_[k].count / 2);
  }
}

// ---- Decoder ----

void V3PackedDecoder::Reset() {
  // The source is not rewound here. Seek does that itself, and both are needed to decode from the
  // start again.
  in_length_ = in_at_ = 0;
  byte_ = -1;
  model_.Reset();
  std::memset(ring_, 0, sizeof ring_);
  ring_at_ = 0;
  copy_left_ = copy_at_ = 0;
  run_left_ = 0;
  ended_ = false;
}

// The high half of each byte comes first, as PutNibble writes it. The low half waits in byte_,
// where -1 means none is held.
int V3PackedDecoder::Nibble() {
  if (byte_ >= 0) {
    const int low = byte_ & 0x0F;
    byte_ = -1;
    return low;
  }
  if (in_at_ == in_length_) {
    in_length_ = source_(in_, sizeof in_);
    in_at_ = 0;
    if (in_length_ == 0) return -1;
  }
  byte_ = in_[in_at_++];
  return byte_ >> 4;
}

// A nibble holds three bits of value, and its top bit says that more follow. One nibble covers 0
// to 7 and two cover 8 to 71: nibbles 9 and 4 give (1 + 1) * 8 + 4 = 20.
bool V3PackedDecoder::Number(uint32_t& value) {
  int n = Nibble();
  if (n < 0) return false;
  uint32_t d = static_cast<uint32_t>(n & 7);
  // Ranks and distances fit in a few nibbles; a longer number is damage.
  for (int more = 0; (n & 8) != 0; ++more) {
    n = Nibble();
    if (n < 0 || more >= 8) return false;
    d = (d + 1) * 8 + static_cast<uint32_t>(n & 7);
  }
  value = d;
  return true;
}

int V3PackedDecoder::DictionaryByte() {
  if (copy_left_ == 0) {
    uint32_t rank = 0;
    if (ended_ || !Number(rank) || rank >= kV3Symbols) {
      // The end of input and damage are treated alike: no more symbols are decoded until Reset.
      ended_ = true;
      return -1;
    }
    const uint16_t symbol = model_.symbol(static_cast<uint16_t>(rank));
    // The update comes after the lookup, just as the encoder takes the rank before updating.
    model_.Update(symbol);
    if (symbol < 256) {
      Store(ring_, ring_at_, static_cast<uint8_t>(symbol));
      ring_at_ = static_cast<uint16_t>((ring_at_ + 1) % kV3RingBytes);
      return symbol;
    }
    uint32_t distance = 0;
    if (!Number(distance)) {
      ended_ = true;
      return -1;
    }
    copy_left_ = static_cast<uint16_t>(symbol - 252);
    // The distance may be smaller than the length. A distance of 1 repeats the last byte, because
    // each copied byte is stored before the next is fetched.
    copy_at_ =
        static_cast<uint16_t>((ring_at_ + kV3RingBytes - distance % kV3RingBytes) % kV3RingBytes);
  }
  // The mirror lets a copy run past the ring's end without wrapping.
  const uint8_t b = ring_[copy_at_++];
  --copy_left_;
  Store(ring_, ring_at_, b);
  ring_at_ = static_cast<uint16_t>((ring_at_ + 1) % kV3RingBytes);
  return b;
}

// Undoes the run coding on top of the dictionary bytes. The run byte is followed by a count and
// the byte to repeat; count 0 stands for the run byte itself and has no byte after it. For a count
// of 10, one byte is returned now and nine stay in run_left_.
int V3PackedDecoder::RunByte() {
  if (run_left_ > 0) {
    --run_left_;
    return run_byte_;
  }
  const int b = DictionaryByte();
  if (b != kV3RunByte) return b;
  uint8_t number[kV3VarMax];
  size_t n = 0;
  for (;;) {
    const int c = DictionaryByte();
    if (c < 0) return -1;
    number[n++] = static_cast<uint8_t>(c);
    if ((c & 0x80) == 0) break;
    if (n == kV3VarMax) return -1;
  }
  uint32_t count = 0;
  if (V3Var_Get(&count, std::span<const uint8_t>(number, n)) == 0) return -1;
  if (count == 0) return kV3RunByte;
  const int repeated = DictionaryByte();
  if (repeated < 0) return -1;
  run_byte_ = static_cast<uint8_t>(repeated);
  run_left_ = count - 1;
  return repeated;
}

size_t V3PackedDecoder::Read(uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const int b = RunByte();
    if (b < 0) break;
    out[done++] = static_cast<uint8_t>(b);
  }
  return done;
}

// ---- Encoder ----

V3PackedEncoder::V3PackedEncoder(Sink sink) : sink_(std::move(sink)) {
  std::fill(std::begin(first_), std::end(first_), kNone);
  std::fill(std::begin(last_), std::end(last_), kNone);
  std::fill(std::begin(bucket_of_), std::end(bucket_of_), kNone);
  // The zero-filled ring starts in bucket 0.
  for (uint16_t p = 47; p < kV3RingBytes; ++p) {
    next_[p] = previous_[p] = kNone;
    bucket_of_[p] = 0;
    if (last_[0] == kNone) {
      first_[0] = p;
    } else {
      next_[last_[0]] = p;
      previous_[p] = last_[0];
    }
    last_[0] = p;
  }
}

uint16_t V3PackedEncoder::Bucket(uint16_t position) const {
  // The low six bits of one byte and the low three of the next give 0 to 511. Bytes 0x61 0x62 give
  // 33 * 8 + 2 = 266. Different pairs can share a bucket, so Step still compares the bytes.
  return static_cast<uint16_t>((ring_[position] & 0x3F) * 8 + (ring_[position + 1] & 7));
}

// New positions go to the tail, so a walk from first_ runs from the farthest to the nearest.
void V3PackedEncoder::Append(uint16_t position) {
  Remove(position);
  const uint16_t h = Bucket(position);
  bucket_of_[position] = h;
  next_[position] = kNone;
  previous_[position] = last_[h];
  if (last_[h] == kNone) {
    first_[h] = position;
  } else {
    next_[last_[h]] = position;
  }
  last_[h] = position;
}

void V3PackedEncoder::Remove(uint16_t position) {
  // The bucket is the one remembered from Append. Hashing again could give another, as the ring
  // bytes may have changed since.
  const uint16_t h = bucket_of_[position];
  if (h == kNone) return;
  if (previous_[position] == kNone) {
    first_[h] = next_[position];
  } else {
    next_[previous_[position]] = next_[position];
  }
  if (next_[position] == kNone) {
    last_[h] = previous_[position];
  } else {
    previous_[next_[position]] = previous_[position];
  }
  bucket_of_[position] = kNone;
}

void V3PackedEncoder::PutNibble(uint8_t nibble) {
  if (half_ < 0) {
    half_ = nibble << 4;
  } else {
    out_.push_back(static_cast<uint8_t>(half_ | nibble));
    half_ = -1;
    if (out_.size() >= 4096) {
      sink_(out_.data(), out_.size());
      out_.clear();
    }
  }
}

void V3PackedEncoder::PutNumber(uint32_t value) {
  uint8_t digits[12];
  int n = 0;
  digits[n++] = static_cast<uint8_t>(value & 7);
  value >>= 3;
  while (value > 0) {
    // Each further digit stands for one more than it says, which Number restores with d + 1. For
    // 20, the digits are 4 and then 1, written as nibbles 9 and 4.
    --value;
    digits[n++] = static_cast<uint8_t>(value & 7);
    value >>= 3;
  }
  while (n-- > 0) PutNibble(static_cast<uint8_t>(digits[n] | (n > 0 ? 8 : 0)));
}

void V3PackedEncoder::PutSymbol(uint16_t symbol) {
  PutNumber(model_.rank(symbol));
  model_.Update(symbol);
}

void V3PackedEncoder::Step() {
  const uint16_t e = step_at_;
  // look_ahead_ counts the free places in the window, so the difference is the number of bytes
  // waiting to be coded.
  const uint16_t available = static_cast<uint16_t>(kV3RingMirror - look_ahead_);
  uint16_t best = 0, distance = 0;
  for (uint16_t p = first_[Bucket(e)]; p != kNone; p = next_[p]) {
    const uint16_t d = static_cast<uint16_t>((e + kV3RingBytes - p) % kV3RingBytes);
    if (d == 0 || d > kMaxDistance) continue;
    // A candidate that differs at the last byte of the best length cannot equal it, so one
    // comparison spares the full count.
    const uint16_t probe = best >= 2 ? static_cast<uint16_t>(best - 1) : 1;
    if (ring_[p + probe] != ring_[e + probe]) continue;
    uint16_t length = 0;
    while (length < kMaxCopy && ring_[p + length] == ring_[e + length]) ++length;
    // Equal lengths go to the later, nearer position, whose distance never takes more nibbles.
    if (length >= 2 && length >= best) {
      best = length;
      distance = d;
    }
  }
  uint16_t consumed = 1;
  if (best < kMinCopy || (best > available && available < kMinCopy)) {
    PutSymbol(ring_[e]);
  } else {
    // Near the end a match can run on into old ring bytes beyond the waiting ones, so the copy is
    // cut to what is really there.
    consumed = std::min(best, available);
    PutSymbol(static_cast<uint16_t>(consumed + 252));
    PutNumber(distance);
  }
  for (uint16_t i = 0; i < consumed; ++i) {
    Append(step_at_);
    // The place one window ahead is the next to be overwritten, so it must leave the lists before
    // a later search can find it.
    Remove(static_cast<uint16_t>((step_at_ + kV3RingMirror) % kV3RingBytes));
    step_at_ = static_cast<uint16_t>((step_at_ + 1) % kV3RingBytes);
    ++look_ahead_;
  }
}

void V3PackedEncoder::Pass(uint8_t b) {
  Store(ring_, ring_at_, b);
  ring_at_ = static_cast<uint16_t>((ring_at_ + 1) % kV3RingBytes);
  // Coding waits until the window is full, so that matches can be as long as possible.
  if (--look_ahead_ == 0) Step();
}

void V3PackedEncoder::PassRun(bool finishing) {
  if (run_count_ == 0) return;
  // The decoder accepts any count above 0, so these limits can change without affecting stored
  // data.
  if (run_count_ >= 4 || (finishing && run_count_ >= 2)) {
    uint8_t number[kV3VarMax];
    const size_t n = V3Var_Put(run_count_, number);
    Pass(kV3RunByte);
    for (size_t i = 0; i < n; ++i) Pass(number[i]);
    Pass(run_byte_);
  } else {
    for (uint32_t i = 0; i < run_count_; ++i) {
      Pass(run_byte_);
      // A lone run byte would be read as the start of a run; the count 0 after it marks it as
      // plain data.
      if (run_byte_ == kV3RunByte) Pass(0);
    }
  }
  run_count_ = 0;
}

void V3PackedEncoder::Write(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Bytes are held back as a run until a different one arrives, so the last run only goes out in
    // Finish.
    if (run_count_ > 0 && data[i] == run_byte_ && run_count_ < 0x7FFFFFFF) {
      ++run_count_;
      continue;
    }
    PassRun(false);
    run_byte_ = data[i];
    run_count_ = 1;
  }
}

void V3PackedEncoder::Finish() {
  PassRun(true);
  while (look_ahead_ < kV3RingMirror) Step();
  // A half-filled byte is completed with a nibble that promises more. Nothing follows, so the
  // decoder stops there, while a 0 would decode as one more symbol of rank 0.
  if (half_ >= 0) PutNibble(8);
  if (!out_.empty()) sink_(out_.data(), out_.size());
  out_.clear();
}

// ---- Stream ----

V3TextStream::~V3TextStream() = default;

void V3TextStream::Open(V3PageContainer& container, V3Location location, uint32_t type,
                        bool packed) {
  stream_.OpenRead(container, location, type);
  packed_ = packed;
  position_ = end_mark_ = 0;
  limit_ = UINT64_MAX;
  failed_ = false;
  open_ = true;
  if (packed) {
    // The decoder calls back through this object, which must stay at the same address while the
    // decoder is in use.
    decoder_ = std::make_unique<V3PackedDecoder>([this](uint8_t* buffer, size_t count) {
      return stream_.Read(std::span<uint8_t>(buffer, count));
    });
  }
}

size_t V3TextStream::Read(uint8_t* buffer, size_t count) {
  // The inner minimum keeps the subtraction from wrapping when the position is already past the
  // limit.
  count = static_cast<size_t>(std::min<uint64_t>(count, limit_ - std::min(limit_, position_)));
  if (count == 0) return 0;
  const size_t n =
      packed_ ? decoder_->Read(buffer, count) : stream_.Read(std::span<uint8_t>(buffer, count));
  position_ += n;
  return n;
}

size_t V3TextStream::Skip(size_t count) {
  uint8_t scratch[512];
  size_t done = 0;
  while (done < count) {
    const size_t n = Read(scratch, std::min(sizeof scratch, count - done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

uint64_t V3TextStream::Seek(int64_t offset, int origin) {
  int64_t target = offset;
  if (origin == 1) target = static_cast<int64_t>(position_) + offset;
  // With origin 2 the offset counts backwards from end_mark_, so a positive value lies before it.
  if (origin == 2) target = static_cast<int64_t>(end_mark_) - offset;
  if (target < 0) target = 0;
  target = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(target), limit_));
  // Packed data can only be decoded from its first byte, as the ring and ranks depend on all bytes
  // before. Even a short step forward starts over, and data that ends early leaves the position
  // short of the target.
  stream_.Rewind();
  if (decoder_) decoder_->Reset();
  position_ = 0;
  Skip(static_cast<size_t>(target));
  return position_;
}

void V3TextStream::OpenWrite(V3PageContainer& container, uint32_t type, bool packed) {
  stream_.OpenWrite(container, type);
  packed_ = packed;
  position_ = end_mark_ = 0;
  open_ = true;
  if (packed) {
    encoder_ = std::make_unique<V3PackedEncoder>([this](const uint8_t* bytes, size_t count) {
      stream_.Write(std::span<const uint8_t>(bytes, count));
    });
  }
}

void V3TextStream::Write(const uint8_t* data, size_t length) {
  if (packed_) {
    encoder_->Write(data, length);
  } else {
    stream_.Write(std::span<const uint8_t>(data, length));
  }
  position_ += length;
  end_mark_ = std::max(end_mark_, position_);
}

V3Location V3TextStream::Finish() {
  // The encoder still holds bytes and passes them to the stream here, so this has to come before
  // the flush.
  if (encoder_) encoder_->Finish();
  stream_.Flush();
  return stream_.location();
}

}  // namespace kelto::legacy
