// The record-text decoder over any bytes, as a chain cut into pieces of any
// size: every element's data is read whole (so that ASan sees a pointer or a
// length that goes astray), the nested records are looked up in order and
// decoded in turn, and the elements are written back through the encoder.
// Damage must raise message 1026 and nothing else.
//
// Input: one option byte, then the text.
//   bits 0-2  piece size of the chain: 1 2 3 5 16 64 512 all
//   bit 3     page mode for writing the elements back
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/text/text_codes.h"
#include "lib/text/text_decoder.h"
#include "lib/text/text_encoder.h"
#include "lib/text/text_error.h"
#include "testing/text_test_util.h"

namespace kelto::text {
namespace {

// The text cut into pieces, each in a buffer of its own so that ASan sees a
// read past the end of one.
struct Chain {
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<std::span<const uint8_t>> spans;
  operator TextChain() const { return spans; }
};

Chain Cut(std::span<const uint8_t> bytes, size_t piece) {
  Chain chain;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    chain.pieces.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
  }
  for (const auto& p : chain.pieces) chain.spans.emplace_back(p);
  return chain;
}

// Damage is reported as message 1026; any other error is a fault.
template <class Fn>
void ExpectDamageOnly(Fn&& fn) {
  try {
    fn();
  } catch (const TextError& e) {
    if (e.message_id() != 1026) std::abort();
  }
}

void Decode(std::span<const uint8_t> bytes, size_t piece, int depth) {
  const Chain chain = Cut(bytes, piece);
  text_test::ElemCollector elements;  // renders every element's data
  ExpectDamageOnly([&] {
    TextDecoder decoder(&text_test::ElemCollector::Proc, &elements, chain);
    std::span<const uint8_t> content;
    bool hits = false;
    for (uint32_t number = 1; number <= 16 && decoder.GetRecord(number, &content, &hits); ++number) {
      // Copied, since the next lookup may reuse the bytes.
      const std::vector<uint8_t> nested(content.begin(), content.end());
      if (depth < 2) Decode(nested, piece, depth + 1);
    }
  });
  TextCursor cursor;
  cursor.Init(chain);
  ExpectDamageOnly([&] { TextDecoder::MeasureRecord(cursor, false); });
  ExpectDamageOnly([&] { TextDecoder::MeasureRecord(cursor, true); });
}

struct Sink {
  RecordTextSink sink{&Sink::Write};
  size_t bytes = 0;
  static int Write(RecordTextSink* s, const uint8_t*, int32_t n) {
    reinterpret_cast<Sink*>(s)->bytes += size_t(n);
    return 1;
  }
};

// The decoded elements written back: an element the encoder cannot store
// raises 1004; nothing else may go wrong.
void Reencode(std::span<const uint8_t> bytes, size_t piece, bool page) {
  const Chain chain = Cut(bytes, piece);
  Sink out;
  TextEncoder encoder;
  encoder.Start(&out.sink, nullptr, page);
  const FIFPROC forward = [](void* client, int32_t code, intptr_t ptr, intptr_t len) {
    try {
      static_cast<TextEncoder*>(client)->Put(code, ptr, len);
    } catch (const TextError& e) {
      if (e.message_id() != 1004) std::abort();
    }
    return 1;
  };
  ExpectDamageOnly([&] { TextDecoder decoder(forward, &encoder, chain); });
  encoder.Destroy();
}

}  // namespace
}  // namespace kelto::text

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::text;
  if (size == 0 || size > 1 << 16) return 0;
  static constexpr size_t kPieces[] = {1, 2, 3, 5, 16, 64, 512, SIZE_MAX};
  const size_t piece = kPieces[data[0] & 7];
  const std::vector<uint8_t> text(data + 1, data + size);
  Decode(text, piece, 0);
  Reencode(text, piece, (data[0] & 8) != 0);
  // The same bytes as a run of packed identifiers.
  for (const uint8_t* at = text.data(), *end = at + text.size(); at < end;) {
    tagNFOID id;
    const uint8_t* next = IdCodec_Decompress(at, end, id);
    if (next == nullptr || next <= at || next > end) break;
    at = next;
  }
  return 0;
}
