// Format-record helpers, option-reader helpers, the element byte buffer and
// file streams.
#include "filters/api/tf_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"

namespace kelto::flt {

using text::CharStyleRecord;
using text::ParaFormatRecord;

// ---- Format records ----

void CharFormat_Init(CharStyleRecord* record) {
  // Clearing the whole record leaves the mask at 0. The defaults set below therefore have no mask
  // bit, and CharFormat_Copy does not carry them over until the caller sets one.
  std::memset(record, 0, sizeof *record);
  record->size = sizeof *record;
  record->colour = kColourAutomatic;
  record->background = kColourNone;
  std::strcpy(record->font_name, "Times New Roman");
  record->font_family = 1;
  record->font_charset = 1;
  record->point_size = 240;
}

void ParaFormat_Init(ParaFormatRecord* record) {
  std::memset(record, 0, sizeof *record);
  record->size = sizeof *record;
  record->line_multiple = 1;
}

// Copies the fields named in the source's mask and adds those bits to the target's. Other target
// fields and bits stay, so several partial formats can be laid over one another.
void CharFormat_Copy(CharStyleRecord* d, const CharStyleRecord* s) {
  const uint32_t m = s->mask;
  d->mask |= m;
  // The eight lowest mask bits double as indexes into attr: bit 1 goes with attr[1].
  for (int bit = 0; bit < 8; ++bit)
    if (m & (1u << bit)) d->attr[bit] = s->attr[bit];
  if (m & text::kCharFont) {
    std::memcpy(d->font_name, s->font_name, sizeof d->font_name);
    d->font_family = s->font_family;
    d->font_charset = s->font_charset;
  }
  if (m & text::kCharSize) d->point_size = s->point_size;
  if (m & text::kCharColour) d->colour = s->colour;
  if (m & text::kCharBackground) d->background = s->background;
  if (m & text::kCharOffset) d->vertical_offset = s->vertical_offset;
}

void ParaFormat_Copy(ParaFormatRecord* d, const ParaFormatRecord* s) {
  const uint32_t m = s->mask;
  d->mask |= m;
  // Mask bits 0 to 8 are also the numbers by which ParaFormat_Value reaches the fields, so the bit
  // order and that function must agree.
  for (int bit = 0; bit <= 8; ++bit)
    if (m & (1u << bit)) text::ParaFormat_Value(*d, bit) = text::ParaFormat_Value(*s, bit);
  if (m & text::kParaTabs) {
    d->tab_count = s->tab_count;
    // The whole array is copied, including entries beyond tab_count.
    std::memcpy(d->tabs, s->tabs, sizeof d->tabs);
  }
  for (int i = 0; i < 4; ++i)
    if (m & (text::kParaLeftBorder << i)) d->borders[i] = s->borders[i];
  if (m & text::kParaShading) d->shading = s->shading;
  if (m & text::kParaKeepTogether) d->keep_together = s->keep_together;
  if (m & text::kParaKeepWithNext) d->keep_with_next = s->keep_with_next;
}

// Checks just the fields whose mask bit is set and answers whether the record was valid on entry.
// With fix it repairs them but still answers false, so a caller wanting confirmation calls again.
bool ParaFormat_Validate(ParaFormatRecord* r, bool fix) {
  bool valid = true;
  if ((r->mask & text::kParaAlignment) && (r->alignment < 0 || r->alignment > 3)) {
    valid = false;
    if (fix) r->alignment = 0;
  }
  for (int bit : {1, 3, 4, 5, 6, 7}) {
    if (!(r->mask & (1u << bit))) continue;
    const uint32_t v = static_cast<uint32_t>(text::ParaFormat_Value(*r, bit));
    // The cast turns negative values into large ones, so both tests together accept 0 to 32767: -1
    // becomes 0xFFFFFFFF and fails, and 32768 fails on bit 15.
    if ((v & 0x8000) || v > 0xFFFF) {
      valid = false;
      if (fix) text::ParaFormat_Value(*r, bit) = 0;
    }
  }
  // left_indent is used whatever its own mask bit says; when it is 0, any negative first indent
  // fails. It comes after the loop so that it sees values already repaired there.
  if ((r->mask & text::kParaFirstIndent) && r->first_indent < -r->left_indent) {
    valid = false;
    if (fix) r->first_indent = -r->left_indent;
  }
  return valid;
}

// ---- Option readers ----

int32_t OptReader_GetInt(FLTOPTREAD* reader, const char* key, int32_t def) {
  return reader ? reader->GetInt(reader, key, def) : def;
}

int32_t OptReader_GetString(FLTOPTREAD* reader, const char* key, const char* def, char* buffer,
                            int32_t size) {
  // With a reader, applying the default is the reader's task; the copy below serves the null case.
  if (reader) return reader->GetStr(reader, key, def, buffer, size);
  if (def && buffer && size > 0) {
    std::strncpy(buffer, def, size - 1);
    // strncpy writes no NUL when the default fills the space, so the last byte is set by hand.
    buffer[size - 1] = '\0';
  }
  return 0;
}

int32_t OptReader_FindSection(FLTOPTREAD* reader, const char* section) {
  return reader ? reader->FindSection(reader, section) : 0;
}

int32_t OptReader_GetNextEntry(FLTOPTREAD* reader, char* key, char* value, int32_t size) {
  return reader ? reader->GetNextEntry(reader, key, value, size) : 0;
}

int32_t OptReader_GetSectionInt(FLTOPTREAD* reader, const char* section, const char* key,
                                int32_t def) {
  char value[20] = {};
  if (!reader || !reader->GetSectionStr(reader, section, key, nullptr, value, sizeof value))
    return def;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  // Text that does not start with a number gives the default, while "12abc" gives 12.
  return end == value ? def : static_cast<int32_t>(n);
}

// ---- Element byte buffer ----

void FifBuf_Init(FifBuf* b, int32_t* result, uint32_t kind) {
  // Appends are dropped until the owner sets active.
  b->active = 0;
  b->kind = kind;
  b->result = result;
  b->length = 0;
  b->capacity = kFifBufInline;
  // The pointer leads into the struct itself, so a byte copy of the struct would still point at
  // the first one's inline area.
  b->data = b->inline_area;
}

// Returns to the inline area, so a second call frees nothing and the buffer can be filled again.
void FifBuf_Free(FifBuf* b) {
  if (b->data != b->inline_area) std::free(b->data);
  b->data = b->inline_area;
  b->capacity = kFifBufInline;
  b->length = 0;
}

int32_t FifBuf_Reserve(FifBuf* b, size_t needed) {
  if (b->capacity >= needed) return 0;
  // The spare room saves an allocation on the next small appends. If that much cannot be had, a
  // bare needed + 1 is tried before giving up.
  size_t size = needed + kFifBufInline;
  auto* area = static_cast<uint8_t*>(std::malloc(size));
  if (!area) {
    size = needed + 1;
    area = static_cast<uint8_t*>(std::malloc(size));
  }
  if (!area) return kFltNoMemory;
  // The old area may be the inline one, which rules out realloc. It is released after the copy,
  // and a failed allocation leaves the buffer as it was.
  std::memcpy(area, b->data, b->length);
  if (b->data != b->inline_area) std::free(b->data);
  b->data = area;
  b->capacity = size;
  return 0;
}

void FifBuf_Append(FifBuf* b, const void* bytes, size_t length) {
  // The zero test also covers a null text, which the string functions pass on with length 0.
  if (!b->active || length == 0) return;
  if (FifBuf_Reserve(b, b->length + length) != 0) {
    // Callers get no return value; running out of memory shows in the owner's result variable, and
    // the bytes are dropped whole.
    if (b->result) *b->result = kFltNoMemory;
    return;
  }
  std::memcpy(b->data + b->length, bytes, length);
  b->length += length;
}

void FifBuf_PutShortString(FifBuf* b, const char* text) {
  const size_t n = text ? std::min<size_t>(std::strlen(text), 127) : 0;
  const uint8_t length = static_cast<uint8_t>(n);
  FifBuf_Append(b, &length, 1);
  FifBuf_Append(b, text, n);
}

void FifBuf_PutText(FifBuf* b, const char* text) {
  // Unlike the two functions with a length in front, a null text leaves no trace here.
  if (text) FifBuf_Append(b, text, std::min<size_t>(std::strlen(text), 127));
}

void FifBuf_PutLongString(FifBuf* b, const char* text) {
  const size_t n = text ? std::min<size_t>(std::strlen(text), 511) : 0;
  const uint8_t length[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  FifBuf_Append(b, length, 2);
  FifBuf_Append(b, text, n);
}

// ---- File streams ----

namespace {

// A text of the session's resource module, or the built-in English one.
std::string SessionText(TOOLSESSION* session, uint32_t id, const char* fallback) {
  // The session's own resources come first, then the US English ones if loaded, then the built-in
  // text.
  if (session) {
    size_t length = 0;
    if (const char* t = res::FindString(session->resources, id, &length)) return {t, length};
    if (session->us_english)
      if (const char* t = res::FindString(session->us_english, id, &length)) return {t, length};
  }
  return fallback;
}

}  // namespace

FileStream* FileStream::OpenForWriting(TOOLSESSION* session, const char* path) {
  auto* stream = new FileStream(session, path);
  sys::FileOpenOptions options;
  options.access = sys::kFileRead | sys::kFileWrite;
  options.share = sys::kShareNone;
  // Made when missing, then emptied: the platform's create-always refuses
  // a device such as /dev/full, which a To filter may be given.
  options.disposition = sys::FileDisposition::kOpenAlways;
  options.hint = sys::FileHint::kSequential;
  struct stat st {};
  // Failing to empty the file is fatal for a regular file, where old content would remain, and is
  // tolerated for a device.
  if (stream->file_.Open(path, options) != 0 ||
      (!stream->file_.SetSize(0) && stat(path, &st) == 0 && S_ISREG(st.st_mode))) {
    delete stream;
    return nullptr;
  }
  return stream;
}

FileStream* FileStream::OpenForReading(TOOLSESSION* session, const char* path) {
  auto* stream = new FileStream(session, path);
  sys::FileOpenOptions options;
  options.access = sys::kFileRead;
  options.share = sys::kShareRead;
  options.disposition = sys::FileDisposition::kOpenExisting;
  options.hint = sys::FileHint::kSequential;
  if (stream->file_.Open(path, options) != 0) {
    delete stream;
    return nullptr;
  }
  return stream;
}

// Fits only streams made with new, as both open functions do; the pointer is dead afterwards.
void FileStream::Destroy() { delete this; }

uint32_t FileStream::Read(void* buffer, uint32_t count) {
  size_t done = 0;
  if (!file_.Read({static_cast<uint8_t*>(buffer), count}, done)) {
    last_error_ = sys::GetLastError();
    // A failed read answers 0, just as a read at the end of the file may.
    return 0;
  }
  return static_cast<uint32_t>(done);
}

uint32_t FileStream::Write(const void* buffer, uint32_t count) {
  size_t done = 0;
  // A short write counts as a failure. If the system left no error code, a full disk is assumed,
  // so that ErrorText has a reason to give.
  if (!file_.Write({static_cast<const uint8_t*>(buffer), count}, done) || done != count) {
    last_error_ = sys::GetLastError();
    if (last_error_ == 0) last_error_ = sys::kErrorDiskFull;
    return 0;
  }
  return static_cast<uint32_t>(done);
}

int64_t FileStream::Seek(int64_t distance, int origin) {
  auto position = file_.Seek(distance, origin);
  if (!position) {
    last_error_ = sys::GetLastError();
    return -1;
  }
  return static_cast<int64_t>(*position);
}

bool FileStream::SetEnd() {
  if (file_.SetSize(file_.position())) return true;
  last_error_ = sys::GetLastError();
  return false;
}

int64_t FileStream::Size() {
  auto size = file_.GetSize();
  return size ? static_cast<int64_t>(*size) : -1;
}

// The pointer leads into the stream's own string and holds until the next call or Destroy.
const char* FileStream::ErrorText() {
  const bool full =
      last_error_ == sys::kErrorDiskFull || last_error_ == sys::kErrorHandleDiskFull;
  const std::string reason =
      full ? SessionText(session_, 110, "Disk is full")
           : SessionText(session_, 903, "General file error");
  std::string format =
      SessionText(session_, 790, "@File IO:1501,I; Error writing file '%s' because %s");
  // The head names the message; the stream's text is the message itself.
  if (!format.empty() && format[0] == '@') {
    // "@File IO:1501,I; Error writing" becomes "Error writing": the head goes with its semicolon
    // and one blank. A head without a semicolon stays.
    const size_t semi = format.find(';');
    if (semi != std::string::npos)
      format.erase(0, semi + 1 + (semi + 1 < format.size() && format[semi + 1] == ' '));
  }
  error_.clear();
  int inserted = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      // The first %s takes the path and later ones the reason. Inserted text is not scanned again,
      // so a percent sign in a path does no harm.
      error_ += inserted++ == 0 ? path_ : reason;
      ++i;
    } else {
      error_ += format[i];
    }
  }
  return error_.c_str();
}

// ---- Numbered file names ----

NumberedName::NumberedName(std::string name_template) : name_(std::move(name_template)) {
  // At most six question marks become digits; further ones stay in the name. The positions are
  // kept from left to right, so the last one counts fastest.
  for (size_t i = 0; i < name_.size() && digits_.size() < 6; ++i)
    if (name_[i] == '?') {
      name_[i] = '0';
      digits_.push_back(i);
    }
}

// Leaves the first free name in name_ without creating the file. An existing name without digits
// answers false at once.
bool NumberedName::FindFree() {
  while (access(name_.c_str(), F_OK) == 0) {
    // Raise the last digit; a digit past 9 becomes 0 and carries.
    size_t d = digits_.size();
    for (;;) {
      if (d == 0) return false;  // carried out of the first digit
      // Works from the right: BOOK.009 turns its 9 into 0, moves one digit left and gives
      // BOOK.010.
      char& c = name_[digits_[--d]];
      if (c < '9') {
        ++c;
        break;
      }
      c = '0';
    }
  }
  return true;
}

}  // namespace kelto::flt
