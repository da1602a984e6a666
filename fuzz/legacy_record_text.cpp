// 3.x record text over any bytes, decoded into 4.x record text: a cut-off
// or damaged text gives class 1, message 1026; whatever is written reads
// back through the record-text decoder without an error.
//
// Input: an option byte (bit 0 full text, bit 1 the marked region, bit 2
// field 11 listed; bits 4-7 select hit and excerpt ranges), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/text/text_decoder.h"
#include "server/legacy/v3_record_text.h"
#include "testing/server_state_scope.h"

using namespace kelto;
using namespace kelto::legacy;

namespace {

class Context : public V3TextContext {
 public:
  Context() {
    note_ids[0] = 900;
    note_ids[1] = 901;
  }
  bool FieldType(uint32_t id, uint16_t& type) override {
    if (id < 11 || id > 13) return false;
    type = id == 13 ? 3 : 2;
    return true;
  }
  std::string FontName(uint32_t id) override { return std::string(id % 40, 'f'); }
  std::string InfobaseName(uint32_t reference) override { return std::string(reference % 300, 'n'); }
};

struct Sink {
  text::RecordTextSink sink{&Sink::Write};
  std::vector<uint8_t> bytes;
  static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
    auto* self = reinterpret_cast<Sink*>(s);
    self->bytes.insert(self->bytes.end(), b, b + n);
    return 1;
  }
};

int Count(void*, int32_t, intptr_t, intptr_t) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static kelto::testing::ServerStateScope state;
  const uint8_t o = data[0];
  V3TextOptions options;
  options.full_text = (o & 1) != 0;
  options.marked_region = (o & 2) != 0;
  if (o & 4) options.fields = {11};
  std::vector<uint32_t> hits, excerpts;
  for (uint32_t p = 1 + (o >> 4); p < 64; p += 3 + (o >> 5)) hits.push_back(p);
  for (uint32_t p = (o >> 6); p < 80; p += 7) excerpts.push_back(p);
  Context context;
  Sink sink;
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, (o & 8) != 0);
  try {
    V3TextDecoder_Decode(context, encoder, {data + 1, size - 1}, options, hits, excerpts);
    encoder.Destroy();
  } catch (const srv::ServerError& e) {
    if (e.message_id() != kMsgBadText && e.message_id() != 1004) std::abort();
    return 0;
  }
  std::vector<std::span<const uint8_t>> chain{{sink.bytes.data(), sink.bytes.size()}};
  try {
    text::TextDecoder decoder(&Count, nullptr, chain);
  } catch (const srv::ServerError&) {
    std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}
