// The decoder. Every bit it takes is checked against what the input holds,
// every copy against what lies in the window, and every write against the
// window's end, so no input can move it outside its buffers.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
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
using detail::kMaxMatch;
using detail::kMinMatch;
using detail::kShortCopyDistanceBits;

constexpr std::size_t kInputChunk = 4096;
constexpr std::size_t kOutputChunk = std::size_t{1} << 15;  // window room beyond the dictionary
// The longest code sequence: flag, length code and extra bits, distance code
// and raw bits.
constexpr int kMaxTokenBits = 1 + 7 + 8 + 8 + 6;

std::uint32_t LowBits(std::uint32_t value, int count) { return value & ((1u << count) - 1); }

// The read callback's input as pieces: each read fills the chunk, which is
// then handed over as the next piece.
class CallbackSource final : public ExplodeSource {
 public:
  explicit CallbackSource(const ReadCallback& read) : read_(read) {}

  bool Next(std::span<const std::uint8_t>* piece) override {
    const std::ptrdiff_t got = read_(std::span<std::uint8_t>(chunk_));
    if (got < 0 || static_cast<std::size_t>(got) > chunk_.size()) return false;
    *piece = std::span<const std::uint8_t>(chunk_.data(), static_cast<std::size_t>(got));
    return true;
  }

 private:
  const ReadCallback& read_;
  std::array<std::uint8_t, kInputChunk> chunk_;
};

// A span first, then another source.
class HeadSource final : public ExplodeSource {
 public:
  HeadSource(std::span<const std::uint8_t> head, ExplodeSource& rest) : head_(head), rest_(rest) {}

  bool Next(std::span<const std::uint8_t>* piece) override {
    if (!head_.empty()) {
      *piece = std::exchange(head_, {});
      return true;
    }
    return rest_.Next(piece);
  }

 private:
  std::span<const std::uint8_t> head_;  // not yet handed over
  ExplodeSource& rest_;
};

// The write callback as a sink.
class CallbackSink final : public ExplodeSink {
 public:
  explicit CallbackSink(const WriteCallback& write) : write_(write) {}
  bool Write(std::span<const std::uint8_t> bytes) override { return write_(bytes); }

 private:
  const WriteCallback& write_;
};

// Takes bits least significant first from the pieces the source gives,
// reading each where it lies.
class BitReader {
 public:
  explicit BitReader(ExplodeSource& source) : source_(source) {}

  // Makes `count` bits (at most 56) available; false when the input ends (or
  // fails) first, with what there was still available.
  bool Need(int count) {
    if (bits_ >= count) return true;
    if (Refill() && bits_ >= count) return true;
    while (bits_ < count) {
      if (next_ == end_ && !Load()) return false;
      pending_ |= std::uint64_t{*next_++} << bits_;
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

  // The reading state, for a loop that keeps it in registers: the piece's
  // next and end bytes and the bits taken from it but not yet used.
  struct Cursor {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint64_t pending;
    int bits;
  };
  Cursor cursor() const { return {next_, end_, pending_, bits_}; }
  void set_cursor(const Cursor& c) {
    next_ = c.next;
    pending_ = c.pending;
    bits_ = c.bits;
  }

  // Bits taken and used so far.
  std::uint64_t position() const {
    return (loaded_ + static_cast<std::uint64_t>(next_ - begin_)) * 8 - static_cast<std::uint64_t>(bits_);
  }

 private:
  // Whole bytes up to 56 bits at once, while the piece holds 8 more.
  bool Refill() {
    if constexpr (std::endian::native == std::endian::little) {
      if (end_ - next_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, next_, 8);
        const int take = (63 - bits_) / 8;
        pending_ |= (word & ((std::uint64_t{1} << (8 * take)) - 1)) << bits_;
        next_ += take;
        bits_ += 8 * take;
        return true;
      }
    }
    return false;
  }

  bool Load() {
    if (ended_) return false;
    std::span<const std::uint8_t> piece;
    if (!source_.Next(&piece)) {
      failed_ = true;
      ended_ = true;
      return false;
    }
    if (piece.empty()) {
      ended_ = true;
      return false;
    }
    loaded_ += static_cast<std::uint64_t>(end_ - begin_);
    begin_ = next_ = piece.data();
    end_ = piece.data() + piece.size();
    return true;
  }

  ExplodeSource& source_;
  const std::uint8_t* begin_ = nullptr;  // the piece at hand
  const std::uint8_t* next_ = nullptr;   // its next unread byte
  const std::uint8_t* end_ = nullptr;    // its end
  std::uint64_t loaded_ = 0;    // bytes of the pieces before this one
  std::uint64_t pending_ = 0;   // bits taken from the piece but not yet used, first in bit 0
  int bits_ = 0;                // number of bits in pending_
  bool ended_ = false;          // the source reported the end or a failure
  bool failed_ = false;         // the source reported a failure
};

}  // namespace

// Where each code of a stream ends: its bit position and the bytes expanded
// up to it.
struct ExplodeStart::Point {
  std::uint64_t bit;
  std::uint64_t out;
};

namespace {

// The window: the history (preset first) and the output not yet handed
// over, for the largest dictionary.
constexpr std::size_t kWindowBytes = (std::size_t{64} << 6) + kOutputChunk;

// One expansion: the state of a single Explode call.
class Decoder {
 public:
  // `window` holds kWindowBytes, or is null for a window of the call's own.
  Decoder(ExplodeSource& input, ExplodeSink& output, std::span<const std::uint8_t> preset, std::uint8_t* window,
          std::vector<ExplodeStart::Point>* points = nullptr)
      : in_(input), write_(output), preset_(preset), points_(points), window_(window) {}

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
  // boundary `skip` bits into the first byte the source gives, with the
  // preset as what came before.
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
    if (!window_) {
      own_window_.reset(new std::uint8_t[window_size_]);
      window_ = own_window_.get();
    }
    const std::size_t keep = std::min(preset_.size(), dictionary_);
    if (keep > 0) std::memcpy(window_, preset_.data() + preset_.size() - keep, keep);
    size_ = written_ = keep;
    std::uint64_t out = 0;  // bytes expanded, for the points
    const auto point = [&] {
      if (points_) points_->push_back({in_.position() - start_bit, out});
    };
    point();

    for (;;) {
      if (!points_) {
        // As many codes as the piece at hand holds whole, the quick way.
        bool ended = false;
        const CompressError result = WholeCodes(ascii, long_copy_bits, &ended);
        if (result != CompressError::kOk) return result;
        if (ended) break;
      }
      // One code, each of its parts checked against what the input holds.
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

  // Decodes codes while the piece at hand holds every bit of the next one
  // and the window has room for the longest copy: then no part of a code can
  // run past the input and no write past the window, and the checks are
  // made once a code. The same tables and the same steps as the checked
  // loop, so the same output and the same errors; the window is handed over
  // only where the checked loop does it (full, and at the end), so that
  // the pieces the output goes out in, and so what a refusing sink sees, do
  // not depend on how the input was cut. Returns at the end code (`ended`),
  // at a distance too far, or where the piece or the window runs short. The
  // state is kept in locals: the window's bytes may alias anything, and
  // every write into it would otherwise load the state again.
  CompressError WholeCodes(bool ascii, int long_copy_bits, bool* ended) {
    BitReader::Cursor in = in_.cursor();
    std::uint8_t* const window = window_;
    std::size_t size = size_;
    // A copy is written 8 bytes at a time, up to 7 past its end.
    constexpr std::size_t kCopySlack = 8;
    const std::size_t last = window_size_ - kMaxMatch - kCopySlack;  // no code may start past it
    CompressError result = CompressError::kOk;
    while (size <= last) {
      if (in.bits < kMaxTokenBits) {
        if (in.end - in.next < 8 || std::endian::native != std::endian::little) break;
        std::uint64_t word;
        std::memcpy(&word, in.next, 8);
        const int take = (63 - in.bits) / 8;
        in.pending |= (word & ((std::uint64_t{1} << (8 * take)) - 1)) << in.bits;
        in.next += take;
        in.bits += 8 * take;
      }
      std::uint32_t bits = static_cast<std::uint32_t>(in.pending);
      if ((bits & 1) == 0) {
        int used;
        if (ascii) {
          const detail::DecodeEntry e = kLiteralCode.decode[LowBits(bits >> 1, decltype(kLiteralCode)::kMaxLength)];
          window[size++] = static_cast<std::uint8_t>(e.symbol);
          used = 1 + e.length;
        } else {
          window[size++] = static_cast<std::uint8_t>(bits >> 1);
          used = 9;
        }
        in.pending >>= used;
        in.bits -= used;
        continue;
      }
      bits >>= 1;
      const detail::DecodeEntry l = kLengthCode.decode[LowBits(bits, decltype(kLengthCode)::kMaxLength)];
      bits >>= l.length;
      const int extra_bits = kLengthExtra[l.symbol];
      const std::size_t length = kLengthBase[l.symbol] + LowBits(bits, extra_bits);
      bits >>= extra_bits;
      int used = 1 + l.length + extra_bits;
      if (length == kEndLength) {
        in.pending >>= used;
        in.bits -= used;
        *ended = true;
        break;
      }
      const int low_bits = length == kMinMatch ? kShortCopyDistanceBits : long_copy_bits;
      const detail::DecodeEntry d = kDistanceCode.decode[LowBits(bits, decltype(kDistanceCode)::kMaxLength)];
      bits >>= d.length;
      const std::size_t distance = (std::size_t{d.symbol} << low_bits | LowBits(bits, low_bits)) + 1;
      used += d.length + low_bits;
      in.pending >>= used;
      in.bits -= used;
      if (distance > size) {
        result = CompressError::kDistanceTooFar;
        break;
      }
      std::uint8_t* to = window + size;
      const std::uint8_t* from = to - distance;
      if (distance >= 8) {
        // Each 8 bytes come from at least 8 back: written already.
        for (std::size_t i = 0; i < length; i += 8) {
          std::uint64_t v;
          std::memcpy(&v, from + i, 8);
          std::memcpy(to + i, &v, 8);
        }
      } else if (distance == 1) {
        std::memset(to, *from, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
      }
      size += length;
    }
    in_.set_cursor(in);
    size_ = size;
    return result;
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
      std::uint8_t* to = window_ + size_;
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
    if (size_ > written_ && !write_.Write(std::span<const std::uint8_t>(window_ + written_, size_ - written_))) {
      return false;
    }
    if (size_ > dictionary_) {
      std::memmove(window_, window_ + size_ - dictionary_, dictionary_);
      size_ = dictionary_;
    }
    written_ = size_;
    return true;
  }

  BitReader in_;
  ExplodeSink& write_;
  std::span<const std::uint8_t> preset_;  // viewed, not owned
  std::vector<ExplodeStart::Point>* points_;  // where each code ends, when wanted
  std::uint8_t* window_;                      // history (preset first), then unwritten output
  std::unique_ptr<std::uint8_t[]> own_window_;  // the window when the caller keeps none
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
  CallbackSource input(read);
  CallbackSink output(write);
  return Decoder(input, output, preset, nullptr).Run();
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
  CallbackSource input(read);
  CallbackSink output(write);
  Decoder decoder(input, output, {}, nullptr, &start->points_);
  if (decoder.Run() != CompressError::kOk) return nullptr;
  start->type_ = decoder.type();
  start->dictionary_bits_ = decoder.dictionary_bits();
  return start;
}

namespace {

// The expansion of ExplodeFrom, in the window given (or one of its own).
CompressError ExpandFrom(std::span<const ExplodeStart::Point> points, std::span<const std::uint8_t> stream,
                         std::span<const std::uint8_t> output_known, std::uint32_t type, std::uint32_t dictionary_bits,
                         std::size_t shared, ExplodeSource& rest, ExplodeSink& output, std::uint8_t* window) {
  const std::span<const std::uint8_t> known = stream.first(std::min(shared, stream.size()));
  // The last code that ends inside the known bytes: everything up to it is
  // the known stream's own.
  const std::uint64_t limit = std::uint64_t{known.size()} * 8;
  const auto after = std::upper_bound(points.begin(), points.end(), limit,
                                      [](std::uint64_t bit, const ExplodeStart::Point& p) { return bit < p.bit; });
  if (after == points.begin()) {  // not even the header is known
    HeadSource input(known, rest);
    return Decoder(input, output, {}, window).Run();
  }
  const ExplodeStart::Point& p = *(after - 1);
  const std::size_t from_byte = static_cast<std::size_t>(p.bit / 8);
  const int skip = static_cast<int>(p.bit % 8);
  const std::span<const std::uint8_t> history = output_known.first(static_cast<std::size_t>(p.out));
  HeadSource input(known.subspan(from_byte), rest);
  if (!history.empty() && !output.Write(history)) return CompressError::kWriteFailed;
  return Decoder(input, output, history, window).RunFrom(type, dictionary_bits, skip);
}

}  // namespace

CompressError ExplodeFrom(const ExplodeStart& start, std::size_t shared, const ReadCallback& read,
                          const WriteCallback& write) {
  CallbackSource rest(read);
  CallbackSink output(write);
  return ExpandFrom(start.points_, start.stream_, start.output_, start.type_, start.dictionary_bits_, shared,
                    rest, output, nullptr);
}

Exploder::Exploder() = default;
Exploder::~Exploder() = default;

std::uint8_t* Exploder::Window() {
  if (!window_) window_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes);
  return window_.get();
}

CompressError Exploder::Explode(ExplodeSource& input, ExplodeSink& output, std::span<const std::uint8_t> preset) {
  return Decoder(input, output, preset, Window()).Run();
}

CompressError Exploder::ExplodeFrom(const ExplodeStart& start, std::size_t shared, ExplodeSource& rest,
                                    ExplodeSink& output) {
  return ExpandFrom(start.points_, start.stream_, start.output_, start.type_, start.dictionary_bits_, shared,
                    rest, output, Window());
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
