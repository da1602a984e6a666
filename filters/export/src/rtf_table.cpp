// The RTF writer's tables, notes, bookmarks, generated fields and pictures.
#include <algorithm>
#include <cstring>

#include "filters/api/tf_format.h"
#include "filters/export/rtf_writer.h"

namespace kelto::flt::rtf {

// ---- Tables ----

void RtfWriter::BeginTable(const void* format) {
  // A missing or too short format leaves the record zeroed; its empty mask then means no table
  // borders and the default column width.
  std::memset(&table_, 0, sizeof table_);
  if (format && static_cast<const text::TableFormatRecord*>(format)->size >= sizeof table_)
    table_ = *static_cast<const text::TableFormatRecord*>(format);
  row_height_ = 0;
  header_row_ = keep_row_ = false;
  in_table_ = first_row_ = true;
  cells_.clear();
  // RTF wants a row's cell definitions ahead of its text, but they are complete only when the row
  // ends. The text therefore collects in the row stream, and EndRow writes the definitions first.
  PushStream(kRow);
}

void RtfWriter::AddCell(const void* format, uintptr_t flags) {
  Cell cell{};
  cell.format.size = sizeof cell.format;
  if (format && static_cast<const text::CellFormatRecord*>(format)->size >= sizeof cell.format) {
    cell.format = *static_cast<const text::CellFormatRecord*>(format);
    // The row becomes as high as its highest cell asks for.
    if ((cell.format.mask & text::kCellHeight) && cell.format.height > row_height_)
      row_height_ = cell.format.height;
    if (cell.format.mask & text::kCellFlag17) keep_row_ = true;
  }
  if (flags & 1) header_row_ = true;
  cell.flags = flags;
  // The flags are kept because their top byte, the number of further columns the cell covers, is
  // needed by both EndCell and WriteCellDefinition.
  cells_.push_back(cell);
}

void RtfWriter::EndCell() {
  // Pending formats are written even if the cell has no text, so that they come before the mark
  // that ends it.
  if (para_pending_) ApplyParaFormat(para_, false);
  PutPendingChar();
  PutWord("cell");
  Delimiter();
  // A merged cell needs a cell mark for each column it covers, matching the cellx words of
  // WriteCellDefinition. Flags of 0x02000000 give two spans, so three marks here and three
  // definitions there.
  const uintptr_t spans = cells_.empty() ? 0 : (cells_.back().flags >> 24) & 0xFF;
  for (uintptr_t i = 0; i < spans; ++i) {
    PutWord("cell");
    Delimiter();
  }
}

// Writes one definition for each column the cell covers. The column number and the right edge run
// on from cell to cell, so the caller starts both at 0 for a row and passes the cells in order.
void RtfWriter::WriteCellDefinition(size_t index, bool last_cell, int* column, int64_t* edge) {
  const Cell& cell = cells_[index];
  const text::CellFormatRecord& f = cell.format;
  const uint32_t tm = table_.mask;
  const uintptr_t spans = (cell.flags >> 24) & 0xFF;
  for (uintptr_t part = 0; part <= spans; ++part) {
    // The first part opens the merge and the rest continue it; an unmerged cell gets neither word.
    if (spans > 0) PutWord(part == 0 ? "clmgf" : "clmrg");
    // Borders: the cell's own, else the table's outer border at the table's
    // edge, else its inner border. Cell records order them left, top,
    // right, bottom.
    const text::TextBorder* left =
        (f.mask & text::kCellLeftBorder) ? &f.borders[0]
        : (index == 0 && part == 0 && (tm & text::kTableLeftBorder)) ? &table_.borders[0]
        : (tm & text::kTableInsideVBorder) ? &table_.borders[5]
                                           : nullptr;
    const text::TextBorder* right =
        (f.mask & text::kCellRightBorder) ? &f.borders[2]
        : (last_cell && part == spans && (tm & text::kTableRightBorder)) ? &table_.borders[2]
        : (tm & text::kTableInsideVBorder) ? &table_.borders[5]
                                           : nullptr;
    const text::TextBorder* top =
        (f.mask & text::kCellTopBorder) ? &f.borders[1]
        : (first_row_ && (tm & text::kTableTopBorder)) ? &table_.borders[1]
        : (tm & text::kTableInsideHBorder) ? &table_.borders[4]
                                           : nullptr;
    const text::TextBorder* bottom =
        (f.mask & text::kCellBottomBorder) ? &f.borders[3]
        : (last_row_ && (tm & text::kTableBottomBorder)) ? &table_.borders[3]
        : (tm & text::kTableInsideHBorder) ? &table_.borders[4]
                                           : nullptr;
    // A cell's own border with width 0 was chosen above but writes nothing, so it hides the
    // table's border on that side.
    if (left) PutBorder(*left, "clbrdrl");
    if (right) PutBorder(*right, "clbrdrr");
    if (top) PutBorder(*top, "clbrdrt");
    if (bottom) PutBorder(*bottom, "clbrdrb");
    const text::TextShading* shading = (f.mask & text::kCellShading) ? &f.shading
                                       : (tm & text::kTableShading)  ? &table_.shading
                                                                     : nullptr;
    if (shading) {
      PutWordInt("clcfpat", ColourIndex(shading->colour));
      PutWord("clshdng10000");
    }
    // A column without a usable width gets 720 twips, half an inch. The cellx word takes the
    // running right edge and not the width: columns of 1440 and 2880 give cellx1440 and cellx4320.
    int32_t width = 720;
    if ((tm & text::kTableColumns) && *column >= 0 && *column < static_cast<int>(text::kTableColumnsMax) &&
        table_.column_widths[*column] >= 0)
      width = table_.column_widths[*column];
    *edge += width;
    PutWordInt("cellx", *edge);
    ++*column;
  }
}

// Ends the last cell, writes the row's definitions to the stream outside and copies the collected
// text after them. It finishes by pushing the row stream again for a next row, which EndTable
// pops.
void RtfWriter::EndRow(bool last) {
  // Must run before the pop, since the cell's mark belongs to the row's text.
  EndCell();
  PopStream();
  // Set before the definitions are written, because the choice of the bottom border depends on it.
  last_row_ = last;
  PutWord("trowd");
  const uint32_t tm = table_.mask;
  if (tm & text::kTableGap) PutWordInt("trgaph", table_.values[0]);
  if (tm & text::kTableAlignment) {
    // The record-text codec's meaning: 0 left, 1 centre, 2 right.
    const int32_t a = table_.alignment;
    PutWord(a == text::kTableAlignCentre ? "trqc" : a == text::kTableAlignRight ? "trqr" : "trql");
  }
  struct Side {
    uint32_t bit;
    int border;
    const char* word;
  };
  static const Side kSides[] = {{text::kTableTopBorder, 1, "trbrdrt"},
                                {text::kTableBottomBorder, 3, "trbrdrb"},
                                {text::kTableLeftBorder, 0, "trbrdrl"},
                                {text::kTableRightBorder, 2, "trbrdrr"},
                                {text::kTableInsideHBorder, 4, "trbrdrh"},
                                {text::kTableInsideVBorder, 5, "trbrdrv"}};
  for (const Side& s : kSides)
    if (tm & s.bit) PutBorder(table_.borders[s.border], s.word);
  if (row_height_ > 0) PutWordInt("trrh", row_height_);
  if (header_row_) PutWord("trhdr");
  if (keep_row_) PutWord("trkeep");
  Delimiter();
  int column = 0;
  int64_t edge = 0;
  for (size_t i = 0; i < cells_.size(); ++i)
    WriteCellDefinition(i, i + 1 == cells_.size(), &column, &edge);
  first_row_ = false;
  cells_.clear();
  PutWord("pard");
  PutWord("intbl");
  NewLine();
  // The row's cells follow their definitions.
  SpillStream& target = *streams_[current_];
  // The row's bytes are finished RTF and go straight to the stream without passing through
  // PutText. A failed copy marks the whole document as lost.
  failed_ |= !streams_[kRow]->CopyOut([&target](const char* b, size_t n) { return target.Write(b, n); });
  streams_[kRow]->Reset();
  // The emptied stream starts a new line, so its character count starts again too.
  lines_[kRow] = 0;
  NewLine();
  PutWord("row");
  Delimiter();
  // The group may have been opened inside the row's text. That text has been copied by now, so the
  // brace here follows its opening one in the same stream.
  if (char_group_) {
    PutText("}");
    char_group_ = false;
  }
  char_pending_ = true;
  PushStream(kRow);
}

void RtfWriter::EndTable() {
  if (!in_table_) return;
  // The table's end also ends its last row, which is how that row learns that it is the last.
  EndRow(true);
  // Takes off the row stream that EndRow pushed for a row that will not come.
  PopStream();
  in_table_ = false;
  PutWord("pard");
  NewLine();
}

// ---- Notes, bookmarks, fields ----

void RtfWriter::NoteStart() {
  // The first chftn is the mark in the running text; the one inside the footnote group is the mark
  // at the note itself. Only the outermost note opens a group, and note_depth_ tells NoteEnd when
  // to close it.
  PushStream(kBody);
  PutWord("chftn");
  if (note_depth_ == 0) {
    PutText("{");
    PutWord("*");
    PutWord("footnote");
    PutWord("chftn");
  }
  Delimiter();
  ++note_depth_;
}

void RtfWriter::NoteEnd() {
  if (note_depth_ > 0) --note_depth_;
  // The character group lies inside the footnote group, so it is closed first.
  if (char_group_) {
    PutText("}");
    char_group_ = false;
  }
  char_pending_ = true;
  if (note_depth_ == 0) PutText("}");
  PopStream();
}

// Start and end are written back to back, so the bookmark marks a point and not a stretch of text.
void RtfWriter::Bookmark(const char* name) {
  PutText("{");
  PutWord("*");
  PutWord("bkmkstart");
  Delimiter();
  PutText(name);
  PutText("}{");
  PutWord("*");
  PutWord("bkmkend");
  Delimiter();
  PutText(name);
  PutText("}");
}

void RtfWriter::Generate(uintptr_t kind) {
  static const char* const kWords[] = {"chpgn", "chdate", "chtime"};
  // These strings go out unescaped, so the two backslashes that the literal yields are RTF's form
  // of one, and the field reads FILENAME \p.
  static const char* const kFields[] = {"TITLE", "FILENAME \\\\p", "AUTHOR", "SAVEDATE"};
  // Kinds 1 to 3 have a control word of their own. Kinds 4 to 7 become fields with an empty
  // result, which the reading program fills in: kind 4 gives TITLE. Other kinds write nothing.
  if (kind >= 1 && kind <= 3) {
    PutWord(kWords[kind - 1]);
    Delimiter();
  } else if (kind >= 4 && kind <= 7) {
    PutText("{");
    PutWord("field");
    PutWord("fldedit");
    PutText("{");
    PutWord("fldinst");
    Delimiter();
    PutText(kFields[kind - 4]);
    PutText("}{");
    PutWord("fldrslt");
    Delimiter();
    PutText("}}");
  }
}

// ---- Pictures ----

RtfObject* RtfWriter::FindObject(const char* name) {
  if (!name) return nullptr;
  // The binary search relies on objects_ staying in strcmp order, which the insertion in OkObject
  // keeps.
  auto it = std::lower_bound(objects_.begin(), objects_.end(), name,
                             [](const RtfObject& o, const char* n) { return std::strcmp(o.name.c_str(), n) < 0; });
  return it != objects_.end() && it->name == name ? &*it : nullptr;
}

// Answers the reader's offer of a picture: asks for it as WMF and names the temporary file to put
// it in. DefineObject then records its size and PlaceObject reads the file.
int32_t RtfWriter::OkObject(const char* name, void* request) {
  auto* r = static_cast<TfObjectDefinition*>(request);
  if (!name || !r || r->size < sizeof(TfObjectDefinition)) return 0;
  const std::string file = TempName();
  if (file.empty()) return kFltFileError;
  std::remove(file.c_str());  // the reader makes it
  RtfObject* o = FindObject(name);
  if (!o) {
    auto it = std::lower_bound(objects_.begin(), objects_.end(), name,
                               [](const RtfObject& x, const char* n) { return std::strcmp(x.name.c_str(), n) < 0; });
    o = &*objects_.insert(it, RtfObject{name, {}});
  } else if (!o->file.empty()) {
    // A second offer under the same name gets a new file, so the earlier one is removed before its
    // name is lost.
    std::remove(o->file.c_str());
  }
  o->file = file;
  r->format = "WMF";
  r->receiver_flags |= kTfObjectNeedsHandler;
  r->file = o->file.c_str();
  return 0;
}

int32_t RtfWriter::DefineObject(const char* name, const void* definition) {
  auto* d = static_cast<const TfObjectDefinition*>(definition);
  RtfObject* o = FindObject(name);
  // Objects that were not accepted by OkObject are ignored, as are definitions too short to hold
  // the size.
  if (o && d && d->size >= sizeof(TfObjectDefinition)) {
    o->defined = true;
    o->width = d->width;
    o->height = d->height;
  }
  return 0;
}

// Writes the picture into the text as a pict group: borders and shading that differ from the
// default paragraph's, then the sizes, then the file's bytes in hex. A name that is not known
// writes nothing and is no error.
int32_t RtfWriter::PlaceObject(const char* name, const void* placement) {
  RtfObject* o = FindObject(name);
  if (!o) return 0;
  text::ObjectPlacementRecord place{};
  if (placement && static_cast<const text::ObjectPlacementRecord*>(placement)->size >= sizeof place)
    place = *static_cast<const text::ObjectPlacementRecord*>(placement);
  PutText("{");
  PutWord("pict");
  struct Side {
    int border;  // placement and paragraph records order them left, top, right, bottom
    const char* word;
  };
  static const Side kSides[] = {{1, "brdrt"}, {3, "brdrb"}, {0, "brdrl"}, {2, "brdrr"}};
  for (const Side& s : kSides)
    if (std::memcmp(&place.borders[s.border], &default_para_.borders[s.border], sizeof(text::TextBorder)) != 0)
      PutBorder(place.borders[s.border], s.word);
  if (std::memcmp(&place.shading, &default_para_.shading, sizeof place.shading) != 0) {
    PutWord("shading10000");
    PutWordInt("cfpat", ColourIndex(place.shading.colour));
  }
  PutWord("wmetafile8");
  // Twips become hundredths of a millimetre: 1440 * 127 / 72 = 2540, one inch. The goal sizes
  // below stay in twips.
  PutWordInt("picw", static_cast<int64_t>(o->width) * 127 / 72);
  PutWordInt("pich", static_cast<int64_t>(o->height) * 127 / 72);
  const int32_t dw = static_cast<int32_t>(place.first), dh = static_cast<int32_t>(place.second);
  // A placed size of zero, or one equal to the definition's, does not count as a change of size.
  const bool display = (dw != 0 && dw != o->width) || (dh != 0 && dh != o->height);
  PutWordInt("picwgoal", display ? dw : o->width);
  PutWordInt("pichgoal", display ? dh : o->height);
  Delimiter();
  NewLine();
  int32_t result = 0;
  std::FILE* f = std::fopen(o->file.c_str(), "rb");
  unsigned char head[4];
  if (!f || std::fread(head, 1, 4, f) != 4) {
    result = kFltFileError;
  } else {
    const uint32_t key = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
    // A placeable metafile begins with this key and has a 22-byte header that does not belong in
    // the pict data. Without the key the file is rewound, since four bytes have already been read.
    std::fseek(f, key == 0x9AC6CDD7u ? 22 : 0, SEEK_SET);
    static const char kHex[] = "0123456789abcdef";
    unsigned char buffer[4096];
    size_t n;
    char hex[2];
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      for (size_t i = 0; i < n; ++i) {
        // The high half comes first, so 0x9A is written as 9a.
        hex[0] = kHex[buffer[i] >> 4];
        hex[1] = kHex[buffer[i] & 15];
        PutText(hex, 2);
      }
  }
  if (f) std::fclose(f);
  // The group is closed after a file error too, so the braces around the picture stay balanced.
  PutText("}");
  return result;
}

}  // namespace kelto::flt::rtf
