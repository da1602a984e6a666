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
  HINSTANCE hinst;    // with a text given by its number: the module whose table holds it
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


// ---------------------------------------------------------------------------
// The tab control: a row of tabs over a display area; selecting a tab by
// mouse or keys asks the parent (TCN_SELCHANGING, TRUE refuses) and tells it
// (TCN_SELCHANGE). TCM_SETCURSEL selects without notifications.

inline const char* const WC_TABCONTROL = "SysTabControl32";

inline constexpr UINT TCIF_TEXT = 0x0001;
inline constexpr UINT TCIF_IMAGE = 0x0002;
inline constexpr UINT TCIF_PARAM = 0x0008;
inline constexpr UINT TCIF_STATE = 0x0010;

struct TCITEM {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  char* pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};

struct TCHITTESTINFO {
  POINT pt;
  UINT flags;
};
inline constexpr UINT TCHT_NOWHERE = 0x0001;
inline constexpr UINT TCHT_ONITEM = 0x0006;

inline constexpr UINT TCM_FIRST = 0x1300;
inline constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
inline constexpr UINT TCM_GETITEM = TCM_FIRST + 5;
inline constexpr UINT TCM_SETITEM = TCM_FIRST + 6;
inline constexpr UINT TCM_INSERTITEM = TCM_FIRST + 7;
inline constexpr UINT TCM_DELETEITEM = TCM_FIRST + 8;
inline constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
inline constexpr UINT TCM_GETITEMRECT = TCM_FIRST + 10;
inline constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
inline constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
inline constexpr UINT TCM_HITTEST = TCM_FIRST + 13;
inline constexpr UINT TCM_ADJUSTRECT = TCM_FIRST + 40;
inline constexpr UINT TCM_GETCURFOCUS = TCM_FIRST + 47;
inline constexpr UINT TCM_SETCURFOCUS = TCM_FIRST + 48;

inline constexpr UINT TCN_KEYDOWN = NotifyCode(-550);
inline constexpr UINT TCN_SELCHANGE = NotifyCode(-551);
inline constexpr UINT TCN_SELCHANGING = NotifyCode(-552);

// ---------------------------------------------------------------------------
// Property sheets: a modal (or, with PSH_MODELESS, modeless) dialog of the
// layer's own with a tab control, OK, Cancel, Apply (unless PSH_NOAPPLYNOW)
// and Help (with PSH_HASHELP), holding one child dialog per page, made when
// its page is first shown. Pages hear WM_NOTIFY with a PSHNOTIFY from the
// sheet and answer through DWLP_MSGRESULT:
//   PSN_SETACTIVE    the page is shown
//   PSN_KILLACTIVE   the page is to be left (OK, Apply, another tab): TRUE
//                    keeps it (its data are not valid)
//   PSN_APPLY        OK or Apply, to every page made so far, in page order
//                    (lParam TRUE for OK): PSNRET_INVALID keeps the sheet
//                    open on that page, PSNRET_INVALID_NOCHANGEPAGE on the
//                    current one
//   PSN_QUERYCANCEL  Cancel: TRUE keeps the sheet open
//   PSN_RESET        Cancel, to every page made so far
//   PSN_HELP         Help, to the current page
// PropertySheet answers 1 after OK, 0 after Cancel, -1 when the sheet
// cannot be made; a modeless sheet answers its window.

struct PROPSHEETPAGE;
struct HPROPSHEETPAGE__;
using HPROPSHEETPAGE = HPROPSHEETPAGE__*;
using LPFNPSPCALLBACK = UINT (*)(HWND, UINT, PROPSHEETPAGE*);
using PFNPROPSHEETCALLBACK = int (*)(HWND, UINT, LPARAM);

inline constexpr DWORD PSP_DEFAULT = 0x0000;
inline constexpr DWORD PSP_DLGINDIRECT = 0x0001;
inline constexpr DWORD PSP_USETITLE = 0x0008;
inline constexpr DWORD PSP_HASHELP = 0x0020;
inline constexpr DWORD PSP_USECALLBACK = 0x0080;

struct PROPSHEETPAGE {
  DWORD dwSize;              // sizeof(PROPSHEETPAGE)
  DWORD dwFlags;             // PSP_*
  HINSTANCE hInstance;       // the module of a template given by name
  union {
    const char* pszTemplate;          // a resource name or number
    const DLGTEMPLATE* pResource;     // with PSP_DLGINDIRECT
  };
  HICON hIcon;
  const char* pszTitle;      // with PSP_USETITLE, else the template's caption
  DLGPROC pfnDlgProc;
  LPARAM lParam;             // for the page; its WM_INITDIALOG gets this record
  LPFNPSPCALLBACK pfnCallback;  // with PSP_USECALLBACK
  UINT* pcRefParent;
};
inline constexpr UINT PSPCB_RELEASE = 1;
inline constexpr UINT PSPCB_CREATE = 2;

inline constexpr DWORD PSH_DEFAULT = 0x0000;
inline constexpr DWORD PSH_PROPTITLE = 0x0001;
inline constexpr DWORD PSH_PROPSHEETPAGE = 0x0008;  // ppsp, not phpage
inline constexpr DWORD PSH_USEPSTARTPAGE = 0x0040;
inline constexpr DWORD PSH_NOAPPLYNOW = 0x0080;
inline constexpr DWORD PSH_USECALLBACK = 0x0100;
inline constexpr DWORD PSH_HASHELP = 0x0200;
inline constexpr DWORD PSH_MODELESS = 0x0400;

struct PROPSHEETHEADER {
  DWORD dwSize;              // sizeof(PROPSHEETHEADER)
  DWORD dwFlags;             // PSH_*
  HWND hwndParent;
  HINSTANCE hInstance;
  HICON hIcon;
  const char* pszCaption;
  UINT nPages;
  union {
    UINT nStartPage;
    const char* pStartPage;  // with PSH_USEPSTARTPAGE: the title of the first page shown
  };
  union {
    const PROPSHEETPAGE* ppsp;  // with PSH_PROPSHEETPAGE
    HPROPSHEETPAGE* phpage;
  };
  PFNPROPSHEETCALLBACK pfnCallback;  // with PSH_USECALLBACK
};
inline constexpr UINT PSCB_INITIALIZED = 1;
inline constexpr UINT PSCB_PRECREATE = 2;

struct PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
};

inline constexpr UINT PSN_SETACTIVE = NotifyCode(-200);
inline constexpr UINT PSN_KILLACTIVE = NotifyCode(-201);
inline constexpr UINT PSN_APPLY = NotifyCode(-202);
inline constexpr UINT PSN_RESET = NotifyCode(-203);
inline constexpr UINT PSN_HELP = NotifyCode(-205);
inline constexpr UINT PSN_QUERYCANCEL = NotifyCode(-209);
inline constexpr LONG_PTR PSNRET_NOERROR = 0;
inline constexpr LONG_PTR PSNRET_INVALID = 1;
inline constexpr LONG_PTR PSNRET_INVALID_NOCHANGEPAGE = 2;

inline constexpr UINT PSM_SETCURSEL = WM_USER + 101;
inline constexpr UINT PSM_REMOVEPAGE = WM_USER + 102;
inline constexpr UINT PSM_ADDPAGE = WM_USER + 103;
inline constexpr UINT PSM_CHANGED = WM_USER + 104;
inline constexpr UINT PSM_CANCELTOCLOSE = WM_USER + 107;
inline constexpr UINT PSM_UNCHANGED = WM_USER + 109;
inline constexpr UINT PSM_APPLY = WM_USER + 110;
inline constexpr UINT PSM_SETTITLE = WM_USER + 111;
inline constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
inline constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;
inline constexpr UINT PSM_ISDIALOGMESSAGE = WM_USER + 117;
inline constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;

inline constexpr WPARAM PSBTN_OK = 3;
inline constexpr WPARAM PSBTN_APPLYNOW = 4;
inline constexpr WPARAM PSBTN_CANCEL = 5;
inline constexpr WPARAM PSBTN_HELP = 6;

// The sheet's own controls.
inline constexpr int ID_APPLY_NOW = 0x3021;
inline constexpr int kSheetTabId = 0x3020;

HPROPSHEETPAGE CreatePropertySheetPage(const PROPSHEETPAGE* page);
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
INT_PTR PropertySheet(const PROPSHEETHEADER* header);


// ---------------------------------------------------------------------------
// Common control styles of bars.

inline constexpr DWORD CCS_TOP = 0x0001;
inline constexpr DWORD CCS_NOMOVEY = 0x0002;
inline constexpr DWORD CCS_BOTTOM = 0x0003;
inline constexpr DWORD CCS_NORESIZE = 0x0004;
inline constexpr DWORD CCS_NOPARENTALIGN = 0x0008;

// ---------------------------------------------------------------------------
// The status window: a bar along its parent's bottom (it places itself on
// WM_SIZE) in parts whose right edges SB_SETPARTS gives (-1: to the end),
// or, in simple mode, one text across.

inline const char* const STATUSCLASSNAME = "msctls_statusbar32";
inline constexpr DWORD SBARS_SIZEGRIP = 0x0100;
inline constexpr UINT SB_SETTEXT = WM_USER + 1;
inline constexpr UINT SB_GETTEXT = WM_USER + 2;
inline constexpr UINT SB_GETTEXTLENGTH = WM_USER + 3;
inline constexpr UINT SB_SETPARTS = WM_USER + 4;
inline constexpr UINT SB_GETPARTS = WM_USER + 6;
inline constexpr UINT SB_GETBORDERS = WM_USER + 7;
inline constexpr UINT SB_SETMINHEIGHT = WM_USER + 8;
inline constexpr UINT SB_SIMPLE = WM_USER + 9;
inline constexpr UINT SB_GETRECT = WM_USER + 10;
inline constexpr UINT SB_ISSIMPLE = WM_USER + 14;
inline constexpr WPARAM SB_SIMPLEID = 0x00FF;  // the part of the simple mode's text
inline constexpr WPARAM SBT_NOBORDERS = 0x0100;
inline constexpr WPARAM SBT_POPOUT = 0x0200;
inline constexpr WPARAM SBT_OWNERDRAW = 0x1000;
HWND CreateStatusWindow(LONG style, const char* text, HWND parent, UINT id);

// ---------------------------------------------------------------------------
// The progress bar.

inline const char* const PROGRESS_CLASS = "msctls_progress32";
inline constexpr DWORD PBS_SMOOTH = 0x0001;
inline constexpr UINT PBM_SETRANGE = WM_USER + 1;    // lParam: MAKELPARAM(min, max); answers the old
inline constexpr UINT PBM_SETPOS = WM_USER + 2;      // answers the old position
inline constexpr UINT PBM_DELTAPOS = WM_USER + 3;
inline constexpr UINT PBM_SETSTEP = WM_USER + 4;
inline constexpr UINT PBM_STEPIT = WM_USER + 5;      // past the end: back to the start
inline constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
inline constexpr UINT PBM_GETRANGE = WM_USER + 7;
inline constexpr UINT PBM_GETPOS = WM_USER + 8;

// ---------------------------------------------------------------------------
// The up-down control: arrows that step a position in a range, asking the
// parent first (UDN_DELTAPOS, nonzero refuses), then telling it with
// WM_VSCROLL (WM_HSCROLL with UDS_HORZ) and SB_THUMBPOSITION; with
// UDS_SETBUDDYINT the position is its buddy window's text.

inline const char* const UPDOWN_CLASS = "msctls_updown32";
inline constexpr DWORD UDS_WRAP = 0x0001;
inline constexpr DWORD UDS_SETBUDDYINT = 0x0002;
inline constexpr DWORD UDS_ALIGNRIGHT = 0x0004;
inline constexpr DWORD UDS_ALIGNLEFT = 0x0008;
inline constexpr DWORD UDS_AUTOBUDDY = 0x0010;
inline constexpr DWORD UDS_ARROWKEYS = 0x0020;
inline constexpr DWORD UDS_HORZ = 0x0040;
inline constexpr DWORD UDS_NOTHOUSANDS = 0x0080;
inline constexpr UINT UDM_SETRANGE = WM_USER + 101;  // lParam: MAKELPARAM(max, min)
inline constexpr UINT UDM_GETRANGE = WM_USER + 102;  // MAKELONG(max, min)
inline constexpr UINT UDM_SETPOS = WM_USER + 103;
inline constexpr UINT UDM_GETPOS = WM_USER + 104;    // high word nonzero: the buddy's text is no number
inline constexpr UINT UDM_SETBUDDY = WM_USER + 105;
inline constexpr UINT UDM_GETBUDDY = WM_USER + 106;
inline constexpr UINT UDM_SETBASE = WM_USER + 109;
inline constexpr UINT UDM_GETBASE = WM_USER + 110;
inline constexpr UINT UDM_SETRANGE32 = WM_USER + 111;
inline constexpr UINT UDM_GETRANGE32 = WM_USER + 112;
inline constexpr UINT UDN_DELTAPOS = NotifyCode(-722);
struct NMUPDOWN {
  NMHDR hdr;
  int iPos;    // the position before the step
  int iDelta;  // the step asked for
};


// ---------------------------------------------------------------------------
// Image lists: images of one size kept side by side, each with a mask where
// the list has one (ILC_MASK), drawn through a DC with their transparent
// pixels left alone.

struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;
inline constexpr UINT ILC_MASK = 0x0001;
inline constexpr UINT ILC_COLOR = 0x0000;
inline constexpr UINT ILC_COLOR4 = 0x0004;
inline constexpr UINT ILC_COLOR8 = 0x0008;
inline constexpr UINT ILC_COLOR16 = 0x0010;
inline constexpr UINT ILC_COLOR24 = 0x0018;
inline constexpr UINT ILC_COLOR32 = 0x0020;
inline constexpr UINT ILD_NORMAL = 0x0000;
inline constexpr UINT ILD_TRANSPARENT = 0x0001;
inline constexpr UINT ILD_MASK = 0x0010;
inline constexpr COLORREF CLR_NONE = 0xFFFFFFFF;
inline constexpr COLORREF CLR_DEFAULT = 0xFF000000;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
// Adds the images of a bitmap as wide as a whole number of images; answers
// the index of the first, or -1.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// The same, the mask made from the pixels of colour `mask`.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask);
BOOL ImageList_Remove(HIMAGELIST list, int index);  // -1: all
COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF color);
COLORREF ImageList_GetBkColor(HIMAGELIST list);
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style);

// ---------------------------------------------------------------------------
// The hotkey control: shows the key combination typed into it ("Ctrl +
// Shift + F5") and keeps it as a virtual key with HOTKEYF_ modifiers;
// combinations its rules forbid get the rules' modifiers instead.

inline const char* const HOTKEY_CLASS = "msctls_hotkey32";
inline constexpr BYTE HOTKEYF_SHIFT = 0x01;
inline constexpr BYTE HOTKEYF_CONTROL = 0x02;
inline constexpr BYTE HOTKEYF_ALT = 0x04;
inline constexpr BYTE HOTKEYF_EXT = 0x08;
inline constexpr WPARAM HKCOMB_NONE = 0x0001;
inline constexpr WPARAM HKCOMB_S = 0x0002;
inline constexpr WPARAM HKCOMB_C = 0x0004;
inline constexpr WPARAM HKCOMB_A = 0x0008;
inline constexpr WPARAM HKCOMB_SC = 0x0010;
inline constexpr WPARAM HKCOMB_SA = 0x0020;
inline constexpr WPARAM HKCOMB_CA = 0x0040;
inline constexpr WPARAM HKCOMB_SCA = 0x0080;
inline constexpr UINT HKM_SETHOTKEY = WM_USER + 1;  // wParam: MAKEWORD(vk, HOTKEYF_*)
inline constexpr UINT HKM_GETHOTKEY = WM_USER + 2;
inline constexpr UINT HKM_SETRULES = WM_USER + 3;   // wParam: HKCOMB_* forbidden; lParam: the modifiers instead


// ---------------------------------------------------------------------------
// The animation control: plays a clip while the program works. The clips of
// the system's resources are video files this layer does not decode; an
// opened clip plays as a stand-in of its own (a turning wheel of eight
// frames), with the frame range, repeats, ACN_START and ACN_STOP of the
// real thing.

inline const char* const ANIMATE_CLASS = "SysAnimate32";
inline constexpr DWORD ACS_CENTER = 0x0001;
inline constexpr DWORD ACS_TRANSPARENT = 0x0002;
inline constexpr DWORD ACS_AUTOPLAY = 0x0004;
inline constexpr DWORD ACS_TIMER = 0x0008;
inline constexpr UINT ACM_OPEN = WM_USER + 100;  // lParam: the clip (a number or a name); null closes
inline constexpr UINT ACM_PLAY = WM_USER + 101;  // wParam: repeats (-1: for ever); lParam: MAKELPARAM(from, to)
inline constexpr UINT ACM_STOP = WM_USER + 102;
inline constexpr WORD ACN_START = 1;
inline constexpr WORD ACN_STOP = 2;
inline constexpr int kAnimateFrames = 8;  // frames of the stand-in clip
inline constexpr UINT kAnimateFrameMs = 100;


// ---------------------------------------------------------------------------
// The toolbar: a row of buttons whose images come from bitmaps of 16 by 15
// images (TB_ADDBITMAP), 23 by 21 pixels each unless TB_SETBUTTONSIZE says
// otherwise, separators of 8 pixels, placed along its parent's top. A click
// sends WM_COMMAND with the button's command to the parent (TB_SETPARENT
// changes which window); check buttons keep their state, check groups one
// checked. With TBSTYLE_TOOLTIPS each button is a tool of the toolbar's
// tooltip, whose TTN_NEEDTEXT goes to the parent with the command as id.

inline const char* const TOOLBARCLASSNAME = "ToolbarWindow32";
inline constexpr DWORD TBSTYLE_TOOLTIPS = 0x0100;
inline constexpr DWORD TBSTYLE_WRAPABLE = 0x0200;
inline constexpr DWORD TBSTYLE_FLAT = 0x0800;

inline constexpr BYTE TBSTATE_CHECKED = 0x01;
inline constexpr BYTE TBSTATE_PRESSED = 0x02;
inline constexpr BYTE TBSTATE_ENABLED = 0x04;
inline constexpr BYTE TBSTATE_HIDDEN = 0x08;
inline constexpr BYTE TBSTATE_INDETERMINATE = 0x10;
inline constexpr BYTE TBSTATE_WRAP = 0x20;
inline constexpr BYTE TBSTYLE_BUTTON = 0x00;
inline constexpr BYTE TBSTYLE_SEP = 0x01;
inline constexpr BYTE TBSTYLE_CHECK = 0x02;
inline constexpr BYTE TBSTYLE_GROUP = 0x04;
inline constexpr BYTE TBSTYLE_CHECKGROUP = TBSTYLE_GROUP | TBSTYLE_CHECK;

// The system's record is 20 bytes on 32-bit machines; here its pointer-sized
// fields make it sizeof(TBBUTTON), which TB_BUTTONSTRUCTSIZE announces.
struct TBBUTTON {
  int iBitmap;      // the image's index among the toolbar's images
  int idCommand;    // the WM_COMMAND id
  BYTE fsState;     // TBSTATE_*
  BYTE fsStyle;     // TBSTYLE_*
  BYTE bReserved[6];
  uintptr_t dwData;
  intptr_t iString;
};

struct TBADDBITMAP {
  HINSTANCE hInst;  // null: nID is a bitmap handle
  UINT_PTR nID;
};

inline constexpr UINT TB_ENABLEBUTTON = WM_USER + 1;
inline constexpr UINT TB_CHECKBUTTON = WM_USER + 2;
inline constexpr UINT TB_PRESSBUTTON = WM_USER + 3;
inline constexpr UINT TB_HIDEBUTTON = WM_USER + 4;
inline constexpr UINT TB_INDETERMINATE = WM_USER + 5;
inline constexpr UINT TB_ISBUTTONENABLED = WM_USER + 9;
inline constexpr UINT TB_ISBUTTONCHECKED = WM_USER + 10;
inline constexpr UINT TB_ISBUTTONPRESSED = WM_USER + 11;
inline constexpr UINT TB_ISBUTTONHIDDEN = WM_USER + 12;
inline constexpr UINT TB_SETSTATE = WM_USER + 17;
inline constexpr UINT TB_GETSTATE = WM_USER + 18;
inline constexpr UINT TB_ADDBITMAP = WM_USER + 19;
inline constexpr UINT TB_ADDBUTTONS = WM_USER + 20;
inline constexpr UINT TB_INSERTBUTTON = WM_USER + 21;
inline constexpr UINT TB_DELETEBUTTON = WM_USER + 22;
inline constexpr UINT TB_GETBUTTON = WM_USER + 23;
inline constexpr UINT TB_BUTTONCOUNT = WM_USER + 24;
inline constexpr UINT TB_COMMANDTOINDEX = WM_USER + 25;
inline constexpr UINT TB_GETITEMRECT = WM_USER + 29;
inline constexpr UINT TB_BUTTONSTRUCTSIZE = WM_USER + 30;
inline constexpr UINT TB_SETBUTTONSIZE = WM_USER + 31;
inline constexpr UINT TB_SETBITMAPSIZE = WM_USER + 32;
inline constexpr UINT TB_AUTOSIZE = WM_USER + 33;
inline constexpr UINT TB_GETTOOLTIPS = WM_USER + 35;
inline constexpr UINT TB_SETPARENT = WM_USER + 37;
inline constexpr UINT TB_CHANGEBITMAP = WM_USER + 43;
inline constexpr UINT TB_GETBITMAP = WM_USER + 44;
inline constexpr int kToolbarImageWidth = 16;   // the default image size
inline constexpr int kToolbarImageHeight = 15;
inline constexpr int kToolbarButtonWidth = 23;  // the default button size
inline constexpr int kToolbarButtonHeight = 21;
inline constexpr int kToolbarSeparator = 8;


// ---------------------------------------------------------------------------
// The list view, in report style: rows of items with their subitems' texts
// under a header control of columns (LVM_GETHEADER), selection by mouse and
// keys with LVN_ITEMCHANGING and LVN_ITEMCHANGED, owner-drawn rows
// (LVS_OWNERDRAWFIXED: WM_DRAWITEM with ODT_LISTVIEW and the row's
// rectangle) and a vertical scroll bar. The other views (icons, small
// icons, list) are shown as the report's rows.

inline const char* const WC_LISTVIEW = "SysListView32";
inline constexpr UINT ODT_LISTVIEW = 102;
inline constexpr DWORD LVS_ICON = 0x0000;
inline constexpr DWORD LVS_REPORT = 0x0001;
inline constexpr DWORD LVS_SMALLICON = 0x0002;
inline constexpr DWORD LVS_LIST = 0x0003;
inline constexpr DWORD LVS_SINGLESEL = 0x0004;
inline constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
inline constexpr DWORD LVS_OWNERDRAWFIXED = 0x0400;
inline constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;

inline constexpr UINT LVCF_FMT = 0x0001;
inline constexpr UINT LVCF_WIDTH = 0x0002;
inline constexpr UINT LVCF_TEXT = 0x0004;
inline constexpr UINT LVCF_SUBITEM = 0x0008;
inline constexpr int LVCFMT_LEFT = 0x0000;
inline constexpr int LVCFMT_RIGHT = 0x0001;
inline constexpr int LVCFMT_CENTER = 0x0002;
struct LVCOLUMN {
  UINT mask;
  int fmt;
  int cx;
  char* pszText;
  int cchTextMax;
  int iSubItem;
};

inline constexpr UINT LVIF_TEXT = 0x0001;
inline constexpr UINT LVIF_IMAGE = 0x0002;
inline constexpr UINT LVIF_PARAM = 0x0004;
inline constexpr UINT LVIF_STATE = 0x0008;
inline constexpr UINT LVIS_FOCUSED = 0x0001;
inline constexpr UINT LVIS_SELECTED = 0x0002;
struct LVITEM {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  char* pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};

struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;   // LVIF_STATE...
  POINT ptAction;
  LPARAM lParam;
};

inline constexpr UINT LVM_FIRST = 0x1000;
inline constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
inline constexpr UINT LVM_GETITEM = LVM_FIRST + 5;
inline constexpr UINT LVM_SETITEM = LVM_FIRST + 6;
inline constexpr UINT LVM_INSERTITEM = LVM_FIRST + 7;
inline constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
inline constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
inline constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
inline constexpr UINT LVM_GETITEMRECT = LVM_FIRST + 14;
inline constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
inline constexpr UINT LVM_GETCOLUMN = LVM_FIRST + 25;
inline constexpr UINT LVM_SETCOLUMN = LVM_FIRST + 26;
inline constexpr UINT LVM_INSERTCOLUMN = LVM_FIRST + 27;
inline constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
inline constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
inline constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
inline constexpr UINT LVM_GETHEADER = LVM_FIRST + 31;
inline constexpr UINT LVM_GETTOPINDEX = LVM_FIRST + 39;
inline constexpr UINT LVM_GETCOUNTPERPAGE = LVM_FIRST + 40;
inline constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
inline constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
inline constexpr UINT LVM_GETITEMTEXT = LVM_FIRST + 45;
inline constexpr UINT LVM_SETITEMTEXT = LVM_FIRST + 46;
inline constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
inline constexpr LPARAM LVNI_ALL = 0x0000;
inline constexpr LPARAM LVNI_FOCUSED = 0x0001;
inline constexpr LPARAM LVNI_SELECTED = 0x0002;
inline constexpr UINT LVN_ITEMCHANGING = NotifyCode(-100);
inline constexpr UINT LVN_ITEMCHANGED = NotifyCode(-101);
inline constexpr UINT LVN_DELETEITEM = NotifyCode(-103);
inline constexpr UINT LVN_COLUMNCLICK = NotifyCode(-108);


// ---------------------------------------------------------------------------
// The tree view: items under items, expanded and collapsed, one selected
// (the caret), with TVN_SELCHANGING (TRUE refuses), TVN_SELCHANGED,
// TVN_ITEMEXPANDING (TRUE refuses) and TVN_ITEMEXPANDED, keyboard and mouse.

inline const char* const WC_TREEVIEW = "SysTreeView32";
struct HTREEITEM__;
using HTREEITEM = HTREEITEM__*;
inline const HTREEITEM TVI_ROOT = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x10000));
inline const HTREEITEM TVI_FIRST = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFF));
inline const HTREEITEM TVI_LAST = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFE));
inline const HTREEITEM TVI_SORT = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFD));
inline constexpr DWORD TVS_HASBUTTONS = 0x0001;
inline constexpr DWORD TVS_HASLINES = 0x0002;
inline constexpr DWORD TVS_LINESATROOT = 0x0004;
inline constexpr DWORD TVS_SHOWSELALWAYS = 0x0020;
inline constexpr UINT TVIF_TEXT = 0x0001;
inline constexpr UINT TVIF_IMAGE = 0x0002;
inline constexpr UINT TVIF_PARAM = 0x0004;
inline constexpr UINT TVIF_STATE = 0x0008;
inline constexpr UINT TVIF_HANDLE = 0x0010;
inline constexpr UINT TVIF_CHILDREN = 0x0040;
inline constexpr UINT TVIS_SELECTED = 0x0002;
inline constexpr UINT TVIS_EXPANDED = 0x0020;
struct TVITEM {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  char* pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
};
struct TVINSERTSTRUCT {
  HTREEITEM hParent;
  HTREEITEM hInsertAfter;
  TVITEM item;
};
struct NMTREEVIEW {
  NMHDR hdr;
  UINT action;  // TVE_ for expansions, TVC_ for selections
  TVITEM itemOld;
  TVITEM itemNew;
  POINT ptDrag;
};
inline constexpr UINT TVE_COLLAPSE = 0x0001;
inline constexpr UINT TVE_EXPAND = 0x0002;
inline constexpr UINT TVE_TOGGLE = 0x0003;
inline constexpr UINT TVC_UNKNOWN = 0x0000;
inline constexpr UINT TVC_BYMOUSE = 0x0001;
inline constexpr UINT TVC_BYKEYBOARD = 0x0002;
inline constexpr WPARAM TVGN_ROOT = 0x0000;
inline constexpr WPARAM TVGN_NEXT = 0x0001;
inline constexpr WPARAM TVGN_PREVIOUS = 0x0002;
inline constexpr WPARAM TVGN_PARENT = 0x0003;
inline constexpr WPARAM TVGN_CHILD = 0x0004;
inline constexpr WPARAM TVGN_FIRSTVISIBLE = 0x0005;
inline constexpr WPARAM TVGN_NEXTVISIBLE = 0x0006;
inline constexpr WPARAM TVGN_PREVIOUSVISIBLE = 0x0007;
inline constexpr WPARAM TVGN_CARET = 0x0009;
inline constexpr UINT TV_FIRST = 0x1100;
inline constexpr UINT TVM_INSERTITEM = TV_FIRST + 0;
inline constexpr UINT TVM_DELETEITEM = TV_FIRST + 1;
inline constexpr UINT TVM_EXPAND = TV_FIRST + 2;
inline constexpr UINT TVM_GETITEMRECT = TV_FIRST + 4;
inline constexpr UINT TVM_GETCOUNT = TV_FIRST + 5;
inline constexpr UINT TVM_GETINDENT = TV_FIRST + 6;
inline constexpr UINT TVM_SETINDENT = TV_FIRST + 7;
inline constexpr UINT TVM_GETNEXTITEM = TV_FIRST + 10;
inline constexpr UINT TVM_SELECTITEM = TV_FIRST + 11;
inline constexpr UINT TVM_GETITEM = TV_FIRST + 12;
inline constexpr UINT TVM_SETITEM = TV_FIRST + 13;
inline constexpr UINT TVM_ENSUREVISIBLE = TV_FIRST + 20;
inline constexpr UINT TVN_SELCHANGING = NotifyCode(-401);
inline constexpr UINT TVN_SELCHANGED = NotifyCode(-402);
inline constexpr UINT TVN_ITEMEXPANDING = NotifyCode(-405);
inline constexpr UINT TVN_ITEMEXPANDED = NotifyCode(-406);
inline constexpr UINT TVN_DELETEITEM = NotifyCode(-409);

}  // namespace kelto::ui
