// The Document's layout on the Liberation metrics at 96 zoomed pixels per
// inch: words, cuts, tabs and their stops, alignment and justification,
// line spacing, hidden text, table columns and rows, object sizes, and the
// incremental layout after an edit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/core/obj_wrapper.h"
#include "controls/document/doc_object.h"
#include "controls/tests/doc_fixture.h"
#include "lib/uiutil/uiutil.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ctl::testing;

class LayoutTest : public DocFixture {};

TEST_F(LayoutTest, AWordWiderThanTheLineIsCutKeepingAtLeastOneCharacter) {
  for (int32_t twips : {450, 15}) {
    Doc_FreeRecords(*doc_);
    ParaFormatRecord p = ParaFormat(kParaFourth);
    p.fourth = twips;
    const DocRecord& r = Add({Para(p), Text("WWWWWWWWWW")});
    const int32_t right = Doc_PxX(*doc_, twips);
    const auto lines = Lines(r);
    ASSERT_GE(lines.size(), 2u) << twips;
    // As many as fit (x + width < right), at least one.
    uint32_t n = 10;
    while (n > 1 && Width(std::string(n, 'W')) >= right) --n;
    EXPECT_EQ(lines[0]->length, n) << twips;
    EXPECT_GE(lines[0]->length, 1u);
    uint32_t total = 0;
    for (const DocLine* l : lines) total += l->length;
    EXPECT_EQ(total, r.length);
  }
}

TEST_F(LayoutTest, TabStopsDefaultsLimitsAndPendingKinds) {
  // Without stops the next half inch strictly beyond x: at 96 px per inch a
  // tab at 0 goes to 48, at 48 to 96 and at 50 to 96.
  struct Case {
    int32_t indent_twips;
    int32_t stop;
  };
  for (const Case& c : {Case{0, 48}, Case{720, 96}, Case{750, 96}}) {
    Doc_FreeRecords(*doc_);
    ParaFormatRecord p = ParaFormat(kParaLeftIndent);
    p.left_indent = c.indent_twips;
    const DocRecord& r = Add({Para(p), kTab, Text("x")});
    const DocLine& line = r.lines.front();
    ASSERT_EQ(line.tabs.size(), 1u);
    EXPECT_EQ(line.start_x + line.tabs[0].width, c.stop) << c.indent_twips;
    EXPECT_EQ(line.tabs[0].kind, 0);
  }

  // A right tab at 1440 twips: the text after it ends at 96; a centre tab
  // centres it there; a decimal tab puts the decimal character there. The
  // middle (32766) and right (32767) positions follow the line.
  const int32_t w12 = Width("12"), w3 = Width("3"), wdot = Width(".");
  struct Kind {
    uint8_t kind;
    int32_t position;
    int32_t width;
  };
  const int32_t right = 600 - 2 * doc_->gutter;
  for (const Kind& k : {Kind{2, 1440, 96 - w12 - wdot - w3}, Kind{1, 1440, 96 - (w12 + wdot + w3) / 2},
                        Kind{3, 1440, 96 - w12}, Kind{2, 32766, right / 2 - w12 - wdot - w3},
                        Kind{2, 32767, right - w12 - wdot - w3}}) {
    Doc_FreeRecords(*doc_);
    ParaFormatRecord p = ParaFormat(kParaTabs);
    p.tab_count = 1;
    p.tabs[0].position = k.position;
    p.tabs[0].kind = k.kind;
    const DocRecord& r = Add({Para(p), kTab, Text("12.3")});
    ASSERT_EQ(r.lines.front().tabs.size(), 1u);
    EXPECT_EQ(r.lines.front().tabs[0].width, k.width) << int(k.kind) << " at " << k.position;
  }
}

TEST_F(LayoutTest, ATabAtTheRightLimitAndTheFortyFirstTabStartNewLines) {
  // Spaces take the line past its right limit without ending it; the tab
  // then goes to the next line, where it is the first thing.
  ParaFormatRecord narrow = ParaFormat(kParaFourth);
  narrow.fourth = 300;  // 20 px
  const DocRecord& r = Add({Para(narrow), Text("          "), kTab, Text("x")});
  auto lines = Lines(r);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]->length, 10u);
  ASSERT_EQ(lines[1]->tabs.size(), 1u);
  EXPECT_EQ(lines[1]->tabs[0].width, 20);  // limited to the right limit

  // In a centred paragraph each tab is 12 px: forty fit, the 41st wraps.
  Doc_FreeRecords(*doc_);
  ParaFormatRecord centred = ParaFormat(kParaAlignment);
  centred.alignment = 1;
  std::vector<El> els{Para(centred)};
  for (int i = 0; i < 41; ++i) els.push_back(kTab);
  els.push_back(Text("x"));
  const DocRecord& t = Add(els);
  lines = Lines(t);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]->tabs.size(), 40u);
  EXPECT_EQ(lines[0]->length, 40u);
  EXPECT_EQ(lines[1]->tabs.size(), 1u);
  for (const DocTab& tab : lines[0]->tabs) EXPECT_EQ(tab.width, 12);
}

TEST_F(LayoutTest, AlignmentCentresOnWordsAndJustifiesOnlyFullLines) {
  const int32_t right = 600 - 2 * doc_->gutter;
  ParaFormatRecord centred = ParaFormat(kParaAlignment);
  centred.alignment = 1;
  const DocRecord& c = Add({Para(centred), Text("ab   ")});
  EXPECT_EQ(c.lines.front().start_x, (right - Width("ab")) / 2);
  // Trailing spaces and the record end still count in the width.
  EXPECT_EQ(c.lines.front().width, Width("ab   ") + 12);

  ParaFormatRecord right_aligned = ParaFormat(kParaAlignment);
  right_aligned.alignment = 2;
  Doc_FreeRecords(*doc_);
  const DocRecord& ra = Add({Para(right_aligned), Text("ab")});
  EXPECT_EQ(ra.lines.front().start_x, right - Width("ab"));

  // Justified: the full lines stretch their spaces before the last word;
  // the last line and a line ended by a line break do not.
  Doc_FreeRecords(*doc_);
  ParaFormatRecord just = ParaFormat(kParaAlignment | kParaFourth);
  just.alignment = 3;
  just.fourth = 1440;  // 96 px
  const DocRecord& j = Add({Para(just), Text("aa bb cc dd ee ff gg hh ii"), kBreak, Text("jj kk"), kParaEnd,
                            Text("z")});
  const auto lines = Lines(j);
  ASSERT_GE(lines.size(), 4u);
  const DocLine& full = *lines[0];
  EXPECT_EQ(full.justified, 1);
  const int spaces = full.drawn_spaces - full.stretch_first;
  ASSERT_GT(spaces, 0);
  // The free width is shared out exactly: the quotient each, one more for
  // the first (free mod n).
  int32_t words = 0;
  {
    DocTextIndex index(const_cast<DocRecord&>(j));
    DocLinePositions pos;
    Doc_LinePositions(*doc_, index, full, 0, pos);
    // The last word ends at the right limit.
    std::string text = j.Text().substr(0, full.length);
    size_t last_char = text.find_last_not_of(' ');
    words = pos.x[last_char + 1];
  }
  EXPECT_EQ(words, 96);
  size_t k = 0;
  for (; k < lines.size(); ++k)
    if (lines[k]->flags & kLineLast) break;
  ASSERT_LT(k, lines.size());
  EXPECT_EQ(lines[k]->justified, 0);       // the paragraph's last line
  EXPECT_EQ(lines[k - 1]->justified, 0);  // "ii" ends with the line break
  EXPECT_EQ(lines[k - 1]->flags & kLineLast, 0u);
}

TEST_F(LayoutTest, LineSpacingMultipliesTheTextHeight) {
  struct Case {
    int32_t spacing;
    int32_t height;
  };
  // A minimum height of 300 twips makes a 20-pixel line.
  for (const Case& c : {Case{0, 20}, Case{1, 20}, Case{1 + 128 * 256, 30}, Case{2, 40}, Case{1 + 64 * 256, 25}}) {
    Doc_FreeRecords(*doc_);
    ParaFormatRecord p = ParaFormat(kParaLineSpacing | kParaLineMultiple);
    p.line_spacing = 300;
    p.line_multiple = c.spacing;
    const DocRecord& r = Add({Para(p), Text("x")});
    EXPECT_EQ(r.lines.front().height, c.height) << c.spacing;
    EXPECT_EQ(r.height, c.height) << c.spacing;
  }
  // Space before and after go to the first and last lines.
  Doc_FreeRecords(*doc_);
  ParaFormatRecord p = ParaFormat(kParaSpaceBefore | kParaSpaceAfter | kParaLineSpacing);
  p.space_before = 150;  // 10 px
  p.space_after = 75;    // 5 px
  p.line_spacing = 300;
  const DocRecord& r = Add({Para(p), Text("x")});
  EXPECT_EQ(r.lines.front().space_above, 10);
  EXPECT_EQ(r.lines.front().space_below, 5);
  EXPECT_EQ(r.lines.front().height, 35);
}

TEST_F(LayoutTest, HiddenTextTakesNoRoomUnlessShown) {
  CharStyleRecord hidden = Doc_NewCharFormat();
  hidden.mask = kCharHidden;
  hidden.attr[4] = 1;
  CharStyleRecord plain = Doc_NewCharFormat();
  const DocRecord& r = Add({Text("ab"), Chars(hidden), Text("cd"), Chars(plain), Text("e")});
  EXPECT_EQ(r.lines.front().width, Width("abe") + 12);
  EXPECT_EQ(r.lines.front().length, r.length);  // hidden characters counted in the length
  doc_->display |= kDocShowHidden;
  Doc_RelayoutView(*doc_);
  EXPECT_EQ(r.lines.front().width, Width("abcde") + 12);
}

TEST_F(LayoutTest, TableColumnsFromGivenWidthsShares) {
  // Widths 1440 and -5000 (half of what the fixed columns leave); a third
  // column gets a tenth of the table's room.
  TableFormatRecord f = Doc_NewTableFormat();
  f.mask = kTableColumns;
  f.column_count = 2;
  f.column_widths[0] = 1440;
  f.column_widths[1] = -5000;
  const DocRecord& r = Add({kTableBegin, {kFifTableFormat, reinterpret_cast<intptr_t>(&f), 0}, Text("a"), kCell,
                            Text("b"), kCell, Text("c"), kTableEnd});
  const DocTable* t = nullptr;
  for (const DocBlock& b : r.blocks)
    if (b.table) t = b.table.get();
  ASSERT_NE(t, nullptr);
  const int32_t p = (108 * 96 + 1439) / 1440;  // the default cell margin, 8 px
  const int32_t room = 600 - 2 * doc_->gutter + 2 * p;
  const int32_t rest = room - 96;
  EXPECT_EQ(t->column_widths, (std::vector<int32_t>{96, rest / 2, room / 10}));
  EXPECT_EQ(t->left, -p);
  // Cells break their text in their column less both margins.
  EXPECT_EQ(t->cells.front().text_width, 96 - 2 * p);

  // Centred: the table moves right by half of what it leaves.
  Doc_FreeRecords(*doc_);
  f.mask |= kTableAlignment;
  f.alignment = kTableAlignCentre;
  f.column_count = 1;
  const DocRecord& c = Add({kTableBegin, {kFifTableFormat, reinterpret_cast<intptr_t>(&f), 0}, Text("a"), kTableEnd});
  for (const DocBlock& b : c.blocks)
    if (b.table) {
      EXPECT_EQ(b.table->left, (room - 96) / 2 - p);
    }
}

TEST_F(LayoutTest, RowsShareTheNeedOfASpanningCell) {
  // A cell spanning two rows that needs 101 px (its minimum height) makes
  // them 51 and 50.
  CellFormatRecord tall = Doc_NewCellFormat();
  tall.mask = kCellHeight;
  tall.height = 1515;  // 101 px
  const DocRecord& r = Add({kTableBegin, Span(0, 1), {kFifCellFormat, reinterpret_cast<intptr_t>(&tall), 0}, kCell,
                            kRow, kTableEnd});
  const DocTable* t = nullptr;
  const DocBlock* block = nullptr;
  for (const DocBlock& b : r.blocks)
    if (b.table) {
      t = b.table.get();
      block = &b;
    }
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows, 2u);
  EXPECT_EQ(t->row_heights, (std::vector<int32_t>{51, 50}));
  EXPECT_EQ(block->height, 101 + t->space_above + t->space_below);
  // Top alignment: the bottom offset takes what the content leaves.
  const DocCell& cell = t->cells.front();
  EXPECT_EQ(cell.top_offset + cell.content_height + cell.bottom_offset, 101);
}

// A handler that takes any size and whose natural size the test sets.
int32_t g_natural_w = 1440, g_natural_h = 720;
int32_t g_asked_w = 0, g_asked_h = 0;

TEST_F(LayoutTest, ObjectsKeepTheirProportionsAndAMissingOneIsAFramedQuarterInch) {
  uiutil::UiLib_AttachLibrary();
  ObjectHandler handler{};
  handler.get_size = [](tagOBJECT, int32_t* w, int32_t* h) {
    *w = g_natural_w;
    *h = g_natural_h;
    return int32_t{0};
  };
  handler.set_size = [](tagOBJECT, int32_t w, int32_t h) {
    g_asked_w = w;
    g_asked_h = h;
    return int32_t{0};
  };
  handler.set_palette = [](tagOBJECT, ui::HPALETTE) {};
  handler.destroy = [](tagOBJECT) {};
  struct Case {
    uint32_t set_w, set_h;
    int32_t nat_w, nat_h;
    int32_t px_w, px_h;
  };
  for (const Case& c : {Case{720, 0, 1440, 720, 48, 24}, Case{0, 720, 1440, 720, 96, 48},
                        Case{40000, 0, 1440, 2880, 2667, 2112}, Case{0, 0, 1440, 720, 96, 48},
                        Case{360, 1440, 1440, 720, 24, 96}}) {
    g_natural_w = c.nat_w;
    g_natural_h = c.nat_h;
    DocObjectItem item;
    item.wrapper = Wrapper_Make(&handler, nullptr, nullptr);
    ASSERT_NE(item.wrapper, nullptr);
    item.flags |= kObjLoaded;
    item.width_twips = c.nat_w;
    item.height_twips = c.nat_h;
    item.placement.first = c.set_w;
    item.placement.second = c.set_h;
    item.placement.borders[0].width = 15;   // 1 px each side
    item.placement.borders[2].width = 15;
    item.placement.borders[1].spacing = 30;  // 2 px above
    Doc_SizeObject(*doc_, item);
    EXPECT_EQ(item.width_px, c.px_w) << c.set_w << "x" << c.set_h;
    EXPECT_EQ(item.height_px, c.px_h) << c.set_w << "x" << c.set_h;
    EXPECT_EQ(item.box_width, c.px_w + 2);
    EXPECT_EQ(item.box_height, c.px_h + 2);
  }
  // The handler is told the size at the zoom.
  SetZoom(150);
  g_natural_w = 1440;
  g_natural_h = 720;
  {
    DocObjectItem item;
    item.wrapper = Wrapper_Make(&handler, nullptr, nullptr);
    item.flags |= kObjLoaded;
    item.width_twips = 1440;
    item.height_twips = 720;
    item.placement.first = 720;
    Doc_SizeObject(*doc_, item);
    EXPECT_EQ(g_asked_w, 1080);
    EXPECT_EQ(g_asked_h, 540);
    EXPECT_EQ(item.width_px, 72);
  }
  SetZoom(100);

  // Without an infobase the object cannot be loaded: the placeholder, a
  // quarter inch square that keeps its size, taller than the text.
  static const tagNFOID id{{9, 0, 0, 0}};
  static ObjectPlacementRecord placement{};
  placement.size = sizeof placement;
  placement.first = 2880;  // refused: the placeholder keeps its own size
  const DocRecord& r = Add({Text("a"), {kFifObject, reinterpret_cast<intptr_t>(&id), reinterpret_cast<intptr_t>(&placement)},
                            Text("b")});
  const DocObjectItem* object = nullptr;
  for (const CharRun& run : r.runs)
    if (run.object) object = run.object.get();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->wrapper, PlaceholderObject_Get());
  EXPECT_EQ(object->width_px, 24);
  EXPECT_EQ(object->height_px, 24);
  EXPECT_EQ(r.lines.front().width, Width("ab") + 24 + 12);
  EXPECT_GE(r.lines.front().ascent + r.lines.front().descent, 24);
  uiutil::UiLib_DetachLibrary();
}

// ---- The layout after an edit ----

// Inserts (or, with an empty string, removes `remove` bytes) at the offset
// as the edit primitives do: every list keeps its lengths adding up, the
// line holding the offset taking the change.
void Edit(DocRecord& r, uint32_t at, const std::string& insert, uint32_t remove = 0) {
  std::string text = r.Text();
  text.replace(at, remove, insert);
  ASSERT_LE(text.size(), kDocChunkBytes);
  r.chunks.front().used = static_cast<uint32_t>(text.size());
  std::memcpy(r.chunks.front().text, text.data(), text.size());
  const int32_t delta = static_cast<int32_t>(insert.size()) - static_cast<int32_t>(remove);
  r.length += delta;
  auto adjust = [&](auto& list) {
    uint32_t off = 0;
    for (auto& item : list) {
      if (at < off + item.length || &item == &list.back()) {
        item.length += delta;
        return;
      }
      off += item.length;
    }
  };
  adjust(r.runs);
  adjust(r.paragraphs);
  adjust(r.blocks);
  adjust(r.lines);
}

std::string Breaks(const DocRecord& r) {
  std::string s;
  for (const DocLine& l : r.lines)
    s += std::to_string(l.length) + "/" + std::to_string(l.start_x + l.width) + "/" + std::to_string(l.height) + " ";
  return s;
}

TEST_F(LayoutTest, AOneCharacterEditBreaksAtMostTwoLinesAndMatchesAFullLayout) {
  const char* words =
      "Now faith is the substance of things hoped for, the evidence of things not seen. For by it the elders "
      "obtained a good report. Through faith we understand that the worlds were framed by the word.";
  ParaFormatRecord p = ParaFormat(kParaFourth);
  p.fourth = 3600;  // 240 px: several lines
  DocRecord& r = Add({Para(p), Text(words), kParaEnd, Text("After.")});
  ASSERT_GE(r.lines.size(), 5u);
  // Offsets: in the middle of the third line, and at the start of a line.
  auto line_start = [&](size_t k) {
    uint32_t off = 0;
    auto it = r.lines.begin();
    for (size_t i = 0; i < k; ++i) off += (it++)->length;
    return off;
  };
  struct Case {
    const char* name;
    uint32_t at;
    std::string insert;
    uint32_t remove;
    uint64_t most;  // lines broken at most
  };
  const uint32_t mid = line_start(2) + 5, start3 = line_start(3);
  // A space at a line's start joins the line before (spaces never end a
  // line), so the line it left is broken again too.
  for (const Case& c : {Case{"a letter inside a line", mid, "x", 0, 2}, Case{"a letter removed", mid, "", 1, 2},
                        Case{"a space at a line's start", start3, " ", 0, 3}}) {
    Edit(r, c.at, c.insert, c.remove);
    doc_->caret_end = &r;
    doc_->caret_offset = c.at;
    const uint64_t before = doc_->lines_broken;
    Doc_Reformat(*doc_, r.page_index, c.at + static_cast<uint32_t>(c.insert.size()), kReformatText);
    EXPECT_LE(doc_->lines_broken - before, c.most) << c.name;
    const std::string incremental = Breaks(r);
    const int32_t height = r.height;
    Doc_LayoutRecord(*doc_, r);
    EXPECT_EQ(incremental, Breaks(r)) << c.name;
    EXPECT_EQ(height, r.height) << c.name;
  }

  // A word long enough to move to the next line, and one deleted so that
  // the paragraph loses a line: the heights follow.
  const size_t lines_before = r.lines.size();
  const int32_t height_before = r.height;
  const uint32_t at = line_start(1);
  const std::string removed = r.Text().substr(at, line_start(2) - at);
  Edit(r, at, "", static_cast<uint32_t>(removed.size()));
  doc_->caret_offset = at;
  Doc_Reformat(*doc_, r.page_index, at, kReformatText);
  const std::string incremental = Breaks(r);
  const int32_t height = r.height;
  Doc_LayoutRecord(*doc_, r);
  EXPECT_EQ(incremental, Breaks(r));
  EXPECT_EQ(height, r.height);
  EXPECT_LT(r.lines.size(), lines_before);
  EXPECT_LT(r.height, height_before);
}

}  // namespace
}  // namespace kelto::ctl
