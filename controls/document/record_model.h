// The Document's record model: each loaded record is a DocRecord whose text
// is one byte string (characters and a few control bytes) and whose
// formatting and structure live in parallel lists of items, each item
// covering a stretch of that string. In every list the items' lengths add up
// to the record's length, so one offset names one item of each list.
//
// Records are built from the record element stream by one element callback
// (Doc_ElementCallback), read one at a time from the binder page or from
// stored record text, and only those near the view stay loaded.
//
// Items are owned by their record (standard containers, so that a record
// and everything it holds goes with it); a table's cells keep pointers to
// their neighbours above and below, valid while the cell list is not
// changed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "controls/obj_handler.h"
#include "lib/text/text_records.h"
#include "platform/ui/ui.h"
#include "server/api/srv_api.h"

namespace kelto::ctl {

using text::CellFormatRecord;
using text::CharStyleRecord;
using text::LinkRecord;
using text::ObjectPlacementRecord;
using text::ParaFormatRecord;
using text::TableFormatRecord;
using text::tagNFOID;
using LevelFormatRecord = api::LevelFormatRecord;

struct DocumentInstance;
class ObjectWrapper;
struct DocLine;

// ---- Control bytes of record text ----

// Every byte below 32 of record text is one of these (the other bytes are
// characters). Kept in undo and clipboard streams: cannot be changed without
// a compatibility break.
inline constexpr uint8_t DOC_CELL_END = 7;         // ends a cell, a row or the table
inline constexpr uint8_t DOC_TAB = 9;
inline constexpr uint8_t DOC_LINE_BREAK = 11;
inline constexpr uint8_t DOC_RECORD_END = 12;      // last byte of every record
inline constexpr uint8_t DOC_PARA_END = 14;
inline constexpr uint8_t DOC_OBJECT = 16;          // the run it begins holds the object
inline constexpr uint8_t DOC_GENERATED_FIELD = 17; // the run it begins holds the kind

inline constexpr size_t kDocChunkBytes = 256;
inline constexpr size_t kDocErrorTextMax = 255;  // characters of an error record

// Record flags.
inline constexpr uint32_t kRecPageBreak = 0x1;
inline constexpr uint32_t kRecError = 0x2;
inline constexpr uint32_t kRecLocked = 0x4;
inline constexpr uint32_t kRecLaidOut = 0x8;
inline constexpr uint32_t kRecTextChanged = 0x10;
inline constexpr uint32_t kRecObjectChanged = 0x20;
inline constexpr uint32_t kRecTagged = 0x40;
inline constexpr uint32_t kRecFlag45 = 0x80;
inline constexpr uint32_t kRecDirty = kRecTextChanged | kRecObjectChanged;

// Run flags.
inline constexpr uint32_t kRunHeading = 0x1;
inline constexpr uint32_t kRunInHit = 0x2;
inline constexpr uint32_t kRunProximity = 0x4;

// Cell end kinds and flags.
inline constexpr int32_t kCellEndsCell = 10;
inline constexpr int32_t kCellEndsRow = 11;
inline constexpr uint32_t kCoveredLeft = 1;   // by a cell spanning from the left
inline constexpr uint32_t kCoveredAbove = 2;  // by a cell spanning from above
inline constexpr uint32_t kHeaderRow = 1;
inline constexpr uint32_t kHeaderColumn = 2;

// ---- Items ----

// A copy of a link or note record that owns its data (the element's record
// points into the decoder's buffers, valid only during the call).
struct DocLink {
  LinkRecord record{};           // data and nested point into the vectors below
  std::vector<uint8_t> data;
  std::vector<uint8_t> nested;
  bool in_hit = false;           // the link lies inside a query hit

  static std::unique_ptr<DocLink> Copy(const LinkRecord& from);
  std::unique_ptr<DocLink> Clone() const { return Copy(record); }
};

struct TextChunk {
  uint32_t used = 0;             // bytes of text, 0 to 256
  uint8_t text[kDocChunkBytes];
};

// Object item flags.
inline constexpr uint32_t kObjLoaded = 0x1;   // the wrapper is made (or is the placeholder)
inline constexpr uint32_t kObjSized = 0x2;    // pixel size and box are set
inline constexpr uint32_t kObjUnsaved = 0x4;  // the handler reported a change not yet written back

// An embedded object. The CLIENT comes first: the handler is handed its
// address and calls back through it, and the callback finds the item (and
// through it the window) from that address.
struct DocObjectItem {
  CLIENT client{};                   // callback and owning window (client.owner)
  DocumentInstance* doc = nullptr;   // the window whose object this is
  tagNFOID id{};
  ObjectPlacementRecord placement{};  // a copy of element 32's record
  uint32_t flags = 0;                // kObj...
  ObjectWrapper* wrapper = nullptr;  // owned unless it is the placeholder
  int32_t width_twips = 0, height_twips = 0;  // natural size from the handler
  int32_t width_px = 0, height_px = 0;        // the picture, px
  int32_t box_width = 0, box_height = 0;      // picture, spacing and border lines, px
  ui::RECT pending{};                // part of the picture still to paint in idle time (box-relative)

  DocObjectItem() = default;
  DocObjectItem(const DocObjectItem&) = delete;
  DocObjectItem& operator=(const DocObjectItem&) = delete;
  ~DocObjectItem();  // destroys the wrapper
};

struct CharRun {
  uint32_t length = 0;
  CharStyleRecord resolved{};        // after the cascade; mask all ones when resolved
  CharStyleRecord own{};             // overrides (element 21)
  tagNFOID char_style{};             // element 20
  std::vector<tagNFOID> fields;      // element 18, in the order opened
  tagNFOID highlighter{};            // element 19
  std::unique_ptr<DocLink> link;     // element 28
  tagNFOID link_style{};
  tagNFOID destination{};            // element 30, at the run's first character
  tagNFOID bookmark{};               // element 31, at the run's first character
  std::unique_ptr<DocObjectItem> object;  // element 32: the run begins with byte 16
  int32_t generated = 0;             // element 33: the run begins with byte 17
  uint32_t flags = 0;                // kRun...
  std::unique_ptr<std::vector<uint8_t>> comment;  // element 14
};

struct ParaNode {
  uint32_t length = 0;
  ParaFormatRecord resolved{};
  ParaFormatRecord own{};            // element 23
  tagNFOID style{};                  // element 22
  LevelFormatRecord level_format{};  // set by the cascade
  CharStyleRecord char_format{};     // the base of the paragraph's runs, set by the cascade
  std::unique_ptr<DocLink> note;     // element 29
  // Layout values.
  int32_t height = 0;                // sum of its lines
  int32_t start_x = 0;               // the smaller of its first-line and other-line start x
  int32_t right_limit = 0;           // px from the paragraph's origin
  int32_t available = 0;             // the width it was laid out in
  uint32_t line_count = 0;           // its lines in the record's line list, from first_line
  std::list<DocLine>::iterator first_line{};
};

struct DocCell {
  DocCell* up = nullptr;             // same column, row above (set by the grid)
  DocCell* down = nullptr;
  uint32_t in_cell_length = 0;       // text bytes of the cell, its byte 7 included
  int32_t end_kind = kCellEndsCell;
  uint32_t covered = 0;              // kCovered...
  uint32_t column_span = 0;          // further columns covered
  uint32_t row_span = 0;             // further rows covered
  uint32_t header = 0;               // kHeader...
  CellFormatRecord computed{};
  CellFormatRecord own{};            // element 27
  // Layout values, px.
  int32_t text_width = 0;            // the width its paragraphs are broken in
  int32_t content_height = 0;        // sum of its paragraphs
  int32_t top_offset = 0, bottom_offset = 0;  // content from the cell's top and bottom edges
  int32_t margin_left = 0, margin_right = 0;
};

struct DocTable {
  std::list<DocCell> cells;          // grid order once built; text order before
  TableFormatRecord format{};
  uint32_t columns = 0, rows = 0;
  uint32_t header_columns = 0, header_rows = 0;
  std::vector<int32_t> column_widths;  // px, one per column (layout)
  std::vector<int32_t> row_heights;    // px, one per row (layout)
  int32_t margin_h = 0, margin_v = 0;  // cell margins, px
  int32_t space_above = 0, space_below = 0;
  int32_t left = 0;                    // left edge from the gutter, less the horizontal cell margin
};

struct DocBlock {
  uint32_t length = 0;
  std::unique_ptr<DocTable> table;   // none for a plain paragraph
  int32_t height = 0;                // laid-out height, 0 when it shows nothing
};

// Line flags.
inline constexpr uint32_t kLineFirst = 0x1;  // first line of its paragraph
inline constexpr uint32_t kLineLast = 0x2;   // last line of its paragraph

inline constexpr int kDocLineTabsMax = 40;
inline constexpr int32_t kDocLineEndWidth = 12;  // px of a line-end byte (the show-codes glyph's size)

struct DocTab {
  int32_t width = 0;                 // px
  uint8_t kind = 0;                  // the kind byte of the stop used
};

// One laid-out line: what painting, the caret and hit testing read, so that
// none of them measures again.
struct DocLine {
  uint32_t length = 0;               // characters of the record text, hidden ones included
  int32_t height = 0;                // top to the next line's top, spaces above and below included
  int32_t ascent = 0;                // top of the text part to the baseline
  int32_t descent = 0;
  int32_t width = 0;                 // from start x to the end of everything in the line
  int32_t start_x = 0;               // from the paragraph's origin, alignment included
  int32_t space_above = 0;           // first line: space before and the top border
  int32_t space_below = 0;           // last line: the bottom border and space after
  std::vector<DocTab> tabs;          // one per tab of the line
  uint32_t flags = 0;                // kLine...
  int32_t justified = 0;             // 1 when its spaces are stretched
  int32_t space_count = 0;           // all spaces of the line
  int32_t stretch_first = 0;         // index of the first stretched space (after the last left tab)
  int32_t drawn_spaces = 0;          // spaces before the line's last word
  int32_t extra_per_space = 0;
  int32_t extra_bound = 0;           // stretched spaces below this index get one pixel more
};

struct DocRecord {
  uint32_t length = 0;               // text bytes, the record end included
  tagNFOID id{};                     // element 2; zero for a view-only record
  uint32_t version = 0;              // element 3
  uint32_t page_index = 0;
  std::list<TextChunk> chunks;
  std::list<CharRun> runs;
  std::list<ParaNode> paragraphs;
  std::list<DocBlock> blocks;
  std::list<DocLine> lines;
  tagNFOID level_id{};               // element 15
  LevelFormatRecord level_format{};
  ParaFormatRecord level_para{};
  CharStyleRecord level_char{};
  std::vector<tagNFOID> groups;      // element 17
  uint32_t flags = 0;                // kRec...
  int32_t height = 0;                // sum of its blocks once laid out

  // The record text, chunks joined (for tests and the writers).
  std::string Text() const;
};

// The state of one run of the element callback.
struct RecordBuilder {
  DocumentInstance* doc = nullptr;
  DocRecord* record = nullptr;
  DocTable* table = nullptr;         // the open table, or none
  bool stop = false;
  int32_t error = 0;                 // 0, or the library's code of the failure
};

// ---- Building records ----

// A fresh format record of each kind: its size set, nothing else.
CharStyleRecord Doc_NewCharFormat();
ParaFormatRecord Doc_NewParaFormat();
CellFormatRecord Doc_NewCellFormat();
TableFormatRecord Doc_NewTableFormat();  // cell margins 108 and spacing 32, 32, 32
// The library's defaults for a level that cannot be read: every field set,
// single spacing; "Times New Roman" 10 points, automatic colour, no
// background.
ParaFormatRecord Doc_DefaultParaFormat();
CharStyleRecord Doc_DefaultCharFormat();

// A record with one empty chunk and one run, paragraph, block and line, all
// of length 0: the start of every build. Throws std::bad_alloc.
std::unique_ptr<DocRecord> Doc_StartRecord();
// Appends the record-end byte and closes an open table: ends a build.
void Doc_FinishRecord(RecordBuilder& builder);
// The element callback: 1 to go on, 0 to stop (builder.error says why).
int Doc_ElementCallback(void* builder, int32_t code, intptr_t ptr, intptr_t len);
// An empty record: only the record end, its formats resolved.
std::unique_ptr<DocRecord> Doc_NewRecord(DocumentInstance* doc);
// A record that shows `text` (control bytes as spaces, at most 255
// characters) with the error flag set.
std::unique_ptr<DocRecord> Doc_ErrorRecord(DocumentInstance* doc, const char* text);

// ---- Loading records ----

// Reads record `index` of the window's page; a failed read gives an error
// record. None only when not even that can be made.
std::unique_ptr<DocRecord> Doc_ReadRecord(DocumentInstance& doc, uint32_t index);
// The loaded record of that index, else one read (or an empty record when
// there is no page or the page is empty), linked in index order. Null on
// failure.
DocRecord* Doc_GetRecord(DocumentInstance& doc, uint32_t index);
void Doc_FreeRecords(DocumentInstance& doc);
// Builds a record from stored record text read through `reader` (see
// Nfo_ReadFif) as the window's only record, page index 0.
int32_t Doc_LoadFif(DocumentInstance& doc, void* reader);
// Loads the view from the page's first record.
int32_t Doc_LoadView(DocumentInstance& doc);

// ---- Trimming ----

// Frees a record that is not needed: a page is attached, the record is not
// dirty, holds no end of the selection and lies outside the visible range.
bool Doc_TrimRecord(DocumentInstance& doc, DocRecord* record);
// Trims the records after the last and before the first visible one.
void Doc_TrimRecords(DocumentInstance& doc);

// ---- Table grid (built when a table ends) ----

// Makes the cell list a rectangular grid: covered cells fill merged areas,
// up and down links, the column and row counts and header counts. 0, or 1
// with message 1 when memory runs out.
int32_t DocTable_BuildGrid(DocumentInstance* doc, DocTable& table);
void DocTable_CountHeaders(DocTable& table);
int32_t DocTable_ColumnsWidth(const DocTable& table, uint32_t first, uint32_t count);
int32_t DocTable_RowsHeight(const DocTable& table, uint32_t first, uint32_t count);
// Whether a hidden character at the cursor may be skipped: never while
// hidden text is shown; in a cell unless at the cell's last position;
// outside tables unless at the block's last position before a table or the
// record's end. `next_block` is the block after `block`, or null.
bool Doc_MaySkipHidden(const DocumentInstance& doc, const DocBlock& block, uint32_t pos_in_block,
                       const DocBlock* next_block, const DocCell* cell, uint32_t pos_in_cell);

}  // namespace kelto::ctl
