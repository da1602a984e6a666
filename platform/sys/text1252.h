// Windows-1252 text: the character tables that the system's case mapping and
// character classes use (text inside the system is 1252, never the C locale),
// conversion to and from UTF-8 at the edges, and MulDiv, the system's scaled
// integer arithmetic.
//
// The tables follow the 1252 code page: the Latin-1 letters 0xC0-0xFF (without
// 0xD7 and 0xF7) pair with their capitals 0x20 below, and so do 0x9A/0x8A,
// 0x9C/0x8C, 0x9E/0x8E and 0xFF/0x9F; 0x83, 0xAA, 0xB5, 0xBA and 0xDF are
// letters without a capital in the code page. Case mapping decides how stored
// names compare and sort: it cannot be changed without a compatibility break.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::sys {

// The capital of a letter; any other byte unchanged.
unsigned char Upper1252(unsigned char c);
// The small letter of a capital; any other byte unchanged.
unsigned char Lower1252(unsigned char c);
// A letter or one of the digits 0-9.
bool IsAlnum1252(unsigned char c);
// A capital letter.
bool IsUpper1252(unsigned char c);

// The Unicode code point of a 1252 byte. The five bytes that the code page
// leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls
// of the same number, so that every byte survives a round trip.
char32_t UnicodeFrom1252(unsigned char c);

// 1252 text as UTF-8.
std::string Utf8From1252(std::string_view text);
// UTF-8 text as 1252. A character the code page lacks, and each malformed
// sequence (a stray continuation byte, a lead without its continuations, an
// overlong form, a surrogate, a value beyond U+10FFFF), becomes `replacement`.
std::string Cp1252FromUtf8(std::string_view text, char replacement = '?');

// a * b / c with the product in 64 bits, rounded to the nearest integer with
// halves away from zero. -1 when c is 0 or the result does not fit in 32 bits.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

}  // namespace kelto::sys
