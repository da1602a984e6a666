// Icons: icon objects made from icon images (a DIB whose height covers the
// colour rows and the transparency mask below them, or a PNG image), from
// bitmaps, from a module's icon resources and from files (.ico files, PNG
// images, .desktop entries, our own modules' icon sections); drawn through
// any DC with their masks; the window's and the class's icons; icons in and
// out of image lists.
//
// An icon handle is an HICON (the same type as HCURSOR). Icons made here are
// the caller's to destroy with DestroyIcon; LoadIcon answers shared icons,
// which live as long as the process (DestroyIcon of one does nothing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/commctrl.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ui {

inline constexpr DWORD ERROR_INVALID_ICON_HANDLE = 1402;

// The standard icons (LoadIcon with a null instance).
inline constexpr uintptr_t IDI_APPLICATION = 32512;
inline constexpr uintptr_t IDI_HAND = 32513;
inline constexpr uintptr_t IDI_QUESTION = 32514;
inline constexpr uintptr_t IDI_EXCLAMATION = 32515;
inline constexpr uintptr_t IDI_ASTERISK = 32516;
inline constexpr uintptr_t IDI_WINLOGO = 32517;
inline constexpr uintptr_t IDI_SHIELD = 32518;
inline constexpr uintptr_t IDI_WARNING = IDI_EXCLAMATION;
inline constexpr uintptr_t IDI_ERROR = IDI_HAND;
inline constexpr uintptr_t IDI_INFORMATION = IDI_ASTERISK;

// CreateIconFromResourceEx and LoadImage flags.
inline constexpr UINT LR_DEFAULTCOLOR = 0x0000;
inline constexpr UINT LR_MONOCHROME = 0x0001;
inline constexpr UINT LR_DEFAULTSIZE = 0x0040;
inline constexpr UINT LR_SHARED = 0x8000;

// DrawIconEx flags.
inline constexpr UINT DI_MASK = 0x0001;
inline constexpr UINT DI_IMAGE = 0x0002;
inline constexpr UINT DI_NORMAL = 0x0003;
inline constexpr UINT DI_COMPAT = 0x0004;
inline constexpr UINT DI_DEFAULTSIZE = 0x0008;

// The window's icons.
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
inline constexpr WPARAM ICON_SMALL2 = 2;

// Icon statics (SS_ICON): STM_SETICON takes the icon in wparam and answers
// the one before; STM_SETIMAGE takes an icon with IMAGE_ICON or
// IMAGE_CURSOR. A static created with style SS_ICON loads the icon its text
// names ("#id" or a name) from the creating module, and takes the icon's
// size unless it has SS_CENTERIMAGE (the icon is then centred in it).
inline constexpr UINT STM_SETICON = 0x0170;
inline constexpr UINT STM_GETICON = 0x0171;
inline constexpr WPARAM IMAGE_ICON = 1;
inline constexpr WPARAM IMAGE_CURSOR = 2;

// Class icons (GetClassLongPtr, SetClassLongPtr).
inline constexpr int GCLP_HICON = -14;
inline constexpr int GCLP_HICONSM = -34;

struct ICONINFO {
  BOOL fIcon;        // TRUE for an icon, FALSE for a cursor
  DWORD xHotspot;    // an icon's hot spot is its centre
  DWORD yHotspot;
  HBITMAP hbmMask;   // monochrome: white (1) where the icon is transparent
  HBITMAP hbmColor;  // 32 bits; null in CreateIconIndirect: hbmMask is twice as high,
                     // the AND mask above the XOR image
};

struct WNDCLASSEX {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
  HICON hIconSm;
};

// The class's small icon, kept beside what RegisterClass keeps.
ATOM RegisterClassEx(const WNDCLASSEX* wc);
BOOL GetClassInfoEx(HINSTANCE instance, const char* class_name, WNDCLASSEX* wc);

// A standard icon (null instance, an IDI_ value) or the icon group `name`
// of the module's resources, at the SM_CXICON size.
HICON LoadIcon(HINSTANCE instance, const char* name);
inline HICON LoadIcon(HINSTANCE instance, uintptr_t id) {
  return LoadIcon(instance, reinterpret_cast<const char*>(id));
}

// The resource id of the image of an icon group (the GRPICONDIR bytes) that
// fits cx by cy best (0: the SM_CXICON size); 0 with ERROR_INVALID_DATA for
// a damaged group.
int LookupIconIdFromDirectoryEx(const BYTE* dir, BOOL icon, int cx, int cy, UINT flags);
int LookupIconIdFromDirectory(const BYTE* dir, BOOL icon);

// One icon image of `size` bytes (a cursor's starts with its hot spot, two
// 16-bit numbers); version 0x30000 (0x20000 is taken too). cx and cy 0 keep
// the image's size (LR_DEFAULTSIZE: the system's icon size); others scale it.
// Null with ERROR_INVALID_DATA for bytes that are not an icon image, never
// read past.
HICON CreateIconFromResourceEx(const BYTE* bits, DWORD size, BOOL icon, DWORD version, int cx,
                               int cy, UINT flags);
HICON CreateIconFromResource(const BYTE* bits, DWORD size, BOOL icon, DWORD version);
HICON CreateIconIndirect(const ICONINFO* info);
// The caller deletes the two bitmaps.
BOOL GetIconInfo(HICON icon, ICONINFO* info);
HICON CopyIcon(HICON icon);
BOOL DestroyIcon(HICON icon);
// An icon's own size; false for what is not an icon.
BOOL GetIconSize(HICON icon, SIZE* size);

// Draws the icon's mask (DI_MASK: AND), its image (DI_IMAGE: XOR) or both at
// cx by cy (0: its own size, or the system's with DI_DEFAULTSIZE). With a
// brush the icon is composed over it first and the rectangle drawn at once.
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker,
                UINT flags);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

// The icon `index` of a file: a .ico file or a PNG image (index 0), one of
// our modules or programs (its icon groups in order; a negative index is
// -resource id), a .desktop entry (its Icon=, a file or a name looked up in
// the icon theme folders). UINT_MAX answers the number of icons. Null for a
// missing file, a file without icons or damaged icon data.
HICON ExtractIcon(HINSTANCE instance, const char* file, UINT index);

// The readers ExtractIcon uses, over bytes in memory: an .ico file or a PNG
// image (index 0 only), and a module file's icon section (its groups in
// order; a negative index is -resource id). UINT_MAX answers the number of
// icons as the handle's value. cx and cy choose among a group's images (0:
// the system's icon size). Null for anything else, never a read past `size`.
HICON IconFromFileBytes(const uint8_t* data, size_t size, UINT index, int cx, int cy);
HICON IconFromModuleSection(const uint8_t* data, size_t size, UINT index, int cx, int cy);

// Image lists: the icon drawn into the list's size (its mask as the image's
// transparency); an image taken out as a new icon.
int ImageList_AddIcon(HIMAGELIST list, HICON icon);
HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT flags);

}  // namespace kelto::ui
