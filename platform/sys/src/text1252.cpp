// Windows-1252 tables, UTF-8 conversion and MulDiv.
#include "platform/sys/text1252.h"

#include <array>
#include <limits>

namespace kelto::sys {

namespace {

// Code points of the bytes 0x80-0x9F; the rest of the code page is Latin-1.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

enum : uint8_t {
  kUpper = 1,   // a capital letter
  kLower = 2,   // a small letter with a capital in the code page
  kLetter = 4,  // any letter
  kDigit = 8,   // 0-9
};

struct Tables {
  std::array<uint8_t, 256> flags{};
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
};

constexpr Tables MakeTables() {
  Tables t;
  for (int c = 0; c < 256; ++c) {
    t.upper[c] = static_cast<unsigned char>(c);
    t.lower[c] = static_cast<unsigned char>(c);
  }
  auto pair = [&t](int small, int capital) {
    t.flags[capital] |= kUpper | kLetter;
    t.flags[small] |= kLower | kLetter;
    t.upper[small] = static_cast<unsigned char>(capital);
    t.lower[capital] = static_cast<unsigned char>(small);
  };
  for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 0x20);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) pair(c, c - 0x20);
  pair(0x9A, 0x8A);
  pair(0x9C, 0x8C);
  pair(0x9E, 0x8E);
  pair(0xFF, 0x9F);
  for (int c : {0x83, 0xAA, 0xB5, 0xBA, 0xDF}) t.flags[c] |= kLetter;
  for (int c = '0'; c <= '9'; ++c) t.flags[c] |= kDigit;
  return t;
}

constexpr Tables kTables = MakeTables();

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The 1252 byte of a code point, or -1 when the code page lacks it.
int ByteFromUnicode(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] == cp) return 0x80 + i;
  return -1;
}

}  // namespace

unsigned char Upper1252(unsigned char c) { return kTables.upper[c]; }
unsigned char Lower1252(unsigned char c) { return kTables.lower[c]; }
bool IsAlnum1252(unsigned char c) { return (kTables.flags[c] & (kLetter | kDigit)) != 0; }
bool IsUpper1252(unsigned char c) { return (kTables.flags[c] & kUpper) != 0; }

char32_t UnicodeFrom1252(unsigned char c) {
  return (c >= 0x80 && c < 0xA0) ? kHigh1252[c - 0x80] : c;
}

std::string Utf8From1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) AppendUtf8(out, UnicodeFrom1252(static_cast<unsigned char>(ch)));
  return out;
}

std::string Cp1252FromUtf8(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the first continuation byte, which
    // excludes overlong forms, surrogates and values beyond U+10FFFF.
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (length == 0) {  // a stray continuation or a byte that never leads
      out.push_back(replacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they are valid; a sequence cut short
    // gives one replacement for the bytes it used.
    size_t used = 1;
    bool complete = true;
    for (; used < length; ++used) {
      if (i + used >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<unsigned char>(text[i + used]);
      const unsigned char min = used == 1 ? lo : 0x80;
      const unsigned char max = used == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    i += used;
    const int byte = complete ? ByteFromUnicode(cp) : -1;
    out.push_back(byte < 0 ? replacement : static_cast<char>(byte));
  }
  return out;
}

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  int64_t product = static_cast<int64_t>(a) * b;
  int64_t divisor = c;
  if (divisor < 0) {
    product = -product;  // |a*b| <= 2^62, so this cannot overflow
    divisor = -divisor;
  }
  // Adding half the divisor in the direction of the sign before truncating
  // rounds to nearest with halves away from zero.
  const int64_t half = divisor / 2;
  const int64_t q = (product >= 0 ? product + half : product - half) / divisor;
  if (q > std::numeric_limits<int32_t>::max() || q < std::numeric_limits<int32_t>::min())
    return -1;
  return static_cast<int32_t>(q);
}

}  // namespace kelto::sys
