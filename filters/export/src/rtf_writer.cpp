// The RTF writer: spill streams, the pieces every byte passes through, the
// document frame, the font and colour tables and the dispatch of TF codes.
#include "filters/export/rtf_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filters/api/tf_format.h"
#include "filters/export/output_file.h"

namespace kelto::flt::rtf {

// ---- Spill streams ----

SpillStream::SpillStream(std::FILE* file, size_t block_size) : file_(file), block_(block_size) {
  spilled_.reserve(5);
}

// Appends the block to the file's end and notes its offset in spilled_. Streams that share a file
// leave their blocks interleaved there, so spilled_ alone keeps a stream's own order. The whole
// block is written even when only used_ bytes are new; CopyOut leaves the stale tail out by
// counting total_ down.
bool SpillStream::Flush() {
  if (std::fseek(file_, 0, SEEK_END) != 0) return false;
  const long at = std::ftell(file_);
  if (at < 0) return false;
  if (spilled_.size() == spilled_.capacity()) spilled_.reserve(spilled_.size() + 10);
  spilled_.push_back(at);
  const bool ok = std::fwrite(block_.data(), 1, block_.size(), file_) == block_.size();
  used_ = 0;
  return ok;
}

// Fills the block and spills it each time it is full: a 256-byte block holding 250 bytes takes six
// of ten more, is flushed, and then holds four. A failed flush does not stop the loop; the result
// just stays false.
bool SpillStream::Write(const char* bytes, size_t length) {
  bool ok = true;
  total_ += length;
  while (length > 0) {
    const size_t n = std::min(length, block_.size() - used_);
    std::memcpy(block_.data() + used_, bytes, n);
    used_ += n;
    bytes += n;
    length -= n;
    if (used_ == block_.size()) ok &= Flush();
  }
  return ok;
}

// Hands the stream to sink in writing order. With 256-byte blocks and 600 bytes in all, the
// part-filled last block is flushed first and the reads are 256, 256 and 88 bytes. Since that
// flush ends a block early, bytes written afterwards would fall out of step with the offsets; call
// Reset before using the stream again.
bool SpillStream::CopyOut(const std::function<bool(const char*, size_t)>& sink) {
  if (used_ > 0 && !Flush()) return false;
  uint64_t left = total_;
  std::vector<char> buffer(block_.size());
  for (int64_t at : spilled_) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (std::fseek(file_, at, SEEK_SET) != 0) return false;
    if (std::fread(buffer.data(), 1, n, file_) != n) return false;
    if (!sink(buffer.data(), n)) return false;
    left -= n;
  }
  return left == 0;
}

void SpillStream::Reset() {
  // The file is this stream's alone (the row buffer): emptied, so that the
  // next row's blocks take the old ones' place (blocks go to the file's end).
  std::fflush(file_);
  // The flush above has to come before the truncation, or bytes still held by stdio could be
  // written into the emptied file later.
  std::fseek(file_, 0, SEEK_SET);
  const bool emptied = ftruncate(fileno(file_), 0) == 0;
  (void)emptied;  // a file that keeps its old blocks only grows
  spilled_.clear();
  used_ = 0;
  total_ = 0;
}

// ---- The writer ----

RtfWriter::RtfWriter(FLTSESSION* session, const char* tool_name)
    : session_(session),
      tool_session_(session ? session->tool_session : nullptr),
      tool_name_(tool_name ? tool_name : "") {
  CharFormat_Init(&char_);
  ParaFormat_Init(&para_);
  CharFormat_Init(&default_char_);
  ParaFormat_Init(&default_para_);
}

RtfWriter::~RtfWriter() {
  if (open_) Discard();
}

// Returns the name of a file it has just created, or an empty string on failure. O_EXCL makes the
// check and the creation one step, and as the empty file stays behind, the second call in Open
// cannot be given the first one's name.
std::string RtfWriter::TempName() {
  // Each '?' becomes a random digit; a name that exists is tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_pattern_;
    for (char& c : name) {
      if (c != '?') continue;
      unsigned char r = 0;
      if (getrandom(&r, 1, 0) != 1) r = static_cast<unsigned char>(attempt * 7);
      c = static_cast<char>('0' + r % 10);
    }
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

void RtfWriter::Reset() {
  disabled_ = false;
  first_record_ = true;
  char_group_ = char_pending_ = para_pending_ = in_table_ = first_row_ = false;
  note_depth_ = 0;
  CharFormat_Init(&char_);
  ParaFormat_Init(&para_);
  CharFormat_Init(&default_char_);
  ParaFormat_Init(&default_para_);
  default_font_ = 0;
  para_style_ = char_style_ = field_style_ = pen_style_ = Applied{};
  fonts_.clear();
  colours_.clear();
  styles_.clear();
  stack_.clear();
  cells_.clear();
  objects_.clear();
  // Style 0 exists from the start, so the index 0 that level_style_ gets here and at later resets
  // refers to a real entry.
  RtfStyle normal{RtfStyle::kLevel, "Normal"};
  normal.chars = default_char_;
  normal.para = default_para_;
  styles_.push_back(normal);
  level_style_.index = 0;
  for (int& l : lines_) l = 0;
  for (bool& d : delimited_) d = false;
  current_ = kBody;
  failed_ = false;
}

int32_t RtfWriter::Open(const char* path) {
  if (open_) Discard();
  if (!path || !*path) return kFltBadParameter;
  Reset();
  path_ = path;
  // The temporary files lie beside the output: its name up to the first
  // point of the file name, then "???".
  const size_t slash = path_.find_last_of("/\\");
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path_.find('.', name_at);
  temp_pattern_ = path_.substr(0, std::min<size_t>(dot == std::string::npos ? path_.size() : dot + 1, 259));
  if (dot == std::string::npos) temp_pattern_ += ".";
  temp_pattern_ += "???";
  // The output is left as it is until the new document is complete.
  temp_a_ = TempName();
  temp_b_ = temp_a_.empty() ? std::string() : TempName();
  if (!temp_a_.empty()) file_a_ = std::fopen(temp_a_.c_str(), "w+b");
  if (!temp_b_.empty()) file_b_ = std::fopen(temp_b_.c_str(), "w+b");
  if (!file_a_ || !file_b_) {
    open_ = true;
    Discard();
    return kFltFileError;
  }
  open_ = true;
  // Indexed by stream number. The row stream has file_b_ to itself because its Reset truncates the
  // whole file; the other streams share file_a_.
  static const size_t kBlocks[kStreamCount] = {256, 1024, 1024, 4096, 4096, 4096, 4096, 4096};
  for (int i = 0; i < kStreamCount; ++i)
    streams_[i] = std::make_unique<SpillStream>(i == kRow ? file_b_ : file_a_, kBlocks[i]);
  // The header group stays open, as do the font, info, colour and style groups begun below:
  // entries are added while the document is written, and Close supplies the default font and the
  // closing braces.
  PushStream(kHeader);
  PutText("{");
  PutWord("rtf");
  Delimiter();
  PutWord("ansi");
  Delimiter();
  current_ = kFonts;
  NewLine();
  PutText("{");
  PutWord("fonttbl");
  current_ = kInfo;
  NewLine();
  PutText("{");
  PutWord("info");
  current_ = kFurniture;
  NewLine();
  current_ = kColours;
  NewLine();
  PutText("{");
  PutWord("colortbl");
  current_ = kStyles;
  NewLine();
  PutText("{");
  PutWord("stylesheet");
  current_ = kBody;
  stack_.clear();
  NewLine();
  PutWord("pard");
  PutWord("plain");
  Delimiter();
  // The Put calls return nothing and only set failed_, so this is the first place where a failed
  // write shows.
  return failed_ ? (Discard(), kFltFileError) : 0;
}

void RtfWriter::Discard() {
  for (auto& s : streams_) s.reset();
  if (file_a_) std::fclose(file_a_);
  if (file_b_) std::fclose(file_b_);
  file_a_ = file_b_ = nullptr;
  if (!temp_a_.empty()) std::remove(temp_a_.c_str());
  if (!temp_b_.empty()) std::remove(temp_b_.c_str());
  temp_a_.clear();
  temp_b_.clear();
  for (const RtfObject& o : objects_)
    if (!o.file.empty()) std::remove(o.file.c_str());
  objects_.clear();
  open_ = false;
}

int32_t RtfWriter::Close() {
  if (!open_) return kFltGeneral;
  current_ = kHeader;
  PutWordInt("deff", default_font_);
  Delimiter();
  // One brace for each group Open began. kFurniture has none of its own, since each header and
  // footer closes its group itself.
  for (int s : {kInfo, kFonts, kColours, kStyles}) {
    current_ = s;
    PutText("}");
  }
  current_ = kBody;
  if (char_group_) PutText("}");
  PutText("}");
  // Joined into a file of its own first, so that a failure leaves nothing.
  std::string part;
  std::FILE* out = failed_ ? nullptr : kelto::flt::out::CreatePart(path_, &part);
  bool ok = out != nullptr;
  // Fonts and colours go before the styles and the text that refer to them by index. The row
  // stream is not among those joined.
  for (int s : {kHeader, kFonts, kColours, kStyles, kInfo, kFurniture, kBody})
    if (ok) ok = streams_[s]->CopyOut([out](const char* b, size_t n) {
      return std::fwrite(b, 1, n, out) == n;
    });
  // The data must be on disk before the rename puts it in place of the old output. The calls stand
  // ahead of ok so that flushing and closing are attempted even after a failed copy.
  if (out) ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
  if (out) ok = std::fclose(out) == 0 && ok;
  if (ok) ok = std::rename(part.c_str(), path_.c_str()) == 0;
  if (!ok && !part.empty()) std::remove(part.c_str());
  Discard();
  return ok ? 0 : kFltFileError;
}

// ---- Pieces ----

void RtfWriter::PutText(const char* text) {
  if (text) PutText(text, std::strlen(text));
}

void RtfWriter::PutText(const char* text, size_t n) {
  if (!text || !open_) return;
  if (para_pending_) ApplyParaFormat(para_, false);
  SpillStream& s = *streams_[current_];
  int& c = lines_[current_];
  // Keeps lines to 254 columns by breaking in front of a blank, brace or backslash. At column 250
  // the five bytes of \pard would make 255; the scan stops at once with k = 0, so the word is not
  // split and starts the next line. A piece without a break point moves down whole. Readers skip
  // line breaks in RTF, so none becomes text.
  while (c + n > 254) {
    size_t k = 0;
    while (k < n && text[k] != '\\' && text[k] != ' ' && text[k] != '{' && text[k] != '}') ++k;
    if (k < n && k <= static_cast<size_t>(c)) {
      failed_ |= !s.Write(text, k);
      text += k;
      n -= k;
    } else if (c == 0) {
      break;  // a piece longer than a line at a line's start is written whole
    }
    failed_ |= !s.Write("\r\n", 2);
    c = 0;
  }
  failed_ |= !s.Write(text, n);
  c += static_cast<int>(n);
  if (n > 0) delimited_[current_] = false;
}

void RtfWriter::NewLine() {
  if (!open_) return;
  failed_ |= !streams_[current_]->Write("\r\n", 2);
  lines_[current_] = 0;
}

// Plain runs go out in bulk; backslash and braces get a backslash in front, and bytes from 0x80
// become \'xx: the bytes a, { and 0xE9 come out as a, \{ and \'e9.
void RtfWriter::PutEscaped(const char* bytes, size_t length) {
  if (!bytes) return;
  if (para_pending_) ApplyParaFormat(para_, false);
  static const char kHex[] = "0123456789abcdef";
  size_t run = 0;  // plain bytes gathered; each is a piece of its own
  auto flush = [&](size_t end) {
    while (run < end) {
      // Plain bytes fill the line up to its limit in one write.
      const size_t room = static_cast<size_t>(254 - std::min(lines_[current_], 254));
      // At least one byte, so the loop moves on when the line is full. With ten bytes at column
      // 250, four fill the line, one makes PutText break it, and the remaining five follow on the
      // new line.
      const size_t n = std::max<size_t>(1, std::min(room, end - run));
      PutText(bytes + run, n);
      run += n;
    }
  };
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80 && b != '\\' && b != '{' && b != '}') continue;
    flush(i);
    char piece[4];
    if (b >= 0x80) {
      piece[0] = '\\';
      piece[1] = '\'';
      piece[2] = kHex[b >> 4];
      piece[3] = kHex[b & 15];
      PutText(piece, 4);
    } else {
      piece[0] = '\\';
      piece[1] = static_cast<char>(b);
      PutText(piece, 2);
    }
    run = i + 1;
  }
  flush(length);
}

// Adds no delimiter: a following control word needs none, but text does, so callers call Delimiter
// before it. The name is cut at 253 bytes and the whole at 254, which keeps the piece within one
// line.
void RtfWriter::PutWord(const char* name, const char* value) {
  std::string piece = "\\";
  piece += std::string(name).substr(0, 253);
  if (value) piece += value;
  if (piece.size() > 254) piece.resize(254);
  PutText(piece.data(), piece.size());
}

void RtfWriter::PutWordInt(const char* name, int64_t value) {
  PutWord(name, std::to_string(value).c_str());
}

void RtfWriter::Delimiter() {
  int& c = lines_[current_];
  // A second delimiter in a row would be text (a style name's first blank).
  if (delimited_[current_]) return;
  // At column 0 the line break has already ended the control word, and a blank there would be read
  // as text.
  if (c != 0 && c + 1 <= 254) {
    delimited_[current_] = true;
    failed_ |= !streams_[current_]->Write(" ", 1);
    ++c;
  }
}

// Output goes to stream n until PopStream. A paragraph format held back is dropped, since it would
// otherwise be written into the new stream, and PopStream does not bring it back.
void RtfWriter::PushStream(int n) {
  stack_.push_back(current_);
  current_ = n;
  para_pending_ = false;
}

void RtfWriter::PopStream() {
  if (stack_.empty()) return;
  current_ = stack_.back();
  stack_.pop_back();
}

// Fonts are told apart by name alone, so family and charset come from the first format that used
// the name. The index is the position in fonts_: with one font known, a new one of family 2 is
// entered as \f1\fswiss. strnlen allows for a name that fills its field without a final zero.
int RtfWriter::FontIndex(const text::CharStyleRecord& format) {
  const std::string name(format.font_name, strnlen(format.font_name, sizeof format.font_name));
  for (size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i] == name) return static_cast<int>(i);
  const int index = static_cast<int>(fonts_.size());
  fonts_.push_back(name);
  PushStream(kFonts);
  PutText("{");
  PutWordInt("f", index);
  static const char* const kFamilies[] = {"fnil", "froman", "fswiss", "fmodern", "fscript", "fdecor"};
  PutWord(format.font_family >= 1 && format.font_family <= 5 ? kFamilies[format.font_family] : "fnil");
  if (format.font_charset == 1) PutWord("fcharset0");
  else if (format.font_charset == 2) PutWord("fcharset255");
  else if (format.font_charset == 3) PutWord("fcharset2");
  Delimiter();
  PutText(name.c_str());
  PutText(";}");
  PopStream();
  return index;
}

// The low byte is red and the top byte is dropped: 0xFF8000 becomes \red0\green128\blue255. No
// entry is made beforehand, so the first colour asked for gets index 0.
int RtfWriter::ColourIndex(uint32_t colour) {
  const uint32_t rgb = colour & 0xFFFFFF;
  for (size_t i = 0; i < colours_.size(); ++i)
    if (colours_[i] == rgb) return static_cast<int>(i);
  colours_.push_back(rgb);
  PushStream(kColours);
  PutWordInt("red", rgb & 0xFF);
  PutWordInt("green", (rgb >> 8) & 0xFF);
  PutWordInt("blue", (rgb >> 16) & 0xFF);
  PutText(";");
  PopStream();
  return static_cast<int>(colours_.size() - 1);
}

// ---- Dispatch ----

int32_t RtfWriter::Extension(uint32_t code, void* ptr, uintptr_t num) {
  if (session_ && session_->extension) return session_->extension(session_, code, ptr, num);
  return kTfNotHandled;
}

void RtfWriter::CloseCharGroup() {
  if (char_group_) {
    PutText("}");
    char_group_ = false;
  }
  char_pending_ = true;
}

void RtfWriter::PutPendingChar() {
  if (char_pending_) ApplyCharFormat(char_, false);
}

// A paragraph format held back is written just ahead of the \par, so an empty paragraph gets it
// too. \pard then clears the paragraph's settings, table membership included, which is why \intbl
// has to be repeated inside a table.
void RtfWriter::EndPara() {
  NewLine();
  PutWord("par");
  Delimiter();
  if (char_group_) {
    PutText("}");
    char_group_ = false;
    char_pending_ = true;
  }
  PutWord("pard");
  if (in_table_) PutWord("intbl");
  Delimiter();
  para_style_ = Applied{};
  ParaFormat_Init(&para_);
}

int32_t RtfWriter::WriteCode(uint32_t code, void* ptr, uintptr_t num) {
  if (!open_) return Extension(code, ptr, num);
  if (disabled_) {
    if (code == TF_ENABLE) disabled_ = false;
    return 0;
  }
  const char* name = static_cast<const char*>(ptr);
  switch (code) {
    case TF_DISABLE:
      disabled_ = true;
      return 0;
    case TF_ENABLE:
      return 0;
    case TF_RECORD_NEW:
      if (first_record_) {
        first_record_ = false;
      } else {
        level_style_.index = 0;
        EndPara();
      }
      return 0;
    case TF_END_PARA:
      EndPara();
      return 0;
    case TF_END_LINE:
      PutWord("line");
      Delimiter();
      return 0;
    case TF_PAGE_BREAK:
      PutWord("page");
      Delimiter();
      return 0;
    case TF_TAB:
      PutWord("tab");
      Delimiter();
      return 0;
    case TF_TABS:
      for (uintptr_t i = 0; i < num; ++i) {
        PutWord("tab");
        Delimiter();
      }
      return 0;
    case TF_HARD_SPACE:
      PutText("\\~");
      return 0;
    case TF_JUMPDEST:
    case TF_BOOKMARK:
      if (name) Bookmark(name);
      return 0;
    // A popup's text comes between TF_POPUP_LINK and TF_START_LINK_TEXT and is written as a note;
    // the link text after it is ordinary text, so TF_END_LINK has nothing to do.
    case TF_POPUP_LINK:
    case TF_NOTE:
      NoteStart();
      return 0;
    case TF_START_LINK_TEXT:
    case TF_END_NOTE:
      NoteEnd();
      return 0;
    case TF_END_LINK:
      return 0;
    case TF_HEADER:
    case TF_FOOTER:
      PushStream(kFurniture);
      PutText("{");
      PutWord(code == TF_HEADER ? "header" : "footer");
      // Ends the control word: text may follow at once.
      Delimiter();
      return 0;
    case TF_END_HEADER:
    case TF_END_FOOTER:
      // A character group opened in the header must end before the header's own brace. The states
      // are then reset, as what was applied inside the group does not hold in the body.
      if (char_group_) {
        PutText("}");
        char_group_ = false;
      }
      char_pending_ = true;
      PutText("}");
      PopStream();
      para_style_ = char_style_ = field_style_ = pen_style_ = Applied{};
      level_style_.index = 0;
      ParaFormat_Init(&para_);
      CharFormat_Init(&char_);
      return 0;
    case TF_GENERATE:
      Generate(num);
      return 0;
    case TF_TITLE:
      PushStream(kInfo);
      PutText("{");
      PutWord("title");
      Delimiter();
      if (name) PutEscaped(name, std::strlen(name));
      PutText("}");
      PopStream();
      return 0;
    case TF_ABSTRACT:
    case TF_AUTHOR:
    case TF_REMARK:
    case TF_SUBJECT: {
      // Unlike the title, these leave their group and stream open: the text codes that follow land
      // in it until TF_END_RESOURCE.
      PushStream(kInfo);
      PutText("{");
      PutWord(code == TF_ABSTRACT ? "comment"
              : code == TF_AUTHOR ? "author"
              : code == TF_REMARK ? "doccomm"
                                  : "subject");
      Delimiter();
      return 0;
    }
    case TF_END_RESOURCE:
      PutText("}");
      PopStream();
      return 0;
    case TF_LEVEL_STYLE:
    case TF_PARA_STYLE:
    case TF_CHAR_STYLE:
    case TF_FIELD:
    case TF_PEN:
    case TF_END_CHAR_STYLE:
    case TF_END_FIELD:
    case TF_END_PEN:
      ApplyStyle(code, name);
      return 0;
    case TF_TEXT:
      if (!name) return 0;
      // Goes ahead of the character format: a font or colour entered on the way calls PushStream,
      // which would drop it.
      if (para_pending_) ApplyParaFormat(para_, false);
      PutPendingChar();
      PutEscaped(name, num ? num : std::strlen(name));
      return 0;
    case TF_PARAFORMAT:
      if (ptr && static_cast<const text::ParaFormatRecord*>(ptr)->size >= sizeof(text::ParaFormatRecord))
        ApplyParaFormat(*static_cast<const text::ParaFormatRecord*>(ptr), false);
      return 0;
    case TF_CHARFORMAT:
      if (ptr && static_cast<const text::CharStyleRecord*>(ptr)->size >= sizeof(text::CharStyleRecord)) {
        // Only stored here and written with later text, so of several formats in a row the last
        // one counts.
        char_ = *static_cast<const text::CharStyleRecord*>(ptr);
        char_pending_ = true;
      }
      return 0;
    case TFX_UNHANDLED_DATA:
      if (name && std::strcmp(name, "Kelto::UnhandledRTFCode") == 0) {
        // num carries a pointer to finished RTF, which goes out unescaped.
        PutText(reinterpret_cast<const char*>(num));
        return 0;
      }
      return Extension(code, ptr, num);
    case TF_BEGIN_TABLE:
      BeginTable(ptr);
      return 0;
    case TF_BEGIN_CELL:
    case TF_CELLFORMAT:
      AddCell(ptr, num);
      return 0;
    case TF_COLBRK:
      EndCell();
      return 0;
    case TF_ROWBRK:
      EndRow(false);
      return 0;
    case TF_END_TABLE:
      EndTable();
      return 0;
    case TF_OK_KELTO_OBJECT:
      return OkObject(name, reinterpret_cast<void*>(num));
    case TF_DEFINE_KELTO_OBJECT:
      return DefineObject(name, reinterpret_cast<const void*>(num));
    case TF_KELTO_OBJECT:
      return PlaceObject(name, reinterpret_cast<const void*>(num));
    case TF_DEFINE_LEVEL_STYLE:
    case TF_DEFINE_PARA_STYLE:
    case TF_DEFINE_CHAR_STYLE:
    case TF_DEFINE_FIELD:
    case TF_DEFINE_PEN:
      return DefineStyle(code, name, num);
    default:
      return Extension(code, ptr, num);
  }
}

}  // namespace kelto::flt::rtf
