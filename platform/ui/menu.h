// Menus, accelerators, message hooks and help requests of the window layer.
//
// Menus are this layer's own objects: a menu bar shown in the top of a
// top-level window's non-client area (SetMenu), popup menus shown in popup
// windows of their own while the menu loop runs (TrackPopupMenu, a click on
// the bar, Alt and F10), and the system menu. The loop sends the owner
// WM_INITMENU and WM_INITMENUPOPUP before each popup opens, so that the owner
// may change items there, WM_MENUSELECT as the selection moves, WM_ENTERIDLE
// with MSGF_MENU while it waits, and at its end posts WM_COMMAND (or
// WM_SYSCOMMAND for the system menu) for the chosen item. Texts are 1252; "&"
// marks a mnemonic and a tab starts the right-aligned key text.
//
// Accelerator tables translate key-down messages into commands
// (TranslateAccelerator); thread hooks (WH_MSGFILTER, WH_MOUSE) see the
// messages of modal loops and the mouse messages of the thread; F1 makes
// WM_HELP.
//
// Everything here belongs to the thread that uses it, like windows.
#pragma once

#include "platform/ui/controls.h"  // WM_HELP, MSGF_DIALOGBOX
#include "platform/ui/ui.h"

namespace kelto::ui {

// ---------------------------------------------------------------------------
// Messages.

inline constexpr UINT WM_INITMENU = 0x0116;
inline constexpr UINT WM_INITMENUPOPUP = 0x0117;
inline constexpr UINT WM_MENUSELECT = 0x011F;
inline constexpr UINT WM_MENUCHAR = 0x0120;
inline constexpr UINT WM_ENTERMENULOOP = 0x0211;
inline constexpr UINT WM_EXITMENULOOP = 0x0212;

// WM_SYSCOMMAND codes (the low four bits are the system's own).
inline constexpr WPARAM SC_SIZE = 0xF000;
inline constexpr WPARAM SC_MOVE = 0xF010;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_NEXTWINDOW = 0xF040;
inline constexpr WPARAM SC_PREVWINDOW = 0xF050;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_MOUSEMENU = 0xF090;
inline constexpr WPARAM SC_KEYMENU = 0xF100;
inline constexpr WPARAM SC_RESTORE = 0xF120;

// Menu item flags (stored in menu resources: the low bits are the template's).
inline constexpr UINT MF_INSERT = 0x0000;
inline constexpr UINT MF_CHANGE = 0x0080;
inline constexpr UINT MF_APPEND = 0x0100;
inline constexpr UINT MF_DELETE = 0x0200;
inline constexpr UINT MF_REMOVE = 0x1000;
inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_DISABLED = 0x0002;
inline constexpr UINT MF_UNCHECKED = 0x0000;
inline constexpr UINT MF_CHECKED = 0x0008;
inline constexpr UINT MF_USECHECKBITMAPS = 0x0200;
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_BITMAP = 0x0004;
inline constexpr UINT MF_OWNERDRAW = 0x0100;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_MENUBARBREAK = 0x0020;
inline constexpr UINT MF_MENUBREAK = 0x0040;
inline constexpr UINT MF_UNHILITE = 0x0000;
inline constexpr UINT MF_HILITE = 0x0080;
inline constexpr UINT MF_DEFAULT = 0x1000;
inline constexpr UINT MF_SYSMENU = 0x2000;
inline constexpr UINT MF_HELP = 0x4000;
inline constexpr UINT MF_RIGHTJUSTIFY = 0x4000;
inline constexpr UINT MF_MOUSESELECT = 0x8000;
inline constexpr UINT MF_END = 0x0080;

inline constexpr UINT MFT_STRING = MF_STRING;
inline constexpr UINT MFT_BITMAP = MF_BITMAP;
inline constexpr UINT MFT_MENUBARBREAK = MF_MENUBARBREAK;
inline constexpr UINT MFT_MENUBREAK = MF_MENUBREAK;
inline constexpr UINT MFT_OWNERDRAW = MF_OWNERDRAW;
inline constexpr UINT MFT_RADIOCHECK = 0x0200;
inline constexpr UINT MFT_SEPARATOR = MF_SEPARATOR;
inline constexpr UINT MFT_RIGHTJUSTIFY = MF_RIGHTJUSTIFY;
inline constexpr UINT MFS_GRAYED = 0x0003;
inline constexpr UINT MFS_DISABLED = MFS_GRAYED;
inline constexpr UINT MFS_CHECKED = MF_CHECKED;
inline constexpr UINT MFS_HILITE = MF_HILITE;
inline constexpr UINT MFS_ENABLED = MF_ENABLED;
inline constexpr UINT MFS_UNCHECKED = MF_UNCHECKED;
inline constexpr UINT MFS_DEFAULT = MF_DEFAULT;

inline constexpr UINT MIIM_STATE = 0x0001;
inline constexpr UINT MIIM_ID = 0x0002;
inline constexpr UINT MIIM_SUBMENU = 0x0004;
inline constexpr UINT MIIM_CHECKMARKS = 0x0008;
inline constexpr UINT MIIM_TYPE = 0x0010;
inline constexpr UINT MIIM_DATA = 0x0020;
inline constexpr UINT MIIM_STRING = 0x0040;
inline constexpr UINT MIIM_BITMAP = 0x0080;
inline constexpr UINT MIIM_FTYPE = 0x0100;

struct MENUITEMINFO {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;    // null: the check mark (or the radio dot with MFT_RADIOCHECK)
  HBITMAP hbmpUnchecked;  // null: nothing
  uintptr_t dwItemData;
  char* dwTypeData;  // the text (MFT_STRING), or the bitmap (MFT_BITMAP)
  UINT cch;          // characters of dwTypeData, without its NUL
  HBITMAP hbmpItem;
};

// Pictures of the system's own that an MF_BITMAP item may show: the frame's
// bar carries them for a maximised MDI child.
inline const HBITMAP HBMMENU_SYSTEM = reinterpret_cast<HBITMAP>(1);
inline const HBITMAP HBMMENU_MBAR_RESTORE = reinterpret_cast<HBITMAP>(2);
inline const HBITMAP HBMMENU_MBAR_MINIMIZE = reinterpret_cast<HBITMAP>(3);
inline const HBITMAP HBMMENU_MBAR_CLOSE = reinterpret_cast<HBITMAP>(5);
inline const HBITMAP HBMMENU_MBAR_CLOSE_D = reinterpret_cast<HBITMAP>(6);
inline const HBITMAP HBMMENU_MBAR_MINIMIZE_D = reinterpret_cast<HBITMAP>(7);

// TrackPopupMenu flags.
inline constexpr UINT TPM_LEFTBUTTON = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_LEFTALIGN = 0x0000;
inline constexpr UINT TPM_CENTERALIGN = 0x0004;
inline constexpr UINT TPM_RIGHTALIGN = 0x0008;
inline constexpr UINT TPM_TOPALIGN = 0x0000;
inline constexpr UINT TPM_VCENTERALIGN = 0x0010;
inline constexpr UINT TPM_BOTTOMALIGN = 0x0020;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

// WM_ENTERIDLE's wParam and the message-filter code while a menu runs.
inline constexpr int MSGF_MENU = 2;

// ---------------------------------------------------------------------------
// Menus.

HMENU CreateMenu();       // a menu bar
HMENU CreatePopupMenu();  // a popup menu
BOOL DestroyMenu(HMENU menu);  // with its submenus
BOOL IsMenu(HMENU menu);

// For MF_STRING `item` is the text, for MF_BITMAP an HBITMAP, for
// MF_OWNERDRAW the item data; with MF_POPUP `id` is the submenu.
BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* item);
BOOL InsertMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, const char* item);
BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, const char* item);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);  // destroys a submenu
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);  // keeps a submenu
// The previous state (MF_CHECKED or MF_UNCHECKED; MF_ENABLED, MF_GRAYED or
// MF_DISABLED), or -1 when there is no such item.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
BOOL CheckMenuRadioItem(HMENU menu, UINT first, UINT last, UINT check, UINT flags);
BOOL HiliteMenuItem(HWND hwnd, HMENU menu, UINT item, UINT hilite);
BOOL SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked,
                        HBITMAP checked);
LONG GetMenuCheckMarkDimensions();  // width in the low word, height in the high word

int GetMenuItemCount(HMENU menu);  // -1 for a bad handle
UINT GetMenuItemID(HMENU menu, int position);  // -1 for a popup or no item
HMENU GetSubMenu(HMENU menu, int position);
// The item's flags, with a popup's item count in the high byte; -1 when none.
UINT GetMenuState(HMENU menu, UINT id, UINT flags);
int GetMenuString(HMENU menu, UINT item, char* text, int size, UINT flags);
BOOL GetMenuItemInfo(HMENU menu, UINT item, BOOL by_position, MENUITEMINFO* info);
BOOL SetMenuItemInfo(HMENU menu, UINT item, BOOL by_position, const MENUITEMINFO* info);
BOOL InsertMenuItem(HMENU menu, UINT item, BOOL by_position, const MENUITEMINFO* info);
// The item's rectangle on the screen while its menu is shown.
BOOL GetMenuItemRect(HWND hwnd, HMENU menu, UINT item, RECT* rect);

// A menu from the classic menu template, or from a module's resources.
// LoadMenuIndirect reads a template whose memory the caller vouches for;
// LoadMenuTemplate one of a known size. A template that runs past its end,
// nests more than 16 levels deep or has another version is refused with
// ERROR_INVALID_DATA (a resource too).
HMENU LoadMenuIndirect(const void* menu_template);
HMENU LoadMenuTemplate(const void* bytes, size_t size);
HMENU LoadMenu(HINSTANCE instance, const char* name);

// The menu bar of a top-level window; the bar takes the top of its
// non-client area (SM_CYMENU pixels). Setting a new bar leaves the old one
// to its owner.
BOOL SetMenu(HWND hwnd, HMENU menu);
HMENU GetMenu(HWND hwnd);
BOOL DrawMenuBar(HWND hwnd);

// The window's system menu (restore, move, size, minimise, maximise, close),
// made on the first call; `revert` puts back the standard one.
HMENU GetSystemMenu(HWND hwnd, BOOL revert);

// Shows a popup menu at a screen point and runs the menu loop until an item
// is chosen or the menu is cancelled. With TPM_RETURNCMD answers the chosen
// id (0 for none) and sends nothing; otherwise posts WM_COMMAND to `owner`
// and answers TRUE (FALSE on failure). Buttons other than the left one
// choose only with TPM_RIGHTBUTTON.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                    const RECT* ignored);
// Ends the menu loop that runs on this thread.
BOOL EndMenu();

// ---------------------------------------------------------------------------
// Accelerators.

struct HACCEL__;
using HACCEL = HACCEL__*;

// Flags (stored in accelerator resources).
inline constexpr BYTE FVIRTKEY = 0x01;
inline constexpr BYTE FNOINVERT = 0x02;
inline constexpr BYTE FSHIFT = 0x04;
inline constexpr BYTE FCONTROL = 0x08;
inline constexpr BYTE FALT = 0x10;

struct ACCEL {
  BYTE fVirt;
  WORD key;
  WORD cmd;
};

HACCEL CreateAcceleratorTable(const ACCEL* entries, int count);
BOOL DestroyAcceleratorTable(HACCEL table);
// Copies up to `count` entries (all of them: the count when `entries` is
// null).
int CopyAcceleratorTable(HACCEL table, ACCEL* entries, int count);
HACCEL LoadAccelerators(HINSTANCE instance, const char* name);
// A WM_KEYDOWN or WM_SYSKEYDOWN (virtual-key entries, with exactly the Shift,
// Ctrl and Alt that the entry names) or a WM_CHAR or WM_SYSCHAR (character
// entries; Alt as WM_SYSCHAR with FALT) for a window of this thread becomes
// WM_COMMAND (id, 1) sent to `hwnd`, or WM_SYSCOMMAND when the id is an item
// of the window's system menu. An id that is a grayed item of the window's
// menu bar sends nothing but is still translated. TRUE when translated.
int TranslateAccelerator(HWND hwnd, HACCEL table, MSG* msg);

// The name of the key of a key message's lParam (scan code in bits 16-23,
// extended-key bit 24; bit 25 set: no difference between left and right
// keys), as the system names keys on the US layout: "Ctrl", "Shift", "F5",
// "Num 7", "Page Down", "A". Answers the characters copied.
int GetKeyNameText(LONG lparam, char* name, int size);

// ---------------------------------------------------------------------------
// Thread hooks.

struct HHOOK__;
using HHOOK = HHOOK__*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wparam, LPARAM lparam);

inline constexpr int WH_MSGFILTER = -1;
inline constexpr int WH_MOUSE = 7;
inline constexpr int HC_ACTION = 0;
inline constexpr int HC_NOREMOVE = 3;

// WH_MOUSE's lParam: the message is in wParam; a hook that answers non-zero
// throws the message away.
struct MOUSEHOOKSTRUCT {
  POINT pt;
  HWND hwnd;
  UINT wHitTestCode;
  uintptr_t dwExtraInfo;
};

// Only hooks of the calling thread (`thread` is its id) are kept; a global
// hook (thread 0) or one for another thread is refused with
// ERROR_INVALID_PARAMETER. The newest hook is called first.
HHOOK SetWindowsHookEx(int id, HOOKPROC proc, HINSTANCE instance, DWORD thread);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);
// Offers a message of a modal loop (MSGF_DIALOGBOX, MSGF_MENU or a code of
// the caller's own) to the thread's WH_MSGFILTER hooks; TRUE when one of
// them took it.
BOOL CallMsgFilter(MSG* msg, int code);

// ---------------------------------------------------------------------------
// Help (F1): a key-down F1 that reaches DefWindowProc sends WM_HELP with a
// HELPINFO for the window that has the focus; DefWindowProc passes WM_HELP
// on to a child's parent and to an owned window's owner. F1 in a menu sends
// the menu's owner WM_HELP for the selected item.

inline constexpr int HELPINFO_WINDOW = 0x0001;
inline constexpr int HELPINFO_MENUITEM = 0x0002;

struct HELPINFO {
  UINT cbSize;
  int iContextType;   // HELPINFO_WINDOW or HELPINFO_MENUITEM
  int iCtrlId;        // the window's id, or the item's
  void* hItemHandle;  // the window, or the menu
  uintptr_t dwContextId;
  POINT MousePos;
};

}  // namespace kelto::ui
