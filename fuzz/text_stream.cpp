// Compressed text streams over any bytes: the input is stored as a stream
// and opened by the reader in the mode the option byte names, then read and
// skipped in pieces. A stream that does not expand must give the
// decompression error (message 4162) and leave no overflow stream, no change
// begun and no page held; one that expands must give back, through a writer
// of the same mode, the same text. With the text bit the input is written
// as text instead, and must read back whole.
//
// Input: one option byte, then the stream (or the text), at most 8 KB.
//   bits 0-1  mode 0, 1, 2, or 2 with the compressed preset cut to 100 bytes
//   bits 2-4  piece size of the reads: 1 7 100 4095 4096 4097 10000 all
//   bit 5     the overflow streams in a scratch container of their own
//   bit 6     the input is text for a writer of the mode
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/text_preset.h"
#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/store/memory_container.h"
#include "server/store/text_stream.h"

namespace kelto::store {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 8192;
constexpr size_t kMaxRoundTrip = size_t{1} << 20;  // expanded text written back
constexpr int kType = 0;

[[noreturn]] void Fail() { std::abort(); }

const Bytes& CompressedPreset() {
  static const Bytes compressed = Preset_Compress(testing::FuzzPreset());
  return compressed;
}

VrtlRef Store(Container& c, std::span<const uint8_t> bytes) {
  VrtlWriter w;
  w.Create(c, kType);
  w.Write(bytes.data(), bytes.size());
  return w.Close();
}

Bytes ReadAll(Container& c, VrtlRef ref, int mode, std::span<const uint8_t> compressed, size_t piece) {
  CompressedTextReader r;
  r.Open(c, ref, kType, mode, compressed);
  Bytes out;
  std::vector<uint8_t> buf(std::min<size_t>(piece, 1 << 16));
  while (size_t n = r.Read(buf.data(), buf.size())) {
    if (n > buf.size()) Fail();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (r.Skip(1) != 0) Fail();
  return out;
}

// Writes `text` in `mode` and reads it back; the mode stored may only fall
// from 2 to 1.
void RoundTrip(MemoryContainer& c, std::span<const uint8_t> text, int mode, std::span<const uint8_t> compressed,
               size_t piece) {
  CompressedTextWriter w;
  w.Open(c, kType, mode, testing::FuzzPreset(), compressed);
  for (size_t at = 0; at < text.size(); at += piece) w.Write(text.data() + at, std::min(piece, text.size() - at));
  const VrtlRef ref = w.Close(compress::CompressionType::kAscii);
  if (w.mode() != mode && !(mode == kTextModePreset && w.mode() == kTextModeImplode)) Fail();
  const Bytes back = ReadAll(c, ref, w.mode(), compressed, piece);
  if (!std::equal(back.begin(), back.end(), text.begin(), text.end())) Fail();
  // Skipping gives the same count as reading.
  CompressedTextReader r;
  r.Open(c, ref, kType, w.mode(), compressed);
  size_t skipped = 0;
  while (size_t n = r.Skip(piece)) skipped += n;
  if (skipped != text.size()) Fail();
  Vrtl_DeleteStream(c, ref, kType);
}

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  if (size == 0 || size > kMaxInput + 1) return 0;
  const uint8_t options = data[0];
  static constexpr size_t kPieces[] = {1, 7, 100, 4095, 4096, 4097, 10000, SIZE_MAX};
  const size_t piece = kPieces[(options >> 2) & 7];
  int mode = options & 3;
  std::span<const uint8_t> compressed = CompressedPreset();
  if (mode == 3) {
    mode = kTextModePreset;
    compressed = compressed.first(std::min<size_t>(100, compressed.size()));
  }
  // The input in a buffer of its own size, so that a read past it is seen.
  const std::vector<uint8_t> input(data + 1, data + size);

  MemoryContainer c, scratch;
  if (options & 0x20) c.set_scratch(&scratch);
  try {
    if (options & 0x40) {
      RoundTrip(c, input, mode, compressed, piece);
    } else {
      const VrtlRef ref = Store(c, input);
      bool expanded = false;
      Bytes text;
      try {
        text = ReadAll(c, ref, mode, compressed, piece);
        expanded = true;
      } catch (const kelto::srv::ServerError& e) {
        if (e.error_class() != kelto::srv::kErrGeneral || e.message_id() != kelto::kMsgTextNotDecompressed) Fail();
      }
      if (expanded && mode == 0 && text != input) Fail();
      Vrtl_DeleteStream(c, ref, kType);
      if (expanded && text.size() <= kMaxRoundTrip) RoundTrip(c, text, mode, compressed, piece);
    }
  } catch (const kelto::srv::ServerError&) {
    Fail();  // nothing but the reader's own refusal may fail
  }
  if (c.PagesHeld() != 0 || scratch.PagesHeld() != 0) Fail();
  if (c.level_count() != 0 || scratch.level_count() != 0) Fail();
  if (scratch.PagesInUse() > 1) Fail();  // at most the free-space directory
  return 0;
}
