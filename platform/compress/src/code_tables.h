// The fixed prefix codes of the implode format and the tables built from them.
// Every value here defines the bit stream: stored, cannot be changed without a
// compatibility break.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelto::compress::detail {

// Shortest and longest copy a length code can express. The length one past the
// longest (519) is the end code.
inline constexpr int kMinMatch = 2;
inline constexpr int kMaxMatch = 518;
inline constexpr int kEndLength = 519;

// A two-byte copy carries only 2 raw distance bits, so it reaches at most 256
// bytes back; every longer copy carries log2(dictionary) - 6 raw bits.
inline constexpr int kShortCopyDistanceBits = 2;
inline constexpr int kMaxShortCopyDistance = 64 << kShortCopyDistanceBits;

// Code lengths in run form: each byte is (run - 1) << 4 | length and gives that
// length to `run` consecutive symbols, starting at symbol 0.
inline constexpr std::uint8_t kLiteralRuns[] = {
    11,  124, 8,   7,   28,  7,   188, 13,  76,  4,   10,  8,   12,  10,  12,  10,  8,   23,  8,
    9,   7,   6,   7,   8,   7,   6,   55,  8,   23,  24,  12,  11,  7,   9,   11,  12,  6,   7,
    22,  5,   7,   24,  6,   11,  9,   6,   7,   22,  7,   11,  38,  7,   9,   8,   25,  11,  8,
    11,  9,   12,  8,   12,  5,   38,  5,   38,  5,   11,  7,   5,   6,   21,  6,   10,  53,  8,
    7,   24,  10,  27,  44,  253, 253, 253, 252, 252, 252, 13,  12,  45,  12,  45,  12,  61,  12,
    45,  44,  173};
inline constexpr std::uint8_t kLengthRuns[] = {2, 35, 36, 53, 38, 23};
inline constexpr std::uint8_t kDistanceRuns[] = {2, 20, 53, 230, 247, 151, 248};

// Length symbol s stands for kLengthBase[s] plus kLengthExtra[s] raw bits.
// Symbol 0 is length 3 and symbol 1 length 2: the shortest code goes to the
// commonest copy.
inline constexpr std::uint16_t kLengthBase[16] = {3,  2,  4,  5,  6,  7,   8,   9,
                                                  10, 12, 16, 24, 40, 72, 136, 264};
inline constexpr std::uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// One symbol of a prefix code as it appears in the stream.
struct CodeWord {
  std::uint16_t bits = 0;   // the code with its first stream bit in bit 0
  std::uint8_t length = 0;  // number of bits
};

// One entry of a decoding table: indexed by the next max_length stream bits.
struct DecodeEntry {
  std::uint16_t symbol = 0;
  std::uint8_t length = 0;  // bits the symbol takes; the rest of the index is the next code
};

// A fixed prefix code of N symbols, for coding and for decoding.
template <std::size_t N, int MaxLength>
struct PrefixCode {
  static constexpr int kMaxLength = MaxLength;
  std::array<CodeWord, N> words{};                          // by symbol
  std::array<DecodeEntry, std::size_t{1} << MaxLength> decode{};  // by next stream bits
};

// Builds the code the format uses: canonical in (length, symbol) order, every
// bit inverted (the shortest length's first code is all ones), and sent with the
// code's most significant bit first.
template <std::size_t N, int MaxLength, std::size_t R>
constexpr PrefixCode<N, MaxLength> MakePrefixCode(const std::uint8_t (&runs)[R]) {
  PrefixCode<N, MaxLength> code;
  std::array<std::uint8_t, N> lengths{};
  std::size_t symbol = 0;
  for (std::uint8_t run : runs) {
    for (int i = 0; i <= run >> 4; ++i) lengths[symbol++] = run & 15;
  }
  std::uint32_t next = 0;  // next canonical code of the current length
  for (int length = 1; length <= MaxLength; ++length) {
    for (std::size_t s = 0; s < N; ++s) {
      if (lengths[s] != length) continue;
      const std::uint32_t inverted = ~next & ((1u << length) - 1);
      std::uint32_t reversed = 0;
      for (int b = 0; b < length; ++b) reversed |= ((inverted >> b) & 1) << (length - 1 - b);
      code.words[s] = {static_cast<std::uint16_t>(reversed), static_cast<std::uint8_t>(length)};
      for (std::uint32_t high = 0; high < (1u << (MaxLength - length)); ++high) {
        code.decode[reversed | (high << length)] = {static_cast<std::uint16_t>(s),
                                                    static_cast<std::uint8_t>(length)};
      }
      ++next;
    }
    next <<= 1;
  }
  return code;
}

inline constexpr auto kLiteralCode = MakePrefixCode<256, 13>(kLiteralRuns);
inline constexpr auto kLengthCode = MakePrefixCode<16, 7>(kLengthRuns);
inline constexpr auto kDistanceCode = MakePrefixCode<64, 8>(kDistanceRuns);

// Length symbol for every copy length from 0 to the end code (0 and 1 unused).
inline constexpr auto kLengthSymbol = [] {
  std::array<std::uint8_t, kEndLength + 1> symbols{};
  for (std::uint8_t s = 0; s < 16; ++s) {
    for (int n = 0; n < (1 << kLengthExtra[s]) && kLengthBase[s] + n <= kEndLength; ++n) {
      symbols[kLengthBase[s] + n] = s;
    }
  }
  return symbols;
}();

}  // namespace kelto::compress::detail
