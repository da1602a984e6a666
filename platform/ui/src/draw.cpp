// Lines, shapes, fills, blocks of pixels with raster operations, and
// scrolling pixels. Shapes are found as sets of pixels (thin lines by the
// classic midpoint walk, the rest through a coverage mask drawn without
// antialiasing) and then painted pixel by pixel with the pen's or brush's
// colour through the DC's binary raster operation, inside the clip region.

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/sys/last_error.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/record.h"

namespace kelto::ui {
namespace {

// The colour of a brush or pen at each pixel.
struct Paint {
  bool none = false;
  bool solid = true;
  uint32_t color = 0xFF000000u;
  QImage pattern;               // 8 by 8, mapped colours
  std::array<uint8_t, 8> on{};  // hatch: rows of the lines (bit x), the rest is background
  bool hatch = false;
  bool hatch_opaque = false;
  uint32_t back = 0xFFFFFFFFu;
  QPoint org;  // brush origin in image coordinates

  // False where a hatch brush leaves the pixel alone.
  bool At(int x, int y, uint32_t* c) const {
    if (solid) {
      *c = color;
      return true;
    }
    const int px = ((x - org.x()) % 8 + 8) % 8, py = ((y - org.y()) % 8 + 8) % 8;
    if (hatch) {
      if ((on[py] >> px) & 1) {
        *c = color;
        return true;
      }
      *c = back;
      return hatch_opaque;
    }
    *c = pattern.pixel(px, py) | 0xFF000000u;
    return true;
  }
};

Paint SolidPaint(uint32_t c) {
  Paint p;
  p.color = c;
  return p;
}

Paint BrushPaint(DeviceContext* dc, Brush* b) {
  Paint p;
  if (b == nullptr || b->style == BS_NULL) {
    p.none = true;
    return p;
  }
  p.org = QPoint(dc->s.brush_org.x, dc->s.brush_org.y) + dc->origin;
  if (b->sys_index >= 0) return SolidPaint(Ink(dc, GetSysColor(b->sys_index)));
  if (b->style == BS_SOLID) return SolidPaint(Ink(dc, b->color));
  p.solid = false;
  if (b->style == BS_HATCHED) {
    p.hatch = true;
    p.color = Ink(dc, b->color);
    p.back = Ink(dc, dc->s.bk);
    p.hatch_opaque = dc->s.bk_mode == OPAQUE;
    for (int y = 0; y < 8; ++y) {
      uint8_t row = 0;
      for (int x = 0; x < 8; ++x) {
        bool set = false;
        switch (b->hatch) {
          case HS_HORIZONTAL: set = y == 3; break;
          case HS_VERTICAL: set = x == 3; break;
          case HS_FDIAGONAL: set = x == y; break;
          case HS_BDIAGONAL: set = x + y == 7; break;
          case HS_CROSS: set = x == 3 || y == 3; break;
          case HS_DIAGCROSS: set = x == y || x + y == 7; break;
        }
        if (set) row |= static_cast<uint8_t>(1 << x);
      }
      p.on[y] = row;
    }
    return p;
  }
  p.pattern = QImage(8, 8, QImage::Format_RGB32);
  const uint32_t fore = Ink(dc, dc->s.text), back = Ink(dc, dc->s.bk);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint32_t c = b->pattern.pixel(x, y) | 0xFF000000u;
      uint32_t v;
      if (b->mono) {
        v = c == 0xFF000000u ? fore : back;
      } else {
        v = Ink(dc, FromArgb(c));
      }
      p.pattern.setPixel(x, y, v);
    }
  }
  return p;
}

Paint PenPaint(DeviceContext* dc) {
  Pen* pen = dc->s.pen;
  if (pen == nullptr || pen->style == PS_NULL) {
    Paint p;
    p.none = true;
    return p;
  }
  return SolidPaint(Ink(dc, pen->color));
}

inline uint32_t* PixelAt(QImage* img, int x, int y) {
  return reinterpret_cast<uint32_t*>(img->scanLine(y)) + x;
}

// Paints every pixel of `area` (image coordinates, already clipped).
void FillArea(QImage* img, const QRegion& area, const Paint& paint, int rop2) {
  if (paint.none) return;
  for (const QRect& r : area) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
      uint32_t* line = PixelAt(img, 0, y);
      if (paint.solid && rop2 == R2_COPYPEN) {
        std::fill(line + r.left(), line + r.right() + 1, paint.color);
        continue;
      }
      for (int x = r.left(); x <= r.right(); ++x) {
        uint32_t c;
        if (paint.At(x, y, &c)) line[x] = Rop2(rop2, c, line[x]) | 0xFF000000u;
      }
    }
  }
}

// Paints the pixels a mask covers; the mask's (0, 0) lies at `at` in the image.
void FillMask(QImage* img, const QRegion& clip, const QImage& mask, QPoint at, const Paint& paint,
              int rop2) {
  if (paint.none) return;
  const QRegion area = clip & QRect(at, mask.size());
  for (const QRect& r : area) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
      const auto* m = reinterpret_cast<const uint32_t*>(mask.constScanLine(y - at.y()));
      uint32_t* line = PixelAt(img, 0, y);
      for (int x = r.left(); x <= r.right(); ++x) {
        if ((m[x - at.x()] >> 24) == 0) continue;
        uint32_t c;
        if (paint.At(x, y, &c)) line[x] = Rop2(rop2, c, line[x]) | 0xFF000000u;
      }
    }
  }
}

// A mask for `bounds` (image coordinates) drawn by `draw` with coordinates of
// the image: pixels whose centres the shape covers.
template <class F>
void MaskAndFill(DeviceContext* dc, QImage* img, QRect bounds, const Paint& paint, F draw) {
  const QRegion clip = ClipRegion(dc);
  bounds = bounds.intersected(clip.boundingRect());
  if (bounds.isEmpty() || paint.none) return;
  QImage mask(bounds.size(), QImage::Format_ARGB32_Premultiplied);
  mask.fill(0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.translate(-bounds.topLeft());
    draw(p);
  }
  FillMask(img, clip, mask, bounds.topLeft(), paint, dc->s.rop2);
}

// The pixels of a one-pixel line from a to b, without b, that fall inside
// `bounds`, each with its index along the whole line (dashes keep their phase
// however much of the line lies outside). The midpoint walk's k-th pixel is
// computed directly: the major axis moves every step and the minor one has
// moved floor((2k * minor + major) / (2 * major)) times, so only the part of
// the line inside `bounds` is visited; a line across the coordinate space
// costs no more than the pixels it can paint.
template <class F>
void WalkLine(QPoint a, QPoint b, const QRect& bounds, F put) {
  const int64_t dx = std::abs(int64_t{b.x()} - a.x()), dy = std::abs(int64_t{b.y()} - a.y());
  const int64_t sx = a.x() < b.x() ? 1 : -1, sy = a.y() < b.y() ? 1 : -1;
  const bool x_major = dx >= dy;
  const int64_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
  if (major == 0 || bounds.isEmpty()) return;
  const int64_t maj0 = x_major ? a.x() : a.y(), min0 = x_major ? a.y() : a.x();
  const int64_t maj_s = x_major ? sx : sy, min_s = x_major ? sy : sx;
  const int64_t maj_lo = x_major ? bounds.left() : bounds.top();
  const int64_t maj_hi = x_major ? bounds.right() : bounds.bottom();
  const int64_t min_lo = x_major ? bounds.top() : bounds.left();
  const int64_t min_hi = x_major ? bounds.bottom() : bounds.right();
  auto moved = [&](int64_t k) {
    return static_cast<int64_t>((__int128{2} * k * minor + major) / (2 * major));
  };

  // Steps whose major coordinate is inside.
  int64_t first = 0, last = major - 1;
  if (maj_s > 0) {
    first = std::max(first, maj_lo - maj0);
    last = std::min(last, maj_hi - maj0);
  } else {
    first = std::max(first, maj0 - maj_hi);
    last = std::min(last, maj0 - maj_lo);
  }
  if (first > last) return;
  // Steps whose minor coordinate is inside: the minor offset grows with k, so
  // the inside steps are one run, found by bisection.
  const int64_t need_lo = min_s > 0 ? min_lo - min0 : min0 - min_hi;  // offsets allowed
  const int64_t need_hi = min_s > 0 ? min_hi - min0 : min0 - min_lo;
  if (need_hi < 0) return;
  auto lowest = [&](int64_t lo, int64_t hi, auto ok) {  // first k in [lo, hi] with ok(k), or hi + 1
    while (lo <= hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (ok(mid)) {
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  first = lowest(first, last, [&](int64_t k) { return moved(k) >= need_lo; });
  last = lowest(first, last, [&](int64_t k) { return moved(k) > need_hi; }) - 1;
  for (int64_t k = first; k <= last; ++k) {
    const int64_t p = maj0 + maj_s * k, q = min0 + min_s * moved(k);
    const int x = static_cast<int>(x_major ? p : q), y = static_cast<int>(x_major ? q : p);
    put(x, y, k);
  }
}

// Dash patterns of thin styled pens, in pixels: on, off, on, off...
const std::vector<int>& DashOf(UINT style) {
  static const std::vector<int> dash{18, 6}, dot{3, 3}, dashdot{9, 6, 3, 6},
      dashdotdot{9, 3, 3, 3, 3, 3}, solid{};
  switch (style) {
    case PS_DASH: return dash;
    case PS_DOT: return dot;
    case PS_DASHDOT: return dashdot;
    case PS_DASHDOTDOT: return dashdotdot;
  }
  return solid;
}

bool DashOn(const std::vector<int>& dash, int64_t i) {
  if (dash.empty()) return true;
  int period = 0;
  for (int d : dash) period += d;
  auto at = static_cast<int>(i % period);
  for (size_t k = 0; k < dash.size(); ++k) {
    if (at < dash[k]) return k % 2 == 0;
    at -= dash[k];
  }
  return true;
}

int PenWidth(DeviceContext* dc) {
  Pen* pen = dc->s.pen;
  if (pen == nullptr) return 1;
  // No wider than the coordinate space: any wider covers the same pixels,
  // and the outline's bounds stay inside the int range.
  const double w = std::round(pen->width * ScaleX(dc->s));
  return static_cast<int>(std::clamp(w, 1.0, static_cast<double>(kCoordinateLimit)));
}

// Device points (DC device coordinates) of a list of logical points.
std::vector<QPoint> DevicePoints(DeviceContext* dc, const POINT* points, int count) {
  std::vector<QPoint> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(ToDevice(dc->s, points[i].x, points[i].y));
  return out;
}

// Draws the outline through `pts` (device coordinates) with the pen.
void StrokeDevice(DeviceContext* dc, QImage* img, const std::vector<QPoint>& pts, bool closed) {
  const Paint paint = PenPaint(dc);
  if (paint.none || pts.size() < 2) return;
  const int width = PenWidth(dc);
  const QPoint o = dc->origin;
  if (width <= 1) {
    const QRegion clip = ClipRegion(dc);
    const auto& dash = DashOf(dc->s.pen ? dc->s.pen->style : PS_SOLID);
    const bool gaps = !dash.empty() && dc->s.bk_mode == OPAQUE;
    const uint32_t gap = Ink(dc, dc->s.bk);
    const QRect inside = clip.boundingRect();
    int64_t step = 0;  // pixels walked so far along the outline, for the dashes' phase
    auto segment = [&](QPoint a, QPoint b) {
      WalkLine(a + o, b + o, inside, [&](int x, int y, int64_t k) {
        const bool on = DashOn(dash, step + k);
        if (!on && !gaps) return;
        if (!clip.contains(QPoint(x, y))) return;
        uint32_t* px = PixelAt(img, x, y);
        *px = Rop2(dc->s.rop2, on ? paint.color : gap, *px) | 0xFF000000u;
      });
      step += std::max(std::abs(int64_t{b.x()} - a.x()), std::abs(int64_t{b.y()} - a.y()));
    };
    for (size_t i = 1; i < pts.size(); ++i) segment(pts[i - 1], pts[i]);
    if (closed) segment(pts.back(), pts.front());
    return;
  }
  QRect bounds;
  for (const QPoint& p : pts) bounds |= QRect(p + o, QSize(1, 1));
  bounds.adjust(-width, -width, width, width);
  MaskAndFill(dc, img, bounds, paint, [&](QPainter& p) {
    QPainterPath path;
    path.moveTo(QPointF(pts[0] + o) + QPointF(0.5, 0.5));
    for (size_t i = 1; i < pts.size(); ++i) path.lineTo(QPointF(pts[i] + o) + QPointF(0.5, 0.5));
    if (closed) path.closeSubpath();
    p.strokePath(path, QPen(Qt::white, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  });
}

HBRUSH BrushArg(HBRUSH brush) {
  const auto v = reinterpret_cast<uintptr_t>(brush);
  if (v >= 1 && v <= static_cast<uintptr_t>(COLOR_INFOBK) + 1)
    return GetSysColorBrush(static_cast<int>(v - 1));
  return brush;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines and shapes.

BOOL LineTo(HDC h, int x, int y) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "LineTo", x, y);
  QImage* img = TargetImage(dc);
  const POINT from = dc->s.pos;
  dc->s.pos = POINT{x, y};
  if (img == nullptr) return TRUE;
  StrokeDevice(dc, img, {ToDevice(dc->s, from.x, from.y), ToDevice(dc->s, x, y)}, false);
  TargetChanged(dc);
  return TRUE;
}

BOOL Polyline(HDC h, const POINT* points, int count) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  if (points == nullptr || count < 2) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Rec(dc, "Polyline", Points{points, count});
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  StrokeDevice(dc, img, DevicePoints(dc, points, count), false);
  TargetChanged(dc);
  return TRUE;
}

BOOL Polygon(HDC h, const POINT* points, int count) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  if (points == nullptr || count < 2) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Rec(dc, "Polygon", Points{points, count});
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  const std::vector<QPoint> pts = DevicePoints(dc, points, count);
  QRect bounds;
  for (const QPoint& p : pts) bounds |= QRect(p + dc->origin, QSize(1, 1));
  MaskAndFill(dc, img, bounds, BrushPaint(dc, dc->s.brush), [&](QPainter& p) {
    QPainterPath path;
    path.setFillRule(dc->s.fill == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    path.moveTo(QPointF(pts[0] + dc->origin));
    for (size_t i = 1; i < pts.size(); ++i) path.lineTo(QPointF(pts[i] + dc->origin));
    path.closeSubpath();
    p.fillPath(path, Qt::white);
  });
  StrokeDevice(dc, img, pts, true);
  TargetChanged(dc);
  return TRUE;
}

namespace {

// Rectangle, ellipse and rounded rectangle: the interior with the brush,
// the outline with the pen, both inside [left, right) by [top, bottom).
BOOL Shape(HDC h, const char* name, int left, int top, int right, int bottom, int ew, int eh,
           int kind) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  if (kind == 2) {
    Rec(dc, name, left, top, right, bottom, ew, eh);
  } else {
    Rec(dc, name, left, top, right, bottom);
  }
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  QRect r = ToDevice(dc->s, left, top, right, bottom).translated(dc->origin);
  if (r.width() < 1 || r.height() < 1) return TRUE;
  const Paint brush = BrushPaint(dc, dc->s.brush);
  const Paint pen = PenPaint(dc);
  const int pw = pen.none ? 0 : PenWidth(dc);
  const QRegion clip = ClipRegion(dc);
  const QRectF box(r.left() + 0.5, r.top() + 0.5, r.width() - 1.0, r.height() - 1.0);
  const double rx = ew * ScaleX(dc->s) / 2, ry = eh * ScaleY(dc->s) / 2;
  auto path_of = [&](QRectF b) {
    QPainterPath path;
    if (kind == 0) {
      path.addRect(b);
    } else if (kind == 1) {
      path.addEllipse(b);
    } else {
      path.addRoundedRect(b, rx, ry);
    }
    return path;
  };
  if (kind == 0) {
    // Rectangles exactly: the interior inside the pen, or one pixel less
    // each way (right, bottom) when there is no pen.
    QRect inner = pen.none ? r.adjusted(0, 0, -1, -1) : r.adjusted(pw, pw, -pw, -pw);
    FillArea(img, clip & inner, brush, dc->s.rop2);
    if (!pen.none && pw == 1 && DashOf(dc->s.pen->style).empty()) {
      QRegion frame = QRegion(r) - QRegion(r.adjusted(1, 1, -1, -1));
      FillArea(img, clip & frame, pen, dc->s.rop2);
    } else if (!pen.none) {
      if (dc->s.pen->style == PS_INSIDEFRAME || pw > 1) {
        QRegion frame = QRegion(r) - QRegion(r.adjusted(pw, pw, -pw, -pw));
        FillArea(img, clip & frame, pen, dc->s.rop2);
      } else {
        const QPoint o = dc->origin;
        std::vector<QPoint> pts{r.topLeft() - o, r.topRight() - o, r.bottomRight() - o,
                                r.bottomLeft() - o};
        StrokeDevice(dc, img, pts, true);
      }
    }
    TargetChanged(dc);
    return TRUE;
  }
  const double inset = pw > 1 ? pw / 2.0 : 0.0;
  MaskAndFill(dc, img, r, brush, [&](QPainter& p) {
    p.fillPath(path_of(box.adjusted(inset, inset, -inset, -inset)), Qt::white);
  });
  if (!pen.none) {
    MaskAndFill(dc, img, r, pen, [&](QPainter& p) {
      const QRectF b = box.adjusted(inset, inset, -inset, -inset);
      p.strokePath(path_of(b), QPen(Qt::white, pw > 1 ? pw : 0));
    });
  }
  TargetChanged(dc);
  return TRUE;
}

}  // namespace

BOOL Rectangle(HDC h, int left, int top, int right, int bottom) {
  return Shape(h, "Rectangle", left, top, right, bottom, 0, 0, 0);
}
BOOL Ellipse(HDC h, int left, int top, int right, int bottom) {
  return Shape(h, "Ellipse", left, top, right, bottom, 0, 0, 1);
}
BOOL RoundRect(HDC h, int left, int top, int right, int bottom, int width, int height) {
  return Shape(h, "RoundRect", left, top, right, bottom, width, height, 2);
}

int FillRect(HDC h, const RECT* rect, HBRUSH brush) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return 0;
  Brush* b = ObjectAs<Brush>(BrushArg(brush), Kind::kBrush);
  if (b == nullptr) return 0;
  Rec(dc, "FillRect", rect, Describe(BrushArg(brush)).c_str());
  QImage* img = TargetImage(dc);
  if (img == nullptr) return 1;
  const QRect r =
      ToDevice(dc->s, rect->left, rect->top, rect->right, rect->bottom).translated(dc->origin);
  FillArea(img, ClipRegion(dc) & r, BrushPaint(dc, b), R2_COPYPEN);
  TargetChanged(dc);
  return 1;
}

int FrameRect(HDC h, const RECT* rect, HBRUSH brush) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return 0;
  Brush* b = ObjectAs<Brush>(BrushArg(brush), Kind::kBrush);
  if (b == nullptr) return 0;
  Rec(dc, "FrameRect", rect, Describe(BrushArg(brush)).c_str());
  QImage* img = TargetImage(dc);
  if (img == nullptr) return 1;
  const QRect r =
      ToDevice(dc->s, rect->left, rect->top, rect->right, rect->bottom).translated(dc->origin);
  const QRegion frame = QRegion(r) - QRegion(r.adjusted(1, 1, -1, -1));
  FillArea(img, ClipRegion(dc) & frame, BrushPaint(dc, b), R2_COPYPEN);
  TargetChanged(dc);
  return 1;
}

BOOL InvertRect(HDC h, const RECT* rect) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return FALSE;
  Rec(dc, "InvertRect", rect);
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  const QRect r =
      ToDevice(dc->s, rect->left, rect->top, rect->right, rect->bottom).translated(dc->origin);
  FillArea(img, ClipRegion(dc) & r, SolidPaint(0xFFFFFFFFu), R2_NOT);
  TargetChanged(dc);
  return TRUE;
}

BOOL DrawFocusRect(HDC h, const RECT* rect) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return FALSE;
  Rec(dc, "DrawFocusRect", rect);
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  const QRect r =
      ToDevice(dc->s, rect->left, rect->top, rect->right, rect->bottom).translated(dc->origin);
  const QRegion frame = ClipRegion(dc) & (QRegion(r) - QRegion(r.adjusted(1, 1, -1, -1)));
  // Every other pixel of the frame, inverted: a second call puts it back.
  for (const QRect& q : frame) {
    for (int y = q.top(); y <= q.bottom(); ++y) {
      for (int x = q.left(); x <= q.right(); ++x) {
        if (((x + y) & 1) == 0) *PixelAt(img, x, y) ^= 0x00FFFFFFu;
      }
    }
  }
  TargetChanged(dc);
  return TRUE;
}

BOOL DrawEdge(HDC h, RECT* rect, UINT edge, UINT flags) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return FALSE;
  Rec(dc, "DrawEdge", static_cast<const RECT*>(rect), edge, flags);
  QImage* img = TargetImage(dc);
  RECT r = *rect;
  const QRegion clip = img ? ClipRegion(dc) : QRegion();
  auto line = [&](int l, int t, int w, int hgt, int color) {
    if (img == nullptr || w <= 0 || hgt <= 0) return;
    const QRect q = ToDevice(dc->s, l, t, l + w, t + hgt).translated(dc->origin);
    FillArea(img, clip & q, SolidPaint(Ink(dc, GetSysColor(color))), R2_COPYPEN);
  };
  // Outer edge, then inner edge: top and left in the first colour, bottom
  // and right in the second.
  struct Pass {
    UINT raised, sunken;
    int raised_tl, raised_br, sunken_tl, sunken_br;
  };
  const Pass passes[2] = {
      {BDR_RAISEDOUTER, BDR_SUNKENOUTER, COLOR_3DLIGHT, COLOR_3DDKSHADOW, COLOR_BTNSHADOW,
       COLOR_BTNHIGHLIGHT},
      {BDR_RAISEDINNER, BDR_SUNKENINNER, COLOR_BTNHIGHLIGHT, COLOR_BTNSHADOW, COLOR_3DDKSHADOW,
       COLOR_3DLIGHT}};
  for (const Pass& p : passes) {
    if (!(edge & (p.raised | p.sunken))) continue;
    const int tl = (edge & p.raised) ? p.raised_tl : p.sunken_tl;
    const int br = (edge & p.raised) ? p.raised_br : p.sunken_br;
    const int w = r.right - r.left, hgt = r.bottom - r.top;
    if (flags & BF_BOTTOM) line(r.left, r.bottom - 1, w, 1, br);
    if (flags & BF_RIGHT) line(r.right - 1, r.top, 1, hgt, br);
    if (flags & BF_TOP) line(r.left, r.top, w - ((flags & BF_RIGHT) ? 1 : 0), 1, tl);
    if (flags & BF_LEFT) line(r.left, r.top, 1, hgt - ((flags & BF_BOTTOM) ? 1 : 0), tl);
    if (flags & BF_LEFT) r.left++;
    if (flags & BF_TOP) r.top++;
    if (flags & BF_RIGHT) r.right--;
    if (flags & BF_BOTTOM) r.bottom--;
  }
  if (flags & BF_MIDDLE) line(r.left, r.top, r.right - r.left, r.bottom - r.top, COLOR_BTNFACE);
  if (flags & BF_ADJUST) *rect = r;
  if (img) TargetChanged(dc);
  return TRUE;
}

COLORREF SetPixel(HDC h, int x, int y, COLORREF color) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return CLR_INVALID;
  Rec(dc, "SetPixel", x, y, Hex{color});
  QImage* img = TargetImage(dc);
  if (img == nullptr) return CLR_INVALID;
  const QPoint p = ToDevice(dc->s, x, y) + dc->origin;
  if (!ClipRegion(dc).contains(p)) return CLR_INVALID;
  const uint32_t ink = Ink(dc, color);
  *PixelAt(img, p.x(), p.y()) = ink;
  TargetChanged(dc);
  return FromArgb(ink);
}

COLORREF GetPixel(HDC h, int x, int y) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return CLR_INVALID;
  QImage* img = TargetImage(dc);
  if (img == nullptr) return CLR_INVALID;
  const QPoint p = ToDevice(dc->s, x, y) + dc->origin;
  if (!ClipRegion(dc).contains(p)) return CLR_INVALID;
  return FromArgb(*PixelAt(img, p.x(), p.y()));
}

// ---------------------------------------------------------------------------
// Regions drawn.

BOOL FillRgn(HDC h, HRGN region, HBRUSH brush) {
  DeviceContext* dc = Dc(h);
  auto* r = ObjectAs<Region>(region, Kind::kRegion);
  Brush* b = ObjectAs<Brush>(BrushArg(brush), Kind::kBrush);
  if (dc == nullptr || r == nullptr || b == nullptr) return FALSE;
  Rec(dc, "FillRgn", Describe(region).c_str(), Describe(BrushArg(brush)).c_str());
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  // Region coordinates are logical under MM_TEXT; device ones otherwise.
  const QPoint shift = ToDevice(dc->s, 0, 0);
  FillArea(img, ClipRegion(dc) & r->region.translated(shift + dc->origin), BrushPaint(dc, b),
           R2_COPYPEN);
  TargetChanged(dc);
  return TRUE;
}

BOOL PaintRgn(HDC h, HRGN region) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  return FillRgn(h, region, reinterpret_cast<HBRUSH>(dc->s.brush));
}

BOOL InvertRgn(HDC h, HRGN region) {
  DeviceContext* dc = Dc(h);
  auto* r = ObjectAs<Region>(region, Kind::kRegion);
  if (dc == nullptr || r == nullptr) return FALSE;
  Rec(dc, "InvertRgn", Describe(region).c_str());
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  const QPoint shift = ToDevice(dc->s, 0, 0);
  FillArea(img, ClipRegion(dc) & r->region.translated(shift + dc->origin),
           SolidPaint(0xFFFFFFFFu), R2_NOT);
  TargetChanged(dc);
  return TRUE;
}

BOOL FrameRgn(HDC h, HRGN region, HBRUSH brush, int width, int height) {
  DeviceContext* dc = Dc(h);
  auto* r = ObjectAs<Region>(region, Kind::kRegion);
  Brush* b = ObjectAs<Brush>(BrushArg(brush), Kind::kBrush);
  if (dc == nullptr || r == nullptr || b == nullptr) return FALSE;
  Rec(dc, "FrameRgn", Describe(region).c_str(), Describe(BrushArg(brush)).c_str(), width, height);
  // The frame: the region less itself shrunk by the width and height (the
  // points whose neighbours `width` across and `height` down, either way, are
  // all inside). A negative width or height shrinks nothing and so draws no
  // frame. A stroke at least half the region's extent (computed in 64 bits)
  // leaves no inside; a narrower one moves the region, which lies inside the
  // coordinate space, by less than the space's size, so never past the int
  // range.
  QRegion inner = r->region;
  if (width >= 0 && height >= 0 && !inner.isEmpty()) {
    const QRect box = inner.boundingRect();
    const int64_t left = box.left(), right = box.right(), top = box.top(), bottom = box.bottom();
    if (2 * int64_t{width} >= right - left + 1 || 2 * int64_t{height} >= bottom - top + 1) {
      inner = QRegion();
    } else {
      for (const int dx : {-width, 0, width}) {
        for (const int dy : {-height, 0, height}) inner &= r->region.translated(dx, dy);
      }
    }
  }
  QImage* img = TargetImage(dc);
  if (img == nullptr) return TRUE;
  const QPoint shift = ToDevice(dc->s, 0, 0);
  FillArea(img, ClipRegion(dc) & (r->region - inner).translated(shift + dc->origin),
           BrushPaint(dc, b), R2_COPYPEN);
  TargetChanged(dc);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Blocks of pixels.

namespace {

bool UsesSource(DWORD rop) { return (((rop >> 2) ^ rop) & 0x330000) != 0; }
bool UsesPattern(DWORD rop) { return (((rop >> 4) ^ rop) & 0x0F0000) != 0; }

// One destination pixel's source, converted as the system converts between
// depths: a monochrome source lands in the destination's text colour (black)
// and background colour (white); a colour source on a monochrome target is
// white where it has the source DC's background colour, else black.
struct SourceView {
  const QImage* image = nullptr;
  QImage copy;  // when source and destination are one image
  bool mono = false;
  uint32_t src_bk = 0;
};

}  // namespace

namespace {

BOOL Blt(DeviceContext* dc, const char* name, int x, int y, int w, int hgt, HDC src_h, int sx,
         int sy, int sw, int sh, DWORD rop) {
  const uint8_t code = static_cast<uint8_t>((rop >> 16) & 0xFF);
  QImage* img = TargetImage(dc);
  DeviceContext* src = nullptr;
  SourceView view;
  if (UsesSource(rop)) {
    src = Dc(src_h);
    if (src == nullptr) return FALSE;
    const QImage* simg = TargetImage(src);
    if (simg == nullptr) return img == nullptr ? TRUE : FALSE;
    view.image = simg;
    if (simg == img) {
      view.copy = simg->copy();
      view.image = &view.copy;
    }
    view.mono = src->type == DeviceContext::Type::kMemory && src->s.bitmap &&
                src->s.bitmap->bpp == 1 && !src->s.bitmap->section;
    view.src_bk = ToArgb(src->s.bk & 0xFFFFFF);
  }
  if (img == nullptr) return TRUE;
  const bool dest_mono = dc->type == DeviceContext::Type::kMemory && dc->s.bitmap &&
                         dc->s.bitmap->bpp == 1 && !dc->s.bitmap->section;
  const uint32_t fore = Ink(dc, dc->s.text), back = Ink(dc, dc->s.bk);
  const Paint pattern = UsesPattern(rop) ? BrushPaint(dc, dc->s.brush) : SolidPaint(0xFF000000u);

  // Device corners; a negative extent mirrors.
  const QPoint d0 = ToDevice(dc->s, x, y) + dc->origin;
  const QPoint d1 =
      ToDevice(dc->s, ClampInt(int64_t{x} + w), ClampInt(int64_t{y} + hgt)) + dc->origin;
  QPoint s0, s1;
  if (src != nullptr) {
    s0 = ToDevice(src->s, sx, sy) + src->origin;
    s1 = ToDevice(src->s, ClampInt(int64_t{sx} + sw), ClampInt(int64_t{sy} + sh)) + src->origin;
  }
  const int dw = d1.x() - d0.x(), dh = d1.y() - d0.y();
  const int adw = std::abs(dw), adh = std::abs(dh);
  if (adw == 0 || adh == 0) return TRUE;
  const int ssw = s1.x() - s0.x(), ssh = s1.y() - s0.y();
  const QRect dest_rect(std::min(d0.x(), d1.x()), std::min(d0.y(), d1.y()), adw, adh);
  const QRegion area = ClipRegion(dc) & dest_rect;
  // Source pixel of a destination index (0 = the corner at d0).
  auto source_index = [](int i, int ad, int s_start, int s_ext) {
    const int as = std::abs(s_ext);
    const int t = static_cast<int>(((2 * int64_t{i} + 1) * as) / (2 * int64_t{ad}));
    return s_ext >= 0 ? s_start + t : s_start - 1 - t;
  };
  for (const QRect& r : area) {
    for (int py = r.top(); py <= r.bottom(); ++py) {
      const int iy = dh > 0 ? py - d0.y() : d0.y() - 1 - py;
      const int srow = src ? source_index(iy, adh, s0.y(), ssh) : 0;
      if (src && (srow < 0 || srow >= view.image->height())) continue;
      uint32_t* line = PixelAt(img, 0, py);
      const auto* sline =
          src ? reinterpret_cast<const uint32_t*>(view.image->constScanLine(srow)) : nullptr;
      for (int px = r.left(); px <= r.right(); ++px) {
        uint32_t s = 0;
        if (src) {
          const int ix = dw > 0 ? px - d0.x() : d0.x() - 1 - px;
          const int scol = source_index(ix, adw, s0.x(), ssw);
          if (scol < 0 || scol >= view.image->width()) continue;
          s = sline[scol] | 0xFF000000u;
          if (view.mono && !dest_mono) {
            s = s == 0xFF000000u ? fore : back;
          } else if (!view.mono && dest_mono) {
            s = s == view.src_bk ? 0xFFFFFFFFu : 0xFF000000u;
          }
        }
        uint32_t p = 0xFF000000u;
        if (UsesPattern(rop) && !pattern.none && !pattern.At(px, py, &p)) p = line[px];
        line[px] = Rop3(code, p, s, line[px]);
      }
    }
  }
  (void)name;
  TargetChanged(dc);
  return TRUE;
}

}  // namespace

BOOL PatBlt(HDC h, int x, int y, int width, int height, DWORD rop) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "PatBlt", x, y, width, height, Hex{rop});
  if (UsesSource(rop)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Blt(dc, "PatBlt", x, y, width, height, nullptr, 0, 0, 0, 0, rop);
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int src_x, int src_y,
            DWORD rop) {
  DeviceContext* dc = Dc(dest);
  if (dc == nullptr) return FALSE;
  Rec(dc, "BitBlt", x, y, width, height, src_x, src_y, Hex{rop});
  // The source is as large as the destination in the source's own units.
  int sw = width, sh = height;
  if (DeviceContext* s = UsesSource(rop) ? Dc(src) : nullptr) {
    // Same size in device pixels: the destination's pixels turned into the
    // source's logical units.
    const QPoint a = ToDevice(dc->s, x, y),
                 b = ToDevice(dc->s, ClampInt(int64_t{x} + width), ClampInt(int64_t{y} + height));
    POINT sp[2] = {{0, 0}, {b.x() - a.x(), b.y() - a.y()}};
    const QPoint so = ToDevice(s->s, src_x, src_y);
    sp[0] = POINT{so.x(), so.y()};
    sp[1] = POINT{so.x() + (b.x() - a.x()), so.y() + (b.y() - a.y())};
    DPtoLP(src, sp, 2);
    sw = ClampInt(int64_t{sp[1].x} - src_x);
    sh = ClampInt(int64_t{sp[1].y} - src_y);
  }
  return Blt(dc, "BitBlt", x, y, width, height, src, src_x, src_y, sw, sh, rop);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int src_x, int src_y,
                int src_width, int src_height, DWORD rop) {
  DeviceContext* dc = Dc(dest);
  if (dc == nullptr) return FALSE;
  Rec(dc, "StretchBlt", x, y, width, height, src_x, src_y, src_width, src_height, Hex{rop});
  return Blt(dc, "StretchBlt", x, y, width, height, src, src_x, src_y, src_width, src_height,
             rop);
}

// ---------------------------------------------------------------------------
// Scrolling pixels.

BOOL ScrollDC(HDC h, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN update,
              RECT* uncovered) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  Rec(dc, "ScrollDC", dx, dy, scroll, clip);
  Region* out = update != nullptr ? ObjectAs<Region>(update, Kind::kRegion) : nullptr;
  if (update != nullptr && out == nullptr) return FALSE;
  QImage* img = TargetImage(dc);
  const QRegion dc_clip = img ? ClipRegion(dc) : QRegion();
  const QRect all = dc_clip.boundingRect();
  auto device = [&](const RECT* r) {
    return ToDevice(dc->s, r->left, r->top, r->right, r->bottom).translated(dc->origin);
  };
  const QRect area_scroll = scroll ? device(scroll) : all;
  const QRegion limit = (clip ? QRegion(device(clip)) : QRegion(all)) & dc_clip;
  const QPoint shift = ToDevice(dc->s, dx, dy) - ToDevice(dc->s, 0, 0);
  const QRegion source = limit & area_scroll;
  const QRegion moved = source.translated(shift) & limit;
  if (img != nullptr && !moved.isEmpty()) {
    const QImage copy = img->copy();
    for (const QRect& r : moved) {
      for (int y = r.top(); y <= r.bottom(); ++y) {
        const auto* from =
            reinterpret_cast<const uint32_t*>(copy.constScanLine(y - shift.y())) - shift.x();
        std::memcpy(PixelAt(img, r.left(), y), from + r.left(),
                    static_cast<size_t>(r.width()) * 4);
      }
    }
    TargetChanged(dc);
  }
  const QRegion uncovered_region = (limit & area_scroll) - moved;
  const QRegion in_dc = uncovered_region.translated(-dc->origin);
  if (out != nullptr) out->region = in_dc;
  if (uncovered != nullptr) {
    const RECT b = RectEdges(in_dc.boundingRect());
    POINT p[2] = {{b.left, b.top}, {b.right, b.bottom}};
    if (in_dc.isEmpty()) p[0] = p[1] = POINT{0, 0};
    DPtoLP(h, p, 2);
    *uncovered = RECT{std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y),
                      std::max(p[0].x, p[1].x), std::max(p[0].y, p[1].y)};
  }
  return TRUE;
}

int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN update,
                   RECT* uncovered, UINT flags) {
  auto w = Get(hwnd);
  if (!w) return ERROR;
  HDC h = GetDC(hwnd);
  if (h == nullptr) return ERROR;
  HRGN rgn = update != nullptr ? update : CreateRectRgn(0, 0, 0, 0);
  if (!ScrollDC(h, dx, dy, scroll, clip, rgn, uncovered)) {
    if (rgn != update) DeleteObject(rgn);
    ReleaseDC(hwnd, h);
    return ERROR;
  }
  ReleaseDC(hwnd, h);
  // What was waiting to be painted inside the scrolled area moves with it.
  QRect area(0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top);
  if (scroll) area &= SpanRect(scroll->left, scroll->top, scroll->right, scroll->bottom);
  QRegion limit(area);
  if (clip) limit &= SpanRect(clip->left, clip->top, clip->right, clip->bottom);
  const QRegion pending = w->update & limit;
  // Moved past the coordinate space, it is outside the client area.
  QRegion moved = pending;
  if (!MoveRegion(&moved, dx, dy)) moved = QRegion();
  w->update = (w->update - pending) | (moved & limit);
  if (flags & SW_INVALIDATE) InvalidateRgn(hwnd, rgn, (flags & SW_ERASE) ? TRUE : FALSE);
  RECT box;
  const int kind = GetRgnBox(rgn, &box);
  if (rgn != update) DeleteObject(rgn);
  return kind;
}

}  // namespace kelto::ui
