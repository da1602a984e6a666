// Little-endian words in stored bytes: the one reader and writer of the
// 16-, 32- and 64-bit words that files, records, tables and resources hold.
//
// Every stored word is little-endian whatever the machine, and may sit at any
// byte offset. The functions here read and write it byte by byte, so they
// need neither alignment nor a little-endian host; the compiler turns them
// into single loads and stores where the machine allows it. Code that keeps
// a word in stored bytes uses these functions and no shifts or memcpy of its
// own.
//
// Get/Put take a pointer to the word's first byte; the caller has checked
// that the bytes are there. Append adds the word at the end of a byte vector.
#pragma once

#include <cstdint>
#include <vector>

namespace kelto::sys {

constexpr uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

constexpr void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline void Append16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  Put16(b, v);
  out.insert(out.end(), b, b + 2);
}

inline void Append32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  out.insert(out.end(), b, b + 4);
}

inline void Append64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  Put64(b, v);
  out.insert(out.end(), b, b + 8);
}

}  // namespace kelto::sys
