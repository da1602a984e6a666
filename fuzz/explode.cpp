// Explode over any bytes: the one-shot and the streaming decoder, and the kept
// decoder reading the input in place, must agree (output and error) however
// the input is cut, stay within the output limit,
// and whatever they expand must survive a round trip through the coder, which
// gives the same bytes when the start of the input is a kept prefix.
//
// Input: one option byte, then the stream.
//   bits 0-1  preset: none, 100, 1024 or 5000 bytes of a fixed text
//   bits 2-4  piece size of the streaming reads: 1 2 3 7 64 512 4096 all
//   bit 5     output limit of 4096 bytes in place of 4 MiB
// With bit 6 the stream's first byte also chooses how much of the compressed
// form of 2048 bytes of the fixed text comes first (that many 255ths), and
// the expansion from that known start (ExplodeFrom) must agree with Explode
// over the whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "platform/compress/implode.h"

namespace {

using kelto::compress::CompressError;
using Bytes = std::vector<std::uint8_t>;

const Bytes& PresetText() {
  static const Bytes text = [] {
    Bytes t;
    static constexpr char kWords[] = "the record of the infobase is stored in compressed text ";
    while (t.size() < 5000) t.insert(t.end(), kWords, kWords + sizeof kWords - 1);
    t.resize(5000);
    return t;
  }();
  return text;
}

[[noreturn]] void Fail() { std::abort(); }

const kelto::compress::ExplodeStart& KnownStart() {
  static const std::unique_ptr<kelto::compress::ExplodeStart> start = [] {
    Bytes known;
    if (kelto::compress::Implode(std::span<const std::uint8_t>(PresetText().data(), 2048),
                                 kelto::compress::ImplodeOptions(kelto::compress::CompressionType::kAscii),
                                 known) != CompressError::kOk)
      Fail();
    auto made = kelto::compress::ExplodeStart::Make(known);
    if (!made) Fail();
    return made;
  }();
  return *start;
}

void CheckFromKnownStart(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return;
  const kelto::compress::ExplodeStart& start = KnownStart();
  const std::size_t shared = start.stream().size() * stream[0] / 255;
  const std::span<const std::uint8_t> rest = stream.subspan(1);
  Bytes whole(start.stream().begin(), start.stream().begin() + static_cast<std::ptrdiff_t>(shared));
  whole.insert(whole.end(), rest.begin(), rest.end());
  Bytes expected, out;
  const CompressError error = kelto::compress::Explode(whole, expected);
  std::size_t at = 0;
  const CompressError from = kelto::compress::ExplodeFrom(
      start, shared,
      [&](std::span<std::uint8_t> buffer) {
        const std::size_t n = std::min({std::size_t{7}, buffer.size(), rest.size() - at});
        std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      [&](std::span<const std::uint8_t> bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
      });
  if (from != error || (error == CompressError::kOk && out != expected)) Fail();
}

// The kept decoder reading the stream in place, in pieces of their own
// exact size: the result and the output of the one-shot decoder (the
// output as far as the limit lets it).
void CheckInPlace(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> preset, std::size_t piece,
                  std::size_t limit, CompressError error, const Bytes& whole) {
  struct Pieces final : kelto::compress::ExplodeSource {
    std::vector<Bytes> parts;
    std::size_t next = 0;
    bool Next(std::span<const std::uint8_t>* p) override {
      *p = next < parts.size() ? std::span<const std::uint8_t>(parts[next]) : std::span<const std::uint8_t>();
      ++next;
      return true;
    }
  } input;
  for (std::size_t at = 0; at < stream.size(); at += std::min(piece, stream.size() - at))
    input.parts.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                             stream.begin() + static_cast<std::ptrdiff_t>(at + std::min(piece, stream.size() - at)));
  struct Sink final : kelto::compress::ExplodeSink {
    Bytes out;
    std::size_t limit = 0;
    bool over = false;
    bool Write(std::span<const std::uint8_t> bytes) override {
      if (out.size() + bytes.size() > limit) {
        over = true;
        return false;
      }
      out.insert(out.end(), bytes.begin(), bytes.end());
      return true;
    }
  } output;
  output.limit = limit;
  static kelto::compress::Exploder kept;
  const CompressError in_place = kept.Explode(input, output, preset);
  if (output.over ? error != CompressError::kOutputTooLarge : in_place != error) Fail();
  if (output.out.size() > whole.size() || !std::equal(output.out.begin(), output.out.end(), whole.begin())) Fail();
  if (error == CompressError::kOk && output.out.size() != whole.size()) Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  static constexpr std::size_t kPresets[] = {0, 100, 1024, 5000};
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 512, 4096, SIZE_MAX};
  const std::span<const std::uint8_t> preset(PresetText().data(), kPresets[options & 3]);
  const std::size_t piece = kPieces[(options >> 2) & 7];
  const std::size_t limit = (options & 0x20) ? 4096 : (std::size_t{4} << 20);
  if (options & 0x40) CheckFromKnownStart(stream);

  Bytes whole;
  const CompressError error = kelto::compress::Explode(stream, whole, preset, limit);
  if (whole.size() > limit) Fail();

  // The same stream pulled through callbacks in pieces, pushed out with the
  // same limit.
  std::size_t offset = 0;
  Bytes pieces;
  bool over = false;
  const CompressError streamed = kelto::compress::Explode(
      [&](std::span<std::uint8_t> buffer) {
        const std::size_t n = std::min({piece, buffer.size(), stream.size() - offset});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
        offset += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      [&](std::span<const std::uint8_t> bytes) {
        if (pieces.size() + bytes.size() > limit) {
          over = true;
          return false;
        }
        pieces.insert(pieces.end(), bytes.begin(), bytes.end());
        return true;
      },
      preset);
  CheckInPlace(stream, preset, piece, limit, error, whole);
  if (error == CompressError::kOk) {
    if (streamed != CompressError::kOk || pieces != whole) Fail();
    // What came out goes back in and out again unchanged.
    static kelto::compress::Imploder imploder;
    Bytes packed;
    const kelto::compress::ImplodeOptions implode_options(
        static_cast<kelto::compress::CompressionType>(stream[0] & 1), kelto::compress::DictionarySize::k4096,
        preset);
    const Bytes& text = whole;
    std::size_t at = 0;
    const CompressError packed_error = imploder.Implode(
        [&](std::span<std::uint8_t> buffer) {
          const std::size_t n = std::min(buffer.size(), text.size() - at);
          std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
          at += n;
          return static_cast<std::ptrdiff_t>(n);
        },
        [&](std::span<const std::uint8_t> bytes) {
          packed.insert(packed.end(), bytes.begin(), bytes.end());
          return true;
        },
        implode_options);
    Bytes again;
    if (packed_error != CompressError::kOk ||
        kelto::compress::Explode(packed, again, preset) != CompressError::kOk || again != whole)
      Fail();
    // Coded as a kept prefix (the input's last byte, which may lie past the
    // end code, chooses how much of the expansion) and the rest: the same
    // bytes as coded as one input.
    if (preset.empty()) {
      static kelto::compress::Imploder after;
      const std::size_t cut = whole.size() * stream.back() / 255;
      const std::span<const std::uint8_t> prefix(whole.data(), cut);
      Bytes joined;
      at = cut;
      const CompressError after_error = after.ImplodeAfter(
          prefix,
          [&](std::span<std::uint8_t> buffer) {
            const std::size_t n = std::min({piece, buffer.size(), text.size() - at});
            std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
            at += n;
            return static_cast<std::ptrdiff_t>(n);
          },
          [&](std::span<const std::uint8_t> bytes) {
            joined.insert(joined.end(), bytes.begin(), bytes.end());
            return true;
          },
          kelto::compress::ImplodeOptions(implode_options.type));
      if (after_error != CompressError::kOk || joined != packed) Fail();
    }
  } else if (over ? error != CompressError::kOutputTooLarge : streamed != error) {
    // Both meet the same damage, or both pass the limit (which the streaming
    // side, stopped by its writer, reports as kWriteFailed).
    Fail();
  }
  return 0;
}
