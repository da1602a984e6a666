// Packed DIBs written byte by byte for the tests, independent of the
// layer's own encoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ui/gdi.h"

namespace kelto::ui::testing {

// `pixels` holds width * height colours, top row first (`stride` colours a
// row); up to 8 bits, each colour must be in `table`.
inline std::vector<uint8_t> PackedDib(int width, int height, int bpp,
                                      const std::vector<RGBQUAD>& table, const COLORREF* pixels,
                                      int stride, bool top_down) {
  // Rows are padded to whole 32-bit units: 3 pixels at 24 bits are 72 bits, so 12 bytes, and at 1
  // bit still 4.
  const size_t row = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
  // The zero fill matters: the 1- and 4-bit cases below OR into these bytes, and padding is never
  // written.
  std::vector<uint8_t> out(40 + table.size() * 4 + row * height);
  // A negative height marks the rows as stored top first.
  BITMAPINFOHEADER h{40, width, top_down ? -height : height, 1, static_cast<WORD>(bpp), BI_RGB,
                     static_cast<DWORD>(row * height), 0, 0, static_cast<DWORD>(table.size()), 0};
  std::memcpy(out.data(), &h, 40);
  if (!table.empty()) std::memcpy(out.data() + 40, table.data(), table.size() * 4);
  uint8_t* bits = out.data() + 40 + table.size() * 4;
  for (int y = 0; y < height; ++y) {
    const int stored = top_down ? y : height - 1 - y;
    uint8_t* r = bits + row * stored;
    for (int x = 0; x < width; ++x) {
      const COLORREF c = pixels[y * stride + x];
      // A colour missing from the table silently becomes index 0; among duplicate entries the last
      // one wins.
      int index = 0;
      for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].rgbRed == GetRValue(c) && table[i].rgbGreen == GetGValue(c) &&
            table[i].rgbBlue == GetBValue(c))
          index = static_cast<int>(i);
      }
      switch (bpp) {
        // The leftmost pixel takes the highest bit: index 1 at x = 1 sets 0x40.
        case 1: r[x / 8] |= static_cast<uint8_t>(index << (7 - x % 8)); break;
        case 4: r[x / 2] |= static_cast<uint8_t>(index << (x % 2 ? 0 : 4)); break;
        case 8: r[x] = static_cast<uint8_t>(index); break;
        case 16: {
          // Five bits a channel, red highest: RGB(128, 64, 32) gives 16, 8 and 4, stored as
          // 0x4104.
          const uint16_t v = static_cast<uint16_t>(((GetRValue(c) >> 3) << 10) |
                                                   ((GetGValue(c) >> 3) << 5) | (GetBValue(c) >> 3));
          std::memcpy(r + 2 * x, &v, 2);
          break;
        }
        case 24:
        case 32:
          // Blue comes first in memory; at 32 bits the fourth byte stays zero.
          r[x * (bpp / 8)] = GetBValue(c);
          r[x * (bpp / 8) + 1] = GetGValue(c);
          r[x * (bpp / 8) + 2] = GetRValue(c);
          break;
      }
    }
  }
  return out;
}

}  // namespace kelto::ui::testing
