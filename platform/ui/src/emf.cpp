// Enhanced metafiles: checked when they are made from bits, and played into
// a rectangle. The picture's own mapping (its window and viewport, its
// mapping mode) and the frame-to-rectangle mapping are applied here, point by
// point, so that the target keeps its own mapping: what reaches the target is
// in its logical coordinates.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/gdi_internal.h"

namespace kelto::ui {
namespace {

// Record types (stored values).
enum : uint32_t {
  EMR_HEADER = 1,
  EMR_POLYGON = 3,
  EMR_POLYLINE = 4,
  EMR_SETWINDOWEXTEX = 9,
  EMR_SETWINDOWORGEX = 10,
  EMR_SETVIEWPORTEXTEX = 11,
  EMR_SETVIEWPORTORGEX = 12,
  EMR_EOF = 14,
  EMR_SETPIXELV = 15,
  EMR_SETMAPMODE = 17,
  EMR_SETBKMODE = 18,
  EMR_SETPOLYFILLMODE = 19,
  EMR_SETROP2 = 20,
  EMR_SETSTRETCHBLTMODE = 21,
  EMR_SETTEXTALIGN = 22,
  EMR_SETTEXTCOLOR = 24,
  EMR_SETBKCOLOR = 25,
  EMR_MOVETOEX = 27,
  EMR_EXCLUDECLIPRECT = 29,
  EMR_INTERSECTCLIPRECT = 30,
  EMR_SAVEDC = 33,
  EMR_RESTOREDC = 34,
  EMR_SELECTOBJECT = 37,
  EMR_CREATEPEN = 38,
  EMR_CREATEBRUSHINDIRECT = 39,
  EMR_DELETEOBJECT = 40,
  EMR_ELLIPSE = 42,
  EMR_RECTANGLE = 43,
  EMR_ROUNDRECT = 44,
  EMR_LINETO = 54,
  EMR_STRETCHDIBITS = 81,
  EMR_EXTCREATEFONTINDIRECTW = 82,
  EMR_EXTTEXTOUTA = 83,
  EMR_EXTTEXTOUTW = 84,
  EMR_POLYGON16 = 86,
  EMR_POLYLINE16 = 87,
  EMR_POLYPOLYGON16 = 91,
};
inline constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
// The constructor of Player reads header fields up to offset 84, four bytes wide, so 88 bytes
// cover them all and it needs no bounds checks of its own.
inline constexpr size_t kHeaderMin = 88;

std::mutex g_mutex;
// Handles that are alive, kept by address. The set is allocated once and not freed, so it is still
// usable while other statics are being destroyed. Callers hold g_mutex around each use.
std::unordered_set<const void*>& Live() {
  static auto* live = new std::unordered_set<const void*>();
  return *live;
}

struct EnhMetaFile {
  std::vector<uint8_t> bits;
};

// The handle is compared by value with the live set before the cast result is used, so a stale or
// made-up handle is never dereferenced. The lock covers only the lookup: the handle must not be
// deleted while the caller still works with the returned pointer.
EnhMetaFile* Get(HENHMETAFILE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (h != nullptr && Live().count(h) != 0) return reinterpret_cast<EnhMetaFile*>(h);
  sys::SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// Assembles little-endian bytes one at a time, so p may have any alignment. The top byte is
// widened to unsigned first, since shifting it as an int could run into the sign bit. Bounds are
// the caller's business.
uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Walks the records from offset 0, the header being the first of them, and proves that each one
// reached lies inside the data. The playing loop relies on this for its steps. What a record holds
// is not looked at here; Play checks that length by type. Data ending exactly after a record is
// accepted without EMR_EOF.
bool Check(const uint8_t* d, size_t size) {
  if (d == nullptr || size < kHeaderMin) return false;
  if (U32(d) != EMR_HEADER || U32(d + 40) != kEmfSignature) return false;
  const uint32_t header = U32(d + 4);
  if (header < kHeaderMin || header > size || header % 4 != 0) return false;
  size_t at = 0;
  while (at < size) {
    if (size - at < 8) return false;
    const uint32_t n = U32(d + at + 4);
    // The minimum of 8 covers type and size and makes the walk advance; with n = 0 it would never
    // end. Comparing n with the bytes left, instead of adding it to the offset, cannot wrap.
    if (n < 8 || n % 4 != 0 || n > size - at) return false;
    // Tested after the size check, so the end record itself must fit as well. Bytes behind it are
    // not examined, and playback stops at the same place.
    if (U32(d + at) == EMR_EOF) return true;
    at += n;
  }
  return true;
}

// A mapped coordinate as the target takes it: rounded, and inside the int
// range however far the picture's mapping throws it.
LONG Clamp(double v) {
  // Only NaN differs from itself. It would pass through the clamp, and converting it to an integer
  // is undefined; infinities are caught by the clamp.
  if (!(v == v)) return 0;
  return static_cast<LONG>(std::clamp(std::round(v), double{INT32_MIN}, double{INT32_MAX}));
}

// The extent from a to b, inside the int range.
int Span(LONG a, LONG b) {
  // Subtracted in 64 bits, because the two ends may be a full range apart: from INT32_MIN to
  // INT32_MAX is 4294967295, which comes out as INT32_MAX.
  return static_cast<int>(std::clamp<int64_t>(int64_t{b} - a, INT32_MIN, INT32_MAX));
}

// One record's bytes.
struct Rec {
  const uint8_t* p;
  size_t size;
  bool Has(size_t n) const { return n <= size; }
  int32_t I(size_t at) const { return I32(p + at); }
  uint32_t U(size_t at) const { return U32(p + at); }
};

// Plays one picture into one device context. The constructor works out the scale and saves the
// context, Play handles a record at a time in file order, and the destructor puts the context back
// and frees what the picture created.
class Player {
 public:
  Player(HDC dc, const uint8_t* header, const RECT& rect) : dc_(dc) {
    // One slot per handle the header announces, all empty at first. The table does not grow later;
    // Put drops objects whose index lies outside it.
    handles_.resize(U16(header + 56));
    // The frame, in hundredths of a millimetre, in the reference device's
    // pixels; it lands on `rect`.
    const double dev_x = std::max(1, I32(header + 72)), dev_y = std::max(1, I32(header + 76));
    // The lower bound of 1 keeps the divisions below defined when the header holds zero or
    // negative sizes.
    const double mm_x = std::max(1, I32(header + 80)), mm_y = std::max(1, I32(header + 84));
    // With 1920 pixels on 480 mm, a left edge of 1000 (10 mm) gives 1000 * 1920 / 48000 = 40
    // pixels, and a right edge of 11000 gives 440.
    const double fl = I32(header + 24) * dev_x / (mm_x * 100.0);
    const double ft = I32(header + 28) * dev_y / (mm_y * 100.0);
    const double fr = I32(header + 32) * dev_x / (mm_x * 100.0);
    const double fb = I32(header + 36) * dev_y / (mm_y * 100.0);
    ppmm_x_ = dev_x / mm_x;
    ppmm_y_ = dev_y / mm_y;
    // An empty or reversed frame counts as one pixel wide or high, so the scale stays finite.
    const double fw = std::max(1.0, fr - fl), fh = std::max(1.0, fb - ft);
    // Continuing with the frame from 40 to 440 and a rectangle 200 wide, sx_ is 0.5 and ox_ is
    // left - 20, so pixel 40 lands exactly on the left edge. A rectangle with its edges swapped
    // gives a negative scale and mirrors the picture.
    sx_ = (rect.right - rect.left) / fw;
    sy_ = (rect.bottom - rect.top) / fh;
    ox_ = rect.left - fl * sx_;
    oy_ = rect.top - ft * sy_;
    // Remembered so that the destructor can select them back before it deletes the picture's own
    // objects.
    pen_ = GetCurrentObject(dc, OBJ_PEN);
    brush_ = GetCurrentObject(dc, OBJ_BRUSH);
    font_ = GetCurrentObject(dc, OBJ_FONT);
    // Saved before the clip is narrowed, so that restoring this level also removes the clip.
    level_ = SaveDC(dc);
    // The picture draws inside its rectangle.
    IntersectClipRect(dc, rect.left, rect.top, rect.right, rect.bottom);
  }
  // The order matters. Restoring the absolute level also drops saves the picture left open; then
  // the caller's pen, brush and font are selected again, so that none of the objects deleted in
  // the loop is still in use by the context.
  ~Player() {
    if (level_ > 0) RestoreDC(dc_, level_);
    SelectObject(dc_, pen_);
    SelectObject(dc_, brush_);
    SelectObject(dc_, font_);
    for (HGDIOBJ o : handles_) {
      if (o != nullptr) DeleteObject(o);
    }
  }
  // False means the record is too short or contradicts itself, and PlayEnhMetaFile then stops with
  // ERROR_INVALID_DATA. Records with nothing to do, including unknown types, return true.
  bool Play(uint32_t type, const Rec& r);

 private:
  // Window and viewport origins (wo, vo) and extents (we, ve) as the picture last set them; the
  // defaults map one to one. Extents are stored in any mode, but Device replaces them in the modes
  // with a fixed unit.
  struct Mapping {
    int mode = MM_TEXT;
    POINT wo{0, 0}, vo{0, 0};
    SIZE we{1, 1}, ve{1, 1};
  };

  // The picture's logical point in the target's logical coordinates.
  POINT Map(int64_t x, int64_t y) const {
    double dx, dy;
    // Two steps: the picture's mapping leads to reference-device pixels, then the frame's scale
    // and offset lead into the rectangle. Rounding happens only once, at the end.
    Device(x, y, &dx, &dy);
    return POINT{Clamp(ox_ + dx * sx_), Clamp(oy_ + dy * sy_)};
  }
  // Computes (point - window origin) * viewport extent / window extent + viewport origin. In the
  // fixed-unit modes the y extent is negative because y grows upwards there: in MM_LOMETRIC at 4
  // pixels per mm, y = 50 (5 mm) becomes 50 * -4 / 10 = -20.
  void Device(int64_t x, int64_t y, double* dx, double* dy) const {
    const Mapping& m = map_;
    double we_x = m.we.cx, we_y = m.we.cy, ve_x = m.ve.cx, ve_y = m.ve.cy;
    switch (m.mode) {
      case MM_TEXT: we_x = we_y = ve_x = ve_y = 1; break;
      case MM_LOMETRIC: we_x = we_y = 10; ve_x = ppmm_x_; ve_y = -ppmm_y_; break;
      case MM_HIMETRIC: we_x = we_y = 100; ve_x = ppmm_x_; ve_y = -ppmm_y_; break;
      // An inch is 25.4 mm, so 4 pixels per mm make 101.6 pixels for each 100 units here.
      case MM_LOENGLISH: we_x = we_y = 100; ve_x = ppmm_x_ * 25.4; ve_y = -ppmm_y_ * 25.4; break;
      case MM_HIENGLISH: we_x = we_y = 1000; ve_x = ppmm_x_ * 25.4; ve_y = -ppmm_y_ * 25.4; break;
      case MM_TWIPS: we_x = we_y = 1440; ve_x = ppmm_x_ * 25.4; ve_y = -ppmm_y_ * 25.4; break;
      default: break;
    }
    // A window extent of zero from the picture would divide by zero.
    if (we_x == 0) we_x = 1;
    if (we_y == 0) we_y = 1;
    // In doubles: the points, origins and extents are any 32-bit values.
    *dx = (static_cast<double>(x) - m.wo.x) * ve_x / we_x + m.vo.x;
    *dy = (static_cast<double>(y) - m.wo.y) * ve_y / we_y + m.vo.y;
  }
  // Maps a length, not a position: taking the difference of two mapped points cancels the origins.
  // It is measured along y and comes back without its sign, so callers that need one add it again.
  // In MM_TEXT with sy_ at 0.5, both 20 and -20 give 10.
  int ScaleLen(int v) const {
    double x0, y0, x1, y1;
    Device(0, 0, &x0, &y0);
    Device(v, v, &x1, &y1);
    return static_cast<int>(Clamp(std::fabs(y1 - y0) * std::fabs(sy_)));
  }
  // Takes ownership of o. Slot 0 is not handed out, and an object that has no slot is deleted at
  // once, as nothing else would free it. Reusing a slot deletes its former object; a failed
  // creation (null) leaves the slot alone.
  void Put(size_t index, HGDIOBJ o) {
    if (o == nullptr) return;
    if (index == 0 || index >= handles_.size()) {
      DeleteObject(o);
      return;
    }
    if (handles_[index] != nullptr) DeleteObject(handles_[index]);
    handles_[index] = o;
  }
  void Points(const Rec& r, bool sixteen, size_t count_at, size_t points_at, std::vector<POINT>* out) {
    const uint32_t n = r.U(count_at);
    out->clear();
    const size_t each = sixteen ? 4 : 8;
    // The min keeps the subtraction from wrapping when the points would start behind the record. A
    // count that does not fit leaves the list empty, so nothing is drawn: 44 bytes with points at
    // 28 hold at most (44 - 28) / 4 = 4 short points.
    if (n > (r.size - std::min(r.size, points_at)) / each) return;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* q = r.p + points_at + i * each;
      // Short coordinates are signed: 0xFFFF is -1, not 65535.
      const int x = sixteen ? static_cast<int16_t>(U16(q)) : I32(q);
      const int y = sixteen ? static_cast<int16_t>(U16(q + 2)) : I32(q + 4);
      out->push_back(Map(x, y));
    }
  }
  void Text(const Rec& r, bool wide);

  HDC dc_;
  std::vector<HGDIOBJ> handles_;
  Mapping map_;
  // One entry per open EMR_SAVEDC, in step with the context's own saves. The constructor's save is
  // not counted here.
  std::vector<Mapping> saved_;
  double sx_ = 1, sy_ = 1, ox_ = 0, oy_ = 0, ppmm_x_ = 1, ppmm_y_ = 1;
  HGDIOBJ pen_, brush_, font_;
  int level_ = 0;
};

// Both text records share one layout and differ only in the width of a character. The string and
// the spacing lie at offsets the record gives, so each is checked against the record's size before
// it is read.
void Player::Text(const Rec& r, bool wide) {
  if (!r.Has(76)) return;
  const POINT at = Map(r.I(36), r.I(40));
  const uint32_t n = r.U(44), off = r.U(48), options = r.U(52), off_dx = r.U(72);
  const size_t unit = wide ? 2 : 1;
  // Dividing the space left by the unit, instead of multiplying n, avoids overflow in the test.
  if (off > r.size || n > (r.size - off) / unit) return;
  std::string text;
  if (wide) {
    std::u16string w(n, u'\0');
    for (uint32_t i = 0; i < n; ++i) w[i] = U16(r.p + off + 2 * i);
    std::string utf8;
    // Each 16-bit unit is encoded as UTF-8 by itself, as the route to code page 1252: U+00E9
    // becomes C3 A9, and U+20AC becomes E2 82 AC.
    for (char16_t c : w) {
      char32_t cp = c;
      if (cp < 0x80) {
        utf8 += static_cast<char>(cp);
      } else if (cp < 0x800) {
        utf8 += static_cast<char>(0xC0 | (cp >> 6));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        utf8 += static_cast<char>(0xE0 | (cp >> 12));
        utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    text = sys::Cp1252FromUtf8(utf8);
  } else {
    text.assign(reinterpret_cast<const char*>(r.p + off), n);
  }
  std::vector<int> dx;
  // Spacing holds one value per character, so it is used only if the converted text still has n
  // bytes; otherwise the values would sit beside the wrong characters. Without it the text is
  // still drawn, with null for the spacing.
  if (off_dx != 0 && off_dx <= r.size && n <= (r.size - off_dx) / 4 && text.size() == n) {
    for (uint32_t i = 0; i < n; ++i) dx.push_back(ScaleLen(I32(r.p + off_dx + 4 * i)));
  }
  RECT rect{};
  const POINT a = Map(r.I(56), r.I(60)), b = Map(r.I(64), r.I(68));
  rect = RECT{a.x, a.y, b.x, b.y};
  const bool has_rect = (options & (ETO_OPAQUE | ETO_CLIPPED)) != 0;
  // Only the opaque and clipped options are passed on, and the rectangle only with one of them.
  ExtTextOut(dc_, at.x, at.y, options & (ETO_OPAQUE | ETO_CLIPPED), has_rect ? &rect : nullptr,
             text.data(), static_cast<UINT>(text.size()), dx.empty() ? nullptr : dx.data());
}

// Mapping records change only map_, so they affect the points that follow and leave the target's
// own mapping alone. Drawing records check their length, map their points and call the matching
// GDI function on dc_.
bool Player::Play(uint32_t type, const Rec& r) {
  switch (type) {
    case EMR_SETWINDOWEXTEX:
      if (!r.Has(16)) return false;
      map_.we = SIZE{r.I(8), r.I(12)};
      return true;
    case EMR_SETWINDOWORGEX:
      if (!r.Has(16)) return false;
      map_.wo = POINT{r.I(8), r.I(12)};
      return true;
    case EMR_SETVIEWPORTEXTEX:
      if (!r.Has(16)) return false;
      map_.ve = SIZE{r.I(8), r.I(12)};
      return true;
    case EMR_SETVIEWPORTORGEX:
      if (!r.Has(16)) return false;
      map_.vo = POINT{r.I(8), r.I(12)};
      return true;
    case EMR_SETMAPMODE:
      if (!r.Has(12)) return false;
      // An unknown mode is ignored and the current one stays.
      if (r.I(8) >= MM_TEXT && r.I(8) <= MM_ANISOTROPIC) map_.mode = r.I(8);
      return true;
    case EMR_SETBKMODE: if (!r.Has(12)) return false; SetBkMode(dc_, r.I(8)); return true;
    case EMR_SETPOLYFILLMODE: if (!r.Has(12)) return false; SetPolyFillMode(dc_, r.I(8)); return true;
    case EMR_SETROP2: if (!r.Has(12)) return false; SetROP2(dc_, r.I(8)); return true;
    case EMR_SETSTRETCHBLTMODE: if (!r.Has(12)) return false; SetStretchBltMode(dc_, r.I(8)); return true;
    case EMR_SETTEXTALIGN: if (!r.Has(12)) return false; SetTextAlign(dc_, r.U(8)); return true;
    case EMR_SETTEXTCOLOR: if (!r.Has(12)) return false; SetTextColor(dc_, r.U(8)); return true;
    case EMR_SETBKCOLOR: if (!r.Has(12)) return false; SetBkColor(dc_, r.U(8)); return true;
    case EMR_MOVETOEX: {
      if (!r.Has(16)) return false;
      // The current position lives in the target, already mapped. A later change of the picture's
      // mapping therefore moves the end of the next line but not its start.
      const POINT p = Map(r.I(8), r.I(12));
      MoveToEx(dc_, p.x, p.y, nullptr);
      return true;
    }
    case EMR_LINETO: {
      if (!r.Has(16)) return false;
      const POINT p = Map(r.I(8), r.I(12));
      LineTo(dc_, p.x, p.y);
      return true;
    }
    case EMR_SETPIXELV: {
      if (!r.Has(20)) return false;
      const POINT p = Map(r.I(8), r.I(12));
      SetPixel(dc_, p.x, p.y, r.U(16));
      return true;
    }
    case EMR_EXCLUDECLIPRECT:
    case EMR_INTERSECTCLIPRECT:
    case EMR_ELLIPSE:
    case EMR_RECTANGLE:
    case EMR_ROUNDRECT: {
      // A rounded rectangle carries its corner sizes at 24 and 28, behind the box the other four
      // types have.
      if (!r.Has(24) || (type == EMR_ROUNDRECT && !r.Has(32))) return false;
      const POINT a = Map(r.I(8), r.I(12)), b = Map(r.I(16), r.I(20));
      if (type == EMR_EXCLUDECLIPRECT) ExcludeClipRect(dc_, a.x, a.y, b.x, b.y);
      if (type == EMR_INTERSECTCLIPRECT) IntersectClipRect(dc_, a.x, a.y, b.x, b.y);
      if (type == EMR_ELLIPSE) Ellipse(dc_, a.x, a.y, b.x, b.y);
      if (type == EMR_RECTANGLE) Rectangle(dc_, a.x, a.y, b.x, b.y);
      if (type == EMR_ROUNDRECT) RoundRect(dc_, a.x, a.y, b.x, b.y, ScaleLen(r.I(24)), ScaleLen(r.I(28)));
      return true;
    }
    case EMR_POLYGON:
    case EMR_POLYLINE:
    case EMR_POLYGON16:
    case EMR_POLYLINE16: {
      if (!r.Has(28)) return false;
      std::vector<POINT> pts;
      Points(r, type == EMR_POLYGON16 || type == EMR_POLYLINE16, 24, 28, &pts);
      // Also the way out for a count that Points refused: nothing is drawn and playback goes on.
      if (pts.size() < 2) return true;
      if (type == EMR_POLYGON || type == EMR_POLYGON16) Polygon(dc_, pts.data(), static_cast<int>(pts.size()));
      else Polyline(dc_, pts.data(), static_cast<int>(pts.size()));
      return true;
    }
    case EMR_POLYPOLYGON16: {
      if (!r.Has(32)) return false;
      const uint32_t polys = r.U(24), total = r.U(28);
      if (polys > (r.size - 32) / 4) return false;
      // The per-polygon counts start at 32 and the points of all polygons follow them, so two
      // polygons put the first point at 40.
      size_t at = 32 + size_t{polys} * 4;
      if (total > (r.size - at) / 4) return false;
      // Summed in 64 bits so that huge counts cannot wrap back below the total. As total is known
      // to fit the record, staying within it keeps each point read below in bounds. Polygons
      // before a bad count have already been drawn.
      uint64_t used = 0;
      for (uint32_t i = 0; i < polys; ++i) {
        const uint32_t n = r.U(32 + 4 * i);
        used += n;
        if (used > total) return false;
        std::vector<POINT> pts;
        for (uint32_t k = 0; k < n; ++k) {
          const uint8_t* q = r.p + at + 4 * k;
          pts.push_back(Map(static_cast<int16_t>(U16(q)), static_cast<int16_t>(U16(q + 2))));
        }
        if (pts.size() >= 2) Polygon(dc_, pts.data(), static_cast<int>(pts.size()));
        at += size_t{n} * 4;
      }
      return true;
    }
    case EMR_SAVEDC:
      SaveDC(dc_);
      // The picture's mapping is not part of the target's state, so it has to be saved beside it.
      saved_.push_back(map_);
      return true;
    case EMR_RESTOREDC: {
      if (!r.Has(12)) return false;
      const int rel = r.I(8);
      // Only relative levels the picture itself saved are honoured; -2 with one save open does
      // nothing. This keeps the constructor's level out of its reach. The negation is done in 64
      // bits because INT32_MIN has no positive int.
      if (rel >= 0 || static_cast<size_t>(-static_cast<int64_t>(rel)) > saved_.size()) return true;
      // The last entry popped wins, which is the mapping of the oldest level being undone.
      for (int i = 0; i < -rel; ++i) {
        map_ = saved_.back();
        saved_.pop_back();
      }
      RestoreDC(dc_, rel);
      return true;
    }
    case EMR_CREATEPEN: {
      if (!r.Has(28)) return false;
      // The width is in the picture's units and is scaled once, on creation, with the mapping then
      // in force.
      LOGPEN lp{r.U(12), POINT{ScaleLen(r.I(16)), 0}, r.U(24)};
      if (lp.lopnStyle > PS_INSIDEFRAME) lp.lopnStyle = PS_SOLID;
      Put(r.U(8), CreatePenIndirect(&lp));
      return true;
    }
    case EMR_CREATEBRUSHINDIRECT: {
      if (!r.Has(24)) return false;
      LOGBRUSH lb{r.U(12), r.U(16), r.U(20)};
      // Other brush kinds are reduced to a solid brush of the record's colour.
      if (lb.lbStyle != BS_NULL && lb.lbStyle != BS_HATCHED) lb.lbStyle = BS_SOLID;
      if (lb.lbStyle == BS_HATCHED && lb.lbHatch > HS_DIAGCROSS) lb.lbHatch = HS_CROSS;
      Put(r.U(8), CreateBrushIndirect(&lb));
      return true;
    }
    case EMR_EXTCREATEFONTINDIRECTW: {
      // The 92 bytes are 28 of fixed fields and 32 UTF-16 units of face name.
      if (!r.Has(12 + 92)) return false;
      const uint8_t* f = r.p + 12;
      LOGFONT lf{};
      // ScaleLen loses the sign, which GDI gives a meaning: negative is character height, positive
      // is cell height. It is put back here, so -20 at half scale becomes -10 and 20 becomes 10.
      lf.lfHeight = -std::abs(ScaleLen(I32(f)));
      if (I32(f) > 0) lf.lfHeight = -lf.lfHeight;
      lf.lfWeight = I32(f + 16);
      lf.lfItalic = f[20];
      lf.lfUnderline = f[21];
      lf.lfStrikeOut = f[22];
      lf.lfCharSet = f[23];
      lf.lfPitchAndFamily = f[27];
      // Stops one short of the field, so the zeroed structure always leaves a terminator.
      for (int i = 0; i < LF_FACESIZE - 1; ++i) {
        const uint16_t c = U16(f + 28 + 2 * i);
        if (c == 0) break;
        lf.lfFaceName[i] = c < 256 ? static_cast<char>(c) : '?';
      }
      Put(r.U(8), CreateFontIndirect(&lf));
      return true;
    }
    case EMR_SELECTOBJECT: {
      if (!r.Has(12)) return false;
      const uint32_t index = r.U(8);
      // The high bit marks a stock object instead of a table slot: 0x80000004 asks for stock
      // object 4.
      if (index & 0x80000000u) {
        HGDIOBJ stock = GetStockObject(static_cast<int>(index & 0x7FFFFFFF));
        if (stock != nullptr && GetObjectType(stock) != OBJ_PAL) SelectObject(dc_, stock);
      } else if (index < handles_.size() && handles_[index] != nullptr) {
        SelectObject(dc_, handles_[index]);
      }
      return true;
    }
    case EMR_DELETEOBJECT: {
      if (!r.Has(12)) return false;
      const uint32_t index = r.U(8);
      if (index >= handles_.size() || handles_[index] == nullptr) return true;
      HGDIOBJ o = handles_[index];
      const DWORD kind = GetObjectType(o);
      // The object is first replaced by a stock one if the context still has it selected, as GDI
      // does not want selected objects deleted.
      if (GetCurrentObject(dc_, kind) == o) {
        if (kind == OBJ_PEN) SelectObject(dc_, GetStockObject(BLACK_PEN));
        if (kind == OBJ_BRUSH) SelectObject(dc_, GetStockObject(WHITE_BRUSH));
        if (kind == OBJ_FONT) SelectObject(dc_, GetStockObject(SYSTEM_FONT));
      }
      // The slot is emptied only on success; otherwise the object stays there and the destructor
      // tries again.
      if (DeleteObject(o)) handles_[index] = nullptr;
      return true;
    }
    case EMR_STRETCHDIBITS: {
      if (!r.Has(80)) return false;
      const uint32_t off_bmi = r.U(48), cb_bmi = r.U(52), off_bits = r.U(56), cb_bits = r.U(60);
      // Each length is compared with what is left behind its offset, which cannot wrap as a sum of
      // the two could.
      if (off_bmi > r.size || cb_bmi > r.size - off_bmi || off_bits > r.size ||
          cb_bits > r.size - off_bits || cb_bmi < 12)
        return false;
      // Copied out so that the info block starts at an aligned address for the BITMAPINFO cast,
      // whatever offset the record gave.
      std::vector<uint8_t> info(r.p + off_bmi, r.p + off_bmi + cb_bmi);
      std::vector<uint8_t> bits(r.p + off_bits, r.p + off_bits + cb_bits);
      size_t need_info = 0, need_bits = 0;
      // The sizes the bitmap header calls for must be covered by the bytes supplied, or
      // StretchDIBits would read past these buffers.
      if (!DibSizes(info.data(), &need_info, &need_bits) || need_info > info.size() ||
          need_bits > bits.size())
        return false;
      const POINT a = Map(r.I(24), r.I(28));
      // The far corner is mapped, not the size, so a flipping mapping yields a negative extent in
      // Span. The sum is made in 64 bits because origin plus size may exceed an int.
      const POINT b = Map(int64_t{r.I(24)} + r.I(72), int64_t{r.I(28)} + r.I(76));
      StretchDIBits(dc_, a.x, a.y, Span(a.x, b.x), Span(a.y, b.y), r.I(32), r.I(36), r.I(40),
                    r.I(44), bits.data(), reinterpret_cast<const BITMAPINFO*>(info.data()), r.U(64),
                    r.U(68));
      return true;
    }
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW:
      if (!r.Has(76)) return false;
      Text(r, type == EMR_EXTTEXTOUTW);
      return true;
    default:
      // Unknown records are passed over, so the rest of the picture still plays.
      return true;
  }
}

}  // namespace

// Keeps its own copy of the data, so the caller may free its buffer. Nothing is registered unless
// Check passes, which is why playback can trust the record sizes. DeleteEnhMetaFile frees the
// result.
HENHMETAFILE SetEnhMetaFileBits(UINT size, const BYTE* data) {
  if (!Check(data, size)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  auto* m = new EnhMetaFile{std::vector<uint8_t>(data, data + size)};
  std::lock_guard<std::mutex> lock(g_mutex);
  Live().insert(m);
  return reinterpret_cast<HENHMETAFILE>(m);
}

UINT GetEnhMetaFileBits(HENHMETAFILE h, UINT size, BYTE* data) {
  EnhMetaFile* m = Get(h);
  if (m == nullptr) return 0;
  const auto n = static_cast<UINT>(m->bits.size());
  // A null buffer asks for the size needed. A buffer that is too small gets nothing copied and
  // yields 0.
  if (data == nullptr) return n;
  if (size < n) {
    sys::SetLastError(122);
    return 0;
  }
  std::memcpy(data, m->bits.data(), n);
  return n;
}

BOOL DeleteEnhMetaFile(HENHMETAFILE h) {
  {
    // Taken out of the table under the lock, so that of two deletes of one
    // handle only one frees it.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (h == nullptr || Live().erase(h) == 0) {
      sys::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  // Freed outside the lock; the handle is already out of the table, so Get no longer finds it.
  delete reinterpret_cast<EnhMetaFile*>(h);
  return TRUE;
}

BOOL PlayEnhMetaFile(HDC dc, HENHMETAFILE h, const RECT* rect) {
  EnhMetaFile* m = Get(h);
  if (m == nullptr || Dc(dc) == nullptr) return FALSE;
  if (rect == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<uint8_t>& d = m->bits;
  // Lives until the function returns, so its destructor restores the context on the failure path
  // as well. What was drawn before a bad record stays.
  Player player(dc, d.data(), *rect);
  // Starts behind the header, whose fields the constructor has already used.
  size_t at = U32(d.data() + 4);
  while (at + 8 <= d.size()) {
    const uint32_t type = U32(d.data() + at), n = U32(d.data() + at + 4);
    // Must come before any step further, since Check did not look at the bytes after this record.
    if (type == EMR_EOF) break;
    if (!player.Play(type, Rec{d.data() + at, n})) {
      sys::SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    at += n;
  }
  return TRUE;
}

}  // namespace kelto::ui
