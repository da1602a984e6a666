// The word-coded stored text of 3.x records.
// Locations 5700-5709.
#include "server/legacy/v3_stored_text.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

// Record text is a chain of 16-bit codes that stand for single characters or for words in the name
// table, with a toggle code switching between the two. V3StoredText_Encode makes the codes and
// V3StoredText_Write stores them with an end mark; V3TextReader turns them back into bytes. A word
// implies a space before it, and flags sent as characters ahead of it drop that space or restore
// capitals. Start must come before Read. The mode, the flags and undelivered word bytes carry over
// from one read to the next.
void V3TextReader::Start(V3PageContainer& file, V3Location text) {
  Close();
  stream_.OpenRead(file, text, kV3TextChainType);
  open_ = true;
  failed_ = nullptr;
  words_ = ended_ = false;
  pending_.clear();
  pending_at_ = 0;
  flags_ = 0;
  code_at_ = code_count_ = 0;
}

void V3TextReader::Close() {
  if (open_) stream_.Close();
  open_ = false;
}

// Gives the next raw code, refilling the buffer from low-byte-first pairs when it is used up. Once
// the end is seen, ended_ keeps later calls from reading on in the chain.
bool V3TextReader::NextCode(uint16_t& code) {
  if (ended_) return false;
  if (code_at_ == code_count_) {
    uint8_t bytes[kV3TextCodeBuffer * 2];
    const size_t n = stream_.Read(bytes) / 2;
    for (size_t i = 0; i < n; ++i) codes_[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    code_at_ = 0;
    code_count_ = n;
    // A chain that stops without its end mark ends the text there.
    if (n == 0) {
      ended_ = true;
      return false;
    }
  }
  code = codes_[code_at_++];
  if (code == kV3TextEnd) {
    ended_ = true;
    return false;
  }
  return true;
}

size_t V3TextReader::Read(V3NameTable& names, const V3Lang& lang, uint8_t* buffer, size_t size) {
  if (!open_) return 0;
  // A failure is kept and thrown again on each later call until Start clears it, so a caller
  // cannot mistake the rest of damaged text for good data.
  if (failed_) std::rethrow_exception(failed_);
  try {
    return ReadSome(names, lang, buffer, size);
  } catch (...) {
    // The bytes taken before the failure are gone with it.
    failed_ = std::current_exception();
    throw;
  }
}

size_t V3TextReader::ReadSome(V3NameTable& names, const V3Lang& lang, uint8_t* buffer, size_t size) {
  size_t delivered = 0;
  while (delivered < size) {
    // A word can be longer than the room left in the buffer. Its remainder waits in pending_ and
    // goes out before another code is read.
    if (pending_at_ < pending_.size()) {
      const size_t n = std::min(size - delivered, pending_.size() - pending_at_);
      std::memcpy(buffer + delivered, pending_.data() + pending_at_, n);
      pending_at_ += n;
      delivered += n;
      continue;
    }
    uint16_t code;
    if (!NextCode(code)) break;
    if (code == kV3TextToggle) {
      words_ = !words_;
      continue;
    }
    if (!words_) {
      if (code >= kV3CharTable) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5700, kMsgCorrupt, "record text", code);
      }
      const uint16_t v = names.table_a()[code];
      if (v < 256) {
        buffer[delivered++] = static_cast<uint8_t>(v);
      } else {
        // Table values from kV3TextNoSpace up are flags, not bytes: the first sets bit 0, the next
        // bit 1, the next bit 2. They add up until a word code uses and clears them.
        flags_ |= static_cast<uint16_t>(1u << (v - kV3TextNoSpace));
      }
      continue;
    }
    pending_.clear();
    pending_at_ = 0;
    // Names count from 1. An index outside the table adds no bytes, but still clears the flags.
    if (code >= 1 && code <= names.count()) {
      std::string word = names.GetName(code);
      if ((flags_ & 4) != 0) {
        std::vector<char> upper(word.begin(), word.end());
        upper.push_back('\0');
        V3Lang_Upper(lang, upper.data());
        word = upper.data();
      } else if ((flags_ & 2) != 0 && !word.empty()) {
        word[0] = static_cast<char>(lang.upper(static_cast<uint8_t>(word[0])));
      }
      if ((flags_ & 1) == 0) pending_.push_back(' ');
      pending_ += word;
    }
    flags_ = 0;
  }
  return delivered;
}

std::vector<uint8_t> V3StoredText_ReadAll(V3PageContainer& file, V3Location text, V3NameTable& names,
                                          const V3Lang& lang) {
  std::vector<uint8_t> out;
  if (text.page == 0) return out;
  V3TextReader reader;
  reader.Start(file, text);
  uint8_t buffer[1024];
  for (;;) {
    const size_t n = reader.Read(names, lang, buffer, sizeof buffer);
    out.insert(out.end(), buffer, buffer + n);
    // Read comes back short only at the end of the text. Text of exactly 1024 bytes takes a second
    // call, which returns 0.
    if (n < sizeof buffer) break;
  }
  reader.Close();
  return out;
}

namespace {

bool WordByte(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<uint16_t> V3StoredText_Encode(V3NameTable& names, const V3Lang& lang, std::span<const uint8_t> text) {
  std::vector<uint16_t> codes;
  bool words = false;
  const auto& table_b = names.table_b();
  auto character = [&](uint16_t v) {
    const uint16_t code = table_b[v];
    // The reader would take this code as a change of mode, so a value that maps to it cannot be
    // stored as a character.
    if (code == kV3TextToggle) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5701, kV3MsgBadArguments);
    }
    // Characters are only understood outside word mode, so that mode is left first.
    if (words) codes.push_back(kV3TextToggle);
    words = false;
    codes.push_back(code);
  };
  // The word at [at, at + n) as a name with the flags that give its
  // capitals back, checked by decoding it as the reader will.
  auto try_word = [&](size_t at, size_t n, bool space) {
    if (n == 0 || n > kV3NameMax) return false;
    std::string lower(reinterpret_cast<const char*>(text.data() + at), n);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const uint32_t index = names.Find(lower);
    if (index == 0 || index >= kV3TextEnd) return false;
    const std::string want(reinterpret_cast<const char*>(text.data() + at), n);
    const std::string name = names.GetName(index);
    int flag = -1;
    // The plain form is tried first as it needs no flag. A single capital letter matches with flag
    // 2 and never gets to 4.
    for (int f : {0, 2, 4}) {
      std::string w = name;
      if (f == 4) {
        std::vector<char> buf(w.begin(), w.end());
        buf.push_back('\0');
        V3Lang_Upper(lang, buf.data());
        w = buf.data();
      } else if (f == 2) {
        w[0] = static_cast<char>(lang.upper(static_cast<uint8_t>(w[0])));
      }
      if (w == want) {
        flag = f;
        break;
      }
    }
    // A mix such as "McDonald" cannot be rebuilt by any flag from a lower-case name, so the caller
    // stores it letter by letter.
    if (flag < 0) return false;
    // Flags count as characters, so they go out before the toggle into word mode. With "big" and
    // "dog" as names, "big Dog" becomes no-space, toggle, big, toggle, capital, toggle, dog.
    if (!space) character(kV3TextNoSpace);
    if (flag == 2) character(kV3TextCapital);
    if (flag == 4) character(kV3TextCapitals);
    if (!words) codes.push_back(kV3TextToggle);
    words = true;
    codes.push_back(static_cast<uint16_t>(index));
    return true;
  };
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = text[i];
    if (b >= 16 && b < 32) {
      // An item: code, sub-code, length (one byte, or two with the top bit
      // of the first), data; all coded as characters.
      size_t end = i + 2;
      size_t length = 0;
      if (end < text.size()) {
        length = text[end];
        ++end;
        // Length bytes 0x81 0x05 give 0x8105, which without the top bit is 261.
        if (length >= 128 && end < text.size()) length = ((length << 8) | text[end++]) & 0x7FFF;
      }
      // An item whose length runs past the text is cut at the text's end.
      end = std::min(end + length, text.size());
      for (; i < end; ++i) character(text[i]);
      continue;
    }
    // Only the space directly before a word is folded into it. Of two spaces, the first is stored
    // as a character.
    const bool space = b == ' ' && i + 1 < text.size() && WordByte(text[i + 1]);
    const size_t start = space ? i + 1 : i;
    if (WordByte(text[start]) && (start == 0 || !WordByte(text[start - 1]) || space)) {
      size_t n = 0;
      while (start + n < text.size() && WordByte(text[start + n])) ++n;
      if (try_word(start, n, space)) {
        i = start + n;
        continue;
      }
    }
    character(b);
    ++i;
  }
  return codes;
}

V3Location V3StoredText_Write(V3PageContainer& file, const std::vector<uint16_t>& codes) {
  std::vector<uint8_t> bytes;
  bytes.reserve(codes.size() * 2 + 2);
  for (uint16_t c : codes) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The two bytes form the end code the reader stops at, so even empty text makes a chain.
  bytes.push_back(0xFF);
  bytes.push_back(0xFF);
  V3Stream out;
  out.OpenWrite(file, kV3TextChainType);
  out.Write(bytes);
  out.Flush();
  const V3Location at = out.location();
  out.Close();
  return at;
}

}  // namespace kelto::legacy
