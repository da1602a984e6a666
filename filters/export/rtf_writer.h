// The Rich Text Format writer of RtfFilt: the To filter that turns the TF
// codes of an export into one RTF document. RTF wants its font table, colour
// table and stylesheet at the head of the file, but the writer learns fonts
// and colours while it writes the body, so every part of the document goes
// into a stream of its own, each spilling to a temporary file beside the
// output, and the streams are joined in the file's order when it closes.
//
// A writer serves one filter session: Open, any number of WriteCode, Close,
// and again for a next file. A failure at any point leaves neither a
// half-written output nor a temporary file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/api/ibxflt.h"
#include "lib/text/text_records.h"

namespace kelto::flt::rtf {

// A stream of the document that keeps one block in memory and spills full
// blocks to a temporary file that several streams share.
class SpillStream {
 public:
  SpillStream(std::FILE* file, size_t block_size);
  SpillStream(const SpillStream&) = delete;
  SpillStream& operator=(const SpillStream&) = delete;

  bool Write(const char* bytes, size_t length);
  // Hands everything written so far to sink, block by block; false on a
  // read error or when the sink fails.
  bool CopyOut(const std::function<bool(const char*, size_t)>& sink);
  // Empty again; later blocks overwrite the file from its start.
  void Reset();

 private:
  bool Flush();

  std::FILE* file_;                 // the temporary file (not owned)
  std::vector<char> block_;         // the block being filled
  size_t used_ = 0;                 // bytes in block_
  std::vector<int64_t> spilled_;    // file positions of the spilled blocks, in order
  uint64_t total_ = 0;              // bytes written to the stream
};

// A style of the style list: paragraph styles, character styles, levels,
// fields and pens share one index sequence.
struct RtfStyle {
  enum Kind : int { kPara = 0, kChar = 1, kLevel = 3, kField = 4, kPen = 5 };
  Kind kind;
  std::string name;
  bool name_shared = false;        // another style has the same name
  bool written = false;            // in the stylesheet already
  text::CharStyleRecord chars{};
  text::ParaFormatRecord para{};   // paragraph styles and levels
};

// An object the reader exports for the document (pictures).
struct RtfObject {
  std::string name;
  std::string file;                // where the reader writes its data
  bool defined = false;
  int32_t width = 0;               // twips, from its definition
  int32_t height = 0;
};

class RtfWriter {
 public:
  // The number of the streams, in the order their parts are joined: 0, 3,
  // 4, 5, 1, 2, 6.
  enum Stream : int {
    kHeader = 0, kInfo = 1, kFurniture = 2, kFonts = 3, kColours = 4, kStyles = 5, kBody = 6,
    kRow = 7, kStreamCount = 8
  };

  RtfWriter(FLTSESSION* session, const char* tool_name);
  ~RtfWriter();
  RtfWriter(const RtfWriter&) = delete;
  RtfWriter& operator=(const RtfWriter&) = delete;

  int32_t Open(const char* path);
  int32_t WriteCode(uint32_t code, void* ptr, uintptr_t num);
  int32_t Close();

  // ---- Pieces of RTF (every byte of the document passes through these) ----
  void PutText(const char* text, size_t length);
  void PutText(const char* text);
  void PutEscaped(const char* bytes, size_t length);
  void PutWord(const char* name, const char* value = nullptr);
  void PutWordInt(const char* name, int64_t value);
  void Delimiter();
  void NewLine();  // CR LF
  void PushStream(int n);
  void PopStream();
  int FontIndex(const text::CharStyleRecord& format);
  int ColourIndex(uint32_t colour);

  // ---- Formatting ----
  void ApplyParaFormat(const text::ParaFormatRecord& record, bool definition);
  void ApplyCharFormat(const text::CharStyleRecord& record, bool definition);
  void PutBorder(const text::TextBorder& border, const char* side);
  void PutShading(const text::TextShading& shading);

 private:
  struct Applied {
    int index = -1;  // in the style list, -1 for none
  };

  void Reset();
  void Discard();  // after a failure: no output, no temporary file
  int32_t Extension(uint32_t code, void* ptr, uintptr_t num);
  void EndPara();
  void CloseCharGroup();
  void PutPendingChar();
  const RtfStyle* StyleAt(const Applied& a) const;
  int FindStyle(const char* name, RtfStyle::Kind kind) const;
  std::string DefinitionName(const char* name, RtfStyle::Kind kind);
  int32_t DefineStyle(uint32_t code, const char* name, uintptr_t num);
  void WriteStyleEntry(RtfStyle& style, int index);
  void ApplyStyle(uint32_t code, const char* name);
  void RecomputeMasks(text::CharStyleRecord* chars, text::ParaFormatRecord* para) const;
  // Tables, notes, bookmarks, fields, pictures (rtf_table.cpp).
  void BeginTable(const void* format);
  void AddCell(const void* format, uintptr_t flags);
  void EndCell();
  void EndRow(bool last);
  void EndTable();
  void WriteCellDefinition(size_t cell, bool last_cell, int* column, int64_t* edge);
  void NoteStart();
  void NoteEnd();
  void Bookmark(const char* name);
  void Generate(uintptr_t kind);
  int32_t OkObject(const char* name, void* request);
  int32_t DefineObject(const char* name, const void* definition);
  int32_t PlaceObject(const char* name, const void* placement);
  RtfObject* FindObject(const char* name);
  std::string TempName();

  // Head shared with the other export writers.
  FLTSESSION* session_;             // the filter session
  TOOLSESSION* tool_session_;       // its tool session
  std::string tool_name_;           // the name the filter was loaded as

  std::string path_;                // the output
  std::string temp_pattern_;        // "<output up to its first point>???"
  std::string temp_a_, temp_b_;     // the two temporary files' names
  std::FILE* file_a_ = nullptr;     // spill file of streams 0 to 6
  std::FILE* file_b_ = nullptr;     // spill file of the row buffer
  bool open_ = false;
  bool failed_ = false;             // a spill write failed: the document is lost

  std::unique_ptr<SpillStream> streams_[kStreamCount];
  int lines_[kStreamCount] = {};    // characters since the last CR LF, per stream
  bool delimited_[kStreamCount] = {};  // the stream's last byte is a delimiter
  int current_ = kBody;             // the current stream
  std::vector<int> stack_;          // pushed stream numbers

  std::vector<std::string> fonts_;  // in order of first use
  std::vector<uint32_t> colours_;   // 24-bit, in order of first use
  std::vector<RtfStyle> styles_;    // in order of definition; [0] is "Normal"

  bool disabled_ = false;
  bool first_record_ = true;
  bool char_group_ = false;
  bool char_pending_ = false;
  bool para_pending_ = false;
  bool in_table_ = false;
  bool first_row_ = false;
  int note_depth_ = 0;

  text::CharStyleRecord char_;       // current character format
  text::ParaFormatRecord para_;      // current paragraph format
  text::CharStyleRecord default_char_;
  text::ParaFormatRecord default_para_;
  int default_font_ = 0;
  Applied para_style_, level_style_, char_style_, field_style_, pen_style_;

  // Table state.
  text::TableFormatRecord table_{};
  int32_t row_height_ = 0;
  bool header_row_ = false;
  bool keep_row_ = false;
  struct Cell {
    text::CellFormatRecord format;
    uintptr_t flags;
  };
  std::vector<Cell> cells_;
  bool last_row_ = false;            // the row being ended is the table's last

  std::vector<RtfObject> objects_;   // sorted by name
};

}  // namespace kelto::flt::rtf
