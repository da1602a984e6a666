// Wallpaper.
#include "controls/panes/wallpaper.h"

#include <algorithm>
#include <cstring>

#include "controls/core/obj_wrapper.h"
#include "platform/sys/text1252.h"

namespace kelto::ctl {

namespace {

using namespace kelto::ui;

// The object lives only for one render in Wallpaper_RenderObject, so whatever it reports needs no
// action.
intptr_t IgnoreEvents(CLIENT*, int32_t, intptr_t, intptr_t) { return 0; }

// The C++ remainder takes the sign of the dividend, so a negative one is moved up into the tile:
// Mod(-3, 4) is -3 + 4 = 1. n must be positive.
int32_t Mod(int32_t a, int32_t n) {
  const int32_t r = a % n;
  return r < 0 ? r + n : r;
}

}  // namespace

void Wallpaper_Free(bool owned, HDC* memory, HBITMAP* bitmap) {
  // The DC goes first, since GDI does not delete a bitmap that is still selected into a DC.
  if (*memory) DeleteDC(*memory);
  if (owned && *bitmap) DeleteObject(*bitmap);
  *memory = nullptr;
  *bitmap = nullptr;
}

int32_t Wallpaper_RenderObject(mgr::NfoInfobase infobase, const text::tagNFOID& id, HDC dc, HPALETTE palette,
                               bool owned, HDC* memory, HBITMAP* bitmap, int32_t* width, int32_t* height) {
  HPALETTE old_palette = palette ? SelectPalette(dc, palette, FALSE) : nullptr;
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP made = nullptr;
  HGDIOBJ old_bitmap = nullptr;
  bool ok = false;
  int32_t w = 0, h = 0;
  CLIENT client{};
  client.pfnCallBack = &IgnoreEvents;
  ObjectWrapper* object = nullptr;
  if (mem && Obj_LoadFromInfobase(&client, infobase, &id, mem, &object) == 0 && object) {
    int32_t tw = 0, th = 0;
    if (object->GetSize(&tw, &th) == 0) {
      // Twips are 1440 to the inch: 720 twips at 96 pixels per inch give 48 pixels.
      w = sys::MulDiv(tw, GetDeviceCaps(dc, LOGPIXELSX), 1440);
      h = sys::MulDiv(th, GetDeviceCaps(dc, LOGPIXELSY), 1440);
      // Made compatible with dc, not mem: a new memory DC holds a monochrome bitmap, and one made
      // to match it would lose the colours.
      if (w > 0 && h > 0 && (made = CreateCompatibleBitmap(dc, w, h)) != nullptr) {
        old_bitmap = SelectObject(mem, made);
        if (palette) object->SetPalette(palette);
        const RECT area{0, 0, w, h};
        ok = object->Paint(mem, 0, 0, &area, nullptr) == 0;
      }
    }
    object->Destroy();
  }
  if (palette) SelectPalette(dc, old_palette, FALSE);
  if (!ok) {
    if (mem && old_bitmap) SelectObject(mem, old_bitmap);
    if (made) DeleteObject(made);
    if (mem) DeleteDC(mem);
    return 0;
  }
  // The old wallpaper is released only now that the new one is painted, so every failure above
  // leaves the caller's values untouched.
  Wallpaper_Free(owned, memory, bitmap);
  *memory = mem;
  *bitmap = made;
  *width = w;
  *height = h;
  return 1;
}

int32_t Wallpaper_LoadObject(mgr::NfoInfobase infobase, const char* property, HDC dc, HPALETTE palette,
                             DocWallpaper& wallpaper, uint32_t* options) {
  uint8_t value[20] = {};
  int32_t length = 0;
  if (Nfo_ReadPropertyA(infobase, nullptr, 0, property, value, sizeof value, &length) != 0) return 0;
  text::tagNFOID id;
  // The 20 bytes are the 16 of the object id, then 4 of options.
  std::memcpy(&id, value, sizeof id);
  if (!Wallpaper_RenderObject(infobase, id, dc, palette, wallpaper.Owned(), &wallpaper.dc, &wallpaper.bitmap,
                              &wallpaper.width, &wallpaper.height))
    return 0;
  // Stored only after the render, because Owned() reads the id and had to answer for the old
  // bitmap until that was freed.
  wallpaper.id = id;
  if (options) std::memcpy(options, value + 16, sizeof *options);
  return 1;
}

int32_t Wallpaper_SetBitmap(HBITMAP bitmap, HDC dc, bool owned, HDC* memory, HBITMAP* current) {
  HDC mem = CreateCompatibleDC(dc);
  if (!mem) return 0;
  if (!SelectObject(mem, bitmap)) {
    DeleteDC(mem);
    return 0;
  }
  // The id and tile size are not touched here, so the caller has to bring them into line with the
  // new bitmap.
  Wallpaper_Free(owned, memory, current);
  *memory = mem;
  *current = bitmap;
  return 1;
}

void Wallpaper_Tile(HDC dest, const RECT& rect, const DocWallpaper& wp, int32_t origin_x, int32_t origin_y) {
  // A size of zero would divide by zero in Mod.
  if (!wp.dc || wp.width <= 0 || wp.height <= 0) return;
  for (int32_t y = rect.top; y < rect.bottom;) {
    const int32_t sy = Mod(y + origin_y, wp.height);
    const int32_t band = std::min(rect.bottom - y, wp.height - sy);
    for (int32_t x = rect.left; x < rect.right;) {
      const int32_t sx = Mod(x + origin_x, wp.width);
      // The first piece runs to the tile's edge and later ones start at column 0: width 4 and sx 3
      // give pieces of 1, 4, 4, the last cut at rect.right. As sx stays below the width, each
      // piece is at least 1 and the loop ends.
      const int32_t piece = std::min(rect.right - x, wp.width - sx);
      BitBlt(dest, x, y, piece, band, wp.dc, sx, sy, SRCCOPY);
      x += piece;
    }
    y += band;
  }
}

}  // namespace kelto::ctl
