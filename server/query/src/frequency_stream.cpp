// Side streams and the size code. Locations 3130-3149.
#include "server/query/frequency_stream.h"

#include <algorithm>

namespace kelto::query {

// ---- Size code ----

uint32_t SizeCode_Decode(uint8_t code) {
  // The high five bits are a power of two; the low three stretch it in turn by about 2/5, 1/5 and
  // 1/10 of the sum so far. Code 53 is exponent 6 with bits 101: 64 + 26 = 90, then 90 + 9 = 99.
  const uint32_t e = code >> 3;
  uint32_t a = 1u << e;
  if (code & 4) a += e == 31 ? 2 * ((a + 2) / 5) : (2 * a + 2) / 5;  // 2a overflows at e = 31
  if (code & 2) a += (a + 2) / 5;
  if (code & 1) a += (a + 5) / 10;
  return a;
}

// Inverse of SizeCode_Decode up to rounding: the code is a base-2 logarithm in eighths. For 100, n
// = 6, r = 36, m = 28 and d = 1411, so r grows by 5 to 41, f is 10 and the code is 53. Sizes 0 and
// 1 share code 0, which decodes to 1.
uint8_t SizeCode_Encode(uint32_t a) {
  uint32_t n = 0;
  for (uint32_t b = 31; b >= 1; --b) {
    if (a & (1u << b)) {
      n = b;
      break;
    }
  }
  uint32_t r = a & ~(1u << n);
  const uint32_t m = (1u << n) - r;
  uint32_t d, s = 0;
  if (n < 16) {
    // The logarithm between two powers of two is approximated by r + 0.35 * r * m / 2^n. Below n =
    // 16 the product r * m * 7 still fits in 32 bits.
    d = (r * m * 7 + 2) / 5;
  } else {
    s = 2 * (n - 16);
    uint32_t r2 = r, m2 = m;
    // Takes s halvings from the two factors together, which keeps their product within 2^30. An
    // even factor is halved first because that loses nothing; of two odd ones the larger is
    // halved, where the lost bit weighs least.
    for (uint32_t i = 0; i < s; ++i) {
      if (!(r2 & 1)) {
        r2 >>= 1;
      } else if ((m2 & 1) && m2 < r2) {
        r2 >>= 1;
      } else {
        m2 >>= 1;
      }
    }
    d = ((m2 * r2 + 2) / 5) * 7;
  }
  // The shift is shorter by s to make up for the halvings above.
  r += d >> (n - s + 2);
  uint32_t f;
  // Four fraction bits are kept: three enter the code and the fourth rounds it.
  if (n > 4) {
    f = r >> (n - 4);
  } else if (n < 4) {
    f = r << (4 - n);
  } else {
    f = r;
  }
  // Rounding up may carry into the exponent; past the last code it stays at
  // the largest instead of wrapping to the code of size 1.
  return static_cast<uint8_t>(std::min<uint32_t>(((n * 8) | (f >> 1)) + (f & 1), 255));
}

// ---- FrequencyStream ----

namespace {
constexpr uint64_t kMaxOffsetNumber = 2 * 0xFFFFFFFFull + 1;  // 2g + l of the largest gap
constexpr int kNibblesMax = 11;                              // of a 32-bit number
}  // namespace

FrequencyStream::~FrequencyStream() = default;

void FrequencyStream::BeginWrite(store::Container& container, bool scratch) {
  stream_.Create(container, kStreamFrequencySet, scratch);
  // While writing, repeats_ counts members equal to freq_ that are not yet written; while reading,
  // those of the run still to come. pos_ is the index of the newest or current member, -1 before
  // the first.
  freq_ = repeats_ = 0;
  pos_ = -1;
  nibble_ = false;
  byte_ = 0;
  flags_ = 2;
}

void FrequencyStream::Open(store::Container& container, store::VrtlRef ref) {
  stream_.Open(container, ref, kStreamFrequencySet);
  Rewind();
}

void FrequencyStream::Assign(store::Container& container, FrequencyStream& source, bool scratch) {
  BeginWrite(container, scratch);
  // The bytes are copied without decoding, and the source is left on its first member. A source
  // that is unbound or still being written gives an empty stream.
  if (source.stream_.bound() && !source.stream_.writing()) {
    source.stream_.Rewind();
    stream_.CopyFrom(source.stream_);
    source.Rewind();
  }
  stream_.Close();
  Rewind();
}

store::VrtlRef FrequencyStream::Close() {
  if (!stream_.writing()) return stream_.ref();
  // The pending run must go out before the half byte is settled, since its numbers may fill that
  // byte or begin another.
  FlushRun();
  if (nibble_) stream_.PutByte(byte_);  // the high half stays 0
  nibble_ = false;
  const store::VrtlRef ref = stream_.Close();
  Rewind();
  return ref;
}

bool FrequencyStream::GetNibble(uint8_t* nibble) {
  if (nibble_) {
    nibble_ = false;
    *nibble = byte_ >> 4;
    return true;
  }
  if (!stream_.GetByte(&byte_)) return false;
  nibble_ = true;
  *nibble = byte_ & 0x0F;
  return true;
}

bool FrequencyStream::ReadNumber(uint64_t* value) {
  uint8_t nb;
  if (!GetNibble(&nb)) return false;
  // Digits are octal, highest first, and bit 8 says that another follows. Adding 1 before each
  // shift leaves a value only one form: half bytes 8, 0 give 8, and 8, 11, 4 give 100.
  uint64_t v = nb & 7;
  for (int k = 1; nb & 8; ++k) {
    // Running out before the first half byte is an ordinary end; running out inside a number is
    // damage.
    if (k == kNibblesMax || !GetNibble(&nb)) stream_.Damaged(3130);
    v = (v + 1) * 8 + (nb & 7);
  }
  if (v > 0xFFFFFFFFu) stream_.Damaged(3131);
  *value = v;
  return true;
}

bool FrequencyStream::Rewind() {
  freq_ = repeats_ = 0;
  pos_ = -1;
  nibble_ = false;
  flags_ = 2;
  if (!stream_.bound() || stream_.writing()) {
    flags_ |= 1;
    return false;
  }
  stream_.Rewind();
  return Next(1);
}

bool FrequencyStream::Next(uint32_t n) {
  if (!stream_.bound() || stream_.writing()) {
    flags_ |= 1;
    return false;
  }
  // A number of 1 or more is a member with that frequency. A 0 followed by k stands for k + 2
  // further members like the last, so 5, 0, 1 reads as 5, 5, 5, 5.
  while (n > 0) {
    if (repeats_ > 0) {
      const uint32_t k = std::min(repeats_, n);
      repeats_ -= k;
      pos_ += static_cast<int32_t>(k);
      n -= k;
      continue;
    }
    uint64_t v;
    if (!ReadNumber(&v)) {
      flags_ |= 1;
      return false;
    }
    if (v >= 1) {
      if (pos_ == INT32_MAX) stream_.Damaged(3132);
      freq_ = static_cast<uint32_t>(v);
      ++pos_;
      --n;
      continue;
    }
    // An escape; a 0 in the last half byte is the padding of the stream.
    uint64_t k;
    if (!ReadNumber(&k)) {
      flags_ |= 1;
      return false;
    }
    // Checked before the run is accepted, so that adding its length to pos_ cannot overflow.
    if (static_cast<int64_t>(k) + 2 > int64_t{INT32_MAX} - pos_) stream_.Damaged(3133);
    repeats_ = static_cast<uint32_t>(k + 2);
  }
  flags_ &= ~2u;
  return true;
}

bool FrequencyStream::Take(uint32_t* frequency) {
  if (at_end()) return false;
  *frequency = freq_;
  Next(1);
  return true;
}

void FrequencyStream::PutNibble(uint8_t nibble) {
  if (nibble_) {
    stream_.PutByte(static_cast<uint8_t>(byte_ | (nibble << 4)));
    nibble_ = false;
  } else {
    byte_ = nibble;
    nibble_ = true;
  }
}

void FrequencyStream::WriteNumber(uint32_t v) {
  uint8_t nibbles[kNibblesMax];
  int n = kNibblesMax;
  // The buffer is filled from its end because the digits come out lowest first, while the reader
  // wants the highest first.
  nibbles[--n] = v & 7;
  for (uint32_t r = v >> 3; r != 0; r >>= 3) {
    r -= 1;
    nibbles[--n] = static_cast<uint8_t>((r & 7) | 8);
  }
  for (; n < kNibblesMax; ++n) PutNibble(nibbles[n]);
}

void FrequencyStream::FlushRun() {
  // A single repeat is written as the plain number, since the escape form takes two numbers and
  // cannot express fewer than two repeats.
  if (repeats_ == 1) {
    WriteNumber(freq_);
  } else if (repeats_ >= 2) {
    WriteNumber(0);
    WriteNumber(repeats_ - 2);
  }
  repeats_ = 0;
}

void FrequencyStream::Put(uint32_t frequency) {
  // 0 would read as an escape and the escape's count as the next member; a
  // count above the cap would not match the room the index reserved.
  frequency = std::clamp<uint32_t>(frequency, 1, kFrequencyMax);
  if (pos_ >= 0 && frequency == freq_) {
    ++repeats_;
  } else {
    // FlushRun may write the old freq_, so it has to run before freq_ changes.
    FlushRun();
    WriteNumber(frequency);
    freq_ = frequency;
  }
  ++pos_;
}

void FrequencyStream::PutRun(uint32_t frequency, uint32_t n) {
  if (n == 0) return;
  Put(frequency);
  // After Put, freq_ is the clamped frequency, so the other n - 1 members are plain repeats
  // whether or not Put started a new value.
  repeats_ += n - 1;
  pos_ += static_cast<int32_t>(n - 1);
}

void FrequencyStream::CopyN(FrequencyStream& source, uint32_t n) {
  while (n > 0 && !source.at_end()) {
    // The current member and its remaining repeats move as one run. With repeats_ = 4 and n = 3,
    // three members are copied and the source stays in the run with one repeat left.
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, uint64_t{source.repeats_} + 1));
    PutRun(source.freq_, k);
    source.Next(k);
    n -= k;
  }
}

// ---- OffsetStream ----

OffsetStream::~OffsetStream() = default;

void OffsetStream::BeginWrite(store::Container& container, bool scratch) {
  stream_.Create(container, kStreamOffsetData, scratch);
  cur_ = 0;
  group_ = -1;
  last_ = true;
  end_ = true;
  has_pending_ = open_ = false;
  prev_ = pending_ = 0;
}

void OffsetStream::Open(store::Container& container, store::VrtlRef ref) {
  stream_.Open(container, ref, kStreamOffsetData);
  Rewind();
}

void OffsetStream::Assign(store::Container& container, OffsetStream& source, bool scratch) {
  BeginWrite(container, scratch);
  if (source.stream_.bound() && !source.stream_.writing()) {
    source.stream_.Rewind();
    stream_.CopyFrom(source.stream_);
    source.Rewind();
  }
  stream_.Close();
  Rewind();
}

store::VrtlRef OffsetStream::Close() {
  if (!stream_.writing()) return stream_.ref();
  // Put holds one offset back because its end-of-group bit is known only when the next offset or
  // the end arrives.
  if (has_pending_) WritePending(true);  // a group left open is ended
  const store::VrtlRef ref = stream_.Close();
  Rewind();
  return ref;
}

bool OffsetStream::Rewind() {
  cur_ = 0;
  // Posing as the end of group -1 makes ReadNext open group 0 with an absolute offset; the
  // skipping methods use the same device.
  last_ = true;
  group_ = -1;
  end_ = true;
  if (!stream_.bound() || stream_.writing()) return false;
  stream_.Rewind();
  return ReadNext();
}

bool OffsetStream::ReadNext() {
  uint64_t v;
  if (!stream_.GetNumber(&v, kMaxOffsetNumber)) {
    end_ = true;
    return false;
  }
  uint32_t prev = cur_;
  if (last_) {
    if (group_ == INT32_MAX) stream_.Damaged(3134);
    ++group_;
    prev = 0;
  }
  first_ = last_;
  // The low bit marks the last offset of a group, the rest is the gap less 1. After an offset of
  // 0, as at a group's start, the value is stored whole. Offsets 3, 7, 8 are the numbers 6, 6, 1.
  const uint64_t g = v >> 1;
  const uint64_t offset = prev == 0 ? g : prev + g + 1;
  if (offset > 0xFFFFFFFFu) stream_.Damaged(3135);
  cur_ = static_cast<uint32_t>(offset);
  last_ = v & 1;
  end_ = false;
  return true;
}

bool OffsetStream::Take(uint32_t* offset, bool* last) {
  if (end_) return false;
  *offset = cur_;
  *last = last_;
  ReadNext();
  return true;
}

void OffsetStream::SkipGroups(uint32_t n) {
  if (n == 0 || end_) return;
  // To the end of the current group (already there when its offset is the
  // last), then over n - 1 whole groups.
  const uint32_t ends = last_ ? n - 1 : n;
  if (ends > 0 && stream_.SkipPast(ends, 0x81, 1) != 0) {
    end_ = true;
    return;
  }
  if (static_cast<int64_t>(group_) + n > INT32_MAX) stream_.Damaged(3136);
  // ReadNext adds the last step. Going 3 groups on from the middle of group 2 passes three group
  // ends, sets group_ to 4 and reads into group 5.
  group_ += static_cast<int32_t>(n - 1);
  last_ = true;
  cur_ = 0;
  ReadNext();
}

void OffsetStream::SkipGroupsBack(uint32_t n) {
  if (end_ || n > static_cast<uint32_t>(group_)) {
    Rewind();
    return;
  }
  const int32_t target = group_ - static_cast<int32_t>(n);
  // Back over the current offset, then to the end of the group before the
  // target (or the start of the stream).
  uint64_t v;
  size_t len;
  stream_.GetPrevNumber(&v, kMaxOffsetNumber, &len);
  // Going back 2 from group 5 meets the ends of groups 4, 3 and 2, hence n + 1. The end byte found
  // last is then read forward again, leaving the stream at the start of group 3.
  uint32_t ends = n + 1;
  uint8_t b;
  bool at_start = true;
  while (stream_.GetPrevByte(&b)) {
    if ((b & 0x81) == 1 && --ends == 0) {
      stream_.GetByte(&b);
      at_start = false;
      break;
    }
  }
  // Group 0 has no end byte before it, so reaching the start with exactly one end outstanding is
  // right only for that target.
  if (at_start && (ends != 1 || target != 0)) stream_.Damaged(3137);
  group_ = target - 1;
  last_ = true;
  cur_ = 0;
  ReadNext();
}

void OffsetStream::SeekGroup(int32_t i) {
  if (i < 0) return;
  // Starts over when that passes fewer groups: from group 10, group 3 is reached from the start,
  // group 6 by going back 4.
  if (end_ || (i < group_ && group_ - i > i)) {
    if (Rewind()) SkipGroups(static_cast<uint32_t>(i));
  } else if (i < group_ || (i == group_ && !first_)) {
    SkipGroupsBack(static_cast<uint32_t>(group_ - i));
  } else if (i > group_) {
    SkipGroups(static_cast<uint32_t>(i - group_));
  }
}

void OffsetStream::WritePending(bool last) {
  // Must mirror ReadNext, including the whole value after an offset of 0.
  const uint64_t g = (open_ && prev_ != 0) ? uint64_t{pending_} - prev_ - 1 : pending_;
  stream_.PutNumber(2 * g + (last ? 1 : 0));
  prev_ = pending_;
  open_ = !last;
  has_pending_ = false;
}

void OffsetStream::Put(uint32_t offset, bool last) {
  if (has_pending_) {
    if (offset <= pending_) {
      // Not ascending: a gap below 0 would wrap into a huge offset.
      if (last) WritePending(true);
      return;
    }
    WritePending(false);
  }
  pending_ = offset;
  has_pending_ = true;
  if (last) WritePending(true);
}

void OffsetStream::CopyCurrentGroup(OffsetStream& source) {
  uint32_t offset;
  bool last = false;
  while (!last && source.Take(&offset, &last)) Put(offset, last);
  if (!last && has_pending_) WritePending(true);  // the source ended inside the group
}

void OffsetStream::CopyGroups(OffsetStream& source, uint32_t n) {
  if (n == 0 || source.end_) return;
  // The first group is decoded and written anew because the source may stand inside it, where the
  // stored gap depends on an offset that is not copied.
  CopyCurrentGroup(source);
  // The source now stands on the first offset of the next group, whose
  // number has been read: copy from its start, byte for byte.
  if (n == 1 || source.end_) return;
  uint64_t v;
  size_t len;
  source.stream_.GetPrevNumber(&v, kMaxOffsetNumber, &len);
  uint32_t ends = n - 1;
  uint8_t b;
  while (ends > 0 && source.stream_.GetByte(&b)) {
    stream_.PutByte(b);
    if ((b & 0x81) == 1) --ends;
  }
  if (ends > 0) {
    source.end_ = true;
    return;
  }
  // The source already stood one group on, so n - 2 more reach the last group copied, and ReadNext
  // enters the one after it.
  source.group_ += static_cast<int32_t>(n - 2);
  source.last_ = true;
  source.cur_ = 0;
  source.ReadNext();
}

void OffsetStream::CopyRest(OffsetStream& source) {
  if (source.end_) return;
  CopyCurrentGroup(source);
  if (source.end_) return;
  uint64_t v;
  size_t len;
  // Steps back over the number read ahead, which the byte copy would otherwise miss.
  source.stream_.GetPrevNumber(&v, kMaxOffsetNumber, &len);
  stream_.CopyFrom(source.stream_);
  source.end_ = true;
}

}  // namespace kelto::query
