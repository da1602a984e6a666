// Registration of the built-in control classes, and what the controls share.
#include <mutex>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/src/controls_internal.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {

// Registers the built-in control classes once per process and gives the controls their common ways
// of talking to a parent. Only the call that does the registering returns true; call_once makes
// others wait for it, and they return false, which is not a failure. The notification helpers send
// their messages synchronously, so a parent's handler has finished before the control goes on.
bool RegisterBuiltInClasses() {
  static std::once_flag once;
  bool ran = false;
  std::call_once(once, [&] {
    RegisterTooltipClass();
    ForceClassStyle(TOOLTIPS_CLASS, WS_POPUP);
    RegisterHeaderClass();
    RegisterDialogClass();
    RegisterButtonClass();
    RegisterStaticClass();
    RegisterEditClass();
    RegisterListBoxClass();
    RegisterComboBoxClass();
    RegisterTabClass();
    RegisterBarClasses();
    RegisterHotkeyAndAnimateClasses();
    RegisterToolbarClass();
    RegisterListViewClass();
    RegisterTreeViewClass();
    RegisterMdiClientClass();
    ran = true;
  });
  return ran;
}

void InitCommonControls() { RegisterBuiltInClasses(); }

// Fills in the common header and returns the parent's answer, or 0 without a parent, which callers
// such as the up-down's Step read as consent. The parent may write into the structure behind the
// header.
LRESULT NotifyParent(HWND control, UINT code, NMHDR* header) {
  header->hwndFrom = control;
  header->idFrom = static_cast<UINT_PTR>(GetWindowLongPtr(control, GWLP_ID));
  header->code = code;
  HWND parent = GetParent(control);
  if (parent == nullptr) return 0;
  return SendMessage(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

void NotifyCommand(HWND control, WORD code) {
  HWND parent = GetParent(control);
  if (parent == nullptr) return;
  SendMessage(parent, WM_COMMAND, MAKEWPARAM(static_cast<int>(GetWindowLongPtr(control, GWLP_ID)), code),
              reinterpret_cast<LPARAM>(control));
}

// Lets the parent set the colours of dc and choose a brush. Without a parent or a brush from it,
// system colours apply: the window colour for edits and list boxes, the button face for others.
HBRUSH ControlColour(HWND control, HDC dc, UINT message) {
  HWND parent = GetParent(control);
  HBRUSH brush = nullptr;
  if (parent != nullptr)
    brush = reinterpret_cast<HBRUSH>(SendMessage(parent, message, reinterpret_cast<WPARAM>(dc),
                                                 reinterpret_cast<LPARAM>(control)));
  if (brush != nullptr) return brush;
  const bool window_field = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(window_field ? COLOR_WINDOW : COLOR_BTNFACE));
  return GetSysColorBrush(window_field ? COLOR_WINDOW : COLOR_BTNFACE);
}

}  // namespace kelto::ui
