// The STATIC class: text labels (with their mnemonic), rectangles and
// frames, etched lines, bitmaps, icons and owner-drawn statics.
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/icon.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// Paints a STATIC window and answers its messages. RegisterStaticClass hands StaticProc to the
// class; the procedure makes a record at WM_NCCREATE, drops it at WM_NCDESTROY, and in between
// lets messages change the record that Paint reads along with the style bits. The bitmap and icon
// fields exclude each other: storing one clears the other, so a setter can hand back whichever was
// there.
struct Static {
  HFONT font = nullptr;
  // One image at a time: a bitmap, or an icon (a cursor is one too). The
  // static draws it; it never destroys it.
  HBITMAP bitmap = nullptr;
  HICON icon = nullptr;
};

// Each thread has its own table, which needs no lock because a window's messages run on the thread
// that created it.
ControlRecords<Static>& Statics() {
  thread_local ControlRecords<Static> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }

// Serves both WM_PAINT and WM_PRINTCLIENT. The text and image cases fill their background here,
// since WM_ERASEBKGND reports success without erasing.
void Paint(HWND hwnd, Static& s, HDC dc) {
  RECT r;
  GetClientRect(hwnd, &r);
  const DWORD style = StyleOf(hwnd);
  // The kind is a number held in the masked bits, not a set of flags, so it is compared whole;
  // SS_SUNKEN and SS_CENTERIMAGE are tested as single bits.
  const DWORD type = style & SS_TYPEMASK;
  HGDIOBJ old_font = SelectObject(dc, s.font ? s.font : GetStockObject(SYSTEM_FONT));
  switch (type) {
    case SS_BLACKRECT:
    case SS_GRAYRECT:
    case SS_WHITERECT: {
      const int colour = type == SS_BLACKRECT  ? COLOR_WINDOWFRAME
                         : type == SS_GRAYRECT ? COLOR_BTNSHADOW
                                               : COLOR_WINDOW;
      FillRect(dc, &r, GetSysColorBrush(colour));
      break;
    }
    case SS_BLACKFRAME:
    case SS_GRAYFRAME:
    case SS_WHITEFRAME: {
      const int colour = type == SS_BLACKFRAME  ? COLOR_WINDOWFRAME
                         : type == SS_GRAYFRAME ? COLOR_BTNSHADOW
                                                : COLOR_WINDOW;
      FrameRect(dc, &r, GetSysColorBrush(colour));
      break;
    }
    case SS_ETCHEDHORZ:
    case SS_ETCHEDVERT:
    case SS_ETCHEDFRAME: {
      RECT e = r;
      if (type == SS_ETCHEDHORZ) e.bottom = e.top + 2;
      if (type == SS_ETCHEDVERT) e.right = e.left + 2;
      DrawEdge(dc, &e, EDGE_ETCHED, BF_RECT);
      break;
    }
    case SS_OWNERDRAW: {
      DRAWITEMSTRUCT di{};
      di.CtlType = ODT_STATIC;
      di.CtlID = static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID));
      di.itemAction = ODA_DRAWENTIRE;
      di.itemState = IsWindowEnabled(hwnd) ? 0 : ODS_DISABLED;
      di.hwndItem = hwnd;
      di.hDC = dc;
      di.rcItem = r;
      // The send returns once the parent has drawn, so the structure can live on the stack.
      SendMessage(GetParent(hwnd), WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
      break;
    }
    case SS_BITMAP:
    case SS_ICON: {
      HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLORSTATIC);
      FillRect(dc, &r, brush);
      if (s.bitmap != nullptr) {
        BITMAP bm{};
        GetObject(s.bitmap, sizeof bm, &bm);
        // The bitmap is read through a memory DC. It is deselected before DeleteDC because a
        // bitmap can be selected into one DC at a time and its owner may want it elsewhere.
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, s.bitmap);
        BitBlt(dc, 0, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
      }
      SIZE size{};
      if (s.icon != nullptr && GetIconSize(s.icon, &size)) {
        // Over the control's brush, through the icon's mask.
        int x = 0, y = 0;
        // Without the flag the icon sits in the corner. With it, a 32-pixel icon in a client area
        // 100 wide starts at (100 - 32) / 2 = 34.
        if (style & SS_CENTERIMAGE) {
          x = (r.right - size.cx) / 2;
          y = (r.bottom - size.cy) / 2;
        }
        DrawIconEx(dc, x, y, s.icon, 0, 0, 0, nullptr, DI_NORMAL);
      }
      break;
    }
    default: {
      HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLORSTATIC);
      FillRect(dc, &r, brush);
      char buffer[2048];
      const int n = GetWindowText(hwnd, buffer, sizeof buffer);
      UINT format = DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS;
      if (type == SS_CENTER) format = DT_CENTER | DT_WORDBREAK | DT_EXPANDTABS;
      if (type == SS_RIGHT) format = DT_RIGHT | DT_WORDBREAK | DT_EXPANDTABS;
      if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP) format = DT_LEFT | DT_EXPANDTABS;
      if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
      // DT_VCENTER works on a single line only, so centring gives up word breaks.
      if (style & SS_CENTERIMAGE) format = (format & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
      SetBkMode(dc, TRANSPARENT);
      // This comes after ControlColour so that the grey replaces a text colour set while
      // WM_CTLCOLORSTATIC was answered.
      if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
      DrawText(dc, buffer, n, &r, format);
      break;
    }
  }
  if (style & SS_SUNKEN) {
    GetClientRect(hwnd, &r);
    DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
  }
  SelectObject(dc, old_font);
}

// Puts an icon in, answering the image it replaces. Without SS_CENTERIMAGE
// the control takes the icon's size, as a template's icon control is
// written without one.
HANDLE SetIcon(HWND hwnd, Static& s, HICON icon) {
  // The old handle is read before either field changes; it goes back to the caller, who stays
  // responsible for it.
  const HANDLE old = s.icon != nullptr ? static_cast<HANDLE>(s.icon) : static_cast<HANDLE>(s.bitmap);
  s.icon = icon;
  s.bitmap = nullptr;
  SIZE size{};
  // A null icon clears the image and leaves the window's size alone.
  if (icon != nullptr && !(StyleOf(hwnd) & SS_CENTERIMAGE) && GetIconSize(icon, &size))
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(hwnd, nullptr, TRUE);
  return old;
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Statics().Make(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Statics().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Static* s = Statics().Of(hwnd);
  // Messages that arrive before WM_NCCREATE or after WM_NCDESTROY have no record and get the
  // default handling.
  if (s == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case WM_NCHITTEST:
      // Transparent lets the click fall through to the window beneath; with SS_NOTIFY the static
      // keeps the mouse and reports clicks.
      return (StyleOf(hwnd) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wparam);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case WM_SETTEXT:
    case WM_ENABLE: {
      // The default handling stores the new text or state first, so the repaint shows it.
      const LRESULT r = DefWindowProc(hwnd, message, wparam, lparam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return r;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *s, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      Paint(hwnd, *s, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_LBUTTONDOWN:
      if (StyleOf(hwnd) & SS_NOTIFY) NotifyCommand(hwnd, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (StyleOf(hwnd) & SS_NOTIFY) NotifyCommand(hwnd, STN_DBLCLK);
      return 0;
    case WM_CREATE: {
      // An icon static's text names its icon in the creating module.
      const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lparam);
      // The record already exists here, because WM_NCCREATE precedes WM_CREATE. When the name
      // loads no icon, the static keeps its size and shows no image.
      if ((StyleOf(hwnd) & SS_TYPEMASK) == SS_ICON && cs != nullptr && cs->lpszName != nullptr &&
          cs->lpszName[0] != '\0' && cs->hInstance != nullptr) {
        if (HICON icon = LoadIcon(cs->hInstance, cs->lpszName)) SetIcon(hwnd, *s, icon);
      }
      return DefWindowProc(hwnd, message, wparam, lparam);
    }
    case STM_SETICON:
      return reinterpret_cast<LRESULT>(SetIcon(hwnd, *s, reinterpret_cast<HICON>(wparam)));
    case STM_GETICON:
      return reinterpret_cast<LRESULT>(s->icon);
    case STM_SETIMAGE: {
      if (wparam == IMAGE_ICON || wparam == IMAGE_CURSOR)
        return reinterpret_cast<LRESULT>(SetIcon(hwnd, *s, reinterpret_cast<HICON>(lparam)));
      if (wparam != IMAGE_BITMAP) return 0;
      // The answer is the replaced image of either kind: putting a bitmap over an icon returns the
      // icon.
      const HANDLE old = s->icon != nullptr ? static_cast<HANDLE>(s->icon) : static_cast<HANDLE>(s->bitmap);
      s->bitmap = reinterpret_cast<HBITMAP>(lparam);
      s->icon = nullptr;
      InvalidateRect(hwnd, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(old);
    }
    // The answer follows the kind asked for, so asking for a bitmap while an icon is shown gives
    // null.
    case STM_GETIMAGE:
      if (wparam == IMAGE_ICON || wparam == IMAGE_CURSOR) return reinterpret_cast<LRESULT>(s->icon);
      return wparam == IMAGE_BITMAP ? reinterpret_cast<LRESULT>(s->bitmap) : 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

// Has to run before the first STATIC window is created. Without CS_DBLCLKS no WM_LBUTTONDBLCLK
// would arrive, and so no STN_DBLCLK would be sent.
void RegisterStaticClass() {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_PARENTDC;
  wc.lpfnWndProc = StaticProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = "STATIC";
  RegisterClass(&wc);
}

}  // namespace kelto::ui
