// The layout over hostile record formats and view settings: whatever the
// values, lines cover the text, heights stay the sums of their parts and
// every pixel coordinate stays in range (run under the sanitizers).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "controls/ktctrl.h"
#include "controls/tests/doc_fixture.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ctl::testing;

class LayoutHostileTest : public DocFixture {
 protected:
  // Lines cover the record, the paragraph heights add up to the record's.
  void ExpectConsistent(const DocRecord& r, const std::string& what) {
    uint32_t length = 0;
    int64_t lines = 0;
    for (const DocLine& l : r.lines) {
      length += l.length;
      lines += l.height;
      EXPECT_GE(l.height, 0) << what;
      EXPECT_GE(l.width, 0) << what;
    }
    EXPECT_EQ(length, r.length) << what;
    EXPECT_GE(r.height, 0) << what;
    int64_t blocks = 0;
    for (const DocBlock& b : r.blocks) blocks += b.height;
    EXPECT_EQ(blocks, r.height) << what;
    EXPECT_EQ(lines, r.height) << what;  // no tables here
  }
};

TEST_F(LayoutHostileTest, ExtremeParagraphValuesKeepHeightsAndWidthsInRange) {
  struct Case {
    const char* name;
    uint32_t mask;
    int32_t ParaFormatRecord::*field;
    int32_t value;
  };
  const Case cases[] = {
      {"huge left indent", kParaLeftIndent, &ParaFormatRecord::left_indent, INT32_MAX},
      {"negative left indent", kParaLeftIndent, &ParaFormatRecord::left_indent, INT32_MIN},
      {"negative first indent", kParaFirstIndent, &ParaFormatRecord::first_indent, INT32_MIN},
      {"huge right indent", kParaRightIndent, &ParaFormatRecord::right_indent, INT32_MAX},
      {"negative right indent", kParaRightIndent, &ParaFormatRecord::right_indent, INT32_MIN},
      {"zero width", kParaFourth, &ParaFormatRecord::fourth, 1},
      {"huge width", kParaFourth, &ParaFormatRecord::fourth, INT32_MAX},
      {"huge line spacing", kParaLineSpacing, &ParaFormatRecord::line_spacing, INT32_MAX},
      {"huge multiple", kParaLineSpacing | kParaLineMultiple, &ParaFormatRecord::line_multiple, -1},
      {"huge space before", kParaSpaceBefore, &ParaFormatRecord::space_before, INT32_MAX},
      {"huge space after", kParaSpaceAfter, &ParaFormatRecord::space_after, INT32_MAX},
  };
  for (const Case& c : cases) {
    Doc_FreeRecords(*doc_);
    ParaFormatRecord p = ParaFormat(c.mask);
    p.line_spacing = INT32_MAX;
    p.*c.field = c.value;
    // Many paragraphs, many lines each: heights summed must not wrap.
    std::vector<El> els;
    for (int i = 0; i < 40; ++i) {
      els.push_back(Para(p));
      els.push_back(Text("alpha beta gamma delta epsilon zeta eta theta"));
      els.push_back(kBreak);
      els.push_back(Text("iota"));
      els.push_back(kParaEnd);
    }
    const DocRecord& r = Add(els);
    ExpectConsistent(r, c.name);
  }
}

TEST_F(LayoutHostileTest, TenThousandTabsOnANarrowLineEnd) {
  ParaFormatRecord p = ParaFormat(kParaFourth);
  p.fourth = 15;  // 1 px
  std::vector<El> els{Para(p)};
  for (int i = 0; i < 10000; ++i) els.push_back(kTab);
  const DocRecord& r = Add(els);
  ExpectConsistent(r, "tabs");
  for (const DocLine& l : r.lines) EXPECT_LE(l.tabs.size(), static_cast<size_t>(kDocLineTabsMax));
}

TEST_F(LayoutHostileTest, ZoomOfZeroOrHugeLaysOut) {
  for (int32_t zoom : {0, 1, 100000, INT32_MAX}) {
    Document_SetZoom(hwnd_, zoom);
    // Between one pixel per inch and one pixel per twip.
    EXPECT_GT(doc_->zoomed_ppi_x, 0) << zoom;
    EXPECT_GT(doc_->zoomed_ppi_y, 0) << zoom;
    EXPECT_LE(doc_->zoomed_ppi_x, 1440) << zoom;
    EXPECT_LE(doc_->zoomed_ppi_y, 1440) << zoom;
    Doc_FreeRecords(*doc_);
    ParaFormatRecord p = ParaFormat(kParaLeftIndent | kParaSpaceBefore);
    p.left_indent = 31680;
    p.space_before = 31680;
    const DocRecord& r = Add({Para(p), kTab, Text("alpha beta"), kParaEnd, Text("gamma")});
    ExpectConsistent(r, std::to_string(zoom));
  }
}

}  // namespace
}  // namespace kelto::ctl
