// The RTF writer's character and paragraph formatting and its style list.
#include <cstring>

#include "filters/api/tf_format.h"
#include "filters/export/rtf_writer.h"

namespace kelto::flt::rtf {

using text::CharStyleRecord;
using text::ParaFormatRecord;

// An index outside the list, -1 included, gives null, so callers treat it as no style in force.
// The pointer goes into styles_ and holds only until a style is added.
const RtfStyle* RtfWriter::StyleAt(const Applied& a) const {
  return a.index >= 0 && a.index < static_cast<int>(styles_.size()) ? &styles_[a.index] : nullptr;
}

// As a definition this writes the record alone and leaves the writer's state untouched. Otherwise
// the record becomes the current paragraph format and the style in force is merged in beneath it.
// The merged mask decides which words come out.
void RtfWriter::ApplyParaFormat(const ParaFormatRecord& record, bool definition) {
  ParaFormatRecord merged;
  ParaFormat_Init(&merged);
  if (!definition) {
    para_ = record;
    // Read before it is cleared, because the style number goes out only if a change was waiting;
    // the format words below are written either way.
    const bool pending = para_pending_;
    para_pending_ = false;
    const RtfStyle* style = StyleAt(para_style_);
    // A paragraph style takes the place of the level style here and the two are not combined. The
    // number written must belong to the same style whose format is merged.
    const Applied& applied = style ? para_style_ : level_style_;
    if (!style) style = StyleAt(level_style_);
    if (style) ParaFormat_Copy(&merged, &style->para);
    if (pending) {
      PutWordInt("s", applied.index);
      Delimiter();
    }
  }
  // Copied last, so that the record's own fields are laid over those of the style.
  ParaFormat_Copy(&merged, &record);
  const uint32_t m = merged.mask;
  if (m & text::kParaAlignment) {
    static const char* const kAlign[] = {"ql", "qc", "qr", "qj"};
    if (merged.alignment >= 0 && merged.alignment <= 3) PutWord(kAlign[merged.alignment]);
  }
  if (m & (text::kParaLineSpacing | text::kParaLineMultiple)) {
    // 240 twips is a single line and serves as the base when only a multiple is given. The
    // multiple's low byte counts whole lines and its high byte 256ths: 0x8001 gives 240 * 1 +
    // ((240 * 128) >> 8) = 360, a line and a half.
    const int64_t base = (m & text::kParaLineSpacing) ? merged.line_spacing : 240;
    int64_t value = base;
    if (m & text::kParaLineMultiple) {
      const int64_t low = merged.line_multiple & 0xFF, high = (merged.line_multiple >> 8) & 0xFF;
      value = base * low + ((base * high) >> 8);
    }
    PutWordInt("sl", value);
    PutWord("slmult1");
  }
  if (m & text::kParaSpaceBefore) PutWordInt("sb", merged.space_before);
  if (m & text::kParaSpaceAfter) PutWordInt("sa", merged.space_after);
  if (m & text::kParaLeftIndent) PutWordInt("li", merged.left_indent);
  if (m & text::kParaRightIndent) PutWordInt("ri", merged.right_indent);
  if (m & text::kParaFirstIndent) PutWordInt("fi", merged.first_indent);
  if ((m & text::kParaTabs) && merged.tab_count > 0) {
    // The count comes from the caller's record and indexes a fixed array, so it is held to the
    // array's size.
    const int count = std::min<int>(merged.tab_count, text::kTabStopsMax);
    for (int i = 0; i < count; ++i) {
      // The low two bits choose the alignment, where 0 is left and has no word; the bits above
      // choose the leader. RTF applies both to the next tx, so they have to come before it. A kind
      // of 0x12 gives tqr, tldot and then tx.
      const uint8_t f = merged.tabs[i].kind;
      static const char* const kAlign[] = {nullptr, "tqc", "tqr", "tqdec"};
      if (kAlign[f & 3]) PutWord(kAlign[f & 3]);
      if (f & 0x40) PutWord("tlul");
      else if ((f & 0x30) == 0x30) PutWord("tlhyph");
      else if (f & 0x30) PutWord("tldot");
      PutWordInt("tx", merged.tabs[i].position);
    }
  }
  // In the order of the record's borders, so that mask bit, border and word share the index i.
  static const char* const kSides[] = {"brdrl", "brdrt", "brdrr", "brdrb"};
  for (int i = 0; i < 4; ++i)
    if (m & (text::kParaLeftBorder << i)) PutBorder(merged.borders[i], kSides[i]);
  if (m & text::kParaShading) PutShading(merged.shading);
  if ((m & text::kParaKeepTogether) && merged.keep_together) PutWord("keep");
  if ((m & text::kParaKeepWithNext) && merged.keep_with_next) PutWord("keepn");
  Delimiter();
}

// Outside a definition each format gets a group of its own: the open one is closed, the styles in
// force and the record are merged, and a new group starts with the result. A definition writes
// only the record's words and opens no group.
void RtfWriter::ApplyCharFormat(const CharStyleRecord& record, bool definition) {
  CharStyleRecord merged;
  CharFormat_Init(&merged);
  if (!definition) {
    // The order is the precedence: each later style is laid over the earlier ones, from the level
    // up to the pen, and the record goes on top of them all.
    for (const Applied* a : {&level_style_, &para_style_, &char_style_, &field_style_, &pen_style_})
      if (const RtfStyle* s = StyleAt(*a)) CharFormat_Copy(&merged, &s->chars);
    char_pending_ = false;
  }
  CharFormat_Copy(&merged, &record);
  if (!definition) {
    // Closing the group makes the reader drop the old format, so the new one need not switch off
    // what the old one had set.
    if (char_group_) {
      PutText("}");
      char_group_ = false;
    }
    // With nothing to express, the text goes on outside any group. Level and paragraph styles
    // count here only through the mask, since their number is written with the paragraph.
    if (merged.mask == 0 && char_style_.index < 0 && field_style_.index < 0 && pen_style_.index < 0)
      return;
    PutText("{");
    char_group_ = true;
    char_ = record;
    const RtfStyle* field = StyleAt(field_style_);
    // One cs word names one style, so a field with character formatting comes before a pen, and a
    // pen before a character style.
    if (field && field->chars.mask) PutWordInt("cs", field_style_.index);
    else if (pen_style_.index >= 0) PutWordInt("cs", pen_style_.index);
    else if (char_style_.index >= 0) PutWordInt("cs", char_style_.index);
  }
  const uint32_t m = merged.mask;
  auto on_off = [&](int bit, const char* word) {
    if (!(m & (1u << bit))) return;
    // The bare word turns an attribute on and a 0 turns it off, as in b and b0. The off form is
    // needed where a style beneath has the attribute on.
    PutWord(word, merged.attr[bit] ? nullptr : "0");
  };
  on_off(0, "b");
  on_off(1, "i");
  on_off(2, "ul");
  on_off(3, "strike");
  on_off(4, "v");
  if (m & text::kCharAttrSix) {
    PutWord("expnd0");
    PutWord("expndtw0");
  }
  on_off(6, "outl");
  on_off(7, "shad");
  if (m & text::kCharFont) PutWordInt("f", FontIndex(merged));
  // The record counts twentieths of a point and fs counts half points: 240 becomes fs24, which is
  // 12 points.
  if (m & text::kCharSize) PutWordInt("fs", merged.point_size / 10);
  if (m & text::kCharColour) PutWordInt("cf", ColourIndex(merged.colour));
  if ((m & text::kCharBackground) && !(merged.background & 0x1000000))
    PutWordInt("cb", ColourIndex(merged.background));
  if (m & text::kCharOffset) {
    // Negative offsets raise the text. The words take a positive number of half points, so -60
    // gives up6, three points up. A zero whose mask bit is set is still written, to cancel an
    // offset from outside.
    if (merged.vertical_offset < 0) PutWordInt("up", -merged.vertical_offset / 10);
    else if (merged.vertical_offset > 0) PutWordInt("dn", merged.vertical_offset / 10);
    else PutWord("nosupersub");
  }
  Delimiter();
}

void RtfWriter::PutBorder(const text::TextBorder& border, const char* side) {
  if (border.width == 0) return;
  // The side word has to come first, since the width, spacing and colour after it describe the
  // border it names.
  PutWord(side);
  PutWord("brdrs");
  PutWordInt("brdrw", border.width);
  PutWordInt("brsp", border.spacing);
  PutWordInt("brdrcf", ColourIndex(border.colour));
}

void RtfWriter::PutShading(const text::TextShading& shading) {
  // Other kinds write nothing. The shading word counts hundredths of a percent, so 10000 covers
  // the ground completely with the pattern colour.
  if (shading.kind != 1) return;
  PutWord("shading10000");
  PutWordInt("cfpat", ColourIndex(shading.colour));
}

// ---- Styles ----

namespace {

const char* Suffix(RtfStyle::Kind kind) {
  switch (kind) {
    case RtfStyle::kPara: return ":Para";
    case RtfStyle::kChar: return ":Char";
    case RtfStyle::kField: return ":Field";
    case RtfStyle::kPen: return ":Pen";
    default: return ":Level";
  }
}

}  // namespace

// Finds the first style with this name. If it is of another kind and the name is shared, the
// search goes on under the suffixed name: with "Body" defined as a paragraph style and then as a
// character style, a lookup of the latter finds "Body:Char".
int RtfWriter::FindStyle(const char* name, RtfStyle::Kind kind) const {
  if (!name) return -1;
  for (size_t i = 0; i < styles_.size(); ++i) {
    if (styles_[i].name != name) continue;
    if (styles_[i].kind == kind) return static_cast<int>(i);
    // The kind can differ from the one asked for here, so a caller has to check it, as ApplyStyle
    // does.
    if (!styles_[i].name_shared) return static_cast<int>(i);
    const std::string suffixed = std::string(name) + Suffix(kind);
    for (size_t j = 0; j < styles_.size(); ++j)
      if (styles_[j].name == suffixed && styles_[j].kind == kind) return static_cast<int>(j);
    return -1;
  }
  return -1;
}

std::string RtfWriter::DefinitionName(const char* name, RtfStyle::Kind kind) {
  std::string n = name ? name : "";
  for (RtfStyle& s : styles_)
    if (s.name == n) {
      // The mark on the earlier style is what sends FindStyle on to the suffixed name.
      s.name_shared = true;
      // A level named like another style is kept apart with a suffix of its own.
      return n + Suffix(kind);
    }
  return n;
}

// Sets a mask bit for each field that differs from the document's defaults, so a style equal to
// them gets an empty mask and writes no format words. Either pointer may be null, and that half is
// then skipped.
void RtfWriter::RecomputeMasks(CharStyleRecord* c, ParaFormatRecord* p) const {
  if (c) {
    const CharStyleRecord& d = default_char_;
    uint32_t m = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (c->attr[bit] != d.attr[bit]) m |= 1u << bit;
    if (std::strncmp(c->font_name, d.font_name, sizeof c->font_name) != 0) m |= text::kCharFont;
    if (c->point_size != d.point_size) m |= text::kCharSize;
    if (c->colour != d.colour) m |= text::kCharColour;
    if (c->background != d.background) m |= text::kCharBackground;
    if (c->vertical_offset != d.vertical_offset) m |= text::kCharOffset;
    c->mask = m;
  }
  if (p) {
    const ParaFormatRecord& d = default_para_;
    uint32_t m = 0;
    for (int bit = 0; bit <= 8; ++bit)
      if (text::ParaFormat_Value(*p, bit) != text::ParaFormat_Value(d, bit)) m |= 1u << bit;
    if (p->tab_count != d.tab_count ||
        std::memcmp(p->tabs, d.tabs, sizeof p->tabs) != 0)
      m |= text::kParaTabs;
    for (int i = 0; i < 4; ++i)
      if (std::memcmp(&p->borders[i], &d.borders[i], sizeof p->borders[i]) != 0)
        m |= text::kParaLeftBorder << i;
    if (std::memcmp(&p->shading, &d.shading, sizeof p->shading) != 0) m |= text::kParaShading;
    if (p->keep_together != d.keep_together) m |= text::kParaKeepTogether;
    if (p->keep_with_next != d.keep_with_next) m |= text::kParaKeepWithNext;
    p->mask = m;
  }
}

// Entries go to the stylesheet's own stream, so a style can be defined while another stream is
// being written. The index must be the style's place in styles_, because the body refers to it by
// that number.
void RtfWriter::WriteStyleEntry(RtfStyle& style, int index) {
  PushStream(kStyles);
  PutText("{");
  const bool chars_only = style.kind == RtfStyle::kChar || style.kind == RtfStyle::kField ||
                          style.kind == RtfStyle::kPen;
  if (chars_only) {
    PutWord("*");
    PutWordInt("cs", index);
  } else {
    PutWordInt("s", index);
    ApplyParaFormat(style.para, true);
  }
  ApplyCharFormat(style.chars, true);
  // Every name is escaped, the levels' too: a brace or backslash in one
  // would otherwise end the stylesheet's groups early.
  PutEscaped(style.name.data(), style.name.size());
  PutText(";}");
  PopStream();
  style.written = true;
}

// The definition arrives as a pointer in num; a null or too short one is ignored without an error.
// Formats it does not carry stay as the Init calls left them.
int32_t RtfWriter::DefineStyle(uint32_t code, const char* name, uintptr_t num) {
  const auto* def = reinterpret_cast<const TfStyleDefinition*>(num);
  if (!def || def->size < 16) return 0;
  CharStyleRecord chars;
  CharFormat_Init(&chars);
  if (def->char_format) chars = *static_cast<const CharStyleRecord*>(def->char_format);
  ParaFormatRecord para;
  ParaFormat_Init(&para);
  const bool has_para = code == TF_DEFINE_PARA_STYLE || code == TF_DEFINE_LEVEL_STYLE;
  // The paragraph format is read only when the caller's structure is large enough to hold the
  // pointer.
  if (has_para && def->size >= sizeof(TfStyleDefinition) && def->para_format)
    para = *static_cast<const ParaFormatRecord*>(def->para_format);
  if (code == TF_DEFINE_LEVEL_STYLE && (!name || !*name || std::strcmp(name, "Normal Level") == 0)) {
    // The normal level: its formats are the document's defaults, and the
    // stylesheet is written with them.
    RecomputeMasks(&chars, &para);
    styles_[0].chars = chars;
    styles_[0].para = para;
    // Writes the entries still waiting: "Normal", if it has not gone out yet, and the levels
    // defined so far.
    for (size_t i = 0; i < styles_.size(); ++i)
      if (!styles_[i].written) WriteStyleEntry(styles_[i], static_cast<int>(i));
    default_font_ = FontIndex(chars);
    // Replaced only now, because the masks above were computed against the former defaults. Styles
    // defined later are compared with these.
    default_char_ = chars;
    default_para_ = para;
    return 0;
  }
  RtfStyle::Kind kind = RtfStyle::kLevel;
  switch (code) {
    case TF_DEFINE_PARA_STYLE: kind = RtfStyle::kPara; break;
    case TF_DEFINE_CHAR_STYLE: kind = RtfStyle::kChar; break;
    case TF_DEFINE_FIELD: kind = RtfStyle::kField; break;
    case TF_DEFINE_PEN: kind = RtfStyle::kPen; break;
    default: break;
  }
  // The name is settled before the style joins the list, or it would collide with itself.
  RtfStyle style{kind, DefinitionName(name, kind)};
  // Character styles, fields and pens keep the mask they came with.
  if (has_para) RecomputeMasks(&chars, &para);
  style.chars = chars;
  style.para = para;
  styles_.push_back(style);
  const int index = static_cast<int>(styles_.size() - 1);
  // A level is not written yet; it waits for the normal level's definition.
  if (kind != RtfStyle::kLevel) WriteStyleEntry(styles_.back(), index);
  return 0;
}

// Only records which style is in force and marks the format as pending; the words are written
// later by the Apply functions. An end code clears its style and also leaves a character change
// pending, so that the next group is built without it.
void RtfWriter::ApplyStyle(uint32_t code, const char* name) {
  switch (code) {
    case TF_END_CHAR_STYLE:
      char_style_ = Applied{};
      char_pending_ = true;
      return;
    case TF_END_FIELD:
      field_style_ = Applied{};
      char_pending_ = true;
      return;
    case TF_END_PEN:
      pen_style_ = Applied{};
      char_pending_ = true;
      return;
    default:
      break;
  }
  RtfStyle::Kind kind = code == TF_LEVEL_STYLE  ? RtfStyle::kLevel
                        : code == TF_PARA_STYLE ? RtfStyle::kPara
                        : code == TF_CHAR_STYLE ? RtfStyle::kChar
                        : code == TF_FIELD      ? RtfStyle::kField
                                                : RtfStyle::kPen;
  int index = FindStyle(name, kind);
  // A level stored under its suffixed name is tried by that name when the plain one finds nothing.
  if (index < 0 && kind == RtfStyle::kLevel && name) {
    index = FindStyle((std::string(name) + Suffix(kind)).c_str(), kind);
  }
  if (index < 0 || styles_[index].kind != kind) return;  // not defined: ignored
  switch (kind) {
    case RtfStyle::kLevel:
    case RtfStyle::kPara:
      (kind == RtfStyle::kLevel ? level_style_ : para_style_).index = index;
      para_pending_ = true;
      // A style with character fields changes the text as well, so the character group has to be
      // renewed too.
      if (styles_[index].chars.mask) char_pending_ = true;
      break;
    case RtfStyle::kChar:
      char_style_.index = index;
      char_pending_ = true;
      break;
    case RtfStyle::kField:
      field_style_.index = index;
      char_pending_ = true;
      break;
    case RtfStyle::kPen:
      pen_style_.index = index;
      char_pending_ = true;
      break;
  }
}

}  // namespace kelto::flt::rtf
