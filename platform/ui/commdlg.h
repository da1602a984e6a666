// The common dialogs of the window layer: opening and saving files, with
// both hook styles (the Explorer style's hook is a child dialog made from
// the caller's template, under the standard controls; the old style's hook
// sees the dialog's own messages first), and CommDlgExtendedError. The
// dialogs are the layer's own, built from templates like any dialog, so
// that hooks and their templates behave as the system's programs expect.
// Paths are the file system's bytes with "/" between names.
#pragma once

#include <cstdint>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/ui.h"

namespace kelto::ui {

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAME {
  DWORD lStructSize;        // sizeof(OPENFILENAME)
  HWND hwndOwner;
  HINSTANCE hInstance;      // the module of lpTemplateName (res::HMODULE), or the template itself
  const char* lpstrFilter;  // pairs of description and patterns ("*.nfo;*.txt"), each ended by 0, then 0
  char* lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;       // 1-based; the type chosen comes back here
  char* lpstrFile;          // in: an initial name; out: the path chosen
  DWORD nMaxFile;
  char* lpstrFileTitle;     // out: the name without its folder
  DWORD nMaxFileTitle;
  const char* lpstrInitialDir;
  const char* lpstrTitle;
  DWORD Flags;              // OFN_*
  WORD nFileOffset;         // out: where the name starts in lpstrFile
  WORD nFileExtension;      // out: where its extension starts (after the "."), or 0
  const char* lpstrDefExt;  // added to a name typed without an extension
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  const char* lpTemplateName;
};

inline constexpr DWORD OFN_READONLY = 0x00000001;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
inline constexpr DWORD OFN_SHOWHELP = 0x00000010;
inline constexpr DWORD OFN_ENABLEHOOK = 0x00000020;
inline constexpr DWORD OFN_ENABLETEMPLATE = 0x00000040;
inline constexpr DWORD OFN_ENABLETEMPLATEHANDLE = 0x00000080;
inline constexpr DWORD OFN_NOVALIDATE = 0x00000100;
inline constexpr DWORD OFN_EXTENSIONDIFFERENT = 0x00000400;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr DWORD OFN_CREATEPROMPT = 0x00002000;
inline constexpr DWORD OFN_NOREADONLYRETURN = 0x00008000;
inline constexpr DWORD OFN_EXPLORER = 0x00080000;
inline constexpr DWORD OFN_LONGNAMES = 0x00200000;

// The dialog's controls (stored in templates and hooks: the system's ids).
inline constexpr int pshHelp = 1038;
inline constexpr int chx1 = 1040;   // read-only check box
inline constexpr int stc2 = 1089;   // the file type's label
inline constexpr int stc3 = 1090;   // the file name's label
inline constexpr int stc4 = 1091;   // the folder's label
inline constexpr int lst1 = 1120;   // folders and files
inline constexpr int cmb1 = 1136;   // file types
inline constexpr int cmb2 = 1137;   // the folder and its parents
inline constexpr int edt1 = 1152;   // the file name

inline constexpr UINT CDM_GETSPEC = WM_USER + 100;
inline constexpr UINT CDM_GETFILEPATH = WM_USER + 101;
inline constexpr UINT CDM_GETFOLDERPATH = WM_USER + 102;
inline constexpr UINT CDM_SETCONTROLTEXT = WM_USER + 104;
inline constexpr UINT CDM_HIDECONTROL = WM_USER + 105;
inline constexpr UINT CDM_SETDEFEXT = WM_USER + 106;

inline constexpr UINT CDN_INITDONE = NotifyCode(-601);
inline constexpr UINT CDN_SELCHANGE = NotifyCode(-602);
inline constexpr UINT CDN_FOLDERCHANGE = NotifyCode(-603);
inline constexpr UINT CDN_HELP = NotifyCode(-605);
inline constexpr UINT CDN_FILEOK = NotifyCode(-606);   // nonzero in DWLP_MSGRESULT keeps the dialog open
inline constexpr UINT CDN_TYPECHANGE = NotifyCode(-607);

struct OFNOTIFY {
  NMHDR hdr;
  OPENFILENAME* lpOFN;
  char* pszFile;
};

inline constexpr DWORD CDERR_DIALOGFAILURE = 0xFFFF;
inline constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
inline constexpr DWORD CDERR_INITIALIZATION = 0x0002;
inline constexpr DWORD CDERR_NOTEMPLATE = 0x0003;
inline constexpr DWORD CDERR_FINDRESFAILURE = 0x0006;
inline constexpr DWORD CDERR_NOHOOK = 0x000B;
inline constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;
inline constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

BOOL GetOpenFileName(OPENFILENAME* ofn);
BOOL GetSaveFileName(OPENFILENAME* ofn);
// The error of the calling thread's last common dialog; 0 after success or
// a cancel.
DWORD CommDlgExtendedError();
// The last part of a path, into `title`: 0, or the size needed when it does
// not fit.
short GetFileTitle(const char* path, char* title, WORD size);

}  // namespace kelto::ui
