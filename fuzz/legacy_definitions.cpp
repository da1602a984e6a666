// The stored definitions of a 3.x infobase read from a damaged file: the two
// forms of character attributes, the paragraph attributes of a style or a
// level, and the heading of a record read from its text. Whatever the
// bytes, each gives a record inside its bounds: a terminated font name,
// at most the tab stops the record holds, colours of 25 bits; a heading of
// at most 127 characters without control bytes or a trailing space.
//
// Input: an option byte (bits 0-1: 0 form A, 1 form B, 2 paragraph
// attributes, 3 a heading; bits 2-7 the destination class id of a heading),
// then the stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/legacy/v3_record_heading.h"
#include "server/legacy/v3_style_forms.h"

using namespace kelto;
using namespace kelto::legacy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t option = data[0];
  const std::vector<uint8_t> bytes(data + 1, data + size);  // a buffer of its exact size
  const V3FontNamer names = [](uint32_t id) { return std::string(id % 50, 'f'); };
  switch (option & 3) {
    case 0:
    case 1: {
      text::CharStyleRecord style{};
      if ((option & 3) == 0) {
        V3Style_FormA(bytes, names, style);
      } else {
        V3Style_FormB(bytes, names, style);
      }
      if (std::memchr(style.font_name, 0, sizeof style.font_name) == nullptr) std::abort();
      if (style.colour > 0x1FFFFFF || style.background > 0x1FFFFFF) std::abort();
      for (uint8_t a : style.attr) {
        if (a > 1) std::abort();
      }
      break;
    }
    case 2: {
      text::ParaFormatRecord para{};
      V3Style_Paragraph(bytes, para);
      if (para.tab_count < 0 || para.tab_count > static_cast<int32_t>(text::kTabStopsMax)) std::abort();
      if (para.shading.colour > 0xFFFFFF || para.shading.kind > 1) std::abort();
      break;
    }
    default: {
      const std::string heading = V3Heading_Extract(bytes, option >> 2, 45);
      if (heading.size() > 127) std::abort();
      if (!heading.empty() && heading.back() == ' ') std::abort();
      for (char c : heading) {
        if (static_cast<uint8_t>(c) < 32) std::abort();
      }
      break;
    }
  }
  return 0;
}
