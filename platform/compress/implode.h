// The implode format: our own coder (implode) and decoder (explode) of the
// compressed text that 4.x infobases store.
//
// A stream is two header bytes, the compression type and the dictionary size,
// then a bit stream, least significant bit first, of literals and copies (a
// length and a distance back into what came before) in fixed prefix codes,
// ended by an end code and padded with zero bits to a whole byte.
//
// Both directions are re-entrant: all their state lives in the call or in an
// Imploder or Exploder that the caller owns, so calls on different threads need
// no lock.
// The coder is deterministic: the same input and options give the same bytes,
// however the read callback cuts the input into pieces. Its output is stored
// data too and cannot be changed without a compatibility break: a text kept
// as the difference between the output over (preset + text) and the output
// over the preset alone relies on both being the same in every version, and
// on the output over a prefix of some input agreeing with the output over the
// whole input except in its last few bytes (never more than 50).
//
// The decoder is bounded on any input: damaged streams give an error code,
// never an access outside its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kelto::compress {

/*
** Stream parameters. Both are stored in the stream header and cannot be
** changed without a compatibility break.
*/

// Header byte 0: how literals are coded.
enum class CompressionType : std::uint8_t {
  kBinary = 0,  // a literal is its 8 bits as they are
  kAscii = 1,   // a literal is a prefix code that favours English text
};

// How far back a copy may reach. Header byte 1 holds log2(size) - 6: 4, 5, 6.
enum class DictionarySize : std::uint16_t {
  k1024 = 1024,
  k2048 = 2048,
  k4096 = 4096,
};

/*
** Results.
*/

enum class CompressError : int {
  kOk = 0,
  kBadCompressionType,  // header byte 0 is not 0 or 1 (or the coder was given another type)
  kBadDictionarySize,   // header byte 1 is not 4, 5 or 6 (or the coder was given another size)
  kDistanceTooFar,      // a copy reaches before the start of the preset and the data
  kTruncated,           // the input ends inside the header or inside a code
  kMissingEndCode,      // the input ends between two codes, without the end code
  kOutputTooLarge,      // the expanded data would exceed the caller's limit
  kReadFailed,          // the read callback reported a failure or an impossible count
  kWriteFailed,         // the write callback refused the bytes
};

// A short English text for the error, for messages and logs.
std::string_view CompressErrorText(CompressError error);

/*
** Streaming interfaces. The coder and the decoder pull their input through a
** read callback and push their output through a write callback, in pieces of
** any size.
*/

// Fills the front of `buffer` and returns the count (at most buffer.size());
// 0 means the input has ended, a negative value that it cannot be read.
using ReadCallback = std::function<std::ptrdiff_t(std::span<std::uint8_t> buffer)>;

// Takes the next piece of output; false stops the call with kWriteFailed.
using WriteCallback = std::function<bool(std::span<const std::uint8_t> bytes)>;

struct ImplodeOptions {
  ImplodeOptions(CompressionType type = CompressionType::kBinary,
                 DictionarySize dictionary = DictionarySize::k4096,
                 std::span<const std::uint8_t> preset = {})
      : type(type), dictionary(dictionary), preset(preset) {}

  CompressionType type;
  DictionarySize dictionary;
  // Content that the coder and the decoder start from, as if it had come just
  // before the data: copies may reach into it, and it is not in the stream.
  // Only its last `dictionary` bytes matter. Viewed, not copied.
  std::span<const std::uint8_t> preset;
};

// The coder with its work area (about 240 KB, and as much again once a
// prefix is kept), kept for reuse: one Imploder per thread compresses record
// after record without allocating. Not copyable; one call at a time.
class Imploder {
 public:
  Imploder();
  ~Imploder();
  Imploder(const Imploder&) = delete;
  Imploder& operator=(const Imploder&) = delete;

  // Compresses everything that `read` delivers until it reports the end.
  CompressError Implode(const ReadCallback& read, const WriteCallback& write,
                        const ImplodeOptions& options);

  // The size of the output Implode would give, counted without making it.
  CompressError Measure(const ReadCallback& read, const ImplodeOptions& options, std::size_t* size);

  // Whether the output Implode would give is `bound` bytes or more, answered
  // as soon as it is certain: the coder stops counting once the output
  // reaches the bound, or once the input has ended and even the rest coded as
  // literals stays below it. `read` is not always read to its end.
  CompressError Reaches(const ReadCallback& read, const ImplodeOptions& options, std::size_t bound,
                        bool* reaches);

  // Compresses `prefix` followed by what `read` delivers: the same bytes as
  // Implode over the two as one input. The coder's state where the prefix
  // stops deciding alone is kept, and the next call with the same prefix and
  // options starts from it instead of coding the prefix again, so that a
  // short input after a fixed prefix costs little more than its own bytes.
  // A prefix longer than kMaxPrimedPrefix, or options with a preset, are
  // coded every time.
  CompressError ImplodeAfter(std::span<const std::uint8_t> prefix, const ReadCallback& read,
                             const WriteCallback& write, const ImplodeOptions& options);
  static constexpr std::size_t kMaxPrimedPrefix = 1 << 16;

  struct WorkArea;  // match tables and the input window; defined by the coder

 private:
  std::unique_ptr<WorkArea> work_;  // owned
};

// Compresses with a work area of its own (an Imploder made for the call).
CompressError Implode(const ReadCallback& read, const WriteCallback& write,
                      const ImplodeOptions& options);

// Expands one stream; bytes after its end code are ignored. `preset` must
// be what the stream was compressed with (only its last dictionary-size bytes
// matter); a copy that reaches before it gives kDistanceTooFar.
CompressError Explode(const ReadCallback& read, const WriteCallback& write,
                      std::span<const std::uint8_t> preset = {});

// A stream expanded once, with where each of its codes ends, so that a
// stream that begins with the same bytes is expanded from the last code
// those bytes hold instead of from its start. Immutable once made: one
// serves any number of threads.
class ExplodeStart {
 public:
  // Null when `stream` does not expand.
  static std::unique_ptr<ExplodeStart> Make(std::span<const std::uint8_t> stream);
  ~ExplodeStart();
  ExplodeStart(const ExplodeStart&) = delete;
  ExplodeStart& operator=(const ExplodeStart&) = delete;

  std::span<const std::uint8_t> stream() const { return stream_; }
  std::span<const std::uint8_t> output() const { return output_; }

  struct Point;

 private:
  ExplodeStart();
  friend CompressError ExplodeFrom(const ExplodeStart&, std::size_t, const ReadCallback&,
                                   const WriteCallback&);
  friend class Exploder;

  std::vector<std::uint8_t> stream_;  // the stream
  std::vector<std::uint8_t> output_;  // its expansion
  std::vector<Point> points_;         // after the header and after every code but the end code
  std::uint32_t type_ = 0;
  std::uint32_t dictionary_bits_ = 0;
};

// Expands the stream made of the first `shared` bytes of start's stream and
// then what `read` delivers, with the same result and output as Explode over
// it: the expansion of the codes that lie wholly in the shared bytes comes
// from `start` (handed to `write` first, in one piece), and decoding begins
// after them.
CompressError ExplodeFrom(const ExplodeStart& start, std::size_t shared, const ReadCallback& read,
                          const WriteCallback& write);

/*
** Expansion in place. The input is read where it lies, piece by piece (the
** segments of a stream, say), instead of being copied into the decoder's own
** buffer first, and the decoder's window is kept from call to call.
*/

// Hands the input over in pieces that the decoder reads where they lie.
class ExplodeSource {
 public:
  // The next piece, valid until the next call: empty at the end of the
  // input; false when the input cannot be read.
  virtual bool Next(std::span<const std::uint8_t>* piece) = 0;

 protected:
  ~ExplodeSource() = default;
};

// Takes the output in pieces; false stops the call with kWriteFailed.
class ExplodeSink {
 public:
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~ExplodeSink() = default;
};

// The decoder with its window (about 37 KB, made on first use), kept for
// reuse: one Exploder per thread expands stream after stream without
// allocating. Results and output are those of Explode and ExplodeFrom over
// the same bytes. Not copyable; one call at a time.
class Exploder {
 public:
  Exploder();
  ~Exploder();
  Exploder(const Exploder&) = delete;
  Exploder& operator=(const Exploder&) = delete;

  CompressError Explode(ExplodeSource& input, ExplodeSink& output, std::span<const std::uint8_t> preset = {});
  // As ExplodeFrom: the first `shared` bytes of start's stream, then `rest`.
  CompressError ExplodeFrom(const ExplodeStart& start, std::size_t shared, ExplodeSource& rest,
                            ExplodeSink& output);

 private:
  std::uint8_t* Window();
  std::unique_ptr<std::uint8_t[]> window_;  // null until first used
};

/*
** One-shot helpers over buffers.
*/

inline constexpr std::size_t kNoOutputLimit = std::numeric_limits<std::size_t>::max();

// Replaces `out` with the compressed form of `data`.
CompressError Implode(std::span<const std::uint8_t> data, const ImplodeOptions& options,
                      std::vector<std::uint8_t>& out);

// Replaces `out` with the expansion of `stream`, which may be followed by
// other bytes. More than `max_output` bytes of output give kOutputTooLarge. On
// an error `out` holds at most the bytes expanded before it.
CompressError Explode(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                      std::span<const std::uint8_t> preset = {},
                      std::size_t max_output = kNoOutputLimit);

}  // namespace kelto::compress
