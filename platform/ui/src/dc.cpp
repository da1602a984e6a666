// Device contexts: handles, state, mapping modes, clipping, objects and
// their selection, colours and raster operations.

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/record.h"

namespace kelto::ui {
namespace {

// Keeps the drawing state of window, screen and memory DCs and the pens, brushes, fonts, bitmaps,
// palettes and regions they use. A handle is the object's own address, looked up in one of two
// sets before it is followed; calls read or change the DC's current DcState, of which SaveDC and
// RestoreDC keep a stack. Logical coordinates pass through the mapping extents and origins to
// device coordinates, and ClipRegion shifts those by the DC's origin onto the target image. One
// non-recursive mutex guards both sets and the selections, so helpers that lock it must be called
// without it.
std::mutex g_mutex;

// The set is allocated once and never freed, so it can still be used while other statics are
// destroyed at exit. It has no lock of its own: callers hold g_mutex.
std::unordered_set<const void*>& Live() {
  static auto* live = new std::unordered_set<const void*>();
  return *live;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

// ---------------------------------------------------------------------------
// Handles. Every object and DC handed out is in the live set, so that a
// stale or made-up handle is refused instead of followed.

HGDIOBJ Register(std::unique_ptr<GdiObject> object) {
  // Ownership leaves the unique_ptr here. From now on the raw pointer in the live set stands for
  // the object, and DeleteObject is what frees it. The function locks g_mutex itself, so it must
  // not be called with the lock held.
  GdiObject* o = object.release();
  std::lock_guard<std::mutex> lock(g_mutex);
  Live().insert(o);
  return o;
}

// Looks the address up before anything is read through it, so a freed or invented handle costs a
// failed lookup and not a bad read. The lock is let go before the return, which means the pointer
// can go stale if another thread deletes the object; SelectObject, SelectPalette and DeleteObject
// therefore check the live set again under their own lock.
GdiObject* Object(HGDIOBJ h) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (h != nullptr && Live().count(h) != 0) {
      auto* o = static_cast<GdiObject*>(h);
      if (o != nullptr) return o;
    }
  }
  sys::SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

namespace {

// DCs have a set apart from the objects, so a DC handle passed to Object, or an object handle
// passed to Dc, is refused. HeldByADc also walks this set to find which objects are in use.
std::unordered_set<const void*>& DcSet() {
  static auto* set = new std::unordered_set<const void*>();
  return *set;
}

HDC H(DeviceContext* dc) { return reinterpret_cast<HDC>(dc); }

}  // namespace

DeviceContext* Dc(HDC h) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (h != nullptr && DcSet().count(h) != 0) return reinterpret_cast<DeviceContext*>(h);
  }
  sys::SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

namespace {

// The DC leaves the set under the lock and is freed afterwards, so a DeleteObject walking the set
// on another thread cannot reach freed memory. Once it is out, its pens, brushes, fonts and
// palettes no longer count as held by it.
void DropDc(DeviceContext* dc) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    DcSet().erase(dc);
  }
  delete dc;
}

// A DC's pens, brushes, fonts and palettes, and its saved states, are read
// by DeleteObject on whatever thread calls it, to refuse an object a DC still
// holds. So the thread that owns a DC changes them (and a bitmap's selection
// count) only under g_mutex, and a selection finds its object still live in
// the same hold: an object one thread deletes while another selects it is
// either held first, and not deleted, or gone, and not selected.
void Select(const DeviceContext* dc, DcState& s, Bitmap* b) {
  // The old bitmap is released before the new one is counted, which also works when both are the
  // same: the count goes from 1 to 0 and back to 1, and the holder is cleared and set again. The
  // holder is forgotten only at zero, because a saved state of the same DC may still count the
  // bitmap.
  if (s.bitmap != nullptr && --s.bitmap->selected == 0) s.bitmap->holder = nullptr;
  s.bitmap = b;
  if (b != nullptr) {
    b->selected++;
    b->holder = dc;
  }
}

// The first GetStockObject call registers all the stock objects, which takes g_mutex, so this must
// run without the lock. NewDc calls it before locking for that reason.
void DefaultObjects(DcState& s) {
  s.pen = ObjectAs<Pen>(GetStockObject(BLACK_PEN), Kind::kPen);
  s.brush = ObjectAs<Brush>(GetStockObject(WHITE_BRUSH), Kind::kBrush);
  s.font = ObjectAs<Font>(GetStockObject(SYSTEM_FONT), Kind::kFont);
  s.palette = ObjectAs<Palette>(GetStockObject(DEFAULT_PALETTE), Kind::kPalette);
}

// A new DC with the stock objects, in the set only once they are in it.
DeviceContext* NewDc() {
  auto* dc = new DeviceContext();
  DefaultObjects(dc->s);
  std::lock_guard<std::mutex> lock(g_mutex);
  DcSet().insert(dc);
  return dc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Window and memory DCs.

DeviceContext* MakeWindowDC(HWND hwnd, bool whole_window, const QRegion* paint_region) {
  // A null return means there is no such window, and callers pass it on as a null HDC.
  Window* w = Raw(hwnd);
  if (w == nullptr) return nullptr;
  DeviceContext* dc = NewDc();
  dc->type = DeviceContext::Type::kWindow;
  dc->hwnd = hwnd;
  if (whole_window) {
    // The window's image covers the whole window, frame included. A whole-window DC starts at the
    // image's corner, while a client DC starts at the client rectangle's corner; `visible` is kept
    // relative to that origin in both cases.
    dc->origin = QPoint(0, 0);
    dc->visible = QRegion(0, 0, w->image.width(), w->image.height());
  } else {
    dc->origin = QPoint(w->client.left, w->client.top);
    dc->visible = QRegion(0, 0, Width(w->client), Height(w->client));
    // The paint region narrows the client area, so it has to be in client coordinates. It is not
    // applied to a whole-window DC.
    if (paint_region != nullptr) dc->visible &= *paint_region;
  }
  // Marks a DC made for painting, even when the region given is empty. ReleaseDC refuses such a
  // DC.
  dc->paint = paint_region != nullptr;
  return dc;
}

// Tears a DC down in a fixed order: report what was drawn, release the bitmaps, delete the default
// bitmap, then drop the DC. The pointer is dead afterwards, so callers must read what they need
// from the DC first.
void FreeDC(DeviceContext* dc) {
  if (dc == nullptr) return;
  if (dc->type == DeviceContext::Type::kWindow && dc->dirty) {
    // Drawing only sets `dirty` (see TargetChanged), so the screen hears of it once, when the DC
    // is freed. The window is looked up again because it may have been destroyed while the DC was
    // out.
    if (Window* w = Raw(dc->hwnd)) ScreenChanged(w);
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The current state and each saved one hold a count on their bitmap, so all of them are
    // released. This comes before the DeleteObject below, which refuses a bitmap whose count is
    // above zero, and in its own scope, because DeleteObject takes the lock again.
    Select(dc, dc->s, nullptr);
    for (DcState& saved : dc->saved) Select(dc, saved, nullptr);
  }
  if (dc->default_bitmap != nullptr) {
    // The DC's own 1 by 1 bitmap goes with it unless the caller kept it.
    if (dc->default_bitmap->selected == 0) DeleteObject(dc->default_bitmap);
  }
  DropDc(dc);
}

HDC GetDC(HWND hwnd) {
  if (hwnd == nullptr) {
    // The screen: it answers questions about the device and makes
    // compatible DCs and bitmaps; what is drawn on it goes nowhere.
    DeviceContext* dc = NewDc();
    // The screen DC has the window type but no window behind it. TargetImage tests this flag first
    // and gives no image, so its clip region comes out empty.
    dc->screen = true;
    dc->type = DeviceContext::Type::kWindow;
    dc->visible = QRegion(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    return H(dc);
  }
  if (!Get(hwnd)) return nullptr;
  return H(MakeWindowDC(hwnd, false, nullptr));
}

HDC GetWindowDC(HWND hwnd) {
  if (hwnd == nullptr) return GetDC(nullptr);
  if (!Get(hwnd)) return nullptr;
  return H(MakeWindowDC(hwnd, true, nullptr));
}

int ReleaseDC(HWND, HDC h) {
  // The window argument is ignored: the DC knows its own window.
  DeviceContext* dc = Dc(h);
  // Paint DCs go with EndPaint, memory DCs with DeleteDC.
  if (dc == nullptr || dc->paint || (dc->type != DeviceContext::Type::kWindow && !dc->screen))
    return 0;
  FreeDC(dc);
  return 1;
}

HDC CreateCompatibleDC(HDC h) {
  // The given DC is only checked for being valid; none of its state is copied to the new one.
  if (h != nullptr && Dc(h) == nullptr) return nullptr;
  DeviceContext* dc = NewDc();
  dc->type = DeviceContext::Type::kMemory;
  auto b = std::make_unique<Bitmap>();
  // A fresh memory DC holds a 1 by 1 monochrome bitmap, so a bitmap must be selected before there
  // is anything useful to draw on. It is also why CreateCompatibleBitmap on a fresh memory DC
  // gives a monochrome bitmap.
  b->bpp = 1;
  b->image = QImage(1, 1, QImage::Format_RGB32);
  b->image.fill(0xFF000000u);
  dc->default_bitmap = static_cast<Bitmap*>(Register(std::move(b)));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Select(dc, dc->s, dc->default_bitmap);
  }
  dc->visible = QRegion(0, 0, 1, 1);
  return H(dc);
}

// Builds a memory DC with a 32-bit picture of the given size already selected. The flag is set
// after the selection, so `recording` is still off while the DC is being set up.
HDC CreateRecordingDC(int width, int height) {
  if (width <= 0 || height <= 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HDC h = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(width, height, 1, 32, nullptr);
  SelectObject(h, bitmap);
  DeviceContext* dc = Dc(h);
  dc->recording = true;
  // The bitmap belongs to the DC: it is deleted with it (see DeleteDC).
  dc->own_bitmap = ObjectAs<Bitmap>(bitmap, Kind::kBitmap);
  return h;
}

std::vector<std::string> RecordedCalls(HDC h) {
  DeviceContext* dc = Dc(h);
  // The caller gets a copy, so a later ClearRecordedCalls or DeleteDC does not touch it. A bad
  // handle gives an empty list, the same as a DC with nothing logged.
  return dc != nullptr ? dc->log : std::vector<std::string>();
}

void ClearRecordedCalls(HDC h) {
  if (DeviceContext* dc = Dc(h)) dc->log.clear();
}

BOOL DeleteDC(HDC h) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  if (dc->type == DeviceContext::Type::kWindow) {
    FreeDC(dc);
    return TRUE;
  }
  // Read before FreeDC, which deletes the DC. The bitmap itself can go only after FreeDC has
  // released its selections, and it stays if its count is still above zero.
  Bitmap* own = dc->own_bitmap;
  FreeDC(dc);
  if (own != nullptr && own->selected == 0) DeleteObject(own);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Targets and clipping.

QImage* TargetImage(DeviceContext* dc) {
  // Gives the image that drawing lands in, or null when there is none: the screen, a window that
  // is gone or has no image yet, or a memory DC without a bitmap.
  if (dc->screen) return nullptr;
  if (dc->type == DeviceContext::Type::kWindow) {
    Window* w = Raw(dc->hwnd);
    return w != nullptr && !w->image.isNull() ? &w->image : nullptr;
  }
  Bitmap* b = dc->s.bitmap;
  if (b == nullptr) return nullptr;
  // A section bitmap has pixel bytes of its own, whose address GetObject gives out, so the program
  // can change them between calls. Load comes before the image is used and Store, in
  // TargetChanged, after it is drawn on; leaving out either lets the two drift apart.
  if (b->section) b->Load();
  return &b->image;
}

// To be called after drawing on the image from TargetImage. A window DC only notes the change for
// FreeDC, while a section's bits are written back at once; a plain bitmap needs nothing.
void TargetChanged(DeviceContext* dc) {
  if (dc->type == DeviceContext::Type::kWindow) {
    dc->dirty = true;
  } else if (dc->s.bitmap != nullptr && dc->s.bitmap->section) {
    dc->s.bitmap->Store();
  }
}

// Gives the drawable area in the target image's own coordinates, ready to be used on the image.
// With no target it is empty, so nothing passes the clip.
QRegion ClipRegion(DeviceContext* dc) {
  QImage* image = TargetImage(dc);
  if (image == nullptr) return QRegion();
  QRegion r = dc->visible;
  if (dc->type == DeviceContext::Type::kMemory)
    r = QRegion(0, 0, image->width(), image->height());
  // The clip is relative to the DC's origin, as `visible` is, so the two are combined before the
  // shift. With the origin at (4, 23), a clip starting at (10, 10) starts at (14, 33) in the
  // image. The last step cuts off what lies outside the image, for instance after the window has
  // shrunk.
  if (dc->s.has_clip) r &= dc->s.clip;
  r.translate(dc->origin);
  return r & QRect(0, 0, image->width(), image->height());
}

// ---------------------------------------------------------------------------
// Colours.

uint32_t ToArgb(COLORREF c) {
  // A COLORREF has red in its low byte and ARGB has blue there, so the outer two bytes change
  // places and green stays. Pure red, 0x000000FF, becomes 0xFFFF0000. Alpha is always set to
  // opaque.
  return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
COLORREF FromArgb(uint32_t argb) {
  return ((argb >> 16) & 0xFF) | (argb & 0xFF00) | ((argb & 0xFF) << 16);
}

namespace {

// Picks the table colour with the smallest squared distance over red, green and blue. A negative
// best_d means nothing has been compared yet, and on a tie the earlier entry wins. With an empty
// table the colour comes back unchanged.
uint32_t Nearest(const std::vector<RGBQUAD>& colors, uint32_t argb) {
  int best = 0;
  long best_d = -1;
  const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  for (size_t i = 0; i < colors.size(); ++i) {
    const long dr = r - colors[i].rgbRed, dg = g - colors[i].rgbGreen, db = b - colors[i].rgbBlue;
    const long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = static_cast<int>(i);
    }
  }
  if (colors.empty()) return argb;
  return 0xFF000000u | (colors[best].rgbRed << 16) | (colors[best].rgbGreen << 8) |
         colors[best].rgbBlue;
}

}  // namespace

// Turns a COLORREF into the pixel value to write for this DC's target: palette indices are
// resolved first, then the result is reduced to what a low-depth bitmap can hold.
uint32_t Ink(DeviceContext* dc, COLORREF color) {
  // A high byte of 1 marks a palette index in the low 16 bits instead of a colour. An index past
  // the end of the palette, or a DC with no palette, gives black.
  if ((color >> 24) == 1) {
    const auto& entries = dc->s.palette != nullptr ? dc->s.palette->entries
                                                   : std::vector<PALETTEENTRY>();
    const size_t i = color & 0xFFFF;
    color = i < entries.size() ? RGB(entries[i].peRed, entries[i].peGreen, entries[i].peBlue) : 0;
  }
  // Masking drops the high byte, so other flagged colours are taken as their plain RGB part.
  uint32_t argb = ToArgb(color & 0xFFFFFF);
  Bitmap* b = dc->type == DeviceContext::Type::kMemory ? dc->s.bitmap : nullptr;
  if (b != nullptr && b->bpp == 1 && !b->section) {
    // A monochrome bitmap: the nearer of black and white.
    const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, bl = argb & 0xFF;
    // Compares squared distances to the two ends. For (200, 100, 100) they are 60000 to black and
    // 51075 to white, so the pixel turns white.
    const long to_black = r * r + g * g + bl * bl;
    const long to_white = (255 - r) * (255 - r) + (255 - g) * (255 - g) + (255 - bl) * (255 - bl);
    return to_white <= to_black ? 0xFFFFFFFFu : 0xFF000000u;
  }
  // A section of 8 bits or fewer has its own colour table and takes the nearest entry from it,
  // which includes 1-bit sections: their two colours need not be black and white.
  if (b != nullptr && b->section && b->bpp <= 8) return Nearest(b->colors, argb);
  return argb;
}

// ---------------------------------------------------------------------------
// Raster operations, from their truth tables: bit i of a ternary code is
// the result for pattern = bit 2 of i, source = bit 1, destination = bit 0;
// bit i of a binary code minus one is the result for pen = bit 1, destination
// = bit 0. Each bit of a pixel is combined on its own.

uint32_t Rop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d) {
  // These codes are shortcuts and give what the loop below would for opaque pixels. Operations
  // that can clear the alpha byte, such as inversion and XOR, set it again.
  switch (code) {
    case 0xCC: return s;
    case 0xF0: return p;
    case 0xAA: return d;
    case 0x55: return ~d | 0xFF000000u;
    case 0x5A: return (p ^ d) | 0xFF000000u;
    case 0x66: return (s ^ d) | 0xFF000000u;
    case 0x88: return s & d;
    case 0xEE: return s | d;
    case 0x00: return 0xFF000000u;
    case 0xFF: return 0xFFFFFFFFu;
    default: break;
  }
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (!((code >> i) & 1)) continue;
    // Each set bit of the code adds the pixels matching one combination of the inputs. For 0xC0,
    // bits 6 and 7 are set: pattern and source with the destination clear, or with it set, which
    // together make pattern AND source.
    r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  }
  return r | 0xFF000000u;
}

uint32_t Rop2(int code, uint32_t p, uint32_t d) {
  if (code == R2_COPYPEN) return p;
  // Binary codes start at 1, so one is taken off to get the truth table. Code 7 gives 6, binary
  // 0110: bit 1 is destination without pen and bit 2 is pen without destination, which together
  // are XOR.
  const int table = (code - 1) & 0xF;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    if (!((table >> i) & 1)) continue;
    r |= ((i & 2) ? p : ~p) & ((i & 1) ? d : ~d);
  }
  return r | 0xFF000000u;
}

// ---------------------------------------------------------------------------
// Mapping modes. Device = (logical - window origin) * viewport extent /
// window extent + viewport origin, rounded to the nearest pixel.

namespace {

// Computed in double: origins and extents anywhere in the int range must not
// overflow. A device coordinate is kept inside the coordinate space (beyond
// any picture), a logical one inside the int range.
int Map(int v, int worg, int wext, int vext, int vorg) {
  // With 254 logical units over 96 pixels, 10 units give 3.78 and so pixel 4. The viewport origin
  // is added after rounding, so moving it shifts a picture by whole pixels without changing its
  // shape. A zero window extent cannot be divided by, and everything then falls on the viewport
  // origin.
  const double limit = kCoordinateLimit;
  if (wext == 0) return static_cast<int>(std::clamp<double>(vorg, -limit, limit));
  const double d = (static_cast<double>(v) - worg) * vext / wext;
  return static_cast<int>(std::clamp(std::round(d) + vorg, -limit, limit));
}

// The inverse of Map, but only to the nearest unit. At 254 units to 96 pixels, logical 10 maps to
// pixel 4, and pixel 4 maps back to 10.58, which rounds to 11. Code should not count on a round
// trip giving the same number.
int Unmap(int v, int worg, int wext, int vext, int vorg) {
  if (vext == 0) return worg;
  const double d = (static_cast<double>(v) - vorg) * wext / vext;
  return static_cast<int>(std::clamp<double>(std::round(d) + worg, INT32_MIN, INT32_MAX));
}

// Fixed modes: logical units per inch (96 pixels to the inch here).
void FixedExtents(int mode, SIZE* win, SIZE* vp) {
  int per_inch = 0;
  switch (mode) {
    case MM_LOMETRIC: per_inch = 254; break;   // 0.1 mm
    case MM_HIMETRIC: per_inch = 2540; break;  // 0.01 mm
    case MM_LOENGLISH: per_inch = 100; break;  // 0.01 in
    case MM_HIENGLISH: per_inch = 1000; break;
    case MM_TWIPS: per_inch = 1440; break;
    // MM_TEXT arrives here: one unit is one pixel, with y growing downwards.
    default: *win = SIZE{1, 1}; *vp = SIZE{1, 1}; return;
  }
  *win = SIZE{per_inch, per_inch};
  *vp = SIZE{96, -96};  // y grows upwards
}

// Isotropic: the viewport extents shrink so that one logical unit is as
// long both ways, keeping their signs.
void FixIsotropic(DcState& s) {
  // Only the isotropic mode is adjusted, so callers may call this in either scalable mode. The
  // zero test keeps the divisions below valid.
  if (s.map_mode != MM_ISOTROPIC || s.win_ext.cx == 0 || s.win_ext.cy == 0) return;
  const double sx = std::fabs(static_cast<double>(s.vp_ext.cx) / s.win_ext.cx);
  const double sy = std::fabs(static_cast<double>(s.vp_ext.cy) / s.win_ext.cy);
  // The axis with the larger scale is cut down to the smaller one. A window of 100 by 100 on a
  // viewport of 200 by 400 has scales 2 and 4, so the viewport height becomes 2 * 100 = 200. The
  // sign is put back because it carries the direction of the axis.
  if (sx < sy) {
    const int mag = static_cast<int>(std::lround(sx * std::abs(s.win_ext.cy)));
    s.vp_ext.cy = s.vp_ext.cy < 0 ? -mag : mag;
  } else if (sy < sx) {
    const int mag = static_cast<int>(std::lround(sy * std::abs(s.win_ext.cx)));
    s.vp_ext.cx = s.vp_ext.cx < 0 ? -mag : mag;
  }
}

}  // namespace

// The result is relative to the DC's origin. To reach a pixel of the target image, `dc->origin`
// still has to be added, as PtVisible does.
QPoint ToDevice(const DcState& s, int x, int y) {
  return QPoint(Map(x, s.win_org.x, s.win_ext.cx, s.vp_ext.cx, s.vp_org.x),
                Map(y, s.win_org.y, s.win_ext.cy, s.vp_ext.cy, s.vp_org.y));
}

QRect ToDevice(const DcState& s, int left, int top, int right, int bottom) {
  const QPoint a = ToDevice(s, left, top), b = ToDevice(s, right, bottom);
  // The corners can change places, because an extent may be negative. In MM_LOENGLISH the
  // rectangle (0, 0, 100, 100) maps to y values 0 and -96, so its top becomes -96 and its bottom
  // 0.
  const int l = std::min(a.x(), b.x()), r = std::max(a.x(), b.x());
  const int t = std::min(a.y(), b.y()), bo = std::max(a.y(), b.y());
  return SpanRect(l, t, r, bo);
}

// Pixels per logical unit with the direction of the axis dropped, for sizes instead of positions.
// A zero window extent counts as a scale of 1.
double ScaleX(const DcState& s) {
  return s.win_ext.cx == 0 ? 1.0 : std::fabs(static_cast<double>(s.vp_ext.cx) / s.win_ext.cx);
}
double ScaleY(const DcState& s) {
  return s.win_ext.cy == 0 ? 1.0 : std::fabs(static_cast<double>(s.vp_ext.cy) / s.win_ext.cy);
}

int SetMapMode(HDC h, int mode) {
  DeviceContext* dc = Dc(h);
  // Zero can serve as the failure result because no valid mode has that value. The error is set
  // here only for a bad mode, since Dc has already set one for a bad handle.
  if (dc == nullptr || mode < MM_TEXT || mode > MM_ANISOTROPIC) {
    if (dc) sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Rec(dc, "SetMapMode", mode);
  const int old = dc->s.map_mode;
  dc->s.map_mode = mode;
  if (mode != MM_ISOTROPIC && mode != MM_ANISOTROPIC) {
    // A fixed mode replaces both extents, so extents set in a scalable mode are lost on leaving
    // it. The origins are kept.
    FixedExtents(mode, &dc->s.win_ext, &dc->s.vp_ext);
  } else if (old != MM_ISOTROPIC && old != MM_ANISOTROPIC) {
    // Entering a scalable mode keeps the scale the fixed mode had.
    FixIsotropic(dc->s);
  }
  return old;
}

int GetMapMode(HDC h) {
  DeviceContext* dc = Dc(h);
  return dc ? dc->s.map_mode : 0;
}

BOOL SetWindowOrgEx(HDC h, int x, int y, POINT* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "SetWindowOrgEx", x, y);
  if (old) *old = dc->s.win_org;
  dc->s.win_org = POINT{x, y};
  return TRUE;
}

BOOL OffsetWindowOrgEx(HDC h, int x, int y, POINT* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  // Goes through SetWindowOrgEx, so a recorded log shows that call with the resulting absolute
  // origin, not the offset.
  return SetWindowOrgEx(h, dc->s.win_org.x + x, dc->s.win_org.y + y, old);
}

BOOL SetViewportOrgEx(HDC h, int x, int y, POINT* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "SetViewportOrgEx", x, y);
  if (old) *old = dc->s.vp_org;
  dc->s.vp_org = POINT{x, y};
  return TRUE;
}

BOOL OffsetViewportOrgEx(HDC h, int x, int y, POINT* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  return SetViewportOrgEx(h, dc->s.vp_org.x + x, dc->s.vp_org.y + y, old);
}

BOOL SetWindowExtEx(HDC h, int x, int y, SIZE* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "SetWindowExtEx", x, y);
  // The log entry and `old` come before the checks, so they are filled even when the call changes
  // nothing or fails.
  if (old) *old = dc->s.win_ext;
  // Only the scalable modes take extents; the others keep theirs.
  if (dc->s.map_mode != MM_ISOTROPIC && dc->s.map_mode != MM_ANISOTROPIC) return TRUE;
  if (x == 0 || y == 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  dc->s.win_ext = SIZE{x, y};
  // The shrunk viewport extent replaces the one the caller gave. After 200 by 400 over a window of
  // 100 by 100 has become 200 by 200, a later change of the window extents starts from 200 by 200.
  FixIsotropic(dc->s);
  return TRUE;
}

BOOL SetViewportExtEx(HDC h, int x, int y, SIZE* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "SetViewportExtEx", x, y);
  if (old) *old = dc->s.vp_ext;
  if (dc->s.map_mode != MM_ISOTROPIC && dc->s.map_mode != MM_ANISOTROPIC) return TRUE;
  if (x == 0 || y == 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // In isotropic mode the stored extent may be smaller than the one passed in, and
  // GetViewportExtEx reports the stored one.
  dc->s.vp_ext = SIZE{x, y};
  FixIsotropic(dc->s);
  return TRUE;
}

BOOL GetWindowOrgEx(HDC h, POINT* p) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || p == nullptr) return FALSE;
  *p = dc->s.win_org;
  return TRUE;
}
BOOL GetWindowExtEx(HDC h, SIZE* p) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || p == nullptr) return FALSE;
  *p = dc->s.win_ext;
  return TRUE;
}
BOOL GetViewportOrgEx(HDC h, POINT* p) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || p == nullptr) return FALSE;
  *p = dc->s.vp_org;
  return TRUE;
}
BOOL GetViewportExtEx(HDC h, SIZE* p) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || p == nullptr) return FALSE;
  *p = dc->s.vp_ext;
  return TRUE;
}

BOOL LPtoDP(HDC h, POINT* points, int count) {
  DeviceContext* dc = Dc(h);
  // A null array is accepted when there is nothing to convert. The points are overwritten in
  // place, and the results are relative to the DC's origin.
  if (dc == nullptr || (points == nullptr && count > 0)) return FALSE;
  for (int i = 0; i < count; ++i) {
    const QPoint p = ToDevice(dc->s, points[i].x, points[i].y);
    points[i] = POINT{p.x(), p.y()};
  }
  return TRUE;
}

BOOL DPtoLP(HDC h, POINT* points, int count) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || (points == nullptr && count > 0)) return FALSE;
  const DcState& s = dc->s;
  for (int i = 0; i < count; ++i) {
    points[i] = POINT{Unmap(points[i].x, s.win_org.x, s.win_ext.cx, s.vp_ext.cx, s.vp_org.x),
                      Unmap(points[i].y, s.win_org.y, s.win_ext.cy, s.vp_ext.cy, s.vp_org.y)};
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// State.

namespace {

// The common body of the simple setters: look up the DC, log the call, swap the value and return
// the old one. `field` picks the member of DcState to change, and `fail` is what a bad handle
// returns. Values are not checked here, so callers with a limited range test it first.
template <class T, class F>
T SetField(HDC h, const char* name, T value, F field, T fail) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return fail;
  // Colours are wrapped in Hex for the log; other values are passed as they are.
  if constexpr (std::is_same_v<T, COLORREF>) {
    Rec(dc, name, Hex{value});
  } else {
    Rec(dc, name, value);
  }
  T& slot = field(dc->s);
  const T old = slot;
  slot = value;
  return old;
}

}  // namespace

COLORREF SetTextColor(HDC h, COLORREF c) {
  return SetField<COLORREF>(h, "SetTextColor", c, [](DcState& s) -> COLORREF& { return s.text; },
                            CLR_INVALID);
}
COLORREF GetTextColor(HDC h) {
  DeviceContext* dc = Dc(h);
  return dc ? dc->s.text : CLR_INVALID;
}
COLORREF SetBkColor(HDC h, COLORREF c) {
  return SetField<COLORREF>(h, "SetBkColor", c, [](DcState& s) -> COLORREF& { return s.bk; },
                            CLR_INVALID);
}
COLORREF GetBkColor(HDC h) {
  DeviceContext* dc = Dc(h);
  return dc ? dc->s.bk : CLR_INVALID;
}
int SetBkMode(HDC h, int mode) {
  if (mode != TRANSPARENT && mode != OPAQUE) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return SetField<int>(h, "SetBkMode", mode, [](DcState& s) -> int& { return s.bk_mode; }, 0);
}
int GetBkMode(HDC h) {
  DeviceContext* dc = Dc(h);
  return dc ? dc->s.bk_mode : 0;
}
// Failure is GDI_ERROR and not 0, because 0 is a valid alignment (left, top, no position update).
UINT SetTextAlign(HDC h, UINT align) {
  return SetField<UINT>(h, "SetTextAlign", align, [](DcState& s) -> UINT& { return s.align; },
                        GDI_ERROR);
}
UINT GetTextAlign(HDC h) {
  DeviceContext* dc = Dc(h);
  return dc ? dc->s.align : GDI_ERROR;
}
int SetROP2(HDC h, int rop2) {
  if (rop2 < R2_BLACK || rop2 > R2_WHITE) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return SetField<int>(h, "SetROP2", rop2, [](DcState& s) -> int& { return s.rop2; }, 0);
}
int GetROP2(HDC h) {
  DeviceContext* dc = Dc(h);
  return dc ? dc->s.rop2 : 0;
}
int SetStretchBltMode(HDC h, int mode) {
  if (mode < BLACKONWHITE || mode > HALFTONE) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return SetField<int>(h, "SetStretchBltMode", mode, [](DcState& s) -> int& { return s.stretch; },
                       0);
}
int GetStretchBltMode(HDC h) {
  DeviceContext* dc = Dc(h);
  return dc ? dc->s.stretch : 0;
}
int SetPolyFillMode(HDC h, int mode) {
  if (mode != ALTERNATE && mode != WINDING) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return SetField<int>(h, "SetPolyFillMode", mode, [](DcState& s) -> int& { return s.fill; }, 0);
}

BOOL SetBrushOrgEx(HDC h, int x, int y, POINT* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "SetBrushOrgEx", x, y);
  if (old) *old = dc->s.brush_org;
  dc->s.brush_org = POINT{x, y};
  return TRUE;
}

BOOL MoveToEx(HDC h, int x, int y, POINT* old) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "MoveToEx", x, y);
  if (old) *old = dc->s.pos;
  dc->s.pos = POINT{x, y};
  return TRUE;
}

BOOL GetCurrentPositionEx(HDC h, POINT* pos) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || pos == nullptr) return FALSE;
  *pos = dc->s.pos;
  return TRUE;
}

int SaveDC(HDC h) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return 0;
  Rec(dc, "SaveDC");
  // The lock is needed because DeleteObject on another thread walks `saved`, and push_back may
  // move its elements.
  std::lock_guard<std::mutex> lock(g_mutex);
  dc->saved.push_back(dc->s);
  // The copied state holds the bitmap as well as the current one, so its count goes up, from 1 to
  // 2 after a first save. Without this, selecting another bitmap would let the saved one be
  // deleted.
  if (dc->s.bitmap) dc->s.bitmap->selected++;
  // The new depth is the level to give RestoreDC to come back to this state. Levels start at 1, so
  // 0 is free to mean failure.
  return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC h, int level) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "RestoreDC", level);
  const int n = static_cast<int>(dc->saved.size());
  // A negative level counts back from the newest save and a positive one is absolute. With three
  // saves, -1 gives 3 and -2 gives 2. Level 0 stays 0 and is refused below.
  const int target = level < 0 ? n + level + 1 : level;
  if (target < 1 || target > n) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // States saved after the wanted one are thrown away, each giving up its count on its bitmap.
  while (static_cast<int>(dc->saved.size()) > target) {
    Select(dc, dc->saved.back(), nullptr);
    dc->saved.pop_back();
  }
  DcState restored = dc->saved.back();
  dc->saved.pop_back();
  // The current state gives up its bitmap before it is overwritten. The restored state is not
  // passed to Select: it takes over the count it already had, and counting again would leave the
  // bitmap undeletable.
  Select(dc, dc->s, nullptr);
  dc->s = restored;  // its bitmap count was taken at SaveDC
  return TRUE;
}

int GetDeviceCaps(HDC h, int index) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return 0;
  // An attached device answers first; the display's values below serve only for what it leaves
  // unanswered.
  if (int value = 0; dc->device != nullptr && dc->device->Caps(index, &value)) return value;
  switch (index) {
    case TECHNOLOGY: return DT_RASDISPLAY;
    case HORZRES: return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES: return GetSystemMetrics(SM_CYSCREEN);
    // Millimetres at 96 pixels to the inch: width * 25.4 / 96, kept in integers. A screen 1920
    // pixels wide reports 508.
    case HORZSIZE: return GetSystemMetrics(SM_CXSCREEN) * 254 / 960;
    case VERTSIZE: return GetSystemMetrics(SM_CYSCREEN) * 254 / 960;
    case BITSPIXEL:
      return dc->type == DeviceContext::Type::kMemory && dc->s.bitmap ? dc->s.bitmap->bpp : 32;
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    case RASTERCAPS: return RC_BITBLT | RC_STRETCHBLT | RC_DI_BITMAP;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case SIZEPALETTE: return 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Clipping.

namespace {

int KindOf(const QRegion& r) {
  if (r.isEmpty()) return NULLREGION;
  return r.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

int ClipKind(DeviceContext* dc) {
  return KindOf(dc->s.has_clip ? dc->s.clip & dc->visible : dc->visible);
}

// Applies a region in device coordinates to the clip. With no clip set, the visible area stands in
// as the current one, so RGN_DIFF cuts a hole in what can be seen. The stored clip may reach
// beyond the visible area, since ClipRegion cuts it down on use. A bad mode leaves the clip as it
// was.
int Combine(DeviceContext* dc, const QRegion& r, int mode) {
  const QRegion all = dc->visible;
  const QRegion cur = dc->s.has_clip ? dc->s.clip : all;
  switch (mode) {
    case RGN_AND: dc->s.clip = cur & r; break;
    case RGN_OR: dc->s.clip = cur | r; break;
    case RGN_XOR: dc->s.clip = cur ^ r; break;
    case RGN_DIFF: dc->s.clip = cur - r; break;
    case RGN_COPY: dc->s.clip = r; break;
    default: sys::SetLastError(ERROR_INVALID_PARAMETER); return ERROR;
  }
  dc->s.has_clip = true;
  return ClipKind(dc);
}

}  // namespace

int SelectClipRgn(HDC h, HRGN region) { return ExtSelectClipRgn(h, region, RGN_COPY); }

int ExtSelectClipRgn(HDC h, HRGN region, int mode) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return ERROR;
  Rec(dc, "ExtSelectClipRgn", Describe(region).c_str(), mode);
  // A null region with RGN_COPY removes the clip; with another mode there is nothing to combine,
  // so the call fails.
  if (region == nullptr) {
    if (mode != RGN_COPY) {
      sys::SetLastError(ERROR_INVALID_PARAMETER);
      return ERROR;
    }
    dc->s.has_clip = false;
    dc->s.clip = QRegion();
    return ClipKind(dc);
  }
  auto* r = ObjectAs<Region>(region, Kind::kRegion);
  if (r == nullptr) return ERROR;
  // The region is taken in device units and is not mapped, unlike the rectangles of
  // IntersectClipRect and ExcludeClipRect, which are logical.
  return Combine(dc, r->region, mode);
}

int IntersectClipRect(HDC h, int left, int top, int right, int bottom) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return ERROR;
  Rec(dc, "IntersectClipRect", left, top, right, bottom);
  return Combine(dc, QRegion(ToDevice(dc->s, left, top, right, bottom)), RGN_AND);
}

int ExcludeClipRect(HDC h, int left, int top, int right, int bottom) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return ERROR;
  Rec(dc, "ExcludeClipRect", left, top, right, bottom);
  return Combine(dc, QRegion(ToDevice(dc->s, left, top, right, bottom)), RGN_DIFF);
}

int OffsetClipRgn(HDC h, int dx, int dy) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return ERROR;
  Rec(dc, "OffsetClipRgn", dx, dy);
  if (dc->s.has_clip) {
    // The offset is logical, so it is mapped as the distance between two mapped points, which
    // cancels the origins. In MM_LOMETRIC a dy of 254 moves the clip 96 pixels up. The difference
    // is taken in 64 bits.
    const QPoint a = ToDevice(dc->s, dx, dy), o = ToDevice(dc->s, 0, 0);
    if (!MoveRegion(&dc->s.clip, int64_t{a.x()} - o.x(), int64_t{a.y()} - o.y())) {
      sys::SetLastError(ERROR_INVALID_PARAMETER);
      return ERROR;
    }
  }
  return ClipKind(dc);
}

int GetClipBox(HDC h, RECT* rect) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return ERROR;
  QRegion r = dc->s.has_clip ? dc->s.clip & dc->visible : dc->visible;
  // A memory DC uses its bitmap's current size instead of `visible`, as ClipRegion does.
  if (dc->type == DeviceContext::Type::kMemory && dc->s.bitmap) {
    r = QRegion(0, 0, dc->s.bitmap->image.width(), dc->s.bitmap->image.height());
    if (dc->s.has_clip) r &= dc->s.clip;
  }
  const RECT b = RectEdges(r.boundingRect());
  // The box is returned in logical units. An axis may run backwards after the conversion, so the
  // smaller and larger values are sorted out again below.
  POINT p[2] = {{b.left, b.top}, {b.right, b.bottom}};
  DPtoLP(h, p, 2);
  *rect = RECT{std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].x, p[1].x),
               std::max(p[0].y, p[1].y)};
  return KindOf(r);
}

int GetClipRgn(HDC h, HRGN region) {
  DeviceContext* dc = Dc(h);
  auto* r = ObjectAs<Region>(region, Kind::kRegion);
  if (dc == nullptr || r == nullptr) return -1;
  // The results differ: 0 means no clip is set and the caller's region is left untouched, 1 means
  // it now holds a copy, and -1 is an error.
  if (!dc->s.has_clip) return 0;
  r->region = dc->s.clip;
  return 1;
}

BOOL PtVisible(HDC h, int x, int y) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  // ClipRegion answers in image coordinates, so the point must be shifted by the DC's origin
  // before the test.
  const QPoint p = ToDevice(dc->s, x, y) + dc->origin;
  return ClipRegion(dc).contains(p) ? TRUE : FALSE;
}

BOOL RectVisible(HDC h, const RECT* rect) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return FALSE;
  const QRect r =
      ToDevice(dc->s, rect->left, rect->top, rect->right, rect->bottom).translated(dc->origin);
  return ClipRegion(dc).intersects(r) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Objects.

namespace {

HGDIOBJ MakeStock(int index) {
  std::unique_ptr<GdiObject> o;
  auto brush = [](COLORREF c, UINT style = BS_SOLID) {
    auto b = std::make_unique<Brush>();
    b->style = style;
    b->color = c;
    return b;
  };
  auto pen = [](COLORREF c, UINT style = PS_SOLID) {
    auto p = std::make_unique<Pen>();
    p->style = style;
    p->color = c;
    return p;
  };
  switch (index) {
    case WHITE_BRUSH: o = brush(RGB(255, 255, 255)); break;
    case LTGRAY_BRUSH: o = brush(RGB(192, 192, 192)); break;
    case GRAY_BRUSH: o = brush(RGB(128, 128, 128)); break;
    case DKGRAY_BRUSH: o = brush(RGB(64, 64, 64)); break;
    case BLACK_BRUSH: o = brush(RGB(0, 0, 0)); break;
    case NULL_BRUSH: o = brush(0, BS_NULL); break;
    case WHITE_PEN: o = pen(RGB(255, 255, 255)); break;
    case BLACK_PEN: o = pen(RGB(0, 0, 0)); break;
    case NULL_PEN: o = pen(0, PS_NULL); break;
    case OEM_FIXED_FONT:
    case ANSI_FIXED_FONT:
    case ANSI_VAR_FONT:
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT:
    case SYSTEM_FIXED_FONT:
    case DEFAULT_GUI_FONT: {
      auto f = std::make_unique<Font>();
      const bool fixed =
          index == OEM_FIXED_FONT || index == ANSI_FIXED_FONT || index == SYSTEM_FIXED_FONT;
      // The stock fonts are small screen faces: 13 pixels from the top of
      // the cell to its bottom (8 points at 96 dots per inch for the GUI
      // font), bold for the system font as the classic one was.
      f->lf.lfHeight = index == DEFAULT_GUI_FONT ? -11 : 13;
      f->lf.lfWeight = index == SYSTEM_FONT || index == DEVICE_DEFAULT_FONT ? FW_BOLD : FW_NORMAL;
      f->lf.lfPitchAndFamily = fixed ? (FIXED_PITCH | FF_MODERN) : (VARIABLE_PITCH | FF_SWISS);
      std::strcpy(f->lf.lfFaceName, fixed ? "Courier New" : "Arial");
      o = std::move(f);
      break;
    }
    case DEFAULT_PALETTE: {
      auto p = std::make_unique<Palette>();
      static const BYTE k[20][3] = {
          {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
          {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
          {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
          {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
      for (const auto& c : k) p->entries.push_back(PALETTEENTRY{c[0], c[1], c[2], 0});
      o = std::move(p);
      break;
    }
    // A number with no stock object leaves a null slot in the table, which GetStockObject reports
    // as a bad parameter.
    default: return nullptr;
  }
  // This mark makes DeleteObject report success and leave the object alone, so a program may
  // delete any handle it was given without ruining the shared one.
  o->stock = true;
  return Register(std::move(o));
}

}  // namespace

HGDIOBJ GetStockObject(int index) {
  static HGDIOBJ stock[DEFAULT_GUI_FONT + 1] = {};
  static std::once_flag once;
  // All stock objects are made together on the first call and shared by all threads. MakeStock
  // registers them and so takes g_mutex: a caller holding the lock would deadlock on that first
  // call.
  std::call_once(once, [] {
    for (int i = 0; i <= DEFAULT_GUI_FONT; ++i) stock[i] = MakeStock(i);
  });
  if (index < 0 || index > DEFAULT_GUI_FONT || stock[index] == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return stock[index];
}

Font* StockFont(int index) { return ObjectAs<Font>(GetStockObject(index), Kind::kFont); }

HGDIOBJ SelectObject(HDC h, HGDIOBJ object) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return nullptr;
  GdiObject* o = Object(object);
  if (o == nullptr) return nullptr;
  // Logged before the lock is taken, because Describe locks g_mutex itself.
  Rec(dc, "SelectObject", Describe(object).c_str());
  std::unique_lock<std::mutex> lock(g_mutex);
  // The object may have been deleted since Object looked it up. From here to the exchange the lock
  // is not let go, so an object found live cannot vanish before the DC holds it.
  if (Live().count(o) == 0) {
    lock.unlock();
    sys::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  switch (o->kind) {
    case Kind::kPen: return std::exchange(dc->s.pen, static_cast<Pen*>(o));
    case Kind::kBrush: return std::exchange(dc->s.brush, static_cast<Brush*>(o));
    case Kind::kFont: return std::exchange(dc->s.font, static_cast<Font*>(o));
    case Kind::kPalette: return std::exchange(dc->s.palette, static_cast<Palette*>(o));
    case Kind::kRegion: {
      // A clip region is copied, not held.
      lock.unlock();
      // The call is already logged as SelectObject, so recording is switched off while
      // SelectClipRgn does the work, or it would be logged twice. The lock was let go first
      // because that path takes it again. The result is the region's kind in the form of a handle,
      // not an old object.
      const bool was = dc->recording;
      dc->recording = false;
      const int kind = SelectClipRgn(h, static_cast<HRGN>(object));
      dc->recording = was;
      return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(kind));
    }
    case Kind::kBitmap: {
      auto* b = static_cast<Bitmap*>(o);
      if (dc->type != DeviceContext::Type::kMemory) {
        sys::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      // A bitmap is selected into one memory DC at a time.
      if (b->selected > 0 && b->holder != dc) {
        sys::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      Bitmap* old = dc->s.bitmap;
      Select(dc, dc->s, b);
      lock.unlock();
      // The image can be read without the lock: the bitmap is now selected, so DeleteObject
      // refuses it. The clip is dropped because it was made for the old bitmap.
      dc->visible = QRegion(0, 0, b->image.width(), b->image.height());
      dc->s.has_clip = false;
      dc->s.clip = QRegion();
      return old;
    }
  }
  return nullptr;
}

HGDIOBJ GetCurrentObject(HDC h, UINT type) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return nullptr;
  switch (type) {
    case OBJ_PEN: return dc->s.pen;
    case OBJ_BRUSH: return dc->s.brush;
    case OBJ_FONT: return dc->s.font;
    case OBJ_PAL: return dc->s.palette;
    case OBJ_BITMAP: return dc->s.bitmap;
  }
  sys::SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

namespace {

// Bitmaps are left out because they carry their own count, and regions because a DC copies them.
bool Holds(const DcState& s, const GdiObject* o) {
  return s.pen == o || s.brush == o || s.font == o || s.palette == o;
}

// Whether a DC draws with `o`, now or after a RestoreDC (under g_mutex).
bool HeldByADc(const GdiObject* o) {
  for (const void* h : DcSet()) {
    const auto* dc = static_cast<const DeviceContext*>(h);
    if (Holds(dc->s, o)) return true;
    for (const DcState& saved : dc->saved) {
      if (Holds(saved, o)) return true;
    }
  }
  return false;
}

}  // namespace

BOOL DeleteObject(HGDIOBJ object) {
  // Deleting runs in three steps: look up, decide and erase under the lock, then free. As only one
  // thread can erase a given address, only that thread goes on to free it.
  GdiObject* o = Object(object);
  if (o == nullptr) return FALSE;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Another thread may have deleted it since it was looked up.
    if (Live().count(o) == 0) {
      sys::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (o->stock) return TRUE;  // stock objects stay
    // The system refuses to delete an object that a DC still holds: the DC
    // would go on drawing with it.
    if ((o->kind == Kind::kBitmap && static_cast<Bitmap*>(o)->selected > 0) ||
        (o->kind != Kind::kBitmap && o->kind != Kind::kRegion && HeldByADc(o))) {
      sys::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    Live().erase(o);
  }
  delete o;
  return TRUE;
}

DWORD GetObjectType(HGDIOBJ object) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // DCs are looked up first, as their handles are not in the live set and Object would set an
    // error for them.
    if (object != nullptr && DcSet().count(object) != 0)
      return static_cast<DeviceContext*>(object)->type == DeviceContext::Type::kMemory ? OBJ_MEMDC
                                                                                        : OBJ_DC;
  }
  GdiObject* o = Object(object);
  if (o == nullptr) return 0;
  switch (o->kind) {
    case Kind::kPen: return OBJ_PEN;
    case Kind::kBrush: return OBJ_BRUSH;
    case Kind::kFont: return OBJ_FONT;
    case Kind::kBitmap: return OBJ_BITMAP;
    case Kind::kRegion: return OBJ_REGION;
    case Kind::kPalette: return OBJ_PAL;
  }
  return 0;
}

int GetObject(HGDIOBJ object, int size, void* buffer) {
  GdiObject* o = Object(object);
  if (o == nullptr) return 0;
  // The shared ending for the fixed-size records: a null buffer asks for the size, a buffer that
  // is too small fails with 0, and otherwise the whole record is copied.
  auto give = [&](const auto& value) {
    const int n = static_cast<int>(sizeof value);
    if (buffer == nullptr) return n;
    if (size < n) {
      sys::SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::memcpy(buffer, &value, sizeof value);
    return n;
  };
  switch (o->kind) {
    case Kind::kPen: {
      auto* p = static_cast<Pen*>(o);
      return give(LOGPEN{p->style, POINT{p->width, 0}, p->color});
    }
    case Kind::kBrush: {
      auto* b = static_cast<Brush*>(o);
      // A system colour brush stores an index, not a colour, so the colour is fetched when asked
      // for and follows later changes.
      const COLORREF c = b->sys_index >= 0 ? GetSysColor(b->sys_index) : b->color;
      return give(LOGBRUSH{b->style, c, static_cast<uintptr_t>(b->hatch)});
    }
    case Kind::kFont: return give(static_cast<Font*>(o)->lf);
    case Kind::kBitmap: {
      auto* b = static_cast<Bitmap*>(o);
      BITMAP bm{};
      bm.bmWidth = b->image.width();
      bm.bmHeight = b->image.height();
      bm.bmPlanes = 1;
      bm.bmBitsPixel = static_cast<WORD>(b->bpp);
      bm.bmWidthBytes = b->section ? static_cast<LONG>(DibRowBytes(bm.bmWidth, b->bpp))
                                   : static_cast<LONG>(DeviceRowBytes(bm.bmWidth, b->bpp));
      // Only a section has bits the caller can address directly. Other bitmaps report null, and
      // their row size uses the device format's padding.
      bm.bmBits = b->section ? b->bits.data() : nullptr;
      return give(bm);
    }
    case Kind::kPalette: {
      // A palette reports only its number of entries, as a 2-byte value; GetPaletteEntries gives
      // the colours.
      const WORD n = static_cast<WORD>(static_cast<Palette*>(o)->entries.size());
      if (buffer == nullptr) return 2;
      if (size < 2) return 0;
      std::memcpy(buffer, &n, 2);
      return 2;
    }
    case Kind::kRegion: sys::SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
  return 0;
}

HPEN CreatePen(int style, int width, COLORREF color) {
  if (style < 0 || style > static_cast<int>(PS_INSIDEFRAME)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_unique<Pen>();
  p->style = static_cast<UINT>(style);
  // Negative widths become 0.
  p->width = std::max(width, 0);
  p->color = color;
  return static_cast<HPEN>(Register(std::move(p)));
}

HPEN CreatePenIndirect(const LOGPEN* pen) {
  if (pen == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreatePen(static_cast<int>(pen->lopnStyle), pen->lopnWidth.x, pen->lopnColor);
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto b = std::make_unique<Brush>();
  b->color = color;
  return static_cast<HBRUSH>(Register(std::move(b)));
}

HBRUSH CreateHatchBrush(int hatch, COLORREF color) {
  if (hatch < HS_HORIZONTAL || hatch > HS_DIAGCROSS) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = std::make_unique<Brush>();
  b->style = BS_HATCHED;
  b->hatch = hatch;
  b->color = color;
  return static_cast<HBRUSH>(Register(std::move(b)));
}

HBRUSH CreatePatternBrush(HBITMAP bitmap) {
  auto* bm = ObjectAs<Bitmap>(bitmap, Kind::kBitmap);
  if (bm == nullptr) return nullptr;
  if (bm->section) bm->Load();
  auto b = std::make_unique<Brush>();
  b->style = BS_PATTERN;
  b->mono = bm->bpp == 1;
  // The brush keeps its own 8 by 8 copy, so the bitmap can be deleted straight away. Only the top
  // left 8 by 8 pixels of a larger bitmap are used, and a smaller one is repeated: with a width of
  // 4, column 5 takes pixel 1.
  b->pattern = QImage(8, 8, QImage::Format_RGB32);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const int sx = bm->image.width() ? x % bm->image.width() : 0;
      const int sy = bm->image.height() ? y % bm->image.height() : 0;
      b->pattern.setPixel(x, y, bm->image.isNull() ? 0xFF000000u : bm->image.pixel(sx, sy));
    }
  }
  return static_cast<HBRUSH>(Register(std::move(b)));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* lb) {
  if (lb == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  switch (lb->lbStyle) {
    case BS_SOLID: return CreateSolidBrush(lb->lbColor);
    // This is the shared stock brush, not a new one. The caller may still pass it to DeleteObject,
    // which leaves stock objects in place.
    case BS_NULL: return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    case BS_HATCHED: return CreateHatchBrush(static_cast<int>(lb->lbHatch), lb->lbColor);
    // For a pattern brush, lbHatch carries a bitmap handle instead of a hatch number.
    case BS_PATTERN: return CreatePatternBrush(reinterpret_cast<HBITMAP>(lb->lbHatch));
  }
  sys::SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

HBRUSH GetSysColorBrush(int index) {
  static HBRUSH brushes[COLOR_INFOBK + 1] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i <= COLOR_INFOBK; ++i) {
      auto b = std::make_unique<Brush>();
      // Only the index is stored, so the brush need not be made again when the system colour
      // changes. These brushes are shared and marked as stock, so DeleteObject does not free them.
      b->sys_index = i;
      b->stock = true;
      brushes[i] = static_cast<HBRUSH>(Register(std::move(b)));
    }
  });
  if (index < 0 || index > COLOR_INFOBK) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return brushes[index];
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bpp, const void* bits) {
  // Sizes in 64 bits: the picture allocated (a zero side is one pixel) must
  // stay within the pixel limit, which also keeps a row of the caller's bits
  // and the whole of them far inside the int range.
  const int64_t pixels = int64_t{std::max(width, 1)} * std::max(height, 1);
  if (width < 0 || height < 0 || planes != 1 || (bpp != 1 && bpp != 24 && bpp != 32) ||
      pixels > (int64_t{1} << 28)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = std::make_unique<Bitmap>();
  // Only two depths are kept: 24-bit input is widened, and GetObject then reports 32.
  b->bpp = bpp == 1 ? 1 : 32;
  b->image = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
  if (b->image.isNull()) {
    sys::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  b->image.fill(bpp == 1 ? 0xFF000000u : 0xFF000000u);
  if (bits != nullptr) {
    // Device bitmap rows are padded to 16 bits.
    const auto* p = static_cast<const uint8_t*>(bits);
    const size_t row = DeviceRowBytes(width, static_cast<int>(bpp));
    for (int y = 0; y < height; ++y) {
      auto* line = reinterpret_cast<uint32_t*>(b->image.scanLine(y));
      const uint8_t* r = p + row * static_cast<size_t>(y);
      for (int x = 0; x < width; ++x) {
        if (bpp == 1) {
          // The leftmost pixel is the highest bit of its byte. Pixel 10 is in byte 1, at bit 7 - 2
          // = 5. A set bit is white.
          line[x] = (r[x / 8] >> (7 - x % 8)) & 1 ? 0xFFFFFFFFu : 0xFF000000u;
        } else if (bpp == 24) {
          // The bytes come in the order blue, green, red. A fourth byte, in the 32-bit case, is
          // skipped and alpha is set to opaque.
          line[x] = 0xFF000000u | (r[3 * x + 2] << 16) | (r[3 * x + 1] << 8) | r[3 * x];
        } else {
          line[x] = 0xFF000000u | (r[4 * x + 2] << 16) | (r[4 * x + 1] << 8) | r[4 * x];
        }
      }
    }
  }
  return static_cast<HBITMAP>(Register(std::move(b)));
}

HBITMAP CreateCompatibleBitmap(HDC h, int width, int height) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return nullptr;
  // As the system does: compatible with a memory DC means the depth of the
  // bitmap it holds, which is monochrome for a fresh one.
  const bool mono = dc->type == DeviceContext::Type::kMemory && dc->s.bitmap != nullptr &&
                    dc->s.bitmap->bpp == 1 && !dc->s.bitmap->section;
  return CreateBitmap(width, height, 1, mono ? 1 : 32, nullptr);
}

HPALETTE CreatePalette(const LOGPALETTE* lp) {
  if (lp == nullptr || lp->palNumEntries == 0 || lp->palVersion != 0x300) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_unique<Palette>();
  // The entries follow the header in the caller's memory, so palNumEntries must match what is
  // really there. They are copied, and the caller's record is not needed afterwards.
  p->entries.assign(lp->palPalEntry, lp->palPalEntry + lp->palNumEntries);
  return static_cast<HPALETTE>(Register(std::move(p)));
}

HPALETTE SelectPalette(HDC h, HPALETTE palette, BOOL) {
  DeviceContext* dc = Dc(h);
  auto* p = ObjectAs<Palette>(palette, Kind::kPalette);
  if (dc == nullptr || p == nullptr) return nullptr;
  Rec(dc, "SelectPalette", Describe(palette).c_str());
  std::lock_guard<std::mutex> lock(g_mutex);
  // The same second check as in SelectObject: the palette is found live and put into the DC under
  // one hold of the lock.
  if (Live().count(p) == 0) {
    sys::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<HPALETTE>(static_cast<HGDIOBJ>(std::exchange(dc->s.palette, p)));
}

UINT RealizePalette(HDC h) { return Dc(h) != nullptr ? 0 : GDI_ERROR; }

UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries) {
  auto* p = ObjectAs<Palette>(palette, Kind::kPalette);
  if (p == nullptr) return 0;
  if (entries == nullptr) return static_cast<UINT>(p->entries.size());
  UINT n = 0;
  // Stops at the end of the palette or of the caller's buffer, whichever comes first. With 20
  // entries, a start of 18 and a count of 5, two are copied and 2 is returned.
  for (UINT i = start; i < p->entries.size() && n < count; ++i) entries[n++] = p->entries[i];
  return n;
}

UINT GetNearestPaletteIndex(HPALETTE palette, COLORREF color) {
  auto* p = ObjectAs<Palette>(palette, Kind::kPalette);
  if (p == nullptr || p->entries.empty()) return CLR_INVALID;
  UINT best = 0;
  long best_d = -1;
  for (UINT i = 0; i < p->entries.size(); ++i) {
    const long dr = GetRValue(color) - p->entries[i].peRed;
    const long dg = GetGValue(color) - p->entries[i].peGreen;
    const long db = GetBValue(color) - p->entries[i].peBlue;
    const long d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the first of several equally near entries, so duplicates give
    // the lowest index.
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Regions.

namespace {

Region* Rgn(HRGN h) { return ObjectAs<Region>(h, Kind::kRegion); }

HRGN NewRegion(QRegion r) {
  auto o = std::make_unique<Region>();
  o->region = std::move(r);
  return static_cast<HRGN>(Register(std::move(o)));
}

QRect Normal(int left, int top, int right, int bottom) { return EdgesRect(left, top, right, bottom); }

}  // namespace

QRect SpanRect(int left, int top, int right, int bottom) {
  auto in = [](int v) { return std::clamp(v, -kCoordinateLimit, kCoordinateLimit); };
  left = in(left), top = in(top), right = in(right), bottom = in(bottom);
  if (right <= left || bottom <= top) return QRect();
  // QRect's right and bottom name the last pixel inside, while the edges passed in are one past
  // it, so one is taken off: (0, 0, 10, 5) ends at (9, 4). Clamping comes first, so a rectangle
  // wholly beyond the limit shrinks to nothing and is returned empty.
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// Puts swapped edges in order first, where SpanRect would return an empty rectangle for them.
QRect EdgesRect(int left, int top, int right, int bottom) {
  return SpanRect(std::min(left, right), std::min(top, bottom), std::max(left, right),
                  std::max(top, bottom));
}

RECT RectEdges(const QRect& q) {
  auto after = [](int last) {
    // Adds back the one that SpanRect takes off, in 64 bits so that a last pixel at INT32_MAX does
    // not overflow. An empty QRect, which ends at -1, gives edges of 0.
    return static_cast<LONG>(std::min<int64_t>(int64_t{last} + 1, INT32_MAX));
  };
  return RECT{q.left(), q.top(), after(q.right()), after(q.bottom())};
}

bool MoveRegion(QRegion* region, int64_t dx, int64_t dy) {
  if (region->isEmpty()) return true;
  const QRect b = region->boundingRect();
  // A move that would leave the coordinate space is refused whole and the region stays as it was;
  // clamping would change its shape. The sums are in 64 bits, so large offsets cannot wrap round
  // into range.
  if (b.left() + dx < -kCoordinateLimit || b.right() + 1 + dx > kCoordinateLimit ||
      b.top() + dy < -kCoordinateLimit || b.bottom() + 1 + dy > kCoordinateLimit)
    return false;
  region->translate(static_cast<int>(dx), static_cast<int>(dy));
  return true;
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  return NewRegion(QRegion(Normal(left, top, right, bottom)));
}

HRGN CreateRectRgnIndirect(const RECT* r) {
  if (r == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateRectRgn(r->left, r->top, r->right, r->bottom);
}

HRGN CreateEllipticRgn(int left, int top, int right, int bottom) {
  return NewRegion(QRegion(Normal(left, top, right, bottom), QRegion::Ellipse));
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fill_mode) {
  if (points == nullptr || count < 2) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  QPolygon poly;
  // Corners past the coordinate space are drawn in to its border.
  auto in = [](int v) { return std::clamp(v, -kCoordinateLimit, kCoordinateLimit); };
  for (int i = 0; i < count; ++i) poly << QPoint(in(points[i].x), in(points[i].y));
  // A fill mode other than WINDING counts as alternate.
  return NewRegion(QRegion(poly, fill_mode == WINDING ? Qt::WindingFill : Qt::OddEvenFill));
}

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
  Region* d = Rgn(dest);
  Region* ra = Rgn(a);
  if (d == nullptr || ra == nullptr) return ERROR;
  // Copying needs only the first source, so `b` is not looked at and may be null.
  if (mode == RGN_COPY) {
    d->region = ra->region;
    return KindOf(d->region);
  }
  Region* rb = Rgn(b);
  if (rb == nullptr) return ERROR;
  switch (mode) {
    // The result is worked out before it is assigned, so `dest` may be the same region as `a` or
    // `b`. It must already exist, as no handle is made here.
    case RGN_AND: d->region = ra->region & rb->region; break;
    case RGN_OR: d->region = ra->region | rb->region; break;
    case RGN_XOR: d->region = ra->region ^ rb->region; break;
    case RGN_DIFF: d->region = ra->region - rb->region; break;
    default: sys::SetLastError(ERROR_INVALID_PARAMETER); return ERROR;
  }
  return KindOf(d->region);
}

BOOL SetRectRgn(HRGN h, int left, int top, int right, int bottom) {
  Region* r = Rgn(h);
  if (r == nullptr) return FALSE;
  r->region = QRegion(Normal(left, top, right, bottom));
  return TRUE;
}

int OffsetRgn(HRGN h, int dx, int dy) {
  Region* r = Rgn(h);
  if (r == nullptr) return ERROR;
  if (!MoveRegion(&r->region, dx, dy)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR;
  }
  return KindOf(r->region);
}

int GetRgnBox(HRGN h, RECT* rect) {
  Region* r = Rgn(h);
  if (r == nullptr || rect == nullptr) return ERROR;
  const QRect b = r->region.boundingRect();
  *rect = r->region.isEmpty() ? RECT{0, 0, 0, 0} : RectEdges(b);
  return KindOf(r->region);
}

BOOL PtInRegion(HRGN h, int x, int y) {
  Region* r = Rgn(h);
  return r != nullptr && r->region.contains(QPoint(x, y)) ? TRUE : FALSE;
}

BOOL RectInRegion(HRGN h, const RECT* rect) {
  Region* r = Rgn(h);
  if (r == nullptr || rect == nullptr) return FALSE;
  // The rectangle's edges are put in order first, so one given with swapped corners is tested all
  // the same.
  return r->region.intersects(Normal(rect->left, rect->top, rect->right, rect->bottom)) ? TRUE
                                                                                         : FALSE;
}

BOOL EqualRgn(HRGN a, HRGN b) {
  Region* ra = Rgn(a);
  Region* rb = Rgn(b);
  if (ra == nullptr || rb == nullptr) return ERROR;
  return ra->region == rb->region ? TRUE : FALSE;
}

BOOL InvalidateRgn(HWND hwnd, HRGN h, BOOL erase) {
  if (h == nullptr) return InvalidateRect(hwnd, nullptr, erase);
  Region* r = Rgn(h);
  if (r == nullptr) return FALSE;
  // The region is passed on one rectangle at a time, so its shape is kept instead of its bounding
  // box. If a call fails, the rectangles before it stay invalidated.
  for (const QRect& q : r->region) {
    const RECT rect = RectEdges(q);
    if (!InvalidateRect(hwnd, &rect, erase)) return FALSE;
  }
  return TRUE;
}

BOOL ValidateRgn(HWND hwnd, HRGN h) {
  if (h == nullptr) return ValidateRect(hwnd, nullptr);
  Region* r = Rgn(h);
  if (r == nullptr) return FALSE;
  for (const QRect& q : r->region) {
    const RECT rect = RectEdges(q);
    if (!ValidateRect(hwnd, &rect)) return FALSE;
  }
  return TRUE;
}

int GetUpdateRgn(HWND hwnd, HRGN h, BOOL erase) {
  Region* r = Rgn(h);
  auto w = Get(hwnd);
  if (r == nullptr || !w) return ERROR;
  // Copied before the erase below, so the caller gets the update region as it was on entry.
  r->region = w->update;
  if (erase) GetUpdateRect(hwnd, nullptr, TRUE);
  return KindOf(r->region);
}

// ---------------------------------------------------------------------------
// Descriptions for the call log.

std::string Describe(HGDIOBJ object) {
  if (object == nullptr) return "null";
  // Held while the object is read: another thread may delete it as soon as
  // the lock is let go.
  std::lock_guard<std::mutex> lock(g_mutex);
  // Looked up here and not through Object, which would lock the mutex a second time and would set
  // an error for what is only a log entry.
  if (Live().count(object) == 0) return "bad";
  GdiObject* o = static_cast<GdiObject*>(object);
  std::string out;
  switch (o->kind) {
    case Kind::kPen: {
      auto* p = static_cast<Pen*>(o);
      out = "pen(" + std::to_string(p->style) + "," + std::to_string(p->width) + ",";
      Put(out, Hex{p->color});
      return out + ")";
    }
    case Kind::kBrush: {
      auto* b = static_cast<Brush*>(o);
      // A system brush is named by its index, so the text does not change with the colour scheme.
      if (b->sys_index >= 0) return "brush(sys," + std::to_string(b->sys_index) + ")";
      if (b->style == BS_NULL) return "brush(null)";
      if (b->style == BS_PATTERN) return "brush(pattern)";
      out = b->style == BS_HATCHED ? "brush(hatch" + std::to_string(b->hatch) + "," : "brush(solid,";
      Put(out, Hex{b->color});
      return out + ")";
    }
    case Kind::kFont: {
      const LOGFONT& lf = static_cast<Font*>(o)->lf;
      return "font(" + std::to_string(lf.lfHeight) + "," + std::to_string(lf.lfWeight) + "," +
             std::to_string(lf.lfItalic) + "," + std::to_string(lf.lfUnderline) + "," +
             std::to_string(lf.lfStrikeOut) + "," + std::string(lf.lfFaceName) + ")";
    }
    case Kind::kBitmap: {
      auto* b = static_cast<Bitmap*>(o);
      return "bitmap(" + std::to_string(b->image.width()) + "x" + std::to_string(b->image.height()) +
             "x" + std::to_string(b->bpp) + ")";
    }
    case Kind::kRegion: {
      // Only the bounding box is written, so two regions of different shape but with the same box
      // read alike in the log.
      const RECT r = RectEdges(static_cast<Region*>(o)->region.boundingRect());
      return "region(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
             std::to_string(r.right) + "," + std::to_string(r.bottom) + ")";
    }
    case Kind::kPalette:
      return "palette(" + std::to_string(static_cast<Palette*>(o)->entries.size()) + ")";
  }
  return "?";
}

}  // namespace kelto::ui
