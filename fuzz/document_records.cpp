// The Document's record model over any record text: the bytes are decoded by
// the infobase manager (as stored record text shown in a Document is) and
// every element goes into the model's element callback. Whatever the bytes,
// the result is one record whose lists all cover its text exactly, whose
// only record-end byte is its last, and whose tables are rectangular grids
// with spans inside them that cover every cell once; text that fails to
// decode gives an error record. Laid out, its lines cover its text and
// every height is the sum of its parts.
//
// Input: one option byte, then the text.
//   bits 0-2  size of the pieces the reader hands over: 1 2 3 5 16 64 512 all
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "controls/document/document.h"
#include "controls/document/layout.h"
#include "controls/document/record_model.h"
#include "manager/ibxmgr.h"

namespace kelto::ctl {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands the text over in pieces, each from a buffer of its own size.
struct PieceReader {
  mgr::NfoFifReader reader{&PieceReader::Read};
  const uint8_t* data;
  size_t size, at = 0, piece;
  static int32_t Read(mgr::NfoFifReader* r, uint8_t* buffer, int32_t want) {
    auto* self = reinterpret_cast<PieceReader*>(r);
    size_t n = self->size - self->at;
    if (n > self->piece) n = self->piece;
    if (n > static_cast<size_t>(want)) n = static_cast<size_t>(want);
    std::vector<uint8_t> copy(self->data + self->at, self->data + self->at + n);
    if (n) std::memcpy(buffer, copy.data(), n);
    self->at += n;
    return static_cast<int32_t>(n);
  }
};

template <typename List>
uint32_t Sum(const List& list) {
  uint32_t sum = 0;
  for (const auto& item : list) sum += item.length;
  return sum;
}

void CheckTable(const DocTable& t) {
  Check(t.cells.size() == static_cast<size_t>(t.columns) * t.rows);
  Check(t.header_columns <= t.columns && t.header_rows <= t.rows);
  Check(t.column_widths.size() == t.columns && t.row_heights.size() == t.rows);
  uint32_t i = 0;
  for (const DocCell& c : t.cells) {
    const uint32_t row = i / t.columns, col = i % t.columns;
    if (!c.covered) Check(col + c.column_span < t.columns && row + c.row_span < t.rows);
    Check((row == 0) == (c.up == nullptr));
    if (c.up) Check(c.up->down == &c);
    ++i;
  }
  // Every cell lies inside exactly one owner's spans.
  std::vector<const DocCell*> grid;
  for (const DocCell& c : t.cells) grid.push_back(&c);
  std::vector<uint8_t> owners(grid.size(), 0);
  for (uint32_t k = 0; k < grid.size(); ++k) {
    if (grid[k]->covered) continue;
    const uint32_t row = k / t.columns, col = k % t.columns;
    for (uint32_t r = row; r <= row + grid[k]->row_span; ++r)
      for (uint32_t c = col; c <= col + grid[k]->column_span; ++c) {
        Check(owners[r * t.columns + c] == 0);
        owners[r * t.columns + c] = 1;
      }
  }
  for (uint8_t o : owners) Check(o == 1);
}

void CheckRecord(const DocRecord& r) {
  const std::string text = r.Text();
  Check(r.length == text.size() && r.length >= 1);
  Check(text.find(static_cast<char>(DOC_RECORD_END)) == text.size() - 1);
  Check(Sum(r.runs) == r.length && Sum(r.paragraphs) == r.length && Sum(r.blocks) == r.length &&
        Sum(r.lines) == r.length);
  for (const TextChunk& c : r.chunks) Check(c.used <= kDocChunkBytes);
  for (const DocBlock& b : r.blocks)
    if (b.table) CheckTable(*b.table);
}

// The layout of any record keeps its lines covering the text and its
// heights summed: each paragraph's lines cover the paragraph, blocks add up
// to the record.
void CheckLayout(DocumentInstance& doc, DocRecord& r) {
  Check(Doc_LayoutRecord(doc, r));
  Check(Sum(r.lines) == r.length);
  int32_t blocks = 0;
  for (const DocBlock& b : r.blocks) blocks += b.height;
  Check(blocks == r.height);
  for (const ParaNode& p : r.paragraphs) {
    Check(p.line_count >= 1);
    uint32_t length = 0;
    int32_t height = 0;
    auto line = p.first_line;
    for (uint32_t k = 0; k < p.line_count; ++k, ++line) {
      Check(line != r.lines.end());
      length += line->length;
      height += line->height;
    }
    Check(length == p.length);
    Check(height == p.height);
  }
}

}  // namespace
}  // namespace kelto::ctl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::ctl;
  if (size == 0 || size > 1 << 16) return 0;
  static constexpr size_t kPieces[] = {1, 2, 3, 5, 16, 64, 512, SIZE_MAX};
  const std::vector<uint8_t> text(data + 1, data + size);
  PieceReader reader{{&PieceReader::Read}, text.data(), text.size(), 0, kPieces[data[0] & 7]};
  DocumentInstance doc;
  const int32_t code = Doc_LoadFif(doc, &reader.reader);
  Check(code == kCtlOk && doc.records.size() == 1);
  CheckRecord(*doc.records.front());
  // Without a DC every width is 0: the breaking still has to cover the text.
  doc.view = {0, 0, 600, 400};
  CheckLayout(doc, *doc.records.front());
  return 0;
}
