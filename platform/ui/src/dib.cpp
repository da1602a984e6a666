// Device-independent bitmaps: the codec (headers, colour tables, 1 to 32
// bits, run-length rows) and the calls that read, write and draw DIBs. The
// decoder reads bytes from outside (files, infobase objects, the clipboard):
// every length is checked against the buffer before it is read.

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/sys/last_error.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/record.h"

namespace kelto::ui {
namespace {

constexpr int64_t kMaxSide = 32768;
constexpr int64_t kMaxPixels = int64_t{1} << 25;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool Fail(std::string* error, const char* what) {
  if (error) *error = what;
  return false;
}

struct Layout {
  BITMAPINFOHEADER h{};
  size_t header_bytes = 0;  // header plus bit-field masks
  size_t table_entries = 0;
  size_t entry_bytes = 4;
  uint32_t masks[3] = {0, 0, 0};
  bool core = false;
};

bool ReadLayout(const uint8_t* info, size_t size, bool pal_colors, Layout* out,
                std::string* error) {
  if (info == nullptr || size < 4) return Fail(error, "the header is cut short");
  const uint32_t hsize = Le32(info);
  Layout l;
  if (hsize == 12) {
    if (size < 12) return Fail(error, "the header is cut short");
    l.core = true;
    l.h.biSize = 40;
    l.h.biWidth = Le16(info + 4);
    l.h.biHeight = Le16(info + 6);
    l.h.biPlanes = Le16(info + 8);
    l.h.biBitCount = Le16(info + 10);
    l.h.biCompression = BI_RGB;
    l.header_bytes = 12;
    l.entry_bytes = 3;
  } else if (hsize >= 40 && hsize <= 4096) {
    if (size < hsize) return Fail(error, "the header is cut short");
    l.h.biSize = 40;
    l.h.biWidth = static_cast<LONG>(Le32(info + 4));
    l.h.biHeight = static_cast<LONG>(Le32(info + 8));
    l.h.biPlanes = Le16(info + 12);
    l.h.biBitCount = Le16(info + 14);
    l.h.biCompression = Le32(info + 16);
    l.h.biSizeImage = Le32(info + 20);
    l.h.biXPelsPerMeter = static_cast<LONG>(Le32(info + 24));
    l.h.biYPelsPerMeter = static_cast<LONG>(Le32(info + 28));
    l.h.biClrUsed = Le32(info + 32);
    l.h.biClrImportant = Le32(info + 36);
    l.header_bytes = hsize;
  } else {
    return Fail(error, "the header size is not one of a DIB");
  }
  const int bpp = l.h.biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return Fail(error, "the number of bits per pixel is not 1, 4, 8, 16, 24 or 32");
  if (l.h.biPlanes != 1) return Fail(error, "a DIB has one plane");
  const int64_t w = l.h.biWidth, hgt = l.h.biHeight == INT32_MIN ? 0 : std::abs(int64_t{l.h.biHeight});
  if (w <= 0 || hgt <= 0 || w > kMaxSide || hgt > kMaxSide || w * hgt > kMaxPixels)
    return Fail(error, "the size is empty or too large");
  switch (l.h.biCompression) {
    case BI_RGB: break;
    case BI_RLE8:
      if (bpp != 8 || l.h.biHeight < 0) return Fail(error, "run lengths of 8 bits need 8-bit rows");
      break;
    case BI_RLE4:
      if (bpp != 4 || l.h.biHeight < 0) return Fail(error, "run lengths of 4 bits need 4-bit rows");
      break;
    case BI_BITFIELDS:
      if (bpp != 16 && bpp != 32) return Fail(error, "bit fields need 16 or 32 bits per pixel");
      if (hsize == 40) {
        if (size < 52) return Fail(error, "the bit-field masks are cut short");
        l.header_bytes = 52;
      } else if (hsize < 52) {
        return Fail(error, "the bit-field masks are cut short");
      }
      for (int i = 0; i < 3; ++i) l.masks[i] = Le32(info + 40 + 4 * i);
      break;
    default: return Fail(error, "the compression is not one the layer reads");
  }
  if (l.h.biCompression != BI_BITFIELDS) {
    if (bpp == 16) {
      l.masks[0] = 0x7C00;
      l.masks[1] = 0x03E0;
      l.masks[2] = 0x001F;
    } else if (bpp == 32) {
      l.masks[0] = 0xFF0000;
      l.masks[1] = 0x00FF00;
      l.masks[2] = 0x0000FF;
    }
  }
  size_t entries = l.core ? 0 : l.h.biClrUsed;
  if (entries == 0 && bpp <= 8) entries = size_t{1} << bpp;
  if (entries > 256 && bpp <= 8) return Fail(error, "the colour table is larger than the depth");
  if (entries > 65536) return Fail(error, "the colour table is too large");
  if (pal_colors) l.entry_bytes = 2;
  l.table_entries = entries;
  if (size - l.header_bytes < entries * l.entry_bytes && size >= l.header_bytes)
    return Fail(error, "the colour table is cut short");
  if (size < l.header_bytes) return Fail(error, "the header is cut short");
  *out = l;
  return true;
}

uint8_t Scale(uint32_t v, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const uint32_t m = mask >> shift;
  const int bits = std::bit_width(m);
  const uint32_t x = (v & mask) >> shift;
  if (bits >= 8) return static_cast<uint8_t>(x >> (bits - 8));
  return static_cast<uint8_t>((x * 255) / m);
}

}  // namespace

size_t DibRowBytes(int width, int bpp) {
  return static_cast<size_t>(((static_cast<int64_t>(width) * bpp + 31) / 32) * 4);
}

size_t DeviceRowBytes(int width, int bpp) {
  return static_cast<size_t>(((static_cast<int64_t>(width) * bpp + 15) / 16) * 2);
}

bool DibSizes(const void* header, size_t* info_size, size_t* bits_size) {
  if (header == nullptr) return false;
  const auto* p = static_cast<const uint8_t*>(header);
  // The caller vouches for the header (and the masks a bit-field header
  // brings); its fields decide the rest. Only those bytes are read.
  const uint32_t hsize = Le32(p);
  uint8_t copy[52] = {};
  if (hsize == 12) {
    std::memcpy(copy, p, 12);
  } else if (hsize >= 40 && hsize <= 4096) {
    // Masks follow a 40-byte header and lie inside a larger one; a header
    // of a size between the two has no room for them (it is refused when it
    // asks for them) and is read no further than its end.
    const bool masks = Le32(p + 16) == BI_BITFIELDS;
    std::memcpy(copy, p, hsize == 40 ? (masks ? 52 : 40) : std::min<uint32_t>(hsize, 52));
  } else {
    return false;
  }
  Layout l;
  if (!ReadLayout(copy, SIZE_MAX / 4, false, &l, nullptr)) return false;
  *info_size = l.header_bytes + l.table_entries * l.entry_bytes;
  const size_t rows = static_cast<size_t>(std::abs(int64_t{l.h.biHeight}));
  if (l.h.biCompression == BI_RLE4 || l.h.biCompression == BI_RLE8) {
    *bits_size = l.h.biSizeImage;
  } else {
    *bits_size = DibRowBytes(l.h.biWidth, l.h.biBitCount) * rows;
  }
  return true;
}

bool DecodeDib(const uint8_t* info, size_t info_size, const uint8_t* bits, size_t bits_size,
               const Palette* pal_colors, DibImage* out, std::string* error) {
  Layout l;
  if (!ReadLayout(info, info_size, pal_colors != nullptr, &l, error)) return false;
  const int bpp = l.h.biBitCount;
  const int width = l.h.biWidth;
  const int height = static_cast<int>(std::abs(int64_t{l.h.biHeight}));
  const bool top_down = l.h.biHeight < 0;
  std::vector<RGBQUAD> colors(l.table_entries);
  const uint8_t* table = info + l.header_bytes;
  for (size_t i = 0; i < l.table_entries; ++i) {
    const uint8_t* e = table + i * l.entry_bytes;
    if (pal_colors != nullptr) {
      const size_t k = Le16(e);
      const PALETTEENTRY pe =
          k < pal_colors->entries.size() ? pal_colors->entries[k] : PALETTEENTRY{0, 0, 0, 0};
      colors[i] = RGBQUAD{pe.peBlue, pe.peGreen, pe.peRed, 0};
    } else {
      colors[i] = RGBQUAD{e[0], e[1], e[2], 0};
    }
  }
  auto color_of = [&](size_t index) -> uint32_t {
    if (index >= colors.size()) return 0xFF000000u;
    const RGBQUAD& q = colors[index];
    return 0xFF000000u | (q.rgbRed << 16) | (q.rgbGreen << 8) | q.rgbBlue;
  };
  if (bits == nullptr) return Fail(error, "there are no pixels");
  const bool run_lengths = l.h.biCompression == BI_RLE8 || l.h.biCompression == BI_RLE4;
  // Uncompressed rows are checked against the bytes given before the picture
  // is allocated: a header of a few bytes may claim millions of pixels. Run
  // lengths cannot be bounded so (an early picture end legitimately leaves
  // the rest in colour 0); the side and pixel limits bound them.
  const size_t row_bytes = DibRowBytes(width, bpp);
  if (!run_lengths && row_bytes * static_cast<size_t>(height) > bits_size)
    return Fail(error, "the pixel rows are cut short");
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) return Fail(error, "not enough memory for the picture");
  image.fill(color_of(0));
  auto line_of = [&](int row_from_bottom) {
    const int y = top_down ? row_from_bottom : height - 1 - row_from_bottom;
    return reinterpret_cast<uint32_t*>(image.scanLine(y));
  };
  if (run_lengths) {
    // Run lengths: pairs (count, index), or escapes 0 0 (line end), 0 1
    // (picture end), 0 2 dx dy (a jump) and 0 n (n literal indexes, padded
    // to a word). Pixels that no code reaches keep colour 0; codes that go
    // past the picture are dropped; data that ends early ends the picture.
    const bool four = l.h.biCompression == BI_RLE4;
    size_t at = 0;
    int x = 0, row = 0;
    // The column stops at the row's end (nothing past it is drawn), so no
    // chain of literals or jumps can carry it past the int range.
    auto put = [&](int index) {
      if (x >= width) return;
      if (row < height) line_of(row)[x] = color_of(static_cast<size_t>(index));
      ++x;
    };
    while (at + 1 < bits_size && row < height) {
      const int n = bits[at], v = bits[at + 1];
      at += 2;
      if (n > 0) {
        // A run past the row's end is cut there.
        for (int i = 0; i < n && x < width; ++i) put(four ? (i % 2 ? v & 0xF : v >> 4) : v);
        continue;
      }
      if (v == 0) {
        x = 0;
        ++row;
      } else if (v == 1) {
        break;
      } else if (v == 2) {
        if (at + 1 >= bits_size) break;
        x = std::min(width, x + bits[at]);
        row += bits[at + 1];
        at += 2;
      } else {
        const size_t bytes = four ? (static_cast<size_t>(v) + 1) / 2 : static_cast<size_t>(v);
        if (bytes > bits_size - at) break;
        for (int i = 0; i < v; ++i) {
          const int b = bits[at + (four ? i / 2 : i)];
          put(four ? (i % 2 ? b & 0xF : b >> 4) : b);
        }
        at += (bytes + 1) & ~size_t{1};
      }
    }
  } else {
    for (int r = 0; r < height; ++r) {
      const uint8_t* src = bits + row_bytes * static_cast<size_t>(r);
      uint32_t* dst = line_of(r);
      for (int x = 0; x < width; ++x) {
        switch (bpp) {
          case 1: dst[x] = color_of((src[x / 8] >> (7 - x % 8)) & 1); break;
          case 4: dst[x] = color_of(x % 2 ? src[x / 2] & 0xF : src[x / 2] >> 4); break;
          case 8: dst[x] = color_of(src[x]); break;
          case 16: {
            const uint32_t v = Le16(src + 2 * x);
            dst[x] = 0xFF000000u | (Scale(v, l.masks[0]) << 16) | (Scale(v, l.masks[1]) << 8) |
                     Scale(v, l.masks[2]);
            break;
          }
          case 24:
            dst[x] = 0xFF000000u | (src[3 * x + 2] << 16) | (src[3 * x + 1] << 8) | src[3 * x];
            break;
          case 32: {
            const uint32_t v = Le32(src + 4 * x);
            dst[x] = 0xFF000000u | (Scale(v, l.masks[0]) << 16) | (Scale(v, l.masks[1]) << 8) |
                     Scale(v, l.masks[2]);
            break;
          }
        }
      }
    }
  }
  out->image = std::move(image);
  out->bpp = bpp;
  out->header = l.h;
  out->colors = std::move(colors);
  return true;
}

namespace {

int NearestIndex(const std::vector<RGBQUAD>& colors, uint32_t argb) {
  int best = 0;
  long best_d = -1;
  const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  for (size_t i = 0; i < colors.size(); ++i) {
    const long dr = r - colors[i].rgbRed, dg = g - colors[i].rgbGreen, db = b - colors[i].rgbBlue;
    const long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = static_cast<int>(i);
      if (d == 0) break;
    }
  }
  return best;
}

// An 8-bit channel value placed in a mask: the reverse of Scale (a mask of
// fewer bits keeps the top bits, one of more repeats none).
uint32_t Unscale(uint32_t v, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::bit_width(mask >> shift);
  const uint32_t x = bits >= 8 ? v << (bits - 8) : v >> (8 - bits);
  return (x << shift) & mask;
}

}  // namespace

void EncodeDibRows(const QImage& image, int bpp, const std::vector<RGBQUAD>& colors, bool top_down,
                   int start, int lines, uint8_t* out, const uint32_t* masks) {
  const int width = image.width(), height = image.height();
  const size_t row_bytes = DibRowBytes(width, bpp);
  for (int k = 0; k < lines; ++k) {
    const int r = start + k;  // DIB row number
    const int y = top_down ? r : height - 1 - r;
    uint8_t* dst = out + row_bytes * static_cast<size_t>(k);
    std::memset(dst, 0, row_bytes);
    if (y < 0 || y >= height) continue;
    const auto* src = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      const uint32_t c = src[x];
      switch (bpp) {
        case 1:
          if (NearestIndex(colors, c)) dst[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          break;
        case 4:
          dst[x / 2] |= static_cast<uint8_t>(NearestIndex(colors, c) << (x % 2 ? 0 : 4));
          break;
        case 8: dst[x] = static_cast<uint8_t>(NearestIndex(colors, c)); break;
        case 16: {
          const uint16_t v =
              masks ? static_cast<uint16_t>(Unscale((c >> 16) & 0xFF, masks[0]) |
                                            Unscale((c >> 8) & 0xFF, masks[1]) |
                                            Unscale(c & 0xFF, masks[2]))
                    : static_cast<uint16_t>((((c >> 19) & 0x1F) << 10) |
                                            (((c >> 11) & 0x1F) << 5) | ((c >> 3) & 0x1F));
          dst[2 * x] = static_cast<uint8_t>(v);
          dst[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          break;
        }
        case 24:
          dst[3 * x] = static_cast<uint8_t>(c);
          dst[3 * x + 1] = static_cast<uint8_t>(c >> 8);
          dst[3 * x + 2] = static_cast<uint8_t>(c >> 16);
          break;
        case 32: {
          const uint32_t v = masks ? Unscale((c >> 16) & 0xFF, masks[0]) |
                                         Unscale((c >> 8) & 0xFF, masks[1]) |
                                         Unscale(c & 0xFF, masks[2])
                                   : c & 0xFFFFFF;
          dst[4 * x] = static_cast<uint8_t>(v);
          dst[4 * x + 1] = static_cast<uint8_t>(v >> 8);
          dst[4 * x + 2] = static_cast<uint8_t>(v >> 16);
          dst[4 * x + 3] = static_cast<uint8_t>(v >> 24);
          break;
        }
      }
    }
  }
}

void Bitmap::Load() {
  if (!image.isNull() && bits == loaded) return;
  const bool bitfields = masks[0] | masks[1] | masks[2];
  const size_t header_bytes = bitfields ? 52 : 40;
  std::vector<uint8_t> info(header_bytes + colors.size() * 4);
  BITMAPINFOHEADER h = header;
  h.biSize = 40;
  h.biCompression = bitfields ? BI_BITFIELDS : BI_RGB;
  h.biClrUsed = static_cast<DWORD>(colors.size());
  std::memcpy(info.data(), &h, 40);
  if (bitfields) std::memcpy(info.data() + 40, masks, 12);
  if (!colors.empty()) std::memcpy(info.data() + header_bytes, colors.data(), colors.size() * 4);
  DibImage d;
  if (DecodeDib(info.data(), info.size(), bits.data(), bits.size(), nullptr, &d, nullptr))
    image = std::move(d.image);
  loaded = bits;
}

void Bitmap::Store() {
  const bool bitfields = masks[0] | masks[1] | masks[2];
  EncodeDibRows(image, bpp, colors, header.biHeight < 0, 0, image.height(), bits.data(),
                bitfields ? masks : nullptr);
  loaded.clear();
  Load();
}

namespace {

// The 256 colours a DIB of 8 bits gets from a device bitmap: a 6 by 6 by 6
// cube and a grey ramp; 16 colours for 4 bits; black and white for 1.
std::vector<RGBQUAD> StandardTable(int bpp, const Palette* palette) {
  std::vector<RGBQUAD> t;
  if (bpp == 1) return {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
  if (palette != nullptr && !palette->stock && bpp == 8) {
    for (const PALETTEENTRY& e : palette->entries) t.push_back(RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0});
    t.resize(256, RGBQUAD{0, 0, 0, 0});
    return t;
  }
  if (bpp == 4) {
    static const BYTE k[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                  {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                  {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                  {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    for (const auto& c : k) t.push_back(RGBQUAD{c[2], c[1], c[0], 0});
    return t;
  }
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < 6; ++g) {
      for (int b = 0; b < 6; ++b)
        t.push_back(RGBQUAD{static_cast<BYTE>(b * 51), static_cast<BYTE>(g * 51),
                            static_cast<BYTE>(r * 51), 0});
    }
  }
  for (int i = 0; i < 40; ++i) {
    const BYTE v = static_cast<BYTE>(i * 255 / 39);
    t.push_back(RGBQUAD{v, v, v, 0});
  }
  return t;
}

HBITMAP BitmapFromImage(QImage image, bool mono) {
  auto b = std::make_unique<Bitmap>();
  b->bpp = mono ? 1 : 32;
  if (mono) {
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const uint32_t c = line[x];
        const int sum = ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF);
        line[x] = sum >= 383 ? 0xFFFFFFFFu : 0xFF000000u;
      }
    }
  }
  b->image = std::move(image);
  return static_cast<HBITMAP>(Register(std::move(b)));
}

// Draws a decoded DIB through a memory DC holding it.
BOOL DrawDib(DeviceContext* dc, HDC h, QImage image, int x, int y, int w, int hgt, int sx, int sy,
             int sw, int sh, DWORD rop) {
  HBITMAP bm = BitmapFromImage(std::move(image), false);
  HDC mem = CreateCompatibleDC(h);
  HGDIOBJ old = SelectObject(mem, bm);
  const bool was = dc->recording;
  dc->recording = false;
  const BOOL ok = StretchBlt(h, x, y, w, hgt, mem, sx, sy, sw, sh, rop);
  dc->recording = was;
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bm);
  return ok;
}

}  // namespace

HBITMAP CreateBitmapFromPackedDib(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  Layout l;
  std::string error;
  if (!ReadLayout(p, size, false, &l, &error)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const size_t info = l.header_bytes + l.table_entries * l.entry_bytes;
  DibImage d;
  if (!DecodeDib(p, info, p + info, size - info, nullptr, &d, &error)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return BitmapFromImage(std::move(d.image), false);
}

HBITMAP CreateBitmapFromBmpFile(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (p == nullptr || size < 14 + 12 || p[0] != 'B' || p[1] != 'M') {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const uint32_t off = Le32(p + 10);
  Layout l;
  if (!ReadLayout(p + 14, size - 14, false, &l, nullptr)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const size_t info = l.header_bytes + l.table_entries * l.entry_bytes;
  // The bits start where the file header says, when that lies past the
  // colour table and inside the file; else right after the table.
  size_t bits = 14 + info;
  if (off >= bits && off < size) bits = off;
  DibImage d;
  if (!DecodeDib(p + 14, info, p + bits, size - bits, nullptr, &d, nullptr)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return BitmapFromImage(std::move(d.image), false);
}

HBITMAP CreateDIBitmap(HDC h, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage) {
  DeviceContext* dc = h ? Dc(h) : nullptr;
  if (header == nullptr || (h != nullptr && dc == nullptr)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t info_size = 0, bits_size = 0;
  if (!(init & CBM_INIT)) {
    if (header->biSize < 40 || header->biWidth <= 0 || header->biHeight == 0 ||
        header->biHeight == INT32_MIN) {
      sys::SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return CreateBitmap(header->biWidth, std::abs(header->biHeight), 1, 32, nullptr);
  }
  if (info == nullptr || bits == nullptr || !DibSizes(info, &info_size, &bits_size)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DibImage d;
  const Palette* pal = usage == DIB_PAL_COLORS && dc ? dc->s.palette : nullptr;
  if (!DecodeDib(reinterpret_cast<const uint8_t*>(info), info_size,
                 static_cast<const uint8_t*>(bits), bits_size, pal, &d, nullptr)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return BitmapFromImage(std::move(d.image), false);
}

HBITMAP CreateDIBSection(HDC h, const BITMAPINFO* info, UINT usage, void** bits, void* section,
                         DWORD) {
  if (bits) *bits = nullptr;
  DeviceContext* dc = h ? Dc(h) : nullptr;
  if (section != nullptr) {
    sys::SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  size_t info_size = 0, bits_size = 0;
  if (info == nullptr || !DibSizes(info, &info_size, &bits_size) ||
      (info->bmiHeader.biCompression != BI_RGB && info->bmiHeader.biCompression != BI_BITFIELDS)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Layout l;
  const Palette* pal = usage == DIB_PAL_COLORS && dc ? dc->s.palette : nullptr;
  if (!ReadLayout(reinterpret_cast<const uint8_t*>(info), info_size, pal != nullptr, &l, nullptr)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Decode an all-zero picture to learn the table.
  std::vector<uint8_t> zero(bits_size);
  DibImage d;
  if (!DecodeDib(reinterpret_cast<const uint8_t*>(info), info_size, zero.data(), zero.size(), pal,
                 &d, nullptr)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = std::make_unique<Bitmap>();
  b->section = true;
  b->bpp = d.bpp;
  b->header = d.header;
  b->header.biCompression = BI_RGB;  // the layout is `masks` (set) or 5-5-5 / 8-8-8
  if (l.h.biCompression == BI_BITFIELDS) std::copy(l.masks, l.masks + 3, b->masks);
  b->colors = d.colors;
  if (b->bpp <= 8) b->colors.resize(size_t{1} << b->bpp, RGBQUAD{0, 0, 0, 0});
  b->bits = std::move(zero);
  b->image = std::move(d.image);
  Bitmap* raw = b.get();
  HBITMAP handle = static_cast<HBITMAP>(Register(std::move(b)));
  if (bits) *bits = raw->bits.data();
  return handle;
}

int GetDIBits(HDC h, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info,
              UINT usage) {
  DeviceContext* dc = Dc(h);
  auto* b = ObjectAs<Bitmap>(bitmap, Kind::kBitmap);
  if (dc == nullptr || b == nullptr) return 0;
  // The header is the caller's, of any size the reader takes; the colour
  // table goes after all of it.
  if (info == nullptr || info->bmiHeader.biSize < 40 || info->bmiHeader.biSize > 4096) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (b->section) b->Load();
  BITMAPINFOHEADER& hd = info->bmiHeader;
  const int width = b->image.width(), height = b->image.height();
  // A bit-field answer carries its red, green and blue masks in the three
  // words after the 40-byte header (where a larger header keeps them too).
  const bool own_masks = b->section && (b->masks[0] | b->masks[1] | b->masks[2]) != 0;
  auto put_masks = [&](const uint32_t* masks) {
    std::memcpy(reinterpret_cast<uint8_t*>(info) + 40, masks, 3 * sizeof(uint32_t));
  };
  if (hd.biBitCount == 0) {
    hd.biWidth = width;
    hd.biHeight = height;
    hd.biPlanes = 1;
    hd.biBitCount = static_cast<WORD>(b->bpp == 1 ? 1 : b->section ? b->bpp : 32);
    hd.biCompression = own_masks ? BI_BITFIELDS : BI_RGB;
    if (own_masks) put_masks(b->masks);
    hd.biSizeImage = static_cast<DWORD>(DibRowBytes(width, hd.biBitCount) * height);
    hd.biClrUsed = 0;
    return 1;
  }
  const int bpp = hd.biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The colour table is given only as colours: a caller asking for palette
  // indexes made room for two bytes an entry, not four.
  if (bpp <= 8 && usage != DIB_RGB_COLORS) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  hd.biWidth = width;
  const bool top_down = hd.biHeight < 0;
  hd.biHeight = top_down ? -height : height;
  hd.biPlanes = 1;
  // Rows of 16 or 32 bits asked for as bit fields come in the section's own
  // masks at its own depth, else in the plain layout of the depth (5-5-5,
  // 8-8-8), with the masks that say so; any other request gets plain rows.
  const uint32_t* masks = nullptr;
  static constexpr uint32_t kPlain16[3] = {0x7C00, 0x03E0, 0x001F};
  static constexpr uint32_t kPlain32[3] = {0xFF0000, 0x00FF00, 0x0000FF};
  if ((bpp == 16 || bpp == 32) && hd.biCompression == BI_BITFIELDS) {
    masks = own_masks && b->bpp == bpp ? b->masks : bpp == 16 ? kPlain16 : kPlain32;
    put_masks(masks);
  } else {
    hd.biCompression = BI_RGB;
  }
  hd.biSizeImage = static_cast<DWORD>(DibRowBytes(width, bpp) * height);
  std::vector<RGBQUAD> table;
  if (bpp <= 8) {
    table = b->section && b->bpp == bpp ? b->colors : StandardTable(bpp, dc->s.palette);
    table.resize(size_t{1} << bpp, RGBQUAD{0, 0, 0, 0});
    std::memcpy(reinterpret_cast<uint8_t*>(info) + hd.biSize, table.data(),
                table.size() * sizeof(RGBQUAD));
    hd.biClrUsed = 0;
  }
  if (bits == nullptr) return height;
  if (start >= static_cast<UINT>(height)) return 0;
  const int n = static_cast<int>(std::min<UINT>(lines, static_cast<UINT>(height) - start));
  EncodeDibRows(b->image, bpp, table, top_down, static_cast<int>(start), n,
                static_cast<uint8_t*>(bits), masks);
  return n;
}

int StretchDIBits(HDC h, int x, int y, int width, int height, int src_x, int src_y, int src_width,
                  int src_height, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return 0;
  Rec(dc, "StretchDIBits", x, y, width, height, src_x, src_y, src_width, src_height, Hex{rop});
  size_t info_size = 0, bits_size = 0;
  if (info == nullptr || bits == nullptr || !DibSizes(info, &info_size, &bits_size)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DibImage d;
  if (!DecodeDib(reinterpret_cast<const uint8_t*>(info), info_size,
                 static_cast<const uint8_t*>(bits), bits_size,
                 usage == DIB_PAL_COLORS ? dc->s.palette : nullptr, &d, nullptr)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  const int rows = d.image.height();
  // The source's y counts from the bottom row of a bottom-up DIB.
  const int top =
      d.header.biHeight > 0 ? ClampInt(int64_t{rows} - src_y - src_height) : src_y;
  if (!DrawDib(dc, h, std::move(d.image), x, y, width, height, src_x, top, src_width, src_height,
               rop))
    return 0;
  return rows;
}

int SetDIBitsToDevice(HDC h, int x, int y, DWORD width, DWORD height, int src_x, int src_y,
                      UINT start, UINT lines, const void* bits, const BITMAPINFO* info,
                      UINT usage) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return 0;
  Rec(dc, "SetDIBitsToDevice", x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
      src_x, src_y, start, lines);
  if (info == nullptr || bits == nullptr || info->bmiHeader.biSize < 40 ||
      info->bmiHeader.biHeight < 0 || lines == 0 ||
      info->bmiHeader.biCompression != BI_RGB) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The bits hold `lines` rows from row `start` (counted from the bottom):
  // they are decoded as a DIB of that height.
  const int full = info->bmiHeader.biHeight;
  size_t info_size = 0, ignored = 0;
  if (!DibSizes(info, &info_size, &ignored)) return 0;
  std::vector<uint8_t> band(reinterpret_cast<const uint8_t*>(info),
                            reinterpret_cast<const uint8_t*>(info) + info_size);
  const LONG band_height = static_cast<LONG>(std::min<UINT>(lines, 32768));
  std::memcpy(band.data() + 8, &band_height, 4);
  const size_t bits_size = DibRowBytes(info->bmiHeader.biWidth, info->bmiHeader.biBitCount) *
                           static_cast<size_t>(band_height);
  DibImage d;
  if (!DecodeDib(band.data(), band.size(), static_cast<const uint8_t*>(bits), bits_size,
                 usage == DIB_PAL_COLORS ? dc->s.palette : nullptr, &d, nullptr)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  // Source rows in the band's top-down image: full-picture top-down row
  // (full - src_y - height), less the rows above the band.
  const int64_t band_top = int64_t{full} - start - band_height;
  const int top = ClampInt(int64_t{full} - src_y - int64_t{height} - band_top);
  const int w = ClampInt(width), hgt = ClampInt(height);
  if (!DrawDib(dc, h, std::move(d.image), x, y, w, hgt, src_x, top, w, hgt, SRCCOPY))
    return 0;
  return band_height;
}

}  // namespace kelto::ui
