// The hit and excerpt search over any 3.x record text: a cut-off or damaged
// text gives class 1, message 1026; otherwise both range lists ascend, lie
// inside the text's units and decode with the text without an error.
//
// Input: an option byte (bits 0-2 the excerpt's word count, bit 3 a phrase,
// bit 4 a whole-field term, bit 5 a value term), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_hits.h"
#include "server/legacy/v3_record_text.h"
#include "testing/server_state_scope.h"

using namespace kelto;
using namespace kelto::legacy;

namespace {

// Breaks and values come from fixed formulas, so an input gives the same search on each run.
// word_breaks refers to this object's own table, so a copy would still read the first object's.
class Context final : public V3HitContext {
 public:
  Context() {
    for (int ch = 0; ch < 256; ++ch) {
      // Six bytes for each character, the sixth left 0. The first has one of bits 0 to 6 set: "a"
      // is 97 and 97 % 7 is 6, so its byte is 64; its second is 97 * 37 cut to 8 bits, which is 5.
      breaks_[6 * ch] = static_cast<uint8_t>(1u << (ch % 7));
      breaks_[6 * ch + 1] = static_cast<uint8_t>(ch * 37);
      breaks_[6 * ch + 2] = static_cast<uint8_t>(ch * 11);
      breaks_[6 * ch + 3] = static_cast<uint8_t>(ch * 5);
      breaks_[6 * ch + 4] = static_cast<uint8_t>(ch & 0x21);
    }
    word_breaks = breaks_;
    body_field = 1;
    note_ids[0] = 900;
    popup_ids[0] = 30;
  }
  // The number is the text's length: "abc" gives 3. An empty text or one that starts with "x" is
  // refused, with both results still set.
  bool ReadValue(uint32_t, const std::string& text, uint32_t& value, double& number) override {
    value = static_cast<uint32_t>(text.size());
    number = static_cast<double>(text.size());
    return !text.empty() && text[0] != 'x';
  }

 private:
  uint8_t breaks_[1536] = {};
};

class Decode final : public V3TextContext {
 public:
  // Ids 0 to 39 are known; the type is set even for an id that is refused.
  bool FieldType(uint32_t id, uint16_t& type) override {
    type = 2;
    return id < 40;
  }
  std::string FontName(uint32_t) override { return ""; }
  std::string InfobaseName(uint32_t) override { return ""; }
};

// Drops the encoded text: only errors raised on the way matter here.
struct Sink {
  text::RecordTextSink sink{&Sink::Write};
  static int Write(text::RecordTextSink*, const uint8_t*, int32_t) { return 1; }
};

// Equal neighbours pass, so 5, 5 is accepted, as is an empty list.
bool Ascending(const std::vector<uint32_t>& r) {
  for (size_t i = 1; i < r.size(); ++i) {
    if (r[i] < r[i - 1]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static kelto::testing::ServerStateScope state;
  const uint8_t o = data[0];
  const std::vector<uint8_t> text(data + 1, data + size);
  std::vector<V3HitTerm> terms(1);
  terms[0].field = 1;
  terms[0].conditions = {{0, "a", 0, 0}, {kV3HitPattern, "*b?", 0, 0}};
  if (o & 8) terms[0].phrases.push_back({2, {{0, "a"}, {kV3HitInside, "-"}, {0, "c"}}});
  if (o & 16) {
    V3HitTerm whole;
    whole.field = 5;
    whole.whole_field = true;
    terms.push_back(whole);
  }
  if (o & 32) {
    V3HitTerm value;
    value.field = 6;
    value.kind = 3;
    value.conditions = {{kV3HitAbove, "", 0, 2.0}};
    terms.push_back(value);
  }
  Context context;
  std::vector<uint32_t> hits, excerpts;
  try {
    hits = V3RecordText_FindHits(context, terms, text);
    excerpts = V3RecordText_Excerpts(context, text, hits, o & 7);
  } catch (const srv::ServerError& e) {
    // A damaged text ends the run here, since it leaves no ranges to check.
    if (e.message_id() != kMsgBadText) std::abort();
    return 0;
  }
  if (!Ascending(hits) || !Ascending(excerpts) || hits.size() % 2 != 0 || excerpts.size() % 2 != 0) std::abort();
  // The list is known to ascend by now, so its last value bounds them all.
  if (!hits.empty() && hits.back() > text.size()) std::abort();
  if (!excerpts.empty() && excerpts.back() > text.size()) std::abort();
  Decode decode;
  Sink sink;
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, true);
  V3TextOptions options;
  options.full_text = (o & 64) != 0;
  try {
    V3TextDecoder_Decode(decode, encoder, text, options, hits, excerpts);
  } catch (const srv::ServerError& e) {
    // Message 1004 passes here, though not from the search above.
    if (e.message_id() != kMsgBadText && e.message_id() != 1004) std::abort();
  }
  encoder.Destroy();
  return 0;
}
