// A Document window for the layout and drawing tests: records are built
// from element lists, resolved in the library's default formats and laid
// out at a zoom the test chooses (100 gives 96 zoomed pixels per inch on
// the 96-dpi screen).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controls/document/doc_fonts.h"
#include "controls/document/document.h"
#include "controls/document/format_cascade.h"
#include "controls/document/layout.h"
#include "controls/document/paint.h"
#include "controls/tests/toolkit.h"
#include "lib/text/text_codes.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ctl::testing {

using namespace kelto::text;

struct El {
  int32_t code;
  intptr_t ptr = 0, len = 0;
};
inline El Text(const char* s) {
  return {kFifText, reinterpret_cast<intptr_t>(s), static_cast<intptr_t>(std::strlen(s))};
}
inline El Para(const ParaFormatRecord& p) { return {kFifParaFormat, reinterpret_cast<intptr_t>(&p), 0}; }
inline El Chars(const CharStyleRecord& c) { return {kFifCharFormat, reinterpret_cast<intptr_t>(&c), 0}; }
inline El Span(uint32_t columns, uint32_t rows, uint32_t header = 0) {
  return {kFifRowFormat, static_cast<intptr_t>((columns << 24) | (rows << 16) | header), 0};
}
inline constexpr El kParaEnd{kFifParaEnd}, kTab{kFifTab}, kBreak{kFifLineBreak}, kCell{kFifCellEnd},
    kRow{kFifRowEnd}, kTableBegin{kFifTableBegin}, kTableEnd{kFifTableEnd};

// A paragraph format with the fields named by `mask` (the rest from the
// level's defaults).
inline ParaFormatRecord ParaFormat(uint32_t mask) {
  ParaFormatRecord p = Doc_NewParaFormat();
  p.mask = mask;
  return p;
}

class DocFixture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 600, kHeight = 400;
  static void SetUpTestSuite() {
    StartToolkit();
    ASSERT_TRUE(Document_RegisterClass(nullptr));
  }
  static void TearDownTestSuite() { Document_UnregisterClass(nullptr); }
  void SetUp() override {
    hwnd_ = ui::CreateWindowEx(0, kDocumentClass, "doc", ui::WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    doc_ = Doc_Instance(hwnd_);
    ASSERT_NE(doc_, nullptr);
    Doc_GetDC(*doc_);
    Doc_FreeRecords(*doc_);
    SetZoom(100);
    doc_->view = {0, 0, kWidth, kHeight};
  }
  void TearDown() override {
    Doc_FreeRecords(*doc_);
    while (doc_->dc_uses > 0) Doc_ReleaseDC(*doc_);
    ui::DestroyWindow(hwnd_);
  }
  void SetZoom(int32_t zoom) {
    doc_->zoom = zoom;
    doc_->zoomed_ppi_x = doc_->ppi_x * zoom / 100;
    doc_->zoomed_ppi_y = doc_->ppi_y * zoom / 100;
    Doc_InitFontCache(*doc_);
  }
  // A record from the elements, appended to the view (page index = its
  // place) and laid out.
  DocRecord& Add(const std::vector<El>& elements) {
    auto record = Doc_StartRecord();
    RecordBuilder b;
    b.doc = doc_;
    b.record = record.get();
    for (const El& e : elements)
      if (!Doc_ElementCallback(&b, e.code, e.ptr, e.len)) break;
    EXPECT_EQ(b.error, 0);
    if (b.table) Doc_ElementCallback(&b, kFifTableEnd, 0, 0);
    Doc_FinishRecord(b);
    Doc_ResolveRecordFormats(*doc_, *record);
    record->page_index = static_cast<uint32_t>(doc_->records.size());
    DocRecord& r = *record;
    doc_->records.push_back(std::move(record));
    EXPECT_TRUE(Doc_LayoutRecord(*doc_, r));
    doc_->caret_end = doc_->anchor_end = doc_->caret_record = doc_->records.front().get();
    Doc_UpdateVisible(*doc_);
    return r;
  }
  // The default font's entry (Times New Roman, 10 points).
  const FontCacheEntry& Font() {
    Doc_SelectFont(*doc_, doc_->default_char);
    return *doc_->fonts.current;
  }
  int32_t Width(const std::string& s) {
    const FontCacheEntry& f = Font();
    int32_t w = 0;
    for (unsigned char c : s) w += f.widths[c];
    return w;
  }
  static std::vector<const DocLine*> Lines(const DocRecord& r) {
    std::vector<const DocLine*> v;
    for (const DocLine& l : r.lines) v.push_back(&l);
    return v;
  }
  ui::HWND hwnd_ = nullptr;
  DocumentInstance* doc_ = nullptr;
};

// Draws the Document into a recording DC for the scope (the window DC is
// set aside and comes back at the end).
class RecordingScope {
 public:
  RecordingScope(DocumentInstance& doc, int width, int height) : doc_(doc) {
    saved_dc_ = doc.dc;
    saved_uses_ = doc.dc_uses;
    dc_ = ui::CreateRecordingDC(width, height);
    doc.dc = dc_;
    doc.dc_uses = 1;
    Doc_InitFontCache(doc);
    ui::ClearRecordedCalls(dc_);
  }
  ~RecordingScope() {
    Doc_FreeFontCache(doc_);
    doc_.dc = saved_dc_;
    doc_.dc_uses = saved_uses_;
    Doc_InitFontCache(doc_);
    ui::DeleteDC(dc_);
  }
  std::vector<std::string> Calls() const { return ui::RecordedCalls(dc_); }
  void Clear() { ui::ClearRecordedCalls(dc_); }
  ui::HDC dc() const { return dc_; }
  // The calls whose line starts with `name`.
  std::vector<std::string> Only(const std::string& name) const {
    std::vector<std::string> v;
    for (const std::string& c : Calls())
      if (c.rfind(name + "(", 0) == 0) v.push_back(c);
    return v;
  }

 private:
  DocumentInstance& doc_;
  ui::HDC saved_dc_ = nullptr;
  int32_t saved_uses_ = 0;
  ui::HDC dc_ = nullptr;
};

}  // namespace kelto::ctl::testing
