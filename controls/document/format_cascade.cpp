// The format cascade.
#include "controls/document/format_cascade.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "controls/document/document.h"
#include "lib/uiutil/helpers.h"

namespace kelto::ctl {

namespace {

using namespace kelto::text;

// One table shared by every caller in the process. Value initialisation leaves all pointers null,
// and the readers below test for null, so with nothing installed each definition layer is simply
// skipped.
DocDefinitionCalls g_calls{};

// Doc_ResolveCellFormat marks a computed cell with all these bits, because each field then holds a
// value, be it the cell's, the table's or 0. LayoutRows tests the height and value3 bits before it
// uses those fields.
constexpr uint32_t kCellResolved = kCellHeight | kCellValue3 | kCellLeftBorder | kCellRightBorder |
                                   kCellTopBorder | kCellBottomBorder | kCellShading | kCellFlag17 | kCellFlag18;

// The cell's four borders, in the record's order, and their mask bits.
constexpr uint32_t kCellBorderBits[4] = {kCellLeftBorder, kCellTopBorder, kCellRightBorder, kCellBottomBorder};
// Indices into a table format's six borders. The first four match the order of a cell's own
// borders, so one loop counter serves both arrays. The two inside values exist for tables only.
enum { kLeft = 0, kTop = 1, kRight = 2, kBottom = 3, kInsideH = 4, kInsideV = 5 };

// A layer read into `scratch`, which keeps its size field; false when there
// is no such layer or it cannot be read.
bool ReadChar(int32_t (*read)(void*, const tagNFOID*, CharStyleRecord*), void* infobase, const tagNFOID& id,
              CharStyleRecord& scratch) {
  // A zero id means that the run names no such definition, which counts the same as a failed read:
  // the caller merges nothing and the next layer gets its chance.
  if (!read || !infobase || id.IsZero()) return false;
  // ResolveRun passes the same scratch record for layer after layer. Without this reset, fields
  // and mask bits of the previous layer could leak into the next one.
  scratch = Doc_NewCharFormat();
  return read(infobase, &id, &scratch) == 0;
}

// The run's format from its base and every layer but (unless asked) its own
// overrides.
void ResolveRun(const DocumentInstance& doc, const CharRun& run, const CharStyleRecord& base, bool overrides,
                CharStyleRecord& out) {
  // The base goes in whole and the layers then write over it, strongest first. The mask `taken`
  // keeps a later layer from replacing what an earlier one set. If the run's own format sets the
  // size and its character style sets size and colour, only the colour comes from the style.
  out = base;
  uint32_t taken = 0;
  if (overrides) taken = Doc_MergeCharFormat(out, taken, run.own);
  void* ib = doc.infobase;
  CharStyleRecord layer;
  if ((doc.display & kDocShowLinks) && ReadChar(g_calls.read_link_style, ib, run.link_style, layer))
    taken = Doc_MergeCharFormat(out, taken, layer);
  if ((doc.display & kDocShowHighlighters) && ReadChar(g_calls.read_highlighter, ib, run.highlighter, layer))
    taken = Doc_MergeCharFormat(out, taken, layer);
  // Several fields can cover one run. They merge in list order, so where two of them set the same
  // attribute the earlier one wins.
  if (doc.display & kDocShowFields)
    for (const tagNFOID& field : run.fields)
      if (ReadChar(g_calls.read_field, ib, field, layer)) taken = Doc_MergeCharFormat(out, taken, layer);
  // The character style is the weakest layer above the base, and unlike links, highlighters and
  // fields it does not depend on a display flag.
  if (ReadChar(g_calls.read_char_style, ib, run.char_style, layer)) taken = Doc_MergeCharFormat(out, taken, layer);
  out.size = sizeof(CharStyleRecord);
  // Every field has a value now, at least the base's, so the mask says so. Measure::At in the
  // layout tests this mask before it applies the vertical offset.
  out.mask = kCharAllFields;
}

// The paragraph's style-or-level formats: its style's when it has one that
// can be read, else the level's.
void ParaBase(const DocumentInstance& doc, const ParaNode& para, const ParaFormatRecord& level_para,
              const CharStyleRecord& level_char, ParaFormatRecord& out, LevelFormatRecord& level,
              CharStyleRecord& chars) {
  // A readable style replaces the level's paragraph and character formats as a whole; the two are
  // not merged. Only when there is no style, no reader, no infobase or a failed read does control
  // reach the copies below, which also overwrite whatever a failed read left behind.
  if (!para.style.IsZero() && g_calls.read_para_style && doc.infobase) {
    out = Doc_NewParaFormat();
    level = {sizeof(LevelFormatRecord), 0, {}};
    chars = Doc_NewCharFormat();
    if (g_calls.read_para_style(doc.infobase, &para.style, &level, &out, &chars) == 0) return;
  }
  out = level_para;
  chars = level_char;
  level = doc.default_level;
}

// Picks the outer border when the cell touches that edge of the table, else the inside one. Spans
// count the extra columns or rows: in a table of 4 columns, a cell at column 2 with a span of 1
// gives 2 + 1 + 1 = 4 and so takes the right border.
const TextBorder& TableBorderFor(const DocTable& t, int side, uint32_t c, uint32_t r, const DocCell& cell) {
  switch (side) {
    case kLeft:
      return t.format.borders[c == 0 ? kLeft : kInsideV];
    case kTop:
      return t.format.borders[r == 0 ? kTop : kInsideH];
    case kRight:
      return t.format.borders[c + cell.column_span + 1 == t.columns ? kRight : kInsideV];
    default:
      return t.format.borders[r + cell.row_span + 1 == t.rows ? kBottom : kInsideH];
  }
}

bool Flag(uint8_t v) { return v != 0; }

}  // namespace

// The table is copied, so the caller's struct need not outlive the call. Formats resolved earlier
// keep their values until they are resolved again.
void Doc_SetDefinitionCalls(const DocDefinitionCalls* calls) { g_calls = calls ? *calls : DocDefinitionCalls{}; }

uint32_t Doc_MergeCharFormat(CharStyleRecord& to, uint32_t taken, const CharStyleRecord& from) {
  // Bits the source sets that no stronger layer has claimed. With a source mask of 0110 and taken
  // at 0010, only 0100 is copied, and the answer is 0110.
  const uint32_t use = from.mask & ~taken;
  for (int i = 0; i < 8; ++i)
    if (use & (1u << i)) to.attr[i] = from.attr[i];
  // Name, family and character set share one mask bit and travel together, so a run never gets the
  // name of one layer with the character set of another.
  if (use & kCharFont) {
    std::memcpy(to.font_name, from.font_name, sizeof to.font_name);
    // The copy takes the bytes as they are; this terminator bounds the name even if the source
    // filled the whole array.
    to.font_name[kFontNameMax] = 0;
    to.font_family = from.font_family;
    to.font_charset = from.font_charset;
  }
  if (use & kCharSize) to.point_size = from.point_size;
  if (use & kCharColour) to.colour = from.colour;
  if (use & kCharBackground) to.background = from.background;
  if (use & kCharOffset) to.vertical_offset = from.vertical_offset;
  return taken | from.mask;
}

uint32_t Doc_MergeParaFormat(ParaFormatRecord& to, uint32_t taken, const ParaFormatRecord& from) {
  const uint32_t use = from.mask & ~taken;
  for (int i = 0; i < 9; ++i)
    if (use & (1u << i)) ParaFormat_Value(to, i) = ParaFormat_Value(from, i);
  if (use & kParaTabs) {
    // The count is clamped to the array, since later code loops over that many stops. All the
    // slots are copied whatever the count is.
    to.tab_count = std::clamp<int32_t>(from.tab_count, 0, kTabStopsMax);
    std::copy_n(from.tabs, kTabStopsMax, to.tabs);
  }
  for (int i = 0; i < 4; ++i)
    if (use & (kParaLeftBorder << i)) to.borders[i] = from.borders[i];
  if (use & kParaShading) to.shading = from.shading;
  if (use & kParaKeepTogether) to.keep_together = from.keep_together;
  if (use & kParaKeepWithNext) to.keep_with_next = from.keep_with_next;
  return taken | from.mask;
}

void Doc_ResolveCharFormat(const DocumentInstance& doc, CharRun& run, const CharStyleRecord& base) {
  ResolveRun(doc, run, base, true, run.resolved);
}

void Doc_ResolveParaFormat(const DocumentInstance& doc, ParaNode& para, const ParaFormatRecord& level_para,
                           const CharStyleRecord& level_char) {
  // The style or level fills the resolved format first. The paragraph's own overrides are then
  // merged with nothing taken, so each field they set wins. The character format left in the
  // paragraph is the base its runs need later.
  ParaBase(doc, para, level_para, level_char, para.resolved, para.level_format, para.char_format);
  Doc_MergeParaFormat(para.resolved, 0, para.own);
  para.resolved.size = sizeof(ParaFormatRecord);
}

void Doc_ResolveRecordFormats(const DocumentInstance& doc, DocRecord& record) {
  bool read = false;
  if (g_calls.read_level && doc.infobase) {
    record.level_format = {sizeof(LevelFormatRecord), 0, {}};
    record.level_para = Doc_NewParaFormat();
    record.level_char = Doc_NewCharFormat();
    read = g_calls.read_level(doc.infobase, &record.level_id, &record.level_format, &record.level_para,
                              &record.level_char) == 0;
  }
  // A failed read may have filled the three records in part, so all of them are replaced by the
  // window's defaults rather than only the missing fields.
  if (!read) {
    record.level_format = doc.default_level;
    record.level_para = doc.default_para;
    record.level_char = doc.default_char;
  }
  for (ParaNode& para : record.paragraphs) Doc_ResolveParaFormat(doc, para, record.level_para, record.level_char);
  // Runs never cross a paragraph end: each run takes the base of the
  // paragraph its first byte lies in.
  auto para = record.paragraphs.begin();
  // Needs at least one paragraph in the record. The walk moves both lists together: with
  // paragraphs of 5 and 7 bytes and runs of 5, 4 and 3, the runs start at 0, 5 and 9, so the first
  // takes paragraph one and the others paragraph two.
  uint32_t para_end = para->length, start = 0;
  for (CharRun& run : record.runs) {
    while (start >= para_end && std::next(para) != record.paragraphs.end()) para_end += (++para)->length;
    // Relies on the paragraph loop above, which filled this character format. Resolving runs first
    // would use stale bases.
    Doc_ResolveCharFormat(doc, run, para->char_format);
    start += run.length;
  }
  for (DocBlock& block : record.blocks)
    if (block.table) Doc_ResolveTableCells(*block.table);
}

void Doc_ResolveCellFormat(DocCell& cell, const DocTable& table, uint32_t column, uint32_t row) {
  CellFormatRecord& out = cell.computed;
  const CellFormatRecord& own = cell.own;
  out = Doc_NewCellFormat();
  out.mask = kCellResolved;
  out.height = (own.mask & kCellHeight) ? own.height : 0;
  out.value3 = (own.mask & kCellValue3) ? own.value3 : 0;
  // Each side falls back by itself: a cell may override its top border and still inherit the other
  // three from the table, as outer or inside borders according to its place.
  for (int side = 0; side < 4; ++side)
    out.borders[side] = (own.mask & kCellBorderBits[side]) ? own.borders[side]
                                                           : TableBorderFor(table, side, column, row, cell);
  out.shading = (own.mask & kCellShading) ? own.shading : table.format.shading;
  out.flag17 = (own.mask & kCellFlag17) ? own.flag17 : 0;
  out.flag18 = (own.mask & kCellFlag18) ? own.flag18 : 0;
}

void Doc_ResolveTableCells(DocTable& table) {
  // Guards the division by the column count below.
  if (table.columns == 0) return;
  uint32_t i = 0;
  for (DocCell& cell : table.cells) {
    // Covered cells are skipped but still counted, because the list holds every grid position row
    // by row. With 3 columns, index 7 is column 1 of row 2.
    if (!cell.covered) Doc_ResolveCellFormat(cell, table, i % table.columns, i / table.columns);
    ++i;
  }
}

// ---- Applying ----

void Doc_ApplyCharFormat(const DocumentInstance& doc, CharRun& run, const CharStyleRecord& base,
                         const CharStyleRecord& request) {
  CharStyleRecord would;
  // What the run would look like without its own overrides. A requested value equal to this needs
  // no override, so its bit is cleared; any other value is stored. If the layers give size 10,
  // asking for 10 removes an earlier override of 12.
  ResolveRun(doc, run, base, false, would);
  CharStyleRecord& own = run.own;
  own.size = sizeof(CharStyleRecord);
  const uint32_t req = request.mask;
  auto set = [&own](uint32_t bit, bool equal) { own.mask = equal ? own.mask & ~bit : own.mask | bit; };
  for (int i = 0; i < 8; ++i) {
    const uint32_t bit = 1u << i;
    if (!(req & bit)) continue;
    // Underline has more than two values; the other attributes are on or off.
    const uint8_t v = i == 2 ? request.attr[i] : uint8_t(request.attr[i] ? 1 : 0);
    const uint8_t w = i == 2 ? would.attr[i] : uint8_t(would.attr[i] ? 1 : 0);
    set(bit, v == w);
    if (v != w) own.attr[i] = v;
  }
  if (req & kCharFont) {
    // Only the names are compared, without regard to case; a request that differs just in family
    // or character set counts as equal and drops the override.
    const bool equal = uiutil::CompareNoCase(request.font_name, would.font_name, sizeof request.font_name) == 0;
    set(kCharFont, equal);
    if (!equal) {
      std::memcpy(own.font_name, request.font_name, sizeof own.font_name);
      own.font_name[kFontNameMax] = 0;
      own.font_family = request.font_family;
      own.font_charset = request.font_charset;
    }
  }
  auto value = [&](uint32_t bit, auto CharStyleRecord::*field) {
    if (!(req & bit)) return;
    const bool equal = request.*field == would.*field;
    set(bit, equal);
    if (!equal) own.*field = request.*field;
  };
  value(kCharSize, &CharStyleRecord::point_size);
  value(kCharColour, &CharStyleRecord::colour);
  value(kCharBackground, &CharStyleRecord::background);
  value(kCharOffset, &CharStyleRecord::vertical_offset);
  // `would` already holds all the layers, so merging the changed overrides on top gives the same
  // result as a full resolve without reading the definitions again.
  run.resolved = would;
  Doc_MergeCharFormat(run.resolved, 0, own);
}

void Doc_ApplyParaFormat(const DocumentInstance& doc, ParaNode& para, const ParaFormatRecord& level_para,
                         const CharStyleRecord& level_char, const ParaFormatRecord& request) {
  ParaFormatRecord base;
  // This also refreshes the paragraph's level format and base character format. Its runs are not
  // resolved here.
  ParaBase(doc, para, level_para, level_char, base, para.level_format, para.char_format);
  ParaFormatRecord& own = para.own;
  own.size = sizeof(ParaFormatRecord);
  const uint32_t req = request.mask;
  auto set = [&own](uint32_t bit, bool equal) { own.mask = equal ? own.mask & ~bit : own.mask | bit; };
  for (int i = 0; i < 9; ++i) {
    if (!(req & (1u << i))) continue;
    const bool equal = ParaFormat_Value(request, i) == ParaFormat_Value(base, i);
    set(1u << i, equal);
    if (!equal) ParaFormat_Value(own, i) = ParaFormat_Value(request, i);
  }
  if (req & kParaTabs) {
    const int32_t count = std::clamp<int32_t>(request.tab_count, 0, kTabStopsMax);
    // Only the stops in use are compared, so leftovers behind the count do not make two equal
    // lists look different.
    const bool equal = count == base.tab_count &&
                       std::memcmp(request.tabs, base.tabs, sizeof(TextTabStop) * static_cast<size_t>(count)) == 0;
    set(kParaTabs, equal);
    if (!equal) {
      own.tab_count = count;
      std::copy_n(request.tabs, kTabStopsMax, own.tabs);
    }
  }
  for (int i = 0; i < 4; ++i) {
    const uint32_t bit = kParaLeftBorder << i;
    if (!(req & bit)) continue;
    const TextBorder& a = request.borders[i];
    const TextBorder& b = base.borders[i];
    const bool equal = a.spacing == b.spacing && a.width == b.width && a.colour == b.colour;
    set(bit, equal);
    if (!equal) own.borders[i] = a;
  }
  if (req & kParaShading) {
    const bool equal = request.shading.kind == base.shading.kind && request.shading.colour == base.shading.colour;
    set(kParaShading, equal);
    if (!equal) own.shading = request.shading;
  }
  // Compares as true or false and stores 0 or 1, so a request of 5 against a base of 1 counts as
  // equal.
  auto flag = [&](uint32_t bit, uint8_t ParaFormatRecord::*field) {
    if (!(req & bit)) return;
    const bool equal = Flag(request.*field) == Flag(base.*field);
    set(bit, equal);
    if (!equal) own.*field = Flag(request.*field) ? 1 : 0;
  };
  flag(kParaKeepTogether, &ParaFormatRecord::keep_together);
  flag(kParaKeepWithNext, &ParaFormatRecord::keep_with_next);
  para.resolved = base;
  Doc_MergeParaFormat(para.resolved, 0, own);
  para.resolved.size = sizeof(ParaFormatRecord);
}

void Doc_ApplyCellFormat(DocCell& cell, const DocTable& table, uint32_t column, uint32_t row,
                         const CellFormatRecord& request) {
  CellFormatRecord& own = cell.own;
  own.size = sizeof(CellFormatRecord);
  const uint32_t req = request.mask;
  auto set = [&own](uint32_t bit, bool on) { own.mask = on ? own.mask | bit : own.mask & ~bit; };
  if (req & kCellHeight) {
    set(kCellHeight, request.height != 0);
    // The value is stored even when it is 0 and the bit is cleared; the mask decides whether
    // Doc_ResolveCellFormat uses it.
    own.height = request.height;
  }
  if (req & kCellValue3) {
    set(kCellValue3, request.value3 != 0);
    own.value3 = request.value3;
  }
  for (int side = 0; side < 4; ++side) {
    const uint32_t bit = kCellBorderBits[side];
    if (!(req & bit)) continue;
    // Spacing is left out of this comparison: a border that matches the table's in width and
    // colour clears the override, and the cell goes on following the table.
    const bool equal = Border_SameAs(request.borders[side], TableBorderFor(table, side, column, row, cell), true);
    set(bit, !equal);
    if (!equal) own.borders[side] = request.borders[side];
  }
  if (req & kCellShading) {
    const bool equal = Shading_SameAs(request.shading, table.format.shading);
    set(kCellShading, !equal);
    if (!equal) own.shading = request.shading;
  }
  if (req & kCellFlag17) {
    set(kCellFlag17, request.flag17 != 0);
    own.flag17 = request.flag17 ? 1 : 0;
  }
  if (req & kCellFlag18) {
    set(kCellFlag18, request.flag18 != 0);
    own.flag18 = request.flag18 ? 1 : 0;
  }
  Doc_ResolveCellFormat(cell, table, column, row);
}

void Doc_ApplyTableFormat(DocTable& table, const TableFormatRecord& request) {
  TableFormatRecord& f = table.format;
  const uint32_t req = request.mask;
  auto set = [&f](uint32_t bit, bool on) { f.mask = on ? f.mask | bit : f.mask & ~bit; };
  if (req & kTableColumns) {
    // Clamped before the copy below, which uses the count as its length.
    f.column_count = std::clamp<int32_t>(request.column_count, 0, kTableColumnsMax);
    set(kTableColumns, f.column_count != 0);
    std::copy_n(request.column_widths, f.column_count, f.column_widths);
  }
  if (req & kTableAlignment) {
    f.alignment = request.alignment;
    set(kTableAlignment, f.alignment != 0);
  }
  // Bits 4 to 9: the cell margins and spacing have their defaults (108 and
  // 32 twips), the indents 0; a default value is no setting.
  constexpr int32_t kDefaults[6] = {108, 32, 32, 32, 0, 0};
  for (int i = 0; i < 6; ++i) {
    const uint32_t bit = kTableGap << i;
    if (!(req & bit)) continue;
    // Stored even when it equals the default and the bit goes off, because LayoutTable reads these
    // values without looking at the mask.
    f.values[i] = request.values[i];
    set(bit, request.values[i] != kDefaults[i]);
  }
  for (int i = 0; i < 6; ++i) {
    const uint32_t bit = kBoxBorderBits[i];
    if (!(req & bit)) continue;
    // Zero width is how a request removes a border. The stored width must be zeroed too, since
    // TableBorderFor hands borders to the cells without testing the table's mask.
    if (request.borders[i].width == 0) {
      set(bit, false);
      f.borders[i].width = 0;
    } else {
      set(bit, true);
      f.borders[i] = request.borders[i];
    }
  }
  if (req & kTableShading) {
    if (request.shading.kind == 0) {
      set(kTableShading, false);
      f.shading.kind = 0;
    } else {
      set(kTableShading, true);
      f.shading = request.shading;
    }
  }
  // Cells inherit borders and shading from the table, so their computed formats would be stale
  // without this.
  Doc_ResolveTableCells(table);
}

bool Border_SameAs(const TextBorder& a, const TextBorder& b, bool ignore_spacing) {
  if (a.width != b.width) return false;
  if (!ignore_spacing && a.spacing != b.spacing) return false;
  // Two borders of zero width are the same whatever their colours, as neither shows.
  return a.width == 0 || a.colour == b.colour;
}

bool Shading_SameAs(const TextShading& a, const TextShading& b) {
  return a.kind == b.kind && (a.kind == 0 || a.colour == b.colour);
}

}  // namespace kelto::ctl
