// Hit ranges and hit text of any record text, with the scanner tests'
// infobase and the US English language module. Whatever the bytes, both
// give their result or raise the codec's error (message 1026, class 1); the
// ranges lie inside the record's plain text, by increasing start, apart;
// excerpts always decode with the project's decoder, and the whole text does
// whenever the record itself decodes with its nested records measured.
//
// Input: byte 0 bit 0 the whole text (else excerpts), bits 1-3 the widening,
// byte 1 a step between hit positions (hits at 1, 1 + step, ... while below
// 64); then the record text, in a buffer of its exact size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/text/text_decoder.h"
#include "lib/text/text_error.h"
#include "server/query/hit_text.h"
#include "server/query/tests/scan_fixture.h"

namespace kelto::query {
namespace {

void Require(bool promise, int line = __builtin_LINE()) {
  if (!promise) {
    std::fprintf(stderr, "broken at line %d\n", line);
    std::abort();
  }
}

int Ignore(void*, int32_t, intptr_t, intptr_t) { return 1; }

// Whether the decoder reads the bytes without an error.
bool Decodes(const std::vector<uint8_t>& bytes) {
  const std::span<const uint8_t> one(bytes);
  try {
    text::TextDecoder decoder(&Ignore, nullptr, text::TextChain(&one, 1));
  } catch (const srv::ServerError&) {
    return false;
  } catch (const text::TextError&) {
    return false;
  }
  return true;
}

// The record with every nested record's byte count given as unknown, as the
// whole text gives it once marks are put in; empty when an item is cut off,
// and for a page-only transparent group (code 24): the scanner skips its
// bytes by its length while the decoder reads them in place as items, so
// marks put in by the scanner's offsets cannot be promised to fit there.
std::vector<uint8_t> CountsUnknown(std::vector<uint8_t> t) {
  for (size_t i = 0; i < t.size();) {
    const uint8_t c = t[i];
    if (c >= 32 || c < 14 || c == 15) {
      ++i;
      continue;
    }
    if (c == 14) {
      i += 2;
      continue;
    }
    if (c == 24) return {};
    if (t.size() - i < 3 || ((t[i + 2] & 0x80) && t.size() - i < 4)) return {};
    const size_t header = (t[i + 2] & 0x80) ? 4 : 3;
    const size_t total = header + ((t[i + 2] & 0x80) ? (size_t(t[i + 2] & 0x7F) << 8 | t[i + 3]) : t[i + 2]);
    if (total > t.size() - i) return {};
    if (c == 23 && t[i + 1] == 0 && total >= header + 4) t[i + header + 2] = t[i + header + 3] = 0xFF;
    i += total;
  }
  return t;
}

struct Collect {
  text::RecordTextSink sink{&Collect::Write};
  std::vector<uint8_t> bytes;
  static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
    reinterpret_cast<Collect*>(s)->bytes.insert(reinterpret_cast<Collect*>(s)->bytes.end(), b, b + n);
    return 1;
  }
};

}  // namespace
}  // namespace kelto::query

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::query;
  if (size < 2 || size > (1u << 14)) return 0;
  static scan_fixture::ScanFixtureInfobase ib;
  const bool whole = data[0] & 1;
  const uint32_t widening = (data[0] >> 1) & 7;
  const uint32_t step = data[1] ? data[1] : 1;
  const std::vector<uint8_t> text(data + 2, data + size);

  RangeList words;
  for (uint32_t p = 1; p < 64; p += step) words.Add(p, p + 1, p, 0, false);
  RangeList hits, excerpts;
  try {
    HitRanges_Build(hits, ib, text, words, 0);
    HitRanges_Build(excerpts, ib, text, words, widening);
  } catch (const kelto::srv::ServerError& e) {
    Require(e.message_id() == kelto::kMsgBadText);
    return 0;
  }
  for (const RangeList* list : {&hits, &excerpts}) {
    uint32_t last_end = 0;
    bool first = true;
    for (const TextRange& r : list->ranges()) {
      Require(r.start < r.end && r.end <= text.size());
      Require(first || r.start > last_end);
      last_end = r.end;
      first = false;
    }
  }

  Collect out;
  kelto::text::TextEncoder encoder;
  encoder.Start(&out.sink, nullptr, true);
  try {
    HitTextOptions options;
    options.whole = whole;
    const ItemId fields[] = {scan_fixture::kTitle};
    if (!whole) options.fields = fields;
    HitText_Extract(text, options, &hits, &excerpts, encoder);
    encoder.Destroy();
  } catch (const kelto::srv::ServerError& e) {
    Require(e.message_id() == kelto::kMsgBadText);
    return 0;
  }
  // The whole text decodes when the record does with its nested records
  // measured by their end items.
  if (!whole) {
    Require(Decodes(out.bytes));
  } else if (const std::vector<uint8_t> measured = CountsUnknown(text); !measured.empty() && Decodes(measured)) {
    Require(Decodes(out.bytes));
  }
  return 0;
}
