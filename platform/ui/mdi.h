// The multiple-document interface: a frame window whose client area holds an
// MDI client window (class "MDIClient", names compared without regard to
// case), whose children are the documents' windows. The client creates,
// activates, maximises, tiles and cascades its children on the WM_MDI*
// messages, keeps the list of their titles at the end of the frame's window
// menu with ids from the first child id up, and shows the active child's
// menu bar in the frame (WM_MDISETMENU). The frame's procedure passes what it
// does not handle to DefFrameProc, each child's to DefMDIChildProc.
#pragma once

#include "platform/ui/menu.h"
#include "platform/ui/ui.h"

namespace kelto::ui {

inline constexpr const char* kMdiClientClass = "MDIClient";

inline constexpr UINT WM_CHILDACTIVATE = 0x0022;
inline constexpr UINT WM_MDICREATE = 0x0220;
inline constexpr UINT WM_MDIDESTROY = 0x0221;
inline constexpr UINT WM_MDIACTIVATE = 0x0222;
inline constexpr UINT WM_MDIRESTORE = 0x0223;
inline constexpr UINT WM_MDINEXT = 0x0224;
inline constexpr UINT WM_MDIMAXIMIZE = 0x0225;
inline constexpr UINT WM_MDITILE = 0x0226;
inline constexpr UINT WM_MDICASCADE = 0x0227;
inline constexpr UINT WM_MDIICONARRANGE = 0x0228;
inline constexpr UINT WM_MDIGETACTIVE = 0x0229;  // lParam: a BOOL* told whether it is maximised
inline constexpr UINT WM_MDISETMENU = 0x0230;    // wParam frame menu, lParam window menu
inline constexpr UINT WM_MDIREFRESHMENU = 0x0234;

inline constexpr DWORD WS_EX_MDICHILD = 0x00000040;
inline constexpr DWORD MDIS_ALLCHILDSTYLES = 0x0001;

inline constexpr WPARAM MDITILE_VERTICAL = 0x0000;    // side by side
inline constexpr WPARAM MDITILE_HORIZONTAL = 0x0001;  // one above the other
inline constexpr WPARAM MDITILE_SKIPDISABLED = 0x0002;

// The lpCreateParams of the MDI client's CreateWindow.
struct CLIENTCREATESTRUCT {
  HMENU hWindowMenu;  // the popup that gets the window list, or null
  UINT idFirstChild;  // the id of the first child; the others follow
};

// WM_MDICREATE's lParam; a child's WM_CREATE finds it in lpCreateParams.
struct MDICREATESTRUCT {
  const char* szClass;
  const char* szTitle;
  HINSTANCE hOwner;
  int x;
  int y;
  int cx;
  int cy;
  DWORD style;
  LPARAM lParam;
};

// The window list names at most the first nine children; with more, its
// last item (the id after the ninth) opens a dialog that lists them all.
inline constexpr int kMdiWindowListSize = 9;
inline constexpr const char* kMdiMoreWindows = "&More Windows...";

LRESULT DefFrameProc(HWND frame, HWND client, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT DefMDIChildProc(HWND child, UINT message, WPARAM wparam, LPARAM lparam);
HWND CreateMDIWindow(const char* class_name, const char* title, DWORD style, int x, int y,
                     int width, int height, HWND client, HINSTANCE instance, LPARAM param);
// Ctrl+F4 closes the active child, Ctrl+F6 and Ctrl+Tab activate the next one
// (with Shift the previous one). TRUE when the key was one of them.
BOOL TranslateMDISysAccel(HWND client, MSG* msg);

}  // namespace kelto::ui
