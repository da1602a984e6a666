// Drawing the Document into a recording DC: text written at the layout's
// x with the layout's widths, tab leaders, hits in the highlight colours,
// justified spaces, the selection inverted to the line's width, held table
// header rows while scrolling, scrolls that move pixels or repaint, the
// pixels below an edit moved instead of painted, and the placeholder box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controls/tests/doc_fixture.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ctl::testing;
using namespace kelto::ui;

class PaintTest : public DocFixture {
 protected:
  // The view painted whole into a fresh recording.
  std::vector<std::string> PaintAll(RecordingScope& rec) {
    rec.Clear();
    Doc_Paint(*doc_, doc_->view);
    return rec.Calls();
  }
  static std::string Join(const std::vector<int32_t>& v) {
    std::string s;
    for (int32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
  }
  std::string Widths(const std::string& text) {
    std::vector<int32_t> w;
    const FontCacheEntry& f = Font();
    for (unsigned char c : text) w.push_back(f.widths[c]);
    return Join(w);
  }
  // The ExtTextOut calls that write `text` exactly.
  static std::vector<std::string> Writes(const std::vector<std::string>& calls, const std::string& text) {
    std::vector<std::string> v;
    for (const std::string& c : calls)
      if (c.rfind("ExtTextOut(", 0) == 0 && c.find(",\"" + text + "\",") != std::string::npos) v.push_back(c);
    return v;
  }
  // x and y of an ExtTextOut line.
  static std::pair<int, int> At(const std::string& call) {
    int x = 0, y = 0;
    std::sscanf(call.c_str(), "ExtTextOut(%d,%d", &x, &y);
    return {x, y};
  }
};

TEST_F(PaintTest, TextStandsAtTheLayoutsXWithItsWidthsAndTabsShowTheirLeaders) {
  ParaFormatRecord p = ParaFormat(kParaTabs);
  p.tab_count = 2;
  p.tabs[0] = {1440, 0x20, {}};  // left, dots
  p.tabs[1] = {2880, 0x30, {}};  // left, hyphen and space
  const DocRecord& r = Add({Para(p), Text("ab"), kTab, Text("cd"), kTab, Text("e")});
  RecordingScope rec(*doc_, kWidth, kHeight);
  const auto calls = PaintAll(rec);
  const DocLine& line = r.lines.front();
  const int baseline = line.space_above + line.ascent;
  auto ab = Writes(calls, "ab");
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(At(ab[0]), std::make_pair(doc_->gutter, baseline));
  EXPECT_NE(ab[0].find("[" + Widths("ab") + "]"), std::string::npos) << ab[0];
  auto cd = Writes(calls, "cd");
  ASSERT_EQ(cd.size(), 1u);
  EXPECT_EQ(At(cd[0]).first, doc_->gutter + 96);
  EXPECT_EQ(At(Writes(calls, "e").at(0)).first, doc_->gutter + 192);
  // The leaders fill each tab, clipped to it.
  bool dots = false, dashes = false;
  const int32_t tab0 = doc_->gutter + Width("ab"), tab1 = doc_->gutter + 96 + Width("cd");
  for (const std::string& c : calls) {
    if (c.rfind("ExtTextOut(", 0) != 0) continue;
    if (c.find("\"....") != std::string::npos) {
      dots = true;
      EXPECT_EQ(At(c).first, tab0) << c;
      EXPECT_NE(c.find("{" + std::to_string(tab0) + ","), std::string::npos) << c;
      EXPECT_NE(c.find("," + std::to_string(doc_->gutter + 96) + ","), std::string::npos) << c;
    }
    if (c.find("\"- - ") != std::string::npos) {
      dashes = true;
      EXPECT_EQ(At(c).first, tab1) << c;
    }
  }
  EXPECT_TRUE(dots);
  EXPECT_TRUE(dashes);
}

TEST_F(PaintTest, HitsShowInTheHighlightColoursOnScreenAndTheirOwnWhenPrinting) {
  Add({Text("plain "), {kFifHit, 1}, Text("found"), {kFifHit, 0}, Text(" after")});
  RecordingScope rec(*doc_, kWidth, kHeight);
  auto colour_before = [](const std::vector<std::string>& calls, const std::string& text, const char* setter) {
    std::string last;
    for (const std::string& c : calls) {
      if (c.rfind(std::string(setter) + "(", 0) == 0) last = c;
      if (c.rfind("ExtTextOut(", 0) == 0 && c.find("\"" + text + "\"") != std::string::npos) return last;
    }
    return std::string();
  };
  auto hex = [](COLORREF c) {
    char b[16];
    std::snprintf(b, sizeof b, "#%06X", c & 0xFFFFFF);
    return std::string(b);
  };
  auto calls = PaintAll(rec);
  EXPECT_EQ(colour_before(calls, "found", "SetBkColor"), "SetBkColor(" + hex(GetSysColor(COLOR_HIGHLIGHT)) + ")");
  EXPECT_EQ(colour_before(calls, "found", "SetTextColor"),
            "SetTextColor(" + hex(GetSysColor(COLOR_HIGHLIGHTTEXT)) + ")");
  EXPECT_EQ(colour_before(calls, "plain ", "SetTextColor"), "SetTextColor(" + hex(GetSysColor(COLOR_WINDOWTEXT)) + ")");
  doc_->display |= kDocPrinting;
  calls = PaintAll(rec);
  EXPECT_EQ(colour_before(calls, "found", "SetTextColor"), "SetTextColor(" + hex(GetSysColor(COLOR_WINDOWTEXT)) + ")");
  doc_->display &= ~kDocPrinting;
}

TEST_F(PaintTest, JustifiedSpacesStretchBeforeTheLastWordAndTrailingOnesAreNotDrawn) {
  ParaFormatRecord p = ParaFormat(kParaAlignment | kParaFourth);
  p.alignment = 3;
  p.fourth = 1440;  // 96 px
  const DocRecord& r = Add({Para(p), Text("aa bb cc dd ee ff gg")});
  const DocLine& line = r.lines.front();
  ASSERT_EQ(line.justified, 1);
  RecordingScope rec(*doc_, kWidth, kHeight);
  const auto calls = PaintAll(rec);
  const std::string first = r.Text().substr(0, line.length);
  const std::string drawn = first.substr(0, first.find_last_not_of(' ') + 1);
  auto w = Writes(calls, drawn);
  ASSERT_EQ(w.size(), 1u) << drawn;
  // The widths: each stretched space its width plus the extra, the first
  // ones one pixel more.
  std::vector<int32_t> expected;
  int space = 0;
  const FontCacheEntry& f = Font();
  for (unsigned char c : drawn) {
    int32_t width = f.widths[c];
    if (c == ' ') {
      width += line.extra_per_space + (space < line.extra_bound ? 1 : 0);
      ++space;
    }
    expected.push_back(width);
  }
  EXPECT_NE(w[0].find("[" + Join(expected) + "]"), std::string::npos) << w[0];
  int32_t sum = 0;
  for (int32_t x : expected) sum += x;
  EXPECT_EQ(sum, 96);  // the last word ends at the right limit
  // No output writes the space after "dd" (the line's trailing space).
  for (const std::string& c : calls)
    if (c.rfind("ExtTextOut(", 0) == 0) {
      EXPECT_EQ(c.find(drawn + " "), std::string::npos) << c;
    }
}

TEST_F(PaintTest, ASelectionPastALinesEndInvertsToTheLinesWidth) {
  ParaFormatRecord p = ParaFormat(kParaFourth);
  p.fourth = 1440;
  DocRecord& r = Add({Para(p), Text("aa bb cc dd ee ff gg hh")});
  const auto lines = Lines(r);
  ASSERT_GE(lines.size(), 2u);
  // From the third character of the first line into the second.
  doc_->anchor_end = doc_->caret_end = &r;
  doc_->anchor_offset = 2;
  doc_->caret_offset = lines[0]->length + 2;
  RecordingScope rec(*doc_, kWidth, kHeight);
  const auto inverts = [&] {
    PaintAll(rec);
    return rec.Only("InvertRect");
  }();
  ASSERT_EQ(inverts.size(), 2u);
  const int32_t g = doc_->gutter;
  const DocLine& l0 = *lines[0];
  const DocLine& l1 = *lines[1];
  auto rect = [](int l, int t, int r, int b) {
    return "InvertRect({" + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(r) + "," +
           std::to_string(b) + "})";
  };
  EXPECT_EQ(inverts[0], rect(g + l0.start_x + Width("aa"), 0, g + l0.start_x + l0.width, l0.height));
  EXPECT_EQ(inverts[1], rect(g + l1.start_x, l0.height, g + l1.start_x + Width(r.Text().substr(l0.length, 2)),
                             l0.height + l1.height));
  // Not shown: nothing inverted.
  doc_->edit_flags &= ~1u;
  PaintAll(rec);
  EXPECT_TRUE(rec.Only("InvertRect").empty());
}

TEST_F(PaintTest, HeldHeaderRowsStayAtTheTopWhileScrollingThroughATable) {
  std::vector<El> els{Text("Before the table."), kTableBegin, Span(0, 0, kHeaderRow), Text("Head1"), kCell,
                      Text("HeadB"), kRow, Span(0, 0, kHeaderRow), Text("Head2"), kCell, Text("HeadC"), kRow};
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("Row" + std::to_string(i));
  for (int i = 0; i < 40; ++i) {
    els.push_back(Text(names[i].c_str()));
    els.push_back(kCell);
    els.push_back(Text("x"));
    els.push_back(i + 1 < 40 ? kRow : kTableEnd);
  }
  els.push_back(Text("After the table."));
  const DocRecord& r = Add(els);
  const DocBlock* block = nullptr;
  int32_t block_top = 0, y = 0;
  for (const DocBlock& b : r.blocks) {
    if (b.table) {
      block = &b;
      block_top = y;
    }
    y += b.height;
  }
  ASSERT_NE(block, nullptr);
  const DocTable& t = *block->table;
  ASSERT_EQ(t.header_rows, 2u);
  ASSERT_GT(block->height, 2 * kHeight);
  RecordingScope rec(*doc_, kWidth, kHeight);
  PaintAll(rec);
  // Scrolled into the table: both header rows are painted again at the
  // view's top, below the space above the table.
  const int32_t dy = block_top + 3 * t.row_heights[2] * 4;
  rec.Clear();
  ASSERT_EQ(Doc_ScrollView(*doc_, 0, dy, true), 1);
  auto calls = rec.Calls();
  auto head1 = Writes(calls, "Head1"), head2 = Writes(calls, "Head2");
  ASSERT_FALSE(head1.empty());
  ASSERT_FALSE(head2.empty());
  const int32_t row0_baseline_min = t.space_above;
  EXPECT_GE(At(head1.back()).second, row0_baseline_min);
  EXPECT_LT(At(head1.back()).second, t.space_above + t.row_heights[0]);
  EXPECT_GE(At(head2.back()).second, t.space_above + t.row_heights[0]);
  EXPECT_LT(At(head2.back()).second, t.space_above + t.row_heights[0] + t.row_heights[1]);
  // The rows under them are clipped below the held rows: painting the
  // whole view writes each header once, at the top.
  calls = PaintAll(rec);
  EXPECT_EQ(Writes(calls, "Head1").size(), 1u);
  // At the table's end the header rows go up with the last row: 10 px past
  // the point where they meet the table's bottom, they stand 10 px higher.
  const int32_t held_y = At(Writes(calls, "Head1")[0]).second;
  const int32_t header_h = t.row_heights[0] + t.row_heights[1];
  const int32_t target = block_top + block->height - t.space_below - header_h + 10;
  ASSERT_EQ(Doc_ScrollView(*doc_, 0, target - doc_->view.top, true), 1);
  calls = PaintAll(rec);
  head1 = Writes(calls, "Head1");
  ASSERT_EQ(head1.size(), 1u);
  EXPECT_EQ(At(head1[0]).second, held_y - t.space_above - 10);
}

TEST_F(PaintTest, ScrollingMovesPixelsOrRepaintsTheWholeView) {
  std::vector<El> els;
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("Line " + std::to_string(i));
  for (int i = 0; i < 60; ++i) {
    els.push_back(Text(lines[i].c_str()));
    els.push_back(kParaEnd);
  }
  Add(els);
  RecordingScope rec(*doc_, kWidth, kHeight);
  // Both amounts limited to 0: nothing moves or paints.
  rec.Clear();
  EXPECT_EQ(Doc_ScrollView(*doc_, 0, -50, true), 0);
  EXPECT_EQ(Doc_ScrollView(*doc_, -10, 0, true), 0);
  EXPECT_TRUE(rec.Calls().empty());
  // One direction: the pixels move and only the uncovered strip is painted.
  rec.Clear();
  EXPECT_EQ(Doc_ScrollView(*doc_, 0, 40, true), 1);
  auto scrolls = rec.Only("ScrollDC");
  ASSERT_EQ(scrolls.size(), 1u);
  EXPECT_EQ(scrolls[0].rfind("ScrollDC(0,-40,", 0), 0u) << scrolls[0];
  for (const std::string& c : rec.Only("ExtTextOut")) {
    int x, y;
    std::sscanf(c.c_str(), "ExtTextOut(%d,%d", &x, &y);
    // Text written falls in (or reaches into) the strip at the bottom.
    EXPECT_GT(y, kHeight - 40 - 20) << c;
  }
  EXPECT_EQ(doc_->view.top, 40);
  // Both at once: the whole view is painted and nothing is moved.
  rec.Clear();
  EXPECT_EQ(Doc_ScrollView(*doc_, 30, 20, true), 1);
  EXPECT_TRUE(rec.Only("ScrollDC").empty());
  EXPECT_FALSE(Writes(rec.Calls(), lines[4]).empty());
  // A fixed wallpaper repaints the whole view on every scroll.
}

TEST_F(PaintTest, AnEditThatRemovesALineMovesThePixelsBelowUp) {
  ParaFormatRecord p = ParaFormat(kParaFourth);
  p.fourth = 1440;
  std::vector<El> els{Para(p), Text("aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp"), kParaEnd};
  for (int i = 0; i < 30; ++i) {
    els.push_back(Text("below"));
    els.push_back(kParaEnd);
  }
  DocRecord& r = Add(els);
  const auto lines = Lines(r);
  ASSERT_GE(lines.size(), 3u);
  ASSERT_FALSE(lines[1]->flags & kLineLast);
  const int32_t lost = lines[1]->height;
  const int32_t band = lines[0]->height + lines[1]->height;  // (the lines go with the edit)
  // The second line's text goes.
  const uint32_t at = lines[0]->length;
  const uint32_t n = lines[1]->length;
  {
    std::string text = r.Text();
    text.erase(at, n);
    r.chunks.clear();
    r.chunks.emplace_back();
    size_t done = 0;
    while (done < text.size()) {
      if (r.chunks.back().used == kDocChunkBytes) r.chunks.emplace_back();
      TextChunk& ch = r.chunks.back();
      const size_t k = std::min(text.size() - done, kDocChunkBytes - ch.used);
      std::memcpy(ch.text + ch.used, text.data() + done, k);
      ch.used += static_cast<uint32_t>(k);
      done += k;
    }
    r.length -= n;
    r.runs.front().length -= n;
    r.paragraphs.front().length -= n;
    r.blocks.front().length -= n;
    std::next(r.lines.begin())->length -= n;
  }
  doc_->caret_end = &r;
  doc_->caret_offset = at;
  RecordingScope rec(*doc_, kWidth, kHeight);
  Doc_Reformat(*doc_, r.page_index, at, kReformatText);
  auto scrolls = rec.Only("ScrollDC");
  ASSERT_EQ(scrolls.size(), 1u) << ::testing::PrintToString(rec.Calls());
  EXPECT_EQ(scrolls[0].rfind("ScrollDC(0," + std::to_string(-lost) + ",", 0), 0u) << scrolls[0];
  // Painted: the changed line band at the top and the strip uncovered at
  // the bottom, nothing in between.
  bool bottom_painted = false;
  for (const std::string& c : rec.Only("ExtTextOut")) {
    int x, y;
    std::sscanf(c.c_str(), "ExtTextOut(%d,%d", &x, &y);
    if (y > kHeight - lost) bottom_painted = true;
    EXPECT_TRUE(y < band + 20 || y > kHeight - lost - 20) << c;
  }
  EXPECT_TRUE(bottom_painted);
}

TEST_F(PaintTest, AnObjectThatCannotBeLoadedIsAFramedQuarterInchBox) {
  static const tagNFOID id{{5, 0, 0, 0}};
  static ObjectPlacementRecord placement{};
  placement.size = sizeof placement;
  const DocRecord& r = Add({Text("a"), {kFifObject, reinterpret_cast<intptr_t>(&id), reinterpret_cast<intptr_t>(&placement)}});
  RecordingScope rec(*doc_, kWidth, kHeight);
  PaintAll(rec);
  auto frames = rec.Only("Rectangle");
  ASSERT_EQ(frames.size(), 1u);
  const DocLine& line = r.lines.front();
  const int32_t left = doc_->gutter + Width("a");
  const int32_t bottom = line.ascent + line.descent;
  EXPECT_EQ(frames[0], "Rectangle(" + std::to_string(left) + "," + std::to_string(bottom - 24) + "," +
                           std::to_string(left + 24) + "," + std::to_string(bottom) + ")");
  // While objects may not be painted (a scroll with idle painting), the
  // box waits for idle time.
  doc_->display &= ~kDocObjectsNow;
  rec.Clear();
  PaintAll(rec);
  EXPECT_TRUE(rec.Only("Rectangle").empty());
  EXPECT_TRUE(doc_->display & kDocObjectsWaiting);
  doc_->display |= kDocObjectsNow;
  rec.Clear();
  Doc_PaintWaitingObjects(*doc_);
  EXPECT_EQ(rec.Only("Rectangle").size(), 1u);
  EXPECT_FALSE(doc_->display & kDocObjectsWaiting);
}

TEST_F(PaintTest, HitCodesOfPointsAroundTheText) {
  static LinkRecord link{};
  link.size = sizeof link;
  std::strcpy(link.name, "Jump");
  static const tagNFOID id{{4, 0, 0, 0}};
  static ObjectPlacementRecord placement{};
  placement.size = sizeof placement;
  ParaFormatRecord indented = ParaFormat(kParaLeftIndent);
  indented.left_indent = 720;  // 48 px
  const DocRecord& r = Add({Text("plain "), {kFifLink, reinterpret_cast<intptr_t>(&link), 0}, Text("linked"),
                            {kFifLink, 0, 0}, Text(" text"), kParaEnd, Para(indented), Text("indented "),
                            {kFifObject, reinterpret_cast<intptr_t>(&id), reinterpret_cast<intptr_t>(&placement)},
                            Text(" after")});
  const auto lines = Lines(r);
  ASSERT_EQ(lines.size(), 2u);
  const int32_t g = doc_->gutter, y0 = 5, y1 = lines[0]->height + 5;
  const int32_t object_x = g + 48 + Width("indented ") + 4;
  struct Case {
    const char* name;
    int32_t x, y, code;
  };
  const Case cases[] = {
      {"left edge", 0, y0, kHitLeftEdge},
      {"top edge", 100, 0, kHitTopEdge},
      {"right edge", kWidth - 1, y0, kHitRightEdge},
      {"bottom edge", 100, kHeight - 1, kHitBottomEdge},
      {"below the text", 100, r.height + 50, kHitBelowText},
      {"plain text", g + Width("pl"), y0, kHitText},
      {"a link", g + Width("plain li"), y0, kHitLink},
      {"left of an indented line", g + 10, y1, kHitLeftOfText},
      {"past the line's end", 500, y0, kHitPastLineEnd},
      {"an object", object_x, y1 + lines[1]->ascent - 4, kHitObject},
  };
  for (const Case& c : cases) EXPECT_EQ(Doc_HitTest(*doc_, c.x, c.y).code, c.code) << c.name;
  // The nearest character comes back with the code.
  const DocHit hit = Doc_HitTest(*doc_, g + Width("plain li") + 1, y0);
  EXPECT_EQ(hit.record, &r);
  EXPECT_EQ(hit.offset, 8u);
  ASSERT_NE(hit.run, nullptr);
  EXPECT_TRUE(hit.run->link);
}

}  // namespace
}  // namespace kelto::ctl
