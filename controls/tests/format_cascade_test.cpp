// The format cascade: which layer gives each field of a run, paragraph and
// cell, and the apply operations that keep overrides minimal.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "controls/document/document.h"
#include "controls/document/format_cascade.h"
#include "controls/document/record_model.h"
#include "lib/text/text_codes.h"

namespace kelto::ctl {
namespace {

using namespace kelto::text;

// The definitions of a pretend infobase, by the first word of their id.
std::map<uint32_t, CharStyleRecord> g_chars;
std::map<uint32_t, ParaFormatRecord> g_paras;
// Only its address matters: it gives doc_.infobase a non-null value, and the readers below ignore
// the handle they are passed.
int g_infobase = 0;

// Answers 0 with the record copied out, or 2 with the output untouched when the id has no entry in
// g_chars.
int32_t ReadChars(void*, const tagNFOID* id, CharStyleRecord* out) {
  auto at = g_chars.find(id->w[0]);
  if (at == g_chars.end()) return 2;
  // The whole-record copy below overwrites size as well, so the caller's value is saved first and
  // put back afterwards.
  const uint32_t size = out->size;
  *out = at->second;
  out->size = size;
  return 0;
}
// Succeeds only when the id is in both maps. The paragraph part is already written when the
// character lookup answers 2, so a test that adds a g_paras entry also adds a g_chars entry under
// the same id.
int32_t ReadPara(void*, const tagNFOID* id, LevelFormatRecord* level, ParaFormatRecord* para, CharStyleRecord* chars) {
  auto at = g_paras.find(id->w[0]);
  if (at == g_paras.end()) return 2;
  *para = at->second;
  // A fixed mark: the paragraph test looks for this 2 in para.level_format to see that the level
  // record filled here was kept.
  level->value = 2;
  return ReadChars(nullptr, id, chars);
}

// kMissing is never put in either map, so reading it answers 2 and stands for a definition that
// cannot be read.
constexpr uint32_t kStyle = 1, kField = 2, kHighlighter = 3, kLinkStyle = 4, kParaStyle = 5, kLevel = 6,
                   kMissing = 99;
tagNFOID Id(uint32_t n) { return tagNFOID{{n, 0, 0, 0}}; }

// Fills bold, font and colour whatever the mask says; only fields whose bit is in the mask should
// reach a resolved format. kField carries colour 0 without kCharColour, for example, so the
// style's 0x10 must survive it.
CharStyleRecord Chars(uint32_t mask, uint8_t bold, const char* font, uint32_t colour) {
  CharStyleRecord r = Doc_NewCharFormat();
  r.mask = mask;
  r.attr[0] = bold;
  std::strcpy(r.font_name, font);
  r.colour = colour;
  return r;
}

class FormatCascadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the pointer handed over stays valid after SetUp returns. The first two entries
    // read paragraph definitions, the other four character definitions, and all of them look in
    // the same two maps.
    static const DocDefinitionCalls calls{&ReadPara, &ReadPara, &ReadChars, &ReadChars, &ReadChars, &ReadChars};
    Doc_SetDefinitionCalls(&calls);
    doc_.infobase = reinterpret_cast<mgr::NfoInfobase>(&g_infobase);
    g_chars.clear();
    g_paras.clear();
    // Bold is in the mask with value 0, so this style states that bold is off rather than leaving
    // it open.
    g_chars[kStyle] = Chars(kCharBold | kCharFont | kCharColour, 0, "Courier New", 0x10);
    g_chars[kField] = Chars(kCharFont, 0, "Arial", 0);
    g_chars[kHighlighter] = Chars(kCharColour | kCharBackground, 0, "", 0x20);
    g_chars[kLinkStyle] = Chars(kCharColour, 0, "", 0x30);
  }
  // Takes the readers out again, so that code run after this test does not look in these maps.
  void TearDown() override { Doc_SetDefinitionCalls(nullptr); }

  CharRun Run() {
    CharRun run;
    run.own = Doc_NewCharFormat();
    run.char_style = Id(kStyle);
    return run;
  }
  DocumentInstance doc_;
  // The bottom layer: it supplies whatever no other layer sets, such as Times New Roman and point
  // size 200.
  const CharStyleRecord base_ = Doc_DefaultCharFormat();
};

TEST_F(FormatCascadeTest, RunLayersTakeFieldsInOrder) {
  struct Case {
    const char* name;
    bool bold_override, field, highlighter, link, show_highlighters;
    uint8_t bold;
    const char* font;
    uint32_t colour;
  };
  // Each row differs from another by one layer, so a wrong value points at that layer. Colour
  // climbs from the style's 0x10 to the highlighter's 0x20 to the link style's 0x30.
  const std::vector<Case> cases = {
      {"the style alone", false, false, false, false, true, 0, "Courier New", 0x10},
      {"an override beats the style", true, false, false, false, true, 1, "Courier New", 0x10},
      {"a field's font beats the style's", false, true, false, false, true, 0, "Arial", 0x10},
      {"a highlighter's colour beats the style's", false, false, true, false, true, 0, "Courier New", 0x20},
      {"a hidden highlighter gives nothing", false, false, true, false, false, 0, "Courier New", 0x10},
      {"a link style beats the highlighter", false, false, true, true, true, 0, "Courier New", 0x30},
  };
  for (const Case& c : cases) {
    CharRun run = Run();
    if (c.bold_override) {
      run.own.mask = kCharBold;
      run.own.attr[0] = 1;
    }
    if (c.field) run.fields = {Id(kMissing), Id(kField)};  // a field that cannot be read is skipped
    if (c.highlighter) run.highlighter = Id(kHighlighter);
    if (c.link) run.link_style = Id(kLinkStyle);
    // doc_ is shared by the cases, so the bit is set or cleared each time; otherwise the
    // hidden-highlighter case would leave it off for the link case after it.
    doc_.display = c.show_highlighters ? doc_.display | kDocShowHighlighters : doc_.display & ~kDocShowHighlighters;
    Doc_ResolveCharFormat(doc_, run, base_);
    EXPECT_EQ(run.resolved.attr[0], c.bold) << c.name;
    EXPECT_STREQ(run.resolved.font_name, c.font) << c.name;
    EXPECT_EQ(run.resolved.colour, c.colour) << c.name;
    EXPECT_EQ(run.resolved.point_size, 200) << c.name;  // no layer sets it: the base's
    // The base fills every field the layers leave open, so the result is complete even though no
    // single layer here is.
    EXPECT_EQ(run.resolved.mask, kCharAllFields) << c.name;
  }
  // An override of the colour beats the highlighter too.
  CharRun run = Run();
  run.highlighter = Id(kHighlighter);
  run.own.mask = kCharColour;
  run.own.colour = 0x40;
  // For colour the style gives 0x10, the highlighter 0x20 and the override 0x40, and the last
  // wins. Layers are merged field by field, so an override of one field does not discard the rest
  // of the highlighter.
  Doc_ResolveCharFormat(doc_, run, base_);
  EXPECT_EQ(run.resolved.colour, 0x40u);
  EXPECT_EQ(run.resolved.background, 0u);  // the highlighter's, which the override leaves
}

TEST_F(FormatCascadeTest, WithoutAnInfobaseOnlyOverridesApply) {
  // The run still names kStyle, but with no infobase its Courier New is not looked up: the font
  // comes from the base, and only the size moves, from 200 to 300.
  doc_.infobase = nullptr;
  CharRun run = Run();
  run.own.mask = kCharSize;
  run.own.point_size = 300;
  Doc_ResolveCharFormat(doc_, run, base_);
  EXPECT_STREQ(run.resolved.font_name, "Times New Roman");
  EXPECT_EQ(run.resolved.point_size, 300);
}

TEST_F(FormatCascadeTest, ParagraphsTakeTheirStyleOrTheLevel) {
  ParaFormatRecord level = Doc_DefaultParaFormat();
  level.left_indent = 720;
  CharStyleRecord level_chars = Chars(kCharAllFields, 0, "Level Face", 0);
  ParaFormatRecord style = Doc_NewParaFormat();
  style.mask = kParaLeftIndent | kParaAlignment;
  style.left_indent = 1440;
  style.alignment = 2;
  g_paras[kParaStyle] = style;
  // ReadPara fails without this entry, and the style would then count as unreadable.
  g_chars[kParaStyle] = Chars(kCharFont, 0, "Style Face", 0);

  ParaNode para;
  para.own = Doc_NewParaFormat();
  para.own.mask = kParaAlignment;
  para.own.alignment = 1;
  para.style = Id(kMissing);
  Doc_ResolveParaFormat(doc_, para, level, level_chars);
  EXPECT_EQ(para.resolved.left_indent, 720);  // an unreadable style: the level's
  EXPECT_STREQ(para.char_format.font_name, "Level Face");
  EXPECT_EQ(para.resolved.alignment, 1);       // the override over it

  para.style = Id(kParaStyle);
  // The same node is resolved a second time, so values left from the level must be replaced: the
  // indent goes from 720 to the style's 1440, while the override's alignment 1 still beats the
  // style's 2.
  Doc_ResolveParaFormat(doc_, para, level, level_chars);
  EXPECT_EQ(para.resolved.left_indent, 1440);
  EXPECT_EQ(para.resolved.alignment, 1);
  EXPECT_STREQ(para.char_format.font_name, "Style Face");
  EXPECT_EQ(para.level_format.value, 2u);
}

TEST_F(FormatCascadeTest, RecordsResolveFromTheirLevel) {
  ParaFormatRecord level_para = Doc_DefaultParaFormat();
  level_para.space_before = 99;
  g_paras[kLevel] = level_para;
  g_chars[kLevel] = Chars(kCharAllFields, 1, "Level Face", 0);
  auto record = Doc_StartRecord();
  // Elements go to the builder in stored order, with ids and text passed as addresses and the
  // text's length last. Doc_FinishRecord has to come before the formats are resolved.
  RecordBuilder b{&doc_, record.get()};
  tagNFOID level = Id(kLevel), none{};
  Doc_ElementCallback(&b, kFifLevelId, reinterpret_cast<intptr_t>(&level), 0);
  Doc_ElementCallback(&b, kFifText, reinterpret_cast<intptr_t>("ab"), 2);
  Doc_ElementCallback(&b, kFifParaEnd, 0, 0);
  Doc_ElementCallback(&b, kFifCharStyle, reinterpret_cast<intptr_t>(&none), 0);
  Doc_FinishRecord(b);
  Doc_ResolveRecordFormats(doc_, *record);
  for (const CharRun& run : record->runs) EXPECT_STREQ(run.resolved.font_name, "Level Face");
  for (const ParaNode& p : record->paragraphs) EXPECT_EQ(p.resolved.space_before, 99);

  doc_.infobase = nullptr;  // the level cannot be read: the library's defaults
  // Resolving again must overwrite the earlier result: the run held Level Face and now takes the
  // default font.
  Doc_ResolveRecordFormats(doc_, *record);
  EXPECT_STREQ(record->runs.front().resolved.font_name, "Times New Roman");
  EXPECT_EQ(record->paragraphs.front().resolved.line_multiple, 1);
}

TEST_F(FormatCascadeTest, ApplyingACharacterFormatStoresOnlyWhatDiffers) {
  CharRun run = Run();
  run.own.mask = kCharBold;
  run.own.attr[0] = 1;
  g_chars[kStyle].attr[0] = 1;  // the style already makes it bold
  CharStyleRecord request = Doc_NewCharFormat();
  request.mask = kCharBold | kCharFont | kCharUnderline | kCharItalic | kCharSize;
  request.attr[0] = 7;  // any non-zero value is on
  request.attr[1] = 5;
  request.attr[2] = 2;  // double underline stays 2
  std::strcpy(request.font_name, "COURIER new");
  request.point_size = 240;
  // Bold 7 is normalised to 1, which equals the style's, so the existing bold override is dropped.
  // The font differs from the style's only in case and is not stored either. Italic 5 becomes 1
  // and is kept, as are underline 2 and size 240 against the base's 200.
  Doc_ApplyCharFormat(doc_, run, base_, request);
  EXPECT_EQ(run.own.mask, kCharItalic | kCharUnderline | kCharSize);
  EXPECT_EQ(run.own.attr[1], 1);
  EXPECT_EQ(run.own.attr[2], 2);
  EXPECT_EQ(run.resolved.attr[0], 1);
  EXPECT_EQ(run.resolved.attr[1], 1);
  EXPECT_STREQ(run.resolved.font_name, "Courier New");
  EXPECT_EQ(run.resolved.point_size, 240);

  // Setting the base's value back clears the override, and the resolved
  // value falls back with it.
  request.mask = kCharSize;
  // The request still holds the earlier bold, font and italic values, but the mask now names size
  // alone, so the italic and underline overrides stay.
  request.point_size = 200;
  Doc_ApplyCharFormat(doc_, run, base_, request);
  EXPECT_EQ(run.own.mask, kCharItalic | kCharUnderline);
  EXPECT_EQ(run.resolved.point_size, 200);
}

TEST_F(FormatCascadeTest, ApplyingAParagraphFormatComparesWithItsStyleOrLevel) {
  ParaFormatRecord level = Doc_DefaultParaFormat();
  level.tab_count = 1;
  level.tabs[0] = {720, 0, {}};
  level.borders[0] = {20, 15, 0x1000000, 0};
  ParaNode para;
  para.own = Doc_NewParaFormat();
  ParaFormatRecord request = Doc_NewParaFormat();
  request.mask = kParaTabs | kParaLeftBorder | kParaKeepTogether | kParaRightIndent;
  request.tab_count = 1;
  request.tabs[0] = {720, 0, {}};
  request.borders[0] = {40, 15, 0x1000000, 0};  // another spacing: different
  request.keep_together = 9;
  request.right_indent = 0;
  // The tab equals the level's and the right indent 0 equals its default, so neither is stored.
  // The border differs in spacing, 40 against 20, and keep_together 9 is stored as 1.
  Doc_ApplyParaFormat(doc_, para, level, base_, request);
  EXPECT_EQ(para.own.mask, kParaLeftBorder | kParaKeepTogether);
  EXPECT_EQ(para.own.keep_together, 1);
  EXPECT_EQ(para.resolved.borders[0].spacing, 40);
  // The tab comes from the level, since the override has no tabs bit.
  EXPECT_EQ(para.resolved.tab_count, 1);
}

TEST_F(FormatCascadeTest, CellsTakeTheTableBordersByPosition) {
  DocTable table;
  table.format = Doc_NewTableFormat();
  // Six different widths, 10 to 15, so that each width found in a cell tells which table border it
  // came from.
  const TextBorder left{0, 10, 1, 0}, top{0, 11, 2, 0}, right{0, 12, 3, 0}, bottom{0, 13, 4, 0},
      inside_h{0, 14, 5, 0}, inside_v{0, 15, 6, 0};
  // The record's order: left, top, right, bottom, inside horizontal, inside vertical.
  const TextBorder order[6] = {left, top, right, bottom, inside_h, inside_v};
  std::copy(order, order + 6, table.format.borders);
  table.columns = 3;
  table.rows = 2;
  struct Case {
    uint32_t column, row, column_span;
    int32_t left, top, right, bottom;  // widths of the computed borders
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 10, 11, 15, 14},  // first column and row
      {1, 1, 0, 15, 14, 15, 13},  // middle column, last row
      {1, 0, 1, 15, 11, 12, 14},  // spanning to the last column
  };
  // An edge of the table takes the outer border, any other edge an inside one. Column 0, row 0 of
  // this 3 by 2 table gets left 10 and top 11, but right 15 and bottom 14. column_span counts the
  // extra columns: column 1 with span 1 reaches column 2, the last, and gets the outer right 12.
  for (const Case& c : cases) {
    DocCell cell;
    cell.own = Doc_NewCellFormat();
    cell.column_span = c.column_span;
    Doc_ResolveCellFormat(cell, table, c.column, c.row);
    EXPECT_EQ(cell.computed.borders[0].width, c.left) << c.column << "," << c.row;
    EXPECT_EQ(cell.computed.borders[1].width, c.top) << c.column << "," << c.row;
    EXPECT_EQ(cell.computed.borders[2].width, c.right) << c.column << "," << c.row;
    EXPECT_EQ(cell.computed.borders[3].width, c.bottom) << c.column << "," << c.row;
  }
  // The cell's own border wins; applying one equal but for its spacing
  // clears it again.
  DocCell cell;
  cell.own = Doc_NewCellFormat();
  CellFormatRecord request = Doc_NewCellFormat();
  request.mask = kCellLeftBorder | kCellHeight;
  request.borders[0] = {0, 40, 7, 0};
  request.height = 300;
  Doc_ApplyCellFormat(cell, table, 0, 0, request);
  EXPECT_EQ(cell.own.mask, kCellLeftBorder | kCellHeight);
  EXPECT_EQ(cell.computed.borders[0].width, 40);
  EXPECT_EQ(cell.computed.height, 300);
  // Width 10 and colour 1 match the table's left border; spacing 99 against 0 is ignored for
  // cells, whereas for paragraphs a different spacing is enough to keep the override.
  request.borders[0] = {99, 10, 1, 0};
  request.height = 0;
  Doc_ApplyCellFormat(cell, table, 0, 0, request);
  EXPECT_EQ(cell.own.mask, 0u);
  EXPECT_EQ(cell.computed.borders[0].width, 10);
  EXPECT_EQ(cell.computed.height, 0);
}

TEST_F(FormatCascadeTest, ApplyingDefaultTableValuesClearsTheirBits) {
  DocTable table;
  table.format = Doc_NewTableFormat();
  TableFormatRecord request = Doc_NewTableFormat();
  // kTableGap shifted left by n is the bit of values[n]. The requested 108, 32 and 0 for entries
  // 0, 1 and 4 equal the defaults and leave no bit; 50 for entry 2 does.
  request.mask = kTableGap | (kTableGap << 1) | (kTableGap << 2) | (kTableGap << 4) | kTableLeftBorder | kTableShading;
  request.values[0] = 108;
  request.values[1] = 32;
  request.values[2] = 50;
  request.values[4] = 0;
  request.borders[0] = {0, 20, 0, 0};
  request.shading = {1, 0xff, 0};
  Doc_ApplyTableFormat(table, request);
  EXPECT_EQ(table.format.mask, (kTableGap << 2) | kTableLeftBorder | kTableShading);
  EXPECT_EQ(table.format.values[2], 50);
  // A border of width 0 and shading of kind 0 count as the default, so applying them removes both
  // bits. values[2] is still 50 in the request and keeps its own.
  request.borders[0].width = 0;
  request.shading.kind = 0;
  Doc_ApplyTableFormat(table, request);
  EXPECT_EQ(table.format.mask, kTableGap << 2);
  EXPECT_EQ(table.format.borders[0].width, 0);
}

// The last argument of Border_SameAs leaves spacing out of the comparison. Colour counts only
// where the width is not 0, and shading colours only where the kind is not 0.
TEST(BorderAndShading, Equality) {
  EXPECT_TRUE(Border_SameAs({1, 0, 5, 0}, {1, 0, 6, 0}, false));   // no line: colours do not matter
  EXPECT_FALSE(Border_SameAs({1, 10, 5, 0}, {2, 10, 5, 0}, false));
  EXPECT_TRUE(Border_SameAs({1, 10, 5, 0}, {2, 10, 5, 0}, true));
  EXPECT_FALSE(Border_SameAs({0, 10, 5, 0}, {0, 10, 6, 0}, true));
  EXPECT_TRUE(Shading_SameAs({0, 1, 0}, {0, 2, 0}));
  EXPECT_FALSE(Shading_SameAs({1, 1, 0}, {1, 2, 0}));
}

}  // namespace
}  // namespace kelto::ctl
