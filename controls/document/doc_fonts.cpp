// The Document's device context, fonts and mapped drawing.
#include "controls/document/doc_fonts.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "controls/document/document.h"
#include "lib/uiutil/helpers.h"
#include "platform/sys/text1252.h"

namespace kelto::ctl {

namespace {

using namespace kelto::ui;
using text::CharStyleRecord;

// Drawing callers hold the window DC through a use count, select a font by character format and
// draw in view coordinates, which are mapped to the client area here. The DC, the font cache, the
// saved font and the clip region live in DocumentInstance and are shared by nested users.
// Doc_InitFontCache has to run before measuring, since it sets the current entry, and each
// Doc_GetDC needs its own Doc_ReleaseDC. A clip region taken by Doc_IntersectClipRect is handed
// back to Doc_RestoreClip in reverse order.
bool SameFont(const CharStyleRecord& a, const CharStyleRecord& b) {
  return a.attr[0] == b.attr[0] && a.attr[1] == b.attr[1] && a.attr[2] == b.attr[2] && a.attr[3] == b.attr[3] &&
         a.point_size == b.point_size && uiutil::CompareNoCase(a.font_name, b.font_name, sizeof a.font_name) == 0;
}

void FillMetrics(HDC dc, FontCacheEntry& e) {
  uint16_t widths[256] = {};
  uiutil::GetCharWidths(dc, &e.metrics, 0, 255, widths);
  for (int i = 0; i < 256; ++i) e.widths[i] = static_cast<int16_t>(widths[i]);
}

HFONT StockFont() { return static_cast<HFONT>(GetStockObject(ANSI_VAR_FONT)); }

void UseFallback(DocumentInstance& doc) {
  SelectObject(doc.dc, StockFont());
  doc.fonts.current = &doc.fonts.fallback;
}

BYTE Charset(uint8_t stored) {
  switch (stored) {
    case 1:
      return ANSI_CHARSET;
    case 2:
      return OEM_CHARSET;
    case 3:
      return SYMBOL_CHARSET;
    default:
      return DEFAULT_CHARSET;
  }
}

RECT ToClient(const DocumentInstance& doc, const RECT& r) {
  const POINT a = Doc_ViewToClient(doc, r.left, r.top);
  const POINT b = Doc_ViewToClient(doc, r.right, r.bottom);
  return {a.x, a.y, b.x, b.y};
}

}  // namespace

HDC Doc_GetDC(DocumentInstance& doc) {
  if (doc.dc_uses++ == 0) {
    doc.dc = GetDC(doc.window);
    // saved_font changes meaning with each swap: while the DC is held it is the DC's own font, and
    // after the release it is the Document's font, waiting for the next Doc_GetDC.
    if (doc.dc && doc.saved_font) doc.saved_font = SelectObject(doc.dc, doc.saved_font);
  }
  return doc.dc;
}

void Doc_ReleaseDC(DocumentInstance& doc) {
  if (doc.dc_uses == 0) return;
  // The count was raised even if GetDC gave nothing, so it is lowered in any case, while the font
  // swap and the release need a real DC.
  if (--doc.dc_uses == 0 && doc.dc) {
    if (doc.saved_font) doc.saved_font = SelectObject(doc.dc, doc.saved_font);
    ReleaseDC(doc.window, doc.dc);
    doc.dc = nullptr;
  }
}

void Doc_SwapSavedFont(DocumentInstance& doc) {
  if (doc.dc && doc.saved_font) doc.saved_font = SelectObject(doc.dc, doc.saved_font);
}

void Doc_InitFontCache(DocumentInstance& doc) {
  for (FontCacheEntry& e : doc.fonts.entries)
    if (e.font) DeleteObject(e.font);
  doc.fonts.entries.clear();
  doc.fonts.fallback = FontCacheEntry{};
  // The stock font sits outside entries, so the loops that delete cached fonts do not touch it.
  doc.fonts.fallback.font = StockFont();
  if (doc.dc) {
    HGDIOBJ previous = SelectObject(doc.dc, doc.fonts.fallback.font);
    // Re-initialising replaces the Document's font; the DC's own stays saved.
    if (!doc.saved_font) doc.saved_font = previous;
    FillMetrics(doc.dc, doc.fonts.fallback);
  }
  doc.fonts.current = &doc.fonts.fallback;
}

void Doc_FreeFontCache(DocumentInstance& doc) {
  if (doc.dc && doc.saved_font) SelectObject(doc.dc, doc.saved_font);
  // With no saved font left, a later Doc_GetDC or Doc_ReleaseDC swaps nothing, and no deleted font
  // can be selected again.
  doc.saved_font = nullptr;
  for (FontCacheEntry& e : doc.fonts.entries)
    if (e.font) DeleteObject(e.font);
  doc.fonts.entries.clear();
  doc.fonts.current = nullptr;
}

void Doc_SelectFont(DocumentInstance& doc, const CharStyleRecord& f) {
  DocFontCache& cache = doc.fonts;
  if (cache.current && SameFont(f, cache.current->format)) return;
  if (!doc.dc) return;
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (!SameFont(f, it->format)) continue;
    // Splicing moves the list node without copying it, so pointers to entries, cache.current among
    // them, stay valid while the order changes.
    cache.entries.splice(cache.entries.begin(), cache.entries, it);
    SelectObject(doc.dc, cache.entries.front().font);
    cache.current = &cache.entries.front();
    return;
  }
  if (SameFont(f, cache.fallback.format)) {
    UseFallback(doc);
    return;
  }
  bool fresh = false;
  if (cache.entries.size() < kDocFontCacheSize) {
    try {
      cache.entries.emplace_front();
      fresh = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!fresh) {
    // Full (or out of memory): the least recently used entry is reused; its
    // font may be the one selected, so the stock font goes in first.
    if (cache.entries.empty()) {
      // This is reached when the first entry could not be allocated: there is nothing to reuse, so
      // the text is drawn in the stock font.
      UseFallback(doc);
      return;
    }
    UseFallback(doc);
    FontCacheEntry& last = cache.entries.back();
    if (last.font) DeleteObject(last.font);
    // Clearing the entry drops the deleted handle, so a failing CreateFont below leaves no stale
    // font behind.
    last = FontCacheEntry{};
    cache.entries.splice(cache.entries.begin(), cache.entries, std::prev(cache.entries.end()));
  }
  FontCacheEntry& e = cache.entries.front();
  e.format = f;
  char face[32] = {};
  // At most 31 characters are copied into 32 zeroed bytes, so the face name is terminated even
  // when the field is full.
  std::copy_n(f.font_name, 31, face);
  // The size is stored in twentieths of a point. 240 gives 12 points, at 96 pixels per inch 12 *
  // 96 / 72 = 16, so the height is -16; the minus sign asks for character height, not cell height.
  const int height = -sys::MulDiv(f.point_size / 20, doc.zoomed_ppi_y, 72);
  e.font = CreateFont(height, 0, 0, 0, f.attr[0] ? 700 : 400, f.attr[1], f.attr[2] == 1 ? 1 : 0, f.attr[3],
                      Charset(f.font_charset), 0, 0, 0, static_cast<DWORD>(f.font_family) << 4, face);
  if (!e.font) {
    // The entry without a font leaves the cache, so the next request for this format tries to make
    // it again.
    cache.entries.pop_front();
    UseFallback(doc);
    return;
  }
  SelectObject(doc.dc, e.font);
  FillMetrics(doc.dc, e);
  cache.current = &e;
}

POINT Doc_ViewToClient(const DocumentInstance& doc, int32_t x, int32_t y) {
  return {doc.text_x + x - doc.view.left, doc.text_y + y - doc.view.top};
}

HRGN Doc_IntersectClipRect(DocumentInstance& doc, const RECT& rect) {
  const RECT clamped{std::max(rect.left, doc.view.left), std::max(rect.top, doc.view.top),
                     std::min(rect.right, doc.view.right), std::min(rect.bottom, doc.view.bottom)};
  const RECT r = ToClient(doc, clamped);
  HRGN previous = doc.clip;
  // A rectangle outside the view comes out of the clamping with its edges crossed; the max turns
  // it into an empty region, which clips everything.
  HRGN region = CreateRectRgn(r.left, r.top, std::max(r.left, r.right), std::max(r.top, r.bottom));
  if (!region) return previous;
  if (previous) CombineRgn(region, region, previous, RGN_AND);
  SelectClipRgn(doc.dc, region);
  doc.clip = region;
  return previous;
}

void Doc_RestoreClip(DocumentInstance& doc, HRGN saved) {
  // SelectClipRgn works with a copy, so Doc_RestoreClip can delete its own region. When narrowing
  // failed, doc.clip still equals saved and must be kept.
  if (doc.clip && doc.clip != saved) DeleteObject(doc.clip);
  SelectClipRgn(doc.dc, saved);
  doc.clip = saved;
}

void Doc_TextOut(DocumentInstance& doc, int32_t x, int32_t y, UINT options, const RECT* rect, const char* text,
                 int32_t count, const int* widths) {
  const POINT at = Doc_ViewToClient(doc, x, y);
  RECT r{};
  if (rect) r = ToClient(doc, *rect);
  const DocWallpaper& wp = doc.wallpaper;
  if (!wp.dc || (doc.display & kDocPrinting) || (options & kDocTextOpaque)) {
    ExtTextOut(doc.dc, at.x, at.y, options & ~kDocTextOpaque, rect ? &r : nullptr, text,
               static_cast<UINT>(count), widths);
    return;
  }
  const int mode = SetBkMode(doc.dc, TRANSPARENT);
  if (rect) {
    if (wp.options & kWallpaperFixed) {
      // The picture stays put: its tiles start at the client origin.
      RECT shown = r;
      shown.left = std::max(shown.left, 0);
      shown.top = std::max(shown.top, 0);
      Wallpaper_Tile(doc.dc, shown, wp, 0, 0);
    } else {
      // The origin passed is the view point that falls on client (0, 0), so the tiles move with
      // the text: with view.top 100 and text_y 4 it is 96.
      Wallpaper_Tile(doc.dc, r, wp, doc.view.left - doc.text_x, doc.view.top - doc.text_y);
    }
  }
  // ETO_OPAQUE is taken out because it would fill the rectangle with the background colour, over
  // the tiles just drawn.
  ExtTextOut(doc.dc, at.x, at.y, options & ~ETO_OPAQUE, rect ? &r : nullptr, text, static_cast<UINT>(count),
             widths);
  SetBkMode(doc.dc, mode);
}

void Doc_PatBlt(DocumentInstance& doc, int32_t x, int32_t y, int32_t width, int32_t height, DWORD rop) {
  const POINT at = Doc_ViewToClient(doc, x, y);
  PatBlt(doc.dc, at.x, at.y, width, height, rop);
}

void Doc_DrawGlyph(DocumentInstance& doc, HIMAGELIST list, int index, int32_t x, int32_t y, UINT style) {
  const POINT at = Doc_ViewToClient(doc, x, y);
  ImageList_Draw(list, index, doc.dc, at.x, at.y, style);
}

void Doc_InvertRect(DocumentInstance& doc, const RECT& rect) {
  if (!(doc.edit_flags & 1)) return;
  const RECT r = ToClient(doc, rect);
  InvertRect(doc.dc, &r);
}

int32_t Doc_ScrollDC(DocumentInstance& doc, int32_t dx, int32_t dy, const RECT& scroll, const RECT* clip,
                     HRGN update, RECT* uncovered) {
  // Moving pixels would carry the fixed picture along with the text, so the caller is told to
  // paint the whole view again.
  if (doc.wallpaper.dc && (doc.wallpaper.options & kWallpaperFixed)) {
    if (uncovered) *uncovered = doc.view;
    return 1;
  }
  const RECT s = ToClient(doc, scroll);
  RECT c{};
  if (clip) c = ToClient(doc, *clip);
  RECT u{};
  if (!ScrollDC(doc.dc, dx, dy, &s, clip ? &c : nullptr, update, &u)) return 0;
  if (uncovered) {
    // The reverse of Doc_ViewToClient: with view.top 200 and text_y 4, client row 10 is view row
    // 206.
    const int32_t ox = doc.view.left - doc.text_x, oy = doc.view.top - doc.text_y;
    *uncovered = {u.left + ox, u.top + oy, u.right + ox, u.bottom + oy};
  }
  return 1;
}

}  // namespace kelto::ctl
