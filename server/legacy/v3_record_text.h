// 3.x record text read as 4.x text events: the decoder replays a 3.x
// record's byte stream (characters, region markers, structure codes and
// items) into the record-text encoder, showing the whole text, only listed
// fields, or excerpts, with hits highlighted.
//
// 3.x record text: bytes 32-255 characters; 0 region marker (the first opens
// the marked region, the second closes it); 8 tab, 9 paragraph end, 10 line
// break, 11 page break (and the end of a popup's text); 15 the end; items 16
// field mark, 20 character format, 21 paragraph format, 22 link, 23 object,
// 17-19 and 24-31 skipped: code, sub-code, a length (one byte below 128, else
// two bytes keeping 15 bits) and that many data bytes, little-endian.
//
// Positions: every character, single-byte code and item counts one unit
// from 0; a popup counts as one unit whole (its item), as the hit search
// counts it, so that ranges after a popup fall on the same text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/text/text_encoder.h"

namespace kelto::legacy {

// What the decoder asks of the infobase.
class V3TextContext {
 public:
  virtual ~V3TextContext() = default;
  // The class type of a field id (2 a field, 3 a highlighter); false when
  // the infobase has no such id.
  virtual bool FieldType(uint32_t id, uint16_t& type) = 0;
  // A font's name by id, empty when unknown.
  virtual std::string FontName(uint32_t id) = 0;
  // The name of another infobase a link refers to.
  virtual std::string InfobaseName(uint32_t reference) = 0;
  // The two note-style field ids, whose marks carry a number as text.
  uint32_t note_ids[2] = {0, 0};
};

struct V3TextOptions {
  bool full_text = true;
  bool marked_region = false;  // show the marked region
  std::vector<uint32_t> fields;  // shown fields (filtered mode)
};

// Decodes one record's text (without its end mark, which is added) into the
// encoder; hit and excerpt ranges are ascending positions, each toggling.
// A text that ends inside an item or a popup raises class 1, message 1026.
void V3TextDecoder_Decode(V3TextContext& context, text::TextEncoder& encoder, std::span<const uint8_t> record,
                          const V3TextOptions& options, const std::vector<uint32_t>& hits,
                          const std::vector<uint32_t>& excerpts);

}  // namespace kelto::legacy
