// Registration of the built-in control classes, and what the controls share.
#include <mutex>

#include "platform/ui/commctrl.h"
#include "platform/ui/src/controls_internal.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {

bool RegisterBuiltInClasses() {
  static std::once_flag once;
  bool ran = false;
  std::call_once(once, [&] {
    RegisterTooltipClass();
    ForceClassStyle(TOOLTIPS_CLASS, WS_POPUP);
    RegisterHeaderClass();
    ran = true;
  });
  return ran;
}

void InitCommonControls() { RegisterBuiltInClasses(); }

LRESULT NotifyParent(HWND control, UINT code, NMHDR* header) {
  header->hwndFrom = control;
  header->idFrom = static_cast<UINT_PTR>(GetWindowLongPtr(control, GWLP_ID));
  header->code = code;
  HWND parent = GetParent(control);
  if (parent == nullptr) return 0;
  return SendMessage(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

}  // namespace kelto::ui
