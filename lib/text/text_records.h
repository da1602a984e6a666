// Records of the record-text element stream: the record identifier and the
// format, placement, link and inline-object records that elements point to.
//
// The format records (character 68, paragraph 448, table 276, cell 96 and
// object placement 88 bytes) hold no pointers. They cross deliverables and are
// kept in stored definitions, so their sizes and field offsets are fixed
// exactly as below and cannot be changed without a compatibility break. Each
// begins with its own size and (all but the placement record) a mask of the
// fields that are set; a field whose mask bit is clear holds no meaning.
//
// LinkRecord and InlineObjectRecord hold pointers: they keep their field order
// with pointer-sized pointer fields, and their size field is sizeof the
// struct on this machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::text {

// ---- Record identifier ----

// Names records and objects across every interface: four unsigned 32-bit
// words, compared word by word. All four zero means "none".
struct tagNFOID {
  uint32_t w[4];  // words 0 to 3

  bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  friend bool operator==(const tagNFOID&, const tagNFOID&) = default;
};
static_assert(sizeof(tagNFOID) == 16);

// ---- Parts shared by the format records ----

// A border: spacing and width are stored in 16 signed bits, the fourth value
// in 16 unsigned bits, the colour in 32.
struct TextBorder {
  int32_t spacing;  // space between the content and the line, twips
  int32_t width;    // line width, twips; 0 = no line
  uint32_t colour;  // line colour
  uint32_t fourth;  // fourth value, carried as stored
};
static_assert(sizeof(TextBorder) == 16);

// A shading: the kind is stored in 16 unsigned bits, the two others in 32.
struct TextShading {
  uint32_t kind;    // 1 = solid
  uint32_t colour;  // shading colour
  uint32_t third;   // third value, carried as stored
};
static_assert(sizeof(TextShading) == 12);

// ---- Character format (element 21) ----

// Mask bits of CharStyleRecord.
inline constexpr uint32_t kCharBold = 1u << 0;
inline constexpr uint32_t kCharItalic = 1u << 1;
inline constexpr uint32_t kCharUnderline = 1u << 2;
inline constexpr uint32_t kCharStrikeout = 1u << 3;
inline constexpr uint32_t kCharHidden = 1u << 4;
inline constexpr uint32_t kCharAttrSix = 1u << 5;
inline constexpr uint32_t kCharOutline = 1u << 6;
inline constexpr uint32_t kCharShadow = 1u << 7;
inline constexpr uint32_t kCharFont = 1u << 8;
inline constexpr uint32_t kCharSize = 1u << 9;
inline constexpr uint32_t kCharColour = 1u << 10;
inline constexpr uint32_t kCharBackground = 1u << 11;
inline constexpr uint32_t kCharOffset = 1u << 12;
inline constexpr uint32_t kCharAllFields = (1u << 13) - 1;

// Longest font name the record holds, without its terminator.
inline constexpr size_t kFontNameMax = 31;

struct CharStyleRecord {
  uint32_t size;             // 68
  uint32_t mask;             // kChar... bits of the fields that are set
  uint8_t attr[8];           // bold, italic, underline (0/1/2), strikeout, hidden,
                             // attribute six, outline, shadow: mask bits 0-7
  char font_name[32];        // NUL-terminated (bit 8)
  uint8_t font_family;       // 1 roman, 2 swiss, 3 modern, 4 script, 5 decorative (bit 8)
  uint8_t font_charset;      // 1 ANSI, 2 OEM, 3 symbol, other = default set (bit 8)
  int32_t point_size;        // size in twips (bit 9)
  uint32_t colour;           // text colour (bit 10)
  uint32_t background;       // background colour (bit 11)
  int32_t vertical_offset;   // twips, positive raises (bit 12)
};
static_assert(sizeof(CharStyleRecord) == 68);
static_assert(offsetof(CharStyleRecord, mask) == 4);
static_assert(offsetof(CharStyleRecord, attr) == 8);
static_assert(offsetof(CharStyleRecord, font_name) == 16);
static_assert(offsetof(CharStyleRecord, font_family) == 48);
static_assert(offsetof(CharStyleRecord, font_charset) == 49);
static_assert(offsetof(CharStyleRecord, point_size) == 52);
static_assert(offsetof(CharStyleRecord, colour) == 56);
static_assert(offsetof(CharStyleRecord, background) == 60);
static_assert(offsetof(CharStyleRecord, vertical_offset) == 64);

// ---- Paragraph format (element 23) ----

// Mask bits of ParaFormatRecord.
inline constexpr uint32_t kParaAlignment = 1u << 0;
inline constexpr uint32_t kParaLineSpacing = 1u << 1;
inline constexpr uint32_t kParaLineMultiple = 1u << 2;
inline constexpr uint32_t kParaFourth = 1u << 3;
inline constexpr uint32_t kParaSpaceBefore = 1u << 4;
inline constexpr uint32_t kParaSpaceAfter = 1u << 5;
inline constexpr uint32_t kParaLeftIndent = 1u << 6;
inline constexpr uint32_t kParaRightIndent = 1u << 7;
inline constexpr uint32_t kParaFirstIndent = 1u << 8;
inline constexpr uint32_t kParaTabs = 1u << 9;
inline constexpr uint32_t kParaLeftBorder = 1u << 10;
inline constexpr uint32_t kParaTopBorder = 1u << 11;
inline constexpr uint32_t kParaRightBorder = 1u << 12;
inline constexpr uint32_t kParaBottomBorder = 1u << 13;
inline constexpr uint32_t kParaShading = 1u << 14;
inline constexpr uint32_t kParaKeepTogether = 1u << 15;
inline constexpr uint32_t kParaKeepWithNext = 1u << 16;
inline constexpr uint32_t kParaAllFields = (1u << 17) - 1;

inline constexpr size_t kTabStopsMax = 40;

struct TextTabStop {
  int32_t position;  // twips (stored in 16 signed bits)
  uint8_t kind;      // bits 0-1 alignment (0 left, 1 centre, 2 right, 3 decimal), bits 4-6 leader
  uint8_t pad[3];
};
static_assert(sizeof(TextTabStop) == 8);

struct ParaFormatRecord {
  uint32_t size;                      // 448
  uint32_t mask;                      // kPara... bits of the fields that are set
  int32_t alignment;                  // 0 left, 1 centre, 2 right, 3 justified (bit 0)
  int32_t line_spacing;               // (bit 1)
  int32_t line_multiple;              // low byte whole lines, high byte 256ths (bit 2)
  int32_t fourth;                     // fourth paragraph value (bit 3)
  int32_t space_before;               // (bit 4)
  int32_t space_after;                // (bit 5)
  int32_t left_indent;                // (bit 6)
  int32_t right_indent;               // (bit 7)
  int32_t first_indent;               // first-line indent (bit 8)
  int32_t tab_count;                  // at most kTabStopsMax (bit 9)
  TextTabStop tabs[kTabStopsMax];     // (bit 9)
  TextBorder borders[4];              // left, top, right, bottom (bits 10-13)
  TextShading shading;                // (bit 14)
  uint8_t keep_together;              // keep lines together, 0 or 1 (bit 15)
  uint8_t keep_with_next;             // 0 or 1 (bit 16)
  uint8_t pad[2];
};
static_assert(sizeof(ParaFormatRecord) == 448);

// The value field of mask bit 0 to 8 (alignment to first-line indent).
inline int32_t& ParaFormat_Value(ParaFormatRecord& r, int bit) {
  int32_t* const fields[9] = {&r.alignment,    &r.line_spacing, &r.line_multiple,
                              &r.fourth,       &r.space_before, &r.space_after,
                              &r.left_indent,  &r.right_indent, &r.first_indent};
  return *fields[bit];
}
inline int32_t ParaFormat_Value(const ParaFormatRecord& r, int bit) {
  return ParaFormat_Value(const_cast<ParaFormatRecord&>(r), bit);
}
static_assert(offsetof(ParaFormatRecord, alignment) == 8);
static_assert(offsetof(ParaFormatRecord, first_indent) == 40);
static_assert(offsetof(ParaFormatRecord, tab_count) == 44);
static_assert(offsetof(ParaFormatRecord, tabs) == 48);
static_assert(offsetof(ParaFormatRecord, borders) == 368);
static_assert(offsetof(ParaFormatRecord, shading) == 432);
static_assert(offsetof(ParaFormatRecord, keep_together) == 444);
static_assert(offsetof(ParaFormatRecord, keep_with_next) == 445);

// ---- Table format (element 25) ----

// Mask bits of TableFormatRecord. Bits 1 and 3 carry no data.
inline constexpr uint32_t kTableColumns = 1u << 0;
inline constexpr uint32_t kTableAlignment = 1u << 2;
inline constexpr uint32_t kTableGap = 1u << 4;  // bits 4-9: one value each
inline constexpr uint32_t kTableLeftBorder = 1u << 10;
inline constexpr uint32_t kTableRightBorder = 1u << 11;
inline constexpr uint32_t kTableTopBorder = 1u << 12;
inline constexpr uint32_t kTableBottomBorder = 1u << 13;
inline constexpr uint32_t kTableInsideHBorder = 1u << 14;
inline constexpr uint32_t kTableInsideVBorder = 1u << 15;
inline constexpr uint32_t kTableShading = 1u << 16;

inline constexpr size_t kTableColumnsMax = 32;

// The mask bits of the table borders in the order the record holds them and
// record text stores them (a cell has the first four).
inline constexpr uint32_t kBoxBorderBits[6] = {kTableLeftBorder,   kTableTopBorder,
                                               kTableRightBorder,  kTableBottomBorder,
                                               kTableInsideHBorder, kTableInsideVBorder};

// Table alignment values (kTableAlignment). This codec's meaning holds for
// every reader: 0 left, 1 centre, 2 right.
inline constexpr int32_t kTableAlignLeft = 0;
inline constexpr int32_t kTableAlignCentre = 1;
inline constexpr int32_t kTableAlignRight = 2;

struct TableFormatRecord {
  uint32_t size;                        // 276
  uint32_t mask;                        // kTable... bits of the fields that are set
  int32_t column_count;                 // at most kTableColumnsMax (bit 0)
  int32_t column_widths[kTableColumnsMax];  // stored in 16 signed bits (bit 0)
  int32_t alignment;                    // kTableAlign... (bit 2)
  int32_t values[6];                    // bits 4-9; values[0] is the gap between cells
  TextBorder borders[6];                // left (bit 10), top (12), right (11), bottom (13),
                                        // inside horizontal (14), inside vertical (15)
  TextShading shading;                  // (bit 16)
};
static_assert(sizeof(TableFormatRecord) == 276);
static_assert(offsetof(TableFormatRecord, column_count) == 8);
static_assert(offsetof(TableFormatRecord, column_widths) == 12);
static_assert(offsetof(TableFormatRecord, alignment) == 140);
static_assert(offsetof(TableFormatRecord, values) == 144);
static_assert(offsetof(TableFormatRecord, borders) == 168);
static_assert(offsetof(TableFormatRecord, shading) == 264);

// ---- Cell format (element 27) ----

inline constexpr uint32_t kCellHeight = 1u << 1;
inline constexpr uint32_t kCellValue3 = 1u << 3;
inline constexpr uint32_t kCellLeftBorder = 1u << 10;
inline constexpr uint32_t kCellRightBorder = 1u << 11;
inline constexpr uint32_t kCellTopBorder = 1u << 12;
inline constexpr uint32_t kCellBottomBorder = 1u << 13;
inline constexpr uint32_t kCellShading = 1u << 16;
inline constexpr uint32_t kCellFlag17 = 1u << 17;
inline constexpr uint32_t kCellFlag18 = 1u << 18;

struct CellFormatRecord {
  uint32_t size;          // 96
  uint32_t mask;          // kCell... bits of the fields that are set
  int32_t height;         // twips, stored in 16 signed bits (bit 1)
  int32_t value3;         // stored in one signed byte (bit 3)
  TextBorder borders[4];  // left (bit 10), top (12), right (11), bottom (13)
  TextShading shading;    // (bit 16)
  uint8_t flag17;         // 0 or 1 (bit 17)
  uint8_t flag18;         // 0 or 1 (bit 18)
  uint8_t pad[2];
};
static_assert(sizeof(CellFormatRecord) == 96);
static_assert(offsetof(CellFormatRecord, height) == 8);
static_assert(offsetof(CellFormatRecord, value3) == 12);
static_assert(offsetof(CellFormatRecord, borders) == 16);
static_assert(offsetof(CellFormatRecord, shading) == 80);
static_assert(offsetof(CellFormatRecord, flag17) == 92);
static_assert(offsetof(CellFormatRecord, flag18) == 93);

// ---- Object placement (length argument of element 32) ----

// Presence bits of a stored placement.
inline constexpr uint8_t kPlaceFirst = 1u << 0;
inline constexpr uint8_t kPlaceSecond = 1u << 1;
inline constexpr uint8_t kPlaceBorder0 = 1u << 2;  // bits 2-5: the four borders
inline constexpr uint8_t kPlaceShading = 1u << 6;

struct ObjectPlacementRecord {
  uint32_t size;          // 88
  uint32_t first;         // first measure (set width), stored in 16 unsigned bits; 0 = not set
  uint32_t second;        // second measure (set height), likewise
  TextBorder borders[4];  // left, top, right, bottom
  TextShading shading;
};
static_assert(sizeof(ObjectPlacementRecord) == 88);
static_assert(offsetof(ObjectPlacementRecord, first) == 4);
static_assert(offsetof(ObjectPlacementRecord, borders) == 12);
static_assert(offsetof(ObjectPlacementRecord, shading) == 76);

// ---- Inline object (element 40, written only) ----

// Holds a pointer: field order kept, size is sizeof on this machine.
struct InlineObjectRecord {
  uint32_t size;            // not read by the encoder
  uint32_t value;           // 32-bit value
  uint16_t value2;          // first 16-bit value
  uint16_t value3;          // second 16-bit value
  uint8_t bytes[8];         // eight bytes carried as they are
  uint16_t data_length;     // bytes at data
  const uint8_t* data;      // the object's data, not owned
  uint32_t first;           // first measure, as in ObjectPlacementRecord
  uint32_t second;          // second measure
  TextBorder borders[4];    // left, top, right, bottom
  TextShading shading;
};

// ---- Link and popup (elements 28 and 29) ----

// Longest type or popup name, without its terminator.
inline constexpr size_t kLinkNameMax = 127;

// Holds pointers: field order kept, size is sizeof on this machine. The two
// pointers are not owned; a record handed out by the decoder and its data
// are valid only during the element call.
struct LinkRecord {
  uint32_t size;                // sizeof(LinkRecord)
  char name[kLinkNameMax + 1];  // type name of a link or name of a popup, NUL-terminated
  uint32_t data_length;         // bytes at data
  const uint8_t* data;          // link data (meaning given by the link type)
  uint32_t nested_length;       // bytes at nested
  const uint8_t* nested;        // stored codes of the nested content, or null
};
static_assert(offsetof(LinkRecord, name) == 4);
static_assert(offsetof(LinkRecord, data_length) == 132);

}  // namespace kelto::text
