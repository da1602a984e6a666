// Shows one Document window on the X display of DISPLAY holding a fixture
// page: a heading, a justified paragraph with a query hit and a selection,
// tabs with leaders, a table with a header row and borders, and an object
// that cannot be loaded. Then it saves the window's pixels as they are on
// the screen and reports, one line each:
//   SHOT <path>             the window's screenshot was saved there
//   DIFF <n> <of>           pixels that differ from the reference image by
//                           more than a small tolerance (when one is given)
// Arguments: the path of the screenshot, then the reference image or none.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "controls/document/document.h"
#include "controls/document/format_cascade.h"
#include "controls/document/layout.h"
#include "controls/document/paint.h"
#include "lib/text/text_codes.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

using namespace kelto;
using namespace kelto::ctl;
using namespace kelto::text;
using namespace kelto::ui;

namespace {

constexpr int kWidth = 560, kHeight = 400;
constexpr int kTolerance = 24;  // per colour channel: smoothed glyph edges may differ by a little

struct Builder {
  DocumentInstance& doc;
  std::unique_ptr<DocRecord> record = Doc_StartRecord();
  RecordBuilder b;
  explicit Builder(DocumentInstance& d) : doc(d) {
    b.doc = &doc;
    b.record = record.get();
  }
  void El(int32_t code, intptr_t ptr = 0, intptr_t len = 0) { Doc_ElementCallback(&b, code, ptr, len); }
  void Text(const char* s) { El(kFifText, reinterpret_cast<intptr_t>(s), static_cast<intptr_t>(std::strlen(s))); }
  DocRecord* Finish(uint32_t index) {
    if (b.table) El(kFifTableEnd);
    Doc_FinishRecord(b);
    Doc_ResolveRecordFormats(doc, *record);
    record->page_index = index;
    DocRecord* r = record.get();
    doc.records.push_back(std::move(record));
    return r;
  }
};

void Fill(DocumentInstance& doc) {
  static CharStyleRecord heading = Doc_NewCharFormat();
  heading.mask = kCharBold | kCharSize | kCharFont;
  heading.attr[0] = 1;
  heading.point_size = 320;
  std::strcpy(heading.font_name, "Arial");
  static CharStyleRecord plain = Doc_NewCharFormat();
  static ParaFormatRecord justified = Doc_NewParaFormat();
  justified.mask = kParaAlignment | kParaSpaceAfter;
  justified.alignment = 3;
  justified.space_after = 120;
  static ParaFormatRecord tabs = Doc_NewParaFormat();
  tabs.mask = kParaTabs | kParaSpaceAfter;
  tabs.tab_count = 2;
  tabs.tabs[0] = {2880, 0x10, {}};  // left, dot and space
  tabs.tabs[1] = {5760, 0x22, {}};  // right, dots
  tabs.space_after = 120;
  static TableFormatRecord table = Doc_NewTableFormat();
  table.mask = kTableColumns;
  table.column_count = 3;
  table.column_widths[0] = 1800;
  table.column_widths[1] = -5000;
  table.column_widths[2] = -5000;
  static CellFormatRecord cell = Doc_NewCellFormat();
  cell.mask = kCellLeftBorder | kCellRightBorder | kCellTopBorder | kCellBottomBorder;
  for (TextBorder& b : cell.borders) b = {0, 15, 0x1000000, 0};
  static CellFormatRecord head = cell;
  head.mask |= kCellShading;
  head.shading = {1, 0xE0E0E0, 0};
  static const tagNFOID object{{77, 0, 0, 0}};
  static ObjectPlacementRecord placement{};
  placement.size = sizeof placement;

  Builder one(doc);
  one.El(kFifCharFormat, reinterpret_cast<intptr_t>(&heading));
  one.Text("The Epistle to the Hebrews");
  one.El(kFifCharFormat, reinterpret_cast<intptr_t>(&plain));
  one.El(kFifParaEnd);
  one.El(kFifParaFormat, reinterpret_cast<intptr_t>(&justified));
  one.Text("Now faith is the substance of things hoped for, the evidence of things not seen. For by it the "
           "elders obtained a good report. Through ");
  one.El(kFifHit, 1);
  one.Text("faith");
  one.El(kFifHit, 0);
  one.Text(" we understand that the worlds were framed by the word of God, so that things which are seen "
           "were not made of things which do appear.");
  one.El(kFifParaEnd);
  one.El(kFifParaFormat, reinterpret_cast<intptr_t>(&tabs));
  one.Text("Chapter");
  one.El(kFifTab);
  one.Text("Verses");
  one.El(kFifTab);
  one.Text("40");
  one.El(kFifParaEnd);
  one.El(kFifTableBegin);
  one.El(kFifTableFormat, reinterpret_cast<intptr_t>(&table));
  const char* cells[3][3] = {{"Book", "Chapter", "Words"}, {"Hebrews", "11", "By faith Abel offered"},
                             {"James", "2", "Faith without works"}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (r == 0) one.El(kFifRowFormat, 1);  // a header row
      one.El(kFifCellFormat, reinterpret_cast<intptr_t>(r == 0 ? &head : &cell));
      one.Text(cells[r][c]);
      if (c < 2) one.El(kFifCellEnd);
    }
    one.El(r < 2 ? kFifRowEnd : kFifTableEnd);
  }
  one.Text("An object that cannot be loaded: ");
  one.El(kFifObject, reinterpret_cast<intptr_t>(&object), reinterpret_cast<intptr_t>(&placement));
  one.Text(" (a framed box).");
  DocRecord* first = one.Finish(0);

  Builder two(doc);
  two.Text("The second record follows the first, one below the other.");
  two.Finish(1);

  for (auto& r : doc.records) Doc_LayoutRecord(doc, *r);
  // The selection: "the evidence of things not seen".
  const std::string text = first->Text();
  const size_t at = text.find("the evidence");
  doc.anchor_end = doc.caret_end = doc.caret_record = first;
  doc.anchor_offset = static_cast<uint32_t>(at);
  doc.caret_offset = static_cast<uint32_t>(at + std::strlen("the evidence of things not seen"));
  Doc_UpdateVisible(doc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Text is measured once the toolkit runs, which a shown window starts.
  HWND starter = CreateWindowEx(0, "STATIC", "", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
  DestroyWindow(starter);
  if (!Document_RegisterClass(nullptr)) return 3;
  HWND hwnd = CreateWindowEx(0, kDocumentClass, "Kelto document", WS_POPUP, 20, 20, kWidth, kHeight, nullptr,
                             nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 3;
  DocumentInstance* doc = Doc_Instance(hwnd);
  Doc_GetDC(*doc);
  Doc_FreeRecords(*doc);
  Fill(*doc);
  Doc_ReleaseDC(*doc);
  ShowWindow(hwnd, SW_SHOW);
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
  if (!SaveWindowScreenshot(hwnd, argv[1])) return 5;
  std::printf("SHOT %s\n", argv[1]);
  if (argc > 2) {
    long of = 0;
    long differ = CompareImageFiles(argv[1], argv[2], kTolerance, &of);
    if (differ < 0) differ = of = 1;
    std::printf("DIFF %ld %ld\n", differ, of);
  }
  std::fflush(stdout);
  DestroyWindow(hwnd);
  Document_UnregisterClass(nullptr);
  return 0;
}

// The X platform of the toolkit loads the D-Bus library, which keeps a buffer
// for the life of the process, and fontconfig keeps its configuration; they
// are not this program's to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}
