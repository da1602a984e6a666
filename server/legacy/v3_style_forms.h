// The stored formats of 3.x definitions read as 4.x records: character
// attributes in their two stored forms (A: class-item styles and fields,
// with a mask; B: paragraph styles and levels, every field set), paragraph
// attributes, and the 3.x colour rule. Short data reads as zeros past its
// end; the callers refuse data shorter than each form needs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lib/text/text_records.h"

namespace kelto::legacy {

// The name of a font by the object id that stores it.
using V3FontNamer = std::function<std::string(uint32_t id)>;

// A 3.x colour whose top byte is 0 is automatic (0x1000000 added); any other
// keeps its low 24 bits.
uint32_t V3Colour(uint32_t colour);

// Form A: u16 mask, u8 attribute bits, u32 font id (read only with mask bit
// 8: id 0 is "Times New Roman"), two font bytes, s16 size, colour,
// background, s16 last value.
void V3Style_FormA(std::span<const uint8_t> data, const V3FontNamer& font_name, text::CharStyleRecord& style);
// Form B: u8 attribute bits, u32 font id, two font bytes, s16 size, colour,
// background, s16 last value; the mask all ones.
void V3Style_FormB(std::span<const uint8_t> data, const V3FontNamer& font_name, text::CharStyleRecord& style);
// The paragraph attributes stored from byte 19 of a paragraph style's or a
// level's data; the mask all ones.
void V3Style_Paragraph(std::span<const uint8_t> data, text::ParaFormatRecord& para);

}  // namespace kelto::legacy
