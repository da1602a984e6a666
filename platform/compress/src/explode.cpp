// The decoder. Every bit it takes is checked against what the input holds,
// every copy against what lies in the window, and every write against the
// window's end, so no input can move it outside its buffers.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/compress/implode.h"
#include "platform/compress/src/code_tables.h"
#include "platform/compress/src/span_source.h"

namespace kelto::compress {
namespace {

using detail::kDistanceCode;
using detail::kEndLength;
using detail::kLengthBase;
using detail::kLengthCode;
using detail::kLengthExtra;
using detail::kLiteralCode;
using detail::kMinMatch;
using detail::kShortCopyDistanceBits;

constexpr std::size_t kInputChunk = 4096;
constexpr std::size_t kOutputChunk = std::size_t{1} << 15;  // window room beyond the dictionary
// The longest code sequence: flag, length code and extra bits, distance code
// and raw bits.
constexpr int kMaxTokenBits = 1 + 7 + 8 + 8 + 6;

std::uint32_t LowBits(std::uint32_t value, int count) { return value & ((1u << count) - 1); }

// Takes bits least significant first from the pieces the read callback gives.
class BitReader {
 public:
  explicit BitReader(const ReadCallback& read) : read_(read) {}

  // Makes `count` bits (at most 56) available; false when the input ends (or
  // fails) first, with what there was still available.
  bool Need(int count) {
    if (bits_ >= count) return true;
    if constexpr (std::endian::native == std::endian::little) {
      if (end_ - next_ >= 8) {  // whole bytes up to 56 bits at once
        std::uint64_t word;
        std::memcpy(&word, chunk_.data() + next_, 8);
        const int take = (63 - bits_) / 8;
        pending_ |= (word & ((std::uint64_t{1} << (8 * take)) - 1)) << bits_;
        next_ += static_cast<std::size_t>(take);
        bits_ += 8 * take;
        if (bits_ >= count) return true;
      }
    }
    while (bits_ < count) {
      if (next_ == end_ && !Load()) return false;
      pending_ |= std::uint64_t{chunk_[next_++]} << bits_;
      bits_ += 8;
    }
    return true;
  }

  // The available bits, first in bit 0; zero above them.
  std::uint32_t Peek() const { return static_cast<std::uint32_t>(pending_); }
  int available() const { return bits_; }
  void Drop(int count) {
    pending_ >>= count;
    bits_ -= count;
  }

  // Takes `count` bits; false when the input holds fewer.
  bool Take(int count, std::uint32_t& value) {
    if (!Need(count)) return false;
    value = LowBits(Peek(), count);
    Drop(count);
    return true;
  }

  bool failed() const { return failed_; }

  // Bits taken and used so far.
  std::uint64_t position() const { return (loaded_ + next_) * 8 - static_cast<std::uint64_t>(bits_); }

 private:
  bool Load() {
    if (ended_) return false;
    const std::ptrdiff_t got = read_(std::span<std::uint8_t>(chunk_));
    if (got <= 0 || static_cast<std::size_t>(got) > chunk_.size()) {
      failed_ = got != 0;
      ended_ = true;
      return false;
    }
    loaded_ += end_;
    next_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  const ReadCallback& read_;
  std::array<std::uint8_t, kInputChunk> chunk_;
  std::size_t next_ = 0;        // next unread byte of chunk_
  std::size_t end_ = 0;         // bytes the last read put in chunk_
  std::uint64_t loaded_ = 0;    // bytes of the chunks before this one
  std::uint64_t pending_ = 0;   // bits taken from chunk_ but not yet used, first in bit 0
  int bits_ = 0;                // number of bits in pending_
  bool ended_ = false;          // the callback reported the end or a failure
  bool failed_ = false;         // the callback reported a failure or an impossible count
};

}  // namespace

// Where each code of a stream ends: its bit position and the bytes expanded
// up to it.
struct ExplodeStart::Point {
  std::uint64_t bit;
  std::uint64_t out;
};

namespace {

// One expansion: the state of a single Explode call.
class Decoder {
 public:
  Decoder(const ReadCallback& read, const WriteCallback& write, std::span<const std::uint8_t> preset,
          std::vector<ExplodeStart::Point>* points = nullptr)
      : in_(read), write_(write), preset_(preset), points_(points) {}

  CompressError Run() {
    std::uint32_t type = 0, dictionary_bits = 0;
    if (!in_.Take(8, type) || !in_.Take(8, dictionary_bits)) return InputEnded(CompressError::kTruncated);
    if (type > 1) return CompressError::kBadCompressionType;
    if (dictionary_bits < 4 || dictionary_bits > 6) return CompressError::kBadDictionarySize;
    type_ = type;
    dictionary_bits_ = dictionary_bits;
    return Codes(0);
  }

  // Goes on inside a stream of the type and dictionary size, from a code
  // boundary `skip` bits into the first byte the read callback gives, with
  // the preset as what came before.
  CompressError RunFrom(std::uint32_t type, std::uint32_t dictionary_bits, int skip) {
    type_ = type;
    dictionary_bits_ = dictionary_bits;
    std::uint32_t ignored = 0;
    if (skip > 0 && !in_.Take(skip, ignored)) return InputEnded(CompressError::kTruncated);
    return Codes(in_.position());
  }

  std::uint32_t type() const { return type_; }
  std::uint32_t dictionary_bits() const { return dictionary_bits_; }

 private:
  CompressError Codes(std::uint64_t start_bit) {
    const bool ascii = type_ == 1;
    const int long_copy_bits = static_cast<int>(dictionary_bits_);
    dictionary_ = std::size_t{64} << dictionary_bits_;
    // Not cleared: a copy only reaches bytes written before it.
    window_size_ = dictionary_ + kOutputChunk;
    window_.reset(new std::uint8_t[window_size_]);
    const std::size_t keep = std::min(preset_.size(), dictionary_);
    if (keep > 0) std::memcpy(window_.get(), preset_.data() + preset_.size() - keep, keep);
    size_ = written_ = keep;
    std::uint64_t out = 0;  // bytes expanded, for the points
    const auto point = [&] {
      if (points_) points_->push_back({in_.position() - start_bit, out});
    };
    point();

    for (;;) {
      in_.Need(kMaxTokenBits);  // one read for the whole token where the input allows
      std::uint32_t flag = 0;
      if (!in_.Take(1, flag)) return InputEnded(CompressError::kMissingEndCode);
      if (flag == 0) {
        std::uint32_t literal = 0;
        if (!(ascii ? Decode(kLiteralCode, literal) : in_.Take(8, literal))) {
          return InputEnded(CompressError::kTruncated);
        }
        if (size_ == window_size_ && !Flush()) return CompressError::kWriteFailed;
        window_[size_++] = static_cast<std::uint8_t>(literal);
        ++out;
        point();
        continue;
      }
      std::uint32_t symbol = 0, extra = 0;
      if (!Decode(kLengthCode, symbol) || !in_.Take(kLengthExtra[symbol], extra)) {
        return InputEnded(CompressError::kTruncated);
      }
      const std::size_t length = kLengthBase[symbol] + extra;
      if (length == kEndLength) break;
      const int low_bits = length == kMinMatch ? kShortCopyDistanceBits : long_copy_bits;
      std::uint32_t high = 0, low = 0;
      if (!Decode(kDistanceCode, high) || !in_.Take(low_bits, low)) {
        return InputEnded(CompressError::kTruncated);
      }
      const std::size_t distance = (std::size_t{high} << low_bits | low) + 1;
      if (distance > size_) return CompressError::kDistanceTooFar;
      if (!Copy(distance, length)) return CompressError::kWriteFailed;
      out += length;
      point();
    }
    return Flush() ? CompressError::kOk : CompressError::kWriteFailed;
  }

  CompressError InputEnded(CompressError error) const {
    return in_.failed() ? CompressError::kReadFailed : error;
  }

  template <typename Code>
  bool Decode(const Code& code, std::uint32_t& symbol) {
    in_.Need(Code::kMaxLength);  // may come short at the end of the input
    const detail::DecodeEntry entry = code.decode[LowBits(in_.Peek(), Code::kMaxLength)];
    if (entry.length > in_.available()) return false;
    symbol = entry.symbol;
    in_.Drop(entry.length);
    return true;
  }

  // Copies `length` bytes from `distance` back; the source may overlap the
  // bytes being written, which repeats them.
  bool Copy(std::size_t distance, std::size_t length) {
    while (length > 0) {
      if (size_ == window_size_ && !Flush()) return false;
      const std::size_t n = std::min(length, window_size_ - size_);
      std::uint8_t* to = window_.get() + size_;
      const std::uint8_t* from = to - distance;
      if (distance >= n && n > 16) {
        std::memcpy(to, from, n);
      } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
      }
      size_ += n;
      length -= n;
    }
    return true;
  }

  // Hands the unwritten bytes over and keeps the last dictionary's worth as
  // history.
  bool Flush() {
    if (size_ > written_ &&
        !write_(std::span<const std::uint8_t>(window_.get() + written_, size_ - written_))) {
      return false;
    }
    if (size_ > dictionary_) {
      std::memmove(window_.get(), window_.get() + size_ - dictionary_, dictionary_);
      size_ = dictionary_;
    }
    written_ = size_;
    return true;
  }

  BitReader in_;
  const WriteCallback& write_;
  std::span<const std::uint8_t> preset_;  // viewed, not owned
  std::vector<ExplodeStart::Point>* points_;  // where each code ends, when wanted
  std::unique_ptr<std::uint8_t[]> window_;    // history (preset first), then unwritten output
  std::size_t window_size_ = 0;
  std::uint32_t type_ = 0;
  std::uint32_t dictionary_bits_ = 0;
  std::size_t dictionary_ = 0;            // farthest reach of a copy
  std::size_t size_ = 0;                  // bytes in window_
  std::size_t written_ = 0;               // window_ bytes before this are written or preset
};

}  // namespace

std::string_view CompressErrorText(CompressError error) {
  switch (error) {
    case CompressError::kOk: return "no error";
    case CompressError::kBadCompressionType: return "unknown compression type";
    case CompressError::kBadDictionarySize: return "unknown dictionary size";
    case CompressError::kDistanceTooFar: return "copy reaches before the start of the data";
    case CompressError::kTruncated: return "compressed data ends inside a code";
    case CompressError::kMissingEndCode: return "compressed data ends without its end code";
    case CompressError::kOutputTooLarge: return "expanded data exceeds the limit";
    case CompressError::kReadFailed: return "input could not be read";
    case CompressError::kWriteFailed: return "output could not be written";
  }
  return "unknown error";
}

CompressError Explode(const ReadCallback& read, const WriteCallback& write,
                      std::span<const std::uint8_t> preset) {
  return Decoder(read, write, preset).Run();
}

ExplodeStart::ExplodeStart() = default;
ExplodeStart::~ExplodeStart() = default;

std::unique_ptr<ExplodeStart> ExplodeStart::Make(std::span<const std::uint8_t> stream) {
  auto start = std::unique_ptr<ExplodeStart>(new ExplodeStart());
  start->stream_.assign(stream.begin(), stream.end());
  const ReadCallback read = detail::SpanSource(stream);
  const WriteCallback write = [&](std::span<const std::uint8_t> bytes) {
    start->output_.insert(start->output_.end(), bytes.begin(), bytes.end());
    return true;
  };
  Decoder decoder(read, write, {}, &start->points_);
  if (decoder.Run() != CompressError::kOk) return nullptr;
  start->type_ = decoder.type();
  start->dictionary_bits_ = decoder.dictionary_bits();
  return start;
}

CompressError ExplodeFrom(const ExplodeStart& start, std::size_t shared, const ReadCallback& read,
                          const WriteCallback& write) {
  const std::span<const std::uint8_t> known(start.stream_.data(), std::min(shared, start.stream_.size()));
  // The last code that ends inside the known bytes: everything up to it is
  // the known stream's own.
  const std::uint64_t limit = std::uint64_t{known.size()} * 8;
  const auto after = std::upper_bound(start.points_.begin(), start.points_.end(), limit,
                                      [](std::uint64_t bit, const ExplodeStart::Point& p) { return bit < p.bit; });
  std::size_t from_byte = 0;
  int skip = 0;
  std::span<const std::uint8_t> history;
  if (after != start.points_.begin()) {
    const ExplodeStart::Point& p = *(after - 1);
    from_byte = static_cast<std::size_t>(p.bit / 8);
    skip = static_cast<int>(p.bit % 8);
    history = std::span<const std::uint8_t>(start.output_.data(), static_cast<std::size_t>(p.out));
  }
  detail::SpanSource head(known.subspan(from_byte));
  bool in_head = true;
  const ReadCallback both = [&](std::span<std::uint8_t> buffer) -> std::ptrdiff_t {
    if (in_head) {
      if (const std::ptrdiff_t n = head(buffer); n > 0) return n;
      in_head = false;
    }
    return read(buffer);
  };
  if (after == start.points_.begin()) return Explode(both, write);  // not even the header is known
  if (!history.empty() && !write(history)) return CompressError::kWriteFailed;
  return Decoder(both, write, history).RunFrom(start.type_, start.dictionary_bits_, skip);
}

CompressError Explode(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                      std::span<const std::uint8_t> preset, std::size_t max_output) {
  out.clear();
  bool too_large = false;
  const ReadCallback read = detail::SpanSource(stream);
  const WriteCallback write = [&](std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_output - out.size()) {
      too_large = true;
      return false;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  };
  const CompressError error = Explode(read, write, preset);
  return error == CompressError::kWriteFailed && too_large ? CompressError::kOutputTooLarge : error;
}

}  // namespace kelto::compress
