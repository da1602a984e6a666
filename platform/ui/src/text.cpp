// Fonts and text. A font is realised once per face file and pixel size: the
// glyph of each of the 256 characters of 1252, its advance as whole pixels
// and the text metrics from the face's own tables (head, hhea, OS/2), so that
// measuring and drawing read one table. Glyphs are drawn one by one at the
// positions the widths give, without antialiasing, so that what a caller
// measured is where the pixels land.

#include <QGlyphRun>
#include <QPainter>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/record.h"

namespace kelto::ui {
namespace {

// Turns a logical font into glyph and width tables, then measures and draws with them. FontOf
// finds the RealFont for a DC's font and vertical scale, asking Realise on first use; Realise
// picks a Liberation file, computes the size and caches the result for the whole process.
// Measuring, line breaking and drawing take their widths from that table through LogicalWidth.
// TextOut and ExtTextOut check their arguments and call DrawRun once, while DrawText splits its
// text and calls it per line. RealFont holds device pixels; callers see logical units.
constexpr const char* kFontDir = "/usr/share/fonts/truetype/liberation/";

// Both strings must end together: "Arial" and "Arial Black" agree for five letters and then
// differ, because one has ended.
bool SameFace(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

// Only s is lowered, so part has to be given in lower case.
bool Contains(const std::string& s, const char* part) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(part) != std::string::npos;
}

// The Liberation family for a face name: the three metric-compatible faces
// by name, then what the name or the pitch and family byte suggest.
const char* FamilyFile(const LOGFONT& lf) {
  // The length is bounded because a name may fill its array without a terminating zero.
  const std::string face(lf.lfFaceName, strnlen(lf.lfFaceName, LF_FACESIZE));
  if (SameFace(face.c_str(), "Times New Roman") || SameFace(face.c_str(), "Liberation Serif"))
    return "Serif";
  if (SameFace(face.c_str(), "Arial") || SameFace(face.c_str(), "Liberation Sans")) return "Sans";
  if (SameFace(face.c_str(), "Courier New") || SameFace(face.c_str(), "Liberation Mono"))
    return "Mono";
  if (Contains(face, "courier") || Contains(face, "mono") || Contains(face, "fixed")) return "Mono";
  // A name such as "Sans Serif" contains "serif" too, hence the second look for "sans".
  if (Contains(face, "times") || Contains(face, "roman") || Contains(face, "serif") ||
      Contains(face, "georgia") || Contains(face, "garamond"))
    return Contains(face, "sans") ? "Sans" : "Serif";
  // Here the name has decided nothing. The low two bits hold the pitch and the high four the
  // family; whatever is still open after them becomes Sans.
  if ((lf.lfPitchAndFamily & 0x03) == FIXED_PITCH) return "Mono";
  switch (lf.lfPitchAndFamily & 0xF0) {
    case FF_ROMAN: return "Serif";
    case FF_MODERN: return "Mono";
  }
  return "Sans";
}

// Goes back from the file's family to the face name that GetTextFace reports, so a request for
// Georgia is answered with "Times New Roman".
const char* FaceName(const char* family) {
  if (std::strcmp(family, "Serif") == 0) return "Times New Roman";
  if (std::strcmp(family, "Mono") == 0) return "Courier New";
  return "Arial";
}

// Font tables are big-endian: the bytes 08 00 read as 2048. An offset past the end of a missing or
// short table reads as 0.
int U16(const QByteArray& t, int at) {
  if (at + 2 > t.size()) return 0;
  return (static_cast<uint8_t>(t[at]) << 8) | static_cast<uint8_t>(t[at + 1]);
}
// The bytes FE 4E read as 65102 and become -434 as a signed 16-bit number, the form a descender
// takes.
int S16(const QByteArray& t, int at) { return static_cast<int16_t>(U16(t, at)); }

// The size is an integer so that the map's order does not rest on comparing doubles. Sizes that
// agree to a hundredth of a pixel share one font, whatever height and scale led to them.
struct Key {
  std::string file;
  int pixels_x100;  // em size in hundredths of a pixel
  bool operator<(const Key& o) const {
    return file != o.file ? file < o.file : pixels_x100 < o.pixels_x100;
  }
};

// The largest cell or em a font is realised at, in pixels: a picture's
// largest side.
constexpr double kMaxFontPixels = 32768;

// Guards the cache and the design metrics in Realise. FontOf can reach it while holding a font's
// realised_mutex, so code under this lock must not take a realised_mutex.
std::mutex g_font_mutex;

// The map is never deleted and its fonts sit behind pointers, so references given out by Realise
// stay valid as the map grows and until the process ends.
std::map<Key, std::unique_ptr<RealFont>>& Cache() {
  static auto* cache = new std::map<Key, std::unique_ptr<RealFont>>();
  return *cache;
}

}  // namespace

// Face, pitch and family, weight, italic and height choose the font. Underline and strike-out do
// not take part: DrawRun adds them as bars, so fonts that differ only in those share one entry.
const RealFont& Realise(const LOGFONT& lf, double scale_y) {
  const char* family = FamilyFile(lf);
  const bool bold = lf.lfWeight >= FW_SEMIBOLD;
  const bool italic = lf.lfItalic != 0;
  std::string file = std::string(kFontDir) + "Liberation" + family + "-";
  if (bold && italic) {
    file += "BoldItalic";
  } else if (bold) {
    file += "Bold";
  } else if (italic) {
    file += "Italic";
  } else {
    file += "Regular";
  }
  file += ".ttf";

  // Design metrics come first: they turn a cell height into an em size.
  static std::map<std::string, std::array<int, 8>> design;  // under g_font_mutex
  std::lock_guard<std::mutex> lock(g_font_mutex);
  auto d = design.find(file);
  if (d == design.end()) {
    // The probe's size does not matter, because only its raw tables are read.
    QRawFont probe(QString::fromStdString(file), 100);
    const QByteArray head = probe.fontTable("head"), hhea = probe.fontTable("hhea"),
                     os2 = probe.fontTable("OS/2");
    std::array<int, 8> m{};
    // The floor of 16 keeps later divisions by this value away from zero when the table cannot be
    // read.
    m[0] = std::max(U16(head, 18), 16);  // units per em
    m[1] = U16(os2, 74);                 // usWinAscent
    m[2] = U16(os2, 76);                 // usWinDescent
    m[3] = S16(hhea, 4);                 // ascender
    m[4] = S16(hhea, 6);                 // descender (negative)
    m[5] = S16(hhea, 8);                 // line gap
    m[6] = S16(os2, 2);                  // xAvgCharWidth
    if (U16(os2, 0) >= 3) {
      // Later tables average every glyph; the average the system's code
      // expects is the first definition's: lower-case letters and the space,
      // weighted by their frequency in English text.
      static const int kWeights[27] = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6, 35, 20, 56,
                                       56, 17, 4,  49, 56, 71,  31, 10, 18, 3,  18, 2, 166};
      // At a pixel size equal to the units per em, one pixel is one design unit, so the advances
      // come out in the same units as the other entries.
      QRawFont units(QString::fromStdString(file), m[0], QFont::PreferNoHinting);
      const QList<quint32> glyphs =
          units.glyphIndexesForString(QStringLiteral("abcdefghijklmnopqrstuvwxyz "));
      const QList<QPointF> advances =
          units.advancesForGlyphIndexes(glyphs, QRawFont::UseDesignMetrics);
      // With any other number of advances the table's own average stands.
      if (advances.size() == 27) {
        double sum = 0;
        for (int i = 0; i < 27; ++i) sum += advances[i].x() * kWeights[i];
        // The weights add up to 1000, hence the division: if each advance were 500 units, the sum
        // would be 500000 and the average 500.
        m[6] = static_cast<int>(std::lround(sum / 1000));
      }
    }
    m[7] = U16(hhea, 10);                // advanceWidthMax
    // Without a Windows ascent and descent the hhea values stand in. The descender there is
    // negative, so its sign is turned.
    if (m[1] == 0 && m[2] == 0) {
      m[1] = m[3];
      m[2] = -m[4];
    }
    d = design.emplace(file, m).first;
  }
  const auto& m = d->second;
  const int upem = m[0], win_asc = m[1], win_desc = m[2];
  // Negative heights are the em size, positive ones the cell (ascent plus
  // descent), zero a 12-point default; all scaled by the mapping mode. The
  // pixels are computed in double (INT_MIN has no int magnitude) and kept
  // to the largest side a picture has, so that every metric fits an int.
  int height = lf.lfHeight == 0 ? -16 : lf.lfHeight;
  // A height of -16 at scale 1.5 becomes 24 whole pixels, and a tiny one ends at 1 instead of 0.
  // The default of -16 is 12 points at 96 dots per inch.
  const double scaled =
      std::clamp(std::round(std::fabs(static_cast<double>(height)) * scale_y), 1.0, kMaxFontPixels);
  double em;
  int ascent, descent;
  if (height < 0) {
    em = scaled;
    // The small subtraction stops a whole number with rounding noise from going up a pixel. With
    // 2048 units per em, ascent 1800 and descent 400, an em of 16 gives 14.06, so 15 pixels above
    // the baseline, and 3.1, so 3 below.
    ascent = static_cast<int>(std::ceil(win_asc * em / upem - 1e-9));
    descent = static_cast<int>(std::lround(win_desc * em / upem));
  } else {
    // The cell is split in proportion: with the same design values, a cell of 22 gives an em of 22
    // * 2048 / 2200 = 20.48, an ascent of 18 and a descent of 4. The descent is the remainder, so
    // the two add up to the height asked for.
    em = scaled * upem / (win_asc + win_desc);
    ascent = static_cast<int>(std::lround(scaled * win_asc / (win_asc + win_desc)));
    descent = static_cast<int>(scaled) - ascent;
  }
  const Key key{file, static_cast<int>(std::lround(em * 100))};
  // A new key gets an empty slot, which is filled at the end while the lock is still held.
  auto& slot = Cache()[key];
  if (slot) return *slot;
  auto f = std::make_unique<RealFont>();
  f->raw = QRawFont(QString::fromStdString(file), em, QFont::PreferFullHinting);
  f->face = FaceName(family);
  QString chars;
  for (int c = 0; c < 256; ++c) {
    const char32_t u = sys::UnicodeFrom1252(static_cast<unsigned char>(c));
    // One UTF-16 unit is added per byte value, which keeps the glyph list in step with the 256
    // codes.
    chars += QChar(static_cast<char16_t>(u));
  }
  const QList<quint32> glyphs = f->raw.glyphIndexesForString(chars);
  const QList<QPointF> advances = f->raw.advancesForGlyphIndexes(glyphs);
  int max_width = 0;
  for (int c = 0; c < 256 && c < glyphs.size(); ++c) {
    f->glyph[c] = glyphs[c];
    // Advances are rounded to whole pixels once, here, so adding them up later brings in no
    // further error.
    f->width[c] = c < advances.size() ? static_cast<int>(std::lround(advances[c].x())) : 0;
    max_width = std::max(max_width, f->width[c]);
  }
  TEXTMETRIC& tm = f->tm;
  tm.tmAscent = ascent;
  tm.tmDescent = descent;
  tm.tmHeight = ascent + descent;
  // What the cell has over the em: for the em of 16 above, 15 + 3 - 16 = 2.
  tm.tmInternalLeading = tm.tmHeight - static_cast<int>(std::lround(em));
  // The line gap shrinks by what the Windows cell already has over the hhea one. A gap of 100, a
  // cell of 2200 and an hhea height of 1800 + 350 = 2150 leave 50 units; a negative result counts
  // as none.
  const int external = m[5] - ((win_asc + win_desc) - (m[3] - m[4]));
  tm.tmExternalLeading = std::max(0, static_cast<int>(std::lround(external * em / upem)));
  tm.tmAveCharWidth = static_cast<int>(std::lround(m[6] * em / upem));
  tm.tmMaxCharWidth = std::max(max_width, static_cast<int>(std::lround(m[7] * em / upem)));
  tm.tmWeight = bold ? FW_BOLD : FW_NORMAL;
  tm.tmDigitizedAspectX = 96;
  tm.tmDigitizedAspectY = 96;
  tm.tmFirstChar = 0x20;
  tm.tmLastChar = 0xFF;
  tm.tmDefaultChar = 0x1F;
  tm.tmBreakChar = 0x20;
  tm.tmItalic = italic ? 1 : 0;
  const bool fixed = std::strcmp(family, "Mono") == 0;
  // The system's flag is set for a variable pitch, as its documentation says.
  tm.tmPitchAndFamily = static_cast<BYTE>((fixed ? 0 : TMPF_FIXED_PITCH) | TMPF_VECTOR |
                                          TMPF_TRUETYPE |
                                          (fixed ? FF_MODERN : std::strcmp(family, "Serif") == 0
                                                                   ? FF_ROMAN
                                                                   : FF_SWISS));
  tm.tmCharSet = ANSI_CHARSET;
  // The floors of one pixel keep the bars visible at small sizes and the underline below the
  // baseline.
  f->line = std::max(1, static_cast<int>(std::lround(f->raw.lineThickness())));
  f->underline_pos = std::max(1, static_cast<int>(std::lround(f->raw.underlinePosition())));
  f->strike_pos = std::max(1, static_cast<int>(std::lround(f->raw.xHeight() / 2)));
  slot = std::move(f);
  return *slot;
}

namespace {

Font* CurrentFont(DeviceContext* dc) {
  return dc->s.font != nullptr ? dc->s.font : StockFont(SYSTEM_FONT);
}

// A repeat of the last scale is answered without a lock. Otherwise the font's mutex is taken, the
// scales already realised are searched, and a new entry is added if none matches exactly.
const RealFont& FontOf(DeviceContext* dc) {
  Font* font = CurrentFont(dc);
  const double scale = ScaleY(dc->s);
  // Pairs with the release store below, so the entry is seen complete. Entries are const and held
  // by pointer, so a growing vector does not move them.
  const Font::Realised* last = font->last.load(std::memory_order_acquire);
  if (last != nullptr && last->scale == scale) return *last->real;
  std::lock_guard<std::mutex> lock(font->realised_mutex);
  const Font::Realised* found = nullptr;
  for (const auto& r : font->realised) {
    if (r->scale == scale) found = r.get();
  }
  if (found == nullptr) {
    font->realised.push_back(
        std::make_unique<const Font::Realised>(Font::Realised{scale, &Realise(font->lf, scale)}));
    found = font->realised.back().get();
  }
  font->last.store(found, std::memory_order_release);
  return *found->real;
}

// Widths of a run in logical units (the font's table turned into logical
// units when the mapping mode scales).
int LogicalWidth(DeviceContext* dc, const RealFont& f, unsigned char c) {
  const double sx = ScaleX(dc->s);
  const int w = f.width[c];
  // A width of 7 pixels at scale 2 is 3.5 and rounds to 4 logical units.
  return sx == 1.0 ? w : static_cast<int>(std::lround(w / sx));
}

}  // namespace

// Copies the LOGFONT and opens no font file; FontOf does that when a DC first measures or draws
// with the font.
HFONT CreateFontIndirect(const LOGFONT* lf) {
  if (lf == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto f = std::make_unique<Font>();
  f->lf = *lf;
  f->lf.lfFaceName[LF_FACESIZE - 1] = '\0';
  return static_cast<HFONT>(Register(std::move(f)));
}

HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strike_out, DWORD charset, DWORD out_precision,
                 DWORD clip_precision, DWORD quality, DWORD pitch_and_family, const char* face) {
  LOGFONT lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = static_cast<BYTE>(italic);
  lf.lfUnderline = static_cast<BYTE>(underline);
  lf.lfStrikeOut = static_cast<BYTE>(strike_out);
  lf.lfCharSet = static_cast<BYTE>(charset);
  lf.lfOutPrecision = static_cast<BYTE>(out_precision);
  lf.lfClipPrecision = static_cast<BYTE>(clip_precision);
  lf.lfQuality = static_cast<BYTE>(quality);
  lf.lfPitchAndFamily = static_cast<BYTE>(pitch_and_family);
  // The zeroed structure supplies the terminating zero. A null face leaves the name empty, and
  // then pitch and family decide.
  if (face != nullptr) std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return CreateFontIndirect(&lf);
}

int GetTextMetrics(HDC h, TEXTMETRIC* tm) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || tm == nullptr) return FALSE;
  const RealFont& f = FontOf(dc);
  *tm = f.tm;
  const LOGFONT& lf = CurrentFont(dc)->lf;
  // The shared font knows only regular or bold and nothing of underline or strike-out, so these
  // values come from this font's own LOGFONT.
  tm->tmUnderlined = lf.lfUnderline ? 1 : 0;
  tm->tmStruckOut = lf.lfStrikeOut ? 1 : 0;
  if (lf.lfWeight != FW_DONTCARE) tm->tmWeight = lf.lfWeight;
  const double sy = ScaleY(dc->s);
  // The shared metrics are device pixels: a height of 18 at scale 1.5 is reported as 12.
  if (sy != 1.0) {
    auto to_logical = [sy](LONG v) { return static_cast<LONG>(std::lround(v / sy)); };
    tm->tmHeight = to_logical(tm->tmHeight);
    tm->tmAscent = to_logical(tm->tmAscent);
    tm->tmDescent = to_logical(tm->tmDescent);
    tm->tmInternalLeading = to_logical(tm->tmInternalLeading);
    tm->tmExternalLeading = to_logical(tm->tmExternalLeading);
    tm->tmAveCharWidth = to_logical(tm->tmAveCharWidth);
    tm->tmMaxCharWidth = to_logical(tm->tmMaxCharWidth);
  }
  return TRUE;
}

BOOL GetCharWidth(HDC h, UINT first, UINT last, int* widths) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  // The range includes both ends: 65 to 67 writes three values, and the caller's array has to hold
  // them.
  if (widths == nullptr || first > last || last > 255) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const RealFont& f = FontOf(dc);
  for (UINT c = first; c <= last; ++c)
    widths[c - first] = LogicalWidth(dc, f, static_cast<unsigned char>(c));
  return TRUE;
}

BOOL GetTextExtentPoint(HDC h, const char* text, int count, SIZE* size) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  if (size == nullptr || count < 0 || (text == nullptr && count > 0)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const RealFont& f = FontOf(dc);
  // Tabs and line ends count as ordinary characters here. Zero characters give no width but still
  // the font's full height.
  int64_t width = 0;
  for (int i = 0; i < count; ++i) width += LogicalWidth(dc, f, static_cast<unsigned char>(text[i]));
  TEXTMETRIC tm;
  GetTextMetrics(h, &tm);
  *size = SIZE{ClampInt(width), tm.tmHeight};
  return TRUE;
}

int GetTextFace(HDC h, int size, char* face) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return 0;
  const std::string& name = FontOf(dc).face;
  // Without a buffer the answer is the size needed, 6 for "Arial". A buffer of 4 gets "Ari" and
  // the answer is 4.
  if (face == nullptr) return static_cast<int>(name.size()) + 1;
  if (size <= 0) return 0;
  const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
  std::memcpy(face, name.data(), n);
  face[n] = '\0';
  return static_cast<int>(n) + 1;
}

namespace {

// Draws a run at logical (x, y) with the DC's alignment, each character
// advanced by its width (the caller's or the font's), and answers the run's
// width in logical units. Widths are summed in 64 bits, and a run or a
// position past the int range stops at its end.
int DrawRun(DeviceContext* dc, int x, int y, UINT options, const RECT* rect, const char* text,
            int count, const int* widths) {
  const RealFont& f = FontOf(dc);
  const LOGFONT& lf = CurrentFont(dc)->lf;
  int64_t sum = 0;
  std::vector<int> adv(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    adv[i] = widths ? widths[i] : LogicalWidth(dc, f, static_cast<unsigned char>(text[i]));
    sum += adv[i];
  }
  const int total = ClampInt(sum);
  const UINT align = dc->s.align;
  // With TA_UPDATECP the run starts at the current position and the caller's x and y are ignored.
  if (align & TA_UPDATECP) {
    x = dc->s.pos.x;
    y = dc->s.pos.y;
  }
  int start = x;
  // TA_CENTER has both horizontal bits set, so it doubles as the mask and the result is compared
  // whole. At x = 100 a run 30 wide starts at 70 when right-aligned and at 85 when centred.
  const UINT horizontal = align & TA_CENTER;
  if (horizontal == TA_RIGHT) {
    start = ClampInt(int64_t{x} - total);
  } else if (horizontal == TA_CENTER) {
    start = ClampInt(int64_t{x} - total / 2);
  }
  // Done before the image is looked up, so the position moves even when there is nothing to draw
  // on. Left-aligned text 30 wide at 100 leaves it at 130, where the next run goes on.
  if (align & TA_UPDATECP) {
    dc->s.pos.x = ClampInt(horizontal == TA_RIGHT ? int64_t{x} - total : int64_t{x} + total);
  }

  QImage* img = TargetImage(dc);
  if (img == nullptr) return total;
  const QPoint o = dc->origin;
  const QPoint origin = ToDevice(dc->s, start, y) + o;
  const TEXTMETRIC& tm = f.tm;
  const UINT vertical = align & TA_BASELINE;
  // These metrics come from the shared font in device pixels, not from GetTextMetrics, so they can
  // be added to a device position directly.
  int baseline = origin.y() + tm.tmAscent;
  if (vertical == TA_BASELINE) {
    baseline = origin.y();
  } else if (vertical == TA_BOTTOM) {
    baseline = origin.y() - tm.tmDescent;
  }
  // Glyph positions in device pixels, from the logical advances.
  std::vector<int> px(static_cast<size_t>(count) + 1);
  // Each position is converted from the running logical sum, so rounding errors do not pile up
  // along the run. From 10 with advances 7, 5 and 6 the sums are 10, 17, 22 and 28; the extra
  // entry is the run's end.
  int64_t logical = start;
  for (int i = 0; i <= count; ++i) {
    px[i] = ToDevice(dc->s, ClampInt(logical), y).x() + o.x();
    if (i < count) logical += adv[i];
  }
  QRegion clip = ClipRegion(dc);
  QRect box;
  if (rect != nullptr)
    box = ToDevice(dc->s, rect->left, rect->top, rect->right, rect->bottom).translated(o);
  // Placed before the empty-run return, so a call without text still fills the rectangle. Scan
  // lines are written directly, so the clip region has to lie inside the image. The right and
  // bottom of a QRect are inclusive, hence the + 1 and <=.
  if ((options & ETO_OPAQUE) && rect != nullptr) {
    const QRegion area = clip & box;
    const uint32_t bk = Ink(dc, dc->s.bk);
    for (const QRect& r : area) {
      for (int yy = r.top(); yy <= r.bottom(); ++yy) {
        auto* line = reinterpret_cast<uint32_t*>(img->scanLine(yy));
        std::fill(line + r.left(), line + r.right() + 1, bk);
      }
    }
  }
  if (options & ETO_CLIPPED && rect != nullptr) clip &= box;
  if (count == 0 || clip.isEmpty()) {
    // The rectangle may have been filled above, so the change is reported although no glyph is
    // drawn.
    TargetChanged(dc);
    return total;
  }
  // A mapping mode that mirrors x makes the positions fall, so the two ends are put in order.
  const int left = std::min(px[0], px[count]), right = std::max(px[0], px[count]);
  const QRect cell(left, baseline - tm.tmAscent, right - left, tm.tmHeight);
  QPainter p(img);
  p.setClipRegion(clip);
  if (dc->s.bk_mode == OPAQUE && !(options & ETO_OPAQUE && rect != nullptr))
    p.fillRect(cell, QColor::fromRgb(Ink(dc, dc->s.bk)));
  const QColor ink = QColor::fromRgb(Ink(dc, dc->s.text));
  p.setRenderHint(QPainter::TextAntialiasing, false);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(ink);
  QGlyphRun run;
  run.setRawFont(f.raw);
  QList<quint32> glyphs;
  QList<QPointF> positions;
  glyphs.reserve(count);
  positions.reserve(count);
  for (int i = 0; i < count; ++i) {
    glyphs.append(f.glyph[static_cast<unsigned char>(text[i])]);
    positions.append(QPointF(px[i], baseline));
  }
  run.setGlyphIndexes(glyphs);
  run.setPositions(positions);
  p.drawGlyphRun(QPointF(0, 0), run);
  if (lf.lfUnderline)
    p.fillRect(QRect(left, baseline + f.underline_pos, right - left, f.line), ink);
  if (lf.lfStrikeOut) p.fillRect(QRect(left, baseline - f.strike_pos, right - left, f.line), ink);
  p.end();
  TargetChanged(dc);
  return total;
}

}  // namespace

BOOL TextOut(HDC h, int x, int y, const char* text, int count) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  if (count < 0 || (text == nullptr && count > 0)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Rec(dc, "TextOut", x, y, Text{text, count});
  DrawRun(dc, x, y, 0, nullptr, text, count, nullptr);
  return TRUE;
}

BOOL ExtTextOut(HDC h, int x, int y, UINT options, const RECT* rect, const char* text, UINT count,
                const int* widths) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return FALSE;
  // The count has to fit the int that DrawRun takes.
  if (count > 0x7FFFFFFF || (text == nullptr && count > 0)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int n = static_cast<int>(count);
  Rec(dc, "ExtTextOut", x, y, options, rect, Text{text, n}, Widths{widths, n});
  DrawRun(dc, x, y, options, rect, text, n, widths);
  return TRUE;
}

int DrawText(HDC h, const char* text, int count, RECT* rect, UINT format) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr || rect == nullptr) return 0;
  // Null text becomes zero characters before strlen could see it, and still makes one empty line.
  if (text == nullptr) count = 0;
  if (count < 0) count = static_cast<int>(std::strlen(text));
  Rec(dc, "DrawText", Text{text, count}, static_cast<const RECT*>(rect), format);
  const bool was = dc->recording;
  // Recording is off while the body makes its own calls on this DC; the former value comes back on
  // both ways out.
  dc->recording = false;
  TEXTMETRIC tm;
  GetTextMetrics(h, &tm);
  const RealFont& f = FontOf(dc);
  auto width_of = [&](const std::string& s) -> int {
    int64_t w = 0;
    for (unsigned char c : s) w += LogicalWidth(dc, f, c);
    return ClampInt(w);
  };
  // Lines: broken at line ends, and at spaces with DT_WORDBREAK; '&' marks
  // the next character's underline unless DT_NOPREFIX.
  std::vector<std::string> lines;
  std::vector<int> marks;  // index of the underlined character per line, or -1
  std::string cur;
  int mark = -1;
  const int avail = ClampInt(int64_t{rect->right} - rect->left);
  const int tab = 8 * tm.tmAveCharWidth;
  auto flush = [&]() {
    lines.push_back(cur);
    marks.push_back(mark);
    cur.clear();
    mark = -1;
  };
  for (int i = 0; i < count; ++i) {
    char c = text[i];
    if (!(format & DT_SINGLELINE) && (c == '\r' || c == '\n')) {
      // A CR LF pair is one line end, as is a CR or an LF alone.
      if (c == '\r' && i + 1 < count && text[i + 1] == '\n') ++i;
      flush();
      continue;
    }
    if (!(format & DT_NOPREFIX) && c == '&') {
      // A double '&' puts in one plain '&'. A single one marks the index of the next character, so
      // "Save &As" marks 5; a later mark on the same line replaces it.
      if (i + 1 < count && text[i + 1] == '&') {
        ++i;
      } else {
        mark = static_cast<int>(cur.size());
        continue;
      }
    }
    if (c == '\t' && (format & DT_EXPANDTABS) && tab > 0) {
      // Spaces up to the next stop; a space of no logical width (a mapping
      // mode that shrinks it to nothing) can never reach it: one stands in.
      const int w = width_of(cur);
      // With stops 56 apart, a width of 60 goes on to 112, and so does one of exactly 56.
      const int next = (w / tab + 1) * tab;
      if (LogicalWidth(dc, f, ' ') <= 0) {
        cur += ' ';
        continue;
      }
      while (width_of(cur) < next) cur += ' ';
      continue;
    }
    cur += c;
    if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE) && width_of(cur) > avail) {
      // The line goes back to its last space. When "one two" becomes too wide at its last letter,
      // "one" is flushed, the space is dropped and "two" starts the next line. A word with no
      // space before it runs on past the edge.
      const size_t space = cur.rfind(' ');
      if (space != std::string::npos && space > 0) {
        std::string rest = cur.substr(space + 1);
        cur.erase(space);
        const int m = mark;
        // A mark behind the break moves with the rest: index 4 with the space at 3 becomes 4 - 3 -
        // 1 = 0 on the next line, and the flushed line gets -1.
        mark = m > static_cast<int>(space) ? -1 : m;
        flush();
        cur = rest;
        mark = m > static_cast<int>(space) ? m - static_cast<int>(space) - 1 : -1;
      }
    }
  }
  // Flushes what follows the last line end, even when that is nothing, so "a" with a line end
  // after it counts as two lines.
  flush();
  const int height = ClampInt(int64_t{tm.tmHeight} * static_cast<int64_t>(lines.size()));
  // Only the right and bottom sides change, and nothing is drawn.
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const std::string& l : lines) widest = std::max(widest, width_of(l));
    rect->right = ClampInt(int64_t{rect->left} + widest);
    rect->bottom = ClampInt(int64_t{rect->top} + height);
    dc->recording = was;
    return height;
  }
  int y = rect->top;
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER) {
      y = ClampInt(int64_t{rect->top} + (int64_t{rect->bottom} - rect->top - tm.tmHeight) / 2);
    } else if (format & DT_BOTTOM) {
      y = ClampInt(int64_t{rect->bottom} - tm.tmHeight);
    }
  }
  const UINT align = dc->s.align;
  // The positions below are left and top edges, so the caller's alignment is set aside,
  // TA_UPDATECP included. SaveDC comes after this and saves the temporary value, so the caller's
  // alignment has to be put back after RestoreDC, not before.
  dc->s.align = TA_LEFT | TA_TOP;
  const int saved_clip = SaveDC(h);
  if (!(format & DT_NOCLIP)) IntersectClipRect(h, rect->left, rect->top, rect->right, rect->bottom);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const int w = width_of(l);
    int x = rect->left;
    if (format & DT_CENTER) {
      x = ClampInt(int64_t{rect->left} + (int64_t{avail} - w) / 2);
    } else if (format & DT_RIGHT) {
      x = ClampInt(int64_t{rect->right} - w);
    }
    DrawRun(dc, x, y, 0, nullptr, l.data(), static_cast<int>(l.size()), nullptr);
    // A '&' at the end of a line marks an index past its last character and draws no underline.
    if (marks[i] >= 0 && marks[i] < static_cast<int>(l.size())) {
      const int ux = ClampInt(int64_t{x} + width_of(l.substr(0, static_cast<size_t>(marks[i]))));
      const int uw = LogicalWidth(dc, f, static_cast<unsigned char>(l[marks[i]]));
      HBRUSH b = CreateSolidBrush(dc->s.text);
      const int64_t under = int64_t{y} + tm.tmAscent;
      // One logical unit high, just below the baseline: with y at 10 and an ascent of 15 it covers
      // 26 to 27.
      RECT u{ux, ClampInt(under + 1), ClampInt(int64_t{ux} + uw), ClampInt(under + 2)};
      FillRect(h, &u, b);
      DeleteObject(b);
    }
    y = ClampInt(int64_t{y} + tm.tmHeight);
  }
  RestoreDC(h, saved_clip);
  dc->s.align = align;
  dc->recording = was;
  return height;
}

}  // namespace kelto::ui
