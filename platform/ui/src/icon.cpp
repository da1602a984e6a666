// Icons: each icon keeps its colour (XOR) image and its transparency (AND)
// mask at its own size, and is drawn through any DC as the system draws
// icons: the mask with SRCAND, then the image with SRCINVERT, so that a
// metafile or printer DC records two ordinary blits. An image with an alpha
// channel gets its mask from the alpha (below half is transparent) and black
// colour there, which the two blits show as transparency.
//
// Icon image bytes come from resources, files and infobase properties: the
// decoder checks every count and size against the bytes it is given.
#include <sys/stat.h>

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/le_bytes.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/icon_internal.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {

namespace {

// Larger icons than this are refused: no icon format the system reads holds
// more (an .ico entry's side is one byte, 0 meaning 256), and the bound keeps
// a hostile header from asking for a huge image.
constexpr int kMaxIconSide = 1024;
// Files read whole for their icons.
constexpr size_t kMaxIconFile = size_t{16} << 20;

// One icon or cursor. Both images have the same width and height and are cut and scaled together,
// because drawing pairs them pixel by pixel with a single source size.
struct IconData {
  QImage color;  // RGB32: the XOR image
  QImage mask;   // RGB32: white where transparent (AND 1), black where opaque
  // False for a cursor, whose hotspot comes from its resource or its caller; an icon's hotspot is
  // set to its middle.
  bool icon = true;
  // In pixels of the images as stored, so it is rescaled whenever they are.
  POINT hotspot{0, 0};
  // Set for icons that LoadIcon hands to several callers; DestroyIcon then reports success but
  // keeps them.
  bool shared = false;
};

// Guards the handle table, not the pixels: a caller takes a shared_ptr under the lock and reads
// the images after releasing it.
std::mutex g_icon_mutex;
// The table of live handles. It is allocated once and not freed, so it can still be used while
// static objects are being destroyed. Callers hold g_icon_mutex for as long as they use the
// reference or an iterator from it.
std::unordered_map<HICON, std::shared_ptr<IconData>>& Icons() {
  static auto* icons = new std::unordered_map<HICON, std::shared_ptr<IconData>>;
  return *icons;
}

// The handle is the address of the IconData itself, so it is unique for as long as the entry keeps
// the object alive. Fill in the data before calling: once it is in the table, other threads can
// find it.
HICON Add(std::shared_ptr<IconData> data) {
  // Read before the move below, which leaves data empty.
  auto* key = reinterpret_cast<HICON>(data.get());
  std::lock_guard<std::mutex> lock(g_icon_mutex);
  Icons()[key] = std::move(data);
  return key;
}

// Returns shared ownership, so a drawing in progress keeps its images even if another thread
// destroys the handle meanwhile.
std::shared_ptr<IconData> Find(HICON icon) {
  {
    std::lock_guard<std::mutex> lock(g_icon_mutex);
    auto it = Icons().find(icon);
    if (it != Icons().end()) return it->second;
  }
  sys::SetLastError(ERROR_INVALID_ICON_HANDLE);
  return nullptr;
}

// Sets the last error and answers false, so that a check can fail in one return statement.
bool Fail(DWORD error) {
  sys::SetLastError(error);
  return false;
}

// PNG stores its numbers with the high byte first: 00 00 01 00 is 256.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Image and mask from colour pixels with alpha: below half is transparent.
void MaskFromAlpha(const QImage& argb, IconData* out) {
  // The two images built here meet the rule that drawing relies on: a transparent pixel is white
  // in the mask and black in the colour, an opaque one is black in the mask.
  const int w = argb.width(), h = argb.height();
  out->color = QImage(w, h, QImage::Format_RGB32);
  out->mask = QImage(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(argb.constScanLine(y));
    auto* c = reinterpret_cast<uint32_t*>(out->color.scanLine(y));
    auto* m = reinterpret_cast<uint32_t*>(out->mask.scanLine(y));
    for (int x = 0; x < w; ++x) {
      // Alpha 0x7F is transparent and 0x80 opaque; there are no steps between, since a 1-bit mask
      // cannot hold them.
      const bool clear = (in[x] >> 24) < 0x80;
      // Black matters under a transparent pixel: XOR with any other colour would tint the
      // background. The top byte is forced to 0xFF, as Qt expects of RGB32.
      c[x] = clear ? 0xFF000000u : (in[x] | 0xFF000000u);
      m[x] = clear ? 0xFFFFFFFFu : 0xFF000000u;
    }
  }
}

// A PNG image: its size is read from the header and bounded before anything
// is decoded.
bool DecodePng(const uint8_t* p, size_t size, IconData* out) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes are the 8-byte signature and the whole IHDR chunk (length 4, type 4, data 13,
  // checksum 4), so the reads of the type at 12 and of the size at 16 and 20 stay inside the data.
  if (size < 33 || std::memcmp(p, kSignature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0)
    return Fail(ERROR_INVALID_DATA);
  // Kept unsigned, so a value with the top bit set is seen as too large rather than as negative.
  const uint32_t w = Be32(p + 16), h = Be32(p + 20);
  if (w == 0 || h == 0 || w > kMaxIconSide || h > kMaxIconSide) return Fail(ERROR_INVALID_DATA);
  QImage image;
  // The decoded size must equal the header's, otherwise the bound just checked would say nothing
  // about the image really produced.
  if (!image.loadFromData(p, static_cast<int>(std::min<size_t>(size, INT32_MAX)), "PNG") ||
      image.width() != static_cast<int>(w) || image.height() != static_cast<int>(h))
    return Fail(ERROR_INVALID_DATA);
  // A PNG without alpha converts to alpha 0xFF throughout and so becomes wholly opaque.
  MaskFromAlpha(image.convertToFormat(QImage::Format_ARGB32), out);
  return true;
}

// The DIB form: a header whose height counts the XOR rows and the AND rows,
// its colour table, the XOR rows, then the 1-bit AND rows.
bool DecodeDibIcon(const uint8_t* p, size_t size, IconData* out) {
  // 40 bytes cover each header field read below, the last of them ending at offset 20.
  if (size < 40) return Fail(ERROR_INVALID_DATA);
  const uint32_t hsize = sys::Get32(p);
  if (hsize < 40 || hsize > size) return Fail(ERROR_INVALID_DATA);
  const int32_t width = static_cast<int32_t>(sys::Get32(p + 4));
  // Twice the picture's height: a 32 by 32 icon says 64 here.
  const int32_t height2 = static_cast<int32_t>(sys::Get32(p + 8));
  const uint16_t bpp = sys::Get16(p + 14);
  const uint32_t compression = sys::Get32(p + 16);
  // Bottom-up only, as icon images are always stored; no run lengths (the
  // AND rows could not be found after them).
  if (width <= 0 || height2 < 2 || width > kMaxIconSide || height2 / 2 > kMaxIconSide)
    return Fail(ERROR_INVALID_DATA);
  if (compression != BI_RGB && compression != BI_BITFIELDS) return Fail(ERROR_INVALID_DATA);
  const int height = height2 / 2;
  // The header as one image of the XOR rows alone (with the bit-field masks
  // that follow a 40-byte header).
  const size_t head = hsize == 40 && compression == BI_BITFIELDS ? 52 : hsize;
  // 52 is the 40-byte header plus three 4-byte colour masks. With a larger header the masks lie
  // inside it, so hsize is already enough.
  if (head > size) return Fail(ERROR_INVALID_DATA);
  // Work on a copy, since the input is const and the height must be halved before DibSizes and
  // DecodeDib see it; with the doubled height they would count the AND rows as picture rows.
  std::vector<uint8_t> info(p, p + head);
  sys::Put32(info.data() + 8, static_cast<uint32_t>(height));
  size_t info_size = 0, bits_size = 0;
  // The first answer covers the header and colour table, the second the XOR rows. The first is
  // checked against size here because the next line copies that many bytes.
  if (!DibSizes(info.data(), &info_size, &bits_size) || info_size > size)
    return Fail(ERROR_INVALID_DATA);
  // Copied again, now with the colour table. This brings back the doubled height, so it has to be
  // halved a second time.
  info.assign(p, p + info_size);
  sys::Put32(info.data() + 8, static_cast<uint32_t>(height));
  // DIB rows are padded to 4 bytes: a mask row of 48 pixels takes 8 bytes, not 6.
  const size_t mask_row = DibRowBytes(width, 1);
  const size_t mask_bytes = mask_row * static_cast<size_t>(height);
  // Subtracting from size avoids sums that could overflow. The order counts: info_size is already
  // known to fit, and the first test makes the second subtraction safe from wrapping. The AND rows
  // must be present even when alpha will replace them.
  if (size - info_size < bits_size || size - info_size - bits_size < mask_bytes)
    return Fail(ERROR_INVALID_DATA);
  const uint8_t* bits = p + info_size;
  DibImage dib;
  std::string why;
  if (!DecodeDib(info.data(), info.size(), bits, bits_size, nullptr, &dib, &why))
    return Fail(ERROR_INVALID_DATA);
  // Dropping to RGB32 loses the alpha bytes, which is why the alpha case further down goes back to
  // the raw rows.
  QImage color = dib.image.convertToFormat(QImage::Format_RGB32);
  QImage mask(width, height, QImage::Format_RGB32);
  const uint8_t* and_rows = bits + bits_size;
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom first: in a 32-row image, y = 0 reads stored row 31. Within a row the
    // leftmost pixel is the top bit, so x = 10 is bit 5 of byte 1.
    const uint8_t* row = and_rows + static_cast<size_t>(height - 1 - y) * mask_row;
    auto* m = reinterpret_cast<uint32_t*>(mask.scanLine(y));
    for (int x = 0; x < width; ++x)
      m[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0xFFFFFFFFu : 0xFF000000u;
  }
  // A 32-bit image whose alpha bytes are not all zero says its transparency
  // there; the AND mask is then only for old readers.
  bool alpha = false;
  // Many 32-bit images leave the fourth byte at zero throughout. Taken as alpha, that would make
  // the whole icon transparent, so one non-zero byte is required before alpha is believed.
  if (bpp == 32 && compression == BI_RGB) {
    const size_t row_bytes = DibRowBytes(width, 32);
    // Rows are scanned in stored order, since it does not matter here where the non-zero byte
    // lies.
    for (int y = 0; y < height && !alpha; ++y)
      for (int x = 0; x < width && !alpha; ++x)
        alpha = bits[static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x) * 4 + 3] != 0;
    if (alpha) {
      QImage argb(width, height, QImage::Format_ARGB32);
      for (int y = 0; y < height; ++y) {
        // Flipped in the same way as the AND rows, from bottom first to top first.
        const uint8_t* row = bits + static_cast<size_t>(height - 1 - y) * row_bytes;
        auto* a = reinterpret_cast<uint32_t*>(argb.scanLine(y));
        for (int x = 0; x < width; ++x) {
          const uint8_t* px = row + static_cast<size_t>(x) * 4;
          // The stored bytes are blue, green, red, alpha; the shifts build Qt's 0xAARRGGBB from
          // them.
          a[x] = (uint32_t{px[3]} << 24) | (uint32_t{px[2]} << 16) | (uint32_t{px[1]} << 8) | px[0];
        }
      }
      // Fills both colour and mask, so the images made above from the XOR and AND rows are
      // discarded.
      MaskFromAlpha(argb, out);
      return true;
    }
  }
  out->color = std::move(color);
  out->mask = std::move(mask);
  return true;
}

bool DecodeImage(const uint8_t* p, size_t size, IconData* out) {
  if (p == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Two bytes are enough to choose the decoder, since DecodePng checks the full signature itself.
  // A DIB starts with its header size, 40 (0x28) in the usual form.
  if (size >= 8 && p[0] == 0x89 && p[1] == 'P') return DecodePng(p, size, out);
  return DecodeDibIcon(p, size, out);
}

QImage Scaled(const QImage& image, int cx, int cy) {
  // At the right size the same image is returned; QImage shares its pixels until one side writes.
  if (image.width() == cx && image.height() == cy) return image;
  // Fast scaling picks existing pixels and does not blend them. A mask must stay pure black and
  // white, and the colour image must be sampled at the same places, or coloured fringes would
  // appear at the edges.
  return image.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// The size a caller's cx, cy and flags ask for, for an image of w by h.
void SizeFor(int* cx, int* cy, int w, int h, bool default_size, int metric_x, int metric_y) {
  // Zero means that the caller gave no size. Each side is settled by itself: 0 by 20 for a 32 by
  // 32 image gives 32 by 20 without the default-size flag.
  if (*cx == 0) *cx = default_size ? GetSystemMetrics(metric_x) : w;
  if (*cy == 0) *cy = default_size ? GetSystemMetrics(metric_y) : h;
}

// A 32-bit bitmap holding an image (pixels 0xFFRRGGBB).
HBITMAP BitmapOf(const QImage& image) {
  // The caller gets a new GDI bitmap and has to delete it or pass it on to an owner.
  auto b = std::make_unique<Bitmap>();
  b->bpp = 32;
  b->image = image.convertToFormat(QImage::Format_RGB32);
  return static_cast<HBITMAP>(Register(std::move(b)));
}

// An image of a bitmap's pixels, read through GetDIBits (any depth, DIB
// sections too).
bool ImageOf(HBITMAP bitmap, QImage* out) {
  BITMAP bm{};
  // Twice the side limit is allowed in height because a monochrome icon's bitmap holds the AND
  // mask and the XOR image one above the other.
  if (bitmap == nullptr || GetObject(bitmap, sizeof bm, &bm) != static_cast<int>(sizeof bm) ||
      bm.bmWidth <= 0 || bm.bmHeight <= 0 || bm.bmWidth > kMaxIconSide ||
      bm.bmHeight > 2 * kMaxIconSide)
    return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = bm.bmWidth;
  // A negative height asks for the top row first, the order of QImage's scan lines.
  info.bmiHeader.biHeight = -bm.bmHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // With 32 bits a pixel, rows need no padding in either layout, so GetDIBits can write straight
  // into the image's memory.
  QImage image(bm.bmWidth, bm.bmHeight, QImage::Format_RGB32);
  HDC dc = CreateCompatibleDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(bm.bmHeight), image.bits(), &info,
                              DIB_RGB_COLORS);
  DeleteDC(dc);
  // Fewer lines than asked for would leave part of the image unset, so a partial read counts as
  // failure.
  if (lines != bm.bmHeight) return false;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
    // A 32-bit BI_RGB pixel has no meaning in its top byte, while Qt expects 0xFF there for RGB32.
    for (int x = 0; x < image.width(); ++x) line[x] |= 0xFF000000u;
  }
  *out = std::move(image);
  return true;
}

// ---------------------------------------------------------------------------
// Icon directories: the group resource (6-byte head, 14-byte entries that end
// in a resource id) and the .ico file (16-byte entries that end in the
// image's size and offset).

struct DirEntry {
  // In pixels, with the stored 0 already turned into 256.
  int width = 0;
  int height = 0;
  // Bits per pixel as the entry states them; may be 0, in which case BestEntry judges by colors.
  int bits = 0;
  int colors = 0;
  uint32_t bytes = 0;
  // A resource id when read from a group, a byte offset from the start of the data when read from
  // an .ico file.
  uint32_t id_or_offset = 0;
};

// Reads both directory forms, which differ only in entry length and in the last field. On success
// out holds at least one entry, which BestEntry depends on. Sizes and offsets inside the entries
// are not checked here; whoever follows them must do so.
bool ReadDirectory(const uint8_t* p, size_t size, bool file, bool icon, std::vector<DirEntry>* out) {
  // The second word is the type: 1 for icons, 2 for cursors.
  if (p == nullptr || size < 6 || sys::Get16(p) != 0 || sys::Get16(p + 2) != (icon ? 1 : 2))
    return Fail(ERROR_INVALID_DATA);
  const size_t count = sys::Get16(p + 4);
  const size_t entry = file ? 16 : 14;
  // Dividing tells how many whole entries fit: 34 bytes leave 28 after the head, room for two of
  // 14 bytes, so a count of 3 is refused.
  if (count == 0 || (size - 6) / entry < count) return Fail(ERROR_INVALID_DATA);
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + i * entry;
    DirEntry d;
    d.width = e[0] == 0 ? 256 : e[0];
    d.height = e[1] == 0 ? 256 : e[1];
    d.colors = e[2];
    d.bits = sys::Get16(e + 6);
    d.bytes = sys::Get32(e + 8);
    d.id_or_offset = file ? sys::Get32(e + 12) : sys::Get16(e + 12);
    out->push_back(d);
  }
  return true;
}

// The entry closest in size to cx by cy (a larger one before a smaller one
// of the same distance), then the deepest colours.
size_t BestEntry(const std::vector<DirEntry>& entries, int cx, int cy) {
  // The list must not be empty, as entry 0 is the first candidate.
  size_t best = 0;
  // A lower tuple is better and is compared left to right. Asked for 40 by 40 among 32 and 48,
  // both are 16 away; 48 wins because it is not smaller.
  auto score = [&](const DirEntry& d) {
    const int dist = std::abs(d.width - cx) + std::abs(d.height - cy);
    const int smaller = d.width < cx || d.height < cy ? 1 : 0;
    // An entry without a bit count is ranked by its colour count: 0 stands for more than the byte
    // can hold and ranks as 8 bits, another value as 4.
    const int depth = d.bits != 0 ? d.bits : (d.colors == 0 ? 8 : 4);
    // Depth is negated so that the deeper image gets the lower score.
    return std::make_tuple(dist, smaller, -depth);
  };
  // The strict comparison keeps the earlier of two equal entries.
  for (size_t i = 1; i < entries.size(); ++i)
    if (score(entries[i]) < score(entries[best])) best = i;
  return best;
}

// The size asked for only chooses the entry; the icon is then made at that image's own size, not
// stretched to cx by cy.
HICON FromIcoBytes(const uint8_t* p, size_t size, int cx, int cy) {
  std::vector<DirEntry> entries;
  if (!ReadDirectory(p, size, true, true, &entries)) return nullptr;
  if (cx == 0) cx = GetSystemMetrics(SM_CXICON);
  if (cy == 0) cy = GetSystemMetrics(SM_CYICON);
  const DirEntry& d = entries[BestEntry(entries, cx, cy)];
  // The offset is tested first so that the subtraction cannot wrap below zero.
  if (d.id_or_offset > size || size - d.id_or_offset < d.bytes) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // Zero sizes without LR_DEFAULTSIZE keep the image as stored.
  return CreateIconFromResourceEx(p + d.id_or_offset, d.bytes, TRUE, 0x30000, 0, 0, 0);
}

// A reserved word of 0, then type 1. Cursor files have type 2 and are not accepted.
bool IsIco(const uint8_t* p, size_t size) {
  return size >= 6 && sys::Get16(p) == 0 && sys::Get16(p + 2) == 1;
}
bool IsPng(const uint8_t* p, size_t size) {
  return size >= 8 && p[0] == 0x89 && std::memcmp(p + 1, "PNG", 3) == 0;
}
bool IsElf(const uint8_t* p, size_t size) {
  return size >= 4 && p[0] == 0x7F && std::memcmp(p + 1, "ELF", 3) == 0;
}

// Callers that ask for a count get the number in place of a handle. It must not be used as an
// icon.
HICON CountAnswer(size_t n) { return reinterpret_cast<HICON>(static_cast<uintptr_t>(n)); }

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(sys::kErrorFileNotFound);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg answers -1 on failure, which the first test catches; the second refuses files above 16
  // MiB before memory is taken.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxIconFile) return Fail(ERROR_INVALID_DATA);
  in.seekg(0);
  out->resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(out->data()), size);
  // A file that became shorter since it was measured gives a short read and is refused. Fail
  // answers false, so the expression both sets the error and returns it.
  return static_cast<std::streamoff>(in.gcount()) == size || Fail(ERROR_INVALID_DATA);
}

// ---------------------------------------------------------------------------
// .desktop entries: the Icon= of the [Desktop Entry] group, a file or a name
// looked up in the icon theme folders.

std::string DesktopIconValue(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  bool in_entry = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // On a last line without a newline, end is the text's size, so pos passes it and the loop
    // ends.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Each group header switches the state, so an Icon= under another group, such as an action,
      // is passed over.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    // Matches the prefix alone; the test for '=' after it rejects longer keys such as "Icon[de]"
    // or "IconName".
    if (!in_entry || line.compare(0, 4, "Icon") != 0) continue;
    size_t eq = 4;
    while (eq < line.size() && line[eq] == ' ') ++eq;
    if (eq >= line.size() || line[eq] != '=') continue;
    size_t v = eq + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // The first Icon= in the group decides, even when its value is empty.
    return line.substr(v);
  }
  return {};
}

std::vector<std::string> IconThemeFolders() {
  // The order is the order of search: the user's own folders, then the system's. Relative paths
  // are left out, as they would depend on the current directory. Each folder ends in "/icons" or
  // ".icons", six characters that FindThemeIcon cuts off again.
  std::vector<std::string> out;
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') out.push_back(std::string(data_home) + "/icons");
  else if (home != nullptr && home[0] == '/') out.push_back(std::string(home) + "/.local/share/icons");
  if (home != nullptr && home[0] == '/') out.push_back(std::string(home) + "/.icons");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // An empty variable counts as unset and gives the two usual folders.
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  size_t pos = 0;
  // For a list of 3 characters such as "a:b", pos goes 0, 2, 4 and then stops; empty items between
  // colons are dropped by the test below.
  while (pos <= list.size()) {
    size_t end = list.find(':', pos);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(pos, end - pos);
    if (!dir.empty() && dir[0] == '/') out.push_back(dir + "/icons");
    pos = end + 1;
  }
  return out;
}

// A theme icon name: a plain file name, never a path out of the folders.
bool PlainIconName(const std::string& name) {
  // The name is pasted into a path, so a separator could lead it elsewhere.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.size() < 256;
}

std::string FindThemeIcon(const std::string& name, int size) {
  // Sizes nearest the one asked for first.
  std::vector<int> sizes = {16, 22, 24, 32, 48, 64, 96, 128, 256};
  // The distance grows by one for a size below the one asked for, so the larger wins a tie: for
  // 40, 48 scores 8 and 32 scores 9. A much nearer smaller size still comes first: for 32, 24
  // scores 9 and 48 scores 16.
  std::stable_sort(sizes.begin(), sizes.end(), [size](int a, int b) {
    return std::abs(a - size) + (a < size) < std::abs(b - size) + (b < size);
  });
  const std::vector<std::string> folders = IconThemeFolders();
  // Folders outrank sizes: a 16-pixel icon in the user's folder is taken before an exact match in
  // a system folder.
  for (const std::string& base : folders) {
    for (int s : sizes) {
      const std::string path =
          base + "/hicolor/" + std::to_string(s) + "x" + std::to_string(s) + "/apps/" + name + ".png";
      if (std::ifstream(path).good()) return path;
    }
  }
  // The pixmaps folders are tried only after every themed size in every folder has failed.
  for (const std::string& base : folders) {
    // base is ".../icons": its pixmaps folder lies beside it.
    const std::string share = base.substr(0, base.size() - 6);
    const std::string path = share + "/pixmaps/" + name + ".png";
    if (std::ifstream(path).good()) return path;
  }
  return {};
}

HICON ExtractFromFile(const std::string& path, UINT index, int depth);

HICON FromDesktopEntry(const std::vector<uint8_t>& bytes, UINT index, int depth) {
  std::string value = DesktopIconValue(bytes);
  // Depth is 0 only for the file the caller named. An entry whose Icon= leads to another entry
  // stops here, so two that name each other cannot recurse without end.
  if (value.empty() || depth > 0) return nullptr;
  if (value[0] == '/') return ExtractFromFile(value, index, depth + 1);
  if (!PlainIconName(value)) return nullptr;
  // A name with an image ending names the file in the theme folders without it.
  for (const char* ext : {".png", ".xpm", ".svg"}) {
    const size_t n = std::strlen(ext);
    // An ending is cut only from a longer value, so a name that is nothing but ".png" does not
    // become empty.
    if (value.size() > n && value.compare(value.size() - n, n, ext) == 0) value.resize(value.size() - n);
  }
  const std::string found = FindThemeIcon(value, GetSystemMetrics(SM_CXICON));
  if (found.empty()) {
    sys::SetLastError(sys::kErrorFileNotFound);
    return nullptr;
  }
  return ExtractFromFile(found, index, depth + 1);
}

// Chooses the reader by the file's first bytes, and by its name only for .desktop entries, which
// have no signature. An index of UINT32_MAX asks how many icons there are. depth counts the
// .desktop entries followed so far.
HICON ExtractFromFile(const std::string& path, UINT index, int depth) {
  // Only a regular file: opening a named pipe would wait for a writer.
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    sys::SetLastError(sys::kErrorFileNotFound);
    return index == UINT32_MAX ? CountAnswer(0) : nullptr;
  }
  // Zeroed so that in a file shorter than 8 bytes the unread rest cannot match a signature.
  uint8_t head[8] = {};
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      sys::SetLastError(sys::kErrorFileNotFound);
      return nullptr;
    }
    in.read(reinterpret_cast<char*>(head), sizeof head);
  }
  if (IsElf(head, sizeof head)) {
    // A program or module: its icon section, read without loading it.
    std::vector<uint8_t> section;
    // The size limit for whole files also bounds the section.
    if (!res::ReadElfSection(path.c_str(), res::kIconSectionName, kMaxIconFile, &section))
      return index == UINT32_MAX ? CountAnswer(0) : nullptr;
    return IconFromModuleSection(section.data(), section.size(), index, 0, 0);
  }
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(path, &bytes)) return nullptr;
  const uint8_t* p = bytes.data();
  const size_t size = bytes.size();
  // Both tests check the size before reading, so an empty file, whose data pointer may be null,
  // simply matches neither.
  if (IsIco(p, size) || IsPng(p, size)) return IconFromFileBytes(p, size, index, 0, 0);
  const std::string ext = path.size() >= 8 ? path.substr(path.size() - 8) : "";
  if (ext == ".desktop") return FromDesktopEntry(bytes, index, depth);
  sys::SetLastError(ERROR_INVALID_DATA);
  return index == UINT32_MAX ? CountAnswer(0) : nullptr;
}

// ---------------------------------------------------------------------------
// The standard icons, drawn once.

QImage StandardImage(uintptr_t id) {
  QImage image(32, 32, QImage::Format_ARGB32);
  // Starts fully transparent; what is not painted becomes the transparent part of the icon.
  image.fill(0);
  QPainter p(&image);
  // Smoothed edges would have partial alpha, which MaskFromAlpha would cut at half and leave as
  // darkened pixels.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  auto bar = [&](int x, int y, int w, int h, QColor c) { p.fillRect(x, y, w, h, c); };
  switch (id) {
    case IDI_HAND: {  // a red disc with a white cross
      p.setBrush(QColor(0xC0, 0x00, 0x00));
      p.drawEllipse(1, 1, 29, 29);
      QPen pen(Qt::white, 4);
      p.setPen(pen);
      p.drawLine(10, 10, 21, 21);
      p.drawLine(21, 10, 10, 21);
      break;
    }
    case IDI_QUESTION:  // a blue disc with a white question mark
    case IDI_ASTERISK: {  // a blue disc with a white "i"
      p.setBrush(QColor(0x00, 0x40, 0xC0));
      p.drawEllipse(1, 1, 29, 29);
      if (id == IDI_ASTERISK) {
        bar(14, 7, 4, 4, Qt::white);
        bar(14, 13, 4, 12, Qt::white);
      } else {
        bar(11, 7, 10, 3, Qt::white);
        bar(19, 9, 3, 6, Qt::white);
        bar(14, 14, 7, 3, Qt::white);
        bar(14, 16, 3, 4, Qt::white);
        bar(14, 22, 3, 3, Qt::white);
      }
      break;
    }
    case IDI_EXCLAMATION: {  // a yellow triangle with a black "!"
      QPainterPath tri;
      tri.moveTo(16, 1);
      tri.lineTo(31, 30);
      tri.lineTo(1, 30);
      tri.closeSubpath();
      p.fillPath(tri, QColor(0xF0, 0xD0, 0x00));
      bar(14, 9, 4, 12, Qt::black);
      bar(14, 23, 4, 4, Qt::black);
      break;
    }
    case IDI_SHIELD: {
      QPainterPath shield;
      shield.moveTo(4, 3);
      shield.lineTo(28, 3);
      shield.lineTo(28, 16);
      shield.lineTo(16, 30);
      shield.lineTo(4, 16);
      shield.closeSubpath();
      p.fillPath(shield, QColor(0x20, 0x60, 0xC0));
      break;
    }
    default: {  // IDI_APPLICATION, IDI_WINLOGO: a window with a caption
      bar(2, 4, 28, 24, Qt::black);
      bar(3, 5, 26, 5, QColor(0x00, 0x00, 0x80));
      bar(3, 11, 26, 16, Qt::white);
      break;
    }
  }
  // Painting must be finished before the image is handed out.
  p.end();
  return image;
}

// For LoadIcon without an instance the id is the name pointer itself, so a real string's address
// also lands here and fails as an unknown id.
HICON StandardIcon(uintptr_t id) {
  switch (id) {
    case IDI_APPLICATION:
    case IDI_HAND:
    case IDI_QUESTION:
    case IDI_EXCLAMATION:
    case IDI_ASTERISK:
    case IDI_WINLOGO:
    case IDI_SHIELD:
      break;
    default:
      sys::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
  }
  // Held while the icon is drawn, so that two threads cannot make the same one twice. Add takes
  // g_icon_mutex inside it; code holding g_icon_mutex must therefore not call back into here.
  static std::mutex mutex;
  static auto* made = new std::map<uintptr_t, HICON>;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made->find(id);
  if (it != made->end()) return it->second;
  auto data = std::make_shared<IconData>();
  MaskFromAlpha(StandardImage(id), data.get());
  // Marked before Add publishes it, so no caller can destroy it in between.
  data->shared = true;
  data->hotspot = POINT{16, 16};
  HICON icon = Add(std::move(data));
  (*made)[id] = icon;
  return icon;
}

std::shared_ptr<IconData> MakeData(QImage color, QImage mask, bool is_icon, POINT hotspot) {
  auto data = std::make_shared<IconData>();
  data->color = std::move(color);
  data->mask = std::move(mask);
  data->icon = is_icon;
  data->hotspot = hotspot;
  return data;
}

// One image of an icon, from the list's pixels drawn onto black.
bool DrawInto(HICON icon, int cx, int cy, UINT flags, QImage* out) {
  // Draws one part of an icon, image or mask as flags say, at the size asked for, and reads the
  // pixels back.
  HDC dc = CreateCompatibleDC(nullptr);
  QImage black(cx, cy, QImage::Format_RGB32);
  black.fill(0xFF000000u);
  HBITMAP bm = BitmapOf(black);
  HGDIOBJ old = SelectObject(dc, bm);
  const BOOL ok = DrawIconEx(dc, 0, 0, icon, cx, cy, 0, nullptr, flags);
  // GetDIBits, which ImageOf uses, requires that the bitmap not be selected into a DC, so it is
  // taken out before being read.
  SelectObject(dc, old);
  DeleteDC(dc);
  bool read = ok && ImageOf(bm, out);
  DeleteObject(bm);
  return read;
}

}  // namespace

// ---------------------------------------------------------------------------

HICON IconFromFileBytes(const uint8_t* data, size_t size, UINT index, int cx, int cy) {
  const bool ico = data != nullptr && IsIco(data, size);
  const bool png = data != nullptr && IsPng(data, size);
  // Counting sets no error, and data that is no icon counts as 0.
  if (index == UINT32_MAX) return CountAnswer(ico || png ? 1 : 0);
  // All the sizes in an .ico file are one icon, so index 0 is the only one there is.
  if (index != 0 || (!ico && !png)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (png) return CreateIconFromResourceEx(data, static_cast<DWORD>(size), TRUE, 0x30000, cx, cy, 0);
  return FromIcoBytes(data, size, cx, cy);
}

HICON IconFromModuleSection(const uint8_t* data, size_t size, UINT index, int cx, int cy) {
  std::vector<res::IconSectionGroup> groups;
  if (!res::ParseIconSection(data, size, &groups)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return index == UINT32_MAX ? CountAnswer(0) : nullptr;
  }
  if (index == UINT32_MAX) return CountAnswer(groups.size());
  // Read as signed, the index has two meanings: 0 and up is a position, below zero a resource id
  // negated. 0xFFFFFF9B is -101 and finds the group with id 101. UINT32_MAX, which would be -1,
  // has already been answered as a count.
  const auto signed_index = static_cast<int32_t>(index);
  for (size_t i = 0; i < groups.size(); ++i) {
    // Negating in 64 bits keeps the lowest 32-bit value from overflowing.
    const bool match = signed_index >= 0 ? i == static_cast<size_t>(signed_index)
                                         : groups[i].id == static_cast<uint32_t>(-int64_t{signed_index});
    // Each group holds a complete .ico image, so it takes the same path as a file.
    if (match) return FromIcoBytes(groups[i].ico, groups[i].size, cx, cy);
  }
  sys::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

int LookupIconIdFromDirectoryEx(const BYTE* dir, BOOL icon, int cx, int cy, UINT flags) {
  std::vector<DirEntry> entries;
  // The group's size is not passed: a head and its entries are all it has.
  if (dir == nullptr) return Fail(ERROR_INVALID_PARAMETER), 0;
  // The length is worked out from the directory's own count, so the caller must pass a whole
  // directory: 6 bytes and then 14 for each entry counted.
  const size_t count = sys::Get16(dir + 4);
  if (!ReadDirectory(dir, 6 + count * 14, false, icon != FALSE, &entries)) return 0;
  SizeFor(&cx, &cy, 0, 0, true, icon ? SM_CXICON : SM_CXCURSOR, icon ? SM_CYICON : SM_CYCURSOR);
  (void)flags;
  // The id of the chosen image's resource; 0 is the answer for failure.
  return static_cast<int>(entries[BestEntry(entries, cx, cy)].id_or_offset);
}

int LookupIconIdFromDirectory(const BYTE* dir, BOOL icon) {
  return LookupIconIdFromDirectoryEx(dir, icon, 0, 0, LR_DEFAULTCOLOR);
}

// Icons from files, modules and resources are all made here: decode, settle the size, scale images
// and hotspot together, then register. Nothing enters the handle table until every step has
// succeeded.
HICON CreateIconFromResourceEx(const BYTE* bits, DWORD size, BOOL icon, DWORD version, int cx,
                               int cy, UINT flags) {
  if (version != 0x30000 && version != 0x20000) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Bounding the requested size keeps a small image from being stretched into a huge one.
  if (bits == nullptr || cx < 0 || cy < 0 || cx > kMaxIconSide || cy > kMaxIconSide) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  POINT hotspot{0, 0};
  // A cursor resource has two words before the image, the hotspot's x and y; they must be skipped
  // or the decoder would take them for the header.
  if (!icon) {
    if (size < 4) {
      sys::SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    hotspot = POINT{sys::Get16(bits), sys::Get16(bits + 2)};
    bits += 4;
    size -= 4;
  }
  auto data = std::make_shared<IconData>();
  // The decoder has already set the last error.
  if (!DecodeImage(bits, size, data.get())) return nullptr;
  const int w = data->color.width(), h = data->color.height();
  if (icon) hotspot = POINT{w / 2, h / 2};
  SizeFor(&cx, &cy, w, h, (flags & LR_DEFAULTSIZE) != 0, icon ? SM_CXICON : SM_CXCURSOR,
          icon ? SM_CYICON : SM_CYCURSOR);
  if (cx != w || cy != h) {
    // Moves with the picture: a hotspot at 10 in a 32-pixel image goes to 15 at 48. The decoders
    // refuse empty images, so w and h are not zero.
    hotspot = POINT{static_cast<LONG>(int64_t{hotspot.x} * cx / w),
                    static_cast<LONG>(int64_t{hotspot.y} * cy / h)};
    data->color = Scaled(data->color, cx, cy);
    data->mask = Scaled(data->mask, cx, cy);
  }
  data->icon = icon != FALSE;
  data->hotspot = hotspot;
  return Add(std::move(data));
}

HICON CreateIconFromResource(const BYTE* bits, DWORD size, BOOL icon, DWORD version) {
  // With both sizes 0 and this flag, the result has the system's icon or cursor size.
  return CreateIconFromResourceEx(bits, size, icon, version, 0, 0, LR_DEFAULTSIZE);
}

// Copies the pixels of the caller's bitmaps; the caller still owns the bitmaps and can delete them
// afterwards.
HICON CreateIconIndirect(const ICONINFO* info) {
  if (info == nullptr || info->hbmMask == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  QImage mask;
  if (!ImageOf(info->hbmMask, &mask)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  QImage color;
  if (info->hbmColor != nullptr) {
    // The mask may be taller than the colour image, and its top part is then used; a shorter one
    // would leave colour rows without a mask.
    if (!ImageOf(info->hbmColor, &color) || color.width() != mask.width() ||
        color.height() > mask.height()) {
      sys::SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    mask = mask.copy(0, 0, color.width(), color.height());
  } else {
    // A monochrome icon: the AND mask above the XOR image.
    if (mask.height() < 2) {
      sys::SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // A 32 by 64 bitmap gives the AND mask from rows 0 to 31 and the XOR image from rows 32 to 63.
    const int h = mask.height() / 2;
    // Taken before mask is replaced by its own upper half.
    color = mask.copy(0, h, mask.width(), h);
    mask = mask.copy(0, 0, mask.width(), h);
  }
  // The mask is monochrome whatever the bitmap's depth: light is transparent.
  for (int y = 0; y < mask.height(); ++y) {
    auto* line = reinterpret_cast<uint32_t*>(mask.scanLine(y));
    for (int x = 0; x < mask.width(); ++x) {
      const uint32_t c = line[x];
      // The three channels add up to at most 765, so 383 is just over half: grey 128 gives 384 and
      // is transparent, grey 127 gives 381 and is opaque.
      const int sum = ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF);
      line[x] = sum >= 383 ? 0xFFFFFFFFu : 0xFF000000u;
    }
  }
  POINT hotspot{static_cast<LONG>(info->xHotspot), static_cast<LONG>(info->yHotspot)};
  // An icon's hotspot is its middle, whatever the caller passed.
  if (info->fIcon) hotspot = POINT{color.width() / 2, color.height() / 2};
  return Add(MakeData(std::move(color), std::move(mask), info->fIcon != FALSE, hotspot));
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
  auto data = Find(icon);
  if (!data) return FALSE;
  if (info == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->fIcon = data->icon ? TRUE : FALSE;
  info->xHotspot = static_cast<DWORD>(data->hotspot.x);
  info->yHotspot = static_cast<DWORD>(data->hotspot.y);
  // Both bitmaps are new copies that belong to the caller, who has to delete them.
  info->hbmColor = BitmapOf(data->color);
  // The mask as a monochrome bitmap: its rows padded to 16 bits, 1 where
  // transparent.
  const int w = data->mask.width(), h = data->mask.height();
  const size_t row = DeviceRowBytes(w, 1);
  // Starting from zero means opaque; the loop only sets the transparent bits.
  std::vector<uint8_t> bits(row * static_cast<size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const uint32_t*>(data->mask.constScanLine(y));
    // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1 of the row.
    for (int x = 0; x < w; ++x)
      if (line[x] & 0xFFFFFF) bits[static_cast<size_t>(y) * row + (x >> 3)] |= 0x80 >> (x & 7);
  }
  info->hbmMask = CreateBitmap(w, h, 1, 1, bits.data());
  return TRUE;
}

HICON CopyIcon(HICON icon) {
  auto data = Find(icon);
  if (!data) return nullptr;
  // Cheap, since the QImages share their pixels until one is changed.
  auto copy = std::make_shared<IconData>(*data);
  // The copy belongs to its caller even when the original is shared, so DestroyIcon must really
  // remove it.
  copy->shared = false;
  return Add(std::move(copy));
}

// Removes the table's reference only; a call that already got the data from Find finishes with it.
BOOL DestroyIcon(HICON icon) {
  std::lock_guard<std::mutex> lock(g_icon_mutex);
  auto it = Icons().find(icon);
  if (it == Icons().end()) {
    sys::SetLastError(ERROR_INVALID_ICON_HANDLE);
    return FALSE;
  }
  // A shared icon stays for its other users.
  if (!it->second->shared) Icons().erase(it);
  return TRUE;
}

BOOL GetIconSize(HICON icon, SIZE* size) {
  auto data = Find(icon);
  if (!data || size == nullptr) return FALSE;
  *size = SIZE{data->color.width(), data->color.height()};
  return TRUE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH flicker, UINT flags) {
  auto data = Find(icon);
  if (!data) return FALSE;
  // At least one of mask and image must be asked for, or there would be nothing to draw.
  if (dc == nullptr || cx < 0 || cy < 0 || (flags & DI_NORMAL) == 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int w = data->color.width(), h = data->color.height();
  // Zero sides become the system size with DI_DEFAULTSIZE, otherwise the icon's own size.
  SizeFor(&cx, &cy, w, h, (flags & DI_DEFAULTSIZE) != 0, SM_CXICON, SM_CYICON);
  if (cx > 32768 || cy > 32768) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HDC target = dc;
  int tx = x, ty = y;
  HDC buffer = nullptr;
  HBITMAP buffer_bm = nullptr;
  HGDIOBJ buffer_old = nullptr;
  if (flicker != nullptr) {
    // Composed over the brush off screen, then drawn at once.
    buffer = CreateCompatibleDC(dc);
    QImage blank(cx, cy, QImage::Format_RGB32);
    buffer_bm = BitmapOf(blank);
    buffer_old = SelectObject(buffer, buffer_bm);
    RECT all{0, 0, cx, cy};
    // Also gives the new buffer its first defined pixels, as QImage does not clear its memory.
    FillRect(buffer, &all, flicker);
    target = buffer;
    tx = ty = 0;
  }
  // With both parts the two blits combine with the background. A single part is copied plainly,
  // which is what DrawInto needs to read the colour or the mask back.
  const bool both = (flags & DI_NORMAL) == DI_NORMAL;
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP mask = BitmapOf(data->mask);
  HBITMAP color = BitmapOf(data->color);
  // COLORONCOLOR drops or repeats whole pixels without mixing them, so mask and image stay aligned
  // when stretched. The caller's mode is put back afterwards.
  const int old_mode = SetStretchBltMode(target, COLORONCOLOR);
  BOOL ok = TRUE;
  HGDIOBJ old = SelectObject(mem, mask);
  // The mask must go first. An opaque pixel is ANDed with black to 0 and then XORed to the icon's
  // colour; a transparent one is ANDed with white and XORed with black, both leaving the
  // background as it was.
  if (flags & DI_MASK) ok &= StretchBlt(target, tx, ty, cx, cy, mem, 0, 0, w, h, both ? SRCAND : SRCCOPY);
  SelectObject(mem, color);
  if (flags & DI_IMAGE)
    ok &= StretchBlt(target, tx, ty, cx, cy, mem, 0, 0, w, h, both ? SRCINVERT : SRCCOPY);
  SetStretchBltMode(target, old_mode);
  // A bitmap still selected into a DC cannot be deleted, so the old one goes back first.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(mask);
  DeleteObject(color);
  if (buffer != nullptr) {
    // The target sees one finished picture, without the moment when only the mask is drawn.
    ok &= BitBlt(dc, x, y, cx, cy, buffer, 0, 0, SRCCOPY);
    SelectObject(buffer, buffer_old);
    DeleteDC(buffer);
    DeleteObject(buffer_bm);
  }
  return ok ? TRUE : FALSE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
  return DrawIconEx(dc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
}

HICON LoadIcon(HINSTANCE instance, const char* name) {
  // Without a module the name is not text but the number of a standard icon.
  if (instance == nullptr) return StandardIcon(reinterpret_cast<uintptr_t>(name));
  const auto module = reinterpret_cast<res::HMODULE>(instance);
  const res::HRSRC group =
      res::FindResource(module, res::ResName(name), res::ResName(res::RT_GROUP_ICON));
  if (group == nullptr) return nullptr;
  // One shared icon per group resource, as the system's LoadIcon answers.
  static std::mutex mutex;
  static auto* loaded = new std::map<res::HRSRC, HICON>;
  // Held through the whole load, so two threads asking for one group get one icon. Add and Find
  // take g_icon_mutex inside this lock.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded->find(group);
  if (it != loaded->end()) return it->second;
  const auto* dir = static_cast<const uint8_t*>(res::LoadResource(module, group));
  std::vector<DirEntry> entries;
  // Failures are not remembered, so a later call tries again.
  if (!ReadDirectory(dir, res::SizeofResource(module, group), false, true, &entries)) return nullptr;
  const DirEntry& best = entries[BestEntry(entries, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON))];
  // The group is only a directory; the chosen entry's id names a second resource that holds the
  // picture.
  const res::HRSRC image = res::FindResource(module, res::ResName(best.id_or_offset), res::ResName(res::RT_ICON));
  if (image == nullptr) return nullptr;
  HICON icon = CreateIconFromResourceEx(static_cast<const BYTE*>(res::LoadResource(module, image)),
                                        res::SizeofResource(module, image), TRUE, 0x30000, 0, 0,
                                        LR_DEFAULTSIZE);
  if (icon == nullptr) return nullptr;
  // The handle has not been returned or cached yet, so the mark is in place before a caller can
  // pass it to DestroyIcon.
  Find(icon)->shared = true;
  (*loaded)[group] = icon;
  return icon;
}

HICON ExtractIcon(HINSTANCE, const char* file, UINT index) {
  if (file == nullptr || file[0] == '\0') {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ExtractFromFile(file, index, 0);
}

// ---------------------------------------------------------------------------
// Image lists.

int ImageList_AddIcon(HIMAGELIST list, HICON icon) {
  // The list's own size decides: the icon is scaled to it by drawing, not by the caller.
  int cx = 0, cy = 0;
  if (!ImageList_GetIconSize(list, &cx, &cy)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  QImage color, mask;
  // Image and mask are drawn separately, each alone, so each comes back as plain pixels. A bad
  // icon handle fails in the first call, which sets the error.
  if (!DrawInto(icon, cx, cy, DI_IMAGE, &color) || !DrawInto(icon, cx, cy, DI_MASK, &mask)) return -1;
  // Transparent pixels are black in the image the list keeps.
  for (int y = 0; y < cy; ++y) {
    auto* c = reinterpret_cast<uint32_t*>(color.scanLine(y));
    const auto* m = reinterpret_cast<const uint32_t*>(mask.constScanLine(y));
    for (int x = 0; x < cx; ++x)
      if (m[x] & 0xFFFFFF) c[x] = 0xFF000000u;
  }
  HBITMAP cb = BitmapOf(color);
  HBITMAP mb = BitmapOf(mask);
  // The two bitmaps stay this function's own and are deleted whether or not the list accepts them.
  const int at = ImageList_Add(list, cb, mb);
  DeleteObject(cb);
  DeleteObject(mb);
  return at;
}

HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT flags) {
  int cx = 0, cy = 0;
  if (!ImageList_GetIconSize(list, &cx, &cy) || index < 0 || index >= ImageList_GetImageCount(list)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  (void)flags;
  // Drawn onto black, the transparent pixels stay black, as the XOR image needs.
  QImage black(cx, cy, QImage::Format_RGB32);
  black.fill(0xFF000000u);
  HBITMAP color = BitmapOf(black);
  HBITMAP mask = BitmapOf(black);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, color);
  ImageList_Draw(list, index, dc, 0, 0, ILD_TRANSPARENT);
  SelectObject(dc, mask);
  ImageList_Draw(list, index, dc, 0, 0, ILD_MASK);
  // Takes the mask out of the DC as well, so that CreateIconIndirect can read both bitmaps.
  SelectObject(dc, old);
  DeleteDC(dc);
  // The zero hotspot has no effect, since CreateIconIndirect centres it for an icon.
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  // The icon has its own copy of the pixels by now.
  DeleteObject(color);
  DeleteObject(mask);
  return icon;
}

// ---------------------------------------------------------------------------
// The window's and the class's icons.

ATOM RegisterClassEx(const WNDCLASSEX* wc) {
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEX)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASS plain{wc->style,     wc->lpfnWndProc, wc->cbClsExtra,    wc->cbWndExtra,    wc->hInstance,
                 wc->hIcon,     wc->hCursor,     wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName};
  // The plain structure has no room for the small icon, so the class is registered first and the
  // icon added to its entry afterwards.
  const ATOM atom = RegisterClass(&plain);
  if (atom == 0) return 0;
  // A global class is looked up without an instance, any other under the one that registered it.
  if (auto c = FindWindowClass(wc->lpszClassName, (wc->style & CS_GLOBALCLASS) ? nullptr : wc->hInstance))
    c->icon_small = wc->hIconSm;
  return atom;
}

BOOL GetClassInfoEx(HINSTANCE instance, const char* class_name, WNDCLASSEX* wc) {
  WNDCLASS plain{};
  if (wc == nullptr || !GetClassInfo(instance, class_name, &plain)) {
    if (wc == nullptr) sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto c = FindWindowClass(class_name, instance);
  *wc = WNDCLASSEX{sizeof(WNDCLASSEX), plain.style,     plain.lpfnWndProc,   plain.cbClsExtra,
                   plain.cbWndExtra,   plain.hInstance, plain.hIcon,         plain.hCursor,
                   plain.hbrBackground, plain.lpszMenuName, plain.lpszClassName,
                   c ? c->icon_small : nullptr};
  return TRUE;
}

namespace {

// An icon as the desktop takes it: colour where the mask is opaque, clear
// elsewhere.
QPixmap PixmapOf(HICON icon) {
  std::shared_ptr<IconData> data;
  {
    // No last error for a class icon that is not one of ours: showing a
    // window is not a call about icons.
    std::lock_guard<std::mutex> lock(g_icon_mutex);
    // Only the lookup runs under the lock; the shared_ptr keeps the data alive for the conversion
    // after it.
    auto it = Icons().find(icon);
    if (it == Icons().end()) return {};
    data = it->second;
  }
  // Conversion gives each pixel alpha 0xFF, so only those cleared through the mask below are
  // transparent.
  QImage argb = data->color.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y) {
    auto* c = reinterpret_cast<uint32_t*>(argb.scanLine(y));
    const auto* m = reinterpret_cast<const uint32_t*>(data->mask.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x)
      if (m[x] & 0xFFFFFF) c[x] = 0;
  }
  return QPixmap::fromImage(argb);
}

}  // namespace

void SyncWidgetIcon(Window* w) {
  // Only a top-level window with a widget has a title bar to show icons in, and widgets may be
  // touched on the GUI thread alone; otherwise the handles are stored and nothing is shown now.
  if (w->parent != nullptr || w->widget == nullptr || !IsGuiThread()) return;
  QWidget* widget = WidgetOf(w->handle);
  if (widget == nullptr) return;
  // The title bar shows the window's icons, else its class's; the desktop
  // picks the size it draws from the two.
  HICON big = w->icon_big, small = w->icon_small;
  // The class's icons stand in only when the window has neither of its own, so the two sources are
  // not mixed.
  if (big == nullptr && small == nullptr) {
    big = w->cls->wc.hIcon;
    small = w->cls->icon_small;
  }
  QIcon shown;
  // A missing or unknown icon gives a null pixmap and is skipped. If both are, the empty QIcon set
  // below replaces whatever was shown before.
  for (HICON icon : {big, small}) {
    const QPixmap pixmap = PixmapOf(icon);
    if (!pixmap.isNull()) shown.addPixmap(pixmap);
  }
  widget->setWindowIcon(shown);
}

// Answers true when the message was one of the two icon messages and result has been filled; false
// leaves it to the caller.
bool IconDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_SETICON) {
    // ICON_SMALL2 can be asked for but not set, so it gets the answer 0 here.
    if (wparam != ICON_BIG && wparam != ICON_SMALL) {
      *result = 0;
      return true;
    }
    HICON& slot = wparam == ICON_BIG ? w->icon_big : w->icon_small;
    // The previous handle goes back to the sender and is not destroyed here. A null lparam clears
    // the slot, and the sync then falls back as above.
    const HICON old = slot;
    slot = reinterpret_cast<HICON>(lparam);
    *result = reinterpret_cast<LRESULT>(old);
    SyncWidgetIcon(w);
    return true;
  }
  if (message == WM_GETICON) {
    HICON answer = nullptr;
    // These two report just what was set on the window, without falling back to the class.
    if (wparam == ICON_BIG) answer = w->icon_big;
    else if (wparam == ICON_SMALL) answer = w->icon_small;
    else if (wparam == ICON_SMALL2) {
      // The small icon the window shows: its own, its big one, its class's.
      answer = w->icon_small;
      if (answer == nullptr) answer = w->icon_big;
      if (answer == nullptr) answer = w->cls->icon_small;
      if (answer == nullptr) answer = w->cls->wc.hIcon;
    }
    *result = reinterpret_cast<LRESULT>(answer);
    return true;
  }
  return false;
}

}  // namespace kelto::ui
