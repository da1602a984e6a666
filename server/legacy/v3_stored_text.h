// The stored form of a 3.x record's text: a chain of 16-bit codes ending
// with 0xFFFF. Code 0 switches between character mode and word mode. In
// character mode a code is translated through table A of the file's name
// table: a value below 256 is one byte of the record text, 256 takes the
// space before the next word away, 257 capitalises the next word and 258
// puts it in capitals. In word mode a code is the index of a name of the
// name table, delivered with one space before it.
//
// The reader hands the text out as 3.x record text bytes in pieces of any
// size; the writer (used by fixtures and tools that build 3.x files) codes
// record text bytes with the name table's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_chain.h"
#include "server/legacy/v3_lang.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3TextToggle = 0, kV3TextEnd = 0xFFFF;
inline constexpr uint16_t kV3TextNoSpace = 256, kV3TextCapital = 257, kV3TextCapitals = 258;
// Chains of record text are kept under the record class's type.
inline constexpr uint32_t kV3TextChainType = 1;
inline constexpr size_t kV3TextCodeBuffer = 1024;

class V3TextReader {
 public:
  V3TextReader() = default;
  V3TextReader(const V3TextReader&) = delete;
  V3TextReader& operator=(const V3TextReader&) = delete;

  void Start(V3PageContainer& file, V3Location text);
  // Delivers up to `size` bytes of the text; fewer only at its end. A code
  // outside table A raises the corruption message. A reader that failed
  // (a page another user changed, a damaged code) has lost its place: every
  // later read fails with the same error rather than skip text.
  size_t Read(V3NameTable& names, const V3Lang& lang, uint8_t* buffer, size_t size);
  void Close();
  bool open() const { return open_; }

 private:
  bool NextCode(uint16_t& code);

  size_t ReadSome(V3NameTable& names, const V3Lang& lang, uint8_t* buffer, size_t size);

  V3Stream stream_;
  std::exception_ptr failed_;
  bool open_ = false, words_ = false, ended_ = false;
  std::string pending_;
  size_t pending_at_ = 0;
  uint16_t flags_ = 0;
  uint16_t codes_[kV3TextCodeBuffer] = {};
  size_t code_at_ = 0, code_count_ = 0;
};

// The whole text of a stored chain as record text bytes.
std::vector<uint8_t> V3StoredText_ReadAll(V3PageContainer& file, V3Location text, V3NameTable& names,
                                          const V3Lang& lang);

// Codes record text bytes: a run of letters and digits outside items that
// the table holds as a name (lower-cased; its capitals those the flags can
// give back) becomes a word code, the space before it taken with it; every
// other byte, and every byte of an item (code 16 to 31, sub-code, length and
// data), a character code. Raises the bad arguments message for a byte that
// table B cannot code.
std::vector<uint16_t> V3StoredText_Encode(V3NameTable& names, const V3Lang& lang, std::span<const uint8_t> text);
// Writes the codes (with their end mark) as a chain of the file.
V3Location V3StoredText_Write(V3PageContainer& file, const std::vector<uint16_t>& codes);

}  // namespace kelto::legacy
