// The WordPerfect 5.x writer: the container, its index blocks and packets,
// style packets, and what each TF code writes into the document area.
#include "filters/export/wp5_writer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "filters/api/tf_format.h"
#include "filters/export/output_file.h"

namespace kelto::flt::wp5 {

using wp::Set16;
using wp::Set32;
using wp::U16;
using wp::U32;
using wp::U8;
using wp::Zeros;

namespace {

// Character attributes in the order they are written: mask bit, number.
struct Attribute {
  int bit;
  unsigned number;
};
// Bit 4 has no entry, so CharCodes passes over it; superscript and subscript are kept apart
// because they come from the vertical offset.
constexpr Attribute kAttributes[] = {{0, 12}, {1, 8}, {2, 14}, {3, 13}, {5, 4}, {6, 7}, {7, 9}};
constexpr unsigned kSuperscript = 5, kSubscript = 6;

// Units of 1/1200 inch from twips, and a margin value (one inch more).
int32_t Units(int32_t twips) { return twips * 5 / 6; }
// Worked in one division: 720 twips give (3600 + 7200) / 6 = 1800, that is 600 for the indent plus
// 1200 for the inch; 0 gives 1200 and -1440 gives 0.
unsigned Margin(int32_t twips) { return static_cast<unsigned>((twips * 5 + 7200) / 6); }

// Gives null both for a missing record and for one shorter than the structure, so callers test
// only the pointer.
const text::CharStyleRecord* CharRecord(const void* p) {
  auto* r = static_cast<const text::CharStyleRecord*>(p);
  return r && r->size >= sizeof(text::CharStyleRecord) ? r : nullptr;
}
const text::ParaFormatRecord* ParaRecord(const void* p) {
  auto* r = static_cast<const text::ParaFormatRecord*>(p);
  return r && r->size >= sizeof(text::ParaFormatRecord) ? r : nullptr;
}

// The 31 data bytes of the font change for a font class.
std::string FontData(uint8_t family, uint8_t charset, int32_t size) {
  struct Class {
    // The number in a field's name is its offset in the 31 bytes: the a fields go in as 16 bits
    // (a21 as 32), the b fields as a single byte. The size at offset 28 is the only value written
    // that does not come from the class.
    unsigned a1, a3, a5, a7, a9, a13, b15, b16, b17, a19;
    uint32_t a21;
    unsigned b25, a26, b30;
  };
  static const Class kSymbol{600, 116, 6900, 4700, 2330, 4101, 0x20, 0x50, 0x5B, 4002, 0x114112B2, 2, 26002, 0x50};
  static const Class kSwiss{600, 88, 6284, 4336, 1913, 0, 0, 0x50, 0, 0, 0x10031151, 0xFF, 0, 0x50};
  static const Class kModern{475, 120, 7700, 5900, 2700, 1024, 0x11, 0x40, 0xC9, 53127, 0x01000100, 0xFF, 0, 0x40};
  static const Class kScript{600, 61, 5433, 3748, 2493, 64, 0, 0x50, 0, 0, 0x10031151, 0xFF, 0, 0x58};
  static const Class kDefault{600, 80, 6906, 4700, 2330, 4096, 0x20, 0x50, 0, 0, 0x10031151, 0xFF, 0, 0x50};
  const Class& c = charset == 3  ? kSymbol
                   : family == 2 ? kSwiss
                   : family == 3 ? kModern
                   : family == 4 ? kScript
                                 : kDefault;
  std::string d(31, '\0');
  Set16(d, 1, c.a1);
  Set16(d, 3, c.a3);
  Set16(d, 5, c.a5);
  Set16(d, 7, c.a7);
  Set16(d, 9, c.a9);
  Set16(d, 13, c.a13);
  d[15] = static_cast<char>(c.b15);
  d[16] = static_cast<char>(c.b16);
  d[17] = static_cast<char>(c.b17);
  Set16(d, 19, c.a19);
  Set32(d, 21, c.a21);
  d[25] = static_cast<char>(c.b25);
  Set16(d, 26, c.a26);
  // Whole numbers at each step: the starting size of 200 gives 10 * 50 = 500, and 230 gives 11 *
  // 50 = 550, so what is left over after dividing by 20 is lost.
  Set16(d, 28, static_cast<unsigned>(size / 20 * 50));
  d[30] = static_cast<char>(c.b30);
  return d;
}

}  // namespace

Wp5Writer::Wp5Writer(FLTSESSION* session, const char* tool_name)
    : session_(session),
      tool_session_(session ? session->tool_session : nullptr),
      tool_name_(tool_name ? tool_name : "") {}

Wp5Writer::~Wp5Writer() {
  if (open_) Discard();
}

int32_t Wp5Writer::Extension(uint32_t code, void* ptr, uintptr_t num) {
  if (session_ && session_->extension) return session_->extension(session_, code, ptr, num);
  return kTfNotHandled;
}

// Removes the output only when created_ is set, so a file that was there before is kept. Close
// empties path_ after a successful join, so that this leaves the finished document alone.
void Wp5Writer::Discard() {
  a_.reset();
  c_.reset();
  d_.reset();
  for (const ObjectFile& f : object_files_) std::remove(f.file.c_str());
  object_files_.clear();
  if (created_ && !path_.empty()) std::remove(path_.c_str());
  created_ = false;
  open_ = false;
}

int32_t Wp5Writer::Open(const char* path) {
  if (open_) Discard();
  if (!path || !*path) return kFltBadParameter;
  // Every document starts afresh: styles, graphics and formatting state.
  disabled_ = false;
  result_ = 0;
  to_packets_ = false;
  styles_.clear();
  open_styles_.clear();
  link_style_ = -1;
  graphics_.clear();
  std::fill(std::begin(attr_on_), std::end(attr_on_), false);
  offset_attr_ = 0;
  font_family_ = font_charset_ = 0;
  font_size_ = 200;
  just_set_ = height_set_ = spacing_set_ = margins_set_ = false;
  footnote_depth_ = 0;
  footnotes_.clear();
  comments_.clear();
  furniture_.clear();
  columns_ = column_ = 0;
  in_row_ = false;
  path_ = path;
  open_ = true;
  // What is there stays until the new document is complete (JoinOutput).
  const bool out = kelto::flt::out::CheckOutput(path_, &created_);
  // a_ takes the header, index blocks and packets, c_ the data of the graphics, d_ the document
  // area. Close appends c_ to a_ and then joins a_ and d_.
  a_ = std::make_unique<wp::TempStream>();
  c_ = std::make_unique<wp::TempStream>();
  d_ = std::make_unique<wp::TempStream>();
  if (!out || !a_->Create() || !c_->Create() || !d_->Create()) {
    Discard();
    open_ = true;  // the calls that follow answer the failure
    result_ = kFltFileError;
    return result_;
  }
  std::string head;
  head += "\xFFWPC";
  U32(head, 0);  // the document area's offset, set at close
  U8(head, 1);
  U8(head, 10);
  U8(head, 0);
  U8(head, 1);
  Zeros(head, 4);
  a_->Write(head);
  block_at_ = 0;
  block_entries_ = 0;
  NewBlock();
  // The entry is made before its data: the first block fills 16 to 66, so the eight bytes written
  // next lie exactly at 66 to 74. Anything written in between would make the entry wrong.
  AddPacket(6, 66, 74);
  a_->Write("\x08\x00\x7C\x00\x78\x00\x00\x00", 8);
  if (!a_->ok()) {
    Discard();
    open_ = true;
    result_ = kFltFileError;
  }
  return result_;
}

// Appends a 50-byte index block, a 10-byte head and room for four entries of 10 bytes, and writes
// its offset into the previous block at byte 6, forming a chain. The first block stands at 16,
// right after the header, and has no block before it to link from.
void Wp5Writer::NewBlock() {
  const uint64_t at = a_->size();
  if (at > 16) {
    std::string next;
    U32(next, static_cast<uint32_t>(at));
    a_->WriteAt(block_at_ + 6, next.data(), 4);
  }
  std::string block;
  U16(block, 0xFFFB);
  U16(block, 5);
  U16(block, 50);
  U32(block, 0);
  Zeros(block, 40);
  a_->Write(block);
  block_at_ = at;
  block_entries_ = 0;
}

// An entry holds type, length and offset, and a full block starts a new one. For the block at 16
// the second entry goes to 16 + 10 + 10 = 36. The new block lands at the end of a_, so a packet's
// data has to be written in full before this call, or room made first as Close does.
void Wp5Writer::AddPacket(unsigned type, uint64_t start, uint64_t end) {
  if (block_entries_ == 4) NewBlock();
  std::string entry;
  U16(entry, type);
  U32(entry, static_cast<uint32_t>(end - start));
  U32(entry, static_cast<uint32_t>(start));
  a_->WriteAt(block_at_ + 10 + 10 * block_entries_, entry.data(), entry.size());
  ++block_entries_;
}

int32_t Wp5Writer::Close() {
  if (!open_) return kFltGeneral;
  if (result_ != 0) {
    const int32_t r = result_;
    Discard();
    return r;
  }
  // The graphics packet: count, sizes, then the data of every graphic.
  if (block_entries_ == 4) NewBlock();
  // Taken only after the block is known to have room: a block added by AddPacket after this point
  // would lie where the entry says the data begins.
  const uint64_t start = a_->size();
  // The length covers the count and the list of sizes only, 2 + 4 * 2 = 10 bytes for two graphics;
  // their data follows in the order of graphics_, so the sizes are enough to find each one.
  AddPacket(8, start, start + 2 + 4 * graphics_.size());
  std::string packet;
  U16(packet, static_cast<unsigned>(graphics_.size()));
  for (const Graphic& g : graphics_) U32(packet, g.size);
  a_->Write(packet);
  bool ok = true;
  char block[1000];
  for (uint64_t at = 0; ok && at < c_->size(); at += sizeof block) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof block, c_->size() - at));
    ok = c_->ReadAt(at, block, n);
    a_->Write(block, n);
  }
  std::string offset;
  // The document area begins where a_ ends, which is known only after the last packet; d_ is
  // joined on at that point.
  U32(offset, static_cast<uint32_t>(a_->size()));
  a_->WriteAt(4, offset.data(), 4);
  ok = ok && a_->ok() && d_->ok() && wp::JoinOutput(path_, {a_.get(), d_.get()});
  if (ok) path_.clear();  // the output stays
  Discard();
  return ok ? 0 : kFltFileError;
}

// ---- Pieces of the document ----

void Wp5Writer::PutFunction(unsigned code, unsigned subcode, const std::string& data) {
  // Code, subcode and length stand at both ends in mirrored order, so a function can be skipped
  // from either side. The length counts what follows its first copy: two data bytes give 2 + 4 =
  // 6, and the whole function takes 10 bytes.
  std::string f;
  U8(f, code);
  U8(f, subcode);
  U16(f, static_cast<unsigned>(data.size() + 4));
  f += data;
  U16(f, static_cast<unsigned>(data.size() + 4));
  U8(f, subcode);
  U8(f, code);
  Put(f);
}

void Wp5Writer::PutAttribute(bool on, unsigned number) {
  std::string a;
  U8(a, on ? 0xC3 : 0xC4);
  U8(a, number);
  U8(a, on ? 0xC3 : 0xC4);
  Put(a);
  attr_on_[number] = on;
}

// The length is passed because the string holds zero bytes, where the conversion from a plain
// literal would stop.
void Wp5Writer::PutTab() { Put(std::string("\xC1\x02\x00\x00\x00\x00\x00\x00\xC1", 9)); }

void Wp5Writer::PutText(const char* text, size_t length) {
  // Bytes from 0x80 are function codes in this format: characters beyond
  // ASCII go as extended characters (0xC0, number, set, 0xC0) of the
  // WordPerfect character sets.
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    const wp::WpChar c = wp::WpCharOf(b);
    U8(out, 0xC0);
    U8(out, c.number);
    U8(out, c.set);
    U8(out, 0xC0);
  }
  Put(out);
}

// ---- Character and paragraph codes ----

void Wp5Writer::CharCodes(const text::CharStyleRecord& r, bool off) {
  // With off set, attributes are written as switched off, which DefineStyle needs for the second
  // half of a style. An attribute the record's mask leaves out is still written, as switched off,
  // if an earlier record turned it on.
  for (const Attribute& a : kAttributes) {
    const bool bit = (r.mask >> a.bit) & 1;
    if (!bit && !attr_on_[a.number]) continue;
    PutAttribute(bit && r.attr[a.bit] != 0 && !off, a.number);
  }
  // The font function carries family, charset and size together, so the last values are kept: a
  // record that changes the size alone repeats the known family and charset.
  if (r.mask & text::kCharFont) {
    font_family_ = r.font_family;
    font_charset_ = r.font_charset;
  }
  if (r.mask & text::kCharSize) font_size_ = r.point_size;
  if (r.mask & (text::kCharFont | text::kCharSize))
    PutFunction(0xD1, 1, FontData(font_family_, font_charset_, font_size_));
  if (r.mask & text::kCharColour) {
    std::string c(3, '\0');
    U8(c, off ? 0 : r.colour & 0xFF);
    U8(c, off ? 0 : (r.colour >> 8) & 0xFF);
    U8(c, off ? 0 : (r.colour >> 16) & 0xFF);
    PutFunction(0xD1, 0, c);
  }
  const bool has_offset = r.mask & text::kCharOffset;
  if (has_offset || offset_attr_ != 0) {
    // Zero counts as superscript here, but on stays false for it, so it ends whichever offset is
    // active. With subscript (6) on and an offset of -60, attribute 6 is switched off, 5 is
    // switched on, and 5 is remembered.
    const unsigned wanted = has_offset ? (r.vertical_offset <= 0 ? kSuperscript : kSubscript)
                                       : offset_attr_;
    if (offset_attr_ != 0 && offset_attr_ != wanted) PutAttribute(false, offset_attr_);
    const bool on = has_offset && r.vertical_offset != 0 && !off;
    PutAttribute(on, wanted);
    offset_attr_ = on ? wanted : 0;
  }
}

// Alignment, line height, spacing and margins are written when the record has them, and also when
// an earlier record set them and this one does not, then with their defaults. The first-line
// indent and tabs have no such memory: they go out only when the record gives them.
void Wp5Writer::ParaCodes(const text::ParaFormatRecord& r, bool off) {
  const uint32_t m = r.mask;
  if ((m & text::kParaAlignment) || just_set_) {
    const bool set = (m & text::kParaAlignment) && !off;
    static const unsigned kJust[] = {0, 2, 3, 1};
    std::string d;
    U8(d, 0);
    U8(d, set && r.alignment >= 0 && r.alignment <= 3 ? kJust[r.alignment] : 0);
    PutFunction(0xD0, 6, d);
    just_set_ = set;
  }
  if ((m & text::kParaLineSpacing) || height_set_) {
    const bool set = (m & text::kParaLineSpacing) && !off;
    std::string d;
    U16(d, 0);
    U16(d, set ? static_cast<unsigned>(Units(r.line_spacing)) : 0);
    PutFunction(0xD0, 0, d);
    height_set_ = set;
  }
  if ((m & text::kParaLineMultiple) || spacing_set_) {
    const bool set = (m & text::kParaLineMultiple) && !off;
    // The two bytes change places on output: 1, the value for no multiple, goes out as 0x0100. A
    // multiple of 0 writes nothing but still sets spacing_set_, so a later record without one puts
    // the 1 back.
    const unsigned v = set ? static_cast<unsigned>(r.line_multiple) & 0xFFFF : 1;
    if (v != 0) {
      std::string d;
      U16(d, 0);
      U16(d, ((v & 0xFF) << 8) | (v >> 8));
      PutFunction(0xD0, 2, d);
    }
    spacing_set_ = set;
  }
  if ((m & (text::kParaLeftIndent | text::kParaRightIndent)) || margins_set_) {
    std::string d;
    U16(d, 0);
    U16(d, 0);
    // Both margins share one function, so a record with only one indent puts the other side back
    // to 1200, the plain inch.
    U16(d, !off && (m & text::kParaRightIndent) ? Margin(r.right_indent) : 1200);
    U16(d, !off && (m & text::kParaLeftIndent) ? Margin(r.left_indent) : 1200);
    PutFunction(0xD0, 1, d);
    margins_set_ = !off;
  }
  // The amount is not used: any first-line indent becomes a single tab.
  if ((m & text::kParaFirstIndent) && !off) PutTab();
  if ((m & text::kParaTabs) && !off) {
    // Two tables of 100 bytes, each with 40 two-byte positions and 20 bytes of types, then four
    // bytes of 0xFF. Only the second table is filled from the record; unused positions keep
    // 0xFFFF.
    std::string d(204, '\0');
    std::fill(d.begin(), d.begin() + 80, '\xFF');
    std::fill(d.begin() + 100, d.begin() + 180, '\xFF');
    std::fill(d.begin() + 200, d.end(), '\xFF');
    const int n = std::clamp(r.tab_count, 0, 40);
    for (int i = 0; i < n; ++i) {
      const text::TextTabStop& t = r.tabs[i];
      Set16(d, 100 + 2 * i, Margin(t.position));
      // The low two bits go in as they are, and any bit of the high half adds 4: kind 0x12 gives 2
      // + 4 = 6. Two stops share a byte, the even one in its upper half, so stops 0 and 1 are both
      // in byte 180.
      const unsigned type = (t.kind & 3) + ((t.kind & 0xF0) ? 4 : 0);
      char& packed = d[180 + i / 2];
      packed = static_cast<char>(i % 2 == 0 ? (packed & 0x0F) | (type << 4) : (packed & 0xF0) | type);
    }
    PutFunction(0xD0, 4, d);
  }
}

// ---- Styles ----

int Wp5Writer::FindStyle(const char* name) const {
  if (!name) return -1;
  // Cut to 21 characters as in DefineStyle, or a longer name would never match. Names that differ
  // only in case or after the 21st character count as the same, and the first one defined is
  // found.
  const std::string cut = std::string(name).substr(0, 21);
  for (size_t i = 0; i < styles_.size(); ++i)
    if (strcasecmp(styles_[i].c_str(), cut.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

int32_t Wp5Writer::DefineStyle(uint32_t code, const char* name, const void* definition) {
  if (!name) return 0;
  // The table has room for 255 styles; a further definition is left out so
  // that no style number outgrows its byte.
  if (styles_.size() >= kMaxStyles) return 0;
  const auto* def = static_cast<const TfStyleDefinition*>(definition);
  const bool para_kind = code == TF_DEFINE_LEVEL_STYLE || code == TF_DEFINE_PARA_STYLE;
  const text::CharStyleRecord* chars =
      def && def->size >= sizeof(TfShortDefinition) ? CharRecord(def->char_format) : nullptr;
  const text::ParaFormatRecord* para =
      para_kind && def && def->size >= sizeof(TfStyleDefinition) ? ParaRecord(def->para_format) : nullptr;
  const std::string cut = std::string(name).substr(0, 21);
  // Until it is cleared at the end, the codes go into a_ instead of the document area, and the
  // growth of a_ measures them.
  to_packets_ = true;
  if (cut == "Normal Level") {
    const uint64_t start = a_->size();
    if (chars) CharCodes(*chars, false);
    if (para) ParaCodes(*para, false);
    AddPacket(3, start, a_->size());
  }
  // The index ties the parts together: it is byte 77 of the record, the packet type is 256 +
  // number, and StyleOn and StyleOff write number + 1.
  const int number = static_cast<int>(styles_.size());
  styles_.push_back(cut);
  const uint64_t start = a_->size();
  std::string record(88, '\0');
  std::memcpy(record.data(), cut.data(), cut.size());
  record[21] = 1;
  record[77] = static_cast<char>(number);
  Set16(record, 80, 0xFFFF);
  Set16(record, 84, 0xFFFF);
  // Written first to hold the place and again below, when the lengths of the codes behind it are
  // known.
  a_->Write(record);
  uint64_t on = 0, off = 0;
  if (para_kind || code == TF_DEFINE_CHAR_STYLE || code == TF_DEFINE_PEN) {
    uint64_t at = a_->size();
    if (chars) CharCodes(*chars, false);
    if (para) ParaCodes(*para, false);
    on = a_->size() - at;
    at = a_->size();
    // The second pass writes the undoing codes and also clears the flags the first one set, so
    // they do not carry over into the text. For a style with one attribute and nothing else on,
    // both parts are 3 bytes and the packet has 88 + 3 + 3 = 94.
    if (chars) CharCodes(*chars, true);
    if (para) ParaCodes(*para, true);
    off = a_->size() - at;
  }
  Set16(record, 78, static_cast<unsigned>(on));
  Set16(record, 82, static_cast<unsigned>(off));
  a_->WriteAt(start, record.data(), record.size());
  AddPacket(256 + number, start, a_->size());
  to_packets_ = false;
  return result_;
}

// The style joins the open ones, so that they can be closed in reverse order. Its number goes out
// one higher than the index, which is why no index may exceed 254.
void Wp5Writer::StyleOn(int style) {
  open_styles_.push_back(style);
  const std::string& name = styles_[style];
  std::string d;
  Zeros(d, 9);
  U8(d, style + 1);
  U16(d, 0);
  d += name;
  U8(d, 0);
  PutFunction(0xDB, 0, d);
  PutFunction(0xDB, 3, std::string(1, '\0'));
}

void Wp5Writer::StyleOff(int style) {
  const std::string& name = styles_[style];
  std::string d;
  Zeros(d, 15);
  U8(d, style + 1);
  U16(d, 0);
  d += name;
  U8(d, 0);
  PutFunction(0xDB, 1, d);
  PutFunction(0xDB, 3, std::string(1, '\0'));
  // Otherwise TF_END_LINK would try to close a style that has already ended.
  if (link_style_ == style) link_style_ = -1;
}

void Wp5Writer::StyleOffWithLater(int style) {
  const auto it = std::find(open_styles_.rbegin(), open_styles_.rend(), style);
  if (it == open_styles_.rend()) return;
  // Turns the reverse iterator into an index: with 2, 5, 7 open and 5 to close, this is 1, so 7
  // and then 5 go and 2 stays. A style opened twice is closed at its latest opening.
  const size_t at = static_cast<size_t>(open_styles_.rend() - it) - 1;
  // The styles switched on after it go first, last first.
  while (open_styles_.size() > at) {
    const int s = open_styles_.back();
    open_styles_.pop_back();
    StyleOff(s);
  }
}

void Wp5Writer::AllStylesOff() {
  while (!open_styles_.empty()) {
    const int s = open_styles_.back();
    open_styles_.pop_back();
    StyleOff(s);
  }
  link_style_ = -1;
}

// Styles do not reach past a paragraph, so they close before the line end. The font values return
// to those of Open without a code being written; a later size-only record starts from them.
void Wp5Writer::EndParagraph() {
  AllStylesOff();
  font_size_ = 200;
  font_family_ = font_charset_ = 0;
  Put("\x0A");
}

// ---- Tables ----

void Wp5Writer::BeginTable(const void* format, uintptr_t num) {
  auto* t = static_cast<const text::TableFormatRecord*>(format);
  if (t && t->size < sizeof(text::TableFormatRecord)) t = nullptr;
  const bool widths = t && (t->mask & text::kTableColumns) && t->column_count > 0;
  int count = widths ? t->column_count : static_cast<int>(num & kTfTableColumnCount);
  // At least 1, as the width of 7800 is divided by it (four columns get 1950 each), and at most
  // 32, the limit BeginCell keeps for slots_.
  count = std::clamp(count, 1, 32);
  columns_ = count;
  column_ = 0;
  for (Slot& s : slots_) s = Slot{};
  word_at_.clear();
  words_.clear();
  in_row_ = false;
  std::string d;
  Zeros(d, 24);
  U16(d, 0);
  U16(d, static_cast<unsigned>(count));
  Zeros(d, 4);
  Zeros(d, 16);
  for (int i = 0; i < count; ++i)
    U16(d, widths ? static_cast<unsigned>(t->column_widths[i]) : static_cast<unsigned>(7800 / count));
  Zeros(d, 3 * static_cast<size_t>(count));
  U16(d, 0);
  PutFunction(0xD2, 0x0B, d);
}

void Wp5Writer::FlushRowWords(unsigned add) {
  // Fills in the cell words BeginRow left as zeros, which are settled only once the row's cells
  // have come. add is 0x100 for the table's last row, making 9 into 0x0109, and 0 for the others.
  for (size_t i = 0; i < word_at_.size(); ++i) {
    std::string w;
    U16(w, words_[i] + add);
    Out().WriteAt(word_at_[i], w.data(), 2);
  }
  word_at_.clear();
  words_.clear();
  in_row_ = false;
}

void Wp5Writer::BeginRow() {
  // The row before is finished only now, because until another row or the table's end comes it is
  // not known whether it was the last.
  if (in_row_) FlushRowWords(0);
  const unsigned c = static_cast<unsigned>(columns_);
  std::string d;
  Zeros(d, 4);
  U8(d, 3);
  U16(d, 0);
  U8(d, 2 * c + 128);
  // Where the first cell word will lie in the output: past four bytes of function head and the
  // eight bytes gathered so far, so Pos() + 12. It must be taken before PutFunction writes
  // anything.
  const uint64_t first = Pos() + 4 + d.size();
  Zeros(d, 2 * c);
  U16(d, 0);
  PutFunction(0xDC, 1, d);
  for (unsigned i = 0; i < c; ++i) word_at_.push_back(first + 2 * i);
  words_.assign(c, 0);
  in_row_ = true;
  column_ = 0;
  // A cell's row count includes the row it started in: a span of 3 counts 2 and 1 in the two rows
  // below, and the slot is free in the fourth row.
  for (Slot& s : slots_)
    if (s.rows > 0 && --s.rows == 0) s = Slot{};
}

void Wp5Writer::CoveredCells() {
  // Columns still held by a cell from above get their own record before the next cell is placed.
  // The rows left are written less 128: 2 gives -126, the byte 0x82, which has the high bit set.
  while (column_ < columns_ && slots_[column_].rows > 0) {
    const Slot& s = slots_[column_];
    std::string d;
    U8(d, 0);
    U8(d, static_cast<unsigned>(column_));
    U8(d, static_cast<unsigned>(s.columns));
    U8(d, static_cast<unsigned>(s.rows - 128));
    Zeros(d, 7);
    PutFunction(0xDC, 0, d);
    const int span = std::max(1, s.columns);
    for (int i = 0; i < span && column_ + i < static_cast<int>(words_.size()); ++i)
      words_[column_ + i] = i == 0 ? 8 : 0;
    column_ += span;
  }
}

void Wp5Writer::BeginCell(uintptr_t num) {
  CoveredCells();
  // num holds the extra columns in bits 24 to 31 and the extra rows in bits 16 to 23: 0x01020000
  // means two columns and three rows.
  const int spans_columns = static_cast<int>((num >> 24) & 0xFF) + 1;
  const int spans_rows = static_cast<int>((num >> 16) & 0xFF) + 1;
  std::string d;
  U8(d, 0);
  U8(d, static_cast<unsigned>(column_));
  U8(d, static_cast<unsigned>(spans_columns));
  U8(d, static_cast<unsigned>(spans_rows));
  Zeros(d, 7);
  PutFunction(0xDC, 0, d);
  if (column_ < 32) slots_[column_] = Slot{spans_columns, spans_rows};
  // With three columns, a cell over the first two sets 9 and 1, and the next one, in the last
  // column, 0x0809. Columns beyond the row are passed over.
  for (int i = 0; i < spans_columns && column_ + i < static_cast<int>(words_.size()); ++i)
    words_[column_ + i] = i > 0 ? 1 : column_ == columns_ - 1 ? 0x0809 : 9;
  column_ += spans_columns;
}

void Wp5Writer::EndTable() {
  FlushRowWords(0x100);
  PutFunction(0xDC, 2, std::string(13, '\0'));
  // Rows and cells are ignored from here on until the next table begins.
  columns_ = column_ = 0;
}

// ---- Graphics ----

int32_t Wp5Writer::OkObject(const char* name, void* request) {
  auto* r = static_cast<TfObjectDefinition*>(request);
  if (!r || r->size < sizeof(TfObjectDefinition)) return 0;
  r->format = "WPG";
  // A reader that names no file of its own gets one of ours, deleted with
  // the document.
  if (!r->file) {
    const std::string file = wp::MakeTempFile();
    if (file.empty()) return kFltFileError;
    object_files_.push_back(ObjectFile{name ? name : "", file});
    r->file = object_files_.back().file.c_str();
  }
  return 0;
}

int32_t Wp5Writer::DefineObject(const char* name, void* definition) {
  auto* d = static_cast<TfObjectDefinition*>(definition);
  if (!name || !d || d->size < sizeof(TfObjectDefinition)) return 0;
  for (const Graphic& g : graphics_)
    if (g.name == name) return 0;  // the first one stays
  std::string file = d->file ? d->file : "";
  if (file.empty())  // the file named at the request (the last one given out for it)
    for (const ObjectFile& f : object_files_)
      if (f.object == name) file = f.file;
  if (file.empty()) return 0;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return 0;
  // Noted so that a copy that fails halfway can be cut off again; its bytes would otherwise shift
  // the graphics after it, as those are found by adding up sizes.
  const uint64_t start = c_->size();
  char head[32];
  bool ok = std::fread(head, 1, sizeof head, in) == sizeof head;
  uint16_t width = 0, height = 0;
  if (ok) {
    // The file's first 16 bytes are left out of the document. Width and height are read from bytes
    // 19 to 22, low byte first, so 0x60 0x09 is 2400.
    c_->Write(head + 16, 16);
    width = static_cast<uint16_t>(static_cast<uint8_t>(head[19]) | static_cast<uint8_t>(head[20]) << 8);
    height = static_cast<uint16_t>(static_cast<uint8_t>(head[21]) | static_cast<uint8_t>(head[22]) << 8);
    char block[1000];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) c_->Write(block, n);
    ok = !std::ferror(in);
  }
  std::fclose(in);
  if (!ok) {
    c_->SetSize(start);
    return 0;
  }
  d->width = width;
  d->height = height;
  graphics_.push_back(Graphic{name, static_cast<uint32_t>(c_->size() - start), width, height});
  return 0;
}

int32_t Wp5Writer::PlaceObject(const char* name, const void* placement) {
  text::ObjectPlacementRecord place{};
  if (placement && static_cast<const text::ObjectPlacementRecord*>(placement)->size >= sizeof place)
    place = *static_cast<const text::ObjectPlacementRecord*>(placement);
  int number = -1;
  for (size_t i = 0; name && i < graphics_.size(); ++i)
    if (graphics_[i].name == name) number = static_cast<int>(i);
  const Graphic* g = number >= 0 ? &graphics_[number] : nullptr;
  // A placement without a size uses the graphic's own. Only the low 16 bits count, and twips are
  // converted: 1440 gives 1200.
  const unsigned width = place.first ? static_cast<unsigned>(Units(static_cast<int32_t>(place.first & 0xFFFF)))
                                     : g ? g->width : 0;
  const unsigned height = place.second ? static_cast<unsigned>(Units(static_cast<int32_t>(place.second & 0xFFFF)))
                                       : g ? g->height : 0;
  // Built whole with offsets from its start, but framed as in PutFunction: 125 bytes less the four
  // of the head give the length 121, repeated near the end.
  std::string f(125, '\0');
  f[0] = static_cast<char>(0xDA);
  Set16(f, 2, 121);
  Set16(f, 8, width);
  Set16(f, 107, width);
  Set16(f, 10, height);
  Set16(f, 109, height);
  Set16(f, 38, g ? g->width : 0);
  Set16(f, 40, g ? g->height : 0);
  Set16(f, 44, 100);
  Set16(f, 46, 100);
  f[52] = static_cast<char>(0x80);
  // The index in graphics_; a name that was not defined leaves -1, written as 0xFFFF.
  Set16(f, 113, static_cast<unsigned>(number) & 0xFFFF);
  Set16(f, 121, 121);
  f[124] = static_cast<char>(0xDA);
  Put(f);
  return 0;
}

// ---- Dispatch ----

int32_t Wp5Writer::WriteCode(uint32_t code, void* ptr, uintptr_t num) {
  if (!open_) return Extension(code, ptr, num);
  // After a failure each further code answers with that error, until Close reports it and ends the
  // document.
  if (result_ != 0) return result_;
  if (disabled_) {
    if (code == TF_ENABLE) disabled_ = false;
    return 0;
  }
  const char* name = static_cast<const char*>(ptr);
  switch (code) {
    case TF_DISABLE:
      disabled_ = true;
      break;
    case TF_ENABLE:
      break;
    case TF_RECORD_NEW:
    case TF_END_PARA:
      EndParagraph();
      break;
    case TF_END_LINE:
      Put("\x0A");
      break;
    case TF_PAGE_BREAK:
      Put("\x0C");
      break;
    case TF_TAB:
      PutTab();
      break;
    case TF_TABS:
      for (uintptr_t i = 0; i < num; ++i) PutTab();
      break;
    case TF_TEXT:
      if (name) PutText(name, num ? num : std::strlen(name));
      break;
    case TF_LEVEL_STYLE:
    case TF_PARA_STYLE:
    case TF_CHAR_STYLE:
    case TF_FIELD:
    case TF_PEN:
      if (const int s = FindStyle(name); s >= 0) StyleOn(s);
      break;
    case TF_END_CHAR_STYLE:
    case TF_END_FIELD:
    case TF_END_PEN:
      if (const int s = FindStyle(name); s >= 0) StyleOffWithLater(s);
      break;
    case TF_CHARFORMAT:
      if (const auto* r = CharRecord(ptr)) CharCodes(*r, false);
      break;
    case TF_PARAFORMAT:
      if (const auto* r = ParaRecord(ptr)) ParaCodes(*r, false);
      break;
    case TF_JUMPDEST:
      if (name) {
        std::string d = name;
        U8(d, 0);
        PutFunction(0xD7, 8, d);
      }
      break;
    case TF_JUMP_LINK: {
      const auto* link = static_cast<const TfJumpLink*>(ptr);
      if (!link || link->size < sizeof(TfJumpLink)) break;
      std::string d;
      U8(d, 1);
      if (link->destination) d += link->destination;
      U8(d, 0);
      d += '?';
      PutFunction(0xD7, 7, d);
      if (const int s = FindStyle(link->link_style); s >= 0) {
        StyleOn(s);
        link_style_ = s;
      }
      break;
    }
    case TF_END_LINK:
      if (link_style_ >= 0) StyleOffWithLater(link_style_);
      link_style_ = -1;
      break;
    case TF_BOOKMARK:
      return kTfNotHandled;
    case TF_POPUP_LINK:
      // A popup inside a footnote stays in that footnote's text.
      if (footnote_depth_++ == 0) {
        Put("\xD6");
        Put(std::string(1, '\0'));
        // The place of the length, within the 34 zero bytes reserved next; the end of the footnote
        // fills it in.
        footnotes_.push_back(Pos());
        Put(std::string(34, '\0'));
      }
      break;
    case TF_START_LINK_TEXT:
      if (footnote_depth_ > 0 && --footnote_depth_ == 0 && !footnotes_.empty()) {
        const uint64_t at = footnotes_.back();
        footnotes_.pop_back();
        std::string t;
        // Same count as in PutFunction, what follows the first length: 44 bytes since at, less 2
        // for that field, plus 4 for the closing length and codes, make 46. t goes back to the
        // start as it is and then, with the two codes added, closes the function.
        U16(t, static_cast<unsigned>(Pos() - at + 2));
        Out().WriteAt(at, t.data(), 2);
        U8(t, 0x00);
        U8(t, 0xD6);
        Put(t);
      }
      break;
    case TF_NOTE: {
      Put("\xD9\x02");
      comments_.push_back(Pos());
      Put(std::string("\0\0\0\0\x01", 5));
      break;
    }
    case TF_END_NOTE:
      if (!comments_.empty()) {
        const uint64_t at = comments_.back();
        comments_.pop_back();
        std::string t;
        U16(t, static_cast<unsigned>(Pos() - at + 2));
        Out().WriteAt(at, t.data(), 2);
        U8(t, 0x02);
        U8(t, 0xD9);
        Put(t);
      }
      break;
    case TF_HEADER:
    case TF_FOOTER: {
      const unsigned kind = code == TF_HEADER ? 0 : 2;
      std::string f;
      U8(f, 0xD5);
      U8(f, kind);
      Put(f);
      // The kind is kept for the end, which has to close with the same subcode.
      furniture_.push_back(Furniture{Pos(), kind});
      std::string d;
      U16(d, 0);  // the length, set at the end
      U8(d, 0);
      Zeros(d, 4);
      U16(d, 0);
      U8(d, 1);
      Zeros(d, 8);
      U16(d, 0);
      Put(d);
      break;
    }
    case TF_END_HEADER:
    case TF_END_FOOTER:
      if (!furniture_.empty()) {
        const Furniture f = furniture_.back();
        furniture_.pop_back();
        std::string t;
        U16(t, static_cast<unsigned>(Pos() - f.at + 2));
        Out().WriteAt(f.at, t.data(), 2);
        U8(t, f.kind);
        U8(t, 0xD5);
        Put(t);
      }
      break;
    case TF_GENERATE:
      if (num == 1) PutFunction(0xD8, 0, "3 1, 4  8:90");
      else if (num == 2) PutFunction(0xD8, 3, std::string("\x02\x00", 2));
      break;
    case TF_TITLE:
      break;
    case TF_END_RESOURCE:
    case TF_ENDALL_INFO_RES: {
      // Nothing of the title is kept; all that is written is a packet of type 1 with four zero
      // bytes.
      to_packets_ = true;
      const uint64_t start = a_->size();
      a_->Write(std::string(4, '\0'));
      AddPacket(1, start, a_->size());
      to_packets_ = false;
      break;
    }
    case TF_ABSTRACT:
    case TF_AUTHOR:
    case TF_REMARK:
    case TF_SUBJECT:
    case TF_REV_DATE:
    case TF_ROWBRK:
    case TF_COLBRK:
      // Answered here directly, so these codes do not reach the session's extension as unknown
      // ones do.
      return kTfNotHandled;
    case TF_BEGIN_TABLE:
      BeginTable(ptr, num);
      break;
    // Rows, cells and a table's end outside a table have nothing to belong
    // to: written as they come, they make a document no reader parses.
    case TF_BEGIN_ROW:
      if (columns_ > 0) BeginRow();
      break;
    case TF_BEGIN_CELL:
    case TF_CELLFORMAT:
      if (columns_ > 0) BeginCell(num);
      break;
    case TF_END_TABLE:
      if (columns_ > 0) EndTable();
      break;
    case TF_OK_KELTO_OBJECT:
      return OkObject(name, reinterpret_cast<void*>(num));
    case TF_DEFINE_KELTO_OBJECT:
      return DefineObject(name, reinterpret_cast<void*>(num));
    case TF_KELTO_OBJECT:
      return PlaceObject(name, reinterpret_cast<const void*>(num));
    case TF_DEFINE_LEVEL_STYLE:
    case TF_DEFINE_PARA_STYLE:
    case TF_DEFINE_CHAR_STYLE:
    case TF_DEFINE_LINK_STYLE:
    case TF_DEFINE_FIELD:
    case TF_DEFINE_PEN:
      return DefineStyle(code, name, reinterpret_cast<const void*>(num));
    default:
      return Extension(code, ptr, num);
  }
  return result_;
}

}  // namespace kelto::flt::wp5
