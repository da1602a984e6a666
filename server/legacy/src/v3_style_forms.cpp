// The stored formats of 3.x definitions read as 4.x records.
#include "server/legacy/v3_style_forms.h"

#include <algorithm>
#include <cstring>

namespace kelto::legacy {

// Byte strings holding character and paragraph formats are unpacked into fixed records, each field
// read at a set offset. The small readers give 0 for a number that does not lie wholly inside the
// data, so short input yields zeros. V3Colour swaps the marking of a colour: a non-zero top byte
// is cleared and a zero one becomes 1, so 0x00123456 turns into 0x01123456. A colour missing from
// the data therefore comes out as 0x01000000.
uint32_t V3Colour(uint32_t colour) {
  return (colour >> 24) != 0 ? colour & 0xFFFFFF : (colour & 0xFFFFFF) | 0x1000000;
}

namespace {

uint16_t U16(std::span<const uint8_t> d, size_t at) {
  return at + 2 <= d.size() ? static_cast<uint16_t>(d[at] | (d[at + 1] << 8)) : 0;
}
uint32_t U32(std::span<const uint8_t> d, size_t at) {
  return at + 4 <= d.size() ? static_cast<uint32_t>(U16(d, at) | (U16(d, at + 2) << 16)) : 0;
}
int16_t S16(std::span<const uint8_t> d, size_t at) { return static_cast<int16_t>(U16(d, at)); }

void FontOf(const V3FontNamer& font_name, uint32_t font, text::CharStyleRecord& r) {
  std::memset(r.font_name, 0, sizeof r.font_name);
  if (font == 0) {
    std::strcpy(r.font_name, "Times New Roman");
    r.font_family = 1;
    r.font_charset = 1;
    return;
  }
  const std::string name = font_name(font);
  // The buffer was zeroed and one byte is held back, so a long name is cut but still ends in a
  // zero. Family and character set are left to the caller.
  std::memcpy(r.font_name, name.data(), std::min(name.size(), sizeof r.font_name - 1));
}

}  // namespace

void V3Style_FormA(std::span<const uint8_t> d, const V3FontNamer& font_name, text::CharStyleRecord& r) {
  r.size = sizeof r;
  r.mask = U16(d, 0);
  // Bit i goes to attr[i]: a byte of 0x05 sets attr[0] and attr[2].
  for (int i = 0; i < 8; ++i) r.attr[i] = d.size() > 2 ? (d[2] >> i) & 1 : 0;
  if ((r.mask & 0x100) != 0) {
    const uint32_t font = U32(d, 3);
    FontOf(font_name, font, r);
    if (font != 0 && d.size() > 8) {
      r.font_family = d[7];
      r.font_charset = d[8];
    }
  } else {
    std::memset(r.font_name, 0, sizeof r.font_name);
  }
  r.point_size = S16(d, 9);
  r.colour = V3Colour(U32(d, 11));
  r.background = V3Colour(U32(d, 15));
  r.vertical_offset = S16(d, 19);
}

// The layout matches form A without its two mask bytes, so each offset is two lower and all fields
// count as set.
void V3Style_FormB(std::span<const uint8_t> d, const V3FontNamer& font_name, text::CharStyleRecord& r) {
  r.size = sizeof r;
  r.mask = 0xFFFFFFFFu;
  for (int i = 0; i < 8; ++i) r.attr[i] = !d.empty() ? (d[0] >> i) & 1 : 0;
  const uint32_t font = U32(d, 1);
  FontOf(font_name, font, r);
  if (font != 0 && d.size() > 6) {
    r.font_family = d[5];
    r.font_charset = d[6];
  }
  r.point_size = S16(d, 7);
  r.colour = V3Colour(U32(d, 9));
  r.background = V3Colour(U32(d, 13));
  r.vertical_offset = S16(d, 17);
}

void V3Style_Paragraph(std::span<const uint8_t> data, text::ParaFormatRecord& r) {
  std::memset(&r, 0, sizeof r);
  r.size = sizeof r;
  r.mask = 0xFFFFFFFFu;
  const std::span<const uint8_t> d = data.size() > 19 ? data.subspan(19) : std::span<const uint8_t>();
  r.alignment = !d.empty() ? d[0] : 0;
  for (int i = 1; i <= 7; ++i) text::ParaFormat_Value(r, i) = S16(d, static_cast<size_t>(2 * i - 1));
  r.first_indent = S16(d, 15);
  const size_t tabs = d.size() > 17 ? std::min<size_t>(d[17], text::kTabStopsMax) : 0;
  // Each tab takes three bytes, a position and a kind. The count grows only with complete entries,
  // so cut data cannot promise tabs that were not read.
  for (size_t i = 0; i < tabs && 18 + 3 * i + 3 <= d.size(); ++i) {
    r.tabs[i].position = S16(d, 18 + 3 * i);
    r.tabs[i].kind = d[18 + 3 * i + 2];
    r.tab_count = static_cast<int32_t>(i + 1);
  }
  // One stored colour serves all four borders.
  const uint32_t colour = V3Colour(U32(d, 0x92));
  for (size_t i = 0; i < 4; ++i) {
    r.borders[i].width = S16(d, 0x8a + 2 * i);
    r.borders[i].spacing = S16(d, 0x96 + 2 * i);
    r.borders[i].colour = colour;
    r.borders[i].fourth = 0;
  }
  const uint32_t shading = U32(d, 0x9e);
  r.shading.colour = shading & 0xFFFFFF;
  // Here the top byte only decides the kind; the colour is kept without a mark, unlike in
  // V3Colour.
  r.shading.kind = (shading >> 24) != 0 ? 1 : 0;
}

}  // namespace kelto::legacy
