// The drawing part's own records: objects, device contexts, realised fonts
// and the DIB codec. Nothing outside platform/ui includes this header.
#pragma once

#include <QImage>
#include <QRawFont>
#include <QRegion>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {

enum class Kind { kPen, kBrush, kFont, kBitmap, kRegion, kPalette };

struct GdiObject {
  explicit GdiObject(Kind k) : kind(k) {}
  virtual ~GdiObject() = default;
  Kind kind;
  bool stock = false;
};

struct Pen : GdiObject {
  Pen() : GdiObject(Kind::kPen) {}
  UINT style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};

struct Brush : GdiObject {
  Brush() : GdiObject(Kind::kBrush) {}
  UINT style = BS_SOLID;
  COLORREF color = 0;
  int hatch = 0;
  int sys_index = -1;  // a system colour brush: follows SetSysColors
  // BS_PATTERN: 8 by 8 pixels 0xFFRRGGBB; a monochrome pattern is drawn in
  // the DC's text colour (black pixels) and background colour (white pixels).
  QImage pattern;
  bool mono = false;
};

struct RealFont;
struct Font : GdiObject {
  Font() : GdiObject(Kind::kFont) {}
  LOGFONT lf{};
  // The font's realisations, one for each mapping scale it was drawn at.
  // Stock fonts are shared by every thread that draws, so a realisation, once
  // made, never changes: `realised` grows under `realised_mutex`, and `last`
  // (the one drawn with last) is published with release order, so that a
  // thread that reads it sees the whole entry. Entries go with the font;
  // realised fonts live as long as the process.
  struct Realised {
    double scale;
    const RealFont* real;
  };
  std::atomic<const Realised*> last{nullptr};
  std::mutex realised_mutex;
  std::vector<std::unique_ptr<const Realised>> realised;
};

struct Palette : GdiObject {
  Palette() : GdiObject(Kind::kPalette) {}
  std::vector<PALETTEENTRY> entries;
};

struct Region : GdiObject {
  Region() : GdiObject(Kind::kRegion) {}
  QRegion region;
};

struct DeviceContext;
struct Bitmap : GdiObject {
  Bitmap() : GdiObject(Kind::kBitmap) {}
  // The pixels, 0xFFRRGGBB, for every format. A 1-bit bitmap holds only
  // black and white: colours are mapped when they are drawn.
  QImage image;
  int bpp = 32;   // 1 or 32 for a device bitmap; a DIB section's own depth
  int selected = 0;  // references from DCs (their current and saved states)
  const DeviceContext* holder = nullptr;  // the one DC those references belong to
  // A DIB section: the caller's view of the pixels in DIB form, read into
  // `image` before every use through a DC and written back (and read again,
  // so that the image holds only what the bits can) after drawing. `loaded`
  // is the bits as `image` was last read from: an operation that looks at
  // its target more than once (fill, then outline) reads the bits again only
  // when the caller changed them, not over what it drew in between.
  bool section = false;
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> colors;
  std::vector<uint8_t> bits;
  std::vector<uint8_t> loaded;
  uint32_t masks[3] = {0, 0, 0};  // a bit-field section's red, green, blue masks; else 0
  void Load();
  void Store();
};

// One font at one pixel size, with its metrics and the widths of the 256
// characters of 1252, all whole pixels.
struct RealFont {
  QRawFont raw;
  std::array<quint32, 256> glyph{};
  std::array<int, 256> width{};
  TEXTMETRIC tm{};
  int underline_pos = 0;  // below the baseline
  int strike_pos = 0;     // above the baseline
  int line = 1;           // thickness of both
  std::string face;       // the face it answers to
};

struct DcState {
  Pen* pen = nullptr;
  Brush* brush = nullptr;
  Font* font = nullptr;
  Bitmap* bitmap = nullptr;  // memory DCs
  Palette* palette = nullptr;
  COLORREF text = 0x000000;
  COLORREF bk = 0xFFFFFF;
  int bk_mode = OPAQUE;
  UINT align = TA_LEFT | TA_TOP;
  int rop2 = R2_COPYPEN;
  int stretch = BLACKONWHITE;
  int fill = ALTERNATE;
  POINT pos{0, 0};
  POINT brush_org{0, 0};
  int map_mode = MM_TEXT;
  POINT win_org{0, 0};
  SIZE win_ext{1, 1};
  POINT vp_org{0, 0};
  SIZE vp_ext{1, 1};
  bool has_clip = false;
  QRegion clip;  // device coordinates
};

struct DeviceContext {
  enum class Type { kWindow, kMemory };
  Type type = Type::kMemory;
  HWND hwnd = nullptr;
  QPoint origin;        // device (0, 0) in the target image
  QRegion visible;      // what the DC may touch, device coordinates
  bool screen = false;  // GetDC(null): the desktop, drawn nowhere
  bool paint = false;   // made by BeginPaint
  bool dirty = false;   // a window DC drew since the screen last showed it
  DcState s;
  std::vector<DcState> saved;
  Bitmap* default_bitmap = nullptr;  // memory DCs: the 1 by 1 bitmap they start with
  Bitmap* own_bitmap = nullptr;      // a recording DC's bitmap, deleted with it
  bool recording = false;
  std::vector<std::string> log;
  // What a metafile or printer DC keeps beside the common state (its records,
  // its print job); deleted with the DC. It answers the device's own
  // capabilities where they differ from the screen's.
  struct Device {
    virtual ~Device() = default;
    virtual bool Caps(int index, int* value) const = 0;
  };
  std::unique_ptr<Device> device;
};

// Handles.
DeviceContext* Dc(HDC dc);  // null with ERROR_INVALID_HANDLE for a bad one
GdiObject* Object(HGDIOBJ h);
template <class T>
T* ObjectAs(HGDIOBJ h, Kind kind) {
  GdiObject* o = Object(h);
  if (o == nullptr || o->kind != kind) return nullptr;
  return static_cast<T*>(o);
}
HGDIOBJ Register(std::unique_ptr<GdiObject> object);

// Window DCs (window.cpp uses these for painting).
DeviceContext* MakeWindowDC(HWND hwnd, bool whole_window, const QRegion* paint_region);
void FreeDC(DeviceContext* dc);  // flushes a window DC to the screen first

// The image a DC draws on (null for the screen DC), loaded when it is a DIB
// section.
QImage* TargetImage(DeviceContext* dc);
void TargetChanged(DeviceContext* dc);
QRegion ClipRegion(DeviceContext* dc);  // in image coordinates, inside the image

// Colours: a COLORREF as it lands on the DC's target (0xFFRRGGBB), mapped to
// black or white on a 1-bit target and to the nearest entry on a DIB section
// with a colour table.
uint32_t Ink(DeviceContext* dc, COLORREF color);
uint32_t ToArgb(COLORREF c);
COLORREF FromArgb(uint32_t argb);

// Coordinates.
QPoint ToDevice(const DcState& s, int x, int y);
QRect ToDevice(const DcState& s, int left, int top, int right, int bottom);  // normalised
double ScaleY(const DcState& s);
double ScaleX(const DcState& s);

// Raster operations.
uint32_t Rop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d);
uint32_t Rop2(int code, uint32_t p, uint32_t d);

// Fonts.
const RealFont& Realise(const LOGFONT& lf, double scale_y);
Font* StockFont(int index);

// The DIB codec. `info` is the header and colour table (`info_size` bytes),
// `bits` the pixel rows (`bits_size` bytes). False, with `error` set, for
// anything that is not a readable DIB.
struct DibImage {
  QImage image;  // RGB32, top row first
  int bpp = 0;
  BITMAPINFOHEADER header{};  // normalised to the 40-byte form
  std::vector<RGBQUAD> colors;
};
bool DecodeDib(const uint8_t* info, size_t info_size, const uint8_t* bits, size_t bits_size,
               const Palette* pal_colors, DibImage* out, std::string* error);
// Bytes the header says its colour table and its bits take (for callers that
// hand over bare pointers), or false for a header that cannot be read.
bool DibSizes(const void* header, size_t* info_size, size_t* bits_size);
// Writes `image` as DIB rows of `bpp` bits with `colors` as the table for
// depths up to 8; `lines` rows from `start` (bottom-up row numbers). Rows of
// 16 and 32 bits take the red, green and blue `masks` when given, else
// 5-5-5 and 8-8-8.
void EncodeDibRows(const QImage& image, int bpp, const std::vector<RGBQUAD>& colors, bool top_down,
                   int start, int lines, uint8_t* out, const uint32_t* masks = nullptr);
size_t DibRowBytes(int width, int bpp);
// A device bitmap's row as CreateBitmap takes it and GetObject reports it:
// padded to 16 bits.
size_t DeviceRowBytes(int width, int bpp);

// Recording.
std::string Describe(HGDIOBJ object);

}  // namespace kelto::ui
