// The WordPerfect 6/7 writer of Wp6Filt: the To filter that turns the TF
// codes of an export into one WordPerfect 6.x document (read by WordPerfect
// 6, 7 and 8). The file is a 16-byte prefix, an index of packets, the packet
// data (fonts, styles, bookmarks, sub-documents, tables, borders, graphics)
// and the document area. The writer learns packets while it writes the
// text, so index entries, two packet streams and the document area go into
// four temporary streams that are joined when the document is closed.
//
// A writer serves one filter session: Open, any number of WriteCode, Close,
// and again for a next file (every open starts a fresh document with its own
// packet registry). A failure leaves neither a half-written output nor a
// temporary file.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "filters/api/ibxflt.h"
#include "filters/export/wp_output.h"
#include "lib/text/text_records.h"

namespace kelto::flt::wp6 {

class Wp6Writer {
 public:
  Wp6Writer(FLTSESSION* session, const char* tool_name, bool special_styles);
  ~Wp6Writer();
  Wp6Writer(const Wp6Writer&) = delete;
  Wp6Writer& operator=(const Wp6Writer&) = delete;

  int32_t Open(const char* path);
  int32_t WriteCode(uint32_t code, void* ptr, uintptr_t num);
  int32_t Close();

  // Packet kinds besides the TF codes of styles and bookmarks.
  static constexpr int kFont = 100, kBorder = 101, kBoxStyle = 102, kGraphic = 103, kGlobal = 104;

 private:
  struct Packet {
    uint16_t number;
    int kind;
    int uses;
    std::string name;
    int32_t width = 0, height = 0;
  };
  struct State {
    bool style = false;
    uint16_t style_packet = 0;
    text::ParaFormatRecord para;
    text::CharStyleRecord chars;
    bool link_pending = false;
  };
  struct SubDocument {
    uint64_t index_at;   // its index entry
    uint64_t header_at;  // its header in stream B
    uint16_t number;
  };
  struct Refused {};  // a code abandoned where it was refused

  void Discard();
  int32_t Extension(uint32_t code, void* ptr, uintptr_t num);
  int32_t Handle(uint32_t code, void* ptr, uintptr_t num);
  void Put(const std::string& bytes) { current_->Write(bytes); }
  void PutFunction(unsigned group, unsigned subgroup, const std::string& data);
  void PutAttribute(bool on, unsigned number);
  void PutText(const char* text, size_t length);

  uint16_t AddIndexEntry(unsigned flags, unsigned type, unsigned uses, bool in_b);
  void RegisterPacket(const std::string& name, uint16_t number, int kind, int uses, int32_t width = 0,
                      int32_t height = 0);
  Packet* FindPacket(const std::string& name, int kind);  // counts a use
  uint16_t FontPacket(const char* name, uint8_t family, uint8_t charset);
  void PutFont(const char* name, uint8_t family, uint8_t charset);
  void PutSize(int32_t twips);
  void PutColour(uint32_t colour);
  void BeginSubDocument();
  void EndSubDocument();

  State& Cur() { return states_.back(); }
  void PushState();
  void PopState();

  void CharFormat(const text::CharStyleRecord& r, bool definition);
  void CharDifferences(const text::CharStyleRecord& f, const text::CharStyleRecord& r);
  void Offsets(const text::CharStyleRecord& old_format, const text::CharStyleRecord& f);
  void ParaFunctions(const text::ParaFormatRecord& p);
  void ParaBorders(const text::ParaFormatRecord& p);
  uint16_t BorderLine(int32_t twips);
  uint16_t BorderStyle();
  uint16_t Fill();

  int32_t DefineStyle(const char* name, const void* definition, const char* prefix, unsigned kind,
                      int number, int packet_kind, bool para_kind);
  void StyleOn(uint16_t number);
  void ApplyLevel(const char* name, int kind, const void* record);
  void CharStyleOn(const char* name, int kind, const void* format);
  void CharStyleOff(const char* name, int kind);
  void CharStylesOff();
  void EndLink();
  void NoteNumber();
  void NewRecord(const char* level);
  void EndParagraph();

  void BeginTable(const void* format, uintptr_t num);
  void CoveredCell(int column);
  void CoveredCellsAt();
  void BeginRow();
  void BeginCell(const void* format, uintptr_t num);
  void EndTable();

  int32_t OkObject(const char* name, void* request);
  int32_t DefineObject(const char* name, void* definition);
  int32_t PlaceObject(const char* name, const void* placement);

  // Head shared with the other export writers.
  FLTSESSION* session_;
  TOOLSESSION* tool_session_;
  std::string tool_name_;
  int32_t result_ = 0;  // 0, or -903 after a file error at open
  bool disabled_ = false;
  bool special_styles_;  // "Apply Special Styles"

  std::string path_;
  bool created_ = false;  // the open made the output: a failed export removes it
  bool open_ = false;
  std::unique_ptr<wp::TempStream> index_, a_, b_, doc_;
  wp::TempStream* current_ = nullptr;
  uint64_t a_end_ = 0, b_end_ = 0;  // ends of the last packet in each stream

  std::vector<Packet> packets_;
  uint16_t next_packet_ = 1;
  std::vector<State> states_;
  text::CharStyleRecord base_char_;
  text::ParaFormatRecord base_para_;
  uint8_t attributes_[30];
  bool writing_off_ = false;        // the off codes of a style definition
  std::vector<uint16_t> char_styles_;
  int level_defs_ = 0, para_defs_ = 0, field_defs_ = 0, pen_defs_ = 0, tables_ = 0;
  int note_depth_ = 0;
  std::vector<SubDocument> subdocs_;

  std::string level_;  // the current record's level name
  bool has_level_ = false;
  bool first_record_done_ = false, page_break_ = false, info_ = false, note_number_ = false;

  int columns_ = 0, column_ = 0;
  struct Slot {
    int columns = 0, rows = 0;
  };
  Slot slots_[32];
  bool first_cell_ = false;

  struct ObjectFile {
    std::string object, file;
  };
  std::list<ObjectFile> object_files_;  // files named for the reader (stable addresses)
};

}  // namespace kelto::flt::wp6
