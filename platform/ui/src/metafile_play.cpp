// Playing a Windows metafile into a DC. The records are outside bytes: each
// parameter is read through a view that knows the record's length, so that a
// short record is an error and never a read past it; objects are looked up in
// the table that the header sizes.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/metafile_internal.h"

namespace kelto::ui {
namespace {

// One record's parameters.
class Params {
 public:
  // The view starts after the size and function words and counts only parameters. It borrows the
  // bytes and must not outlive them.
  Params(const uint8_t* p, size_t words) : p_(p), words_(words) {}
  size_t words() const { return words_; }
  // The readers below do not check their index. Play asks this first, with the number of words the
  // record must have.
  bool Has(size_t n) const { return n <= words_; }
  uint16_t W(size_t i) const { return static_cast<uint16_t>(p_[2 * i] | (p_[2 * i + 1] << 8)); }
  // Coordinates are signed words: 0xFFFF reads as -1, where W gives 65535.
  int S(size_t i) const { return static_cast<int16_t>(W(i)); }
  // The index counts words, not double words: D(3) takes words 3 and 4, the low one first.
  uint32_t D(size_t i) const { return W(i) | (static_cast<uint32_t>(W(i + 1)) << 16); }
  const uint8_t* Bytes(size_t word) const { return p_ + 2 * word; }
  // What is left from a word to the end: in a record of 12 parameter words, 4 bytes from word 10,
  // and 0 from word 13 instead of a wrapped difference.
  size_t BytesFrom(size_t word) const { return word <= words_ ? 2 * (words_ - word) : 0; }

 private:
  const uint8_t* p_;
  size_t words_;
};

// Holds the DC's state for the length of one playback. Setup and cleanup sit in the constructor
// and destructor, so that a playback broken off by a bad record puts the DC back too.
class Player {
 public:
  Player(HDC dc, uint16_t objects) : dc_(dc), objects_(objects, nullptr) {
    // Noted before any record runs, so the destructor can select the DC's own objects again.
    pen_ = GetCurrentObject(dc, OBJ_PEN);
    brush_ = GetCurrentObject(dc, OBJ_BRUSH);
    font_ = GetCurrentObject(dc, OBJ_FONT);
    palette_ = GetCurrentObject(dc, OBJ_PAL);
    // This level is the floor for the metafile's own restores and the one the destructor goes back
    // to. A result of 0 means nothing was saved, and then the restore is skipped.
    level_ = SaveDC(dc);
    depth_ = level_;
  }

  ~Player() {
    // Back to the DC's own objects and state, then the metafile's objects go.
    if (level_ > 0) RestoreDC(dc_, level_);
    // Selected by hand as well, which covers a DC whose state could not be saved. It has to come
    // before the deletes below, because an object that is still selected cannot be deleted.
    SelectObject(dc_, pen_);
    SelectObject(dc_, brush_);
    SelectObject(dc_, font_);
    SelectPalette(dc_, static_cast<HPALETTE>(palette_), FALSE);
    for (HGDIOBJ o : objects_) {
      if (o != nullptr) DeleteObject(o);
    }
  }

  // False for a record too short for what it says.
  bool Play(uint16_t function, const Params& p);

 private:
  // Takes ownership of the object: it goes into the table or is deleted. Later records name
  // objects by index only, so the lowest free slot must be used: with slots 0 to 2 taken and 1
  // deleted, the next object becomes 1. The answer is true in each case, since a full table or a
  // failed creation does not make the record too short.
  bool Put(HGDIOBJ object) {
    if (object == nullptr) return true;  // nothing made: the slot stays free
    for (HGDIOBJ& slot : objects_) {
      if (slot == nullptr) {
        slot = object;
        return true;
      }
    }
    DeleteObject(object);  // no room in the table: the record is left out
    return true;
  }
  // An index outside the table reads as an empty slot, and the select records then do nothing.
  HGDIOBJ At(size_t index) const { return index < objects_.size() ? objects_[index] : nullptr; }

  bool Delete(size_t index) {
    if (index >= objects_.size() || objects_[index] == nullptr) return true;
    HGDIOBJ o = objects_[index];
    // An object still selected is replaced by the stock one of its kind first.
    const DWORD type = GetObjectType(o);
    if (GetCurrentObject(dc_, type) == o) {
      if (type == OBJ_PEN) SelectObject(dc_, GetStockObject(BLACK_PEN));
      if (type == OBJ_BRUSH) SelectObject(dc_, GetStockObject(WHITE_BRUSH));
      if (type == OBJ_FONT) SelectObject(dc_, GetStockObject(SYSTEM_FONT));
      if (type == OBJ_PAL) SelectPalette(dc_, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
    }
    // Saved states of the DC may still hold it; then it stays in the table
    // and goes at the end, when they are restored.
    if (DeleteObject(o)) objects_[index] = nullptr;
    return true;
  }

  // A packed DIB inside the record from `word` on, copied so that it is
  // aligned; false when the header says it is larger than the bytes.
  bool Dib(const Params& p, size_t word, std::vector<uint8_t>* out) {
    const size_t size = p.BytesFrom(word);
    // The smallest DIB header, BITMAPCOREHEADER, takes 12 bytes, so a shorter block cannot be one.
    if (size < 12) return false;
    out->assign(p.Bytes(word), p.Bytes(word) + size);
    size_t info = 0, bits = 0;
    if (!DibSizes(out->data(), &info, &bits)) return false;
    // The info part is tested first, so that the subtraction cannot wrap. With 1000 bytes and an
    // info part of 40, the pixels may take up to 960.
    if (info > size || bits > size - info) return false;
    return true;
  }

  HDC dc_;
  // The slots in the order the metafile numbers them; null marks a free one. The objects in it
  // belong to the player.
  std::vector<HGDIOBJ> objects_;
  // Borrowed from the DC: selected again at the end, never deleted here.
  HGDIOBJ pen_, brush_, font_, palette_;
  int level_ = 0;  // the state saved before the first record
  int depth_ = 0;  // states saved now
};

// Parameters mostly lie in the reverse order of the call's arguments, so word 0 is often the last
// argument. A false ends the whole playback, while the results of drawing calls are not looked at.
bool Player::Play(uint16_t f, const Params& p) {
  auto need = [&](size_t n) { return p.Has(n); };
  switch (f) {
    case META_SAVEDC: {
      const int n = SaveDC(dc_);
      // A failed save gives 0 and must not move the depth, or later relative restores would hit
      // the wrong state.
      if (n > 0) depth_ = n;
      return true;
    }
    case META_RESTOREDC: {
      if (!need(1)) return false;
      // Never below the state the player saved for itself.
      // A positive level counts from the states this playback saved.
      const int target = p.S(0) < 0 ? depth_ + p.S(0) + 1 : level_ + p.S(0);
      // With level_ 3 and two saves by the metafile, depth_ is 5. Then -1 means state 5, -2 means
      // 4, and 1 means 4 as well. A -3 would reach 3, the player's own state, and is passed over
      // without an error.
      if (target > level_ && target <= depth_) {
        RestoreDC(dc_, target);
        // Restoring a state also drops it and those saved after it, so the one below becomes the
        // newest.
        depth_ = target - 1;
      }
      return true;
    }
    case META_SETBKMODE: if (!need(1)) return false; SetBkMode(dc_, p.S(0)); return true;
    case META_SETMAPMODE: if (!need(1)) return false; SetMapMode(dc_, p.S(0)); return true;
    case META_SETROP2: if (!need(1)) return false; SetROP2(dc_, p.S(0)); return true;
    case META_SETPOLYFILLMODE: if (!need(1)) return false; SetPolyFillMode(dc_, p.S(0)); return true;
    case META_SETSTRETCHBLTMODE:
      if (!need(1)) return false;
      SetStretchBltMode(dc_, p.S(0));
      return true;
    // Read unsigned, because the alignment is a set of flags and not a number with a sign.
    case META_SETTEXTALIGN: if (!need(1)) return false; SetTextAlign(dc_, p.W(0)); return true;
    case META_SETBKCOLOR: if (!need(2)) return false; SetBkColor(dc_, p.D(0)); return true;
    case META_SETTEXTCOLOR: if (!need(2)) return false; SetTextColor(dc_, p.D(0)); return true;
    // The record holds y before x, hence the swapped indexes here and in the pair records that
    // follow.
    case META_SETWINDOWORG: if (!need(2)) return false; SetWindowOrgEx(dc_, p.S(1), p.S(0), nullptr); return true;
    case META_SETWINDOWEXT: if (!need(2)) return false; SetWindowExtEx(dc_, p.S(1), p.S(0), nullptr); return true;
    case META_SETVIEWPORTORG: if (!need(2)) return false; SetViewportOrgEx(dc_, p.S(1), p.S(0), nullptr); return true;
    case META_SETVIEWPORTEXT: if (!need(2)) return false; SetViewportExtEx(dc_, p.S(1), p.S(0), nullptr); return true;
    case META_OFFSETWINDOWORG: if (!need(2)) return false; OffsetWindowOrgEx(dc_, p.S(1), p.S(0), nullptr); return true;
    case META_OFFSETVIEWPORTORG: if (!need(2)) return false; OffsetViewportOrgEx(dc_, p.S(1), p.S(0), nullptr); return true;
    case META_SCALEWINDOWEXT:
    case META_SCALEVIEWPORTEXT: {
      if (!need(4)) return false;
      // ydenom, ynum, xdenom, xnum
      if (p.S(0) == 0 || p.S(2) == 0) return true;
      SIZE e{};
      if (f == META_SCALEWINDOWEXT) GetWindowExtEx(dc_, &e); else GetViewportExtEx(dc_, &e);
      // Multiplied in 64 bits, since an extent times a 16 bit factor can pass the range of int. An
      // extent of 1000 with 3 over 2 becomes 1500; the division drops any fraction. A zero
      // denominator has already left the record without effect.
      const int x = static_cast<int>(int64_t{e.cx} * p.S(3) / p.S(2));
      const int y = static_cast<int>(int64_t{e.cy} * p.S(1) / p.S(0));
      if (f == META_SCALEWINDOWEXT) SetWindowExtEx(dc_, x, y, nullptr); else SetViewportExtEx(dc_, x, y, nullptr);
      return true;
    }
    case META_MOVETO: if (!need(2)) return false; MoveToEx(dc_, p.S(1), p.S(0), nullptr); return true;
    case META_LINETO: if (!need(2)) return false; LineTo(dc_, p.S(1), p.S(0)); return true;
    case META_OFFSETCLIPRGN: if (!need(2)) return false; OffsetClipRgn(dc_, p.S(1), p.S(0)); return true;
    case META_EXCLUDECLIPRECT:
    case META_INTERSECTCLIPRECT:
    case META_RECTANGLE:
    case META_ELLIPSE: {
      if (!need(4)) return false;
      const int b = p.S(0), r = p.S(1), t = p.S(2), l = p.S(3);
      if (f == META_EXCLUDECLIPRECT) ExcludeClipRect(dc_, l, t, r, b);
      if (f == META_INTERSECTCLIPRECT) IntersectClipRect(dc_, l, t, r, b);
      if (f == META_RECTANGLE) Rectangle(dc_, l, t, r, b);
      if (f == META_ELLIPSE) Ellipse(dc_, l, t, r, b);
      return true;
    }
    case META_ROUNDRECT:
      if (!need(6)) return false;
      // The stored order is corner height, corner width, bottom, right, top, left.
      RoundRect(dc_, p.S(5), p.S(4), p.S(3), p.S(2), p.S(1), p.S(0));
      return true;
    case META_SETPIXEL:
      if (!need(4)) return false;
      // The colour fills words 0 and 1, so y and x follow in words 2 and 3.
      SetPixel(dc_, p.S(3), p.S(2), p.D(0));
      return true;
    case META_PATBLT:
      if (!need(6)) return false;
      // The raster operation takes the first two words, then come height, width, y and x.
      PatBlt(dc_, p.S(5), p.S(4), p.S(3), p.S(2), p.D(0));
      return true;
    case META_POLYGON:
    case META_POLYLINE: {
      if (!need(1)) return false;
      const size_t n = p.W(0);
      // The count comes from the record, so it is held against the length before anything is
      // allocated or read. Three points need 7 words.
      if (!need(1 + 2 * n)) return false;
      std::vector<POINT> pts(n);
      // Points in a list are stored x first, unlike the single points above.
      for (size_t i = 0; i < n; ++i) pts[i] = POINT{p.S(1 + 2 * i), p.S(2 + 2 * i)};
      if (n >= 2) {
        if (f == META_POLYGON) Polygon(dc_, pts.data(), static_cast<int>(n));
        else Polyline(dc_, pts.data(), static_cast<int>(n));
      }
      return true;
    }
    case META_POLYPOLYGON: {
      if (!need(1)) return false;
      const size_t polys = p.W(0);
      if (!need(1 + polys)) return false;
      // The point counts come first, one word each, then all the points. For two polygons of 3 and
      // 4 points, the points start at word 3 and word 9, and the record needs 17 words.
      size_t at = 1 + polys;
      for (size_t i = 0; i < polys; ++i) {
        const size_t n = p.W(1 + i);
        // Tested polygon by polygon, so those before a short one are already drawn when the record
        // fails.
        if (!need(at + 2 * n)) return false;
        std::vector<POINT> pts(n);
        for (size_t k = 0; k < n; ++k) pts[k] = POINT{p.S(at + 2 * k), p.S(at + 2 * k + 1)};
        if (n >= 2) Polygon(dc_, pts.data(), static_cast<int>(n));
        at += 2 * n;
      }
      return true;
    }
    case META_TEXTOUT: {
      if (!need(1)) return false;
      const size_t count = p.W(0);
      // Text is padded to whole words: 5 characters take 3 words. The position follows the text,
      // so such a record needs 6 words.
      const size_t text_words = (count + 1) / 2;
      if (!need(1 + text_words + 2)) return false;
      // The count sets the length, so that zero bytes inside the text survive and the padding byte
      // is left off.
      const std::string text(reinterpret_cast<const char*>(p.Bytes(1)), count);
      TextOut(dc_, p.S(2 + text_words), p.S(1 + text_words), text.data(), static_cast<int>(count));
      return true;
    }
    case META_EXTTEXTOUT: {
      if (!need(4)) return false;
      const int y = p.S(0), x = p.S(1);
      const size_t count = p.W(2);
      const UINT options = p.W(3);
      size_t at = 4;
      RECT rect{};
      // The rectangle is in the record only when one of these flags is set; otherwise the text
      // starts at word 4. Reading it by any other test would shift the text by four words.
      const bool has_rect = (options & (ETO_OPAQUE | ETO_CLIPPED)) != 0;
      if (has_rect) {
        if (!need(8)) return false;
        // Left, top, right, bottom: the reverse of the order in a rectangle record.
        rect = RECT{p.S(4), p.S(5), p.S(6), p.S(7)};
        at = 8;
      }
      const size_t text_words = (count + 1) / 2;
      if (!need(at + text_words)) return false;
      const std::string text(reinterpret_cast<const char*>(p.Bytes(at)), count);
      at += text_words;
      std::vector<int> dx;
      // No flag is read for the character widths: they are there if enough words are left. Three
      // characters without a rectangle occupy words 4 and 5, so widths are taken from a record of
      // at least 9 words. With fewer, the text is drawn with the font's own spacing.
      if (count > 0 && p.Has(at + count)) {
        dx.resize(count);
        for (size_t i = 0; i < count; ++i) dx[i] = p.S(at + i);
      }
      ExtTextOut(dc_, x, y, options, has_rect ? &rect : nullptr, text.data(),
                 static_cast<UINT>(count), dx.empty() ? nullptr : dx.data());
      return true;
    }
    case META_CREATEPENINDIRECT: {
      if (!need(5)) return false;
      LOGPEN lp{p.W(0), POINT{p.S(1), p.S(2)}, p.D(3)};
      // An unknown style falls back to a solid line, so that the slot still gets a usable pen.
      if (lp.lopnStyle > PS_INSIDEFRAME) lp.lopnStyle = PS_SOLID;
      return Put(CreatePenIndirect(&lp));
    }
    case META_CREATEBRUSHINDIRECT: {
      if (!need(4)) return false;
      LOGBRUSH lb{p.W(0), p.D(1), p.W(3)};
      // Pattern brushes come in records of their own.
      if (lb.lbStyle != BS_NULL && lb.lbStyle != BS_HATCHED) lb.lbStyle = BS_SOLID;
      if (lb.lbStyle == BS_HATCHED && lb.lbHatch > HS_DIAGCROSS) lb.lbHatch = HS_CROSS;
      return Put(CreateBrushIndirect(&lb));
    }
    case META_CREATEFONTINDIRECT: {
      if (!need(9)) return false;
      LOGFONT lf{};
      lf.lfHeight = p.S(0);
      lf.lfWidth = p.S(1);
      lf.lfEscapement = p.S(2);
      lf.lfOrientation = p.S(3);
      lf.lfWeight = p.S(4);
      // Words 5 to 8 each pack two byte fields, the first in the low byte, so they are read as
      // bytes.
      lf.lfItalic = p.Bytes(5)[0];
      lf.lfUnderline = p.Bytes(5)[1];
      lf.lfStrikeOut = p.Bytes(6)[0];
      lf.lfCharSet = p.Bytes(6)[1];
      lf.lfOutPrecision = p.Bytes(7)[0];
      lf.lfClipPrecision = p.Bytes(7)[1];
      lf.lfQuality = p.Bytes(8)[0];
      lf.lfPitchAndFamily = p.Bytes(8)[1];
      // The name may be cut short or missing, so its length comes from the record. One byte of the
      // field is held back for the terminator written below; a terminator inside the record ends
      // the name sooner.
      const size_t face = std::min<size_t>(p.BytesFrom(9), LF_FACESIZE - 1);
      std::memcpy(lf.lfFaceName, p.Bytes(9), face);
      lf.lfFaceName[face] = 0;
      return Put(CreateFontIndirect(&lf));
    }
    case META_CREATEPALETTE: {
      if (!need(2)) return false;
      const size_t n = p.W(1);
      // An entry takes 4 bytes, or two words: 16 entries need 34 words and give a block of 68
      // bytes. A palette without entries is treated as a bad record.
      if (n == 0 || !need(2 + 2 * n)) return false;
      std::vector<uint8_t> block(4 + 4 * n);
      block[0] = 0;
      block[1] = 3;
      block[2] = static_cast<uint8_t>(n);
      block[3] = static_cast<uint8_t>(n >> 8);
      std::memcpy(block.data() + 4, p.Bytes(2), 4 * n);
      auto* lp = reinterpret_cast<LOGPALETTE*>(block.data());
      // Set here and not taken from the record, whose version word is ignored.
      lp->palVersion = 0x300;
      lp->palNumEntries = static_cast<WORD>(n);
      return Put(CreatePalette(lp));
    }
    case META_DIBCREATEPATTERNBRUSH: {
      if (!need(2)) return false;
      std::vector<uint8_t> dib;
      if (!Dib(p, 2, &dib)) return false;
      HBITMAP b = CreateBitmapFromPackedDib(dib.data(), dib.size());
      if (b == nullptr) return false;
      HBRUSH brush = CreatePatternBrush(b);
      // The bitmap serves only to make the brush and is not entered in the table, so it has to be
      // released here.
      DeleteObject(b);
      return Put(brush);
    }
    case META_CREATEPATTERNBRUSH:
    case META_CREATEREGION:
      // Objects this layer does not rebuild still take their slot, so that
      // the indexes after them stay right; they select as nothing.
      return Put(CreateRectRgn(0, 0, 0, 0));
    case META_SELECTOBJECT: {
      if (!need(1)) return false;
      HGDIOBJ o = At(p.W(0));
      // Regions are the placeholders from above. Selecting one into a DC would set its clipping,
      // and an empty region would hide all that follows.
      if (o != nullptr && GetObjectType(o) != OBJ_REGION) SelectObject(dc_, o);
      return true;
    }
    case META_SELECTPALETTE: {
      if (!need(1)) return false;
      HGDIOBJ o = At(p.W(0));
      if (o != nullptr && GetObjectType(o) == OBJ_PAL) SelectPalette(dc_, static_cast<HPALETTE>(o), FALSE);
      return true;
    }
    case META_REALIZEPALETTE: RealizePalette(dc_); return true;
    case META_DELETEOBJECT: if (!need(1)) return false; return Delete(p.W(0));
    case META_STRETCHDIB: {
      // rop, usage, source height, width, y, x, destination height, width, y, x, DIB
      if (!need(11)) return false;
      std::vector<uint8_t> dib;
      if (!Dib(p, 11, &dib)) return false;
      size_t info = 0, bits = 0;
      // Dib has already held these sizes against the record; they are computed again only to find
      // where the pixels start.
      DibSizes(dib.data(), &info, &bits);
      StretchDIBits(dc_, p.S(10), p.S(9), p.S(8), p.S(7), p.S(6), p.S(5), p.S(4), p.S(3),
                    dib.data() + info, reinterpret_cast<const BITMAPINFO*>(dib.data()), p.W(2),
                    p.D(0));
      return true;
    }
    case META_DIBSTRETCHBLT:
    case META_DIBBITBLT: {
      // rop, [source height, width,] y, x, [destination] height, width, y, x, DIB
      const bool stretch = f == META_DIBSTRETCHBLT;
      const size_t fixed = stretch ? 10 : 8;
      if (!need(fixed)) return false;
      const uint32_t rop = p.D(0);
      int sx = 0, sy = 0, sw = 0, sh = 0, dx, dy, dw, dh;
      if (stretch) {
        sh = p.S(2); sw = p.S(3); sy = p.S(4); sx = p.S(5);
        dh = p.S(6); dw = p.S(7); dy = p.S(8); dx = p.S(9);
      } else {
        sy = p.S(2); sx = p.S(3); dh = p.S(4); dw = p.S(5); dy = p.S(6); dx = p.S(7);
        // This record has no source size, because the block is copied at its own size.
        sw = dw;
        sh = dh;
      }
      if (p.words() == fixed || p.words() == fixed + 1) {
        // No source: a pattern block.
        PatBlt(dc_, dx, dy, dw, dh, rop);
        return true;
      }
      std::vector<uint8_t> dib;
      // The DIB follows the fixed words directly, so its start differs between the two records:
      // word 10 or word 8.
      if (!Dib(p, fixed, &dib)) return false;
      size_t info = 0, bits = 0;
      DibSizes(dib.data(), &info, &bits);
      StretchDIBits(dc_, dx, dy, dw, dh, sx, sy, sw, sh, dib.data() + info,
                    reinterpret_cast<const BITMAPINFO*>(dib.data()), DIB_RGB_COLORS, rop);
      return true;
    }
    case META_SETDIBTODEV: {
      // usage, scan count, start scan, y source, x source, height, width, y, x, DIB
      if (!need(9)) return false;
      std::vector<uint8_t> dib;
      if (!Dib(p, 9, &dib)) return false;
      size_t info = 0, bits = 0;
      DibSizes(dib.data(), &info, &bits);
      // Sizes and scan counts are read unsigned, as the call takes them, while the positions keep
      // their sign.
      SetDIBitsToDevice(dc_, p.S(8), p.S(7), p.W(6), p.W(5), p.S(4), p.S(3), p.W(2), p.W(1),
                        dib.data() + info, reinterpret_cast<const BITMAPINFO*>(dib.data()), p.W(0));
      return true;
    }
    default:
      // Records without an effect here (escapes, palette animation, arcs
      // this layer does not draw, text spacing): passed over.
      return true;
  }
}

}  // namespace

BOOL PlayMetaFile(HDC h, HMETAFILE metafile) {
  // Borrowed from the handle, so the metafile must not be deleted until playback is over.
  const std::vector<uint8_t>* bits = MetaFileBits(metafile);
  if (bits == nullptr) return FALSE;
  if (Dc(h) == nullptr) return FALSE;
  MetaHeaderInfo info;
  // Beyond giving the object count and the end, this check is what lets the loop below read
  // without bounds tests: each record up to info.end lies within the data and has at least three
  // words.
  if (!CheckMetaFileBits(bits->data(), bits->size(), &info)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // Made only after both handles and the bits have passed, so a refused call leaves the DC alone.
  // Its destructor runs on each return below.
  Player player(h, info.objects);
  const uint8_t* d = bits->data();
  size_t at = METAHEADER_SIZE;
  while (at < info.end) {
    const uint32_t words = d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (uint32_t{d[at + 3]} << 24);
    const uint16_t function = static_cast<uint16_t>(d[at + 4] | (d[at + 5] << 8));
    // The loop may also stop at info.end, since a metafile can lack its end record.
    if (function == META_EOF) break;
    // The three words of size and function are taken off: a line record of 5 words has 2
    // parameters. When a record fails, what was drawn before it stays, while the DC's state is put
    // back.
    if (!player.Play(function, Params(d + at + 6, words - 3))) {
      sys::SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    at += size_t{words} * 2;
  }
  return TRUE;
}

}  // namespace kelto::ui
