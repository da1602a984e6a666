// The Document's device context layer: one window DC shared by nested
// users, the fonts made from character formats (a cache of the 16 most
// recently used, each with its metrics and the widths of characters 0 to
// 255, so that measuring never asks the system), and drawing operations
// that take view coordinates and map them to the client area.
//
// A view point (x, y) is drawn at client (text_x + x - view.left,
// text_y + y - view.top).
#pragma once

#include <cstdint>
#include <list>

#include "lib/text/text_records.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi.h"

namespace kelto::ctl {

struct DocumentInstance;

inline constexpr size_t kDocFontCacheSize = 16;  // fonts cached besides the stock one
// The layer's own text-out option: an opaque background, no wallpaper.
inline constexpr ui::UINT kDocTextOpaque = 0x4000;

struct FontCacheEntry {
  text::CharStyleRecord format{};  // what the font was made from
  ui::HFONT font = nullptr;        // owned, but for the fallback entry's stock font
  ui::TEXTMETRIC metrics{};
  int16_t widths[256] = {};        // px; characters outside the font get its average width
};

struct DocFontCache {
  std::list<FontCacheEntry> entries;  // most recently used first
  FontCacheEntry fallback;            // the stock variable-pitch font; its format all zero
  FontCacheEntry* current = nullptr;  // the entry whose font is selected
};

// ---- The DC ----

// The first user gets the window DC and selects the Document's font into
// it; the last one selects the DC's own font back and releases it.
ui::HDC Doc_GetDC(DocumentInstance& doc);
void Doc_ReleaseDC(DocumentInstance& doc);
// Selects the saved font and keeps the one it replaces as the saved font.
void Doc_SwapSavedFont(DocumentInstance& doc);

// ---- Fonts (the DC held) ----

// Empties the cache and makes the stock variable-pitch font current.
void Doc_InitFontCache(DocumentInstance& doc);
// Selects the DC's own font back and deletes every cached font.
void Doc_FreeFontCache(DocumentInstance& doc);
// Makes the font of the format current: the same bold, italic, underline,
// strike-out, face (without regard to case) and size share one font.
void Doc_SelectFont(DocumentInstance& doc, const text::CharStyleRecord& format);

// ---- Drawing in view coordinates (the DC held) ----

ui::POINT Doc_ViewToClient(const DocumentInstance& doc, int32_t x, int32_t y);
// Narrows the clip region to the rectangle (clamped to the view); answers
// the previous region for Doc_RestoreClip (none: no clipping).
ui::HRGN Doc_IntersectClipRect(DocumentInstance& doc, const ui::RECT& rect);
inline ui::HRGN Doc_IntersectClip(DocumentInstance& doc, const ui::RECT& rect) {
  return Doc_IntersectClipRect(doc, rect);
}
void Doc_RestoreClip(DocumentInstance& doc, ui::HRGN saved);
// Text output with the wallpaper under it, unless printing, without a
// wallpaper or with kDocTextOpaque.
void Doc_TextOut(DocumentInstance& doc, int32_t x, int32_t y, ui::UINT options, const ui::RECT* rect,
                 const char* text, int32_t count, const int* widths);
void Doc_PatBlt(DocumentInstance& doc, int32_t x, int32_t y, int32_t width, int32_t height, ui::DWORD rop);
void Doc_DrawGlyph(DocumentInstance& doc, ui::HIMAGELIST list, int index, int32_t x, int32_t y, ui::UINT style);
// Inverts the rectangle while the selection is shown.
void Doc_InvertRect(DocumentInstance& doc, const ui::RECT& rect);
// Moves pixels; with a fixed wallpaper moves none and reports the whole
// view uncovered. 1 when done, 0 when the system's scroll fails.
int32_t Doc_ScrollDC(DocumentInstance& doc, int32_t dx, int32_t dy, const ui::RECT& scroll, const ui::RECT* clip,
                     ui::HRGN update, ui::RECT* uncovered);

}  // namespace kelto::ctl
