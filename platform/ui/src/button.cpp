// The BUTTON class: push buttons, check boxes, radio buttons (automatic
// ones managing their group), group boxes and owner-drawn buttons.
#include <algorithm>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

// Implements one window class whose behaviour is chosen by the type bits of the window style, read
// afresh for each message. Mouse and space bar share one path: pressing starts tracking and sinks
// the button, and releasing it while still sunk leads to Clicked, which updates the check state
// and then tells the parent. The check state changes through BM_SETCHECK and the sunken look
// through SetPushed, so repainting and notifications follow from those two places. State is held
// in a record per window, made at WM_NCCREATE and dropped at WM_NCDESTROY.
struct Button {
  WPARAM check = BST_UNCHECKED;
  bool pushed = false;
  bool focus = false;
  bool tracking = false;  // the mouse or the space bar holds it down
  HFONT font = nullptr;
  HBITMAP image = nullptr;
};

// One set of records per thread, so a button is known only on the thread that made it.
ControlRecords<Button>& Buttons() {
  thread_local ControlRecords<Button> records;
  return records;
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }
DWORD TypeOf(HWND h) { return StyleOf(h) & BS_TYPEMASK; }

bool IsPush(DWORD type) { return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON; }
bool IsRadio(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }
bool IsCheck(DWORD type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE ||
         type == BS_AUTO3STATE;
}

// An automatic radio button checks itself and clears the automatic radio
// buttons of its group.
void CheckInGroup(HWND hwnd) {
  HWND parent = GetParent(hwnd);
  if (parent != nullptr) {
    HWND first = hwnd;
    // Walks back through the siblings to the one that starts the group, or to the first sibling if
    // none has WS_GROUP. The group then runs forward until the next WS_GROUP: with the style on
    // siblings 1 and 4, a click on 3 covers 1 to 3.
    for (HWND c = hwnd; c != nullptr; c = GetWindow(c, GW_HWNDPREV)) {
      first = c;
      if (StyleOf(c) & WS_GROUP) break;
    }
    for (HWND c = first; c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
      if (c != first && (StyleOf(c) & WS_GROUP)) break;
      // The dialog code is asked first, because the low style bits mean other things in other
      // window classes and could match BS_AUTORADIOBUTTON by chance.
      if (c != hwnd && (SendMessage(c, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) &&
          (StyleOf(c) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
        SendMessage(c, BM_SETCHECK, BST_UNCHECKED, 0);
    }
  }
  SendMessage(hwnd, BM_SETCHECK, BST_CHECKED, 0);
}

// What a completed click does, shared by mouse, space bar and BM_CLICK. Types that are not
// automatic keep their check state and leave it to the parent.
void Clicked(HWND hwnd) {
  const DWORD type = TypeOf(hwnd);
  Button* b = Buttons().Of(hwnd);
  if (b == nullptr) return;
  if (type == BS_AUTOCHECKBOX) {
    SendMessage(hwnd, BM_SETCHECK, b->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  } else if (type == BS_AUTO3STATE) {
    // Goes from unchecked to checked to indeterminate and back, as the BST_* values are 0, 1 and
    // 2.
    SendMessage(hwnd, BM_SETCHECK, (b->check + 1) % 3, 0);
  } else if (type == BS_AUTORADIOBUTTON) {
    CheckInGroup(hwnd);
  }
  // Sent last, so a handler that asks for the check state sees the new one, and nothing here uses
  // the record after it.
  NotifyCommand(hwnd, BN_CLICKED);
}

// Does nothing when the state is unchanged, so mouse moves within the button cause neither flicker
// nor repeated notifications.
void SetPushed(HWND hwnd, Button& b, bool pushed) {
  if (b.pushed == pushed) return;
  b.pushed = pushed;
  InvalidateRect(hwnd, nullptr, FALSE);
  if (StyleOf(hwnd) & BS_NOTIFY) NotifyCommand(hwnd, pushed ? BN_HILITE : BN_UNHILITE);
}

void DrawLabel(HDC dc, const std::string& text, RECT r, UINT align, bool enabled) {
  if (!enabled) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  DrawText(dc, text.data(), static_cast<int>(text.size()), &r, align | DT_SINGLELINE | DT_VCENTER);
}

void Paint(HWND hwnd, Button& b, HDC dc) {
  RECT r;
  GetClientRect(hwnd, &r);
  const DWORD style = StyleOf(hwnd);
  const DWORD type = style & BS_TYPEMASK;
  const bool enabled = IsWindowEnabled(hwnd);
  // A caption longer than 511 characters is drawn cut off.
  char buffer[512];
  GetWindowText(hwnd, buffer, sizeof buffer);
  const std::string text = buffer;
  HGDIOBJ old_font = SelectObject(dc, b.font ? b.font : GetStockObject(SYSTEM_FONT));
  if (type == BS_OWNERDRAW) {
    // The brush is not used; the call is made so that the parent can set the text and background
    // colours of dc before it draws.
    ControlColour(hwnd, dc, WM_CTLCOLORBTN);
    DRAWITEMSTRUCT di{};
    di.CtlType = ODT_BUTTON;
    di.CtlID = static_cast<UINT>(GetWindowLongPtr(hwnd, GWLP_ID));
    di.itemID = 0;
    di.itemAction = ODA_DRAWENTIRE;
    di.itemState = (b.pushed ? ODS_SELECTED : 0) | (b.focus ? ODS_FOCUS : 0) |
                   (enabled ? 0 : ODS_DISABLED);
    di.hwndItem = hwnd;
    di.hDC = dc;
    di.rcItem = r;
    SendMessage(GetParent(hwnd), WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
    SelectObject(dc, old_font);
    return;
  }
  SetBkMode(dc, TRANSPARENT);
  if (IsPush(type) || (style & BS_PUSHLIKE)) {
    HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLORBTN);
    FillRect(dc, &r, brush);
    if (type == BS_DEFPUSHBUTTON) {
      FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
      InflateRect(&r, -1, -1);
    }
    // A push-like check box or radio button stays sunk for as long as it is checked, not just
    // while held.
    const bool down = b.pushed || ((style & BS_PUSHLIKE) && b.check == BST_CHECKED);
    DrawEdge(dc, &r, down ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    RECT label = r;
    if (down) OffsetRect(&label, 1, 1);
    DrawLabel(dc, text, label, DT_CENTER, enabled);
    if (b.focus) {
      RECT focus = r;
      InflateRect(&focus, -3, -3);
      DrawFocusRect(dc, &focus);
    }
  } else if (type == BS_GROUPBOX) {
    // Each window here has pixels of its own: the box paints its inside
    // with the colour the dialog shows behind it.
    HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &r, brush);
    TEXTMETRIC tm{};
    GetTextMetrics(dc, &tm);
    RECT frame = r;
    // The frame's top line runs through the middle of the caption: with text 16 high it lies at 8.
    frame.top += tm.tmHeight / 2;
    DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
    if (!text.empty()) {
      RECT label{8, 0, 8, tm.tmHeight};
      // DT_CALCRECT only measures here. The widened rectangle is then filled to break the frame
      // line behind the caption, and narrowed again by the same 2 pixels for the text.
      DrawText(dc, text.data(), static_cast<int>(text.size()), &label, DT_CALCRECT | DT_SINGLELINE);
      label.left -= 2;
      label.right += 2;
      FillRect(dc, &label, brush);
      InflateRect(&label, -2, 0);
      DrawLabel(dc, text, label, DT_LEFT, enabled);
    }
  } else {
    HBRUSH brush = ControlColour(hwnd, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &r, brush);
    const int size = 13;
    const bool left_text = style & BS_LEFTTEXT;
    // Centres the box vertically: a client height of 21 puts it at 4. BS_LEFTTEXT moves it to the
    // right edge and leaves the space before it to the label.
    const int top = (r.bottom - size) / 2;
    RECT box{left_text ? r.right - size : 0, top, left_text ? r.right : size, top + size};
    if (IsRadio(type)) {
      HGDIOBJ old_brush = SelectObject(dc, GetSysColorBrush(b.pushed ? COLOR_BTNFACE : COLOR_WINDOW));
      HGDIOBJ old_pen = SelectObject(dc, GetStockObject(BLACK_PEN));
      Ellipse(dc, box.left, box.top, box.right - 1, box.bottom - 1);
      if (b.check == BST_CHECKED) {
        SelectObject(dc, GetStockObject(BLACK_BRUSH));
        Ellipse(dc, box.left + 4, box.top + 4, box.right - 5, box.bottom - 5);
      }
      SelectObject(dc, old_pen);
      SelectObject(dc, old_brush);
    } else {
      // The indeterminate state shows the same tick as the checked one, so the grey field is what
      // tells them apart.
      FillRect(dc, &box, GetSysColorBrush(b.check == BST_INDETERMINATE || b.pushed ? COLOR_BTNFACE
                                                                                 : COLOR_WINDOW));
      RECT edge = box;
      DrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT);
      if (b.check != BST_UNCHECKED) {
        HGDIOBJ old_pen = SelectObject(dc, GetStockObject(BLACK_PEN));
        // A tick of three short strokes, as thick as the box allows.
        for (int d = 0; d < 3; ++d) {
          MoveToEx(dc, box.left + 3, box.top + 5 + d, nullptr);
          LineTo(dc, box.left + 5, box.top + 7 + d);
          LineTo(dc, box.left + 10, box.top + 2 + d);
        }
        SelectObject(dc, old_pen);
      }
    }
    RECT label = r;
    if (left_text) {
      label.right = box.left - 4;
    } else {
      label.left = box.right + 4;
    }
    DrawLabel(dc, text, label, left_text ? DT_RIGHT : DT_LEFT, enabled);
    if (b.focus && !text.empty()) {
      RECT focus = label;
      DrawText(dc, text.data(), static_cast<int>(text.size()), &focus, DT_CALCRECT | DT_SINGLELINE);
      const int h = focus.bottom - focus.top;
      // Surrounds the text with one pixel to spare: in a client height of 20, text 16 high gives a
      // rectangle from 1 to 19.
      focus.top = (r.bottom - h) / 2 - 1;
      focus.bottom = focus.top + h + 2;
      focus.left -= 1;
      focus.right += 1;
      DrawFocusRect(dc, &focus);
    }
  }
  SelectObject(dc, old_font);
}

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    Buttons().Make(hwnd);
    // A group box lies under the controls it frames.
    if ((StyleOf(hwnd) & BS_TYPEMASK) == BS_GROUPBOX)
      SetWindowLongPtr(hwnd, GWL_EXSTYLE, GetWindowLongPtr(hwnd, GWL_EXSTYLE) | WS_EX_TRANSPARENT);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    Buttons().Drop(hwnd);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  Button* b = Buttons().Of(hwnd);
  if (b == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  const DWORD type = TypeOf(hwnd);
  switch (message) {
    case WM_GETDLGCODE:
      // Dialogs use these codes to find and move the default button, to treat radio buttons as a
      // group and to pass over group boxes; CheckInGroup relies on DLGC_RADIOBUTTON as well.
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (IsRadio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    case WM_SETFONT:
      b->font = reinterpret_cast<HFONT>(wparam);
      if (lparam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(b->font);
    case WM_SETTEXT:
    case WM_ENABLE: {
      // Runs before the repaint is asked for, as it stores the text that Paint reads back with
      // GetWindowText.
      const LRESULT r = DefWindowProc(hwnd, message, wparam, lparam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return r;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, *b, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      Paint(hwnd, *b, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_NCHITTEST:
      // Mouse input goes through the frame to the controls lying inside it.
      if (type == BS_GROUPBOX) return HTTRANSPARENT;
      break;
    case WM_SETFOCUS:
      b->focus = true;
      InvalidateRect(hwnd, nullptr, FALSE);
      if (StyleOf(hwnd) & BS_NOTIFY) NotifyCommand(hwnd, BN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      b->focus = false;
      if (b->tracking) {
        // Cleared before the capture is released, so that the WM_CAPTURECHANGED this causes finds
        // no tracking. Losing the focus cancels the press without a click.
        b->tracking = false;
        if (GetCapture() == hwnd) ReleaseCapture();
      }
      SetPushed(hwnd, *b, false);
      InvalidateRect(hwnd, nullptr, FALSE);
      if (StyleOf(hwnd) & BS_NOTIFY) NotifyCommand(hwnd, BN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDBLCLK:
      // Other buttons, and these without BS_NOTIFY, treat the second press as an ordinary one, so
      // two fast clicks count twice.
      if ((IsRadio(type) || type == BS_OWNERDRAW) && (StyleOf(hwnd) & BS_NOTIFY)) {
        NotifyCommand(hwnd, BN_DOUBLECLICKED);
        return 0;
      }
      [[fallthrough]];
    case WM_LBUTTONDOWN:
      if (type == BS_GROUPBOX) return 0;
      if (GetFocus() != hwnd) SetFocus(hwnd);
      // Changing the focus sends messages to other windows, whose handlers may destroy this
      // button; the record is used further only if it is still the one looked up before.
      if (Buttons().Of(hwnd) != b) return 0;
      b->tracking = true;
      SetCapture(hwnd);
      SetPushed(hwnd, *b, true);
      return 0;
    case WM_MOUSEMOVE:
      if (b->tracking && GetCapture() == hwnd) {
        RECT r;
        GetClientRect(hwnd, &r);
        // Dragging off the button raises it and dragging back sinks it again; tracking goes on in
        // both cases.
        SetPushed(hwnd, *b, PtInRect(&r, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}));
      }
      return 0;
    case WM_LBUTTONUP:
      if (b->tracking) {
        b->tracking = false;
        // Saved before SetPushed clears it: a release outside the button finds it false and makes
        // no click. Clicked comes last, because the parent may destroy the button in its handler.
        const bool was_pushed = b->pushed;
        SetPushed(hwnd, *b, false);
        if (GetCapture() == hwnd) ReleaseCapture();
        if (was_pushed) Clicked(hwnd);
      }
      return 0;
    case WM_CAPTURECHANGED:
      // lparam is the window that gains the capture. If another one takes it, the press ends
      // without a click.
      if (b->tracking && reinterpret_cast<HWND>(lparam) != hwnd) {
        b->tracking = false;
        SetPushed(hwnd, *b, false);
      }
      return 0;
    case WM_KEYDOWN:
      // The tracking test keeps the repeated key messages of a held space bar from starting a new
      // press. No capture is taken, so mouse moves do not affect a press made by key.
      if (wparam == VK_SPACE && type != BS_GROUPBOX && !b->tracking) {
        b->tracking = true;
        SetPushed(hwnd, *b, true);
        return 0;
      }
      break;
    case WM_KEYUP:
      if (wparam == VK_SPACE && b->tracking) {
        b->tracking = false;
        const bool was_pushed = b->pushed;
        SetPushed(hwnd, *b, false);
        if (was_pushed) Clicked(hwnd);
        return 0;
      }
      break;
    case WM_CHAR:
      return 0;  // a button types nothing
    case BM_GETCHECK:
      return static_cast<LRESULT>(b->check);
    case BM_SETCHECK: {
      WPARAM check = wparam;
      // Types with two states cannot show the third, so it becomes plain checked.
      if (check == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE)
        check = BST_CHECKED;
      // Plain push buttons, group boxes and owner-drawn buttons have no check state, unless
      // BS_PUSHLIKE is set.
      if (!IsCheck(type) && !IsRadio(type) && !(StyleOf(hwnd) & BS_PUSHLIKE)) return 0;
      if (b->check != check) {
        b->check = check;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      // A checked radio button is a tab stop; the rest of its group is not.
      if (IsRadio(type)) {
        const DWORD style = StyleOf(hwnd);
        SetWindowLongPtr(hwnd, GWL_STYLE,
                         check == BST_CHECKED ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
      }
      return 0;
    }
    case BM_GETSTATE:
      return static_cast<LRESULT>(b->check) | (b->pushed ? BST_PUSHED : 0) |
             (b->focus ? BST_FOCUS : 0);
    case BM_SETSTATE:
      SetPushed(hwnd, *b, wparam != 0);
      return 0;
    case BM_SETSTYLE: {
      // Replaces only the low 16 bits, which hold the BS_* styles; the general window styles above
      // them, such as WS_VISIBLE, must survive.
      const DWORD style = (StyleOf(hwnd) & ~0xFFFFu) | (static_cast<DWORD>(wparam) & 0xFFFF);
      SetWindowLongPtr(hwnd, GWL_STYLE, static_cast<LONG_PTR>(style));
      if (LOWORD(static_cast<uintptr_t>(lparam))) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case BM_CLICK: {
      // A click made by program is refused on a disabled button, as one by mouse would be. It goes
      // straight to Clicked, without the sunken look.
      if (!IsWindowEnabled(hwnd)) return 0;
      HWND parent = GetParent(hwnd);
      if (parent != nullptr && GetActiveWindow() == nullptr) SetActiveWindow(parent);
      Clicked(hwnd);
      return 0;
    }
    case BM_SETIMAGE: {
      HBITMAP old = b->image;
      // Only the handle is stored. The former one is returned to the caller, and no bitmap is
      // freed here.
      b->image = reinterpret_cast<HBITMAP>(lparam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(old);
    }
    case BM_GETIMAGE:
      return reinterpret_cast<LRESULT>(b->image);
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

// CS_DBLCLKS is what makes WM_LBUTTONDBLCLK arrive, and BN_DOUBLECLICKED depends on it. No
// background brush is set, as Paint covers the area itself or leaves it to the owner.
void RegisterButtonClass() {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = ButtonProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = "BUTTON";
  RegisterClass(&wc);
}

}  // namespace kelto::ui
