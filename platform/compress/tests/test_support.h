// Seeded inputs and buffer callbacks for the coder and decoder tests.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "platform/compress/implode.h"

namespace kelto::compress::testing {

using Data = std::vector<std::uint8_t>;

inline Data RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);  // the engine's sequence is fixed by the standard
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() >> 24);
  return bytes;
}

// English-like prose: words of a small vocabulary, capitals after full stops,
// commas and CR LF line ends.
inline Data TextLike(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the",     "of",      "and",    "to",      "a",        "in",      "for",     "is",
      "with",    "record",  "infobase", "text",  "query",    "server",  "level",   "heading",
      "which",   "was",     "search", "document", "page",    "stored",  "compressed", "reader",
      "between", "through", "their",  "chapter", "section",  "volume",  "annotated", "law"};
  std::mt19937 random(seed);
  std::vector<std::uint8_t> text;
  text.reserve(size + 16);
  bool capital = true;
  std::size_t line = 0;
  while (text.size() < size) {
    std::string_view word = kWords[random() % std::size(kWords)];
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (i == 0 && capital) c = static_cast<char>(c - 'a' + 'A');
      text.push_back(static_cast<std::uint8_t>(c));
    }
    capital = false;
    const std::uint32_t roll = random() % 16;
    if (roll == 0) {
      text.push_back('.');
      capital = true;
    } else if (roll == 1) {
      text.push_back(',');
    }
    line += word.size() + 1;
    if (line > 70) {
      text.push_back('\r');
      text.push_back('\n');
      line = 0;
    } else {
      text.push_back(' ');
    }
  }
  text.resize(size);
  return text;
}

inline Data Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Streams worked out by hand from the format, with what they expand to.
struct KnownStream {
  const char* text;
  ImplodeOptions options;
  Data stream;
};
inline const KnownStream kKnownStreams[] = {
    // The format's classic example: two literals, a copy of 11 bytes from 2
    // back overlapping itself, the end code.
    {"AIAIAIAIAIAIA",
     {CompressionType::kBinary, DictionarySize::k1024},
     {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F}},
    // No data: the flag, the all-zero code of the longest length symbol and
    // 8 extra bits of ones.
    {"", {CompressionType::kAscii, DictionarySize::k2048}, {0x01, 0x05, 0x01, 0xFF}},
    // The only literal of 4 bits has the first code, all ones; the first of 5
    // bits ("E") comes next: 11101.
    {" ", {CompressionType::kAscii, DictionarySize::k1024}, {0x01, 0x04, 0x3E, 0xE0, 0x1F}},
    {"E", {CompressionType::kAscii, DictionarySize::k1024}, {0x01, 0x04, 0x6E, 0xC0, 0x3F}},
};

// Hands `data` over `piece` bytes at a time (or as much as asked).
inline ReadCallback Source(const Data& data, std::size_t piece = std::numeric_limits<std::size_t>::max()) {
  return [&data, piece, offset = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
    const std::size_t n = std::min({piece, buffer.size(), data.size() - offset});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
    offset += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

inline WriteCallback Append(Data& out) {
  return [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  };
}

}  // namespace kelto::compress::testing
