// The WordPerfect 5.x writer of Wp5Filt: the To filter that turns the TF
// codes of an export into one WordPerfect 5.x document. The file is a 16-byte
// prefix, chained index blocks with their packets (initial codes, styles, a
// summary, the graphics) and the document area. Packets go into stream A
// behind the prefix, graphic data into stream C and the document area into
// stream D; the three are joined when the document is closed.
//
// A writer serves one filter session: Open, any number of WriteCode, Close,
// and again for a next file (every open starts a fresh document). A failure
// leaves neither a half-written output nor a temporary file.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "filters/api/ibxflt.h"
#include "filters/export/wp_output.h"
#include "lib/text/text_records.h"

namespace kelto::flt::wp5 {

class Wp5Writer {
 public:
  Wp5Writer(FLTSESSION* session, const char* tool_name);
  ~Wp5Writer();
  Wp5Writer(const Wp5Writer&) = delete;
  Wp5Writer& operator=(const Wp5Writer&) = delete;

  int32_t Open(const char* path);
  int32_t WriteCode(uint32_t code, void* ptr, uintptr_t num);
  int32_t Close();

  static constexpr size_t kMaxStyles = 255;

 private:
  struct Graphic {
    std::string name;
    uint32_t size;
    uint16_t width, height;
  };

  void Discard();
  int32_t Extension(uint32_t code, void* ptr, uintptr_t num);
  wp::TempStream& Out() { return to_packets_ ? *a_ : *d_; }
  uint64_t Pos() { return Out().size(); }
  void Put(const std::string& bytes) { Out().Write(bytes); }
  void PutFunction(unsigned code, unsigned subcode, const std::string& data);
  void PutAttribute(bool on, unsigned number);
  void PutTab();
  void PutText(const char* text, size_t length);
  void AddPacket(unsigned type, uint64_t start, uint64_t end);
  void NewBlock();

  void CharCodes(const text::CharStyleRecord& r, bool off);
  void ParaCodes(const text::ParaFormatRecord& r, bool off);
  int32_t DefineStyle(uint32_t code, const char* name, const void* definition);
  int FindStyle(const char* name) const;
  void StyleOn(int style);
  void StyleOff(int style);
  void StyleOffWithLater(int style);
  void AllStylesOff();
  void EndParagraph();

  void BeginTable(const void* format, uintptr_t num);
  void BeginRow();
  void BeginCell(uintptr_t num);
  void EndTable();
  void FlushRowWords(unsigned add);
  void CoveredCells();

  int32_t OkObject(const char* name, void* request);
  int32_t DefineObject(const char* name, void* definition);
  int32_t PlaceObject(const char* name, const void* placement);

  // Head shared with the other export writers.
  FLTSESSION* session_;
  TOOLSESSION* tool_session_;
  std::string tool_name_;
  int32_t result_ = 0;  // 0, or -903 after a file error at open
  bool disabled_ = false;

  std::string path_;
  bool created_ = false;  // the open made the output: a failed export removes it
  bool open_ = false;
  std::unique_ptr<wp::TempStream> a_, c_, d_;
  bool to_packets_ = false;      // output goes to stream A

  uint64_t block_at_ = 0;        // the current index block in stream A
  int block_entries_ = 0;        // its entries in use

  std::vector<std::string> styles_;  // names, cut to 21 characters, by number
  std::vector<int> open_styles_;     // switched on, in that order
  int link_style_ = -1;              // switched on by the pending link
  std::vector<Graphic> graphics_;
  struct ObjectFile {
    std::string object, file;
  };
  std::list<ObjectFile> object_files_;  // files named for the reader (stable addresses)

  // Attribute states by WordPerfect attribute number.
  bool attr_on_[16] = {};
  unsigned offset_attr_ = 0;     // 5 or 6 while a vertical offset is on
  uint8_t font_family_ = 0, font_charset_ = 0;
  int32_t font_size_ = 200;
  bool just_set_ = false, height_set_ = false, spacing_set_ = false, margins_set_ = false;

  int footnote_depth_ = 0;
  std::vector<uint64_t> footnotes_, comments_;  // length placeholders
  struct Furniture {
    uint64_t at;
    unsigned kind;
  };
  std::vector<Furniture> furniture_;

  // Tables.
  int columns_ = 0, column_ = 0;
  struct Slot {
    int columns = 0, rows = 0;  // spans, counted from 1; rows counts down
  };
  Slot slots_[32];
  std::vector<uint64_t> word_at_;     // placeholders of the row's column words
  std::vector<uint16_t> words_;
  bool in_row_ = false;
};

}  // namespace kelto::flt::wp5
