// The Document's layout: the loaded records turned into lines of pixels.
// Paragraphs are broken into lines between their indents, tabs are placed
// at their stops, embedded objects sized, table columns given widths and
// rows heights; the heights of lines, paragraphs, blocks and records are
// kept consistent (each the sum of its parts). Drawing, the caret and hit
// testing read what the layout stores and never measure differently.
//
// Lengths in formats are twips; a length t becomes
// (t * zoomed pixels per inch + 1439) / 1440 px (truncating), horizontal
// lengths with the horizontal resolution, vertical ones with the vertical.
//
// Every operation runs with the DC held (Doc_GetDC): measuring uses the
// font cache's width tables.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "controls/document/record_model.h"

namespace kelto::ctl {

// ---- Units ----

int32_t Doc_PxX(const DocumentInstance& doc, int64_t twips);
int32_t Doc_PxY(const DocumentInstance& doc, int64_t twips);

// ---- The text of a record with its runs, for walking ----

// The record's text joined, and where each run starts. Built for one
// operation; invalid once the record changes.
struct DocTextIndex {
  std::string text;
  std::vector<uint32_t> run_start;  // offset of each run's first character
  std::vector<CharRun*> runs;
  std::vector<uint32_t> para_start;  // offset of each paragraph
  std::vector<ParaNode*> paras;

  explicit DocTextIndex(DocRecord& record);
  size_t RunAt(uint32_t offset) const;   // the run holding the character at offset
  size_t ParaAt(uint32_t offset) const;
};

// Whether the character's run hides it (hidden text not shown). Line-end
// bytes always show: a paragraph never loses its end.
bool Doc_IsHidden(const DocumentInstance& doc, const CharRun& run, uint8_t byte);

// The text of a generated field as it shows now.
std::string Doc_GeneratedText(const DocumentInstance& doc, const CharRun& run);

// ---- Layout ----

// The tab stop after x: the paragraph's first stop beyond x (32766 the
// middle of the line, 32767 its right end), else the next half inch; never
// beyond the right limit. Answers the position, the kind byte in `kind`.
int32_t Doc_FindTabStop(const DocumentInstance& doc, const ParaFormatRecord& para, int32_t x, int32_t start_x,
                        int32_t right, uint8_t* kind);

// Loads the object on first use (the placeholder when it cannot be), asks
// its natural size and hands it the palette.
void Doc_LoadObject(DocumentInstance& doc, DocObjectItem& item);
// Sets the object's pixel size and box from its placement and natural size.
void Doc_SizeObject(DocumentInstance& doc, DocObjectItem& item);

// Lays the record out whole: its old lines go, every block is laid out and
// the record is flagged laid out. False when memory ran out (the record
// then has no lines and is not flagged).
bool Doc_LayoutRecord(DocumentInstance& doc, DocRecord& record);
// Lays out every loaded record that is not laid out yet.
void Doc_LayoutLoaded(DocumentInstance& doc);
// Lays the loaded records out again (a zoom, margin or display change).
void Doc_RelayoutView(DocumentInstance& doc);

// Reformat kinds.
inline constexpr int32_t kReformatText = 0;       // text changed inside a paragraph
inline constexpr int32_t kReformatParagraph = 1;  // a paragraph's format changed
inline constexpr int32_t kReformatBlock = 2;      // a block must be laid out again
inline constexpr int32_t kReformatTable = 3;
inline constexpr int32_t kReformatRecords = 4;    // whole records

// Lays out again what a change made out of date, from the caret
// (caret_end, caret_offset) up to (record index, offset), and repaints: the
// pixels below a band whose height changed are scrolled, not painted again.
void Doc_Reformat(DocumentInstance& doc, uint32_t record, uint32_t offset, int32_t kind);

// ---- Positions the layout gives ----

// The view y of a loaded record's top.
int32_t Doc_RecordTop(const DocumentInstance& doc, const DocRecord& record);
// The loaded records' heights summed.
int32_t Doc_LoadedHeight(const DocumentInstance& doc);

// Where a line's characters stand: x of each offset of the line from the
// paragraph's origin (count + 1 values, the last one the line's end). The
// widths are those painting uses.
struct DocLinePositions {
  std::vector<int32_t> x;  // x[i]: left edge of the line's i-th character
};
void Doc_LinePositions(DocumentInstance& doc, const DocTextIndex& index, const DocLine& line, uint32_t line_start,
                       DocLinePositions& out);

}  // namespace kelto::ctl
