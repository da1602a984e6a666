// Small pieces shared by the filter interface and every filter built on it
// (the same code is built into each): the helpers that initialise, merge and
// check the character and paragraph format records carried by TF codes, the
// option-reader helpers, the growable byte buffer under element sinks, and the
// file stream through which From filters read and To filters write files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filters/api/ibxflt.h"
#include "lib/text/text_records.h"
#include "platform/sys/file.h"

namespace kelto::flt {

// ---- Format records ----

// Colour values of the character format (stored values).
inline constexpr uint32_t kColourAutomatic = 0x1000000;  // text colour: automatic
inline constexpr uint32_t kColourNone = 0x1ffffff;       // background: none

// Zeroes the record: size 68, mask 0, automatic colour, no background,
// "Times New Roman" (family 1, character set 1), 240 twips.
void CharFormat_Init(text::CharStyleRecord* record);
// Zeroes the record: size 448, mask 0, line-spacing multiplier 1.
void ParaFormat_Init(text::ParaFormatRecord* record);
// Adds the source's mask to the destination's and copies each field whose
// bit is set in the source (the font bit copies name, family and set).
void CharFormat_Copy(text::CharStyleRecord* destination, const text::CharStyleRecord* source);
// The same for paragraphs (tabs copy count and all 40 stops; borders and
// shading their whole groups).
void ParaFormat_Copy(text::ParaFormatRecord* destination, const text::ParaFormatRecord* source);
// True when the set fields are in range: alignment 0 to 3; line height,
// fourth value, spacing and indents 0 to 32767; the first-line indent not
// below minus the left indent. With fix, a bad field becomes 0 and a bad
// first-line indent minus the left indent.
bool ParaFormat_Validate(text::ParaFormatRecord* record, bool fix);

// ---- Option readers ----

int32_t OptReader_GetInt(FLTOPTREAD* reader, const char* key, int32_t def);
// 1 and the value; without a reader the default is copied (when both are
// given) and 0 answered.
int32_t OptReader_GetString(FLTOPTREAD* reader, const char* key, const char* def, char* buffer,
                            int32_t size);
int32_t OptReader_FindSection(FLTOPTREAD* reader, const char* section);
int32_t OptReader_GetNextEntry(FLTOPTREAD* reader, char* key, char* value, int32_t size);
// The section's value of key (at most 19 characters) read as a decimal
// number, or the default.
int32_t OptReader_GetSectionInt(FLTOPTREAD* reader, const char* section, const char* key,
                                int32_t def);

// ---- Element byte buffer ----

inline constexpr size_t kFifBufInline = 4090;

// Not copyable: data points into the record itself until it grows.
struct FifBuf {
  uint32_t active;               // writes are dropped while 0
  uint32_t kind;                 // given at creation
  int32_t* result;               // the owner's result slot (-904 on failure), or null
  size_t length;                 // bytes held
  size_t capacity;               // bytes data can hold
  uint8_t* data;                 // inline_area, or a grown area (owned)
  uint8_t inline_area[kFifBufInline];
};

void FifBuf_Init(FifBuf* buffer, int32_t* result, uint32_t kind);
void FifBuf_Free(FifBuf* buffer);  // frees a grown area; empty and inline again
// 0, or -904 when the area cannot grow to `needed` bytes.
int32_t FifBuf_Reserve(FifBuf* buffer, size_t needed);
void FifBuf_Append(FifBuf* buffer, const void* bytes, size_t length);
// A length byte and at most 127 characters; null writes one 0 byte.
void FifBuf_PutShortString(FifBuf* buffer, const char* text);
// The text's bytes, at most 127, without a length.
void FifBuf_PutText(FifBuf* buffer, const char* text);
// A 16-bit length and at most 511 characters; null writes a 16-bit 0.
void FifBuf_PutLongString(FifBuf* buffer, const char* text);

// ---- File streams ----

// A file opened for a filter: for writing (created or emptied, not shared)
// or for reading (an existing file, shared for reading), with the texts of
// the session's resource module for its failures.
class FileStream {
 public:
  // Null when the file cannot be opened (the last error says why).
  static FileStream* OpenForWriting(TOOLSESSION* session, const char* path);
  static FileStream* OpenForReading(TOOLSESSION* session, const char* path);
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  virtual ~FileStream() = default;

  // Operations in the system's slot order.
  virtual void Destroy();
  virtual uint32_t Read(void* buffer, uint32_t count);         // bytes read, 0 on failure
  virtual uint32_t Write(const void* buffer, uint32_t count);  // bytes written, 0 on failure
  virtual int64_t Seek(int64_t distance, int origin);          // new position, -1 on failure
  virtual bool SetEnd();
  virtual int64_t Size();
  // "Error writing file '<name>' because <reason>": "Disk is full" when the
  // last failure was a full disk, else "General file error". The text lives
  // in the stream until the next call.
  virtual const char* ErrorText();

  const std::string& path() const { return path_; }

 private:
  FileStream(TOOLSESSION* session, const char* path) : session_(session), path_(path) {}

  sys::File file_;            // the open file
  TOOLSESSION* session_;      // for texts; may be null
  std::string path_;          // the file name
  std::string error_;         // the last error text
  uint32_t last_error_ = 0;   // system error of the last failed transfer
};

}  // namespace kelto::flt

namespace kelto::flt {

// ---- Numbered file names ----

// A file name with up to six '?' in its template, which become digits that
// count up like an odometer (the last fastest) until no file has the name.
class NumberedName {
 public:
  // The '?' become '0'; their places are kept.
  explicit NumberedName(std::string name_template);
  // Moves to the first name from the current one that no file has; false
  // when every name was taken (the name is then the last one tried).
  bool FindFree();
  const std::string& name() const { return name_; }

 private:
  std::string name_;              // the current name
  std::vector<size_t> digits_;    // places of the counting digits, first to last
};

}  // namespace kelto::flt
