// Image lists over the layer's bitmaps: one 32-bit strip of images and one
// monochrome strip of masks (1 where the image is transparent).
#include <algorithm>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi.h"

// Keeps equally sized images as separate pixel arrays in memory and paints them one pixel at a
// time. Both add calls go through AddImages, which cuts a bitmap into images and appends them;
// ImageList_Draw later reads the same arrays back, with the transparency worked out when the image
// was added. An image's index is its position in the vector, so removing one renumbers those after
// it. The caller owns a list from ImageList_Create until ImageList_Destroy, and the functions do
// no locking.
struct kelto::ui::HIMAGELIST__ {
  int cx = 0;
  int cy = 0;
  UINT flags = 0;
  COLORREF background = kelto::ui::CLR_NONE;
  // One image per entry: its colours and, with ILC_MASK, its transparency.
  struct Image {
    // Pixel (x, y) is at y * cx + x: with cx 16, pixel (3, 2) is entry 35. The transparency
    // entries use the same index.
    std::vector<kelto::ui::COLORREF> pixels;  // cx * cy, rows top first
    std::vector<bool> clear;                  // cx * cy: transparent
  };
  std::vector<Image> images;
};

namespace kelto::ui {
namespace {

// Reads `count` images from a bitmap, each cx wide; with a mask bitmap or a
// mask colour, their transparent pixels.
int AddImages(HIMAGELIST list, HBITMAP image, HBITMAP mask, bool use_colour, COLORREF mask_colour) {
  if (list == nullptr || image == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  BITMAP bm{};
  // After this check the bitmap holds at least one whole image, so count below is 1 or more. Rows
  // beyond cy are ignored.
  if (GetObject(image, sizeof bm, &bm) != static_cast<int>(sizeof bm) || bm.bmWidth < list->cx ||
      bm.bmHeight < list->cy)
    return -1;
  // A partial image at the right edge is dropped: a bitmap 70 wide with cx 16 gives 4 images and
  // leaves 6 columns unread.
  const int count = bm.bmWidth / list->cx;
  HDC dc = CreateCompatibleDC(nullptr);
  HDC mask_dc = mask ? CreateCompatibleDC(nullptr) : nullptr;
  HGDIOBJ old = SelectObject(dc, image);
  HGDIOBJ old_mask = mask ? SelectObject(mask_dc, mask) : nullptr;
  const int first = static_cast<int>(list->images.size());
  for (int n = 0; n < count; ++n) {
    HIMAGELIST__::Image img;
    img.pixels.resize(static_cast<size_t>(list->cx) * list->cy);
    img.clear.assign(img.pixels.size(), false);
    for (int y = 0; y < list->cy; ++y) {
      for (int x = 0; x < list->cx; ++x) {
        const COLORREF c = GetPixel(dc, n * list->cx + x, y);
        const size_t at = static_cast<size_t>(y) * list->cx + x;
        img.pixels[at] = c;
        // Without ILC_MASK every pixel stays opaque, even when the caller passed a mask or a mask
        // colour.
        if (list->flags & ILC_MASK) {
          if (use_colour) img.clear[at] = c == mask_colour;
          else if (mask_dc) img.clear[at] = GetPixel(mask_dc, n * list->cx + x, y) != 0;
        }
      }
    }
    list->images.push_back(std::move(img));
  }
  // The bitmaps belong to the caller, so they are taken out of the temporary DCs before those are
  // deleted.
  SelectObject(dc, old);
  DeleteDC(dc);
  if (mask_dc) {
    SelectObject(mask_dc, old_mask);
    DeleteDC(mask_dc);
  }
  // The index of the first new image: adding four images to a list of three returns 3.
  return count > 0 ? first : -1;
}

}  // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int) {
  // The upper limit also keeps cx * cy within an int, at most 16,777,216.
  if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* list = new HIMAGELIST__;
  list->cx = cx;
  list->cy = cy;
  list->flags = flags;
  // The initial count only reserves room; the list starts empty. Clamping stops a negative count
  // from turning into a huge size_t.
  list->images.reserve(static_cast<size_t>(std::clamp(initial, 0, 256)));
  return list;
}

BOOL ImageList_Destroy(HIMAGELIST list) {
  if (list == nullptr) return FALSE;
  delete list;
  return TRUE;
}

int ImageList_GetImageCount(HIMAGELIST list) {
  return list ? static_cast<int>(list->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
  if (list == nullptr || cx == nullptr || cy == nullptr) return FALSE;
  *cx = list->cx;
  *cy = list->cy;
  return TRUE;
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
  return AddImages(list, image, mask, false, 0);
}

int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask) {
  return AddImages(list, image, nullptr, true, mask);
}

BOOL ImageList_Remove(HIMAGELIST list, int index) {
  if (list == nullptr) return FALSE;
  // An index of -1 empties the list but keeps its image size, flags and background.
  if (index == -1) {
    list->images.clear();
    return TRUE;
  }
  if (index < 0 || index >= static_cast<int>(list->images.size())) return FALSE;
  // Later images move down by one, so an index the caller stored above this one now names a
  // different image.
  list->images.erase(list->images.begin() + index);
  return TRUE;
}

COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF color) {
  if (list == nullptr) return CLR_NONE;
  const COLORREF old = list->background;
  list->background = color;
  return old;
}

COLORREF ImageList_GetBkColor(HIMAGELIST list) { return list ? list->background : CLR_NONE; }

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style) {
  if (list == nullptr || dc == nullptr || index < 0 || index >= static_cast<int>(list->images.size()))
    return FALSE;
  const HIMAGELIST__::Image& img = list->images[index];
  // Transparent pixels keep what is under them, unless the list has a
  // background colour and the caller did not ask for transparency.
  const bool fill = !(style & ILD_TRANSPARENT) && list->background != CLR_NONE;
  for (int row = 0; row < list->cy; ++row) {
    for (int col = 0; col < list->cx; ++col) {
      const size_t at = static_cast<size_t>(row) * list->cx + col;
      // ILD_MASK paints the mask itself, white for transparent and black for opaque, and uses
      // neither the colours nor the background.
      if (style & ILD_MASK) {
        SetPixel(dc, x + col, y + row, img.clear[at] ? RGB(255, 255, 255) : RGB(0, 0, 0));
        continue;
      }
      if (img.clear[at]) {
        if (fill) SetPixel(dc, x + col, y + row, list->background);
        continue;
      }
      SetPixel(dc, x + col, y + row, img.pixels[at]);
    }
  }
  return TRUE;
}

}  // namespace kelto::ui
