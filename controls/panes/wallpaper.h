// Wallpaper: a control's background picture, rendered once from an
// infobase object (or taken from a host's bitmap) into a memory bitmap at
// the device's resolution, and tiled under the control's text.
#pragma once

#include <cstdint>

#include "lib/text/text_records.h"
#include "manager/ibxmgr.h"
#include "platform/ui/gdi.h"

namespace kelto::ctl {

inline constexpr uint32_t kWallpaperFixed = 1;  // options bit 0: the picture does not scroll

// What a control keeps of its wallpaper. The memory DC is always the
// control's; the bitmap is the control's only when it was made from an
// object (a non-zero id), else the host's.
struct DocWallpaper {
  text::tagNFOID id{};       // the object it was made from, zero for a host's bitmap or none
  ui::HDC dc = nullptr;      // memory DC with the bitmap selected, or none
  ui::HBITMAP bitmap = nullptr;
  int32_t width = 0, height = 0;  // one tile, px
  uint32_t options = 0;      // kWallpaperFixed
  bool Owned() const { return !id.IsZero(); }
};

// Reads the property (its object id and, after it, 32 bits of options),
// renders the object and makes it the wallpaper; 1 when a new wallpaper was
// made, else 0 and the wallpaper stays. `options` may be null.
int32_t Wallpaper_LoadObject(mgr::NfoInfobase infobase, const char* property, ui::HDC dc, ui::HPALETTE palette,
                             DocWallpaper& wallpaper, uint32_t* options);
// Renders the object through its handler into a new memory bitmap of its
// size at the DC's resolution; on success the old wallpaper (owned flag as
// given) is freed and the new DC, bitmap and size stored: 1, else 0.
int32_t Wallpaper_RenderObject(mgr::NfoInfobase infobase, const text::tagNFOID& id, ui::HDC dc,
                               ui::HPALETTE palette, bool owned, ui::HDC* memory, ui::HBITMAP* bitmap,
                               int32_t* width, int32_t* height);
// A new memory DC with the host's bitmap selected replaces the wallpaper: 1,
// else 0 and the wallpaper stays.
int32_t Wallpaper_SetBitmap(ui::HBITMAP bitmap, ui::HDC dc, bool owned, ui::HDC* memory, ui::HBITMAP* current);
// Deletes the memory DC, and the bitmap only when owned; both become none.
void Wallpaper_Free(bool owned, ui::HDC* memory, ui::HBITMAP* bitmap);
// Covers `rect` of `dest` with tiles: the tile pixel under (x, y) is
// ((x + origin_x) mod width, (y + origin_y) mod height), remainders moved
// into the tile.
void Wallpaper_Tile(ui::HDC dest, const ui::RECT& rect, const DocWallpaper& wallpaper, int32_t origin_x,
                    int32_t origin_y);

}  // namespace kelto::ctl
