// The decoder: the format's example, damaged and hostile streams, limits and
// callback failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/compress/implode.h"
#include "platform/compress/src/code_tables.h"
#include "platform/compress/tests/test_support.h"

namespace kelto::compress {
namespace {

using testing::Append;
using testing::Bytes;
using testing::Data;
using testing::RandomBytes;
using testing::Source;
using testing::TextLike;

// The classic example, "AIAIAIAIAIAIA".
const Data& kExample = testing::kKnownStreams[0].stream;

// Writes streams code by code, to build the ones the coder never makes.
class StreamBuilder {
 public:
  StreamBuilder(std::uint8_t type, std::uint8_t dictionary_bits)
      : ascii_(type == 1), dictionary_bits_(dictionary_bits) {
    Bits(type, 8);
    Bits(dictionary_bits, 8);
  }

  StreamBuilder& Bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (used_ % 8));
      ++used_;
    }
    return *this;
  }
  StreamBuilder& Code(detail::CodeWord word) { return Bits(word.bits, word.length); }

  StreamBuilder& Literal(std::uint8_t byte) {
    Bits(0, 1);
    return ascii_ ? Code(detail::kLiteralCode.words[byte]) : Bits(byte, 8);
  }
  StreamBuilder& Copy(int length, int distance) {
    const int symbol = detail::kLengthSymbol[length];
    Bits(1, 1).Code(detail::kLengthCode.words[symbol]);
    Bits(static_cast<std::uint32_t>(length - detail::kLengthBase[symbol]), detail::kLengthExtra[symbol]);
    const int low = length == 2 ? 2 : dictionary_bits_;
    const auto back = static_cast<std::uint32_t>(distance - 1);
    return Code(detail::kDistanceCode.words[back >> low]).Bits(back & ((1u << low) - 1), low);
  }
  StreamBuilder& End() {
    return Bits(1, 1).Code(detail::kLengthCode.words[15]).Bits(0xFF, 8);
  }

  Data bytes() const { return bytes_; }
  std::size_t bits() const { return used_; }

 private:
  bool ascii_;
  int dictionary_bits_;
  Data bytes_;
  std::size_t used_ = 0;  // bits written
};

TEST(ExplodeTest, ExpandsKnownStreams) {
  Data out;
  for (const auto& known : testing::kKnownStreams) {
    ASSERT_EQ(Explode(known.stream, out), CompressError::kOk) << '"' << known.text << '"';
    EXPECT_EQ(std::string(out.begin(), out.end()), known.text);
  }

  // Bytes after the end code are not part of the stream.
  Data followed = kExample;
  followed.insert(followed.end(), {0xFF, 0x00, 0x13});
  ASSERT_EQ(Explode(followed, out), CompressError::kOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), "AIAIAIAIAIAIA");
}

TEST(ExplodeTest, ReportsDamagedStreams) {
  StreamBuilder aligned(0, 4);
  for (int i = 0; i < 8; ++i) aligned.Literal('a');  // 8 x 9 bits: ends on a byte boundary
  ASSERT_EQ(aligned.bits() % 8, 0u);

  const struct {
    const char* name;
    Data stream;
    CompressError error;
  } kCases[] = {
      {"empty", {}, CompressError::kTruncated},
      {"half a header", {0x00}, CompressError::kTruncated},
      {"header only", {0x00, 0x06}, CompressError::kMissingEndCode},
      {"compression type 2", {0x02, 0x04, 0x01, 0xFF}, CompressError::kBadCompressionType},
      {"dictionary bits 3", {0x00, 0x03, 0x01, 0xFF}, CompressError::kBadDictionarySize},
      {"dictionary bits 7", {0x01, 0x07, 0x01, 0xFF}, CompressError::kBadDictionarySize},
      {"no end code", aligned.bytes(), CompressError::kMissingEndCode},
      {"cut inside a copy", Data(kExample.begin(), kExample.begin() + 5), CompressError::kTruncated},
      {"cut inside the end code", Data(kExample.begin(), kExample.end() - 1),
       CompressError::kTruncated},
      {"copy before any data", StreamBuilder(0, 4).Copy(3, 1).End().bytes(),
       CompressError::kDistanceTooFar},
      {"copy one before the data", StreamBuilder(1, 6).Literal('x').Literal('y').Copy(2, 3).End().bytes(),
       CompressError::kDistanceTooFar},
      {"copy from the first byte", StreamBuilder(1, 6).Literal('x').Literal('y').Copy(5, 2).End().bytes(),
       CompressError::kOk},
  };
  for (const auto& c : kCases) {
    Data out;
    EXPECT_EQ(Explode(c.stream, out), c.error) << c.name;
  }
}

TEST(ExplodeTest, ReachesIntoThePresetUpToItsStart) {
  const Data preset = Bytes("0123456789");
  const Data reaching = StreamBuilder(0, 4).Copy(4, 10).End().bytes();
  Data out;
  ASSERT_EQ(Explode(reaching, out, preset), CompressError::kOk);
  EXPECT_EQ(out, Bytes("0123"));
  EXPECT_EQ(Explode(StreamBuilder(0, 4).Copy(4, 11).End().bytes(), out, preset),
            CompressError::kDistanceTooFar);
  EXPECT_EQ(Explode(reaching, out), CompressError::kDistanceTooFar);

  // A copy from as far as the dictionary reaches, in a preset longer than it.
  const Data long_preset = RandomBytes(3000, 1);
  ASSERT_EQ(Explode(StreamBuilder(0, 4).Copy(3, 1024).End().bytes(), out, long_preset),
            CompressError::kOk);
  EXPECT_EQ(out, Data(long_preset.end() - 1024, long_preset.end() - 1021));
}

TEST(ExplodeTest, ReportsCallbackFailuresAndTheOutputLimit) {
  Data out;
  const WriteCallback discard = [](std::span<const std::uint8_t>) { return true; };
  const ReadCallback failing = [](std::span<std::uint8_t>) { return std::ptrdiff_t{-1}; };
  EXPECT_EQ(Explode(failing, discard), CompressError::kReadFailed);
  const ReadCallback overlong = [](std::span<std::uint8_t> buffer) {
    return static_cast<std::ptrdiff_t>(buffer.size() + 1);
  };
  EXPECT_EQ(Explode(overlong, discard), CompressError::kReadFailed);

  // A failure part way through the stream is not taken for its end.
  int calls = 0;
  const ReadCallback failing_later = [&](std::span<std::uint8_t> buffer) {
    if (calls++ > 0) return std::ptrdiff_t{-1};
    std::copy_n(kExample.begin(), 4, buffer.begin());
    return std::ptrdiff_t{4};
  };
  EXPECT_EQ(Explode(failing_later, discard), CompressError::kReadFailed);

  const WriteCallback refusing = [](std::span<const std::uint8_t>) { return false; };
  EXPECT_EQ(Explode(Source(kExample), refusing), CompressError::kWriteFailed);

  EXPECT_EQ(Explode(kExample, out, {}, 12), CompressError::kOutputTooLarge);
  EXPECT_EQ(Explode(kExample, out, {}, 13), CompressError::kOk);
}

TEST(ExplodeTest, TruncatedStreamsGiveAnErrorAndOnlyTrueData) {
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    const Data data = TextLike(70000, 17);
    Data stream;
    ASSERT_EQ(Implode(data, {type, DictionarySize::k2048}, stream), CompressError::kOk);
    // Every cut of the last bytes, and a spread of cuts further in.
    for (std::size_t cut = 0; cut < stream.size(); cut += cut + 64 < stream.size() ? 97 : 1) {
      const Data head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      Data out;
      const CompressError error = Explode(head, out);
      EXPECT_TRUE(error == CompressError::kTruncated || error == CompressError::kMissingEndCode)
          << "cut at " << cut << ": " << CompressErrorText(error);
      ASSERT_LE(out.size(), data.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "cut at " << cut;
    }
  }
}

TEST(ExplodeTest, HostileInputGivesDataOrAnErrorAlikeInAnyPieces) {
  std::mt19937 random(2024);
  const Data valid = [] {
    Data stream;
    Implode(TextLike(3000, 5), {CompressionType::kAscii, DictionarySize::k1024}, stream);
    return stream;
  }();
  for (int round = 0; round < 1500; ++round) {
    Data stream;
    if (round % 3 == 2) {
      // A valid stream with a few bits flipped.
      stream = valid;
      for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
        stream[2 + random() % (stream.size() - 2)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      }
    } else {
      stream = RandomBytes(random() % 700, static_cast<std::uint32_t>(round));
      if (round % 3 == 1 && stream.size() >= 2) {  // past the header checks
        stream[0] = static_cast<std::uint8_t>(random() % 2);
        stream[1] = static_cast<std::uint8_t>(4 + random() % 3);
      }
    }
    Data whole;
    const CompressError error = Explode(stream, whole, {}, std::size_t{1} << 22);
    Data piecewise;
    EXPECT_EQ(Explode(Source(stream, 1 + round % 5), Append(piecewise)), error) << "round " << round;
    EXPECT_TRUE(piecewise == whole || error != CompressError::kOk) << "round " << round;
  }
}

// A stream that begins with the bytes of a known one (a text compressed after
// a preset begins with the preset's own compressed bytes) expands from the
// last code those bytes hold: for every count of shared bytes, at every bit
// offset that count leaves, the result and the output are Explode's over the
// whole stream.
TEST(ExplodeFromTest, ExpandsAsExplodeFromEveryCountOfSharedBytes) {
  const Data preset = testing::TextLike(2048, 21);
  const ImplodeOptions options(CompressionType::kAscii, DictionarySize::k4096);
  Data known;
  ASSERT_EQ(Implode(preset, options, known), CompressError::kOk);
  const std::unique_ptr<ExplodeStart> start = ExplodeStart::Make(known);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(Data(start->output().begin(), start->output().end()), preset);
  for (const Data& text : {Data{}, testing::Bytes("And God said"), testing::TextLike(130, 22),
                           testing::TextLike(9000, 23), testing::RandomBytes(3000, 24)}) {
    Data whole = preset;
    whole.insert(whole.end(), text.begin(), text.end());
    Data stream;
    ASSERT_EQ(Implode(whole, options, stream), CompressError::kOk);
    const size_t common = static_cast<size_t>(
        std::mismatch(stream.begin(), stream.end(), known.begin(), known.end()).first - stream.begin());
    const size_t step = text.size() == 130 ? 1 : 37;
    for (size_t shared = 0; shared <= common; shared += shared + step > common && shared < common ? common - shared : step) {
      Data out;
      const CompressError error = ExplodeFrom(*start, shared, Source(Data(stream.begin() + shared, stream.end()), 5),
                                              testing::Append(out));
      ASSERT_EQ(error, CompressError::kOk) << "shared " << shared;
      ASSERT_EQ(out, whole) << "shared " << shared;
    }
  }
}

TEST(ExplodeFromTest, DamagedRestGivesExplodesError) {
  const Data preset = testing::TextLike(2048, 31);
  Data known;
  ASSERT_EQ(Implode(preset, ImplodeOptions(CompressionType::kAscii), known), CompressError::kOk);
  const std::unique_ptr<ExplodeStart> start = ExplodeStart::Make(known);
  ASSERT_NE(start, nullptr);
  for (const size_t shared : {size_t{0}, size_t{1}, size_t{2}, known.size() / 2, known.size() - 3}) {
    for (const Data& rest : {Data{}, Data{0xFF}, testing::RandomBytes(40, 32), testing::RandomBytes(3000, 33)}) {
      Data whole(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(shared));
      whole.insert(whole.end(), rest.begin(), rest.end());
      Data expected, out;
      const CompressError error = Explode(whole, expected);
      EXPECT_EQ(ExplodeFrom(*start, shared, Source(rest), testing::Append(out)), error)
          << "shared " << shared << " rest " << rest.size();
      if (error == CompressError::kOk) {
        EXPECT_EQ(out, expected);
      }
    }
  }
  EXPECT_EQ(ExplodeStart::Make(testing::RandomBytes(10, 34)), nullptr);
}

// Input in separate buffers of their exact size, handed over in place, so
// that a read past a piece is seen; optionally failing at a piece.
class Pieces final : public ExplodeSource {
 public:
  Pieces(const Data& data, std::size_t piece, std::size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {
    for (std::size_t at = 0; at < data.size(); at += piece)
      pieces_.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + piece)));
  }
  bool Next(std::span<const std::uint8_t>* piece) override {
    if (next_ == fail_at_) return false;
    *piece = next_ < pieces_.size() ? std::span<const std::uint8_t>(pieces_[next_]) : std::span<const std::uint8_t>();
    ++next_;
    return true;
  }

 private:
  std::vector<Data> pieces_;
  std::size_t next_ = 0;
  std::size_t fail_at_;
};

// Keeps the output and the size of each piece it came in; refuses past a
// limit.
struct Collected final : ExplodeSink {
  explicit Collected(std::size_t limit = SIZE_MAX) : limit(limit) {}
  bool Write(std::span<const std::uint8_t> bytes) override {
    if (out.size() + bytes.size() > limit) return false;
    out.insert(out.end(), bytes.begin(), bytes.end());
    sizes.push_back(bytes.size());
    return true;
  }
  std::size_t limit;
  Data out;
  std::vector<std::size_t> sizes;
};

// One kept decoder reading its input in place, stream after stream: for
// every cut of the input, the result, the output and the pieces the output
// is handed over in are those of the decoder over callbacks. Streams of both
// types and every dictionary size, long enough to fill the window more than
// once, runs (copies overlapping what they write), damaged streams (a copy
// reaching before the start after a long stream, cuts, flipped bits), a
// sink that refuses part way, and a source that fails.
TEST(ExploderTest, InPlaceGivesWhatTheCallbacksGiveHoweverTheInputIsCut) {
  std::vector<std::pair<std::string, Data>> streams;
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    for (DictionarySize d : {DictionarySize::k1024, DictionarySize::k2048, DictionarySize::k4096}) {
      Data stream;
      ASSERT_EQ(Implode(TextLike(70000, static_cast<std::uint32_t>(d)), {type, d}, stream), CompressError::kOk);
      streams.emplace_back("text " + std::to_string(static_cast<int>(type)) + "/" + std::to_string(int(d)), stream);
    }
  }
  Data runs;
  for (int i = 0; i < 300; ++i) runs.insert(runs.end(), static_cast<std::size_t>(1 + i % 37), static_cast<std::uint8_t>(i % 5));
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    Data stream;
    ASSERT_EQ(Implode(runs, {type, DictionarySize::k4096}, stream), CompressError::kOk);
    streams.emplace_back("runs", stream);
    ASSERT_EQ(Implode(RandomBytes(5000, 3), {type, DictionarySize::k2048}, stream), CompressError::kOk);
    streams.emplace_back("noise", stream);
  }
  streams.emplace_back("copy before the start", StreamBuilder(1, 6).Literal('x').Literal('y').Copy(40, 3).End().bytes());
  streams.emplace_back("copy from the first byte", StreamBuilder(0, 4).Literal('x').Copy(300, 1).End().bytes());
  const Data text = streams[5].second;
  streams.emplace_back("cut", Data(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 3)));
  std::mt19937 random(7);
  for (int k = 0; k < 6; ++k) {
    Data flipped = text;
    for (int f = 0; f < 3; ++f) flipped[2 + random() % (flipped.size() - 2)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    streams.emplace_back("flipped", flipped);
  }

  Exploder kept;
  for (const auto& [name, stream] : streams) {
    for (const std::size_t limit : {SIZE_MAX, std::size_t{40000}}) {
      Data expected;
      std::vector<std::size_t> expected_sizes;
      const CompressError error = Explode(Source(stream), [&](std::span<const std::uint8_t> bytes) {
        if (expected.size() + bytes.size() > limit) return false;
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        expected_sizes.push_back(bytes.size());
        return true;
      });
      for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{9}, std::size_t{700},
                                      stream.size() + 1}) {
        Pieces input(stream, piece);
        Collected output(limit);
        EXPECT_EQ(kept.Explode(input, output), error) << name << " piece " << piece;
        EXPECT_EQ(output.out, expected) << name << " piece " << piece;
        EXPECT_EQ(output.sizes, expected_sizes) << name << " piece " << piece;
      }
    }
  }
  // A source that fails after its first pieces.
  Pieces failing(streams[0].second, 100, 3);
  Collected output;
  EXPECT_EQ(kept.Explode(failing, output), CompressError::kReadFailed);
  EXPECT_LE(output.out.size(), 70000u);
}

// The kept decoder from a known start: ExplodeFrom's result and output for
// every count of shared bytes, the rest in pieces read in place.
TEST(ExploderTest, FromAKnownStartInPlaceGivesExplodeFromsResult) {
  const Data preset = testing::TextLike(2048, 41);
  const ImplodeOptions options(CompressionType::kAscii, DictionarySize::k4096);
  Data known;
  ASSERT_EQ(Implode(preset, options, known), CompressError::kOk);
  const std::unique_ptr<ExplodeStart> start = ExplodeStart::Make(known);
  ASSERT_NE(start, nullptr);
  Exploder kept;
  for (const Data& text : {testing::TextLike(130, 42), testing::TextLike(9000, 43)}) {
    Data whole = preset;
    whole.insert(whole.end(), text.begin(), text.end());
    Data stream;
    ASSERT_EQ(Implode(whole, options, stream), CompressError::kOk);
    for (const Data& s : {stream, Data(stream.begin(), stream.end() - 3)}) {
      for (size_t shared = 0; shared <= known.size(); shared += 41) {
        const Data rest(s.begin() + static_cast<std::ptrdiff_t>(std::min(shared, s.size())), s.end());
        Data expected;
        const CompressError error = ExplodeFrom(*start, shared, Source(rest), testing::Append(expected));
        Pieces input(rest, 9);
        Collected output;
        EXPECT_EQ(kept.ExplodeFrom(*start, shared, input, output), error) << "shared " << shared;
        EXPECT_EQ(output.out, expected) << "shared " << shared;
      }
    }
  }
}

}  // namespace
}  // namespace kelto::compress
