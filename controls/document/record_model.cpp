// Building, loading and trimming the Document's records.
#include "controls/document/record_model.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "controls/core/library.h"
#include "controls/document/document.h"
#include "controls/document/format_cascade.h"
#include "controls/document/layout.h"
#include "controls/document/paint.h"
#include "lib/text/text_codes.h"
#include "lib/uiutil/uiutil.h"

namespace kelto::ctl {

namespace {

using namespace kelto::text;

// Element 24 inside an open table.
constexpr uint32_t kMsgTableInTable = 7;
// An element whose record is shorter than its kind needs.
constexpr uint32_t kMsgDamagedElement = 200;

// Longest comment an element may carry, in bytes: 32767 is taken, 32768 fails the record as
// damaged.
constexpr size_t kCommentMax = 32767;

// Element arguments are integers that hold a pointer to the id. The bytes are copied out, so the
// source needs no alignment. A null argument gives the zero id, which is how an element clears a
// style, level or bookmark.
tagNFOID ReadId(intptr_t p) {
  tagNFOID id{};
  if (p) std::memcpy(&id, reinterpret_cast<const void*>(p), sizeof id);
  return id;
}

// The builder works on the last item of each list. back() needs a list that is not empty, which
// ResetRecord ensures. The reference goes stale once the same list grows, so fetch it again after
// NewRun, EndParagraph or a new block.
CharRun& Run(RecordBuilder& b) { return b.record->runs.back(); }
ParaNode& Para(RecordBuilder& b) { return b.record->paragraphs.back(); }
DocBlock& Block(RecordBuilder& b) { return b.record->blocks.back(); }

// A run that starts here: the current one while it covers nothing, else a
// new one carrying the attributes that continue over a run boundary.
CharRun& NewRun(RecordBuilder& b) {
  CharRun& cur = Run(b);
  // Several attribute elements in a row thus settle on one run: a style, then a link, then text
  // gives a single run with both.
  if (cur.length == 0) return cur;
  CharRun next;
  next.resolved = Doc_NewCharFormat();
  next.own = cur.own;
  next.char_style = cur.char_style;
  next.fields = cur.fields;
  next.highlighter = cur.highlighter;
  if (cur.link) next.link = cur.link->Clone();
  next.link_style = cur.link_style;
  // Only the states that last until switched off go on. The proximity flag, destination, bookmark,
  // comment, object and generated field stay with the run they were set on.
  next.flags = cur.flags & (kRunHeading | kRunInHit);
  b.record->runs.push_back(std::move(next));
  return b.record->runs.back();
}

// Adds bytes to the record and keeps all its length counts in step: record, last run, paragraph,
// block, line and, inside a table, last cell. Text must enter through here, or the offsets derived
// from those lengths no longer agree. With 3 bytes free in the last chunk and 5 to add, the first
// pass copies 3 and the second opens a chunk for the other 2.
void Append(RecordBuilder& b, const uint8_t* bytes, size_t count) {
  DocRecord& r = *b.record;
  while (count > 0) {
    if (r.chunks.back().used == kDocChunkBytes) r.chunks.emplace_back();
    TextChunk& chunk = r.chunks.back();
    const size_t n = std::min(count, kDocChunkBytes - chunk.used);
    std::memcpy(chunk.text + chunk.used, bytes, n);
    chunk.used += static_cast<uint32_t>(n);
    bytes += n;
    count -= n;
    const auto k = static_cast<uint32_t>(n);
    r.length += k;
    Run(b).length += k;
    Para(b).length += k;
    Block(b).length += k;
    r.lines.back().length += k;
    if (b.table) b.table->cells.back().in_cell_length += k;
  }
}
void AppendByte(RecordBuilder& b, uint8_t byte) { Append(b, &byte, 1); }

// The paragraph starts with no style and empty formats. Unlike the run attributes in NewRun,
// nothing is carried over from the paragraph before it.
ParaNode NewParagraph() {
  ParaNode p;
  p.resolved = Doc_NewParaFormat();
  p.own = Doc_NewParaFormat();
  p.level_format = {sizeof(LevelFormatRecord), 0, {}};
  p.char_format = Doc_NewCharFormat();
  return p;
}

DocCell NewCell() {
  DocCell c;
  c.computed = Doc_NewCellFormat();
  c.own = Doc_NewCellFormat();
  return c;
}

// The end byte is appended first, so it counts to the paragraph, run and block it closes. Outside
// a table each paragraph gets a block of its own; inside one the block stays, as it holds the
// whole table.
void EndParagraph(RecordBuilder& b, uint8_t byte) {
  AppendByte(b, byte);
  NewRun(b);
  b.record->paragraphs.push_back(NewParagraph());
  if (!b.table) b.record->blocks.emplace_back();
}

// Records the first failure and stops the building: Doc_ElementCallback then answers 0 to each
// later element. The 0 returned here is passed on as the callback's own result.
int Fail(RecordBuilder& b, uint32_t message) {
  Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(message));
  b.error = kCtlFailed;
  b.stop = true;
  return 0;
}

// Ends the open table: its last cell ends the last row, the cells become a
// grid and get their formats, and what follows is a new block.
int EndTable(RecordBuilder& b) {
  // Must run while b.table is still set: the end byte then counts to the last cell, and no block
  // is added before the table is closed.
  EndParagraph(b, DOC_CELL_END);
  DocTable& table = *b.table;
  table.cells.back().end_kind = kCellEndsRow;
  b.table = nullptr;
  // EndParagraph added no block, as the table was still open. The table reference stays good while
  // the block list grows, since the block holds the table through a pointer.
  b.record->blocks.emplace_back();
  if (DocTable_BuildGrid(b.doc, table) != 0) {
    b.error = kCtlFailed;
    b.stop = true;
    return 0;
  }
  Doc_ResolveTableCells(table);
  return 1;
}

// Takes over only the fields whose mask bit is set, so the defaults from Doc_NewTableFormat stay
// in the others. The mask itself is replaced whole, not merged with the earlier one.
void CopyTableFormat(TableFormatRecord& to, const TableFormatRecord& from) {
  to.mask = from.mask;
  if (from.mask & kTableColumns) {
    // The count comes from the element and sets how many widths are copied below, so it is limited
    // to the array first; -3 becomes 0 and copies nothing.
    to.column_count = std::clamp<int32_t>(from.column_count, 0, kTableColumnsMax);
    std::copy_n(from.column_widths, to.column_count, to.column_widths);
  }
  if (from.mask & kTableAlignment) to.alignment = from.alignment;
  // Six bits in a row, starting at kTableGap, stand for values[0] to values[5]: for i = 2 the bit
  // tested is kTableGap shifted left by 2.
  for (int i = 0; i < 6; ++i)
    if (from.mask & (kTableGap << i)) to.values[i] = from.values[i];
  for (int i = 0; i < 6; ++i)
    if (from.mask & kBoxBorderBits[i]) to.borders[i] = from.borders[i];
  if (from.mask & kTableShading) to.shading = from.shading;
}

// A record argument of `size` bytes at least: the decoder sets the size
// field, and a shorter one is a damaged element.
template <typename T>
const T* Sized(intptr_t p) {
  const auto* r = reinterpret_cast<const T*>(p);
  return r && r->size >= sizeof(T) ? r : nullptr;
}

// Applies one element to the end of the record. Character attributes go through NewRun, so they
// hold from this point on and leave earlier text as it was; paragraph attributes change the whole
// open paragraph, wherever in it they come. Returns 1 to go on and 0 after a failure; unknown
// codes are passed over.
int OnElement(RecordBuilder& b, int32_t code, intptr_t ptr, intptr_t len) {
  DocRecord& r = *b.record;
  switch (code) {
    case kFifRecordId:
      r.id = ReadId(ptr);
      break;
    case kFifRecordValue:
      r.version = static_cast<uint32_t>(ptr);
      break;
    case kFifHit: {
      CharRun& run = NewRun(b);
      run.flags = ptr ? run.flags | kRunInHit : run.flags & ~kRunInHit;
      break;
    }
    case kFifText: {
      if (len < 0 || (len > 0 && !ptr)) return Fail(b, kMsgDamagedElement);
      const auto* bytes = reinterpret_cast<const uint8_t*>(ptr);
      auto count = static_cast<size_t>(len);
      const CharRun& run = Run(b);
      // A destination or bookmark marks one character: the rest of the text
      // is a run of its own.
      if (count >= 2 && (!run.destination.IsZero() || !run.bookmark.IsZero())) {
        // Of "abc" the marked run keeps "a". NewRun does not copy the destination or bookmark, so
        // "bc" goes into a run without them.
        Append(b, bytes, 1);
        NewRun(b);
        ++bytes;
        --count;
      }
      Append(b, bytes, count);
      break;
    }
    case kFifTab:
      AppendByte(b, DOC_TAB);
      break;
    case kFifLineBreak:
      AppendByte(b, DOC_LINE_BREAK);
      break;
    case kFifParaEnd:
      EndParagraph(b, DOC_PARA_END);
      break;
    case kFifCellEnd:
    case kFifRowEnd:
      // Outside a table a cell or row end has no cell to end: it is kept as
      // the paragraph end it also is.
      if (!b.table) {
        EndParagraph(b, DOC_PARA_END);
        break;
      }
      // The end kind is set on the cell just closed, before a new one is added. An open table
      // therefore has one unfinished cell at its end at all times, and EndTable closes the last of
      // them.
      EndParagraph(b, DOC_CELL_END);
      b.table->cells.back().end_kind = code == kFifCellEnd ? kCellEndsCell : kCellEndsRow;
      b.table->cells.push_back(NewCell());
      break;
    case kFifTableEnd:
      if (b.table) return EndTable(b);
      break;
    case kFifPageBreak:
      r.flags |= kRecPageBreak;
      break;
    case kFifComment: {
      if (len < 0 || static_cast<size_t>(len) > kCommentMax || (len > 0 && !ptr)) return Fail(b, kMsgDamagedElement);
      CharRun& run = NewRun(b);
      const auto* bytes = reinterpret_cast<const uint8_t*>(ptr);
      run.comment = std::make_unique<std::vector<uint8_t>>(bytes, bytes + len);
      break;
    }
    case kFifLevelId:
      r.level_id = ReadId(ptr);
      break;
    case kFifHeading: {
      CharRun& run = NewRun(b);
      run.flags = ptr ? run.flags | kRunHeading : run.flags & ~kRunHeading;
      break;
    }
    case kFifGroups: {
      if (len < 0 || (len > 0 && !ptr)) return Fail(b, kMsgDamagedElement);
      const auto* ids = reinterpret_cast<const tagNFOID*>(ptr);
      // Here len counts ids, not bytes. An id the record already has is skipped, so each group is
      // listed once, in the order of first appearance.
      for (intptr_t i = 0; i < len; ++i) {
        tagNFOID id;
        std::memcpy(&id, ids + i, sizeof id);
        if (std::find(r.groups.begin(), r.groups.end(), id) == r.groups.end()) r.groups.push_back(id);
      }
      break;
    }
    case kFifField: {
      CharRun& run = NewRun(b);
      // The arguments swap roles here: ptr is the on/off switch and len points to the id. Fields
      // may overlap, since an end removes just its own id: with A and B open, ending A leaves B.
      // Starting an open field again, or ending one that is not open, changes nothing.
      const tagNFOID id = ReadId(len);
      auto at = std::find(run.fields.begin(), run.fields.end(), id);
      if (ptr) {
        if (at == run.fields.end()) run.fields.push_back(id);
      } else if (at != run.fields.end()) {
        run.fields.erase(at);
        if (run.fields.empty()) run.fields.shrink_to_fit();
      }
      break;
    }
    case kFifHighlighter:
      NewRun(b).highlighter = ptr ? ReadId(len) : tagNFOID{};
      break;
    case kFifCharStyle:
      NewRun(b).char_style = ReadId(ptr);
      break;
    case kFifCharFormat: {
      const auto* f = Sized<CharStyleRecord>(ptr);
      if (!f) return Fail(b, kMsgDamagedElement);
      CharRun& run = NewRun(b);
      run.own = *f;
      // The source may be a longer structure than this one. Only the known part was copied, so the
      // size is set to match it, and the font name is cut off with a zero in its last place.
      run.own.size = sizeof(CharStyleRecord);
      run.own.font_name[kFontNameMax] = 0;
      break;
    }
    case kFifParaStyle:
      Para(b).style = ReadId(ptr);
      break;
    case kFifParaFormat: {
      const auto* f = Sized<ParaFormatRecord>(ptr);
      if (!f) return Fail(b, kMsgDamagedElement);
      ParaNode& para = Para(b);
      para.own = *f;
      para.own.size = sizeof(ParaFormatRecord);
      // The tab count is limited to the array it describes, so that loops over the tab stops stay
      // inside it.
      para.own.tab_count = std::clamp<int32_t>(para.own.tab_count, 0, kTabStopsMax);
      break;
    }
    case kFifTableBegin: {
      if (Block(b).table) return Fail(b, kMsgTableInTable);
      // The table must begin a paragraph. Text already in the open one is closed with a paragraph
      // end, which also starts the fresh block the table goes into.
      if (Para(b).length > 0) EndParagraph(b, DOC_PARA_END);
      if (Block(b).length > 0) r.blocks.emplace_back();
      auto table = std::make_unique<DocTable>();
      table->format = Doc_NewTableFormat();
      table->cells.push_back(NewCell());
      // The builder only borrows the table; the block owns it. The pointer is taken before
      // ownership moves and stays good, because the table itself does not move with the block.
      b.table = table.get();
      Block(b).table = std::move(table);
      break;
    }
    case kFifTableFormat: {
      if (!b.table) break;
      const auto* f = Sized<TableFormatRecord>(ptr);
      if (!f) return Fail(b, kMsgDamagedElement);
      CopyTableFormat(b.table->format, *f);
      break;
    }
    case kFifRowFormat: {
      if (!b.table) break;
      DocCell& cell = b.table->cells.back();
      // One number packs the spans and header bits: 0x02030000 means a column span of 2, a row
      // span of 3 and, with the low bits zero, no header.
      const auto v = static_cast<uint32_t>(ptr);
      cell.column_span = v >> 24;
      cell.row_span = (v >> 16) & 0xFF;
      cell.header = v & (kHeaderRow | kHeaderColumn);
      break;
    }
    case kFifCellFormat: {
      if (!b.table) break;
      const auto* f = Sized<CellFormatRecord>(ptr);
      if (!f) return Fail(b, kMsgDamagedElement);
      b.table->cells.back().own = *f;
      b.table->cells.back().own.size = sizeof(CellFormatRecord);
      break;
    }
    case kFifLink: {
      CharRun& run = NewRun(b);
      // NewRun may have cloned the previous link into this run, so it is dropped first. A null ptr
      // therefore ends the link, while a new record replaces it.
      run.link.reset();
      run.link_style = {};
      if (ptr) {
        run.link = DocLink::Copy(*reinterpret_cast<const LinkRecord*>(ptr));
        run.link->in_hit = (run.flags & kRunInHit) != 0;
        if (len) run.link_style = ReadId(len);
      }
      break;
    }
    case kFifPopup: {
      // A note belongs to the paragraph, not to a run, so a later one in the same paragraph
      // replaces it and a null ptr removes it. Its hit state is the one in force at this point in
      // the text.
      ParaNode& para = Para(b);
      para.note.reset();
      if (ptr) {
        para.note = DocLink::Copy(*reinterpret_cast<const LinkRecord*>(ptr));
        para.note->in_hit = (Run(b).flags & kRunInHit) != 0;
      }
      break;
    }
    case kFifDestination:
      NewRun(b).destination = ReadId(ptr);
      break;
    case kFifBookmark:
      NewRun(b).bookmark = ReadId(ptr);
      break;
    case kFifObject: {
      // For objects len points to the placement and ptr to the id. Both are checked before the
      // record is touched.
      const auto* placement = Sized<ObjectPlacementRecord>(len);
      if (!ptr || !placement) return Fail(b, kMsgDamagedElement);
      CharRun& run = NewRun(b);
      // One byte stands for the object in the text, so it takes up one offset. Append adds no
      // runs, so the run reference is still good afterwards.
      AppendByte(b, DOC_OBJECT);
      auto object = std::make_unique<DocObjectItem>();
      object->doc = b.doc;
      object->id = ReadId(ptr);
      object->placement = *placement;
      object->placement.size = sizeof(ObjectPlacementRecord);
      run.object = std::move(object);
      break;
    }
    case kFifGenerated: {
      CharRun& run = NewRun(b);
      AppendByte(b, DOC_GENERATED_FIELD);
      run.generated = static_cast<int32_t>(ptr);
      break;
    }
    case kFifProximity:
      NewRun(b).flags |= kRunProximity;
      break;
    case kFifTagged:
      r.flags |= kRecTagged;
      break;
    case kFifReconciled:
      r.flags |= kRecFlag45;
      break;
    default:
      break;
  }
  return 1;
}

// Empties a record's lists and gives it the one empty item of each.
void ResetRecord(DocRecord& r) {
  r.length = 0;
  r.chunks.clear();
  r.runs.clear();
  r.paragraphs.clear();
  r.blocks.clear();
  r.lines.clear();
  r.chunks.emplace_back();
  CharRun run;
  run.resolved = Doc_NewCharFormat();
  run.own = Doc_NewCharFormat();
  r.runs.push_back(std::move(run));
  r.paragraphs.push_back(NewParagraph());
  r.blocks.emplace_back();
  r.lines.emplace_back();
}

// Shared frame of both readers: builds a record through the given read function, finishes it and
// resolves its formats. The half-built record is dropped on failure, and out gets a record showing
// the error text instead. Out is null only when not even that could be made, so callers test the
// pointer.
int32_t ReadWith(DocumentInstance& doc, std::unique_ptr<DocRecord>& out,
                 int32_t (*read)(DocumentInstance&, RecordBuilder&, void*), void* arg) {
  int32_t code = kCtlOk;
  try {
    auto record = Doc_StartRecord();
    RecordBuilder b;
    b.doc = &doc;
    b.record = record.get();
    code = read(doc, b, arg);
    // A source that ends inside a table leaves it open. It is closed here, so that it gets its
    // grid and the record end falls in the block after it. EndTable can fail, hence the error test
    // that follows.
    if (code == kCtlOk && !b.stop && b.table) EndTable(b);
    if (code == kCtlOk && b.error) code = b.error;
    if (code == kCtlOk) {
      b.table = nullptr;
      Doc_FinishRecord(b);
      Doc_ResolveRecordFormats(doc, *record);
      out = std::move(record);
      return kCtlOk;
    }
  } catch (const std::bad_alloc&) {
    Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgOutOfMemory));
    code = kCtlFailed;
  }
  out = Doc_ErrorRecord(&doc, KtCtrl_GetErrorA());
  return code;
}

int32_t ReadPage(DocumentInstance& doc, RecordBuilder& b, void* arg) {
  // The index travels inside the pointer argument and is not an address.
  const auto index = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  const int32_t rc = Nfo_ReadPageRecordsA(doc.page, index, 1, &Doc_ElementCallback, &b);
  // An error from the builder goes first: its message was set where the element failed, and the
  // reader's own code then only reflects the stop.
  if (b.error) return b.error;
  return rc ? Ctl_SetNfoError(rc) : kCtlOk;
}

int32_t ReadFif(DocumentInstance&, RecordBuilder& b, void* reader) {
  const int32_t rc = Nfo_ReadFif(static_cast<mgr::NfoFifReader*>(reader), &Doc_ElementCallback, &b);
  if (b.error) return b.error;
  return rc ? Ctl_SetNfoError(rc) : kCtlOk;
}

}  // namespace

// ---- Format records ----

CharStyleRecord Doc_NewCharFormat() {
  CharStyleRecord r{};
  r.size = sizeof r;
  return r;
}
ParaFormatRecord Doc_NewParaFormat() {
  ParaFormatRecord r{};
  r.size = sizeof r;
  return r;
}
CellFormatRecord Doc_NewCellFormat() {
  CellFormatRecord r{};
  r.size = sizeof r;
  return r;
}
// The mask stays 0 although values are filled in: they are defaults, not settings. 108 twips are
// 0.075 inch, at 1440 to the inch.
TableFormatRecord Doc_NewTableFormat() {
  TableFormatRecord r{};
  r.size = sizeof r;
  r.values[0] = 108;  // horizontal cell margin, twips
  r.values[1] = r.values[2] = r.values[3] = 32;  // vertical margin, space above and below
  return r;
}
ParaFormatRecord Doc_DefaultParaFormat() {
  ParaFormatRecord r = Doc_NewParaFormat();
  r.mask = kParaAllFields;
  r.line_multiple = 1;  // single spacing
  return r;
}
CharStyleRecord Doc_DefaultCharFormat() {
  CharStyleRecord r = Doc_NewCharFormat();
  r.mask = kCharAllFields;
  std::strcpy(r.font_name, "Times New Roman");
  r.point_size = 200;
  r.colour = 0x1000000;        // automatic
  r.background = 0x2000000 - 1;  // none
  return r;
}

// Makes a link that owns its data. The record's pointers are turned to the link's own vectors, so
// the source may go away afterwards; code that changes a vector must set pointer and length again.
// A null pointer with a length, or a length of 0, gives null and 0.
std::unique_ptr<DocLink> DocLink::Copy(const LinkRecord& from) {
  auto link = std::make_unique<DocLink>();
  link->record = from;
  link->record.size = sizeof(LinkRecord);
  link->record.name[kLinkNameMax] = 0;
  if (from.data && from.data_length) link->data.assign(from.data, from.data + from.data_length);
  if (from.nested && from.nested_length) link->nested.assign(from.nested, from.nested + from.nested_length);
  link->record.data = link->data.empty() ? nullptr : link->data.data();
  link->record.data_length = static_cast<uint32_t>(link->data.size());
  link->record.nested = link->nested.empty() ? nullptr : link->nested.data();
  link->record.nested_length = static_cast<uint32_t>(link->nested.size());
  return link;
}

std::string DocRecord::Text() const {
  std::string s;
  for (const TextChunk& c : chunks) s.append(reinterpret_cast<const char*>(c.text), c.used);
  return s;
}

// ---- Building ----

std::unique_ptr<DocRecord> Doc_StartRecord() {
  auto r = std::make_unique<DocRecord>();
  r->level_format = {sizeof(LevelFormatRecord), 0, {}};
  r->level_para = Doc_NewParaFormat();
  r->level_char = Doc_NewCharFormat();
  ResetRecord(*r);
  return r;
}

void Doc_FinishRecord(RecordBuilder& b) { AppendByte(b, DOC_RECORD_END); }

int Doc_ElementCallback(void* data, int32_t code, intptr_t ptr, intptr_t len) {
  auto& b = *static_cast<RecordBuilder*>(data);
  // Once building has stopped, further elements are refused, even if the reader goes on sending
  // them.
  if (b.stop) return 0;
  try {
    return OnElement(b, code, ptr, len);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary failure here, so that this exception does not pass
    // through the reader that called back.
    return Fail(b, kMsgOutOfMemory);
  }
}

// An empty record holds just the record end. Without an instance its formats stay unresolved. Null
// means out of memory.
std::unique_ptr<DocRecord> Doc_NewRecord(DocumentInstance* doc) {
  try {
    auto record = Doc_StartRecord();
    RecordBuilder b;
    b.doc = doc;
    b.record = record.get();
    Doc_FinishRecord(b);
    if (doc) Doc_ResolveRecordFormats(*doc, *record);
    return record;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<DocRecord> Doc_ErrorRecord(DocumentInstance* doc, const char* text) {
  try {
    auto record = Doc_StartRecord();
    RecordBuilder b;
    b.doc = doc;
    b.record = record.get();
    std::string shown(text ? text : "");
    if (shown.size() > kDocErrorTextMax) shown.resize(kDocErrorTextMax);
    // A message "A", carriage return, line feed, "B" is shown as A, two blanks and B. The cast
    // matters where char is signed: bytes from 128 up would be negative and be blanked too.
    for (char& c : shown)
      if (static_cast<uint8_t>(c) < 32) c = ' ';
    Append(b, reinterpret_cast<const uint8_t*>(shown.data()), shown.size());
    Doc_FinishRecord(b);
    record->flags |= kRecError;
    if (doc) Doc_ResolveRecordFormats(*doc, *record);
    return record;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---- Loading ----

std::unique_ptr<DocRecord> Doc_ReadRecord(DocumentInstance& doc, uint32_t index) {
  std::unique_ptr<DocRecord> record;
  // The result code is not needed here: a failed read still yields a record, which shows the error
  // in the page record's place.
  ReadWith(doc, record, &ReadPage, reinterpret_cast<void*>(static_cast<intptr_t>(index)));
  if (record) record->page_index = index;
  return record;
}

// Returns the loaded record of this index, or reads it and puts it in its place. The list is kept
// in rising page_index, and the search runs from the end. With 3, 4 and 7 loaded, asking for 5
// steps over 7, stops at 4 and inserts before 7. The new record is not laid out yet.
DocRecord* Doc_GetRecord(DocumentInstance& doc, uint32_t index) {
  auto at = doc.records.end();
  while (at != doc.records.begin()) {
    auto before = std::prev(at);
    if ((*before)->page_index == index) return before->get();
    if ((*before)->page_index < index) break;
    at = before;
  }
  std::unique_ptr<DocRecord> record =
      (!doc.page || doc.empty_page) ? Doc_NewRecord(&doc) : Doc_ReadRecord(doc, index);
  if (!record) return nullptr;
  record->page_index = index;
  try {
    // The list holds owning pointers, so DocRecord addresses kept elsewhere, such as the caret's,
    // survive the insertion.
    return doc.records.insert(at, std::move(record))->get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Doc_FreeRecords(DocumentInstance& doc) {
  doc.records.clear();
  doc.records_top = 0;
  // These point into the records just freed, so they are cleared with them. The caret and anchor
  // offsets are left for the loading functions to set.
  doc.first_visible = doc.last_visible = nullptr;
  doc.caret_record = doc.caret_end = doc.anchor_end = nullptr;
}

int32_t Doc_LoadFif(DocumentInstance& doc, void* reader) {
  Doc_FreeRecords(doc);
  std::unique_ptr<DocRecord> record;
  // A failed read is shown as an error record and loaded like any other; only having no record at
  // all fails the call.
  ReadWith(doc, record, &ReadFif, reader);
  if (!record) return Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgOutOfMemory));
  record->page_index = 0;
  try {
    doc.records.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    return Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgOutOfMemory));
  }
  doc.view = {0, 0, doc.client_width, doc.client_height};
  if (doc.dc) Doc_LayoutRecord(doc, *doc.records.front());
  doc.first_visible = doc.last_visible = doc.records.front().get();
  doc.caret_record = doc.caret_end = doc.anchor_end = doc.first_visible;
  doc.caret_offset = doc.anchor_offset = 0;
  return kCtlOk;
}

// The view starts at the page's first record; records after it are read
// and laid out until the view is covered.
int32_t Doc_LoadView(DocumentInstance& doc) {
  doc.view = {0, 0, doc.client_width, doc.client_height};
  doc.records_top = 0;
  // A first record that is already loaded is used as it is, not read again.
  DocRecord* first = Doc_GetRecord(doc, 0);
  if (!first) return Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgOutOfMemory));
  if (doc.dc) Doc_FillView(doc);
  doc.first_visible = doc.records.front().get();
  // Without a DC nothing is laid out here, so the last visible record may still be unset; the last
  // loaded one then serves.
  if (!doc.last_visible) doc.last_visible = doc.records.back().get();
  doc.caret_record = doc.caret_end = doc.anchor_end = doc.first_visible;
  doc.caret_offset = doc.anchor_offset = 0;
  return kCtlOk;
}

// ---- Trimming ----

bool Doc_TrimRecord(DocumentInstance& doc, DocRecord* record) {
  if (!doc.page || !record || (record->flags & kRecDirty)) return false;
  if (record == doc.caret_end || record == doc.anchor_end || record == doc.caret_record) return false;
  if (doc.first_visible && doc.last_visible && record->page_index >= doc.first_visible->page_index &&
      record->page_index <= doc.last_visible->page_index)
    return false;
  auto at = std::find_if(doc.records.begin(), doc.records.end(),
                         [record](const std::unique_ptr<DocRecord>& r) { return r.get() == record; });
  if (at == doc.records.end()) return false;
  // The records below the first keep their place in the view.
  if (at == doc.records.begin()) doc.records_top += (*at)->height;
  doc.records.erase(at);
  return true;
}

void Doc_TrimRecords(DocumentInstance& doc) {
  // Trimming erases from doc.records, which would upset a loop over that list, so the pointers are
  // gathered first. Each call frees at most its own record, so those still to come stay good.
  std::vector<DocRecord*> all;
  for (auto& r : doc.records) all.push_back(r.get());
  for (DocRecord* r : all) Doc_TrimRecord(doc, r);
}

}  // namespace kelto::ctl
