// The WordPerfect 6/7 writer: the container, its packet registry and
// encodings, the formatting state stack, and what each TF code writes.
#include "filters/export/wp6_writer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "filters/api/tf_format.h"
#include "filters/export/output_file.h"

namespace kelto::flt::wp6 {

using wp::Set16;
using wp::Set32;
using wp::U16;
using wp::U32;
using wp::U8;
using wp::Zeros;

namespace {

// Ties a character attribute to its WordPerfect number. bit serves twice: as the position in a
// record's mask and as the index into its attr array, so both must keep the same numbering. number
// is what PutAttribute writes.
struct Attribute {
  int bit;
  unsigned number;
};
constexpr Attribute kAttributes[] = {{0, 12}, {1, 8}, {2, 14}, {3, 13}, {6, 7}, {7, 9}};
// These codes go into the stream on both sides of an attribute number. attributes_ also stores
// them as its values, which is how NewRecord finds what is still on.
constexpr unsigned kOn = 0xF2, kOff = 0xF3;

// Converts twips, 1440 to the inch, to WordPerfect units, 1200 to the inch: 720 becomes 600.
// Integer division drops the fraction.
int32_t Units(int32_t twips) { return twips * 5 / 6; }

// Checks the size the caller stored in the record before any other field is read. Null and a
// record too short for this layout both come back as null, so callers treat them alike, as no
// format given.
const text::CharStyleRecord* CharRecord(const void* p) {
  auto* r = static_cast<const text::CharStyleRecord*>(p);
  return r && r->size >= sizeof(text::CharStyleRecord) ? r : nullptr;
}
const text::ParaFormatRecord* ParaRecord(const void* p) {
  auto* r = static_cast<const text::ParaFormatRecord*>(p);
  return r && r->size >= sizeof(text::ParaFormatRecord) ? r : nullptr;
}

// Appends the bytes widened to 16-bit words, then a zero word. A text of n bytes therefore takes
// 2n + 2 bytes, a figure the packet builders below count on in their length fields.
void Wide(std::string& b, std::string_view text) {
  for (unsigned char c : text) U16(b, c);
  U16(b, 0);
}

// The length is bounded by the field because a name that fills it has no terminator.
std::string FontName(const text::CharStyleRecord& r) {
  return std::string(r.font_name, strnlen(r.font_name, sizeof r.font_name));
}

// Clears the whole field before copying at most 31 bytes, so nothing of a longer earlier name is
// left behind the new one. It also marks the font as set in the mask.
void SetFont(text::CharStyleRecord& s, const std::string& name, uint8_t family, uint8_t charset) {
  std::memset(s.font_name, 0, sizeof s.font_name);
  std::memcpy(s.font_name, name.data(), std::min<size_t>(name.size(), 31));
  s.font_family = family;
  s.font_charset = charset;
  s.mask |= text::kCharFont;
}

}  // namespace

// A null session and a null tool name are both accepted. Extension checks the session again before
// it uses it.
Wp6Writer::Wp6Writer(FLTSESSION* session, const char* tool_name, bool special_styles)
    : session_(session),
      tool_session_(session ? session->tool_session : nullptr),
      tool_name_(tool_name ? tool_name : ""),
      special_styles_(special_styles) {
  CharFormat_Init(&base_char_);
  ParaFormat_Init(&base_para_);
}

// A document that was opened but not closed is thrown away, together with its temporary files.
Wp6Writer::~Wp6Writer() {
  if (open_) Discard();
}

// Hands a code to the session's own handler if there is one. Without a session or a handler the
// answer is kTfNotHandled, so the caller can tell that nothing was done.
int32_t Wp6Writer::Extension(uint32_t code, void* ptr, uintptr_t num) {
  if (session_ && session_->extension) return session_->extension(session_, code, ptr, num);
  return kTfNotHandled;
}

// Releases everything that belongs to the document, after success as well as failure. current_
// points into one of the streams and so must be cleared with them. The output is removed only if
// created_ is set and path_ is not empty; Close empties path_ to keep a finished file.
void Wp6Writer::Discard() {
  index_.reset();
  a_.reset();
  b_.reset();
  doc_.reset();
  current_ = nullptr;
  for (const ObjectFile& f : object_files_) std::remove(f.file.c_str());
  object_files_.clear();
  if (created_ && !path_.empty()) std::remove(path_.c_str());
  created_ = false;
  open_ = false;
}

// Resets the writer, creates the four temporary streams (index, packet data a and b, document
// text) and puts the first formatting state in place. One writer can serve several documents in
// turn; one still open is discarded first.
int32_t Wp6Writer::Open(const char* path) {
  if (open_) Discard();
  if (!path || !*path) return kFltBadParameter;
  // Every document starts afresh, with its own registry and counters.
  disabled_ = false;
  result_ = 0;
  packets_.clear();
  next_packet_ = 1;
  a_end_ = b_end_ = 0;
  states_.clear();
  std::fill(std::begin(attributes_), std::end(attributes_), kOff);
  writing_off_ = false;
  char_styles_.clear();
  level_defs_ = para_defs_ = field_defs_ = pen_defs_ = tables_ = 0;
  note_depth_ = 0;
  subdocs_.clear();
  level_.clear();
  has_level_ = first_record_done_ = page_break_ = info_ = note_number_ = false;
  columns_ = column_ = 0;
  first_cell_ = false;
  path_ = path;
  open_ = true;
  // What is there stays until the new document is complete (JoinOutput).
  const bool out = kelto::flt::out::CheckOutput(path_, &created_);
  index_ = std::make_unique<wp::TempStream>();
  a_ = std::make_unique<wp::TempStream>();
  b_ = std::make_unique<wp::TempStream>();
  doc_ = std::make_unique<wp::TempStream>();
  if (!out || !index_->Create() || !a_->Create() || !b_->Create() || !doc_->Create()) {
    Discard();
    open_ = true;  // the calls that follow answer the failure
    // With open_ set and an error in result_, WriteCode returns this error for later codes instead
    // of passing them to Extension, and Close returns it once more.
    result_ = kFltFileError;
    return result_;
  }
  current_ = doc_.get();
  CharFormat_Init(&base_char_);
  ParaFormat_Init(&base_para_);
  // This is the bottom state. PopState leaves it in place, so Cur() has a state to return for the
  // whole document.
  PushState();
  if (special_styles_) {
    // These definitions run outside WriteCode, which otherwise catches Refused, so it has to be
    // caught here. If one is refused the document still opens. TF_END_LINE later looks up "Line
    // Break" by name.
    try {
      DefineStyle("Para Break", nullptr, "CStyle", 2, ++para_defs_, TF_CHAR_STYLE, false);
      DefineStyle("Line Break", nullptr, "CStyle", 2, ++para_defs_, TF_CHAR_STYLE, false);
    } catch (const Refused&) {
    }
  }
  return result_;
}

// Builds the file header and the final index in memory, then joins them with the packet data and
// the text. A document that has already failed is discarded and its first error returned.
int32_t Wp6Writer::Close() {
  if (!open_) return kFltGeneral;
  if (result_ != 0) {
    const int32_t r = result_;
    Discard();
    return r;
  }
  // These sizes fix the layout: a 16-byte header, a 14-byte index header, the index entries,
  // packet data a, packet data b, then the text. The first 32-bit field written below is the
  // offset of the text, the sum of all that precedes it.
  const uint64_t i = index_->size(), a = a_->size(), b = b_->size();
  std::string head;
  head += "\xFFWPC";
  U32(head, static_cast<uint32_t>(16 + 14 + i + a + b));
  U8(head, 1);
  U8(head, 10);
  U8(head, 2);
  U8(head, 0);
  U16(head, 0);
  U16(head, 0);
  U8(head, 2);
  U8(head, 0);
  // The count includes the index header itself. Numbers start at 1, so after three packets
  // next_packet_ is 4, which is the count wanted.
  U16(head, next_packet_);
  Zeros(head, 10);
  bool ok = true;
  // Entries are 14 bytes and stand in order of packet number, so n follows the position. Each was
  // written with an offset relative to its own stream, which is turned into a file offset here,
  // now that the index has its final size.
  for (uint64_t at = 0, n = 1; ok && at < i; at += 14, ++n) {
    std::string e(14, '\0');
    ok = index_->ReadAt(at, e.data(), 14);
    uint32_t offset = static_cast<uint8_t>(e[10]) | static_cast<uint8_t>(e[11]) << 8 |
                      static_cast<uint8_t>(e[12]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(e[13])) << 24;
    // With two entries the index takes 28 bytes, so stream offset 0 in a_ becomes 30 + 28 = 58. If
    // a_ holds 100 bytes, offset 0 in b_ becomes 158.
    offset += static_cast<uint32_t>(30 + i);
    // Byte 4 is a private mark from AddIndexEntry for data in b_. It is cleared before the entry
    // goes to the file.
    if (e[4] != 0) {
      e[4] = 0;
      offset += static_cast<uint32_t>(a);
    }
    Set32(e, 10, offset);
    // The use count in the entry dates from when the packet was made. A registered packet gets the
    // count it has reached since; one that was not registered keeps the count it was written with.
    for (const Packet& p : packets_)
      if (p.number == n && p.uses != 0) {
        Set16(e, 2, static_cast<unsigned>(p.uses));
        break;
      }
    head += e;
  }
  // The streams must be joined in this order, since the offsets above assume a, then b, then the
  // text. If any stream has reported an error the join is not attempted.
  ok = ok && index_->ok() && a_->ok() && b_->ok() && doc_->ok() &&
       wp::JoinOutput(path_, {a_.get(), b_.get(), doc_.get()}, head);
  // Discard removes the file named by path_, so the name has to go before that call.
  if (ok) path_.clear();  // the output stays
  Discard();
  return ok ? 0 : kFltFileError;
}

// ---- Encodings and packets ----

void Wp6Writer::PutFunction(unsigned group, unsigned subgroup, const std::string& data) {
  // A function carries its group and its total length at both ends. Besides the data these are 1 +
  // 1 + 2 + 2 + 1 = 7 bytes, so the 6 bytes of data from PutColour give a length of 13.
  std::string f;
  U8(f, group);
  U8(f, subgroup);
  U16(f, static_cast<unsigned>(data.size() + 7));
  f += data;
  U16(f, static_cast<unsigned>(data.size() + 7));
  U8(f, group);
  Put(f);
}

// Writes an attribute change as code, number, code. While writing_off_ is set a request to turn on
// is written as off too, which lets DefineStyle run the same formatting code for both halves of a
// style. The last code for numbers below 30 is remembered for NewRecord.
void Wp6Writer::PutAttribute(bool on, unsigned number) {
  const unsigned code = on && !writing_off_ ? kOn : kOff;
  std::string a;
  U8(a, code);
  U8(a, number);
  U8(a, code);
  Put(a);
  if (number < 30) attributes_[number] = static_cast<uint8_t>(code);
}

void Wp6Writer::PutText(const char* text, size_t length) {
  // Text between an information code such as TF_AUTHOR and TF_END_RESOURCE is dropped, so it does
  // not appear in the body.
  if (info_) return;
  std::string out;
  out.reserve(length);
  for (size_t k = 0; k < length; ++k) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative,
    // pass the test below 0x80 and be copied out raw.
    const auto c = static_cast<unsigned char>(text[k]);
    // A space has a code of its own, 0x80. Other bytes below 0x80 go out unchanged, and the rest
    // become a four-byte character function holding the number and the set.
    if (c == ' ') {
      U8(out, 0x80);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      const wp::WpChar w = wp::WpCharOf(c);
      U8(out, 0xF0);
      U8(out, w.number);
      U8(out, w.set);
      U8(out, 0xF0);
    }
  }
  Put(out);
}

// Adds the entry for the data written to the stream since the previous entry, and returns its
// packet number. The data must therefore be complete, and nothing else may be written to that
// stream in between. If the last entry ended at 100 and the stream now holds 140 bytes, the entry
// gets size 40 and offset 100.
uint16_t Wp6Writer::AddIndexEntry(unsigned flags, unsigned type, unsigned uses, bool in_b) {
  wp::TempStream& s = in_b ? *b_ : *a_;
  uint64_t& previous = in_b ? b_end_ : a_end_;
  std::string e;
  U8(e, flags);
  U8(e, type);
  U16(e, uses);
  // Marks which stream the offset belongs to; Close reads this and clears it.
  U16(e, in_b ? 1 : 0);
  U32(e, static_cast<uint32_t>(s.size() - previous));
  U32(e, static_cast<uint32_t>(previous));
  previous = s.size();
  index_->Write(e);
  return next_packet_++;
}

// Makes a packet findable by name and kind. Running out of memory is logged if the session has a
// logger and then becomes Refused, which abandons the current code but not the document.
void Wp6Writer::RegisterPacket(const std::string& name, uint16_t number, int kind, int uses, int32_t width,
                               int32_t height) {
  try {
    packets_.push_back(Packet{number, kind, uses, name.substr(0, 127), width, height});
  } catch (const std::bad_alloc&) {
    if (session_ && session_->log_message)
      session_->log_message(session_, nullptr, "@WP6X:1100,I;Out of memory when adding style to list: %s",
                            InsertText(name.c_str()), 0);
    throw Refused{};
  }
}

// Looks up a packet by kind and name, ignoring case. A hit counts as a use, and Close writes that
// count into the index, so this should not be called just to test for a name. With duplicate names
// the earliest one registered is found.
Wp6Writer::Packet* Wp6Writer::FindPacket(const std::string& name, int kind) {
  for (Packet& p : packets_)
    if (p.kind == kind && strcasecmp(p.name.c_str(), name.c_str()) == 0) {
      ++p.uses;
      return &p;
    }
  return nullptr;
}

// Returns the packet for a font, writing it on first use. The lookup is by name alone, so a later
// request with another family or charset gets the packet as first written.
uint16_t Wp6Writer::FontPacket(const char* name, uint8_t family, uint8_t charset) {
  const std::string n = name ? name : "";
  if (Packet* p = FindPacket(n, kFont)) return p->number;
  static const unsigned kFamilies[] = {0x00, 0x10, 0x20, 0x01, 0x40, 0x50};
  // Families above 5 are treated as 0. Family 1 maps to 0x10, which below gives face 0x0900, flags
  // 0x08 and 1 in byte 18. Charset 3 overrides the face whatever the family.
  const unsigned mf = family <= 5 ? kFamilies[family] : 0;
  const unsigned mc = charset == 3 ? 2 : 0;
  std::string d(24, '\0');
  unsigned face = 0x0100;
  if (mc == 2) face = 0x9900;
  else if (mf == 0x10) face = 0x0900;
  else if (mf == 0x20) face = 0x4100;
  else if (mf == 0x40) face = 0x7100;
  else if (mf == 0x50) face = 0x9100;
  Set16(d, 10, face);
  d[13] = static_cast<char>(mc);
  unsigned flags = (mf & 1) ? 0x20 : 0;
  if ((mf & 0xF0) == 0x40) flags |= 0x0C;
  if ((mf & 0xF0) == 0x10) flags |= 0x08;
  if ((mf & 0xF0) == 0x20) flags |= 0x04;
  d[17] = static_cast<char>(flags);
  d[18] = static_cast<char>(mf == 0x40 ? 12 : mf == 0x10 ? 1 : mf == 0x20 ? 8 : mf == 0x50 ? 14 : 0);
  // Counts what follows this field: the name as words with its zero, 2n + 2 bytes, and 6 bytes of
  // padding. "Arial" gives 18.
  Set16(d, 22, static_cast<unsigned>(2 * n.size() + 8));
  Wide(d, n);
  Zeros(d, 6);
  a_->Write(d);
  // The number has to be read before AddIndexEntry, which uses it up.
  const uint16_t number = next_packet_;
  RegisterPacket(n, number, kFont, 1);
  AddIndexEntry(0, 85, 1, false);
  return number;
}

// Writes a font change that refers to a packet. In functions of this form the second byte counts
// the packet numbers that follow, and the 16-bit value after them is the length of the remaining
// data, here 8 zero bytes.
void Wp6Writer::PutFont(const char* name, uint8_t family, uint8_t charset) {
  std::string d;
  U8(d, 0x80);
  U8(d, 1);
  U16(d, FontPacket(name, family, charset));
  U16(d, 8);
  Zeros(d, 8);
  PutFunction(0xD4, 26, d);
}

void Wp6Writer::PutSize(int32_t twips) {
  std::string d;
  U8(d, 0x80);
  U8(d, 1);
  U8(d, 0);
  U8(d, 0);
  U16(d, 8);
  // Sizes use a finer unit than positions do, 2.5 to the twip: 200 twips, or 10 points, are
  // written as 500.
  U16(d, static_cast<unsigned>(twips * 15 / 6));
  Zeros(d, 6);
  PutFunction(0xD4, 27, d);
}

// Writes the three colour bytes starting with the lowest; the top byte of the value is ignored.
void Wp6Writer::PutColour(uint32_t colour) {
  std::string d;
  U8(d, 0);
  U16(d, 3);
  U8(d, colour & 0xFF);
  U8(d, (colour >> 8) & 0xFF);
  U8(d, (colour >> 16) & 0xFF);
  PutFunction(0xD4, 24, d);
}

// Starts a note, header or footer, whose text goes to b_ instead of the document. Callers write
// next_packet_ into their own function just before this call, so no packet may be added in
// between. PushState comes first because it can refuse, and then nothing has been written yet.
void Wp6Writer::BeginSubDocument() {
  PushState();
  SubDocument s;
  s.index_at = index_->size();
  // Reserves the packet number now. The size and offset in this entry are provisional;
  // EndSubDocument overwrites them when the text is complete.
  s.number = AddIndexEntry(6, 8, 1, true);
  current_ = b_.get();
  s.header_at = b_->size();
  std::string h;
  // A 10-byte header. Its last four bytes are the length of the text, filled in at offset 6 by
  // EndSubDocument.
  U16(h, 1);
  U32(h, 10);
  U32(h, 0);
  b_->Write(h);
  subdocs_.push_back(s);
}

// Closes the open sub-document, patches its length and index entry, and sends output back to the
// document. Without an open one it does nothing.
void Wp6Writer::EndSubDocument() {
  if (subdocs_.empty()) return;
  const SubDocument s = subdocs_.back();
  subdocs_.pop_back();
  PopState();
  current_ = doc_.get();
  std::string length;
  // The length leaves out the 10-byte header, while the index entry below includes it: 150 bytes
  // written since header_at give 140 here and 150 there.
  U32(length, static_cast<uint32_t>(b_->size() - s.header_at - 10));
  b_->WriteAt(s.header_at + 6, length.data(), 4);
  // The entry covers exactly the sub-document.
  std::string e;
  U8(e, 6);
  U8(e, 8);
  U16(e, 1);
  U16(e, 1);
  U32(e, static_cast<uint32_t>(b_->size() - s.header_at));
  U32(e, static_cast<uint32_t>(s.header_at));
  index_->WriteAt(s.index_at, e.data(), e.size());
  // Moves the mark past this text, so that the next entry in b_ starts after it.
  b_end_ = b_->size();
}

// Starts a fresh formatting state from the base formats, not from those of the enclosing text. At
// most six can be stacked; a further one is refused.
void Wp6Writer::PushState() {
  if (states_.size() >= 6) throw Refused{};
  State s;
  s.chars = base_char_;
  s.para = base_para_;
  states_.push_back(s);
}

void Wp6Writer::PopState() {
  if (states_.size() > 1) states_.pop_back();
}

// ---- Character formatting ----

void Wp6Writer::Offsets(const text::CharStyleRecord& old_format, const text::CharStyleRecord& f) {
  // Writes the change of vertical offset: attribute 5 for a negative one, 6 for a positive one.
  // The old offset is closed before the new one opens. old_format can be the state record itself,
  // as CharDifferences may pass it, so it has to be read before the state is updated at the end.
  text::CharStyleRecord& s = Cur().chars;
  const bool had = old_format.mask & text::kCharOffset, has = f.mask & text::kCharOffset;
  if (had == has && !has) return;
  if (had && old_format.vertical_offset != 0) PutAttribute(false, old_format.vertical_offset < 0 ? 5 : 6);
  if (has && f.vertical_offset != 0) PutAttribute(true, f.vertical_offset < 0 ? 5 : 6);
  if (has) {
    s.vertical_offset = f.vertical_offset;
    s.mask |= text::kCharOffset;
  } else {
    s.mask &= ~text::kCharOffset;
  }
}

// Brings the current state to the format r. With definition set, only the properties r names are
// written and the others are left alone, as a character style needs; otherwise whatever r leaves
// out goes back to its default.
void Wp6Writer::CharFormat(const text::CharStyleRecord& r, bool definition) {
  text::CharStyleRecord& s = Cur().chars;
  for (const Attribute& a : kAttributes) {
    const uint32_t bit = 1u << a.bit;
    // An attribute is written only when r and the state differ on whether it is set.
    if (((r.mask ^ s.mask) & bit) == 0) continue;
    if (r.mask & bit) {
      if (!writing_off_) PutAttribute(true, a.number);
      s.attr[a.bit] = r.attr[a.bit];
      s.mask |= bit;
    } else if (!definition) {
      PutAttribute(false, a.number);
      s.attr[a.bit] = 0;
      s.mask &= ~bit;
    }
  }
  if (r.mask & text::kCharColour) {
    PutColour(r.colour);
    s.colour = r.colour;
    s.mask |= text::kCharColour;
  } else if (!definition) {
    PutColour(0);
    s.colour = 0;
    s.mask |= text::kCharColour;
  }
  // A record can claim a font and yet have an empty name. That counts as no font.
  if ((r.mask & text::kCharFont) && r.font_name[0]) {
    PutFont(FontName(r).c_str(), r.font_family, r.font_charset);
    SetFont(s, FontName(r), r.font_family, r.font_charset);
  } else if (!definition) {
    PutFont(FontName(base_char_).c_str(), base_char_.font_family, base_char_.font_charset);
    SetFont(s, FontName(base_char_), base_char_.font_family, base_char_.font_charset);
  }
  if (r.mask & text::kCharSize) {
    PutSize(r.point_size);
    s.point_size = r.point_size;
    s.mask |= text::kCharSize;
  } else if (!definition) {
    PutSize(base_char_.point_size);
    s.point_size = 200;
  }
  // Offsets updates the state, so it is given a copy of the old values to compare with.
  const text::CharStyleRecord old = s;
  Offsets(old, r);
}

// Writes what is needed to get from the format r to the format f. Several callers pass the current
// state as r, so r then changes along with s; each property is compared before it is stored. Font
// and size are written even if both formats agree, taken from base_char_ in that case.
void Wp6Writer::CharDifferences(const text::CharStyleRecord& f, const text::CharStyleRecord& r) {
  text::CharStyleRecord& s = Cur().chars;
  for (const Attribute& a : kAttributes) {
    const uint32_t bit = 1u << a.bit;
    if (((f.mask ^ r.mask) & bit) == 0) continue;
    // The mask claims this attribute but its value is 0, so it is not turned on.
    if ((f.mask & bit) && f.attr[a.bit] == 0) continue;
    PutAttribute((f.mask & bit) != 0, a.number);
    s.attr[a.bit] = f.attr[a.bit];
    if (f.mask & bit) s.mask |= bit;
    else s.mask &= ~bit;
  }
  const text::CharStyleRecord& font = FontName(f) != FontName(r) ? f : base_char_;
  const std::string name = FontName(font);
  const uint8_t family = font.font_family, charset = font.font_charset;
  PutFont(name.c_str(), family, charset);
  SetFont(s, name, family, charset);
  if (f.point_size != r.point_size) {
    PutSize(f.point_size);
    s.point_size = f.point_size;
  } else {
    PutSize(base_char_.point_size);
    s.point_size = 200;
  }
  if ((f.mask ^ r.mask) & text::kCharColour) {
    PutColour(f.colour);
    s.colour = f.colour;
    s.mask |= text::kCharColour;
  }
  Offsets(r, f);
}

// ---- Paragraph functions ----

void Wp6Writer::ParaFunctions(const text::ParaFormatRecord& p) {
  // Writes a paragraph format. Justification, line spacing and space after go out on every call;
  // tabs, borders and indents only if p sets them or if p and the state disagree on whether they
  // are set.
  text::ParaFormatRecord& s = Cur().para;
  const uint32_t m = p.mask, changed = p.mask ^ s.mask;
  // Maps the record's alignment to the WordPerfect value: 1 becomes 2, for example. Values outside
  // 0 to 3 are written as 0.
  static const unsigned kJust[] = {0, 2, 3, 1};
  std::string d;
  U8(d, 0);
  U16(d, 1);
  U8(d, (m & text::kParaAlignment) && p.alignment >= 0 && p.alignment <= 3 ? kJust[p.alignment] : 0);
  PutFunction(0xD3, 5, d);
  d.clear();
  // The low byte holds whole lines and the high byte the fraction: 0x8001 is written as fraction
  // 0x80 and 1 line. Without the setting the result is exactly one line.
  const unsigned mult = (m & text::kParaLineMultiple) ? static_cast<unsigned>(p.line_multiple) : 1;
  U8(d, 0);
  U16(d, 4);
  U8(d, 0);
  U8(d, (m & text::kParaLineMultiple) ? (mult >> 8) & 0xFF : 0);
  U16(d, mult & 0xFF);
  PutFunction(0xD3, 1, d);
  d.clear();
  const int32_t after = (m & text::kParaSpaceAfter) ? p.space_after : 0;
  // Space after is expressed in lines of the current font size, so callers that change the
  // characters too must do that first.
  const int32_t size = Cur().chars.point_size;
  U8(d, 0);
  U16(d, 4);
  U8(d, 0);
  // A space of 300 at size 200 gives the fraction 100 * 255 / 200 = 127 and 300 / 200 + 1 = 2
  // whole lines, the 1 being the line itself. The test on size also prevents a division by zero.
  if (after > 0 && size > 0) {
    U8(d, static_cast<unsigned>((after % size) * 255 / size));
    U16(d, static_cast<unsigned>(after / size + 1));
  } else {
    U8(d, 0);
    U16(d, 1);
  }
  PutFunction(0xD3, 10, d);
  if ((m | changed) & text::kParaTabs) {
    const int n = (m & text::kParaTabs) ? std::clamp(p.tab_count, 0, 40) : 0;
    d.clear();
    U8(d, 0);
    // The length is 4 fixed bytes plus 3 for each stop. With no stops two default entries are
    // written, hence 3 * 2 + 4 = 10.
    U16(d, static_cast<unsigned>(3 * (n ? n : 2) + 4));
    U8(d, 0);
    U16(d, 0);
    if (n == 0) {
      U8(d, 2);
      U8(d, 0);
      U16(d, 600);
      U8(d, 0xA8);
      U16(d, 600);
    } else {
      U8(d, static_cast<unsigned>(n));
      for (int k = 0; k < n; ++k) {
        // Keeps the low four bits of the kind and folds bits 4 to 6 into the single flag 0x10:
        // kind 0x21 becomes 0x11.
        U8(d, (p.tabs[k].kind & 0x0F) + ((p.tabs[k].kind & 0x70) ? 0x10 : 0));
        // Positions are shifted by 1200 units, one inch. A stop at 720 twips is written as 600 +
        // 1200 = 1800.
        U16(d, static_cast<unsigned>(Units(p.tabs[k].position) + 1200));
      }
    }
    PutFunction(0xD3, 4, d);
    s.tab_count = n;
    std::copy(p.tabs, p.tabs + n, s.tabs);
  }
  const uint32_t borders = text::kParaLeftBorder | text::kParaTopBorder | text::kParaRightBorder |
                           text::kParaBottomBorder | text::kParaShading;
  if ((m | changed) & borders) ParaBorders(p);
  struct Indent {
    uint32_t bit;
    unsigned subgroup;
    int32_t value, base;
  };
  const Indent indents[] = {{text::kParaLeftIndent, 12, p.left_indent, base_para_.left_indent},
                            {text::kParaRightIndent, 13, p.right_indent, base_para_.right_indent},
                            {text::kParaFirstIndent, 11, p.first_indent, base_para_.first_indent}};
  // If an indent was in force and p does not set it, the base value is written, which undoes the
  // old one.
  for (const Indent& i : indents) {
    if (((m | changed) & i.bit) == 0) continue;
    d.clear();
    U8(d, 0);
    U16(d, 2);
    U16(d, static_cast<unsigned>(Units((m & i.bit) ? i.value : i.base)));
    PutFunction(0xD3, i.subgroup, d);
  }
  // The state must remember the tab stops last written, even when p does not set any. They are put
  // aside while the rest of p, its mask included, becomes the state that the next call compares
  // with.
  const int tabs = s.tab_count;
  text::TextTabStop stops[text::kTabStopsMax];
  std::copy(s.tabs, s.tabs + text::kTabStopsMax, stops);
  s = p;
  s.tab_count = tabs;
  std::copy(stops, stops + text::kTabStopsMax, s.tabs);
}

// Returns the packet for a border line of this width, one packet per width; 0 means no line and is
// no packet number. The name built from the width is the key that lets later calls find it.
uint16_t Wp6Writer::BorderLine(int32_t twips) {
  if (twips == 0) return 0;
  const std::string name = "Border Line " + std::to_string(twips);
  if (Packet* p = FindPacket(name, kBorder)) return p->number;
  std::string d(29, '\0');
  // Each of these lengths counts from just after itself to the end of the 29 bytes: 25 from offset
  // 4, 17 from offset 12 and 11 from offset 18. Changing the packet's size means changing all
  // three.
  Set16(d, 2, 25);
  Set16(d, 4, 4);
  d[7] = 1;
  Set16(d, 10, 17);
  Set16(d, 13, static_cast<unsigned>(Units(twips)));
  d[15] = 1;
  Set16(d, 16, 11);
  Set16(d, 19, static_cast<unsigned>(Units(twips)));
  d[26] = 100;
  a_->Write(d);
  const uint16_t number = next_packet_;
  RegisterPacket(name, number, kBorder, 1);
  AddIndexEntry(1, 66, 1, false);
  return number;
}

// Returns the border style shared by all paragraph borders, written on first use. The lengths
// chain through the packet: 79 is the rest after offset 4, 44 leads to offset 50, and the 31 there
// covers the remainder. 18 is the name, nine words.
uint16_t Wp6Writer::BorderStyle() {
  if (Packet* p = FindPacket("IV Border", kBorder)) return p->number;
  std::string d(83, '\0');
  Set16(d, 2, 79);
  Set16(d, 4, 44);
  Set16(d, 8, 18);
  const char* name = "IV Border";
  for (int k = 0; k < 9; ++k) Set16(d, 10 + 2 * k, static_cast<unsigned char>(name[k]));
  Set16(d, 50, 31);
  d[53] = 3;
  d[75] = 100;
  d[82] = 100;
  a_->Write(d);
  const uint16_t number = next_packet_;
  RegisterPacket("IV Border", number, kBorder, 1);
  // The 0 uses given here do not reach the file, since Close puts in the registered count.
  AddIndexEntry(1, 68, 0, false);
  return number;
}

// Writes the fill packet on first use and returns its number. It is registered under the kind of
// the border packets, so its name must stay distinct from theirs.
uint16_t Wp6Writer::Fill() {
  if (Packet* p = FindPacket("Fill", kBorder)) return p->number;
  std::string d(26, '\0');
  Set16(d, 2, 22);
  Set16(d, 4, 4);
  Set16(d, 8, 0xFFF7);
  Set16(d, 10, 14);
  d[16] = 100;
  d[17] = d[18] = d[19] = static_cast<char>(255);
  d[20] = 100;
  Set16(d, 22, 2);
  a_->Write(d);
  const uint16_t number = next_packet_;
  RegisterPacket("Fill", number, kBorder, 1);
  AddIndexEntry(1, 67, 0, false);
  return number;
}

void Wp6Writer::ParaBorders(const text::ParaFormatRecord& p) {
  // Paragraph records order the borders left, top, right, bottom.
  int32_t width[4];
  uint16_t line[4];
  // The shift relies on the four border bits being adjacent and in the same order as the borders
  // array. A side that is not set gets width 0 and so line number 0.
  for (int k = 0; k < 4; ++k) {
    width[k] = (p.mask & (text::kParaLeftBorder << k)) ? p.borders[k].width : 0;
    line[k] = BorderLine(width[k]);
  }
  const uint16_t style = BorderStyle();
  Fill();
  std::string d(64, '\0');
  d[0] = static_cast<char>(0x80);
  d[1] = 6;
  Set16(d, 2, style);
  // The function wants left, right, top, bottom, while the record has left, top, right, bottom.
  // That is why 2 comes before 1 here, and again for the widths further down.
  Set16(d, 6, line[0]);
  Set16(d, 8, line[2]);
  Set16(d, 10, line[1]);
  Set16(d, 12, line[3]);
  Set16(d, 14, 48);
  Set16(d, 30, 32);
  Set16(d, 32, 0xC000);
  Set16(d, 34, 16);
  Set16(d, 36, 0x9200);
  d[38] = d[39] = 15;
  Set16(d, 40, static_cast<unsigned>(Units(width[0])));
  Set16(d, 42, static_cast<unsigned>(Units(width[2])));
  Set16(d, 44, static_cast<unsigned>(Units(width[1])));
  Set16(d, 46, static_cast<unsigned>(Units(width[3])));
  const uint32_t lc = p.borders[0].colour;
  // One colour serves all four sides, that of the left border, and it is used only if bit 24 is
  // set in it. Otherwise the bytes stay 0.
  if (lc & 0x1000000) {
    d[48] = static_cast<char>(lc & 0xFF);
    d[49] = static_cast<char>((lc >> 8) & 0xFF);
    d[50] = static_cast<char>((lc >> 16) & 0xFF);
  }
  d[51] = 100;
  Set16(d, 52, 10);
  Set16(d, 54, 0x8000);
  const bool shaded = (p.mask & text::kParaShading) && p.shading.kind != 0;
  const uint32_t sc = p.shading.colour;
  // Without shading the three colour bytes are 255.
  d[56] = static_cast<char>(shaded ? sc & 0xFF : 255);
  d[57] = static_cast<char>(shaded ? (sc >> 8) & 0xFF : 255);
  d[58] = static_cast<char>(shaded ? (sc >> 16) & 0xFF : 255);
  d[59] = 100;
  d[60] = d[61] = d[62] = static_cast<char>(255);
  d[63] = 100;
  PutFunction(0xD3, 15, d);
}

// ---- Styles ----

int32_t Wp6Writer::DefineStyle(const char* name, const void* definition, const char* prefix, unsigned kind,
                               int number, int packet_kind, bool para_kind) {
  // Writes a style packet to b_: a 32-byte header, a short and a long name, then the functions
  // that turn the style on, those that turn it off, and the paragraph functions alone. The header
  // is written blank first and patched once the lengths are known.
  if (!name) return result_;
  const auto* def = static_cast<const TfStyleDefinition*>(definition);
  // The shorter form of the definition is enough for a character format; the paragraph format is
  // read only if the full structure was passed.
  const text::CharStyleRecord* chars =
      def && def->size >= sizeof(TfShortDefinition) ? CharRecord(def->char_format) : nullptr;
  const text::ParaFormatRecord* para =
      para_kind && def && def->size >= sizeof(TfStyleDefinition) ? ParaRecord(def->para_format) : nullptr;
  const std::string full = name;
  // Names of up to 12 characters are used as they are. A longer one is replaced by prefix and
  // number, such as "PStyle 3", and the result is cut to 12 as well.
  std::string short_name = full.size() <= 12 ? full : std::string(prefix) + " " + std::to_string(number);
  short_name.resize(std::min<size_t>(short_name.size(), 12));
  const std::string long_name = full.substr(0, 54);
  const uint16_t packet = next_packet_;
  wp::TempStream* saved = current_;
  const uint64_t start = b_->size();
  std::string head(32, '\0');
  Set16(head, 0, 1);
  Set16(head, 4, 4);
  std::string names;
  Wide(names, short_name);
  Wide(names, long_name);
  b_->Write(head);
  b_->Write(names);
  const uint64_t names_end = b_->size();
  // From here on the formatting methods write into the packet. Fonts and borders they need go to
  // a_, so the growth of b_ still measures the style alone.
  current_ = b_.get();
  const text::CharStyleRecord f = chars ? *chars : base_char_;
  const bool level = packet_kind == TF_LEVEL_STYLE;
  auto outline = [&](unsigned subgroup) {
    // Only level styles numbered 1 to 5 get an outline function, and it holds the number less one.
    if (!level || number < 1 || number > 5) return;
    std::string d;
    U8(d, 1);
    U16(d, 3);
    U8(d, static_cast<unsigned>(number - 1));
    U16(d, 0);
    PutFunction(0xD4, subgroup, d);
  };
  uint64_t on = 0, off = 0, third = 0;
  // Kept so that a refusal halfway can drop whatever states were pushed here.
  const size_t depth = states_.size();
  try {
    PushState();
    // With an empty mask nothing seems to be in force, so CharFormat writes every attribute the
    // style sets.
    Cur().chars.mask = 0;
    uint64_t at = b_->size();
    if (para_kind) {
      CharDifferences(f, base_char_);
      ParaFunctions(para ? *para : base_para_);
      outline(10);
    } else {
      CharFormat(f, true);
    }
    on = b_->size() - at;
    PopState();
    PushState();
    Cur().chars.mask = 0;
    // From here until the flag is cleared, attributes requested as on are written as off.
    writing_off_ = true;
    at = b_->size();
    if (para_kind) {
      CharDifferences(f, base_char_);
      outline(11);
    } else if (chars) {
      CharFormat(f, true);
    } else if (full == "Line Break") {
      // The same bytes ParaFunctions writes when there is no space after: fraction 0, one line.
      std::string d;
      U8(d, 0);
      U16(d, 4);
      U8(d, 0);
      U8(d, 0);
      U16(d, 1);
      PutFunction(0xD3, 10, d);
    }
    writing_off_ = false;
    off = b_->size() - at;
    PopState();
    if (para_kind && para) {
      PushState();
      at = b_->size();
      ParaFunctions(*para);
      third = b_->size() - at;
      PopState();
    }
  } catch (...) {
    // WriteCode clears writing_off_ after a refusal but does not restore current_, so without this
    // the text that follows would end up in b_.
    writing_off_ = false;
    current_ = saved;
    states_.resize(depth);
    throw;
  }
  current_ = saved;
  // For a style called "Heading 1" the two names take 20 bytes each, so the functions start at 32
  // + 20 + 20 = 72.
  Set32(head, 6, static_cast<uint32_t>(names_end - start));
  Set32(head, 10, static_cast<uint32_t>(on));
  Set32(head, 18, static_cast<uint32_t>(off));
  Set32(head, 22, static_cast<uint32_t>(third));
  head[26] = static_cast<char>(kind);
  head[27] = 32;
  Set16(head, 28, packet);
  // Offset of the long name: the header, the short name and its zero word. For "Heading 1" this is
  // 34 + 18 = 52.
  Set16(head, 30, static_cast<unsigned>(34 + 2 * short_name.size()));
  b_->WriteAt(start, head.data(), head.size());
  RegisterPacket(full, packet, packet_kind, 1);
  AddIndexEntry(11, 48, 1, true);
  return result_;
}

// Writes the two pairs of functions that put a paragraph style in force. It takes a number rather
// than a name, so TF_END_LINE can repeat the style from the state without a lookup.
void Wp6Writer::StyleOn(uint16_t number) {
  std::string d;
  U8(d, 0x82);
  U8(d, 1);
  U16(d, number);
  U16(d, 3);
  U16(d, number);
  U8(d, 0xFF);
  PutFunction(0xDD, 4, d);
  // The length is given explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  PutFunction(0xDD, 5, std::string("\x03\x00\x00", 3));
  for (Packet& p : packets_)
    if (p.number == number) ++p.uses;
  d.clear();
  U8(d, 0x82);
  U8(d, 1);
  U16(d, number);
  U16(d, 2);
  U16(d, number);
  PutFunction(0xDD, 6, d);
  PutFunction(0xDD, 7, std::string("\x03\x00\x00", 3));
}

// Resets characters and paragraph to the base formats, then applies the named style on top. An
// unknown name is refused, by which time the reset has been written.
void Wp6Writer::ApplyLevel(const char* name, int kind, const void* record) {
  CharDifferences(base_char_, Cur().chars);
  ParaFunctions(base_para_);
  Packet* p = name ? FindPacket(name, kind) : nullptr;
  if (!p) throw Refused{};
  // Remembered so that TF_END_LINE can apply the style again after a line break.
  Cur().style = true;
  Cur().style_packet = p->number;
  StyleOn(p->number);
  const auto* def = static_cast<const TfStyleDefinition*>(record);
  // The style has brought its own paragraph format into force. Storing it makes the next
  // ParaFunctions call compare with that and not with the base.
  if (def && def->size >= sizeof(TfStyleDefinition))
    if (const auto* para = ParaRecord(def->para_format)) Cur().para = *para;
}

void Wp6Writer::CharStyleOn(const char* name, int kind, const void* format) {
  Packet* p = name ? FindPacket(name, kind) : nullptr;
  if (!p) throw Refused{};
  // Remembers the open style so that NewRecord can close it. Beyond 255 the style is still written
  // but no longer remembered.
  if (char_styles_.size() < 255) char_styles_.push_back(p->number);
  std::string d;
  U8(d, 0x82);
  U8(d, 1);
  U16(d, p->number);
  U16(d, 3);
  U16(d, p->number);
  U8(d, 0xFF);
  PutFunction(0xDD, 0, d);
  // The format is written between the two halves of the style function, as part of turning the
  // style on.
  if (const auto* r = CharRecord(format)) CharFormat(*r, false);
  PutFunction(0xDD, 1, std::string("\x03\x00\x00", 3));
}

// Ends a character style, field or pen. Styles need not end in reverse order: the innermost entry
// with this number is taken out, wherever it stands.
void Wp6Writer::CharStyleOff(const char* name, int kind) {
  Packet* p = name ? FindPacket(name, kind) : nullptr;
  if (!p) throw Refused{};
  const auto it = std::find(char_styles_.rbegin(), char_styles_.rend(), p->number);
  // erase needs a forward iterator, and the base of a reverse iterator points one element further
  // on, so it is advanced first to hit the same element.
  if (it != char_styles_.rend()) char_styles_.erase(std::next(it).base());
  std::string d;
  U8(d, 0x82);
  U8(d, 1);
  U16(d, p->number);
  U16(d, 3);
  U16(d, p->number);
  U8(d, 0xFF);
  PutFunction(0xDD, 2, d);
  PutFunction(0xDD, 3, std::string("\x03\x00\x00", 3));
}

// Closes whatever character styles are still open, the innermost first. It works from the stored
// numbers and so adds nothing to the use counts.
void Wp6Writer::CharStylesOff() {
  while (!char_styles_.empty()) {
    const uint16_t n = char_styles_.back();
    char_styles_.pop_back();
    std::string d;
    U8(d, 0x82);
    U8(d, 1);
    U16(d, n);
    U16(d, 3);
    U16(d, n);
    U8(d, 0xFF);
    PutFunction(0xDD, 2, d);
    PutFunction(0xDD, 3, std::string("\x03\x00\x00", 3));
  }
}

// Mirrors what TF_JUMP_LINK wrote: its style functions use the same packet number 0 and the same
// closing byte 23, enclosed by the link's own pair.
void Wp6Writer::EndLink() {
  PutFunction(0xD4, 54, std::string("\x02\x00\x00", 3));
  std::string d;
  U8(d, 0x82);
  U8(d, 1);
  U16(d, 0);
  U16(d, 3);
  U16(d, 0);
  U8(d, 23);
  PutFunction(0xDD, 2, d);
  PutFunction(0xDD, 3, std::string("\x03\x00\x00", 3));
  PutFunction(0xD4, 55, std::string("\x02\x00\x00", 3));
  Cur().link_pending = false;
}

// Writes the note's number with attribute 5 around it. Clearing the flag keeps it to one number
// per note, whether NewRecord or the end of the note gets here first.
void Wp6Writer::NoteNumber() {
  PutAttribute(true, 5);
  PutFunction(0xDA, 14, std::string("\x00\x01\x00\x00\x00", 5));
  PutFunction(0xDA, 15, std::string("\x03\x00\x00", 3));
  PutAttribute(false, 5);
  note_number_ = false;
}

// Starts a new paragraph. Open styles, a waiting note number and an open link are dealt with
// first, so that they land in the paragraph being left.
void Wp6Writer::NewRecord(const char* level) {
  CharStylesOff();
  if (note_number_) NoteNumber();
  if (Cur().link_pending) EndLink();
  // Ahead of the first record there is no paragraph to end, so the global style is written in
  // place of a break. The number is 0 if no such style is registered.
  if (!first_record_done_) {
    first_record_done_ = true;
    Packet* g = FindPacket("Global Style", kGlobal);
    const uint16_t n = g ? g->number : 0;
    std::string d;
    U8(d, 0x83);
    U8(d, 1);
    U16(d, n);
    U16(d, 3);
    U16(d, n);
    U8(d, 0xFF);
    PutFunction(0xDD, 10, d);
    PutFunction(0xDD, 11, std::string("\x03\x00\x00", 3));
  } else {
    // Attributes still on are turned off before the break: 0xC7 for a new page, 0xCC for a plain
    // return.
    for (unsigned a = 0; a < 30; ++a)
      if (attributes_[a] == kOn) PutAttribute(false, a);
    Put(page_break_ ? "\xC7" : "\xCC");
    page_break_ = false;
    CharDifferences(base_char_, Cur().chars);
    ParaFunctions(base_para_);
  }
  // Kept apart from level_ because a null name means no level, while an empty one is still a name.
  // EndParagraph and TF_PARA_STYLE depend on the difference.
  has_level_ = level != nullptr;
  level_ = level ? level : "";
  if (!has_level_) Cur().style = false;
}

// Ends the paragraph but stays in the same record. The formats go back to base and the record's
// level style, if it has one, is applied again for the next paragraph. An unknown level is refused
// after the break has been written.
void Wp6Writer::EndParagraph() {
  CharDifferences(base_char_, Cur().chars);
  Put("\xCC");
  ParaFunctions(base_para_);
  if (has_level_) {
    Packet* p = FindPacket(level_, TF_LEVEL_STYLE);
    if (!p) throw Refused{};
    Cur().style = true;
    Cur().style_packet = p->number;
    StyleOn(p->number);
  } else {
    Cur().style = false;
  }
}

// ---- Tables ----

void Wp6Writer::BeginTable(const void* format, uintptr_t num) {
  auto* t = static_cast<const text::TableFormatRecord*>(format);
  // A record too short for this layout is ignored; the column count then comes from num.
  if (t && t->size < sizeof(text::TableFormatRecord)) t = nullptr;
  const bool widths = t && (t->mask & text::kTableColumns);
  int count = widths && t->column_count > 0 ? t->column_count : static_cast<int>(num & kTfTableColumnCount);
  // A table has 1 to 32 columns whatever was asked for, and slots_ is indexed by column.
  count = std::clamp(count, 1, 32);
  for (Slot& s : slots_) s = Slot{};
  columns_ = count;
  column_ = 0;
  ++tables_;
  std::string d;
  // The packet's only content is its own number, so that has to be read before the entry is added.
  const uint16_t table = next_packet_;
  U16(d, table);
  a_->Write(d);
  AddIndexEntry(0, 102, 1, false);
  // This may write a packet of its own to a_. It has to happen before the table style is written,
  // or that style's index entry would cover the wrong bytes.
  const uint16_t line = BorderLine(19);
  d.assign(51, '\0');
  Set16(d, 0, 4);
  for (int k = 0; k < 4; ++k) Set16(d, 2 + 2 * k, line);
  Set16(d, 10, 41);
  Set16(d, 12, 4);
  d[15] = 1;
  Set16(d, 16, 0xFFFF);
  Set16(d, 18, 33);
  d[20] = 15;
  d[43] = 100;
  Set16(d, 45, 19);
  d[50] = 100;
  a_->Write(d);
  const uint16_t style = AddIndexEntry(0, 68, 1, false);
  std::string name = "Table  " + std::to_string(tables_);
  name.resize(std::min<size_t>(name.size(), 20));
  d.clear();
  // The whole packet: two words, then the name with its zero. "Table  1" has 8 characters, which
  // makes 22.
  U16(d, static_cast<unsigned>(2 * name.size() + 6));
  U16(d, 0);
  Wide(d, name);
  a_->Write(d);
  const uint16_t name_packet = AddIndexEntry(0, 97, 1, false);
  d.assign(28, '\0');
  d[0] = static_cast<char>(0x83);
  d[1] = 4;
  Set16(d, 2, table);
  Set16(d, 4, style);
  Set16(d, 6, line);
  Set16(d, 8, name_packet);
  Set16(d, 10, 16);
  d[13] = 2;
  d[19] = 100;
  PutFunction(0xD4, 42, d);
  // A gap of 18 or less, or none, gives the default margin of 72.
  const int32_t margin = t && (t->mask & text::kTableGap) && t->values[0] > 18 ? t->values[0] : 72;
  for (int c = 0; c < count; ++c) {
    d.assign(20, '\0');
    Set16(d, 1, 17);
    // Without given widths the columns share 7800 units, or 6.5 inches, equally: three columns get
    // 2600 each.
    Set16(d, 4, widths ? static_cast<unsigned>(t->column_widths[c]) & 0xFFFF : static_cast<unsigned>(7800 / count));
    Set16(d, 6, static_cast<unsigned>(margin));
    Set16(d, 8, static_cast<unsigned>(margin));
    PutFunction(0xD4, 44, d);
  }
  PutFunction(0xD4, 43, std::string("\x03\x00\x00", 3));
}

// Writes the cell hidden under one that spans down from an earlier row. Adding 0x80 to the column
// count marks it as covered, so a span of 2 becomes 0x82; the row count is what remains of the
// span.
void Wp6Writer::CoveredCell(int column) {
  const Slot& s = slots_[column];
  std::string d;
  U8(d, 0);
  U16(d, 6);
  U16(d, 0);
  U8(d, 0x85);
  U8(d, static_cast<unsigned>(s.columns + 0x80));
  U8(d, static_cast<unsigned>(s.rows));
  U8(d, 0x85);
  PutFunction(0xD0, first_cell_ ? 11 : 10, d);
  first_cell_ = false;
}

// Steps over positions at the current column that are covered from above, writing each. The
// minimum step of 1 guarantees that the loop ends.
void Wp6Writer::CoveredCellsAt() {
  while (column_ < columns_ && slots_[column_].rows > 0) {
    CoveredCell(column_);
    column_ += std::max(1, slots_[column_].columns);
  }
}

void Wp6Writer::BeginRow() {
  // First completes the previous row: covered cells to the right of its last real cell have not
  // been written yet. This must come before first_cell_ is set and the spans are counted down, as
  // both belong to the new row.
  for (int c = column_; c < columns_;) {
    if (slots_[c].rows > 0) {
      CoveredCell(c);
      c += std::max(1, slots_[c].columns);
    } else {
      ++c;
    }
  }
  first_cell_ = true;
  // Counts every span down by one row. A cell over three rows starts at 3 and is written as
  // covered with 2 and then 1; the next row finds its slot free. An ordinary cell starts at 1 and
  // is cleared at once.
  for (Slot& s : slots_)
    if (s.rows > 0 && --s.rows == 0) s = Slot{};
  column_ = 0;
}

void Wp6Writer::BeginCell(const void* format, uintptr_t num) {
  // Must come first, because it moves column_ to the place where this cell really goes.
  CoveredCellsAt();
  auto* cell = static_cast<const text::CellFormatRecord*>(format);
  if (cell && cell->size < sizeof(text::CellFormatRecord)) cell = nullptr;
  // Cell records order the borders left, top, right, bottom.
  auto side = [&](uint32_t bit, int k) {
    const int32_t w = cell && (cell->mask & bit) ? cell->borders[k].width : 0;
    // A side without a border, or with width 0, gets the default line of 19 twips.
    return BorderLine(w != 0 ? w : 19);
  };
  const uint16_t top = side(text::kCellTopBorder, 1), left = side(text::kCellLeftBorder, 0);
  const uint16_t bottom = side(text::kCellBottomBorder, 3), right = side(text::kCellRightBorder, 2);
  // num holds the additional columns in its top byte and the additional rows in the next:
  // 0x01020000 means 2 columns by 3 rows.
  const int spans_columns = static_cast<int>((num >> 24) & 0xFF) + 1;
  const int spans_rows = static_cast<int>((num >> 16) & 0xFF) + 1;
  const bool spans = spans_columns > 1 || spans_rows > 1;
  std::string d;
  U8(d, 0x80);
  U8(d, 4);
  U16(d, top);
  U16(d, left);
  U16(d, bottom);
  U16(d, right);
  // Length of the rest: the zero word alone, or with the four bytes of the span.
  U16(d, spans ? 6 : 2);
  U16(d, 0);
  if (spans) {
    U8(d, 0x85);
    U8(d, static_cast<unsigned>(spans_columns));
    U8(d, static_cast<unsigned>(spans_rows));
    U8(d, 0x85);
  }
  PutFunction(0xD0, first_cell_ ? 11 : 10, d);
  first_cell_ = false;
  // The span is recorded at its first column only; loops over the slots skip the others by adding
  // columns.
  if (column_ < 32) slots_[column_] = Slot{spans_columns, spans_rows};
  column_ += spans_columns;
}

void Wp6Writer::EndTable() {
  // Completes the last row as BeginRow does for the rows before it, since no further BeginRow will
  // follow.
  for (int c = column_; c < columns_;) {
    if (slots_[c].rows > 0) {
      CoveredCell(c);
      c += std::max(1, slots_[c].columns);
    } else {
      ++c;
    }
  }
  // A finished function in the layout of PutFunction, with its total length of 12 at both ends.
  Put(std::string("\xD0\x11\x0C\x00\x00\x02\x00\x00\x00\x0C\x00\xD0", 12));
  columns_ = column_ = 0;
}

// ---- Pictures ----

int32_t Wp6Writer::OkObject(const char* name, void* request) {
  // Tells the reader which picture format to supply and where to put it. A request that is null or
  // too short is left untouched.
  auto* r = static_cast<TfObjectDefinition*>(request);
  if (!r || r->size < sizeof(TfObjectDefinition)) return result_;
  r->format = "WP2";
  r->receiver_flags |= kTfObjectNeedsHandler;
  // A reader that names no file of its own gets one of ours, deleted with
  // the document.
  if (!r->file) {
    const std::string file = wp::MakeTempFile();
    // The error answers this request only; result_ is not set, so the document continues.
    if (file.empty()) return kFltFileError;
    object_files_.push_back(ObjectFile{name ? name : "", file});
    r->file = object_files_.back().file.c_str();
  }
  return result_;
}

int32_t Wp6Writer::DefineObject(const char* name, void* definition) {
  // Copies a picture file whole into b_ as a graphic packet. The file is the one named in the
  // definition or, failing that, the one OkObject handed out for this name. If it cannot be opened
  // the picture is skipped without an error.
  auto* d = static_cast<TfObjectDefinition*>(definition);
  if (!name || !d || d->size < sizeof(TfObjectDefinition)) return result_;
  std::string file = d->file ? d->file : "";
  if (file.empty())
    for (const ObjectFile& f : object_files_)
      if (f.object == name) file = f.file;
  std::FILE* in = file.empty() ? nullptr : std::fopen(file.c_str(), "rb");
  if (!in) return result_;
  const uint64_t start = b_->size();
  char block[1000];
  size_t n;
  bool ok = true;
  while ((n = std::fread(block, 1, sizeof block, in)) > 0) b_->Write(block, n);
  ok = !std::ferror(in);
  std::fclose(in);
  if (!ok) {
    // Removes the part already copied; otherwise the next index entry in b_ would take it in.
    b_->SetSize(start);
    return result_;
  }
  const uint16_t number = AddIndexEntry(0, 111, 1, true);
  // The size is kept for PlaceObject, which uses it when the placement gives none.
  RegisterPacket(name, number, kGraphic, 1, d->width, d->height);
  return result_;
}

int32_t Wp6Writer::PlaceObject(const char* name, const void* placement) {
  // A null or short placement leaves everything zero, which below means that the graphic's own
  // size is used.
  text::ObjectPlacementRecord place{};
  if (placement && static_cast<const text::ObjectPlacementRecord*>(placement)->size >= sizeof place)
    place = *static_cast<const text::ObjectPlacementRecord*>(placement);
  uint16_t box_style;
  // All pictures share one box style, written with the first of them. As in the border packets,
  // 135 is the rest after offset 4 and 12 is the length of the six-letter name in words.
  if (Packet* p = FindPacket("IV Box", kBoxStyle)) {
    box_style = p->number;
  } else {
    std::string s(139, '\0');
    Set16(s, 2, 135);
    Set16(s, 4, 18);
    Set16(s, 8, 12);
    const char* word = "IV Box";
    for (int k = 0; k < 6; ++k) Set16(s, 10 + 2 * k, static_cast<unsigned char>(word[k]));
    Set16(s, 24, 1);
    Set16(s, 27, 16);
    s[30] = 2;
    s[34] = 1;
    s[35] = 2;
    s[36] = 13;
    s[39] = 1;
    Set16(s, 40, 3900);
    s[42] = 1;
    Set16(s, 43, 3900);
    Set16(s, 45, 61);
    s[48] = 3;
    s[49] = 10;
    Set16(s, 50, 56);
    s[60] = 1;
    s[64] = 1;
    s[78] = 0x7F;
    for (int k = 0; k < 5; ++k) s[88 + 4 * k + 2] = s[88 + 4 * k + 3] = static_cast<char>(0xFF);
    Set16(s, 108, 7);
    s[111] = 0x43;
    s[112] = 2;
    Set16(s, 113, 0xFFFF);
    Set16(s, 117, 5);
    Set16(s, 120, 2);
    Set16(s, 124, 5);
    Set16(s, 127, 2);
    Set16(s, 131, 2);
    Set16(s, 135, 2);
    a_->Write(s);
    box_style = next_packet_;
    RegisterPacket("IV Box", box_style, kBoxStyle, 2);
    AddIndexEntry(9, 65, 2, false);
  }
  const Packet* graphic = name ? FindPacket(name, kGraphic) : nullptr;
  std::string b;
  U16(b, 1);
  // An unknown picture still gets a box, with 0 as its graphic number.
  U16(b, graphic ? graphic->number : 0);
  U16(b, 1);
  Wide(b, name ? name : "");
  a_->Write(b);
  const uint16_t box = AddIndexEntry(1, 64, 1, false);
  // Each dimension comes from the placement if it is not zero, otherwise from the graphic,
  // otherwise it is 0. A width of 2880 twips becomes 2400 units.
  const int32_t width = place.first ? Units(static_cast<int32_t>(place.first))
                                    : graphic ? graphic->width * 5 / 6 : 0;
  const int32_t height = place.second ? Units(static_cast<int32_t>(place.second))
                                      : graphic ? graphic->height * 5 / 6 : 0;
  std::string d(55, '\0');
  d[0] = static_cast<char>(0x80);
  d[1] = 2;
  Set16(d, 2, box_style);
  Set16(d, 4, box);
  Set16(d, 6, 47);
  Set16(d, 22, 31);
  Set16(d, 24, 27);
  Set16(d, 26, 0x6000);
  Set16(d, 28, 8);
  Set16(d, 30, 0x0C00);
  Set16(d, 33, static_cast<unsigned>(width));
  Set16(d, 36, static_cast<unsigned>(height));
  Set16(d, 38, 13);
  Set16(d, 40, 0x6000);
  d[42] = 3;
  Set16(d, 43, 8);
  Set16(d, 45, 0xC000);
  d[47] = 1;
  d[48] = 1;
  Set16(d, 49, 0x23C8);
  Set16(d, 51, 0x2FD2);
  PutFunction(0xDF, 0, d);
  return result_;
}

// ---- Dispatch ----

int32_t Wp6Writer::WriteCode(uint32_t code, void* ptr, uintptr_t num) {
  // The entry point for codes. Without an open document they go to Extension, and after a fatal
  // error they just get that error back. While disabled, everything except TF_ENABLE is swallowed
  // and reported as done.
  if (!open_) return Extension(code, ptr, num);
  if (result_ != 0) return result_;
  if (disabled_) {
    if (code == TF_ENABLE) disabled_ = false;
    return 0;
  }
  try {
    return Handle(code, ptr, num);
  } catch (const Refused&) {
    // The code is abandoned where it was refused; the current stream is the
    // document's again unless a sub-document is open.
    writing_off_ = false;
    return kFltGeneral;
  }
}

int32_t Wp6Writer::Handle(uint32_t code, void* ptr, uintptr_t num) {
  // For many codes ptr is a name, for others a record; the cases below use name only where it is
  // text. Where a name and a record are both needed, num carries the record's address.
  const char* name = static_cast<const char*>(ptr);
  const bool in_document = current_ == doc_.get();
  switch (code) {
    case TF_DISABLE:
      disabled_ = true;
      break;
    case TF_ENABLE:
      break;
    case TF_PAGE_BREAK:
      page_break_ = true;
      NewRecord(nullptr);
      break;
    case TF_RECORD_NEW:
      NewRecord(name);
      break;
    case TF_END_PARA:
      EndParagraph();
      break;
    case TF_END_LINE:
      // The special style encloses the return itself, which lets a line break be told from the end
      // of a paragraph, written with the same 0xCC.
      if (special_styles_) CharStyleOn("Line Break", TF_CHAR_STYLE, nullptr);
      Put("\xCC");
      if (special_styles_) CharStyleOff("Line Break", TF_CHAR_STYLE);
      if (Cur().style) StyleOn(Cur().style_packet);
      break;
    case TF_TAB:
      Put(std::string("\xE0\x11\x0A\x00\x00\x00\x00\x0A\x00\xE0", 10));
      break;
    case TF_TEXT:
      // A length of 0 means that the text ends at its zero byte.
      if (name) PutText(name, num ? num : std::strlen(name));
      break;
    case TF_ABSTRACT:
    case TF_AUTHOR:
    case TF_REMARK:
    case TF_SUBJECT:
      info_ = true;
      break;
    case TF_END_RESOURCE:
      info_ = false;
      break;
    case TF_TITLE:
    case TF_ENDALL_INFO_RES:
    case TF_CELLFORMAT:
      break;
    case TF_LEVEL_STYLE:
      ApplyLevel(name, TF_LEVEL_STYLE, reinterpret_cast<const void*>(num));
      break;
    case TF_PARA_STYLE:
      // A record's level style takes precedence, so paragraph styles inside it are ignored.
      if (!has_level_) ApplyLevel(name, TF_PARA_STYLE, reinterpret_cast<const void*>(num));
      break;
    case TF_CHAR_STYLE:
    case TF_FIELD:
    case TF_PEN:
      CharStyleOn(name, static_cast<int>(code), reinterpret_cast<const void*>(num));
      break;
    case TF_END_CHAR_STYLE:
    case TF_END_FIELD:
    case TF_END_PEN:
      CharStyleOff(name, code == TF_END_CHAR_STYLE ? TF_CHAR_STYLE : code == TF_END_FIELD ? TF_FIELD : TF_PEN);
      break;
    case TF_CHARFORMAT:
      if (const auto* r = CharRecord(ptr)) CharFormat(*r, false);
      break;
    case TF_PARAFORMAT:
      if (const auto* r = ParaRecord(ptr)) ParaFunctions(*r);
      break;
    case TF_JUMPDEST:
    case TF_BOOKMARK: {
      if (!name) break;
      // The function in the text refers to a packet that is written only afterwards. This works
      // because nothing between here and AddIndexEntry adds another.
      const uint16_t number = next_packet_;
      std::string d;
      U8(d, 0x80);
      U8(d, 1);
      U16(d, number);
      U16(d, 0);
      PutFunction(0xD4, 37, d);
      std::string p(82, '\0');
      // The packet has a fixed 82 bytes: 38 characters fill offsets 4 to 79, and the last word
      // stays zero to end the name.
      const std::string n = std::string(name).substr(0, 38);
      for (size_t k = 0; k < n.size(); ++k) Set16(p, 4 + 2 * k, static_cast<unsigned char>(n[k]));
      a_->Write(p);
      RegisterPacket(name, number, TF_JUMPDEST, 1);
      AddIndexEntry(0, 9, 1, false);
      break;
    }
    case TF_JUMP_LINK: {
      const auto* link = static_cast<const TfJumpLink*>(ptr);
      if (!link || link->size < sizeof(TfJumpLink)) break;
      // The flag belongs to the current state, so a new paragraph inside a note does not close a
      // link left open in the document.
      Cur().link_pending = true;
      std::string t;
      Wide(t, link->destination ? link->destination : "");
      a_->Write(t);
      const uint16_t target = AddIndexEntry(0, 23, 1, false);
      std::string d;
      U8(d, 0x82);
      U8(d, 2);
      U16(d, 0);
      U16(d, target);
      U16(d, 1);
      U8(d, 1);
      PutFunction(0xD4, 52, d);
      d.clear();
      U8(d, 0x82);
      U8(d, 1);
      U16(d, 0);
      U16(d, 3);
      U16(d, 0);
      U8(d, 23);
      PutFunction(0xDD, 0, d);
      PutFunction(0xDD, 1, std::string("\x03\x00\x00", 3));
      PutFunction(0xD4, 53, std::string("\x02\x00\x00", 3));
      break;
    }
    case TF_END_LINK:
      if (Cur().link_pending) EndLink();
      break;
    case TF_POPUP_LINK:
      ++note_depth_;
      // Only a note met in the document itself opens a sub-document. Inside another one just the
      // depth grows, and the text joins what is already open.
      if (in_document) {
        std::string d;
        U8(d, 0x83);
        U8(d, 1);
        U16(d, next_packet_);
        U16(d, 0);
        PutFunction(0xD7, 0, d);
        PutFunction(0xD7, 1, std::string("\x03\x00\x00", 3));
        note_number_ = true;
        BeginSubDocument();
      }
      break;
    case TF_NOTE:
      ++note_depth_;
      if (in_document) {
        std::string d;
        U8(d, 0x80);
        U8(d, 1);
        U16(d, next_packet_);
        U16(d, 0);
        PutFunction(0xD4, 29, d);
        BeginSubDocument();
      }
      break;
    case TF_START_LINK_TEXT:
    case TF_END_NOTE:
      // The depth drops with each end code while it is above 0, and only the step from 1 to 0
      // closes the sub-document.
      if (note_depth_ > 0 && note_depth_-- == 1) {
        if (note_number_) NoteNumber();
        EndSubDocument();
      }
      break;
    case TF_HEADER:
    case TF_FOOTER: {
      // A header or footer cannot start inside a note or another header or footer.
      if (!in_document) throw Refused{};
      std::string d;
      U8(d, 0x80);
      U8(d, 1);
      U16(d, next_packet_);
      U16(d, 1);
      U8(d, 3);
      PutFunction(0xD6, code == TF_HEADER ? 0 : 2, d);
      BeginSubDocument();
      break;
    }
    case TF_END_HEADER:
    case TF_END_FOOTER:
      if (!subdocs_.empty()) EndSubDocument();
      break;
    case TF_GENERATE:
      if (num == 1) {
        PutFunction(0xD4, 64, std::string("\x03\x00\x00", 3));
        PutFunction(0xD4, 65, std::string("\x03\x00\x00", 3));
      } else if (num == 2) {
        PutFunction(0xD4, 32, std::string("\x83\x01\x00\x00\x00\x00", 6));
        PutFunction(0xD4, 33, std::string("\x03\x00\x00", 3));
      } else if (num == 5) {
        PutFunction(0xD4, 46, std::string("\x83\x01\x00\x00\x01\x00\x01", 7));
        PutFunction(0xD4, 47, std::string("\x03\x00\x00", 3));
      }
      break;
    case TF_BEGIN_TABLE:
      BeginTable(ptr, num);
      break;
    case TF_BEGIN_ROW:
      BeginRow();
      break;
    case TF_BEGIN_CELL:
      BeginCell(ptr, num);
      break;
    case TF_END_TABLE:
      EndTable();
      break;
    case TF_ROWBRK:
    case TF_COLBRK:
      // Tells the caller that the writer has no equivalent for these breaks.
      return kTfNotHandled;
    case TF_OK_KELTO_OBJECT:
      return OkObject(name, reinterpret_cast<void*>(num));
    case TF_DEFINE_KELTO_OBJECT:
      return DefineObject(name, reinterpret_cast<void*>(num));
    case TF_KELTO_OBJECT:
      return PlaceObject(name, reinterpret_cast<const void*>(num));
    case TF_DEFINE_LEVEL_STYLE:
      // Counts from 0, unlike the other definitions, so the first level style has number 0 and
      // gets no outline function.
      return DefineStyle(name, reinterpret_cast<const void*>(num), "IV Level", 3, level_defs_++, TF_LEVEL_STYLE,
                         true);
    case TF_DEFINE_PARA_STYLE:
      return DefineStyle(name, reinterpret_cast<const void*>(num), "PStyle", 3, ++para_defs_, TF_PARA_STYLE, true);
    case TF_DEFINE_CHAR_STYLE:
      // Shares its counter with the paragraph styles, so numbers in generated short names can skip
      // within one kind.
      return DefineStyle(name, reinterpret_cast<const void*>(num), "CStyle", 2, ++para_defs_, TF_CHAR_STYLE, false);
    case TF_DEFINE_FIELD:
      return DefineStyle(name, reinterpret_cast<const void*>(num), "Field", 2, ++field_defs_, TF_FIELD, false);
    case TF_DEFINE_PEN:
      return DefineStyle(name, reinterpret_cast<const void*>(num), "Pen", 2, ++pen_defs_, TF_PEN, false);
    default:
      return Extension(code, ptr, num);
  }
  return result_;
}

}  // namespace kelto::flt::wp6
