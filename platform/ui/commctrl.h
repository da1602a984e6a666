// The common controls of the window layer: tooltips ("tooltips_class32")
// and the header control ("SysHeader32"), with the system's class names,
// messages, notifications and records. They are ordinary window classes of
// the layer (global classes, registered on first use or by
// InitCommonControls), drawn through the layer's device contexts, and can be
// subclassed like any window.
//
// Records that hold pointers keep the system's field order with
// pointer-sized fields; a receiver takes a record at least as large as the
// fields it reads, so the size a caller writes is `sizeof` the struct here.
#pragma once

#include <cstdint>

#include "platform/ui/controls.h"
#include "platform/ui/ui.h"

namespace kelto::ui {

inline constexpr UINT WM_NOTIFY = 0x004E;

struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

// Notification codes are negative numbers carried in a UINT, as the
// system's are.
constexpr UINT NotifyCode(int code) { return static_cast<UINT>(code); }
inline constexpr UINT NM_CLICK = NotifyCode(-2);
inline constexpr UINT NM_DBLCLK = NotifyCode(-3);
inline constexpr UINT NM_RETURN = NotifyCode(-4);
inline constexpr UINT NM_RCLICK = NotifyCode(-5);
inline constexpr UINT NM_SETFOCUS = NotifyCode(-7);
inline constexpr UINT NM_KILLFOCUS = NotifyCode(-8);

// Registers the common control classes (they are also registered on first
// use by class name).
void InitCommonControls();

// ---------------------------------------------------------------------------
// Tooltips.
//
// A tooltip is a popup owned by the window whose tools it shows. A tool is a
// rectangle of a window (or, with TTF_IDISHWND, a whole window) with a text.
// The tooltip learns of the mouse from relayed messages (TTM_RELAYEVENT), or
// by itself for tools with TTF_SUBCLASS, whose window it subclasses. Once the
// mouse has rested in a tool for the initial delay, the tip is sized to its
// text and moved under the mouse pointer with SetWindowPos, so that a
// subclass sees WM_WINDOWPOSCHANGING and may place it elsewhere, then shown
// without activation. It hides when the mouse leaves the tool, on a button
// press, or after the automatic pop delay.

inline const char* const TOOLTIPS_CLASS = "tooltips_class32";

inline constexpr DWORD TTS_ALWAYSTIP = 0x01;  // shown even when the owner is inactive
inline constexpr DWORD TTS_NOPREFIX = 0x02;   // "&" in a text is drawn as it stands

inline constexpr UINT TTF_IDISHWND = 0x0001;  // uId is the tool's window; the tool is all of it
inline constexpr UINT TTF_CENTERTIP = 0x0002;
inline constexpr UINT TTF_SUBCLASS = 0x0010;  // the tooltip watches the tool's window itself
inline constexpr UINT TTF_TRACK = 0x0020;
inline constexpr UINT TTF_ABSOLUTE = 0x0080;
inline constexpr UINT TTF_TRANSPARENT = 0x0100;

// A text pointer that asks the tool's window for the text (TTN_NEEDTEXT)
// each time the tip shows.
inline char* const LPSTR_TEXTCALLBACK = reinterpret_cast<char*>(static_cast<intptr_t>(-1));

struct TOOLINFO {
  UINT cbSize;        // sizeof(TOOLINFO)
  UINT uFlags;        // TTF_*
  HWND hwnd;          // the window that holds the tool
  UINT_PTR uId;       // the tool's identifier, or its window with TTF_IDISHWND
  RECT rect;          // the tool's rectangle in hwnd's client coordinates
  HINSTANCE hinst;    // with a resource text: its module (unused here)
  char* lpszText;     // the text, LPSTR_TEXTCALLBACK, or null
};

inline constexpr UINT TTM_ACTIVATE = WM_USER + 1;
inline constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;
inline constexpr UINT TTM_ADDTOOL = WM_USER + 4;
inline constexpr UINT TTM_DELTOOL = WM_USER + 5;
inline constexpr UINT TTM_NEWTOOLRECT = WM_USER + 6;
inline constexpr UINT TTM_RELAYEVENT = WM_USER + 7;
inline constexpr UINT TTM_GETTOOLINFO = WM_USER + 8;
inline constexpr UINT TTM_SETTOOLINFO = WM_USER + 9;
inline constexpr UINT TTM_HITTEST = WM_USER + 10;
inline constexpr UINT TTM_GETTEXT = WM_USER + 11;
inline constexpr UINT TTM_UPDATETIPTEXT = WM_USER + 12;
inline constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
inline constexpr UINT TTM_ENUMTOOLS = WM_USER + 14;
inline constexpr UINT TTM_GETCURRENTTOOL = WM_USER + 15;
inline constexpr UINT TTM_GETDELAYTIME = WM_USER + 21;
inline constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
inline constexpr UINT TTM_POP = WM_USER + 28;

inline constexpr WPARAM TTDT_AUTOMATIC = 0;
inline constexpr WPARAM TTDT_RESHOW = 1;
inline constexpr WPARAM TTDT_AUTOPOP = 2;
inline constexpr WPARAM TTDT_INITIAL = 3;

inline constexpr UINT TTN_NEEDTEXT = NotifyCode(-520);
inline constexpr UINT TTN_SHOW = NotifyCode(-521);
inline constexpr UINT TTN_POP = NotifyCode(-522);

// TTN_NEEDTEXT: the tool's window fills lpszText (its own string) or
// szText.
struct NMTTDISPINFO {
  NMHDR hdr;
  char* lpszText;
  char szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
};
using TOOLTIPTEXT = NMTTDISPINFO;

struct TTHITTESTINFO {
  HWND hwnd;
  POINT pt;
  TOOLINFO ti;
};

// ---------------------------------------------------------------------------
// The header control.
//
// A row of column buttons. The divider at an item's right edge can be
// dragged (within kHeaderDividerSlop pixels either side): the parent hears
// HDN_BEGINTRACK (answering TRUE refuses the drag), HDN_TRACK at every move
// and HDN_ENDTRACK at the release, with the item's new width in the record,
// and then the item takes that width (HDN_ITEMCHANGING, HDN_ITEMCHANGED). A
// click on an item that is not on a divider gives HDN_ITEMCLICK.

inline const char* const WC_HEADER = "SysHeader32";

inline constexpr DWORD HDS_HORZ = 0x0000;
inline constexpr DWORD HDS_BUTTONS = 0x0002;
inline constexpr DWORD HDS_HIDDEN = 0x0008;

inline constexpr UINT HDI_WIDTH = 0x0001;
inline constexpr UINT HDI_HEIGHT = HDI_WIDTH;
inline constexpr UINT HDI_TEXT = 0x0002;
inline constexpr UINT HDI_FORMAT = 0x0004;
inline constexpr UINT HDI_LPARAM = 0x0008;
inline constexpr UINT HDI_BITMAP = 0x0010;

inline constexpr int HDF_LEFT = 0x0000;
inline constexpr int HDF_RIGHT = 0x0001;
inline constexpr int HDF_CENTER = 0x0002;
inline constexpr int HDF_JUSTIFYMASK = 0x0003;
inline constexpr int HDF_BITMAP = 0x2000;
inline constexpr int HDF_STRING = 0x4000;
inline constexpr int HDF_OWNERDRAW = 0x8000;

struct HDITEM {
  UINT mask;       // HDI_* fields that count
  int cxy;         // width
  char* pszText;   // text (set: copied; get: written into, cchTextMax bytes)
  HBITMAP hbm;
  int cchTextMax;
  int fmt;         // HDF_*
  LPARAM lParam;
};

struct HDLAYOUT {
  RECT* prc;          // in: the parent's rectangle; out: what is left below the header
  WINDOWPOS* pwpos;   // out: where the header goes
};

struct HDHITTESTINFO {
  POINT pt;
  UINT flags;  // HHT_*
  int iItem;
};
inline constexpr UINT HHT_NOWHERE = 0x0001;
inline constexpr UINT HHT_ONHEADER = 0x0002;
inline constexpr UINT HHT_ONDIVIDER = 0x0004;
inline constexpr UINT HHT_TORIGHT = 0x0400;

struct NMHEADER {
  NMHDR hdr;
  int iItem;
  int iButton;    // 0 the left button
  HDITEM* pitem;  // for tracking: mask HDI_WIDTH and the width
};

inline constexpr UINT HDM_FIRST = 0x1200;
inline constexpr UINT HDM_GETITEMCOUNT = HDM_FIRST + 0;
inline constexpr UINT HDM_INSERTITEM = HDM_FIRST + 1;
inline constexpr UINT HDM_DELETEITEM = HDM_FIRST + 2;
inline constexpr UINT HDM_GETITEM = HDM_FIRST + 3;
inline constexpr UINT HDM_SETITEM = HDM_FIRST + 4;
inline constexpr UINT HDM_LAYOUT = HDM_FIRST + 5;
inline constexpr UINT HDM_HITTEST = HDM_FIRST + 6;
inline constexpr UINT HDM_GETITEMRECT = HDM_FIRST + 7;

inline constexpr UINT HDN_ITEMCHANGING = NotifyCode(-300);
inline constexpr UINT HDN_ITEMCHANGED = NotifyCode(-301);
inline constexpr UINT HDN_ITEMCLICK = NotifyCode(-302);
inline constexpr UINT HDN_ITEMDBLCLICK = NotifyCode(-303);
inline constexpr UINT HDN_DIVIDERDBLCLICK = NotifyCode(-305);
inline constexpr UINT HDN_BEGINTRACK = NotifyCode(-306);
inline constexpr UINT HDN_ENDTRACK = NotifyCode(-307);
inline constexpr UINT HDN_TRACK = NotifyCode(-308);

inline constexpr int kHeaderDividerSlop = 4;

}  // namespace kelto::ui
